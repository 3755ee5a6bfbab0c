/*
 * Builds gateway requests as bytes, cuts replies out of a received stream and runs exchanges over
 * a socket or a pair of descriptors. Call numbers a request, sends it and leaves the waiting to
 * Final, which loops on Receive; Receive asks the parser for a whole reply first and has Fill read
 * more bytes only when there is none. Start, ResolveAll, OpenChannel and Exchange are built on
 * Call. Exchange sends on the channel that UseChannel stored last, so that has to be set
 * beforehand.
 */
#include "GatewayClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora::test {

namespace {

// Low byte first: 0x1234 is written as 34 12. Put32, At16 and At32 keep the same order.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Neither At16 nor At32 checks the range, so a caller has to test the size before reading.
uint16_t At16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t At32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Reads a UTF-16 name of `length` characters and its NUL at `at`; false when they do not fit.
bool Name(const Bytes& b, size_t* at, uint32_t length, size_t end, std::u16string* out) {
    // The length leaves out the NUL: a name of 4 characters takes 10 bytes.
    if (*at + 2ull * (length + 1) > end) return false;
    out->clear();
    for (uint32_t i = 0; i < length; ++i) out->push_back(static_cast<char16_t>(At16(b, *at + 2 * i)));
    if (At16(b, *at + 2 * length) != 0) return false;
    *at += 2ull * (length + 1);
    return true;
}

using Clock = std::chrono::steady_clock;
// A deadline already passed gives 0, since poll takes a negative time as waiting without limit.
uint32_t LeftMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

}  // namespace

