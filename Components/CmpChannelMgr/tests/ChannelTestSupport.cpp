/*
 * Runs a channel client and a channel server on one node, joined by a simulated cable that tests
 * can watch, drop from, corrupt or bypass. What the router sends goes to CableSend, which only
 * queues it; Pump records each block, rewrites its addresses and hands it back to the same router
 * as if it came from another station. Run, RunUntil and OpenClient move the fake clock on and run
 * the communication cycles. The callbacks are static and find the running test through s_current,
 * so one fixture lives at a time. Start brings the components up and Stop takes them down again.
 */
#include "ChannelTestSupport.h"

#include "CmpChannelClientInternal.h"
#include "CmpChannelServerInternal.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "CmpSrvItf.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "ServiceClient.h"
#include "StationBlocks.h"
#include "SysTimeTestHooks.h"

#include <cstring>

namespace chtest {

// The router knows only kOwnStation as its address. The server and client stations are two names
// for this same node, which Pump translates; kOtherStation is not on the cable, so a test plays it
// with Inject and reads what was sent to it from the traffic.
const Words kOwnStation = {0x0A00, 0x0000, 0x0001};
const Words kServerStation = {0x0A00, 0x0000, 0x0002};
const Words kClientStation = {0x0A00, 0x0000, 0x0003};
const Words kOtherStation = {0x0A00, 0x0000, 0x0009};

namespace {

constexpr RTS_UI32 kCableHandle = 0x4242;

// Set from SetUp until TearDown has stopped the components; callbacks outside that time find null
// and do nothing.
ChannelTest* s_current = nullptr;

using velmora::test::Component;

RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) { return Component(entry).HookFunction(hook, 0, 0); }

RTS_RESULT FakeSerialNumber(char* pszSerial, RTS_SIZE* pnLength) {
    if (pszSerial != nullptr && *pnLength >= 6) memcpy(pszSerial, "SN-042", 7);
    *pnLength = 7;
    return ERR_OK;
}
RTS_RESULT FakeTargetText(RTS_WCHAR* pwsz, RTS_SIZE* pnLength) {
    // The length counts characters, not bytes: four letters and the terminator make 5, at two
    // bytes each the 10 copied. The length is set even without a buffer, so a caller can ask for
    // the size first.
    if (pwsz != nullptr && *pnLength >= 5) memcpy(pwsz, u"node", 10);
    *pnLength = 5;
    return ERR_OK;
}
// The secure channel is active only with the target identity.
RTS_RESULT OfferTargetIdentity(const char* name, RTS_VOID_FCTPTR* ppf, RTS_UI32, RTS_UI32, RTS_UI32) {
    const std::string n(name);
    // The exact name comes first because it also starts with the prefix below, which would give it
    // the wide-character function instead.
    if (n == "SysTargetGetSerialNumber") *ppf = reinterpret_cast<RTS_VOID_FCTPTR>(&FakeSerialNumber);
    else if (n.rfind("SysTargetGet", 0) == 0) *ppf = reinterpret_cast<RTS_VOID_FCTPTR>(&FakeTargetText);
    else *ppf = nullptr;
    // Unknown names succeed with a null pointer, so the null is the only sign that a function is
    // missing.
    return ERR_OK;
}

// Prepares once per program run what the tests share; the router, the service server's init hooks
// and the channel components are started anew by each Start.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        systime::testing::Reset();
        // The clock is replaced before the first hook, so no component starts out on real time.
        pal::fakeclock::Enable(1'000'000'000'000ull, false);
        ASSERT_EQ(Hook(CmpMemPool__Entry, CH_PREINIT), ERR_OK);
        ASSERT_EQ(Hook(CmpMemPool__Entry, CH_INIT), ERR_OK);
        // The event manager's own events ("event opened" among them) for the service server.
        ASSERT_EQ(Hook(CmpEventMgr__Entry, CH_INIT), ERR_OK);
        ComponentEntryRecord& secure = Component(CmpSecureChannel__Entry);
        // The lookup must be in place before the entry function and the import run, since the
        // import is what resolves the names.
        secure.CMGetAPI2 = &OfferTargetIdentity;
        CmpSecureChannel__Entry(&secure);
        secure.ImportFunctions();
        ASSERT_EQ(secure.HookFunction(CH_INIT, 0, 0), ERR_OK);
        ComponentEntryRecord& srv = Component(CmpSrv__Entry);
        srv.CMGetAPI2 = &OfferTargetIdentity;
        CmpSrv__Entry(&srv);
        srv.ImportFunctions();
    }
};
// Registered during static initialization, before the tests run; the framework owns and deletes
// the object.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

