// UTF-8 <-> UTF-16 and code page 1252, case tables plus cross-checks against glibc's iconv.
#include "CMUtlwItf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace cmutf_test {

// Converts bytes between two iconv encodings; ok is false when iconv refuses the input.
inline std::string Iconv(const char* to, const char* from, const std::string& in, bool* ok = nullptr) {
    // iconv_open takes the target encoding first, then the source, which is also the parameter
    // order of this helper.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open " << from << " -> " << to << " failed";
        if (ok != nullptr) *ok = false;
        return {};
    }
    // Four output bytes per input byte cover the conversions used here: a CP1252 byte or an ASCII
    // character becomes two bytes in UTF-16, and UTF-32 to UTF-8 never grows.
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (ok != nullptr) *ok = rc != static_cast<size_t>(-1);
    // outLeft counts the bytes iconv did not write, so this trims the buffer to the converted
    // part. After a refusal, what was converted up to that point is returned.
    out.resize(out.size() - outLeft);
    return out;
}

inline std::u16string FromUtf16Le(const std::string& bytes) {
    std::u16string units;
    // Low byte first: E4 00 becomes 0x00E4. The casts to unsigned char keep bytes from 0x80 up
    // from being sign-extended into the other half, and an odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return units;
}

inline std::string ToUtf16Le(const std::u16string& units) {
    std::string bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

}  // namespace cmutf_test

using namespace cmutf_test;

constexpr RTS_UI32 kWithTerminator = 0xFFFFFFFFu;  // srcSize: the text and its terminator
constexpr char16_t kGuardUnit = 0x7777;
constexpr char kGuardByte = '\x77';

struct Utf8ToWCase {
    const char* name;
    std::string src;
    RTS_UI32 srcSize;
    RTS_UI32 dstSize;
    std::u16string written;  // the destination's first units; the rest must stay untouched
    RTS_RESULT result;
};

