// Connections, the task cycle and the component's life: how many clients are served at once and
// which connection gives way to a new one, a client that stops reading, the deadlines of
// connections waiting for a request on the fake clock, the reusable buffers, the
// start-up types with their results, and the starts that cannot serve what they are asked to
// (no TLS context, a port out of range, a host name that does not resolve).
#include "WebServerTestSupport.h"

#include "PalTime.h"

#include <sched.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace wstest {
namespace {

std::string GetLine(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

class ConnectionTest : public WebServerTest {};

// More than the socket buffers of both ends take while the client does not read.
std::string BigFile() {
    std::string big(16 * 1024 * 1024, 'b');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('A' + (i / 4096) % 26);
    return big;
}

TEST_F(ConnectionTest, WhenEveryRecordIsTakenTheConnectionWaitingLongestGivesWay) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nTaskInterval=1\nMaxConnectionsPerPeer=20\n");
    ASSERT_TRUE(Serving());
    const int listeners = (websrv::g.pPlainListener != nullptr) + (websrv::g.pTlsListener != nullptr);
    const int clients = static_cast<int>(WEBSERVER_MAX_CONNECTIONS) - listeners;
    // Every record holds a client that has sent half a header, the first one for longest.
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<HttpConnection>(port()));
        ASSERT_TRUE(connections.back()->Send("GET /x.htm HTTP/1.1\r\n"));
        ASSERT_TRUE(Eventually([&] { return Connections() == i + 1; })) << i;
        pal::fakeclock::AdvanceMs(10);
    }
    const auto late = Get(GetLine("/x.htm"));
    ASSERT_TRUE(late) << "served, not refused";
    EXPECT_EQ(late->body, "x");
    EXPECT_TRUE(connections[0]->WaitClosed()) << "the connection that waited longest gave way";
    for (int i = 1; i < clients; ++i) {
        ASSERT_TRUE(connections[i]->Send("\r\n"));
        const auto response = connections[i]->Read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, "x");
    }
}

