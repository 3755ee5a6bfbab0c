// The system services the board programs call on the device, on Linux: setting the clock
// (SetSystemTime, SetLocalTime), the IP address table (GetIpAddrTable) and adding an address
// (AddIPAddress). By default they act on the simulated board (SimSystem.h); the host's clock
// and the host's network interfaces only when the program's settings say so.
#pragma once

#include "ProgramSettings.h"
#include "PalWallClock.h"

#include <cstdint>
#include <string>

namespace obrelin {

// Device error numbers these answer.
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorGenFailure = 31;

// SetSystemTime and then SetLocalTime with the same time; 0 or the first device error. A
// refusal is reported on the debug output.
uint32_t SetDeviceTime(const ProgramSettings& settings, const pal::wallclock::SystemTime& time);

// The adapter an address is added to (the first row of the address table).
struct AddressInterface {
    std::string name;
    unsigned index = 0;
};
// False when there is none.
bool FindAddressInterface(const ProgramSettings& settings, AddressInterface* found);
// 0 or a device error; an address that is there already counts as added.
uint32_t AddDeviceAddress(const ProgramSettings& settings, const AddressInterface& adapter, uint32_t address,
                          uint32_t mask);

}  // namespace obrelin
