/*
 * Translates between the processor's clock registers and one packed frequency word, and works out
 * the clocks such a word stands for. Each public function first picks the processor family,
 * because the same word bits have different meanings and register positions in each. Setting a
 * word reads the current one first, so that only the changes that are needed are triggered. The
 * settings live in the hardware alone; the calculation reads nothing but the processor type.
 */
#include "FreqLib.h"

#include "BoardIo.h"
#include "BspInternal.h"
#include "CoprocLib.h"
#include "MapLib.h"
#include "PalTime.h"

namespace io = pal::board::io;

namespace tweak {
namespace {

constexpr uint32_t kMHz = 1000000;
constexpr uint32_t kRunStep = 13 * kMHz;

enum class Family { Pxa27x, Pxa3xx, Other };

Family CurrentFamily() {
    switch (GetProcessorId()) {
    case kProcessorPxa270:
        return Family::Pxa27x;
    case kProcessorPxa320:
    case kProcessorPxa3xx:
    case kProcessorPxa300:
    case kProcessorPxa310:
        return Family::Pxa3xx;
    default:
        return Family::Other;
    }
}

// A register through a window of the mapping library's table (uncached); null when it cannot
// be mapped.
volatile void* Register(uint32_t physical) { return MapRegisterCached(physical, 0); }

// A register that cannot be mapped reads as 0, and WriteReg drops its write.
uint32_t ReadReg(uint32_t physical) {
    volatile void* r = Register(physical);
    return r != nullptr ? io::Read32(r) : 0;
}

void WriteReg(uint32_t physical, uint32_t value) {
    if (volatile void* r = Register(physical)) io::Write32(r, value);
}

// Polls ACSR until its bits under `mask` equal those of `value`; false when the bound runs out.
bool WaitStatus(uint32_t mask, uint32_t value) {
    const uint64_t deadline = pal::ClockNs() + uint64_t{kFreqChangeTimeoutMs} * 1000000ull;
    for (;;) {
        // Only bits under the mask count, so callers can pass the whole value they wrote. The test
        // comes before the clock, so a change that has completed is accepted even past the
        // deadline.
        if ((ReadReg(kRegAcsr) & mask) == (value & mask)) return true;
        if (pal::ClockNs() >= deadline) {
            bsp::DebugOut("SetFreq Error - clock change did not complete (ACSR 0x%08x, expected 0x%08x under 0x%08x)\n\r",
                          ReadReg(kRegAcsr), value & mask, mask);
            return false;
        }
        pal::SleepUs(100);
    }
}

uint32_t GetFreqPxa27x() {
    uint32_t word = 0;
    if (ReadReg(kRegCccr) & 0x2000000) word |= kFreqAltMem;
    const uint32_t mdrefr = ReadReg(kRegMdrefr);
    if (mdrefr & 0x20000) word |= kFreqSdramHalf;
    // These two bits are only reported: SetFreqPxa27x and CalcSystemFreq ignore them.
    if (mdrefr & 0x4000) word |= kFreqReported13;
    if (mdrefr & 0x20000000) word |= kFreqReported14;
    const uint32_t ccsr = ReadReg(kRegCcsr);
    word |= ccsr & kFreqL;
    // Moves the multiplier from bits 7-10 to 5-8: with L 16 and 2N 3, CCSR holds 0x190 and the
    // word gets 0x70.
    word |= ((ccsr >> 7) & 0xF) << 5;
    const uint32_t clkcfg = ReadClockConfig();
    if (clkcfg & 0x1) word |= kFreqTurbo;
    if (clkcfg & 0x8) word |= kFreqFastBus;
    if (clkcfg & 0x4) word |= kFreqHalfTurbo;
    return word;
}

uint32_t GetFreqPxa3xx() {
    const uint32_t acsr = ReadReg(kRegAcsr);
    uint32_t word = acsr & kFreqL;
    word |= ((acsr >> 8) & 0x7) << 5;
    word |= ((acsr >> 14) & 0x3) << 16;
    word |= ((acsr >> 18) & 0x3) << 18;
    word |= ((acsr >> 23) & 0x7) << 20;
    word |= ((ReadReg(kRegMemClkCfg) >> 16) & 0x7) << 23;
    word |= ((acsr >> 12) & 0x3) << 26;
    return word;
}

bool SetFreqPxa27x(uint32_t word) {
    const uint32_t current = GetFreqPxa27x();
    // Bit 1 starts a frequency change, so it stays clear until CCCR holds the new multipliers.
    uint32_t clkcfg = ReadClockConfig() & ~0x2u;
    clkcfg = (word & kFreqTurbo) ? (clkcfg | 0x1) : (clkcfg & ~0x1u);
    clkcfg = (word & kFreqHalfTurbo) ? (clkcfg | 0x4) : (clkcfg & ~0x4u);
    clkcfg = (word & kFreqFastBus) ? (clkcfg | 0x8) : (clkcfg & ~0x8u);
    WriteClockConfig(clkcfg);
    // SDRAM runs at half the memory clock throughout the change; the last step restores the full
    // rate if the word asks for it.
    WriteReg(kRegMdrefr, ReadReg(kRegMdrefr) | 0x20000);
    if ((word ^ current) & (kFreqL | kFreq2N | kFreqAltMem)) {
        // The mask clears L, 2N and bit 25, and the shifts put the word's fields there: 0x870 (L
        // 16, 2N 3, kFreqAltMem) adds 0x2000190.
        const uint32_t cccr = (ReadReg(kRegCccr) & 0xFDFFF860) | (word & kFreqL) |
                              (((word & kFreq2N) | ((word & kFreqAltMem) << 12)) << 2);
        WriteReg(kRegCccr, cccr);
        WriteClockConfig(clkcfg | 0x2);  // the frequency change
        WriteReg(kRegMdrefr, ReadReg(kRegMdrefr));
    }
    if ((word & kFreqSdramHalf) == 0) WriteReg(kRegMdrefr, ReadReg(kRegMdrefr) & ~0x20000u);
    return true;
}

bool SetFreqPxa3xx(uint32_t word) {
    const uint32_t current = GetFreqPxa3xx();
    // Replaces the bus, SRAM and static memory selectors and keeps the rest as the status register
    // shows it, so L and N do not move yet and the word's DDR field is not applied. Selectors 2, 1
    // and 2, in that order, give 0x8000, 0x40000 and 0x1000000.
    const uint32_t accr = ((word >> 2) & 0xC000) | ((word & kFreqSmcSelect) << 3) | (ReadReg(kRegAcsr) & 0xFC733FFF) |
                          (word & kFreqSram);
    WriteReg(kRegAccr, accr);
    if (!WaitStatus(0x38CC000, accr)) return false;
    // A new L takes N along in the same change; the turbo step further down serves a word in which
    // N changes alone.
    if ((word ^ current) & kFreqL) {
        const uint32_t changed = (ReadReg(kRegAccr) & ~0x71Fu) | ((word & kFreq2N) << 3) | (word & kFreqL);
        WriteReg(kRegAccr, changed);
        WriteClockConfig(2);  // frequency change
        return WaitStatus(0x71F, changed);
    }
    if ((word ^ current) & kFreq2N) {
        const uint32_t changed = (ReadReg(kRegAccr) & ~0x700u) | ((word & kFreq2N) << 3);
        WriteReg(kRegAccr, changed);
        WriteClockConfig(1);  // turbo change
        if (!WaitStatus(0x700, changed)) return false;
        // Puts the divider in bits 16-18, where GetFreqPxa3xx reads it, and sets bits 0 and 1:
        // divider 2 writes 0x20003.
        WriteReg(kRegMemClkCfg, ((word & kFreqSmcDivider) | 0x180) >> 7);
    }
    return true;
}

// Indexed by two-bit fields, so four entries cover every value.
constexpr uint32_t kSelectorMHz[4] = {104, 156, 208, 312};

}  // namespace

uint32_t* GetFreq(uint32_t* word) {
    uint32_t local = 0;
    switch (CurrentFamily()) {
    case Family::Pxa27x:
        local = GetFreqPxa27x();
        break;
    case Family::Pxa3xx:
        local = GetFreqPxa3xx();
        break;
    case Family::Other:
        bsp::DebugOut("GetFreq Error - not supported on this processor type\n\r");
        break;
    }
    // With a null pointer the registers are still read, and null is returned.
    if (word != nullptr) *word = local;
    return word;
}

bool SetFreq(uint32_t word) {
    switch (CurrentFamily()) {
    case Family::Pxa27x:
        return SetFreqPxa27x(word);
    case Family::Pxa3xx:
        return SetFreqPxa3xx(word);
    case Family::Other:
        break;
    }
    bsp::DebugOut("SetFreq Error - not supported on this processor type\n\r");
    return false;
}

SystemFreq CalcSystemFreq(uint32_t word) {
    SystemFreq f;
    const Family family = CurrentFamily();
    const uint32_t l = word & kFreqL;
    f.run = l * kRunStep;
    // Example: word 0x670 has L 16, 2N 3, turbo and fast bus. Run is 208 MHz, core 3 * 208 / 2 =
    // 312, bus 208, and memory, SDRAM and LCD 104 each.
    if (family == Family::Pxa27x) {
        const uint32_t twoN = (word & kFreq2N) >> 5;
        if (word & kFreqTurbo) {
            // The product needs 64 bits: 15 * 403 MHz is above the 32-bit range.
            f.core = static_cast<uint32_t>(uint64_t{twoN} * f.run / 2);
            if (word & kFreqHalfTurbo) f.core /= 2;
        } else {
            f.core = f.run;
        }
        f.bus = (word & kFreqFastBus) ? f.run : f.run / 2;
        f.memory = f.bus;
        // Memory follows the bus up to L 10, is halved from 11 and quartered from 21. With
        // kFreqAltMem it stays at the bus clock.
        if ((word & kFreqAltMem) == 0) {
            if (l > 10) f.memory /= 2;
            if (l > 20) f.memory /= 2;
        }
        f.sdram = (word & kFreqSdramHalf) ? f.memory / 2 : f.memory;
        f.sram = f.bus;
        f.lcd = f.run;
        if (l > 7) f.lcd /= 2;
        if (l > 16) f.lcd /= 2;
    } else if (family == Family::Pxa3xx) {
        const uint32_t n = (word & kFreq2N) >> 5;
        // N is a whole multiplier here, not a doubled one: L 16 and N 2 give 416 MHz.
        f.core = static_cast<uint32_t>(uint64_t{n} * f.run);
        f.bus = kSelectorMHz[(word & kFreqHsio) >> 16] * kMHz;
        f.lcd = f.bus;
        f.sram = kSelectorMHz[(word & kFreqSram) >> 18] * kMHz;
        uint32_t smc = 0;
        switch ((word & kFreqSmcSelect) >> 20) {
        case 0: smc = 78 * kMHz; break;
        case 2: smc = 104 * kMHz; break;
        case 5: smc = 208 * kMHz; break;
        default: break;
        }
        const uint32_t divider = (word & kFreqSmcDivider) >> 23;
        // Divider 1 passes the clock on, 2 halves it and 3 quarters it, so 104 MHz with divider 2
        // gives 52. Zero is handled apart because the shift count would be negative.
        f.memory = divider == 0 ? 0 : smc >> (divider - 1);
        switch ((word & kFreqDdr) >> 26) {
        case 0: f.sdram = 26 * kMHz; break;
        case 1: f.sdram = 312 * kMHz; break;
        case 3: f.sdram = 260 * kMHz; break;
        default: f.sdram = 0; break;
        }
    } else {
        bsp::DebugOut("CalcSystemFreq Error - not supported on this processor type\n\r");
        // Run was the only field set so far, so clearing it makes the whole result zero.
        f.run = 0;
    }
    return f;
}

bool CalcSystemFreq(uint32_t word, uint32_t* core, uint32_t* run, uint32_t* bus, uint32_t* memory, uint32_t* sdram,
                    uint32_t* sram, uint32_t* lcd) {
    const SystemFreq f = CalcSystemFreq(word);
    if (core) *core = f.core;
    if (run) *run = f.run;
    if (bus) *bus = f.bus;
    if (memory) *memory = f.memory;
    if (sdram) *sdram = f.sdram;
    if (sram) *sram = f.sram;
    if (lcd) *lcd = f.lcd;
    // Tells an unserved processor apart from a word whose clocks happen to be zero.
    return CurrentFamily() != Family::Other;
}

}  // namespace tweak
