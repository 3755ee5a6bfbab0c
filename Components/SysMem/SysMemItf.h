// Heap memory in the name of an owner, code memory, the marker area, pointer checks, byte order.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysMem = 264;

// Zero-filled heap memory; size 0 gives null and leaves pResult untouched.
void* SysMemAllocData(const char* pszComponentName, RTS_UI32 ulSize, RTS_RESULT* pResult);
void* SysMemReallocData(const char* pszComponentName, void* pMemory, RTS_UI32 ulSize, RTS_RESULT* pResult);
RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pMemory);
