/*
 * Checks the parsing and comparing of addresses in block headers, and the packet ids, on plain
 * byte arrays without starting a router. Parsing yields receiver and sender addresses that point
 * into the block itself, so the block has to outlive them. The length byte holds the sender's word
 * count in its upper half and the receiver's in its lower half, and the header is padded to a
 * multiple of four bytes. Packet ids come from a CRC over the tick and the node's own address.
 */
#include "CmpChecksumItf.h"
#include "CmpRouterInternal.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace routertest;

struct ParseCase {
    const char* name;
    Bytes block;
    RTS_RESULT result;
    RTS_UI32 header;
    RTS_UI32 receiverWords;
    RTS_UI32 senderWords;
};

TEST(RouterHeader, ParsesAndRefusesBlocks) {
    // The low three bits of byte 1 give the fixed part in 16-bit words. For 3 + 3 address words
    // that makes 6 + 6 + 6 = 18 bytes, padded to 20; six bytes without addresses would need 8 and
    // are refused. A length byte of 0xFF asks for 15 + 15 words, far more than the ten bytes
    // given.
    const ParseCase cases[] = {
        {"8-byte broadcast, no payload", {0xC5, 0x03, 0x00, 0x40, 0x00, 0x10, 0x00, 0x01}, ERR_OK, 8, 0, 1},
        {"padding beyond the block", {0xC5, 0x03, 0x00, 0x40, 0x00, 0x00}, ERR_FAILED, 0, 0, 0},
        {"3 + 3 words", Build({.receiver = {1, 2, 3}, .sender = {4, 5, 6}}), ERR_OK, 20, 3, 3},
        {"fixed length 5 skips a word", {0xC5, 0x05, 0, 0x40, 0, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0x12, 0x34}, ERR_OK, 12, 1, 0},
        {"5 bytes", {0xC5, 0x03, 0x00, 0x40, 0x00}, ERR_FAILED, 0, 0, 0},
        {"wrong marker", {0xC4, 0x03, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00}, ERR_FAILED, 0, 0, 0},
        {"fixed length 2", {0xC5, 0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00}, ERR_FAILED, 0, 0, 0},
        {"more words than the block", {0xC5, 0x03, 0x00, 0x40, 0x00, 0xFF, 0x00, 0x00, 0x12, 0x34}, ERR_FAILED, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        Bytes block = c.block;
        PeerAddress r{}, s{};
        RTS_UI32 header = 0;
        EXPECT_EQ(RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &r, &s, &header), c.result)
            << c.name;
        if (c.result != ERR_OK) continue;
        EXPECT_EQ(header, c.header) << c.name;
        EXPECT_EQ(r.ulLength, c.receiverWords) << c.name;
        EXPECT_EQ(s.ulLength, c.senderWords) << c.name;
        EXPECT_EQ(reinterpret_cast<RTS_UI8*>(s.pAddress), block.data() + (block[1] & 7) * 2 + 2 * c.receiverWords)
            << c.name;
    }
    Bytes block = {0xC5, 0x03, 0x00, 0x40, 0x00, 0x10, 0x00, 0x01};
    PeerAddress r{};
    // The header size may be left out, as the next test does, but not the sender.
    EXPECT_EQ(RouterGetBlkAddresses(block.data(), 8, &r, nullptr, nullptr), ERR_PARAMETER);
}

TEST(RouterHeader, RelativeOffsetIsSignedFiveBits) {
    Bytes block = Build({.relative = true, .hopsOrOffset = -2, .receiver = {0x1234}, .sender = {0xAAAA, 0xBBBB}});
    // In five bits -2 is 11110, or 30; 30 << 3 is 0xF0, and the fixed length of 3 words makes it
    // 0xF3. Without sign extension it would read back as 30.
    ASSERT_EQ(block[1], 0xF3);
    PeerAddress r{}, s{};
    ASSERT_EQ(RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &r, &s, nullptr), ERR_OK);
    EXPECT_EQ(r.addressType, ADDRTYPE_RELATIVE);
    EXPECT_EQ(r.parentOffset, -2);
    EXPECT_EQ(s.parentOffset, 2);
    EXPECT_EQ(WordsOf(s), (Words{0xAAAA, 0xBBBB}));
}