Bytes GatewayRequest(uint16_t group, uint16_t command, uint32_t requestId, const Bytes& content,
                     std::optional<uint32_t> dataSize) {
    // The header is 16 bytes: magic 4, group 2, command 2, request id 4, data size 4.
    Bytes b;
    Put32(b, kGwRequestMagic);
    Put16(b, group);
    Put16(b, command);
    Put32(b, requestId);
    Put32(b, dataSize.value_or(static_cast<uint32_t>(content.size())));
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

Bytes GwVersionContent(uint16_t major, uint16_t minor) {
    Bytes b;
    Put16(b, major);
    Put16(b, minor);
    return b;
}

Bytes GwOpenContent(const std::vector<uint16_t>& addressWireWords, uint32_t bufferSize, const std::u16string& name,
                    uint16_t addressType, int16_t parentOffset) {
    Bytes b;
    Put16(b, addressType);
    Put16(b, static_cast<uint16_t>(parentOffset));
    Put16(b, static_cast<uint16_t>(addressWireWords.size()));
    // The address field has 15 slots whatever the count before it says; unused ones are zero.
    for (size_t i = 0; i < 15; ++i) {
        const uint16_t w = i < addressWireWords.size() ? addressWireWords[i] : 0;
        // The words go in the order they came from a node info: as bytes, unchanged.
        b.push_back(static_cast<uint8_t>(w >> 8));
        // High byte first, unlike Put16: 0x1234 goes out as 12 34. ParseGatewayNodeInfo reads
        // address words in this same order, so an address taken from a node info goes back byte
        // for byte.
        b.push_back(static_cast<uint8_t>(w));
    }
    Put32(b, bufferSize);
    // A fixed field of 21 units, zero-filled, so a name of up to 20 keeps a NUL. The whole content
    // is 82 bytes: 6 + 30 + 4 + 42.
    for (size_t i = 0; i < 21; ++i) Put16(b, i < name.size() ? static_cast<uint16_t>(name[i]) : 0);
    return b;
}

Bytes GwSendContent(uint32_t channelRefId, const Bytes& message) {
    Bytes b;
    Put32(b, channelRefId);
    Put32(b, static_cast<uint32_t>(message.size()));
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

Bytes GwU32(uint32_t value) {
    Bytes b;
    Put32(b, value);
    return b;
}

std::optional<GatewayReply> GatewayReplyParser::Next() {
    if (broken_ || bytes_.size() < 16) return std::nullopt;
    Bytes head(bytes_.begin(), bytes_.begin() + 16);
    // After a wrong magic there is no telling where the next reply starts, so the parser stays
    // broken until it is replaced.
    if (At32(head, 0) != kGwReplyMagic) {
        broken_ = true;
        return std::nullopt;
    }
    const uint32_t size = At32(head, 12);
    // An incomplete reply stays in the buffer and is tried again after the next Feed. The sum is
    // made in 64 bits, so a size near the 32-bit limit does not wrap.
    if (bytes_.size() < 16ull + size) return std::nullopt;
    GatewayReply r;
    r.requestId = At32(head, 4);
    r.kind = At16(head, 8);
    r.result = At16(head, 10);
    r.data.assign(bytes_.begin() + 16, bytes_.begin() + 16 + size);
    bytes_.erase(bytes_.begin(), bytes_.begin() + 16 + size);
    return r;
}

bool ParseGatewayNodeInfo(const Bytes& b, int layout, GatewayNodeInfo* p) {
    // The 72 bytes are the part both kinds of layout share: 8 bytes up to the node address, then
    // two addresses of 32 bytes each.
    if (b.size() < 4 + 72 || At32(b, 0) != 1) return false;
    const size_t e = 4;
    p->entrySize = At32(b, e);
    // The entry size counts its own field but not the leading count: a content of 200 bytes must
    // say 196.
    if (p->entrySize + 4ull != b.size()) return false;
    const size_t end = b.size();
    p->maxChannels = At16(b, e + 4);
    // An address is a 16-bit count and 15 slots, 32 bytes in all, hence the offsets 8 and 40. A
    // count above 15 fails, and the loop's own limit keeps the reads inside the slots.
    auto words = [&](size_t lengthAt, std::vector<uint16_t>* out) {
        const uint16_t n = At16(b, e + lengthAt);
        out->clear();
        for (uint16_t i = 0; i < n && i < 15; ++i) {
            out->push_back(static_cast<uint16_t>((b[e + lengthAt + 2 + 2 * i] << 8) | b[e + lengthAt + 3 + 2 * i]));
        }
        return n <= 15;
    };
    if (!words(8, &p->node) || !words(40, &p->parent)) return false;
    size_t at = 0;
    // This layout has 16-bit name lengths, no vendor name, and names from offset 84. Bytes left
    // after the last name make it fail.
    if (layout == 5) {
        if (b.size() < e + 84) return false;
        p->targetId = At32(b, e + 72);
        const uint16_t node = At16(b, e + 76), device = At16(b, e + 80);
        at = e + 84;
        return Name(b, &at, node, end, &p->nodeName) && Name(b, &at, device, end, &p->deviceName) && at == end;
    }
    // Layout 10 has its names at 96; otherwise 20 more bytes come first: two 32-bit lengths, the
    // flags and four 16-bit fields.
    const size_t names = layout == 10 ? 96 : 116;
    if (b.size() < e + names) return false;
    p->targetType = At32(b, e + 72);
    p->targetId = At32(b, e + 76);
    p->targetVersion = At32(b, e + 80);
    const uint32_t node = At32(b, e + 84), device = At32(b, e + 88), vendor = At32(b, e + 92);
    at = e + names;
    if (!Name(b, &at, node, end, &p->nodeName) || !Name(b, &at, device, end, &p->deviceName) ||
        !Name(b, &at, vendor, end, &p->vendorName)) {
        return false;
    }
    if (layout == 10) return at == end;
    const uint32_t serial = At32(b, e + 96), oem = At32(b, e + 100);
    p->communicationFlags = At32(b, e + 104);
    p->reserved = At16(b, e + 108);
    p->nodeBlkDrvType = At16(b, e + 110);
    p->localBlkDrvType = At16(b, e + 112);
    p->identVersion = At16(b, e + 114);
    // The serial number is single-byte text with a NUL, the OEM data raw bytes up to the end. With
    // at = 200, serial = 5 and oem = 10 the end must be 216. The sum is tested first, so the NUL
    // is looked up only inside the content.
    if (at + serial + 1ull + oem != end || b[at + serial] != 0) return false;
    p->serialNumber.assign(reinterpret_cast<const char*>(b.data()) + at, serial);
    p->oemData.assign(b.begin() + static_cast<std::ptrdiff_t>(at + serial + 1), b.end());
    return true;
}

GatewayClient::~GatewayClient() { Close(); }

bool GatewayClient::Connect(uint16_t port, int receiveBuffer, const char* localAddress) {
    Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (localAddress != nullptr) {
        // The port stays 0, so the system picks a free one on that address.
        sockaddr_in own{};
        own.sin_family = AF_INET;
        if (inet_pton(AF_INET, localAddress, &own.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
            ::close(fd);
            return false;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return false;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    readFd_ = writeFd_ = fd;
    return true;
}

void GatewayClient::Adopt(int readFd, int writeFd) {
    Close();
    readFd_ = readFd;
    writeFd_ = writeFd;
}

void GatewayClient::Close() {
    if (readFd_ >= 0) ::close(readFd_);
    // One socket may serve both directions and must be closed once only.
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    readFd_ = writeFd_ = -1;
    // Leftover bytes or a broken mark must not carry over to the next stream. The request counter
    // and the chosen channel are kept.
    parser_ = GatewayReplyParser{};
}

void GatewayClient::ShutdownSending() {
    if (writeFd_ < 0) return;
    // A shared socket is only half closed, so that replies can still be read; a separate
    // descriptor is closed outright, which is how the reader of a pipe sees the end.
    if (writeFd_ == readFd_) {
        ::shutdown(writeFd_, SHUT_WR);
    } else {
        ::close(writeFd_);
    }
    writeFd_ = -1;
}

bool GatewayClient::Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE.
        const ssize_t n = ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // An adopted pipe end is not a socket, so the same bytes go out through write instead.
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool GatewayClient::Fill(uint32_t timeoutMs) {
    pollfd p{readFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeoutMs)) <= 0) return false;
    uint8_t buffer[65536];
    const ssize_t n = ::read(readFd_, buffer, sizeof(buffer));
    // The end of the stream (0) and a read error answer false just as a time-out does.
    if (n <= 0) return false;
    parser_.Feed(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<GatewayReply> GatewayClient::Receive(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // One read can bring several replies, so buffered ones are handed out before the stream is
        // touched, even when the time is up.
        if (auto r = parser_.Next()) return r;
        if (readFd_ < 0 || parser_.broken() || !Fill(LeftMs(deadline))) return std::nullopt;
    }
}

std::optional<GatewayReply> GatewayClient::Final(uint32_t requestId, std::vector<GatewayReply>* pIntermediate,
                                                 uint32_t timeoutMs) {
    // One deadline covers the whole wait, so keep-alives and intermediate replies do not extend
    // it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::optional<GatewayReply> r = Receive(LeftMs(deadline));
        if (!r) return std::nullopt;
        if (r->requestId != requestId || r->kind == kGwKeepalive) continue;
        if (r->kind == kGwFinal) return r;
        if (pIntermediate != nullptr) pIntermediate->push_back(*r);
    }
}

bool GatewayClient::WaitClosed(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{readFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(LeftMs(deadline))) <= 0) return false;
        // Bytes that come before the close are read and dropped; they do not reach the parser.
        uint8_t buffer[4096];
        const ssize_t n = ::read(readFd_, buffer, sizeof(buffer));
        // A reset also counts as closed: a peer that closes with unread data may send one instead
        // of a normal end.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

std::optional<GatewayReply> GatewayClient::Call(uint16_t group, uint16_t command, const Bytes& content,
                                                std::vector<GatewayReply>* pIntermediate, uint32_t timeoutMs) {
    const uint32_t id = NextId();
    if (!Send(GatewayRequest(group, command, id, content))) return std::nullopt;
    return Final(id, pIntermediate, timeoutMs);
}

bool GatewayClient::Start(uint16_t major, uint16_t minor) {
    const auto version = Call(1, 1, GwVersionContent(major, minor));
    if (!version || version->result != 0) return false;
    const auto auth = Call(1, 2);
    return auth && auth->result == 0;
}

std::vector<Bytes> GatewayClient::ResolveAll(uint32_t scanTimeMs, uint16_t* pFinalResult, bool v2) {
    std::vector<GatewayReply> intermediate;
    // The newer form is four zero bytes and the scan time, 8 bytes in all; the older is a single
    // zero byte, and the scan time then only lengthens the wait.
    Bytes content = v2 ? Bytes{0, 0, 0, 0} : Bytes{0};
    if (v2) {
        const Bytes scan = GwU32(scanTimeMs);
        content.insert(content.end(), scan.begin(), scan.end());
    }
    const auto final = Call(257, 1, content, &intermediate, scanTimeMs + 15000);
    // 0xFFFF stands for no final reply; node infos collected until then are still returned.
    if (pFinalResult != nullptr) *pFinalResult = final ? final->result : 0xFFFF;
    std::vector<Bytes> infos;
    for (const GatewayReply& r : intermediate) {
        if (r.kind == kGwNodeInfo) infos.push_back(r.data);
    }
    return infos;
}

uint16_t GatewayClient::OpenChannel(const std::vector<uint16_t>& node, uint32_t bufferSize, uint32_t* pRefId,
                                    uint32_t* pGranted) {
    const auto r = Call(3, 1, GwOpenContent(node, bufferSize));
    if (!r) return 0xFFFF;
    // The outputs are written only for result 0 with exactly 12 bytes of data, so the caller
    // should set them beforehand.
    if (r->result == 0 && r->data.size() == 12) {
        if (pRefId != nullptr) *pRefId = At32(r->data, 0);
        if (pGranted != nullptr) *pGranted = At32(r->data, 4);
    }
    return r->result;
}

RTS_RESULT GatewayClient::Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) {
    *pReceived = false;
    std::vector<GatewayReply> intermediate;
    const auto r = Call(3, 3, GwSendContent(channel_, request), &intermediate, 30000);
    // Counted before the reply is checked, so status replies that came ahead of a time-out are
    // included.
    for (const GatewayReply& i : intermediate) statusReplies_ += i.kind == kGwChannelStatus ? 1 : 0;
    // A request that could not be sent ends here too, as Call gives nothing in both cases.
    if (!r) return ERR_TIMEOUT;
    if (r->result != 0) return r->result;
    *pReply = r->data;
    *pReceived = true;
    return ERR_OK;
}

}  // namespace velmora::test
