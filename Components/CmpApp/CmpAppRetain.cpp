// Retain data of an application: saving, restoring and checking its retain areas through the
// retain component, which decides where the data go (retain memory, retain files). A retain
// segment is tied to the boot project, a GUID and the area: the GUID made of the area's retain
// identifier when it has one, else the application's data GUID. Also the consistency window.
#include "CmpAppInternal.h"

#include "CmpSettingsItf.h"
#include "SysExceptItf.h"

using namespace app;

namespace {

// Works through an application's area table and passes each area that is mapped and flagged retain
// to the functions imported from the retain component, keyed by boot project name and GUID. Saving
// first brings the segment's GUID up to date and then stores under it; restoring and checking try
// the identifier's GUID first and fall back to the data GUID. An area that fails doesn't end a
// loop, and its error outlasts later successes. The consistency functions share only the
// application's flags word, whose bits they change by test-and-set.
constexpr RTS_RESULT kNoEntry = 2;
// This result and kNoEntry are the two that let a restore by identifier be tried again with the
// data GUID.
constexpr RTS_RESULT kContentMismatch = 30;
constexpr RTS_RESULT kNoRetainFile = 50;

// AreaType is a bit mask, so an area with further flags still counts. The index isn't checked:
// callers stay below APP_NUM_AREAS.
bool IsRetainArea(const ApplicationRecord* pApp, RTS_UI32 i) {
    return pApp->AreaAddress[i] != nullptr && (pApp->AreaType[i] & DA_RETAIN) != 0;
}

}  // namespace

// Starts from the data GUID and replaces it only if the first area matching address and type has a
// non-zero retain identifier. An address that matches no area therefore keeps the data GUID and
// still gives ERR_OK.
RTS_RESULT AppUpdateRetainGuid(ApplicationRecord* pApp, const void* pAreaAddress, AppAreaType usAreaType,
                               RTS_GUID* pGuidOut) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (pAreaAddress == nullptr || (usAreaType & DA_RETAIN) == 0) return ERR_FAILED;
    RTS_GUID guid = pApp->DataGuid;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if ((pApp->AreaType[i] & usAreaType) != 0 && pApp->AreaAddress[i] == pAreaAddress) {
            if (pApp->AreaRetainId[i] != 0) guid = AreaIdGuid(pApp->AreaRetainId[i]);
            break;
        }
    }
    if (Imp().retainUpdateGuid != nullptr) {
        Imp().retainUpdateGuid(pApp->szBootproject, const_cast<void*>(pAreaAddress), nullptr, &guid);
    }
    // Filled in even when the retain component offers no GUID update, so the save functions can
    // rely on it as the key.
    if (pGuidOut != nullptr) *pGuidOut = guid;
    return ERR_OK;
}

RTS_RESULT AppUpdateRetainGuids(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        // The result is dropped on purpose: unmapped and non-retain areas return ERR_FAILED here,
        // which is normal for a table walked in full.
        AppUpdateRetainGuid(pApp, pApp->AreaAddress[i], pApp->AreaType[i], nullptr);
    }
    return ERR_OK;
}

RTS_RESULT AppSaveRetainAreas(ApplicationRecord* pApp) { return AppSaveRetainAreas2(pApp, 0); }

RTS_RESULT AppSaveRetainAreas2(ApplicationRecord* pApp, RTS_UI32 bForce) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // The retain file is that of the boot project kept on disk for another program: it keeps the
    // retain data that program can load.
    if ((pApp->BootprojectFlags & APP_BP_FLAG_OTHER_STORED) != 0) {
        Log(LOG_WARNING, ERR_NOT_SUPPORTED, 0,
            "Retain data of [<app>%s</app>] are not stored: the bootproject on the disk is another program",
            pApp->szName);
        return ERR_NOT_SUPPORTED;
    }
    // Source and target are the same boot project here, whereas AppStoreRetainsInFile names its
    // own file as the target. It has to come before the first area is stored.
    if (Imp().retainPrepareStore != nullptr) Imp().retainPrepareStore(pApp->szBootproject, pApp->szBootproject);
    RTS_RESULT last = ERR_OK;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!IsRetainArea(pApp, i)) continue;
        // Tested per area, so an application without retain areas gets ERR_OK even if the
        // component can't store.
        if (Imp().retainStore == nullptr) {
            last = ERR_NOT_IMPLEMENTED;
            continue;
        }
        RTS_GUID guid{};
        // Needs no result check: IsRetainArea has already ruled out the null address and the
        // missing flag, the cases that would leave guid zero.
        AppUpdateRetainGuid(pApp, pApp->AreaAddress[i], pApp->AreaType[i], &guid);
        const RTS_RESULT result =
            Imp().retainStore(pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i], &guid, bForce);
        if (result != ERR_OK) last = result;
    }
    return last;
}

