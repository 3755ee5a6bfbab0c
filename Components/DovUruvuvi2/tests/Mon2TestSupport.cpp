/*
 * Runs the runtime once for the whole test program and gives tests the means to talk to it:
 * builders for request bytes, parsers for replies and a peer component that records what reaches
 * it. A global test environment starts the components, loads App1 and publishes both through
 * TheRuntime(). Client() then opens channels on demand, and requests go through a direct transport
 * into the service server. The fakes and event callbacks share one PeerState under its mutex,
 * which tests set up beforehand and inspect afterwards. Because runtime, channels and peer state
 * outlive a single test, ResetPeer() has to separate one test from the next.
 */
#include "Mon2TestSupport.h"

#include "AccessErrorBlock.h"
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "DebugOutCapture.h"
#include "FakeChannelServer.h"
#include "PalLowMap.h"
#include "PeerComponent.h"

#include <cstring>

namespace mon2test {

namespace {

// --- the peer: stands in for the force component, the I/O manager and the user manager, and
// subscribes to the write and force events ------------------------------------------------------

RTS_RESULT FakeAddForce(ApplicationRecord*, AppForceVarRef* pRef, AppForceValue* pValue) {
    // The call is recorded even when forceResult is an error, so a test can check both the attempt
    // and the handling of the failure.
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    ForceCall call{true, *pRef, *pValue, {}, 0};
    // For a pointer value only the address sits in pValue, so the bytes behind it are copied now,
    // pRef->Size of them. A test can then compare them after the caller's buffer has changed or
    // gone.
    if (pValue->IsPointer != 0) {
        const auto* bytes = static_cast<const RTS_UI8*>(pValue->pValue);
        call.referenced.assign(bytes, bytes + pRef->Size);
    }
    p.forces.push_back(call);
    return p.forceResult;
}

RTS_RESULT FakeReleaseForce(ApplicationRecord*, AppForceVarRef* pRef, RTS_UI32 bRestore) {
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    p.forces.push_back(ForceCall{false, *pRef, {}, {}, bRestore});
    return p.forceResult;
}

// Accepts a byte-aligned range that stays inside the four parameter bytes, with the bit count
// rounded up to whole bytes. 12 bits at offset 16 give 2 + 2 = 4 and pass; at offset 24 they give
// 3 + 2 = 5 and are refused.
bool IsTheParameter(RTS_UI16 type, RTS_UI32 instance, RTS_UI32 id, RTS_UI32 bits, RTS_UI32 offset) {
    return type == 7 && instance == 1 && id == 3 && offset % 8 == 0 && offset / 8 + (bits + 7) / 8 <= 4;
}

RTS_RESULT FakeReadParameter(RTS_UI16 type, RTS_UI32 instance, RTS_UI32 id, void* pData, RTS_UI32 bits, RTS_UI32 offset) {
    if (!IsTheParameter(type, instance, id, bits, offset)) return ERR_PARAMETER;
    // Whole bytes are copied even for a partial bit count: 12 bits fill two bytes of pData, so the
    // caller's buffer must have room for the rounded size.
    memcpy(pData, Peer().ioParameter + offset / 8, (bits + 7) / 8);
    return ERR_OK;
}

RTS_RESULT FakeWriteParameter(RTS_UI16 type, RTS_UI32 instance, RTS_UI32 id, void* pData, RTS_UI32 bits,
                              RTS_UI32 offset) {
    // Rounding down to the byte lets single-bit writes through, which the read side refuses:
    // offset 13 is checked as 8. The offset is not recorded, and ioParameter keeps its bytes, so a
    // later read does not return what was written.
    if (!IsTheParameter(type, instance, id, bits, offset & ~7u)) return ERR_PARAMETER;
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    const auto* bytes = static_cast<const RTS_UI8*>(pData);
    p.ioWritten.assign(bytes, bytes + (bits + 7) / 8);
    return ERR_OK;
}

RTS_RESULT FakeHasAccessRights(const char*, RTS_UI32 ulSessionId, RTS_UI32) {
    return ulSessionId == kRefusedSession ? ERR_ACCESS_DENIED : ERR_OK;
}

RTS_RESULT FakeAddAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject, RTS_UI32 ulRights,
                              RTS_UI32) {
    return velmora::test::WriteAccessErrorBlock(pWriter, result, pszObject, ulRights);
}

// Serves all four events and tells the two parameter structures apart by usParamId alone. A
// refusal is written back into the sender's structure, which is how it reaches the component that
// raised the event.
void OnMonitoringEvent(EventParameter* pParam) {
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    EventSeen seen{};
    seen.eventId = pParam->EventId;
    seen.paramId = pParam->usParamId;
    if (pParam->usParamId == MON2EVT_PARAMID_WRITE) {
        auto* write = static_cast<Mon2WriteEventParam*>(pParam->pParameter);
        // Copied before Deny is set, so the record shows the event as it arrived and not the
        // peer's own answer.
        seen.write = *write;
        if (p.denyEvent == pParam->EventId) {
            write->Deny = 1;
            write->CmpIdDenier = kPeerCmpId;
        }
    } else {
        auto* force = static_cast<Mon2ForceEventParam*>(pParam->pParameter);
        seen.force = *force;
        // The force parameter holds only a pointer to the variable reference. Tests should read
        // this copy, since the pointer in seen.force may no longer be valid once the callback has
        // returned.
        seen.ref = *force->pVarRef;
        if (p.denyEvent == pParam->EventId) {
            force->Deny = 1;
            force->CmpIdDenier = kPeerCmpId;
        }
    }
    p.events.push_back(seen);
}

void OnOperationQuery(EventParameter* pParam) {
    auto* query = static_cast<CMOperationQuery*>(pParam->pParameter);
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    if (query->CmpId != CMPID_CmpApp) return;
    // Recorded before the refusal is decided, so askedOps holds permitted and refused operations
    // alike.
    p.askedOps.push_back(query->OperationId);
    for (RTS_UI32 op : p.disabledOps) {
        if (op == query->OperationId) {
            query->bDisabled = 1;
            query->DisablingCmpId = kPeerCmpId;
        }
    }
}

constexpr RTS_UI32 kEvents[] = {MON2EVT_PREPARE_WRITE, MON2EVT_WRITE_DONE, MON2EVT_PREPARE_FORCE, MON2EVT_FORCE_DONE};
std::vector<RTS_HANDLE> g_opened;
RTS_HANDLE g_query = RTS_INVALID_HANDLE;

// Subscribes in CH_INIT3 and undoes it in CH_EXIT3; other hooks just succeed. A monitoring event
// that cannot be opened fails the start, because tests would otherwise wait for events that never
// come. Handles opened before such a failure stay in g_opened for the exit hook.
RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) {
        for (RTS_UI32 id : kEvents) {
            RTS_HANDLE h = EventOpen(id, MON2_EVENT_PROVIDER, nullptr);
            if (h == RTS_INVALID_HANDLE) return ERR_FAILED;
            EventRegisterCallbackFunction(h, OnMonitoringEvent, 0);
            g_opened.push_back(h);
        }
        g_query = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
        // Unlike the monitoring events, the operation query is optional: without it the peer still
        // starts, but disabledOps has no effect and askedOps stays empty.
        if (g_query != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_query, OnOperationQuery, 0);
    } else if (ulHook == CH_EXIT3) {
        for (RTS_HANDLE h : g_opened) {
            EventUnregisterCallbackFunction(h, OnMonitoringEvent);
            EventClose(h);
        }
        g_opened.clear();
        if (g_query != RTS_INVALID_HANDLE) {
            EventUnregisterCallbackFunction(g_query, OnOperationQuery);
            EventClose(g_query);
        }
        g_query = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

// The cast drops the function's type, so the compiler cannot check a fake against the API it
// stands in for. Each fake's parameters and return type must be kept in step with the exported
// function by hand.
template <typename F>
ApiExportRow Row(F* fn, const char* pszName) {
    return ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(fn), pszName, 0, 0};
}

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, kPeerCmpId,
                                    {Row(FakeAddForce, "AppAddForceValue"), Row(FakeReleaseForce, "AppReleaseForceValue"),
                                     Row(FakeReadParameter, "IoMgrReadParameter"),
                                     Row(FakeWriteParameter, "IoMgrWriteParameter"),
                                     Row(FakeHasAccessRights, "UserMgrHasAccessRights"),
                                     Row(FakeAddAccessError, "UserMgrAddOnlineAccessError")},
                                    PeerHook);
}

