/*
 * Drives a device manager against real driver libraries: a registry key names the library, prefix
 * and index, activation loads it and hands it a probe, and the tests compare the manager's answers
 * with what the driver recorded in that probe. Control runs from the registry key through
 * activation, open, I/O and close to deactivation, and each later step needs the handle or name an
 * earlier one produced. Refused activations, name clashes, handles left open and default values
 * are covered as well. The libraries must already be built into VELMORA_BIN_DIR.
 */
#include "PalDeviceManager.h"

#include "PalProgram.h"
#include "PalStreamDriver.h"
#include "PalTestDriver.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using pal::DeviceManager;
using pal::Registry;
using velmora::test::TestDir;

// Joined with a plain slash because the tests compare this exact string with the dllPath the
// manager reports.
const std::string kDriver = std::string(VELMORA_BIN_DIR) + "/PalTestDriver.dll";
const std::string kDriverNoIoctl = std::string(VELMORA_BIN_DIR) + "/PalTestDriverNoIoctl.dll";
constexpr const char* kKey = "Software\\ZQ\\TestDriver";

// Writes a driver key the way the runtime registers its drivers.
void WriteKey(Registry& reg, const std::string& dll, const char* prefix = "TST", std::optional<RTS_UI32> index = 0,
              const char* key = kKey) {
    pal::RegKeyHandle k = nullptr;
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, key, &k), ERR_OK);
    // An empty dll, a null prefix or an absent index leaves the value out of the key instead of
    // writing an empty one, so callers can test missing values. An index of 0 is written.
    if (!dll.empty()) reg.SetString(k, "Dll", dll);
    if (prefix != nullptr) reg.SetString(k, "Prefix", prefix);
    reg.SetDword(k, "Order", 4);
    if (index) reg.SetDword(k, "Index", *index);
    reg.CloseKey(k);
}

class PalDeviceManagerTest : public ::testing::Test {
protected:
    // The registry and probe belong to the fixture, so they outlive the DeviceManager each test
    // creates locally. Its destructor may still deactivate a driver that reports into the probe.
    Registry reg;
    PalTestDriverProbe probe;
};