using velmora::test::OverwriteAddress;
using velmora::test::StationBlkAddr;
using velmora::test::StationRouterBlock;

// Reads the address bytewise, high byte first, so the result does not depend on the host's byte
// order: bytes 0A 00 give 0x0A00.
Words WordsOf(const PeerAddress& a) {
    Words words;
    const auto* b = reinterpret_cast<const RTS_UI8*>(a.pAddress);
    for (RTS_UI32 i = 0; i < a.ulLength && i < MAX_NODEADDR_LEN; ++i) {
        words.push_back(static_cast<RTS_UI16>((b[2 * i] << 8) | b[2 * i + 1]));
    }
    return words;
}

// Words in wire order, as a PeerAddress carries them.
struct WireAddress {
    // The peer points into this object's own bytes, so the object must outlive each use of the
    // peer, and a copy's peer would still point into the source.
    explicit WireAddress(const Words& words) : bytes(velmora::test::BytesOfWords(words)) {
        peer = PeerAddress{ADDRTYPE_ABSOLUTE, 0, static_cast<RTS_UI32>(words.size()),
                           reinterpret_cast<RTS_UI16*>(bytes.data())};
    }
    Bytes bytes;
    PeerAddress peer{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------

bool IsBlock(const CableBlock& b) {
    // Twelve bytes cover the type, flags, channel id, block number at 4 and acknowledgement at 8,
    // so BlockNr and AckNr can read without checks of their own.
    return b.protocol == RPROT_CHANNEL && b.payload.size() >= 12 && b.payload[0] == CHPKG_BLOCK;
}
bool IsAck(const CableBlock& b) {
    return b.protocol == RPROT_CHANNEL && b.payload.size() >= 8 && b.payload[0] == CHPKG_ACK;
}
bool IsKeepalive(const CableBlock& b) {
    return b.protocol == RPROT_CHANNEL && b.payload.size() >= 4 && b.payload[0] == CHPKG_KEEPALIVE;
}
// Looks at the type byte alone; whoever reads the body has to check the size first.
bool IsMeta(const CableBlock& b, RTS_UI8 type) {
    return b.protocol == RPROT_CHANNEL && !b.payload.empty() && b.payload[0] == type;
}
bool FromClient(const CableBlock& b) { return b.payload.size() >= 2 && (b.payload[1] & PTF_FROM_CLIENT) != 0; }
// 0 means no block, as numbering on a channel starts at 1.
RTS_UI32 BlockNr(const CableBlock& b) { return IsBlock(b) ? chpkg::Le32(b.payload.data() + 4) : 0; }
RTS_UI32 AckNr(const CableBlock& b) {
    // A data block carries an acknowledgement as well, at offset 8, where a pure acknowledgement
    // has it at 4.
    if (IsBlock(b)) return chpkg::Le32(b.payload.data() + 8);
    if (IsAck(b)) return chpkg::Le32(b.payload.data() + 4);
    return 0;
}

Bytes Le16(RTS_UI16 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8)}; }
Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

Bytes Meta(RTS_UI8 type, const Bytes& body, RTS_UI16 version) {
    Bytes b = {type, 0};
    const Bytes v = Le16(version);
    b.insert(b.end(), v.begin(), v.end());
    b.insert(b.end(), 4, 0);
    b.insert(b.end(), body.begin(), body.end());
    // The CRC goes in last because it covers the body too; the four zero bytes only held its
    // place. The head is 8 bytes long, so the body starts at offset 8.
    chpkg::Put32(b.data() + 4, chpkg::MetaCrc(b.data(), static_cast<RTS_UI32>(b.size())));
    return b;
}

