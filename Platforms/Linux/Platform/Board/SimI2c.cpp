/*
 * Carries I2C transfers from the controllers' registers to small register-file devices. Each
 * controller creates its SimI2cBus when it is attached and translates register writes into Start,
 * WriteByte, ReadByte and Stop on it, then reports the outcome as status bits and an interrupt.
 * The devices, their pointers, the open transfer and the injected failures live in the bus's
 * shared state, while FIFOs and the controllers' own flags stay in the process. The bus looks for
 * the GPIO model once, in its constructor, so that model has to be attached earlier.
 */
#include "SimI2c.h"

#include "SimBoard.h"
#include "SimGpio.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace pal::board {
namespace {

// PXA unit registers and bits.
constexpr uint32_t kIdbr = 0x08, kIcr = 0x10, kIsr = 0x18;
constexpr uint32_t kIcrStart = 0x1, kIcrStop = 0x2, kIcrTb = 0x8, kIcrMa = 0x10, kIcrIue = 0x40, kIcrUr = 0x4000;
constexpr uint32_t kIsrIte = 0x40, kIsrIrf = 0x80, kIsrBed = 0x400, kIsrClearable = 0x7F0;

// Tegra controller registers and status bits.
constexpr uint32_t kTxFifo = 0x50, kRxFifo = 0x54, kFifoControl = 0x5C, kFifoStatus = 0x60, kIntMask = 0x64;
constexpr uint32_t kIntStatus = 0x68;
constexpr uint32_t kRxRequest = 0x01, kNoAck = 0x08, kRxUnderflow = 0x10, kAllDone = 0x40, kPacketDone = 0x80;
constexpr uint32_t kHeaderRead = 0x80000, kHeaderRepeatStart = 0x10000;

// The base address keeps the states of different controllers apart, as in "i2c-40301680".
std::string StateName(uint32_t base) {
    char name[32];
    std::snprintf(name, sizeof(name), "i2c-%08x", base);
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The bus

SimI2cBus::SimI2cBus(SimBoard& board, uint32_t base, uint32_t sclGpio, uint32_t sdaGpio)
    : scl_(sclGpio), sda_(sdaGpio) {
    state_ = static_cast<State*>(board.SharedState(StateName(base), sizeof(State)));
    if (state_ == nullptr) state_ = &fallback_;
    gpio_ = board.Find<SimGpio>();
    // The listener holds this bus's address and SimGpio has no way to remove it, so the bus must
    // live as long as pins can change.
    if (gpio_ != nullptr) gpio_->AddPinListener([this](uint32_t gpio, int level) { PinChanged(gpio, level); });
}

// Clears the injected failures and the counters along with the registers, for every process, so a
// test has to inject after the reset.
void SimI2cBus::PowerOn() {
    std::memset(state_, 0, sizeof(State));
    state_->regulator[0] = kRegulatorId;
}

// Gives direct access to the shared bytes, past the register pointer and the read-only id, or
// nullptr for an address without a device.
uint8_t* SimI2cBus::Registers(uint8_t address7) {
    switch (address7) {
    case kRtcAddress: return state_->rtc;
    case kRegulatorAddress: return state_->regulator;
    case kDeviceAddress: return state_->device;
    default: return nullptr;
    }
}

bool SimI2cBus::Start(uint8_t address7, bool read) {
    State& s = *state_;
    // Checked before anything else, so any address phase uses up a refusal, even one to an absent
    // device or while SDA is held low.
    if (s.nakNext > 0) {
        --s.nakNext;
        s.current = 0;
        return false;
    }
    // With SDA held low no address can be clocked out: the controller loses the bus.
    if (s.stuckPulses != 0) return false;
    int index = address7 == kRtcAddress ? 0 : address7 == kRegulatorAddress ? 1 : address7 == kDeviceAddress ? 2 : -1;
    if (index < 0) {
        s.current = 0;
        return false;
    }
    s.current = static_cast<uint8_t>(index + 1);
    s.reading = read ? 1 : 0;
    // A read leaves the pointer alone: writing the single byte 2 and then starting a read gives
    // the registers from 2 on.
    s.firstByte = read ? 0 : 1;
    ++s.transfers;
    return true;
}

bool SimI2cBus::WriteByte(uint8_t value) {
    State& s = *state_;
    if (s.current == 0 || s.reading) return false;
    uint8_t& pointer = s.pointer[s.current - 1];
    if (s.firstByte) {
        pointer = value;
        s.firstByte = 0;
        return true;
    }
    uint8_t* regs = s.current == 1 ? s.rtc : s.current == 2 ? s.regulator : s.device;
    // Counts only a change of the hold bit from 0 to 1, so it has to look at the register before
    // the new value is stored.
    if (s.current == 1 && pointer == 0 && (value & 1) != 0 && (regs[0] & 1) == 0) ++s.holdSets;
    // The regulator's id register is read-only.
    if (!(s.current == 2 && pointer == 0)) regs[pointer] = value;
    // The pointer moves on after a dropped id write too. Being 8 bits wide it wraps from 255 to 0,
    // which keeps it inside the 256-byte register arrays.
    ++pointer;
    return true;
}

uint8_t SimI2cBus::ReadByte() {
    State& s = *state_;
    // With no device selected nobody pulls SDA low, so the byte reads as all ones.
    if (s.current == 0) return 0xFF;
    uint8_t* regs = s.current == 1 ? s.rtc : s.current == 2 ? s.regulator : s.device;
    return regs[s.pointer[s.current - 1]++];
}

void SimI2cBus::Stop() { state_->current = 0; }

// Restarts the pulse count on each call; 0 pulses releases the line at once.
void SimI2cBus::HoldSda(uint32_t pulses) {
    state_->stuckPulses = pulses;
    state_->pulsesCounted = 0;
    if (gpio_ != nullptr) gpio_->SetInput(sda_, pulses != 0 ? 0 : 1);
}

void SimI2cBus::PinChanged(uint32_t gpio, int level) {
    State& s = *state_;
    // Only rising edges of SCL count as pulses. After HoldSda(9) the ninth one releases SDA.
    if (gpio != scl_ || level != 1 || s.stuckPulses == 0) return;
    ++s.pulsesCounted;
    // Leaves before the decrement, which would otherwise turn "for ever" into a very long count.
    if (s.stuckPulses == kStuckForever) return;
    // This re-enters the pin listeners from within one, but for SDA, which the test on scl_ above
    // turns away.
    if (--s.stuckPulses == 0 && gpio_ != nullptr) gpio_->SetInput(sda_, 1);
}

}  // namespace pal::board

namespace pal::board {

// ---------------------------------------------------------------------------------------
// PXA unit

void SimPxaI2c::Attached() { bus_ = std::make_unique<SimI2cBus>(Sim(), Base(), scl_, sda_); }

void SimPxaI2c::Reset() {
    ClearBacking();
    bus_->PowerOn();
}

void SimPxaI2c::Write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset == kIsr) {
        FetchAnd(kIsr, ~(value & kIsrClearable));
        return;
    }
    if (offset != kIcr) {
        Store(offset, width, value);
        return;
    }
    // Unit reset comes before everything else: a TB bit in the same write moves no byte.
    if ((value & kIcrUr) != 0) {
        Store(kIsr, 32, 0);
        if (open_) bus_->Stop();
        open_ = false;
        Store(kIcr, 32, value);
        return;
    }
    // The unit clears TB when the byte has moved.
    Store(kIcr, 32, value & ~kIcrTb);
    // A byte moves only while the unit is enabled. MA without such a move just ends an open
    // transfer and raises no interrupt.
    if ((value & kIcrTb) != 0 && (value & kIcrIue) != 0) {
        Transfer(value);
    } else if ((value & kIcrMa) != 0 && open_) {
        bus_->Stop();
        open_ = false;
    }
}

