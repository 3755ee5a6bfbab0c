/*
 * Checks how the system driver is registered, activated, opened and released, using a registry and
 * a device manager of the test's own in a temporary directory. Each test starts with an old
 * boot-time registration and without a driver file; a test that needs the driver installs it
 * before loading. LoadSystemDriver returns an activation and a device handle, and
 * ReleaseSystemDriver takes both back.
 */
#include "Shell.h"

#include "DebugOutCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmora::shell;
using velmora::test::DebugOutCapture;
using velmora::test::TestDir;

namespace {

constexpr const char* kNoHardware = "Could not load SysDrvZQCE! No Hardware access";

class ShellDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registry_.Open(dir_.path()), ERR_OK);
        // A registration for boot-time loading, as an older installation leaves it.
        ASSERT_EQ(registry_.Seed("[Drivers\\BuiltIn\\ZQDriver]\n"
                                 "\"Dll\"=sz:\"SysDrvZQCE.dll\"\n\"Prefix\"=sz:\"LZS\"\n"
                                 "\"Order\"=dword:00000004\n\"Index\"=dword:00000000\n"),
                  ERR_OK);
    }

    // Puts the test driver under the file name that the loader looks for, in the directory that
    // the tests pass as the program's.
    void InstallDriver() {
        std::filesystem::copy_file(std::string(VELMORA_BIN_DIR) + "/ShellTestDriver.dll", dir_.file(kDriverFileName));
    }

    // The order matters: the device manager is built on the registry, and the registry works in
    // this directory, so each is destroyed before what it uses.
    TestDir dir_;
    pal::Registry registry_;
    pal::DeviceManager devices_{registry_};
};

}  // namespace

TEST_F(ShellDriver, WithoutTheDriverFileTheRuntimeRunsWithoutHardwareAccess) {
    // Set up before the load, so that the message written during it is caught.
    DebugOutCapture out;
    DriverHandles handles = LoadSystemDriver(registry_, devices_, dir_.path());
    EXPECT_EQ(handles.activation, RTS_INVALID_HANDLE);
    EXPECT_EQ(handles.device, RTS_INVALID_HANDLE);
    EXPECT_NE(out.text().find(kNoHardware), std::string::npos) << out.text();

    // The registration is written all the same, with the driver next to the program ...
    EXPECT_FALSE(registry_.KeyExists(kBuiltInDriverKey));
    auto dll = registry_.Lookup(kDriverKey, "Dll");
    ASSERT_TRUE(dll.has_value());
    EXPECT_EQ(dll->type, pal::kRegSz);
    const std::string path = dir_.path() + "/SysDrvZQCE.dll";
    EXPECT_EQ(pal::RegDecodeString(dll->data), path);
    // Two bytes for each character and for the terminating zero: a path of 20 characters takes 42
    // bytes.
    EXPECT_EQ(dll->data.size(), (path.size() + 1) * 2);  // with its terminating zero
    auto prefix = registry_.Lookup(kDriverKey, "Prefix");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(pal::RegDecodeString(prefix->data), "LZS");
    // Both start with values other than the expected 4 and 0, so a query that writes nothing
    // cannot pass.
    RTS_UI32 order = 0, index = 7;
    pal::RegKeyHandle key = nullptr;
    ASSERT_EQ(registry_.OpenKey(pal::kRegRoot, kDriverKey, &key), ERR_OK);
    EXPECT_EQ(registry_.QueryDword(key, "Order", &order), ERR_OK);
    EXPECT_EQ(registry_.QueryDword(key, "Index", &index), ERR_OK);
    registry_.CloseKey(key);
    EXPECT_EQ(order, 4u);
    EXPECT_EQ(index, 0u);

    // ... and persisted at once.
    pal::Registry reread;
    // A second registry object reads the directory while the first is still open, so it sees only
    // what has already reached the file.
    ASSERT_EQ(reread.Open(dir_.path()), ERR_OK);
    EXPECT_TRUE(reread.KeyExists(kDriverKey));
    EXPECT_FALSE(reread.KeyExists(kBuiltInDriverKey));
}

TEST_F(ShellDriver, TheDriverIsActivatedOpenedAndGivenBack) {
    InstallDriver();
    DebugOutCapture out;
    DriverHandles handles = LoadSystemDriver(registry_, devices_, dir_.path());
    ASSERT_NE(handles.activation, RTS_INVALID_HANDLE);
    ASSERT_NE(handles.device, RTS_INVALID_HANDLE);
    EXPECT_EQ(out.text().find(kNoHardware), std::string::npos);
    pal::DeviceInfo info;
    ASSERT_EQ(devices_.GetDeviceInfo(handles.activation, &info), ERR_OK);
    // The registered prefix "LZS", the index 0 and a colon.
    EXPECT_EQ(info.name, "LZS0:");
    EXPECT_EQ(info.dllPath, dir_.path() + "/SysDrvZQCE.dll");
    EXPECT_EQ(info.openCount, 1u);

    // Takes the handles by reference and sets both to invalid, so the caller keeps no stale ones.
    ReleaseSystemDriver(devices_, handles);
    EXPECT_EQ(handles.activation, RTS_INVALID_HANDLE);
    EXPECT_EQ(handles.device, RTS_INVALID_HANDLE);
    RTS_HANDLE found = RTS_INVALID_HANDLE;
    // The device can no longer be found by name, so it was deactivated and not merely closed.
    EXPECT_NE(devices_.FindDevice("LZS0:", &found), ERR_OK);
}

TEST_F(ShellDriver, AnInstanceLeftActiveIsReplaced) {
    InstallDriver();
    DriverHandles first = LoadSystemDriver(registry_, devices_, dir_.path());
    ASSERT_NE(first.device, RTS_INVALID_HANDLE);
    // The first pair is deliberately not released. This load has to cope with the active instance,
    // and only its own handles are given back.
    DriverHandles second = LoadSystemDriver(registry_, devices_, dir_.path());
    EXPECT_NE(second.activation, RTS_INVALID_HANDLE);
    EXPECT_NE(second.device, RTS_INVALID_HANDLE);
    ReleaseSystemDriver(devices_, second);
}
