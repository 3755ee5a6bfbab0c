/*
 * Turns the seven BCD time registers of the clock chip into a checked time. The bus function
 * switches the outputs on, halts counting, copies the registers one byte at a time and hands them
 * to the decoder after the bus is given back. The decoder touches no hardware, and its field table
 * follows register order.
 */
#include "RtcClock.h"

#include "I2cLib.h"

namespace obrelin {
namespace {

struct Field {
    uint8_t mask;
    uint8_t low;
    uint8_t high;
};
// second, minute, hour, day of the week, day, month, year - 2000
constexpr Field kFields[7] = {{0x7F, 0, 59}, {0x7F, 0, 59}, {0x3F, 0, 23}, {0x07, 0, 7},
                              {0x3F, 1, 31}, {0x1F, 1, 12}, {0xFF, 0, 99}};

constexpr int32_t kControlRegister = 0x00;
constexpr int32_t kOutputRegister = 0x0A;
constexpr uint8_t kOutputsOn = 0x1F;
constexpr uint8_t kHold = 0x01;

}  // namespace

std::optional<pal::wallclock::SystemTime> DecodeRtcTime(const uint8_t registers[7]) {
    uint16_t value[7];
    for (int i = 0; i < 7; ++i) {
        const uint8_t field = registers[i] & kFields[i].mask;
        // Both nibbles must be decimal digits: 0x59 becomes 5 x 10 + 9 = 59, while 0x3A is
        // refused.
        if ((field & 0x0F) > 9 || (field >> 4) > 9) return std::nullopt;
        value[i] = static_cast<uint16_t>((field >> 4) * 10 + (field & 0x0F));
        if (value[i] < kFields[i].low || value[i] > kFields[i].high) return std::nullopt;
    }
    pal::wallclock::SystemTime time{};
    time.second = value[0];
    time.minute = value[1];
    time.hour = value[2];
    time.dayOfWeek = value[3];
    time.day = value[4];
    time.month = value[5];
    time.year = static_cast<uint16_t>(2000 + value[6]);
    uint64_t check = 0;
    if (!pal::wallclock::SystemTimeToFileTime(time, &check)) return std::nullopt;  // 31 February
    return time;
}

std::optional<pal::wallclock::SystemTime> ReadRtcTime() {
    if (InitI2C() != 0) I2CSetSpeed(kI2cFastSpeed);
    I2CLock(1000);
    const uint8_t outputs = kOutputsOn;
    I2CWrite(kRtcAddress, &outputs, kOutputRegister, 1);
    uint8_t control = 0;
    I2CRead(kRtcAddress, &control, kControlRegister, 1);
    const uint8_t hold = control | kHold;
    I2CWrite(kRtcAddress, &hold, kControlRegister, 1);
    uint8_t registers[7] = {};
    bool ok = true;
    // The read stands left of && so that it still runs after an earlier failure.
    for (int i = 0; i < 7; ++i) ok = I2CRead(kRtcAddress, &registers[i], 0x02 + i, 1) != 0 && ok;
    // Clears bits 0 and 1, so a hold already set in the control value read ends too.
    const uint8_t release = control & 0xFC;
    ok = I2CWrite(kRtcAddress, &release, kControlRegister, 1) != 0 && ok;
    I2CUnlock();
    DeInitI2C();
    if (!ok) return std::nullopt;
    return DecodeRtcTime(registers);
}

}  // namespace obrelin
