// A started SysFile on a real configuration file, with a temporary directory as the device
// root and the program directory: nothing outside it is touched.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "SysFileInternal.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace sysfiletest {

// Drives the file component through its start-up and shutdown hooks inside a test and records the
// open and close events it raises. A test calls Start with configuration text, which writes the
// settings and then runs the hooks; Stop undoes this and also runs from TearDown. The event
// callbacks are free functions, so they reach their records through one shared log, which SetUp
// empties before each test. The mapping helpers turn names into paths, while the host helpers look
// at the result on disk.
inline ComponentEntryRecord& FileEntry() { return velmora::test::Component(SysFile__Entry); }

// Records the open and close events of SysFile.
struct EventLog {
    struct Open {
        RTS_HANDLE hFile;
        std::string name;
        SysFileAccessMode am;
    };
    std::vector<Open> opens;
    std::vector<RTS_HANDLE> closes;
};
// A static inside an inline function is one object for the whole program, so callbacks and tests
// in different source files see the same log.
inline EventLog& Events() {
    static EventLog log;
    return log;
}
inline void OnOpen(EventParameter* p) {
    auto* param = static_cast<EVTPARAM_SysFileOpen*>(p->pParameter);
    // The path is copied into a std::string, so the record outlives the event's parameter; pszPath
    // must not be null here.
    Events().opens.push_back({param->hFile, param->pszPath, param->am});
}
inline void OnClose(EventParameter* p) {
    Events().closes.push_back(static_cast<EVTPARAM_SysFileClose*>(p->pParameter)->hFile);
}

class SysFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static runs the pool hooks once per process, at the first test; later tests only
        // check the stored result.
        static bool poolsReady = velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
        ASSERT_TRUE(poolsReady);
        pal::SetProgramDirectoryForTest(dir.path());
        pal::fs::SetDeviceRoot(dir.path());
        sysfile::ResetOsPathState();
        Events() = EventLog();
    }

    void TearDown() override {
        // Stop comes first so that the exit hooks still run with the temporary directory as device
        // root.
        Stop();
        pal::fs::SetDeviceRoot("");
    }

    // Writes the configuration file and runs SysFile's start-up hooks on it.
    void Start(const std::string& sysFileSection, const std::string& otherSections = "") {
        OpenSettings(sysFileSection, otherSections);
        StartHooks();
    }

    void OpenSettings(const std::string& sysFileSection, const std::string& otherSections = "") {
        // Passing "A=1" and "[X]\nB=2" gives "[SysFile]\nA=1\n[X]\nB=2\n", so other sections must
        // bring their own header.
        ASSERT_EQ(cmpsettings::testing::OpenConfiguration(
                      dir, "VelmoraControl.cfg", "[SysFile]\n" + sysFileSection + "\n" + otherSections + "\n"),
                  ERR_OK);
    }

    void StartHooks() {
        sysfile::ResetOsPathState();
        sysfile::ResetLogRotation();
        // Both events exist before the first hook runs and are deleted only after the last exit
        // hook.
        transferEvent_ = EventCreate(SYSFILE_EVT_FILETRANSFER, SYSFILE_CMPID_FILETRANSFER, nullptr);
        resetEvent_ = EventCreate(SYSFILE_EVT_APP_RESET_ALL, SYSFILE_CMPID_APP, nullptr);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) {
            ASSERT_EQ(FileEntry().HookFunction(hook, 0, 0), ERR_OK) << "hook " << hook;
        }
        RTS_HANDLE open = EventOpen(EVT_SysFileOpen, CMPID_SysFile, nullptr);
        RTS_HANDLE close = EventOpen(EVT_SysFileClose, CMPID_SysFile, nullptr);
        ASSERT_NE(open, RTS_INVALID_HANDLE);
        // Registered after the hooks, so files opened during start-up do not appear in the log.
        EventRegisterCallbackFunction(open, OnOpen, 0);
        EventRegisterCallbackFunction(close, OnClose, 0);
        started_ = true;
    }

    // Runs SysFile's exit hooks and closes the configuration (a following Start reads a new one).
    void Stop() {
        // The flag keeps the exit hooks from running twice when a test calls Stop itself and
        // TearDown calls it again.
        if (started_) {
            started_ = false;
            for (RTS_UI32 hook : {CH_EXIT3, CH_EXIT2, CH_EXIT}) FileEntry().HookFunction(hook, 0, 0);
            EventDelete(transferEvent_);
            EventDelete(resetEvent_);
        }
        cmpsettings::testing::CloseConfiguration();
    }

    std::string Map(const char* name, RTS_RESULT expected = ERR_OK) {
        char out[300];
        // EXPECT is used because ASSERT cannot return from a function that yields a value.
        EXPECT_EQ(SysFileGetFullPath(name, out, sizeof(out)), expected) << name;
        return out;
    }
    std::string IecMap(const char* name) {
        char out[300];
        EXPECT_EQ(SysFileMapPath(name, 0, out, sizeof(out), SYSFILE_LIST_IECPATH), ERR_OK) << name;
        return out;
    }

    // Host path of a device name below the device root.
    std::string Host(const std::string& name) const { return dir.path() + "/" + name; }
    bool IsDir(const std::string& name) const { return std::filesystem::is_directory(Host(name)); }

    RTS_HANDLE transferEvent_ = RTS_INVALID_HANDLE;
    RTS_HANDLE resetEvent_ = RTS_INVALID_HANDLE;
    bool started_ = false;
    velmora::test::TestDir dir;
};

}  // namespace sysfiletest
