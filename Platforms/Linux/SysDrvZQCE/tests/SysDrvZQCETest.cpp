// The device interface: activation from the driver's key, opens, and the status word of
// the codes that need no hardware.
#include "LzsDevice.h"

#include <gtest/gtest.h>

namespace sysdrv::test {
namespace {

// Activates the device once, opens it three times by name and closes one of the opens. The last
// request shows that the device still answers after that.
TEST(SysDrvZQCETest, ActivationFromItsKeyMakesLzs0ReachableForAnyNumberOfOpens) {
    LzsDevice dev;
    ASSERT_TRUE(dev.Activate());
    pal::DeviceInfo info;
    ASSERT_EQ(dev.dm.GetDeviceInfo(dev.hDevice, &info), ERR_OK);
    EXPECT_EQ(info.name, "LZS0:");
    EXPECT_EQ(info.context, LZS_DEVICE_CONTEXT);
    EXPECT_EQ(info.order, 4u);
    for (int i = 0; i < 3; ++i) {
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        ASSERT_EQ(dev.dm.OpenDevice(SYSDRVZQCE_DEVICE_NAME, PAL_DEVICE_ACCESS_READ | PAL_DEVICE_ACCESS_WRITE, 0, &h),
                  ERR_OK);
        // The handles are kept in the helper's list, so a handle closed by hand has to leave that
        // list too.
        dev.opens.push_back(h);
    }
    EXPECT_EQ(dev.dm.CloseDevice(dev.opens.back()), ERR_OK);
    dev.opens.pop_back();
    uint32_t status = 0;
    EXPECT_TRUE(dev.Io(IOCTL_LZS_NOP_203C, nullptr, 0, &status));
    EXPECT_EQ(status, LZS_STATUS_OK);
}

TEST(SysDrvZQCETest, AMissingDriverFileFailsActivationCleanly) {
    LzsDevice dev;
    // Points the driver's key at a path where no file was put, before the first activation.
    dev.SetString("Dll", dev.dir.file("SysDrvZQCE.dll"));
    RTS_HANDLE h = nullptr;
    EXPECT_EQ(dev.dm.ActivateDevice(SYSDRVZQCE_REGISTRY_KEY, &dev.host, &h), ERR_NO_OBJECT);
    // The failed activation must leave no device behind that could still be found by name.
    EXPECT_EQ(dev.dm.FindDevice(SYSDRVZQCE_DEVICE_NAME, &h), ERR_NO_OBJECT);
}

TEST(SysDrvZQCETest, StatusWordOfEachCode) {
    LzsDevice dev;
    ASSERT_TRUE(dev.Activate());
    uint32_t words[8] = {};
    // The fifth word is at index 4, bytes 16 to 19. An input of 16 bytes ends just before it and
    // is refused although the array behind it has the word set.
    uint32_t wordsWithFifth[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    // Result and status are separate answers. Codes in the custom range return true even when the
    // status reports an error, while the reserved and unknown codes return false. Rows with
    // kUntouched expect a code that reports no status of its own.
    const struct {
        const char* what;
        uint32_t code;
        const void* in;
        uint32_t inSize;
        bool result;
        uint32_t status;
    } cases[] = {
        {"nop 203C", IOCTL_LZS_NOP_203C, nullptr, 0, true, LZS_STATUS_OK},
        {"nop 2040", IOCTL_LZS_NOP_2040, words, sizeof words, true, LZS_STATUS_OK},
        {"reserved 2020", IOCTL_LZS_RESERVED_2020, words, sizeof words, false, LZS_STATUS_NOT_SUPPORTED},
        {"reserved 2020 without input", IOCTL_LZS_RESERVED_2020, nullptr, 0, false, LZS_STATUS_BAD_ARGUMENT},
        {"set PCI entry", IOCTL_LZS_SET_PCI_ENTRY, words, sizeof words, false, LZS_STATUS_NOT_SUPPORTED},
        {"unknown code", 0x80002050, words, sizeof words, false, kUntouched},
        {"unknown code outside the device range", 0x00001234, words, sizeof words, false, kUntouched},
        {"past the custom range", IOCTL_LZS_CUSTOM_LAST + 4, words, sizeof words, false, kUntouched},
        {"custom first, fifth word set", IOCTL_LZS_CUSTOM_FIRST, wordsWithFifth, sizeof wordsWithFifth, true,
         LZS_STATUS_NOT_SUPPORTED},
        {"custom first, fifth word zero", IOCTL_LZS_CUSTOM_FIRST, words, sizeof words, true, LZS_STATUS_BAD_ARGUMENT},
        {"custom first, input without a fifth word", IOCTL_LZS_CUSTOM_FIRST, wordsWithFifth, 16, true,
         LZS_STATUS_BAD_ARGUMENT},
        {"custom first, no input", IOCTL_LZS_CUSTOM_FIRST, nullptr, 0, true, LZS_STATUS_BAD_ARGUMENT},
        {"custom range", IOCTL_LZS_CUSTOM_FIRST + 4, wordsWithFifth, sizeof wordsWithFifth, true, kUntouched},
        {"custom last", IOCTL_LZS_CUSTOM_LAST, words, sizeof words, true, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 0, so a status other than LZS_STATUS_OK must have been set by the call.
        uint32_t status = 0;
        EXPECT_EQ(dev.Io(c.code, c.in, c.inSize, &status), c.result);
        EXPECT_EQ(status, c.status);
    }
}

TEST(SysDrvZQCETest, MissingOrShortRecordsAreBadArguments) {
    LzsDevice dev;
    ASSERT_TRUE(dev.Activate());
    // Pairs each code that takes a record with the size of that record, so that the loop can probe
    // the exact limit.
    const struct {
        uint32_t code;
        uint32_t recordSize;
    } codes[] = {
        {IOCTL_LZS_MAP_PHYSICAL, sizeof(LZS_MapRequest)},
        {IOCTL_LZS_UNMAP_PHYSICAL, sizeof(LZS_MapRequest)},
        {IOCTL_LZS_CONNECT_INTERRUPT, sizeof(LZS_InterruptRequest)},
        {IOCTL_LZS_DISCONNECT_INTERRUPT, sizeof(LZS_InterruptRequest)},
        {IOCTL_LZS_INTERRUPT_DONE, sizeof(LZS_InterruptRequest)},
        {IOCTL_LZS_WAIT_INTERRUPT, sizeof(LZS_InterruptRequest)},
        {IOCTL_LZS_GET_PCI_ENTRY, sizeof(LZS_PciRequest)},
        {IOCTL_LZS_WRITE_PCI_CONFIG, sizeof(LZS_PciRequest)},
        {IOCTL_LZS_READ_PCI_CONFIG, sizeof(LZS_PciRequest)},
    };
    // Zero-filled records: every pointer in them is missing too.
    std::vector<uint8_t> zeros(64, 0);
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        uint32_t status = 0;
        EXPECT_FALSE(dev.Io(c.code, nullptr, 0, &status));
        EXPECT_EQ(status, LZS_STATUS_BAD_ARGUMENT);
        // One byte short of the record: the size has to be checked before a field is read.
        EXPECT_FALSE(dev.Io(c.code, zeros.data(), c.recordSize - 1, &status));
        EXPECT_EQ(status, LZS_STATUS_BAD_ARGUMENT);
        // The size is right now, but the descriptor or buffer pointers are null, and the answer is
        // the same bad argument.
        EXPECT_FALSE(dev.Io(c.code, zeros.data(), c.recordSize, &status));
        EXPECT_EQ(status, LZS_STATUS_BAD_ARGUMENT);
        // Without room for the status word the call still answers.
        uint16_t small = 0x5555;
        // The output buffer has 2 bytes where the status word needs 4. The driver must write
        // nothing, not even half of it, so the pattern 0x5555 stays. The last call passes no
        // output buffer at all.
        EXPECT_FALSE(dev.dm.IoControl(dev.opens.front(), c.code, nullptr, 0, &small, sizeof small, nullptr));
        EXPECT_EQ(small, 0x5555);
        EXPECT_FALSE(dev.dm.IoControl(dev.opens.front(), c.code, nullptr, 0, nullptr, 0, nullptr));
    }
}

}  // namespace
}  // namespace sysdrv::test