RTS_RESULT AppSaveAllRetainAreas(void) {
    RTS_RESULT last = ERR_OK;
    // Held for the whole walk, storing included, because NextRecord continues from the current
    // record.
    ListLock lock;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        const RTS_RESULT result = AppSaveRetainAreas(p);
        if (result != ERR_OK) last = result;
    }
    return last;
}

RTS_RESULT AppRestoreRetainAreas(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_RESULT last = ERR_OK;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!IsRetainArea(pApp, i)) continue;
        if (Imp().retainRestore == nullptr) {
            last = ERR_NOT_IMPLEMENTED;
            continue;
        }
        // Preset so that result has a defined value when the area has no identifier and the first
        // attempt is skipped.
        RTS_RESULT result = kNoEntry;
        if (pApp->AreaRetainId[i] != 0) {
            const RTS_GUID idGuid = AreaIdGuid(pApp->AreaRetainId[i]);
            result = Imp().retainRestore(pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i], &idGuid,
                                         pApp->AreaType[i], 1);
        }
        // Data may still be stored under the data GUID. For example, identifier 7 giving
        // kContentMismatch (30) and then ERR_OK for the data GUID counts as restored. Other errors
        // of the first attempt are final, as a second one would hide them.
        if (pApp->AreaRetainId[i] == 0 || result == kNoEntry || result == kContentMismatch) {
            result = Imp().retainRestore(pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i], &pApp->DataGuid,
                                         pApp->AreaType[i], 1);
        }
        // Only a mismatch is translated to the application manager's own code; other results go to
        // the caller unchanged.
        if (result != ERR_OK) last = result == kContentMismatch ? ERR_APP_RETAIN_GUID_MISMATCH : result;
    }
    return last;
}

RTS_RESULT AppStoreRetainsInFile(ApplicationRecord* pApp, const char* pszFile) {
    if (pApp == nullptr || pszFile == nullptr) return ERR_PARAMETER;
    if (Imp().retainPrepareStore == nullptr || Imp().retainStoreInFile == nullptr) return ERR_NOT_IMPLEMENTED;
    Imp().retainPrepareStore(pszFile, pApp->szBootproject);
    RTS_RESULT last = ERR_OK;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!IsRetainArea(pApp, i)) continue;
        RTS_GUID guid{};
        AppUpdateRetainGuid(pApp, pApp->AreaAddress[i], pApp->AreaType[i], &guid);
        const RTS_RESULT result =
            Imp().retainStoreInFile(pszFile, pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i], &guid);
        if (result != ERR_OK) last = result;
    }
    return last;
}

RTS_RESULT AppRestoreRetainsFromFile(ApplicationRecord* pApp, const char* pszFile) {
    return AppRestoreRetainsFromFile2(pApp, pszFile, 1);
}

// Restores like AppRestoreRetainAreas but from a named file, and returns the component's codes
// untranslated. With bGenerateException set, a failed area can also put the application into
// exception.
RTS_RESULT AppRestoreRetainsFromFile2(ApplicationRecord* pApp, const char* pszFile, RTS_UI32 bGenerateException) {
    if (pApp == nullptr || pszFile == nullptr) return ERR_PARAMETER;
    if (Imp().retainRestoreFromFile == nullptr) return ERR_NOT_IMPLEMENTED;
    RTS_RESULT last = ERR_OK;
    bool any = false;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!IsRetainArea(pApp, i)) continue;
        any = true;
        const RTS_GUID idGuid = AreaIdGuid(pApp->AreaRetainId[i]);
        RTS_RESULT result = kNoEntry;
        bool byIdentifier = false;
        if (pApp->AreaRetainId[i] != 0) {
            result = Imp().retainRestoreFromFile(pszFile, pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i],
                                                 &idGuid, pApp->AreaType[i]);
            // Noted before the fallback can overwrite result, since only data found by identifier
            // need the GUID update below.
            byIdentifier = result == ERR_OK;
        }
        if (pApp->AreaRetainId[i] == 0 || result == kNoEntry || result == kContentMismatch) {
            result = Imp().retainRestoreFromFile(pszFile, pApp->szBootproject, pApp->AreaAddress[i], pApp->AreaSize[i],
                                                 &pApp->DataGuid, pApp->AreaType[i]);
        }
        // Passes the data GUID as third argument and the identifier's GUID as fourth, where
        // AppUpdateRetainGuid passes null as third.
        if (byIdentifier && Imp().retainUpdateGuid != nullptr) {
            Imp().retainUpdateGuid(pApp->szBootproject, pApp->AreaAddress[i], &pApp->DataGuid, &idGuid);
        }
        if (result == ERR_OK) continue;
        last = result;
        // A missing retain file is reported but raises no exception, and neither does a failure in
        // an application already in the exception state.
        if (bGenerateException != 0 && result != kNoRetainFile && !HasOpState(pApp, OS_EXCEPTION)) {
            AppGenerateException(pApp, RTSEXCPT_RETAIN_IDENTITY_MISMATCH);
        }
    }
    // Without a single retain area nothing was restored, which the caller can tell from a
    // successful restore.
    return any ? last : ERR_DONE_BY_LISTENER;
}

