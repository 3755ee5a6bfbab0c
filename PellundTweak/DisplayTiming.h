// Display timing of the LCD settings: the one record that the controller, the dialog, the
// registry and the presets share, the clocks a timing gives, the PXA controller's register
// words for a timing, and the preset file format. Everything here is plain arithmetic and
// text, so that the dialog and the tests use the same rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tweak {

struct DisplayTiming {
    uint32_t active = 0;
    uint32_t mono = 0;
    uint32_t dual = 0;
    int32_t divisor = 0;  // -1: use pixelClock
    uint32_t width = 0;   // the counts below are minus the register offset where marked
    uint32_t hsw = 0;
    uint32_t elw = 0;
    uint32_t blw = 0;
    uint32_t height = 0;
    uint32_t vsw = 0;
    uint32_t efw = 0;  // not offset
    uint32_t bfw = 0;  // not offset
    uint32_t bpp = 0;
    uint32_t hsp = 0;
    uint32_t vsp = 0;
    uint32_t pcp = 0;
    uint32_t oep = 0;
    uint32_t acb = 0;
    uint32_t ldds = 0;
    uint32_t pixelClock = 0;
};

// What the clocks of a timing depend on besides the record itself.
struct DisplayClockContext {
    bool tegra = false;
    uint32_t lcdClock = 0;          // PXA: the LCD clock of the frequency word
    bool fullRateDivisor = true;    // PXA: bit 31 of offset 0x10
    uint32_t tegraSource = 0;       // Tegra: rate of clock 27
    uint32_t Offset() const { return tegra ? 0 : 1; }
};

struct DisplayClocks {
    uint32_t pixel = 0;  // Hz
    uint32_t line = 0;   // Hz
    uint32_t frame = 0;  // hundredths of Hz
};

// The PXA controller's divisor-mode bit and registers this file packs.
inline constexpr uint32_t kLcdDivisorFullRate = 0x80000000u;
inline constexpr uint32_t kLcdOffsetLccr0 = 0x00;
inline constexpr uint32_t kLcdOffsetLccr1 = 0x04;
inline constexpr uint32_t kLcdOffsetLccr2 = 0x08;
inline constexpr uint32_t kLcdOffsetLccr3 = 0x0C;
inline constexpr uint32_t kLcdOffsetLccr4 = 0x10;
inline constexpr uint32_t kLcdOffsetOverlay1 = 0x50;
inline constexpr uint32_t kLcdOffsetFrameDescriptor = 0x200;

uint32_t TegraPixelClock(uint32_t source, uint32_t divisor);
DisplayClocks ComputeDisplayClocks(const DisplayTiming& t, const DisplayClockContext& ctx);

// The pixel clock typed into the dialog, in Hz: a text without a number counts as 13 MHz,
// values are clamped to 0.1 .. 500 MHz.
uint32_t ParseTypedPixelClock(const std::string& text);

// The PXA divisor for a pixel clock, clamped to the 8 bits its register field holds, so that
// a clock above the LCD clock or a clock of 0 cannot spill into the neighbouring fields.
uint32_t PxaDivisorFor(uint32_t lcdClock, uint32_t pixelClock);
// The Tegra clock-control value for a pixel clock (0 for a clock of 0).
int32_t TegraDivisorFor(uint32_t source, uint32_t pixelClock);

// The PXA controller's timing from its registers (lccr0..lccr4 and the overlay-1 control).
struct PxaLcdRegisters {
    uint32_t lccr0 = 0, lccr1 = 0, lccr2 = 0, lccr3 = 0, lccr4 = 0, overlay1 = 0;
};
DisplayTiming PxaTimingFromRegisters(const PxaLcdRegisters& r);
// The register words an Apply writes for t, from the present words: the divisor of t is
// resolved first (-1 takes the typed clock) and stored back into t.
PxaLcdRegisters PxaRegistersForTiming(DisplayTiming& t, const PxaLcdRegisters& present, uint32_t lcdClock,
                                      bool sizeChanged);

// The Tegra controller's timing registers (byte offsets in its 0x40000-byte block).
inline constexpr uint32_t kTegraLcdRegisters = 0x54200000;
inline constexpr uint32_t kTegraLcdSize = 0x40000;
struct TegraLcdRegisters {
    uint32_t sync = 0;        // 0x101C
    uint32_t backPorch = 0;   // 0x1020
    uint32_t active = 0;      // 0x1024
    uint32_t frontPorch = 0;  // 0x1028
    uint32_t clock = 0;       // 0x10B8
    uint32_t polarity = 0;    // 0xC1C
    uint32_t output = 0;      // 0xC20
};
inline constexpr uint32_t kTegraOffsets[7] = {0x101C, 0x1020, 0x1024, 0x1028, 0x10B8, 0xC1C, 0xC20};
DisplayTiming TegraTimingFromRegisters(const TegraLcdRegisters& r);
TegraLcdRegisters TegraRegistersForTiming(const DisplayTiming& t, const TegraLcdRegisters& present);

// "%.2f MHz" of a clock in Hz.
std::string MegahertzText(uint32_t hz);
// The text of static 1038 (PXA with bandwidth, Tegra without).
std::string DisplayInfoText(const DisplayClocks& c, const DisplayTiming& t, bool tegra, uint32_t bpp);

// Registry values of a timing, in the order they are written.
struct DisplayValue {
    const char* name;
    uint32_t value;
};
std::vector<DisplayValue> DisplayRegistryValues(const DisplayTiming& t, uint32_t offset, uint32_t pixelClock);

inline constexpr const char* kPresetHeader = "[HKEY_LOCAL_MACHINE\\Drivers\\Display\\PXA27x\\Config]";
inline constexpr uint32_t kPresetMinPixelClock = 25400;
inline constexpr uint32_t kPresetMaxPixelClock = 52000000;

// The text of a preset file.
std::string PresetFileText(const DisplayTiming& t, uint32_t offset, uint32_t pixelClock);
// Overwrites the fields a preset file names; other lines and names (Bpp among them) are
// ignored. Names longer than 31 characters are cut to 31, never written past their buffer.
void ReadPresetStream(std::FILE* in, DisplayTiming& t, const DisplayClockContext& ctx);
bool ReadPresetFile(const std::string& path, DisplayTiming& t, const DisplayClockContext& ctx);

// The screen rotation after a press of "Rotate": 0 -> 1 -> 2 -> 4 -> 0, anything else -> 0.
uint32_t NextRotation(uint32_t rotation);
// Degrees of a rotation for the registry value Angle.
uint32_t RotationAngle(uint32_t rotation);

}  // namespace tweak