void SimPxaI2c::Transfer(uint32_t control) {
    uint32_t status = 0;
    const uint8_t data = static_cast<uint8_t>(Load(kIdbr));
    if ((control & kIcrStart) != 0) {
        // The address byte holds the 7-bit address above the direction bit: 0x90 starts a write to
        // 0x48, 0x91 a read from it.
        reading_ = (data & 1) != 0;
        open_ = bus_->Start(static_cast<uint8_t>(data >> 1), reading_);
        status = open_ ? kIsrIte : kIsrIte | kIsrBed;
    } else if (open_ && reading_) {
        Store(kIdbr, 32, bus_->ReadByte());
        status = kIsrIrf;
    } else {
        // After a refused START open_ is false, so following data bytes report a missing
        // acknowledge as well and do not reach the bus.
        const bool acked = open_ && bus_->WriteByte(data);
        status = acked ? kIsrIte : kIsrIte | kIsrBed;
    }
    if ((control & (kIcrStop | kIcrMa)) != 0 && open_) {
        bus_->Stop();
        open_ = false;
    }
    // The status goes in before the interrupt is raised, so that a handler finds the reason for
    // it.
    FetchOr(kIsr, status);
    Sim().RaiseIrq(kIrq);
}

// ---------------------------------------------------------------------------------------
// Tegra controller

void SimTegraI2c::Attached() { bus_ = std::make_unique<SimI2cBus>(Sim(), Base(), scl_, sda_); }

void SimTegraI2c::Reset() {
    ClearBacking();
    bus_->PowerOn();
}

uint32_t SimTegraI2c::Read(uint32_t offset, unsigned width) {
    if (offset == kFifoStatus) {
        // The low four bits count the received words. The transmit side always shows 8 free words,
        // because written words go straight into packet_.
        return static_cast<uint32_t>(rx_.size() & 0xF) | static_cast<uint32_t>(kFifoWords << 4);
    }
    if (offset != kRxFifo) return Load(offset, width);
    if (rx_.empty()) {
        Signal(kRxUnderflow);
        return 0;
    }
    const uint32_t word = rx_.front();
    rx_.pop_front();
    // The word just taken made room, so waiting data moves up and may signal the program again.
    Refill();
    return word;
}

