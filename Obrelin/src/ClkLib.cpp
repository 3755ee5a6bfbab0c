/*
 * Switches peripheral clocks through memory-mapped registers on PXA and Tegra processors. The
 * clock calls first fetch one shared state, which identifies the processor and maps its registers
 * on first use. PXA needs just an enable bit that is read back; Tegra adds a source and divider
 * looked up in tables by clock id. A rate request searches those tables for a source and divisor,
 * applies them through the source-setting call and then computes the rate from the registers.
 * Delays between register writes come from the timer mapped with the clock block.
 */
#include "ClkLib.h"

#include "BoardIo.h"
#include "BspInternal.h"
#include "BspTesting.h"
#include "ClkTables.h"
#include "CoprocLib.h"
#include "MapLib.h"

#include <algorithm>
#include <mutex>

namespace io = pal::board::io;
using namespace bsp::clk;

namespace {

// Rows 0 to 2 index kPxaEnableBits and must keep its order; 999 and -1 lie outside it, and IsPxa
// keeps them from being used as an index.
constexpr int kRowPxa270 = 0;
constexpr int kRowPxa320 = 1;
constexpr int kRowPxa300 = 2;  // PXA300 and PXA310
constexpr int kRowTegra = 999;
constexpr int kRowUnsupported = -1;

constexpr uint32_t kPxa27xClockBlock = 0x41300000;
constexpr uint32_t kPxa3xxClockBlock = 0x41340000;
constexpr uint32_t kPxaOsTimer = 0x40A00000;
constexpr uint32_t kTegraCar = 0x60006000;
constexpr uint32_t kTegraTimer = 0x60005000;
constexpr uint32_t kTimerCount = 0x10;
constexpr uint32_t kTegraOscillatorControl = 0x50;
constexpr uint32_t kPxaReadBackPolls = 1000001;

// Clock-enable state register and set/clear pair of a Tegra clock id, by id / 32.
struct EnableRegisters {
    uint32_t state;
    uint32_t set;
    uint32_t clear;
};
// Four entries cover ids 0 to 127: id 67 is bit 3 of entry 2, so its state is read at 0x18 and it
// is switched on through 0x330.
constexpr EnableRegisters kTegraEnable[] = {
    {0x10, 0x320, 0x324}, {0x14, 0x328, 0x32C}, {0x18, 0x330, 0x334}, {0x360, 0x440, 0x444},
};

struct ClkState {
    bool initialised = false;
    uint32_t processorId = 0;
    int row = kRowUnsupported;
    void* clocks = nullptr;  // PXA clock block or Tegra CAR
    void* timer = nullptr;
    uint32_t firstEnable = 0;  // PXA: offset of the first enable register in the clock block
    // Set on Tegra alone and null elsewhere, so IsTegra must be checked before it is followed.
    const std::array<ClockSource, kSources>* sources = nullptr;
};

// Guards set-up and teardown; callers use the state after the lock is released, so teardown
// belongs where no other clock call is running.
std::mutex g_initLock;
ClkState g_clk;

// Does the set-up once. A null mapping counts as initialised too and is not tried again until
// DeInitClkLib, which is why the helpers test the pointers for null.
ClkState& Clk() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (!g_clk.initialised) {
        // Initialising outside the lock would let two threads map twice.
        ClkState s;
        s.processorId = GetProcessorId();
        switch (s.processorId) {
        case kProcessorPxa270: s.row = kRowPxa270; break;
        case kProcessorPxa320: s.row = kRowPxa320; break;
        case kProcessorPxa300:
        case kProcessorPxa310: s.row = kRowPxa300; break;
        case kProcessorTegra2:
        case kProcessorTegra3: s.row = kRowTegra; break;
        default: s.row = kRowUnsupported; break;
        }
        if (s.row == kRowTegra) {
            s.clocks = MapRegister(kTegraCar);
            s.timer = MapRegister(kTegraTimer);
            s.sources = s.processorId == kProcessorTegra3 ? &kTegra3Sources : &kTegra2Sources;
        } else if (s.row != kRowUnsupported) {
            s.clocks = MapRegister(s.row == kRowPxa270 ? kPxa27xClockBlock : kPxa3xxClockBlock);
            s.firstEnable = s.row == kRowPxa270 ? 0x04 : 0x0C;
            s.timer = MapRegister(kPxaOsTimer);
        }
        s.initialised = true;
        g_clk = s;
    }
    return g_clk;
}

bool IsPxa(const ClkState& s) { return s.row >= kRowPxa270 && s.row <= kRowPxa300; }
bool IsTegra(const ClkState& s) { return s.row == kRowTegra; }

