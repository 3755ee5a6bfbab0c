#include "I2cLib.h"

#include "Board.h"
#include "BoardIo.h"
#include "BspInternal.h"
#include "BspTesting.h"
#include "ClkLib.h"
#include "CoprocLib.h"
#include "GpioLib.h"
#include "I2cInternal.h"
#include "IntLib.h"
#include "MapLib.h"
#include "PalTime.h"

namespace io = pal::board::io;
using namespace bsp::i2c;

namespace {

constexpr uint32_t kPxaStandardUnit = 0x40301680;
constexpr uint32_t kPxaPowerUnit = 0x40F00180;
constexpr uint32_t kPxaPowerConfig = 0x40F0001C;
constexpr uint32_t kPxaPowerI2cEnable = 0x40;
constexpr uint32_t kPxaOsTimerCount = 0x40A00010;
constexpr uint32_t kPxaIrq = 18;
constexpr uint32_t kPxaClockStandard = 14;
constexpr uint32_t kPxaClockPower = 15;
constexpr uint32_t kTegraCar = 0x60006000;
constexpr uint32_t kTegraFirstUnit = 0x7000C000;

struct TegraUnit {
    uint32_t base;
    uint32_t irq;
    uint32_t clockId;
    uint32_t scl;
    uint32_t sda;
    uint32_t tegra3Scl;  // unit 3 has other pins on Tegra 3
    uint32_t tegra3Sda;
};
constexpr TegraUnit kTegraUnits[] = {
    {0x7000C000, 70, 12, 20, 21, 20, 21},      {0x7000C400, 116, 54, 157, 158, 157, 158},
    {0x7000C500, 124, 67, 218, 219, 217, 218}, {0x7000C700, 152, 87, 172, 173, 172, 173},
    {0x7000D000, 85, 47, 20, 21, 20, 21},
};

// Recovery: SCL pulses per round and rounds before the bus counts as lost.
constexpr int kRecoveryPulses = 9;
constexpr int kRecoveryRounds = 3;
constexpr uint32_t kFlushPollLimit = 1000;

I2cState g_i2c;

// A programming error of the caller (a base that is no unit): reported, and the call fails.
int32_t DebugCheckFailed(int line) {
    bsp::DebugOut("%s: DEBUGCHK failed in file %s at line %d \r\n", "Unknown", "I2cLib.cpp", line);
    return Fail(kErrorInvalidParameter);
}

void Unmap(I2cState& s) {
    if (s.unit != nullptr) UnmapRegister(s.unit);
    if (s.car != nullptr) UnmapRegister(s.car);
    if (s.powerConfig != nullptr) UnmapRegister(s.powerConfig);
    if (s.osTimer != nullptr) UnmapRegister(s.osTimer);
    s.unit = s.car = s.powerConfig = s.osTimer = nullptr;
}

// A set-up that failed leaves no unit behind: the lock and the transfers then refuse (1210)
// rather than drive the registers at a base that is no unit, a window that is not mapped, or
// the reset bits of the unit set up before. The last error of the failure stays.
int32_t Abandon(I2cState& s) {
    Unmap(s);
    s.kind = UnitKind::None;
    return 0;
}

// A device address is one byte: a wider one would be cut to the 7 bits of another device.
bool AddressFits(uint32_t address) { return address <= 0xFF; }

// A transfer needs the bus lock: every process of the device shares the bus, and one that drives
// the unit without the lock breaks into the holder's transfer (a start, a unit reset, a packet).
bool TransferRefused(const I2cState& s) {
    if (s.kind == UnitKind::None || s.locked) return false;
    bsp::DebugOut("I2cLib: transfer without the bus lock refused\n\r");
    Fail(kErrorBusy);
    return true;
}

bool PxaPins(uint32_t processorId, uint32_t* scl, uint32_t* sda) {
    switch (processorId) {
    case kProcessorPxa270: *scl = 117, *sda = 118; return true;
    case kProcessorPxa320: *scl = 32, *sda = 33; return true;
    case kProcessorPxa300:
    case kProcessorPxa310: *scl = 21, *sda = 22; return true;
    default: return false;
    }
}

// Step 4 of the set-up on Tegra: the unit, its clock and reset bits. 0 for a base that is no unit.
int32_t SetUpTegraUnit(I2cState& s, uint32_t base) {
    s.kind = UnitKind::Tegra;
    s.unit = MapRegister(base);
    s.car = MapRegister(kTegraCar);
    const size_t units = IsTegra3() ? 5 : 3;
    size_t index = units;
    for (size_t i = 0; i < units; ++i) {
        if (kTegraUnits[i].base == base) index = i;
    }
#ifdef BSP_I2C_TWEAK_VARIANT
    // The tweak utility drives unit 1 through whatever window it was given.
    index = 0;
#endif
    if (index == units) return DebugCheckFailed(__LINE__);
    const TegraUnit& u = kTegraUnits[index];
    s.tegraUnit = static_cast<uint32_t>(index + 1);
    s.irq = u.irq;
    s.clockId = u.clockId;
    s.scl = IsTegra3() ? u.tegra3Scl : u.scl;
    s.sda = IsTegra3() ? u.tegra3Sda : u.sda;
    s.pinFunction = 0;
    s.resetSet = 0x300 + 8 * (s.clockId / 32);
    s.resetClear = s.resetSet + 4;
    s.resetBit = 1u << (s.clockId % 32);
    EnableClock(s.clockId, 1);
    return 1;
}

// Steps 7 of the set-up on PXA, with the lock held. 0 on failure (last error set).
int32_t ConfigurePxaUnit(I2cState& s) {
    if (s.base == kPxaStandardUnit) {
        EnableClock(kPxaClockStandard, 1);
        SetGPIOAltFn(s.scl, -1, 0);
        SetGPIOAltFn(s.sda, -1, 0);
        if (GetGPIOLevel(s.scl) == 0 || GetGPIOLevel(s.sda) == 0) s.busStuck = true;
        if (s.busStuck) {
            const int32_t freed = I2CRecoverBus(s.sda, s.scl);
            s.busStuck = false;
            if (freed == 0) return 0;
        }
        SetGPIOAltFn(s.scl, 1, 1);
        SetGPIOAltFn(s.sda, 1, 1);
    } else if (s.base == kPxaPowerUnit && s.processorId == kProcessorPxa270) {
        s.powerConfig = MapRegister(kPxaPowerConfig);
        if (s.powerConfig == nullptr) return Fail(kErrorNoResources);
        io::Write32(s.powerConfig, io::Read32(s.powerConfig) | kPxaPowerI2cEnable);
        EnableClock(kPxaClockPower, 1);
    } else {
        bsp::DebugOut("ERROR: I2C Unknown I2C Unit\n\r");
        return Fail(kErrorInvalidParameter);
    }
    I2CResetUnit();
    io::Write32(s.unit, kIsr, kIsrClearAll);
    io::Write32(s.unit, kIsar, kPxaOwnAddress);
    io::Write32(s.unit, kIcr, 0xE0);  // SCLE, IUE, GCD
    I2CApplySpeed(kI2cStandardSpeed);
    return 1;
}

int32_t ConfigureTegraUnit(I2cState& s) {
    if (!IsTegra3() && s.tegraUnit > 3) return DebugCheckFailed(__LINE__);
    I2CResetUnit();
    I2CApplySpeed(kI2cStandardSpeed);
    if (s.busStuck) {
        const int32_t freed = I2CRecoverBus(s.sda, s.scl);
        s.busStuck = false;
        if (freed == 0) return 0;
    }
    SetGPIOLevel(s.sda, 1);
    SetGPIOAltFn(s.sda, s.pinFunction, 1);
    SetGPIOLevel(s.scl, 1);
    SetGPIOAltFn(s.scl, s.pinFunction, 1);
    io::Write32(s.unit, kConfig, kConfigValue);
    io::Write32(s.unit, kIntMask, 0);
    io::Write32(s.unit, kFifoControl, io::Read32(s.unit, kFifoControl) | 3);
    WaitForFlush();
    return 1;
}

}  // namespace

