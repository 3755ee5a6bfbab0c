// The online services of group 11 through the service server, as a channel delivers them: a
// scan paged over several requests, identify and nominate with the parameters a client sends,
// requests whose tags do not hold what they announce, and the access check.
#include "IoMgrTestSupport.h"

#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "FakeClockTicker.h"
#include "PeerComponent.h"
#include "ServiceClient.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
// Declared by hand with C linkage so that SetUp can pass both entries to Start, next to PeerEntry.
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
}

using namespace iotest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kChannel = 5;
// The one session the fake user manager lets through. Call uses it unless a test passes another,
// as the access test does with 0x80000999.
constexpr RTS_UI32 kSession = 0x80000321u;
constexpr RTS_UI16 kTypeModule = 40;

// The user manager as the test wants it: refuses sessions other than kSession.
RTS_UI32 g_refusedRights = 0;
// Decides by session and object name alone: kSession gets any rights it asks for on "Device". The
// rights mask is stored only on a refusal, so g_refusedRights holds what the last refused request
// asked for.
RTS_RESULT FakeHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    if (ulSessionId != kSession || strcmp(pszObject, "Device") != 0) {
        g_refusedRights = ulRights;
        return ERR_ACCESS_DENIED;
    }
    return ERR_OK;
}
// Packs the refusal into bytes 0 to 3 and the rights into bytes 4 to 7 of a single tag 0x20. The
// access test reads them back with U32() and U32(4), so the two offsets must stay in step with it.
RTS_RESULT FakeAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT refusal, const char*, RTS_UI32 ulRights, RTS_UI32) {
    RTS_UI8 block[8] = {};
    memcpy(block, &refusal, 4);
    memcpy(block + 4, &ulRights, 4);
    return BTagWriteSingleTag(pWriter, 0x20, BTAG_ALIGN_4_0, 0, block, sizeof(block));
}
// Exports the two fakes under the user manager's function names, which is how the access check of
// the services ends up in this test.
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(
        pRecord, 0x7E20,
        {ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&FakeHasAccessRights), "UserMgrHasAccessRights", 0, 0},
         ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&FakeAddOnlineAccessError), "UserMgrAddOnlineAccessError", 0, 0}});
}

class IoMgrService : public IoMgrTest {
protected:
    void SetUp() override {
        fakechannel::Reset();
        Start("", {{"CmpSecureChannel", CmpSecureChannel__Entry, 0}, {"CmpSrv", CmpSrv__Entry, 0}, {"Peer", PeerEntry, 0}});
        driver_.offers62 = true;
        driver_.Register();
        // Three connectors: index 0 has type 1, indexes 1 and 2 have type 40 and belong to the
        // driver. A request counts instances within a type, so type 40 with instance 1 means
        // connectors[2].
        config_.Add(1);
        config_.Add(kTypeModule, driver_.object());
        config_.Add(kTypeModule, driver_.object());
        config_.Link();
        ASSERT_EQ(Configure(config_), ERR_OK);
        // Each scanned module points at the same two parameters, whose value lies in the record
        // itself. Both arrays are fixture members, so they outlive the paging requests that still
        // read them.
        for (auto& p : scanParameters_) p = IoConfigParameter{7, 0x0BADF00D, 4, 32, IO_PARAMETER_FLAG_INPLACE, 0};
        for (auto& m : modules_) m = IoConfigConnector{4711, 0, 0, nullptr, 2, scanParameters_, nullptr};
    }

    // Sends one request through the secure channel and service servers and returns the decoded
    // reply. The channel is opened anew each time with replySpace plus the header bytes, so
    // replySpace limits the content alone. What a scan left unsent survives this reopening, and
    // the paging test depends on that.
    ServiceReply Call(RTS_UI16 service, const Bytes& content, RTS_UI32 replySpace = 4096,
                      RTS_UI32 session = kSession) {
        fakechannel::Open(kChannel, replySpace + velmora::test::kServiceHeaderBytes);
        fakechannel::SetSession(kChannel, session);
        velmora::test::DirectTransport transport(kChannel, &fakechannel::Receive, &SecChServerHandleRequest,
                                                 &fakechannel::Sent);
        velmora::test::ServiceClient client(transport);
        return client.CallAs(session, SRVGROUP_IOMGR, service, content);
    }

