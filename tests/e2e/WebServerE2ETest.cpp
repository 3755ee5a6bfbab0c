// The web server in the runtime program, reached with curl: files of the run directory's visu
// folder with their header lines, conditional GETs, the default page and an image of the
// bitmap pool (both set by a module as an application's visualisation sets them), errors, and
// keep-alive connections that curl reuses. Over a raw socket: where a request ends (its length
// in any case of the name, never a guessed one), which connections stay open, and the headers
// that keep browsers from guessing types and caches from keeping the web visualisation; one
// client's idle connections against other clients, and floods of connects and of handshakes that
// never finish, on HTTP and HTTPS. And HTTPS alone with openssl s_client on the
// self-signed certificate the runtime makes for itself (its start logs no error, its banner
// names what listens): TLS 1.3, and for TLS 1.2 only suites with ECDHE and an AEAD cipher.
#include "HttpClient.h"
#include "LogContinuations.h"
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using velmora::test::CommandResult;
using velmora::test::HttpConnection;
using velmora::test::HttpExchange;
using velmora::test::HttpsConnection;
using velmora::test::RunCommand;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kExitMs = 60000;
constexpr uint32_t kCertificateMs = 300000;  // a hang guard: the key comes from the lowest-priority worker
constexpr const char* kPage = "<html><body>start page</body></html>";
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t kFileTime = 784111777;

// A file of the run directory, with its folders.
void WriteRunFile(const RuntimeProcess& runtime, const std::string& name, const std::string& content) {
    const std::string path = runtime.File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

class WebServerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = RuntimeProcess::FreePort();
        RuntimeOptions options;
        options.modules = {"E2EWebVisu.dll"};
        options.settings = {{"ComponentManager", "Component.1", "E2EWebVisu"},
                            {"CmpWebServer", "WebServerPortNr", std::to_string(port_)}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        Write("visu/start.htm", kPage);
        Write("visu/empty.htm", "");
        Write("visu/style.css", "body {}");
        Write("images/logo.png", "png bytes");
        utimbuf times{kFileTime, kFileTime};
        ASSERT_EQ(utime(runtime_->File("visu/start.htm").c_str(), &times), 0);
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        ASSERT_TRUE(runtime_->WaitForOutput("E2EWebVisu: image 0, page 0", kStartMs)) << runtime_->Output();
    }

    void TearDown() override {
        if (!runtime_) return;
        runtime_->Signal(SIGTERM);
        EXPECT_EQ(runtime_->WaitExit(kExitMs), 0) << runtime_->Output();
    }

    void Write(const std::string& name, const std::string& content) { WriteRunFile(*runtime_, name, content); }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // curl's answer: the header lines (-D -) and the body, as curl wrote them.
    CommandResult Curl(std::vector<std::string> arguments) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "-D", "-"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunCommand(argv);
    }

    unsigned port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(WebServerE2E, AFileComesWithItsHeaderLines) {
    const CommandResult result = Curl({Url("/start.htm")});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string& out = result.output;
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    for (const std::string& line : std::vector<std::string>{"\r\nDate: ", "\r\nServer: ZQ_WebServer\r\n",
                                   "\r\nLast-modified: Sun Nov 06 08:49:37 1994\r\n",
                                   "\r\nCache-Control: must-revalidate\r\n",
                                   "\r\nContent-length: " + std::to_string(strlen(kPage)) + "\r\n",
                                   "\r\nContent-type: text/html\r\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), kPage);
}

TEST_F(WebServerE2E, ConditionalGetsInEachDateFormAnswer304) {
    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(date);
        const CommandResult result = Curl({"-H", std::string("If-Modified-Since: ") + date, Url("/start.htm")});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << result.output;
        EXPECT_EQ(result.output.find("Content-length"), std::string::npos);
        EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), "") << "no body";
    }
    // A reload and a browser's question for its icon are no faults: the log says what was
    // answered, in words, and with no error id.
    EXPECT_EQ(Curl({Url("/favicon.ico")}).output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    ASSERT_TRUE(runtime_->WaitForOutput("pszInfo= State: not found (404)", kStartMs)) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("pszInfo= State: not modified (304)", kStartMs)) << runtime_->Output();
    std::istringstream lines(runtime_->Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Cmp=CmpWebServer, ") != std::string::npos) {
            EXPECT_NE(line.find(", Error=0,"), std::string::npos) << line;
        }
    }
}

TEST_F(WebServerE2E, DefaultPageErrorsAndTheImagePool) {
    CommandResult result = Curl({Url("/")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.rfind("HTTP/1.1 302 Moved temporarily\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\nLocation: start.htm\r\n"), std::string::npos) << result.output;
    result = Curl({"-L", Url("/")});
    EXPECT_NE(result.output.find(kPage), std::string::npos) << "curl follows to the page: " << result.output;

    for (const char* path : {"/missing.htm", "/empty.htm"}) {
        SCOPED_TRACE(path);
        result = Curl({Url(path)});
        EXPECT_EQ(result.output.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << result.output;
    }
    result = Curl({"--data-binary", "abc", Url("/start.htm")});
    EXPECT_EQ(result.output.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nNo handler for this URL"), std::string::npos) << result.output;

    result = Curl({Url("/ImageByImagePoolId?id=E2E.Logo")});
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\r\nContent-type: image/png\r\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.substr(result.output.find("\r\n\r\n") + 4), "png bytes");
}

TEST_F(WebServerE2E, KeepAliveRequestsShareOneConnection) {
    // HTTP/1.1 keeps the connection without being asked.
    const CommandResult result = RunCommand({"curl", "-sS", "-v", "--max-time", "10", Url("/start.htm"),
                                             Url("/style.css")});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Re-using existing connection"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Connected to", result.output.find("Connected to") + 1), std::string::npos)
        << "one connection only: " << result.output;
    EXPECT_NE(result.output.find(kPage), std::string::npos);
    EXPECT_NE(result.output.find("body {}"), std::string::npos);
}

