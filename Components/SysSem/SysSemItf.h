// The common process-local lock: recursive within one thread, no time-out.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysSem = 271;
inline constexpr RTS_UI32 CMP_VERSION_SysSem = RTS_CMP_VERSION;

typedef RTS_HANDLE RTS_SEM_HANDLE;
// The address of the lock's own heap block; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysSemHandle;

// ERR_NO_MEMORY or ERR_FAILED with RTS_INVALID_HANDLE when the lock cannot be made.
RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
// ERR_PARAMETER for 0 or -1. A lock that another thread holds is not deleted (ERR_FAILED);
// levels the calling thread still holds are given up.
RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
// Waits without limit. ERR_PARAMETER for 0 or -1.
RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
// ERR_FAILED when the calling thread does not hold the lock. ERR_PARAMETER for 0 or -1.
RTS_RESULT SysSemLeave(RTS_HANDLE hSem);
// ERR_OK when entered (also recursively), ERR_FAILED at once when another thread holds it.
RTS_RESULT SysSemTry(RTS_HANDLE hSem);

// IEC parameter records: host ABI, result in the last field.
struct syssemcreate_struct {
    RTS_RESULT* pResult;
    RTS_HANDLE SysSemCreate;
};
struct syssemdelete_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemDelete;
};
struct syssementer_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemEnter;
};
struct syssemleave_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemLeave;
};
struct syssemtry_struct {
    RTS_HANDLE hSem;
    RTS_RESULT SysSemTry;
};

extern "C" {
void syssemcreate(syssemcreate_struct* p);
void syssemdelete(syssemdelete_struct* p);
void syssementer(syssementer_struct* p);
void syssemleave(syssemleave_struct* p);
void syssemtry(syssemtry_struct* p);

RTS_RESULT SysSem__Entry(ComponentEntryRecord* pRecord);
}
