// Reading requests over real sockets: the request lines the server refuses, headers and bodies
// split over several sends, the header and body limits, a request sent behind another, the
// content given in the header, and the redirect to HTTPS with the host the request names.
#include "WebServerTestSupport.h"

namespace wstest {
namespace {

constexpr const char* kBad = "Bad HTTP request";

class RequestTest : public WebServerTest {};

TEST_F(RequestTest, MalformedRequestLinesAnswer400) {
    WriteVisu("x.htm", "x");
    WriteVisu("a b.htm", "blank");
    Start();
    const std::string longUrl = "/" + std::string(254, 'a');  // 255 characters
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"lower-case method", "get /x.htm HTTP/1.1"},
        {"unknown method", "PUT /x.htm HTTP/1.1"},
        {"no URL", "GET"},
        {"absolute URL", "GET http://127.0.0.1/x.htm HTTP/1.1"},
        {"URL of 255 characters", "GET " + longUrl + " HTTP/1.1"},
        {"percent without digits", "GET /x%zz.htm HTTP/1.1"},
        {"percent and one digit at the end", "GET /x.htm%4 HTTP/1.1"},
        {"raw byte 0x80 with a percent", "GET /\x80%20x.htm HTTP/1.1"},
        {"4-byte UTF-8", "GET /%F0%9F%98%80.htm HTTP/1.1"},
        {"UTF-8 cut short", "GET /%C3.htm HTTP/1.1"},
        {"decoded NUL", "GET /x.htm%00.png HTTP/1.1"},
        {"overlong NUL", "GET /x.htm%C0%80 HTTP/1.1"},
        {"decoded control character", "GET /x%01.htm HTTP/1.1"},
        {"raw control character", "GET /x\x01.htm HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = Get(c.line + "\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, kBad);
    }
    // What is accepted around them.
    for (const char* line : {"GET /a%20b.htm HTTP/1.1", "GET /a b.htm HTTP/1.1", "GET /x.htm?q=1#frag HTTP/1.1"}) {
        SCOPED_TRACE(line);
        const auto response = Get(std::string(line) + "\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    const std::string url = "/WebVisuV3?" + std::string(254 - strlen("/WebVisuV3?"), 'q');
    const auto response = Get("POST " + url + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "got 0") << "a URL of 254 characters is read";
}

TEST_F(RequestTest, OnlyHttp10And11AreSpoken) {
    WriteVisu("x.htm", "x");
    Start();
    const struct {
        const char* version;
        int status;
    } cases[] = {{"HTTP/2.0", 505}, {"HTTP/1.2", 505}, {"HTTP/0.9", 505}, {"HTTP/1.1x", 400}, {"", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        HttpConnection connection(port());
        ASSERT_TRUE(connection.Send(std::string("GET /x.htm ") + c.version + "\r\nHost: h\r\n\r\n"));
        const auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->statusLine, c.status == 505 ? "HTTP/1.1 505 HTTP Version Not Supported" : "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(connection.WaitClosed());
    }
}

TEST_F(RequestTest, AHeaderSplitOverSendsIsParsedOnceComplete) {
    WriteVisu("x.htm", "split");
    Start();
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send("GET /x.h"));
    EXPECT_FALSE(connection.Read(100)) << "nothing is answered before the blank line";
    ASSERT_TRUE(connection.Send("tm HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_FALSE(connection.Read(100));
    ASSERT_TRUE(connection.Send("\r\n"));
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "split");
}

TEST_F(RequestTest, AHeaderBlockIsHeldOnlyUpTo8000Bytes) {
    WriteVisu("x.htm", "x");
    Start();
    const std::string filler = "GET /x.htm HTTP/1.1\r\nX-Filler: " + std::string(8000, 'f');
    // Unfinished, in one send and in several.
    for (size_t piece : {filler.size(), size_t{1000}}) {
        SCOPED_TRACE(piece);
        HttpConnection connection(port());
        for (size_t at = 0; at < filler.size(); at += piece) {
            ASSERT_TRUE(connection.Send(std::string_view(filler).substr(at, piece)));
            if (at + piece >= 8000) break;
            EXPECT_FALSE(connection.Read(30)) << at;
        }
        const auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, kBad);
        EXPECT_TRUE(connection.WaitClosed()) << "what follows is not read as a request";
    }
    // Complete: a block of 8000 bytes with its blank line is read, one byte more is not.
    const std::string start = "GET /x.htm HTTP/1.1\r\nX-Filler: ";
    for (size_t size : {size_t{8000}, size_t{8001}, size_t{20000}}) {
        SCOPED_TRACE(size);
        const std::string header = start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
        ASSERT_EQ(header.size(), size);
        const auto response = Get(header);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, size <= 8000 ? 200 : 400);
    }
}

TEST_F(RequestTest, ContentLengthIsCheckedBeforeTheBodyIsRead) {
    Start();
    auto Post = [&](const std::string& length) {
        return Get("POST /WebVisuV3 HTTP/1.1\r\nContent-length: " + length + "\r\n\r\n");
    };
    auto response = Post("128001");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "Bad HTTP request: Too large content");
    for (const char* bad : {"12x", "-5", "", "x", "99999999999", "1 2"}) {
        SCOPED_TRACE(bad);
        response = Post(bad);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, kBad);
    }
    EXPECT_EQ(Posts().calls, 0);

    const std::string body(128000, 'b');
    response = Get("POST /WebVisuV3 HTTP/1.1\r\nContent-Length: 128000\r\n\r\n" + body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "got 128000");
    EXPECT_EQ(Posts().content, body);
}

