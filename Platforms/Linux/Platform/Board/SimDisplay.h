// The PXA display controller of the simulated board: its registers hold what the program
// writes, and switching the controller off reports the end of the frame at once in the
// disable-done status bit, which a write of 1 clears.
#pragma once

#include "SimDevice.h"

namespace pal::board {

class PxaDisplayController final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0x44000000;
    static constexpr uint32_t kSize = 0x1000;
    static constexpr uint32_t kControl = 0x00;
    static constexpr uint32_t kStatus = 0x38;
    static constexpr uint32_t kEnable = 0x1;
    static constexpr uint32_t kDisableDone = 0x80;

    const char* Name() const override { return "PXA display controller"; }
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
};

}  // namespace pal::board
