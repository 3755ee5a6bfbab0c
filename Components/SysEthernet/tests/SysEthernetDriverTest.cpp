// The raw Ethernet driver's registration and activation at start-up, and a start without the
// driver file.
#include "EthTestSupport.h"

#include "PalDeviceManager.h"
#include "PalProgram.h"
#include "PalRegistry.h"
#include "PalTime.h"
#include "ZQEthDevIoctl.h"

#include <algorithm>

namespace ethtest {
namespace {

const std::string kDll = std::string(VELMORA_BIN_DIR) + "/" ZQETHDEV_DLL_NAME;

class DriverTest : public EthRuntime {
protected:
    // Undoes the process-wide changes of the tests, also after a failed assertion. The runtime
    // stops first, while the program directory it was started with is still set.
    void TearDown() override {
        EthRuntime::TearDown();
        pal::SetProgramDirectoryForTest(VELMORA_BIN_DIR);
        pal::fakeclock::Disable();
        pal::TheRegistry().DeleteKey(pal::kRegRoot, "Software\\Test\\OldPkt");
    }
};

TEST_F(DriverTest, StartUpRegistersAndActivatesTheDriverAsPkt0) {
    pal::Registry& registry = pal::TheRegistry();
    // A registration for boot-time loading, as an older installation leaves it, and an instance
    // left active from another key.
    ASSERT_EQ(registry.Seed("[Drivers\\BuiltIn\\ZQEthDev]\n\"Dll\"=sz:\"ZQEthDev.dll\"\n\"Prefix\"=sz:\"PKT\"\n"
                            "\"Order\"=dword:00000004\n\"Index\"=dword:00000000\n"
                            "[Software\\Test\\OldPkt]\n\"Dll\"=sz:\"" +
                            kDll +
                            "\"\n\"Prefix\"=sz:\"PKT\"\n\"Index\"=dword:00000000\n\"Backend\"=sz:\"loopback\"\n"),
              ERR_OK);
    RTS_HANDLE old = RTS_INVALID_HANDLE;
    // Uses the same library, prefix and index as the registration SysEthernet will make, so the
    // two instances differ only in their key path.
    ASSERT_EQ(pal::TheDeviceManager().ActivateDevice("Software\\Test\\OldPkt", nullptr, &old), ERR_OK);

    Start();
    EXPECT_FALSE(registry.KeyExists(SYSETHERNET_BOOT_DRIVER_KEY));
    auto dll = registry.Lookup(SYSETHERNET_DRIVER_KEY, "Dll");
    ASSERT_TRUE(dll.has_value());
    EXPECT_EQ(dll->type, pal::kRegSz);
    EXPECT_EQ(pal::RegDecodeString(dll->data), kDll);
    // Two bytes for each character plus the terminator: a path of 10 characters takes 22 bytes.
    EXPECT_EQ(dll->data.size(), (kDll.size() + 1) * 2);  // with its terminator
    auto prefix = registry.Lookup(SYSETHERNET_DRIVER_KEY, "Prefix");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(pal::RegDecodeString(prefix->data), "PKT");
    for (const char* name : {"Order", "Index"}) {
        auto value = registry.Lookup(SYSETHERNET_DRIVER_KEY, name);
        ASSERT_TRUE(value.has_value()) << name;
        EXPECT_EQ(value->type, pal::kRegDword);
        EXPECT_EQ(value->data.size(), 4u);
        // The value is stored low byte first, so the first byte holds the whole of these small
        // numbers.
        EXPECT_EQ(value->data[0], std::string(name) == "Order" ? 4 : 0);
    }

    RTS_HANDLE device = RTS_INVALID_HANDLE;
    ASSERT_EQ(pal::TheDeviceManager().FindDevice(ZQETHDEV_DEVICE_NAME, &device), ERR_OK);
    pal::DeviceInfo info;
    ASSERT_EQ(pal::TheDeviceManager().GetDeviceInfo(device, &info), ERR_OK);
    // Finding the device by name is not enough, since the old instance had the same prefix and
    // index; the key path shows which one is active.
    EXPECT_EQ(info.keyPath, SYSETHERNET_DRIVER_KEY);
    EXPECT_EQ(info.dllPath, kDll);
    // The old instance went first.
    const auto log = pal::TheDeviceManager().ActivationLog();
    // The test never deactivates the old instance itself, so a successful entry with its key must
    // come from the start-up.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const pal::DeviceLogEntry& e) {
        return e.action == "deactivate" && e.keyPath == "Software\\Test\\OldPkt" && e.result == ERR_OK;
    }));

    Stop();
    EXPECT_NE(pal::TheDeviceManager().FindDevice(ZQETHDEV_DEVICE_NAME, &device), ERR_OK);
}

TEST_F(DriverTest, WithoutTheDriverFileTheRuntimeRunsAndOpensFail) {
    std::array<RTS_UI8, 6> mac{};
    // The open below needs the address of an existing adapter; with an unknown one its failure
    // would say nothing about the missing driver.
    if (!FindAdapterWithMac(&mac)) GTEST_SKIP() << "no adapter with a MAC address here";
    // Must precede Start, where the driver's path is formed from the program directory. The test
    // directory holds the configuration but no driver.
    pal::SetProgramDirectoryForTest(dir_.path());
    Start();
    RTS_HANDLE device = RTS_INVALID_HANDLE;
    EXPECT_NE(pal::TheDeviceManager().FindDevice(ZQETHDEV_DEVICE_NAME, &device), ERR_OK);
    // One line exactly: the failed activation is reported once and the start goes on.
    EXPECT_EQ(Logged("could not be activated").size(), 1u);
    // The registration is written even though the file it names does not exist.
    EXPECT_EQ(pal::RegDecodeString(pal::TheRegistry().Lookup(SYSETHERNET_DRIVER_KEY, "Dll")->data),
              dir_.file(ZQETHDEV_DLL_NAME));

    // The open waits its bound for the bind (fake time here), then gives up.
    pal::fakeclock::Enable(0, true);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysEthernetAdapterOpen(mac.data(), 6, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    // Read before the fake clock is disabled. At least 4 seconds of fake time must have passed,
    // which shows that the open waited rather than failing at once.
    EXPECT_GE(pal::ClockNs(), 4000000000ull);
    pal::fakeclock::Disable();
}

}  // namespace
}  // namespace ethtest