// PXA: the enable register and bit of a clock index.
bool PxaEnableBit(const ClkState& s, uint32_t id, uint32_t* offset, uint32_t* bit) {
    if (!IsPxa(s) || s.clocks == nullptr || id >= kPxaClocks) return false;
    // On the PXA320 id 14 gives n = 36, which is bit 4 of the second enable register at 0x0C + 4 =
    // 0x10.
    const uint32_t n = kPxaEnableBits[static_cast<size_t>(s.row)][id];
    *offset = s.firstEnable + 4 * (n / 32);
    *bit = 1u << (n % 32);
    return true;
}

// Tegra: the peripheral of a clock id, null for ids the table does not hold.
const Peripheral* TegraPeripheral(const ClkState& s, uint32_t id) {
    if (!IsTegra(s) || s.clocks == nullptr || id >= kPeripherals) return nullptr;
    return &kTegraPeripherals[id];
}

// The register field can read back 5 to 7, but the table has five selectors; those count as having
// no source.
uint32_t SourceOf(const Peripheral& p, uint32_t selector) { return selector < 5 ? p.sources[selector] : kNoSource; }

uint32_t DividerMask(const Peripheral& p) {
    return p.dividerKind == kDivider8 ? 0xFFu : p.dividerKind == kDivider16 ? 0xFFFFu : 0u;
}

// The largest divisor the divider holds: 8-bit 7.1 form n = 2 (d - 1) <= 255, 16-bit n = d - 1.
uint32_t LargestDivisor(const Peripheral& p) {
    return p.dividerKind == kDivider8 ? 128u : p.dividerKind == kDivider16 ? 65536u : 0u;
}

void WriteSourceField(const ClkState& s, const Peripheral& p, uint32_t selector) {
    // With shift 30 the mask shrinks to bits 30 and 31, enough for selectors 0 to 3; with shift 28
    // it keeps three bits, which selector 4 needs.
    const uint32_t mask = 7u << p.shift;
    const uint32_t value = io::Read32(s.clocks, p.registerOffset);
    io::Write32(s.clocks, p.registerOffset, (value & ~mask) | ((selector << p.shift) & mask));
}

void WriteDivider(const ClkState& s, const Peripheral& p, uint32_t divider) {
    const uint32_t mask = DividerMask(p);
    const uint32_t value = io::Read32(s.clocks, p.registerOffset);
    io::Write32(s.clocks, p.registerOffset, (value & ~mask) | (divider & mask));
}

}  // namespace

uint32_t InitClkLib() {
    const ClkState& s = Clk();
    return s.clocks != nullptr && s.timer != nullptr ? 1 : 0;
}

void DeInitClkLib() {
    std::lock_guard<std::mutex> guard(g_initLock);
    if (!g_clk.initialised) return;
    UnmapRegister(g_clk.clocks);
    UnmapRegister(g_clk.timer);
    g_clk = ClkState{};
}

uint32_t EnableClock(uint32_t id, uint32_t on) { return EnableClockEx(id, on, -1); }

uint32_t EnableClockEx(uint32_t id, uint32_t on, int32_t divider) {
    const ClkState& s = Clk();
    if (IsTegra(s)) return SetClockSource(id, on, 255, divider);
    uint32_t offset, bit;
    // Only on and off: any other state would never read back.
    if (on > 1 || !PxaEnableBit(s, id, &offset, &bit)) return 0;
    const uint32_t value = io::Read32(s.clocks, offset);
    io::Write32(s.clocks, offset, on != 0 ? value | bit : value & ~bit);
    for (uint32_t poll = 0; poll < kPxaReadBackPolls; ++poll) {
        if (IsClockEnabled(id) == on) return 1;
    }
    return 0;
}

uint32_t IsClockEnabled(uint32_t id) {
    const ClkState& s = Clk();
    if (IsTegra(s)) {
        if (TegraPeripheral(s, id) == nullptr) return 0;
        return (io::Read32(s.clocks, kTegraEnable[id / 32].state) >> (id % 32)) & 1;
    }
    uint32_t offset, bit;
    if (!PxaEnableBit(s, id, &offset, &bit)) return 0;
    return (io::Read32(s.clocks, offset) & bit) != 0 ? 1 : 0;
}

