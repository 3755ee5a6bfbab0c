// Network jobs on 127.0.0.1 with the test's own sockets as peers: listen, accept, connect
// (refused and retried, then done), receives with a maximum and without, the peer's close, a
// 4 MiB send to a peer that reads slowly, and a UDP round trip.
#include "CmpLogTestEntries.h"
#include "CmpQRVAsyncManPrivate.h"
#include "CmpQRVNetBaseServicesItf.h"
#include "CmpQRVNetBaseServicesPrivate.h"
#include "CmpQRVSegBufferManItf.h"
#include "NetNamespace.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void* const kNone = RTS_INVALID_HANDLE;

// Runs a job until it leaves the active state (or, with steps, for that many polls at most).
struct Job {
    QRV_HANDLE handle = nullptr;
    ASM_JobStatus status{};
    Job(RTS_UI32 id, void* record) {
        QRV_RESULT result = -1;
        handle = ASM_JobOpenEx(id, record, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ASM_JobExecute(handle), 0);
    }
    ~Job() { ASM_JobClose(handle); }
    bool Ended() {
        qrvasyncman::CommCycle();
        return ASM_JobGetState(handle, &status) == 0 && status.State >= ASM_STATE_DONE;
    }
    QRV_RESULT Wait() {
        EXPECT_TRUE(qrvtest::Eventually([&] { return Ended(); }));
        return static_cast<QRV_RESULT>(status.Result);
    }
};

QRV_RESULT RunJob(RTS_UI32 id, void* record) { return Job(id, record).Wait(); }

RTS_UI16 PortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

int PeerConnect(RTS_UI16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

std::vector<RTS_UI8> Bytes(QRV_HANDLE buffer) {
    std::vector<RTS_UI8> out(SBM_GetBufferSize(buffer, nullptr));
    if (!out.empty()) SBM_CopyBufferData(buffer, 0, static_cast<RTS_UI32>(out.size()), out.data(), static_cast<RTS_UI32>(out.size()));
    return out;
}

// Runs a job to its end in the calling thread (its passes over the queue), so that what it
// creates lives in the thread's network namespace. No worker task may exist yet: this test
// runs first and starts none.
QRV_RESULT RunHere(RTS_UI32 id, void* record) {
    QRV_RESULT result = -1;
    QRV_HANDLE h = ASM_JobOpenEx(id, record, &result);
    EXPECT_EQ(ASM_JobExecute(h), 0);
    ASM_JobStatus s{};
    for (int i = 0; i < 100 && (ASM_JobGetState(h, &s) != 0 || s.State < ASM_STATE_DONE); ++i) ASM_JobExecQueue();
    ASM_JobClose(h);
    return static_cast<QRV_RESULT>(s.Result);
}

// An empty destination sends to 255.255.255.255: inside a network namespace of the test's own
// the datagram leaves through one end of a veth pair and arrives at the other.
TEST(NetBroadcast, AnEmptyDestinationBroadcastsOverTheWire) {
    qrvtest::Runtime();
    ASSERT_EQ(qrvasyncman::TaskCount(), 0u) << "this test runs before any worker task exists";
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no \"ip\" tool";
    velmora::test::RunInNewNetNamespace([] {
        if (!velmora::test::AddVethPair("nbs0", "nbs1")) GTEST_SKIP() << "no veth pair here";
        ASSERT_EQ(velmora::test::RunProgram({"ip", "addr", "add", "10.77.0.1/24", "dev", "nbs0"}), 0);
        ASSERT_EQ(velmora::test::RunProgram({"ip", "route", "add", "default", "dev", "nbs0"}), 0);
        velmora::test::PacketPeer peer("nbs1");
        ASSERT_TRUE(peer.ok());
        NBS_UdpOpenParams o{};
        strcpy(o.Local, "10.77.0.1");
        ASSERT_EQ(RunHere(NBS_JOB_UDP_OPEN, &o), 0);
        QRV_RESULT result = -1;
        NBS_UdpSendParams s{o.hSocket, "", 4711, SBM_CreateBuffer(5, "bcast", 0, &result)};
        ASSERT_EQ(RunHere(NBS_JOB_UDP_SEND, &s), 0);
        std::vector<uint8_t> frame;
        ASSERT_TRUE(peer.Receive(0x0800, &frame, 60000));
        ASSERT_GE(frame.size(), 47u);
        EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 30, frame.begin() + 34), std::vector<uint8_t>(4, 0xFF));
        EXPECT_EQ((frame[36] << 8) | frame[37], 4711);
        EXPECT_EQ(std::string(frame.begin() + 42, frame.begin() + 47), "bcast");
        NBS_SocketParams c{o.hSocket};
        EXPECT_EQ(RunHere(NBS_JOB_UDP_CLOSE, &c), 0);
    });
}

