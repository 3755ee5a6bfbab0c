// Clock models of the simulated board.
//
//  PxaClockUnit  PXA27x clock manager at 0x41300000 (CKEN at +0x04) or PXA3xx at 0x41340000
//                (CKENA +0x0C, CKENB +0x10). An enable register reads back what was written,
//                except bits a test froze (a clock that never starts or stops). On the PXA3xx
//                the status register ACSR (+0x04) takes what is written to ACCR (+0x00), as
//                the clocks do once they have changed, unless a test holds it (a change that
//                never completes).
//  FreeRunningTimer  the PXA OS timer at 0x40A00000 (count at +0x10, 3.25 MHz) and the Tegra
//                microsecond timer at 0x60005000 (count at +0x10, 1 MHz), both from the runtime's
//                clock (PalTime.h). With the fake clock on, every read of the count moves the
//                clock on by a microsecond, so that busy-waits on the count end.
//  TegraCar      the Tegra clock-and-reset controller at 0x60006000: clock-enable set/clear
//                registers change the enable state registers, reset set/clear registers the
//                reset state registers; the PLL base registers and the oscillator control hold
//                values that give the nominal PLL rates of the generation.
#pragma once

#include "SimDevice.h"

#include <array>
#include <atomic>

namespace pal::board {

class PxaClockUnit final : public SimDevice {
public:
    static constexpr uint32_t kPxa27xBase = 0x41300000;
    static constexpr uint32_t kPxa3xxBase = 0x41340000;
    static constexpr uint32_t kSize = 0x20;

    explicit PxaClockUnit(bool pxa3xx) : pxa3xx_(pxa3xx) {}
    const char* Name() const override { return "PXA clock unit"; }
    void Write(uint32_t offset, unsigned width, uint32_t value) override;

    // Bits of an enable register (0: CKEN or CKENA, 1: CKENB) that keep their state whatever
    // is written.
    void FreezeEnableBits(unsigned word, uint32_t mask);
    // PXA3xx: ACSR keeps its value whatever is written to ACCR.
    void HoldStatus(bool hold) { holdStatus_.store(hold); }

private:
    static constexpr uint32_t kAccr = 0x00;
    static constexpr uint32_t kAcsr = 0x04;

    bool pxa3xx_;
    std::atomic<bool> holdStatus_{false};
    std::array<std::atomic<uint32_t>, 2> frozen_{};
};

class FreeRunningTimer final : public SimDevice {
public:
    static constexpr uint32_t kPxaBase = 0x40A00000;
    static constexpr uint32_t kTegraBase = 0x60005000;
    static constexpr uint32_t kSize = 0x100;
    static constexpr uint32_t kCountOffset = 0x10;

    // Counts per second: 3,250,000 (PXA) or 1,000,000 (Tegra).
    explicit FreeRunningTimer(uint32_t hertz) : hertz_(hertz) {}
    const char* Name() const override { return "free-running timer"; }
    uint32_t Read(uint32_t offset, unsigned width) override;
    // The count a read gives now.
    uint32_t Count() const;

private:
    uint32_t hertz_;
};

class TegraCar final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0x60006000;
    static constexpr uint32_t kSize = 0x1000;

    explicit TegraCar(bool tegra3) : tegra3_(tegra3) {}
    const char* Name() const override { return "Tegra clock and reset controller"; }
    void Reset() override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;

private:
    bool tegra3_;
};

}  // namespace pal::board
