// A component in a module for the end-to-end tests of the shell and the retain memory. It adds
// the shell commands "e2e-text <n>" (n characters) and "e2e-count" (counts its runs), and keeps a
// counter in a retain area of the retain memory, as an application does: allocated at
// CH_INIT3, raised by one at every start, released with Mode 0 at CH_EXIT3. It writes the
// counter to stderr.
#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpRetainItf.h"
#include "PlcShellBinding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E03;
constexpr const char* kArea = "E2ERetain";
constexpr RTS_UI16 kRetainArea = 0x20;
const RTS_GUID kGuid{0xE2E0E2E0, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

cmpframe::CmLink s_cm;
PlcShellFunctions s_shell;
decltype(&RetainAlloc) s_retainAlloc = nullptr;
decltype(&RetainFree) s_retainFree = nullptr;
void* s_counter = nullptr;
int s_runs = 0;

const PlcShellCommandParam* RequestFor(EventParameter* p, const char* name) {
    const auto* param = static_cast<const PlcShellCommandParam*>(p->pParameter);
    return param != nullptr && strcmp(param->pszCommand, name) == 0 ? param : nullptr;
}

void CmdText(EventParameter* p) {
    const PlcShellCommandParam* param = RequestFor(p, "e2e-text");
    if (param == nullptr) return;
    const long length = strtol(param->pszArguments, nullptr, 10);
    std::string text;
    for (long i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    s_shell.append(text.c_str(), param->ulPage);
}

void CmdCount(EventParameter* p) {
    const PlcShellCommandParam* param = RequestFor(p, "e2e-count");
    if (param == nullptr) return;
    s_shell.append(("run " + std::to_string(++s_runs) + "\r\n").c_str(), param->ulPage);
}

template <typename T>
void Bind(const char* name, T& slot) {
    RTS_VOID_FCTPTR f = nullptr;
    slot = s_cm.record.CMGetAPI2(name, &f, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK ? reinterpret_cast<T>(f) : nullptr;
}

RTS_RESULT ImportFunctions() {
    PlcShellBind(s_cm.record.CMGetAPI2, &s_shell);
    Bind("RetainAlloc", s_retainAlloc);
    Bind("RetainFree", s_retainFree);
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (hook) {
        case CH_INIT3: {
            if (s_shell.reg != nullptr) {
                s_shell.reg("e2e-text", "e2e-text <n>\r\n\tn characters.", CmdText, 0);
                s_shell.reg("e2e-count", "e2e-count\r\n\tCounts its runs.", CmdCount, 0);
            }
            // Claimed before the application manager loads the boot projects, whose end updates the
            // retain memory and frees what nobody claimed.
            if (s_retainAlloc == nullptr) return ERR_OK;
            const RTS_RESULT result = s_retainAlloc(kArea, &kGuid, RETAIN_TYPE_IN_SRAM, kRetainArea, 4, 0, &s_counter);
            if (s_counter != nullptr) {
                RTS_UI32 counter = 0;
                memcpy(&counter, s_counter, sizeof(counter));
                ++counter;
                memcpy(s_counter, &counter, sizeof(counter));
                fprintf(stderr, "E2EShellRetain: retain counter %u (result %u)\n", counter, result);
            } else {
                fprintf(stderr, "E2EShellRetain: no retain area (result %u)\n", result);
            }
            return ERR_OK;
        }
        case CH_EXIT3:
            if (s_shell.unreg != nullptr) {
                s_shell.unreg(CmdText);
                s_shell.unreg(CmdCount);
            }
            if (s_counter != nullptr && s_retainFree != nullptr) s_retainFree(kArea, s_counter, RETAIN_FREE_KEEP);
            s_counter = nullptr;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