TEST_F(WebServerE2E, WhereARequestEndsIsReadAsHttpSaysAndNeverGuessed) {
    // What follows a request's header, written as a request of its own: answered only when the
    // server takes a body for a request.
    const std::string smuggled = "GET /missing.htm HTTP/1.1\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    const std::string last = "GET /style.css HTTP/1.1\r\nConnection: close\r\n\r\n";
    struct Step {
        std::string send;
        std::vector<int> answers;  // statuses read after the send; none: nothing is answered yet
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool closed;  // afterwards; else open and quiet
    } cases[] = {
        {"content-length in lower case",
         {{"GET /start.htm HTTP/1.1\r\ncontent-length: " + length + "\r\n\r\n", {}}, {smuggled + last, {200, 200}}},
         true},
        {"CONTENT-LENGTH with white space",
         {{"GET /start.htm HTTP/1.1\r\nCONTENT-LENGTH: \t" + length + " \r\n\r\n", {}}, {smuggled + last, {200, 200}}},
         true},
        {"two requests in one send", {{"GET /start.htm HTTP/1.1\r\n\r\n" + last, {200, 200}}}, true},
        {"transfer coding",
         {{"POST /WebVisuV3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1d\r\n" + smuggled + "\r\n0\r\n\r\n", {501}}},
         true},
        {"transfer coding beside a length",
         {{"GET /start.htm HTTP/1.1\r\nContent-Length: " + length + "\r\ntransfer-encoding: identity\r\n\r\n" + smuggled,
           {501}}},
         true},
        {"two equal lengths",
         {{"GET /start.htm HTTP/1.1\r\nContent-Length: " + length + "\r\ncontent-length: " + length + "\r\n\r\n", {}},
          {smuggled + last, {200, 200}}},
         true},
        {"another HTTP version", {{"GET /start.htm HTTP/2.0\r\n\r\n" + last, {505}}}, true},
        {"two different lengths",
         {{"GET /start.htm HTTP/1.1\r\nContent-Length: " + length + "\r\nContent-Length: 0\r\n\r\n" + smuggled, {400}}},
         true},
        {"white space before the colon",
         {{"GET /start.htm HTTP/1.1\r\nContent-Length : " + length + "\r\n\r\n" + smuggled, {400}}}, true},
        {"a folded header line",
         {{"GET /start.htm HTTP/1.1\r\nX-A: a\r\n Content-Length: " + length + "\r\n\r\n" + smuggled, {400}}}, true},
        {"a header block of 20000 bytes",
         {{"GET /start.htm HTTP/1.1\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n", {400}}}, true},
        {"a body too large", {{"POST /WebVisuV3 HTTP/1.1\r\nContent-Length: 128001\r\n\r\n", {400}}}, true},
        {"a length and nothing behind", {{"GET /start.htm HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {200}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(static_cast<uint16_t>(port_));
        ASSERT_TRUE(connection.connected());
        for (const Step& step : c.steps) {
            ASSERT_TRUE(connection.Send(step.send));
            if (step.answers.empty()) {
                EXPECT_FALSE(connection.Read(300)) << "answered before its body came";
            }
            for (int status : step.answers) {
                const auto response = connection.Read();
                ASSERT_TRUE(response) << runtime_->Output();
                EXPECT_EQ(response->status, status) << response->body;
            }
        }
        if (c.closed) {
            EXPECT_TRUE(connection.WaitClosed()) << "nothing more is read on it";
        } else {
            EXPECT_TRUE(connection.OpenAndQuiet());
        }
    }
}

TEST_F(WebServerE2E, ConnectionsStayOpenByTheVersionAndTheConnectionHeader) {
    const struct {
        const char* version;
        const char* header;
        bool kept;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.1", "connection:  CLOSE \r\n", false},
        {"HTTP/1.1", "Connection: Upgrade, close\r\n", false},
        {"HTTP/1.1", "Connection: keep-alive\r\n", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.0", "CONNECTION:keep-alive\r\n", true},
        {"HTTP/1.0", "Connection: TE, keep-alive \r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.header);
        HttpConnection connection(static_cast<uint16_t>(port_));
        ASSERT_TRUE(connection.Send(std::string("GET /style.css ") + c.version + "\r\n" + c.header + "\r\n"));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "body {}");
        EXPECT_EQ(response->Header("Connection"), c.kept ? "keep-alive" : "close");
        if (!c.kept) {
            EXPECT_TRUE(connection.WaitClosed());
            continue;
        }
        ASSERT_TRUE(connection.Send("GET /start.htm HTTP/1.1\r\n\r\n"));
        response = connection.Read();
        ASSERT_TRUE(response) << "the kept connection serves the next request";
        EXPECT_EQ(response->body, kPage);
    }
}

TEST_F(WebServerE2E, NoResponseMayBeSniffedAndNoCacheKeepsTheWebVisualisation) {
    CommandResult result = Curl({Url("/start.htm")});
    EXPECT_NE(result.output.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << result.output;
    result = Curl({Url("/missing.htm")});
    EXPECT_NE(result.output.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << result.output;
    // The web visualisation's probe (kind 100 in letters), answered by its handler.
    HttpConnection connection(static_cast<uint16_t>(port_));
    ASSERT_TRUE(connection.Send("POST /WebVisuV3 HTTP/1.1\r\nContent-Length: 2\r\n\r\nGE"));
    const auto response = connection.Read();
    ASSERT_TRUE(response) << runtime_->Output();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "FGFKDDFA") << "VZ3P in letters";
    EXPECT_EQ(response->Header("Cache-Control"), "no-store");
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(response->Has("Last-modified"));
}

// A client that opens connections from one address and sends nothing, or keeps them open after
// an answer, keeps no one else out: another address is served at once, the same address within
// the request header deadline, and a browser that asks every second on one connection keeps it.
TEST(WebServerClientsE2E, OneClientKeepsNoOtherOut) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned port = RuntimeProcess::FreePort();
    constexpr uint32_t kHeaderMs = 4000;
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "RequestHeaderTimeoutMs", std::to_string(kHeaderMs)},
                        {"CmpWebServer", "KeepAliveTimeoutMs", "3000"}};
    RuntimeProcess runtime(options);
    WriteRunFile(runtime, "visu/x.htm", "x");
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const auto p = static_cast<uint16_t>(port);
    const std::string request = "GET /x.htm HTTP/1.1\r\n\r\n";
    constexpr uint32_t kAnswerGuardMs = 30000;

    // The browser asks every second for longer than both deadlines, while the rest goes on.
    std::string browserFault;
    std::thread browser([&] {
        HttpConnection connection(p, "127.0.0.3");
        for (int i = 0; i < 9 && browserFault.empty(); ++i) {
            const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // A cut shows at once as a closed connection; the time is a hang guard for a busy machine.
            const auto response = connection.Send(request) ? connection.Read(kAnswerGuardMs) : std::nullopt;
            if (!response || response->body != "x") {
                const bool cut = std::chrono::steady_clock::now() < next + std::chrono::milliseconds(kAnswerGuardMs - 1000);
                browserFault = "request " + std::to_string(i) + (cut ? " cut or refused" : " not answered in time");
            }
            // The pace is what is tested here: a request every second.
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 19; ++i) held.push_back(std::make_unique<HttpConnection>(p));
    for (int i = 0; i < 19; ++i) {
        held.push_back(std::make_unique<HttpConnection>(p));
        // Answered, or closed to make room for the next: either way it holds on while it can.
        if (held.back()->Send(request)) held.back()->Read(2000);
    }
    HttpConnection other(p, "127.0.0.2");
    ASSERT_TRUE(other.Send(request));
    auto response = other.Read(kAnswerGuardMs);
    EXPECT_TRUE(response && response->body == "x") << "another address is served at once\n" << runtime.Output();
    HttpConnection same(p);
    ASSERT_TRUE(same.Send(request));
    response = same.Read(kHeaderMs);
    EXPECT_TRUE(response && response->body == "x") << "the same address within the header deadline";
    browser.join();
    EXPECT_EQ(browserFault, "");
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}

// A non-blocking connect from the address to 127.0.0.1:port; -1 when no socket could be made.
int ConnectFrom(const char* from, uint16_t port) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    inet_pton(AF_INET, from, &own.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof(own)) != 0) {
        close(fd);
        return -1;
    }
    connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return fd;
}

// Non-blocking connects from one address, one every periodMs until the end, that send `first`
// once connected (nothing when it is empty) and nothing more, each closed by the flood after two
// seconds at the latest (the server has long let it go).
void ConnectFlood(uint16_t port, const char* from, uint32_t periodMs, std::chrono::steady_clock::time_point end,
                  std::string_view first = {}) {
    using Clock = std::chrono::steady_clock;
    struct Open {
        int fd;
        Clock::time_point since;
        bool sent;
    };
    std::deque<Open> open;
    for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(periodMs)) {
        std::this_thread::sleep_until(next);
        const int fd = ConnectFrom(from, port);
        if (fd >= 0) open.push_back({fd, Clock::now(), first.empty()});
        for (Open& o : open) {
            // Sent once the connect went through; a connection the server closed takes nothing.
            if (!o.sent && send(o.fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1) o.sent = true;
            if (!o.sent && errno != ENOTCONN && errno != EAGAIN) o.sent = true;
        }
        while (!open.empty() && Clock::now() - open.front().since > std::chrono::seconds(2)) {
            close(open.front().fd);
            open.pop_front();
        }
    }
    for (const Open& o : open) close(o.fd);
}

// Clients from one address that each send the bytes one every stepMs, and connect again when the
// server closed them, until the end: handshakes that never finish, each keeping its connection.
void SlowSenders(uint16_t port, const char* from, int clients, const std::string& bytes, uint32_t stepMs,
                 std::chrono::steady_clock::time_point end) {
    struct Client {
        int fd = -1;
        size_t sent = 0;
    };
    std::vector<Client> all(static_cast<size_t>(clients));
    for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::milliseconds(stepMs)) {
        std::this_thread::sleep_until(next);
        for (Client& c : all) {
            char drop[256];
            const ssize_t got = c.fd < 0 ? 0 : recv(c.fd, drop, sizeof(drop), MSG_DONTWAIT);
            if (c.fd >= 0 && (got > 0 || (got < 0 && (errno == EAGAIN || errno == ENOTCONN)))) {
                if (c.sent < bytes.size() && send(c.fd, bytes.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++c.sent;
                }
                continue;
            }
            if (c.fd >= 0) close(c.fd);
            c = Client{ConnectFrom(from, port), 0};
        }
    }
    for (const Client& c : all) {
        if (c.fd >= 0) close(c.fd);
    }
}

// How long a client of the flood tests waits for its answer: what they tell apart is an answer
// from a cut or none at all, and a loaded machine answers late.
constexpr uint32_t kServedGuardMs = 10000;

// What a browser that asks every second on its kept-alive connection (a cut costs it a new
// connection) and new clients, one a second, got until the end while a flood ran.
struct ServedDuringFlood {
    int browserAsked = 0;
    int browserAnswers = 0;
    int browserCuts = 0;
    int newAsked = 0;
    int newAnswers = 0;
};
ServedDuringFlood ServeDuringFlood(const std::function<std::unique_ptr<HttpConnection>()>& browserConnection,
                                   const std::function<bool()>& newClientServed,
                                   std::chrono::steady_clock::time_point end) {
    ServedDuringFlood served;
    const std::string request = "GET /x.htm HTTP/1.1\r\n\r\n";
    std::thread browser([&] {
        auto connection = browserConnection();
        for (auto next = std::chrono::steady_clock::now(); next < end; next += std::chrono::seconds(1)) {
            std::this_thread::sleep_until(next);
            ++served.browserAsked;
            const auto response = connection->Send(request) ? connection->Read(kServedGuardMs) : std::nullopt;
            if (response && response->body == "x") {
                ++served.browserAnswers;
                continue;
            }
            ++served.browserCuts;
            connection = browserConnection();
        }
    });
    for (auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500); next < end;
         next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(next);
        ++served.newAsked;
        if (newClientServed()) ++served.newAnswers;
    }
    browser.join();
    return served;
}

void ExpectServed(const ServedDuringFlood& served) {
    EXPECT_GE(served.browserAnswers * 100, served.browserAsked * 85)
        << served.browserAnswers << " of " << served.browserAsked;
    EXPECT_LE(served.browserCuts, 1);
    EXPECT_GE(served.newAnswers * 100, served.newAsked * 90) << served.newAnswers << " of " << served.newAsked;
}

// A connect flood from three addresses, about 100 connects a second that send nothing, cuts
// neither a browser that asks every second on its kept-alive connection nor new clients that
// send their request 50 ms after their connect: the flood's own connections give way.
TEST(WebServerClientsE2E, AConnectFloodFromThreeAddressesCutsNoBrowserAndNoNewClient) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)}};
    RuntimeProcess runtime(options);
    WriteRunFile(runtime, "visu/x.htm", "x");
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const auto p = static_cast<uint16_t>(port);
    ASSERT_TRUE(HttpExchange(p, "GET /x.htm HTTP/1.1\r\nConnection: close\r\n\r\n")) << runtime.Output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    std::vector<std::thread> flood;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        flood.emplace_back(ConnectFlood, p, from, 30, end, std::string_view());
    }
    const ServedDuringFlood served = ServeDuringFlood(
        [p] { return std::make_unique<HttpConnection>(p, "127.0.0.5"); },
        [p] {
            HttpConnection connection(p, "127.0.0.6");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const bool sent = connection.Send("GET /x.htm HTTP/1.1\r\n\r\n");
            const auto response = sent ? connection.Read(kServedGuardMs) : std::nullopt;
            return response && response->body == "x";
        },
        end);
    for (std::thread& t : flood) t.join();
    ExpectServed(served);
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    // The evictions are in the log, not a line each: the first of each flooding address and its
    // count at the end.
    const std::string output = runtime.Output();
    size_t evictions = 0;
    for (size_t at = output.find("closed for a new client"); at != std::string::npos;
         at = output.find("closed for a new client", at + 1)) {
        ++evictions;
    }
    EXPECT_GE(evictions, 1u);
    EXPECT_LE(evictions, 6u) << output;
}

