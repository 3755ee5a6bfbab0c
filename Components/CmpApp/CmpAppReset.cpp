// Resets: warm and cold bring a loaded application back to the state after its download (its
// global data initialised again, the retain data kept or not), origin removes it with its boot
// project. A reset runs in two phases: the first stops the application and its children and runs
// their exit step, the second initialises them again (or deletes them), the parent before its
// children.
#include "CmpAppInternal.h"
#include "PalOwners.h"

#include "CMUtlItf.h"
#include "IecAbi.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"
#include "SysTimeItf.h"

#include <cstring>
#include <vector>

using namespace app;

namespace {

// The application whose children this thread resets now: a child's reset inside it is nested,
// and its second phase is the reset's that began the chain. A reset another client runs at the
// same time on another thread, or one that a listener of this reset starts on this thread for
// an application of another parent, is not nested and runs its own second phase.
thread_local const ApplicationRecord* t_resettingChildrenOf = nullptr;

// Marks the children of pApp as being reset on this thread, until the end of the scope.
class ResettingChildren {
public:
    explicit ResettingChildren(const ApplicationRecord* pApp) : outer_(t_resettingChildrenOf) {
        t_resettingChildrenOf = pApp;
    }
    ~ResettingChildren() { t_resettingChildrenOf = outer_; }
    ResettingChildren(const ResettingChildren&) = delete;
    ResettingChildren& operator=(const ResettingChildren&) = delete;

private:
    const ApplicationRecord* outer_;
};

constexpr RTS_UI32 kOperationReset = 7;
constexpr RTS_UI32 kOperationResetOrigin = 10;
constexpr const char* kDeviceName = "CmpDevice";
constexpr RTS_UI32 kExceptionUnresolvedReferences = 24;
constexpr RTS_UI32 kExceptionIoUpdate = 21;
constexpr RTS_UI16 kSegmentCleared = 4;
// The list walk of a reset to origin ends at the first missing entry from this number on.
constexpr RTS_I32 kListGapLimit = 9;

bool Deleting(RTS_UI16 usKind) { return usKind == APP_RESET_ORIGIN || usKind == APP_RESET_ORIGIN_DEVICE; }

void PostKind(RTS_UI32 ulEventId, ApplicationRecord* pApp, RTS_UI16 usKind) { PostAppInfo(ulEventId, pApp, usKind); }

// A component that disables the reset: true, logged. With the device's reset to origin only the
// device itself may refuse.
bool Refused(ApplicationRecord* pApp, RTS_UI16 usKind) {
    const RTS_UI32 operation = usKind == APP_RESET_ORIGIN ? kOperationResetOrigin : kOperationReset;
    char name[32] = "";
    if (!OperationDisabled(operation, name, sizeof(name))) return false;
    if (usKind == APP_RESET_ORIGIN_DEVICE && strcmp(name, kDeviceName) != 0) return false;
    Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 52, "Reset denied on [<app>%s</app>] from <cmp>%s</cmp>", pApp->szName,
        name);
    return true;
}

// A single cycle that is still pending ends before the reset; the wait is bounded.
void WaitForSingleCycle(ApplicationRecord* pApp) {
    const RTS_UI32 start = SysTimeGetMs();
    while (HasOpState(pApp, OS_SINGLE_CYCLE_ACTIVE) && SysTimeGetMs() - start < S().waitForStopTimeoutMs) {
        if (Imp().schedWaitSleep == nullptr) return;
        RTS_UI64 us = 10;
        Imp().schedWaitSleep(&us);
    }
}

// The exit step of a warm or cold reset: GlobalExit. False when it raised an exception.
bool ResetExit(ApplicationRecord* pApp, const char* pszIoConfigApplication) {
    AppSetOperatingState(pApp, OS_EXIT);
    if (pApp->pfGlobalExit != nullptr) {
        PostAppInfo(APPEVT_PREPARE_EXIT, pApp, APP_STOP_REASON_RESET);
        RTS_UI32 code = 0;
        SysCpuContext context{};
        const pal::OwnerScope owner(pApp);
        if (CallIecProtected(pApp->pfGlobalExit, &code, &context)) {
            AppLogException(pApp, &context, code, 57, "GlobalExit");
            AppResetOperatingState(pApp, OS_EXIT);
            return false;
        }
        PostAppInfo(APPEVT_AFTER_EXIT, pApp, APP_STOP_REASON_RESET);
    }
    // The handles its code kept lie in the memory the reset sets back: what they name goes now.
    CloseWhatItOpened(pApp);
    AppEventParamExitDone done{pApp, pszIoConfigApplication};
    Post(APPEVT_RESET_EXIT_DONE, APPEVT_PARAMID_App, APPEVT_VERSION_1, &done);
    AppResetOperatingState(pApp, OS_EXIT);
    return true;
}