// A flood from a few addresses against a browser and a quiet client of their own: when every
// record is taken, the address that holds the most gives way, oldest first, while the browser's
// kept-alive connection (the oldest of all) and the quiet client's are kept.
TEST_F(ConnectionTest, WhenEveryRecordIsTakenTheAddressHoldingTheMostGivesWayAndAKeptBrowserLast) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nTaskInterval=1\nMaxConnectionsPerPeer=20\n");
    ASSERT_TRUE(Serving());
    const int listeners = (websrv::g.pPlainListener != nullptr) + (websrv::g.pTlsListener != nullptr);
    HttpConnection browser(port(), "127.0.0.5");
    ASSERT_TRUE(browser.Send(GetLine("/x.htm")));
    ASSERT_TRUE(browser.Read());
    pal::fakeclock::AdvanceMs(10);
    HttpConnection quiet(port(), "127.0.0.4");
    ASSERT_TRUE(Eventually([&] { return Connections() == 2; }));
    // The rest from two addresses in turn; 127.0.0.2 comes first and ends with one more.
    std::vector<std::unique_ptr<HttpConnection>> flood[2];
    const int rest = static_cast<int>(WEBSERVER_MAX_CONNECTIONS) - listeners - 2;
    for (int i = 0; i < rest; ++i) {
        flood[i % 2].push_back(std::make_unique<HttpConnection>(port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
        ASSERT_TRUE(Eventually([&] { return Connections() == i + 3; })) << i;
        pal::fakeclock::AdvanceMs(10);
    }
    ASSERT_GT(flood[0].size(), flood[1].size());

    HttpConnection newcomer(port(), "127.0.0.6");
    ASSERT_TRUE(newcomer.Send(GetLine("/x.htm")));
    const auto answer = newcomer.Read();
    ASSERT_TRUE(answer) << "served, not refused";
    EXPECT_EQ(answer->body, "x");
    EXPECT_TRUE(flood[0][0]->WaitClosed()) << "the oldest of the address that held the most gave way";
    EXPECT_EQ(Logged("Connection of <ipaddress>127.0.0.2</ipaddress> closed for a new client").size(), 1u);
    EXPECT_TRUE(quiet.OpenAndQuiet());
    ASSERT_TRUE(browser.Send(GetLine("/x.htm")));
    const auto again = browser.Read();
    ASSERT_TRUE(again) << "the browser kept its connection";
    EXPECT_EQ(again->body, "x");
    EXPECT_TRUE(flood[1][0]->OpenAndQuiet());
}

TEST_F(ConnectionTest, AClientThatStopsReadingHoldsUpNoOtherClient) {
    const std::string big = BigFile();
    WriteVisu("big.bin", big);
    WriteVisu("small.htm", "small");
    Start();
    HttpConnection slow(port());
    ASSERT_TRUE(slow.Send(GetLine("/big.bin")));
    // Its first bytes arrive: the server is sending and the socket fills up.
    ASSERT_TRUE(Eventually([&] { return !slow.OpenAndQuiet(); }));
    const auto response = HttpExchange(port(), GetLine("/small.htm"), 2000);
    ASSERT_TRUE(response) << "answered while the large file waits";
    EXPECT_EQ(response->body, "small");
    // The slow client still gets every byte, in order.
    const auto whole = slow.Read(20000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Header("Content-length"), std::to_string(big.size()));
    EXPECT_TRUE(whole->body == big);
}

TEST_F(ConnectionTest, OneClientAddressHoldsItsShareAndNoAnswerUnderWayGivesWay) {
    const std::string big = BigFile();
    WriteVisu("big.bin", big);
    WriteVisu("small.htm", "small");
    Start("StartupType=0\nMaxConnectionsPerPeer=1\n");
    HttpConnection slow(port());
    ASSERT_TRUE(slow.Send(GetLine("/big.bin")));
    ASSERT_TRUE(Eventually([&] { return !slow.OpenAndQuiet(); })) << "its answer is under way";
    HttpConnection refused(port());
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.WaitClosed()) << "127.0.0.1 holds its one record with an answer under way";
    HttpConnection first(port(), "127.0.0.2");
    ASSERT_TRUE(Eventually([&] { return Connections() == 2; }));
    HttpConnection second(port(), "127.0.0.2");
    ASSERT_TRUE(second.Send(GetLine("/small.htm")));
    const auto response = second.Read();
    ASSERT_TRUE(response) << "another address is served";
    EXPECT_EQ(response->body, "small");
    EXPECT_TRUE(first.WaitClosed()) << "127.0.0.2's connection without a request gave way";
    const auto whole = slow.Read(20000);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == big);
}

// Answers whose readers take nothing (or a piece just before each idle time-out) hold every record
// of one address's share; once they have taken nothing for a while, a new client of another
// address gets a record of theirs instead of being refused.
TEST_F(ConnectionTest, AnswersThatOneAddressDoesNotTakeGiveWayToAnotherAddress) {
    WriteVisu("big.bin", BigFile());
    WriteVisu("small.htm", "small");
    struct Case {
        const char* config;
        RTS_UI32 stallMs;  // how long an answer's client takes nothing before it gives way
    };
    // The time is a setting; one out of range gives the default.
    for (const Case& c : {Case{"", 10000}, Case{"SendStallTimeoutMs=30000\n", 30000},
                          Case{"SendStallTimeoutMs=50\n", 10000}}) {
        SCOPED_TRACE(c.config);
        const size_t closedBefore = Logged("Connection of <ipaddress>127.0.0.2</ipaddress> closed for a new client").size();
        Start(std::string("StartupType=0\nMaxConnectionsPerPeer=20\n") + c.config);
        const int listeners = (websrv::g.pPlainListener != nullptr) + (websrv::g.pTlsListener != nullptr);
        std::vector<std::unique_ptr<HttpConnection>> readers;
        for (int i = 0; i < static_cast<int>(WEBSERVER_MAX_CONNECTIONS) - listeners; ++i) {
            readers.push_back(std::make_unique<HttpConnection>(port(), "127.0.0.2"));
            ASSERT_TRUE(readers.back()->Send(GetLine("/big.bin")));
            ASSERT_TRUE(Eventually([&] { return !readers.back()->OpenAndQuiet(); })) << i << ": its answer is under way";
        }
        // While their answers move, none gives way; nor past the default time where it is longer.
        HttpConnection early(port(), "127.0.0.3");
        ASSERT_TRUE(early.connected());
        EXPECT_TRUE(early.WaitClosed()) << "every record has an answer under way";
        RTS_UI32 advanced = 0;
        if (c.stallMs > 10000) {
            pal::fakeclock::AdvanceMs(advanced = 10001);
            HttpConnection notYet(port(), "127.0.0.3");
            ASSERT_TRUE(notYet.connected());
            EXPECT_TRUE(notYet.WaitClosed()) << "the configured time has not passed";
        }
        pal::fakeclock::AdvanceMs(c.stallMs + 1 - advanced);
        HttpConnection late(port(), "127.0.0.3");
        ASSERT_TRUE(late.Send(GetLine("/small.htm")));
        const auto answer = late.Read();
        ASSERT_TRUE(answer) << "served, not refused";
        EXPECT_EQ(answer->body, "small");
        EXPECT_EQ(Logged("Connection of <ipaddress>127.0.0.2</ipaddress> closed for a new client").size(),
                  closedBefore + 1);
        readers.clear();
        Stop();
    }
}

