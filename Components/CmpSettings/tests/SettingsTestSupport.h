// A configuration store on real files in a temporary directory, which is also the working
// directory (relative names such as "Master.cfg" and split databases resolve there).
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpSettingsFile.h"
#include "CmpSettingsItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

namespace settingstest {

inline ComponentEntryRecord& SettingsEntry() {
    static ComponentEntryRecord record = [] {
        ComponentEntryRecord r{};
        CmpSettings__Entry(&r);
        return r;
    }();
    return record;
}

// Counts the files the store rewrites.
inline std::atomic<int>& Rewrites() {
    static std::atomic<int> count{0};
    return count;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool poolsLocked = [] {
            ComponentEntryRecord pool{};
            CmpMemPool__Entry(&pool);
            return pool.HookFunction(CH_PREINIT, 0, 0) == ERR_OK && pool.HookFunction(CH_INIT, 0, 0) == ERR_OK;
        }();
        ASSERT_TRUE(poolsLocked);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previousDir_ = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        Rewrites() = 0;
        settingsfile::SetBeforeRenameHook([](const char*, const char*) { ++Rewrites(); });
    }

    void TearDown() override {
        while (SettgEndUpdate() != ERR_NOT_INITIALIZED) {
        }
        SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
        SettgSetOptions(0);
        settingsfile::SetBeforeRenameHook(nullptr);
        settingsfile::SetUseNamedScratchForTest(false);
        EXPECT_EQ(chdir(previousDir_.c_str()), 0);
    }

    // Writes the main configuration and opens the store on it, as the component manager does.
    void Open(const std::string& text, const std::string& name = "main.cfg") {
        dir.write(name, text);
        ASSERT_EQ(SettgSetDatabaseName(name.c_str()), ERR_OK);
        ASSERT_EQ(SettingsEntry().HookFunction(CH_INIT, 0, 0), ERR_OK);
    }

    std::string File(const std::string& name = "main.cfg") const { return dir.read(name); }

    std::string Get(const char* section, const char* key, RTS_RESULT expected = ERR_OK) {
        char value[256];
        RTS_I32 len = sizeof(value);
        EXPECT_EQ(SettgGetStringValue(section, key, value, &len, "<default>", 0), expected) << section << "." << key;
        return value;
    }

    RTS_RESULT Set(const char* section, const char* key, const char* value) {
        return SettgSetStringValue(section, key, value, static_cast<RTS_I32>(std::string(value).size()));
    }

    velmora::test::TestDir dir;

private:
    std::string previousDir_;
};

}  // namespace settingstest