// The list lock is not held while a child is reset: stopping it waits for its tasks, which may
// need the list themselves. A child deleted meanwhile is passed over.
template <typename Fn>
RTS_RESULT ForEachChild(ApplicationRecord* pApp, Fn&& fn) {
    RTS_RESULT first = ERR_OK;
    for (ApplicationRecord* p : HeldRecords([pApp](ApplicationRecord* a) { return a->pParent == pApp; })) {
        if (!OnList(p)) continue;
        const RTS_RESULT result = fn(p);
        if (first == ERR_OK) first = result;
    }
    return first;
}

// The second phase of the applications below pApp, each before its own children. Only one whose
// first phase ran and is still marked: a child that refused its reset (retains that do not
// match, code that cannot run) was neither stopped nor exited, and keeps its data.
RTS_RESULT FinishDescendants(ApplicationRecord* pApp, RTS_UI16 usKind) {
    return ForEachChild(pApp, [&](ApplicationRecord* p) {
        const RTS_RESULT own = HasOpState(p, OS_RESET) ? AppResetFinish(p, usKind) : ERR_OK;
        const RTS_RESULT below = FinishDescendants(p, usKind);
        return own != ERR_OK ? own : below;
    });
}

// Whether p lies below pAncestor (the list lock held).
bool IsBelow(const ApplicationRecord* p, const ApplicationRecord* pAncestor) {
    for (const ApplicationRecord* a = p->pParent; a != nullptr; a = a->pParent) {
        if (a == pAncestor) return true;
    }
    return false;
}

// A device's reset to origin clears the whole retain memory, once the applications are deleted.
// What still holds some of it keeps it: an application whose deletion was refused (it stays, and
// runs on its retain data), and retain memory kept for tasks that could not be ended (their
// threads still write it). Freed, it would be handed to the next download under them. Then only
// the reserved segments nobody holds go.
void ClearRetainMemory() {
    const bool held = S().numApplications.load() != 0 || RetainMemoryKept();
    if (!held) {
        if (Imp().retainFreeAll != nullptr) Imp().retainFreeAll();
        return;
    }
    Log(LOG_WARNING, ERR_OK, 0,
        "Retain memory that applications which stayed or tasks which could not be ended still hold is kept on the "
        "reset to origin");
    if (Imp().retainUpdate != nullptr) Imp().retainUpdate();
}

void RemoveListKey(const char* pszFormat, const char* pszName, int n = 0) {
    char key[APP_MAX_NAME_LEN + 32];
    if (pszName != nullptr) {
        CMUtlsnprintf(key, sizeof(key), pszFormat, pszName);
    } else {
        CMUtlsnprintf(key, sizeof(key), pszFormat, n);
    }
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

// Without a PlcLogic directory the boot projects lie beside the runtime: a reset to origin
// deletes what the list names there.
void DeleteListedFiles() {
    static const char* const kExtensions[] = {".app", ".ap_", ".err", ".crc", ".xml", ".boot.xml", ".ret", ".frc", ".core"};
    for (RTS_I32 n = 1;; ++n) {
        char key[32];
        CMUtlsnprintf(key, sizeof(key), CMPAPP_KEY_APPLICATION, static_cast<int>(n));
        char entry[APP_MAX_NAME_LEN + 1] = "";
        RTS_I32 length = static_cast<RTS_I32>(sizeof(entry));
        if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, entry, &length, "", 0) != ERR_OK) {
            if (n >= kListGapLimit) break;
            continue;
        }
        entry[sizeof(entry) - 1] = '\0';
        // Only plain names become file names.
        if (AppIsValidName(entry)) {
            for (const char* extension : kExtensions) {
                char file[APP_PATH_SIZE];
                CMUtlsnprintf(file, sizeof(file), "%s%s", entry, extension);
                SysFileDelete(file);
            }
            RemoveListKey("%s.Load", entry);
            RemoveListKey("%s.FirstLoadInitRetains", entry);
            RemoveListKey("%s.LockedState", entry);
        }
        SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
    }
    SysFileDelete("Archive.prj");
    SysFileDelete("Archive.inf");
}

}  // namespace

