/*
 * Runs the real components inside the test process by calling their hooks in table order, and
 * their exit hooks in reverse. A global environment prepares the clock, memory pool, log,
 * exceptions and tasks once for the whole process, while Start and Stop bring the communication
 * stack up and down for each test. Adapter queries are answered from a list the test sets, and
 * blocks that pass the router end in a handler that records them. Both lists are shared with the
 * runtime's threads and guarded by one lock, so tests work on copies.
 */
#include "UdpStackTestSupport.h"

#include "CmpBlkDrvUdpInternal.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpNameServiceClientItf.h"
#include "CmpNameServiceServerItf.h"
#include "CmpRouterItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "SysSocketItf.h"
#include "SysSocketPrivate.h"
#include "SysTargetItf.h"
#include "SysTaskItf.h"
#include "SysTimeTestHooks.h"

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace udptest {

namespace {

using velmora::test::Component;

// Guards s_adapters and s_arrivals, which the test thread and the runtime's threads both use. The
// comm-cycle flag is atomic and needs no lock.
std::mutex s_lock;
std::vector<FakeAdapter> s_adapters;
std::vector<Arrival> s_arrivals;
std::atomic<bool> s_commCycle{false};
std::thread s_commCycleThread;

// The result is in network byte order, unlike the host-order addresses that the tests compare
// slots with.
RTS_UI32 Network(const std::string& dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

RTS_RESULT ListAdapters(std::vector<pal::NetInterface>* pList) {
    std::lock_guard<std::mutex> guard(s_lock);
    pList->clear();
    // The index follows the position in the list, not the name: after SetAdapters a different
    // adapter can carry index 100.
    RTS_UI32 index = 100;
    for (const FakeAdapter& a : s_adapters) {
        pal::NetInterface itf;
        itf.name = a.name;
        itf.description = a.name;
        itf.index = index++;
        itf.kind = a.ppp ? pal::NetKind::Ppp : pal::NetKind::Other;
        itf.operState = a.up ? pal::kNetOperUp : pal::kNetOperDown;
        itf.addresses.push_back(pal::NetIpv4Address{Network(a.ip), Network(a.mask), false});
        pList->push_back(itf);
    }
    return ERR_OK;
}

RTS_RESULT Handler(RTS_HANDLE, RTS_UI8, PeerAddress sender, PeerAddress, DataUnit payload, RTS_UI8, RTS_UI16) {
    Arrival a;
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(sender.pAddress);
    // Address words travel with the high byte first. Putting them together byte by byte turns 01
    // 07 into 0x0107 whatever the byte order of the machine; ulLength counts words, not bytes.
    for (RTS_UI32 i = 0; i < sender.ulLength; ++i) a.sender.push_back(static_cast<RTS_UI16>((bytes[2 * i] << 8) | bytes[2 * i + 1]));
    a.payload.assign(payload.pData, payload.pData + payload.ulCount);
    std::lock_guard<std::mutex> guard(s_lock);
    s_arrivals.push_back(a);
    return ERR_OK;
}

// The fake clock moves on with real time, so that waits end; tests may jump it ahead.
void Tick() {
    // Runs until the process ends, hence the detached thread. Each sleep lasts at least 1 ms and
    // adds exactly 1 ms, so on its own the fake clock never overtakes real time.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pal::fakeclock::AdvanceMs(1);
    }
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        systime::testing::Reset();
        pal::fakeclock::Enable(1'000'000'000'000ull, false);
        // Otherwise a write to a closed connection would end the whole test process.
        signal(SIGPIPE, SIG_IGN);
        std::thread(Tick).detach();
        ASSERT_TRUE(velmora::test::RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}));
        ASSERT_EQ(Component(CmpLog__Entry).HookFunction(CH_PREINIT2, 0, 0), ERR_OK);
        for (PF_COMPONENT_ENTRY entry : {SysExcept__Entry, SysTask__Entry}) {
            ASSERT_TRUE(velmora::test::RunHooks(entry, {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}));
        }
        // Must be in place before the first Start, so that the stack never sees the machine's real
        // adapters.
        syssock::SetNetworkForTests(ListAdapters, {});
    }
};
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) { return Component(entry).HookFunction(hook, 0, 0); }