// --- the runtime of the program ------------------------------------------------------------------

struct Channel {
    std::unique_ptr<velmora::test::DirectTransport> transport;
    std::unique_ptr<ServiceClient> client;
};
// Entries stay until the environment is torn down, so references returned by Client() remain valid
// across tests.
std::map<RTS_UI32, std::unique_ptr<Channel>> g_channels;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        velmora::test::IecRuntimeOptions options;
        options.config = "[DovUruvuvi2]\nConsistencyMonitoring.Enable=1\nConsistencyMonitoring.Timeout=100\n";
        options.components = {{"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"DovUruvuvi2", DovUruvuvi2__Entry, 0},
                              {"Mon2Peer", PeerEntry, 0}};
        // The channel double is cleared before any component starts and could use it.
        fakechannel::Reset();
        runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        ASSERT_TRUE(runtime_->Error().empty()) << runtime_->Error();
        app_ = runtime_->LoadTestApp("App1", {});
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        Runtime& r = TheRuntime();
        r.runtime = runtime_.get();
        r.app = app_.get();
        r.record = app_->Record();
        // Ties the application session to the online session that Client() picks by default for
        // kChannel. A first Client(kChannel) call with another session would not match this
        // binding.
        ASSERT_EQ(AppAddSession2(r.record, kAppSession, kChannel, SessionOf(kChannel)), ERR_OK);
    }
    // Goes from user to used: the clients first, then the borrowed pointers in TheRuntime(), then
    // the application, and last the runtime it was loaded into.
    void TearDown() override {
        g_channels.clear();
        TheRuntime() = Runtime{};
        app_.reset();
        runtime_.reset();
    }