RTS_RESULT AppReset(ApplicationRecord* pApp, RTS_UI16 usKind, RTS_UI32 ulRequester) {
    if (pApp == nullptr || !HasOpState(pApp, OS_PROGRAM_LOADED)) return ERR_PARAMETER;
    if (HasOpState(pApp, OS_EXCEPTION) && pApp->ExceptionCode == kExceptionUnresolvedReferences) return ERR_FAILED;
    if (HasOpState(pApp, OS_RETAIN_MISMATCH) && usKind == APP_RESET_WARM) return ERR_NOT_SUPPORTED;
    // A kind that does not exist stops nothing.
    if (usKind > APP_RESET_ORIGIN_DEVICE) return ERR_PARAMETER;
    if (Refused(pApp, usKind)) return ERR_OPERATION_DENIED;
    if (pApp->pfGlobalInit == nullptr) return ERR_APP_NO_PROGRAM;
    WaitForSingleCycle(pApp);
    const Imports& imp = Imp();
    if (imp.iecResetAllowed != nullptr) {
        const RTS_RESULT allowed = imp.iecResetAllowed(pApp);
        if (allowed != ERR_OK) return allowed;
    }
    AppSetOperatingState(pApp, OS_RESET);
    if (AppGetState(pApp, nullptr) == AS_STOP) AppSetOperatingState(pApp, OS_RESET_OUTPUTS);
    RTS_RESULT result = AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET);
    if (result == ERR_OK && imp.iecPrepareReset != nullptr) result = imp.iecPrepareReset(pApp, Deleting(usKind) ? 1 : 0);
    if (result != ERR_OK) {
        AppResetOperatingState(pApp, OS_RESET | OS_RESET_OUTPUTS);
        return result;
    }
    PostKind(APPEVT_PREPARE_RESET, pApp, usKind);

    ForceReleaseAll(pApp, APP_STOP_REASON_RESET);
    ForceDeletePersistent(pApp);
    BpDeleteAllWithExecutionpoints(pApp);
    pApp->hHaltedTask = RTS_INVALID_HANDLE;
    AppResetOperatingState(pApp, OS_EXCEPTION | OS_RETAIN_MISMATCH);

    char ioConfig[APP_MAX_NAME_LEN] = "";
    if (imp.ioGetConfigApplication != nullptr) {
        RTS_I32 length = static_cast<RTS_I32>(sizeof(ioConfig));
        if (imp.ioGetConfigApplication(ioConfig, &length) != ERR_OK) ioConfig[0] = '\0';
        ioConfig[sizeof(ioConfig) - 1] = '\0';
    }

    // Nested in its parent's reset: only while the parent resets its children on this thread.
    const bool nested = pApp->pParent != nullptr && pApp->pParent == t_resettingChildrenOf;
    {
        const ResettingChildren children(pApp);
        AppResetChildApplications(pApp, usKind, ulRequester);
    }
    result = ERR_OK;
    if (imp.iecInitOutputs != nullptr) {
        result = imp.iecInitOutputs(pApp);
        if (result != ERR_OK) AppGenerateException(pApp, kExceptionIoUpdate);
    }
    AppResetOperatingState(pApp, OS_RESET_OUTPUTS);
    if (!Deleting(usKind) && !ResetExit(pApp, ioConfig)) {
        AppResetOperatingState(pApp, OS_RESET);
        // The applications below were stopped and exited inside this reset, which left their
        // second phase to it: they end their resets all the same, never left stopped and marked.
        if (!nested) FinishDescendants(pApp, usKind);
        return ERR_FAILED;
    }

    auto keep = [&result](RTS_RESULT r) {
        if (result == ERR_OK) result = r;
    };
    if (!nested && Deleting(usKind)) {
        // A deleting reset deletes the applications below together with this one. One whose
        // deletion a component refuses stays, detached: its reset ends as this one's does when
        // its deletion is refused (logged there), never left stopped and marked. The answer is
        // this application's, which went.
        const HeldRecords below([pApp](ApplicationRecord* a) { return IsBelow(a, pApp) && HasOpState(a, OS_RESET); });
        keep(AppResetFinish(pApp, usKind));
        for (ApplicationRecord* p : below) {
            if (OnList(p) && HasOpState(p, OS_RESET)) AppResetFinish(p, usKind);
        }
    } else if (!nested) {
        // The reset began here: the second phase of every application below, whose own resets
        // skipped theirs as nested, children of children too.
        keep(AppResetFinish(pApp, usKind));
        keep(FinishDescendants(pApp, usKind));
    }
    SysFileSetIecPath("");
    return result;
}

