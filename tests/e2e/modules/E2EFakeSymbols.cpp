// A component in a module for the end-to-end tests of symbolic variable access: it creates the
// application "App1" and registers the test suite's fake symbol configuration for it, as an
// application's initialisation code does, through the runtime's IEC functions that it finds by
// name. The configuration goes again before the tasks end; then every handle it was asked about
// that it never handed out is printed ("E2EFakeSymbols: never handed out: <method> <handle>").
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpFrame.h"
#include "FakeSymbols.h"

#include <cstdio>
#include <memory>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E04;

cmpframe::CmLink s_cm;
IEC_FUNCTION s_registerBase = nullptr;
IEC_FUNCTION s_unregister = nullptr;
IEC_FUNCTION s_invalidate = nullptr;
decltype(&AppCreateApplication) s_createApplication = nullptr;
std::unique_ptr<velmora::test::FakeSymbols> s_symbols;

template <typename T>
void Bind(const char* name, T& slot, RTS_UI32 flags) {
    RTS_VOID_FCTPTR f = nullptr;
    slot = s_cm.record.CMGetAPI2(name, &f, flags | CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK ? reinterpret_cast<T>(f)
                                                                                              : nullptr;
}

RTS_RESULT ImportFunctions() {
    Bind("iecvaraccregisterinstancebase", s_registerBase, CM_IMPORT_EXTERNAL_LIB_FUNCTION);
    Bind("iecvaraccunregisterinstance", s_unregister, CM_IMPORT_EXTERNAL_LIB_FUNCTION);
    Bind("iecvaraccinvalidatenode", s_invalidate, CM_IMPORT_EXTERNAL_LIB_FUNCTION);
    Bind("AppCreateApplication", s_createApplication, 0);
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (hook) {
        case CH_INIT_TASKS: {
            if (s_registerBase == nullptr || s_createApplication == nullptr) {
                fprintf(stderr, "E2EFakeSymbols: the runtime has no symbolic variable access\n");
                return ERR_OK;
            }
            RTS_RESULT result = ERR_FAILED;
            s_createApplication("App1", nullptr, &result);
            s_symbols = std::make_unique<velmora::test::FakeSymbols>();
            fprintf(stderr, "E2EFakeSymbols: application %u, configuration registered %u\n", result,
                    s_symbols->Register());
            return ERR_OK;
        }
        case CH_EXIT_TASKS:
            if (s_symbols != nullptr) {
                for (const std::string& stranger : s_symbols->Strangers()) {
                    fprintf(stderr, "E2EFakeSymbols: never handed out: %s\n", stranger.c_str());
                }
            }
            s_symbols.reset();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

namespace velmora::test {

void FakeRegisterCall(FakeRegistration, iecvaraccregisterinstance_struct* p) {
    if (s_registerBase != nullptr) s_registerBase(p);
}

void FakeUnregisterCall(iecvaraccunregisterinstance_struct* p) {
    if (s_unregister != nullptr) s_unregister(p);
}

void FakeInvalidateCall(iecvaraccinvalidatenode_struct* p) {
    if (s_invalidate != nullptr) s_invalidate(p);
}

}  // namespace velmora::test

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
