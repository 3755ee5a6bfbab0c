// The runtime program's TCP port under a storm of bad frames: 10 000 frames of random content
// and 10 000 frames of real packages with bytes changed, from plain sockets that connect
// again whenever the runtime drops them. Afterwards the runtime still runs and a client on the
// project's own stack opens a channel and identifies the device as always.
#include "CmpChannelMgrPackages.h"
#include "IdentifiesAsAlways.h"
#include "OnlineClient.h"
#include "RuntimeOnFreePort.h"
#include "ServiceClient.h"
#include "StationBlocks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

using velmora::test::Bytes;
using velmora::test::ServiceClient;
using velmora::test::StationWords;
using velmora::test::TagBuilder;

namespace {

constexpr int kFramesOfEachKind = 10000;
constexpr RTS_UI32 kMagic = 0xE8170100u;

// A station of the storm and the runtime as the storm addresses it (the driver puts in the
// runtime's own address and the connection's).
const StationWords kStorm = {0x1234, 0x7F00, 0x0001};
const StationWords kRuntime = {0x0000, 0x7F00, 0x0001};

Bytes Frame(const Bytes& block) {
    Bytes f(8);
    chpkg::Put32(&f[0], kMagic);
    chpkg::Put32(&f[4], static_cast<RTS_UI32>(block.size() + 8));
    f.insert(f.end(), block.begin(), block.end());
    return f;
}

Bytes Meta(RTS_UI8 type, const Bytes& body) {
    Bytes p = {type, 0, 0x01, 0x01, 0, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    chpkg::Put32(&p[4], chpkg::MetaCrc(p.data(), static_cast<RTS_UI32>(p.size())));
    return p;
}

// Real packages to change bytes in: an information request, a close, a first block with an
// identify request, a keepalive and an acknowledgement. No open request: the channels the
// storm would open stay open until their time-out, and the client afterwards needs one.
std::vector<Bytes> Originals() {
    const Bytes identify = ServiceClient::BuildRequest(velmora::test::kServiceProtocolPlain, 1, 1, 0, TagBuilder().Data(1, Bytes(12, 0)).Build());
    Bytes block(20);
    block[0] = CHPKG_BLOCK;
    block[1] = PTF_FROM_CLIENT | PTF_FIRSTPACKAGE;
    chpkg::Put16(&block[2], 0x1111);
    chpkg::Put32(&block[4], 1);
    chpkg::Put32(&block[8], 0);
    chpkg::Put32(&block[12], static_cast<RTS_UI32>(identify.size()));
    block.insert(block.end(), identify.begin(), identify.end());
    const std::vector<Bytes> packages = {
        Meta(CHMETA_INFO_REQUEST, {}),
        Meta(CHMETA_CLOSE_REQUEST, {0x11, 0x11, 0, 0}),
        block,
        {CHPKG_KEEPALIVE, PTF_FROM_CLIENT, 0x11, 0x11},
        {CHPKG_ACK, PTF_FROM_CLIENT, 0x11, 0x11, 1, 0, 0, 0},
    };
    std::vector<Bytes> frames;
    for (const Bytes& p : packages) frames.push_back(Frame(velmora::test::StationRouterBlock(kRuntime, kStorm, 64, p)));
    return frames;
}

// A connection that comes back after the runtime dropped it.
class StormSocket {
public:
    explicit StormSocket(uint16_t port) : port_(port) {}
    ~StormSocket() { Drop(); }

    // Sends the frame on the current connection, connecting first if needed. False when no
    // connection could be made for a minute (a hang guard).
    bool Send(const Bytes& frame) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !Connect()) return false;
            if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) return true;
            Drop();
        }
        return true;  // the runtime dropped the connection on this frame: the next one reconnects
    }

    // Waits until the runtime has taken every frame sent so far: it answers an information
    // request behind them, or drops the connection. False when neither happened in time.
    bool Sync() { return Answered(std::chrono::seconds(10)); }

    // After a frame whose length field was changed the stream may be out of step for good:
    // the runtime waits for bytes that never come. Such a peer gives up after a while.
    void SyncOrGiveUp() {
        if (!Answered(std::chrono::milliseconds(150))) Drop();
    }
    int connections() const { return connections_; }