Bytes OpenRequest(RTS_UI32 requestId, RTS_UI32 bufferSize, RTS_UI8 addressWords) {
    Bytes body = Le32(requestId);
    const Bytes size = Le32(bufferSize);
    body.insert(body.end(), size.begin(), size.end());
    // The word count and three zero bytes bring the body to 12 bytes and the whole package to 20.
    body.insert(body.end(), {addressWords, 0, 0, 0});
    return Meta(CHMETA_OPEN_REQUEST, body);
}

Bytes Close(RTS_UI8 type, RTS_UI16 channelId, RTS_UI16 reason) {
    Bytes body = Le16(channelId);
    const Bytes r = Le16(reason);
    body.insert(body.end(), r.begin(), r.end());
    return Meta(type, body);
}

// The same size and seed give the same bytes, so a test can rebuild the expected content instead
// of keeping it. A shorter pattern is the start of a longer one with the same seed.
Bytes Pattern(size_t size, RTS_UI32 seed) {
    Bytes b(size);
    RTS_UI32 x = seed * 2654435761u + 1;
    for (RTS_UI8& c : b) {
        // Unsigned arithmetic wraps by definition. The byte is taken from bits 16 to 23 because
        // the low bits of such a generator repeat quickly. With seed 0, x goes from 1 to
        // 0x41C67EA6 and the first byte is 0xC6.
        x = x * 1103515245u + 12345u;
        c = static_cast<RTS_UI8>(x >> 16);
    }
    return b;
}

Bytes ServiceRequest(const Bytes& content, RTS_UI16 service) {
    return velmora::test::ServiceClient::BuildRequest(SRVPROT_PLAIN, SRVGROUP_DEVICE, service, 0, content);
}

// Cuts off the 20 bytes of header; a shorter reply gives empty content, so a comparison fails
// instead of reading past the end.
Bytes ReplyContent(const Bytes& reply) {
    return reply.size() >= 20 ? Bytes(reply.begin() + 20, reply.end()) : Bytes{};
}

// ---------------------------------------------------------------------------------------------

void ChannelTest::SetUp() { s_current = this; }

void ChannelTest::TearDown() {
    // Must come before s_current is cleared: the components still send and raise events while they
    // shut down.
    Stop();
    s_current = nullptr;
}

void ChannelTest::Start(const std::string& configLines) {
    log_.emplace();
    // The caller's lines follow the router section, so settings for another component need their
    // own section header.
    const std::string config = "[CmpRouter]\n0.MainNet=Cable\n0.MainNet.AddressUpdateInterval=0\n" + configLines + "\n";
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "channel.cfg", config), ERR_OK);
    // Set before the hooks, so that Stop still runs when an assertion below leaves Start early.
    started_ = true;
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT_TASKS}) ASSERT_EQ(Hook(CmpRouter__Entry, hook), ERR_OK);
    // The name is the one the configuration gives as main net, and the handle is the one CableSend
    // checks.
    BlkDrvInterfaceInfo info = velmora::test::CableInterface("Cable", kCableHandle, &ChannelTest::CableSend, kOwnStation);
    ASSERT_EQ(RouterRegisterNetworkInterface2(&info, &interface_), ERR_OK);

    ASSERT_EQ(Hook(CmpSrv__Entry, CH_INIT), ERR_OK);
    ASSERT_EQ(Hook(CmpSrv__Entry, CH_INIT3), ERR_OK);
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_DEVICE, &ChannelTest::DeviceHandler), ERR_OK);

    ASSERT_EQ(Hook(CmpChannelMgr__Entry, CH_INIT2), ERR_OK);
    ASSERT_EQ(Hook(CmpChannelServer__Entry, CH_INIT2), ERR_OK);
    ASSERT_EQ(Hook(CmpChannelClient__Entry, CH_INIT2), ERR_OK);
    hClosed_ = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    hOpened_ = EventOpen(EVT_CHANNEL_OPENED, CMPID_CmpChannelServer, nullptr);
    EventRegisterCallbackFunction(hClosed_, &ChannelTest::OnClosed, 0);
    EventRegisterCallbackFunction(hOpened_, &ChannelTest::OnOpened, 0);
}

