// vishwritevalueifvalid: literals of every kind, conversions, limits and the store; the
// self-test at start.
#include "VisuTestSupport.h"

#include <cstring>

using namespace visutest;

namespace {

// One literal and what is expected of it. The defaults serve refused rows, whose integer and real
// are not looked at: {"16#ff", VISU_TYPE_SINT, 1} gives only the text, the type and the refusal.
struct Row {
    const char* text;
    RTS_I16 type;
    // 0 when the value must be written. Any other number must be returned exactly, and the
    // destination must then stay as it was.
    RTS_I16 result;
    RTS_I64 integer = 0;  // integer, time and date types: the value's bits
    double real = 0.0;    // REAL and LREAL
};

// Runs the scanner once through its parameter record. The result starts at -99, so a call that
// left it unset could not pass for an accepted (0) or a refused (1) literal.
RTS_I16 Write(const char* text, void* pDestination, RTS_I16 type, const VisuValueLimits* pLimits = nullptr) {
    vishwritevalueifvalid_struct p{text, pDestination, type, pLimits, -99};
    vishwritevalueifvalid(&p);
    return p.VishWriteValueIfValid;
}

// All 64 bits set: the same bits as 18446744073709551615, which a signed 64-bit integer can't hold
// as a number.
constexpr RTS_I64 kUlintMax = -1;

}  // namespace

