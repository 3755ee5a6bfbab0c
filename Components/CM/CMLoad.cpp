// Finding entry functions, calling them, the start-up passes, and loading, initialising,
// exiting and unloading single components at run time.
#include "CMPrivate.h"

#include "CmpSettingsItf.h"
#include "SysModuleItf.h"

#include <cstdio>
#include <cstring>

// The target component is linked into the program; when it is not, its module is loaded instead.
extern "C" RTS_RESULT SysTarget__Entry(ComponentEntryRecord* pRecord) __attribute__((weak));

namespace cm {
namespace {

constexpr const char* kCoreComponents[] = {"CM", "CmpMemPool", "CmpLog", "CmpSettings", "SysFile"};

bool IsValidModule(RTS_HANDLE hModule) { return hModule != nullptr && hModule != RTS_INVALID_HANDLE; }

void KeepFirstFailure(RTS_RESULT& slot, RTS_RESULT result) {
    if (slot == ERR_OK && result != ERR_OK) slot = result;
}

// Rows of the static table up to the first one without a name.
template <typename Fn>
void ForEachRow(const StaticComponentTable* table, Fn&& fn) {
    for (const StaticComponentTable* row = table; row != nullptr && row->pszName != nullptr && row->pszName[0] != '\0';
         ++row) {
        fn(*row);
    }
}

// A row that serves a core component: its own name, or that name followed by "Embedded" or "Flash".
PF_COMPONENT_ENTRY FindCoreEntry(const StaticComponentTable* table, const char* core) {
    PF_COMPONENT_ENTRY found = nullptr;
    size_t len = strlen(core);
    ForEachRow(table, [&](const StaticComponentTable& row) {
        if (found != nullptr || row.pfEntry == nullptr || strncmp(row.pszName, core, len) != 0) return;
        const char* rest = row.pszName + len;
        if (*rest == '\0' || strcmp(rest, "Embedded") == 0 || strcmp(rest, "Flash") == 0) found = row.pfEntry;
    });
    return found;
}

// A row named "<core>Embedded" or "<core>Flash" that already serves a listed core component:
// taking it again would enter the same component a second time under another name.
bool ServesListedCore(const StaticComponentTable& row) {
    for (const char* core : kCoreComponents) {
        size_t len = strlen(core);
        if (strncmp(row.pszName, core, len) != 0) continue;
        const char* rest = row.pszName + len;
        if (strcmp(rest, "Embedded") != 0 && strcmp(rest, "Flash") != 0) continue;
        std::lock_guard<std::recursive_mutex> guard(ComponentLock());
        ComponentNode* node = FindNodeByName(core);
        if (node != nullptr && node->desc.pfEntry == row.pfEntry) return true;
    }
    return false;
}

bool IsFirstPassRow(const StaticComponentTable& row) {
    return row.bSystem != 0 || StartsWith(row.pszName, "Sys") || strcmp(row.pszName, "CmpMemGC") == 0;
}

RTS_RESULT AddListed(const char* pszName, bool bNameStatic, RTS_UI16 flags, RTS_HANDLE hModule,
                     PF_COMPONENT_ENTRY pfEntry) {
    ComponentDescriptor desc{};
    desc.pszName = pszName;
    desc.bNameStatic = bNameStatic ? 1 : 0;
    desc.State = CM_STATE_LOADED;
    desc.Flags = flags;
    desc.hModule = hModule;
    desc.pfEntry = pfEntry;
    RTS_RESULT result = ERR_OK;
    CMAddComponent(&desc, &result);
    if (result != ERR_OK && IsValidModule(hModule)) SysModuleUnload(hModule);
    return result;
}

// Calls one component's own hook for each hook in turn, whatever the earlier ones answered.
RTS_RESULT CallOwnHooks(ComponentDescriptor& desc, std::initializer_list<RTS_UI32> hooks, RTS_UINTPTR initParam) {
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 hook : hooks) {
        RTS_RESULT result = CallComponentHook(desc, hook, hook == CH_INIT ? initParam : 0, 0);
        KeepFirstFailure(first, result);
    }
    return first;
}

ComponentNode* FindListedNode(const char* pszFunction, RTS_HANDLE hComponent) {
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    ComponentNode* node = FindNode(hComponent);
    if (node == nullptr) LogUnknownHandle(pszFunction, hComponent);
    return node;
}

}  // namespace

