// State and helpers that the I2C library's files share (I2cLib.cpp: set-up, lock, speed,
// recovery; I2cPxa.cpp and I2cTegra.cpp: the transfers of each controller).
#pragma once

#include "PalSync.h"

#include <cstdint>

namespace bsp::i2c {

enum class UnitKind { None = 0, Pxa = 1, Tegra = 2 };

// Last-error values.
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorInvalidAddress = 487;
inline constexpr uint32_t kErrorAborted = 995;
inline constexpr uint32_t kErrorIo = 1117;
inline constexpr uint32_t kErrorNotSupported = 1210;
inline constexpr uint32_t kErrorNoResources = 1450;
inline constexpr uint32_t kErrorTimeout = 1460;

// PXA unit registers and bits.
inline constexpr uint32_t kIdbr = 0x08, kIcr = 0x10, kIsr = 0x18, kIsar = 0x20;
inline constexpr uint32_t kIcrStart = 0x1, kIcrStop = 0x2, kIcrAckNak = 0x4, kIcrTb = 0x8, kIcrMa = 0x10;
inline constexpr uint32_t kIcrIte = 0x100, kIcrIrf = 0x200, kIcrBeie = 0x400, kIcrAldie = 0x1000;
inline constexpr uint32_t kIcrUr = 0x4000, kIcrFm = 0x8000;
inline constexpr uint32_t kIsrUb = 0x4, kIsrIbb = 0x8, kIsrIte = 0x40, kIsrIrf = 0x80, kIsrBed = 0x400;
inline constexpr uint32_t kIsrClearAll = 0x7F0;
inline constexpr uint32_t kPxaOwnAddress = 0x12;
inline constexpr uint32_t kPxaContinue = 255;

// Tegra controller registers.
inline constexpr uint32_t kConfig = 0x00, kTxFifo = 0x50, kRxFifo = 0x54, kFifoControl = 0x5C, kFifoStatus = 0x60;
inline constexpr uint32_t kIntMask = 0x64, kIntStatus = 0x68;
inline constexpr uint32_t kConfigValue = 0x2C00;
inline constexpr uint32_t kMaxPacketBytes = 4095;

struct I2cState {
    uint32_t processorId = 0;
    uint32_t family = 0;
    UnitKind kind = UnitKind::None;
    uint32_t base = 0;
    void* unit = nullptr;         // PXA unit or Tegra controller registers
    void* car = nullptr;          // Tegra clock-and-reset controller
    void* powerConfig = nullptr;  // PXA270 power-manager page
    void* osTimer = nullptr;      // PXA OS timer count
    uint32_t irq = 0;
    uint32_t tegraUnit = 0;
    uint32_t clockId = 0;
    uint32_t resetSet = 0;
    uint32_t resetClear = 0;
    uint32_t resetBit = 0;
    uint32_t scl = 0;
    uint32_t sda = 0;
    int32_t pinFunction = 0;
    pal::NamedMutexHandle mutex = nullptr;
    bool locked = false;  // this process holds the bus lock (its interrupt connected)
    pal::EventHandle event = nullptr;
    uint32_t sysIntr = 0;
    uint32_t speed = 2;      // the library's speed, applied at every lock
    uint32_t lockSpeed = 2;  // the speed found at the lock, restored at the unlock
    bool busStuck = false;
};

I2cState& State();
bool IsTegra3();

// Waits until the FIFO flush bits read 0, sleeping 1 ms between polls.
void WaitForFlush();
// Sets the last error and gives 0.
int32_t Fail(uint32_t error);

int32_t PxaWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count);
int32_t PxaRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count);
int32_t TegraWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count);
int32_t TegraRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count);

}  // namespace bsp::i2c