// The certificate of the web server's TLS namespace ("[CmpOpenSSL] WebServer.*") with its key and
// Diffie-Hellman group, made with openssl: HTTPS from the first start.
void WriteHttpsCertificate(const RuntimeProcess& runtime) {
    std::filesystem::create_directories(runtime.File("PKI/cert"));
    std::filesystem::create_directories(runtime.File("PKI/private"));
    CommandResult made = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                     "-keyout", runtime.File("PKI/private/server.key"), "-out",
                                     runtime.File("PKI/cert/server.cer")},
                                    120000);
    ASSERT_EQ(made.status, 0) << made.output;
    made = RunCommand({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048", "-out",
                       runtime.File("PKI/private/dhparams.pem")},
                      120000);
    ASSERT_EQ(made.status, 0) << made.output;
}

// Handshakes on the HTTPS port that never finish, all at once: about 100 connects a second from
// three addresses that send nothing, as many from three more that send the first byte of a
// ClientHello, and eight addresses with eight clients each that send a ClientHello a byte every
// half second (and connect again when closed). They cut neither a browser that asks every second
// on its kept-alive connection nor new clients (curl): a handshake in progress gives way as a
// connection that never completed a request.
TEST(WebServerClientsE2E, HandshakeFloodsOnTheHttpsPortCutNoBrowserAndNoNewClient) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned port = RuntimeProcess::FreePort();
    const unsigned securePort = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "WebServerSecurePortNr", std::to_string(securePort)},
                        {"CmpOpenSSL", "WebServer.Cert", "server.cer"},
                        {"CmpOpenSSL", "WebServer.PrivateKey", "server.key"}};
    RuntimeProcess runtime(options);
    WriteRunFile(runtime, "visu/x.htm", "x");
    WriteHttpsCertificate(runtime);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("      HTTPS port : " + std::to_string(securePort), kStartMs)) << runtime.Output();
    const auto p = static_cast<uint16_t>(securePort);
    const std::string url = "https://127.0.0.1:" + std::to_string(securePort) + "/x.htm";
    auto curl = [&url] {
        // The certificate is the test's own: what is looked at here is whether HTTPS answers.
        const CommandResult result =
            RunCommand({"curl", "-sSk", "--max-time", "10", "--interface", "127.0.0.6", url}, 20000);
        return result.status == 0 && result.output == "x";
    };
    ASSERT_TRUE(curl()) << runtime.Output();
    const std::string hello = velmora::test::TlsClientHello();
    ASSERT_GT(hello.size(), 100u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);

    std::vector<std::thread> flood;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        flood.emplace_back(ConnectFlood, p, from, 30, end, std::string_view());
    }
    for (const char* from : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
        flood.emplace_back(ConnectFlood, p, from, 30, end, std::string_view(hello).substr(0, 1));
    }
    const std::vector<std::string> slow{"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4",
                                        "127.0.1.5", "127.0.1.6", "127.0.1.7", "127.0.1.8"};
    for (const std::string& from : slow) flood.emplace_back(SlowSenders, p, from.c_str(), 8, hello, 500, end);
    const ServedDuringFlood served =
        ServeDuringFlood([p] { return std::make_unique<HttpsConnection>(p, "127.0.0.5"); }, curl, end);
    for (std::thread& t : flood) t.join();
    ExpectServed(served);
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}