namespace bsp::i2c {

I2cState& State() { return g_i2c; }

bool IsTegra3() { return g_i2c.processorId == kProcessorTegra3; }

int32_t Fail(uint32_t error) {
    pal::board::SetLastError(error);
    return 0;
}

void WaitForFlush() {
    // A controller that never finishes its flush must not hold the program for ever.
    for (uint32_t polls = 0; polls < kFlushPollLimit; ++polls) {
        if ((io::Read32(g_i2c.unit, kFifoControl) & 3) == 0) return;
        pal::SleepMs(1);
    }
}

}  // namespace bsp::i2c

int32_t InitI2C() {
    switch (GetProcessorFamily()) {
    case kFamilyPxa: return InitI2CUnit(kPxaStandardUnit);
    case kFamilyTegra: return InitI2CUnit(kTegraFirstUnit);
    default: return Fail(kErrorNotSupported);
    }
}

int32_t InitI2CUnit(uint32_t base) {
    I2cState& s = g_i2c;
    if (base == 0) return Fail(kErrorInvalidParameter);
    if (s.mutex == nullptr) {
        bool existed = false;
        s.mutex = pal::NamedMutexOpen(pal::board::TheBoard().ObjectName(u"I2C"), &existed);
        if (s.mutex == nullptr) return 0;
        // The first process on the device cannot know what the bus went through before.
        if (!existed) s.busStuck = true;
    }
    Unmap(s);
    s.processorId = GetProcessorId();
    s.family = ProcessorFamilyOf(s.processorId);
    s.base = base;
    InitClkLib();
    InitGPIOLib();
    if (s.family == kFamilyPxa) {
        s.kind = UnitKind::Pxa;
        s.irq = kPxaIrq;
        s.unit = MapRegister(base);
        if (s.unit == nullptr) {
            Fail(kErrorNoResources);
            return Abandon(s);
        }
    } else if (s.family == kFamilyTegra) {
        if (SetUpTegraUnit(s, base) == 0) return Abandon(s);
        if (s.unit == nullptr || s.car == nullptr) {
            Fail(kErrorNoResources);
            return Abandon(s);
        }
    } else {
        s.kind = UnitKind::None;
        return Fail(kErrorNotSupported);
    }

    if (I2CLock(2000) == 0) {
        // A lock that failed after taking the mutex must not keep the bus from everyone else.
        I2CUnlock();
        return Abandon(s);
    }
    int32_t configured = 0;
    if (s.kind == UnitKind::Pxa) {
        s.pinFunction = 1;  // alternate function 1 on SCL and SDA
        configured = PxaPins(s.processorId, &s.scl, &s.sda) ? ConfigurePxaUnit(s) : Fail(kErrorNotSupported);
    } else {
        configured = ConfigureTegraUnit(s);
    }
    if (configured == 0) {
        I2CUnlock();
        return Abandon(s);
    }
    pal::board::SetLastError(0);
    I2CUnlock();
    return 1;
}

