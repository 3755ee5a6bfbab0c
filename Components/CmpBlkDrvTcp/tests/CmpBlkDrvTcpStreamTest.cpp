// The byte stream as TCP hands it over: a frame cut anywhere, several frames in one read. The
// test runs the driver's passes itself, so that each read takes exactly what was written.
#include "BlkDrvTcpTestSupport.h"
#include "CmpBlkDrvTcpInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace tcptest;
using routertest::Build;

struct Sent {
    RTS_UI8 messageId;
    Bytes payload;
};

// Three frames: a small one, one of the largest block, one between.
std::vector<Sent> ThreeBlocks() {
    Bytes largest(ROUTER_MAX_BLOCK_SIZE - 20);
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<RTS_UI8>(i * 7);
    return {{1, {0xDE, 0xAD, 0xBE, 0xEF}}, {2, largest}, {3, Bytes(100, 0x5A)}};
}

Bytes StreamOf(const std::vector<Sent>& blocks) {
    Bytes stream;
    for (const Sent& s : blocks) {
        const Bytes frame = Frame(Build({.protocol = kTestProtocol, .messageId = s.messageId,
                                         .receiver = {0x1111, 0x2222, 0x3333}, .sender = {0x4444, 0x5555, 0x6666}},
                                        s.payload));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Polls a condition briefly and often, for up to a minute (a hang guard): a written piece reaches the
// driver's socket within microseconds, and the test cuts the stream at hundreds of places.
bool Soon(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// Bytes the driver holds of frames it has not handed on yet.
size_t Held() {
    blkdrvtcp::PoolLock lock;
    size_t held = 0;
    for (blkdrvtcp::Connection* c = blkdrvtcp::FirstConnection(); c != nullptr; c = blkdrvtcp::NextConnection(c)) {
        held += c->ulReceiveEnd - c->ulReceiveStart;
    }
    return held;
}

class TcpStreamTest : public TcpTest {
protected:
    // Runs passes until the driver has taken `bytes` of the stream written since arrivalsBefore
    // arrivals were counted: handed on as blocks, or held. frameSizes: the frames' sizes in order.
    static bool Takes(size_t bytes, size_t arrivalsBefore, const std::vector<size_t>& frameSizes) {
        return Soon([&] {
            blkdrvtcp::TaskPass(0);
            size_t taken = Held();
            const size_t arrived = ArrivalCount() - arrivalsBefore;
            for (size_t i = 0; i < arrived && i < frameSizes.size(); ++i) taken += frameSizes[i];
            return taken == bytes;
        });
    }
};

TEST_F(TcpStreamTest, FramesCutAtEveryByteOrGluedTogetherGiveTheSameBlocks) {
    Start("LocalAccessOnly=1\nListenPort=0\n", false);
    Client client(ListenPort());
    ASSERT_TRUE(Eventually([] {
        blkdrvtcp::TaskPass(0);
        return blkdrvtcp::FirstConnection() != nullptr;
    }));
    const std::vector<Sent> blocks = ThreeBlocks();
    const Bytes stream = StreamOf(blocks);
    std::vector<size_t> sizes;
    for (const Sent& s : blocks) sizes.push_back(StreamOf({s}).size());

    const auto expectThree = [&](size_t from, size_t cut) {
        const std::vector<Arrival> three = Arrivals(from);
        ASSERT_EQ(three.size(), 3u) << "cut at " << cut;
        for (size_t i = 0; i < 3; ++i) {
            const Arrival& a = three[i];
            EXPECT_EQ(a.messageId, blocks[i].messageId) << "cut at " << cut;
            EXPECT_EQ(a.payload, blocks[i].payload) << "cut at " << cut;
            // The driver wrote its own address and the connection's over what the peer wrote.
            EXPECT_EQ(a.receiver, OwnAddress()) << "cut at " << cut;
            EXPECT_EQ(a.sender, (Words{client.localPort(), 0x7F00, 0x0001})) << "cut at " << cut;
        }
    };

    for (size_t cut = 1; cut < stream.size(); ++cut) {
        const size_t before = ArrivalCount();
        client.Write(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_TRUE(Takes(cut, before, sizes)) << "cut at " << cut;
        client.Write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
        ASSERT_TRUE(Takes(stream.size(), before, sizes)) << "cut at " << cut;
        ASSERT_EQ(Held(), 0u);
        expectThree(before, cut);
    }

    // Twenty copies in one write: more frames than one pass hands on (50 at most), one read of
    // the driver takes them all, and the rest follows on the next pass without new bytes.
    Bytes glued;
    for (int i = 0; i < 20; ++i) glued.insert(glued.end(), stream.begin(), stream.end());
    const size_t before = ArrivalCount();
    client.Write(glued);
    std::vector<size_t> glueSizes;
    for (int i = 0; i < 20; ++i) glueSizes.insert(glueSizes.end(), sizes.begin(), sizes.end());
    ASSERT_TRUE(Takes(glued.size(), before, glueSizes));
    EXPECT_TRUE(Eventually([&] {
        // A long wait would only end with its time: held frames are handed on without one.
        if (ArrivalCount() < before + 60) blkdrvtcp::TaskPass(2000);
        return ArrivalCount() == before + 60;
    }));
    EXPECT_EQ(Held(), 0u);
    const std::vector<Arrival> all = Arrivals(before);
    ASSERT_EQ(all.size(), 60u);
    for (size_t i = 0; i < 60; ++i) EXPECT_EQ(all[i].payload, blocks[i % 3].payload) << "frame " << i;
    EXPECT_TRUE(client.Idle());
}

TEST_F(TcpStreamTest, ConnectionsAreServedInTurn) {
    Start("LocalAccessOnly=1\nListenPort=0\n", false);
    // Three clients, each with ten frames waiting before the driver reads any.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(ListenPort()));
        const size_t expected = static_cast<size_t>(i + 1);
        ASSERT_TRUE(Eventually([&] {
            blkdrvtcp::TaskPass(0);
            size_t n = 0;
            blkdrvtcp::PoolLock lock;
            for (auto* c = blkdrvtcp::FirstConnection(); c != nullptr; c = blkdrvtcp::NextConnection(c)) ++n;
            return n == expected;
        }));
    }
    for (int i = 0; i < 3; ++i) {
        Bytes frames;
        for (int k = 0; k < 10; ++k) {
            const Bytes f = StreamOf({{static_cast<RTS_UI8>(i + 1), Bytes(40, static_cast<RTS_UI8>(k))}});
            frames.insert(frames.end(), f.begin(), f.end());
        }
        clients[static_cast<size_t>(i)]->Write(frames);
    }
    // Every connection's frames are there before the pass that reads them.
    ASSERT_TRUE(Eventually([] {
        SysSockFdSet readable;
        SysSockFdZero(&readable);
        blkdrvtcp::PoolLock lock;
        for (auto* c = blkdrvtcp::FirstConnection(); c != nullptr; c = blkdrvtcp::NextConnection(c)) {
            SysSockFdInit(c->hSocket, &readable);
        }
        SysSockTimeout none{0, 0};
        RTS_I32 ready = 0;
        return SysSockSelect(SOCKET_FD_SETSIZE, &readable, nullptr, nullptr, &none, &ready) == ERR_OK && ready == 3;
    }));
    const size_t before = ArrivalCount();
    EXPECT_EQ(blkdrvtcp::TaskPass(0), blkdrvtcp::kPassDelivered);
    const std::vector<Arrival> all = Arrivals(before);
    ASSERT_EQ(all.size(), 30u);
    // One frame of each connection per round, ten rounds.
    for (size_t round = 0; round < 10; ++round) {
        std::vector<RTS_UI8> served;
        for (size_t i = 0; i < 3; ++i) served.push_back(all[3 * round + i].messageId);
        std::sort(served.begin(), served.end());
        EXPECT_EQ(served, (std::vector<RTS_UI8>{1, 2, 3})) << "round " << round;
    }
}

// Answers a frame through the router to its sender, as a protocol above the driver would.
void Answer(const Arrival& a) {
    RTS_UI8 words[6];
    for (size_t i = 0; i < 3; ++i) {
        words[2 * i] = static_cast<RTS_UI8>(a.sender[i] >> 8);
        words[2 * i + 1] = static_cast<RTS_UI8>(a.sender[i]);
    }
    RTS_UI8 answer[40] = {a.messageId};
    RTS_HANDLE router = RTS_INVALID_HANDLE;
    RouterGetInstanceByName(nullptr, &router);
    EXPECT_EQ(RouterSend2(router, PeerAddress{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(words)},
                          kTestProtocol, a.messageId, 0, DataUnit{answer, sizeof(answer)}, 0),
              ERR_OK);
}

// The frames in front of a broken header are handed on while their connection is still open:
// what their handling sends finds the connection, and the driver never tries to call the peer
// back. The connection closes afterwards.
TEST_F(TcpStreamTest, FramesInFrontOfABrokenHeaderAreHandedOnBeforeTheConnectionCloses) {
    Start("LocalAccessOnly=1\nListenPort=0\n", false);
    routertest::LogTap log;
    Client client(ListenPort());
    ASSERT_TRUE(Soon([] {
        blkdrvtcp::TaskPass(0);
        return blkdrvtcp::FirstConnection() != nullptr;
    }));
    SetArrivalHook(Answer);
    Bytes stream = StreamOf({{1, Bytes(40, 1)}, {2, Bytes(40, 2)}});
    const Bytes broken = FrameHeader(0, 20);
    stream.insert(stream.end(), broken.begin(), broken.end());
    client.Write(stream);
    const size_t before = ArrivalCount();
    ASSERT_TRUE(Soon([&] {
        blkdrvtcp::TaskPass(0);
        return blkdrvtcp::FirstConnection() == nullptr;
    }));
    SetArrivalHook(nullptr);
    EXPECT_EQ(ArrivalCount() - before, 2u);
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_TRUE(log.Contains("Check of MagicTag failed"));
    EXPECT_FALSE(log.Contains("Try to connect")) << log.Text();
}

// A batch of frames whose handling answers each of them: the answers to the first half leave
// while the second half is handled, so that the peer can go on at once; all of them arrive, in
// order.
TEST_F(TcpStreamTest, AnswersToTheFirstHalfOfABatchLeaveWhileTheSecondIsHandled) {
    Start("LocalAccessOnly=1\nListenPort=0\n", false);
    Client client(ListenPort());
    ASSERT_TRUE(Soon([] {
        blkdrvtcp::TaskPass(0);
        return blkdrvtcp::FirstConnection() != nullptr;
    }));
    constexpr RTS_UI8 kFrames = 16;
    std::vector<bool> answersWaiting;
    SetArrivalHook([&](const Arrival& a) {
        answersWaiting.push_back(client.Readable());
        Answer(a);
    });
    std::vector<Sent> batch;
    for (RTS_UI8 k = 1; k <= kFrames; ++k) batch.push_back({k, Bytes(40, k)});
    const Bytes stream = StreamOf(batch);
    client.Write(stream);
    const size_t before = ArrivalCount();
    ASSERT_TRUE(Takes(stream.size(), before, std::vector<size_t>(kFrames, stream.size() / kFrames)));
    SetArrivalHook(nullptr);
    ASSERT_EQ(answersWaiting.size(), kFrames);
    EXPECT_FALSE(answersWaiting[0]);
    EXPECT_TRUE(answersWaiting[kFrames / 2 + 1]) << "the first half's answers left in the middle of the batch";

    // Every answer arrives, in the order of the frames.
    const size_t answerFrame = 8 + 20 + 40;  // frame head, router head with 2 x 3 words, answer
    const Bytes answers = client.Read(kFrames * answerFrame);
    ASSERT_EQ(answers.size(), kFrames * answerFrame);
    for (size_t k = 0; k < kFrames; ++k) EXPECT_EQ(answers[k * answerFrame + 28], k + 1) << k;
}

}  // namespace
