/*
 * Lets router tests drive the real router between recorded endpoints. A block enters through
 * FakeDriver::Receive, and the router passes it either to one of the global handler functions,
 * which log it in a Receiver, or back out through FakeDriver::Send, which logs it in the driver.
 * Build makes such blocks, and ReceiverOf, SenderOf and PayloadOf take them apart with the
 * router's own parser. The receivers, the driver table and the fake clock are shared by the whole
 * program, so RouterTest::SetUp empties the receivers and TearDown stops the router.
 */
#include "RouterTestSupport.h"

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpRouterInternal.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "SysSemItf.h"
#include "SysTimeTestHooks.h"

#include <future>
#include <map>

namespace routertest {

namespace {

using velmora::test::Component;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { BringUpBase(); }
};
// Runs during static initialisation, so the environment is known before the tests start.
// GoogleTest owns and deletes the object.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

bool RouterLockHeldElsewhere() {
    // Asked from another thread: the calling thread's own levels would let it in.
    auto held = std::async(std::launch::async, [] {
        // Any failure counts as held, not just a busy lock. A successful try is undone at once so
        // that the probe leaves the lock as it was.
        if (SysSemTry(router::g.hLock) != ERR_OK) return true;
        SysSemLeave(router::g.hLock);
        return false;
    });
    return held.get();
}

// Captures first, while the address words and payload are still readable, then probes the lock
// while the router is still inside its call.
RTS_RESULT Record(Receiver& receiver, RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 protocol,
                  RTS_UI8 messageId, PeerAddress sender, PeerAddress receiverAddress, DataUnit payload,
                  RTS_UI16 senderInfo) {
    Delivery d = Capture(hRouter, hInterface, protocol, messageId, sender, receiverAddress, payload, senderInfo);
    d.routerLockHeld = RouterLockHeldElsewhere();
    receiver.calls.push_back(d);
    return receiver.answer;
}

// Send is a plain function without an object, so this table leads from the interface id back to
// the driver.
std::map<RTS_UI32, FakeDriver*>& Drivers() {
    static std::map<RTS_UI32, FakeDriver*> drivers;
    return drivers;
}

}  // namespace