void ChannelTest::Stop() {
    // Makes a second call harmless: a test may stop the node itself, and TearDown then finds
    // nothing to do.
    if (!started_) return;
    started_ = false;
    Hook(CmpChannelClient__Entry, CH_EXIT3);
    Hook(CmpChannelServer__Entry, CH_EXIT_COMM);
    // What the ends sent on their way out shows in the traffic, undelivered.
    drop = [](const CableBlock&) { return true; };
    // Pump records a block before it asks drop, hence the traffic is complete. Replacing the
    // test's own drop matters as well: in TearDown the locals it captured by reference are gone.
    Pump();
    drop = nullptr;
    // From here on, events raised by the remaining exit hooks are no longer recorded.
    EventUnregisterCallbackFunction(hClosed_, &ChannelTest::OnClosed);
    EventUnregisterCallbackFunction(hOpened_, &ChannelTest::OnOpened);
    EventClose(hClosed_);
    EventClose(hOpened_);
    // The layers go down in the reverse order of Start: client, server, manager, services, then
    // the router they all send through.
    Hook(CmpChannelClient__Entry, CH_EXIT2);
    Hook(CmpChannelServer__Entry, CH_EXIT2);
    Hook(CmpChannelMgr__Entry, CH_EXIT2);
    ServerUnRegisterServiceHandler(SRVGROUP_DEVICE, &ChannelTest::DeviceHandler);
    Hook(CmpSrv__Entry, CH_EXIT2);
    Hook(CmpSrv__Entry, CH_EXIT);
    RouterUnregisterNetworkInterface(interface_);
    interface_ = NETWORKINTERFACE_INVALID;
    Hook(CmpRouter__Entry, CH_EXIT);
    cmpsettings::testing::CloseConfiguration();
    // Blocks sent after the last Pump must not reach the next Start. The recorded traffic stays,
    // so a test can look at it after Stop.
    cable_.clear();
    log_.reset();
}

RTS_RESULT ChannelTest::CableSend(RTS_UI32 hInterface, BlkDrvAddress, DataUnit block) {
    if (s_current == nullptr || hInterface != kCableHandle) return ERR_PARAMETER;
    // Lets a test play a driver that refuses to send; such a block is neither queued nor recorded.
    if (s_current->driverAnswer != ERR_OK) return s_current->driverAnswer;
    // Copies the block and leaves delivery to Pump, as delivering here would enter the router
    // again from within its own send.
    s_current->cable_.emplace_back(block.pData, block.pData + block.ulCount);
    return ERR_OK;
}

size_t ChannelTest::Pump() {
    size_t delivered = 0;
    // Delivered blocks can cause new ones, which join the same queue, so this runs until the cable
    // is silent; the guard ends an exchange that never does.
    for (int guard = 0; guard < 200000 && !cable_.empty(); ++guard) {
        Bytes block = cable_.front();
        cable_.pop_front();
        const RTS_UI32 size = static_cast<RTS_UI32>(block.size());
        // The buffer grows to the full block size while size keeps the real length. This has to
        // precede the address lookup, because growing may move the bytes the addresses point into.
        block.resize(ROUTER_MAX_BLOCK_SIZE);
        PeerAddress receiver{}, sender{};
        RTS_UI32 header = 0;
        if (RouterGetBlkAddresses(block.data(), size, &receiver, &sender, &header) != ERR_OK) continue;
        CableBlock seen{WordsOf(receiver), WordsOf(sender), Bytes(block.begin() + header, block.begin() + size),
                        block[3]};
        // Recorded before drop and corrupt, so the traffic shows each block as it was sent, lost
        // ones included.
        traffic_.push_back(seen);
        Words from;
        // A block for the server station must come from the client end, and the other way round.
        // The receiver therefore sees the partner's address as sender and answers to it, which
        // brings the answer back through this mapping.
        if (seen.receiver == kServerStation) {
            from = kClientStation;
        } else if (seen.receiver == kClientStation) {
            from = kServerStation;
        } else {
            continue;  // a station that is not on this cable
        }
        if (drop && drop(seen)) continue;
        // Inverts the last byte only, which leaves the block's length and headers as they were
        // when there is data behind them.
        if (corrupt && corrupt(seen)) block[size - 1] ^= 0xFF;
        OverwriteAddress(receiver, kOwnStation);
        OverwriteAddress(sender, from);
        RouterHandleData(interface_, StationBlkAddr(from), DataUnit{block.data(), size});
        ++delivered;
    }
    return delivered;
}