RTS_RESULT ModuleLookup(const char* pszName, const char* pszPath, RTS_HANDLE* phModule, PF_COMPONENT_ENTRY* ppfEntry) {
    if (pszName != nullptr && strcmp(pszName, "SysTarget") == 0 && SysTarget__Entry != nullptr &&
        phModule != nullptr && ppfEntry != nullptr) {
        *phModule = RTS_INVALID_HANDLE;
        *ppfEntry = SysTarget__Entry;
        return ERR_OK;
    }
    if (pszName == nullptr || phModule == nullptr || ppfEntry == nullptr) return ERR_PARAMETER;

    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hModule;
    if (pszPath != nullptr) {
        hModule = SysModuleLoad2(pszName, pszPath, &result);
        if (result == ERR_NOT_IMPLEMENTED) hModule = SysModuleLoad(pszName, &result);
    } else {
        hModule = SysModuleLoad(pszName, &result);
    }
    if (!IsValidModule(hModule)) return ERR_FAILED;
    *phModule = hModule;

    RTS_VOID_FCTPTR pfEntry = nullptr;
    if (SysModuleGetFunctionPointer(hModule, "ComponentEntry", &pfEntry) != ERR_OK || pfEntry == nullptr) {
        // Without an entry the module is of no use; nobody would unload it later.
        SysModuleUnload(hModule);
        *phModule = RTS_INVALID_HANDLE;
        return ERR_FAILED;
    }
    *ppfEntry = reinterpret_cast<PF_COMPONENT_ENTRY>(pfEntry);
    return ERR_OK;
}

RTS_RESULT EntryCall(ComponentDescriptor& desc, bool bLog) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = CMRegisterAPI;
    record.CMGetAPI = CMGetAPI;
    record.CMCallHook = CMCallHook;
    record.CMRegisterClass = CMRegisterClass;
    record.CMCreateInstance = CMCreateInstance;
    record.CMRegisterAPI2 = CMRegisterAPI2;
    record.CMGetAPI2 = CMGetAPI2;
    record.CMDeleteInstance2 = CMDeleteInstance2;

    // What a failing entry registered goes with it: the component is not entered.
    ClassJournal journal;
    if (desc.pfEntry == nullptr || desc.pfEntry(&record) != ERR_OK) {
        journal.RollBack();
        desc.State = CM_STATE_DISABLED;
        if (bLog) Log(LOG_ERROR, 1, 16, "Init function failed of <cmp>%s</cmp>", desc.pszName);
        return ERR_FAILED;
    }
    desc.CmpId = record.CmpId;
    desc.pfExportFunctions = record.ExportFunctions;
    desc.pfImportFunctions = record.ImportFunctions;
    desc.pfGetVersion = record.GetVersion;
    desc.pfCreateInstance = record.CreateInstance;
    desc.pfDeleteInstance = record.DeleteInstance;
    desc.pfHookFunction = record.HookFunction;
    desc.Version = record.GetVersion != nullptr ? record.GetVersion() : 0;
    if (bLog) {
        RTS_UI32 v = desc.Version;
        Log(LOG_INFO, ERR_OK, 15, "%s<cmp>%s</cmp> init, <id>0x%08x</id> <version>%d.%d.%d.%d</version>",
            (desc.Flags & CM_FLAG_DYNAMIC) ? "Dynamic: " : "", desc.pszName, desc.CmpId,
            static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF));
    }
    return ERR_OK;
}

RTS_RESULT EntryPass() {
    RTS_RESULT result = ERR_OK;
    ForEachComponent([&](ComponentDescriptor& desc) {
        if (desc.State != CM_STATE_LOADED) return;
        if (desc.pfEntry == nullptr) {
            // The walk is a reader: the removal waits until it has passed.
            UnloadComponent(&desc);
            return;
        }
        if (EntryCall(desc, false) != ERR_OK) {
            result = ERR_FAILED;
            return;
        }
        AssignClassOwner(desc);
        desc.State = CM_STATE_INITIALIZED;
    });
    return result;
}

