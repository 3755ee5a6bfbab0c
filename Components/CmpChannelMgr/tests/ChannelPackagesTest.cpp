// Meta packages on the wire: the CRC over the whole package and the information request.
#include "ChannelTestSupport.h"

namespace {

using namespace chtest;
using ChannelPackages = ChannelTest;

size_t RepliesTo(const std::vector<CableBlock>& traffic, RTS_UI8 type) {
    size_t n = 0;
    for (const CableBlock& b : traffic) n += IsMeta(b, type) ? 1 : 0;
    return n;
}

TEST_F(ChannelPackages, TheMetaCrcCoversEveryByteOfThePackage) {
    Start("[CmpChannelServer]\nMaxChannels=3\n");
    const Bytes info = Meta(CHMETA_INFO_REQUEST, {});
    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(Inject(kOtherStation, info), ERR_OK);
    Pump();
    std::vector<CableBlock> to = TrafficTo(kOtherStation);
    ASSERT_EQ(to.size(), 1u);
    ASSERT_EQ(to[0].payload.size(), 10u);
    EXPECT_TRUE(IsMeta(to[0], CHMETA_INFO_REPLY));
    EXPECT_EQ(chpkg::Le16(to[0].payload.data() + 2), CHMETA_VERSION);
    EXPECT_EQ(chpkg::Le16(to[0].payload.data() + 8), 3);
    EXPECT_EQ(chpkg::Le32(to[0].payload.data() + 4), chpkg::MetaCrc(to[0].payload.data(), 10));

    // Any byte changed, the CRC bytes included, fails the check before a handler sees it (bit 7
    // of byte 0 stays: it tells meta packages from data packages).
    for (size_t i = 0; i < info.size(); ++i) {
        for (RTS_UI8 bit : {0x01, 0x40}) {
            Bytes changed = info;
            changed[i] ^= bit;
            EXPECT_EQ(Inject(kOtherStation, changed), ERR_PACKET_INVALID) << "byte " << i;
        }
    }
    Pump();
    EXPECT_EQ(RepliesTo(TrafficTo(kOtherStation), CHMETA_INFO_REPLY), 1u);
    // Too short for a meta head; an unknown type is taken and ignored.
    EXPECT_EQ(Inject(kOtherStation, Bytes(info.begin(), info.begin() + 7)), ERR_PACKET_INVALID);
    EXPECT_EQ(Inject(kOtherStation, Meta(0xC7, {1, 2})), ERR_OK);
    EXPECT_EQ(Inject(kOtherStation, Meta(0x87, {1, 2})), ERR_OK);
    Pump();
    EXPECT_EQ(TrafficTo(kOtherStation).size(), 1u);
}

}  // namespace