// The pump comes last, so what the two cycles sent, and the answers to it, arrive within the same
// call.
void ChannelTest::CommCycle() {
    Hook(CmpRouter__Entry, CH_COMM_CYCLE);
    Hook(CmpChannelMgr__Entry, CH_COMM_CYCLE);
    Pump();
}

// Time moves in whole steps, so Run(25, 10) advances 30 ms; a step of 0 would never end.
void ChannelTest::Run(RTS_UI32 ms, RTS_UI32 stepMs) {
    for (RTS_UI32 t = 0; t < ms; t += stepMs) {
        pal::fakeclock::AdvanceMs(stepMs);
        CommCycle();
    }
}

// The condition is checked before any time passes, then once per step and once more at the end;
// with 0 ms it is checked just once.
bool ChannelTest::RunUntil(const std::function<bool()>& condition, RTS_UI32 ms, RTS_UI32 stepMs) {
    Pump();
    for (RTS_UI32 t = 0; t < ms; t += stepMs) {
        if (condition()) return true;
        pal::fakeclock::AdvanceMs(stepMs);
        CommCycle();
    }
    return condition();
}

// Goes straight to the router, past the cable: drop and corrupt do not see the package, the
// traffic does not list it, and the result is the router's own. Answers wait on the cable until
// the next Pump.
RTS_RESULT ChannelTest::Inject(const Words& from, const Bytes& payload, RTS_UI8 protocol) {
    Bytes block = StationRouterBlock(kOwnStation, from, protocol, payload);
    const RTS_UI32 size = static_cast<RTS_UI32>(block.size());
    block.resize(ROUTER_MAX_BLOCK_SIZE);
    return RouterHandleData(interface_, StationBlkAddr(from), DataUnit{block.data(), size});
}

// Copies in sending order. The list only grows here, so a count from an earlier call still marks
// where the new blocks begin.
std::vector<CableBlock> ChannelTest::TrafficTo(const Words& station) const {
    std::vector<CableBlock> to;
    for (const CableBlock& b : traffic_) {
        if (b.receiver == station) to.push_back(b);
    }
    return to;
}

// ---------------------------------------------------------------------------------------------

NetClientAppInterface* ChannelTest::TestInterface() {
    // Static, so the registered pointer stays valid for as long as a channel may use it.
    static NetClientAppInterface itf{nullptr, &ChannelTest::OnReply, &ChannelTest::OnError};
    return &itf;
}

RTS_RESULT ChannelTest::OnReply(RTS_HANDLE, RTS_UI16, RTS_UI8* pData, RTS_UI32 ulSize) {
    if (s_current != nullptr) s_current->replies.emplace_back(pData, pData + ulSize);
    return ERR_OK;
}

RTS_RESULT ChannelTest::OnError(RTS_HANDLE, RTS_UI16, RTS_RESULT error) {
    if (s_current != nullptr) s_current->clientErrors.push_back(error);
    return ERR_OK;
}

RTS_UI16 ChannelTest::OpenClient(RTS_UI32 bufferSize, RTS_RESULT* pResult) {
    WireAddress server(kServerStation);
    RTS_UI32 hOpen = 0;
    RTS_RESULT result = NetClientOpenChannel(server.peer, bufferSize, &hOpen);
    RTS_UI16 handle = 0;
    // The open advances by being polled; 2000 polls of 10 ms allow it 20 seconds of simulated
    // time.
    for (int i = 0; i < 2000 && result == ERR_PENDING; ++i) {
        RTS_UI32 size = 0, flag = 0;
        result = NetClientOpenChannelResult(hOpen, &handle, &size, &flag);
        Pump();
        if (result == ERR_PENDING) {
            pal::fakeclock::AdvanceMs(10);
            CommCycle();
        }
    }
    if (pResult != nullptr) *pResult = result;
    if (result != ERR_OK) return 0;
    NetClientRegisterAppInterface(handle, TestInterface());
    return handle;
}

// The lock covers the lookup only; the pointer is good while the channel stays open, and null
// means an unknown handle.
ChannelBuffer* ChannelTest::ClientChannel(RTS_UI16 handle) {
    chcli::Lock lock;
    chcli::ClientChannel* ch = chcli::ChannelByHandle(handle);
    return ch != nullptr ? ch->pChannel : nullptr;
}