void DeInitI2C() {
    I2cState& s = g_i2c;
    pal::board::SetLastError(0);
    if (s.kind == UnitKind::None) {
        pal::board::SetLastError(kErrorNotSupported);
        return;
    }
    Unmap(s);
    s.kind = UnitKind::None;
    DeInitClkLib();
}

int32_t I2CLock(uint32_t timeoutMs) {
    I2cState& s = g_i2c;
    if (s.mutex == nullptr) return 0;
    const pal::WaitStatus waited = pal::NamedMutexLock(s.mutex, timeoutMs);
    if (waited != pal::WaitStatus::Ok && waited != pal::WaitStatus::Abandoned) return 0;
    s.locked = true;
    if (s.event != nullptr) pal::EventClose(s.event);
    s.event = pal::EventOpen(u"", nullptr);
    if (s.kind == UnitKind::None) return Fail(kErrorNotSupported);
    if (s.sysIntr == 0) s.sysIntr = RequestSysIntr(s.irq);
    if (s.sysIntr == 0 || s.event == nullptr) return Fail(kErrorNoResources);
    if (IntLibInitialize(s.sysIntr, reinterpret_cast<KWord>(s.event), nullptr, 0) == 0) {
        return Fail(kErrorNoResources);
    }
    if (s.kind == UnitKind::Pxa) {
        s.lockSpeed = (io::Read32(s.unit, kIcr) & kIcrFm) != 0 ? kI2cFastSpeed : kI2cStandardSpeed;
        I2CApplySpeed(s.speed);
        io::Write32(s.unit, kIcr, io::Read32(s.unit, kIcr) | kIcrIte | kIcrIrf | kIcrBeie | kIcrAldie);
    } else {
        s.lockSpeed = GetClockRate(s.clockId) / 8 >= 200000 ? kI2cFastSpeed : kI2cStandardSpeed;
        I2CResetController(0);
    }
    return 1;
}

