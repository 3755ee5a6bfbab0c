// The end of an application: exit (the loaded program is dropped, the record stays) and delete
// (the record goes), each also for the children of an application and for all applications.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpMemPoolItf.h"
#include "PalOwners.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <cstring>

using namespace app;

namespace {

constexpr RTS_SIZE kIoConfigNameSize = 60;
constexpr RTS_SIZE kPathSize = 255;

bool IsChildToVisit(const ApplicationRecord* pChild, const ApplicationRecord* pApp, RTS_I32 bSkipMarked) {
    if (pChild->pParent != pApp) return false;
    return bSkipMarked == 0 || (pChild->ApplicationFlags & APP_FLAG_SURVIVES_PARENT_ONLINE_CHANGE) == 0;
}

void ReadIoConfigApplication(char* pszName, RTS_SIZE size) {
    pszName[0] = '\0';
    if (Imp().ioGetConfigApplication == nullptr) return;
    RTS_I32 length = static_cast<RTS_I32>(size);
    if (Imp().ioGetConfigApplication(pszName, &length) != ERR_OK) pszName[0] = '\0';
    pszName[size - 1] = '\0';
}

// The global data's release: once, and never again after it raised an exception.
void CallGlobalExit(ApplicationRecord* pApp) {
    RTS_VOID_FCTPTR pfExit = pApp->pfGlobalExit;
    if (pfExit == nullptr) return;
    RTS_UI32 code = 0;
    SysCpuContext context{};
    const pal::OwnerScope owner(pApp);
    if (CallIecProtected(pfExit, &code, &context)) {
        pApp->pfGlobalExit = nullptr;
        AppLogException(pApp, &context, code, 57, "GlobalExit");
    }
}

// Tasks that the application's code made run its code on threads of their own: asked to end, and
// waited for as the calls into its code are. False when one still runs it.
bool EndItsOwnThreads(ApplicationRecord* pApp) {
    const size_t running = pal::EndOwnedWork(pApp, S().waitForStopTimeoutMs);
    if (running == 0) return true;
    Log(LOG_ERROR, ERR_TIMEOUT, 0, "Application [<app>%s</app>]: %u tasks its code made did not end",
        pApp->szName, static_cast<unsigned>(running));
    return false;
}

// Children that refused their deletion outlive their parent: they lose the link and the areas
// they shared with it, which go with the parent.
void DetachSurvivingChildren(ApplicationRecord* pApp) {
    ListLock lock;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        if (p->pParent != pApp) continue;
        for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
            if (p->AreaAddress[i] == nullptr || p->AreaAddress[i] != pApp->AreaAddress[i]) continue;
            ClearAreaEntry(p, static_cast<RTS_UI16>(i));
        }
        p->pParent = nullptr;
    }
}

}  // namespace

