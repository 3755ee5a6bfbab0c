#include "PowerI2c.h"

#include "I2cLib.h"

namespace tweak {

bool LibraryPowerI2c::Open() {
    if (InitI2CUnit(kPowerI2cUnit) != 0) return true;
    // A refused unit (the PXA3xx have no power unit) still holds its mappings and the clock library.
    DeInitI2C();
    return false;
}

void LibraryPowerI2c::Close() { DeInitI2C(); }

bool LibraryPowerI2c::Lock(uint32_t timeoutMs) {
    if (I2CLock(timeoutMs) != 0) return true;
    // A lock that failed after taking the bus mutex must not keep the bus from the others.
    I2CUnlock();
    return false;
}

void LibraryPowerI2c::Unlock() { I2CUnlock(); }

bool LibraryPowerI2c::Read(uint8_t device, uint8_t reg, uint8_t* value) {
    return value != nullptr && I2CRead(device, value, reg, 1) != 0;
}

bool LibraryPowerI2c::Write(uint8_t device, uint8_t reg, uint8_t value) { return I2CWrite(device, &value, reg, 1) != 0; }

PowerI2c& ThePowerI2c() {
    static LibraryPowerI2c bus;
    return bus;
}

}  // namespace tweak