private:
    bool Answered(std::chrono::steady_clock::duration patience) {
        if (fd_ < 0) return true;
        static const Bytes request = Frame(velmora::test::StationRouterBlock(kRuntime, kStorm, 64, Meta(CHMETA_INFO_REQUEST, {})));
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            Drop();
            return true;
        }
        Bytes in;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char piece[4096];
            const ssize_t got = recv(fd_, piece, sizeof(piece), 0);
            if (got <= 0) {
                Drop();
                return true;
            }
            in.insert(in.end(), piece, piece + got);
            if (HoldsInfoReply(&in)) return true;
        }
        return false;
    }

    bool Connect() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
                ++connections_;
                return true;
            }
            Drop();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Takes the complete frames off the front; true when one carried an information reply.
    static bool HoldsInfoReply(Bytes* pIn) {
        bool found = false;
        while (pIn->size() >= 8) {
            const RTS_UI32 length = chpkg::Le32(pIn->data() + 4);
            if (length < 8 || pIn->size() < length) break;
            const RTS_UI8* block = pIn->data() + 8;
            const RTS_UI32 size = length - 8;
            if (size >= 6) {
                const RTS_UI32 header = ((block[1] & 7u) * 2 + 2 * ((block[5] & 15u) + (block[5] >> 4)) + 3) / 4 * 4;
                if (block[3] == 64 && header < size && block[header] == CHMETA_INFO_REPLY) found = true;
            }
            pIn->erase(pIn->begin(), pIn->begin() + length);
        }
        return found;
    }
    void Drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    uint16_t port_;
    int fd_ = -1;
    int connections_ = 0;
};

class FrameStormE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(FrameStormE2E, AnswersNormallyAfterTenThousandRandomAndTenThousandMutatedFrames) {
    std::mt19937 random(20261213);
    auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    StormSocket storm(port_);

    // Random content behind a correct frame header; half of it starts like a router block.
    for (int i = 0; i < kFramesOfEachKind; ++i) {
        Bytes block(1 + below(512));
        for (RTS_UI8& b : block) b = static_cast<RTS_UI8>(random());
        if (i % 2 == 0) block[0] = 0xC5;
        ASSERT_TRUE(storm.Send(Frame(block))) << "random frame " << i << "\n" << runtime_->Output();
        if (i % 250 == 249) {
            ASSERT_TRUE(storm.Sync()) << "random frame " << i << "\n" << runtime_->Output();
        }
    }
    // Real frames with one to four bytes changed; one in 250 in the frame header, which makes
    // the runtime drop the connection or wait for bytes that never come.
    const std::vector<Bytes> originals = Originals();
    for (int i = 0; i < kFramesOfEachKind; ++i) {
        Bytes frame = originals[below(originals.size())];
        const bool header = below(250) == 0;
        const size_t from = header ? 0 : 8;
        for (size_t n = 1 + below(4); n > 0; --n) frame[from + below(frame.size() - from)] = static_cast<RTS_UI8>(random());
        ASSERT_TRUE(storm.Send(frame)) << "mutated frame " << i << "\n" << runtime_->Output();
        if (header) {
            storm.SyncOrGiveUp();
        } else if (i % 250 == 249) {
            ASSERT_TRUE(storm.Sync()) << "mutated frame " << i << "\n" << runtime_->Output();
        }
    }
    EXPECT_GT(storm.connections(), 1);
    ASSERT_TRUE(runtime_->Running()) << runtime_->Output();

    velmora::test::ExpectIdentifiesAsAlways(port_, *runtime_);
}

}  // namespace