TEST(RouterHeader, CompareAddressesLooksAtTypeOffsetLengthAndWords) {
    RTS_UI8 a[4] = {0x12, 0x34, 0x56, 0x78};
    RTS_UI8 b[4] = {0x12, 0x34, 0x56, 0x79};
    auto words = [](RTS_UI8* p) { return reinterpret_cast<RTS_UI16*>(p); };
    PeerAddress x{ADDRTYPE_RELATIVE, -1, 2, words(a)};
    PeerAddress y = x;
    EXPECT_EQ(RouterCompareAddresses(&x, &y), 1);
    y.parentOffset = -2;
    EXPECT_EQ(RouterCompareAddresses(&x, &y), 0);
    y = x;
    y.pAddress = words(b);
    EXPECT_EQ(RouterCompareAddresses(&x, &y), 0);
    // The addresses differ in their second word, 0x5678 against 0x5679. With a length of 1 that
    // word no longer takes part.
    y.ulLength = 1;
    x.ulLength = 1;
    EXPECT_EQ(RouterCompareAddresses(&x, &y), 1);
    // Offsets only count for relative addresses.
    x.addressType = y.addressType = ADDRTYPE_ABSOLUTE;
    y.parentOffset = 5;
    EXPECT_EQ(RouterCompareAddresses(&x, &y), 1);
    EXPECT_EQ(RouterCompareAddresses(&x, nullptr), 0);
}

TEST(RouterHeader, PacketIdIsNeverZero) {
    NodeAddr own{};
    own.ulLength = 3;
    const RTS_UI8 words[6] = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01};
    memcpy(own.usWords, words, sizeof(words));
    auto crc = [&](RTS_UI32 tick) {
        const RTS_UI8 le[4] = {static_cast<RTS_UI8>(tick), static_cast<RTS_UI8>(tick >> 8),
                               static_cast<RTS_UI8>(tick >> 16), static_cast<RTS_UI8>(tick >> 24)};
        return CRC16Update(CRC16Update(CRC16Init(), le, 4), words, 6);
    };
    EXPECT_EQ(router::PacketId(12345, own), crc(12345));
    RTS_UI32 tick = 0;
    while (crc(tick) != 0) ++tick;
    // When the CRC is 0 the id is the low half of the tick with bit 0 set, which cannot be 0: a
    // tick of 0x12340 would give 0x2341.
    EXPECT_EQ(router::PacketId(tick, own), static_cast<RTS_UI16>((tick & 0xFFFF) | 1));
}

TEST(RouterHeader, BroadcastsInOneMillisecondCarryIdsOfTheirOwn) {
    NodeAddr own{};
    own.ulLength = 2;
    own.usWords[0] = 0x1234;
    own.usWords[1] = 0x0001;
    // A burst within one tick, then a clock that stands still or steps back: no id repeats
    // within the loop lifetime, and the ids keep the tick's form.
    std::set<RTS_UI16> seen;
    const RTS_UI32 start = 0xFFFFFFF0u;  // across the tick's wrap too
    // Tick and address alone would give one id thirty times over, so the ids used must be
    // remembered between calls. The last ten calls come with a clock 5 ticks behind.
    for (int i = 0; i < 40; ++i) {
        const RTS_UI16 id = router::NextBroadcastPacketId(i < 30 ? start : start - 5, own);
        EXPECT_NE(id, 0);
        EXPECT_TRUE(seen.insert(id).second) << "broadcast " << i << " repeats id " << id;
    }
    // Once the clock has passed the ticks used, it is the clock again.
    EXPECT_EQ(router::NextBroadcastPacketId(start + 1000, own), router::PacketId(start + 1000, own));
}

}  // namespace
