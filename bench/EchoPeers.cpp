/*
 * Echo peers for benchmarks over loopback TCP. One client speaks the runtime's own block protocol:
 * packages are wrapped into frames in an output buffer, flushed together, and the answers are
 * parsed by a pump that updates flags and counters the waiting call then checks. It must connect,
 * then open a channel, before it can exchange messages. The other pair is a bare length-prefixed
 * echo, a server with one thread per connection and its client, which can also cut messages into
 * acknowledged pieces. Both clients offer the same kind of exchange call, a request in and the
 * whole reply out.
 */
#include "EchoPeers.h"

#include "PalTime.h"
#include "Processors.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::bench {

namespace {

constexpr uint32_t kMagic = 0xE8170100u;
constexpr uint32_t kFrameHeader = 8;
// The 8 header bytes plus a block of at most 512. Pump rejects a longer frame, and QueueBlock
// sizes its stack buffer by it.
constexpr uint32_t kMaxFrame = 520;
constexpr uint8_t kProtocolChannel = 64;
// The runtime raises its network threads to this nice value; the plain server's run at it too.
constexpr int kNetworkNice = -10;
// What the open request tells the runtime of the path: 3 words each way, plus 2.
constexpr uint8_t kAddressWords = 8;

// The stations as the frames name them; the block driver writes in its own address and the
// connection's, whatever stands here.
constexpr uint8_t kRuntimeWords[6] = {0x00, 0x00, 0x7F, 0x00, 0x00, 0x01};
constexpr uint8_t kPeerWords[6] = {0x12, 0x34, 0x7F, 0x00, 0x00, 0x01};
constexpr uint32_t kRouterHeader = 20;  // 6 fixed bytes, 2 x 3 address words, padded to 4

// Writes byte by byte, low byte first, so neither the alignment of p nor the host's byte order
// matters: 0x1234 is stored as 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Adding 3 and clearing the two low bits gives the next multiple of 4: 18 becomes 20, and 20 stays
// 20.
uint32_t RoundUp4(uint32_t n) { return (n + 3) & ~3u; }

// The inner call with Z_NULL returns zlib's initial value, which the outer call then carries over
// the data.
uint32_t Crc32(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// A stream socket may take only part of the data, so the loop goes on from where the last send
// stopped. MSG_NOSIGNAL turns a connection closed by the other side into a false result instead of
// a SIGPIPE that would end the process.
bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Splits the milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. Zero would
// mean waiting without limit, so callers pass at least 1.
void SetReceiveTimeout(int fd, uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The calling thread on the processor, at the runtime's network priority.
void PinTo(int cpu) {
    // A negative processor number leaves the thread unpinned. The priority is set by thread id,
    // which on Linux touches this thread alone; the result is not checked, so without the
    // privilege the thread simply keeps its old nice value.
    if (cpu >= 0) PinCurrentThread({cpu});
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kNetworkNice);
}

}  // namespace

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    // Without this, small frames and acknowledgements could be held back until earlier data is
    // acknowledged by TCP, and the round trip would measure that delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// ---------------------------------------------------------------------------------------------
// ChannelPeer

ChannelPeer::~ChannelPeer() { Close(); }

// Drops any earlier connection first, so a peer can be connected again. The one-second receive
// timeout lets Pump wake and look at its deadline even when nothing arrives.
bool ChannelPeer::Connect(uint16_t port) {
    Close();
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    SetReceiveTimeout(fd_, 1000);
    in_.assign(1 << 17, 0);
    inStart_ = inEnd_ = 0;
    return true;
}

void ChannelPeer::Close() {
    if (fd_ < 0) return;
    // An open channel is given up with a close package while the socket still works. Whether it
    // could be sent is ignored, since the socket goes away next in either case.
    if (opened_) {
        uint8_t close[12] = {0xC4, 0, 0x01, 0x01};
        Put16(close + 8, channelId_);
        Put16(close + 10, 0);
        QueueMeta(Bytes(close, close + sizeof(close)));
        Flush();
    }
    ::close(fd_);
    fd_ = -1;
    opened_ = false;
}

// Appends one frame to out_ without sending, so several blocks leave in a single send at the next
// Flush. An 8-byte package makes a 28-byte block and a 36-byte frame. The write pointer is taken
// after the resize because growing may move the buffer.
void ChannelPeer::Queue(const RTS_UI8* pPackage, uint32_t size) {
    const uint32_t block = kRouterHeader + size;
    const size_t at = out_.size();
    out_.resize(at + kFrameHeader + block);
    uint8_t* f = out_.data() + at;
    Put32(f, kMagic);
    Put32(f + 4, kFrameHeader + block);
    uint8_t* b = f + kFrameHeader;
    // The low three bits of the second byte give the fixed part in 16-bit words, and the last byte
    // holds both address lengths, 3 words each. HandleFrame reads the same fields back: 6 + 12 =
    // 18 bytes, rounded up to 20.
    const uint8_t head[6] = {0xC5, static_cast<uint8_t>((15 << 3) | 3), 0, kProtocolChannel, 0, 3 | (3 << 4)};
    memcpy(b, head, sizeof(head));
    memcpy(b + 6, kRuntimeWords, 6);
    memcpy(b + 12, kPeerWords, 6);
    b[18] = b[19] = 0;
    memcpy(b + kRouterHeader, pPackage, size);
}

// The buffer is emptied even when sending fails, so frames from a failed send are never sent
// again.
bool ChannelPeer::Flush() {
    const bool ok = out_.empty() || SendAll(fd_, out_.data(), out_.size());
    out_.clear();
    return ok;
}

// The checksum covers the whole package with its own field as zero, so the field is cleared before
// the sum is taken and filled in afterwards.
void ChannelPeer::QueueMeta(Bytes package) {
    Put32(package.data() + 4, 0);
    Put32(package.data() + 4, Crc32(package.data(), package.size()));
    Queue(package.data(), static_cast<uint32_t>(package.size()));
}

// Sends the next stretch of the message from bytesSent_. The first block has a 20-byte head with
// the total size and checksum, later ones 12 bytes. With a blockSize_ of 488, a 1000-byte message
// goes out as 468, 476 and 56 bytes.
void ChannelPeer::QueueBlock(const Bytes& message, uint32_t crc) {
    uint8_t pkg[kMaxFrame];
    const bool first = bytesSent_ == 0;
    const uint32_t head = first ? 20 : 12;
    const uint32_t length = std::min<uint32_t>(blockSize_ - head, static_cast<uint32_t>(message.size()) - bytesSent_);
    pkg[0] = 1;
    pkg[1] = static_cast<uint8_t>(0x80 | (first ? 0x01 : 0));
    Put16(pkg + 2, channelId_);
    Put32(pkg + 4, nextBlock_);
    Put32(pkg + 8, lastInOrder_);
    if (first) {
        Put32(pkg + 12, static_cast<uint32_t>(message.size()));
        Put32(pkg + 16, crc);
    }
    memcpy(pkg + head, message.data() + bytesSent_, length);
    Queue(pkg, head + length);
    // Each data block also carries lastInOrder_, so it counts as an acknowledgement and a separate
    // one is not needed for the same blocks.
    lastAckSent_ = lastInOrder_;
    bytesSent_ += length;
    ++nextBlock_;
}

void ChannelPeer::QueueAck() {
    uint8_t pkg[8] = {2, 0x80};
    Put16(pkg + 2, channelId_);
    Put32(pkg + 4, lastInOrder_);
    Queue(pkg, sizeof(pkg));
    lastAckSent_ = lastInOrder_;
}

// Takes one block and records what it says in the peer's fields. False means a malformed block and
// ends the pump; blocks for another protocol or channel, and those too short to read, are passed
// over with true.
bool ChannelPeer::HandleFrame(const RTS_UI8* pBlock, uint32_t size) {
    if (size < 6 || pBlock[0] != 0xC5 || (pBlock[1] & 7) < 3 || pBlock[3] != kProtocolChannel) return true;
    // The header length comes from the block itself, since the address lengths in an incoming
    // block may differ from the ones sent.
    const uint32_t header = RoundUp4((pBlock[1] & 7u) * 2 + 2 * ((pBlock[5] & 0x0Fu) + (pBlock[5] >> 4)));
    if (header > size) return false;
    const uint8_t* p = pBlock + header;
    const uint32_t n = size - header;
    if (n < 2) return true;
    if ((p[0] & 0x80) != 0) {
        if (n < 8) return true;
        if (p[0] == 0x82) infoReplied_ = true;
        if (p[0] == 0x84 && n >= 12 && Le16(p + 8) == channelId_) closedByServer_ = true;
        if (p[0] == 0x83 && n >= 24 && Le32(p + 8) == requestId_) {
            openReplied_ = true;
            if (Le16(p + 12) == 0) {
                channelId_ = Le16(p + 14);
                const uint8_t words = p[21];
                // What remains of a 512-byte block after its router header, taking 6 address words
                // when the reply names none. With 8 words the header is 22 bytes, padded to 24,
                // which leaves 488.
                blockSize_ = 512 - RoundUp4(6 + 2u * (words != 0 ? words : 6));
                opened_ = true;
            }
        }
        return true;
    }
    if (n < 4 || Le16(p + 2) != channelId_) return true;
    const auto acknowledged = [this](uint32_t ack) {
        // Acknowledgements are cumulative. With blocks 2 to 4 outstanding, one for 3 moves
        // firstUnacked_ to 4; numbers already covered or not yet sent change nothing.
        if (ack < nextBlock_ && ack >= firstUnacked_) firstUnacked_ = ack + 1;
    };
    if (p[0] == 2 && n >= 8) acknowledged(Le32(p + 4));
    if (p[0] != 1 || n < 12) return true;
    acknowledged(Le32(p + 8));
    const uint32_t blockNr = Le32(p + 4);
    if (blockNr != lastInOrder_ + 1) return true;  // a repeat: the stream keeps the order
    uint32_t head = 12;
    if ((p[1] & 0x01) != 0) {
        if (n < 20) return false;
        replySize_ = Le32(p + 12);
        reply_.clear();
        reply_.reserve(replySize_);
        replyStarted_ = true;
        head = 20;
    }
    if (!replyStarted_) return false;
    reply_.insert(reply_.end(), p + head, p + n);
    lastInOrder_ = blockNr;
    // replySize_ counts message bytes without the block heads, so it compares directly with what
    // has been collected.
    if (reply_.size() >= replySize_) replyComplete_ = true;
    return true;
}

// Handles all complete frames in the buffer and returns true as soon as there was at least one, so
// the caller can look at its flags before waiting again. False means the deadline passed, the
// connection or channel ended, or the stream is malformed.
bool ChannelPeer::Pump(uint64_t deadlineNs) {
    for (;;) {
        // Every complete frame first.
        bool handled = false;
        while (inEnd_ - inStart_ >= kFrameHeader) {
            const uint8_t* f = in_.data() + inStart_;
            const uint32_t length = Le32(f + 4);
            if (Le32(f) != kMagic || length <= kFrameHeader || length > kMaxFrame) return false;
            if (inEnd_ - inStart_ < length) break;
            if (!HandleFrame(f + kFrameHeader, length - kFrameHeader)) return false;
            inStart_ += length;
            handled = true;
        }
        if (handled) return !closedByServer_;
        const uint64_t now = pal::ClockNs();
        if (now >= deadlineNs) return false;
        // What is left of a frame moves to the front.
        memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
        // The timeout is shortened in the last second to end near the deadline. The added
        // millisecond keeps it from becoming zero, which would wait forever: 0.4 ms left gives 1
        // ms.
        if (deadlineNs - now < 1000000000ull) SetReceiveTimeout(fd_, static_cast<uint32_t>((deadlineNs - now) / 1000000 + 1));
        const ssize_t got = recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0);
        if (got == 0) return false;
        if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (got > 0) inEnd_ += static_cast<size_t>(got);
    }
}

