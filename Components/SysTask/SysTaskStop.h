// The stop of a component's own task before it frees what the task's body uses. SysTaskExit
// answers ERR_FAILED when the thread neither ended nor could be ended (it holds the end signal
// back, inside a lock or a call the task layer may not cut): the body goes on and still uses that
// state, which then stays (a leak at exit, never a write into freed memory).
#pragma once

#include "CmpLogItf.h"
#include "CmpStd.h"

// What SysTaskExit answered: true when the task's thread is gone, and what its body used may be
// freed; false, logged for the component with what it keeps, when the thread still runs.
inline bool SysTaskExitStopped(RTS_RESULT exited, RTS_UI32 cmpId, const char* pszKept) {
    if (exited != ERR_FAILED) return true;
    LogAdd(STD_LOGGER, cmpId, LOG_ERROR, ERR_FAILED, 0, "A task that could not be stopped still runs: %s kept", pszKept);
    return false;
}