RTS_RESULT AppCheckRetainGuids(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_I32 mismatchException = 0;
    SettgGetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_RETAIN_MISMATCH_EXCEPTION, &mismatchException, 0, 0);
    // Comes before the test for the component, so an application without retain data passes even
    // where no check is available.
    if (pApp->RetainType == APP_RETAIN_TYPE_NONE || mismatchException != 0) return ERR_OK;
    if (Imp().retainCheckGuid == nullptr) return ERR_NOT_IMPLEMENTED;
    bool any = false;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (!IsRetainArea(pApp, i) || IsParentArea(pApp, i)) continue;
        any = true;
        bool matches = false;
        if (pApp->AreaRetainId[i] != 0) {
            const RTS_GUID idGuid = AreaIdGuid(pApp->AreaRetainId[i]);
            matches =
                Imp().retainCheckGuid(pApp->szBootproject, pApp->AreaAddress[i], &idGuid, pApp->AreaType[i]) == ERR_OK;
        }
        // Either GUID is enough. Unlike in the restore functions, any failure with the identifier
        // leads to the second attempt, not just two codes.
        if (!matches) {
            matches = Imp().retainCheckGuid(pApp->szBootproject, pApp->AreaAddress[i], &pApp->DataGuid,
                                            pApp->AreaType[i]) == ERR_OK;
        }
        if (!matches) result = ERR_APP_RETAIN_GUID_MISMATCH;
    }
    return any ? result : ERR_NO_OBJECT;
}

// ---------------------------------------------------------------------------------------------
// Consistency window: bit 1 of TaskCycleFlags marks an open window, bit 0 is set by every task
// cycle that starts.

RTS_HANDLE AppConsistencyCheckBegin(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // ERR_OK means the bit changed. A window that is already open is refused, so a second caller
    // can't reset the first one's started bit.
    if (SysCpuTestAndSetBit(&pApp->TaskCycleFlags, 4, APP_TASKCYCLE_WINDOW_BIT, 1) != ERR_OK) {
        RtsSetResult(pResult, ERR_DUPLICATE);
        return RTS_INVALID_HANDLE;
    }
    // Clears what cycles before the window left behind. The result doesn't matter, as the bit may
    // already be clear.
    SysCpuTestAndSetBit(&pApp->TaskCycleFlags, 4, APP_TASKCYCLE_STARTED_BIT, 0);
    RtsSetResult(pResult, ERR_OK);
    return &pApp->TaskCycleFlags;
}

RTS_RESULT AppConsistencyCheckEnd(RTS_HANDLE hConsistency) {
    if (hConsistency == nullptr || hConsistency == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // The handle must be the flags word of a living application.
    ApplicationRecord* pApp =
        FindInList([hConsistency](ApplicationRecord* p) { return &p->TaskCycleFlags == hConsistency; });
    if (pApp == nullptr) return ERR_PARAMETER;
    // Closing a window that isn't open changes nothing and is reported as such, so a handle works
    // once per Begin.
    if (SysCpuTestAndSetBit(&pApp->TaskCycleFlags, 4, APP_TASKCYCLE_WINDOW_BIT, 0) != ERR_OK)
        return ERR_NOT_INITIALIZED;
    // ERR_OK from the clear means the bit was set, so a cycle began inside the window. Flags 2
    // after Begin become 3 when a cycle starts; End clears them to 1, then 0, and returns
    // ERR_FAILED.
    return SysCpuTestAndSetBit(&pApp->TaskCycleFlags, 4, APP_TASKCYCLE_STARTED_BIT, 0) == ERR_OK ? ERR_FAILED : ERR_OK;
}

RTS_RESULT AppConsistencyCheckAll(void) {
    ListLock lock;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        // Applications without an open window are skipped, so ERR_OK also results when none was
        // open.
        if (SysCpuTestAndSetBit(&p->TaskCycleFlags, 4, APP_TASKCYCLE_WINDOW_BIT, 0) != ERR_OK) continue;
        if (SysCpuTestAndSetBit(&p->TaskCycleFlags, 4, APP_TASKCYCLE_STARTED_BIT, 0) == ERR_OK) return ERR_FAILED;
    }
    return ERR_OK;
}
