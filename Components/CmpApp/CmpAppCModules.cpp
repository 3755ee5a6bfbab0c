// C modules of an application: native components that a download brings (tag 0xB0), written
// into the application's directory (a shared one into the PlcLogic directory itself), loaded
// by absolute path as components of the component manager and listed with the application,
// which unloads them when it goes. A shared module is loaded once; a module stays loaded while
// another application lists it.
//
// The file names come from the download: plain names, always with the module extension, so
// that a module can neither leave its directory nor overwrite a boot project or any other
// file of the application. Only components loaded as C modules are ever exited or unloaded
// here: a download naming a component of the runtime gets a conflict, never that component.
#include "CmpAppDownloadRequest.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpMemPoolItf.h"
#include "PalFs.h"
#include "PalOwners.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace app;

namespace {

constexpr RTS_UI32 kReplyCModule = 0xB0;
constexpr RTS_UI32 kChildStep = 1;
constexpr RTS_UI32 kChildContent = 2;
constexpr RTS_UI32 kChildFileName = 4;
constexpr RTS_UI32 kChildShared = 5;
constexpr RTS_UI32 kChildLibId = 6;
constexpr RTS_UI32 kChildComponentName = 7;
constexpr RTS_UI8 kStepCheck = 0;
constexpr RTS_UI8 kStepWrite = 1;
constexpr RTS_UI8 kStepLoad = 2;
constexpr RTS_SIZE kNameSize = APP_MAX_NAME_LEN + 1;

ComponentDescriptor* LoadedComponent(const char* pszName) {
    RTS_RESULT result = ERR_FAILED;
    auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(pszName, &result));
    if (result != ERR_OK || component == nullptr || component == RTS_INVALID_HANDLE) return nullptr;
    return component;
}

bool IsCModule(const ComponentDescriptor* pComponent) { return (pComponent->Flags & CM_FLAG_CMODULE) != 0; }

// The absolute host name of a file of the file layer (it must exist), for the module loader.
bool HostPathOf(const char* pszFile, std::string* pHostPath) {
    char mapped[2 * APP_PATH_SIZE];
    if (SysFileGetFullPath2(pszFile, SYSFILE_TYPE_FILE, mapped, sizeof(mapped)) != ERR_OK) return false;
    char* osName = SysFileConvertToOsPath(mapped);  // absolute names stay as they are
    if (osName == nullptr) return false;
    const std::string host = pal::fs::HostPath(osName);
    SysMemFreeData("SysFile", osName);
    char real[PATH_MAX];
    if (realpath(host.c_str(), real) == nullptr) return false;
    *pHostPath = real;
    return true;
}

char* CopyText(const char* pszText) {
    if (pszText == nullptr) return nullptr;
    const RTS_SIZE size = strlen(pszText) + 1;
    auto* copy = static_cast<char*>(SysMemAllocData(CMPAPP_NAME, static_cast<RTS_UI32>(size), nullptr));
    if (copy != nullptr) memcpy(copy, pszText, size);
    return copy;
}

void FreeText(char* pszText) {
    if (pszText != nullptr) SysMemFreeData(CMPAPP_NAME, pszText);
}

bool SameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

bool UsablePool(RTS_HANDLE hPool) { return hPool != nullptr && hPool != RTS_INVALID_HANDLE; }