void SimTegraI2c::Write(uint32_t offset, unsigned width, uint32_t value) {
    switch (offset) {
    case kIntStatus: FetchAnd(kIntStatus, ~value); return;
    case kFifoControl:
        if ((value & 1) != 0) {
            rx_.clear();
            pendingRx_.clear();
        }
        if ((value & 2) != 0) packet_.clear();
        Store(kFifoControl, 32, value & ~3u);
        return;
    case kTxFifo:
        packet_.push_back(value);
        if (packet_.size() >= 3) {
            const bool read = (packet_[2] & kHeaderRead) != 0;
            const size_t bytes = (packet_[1] & 0xFFF) + 1;
            // A read has no payload and runs at its third header word. A write of 5 bytes has 4 in
            // its length field and runs once 3 + 2 words are there.
            if (read || packet_.size() >= 3 + (bytes + 3) / 4) RunPacket();
        }
        return;
    default: Store(offset, width, value); return;
    }
}

void SimTegraI2c::RunPacket() {
    const uint32_t header = packet_[2];
    const size_t bytes = (packet_[1] & 0xFFF) + 1;
    const bool read = (header & kHeaderRead) != 0;
    std::vector<uint32_t> payload(packet_.begin() + 3, packet_.end());
    // Emptied before the transfer starts, so the next word written begins a new header even when
    // the address is refused.
    packet_.clear();
    if (!bus_->Start(static_cast<uint8_t>((header >> 1) & 0x7F), read)) {
        bus_->Stop();
        Signal(kNoAck);
        return;
    }
    if (read) {
        uint32_t word = 0;
        for (size_t i = 0; i < bytes; ++i) {
            word |= static_cast<uint32_t>(bus_->ReadByte()) << (8 * (i % 4));
            // Bytes fill a word from the low end, and the last word may be partial: 6 bytes give
            // two words, the second with bytes 4 and 5 in its low half.
            if (i % 4 == 3 || i + 1 == bytes) {
                pendingRx_.push_back(word);
                word = 0;
            }
        }
    } else {
        for (size_t i = 0; i < bytes; ++i) bus_->WriteByte(static_cast<uint8_t>(payload[i / 4] >> (8 * (i % 4))));
    }
    // With a repeated start the transfer stays open, and the Start of the next packet takes over
    // the bus.
    if ((header & kHeaderRepeatStart) == 0) bus_->Stop();
    if (read) {
        Refill();
    } else {
        Signal(kPacketDone | kAllDone);
    }
}

// Moves received words into the RX FIFO as far as it has room, and tells the program.
void SimTegraI2c::Refill() {
    bool moved = false;
    while (!pendingRx_.empty() && rx_.size() < kFifoWords) {
        rx_.push_back(pendingRx_.front());
        pendingRx_.pop_front();
        moved = true;
    }
    // A read of 40 bytes makes 10 words: 8 enter the FIFO with a receive request, the first word
    // taken brings another request, the second reports the packet done. Without the test on moved,
    // each later read would report it again.
    if (moved) Signal(pendingRx_.empty() ? kPacketDone | kAllDone : kRxRequest);
}

void SimTegraI2c::Signal(uint32_t statusBits) {
    FetchOr(kIntStatus, statusBits);
    // Looks just at the bits being set now; a status bit that was masked when set raises nothing
    // when it is enabled later.
    if ((statusBits & Load(kIntMask)) != 0) Sim().RaiseIrq(irq_);
}

// ---------------------------------------------------------------------------------------

void AttachI2cDevices(SimBoard& board) {
    switch (board.Processor()) {
    case ProcessorKind::PXA270:
        board.Attach(SimPxaI2c::kStandardBase, SimPxaI2c::kSize, std::make_unique<SimPxaI2c>(117, 118));
        board.Attach(SimPxaI2c::kPowerBase, SimPxaI2c::kSize, std::make_unique<SimPxaI2c>(117, 118));
        return;
    case ProcessorKind::PXA320:
        board.Attach(SimPxaI2c::kStandardBase, SimPxaI2c::kSize, std::make_unique<SimPxaI2c>(32, 33));
        return;
    case ProcessorKind::PXA300:
    case ProcessorKind::PXA310:
        board.Attach(SimPxaI2c::kStandardBase, SimPxaI2c::kSize, std::make_unique<SimPxaI2c>(21, 22));
        return;
    case ProcessorKind::Tegra2:
    case ProcessorKind::Tegra3: {
        const bool tegra3 = board.Processor() == ProcessorKind::Tegra3;
        struct Unit {
            uint32_t base, irq, scl, sda;
        };
        const Unit units[] = {
            {0x7000C000, 70, 20, 21},
            {0x7000C400, 116, 157, 158},
            {0x7000C500, 124, tegra3 ? 217u : 218u, tegra3 ? 218u : 219u},
            {0x7000C700, 152, 172, 173},
            {0x7000D000, 85, 20, 21},
        };
        // Tegra 2 takes only the first three entries, so the order of the table matters.
        for (size_t i = 0; i < (tegra3 ? 5u : 3u); ++i) {
            board.Attach(units[i].base, SimTegraI2c::kSize,
                         std::make_unique<SimTegraI2c>(units[i].irq, units[i].scl, units[i].sda));
        }
        return;
    }
    }
}

}  // namespace pal::board
