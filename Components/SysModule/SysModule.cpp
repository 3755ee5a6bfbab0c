// Dynamic libraries: Linux shared objects that keep the device's "<name>.dll" naming.
//
// Plain module names are looked up in the program directory only and loaded by absolute
// path, so neither the working directory nor the loader's search path can put another
// file in a component's place.
#include "SysModuleItf.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalModule.h"
#include "PalProgram.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

cmpframe::CmLink s_cm;

bool IsInvalid(RTS_HANDLE hModule) { return hModule == nullptr || hModule == RTS_INVALID_HANDLE; }

// A component name is a file name in the program directory, never a path.
bool IsPlainName(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE RefuseNull(RTS_RESULT* pResult) {
    LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_PARAMETER, 6, "Module load without a name");
    return Fail(pResult, ERR_PARAMETER);
}

RTS_RESULT RefuseHandle(RTS_HANDLE hModule) {
    LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_PARAMETER, 5, "Module handle %p is not a loaded module",
           hModule);
    return ERR_PARAMETER;
}

RTS_HANDLE LoadPath(const std::string& path, RTS_RESULT* pResult) {
    std::string error;
    void* handle = pal::ModuleOpen(path, &error);
    if (handle == nullptr) {
        LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_NO_OBJECT, 3, "Module %s not loaded: %s", path.c_str(),
               error.c_str());
        return Fail(pResult, ERR_NO_OBJECT);
    }
    RtsSetResult(pResult, ERR_OK);
    return handle;
}

}  // namespace

RTS_HANDLE SysModuleLoad(const char* pszModuleName, RTS_RESULT* pResult) {
    if (pszModuleName == nullptr) return RefuseNull(pResult);
    std::string_view name(pszModuleName);
    // Room for the name, the extension and the terminator in the device's name buffer.
    if (name.size() >= SYSMODULE_MAX_NAME - std::strlen(SYSMODULE_EXTENSION) - 1) return Fail(pResult, ERR_BUFFERSIZE);
    if (!IsPlainName(name)) {
        LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_PARAMETER, 1,
               "Module name <%s> refused: only plain names in the program directory are loaded", pszModuleName);
        return Fail(pResult, ERR_PARAMETER);
    }
    std::string file(name);
    if (name.find(".dll") == std::string_view::npos && name.find(".DLL") == std::string_view::npos) {
        file += SYSMODULE_EXTENSION;
    }
    return LoadPath(pal::ProgramDirectory() + "/" + file, pResult);
}

RTS_HANDLE SysModuleLoad2(const char* /*pszComponentName*/, const char* pszModulePath, RTS_RESULT* pResult) {
    if (pszModulePath == nullptr) return RefuseNull(pResult);
    std::string_view path(pszModulePath);
    if (path.size() >= SYSMODULE_MAX_PATH) return Fail(pResult, ERR_BUFFERSIZE);
    if (path.empty() || path.front() != '/') {
        LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_PARAMETER, 2,
               "Module path <%s> refused: only absolute paths are loaded", pszModulePath);
        return Fail(pResult, ERR_PARAMETER);
    }
    return LoadPath(std::string(path), pResult);
}

RTS_RESULT SysModuleUnload(RTS_HANDLE hModule) {
    if (IsInvalid(hModule)) return ERR_PARAMETER;
    // The loader would dereference a handle it never gave out.
    if (!pal::ModuleIsOpen(hModule)) return RefuseHandle(hModule);
    std::string error;
    if (!pal::ModuleClose(hModule, &error)) {
        LogAdd(STD_LOGGER, CMPID_SysModule, LOG_ERROR, ERR_FAILED, 4, "Module %p not unloaded: %s", hModule,
               error.c_str());
        return ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char* pszFunctionName,
                                       RTS_VOID_FCTPTR* ppfFunction) {
    if (IsInvalid(hModule) || pszFunctionName == nullptr || ppfFunction == nullptr) return ERR_PARAMETER;
    *ppfFunction = nullptr;
    if (std::strlen(pszFunctionName) >= SYSMODULE_MAX_NAME) return ERR_BUFFERSIZE;
    if (!pal::ModuleIsOpen(hModule)) return RefuseHandle(hModule);
    void* symbol = pal::ModuleSymbol(hModule, pszFunctionName);
    if (symbol == nullptr) return ERR_FAILED;
    *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(symbol);
    return ERR_OK;
}

namespace {

// Nothing of this component is callable from IEC code.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysModuleLoad, 0, 0),
    RTS_EXPORT_ROW(SysModuleLoad2, 0, 0),
    RTS_EXPORT_ROW(SysModuleUnload, 0, 0),
    RTS_EXPORT_ROW(SysModuleGetFunctionPointer, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysModule; }

}  // namespace

extern "C" RTS_RESULT SysModule__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysModule, ExportFunctions, GetVersion});
}