namespace app {

// What the application's code and the jobs and calls made for it opened and left open (files,
// sockets, timers, locks ...) goes with its code or its data: nothing could use it any more, and
// a port or a file it still held would keep the next download or start of the same program from
// its own.
void CloseWhatItOpened(ApplicationRecord* pApp) {
    const size_t closed = pal::CloseOwned(pApp);
    if (closed == 0) return;
    Log(LOG_INFO, ERR_OK, 0, "Application [<app>%s</app>]: %u handles its code or jobs had left open are closed",
        pApp->szName, static_cast<unsigned>(closed));
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Exit

RTS_RESULT AppExitApplication(ApplicationRecord* pApp, AppStopReason ulReason) {
    return AppExitApplication2(pApp, ulReason, APP_TIMEOUT_DEFAULT);
}

RTS_RESULT AppExitApplication2(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 iTimeout) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (HasOpState(pApp, OS_EXIT)) return ERR_OK;
    const bool loaded = HasOpState(pApp, OS_PROGRAM_LOADED);
    char ioConfigApplication[kIoConfigNameSize] = "";
    if (loaded) {
        ReadIoConfigApplication(ioConfigApplication, sizeof(ioConfigApplication));
        // A child whose tasks could not be ended may still run code on areas it shares with this
        // application: this one stays as it is, and nothing of its memory may go.
        const RTS_RESULT children = AppExitChildApplications(pApp, ulReason, 0, iTimeout);
        if (children != ERR_OK) {
            Log(LOG_ERROR, children, 0, "Application [<app>%s</app>] is not exited: a child's tasks could not be ended",
                pApp->szName);
            return children;
        }
        BpDeleteAllWithExecutionpoints(pApp);
        AppStopApplication(pApp, iTimeout, APP_STOP_REASON_DELETE);
        PostAppInfo(APPEVT_PREPARE_EXIT, pApp, ulReason);
    }
    ForceReleaseAll(pApp, ulReason);

    // A program whose tasks cannot be ended stays loaded: the exception it raised stays with it.
    const bool inException = HasOpState(pApp, OS_EXCEPTION);
    const RTS_UI32 exceptionCode = pApp->ExceptionCode;
    RTS_UI32 cleared = OS_STORE_BOOTPROJECT | OS_FORCE_ACTIVE | OS_RUN_CODE_INIT | OS_DOWNLOAD | OS_ONLINE_CHANGE;
    if (ulReason != APP_STOP_REASON_SHUTDOWN) {
        cleared |= OS_EXCEPTION;
        pApp->ExceptionCode = 0;
    }
    AndWord(pApp->OperatingState, ~cleared);
    OrWord(pApp->OperatingState, OS_EXIT);
    // The program goes: calls into its code from outside the tasks are refused from here until a
    // download has new code in place, and those that run already end before anything of the code
    // or its data goes (and before a download may write new code over it). Calls that outlive
    // the wait keep the areas: the exit frees none of them.
    WithdrawCode(pApp);
    FireExitSeam(pApp);
    EndItsOwnThreads(pApp);
    WaitForOutsideCalls(pApp, "unloaded");

    if (loaded) {
        if (Imp().iecFreeTasks2 != nullptr) {
            const RTS_RESULT result = Imp().iecFreeTasks2(pApp, iTimeout);
            if (result != ERR_OK) {
                if (inException) {
                    pApp->ExceptionCode = exceptionCode;
                    OrWord(pApp->OperatingState, OS_EXCEPTION);
                }
                AndWord(pApp->OperatingState, ~OS_EXIT);
                RestoreCode(pApp);
                return result;
            }
        }
        CallGlobalExit(pApp);
    }
    if (pApp->CModuleCount >= 1) AppCModuleUnloadAll(pApp, ulReason);
    if (loaded) CloseWhatItOpened(pApp);

    pApp->hHaltedTask = RTS_INVALID_HANDLE;
    pApp->pHaltContext = nullptr;
    AndWord(pApp->OperatingState, ~OS_PROGRAM_LOADED);
    pApp->SegmentTableRef = AppLocationRef{};
    pApp->AreaInfoRef = AppLocationRef{};
    FreeApplicationInfo(pApp);
    if (ulReason == APP_STOP_REASON_SHUTDOWN || ulReason == APP_STOP_REASON_DELETE) {
        for (auto& accessor : pApp->PropAccessor) accessor = nullptr;
    }
    if (ulReason != APP_STOP_REASON_SHUTDOWN) {
        pApp->CodeGuid = RTS_GUID{};
        pApp->DataGuid = RTS_GUID{};
        pApp->ApplicationFlags = 0;
    }
    if (loaded) {
        AppEventParamExitDone done{pApp, ioConfigApplication};
        Post(APPEVT_EXIT_DONE, APPEVT_PARAMID_App, APPEVT_VERSION_App, &done);
        PostAppInfo(APPEVT_AFTER_EXIT, pApp, ulReason);
    }
    return ERR_OK;
}

// The walks over several applications pick them under the list lock and exit or delete them
// without it: an exit waits for the application's tasks and for calls into its code, which may
// ask for the list themselves.

RTS_RESULT AppExitApplications(AppStopReason ulReason, RTS_I32 iTimeout) {
    for (ApplicationRecord* p : HeldRecords([](ApplicationRecord*) { return true; })) {
        if (OnList(p)) AppExitApplication2(p, ulReason, iTimeout);
    }
    return ERR_OK;
}

RTS_RESULT AppExitChildApplications(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 bSkipMarked,
                                    RTS_I32 iTimeout) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_RESULT last = ERR_OK;
    for (ApplicationRecord* p : HeldRecords([&](ApplicationRecord* a) { return IsChildToVisit(a, pApp, bSkipMarked); })) {
        if (!OnList(p)) continue;
        const RTS_RESULT result = AppExitApplication2(p, ulReason, iTimeout);
        if (result != ERR_OK) last = result;
    }
    return last;
}