uint32_t SetClockSource(uint32_t id, uint32_t on, uint32_t selector, int32_t divider) {
    const ClkState& s = Clk();
    const Peripheral* p = TegraPeripheral(s, id);
    if (p == nullptr) return 0;
    const EnableRegisters& enable = kTegraEnable[id / 32];
    const uint32_t bit = 1u << (id % 32);
    if (on == 0) {
        // Set and clear registers take just the bit concerned, so no other clock's state has to be
        // read or written back.
        io::Write32(s.clocks, enable.clear, bit);
        return 1;
    }
    io::Write32(s.clocks, enable.set, bit);
    // Offset 0 marks a clock without a source register: the enable bit is all there is to set.
    if (p->registerOffset == 0) return 1;

    const uint32_t newSelector = selector == 255 ? p->defaultSelector : selector;
    // A divider is the raw field value: 15 in a 16-bit divider divides by 16, 99 in an 8-bit one
    // by 50.5.
    const uint32_t newDivider = divider == -1 ? p->defaultDivider : static_cast<uint32_t>(divider);
    const bool hasDivider = DividerMask(*p) != 0;
    // Still 255 when the table gives no default, as for ids 26 and 27.
    if (newSelector == 255) {
        // No default source: the source field is left as it is.
        if (hasDivider) WriteDivider(s, *p, newDivider);
        ClkDelayUs(1);
        return 1;
    }
    const uint32_t newSource = SourceOf(*p, newSelector);
    if (newSource == kNoSource) return 0;
    const uint32_t currentSelector = (io::Read32(s.clocks, p->registerOffset) >> p->shift) & 7;
    if (currentSelector == newSelector) {
        if (hasDivider) WriteDivider(s, *p, newDivider);
        ClkDelayUs(1);
        return 1;
    }
    // A slower source is switched to before the divider changes, a faster one after it, so
    // that the peripheral never runs faster than either setting asks. A current selector
    // without a source counts as a slower one: divider first.
    const uint32_t currentSource = SourceOf(*p, currentSelector);
    // Compares nominal table rates. On Tegra 2, going from 216 MHz to 13 MHz is slower and moves
    // the source first; the way back moves the divider first.
    const bool slower =
        currentSource != kNoSource && (*s.sources)[newSource].frequency < (*s.sources)[currentSource].frequency;
    if (slower) {
        WriteSourceField(s, *p, newSelector);
        ClkDelayUs(1);
        if (hasDivider) WriteDivider(s, *p, newDivider);
        ClkDelayUs(2);
    } else {
        if (hasDivider) WriteDivider(s, *p, newDivider);
        ClkDelayUs(1);
        WriteSourceField(s, *p, newSelector);
        ClkDelayUs(2);
    }
    return 1;
}

// Mode 0 example on Tegra 2, id 12, 390000 to 410000 Hz: source 0 would give 216 MHz / 553, but 13
// MHz has the lower preference number and wins with divisor 33, a nominal 393939 Hz.
uint32_t SetClockRate(uint32_t id, uint32_t low, uint32_t high, uint32_t mode) {
    const ClkState& s = Clk();
    const Peripheral* p = TegraPeripheral(s, id);
    if (p == nullptr || p->registerOffset == 0) return 0;
    if (high < low) std::swap(low, high);

    constexpr double kNoError = 999999999.9;
    const uint64_t target = (uint64_t{low} + high) / 2;
    const uint32_t largest = LargestDivisor(*p);
    // Lower preference numbers win, and the starting level of 6 shuts out sources of preference 6
    // in mode 0.
    uint32_t bestLevel = 6;
    double bestError = kNoError;
    uint32_t bestSelector = 255;
    uint64_t bestDivisor = 0;
    for (uint32_t selector = 0; selector < 5; ++selector) {
        const uint32_t source = SourceOf(*p, selector);
        if (source == kNoSource || source == kSourcePllC || source == kSourcePllM) continue;
        const ClockSource& c = (*s.sources)[source];
        const uint64_t max = c.frequency;
        // Without a divider the minimum is the largest 32-bit value, so no source passes the range
        // tests and the call returns 0.
        const uint64_t min =
            p->dividerKind == kDivider8 ? c.lowest8 : p->dividerKind == kDivider16 ? c.lowest16 : 0xFFFFFFFFu;
        if (mode == 0) {
            if (c.preference >= bestLevel || !(low < max && min < high)) continue;
            const uint64_t d = std::max<uint64_t>(low, min);
            const uint64_t f = std::min<uint64_t>(max, high);
            // Rounding down gives the largest divisor whose rate is not below d, so mode 0 lands
            // near the low end of the range.
            const uint64_t divisor = max / d;
            if (divisor == 0 || divisor > largest) continue;
            const uint64_t rate = max / divisor;
            if (d <= rate && rate <= f) {
                bestLevel = c.preference;
                bestSelector = selector;
                bestDivisor = divisor;
            }
        } else {
            if (!(min < target && target < max)) continue;
            const uint64_t divisor = max / target;
            if (divisor == 0 || divisor > largest) continue;
            // Rounding the divisor down puts rate1 at or above the target and rate2 at or below
            // it, so neither unsigned difference wraps. For 13 MHz and a target of 395000, with
            // both rates in range, 32 misses by 11250 and 33 by 1061, so 33 is chosen.
            const uint64_t rate1 = max / divisor;
            double error = rate1 >= low && rate1 <= high ? static_cast<double>(rate1 - target) : kNoError;
            uint64_t chosen = divisor;
            // The next divisor only where the divider can hold it.
            if (divisor + 1 <= largest) {
                const uint64_t rate2 = max / (divisor + 1);
                const double error2 = rate2 >= low && rate2 <= high ? static_cast<double>(target - rate2) : kNoError;
                if (error2 < error) {
                    chosen = divisor + 1;
                    error = error2;
                }
            }
            if (error < bestError) {
                bestError = error;
                bestSelector = selector;
                bestDivisor = chosen;
            }
        }
    }
    if (bestSelector == 255) return 0;
    // The field holds n = d - 1, doubled in the 7.1 form where bit 0 is a half: divisor 4 is
    // written as 6.
    uint32_t value = static_cast<uint32_t>(bestDivisor - 1);
    if (p->dividerKind == kDivider8) value *= 2;
    SetClockSource(id, 1, bestSelector, static_cast<int32_t>(value));
    // Read back from the registers, so a PLL that runs off its nominal rate shows in the result.
    return GetClockRate(id);
}

