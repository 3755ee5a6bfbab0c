// Shared between the files of SysInternalLib.
#pragma once

#include "SysInternalLibItf.h"

namespace sysintlib {

// Raises the exception for the calling task as IEC code would (no context, the task stops
// unless a try frame takes it). Returns only when nothing resumed a try frame.
void Raise(RTS_UI32 code);

// CMPAPP: the head of the application manager's ApplicationRecord, up to its name, in the
// order that component lays it out. Replace with its header once the application manager
// is part of the runtime.
struct ApplicationRecordHead {
    void* pParent;
    RTS_UI32 Id;
    RTS_GUID CodeGuid;
    RTS_GUID DataGuid;
    RTS_UI32 State;
    RTS_UI32 OperatingState;
    RTS_HANDLE hBootprojectFile;
    void* hHaltedTask;
    void* pfGlobalInit;
    void* pfGlobalExit;
    RTS_HANDLE hForcePool;
    RTS_HANDLE hBreakpointPool;
    RTS_UI32 PersistentForce;
    char szName[61];
};

}  // namespace sysintlib