// Whatever folder the web server serves, even the program's own, what the runtime keeps to
// itself or writes for itself (its state, its log file with the rotated copies, its traces)
// answers 404, however the name is written or linked to; a normal file beside them is served.
// The first refusal of each name is logged with the client's address before the name, the same
// refusal again counted.
TEST(WebServerPrivateFilesE2E, TheProgramFolderServedKeepsTheRuntimesOwnFiles) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.modules = {"SysDrvZQCE.dll"};
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "FileUploadDirectory", "."},
                        // The log into "PlcLog.csv" too, as the README shows.
                        {"CmpLog", "Logger.0.Name", "PlcLog"},
                        {"CmpLog", "Logger.0.Backend.0.ClassId", "0x10B"},
                        {"CmpLog", "Logger.0.Backend.1.ClassId", "260"}};
    RuntimeProcess runtime(options);
    WriteRunFile(runtime, "page.htm", "a page");
    WriteRunFile(runtime, ".pki/own/key/device.key", "the device's key");
    WriteRunFile(runtime, "App.app", "code");
    WriteRunFile(runtime, "App.ret", "retain");
    WriteRunFile(runtime, "PlcLog_1.csv", "an older log");
    WriteRunFile(runtime, "PlcLog_2024-05-17_08.30.05.csv", "an older log");
    WriteRunFile(runtime, "Trace1.trace.csv", "a trace");
    // A name so long that the line of its refusal is cut.
    const std::string longName = std::string(200, 'r') + ".ret";
    WriteRunFile(runtime, longName, "retain");
    WriteRunFile(runtime, ".UserMgmtDB.csv", "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
                                             "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n");
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"key.txt", ".pki/own/key/device.key"}, {"settings.htm", "VelmoraControl.cfg"}, {"store", ".pki"},
             {"memory.bin", "SysDrvZQCE.mem"}}) {
        ASSERT_EQ(symlink(target.c_str(), runtime.File(link).c_str()), 0) << link;
    }
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const auto p = static_cast<uint16_t>(port);
    auto get = [p](const std::string& path) {
        return HttpExchange(p, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    };
    const auto page = get("/page.htm");
    ASSERT_TRUE(page) << runtime.Output();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "a page");
    // First, while the log's table of repeating causes has room for its lines.
    const auto longOne = get("/" + longName);
    ASSERT_TRUE(longOne);
    EXPECT_EQ(longOne->status, 404);
    // Each exists in the folder (the program, the registry and the retain memory are the
    // runtime's own), so a 404 is a refusal.
    for (const char* file : {"VelmoraControl", "Registry.txt", "SysDrvZQCE.mem", "SysDrvZQCE.dll", ".UserMgmtDB.csv",
                             "PlcLog.csv", "Retain.running"}) {
        ASSERT_TRUE(std::filesystem::exists(runtime.File(file))) << file;
    }
    for (const char* path :
         {"/.pki/own/key/device.key", "/%2Epki/own/key/device.key", "/%2epki/own/%6Bey/device.key",
          "/./.pki/./own/key/device.key", "/x/../.pki/own/key/device.key", "/.PKI/own/key/device.key",
          "/.pki/OWN/key/device.key", "/key.txt", "/store/own/key/device.key", "/VelmoraControl.cfg",
          "/velmoracontrol.CFG", "/settings.htm", "/VelmoraControl", "/SysDrvZQCE.dll", "/Registry.txt",
          "/registry.TXT", "/SysDrvZQCE.mem", "/memory.bin", "/.UserMgmtDB.csv", "/App.app", "/App.ret",
          "/PlcLog.csv", "/plclog.CSV", "/%50lcLog.csv", "/PlcLog_1.csv", "/PlcLog_2024-05-17_08.30.05.csv",
          "/Trace1.trace.csv", "/Retain.running"}) {
        SCOPED_TRACE(path);
        const auto response = get(path);
        ASSERT_TRUE(response) << runtime.Output();
        EXPECT_EQ(response->status, 404) << response->body;
        EXPECT_EQ(response->body.find("the device's key"), std::string::npos);
    }
    // Asked again: counted, and the count written at the end (the log is all in the output once
    // the runtime ended).
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get("/Registry.txt"));
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    std::vector<std::string> refusals;
    std::istringstream lines(velmora::test::JoinContinuations(runtime.Output()));
    const std::string refused = "File private to the runtime, not served to <ipaddress>127.0.0.1</ipaddress>: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.find(refused) != std::string::npos) refusals.push_back(line);
    }
    // The first refusal of each name, once, and at the end the count of the name asked for again.
    ASSERT_FALSE(refusals.empty()) << runtime.Output();
    // The first is written whole, the client's address first, then the long name to its end.
    EXPECT_NE(refusals[0].find(refused + "<file>./" + longName + "</file>"), std::string::npos) << refusals[0];
    EXPECT_EQ(refusals[0].find("Repeated"), std::string::npos) << refusals[0];
    std::set<std::string> firsts;
    size_t summaries = 0;
    for (const std::string& line : refusals) {
        if (line.find("Repeated") != std::string::npos) {
            ++summaries;
            continue;
        }
        EXPECT_TRUE(firsts.insert(line.substr(line.find(refused))).second) << "written twice: " << line;
    }
    for (const char* name : {".pki/own/key/device.key", "VelmoraControl.cfg", "SysDrvZQCE.mem", "App.ret"}) {
        bool named = false;
        for (const std::string& first : firsts) named = named || first.find(name) != std::string::npos;
        EXPECT_TRUE(named) << name << " has a line of its own\n" << runtime.Output();
    }
    EXPECT_GE(summaries, 1u);
    // The count in front cuts the end of the summary's line: the first line named the file whole.
    EXPECT_TRUE(std::regex_search(velmora::test::JoinContinuations(runtime.Output()),
                                  std::regex("Repeated 3 times in [0-9]+ s from 1 subject: "
                                                               "File private to the runtime, not served to "
                                                               "<ipaddress>127.0.0.1</ipaddress>: <file>./R")))
        << runtime.Output();
    // What the server answers is no fault of its own: not one line of it carries an error id.
    std::istringstream all(runtime.Output());
    for (std::string line; std::getline(all, line);) {
        if (line.find("Cmp=CmpWebServer") != std::string::npos && line.find("State: ") != std::string::npos) {
            EXPECT_NE(line.find(", Error=0,"), std::string::npos) << line;
        }
    }
}

