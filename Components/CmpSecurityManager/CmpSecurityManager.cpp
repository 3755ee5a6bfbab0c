// The component frame of CmpSecurityManager: entry, the shell bound by name, hooks, events and
// the export tables.
#include "CmpSecurityManagerInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "PlcShellBinding.h"

#include <atomic>
#include <cstring>
#include <string>

using namespace secman;

namespace {

// Ties the registry of security settings to the component manager: the entry function hands over
// this component's export, version, hook and import functions. Import binds the optional shell,
// CH_INIT2 creates the registry and the change event, and CH_INIT3 connects the shell command and
// the two settings callbacks. CH_EXIT3 and CH_EXIT2 undo these steps in reverse, so the callbacks
// are unregistered before the records are deleted. The hooks share the event handles kept here and
// the state behind S().
cmpframe::CmLink s_cm;

// The PLC shell, bound by name: it is an optional part of a runtime. Bound at the import step,
// before the command is registered; read-only afterwards.
PlcShellFunctions s_shell;

std::atomic<RTS_HANDLE> s_hQuery{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hWrite{RTS_INVALID_HANDLE};

void ShowSecuritySettings(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* command = static_cast<const PlcShellCommandParam*>(pEventParam->pParameter);
    if (command->pszCommand == nullptr || std::strcmp(command->pszCommand, SECMAN_SHELL_COMMAND) != 0) return;
    const auto append = s_shell.append;
    if (append == nullptr) return;
    const RTS_UI32 page = command->ulPage;
    // DescribeSettings holds the registry's lock while it calls append, and it passes lines
    // without their end, so each line gets its line end here.
    DescribeSettings(true, [append, page](const char* line) {
        const std::string text = std::string(line) + "\r\n";
        append(text.c_str(), page);
    });
}

RTS_RESULT ImportFunctions() {
    // A missing shell is no error: each use of s_shell tests its function pointer for null first.
    PlcShellBind(s_cm.record.CMGetAPI2, &s_shell);
    return ERR_OK;
}

RTS_RESULT Init2() {
    State& s = S();
    const RTS_RESULT result = CreateRegistry();
    if (result != ERR_OK) return result;
    RTS_I32 createAll = 0;
    SettgGetIntValue(SECMAN_COMPONENT_NAME, SECMAN_KEY_CREATE_ALL_ON_STARTUP, &createAll, 0, 0);
    s.createAllOnStartup.store(createAll);
    s.logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpSecurityManager, nullptr);
    // Cleared last of the listing's inputs: the next CH_COMM_CYCLE logs the settings once, through
    // the filter set above.
    s.listingLogged.store(false);
    RTS_RESULT created = ERR_FAILED;
    const RTS_HANDLE hEvent = EventCreate(SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, &created);
    // The component starts even without the event; Write then finds the invalid handle and posts
    // nothing.
    s.hChanged.store(created == ERR_OK ? hEvent : RTS_INVALID_HANDLE);
    return ERR_OK;
}

void Init3() {
    if (s_shell.reg != nullptr) {
        s_shell.reg(SECMAN_SHELL_COMMAND, SECMAN_SHELL_HELP, &ShowSecuritySettings, PLCSHELL_KIND_NATIVE);
    }
    s_hQuery.store(EventOpenAndRegister(EVT_SettgQuerySettings, CMPID_CmpSettings, &OnSettingsQuery));
    s_hWrite.store(EventOpenAndRegister(EVT_SettgWriteAccess, CMPID_CmpSettings, &OnSettingsWrite));
}

void Exit3() {
    // exchange leaves the invalid handle behind, so the real handle is given back only once.
    EventUnregisterAndClose(s_hQuery.exchange(RTS_INVALID_HANDLE), &OnSettingsQuery);
    EventUnregisterAndClose(s_hWrite.exchange(RTS_INVALID_HANDLE), &OnSettingsWrite);
    if (s_shell.unreg != nullptr) s_shell.unreg(&ShowSecuritySettings);
}

void Exit2() {
    DeleteRegistry();
    // The handle is swapped out before the event is deleted, so a later load in Write gets the
    // invalid handle.
    const RTS_HANDLE hEvent = S().hChanged.exchange(RTS_INVALID_HANDLE);
    if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
}

// Only CH_INIT2 can report a failure; hooks without a case here are answered with ERR_OK.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            Init3();
            return ERR_OK;
        // Comes with each cycle, but after the first listing since CH_INIT2 LogListing returns at
        // its flag.
        case CH_COMM_CYCLE:
            LogListing();
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SecManRegisterSelectableSetting, 0, 0),
    RTS_EXPORT_ROW(SecManRegisterEditableSetting, 0, 0),
    RTS_EXPORT_ROW(SecManUnregisterSetting, 0, 0),
    RTS_EXPORT_ROW(SecManFindSetting, 0, 0),
    RTS_EXPORT_ROW(SecManGetSelectableSetting, 0, 0),
    RTS_EXPORT_ROW(SecManGetEditableSetting, 0, 0),
    RTS_EXPORT_ROW(SecManFillCertificateInfo, 0, 0),
    RTS_EXPORT_ROW(SecManCheckTlsContext, 0, 0),
    RTS_EXPORT_END,
};
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 8 + 1, "the eight functions of the registry");

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSecurityManager; }

}  // namespace

extern "C" RTS_RESULT CmpSecurityManager__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpSecurityManager, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