// Each row gives the exact buffer contents as well as the result. An invalid input is replaced by
// U+FFFD and conversion goes on, while a full destination ends it.
TEST(CMUtf, Utf8ToUtf16Cases) {
    // A pair is computed from the code point less 0x10000: F0 9F 98 80 is U+1F600, which leaves
    // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. F4 90 80 80
    // would be 0x110000, just past the limit. Some literals are split because a hex escape
    // swallows every hex digit after it, so an 'A' directly behind would join the number.
    const Utf8ToWCase cases[] = {
        {"two-byte", "\xC3\xA4", kWithTerminator, 8, {0x00E4, 0}, ERR_OK},
        {"lone continuation byte", "\x80", kWithTerminator, 8, {0xFFFD, 0}, ERR_CONVERSION_INCOMPLETE},
        {"U+FFFF", "\xEF\xBF\xBF", kWithTerminator, 8, {0xFFFF, 0}, ERR_OK},
        {"four-byte to a pair", "\xF0\x9F\x98\x80", kWithTerminator, 8, {0xD83D, 0xDE00, 0}, ERR_OK},
        {"highest code point", "\xF4\x8F\xBF\xBF", kWithTerminator, 8, {0xDBFF, 0xDFFF, 0}, ERR_OK},
        {"above U+10FFFF: one replacement for the sequence", "\xF4\x90\x80\x80" "A", kWithTerminator, 8,
         {0xFFFD, 'A', 0}, ERR_CONVERSION_INCOMPLETE},
        {"largest four-byte value", "\xF7\xBF\xBF\xBF", kWithTerminator, 8, {0xFFFD, 0}, ERR_CONVERSION_INCOMPLETE},
        {"encoded surrogate consumes its bytes", "\xED\xA0\x80" "A", kWithTerminator, 8, {0xFFFD, 'A', 0},
         ERR_CONVERSION_INCOMPLETE},
        // Overlong forms name a character that a check of the bytes did not see (a '/', a NUL that
        // ends the text early): each is replaced as a whole.
        {"overlong slash", "\xC0\xAF", kWithTerminator, 8, {0xFFFD, 0}, ERR_CONVERSION_INCOMPLETE},
        {"overlong NUL does not end the text", "a\xC0\x80" "b", kWithTerminator, 8, {'a', 0xFFFD, 'b', 0},
         ERR_CONVERSION_INCOMPLETE},
        {"overlong three-byte", "\xE0\x81\x81", kWithTerminator, 8, {0xFFFD, 0}, ERR_CONVERSION_INCOMPLETE},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF" "A", kWithTerminator, 8, {0xFFFD, 'A', 0},
         ERR_CONVERSION_INCOMPLETE},
        {"shortest forms at each length's bottom", "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", kWithTerminator, 8,
         {0x80, 0x800, 0xD800, 0xDC00, 0}, ERR_OK},
        {"lead byte without continuation", "\xC3" "A", kWithTerminator, 8, {0xFFFD, 'A', 0},
         ERR_CONVERSION_INCOMPLETE},
        {"sequence cut by the terminator", "\xE2\x82", kWithTerminator, 8, {0xFFFD, 0xFFFD, 0},
         ERR_CONVERSION_INCOMPLETE},
        {"sequence cut by srcSize: no terminator", "\xC3\xA4", 1, 8, {0xFFFD}, ERR_CONVERSION_INCOMPLETE},
        {"bytes F8-FF are invalid", "\xF8\x88\x80\x80\x80", kWithTerminator, 8,
         {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}, ERR_CONVERSION_INCOMPLETE},
        {"whole srcSize consumed: no terminator", "ab", 2, 8, {'a', 'b'}, ERR_OK},
        {"stops at the source terminator", std::string("ab\0cd", 5), 5, 8, {'a', 'b', 0}, ERR_OK},
        {"five characters into three units", "abcde", kWithTerminator, 3, {'a', 'b', 0}, ERR_BUFFERSIZE},
        {"exact fit with terminator", "abc", kWithTerminator, 4, {'a', 'b', 'c', 0}, ERR_OK},
        {"pair does not fit", "a\xF0\x9F\x98\x80", kWithTerminator, 2, {'a', 0}, ERR_BUFFERSIZE},
        {"pair filling the buffer is cut whole", "a\xF0\x9F\x98\x80", kWithTerminator, 3, {'a', 0, 0xDE00},
         ERR_BUFFERSIZE},
        {"cut wins over replacement", "\x80" "AB", kWithTerminator, 2, {0xFFFD, 0}, ERR_BUFFERSIZE},
    };
    for (const auto& c : cases) {
        // The marker stands for the text's own length plus one. Rows with a real srcSize test a
        // source that ends early or holds an inner NUL.
        const RTS_UI32 srcSize = c.srcSize == kWithTerminator ? static_cast<RTS_UI32>(c.src.size() + 1) : c.srcSize;
        // Four guard units follow the allowed size, so a write past dstSize shows up as a
        // difference.
        std::u16string dst(c.dstSize + 4, kGuardUnit);
        EXPECT_EQ(CMUtlUtf8ToW(c.src.c_str(), srcSize, dst.data(), c.dstSize), c.result) << c.name;
        std::u16string expected = c.written;
        // Everything beyond the listed units must still be the guard. In "pair filling the buffer
        // is cut whole" the pair fills units 1 and 2 and leaves no place for the terminator, so
        // the zero replaces the high surrogate and 0xDE00 remains behind it.
        expected.resize(dst.size(), kGuardUnit);
        EXPECT_EQ(dst, expected) << c.name;
    }
}

struct WToUtf8Case {
    const char* name;
    std::u16string src;
    RTS_UI32 srcSize;
    RTS_UI32 dstSize;
    std::string written;
    RTS_RESULT result;
};

