/*
 * Checks how node addresses are compared and copied. The comparison test takes addresses built by
 * Addr and changes single words or lengths, so that one difference decides each result. The copy
 * test passes the destination's capacity in the same variable that brings back the copied length.
 */
#include "CmpCommunicationLibItf.h"

#include <gtest/gtest.h>

namespace {

// Fills every word, also those beyond length, so that a test can change one past the valid words.
NodeAddr Addr(RTS_UI32 length, RTS_UI16 fill) {
    NodeAddr a{};
    a.ulLength = length;
    for (auto& w : a.usWords) w = fill;
    return a;
}

TEST(CommunicationLib, EqualityNeedsSameLengthWithinLimitAndSameWords) {
    EXPECT_EQ(AddrEquals(Addr(3, 0x1234), Addr(3, 0x1234)), 1);
    // With length 0 no word is valid, so the different fills do not matter.
    EXPECT_EQ(AddrEquals(Addr(0, 0), Addr(0, 1)), 1);
    EXPECT_EQ(AddrEquals(Addr(3, 0x1234), Addr(2, 0x1234)), 0);
    NodeAddr b = Addr(3, 0x1234);
    b.usWords[2] = 0x1235;
    EXPECT_EQ(AddrEquals(Addr(3, 0x1234), b), 0);
    // Only the valid words count.
    NodeAddr c = Addr(3, 0x1234);
    c.usWords[3] = 0;
    EXPECT_EQ(AddrEquals(Addr(3, 0x1234), c), 1);
    // Sixteen words exceed the limit even when every word matches.
    EXPECT_EQ(AddrEquals(Addr(16, 7), Addr(16, 7)), 0);

    const RTS_UI16 words[3] = {0x1234, 0x1234, 0x1234};
    EXPECT_EQ(AddrEqualsBuffer(Addr(3, 0x1234), words, 3), 1);
    EXPECT_EQ(AddrEqualsBuffer(Addr(3, 0x1234), words, 2), 0);
    EXPECT_EQ(AddrEqualsBuffer(Addr(16, 0x1234), words, 16), 0);
}

TEST(CommunicationLib, CopyRefusesTooSmallDestinationAndCopiesOtherwise) {
    const RTS_UI16 src[3] = {0x2DDC, 0xC0A8, 0x0001};
    RTS_UI16 dst[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    RTS_UI32 len = 2;
    EXPECT_EQ(CopyAddrToBuffer(dst, &len, src, 3), ERR_PARAMETER);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(dst[0], 0xAAAA);

    // Capacity 4 goes in and length 3 comes back; the fourth word keeps its 0xAAAA.
    len = 4;
    EXPECT_EQ(CopyAddrToBuffer(dst, &len, src, 3), ERR_OK);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(dst[0], 0x2DDC);
    EXPECT_EQ(dst[2], 0x0001);
    EXPECT_EQ(dst[3], 0xAAAA);

    EXPECT_EQ(CopyAddrToBuffer(dst, nullptr, src, 3), ERR_PARAMETER);
    len = 4;
    EXPECT_EQ(CopyAddrToBuffer(nullptr, &len, src, 3), ERR_PARAMETER);
}

}  // namespace
