// Descriptor chains of the virtual desktop in a pool of our own: the chains' lines, a visible
// area wider but lower than the desktop, a pool too small, and panning.
#include "PanningChain.h"

#include <gtest/gtest.h>

#include <vector>

namespace tweak::test {
namespace {

constexpr uint32_t kFb = 0xA0000000;

struct Pool {
    explicit Pool(uint32_t size) : bytes(size) { pool = {bytes.data(), 0xA1000000, size, kFb}; }
    std::vector<uint8_t> bytes;
    DescriptorPool pool;
};

TEST(PanningChainTest, SmallerAreaGetsTwoChainsAndPanningFollowsTheCursor) {
    Pool p(4096);
    PanningChains c;
    ASSERT_TRUE(BuildPanningChain(p.pool, 640, 480, 320, 4, c));
    EXPECT_EQ(c.active, 0xA1000000u);
    EXPECT_EQ(c.spare, 0xA1000040u);
    const Descriptor d1 = ReadDescriptor(p.pool, c.active + 16);
    EXPECT_EQ(d1.source, kFb + 640 * 3);
    EXPECT_EQ(d1.command, 320u * 3);
    EXPECT_EQ(ReadDescriptor(p.pool, c.activeLast).next, c.active);  // circular

    // Cursor at x = 35 against a window starting at 40: the window starts at 35, the chain at 32.
    const uint32_t x = FollowCursor(40, 320, 35);
    EXPECT_EQ(x, 35u);
    EXPECT_EQ(FollowCursor(40, 320, 400), 80u);
    EXPECT_EQ(FollowCursor(40, 320, 100), 40u);
    const uint32_t oldActiveLast = c.activeLast;
    PanTo(p.pool, c, x, 2);
    EXPECT_EQ(c.active, 0xA1000040u);
    EXPECT_EQ(ReadDescriptor(p.pool, oldActiveLast).next, c.active);
    EXPECT_EQ(ReadDescriptor(p.pool, c.active).source, kFb + 3 * 32 + 2 * 640 * 3);
}

TEST(PanningChainTest, WiderButLowerAreaBuildsItsOwnLines) {
    Pool p(4096);
    PanningChains c;
    ASSERT_TRUE(BuildPanningChain(p.pool, 640, 480, 800, 3, c));
    EXPECT_EQ(c.spare, 0u);
    EXPECT_EQ(c.activeLast, c.active + 5 * 16);  // three lines of desktop and padding
    const Descriptor padding = ReadDescriptor(p.pool, c.active + 16);
    EXPECT_EQ(padding.source, kFb + 480 * 640 * 3);
    EXPECT_EQ(padding.command, 160u * 3);
    EXPECT_EQ(ReadDescriptor(p.pool, c.active + 4 * 16).source, kFb + 2 * 640 * 3);

    // Wider and higher: padding lines below the desktop.
    ASSERT_TRUE(BuildPanningChain(p.pool, 4, 2, 6, 4, c));
    EXPECT_EQ(c.activeLast, c.active + 5 * 16);
    EXPECT_EQ(ReadDescriptor(p.pool, c.activeLast).command, 6u * 3);
}

TEST(PanningChainTest, APoolTooSmallBuildsNothing) {
    Pool p(16 * 7);
    PanningChains c;
    c.active = 0x1234;
    EXPECT_FALSE(BuildPanningChain(p.pool, 640, 480, 320, 4, c));  // needs 8 descriptors
    EXPECT_EQ(c.active, 0x1234u);
    DescriptorPool none;
    EXPECT_FALSE(BuildPanningChain(none, 640, 480, 320, 4, c));
}

}  // namespace
}  // namespace tweak::test