TEST_F(PalDeviceManagerTest, ActivatedDriverIsReachableByNameUntilDeactivated) {
    DeviceManager dm(reg);
    WriteKey(reg, kDriver);
    RTS_HANDLE hDevice = nullptr;
    ASSERT_EQ(dm.ActivateDevice(kKey, &probe, &hDevice), ERR_OK);
    EXPECT_EQ(probe.inits, 1);
    EXPECT_STREQ(probe.registryPath, kKey);

    RTS_HANDLE found = nullptr;
    // The lower-case spelling must find the device registered as TST0:, so lookup ignores case.
    ASSERT_EQ(dm.FindDevice("tst0:", &found), ERR_OK);
    EXPECT_EQ(found, hDevice);
    pal::DeviceInfo info;
    ASSERT_EQ(dm.GetDeviceInfo(hDevice, &info), ERR_OK);
    EXPECT_EQ(info.name, "TST0:");
    EXPECT_EQ(info.dllPath, kDriver);
    EXPECT_EQ(info.order, 4u);
    EXPECT_EQ(info.context, kPalTestDeviceContext);

    RTS_HANDLE hOpen = nullptr;
    ASSERT_EQ(dm.OpenDevice("TST0:", PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &hOpen), ERR_OK);
    EXPECT_EQ(probe.lastAccess, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE);
    EXPECT_EQ(probe.lastShare, 0u);

    // I/O controls reach the driver with the caller's buffers and come back.
    const char in[] = {1, 2, 3, 4, 5};
    char out[8] = {};
    RTS_UI32 bytes = 0;
    ASSERT_TRUE(dm.IoControl(hOpen, kPalTestIoctlReverse, in, 5, out, sizeof out, &bytes));
    // The count is what the driver wrote, 5, not the 8 bytes the output buffer could hold.
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::memcmp(out, "\x05\x04\x03\x02\x01", 5), 0);
    char path[64] = {};
    ASSERT_TRUE(dm.IoControl(hOpen, kPalTestIoctlKeyPath, nullptr, 0, path, sizeof path, &bytes));
    EXPECT_EQ(std::string(path, bytes), kKey);
    // Cleared first, so that the 1 checked below can only come from this call.
    bytes = 0;
    EXPECT_FALSE(dm.IoControl(hOpen, 0x999, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 1u);  // the driver's own answer passes through

    // Optional entries: Read is there, Seek is not.
    char buffer[3] = {};
    EXPECT_EQ(dm.Read(hOpen, buffer, 3), 3u);
    EXPECT_EQ(buffer[2], 'r');
    EXPECT_EQ(dm.Seek(hOpen, 0, PAL_DEVICE_SEEK_BEGIN), 0xFFFFFFFFu);

    EXPECT_EQ(dm.CloseDevice(hOpen), ERR_OK);
    EXPECT_EQ(probe.closes, 1);
    EXPECT_FALSE(dm.IoControl(hOpen, kPalTestIoctlReverse, in, 5, out, sizeof out, &bytes));
    EXPECT_EQ(dm.CloseDevice(hOpen), ERR_INVALID_HANDLE);

    ASSERT_EQ(dm.DeactivateDevice(hDevice), ERR_OK);
    EXPECT_EQ(probe.deinits, 1);
    // found still holds the old device handle here, so the next check proves that a failed lookup
    // overwrites it.
    EXPECT_EQ(dm.FindDevice("TST0:", &found), ERR_NO_OBJECT);
    EXPECT_EQ(found, RTS_INVALID_HANDLE);
    EXPECT_EQ(dm.OpenDevice("TST0:", 0, 0, &hOpen), ERR_NO_OBJECT);
    EXPECT_EQ(dm.DeactivateDevice(hDevice), ERR_INVALID_HANDLE);

    auto log = dm.ActivationLog();
    // Two entries although DeactivateDevice ran twice: the call refused for its stale handle is
    // not logged, nor are opens and closes.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].action, "activate");
    EXPECT_EQ(log[0].device, "TST0:");
    EXPECT_EQ(log[0].result, ERR_OK);
    EXPECT_EQ(log[1].action, "deactivate");
}

TEST_F(PalDeviceManagerTest, FailedActivationsLeaveNoDevice) {
    TestDir dir;
    dir.write("NotALibrary.dll", "this is text");
    // Each row departs in one respect from a setup that would activate, so the expected code
    // belongs to that one cause.
    const struct {
        const char* what;
        std::string dll;
        const char* prefix;
        std::optional<RTS_UI32> index;
        bool failInit;
        RTS_RESULT expected;
    } cases[] = {
        {"no Dll file", dir.file("Missing.dll"), "TST", 0, false, ERR_NO_OBJECT},
        {"no Dll value", "", "TST", 0, false, ERR_PARAMETER},
        {"no Prefix", kDriver, nullptr, 0, false, ERR_PARAMETER},
        {"prefix of four letters", kDriver, "TSTX", 0, false, ERR_PARAMETER},
        {"index past 9", kDriver, "TST", 10, false, ERR_PARAMETER},
        {"not a shared object", dir.file("NotALibrary.dll"), "TST", 0, false, ERR_FAILED},
        {"entry missing", kDriverNoIoctl, "TST", 0, false, ERR_NOT_IMPLEMENTED},
        {"wrong prefix: no entries", kDriver, "ABC", 0, false, ERR_NOT_IMPLEMENTED},
        {"Init answers 0", kDriver, "TST", 0, true, ERR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry and manager per row keep values of an earlier row out of the key and
        // make the log hold exactly one entry.
        Registry registry;
        DeviceManager dm(registry);
        WriteKey(registry, c.dll, c.prefix, c.index);
        // The probe is destroyed before dm, so a row must not leave a device active at the end of
        // its iteration.
        PalTestDriverProbe p;
        p.failInit = c.failInit;
        RTS_HANDLE h = nullptr;
        EXPECT_EQ(dm.ActivateDevice(kKey, &p, &h), c.expected);
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
        RTS_HANDLE found = nullptr;
        EXPECT_EQ(dm.FindDevice("TST0:", &found), ERR_NO_OBJECT);
        auto log = dm.ActivationLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].result, c.expected);
        EXPECT_FALSE(log[0].detail.empty());
        // Holds for the failInit row too: a driver whose Init answered 0 gets no Deinit.
        EXPECT_EQ(p.deinits, 0);
    }
    DeviceManager dm(reg);
    RTS_HANDLE h = nullptr;
    EXPECT_EQ(dm.ActivateDevice("Software\\NoSuchKey", nullptr, &h), ERR_NO_OBJECT);
}

