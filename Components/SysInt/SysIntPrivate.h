// What the portable half of SysInt and its Linux half share.
#pragma once

#include "SysIntItf.h"

namespace sysint {

// The component's own handle of "LZS0:", opened in CH_PREINIT; ERR_FAILED without the driver.
RTS_RESULT SysIntOpenDevice_();
// ERR_PARAMETER when no handle was open.
RTS_RESULT SysIntCloseDevice_();

// The driver's interrupt controls with the request {useMapping, doneBeforeWait, object}. True
// when the driver succeeded; *pStatus receives its status word (for a wait: the wait's result).
bool SysIntConnect_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32* pStatus);
bool SysIntDisconnect_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32* pStatus);
bool SysIntWait_(SysIntObject* pObject, RTS_UI32 ulUseMapping, RTS_UI32 ulDoneBeforeWait, RTS_UI32* pStatus);

// The interrupt thread: created suspended at the highest priority (null when it cannot be
// created), resumed (ERR_FAILED when that fails), and stopped: waits for its end, ends it by
// force when it does not end in time, and gives the handle up. A thread that stops itself
// (a handler disabling its own interrupt) only gives the handle up; it ends on its own. The stop
// answers false when the thread may still run: it could be neither joined nor ended by force.
RTS_HANDLE SysIntCreateThread_(void (*pfBody)(void*), void* pArg);
RTS_RESULT SysIntResumeThread_(RTS_HANDLE hThread);
bool SysIntStopThread_(RTS_HANDLE hThread);
void SysIntSleepAfterFailedWait_();

}  // namespace sysint

namespace sysint::testing {
// The interrupt object that an IEC handle names, or -1.
SysIntHandle IecInterrupt(SysIntHandle hInt);
}  // namespace sysint::testing