    // Lays out type (2 bytes), instance (4) and word (4), low byte first, then the tail.
    // Address(40, 1, 1, {3, 0}) gives 28 00, 01 00 00 00, 01 00 00 00, 03 00. A scan reads its
    // options from the tail; for identify and nominate the word announces the number of
    // parameters.
    static Bytes Address(RTS_UI16 type, RTS_UI32 instance, RTS_UI32 word, const Bytes& tail = {}) {
        Bytes b{static_cast<RTS_UI8>(type), static_cast<RTS_UI8>(type >> 8)};
        for (RTS_UI32 v : {instance, word}) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
        }
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
    // Builds an 8-byte head of id, bit size and type, low byte first, with the value behind it.
    // The bit size is not compared with the length of the value, which lets a test announce more
    // than it sends.
    static Bytes Parameter(RTS_UI32 id, RTS_UI16 bitSize, RTS_UI16 type, const Bytes& value) {
        Bytes b;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(id >> (8 * i)));
        b.insert(b.end(), {static_cast<RTS_UI8>(bitSize), static_cast<RTS_UI8>(bitSize >> 8), static_cast<RTS_UI8>(type),
                           static_cast<RTS_UI8>(type >> 8)});
        b.insert(b.end(), value.begin(), value.end());
        return b;
    }
    // Counts top-level tags only; what is nested in a module does not add to the number.
    static size_t Modules(const ServiceReply& reply) {
        size_t n = 0;
        for (const Tag& t : reply.tags) n += t.id == IOMGR_TAG_MODULE;
        return n;
    }
    // Gives -1 without a result tag. U16 cannot yield that, so a missing result never passes for 0
    // or for an error code.
    static int Result(const ServiceReply& reply) {
        const Tag* t = reply.Find(IOMGR_TAG_RESULT);
        return t != nullptr ? t->U16() : -1;
    }

    // The driver answers its scans with count modules and the result, counting the calls.
    void AnswerScans(int32_t count, RTS_UI32 result) {
        // Count and result are captured by value because the hook runs long after AnswerScans has
        // returned. It hands out modules_ itself, so count must not exceed its 64 entries.
        driver_.onScan = [this, count, result](IoConfigConnector*, IoConfigConnector** pp, int32_t* pn) -> RTS_UI32 {
            ++scans_;
            *pp = modules_;
            *pn = count;
            return result;
        };
    }

    FakeDriver driver_;
    Configuration config_;
    IoConfigParameter scanParameters_[2];
    IoConfigConnector modules_[64];
    // Driver scans since the fixture was built, not since the last AnswerScans: a test that has
    // already scanned sets it back to 0 before it counts.
    int scans_ = 0;
};

TEST_F(IoMgrService, AScanIsPagedOverSeveralRequests) {
    const Bytes scan = TagBuilder().Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 1, 1, {3, 0})).End().Build();
    // The size one module takes in a reply.
    AnswerScans(2, ERR_OK);
    ServiceReply reply = Call(IOMGR_SRV_SCAN_MODULES, scan);
    ASSERT_EQ(Modules(reply), 2u);
    EXPECT_EQ(Result(reply), 0);
    EXPECT_EQ(config_.connectors[2].Options, 3) << "the request's options";
    // The distance between the starts of two neighbouring modules is the full size of one, its
    // head and nested tags included. The reply spaces below are computed from it, so they follow a
    // change of the tag layout.
    const RTS_UI32 module = reply.tags[1].position - reply.tags[0].position;
    const Tag& first = reply.tags[0];
    ASSERT_NE(first.Find(IOMGR_TAG_MODULE_INFO), nullptr);
    EXPECT_EQ(first.Find(IOMGR_TAG_MODULE_INFO)->U16(), 4711);
    EXPECT_EQ(first.Find(IOMGR_TAG_MODULE_INFO)->U32(2), 2u);
    ASSERT_NE(first.Find(IOMGR_TAG_PARAMETER), nullptr);
    // Offset 8 lies behind id, bit size and type, the same head that Parameter() builds.
    EXPECT_EQ(first.Find(IOMGR_TAG_PARAMETER)->U32(8), 0x0BADF00Du);

    // 40 modules, room for 15 a reply (and the result behind them): 15, 15, 10, all pending.
    AnswerScans(40, ERR_PENDING);
    scans_ = 0;
    // The spare half module keeps the page at 15 without an exact fit, as it is too little for a
    // sixteenth.
    const RTS_UI32 space = 15 * module + 26 + module / 2;
    // The third page empties the list of 40 but still reports pending, because that was the
    // driver's own answer: the client has to ask once more.
    for (size_t expected : {15u, 15u, 10u}) {
        reply = Call(IOMGR_SRV_SCAN_MODULES, scan, space);
        EXPECT_EQ(Modules(reply), expected);
        EXPECT_EQ(Result(reply), ERR_PENDING);
    }
    // Pages two and three came from the modules kept after the first request, not from new scans.
    EXPECT_EQ(scans_, 1);
    // The fourth asks the driver again; this time it has its last page.
    AnswerScans(3, ERR_OK);
    reply = Call(IOMGR_SRV_SCAN_MODULES, scan, space);
    EXPECT_EQ(scans_, 2);
    EXPECT_EQ(Modules(reply), 3u);
    EXPECT_EQ(Result(reply), 0);

    // A reply without room for one module.
    AnswerScans(2, ERR_OK);
    // Exactly one module's size leaves nothing for the result behind it, so the module is held
    // back and the reply carries the error alone.
    reply = Call(IOMGR_SRV_SCAN_MODULES, scan, module);
    EXPECT_EQ(Modules(reply), 0u);
    EXPECT_EQ(Result(reply), ERR_BUFFERSIZE);
}

