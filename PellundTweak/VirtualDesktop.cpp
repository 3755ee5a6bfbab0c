/*
 * Carries a size trial through two stages: Prepare maps the pool, checks the memory and builds the
 * chains in staging_, and Commit copies that buffer over the pool and makes the prepared values
 * current. The panning thread reads the committed chains and the desktop size without a lock, so a
 * Commit has to fall between StopPanning and StartPanning. The mutex guards the stop flag, while
 * running_ and the window position are atomics that other threads may read at any time.
 */
#include "VirtualDesktop.h"

#include "Board.h"
#include "MapLib.h"
#include "PalTime.h"
#include "Tweak.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tweak {
namespace {

constexpr uint32_t kBytesPerPixel = 3;

std::string SizeText(uint32_t w, uint32_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The frame-buffer bytes the chains of a w x h visible area over a W x H desktop read: the
// desktop's lines, and behind them one padding line when the area is wider.
uint64_t FrameBufferBytesRead(uint32_t W, uint32_t H, uint32_t w, uint32_t h) {
    // For 800 pixels over a 640 x 480 desktop this is (480 * 640 + 800) * 3 = 924000 bytes. The
    // 64-bit first factor keeps the product from wrapping.
    if (w > W) return (uint64_t{H} * W + w) * kBytesPerPixel;
    // An area taller than the desktop counts with its own height: 640 x 600 over 640 x 480 takes
    // 600 * 640 * 3 = 1152000 bytes.
    return uint64_t{std::max(h, H)} * W * kBytesPerPixel;
}

}  // namespace

// The thread is joined before the window is unmapped, because its PanTo calls work on pool_.
VirtualDesktop::~VirtualDesktop() {
    StopPanning();
    if (pool_.base != nullptr) UnmapRegister(pool_.base);
}

bool VirtualDesktop::MapPool(std::string* message) {
    pal::board::DisplayMemory memory;
    if (!pal::board::TheBoard().QueryDisplayMemory(&memory) || memory.descriptorPoolSize < kDescriptorSize) {
        *message = "This board offers no frame buffer for a virtual desktop; the new size takes effect after a reboot";
        return false;
    }
    if (pool_.base != nullptr) return true;  // the driver's pool stays where it is
    void* base = MapPhysicalRange(memory.descriptorPool, memory.descriptorPoolSize);
    if (base == nullptr) {
        *message = "Could not map the display's descriptor pool; the new size takes effect after a reboot";
        return false;
    }
    pool_ = {static_cast<uint8_t*>(base), memory.descriptorPool, memory.descriptorPoolSize, memory.frameBuffer};
    return true;
}

bool VirtualDesktop::Prepare(uint32_t w, uint32_t h, std::string* message) {
    if (!MapPool(message)) return false;
    pal::board::DisplayMemory memory;
    pal::board::TheBoard().QueryDisplayMemory(&memory);
    uint32_t W = State().screenWidth;
    uint32_t H = State().screenHeight;
    pal::board::TheBoard().ScreenSize(&W, &H);
    const std::string refused = "A visible area of " + SizeText(w, h) + " on the desktop of " + SizeText(W, H) +
                                " does not fit the display's memory; the new size takes effect after a reboot";
    if (FrameBufferBytesRead(W, H, w, h) > memory.frameBufferSize) {
        *message = refused;
        return false;
    }
    staging_.assign(pool_.size, 0);
    // The staging pool has the real physical address and size but other memory behind its base, so
    // addresses derived from it still hold once the bytes are copied into the pool.
    const DescriptorPool staging{staging_.data(), pool_.physical, pool_.size, pool_.frameBuffer};
    if (!BuildPanningChain(staging, W, H, w, h, prepared_)) {
        *message = refused;
        return false;
    }
    preparedHeight_ = H;  // the width is the chains' own
    return true;
}

uint32_t VirtualDesktop::Commit() {
    // A successful Prepare must come first: it gives staging_ the pool's size and fills prepared_.
    std::memcpy(pool_.base, staging_.data(), pool_.size);
    chains_ = prepared_;
    desktopWidth_ = prepared_.desktopWidth;
    desktopHeight_ = preparedHeight_;
    return chains_.active;
}

void VirtualDesktop::StartPanning(uint32_t windowWidth, uint32_t windowHeight) {
    if (running_.load()) return;
    // A std::thread that has finished stays joinable until joined, and assigning over a joinable
    // one terminates the program.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = false;
    }
    windowX_ = 0;
    windowY_ = 0;
    // Set before the thread exists, so Panning() is true at once and a second start returns early.
    running_ = true;
    // The controller reads descriptors that this process rewrites: the program stays while it pans.
    State().descriptorPool.store(pool_.base);
    thread_ = std::thread([this, windowWidth, windowHeight] { Run(windowWidth, windowHeight); });
}

void VirtualDesktop::StopPanning() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set under the lock, so the notification cannot slip in between the thread's test of
        // stop_ and its wait.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (State().descriptorPool.load() == pool_.base) State().descriptorPool.store(nullptr);
}

bool VirtualDesktop::WaitPeriod() {
    const uint64_t due = pal::ClockNs() + uint64_t{kPanPeriodMs} * 1000000ull;
    std::unique_lock<std::mutex> guard(lock_);
    // An early wake-up does no harm: woken after 30 of 100 ms, the loop finds no stop and waits
    // for the remaining 70.
    while (!stop_) {
        const uint64_t now = pal::ClockNs();
        if (now >= due) return true;
        // A fake clock moves without waking anyone: look at it again after a short slice.
        const uint64_t slice = pal::fakeclock::Enabled() ? std::min(due - now, pal::kFakeClockPollNs) : due - now;
        wake_.wait_for(guard, std::chrono::nanoseconds(slice));
    }
    return false;
}

void VirtualDesktop::Run(uint32_t windowWidth, uint32_t windowHeight) {
    // Limiting w and h to the desktop keeps the unsigned subtractions below from wrapping: 800
    // visible pixels on a 640 desktop give w = 640 and a largest x of 0.
    const uint32_t w = std::min(chains_.visibleWidth, desktopWidth_);
    const uint32_t h = std::min(chains_.visibleHeight, desktopHeight_);
    uint32_t x = 0;
    uint32_t y = 0;
    while (WaitPeriod()) {
        int32_t cursorX = 0;
        int32_t cursorY = 0;
        if (!pal::board::TheBoard().CursorPosition(&cursorX, &cursorY)) continue;
        // Negative cursor positions become 0 before the cast, which would turn -1 into 4294967295.
        x = FollowCursor(x, windowWidth, static_cast<uint32_t>(std::max(cursorX, 0)));
        y = FollowCursor(y, windowHeight, static_cast<uint32_t>(std::max(cursorY, 0)));
        // The chains must not reach past the desktop's lines.
        x = std::min(x, desktopWidth_ - w);
        y = std::min(y, desktopHeight_ - h);
        PanTo(pool_, chains_, x, y);
        windowX_ = x;
        windowY_ = y;
    }
    running_ = false;
}

}  // namespace tweak
