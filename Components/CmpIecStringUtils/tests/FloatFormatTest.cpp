// The floating-point engine as a table of format, value and text, and the bounded put: nothing
// is written past the buffer, which always ends with its terminator.
#include "StuFloatFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

std::string Format(const char* format, double value, size_t size = 512) {
    std::string buffer(size + 8, '#');
    STU_FormatFloat(buffer.data(), size, format, value);
    EXPECT_EQ(buffer.substr(size), std::string(8, '#')) << "written past the buffer: " << format;
    return std::string(buffer.c_str());
}

struct FloatCase {
    const char* format;
    double value;
    const char* text;
};

TEST(FloatFormat, TheTableOfCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const FloatCase cases[] = {
        {"%.2f", 3.14159, "3.14"},
        {"%f", 3.14159, "3.141590"},
        {"%.0f", 3.14159, "3"},
        {"%.0f", 2.5, "3"},
        {"%.0f", -2.5, "-3"},
        {"%f", 0.0, "0.000000"},
        {"%e", 0.0, "0.000000"},
        {"%e", 1234.5, "1.234500e+003"},
        {"%e", 0.00012345, "1.234500e-004"},
        {"%g", 100000000.0, "1.000000e+008"},
        {"%g", 12345678.0, "12345678.000000"},
        {"%f", 0.00001, "0.000010"},
        {"%g", 0.00001, "1.000000e-005"},
        {"%6.0f", -12.0, "-   12"},
        {"%06.0f", -12.0, "-00012"},
        {"%-6.0f", -12.0, "-12   "},
        {"%f", inf, "INF"},
        {"%8f", inf, "     INF"},
        {"%f", -inf, "-INF"},
        {"%f", std::nan(""), "NaN"},
        {"%+.1f", 5.0, "+5.0"},
        {"%.1e", 156.0, "1.5e+002"},
        {"%.2e", 123456.789, "1.23e+005"},
        {"%E", 1234.5, "1.234500E+003"},
        {"Value: %.1f %%", 2.25, "Value: 2.3 %"},
        {"no conversion %d %%", 1.0, "no conversion d %"},
        {"%", 1.0, "%"},
        {"%d then %.1f", 1.5, "d then 1.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.value), c.text) << c.format << " " << c.value;
}

TEST(FloatFormat, LargeValuesAreCutToTheBuffer) {
    const std::string text = Format("%f", 1e300);
    ASSERT_EQ(text.size(), 301u + 7u);
    EXPECT_EQ(text.substr(0, 15), "100000000000000");
    EXPECT_EQ(text.substr(text.size() - 7), ".000000");
    const std::string cut = Format("%f", 1e300, 64);
    EXPECT_EQ(cut.size(), 63u) << "the last byte ends the text";
    EXPECT_EQ(Format("abc %f", 1.0, 1), "");
    EXPECT_EQ(Format("%10f tail", 1.0, 8), "1.00000") << "no width that does not fit";
}

// The ends of the double range print their digits: the largest values (whose rounding step
// once overflowed to infinity and printed zeros) and the smallest normal and subnormal ones
// (which once printed no digits at all in the scientific form).
TEST(FloatFormat, TheEndsOfTheDoubleRange) {
    const double max = std::numeric_limits<double>::max();
    const double minNormal = std::numeric_limits<double>::min();
    const double minSub = std::numeric_limits<double>::denorm_min();
    const FloatCase cases[] = {
        {"%e", max, "1.797693e+308"},
        {"%.14e", max, "1.79769313486232e+308"},
        {"%g", -max, "-1.797693e+308"},
        {"%.999999e", max, "1.79769313486232e+308"},
        {"%e", 1.5e308, "1.500000e+308"},
        {"%e", minNormal, "2.225074e-308"},
        {"%E", -minNormal, "-2.225074E-308"},
        {"%g", 1e-310, "1.000000e-310"},
        {"%e", minSub, "4.940656e-324"},
        {"%.2e", 3.5e-300, "3.50e-300"},
        {"%f", minSub, "0.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.value), c.text) << c.format << " " << c.value;
    const std::string fixed = Format("%.999999f", max, 400);
    ASSERT_EQ(fixed.size(), 399u) << "cut to the buffer";
    EXPECT_EQ(fixed.substr(0, 15), "179769313486232");
    EXPECT_EQ(fixed.substr(15, 309 - 15), std::string(309 - 15, '0'));
    EXPECT_EQ(fixed.substr(309, 2), ".0");
}

// Every decade of the double range, near its ends and where the engine changes how it scales,
// reads back as the value it was made from: no decade loses or shifts a digit.
TEST(FloatFormat, EveryDecadeReadsBackAsItsValue) {
    const double mantissas[] = {1.0, 1.25, 3.75, 9.875};
    for (int e = -307; e <= 307; ++e) {
        for (const double m : mantissas) {
            const double value = std::strtod((std::to_string(m) + "e" + std::to_string(e)).c_str(), nullptr);
            if (value == 0 || std::isinf(value)) continue;
            const std::string got = Format("%.3e", value);
            const double back = std::strtod(got.c_str(), nullptr);
            EXPECT_LE(std::fabs(back - value), value * 1e-3) << got << " for " << value;
        }
    }
}

TEST(FloatFormat, RealsAsIntegers) {
    const struct {
        double value;
        char conversion;
        const char* format;
        const char* text;
    } cases[] = {
        {3.6, 'd', "%d", "4"},          {3e10, 'd', "%d", "---"},        {-0.3, 'u', "%u", "---"},
        {-3.5, 'i', "x=%i", "x=-4"},    {4294967295.0, 'u', "%u", "4294967295"},
        {1.0, 'd', "%d %s", "---"},     {1.0, 'd', "%n", "---"},         {1.0, 'd', "%*d", "---"},
        {2.0, 'd', "%5d%%", "    2%"},
    };
    for (const auto& c : cases) {
        char buffer[32];
        STU_IntFromReal(c.value, c.conversion, buffer, sizeof(buffer), c.format);
        EXPECT_STREQ(buffer, c.text) << c.format << " " << c.value;
    }
    char conversion = 0;
    EXPECT_TRUE(STU_ScanConversion("+08.3f", &conversion));
    EXPECT_EQ(conversion, 'f');
    EXPECT_FALSE(STU_ScanConversion("5d", &conversion));
    EXPECT_EQ(conversion, 'd');
}

}  // namespace