TEST(CMUtf, Utf16ToUtf8Cases) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the expected string, so the written terminator is compared
    // too. Rows without the suffix are those where no terminator is written, because srcSize ended
    // before the source's own. An unpaired surrogate becomes EF BF BD, the UTF-8 form of U+FFFD.
    const WToUtf8Case cases[] = {
        {"two-byte", u"\u00e4", kWithTerminator, 8, "\xC3\xA4\0"s, ERR_OK},
        {"U+FFFF", u"\uffff", kWithTerminator, 8, "\xEF\xBF\xBF\0"s, ERR_OK},
        {"pair to four bytes", {0xD83D, 0xDE00}, kWithTerminator, 8, "\xF0\x9F\x98\x80\0"s, ERR_OK},
        {"lone high surrogate at the end", {'a', 0xD83D}, kWithTerminator, 8, "a\xEF\xBF\xBD\0"s,
         ERR_CONVERSION_INCOMPLETE},
        {"low surrogate first", {0xDE00, 'a'}, kWithTerminator, 8, "\xEF\xBF\xBD" "a\0"s, ERR_CONVERSION_INCOMPLETE},
        {"high surrogate before a plain unit", {0xD83D, 'A'}, kWithTerminator, 8, "\xEF\xBF\xBD" "A\0"s,
         ERR_CONVERSION_INCOMPLETE},
        {"high surrogate as the last allowed unit", {0xD83D, 0xDE00}, 1, 8, "\xEF\xBF\xBD",
         ERR_CONVERSION_INCOMPLETE},
        {"whole srcSize consumed: no terminator", u"abc", 3, 8, "abc", ERR_OK},
        {"converted text of exactly dstSize bytes", u"abcd", kWithTerminator, 4, "abc\0"s, ERR_BUFFERSIZE},
        {"character that does not fit", u"a\u20ac", kWithTerminator, 3, "a\0"s, ERR_BUFFERSIZE},
        {"multi-byte character filling the buffer is cut whole", u"a\u00e4", kWithTerminator, 3, "a\0\xA4"s,
         ERR_BUFFERSIZE},
        {"exact fit with terminator", u"a\u20ac", kWithTerminator, 5, "a\xE2\x82\xAC\0"s, ERR_OK},
    };
    for (const auto& c : cases) {
        const RTS_UI32 srcSize = c.srcSize == kWithTerminator ? static_cast<RTS_UI32>(c.src.size() + 1) : c.srcSize;
        std::string dst(c.dstSize + 4, kGuardByte);
        EXPECT_EQ(CMUtlWToUtf8(c.src.c_str(), srcSize, dst.data(), c.dstSize), c.result) << c.name;
        std::string expected = c.written;
        expected.resize(dst.size(), kGuardByte);
        EXPECT_EQ(dst, expected) << c.name;
    }
}