// The modules a scan left unsent belong to the driver's answer: once the driver is gone, they
// are never sent, and a driver registered again under the same object is asked afresh.
TEST_F(IoMgrService, AnUnregisteredDriverLeavesNoScanBehind) {
    const Bytes scan = TagBuilder().Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 0, 0)).End().Build();
    AnswerScans(2, ERR_OK);
    const ServiceReply two = Call(IOMGR_SRV_SCAN_MODULES, scan);
    ASSERT_EQ(Modules(two), 2u);
    const RTS_UI32 module = two.tags[1].position - two.tags[0].position;
    // A pending answer of 40 modules, one page of it sent.
    AnswerScans(40, ERR_PENDING);
    scans_ = 0;
    // Room for two modules, so 38 of the 40 are still waiting when the driver goes.
    EXPECT_EQ(Result(Call(IOMGR_SRV_SCAN_MODULES, scan, 2 * module + 26)), ERR_PENDING);
    EXPECT_EQ(scans_, 1);
    ASSERT_EQ(IoMgrUnregisterInstance(driver_.object()), ERR_OK);
    driver_.Register();
    // A leftover sent by mistake would now show type 0xDEAD in place of 4712, and the module count
    // would differ from 1 as well.
    for (auto& m : modules_) m.Type = 0xDEAD;  // the old answer is no longer the driver's
    IoConfigConnector fresh{4712, 0, 0, nullptr, 0, nullptr, nullptr};
    driver_.onScan = [&](IoConfigConnector*, IoConfigConnector** pp, int32_t* pn) -> RTS_UI32 {
        ++scans_;
        *pp = &fresh;
        *pn = 1;
        return ERR_OK;
    };
    const ServiceReply reply = Call(IOMGR_SRV_SCAN_MODULES, scan);
    EXPECT_EQ(scans_, 2) << "the driver is asked again";
    ASSERT_EQ(Modules(reply), 1u);
    ASSERT_NE(reply.tags[0].Find(IOMGR_TAG_MODULE_INFO), nullptr);
    EXPECT_EQ(reply.tags[0].Find(IOMGR_TAG_MODULE_INFO)->U16(), 4712);
    EXPECT_EQ(Result(reply), 0);
}

// The connectors lie in the configuration application's memory, which goes once it has handed
// over an empty list: that hand-over waits for a scan that still reads its connector, however
// long the scan takes. Here the scan lasts seconds of the runtime's clock (jumped ahead), longer
// than any bound a wait could have, and the hand-over says in the log that it waits.
TEST_F(IoMgrService, TheConfigurationIsHandedBackOnlyAfterTheRequestThatReadsIt) {
    // The clock starts one second ahead and runs on with real time; the loop below adds its jumps
    // to that.
    velmora::test::StartFakeClockFollowingRealTime(pal::ClockNs() + 1'000'000'000ull);
    const Bytes scan = TagBuilder().Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 0, 0)).End().Build();
    // These flags are shared between the client, application and test threads, hence atomic.
    // handedBackWhileScanning can be a plain bool: the client thread writes it and the test reads
    // it only after the join.
    std::atomic<bool> scanning{false}, release{false}, handedBack{false};
    bool handedBackWhileScanning = false;
    driver_.onScan = [&](IoConfigConnector*, IoConfigConnector** pp, int32_t* pn) -> RTS_UI32 {
        scanning = true;
        Eventually([&] { return release.load(); }, 60000);
        // Sampled inside the driver call, the last moment at which the connector is surely still
        // in use.
        handedBackWhileScanning = handedBack.load();
        *pp = modules_;
        *pn = 1;
        return ERR_OK;
    };
    ServiceReply reply;
    // The request needs its own thread, since the driver does not return before release is set.
    std::thread client([&] { reply = Call(IOMGR_SRV_SCAN_MODULES, scan); });
    // The hand-over may start only once the driver is inside its scan; earlier there might be no
    // reader to wait for.
    ASSERT_TRUE(Eventually([&] { return scanning.load(); }));
    std::thread application([&] {
        iomgrupdateconfiguration_struct empty{nullptr, 0, 0};
        iomgrupdateconfiguration(&empty);
        handedBack = true;
    });
    const auto waiting = [] { return Logged("waiting for a request that still reads") > 0; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    RTS_UI32 scannedMs = 0;
    // Ends at the log line, at a hand-over that came too early, or after 30 seconds of the steady
    // clock. Each round jumps 500 ms, and the short wait after it lets the application thread
    // react.
    while (!handedBack.load() && !waiting() && std::chrono::steady_clock::now() < deadline) {
        pal::fakeclock::AdvanceMs(500);
        scannedMs += 500;
        Eventually([&] { return handedBack.load(); }, 20);
    }
    // Has to be checked before release is set, because from then on the hand-over is free to
    // finish.
    EXPECT_FALSE(handedBack.load()) << "handed back while the scan reads it, after " << scannedMs << " ms";
    EXPECT_TRUE(waiting());
    release = true;
    client.join();
    application.join();
    EXPECT_FALSE(handedBackWhileScanning);
    EXPECT_EQ(Modules(reply), 1u);
    EXPECT_EQ(Result(reply), 0);
}