bool ChannelPeer::Info(uint32_t timeoutMs) {
    if (fd_ < 0) return false;
    infoReplied_ = false;
    const uint8_t request[8] = {0xC2, 0, 0x01, 0x01};
    QueueMeta(Bytes(request, request + sizeof(request)));
    if (!Flush()) return false;
    const uint64_t deadline = pal::ClockNs() + uint64_t{timeoutMs} * 1000000u;
    while (!infoReplied_) {
        if (!Pump(deadline)) return false;
    }
    return true;
}

bool ChannelPeer::Open(uint32_t bufferSize, uint32_t timeoutMs) {
    if (fd_ < 0) return false;
    // Shared by all peers in the process, so peers opening at the same time use different numbers;
    // HandleFrame ignores an open reply with another number.
    static std::atomic<uint32_t> s_requestIds{0x5EED0001u};
    requestId_ = s_requestIds.fetch_add(1);
    openReplied_ = opened_ = false;
    uint8_t request[20] = {0xC3, 0, 0x01, 0x01};
    Put32(request + 8, requestId_);
    Put32(request + 12, bufferSize);
    request[16] = kAddressWords;
    QueueMeta(Bytes(request, request + sizeof(request)));
    if (!Flush()) return false;
    const uint64_t deadline = pal::ClockNs() + uint64_t{timeoutMs} * 1000000u;
    while (!openReplied_) {
        if (!Pump(deadline)) return false;
    }
    // Block numbers start at 1, so a lastInOrder_ of 0 means nothing received yet, and an
    // acknowledgement of 0 falls below firstUnacked_ and has no effect.
    nextBlock_ = firstUnacked_ = 1;
    lastInOrder_ = lastAckSent_ = 0;
    // A reply that refuses the channel also ends the wait, but leaves opened_ false.
    return opened_;
}

