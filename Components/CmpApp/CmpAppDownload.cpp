// Download preparation and code initialisation: the events that open a download or an online
// change, the linking of external IEC functions, and the entries of the downloaded code called
// in their order (relocation, CodeInit, GlobalInit, runtime version, DownloadPOU) with the
// records this host's code expects (IecAbi.h).
#include "CmpAppInternal.h"
#include "PalOwners.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "IecAbi.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"

#include <cstring>

using namespace app;

// These records are passed to downloaded code by address and size, so a change in their layout
// here would make that code read the wrong fields. The asserts stop the build instead. With 8-byte
// pointers, the relocation record must be exactly 32 bytes, without padding.
static_assert(sizeof(AppRelocationParams) == 4 * sizeof(void*), "the relocation record of this host");
static_assert(sizeof(AppGlobalInitParams) == 4, "the GlobalInit record");
static_assert(APP_RELOCATION_VERSION == APP_RELOCATION_VERSION_WORD);
// Relocate casts this table to plain pointers and to plain integers and indexes it up to
// IEC_NUM_AREAS, so it must hold exactly that many pointer-sized slots.
static_assert(sizeof(ApplicationRecord::AreaAddress) == IEC_NUM_AREAS * sizeof(void*), "the area table is handed as is");

namespace {

// Each value goes to AppLogException with the exception, so the log shows which step raised it.
// kInfoConcurrent is shared by both concurrent steps, which only the step's text tells apart.
constexpr RTS_I32 kInfoRelocate = 54;
constexpr RTS_I32 kInfoCodeInit = 55;
constexpr RTS_I32 kInfoGlobalInit = 56;
constexpr RTS_I32 kInfoDownloadPou = 58;
constexpr RTS_I32 kInfoConcurrent = 59;

// Reports an exception an entry raised: the application goes into exception.
RTS_RESULT Raised(ApplicationRecord* pApp, RTS_UI32 ulCode, const SysCpuContext& context, RTS_I32 iInfo,
                  const char* pszStep) {
    // An exception reported with code 0 is logged as ERR_EXCEPTION, so the log entry does not look
    // like a success.
    AppLogException(pApp, &context, ulCode != 0 ? ulCode : ERR_EXCEPTION, iInfo, pszStep);
    // AppCodeInit sets this state before the first entry runs. A failing exit has to clear it, or
    // the application would still count as initialising its code.
    AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
    return ERR_FAILED;
}

// For failures without an exception, such as a location outside its area: it logs the reason and
// clears the state as Raised does. It reads the name from the record, so pApp must not be null.
RTS_RESULT Failed(ApplicationRecord* pApp, const char* pszWhat) {
    Log(LOG_ERROR, ERR_FAILED, 0, "Code initialisation of [<app>%s</app>] failed: %s", pApp->szName, pszWhat);
    AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
    return ERR_FAILED;
}

// An entry without a record; true when it raised an exception (reported).
bool CallEntry(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfEntry, RTS_I32 iInfo, const char* pszStep) {
    RTS_UI32 code = 0;
    SysCpuContext context{};
    const pal::OwnerScope owner(pApp);  // what its code opens is the application's
    // The protected call returns true when the entry raised an exception, and this function keeps
    // that sense: callers must treat true as the failure.
    if (!CallIecProtected(pfEntry, &code, &context)) return false;
    Raised(pApp, code, context, iInfo, pszStep);
    return true;
}

// New or relocated code was written as data, and the processor may still hold old instructions for
// those addresses. An area without memory is skipped.
void FlushArea(ApplicationRecord* pApp, RTS_UI32 ulArea) {
    if (pApp->AreaAddress[ulArea] != nullptr) SysCpuFlushInstructionCache(pApp->AreaAddress[ulArea], pApp->AreaSize[ulArea]);
}

// The end is exclusive: an area at 0x1000 with size 0x100 holds 0x10FF but not 0x1100. An address
// in no area gives APP_NUM_AREAS, which is not a valid index, so a caller must pass an address
// known to lie in an area.
RTS_UI32 AreaOf(ApplicationRecord* pApp, const RTS_UI8* pAddress) {
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        const RTS_UI8* start = pApp->AreaAddress[i];
        if (start != nullptr && pAddress >= start && pAddress < start + pApp->AreaSize[i]) return i;
    }
    return APP_NUM_AREAS;
}

