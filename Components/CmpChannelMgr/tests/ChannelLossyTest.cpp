// A cable that loses one package in ten, both ways: messages still arrive whole, and the
// retransmission time-out and the window stay within their bounds all along.
#include "ChannelTestSupport.h"

#include <algorithm>
#include <random>

namespace {

using namespace chtest;
using ChannelLossy = ChannelTest;

// Only the first losses of a send are random in effect, not in sequence: the engine has a fixed
// seed, so the same order of packages meets the same losses on each run.
TEST_F(ChannelLossy, MessagesArriveWholeWhenATenthOfThePackagesIsLost) {
    Start();
    std::mt19937 random(1740);
    size_t lost = 0, carried = 0;
    drop = [&](const CableBlock& b) {
        // Other protocols pass without taking a random number or entering the counts, so the loss
        // rate below is one of channel packages alone.
        if (b.protocol != RPROT_CHANNEL) return false;
        ++carried;
        const bool lose = random() % 10 == 0;
        lost += lose ? 1 : 0;
        return lose;
    };
    RTS_RESULT opened = ERR_FAILED;
    RTS_UI16 handle = 0;
    // The open exchange crosses the lossy cable too, so it gets up to three attempts; a failed one
    // returns handle 0.
    for (int attempt = 0; attempt < 3 && opened != ERR_OK; ++attempt) handle = OpenClient(100000, &opened);
    ASSERT_EQ(opened, ERR_OK);
    ChannelBuffer* client = ClientChannel(handle);
    ChannelBuffer* server = ServerChannelById(client->usChannelId);
    ASSERT_NE(server, nullptr);

    // Each extreme starts at the far end of its range, so the first sample replaces it.
    RTS_UI32 lowestRto = 0xFFFFFFFF, highestRto = 0, widestWindow = 0;
    auto sample = [&] {
        for (ChannelBuffer* ch : {client, server}) {
            lowestRto = std::min(lowestRto, ch->ulRto);
            highestRto = std::max(highestRto, ch->ulRto);
            widestWindow = std::max<RTS_UI32>(widestWindow, ch->usWindow);
        }
    };
    const size_t sizes[] = {100, 1000, 20000, 95000 - 20, 500, 95000 - 20, 3000, 60000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        // Static, because the engine sends from these bytes until they are acknowledged, which may
        // outlast the test body.
        static std::vector<Bytes> kept(std::size(sizes));
        kept[i] = ServiceRequest(Pattern(sizes[i], static_cast<RTS_UI32>(i)));
        const size_t before = replies.size();
        ASSERT_EQ(NetClientSend(handle, kept[i].data(), static_cast<RTS_UI32>(kept[i].size())), ERR_OK);
        ASSERT_TRUE(RunUntil(
            [&] {
                // The condition runs once per step, so sampling here follows both ends through the
                // whole transfer.
                sample();
                return replies.size() > before;
            },
            600000));
        EXPECT_EQ(ReplyContent(replies.back()), Pattern(sizes[i], static_cast<RTS_UI32>(i)));
    }
    EXPECT_TRUE(clientErrors.empty());
    EXPECT_TRUE(closedEvents.empty());
    // A twentieth is half the expected loss; it proves that the cable really lost packages.
    EXPECT_GT(lost, carried / 20);
    EXPECT_GE(lowestRto, CHANNEL_RTO_MIN);
    EXPECT_LE(highestRto, CHANNEL_RTO_MAX);
    EXPECT_LE(widestWindow, CHANNEL_MAX_WINDOW);
    // Without growth of the window, its upper bound would prove little.
    EXPECT_GT(widestWindow, 2u);
}

}  // namespace
