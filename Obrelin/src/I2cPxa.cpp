// Transfers on a PXA I2C unit: one byte at a time, each ended by the unit's interrupt.
#include "BoardIo.h"
#include "I2cInternal.h"
#include "I2cLib.h"
#include "IntLib.h"
#include "PalTime.h"

namespace io = pal::board::io;

namespace bsp::i2c {
namespace {

constexpr uint32_t kByteTimeoutMs = 10;
constexpr uint32_t kStopSettleUs = 10;

uint32_t Control() { return io::Read32(State().unit, kIcr); }
void SetControl(uint32_t value) { io::Write32(State().unit, kIcr, value); }

// Waits for the interrupt of one byte; 1 when the status shows `success` and none of `errors`.
int32_t WaitForByte(uint32_t success, uint32_t errors, uint32_t wrongDirectionBit) {
    I2cState& s = State();
    if (pal::EventWait(s.event, kByteTimeoutMs) != pal::WaitStatus::Ok) return Fail(kErrorTimeout);
    const uint32_t status = io::Read32(s.unit, kIsr);
    int32_t result = 1;
    // The tests run in order and the first match decides. A bus error while sending means the byte
    // was not acknowledged and gives kErrorInvalidAddress; the same bit while receiving gives
    // kErrorIo. A status that matches no test, such as one merely lacking the success bit, stays
    // kErrorIo.
    if ((status & success) == 0 || (status & errors) != 0) {
        uint32_t error = kErrorIo;
        if ((status & 0x330) != 0) {
            error = kErrorIo;
        } else if ((status & kIsrBed) != 0) {
            error = success == kIsrIte ? kErrorInvalidAddress : kErrorIo;
        } else if ((status & wrongDirectionBit) != 0) {
            error = kErrorAborted;
        }
        result = Fail(error);
    }
    // The status is cleared before IntLibDone lets the interrupt fire again; otherwise the
    // finished byte would still be pending and raise it at once.
    io::Write32(s.unit, kIsr, kIsrClearAll);
    IntLibDone(s.sysIntr);
    return result;
}

int32_t WaitForTransmit() { return WaitForByte(kIsrIte, 0x7B0, kIsrIrf); }
int32_t WaitForReceive() { return WaitForByte(kIsrIrf, 0x770, kIsrIte); }

// The address phase (START with the address byte); 1 when it was acknowledged.
bool SendAddress(uint32_t addressByte) {
    io::Write32(State().unit, kIdbr, addressByte);
    // An ITE bit left from an earlier byte is cleared before the start, because WaitForTransmit
    // would take it for the success of this one.
    io::Write32(State().unit, kIsr, kIsrIte);
    SetControl((Control() & ~(kIcrStop | kIcrMa | kIcrAldie)) | kIcrStart | kIcrTb);
    return WaitForTransmit() != 0;
}

bool ValidAddress(uint32_t address) { return address != kPxaOwnAddress && address < 0x80; }

int32_t WriteBytes(uint32_t address, const uint8_t* data, uint32_t count, bool stop) {
    if (address != kPxaContinue) {
        if (!ValidAddress(address)) return Fail(kErrorInvalidParameter);
        // Bit 0 of the address byte is the direction, 0 for a write: address 0x50 goes out as 0xA0
        // here and as 0xA1 in ReadBytes.
        if (!SendAddress(address * 2)) {
            I2CResetUnit();
            if (stop) I2CDelayUs(kStopSettleUs);
            SetControl(Control() & ~kIcrStop);
            return 0;
        }
    }
    if (count == 0 && stop) return Fail(kErrorInvalidParameter);
    int32_t result = 1;
    for (uint32_t i = 0; i < count; ++i) {
        io::Write32(State().unit, kIdbr, data[i]);
        io::Write32(State().unit, kIsr, kIsrIte);
        uint32_t control = Control() & ~(kIcrStart | kIcrStop | kIcrMa);
        if (stop && i + 1 == count) control |= kIcrStop;
        SetControl(control | kIcrTb | kIcrAldie);
        if (WaitForTransmit() == 0) {
            I2CResetUnit();
            result = 0;
            break;
        }
    }
    if (stop) I2CDelayUs(kStopSettleUs);
    SetControl(Control() & ~kIcrStop);
    return result;
}

int32_t ReadBytes(uint32_t address, uint8_t* data, uint32_t count, bool stop) {
    if (address != kPxaContinue) {
        if (!ValidAddress(address)) return Fail(kErrorInvalidParameter);
        if (!SendAddress(address * 2 + 1)) {
            I2CResetUnit();
            // Replaces the reason left by the address phase, so a read answers 1460 even when the
            // address was not acknowledged.
            Fail(kErrorTimeout);
            if (stop) I2CDelayUs(kStopSettleUs);
            SetControl(Control() & ~(kIcrStop | kIcrAckNak));
            return 0;
        }
    }
    // With no data byte to carry the stop, it is sent on its own through MA; such a read returns 1
    // once the address is acknowledged.
    if (count == 0 && stop) SetControl(Control() | kIcrStop | kIcrMa);
    int32_t result = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        uint32_t control = Control() & ~(kIcrStart | kIcrStop);
        if (stop && last) control |= kIcrStop;
        control |= kIcrTb | kIcrAldie;
        // The last byte is answered with NAK, which tells the device to stop sending; the earlier
        // ones are acknowledged. With count 2, byte 0 gets ACK and byte 1 gets NAK.
        control = last ? control | kIcrAckNak : control & ~(kIcrMa | kIcrAckNak);
        SetControl(control);
        if (WaitForReceive() == 0) {
            result = Fail(kErrorTimeout);
            break;
        }
        data[i] = static_cast<uint8_t>(io::Read32(State().unit, kIdbr));
    }
    if (stop) I2CDelayUs(kStopSettleUs);
    SetControl(Control() & ~(kIcrStop | kIcrAckNak));
    return result;
}

// A transfer of another master (or one left open) keeps the bus for a moment at most.
bool BusFree() {
    const uint32_t busy = kIsrUb | kIsrIbb;
    if ((io::Read32(State().unit, kIsr) & busy) == 0) return true;
    pal::SleepMs(1);
    return (io::Read32(State().unit, kIsr) & busy) == 0;
}

}  // namespace

int32_t PxaWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count) {
    if (!BusFree()) return Fail(kErrorBusy);
    if (reg < 0) return WriteBytes(address, data, count, true);
    const uint8_t registerByte = static_cast<uint8_t>(reg);
    // The register byte carries the stop only when no data follows. With reg 0x10 and count 2, the
    // address and 0x10 go out without a stop, then two bytes continue the same transfer and the
    // second ends it.
    int32_t result = WriteBytes(address, &registerByte, 1, count == 0);
    if (count > 0) result &= WriteBytes(kPxaContinue, data, count, true);
    return result;
}

int32_t PxaRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count) {
    if (!BusFree()) return Fail(kErrorBusy);
    if (reg >= 0) {
        const uint8_t registerByte = static_cast<uint8_t>(reg);
        // No stop after the register byte: the START in ReadBytes then becomes a repeated start,
        // so the bus is not released between choosing the register and reading it.
        if (WriteBytes(address, &registerByte, 1, false) == 0) return 0;
    }
    return ReadBytes(address, data, count, true);
}

}  // namespace bsp::i2c