// The components of the stack in the order the runtime's table has them.
const PF_COMPONENT_ENTRY kStack[] = {CmpEventMgr__Entry,          SysSocket__Entry,           SysTarget__Entry,
                                     CmpBlkDrvUdp__Entry,         CmpNameServiceClient__Entry, CmpNameServiceServer__Entry,
                                     CmpRouter__Entry};

void RunAll(RTS_UI32 hook) {
    for (PF_COMPONENT_ENTRY entry : kStack) ASSERT_EQ(Hook(entry, hook), ERR_OK) << "hook " << hook;
}

void RunAllReverse(RTS_UI32 hook) {
    // Results are ignored on purpose: one failing exit hook must not keep the remaining components
    // from getting theirs.
    for (auto it = std::rbegin(kStack); it != std::rend(kStack); ++it) Hook(*it, hook);
}

}  // namespace

void SetAdapters(const std::vector<FakeAdapter>& adapters) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_adapters = adapters;
}

bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more check after the last sleep, so that a change during it still counts.
    return condition();
}

std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_arrivals;
}

// Walks to the newest entry and remembers its slot. With an empty log start_ stays -1, and Text
// then begins at the first entry instead of after a remembered one.
LogTap::LogTap() : start_(-1) {
    LogEntry entry{};
    RTS_RESULT result = ERR_FAILED;
    RTS_I32 slot = LogGetFirstEntry(STD_LOGGER, &entry, &result);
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

void UdpStackTest::Start(const std::string& config, const std::vector<FakeAdapter>& adapters, bool polling) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_arrivals.clear();
    }
    SetAdapters(adapters);
    // The router's section comes first, so the keys in config need their own section header or
    // they would land in [CmpRouter].
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "udp.cfg", "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n" + config),
              ERR_OK);
    // Set before the hooks run, so that Stop also cleans up after a start that broke off halfway.
    started_ = true;
    // The adapter list is read afresh on every query while the runtime starts; the test keeps
    // it so by not running the adapter list's CH_INIT_TASKS.
    RunAll(CH_PREINIT);
    RunAll(CH_INIT);
    RunAll(CH_INIT2);
    RunAll(CH_INIT3);
    // Registered before the CH_INIT_COMM hooks, so that no early block finds the protocol without
    // a handler.
    ASSERT_EQ(RouterRegisterProtocolHandler(kTestProtocol, Handler), ERR_OK);
    ASSERT_EQ(Hook(CmpRouter__Entry, CH_INIT_TASKS), ERR_OK);
    // Has to happen before the driver's CH_INIT_COMM below, which then finds multitasking switched
    // off.
    if (polling) blkdrvudp::g.bMultitasking = false;
    for (PF_COMPONENT_ENTRY entry : kStack) {
        if (entry == SysSocket__Entry) continue;
        ASSERT_EQ(Hook(entry, CH_INIT_COMM), ERR_OK);
    }
    // Set before the thread is made; otherwise its loop could find the flag false and end at once.
    s_commCycle = true;
    s_commCycleThread = std::thread([] {
        while (s_commCycle) {
            for (PF_COMPONENT_ENTRY entry : {CmpRouter__Entry, CmpNameServiceClient__Entry, CmpBlkDrvUdp__Entry}) {
                Hook(entry, CH_COMM_CYCLE);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void UdpStackTest::Stop() {
    // Makes a second call harmless: a test may call Stop itself, and TearDown calls it again.
    if (!started_) return;
    s_commCycle = false;
    // The thread must be gone before the exit hooks run, or it could call CH_COMM_CYCLE on a
    // component already shut down. It isn't joinable if Start ended before making it.
    if (s_commCycleThread.joinable()) s_commCycleThread.join();
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT3, CH_EXIT2, CH_EXIT}) RunAllReverse(hook);
    cmpsettings::testing::CloseConfiguration();
    started_ = false;
}

void UdpStackTest::AdvanceMs(RTS_UI32 ms) { pal::fakeclock::AdvanceMs(ms); }

Words UdpStackTest::HostAddress() {
    NodeAddr own{};
    RouterGetHostAddress(nullptr, &own);
    Words words;
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(own.usWords);
    // The words are stored high byte first, as in Handler, and are turned into host values here.
    for (RTS_UI32 i = 0; i < own.ulLength; ++i) words.push_back(static_cast<RTS_UI16>((bytes[2 * i] << 8) | bytes[2 * i + 1]));
    return words;
}

}  // namespace udptest
