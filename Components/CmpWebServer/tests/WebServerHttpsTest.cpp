// HTTPS with openssl s_client as the client: the TLS listener from the keys of the TLS
// namespace "WebServer" and from the self-signed certificate of the store, TLS 1.3 and 1.2 with
// safe suites and nothing older or weaker, a GET over it, the connection records shared by
// both listeners, and clients that find every TLS socket object taken.
#include "WebServerTestSupport.h"

#include "CMItf.h"
#include "PalTime.h"
#include "SysSocketItf.h"

#include <filesystem>
#include <memory>

namespace wstest {
namespace {

using velmora::test::CommandResult;
using velmora::test::RunCommand;

class HttpsTest : public WebServerTest {
protected:
    std::string Address() const { return "127.0.0.1:" + std::to_string(securePort()); }

    // A handshake with s_client, and the request when one is given: then it waits for the
    // server to close, else it ends with its input.
    CommandResult Client(const std::vector<std::string>& options, const std::string& request = "") {
        std::vector<std::string> argv{"openssl", "s_client", "-connect", Address()};
        if (!request.empty()) argv.push_back("-ign_eof");
        argv.insert(argv.end(), options.begin(), options.end());
        return RunCommand(argv, 20000, request);
    }

};

// Plain HTTP goes to HTTPS only where HTTPS answers: before its certificate is there, the browser
// gets a refusal that says why instead of a redirect to a port where nothing listens, and no page.
TEST_F(HttpsTest, PlainRequestsAreRedirectedOnceHttpsServes) {
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nSECURITY.CommunicationMode=REDIRECT_HTTP_TO_HTTPS\n");
    ASSERT_EQ(websrv::g.pTlsListener, nullptr);
    auto response = Get("GET /x.htm HTTP/1.1\r\nHost: device\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_NE(response->body.find("HTTPS is not served yet"), std::string::npos) << response->body;
    EXPECT_NE(response->body.find("serves it from its next start"), std::string::npos) << "what to do";
    EXPECT_NE(response->body.find("Restart the runtime"), std::string::npos) << response->body;
    EXPECT_EQ(response->Header("Location"), "");
    Stop();

    WriteNamespaceCertificate();
    Start("StartupType=0\nSECURITY.CommunicationMode=REDIRECT_HTTP_TO_HTTPS\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    response = Get("GET /x.htm HTTP/1.1\r\nHost: device\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 301);
    EXPECT_EQ(response->Header("Location"), "https://device:" + std::to_string(securePort()) + "/x.htm");
    EXPECT_EQ(response->body, "");
}

TEST_F(HttpsTest, TheNamespaceCertificateServesTls13And12AndNothingWeaker) {
    WriteNamespaceCertificate();
    WriteVisu("x.htm", "over tls");
    Start("StartupType=0\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    ASSERT_NE(websrv::g.pPlainListener, nullptr);

    CommandResult result = Client({"-quiet"}, "GET /x.htm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\r\n\r\nover tls"), std::string::npos) << result.output;

    result = Client({"-brief"});
    EXPECT_NE(result.output.find("Protocol version: TLSv1.3"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("CN = namespace.example"), std::string::npos) << result.output;
    result = Client({"-tls1_2", "-brief"});
    EXPECT_NE(result.output.find("Protocol version: TLSv1.2"), std::string::npos) << result.output;
    // The namespace's list is the safe one: no RSA key exchange, no CBC.
    for (const char* cipher : {"AES128-SHA", "ECDHE-RSA-AES128-SHA"}) {
        result = Client({"-tls1_2", "-cipher", cipher, "-brief"});
        EXPECT_NE(result.status, 0) << cipher << ": " << result.output;
    }

    result = Client({"-tls1_1"});
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_EQ(result.output.find("Protocol version: TLSv1.1"), std::string::npos) << result.output;
    // The plain listener still answers.
    const auto plain = Get("GET /x.htm HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "over tls");
}

// A client that sends its requests one behind the other and reads the answers only later: the
// answers fill the connection, a send of TLS would block and is taken up again once the client
// reads; every answer arrives whole, whichever piece of an answer found the connection full.
TEST_F(HttpsTest, PipelinedAnswersThatFillTheConnectionAllArrive) {
    WriteNamespaceCertificate();
    const std::string content(4000, 's');
    WriteVisu("s.htm", content);
    Start("StartupType=0\nConnectionType=1\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    velmora::test::HttpsConnection connection(securePort());
    ASSERT_TRUE(connection.connected());
    // More answers than the socket buffers of both ends hold.
    constexpr int kRequests = 4000;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += "GET /s.htm HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(connection.Send(requests));
    EXPECT_TRUE(Eventually([] {
        return websrv::g.pTlsListener != nullptr && Connections() == 1 && Sending() == 1;
    })) << "the answers have filled the connection";
    for (int i = 0; i < kRequests; ++i) {
        const auto response = connection.Read();
        ASSERT_TRUE(response) << "answer " << i;
        ASSERT_EQ(response->body, content) << "answer " << i;
    }
}

// A client that speaks plain HTTP to the HTTPS port: its connection has no TLS session to answer
// over, so it is closed without an answer (an answer's send would fail and cost the task the
// pause of a failed send, which such clients could then ask for at will).
TEST_F(HttpsTest, AClientThatSpeaksNoTlsIsClosedWithoutAnAnswer) {
    WriteNamespaceCertificate();
    Start("StartupType=0\nConnectionType=1\nEnableLogger=1\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        HttpConnection plain(securePort());
        ASSERT_TRUE(plain.connected());
        // Accepted first, so that the bytes meet the handshake of an accepted connection.
        ASSERT_TRUE(Eventually([] { return Connections() == 1; }));
        ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_TRUE(plain.WaitClosed());
        ASSERT_TRUE(Eventually([] { return Connections() == 0; }));
    }
    const RTS_HANDLE hLogger = websrv::g.hLogger.load();
    EXPECT_TRUE(cmplog::testing::EntriesWith("WebServerUtilSendError", hLogger).empty()) << "no answer was made";
    EXPECT_TRUE(cmplog::testing::EntriesWith("Write: Socket error", hLogger).empty()) << "no send failed";
}

TEST_F(HttpsTest, WithBothListenersEighteenClientsAreServedAtOnce) {
    WriteNamespaceCertificate();
    WriteVisu("x.htm", "x");
    Start("StartupType=0\nTaskInterval=1\nMaxConnectionsPerPeer=20\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < 18; ++i) {
        connections.push_back(std::make_unique<HttpConnection>(port()));
        ASSERT_TRUE(connections.back()->Send("GET /x.htm HTTP/1.1\r\n"));
        ASSERT_TRUE(Eventually([&] { return Connections() == i + 1; })) << i;
        pal::fakeclock::AdvanceMs(10);
    }
    // The 19th takes the record of the one that has waited longest.
    connections.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(connections.back()->Send("GET /x.htm HTTP/1.1\r\n"));
    EXPECT_TRUE(connections.front()->WaitClosed());
    connections.erase(connections.begin());
    EXPECT_TRUE(Eventually([&] { return Connections() == 18; }));
    for (auto& connection : connections) {
        ASSERT_TRUE(connection->Send("\r\n"));
        const auto response = connection->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "x");
    }
}

// The TLS socket objects run out before the records when other components hold some: a new HTTPS
// client then takes the object of a connection that has not completed a request (here one that
// never sent a byte of its handshake), or is turned away at once when there is none; it never
// waits in the listener's backlog, nor does any client behind it.
TEST_F(HttpsTest, WhenTheTlsSocketsRunOutAHandshakeGivesWayOrTheClientIsTurnedAway) {
    WriteNamespaceCertificate();
    WriteVisu("x.htm", "over tls");
    // Long deadlines: nothing goes by time alone while the test waits.
    Start("StartupType=0\nRequestHeaderTimeoutMs=60000\n", kNamespaceKeys);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    // Every object the listener left, held as another component would hold them.
    struct HeldObjects {
        std::vector<ObjectBase*> objects;
        void Release(size_t count) {
            for (; count > 0 && !objects.empty(); --count) {
                CMDeleteInstance2(CLASSID_TlsSocket, objects.back());
                objects.pop_back();
            }
        }
        ~HeldObjects() { Release(objects.size()); }
    } held;
    for (RTS_RESULT result = ERR_OK;;) {
        ObjectBase* pObject = CMCreateInstance(CLASSID_TlsSocket, &result);
        if (pObject == nullptr) break;
        held.objects.push_back(pObject);
    }
    ASSERT_FALSE(held.objects.empty());

    // No TLS connection that could give way: turned away, and the next one too.
    for (int i = 0; i < 2; ++i) {
        HttpConnection turnedAway(securePort());
        ASSERT_TRUE(turnedAway.connected());
        EXPECT_TRUE(turnedAway.WaitClosed(20000)) << i;
    }
    EXPECT_FALSE(Logged("refused: no TLS connection free").empty());

    // Two objects free: two clients that never begin their handshake take them; a real client
    // then takes the object of the one that has waited longest and is served.
    held.Release(2);
    HttpConnection first(securePort());
    ASSERT_TRUE(Eventually([] { return Connections() == 1; }));
    pal::fakeclock::AdvanceMs(10);
    HttpConnection second(securePort());
    ASSERT_TRUE(Eventually([] { return Connections() == 2; }));
    const CommandResult result = Client({"-quiet"}, "GET /x.htm HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(result.output.find("\r\n\r\nover tls"), std::string::npos) << result.output;
    EXPECT_TRUE(first.WaitClosed(20000));
    EXPECT_TRUE(second.OpenAndQuiet());
}

TEST_F(HttpsTest, TheSelfSignedCertificateServesFromTheNextStart) {
    WriteVisu("x.htm", "self signed");
    char host[128] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    Start("StartupType=2\nSECURITY.CreateSelfSignedCert=YES\n");
    // The key comes from the certificate worker, the lowest-priority thread: a busy machine starves
    // it for a minute or more, so the bound only guards against a hang.
    ASSERT_TRUE(Eventually(
        [] {
            RTS_RESULT result = ERR_FAILED;
            const RTS_HANDLE hCert =
                X509CertStoreGetRegisteredCert(websrv::g.hCertStore, websrv::g.hCertRegistration, &result);
            if (hCert == RTS_INVALID_HANDLE) return false;
            X509CertClose(hCert);
            return true;
        },
        300000));
    ASSERT_EQ(WebServerRequestRunning(), ERR_OK);
    ASSERT_NE(websrv::g.pTlsListener, nullptr);
    CommandResult result = Client({"-tls1_2", "-brief"});
    EXPECT_NE(result.output.find(std::string("CN = ") + host), std::string::npos) << result.output;
    result = Client({"-quiet"}, "GET /x.htm HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(result.output.find("\r\n\r\nself signed"), std::string::npos) << result.output;
    EXPECT_EQ(WebServerReleaseRunning(), ERR_OK);
}

}  // namespace
}  // namespace wstest