void BringUpBase() {
    static bool done = false;
    if (done) return;
    // Set before the steps below: if one of them fails, a later call does not repeat a
    // half-finished start. A failing ASSERT also leaves the function, so the log hook never runs
    // after a failed pool hook.
    done = true;
    systime::testing::Reset();
    pal::fakeclock::Enable(1'000'000'000'000ull, false);
    ComponentEntryRecord& pool = Component(CmpMemPool__Entry);
    ASSERT_EQ(pool.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(pool.HookFunction(CH_INIT, 0, 0), ERR_OK);
    ASSERT_EQ(Component(CmpLog__Entry).HookFunction(CH_PREINIT2, 0, 0), ERR_OK);
}

Receiver& NsServer() {
    static Receiver r;
    return r;
}
Receiver& NsClient() {
    static Receiver r;
    return r;
}
Receiver& Channel() {
    static Receiver r;
    return r;
}
// Assigning a fresh Receiver also puts the answer back to ERR_OK. References a test already holds
// stay valid.
void ResetReceivers() {
    NsServer() = Receiver{};
    NsClient() = Receiver{};
    Channel() = Receiver{};
}

// ulLength counts 16-bit words, not bytes, and the high byte comes first: length 2 over bytes 00
// 05 12 34 gives 0x0005, 0x1234. Words past the sixteenth are dropped.
Words WordsOf(const PeerAddress& address) {
    Words words;
    const auto* b = reinterpret_cast<const RTS_UI8*>(address.pAddress);
    for (RTS_UI32 i = 0; i < address.ulLength && i < 16; ++i) {
        words.push_back(static_cast<RTS_UI16>((b[2 * i] << 8) | b[2 * i + 1]));
    }
    return words;
}

Delivery Capture(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 protocol, RTS_UI8 messageId,
                 const PeerAddress& sender, const PeerAddress& receiver, DataUnit payload, RTS_UI16 senderInfo) {
    Delivery d{};
    d.hRouter = hRouter;
    d.hInterface = hInterface;
    d.protocol = protocol;
    d.messageId = messageId;
    // These two keep the raw pointers. Once the handler has returned, read senderWords and
    // receiverWords instead.
    d.sender = sender;
    d.receiver = receiver;
    d.senderWords = WordsOf(sender);
    d.receiverWords = WordsOf(receiver);
    d.payload.assign(payload.pData, payload.pData + payload.ulCount);
    d.senderInfo = senderInfo;
    return d;
}

// ---------------------------------------------------------------------------------------------

FakeDriver::FakeDriver(const char* name, RTS_UI16 type, RTS_UI32 addressBits, const Bytes& ownAddress) {
    // Ids are not reused, so a send to a destroyed driver finds no entry and gets ERR_PARAMETER
    // instead of reaching a newer driver.
    static RTS_UI32 next = 0x100;
    id_ = next++;
    Drivers()[id_] = this;
    info.pfSend = &FakeDriver::Send;
    info.hInterface = id_;
    info.ulMaxBlockSize = 512;
    info.ulAddressBits = addressBits;
    info.addrOwn = BlkAddr(ownAddress);
    snprintf(info.szName, sizeof(info.szName), "%s", name);
    info.BlkDrvType = type;
}

FakeDriver::~FakeDriver() {
    // Unregister before leaving the table, so that a block sent meanwhile still finds its driver.
    if (handle != NETWORKINTERFACE_INVALID) Unregister();
    Drivers().erase(id_);
}

RTS_RESULT FakeDriver::Register() { return RouterRegisterNetworkInterface2(&info, &handle); }

RTS_RESULT FakeDriver::Unregister() {
    RTS_RESULT result = RouterUnregisterNetworkInterface(handle);
    // Cleared whatever the result, so the destructor does not unregister a second time.
    handle = NETWORKINTERFACE_INVALID;
    return result;
}

RTS_RESULT FakeDriver::Receive(Bytes block, const Bytes& fromAddress) {
    // Drivers receive into buffers of a full block.
    const size_t size = block.size();
    // The length is taken before growing: a 20-byte block sits in a 512-byte buffer but is still
    // announced as 20. Longer blocks keep their size.
    block.resize(std::max<size_t>(size, 512));
    return RouterHandleData(handle, BlkAddr(fromAddress), DataUnit{block.data(), static_cast<RTS_UI32>(size)});
}

RTS_RESULT FakeDriver::Send(RTS_UI32 hInterface, BlkDrvAddress receiver, DataUnit block) {
    auto it = Drivers().find(hInterface);
    if (it == Drivers().end()) return ERR_PARAMETER;
    FakeDriver* d = it->second;
    SentBlock sent{receiver, Bytes(block.pData, block.pData + block.ulCount)};
    // A refused block is neither recorded nor passed on.
    if (d->answer == ERR_OK) {
        d->sent.push_back(sent);
        // Runs inside the router's send call. It gets the local copy because a nested send may
        // grow the vector and move its elements. The callback must not destroy this driver, which
        // is read again below.
        if (d->onSend) d->onSend(sent);
    }
    return d->answer;
}

BlkDrvAddress BlkAddr(const Bytes& bytes) {
    BlkDrvAddress a{};
    a.ulLength = static_cast<RTS_UI32>(bytes.size());
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) a.byAddress[i] = bytes[i];
    return a;
}

Bytes BytesOf(const BlkDrvAddress& address) { return Bytes(address.byAddress, address.byAddress + address.ulLength); }

// ---------------------------------------------------------------------------------------------

Bytes Build(const Header& h, const Bytes& payload) {
    Bytes b(h.eightByte ? 8 : 6, 0);
    b[0] = 0xC5;
    // Hops or offset fill the upper five bits, the header size code the lower three: 15 with the
    // six-byte header gives 0x7B. Larger values wrap, so 32 is written as 0.
    b[1] = static_cast<RTS_UI8>(((h.hopsOrOffset & 0x1F) << 3) | (h.eightByte ? 4 : 3));
    b[2] = static_cast<RTS_UI8>((h.relative ? 0x10 : 0) | (h.senderInfo ? 0x20 : 0));
    b[3] = h.protocol;
    b[4] = h.messageId;
    // Word counts, receiver in the low half and sender in the high half: one receiver word and two
    // sender words give 0x21. Each count must stay below 16.
    b[5] = static_cast<RTS_UI8>(h.receiver.size() | (h.sender.size() << 4));
    if (h.eightByte) {
        b[6] = static_cast<RTS_UI8>(h.packetId >> 8);
        b[7] = static_cast<RTS_UI8>(h.packetId);
    }
    for (const Words* words : {&h.receiver, &h.sender}) {
        for (RTS_UI16 w : *words) {
            b.push_back(static_cast<RTS_UI8>(w >> 8));
            b.push_back(static_cast<RTS_UI8>(w));
        }
    }
    while (b.size() % 4 != 0) b.push_back(0);
    // The payload starts on a multiple of four: six header bytes plus two address words make 10,
    // padded to 12. The payload itself is not padded.
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

namespace {
struct Parsed {
    PeerAddress receiver{}, sender{};
    RTS_UI32 header = 0;
};
// The addresses may point into the block, so it must outlive the result. A parse error marks the
// test as failed but does not stop it.
Parsed Parse(Bytes& block) {
    Parsed p;
    EXPECT_EQ(RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &p.receiver, &p.sender, &p.header),
              ERR_OK);
    return p;
}
}  // namespace

