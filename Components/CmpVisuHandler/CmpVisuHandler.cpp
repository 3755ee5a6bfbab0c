// The frame of the visualisation handler: its entry, hooks and export tables, its lock, and the
// reaction to the download of an application.
#include "CmpVisuHandlerInternal.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalOwners.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vish {

namespace {

cmpframe::CmLink s_cm;
// Created in Init2 and deleted at the end of Exit3; outside that span it is invalid, and a Lock
// built on it does nothing.
RTS_HANDLE s_hComponentLock = RTS_INVALID_HANDLE;
// Both event handles are opened at CH_INIT3 and closed first in Exit3. An invalid handle means the
// event is not open, which CloseAppEvent accepts.
RTS_HANDLE s_hPrepareDownload = RTS_INVALID_HANDLE;
RTS_HANDLE s_hAfterDownload = RTS_INVALID_HANDLE;

// Callback of both opened events; it acts on APPEVT_PREPARE_DOWNLOAD alone and returns early for
// any other event.
void OnApplicationEvent(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != APPEVT_PREPARE_DOWNLOAD) return;
    // pParameter carries no type of its own, so the parameter id and version must match before the
    // cast below may be relied on.
    if (pEventParam->usParamId != APPEVT_PARAMID_App || pEventParam->usVersion != APPEVT_VERSION_App) return;
    const auto* pParam = static_cast<const AppEventParamApp*>(pEventParam->pParameter);
    if (pParam == nullptr || pParam->pApp == nullptr) return;
    char name[APP_MAX_NAME_LEN + 1];
    // The name is copied into a local buffer of fixed size, so PrepareDownload works on its own
    // text and not on the record's field.
    CMUtlSafeStrCpy(name, sizeof(name), pParam->pApp->szName);
    PrepareDownload(name);
}

