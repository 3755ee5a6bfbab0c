// The CPU frequency library of the tweak utility: core and bus clocks of the PXA27x and PXA3xx
// processors as one packed 32-bit frequency word, read from and written to the clock
// registers, and the frequencies a word gives. Tegra and unknown processors are refused with
// a line on the debug output.
#pragma once

#include <cstdint>

namespace tweak {

// Frequency word, PXA27x.
inline constexpr uint32_t kFreqL = 0x1F;           // run-mode multiplier
inline constexpr uint32_t kFreq2N = 0x1E0;         // turbo multiplier x 2 (PXA3xx: N)
inline constexpr uint32_t kFreqTurbo = 0x200;
inline constexpr uint32_t kFreqFastBus = 0x400;
inline constexpr uint32_t kFreqAltMem = 0x800;
inline constexpr uint32_t kFreqSdramHalf = 0x1000;
inline constexpr uint32_t kFreqReported13 = 0x2000;
inline constexpr uint32_t kFreqReported14 = 0x4000;
inline constexpr uint32_t kFreqHalfTurbo = 0x8000;
// Frequency word, PXA3xx (L and N as above).
inline constexpr uint32_t kFreqHsio = 0x30000;
inline constexpr uint32_t kFreqSram = 0xC0000;
inline constexpr uint32_t kFreqSmcSelect = 0x700000;
inline constexpr uint32_t kFreqSmcDivider = 0x3800000;
inline constexpr uint32_t kFreqDdr = 0x1C000000;

// Registers the library reaches.
inline constexpr uint32_t kRegCccr = 0x41300000;
inline constexpr uint32_t kRegCcsr = 0x4130000C;
inline constexpr uint32_t kRegMdrefr = 0x48000004;
inline constexpr uint32_t kRegAccr = 0x41340000;
inline constexpr uint32_t kRegAcsr = 0x41340004;
inline constexpr uint32_t kRegMemClkCfg = 0x4A000068;

// How long SetFreq waits for the PXA3xx status register to follow a change.
inline constexpr uint32_t kFreqChangeTimeoutMs = 100;

// The seven clocks of a word, Hz.
struct SystemFreq {
    uint32_t core = 0;
    uint32_t run = 0;
    uint32_t bus = 0;     // system bus (PXA27x) or HSIO (PXA3xx)
    uint32_t memory = 0;  // memory (PXA27x) or static memory (PXA3xx)
    uint32_t sdram = 0;   // SDRAM or DDR SDRAM
    uint32_t sram = 0;
    uint32_t lcd = 0;
};

// Zeroes *word, then fills it from the registers; returns word.
uint32_t* GetFreq(uint32_t* word);
// Applies a word. False when the processor is not served or a change did not complete within
// kFreqChangeTimeoutMs (both reported on the debug output).
bool SetFreq(uint32_t word);
// The frequencies of a word; every pointer may be null. False (all zero) on a processor that
// is not served.
bool CalcSystemFreq(uint32_t word, uint32_t* core, uint32_t* run, uint32_t* bus, uint32_t* memory, uint32_t* sdram,
                    uint32_t* sram, uint32_t* lcd);
SystemFreq CalcSystemFreq(uint32_t word);

}  // namespace tweak
