// Round trips of the online protocol against the runtime program over TCP loopback, side by
// side with a plain TCP echo server built into this benchmark, in one run:
//
// - 16-byte echo: p50 and p99 of the device group's echo service (request and reply of one
//   block each); the plain server echoes a message of the same size;
// - 64 KB echo: 64 KB each way, time per round trip and MB/s (both directions counted), the
//   runtime's client sending with a window of 15 blocks and then of 2 blocks;
// - several clients: 1, 2 and 4 clients, each on a connection (and channel) of its own, each
//   sending the same number of 16-byte echoes as fast as it gets its replies: the aggregate
//   requests per second, and how much later the slowest client finished than the fastest;
// - a new connection: from connect() to the first answer (the runtime's reply to a channel
//   information request; the plain server's first echo), each after the server had no
//   connection for a while.
//
// A fourth row keeps only the windows: the plain server again, its client sending each request
// in pieces of the window's blocks of data and waiting for a one-byte acknowledgement after each,
// the server answering in pieces of 15 blocks (the window the runtime's sends grow to). Its 64 KB
// figures are what the windows alone cost a peer that does no other work, so the runtime's
// multiple over that row is the runtime's own share.
//
// The runtime's rows use a lean client on plain sockets (EchoPeers.h), so that the runtime is
// measured and not a second copy of its stack; the row "runtime, own stack" runs the project's
// own client stack (OnlineClient) as a programming system on this code would.
//
// The runtime pins itself to its first allowed processor; the plain server gets the same one and
// the nice value of the runtime's network threads (-10), and the clients run on the others. The
// table is printed for every round (--rounds N, default 3) with the runtime's figures as
// multiples of the plain server's and the load of the machine, then as the median of the rounds,
// and the multiples as minimum, median and maximum of the rounds.
#include "EchoPeers.h"
#include "OnlineClient.h"
#include "PalTime.h"
#include "Processors.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using velmora::bench::ChannelPeer;
using velmora::bench::PlainEchoClient;
using velmora::bench::PlainEchoServer;
using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceTransport;
using velmora::test::TagBuilder;

