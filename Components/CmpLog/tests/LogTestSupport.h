// The loggers in a running component manager with a real configuration file: CmpMemPool,
// CmpSettings, CmpLog and CmpEventMgr, started in a temporary working directory.
#pragma once

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace logtest {

// Polls until the condition holds or the seconds have passed; whether it held.
template <typename Condition>
bool Within(int seconds, Condition condition) {
    // The steady clock keeps the deadline unaffected by changes to the system time. The condition
    // is tested before the deadline, so it runs at least once, even with zero seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A logger created by application code (logcreate); its handle.
inline RTS_HANDLE IecCreate(const char* name, RTS_UI32 maxEntries = 10, RTS_UI32 type = LT_TIMESTAMP_RTC) {
    // Starting from ERR_FAILED makes the expectation below fail if logcreate leaves the result
    // untouched.
    RTS_RESULT result = ERR_FAILED;
    LogIecOptions options{"", 1, type, 0xFFFFFFFF, maxEntries, 0, 0};
    // The copy stops one byte short of the array. The initialiser has zeroed the rest of Name, so
    // a longer name is cut but still terminated.
    strncpy(options.Name, name, sizeof(options.Name) - 1);
    logcreate_struct create{&options, &result, nullptr};
    logcreate(&create);
    EXPECT_EQ(result, ERR_OK) << name;
    return create.LogCreate;
}

// The table is a function-local static, so the returned pointer stays valid for the whole run. The
// row of null pointers marks its end.
inline const StaticComponentTable* Table() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {nullptr, nullptr, 0},
    };
    return table;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getcwd returns its own buffer on success, hence the pointer comparison. A failure stops
        // the test before the directory changes.
        ASSERT_EQ(getcwd(previous_, sizeof(previous_)), previous_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        // Covers tests that never called Exit, including those whose start failed.
        if (running_) CMExit();
        // Leaves the temporary directory before the destructor of dir_ runs, which happens after
        // TearDown.
        EXPECT_EQ(chdir(previous_), 0);
    }

    // Starts with a configuration file holding these lines (none: no file at all).
    RTS_RESULT Start(const std::string& configuration = "", const StaticComponentTable* table = Table()) {
        // Set before CMInit3, so that TearDown also calls CMExit after a start that returned an
        // error.
        running_ = true;
        if (configuration.empty()) return CMInit3(nullptr, table, CM_INIT_NO_CONFIGURATION_REQUIRED);
        dir_.write("Runtime.cfg", configuration);
        return CMInit3(cmpsettings::testing::DeviceNameOf(dir_.file("Runtime.cfg")).c_str(), table, 0);
    }
    void Exit() {
        // Cleared first, so that TearDown does not call CMExit a second time.
        running_ = false;
        CMExit();
    }

    static std::vector<std::string> Texts(RTS_HANDLE hLogger = STD_LOGGER) {
        std::vector<std::string> texts;
        // Each text is copied into a string of its own, so the result does not depend on the
        // temporary entry list.
        for (const LogEntry& e : Entries(hLogger)) texts.emplace_back(e.InfoText);
        return texts;
    }
    static std::vector<LogEntry> Entries(RTS_HANDLE hLogger = STD_LOGGER) { return cmplog::testing::Entries(hLogger); }
    static size_t Count(const std::string& text, RTS_HANDLE hLogger = STD_LOGGER) {
        return cmplog::testing::EntriesWith(text, hLogger).size();
    }
    // A logger with its own ring.
    static RTS_HANDLE Create(const char* name, RTS_UI32 maxEntries, RTS_UI32 type = LT_TIMESTAMP_MS,
                             RTS_UI32 filter = 0xFFFFFFFF) {
        // Value initialisation zeroes Name, which keeps the shortened strncpy below terminated.
        LogOptions options{};
        strncpy(options.Name, name, sizeof(options.Name) - 1);
        options.bEnable = 1;
        options.Type = type;
        options.Filter = filter;
        options.MaxEntries = maxEntries;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = LogCreate(&options, &result);
        EXPECT_EQ(result, ERR_OK) << name;
        return h;
    }

    velmora::test::TestDir dir_;
    char previous_[4096] = "";
    bool running_ = false;
};

}  // namespace logtest