class NetJobs : public ::testing::Test {
protected:
    void SetUp() override { qrvtest::Runtime(); }
    void TearDown() override {
        EXPECT_TRUE(qrvtest::Eventually([] { return qrvasyncman::RecordsInUse() == 0; }));
    }
    // A listening socket of a job on a free port of 127.0.0.1.
    void* Listen(RTS_UI16* pPort) {
        NBS_ListenParams l{};
        strcpy(l.Local, "127.0.0.1");
        EXPECT_EQ(RunJob(NBS_JOB_TCP_LISTEN, &l), 0);
        *pPort = PortOf(static_cast<int>(reinterpret_cast<intptr_t>(l.hSocket)));
        return l.hSocket;
    }
    static void Close(void* h) {
        NBS_SocketParams c{h};
        EXPECT_EQ(RunJob(NBS_JOB_TCP_CLOSE, &c), 0);
    }
    // A datagram socket of a job on a free port of 127.0.0.1, and the address a peer sends to.
    static bool OpenDatagram(NBS_UdpOpenParams* pOpen, sockaddr_in* pTo) {
        strcpy(pOpen->Local, "127.0.0.1");
        if (RunJob(NBS_JOB_UDP_OPEN, pOpen) != 0) return false;
        pTo->sin_family = AF_INET;
        pTo->sin_port = htons(PortOf(static_cast<int>(reinterpret_cast<intptr_t>(pOpen->hSocket))));
        pTo->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
};

TEST_F(NetJobs, ServerAcceptsReceivesAndSeesThePeerClose) {
    RTS_UI16 port = 0;
    void* listener = Listen(&port);
    NBS_AcceptParams a{listener, kNone};
    EXPECT_EQ(RunJob(NBS_JOB_TCP_ACCEPT, &a), NBS_ERR_NO_CONNECTION);
    const int peer = PeerConnect(port);
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_TCP_ACCEPT, &a) == 0; }));
    const int accepted = static_cast<int>(reinterpret_cast<intptr_t>(a.hSocket));
    EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0) << "the accepted socket is non-blocking";

    NBS_TcpReceiveParams r{a.hSocket, 0, 1, reinterpret_cast<QRV_HANDLE>(1)};
    EXPECT_EQ(RunJob(NBS_JOB_TCP_RECEIVE, &r), 0);
    EXPECT_EQ(r.Received, 0) << "nothing waits";
    EXPECT_EQ(r.hBuffer, nullptr);
    ASSERT_EQ(write(peer, "0123456789", 10), 10);
    r.Maximum = 4;
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_TCP_RECEIVE, &r) == 0 && r.Received != 0; }));
    EXPECT_EQ(Bytes(r.hBuffer), (std::vector<RTS_UI8>{'0', '1', '2', '3'}));
    SBM_DeleteBuffer(r.hBuffer);
    r.Maximum = 0;
    EXPECT_EQ(RunJob(NBS_JOB_TCP_RECEIVE, &r), 0);
    EXPECT_EQ(Bytes(r.hBuffer), (std::vector<RTS_UI8>{'4', '5', '6', '7', '8', '9'}));
    SBM_DeleteBuffer(r.hBuffer);

    close(peer);
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_TCP_RECEIVE, &r) == NBS_ERR_TCP_RECEIVE; }));
    r.hSocket = kNone;
    EXPECT_EQ(RunJob(NBS_JOB_TCP_RECEIVE, &r), NBS_ERR_INVALID_HANDLE);
    int notOurs = 0;
    r.hSocket = &notOurs;
    EXPECT_EQ(RunJob(NBS_JOB_TCP_RECEIVE, &r), NBS_ERR_INVALID_HANDLE) << "a socket no job delivered";
    Close(a.hSocket);
    Close(listener);
}