// The relocation: every area's start, and what the code must add per area.
bool Relocate(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfRelocate, const RTS_UI32* pLinkedAreas) {
    // Without linked starts the code counts as linked for address 0, so the amount to add equals
    // each area's start and the address table itself serves as the delta table.
    uintptr_t delta[IEC_NUM_AREAS] = {};
    const uintptr_t* pDelta = reinterpret_cast<const uintptr_t*>(pApp->AreaAddress);
    if (pLinkedAreas != nullptr) {
        // The code was linked for these starts (32-bit on the wire): it moves by the difference.
        for (RTS_UI32 i = 0; i < IEC_NUM_AREAS; ++i) {
            // For an area linked at 0x10000 and now at 0x50000, the code adds 0x40000. A move
            // downwards wraps around in unsigned arithmetic, and adding the wrapped value still
            // gives the right address. pLinkedAreas must hold IEC_NUM_AREAS entries; one left at 0
            // yields the full start.
            delta[i] = reinterpret_cast<uintptr_t>(pApp->AreaAddress[i]) - static_cast<uintptr_t>(pLinkedAreas[i]);
        }
        pDelta = delta;
    }
    // The record, and the delta table when one was computed, live on this stack frame, so they are
    // valid only while the relocation entry runs.
    AppRelocationParams params{reinterpret_cast<void* const*>(pApp->AreaAddress), APP_RELOCATION_VERSION, pDelta, 0};
    RTS_UI32 code = 0;
    SysCpuContext context{};
    // The sense turns round here: Relocate returns true on success, unlike CallEntry.
    if (!CallIecProtectedWith(pfRelocate, &params, sizeof(params), &code, &context)) return true;
    Raised(pApp, code, context, kInfoRelocate, "Relocate");
    return false;
}

// Calls a concurrent step of an online change (the application's tasks keep running).
RTS_RESULT Concurrent(ApplicationRecord* pApp, const AppLocationRef& location, const char* pszStep) {
    // An online change need not carry this step, so its absence is a success, while a location
    // that is given but lies outside its area is a failure.
    if (location.bValid == 0) return ERR_OK;
    RTS_UI8* entry = LocationAddress(pApp, location, 1);
    if (entry == nullptr) return Failed(pApp, pszStep);
    return CallEntry(pApp, reinterpret_cast<RTS_VOID_FCTPTR>(entry), kInfoConcurrent, pszStep) ? ERR_FAILED : ERR_OK;
}