// Leaves the open pending after its request went out, so that a test can answer it by hand or let
// it time out.
RTS_UI32 ChannelTest::OpenTo(const Words& station, RTS_UI32 bufferSize) {
    WireAddress server(station);
    RTS_UI32 hOpen = 0;
    EXPECT_EQ(NetClientOpenChannel(server.peer, bufferSize, &hOpen), ERR_PENDING);
    RTS_UI16 handle = 0;
    RTS_UI32 size = 0, flag = 0;
    // The first poll sends the request.
    EXPECT_EQ(NetClientOpenChannelResult(hOpen, &handle, &size, &flag), ERR_PENDING);
    Pump();
    return hOpen;
}

std::optional<Bytes> ChannelTest::Exchange(RTS_UI16 handle, const Bytes& request, RTS_UI32 ms) {
    // The engine sends from the caller's bytes until they are acknowledged.
    static std::deque<Bytes> kept;
    kept.push_back(request);
    // A request's bytes go when the sixteenth request after it is sent, so it must be acknowledged
    // by then.
    if (kept.size() > 16) kept.pop_front();
    // Replies pile up over the test, so only growth past this count shows a new one.
    const size_t before = replies.size();
    const RTS_RESULT sent = NetClientSend(handle, kept.back().data(), static_cast<RTS_UI32>(kept.back().size()));
    EXPECT_EQ(sent, ERR_OK);
    if (sent != ERR_OK) return std::nullopt;
    if (!RunUntil([&] { return replies.size() > before; }, ms)) return std::nullopt;
    return replies.back();
}

// ---------------------------------------------------------------------------------------------

RTS_RESULT ChannelTest::DeviceHandler(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit request, DataUnit reply) {
    if (s_current == nullptr) return ERR_FAILED;
    s_current->handledOn.push_back(ulChannelId);
    // The request stays open until the test finishes it; the call has been recorded already.
    if (s_current->handling == Handling::Pending) return ERR_PENDING;
    // The answer echoes the request, cut to the room in the reply buffer.
    const RTS_UI32 size = std::min(request.ulCount, reply.ulCount);
    memcpy(reply.pData, request.pData, size);
    return ServerFinishRequest(ulChannelId, reply.pData, size);
}

void ChannelTest::OnClosed(EventParameter* p) {
    if (s_current == nullptr || p->pParameter == nullptr) return;
    const auto* param = static_cast<const EVTPARAM_ChannelClosed*>(p->pParameter);
    s_current->closedEvents.push_back(ClosedEvent{param->ulChannel, param->Reason});
}

void ChannelTest::OnOpened(EventParameter* p) {
    if (s_current == nullptr || p->pParameter == nullptr) return;
    s_current->openedEvents.push_back(static_cast<const EVTPARAM_ChannelOpened*>(p->pParameter)->ulChannel);
}

// The slot is not checked; it must be below the configured number of channels.
ChannelBuffer* ChannelTest::ServerChannel(RTS_UI32 slot) { return chsrv::g.pSlots[slot].pChannel; }
RTS_UI16 ChannelTest::ServerChannelId(RTS_UI32 slot) { return chsrv::g.pSlots[slot].channelId; }
ChannelBuffer* ChannelTest::ServerChannelById(RTS_UI32 id) {
    for (RTS_UI32 i = 0; i < chsrv::g.usMaxChannels; ++i) {
        // The state is tested along with the id, so a closed slot that still holds its old id is
        // not found; tests take null as closed.
        if (chsrv::g.pSlots[i].state == NETSERVER_SLOT_OPEN && chsrv::g.pSlots[i].channelId == id) {
            return chsrv::g.pSlots[i].pChannel;
        }
    }
    return nullptr;
}

}  // namespace chtest

// The router hands the name-service protocols to these; no name service runs here.
RTS_RESULT NSServerHandleData(RTS_HANDLE, NetworkInterfaceHandle, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit,
                              RTS_UI16) {
    return ERR_PACKET_UNHANDLED;
}
RTS_RESULT NSClientHandleData(RTS_HANDLE, NetworkInterfaceHandle, RTS_UI8, RTS_UI8, PeerAddress, PeerAddress, DataUnit,
                              RTS_UI16) {
    return ERR_PACKET_UNHANDLED;
}
