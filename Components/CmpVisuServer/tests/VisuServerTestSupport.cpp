/*
 * Runs CmpVisuServer in the test process among the other runtime components, with a peer component
 * standing in for the service server and the channel server's event. Start boots the component
 * manager from a table and then starts a fake IEC visualisation; Call passes tagged requests
 * straight to HandleVisuService and parses the reply. The visualisation moves on only when a
 * helper or test runs a cycle, so Client and Frame need a completed Start. Requests that overlap a
 * shutdown are given through RunningRequest and OutlivingRequest, which the peer runs and clears.
 */
#include "VisuServerTestSupport.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpChannelServerItf.h"
#include "PalFs.h"
#include "PeerComponent.h"
#include "PalProgram.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

namespace visusrvtest {

namespace {

// The channel server's event of closed channels, created as the channel server creates it.
RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    // Kept between hook calls, and reset after the deletion so that a second start in the same
    // process begins with no event.
    static RTS_HANDLE s_hClosed = RTS_INVALID_HANDLE;
    if (ulHook == CH_INIT2) s_hClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    // Runs the request that was still going when the handler was unregistered, at this later stage
    // of the shutdown and before the event is deleted. It is cleared afterwards so that the next
    // shutdown doesn't run it again.
    if (ulHook == CH_EXIT2 && OutlivingRequest()) {
        OutlivingRequest()();
        OutlivingRequest() = nullptr;
    }
    if (ulHook == CH_EXIT2 && s_hClosed != RTS_INVALID_HANDLE) {
        EventDelete(s_hClosed);
        s_hClosed = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

// The service server as far as CmpVisuServer binds it: the group's handler is kept, and an
// unregistration runs what the test gave for a request still running in the handler (the real
// server waits for such a request before it answers).
PFServiceHandler s_registered = nullptr;
RTS_RESULT ServerRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler) {
    if (ulServiceGroup == SRVGROUP_VISU) s_registered = pfHandler;
    return ERR_OK;
}
RTS_RESULT ServerUnRegisterServiceHandler(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler) {
    // Only the handler that was registered for the group can be removed; anything else leaves the
    // registration as it was.
    if (ulServiceGroup != SRVGROUP_VISU || pfHandler != s_registered) return ERR_NO_OBJECT;
    // The request runs while the handler still counts as registered, and is finished before the
    // answer is given.
    if (RunningRequest()) RunningRequest()();
    RunningRequest() = nullptr;
    s_registered = nullptr;
    // A waiting OutlivingRequest turns the answer into a timeout, as if the request hadn't
    // finished in time. PeerHook runs it later.
    return OutlivingRequest() ? ERR_TIMEOUT : ERR_OK;
}
RTS_RESULT ServerFinishRequest(RTS_UI32, RTS_UI8*, RTS_UI32) { return ERR_OK; }

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, 0x7E57,
                                    {VELMORA_PEER_ROW(ServerRegisterServiceHandler),
                                     VELMORA_PEER_ROW(ServerUnRegisterServiceHandler), VELMORA_PEER_ROW(ServerFinishRequest)},
                                    &PeerHook);
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysTask", SysTask__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"ChannelServerEvents", PeerEntry, 0},
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
    {"CmpVisuServer", CmpVisuServer__Entry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

// A reference to a static, so the test can assign the function and the peer can run it. An empty
// function means no request is pending.
std::function<void()>& RunningRequest() {
    static std::function<void()> request;
    return request;
}

std::function<void()>& OutlivingRequest() {
    static std::function<void()> request;
    return request;
}

std::optional<Tag> Reply::Find(RTS_UI32 id) const {
    for (const Tag& t : tags) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
Bytes Words(std::initializer_list<RTS_UI32> words) {
    Bytes bytes;
    for (RTS_UI32 w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<RTS_UI8>(w >> (8 * i)));
    }
    return bytes;
}

void VisuServerTest::SetUp() {
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
}

// The components shut down while the device root still points to the test's directory; only then
// is the root reset.
void VisuServerTest::TearDown() {
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
}

void VisuServerTest::Start(const std::string& config) {
    // The given text lands inside the SysFile section unless it opens a section of its own.
    dir_.write("VelmoraControl.cfg", "[SysFile]\n" + config);
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0), ERR_OK);
    // Set as soon as the component manager is up, so that TearDown shuts it down even when one of
    // the checks below ends Start early.
    running_ = true;
    RTS_RESULT result = ERR_FAILED;
    auto* server = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpVisuServer", &result));
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(server->State, CM_STATE_READY);
    ASSERT_TRUE(velmora::test::FakeIecVisu::PrepareDownload(kApp));
    visu_ = std::make_unique<velmora::test::FakeIecVisu>(velmora::test::FakeIecVisu::Options{.application = kApp});
    ASSERT_TRUE(visu_->Start(false));
}