// Alternates between filling the send window and pumping, because only acknowledgements seen by
// Pump make room for more blocks. An empty request is refused: it would queue no block and wait
// for a reply until the deadline.
RTS_RESULT ChannelPeer::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    *pReceived = false;
    if (!opened_ || request.empty()) return ERR_NOT_INITIALIZED;
    const uint32_t crc = Crc32(request.data(), request.size());
    bytesSent_ = 0;
    replyStarted_ = replyComplete_ = false;
    const uint64_t deadline = pal::ClockNs() + uint64_t{timeoutMs_} * 1000000u;
    for (;;) {
        while (bytesSent_ < request.size() && nextBlock_ - firstUnacked_ < window_) QueueBlock(request, crc);
        if (!Flush()) return ERR_FAILED;
        if (replyComplete_) break;
        if (!Pump(deadline)) return closedByServer_ ? ERR_FAILED : ERR_TIMEOUT;
        // Every second received block is acknowledged by itself. A single one left over at the end
        // is covered by the first block of the next request.
        if (lastInOrder_ - lastAckSent_ >= 2) QueueAck();
    }
    if (!Flush()) return ERR_FAILED;
    // The swap hands over the reply without copying and keeps the caller's old buffer for the next
    // one.
    pReply->swap(reply_);
    *pReceived = true;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// The plain echo