class PoolLock {
public:
    explicit PoolLock(RTS_HANDLE hPool) : pool_(hPool) { MemPoolLock(pool_); }
    ~PoolLock() { MemPoolUnlock(pool_); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    RTS_HANDLE pool_;
};

// --- the download's tag 0xB0 -------------------------------------------------------------------

// What the children of one C-module tag said so far.
struct ModuleTag {
    char fileName[kNameSize] = "";
    char componentName[kNameSize] = "";
    const char* libId = nullptr;
    bool shared = false;
    bool skip = false;
    RTS_UI8 step = kStepWrite;
    char path[APP_PATH_SIZE] = "";  // the file layer's name, once a file name came
    // The module's content is written beside its file ("<file>.tmp"), flushed, and takes the
    // file's name whole before it is loaded: the file a stored boot project loads is never cut
    // by a download that the disk cannot finish.
    char temporary[APP_PATH_SIZE + 4] = "";
    bool written = false;  // the temporary file holds what this tag sent so far
};

bool FileThere(const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(pszPath, &result);
    return result == ERR_OK;
}

// Puts the module written beside in place of its file; false (the download failed, said) when the
// disk refuses it, the file before left as it was.
// Only what this tag wrote: a file beside the module that a cut download left (written in part)
// never takes the module's name.
bool PutInPlace(DownloadRequest& d, ModuleTag& m) {
    if (!m.written) return true;
    m.written = false;
    RTS_RESULT result = SysFileReplace(m.temporary, m.path);
    // Renamed, only its folder not confirmed: the module is in place.
    if (result != ERR_OK && !FileThere(m.temporary)) result = ERR_OK;
    if (result == ERR_OK) return true;
    SysFileDelete(m.temporary);
    NoteDownloadError(d.pApp, result);
    Log(LOG_ERROR, result, 64, "Creating the file failed: <filename>%s</filename>", m.path);
    return false;
}

// The module's file name: a plain name that ends in the module extension.
bool ModuleFileName(const char* pszName, char* pszOut) {
    if (pszName == nullptr) return false;
    const RTS_SIZE length = strlen(pszName);
    const RTS_SIZE extension = strlen(CMPAPP_EXT_CMODULE);
    const bool hasExtension = length >= extension && CMUtlStrICmp(pszName + length - extension, CMPAPP_EXT_CMODULE) == 0;
    CMUtlsnprintf(pszOut, kNameSize, "%s%s", pszName, hasExtension ? "" : CMPAPP_EXT_CMODULE);
    return length + (hasExtension ? 0 : extension) < kNameSize && AppIsValidName(pszOut);
}

void BuildPath(const ApplicationRecord* pApp, ModuleTag& m) {
    if (m.fileName[0] == '\0') return;
    if (SysFilePlcLogicPrefix(m.path, sizeof(m.path), m.shared ? nullptr : pApp->szName, m.fileName, "") != ERR_OK) {
        m.path[0] = '\0';
        m.temporary[0] = '\0';
        return;
    }
    CMUtlsnprintf(m.temporary, sizeof(m.temporary), "%s.tmp", m.path);
}

void Conflict(DownloadRequest& d, const ModuleTag& m) {
    RTS_RESULT result = ERR_NO_OBJECT;
    const char* other = nullptr;
    const ComponentDescriptor* component = LoadedComponent(m.componentName);
    if (component != nullptr && IsCModule(component) && m.shared) {
        result = AppCModuleFindInOtherApps(d.pApp, m.componentName, m.libId, &other);
        if (result == ERR_OK) return;  // the same module: loaded already, listed for this one too
    }
    NoteDownloadError(d.pApp, ERR_FAILED);
    if (result == ERR_DUPLICATE) {
        Log(LOG_ERROR, ERR_OK, 65, "C-Integration library version conflict: <libid>%s</libid>, <conflictid>%s</conflictid>",
            m.libId != nullptr ? m.libId : "", other != nullptr ? other : "");
    } else if (m.shared) {
        Log(LOG_ERROR, ERR_OK, 65, "C-Integration filename conflict: <filename>%s</filename>, <libid>%s</libid>",
            m.path, m.libId != nullptr ? m.libId : "");
    } else {
        Log(LOG_ERROR, ERR_OK, 65, "C-Integration filename conflict: <filename>%s</filename>", m.path);
    }
}

void Step(DownloadRequest& d, ModuleTag& m, RTS_UI8 step) {
    m.step = step;
    const ComponentDescriptor* loaded = m.componentName[0] != '\0' ? LoadedComponent(m.componentName) : nullptr;
    if (step == kStepCheck) {
        // A component of the runtime by that name is no module of this download.
        if (loaded != nullptr && !IsCModule(loaded)) return Conflict(d, m);
        m.skip = loaded != nullptr;
    } else if (step == kStepWrite) {
        m.skip = false;
        if (loaded == nullptr) return;
        Conflict(d, m);
        m.skip = d.pApp->DownloadError == ERR_OK;
    } else if (step == kStepLoad && d.pApp->DownloadError == ERR_OK && PutInPlace(d, m)) {
        RTS_RESULT result = ERR_OK;
        if (!m.skip) result = AppCModuleLoad(d.pApp, m.componentName, m.path);
        if (result == ERR_OK) AppCModuleAdd(d.pApp, m.componentName, m.path, m.libId, m.shared ? 1 : 0, &result);
        if (result != ERR_OK) {
            NoteDownloadError(d.pApp, result);
            Log(LOG_ERROR, result, 65, "Loading component failed: <filename>%s</filename>", m.path);
        }
    }
}

// True when an application lists a module of that file: a loaded module's file is never written.
bool FileInUse(const char* pszPath) {
    ListLock list;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        if (p->CModuleCount < 1 || !UsablePool(p->hDynPool)) continue;
        PoolLock lock(p->hDynPool);
        for (void* block = MemPoolGetFirstBlock(p->hDynPool, nullptr); block != nullptr;
             block = MemPoolGetNextBlock(p->hDynPool, block, nullptr)) {
            if (SameText(static_cast<const AppCModule*>(block)->pszFilePath, pszPath)) return true;
        }
    }
    return false;
}