void VisuServerTest::Stop() {
    // The visualisation goes first, while the components it works with are still there.
    visu_.reset();
    CMExit();
    running_ = false;
}

Reply VisuServerTest::Call(RTS_UI16 service, const Bytes& content, RTS_UI32 replySize, RTS_UI32 channel) {
    ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_VISU, service, 0,
                         static_cast<RTS_UI32>(content.size()), 0, 0};
    Bytes request = content;
    request.push_back(0);  // never empty memory
    // Rounded up to whole words plus one, so a reply size of 0 still has memory: 0 gives 1 word,
    // 4095 gives 1025.
    std::vector<RTS_UI32> space((replySize + 3) / 4 + 1);
    DataUnit reply{reinterpret_cast<RTS_UI8*>(space.data()), replySize};
    Reply r;
    r.result = HandleVisuService(channel, &header, request.data(), static_cast<RTS_UI32>(content.size()), &reply);
    r.content.assign(reply.pData, reply.pData + reply.ulCount);
    // The raw bytes are kept as well, so a test can examine a reply that doesn't parse.
    r.wellFormed = velmora::test::ParseTags(r.content, &r.tags);
    return r;
}

VishClientId VisuServerTest::Client(RTS_UI32 channel) {
    const Reply reply = Call(SRV_VISU_REGISTERCLIENT, TagBuilder().Text(1, kApp).Build(), 4096, channel);
    const auto id = reply.Find(1);
    EXPECT_TRUE(id);
    if (!id) return VISH_NO_CLIENT;
    const auto client = static_cast<VishClientId>(id->U32());
    // Nothing takes the client over in the background. This one cycle does it, after which the
    // visualisation knows the client under an id above 0.
    visu_->RunCycle();
    EXPECT_GT(visu_->IecClientId(client), 0);
    return client;
}

void VisuServerTest::Frame(VishClientId client, RTS_UI32 bytes) {
    // One command of the whole size: its head and a payload counting up.
    visu_->Publish(visu_->IecClientId(client), [bytes](VisuPaintWriter* w) {
        // The loop starts at 8 because the head counts towards the size: 12 bytes give the payload
        // 08 09 0A 0B. Values wrap after FF, so the byte at offset 256 is 00 again.
        VisuPaintBegin(w, 4);
        for (RTS_UI32 i = 8; i < bytes; ++i) VisuPaintU8(w, static_cast<RTS_UI8>(i));
        VisuPaintEnd(w);
    });
    visu_->RunCycle();
}

Bytes VisuServerTest::PaintRequest(VishClientId client, RTS_I32 type, RTS_UI32 continuation) {
    TagBuilder b;
    // The two middle words, the event's parameters, are always zero here. The continuation tag is
    // added only for a number other than 0.
    b.Begin(TAG_VISU_GETPAINTDATA).Data(TAG_VISU_EVENT, Words({static_cast<RTS_UI32>(type), 0, 0, static_cast<RTS_UI32>(client)}));
    if (continuation != 0) b.U32(TAG_VISU_CONTINUATION, continuation);
    return b.End().Build();
}

// Other components write to the same log, so entries with this text count only when CmpVisuServer
// wrote them.
std::vector<LogEntry> VisuServerTest::Logged(const std::string& text) const {
    std::vector<LogEntry> found;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        if (e.CmpId == CMPID_CmpVisuServer) found.push_back(e);
    }
    return found;
}

}  // namespace visusrvtest
