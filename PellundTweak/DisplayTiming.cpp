// Display timing arithmetic and the preset file format. All clock arithmetic is unsigned
// 32-bit, as the display driver computes it, so that the dialog shows what the driver gets.
#include "DisplayTiming.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tweak {

namespace {

constexpr uint32_t kBppOfCode[16] = {1, 2, 4, 8, 16, 32, 24, 32, 24, 32, 32, 1, 2, 4, 8, 16};
// Indexed by the divisor's bits from 8 up. Thirteen entries make 12 * 256 + 255 = 3327 the highest
// divisor TegraPixelClock may look up.
constexpr double kTegraFactors[13] = {1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 9.0, 12.0, 16.0, 18.0, 24.0, 13.0};

std::string Format(const char* format, double a) {
    char text[64];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

}  // namespace

// The low byte divides in half steps and the bits above it pick a further factor: 0x104 gives (4 *
// 0.5 + 1) * 1.5 = 4.5, so 216 MHz becomes 48 MHz. A divisor past the table yields 0, as does a
// negative one, which the caller's cast has made huge.
uint32_t TegraPixelClock(uint32_t source, uint32_t divisor) {
    if (divisor > 3327)
        return 0;
    const double m = kTegraFactors[divisor >> 8];
    return static_cast<uint32_t>(source / (((divisor & 0xFF) * 0.5 + 1.0) * m));
}

// Pixel clock over the clocks in a line gives the line clock, and that over the lines in a frame
// gives the frame clock. Each step truncates, so the frame clock inherits the line clock's
// rounding.
DisplayClocks ComputeDisplayClocks(const DisplayTiming& t, const DisplayClockContext& ctx) {
    DisplayClocks c;
    const uint32_t offset = ctx.Offset();
    if (t.divisor == -1) {
        c.pixel = t.pixelClock;
    } else if (ctx.tegra) {
        c.pixel = TegraPixelClock(ctx.tegraSource, static_cast<uint32_t>(t.divisor));
    } else {
        // The -1 case is taken above, so the sum cannot wrap to 0. An LCD clock of 104 MHz with
        // divisor 7 gives 13 MHz, or 6.5 MHz without the full-rate bit.
        c.pixel = ctx.lcdClock / (static_cast<uint32_t>(t.divisor) + 1);
        if (!ctx.fullRateDivisor)
            c.pixel >>= 1;
    }
    // A passive panel takes several pixels per clock.
    uint32_t perLine = t.width + offset;
    // For 320 pixels: colour takes 120 clocks, or 60 on a dual panel; mono takes 80, or 40 when
    // ldds is 8 or the panel is dual.
    if (!t.active) {
        if (t.dual)
            perLine = t.mono ? perLine >> 3 : (perLine * 3) >> 4;
        else if (t.mono)
            perLine = t.ldds == 8 ? perLine >> 3 : perLine >> 2;
        else
            perLine = (perLine * 3) >> 3;
    }
    // Both sums wrap like the driver's, and a preset file can make either wrap to 0: such a
    // timing has no line or frame clock rather than a division by zero.
    const uint32_t lineLength = 3 * offset + t.blw + t.elw + t.hsw + perLine;
    c.line = lineLength ? c.pixel / lineLength : 0;
    const uint32_t frameLength = t.bfw + t.efw + t.vsw + t.height + 2;
    // Multiplying by 100 first keeps two decimals: a 15000 Hz line clock over 250 lines gives
    // 6000, read as 60.00 Hz.
    c.frame = frameLength ? (c.line * 100) / frameLength : 0;
    return c;
}

uint32_t ParseTypedPixelClock(const std::string& text) {
    const std::string head = text.substr(0, 24);
    double mhz = 13;
    char* end = nullptr;
    const double parsed = std::strtod(head.c_str(), &end);
    if (end != head.c_str())
        mhz = parsed;
    // Below 0.1 MHz (a small positive number too, and what is no number at all) counts as 0.1.
    if (!(mhz >= 0.1))
        mhz = 0.1;
    if (mhz > 500)
        mhz = 500;
    return static_cast<uint32_t>(mhz * 1000000.0);
}

uint32_t PxaDivisorFor(uint32_t lcdClock, uint32_t pixelClock) {
    if (pixelClock == 0)
        return 255;
    // Inverts the lcdClock / (divisor + 1) of ComputeDisplayClocks: 104 MHz for 13 MHz is ratio 8,
    // divisor 7. The ratio rounds down, so asking for 30 MHz gets divisor 2 and about 34.7 MHz.
    const uint32_t ratio = lcdClock / pixelClock;
    return ratio == 0 ? 0 : std::min<uint32_t>(ratio - 1, 255);
}

// Solves source / (value * 0.5 + 1) for the value, which is 2 * source / pixelClock - 2: 216 MHz
// for 72 MHz gives 6 - 2 = 4. The doubling is done in 64 bits because it would wrap for a source
// of 2^31 or more.
int32_t TegraDivisorFor(uint32_t source, uint32_t pixelClock) {
    // A clock above the source has no divisor below 0 (which would read as "use the typed clock").
    const uint64_t ratio = (2ull * source) / (pixelClock == 0 ? 1 : pixelClock);
    return ratio < 2 ? 0 : static_cast<int32_t>(std::min<uint64_t>(ratio - 2, INT32_MAX));
}

DisplayTiming PxaTimingFromRegisters(const PxaLcdRegisters& r) {
    DisplayTiming t;
    t.active = (r.lccr0 >> 7) & 1;
    t.mono = (r.lccr0 >> 1) & 1;
    t.dual = (r.lccr0 >> 2) & 1;
    t.width = r.lccr1 & 0x3FF;
    t.hsw = (r.lccr1 >> 10) & 0x3F;
    t.elw = (r.lccr1 >> 16) & 0xFF;
    t.blw = r.lccr1 >> 24;
    t.height = r.lccr2 & 0x3FF;
    t.vsw = (r.lccr2 >> 10) & 0x3F;
    t.efw = (r.lccr2 >> 16) & 0xFF;
    t.bfw = r.lccr2 >> 24;
    t.divisor = static_cast<int32_t>(r.lccr3 & 0xFF);
    t.acb = (r.lccr3 >> 8) & 0xFF;
    t.vsp = (r.lccr3 >> 20) & 1;
    t.hsp = (r.lccr3 >> 21) & 1;
    t.pcp = (r.lccr3 >> 22) & 1;
    t.oep = (r.lccr3 >> 23) & 1;
    t.bpp = kBppOfCode[((r.lccr3 >> 29) & 1) * 8 + ((r.lccr3 >> 24) & 7)];
    const uint32_t paletteFormat = (r.lccr4 >> 15) & 3;
    // An active mono panel keeps this 8. A passive one has 4 or 8, doubled when dual; an active
    // colour panel has 18 or 16 by its depth and, up to 8 bits, by the palette format.
    t.ldds = 8;
    if (!t.active) {
        if (t.mono)
            t.ldds = (r.lccr0 & 0x200) ? 8 : 4;
        if (t.dual)
            t.ldds *= 2;
    } else if (!t.mono) {
        t.ldds = (t.bpp >= 24 || (t.bpp <= 8 && paletteFormat == 2)) ? 18 : 16;
    }
    // An overlay covering the whole screen carries the real colour depth.
    if (t.bpp == 1 && r.overlay1 == (0x80400000u | (t.height << 10) | t.width))
        t.bpp = 16;
    return t;
}

// Bits that t does not describe are carried over, so present has to hold the controller's current
// words. The depth code in lccr3 is among them: t.bpp and t.ldds are not written, and lccr4 and
// overlay1 pass through.
PxaLcdRegisters PxaRegistersForTiming(DisplayTiming& t, const PxaLcdRegisters& present, uint32_t lcdClock,
                                      bool sizeChanged) {
    PxaLcdRegisters r = present;
    r.lccr0 = (present.lccr0 & ~0x86u) | (t.mono & 1) << 1 | (t.dual & 1) << 2 | (t.active & 1) << 7;
    if (sizeChanged)
        r.lccr0 &= ~1u;
    // With the result stored in t, clocks computed from it afterwards follow the divisor put in
    // the register, not the typed clock.
    if (t.divisor == -1)
        t.divisor = static_cast<int32_t>(PxaDivisorFor(lcdClock, t.pixelClock));
    const uint32_t divisor = static_cast<uint32_t>(t.divisor) & 0xFF;
    r.lccr3 = (present.lccr3 & 0xFF0FFF00u) | (t.vsp & 1) << 20 | (t.hsp & 1) << 21 | (t.pcp & 1) << 22 |
              (t.oep & 1) << 23 | (t.acb & 0xFF) << 8 | divisor;
    // Each middle field is masked to its width, so an oversized hsw loses its high bits instead of
    // changing elw; blw and bfw sit at the top and lose theirs in the shift.
    r.lccr1 = (t.hsw << 10 & 0xFC00) | (t.width & 0x3FF) | (t.elw << 16 & 0xFF0000) | t.blw << 24;
    r.lccr2 = (t.vsw << 10 & 0xFC00) | (t.height & 0x3FF) | (t.efw << 16 & 0xFF0000) | t.bfw << 24;
    return r;
}

// Panel type, depth, acb and ldds are fixed values here, not read from r. Each size word holds the
// horizontal count in bits 0 to 10 and the vertical one in bits 16 to 26, with no offset.
DisplayTiming TegraTimingFromRegisters(const TegraLcdRegisters& r) {
    DisplayTiming t;
    t.active = 1;
    t.bpp = 32;
    t.acb = 1;
    t.ldds = 18;
    auto horizontal = [](uint32_t v) { return v & 0x7FF; };
    auto vertical = [](uint32_t v) { return (v >> 16) & 0x7FF; };
    t.hsw = horizontal(r.sync);
    t.vsw = vertical(r.sync);
    t.blw = horizontal(r.backPorch);
    t.bfw = vertical(r.backPorch);
    t.width = horizontal(r.active);
    t.height = vertical(r.active);
    t.elw = horizontal(r.frontPorch);
    t.efw = vertical(r.frontPorch);
    t.divisor = static_cast<int32_t>(r.clock);
    t.pcp = ((r.polarity >> 24) & 1) ^ 1;
    t.vsp = (r.polarity >> 28) & 1;
    t.hsp = (r.polarity >> 30) & 1;
    t.oep = (r.output >> 18) & 1;
    return t;
}

// t is const here, so unlike the PXA counterpart this resolves nothing: the caller must have
// replaced a divisor of -1, or the clock word becomes 0xFFFFFFFF.
TegraLcdRegisters TegraRegistersForTiming(const DisplayTiming& t, const TegraLcdRegisters& present) {
    // Inverse of the two lambdas in TegraTimingFromRegisters: 800 by 480 packs to 0x01E00320. The
    // mask 0x7FFFFFF leaves the vertical count its 11 bits.
    auto pack = [](uint32_t horizontal, uint32_t vertical) { return (vertical << 16 & 0x7FFFFFF) | (horizontal & 0x7FF); };
    TegraLcdRegisters r = present;
    r.sync = pack(t.hsw, t.vsw);
    r.backPorch = pack(t.blw, t.bfw);
    r.active = pack(t.width, t.height);
    r.frontPorch = pack(t.elw, t.efw);
    r.clock = static_cast<uint32_t>(t.divisor);
    r.polarity = (present.polarity & ~(1u << 24 | 1u << 28 | 1u << 30)) | ((t.pcp & 1) ^ 1) << 24 | (t.vsp & 1) << 28 |
                 (t.hsp & 1) << 30;
    r.output = (present.output & ~(1u << 18)) | (t.oep & 1) << 18;
    return r;
}

std::string MegahertzText(uint32_t hz) { return Format("%.2f MHz", hz * 0.000001); }

std::string DisplayInfoText(const DisplayClocks& c, const DisplayTiming& t, bool tegra, uint32_t bpp) {
    char text[256];
    if (tegra) {
        std::snprintf(text, sizeof text, "Line Clock: %.2f KHz\r\nFrame Clock: %.2f Hz\r\n", c.line * 0.001,
                      c.frame * 0.01);
        return text;
    }
    const uint32_t maxBw = bpp * c.pixel / 8;
    // The frame clock is in hundredths of Hz, so the pixel count is divided by 100, and first, to
    // keep the 32-bit product small. For 320 x 240 at 16 bpp and 60 Hz this is 16 * 768 * 6000 / 8
    // = 9,216,000 bytes/s; the shift by 22 counts 4 MB/s as one percent and shows 2%.
    const uint32_t avgBw = bpp * (((t.height + 1) * (t.width + 1)) / 100) * c.frame / 8;
    std::snprintf(text, sizeof text,
                  "Line Clock: %.2f KHz\r\nFrame Clock: %.2f Hz\r\nAverage BW: %.2f MB/s (%d%%)\r\nMax BW: %.2f MB/s (%d%%)",
                  c.line * 0.001, c.frame * 0.01, avgBw / 1048576.0, static_cast<int>(avgBw >> 22), maxBw / 1048576.0,
                  static_cast<int>((bpp * c.pixel) >> 25));
    return text;
}

// Adding the offset turns held counts back into real ones. Presets take their values from here
// too, but a new name reaches a preset only when kOrder in PresetFileText lists it.
std::vector<DisplayValue> DisplayRegistryValues(const DisplayTiming& t, uint32_t offset, uint32_t pixelClock) {
    return {
        {"pclk", pixelClock},       {"Type", t.active},          {"Color", t.mono == 0 ? 1u : 0u},
        {"Dual", t.dual},           {"Bpp", t.bpp},              {"CxScreen", t.width + offset},
        {"CyScreen", t.height + offset}, {"Ldds", t.ldds},       {"hsw", t.hsw + offset},
        {"blw", t.blw + offset},    {"elw", t.elw + offset},     {"vsw", t.vsw + offset},
        {"bfw", t.bfw},             {"efw", t.efw},              {"hsp", t.hsp},
        {"vsp", t.vsp},             {"pcp", t.pcp},              {"oep", t.oep},
        {"acb", t.acb + offset},
    };
}

std::string PresetFileText(const DisplayTiming& t, uint32_t offset, uint32_t pixelClock) {
    static const char* const kOrder[] = {"Type", "Color", "Dual", "Bpp", "CxScreen", "CyScreen", "Ldds",
                                         "pclk", "hsw",   "blw",  "elw", "vsw",      "bfw",      "efw",
                                         "hsp",  "vsp",   "pcp",  "oep", "acb"};
    const std::vector<DisplayValue> values = DisplayRegistryValues(t, offset, pixelClock);
    std::string text = std::string(kPresetHeader) + "\n";
    for (const char* name : kOrder) {
        for (const DisplayValue& v : values) {
            if (std::string(v.name) != name)
                continue;
            char line[64];
            std::snprintf(line, sizeof line, "\"%s\"=dword:%.8X\n", v.name, v.value);
            text += line;
        }
    }
    return text;
}

void ReadPresetStream(std::FILE* in, DisplayTiming& t, const DisplayClockContext& ctx) {
    const uint32_t offset = ctx.Offset();
    struct Field {
        const char* name;
        uint32_t DisplayTiming::*field;
        bool offset;
    };
    static const Field kFields[] = {
        {"Type", &DisplayTiming::active, false}, {"Dual", &DisplayTiming::dual, false},
        {"CxScreen", &DisplayTiming::width, true}, {"CyScreen", &DisplayTiming::height, true},
        {"Ldds", &DisplayTiming::ldds, false},   {"hsw", &DisplayTiming::hsw, true},
        {"blw", &DisplayTiming::blw, true},      {"elw", &DisplayTiming::elw, true},
        {"vsw", &DisplayTiming::vsw, true},      {"bfw", &DisplayTiming::bfw, false},
        {"efw", &DisplayTiming::efw, false},     {"hsp", &DisplayTiming::hsp, false},
        {"vsp", &DisplayTiming::vsp, false},     {"pcp", &DisplayTiming::pcp, false},
        {"oep", &DisplayTiming::oep, false},     {"acb", &DisplayTiming::acb, true},
    };
    char line[100];
    while (std::fgets(line, sizeof line, in)) {
        // A line longer than the buffer is passed over whole: its rest is no line of its own.
        if (std::strchr(line, '\n') == nullptr && !std::feof(in)) {
            int c;
            while ((c = std::fgetc(in)) != EOF && c != '\n') {
            }
            continue;
        }
        if (line[0] != '"')
            continue;
        char name[32];
        int digitsAt = 0;
        // sscanf does not count %n, so digitsAt still being 0 is the sign that a name matched but
        // =dword: did not follow, as with a string value.
        if (std::sscanf(line, "\"%31[^\"]\"=dword:%n", name, &digitsAt) != 1 || digitsAt == 0)
            continue;
        // The value's hexadecimal digits, up to whatever ends them; more than 32 bits is no
        // dword, and cut to its low digits it would be another value.
        const char* digits = line + digitsAt;
        while (*digits == ' ' || *digits == '\t') ++digits;
        char* end = nullptr;
        errno = 0;
        // strtoull alone would accept a sign; the digit test keeps that out and leaves end null,
        // so that a line without digits is skipped.
        const unsigned long long wide = std::isxdigit(static_cast<unsigned char>(*digits)) ? std::strtoull(digits, &end, 16) : 0;
        if (end == nullptr || errno == ERANGE || wide > 0xFFFFFFFFull)
            continue;
        const uint32_t value = static_cast<uint32_t>(wide);
        if (strcasecmp(name, "Color") == 0) {
            t.mono = value == 0;
        } else if (strcasecmp(name, "pclk") == 0) {
            // Tegra keeps the file's clock itself, with -1 marking it as the one to use. PXA
            // clamps it and keeps only the divisor, so the exact pclk is lost.
            if (ctx.tegra) {
                t.divisor = -1;
                t.pixelClock = value;
            } else {
                const uint32_t clock = std::clamp<uint32_t>(value, kPresetMinPixelClock, kPresetMaxPixelClock);
                t.divisor = static_cast<int32_t>(PxaDivisorFor(ctx.lcdClock, clock));
            }
        } else {
            // Takes off the offset that PresetFileText added: a CxScreen of 320 becomes 319 on
            // PXA. A 0 wraps to 0xFFFFFFFF, which is one way the sums in ComputeDisplayClocks can
            // come to 0.
            for (const Field& f : kFields) {
                if (strcasecmp(name, f.name) == 0)
                    t.*f.field = f.offset ? value - offset : value;
            }
        }
    }
}

// True says only that the file could be opened; one without a usable line leaves t as it was.
bool ReadPresetFile(const std::string& path, DisplayTiming& t, const DisplayClockContext& ctx) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (!in)
        return false;
    ReadPresetStream(in, t, ctx);
    std::fclose(in);
    return true;
}

uint32_t NextRotation(uint32_t rotation) {
    switch (rotation) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;
    }
}

uint32_t RotationAngle(uint32_t rotation) {
    switch (rotation) {
    case 1: return 90;
    case 2: return 180;
    case 4: return 270;
    default: return 0;
    }
}

}  // namespace tweak
