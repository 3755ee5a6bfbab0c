// Responses and dispatch over real sockets: the header lines of a file, the three date forms
// of a conditional GET, the default page, missing files, requests no handler takes, keep-alive,
// the no-cache files and the body of the web-visualisation handler, which no cache may keep.
#include "WebServerTestSupport.h"

#include "SysTimeRtcItf.h"

#include <sys/stat.h>
#include <utime.h>

namespace wstest {
namespace {

constexpr const char* kPage = "<html><body>page</body></html>";
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t kFileTime = 784111777;

std::string GetLine(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

class ResponseTest : public WebServerTest {
protected:
    void WriteDated(const std::string& name, const std::string& content) {
        WriteVisu(name, content);
        utimbuf times{kFileTime, kFileTime};
        ASSERT_EQ(utime(VisuPath(name).c_str(), &times), 0);
    }
};

TEST_F(ResponseTest, AFileAnswersWithItsHeaderLinesAndBody) {
    WriteDated("index.htm", kPage);
    Start();
    const auto response = Get(GetLine("/index.htm"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response->Header("Server"), "ZQ_WebServer");
    EXPECT_EQ(response->Header("Last-modified"), "Sun Nov 06 08:49:37 1994");
    EXPECT_EQ(response->Header("Cache-Control"), "must-revalidate");
    EXPECT_EQ(response->Header("Content-length"), std::to_string(strlen(kPage)));
    EXPECT_EQ(response->Header("Content-type"), "text/html");
    EXPECT_EQ(response->Header("Date").size(), strlen("Sun Nov 06 08:49:37 1994"));
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response->Header("Connection"), "keep-alive") << "HTTP/1.1 keeps its connection";
    EXPECT_EQ(response->body, kPage);
    // In this order, as the device sends them.
    ASSERT_GE(response->headers.size(), 6u);
    EXPECT_EQ(response->headers[0].first, "Date");
    EXPECT_EQ(response->headers[5].first, "Content-type");
    EXPECT_EQ(Logged("File <file>$PlcLogic$/$visu$/index.htm</file> requested ...").size(), 1u);
}

TEST_F(ResponseTest, FileTimesAreSentInUtcWhateverTheTimeZone) {
    WriteDated("index.htm", kPage);
    Start();
    // UTC+1 without daylight saving time; the file layer then reads the file's time as 09:49:37.
    SysTimeTimezone zone{};
    zone.iBias = -60;
    ASSERT_EQ(SysTimeRtcSetTimezone(&zone), ERR_OK);
    auto response = Get(GetLine("/index.htm"));
    SysTimeTimezone utc{};
    ASSERT_EQ(SysTimeRtcSetTimezone(&utc), ERR_OK);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Last-modified"), "Sun Nov 06 08:49:37 1994");
    EXPECT_EQ(response->body, kPage) << "the time read after sending is the one read before";
}

TEST_F(ResponseTest, IfModifiedSinceInEachDateFormAnswers304WithoutBody) {
    WriteDated("index.htm", kPage);
    Start();
    for (const char* date : {"Sun Nov 06 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT",
                             "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                             // The weekday is not compared.
                             "Mon, 06 Nov 1994 08:49:37 GMT"}) {
        SCOPED_TRACE(date);
        HttpConnection connection(port());
        ASSERT_TRUE(connection.Send(GetLine("/index.htm", std::string("If-Modified-Since: ") + date + "\r\n")));
        const auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 304);
        EXPECT_EQ(response->Header("Last-modified"), "Sun Nov 06 08:49:37 1994");
        EXPECT_FALSE(response->Has("Content-length"));
        EXPECT_FALSE(response->Has("Content-type"));
        // Nothing follows the header, and the connection waits for the next request.
        EXPECT_TRUE(connection.OpenAndQuiet());
    }
    for (const char* date : {"Sun, 06 Nov 1994 08:49:38 GMT", "Sat, 05 Nov 1994 08:49:37 GMT",
                             "Thu, 29 Feb 2001 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "garbage"}) {
        SCOPED_TRACE(date);
        const auto response = Get(GetLine("/index.htm", std::string("If-Modified-Since: ") + date + "\r\n"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, kPage);
    }
}

TEST_F(ResponseTest, TheRootGoesToTheDefaultPageOnceOneIsSet) {
    WriteVisu("visu.htm", kPage);
    Start();
    auto response = Get(GetLine("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    ASSERT_EQ(WebServerSetDefaultPage("visu"), ERR_OK);
    ASSERT_EQ(WebServerSetDefaultPage(""), ERR_OK);
    ASSERT_EQ(WebServerSetDefaultPage(nullptr), ERR_OK);
    response = Get(GetLine("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 302 Moved temporarily");
    EXPECT_EQ(response->Header("Location"), "visu.htm");
    response = Get(GetLine("/visu.htm"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, kPage);
    // A name that does not fit, or that would end the header line, is refused; the page stays.
    const std::string tooLong(WEBSERVER_DEFAULT_PAGE_SIZE, 'p');
    EXPECT_NE(WebServerSetDefaultPage(tooLong.c_str()), ERR_OK);
    EXPECT_NE(WebServerSetDefaultPage("x\r\nSet-Cookie: s=1"), ERR_OK);
    response = Get(GetLine("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Location"), "visu.htm");
    EXPECT_FALSE(response->Has("Set-Cookie"));
}

TEST_F(ResponseTest, AMissingOrEmptyFileOrADirectoryAnswers404) {
    WriteVisu("empty.htm", "");
    WriteVisu("dir/inner.htm", kPage);
    Start();
    for (const char* path : {"/missing.htm", "/empty.htm", "/dir", "/dir/"}) {
        SCOPED_TRACE(path);
        const auto response = Get(GetLine(path));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
        EXPECT_EQ(response->body, "The requested URL was not found on this server.");
    }
}

TEST_F(ResponseTest, RequestsThatNoHandlerTakesAnswer405) {
    WriteVisu("index.htm", kPage);
    Start();
    auto response = Get("POST /index.htm HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(response->body, "No handler for this URL");
    EXPECT_EQ(response->Header("Content-type"), "text/html");
    EXPECT_EQ(Posts().calls, 0);

    // HEAD: the status line and headers, no body, and the connection is done with it.
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send("HEAD /index.htm HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    response = connection.Read(5000, true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 405);
    EXPECT_EQ(response->Header("Content-length"), std::to_string(strlen("No handler for this URL")));
    ASSERT_TRUE(connection.Send(GetLine("/index.htm")));
    response = connection.Read();
    ASSERT_TRUE(response) << "the connection answers the next request";
    EXPECT_EQ(response->body, kPage);
}

TEST_F(ResponseTest, KeepAliveServesTheNextRequestOnTheSameConnection) {
    WriteVisu("a.htm", "first");
    WriteVisu("b.js", "second");
    Start();
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send(GetLine("/a.htm", "Connection: Keep-Alive\r\n")));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Connection"), "keep-alive");
    EXPECT_EQ(response->body, "first");
    ASSERT_TRUE(connection.Send(GetLine("/b.js", "Connection: keep-alive\r\n")));
    response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "second");
    EXPECT_EQ(response->Header("Content-type"), "application/x-javascript");
    // The third asks for nothing more: the server closes after it.
    ASSERT_TRUE(connection.Send(GetLine("/a.htm", "Connection: close\r\n")));
    response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitClosed());
}

// A file that changes while it is sent: the answer's end is all the client can go by, so its
// connection ends after it, kept alive or not.
TEST_F(ResponseTest, AFileChangedWhileItIsSentEndsItsKeptConnection) {
    const std::string big(16 * 1024 * 1024, 'b');
    WriteDated("big.bin", big);
    Start();
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send(GetLine("/big.bin")));
    // The client has not read yet: the answer waits for room in the connection.
    ASSERT_TRUE(Eventually([] { return Sending() == 1; }));
    utimbuf times{kFileTime + 3600, kFileTime + 3600};
    ASSERT_EQ(utime(VisuPath("big.bin").c_str(), &times), 0);
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Connection"), "keep-alive") << "announced before the change";
    EXPECT_EQ(response->body.size(), big.size());
    connection.Send(GetLine("/big.bin"));
    EXPECT_FALSE(connection.Read()) << "the connection ended after the changed file";
}

TEST_F(ResponseTest, ConfigurationFilesAreNotCachedAndRunsOfSlashesCollapse) {
    WriteVisu("a/b/cfg.json", "{}");
    WriteVisu("a/b/imagepoolcollection.csv", "x;y");
    Start();
    for (const char* path : {"//a///b/cfg.json", "/a/b/imagepoolcollection.csv"}) {
        SCOPED_TRACE(path);
        const auto response = Get(GetLine(path));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->Header("Pragma"), "no-cache");
        EXPECT_EQ(response->Header("Cache-Control"), "no-cache, must-revalidate");
        EXPECT_FALSE(response->Has("Last-modified"));
    }
    // An error text to a GET carries the type of the path.
    const auto response = Get(GetLine("/missing.png"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->Header("Content-type"), "image/png");
    EXPECT_EQ(response->Header("X-Content-Type-Options"), "nosniff") << "also on an error";
}

TEST_F(ResponseTest, TheWebVisualisationHandlerAnswersFromMemoryAndAGetGoesToTheFiles) {
    WriteVisu("WebVisuV3", "a file");
    Start();
    auto response = Get("POST /WebVisuV3 HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "got 5");
    EXPECT_EQ(Posts().content, "hello");
    EXPECT_EQ(Posts().peerAddress, "127.0.0.1");
    EXPECT_NE(Posts().flags & WEBSERVER_REQ_HANDLED, 0u);
    // The session's answers stay out of every cache.
    EXPECT_EQ(response->Header("Cache-Control"), "no-store");
    EXPECT_FALSE(response->Has("Last-modified"));
    response = Get(GetLine("/WebVisuV3"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "a file");
    EXPECT_EQ(response->Header("Cache-Control"), "must-revalidate");
    EXPECT_EQ(Posts().calls, 1);
}

}  // namespace
}  // namespace wstest
