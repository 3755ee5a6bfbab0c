// The component frame of CmpSecurityManager: entry, the shell bound by name, hooks, events and
// the export tables.
#include "CmpSecurityManagerInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"

#include <atomic>
#include <cstring>
#include <string>

using namespace secman;

namespace {

cmpframe::CmLink s_cm;

// --- the PLC shell, bound by name (it is an optional part of a runtime) ------------------------
// What the shell hands every command handler as its event parameter: the command word and the
// page of output the client asks for come first.
struct ShellCommandParam {
    char* pszCommand;
    char* pszArguments;
    RTS_UI32 ulPage;
    RTS_UI32 ulPageSize;
};
typedef RTS_RESULT (*PFShellRegister)(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                                      RTS_UI32 ulKind);
typedef RTS_RESULT (*PFShellUnregister)(PFEVENTCALLBACKFUNCTION pfHandler);
typedef RTS_RESULT (*PFShellAppend)(const char* pszText, RTS_UI32 ulPage);
constexpr RTS_UI32 kShellNativeHandler = 0;

struct Shell {
    std::atomic<PFShellRegister> reg{nullptr};
    std::atomic<PFShellUnregister> unreg{nullptr};
    std::atomic<PFShellAppend> append{nullptr};
} s_shell;

std::atomic<RTS_HANDLE> s_hQuery{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hWrite{RTS_INVALID_HANDLE};

void ShowSecuritySettings(EventParameter* pEventParam) {
    if (pEventParam == nullptr) return;
    const auto* command = static_cast<const ShellCommandParam*>(pEventParam->pParameter);
    if (command == nullptr || command->pszCommand == nullptr) return;
    if (std::strcmp(command->pszCommand, SECMAN_SHELL_COMMAND) != 0) return;
    const PFShellAppend append = s_shell.append.load();
    if (append == nullptr) return;
    const RTS_UI32 page = command->ulPage;
    DescribeSettings(true, [append, page](const char* line) {
        const std::string text = std::string(line) + "\r\n";
        append(text.c_str(), page);
    });
}

RTS_RESULT ImportFunctions() {
    PFShellRegister reg = nullptr;
    PFShellUnregister unreg = nullptr;
    PFShellAppend append = nullptr;
    s_cm.BindOptional("PlcShellRegister", reg);
    s_cm.BindOptional("PlcShellUnregister", unreg);
    s_cm.BindOptional("PlcShellAppend", append);
    s_shell.reg.store(reg);
    s_shell.unreg.store(unreg);
    s_shell.append.store(append);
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
    s.listingLogged.store(false);
    RTS_RESULT created = ERR_FAILED;
    const RTS_HANDLE hEvent = EventCreate(SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, &created);
    s.hChanged.store(created == ERR_OK ? hEvent : RTS_INVALID_HANDLE);
    return ERR_OK;
}

void Init3() {
    if (const PFShellRegister reg = s_shell.reg.load()) {
        reg(SECMAN_SHELL_COMMAND, SECMAN_SHELL_HELP, &ShowSecuritySettings, kShellNativeHandler);
    }
    s_hQuery.store(EventOpenAndRegister(EVT_SettgQuerySettings, CMPID_CmpSettings, &OnSettingsQuery));
    s_hWrite.store(EventOpenAndRegister(EVT_SettgWriteAccess, CMPID_CmpSettings, &OnSettingsWrite));
}

void Exit3() {
    EventUnregisterAndClose(s_hQuery.exchange(RTS_INVALID_HANDLE), &OnSettingsQuery);
    EventUnregisterAndClose(s_hWrite.exchange(RTS_INVALID_HANDLE), &OnSettingsWrite);
    if (const PFShellUnregister unreg = s_shell.unreg.load()) unreg(&ShowSecuritySettings);
}

void Exit2() {
    DeleteRegistry();
    const RTS_HANDLE hEvent = S().hChanged.exchange(RTS_INVALID_HANDLE);
    if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            Init3();
            return ERR_OK;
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
