/*
 * Runs the router and the TCP block driver on real sockets inside the test process and supplies
 * the peers that talk to them. A global environment brings up the base components once and starts
 * the thread that moves the fake clock; Start and Stop then raise and lower settings, router and
 * driver around a test. Messages of the test protocol end in Handler, which appends them to a list
 * under s_lock, and tests read that list from their own thread, often by polling with Eventually.
 */
#include "BlkDrvTcpTestSupport.h"

#include "CmpBlkDrvTcpInternal.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalTime.h"
#include "RuntimeProcess.h"
#include "SysExceptItf.h"
#include "SysSocketItf.h"
#include "SysTaskItf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

// The channel server's number of channels: 4 gives 5 server connections.
RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels) {
    *pusMaxChannels = 4;
    return ERR_OK;
}

namespace tcptest {
// Declared ahead of its definition because the global function below has to call it.
void RecordUnreachable(PeerAddress station);
}  // namespace tcptest

// The channel engine, told of the stations whose connection closed for good.
RTS_RESULT NetworkPeerUnreachable(PeerAddress station) {
    tcptest::RecordUnreachable(station);
    return ERR_OK;
}

namespace tcptest {

namespace {

using velmora::test::Component;

std::mutex s_lock;
std::vector<Arrival> s_arrivals;
std::vector<Words> s_unreachable;
std::function<void(const Arrival&)> s_hook;

RTS_RESULT Handler(RTS_HANDLE, RTS_UI8, PeerAddress sender, PeerAddress receiver, DataUnit payload, RTS_UI8 messageId,
                   RTS_UI16) {
    const Arrival arrival{routertest::WordsOf(sender), routertest::WordsOf(receiver),
                          Bytes(payload.pData, payload.pData + payload.ulCount), messageId};
    std::function<void(const Arrival&)> hook;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_arrivals.push_back(arrival);
        // The hook is copied under the lock and called after its release: a hook that calls
        // ArrivalCount or SetArrivalHook takes the same non-recursive mutex and would deadlock
        // otherwise.
        hook = s_hook;
    }
    if (hook) hook(arrival);
    return ERR_OK;
}

// The fake clock moves on with real time, so the task's waits end; tests may jump it ahead.
void Tick() {
    // The loop has no exit, so its thread is detached and ends with the process.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pal::fakeclock::AdvanceMs(1);
    }
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        routertest::BringUpBase();
        // Without this, a write to a socket whose peer has closed would end the whole test process
        // instead of failing with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        std::thread(Tick).detach();
        for (PF_COMPONENT_ENTRY entry : {SysExcept__Entry, SysTask__Entry}) {
            for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) {
                ASSERT_EQ(Component(entry).HookFunction(hook, 0, 0), ERR_OK);
            }
        }
    }
};
// Registration happens during static initialization, before the tests run. GoogleTest owns and
// deletes the object; the variable exists only for its initializer.
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

RTS_RESULT Hook(PF_COMPONENT_ENTRY entry, RTS_UI32 hook) { return Component(entry).HookFunction(hook, 0, 0); }

}  // namespace

// A hook stays installed across Start and Stop until it is replaced, so a test whose hook captures
// locals must unset it before they go out of scope.
void SetArrivalHook(std::function<void(const Arrival&)> hook) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_hook = std::move(hook);
}

void RecordUnreachable(PeerAddress station) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_unreachable.push_back(routertest::WordsOf(station));
}

std::vector<Words> UnreachablePeers() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_unreachable;
}

std::vector<Arrival> Arrivals(size_t from) {
    std::lock_guard<std::mutex> guard(s_lock);
    // With three arrivals recorded, from = 1 gives the last two and from = 3 gives none; the check
    // also keeps the iterator below from passing the end.
    if (from >= s_arrivals.size()) return {};
    return std::vector<Arrival>(s_arrivals.begin() + static_cast<std::ptrdiff_t>(from), s_arrivals.end());
}

size_t ArrivalCount() {
    std::lock_guard<std::mutex> guard(s_lock);
    return s_arrivals.size();
}

// The time the condition itself takes comes on top of the 5000 sleeps. It may do work, such as
// running a driver pass, and is called again after the last sleep.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

Bytes FrameHeader(RTS_UI32 magic, RTS_UI32 length) {
    Bytes b;
    for (RTS_UI32 v : {magic, length}) {
        // Low byte first, whatever the host's byte order: a length of 28 becomes 1C 00 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(v >> (8 * i)));
    }
    return b;
}

Bytes Frame(const Bytes& block) {
    // The length field counts the 8 header bytes too, so a block of 20 bytes announces 28.
    Bytes b = FrameHeader(BLKDRVTCP_MAGIC, static_cast<RTS_UI32>(block.size() + 8));
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

Client::Client(RTS_UI16 port, const char* from) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    // Binding before connecting fixes the source address the driver sees; the port stays 0, so the
    // system picks one. A failure leaves fd_ at -1, which connected() reports.
    if (inet_pton(AF_INET, from, &own.sin_addr) != 1 || bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
        Close();
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) Close();
}

Client::~Client() { Close(); }

