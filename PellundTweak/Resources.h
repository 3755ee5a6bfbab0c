// Resource numbers of the program's dialog templates (a compact one is used in place of the
// full one on small screens).
#pragma once

namespace tweak {

inline constexpr int kIddTweakMain = 101;
inline constexpr int kIddMemoryTimings = 102;
inline constexpr int kIddRegisters = 103;
inline constexpr int kIddFlashLayout = 104;
inline constexpr int kIddProgress = 106;
inline constexpr int kIddClocksPxa270 = 107;
inline constexpr int kIddLcdSettings = 108;
inline constexpr int kIddPeripheralClocks = 109;
inline constexpr int kIddSleepConfig = 110;
inline constexpr int kIddClocksPxa3xx = 114;
inline constexpr int kIddAddressConfig = 115;
inline constexpr int kIddClocksPxa3xxSmall = 116;
inline constexpr int kIddClocksPxa270Small = 117;
inline constexpr int kIddFlashLayoutSmall = 118;
inline constexpr int kIddLcdSettingsSmall = 119;
inline constexpr int kIddTweakMainSmall = 120;
inline constexpr int kIddRegistersSmall = 123;

}  // namespace tweak