PlainEchoServer::PlainEchoServer(int cpu) : cpu_(cpu) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    // The port in the address is zero, so the system picks a free one and getsockname reads it
    // back. On failure no acceptor thread is started, which the destructor allows for.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return;
    }
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

PlainEchoServer::~PlainEchoServer() {
    stop_ = true;
    // Shutting the listening socket down wakes the blocked accept. The acceptor must be joined
    // before the connections are walked, so that no connection or thread is added afterwards.
    if (listen_ >= 0) shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : servers_) t.join();
    // The descriptors are closed only after their threads have ended; closed earlier, a number
    // could be reused while a thread was still reading from it.
    for (int fd : connections_) close(fd);
    if (listen_ >= 0) close(listen_);
}

void PlainEchoServer::AcceptLoop() {
    PinTo(cpu_);
    while (!stop_) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::lock_guard<std::mutex> guard(lock_);
        connections_.push_back(fd);
        // Serve does not close the descriptor; it stays in connections_ until the destructor
        // closes it.
        servers_.emplace_back([this, fd] { Serve(fd); });
    }
}

namespace {

// A frame's length word with this bit set is a piece of a message that more pieces follow; the
// receiver acknowledges it with one byte before the sender goes on.
constexpr uint32_t kMorePieces = 0x80000000u;

// The window the runtime's sends reach: its channels grow theirs up to 15 blocks.
constexpr size_t kReplyPiece = 15 * kChannelBlockData;

// True only when all n bytes have arrived; a timeout, an error or the end of the stream gives
// false. For n = 0 it returns true without touching the socket.
bool ReceiveAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Sends a message in acknowledged pieces of the given size (the last piece unacknowledged).
bool SendPieces(int fd, const uint8_t* p, size_t size, size_t piece) {
    Bytes frame;
    // The piece size must not be zero, or the loop would never advance. 10000 bytes in pieces of
    // 4000 go out as 4000, 4000 and 2000, with a wait for one byte after each of the first two.
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        const bool more = at + n < size;
        frame.resize(4 + n);
        Put32(frame.data(), static_cast<uint32_t>(n) | (more ? kMorePieces : 0));
        memcpy(frame.data() + 4, p + at, n);
        if (!SendAll(fd, frame.data(), frame.size())) return false;
        uint8_t ack = 0;
        if (more && !ReceiveAll(fd, &ack, 1)) return false;
    }
    return true;
}