void LogGuids(ApplicationRecord* pApp) {
    char code[CMUTL_GUID_TEXT_SIZE] = "";
    char data[CMUTL_GUID_TEXT_SIZE] = "";
    CMUtlGUIDToString(&pApp->CodeGuid, code, sizeof(code));
    CMUtlGUIDToString(&pApp->DataGuid, data, sizeof(data));
    Log(LOG_DEBUG, ERR_OK, 3, "application=<app>%s</app>, codeid=<codeid>%s</codeid>", pApp->szName, code);
    Log(LOG_DEBUG, ERR_OK, 4, "application=<app>%s</app>, dataid<dataid>%s</dataid>", pApp->szName, data);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locations

namespace app {

RTS_UI8* LocationAddress(ApplicationRecord* pApp, const AppLocationRef& location, RTS_UI32 ulBytes) {
    // AppCodeInit calls this before it has checked pApp, so the null test must come first.
    if (pApp == nullptr || location.bValid == 0 || location.usArea >= APP_NUM_AREAS) return nullptr;
    RTS_UI8* start = pApp->AreaAddress[location.usArea];
    // The sum is taken in 64 bits: offset 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass
    // the test. An end equal to the size is allowed, so in an area of 0x100 bytes a cell of 8 fits
    // at 0xF8 but not at 0xFC.
    const RTS_UI64 end = static_cast<RTS_UI64>(location.ulOffset) + ulBytes;
    if (start == nullptr || end > pApp->AreaSize[location.usArea]) return nullptr;
    return start + location.ulOffset;
}

// The location names a cell that holds the function's address, not the function itself. A null
// result therefore has two meanings: with *pbValid false the cell lies outside its area, with
// *pbValid true the cell is empty.
RTS_VOID_FCTPTR CellEntry(ApplicationRecord* pApp, const AppLocationRef& cell, bool* pbValid) {
    const RTS_UI8* at = LocationAddress(pApp, cell, sizeof(RTS_VOID_FCTPTR));
    *pbValid = at != nullptr;
    RTS_VOID_FCTPTR entry = nullptr;
    // The offset comes from the download and need not be aligned for a pointer, so the value is
    // copied bytewise.
    if (at != nullptr) memcpy(&entry, at, sizeof(entry));
    return entry;
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Preparation

RTS_RESULT AppPrepareDownload(ApplicationRecord* pApp, RTS_UI32 bOnlineChange, RTS_UI32 /*bCreateBootproject*/,
                              RTS_UI32 /*ulUnused*/) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // Code that a download writes into a record without a loaded program is not called from
    // outside the tasks before its code initialisation (a loaded program's own exit does that).
    if (bOnlineChange == 0 && !HasOpState(pApp, OS_PROGRAM_LOADED)) WithdrawCode(pApp);
    // Breakpoints belong to the code about to be replaced, so they are removed before the event
    // announces the change.
    BpDeleteAllWithExecutionpoints(pApp);
    PostApp(bOnlineChange != 0 ? APPEVT_PREPARE_ONLINE_CHANGE : APPEVT_PREPARE_DOWNLOAD, pApp);
    // The boot project on the disk no longer describes the application being changed.
    if (bOnlineChange != 0) AppResetOperatingState(pApp, OS_BOOTPROJECT_VALID);
    return ERR_OK;
}

RTS_RESULT AppAppendCode(ApplicationRecord* /*pApp*/, const RTS_UI8* /*pCode*/, RTS_UI32 /*ulSize*/,
                         RTS_UI32 /*ulOffset*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT AppCompleteDownload(ApplicationRecord* /*pApp*/, RTS_UI32 /*ulParam1*/, RTS_UI32 /*ulParam2*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_RESULT AppLinkExternalFunction(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32* pulSignatureId,
                                   RTS_UI32* pulVersion) {
    if (pszName == nullptr || ppfFunction == nullptr) return ERR_APP_EXTERNAL_MISSING;
    *ppfFunction = nullptr;
    const RTS_RESULT result =
        CMGetAPI3(pszName, ppfFunction, CM_IMPORT_EXTERNAL_LIB_FUNCTION, pulSignatureId, pulVersion);
    // A success without an address counts as missing, so ERR_OK guarantees the caller a function
    // it can call. Later failures leave the pointer null.
    if (result == ERR_OK && *ppfFunction != nullptr) return ERR_OK;
    *ppfFunction = nullptr;
    if (result == ERR_SIGNATURE_MISMATCH) return ERR_APP_SIGNATURE_MISMATCH;
    if (result == ERR_VERSION_MISMATCH) return ERR_APP_VERSION_MISMATCH;
    return ERR_APP_EXTERNAL_MISSING;
}

// ---------------------------------------------------------------------------------------------
// Finishing and the code initialisation

RTS_RESULT AppFinishDownload(ApplicationRecord* pApp, const AppCodeInitLocations* pLocations, RTS_UI32 bOnlineChange,
                             RTS_UI32 bReplay, const RTS_UI32* pLinkedAreas) {
    if (pApp == nullptr) return ERR_PARAMETER;
    // The setting holds back only a plain download. An online change or a replayed boot project
    // runs its code initialisation regardless.
    const bool storeOnly =
        ReadSetting(CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, CMPAPP_DEFAULT_STORE_ONLY_ON_DOWNLOAD) != 0;
    RTS_RESULT result = ERR_OK;
    if (!storeOnly || bOnlineChange != 0 || bReplay != 0) {
        // Only the low 16 bits are kept, read as a signed number: 0xFFFF becomes -1 and 0 stays
        // ERR_OK.
        result = static_cast<RTS_I16>(AppCodeInit(pApp, pLocations, bOnlineChange, bReplay, pLinkedAreas));
        if (result == ERR_OK) {
            // The mismatch puts the application into exception but does not fail the download: the
            // program is still marked as loaded below and the result stays ERR_OK.
            if (HasOpState(pApp, OS_RETAIN_MISMATCH)) {
                AppExceptionHandler(pApp, RTSEXCPT_RETAIN_IDENTITY_MISMATCH, nullptr);
                Log(LOG_EXCEPTION, ERR_OK, 35,
                    "Application [<app>%s</app>] loaded with retain mismatch! Reset cold necessary to restart "
                    "application!",
                    pApp->szName);
            }
            // This is the test AppCodeInit uses for bInitRetains. A replay whose retains are not
            // marked initialised skips the update of the retain GUIDs, yet still counts as loaded.
            if (bReplay == 0 || pApp->bRetainsInitialized != 0) {
                const char* how = bOnlineChange != 0 ? "OnlineChange" : (bReplay == 0 ? "Download" : "Bootproject");
                Log(LOG_INFO, ERR_OK, 2, "Application [<app>%s</app>] loaded via [%s]", pApp->szName, how);
                LogGuids(pApp);
                AppUpdateRetainGuids(pApp);
            }
            AppSetProgramLoaded(pApp, 1);
        }
    }
    // Reached on success, on failure and when the initialisation was held back, so the state ends
    // in each case. The event that follows is no sign of success; only the result is.
    AppResetOperatingState(pApp, bOnlineChange != 0 ? OS_ONLINE_CHANGE : OS_DOWNLOAD);
    PostApp(bOnlineChange != 0 ? APPEVT_AFTER_ONLINE_CHANGE : APPEVT_AFTER_DOWNLOAD, pApp);
    return result;
}

RTS_RESULT AppCodeInit(ApplicationRecord* pApp, const AppCodeInitLocations* pLocations, RTS_UI32 bOnlineChange,
                       RTS_UI32 bReplay, const RTS_UI32* pLinkedAreas) {
    const AppCodeInitLocations none{};
    const AppCodeInitLocations& at = pLocations != nullptr ? *pLocations : none;
    RTS_UI8* entry = LocationAddress(pApp, at.Relocate, 1);
    AppEventParamCodeLoaded loaded{pApp, entry};
    // Posted before the checks below, so its receivers must expect a null application or a null
    // entry.
    Post(APPEVT_CODE_LOADED, APPEVT_PARAMID_App, APPEVT_VERSION_AppInfo, &loaded);
    if (pApp == nullptr) return ERR_FAILED;
    if (entry == nullptr) {
        // Code that cannot fix its own addresses is never run.
        Log(LOG_ERROR, ERR_FAILED, 0, "Code initialisation of [<app>%s</app>] failed: no relocation entry",
            pApp->szName);
        return ERR_FAILED;
    }
    // With this setting the code is not patched and keeps the addresses it was linked with, but a
    // relocation entry is still demanded above.
    const bool runInFlash = ReadSetting(CMPAPP_KEY_RUN_IN_FLASH, 0) != 0;
    AppGlobalInitParams init{};
    // A download or online change gives 1. A replay gives 1 only if the retains are marked
    // initialised, otherwise 0, so GlobalInit is told to leave the retain data alone.
    init.bInitRetains = bReplay == 0 || pApp->bRetainsInitialized != 0 ? 1 : 0;
    RTS_UI8** areas = nullptr;
    if (AppGetAreaTableByName(pApp->szName, &areas) != ERR_OK) return ERR_FAILED;
    AppSetOperatingState(pApp, OS_RUN_CODE_INIT);

    // The relocation entry is itself new code, so its area is flushed before the call.
    // LocationAddress has already placed the entry inside an area, so AreaOf finds one.
    FlushArea(pApp, AreaOf(pApp, entry));
    if (!runInFlash) {
        if (!Relocate(pApp, reinterpret_cast<RTS_VOID_FCTPTR>(entry), pLinkedAreas)) return ERR_FAILED;
        // Relocation has rewritten addresses inside the code, so every area with the code flag is
        // flushed again before anything else in it runs.
        for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
            if ((pApp->AreaType[i] & DA_CODE) != 0) FlushArea(pApp, i);
        }
    }
    // CodeInit is located directly as code, not through a cell. A download calls it below; an
    // online change only passes it on in the context for the task gap.
    RTS_VOID_FCTPTR pfCodeInit = nullptr;
    if (at.CodeInit.bValid != 0) {
        RTS_UI8* codeInit = LocationAddress(pApp, at.CodeInit, 1);
        if (codeInit == nullptr) return Failed(pApp, "CodeInit lies outside its area");
        pfCodeInit = reinterpret_cast<RTS_VOID_FCTPTR>(codeInit);
    }

    if (bOnlineChange != 0) {
        if (Concurrent(pApp, at.OcConcurrentBefore, "OCConcurrentBefore") != ERR_OK) return ERR_FAILED;
        AppOnlineChangeContext context{};
        context.pApp = pApp;
        context.pfCodeInit = pfCodeInit;
        if (at.Oc2Repeatable.bValid != 0) {
            RTS_UI8* repeatable = LocationAddress(pApp, at.Oc2Repeatable, 1);
            if (repeatable == nullptr) return Failed(pApp, "OC2Repeatable lies outside its area");
            context.pfOC2Repeatable = reinterpret_cast<RTS_VOID_FCTPTR>(repeatable);
        }
        context.pDownloadPouLocation = at.DownloadPou.bValid != 0 ? &at.DownloadPou : nullptr;
        context.hTaskGapEvent = RTS_INVALID_HANDLE;
        context.Result = APP_OC_WAITING;
        // The context is a local and points into the caller's locations, so it may be used only
        // until this call returns. The order matters: the concurrent step before, the swap in the
        // gap, then the concurrent step after.
        const RTS_RESULT swapped = OnlineChangeWaitTaskGap(&context);
        if (swapped != ERR_OK) return swapped;
        if (Concurrent(pApp, at.OcConcurrentAfter, "OCConcurrentAfter") != ERR_OK) return ERR_FAILED;
    } else if (pfCodeInit != nullptr && CallEntry(pApp, pfCodeInit, kInfoCodeInit, "CodeInit")) {
        return ERR_FAILED;
    }
    // The new code is in place: calls into it from outside the tasks are served again (also
    // those its own initialisation brings about).
    if (bOnlineChange == 0) RestoreCode(pApp);

    bool valid = true;
    RTS_VOID_FCTPTR pfDownloadPou = nullptr;
    if (at.DownloadPou.bValid != 0) {
        // Read only after relocation and CodeInit, so the address is the one they left in the
        // cell. For an online change this is just a range check, since that path returns before
        // the call at the end.
        pfDownloadPou = CellEntry(pApp, at.DownloadPou, &valid);
        if (!valid) return Failed(pApp, "the DownloadPOU cell lies outside its area");
    }
    if (bOnlineChange != 0) PostApp(APPEVT_CODE_INIT_DONE, pApp);
    if (at.GlobalInit.bValid != 0) {
        // CellEntry sets valid before the test below. For a cell outside its area the application
        // is handed null rather than keeping an earlier address.
        AppSetGlobalInit(pApp, CellEntry(pApp, at.GlobalInit, &valid));
        if (!valid) return Failed(pApp, "the GlobalInit cell lies outside its area");
    }
    if (at.GlobalExit.bValid != 0) {
        AppSetGlobalExit(pApp, CellEntry(pApp, at.GlobalExit, &valid));
        if (!valid) return Failed(pApp, "the GlobalExit cell lies outside its area");
    }
    // An online change ends here: GlobalInit is not called, so the running application's variables
    // are not initialised anew.
    if (bOnlineChange != 0) {
        AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
        return ERR_OK;
    }

    // Both tests are needed: pfGlobalInit may stem from an earlier load, and the location shows
    // that this download brought its own.
    if (at.GlobalInit.bValid != 0 && pApp->pfGlobalInit != nullptr) {
        RTS_UI32 code = 0;
        SysCpuContext context{};
        const pal::OwnerScope owner(pApp);  // what its initialisation opens is the application's
        if (CallIecProtectedWith(pApp->pfGlobalInit, &init, sizeof(init), &code, &context)) {
            return Raised(pApp, code, context, kInfoGlobalInit, "GlobalInit");
        }
        if (pApp->bRetainsInitialized != 0 && bReplay == 0) {
            Log(LOG_INFO, ERR_OK, 49, "Retain data are initialized now of [<app>%s</app>]", pApp->szName);
        }
    }
    // The application can be in exception although no protected call reported one here.
    // DownloadPOU must not run then.
    if (HasOpState(pApp, OS_EXCEPTION)) return Failed(pApp, "the application is in exception");
    // Words the code reads as its own u16 values.
    if (RTS_UI8* version = LocationAddress(pApp, at.RuntimeVersion, sizeof(APP_RUNTIME_VERSION))) {
        memcpy(version, APP_RUNTIME_VERSION, sizeof(APP_RUNTIME_VERSION));
    }
    // Runs last, when the global variables are initialised and the version words are in place for
    // it to read.
    if (pfDownloadPou != nullptr && CallEntry(pApp, pfDownloadPou, kInfoDownloadPou, "DownloadPOU")) return ERR_FAILED;
    AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
    return ERR_OK;
}
