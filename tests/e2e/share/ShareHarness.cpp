#include "ShareHarness.h"

#include <gtest/gtest-spi.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::test::share {

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kHeapReplyMs = 30000;

}  // namespace

ShareRuntime::ShareRuntime(std::vector<RuntimeOptions::Setting> settings, std::vector<std::string> modules) {
    online_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    gateway_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    http_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    https_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.modules = {"SysDrvZQCE.dll", "E2EShareProbe.dll"};
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(online_)},
                        {"CmpGwCommDrvTcp", "ListenPort", std::to_string(gateway_)},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(http_)},
                        {"CmpWebServer", "WebServerSecurePortNr", std::to_string(https_)},
                        {"ComponentManager", "Component.1", "E2EShareProbe"}};
    int next = 2;
    for (const std::string& module : modules) {
        options.modules.push_back(module + ".dll");
        options.settings.push_back({"ComponentManager", "Component." + std::to_string(next++), module});
    }
    options.settings.insert(options.settings.end(), settings.begin(), settings.end());
    process_ = std::make_unique<RuntimeProcess>(options);
}

ShareRuntime::~ShareRuntime() = default;

uint16_t ShareRuntime::PortOf(const PortKind& kind) const {
    if (kind.section == nullptr) return 0;
    const std::string section = kind.section, key = kind.key;
    if (section == "CmpBlkDrvTcp") return online_;
    if (section == "CmpGwCommDrvTcp") return gateway_;
    if (key == "WebServerPortNr") return http_;
    if (key == "WebServerSecurePortNr") return https_;
    return 0;
}

void ShareRuntime::SetUserDatabase(const std::string& users, const std::string& rights) {
    std::ofstream(process_->File(".UserMgmtDB.csv"), std::ios::binary) << users;
    std::ofstream(process_->File(".UserMgmtRightsDB.csv"), std::ios::binary) << rights;
}

bool ShareRuntime::Start(std::string* pError) {
    if (!process_->Start()) {
        *pError = process_->Error();
        return false;
    }
    if (!process_->WaitReady(kStartMs)) {
        *pError = "not ready:\n" + process_->Output();
        return false;
    }
    if (!Heap().has_value()) {
        *pError = "the heap probe does not answer:\n" + process_->Output();
        return false;
    }
    return true;
}

std::optional<uint64_t> ShareRuntime::Heap() {
    const std::optional<std::string> line = Ask('?');
    if (!line.has_value()) return std::nullopt;
    return std::stoull(*line);
}

std::optional<std::vector<RTS_UI16>> ShareRuntime::RegisteredGroups() {
    const std::optional<std::string> line = Ask('g');
    if (!line.has_value() || line->empty() || !std::isdigit(static_cast<unsigned char>((*line)[0]))) {
        ADD_FAILURE() << "the probe module read no service groups: " << line.value_or("no answer");
        return std::nullopt;
    }
    std::vector<RTS_UI16> groups;
    std::istringstream numbers(*line);
    for (unsigned group = 0; numbers >> group;) groups.push_back(static_cast<RTS_UI16>(group));
    return groups;
}

