#include "SimClocks.h"

#include "PalTime.h"

namespace pal::board {

// ---------------------------------------------------------------------------------------
// PXA clock unit

void PxaClockUnit::Write(uint32_t offset, unsigned width, uint32_t value) {
    int word = -1;
    if (!pxa3xx_ && offset == 0x04) word = 0;
    if (pxa3xx_ && offset == 0x0C) word = 0;
    if (pxa3xx_ && offset == 0x10) word = 1;
    if (pxa3xx_ && offset == kAccr && width == 32 && !holdStatus_.load()) Store(kAcsr, 32, value);
    if (word < 0 || width != 32) return Store(offset, width, value);
    uint32_t frozen = frozen_[static_cast<size_t>(word)].load();
    Store(offset, 32, (value & ~frozen) | (Load(offset) & frozen));
}

void PxaClockUnit::FreezeEnableBits(unsigned word, uint32_t mask) {
    if (word < frozen_.size()) frozen_[word].store(mask);
}

// ---------------------------------------------------------------------------------------
// Free-running timers

uint32_t FreeRunningTimer::Count() const {
    // Whole counts since the clock's zero: ns * hertz / 1e9 without overflow for centuries.
    const uint64_t ns = pal::ClockNs();
    const uint64_t seconds = ns / 1000000000ull;
    const uint64_t rest = ns % 1000000000ull;
    return static_cast<uint32_t>(seconds * hertz_ + rest * hertz_ / 1000000000ull);
}

uint32_t FreeRunningTimer::Read(uint32_t offset, unsigned width) {
    if (offset != kCountOffset || width != 32) return Load(offset, width);
    // Reading the counter takes time on the device too; with the fake clock nothing else
    // would move it while a program busy-waits on it.
    if (pal::fakeclock::Enabled()) pal::fakeclock::AdvanceNs(1000);
    return Count();
}

// ---------------------------------------------------------------------------------------
// Tegra clock and reset controller

namespace {

// Set/clear register pairs and the state register they change (CAR offsets).
struct SetClear {
    uint32_t set;
    uint32_t clear;
    uint32_t state;
};
constexpr SetClear kEnablePairs[] = {
    {0x320, 0x324, 0x10}, {0x328, 0x32C, 0x14}, {0x330, 0x334, 0x18}, {0x440, 0x444, 0x360}, {0x448, 0x44C, 0x364},
};
constexpr SetClear kResetPairs[] = {
    {0x300, 0x304, 0x04}, {0x308, 0x30C, 0x08}, {0x310, 0x314, 0x0C}, {0x430, 0x434, 0x358}, {0x438, 0x43C, 0x35C},
};

// PLL base register: enable (bit 30), P in 21:20, N in 17:8, M in 4:0.
constexpr uint32_t Pll(uint32_t m, uint32_t n, uint32_t p) { return (1u << 30) | (p << 20) | (n << 8) | m; }

}  // namespace

void TegraCar::Reset() {
    // Reference 13 MHz (Tegra 2) or 12 MHz (Tegra 3, oscillator control: divider 1): PLLP
    // 216 or 408 MHz, PLLC 600 MHz, PLLM 800 MHz, PLLD 1000 MHz (500 MHz at its /2 output),
    // PLLA 1000 kHz x 90 / 8 = 11.25 MHz.
    const uint32_t m = tegra3_ ? 12 : 13;
    ClearBacking();
    Store(0xA0, 32, Pll(m, tegra3_ ? 408 : 216, 0));
    Store(0x80, 32, Pll(m, 600, 0));
    Store(0x90, 32, Pll(m, 800, 0));
    Store(0xD0, 32, Pll(m, 1000, 0));
    Store(0xB0, 32, Pll(m, 90, 3));
}

void TegraCar::Write(uint32_t offset, unsigned width, uint32_t value) {
    if (width == 32) {
        for (const SetClear* pairs : {kEnablePairs, kResetPairs}) {
            for (size_t i = 0; i < 5; ++i) {
                if (offset == pairs[i].set) {
                    FetchOr(pairs[i].state, value);
                    return;
                }
                if (offset == pairs[i].clear) {
                    FetchAnd(pairs[i].state, ~value);
                    return;
                }
            }
        }
    }
    Store(offset, width, value);
}

}  // namespace pal::board
