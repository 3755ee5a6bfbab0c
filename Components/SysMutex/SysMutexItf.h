// The runtime's process-local lock under the names of a mutex: the same recursive lock as
// SysSem, answering the invalid handle with ERR_INVALID_HANDLE.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysMutex = 314;
inline constexpr RTS_UI32 CMP_VERSION_SysMutex = RTS_CMP_VERSION;

typedef RTS_HANDLE RTS_MUTEX_HANDLE;

// ERR_NO_MEMORY or ERR_FAILED with RTS_INVALID_HANDLE when the lock cannot be made.
RTS_HANDLE SysMutexCreate(RTS_RESULT* pResult);
// ERR_INVALID_HANDLE for -1; 0 is accepted and deletes nothing. A lock that another thread
// holds is not deleted (ERR_FAILED); levels the calling thread still holds are given up.
RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex);
// Waits without limit. ERR_INVALID_HANDLE for 0 or -1.
RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex);
// ERR_FAILED when the calling thread does not hold the lock. ERR_INVALID_HANDLE for 0 or -1.
RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex);
// ERR_OK when entered (also recursively), ERR_FAILED at once when another thread holds it.
RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex);

extern "C" RTS_RESULT SysMutex__Entry(ComponentEntryRecord* pRecord);
