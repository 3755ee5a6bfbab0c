/*
 * Builds and reads router blocks and carries them as datagrams over a plain UDP socket. The two
 * request functions make a name service payload, RouterBlock puts the header and addresses in
 * front of it, and UdpPeer sends the result. In the other direction Receive yields a datagram
 * whose data ParseRouterBlock takes apart. Waiting goes by the steady clock.
 */
#include "NameServicePeer.h"

#include "NameServicePackets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace velmora::test {

namespace {
// Real time: the peer waits the same whether or not the runtime clock is a fake one.
uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

Bytes RouterBlock(uint8_t protocol, const Words& receiver, const Words& sender, const Bytes& payload) {
    Bytes b(6, 0);
    b[0] = 0xC5;
    // The low three bits give the header length in 16-bit words: 3 for these 6 bytes.
    b[1] = static_cast<uint8_t>((15 << 3) | 3);
    b[3] = protocol;
    // Two counts share this byte, so neither address may exceed 15 words; two receiver words and
    // one sender word give 0x12.
    b[5] = static_cast<uint8_t>(receiver.size() | (sender.size() << 4));
    for (const Words* words : {&receiver, &sender}) {
        for (uint16_t w : *words) {
            b.push_back(static_cast<uint8_t>(w >> 8));
            b.push_back(static_cast<uint8_t>(w));
        }
    }
    while (b.size() % 4 != 0) b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// ok becomes true only after all length checks; until then other fields may be partly filled.
ParsedBlock ParseRouterBlock(const Bytes& block) {
    ParsedBlock p;
    if (block.size() < 6 || block[0] != 0xC5) return p;
    const size_t headerLength = (block[1] & 0x7) * 2u;
    const size_t receiverWords = block[5] & 0xF, senderWords = block[5] >> 4;
    size_t offset = headerLength;
    const size_t end = offset + 2 * (receiverWords + senderWords);
    // Must come before the loop below, which reads up to end without checking again.
    if (headerLength < 6 || end > block.size()) return p;
    for (Words* words : {&p.receiver, &p.sender}) {
        const size_t count = words == &p.receiver ? receiverWords : senderWords;
        for (size_t i = 0; i < count; ++i, offset += 2) {
            words->push_back(static_cast<uint16_t>((block[offset] << 8) | block[offset + 1]));
        }
    }
    // Rounds up to the next multiple of 4, past the padding: 10 becomes 12, and 12 stays. A
    // payload starting right at the block's end is empty.
    size_t payload = (end + 3) & ~size_t{3};
    if (payload > block.size()) return p;
    p.protocol = block[3];
    p.payload.assign(block.begin() + static_cast<long>(payload), block.end());
    p.ok = true;
    return p;
}

Bytes ResolveAllRequest(uint32_t requestId, uint16_t version) {
    Bytes b(NS_HEADER_SIZE);
    NSWriteHeader(b.data(), NSPacketHeader{NSCMD_RESOLVE_ADDRESS, version, requestId});
    return b;
}

Bytes ResolveNameRequest(uint32_t requestId, const std::u16string& name, uint16_t version) {
    // One more character for the terminator: "abc" needs 8 bytes behind the header.
    Bytes b(NS_HEADER_SIZE + 2 * (name.size() + 1));
    NSWriteResolveName(b.data(), static_cast<RTS_UI32>(b.size()), requestId, name.c_str(),
                       static_cast<RTS_UI32>(name.size()));
    // Has to follow the writing of the packet, which is given no version, so that the one asked
    // for replaces what is there.
    NSPut16(b.data() + 2, version);
    return b;
}

UdpPeer::UdpPeer(const std::string& ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    // The system refuses to send to a broadcast address without this option.
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpPeer::Send(const Bytes& data, const std::string& ip, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
    // True only when the whole datagram was taken; a socket that failed to open gives false too.
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(data.size());
}

bool UdpPeer::Receive(Datagram* pDatagram, uint32_t withinMs) {
    // The ull suffix makes this a 64-bit product; 5000 ms is already more nanoseconds than 32 bits
    // hold.
    const uint64_t deadline = NowNs() + withinMs * 1000000ull;
    for (;;) {
        const uint64_t now = NowNs();
        if (now >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        // The added 1 keeps the last part of a millisecond from becoming a time-out of 0, which
        // would spin.
        if (::poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1)) <= 0) continue;
        uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        // Copies just the n bytes received, at most the buffer's 2048; an empty datagram counts as
        // received.
        pDatagram->data.assign(buffer, buffer + n);
        pDatagram->fromIp = ip;
        pDatagram->fromPort = ntohs(from.sin_port);
        return true;
    }
}

// Each datagram starts a new quiet time, and the first Receive without one ends the list.
std::vector<Datagram> UdpPeer::ReceiveAll(uint32_t quietMs, uint32_t totalMs) {
    std::vector<Datagram> all;
    const uint64_t deadline = NowNs() + totalMs * 1000000ull;
    Datagram d;
    while (NowNs() < deadline && Receive(&d, quietMs)) all.push_back(d);
    return all;
}

}  // namespace velmora::test