// ---------------------------------------------------------------------------------------------
// Delete

namespace {

RTS_RESULT AskToDelete(ApplicationRecord* pApp, AppStopReason ulReason) {
    AppEventParamDeleteApp prepare{pApp, ulReason == APP_STOP_REASON_SHUTDOWN ? 1u : 0u, 0};
    Post(APPEVT_PREPARE_DELETE_APP, APPEVT_PARAMID_DeleteApp, APPEVT_VERSION_1, &prepare);
    if (prepare.ulDeny != 0) {
        Log(LOG_WARNING, ERR_FAILED, 42, "Application [<app>%s</app>] denied to delete <source>event</source>",
            pApp->szName);
        return ERR_NOT_SUPPORTED;
    }
    return ERR_OK;
}

RTS_RESULT DeleteAgreed(ApplicationRecord* pApp, AppStopReason ulReason);

}  // namespace

RTS_RESULT AppDeleteApplication(ApplicationRecord* pApp, AppStopReason ulReason) {
    if (pApp == nullptr || !OnList(pApp)) return ERR_PARAMETER;
    const RTS_RESULT agreed = AskToDelete(pApp, ulReason);
    return agreed != ERR_OK ? agreed : DeleteAgreed(pApp, ulReason);
}

// The components are asked before the boot project goes: a deletion one of them refuses leaves
// the application, and with it the boot project it loads from at the next start.
RTS_RESULT app::DeleteApplicationAndBootproject(ApplicationRecord* pApp, AppStopReason ulReason,
                                                bool bKeepAppWithBootproject) {
    if (pApp == nullptr || !OnList(pApp)) return ERR_PARAMETER;
    const RTS_RESULT agreed = AskToDelete(pApp, ulReason);
    if (agreed != ERR_OK) return agreed;
    const RTS_RESULT bootproject = AppDeleteBootproject(pApp);
    if (bootproject != ERR_OK && bKeepAppWithBootproject) return bootproject;
    return DeleteAgreed(pApp, ulReason);
}

namespace {

RTS_RESULT DeleteAgreed(ApplicationRecord* pApp, AppStopReason ulReason) {
    if (!OnList(pApp)) return ERR_PARAMETER;
    if (Imp().ioUnregisterConfigApplication != nullptr) Imp().ioUnregisterConfigApplication(pApp->szName);
    OrWord(pApp->OperatingState, OS_DELETE);
    AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_DELETE);
    // A record that another deletion took off the list meanwhile is that deletion's.
    if (UnlinkRecord(pApp) != ERR_OK) return ERR_PARAMETER;

    PostAppInfo(APPEVT_PREPARE_DELETE, pApp, ulReason);
    AppDeleteChildApplications(pApp, ulReason, 0);
    // At shutdown the application's rights objects stay with the rights configured on them: the
    // user manager may store the rights tree after the applications are gone. After the children:
    // a child whose name puts its objects below this one's is gone by now, unless it refused.
    if (ulReason != APP_STOP_REASON_SHUTDOWN) RightsDeleteObjects(pApp);
    if (HasOpState(pApp, OS_PROGRAM_LOADED)) AppExitApplication(pApp, ulReason);
    // An exit that could not end every task's thread leaves the program loaded and those tasks
    // listed: their threads may still run the code, their descriptions lie in the areas, and
    // they name this record. The deletion goes on, but none of that memory is given back.
    const bool tasksRemain = HasOpState(pApp, OS_PROGRAM_LOADED);
    if (tasksRemain) {
        Log(LOG_ERROR, ERR_FAILED, 0,
            "Application [<app>%s</app>] is deleted with tasks whose threads could not be ended", pApp->szName);
    }

