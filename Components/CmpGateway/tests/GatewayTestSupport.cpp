/*
 * Runs the gateway through its component hooks inside the test process and stands in for
 * everything around it. A test queues bytes on a connection, a comm cycle lets the gateway pull
 * them through DrvReceive, and what it writes through DrvSend is parsed back into replies. Calls
 * the gateway makes towards channels and name resolution end in two process-wide doubles, which
 * record them until the test plays the outcome with Complete, Reply, Error, Answer or End. SetUp
 * resets both doubles for each test. Start has to come before Connect and CommCycle, because it
 * registers the driver the connections belong to.
 */
#include "GatewayTestSupport.h"

#include "CmpSettingsTestConfig.h"
#include "CmpSrvItf.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "SysTimeTestHooks.h"

#include <algorithm>
#include <cstring>

namespace gwtest {

namespace {

// The driver callbacks are static functions without a context argument, so they reach the
// connections of the running test through this pointer. It is null between tests; sends and
// receives then answer that the connection is closed.
GatewayTest* s_current = nullptr;

RTS_RESULT Hook(RTS_UI32 hook) { return velmora::test::Component(CmpGateway__Entry).HookFunction(hook, 0, 0); }
RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) {
    return velmora::test::Component(entry).HookFunction(hook, 0, 0);
}

// GoogleTest runs this once, ahead of the first test. The fixture does not set the clock back in
// its own SetUp, so fake time carries on from one test to the next.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        systime::testing::Reset();
        pal::fakeclock::Enable(1'000'000'000'000ull, false);
    }
};
// Registration happens during static initialisation, before main runs the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Low byte first: 0x1234 is appended as 34 12.
void Put16(Bytes& b, RTS_UI16 v) {
    b.push_back(static_cast<RTS_UI8>(v));
    b.push_back(static_cast<RTS_UI8>(v >> 8));
}
// High byte first, the reverse of Put16: 0x0A00 is appended as 0A 00. Node addresses are kept in
// this wire order whatever the host's byte order is.
void PutWords(Bytes& b, const std::vector<RTS_UI16>& words) {
    for (RTS_UI16 w : words) {
        b.push_back(static_cast<RTS_UI8>(w >> 8));
        b.push_back(static_cast<RTS_UI8>(w));
    }
}
// The terminating zero is written but not counted in the length fields Answer fills: "Node" has
// length 4 and takes 10 bytes.
void PutName(Bytes& b, const std::u16string& name) {
    for (char16_t c : name) Put16(b, static_cast<RTS_UI16>(c));
    Put16(b, 0);
}

}  // namespace

FakeChannelClient& ChannelClient() {
    static FakeChannelClient fake;
    return fake;
}

FakeNameService& NameService() {
    static FakeNameService fake;
    return fake;
}

// Settles an open the gateway is still polling; it learns the outcome at its next
// NetClientOpenChannelResult. The returned handle stays 0 when the open fails.
RTS_UI16 FakeChannelClient::Complete(RTS_UI32 hOpen, RTS_RESULT outcome, RTS_UI32 granted, RTS_UI32 flag) {
    FakeOpen& open = opens[hOpen];
    open.outcome = outcome;
    // Zero stands for "as much as was asked for", so a grant of zero bytes cannot be expressed
    // here.
    open.granted = granted != 0 ? granted : open.bufferSize;
    open.flag = flag;
    if (outcome == ERR_OK) {
        // The channel has to exist before the gateway gets the handle, since sending and
        // registering an interface both look it up in this map.
        open.handle = nextHandle++;
        channels[open.handle] = FakeChannel{};
    }
    return open.handle;
}

void FakeChannelClient::Reply(RTS_UI16 handle, const Bytes& reply) {
    FakeChannel& ch = channels[handle];
    // Reads the message again through the pointer the gateway passed to NetClientSend. A buffer
    // that was reused before the reply shows up as changed bytes in the last entry of sent.
    if (ch.wire != nullptr) ch.sent.back().assign(ch.wire, ch.wire + ch.wireSize);
    // Cleared before the callback, because the gateway may send its next message from inside it
    // and that sets the pointer anew.
    ch.wire = nullptr;
    // The callback gets a writable buffer of its own that lives only until it returns; the test's
    // reply stays as it was.
    Bytes copy = reply;
    ASSERT_NE(ch.itf, nullptr) << "no interface registered for the channel";
    ch.itf->pfMessageReceived(ch.itf->pBase->hInstance, handle, copy.data(), static_cast<RTS_UI32>(copy.size()));
}