// The copies the runtime makes on the way to its configuration and its log files (".bak", ".tmp",
// ".part", the configuration writer's "_"), the core files of the kernel, and the log's rotated
// copies in a run that writes no log file (the shipped configuration: the log goes to the debug
// output only) are the runtime's own as the files are: 404. Names that merely look alike are
// served.
TEST(WebServerPrivateFilesE2E, CopiesOfTheConfigurationAndTheLogAndCoreFilesAreNotServed) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "FileUploadDirectory", "."}};
    RuntimeProcess runtime(options);
    const std::vector<std::string> own = {
        "VelmoraControl.cfg.bak", "VelmoraControl.cfg.tmp", "VelmoraControl.cfg.part", "VelmoraControl.cf_",
        "PlcLog.csv.bak",         "PlcLog.csv.tmp",         "PlcLog.csv.part",         "PlcLog_1.csv",
        "PlcLog_2024-05-17_08.30.05.csv", "core",           "core.4711",               "App.ret.bak"};
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    // Placed once the runtime runs: at a start the settings take up a copy its writer left.
    for (const std::string& name : own) WriteRunFile(runtime, name, "[CmpUserMgr]\nsecret=" + name);
    for (const char* name : {"core.js", "notes.txt.bak"}) WriteRunFile(runtime, name, name);
    ASSERT_FALSE(std::filesystem::exists(runtime.File("PlcLog.csv"))) << "no log file in this run";
    const auto p = static_cast<uint16_t>(port);
    auto get = [p](const std::string& path) {
        return HttpExchange(p, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    };
    for (const std::string& name : own) {
        SCOPED_TRACE(name);
        const auto response = get("/" + name);
        ASSERT_TRUE(response) << runtime.Output();
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->body.find("secret="), std::string::npos);
    }
    for (const std::string name : {"core.js", "notes.txt.bak"}) {
        const auto response = get("/" + name);
        ASSERT_TRUE(response) << runtime.Output();
        EXPECT_EQ(response->status, 200) << name;
        EXPECT_EQ(response->body, name);
    }
}