    // A boot project still being written belongs to a download that is over: it is discarded,
    // and the boot project before it stays.
    if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) AppBootprojectClose(pApp, 1);
    const bool threadsEnded = EndItsOwnThreads(pApp);
    const bool callsReturned = WaitForOutsideCalls(pApp, "deleted");
    CloseWhatItOpened(pApp);
    ForceCleanupRecord(pApp, ulReason);
    BpCleanupRecord(pApp);
    // C modules of a download that never loaded its program go with the record's list.
    if (pApp->CModuleCount >= 1) AppCModuleUnloadAll(pApp, ulReason);
    if (pApp->hDynPool != nullptr && pApp->hDynPool != RTS_INVALID_HANDLE) MemPoolDelete(pApp->hDynPool, CMPAPP_NAME);
    pApp->hDynPool = RTS_INVALID_HANDLE;

    DetachSurvivingChildren(pApp);
    // A reset to origin and a deletion by the user take the application's files and retain data.
    const bool removeFiles = ulReason == APP_STOP_REASON_RESET || ulReason == APP_STOP_REASON_USER;
    if (tasksRemain) {
        KeepAreasForRunningCalls(pApp, "its tasks whose threads could not be ended", removeFiles);
    } else if (!callsReturned) {
        KeepAreasForRunningCalls(pApp, "the calls into its code that still run", removeFiles);
    } else if (!threadsEnded) {
        KeepAreasForRunningCalls(pApp, "the tasks its code made that still run", removeFiles);
    }
    AppFreeAreas(pApp, removeFiles ? 0 : 1, ulReason == APP_STOP_REASON_USER ? 0 : 1);
    // What a deletion by the user keeps of a persistent area lives on in the retain memory; a
    // persistent area outside it would stay with a record that is gone.
    if (ulReason == APP_STOP_REASON_USER) AppFreeAreas(pApp, 0, 1);
    AppRemoveAllSessions(pApp);
    FreeApplicationInfo(pApp);

    char symbolFile[kPathSize] = "";
    SymbolFilePath(pApp->szName, symbolFile, sizeof(symbolFile));
    if (removeFiles) SysFileDelete(symbolFile);
    PostAppInfo(APPEVT_AFTER_DELETE, pApp, ulReason);
    pApp->szName[0] = '\0';
    pApp->CodeGuid = RTS_GUID{};
    pApp->DataGuid = RTS_GUID{};
    if (removeFiles && SysFileGetPlcLogicPrefix()[0] != '\0') {
        // The application's directory: the symbol file's path up to its last '/'. The name was
        // checked at creation, so the directory lies inside the PlcLogic directory.
        if (char* slash = strrchr(symbolFile, '/')) {
            *slash = '\0';
            SysDirDelete2(symbolFile, 1, 0);
        }
    }
    if (tasksRemain) {
        KeepRecord(pApp);
    } else {
        RetireRecord(pApp);
    }
    return ERR_OK;
}

}  // namespace

RTS_RESULT AppDeleteChildApplications(ApplicationRecord* pApp, AppStopReason ulReason, RTS_I32 bSkipMarked) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // Refused ones are passed over; a child that went with another's deletion is no longer listed.
    for (ApplicationRecord* p : HeldRecords([&](ApplicationRecord* a) { return IsChildToVisit(a, pApp, bSkipMarked); })) {
        if (OnList(p)) AppDeleteApplication(p, ulReason);
    }
    return ERR_OK;
}

RTS_RESULT AppDeleteApplications(AppStopReason ulReason) {
    RTS_RESULT last = ERR_OK;
    // A record that failed stays and is passed over; children go with their parents.
    for (ApplicationRecord* p : HeldRecords([](ApplicationRecord*) { return true; })) {
        if (!OnList(p)) continue;
        const RTS_RESULT result = ulReason != APP_STOP_REASON_SHUTDOWN
                                      ? DeleteApplicationAndBootproject(p, ulReason, true)
                                      : AppDeleteApplication(p, ulReason);
        if (result != ERR_OK) last = result;
    }
    return last;
}
