// GPIO models of the simulated board, with the levels of the pins.
//
// A pin's level is what its output drives while the GPIO is an output, and otherwise what the
// outside holds it at: high (pulled up) unless SetInput says otherwise. Every change of a
// pin's level is recorded in the board's log (LogKind::Pin) and handed to the pin listeners,
// through which a device model on the pins (an I2C bus, a stuck line) can follow them.
// Directions, outputs and inputs are shared by every process of the device.
//
//  PxaGpio    the GPIO block at 0x40E00000 of PXA27x and PXA3xx: level (read from the pins),
//             direction, set and clear output, rising and falling edge enable and edge status
//             (set by a level change where its edge is enabled, cleared by writing 1) for banks
//             0-2 at +4 x bank and bank 3 at +0x100; on PXA3xx also the set/clear registers of
//             direction and edge enables from +0x400. On PXA27x a pin whose alternate
//             function (GAFR from +0x54) is not 0 is not driven by its GPIO output. The PXA3xx
//             pad registers (0x40E10000) are plain memory.
//  TegraGpio  the GPIO controller at 0x6000D000 of Tegra 2 (banks of 0x80 bytes, masked
//             copies from +0x800) and Tegra 3 (banks of 0x100 bytes, masked copies at +0x80 in
//             each bank): per port of 8 GPIOs configuration, output enable, output, input
//             (read from the pins), interrupt status, enable and level; a masked write changes
//             the bits whose mask bit (8 above) is set. A pin is driven when it is in GPIO
//             mode and its output is enabled. The pin multiplexer is plain memory.
#pragma once

#include "SimDevice.h"

#include <functional>
#include <vector>

namespace pal::board {

class SimGpio : public SimDevice {
public:
    static constexpr uint32_t kMaxGpios = 256;
    using PinListener = std::function<void(uint32_t gpio, int level)>;

    // The level of the pin, 0 or 1.
    int Level(uint32_t gpio);
    // True while the GPIO drives its pin.
    virtual bool Driven(uint32_t gpio) = 0;
    // What the outside holds an undriven pin at.
    void SetInput(uint32_t gpio, int level);
    void AddPinListener(PinListener listener);

    void Attached() override;
    void Reset() override;

protected:
    virtual int OutputBit(uint32_t gpio) = 0;
    // A pin changed its level (after it was recorded).
    virtual void LevelChanged(uint32_t /*gpio*/, int /*level*/) {}
    // Records the pins among [first, first + count) whose level changed.
    void Update(uint32_t first, uint32_t count);

    // Shared between the processes of the device: what the outside holds low, the PXA output
    // latches (the set and clear registers have no readable state), the levels last recorded.
    struct PinState {
        uint32_t inputLow[kMaxGpios / 32];
        uint32_t latch[kMaxGpios / 32];
        uint32_t level[kMaxGpios / 32];
    };
    PinState* state_ = nullptr;

private:
    PinState fallback_{};
    std::vector<PinListener> listeners_;
};

class PxaGpio final : public SimGpio {
public:
    static constexpr uint32_t kBase = 0x40E00000;
    static constexpr uint32_t kSize = 0x1000;

    explicit PxaGpio(bool pxa3xx) : pxa3xx_(pxa3xx) {}
    const char* Name() const override { return "PXA GPIO"; }
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
    bool Driven(uint32_t gpio) override;

    // Offset of a bank register (0x00 level ... 0x48 edge status) for a bank 0-3.
    static uint32_t BankOffset(uint32_t reg, uint32_t bank) { return bank < 3 ? reg + 4 * bank : reg + 0x100; }

protected:
    int OutputBit(uint32_t gpio) override;
    void LevelChanged(uint32_t gpio, int level) override;

private:
    bool pxa3xx_;
};

class TegraGpio final : public SimGpio {
public:
    static constexpr uint32_t kBase = 0x6000D000;
    static constexpr uint32_t kSize = 0x1000;

    explicit TegraGpio(bool tegra3) : tegra3_(tegra3) {}
    const char* Name() const override { return "Tegra GPIO"; }
    uint32_t Read(uint32_t offset, unsigned width) override;
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
    bool Driven(uint32_t gpio) override;

    // Offset of a port register (0x00 configuration ... 0x70 interrupt clear) of a GPIO.
    uint32_t PortOffset(uint32_t reg, uint32_t gpio) const;

protected:
    int OutputBit(uint32_t gpio) override;

private:
    bool tegra3_;
};

}  // namespace pal::board