// Returns the invalid handle when the event cannot be opened; no callback is registered then, and
// start-up goes on without it.
RTS_HANDLE OpenAppEvent(RTS_UI32 ulEventId) {
    RTS_HANDLE hEvent = EventOpen(ulEventId, CMPID_CmpApp, nullptr);
    if (hEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(hEvent, &OnApplicationEvent, 0);
    return hEvent;
}

void CloseAppEvent(RTS_HANDLE& hEvent) {
    if (hEvent == RTS_INVALID_HANDLE) return;
    // The callback is taken off while the handle is still open. Resetting the caller's handle
    // afterwards makes a second call do nothing.
    EventUnregisterCallbackFunction(hEvent, &OnApplicationEvent);
    EventClose(hEvent);
    hEvent = RTS_INVALID_HANDLE;
}

RTS_RESULT Init2() {
    RTS_I32 scannerTest = 0;
    SettgGetIntValue(VISH_SETTINGS_SECTION, VISH_KEY_EXECUTE_SCANNER_TEST, &scannerTest, 0, 0);
    if (scannerTest != 0) RunScannerSelfTest();
    RTS_I32 timeoutMs = VISH_DEFAULT_CLIENT_TIMEOUT_MS;
    SettgGetIntValue(VISH_SETTINGS_SECTION, VISH_KEY_CLIENT_TIMEOUT, &timeoutMs, VISH_DEFAULT_CLIENT_TIMEOUT_MS, 0);
    // Zero and negative settings fall back to the default. The value is cast to unsigned below,
    // where -1 would turn into a timeout of 4294967295 ms.
    if (timeoutMs <= 0) timeoutMs = VISH_DEFAULT_CLIENT_TIMEOUT_MS;
    RTS_I32 pollingMs = VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS;
    SettgGetIntValue(VISH_SETTINGS_SECTION, VISH_KEY_POLLING_CLIENT_TIMEOUT, &pollingMs,
                     VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS, 0);
    if (pollingMs <= 0) pollingMs = VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS;
    // A polling client never gets a longer timeout than the general one: settings of 5000 for
    // clients and 8000 for polling give 5000 for both. The check comes after both defaults are
    // applied, so it compares positive values only.
    if (pollingMs > timeoutMs) pollingMs = timeoutMs;

    RTS_RESULT result = ERR_OK;
    // The semaphore must exist before the clients are set up, as that happens under it; without it
    // Init2 ends here and neither clients nor applications are initialised.
    s_hComponentLock = SysSemCreate(&result);
    if (s_hComponentLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    {
        Lock lock(s_hComponentLock);
        result = InitClients(static_cast<RTS_UI32>(timeoutMs), static_cast<RTS_UI32>(pollingMs));
    }
    // Runs even when InitClients failed, and outside the lock scope above. If both fail, the
    // clients' error is the one returned.
    const RTS_RESULT appsResult = InitApplications();
    return result != ERR_OK ? result : appsResult;
}

// Takes down in an order that matters: event callbacks first, then the application and client
// records, and the lock last.
RTS_RESULT Exit3() {
    // No download reaches the records while they go.
    CloseAppEvent(s_hPrepareDownload);
    CloseAppEvent(s_hAfterDownload);
    ExitApplications();
    ExitClients();
    ForgetFormatter();
    ForgetWebRequests();
    // ComponentLock() hands this handle out, so it is deleted only after the teardown calls above
    // have returned.
    if (s_hComponentLock != RTS_INVALID_HANDLE) SysSemDelete(s_hComponentLock);
    s_hComponentLock = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        // The events are opened one hook later than Init2, so a download callback finds the lock
        // and the application records already set up.
        case CH_INIT3:
            s_hPrepareDownload = OpenAppEvent(APPEVT_PREPARE_DOWNLOAD);
            s_hAfterDownload = OpenAppEvent(APPEVT_AFTER_DOWNLOAD);
            return ERR_OK;
        case CH_EXIT3:
            return Exit3();
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(VishFileTransferGetFileInfo, 0, 0),
    RTS_EXPORT_ROW(VishInitiateFileTransfer, 0, 0),
    RTS_EXPORT_ROW(VishGetFileStreamingChunkSize, 0, 0),
    RTS_EXPORT_ROW(VishSetupPaintBuffer, 0, 0),
    RTS_EXPORT_ROW(VishPostClientRequest, 0, 0),
    RTS_EXPORT_ROW(VishInitEventStruct2, 0, 0),
    RTS_EXPORT_ROW(VishInitEventStruct, 0, 0),
    RTS_EXPORT_ROW(VishIsValidClientID, 0, 0),
    RTS_EXPORT_ROW(VishReleasePaintBuffer, 0, 0),
    RTS_EXPORT_ROW(VishPostEvent2, 0, 0),
    RTS_EXPORT_ROW(VishPostEvent, 0, 0),
    RTS_EXPORT_ROW(VishGetPaintData2, 0, 0),
    RTS_EXPORT_ROW(VishGetPaintData, 0, 0),
    RTS_EXPORT_ROW(VishRemoveClient, 0, 0),
    RTS_EXPORT_ROW(VishIsRegistered, 0, 0),
    RTS_EXPORT_ROW(VishRegisterClient2, 0, 0),
    RTS_EXPORT_ROW(VishRegisterClient, 0, 0),
    RTS_EXPORT_END,
};

// The two rows with a signature constant also carry VISH_IEC_VERSION_EVENTS; the remaining rows
// pass 0 as signature and share VISH_IEC_VERSION.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(vishwritevalueifvalid, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishstartvisu, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishsetclientdata, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishremovecurrentevent, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishprintfw, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishprintf, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishhavetomanageclients2, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishhavetomanageclients, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishgetcurrentevent2, VISH_SIGNATURE_GETCURRENTEVENT2, VISH_IEC_VERSION_EVENTS),
    RTS_EXPORT_ROW(vishgetcurrentevent, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishgetclientid, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishfillcurrentevent, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishconfigureeventbuffer, VISH_SIGNATURE_CONFIGUREEVENTBUFFER, VISH_IEC_VERSION_EVENTS),
    RTS_EXPORT_ROW(vishbufferprintfw, 0, VISH_IEC_VERSION),
    RTS_EXPORT_ROW(vishbufferprintf, 0, VISH_IEC_VERSION),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
// Imports are bound when called; an import pass may bring a formatter that was missing.
RTS_RESULT ImportFunctions() {
    ForgetFormatter();
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpVisuHandler; }

}  // namespace

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpVisuHandler, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void LogRepeating(const char* pszSubject, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                  ...) {
    // strlen below needs a string, so a missing subject counts as the empty one.
    if (pszSubject == nullptr) pszSubject = "";
    va_list args;
    va_start(args, pszFormat);
    LogAddRepeatingArg(STD_LOGGER, pszSubject, static_cast<RTS_UI32>(strlen(pszSubject)), CMPID_CmpVisuHandler, iClass,
                       errorId, iInfoId, pszFormat, args);
    va_end(args);
}

// Prepares both texts once for the log. Address 0 stands for no address and leaves the text empty,
// which Log() tests. Otherwise the highest byte is printed first, so a top byte of 0x0A gives a
// leading "10".
CallerText::CallerText(const char* pszApplication, RTS_UI32 ulAddress) {
    LogPrintableText(name, sizeof(name), pszApplication);
    address[0] = '\0';
    if (ulAddress != 0) {
        snprintf(address, sizeof(address), "%u.%u.%u.%u", static_cast<unsigned>(ulAddress >> 24),
                 static_cast<unsigned>((ulAddress >> 16) & 0xFF), static_cast<unsigned>((ulAddress >> 8) & 0xFF),
                 static_cast<unsigned>(ulAddress & 0xFF));
    }
}

// The printable name doubles as the subject of the repeating entry. pszBeforeName is placed
// directly before the name, so it has to bring its own spaces or punctuation.
void CallerText::Log(RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszWhat, const char* pszBeforeName) const {
    if (address[0] != '\0') {
        LogRepeating(name, LOG_WARNING, errorId, iInfoId, "%s of <address>%s</address>%s<app>%s</app>", pszWhat, address,
                     pszBeforeName, name);
    } else {
        LogRepeating(name, LOG_WARNING, errorId, iInfoId, "%s%s<app>%s</app>", pszWhat, pszBeforeName, name);
    }
}

// With an invalid handle neither the constructor nor the destructor touches a semaphore, so enter
// and leave stay paired.
Lock::Lock(RTS_HANDLE hSem) : hSem_(hSem) {
    if (hSem_ != RTS_INVALID_HANDLE) SysSemEnter(hSem_);
}
Lock::~Lock() {
    if (hSem_ != RTS_INVALID_HANDLE) SysSemLeave(hSem_);
}

// The copy belongs to the caller, who releases it with FreeText. Null comes back for null text,
// for text too long and when the allocation fails.
char* CopyText(const char* pszText) {
    if (pszText == nullptr) return nullptr;
    const RTS_SIZE size = strlen(pszText) + 1;
    // The allocation takes a 32-bit size. Without this check a size of 0x100000001 would be cut to
    // 1 while memcpy still copied the full length.
    if (size > 0xFFFFFFFFu) return nullptr;
    auto* pCopy = static_cast<char*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(size), nullptr));
    if (pCopy != nullptr) memcpy(pCopy, pszText, size);
    return pCopy;
}

