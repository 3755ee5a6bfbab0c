// The power I2C bus as the clock and sleep dialogs use it (the core-voltage regulator at 0x48,
// the supply at 0x14): open the unit, take the bus lock, one-byte register reads and writes.
//
// Until the board support library's I2C part is linked into the utility, the bus is a
// simulated stand-in (SimulatedPowerI2c) that holds the devices' registers and records every
// write; the dialogs see only this interface, so wiring the library in replaces
// ThePowerI2c() alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace tweak {

inline constexpr uint32_t kPowerI2cUnit = 0x40F00180;
inline constexpr uint8_t kRegulatorAddress = 0x48;
inline constexpr uint8_t kSupplyAddress = 0x14;

class PowerI2c {
public:
    virtual ~PowerI2c() = default;
    // InitI2CUnit / DeInitI2C of the unit at kPowerI2cUnit.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool Lock(uint32_t timeoutMs) = 0;
    virtual void Unlock() = 0;
    virtual bool Read(uint8_t device, uint8_t reg, uint8_t* value) = 0;
    virtual bool Write(uint8_t device, uint8_t reg, uint8_t value) = 0;
};

class SimulatedPowerI2c final : public PowerI2c {
public:
    struct Transfer {
        uint8_t device;
        uint8_t reg;
        uint8_t value;
        bool operator==(const Transfer&) const = default;
    };

    SimulatedPowerI2c();

    bool Open() override { return true; }
    void Close() override {}
    bool Lock(uint32_t timeoutMs) override;
    void Unlock() override;
    bool Read(uint8_t device, uint8_t reg, uint8_t* value) override;
    bool Write(uint8_t device, uint8_t reg, uint8_t value) override;

    // A device answers (or not); its registers start at zero.
    void SetPresent(uint8_t device, bool present);
    void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
    uint8_t Register(uint8_t device, uint8_t reg) const;
    std::vector<Transfer> Writes() const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::timed_mutex bus_;
    std::map<uint8_t, std::array<uint8_t, 256>> devices_;
    std::vector<Transfer> writes_;
};

// The bus the dialogs use; a test may put its own in (null: the stand-in again).
PowerI2c& ThePowerI2c();
SimulatedPowerI2c& TheSimulatedPowerI2c();
void SetPowerI2c(PowerI2c* bus);

}  // namespace tweak