TEST_F(ConnectionTest, AConnectionWaitingForARequestIsClosedAtItsDeadline) {
    const std::string big = BigFile();
    WriteVisu("big.bin", big);
    WriteVisu("x.htm", "x");
    Start();  // a request header within 10 s, the next request's first byte within 5 s of an answer
    HttpConnection silent(port());
    HttpConnection trickling(port());
    HttpConnection kept(port());
    HttpConnection keptStarted(port());
    HttpConnection slow(port());
    ASSERT_TRUE(Eventually([&] { return Connections() == 5; }));
    for (HttpConnection* connection : {&kept, &keptStarted}) {
        ASSERT_TRUE(connection->Send(GetLine("/x.htm")));
        ASSERT_TRUE(connection->Read());
    }
    ASSERT_TRUE(slow.Send(GetLine("/big.bin")));
    ASSERT_TRUE(Eventually([&] { return !slow.OpenAndQuiet(); })) << "its answer is under way";
    ASSERT_TRUE(trickling.Send("GET /x.htm HTTP/1.1\r\n"));
    pal::fakeclock::AdvanceMs(4000);
    ASSERT_TRUE(trickling.Send("Host: h\r\n"));
    ASSERT_TRUE(keptStarted.Send("GET /x.htm HTTP/1.1\r\n"));
    // The server holds the bytes before the clock moves on.
    ASSERT_TRUE(Eventually([&] { return PartialHeaders() == 2; }));
    pal::fakeclock::AdvanceMs(1500);
    EXPECT_TRUE(kept.WaitClosed()) << "no byte 5 s after its answer";
    for (HttpConnection* connection : {&silent, &trickling, &keptStarted}) EXPECT_TRUE(connection->OpenAndQuiet());
    pal::fakeclock::AdvanceMs(5000);
    EXPECT_TRUE(silent.WaitClosed()) << "no header 10 s after its accept";
    EXPECT_TRUE(trickling.WaitClosed()) << "however often bytes came";
    EXPECT_TRUE(keptStarted.WaitClosed()) << "no whole header 10 s after its answer";
    const auto whole = slow.Read(20000);
    ASSERT_TRUE(whole) << "a connection whose request is being answered waits for no request";
    EXPECT_TRUE(whole->body == big);
    // The listeners never time out.
    EXPECT_TRUE(Get(GetLine("/x.htm")));
}