// Receives the pieces of one message, acknowledging each but the last.
bool ReceivePieces(int fd, Bytes* pMessage) {
    pMessage->clear();
    for (;;) {
        uint8_t head[4];
        if (!ReceiveAll(fd, head, 4)) return false;
        const uint32_t word = Le32(head);
        const size_t n = word & ~kMorePieces;
        const size_t at = pMessage->size();
        pMessage->resize(at + n);
        if (!ReceiveAll(fd, pMessage->data() + at, n)) return false;
        if ((word & kMorePieces) == 0) return true;
        const uint8_t ack = 1;
        if (!SendAll(fd, &ack, 1)) return false;
    }
}

}  // namespace

void PlainEchoServer::Serve(int fd) {
    PinTo(cpu_);
    Bytes buffer(1 << 17);
    Bytes pieces;  // the request so far, when it comes in pieces
    size_t have = 0;
    for (;;) {
        const ssize_t got = recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        have += static_cast<size_t>(got);
        while (have >= 4) {
            const uint32_t word = Le32(buffer.data());
            const size_t whole = 4 + (word & ~kMorePieces);
            // Growing to the full frame also keeps room for the next recv. With no room its length
            // would be zero, and its result of 0 would look like a closed connection.
            if (whole > buffer.size()) buffer.resize(whole);
            if (have < whole) break;
            bool sent = true;
            if ((word & kMorePieces) != 0) {
                pieces.insert(pieces.end(), buffer.begin() + 4, buffer.begin() + static_cast<ptrdiff_t>(whole));
                const uint8_t ack = 1;
                sent = SendAll(fd, &ack, 1);
            } else if (pieces.empty()) {
                // A message in one frame goes back exactly as it came, length word included.
                sent = SendAll(fd, buffer.data(), whole);
            } else {
                // A request that came in pieces is answered in pieces: the client sends nothing
                // but acknowledgements until it has the whole reply.
                pieces.insert(pieces.end(), buffer.begin() + 4, buffer.begin() + static_cast<ptrdiff_t>(whole));
                sent = SendPieces(fd, pieces.data(), pieces.size(), kReplyPiece);
                pieces.clear();
            }
            if (!sent) return;
            // Bytes of a following frame may already have been read; they move to the front, where
            // the loop expects the next length word.
            memmove(buffer.data(), buffer.data() + whole, have - whole);
            have -= whole;
        }
    }
}

PlainEchoClient::~PlainEchoClient() { Close(); }

bool PlainEchoClient::Connect(uint16_t port) {
    Close();
    fd_ = ConnectLoopback(port);
    if (fd_ >= 0) SetReceiveTimeout(fd_, 20000);
    return fd_ >= 0;
}

void PlainEchoClient::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Sends the request whole, or in pieces when piece_ is set and the request is longer than it. The
// split must match the server, which answers in the piece form only when the request came that
// way.
RTS_RESULT PlainEchoClient::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    *pReceived = false;
    if (fd_ < 0) return ERR_NOT_INITIALIZED;
    if (piece_ > 0 && request.size() > piece_) {
        if (!SendPieces(fd_, request.data(), request.size(), piece_) || !ReceivePieces(fd_, pReply)) return ERR_FAILED;
        *pReceived = true;
        return ERR_OK;
    }
    buffer_.resize(4 + request.size());
    Put32(buffer_.data(), static_cast<uint32_t>(request.size()));
    memcpy(buffer_.data() + 4, request.data(), request.size());
    // An echo has the same length as its request, so the reply is read into the same buffer
    // without looking at its length word first.
    if (!SendAll(fd_, buffer_.data(), buffer_.size()) || !ReceiveAll(fd_, buffer_.data(), buffer_.size())) {
        return ERR_FAILED;
    }
    pReply->assign(buffer_.begin() + 4, buffer_.end());
    *pReceived = true;
    return ERR_OK;
}

}  // namespace velmora::bench
