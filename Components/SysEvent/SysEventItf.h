// Auto-reset events, unnamed or named (a named event is shared with every process that opens
// the same name). A successful wait resets the event; there is no reset call.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysEvent = 258;
inline constexpr RTS_UI32 CMP_VERSION_SysEvent = RTS_CMP_VERSION;

// An operating-system event handle; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysEventHandle;

// Time-out of SysEventWait without limit.
inline constexpr RTS_UI32 SYSEVENT_WAIT_INFINITE = 0xFFFFFFFFu;

// Creates an event, not signalled. With a name, an event of that name that exists already is
// opened instead (also ERR_OK). ERR_NO_MEMORY or ERR_FAILED with RTS_INVALID_HANDLE.
SysEventHandle SysEventCreate(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT SysEventDelete(SysEventHandle hEvent);
RTS_RESULT SysEventSet(SysEventHandle hEvent);
// ERR_OK when signalled, ERR_TIMEOUT when the time ran out (0 tests only), ERR_FAILED when
// the wait itself failed.
RTS_RESULT SysEventWait(SysEventHandle hEvent, RTS_UI32 ulTimeoutMs);
// The handle with which IEC code reaches an event of the runtime that another IEC function hands
// it (the wake event of a task): IEC code may set it and wait for it, and syseventdelete on it
// ends only that handle. One handle per event; -1 for -1.
SysEventHandle SysEventIecHandle(SysEventHandle hEvent, RTS_RESULT* pResult);

// IEC parameter records: host ABI (handles are pointer-sized), the result in the last field.
struct syseventcreate_struct {
    const char* pszName;
    RTS_RESULT* pResult;
    SysEventHandle SysEventCreate;
};
struct syseventdelete_struct {
    SysEventHandle hEvent;
    RTS_RESULT SysEventDelete;
};
struct syseventset_struct {
    SysEventHandle hEvent;
    RTS_RESULT SysEventSet;
};
struct syseventwait_struct {
    SysEventHandle hEvent;
    RTS_UI32 ulTimeout;
    RTS_RESULT SysEventWait;
};

extern "C" {
void syseventcreate(syseventcreate_struct* p);
void syseventdelete(syseventdelete_struct* p);
void syseventset(syseventset_struct* p);
void syseventwait(syseventwait_struct* p);

RTS_RESULT SysEvent__Entry(ComponentEntryRecord* pRecord);
}