private:
    velmora::test::DebugOutCapture quiet_;  // the runtime's banners and log lines
    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
};

// Only the side effect of the initializer matters: it registers the environment before main runs.
// The test framework takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Appends the low count bytes, least significant first, and drops higher ones: 0x1234 with count 2
// adds 34 12.
void PutLe(Bytes& b, uint64_t value, int count) {
    const Bytes bytes = LeBytes(value, count);
    b.insert(b.end(), bytes.begin(), bytes.end());
}

}  // namespace

// A failed mapping is reported as a non-fatal failure and the object still exists, so data() can
// be null and a test must check it before use.
LowMemory::LowMemory(size_t bytes) : size_(bytes) {
    data_ = static_cast<RTS_UI8*>(pal::MapLow(bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    if (data_ == nullptr) ADD_FAILURE() << "no memory below 4 GiB";
}

LowMemory::~LowMemory() {
    if (data_ != nullptr) munmap(data_, size_);
}

// Built on first use, so it is ready whichever caller comes first, be it a test or a runtime
// callback.
PeerState& Peer() {
    static PeerState state;
    return state;
}

// Clears field by field because the mutex makes PeerState unassignable; a new field needs its own
// line here. ioParameter is left alone, so a test that changes it must restore it. The mutex is
// not recursive: do not call this while holding it.
void ResetPeer() {
    PeerState& p = Peer();
    std::lock_guard<std::mutex> guard(p.lock);
    p.forces.clear();
    p.events.clear();
    p.denyEvent = 0;
    p.disabledOps.clear();
    p.askedOps.clear();
    p.forceResult = ERR_OK;
    p.ioWritten.clear();
}

Runtime& TheRuntime() {
    static Runtime runtime;
    return runtime;
}

// Returns null after a non-fatal failure, both for an unknown name and when no application is
// loaded, so the test continues and must not dereference the result blindly.
RTS_UI8* Symbol(const std::string& name) {
    RTS_UI8* p = TheRuntime().app != nullptr ? TheRuntime().app->Address(name) : nullptr;
    if (p == nullptr) ADD_FAILURE() << "no symbol " << name;
    return p;
}

// Supplies the names that assembled programs can refer to; a symbol used with AddressOf has to be
// listed here. Every name is looked up on each call, so one missing symbol fails the calling test
// even if its program does not use it.
std::map<std::string, uint64_t> Symbols() {
    std::map<std::string, uint64_t> symbols;
    for (const char* name : {"TestAppMainCycles", "TestAppFb", "TestAppFb__get_Value", "TestAppFb__set_Value",
                             "TestAppAwaitCycle", "TestAppBits", "TestAppText", "TestAppWideText", "TestAppPattern",
                             "TestAppValues", "TestAppRecord"}) {
        symbols[name] = reinterpret_cast<uintptr_t>(Symbol(name));
    }
    return symbols;
}

// Gives each small channel number its own session with the top bit set: channel 3 yields
// 0xCD000003.
RTS_UI32 SessionOf(RTS_UI32 channel) { return 0x80000000u | (0x4D000000u + channel); }

// Creates the channel on its first use and returns the same client afterwards. Session and
// replySize count only on that first call, so a test that needs other values must take an unused
// channel number.
ServiceClient& Client(RTS_UI32 channel, RTS_UI32 session, RTS_UI32 replySize) {
    auto it = g_channels.find(channel);
    if (it == g_channels.end()) {
        fakechannel::Open(channel, replySize);
        auto c = std::make_unique<Channel>();
        c->transport = std::make_unique<velmora::test::DirectTransport>(channel, &fakechannel::Receive,
                                                                          &ServerAppHandleRequest3, &fakechannel::Sent);
        c->client = std::make_unique<ServiceClient>(*c->transport);
        if (session == 0) session = SessionOf(channel);
        // The channel double and the client must carry the same session, so both are set from the
        // one value after the default is resolved.
        fakechannel::SetSession(channel, session);
        c->client->setSession(session);
        it = g_channels.emplace(channel, std::move(c)).first;
    }
    return *it->second->client;
}

// Uses the data GUID App1 has at this moment; AppTagWithGuid lets a test send a different one.
Bytes AppTag(RTS_UI32 appSession) {
    RTS_GUID guid{};
    AppGetDataGuid(TheRuntime().record, &guid);
    return AppTagWithGuid(appSession, guid);
}

// The content is 20 bytes: session 4, Data1 4, Data2 2, Data3 2 and Data4 8. The integers are
// little-endian, while Data4 is copied as it stands.
Bytes AppTagWithGuid(RTS_UI32 appSession, const RTS_GUID& guid) {
    Bytes content;
    PutLe(content, appSession, 4);
    PutLe(content, guid.Data1, 4);
    PutLe(content, guid.Data2, 2);
    PutLe(content, guid.Data3, 2);
    content.insert(content.end(), guid.Data4, guid.Data4 + 8);
    return TagBuilder().Data(MON2_TAG_APPLICATION, content).Build();
}

Bytes Tagged(const std::vector<ReadItem>& items) {
    TagBuilder b;
    b.Begin(MON2_TAG_READS);
    for (const ReadItem& item : items) {
        b.Begin(MON2_TAG_READ_ENTRY)
            .U16(MON2_SUBTAG_ID, item.id)
            .U32(MON2_SUBTAG_SIZE, item.size)
            .U32(MON2_SUBTAG_TYPECLASS, item.typeClass)
            .U16(MON2_SUBTAG_CODELEN, static_cast<RTS_UI16>(item.code.size()))
            .Data(MON2_SUBTAG_CODE, Bytes(item.code.begin(), item.code.end()))
            .End();
    }
    return b.End().Build();
}

// The head keeps the id in its low 14 bits and the size class in the top two: id 5 with class 2
// gives 0x8005. An id of 0x4000 or more would spill into the class. For classes other than 0, size
// is ignored and not sent.
Bytes PackedEntry(RTS_UI16 id, RTS_UI32 sizeClass, RTS_UI32 size, const Mon2Code& code) {
    Bytes b;
    PutLe(b, static_cast<RTS_UI16>(id | sizeClass << 14), 2);
    if (sizeClass == 0) PutLe(b, size, 4);
    PutLe(b, code.size(), 2);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

// Takes entries already joined with operator+, so a single tag carries the whole list.
Bytes Packed(const Bytes& entries) { return TagBuilder().Data(MON2_TAG_PACKED, entries, 0, false).Build(); }

// Lays out kind, value length, value, code length and code. A 1-byte value with 3 bytes of code
// takes 2 + 4 + 1 + 2 + 3 = 12 bytes.
Bytes WriteEntry(RTS_UI16 kind, const Bytes& value, const Mon2Code& code) {
    Bytes b;
    PutLe(b, kind, 2);
    PutLe(b, value.size(), 4);
    b.insert(b.end(), value.begin(), value.end());
    PutLe(b, code.size(), 2);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

Bytes Writes(const Bytes& entries) { return TagBuilder().Data(MON2_TAG_WRITES, entries, 0, false).Build(); }

// Walks the answers front to back and stops at the first one that is cut short or has no size,
// returning those complete so far. Tests should therefore check the number of answers before
// indexing.
std::vector<Answer> Answers(const ServiceReply& reply, bool tagged, const std::vector<RTS_UI32>& sizes) {
    std::vector<Answer> answers;
    const Tag* tag = reply.Find(MON2_TAG_ANSWERS);
    if (tag == nullptr) return answers;
    const Bytes& b = tag->content;
    size_t pos = 0, next = 0;
    while (pos + 2 <= b.size()) {
        Answer a;
        a.head = Le16(b, pos);
        // Error answers have one layout in both modes, a 2-byte head and a 4-byte result, so this
        // is decided before any length is looked up.
        if ((a.head & MON2_ANSWER_ERROR) != 0) {
            if (pos + 6 > b.size()) break;
            a.error = true;
            a.result = Le32(b, pos + 2);
            pos += 6;
        } else {
            RTS_UI32 length = 0;
            if (tagged) {
                if (pos + 6 > b.size()) break;
                length = Le32(b, pos + 2);
                pos += 6;
            } else {
                // A packed answer carries no length, so without a size from the caller the start
                // of the next answer cannot be found.
                if (next >= sizes.size()) break;
                length = sizes[next];
                pos += 2;
            }
            if (pos + length > b.size()) break;
            a.value.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
        }
        // Error answers advance the index too, so sizes needs an element for every requested
        // entry. With sizes {4, 2} and an error first, the second answer is read as 2 bytes.
        ++next;
        answers.push_back(a);
    }
    return answers;
}

// A zero result, a missing tag and content shorter than 4 bytes all give 0; use Find where the
// difference matters.
RTS_UI32 ReplyResult(const ServiceReply& reply) {
    const Tag* tag = reply.Find(MON2_TAG_RESULT);
    return tag != nullptr && tag->content.size() >= 4 ? tag->U32() : 0;
}

// The address is embedded as a 32-bit constant, so the symbol has to lie below 4 GiB.
Mon2Code AddressOf(const std::string& symbol) {
    return Mon2Asm("PUSH32 ${" + symbol + "}", Symbols());
}

// One program serves both passes and branches on the argument at offset 12. Zero falls through,
// leaves the target and kind 0 and ends; non-zero jumps to the copy, which takes the target and
// the arguments at offsets 4 and 8. These three 4-byte arguments make up the 12 bytes of ARGSPACE.
Mon2Code CopyWrite(RTS_UI32 target) {
    return Mon2Asm(R"(
        ARGSPACE 12
        ARGADDR 12; LOAD 4; JUMPIF write      # the pass flag
        PUSH32 ${target}; PUSH8 0; END         # address kind 0 and the target
    write:
        PUSH32 ${target}; ARGADDR 4; LOAD 4; ARGADDR 8; LOAD 4; COPY
    )",
                   {{"target", target}});
}

// Counts matching entries, not occurrences within one. The log is not cleared between tests here,
// so compare the count before and after the action under test.
int LogCount(const std::string& part) {
    int count = 0;
    LogEntry entry{};
    // Starts as a failure so that the loop runs only once the logger has reported a valid first
    // entry.
    RTS_RESULT result = ERR_FAILED;
    for (RTS_I32 slot = LogGetFirstEntry(STD_LOGGER, &entry, &result); result == ERR_OK;
         slot = LogGetNextEntry(STD_LOGGER, slot, &entry, &result)) {
        if (strstr(entry.InfoText, part.c_str()) != nullptr) ++count;
    }
    return count;
}

}  // namespace mon2test