TEST_F(NetJobs, ConnectRetriesUntilThePeerListensAndSendsWhole) {
    NBS_ConnectParams c{};
    strcpy(c.Remote, "0.0.0.0");
    EXPECT_EQ(RunJob(NBS_JOB_TCP_CONNECT, &c), NBS_ERR_ADDRESS);

    // A port nobody listens on: the job stays active, retrying, until it is aborted.
    RTS_UI16 port = 0;
    void* probe = Listen(&port);
    Close(probe);
    c = NBS_ConnectParams{};
    strcpy(c.Remote, "127.0.0.1");
    c.Port = port;
    {
        Job refused(NBS_JOB_TCP_CONNECT, &c);
        ASSERT_TRUE(qrvtest::Eventually([&] { return !refused.Ended() && refused.status.State == ASM_STATE_ACTIVE; }));
        // Stepped again and again (each step a new attempt) without ending.
        EXPECT_FALSE(qrvtest::Eventually([&] { return refused.Ended(); }, 50));
        EXPECT_EQ(refused.status.State, ASM_STATE_ACTIVE);
        EXPECT_EQ(ASM_JobAbort(refused.handle), 0);
    }
    Close(c.hSocket);

    void* listener = Listen(&port);
    c = NBS_ConnectParams{};
    strcpy(c.Remote, "127.0.0.1");
    c.Port = port;
    EXPECT_EQ(RunJob(NBS_JOB_TCP_CONNECT, &c), 0);
    EXPECT_EQ(c.Step, NBS_STEP_CONNECTED);
    NBS_AcceptParams a{listener, kNone};
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_TCP_ACCEPT, &a) == 0; }));

    // 4 MiB to a peer that reads slowly: the job stays active with the rest until all went out.
    constexpr size_t kSize = 4 << 20;
    std::vector<RTS_UI8> data(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<RTS_UI8>(i * 7);
    QRV_RESULT result = -1;
    QRV_HANDLE buffer = SBM_CreateBuffer(kSize, data.data(), 0, &result);
    ASSERT_EQ(result, 0);
    std::vector<RTS_UI8> received;
    std::thread reader([&] {
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(a.hSocket));
        std::vector<RTS_UI8> chunk(64 * 1024);
        while (received.size() < kSize) {
            const ssize_t n = read(fd, chunk.data(), chunk.size());
            if (n > 0) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    NBS_TcpSendParams s{c.hSocket, buffer};
    EXPECT_EQ(RunJob(NBS_JOB_TCP_SEND, &s), 0);
    reader.join();
    EXPECT_TRUE(received == data) << "whole and in order";
    EXPECT_EQ(SBM_DeleteBuffer(buffer), SBM_ERR_REFCOUNT) << "the job dropped the buffer's reference";

    QRV_HANDLE again = SBM_CreateBuffer(4, data.data(), 0, &result);
    NBS_TcpSendParams bad{kNone, again};
    EXPECT_EQ(RunJob(NBS_JOB_TCP_SEND, &bad), NBS_ERR_INVALID_HANDLE);
    EXPECT_EQ(SBM_DeleteBuffer(again), SBM_ERR_REFCOUNT) << "also a failing send drops it";
    Close(c.hSocket);
    Close(a.hSocket);
    Close(listener);
}

// A connection of a client job to a listener of the test that takes a few bytes and reads
// nothing: the job's socket (send room of a few kilobytes) and the test's end.
struct StalledConnection {
    int listener = -1;
    int peer = -1;
    void* hSocket = kNone;
    StalledConnection() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));  // the accepted one inherits it
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        NBS_ConnectParams c{};
        strcpy(c.Remote, "127.0.0.1");
        c.Port = PortOf(listener);
        EXPECT_EQ(RunJob(NBS_JOB_TCP_CONNECT, &c), 0);
        hSocket = c.hSocket;
        setsockopt(Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        peer = accept(listener, nullptr, nullptr);
        EXPECT_GE(peer, 0);
    }
    ~StalledConnection() {
        if (peer >= 0) close(peer);
        close(listener);
    }
    int Fd() const { return static_cast<int>(reinterpret_cast<intptr_t>(hSocket)); }
    // Bytes the test's end holds unread.
    int Waiting() const {
        int n = 0;
        ioctl(peer, FIONREAD, &n);
        return n;
    }
};

