// The web server in a running system: the component manager starts it from a static table with
// pools, loggers, settings on a real configuration file, the file layer over a temporary
// directory (the program directory, so that the default root "$PlcLogic$/$visu$" is its "visu"
// folder), sockets, the security manager, the certificate store and the bitmap pool. The clock
// is the fake one, moving with real time; a test may jump it ahead.
#pragma once

#include "CmpLogTestEntries.h"
#include "CmpWebServerInternal.h"
#include "HttpClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wstest {

using velmora::test::HttpConnection;
using velmora::test::HttpExchange;
using velmora::test::HttpResponse;

// What the stand-in of the web-visualisation handler ("/WebVisuV3", POST) saw: it answers
// "got <n>" with n the content length.
struct VisuPosts {
    int calls = 0;
    std::string content;
    RTS_UI32 flags = 0;
    std::string peerAddress;
};
VisuPosts& Posts();
// While held, the stand-in waits in its call (on "WebServerTask") until it is let go.
void HoldHandler(bool hold);
bool HandlerHeld();

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& condition, uint32_t timeoutMs = 20000);

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime's components; the lines go into [CmpWebServer] behind free ports
    // (and may name other ports), extra holds further sections.
    void Start(const std::string& webServerLines = "StartupType=0\n", const std::string& extra = "");
    void Stop();

    uint16_t port() const { return port_; }
    uint16_t securePort() const { return securePort_; }
    // A file of the visualisation directory (the default root).
    void WriteVisu(const std::string& name, const std::string& content) const;
    // The certificate and key of the TLS namespace "WebServer", made with openssl, and the
    // configuration lines (extra of Start) that name them: HTTPS serves from the start.
    void WriteNamespaceCertificate();
    static constexpr const char* kNamespaceKeys = "[CmpOpenSSL]\nWebServer.Cert=server.cer\nWebServer.PrivateKey=server.key\n";
    std::string VisuPath(const std::string& name) const;
    // Runtime-log entries of the web server whose text contains the text.
    static std::vector<LogEntry> Logged(const std::string& text);
    // Whether "WebServerTask" runs, and the plain listener with it.
    static bool Serving();
    // Accepted connections that hold a record.
    static int Connections();
    // Of them, those that hold part of a request header.
    static int PartialHeaders();
    // Of them, those with an answer under way.
    static int Sending();

    // One request over a new connection.
    std::optional<HttpResponse> Get(const std::string& request) const { return HttpExchange(port_, request); }

    velmora::test::TestDir dir_;
    bool running_ = false;
    uint16_t port_ = 0;
    uint16_t securePort_ = 0;
};

}  // namespace wstest
