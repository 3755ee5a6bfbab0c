// The exception dispatcher as the runtime starts it (entered, CH_PREINIT and CH_INIT2: during
// start-up every thread uses the start-up anchor, so try frames work on the test's thread), a
// listener on its "raised" event that counts what the operators raise, and the default logger,
// whose entries the tests read.
#pragma once

#include "SysInternalLibItf.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "SysExceptItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace sysinttest {

inline std::atomic<int> g_raised{0};
inline std::atomic<RTS_UI32> g_lastCode{0};

inline void OnRaised(EventParameter* p) {
    if (p == nullptr || p->pParameter == nullptr) return;
    g_lastCode = static_cast<EVTPARAM_SysExcept*>(p->pParameter)->ulCode;
    ++g_raised;
}

inline RTS_RESULT AcceptRegistration(const void*, RTS_VOID_FCTPTR, RTS_UI32, RTS_UI32) { return ERR_OK; }

inline void StartDispatcher() {
    static const bool started = [] {
        static ComponentEntryRecord pools{};
        EXPECT_EQ(CmpMemPool__Entry(&pools), ERR_OK);
        EXPECT_EQ(pools.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        EXPECT_EQ(pools.HookFunction(CH_INIT, 0, 0), ERR_OK);
        static ComponentEntryRecord log{};
        EXPECT_EQ(CmpLog__Entry(&log), ERR_OK);
        EXPECT_EQ(log.HookFunction(CH_PREINIT2, 0, 0), ERR_OK);

        static ComponentEntryRecord record{};
        record.CMRegisterAPI = AcceptRegistration;
        EXPECT_EQ(SysExcept__Entry(&record), ERR_OK);
        EXPECT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        EXPECT_EQ(record.HookFunction(CH_INIT2, 0, 0), ERR_OK);
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hRaised = EventOpen(EVT_SysExceptRaised, CMPID_SysExcept, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(EventRegisterCallbackFunction(hRaised, OnRaised, 0), ERR_OK);
        return true;
    }();
    (void)started;
}

// Entries of the default logger from SysInternalLib whose text contains the needle.
inline int Logged(const std::string& needle) {
    int count = 0;
    for (const LogEntry& entry : cmplog::testing::EntriesWith(needle)) {
        if (entry.CmpId != CMPID_SysInternalLib) continue;
        EXPECT_EQ(entry.ClassId, static_cast<RTS_UI32>(LOG_EXCEPTION));
        EXPECT_EQ(entry.ErrorId, 1u);
        EXPECT_EQ(entry.InfoId, 1u);
        ++count;
    }
    return count;
}

class ExceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartDispatcher();
        g_raised = 0;
        g_lastCode = 0;
    }
    static int Raised() { return g_raised.load(); }
    static RTS_UI32 LastCode() { return g_lastCode.load(); }
};

}  // namespace sysinttest