// Header lines the parser would not see although they lie before the header's end (behind a NUL
// byte, or behind a blank line made of a bare line feed) would let a body be read as a request
// of its own: such a header is refused and its connection closed.
TEST_F(RequestTest, AHeaderWithLinesThatTheParserWouldNotSeeIsRefused) {
    WriteVisu("x.htm", "x");
    Start();
    const std::string hidden = "GET /x.htm HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
    const struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"NUL in a value", std::string("POST /WebVisuV3 HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n" + length + "\r\n"},
        {"NUL in the request line", std::string("POST /WebVisuV3 HTTP/1.1") + '\0' + "\r\n" + length + "\r\n"},
        {"bare blank line", "POST /WebVisuV3 HTTP/1.1\r\nX-A: a\n\n" + length + "\r\n"},
        {"NUL before Transfer-Encoding", std::string("POST /WebVisuV3 HTTP/1.1\r\nX-A: ") + '\0' +
                                             "\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(port());
        ASSERT_TRUE(connection.Send(c.header + hidden));
        const auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_TRUE(connection.WaitClosed()) << "the body is not answered as a request";
    }
    EXPECT_EQ(Posts().calls, 0);
}

TEST_F(RequestTest, ABodyInThreeSendsIsDispatchedAfterTheLast) {
    Start();
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send("POST /WebVisuV3 HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"));
    EXPECT_FALSE(connection.Read(100));
    ASSERT_TRUE(connection.Send("def"));
    EXPECT_FALSE(connection.Read(100));
    EXPECT_EQ(Posts().calls, 0);
    // Bytes beyond the announced length begin the next request, which is answered in turn.
    ASSERT_TRUE(connection.Send("ghiPOST /WebVisuV3 HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "got 9");
    response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "got 2");
    EXPECT_EQ(Posts().content, "ok");
    EXPECT_TRUE(connection.WaitClosed());
    EXPECT_EQ(Posts().calls, 2);
}

