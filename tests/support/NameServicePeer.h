// A peer of the UDP block driver made of a plain UDP socket: it sends and receives router
// blocks as datagrams, the way another device on the network does, and builds and reads the
// name service's packets inside them.
#pragma once

#include "CmpStd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// One router block (6-byte header, receiver and sender words big-endian, padding to 4 bytes).
Bytes RouterBlock(uint8_t protocol, const Words& receiver, const Words& sender, const Bytes& payload);
struct ParsedBlock {
    bool ok = false;
    uint8_t protocol = 0;
    Words receiver;
    Words sender;
    Bytes payload;
};
ParsedBlock ParseRouterBlock(const Bytes& block);

// Name-service requests (version 0x0400 unless given).
Bytes ResolveAllRequest(uint32_t requestId, uint16_t version = 0x0400);
Bytes ResolveNameRequest(uint32_t requestId, const std::u16string& name, uint16_t version = 0x0400);

struct Datagram {
    Bytes data;
    std::string fromIp;
    uint16_t fromPort = 0;
};

class UdpPeer {
public:
    // Bound to ip:port (broadcasts allowed); ok() tells whether the bind worked.
    UdpPeer(const std::string& ip, uint16_t port);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    bool Send(const Bytes& data, const std::string& ip, uint16_t port);
    // The next datagram within the time; false when none came.
    bool Receive(Datagram* pDatagram, uint32_t withinMs);
    // Every datagram until none came for quietMs (at most totalMs in all).
    std::vector<Datagram> ReceiveAll(uint32_t quietMs, uint32_t totalMs = 5000);

private:
    int fd_ = -1;
};

}  // namespace velmora::test