// Only the callback reports the error: the channel stays open in the double and its message stays
// on the wire until the gateway acts.
void FakeChannelClient::Error(RTS_UI16 handle, RTS_RESULT result) {
    FakeChannel& ch = channels[handle];
    ASSERT_NE(ch.itf, nullptr);
    ch.itf->pfChannelError(ch.itf->pBase->hInstance, handle, result);
}

// Builds one node record as a fixed header followed by its variable part and hands it to the
// recorded callback. The record lives on this stack frame, so the receiver has to copy what it
// wants to keep.
void FakeNameService::Answer(const NsCall& call, const NodeRecord& r, RTS_UI32 last, RTS_UI32 blkDrvType,
                             RTS_UI32 identVersion) {
    // Zeroed, so header fields not set below read as 0, and aligned for the cast to the header
    // type. Header and variable part together must fit in these 1024 bytes.
    alignas(8) RTS_UI8 record[1024] = {};
    auto* info = reinterpret_cast<NSNodeInfo3*>(record);
    info->info.usMaxChannels = r.maxChannels;
    info->info.byReserved = r.reserved;
    // The parent address is counted in words and the names in characters, not in bytes. The
    // default record gives 1, 4, 3 and 6.
    info->info.usParentAddressLength = static_cast<RTS_UI16>(r.parent.size());
    info->info.usNodeNameLength = static_cast<RTS_UI16>(r.nodeName.size());
    info->info.usDeviceNameLength = static_cast<RTS_UI16>(r.deviceName.size());
    info->info.usVendorNameLength = static_cast<RTS_UI16>(r.vendorName.size());
    info->info.ulTargetType = r.type;
    info->info.ulTargetId = r.id;
    info->info.ulTargetVersion = r.version;
    info->ulCommunicationFlags = r.flags;
    // Both lengths are single bytes, so a serial number or OEM block may have at most 255 bytes.
    // The zero written after the serial number is not counted.
    info->bySerialNumberLength = static_cast<RTS_UI8>(r.serial.size());
    info->byOemDataLength = static_cast<RTS_UI8>(r.oem.size());
    info->byBlkDrvType = r.nodeBlkDrvType;
    // The order of these appends is the layout the receiver walks with the lengths above. For the
    // default record it comes to 2 + 10 + 8 + 14 + 5 + 2 = 41 bytes.
    Bytes variable;
    PutWords(variable, r.parent);
    PutName(variable, r.nodeName);
    PutName(variable, r.deviceName);
    PutName(variable, r.vendorName);
    variable.insert(variable.end(), r.serial.begin(), r.serial.end());
    variable.push_back(0);
    variable.insert(variable.end(), r.oem.begin(), r.oem.end());
    memcpy(record + sizeof(NSNodeInfo3), variable.data(), variable.size());
    // The length counts words, while the words are copied as bytes already in wire order.
    NodeAddr addr{static_cast<RTS_UI32>(r.node.size()), {}};
    Bytes words;
    PutWords(words, r.node);
    memcpy(addr.usWords, words.data(), words.size());
    call.callback(ERR_OK, addr, info, identVersion, blkDrvType, call.hRequest, last);
}

// Finishes a request without a node: no record, and the last flag set.
void FakeNameService::End(const NsCall& call, RTS_RESULT status) {
    call.callback(status, NodeAddr{}, nullptr, 0, 0, call.hRequest, 1);
}

// --- the fixture --------------------------------------------------------------------------------

void GatewayTest::SetUp() {
    s_current = this;
    // Assigning a fresh object also restarts the counters, so in each test the first open is 0x100
    // and the first channel handle 0x40.
    ChannelClient() = FakeChannelClient{};
    NameService() = FakeNameService{};
}

void GatewayTest::TearDown() {
    // Stopped while s_current is still set, since the exit hooks may close connections through
    // DrvClose.
    Stop();
    s_current = nullptr;
}

// A failed ASSERT only returns from this function; the test body goes on unless it checks for the
// failure itself.
void GatewayTest::Start(const std::string& configLines, bool running) {
    log_.emplace();
    // The lines land in the gateway's section until one of them opens another section.
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "gateway.cfg", "[CmpGateway]\n" + configLines + "\n"),
              ERR_OK);
    // Set before the first hook, so that a start failing halfway is still taken down by Stop.
    started_ = true;
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT3}) {
        ASSERT_EQ(Hook(hook), ERR_OK);
        for (PF_COMPONENT_ENTRY d : drivers) ASSERT_EQ(Hook(d, hook), ERR_OK);
        // Registered between the second and third init stage, ahead of components that register
        // their own driver in CH_INIT3, as the shared-memory driver does.
        if (hook == CH_INIT2) {
            const GWCommDrvInterface itf{DrvSend, DrvReceive, DrvClose};
            ASSERT_EQ(GWRegisterCommDrv(&itf, &driverId), ERR_OK);
        }
    }
    if (running) StartCommunication();
}

