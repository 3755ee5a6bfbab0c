// Transfers on a Tegra I2C controller in packet mode: three header words and the payload
// through the TX FIFO, received data from the RX FIFO, the end of a packet by interrupt.
#include "BoardIo.h"
#include "I2cInternal.h"
#include "I2cLib.h"
#include "IntLib.h"
#include "PalTime.h"

#include <algorithm>

namespace io = pal::board::io;

namespace bsp::i2c {
namespace {

constexpr uint32_t kPacketTimeoutMs = 100;
constexpr uint32_t kStatusArbitrationLost = 0x04;
constexpr uint32_t kStatusNoAck = 0x08;
constexpr uint32_t kStatusRxUnderflow = 0x10;
constexpr uint32_t kStatusAllDone = 0x40;
constexpr uint32_t kStatusPacketDone = 0x80;
constexpr uint32_t kRxRequest = 0x01;

uint32_t Reg(uint32_t offset) { return io::Read32(State().unit, offset); }
void SetReg(uint32_t offset, uint32_t value) { io::Write32(State().unit, offset, value); }
uint32_t RxWords() { return Reg(kFifoStatus) & 0xF; }
uint32_t TxFree() { return (Reg(kFifoStatus) >> 4) & 0xF; }
uint32_t ErrorBits() { return IsTegra3() ? kStatusArbitrationLost : kStatusArbitrationLost | kStatusNoAck; }
uint32_t InterruptMask() { return IsTegra3() ? 0x44 : 0x4C; }

bool Expired(uint64_t start, uint32_t ms) { return pal::ClockNs() - start > uint64_t{ms} * 1000000; }

// Waits for `words` free TX FIFO words. 0 with the last error on a time-out or a bus fault.
int32_t WaitForTxRoom(uint32_t words, uint32_t timeoutMs, bool clearPacketDone) {
    const uint64_t start = pal::ClockNs();
    while (TxFree() < words) {
        const uint32_t status = Reg(kIntStatus);
        if (clearPacketDone && (status & kStatusPacketDone) != 0) SetReg(kIntStatus, kStatusPacketDone);
        if (!clearPacketDone && (status & ErrorBits()) != 0) {
            if (!IsTegra3()) State().busStuck = true;
            return Fail(kErrorAborted);
        }
        if (Expired(start, timeoutMs)) return Fail(kErrorTimeout);
        pal::SleepMs(1);
    }
    return 1;
}

// One write packet: `reg` (when >= 0) and the data as payload to the 8-bit address.
int32_t SendPacket(uint32_t address, int32_t reg, const uint8_t* data, uint32_t count) {
    I2cState& s = State();
    const uint32_t payload = count + (reg >= 0 ? 1 : 0);
    if (payload == 0) return Fail(kErrorInvalidParameter);
    if (IsTegra3()) {
        SetReg(kFifoControl, Reg(kFifoControl) | 3);
        WaitForFlush();
    }
    SetReg(kIntStatus, 0xFFFFFFFFu);
    for (int i = 0; i < 1000 && (Reg(kIntStatus) & kStatusAllDone) != 0; ++i) SetReg(kIntStatus, kStatusAllDone);
    if (WaitForTxRoom(3, kPacketTimeoutMs, true) == 0) return 0;

    SetReg(kIntMask, InterruptMask());
    const uint32_t headerAddress = IsTegra3() ? address & 0x7F : address;
    SetReg(kTxFifo, 0x11010);
    SetReg(kTxFifo, (payload - 1) | (headerAddress << 16));
    SetReg(kTxFifo, 0x20000 | (address > 0x7F ? 0x10000 : 0) | ((address & 0x7F) << 1));

    int32_t result = 1;
    for (uint32_t offset = 0; offset < payload && result != 0; offset += 4) {
        uint32_t word = 0;
        for (uint32_t i = 0; i < 4 && offset + i < payload; ++i) {
            const uint32_t at = offset + i;
            const uint8_t byte = reg >= 0 ? (at == 0 ? static_cast<uint8_t>(reg) : data[at - 1]) : data[at];
            word |= static_cast<uint32_t>(byte) << (8 * i);
        }
        result = WaitForTxRoom(1, IsTegra3() ? 1000 : kPacketTimeoutMs, false);
        if (result != 0) SetReg(kTxFifo, word);
    }
    if (result != 0) {
        if (pal::EventWait(s.event, kPacketTimeoutMs) != pal::WaitStatus::Ok) {
            result = Fail(kErrorTimeout);
        } else {
            if ((Reg(kIntStatus) & ErrorBits()) != 0) result = Fail(kErrorIo);
            SetReg(kIntStatus, 0xFFFFFFFFu);
        }
    }
    if (result == 0) {
        const uint32_t error = pal::board::GetLastError();
        I2CResetController(0);
        if (!IsTegra3() && s.busStuck) {
            I2CRecoverBus(s.sda, s.scl);
            s.busStuck = false;
        }
        pal::board::SetLastError(error);
    }
    IntLibDone(s.sysIntr);
    return result;
}

// Stores up to four bytes of a received word, least significant first.
uint32_t StoreWord(uint8_t* data, uint32_t stored, uint32_t count) {
    const uint32_t word = Reg(kRxFifo);
    const uint32_t n = std::min<uint32_t>(4, count - stored);
    for (uint32_t i = 0; i < n; ++i) data[stored + i] = static_cast<uint8_t>(word >> (8 * i));
    return stored + n;
}

}  // namespace

int32_t TegraWrite(uint32_t address, const uint8_t* data, int32_t reg, uint32_t count) {
    if (count > kMaxPacketBytes) return Fail(kErrorInvalidParameter);
    return SendPacket(address, reg, data, count);
}

int32_t TegraRead(uint32_t address, uint8_t* data, int32_t reg, uint32_t count) {
    I2cState& s = State();
    if (count > kMaxPacketBytes || count == 0) return Fail(kErrorInvalidParameter);
    I2CResetController(0);
    if (reg >= 0 && SendPacket(address | 0x80, reg, nullptr, 0) == 0) return 0;
    SetReg(kFifoControl, 0x11);
    // The controller reset cleared the mask: without it (no register byte sent first) the
    // read would never be signalled, and a read longer than the FIFO needs its data requests.
    SetReg(kIntMask, InterruptMask() | kRxRequest);
    SetReg(kTxFifo, 0x11011);
    SetReg(kTxFifo, count - 1);
    SetReg(kTxFifo, 0xA0000 | ((address & 0x7F) << 1));

    uint32_t stored = 0;
    bool failed = false;
    while (stored < count) {
        if (pal::EventWait(s.event, kPacketTimeoutMs) != pal::WaitStatus::Ok) {
            Fail(kErrorTimeout);
            I2CResetController(0);
            pal::board::SetLastError(kErrorTimeout);
            return 0;
        }
        const uint32_t status = Reg(kIntStatus);
        if ((status & (kStatusArbitrationLost | kStatusRxUnderflow)) != 0) {
            failed = true;
            break;
        }
        // Never more than the bytes still expected, whatever the FIFO holds.
        while (RxWords() >= 2 && stored < count) stored = StoreWord(data, stored, count);
        if ((status & kStatusAllDone) != 0) {
            if (stored < count && RxWords() > 0) stored = StoreWord(data, stored, count);
            SetReg(kIntStatus, 0xFFFFFFFFu);
        } else {
            SetReg(kIntStatus, 2);
        }
        IntLibDone(s.sysIntr);
    }
    if (!failed) {
        pal::board::SetLastError(0);
        return 1;
    }
    SetReg(kIntStatus, 0xFFFFFFFFu);
    IntLibDone(s.sysIntr);
    s.busStuck = true;
    I2CResetController(0);
    return Fail(kErrorAborted);
}

}  // namespace bsp::i2c
