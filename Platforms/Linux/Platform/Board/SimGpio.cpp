/*
 * Turns register accesses of the PXA and Tegra GPIO blocks into pin levels and back. A write that
 * can affect a pin ends in Update, which compares each pin's Level with the one last recorded and
 * reports the differences to the log, the LevelChanged hook and the listeners. Level in turn asks
 * the processor's class through Driven and OutputBit. Pin state is shared between processes, while
 * listeners belong to one object, and Attached has to set the state pointer before anything else
 * runs.
 */
#include "SimGpio.h"

#include "SimBoard.h"

namespace pal::board {
namespace {

bool Bit(const uint32_t* words, uint32_t n) { return ((words[n / 32] >> (n % 32)) & 1) != 0; }

// Atomic because the words are shared: a plain read and write back could lose another process's
// change to a neighbouring pin in the same word.
void SetBit(uint32_t* words, uint32_t n, bool on) {
    uint32_t mask = 1u << (n % 32);
    if (on) {
        __atomic_fetch_or(&words[n / 32], mask, __ATOMIC_SEQ_CST);
    } else {
        __atomic_fetch_and(&words[n / 32], ~mask, __ATOMIC_SEQ_CST);
    }
}

// PXA bank registers and the PXA3xx set/clear groups.
constexpr uint32_t kGplr = 0x00, kGpdr = 0x0C, kGpsr = 0x18, kGpcr = 0x24, kGrer = 0x30, kGfer = 0x3C, kGedr = 0x48;
constexpr uint32_t kSetClearBase = 0x400;
constexpr uint32_t kGafr = 0x54, kGafrEnd = 0x74;  // PXA27x alternate functions, 2 bits per GPIO

// Tegra port registers.
constexpr uint32_t kCnf = 0x00, kOe = 0x10, kOut = 0x20, kIn = 0x30, kIntSta = 0x40, kIntClr = 0x70;

}  // namespace

// ---------------------------------------------------------------------------------------
// Pins

void SimGpio::Attached() {
    state_ = static_cast<PinState*>(Sim().SharedState("gpio", sizeof(PinState)));
    if (state_ == nullptr) state_ = &fallback_;
}

// Sets the recorded levels directly instead of through Update, so a reset logs no pin and calls no
// listener. A zero bit in inputLow means held high, which is why the recorded levels start as
// ones.
void SimGpio::Reset() {
    ClearBacking();
    *state_ = PinState{};
    // Every GPIO starts as an input, pulled up.
    for (uint32_t& word : state_->level) word = 0xFFFFFFFFu;
}

int SimGpio::Level(uint32_t gpio) {
    if (gpio >= kMaxGpios) return 0;
    if (Driven(gpio)) return OutputBit(gpio);
    return Bit(state_->inputLow, gpio) ? 0 : 1;
}

void SimGpio::SetInput(uint32_t gpio, int level) {
    if (gpio >= kMaxGpios) return;
    // Kept even while the GPIO drives its pin. Update then finds no change, and the outside level
    // shows once the pin becomes an input.
    SetBit(state_->inputLow, gpio, level == 0);
    Update(gpio, 1);
}

void SimGpio::AddPinListener(PinListener listener) { listeners_.push_back(std::move(listener)); }

void SimGpio::Update(uint32_t first, uint32_t count) {
    for (uint32_t gpio = first; gpio < first + count && gpio < kMaxGpios; ++gpio) {
        int level = Level(gpio);
        if (Bit(state_->level, gpio) == (level != 0)) continue;
        // Recorded before anyone is told, so a listener that calls SetInput and re-enters Update
        // finds this change already done.
        SetBit(state_->level, gpio, level != 0);
        Sim().Log().Pin(gpio, level);
        LevelChanged(gpio, level);
        // A listener must not add another one from here, as growing the vector would invalidate
        // this loop.
        for (const PinListener& listener : listeners_) listener(gpio, level);
    }
}

// ---------------------------------------------------------------------------------------
// PXA

bool PxaGpio::Driven(uint32_t gpio) {
    // GPIO 40, for example, has its direction in bit 8 of the word at 0x10 and its alternate
    // function in bits 16-17 of the word at 0x5C.
    if (gpio >= 128 || ((Load(BankOffset(kGpdr, gpio / 32)) >> (gpio % 32)) & 1) == 0) return false;
    // On PXA27x a pin with an alternate function belongs to its unit (an I2C unit idles with
    // its open-drain lines released).
    return pxa3xx_ || ((Load(kGafr + 4 * (gpio / 16)) >> (2 * (gpio % 16))) & 3) == 0;
}

// The latch keeps its bit while the pin is an input, so a level chosen beforehand appears as soon
// as the direction turns to output.
int PxaGpio::OutputBit(uint32_t gpio) { return Bit(state_->latch, gpio) ? 1 : 0; }

void PxaGpio::LevelChanged(uint32_t gpio, int level) {
    if (gpio >= 128) return;
    const uint32_t bank = gpio / 32;
    const uint32_t bit = 1u << (gpio % 32);
    const uint32_t enables = Load(BankOffset(level != 0 ? kGrer : kGfer, bank));
    if ((enables & bit) != 0) FetchOr(BankOffset(kGedr, bank), bit);
}

uint32_t PxaGpio::Read(uint32_t offset, unsigned width) {
    if (width == 32) {
        for (uint32_t bank = 0; bank < 4; ++bank) {
            if (offset != BankOffset(kGplr, bank)) continue;
            uint32_t levels = 0;
            for (uint32_t bit = 0; bit < 32; ++bit) levels |= static_cast<uint32_t>(Level(bank * 32 + bit)) << bit;
            return levels;
        }
    }
    return Load(offset, width);
}

void PxaGpio::Write(uint32_t offset, unsigned width, uint32_t value) {
    if (width != 32 || offset % 4 != 0) return Store(offset, width, value);
    if (pxa3xx_ && offset >= kSetClearBase && offset < kSetClearBase + 6 * 0x20 && (offset & 0x1F) < 0x10) {
        // GSDR/GCDR, GSRER/GCRER, GSFER/GCFER: set or clear bits of the direction and edge
        // enable registers of the bank.
        const uint32_t group = (offset - kSetClearBase) / 0x20;
        const uint32_t bank = ((offset - kSetClearBase) & 0x1F) / 4;
        // Offset 0x424 gives group 1 and bank 1, so it clears bits of the direction register at
        // 0x10. Even groups set bits and odd ones clear them.
        const uint32_t target = BankOffset(group < 2 ? kGpdr : group < 4 ? kGrer : kGfer, bank);
        if (group % 2 == 0) {
            FetchOr(target, value);
        } else {
            FetchAnd(target, ~value);
        }
        // Only the direction groups can change a level; the edge enables matter at the next
        // change.
        if (group < 2) Update(bank * 32, 32);
        return;
    }
    if (!pxa3xx_ && offset >= kGafr && offset < kGafrEnd) {
        // Stored first, because Update asks Driven, which reads the new function. Each word covers
        // 16 pins: offset 0x5C updates GPIOs 32-47.
        Store(offset, 32, value);
        return Update((offset - kGafr) / 4 * 16, 16);
    }
    for (uint32_t bank = 0; bank < 4; ++bank) {
        if (offset == BankOffset(kGplr, bank)) return;  // the levels are read only
        if (offset == BankOffset(kGpdr, bank)) {
            Store(offset, 32, value);
            return Update(bank * 32, 32);
        }
        if (offset == BankOffset(kGpsr, bank) || offset == BankOffset(kGpcr, bank)) {
            const bool set = offset == BankOffset(kGpsr, bank);
            // The latches of the whole write change before Update runs, so a listener called for
            // one pin already sees the new levels of the others.
            for (uint32_t bit = 0; bit < 32; ++bit) {
                if ((value >> bit) & 1) SetBit(state_->latch, bank * 32 + bit, set);
            }
            return Update(bank * 32, 32);
        }
        if (offset == BankOffset(kGedr, bank)) {
            FetchAnd(offset, ~value);
            return;
        }
    }
    Store(offset, width, value);
}

// ---------------------------------------------------------------------------------------
// Tegra

uint32_t TegraGpio::PortOffset(uint32_t reg, uint32_t gpio) const {
    // GPIO 157 is in bank 4, port 3, so its output register is at 0x22C on Tegra 2 and at 0x42C on
    // Tegra 3.
    const uint32_t bank = gpio / 32;
    const uint32_t port = (gpio / 8) % 4;
    return (bank << (tegra3_ ? 8 : 7)) + reg + port * 4;
}

bool TegraGpio::Driven(uint32_t gpio) {
    const uint32_t bit = 1u << (gpio % 8);
    return (Load(PortOffset(kCnf, gpio)) & bit) != 0 && (Load(PortOffset(kOe, gpio)) & bit) != 0;
}

int TegraGpio::OutputBit(uint32_t gpio) { return (Load(PortOffset(kOut, gpio)) >> (gpio % 8)) & 1; }

uint32_t TegraGpio::Read(uint32_t offset, unsigned width) {
    const uint32_t banks = tegra3_ ? 8 : 7;
    uint32_t bank, within;
    if (tegra3_) {
        bank = offset >> 8;
        within = offset & 0x7F;  // a masked copy reads as its register
    } else {
        bank = (offset >= 0x800 ? offset - 0x800 : offset) >> 7;
        within = offset & 0x7F;
    }
    if (width == 32 && bank < banks && (within & 0x70) == kIn && (within & 3) == 0) {
        const uint32_t first = bank * 32 + ((within & 0xF) / 4) * 8;
        uint32_t levels = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) levels |= static_cast<uint32_t>(Level(first + bit)) << bit;
        return levels;
    }
    // Masked copies have no storage of their own; dropping the mask flag from the offset leads to
    // the register itself.
    if (bank < banks) return Load((bank << (tegra3_ ? 8 : 7)) + within, width);
    return Load(offset, width);
}

