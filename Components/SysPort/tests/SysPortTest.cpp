// Port access is not available here; the component only holds its device handle.
#include "SysPortItf.h"

#include "LzsDriverFixture.h"

#include <gtest/gtest.h>

namespace {

// Checks that port access is refused both natively and through the IEC records, and that the hooks
// open and close one handle of the driver's device. This preset is put back before each native
// read, so a function that does not write its result is caught.
constexpr RTS_RESULT kUntouched = 0xBEEF;

TEST(SysPort, EveryAccessIsNotImplemented) {
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysPortIn(0x60, &result), 0);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    result = kUntouched;
    EXPECT_EQ(SysPortInW(0x60, &result), 0);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    result = kUntouched;
    EXPECT_EQ(SysPortInD(0x60, &result), 0u);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysPortIn(0x60, nullptr), 0);
    EXPECT_EQ(SysPortOut(0x60, 1), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysPortOutW(0x60, 1), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysPortOutD(0x60, 1), ERR_NOT_IMPLEMENTED);

    result = kUntouched;
    // The value field starts at 7, so the 0 expected below must have been written by the call.
    sysportind_struct in{0x60, &result, 7};
    sysportind(&in);
    EXPECT_EQ(in.SysPortInD, 0u);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    sysportoutw_struct out{0x60, 5, ERR_OK};
    sysportoutw(&out);
    EXPECT_EQ(out.SysPortOutW, ERR_NOT_IMPLEMENTED);
}

TEST(SysPort, HoldsItsOwnDeviceHandleWhileRunning) {
    ComponentEntryRecord record{};
    ASSERT_EQ(SysPort__Entry(&record), ERR_OK);
    // Both hooks run before the driver exists; the same record is then used again with the driver
    // active, so a failed start must leave nothing behind.
    EXPECT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_FAILED);  // no driver
    EXPECT_EQ(record.HookFunction(CH_POSTEXIT, 0, 0), ERR_PARAMETER);

    lzstest::LzsDriver driver;
    ASSERT_TRUE(driver.Activate());
    ASSERT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    pal::DeviceInfo info;
    ASSERT_EQ(pal::TheDeviceManager().GetDeviceInfo(driver.hDevice, &info), ERR_OK);
    // The hook's handle is the only one open, so the count falls back to 0 after CH_POSTEXIT.
    EXPECT_EQ(info.openCount, 1u);
    EXPECT_EQ(record.HookFunction(CH_POSTEXIT, 0, 0), ERR_OK);
    ASSERT_EQ(pal::TheDeviceManager().GetDeviceInfo(driver.hDevice, &info), ERR_OK);
    EXPECT_EQ(info.openCount, 0u);
}

}  // namespace