TEST_F(RequestTest, ContentInTheHeaderIsDecodedAndDispatchedAtOnce) {
    Start();
    auto response = Get("POST /WebVisuV3 HTTP/1.1\r\nZQ-Repl-Content: QUJD\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "got 3");
    EXPECT_EQ(Posts().content, "ABC");
    EXPECT_NE(Posts().flags & WEBSERVER_REQ_HEADER_CONTENT, 0u);
    response = Get("POST /WebVisuV3 HTTP/1.1\r\nZQ-Repl-Content: QUI=\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(Posts().content, "AB");
    // Not a multiple of 4, or a fill character before the end: refused.
    for (const char* text : {"QUJ", "QQ==QUJD"}) {
        SCOPED_TRACE(text);
        response = Get(std::string("POST /WebVisuV3 HTTP/1.1\r\nZQ-Repl-Content: ") + text + "\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
    }
    EXPECT_EQ(Posts().calls, 2);
}

TEST_F(RequestTest, RedirectToHttpsNamesTheRequestedHostWithoutItsPort) {
    WriteNamespaceCertificate();
    Start("StartupType=0\nConnectionType=3\n", kNamespaceKeys);
    const std::string https = "https://";
    const std::string port = ":" + std::to_string(securePort());
    const struct {
        const char* host;
        std::string location;
    } cases[] = {
        {"device.local:8080", https + "device.local" + port + "/a/b.htm"},
        {"192.168.1.5", https + "192.168.1.5" + port + "/a/b.htm"},
        {"[fe80::1]:8080", https + "[fe80::1]" + port + "/a/b.htm"},
        // Characters outside host syntax leave no host at all.
        {"evil.com/x?", ""},
        {"a b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Even with a body: it is not read.
        const auto response =
            Get(std::string("POST /a/b.htm HTTP/1.1\r\nHost: ") + c.host + "\r\nContent-Length: 4\r\n\r\nbody");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusLine, "HTTP/1.1 301 Moved Permanently");
        EXPECT_EQ(response->Header("Location"), c.location);
        EXPECT_EQ(response->Header("Connection"), "close") << "the body left unread ends the connection";
    }
    EXPECT_FALSE(Logged("WebServerSendResponse error : code 301 no host name available.").empty());
    EXPECT_EQ(Posts().calls, 0);
    // A request without a host of its own is not sent to the host another client named.
    ASSERT_TRUE(Get("GET /a.htm HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"));
    const auto hostless = Get("GET /a.htm HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(hostless);
    EXPECT_EQ(hostless->statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_FALSE(hostless->Has("Location")) << hostless->Header("Location");
    // The page's query goes along (a web visualisation names its application there), encoded
    // where the decoded request holds what a URL or a header line cannot carry.
    const struct {
        const char* target;
        std::string location;
    } targets[] = {
        {"/webvisu.html?app=App", "/webvisu.html?app=App"},
        {"/a%20b.htm?x=%0D%0ASet-Cookie:%20y&z=1?2", "/a%20b.htm?x=%0D%0ASet-Cookie:%20y&z=1?2"},
        {"/%25.htm", "/%25.htm"},
    };
    for (const auto& t : targets) {
        SCOPED_TRACE(t.target);
        const auto response = Get(std::string("GET ") + t.target + " HTTP/1.1\r\nHost: device.local:8080\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Header("Location"), https + "device.local" + port + t.location);
        EXPECT_FALSE(response->Has("Set-Cookie"));
    }
}

}  // namespace
}  // namespace wstest

namespace wstest {
namespace {

// A request with two Host lines is read as one host by a proxy in front and as another here: it is
// refused, whichever of the two the redirect would name; one Host line is still served.
TEST_F(RequestTest, ARequestWithTwoHostLinesIsRefused) {
    WriteVisu("x.htm", "x");
    Start();
    for (const char* hosts : {"Host: a.example\r\nHost: b.example\r\n", "Host: a.example\r\nhost: a.example\r\n"}) {
        const auto response = Get(std::string("GET /x.htm HTTP/1.1\r\n") + hosts + "\r\n");
        ASSERT_TRUE(response) << hosts;
        EXPECT_EQ(response->status, 400) << hosts;
    }
    const auto one = Get("GET /x.htm HTTP/1.1\r\nHost: a.example\r\n\r\n");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 200);
}

}  // namespace
}  // namespace wstest