void GatewayTest::StartCommunication() {
    ASSERT_EQ(Hook(CH_INIT_COMM), ERR_OK);
    for (PF_COMPONENT_ENTRY d : drivers) ASSERT_EQ(Hook(d, CH_INIT_COMM), ERR_OK);
}

// May be called twice: a test can stop the gateway itself and TearDown then does nothing more.
void GatewayTest::Stop() {
    if (!started_) return;
    started_ = false;
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2}) {
        Hook(hook);
        for (PF_COMPONENT_ENTRY d : drivers) Hook(d, hook);
    }
    cmpsettings::testing::CloseConfiguration();
    // Dropped only after the exit hooks, which may still use the connections. The log capture ends
    // here too, so logged text has to be checked before Stop.
    connections_.clear();
    parsers_.clear();
    log_.reset();
}

// The gateway goes first, so whatever a driver reports in its own cycle comes after the gateway's
// turn.
void GatewayTest::CommCycle() {
    Hook(CH_COMM_CYCLE);
    for (PF_COMPONENT_ENTRY d : drivers) Hook(d, CH_COMM_CYCLE);
}

// Time is rounded up to whole steps: Run(25, 10) makes three cycles and advances 30 ms. The step
// must not be 0, or the loop would not end.
void GatewayTest::Run(RTS_UI32 ms, RTS_UI32 stepMs) {
    for (RTS_UI32 t = 0; t < ms; t += stepMs) {
        pal::fakeclock::AdvanceMs(stepMs);
        CommCycle();
    }
}

RTS_UI32 GatewayTest::Connect(RTS_RESULT expected, RTS_UI32 address) {
    const RTS_UI32 hConn = nextConn_++;
    // The entry exists before the gateway hears of the connection, so a driver call made while
    // connecting already finds it. It also stays when the connect is refused.
    connections_[hConn] = MemConnection{};
    EXPECT_EQ(address != 0 ? GWClientConnect2(driverId, hConn, address) : GWClientConnect(driverId, hConn), expected);
    return hConn;
}

void GatewayTest::Feed(RTS_UI32 hConn, const Bytes& bytes) {
    Bytes& in = connections_[hConn].in;
    in.insert(in.end(), bytes.begin(), bytes.end());
}

// The parser is kept per connection, so a reply that arrived only in part is completed by a later
// call. Output is cleared once fed, which keeps bytes from being parsed twice.
std::vector<GatewayReply> GatewayTest::Replies(RTS_UI32 hConn) {
    MemConnection& c = connections_[hConn];
    velmora::test::GatewayReplyParser& parser = parsers_[hConn];
    parser.Feed(c.out.data(), c.out.size());
    c.out.clear();
    std::vector<GatewayReply> replies;
    while (auto r = parser.Next()) replies.push_back(*r);
    EXPECT_FALSE(parser.broken());
    return replies;
}

// Runs just one cycle. A reply that waits for a channel or a name-service answer is not in the
// result and has to be fetched with Replies later.
std::vector<GatewayReply> GatewayTest::Ask(RTS_UI32 hConn, const Bytes& request) {
    Feed(hConn, request);
    CommCycle();
    return Replies(hConn);
}

void GatewayTest::Authenticate(RTS_UI32 hConn, RTS_UI16 major, RTS_UI16 minor) {
    std::vector<GatewayReply> r = Ask(hConn, GatewayRequest(1, GWCMD_VERSION, 0xA1, velmora::test::GwVersionContent(major, minor)));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].result, 0);
    r = Ask(hConn, GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 0xA2));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].result, 0);
}