TEST_F(IoMgrService, UnknownModulesAndServices) {
    const Bytes unknown = TagBuilder().Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(99, 0, 0)).End().Build();
    // The same unknown module is reported in two ways: a scan fails as a whole service, while
    // identify answers with a result tag.
    EXPECT_EQ(Call(IOMGR_SRV_SCAN_MODULES, unknown).Error(), ERR_IOMGR_NO_MODULE);
    EXPECT_EQ(Result(Call(IOMGR_SRV_IDENTIFY, unknown)), ERR_IOMGR_NO_MODULE);
    EXPECT_EQ(Call(4, unknown).Error(), ERR_SERVICE_NOT_SUPPORTED);
    const ServiceReply empty = Call(IOMGR_SRV_SCAN_MODULES, TagBuilder().U32(4, 1).Build());
    EXPECT_TRUE(empty.received);
    EXPECT_TRUE(empty.content.empty()) << "without a module address no tags";
}

TEST_F(IoMgrService, IdentifyAndNominateReachTheDriverWithTheParametersSent) {
    std::vector<IoDrvInstance*> unused;
    std::vector<std::vector<IoConfigParameter>> seen;
    std::vector<std::vector<Bytes>> values;
    // Copies the parameters and their bytes during the call, so the checks below do not depend on
    // the connector after the driver has returned.
    auto record = [&](IoConfigConnector* c) -> RTS_UI32 {
        seen.emplace_back(c->pParameters, c->pParameters + c->NumParameters);
        std::vector<Bytes> v;
        for (RTS_UI32 i = 0; i < c->NumParameters; ++i) {
            const IoConfigParameter& p = c->pParameters[i];
            // With the pointer flag Value is the address of the bytes, otherwise the bytes are
            // those of Value itself.
            const auto* bytes = (p.Flags & IO_PARAMETER_FLAG_POINTER) != 0 ? reinterpret_cast<const RTS_UI8*>(p.Value)
                                                                           : reinterpret_cast<const RTS_UI8*>(&p.Value);
            // Bits are rounded up to whole bytes: 16 bits give 23 / 8 = 2, 64 bits give 71 / 8 =
            // 8. The 6 for type 16 is "hello" with its closing zero.
            v.emplace_back(bytes, bytes + (p.Type == 16 ? 6 : (p.BitSize + 7) / 8));
        }
        values.push_back(v);
        EXPECT_EQ(c->hIoDrv, driver_.object());
        EXPECT_EQ(c->Type, kTypeModule);
        return ERR_OK;
    };
    // One recorder serves both services, so seen[0] is the identify call and seen[1] the nominate
    // call.
    driver_.onIdentify = record;
    driver_.onNominate = record;
    const Bytes request = TagBuilder()
                              .Begin(IOMGR_TAG_MODULE)
                              .Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 0, 3))
                              .Data(IOMGR_TAG_PARAMETER, Parameter(1, 16, 3, {0x34, 0x12, 0, 0}))
                              .Data(IOMGR_TAG_PARAMETER, Parameter(2, 64, 5, {1, 2, 3, 4, 5, 6, 7, 8}))
                              .Data(IOMGR_TAG_PARAMETER, Parameter(3, 48, 16, {'h', 'e', 'l', 'l', 'o', 0}))
                              .End()
                              .Build();
    EXPECT_EQ(Result(Call(IOMGR_SRV_IDENTIFY, request)), 0);
    EXPECT_EQ(Result(Call(IOMGR_SRV_NOMINATE, request)), 0);
    ASSERT_EQ(seen.size(), 2u);
    for (size_t call = 0; call < 2; ++call) {
        ASSERT_EQ(seen[call].size(), 3u);
        EXPECT_EQ(seen[call][0].Flags, 0x34u);
        EXPECT_EQ(seen[call][1].Flags, 0x32u);
        EXPECT_EQ(seen[call][2].Flags, 0x32u);
        // Four bytes were sent for this parameter, but its 16 bits cover only the first two.
        EXPECT_EQ(values[call][0], (Bytes{0x34, 0x12}));
        EXPECT_EQ(values[call][1], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(values[call][2], (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
    }
}

// The records are as many as the request holds (at most as many as it announces), and a value
// must lie inside its tag.
TEST_F(IoMgrService, ParametersMustHoldWhatTheyAnnounce) {
    std::vector<RTS_UI32> counts;
    driver_.onIdentify = [&](IoConfigConnector* c) -> RTS_UI32 {
        counts.push_back(c->NumParameters);
        return ERR_OK;
    };
    // Takes the announced number apart from the list, so that the two can disagree.
    auto request = [&](RTS_UI32 announced, const std::vector<Bytes>& parameters) {
        TagBuilder b;
        b.Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 0, announced));
        for (const Bytes& p : parameters) b.Data(IOMGR_TAG_PARAMETER, p, 0, false);
        return b.End().Build();
    };
    const Bytes word = Parameter(1, 16, 3, {1, 0, 0, 0});
    // The smaller number wins both times: 0xFFFFFFFF announced with one sent gives 1, and 1
    // announced with three sent gives 1.
    EXPECT_EQ(Result(Call(IOMGR_SRV_IDENTIFY, request(0xFFFFFFFFu, {word}))), 0);
    EXPECT_EQ(Result(Call(IOMGR_SRV_IDENTIFY, request(1, {word, word, word}))), 0);
    EXPECT_EQ(counts, (std::vector<RTS_UI32>{1, 1}));
    // In turn: 64 bits announced over 4 bytes, a 48-bit text of 4 bytes with no closing zero, a
    // type 17 value with no zero pair at its end, and a tag shorter than the 8-byte head.
    for (const Bytes& bad : {Parameter(2, 64, 5, {1, 2, 3, 4}), Parameter(3, 48, 16, {'a', 'b', 'c', 'd'}),
                             Parameter(4, 16, 17, {'a', 0, 'b', 0}), Bytes{1, 0, 0}}) {
        EXPECT_EQ(Result(Call(IOMGR_SRV_IDENTIFY, request(1, {bad}))), ERR_PARAMETER);
    }
    EXPECT_EQ(counts.size(), 2u) << "the driver never saw them";
}

