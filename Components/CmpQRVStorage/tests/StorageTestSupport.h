// What the storage library's tests share: the runtime with the library, databases in its IEC
// file directory made and read by the sqlite3 tool, and a fixture that restores the settings and
// tears SQLite down after each test.
#pragma once

#include "CmpQRVStorageItf.h"
#include "StoragePrivate.h"

#include "CMItf.h"
#include "CmpSettingsItf.h"
#include "FakeClockTicker.h"
#include "PalTime.h"
#include "QrvTestSupport.h"
#include "SysFileItf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace storagetest {

namespace fs = std::filesystem;

// A child process of a test (the test program started again for one test) runs in the directory of
// its parent's runtime, named by this variable; empty for the test program itself.
inline constexpr const char* kChildDirectoryVariable = "VELMORA_STORAGE_TEST_PARENT_DIR";
inline std::string ChildDirectory() {
    const char* directory = getenv(kChildDirectoryVariable);
    return directory != nullptr ? directory : "";
}

inline velmora::test::IecRuntime& Rt() {
    static std::unique_ptr<velmora::test::IecRuntime> runtime;
    if (!runtime) {
        // The runtime's clock follows real time and a test may move it ahead (never back).
        velmora::test::StartFakeClockFollowingRealTime();
        std::vector<StaticComponentTable> components = qrvtest::LibraryComponents();
        components.push_back({"CmpQRVStorage", CmpQRVStorage__Entry, 0});
        runtime = std::make_unique<velmora::test::IecRuntime>(
            velmora::test::IecRuntimeOptions{.config = "", .components = components, .directory = ChildDirectory()});
        EXPECT_TRUE(runtime->Started()) << runtime->Error();
        // Ends with the program: the runtime's exit runs the teardown.
        static struct Ender {
            ~Ender() { runtime.reset(); }
        } ender;
    }
    return *runtime;
}

// The host file of a name as IEC code names it.
inline std::string HostOf(const std::string& name) {
    char mapped[512] = {};
    EXPECT_EQ(SysFileGetIecPath2(name.c_str(), SYSFILE_TYPE_FILE, mapped, sizeof(mapped)), ERR_OK);
    const std::string m = mapped;
    return m.empty() || m[0] == '/' ? m : Rt().Path() + "/" + m;
}

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Runs SQL with the sqlite3 tool on the host file; its output and errors.
inline std::string Cli(const std::string& host, const std::string& sql) {
    const std::string script = host + ".sql";
    std::ofstream(script, std::ios::trunc) << sql << "\n";
    std::string out = Shell("sqlite3 -batch '" + host + "' < '" + script + "' 2>&1");
    fs::remove(script);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A fresh database in the IEC file directory made by the sqlite3 tool; answers the IEC name.
inline std::string MakeDb(const std::string& name, const std::string& sql = "CREATE TABLE t(a INTEGER, b TEXT);") {
    Rt();
    const std::string host = HostOf(name);
    fs::create_directories(fs::path(host).parent_path());
    fs::remove(host);
    fs::remove(host + "-journal");
    EXPECT_EQ(Cli(host, sql), "");
    return name;
}

inline STI_STORAGE Open(const std::string& name, QRV_RESULT expected = 0, bool readOnly = false) {
    QRV_RESULT result = -1;
    STI_STORAGE s = STI_StorageOpenFile(name.c_str(), readOnly ? 1 : 0, &result);
    EXPECT_EQ(result, expected) << name;
    return s;
}

inline sqlite3* Connection(STI_STORAGE s) {
    return static_cast<stistorage::Storage*>(stistorage::testing::RecordOf(s))->connection;
}

// Whether some process holds the byte SQLite's writers lock, looked at without taking it.
inline bool ReservedByAnother(const std::string& host) {
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000001;
    probe.l_len = 1;
    const bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

// Calls an IEC function of this runtime resolved by name, as a download links it.
template <typename Record>
void Iec(const char* pszName, Record* pRecord) {
    Rt();
    RTS_VOID_FCTPTR f = nullptr;
    EXPECT_EQ(CMGetAPI2(pszName, &f, CM_IMPORT_EXTERNAL_LIB_FUNCTION, 0, 0), ERR_OK) << pszName;
    if (f != nullptr) reinterpret_cast<void (*)(Record*)>(f)(pRecord);
}

inline size_t Count(const std::string& needle) { return qrvtest::Logged(CMPID_CmpQRVStorage, needle).size(); }

inline void SetSetting(const char* key, RTS_I32 value) {
    ASSERT_EQ(SettgSetIntValue(STI_SETTINGS_SECTION, key, value, 0), ERR_OK);
}

// Back to the default settings and a fresh set-up at the next open.
class Storage : public ::testing::Test {
protected:
    void SetUp() override { Rt(); }
    void TearDown() override {
        for (const char* key : {STI_KEY_HEAP_MB, STI_KEY_NO_DYNAMIC}) {
            SettgSetIntValue(STI_SETTINGS_SECTION, key, key == STI_KEY_HEAP_MB ? 3 : 0, 0);
        }
        stistorage::Teardown();
    }
};


}  // namespace storagetest
