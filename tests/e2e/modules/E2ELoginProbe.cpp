// A component in a module for the end-to-end tests of the user manager. It adds the shell command
// "e2e-logins <n>": how many of the user handles 1 to n are open logins (UserMgrGetState
// answers them), so that a test sees from outside which logins the runtime still keeps.
#include "CMItf.h"
#include "CmpFrame.h"
#include "PlcShellBinding.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E11;
constexpr const char* kCommand = "e2e-logins";

using PFUserMgrGetState = RTS_UI32 (*)(RTS_HANDLE hUser, RTS_RESULT* pResult);

cmpframe::CmLink s_cm;
PlcShellFunctions s_shell;
PFUserMgrGetState s_getState = nullptr;

void CmdLogins(EventParameter* p) {
    const auto* param = static_cast<const PlcShellCommandParam*>(p->pParameter);
    if (param == nullptr || strcmp(param->pszCommand, kCommand) != 0) return;
    const unsigned long highest = strtoul(param->pszArguments, nullptr, 10);
    unsigned long open = 0;
    for (unsigned long handle = 1; s_getState != nullptr && handle <= highest; ++handle) {
        RTS_RESULT result = ERR_FAILED;
        s_getState(reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(handle)), &result);
        if (result == ERR_OK) ++open;
    }
    s_shell.append(("open " + std::to_string(open) + "\r\n").c_str(), param->ulPage);
}

RTS_RESULT ImportFunctions() {
    PlcShellBind(s_cm.record.CMGetAPI2, &s_shell);
    RTS_VOID_FCTPTR f = nullptr;
    if (s_cm.record.CMGetAPI2("UserMgrGetState", &f, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK) {
        s_getState = reinterpret_cast<PFUserMgrGetState>(f);
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT3 && s_shell.reg != nullptr) {
        s_shell.reg(kCommand, "e2e-logins <n>\r\n\tOpen logins among the user handles 1 to n.", CmdLogins, 0);
    } else if (hook == CH_EXIT3 && s_shell.unreg != nullptr) {
        s_shell.unreg(CmdLogins);
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
