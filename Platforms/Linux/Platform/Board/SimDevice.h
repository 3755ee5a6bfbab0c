// A device model of the simulated board: it answers the program's accesses to a range of
// physical addresses. Its registers are the memory file's bytes at those addresses (the
// backing), so every process of the device sees the same register contents; a model changes
// what a read gives or what a write does where the hardware does more than hold a value.
//
// A new model (the I2C units, the flash, the display controller, ...) derives from SimDevice,
// overrides Read and Write for the registers that behave, leaves the rest to the backing, and
// is attached for its processors in SimDevices.cpp. Models run under the board's device lock,
// one access at a time per process; set/clear registers that several processes may write use
// the atomic helpers on the backing. State that is no register goes into the board's shared
// state (SimBoard::SharedState), not into members, when another process must see it.
#pragma once

#include <cstdint>

namespace pal::board {

class SimBoard;

class SimDevice {
public:
    virtual ~SimDevice() = default;

    virtual const char* Name() const = 0;
    // The model is attached: Sim() and the backing can be used (shared state is taken here).
    virtual void Attached() {}
    // Sets the registers to their power-on contents: called once for a device whose state
    // was set up afresh (the first process on a new state directory). Here: all zero.
    virtual void Reset() { ClearBacking(); }
    // An access of the program at `offset` from the device's base; width 8, 16 or 32.
    virtual uint32_t Read(uint32_t offset, unsigned width) { return Load(offset, width); }
    virtual void Write(uint32_t offset, unsigned width, uint32_t value) { Store(offset, width, value); }

    uint32_t Base() const { return base_; }
    uint32_t Size() const { return size_; }

protected:
    SimBoard& Sim() const { return *board_; }
    // The backing as it stands.
    uint32_t Load(uint32_t offset, unsigned width = 32) const;
    void Store(uint32_t offset, unsigned width, uint32_t value);
    void ClearBacking();
    // Every byte of the backing from `offset` on, up to `length` bytes, set to `value`.
    void FillBacking(uint32_t offset, uint32_t length, uint8_t value);
    // Atomic updates of an aligned 32-bit backing word; the value before.
    uint32_t FetchOr(uint32_t offset, uint32_t bits);
    uint32_t FetchAnd(uint32_t offset, uint32_t bits);

private:
    friend class SimBoard;
    SimBoard* board_ = nullptr;
    uint8_t* backing_ = nullptr;
    uint32_t base_ = 0;
    uint32_t size_ = 0;
};

}  // namespace pal::board