TEST_F(IoMgrService, ASessionWithoutTheRightsGetsTheAccessErrorAlone) {
    AnswerScans(2, ERR_OK);
    // Identify fails the test on the spot if it gets through; for the scan, the zero count at the
    // end shows the same.
    driver_.onIdentify = [&](IoConfigConnector*) -> RTS_UI32 {
        ADD_FAILURE() << "the driver was called";
        return ERR_OK;
    };
    const Bytes scan = TagBuilder().Begin(IOMGR_TAG_MODULE).Data(IOMGR_TAG_MODULE_ADDRESS, Address(kTypeModule, 0, 0)).End().Build();
    const RTS_UI32 other = 0x80000999u;
    ServiceReply reply = Call(IOMGR_SRV_SCAN_MODULES, scan, 4096, other);
    EXPECT_EQ(g_refusedRights, IOMGR_RIGHTS_SCAN);
    // A single tag means that neither a module nor a result tag stands beside the access error.
    ASSERT_EQ(reply.tags.size(), 1u);
    EXPECT_EQ(reply.tags[0].id, 0x20u);
    EXPECT_EQ(reply.tags[0].U32(), ERR_ACCESS_DENIED);
    // The scan's content serves for identify too: the address has the same layout, and its word 0
    // announces no parameters.
    reply = Call(IOMGR_SRV_IDENTIFY, scan, 4096, other);
    EXPECT_EQ(g_refusedRights, IOMGR_RIGHTS_IDENTIFY);
    ASSERT_EQ(reply.tags.size(), 1u);
    EXPECT_EQ(reply.tags[0].U32(4), IOMGR_RIGHTS_IDENTIFY);
    EXPECT_EQ(scans_, 0);
}

}  // namespace