Words ReceiverOf(const Bytes& block) {
    Bytes copy = block;
    return WordsOf(Parse(copy).receiver);
}
Words SenderOf(const Bytes& block) {
    Bytes copy = block;
    return WordsOf(Parse(copy).sender);
}
Bytes PayloadOf(const Bytes& block) {
    Bytes copy = block;
    return Bytes(block.begin() + Parse(copy).header, block.end());
}

// ---------------------------------------------------------------------------------------------

LogTap::LogTap() : start_(-1) {
    // A line seen before the tap would only be counted now.
    cmplog::testing::ForgetRepeatingCauses();
    LogEntry entry{};
    RTS_RESULT result = ERR_FAILED;
    RTS_I32 slot = LogGetFirstEntry(STD_LOGGER, &entry, &result);
    // Walks to the newest entry present and remembers its slot. With an empty log start_ stays -1,
    // and Text then begins at the first entry.
    while (result == ERR_OK) {
        start_ = slot;
        slot = LogGetNextEntry(STD_LOGGER, slot, &entry, &result);
    }
}

std::string LogTap::Text() const {
    std::string text;
    LogEntry entry{};
    RTS_RESULT result = ERR_FAILED;
    RTS_I32 slot = start_ < 0 ? LogGetFirstEntry(STD_LOGGER, &entry, &result)
                              : LogGetNextEntry(STD_LOGGER, start_, &entry, &result);
    while (result == ERR_OK) {
        text += entry.InfoText;
        text += "\n";
        slot = LogGetNextEntry(STD_LOGGER, slot, &entry, &result);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------

void RouterTest::SetUp() { ResetReceivers(); }

void RouterTest::TearDown() { Stop(); }

void RouterTest::Start(const std::string& routerLines, bool initComm) {
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "router.cfg", "[CmpRouter]\n" + routerLines), ERR_OK);
    // Set before the hooks, so that Stop still runs CH_EXIT and closes the configuration when one
    // of them fails.
    started_ = true;
    ASSERT_EQ(Hook(CH_INIT), ERR_OK);
    ASSERT_EQ(Hook(CH_INIT2), ERR_OK);
    ASSERT_EQ(Hook(CH_INIT_TASKS), ERR_OK);
    if (initComm) {
        ASSERT_EQ(Hook(CH_INIT_COMM), ERR_OK);
    }
}

// Harmless to repeat, so a test may stop the router itself, even start it again, and TearDown
// still works. The router exits before its configuration is closed.
void RouterTest::Stop() {
    if (!started_) return;
    Hook(CH_EXIT);
    cmpsettings::testing::CloseConfiguration();
    started_ = false;
}

RTS_RESULT RouterTest::Hook(RTS_UI32 hook) { return Component(CmpRouter__Entry).HookFunction(hook, 0, 0); }

// The clock is not reset between tests, so advances carry over.
void RouterTest::AdvanceMs(RTS_UI32 ms) { pal::fakeclock::AdvanceMs(ms); }

RTS_HANDLE RouterTest::Instance(RTS_I32 index) {
    char name[32];
    snprintf(name, sizeof(name), "Router%d", index);
    // Stays the result if the lookup writes no handle, since its return code is dropped. Index 0
    // looks up "Router0".
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RouterGetInstanceByName(name, &h);
    return h;
}

}  // namespace routertest

// The receivers the router calls by name.
using namespace routertest;
// Defined outside the namespace so that the router's calls link here. The router gets back
// whatever answer the test put in the Receiver.
RTS_RESULT NSServerHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                              RTS_UI16 usSenderInfo) {
    return Record(NsServer(), hRouter, hInterface, byProtocolId, byMessageId, sender, receiver, payload, usSenderInfo);
}
RTS_RESULT NSClientHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                              RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                              RTS_UI16 usSenderInfo) {
    return Record(NsClient(), hRouter, hInterface, byProtocolId, byMessageId, sender, receiver, payload, usSenderInfo);
}
RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle hInterface, RTS_UI8 byProtocolId,
                                RTS_UI8 byMessageId, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                                RTS_UI16 usSenderInfo) {
    return Record(Channel(), hRouter, hInterface, byProtocolId, byMessageId, sender, receiver, payload, usSenderInfo);
}