QRV_HANDLE Buffer(size_t size) {
    std::vector<RTS_UI8> data(size, 0x5A);
    QRV_RESULT result = -1;
    QRV_HANDLE buffer = SBM_CreateBuffer(static_cast<RTS_UI32>(size), data.data(), 0, &result);
    EXPECT_EQ(result, 0);
    return buffer;
}

// A stream send whose socket takes nothing at its first step ends with 6011 and drops the
// buffer's reference; once part of a buffer went out the job stays until the rest did.
TEST_F(NetJobs, ASendThatWouldBlockEndsWith6011AndAPartialOneGoesOn) {
    StalledConnection link;
    // Fill the job's socket until it takes nothing more (it is non-blocking).
    std::vector<char> fill(64 * 1024, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = write(link.Fd(), fill.data(), fill.size())) > 0;) filled += static_cast<size_t>(n);
    ASSERT_EQ(errno, EAGAIN);

    QRV_HANDLE blocked = Buffer(100);
    SBM_BufferAddRef(blocked);
    NBS_TcpSendParams s{link.hSocket, blocked};
    EXPECT_EQ(RunJob(NBS_JOB_TCP_SEND, &s), NBS_ERR_TCP_SEND);
    EXPECT_EQ(SBM_DeleteBuffer(blocked), 0);
    EXPECT_EQ(SBM_DeleteBuffer(blocked), SBM_ERR_REFCOUNT) << "the job dropped its reference";

    // Drained, the socket takes part of a large buffer: the job goes on with the rest.
    std::vector<char> sink(256 * 1024);
    size_t drained = 0;
    while (drained < filled) {
        const ssize_t n = read(link.peer, sink.data(), sink.size());
        ASSERT_GT(n, 0);
        drained += static_cast<size_t>(n);
    }
    constexpr size_t kLarge = 1 << 20;
    NBS_TcpSendParams large{link.hSocket, Buffer(kLarge)};
    Job job(NBS_JOB_TCP_SEND, &large);
    ASSERT_TRUE(qrvtest::Eventually([&] { return link.Waiting() > 0; }));
    EXPECT_FALSE(qrvtest::Eventually([&] { return job.Ended(); }, 50)) << "active with the rest";
    size_t got = 0;
    while (got < kLarge) {
        const ssize_t n = read(link.peer, sink.data(), sink.size());
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(job.Wait(), 0);
    EXPECT_EQ(got, kLarge);
    Close(link.hSocket);
}