void WriteContent(DownloadRequest& d, ModuleTag& m, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_UI32 length = 0;
    if (m.path[0] == '\0' || !ReadU32(pContent, ulSize, &length) || length > ulSize - 4) {
        NoteDownloadError(d.pApp, ERR_FAILED);
        return;
    }
    // Nothing is written once the tag failed, nor over the file of a module in use.
    if (m.skip || d.pApp->DownloadError != ERR_OK) return;
    if (FileInUse(m.path)) {
        NoteDownloadError(d.pApp, ERR_FAILED);
        Log(LOG_ERROR, ERR_OK, 65, "C-Integration filename conflict: <filename>%s</filename>", m.path);
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    // A first content begins the module anew; a later one of the same tag goes on with it.
    const bool append = m.step != kStepWrite || m.written;
    const RTS_HANDLE hFile = SysFileOpen(m.temporary, append ? AM_APPEND : AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
        NoteDownloadError(d.pApp, result != ERR_OK ? result : ERR_FAILED);
        Log(LOG_ERROR, result, 64, "Creating the file failed: <filename>%s</filename>", m.path);
        return;
    }
    const RTS_SIZE written = SysFileWrite(hFile, pContent + 4, length, &result);
    if (result == ERR_OK && written != length) result = ERR_FAILED;
    if (result == ERR_OK) result = SysFileFlush(hFile);
    const RTS_RESULT closed = SysFileClose(hFile);
    if (result == ERR_OK) result = closed;
    if (result != ERR_OK) {
        m.written = false;
        SysFileDelete(m.temporary);
        NoteDownloadError(d.pApp, result);
        Log(LOG_ERROR, result, 64, "Creating the file failed: <filename>%s</filename>", m.path);
        return;
    }
    m.written = true;
}

// A child of the tag; true when the reading ends.
bool ModuleChild(DownloadRequest& d, ModuleTag& m, RTS_UI32 ulId, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    if (ulSize == 0) {
        NoteDownloadError(pApp, ERR_FAILED);
        return true;
    }
    switch (ulId) {
        case kChildFileName:
            if (!ModuleFileName(ContentText(pContent, ulSize), m.fileName)) {
                Log(LOG_ERROR, ERR_PARAMETER, 65, "C-Integration file name refused: it is no plain module name");
                NoteDownloadError(pApp, ERR_PARAMETER);
                return true;
            }
            CMUtlSafeStrCpy(m.componentName, sizeof(m.componentName), m.fileName);
            BuildPath(pApp, m);
            break;
        case kChildShared:
            m.shared = pContent[0] == 1;
            BuildPath(pApp, m);
            break;
        case kChildLibId:
            m.libId = ContentText(pContent, ulSize);
            break;
        case kChildComponentName: {
            const char* name = ContentText(pContent, ulSize);
            if (!AppIsValidName(name)) {
                Log(LOG_ERROR, ERR_PARAMETER, 65, "C-Integration component name refused");
                NoteDownloadError(pApp, ERR_PARAMETER);
                return true;
            }
            CMUtlSafeStrCpy(m.componentName, sizeof(m.componentName), name);
            break;
        }
        // A download that only stores its boot project brings no module into the running runtime:
        // the boot project holds the module, and its replay writes and loads it.
        case kChildStep:
            if (!d.bStoreOnly) Step(d, m, pContent[0]);
            break;
        case kChildContent:
            if (!d.bStoreOnly) WriteContent(d, m, pContent, ulSize);
            break;
        default:
            break;
    }
    return false;
}

}  // namespace