RTS_RESULT CorePass(const StaticComponentTable* table) {
    RTS_RESULT result = ERR_OK;
    for (const char* core : kCoreComponents) {
        if (IsListedLoadedOrInitialised(core)) continue;
        RTS_HANDLE hModule = RTS_INVALID_HANDLE;
        RTS_UI16 flags = CM_FLAG_SYSTEM | CM_FLAG_STATIC;
        PF_COMPONENT_ENTRY pfEntry = FindCoreEntry(table, core);
        if (pfEntry == nullptr && strcmp(core, "CM") == 0) pfEntry = CM__Entry;
        if (pfEntry == nullptr) {
            RTS_RESULT lookup = ModuleLookup(core, nullptr, &hModule, &pfEntry);
            if (lookup != ERR_OK) {
                KeepFirstFailure(result, lookup);
                continue;
            }
            flags = CM_FLAG_SYSTEM | (IsValidModule(hModule) ? CM_FLAG_DYNAMIC : CM_FLAG_STATIC);
        }
        KeepFirstFailure(result, AddListed(core, true, flags, hModule, pfEntry));
    }
    return result;
}

RTS_RESULT TablePass(const StaticComponentTable* table, bool bFirstPass) {
    RTS_RESULT result = ERR_OK;
    ForEachRow(table, [&](const StaticComponentTable& row) {
        if (IsFirstPassRow(row) != bFirstPass) return;
        if (IsListedLoadedOrInitialised(row.pszName) || ServesListedCore(row)) return;
        bool system = row.bSystem != 0 || StartsWith(row.pszName, "Sys");
        RTS_HANDLE hModule = RTS_INVALID_HANDLE;
        PF_COMPONENT_ENTRY pfEntry = row.pfEntry;
        RTS_UI16 flags;
        if (pfEntry != nullptr) {
            flags = bFirstPass ? (CM_FLAG_SYSTEM | CM_FLAG_STATIC) : CM_FLAG_STATIC;
        } else {
            RTS_RESULT lookup = ModuleLookup(row.pszName, nullptr, &hModule, &pfEntry);
            if (lookup != ERR_OK) {
                KeepFirstFailure(result, lookup);
                return;
            }
            flags = IsValidModule(hModule) ? CM_FLAG_DYNAMIC : CM_FLAG_STATIC;
            if (system) flags |= CM_FLAG_SYSTEM;
        }
        if (strcmp(row.pszName, "CmpMemGC") == 0) flags |= CM_FLAG_SYSTEM;
        KeepFirstFailure(result, AddListed(row.pszName, true, flags, hModule, pfEntry));
    });
    return result;
}

RTS_RESULT LoadConfiguredComponents() {
    RTS_RESULT result = ERR_OK;
    for (RTS_I32 n = 0;; ++n) {
        char key[32];
        snprintf(key, sizeof(key), "%s.%d", "Component", static_cast<int>(n));
        char name[32] = "";
        RTS_I32 len = static_cast<RTS_I32>(sizeof(name));
        const RTS_RESULT read = SettgGetStringValue(kSection, key, name, &len, "", 0);
        if (read == ERR_BUFFERSIZE) {
            // Present but longer than a name can be: never loaded under its cut name, and no gap.
            Log(LOG_ERROR, read, 12, "*** Error: Component <cmp>%s</cmp> NOT loaded", name);
            result = ERR_FAILED;
            continue;
        }
        if (read != ERR_OK) {
            // Component.0 and Component.1 may both be missing; the first gap after them ends the list.
            if (n <= 1) continue;
            break;
        }
        if (IsListedLoadedOrInitialised(name)) continue;
        RTS_HANDLE hModule = RTS_INVALID_HANDLE;
        PF_COMPONENT_ENTRY pfEntry = nullptr;
        RTS_RESULT lookup = ModuleLookup(name, nullptr, &hModule, &pfEntry);
        if (lookup != ERR_OK) {
            Log(LOG_ERROR, lookup, 12, "*** Error: Component <cmp>%s</cmp> NOT loaded", name);
            result = ERR_FAILED;
            continue;
        }
        RTS_UI16 flags = CM_FLAG_DYNAMIC | (StartsWith(name, "Sys") ? CM_FLAG_SYSTEM : 0);
        if (AddListed(name, false, flags, hModule, pfEntry) != ERR_OK) result = ERR_FAILED;
    }
    return result;
}

