// The channel layer in one process, as two nodes would see it: the router with one main net
// whose block driver is a cable that loops blocks back. A block the node sends to station
// kServerStation arrives as if that station had sent it from kClientStation, and the other way
// round, so the node's own channel client talks to its own channel server across the cable:
// each end sees the other under a station address of its own. Blocks to any other station
// stay in the cable for the test to look at; a test can also inject packages from stations,
// drop or hold blocks, and make the driver busy.
//
// Time is the fake clock; Run() moves it in steps, runs the comm cycle and delivers what the
// cable holds, so that time-outs of seconds take milliseconds. Behind the channel server the
// real secure channel and service server answer; a handler of the device group echoes.
#pragma once

#include "CmpChannelClientItf.h"
#include "CmpChannelMgrItf.h"
#include "CmpChannelMgrPackages.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSrvItf.h"
#include "CmpLogTestCapture.h"
#include "CmpRouterItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace chtest {

using Bytes = std::vector<RTS_UI8>;
using Words = std::vector<RTS_UI16>;  // numbers; wire order is big-endian

// Node addresses (and block addresses) on the cable: this node, the station its client
// addresses, the station its server sees the client as, and a stranger.
extern const Words kOwnStation;
extern const Words kServerStation;
extern const Words kClientStation;
extern const Words kOtherStation;

// A block as it travelled on the cable.
struct CableBlock {
    Words receiver;
    Words sender;
    Bytes payload;  // the router message's payload (a channel package for protocol 64)
    RTS_UI8 protocol = 0;
};

// Packages of protocol 64 by kind.
bool IsBlock(const CableBlock& b);
bool IsAck(const CableBlock& b);
bool IsKeepalive(const CableBlock& b);
bool IsMeta(const CableBlock& b, RTS_UI8 type);
bool FromClient(const CableBlock& b);   // flag 0x80
RTS_UI32 BlockNr(const CableBlock& b);  // block number of a block, 0 otherwise
RTS_UI32 AckNr(const CableBlock& b);    // acknowledgement number of a block or an acknowledgement

// A meta package of this system's version with its CRC.
Bytes Meta(RTS_UI8 type, const Bytes& body, RTS_UI16 version = CHMETA_VERSION);
Bytes OpenRequest(RTS_UI32 requestId, RTS_UI32 bufferSize, RTS_UI8 addressWords);
Bytes Close(RTS_UI8 type, RTS_UI16 channelId, RTS_UI16 reason);
Bytes Le16(RTS_UI16 v);
Bytes Le32(RTS_UI32 v);
Bytes Pattern(size_t size, RTS_UI32 seed = 1);

// The service layer's view: a device-group request with the content, and the content of a reply.
Bytes ServiceRequest(const Bytes& content, RTS_UI16 service = 1);
Bytes ReplyContent(const Bytes& reply);

// What the channel events carried.
struct ClosedEvent {
    RTS_UI32 channel;
    RTS_RESULT reason;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the layer on a configuration with these extra lines (sections included).
    void Start(const std::string& configLines = "");
    void Stop();

    // --- the cable ------------------------------------------------------------------------------
    // Delivers what the cable holds until it is empty (or held back); the blocks delivered.
    size_t Pump();
    // Moves the clock in steps of stepMs up to ms, with a comm cycle and a pump after each.
    void Run(RTS_UI32 ms, RTS_UI32 stepMs = 10);
    // Runs until the condition holds, at most ms of fake time; false on time-out.
    bool RunUntil(const std::function<bool()>& condition, RTS_UI32 ms = 20000, RTS_UI32 stepMs = 10);
    void CommCycle();
    // Hands a package to the node as sent by a station (to the node's own address).
    RTS_RESULT Inject(const Words& from, const Bytes& payload, RTS_UI8 protocol = RPROT_CHANNEL);
    // Everything that went over the cable since the last Clear, delivered or not.
    std::vector<CableBlock> Traffic() const { return traffic_; }
    std::vector<CableBlock> TrafficTo(const Words& station) const;
    void ClearTraffic() { traffic_.clear(); }
    // Loses a block instead of delivering it (it still shows in the traffic).
    std::function<bool(const CableBlock&)> drop;
    // Changes the last byte of a block on its way when this answers true.
    std::function<bool(const CableBlock&)> corrupt;
    // The driver answers this to every send while set (ERR_NO_BUFFER: busy).
    RTS_RESULT driverAnswer = ERR_OK;

    // --- the node's channel client ------------------------------------------------------------
    // Opens a channel to the server station and runs until the open has an outcome; the handle.
    RTS_UI16 OpenClient(RTS_UI32 bufferSize = 100000, RTS_RESULT* pResult = nullptr);
    // Sends a request and runs until its reply arrived (or the time ran out); the reply.
    std::optional<Bytes> Exchange(RTS_UI16 handle, const Bytes& request, RTS_UI32 ms = 20000);
    std::vector<Bytes> replies;
    std::vector<RTS_RESULT> clientErrors;
    static NetClientAppInterface* TestInterface();
    // The client channel's buffer (for the engine's fields), null for an unknown handle.
    static ChannelBuffer* ClientChannel(RTS_UI16 handle);
    // Opens a channel to a station the test plays itself: the open request it sent, answered
    // by the test with AnswerOpen. The open handle.
    RTS_UI32 OpenTo(const Words& station, RTS_UI32 bufferSize = 100000);

    // --- the node's channel server ------------------------------------------------------------
    // What the device-group handler does with a request (default: echo the content).
    enum class Handling { Echo, Pending };
    Handling handling = Handling::Echo;
    std::vector<RTS_UI32> handledOn;  // channel ids of the requests the handler got
    std::vector<ClosedEvent> closedEvents;
    std::vector<RTS_UI32> openedEvents;
    // The server channel's buffer of a slot (for the engine's fields).
    static ChannelBuffer* ServerChannel(RTS_UI32 slot);
    static RTS_UI16 ServerChannelId(RTS_UI32 slot);
    // The open server channel with this id, or null.
    static ChannelBuffer* ServerChannelById(RTS_UI32 id);

    // --- the log --------------------------------------------------------------------------------
    std::string Log() const { return log_->text(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    velmora::test::TestDir dir;

private:
    static RTS_RESULT CableSend(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block);
    static RTS_RESULT DeviceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);
    static void OnClosed(EventParameter* p);
    static void OnOpened(EventParameter* p);
    static RTS_RESULT OnReply(RTS_HANDLE, RTS_UI16, RTS_UI8* pData, RTS_UI32 ulSize);
    static RTS_RESULT OnError(RTS_HANDLE, RTS_UI16, RTS_RESULT error);

    std::deque<Bytes> cable_;  // whole router blocks, in the order sent
    std::vector<CableBlock> traffic_;
    NetworkInterfaceHandle interface_ = NETWORKINTERFACE_INVALID;
    std::optional<cmplog::testing::EntryCapture> log_;
    RTS_HANDLE hClosed_ = RTS_INVALID_HANDLE;
    RTS_HANDLE hOpened_ = RTS_INVALID_HANDLE;
    bool started_ = false;
};

}  // namespace chtest
