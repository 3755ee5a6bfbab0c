// The IEC string formatter as tables of type class, format, value and text; formats that ask
// for more than the one value given (printed as text); the wide form with its escapes, sizes and
// the overflow report.
#include "CmpIecStringUtilsItf.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string Print(RTS_I32 typeClass, const void* value, const char* format, RTS_UI32 size = 128, RTS_I16* pResult = nullptr) {
    std::string buffer(size + 8, '#');
    STU_PrintfParams p{format, value, typeClass, buffer.data(), size, -1};
    stusprintf(&p);
    EXPECT_EQ(buffer.substr(size), std::string(8, '#')) << "written past the buffer: " << format;
    if (pResult != nullptr) *pResult = p.Result;
    else EXPECT_EQ(p.Result, 0) << format;
    return std::string(buffer.c_str());
}

std::u16string Wide(const char* text) {
    std::u16string w;
    for (const char* p = text; *p != '\0'; ++p) w.push_back(static_cast<unsigned char>(*p));
    return w;
}

std::string Narrow(const RTS_WCHAR* text) {
    std::string s;
    for (; *text != 0; ++text) s.push_back(static_cast<char>(*text));
    return s;
}

struct WideResult {
    std::string text;
    RTS_I16 result;
};
WideResult PrintW(RTS_I32 typeClass, const void* value, const char* format, RTS_UI32 size = 128) {
    const std::u16string f = Wide(format);
    std::vector<RTS_WCHAR> buffer(size / 2 + 4, u'#');
    buffer[0] = 0;
    STU_PrintfParams p{f.c_str(), value, typeClass, buffer.data(), size, -1};
    stusprintfw(&p);
    for (size_t i = std::max<size_t>(size / 2, 1); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << "written past the buffer";
    return {Narrow(buffer.data()), p.Result};
}

struct Case {
    RTS_I32 typeClass;
    const void* value;
    const char* format;
    const char* text;
};
template <size_t N>
void ExpectTexts(const Case (&cases)[N]) {
    for (const Case& c : cases) EXPECT_EQ(Print(c.typeClass, c.value, c.format), c.text) << c.format;
}

TEST(StringFormat, ValuesOfEveryClass) {
    qrvtest::Runtime();
    const RTS_UI8 one = 1;
    const RTS_I16 minusTwo = -2;
    const RTS_UI8 five = 5;
    const RTS_I64 big = -9000000000LL;
    const RTS_UI64 max = 18446744073709551615ull;
    const float real = 2.5f;
    const float real36 = 3.6f;
    const float huge = 3e10f;
    const RTS_I32 minus = -42;
    const RTS_UI32 word = 0xBEEF;
    const char text[] = "text";
    const std::u16string hello = Wide("Hello");
    const Case cases[] = {
        {0, &one, "State: %s", "State: TRUE"},
        {0, &one, "%d", "1"},
        {0, &one, "%b", "00000001"},
        {7, &minusTwo, "%b", "1111111111111110"},
        {2, &five, "Bits %b end", "Bits 00000101 end"},
        {9, &big, "Value %d units", "Value -9000000000 units"},
        {13, &max, "%lu", "18446744073709551615"},
        {14, &real, "%.1f", "2.5"},
        {14, &real, "%d", "3"},
        {14, &real36, "%d", "4"},
        {14, &huge, "%d", "---"},
        {14, &real, "%x", "---"},
        {8, &minus, "%5d|", "  -42|"},
        {4, &word, "%X", "BEEF"},
        {16, text, "[%s]", "[text]"},
        {17, hello.c_str(), "[%ws]", "[Hello]"},
        {100, text, "%s!", "text!"},
        {2, &five, "100%% and %d", "100% and 5"},
    };
    ExpectTexts(cases);
    std::string untouched(16, 'x');
    STU_PrintfParams p{"no conversion", hello.c_str(), 17, untouched.data(), 16, -1};
    stusprintf(&p);
    EXPECT_EQ(untouched, std::string(16, 'x')) << "a wide text without %ws leaves the buffer";
    RTS_I16 result = 0;
    Print(8, &minus, "%d", 0, &result);
    EXPECT_EQ(result, STU_RESULT_MISSING);
}

// Formats from IEC code never make the formatter read more than the one value: further
// conversions, %n, %s on a number and '*' widths print as they stand. (The floating-point
// engine keeps its own literal rule: "%x" gives x.)
TEST(StringFormat, FormatsAskingForMoreThanTheValuePrintAsText) {
    qrvtest::Runtime();
    const RTS_I32 seven = 7;
    const RTS_I64 wide = 7;
    const char text[] = "abc";
    const Case cases[] = {
        {8, &seven, "%d %d %s %n", "7 %d %s %n"},
        {8, &seven, "%s and %d", "%s and 7"},
        {8, &seven, "%*d", "%*d"},
        {8, &seven, "%.*d", "%.*d"},
        {8, &seven, "%ld", "7"},
        {8, &seven, "%p", "%p"},
        {9, &wide, "%5x %x", "    7 %x"},
        {16, text, "%d %s %s", "%d abc %s"},
        {16, text, "%n%s", "%nabc"},
        {20, &seven, "%s", "%s"},
        {14, &seven, "%f %s %n", "0.000000 s n"},
    };
    ExpectTexts(cases);
}

// Widths and precisions far beyond the buffer show what the buffer can hold of them: padding
// that would only continue past its end is not produced.
TEST(StringFormat, FieldsWiderThanTheBufferShowTheirVisiblePart) {
    qrvtest::Runtime();
    const RTS_I32 seven = 7;
    const RTS_I64 wide = -7;
    const float real = 7.4f;
    const char text[] = "abc";
    const struct {
        RTS_I32 typeClass;
        const void* value;
        const char* format;
        std::string text;
    } cases[] = {
        {8, &seven, "%999999999d|", std::string(15, ' ')},
        {8, &seven, "%-999999999d|", "7" + std::string(14, ' ')},
        {8, &seven, "<%.2147483647d", "<" + std::string(14, '0')},
        {8, &seven, "%+0999999999999999999999d", std::string("+") + std::string(14, '0')},
        {9, &wide, "%999999999x", std::string(15, ' ')},
        {14, &real, "%999999999d", std::string(15, ' ')},
        {16, text, "[%-999999999s]", "[abc" + std::string(11, ' ')},
        {16, text, "[%.999999999s]", "[abc]"},
        {8, &seven, "%%999999999d %d", "%999999999d 7"},  // escaped: text, not a width
        {8, &seven, "%12d|", "           7|"},
    };
    for (const auto& c : cases) EXPECT_EQ(Print(c.typeClass, c.value, c.format, 16), c.text) << c.format;
    // The wide form finds no room to widen the value: the format itself, as for any long value.
    const WideResult w = PrintW(8, &seven, "%999999999d", 32);
    EXPECT_EQ(w.result, STU_RESULT_TOO_SMALL);
    EXPECT_EQ(w.text, "%999999999d");
}

TEST(StringFormat, WideFormats) {
    qrvtest::Runtime();
    const RTS_I32 twelve = 12;
    const RTS_I32 five = 5;
    const std::u16string hello = Wide("Hello");
    EXPECT_EQ(PrintW(8, &twelve, "%d items").text, "12 items");
    EXPECT_EQ(PrintW(8, &five, "100%% and %d").text, "100% and 5");
    EXPECT_EQ(PrintW(17, hello.c_str(), "<%ws>").text, "<Hello>");
    EXPECT_EQ(PrintW(8, &five, "no conversion").text, "no conversion");
    EXPECT_EQ(PrintW(8, &five, "%d %n").text, "5 %n") << "a further conversion stays as text";

    const WideResult invalid = PrintW(8, &five, "bad %");
    EXPECT_EQ(invalid.result, STU_RESULT_INVALID_FORMAT);
    EXPECT_FALSE(qrvtest::Logged(CMPID_CmpIecStringUtils, "Invalid format string").empty());
    EXPECT_EQ(PrintW(8, &five, "%d", 1).result, STU_RESULT_TOO_SMALL);
    EXPECT_EQ(PrintW(8, &five, "%12345678901234567890d").result, STU_RESULT_TOO_SMALL);

    // Little room for the value and a result that does not fit: the format itself, Result 6.
    const RTS_I32 large = 123456789;
    const WideResult formatOnly = PrintW(8, &large, "%d abc", 16);
    EXPECT_EQ(formatOnly.result, STU_RESULT_TOO_SMALL);
    EXPECT_EQ(formatOnly.text, "%d abc");
}

// Outside an IEC task the overflow is logged and the call returns Result 6 with the text cut.
TEST(StringFormat, AnOverflowIsReported) {
    qrvtest::Runtime();
    const RTS_I32 five = 5;
    const WideResult cut = PrintW(8, &five, "%d and a long tail", 16);
    EXPECT_EQ(cut.result, STU_RESULT_TOO_SMALL);
    EXPECT_EQ(cut.text, "5 and a");
    EXPECT_FALSE(qrvtest::Logged(CMPID_CmpIecStringUtils, "*EXCEPTION* Buffer overflow after printf detected").empty());
    EXPECT_EQ(PrintW(8, &five, "%d and a long tail", 64).result, STU_RESULT_OK);
}

}  // namespace
