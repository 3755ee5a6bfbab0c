// The virtual desktop of the LCD dialog: a new size is tried out on the running PXA display
// controller as a visible area over the unchanged desktop. The controller fetches the visible
// lines through frame-descriptor chains (PanningChain.h) in the descriptor pool that the
// display driver hands out beside its frame buffer; when the visible area is smaller than the
// virtual size, a panning thread moves it after the cursor.
//
// A chain is built whole in a copy of the pool before anything reaches the pool or the
// controller; without a frame buffer and pool, or when the chain does not fit them, the size
// change is refused and the controller keeps what it shows.
#pragma once

#include "PanningChain.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tweak {

class VirtualDesktop {
public:
    // How often the panning thread looks at the cursor.
    static constexpr uint32_t kPanPeriodMs = 100;

    VirtualDesktop() = default;
    // Stops the panning thread and releases the pool's window; the controller keeps the last
    // chain, which lies in the display driver's memory.
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    // Builds the chains of a visible area of w x h pixels over the desktop (the screen size
    // now) in a copy of the pool. False, with the message to show, when the board offers no
    // frame buffer and pool or the chains do not fit them; neither the pool nor a running
    // panning thread is touched.
    bool Prepare(uint32_t w, uint32_t h, std::string* message);
    // Writes the prepared chains into the pool; the physical address of the first descriptor
    // for the controller's frame-descriptor register. Panning must be stopped and the
    // controller off.
    uint32_t Commit();

    // Starts the panning thread, unless it runs, with a window of the given size at (0, 0).
    void StartPanning(uint32_t windowWidth, uint32_t windowHeight);
    void StopPanning();
    bool Panning() const { return running_.load(); }
    // The visible window's top-left corner on the desktop, as the panning thread last set it.
    uint32_t WindowX() const { return windowX_.load(); }
    uint32_t WindowY() const { return windowY_.load(); }

private:
    bool MapPool(std::string* message);
    void Run(uint32_t windowWidth, uint32_t windowHeight);
    // Waits one panning period on the runtime clock; false when a stop was asked for.
    bool WaitPeriod();

    DescriptorPool pool_;  // the pool's window in this process
    std::vector<uint8_t> staging_;
    // Prepared while a panning thread may still use the committed chains and desktop.
    PanningChains prepared_;
    uint32_t preparedHeight_ = 0;
    PanningChains chains_;
    uint32_t desktopWidth_ = 0;
    uint32_t desktopHeight_ = 0;

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> windowX_{0};
    std::atomic<uint32_t> windowY_{0};
};

}  // namespace tweak
