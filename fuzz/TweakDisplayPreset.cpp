// Display preset files as the LCD dialog reads them, on PXA (pixel clock clamped, divisor
// computed) and on Tegra (pixel clock taken as it stands), and the typed pixel-clock text:
// names of any length stay within their buffer and the divisor within its field.
#include "DisplayTiming.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const bool tegra : {false, true}) {
        std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
        if (in == nullptr) return 0;
        tweak::DisplayClockContext ctx;
        ctx.tegra = tegra;
        ctx.lcdClock = 104000000;
        ctx.tegraSource = 400000000;
        tweak::DisplayTiming t;
        t.divisor = 3;
        tweak::ReadPresetStream(in, t, ctx);
        std::fclose(in);
        if (!tegra && (t.divisor < 0 || t.divisor > 255)) std::abort();
        (void)tweak::ComputeDisplayClocks(t, ctx);
        (void)tweak::PresetFileText(t, ctx.Offset(), t.pixelClock);
    }
    const uint32_t typed = tweak::ParseTypedPixelClock(std::string(reinterpret_cast<const char*>(data), size));
    if (typed < 100000 || typed > 500000000) std::abort();
    return 0;
}
