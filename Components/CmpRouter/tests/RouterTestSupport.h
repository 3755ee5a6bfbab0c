// Helpers of the router tests: doubles of the receivers the router calls by name, block
// drivers that record what the router hands them, a block builder, the router started on a
// configuration of real files, and a look at the log.
#pragma once

#include "CmpRouterItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace routertest {

using Bytes = std::vector<RTS_UI8>;
using Words = std::vector<RTS_UI16>;

// Pool locks, the loggers and a fake clock that only the tests move; once per program.
void BringUpBase();

// One call of a built-in receiver (name service, channel layer).
struct Delivery {
    RTS_HANDLE hRouter;
    NetworkInterfaceHandle hInterface;
    RTS_UI8 protocol;
    RTS_UI8 messageId;
    PeerAddress sender;
    PeerAddress receiver;
    Words senderWords;
    Words receiverWords;
    Bytes payload;
    RTS_UI16 senderInfo;
    bool routerLockHeld;  // seen from another thread
};

struct Receiver {
    std::vector<Delivery> calls;
    RTS_RESULT answer = ERR_OK;
};
Receiver& NsServer();
Receiver& NsClient();
Receiver& Channel();
void ResetReceivers();
// Copies what a handler sees (the words lie in the block only during the call).
Delivery Capture(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 protocol, RTS_UI8 messageId,
                 const PeerAddress& sender, const PeerAddress& receiver, DataUnit payload, RTS_UI16 senderInfo);
Words WordsOf(const PeerAddress& address);

// A block driver that registers one interface and records every block the router sends.
struct SentBlock {
    BlkDrvAddress receiver;
    Bytes data;
};
class FakeDriver {
public:
    FakeDriver(const char* name, RTS_UI16 type, RTS_UI32 addressBits, const Bytes& ownAddress);
    ~FakeDriver();
    FakeDriver(const FakeDriver&) = delete;
    FakeDriver& operator=(const FakeDriver&) = delete;

    RTS_RESULT Register();
    RTS_RESULT Unregister();
    // Hands a block to the router as received from the given station.
    RTS_RESULT Receive(Bytes block, const Bytes& fromAddress = {});

    BlkDrvInterfaceInfo info{};
    NetworkInterfaceHandle handle = NETWORKINTERFACE_INVALID;
    std::vector<SentBlock> sent;
    RTS_RESULT answer = ERR_OK;                       // what its send answers
    std::function<void(const SentBlock&)> onSend;     // a cable to another interface

private:
    static RTS_RESULT Send(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block);
    RTS_UI32 id_;
};

BlkDrvAddress BlkAddr(const Bytes& bytes);
Bytes BytesOf(const BlkDrvAddress& address);

// A router block. Words are given as numbers and written big-endian.
struct Header {
    bool relative = false;
    RTS_I32 hopsOrOffset = 15;
    RTS_UI8 protocol = RPROT_CHANNEL;
    RTS_UI8 messageId = 0;
    Words receiver = {};
    Words sender = {};
    bool eightByte = false;
    RTS_UI16 packetId = 0;
    bool senderInfo = false;
};
Bytes Build(const Header& header, const Bytes& payload = {});
// The words of a block's receiver and sender, its payload.
Words ReceiverOf(const Bytes& block);
Words SenderOf(const Bytes& block);
Bytes PayloadOf(const Bytes& block);

// Log texts written from now on; the first line of each repeating cause among them is written.
class LogTap {
public:
    LogTap();
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    RTS_I32 start_;
};

// The router on a configuration file with the given [CmpRouter] lines.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs the hooks up to CH_INIT_TASKS (and CH_INIT_COMM when asked).
    void Start(const std::string& routerLines, bool initComm = false);
    void Stop();
    static RTS_RESULT Hook(RTS_UI32 hook);
    static void AdvanceMs(RTS_UI32 ms);
    static RTS_HANDLE Instance(RTS_I32 index);

    velmora::test::TestDir dir;
    bool started_ = false;
};

}  // namespace routertest
