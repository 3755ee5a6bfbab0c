// A programming system's end of channels written from the wire formats, for tests that need
// many channels from several hosts at once (the project's own client stack runs one client per
// process): it opens channels over a TCP connection from a loopback address of its choice, or as
// a UDP station of its own, keeps them alive, and carries service requests for ServiceClient.
// Header-only; the test links VelmoraOnlineClient.
#pragma once

#include "CmpChannelMgrPackages.h"
#include "CmpChecksumItf.h"
#include "CmpRouterItf.h"
#include "NameServicePeer.h"
#include "ServiceClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmora::test {

// A channel meta package with its checksum.
inline Bytes ChannelMeta(RTS_UI8 type, const Bytes& body) {
    Bytes p = {type, 0, 0x01, 0x01, 0, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    chpkg::Put32(&p[4], chpkg::MetaCrc(p.data(), static_cast<RTS_UI32>(p.size())));
    return p;
}

// A programming system's end of some channels, written from the wire formats: it opens channels
// and keeps them alive, or identifies the device on its last channel now and then, over the
// runtime's TCP port or as a UDP station of its own. Its requests and the runtime's replies on
// that channel travel as one block each way, as short ones do.
class RawPeer : public ServiceTransport {
    using Clock = std::chrono::steady_clock;
    using milliseconds = std::chrono::milliseconds;
    static constexpr uint32_t kBlkDrvMagic = 0xE8170100u;

public:
    // Over one TCP connection from the address given; the block driver puts in both stations'
    // addresses itself.
    static std::unique_ptr<RawPeer> Tcp(uint16_t port, const char* from = "127.0.0.1") {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer({0x0000, 0x7F00, 0x0001}, {0x1234, 0x7F00, 0x0001}));
        peer->tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &own.sin_addr) != 1 ||
            bind(peer->tcp_, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
            return nullptr;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(peer->tcp_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return nullptr;
        const int on = 1;
        setsockopt(peer->tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return peer;
    }
    // A UDP station at 127.0.0.<host>, port 1740 + index (port index 1 unless told), talking to
    // the runtime's local interface (127.0.0.1, port 1740, node address 0001); its node address
    // is its block address: the port index, then the host.
    static std::unique_ptr<RawPeer> Udp(uint8_t host, uint8_t index = 1) {
        auto peer = std::unique_ptr<RawPeer>(new RawPeer({0x0001}, {static_cast<RTS_UI16>((index << 8) | host)}));
        peer->udp_ = std::make_unique<UdpPeer>("127.0.0." + std::to_string(host),
                                                              static_cast<uint16_t>(1740 + index));
        return peer->udp_->ok() ? std::move(peer) : nullptr;
    }
    ~RawPeer() override {
        StopKeepalives();
        if (tcp_ >= 0) close(tcp_);
    }

    // The open request's outcome: the reply's result (0: opened) and channel id; nullopt when no
    // reply came.
    struct Opened {
        RTS_UI16 result;
        RTS_UI16 channelId;
    };
    // The default wait for the answer is a hang guard: every open is answered, also a refused one.
    std::optional<Opened> Open(uint32_t timeoutMs = 60000) {
        const RTS_UI32 requestId = SendOpen();
        const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            for (const Bytes& p : Receive(50)) {
                if (p.size() >= 24 && p[0] == CHMETA_OPEN_REPLY && chpkg::Le32(&p[8]) == requestId) {
                    const Opened opened{chpkg::Le16(&p[12]), chpkg::Le16(&p[14])};
                    if (opened.result == CHOPEN_RESULT_OK) {
                        // A new channel counts its blocks from the start.
                        channel_ = opened.channelId;
                        blocksSent_ = blocksReceived_ = 0;
                    }
                    return opened;
                }
            }
        }
        return std::nullopt;
    }
    // An open request out, without waiting for its reply; its request id.
    RTS_UI32 SendOpen() {
        const RTS_UI32 requestId = ++s_requestIds;
        Bytes body(12, 0);
        chpkg::Put32(&body[0], requestId);
        chpkg::Put32(&body[4], 20000);
        body[8] = static_cast<RTS_UI8>(runtime_.size() + self_.size() + 2);
        Send(ChannelMeta(CHMETA_OPEN_REQUEST, body));
        return requestId;
    }
    // A close request for the last channel opened.
    void CloseChannel() {
        Bytes body(4, 0);
        chpkg::Put16(&body[0], channel_);
        chpkg::Put16(&body[2], CHCLOSE_REASON_USER);
        Send(ChannelMeta(CHMETA_CLOSE_REQUEST, body));
        channel_ = CHANNEL_ID_NONE;
    }
    // Writes this sender address into its blocks from now on, whichever station that names.
    void SetSender(Words self) { self_ = std::move(self); }
    // Sends a keepalive on each channel every 300 ms, and notes the closes the runtime sends.
    void StartKeepalives(std::vector<RTS_UI16> channels) {
        keeping_ = std::thread([this, channels] {
            while (!stop_) {
                for (RTS_UI16 id : channels) {
                    Bytes k = {CHPKG_KEEPALIVE, PTF_FROM_CLIENT, 0, 0};
                    chpkg::Put16(&k[2], id);
                    Send(k);
                }
                for (const Bytes& p : Receive(300)) NoteClose(p);
            }
        });
    }
    // Identifies the device on the last channel opened every periodMs, anonymously, as a
    // programming system that shows the device does; counts the identifications answered.
    void StartIdentifying(uint32_t periodMs) {
        keeping_ = std::thread([this, periodMs] {
            ServiceClient client(*this);
            while (!stop_) {
                if (client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received) ++identified_;
                const Clock::time_point next = Clock::now() + milliseconds(periodMs);
                while (!stop_ && Clock::now() < next) {
                    for (const Bytes& p : Receive(100)) NoteClose(p);
                }
            }
        });
    }
    int identified() const { return identified_; }
    // Asks for the channel layer's information, which needs no channel: true when the reply came,
    // false when the runtime closed the connection or nothing came within the time.
    bool Info(uint32_t timeoutMs) {
        Send(ChannelMeta(CHMETA_INFO_REQUEST, {}));
        const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
        while (Clock::now() < deadline && !closed_) {
            for (const Bytes& p : Receive(50)) {
                if (!p.empty() && p[0] == CHMETA_INFO_REPLY) return true;
            }
        }
        return false;
    }
    // The runtime closed the TCP connection (seen by a receive).
    bool closed() const { return closed_; }
    // How long an exchange waits for its reply (5 s unless set).
    void setReplyTimeoutMs(uint32_t ms) { replyTimeoutMs_ = ms; }

    // One request out on the last channel opened, its reply back, every block of it acknowledged.
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override {
        *pReceived = false;
        Bytes block(chpkg::kFirstBlockHeadSize);
        chpkg::BlockHead head{};
        head.head = chpkg::DataHead{CHPKG_BLOCK, static_cast<RTS_UI8>(PTF_FROM_CLIENT | PTF_FIRSTPACKAGE), channel_};
        head.ulBlockNr = ++blocksSent_;
        head.ulAckNr = blocksReceived_;
        head.ulMessageSize = static_cast<RTS_UI32>(request.size());
        head.ulMessageCrc = CRC32Finish2(CRC32Update2(CRC32Init(), request.data(), head.ulMessageSize));
        chpkg::WriteBlockHead(block.data(), head);
        block.insert(block.end(), request.begin(), request.end());
        Send(block);
        Bytes reply;
        RTS_UI32 replySize = 0;
        const Clock::time_point deadline = Clock::now() + milliseconds(replyTimeoutMs_);
        while (Clock::now() < deadline) {
            for (const Bytes& p : Receive(50)) {
                if (NoteClose(p)) return ERR_FAILED;
                if (p.size() < chpkg::kBlockHeadSize || p[0] != CHPKG_BLOCK || chpkg::Le16(&p[2]) != channel_) continue;
                const chpkg::BlockHead b = chpkg::ReadBlockHead(p.data(), static_cast<RTS_UI32>(p.size()));
                if (b.ulBlockNr == blocksReceived_ + 1) {
                    blocksReceived_ = b.ulBlockNr;
                    const bool first = (b.head.byFlags & PTF_FIRSTPACKAGE) != 0;
                    if (first) replySize = b.ulMessageSize;
                    reply.insert(reply.end(), p.begin() + (first ? chpkg::kFirstBlockHeadSize : chpkg::kBlockHeadSize),
                                 p.end());
                }
                Bytes ack(chpkg::kAckSize);
                chpkg::WriteAck(ack.data(), chpkg::AckPkg{{CHPKG_ACK, PTF_FROM_CLIENT, channel_}, blocksReceived_});
                Send(ack);
                if (replySize != 0 && reply.size() >= replySize) {
                    *pReply = reply;
                    *pReceived = true;
                    return ERR_OK;
                }
            }
        }
        return ERR_TIMEOUT;
    }
    void StopKeepalives() {
        stop_ = true;
        if (keeping_.joinable()) keeping_.join();
    }
    struct Closed {
        RTS_UI16 channelId;
        RTS_UI16 reason;
    };
    std::vector<Closed> closes() {
        std::lock_guard<std::mutex> guard(lock_);
        return closes_;
    }

    // A block of any protocol to the receiver given, with this peer's sender address.
    void SendBlock(RTS_UI8 protocol, const Words& receiver, const Bytes& payload) {
        const Bytes block = RouterBlock(protocol, receiver, self_, payload);
        if (udp_) {
            udp_->Send(block, "127.0.0.1", 1740);
            return;
        }
        Bytes frame(8);
        chpkg::Put32(&frame[0], kBlkDrvMagic);
        chpkg::Put32(&frame[4], static_cast<RTS_UI32>(block.size() + 8));
        frame.insert(frame.end(), block.begin(), block.end());
        send(tcp_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    // The blocks that arrived within the time.
    std::vector<ParsedBlock> ReceiveBlocks(uint32_t withinMs) {
        std::vector<ParsedBlock> packages;
        auto take = [&packages](const Bytes& block) {
            const ParsedBlock b = ParseRouterBlock(block);
            if (b.ok) packages.push_back(b);
        };
        if (udp_) {
            Datagram d;
            if (udp_->Receive(&d, withinMs)) take(d.data);
            return packages;
        }
        pollfd p{tcp_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(withinMs)) <= 0) return packages;
        RTS_UI8 chunk[4096];
        const ssize_t got = recv(tcp_, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got > 0) stream_.insert(stream_.end(), chunk, chunk + got);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        while (stream_.size() >= 8 && stream_.size() >= chpkg::Le32(&stream_[4])) {
            const RTS_UI32 length = chpkg::Le32(&stream_[4]);
            if (length < 8) break;
            take(Bytes(stream_.begin() + 8, stream_.begin() + length));
            stream_.erase(stream_.begin(), stream_.begin() + length);
        }
        return packages;
    }

    // The TCP connection's local port.
    uint16_t localPort() const {
        sockaddr_in own{};
        socklen_t size = sizeof(own);
        return getsockname(tcp_, reinterpret_cast<sockaddr*>(&own), &size) == 0 ? ntohs(own.sin_port) : 0;
    }
    // The receiver of the last channel block that arrived: where the runtime sends this peer's
    // answers.
    Words lastReceiver() {
        std::lock_guard<std::mutex> guard(lock_);
        return lastReceiver_;
    }

private:
    RawPeer(Words runtime, Words self) : runtime_(std::move(runtime)), self_(std::move(self)) {}

    // Notes a close the runtime sent; true for one.
    bool NoteClose(const Bytes& p) {
        if (p.size() < 12 || p[0] != CHMETA_CLOSE_FROM_SERVER) return false;
        std::lock_guard<std::mutex> guard(lock_);
        closes_.push_back({chpkg::Le16(&p[8]), chpkg::Le16(&p[10])});
        return true;
    }

    void Send(const Bytes& package) { SendBlock(RPROT_CHANNEL, runtime_, package); }

    // The channel packages that arrived within the time.
    std::vector<Bytes> Receive(uint32_t withinMs) {
        std::vector<Bytes> packages;
        for (const ParsedBlock& b : ReceiveBlocks(withinMs)) {
            if (b.protocol != RPROT_CHANNEL) continue;
            packages.push_back(b.payload);
            std::lock_guard<std::mutex> guard(lock_);
            lastReceiver_ = b.receiver;
        }
        return packages;
    }

    static inline std::atomic<RTS_UI32> s_requestIds{0x0E2E0000u};
    Words runtime_, self_;
    int tcp_ = -1;
    std::unique_ptr<UdpPeer> udp_;
    Bytes stream_;
    std::thread keeping_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Closed> closes_;
    Words lastReceiver_;
    RTS_UI16 channel_ = CHANNEL_ID_NONE;
    RTS_UI32 blocksSent_ = 0;
    RTS_UI32 blocksReceived_ = 0;
    uint32_t replyTimeoutMs_ = 5000;
    std::atomic<bool> closed_{false};
    std::atomic<int> identified_{0};
};

}  // namespace velmora::test
