// A gateway client for tests: the gateway protocol written on its own, from the format, so that
// a test checks the gateway's reader and writer against it. Requests are built as bytes
// (GatewayRequest), replies are taken off a byte stream (GatewayReplyParser), and GatewayClient
// speaks over a stream of the system (a TCP socket, or the pipes of a shared-memory peer
// program): version, authentication, searches, channels, and as a ServiceTransport the
// exchanges of a ServiceClient over a gateway channel.
#pragma once

#include "ServiceClient.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

inline constexpr uint32_t kGwRequestMagic = 0xB6776A6Bu;
inline constexpr uint32_t kGwReplyMagic = 0xB3EFEF04u;
inline constexpr uint16_t kGwFinal = 1, kGwNodeInfo = 2, kGwChannelStatus = 3, kGwKeepalive = 0x0101;

// A request: header and content; dataSize, when given, is written instead of the content's size.
Bytes GatewayRequest(uint16_t group, uint16_t command, uint32_t requestId, const Bytes& content = {},
                     std::optional<uint32_t> dataSize = std::nullopt);
// Contents of the usual requests.
Bytes GwVersionContent(uint16_t major, uint16_t minor);
Bytes GwOpenContent(const std::vector<uint16_t>& addressWireWords, uint32_t bufferSize,
                    const std::u16string& name = u"test", uint16_t addressType = 0, int16_t parentOffset = 0);
Bytes GwSendContent(uint32_t channelRefId, const Bytes& message);
Bytes GwU32(uint32_t value);

struct GatewayReply {
    uint32_t requestId = 0;
    uint16_t kind = 0;
    uint16_t result = 0;
    Bytes data;
};

// Takes whole replies off the front of the bytes fed in; a wrong magic marks the stream broken.
class GatewayReplyParser {
public:
    void Feed(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    std::optional<GatewayReply> Next();
    bool broken() const { return broken_; }
    size_t pending() const { return bytes_.size(); }

private:
    std::deque<uint8_t> bytes_;
    bool broken_ = false;
};

// One GWNodeInfo entry read in the layout asked for (5 = 0.5, 10 = 1.0, 20 = 2.0).
struct GatewayNodeInfo {
    uint32_t entrySize = 0;
    uint16_t maxChannels = 0;
    std::vector<uint16_t> node;    // wire order as sent
    std::vector<uint16_t> parent;  // wire order as sent
    uint32_t targetType = 0, targetId = 0, targetVersion = 0;
    std::u16string nodeName, deviceName, vendorName;
    std::string serialNumber;
    Bytes oemData;
    uint32_t communicationFlags = 0;
    uint16_t reserved = 0, nodeBlkDrvType = 0, localBlkDrvType = 0, identVersion = 0;
};
// The content of a node-info reply (count 1, one entry): false when it does not fit the layout
// exactly (sizes, terminators).
bool ParseGatewayNodeInfo(const Bytes& content, int layout, GatewayNodeInfo* pInfo);

// A client on a stream: readFd and writeFd may be the same socket.
class GatewayClient : public ServiceTransport {
public:
    GatewayClient() = default;
    ~GatewayClient() override;
    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;

    // A TCP connection to 127.0.0.1:port; a receive buffer of the size, when given; from the
    // local address given (another loopback address plays another host).
    bool Connect(uint16_t port, int receiveBuffer = 0, const char* localAddress = nullptr);
    // A stream of file descriptors that the client owns from now on.
    void Adopt(int readFd, int writeFd);
    void Close();
    // Ends the client's sending side (the peer reads the end of the stream); replies still come.
    void ShutdownSending();
    bool connected() const { return readFd_ >= 0; }

    bool Send(const Bytes& bytes);
    // The next reply (keep-alives included), or nothing on time-out or when the stream ended.
    std::optional<GatewayReply> Receive(uint32_t timeoutMs = 10000);
    // The final reply to the request, the intermediate ones collected on the way (keep-alives
    // and replies to other requests are dropped).
    std::optional<GatewayReply> Final(uint32_t requestId, std::vector<GatewayReply>* pIntermediate = nullptr,
                                      uint32_t timeoutMs = 15000);
    // True when the peer closed the stream within the time (nothing else arrives first). The
    // default is a hang guard: it returns as soon as the stream closes.
    bool WaitClosed(uint32_t timeoutMs = 60000);

    // Request and final reply in one; result and content.
    std::optional<GatewayReply> Call(uint16_t group, uint16_t command, const Bytes& content = {},
                                     std::vector<GatewayReply>* pIntermediate = nullptr, uint32_t timeoutMs = 15000);
    // Version exchange and BeginAuthentication; true when both answered 0.
    bool Start(uint16_t major = 2, uint16_t minor = 0);
    // Resolve-all: the node infos (in the layout of the agreed version) and the final result.
    std::vector<Bytes> ResolveAll(uint32_t scanTimeMs, uint16_t* pFinalResult = nullptr, bool v2 = true);
    // An open: the result, ChannelRefId and granted size.
    uint16_t OpenChannel(const std::vector<uint16_t>& node, uint32_t bufferSize, uint32_t* pRefId,
                         uint32_t* pGranted = nullptr);

    // ServiceTransport over the channel chosen with UseChannel.
    void UseChannel(uint32_t channelRefId) { channel_ = channelRefId; }
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override;
    // Channel-status replies that arrived with the exchanges so far.
    size_t statusReplies() const { return statusReplies_; }

    uint32_t NextId() { return ++lastId_; }

private:
    bool Fill(uint32_t timeoutMs);

    int readFd_ = -1;
    int writeFd_ = -1;
    GatewayReplyParser parser_;
    uint32_t lastId_ = 0;
    uint32_t channel_ = 0;
    size_t statusReplies_ = 0;
};

}  // namespace velmora::test
