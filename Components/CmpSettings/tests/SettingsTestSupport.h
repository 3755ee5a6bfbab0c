// A configuration store on real files in a temporary directory, which is also the program
// directory (relative names such as "Master.cfg" and split databases resolve there).
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpSettingsFile.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "PalProgram.h"
#include "ComponentRecords.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <unistd.h>

namespace settingstest {

inline ComponentEntryRecord& SettingsEntry() { return velmora::test::Component(CmpSettings__Entry); }

// Counts the files the store rewrites.
inline std::atomic<int>& Rewrites() {
    static std::atomic<int> count{0};
    return count;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool poolsLocked = velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
        ASSERT_TRUE(poolsLocked);
        previousDir_ = pal::ProgramDirectory();
        pal::SetProgramDirectoryForTest(dir.path());
        Rewrites() = 0;
        settingsfile::SetBeforeRenameHook([](const char*, const char*) { ++Rewrites(); });
    }

    void TearDown() override {
        while (SettgEndUpdate() != ERR_NOT_INITIALIZED) {
        }
        cmpsettings::testing::CloseConfiguration();
        SettgSetOptions(0);
        settingsfile::SetBeforeRenameHook(nullptr);
        settingsfile::SetUseNamedScratchForTest(false);
        pal::SetProgramDirectoryForTest(previousDir_);
    }

    // Writes the main configuration and opens the store on it, as the component manager does.
    void Open(const std::string& text, const std::string& name = "main.cfg") {
        dir.write(name, text);
        // By the name as given: relative names resolve in the program directory.
        ASSERT_EQ(cmpsettings::testing::OpenDatabase(name.c_str()), ERR_OK);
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