// Each row is scanned into a freshly filled buffer, so both a missing and an excess write show up.
// The expected values are the raw stored ones: T#1d2h3m4s5ms is 86400000 + 7200000 + 180000 + 4000
// + 5 = 93784005 ms, and d#1969-12-31 is -86400 s as 32 bits, 0xFFFEAE80.
TEST(VisuScanner, ReadsEachKindOfLiteralAndConvertsItToTheTargetType) {
    // Many rows come in pairs around a limit. T#1193h is 4294800000 ms and still fits in 32 bits,
    // while T#1194h would be 4298400000 and is past 4294967295.
    const Row rows[] = {
        // signs, blanks and ranges
        {"-  1", VISU_TYPE_SINT, 0, -1},
        {"-1  ", VISU_TYPE_SINT, 0, -1},
        {" -1", VISU_TYPE_SINT, 1},
        {"--1", VISU_TYPE_SINT, 1},
        {"16#FfFf", VISU_TYPE_UINT, 0, 65535},
        {"16#ff", VISU_TYPE_SINT, 1},
        {"16#ff", VISU_TYPE_USINT, 0, 255},
        {"16#80", VISU_TYPE_SINT, 1},
        {"-0", VISU_TYPE_BYTE, 0, 0},
        {"-0", VISU_TYPE_USINT, 1},
        {"-2147483648", VISU_TYPE_DINT, 0, INT32_MIN},
        {"2147483648", VISU_TYPE_DINT, 1},
        {"-16#80000000", VISU_TYPE_DINT, 0, INT32_MIN},
        {"4294967295", VISU_TYPE_UDINT, 0, 4294967295LL},
        {"4294967296", VISU_TYPE_UDINT, 1},
        {"-9223372036854775808", VISU_TYPE_LINT, 0, INT64_MIN},
        {"9223372036854775808", VISU_TYPE_LINT, 1},
        {"18446744073709551615", VISU_TYPE_ULINT, 0, kUlintMax},
        {"18446744073709551616", VISU_TYPE_ULINT, 1},
        {"16#FFFFFFFFFFFFFFFF", VISU_TYPE_LWORD, 0, kUlintMax},
        {"1_000", VISU_TYPE_DINT, 0, 1000},
        {"1__0", VISU_TYPE_DINT, 1},
        {"1_", VISU_TYPE_DINT, 1},
        {"2#1012", VISU_TYPE_DINT, 1},
        {"SINT#127", VISU_TYPE_DINT, 0, 127},
        {"SINT#-5", VISU_TYPE_SINT, 1},
        {"1.5.2", VISU_TYPE_REAL, 1},
        {"3..5", VISU_TYPE_LREAL, 1},
        {"3..5", VISU_TYPE_DINT, 1},
        {"abc", VISU_TYPE_DINT, 1},
        {"5", 9, 1},
        // booleans
        {"BOOL#1", VISU_TYPE_BOOL, 0, 1},
        {"BOOL#2", VISU_TYPE_BOOL, 1},
        {"TRUE", VISU_TYPE_BOOL, 0, 1},
        {"FALSE", VISU_TYPE_BOOL, 0, 0},
        {"INT#true", VISU_TYPE_BOOL, 0, 1},
        {"TRUE", VISU_TYPE_INT, 1},
        {"true", VISU_TYPE_BOOL, 1},
        {"1", VISU_TYPE_BOOL, 0, 1},
        {"2", VISU_TYPE_BOOL, 1},
        // 64-bit tokens (from 2^31 on, non-decimal): refused as BOOL, the whole value as a real
        {"16#100000000", VISU_TYPE_BOOL, 1},
        {"16#100000000", VISU_TYPE_REAL, 0, 0, 4294967296.0},
        {"16#100000000", VISU_TYPE_LREAL, 0, 0, 4294967296.0},
        {"-16#FFFFFFFFFFFFFFFF", VISU_TYPE_LREAL, 0, 0, -18446744073709551615.0},
        // reals
        {"5000000000", VISU_TYPE_REAL, 0, 0, 5e9},
        {"1e5", VISU_TYPE_LREAL, 0, 0, 1e5},
        {"-2.5E-3", VISU_TYPE_LREAL, 0, 0, -2.5e-3},
        {"1_0.2_5", VISU_TYPE_LREAL, 0, 0, 10.25},
        {"5e", VISU_TYPE_REAL, 1},
        {"1.", VISU_TYPE_LREAL, 1},
        {"1e-400", VISU_TYPE_LREAL, 1},
        {"0e999", VISU_TYPE_LREAL, 1},
        {"0e-307", VISU_TYPE_LREAL, 0, 0, 0.0},
        {"3.5e38", VISU_TYPE_REAL, 1},
        {"3.5e38", VISU_TYPE_LREAL, 0, 0, 3.5e38},
        {"1.8e308", VISU_TYPE_LREAL, 1},
        {"1.5", VISU_TYPE_DINT, 1},
        // times
        {"T#1d2h3m4s5ms", VISU_TYPE_TIME, 0, 93784005},
        {"TIME#1h1d", VISU_TYPE_TIME, 1},
        {"T#1h60m", VISU_TYPE_TIME, 1},
        {"T#1193h", VISU_TYPE_TIME, 0, 4294800000LL},
        {"T#1194h", VISU_TYPE_TIME, 1},
        {"T#50d", VISU_TYPE_TIME, 1},
        {"t#1.5h", VISU_TYPE_TIME, 0, 5400000},
        {"T#1s_500ms", VISU_TYPE_TIME, 0, 1500},
        {"T#1_000ms", VISU_TYPE_TIME, 1},
        {"T#1s_", VISU_TYPE_TIME, 1},
        {"-T#5s", VISU_TYPE_TIME, 0, 5000},
        {"time#2M3S", VISU_TYPE_TIME, 0, 123000},
        {"T#5", VISU_TYPE_TIME, 1},
        {"T#", VISU_TYPE_TIME, 1},
        {"T#5s", VISU_TYPE_DINT, 1},
        // dates and times of day
        {"D#1970-01-01", VISU_TYPE_DATE, 0, 0},
        {"DATE#2000-02-29", VISU_TYPE_DATE, 0, 951782400},
        {"D#2001-02-29", VISU_TYPE_DATE, 1},
        {"D#1900-01-01", VISU_TYPE_DATE, 1},
        {"d#1969-12-31", VISU_TYPE_DATE, 0, 0xFFFEAE80LL},
        {"D#2000-13-01", VISU_TYPE_DATE, 1},
        {"TOD#23:59:59.999", VISU_TYPE_TIME_OF_DAY, 0, 86399999},
        {"TOD#24:00", VISU_TYPE_TIME_OF_DAY, 1},
        {"TOD#12:30", VISU_TYPE_TIME_OF_DAY, 0, 45000000},
        {"tod#0:0:1.5", VISU_TYPE_TIME_OF_DAY, 0, 1500},
        {"TIME_OF_DAY#0:0:0.12345", VISU_TYPE_TIME_OF_DAY, 0, 123},
        {"DT#1970-01-02-00:00:01", VISU_TYPE_DATE_AND_TIME, 0, 86401},
        {"DATE_AND_TIME#1970-01-01-23:59", VISU_TYPE_DATE_AND_TIME, 0, 86340},
        {"DT#1970-01-02", VISU_TYPE_DATE_AND_TIME, 1},
        {"D#1970-01-02", VISU_TYPE_DATE_AND_TIME, 1},
    };
    for (const Row& row : rows) {
        // Names the row in the message of a failure, as all rows share the same checks.
        SCOPED_TRACE(std::string(row.text) + " as type " + std::to_string(row.type));
        // Larger than the widest value (8 bytes), so the byte behind the value can be checked too.
        RTS_UI8 destination[16];
        memset(destination, 0xA5, sizeof(destination));
        // A wrong result ends the whole test here, since the checks below depend on whether the
        // literal was accepted.
        ASSERT_EQ(Write(row.text, destination, row.type), row.result);
        if (row.result != 0) {
            // A refusal must come before the first byte is stored; a partly written value would
            // change the pattern.
            for (RTS_UI8 b : destination) ASSERT_EQ(b, 0xA5) << "written although refused";
            continue;
        }
        if (row.type == VISU_TYPE_REAL) {
            float value;
            // Copied out, because a byte array need not have the alignment of a float.
            memcpy(&value, destination, 4);
            // The expected double is narrowed first, as a REAL can't keep its full precision; the
            // comparison then allows 4 units in the last place.
            EXPECT_FLOAT_EQ(value, static_cast<float>(row.real));
        } else if (row.type == VISU_TYPE_LREAL) {
            double value;
            memcpy(&value, destination, 8);
            EXPECT_DOUBLE_EQ(value, row.real);
        } else {
            // Compares just the low bytes of the 64-bit expectation, which come first in memory on
            // a little-endian machine. For -1 as a SINT that is the single byte 0xFF.
            EXPECT_EQ(memcmp(destination, &row.integer, vish::ValueWidth(row.type)), 0);
            // The first byte behind the value must still hold the pattern: for 16#ff as a USINT,
            // destination[0] is 0xFF and destination[1] stays 0xA5.
            EXPECT_EQ(destination[vish::ValueWidth(row.type)], 0xA5) << "written wider than its type";
        }
    }
}

