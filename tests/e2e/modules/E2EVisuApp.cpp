// A component in a module for the end-to-end tests of the visualisation service group: it plays an
// application's visualisation in the running program until a download can bring the test
// application there. At the end of the start it creates the application "VisuApp" and announces
// its download (as the application manager does, so the visualisation handler makes its event
// queue), then runs the test application's own visualisation code (tests/apps/TestAppVisu.c,
// compiled into this module; the large-frame variant in E2EVisuAppLarge) every 50 ms on a thread,
// its IEC functions found by name as a download links them.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "IecApp.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// The test application's visualisation (C).
extern "C" {
void TestAppVisuTask(void* pParams);
void TestAppVisuGlobalInit(void);
char __iec_application_name[IEC_APP_NAME_SIZE] = "VisuApp";
#define VISU_SLOT(name) extern IEC_FUNCTION_CELL __iecx_##name;
VISU_SLOT(vishhavetomanageclients)
VISU_SLOT(vishhavetomanageclients2)
VISU_SLOT(vishsetclientdata)
VISU_SLOT(vishgetclientid)
VISU_SLOT(vishconfigureeventbuffer)
VISU_SLOT(vishgetcurrentevent)
VISU_SLOT(vishgetcurrentevent2)
VISU_SLOT(vishfillcurrentevent)
VISU_SLOT(vishremovecurrentevent)
VISU_SLOT(vishbufferprintf)
VISU_SLOT(vishbufferprintfw)
VISU_SLOT(vishprintf)
VISU_SLOT(vishprintfw)
VISU_SLOT(vishwritevalueifvalid)
VISU_SLOT(vishstartvisu)
VISU_SLOT(bmppoolregister)
VISU_SLOT(bmppoolunregister)
#undef VISU_SLOT
}

namespace {

constexpr RTS_UI32 kCmpId = 0x7E03;
cmpframe::CmLink s_cm;
std::atomic<bool> s_stop{false};
std::thread s_thread;

#define VISU_ROW(name) {#name, &__iecx_##name}
const struct {
    const char* name;
    IEC_FUNCTION_CELL* slot;
} kSlots[] = {VISU_ROW(vishhavetomanageclients), VISU_ROW(vishhavetomanageclients2), VISU_ROW(vishsetclientdata),
              VISU_ROW(vishgetclientid), VISU_ROW(vishconfigureeventbuffer), VISU_ROW(vishgetcurrentevent),
              VISU_ROW(vishgetcurrentevent2), VISU_ROW(vishfillcurrentevent), VISU_ROW(vishremovecurrentevent),
              VISU_ROW(vishbufferprintf), VISU_ROW(vishbufferprintfw), VISU_ROW(vishprintf), VISU_ROW(vishprintfw),
              VISU_ROW(vishwritevalueifvalid), VISU_ROW(vishstartvisu), VISU_ROW(bmppoolregister),
              VISU_ROW(bmppoolunregister)};
#undef VISU_ROW

template <typename T>
T Native(const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    if (s_cm.record.CMGetAPI2(pszName, &pf, 0, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<T>(pf);
}

// Links the slots as a download does; false when one is missing.
bool Link() {
    for (const auto& s : kSlots) {
        RTS_VOID_FCTPTR pf = nullptr;
        if (s_cm.record.CMGetAPI2(s.name, &pf, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0) != ERR_OK || pf == nullptr) {
            fprintf(stderr, "E2EVisuApp: %s is missing\n", s.name);
            return false;
        }
        *s.slot = reinterpret_cast<IEC_FUNCTION_CELL>(pf);
    }
    return true;
}

// The application's record and its download announcement.
bool Download() {
    auto create = Native<ApplicationRecord* (*)(const char*, const char*, RTS_RESULT*)>("AppCreateApplication");
    auto open = Native<RTS_HANDLE (*)(RTS_UI32, RTS_UI32, RTS_RESULT*)>("EventOpen");
    auto post = Native<RTS_RESULT (*)(RTS_HANDLE, RTS_UI16, RTS_UI16, void*)>("EventPost2");
    auto close = Native<RTS_RESULT (*)(RTS_HANDLE)>("EventClose");
    if (create == nullptr || open == nullptr || post == nullptr || close == nullptr) return false;
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = create(__iec_application_name, nullptr, &result);
    const RTS_HANDLE hEvent = open(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, &result);
    if (pApp == nullptr || hEvent == RTS_INVALID_HANDLE) return false;
    AppEventParamApp param{pApp};
    result = post(hEvent, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    close(hEvent);
    return result == ERR_OK;
}

void Cycles() {
    IecTaskDesc desc{};
    desc.pszName = "VisuTask";
    IecTaskCodeParams params{&desc, nullptr, nullptr, 0};
    while (!s_stop.load()) {
        TestAppVisuTask(&params);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT_FINISHED) {
        const bool ready = Link() && Download();
        fprintf(stderr, "E2EVisuApp: %s\n", ready ? "visualisation runs" : "no visualisation");
        if (ready) {
            TestAppVisuGlobalInit();
            s_stop.store(false);
            s_thread = std::thread(Cycles);
        }
    } else if (hook == CH_EXIT_COMM) {
        s_stop.store(true);
        if (s_thread.joinable()) s_thread.join();
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction});
}