// A stream send under way when its socket is closed (by a close job, or by IEC code through the
// socket library) writes nothing more: not to the socket its number names next, whatever that
// is. The job ends with an error.
TEST_F(NetJobs, ASendUnderWayEndsWithItsSocketAndNeverReachesTheNextSocketOfItsNumber) {
    const struct {
        const char* what;
        bool byJob;
    } cases[] = {{"a close job", true}, {"IEC code closing the number", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StalledConnection link;
        const int number = link.Fd();
        NBS_TcpSendParams s{link.hSocket, Buffer(1 << 20)};
        Job job(NBS_JOB_TCP_SEND, &s);
        ASSERT_TRUE(qrvtest::Eventually([&] { return link.Waiting() > 0; })) << "part went out";
        ASSERT_FALSE(job.Ended()) << "the rest waits";

        if (c.byJob) {
            Close(link.hSocket);
        } else {
            ASSERT_EQ(close(number), 0);
        }
        // Another connection of the process under the same number, to a listener of the test.
        const int other = socket(AF_INET, SOCK_STREAM, 0);
        if (other != number) {
            ASSERT_EQ(dup2(other, number), number);
            close(other);
        }
        sockaddr_in a{};
        socklen_t length = sizeof(a);
        getsockname(link.listener, reinterpret_cast<sockaddr*>(&a), &length);
        ASSERT_EQ(connect(number, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        const int stranger = accept(link.listener, nullptr, nullptr);
        ASSERT_GE(stranger, 0);
        struct Cleanup {
            int fds[2];
            ~Cleanup() {
                for (int fd : fds) close(fd);
            }
        } cleanup{{stranger, number}};

        const QRV_RESULT result = job.Wait();
        EXPECT_EQ(job.status.State, ASM_STATE_ERROR);
        // A step that was under way while the close job shut the socket down fails its send.
        EXPECT_TRUE(result == NBS_ERR_INVALID_HANDLE || (c.byJob && result == NBS_ERR_TCP_SEND)) << result;
        int arrived = 0;
        ioctl(stranger, FIONREAD, &arrived);
        EXPECT_EQ(arrived, 0) << "bytes of the closed connection reached another one";
        NBS_SocketParams again{link.hSocket};
        EXPECT_EQ(RunJob(NBS_JOB_TCP_CLOSE, &again), 0);
        EXPECT_EQ(fcntl(number, F_GETFD), 0) << "a second close job left the other socket alone";
    }
}

TEST_F(NetJobs, DatagramRoundTrip) {
    NBS_UdpOpenParams o{};
    strcpy(o.Local, "127.0.0.1");
    strcpy(o.Second, "x");
    EXPECT_EQ(RunJob(NBS_JOB_UDP_OPEN, &o), NBS_ERR_NOT_SUPPORTED);
    o.Second[0] = '\0';
    ASSERT_EQ(RunJob(NBS_JOB_UDP_OPEN, &o), 0);
    const RTS_UI16 port = PortOf(static_cast<int>(reinterpret_cast<intptr_t>(o.hSocket)));

    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    NBS_UdpReceiveParams r{o.hSocket, 0, 0, {}, 0, nullptr};
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_UDP_RECEIVE, &r) == 0 && r.Received != 0; }));
    EXPECT_EQ(Bytes(r.hBuffer), (std::vector<RTS_UI8>{'p', 'i', 'n', 'g'}));
    EXPECT_STREQ(r.Sender, "127.0.0.1");
    EXPECT_EQ(r.SenderPort, PortOf(peer));
    SBM_DeleteBuffer(r.hBuffer);

    QRV_RESULT result = -1;
    NBS_UdpSendParams s{o.hSocket, "127.0.0.1", r.SenderPort, SBM_CreateBuffer(4, "pong", 0, &result)};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_SEND, &s), 0);
    char back[8] = {};
    EXPECT_EQ(recv(peer, back, sizeof(back), 0), 4);
    EXPECT_STREQ(back, "pong");
    EXPECT_EQ(NBS_UDP_GetDataSize(nullptr, &result), 0u);
    EXPECT_EQ(result, NBS_ERR_INVALID_HANDLE);
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

// An empty datagram shows no bytes waiting; it is taken off the socket, so that the datagrams
// behind it are received.
TEST_F(NetJobs, AnEmptyDatagramDoesNotHoldUpTheOnesBehindIt) {
    NBS_UdpOpenParams o{};
    sockaddr_in to{};
    ASSERT_TRUE(OpenDatagram(&o, &to));
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(peer, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    NBS_UdpReceiveParams r{o.hSocket, 0, 0, {}, 0, nullptr};
    ASSERT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_UDP_RECEIVE, &r) == 0 && r.Received != 0; }));
    EXPECT_EQ(Bytes(r.hBuffer), (std::vector<RTS_UI8>{'p', 'i', 'n', 'g'}));
    SBM_DeleteBuffer(r.hBuffer);
    EXPECT_EQ(RunJob(NBS_JOB_UDP_RECEIVE, &r), 0);
    EXPECT_EQ(r.Received, 0) << "nothing more waits";
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

// Two receive jobs on one socket, the second started while the first has sized the datagram in
// front (2 bytes) and not yet taken it; a longer one waits behind. Each job takes one datagram
// whole.
namespace twojobs {
std::atomic<int> sized{0};
std::atomic<int> queued{0};
NBS_UdpReceiveParams second{};
Job* secondJob = nullptr;
void Hook(bool isSized) {
    if (!isSized) {
        queued += 1;
        return;
    }
    if (sized.fetch_add(1) != 0) return;
    secondJob = new Job(NBS_JOB_UDP_RECEIVE, &second);
    // Until the second job has taken its datagram, or waits for its turn behind this step.
    EXPECT_TRUE(qrvtest::Eventually([] { return queued.load() >= 2 || secondJob->Ended(); }, 60000));
}
}  // namespace twojobs