void I2CUnlock() {
    I2cState& s = g_i2c;
    // After a lock that timed out another process owns the bus: leave its unit alone.
    if (s.locked) {
        if (s.kind != UnitKind::None) I2CApplySpeed(s.lockSpeed);
        if (s.sysIntr != 0) {
            IntLibDisable(s.sysIntr);
            ReleaseSysIntr(s.sysIntr);
            s.sysIntr = 0;
        }
        s.locked = false;
    }
    if (s.event != nullptr) {
        pal::EventClose(s.event);
        s.event = nullptr;
    }
    if (s.mutex != nullptr) pal::NamedMutexUnlock(s.mutex);
}

int32_t I2CSetSpeed(uint32_t speed) {
    if (I2CApplySpeed(speed) == 0) return 0;
    g_i2c.speed = speed;
    return 1;
}

int32_t I2CApplySpeed(uint32_t speed) {
    I2cState& s = g_i2c;
    if (s.kind == UnitKind::Pxa) {
        if (speed > kI2cFastSpeed) return 0;
        const uint32_t control = io::Read32(s.unit, kIcr);
        io::Write32(s.unit, kIcr, speed == kI2cFastSpeed ? control | kIcrFm : control & ~kIcrFm);
        return 1;
    }
    if (s.kind == UnitKind::Tegra) {
        if (speed == kI2cStandardSpeed) return SetClockRate(s.clockId, 792000, 880000, 0) != 0 ? 1 : 0;
        if (speed == kI2cFastSpeed) return SetClockRate(s.clockId, 3192000, 3280000, 0) != 0 ? 1 : 0;
        return 0;
    }
    return Fail(kErrorNotSupported);
}

int32_t I2CWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count) {
    if ((data == nullptr && count > 0) || !AddressFits(address)) return Fail(kErrorInvalidParameter);
    if (TransferRefused(g_i2c)) return 0;
    switch (g_i2c.kind) {
    case UnitKind::Pxa: return PxaWrite(address, data, reg, count);
    case UnitKind::Tegra: return TegraWrite(address, data, reg, count);
    default: return Fail(kErrorNotSupported);
    }
}

int32_t I2CRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count) {
    if ((data == nullptr && count > 0) || !AddressFits(address)) return Fail(kErrorInvalidParameter);
    if (TransferRefused(g_i2c)) return 0;
    switch (g_i2c.kind) {
    case UnitKind::Pxa: return PxaRead(address, data, reg, count);
    case UnitKind::Tegra: return TegraRead(address, data, reg, count);
    default: return Fail(kErrorNotSupported);
    }
}