namespace app {

bool CModuleFileName(const char* pszName, char* pszOut, RTS_SIZE size) {
    char name[kNameSize];
    if (size < kNameSize || !ModuleFileName(pszName, name)) return false;
    CMUtlSafeStrCpy(pszOut, size, name);
    return true;
}

RTS_RESULT CModulePath(const ApplicationRecord* pApp, const char* pszFileName, bool bShared, char* pszPath,
                       RTS_SIZE size) {
    return SysFilePlcLogicPrefix(pszPath, size, bShared ? nullptr : pApp->szName, pszFileName, "");
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// The list of an application's C modules

RTS_RESULT AppCModuleLoad(ApplicationRecord* pApp, const char* pszComponentName, const char* pszFilePath) {
    if (pApp == nullptr || pszComponentName == nullptr || pszFilePath == nullptr) return ERR_PARAMETER;
    // The component manager hands out a loaded component of that name as if it had loaded it.
    if (LoadedComponent(pszComponentName) != nullptr) return ERR_DUPLICATE;
    std::string host;
    if (!HostPathOf(pszFilePath, &host)) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hComponent = RTS_INVALID_HANDLE;
    {
        // The module is the application's: the component manager refuses it to other code.
        const pal::OwnerScope owner(pApp);
        hComponent = CMLoadComponent3(pszComponentName, host.c_str(), CM_FLAG_CMODULE, &result);
    }
    if (hComponent == RTS_INVALID_HANDLE || hComponent == nullptr) return result != ERR_OK ? result : ERR_FAILED;
    result = CMInitComponent(hComponent);
    if (result != ERR_OK) {
        // Not listed anywhere: nobody would unload it later.
        CMExitComponent(hComponent);
        CMUnloadComponent(hComponent);
    }
    return result;
}

RTS_RESULT AppCModuleUnload(ApplicationRecord* /*pApp*/, const char* pszComponentName) {
    if (pszComponentName == nullptr) return ERR_PARAMETER;
    ComponentDescriptor* component = LoadedComponent(pszComponentName);
    if (component == nullptr || !IsCModule(component)) return ERR_PARAMETER;
    const RTS_RESULT exited = CMExitComponent(component);
    const RTS_RESULT unloaded = CMUnloadComponent(component);
    return exited != ERR_OK ? exited : unloaded;
}

AppCModule* AppCModuleAdd(ApplicationRecord* pApp, const char* pszComponentName, const char* pszFilePath,
                          const char* pszLibId, RTS_UI32 bShared, RTS_RESULT* pResult) {
    if (pApp == nullptr || pszComponentName == nullptr || pszFilePath == nullptr || !UsablePool(pApp->hDynPool)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    PoolLock lock(pApp->hDynPool);
    auto* module = static_cast<AppCModule*>(MemPoolGetBlock2(pApp->hDynPool, 1, CMPAPP_NAME, nullptr));
    if (module != nullptr) {
        module->pszComponentName = CopyText(pszComponentName);
        module->pszFilePath = CopyText(pszFilePath);
        module->pszLibId = CopyText(pszLibId);
        module->bShared = bShared;
        const bool copied = module->pszComponentName != nullptr && module->pszFilePath != nullptr &&
                            (pszLibId == nullptr || module->pszLibId != nullptr);
        if (copied && MemPoolAppendUsedBlock(module) == ERR_OK) {
            ++pApp->CModuleCount;
            RtsSetResult(pResult, ERR_OK);
            return module;
        }
        FreeText(module->pszComponentName);
        FreeText(module->pszFilePath);
        FreeText(module->pszLibId);
        MemPoolPutBlock(module);
    }
    RtsSetResult(pResult, ERR_NO_MEMORY);
    return nullptr;
}

RTS_RESULT AppCModuleFree(ApplicationRecord* pApp, AppCModule* pModule) {
    if (pApp == nullptr || pModule == nullptr || pModule == RTS_INVALID_HANDLE || !UsablePool(pApp->hDynPool)) {
        return ERR_PARAMETER;
    }
    PoolLock lock(pApp->hDynPool);
    FreeText(pModule->pszComponentName);
    FreeText(pModule->pszFilePath);
    FreeText(pModule->pszLibId);
    MemPoolRemoveUsedBlock(pModule);
    MemPoolPutBlock(pModule);
    if (pApp->CModuleCount > 0) --pApp->CModuleCount;
    return ERR_OK;
}

RTS_RESULT AppCModuleDeleteFile(const char* pszFilePath, AppStopReason ulReason, RTS_UI32 /*bShared*/) {
    if (pszFilePath == nullptr || (ulReason != APP_STOP_REASON_RESET && ulReason != APP_STOP_REASON_DELETE)) {
        return ERR_OK;
    }
    const RTS_HANDLE hFile = SysFileOpen(pszFilePath, AM_READ, nullptr);
    if (hFile != RTS_INVALID_HANDLE) {
        SysFileClose(hFile);
        SysFileDelete(pszFilePath);
    }
    return ERR_OK;
}

RTS_RESULT AppCModuleFindInOtherApps(ApplicationRecord* pApp, const char* pszComponentName, const char* pszLibId,
                                     const char** ppszOtherLibId) {
    if (pszComponentName == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_NO_OBJECT;
    ListLock list;
    for (ApplicationRecord* other = FirstRecord(); other != nullptr; other = NextRecord(other)) {
        if (other == pApp || other->CModuleCount < 1 || !UsablePool(other->hDynPool)) continue;
        PoolLock lock(other->hDynPool);
        for (void* block = MemPoolGetFirstBlock(other->hDynPool, nullptr); block != nullptr;
             block = MemPoolGetNextBlock(other->hDynPool, block, nullptr)) {
            const auto* module = static_cast<const AppCModule*>(block);
            if (!SameText(module->pszComponentName, pszComponentName)) continue;
            result = ERR_OK;
            if (!SameText(module->pszLibId, pszLibId)) {
                result = ERR_DUPLICATE;
                if (ppszOtherLibId != nullptr) *ppszOtherLibId = module->pszLibId;
            }
        }
    }
    return result;
}

RTS_RESULT AppCModuleUnloadAll(ApplicationRecord* pApp, AppStopReason ulReason) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (!UsablePool(pApp->hDynPool)) {
        pApp->CModuleCount = 0;
        return ERR_OK;
    }
    RTS_RESULT overall = ERR_OK;
    // The list before the pool: the order of AppCModuleFindInOtherApps.
    ListLock list;
    PoolLock lock(pApp->hDynPool);
    auto* module = static_cast<AppCModule*>(MemPoolGetFirstBlock(pApp->hDynPool, nullptr));
    while (module != nullptr) {
        // A module another application lists stays loaded for it, its file too: a shared one,
        // and one that a check step found loaded and took over.
        const bool usedElsewhere =
            AppCModuleFindInOtherApps(pApp, module->pszComponentName, module->pszLibId, nullptr) != ERR_NO_OBJECT;
        if (!usedElsewhere) {
            const RTS_RESULT result = AppCModuleUnload(pApp, module->pszComponentName);
            AppCModuleDeleteFile(module->pszFilePath, ulReason, module->bShared);
            if (result != ERR_OK) {
                Log(LOG_ERROR, result, 70, "C-Integration Module <filename>%s</filename> failed to Unload",
                    module->pszComponentName);
                if (overall == ERR_OK) overall = result;
            }
        }
        if (AppCModuleFree(pApp, module) == ERR_OK) {
            module = static_cast<AppCModule*>(MemPoolGetFirstBlock(pApp->hDynPool, nullptr));
        } else {
            module = static_cast<AppCModule*>(MemPoolGetNextBlock(pApp->hDynPool, module, nullptr));
        }
    }
    pApp->CModuleCount = 0;
    return overall;
}

// ---------------------------------------------------------------------------------------------
// Tag 0xB0 of a download

namespace app {

void ServeCModule(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    if (!d.Replay() && AppHasAccessRights(pApp->szName, APP_OBJECT_CMODULE_INTEGRATION, APP_RIGHT_MODIFY, d.SessionId(),
                                          d.pWriter) != ERR_OK) {
        d.refusal = ERR_ACCESS_DENIED;
        d.bStop = true;  // the reply is the access-error block
        return;
    }
    ModuleTag m;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        return ModuleChild(d, m, id, content, size);
    });
    if (!complete) NoteDownloadError(pApp, ERR_PARAMETER);
    if (pApp->DownloadError != ERR_OK) {
        // What a failed tag wrote beside the module goes; the module's file stays as it was.
        if (m.written) SysFileDelete(m.temporary);
        // The running application's modules stay while a download only stores.
        if (!d.bStoreOnly) AppCModuleUnloadAll(pApp, APP_STOP_REASON_RESET);
        pApp->DownloadError = ERR_APP_CMODULE_FAILED;
    }
    BTagWriterStartTag(d.pWriter, kReplyCModule, BTAG_ALIGN_4_0, 0);
    WriteU16Tag(d.pWriter, APP_TAG_RESULT, static_cast<RTS_UI16>(pApp->DownloadError));
    BTagWriterEndTag(d.pWriter, kReplyCModule);
}

}  // namespace app