TEST_F(ConnectionTest, LimitsOutsideTheirRangeAreLoggedAndTheDefaultsTaken) {
    Start("StartupType=0\nRequestHeaderTimeoutMs=0\nKeepAliveTimeoutMs=600000\nMaxConnectionsPerPeer=-1\n");
    EXPECT_EQ(websrv::g.ulHeaderTimeoutMs, static_cast<RTS_UI32>(WEBSERVER_DEFAULT_REQUEST_HEADER_TIMEOUT));
    EXPECT_EQ(websrv::g.ulKeepAliveTimeoutMs, static_cast<RTS_UI32>(WEBSERVER_DEFAULT_KEEP_ALIVE_TIMEOUT));
    EXPECT_EQ(websrv::g.ulMaxPerPeer, static_cast<RTS_UI32>(WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER));
    for (const char* key : {"RequestHeaderTimeoutMs=0 ", "KeepAliveTimeoutMs=600000 ", "MaxConnectionsPerPeer=-1 "}) {
        const auto logged = Logged(key);
        ASSERT_EQ(logged.size(), 1u) << key;
        EXPECT_EQ(logged[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    }
}

TEST_F(ConnectionTest, ReusableBuffersAreReusedAndTheTwentyFirstCannotBeHad) {
    Start();
    std::vector<void*> buffers;
    for (RTS_UI32 i = 0; i < WEBSERVER_MAX_REUSABLE_BLOCKS; ++i) {
        buffers.push_back(WebServerGetDynamicMem(100));
        ASSERT_NE(buffers.back(), nullptr) << i;
    }
    EXPECT_EQ(WebServerGetDynamicMem(10), nullptr);
    void* given = buffers.back();
    buffers.pop_back();
    EXPECT_EQ(WebServerFreeDynamicMem(given), ERR_OK);
    EXPECT_EQ(WebServerGetDynamicMem(50), given) << "a block of its size or more is taken again";
    EXPECT_EQ(WebServerFreeDynamicMem(given), ERR_OK);
    EXPECT_EQ(WebServerGetDynamicMem(200), nullptr) << "too small, and kept for 2000 ms";
    pal::fakeclock::AdvanceMs(2001);
    void* bigger = WebServerGetDynamicMem(200);
    EXPECT_NE(bigger, nullptr) << "the old block went back to the heap";
    buffers.push_back(bigger);
    int unknown = 0;
    EXPECT_EQ(WebServerFreeDynamicMem(&unknown), ERR_NO_OBJECT);
    for (void* buffer : buffers) EXPECT_EQ(WebServerFreeDynamicMem(buffer), ERR_OK);
}

TEST_F(ConnectionTest, HeapMemoryHasNoLimitOfBlocks) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nWebServerMemoryType=0\n");
    std::vector<void*> buffers;
    for (int i = 0; i < 25; ++i) {
        buffers.push_back(WebServerGetDynamicMem(100));
        ASSERT_NE(buffers.back(), nullptr);
    }
    for (void* buffer : buffers) EXPECT_EQ(WebServerFreeDynamicMem(buffer), ERR_OK);
    const auto response = Get(GetLine("/x.htm"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "x");
}

struct Call {
    enum Kind { Request, Release } kind;
    RTS_RESULT result;
    bool servingAfter;
};

TEST_F(ConnectionTest, StartupTypesDecideWhenTheServerRuns) {
    const struct {
        int type;
        bool servingAtStart;
        std::vector<Call> calls;
    } cases[] = {
        {0, true, {{Call::Release, ERR_DUPLICATE, true}, {Call::Request, ERR_DUPLICATE, true},
                   {Call::Release, ERR_DUPLICATE, true}}},
        {1, false, {{Call::Request, ERR_OK, true}, {Call::Release, ERR_OK, false}}},
        {2, false, {{Call::Request, ERR_OK, true}, {Call::Request, ERR_DUPLICATE, true},
                    {Call::Release, ERR_DUPLICATE, true}, {Call::Release, ERR_OK, false},
                    {Call::Release, ERR_FAILED, false}, {Call::Request, ERR_OK, true}}},
        {3, false, {{Call::Request, ERR_OK, true}, {Call::Release, ERR_DUPLICATE, true},
                    {Call::Release, ERR_DUPLICATE, true}}},
        {7, false, {{Call::Request, ERR_OK, true}, {Call::Release, ERR_OK, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Start("StartupType=" + std::to_string(c.type) + "\n");
        EXPECT_EQ(Serving(), c.servingAtStart);
        EXPECT_EQ(Logged("Unbalanced calls").size(), c.type == 1 ? 1u : 0u);
        const auto invalid = Logged("Invalid startuptype for the webserver: 7; treating like default mode");
        EXPECT_EQ(invalid.size(), c.type == 7 ? 1u : 0u);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(call.kind == Call::Request ? WebServerRequestRunning() : WebServerReleaseRunning(), call.result);
            EXPECT_EQ(Serving(), call.servingAfter);
        }
        if (c.type == 2) {
            EXPECT_EQ(Logged("Unbalanced calls").back().InfoId, 14u);
            EXPECT_EQ(Logged("Web Server").size(), 1u) << "the banner once";
            EXPECT_EQ(Logged("Webserver started").size(), 1u) << "the second start";
            EXPECT_EQ(Logged("Webserver stopped").size(), 1u);
        }
        Stop();
    }
}

TEST_F(ConnectionTest, AnHttpsOnlyStartWithoutTlsContextFailsAndCountsNoUser) {
    Start("StartupType=2\nConnectionType=1\n");
    const RTS_RESULT first = WebServerRequestRunning();
    EXPECT_NE(first, ERR_OK);
    EXPECT_NE(first, ERR_DUPLICATE);
    EXPECT_FALSE(Serving());
    EXPECT_EQ(websrv::g.hSocketPool, RTS_INVALID_HANDLE) << "what the start made is released";
    EXPECT_EQ(WebServerRequestRunning(), first) << "the next request tries again";
    EXPECT_FALSE(Logged("Get TLS context failed!").empty());
    EXPECT_TRUE(Logged("Webserver stopped").empty()) << "it never ran";
    EXPECT_EQ(WebServerReleaseRunning(), ERR_FAILED);
}

// The default start: HTTP and HTTPS asked for, no certificate. One line says that HTTPS is left
// out and how to switch it on, nothing reads like a fault, and the banner names what is served.
TEST_F(ConnectionTest, BothTypesServeHttpWhenHttpsIsNotConfigured) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nConnectionType=2\n");
    EXPECT_TRUE(Serving());
    const auto announced = Logged("HTTPS is not served: no certificate for it; [CmpWebServer] "
                                  "SECURITY.CreateSelfSignedCert=YES makes one");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].ClassId, static_cast<RTS_UI32>(LOG_INFO));
    EXPECT_TRUE(Logged("HTTPS is not working with your configuration").empty());
    EXPECT_TRUE(Logged("The needed certificate is not available").empty());
    EXPECT_FALSE(Logged("      Connection type : HTTP").empty());
    EXPECT_TRUE(Logged("      Connection type : HTTP, HTTPS").empty());
    for (const LogEntry& entry : Logged("")) EXPECT_EQ(entry.ErrorId, static_cast<RTS_UI32>(ERR_OK)) << entry.InfoText;
    EXPECT_FALSE(Logged("Webserver serves unencrypted HTTP").empty());
    const auto response = Get(GetLine("/x.htm"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "x");
}

TEST_F(ConnectionTest, AHostNameThatDoesNotResolveLeavesTheTaskWithoutListeners) {
    // The start runs on a thread of its own whose host name nothing resolves (a name with a
    // character no resolver asks about).
    bool renamed = false;
    std::thread([&] {
        const char name[] = "no!such.host";
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, sizeof(name) - 1) != 0) return;
        renamed = true;
        Start();
    }).join();
    if (!renamed) GTEST_SKIP() << "no namespace of its own for the host name here";
    EXPECT_EQ(Logged("Can't get ip-address - no ethernet interface configured").size(), 1u);
    EXPECT_NE(websrv::g.hTask.load(), RTS_INVALID_HANDLE) << "the task runs";
    EXPECT_EQ(websrv::g.pPlainListener, nullptr);
    EXPECT_EQ(websrv::g.pTlsListener, nullptr);
    EXPECT_TRUE(Logged("Web Server").empty()) << "no banner without listeners";
    EXPECT_FALSE(HttpConnection(port()).connected());
}

TEST_F(ConnectionTest, APortAbove65535IsRefusedAndLogged) {
    Start("StartupType=0\nConnectionType=0\nWebServerPortNr=65536\n");
    const auto failed = Logged("OpenSocketConnection failed on Port: 65536");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].ErrorId, static_cast<RTS_UI32>(ERR_PARAMETER));
    EXPECT_FALSE(Serving());
}

TEST_F(ConnectionTest, TheComponentLoggerTracesWhenEnabled) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nEnableLogger=1\n");
    ASSERT_NE(websrv::g.hLogger.load(), RTS_INVALID_HANDLE);
    ASSERT_TRUE(Get(GetLine("/x.htm")));
    const auto traces = cmplog::testing::EntriesWith("WebServerParseRequest: Request type GET.", websrv::g.hLogger.load());
    EXPECT_EQ(traces.size(), 1u);
}

}  // namespace
}  // namespace wstest