RTS_RESULT AppResetFinish(ApplicationRecord* pApp, RTS_UI16 usKind) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (pApp->pfGlobalInit == nullptr) return ERR_APP_NO_PROGRAM;
    if (usKind > APP_RESET_ORIGIN_DEVICE) return ERR_PARAMETER;
    const bool deleting = Deleting(usKind);
    if (!deleting) {
        RTS_RESULT segment = ERR_OK;
        RTS_UI8* cleared = AppGetSegmentAddress(pApp, kSegmentCleared, &segment);
        const RTS_UI32 size = AppGetSegmentSize(pApp, kSegmentCleared, nullptr);
        if (cleared != nullptr && size != 0) memset(cleared, 0, size);
        AppGlobalInitParams init{};
        init.bInitRetains = usKind == APP_RESET_WARM ? 0 : 1;
        RTS_UI32 code = 0;
        SysCpuContext context{};
        const pal::OwnerScope owner(pApp);  // what its initialisation opens is the application's
        if (CallIecProtectedWith(pApp->pfGlobalInit, &init, sizeof(init), &code, &context)) {
            AppLogException(pApp, &context, code, 56, "GlobalInit");
            AppResetOperatingState(pApp, OS_RESET);
            return ERR_FAILED;
        }
    } else {
        AppExitApplication(pApp, APP_STOP_REASON_RESET);
    }
    if (Imp().iecResetDone != nullptr) Imp().iecResetDone(pApp, deleting ? 1 : 0);
    if (usKind == APP_RESET_COLD) AppUpdateRetainGuids(pApp);
    AppResetOperatingState(pApp, OS_RESET);
    PostKind(APPEVT_AFTER_RESET, pApp, usKind);
    if (deleting) {
        // A deletion refused (logged by it) leaves the application and its boot project: the reset
        // did not happen. One that found the record already taken off the list by another deletion
        // leaves it gone.
        const RTS_RESULT deleted = DeleteApplicationAndBootproject(pApp, APP_STOP_REASON_RESET, false);
        if (deleted != ERR_OK && deleted != ERR_PARAMETER) return deleted;
    }
    return ERR_OK;
}

RTS_RESULT AppResetChildApplications(ApplicationRecord* pApp, RTS_UI16 usKind, RTS_UI32 ulRequester) {
    if (pApp == nullptr) return ERR_PARAMETER;
    return ForEachChild(pApp, [&](ApplicationRecord* p) { return AppReset(p, usKind, ulRequester); });
}

RTS_RESULT AppResetFinishChildApplications(ApplicationRecord* pApp, RTS_UI16 usKind) {
    if (pApp == nullptr) return ERR_PARAMETER;
    return ForEachChild(pApp, [&](ApplicationRecord* p) { return AppResetFinish(p, usKind); });
}

RTS_RESULT AppResetAllApplications(RTS_UI16 usKind) {
    AppEventParamResetAll param{usKind};
    Post(APPEVT_PREPARE_RESET_ALL, APPEVT_PARAMID_ResetAll, APPEVT_VERSION_1, &param);
    RTS_RESULT result = ERR_OK;
    // Every application without a parent once, as the list holds them when the reset begins.
    for (ApplicationRecord* p : HeldRecords([](ApplicationRecord* a) { return a->pParent == nullptr; })) {
        if (!OnList(p)) continue;
        RTS_RESULT r = AppReset(p, usKind, 0);
        if (usKind == APP_RESET_ORIGIN_DEVICE && r != ERR_OK) r = AppDeleteApplication(p, APP_STOP_REASON_RESET);
        if (r != ERR_OK) result = r;
    }
    if (usKind == APP_RESET_ORIGIN_DEVICE) ClearRetainMemory();
    const char* prefix = SysFileGetPlcLogicPrefix();
    if (Deleting(usKind) && (prefix == nullptr || prefix[0] == '\0')) DeleteListedFiles();
    Post(APPEVT_AFTER_RESET_ALL, APPEVT_PARAMID_ResetAll, APPEVT_VERSION_1, &param);
    return result;
}
