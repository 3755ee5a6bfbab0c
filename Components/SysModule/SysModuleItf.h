// Loading shared objects ("<name>.dll" in the program directory) and finding their exports.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysModule = 265;
inline constexpr RTS_UI32 CMP_VERSION_SysModule = RTS_CMP_VERSION;

// Name buffers, terminator included: module names and function names, and module paths.
inline constexpr RTS_SIZE SYSMODULE_MAX_NAME = 100;
inline constexpr RTS_SIZE SYSMODULE_MAX_PATH = 260;
// Appended to a module name that contains neither ".dll" nor ".DLL".
inline constexpr const char* SYSMODULE_EXTENSION = ".dll";
// Export a module offers as its component entry.
inline constexpr const char* SYSMODULE_COMPONENT_ENTRY = "ComponentEntry";

// Module handle; 0 and -1 are invalid.
// Plain names only ("x" or "x.dll"): the module is loaded from the program directory.
// Too long (95 characters or more): ERR_BUFFERSIZE; a name with '/', '\' or "..": ERR_PARAMETER;
// not loadable: ERR_NO_OBJECT. -1 on every failure.
RTS_HANDLE SysModuleLoad(const char* pszModuleName, RTS_RESULT* pResult);
// Loads exactly the absolute path given (no extension added); a relative path gives
// ERR_PARAMETER, 260 characters or more ERR_BUFFERSIZE, a load failure ERR_NO_OBJECT.
RTS_HANDLE SysModuleLoad2(const char* pszComponentName, const char* pszModulePath, RTS_RESULT* pResult);
RTS_RESULT SysModuleUnload(RTS_HANDLE hModule);
// ERR_OK and the function, or ERR_FAILED and null when the module has no such export.
RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char* pszFunctionName,
                                       RTS_VOID_FCTPTR* ppfFunction);

extern "C" RTS_RESULT SysModule__Entry(ComponentEntryRecord* pRecord);
