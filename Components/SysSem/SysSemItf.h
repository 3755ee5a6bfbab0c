// The common process-local lock: recursive within one thread, no time-out.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysSem = 271;

typedef RTS_HANDLE RTS_SEM_HANDLE;

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult);
RTS_RESULT SysSemDelete(RTS_HANDLE hSem);
RTS_RESULT SysSemEnter(RTS_HANDLE hSem);
RTS_RESULT SysSemLeave(RTS_HANDLE hSem);
RTS_RESULT SysSemTry(RTS_HANDLE hSem);
