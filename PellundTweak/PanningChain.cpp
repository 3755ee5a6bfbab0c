/*
 * Lays out rings of 16-byte descriptors in the pool and re-aims them when the visible window
 * moves. BuildPanningChain makes one ring when the visible area is wider than the desktop,
 * otherwise two of equal length, active and spare. PanTo rewrites the spare's sources, links the
 * active ring's tail to it and swaps the two roles, so it needs chains from a successful build
 * over the same pool.
 */
#include "PanningChain.h"

#include <algorithm>

namespace tweak {
namespace {

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The top byte is widened to unsigned before the shift: 0x80 or more shifted by 24 does not fit a
// signed int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint8_t* At(const DescriptorPool& pool, uint32_t physical) { return pool.base + (physical - pool.physical); }

// Lays out a circular chain of `count` descriptors from the cursor; the sources and lengths
// come from `line`. False when the pool is too small.
template <typename Line>
bool Chain(const DescriptorPool& pool, uint32_t& cursor, uint32_t count, Line line, uint32_t& first, uint32_t& last) {
    // The sum is taken in 64 bits so that a large count cannot wrap round and pass. A count of
    // zero is refused because the ring would have no last descriptor.
    if (count == 0 || static_cast<uint64_t>(cursor) + static_cast<uint64_t>(count) * kDescriptorSize > pool.size)
        return false;
    first = pool.physical + cursor;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = pool.physical + cursor + i * kDescriptorSize;
        uint32_t source = 0;
        uint32_t length = 0;
        line(i, source, length);
        uint8_t* d = At(pool, address);
        // The last descriptor points back to the first: three at P, P+16 and P+32 get the next
        // addresses P+16, P+32 and P.
        Put32(d, i + 1 < count ? address + kDescriptorSize : first);
        Put32(d + 4, source);
        Put32(d + 8, 0);
        Put32(d + 12, length);
    }
    last = first + (count - 1) * kDescriptorSize;
    cursor += count * kDescriptorSize;
    return true;
}

}  // namespace

Descriptor ReadDescriptor(const DescriptorPool& pool, uint32_t physical) {
    const uint8_t* d = At(pool, physical);
    return {Get32(d), Get32(d + 4), Get32(d + 8), Get32(d + 12)};
}

bool BuildPanningChain(const DescriptorPool& pool, uint32_t W, uint32_t H, uint32_t w, uint32_t h,
                       PanningChains& chains) {
    if (pool.base == nullptr || W == 0 || H == 0 || w == 0 || h == 0) return false;
    PanningChains built;
    built.desktopWidth = W;
    built.visibleWidth = w;
    built.visibleHeight = h;
    uint32_t cursor = 0;
    // Padding is read from directly behind the desktop's last line; for 640 x 480 that is 921600
    // bytes into the frame buffer.
    const uint32_t padding = pool.frameBuffer + H * W * 3;
    if (w > W) {
        // Each visible line is the desktop line plus padding on its right; lines below the
        // desktop come from the padding alone. A visible area lower than the desktop takes
        // only its own h lines.
        const uint32_t desktopLines = std::min(h, H);
        // A desktop line takes two descriptors, its pixels and its padding, and a line below the
        // desktop takes one: 480 desktop lines in a visible height of 600 give 960 + 120 = 1080.
        const uint32_t count = desktopLines * 2 + (h - desktopLines);
        auto line = [&](uint32_t i, uint32_t& source, uint32_t& length) {
            if (i < desktopLines * 2) {
                source = i % 2 == 0 ? pool.frameBuffer + (i / 2) * W * 3 : padding;
                length = i % 2 == 0 ? W * 3 : (w - W) * 3;
            } else {
                source = padding;
                length = w * 3;
            }
        };
        if (!Chain(pool, cursor, count, line, built.active, built.activeLast)) return false;
    } else {
        auto line = [&](uint32_t i, uint32_t& source, uint32_t& length) {
            source = pool.frameBuffer + i * W * 3;
            length = w * 3;
        };
        // The cursor runs on from the first chain to the second, so both must fit: 480 lines need
        // 2 * 480 * 16 = 15360 bytes.
        if (!Chain(pool, cursor, h, line, built.active, built.activeLast) ||
            !Chain(pool, cursor, h, line, built.spare, built.spareLast))
            return false;
    }
    // The caller's chains are replaced only here, so a failed build leaves them as they were.
    chains = built;
    return true;
}

void PanTo(const DescriptorPool& pool, PanningChains& chains, uint32_t x, uint32_t y) {
    if (chains.spare == 0) return;
    // After an earlier pan this tail still points into the chain that is active now. It is closed
    // on itself so that the controller, once it arrives, repeats this chain.
    Put32(At(pool, chains.spareLast), chains.spare);
    for (uint32_t i = 0; i < chains.visibleHeight; ++i) {
        // An x of 37 becomes 32, which is 96 bytes into the line.
        const uint32_t source = pool.frameBuffer + 3 * (x & ~15u) + (y + i) * chains.desktopWidth * 3;
        Put32(At(pool, chains.spare + i * kDescriptorSize) + 4, source);
    }
    // Linked only after all the sources are written, so the controller goes over to a finished
    // chain at the end of a frame.
    Put32(At(pool, chains.activeLast), chains.spare);
    std::swap(chains.active, chains.spare);
    std::swap(chains.activeLast, chains.spareLast);
}

// With start 100 and size 640, a cursor at 90 gives 90, one at 760 gives 120, and one at 300
// leaves the edge at 100.
uint32_t FollowCursor(uint32_t start, uint32_t size, uint32_t cursor) {
    if (cursor < start) return cursor;
    if (cursor > start + size) return cursor - size;
    return start;
}

}  // namespace tweak
