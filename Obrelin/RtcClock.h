// The module's real-time clock on the I2C bus (address 0x6A): its time registers 0x02-0x08
// hold BCD second, minute, hour, day of the week, day, month and year - 2000.
#pragma once

#include "PalWallClock.h"

#include <cstdint>
#include <optional>

namespace obrelin {

inline constexpr uint32_t kRtcAddress = 0x6A;

// The time of registers 0x02-0x08. Each register is masked to its field (the bits above hold
// the clock's flags); nothing when a field is no BCD number or out of its range.
std::optional<pal::wallclock::SystemTime> DecodeRtcTime(const uint8_t registers[7]);

// The launcher's sequence: set up the bus (fast mode), take the lock, enable the clock's
// outputs (0x1F to register 0x0A), hold the counters (bit 0 of register 0) while the time
// registers are read, release the hold, give the bus back. Nothing when a read or the release
// failed, or the registers hold no valid time.
std::optional<pal::wallclock::SystemTime> ReadRtcTime();

}  // namespace obrelin