TEST_F(PalDeviceManagerTest, ASecondActivationOfTheSameNameIsRefused) {
    DeviceManager dm(reg);
    WriteKey(reg, kDriver);
    // Another key with the same prefix and index yields TST0: again, so the clash is over the
    // name, not the key.
    WriteKey(reg, kDriver, "TST", 0, "Software\\ZQ\\Twin");
    RTS_HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(dm.ActivateDevice(kKey, &probe, &first), ERR_OK);
    EXPECT_EQ(dm.ActivateDevice("Software\\ZQ\\Twin", &probe, &second), ERR_DUPLICATE);
    // Still 1: the twin is refused without its Init being called.
    EXPECT_EQ(probe.inits, 1);
    // The device manager's destructor deactivates what is left.
}

TEST_F(PalDeviceManagerTest, DeactivationClosesHandlesStillOpen) {
    DeviceManager dm(reg);
    WriteKey(reg, kDriver);
    RTS_HANDLE hDevice = nullptr, a = nullptr, b = nullptr;
    ASSERT_EQ(dm.ActivateDevice(kKey, &probe, &hDevice), ERR_OK);
    ASSERT_EQ(dm.OpenDevice("TST0:", 0, PAL_DEVICE_SHARE_READ, &a), ERR_OK);
    ASSERT_EQ(dm.OpenDevice("TST0:", 0, 0, &b), ERR_OK);
    pal::DeviceInfo info;
    ASSERT_EQ(dm.GetDeviceInfo(hDevice, &info), ERR_OK);
    EXPECT_EQ(info.openCount, 2u);
    ASSERT_EQ(dm.DeactivateDevice(hDevice), ERR_OK);
    // Two handles were open, so the driver sees two closes without any CloseDevice call from here.
    EXPECT_EQ(probe.closes, 2);
    EXPECT_EQ(probe.deinits, 1);
    RTS_UI32 bytes = 0;
    EXPECT_FALSE(dm.IoControl(a, kPalTestIoctlReverse, "x", 1, &bytes, 4, &bytes));
    EXPECT_EQ(dm.CloseDevice(b), ERR_INVALID_HANDLE);
}

TEST_F(PalDeviceManagerTest, BareDllNameComesFromTheProgramDirectoryAndIndexDefaultsToOne) {
    pal::SetProgramDirectoryForTest(VELMORA_BIN_DIR);
    DeviceManager dm(reg);
    // With nullopt no Index is written, and the name becomes TST1:, unlike an explicit 0, which
    // gives TST0:.
    WriteKey(reg, "PalTestDriver.dll", "TST", std::nullopt);
    RTS_HANDLE hDevice = nullptr;
    ASSERT_EQ(dm.ActivateDevice(kKey, &probe, &hDevice), ERR_OK);
    pal::DeviceInfo info;
    ASSERT_EQ(dm.GetDeviceInfo(hDevice, &info), ERR_OK);
    EXPECT_EQ(info.dllPath, kDriver);
    EXPECT_EQ(info.name, "TST1:");
    EXPECT_EQ(dm.DeactivateDevice(hDevice), ERR_OK);
}

}  // namespace
