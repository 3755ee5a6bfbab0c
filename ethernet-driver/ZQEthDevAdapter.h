// The driver's view of a network adapter: what the protocol driver asked of NDIS (open,
// OID requests, send, transfer of a packet's rest, close) and the receive indication that
// comes back. Two implementations: an AF_PACKET socket on a Linux interface and the
// in-memory loopback of the tests. All calls complete before they return; nothing pends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zqethdev {

// NDIS status values the driver records and answers.
inline constexpr uint32_t kStatusSuccess = 0x00000000u;
inline constexpr uint32_t kStatusPending = 0x00000103u;
inline constexpr uint32_t kStatusNotAccepted = 0x00010003u;
inline constexpr uint32_t kStatusFailure = 0xC0000001u;
inline constexpr uint32_t kStatusResources = 0xC000009Au;
inline constexpr uint32_t kStatusNotSupported = 0xC00000BBu;
inline constexpr uint32_t kStatusAdapterNotFound = 0xC001000Du;

// The OIDs of a bind, and the values set through them.
inline constexpr uint32_t kOidMaximumLookahead = 0x00010105u;
inline constexpr uint32_t kOidCurrentPacketFilter = 0x0001010Eu;
inline constexpr uint32_t kOidCurrentLookahead = 0x0001010Fu;
inline constexpr uint32_t kOidMacOptions = 0x00010113u;
inline constexpr uint32_t kPacketTypePromiscuous = 0x20u;
inline constexpr uint32_t kMacOptionCopyLookahead = 0x1u;

enum class RequestType { Query, Set };

// Where an adapter delivers received frames: the binding. `receiveContext` is the adapter's
// own and goes back into TransferData while the indication runs.
class ReceiveSink {
public:
    virtual uint32_t Receive(void* receiveContext, const uint8_t* header, uint32_t headerSize, const uint8_t* lookahead,
                             uint32_t lookaheadSize, uint32_t packetSize) = 0;

protected:
    ~ReceiveSink() = default;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    // Opens the adapter named `name`; indications start to reach `sink` at once.
    virtual uint32_t Open(const std::string& name, ReceiveSink* sink) = 0;
    // One 4-byte OID request.
    virtual uint32_t Request(RequestType type, uint32_t oid, uint32_t* value) = 0;
    // Sends one frame and returns when the adapter has taken it.
    virtual uint32_t Send(const uint8_t* frame, uint32_t length) = 0;
    // Copies `bytes` of the indicated packet from `offset` (behind the MAC header) to `dest`;
    // only valid during the indication of `receiveContext`.
    virtual uint32_t TransferData(void* receiveContext, uint32_t offset, uint32_t bytes, uint8_t* dest,
                                  uint32_t* transferred) = 0;
    // Closes the adapter; no indication runs or starts once it has returned.
    virtual uint32_t Close() = 0;
};

std::unique_ptr<Adapter> MakePacketAdapter();
std::unique_ptr<Adapter> MakeLoopbackAdapter();

}  // namespace zqethdev
