// The components that inter-process channels need in a process of their own (a test program, the
// IpcPeer program), in the order of the runtime's table: pools, loggers, settings, files, memory,
// locks, clocks, tasks, exceptions, named events, shared memory, the event manager and CmpIpc.
// SysShm reports its hook as failed without the system driver; named memory works all the same.
#pragma once

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIpcItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysShmItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

namespace velmora::test {

inline const StaticComponentTable kIpcComponents[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysSem", SysSem__Entry, 1},
    {"SysTime", SysTime__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"SysEvent", SysEvent__Entry, 1},
    {"SysShm", SysShm__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpIpc", CmpIpc__Entry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace velmora::test
