// The peers of the round-trip benchmark, on plain sockets:
//
// - ChannelPeer: a programming system's end of one channel to the runtime, written from the
//   wire formats (TCP frame, router block, channel packages) as a lean client: it sends a
//   message's blocks inside a window of 15 (or as set), acknowledges the reply's blocks as the channel
//   engine does (every second block; the last one rides on the next request), and waits for
//   the reply in the calling thread. The runtime is measured, not a second copy of its stack.
// - PlainEchoServer and PlainEchoClient: a thread-per-connection TCP echo of length-prefixed
//   messages, the floor that the runtime is compared with. With a window set, the client sends a
//   request in pieces of that many channel blocks' data and waits for the server's one-byte
//   acknowledgement after each piece but the last, as a channel's sender waits on its window;
//   the server answers in the same way with pieces of 15 blocks, the window the runtime's sends
//   grow to. That is the least the windows cost a peer that does no other work.
//
// Both clients hand requests over as a ServiceTransport would: one whole message out, one
// whole message back.
#pragma once

#include "ServiceClient.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::bench {

using velmora::test::Bytes;

// A connected TCP socket to 127.0.0.1:port with Nagle off; -1 when none could be made.
int ConnectLoopback(uint16_t port);

class ChannelPeer : public velmora::test::ServiceTransport {
public:
    ChannelPeer() = default;
    ~ChannelPeer() override;
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    // The TCP connection to the runtime's block driver.
    bool Connect(uint16_t port);
    // A channel information request and its reply: the first answer a new connection can get.
    bool Info(uint32_t timeoutMs);
    // Opens a channel for messages of up to bufferSize bytes.
    bool Open(uint32_t bufferSize, uint32_t timeoutMs);
    // Closes the channel (a close request) and the connection.
    void Close();

    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;
    void setTimeoutMs(uint32_t ms) { timeoutMs_ = ms; }
    // The blocks this end sends before it waits for an acknowledgement (15 unless set).
    void setWindow(uint32_t blocks) { window_ = blocks; }

private:
    // One router block of protocol 64 around the package, framed, appended to out_.
    void Queue(const RTS_UI8* pPackage, uint32_t size);
    bool Flush();
    void QueueBlock(const Bytes& message, uint32_t crc);
    void QueueAck();
    void QueueMeta(Bytes package);
    // Reads what the socket has (waiting up to the deadline for the first byte) and handles every
    // complete frame. False on a closed connection, a time-out or a frame it cannot read.
    bool Pump(uint64_t deadlineNs);
    bool HandleFrame(const RTS_UI8* pBlock, uint32_t size);

    int fd_ = -1;
    uint32_t timeoutMs_ = 20000;
    uint32_t window_ = 15;
    Bytes in_;  // a fixed buffer: frames from inStart_ to inEnd_
    size_t inStart_ = 0;
    size_t inEnd_ = 0;
    Bytes out_;

    // The channel.
    uint16_t channelId_ = 0xFFFF;
    uint32_t blockSize_ = 0;
    uint32_t requestId_ = 0;
    bool infoReplied_ = false;
    bool openReplied_ = false;
    bool opened_ = false;
    bool closedByServer_ = false;
    // Sending: the numbers of our blocks.
    uint32_t nextBlock_ = 1;
    uint32_t firstUnacked_ = 1;
    uint32_t bytesSent_ = 0;
    // Receiving: the reply's blocks in order.
    uint32_t lastInOrder_ = 0;
    uint32_t lastAckSent_ = 0;
    Bytes reply_;
    uint32_t replySize_ = 0;
    bool replyStarted_ = false;
    bool replyComplete_ = false;
};

// Echoes length-prefixed messages (32-bit little-endian length, then the bytes), one thread
// per connection, all pinned to one processor as the runtime is, at the nice value of the
// runtime's network threads (-10).
class PlainEchoServer {
public:
    explicit PlainEchoServer(int cpu);
    ~PlainEchoServer();
    PlainEchoServer(const PlainEchoServer&) = delete;
    PlainEchoServer& operator=(const PlainEchoServer&) = delete;
    uint16_t port() const { return port_; }

private:
    void AcceptLoop();
    void Serve(int fd);

    int cpu_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> servers_;
};

// The data one channel block carries after the first (a block of 488 bytes less 12 of head).
constexpr size_t kChannelBlockData = 476;

class PlainEchoClient : public velmora::test::ServiceTransport {
public:
    PlainEchoClient() = default;
    ~PlainEchoClient() override;
    PlainEchoClient(const PlainEchoClient&) = delete;
    PlainEchoClient& operator=(const PlainEchoClient&) = delete;
    bool Connect(uint16_t port);
    void Close();
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;
    // Sends requests in pieces of this many blocks' data, each but the last acknowledged;
    // 0 (the default) sends them whole.
    void setWindow(uint32_t blocks) { piece_ = blocks * kChannelBlockData; }

private:
    int fd_ = -1;
    size_t piece_ = 0;
    Bytes buffer_;
};

}  // namespace velmora::bench
