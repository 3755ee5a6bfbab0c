// Counting semaphores: unnamed, with the maximum count 65536; any thread may give a unit back.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysSemCount = 313;
inline constexpr RTS_UI32 CMP_VERSION_SysSemCount = RTS_CMP_VERSION;

inline constexpr RTS_UI32 SYSSEMCOUNT_MAX_COUNT = 0x10000;
// Time-out of SysSemCountEnter that waits without limit.
inline constexpr RTS_UI32 SYSSEMCOUNT_INFINITE = 0xFFFFFFFFu;

// ERR_FAILED with RTS_INVALID_HANDLE when no semaphore is made (also for an initial count
// above the maximum).
RTS_HANDLE SysSemCountCreate(RTS_UI32 ulInitialCount, RTS_RESULT* pResult);
// ERR_INVALID_HANDLE for 0, -1 and handles that name no semaphore (also a deleted one).
RTS_RESULT SysSemCountDelete(RTS_HANDLE hSem);
// Takes one unit, waiting up to ulTimeout ms (0: do not wait). ERR_TIMEOUT when the time ran
// out, ERR_FAILED for an unknown handle; ERR_INVALID_HANDLE for 0 or -1.
RTS_RESULT SysSemCountEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeout);
// Gives one unit back; ERR_FAILED at the maximum or for an unknown handle; ERR_INVALID_HANDLE
// for 0 or -1.
RTS_RESULT SysSemCountLeave(RTS_HANDLE hSem);

extern "C" RTS_RESULT SysSemCount__Entry(ComponentEntryRecord* pRecord);