void TegraGpio::Write(uint32_t offset, unsigned width, uint32_t value) {
    const uint32_t banks = tegra3_ ? 8 : 7;
    bool masked;
    uint32_t bank, within;
    if (tegra3_) {
        bank = offset >> 8;
        masked = (offset & 0x80) != 0;
        within = offset & 0x7F;
    } else {
        masked = offset >= 0x800;
        // On Tegra 2, offset 0x8A4 becomes 0xA4 here: bank 1, within 0x24, the masked output
        // register of GPIOs 40-47.
        bank = (masked ? offset - 0x800 : offset) >> 7;
        within = offset & 0x7F;
    }
    if (width != 32 || bank >= banks || (within & 3) != 0) return Store(offset, width, value);
    const uint32_t reg = within & 0x70;
    const uint32_t target = (bank << (tegra3_ ? 8 : 7)) + within;
    const uint32_t first = bank * 32 + ((within & 0xF) / 4) * 8;
    if (reg == kIn) return;  // read from the pins
    if (reg == kIntClr) {
        // The clear register is not stored; a write to it takes the written ones out of the status
        // register of the same port.
        FetchAnd(target - kIntClr + kIntSta, ~(value & 0xFF));
        return;
    }
    if (masked) {
        // A masked value of 0x0301 sets bit 0, clears bit 1 and leaves the other six as they were.
        const uint32_t mask = (value >> 8) & 0xFF;
        Store(target, 32, (Load(target) & ~mask) | (value & mask));
    } else {
        Store(target, 32, value);
    }
    // Driven and OutputBit read just these three registers, so no other write can move a pin.
    if (reg == kCnf || reg == kOe || reg == kOut) Update(first, 8);
}

}  // namespace pal::board
