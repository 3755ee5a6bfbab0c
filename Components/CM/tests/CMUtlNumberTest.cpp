/*
 * Covers the conversion of 32-bit integers to text in a chosen base, and of packed version numbers
 * to dotted text and back. The integer tests concentrate on the exact buffer size needed and on
 * what the buffer holds after a refusal. The version tests do the same for a cut text, then check
 * which spellings parse and that the parsed number survives a round trip.
 */
#include "CMUtlItf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

TEST(CMUtlNumber, SignedFormatting) {
    struct Case {
        RTS_I32 value;
        RTS_I32 base;
        size_t dstSize;
        const char* expected;
        RTS_RESULT result;
    };
    // The size must cover sign, prefix, digits and terminator: "-5" needs 3 and "0xFF" needs 5. A
    // number that does not fit leaves an empty text, never its leading digits. Only base 10 shows
    // a sign; -1 in base 8 is 32 one bits, so ten groups of three give 7 and the two bits left
    // over give the leading 3.
    const Case cases[] = {
        {-255, 10, 16, "-255", ERR_OK},
        {255, 16, 16, "0xFF", ERR_OK},
        {0, 10, 16, "0", ERR_OK},
        {0, 16, 16, "0x0", ERR_OK},
        {0, 2, 16, "0", ERR_OK},
        {35, 36, 16, "Z", ERR_OK},
        {-1, 16, 16, "0xFFFFFFFF", ERR_OK},  // other bases print the 32-bit pattern
        {-1, 8, 16, "37777777777", ERR_OK},
        {-1, 2, 40, "11111111111111111111111111111111", ERR_OK},
        {INT_MIN, 10, 16, "-2147483648", ERR_OK},
        {INT_MAX, 10, 16, "2147483647", ERR_OK},
        {12345, 10, 6, "12345", ERR_OK},  // exact fit
        {12345, 10, 5, "", ERR_PARAMETER},
        {-5, 10, 3, "-5", ERR_OK},
        {-5, 10, 2, "", ERR_PARAMETER},  // no room left behind the sign
        {255, 16, 5, "0xFF", ERR_OK},
        {255, 16, 4, "", ERR_PARAMETER},
        {255, 16, 2, "", ERR_PARAMETER},
        {0, 10, 1, "", ERR_PARAMETER},
        {5, 37, 16, "0", ERR_PARAMETER},  // bad base: the single digit 0
        {5, 1, 16, "0", ERR_PARAMETER},
        {5, -3, 16, "0", ERR_PARAMETER},
        {5, 37, 1, "", ERR_PARAMETER},
    };
    for (const Case& c : cases) {
        char buf[48];
        // The buffer is larger than the largest size in the table, so the byte just behind the
        // stated size exists and must still be '#' after the call.
        memset(buf, '#', sizeof(buf));
        RTS_RESULT result = 0xFFFF;
        // The buffer is returned even when the conversion is refused, so callers have to look at
        // the result code and not at the pointer.
        EXPECT_EQ(CMUtlLtoa(c.value, buf, c.dstSize, c.base, &result), buf);
        EXPECT_EQ(result, c.result) << c.value << " base " << c.base << " size " << c.dstSize;
        EXPECT_STREQ(buf, c.expected) << c.value << " base " << c.base << " size " << c.dstSize;
        EXPECT_EQ(buf[c.dstSize], '#') << c.value << " base " << c.base << " size " << c.dstSize;
    }
}

TEST(CMUtlNumber, UnsignedFormattingHasNoSign) {
    char buf[16];
    RTS_RESULT result = ERR_FAILED;
    EXPECT_STREQ(CMUtlUltoa(0xFFFFFFFFu, buf, sizeof(buf), 10, &result), "4294967295");
    EXPECT_EQ(result, ERR_OK);
    EXPECT_STREQ(CMUtlUltoa(0x80000000u, buf, sizeof(buf), 16, &result), "0x80000000");
    // Ten digits need 11 bytes with the terminator; size 10 is one too few.
    EXPECT_STREQ(CMUtlUltoa(0xFFFFFFFFu, buf, 10, 10, &result), "");
    EXPECT_EQ(result, ERR_PARAMETER);

    // Without a buffer, or with size 0, there is no place even for an empty text, so the return
    // value is null.
    EXPECT_EQ(CMUtlLtoa(1, nullptr, 8, 10, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The call before left ERR_PARAMETER here. Without this reset the next check would pass even
    // if the function wrote no result.
    result = ERR_OK;
    EXPECT_EQ(CMUtlUltoa(1, buf, 0, 10, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_STREQ(CMUtlLtoa(7, buf, sizeof(buf), 10, nullptr), "7");  // the result is optional
}

TEST(CMUtlNumber, VersionText) {
    char buf[32];
    // Each byte becomes one decimal number, most significant byte first: 03 05 0F 00 reads
    // 3.5.15.0.
    EXPECT_EQ(CMUtlVersionToString(0x03050F00, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, "3.5.15.0");
    EXPECT_EQ(CMUtlVersionToString(0xFF00FF01, buf, sizeof(buf)), ERR_OK);
    EXPECT_STREQ(buf, "255.0.255.1");
    // The text has 8 characters and needs 9 bytes. Unlike the integer conversions, this one keeps
    // the 7 characters that fit.
    EXPECT_EQ(CMUtlVersionToString(0x03050F00, buf, 8), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "3.5.15.");
    EXPECT_EQ(CMUtlVersionToString(1, nullptr, 8), ERR_PARAMETER);

    struct Case {
        const char* text;
        RTS_RESULT result;
        RTS_UI32 version;
    };
    // All four numbers and the dots between them are required, while text behind the fourth is
    // ignored. In "256.1.2.-1", 256 is 0x100 and keeps 00, and -1 keeps FF, which gives
    // 0x000102FF.
    const Case cases[] = {
        {"3.5.15.0", ERR_OK, 0x03050F00},
        {"255.0.255.1", ERR_OK, 0xFF00FF01},
        {"1.2.3.4 build", ERR_OK, 0x01020304},
        {" 1. 2.3.4", ERR_OK, 0x01020304},  // a number may be preceded by white space
        {"256.1.2.-1", ERR_OK, 0x000102FF},  // low 8 bits of each number
        {"1.2.3", ERR_FAILED, 0xDEADBEEF},
        {"1.2.3.", ERR_FAILED, 0xDEADBEEF},
        {"1,2,3,4", ERR_FAILED, 0xDEADBEEF},
        {"", ERR_FAILED, 0xDEADBEEF},
    };
    for (const Case& c : cases) {
        // The preset value must survive a failed parse: the numbers already read from "1.2.3" may
        // not reach the output.
        RTS_UI32 version = 0xDEADBEEF;
        EXPECT_EQ(CMUtlStringToVersion(c.text, &version), c.result) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
    RTS_UI32 version = 0;
    EXPECT_EQ(CMUtlStringToVersion(nullptr, &version), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStringToVersion("1.2.3.4", nullptr), ERR_PARAMETER);

    // The values include bytes of 0x80 and above and a set top bit, where a signed step in either
    // direction would spoil the number.
    for (RTS_UI32 v : {0u, 0x03050F0Au, 0x7F800001u, 0xFFFFFFFFu}) {
        ASSERT_EQ(CMUtlVersionToString(v, buf, sizeof(buf)), ERR_OK);
        ASSERT_EQ(CMUtlStringToVersion(buf, &version), ERR_OK);
        EXPECT_EQ(version, v) << buf;
    }
}

}  // namespace
