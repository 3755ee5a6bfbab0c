// CM's own component: its entry, its hook, its import of the optional target functions and its
// two export tables.
#include "CMPrivate.h"

#include "CMHashTableItf.h"
#include "CMStringItf.h"
#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpFrame.h"

namespace cm {
namespace {

// Presents the component manager to its own framework as an ordinary component. CM__Entry hands
// the callbacks for export, version, hook and import to FillEntry together with s_cm, the link
// state that the file's functions share. The export callback registers the two tables through
// s_cm, and the import callback looks up optional target functions and keeps their pointers in the
// object behind Target(). The hook callback raises and lowers the flag that says whether locks may
// be used. EntryReset clears the link state and the target pointers, so imports have to run again
// before the target functions can be reached.
cmpframe::CmLink s_cm;

// Looks a function up by name and returns it as Fn, or null if the lookup supplies no pointer. The
// cast is unchecked, so Fn has to match the real signature of the function behind the name.
template <typename Fn>
Fn ResolveOptional(const char* pszName) {
    // Starts as null because the result code of the lookup below is ignored: the pointer alone
    // tells the caller whether the function exists.
    RTS_VOID_FCTPTR pf = nullptr;
    // The lookup function from the link record takes precedence. With an empty record, as after
    // EntryReset, the directly linked CMGetAPI2 serves instead, so the pointer called below is not
    // null in either case.
    PF_CM_GET_API2 getApi2 = s_cm.record.CMGetAPI2 != nullptr ? s_cm.record.CMGetAPI2 : CMGetAPI2;
    getApi2(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0);
    return reinterpret_cast<Fn>(pf);
}

// Functions an OEM's target component may offer; all are optional.
RTS_RESULT ImportFunctions() {
    // Each slot is overwritten whatever the lookup yields, so a repeated import also replaces an
    // old pointer with null when the function is no longer found. Users of a slot must therefore
    // test it before calling.
    Target().getDeviceName.store(ResolveOptional<PF_SYSTARGET_GET_NAME>("SysTargetGetDeviceName"));
    // This slot and the next have the same function type, so the compiler would not notice if
    // their two names were swapped.
    Target().getProcessorId.store(ResolveOptional<PF_SYSTARGET_GET_U32>("SysTargetGetProcessorId"));
    Target().getOperatingSystemId.store(ResolveOptional<PF_SYSTARGET_GET_U32>("SysTargetGetOperatingSystemId"));
    Target().getApi.store(ResolveOptional<PF_SYSTARGET_GET_API>("SysTargetGetAPI"));
    // A target function that was not found does not fail the import, since all four are optional.
    return ERR_OK;
}

// CM's locks are usable between CH_PREINIT and CH_POSTEXIT.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*p1*/, RTS_UINTPTR /*p2*/) {
    if (ulHook == CH_PREINIT) S().lockUsable.store(true);
    // CMExit walks CH_POSTEXIT before its unload groups, so the flag is meant to be down by the
    // time components are unloaded.
    if (ulHook == CH_POSTEXIT) S().lockUsable.store(false);
    // Hooks not handled here also answer ERR_OK. CMExit repeats CH_EXIT_COMM while the walk
    // reports ERR_PENDING, and this component never asks for such a repeat.
    return ERR_OK;
}

// The first two rows carry version 0, unlike the rest, which carry CMP_VERSION_CM_IEC. The end row
// must stay last, because the table is passed on as a bare pointer without a length.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(cmunloadcomponent, 0, 0),
    RTS_EXPORT_ROW(cmloadcomponent, 0, 0),
    RTS_EXPORT_ROW(cmutlwtoutf8, 0xAE6E95C8, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmutlwstrcpy, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmutlutf8tow, 0xB78A45E0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmutlstricmp, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmutlsafestrcpy, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmutlcwstrcpy, 0x09DB4923, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmshutdown, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmremovecomponent, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cminitcomponent, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmgetcomponentbyname, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmexitcomponent, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmaddcomponent2, 0x1057D488, CMP_VERSION_CM_IEC),
    RTS_EXPORT_ROW(cmaddcomponent, 0, CMP_VERSION_CM_IEC),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CMProfiling, 0, 0),
    RTS_EXPORT_ROW(CMIsOperationDisabled, 0, 0),
    RTS_EXPORT_ROW(CMGetCurrentHook, 0, 0),
    RTS_EXPORT_ROW(CMCallExtraCommCycleHook, 0, 0),
    RTS_EXPORT_ROW(CMInitEnd, 0, 0),
    RTS_EXPORT_ROW(CMCallHook2, 0, 0),
    RTS_EXPORT_ROW(CMCallHook, 0, 0),
    RTS_EXPORT_ROW(CMGetInstanceList, 0, 0),
    RTS_EXPORT_ROW(CMUnregisterInstance, 0, 0),
    RTS_EXPORT_ROW(CMRegisterInstance, 0, 0),
    RTS_EXPORT_ROW(CMGetInstance, 0, 0),
    RTS_EXPORT_ROW(CMDeleteInstance2, 0, 0),
    RTS_EXPORT_ROW(CMDeleteInstance, 0, 0),
    RTS_EXPORT_ROW(CMCreateInstance, 0, 0),
    RTS_EXPORT_ROW(CMGetNextComponent, 0, 0),
    RTS_EXPORT_ROW(CMGetFirstComponent, 0, 0),
    RTS_EXPORT_ROW(CMGetComponentByIndex, 0, 0),
    RTS_EXPORT_ROW(CMGetNumOfComponents, 0, 0),
    RTS_EXPORT_ROW(CMGetComponent, 0, 0),
    RTS_EXPORT_ROW(CMGetCmpName, 0, 0),
    RTS_EXPORT_ROW(CMGetCmpId, 0, 0),
    RTS_EXPORT_ROW(CMGetComponentByName, 0, 0),
    RTS_EXPORT_ROW(CMRemoveComponent, 0, 0),
    RTS_EXPORT_ROW(CMAddComponent, 0, 0),
    RTS_EXPORT_ROW(CMUnloadComponent, 0, 0),
    RTS_EXPORT_ROW(CMExitComponent, 0, 0),
    RTS_EXPORT_ROW(CMImportFunctions, 0, 0),
    RTS_EXPORT_ROW(CMInitComponent, 0, 0),
    RTS_EXPORT_ROW(CMLoadComponent3, 0, 0),
    RTS_EXPORT_ROW(CMLoadComponent2, 0, 0),
    RTS_EXPORT_ROW(CMLoadComponent, 0, 0),
    RTS_EXPORT_ROW(CMReleaseAPI, 0, 0),
    RTS_EXPORT_ROW(CMGetAPIToResolve, 0, 0),
    RTS_EXPORT_ROW(CMGetAPI3, 0, 0),
    RTS_EXPORT_ROW(CMGetAPI2, 0, 0),
    RTS_EXPORT_ROW(CMGetAPI, 0, 0),
    RTS_EXPORT_ROW(CMRegisterAPI2, 0, 0),
    RTS_EXPORT_ROW(CMRegisterAPI, 0, 0),
    RTS_EXPORT_ROW(CMDebugOutArg, 0, 0),
    RTS_EXPORT_ROW(CMDebugOut, 0, 0),
    RTS_EXPORT_ROW(CMGetExit, 0, 0),
    RTS_EXPORT_ROW(CMSetExit, 0, 0),
    RTS_EXPORT_ROW(CMExit, 0, 0),
    RTS_EXPORT_ROW(CMInit3, 0, 0),
    RTS_EXPORT_ROW(CMInit2, 0, 0),
    RTS_EXPORT_ROW(CMInit, 0, 0),
    RTS_EXPORT_ROW(CMUtlBinarySearch_UI32, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrchr, 0, 0),
    RTS_EXPORT_ROW(CMUtlCWToStr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrToCW, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwtoupper, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwtolower, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrlen, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrncpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrcat, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrcpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlcwstrcmp, 0, 0),
    RTS_EXPORT_ROW(CMUtlUtf8ToW, 0, 0),
    RTS_EXPORT_ROW(CMUtlWToUtf8, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrchr, 0, 0),
    RTS_EXPORT_ROW(CMUtlWToStr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrToW, 0, 0),
    RTS_EXPORT_ROW(CMUtlwtoupper, 0, 0),
    RTS_EXPORT_ROW(CMUtlwtolower, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrlen, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrncpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrcat, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrcpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrncmp, 0, 0),
    RTS_EXPORT_ROW(CMUtlwstrcmp, 0, 0),
    RTS_EXPORT_ROW(CMStringCopy, 0, 0),
    RTS_EXPORT_ROW(CMStringExtend, 0, 0),
    RTS_EXPORT_ROW(CMStringDelete, 0, 0),
    RTS_EXPORT_ROW(CMStringCreate2, 0, 0),
    RTS_EXPORT_ROW(CMStringCreate, 0, 0),
    RTS_EXPORT_ROW(CMUtlStringToGUID, 0, 0),
    RTS_EXPORT_ROW(CMUtlGUIDToString, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeMemMove, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeMemCpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlMemCpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlsnprintf, 0, 0),
    RTS_EXPORT_ROW(CMUtlvsnprintf, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrToUpper, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrToLower, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrNLen, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrLen, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeStrCat, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeStrNCpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeStrCpy2, 0, 0),
    RTS_EXPORT_ROW(CMUtlSafeStrCpy, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrupr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrlwr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrIStr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrNICmp, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrICmp, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrRChr, 0, 0),
    RTS_EXPORT_ROW(CMUtlStrrev, 0, 0),
    RTS_EXPORT_ROW(CMUtlUltoa, 0, 0),
    RTS_EXPORT_ROW(CMUtlVersionToString, 0, 0),
    RTS_EXPORT_ROW(CMUtlStringToVersion, 0, 0),
    RTS_EXPORT_ROW(CMUtlLtoa, 0, 0),
    RTS_EXPORT_ROW(CMUtlSkipWhiteSpace, 0, 0),
    RTS_EXPORT_ROW(CMBasicChecks, 0, 0),
    RTS_EXPORT_ROW(CMLockLeave, 0, 0),
    RTS_EXPORT_ROW(CMLockEnter, 0, 0),
    RTS_EXPORT_ROW(CMLockDelete, 0, 0),
    RTS_EXPORT_ROW(CMLockCreate, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashIterate, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashSearch, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashRemove2, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashRemove, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashInsert2, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashInsert, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashDelete, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashCreate3, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashCreate2, 0, 0),
    RTS_EXPORT_ROW(CMUtlHashCreate, 0, 0),
    RTS_EXPORT_END,
};

