// Named locks that several processes share: any process that opens the same name gets the
// same lock, owned by one thread at a time, recursively.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysSemProcess = 281;
inline constexpr RTS_UI32 CMP_VERSION_SysSemProcess = RTS_CMP_VERSION;

// Time-out of SysSemProcessEnter that waits without limit.
inline constexpr RTS_UI32 SYSSEMPROCESS_INFINITE = 0xFFFFFFFFu;

// Creates or opens the lock of this name, not owned by the caller. ERR_OK when it is new,
// ERR_DUPLICATE (with a valid handle) when it existed already; ERR_PARAMETER for a null name,
// ERR_NO_MEMORY or ERR_FAILED with RTS_INVALID_HANDLE when it cannot be opened (also when the
// name belongs to an event). An empty name gives a lock that no other process can open.
RTS_HANDLE SysSemProcessCreate(const char* pszName, RTS_RESULT* pResult);
// ERR_PARAMETER for -1, ERR_FAILED for a handle that names no lock.
RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem);
// Waits for ownership up to ulTimeout ms (0: do not wait). ERR_OK also when the previous owner
// ended without leaving; ERR_TIMEOUT when the time ran out; ERR_FAILED when the lock cannot
// be entered at all; ERR_PARAMETER for -1.
RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeout);
// ERR_FAILED when the calling thread does not own the lock; ERR_PARAMETER for -1.
RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem);

// IEC parameter records: host ABI, result in the last field.
struct syssemprocesscreate_struct {
    const RTS_CSTRING* pszName;
    RTS_RESULT* pResult;
    RTS_HANDLE SysSemProcessCreate;
};
struct syssemprocessdelete_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemProcessDelete;
};
struct syssemprocessenter_struct {
    RTS_HANDLE hSem;
    RTS_UI32 ulTimeout;
    RTS_RESULT SysSemProcessEnter;
};
struct syssemprocessleave_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemProcessLeave;
};

extern "C" {
void syssemprocesscreate(syssemprocesscreate_struct* p);
void syssemprocessdelete(syssemprocessdelete_struct* p);
void syssemprocessenter(syssemprocessenter_struct* p);
void syssemprocessleave(syssemprocessleave_struct* p);

RTS_RESULT SysSemProcess__Entry(ComponentEntryRecord* pRecord);
}