TEST_F(NetJobs, TwoReceivesOnOneSocketEachTakeOneDatagramWhole) {
    NBS_UdpOpenParams o{};
    sockaddr_in to{};
    ASSERT_TRUE(OpenDatagram(&o, &to));
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    const std::vector<RTS_UI8> shortOne{'a', 'b'};
    const std::vector<RTS_UI8> longOne(100, 'x');
    ASSERT_EQ(sendto(peer, shortOne.data(), shortOne.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 2);
    ASSERT_EQ(sendto(peer, longOne.data(), longOne.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 100);
    int waiting = 0;
    ASSERT_TRUE(qrvtest::Eventually([&] {
        return ioctl(static_cast<int>(reinterpret_cast<intptr_t>(o.hSocket)), FIONREAD, &waiting) == 0 && waiting > 0;
    }));

    twojobs::second = NBS_UdpReceiveParams{o.hSocket, 0, 0, {}, 0, nullptr};
    nbs::SetReceiveHookForTests(twojobs::Hook);
    NBS_UdpReceiveParams first{o.hSocket, 0, 0, {}, 0, nullptr};
    const QRV_RESULT firstResult = RunJob(NBS_JOB_UDP_RECEIVE, &first);
    ASSERT_NE(twojobs::secondJob, nullptr);
    const QRV_RESULT secondResult = twojobs::secondJob->Wait();
    delete twojobs::secondJob;
    nbs::SetReceiveHookForTests(nullptr);

    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(secondResult, 0);
    ASSERT_TRUE(first.Received != 0 && twojobs::second.Received != 0) << "each job took a datagram";
    EXPECT_EQ(Bytes(first.hBuffer), shortOne);
    EXPECT_EQ(Bytes(twojobs::second.hBuffer), longOne);
    SBM_DeleteBuffer(first.hBuffer);
    SBM_DeleteBuffer(twojobs::second.hBuffer);
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

// A stream receive given a datagram socket: that socket blocks, so the receive would hold a
// worker task until a datagram came (a few such jobs stop every job of every application), and
// it would take a datagram past the turn of the socket's datagram receives: one that had sized
// it then waited on the socket, holding the turn, and every receive behind it waited too. The
// stream receive ends at once with 6012 and leaves the datagrams to the datagram receives.
namespace streamondatagram {
void* socket = nullptr;
std::atomic<int> sized{0};
QRV_RESULT streamResult = -1;
void Hook(bool isSized) {
    if (!isSized || sized.fetch_add(1) != 0) return;
    NBS_TcpReceiveParams r{socket, 0, 0, nullptr};
    streamResult = RunJob(NBS_JOB_TCP_RECEIVE, &r);
    if (r.hBuffer != nullptr) SBM_DeleteBuffer(r.hBuffer);
}
}  // namespace streamondatagram

TEST_F(NetJobs, AStreamReceiveOnADatagramSocketEndsAtOnceAndTakesNoDatagram) {
    NBS_UdpOpenParams o{};
    sockaddr_in to{};
    ASSERT_TRUE(OpenDatagram(&o, &to));
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(o.hSocket));
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    const auto send = [&](const char* text) {
        const auto n = static_cast<ssize_t>(strlen(text));
        ASSERT_EQ(sendto(peer, text, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), n);
        int waiting = 0;
        ASSERT_TRUE(qrvtest::Eventually([&] { return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0; }));
    };
    for (const bool datagramWaits : {false, true}) {
        if (datagramWaits) send("ping");
        for (const RTS_UI32 maximum : {0u, 4u}) {
            NBS_TcpReceiveParams r{o.hSocket, maximum, 1, reinterpret_cast<QRV_HANDLE>(1)};
            EXPECT_EQ(RunJob(NBS_JOB_TCP_RECEIVE, &r), NBS_ERR_TCP_RECEIVE)
                << "maximum " << maximum << (datagramWaits ? ", a datagram waiting" : ", nothing waiting");
            EXPECT_EQ(r.Received, 0);
            EXPECT_EQ(r.hBuffer, nullptr);
        }
    }

    // A stream receive while a datagram receive has sized the datagram in front.
    streamondatagram::socket = o.hSocket;
    nbs::SetReceiveHookForTests(streamondatagram::Hook);
    NBS_UdpReceiveParams first{o.hSocket, 0, 0, {}, 0, nullptr};
    const QRV_RESULT firstResult = RunJob(NBS_JOB_UDP_RECEIVE, &first);
    nbs::SetReceiveHookForTests(nullptr);
    EXPECT_EQ(streamondatagram::streamResult, NBS_ERR_TCP_RECEIVE);
    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(Bytes(first.hBuffer), (std::vector<RTS_UI8>{'p', 'i', 'n', 'g'}));
    EXPECT_STREQ(first.Sender, "127.0.0.1");
    // The socket's next receive is not held behind it.
    NBS_UdpReceiveParams next{o.hSocket, 0, 1, {}, 0, reinterpret_cast<QRV_HANDLE>(1)};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_RECEIVE, &next), 0);
    EXPECT_EQ(next.Received, 0);
    if (first.hBuffer != nullptr) SBM_DeleteBuffer(first.hBuffer);

    // Whatever a receive still waits for on the socket: its wait ends here.
    for (int i = 0; i < 4; ++i) sendto(peer, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

// Another reader of the socket (the application has its number and the socket library) takes
// the datagram a receive has sized. The receive then ends with nothing received; it must not wait
// on the socket for a next datagram, which may never come: it would wait there holding the
// socket's receive turn, a counted lock, so that neither the worker task could be ended nor any
// later receive of the socket run.
namespace takenmeanwhile {
int fd = -1;
std::atomic<int> taken{0};
void Hook(bool isSized) {
    char b[64];
    if (isSized && taken.load() == 0 && recv(fd, b, sizeof(b), MSG_DONTWAIT) >= 0) taken = 1;
}
void Watch(void* hSocket) {
    fd = static_cast<int>(reinterpret_cast<intptr_t>(hSocket));
    taken = 0;
}
// Takes the sized datagram as Hook does, then waits until the next one is there.
void HookThenNext(bool isSized) {
    Hook(isSized);
    if (!isSized) return;
    qrvtest::Eventually([] {
        int waiting = 0;
        return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    });
}
}  // namespace takenmeanwhile

TEST_F(NetJobs, AReceiveWhoseDatagramAnotherReaderTookEndsWithNothingAndWaitsNot) {
    NBS_UdpOpenParams o{};
    sockaddr_in to{};
    ASSERT_TRUE(OpenDatagram(&o, &to));
    takenmeanwhile::Watch(o.hSocket);
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    const auto send = [&](const char* text) {
        const auto n = static_cast<ssize_t>(strlen(text));
        ASSERT_EQ(sendto(peer, text, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), n);
        int waiting = 0;
        ASSERT_TRUE(qrvtest::Eventually(
            [&] { return ioctl(takenmeanwhile::fd, FIONREAD, &waiting) == 0 && waiting > 0; }));
    };
    send("ping");
    nbs::SetReceiveHookForTests(takenmeanwhile::Hook);
    NBS_UdpReceiveParams r{o.hSocket, 0, 1, {}, 0, reinterpret_cast<QRV_HANDLE>(1)};
    auto job = std::make_unique<Job>(NBS_JOB_UDP_RECEIVE, &r);
    const bool ended = qrvtest::Eventually([&] { return job->Ended(); }, 60000);
    nbs::SetReceiveHookForTests(nullptr);
    // A receive still waiting on the socket is let go, so that the program can end.
    if (!ended) sendto(peer, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    job->Wait();
    EXPECT_TRUE(ended) << "the receive waits on the socket for a datagram it never sized";
    EXPECT_EQ(takenmeanwhile::taken.load(), 1);
    EXPECT_EQ(job->status.Result, 0u);
    EXPECT_EQ(r.Received, 0);
    if (r.hBuffer != nullptr && r.hBuffer != reinterpret_cast<QRV_HANDLE>(1)) SBM_DeleteBuffer(r.hBuffer);
    job.reset();

    // The socket's next datagram goes whole to the next receive.
    send("pong");
    NBS_UdpReceiveParams next{o.hSocket, 0, 0, {}, 0, nullptr};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_RECEIVE, &next), 0);
    EXPECT_EQ(Bytes(next.hBuffer), (std::vector<RTS_UI8>{'p', 'o', 'n', 'g'}));
    if (next.hBuffer != nullptr) SBM_DeleteBuffer(next.hBuffer);
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

// The same, with a longer datagram behind the one taken: the receive sized the short one, and must
// hand on the longer one whole (or nothing), never cut to the size it had measured.
TEST_F(NetJobs, AReceiveWhoseDatagramAnotherReaderTookNeverHandsOnTheNextOneCut) {
    NBS_UdpOpenParams o{};
    sockaddr_in to{};
    ASSERT_TRUE(OpenDatagram(&o, &to));
    takenmeanwhile::Watch(o.hSocket);
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    const std::string longer = "a datagram longer than the first";
    for (const std::string& text : {std::string("ping"), longer}) {
        ASSERT_EQ(sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(text.size()));
    }
    // The first is there before the job sizes it; the hook takes it and waits for the longer one.
    int waiting = 0;
    ASSERT_TRUE(qrvtest::Eventually(
        [&] { return ioctl(takenmeanwhile::fd, FIONREAD, &waiting) == 0 && waiting == 4; }));
    nbs::SetReceiveHookForTests(takenmeanwhile::HookThenNext);
    NBS_UdpReceiveParams r{o.hSocket, 0, 0, {}, 0, nullptr};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_RECEIVE, &r), 0);
    nbs::SetReceiveHookForTests(nullptr);
    EXPECT_EQ(takenmeanwhile::taken.load(), 1);
    if (r.Received != 0) {
        const std::vector<RTS_UI8> got = Bytes(r.hBuffer);
        EXPECT_EQ(std::string(got.begin(), got.end()), longer);
    }
    if (r.hBuffer != nullptr) SBM_DeleteBuffer(r.hBuffer);
    close(peer);
    NBS_SocketParams c{o.hSocket};
    EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, &c), 0);
}

}  // namespace

