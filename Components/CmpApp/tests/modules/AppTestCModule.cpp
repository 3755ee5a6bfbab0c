// A C module for the application manager's tests: the native component a download brings. It
// counts its init and exit hooks (read through apptestcmodule_hooks_CEXT: only functions of that form of a C module are found by name), offers
// an IEC function that applications may link (C-module functions carry "_CEXT" in their name),
// and refuses its exit while the environment variable APPTEST_CMODULE_REFUSE_EXIT is set.
#include "CmpFrame.h"

#include <cstdlib>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E10;
cmpframe::CmLink s_cm;
RTS_UI32 s_inits = 0;
RTS_UI32 s_exits = 0;

struct Hooks {
    RTS_UI32 inits;
    RTS_UI32 exits;
};

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT) ++s_inits;
    if (hook == CH_EXIT) {
        ++s_exits;
        if (getenv("APPTEST_CMODULE_REFUSE_EXIT") != nullptr) return ERR_FAILED;
    }
    return ERR_OK;
}

void AppTestCModuleHooks(Hooks* pHooks) { *pHooks = Hooks{s_inits, s_exits}; }

struct AddParams {
    RTS_UI32 a;
    RTS_UI32 b;
    RTS_UI32 result;
};
void apptestcmodule_add_CEXT(AddParams* p) { p->result = p->a + p->b; }

const ApiExportRow s_iecTable[] = {
    {reinterpret_cast<RTS_VOID_FCTPTR>(&apptestcmodule_add_CEXT), "apptestcmodule_add_CEXT", 0, 0},
    {nullptr, nullptr, 0, 0},
};
const ApiExportRow s_nativeTable[] = {
    {reinterpret_cast<RTS_VOID_FCTPTR>(&AppTestCModuleHooks), "apptestcmodule_hooks_CEXT", 0, 0},
    {nullptr, nullptr, 0, 0},
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction});
}
