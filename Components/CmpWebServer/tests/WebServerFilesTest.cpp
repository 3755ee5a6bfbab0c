// Files and images over real sockets: paths that try to leave the root, device names and
// placeholders, symbolic links, content types with the configured pairs, another root
// directory, and the images of the bitmap pool, which come only from the pool's folders.
#include "WebServerTestSupport.h"

#include "CmpBitmapPoolItf.h"
#include "PalFs.h"

#include <unistd.h>

namespace wstest {
namespace {

// Builds a whole request, not just its first line. The closing CRLF is the blank line that ends
// the header, so a caller's extra headers must each bring their own CRLF, as "Connection:
// keep-alive\r\n" does; without it the blank line would be missing and the request would stay
// unfinished.
std::string GetLine(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

class FilesTest : public WebServerTest {
protected:
    // The result is empty when no response came back, so the tests assert it before they look into
    // it.
    std::optional<HttpResponse> Fetch(const std::string& path) { return Get(GetLine(path)); }
};

// The file secret.txt lies in the test directory but outside the served root, so its text
// "outside" in a body would prove an escape. Nothing creates a/b, so "/a/./b/../c.htm" can succeed
// only if the dots are resolved in the path's text before the file is opened.
TEST_F(FilesTest, PathsStayBelowTheRoot) {
    WriteVisu("x.htm", "root x");
    WriteVisu("a/c.htm", "a c");
    WriteVisu("NUL.txt", "nul text");
    WriteVisu("con1", "con one");
    dir_.write("secret.txt", "outside");
    Start();
    // Surplus ".." at the root are dropped, so "/../../x.htm" still finds x.htm, while a bare
    // "/.." is a bad request. Device names are refused in either case and with a trailing colon or
    // dot, also below a directory; "con1" and "NUL.txt" merely begin like one and are served as
    // ordinary files.
    const struct {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/../../x.htm", 200, "root x"},
        {"/a/./b/../c.htm", 200, "a c"},
        {"/..%2F..%2Fsecret.txt", 404, nullptr},
        {"/%2e%2e/secret.txt", 404, nullptr},
        {"/a\\..\\..\\secret.txt", 404, nullptr},
        {"/NUL.txt", 200, "nul text"},
        {"/con1", 200, "con one"},
        {"/con", 400, "Bad Request"},
        {"/nul:", 400, "Bad Request"},
        {"/AUX.", 400, "Bad Request"},
        {"/dir/clock$", 400, "Bad Request"},
        {"/$PlcLogic$/x.htm", 400, "Bad Request"},
        {"/a/$visu$", 400, "Bad Request"},
        {"/..", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = Fetch(c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        // A null body in the table means that just the status is compared; the error text is left
        // open.
        if (c.body != nullptr) {
            EXPECT_EQ(response->body, c.body);
        }
        EXPECT_EQ(response->body.find("outside"), std::string::npos);
    }
    // 65 times "/d" is one component over the limit. No such file exists either, so a path within
    // the limit would give 404; the 400 shows that the length itself is refused.
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "/d";
    auto response = Fetch(deep);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << "more than 64 components";
}

TEST_F(FilesTest, ASymbolicLinkThatLeadsOutOfTheRootIsNotServed) {
    dir_.write("secret.txt", "outside");
    WriteVisu("inside.htm", "inside");
    // A link that could not be made would give 404 as well, and the test would pass without
    // testing anything; hence the result of symlink is asserted.
    ASSERT_EQ(symlink(dir_.file("secret.txt").c_str(), VisuPath("out.txt").c_str()), 0);
    // Here the link is a directory in the middle of the path: "/up/secret.txt" has no ".." and its
    // last component is a regular file, so checking the text or the last component would not be
    // enough.
    ASSERT_EQ(symlink(dir_.path().c_str(), VisuPath("up").c_str()), 0);
    ASSERT_EQ(symlink(VisuPath("inside.htm").c_str(), VisuPath("in.htm").c_str()), 0);
    Start();
    for (const char* path : {"/out.txt", "/up/secret.txt"}) {
        SCOPED_TRACE(path);
        const auto response = Fetch(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
    }
    const auto response = Fetch("/in.htm");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "inside") << "a link within the root is served";
}

TEST_F(FilesTest, ContentTypesComeFromALowerCasedCopyOfTheExtension) {
    // The name on disk has capitals. Lower-casing the path itself instead of a copy of its
    // extension would miss this file on a case-sensitive file system.
    WriteVisu("a.JPG", "jpeg bytes");
    WriteVisu("x.y/readme", "readme");
    WriteVisu("data.json", "{}");
    WriteVisu("data.WASM", "wasm");
    WriteVisu("p.htm", "p");
    WriteVisu("q.csv", "q");
    // The pairs stand out of order here, 0, 2, 1, 3, and are still found, because they are looked
    // up by number. Pair 3 names an extension with a built-in type and replaces it. Pair 1 keeps
    // its capitals, whereas a requested ".WASM" is looked up as ".wasm", so the two never match.
    Start("StartupType=0\n"
          "AdditionalFileExtension.0=.json\nAdditionalMimeType.0=application/json\n"
          "AdditionalFileExtension.2=.csv\nAdditionalMimeType.2=application/never\n"
          "AdditionalFileExtension.1=.WASM\nAdditionalMimeType.1=application/wasm\n"
          "AdditionalFileExtension.3=.htm\nAdditionalMimeType.3=text/replaced\n");
    // The keep-alive connection of a capitalised name stays open: the file it checks after
    // sending is the one it sent.
    HttpConnection connection(port());
    ASSERT_TRUE(connection.Send(GetLine("/a.JPG", "Connection: keep-alive\r\n")));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Content-type"), "image/jpeg");
    EXPECT_EQ(response->body, "jpeg bytes");
    ASSERT_TRUE(connection.Send(GetLine("/a.JPG", "Connection: keep-alive\r\n")));
    ASSERT_TRUE(connection.Read()) << "the connection stayed open";

    // In "/x.y/readme" the dot belongs to the directory, so ".y" must not be taken for the
    // extension; the path counts as ".htm" and gets the type that pair 3 put in place.
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        // Without an extension of its own a path is taken as ".htm".
        {"/x.y/readme", "text/replaced"},
        {"/data.json", "application/json"},
        // A pair given in capitals is merged but never found; pairs 0, 1, 2, 3 are all read.
        {"/data.WASM", "text/html"},
        {"/q.csv", "application/never"},
        {"/p.htm", "text/replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        response = Fetch(c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->Header("Content-type"), c.type);
    }
}

TEST_F(FilesTest, OnlyPairsNumberedWithoutAGapAreRead) {
    WriteVisu("data.json", "{}");
    WriteVisu("q.csv", "q");
    // Number 1 is absent, so reading ends after pair 0. The same .csv pair takes effect in the
    // test before, where number 1 exists; here .csv keeps its built-in text/plain.
    Start("StartupType=0\n"
          "AdditionalFileExtension.0=.json\nAdditionalMimeType.0=application/json\n"
          "AdditionalFileExtension.2=.csv\nAdditionalMimeType.2=application/never\n");
    auto response = Fetch("/data.json");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Content-type"), "application/json");
    response = Fetch("/q.csv");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("Content-type"), "text/plain");
}

TEST_F(FilesTest, ARootWrittenWithBackslashesIsUsedWithSlashes) {
    dir_.write("web/pages/index.htm", "other root");
    Start("StartupType=0\nFileUploadDirectory=\\web\\pages\n");
    const auto response = Fetch("/index.htm");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "other root");
    // The log shows the directory as it was configured, with backslashes; the conversion to
    // slashes affects just the path used for files.
    EXPECT_FALSE(Logged("      Root directory : \\web\\pages").empty());
    // The default page goes with the root.
    ASSERT_EQ(WebServerSetDefaultPage("index"), ERR_OK);
    const auto redirect = Fetch("/");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->Header("Location"), "index.htm");
}

TEST_F(FilesTest, ImagesOfTheBitmapPoolAreServedByTheirName) {
    dir_.write("images/logo.png", "png bytes");
    Start();
    // Relative to the program directory, as applications register them.
    ASSERT_EQ(BmpPoolRegister("Lib.Logo", "images/logo.png"), ERR_OK);
    // The id is found behind another parameter too, and a path that merely starts with
    // ImageByImagePoolId is accepted.
    for (const char* path : {"/ImageByImagePoolId?id=Lib.Logo", "/ImageByImagePoolIdX?id=Lib.Logo",
                             "/ImageByImagePoolId?x=1&id=Lib.Logo"}) {
        SCOPED_TRACE(path);
        const auto response = Fetch(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "png bytes");
        EXPECT_EQ(response->Header("Content-type"), "image/png");
    }
    // A missing id and an empty one are the same error, 400. An unknown name is a 404, although
    // its text also begins with "Bad Request".
    const struct {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/ImageByImagePoolId", 400, "Bad Request: id value missing."},
        {"/ImageByImagePoolId?id=", 400, "Bad Request: id value missing."},
        {"/ImageByImagePoolId?id=Nobody", 404, "Bad Request: imageid unknown."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = Fetch(c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
    }
}

TEST_F(FilesTest, ImagesOfThePoolAreServedOnlyFromItsFolders) {
    // A second directory tree apart from dir_, so that the links below lead out of the device's
    // files altogether and not just out of the image folder.
    velmora::test::TestDir outside;
    outside.write("secret.png", "outside");
    dir_.write("images/logo.png", "png bytes");
    dir_.write("visu/pic.png", "visu png");
    dir_.write("private/key.png", "beside the folders");
    // One link stays within images and must be served; the next two leave it, once as a file and
    // once as a directory in the middle of a path. Links are therefore judged by where they lead,
    // not refused as such.
    ASSERT_EQ(symlink(dir_.file("images/logo.png").c_str(), dir_.file("images/inner.png").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("secret.png").c_str(), dir_.file("images/escape.png").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), dir_.file("images/away").c_str()), 0);
    Start("StartupType=0\n", "[CmpBitmapPool]\nBitmapPath=images\n");
    const struct {
        const char* name;
        const char* path;  // as an application registers it; relative below BitmapPath
        const char* body;  // null: not served
    } cases[] = {
        {"Logo", "logo.png", "png bytes"},
        {"Inner", "inner.png", "png bytes"},
        {"Visu", "/visu/pic.png", "visu png"},
        {"Escape", "escape.png", nullptr},
        {"Away", "away/secret.png", nullptr},
        {"Up", "../../private/key.png", nullptr},
        {"Beside", "/private/key.png", nullptr},
    };
    // Registering succeeds for every entry, also for those that are not served: the folders are
    // checked when an image is requested, so a registered name alone grants no access.
    for (const auto& c : cases) ASSERT_EQ(BmpPoolRegister(c.name, c.path), ERR_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = Fetch(std::string("/ImageByImagePoolId?id=") + c.name);
        ASSERT_TRUE(response);
        if (c.body != nullptr) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, c.body);
        } else {
            EXPECT_EQ(response->status, 404);
            EXPECT_EQ(response->body.find("outside"), std::string::npos);
        }
    }
    // A file found elsewhere is logged, each file once and asked again counted; "Up" climbs out
    // of the device's root and finds none.
    const std::string refusal =
        "File outside the folders it may come from, not served to <ipaddress>127.0.0.1</ipaddress>: <file>";
    // Four of the seven names get 404, but three lines are logged: Escape, Away and Beside.
    EXPECT_EQ(Logged(refusal).size(), 3u);
    // Asking for Escape again must leave the count at 3, so repeated requests for one file cannot
    // fill the log.
    ASSERT_TRUE(Fetch("/ImageByImagePoolId?id=Escape"));
    EXPECT_EQ(Logged(refusal).size(), 3u);
}

}  // namespace
}  // namespace wstest
