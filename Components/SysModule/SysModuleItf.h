// Loading shared objects ("<name>.dll" in the program directory) and finding their exports.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysModule = 265;

// Module handle; 0 and -1 are invalid.
RTS_HANDLE SysModuleLoad(const char* pszModuleName, RTS_RESULT* pResult);
RTS_HANDLE SysModuleLoad2(const char* pszComponentName, const char* pszModulePath, RTS_RESULT* pResult);
RTS_RESULT SysModuleUnload(RTS_HANDLE hModule);
RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char* pszFunctionName,
                                       RTS_VOID_FCTPTR* ppfFunction);