// Clients at many addresses ask for the runtime's own files as fast as they are answered, a
// warning each, every address and name a line of its own: what the log takes stays within its
// bound (the first line of each form and 100 more an interval, a summary for each of its 128
// causes and the report of what it held back), the report says what was held back, and the
// first line of a new kind of refusal during the flood is written all the same.
TEST(WebServerPrivateFilesE2E, AFloodFromManyAddressesWritesABoundedLogAndKeepsANewRefusal) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    constexpr int kIntervalMs = 2000;
    const unsigned port = RuntimeProcess::FreePort();
    RuntimeOptions options;
    options.modules = {"SysDrvZQCE.dll"};
    options.settings = {{"CmpWebServer", "WebServerPortNr", std::to_string(port)},
                        {"CmpWebServer", "FileUploadDirectory", "."},
                        {"CmpLog", "RepeatSummaryIntervalMs", std::to_string(kIntervalMs)}};
    RuntimeProcess runtime(options);
    ASSERT_EQ(symlink("/etc/passwd", runtime.File("elsewhere.htm").c_str()), 0);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const auto p = static_cast<uint16_t>(port);
    auto get = [p](const std::string& from, const std::string& path) {
        HttpConnection c(p, from.c_str());
        if (!c.connected() || !c.Send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n")) return 0;
        const auto response = c.Read();
        return response ? response->status : 0;
    };
    const size_t before = runtime.Output().size();
    const auto start = std::chrono::steady_clock::now();
    const auto floodEnd = start + std::chrono::milliseconds(4 * kIntervalMs);
    // Twenty clients at once, three addresses each.
    std::atomic<int> refused{0}, served{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 20; ++client) {
        clients.emplace_back([&, client] {
            for (int round = 0; std::chrono::steady_clock::now() < floodEnd; ++round) {
                const std::string from = "127.0.1." + std::to_string(2 + client * 3 + round % 3);
                for (const char* file : {"/VelmoraControl.cfg", "/Registry.txt", "/SysDrvZQCE.mem"}) {
                    // A connection the server's limits turn away has no answer, and is no fault.
                    const int status = get(from, file);
                    if (status == 404) ++refused;
                    if (status == 200) ++served;
                }
            }
        });
    }
    // Half-way: a refusal of another kind. Its connection may be turned away by the limits the
    // flood fills, as the flood's own are; a browser asks again until it has an answer.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(2 * kIntervalMs));
    int probe = 0;
    while (probe == 0 && std::chrono::steady_clock::now() < floodEnd) probe = get("127.0.2.1", "/elsewhere.htm");
    EXPECT_EQ(probe, 404);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(served.load(), 0) << "every one a refusal";
    EXPECT_GT(refused.load(), 1000) << "a flood";
    // The last window's report.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 500));
    const std::string during = runtime.Output().substr(before);
    const size_t lines = static_cast<size_t>(std::count(during.begin(), during.end(), '\n'));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const size_t windows = static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() /
                                               kIntervalMs) + 2;
    // A bound per window: a few forms' first lines, the budget, a summary per cause, the report.
    EXPECT_LE(lines, windows * (20 + 100 + 128 + 10)) << refused << " refusals\n" << during;
    EXPECT_NE(during.find("File outside the folders it may come from, not served to <ipaddress>127.0.2.1</ipaddress>"),
              std::string::npos)
        << during;
    EXPECT_TRUE(std::regex_search(during, std::regex("Held back [0-9]+ lines of repeating causes in [0-9]+ s")))
        << during;
    EXPECT_TRUE(std::regex_search(during, std::regex("Held back [0-9]+ lines like: File private to the runtime")))
        << during;
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
}