// Covers what the table can't: text destinations, the limits record in its versions, and null
// arguments, each of which has an expected result of its own.
TEST(VisuScanner, StringsLimitsAndMissingArguments) {
    char text[VISU_DEFAULT_STRING_SIZE];
    // For a string the minus is part of the text, not a sign to be taken off.
    EXPECT_EQ(Write("-abc", text, VISU_TYPE_STRING), 0);
    EXPECT_STREQ(text, "-abc");
    // The last field is the size of the string with its terminator: 4 leaves room for three
    // characters, so "abcdef" is cut to "abc" and still counts as written.
    const VisuValueLimits four{2, nullptr, nullptr, 4};
    EXPECT_EQ(Write("abcdef", text, VISU_TYPE_STRING, &four), 0);
    EXPECT_STREQ(text, "abc");
    // The same size in a version 1 record must be ignored, so the text is cut at 80 characters
    // instead of 3.
    const VisuValueLimits versionOne{1, nullptr, nullptr, 4};
    const std::string long100(100, 'x');
    EXPECT_EQ(Write(long100.c_str(), text, VISU_TYPE_STRING, &versionOne), 0);
    EXPECT_EQ(strlen(text), 80u) << "a STRING(80) without a version 2 record";

    const RTS_I32 minimum = 10, maximum = 20;
    const VisuValueLimits limits{1, &minimum, &maximum, 0};
    // 7 lies outside the range 10 to 20, so it can't be mistaken for a value that was accepted.
    RTS_I32 value = 7;
    // The two sides of the range give different results, and neither may touch the destination.
    EXPECT_EQ(Write("5", &value, VISU_TYPE_DINT, &limits), VISU_WRITE_BELOW_MINIMUM);
    EXPECT_EQ(Write("21", &value, VISU_TYPE_DINT, &limits), VISU_WRITE_ABOVE_MAXIMUM);
    EXPECT_EQ(value, 7);
    // The limits are inclusive: 20 is the maximum and is taken.
    EXPECT_EQ(Write("20", &value, VISU_TYPE_DINT, &limits), 0);
    EXPECT_EQ(value, 20);
    // A null pointer leaves that side open, so even a negative value passes.
    const VisuValueLimits open{1, nullptr, nullptr, 0};
    EXPECT_EQ(Write("-5", &value, VISU_TYPE_DINT, &open), 0);
    EXPECT_EQ(value, -5);
    // Compared as the destination's type: a UDINT maximum of 16#FFFFFFFF takes every UDINT.
    const RTS_UI32 udintMax = 0xFFFFFFFFu;
    // Compared as signed 32-bit numbers this maximum would be -1, and nearly every value would be
    // above it.
    const VisuValueLimits unsignedLimits{1, nullptr, &udintMax, 0};
    EXPECT_EQ(Write("4294967295", &value, VISU_TYPE_UDINT, &unsignedLimits), 0);
    const float realMax = 1.5f;
    // The limit pointers are untyped: here the maximum is read as a float because the target is a
    // REAL.
    const VisuValueLimits realLimits{1, nullptr, &realMax, 0};
    float real = 0;
    EXPECT_EQ(Write("1.6", &real, VISU_TYPE_REAL, &realLimits), VISU_WRITE_ABOVE_MAXIMUM);

    // A missing text has its own result, distinct from the one for a missing destination below.
    EXPECT_EQ(Write(nullptr, &value, VISU_TYPE_DINT), VISU_WRITE_NO_TEXT);
    EXPECT_EQ(Write("5", nullptr, VISU_TYPE_DINT), VISU_WRITE_INVALID) << "valid, but nowhere to write";
    EXPECT_EQ(Write("x", nullptr, VISU_TYPE_STRING), VISU_WRITE_INVALID);
}

// Needs the whole runtime, as the self-test runs while the handler starts and can be seen only in
// the log.
class VisuScannerSelfTest : public VisuTest {};

// The self-test reports through the log, so its start, its end and both separator lines are
// counted.
TEST_F(VisuScannerSelfTest, RunsAtStartWithItsBannerAndNoFailure) {
    Start("[CmpVisuHandler]\nExecuteScannerTest=1\n");
    EXPECT_EQ(Logged("Running internal scannertest...").size(), 1u);
    EXPECT_EQ(Logged("Finished internal scannertest").size(), 1u);
    EXPECT_EQ(Logged(std::string(75, '-')).size(), 2u);
    // Reports each failed case with its own text instead of a mere count.
    for (const LogEntry& e : Logged("ScannerTest failed")) ADD_FAILURE() << cmplog::testing::TextOf(e);
}

TEST_F(VisuScannerSelfTest, StaysSilentWithoutTheSetting) {
    Start();
    EXPECT_TRUE(Logged("scannertest").empty());
}