namespace {

constexpr int kSmallEchoes = 20000;
constexpr int kSmallWarmUp = 1000;
constexpr int kLargeEchoes = 100;
constexpr int kLargeWarmUp = 5;
constexpr int kEchoesPerClient = 4000;
constexpr int kConnectTrials = 20;
constexpr size_t kLarge = 64 * 1024;
constexpr int kClientCounts[] = {1, 2, 4};

// --- figures -------------------------------------------------------------------------------------

constexpr double kNone = -1;

struct Row {
    double p50Us = kNone, p99Us = kNone;           // 16-byte echo
    double largeMs = kNone, largeMBs = kNone;      // 64 KB echo, the client's window 15
    double large2Ms = kNone;                       // 64 KB echo, the client's window 2
    double cpuPerBlockUs = kNone;                  // the server's processor time per channel block
    double rps[3] = {kNone, kNone, kNone};         // 1, 2, 4 clients
    double slowFast = kNone;                       // finish of the slowest / the fastest, 4 clients
    double clientP99Us = kNone;                    // worst per-client p99, 4 clients
    double connectP50Ms = kNone, connectMaxMs = kNone;
};

double Percentile(std::vector<double> v, double fraction) {
    if (v.empty()) return kNone;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(fraction * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string Cell(double v, const char* format) {
    if (v < 0) return "-";
    char text[32];
    snprintf(text, sizeof(text), format, v);
    return text;
}

void PrintHeader(const char* title) {
    printf("\n%s\n", title);
    printf("%-20s %7s %7s | %7s %7s %7s %7s | %8s %8s %8s %5s | %9s %7s | %8s %7s\n", "", "16B p50", "p99", "64KB",
           "MB/s", "CPU/blk", "64KB w2", "1 client", "2", "4", "4/1", "slow/fast", "cl. p99", "conn p50", "max");
    printf("%-20s %7s %7s | %7s %7s %7s %7s | %8s %8s %8s %5s | %9s %7s | %8s %7s\n", "", "us", "us", "w15 ms", "",
           "us", "ms", "req/s", "req/s", "req/s", "", "4 clients", "us", "ms", "ms");
}

void PrintRow(const char* name, const Row& r) {
    const double scale = r.rps[0] > 0 && r.rps[2] > 0 ? r.rps[2] / r.rps[0] : kNone;
    printf("%-20s %7s %7s | %7s %7s %7s %7s | %8s %8s %8s %5s | %9s %7s | %8s %7s\n", name,
           Cell(r.p50Us, "%.1f").c_str(), Cell(r.p99Us, "%.1f").c_str(), Cell(r.largeMs, "%.2f").c_str(),
           Cell(r.largeMBs, "%.1f").c_str(), Cell(r.cpuPerBlockUs, "%.2f").c_str(), Cell(r.large2Ms, "%.2f").c_str(),
           Cell(r.rps[0], "%.0f").c_str(), Cell(r.rps[1], "%.0f").c_str(), Cell(r.rps[2], "%.0f").c_str(),
           Cell(scale, "%.2f").c_str(), Cell(r.slowFast, "%.2f").c_str(), Cell(r.clientP99Us, "%.0f").c_str(),
           Cell(r.connectP50Ms, "%.2f").c_str(), Cell(r.connectMaxMs, "%.2f").c_str());
    fflush(stdout);
}

Row Median(const std::vector<Row>& rows) {
    auto med = [&rows](auto field) {
        std::vector<double> v;
        for (const Row& r : rows) {
            if (field(r) >= 0) v.push_back(field(r));
        }
        if (v.empty()) return kNone;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    Row m;
    m.p50Us = med([](const Row& r) { return r.p50Us; });
    m.p99Us = med([](const Row& r) { return r.p99Us; });
    m.largeMs = med([](const Row& r) { return r.largeMs; });
    m.largeMBs = med([](const Row& r) { return r.largeMBs; });
    m.large2Ms = med([](const Row& r) { return r.large2Ms; });
    m.cpuPerBlockUs = med([](const Row& r) { return r.cpuPerBlockUs; });
    for (int i = 0; i < 3; ++i) m.rps[i] = med([i](const Row& r) { return r.rps[i]; });
    m.slowFast = med([](const Row& r) { return r.slowFast; });
    m.clientP99Us = med([](const Row& r) { return r.clientP99Us; });
    m.connectP50Ms = med([](const Row& r) { return r.connectP50Ms; });
    m.connectMaxMs = med([](const Row& r) { return r.connectMaxMs; });
    return m;
}

// The runtime's figures as multiples of the plain server's, beside their goals.
struct Ratios {
    double large15 = kNone, large2 = kNone, smallP50 = kNone, scaleRuntime = kNone, scalePlain = kNone;
    // The plain peer that keeps the window, over plain TCP; the runtime over that peer.
    double windowed15 = kNone, windowed2 = kNone, overWindowed15 = kNone, overWindowed2 = kNone;
};

double Over(double a, double b) { return a > 0 && b > 0 ? a / b : kNone; }

Ratios RatiosOf(const Row& runtime, const Row& plain, const Row& windowed) {
    Ratios r;
    r.windowed15 = Over(windowed.largeMs, plain.largeMs);
    r.windowed2 = Over(windowed.large2Ms, plain.largeMs);
    r.overWindowed15 = Over(runtime.largeMs, windowed.largeMs);
    r.overWindowed2 = Over(runtime.large2Ms, windowed.large2Ms);
    r.large15 = Over(runtime.largeMs, plain.largeMs);
    r.large2 = Over(runtime.large2Ms, plain.largeMs);
    r.smallP50 = Over(runtime.p50Us, plain.p50Us);
    r.scaleRuntime = Over(runtime.rps[2], runtime.rps[0]);
    r.scalePlain = Over(plain.rps[2], plain.rps[0]);
    return r;
}

std::string LoadText() {
    double load[3] = {kNone, kNone, kNone};
    if (getloadavg(load, 3) != 3) return "load unknown";
    char text[64];
    snprintf(text, sizeof(text), "load %.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

void PrintRatios(const char* title, const Ratios& r) {
    printf("%s: 64 KB echo %s (window 15, goal <= 10) and %s (window 2, goal <= 30) times plain TCP; 16-byte p50 %s "
           "(goal <= 1.2); 4 clients / 1 client %s (goal >= 2; plain %s)\n",
           title, Cell(r.large15, "%.1f").c_str(), Cell(r.large2, "%.1f").c_str(), Cell(r.smallP50, "%.2f").c_str(),
           Cell(r.scaleRuntime, "%.2f").c_str(), Cell(r.scalePlain, "%.2f").c_str());
    printf("%*s  the windows alone (plain, windowed): %s (window 15) and %s (window 2) times plain TCP; the runtime "
           "%s and %s times that\n",
           static_cast<int>(strlen(title)), "", Cell(r.windowed15, "%.1f").c_str(), Cell(r.windowed2, "%.1f").c_str(),
           Cell(r.overWindowed15, "%.2f").c_str(), Cell(r.overWindowed2, "%.2f").c_str());
    fflush(stdout);
}

// Minimum, median and maximum of one multiple over the rounds.
std::string Spread(const std::vector<Ratios>& rounds, double Ratios::*field) {
    std::vector<double> v;
    for (const Ratios& r : rounds) {
        if (r.*field >= 0) v.push_back(r.*field);
    }
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char text[64];
    snprintf(text, sizeof(text), "%.2f / %.2f / %.2f", v.front(), median, v.back());
    return text;
}

// --- processors ----------------------------------------------------------------------------------

using velmora::bench::AllowedCpus;
using velmora::bench::PinCurrentThread;

struct Cpus {
    int server = -1;
    std::vector<int> clients;
};

// --- requests ------------------------------------------------------------------------------------

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

// The device group's echo service: size bytes out, as many back.
Bytes EchoRequest(RTS_UI32 session, size_t size) {
    const Bytes content = TagBuilder()
                              .Data(0x51, Le32(static_cast<RTS_UI32>(size)))
                              .Data(0x52, Le32(static_cast<RTS_UI32>(size)))
                              .Data(0x53, Bytes(size, 0x5A))
                              .Build();
    return ServiceClient::BuildRequest(velmora::test::kServiceProtocolPlain, 1, 5, session, content);
}

// What a server under test offers the scenarios.
struct Server {
    const char* name;
    // A connected client, ready for echoes, or null.
    std::function<std::unique_ptr<ServiceTransport>()> client;
    // A request of the given echo size for a client of this server.
    std::function<Bytes(ServiceTransport&, size_t)> request;
    // A new connection's time to its first answer in ms; < 0 when none came.
    std::function<double()> connect;
    // Whether an answer is the echo asked for.
    std::function<bool(const Bytes&, size_t)> replyOk;
    // The server's processor time so far in ns (every thread of the process), or null.
    std::function<uint64_t()> cpuNs;
    // Sets the window a client sends with, or null when the server's clients have none.
    std::function<void(ServiceTransport&, uint32_t)> window;
};

// The processor time of every thread of a process, in ns, from the scheduler's statistics.
uint64_t ProcessCpuNs(pid_t pid) {
    uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        FILE* f = fopen((dir + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        unsigned long long onCpu = 0;
        if (fscanf(f, "%llu", &onCpu) == 1) total += onCpu;
        fclose(f);
    }
    closedir(tasks);
    return total;
}

// Channel blocks of a message: the first carries 20 bytes of head, the others 12.
double BlocksOf(size_t bytes) { return bytes <= 468 ? 1.0 : 1.0 + static_cast<double>((bytes - 468 + 475) / 476); }

bool Exchange(ServiceTransport& t, const Bytes& request, Bytes* pReply) {
    bool received = false;
    return t.Exchange(request, pReply, &received) == ERR_OK && received;
}

// --- scenarios -----------------------------------------------------------------------------------

bool SmallEcho(const Server& s, Row* pRow) {
    std::unique_ptr<ServiceTransport> t = s.client();
    if (!t) return false;
    const Bytes request = s.request(*t, 16);
    Bytes reply;
    for (int i = 0; i < kSmallWarmUp; ++i) {
        if (!Exchange(*t, request, &reply) || (i == 0 && !s.replyOk(reply, 16))) return false;
    }
    std::vector<double> us;
    us.reserve(kSmallEchoes);
    for (int i = 0; i < kSmallEchoes; ++i) {
        const uint64_t start = pal::ClockNs();
        if (!Exchange(*t, request, &reply)) return false;
        us.push_back(static_cast<double>(pal::ClockNs() - start) / 1000.0);
    }
    pRow->p50Us = Percentile(us, 0.50);
    pRow->p99Us = Percentile(us, 0.99);
    return true;
}

bool LargeEchoWith(const Server& s, uint32_t window, Row* pRow) {
    std::unique_ptr<ServiceTransport> t = s.client();
    if (!t) return false;
    if (s.window) s.window(*t, window);
    const Bytes request = s.request(*t, kLarge);
    Bytes reply;
    for (int i = 0; i < kLargeWarmUp; ++i) {
        if (!Exchange(*t, request, &reply) || (i == 0 && !s.replyOk(reply, kLarge))) return false;
    }
    const uint64_t cpuStart = s.cpuNs ? s.cpuNs() : 0;
    const uint64_t start = pal::ClockNs();
    for (int i = 0; i < kLargeEchoes; ++i) {
        if (!Exchange(*t, request, &reply)) return false;
    }
    const double seconds = static_cast<double>(pal::ClockNs() - start) / 1e9;
    if (s.cpuNs) {
        const double blocks = kLargeEchoes * (BlocksOf(request.size()) + BlocksOf(reply.size()));
        pRow->cpuPerBlockUs = static_cast<double>(s.cpuNs() - cpuStart) / 1000.0 / blocks;
    }
    pRow->largeMs = seconds * 1000.0 / kLargeEchoes;
    pRow->largeMBs = 2.0 * kLarge * kLargeEchoes / seconds / 1e6;
    return true;
}

// The 64 KB echo with the client's window of 15 blocks, then of 2 (the same figure twice for a
// server whose clients have no window).
bool LargeEcho(const Server& s, Row* pRow) {
    if (!LargeEchoWith(s, 15, pRow)) return false;
    if (!s.window) {
        pRow->large2Ms = pRow->largeMs;
        return true;
    }
    Row two;
    if (!LargeEchoWith(s, 2, &two)) return false;
    pRow->large2Ms = two.largeMs;
    return true;
}

bool SeveralClients(const Server& s, const Cpus& cpus, Row* pRow) {
    for (int k = 0; k < 3; ++k) {
        const int n = kClientCounts[k];
        std::vector<std::unique_ptr<ServiceTransport>> clients;
        std::vector<Bytes> requests;
        for (int i = 0; i < n; ++i) {
            clients.push_back(s.client());
            if (!clients.back()) return false;
            requests.push_back(s.request(*clients.back(), 16));
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> failed{false};
        std::vector<double> finishedS(n, 0);
        std::vector<double> p99Us(n, 0);
        uint64_t start = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                if (!cpus.clients.empty()) PinCurrentThread({cpus.clients[static_cast<size_t>(i) % cpus.clients.size()]});
                Bytes reply;
                std::vector<double> us;
                us.reserve(kEchoesPerClient);
                for (int w = 0; w < 50; ++w) Exchange(*clients[i], requests[i], &reply);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                }
                for (int r = 0; r < kEchoesPerClient; ++r) {
                    const uint64_t t0 = pal::ClockNs();
                    if (!Exchange(*clients[i], requests[i], &reply)) {
                        failed = true;
                        break;
                    }
                    us.push_back(static_cast<double>(pal::ClockNs() - t0) / 1000.0);
                }
                finishedS[i] = static_cast<double>(pal::ClockNs() - start) / 1e9;
                p99Us[i] = Percentile(us, 0.99);
            });
        }
        while (ready.load() < n) std::this_thread::yield();
        start = pal::ClockNs();
        go.store(true, std::memory_order_release);
        for (std::thread& t : threads) t.join();
        if (failed) return false;
        const double last = *std::max_element(finishedS.begin(), finishedS.end());
        const double first = *std::min_element(finishedS.begin(), finishedS.end());
        pRow->rps[k] = n * kEchoesPerClient / last;
        if (n == 4) {
            pRow->slowFast = last / first;
            pRow->clientP99Us = *std::max_element(p99Us.begin(), p99Us.end());
        }
    }
    return true;
}

bool NewConnections(const Server& s, Row* pRow) {
    std::mt19937 random(12345);
    std::vector<double> ms;
    for (int i = 0; i < kConnectTrials; ++i) {
        // Long enough for the server to notice that the last connection went and fall idle.
        pal::SleepMs(50 + random() % 150);
        const double took = s.connect();
        if (took < 0) return false;
        ms.push_back(took);
    }
    pRow->connectP50Ms = Percentile(ms, 0.5);
    pRow->connectMaxMs = *std::max_element(ms.begin(), ms.end());
    return true;
}

bool RunAll(const Server& s, const Cpus& cpus, Row* pRow) {
    const char* failed = !SmallEcho(s, pRow)                 ? "16-byte echo"
                         : !LargeEcho(s, pRow)                 ? "64 KB echo"
                         : !SeveralClients(s, cpus, pRow)      ? "several clients"
                         : !NewConnections(s, pRow)            ? "new connections"
                                                               : nullptr;
    if (failed != nullptr) fprintf(stderr, "%s: the scenario \"%s\" failed\n", s.name, failed);
    return failed == nullptr;
}

// --- the servers ---------------------------------------------------------------------------------

// A channel to the runtime with a logged-in session.
class RuntimeClient : public ServiceTransport {
public:
    explicit RuntimeClient(uint16_t port) {
        if (!peer_.Connect(port) || !peer_.Open(200000, 5000)) return;
        ServiceClient service(peer_);
        service.Login();
        session_ = service.session();
        ok_ = true;
    }
    bool ok() const { return ok_; }
    RTS_UI32 session() const { return session_; }
    RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override {
        return peer_.Exchange(request, pReply, pReceived);
    }
    void setWindow(uint32_t blocks) { peer_.setWindow(blocks); }

private:
    ChannelPeer peer_;
    RTS_UI32 session_ = 0;
    bool ok_ = false;
};

bool EchoReplyOk(const Bytes& raw, size_t size) {
    const velmora::test::ServiceReply reply = ServiceClient::ParseReply(raw);
    const velmora::test::Tag* data = reply.Find(0x53);
    return reply.wellFormed && data != nullptr && data->content.size() >= size;
}

Server RuntimeServer(uint16_t port, pid_t pid) {
    Server s;
    s.cpuNs = [pid] { return ProcessCpuNs(pid); };
    s.name = "runtime";
    s.client = [port]() -> std::unique_ptr<ServiceTransport> {
        auto c = std::make_unique<RuntimeClient>(port);
        if (!c->ok()) return nullptr;
        return c;
    };
    s.request = [](ServiceTransport& t, size_t size) {
        return EchoRequest(static_cast<RuntimeClient&>(t).session(), size);
    };
    s.connect = [port]() {
        ChannelPeer peer;
        const uint64_t start = pal::ClockNs();
        if (!peer.Connect(port) || !peer.Info(2000)) return kNone;
        return static_cast<double>(pal::ClockNs() - start) / 1e6;
    };
    s.replyOk = EchoReplyOk;
    s.window = [](ServiceTransport& t, uint32_t blocks) { static_cast<RuntimeClient&>(t).setWindow(blocks); };
    return s;
}

Server PlainServer(uint16_t port) {
    Server s;
    s.name = "plain TCP echo";
    s.client = [port]() -> std::unique_ptr<ServiceTransport> {
        auto c = std::make_unique<PlainEchoClient>();
        if (!c->Connect(port)) return nullptr;
        return c;
    };
    // The same bytes as the runtime's request; they come back as they are.
    s.request = [](ServiceTransport&, size_t size) { return EchoRequest(0, size); };
    s.connect = [port]() {
        PlainEchoClient client;
        const uint64_t start = pal::ClockNs();
        Bytes reply;
        if (!client.Connect(port) || !Exchange(client, EchoRequest(0, 16), &reply)) return kNone;
        return static_cast<double>(pal::ClockNs() - start) / 1e6;
    };
    s.replyOk = [](const Bytes& reply, size_t size) { return reply.size() > size; };
    return s;
}

// The plain server again, with acknowledged pieces: the client keeps the window asked for on the
// request, the server the 15 blocks the runtime grows to on the reply.
Server WindowedServer(uint16_t port) {
    Server s = PlainServer(port);
    s.name = "plain, windowed";
    s.window = [](ServiceTransport& t, uint32_t blocks) { static_cast<PlainEchoClient&>(t).setWindow(blocks); };
    return s;
}

// The project's own client stack: one client per process, so only the single-client figures.
bool OwnStack(uint16_t port, pid_t pid, Row* pRow) {
    OnlineClient online;
    if (online.Connect(port, 200000) != ERR_OK) return false;
    ServiceClient service(online);
    service.Login();
    Server s;
    s.name = "runtime, own stack";
    s.client = [&online]() -> std::unique_ptr<ServiceTransport> {
        struct Borrowed : ServiceTransport {
            explicit Borrowed(OnlineClient& c) : client(c) {}
            RTS_RESULT Exchange(const Bytes& request, Bytes* pReply, bool* pReceived) override {
                return client.Exchange(request, pReply, pReceived);
            }
            OnlineClient& client;
        };
        return std::make_unique<Borrowed>(online);
    };
    const RTS_UI32 session = service.session();
    s.request = [session](ServiceTransport&, size_t size) { return EchoRequest(session, size); };
    s.replyOk = EchoReplyOk;
    s.cpuNs = [pid] { return ProcessCpuNs(pid); };
    const bool ok = SmallEcho(s, pRow) && LargeEcho(s, pRow);
    online.Close();
    if (!ok) fprintf(stderr, "%s: a scenario failed\n", s.name);
    return ok;
}

// --rounds N (default 3); --only small|large|clients|connect runs that scenario alone against
// the runtime, over and over, for a profiler to watch (--rounds times, default 3), with --port N
// against a runtime already listening on that port.
const char* Option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

int Rounds(int argc, char** argv) {
    const char* rounds = Option(argc, argv, "--rounds");
    return rounds != nullptr ? std::max(1, atoi(rounds)) : 3;
}

bool RunOnly(const Server& s, const Cpus& cpus, const std::string& only, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        Row row;
        const bool ok = only == "small"     ? SmallEcho(s, &row)
                        : only == "large"   ? LargeEcho(s, &row)
                        : only == "clients" ? SeveralClients(s, cpus, &row)
                        : only == "connect" ? NewConnections(s, &row)
                                            : false;
        if (!ok) return false;
        PrintRow(s.name, row);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (RuntimeProcess::ProgramPath().empty()) {
        fprintf(stderr, "the runtime program is not built\n");
        return 1;
    }
    const int rounds = Rounds(argc, argv);
    const std::vector<int> allowed = AllowedCpus();
    Cpus cpus;
    if (!allowed.empty()) cpus.server = allowed.front();
    if (allowed.size() > 1) cpus.clients.assign(allowed.begin() + 1, allowed.end());

    // Started before this process pins itself: the runtime takes its first allowed processor.
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpChannelServer", "MaxChannels", "8"},
                        {"CmpChannelServer", "BufferSize", "3200000"}};
    RuntimeProcess runtime(options);
    if (!runtime.Start() || !runtime.WaitReady(30000)) {
        fprintf(stderr, "the runtime did not start: %s\n%s\n", runtime.Error().c_str(), runtime.Output().c_str());
        return 1;
    }
    PinCurrentThread(cpus.clients);
    PlainEchoServer plain(cpus.server);
    if (plain.port() == 0) {
        fprintf(stderr, "the plain echo server did not start\n");
        return 1;
    }
    printf("runtime and plain server on processor %d, clients on %zu others, %d rounds\n", cpus.server,
           cpus.clients.size(), rounds);

    const Server servers[] = {RuntimeServer(port, runtime.Pid()), PlainServer(plain.port()),
                              WindowedServer(plain.port())};
    if (const char* only = Option(argc, argv, "--only")) {
        // --port N: the scenario runs against a runtime already listening there (one started
        // under a profiler), not the one this run started.
        if (const char* given = Option(argc, argv, "--port")) {
            Server external = RuntimeServer(static_cast<uint16_t>(atoi(given)), 0);
            external.cpuNs = nullptr;
            const bool done = RunOnly(external, cpus, only, rounds);
            runtime.Signal(SIGTERM);
            runtime.WaitExit(30000);
            return done ? 0 : 1;
        }
        printf("runtime pid %d\n", static_cast<int>(runtime.Pid()));
        fflush(stdout);
        const bool done = RunOnly(servers[0], cpus, only, rounds);
        runtime.Signal(SIGTERM);
        runtime.WaitExit(30000);
        return done ? 0 : 1;
    }
    std::vector<Row> rows[4];
    std::vector<Ratios> ratios;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        Row runtimeRow, ownRow, plainRow, windowedRow;
        ok = RunAll(servers[0], cpus, &runtimeRow) && OwnStack(port, runtime.Pid(), &ownRow) &&
             RunAll(servers[1], cpus, &plainRow);
        if (ok && !LargeEcho(servers[2], &windowedRow)) {
            fprintf(stderr, "%s: the scenario \"64 KB echo\" failed\n", servers[2].name);
            ok = false;
        }
        if (!ok) break;
        char title[96];
        snprintf(title, sizeof(title), "round %d, %s", round + 1, LoadText().c_str());
        PrintHeader(title);
        PrintRow("runtime", runtimeRow);
        PrintRow("runtime, own stack", ownRow);
        PrintRow("plain TCP echo", plainRow);
        PrintRow("plain, windowed", windowedRow);
        ratios.push_back(RatiosOf(runtimeRow, plainRow, windowedRow));
        PrintRatios("runtime", ratios.back());
        rows[0].push_back(runtimeRow);
        rows[1].push_back(ownRow);
        rows[2].push_back(plainRow);
        rows[3].push_back(windowedRow);
    }
    if (ok && rounds > 1) {
        PrintHeader("median of the rounds");
        PrintRow("runtime", Median(rows[0]));
        PrintRow("runtime, own stack", Median(rows[1]));
        PrintRow("plain TCP echo", Median(rows[2]));
        PrintRow("plain, windowed", Median(rows[3]));
        printf("\nmultiples of the rounds (min / median / max), %s:\n", LoadText().c_str());
        printf("  64 KB echo, window 15: %s times plain TCP (goal <= 10)\n", Spread(ratios, &Ratios::large15).c_str());
        printf("  64 KB echo, window 2:  %s times plain TCP (goal <= 30)\n", Spread(ratios, &Ratios::large2).c_str());
        printf("  the windows alone:     %s (window 15) and %s (window 2) times plain TCP\n",
               Spread(ratios, &Ratios::windowed15).c_str(), Spread(ratios, &Ratios::windowed2).c_str());
        printf("  the runtime over that: %s (window 15) and %s (window 2)\n",
               Spread(ratios, &Ratios::overWindowed15).c_str(), Spread(ratios, &Ratios::overWindowed2).c_str());
        printf("  16-byte echo p50:      %s times plain TCP (goal <= 1.2)\n", Spread(ratios, &Ratios::smallP50).c_str());
        printf("  4 clients / 1 client:  %s (goal >= 2); plain TCP %s\n", Spread(ratios, &Ratios::scaleRuntime).c_str(),
               Spread(ratios, &Ratios::scalePlain).c_str());
    }
    runtime.Signal(SIGTERM);
    runtime.WaitExit(30000);
    return ok ? 0 : 1;
}
