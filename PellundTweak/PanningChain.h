// Frame-descriptor chains of the virtual desktop: the display controller fetches each line of
// the visible area through a 16-byte descriptor (next, source, frame id, command), built in a
// physically contiguous pool. A chain is built completely or not at all, so the controller is
// never handed an incomplete one.
#pragma once

#include <cstdint>

namespace tweak {

inline constexpr uint32_t kDescriptorSize = 16;

struct DescriptorPool {
    uint8_t* base = nullptr;   // the pool in this process
    uint32_t physical = 0;     // its physical address
    uint32_t size = 0;
    uint32_t frameBuffer = 0;  // physical address of the desktop's frame buffer (3 bytes a pixel)
};

struct PanningChains {
    uint32_t active = 0;      // physical address of the active chain's first descriptor
    uint32_t spare = 0;       // 0 when the visible area is wider than the desktop
    uint32_t activeLast = 0;  // physical addresses of the chains' last descriptors
    uint32_t spareLast = 0;
    uint32_t desktopWidth = 0;
    uint32_t visibleWidth = 0;
    uint32_t visibleHeight = 0;
};

// Builds the chains of a visible area of w x h pixels over a desktop of W x H. False when the
// pool cannot hold them (nothing then refers to the partial descriptors).
bool BuildPanningChain(const DescriptorPool& pool, uint32_t W, uint32_t H, uint32_t w, uint32_t h,
                       PanningChains& chains);
// Points the spare chain at the window whose top-left corner is (x, y) (x rounded down to 16
// pixels), links it after the active chain and swaps the two.
void PanTo(const DescriptorPool& pool, PanningChains& chains, uint32_t x, uint32_t y);

// The window's left or top edge after the cursor moved: it follows the cursor just far enough
// to keep it inside.
uint32_t FollowCursor(uint32_t start, uint32_t size, uint32_t cursor);

// The fields of a descriptor in the pool.
struct Descriptor {
    uint32_t next, source, frameId, command;
};
Descriptor ReadDescriptor(const DescriptorPool& pool, uint32_t physical);

}  // namespace tweak
