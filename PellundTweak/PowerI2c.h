// The power I2C bus as the clock and sleep dialogs use it (the core-voltage regulator at 0x48,
// the supply at 0x14): open the unit, take the bus lock, one-byte register reads and writes.
//
// The program drives the PXA270's power I2C unit through the board support library's I2C part
// (the tweak utility's copy); on the simulated board that unit's bus carries the regulator and
// the supply.
#pragma once

#include <cstdint>

namespace tweak {

inline constexpr uint32_t kPowerI2cUnit = 0x40F00180;
inline constexpr uint8_t kRegulatorAddress = 0x48;
inline constexpr uint8_t kSupplyAddress = 0x14;

class PowerI2c {
public:
    virtual ~PowerI2c() = default;
    // InitI2CUnit / DeInitI2C of the unit at kPowerI2cUnit. Close only after a successful Open.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Unlock only after a successful Lock.
    virtual bool Lock(uint32_t timeoutMs) = 0;
    virtual void Unlock() = 0;
    virtual bool Read(uint8_t device, uint8_t reg, uint8_t* value) = 0;
    virtual bool Write(uint8_t device, uint8_t reg, uint8_t value) = 0;
};

// The unit at kPowerI2cUnit through the I2C library.
class LibraryPowerI2c final : public PowerI2c {
public:
    bool Open() override;
    void Close() override;
    bool Lock(uint32_t timeoutMs) override;
    void Unlock() override;
    bool Read(uint8_t device, uint8_t reg, uint8_t* value) override;
    bool Write(uint8_t device, uint8_t reg, uint8_t value) override;
};

// The bus the dialogs use.
PowerI2c& ThePowerI2c();

}  // namespace tweak
