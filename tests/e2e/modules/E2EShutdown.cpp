// A component in a module for the end-to-end tests. It writes every hook it receives (the
// comm cycle only once) to stderr, and once the file "shutdown.request" exists in the
// runtime's working directory it calls the IEC function cmshutdown from its comm cycle. While
// a file "hold.<hook number>" exists there, that hook waits (a minute at most), so a test can
// hold the start at a step.
#include "CMItf.h"
#include "CmpFrame.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E01;
cmpframe::CmLink s_cm;
bool s_sawCommCycle = false;
bool s_shutdownAsked = false;

void RequestShutdown() {
    RTS_VOID_FCTPTR pf = nullptr;
    RTS_RESULT result = s_cm.record.CMGetAPI2("cmshutdown", &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0);
    if (result != ERR_OK || pf == nullptr) {
        fprintf(stderr, "E2EShutdown: cmshutdown not found (%u)\n", result);
        return;
    }
    cmshutdown_struct p{0, ERR_FAILED};
    reinterpret_cast<void (*)(cmshutdown_struct*)>(pf)(&p);
    fprintf(stderr, "E2EShutdown: cmshutdown -> %u\n", p.CMShutdown);
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_COMM_CYCLE) {
        if (!s_sawCommCycle) fprintf(stderr, "E2EShutdown: hook %u\n", hook);
        s_sawCommCycle = true;
        if (!s_shutdownAsked && access("shutdown.request", F_OK) == 0) {
            s_shutdownAsked = true;
            RequestShutdown();
        }
        return ERR_OK;
    }
    fprintf(stderr, "E2EShutdown: hook %u\n", hook);
    char hold[32];
    snprintf(hold, sizeof(hold), "hold.%u", static_cast<unsigned>(hook));
    if (access(hold, F_OK) == 0) {
        fprintf(stderr, "E2EShutdown: holding in hook %u\n", hook);
        for (int i = 0; i < 6000 && access(hold, F_OK) == 0; ++i) usleep(10000);
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction});
}
