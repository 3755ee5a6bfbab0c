// The gateway in one test process, driven hook by hook on the fake clock. Its clients come
// through a comm driver of the test's own (MemDriver: byte queues per connection, with the
// room and the answers a test sets); the channel client and the name-service client behind it
// are doubles that record what the gateway asks and answer when the test says so. The real
// channel layer and name service meet the gateway in the end-to-end tests.
#pragma once

#include "CmpChannelClientItf.h"
#include "CmpGatewayInternal.h"
#include "CmpLogTestCapture.h"
#include "CmpNameServiceClientItf.h"
#include "GatewayClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gwtest {

using velmora::test::Bytes;
using velmora::test::GatewayReply;
using velmora::test::GatewayRequest;

// --- the channel client's double -----------------------------------------------------------------
struct FakeOpen {
    std::vector<RTS_UI16> address;  // words as the gateway handed them
    RTS_UI32 addressType = 0;
    RTS_I32 parentOffset = 0;
    RTS_UI32 bufferSize = 0;
    RTS_UI32 clientIpAddress = 0;  // the host the open is made for
    RTS_RESULT outcome = ERR_PENDING;  // what the next poll answers
    RTS_UI16 handle = 0;
    RTS_UI32 granted = 0;
    RTS_UI32 flag = 0;
    int polls = 0;
    bool ended = false;
};
struct FakeChannel {
    NetClientAppInterface* itf = nullptr;
    bool closed = false;
    std::vector<Bytes> sent;            // messages as NetClientSend saw them
    const RTS_UI8* wire = nullptr;      // the message the channel still reads from
    RTS_UI32 wireSize = 0;
    RTS_I32 done = 0, total = 0;
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
};
struct FakeChannelClient {
    std::map<RTS_UI32, FakeOpen> opens;
    RTS_UI32 nextOpen = 0x100;
    std::map<RTS_UI16, FakeChannel> channels;
    RTS_UI16 nextHandle = 0x40;
    RTS_RESULT openAnswer = ERR_PENDING;  // NetClientOpenChannel's result
    RTS_RESULT sendAnswer = ERR_OK;
    RTS_RESULT statusAnswer = ERR_OK;
    std::vector<RTS_UI16> closes;
    // Runs inside NetClientOpenChannel, as another thread could meanwhile.
    std::function<void()> duringOpen;

    // The open ends with this outcome at its next poll (a channel is made for ERR_OK).
    RTS_UI16 Complete(RTS_UI32 hOpen, RTS_RESULT outcome, RTS_UI32 granted = 0, RTS_UI32 flag = 0);
    // The node's reply to the message on the wire; the message is read again first, as the
    // channel engine would on a late retransmission.
    void Reply(RTS_UI16 handle, const Bytes& reply);
    void Error(RTS_UI16 handle, RTS_RESULT result);
    RTS_UI32 LastOpen() const { return opens.empty() ? 0 : opens.rbegin()->first; }
};
FakeChannelClient& ChannelClient();

// --- the name-service client's double -------------------------------------------------------------
enum class NsKind { All, Name, Address, BlkDrv };
struct NsCall {
    NsKind kind;
    RTS_UI32 timeoutMs;
    RTS_UI32 hRequest;
    NSResolveCallback3 callback;
    std::u16string name;
    RTS_UI32 singleReply = 0;
    NodeAddr node{};
    RTS_UI8 blkDrvType = 0, flags = 0, bits = 0;
    BlkDrvAddress blkDrvAddress{};
};
// What a device tells about itself.
struct NodeRecord {
    std::vector<RTS_UI16> node = {0x0A00, 0x0001};   // wire order as numbers
    std::vector<RTS_UI16> parent = {0x0A00};
    std::u16string nodeName = u"Node", deviceName = u"Dev", vendorName = u"Vendor";
    std::string serial = "SN-1";
    Bytes oem = {0xAA, 0xBB};
    RTS_UI16 maxChannels = 4;
    RTS_UI8 reserved = 7;
    RTS_UI32 type = 0x1006, id = 0x42, version = 0x03050F00, flags = 2;
    RTS_UI8 nodeBlkDrvType = 5;
};
struct FakeNameService {
    std::vector<NsCall> calls;
    RTS_RESULT answer = ERR_OK;
    std::vector<std::pair<RTS_UI32, RTS_UI32>> adjusts;  // (timeout, hRequest)
    RTS_RESULT adjustAnswer = ERR_OK;
    void Answer(const NsCall& call, const NodeRecord& record, RTS_UI32 last, RTS_UI32 blkDrvType = 1,
                RTS_UI32 identVersion = 0x0400);
    void End(const NsCall& call, RTS_RESULT status = ERR_TIMEOUT);
};
FakeNameService& NameService();

// --- the test's comm driver -------------------------------------------------------------------
struct MemConnection {
    Bytes in;                   // what the client sent, not yet read by the gateway
    Bytes out;                  // what the gateway sent
    RTS_UI32 room = 0xFFFFFFFFu;  // bytes one pfSend may take
    RTS_UI32 readSize = 0xFFFFFFFFu;  // bytes one pfReceive may give
    RTS_RESULT sendAnswer = ERR_OK;  // anything else is answered instead of sending
    RTS_RESULT receiveAnswer = ERR_OK;
    bool closedByGateway = false;
    int receives = 0;
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the gateway with these lines in its configuration (sections included), and the
    // components in `drivers` beside it in the runtime's order; without `running` the
    // communication is not started (CH_INIT_COMM), StartCommunication does that.
    void Start(const std::string& configLines = "", bool running = true);
    void StartCommunication();
    void Stop();
    void CommCycle();
    // Moves the fake clock in steps, with a comm cycle after each.
    void Run(RTS_UI32 ms, RTS_UI32 stepMs = 10);

    // A new connection of the test's driver, from the address (host order) when one is given; its handle.
    RTS_UI32 Connect(RTS_RESULT expected = ERR_OK, RTS_UI32 address = 0);
    MemConnection& Conn(RTS_UI32 hConn) { return connections_[hConn]; }
    void Feed(RTS_UI32 hConn, const Bytes& bytes);
    // The replies the connection received so far (taken out of its output).
    std::vector<GatewayReply> Replies(RTS_UI32 hConn);
    // Sends a request, runs a comm cycle and returns the replies that came.
    std::vector<GatewayReply> Ask(RTS_UI32 hConn, const Bytes& request);
    // Version exchange and authentication.
    void Authenticate(RTS_UI32 hConn, RTS_UI16 major = 2, RTS_UI16 minor = 0);

    std::string Log() const { return log_->text(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    size_t CountLogged(const std::string& text) const;

    RTS_UI32 driverId = 0;
    // Comm drivers started with the gateway, hook by hook.
    std::vector<PF_COMPONENT_ENTRY> drivers;
    velmora::test::TestDir dir;

private:
    static RTS_RESULT DrvSend(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent);
    static RTS_RESULT DrvReceive(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer);
    static RTS_RESULT DrvClose(RTS_UI32 hConn);

    std::map<RTS_UI32, MemConnection> connections_;
    std::map<RTS_UI32, velmora::test::GatewayReplyParser> parsers_;
    RTS_UI32 nextConn_ = 1;
    std::optional<cmplog::testing::EntryCapture> log_;
    bool started_ = false;
};

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The content of a resolve-all of a 2.0 client.
Bytes ResolveAll2(RTS_UI32 scanTimeMs);
RTS_UI32 U32At(const Bytes& b, size_t at);

}  // namespace gwtest
