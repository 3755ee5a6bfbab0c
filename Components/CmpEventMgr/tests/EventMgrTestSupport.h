// The event manager in a running component manager: CmpMemPool (pools with lock-free readers),
// CmpLog (the entries the manager writes), CmpEventMgr itself, the tasks and exceptions that
// protect IEC callbacks, and a stand-in of the application manager that offers the two
// functions the manager imports by name.
#pragma once

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "PalTime.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace eventmgrtest {

// The stand-in application: one memory area; IEC callbacks whose cell lies in it belong to it.
struct FakeApplication {
    alignas(16) RTS_UINTPTR memory[16];
};
inline FakeApplication g_app;
inline RTS_HANDLE g_appExitedEvent = RTS_INVALID_HANDLE;

namespace fakeapp {
inline bool InApp(const void* p) {
    auto at = reinterpret_cast<const RTS_UINTPTR*>(p);
    return at >= g_app.memory && at < g_app.memory + 16;
}
inline RTS_HANDLE AppGetApplicationByAreaAddress(void* pAddress, RTS_RESULT* pResult) {
    RtsSetResult(pResult, InApp(pAddress) ? ERR_OK : 1);
    return InApp(pAddress) ? static_cast<RTS_HANDLE>(&g_app) : nullptr;
}
inline RTS_I32 AppHasAddress2(RTS_HANDLE hApplication, const void* pAddress, RTS_I32 /*bWithParents*/) {
    return hApplication == &g_app && InApp(pAddress) ? 1 : 0;
}
inline cmpframe::CmLink& Link() {
    static cmpframe::CmLink link;
    return link;
}
inline RTS_RESULT Export() {
    static const ApiExportRow rows[] = {
        RTS_EXPORT_ROW(AppGetApplicationByAreaAddress, 0, 0),
        RTS_EXPORT_ROW(AppHasAddress2, 0, 0),
        RTS_EXPORT_END,
    };
    return Link().RegisterExports(nullptr, rows);
}
inline RTS_UI32 Version() { return RTS_CMP_VERSION; }
// Creates the application manager's "after exit" event before the event manager opens it.
inline RTS_RESULT Hook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT) g_appExitedEvent = EventCreate(0x1000F, 2, nullptr);
    if (hook == CH_EXIT && g_appExitedEvent != RTS_INVALID_HANDLE) {
        EventDelete(g_appExitedEvent);
        g_appExitedEvent = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}
inline RTS_RESULT Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, Link(), {0x7E01, Export, Version, Hook});
}
}  // namespace fakeapp

class EventMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const StaticComponentTable table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"SysCpuHandling", SysCpuHandling__Entry, 1},
            {"SysTask", SysTask__Entry, 1},
            {"SysExcept", SysExcept__Entry, 1},
            {"FakeApp", fakeapp::Entry, 0},
            {nullptr, nullptr, 0},
        };
        ASSERT_EQ(CMInit3(nullptr, table, CM_INIT_NO_CONFIGURATION_REQUIRED), ERR_OK);
    }
    void TearDown() override {
        CMExit();
        pal::fakeclock::Disable();
    }

    // Texts of the default logger's entries that contain the given text.
    static std::vector<LogEntry> Logged(const std::string& text) { return cmplog::testing::EntriesWith(text); }

    static RTS_UI32 Registered(RTS_HANDLE h) { return EventRegisteredCallbacks(h, nullptr); }
    static void CommCycle() { CMCallHook(CH_COMM_CYCLE, 0, 0, 0); }
};

}  // namespace eventmgrtest