TEST(CMUtf, UnusableArgumentsAreRefusedAndACutCharacterLeavesNoFragment) {
    char16_t wide[4] = {};
    char narrow[4] = {};
    EXPECT_EQ(CMUtlUtf8ToW(nullptr, 4, wide, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW("a", 2, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW("a", 0, wide, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlUtf8ToW("a", 2, wide, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(nullptr, 4, narrow, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(u"a", 2, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(u"a", 0, narrow, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToUtf8(u"a", 2, narrow, 0), ERR_PARAMETER);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(narrow[0], 0);

    // Three source bytes are the two-byte character and its terminator, which give two units.
    // Converting them back needs three bytes, so a buffer of two has no room for the terminator.
    EXPECT_EQ(CMUtlUtf8ToW("\xC3\xA4", 3, wide, 4), ERR_OK);
    EXPECT_EQ(std::u16string(wide), u"\u00e4");
    EXPECT_EQ(CMUtlWToUtf8(wide, 2, narrow, 2), ERR_BUFFERSIZE);
    EXPECT_STREQ(narrow, "");  // the two-byte character is cut whole
}

// Converts a whole terminated text in one direction and returns the text without terminator.
std::u16string ToUtf16(const std::string& utf8, RTS_RESULT* pResult) {
    // One unit per byte is enough, since no UTF-8 sequence yields more units than it has bytes,
    // and one more holds the terminator. If no terminator were written, find would return npos and
    // the guard units would stay in the result and fail the comparison.
    std::u16string out(utf8.size() + 1, kGuardUnit);
    *pResult = CMUtlUtf8ToW(utf8.c_str(), static_cast<RTS_UI32>(utf8.size() + 1), out.data(),
                            static_cast<RTS_UI32>(out.size()));
    return out.substr(0, out.find(u'\0'));
}

std::string ToUtf8(const std::u16string& utf16, RTS_RESULT* pResult) {
    // A single unit needs at most three bytes, as U+FFFF does, and a surrogate pair needs four for
    // its two units, so three per unit plus the terminator is enough.
    std::string out(utf16.size() * 3 + 1, kGuardByte);
    *pResult = CMUtlWToUtf8(utf16.c_str(), static_cast<RTS_UI32>(utf16.size() + 1), out.data(),
                            static_cast<RTS_UI32>(out.size()));
    return out.substr(0, out.find('\0'));
}

// Checks both directions of one valid text: UTF-8 to UTF-16 against iconv, then iconv's UTF-16
// back to UTF-8. The text must not contain a NUL, because the helpers cut their result at the
// first one. A failed ASSERT leaves only this function, so the calling test goes on with its next
// text.
void ExpectAgreesWithIconv(const std::string& utf8, const std::string& label) {
    bool ok = false;
    const std::u16string reference = FromUtf16Le(Iconv("UTF-16LE", "UTF-8", utf8, &ok));
    ASSERT_TRUE(ok) << label;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(ToUtf16(utf8, &result), reference) << label;
    EXPECT_EQ(result, ERR_OK) << label;
    const std::string back = Iconv("UTF-8", "UTF-16LE", ToUtf16Le(reference), &ok);
    ASSERT_TRUE(ok) << label;
    EXPECT_EQ(ToUtf8(reference, &result), back) << label;
    EXPECT_EQ(result, ERR_OK) << label;
    // Compares iconv with the input, which shows that the reference itself lost nothing on the
    // way.
    EXPECT_EQ(back, utf8) << label;
}

TEST(CMUtf, AgreesWithIconvOnSampleTexts) {
    // The empty text covers a source that is only a terminator. The text with the byte order mark
    // checks that U+FEFF is converted like any other character and not dropped.
    const char* samples[] = {
        "plain ASCII text",
        "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln",                       // German
        "\xE2\x82\xAC 100, \xC2\xA3 5, \xC2\xA5 3",                      // currency signs
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                          // CJK
        "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E \xF4\x8F\xBF\xBF",             // supplementary planes
        "\xEF\xBB\xBF" "BOM, \xEF\xBF\xBF and \xEE\x80\x80",             // BOM, U+FFFF, private use
        "",
    };
    for (const char* s : samples) ExpectAgreesWithIconv(s, s);
}

TEST(CMUtf, AgreesWithIconvOnRandomCodePointsOfEveryLength) {
    // The fixed seed makes every run test the same texts, so a failing round can be repeated.
    std::mt19937 rng(1252);
    // Draw from the ranges of each UTF-8 length, around the surrogates and the plane limits.
    const std::pair<char32_t, char32_t> ranges[] = {
        {0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF},
    };
    for (int round = 0; round < 50; ++round) {
        std::u32string text;
        for (int i = 0; i < 40; ++i) {
            // Choosing the range first gives short and long sequences equal weight; drawn evenly
            // from all code points, nearly all would take four bytes. The ranges omit 0, which
            // would end the text early, and the surrogates, which iconv refuses.
            const auto& [lo, hi] = ranges[rng() % std::size(ranges)];
            // The + 1 makes the upper limit reachable: for 0x01 to 0x7F the remainder runs from 0
            // to 126.
            text.push_back(lo + static_cast<char32_t>(rng() % (hi - lo + 1)));
        }
        std::string utf32le;
        for (char32_t cp : text) {
            // Lowest byte first, as UTF-32LE requires: U+1F600 becomes 00 F6 01 00.
            for (int b = 0; b < 4; ++b) utf32le.push_back(static_cast<char>((cp >> (8 * b)) & 0xFF));
        }
        bool ok = false;
        const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32le, &ok);
        ASSERT_TRUE(ok);
        ExpectAgreesWithIconv(utf8, "round " + std::to_string(round));
    }
}

// --- code page 1252 ---------------------------------------------------------------------

constexpr unsigned char kUnassigned[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

// Bytes to which code page 1252 gives no character. iconv refuses them, so the comparison skips
// them and the next test covers them on their own.
bool IsUnassigned(unsigned b) {
    for (unsigned char u : kUnassigned) {
        if (u == b) return true;
    }
    return false;
}

TEST(CMUtfCp1252, EveryAssignedByteAgreesWithIconvBothWays) {
    // Starts at 1 because byte 0 would be the terminator and leave an empty text.
    for (unsigned b = 1; b < 256; ++b) {
        if (IsUnassigned(b)) continue;
        const std::string byte(1, static_cast<char>(b));
        bool ok = false;
        const std::u16string reference = FromUtf16Le(Iconv("UTF-16LE", "CP1252", byte, &ok));
        ASSERT_TRUE(ok && reference.size() == 1) << b;

        // Two places are an exact fit for one character and its terminator, and the guard values
        // show that both were written.
        char16_t wide[2] = {kGuardUnit, kGuardUnit};
        RTS_CWCHAR iec[2] = {kGuardUnit, kGuardUnit};
        EXPECT_EQ(CMUtlStrToW(byte.c_str(), wide, 2), ERR_OK) << b;
        EXPECT_EQ(CMUtlStrToCW(byte.c_str(), iec, 2), ERR_OK) << b;
        EXPECT_EQ(wide[0], reference[0]) << b;
        EXPECT_EQ(iec[0], reference[0]) << b;
        EXPECT_EQ(wide[1], 0);

        char narrow[2] = {kGuardByte, kGuardByte};
        // The way back starts from iconv's unit, not from the converted one: for 0x80 the
        // reference is U+20AC, and it must narrow to 0x80 again.
        EXPECT_EQ(CMUtlWToStr(reference.c_str(), narrow, 2), ERR_OK) << b;
        EXPECT_EQ(static_cast<unsigned char>(narrow[0]), b);
        EXPECT_EQ(narrow[1], '\0');
    }
}

TEST(CMUtfCp1252, UnassignedBytesLowBytesAndTheCodePageFreeNarrowing) {
    for (unsigned char b : kUnassigned) {
        const char text[2] = {static_cast<char>(b), '\0'};
        char16_t wide[2] = {};
        EXPECT_EQ(CMUtlStrToW(text, wide, 2), ERR_OK);
        // An unassigned byte becomes the unit of the same value, so 0x81 turns into U+0081 and
        // back into 0x81 without loss.
        EXPECT_EQ(wide[0], b);
        char narrow[2] = {};
        EXPECT_EQ(CMUtlWToStr(wide, narrow, 2), ERR_OK);
        EXPECT_EQ(static_cast<unsigned char>(narrow[0]), b);
    }
    char narrow[8] = {};
    // U+20AC finds its code page byte 0x80, while U+0080 has none and keeps its low byte, also
    // 0x80. Narrowing is therefore not reversible for every text.
    EXPECT_EQ(CMUtlWToStr(u"\u20ac\u0141\u0080\u00e4", narrow, 8), ERR_OK);
    EXPECT_EQ(std::string(narrow), "\x80\x41\x80\xE4");  // U+0141 has no byte: its low byte
    const RTS_CWCHAR iec[] = {0x20AC, 0x0141, 0x00E4, 0};
    // This function does not consult the code page and takes the low byte of each unit, so U+20AC
    // gives 0xAC here instead of 0x80.
    EXPECT_EQ(CMUtlCWToStr(iec, narrow, 8), ERR_OK);
    EXPECT_EQ(std::string(narrow), "\xAC\x41\xE4");
}

TEST(CMUtfCp1252, CutsReportFailureAndBadArgumentsAreRefused) {
    char16_t wide[4] = {kGuardUnit, kGuardUnit, kGuardUnit, kGuardUnit};
    // Three units hold two characters and the terminator. Unlike the UTF functions, these report a
    // cut as ERR_FAILED, and the fourth unit must keep its guard value.
    EXPECT_EQ(CMUtlStrToW("abc", wide, 3), ERR_FAILED);
    EXPECT_EQ(std::u16string(wide, 4), (std::u16string{'a', 'b', 0, kGuardUnit}));
    EXPECT_EQ(CMUtlStrToW("ab", wide, 3), ERR_OK);
    RTS_CWCHAR iec[4] = {};
    // The cut text "ab" left in iec is the source for the exact-fit check further down.
    EXPECT_EQ(CMUtlStrToCW("abc", iec, 3), ERR_FAILED);
    EXPECT_EQ(iec[2], 0);

    char narrow[4] = {kGuardByte, kGuardByte, kGuardByte, kGuardByte};
    EXPECT_EQ(CMUtlWToStr(u"abcd", narrow, 3), ERR_FAILED);
    // The explicit length of 4 compares past the terminator, so the untouched guard byte is
    // checked as well.
    EXPECT_EQ(std::string(narrow, 4), std::string("ab\0\x77", 4));
    EXPECT_EQ(CMUtlCWToStr(iec, narrow, 3), ERR_OK);  // "ab" fits exactly

    EXPECT_EQ(CMUtlStrToW(nullptr, wide, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStrToW("a", nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStrToCW("a", iec, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToStr(nullptr, narrow, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlWToStr(u"a", narrow, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlCWToStr(iec, nullptr, 4), ERR_PARAMETER);
}

}  // namespace