size_t GatewayTest::CountLogged(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

RTS_RESULT GatewayTest::DrvSend(RTS_UI32 hConn, const RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32* pulSent) {
    *pulSent = 0;
    if (s_current == nullptr) return ERR_GW_CONNECTION_CLOSED;
    // Looked up with find, so an unknown handle is answered as closed instead of creating a
    // connection.
    auto it = s_current->connections_.find(hConn);
    if (it == s_current->connections_.end() || it->second.closedByGateway) return ERR_GW_CONNECTION_CLOSED;
    MemConnection& c = it->second;
    if (c.sendAnswer != ERR_OK) return c.sendAnswer;
    // The room applies to each call and is not used up: with room 4, a send of 10 bytes takes 4
    // and returns ERR_OK, and the gateway has to offer the other 6 again.
    const RTS_UI32 n = std::min(ulSize, c.room);
    c.out.insert(c.out.end(), pData, pData + n);
    *pulSent = n;
    return ERR_OK;
}

RTS_RESULT GatewayTest::DrvReceive(RTS_UI32 hConn, GWCommDrvBuffer* pBuffer) {
    const RTS_UI32 room = pBuffer->ulSize;
    // The size is the room on entry and the byte count on return, so it is zeroed before any early
    // return.
    pBuffer->ulSize = 0;
    if (s_current == nullptr) return ERR_GW_CONNECTION_CLOSED;
    auto it = s_current->connections_.find(hConn);
    if (it == s_current->connections_.end() || it->second.closedByGateway) return ERR_GW_CONNECTION_CLOSED;
    MemConnection& c = it->second;
    // Counts reads that end in an error or find nothing as well, but none after the gateway closed
    // the connection.
    ++c.receives;
    if (c.receiveAnswer != ERR_OK) return c.receiveAnswer;
    if (c.in.empty()) return ERR_PENDING;
    // With 10 bytes queued, a readSize of 3 and enough room, four reads return 3, 3, 3 and 1
    // bytes.
    const RTS_UI32 n = std::min({room, c.readSize, static_cast<RTS_UI32>(c.in.size())});
    memcpy(pBuffer->pData, c.in.data(), n);
    c.in.erase(c.in.begin(), c.in.begin() + n);
    pBuffer->ulSize = n;
    return ERR_OK;
}

RTS_RESULT GatewayTest::DrvClose(RTS_UI32 hConn) {
    // Only marks the connection; its queues stay, so a test can still read what was sent before
    // the close.
    if (s_current != nullptr) s_current->connections_[hConn].closedByGateway = true;
    return ERR_OK;
}

Bytes ResolveAll2(RTS_UI32 scanTimeMs) {
    Bytes b = {0, 0, 0, 0};
    const Bytes scan = velmora::test::GwU32(scanTimeMs);
    b.insert(b.end(), scan.begin(), scan.end());
    return b;
}

// Little-endian; the vector must hold four bytes from this position. The casts keep a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
RTS_UI32 U32At(const Bytes& b, size_t at) {
    return static_cast<RTS_UI32>(b[at]) | (static_cast<RTS_UI32>(b[at + 1]) << 8) |
           (static_cast<RTS_UI32>(b[at + 2]) << 16) | (static_cast<RTS_UI32>(b[at + 3]) << 24);
}

}  // namespace gwtest

// ---------------------------------------------------------------------------------------------
// The doubles: the gateway's calls into the channel client, the name-service client and the
// service server's session ids land here instead.

using gwtest::ChannelClient;
using gwtest::NameService;

RTS_RESULT NetClientOpenChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32* phOpen) {
    return NetClientOpenChannelFor(server, ulBufferSize, 0, phOpen);
}

RTS_RESULT NetClientOpenChannelFor(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress,
                                   RTS_UI32* phOpen) {
    auto& fake = ChannelClient();
    // A refused open leaves no record and does not touch the caller's handle.
    if (fake.openAnswer != ERR_OK && fake.openAnswer != ERR_PENDING) return fake.openAnswer;
    const RTS_UI32 hOpen = fake.nextOpen++;
    gwtest::FakeOpen& open = fake.opens[hOpen];
    open.address.assign(server.pAddress, server.pAddress + server.ulLength);
    open.addressType = server.addressType;
    open.parentOffset = server.parentOffset;
    open.bufferSize = ulBufferSize;
    open.clientIpAddress = ulClientIpAddress;
    *phOpen = hOpen;
    // Runs after the open is recorded and its handle handed out, so the hook can already complete
    // this very open.
    if (fake.duringOpen) fake.duringOpen();
    return fake.openAnswer;
}

RTS_RESULT NetClientOpenChannelResult(RTS_UI32 hOpen, RTS_UI16* pusHandle, RTS_UI32* pulBufferSize, RTS_UI32* pbFlag) {
    auto& fake = ChannelClient();
    auto it = fake.opens.find(hOpen);
    // An outcome is delivered once. Polling again after success or failure is answered as a wrong
    // handle.
    if (it == fake.opens.end() || it->second.ended) return ERR_PARAMETER;
    gwtest::FakeOpen& open = it->second;
    ++open.polls;
    if (open.outcome == ERR_PENDING) return ERR_PENDING;
    open.ended = true;
    if (open.outcome == ERR_OK) {
        if (pusHandle != nullptr) *pusHandle = open.handle;
        if (pulBufferSize != nullptr) *pulBufferSize = open.granted;
        if (pbFlag != nullptr) *pbFlag = open.flag;
    }
    return open.outcome;
}