namespace {

// A listen job in the application's memory on the port (0: a free one); its socket or -1.
void* ListenFor(qrvtest::TestApplication& app, RTS_UI16 port, QRV_RESULT* pCode) {
    auto* l = reinterpret_cast<NBS_ListenParams*>(app.Memory());
    *l = NBS_ListenParams{};
    strcpy(l->Local, "127.0.0.1");
    l->Port = port;
    *pCode = RunJob(NBS_JOB_TCP_LISTEN, l);
    return l->hSocket;
}

}  // namespace

// A socket an application's job opened is that application's: another application's accept and
// close jobs are refused it (the socket stays its opener's, and listens on), and the deletion of
// the opener closes it, so that the same program downloaded again binds its port.
TEST_F(NetJobs, ASocketIsItsApplicationsAndGoesWithIt) {
    auto opener = std::make_unique<qrvtest::TestApplication>("NetOpener", 4096);
    QRV_RESULT code = -1;
    void* listener = ListenFor(*opener, 0, &code);
    ASSERT_EQ(code, 0);
    const RTS_UI16 port = PortOf(static_cast<int>(reinterpret_cast<intptr_t>(listener)));
    {
        qrvtest::TestApplication other("NetOther", 4096);
        auto* a = reinterpret_cast<NBS_AcceptParams*>(other.Memory());
        *a = NBS_AcceptParams{listener, kNone};
        EXPECT_EQ(RunJob(NBS_JOB_TCP_ACCEPT, a), NBS_ERR_INVALID_HANDLE);
        auto* c = reinterpret_cast<NBS_SocketParams*>(other.Memory() + 256);
        *c = NBS_SocketParams{listener};
        EXPECT_EQ(RunJob(NBS_JOB_TCP_CLOSE, c), 0) << "a close job is done in every case";
        *c = NBS_SocketParams{listener};
        EXPECT_EQ(RunJob(NBS_JOB_UDP_CLOSE, c), 0);
        EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpQRVNetBaseServices, "which is another application's socket"), 2u);
    }
    const int peer = PeerConnect(port);
    auto* a = reinterpret_cast<NBS_AcceptParams*>(opener->Memory() + 256);
    *a = NBS_AcceptParams{listener, kNone};
    EXPECT_TRUE(qrvtest::Eventually([&] { return RunJob(NBS_JOB_TCP_ACCEPT, a) == 0; })) << "still its opener's";
    EXPECT_NE(a->hSocket, kNone);
    close(peer);

    opener.reset();
    EXPECT_FALSE(qrvtest::PortAccepts(port)) << "nothing listens after the deletion";
    qrvtest::TestApplication again("NetOpener", 4096);
    EXPECT_EQ(ListenFor(again, port, &code) != kNone, true);
    EXPECT_EQ(code, 0) << "the next one binds the port";
}