RTS_UI16 Client::localPort() const {
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// The socket blocks, so one send is expected to take everything. A failed ASSERT leaves only this
// function; the calling test runs on.
void Client::Write(const Bytes& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

bool Client::ClosedByPeer() {
    for (int i = 0; i < 5000; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1) == 1) {
            char c;
            // The end of the stream shows only after the bytes before it are read, so each round
            // drops one pending byte. A reset counts as closed too.
            const ssize_t got = recv(fd_, &c, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
        }
    }
    return false;
}

bool Client::Idle() {
    char c;
    // Takes a byte if one is waiting; Readable leaves it in place.
    const ssize_t got = recv(fd_, &c, 1, MSG_DONTWAIT);
    return got < 0 && errno == EAGAIN;
}

bool Client::Readable() {
    pollfd p{fd_, POLLIN, 0};
    // Also true when the peer has closed, since poll reports that as readable.
    return poll(&p, 1, 0) == 1;
}

Bytes Client::Read(size_t size) {
    Bytes got;
    // A hang guard: the read ends as soon as the bytes are there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        RTS_UI8 chunk[4096];
        // Never asks for more than is still missing, so later bytes stay in the socket: for 5000
        // bytes, at most 4096 first. A result shorter than size means the peer closed or the
        // deadline passed.
        const ssize_t n = recv(fd_, chunk, std::min(sizeof(chunk), size - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

void Client::Close() {
    if (fd_ >= 0) close(fd_);
    // Makes a second Close harmless, such as the destructor's after an explicit one, when the
    // number may already belong to another descriptor.
    fd_ = -1;
}

RTS_UI16 FreePort() { return static_cast<RTS_UI16>(velmora::test::RuntimeProcess::FreePort()); }

Process::Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) pid_ = pid;
}

Process::~Process() {
    // After a failed start pid_ is still -1, and kill with -1 would signal every process the user
    // may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the program to end and reaps it, so no zombie is left.
    waitpid(pid_, &status, 0);
}

void TcpTest::TearDown() { Stop(); }

void TcpTest::Start(const std::string& driverLines, bool task) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        s_arrivals.clear();
    }
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(
                  dir, "tcp.cfg", "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n[CmpBlkDrvTcp]\n" + driverLines),
              ERR_OK);
    // Set before the hooks run: if an ASSERT below leaves Start early, TearDown still undoes what
    // was begun.
    started_ = true;
    // Both components finish one phase before either enters the next, the router first.
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT3}) {
        ASSERT_EQ(Hook(CmpRouter__Entry, hook), ERR_OK);
        ASSERT_EQ(Hook(CmpBlkDrvTcp__Entry, hook), ERR_OK);
    }
    ASSERT_EQ(Hook(CmpRouter__Entry, CH_INIT_TASKS), ERR_OK);
    ASSERT_EQ(RouterRegisterProtocolHandler(kTestProtocol, Handler), ERR_OK);
    ASSERT_EQ(Hook(CmpRouter__Entry, CH_INIT_COMM), ERR_OK);
    if (task) {
        ASSERT_EQ(Hook(CmpBlkDrvTcp__Entry, CH_INIT_COMM), ERR_OK);
    }
}

// Takes the driver down before the router it sends through and closes the settings last. A second
// call does nothing, so a test may stop early itself.
void TcpTest::Stop() {
    if (!started_) return;
    Hook(CmpBlkDrvTcp__Entry, CH_EXIT_COMM);
    Hook(CmpBlkDrvTcp__Entry, CH_EXIT3);
    Hook(CmpRouter__Entry, CH_EXIT);
    cmpsettings::testing::CloseConfiguration();
    started_ = false;
}

RTS_UI16 TcpTest::ListenPort() { return blkdrvtcp::g.usListenPort; }

Words TcpTest::OwnAddress() {
    NodeAddr own{};
    RouterGetHostAddress(nullptr, &own);
    return routertest::WordsOf(PeerAddress{ADDRTYPE_ABSOLUTE, 0, own.ulLength, own.usWords});
}

RTS_RESULT TcpTest::SendTo(RTS_UI16 port, const Bytes& payload, RTS_I32 queue, RTS_UI8 messageId, Words ip) {
    // Three address words, each high byte first on any host: port 0x1234 with the default ip gives
    // 12 34 7F 00 00 01, which is 127.0.0.1.
    RTS_UI8 words[6] = {static_cast<RTS_UI8>(port >> 8), static_cast<RTS_UI8>(port),
                        static_cast<RTS_UI8>(ip[0] >> 8), static_cast<RTS_UI8>(ip[0]),
                        static_cast<RTS_UI8>(ip[1] >> 8), static_cast<RTS_UI8>(ip[1])};
    PeerAddress to{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(words)};
    Bytes data = payload;
    RTS_HANDLE router = RTS_INVALID_HANDLE;
    RouterGetInstanceByName(nullptr, &router);
    return RouterSend2(router, to, kTestProtocol, messageId, 0, DataUnit{data.data(), static_cast<RTS_UI32>(data.size())},
                       queue);
}

RTS_RESULT TcpTest::CommCycle() { return Hook(CmpRouter__Entry, CH_COMM_CYCLE); }

}  // namespace tcptest