// The store names a certificate file by its thumbprint: the web server's is the one whose
// subject is the host name alone (the secure channel's names the vendor and device too).
bool HasCertificateFor(const std::string& folder, const std::string& subject, std::set<std::string>* pOthers) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string path = entry.path().string();
        // A finished file, not the temporary one it is written as.
        if (entry.path().extension() != ".der" || pOthers->count(path) != 0) continue;
        const CommandResult result =
            RunCommand({"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-subject"});
        if (result.status == 0 && result.output == "subject=" + subject + "\n") return true;
        if (result.status == 0) pOthers->insert(path);
    }
    return false;
}

// The log entries of the components in the debug output ("..: Cmp=<name>, Class=<class>, ...")
// whose class is an error or an exception (4, 8).
std::string ErrorLines(const std::string& output, const std::vector<std::string>& components) {
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& component : components) {
            const size_t at = line.find("Cmp=" + component + ", Class=");
            if (at == std::string::npos) continue;
            const long logClass = std::strtol(line.c_str() + at + component.size() + 11, nullptr, 10);
            if ((logClass & (4 | 8)) != 0) found += line + "\n";
        }
    }
    return found;
}

TEST(WebServerHttpsE2E, TheSelfSignedCertificateServesHttpsFromTheNextStart) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const unsigned plainPort = RuntimeProcess::FreePort();
    const unsigned securePort = RuntimeProcess::FreePort();
    RuntimeOptions options;
    // HTTPS alone, as a device in production is set up. Only the web server asks for a key: the
    // secure channel's would queue before or after it on the one certificate worker.
    options.settings = {{"CmpWebServer", "SECURITY.CommunicationMode", "HTTPS"},
                        {"CmpWebServer", "SECURITY.CreateSelfSignedCert", "YES"},
                        {"CmpWebServer", "WebServerPortNr", std::to_string(plainPort)},
                        {"CmpWebServer", "WebServerSecurePortNr", std::to_string(securePort)},
                        {"CmpSecureChannel", "SECURITY.CreateSelfSignedCert", "NO"}};
    RuntimeProcess runtime(options);
    WriteRunFile(runtime, "visu/tls.htm", "over tls");
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    // The first start makes the certificate in the background and says so; HTTPS waits for the
    // next. Nothing listens meanwhile, and the banner names no port.
    ASSERT_TRUE(runtime.WaitForOutput(
        "HTTPS: a self-signed certificate is being made; HTTPS is served from the next start", kStartMs))
        << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("      Connection type : HTTPS", kStartMs)) << runtime.Output();
    EXPECT_FALSE(HttpConnection(static_cast<uint16_t>(securePort)).connected());
    EXPECT_FALSE(HttpConnection(static_cast<uint16_t>(plainPort)).connected());
    char host[128] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    // The key is made by the lowest-priority worker: on a busy machine that takes a while.
    const std::string folder = runtime.File(".pki/own/cert");
    std::set<std::string> others;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCertificateMs);
    bool made = HasCertificateFor(folder, std::string("CN = ") + host, &others);
    while (!made && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        made = HasCertificateFor(folder, std::string("CN = ") + host, &others);
    }
    ASSERT_TRUE(made) << others.size() << " other certificates\n" << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("HTTPS: the self-signed certificate is made", kStartMs)) << runtime.Output();
    runtime.Signal(SIGTERM);
    ASSERT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    std::string output = runtime.Output();
    EXPECT_EQ(ErrorLines(output, {"CmpWebServer", "CmpOpenSSL"}), "") << output;
    EXPECT_EQ(output.find("HTTP port"), std::string::npos) << output;
    EXPECT_EQ(output.find("HTTPS port"), std::string::npos) << output;

    ASSERT_TRUE(runtime.Restart()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("      HTTPS port : " + std::to_string(securePort), kStartMs)) << runtime.Output();
    EXPECT_FALSE(HttpConnection(static_cast<uint16_t>(plainPort)).connected()) << "no plain listener";
    const std::string address = "127.0.0.1:" + std::to_string(securePort);
    CommandResult result = RunCommand({"openssl", "s_client", "-connect", address, "-brief"});
    EXPECT_NE(result.output.find("Protocol version: TLSv1.3"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(std::string("CN = ") + host), std::string::npos) << result.output;
    result = RunCommand({"openssl", "s_client", "-connect", address, "-quiet", "-ign_eof"}, 20000,
                        "GET /tls.htm HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nover tls"), std::string::npos) << result.output;
    // TLS 1.2 with forward secrecy and an AEAD cipher; nothing without them, nothing older.
    for (const char* cipher : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"}) {
        result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_2", "-cipher", cipher, "-brief"});
        EXPECT_NE(result.output.find(std::string("Ciphersuite: ") + cipher), std::string::npos) << result.output;
    }
    for (const char* cipher : {"AES128-SHA", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256", "ECDHE-RSA-AES256-SHA384"}) {
        result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_2", "-cipher", cipher, "-brief"});
        EXPECT_NE(result.status, 0) << cipher << ": " << result.output;
        EXPECT_EQ(result.output.find("Protocol version"), std::string::npos) << cipher << ": " << result.output;
    }
    result = RunCommand({"openssl", "s_client", "-connect", address, "-tls1_1"});
    EXPECT_NE(result.status, 0) << result.output;
    // Plain requests to the HTTPS port, as fast as a client can send them: every handshake
    // fails for the same reason, and the log keeps the first and then a count, not a line each.
    for (int i = 0; i < 60; ++i) {
        HttpConnection plain(static_cast<uint16_t>(securePort));
        ASSERT_TRUE(plain.connected()) << i;
        ASSERT_TRUE(plain.Send("GET /tls.htm HTTP/1.1\r\n\r\n")) << i;
        EXPECT_TRUE(plain.WaitClosed()) << i;
    }
    runtime.Signal(SIGTERM);
    EXPECT_EQ(runtime.WaitExit(kExitMs), 0) << runtime.Output();
    output = runtime.Output();
    std::vector<std::string> handshakeLines;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("failed, accepting: http request") != std::string::npos) handshakeLines.push_back(line);
    }
    // The first failure, and at the end of the run the count of the rest; the refused versions
    // and ciphers have lines of their own.
    EXPECT_NE(output.find("TLS handshake of <address>127.0.0.1</address> failed, accepting: no shared cipher"),
              std::string::npos)
        << output;
    ASSERT_FALSE(handshakeLines.empty()) << output;
    EXPECT_LE(handshakeLines.size(), 2u) << output;
    EXPECT_NE(handshakeLines.back().find("Repeated "), std::string::npos) << output;
    EXPECT_EQ(output.find("HTTP port"), std::string::npos) << output;
    EXPECT_EQ(output.find("was not found in config file"), std::string::npos) << output;
    EXPECT_EQ(output.find("HTTPS: a self-signed certificate is being made"), std::string::npos) << output;
    // A refused TLS 1.1 or cipher is the client's failure, which TLS logs at most as a warning.
    EXPECT_EQ(ErrorLines(output, {"CmpWebServer", "CmpOpenSSL"}), "") << output;
}

}  // namespace
