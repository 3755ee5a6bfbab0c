// The texts the server reads and writes, without a connection: URL decoding, the Base64 of
// header content, where a header says its request ends and whether its connection stays open,
// path resolution, the date text and the HTTP date forms, and the built-in content types.
#include "WebServerTestSupport.h"

#include <optional>

namespace wstest {
namespace {

using websrv::Base64Decode;
using websrv::Base64DecodedLength;
using websrv::DateText;
using websrv::HttpDate;
using websrv::ParseHttpDate;
using websrv::ResolvePath;
using websrv::UrlDecode;

// UrlDecode works in place on a writable copy, and the string keeps its old size. Reading it again
// through c_str() cuts it at the new terminator: "/a%20b.htm" has 10 characters, its result 8.
std::optional<std::string> Decoded(const std::string& url) {
    std::string text = url;
    if (!UrlDecode(text.data())) return std::nullopt;
    return std::string(text.c_str());
}

// Escapes are read as UTF-8 and stored as one byte of the 8-bit character set: %C3%A4 is U+00E4
// and becomes E4. What has no place there, such as U+1F600 (%F0%9F%98%80), is refused, as are a
// cut-off sequence, a lone following byte, and zero both as %00 and in its overlong form %C0%80.
// "%%" stands for one percent sign and a plus stays a plus. A raw byte above 0x7F passes only if
// the text holds no percent.
TEST(WebServerText, UrlDecoding) {
    const struct {
        const char* url;
        std::optional<std::string> decoded;
    } cases[] = {
        {"/a%20b.htm", "/a b.htm"},
        {"/%C3%A4.htm", "/\xE4.htm"},
        {"/%E2%82%AC", "/\x80"},  // U+20AC, through the 8-bit character set
        {"/100%%.htm", "/100%.htm"},
        {"/a+b", "/a+b"},
        {"/\x80x", "/\x80x"},  // no percent: as it stands
        {"/\x80%20", std::nullopt},
        {"/%F0%9F%98%80", std::nullopt},
        {"/%C3", std::nullopt},
        {"/%C3x", std::nullopt},
        {"/%C3%41", std::nullopt},  // a following byte outside 0x80-0xBF
        {"/%80", std::nullopt},
        {"/a%4", std::nullopt},
        {"/a%", std::nullopt},
        {"/a%g1", std::nullopt},
        {"/%00", std::nullopt},
        {"/%C0%80", std::nullopt},
        {"/%C3%%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Decoded(c.url), c.decoded);
    }
}

TEST(WebServerText, Base64OfHeaderContent) {
    RTS_UI8 out[8] = {};
    // In "Q*JD" the values are 16, 0, 9 and 3, which pack to the bytes 40 02 43. The expected text
    // is split after \x02 because the hex escape would otherwise swallow the C as a further digit.
    const struct {
        const char* text;
        RTS_I32 length;
        const char* bytes;
    } cases[] = {
        {"QUJD", 3, "ABC"}, {"QUI=", 2, "AB"}, {"QQ==", 1, "A"}, {"", 0, ""}, {"QUJDRA==", 4, "ABCD"},
        {"Q*JD", 3, "@\x02" "C"},  // outside the alphabet counts as 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Base64DecodedLength(c.text), c.length);
        // The target size is exactly the decoded length, so this also shows that no spare byte is
        // needed.
        ASSERT_TRUE(Base64Decode(c.text, out, c.length));
        // The buffer is shared by the cases and still holds bytes of the one before, so the length
        // bounds the comparison, not a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(c.length)), c.bytes);
    }
    // Three characters are no full group of four: the length is -1 and the decoding fails as well.
    EXPECT_EQ(Base64DecodedLength("QUJ"), -1);
    EXPECT_FALSE(Base64Decode("QUJ", out, sizeof(out)));
    // Padding may stand only in the last group; here a further group follows it.
    EXPECT_FALSE(Base64Decode("QQ==QUJD", out, sizeof(out)));
    EXPECT_FALSE(Base64Decode("QUJD", out, 2)) << "the target must hold the decoded length";
}

// Two rules meet here. The length has to be certain: 2147483647 is the largest that fits RTS_I32
// and one more is refused, equal repeated lengths pass and differing ones do not. The connection
// stays open by default with HTTP/1.1 and only on request with 1.0, and "close" wins over
// "keep-alive" in the same list.
TEST(WebServerText, HeaderFraming) {
    enum Verdict { kParsed, kRefused, kTransferCoding, kOtherVersion };
    const struct {
        const char* header;
        Verdict verdict;
        RTS_I32 length;
        bool keepAlive;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-length: 12\r\n\r\n", kParsed, 12, true},
        {"POST / HTTP/1.1\r\ncontent-length:7\r\n\r\n", kParsed, 7, true},
        {"POST / HTTP/1.1\r\nCONTENT-LENGTH:  \t2147483647 \r\n\r\n", kParsed, 2147483647, true},
        {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", kParsed, 0, true},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", kParsed, 5, true},
        {"POST / HTTP/1.1\r\nX-Note: Content-Length: 9\r\n\r\n", kParsed, 0, true},  // names only
        {"POST / HTTP/1.1\r\nContent-length: 2147483648\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-length: -1\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-length: 1x\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-length: \r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nX: a\r\n Content-Length: 5\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nno colon\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nX: a\n\nContent-Length: 5\r\n\r\n", kRefused, 0, false},  // a bare blank line first
        // A name with a byte no header name has: read one way here and another by a proxy in front.
        {"POST / HTTP/1.1\r\nTransfer-Encoding\x0b: chunked\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length\x0c: 5\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length\r: 5\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nX-\xC3\xA4: 5\r\n\r\n", kRefused, 0, false},
        {"POST / HTTP/1.1\r\nX-a_b.c~!#$%&'*+^`|: v\r\nContent-Length: 3\r\n\r\n", kParsed, 3, true},
        {"POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", kTransferCoding, 0, false},
        {"GET / HTTP/1.0\r\n\r\n", kParsed, 0, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kParsed, 0, true},
        {"GET / HTTP/1.1\r\nConnection: TE,  close\r\n\r\n", kParsed, 0, false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", kParsed, 0, false},
        {"GET / HTTP/2.0\r\n\r\n", kOtherVersion, 0, false},
        {"GET / HTTP/1.2\r\n\r\n", kOtherVersion, 0, false},
        {"GET / HTTP/0.9\r\n\r\n", kOtherVersion, 0, false},
        {"GET / HTTP/3\r\n\r\n", kOtherVersion, 0, false},
        {"GET / HTTP/1.1x\r\n\r\n", kRefused, 0, false},
        {"GET / HTTP/\r\n\r\n", kRefused, 0, false},
        {"GET / HTTP/1.\r\n\r\n", kRefused, 0, false},
        {"GET /\r\n\r\n", kRefused, 0, false},  // no version: HTTP/0.9 is not spoken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Made anew for each case, since the parser reports keep-alive as a bit in ulFlags, and a
        // bit left from the case before would pass for a result.
        WebServerRequest request{};
        WebServerConnection connection{};
        connection.pRequest = &request;
        char host[WEBSERVER_PATH_SIZE] = "";
        // As the reader hands it over: the last line feed of the blank line is the end.
        std::string text = c.header;
        text.pop_back();
        websrv::RequestFraming framing{};
        const websrv::RequestVerdict verdict = websrv::WebServerParseRequest(&connection, text.data(), host, &framing);
        // The last arm takes whatever the others do not name, so a new Verdict needs an arm of its
        // own.
        EXPECT_EQ(verdict, c.verdict == kParsed           ? websrv::RequestVerdict::kParsed
                           : c.verdict == kRefused        ? websrv::RequestVerdict::kRefused
                           : c.verdict == kTransferCoding ? websrv::RequestVerdict::kNotImplemented
                                                          : websrv::RequestVerdict::kVersionNotSupported);
        // The length and keepAlive columns of the other rows are not compared: only a parsed
        // request has a framing to rely on.
        if (c.verdict != kParsed) continue;
        EXPECT_EQ(framing.contentLength, c.length);
        EXPECT_EQ((request.ulFlags & WEBSERVER_REQ_KEEP_ALIVE) != 0, c.keepAlive);
    }
}

// Surplus ".." steps stop at the root, so "/../../x.htm" stays below it, yet a path that is
// nothing but "/.." is refused. Backslashes separate like slashes. The dollar signs of the root
// come through unchanged, while one in the requested path is refused, so a request cannot bring in
// a placeholder of its own. The last row would resolve to 58 characters (17 of the root, a slash
// and 40), but the dropped component of 200 has counted already.
TEST(WebServerText, PathResolution) {
    const std::string root = "$PlcLogic$/$visu$";
    const struct {
        std::string path;
        std::optional<std::string> resolved;
    } cases[] = {
        {"/../../x.htm", root + "/x.htm"},
        {"/a/./b/../c.htm", root + "/a/c.htm"},
        {"\\a\\b.htm", root + "/a/b.htm"},
        {"/", root + "/"},
        {"", root + "/"},
        {"/..", std::nullopt},
        {"/con", std::nullopt},
        {"/a/CONFIG$:", std::nullopt},
        {"/a/$b$", std::nullopt},
        {"/$", std::nullopt},
        {"/a\x7F", std::nullopt},
        // Every component kept at some point counts toward the length.
        {"/" + std::string(200, 'x') + "/../" + std::string(40, 'y'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char out[WEBSERVER_PATH_SIZE];
        // The buffer is not initialised, so it is read only after a success.
        const bool ok = ResolvePath(root.c_str(), c.path.c_str(), out, sizeof(out));
        EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.resolved);
    }
    char out[WEBSERVER_PATH_SIZE];
    EXPECT_FALSE(ResolvePath("", "/x.htm", out, sizeof(out)));
    // The slash that ends the root and the one that begins the path become one.
    ASSERT_TRUE(ResolvePath("/web/", "/x.htm", out, sizeof(out)));
    EXPECT_STREQ(out, "/web/x.htm");
}

TEST(WebServerText, DatesWrittenAndRead) {
    char text[websrv::kDateTextSize];
    DateText(0, text);
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970");
    // 1704110400 is 19723 days of 86400 seconds plus 43200, hence noon on the first day of 2024.
    DateText(1704110400, text);
    EXPECT_STREQ(text, "Mon Jan 01 12:00:00 2024");

    // The valid rows cover the three date forms of HTTP: with a four-digit year, with a full day
    // name and a two-digit year (00 is 2000, 94 is 1994), and the asctime form, whose day may be
    // padded with a blank. The leap-year rule is tested at both ends: 2000 divides by 400 and has
    // a 29 February, 1900 divides only by 100 and has none. Hour 24, day 0 and a missing time are
    // refused.
    const struct {
        const char* text;
        bool valid;
        HttpDate date;
    } cases[] = {
        {"Tue, 29 Feb 2000 10:11:12 GMT", true, {2000, 2, 29, 10, 11, 12}},
        {"Tuesday, 29-Feb-00 10:11:12 GMT", true, {2000, 2, 29, 10, 11, 12}},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, {1994, 11, 6, 8, 49, 37}},
        {"Tue Feb 29 10:11:12 2000", true, {2000, 2, 29, 10, 11, 12}},
        {"  Sun Nov  6 08:49:37 1994", true, {1994, 11, 6, 8, 49, 37}},
        {"Thu, 29 Feb 1900 10:11:12 GMT", false, {}},
        {"Thu, 29 Feb 2001 10:11:12 GMT", false, {}},
        {"Thu, 31 Apr 2001 10:11:12 GMT", false, {}},
        {"Thu, 01 Foo 2001 10:11:12 GMT", false, {}},
        {"Thu, 01 Jan 2001 24:11:12 GMT", false, {}},
        {"Thu, 00 Jan 2001 10:11:12 GMT", false, {}},
        {"Thu, 01 Jan 2001", false, {}},
        {"", false, {}},
        {"nodate", false, {}},
        {"Th 01 Jan 2001 10:11:12", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HttpDate date{};
        ASSERT_EQ(ParseHttpDate(c.text, &date), c.valid);
        // A refused text promises nothing about the date, so its fields are left unchecked.
        if (!c.valid) continue;
        // Compared field by field, so that a failure names the one that is off.
        EXPECT_EQ(date.year, c.date.year);
        EXPECT_EQ(date.month, c.date.month);
        EXPECT_EQ(date.day, c.date.day);
        EXPECT_EQ(date.hour, c.date.hour);
        EXPECT_EQ(date.minute, c.date.minute);
        EXPECT_EQ(date.second, c.date.second);
    }
}

// The extension is matched without regard to case and taken from the last component only: the dot
// in "/x.y/readme" belongs to the directory, so that file counts as having none. A missing or
// unknown extension gives text/html.
TEST(WebServerText, BuiltInContentTypes) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"", "text/plain"},        {"/a.JPG", "image/jpeg"},       {"/x.y/readme", "text/html"},
        {"/dir/", "text/html"},    {"/a.unknown", "text/html"},    {"/s.svg", "image/svg+xml"},
        {"/a.Css", "text/css"},    {"/x.class", "application/java"}, {"/f.swf", "application/x-shockwave-flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A copy of its own, so that the check below notices if the lookup lowered "JPG" in place
        // instead of comparing without case.
        std::string path = c.path;
        EXPECT_STREQ(websrv::MimeTypeOf(path.c_str()), c.type);
        EXPECT_EQ(path, c.path) << "the path stays as it is";
    }
}

}  // namespace
}  // namespace wstest
