/*
 * Prepares a process for a fuzz target: a fake clock, a private temporary directory acting as the
 * device's file system, and components started either hook by hook or through the component
 * manager. TempDir creates the directory on first use and the other functions build their paths
 * from it. BringUpFiles builds on BringUpBase and opens the settings before it starts SysFile,
 * while StartComponentTable does its own set-up and hands the table to CMInit3. A start step that
 * fails prints a message and aborts, so callers have no error to handle.
 */
#include "FuzzSupport.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalTime.h"
#include "SysFileItf.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace velmora::fuzz {

namespace {

void RemoveTempDir() {
    // The error_code overload keeps a failed removal from throwing out of an exit handler, which
    // would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(TempDir(), ignored);
}

}  // namespace

void Fail(const char* what) {
    fprintf(stderr, "fuzz target: %s\n", what);
    // abort runs no atexit handlers, so RemoveTempDir is skipped and the directory stays on disk.
    abort();
}

RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) {
    return velmora::test::Component(entry).HookFunction(hook, 0, 0);
}

void MustRun(PF_COMPONENT_ENTRY entry, std::initializer_list<RTS_UI32> hooks) {
    for (RTS_UI32 hook : hooks) {
        const RTS_RESULT result = Hook(entry, hook);
        if (result != ERR_OK) {
            fprintf(stderr, "fuzz target: hook %u of a component failed with %d\n", static_cast<unsigned>(hook),
                    static_cast<int>(result));
            abort();
        }
    }
}

void StartComponentTable(const StaticComponentTable* pTable, std::string_view configuration) {
    // The initialiser runs on the first call only; a later call with another table or
    // configuration changes nothing.
    static const bool up = [&] {
        pal::fakeclock::Enable(1'000'000'000'000ull, false);
        pal::SetProgramDirectoryForTest(TempDir());
        pal::fs::SetDeviceRoot(TempDir());
        WriteTempFile("VelmoraControl.cfg", configuration);
        if (CMInit3(TempFile("VelmoraControl.cfg").c_str(), pTable, 0) != ERR_OK) Fail("the components do not start");
        return true;
    }();
    (void)up;
}

void BringUpBase() {
    static bool done = false;
    if (done) return;
    done = true;
    // Time stands still unless the target moves it: an input sees the same clock every run.
    pal::fakeclock::Enable(1'000'000'000'000ull, false);
    EnterTempDir();
    MustRun(CmpMemPool__Entry, {CH_PREINIT, CH_INIT});
    MustRun(CmpLog__Entry, {CH_PREINIT2});
}

const std::string& TempDir() {
    static const std::string path = [] {
        // In memory where the machine has it: the stores sync every file they write.
        std::error_code error;
        const char* base = std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
        // afterwards.
        std::string pattern = std::string(base) + "/velmora-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a temporary directory");
        return pattern;
    }();
    // Registered once path exists: exit handlers and static destructors run in reverse order, so
    // RemoveTempDir still finds path alive.
    static const bool removedAtExit = (atexit(RemoveTempDir), true);
    (void)removedAtExit;
    return path;
}

void EnterTempDir() {
    if (chdir(TempDir().c_str()) != 0) Fail("cannot enter the temporary directory");
}

std::string TempFile(std::string_view name) { return TempDir() + "/" + std::string(name); }

void WriteTempFile(std::string_view name, std::string_view content) {
    std::ofstream out(TempFile(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) Fail("cannot write a temporary file");
}

void OpenConfiguration(std::string_view name, std::string_view text) {
    WriteTempFile(name, text);
    // By the name the runtime reaches it by: below the device root once one is set.
    const std::string database = cmpsettings::testing::DeviceNameOf(TempFile(name));
    // The name has to be set before CH_INIT, the hook that starts the store on it.
    if (SettgSetDatabaseName(database.c_str()) != ERR_OK) Fail("cannot name the settings database");
    MustRun(CmpSettings__Entry, {CH_INIT});
}

// The hook's result is dropped, so unlike in MustRun a failure here does not stop the target.
void CloseConfiguration() { Hook(CmpSettings__Entry, CH_POSTEXIT); }

void BringUpFiles(std::string_view configuration) {
    static bool done = false;
    if (done) return;
    done = true;
    BringUpBase();
    pal::SetProgramDirectoryForTest(TempDir());
    pal::fs::SetDeviceRoot(TempDir());
    OpenConfiguration("VelmoraControl.cfg", configuration);
    MustRun(SysFile__Entry, {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3});
}

}  // namespace velmora::fuzz