uint32_t GetClockRate(uint32_t id) {
    const ClkState& s = Clk();
    const Peripheral* p = TegraPeripheral(s, id);
    if (p == nullptr || p->registerOffset == 0) return 0;
    const uint32_t value = io::Read32(s.clocks, p->registerOffset);
    const uint32_t source = SourceOf(*p, (value >> p->shift) & 7);
    if (source == kNoSource) return 0;
    const uint32_t n = value & DividerMask(*p);
    const double divisor = p->dividerKind == kDivider8 ? (n / 2) + 1 + 0.5 * (n & 1) : n + 1.0;
    return static_cast<uint32_t>(GetSourceFrequency(source) / divisor);
}

uint32_t GetSourceFrequency(uint32_t source) {
    const ClkState& s = Clk();
    if (!IsTegra(s) || s.clocks == nullptr || source >= kSources) return 0;
    const uint16_t base = kPllBaseRegister[source];
    if (base == 0) return (*s.sources)[source].frequency;
    double referenceKhz = 13000.0;
    if (s.processorId == kProcessorTegra3) {
        const uint32_t k = (io::Read32(s.clocks, kTegraOscillatorControl) >> 26) & 3;
        referenceKhz = 12000.0 / (1u << k);
    }
    const uint32_t pll = io::Read32(s.clocks, base);
    const uint32_t m = pll & 0x1F;
    const uint32_t n = (pll >> 8) & 0x3FF;
    const uint32_t pDivider = (pll >> 20) & 3;
    if (m == 0) return 0;  // a PLL without its input divider set gives no rate
    // With a 13000 kHz reference, m = 13, n = 432 and a post-divider field of 1, this is 432000 >>
    // 1 = 216000 kHz.
    uint64_t rateKhz = static_cast<uint64_t>(referenceKhz / m * n) >> pDivider;
    if (source == kSourcePllD) rateKhz /= 2;
    // Clamped, since a small m with a large n can exceed 32 bits in Hz.
    return static_cast<uint32_t>(std::min<uint64_t>(rateKhz * 1000, UINT32_MAX));
}

void ClkDelayUs(uint32_t microseconds) {
    const ClkState& s = Clk();
    if (s.timer == nullptr) return;
    const uint32_t start = io::Read32(s.timer, kTimerCount);
    if (IsTegra(s)) {
        // The unsigned difference stays right when the counter wraps. The <= waits one count more
        // than asked, since the first one may be partly over already.
        while (io::Read32(s.timer, kTimerCount) - start <= microseconds) {
        }
    } else {
        const uint64_t ticks = uint64_t{microseconds} * 3;
        while (io::Read32(s.timer, kTimerCount) - start < ticks) {
        }
    }
}

void GetClkLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 3, 3, 0);
}

namespace bsp::testing {

void ResetClkLib() { DeInitClkLib(); }

}  // namespace bsp::testing