int32_t I2CRecoverBus(uint32_t sdaGpio, uint32_t sclGpio) {
    // Both lines as GPIO inputs with output level 0: switching one to output pulls it low.
    SetGPIOAltFn(sclGpio, -1, 0);
    SetGPIOAltFn(sdaGpio, -1, 0);
    SetGPIOLevel(sclGpio, 0);
    SetGPIOLevel(sdaGpio, 0);
    I2CDelayUs(5);
    bool freed = false;
    for (int round = 0; round < kRecoveryRounds && !freed; ++round) {
        // A device that holds SDA low finishes its byte within nine clocks.
        for (int pulse = 0; pulse < kRecoveryPulses && GetGPIOLevel(sdaGpio) == 0; ++pulse) {
            SetGPIODir(sclGpio, 1);
            I2CDelayUs(5);
            SetGPIODir(sclGpio, 0);
            I2CDelayUs(5);
        }
        // Stop condition: SDA rises while SCL is high.
        SetGPIODir(sclGpio, 1);
        I2CDelayUs(5);
        SetGPIODir(sdaGpio, 1);
        I2CDelayUs(5);
        SetGPIODir(sclGpio, 0);
        I2CDelayUs(5);
        SetGPIODir(sdaGpio, 0);
        I2CDelayUs(5);
        freed = GetGPIOLevel(sdaGpio) != 0;
    }
    SetGPIOAltFn(sclGpio, g_i2c.pinFunction, 1);
    SetGPIOAltFn(sdaGpio, g_i2c.pinFunction, 1);
    if (!freed) {
        bsp::DebugOut("I2C: SDA stays low after %d clock pulses\r\n", kRecoveryPulses * kRecoveryRounds);
        return Fail(kErrorIo);
    }
    return 1;
}

void I2CDelayUs(uint32_t microseconds) {
    I2cState& s = g_i2c;
    if (s.family == kFamilyTegra) {
        ClkDelayUs(microseconds);
        return;
    }
    if (s.osTimer == nullptr) {
        s.osTimer = MapRegister(kPxaOsTimerCount);
        if (s.osTimer == nullptr) {
            Fail(kErrorNoResources);
            return;
        }
    }
    // The OS timer runs at 3.25 MHz.
    const uint32_t start = io::Read32(s.osTimer);
    const uint32_t ticks = 3 * microseconds;
    while (io::Read32(s.osTimer) - start < ticks) {
    }
}

void I2CResetUnit() {
    I2cState& s = g_i2c;
    if (s.kind == UnitKind::Pxa) {
        const uint32_t control = io::Read32(s.unit, kIcr);
        io::Write32(s.unit, kIcr, kIcrUr);
        io::Write32(s.unit, kIcr, control & 0xBFE0);
    } else if (s.kind == UnitKind::Tegra) {
        io::Write32(s.car, s.resetSet, s.resetBit);
        I2CDelayUs(2);
        io::Write32(s.car, s.resetClear, s.resetBit);
    }
}

void I2CResetController(uint32_t recover) {
    I2cState& s = g_i2c;
    if (s.kind != UnitKind::Tegra) return;
    if (recover != 0) {
        // The pins of this unit's bus (unit 1's are 21 and 20).
        I2CRecoverBus(s.sda, s.scl);
        s.busStuck = false;
    }
    I2CResetUnit();
    io::Write32(s.unit, kIntMask, 0);
    io::Write32(s.unit, kIntStatus, 0xFFFFFFFFu);
    I2CApplySpeed(s.speed);
    io::Write32(s.unit, kConfig, kConfigValue);
    io::Write32(s.unit, kFifoControl, io::Read32(s.unit, kFifoControl) | 3);
    WaitForFlush();
}

void GetI2CLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 4, 3, 0);
}

void GetI2CVersion(uint32_t* major, uint32_t* minor, uint32_t* build) { GetI2CLibVersion(major, minor, build); }

namespace bsp::testing {

void ResetI2cLib() {
    I2cState& s = g_i2c;
    if (s.locked) I2CUnlock();
    if (s.event != nullptr) pal::EventClose(s.event);
    if (s.mutex != nullptr) pal::NamedMutexClose(s.mutex);
    Unmap(s);
    s = I2cState{};
}

}  // namespace bsp::testing