RTS_RESULT ImportPass(RTS_UI16 mask) {
    // Import functions resolve through CMGetAPI: the resolution lock comes first, as in every resolution.
    std::lock_guard<std::recursive_mutex> resolution(ResolutionLock());
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    RTS_RESULT result = ERR_OK;
    ForEachComponent([&](ComponentDescriptor& desc) {
        if (!IsSelectedByMask(desc, mask) || desc.pfImportFunctions == nullptr) return;
        if (desc.pfImportFunctions() != ERR_OK) {
            desc.State = CM_STATE_DISABLED;
            Log(LOG_ERROR, 1, 22, "Import function(s) failed of <name>%s</name>", desc.pszName);
            result = ERR_FAILED;
        }
    });
    return result;
}

RTS_RESULT UnloadComponent(RTS_HANDLE hComponent) {
    if (hComponent == nullptr || hComponent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    ListWalk walk;  // keeps the descriptor valid across the hook walk below
    ComponentNode* node = FindListedNode("CMUnloadComponent", hComponent);
    if (node == nullptr) return ERR_PARAMETER;
    ComponentDescriptor& desc = node->desc;
    // A component whose init runs is in state 2 too: it is not taken away under its init.
    if (desc.State != CM_STATE_LOADED || node->initialising.load()) return ERR_FAILED;

    // The running system is told by the current hook: the walk below changes the last hook.
    bool running = S().currentHook.load() == CH_COMM_CYCLE;
    CMCallHook(CH_COMPONENT_EXIT, reinterpret_cast<RTS_UINTPTR>(desc.pszName), 0, 0);
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    if ((desc.Flags & CM_FLAG_DYNAMIC) && IsValidModule(desc.hModule)) {
        hModule = desc.hModule;
        desc.hModule = RTS_INVALID_HANDLE;
    }
    desc.State = CM_STATE_UNLOADED;
    if (running) LogComponentLine(desc, LOG_DEBUG);
    // The module goes once no hook walk can still be inside its code.
    return RemoveComponent(hComponent, hModule);
}

}  // namespace cm

using namespace cm;

RTS_HANDLE CMLoadComponent(const char* pszName, RTS_RESULT* pResult) {
    return CMLoadComponent3(pszName, nullptr, CM_FLAG_DYNAMIC, pResult);
}

RTS_HANDLE CMLoadComponent2(const char* pszName, RTS_UI16 usFlags, RTS_RESULT* pResult) {
    return CMLoadComponent3(pszName, nullptr, usFlags, pResult);
}

RTS_HANDLE CMLoadComponent3(const char* pszName, const char* pszPath, RTS_UI16 usFlags, RTS_RESULT* pResult) {
    if (pszName == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(ComponentLock());
        if (ComponentNode* node = FindNodeByName(pszName)) {
            RtsSetResult(pResult, ERR_OK);
            return &node->desc;
        }
    }
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_COMPONENT_ENTRY pfEntry = nullptr;
    RTS_RESULT result = ModuleLookup(pszName, pszPath, &hModule, &pfEntry);
    if (result == ERR_OK && pfEntry == nullptr) result = ERR_FAILED;
    auto failModule = [&](RTS_RESULT code) {
        if (IsValidModule(hModule)) SysModuleUnload(hModule);
        RtsSetResult(pResult, code);
        return RTS_INVALID_HANDLE;
    };
    if (result != ERR_OK) return failModule(result);

    ComponentDescriptor desc{};
    desc.pszName = pszName;
    desc.State = CM_STATE_LOADED;
    desc.Flags = static_cast<RTS_UI16>(usFlags | CM_FLAG_DYNAMIC);
    desc.hModule = hModule;
    desc.pfEntry = pfEntry;
    // A load that fails after the entry takes back the classes the entry registered: their
    // code goes with the module, and a class another component owned is that one's again.
    ClassJournal classes;
    auto fail = [&](RTS_RESULT code) {
        classes.RollBack();
        return failModule(code);
    };
    if (EntryCall(desc, true) != ERR_OK) return fail(ERR_FAILED);
    {
        // Export functions offer to the resolution in progress: never while another one runs.
        std::lock_guard<std::recursive_mutex> resolution(ResolutionLock());
        if (desc.pfExportFunctions != nullptr) result = desc.pfExportFunctions();
        if (result == ERR_OK && desc.pfImportFunctions != nullptr) result = desc.pfImportFunctions();
    }
    if (result != ERR_OK) return fail(result);

    {
        ClassJournal::Pause others;
        CMCallHook(CH_COMPONENT_LOADED, reinterpret_cast<RTS_UINTPTR>(pszName), 0, 0);
    }
    RTS_HANDLE hComponent = RTS_INVALID_HANDLE;
    RTS_HANDLE hPresent = RTS_INVALID_HANDLE;
    {
        // Another load of the name (another thread, or one made from a hook above) may have
        // listed it meanwhile: that one stays the only one, as if it had been listed at the start.
        std::lock_guard<std::recursive_mutex> guard(ComponentLock());
        if (ComponentNode* node = FindNodeByName(pszName)) {
            hPresent = &node->desc;
        } else {
            hComponent = CMAddComponent(&desc, &result);
            if (result == ERR_OK) MarkAddedAtRunTime(hComponent);
        }
    }
    if (hPresent != RTS_INVALID_HANDLE) {
        fail(ERR_OK);
        return hPresent;
    }
    if (result != ERR_OK) return fail(result);
    classes.Commit();
    LogComponentLine(*static_cast<ComponentDescriptor*>(hComponent), LOG_DEBUG);
    RtsSetResult(pResult, ERR_OK);
    return hComponent;
}

RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent) { return UnloadComponent(hComponent); }

RTS_RESULT CMInitComponent(RTS_HANDLE hComponent) {
    if (hComponent == nullptr || hComponent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    ListWalk walk;
    ComponentNode* node = FindListedNode("CMInitComponent", hComponent);
    if (node == nullptr) return ERR_PARAMETER;
    ComponentDescriptor& desc = node->desc;
    if (desc.State != CM_STATE_LOADED || node->initialising.exchange(true)) return ERR_FAILED;
    struct InitEnd {
        ComponentNode& node;
        ~InitEnd() { node.initialising.store(false); }
    } initEnd{*node};

    Log(LOG_INFO, ERR_OK, 49, "Call <cmp>%s</cmp> init hooks", desc.pszName);
    AssignClassOwner(desc);
    node->exitHooksHad.store(0);
    RTS_UI32 deferFlag = 0;
    RTS_RESULT result = CallOwnHooks(desc,
                                     {CH_INIT, CH_INIT2, CH_INIT201, CH_INIT3, CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS,
                                      CH_INIT_COMM, CH_INIT_FINISHED},
                                     reinterpret_cast<RTS_UINTPTR>(&deferFlag));
    desc.State = CM_STATE_INITIALIZED;
    CMCallHook(CH_COMPONENT_INIT_DONE, reinterpret_cast<RTS_UINTPTR>(desc.pszName), 0, 0);
    desc.State = CM_STATE_READY;
    return result;
}

RTS_RESULT CMExitComponent(RTS_HANDLE hComponent) {
    if (hComponent == nullptr || hComponent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    ListWalk walk;
    ComponentNode* node = FindListedNode("CMExitComponent", hComponent);
    if (node == nullptr) return ERR_PARAMETER;
    ComponentDescriptor& desc = node->desc;
    if (desc.State != CM_STATE_DISABLED && desc.State != CM_STATE_INITIALIZED && desc.State != CM_STATE_READY) {
        return ERR_FAILED;
    }
    // An init that runs marks the component ready when it ends: exit hooks run before that would
    // leave a ready component whose state they freed.
    if (node->initialising.load()) return ERR_FAILED;
    Log(LOG_INFO, ERR_OK, 50, "Call <cmp>%s</cmp> exit hooks", desc.pszName);
    CMCallHook(CH_COMPONENT_EXIT, reinterpret_cast<RTS_UINTPTR>(desc.pszName), 0, 0);
    desc.State = CM_STATE_LOADED;
    WaitForHookCalls(*node);
    // Only the exit hooks it has not had yet: a shutdown walk may have reached it before.
    RTS_RESULT first = ERR_OK;
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT}) {
        if (HookAllowed(desc, hook) && !TakeHookTurn(*node, hook)) continue;
        RTS_RESULT result = CallComponentHook(desc, hook, 0, 0);
        HookAnswered(*node, hook, result);
        KeepFirstFailure(first, result);
    }
    return first;
}

RTS_RESULT CMImportFunctions(void) { return ImportPass(CM_MASK_ALL_MEMBERS); }
