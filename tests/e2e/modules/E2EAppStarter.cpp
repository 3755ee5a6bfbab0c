// A component in a module for the end-to-end tests: it stands in for the start of an application
// over the network, which the runtime does not serve yet. From its comm cycle it starts, once, every
// application whose download has ended and that stands stopped, as a programming system starts it
// after the download, and writes "E2EAppStarter: <app> started (<result>)" to stderr.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpFrame.h"

#include <cstdio>
#include <set>
#include <string>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E06;
cmpframe::CmLink s_cm;
std::set<std::string> s_started;

template <class F>
F Api(const char* name) {
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI2(name, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<F>(function);
}

void StartLoadedApplications() {
    static const auto first = Api<ApplicationRecord* (*)(RTS_RESULT*)>("AppGetFirstApp");
    static const auto next = Api<ApplicationRecord* (*)(ApplicationRecord*, RTS_RESULT*)>("AppGetNextApp");
    static const auto start = Api<RTS_RESULT (*)(ApplicationRecord*, AppStopReason)>("AppStartApplication2");
    if (first == nullptr || next == nullptr || start == nullptr) return;
    for (ApplicationRecord* pApp = first(nullptr); pApp != nullptr; pApp = next(pApp, nullptr)) {
        const RTS_UI32 opState = pApp->OperatingState;
        if ((opState & OS_PROGRAM_LOADED) == 0 || (opState & OS_DOWNLOAD) != 0 || pApp->State != AS_STOP) continue;
        if (pApp->szName[0] == '\0' || !s_started.insert(pApp->szName).second) continue;
        const RTS_RESULT result = start(pApp, APP_STOP_REASON_USER);
        fprintf(stderr, "E2EAppStarter: %s started (%u)\n", pApp->szName, result);
    }
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_COMM_CYCLE) StartLoadedApplications();
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction});
}