// Counts the rows plus the end row: 15 + 1 = 16 elements. Adding or dropping an export stops the
// build until the number here is adjusted too, which catches a row lost by accident.
static_assert(sizeof(s_iecTable) / sizeof(s_iecTable[0]) == 15 + 1);
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 117 + 1);

// Both tables have the same element type, so swapping the arguments would still compile; the IEC
// table goes first.
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CM; }

}  // namespace

void EntryReset() {
    // Assigning a fresh link also drops the stored record, and with it the lookup function that
    // ResolveOptional prefers. The lock flag set by HookFunction is not touched here.
    s_cm = cmpframe::CmLink{};
    Target().getDeviceName.store(nullptr);
    Target().getProcessorId.store(nullptr);
    Target().getOperatingSystemId.store(nullptr);
    Target().getApi.store(nullptr);
}

TargetFunctions& Target() { return Lasting<TargetFunctions>(); }

const ApiExportRow* IecExportTable() { return s_iecTable; }
const ApiExportRow* NativeExportTable() { return s_nativeTable; }

}  // namespace cm

extern "C" RTS_RESULT CM__Entry(ComponentEntryRecord* pRecord) {
    // The initialiser is positional. ExportFunctions and ImportFunctions share one signature, so
    // exchanging them would compile and run each in the other's place. The frame itself ends with
    // this call, while s_cm stays for later use.
    cmpframe::EntrySpec frame{CMPID_CM, cm::ExportFunctions, cm::GetVersion, cm::HookFunction, cm::ImportFunctions};
    return cmpframe::FillEntry(pRecord, cm::s_cm, frame);
}