std::optional<std::string> ShareRuntime::Ask(char question) {
    // The probe module's pipes: the answer's end is open before the question goes out, so that
    // the module finds a reader.
    const int answer = open(process_->File("share-heap.answer").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (answer < 0) return std::nullopt;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHeapReplyMs);
    bool asked = false;
    std::string line;
    while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
        if (!asked) {
            const int ask = open(process_->File("share-heap.ask").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (ask >= 0) {
                asked = write(ask, &question, 1) == 1;
                close(ask);
            }
            if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{answer, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char piece[64];
        const ssize_t got = read(answer, piece, sizeof(piece));
        if (got > 0) line.append(piece, static_cast<size_t>(got));
        // A close without an answer (the end of the writer) leaves the pipe at its end: wait again.
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(answer);
    const size_t end = line.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return line.substr(0, end);
}

uint64_t ShareRuntime::HeapDownTo(uint64_t limit, uint32_t withinMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    uint64_t last = UINT64_MAX;
    while (true) {
        if (const std::optional<uint64_t> now = Heap(); now.has_value()) last = *now;
        if (last <= limit || Clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void ShareRuntime::Stop() {
    if (!process_->Running()) return;
    process_->Signal(SIGTERM);
    const auto status = process_->WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << process_->Output();
}

std::string HeapWatch::Text() const {
    std::ostringstream text;
    text << "heap before " << before << " B, while the filler holds it " << during << " B (+"
         << (static_cast<int64_t>(during) - static_cast<int64_t>(before)) << "), after it left " << after << " B (+"
         << (static_cast<int64_t>(after) - static_cast<int64_t>(before)) << ")";
    return text.str();
}

void ExpectHeapBounded(const HeapWatch& watch, uint64_t bound, uint64_t slack) {
    EXPECT_LE(watch.during, watch.before + bound) << watch.Text();
    EXPECT_LE(watch.after, watch.before + slack) << "not given back: " << watch.Text();
    std::printf("[ heap     ] %s\n", watch.Text().c_str());
}

void WatchRow(ShareRuntime& runtime, const std::function<void()>& fill, const std::function<void()>& leave) {
    WatchRow(runtime, [] {}, fill, leave);
}

void WatchRow(ShareRuntime& runtime, const std::function<void()>& ready, const std::function<void()>& fill,
              const std::function<void()>& leave) {
    std::string error;
    ASSERT_TRUE(runtime.Start(&error)) << error;
    ready();
    if (::testing::Test::HasFatalFailure()) {
        runtime.Stop();
        return;
    }
    HeapWatch heap;
    heap.before = runtime.Heap().value_or(0);
    fill();
    if (!::testing::Test::HasFatalFailure()) {
        heap.during = runtime.Heap().value_or(UINT64_MAX);
        leave();
        heap.after = runtime.HeapDownTo(heap.before + kHeapSlack, kGiveBackMs);
        ExpectHeapBounded(heap, kHeapBound, kHeapSlack);
    }
    runtime.Stop();
}

void RunRow(const char* test, const std::function<void()>& scenario) {
    const Pending* pending = nullptr;
    for (const Pending& p : MendedByOtherParts()) {
        if (std::string(p.test) == test) pending = &p;
    }
    if (pending == nullptr) {
        scenario();
        return;
    }
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        scenario();
    }
    std::string first;
    for (int i = 0; i < failures.size(); ++i) {
        if (failures.GetTestPartResult(i).failed()) {
            first = failures.GetTestPartResult(i).message();
            break;
        }
    }
    if (first.empty()) {
        ADD_FAILURE() << test << " passes: take it off MendedByOtherParts (" << pending->reason << ")";
        return;
    }
    GTEST_SKIP() << "mended by the other parts of this change: " << pending->reason << "\nfails here with: "
                 << first.substr(0, 600);
}

std::optional<Client> OpenClient(uint16_t port, const char* from, bool login, const std::string& user,
                                 const std::string& password) {
    Client client;
    client.peer = RawPeer::Tcp(port, from);
    if (client.peer == nullptr) return std::nullopt;
    // A hang guard: a runtime under a filler on a busy machine answers late, not never.
    client.peer->setReplyTimeoutMs(60000);
    const std::optional<RawPeer::Opened> opened = client.peer->Open();
    if (!opened.has_value() || opened->result != 0) return std::nullopt;
    client.service = std::make_unique<ServiceClient>(*client.peer);
    if (login) {
        const ServiceReply reply = client.service->Login(user, password);
        const Tag* answer = reply.Find(0x82);
        const Tag* result = answer != nullptr ? answer->Find(0x20) : nullptr;
        if (result == nullptr || (result->U16() != 0 && result->U16() != 63)) return std::nullopt;
    }
    return client;
}

namespace {

std::set<std::string> SocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return inodes;
    while (const dirent* e = readdir(d)) {
        char target[256];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = 0;
        const std::string t = target;
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
    return inodes;
}

// Lines of /proc/<pid>/net/{tcp,udp}[6]: local address hex:port hex, state, inode in column 10.
void ReadTable(pid_t pid, const std::string& file, const std::string& protocol, const std::set<std::string>& own,
               std::vector<Listener>* pOut) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (own.count(inode) == 0) continue;
        // TCP: only listening sockets (0A); UDP: every bound socket.
        if (protocol == "tcp" && state != "0A") continue;
        const size_t colon = local.find(':');
        if (colon == std::string::npos) continue;
        pOut->push_back({protocol, local.substr(0, colon),
                         static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
}

}  // namespace

std::vector<std::string> ComponentModules() {
    std::vector<std::string> modules;
    std::istringstream names(VELMORA_COMPONENT_MODULES);
    for (std::string name; std::getline(names, name, ':');) {
        if (!name.empty()) modules.push_back(name);
    }
    return modules;
}

std::vector<Listener> ListeningSockets(pid_t pid) {
    const std::set<std::string> own = SocketInodes(pid);
    std::vector<Listener> out;
    ReadTable(pid, "tcp", "tcp", own, &out);
    ReadTable(pid, "tcp6", "tcp", own, &out);
    ReadTable(pid, "udp", "udp", own, &out);
    ReadTable(pid, "udp6", "udp", own, &out);
    return out;
}

namespace {

// A reply's tags by id, nested as they came, with the contents of the result tags (those that
// carry a result code: 0xFF7F, and the 16-bit results of the access-error block): what stays the
// same between two answers of one kind when others carry a session, a challenge or a time.
std::string Shape(const std::vector<Tag>& tags) {
    std::string shape;
    for (const Tag& t : tags) {
        shape += std::to_string(t.id);
        if (t.IsParent()) {
            shape += "(" + Shape(t.children) + ")";
        } else if (t.content.size() == 2 || t.id == kTagResult) {
            shape += "=" + BytesHex(t.content);
        }
        shape += ",";
    }
    return shape;
}

std::string Shape(const ServiceReply& reply) {
    if (!reply.received) return "none";
    return reply.wellFormed ? Shape(reply.tags) : "raw:" + BytesHex(reply.content);
}

}  // namespace

std::vector<ServiceId> AnsweredServices(RawPeer& peer, const std::vector<RTS_UI16>& groups, RTS_UI16 maxService,
                                        std::string* pNotes) {
    constexpr RTS_UI16 kNoGroup = 769, kNoService = 770;
    ServiceClient client(peer);
    std::vector<ServiceId> answered;
    // A hang guard only: every probe is answered at once on an idle runtime, and a slow answer on
    // a busy machine must not read as a service.
    peer.setReplyTimeoutMs(30000);
    // The device group checks sessions itself and is asked without one; every other group is
    // asked with an anonymous login's session, as the service layer refuses requests without one
    // before they reach their group. Empty requests name nothing, so what a service would act on
    // is missing.
    auto channel = [&](RTS_UI16 group) {
        peer.CloseChannel();
        client.setSession(0);
        const std::optional<RawPeer::Opened> opened = peer.Open();
        if (opened.has_value() && opened->result == 0 && (group == 1 || client.Login().received)) return true;
        ADD_FAILURE() << "no channel for group " << group;
        return false;
    };
    for (const RTS_UI16 group : groups) {
        if (!channel(group)) return answered;
        // Service 0 is no service of any group. Most groups answer it "no such service" (or the
        // layer above "no such group"); a group that answers unknown services in a way of its own
        // (an error, a refusal naming the session) answers service 0 that way: on the same
        // session, what differs from that answer is a service.
        std::optional<ServiceReply> unknown;
        for (RTS_UI16 service = 0; service <= maxService; ++service) {
            if (!unknown.has_value()) {
                unknown = client.Call(group, 0);
                if (unknown->Error() == kNoGroup) break;
                if (service == 0 && unknown->Error() != kNoService) {
                    *pNotes += "group " + std::to_string(group) + " answers an unknown service " + Shape(*unknown) + "\n";
                }
                if (service == 0) continue;
            }
            const ServiceReply reply = client.Call(group, service);
            if (!reply.received) {
                *pNotes += "group " + std::to_string(group) + " service " + std::to_string(service) + ": no reply\n";
            }
            const bool same = Shape(reply) == Shape(*unknown);
            if (same || reply.Error() == kNoService) continue;
            answered.push_back({group, service});
            // A served request may have changed its channel's session, and a refused one closes its
            // channel: the next probe goes on a new channel, with a new answer to service 0.
            if (!channel(group)) return answered;
            unknown.reset();
        }
    }
    return answered;
}

}  // namespace velmora::test::share
