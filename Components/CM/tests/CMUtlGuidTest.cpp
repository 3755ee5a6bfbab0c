/*
 * Checks the conversion between a GUID in memory and its text, in both directions. One fixed byte
 * pattern serves as the expected value for formatting and for each accepted spelling, while a
 * second pattern is preloaded into the output so that a refused parse can be shown to leave it
 * alone. A round trip over pseudo-random GUIDs then ties the two functions together.
 */
#include "CMUtlItf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// f81d4fae-7dec-11d0-a765-00a0c91e6bf6 as it lies in memory.
const RTS_UI8 kGuidBytes[16] = {0xAE, 0x4F, 0x1D, 0xF8, 0xEC, 0x7D, 0xD0, 0x11,
                                0xA7, 0x65, 0x00, 0xA0, 0xC9, 0x1E, 0x6B, 0xF6};
// Differs from kGuidBytes at each of the 16 positions, so even a single byte written by a refused
// parse shows up in the comparison.
const RTS_UI8 kFill[16] = {0x00, 0x11, 0x22, 0x03, 0x04, 0x55, 0x66, 0x07,
                           0x08, 0x99, 0xAA, 0x0B, 0x0C, 0xDD, 0xEE, 0xFF};

RTS_GUID Filled() {
    RTS_GUID g;
    memcpy(&g, kFill, sizeof(g));
    return g;
}

TEST(CMUtlGuid, TextIsLowerCaseStandardForm) {
    RTS_GUID g;
    memcpy(&g, kGuidBytes, sizeof(g));
    EXPECT_EQ(g.Data1, 0xF81D4FAEu);
    char text[40];
    // The 'x' fill means that the terminator has to come from the call: an unterminated text would
    // run on into the filler and fail the comparison.
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(CMUtlGUIDToString(&g, text, CMUTL_GUID_TEXT_SIZE), ERR_OK);
    EXPECT_STREQ(text, "f81d4fae-7dec-11d0-a765-00a0c91e6bf6");

    // The text has 32 hex digits and 4 dashes. A size of 36 would hold them but not the
    // terminator, so the call is refused.
    EXPECT_EQ(CMUtlGUIDToString(&g, text, 36), ERR_PARAMETER);
    EXPECT_EQ(CMUtlGUIDToString(nullptr, text, sizeof(text)), ERR_PARAMETER);
    EXPECT_EQ(CMUtlGUIDToString(&g, nullptr, sizeof(text)), ERR_PARAMETER);
}

TEST(CMUtlGuid, ParsesTheThreeFormsAndNothingElse) {
    struct Case {
        const char* text;
        RTS_RESULT result;
    };
    // The second accepted form only moves the dashes: braces around four groups of eight digits in
    // standard order. The third has four groups without braces, each a 32-bit word read from
    // memory: bytes EC 7D D0 11 give 11d07dec, where the standard form has 7dec-11d0. Text behind
    // a complete GUID is ignored in both dashed forms without braces.
    const Case cases[] = {
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", ERR_OK},
        {"F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6", ERR_OK},
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6 and more", ERR_OK},
        {"{f81d4fae-7dec11d0-a76500a0-c91e6bf6}", ERR_OK},
        {"f81d4fae-11d07dec-a00065a7-f66b1ec9 XX", ERR_OK},  // four words, each most significant first
        {"f81d4fae-11d07dec-a00065a7-f66b1ec9", ERR_OK},
        {"f81d4fae-11d07dec-a00065a7-f6", ERR_NOT_A_GUID},
        {"{f81d4fae-7dec-11d0-a765-00a0c91e6bf6}", ERR_NOT_A_GUID},  // braces around the standard form
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bfg", ERR_NOT_A_GUID},    // 31 hex digits
        {"f81d4fae-7dec-11d0-a765-00a0c91e6bf", ERR_NOT_A_GUID},     // too short
        {"{f81d4fae-7dec11d0-a76500a0-c91e6bf6)", ERR_NOT_A_GUID},
        {"f81d4fae7dec11d0a76500a0c91e6bf6", ERR_NOT_A_GUID},
        {"", ERR_NOT_A_GUID},
    };
    for (const Case& c : cases) {
        RTS_GUID g = Filled();
        EXPECT_EQ(CMUtlStringToGUID(c.text, &g), c.result) << c.text;
        const RTS_UI8* expected = c.result == ERR_OK ? kGuidBytes : kFill;  // refused: left as it was
        EXPECT_EQ(memcmp(&g, expected, sizeof(g)), 0) << c.text;
    }
    RTS_GUID g{};
    EXPECT_EQ(CMUtlStringToGUID(nullptr, &g), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStringToGUID("f81d4fae-7dec-11d0-a765-00a0c91e6bf6", nullptr), ERR_PARAMETER);
}

TEST(CMUtlGuid, TextRoundTrip) {
    // The fixed seed repeats the same 50 GUIDs on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    for (int i = 0; i < 50; ++i) {
        RTS_GUID g;
        auto* bytes = reinterpret_cast<RTS_UI8*>(&g);
        for (size_t b = 0; b < sizeof(g); ++b) bytes[b] = static_cast<RTS_UI8>(rng());
        char text[CMUTL_GUID_TEXT_SIZE];
        ASSERT_EQ(CMUtlGUIDToString(&g, text, sizeof(text)), ERR_OK);
        ASSERT_EQ(strlen(text), CMUTL_GUID_TEXT_LEN);
        RTS_GUID back = Filled();
        ASSERT_EQ(CMUtlStringToGUID(text, &back), ERR_OK) << text;
        EXPECT_EQ(memcmp(&g, &back, sizeof(g)), 0) << text;
    }
}

}  // namespace
