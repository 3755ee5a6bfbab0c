// The display summary of the main dialog and the two LCD operations around clock changes and
// sleep. The register window is the one program start mapped.
#include "LcdController.h"

#include "Board.h"
#include "BoardIo.h"
#include "ClkLib.h"
#include "ClockDialogs.h"
#include "FreqLib.h"
#include "MainDialog.h"
#include "PalTime.h"
#include "PeripheralDialogs.h"
#include "Tweak.h"

#include <cstdio>

namespace io = pal::board::io;

namespace tweak {
namespace {

constexpr uint32_t kLcdClockId = 16;
constexpr uint32_t kTegraDisplayClockId = 27;
constexpr uint32_t kOffsetStatus = 0x38;
constexpr uint32_t kDisableDone = 0x80;
constexpr uint32_t kDoublePixelClock = 1u << 27;
// How long sleep waits for the controller to finish its frame before it switches the clock off.
constexpr uint64_t kDisableTimeoutNs = 50 * 1000000ull;

}  // namespace

// The one instance is built on the first call and shared: the settings dialog writes
// minimumRefresh, sleep writes savedFrameDescriptor, and RefitLcdDivisor reads both.
LcdState& TheLcdState() {
    static LcdState state;
    return state;
}

bool ReadPxaLcdRegisters(PxaLcdRegisters& r) {
    void* lcd = State().lcdRegisters;
    if (lcd == nullptr || CurrentFamily() == Family::Tegra) return false;
    r.lccr0 = io::Read32(lcd, kLcdOffsetLccr0);
    r.lccr1 = io::Read32(lcd, kLcdOffsetLccr1);
    r.lccr2 = io::Read32(lcd, kLcdOffsetLccr2);
    r.lccr3 = io::Read32(lcd, kLcdOffsetLccr3);
    r.lccr4 = io::Read32(lcd, kLcdOffsetLccr4);
    r.overlay1 = io::Read32(lcd, kLcdOffsetOverlay1);
    return true;
}

// Fills either the Tegra source clock or the PXA clock and divisor mode, by family. The fields of
// the other family keep their defaults, so users must go by the tegra flag.
DisplayClockContext PresentClockContext() {
    DisplayClockContext ctx;
    ctx.tegra = CurrentFamily() == Family::Tegra;
    if (ctx.tegra) {
        ctx.tegraSource = GetClockRate(kTegraDisplayClockId);
        return ctx;
    }
    uint32_t word = 0;
    GetFreq(&word);
    ctx.lcdClock = CalcSystemFreq(word).lcd;
    if (void* lcd = State().lcdRegisters; lcd != nullptr && !ctx.tegra)
        ctx.fullRateDivisor = (io::Read32(lcd, kLcdOffsetLccr4) & kLcdDivisorFullRate) != 0;
    return ctx;
}

std::string DisplaySummary() {
    PxaLcdRegisters r;
    if (!ReadPxaLcdRegisters(r)) return {};
    const DisplayClocks c = ComputeDisplayClocks(PxaTimingFromRegisters(r), PresentClockContext());
    char text[128];
    // The clocks are integers, pixel and line in Hz but frame in hundredths of a Hz: a frame value
    // of 6000 prints as 60.00 Hz.
    std::snprintf(text, sizeof text, "PixelClock: %.2f MHz, LineClock: %.2f KHz, FrameClock: %.2f Hz", c.pixel * 0.000001,
                  c.line * 0.001, c.frame * 0.01);
    return text;
}

namespace {

void DisableAndWait(void* lcd) {
    // Writing the flag back clears it. This has to come before the enable bit is dropped, or the
    // wait below could end at once on a flag left from an earlier stop.
    io::Write32(lcd, kOffsetStatus, kDisableDone);
    io::Write32(lcd, kLcdOffsetLccr0, io::Read32(lcd, kLcdOffsetLccr0) & ~1u);
    // A controller that never reports the end of its frame must not hold up sleep for ever.
    const uint64_t deadline = pal::ClockNs() + kDisableTimeoutNs;
    while ((io::Read32(lcd, kOffsetStatus) & kDisableDone) == 0 && pal::ClockNs() < deadline) pal::SleepMs(1);
}

}  // namespace

void DisableLcdController(void* lcd) {
    if ((io::Read32(lcd, kLcdOffsetLccr0) & 1u) != 0) DisableAndWait(lcd);
}

void LcdDisableForSleep() {
    void* lcd = State().lcdRegisters;
    if (lcd == nullptr || CurrentFamily() == Family::Tegra) return;
    // Read while the controller still runs, since RefitLcdDivisor restarts it from this address.
    // The low eight bits are dropped: 0xA0001234 is kept as 0xA0001200.
    TheLcdState().savedFrameDescriptor = io::Read32(lcd, kLcdOffsetFrameDescriptor) & ~0xFFu;
    DisableAndWait(lcd);
    // The clock goes off last, because the wait before it needs a running controller to finish.
    EnableClock(kLcdClockId, 0);
}

uint32_t QueryRotation() {
    uint32_t orientation = 0;
    return pal::board::TheBoard().QueryDisplayOrientation(&orientation) ? orientation : 0;
}

bool ChangeRotation(uint32_t rotation) { return pal::board::TheBoard().SetDisplayOrientation(rotation); }

// Counts the divisor down from the present one and takes the first that reaches the minimum
// refresh rate, so a divisor that already fits is kept. If none fits, nothing is written.
void RefitLcdDivisor() {
    PxaLcdRegisters r;
    if (!ReadPxaLcdRegisters(r)) return;
    void* lcd = State().lcdRegisters;
    DisplayTiming t = PxaTimingFromRegisters(r);
    const DisplayClockContext ctx = PresentClockContext();
    const int32_t lowest = ((r.lccr4 & kLcdDivisorFullRate) || (r.lccr3 & kDoublePixelClock)) ? 1 : 0;
    if (lowest == 1 && t.divisor == 0) return;
    for (int32_t i = t.divisor; i >= lowest; --i) {
        t.divisor = i;
        if (ComputeDisplayClocks(t, ctx).frame < uint64_t{TheLcdState().minimumRefresh} * 100) continue;
        // Only the low byte holds the divisor; the other 24 bits carry further settings and are
        // written back as read.
        io::Write32(lcd, kLcdOffsetLccr3, (io::Read32(lcd, kLcdOffsetLccr3) & ~0xFFu) | static_cast<uint32_t>(i));
        // A controller still running needed only the new divisor. One that is off is restarted
        // with the descriptor LcdDisableForSleep saved, which must therefore have run before.
        if (io::Read32(lcd, kLcdOffsetLccr0) & 1u) return;
        io::Write32(lcd, kLcdOffsetFrameDescriptor, TheLcdState().savedFrameDescriptor);
        io::Write32(lcd, kLcdOffsetLccr0, io::Read32(lcd, kLcdOffsetLccr0) | 1u);
        EnableClock(kLcdClockId, 1);
        return;
    }
}

}  // namespace tweak
