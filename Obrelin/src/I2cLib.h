// The I2C library ("I2CLib"): a master-only driver for the I2C controllers of the module's
// processor, for application code. PXA27x/PXA3xx units move one byte per interrupt; Tegra 2/3
// controllers move packets through their FIFOs. Every process of the device shares one bus
// lock, the named mutex "I2C"; the first process on the device (the one that creates it)
// frees the bus on initialisation by clocking SCL through the GPIO library, as does a later
// transfer that found the bus stuck.
//
// Results are 1 or 0, with the reason in the board's last-error value (pal::board::GetLastError):
// 87 invalid parameter, 170 bus busy, 487 no acknowledge (PXA), 995 aborted, 1117 I/O error
// (also: the bus stays stuck after the bounded recovery), 1210 processor family not
// supported, 1450 no interrupt id or connection, 1460 time-out, 0 success.
//
// Usage: InitI2C once; then per transfer sequence I2CLock(ms) ... I2CWrite/I2CRead ...
// I2CUnlock (also after a failed I2CLock).
//
// Built with BSP_I2C_TWEAK_VARIANT (the tweak utility's copy), a Tegra controller is always
// treated as unit 1 (clock id 12, reset bit 12, pins 20/21) whatever its base address.
#pragma once

#include <cstdint>

// Speeds of I2CSetSpeed / I2CApplySpeed; other values leave the bus speed unchanged.
inline constexpr uint32_t kI2cStandardSpeed = 0;  // 100 kHz
inline constexpr uint32_t kI2cFastSpeed = 1;      // 400 kHz

// The processor's default unit: PXA standard unit 0x40301680, Tegra unit 1 0x7000C000.
int32_t InitI2C();
// A unit by base address (PXA: 0x40301680, 0x40F00180 on PXA270; Tegra: 0x7000C000,
// 0x7000C400, 0x7000C500, and on Tegra 3 0x7000C700, 0x7000D000). Non-zero on success; after
// a failure the library has no unit (its lock and transfers answer 1210) until a set-up works.
int32_t InitI2CUnit(uint32_t base);
// Unmaps the unit and closes the clock library; the bus lock stays open.
void DeInitI2C();

// Waits up to `timeoutMs` for the bus lock and connects the unit's interrupt. 1 or 0.
int32_t I2CLock(uint32_t timeoutMs);
// Restores the speed found at I2CLock, releases the interrupt and the bus lock.
void I2CUnlock();
// Applies the speed now and keeps it for later locks; 0 (and the old speed kept) when it
// cannot be applied.
int32_t I2CSetSpeed(uint32_t speed);
int32_t I2CApplySpeed(uint32_t speed);

// address: 7-bit address in bits 6:0 (PXA: 255 continues the open transfer without a new
// start; one wider than a byte is refused with 87); reg: register byte sent first (its low
// byte), < 0 none; count: bytes of data.
int32_t I2CWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count);
int32_t I2CRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count);

// Frees a bus whose SDA is held low: 9 SCL pulses of 5 us and a stop, at most three rounds.
// 1 when SDA is high afterwards, else 0 with last error 1117.
int32_t I2CRecoverBus(uint32_t sdaGpio, uint32_t sclGpio);
void I2CDelayUs(uint32_t microseconds);
// Tegra: resets the controller (after a recovery when `recover`) and sets it up again.
void I2CResetController(uint32_t recover);
void I2CResetUnit();

void GetI2CLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
void GetI2CVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