RTS_RESULT NetClientSend(RTS_UI16 usHandle, const RTS_UI8* pData, RTS_UI32 ulSize) {
    auto& fake = ChannelClient();
    auto it = fake.channels.find(usHandle);
    if (it == fake.channels.end() || it->second.closed) return ERR_FAILED;
    if (fake.sendAnswer != ERR_OK) return fake.sendAnswer;
    it->second.sent.emplace_back(pData, pData + ulSize);
    // The pointer is kept beside the copy because Reply reads the message again. The caller's
    // buffer therefore has to stay valid until the reply.
    it->second.wire = pData;
    it->second.wireSize = ulSize;
    return ERR_OK;
}

RTS_RESULT NetClientGetStatus(RTS_UI16 usHandle, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal) {
    auto& fake = ChannelClient();
    auto it = fake.channels.find(usHandle);
    // Closing does not remove the channel from the map, so a closed one still reports its status.
    if (it == fake.channels.end()) return ERR_NETCLIENT_NO_CHANNEL;
    if (fake.statusAnswer != ERR_OK) return fake.statusAnswer;
    *pusStatus = it->second.status;
    *pbyScaleShift = it->second.shift;
    *pnDone = it->second.done;
    *pnTotal = it->second.total;
    return ERR_OK;
}

RTS_RESULT NetClientCloseChannel(RTS_UI16 usHandle) {
    auto& fake = ChannelClient();
    // Noted before the lookup, so closes of unknown handles and repeated closes are listed too.
    fake.closes.push_back(usHandle);
    auto it = fake.channels.find(usHandle);
    if (it == fake.channels.end()) return ERR_FAILED;
    // The message it was sending stays where it was: the engine may still read it a moment.
    it->second.closed = true;
    return ERR_OK;
}

RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface* pItf) {
    auto it = ChannelClient().channels.find(usHandle);
    // Null is refused because a null interface means "not registered" to Reply and Error, which
    // then fail the test.
    if (it == ChannelClient().channels.end() || pItf == nullptr) return ERR_PARAMETER;
    it->second.itf = pItf;
    return ERR_OK;
}

RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface*) {
    auto it = ChannelClient().channels.find(usHandle);
    if (it == ChannelClient().channels.end()) return ERR_PARAMETER;
    it->second.itf = nullptr;
    return ERR_OK;
}

RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback) {
    if (NameService().answer != ERR_OK) return NameService().answer;
    // The callback is not called from here; the test passes this record to Answer or End when it
    // wants the request to go on.
    NameService().calls.push_back(gwtest::NsCall{gwtest::NsKind::All, ulTimeoutMs, hRequest, pfCallback, {}});
    return ERR_OK;
}

RTS_RESULT NSResolveName3(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleReply, RTS_UI32 hRequest,
                          NSResolveCallback3 pfCallback) {
    if (NameService().answer != ERR_OK) return NameService().answer;
    // The name is copied into the record, so the caller's string need not outlive the call.
    gwtest::NsCall call{gwtest::NsKind::Name, ulTimeoutMs, hRequest, pfCallback, pwszName};
    call.singleReply = ulSingleReply;
    NameService().calls.push_back(call);
    return ERR_OK;
}

RTS_RESULT NSResolveAddress3(NodeAddr addr, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback) {
    if (NameService().answer != ERR_OK) return NameService().answer;
    gwtest::NsCall call{gwtest::NsKind::Address, ulTimeoutMs, hRequest, pfCallback, {}};
    call.node = addr;
    NameService().calls.push_back(call);
    return ERR_OK;
}

RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   BlkDrvAddress* pBlkDrvAddress, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest,
                                   NSResolveCallback3 pfCallback) {
    if (NameService().answer != ERR_OK) return NameService().answer;
    gwtest::NsCall call{gwtest::NsKind::BlkDrv, ulTimeoutMs, hRequest, pfCallback, {}};
    call.blkDrvType = byBlkDrvType;
    call.flags = byFlags;
    call.bits = byAddressBits;
    call.blkDrvAddress = *pBlkDrvAddress;
    NameService().calls.push_back(call);
    return ERR_OK;
}

RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest) {
    // Recorded even when the answer is an error, unlike the resolve calls.
    NameService().adjusts.emplace_back(ulTimeoutMs, hRequest);
    return NameService().adjustAnswer;
}

RTS_RESULT ServerGenerateSessionId(RTS_UI32* pulSessionId) {
    // Not reset between tests, so ids stay distinct within the process; the first one is
    // 0x80001001.
    static RTS_UI32 counter = 0x80001000u;
    *pulSessionId = ++counter;
    return ERR_OK;
}
