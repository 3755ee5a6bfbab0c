/*
 * Emulates the PXA controller's switch-off handshake and holds the screen geometry, orientation
 * and cursor. SimScreen::Setup has to succeed before the other state methods are used, because it
 * points state_ at the shared or local copy they dereference. Width and Height derive from the
 * orientation on each call, and SetCursor clamps against them.
 */
#include "SimDisplay.h"

#include "BoardDescription.h"
#include "SimBoard.h"
#include "SimOem.h"

#include <algorithm>

namespace pal::board {

void PxaDisplayController::Write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset == kStatus && width == 32) {
        // Writing 0x80 clears just the disable-done bit; bits written as 0 keep their state.
        FetchAnd(kStatus, ~value);  // status bits are cleared by writing 1
        return;
    }
    // The old enable bit has to be sampled before Store overwrites it. Only a change from on to
    // off raises disable-done; writing 0 to a controller that is already off does not.
    const bool wasEnabled = offset == kControl && (Load(kControl) & kEnable) != 0;
    Store(offset, width, value);
    if (wasEnabled && width == 32 && (value & kEnable) == 0) FetchOr(kStatus, kDisableDone);
}

namespace {

// The 64-bit sums cannot wrap for 32-bit regions, and ranges that merely touch count as apart.
bool Apart(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) { return a + aSize <= b || b + bSize <= a; }

// A region of the memory file for the display: inside 32-bit physical space, clear of every
// device model and of the memory AllocPhysMem hands out.
bool RegionUsable(SimBoard& board, uint32_t base, uint32_t size) {
    if (size == 0 || uint64_t{base} + size > (uint64_t{1} << 32)) return false;
    if (!Apart(base, size, board.Oem().PhysicalPoolBase(), board.Oem().PhysicalPoolSize())) return false;
    for (uint64_t at = base; at < uint64_t{base} + size; at += 0x1000) {
        if (board.DeviceAt(at) != nullptr) return false;
    }
    // The steps can stop short of the end. A region of 0xE1C00 bytes is last probed at +0xE1000,
    // so its final byte, +0xE1BFF, is looked up separately.
    return board.DeviceAt(uint64_t{base} + size - 1) == nullptr;
}

}  // namespace

bool SimScreen::Setup(const BoardDescription& description, std::string* error) {
    width_ = description.GetNumber("Display", "Width").value_or(640);
    height_ = description.GetNumber("Display", "Height").value_or(480);
    // These limits also keep the frame buffer size below within 32 bits.
    if (width_ == 0 || height_ == 0 || width_ > 4096 || height_ > 4096) {
        *error = "the display's Width and Height must be 1..4096";
        return false;
    }
    state_ = static_cast<State*>(board_.SharedState("display", sizeof(State)));
    // The local copy starts zeroed and is seen by this process only.
    if (state_ == nullptr) state_ = &local_;

    const std::optional<uint32_t> frameBuffer = description.GetNumber("Display", "FrameBuffer");
    const std::optional<uint32_t> pool = description.GetNumber("Display", "DescriptorPool");
    if (!frameBuffer && !pool) return true;
    if (!frameBuffer || !pool) {
        *error = "the display needs both FrameBuffer and DescriptorPool, or neither";
        return false;
    }
    DisplayMemory memory;
    memory.frameBuffer = *frameBuffer;
    // For 640 x 480 this is (307200 + 1024) * 3 = 924672 bytes.
    memory.frameBufferSize = (width_ * height_ + kPaddingPixels) * kBytesPerPixel;
    memory.descriptorPool = *pool;
    memory.descriptorPoolSize = description.GetNumber("Display", "DescriptorPoolSize").value_or(kDefaultPoolSize);
    if (memory.descriptorPool % 16 != 0 ||
        !Apart(memory.frameBuffer, memory.frameBufferSize, memory.descriptorPool, memory.descriptorPoolSize) ||
        !RegionUsable(board_, memory.frameBuffer, memory.frameBufferSize) ||
        !RegionUsable(board_, memory.descriptorPool, memory.descriptorPoolSize)) {
        *error = "the display's frame buffer and descriptor pool must lie apart in memory without devices, the "
                 "pool aligned to 16 bytes";
        return false;
    }
    // Assigned only once every check has passed, so a failed Setup does not publish a rejected
    // layout through Memory.
    memory_ = memory;
    return true;
}

uint32_t SimScreen::Orientation() const { return __atomic_load_n(&state_->orientation, __ATOMIC_ACQUIRE); }

void SimScreen::SetOrientation(uint32_t orientation) {
    __atomic_store_n(&state_->orientation, orientation, __ATOMIC_RELEASE);
}

uint32_t SimScreen::Width() const {
    const uint32_t o = Orientation();
    // Any orientation value other than these two leaves the configured size unswapped.
    return o == kOrientation90 || o == kOrientation270 ? height_ : width_;
}

uint32_t SimScreen::Height() const {
    const uint32_t o = Orientation();
    return o == kOrientation90 || o == kOrientation270 ? width_ : height_;
}

void SimScreen::SetCursor(int32_t x, int32_t y) {
    // On a 640 x 480 screen turned by 90 degrees, Width is 480, so an x of 600 becomes 479.
    x = std::clamp<int32_t>(x, 0, static_cast<int32_t>(Width()) - 1);
    y = std::clamp<int32_t>(y, 0, static_cast<int32_t>(Height()) - 1);
    __atomic_store_n(&state_->cursorX, x, __ATOMIC_RELEASE);
    __atomic_store_n(&state_->cursorY, y, __ATOMIC_RELEASE);
}

int32_t SimScreen::CursorX() const { return __atomic_load_n(&state_->cursorX, __ATOMIC_ACQUIRE); }

int32_t SimScreen::CursorY() const { return __atomic_load_n(&state_->cursorY, __ATOMIC_ACQUIRE); }

}  // namespace pal::board
