// The clock library's tables: PXA enable bits by clock index, the Tegra clock sources of both
// generations and the Tegra peripheral table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bsp::clk {

// PXA clock indexes 0-36: the enable-bit number (bit n is bit n % 32 of enable word n / 32)
// for the rows PXA270 (0), PXA320 (1), PXA300/PXA310 (2).
inline constexpr size_t kPxaClocks = 37;
extern const std::array<std::array<uint8_t, kPxaClocks>, 3> kPxaEnableBits;

// Tegra clock sources.
inline constexpr uint32_t kSourcePllP = 0;
inline constexpr uint32_t kSourcePllC = 1;
inline constexpr uint32_t kSourcePllM = 2;
inline constexpr uint32_t kSourceOscillator = 3;
inline constexpr uint32_t kSourcePllA = 4;
inline constexpr uint32_t kSource32kHz = 5;
inline constexpr uint32_t kSourcePllD = 6;
inline constexpr uint32_t kSources = 7;
inline constexpr uint32_t kNoSource = 255;

struct ClockSource {
    uint32_t frequency;   // nominal, Hz
    uint32_t lowest8;     // lowest rate with an 8-bit (7.1) divider: frequency / 128.5, rounded up
    uint32_t lowest16;    // lowest rate with a 16-bit divider: frequency / 65537, rounded up
    uint32_t preference;  // lower is preferred
};
extern const std::array<ClockSource, kSources> kTegra2Sources;
extern const std::array<ClockSource, kSources> kTegra3Sources;
// CAR offset of a PLL's base register; 0 for the fixed sources.
extern const std::array<uint16_t, kSources> kPllBaseRegister;

// Divider kinds.
inline constexpr uint8_t kDividerNone = 0;
inline constexpr uint8_t kDivider8 = 8;    // 7.1 form: divisor = (n + 2) / 2
inline constexpr uint8_t kDivider16 = 16;  // divisor = n + 1

struct Peripheral {
    uint16_t registerOffset;  // CAR byte offset of the source register; 0 = none
    uint8_t defaultSelector;  // 255: none (the source field is left alone)
    uint8_t shift;            // of the 3-bit source field
    uint8_t dividerKind;
    uint16_t defaultDivider;
    std::array<uint8_t, 5> sources;  // source for selector 0-4, kNoSource = none
};
inline constexpr size_t kPeripherals = 128;
extern const std::array<Peripheral, kPeripherals> kTegraPeripherals;

}  // namespace bsp::clk