void FreeText(char* pszText) {
    if (pszText != nullptr) SysMemFreeData(kOwner, pszText);
}

// Copies a fixed number of bytes without looking for a terminator, so pField must have
// sizeof(text) - 1 readable bytes. The terminator added here ends a name that fills the whole
// field.
IecName::IecName(const char* pField) {
    memcpy(text, pField, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
}

// Decides whether the calling code may act for the named application. A caller without an owner is
// accepted at once; otherwise the owner is taken as an application record and compared with the
// record found by name. A refusal is logged under the requested name.
bool CallerActsFor(const char* pszApplication, const char* pszFunction) {
    const pal::Owner caller = pal::CallerOwner();
    if (caller == nullptr) return true;
    // The named application's record, compared by identity: a name is only text the code wrote.
    // Only where no listed application has the name, the caller's own record of that name: while
    // the application is deleted, its code's exit runs with the record off the list, where no
    // name finds it; once a new application of the name is listed (another channel's download
    // meanwhile), the old code does not act for it.
    const auto* pCaller = static_cast<const ApplicationRecord*>(caller);
    RTS_RESULT result = ERR_OK;
    const ApplicationRecord* pNamed = AppFindApplicationByName(pszApplication, &result);
    // The fallback needs a non-empty name equal to the caller's own, so a null or empty name that
    // finds no record ends in a refusal.
    if (pNamed == nullptr && pszApplication != nullptr && pszApplication[0] != '\0' &&
        CMUtlStrICmp(pCaller->szName, pszApplication) == 0) {
        pNamed = pCaller;
    }
    if (pNamed != nullptr && pal::MayUse(caller, pNamed)) return true;
    // Address 0 selects the message form without an address.
    const CallerText named(pszApplication, 0);
    named.Log(ERR_OPERATION_DENIED, 0, pszFunction, ": refused to the code of another application, for application=");
    return false;
}

RTS_HANDLE ComponentLock() { return s_hComponentLock; }

// Looks up a function that may be absent, so callers must be ready for null. It is returned when
// the component manager's lookup entry is not set and when the lookup fails, whatever the lookup
// left in the local pointer.
RTS_VOID_FCTPTR ResolveOptional(const char* pszName, RTS_UI32 ulFlags) {
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2 == nullptr) return nullptr;
    if (s_cm.record.CMGetAPI2(pszName, &function, ulFlags | cmpframe::CmLink::kOptionalImport, 0, 0) != ERR_OK) {
        return nullptr;
    }
    return function;
}

}  // namespace vish

// Hands the frame this component's id and its export, version, hook and import functions; s_cm is
// the link that ExportFunctions and ResolveOptional use later.
extern "C" RTS_RESULT CmpVisuHandler__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, vish::s_cm,
                               {CMPID_CmpVisuHandler, vish::ExportFunctions, vish::GetVersion, vish::HookFunction,
                                vish::ImportFunctions});
}
