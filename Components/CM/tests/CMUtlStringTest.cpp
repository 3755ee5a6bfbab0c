/*
 * Exercises the narrow string functions: bounded copy, append and formatting, comparison and
 * search without regard to case, backward search, in-place editing and lengths. Most tests run a
 * table of inputs through one function and name the failing row in the message. Functions that
 * write with a size limit get their destination from Guarded, which makes both the text and any
 * write behind the limit visible. Bad arguments are tested apart from the tables, where the rule
 * is mostly a fixed return value and an untouched buffer.
 */
#include "CMUtlItf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// A destination of `size` usable bytes inside a larger buffer whose tail is checked for
// writes behind the destination.
struct Guarded {
    // The initial text and its terminator must fit into `size`; otherwise the constructor itself
    // would overwrite part of the '#' tail and tailIntact would fail.
    explicit Guarded(size_t size, const char* initial = "") : size(size) {
        buf.fill('#');
        memcpy(buf.data(), initial, strlen(initial) + 1);
    }
    char* dst() { return buf.data(); }
    // Reads up to the first terminator, so the buffer has to contain one when this is called.
    std::string text() const { return std::string(buf.data()); }
    // Looks at the bytes from `size` to the end of the 64-byte array. Bytes inside the size are
    // not examined, so a function may use that space as it likes.
    bool tailIntact() const {
        for (size_t i = size; i < buf.size(); ++i) {
            if (buf[i] != '#') return false;
        }
        return true;
    }
    size_t size;
    std::array<char, 64> buf{};
};

TEST(CMUtlString, SafeStrCpyCutsAndReportsTruncation) {
    struct Case {
        const char* src;
        size_t dstSize;
        const char* expected;
        RTS_RESULT result;
    };
    // Ten characters need 11 bytes. With size 10 the last character gives way to the terminator
    // and the cut is reported, although the destination still holds a usable text.
    const Case cases[] = {
        {"0123456789", 8, "0123456", ERR_BUFFERSIZE},
        {"0123456789", 10, "012345678", ERR_BUFFERSIZE},
        {"0123456789", 11, "0123456789", ERR_OK},
        {"0123456789", 40, "0123456789", ERR_OK},
        {"abc", 1, "", ERR_BUFFERSIZE},
        {"", 1, "", ERR_OK},
    };
    for (const Case& c : cases) {
        Guarded g(c.dstSize);
        EXPECT_EQ(CMUtlSafeStrCpy(g.dst(), c.dstSize, c.src), c.result) << c.src << " into " << c.dstSize;
        EXPECT_EQ(g.text(), c.expected) << c.src << " into " << c.dstSize;
        EXPECT_TRUE(g.tailIntact()) << c.src << " into " << c.dstSize;
        // The flags of the second form change nothing.
        Guarded g2(c.dstSize);
        EXPECT_EQ(CMUtlSafeStrCpy2(g2.dst(), c.dstSize, c.src, 0), c.result);
        EXPECT_EQ(g2.text(), c.expected);
    }
}

TEST(CMUtlString, SafeStrNCpyTakesAtMostNCharacters) {
    struct Case {
        const char* src;
        size_t dstSize;
        size_t n;
        const char* expected;
        RTS_RESULT result;
    };
    // Two checks decide the result. An n above the destination size is reported even if the source
    // is short enough to fit. With n equal to the size, the source decides: "abc" fits into 4 with
    // its terminator, "abcdef" loses the fourth character asked for.
    const Case cases[] = {
        {"abcdef", 20, 3, "abc", ERR_OK},        // longer source: n is a maximum, not a cut
        {"ab", 20, 3, "ab", ERR_OK},
        {"abcdef", 20, 0, "", ERR_OK},
        {"abcdef", 4, 6, "abc", ERR_BUFFERSIZE},  // n above the destination size
        {"ab", 4, 6, "ab", ERR_BUFFERSIZE},       // ... whatever the source length
        {"abcdef", 4, 4, "abc", ERR_BUFFERSIZE},  // four characters asked for, three had room
        {"abc", 4, 4, "abc", ERR_OK},
    };
    for (const Case& c : cases) {
        Guarded g(c.dstSize);
        EXPECT_EQ(CMUtlSafeStrNCpy(g.dst(), c.dstSize, c.src, c.n), c.result) << c.src << " n=" << c.n;
        EXPECT_EQ(g.text(), c.expected) << c.src << " n=" << c.n;
        EXPECT_TRUE(g.tailIntact()) << c.src << " n=" << c.n;
    }
}

TEST(CMUtlString, SafeStrCatAppendsWithinTheBuffer) {
    struct Case {
        const char* initial;
        size_t dstSize;
        const char* src;
        const char* expected;
        RTS_RESULT result;
    };
    // "abc" and "def" need 3 + 3 + 1 = 7 bytes. With 6 the append keeps what fits, "abcde", and
    // reports the cut. A full destination is no error as long as nothing is to be appended.
    const Case cases[] = {
        {"abc", 10, "def", "abcdef", ERR_OK},
        {"abc", 7, "def", "abcdef", ERR_OK},
        {"abc", 6, "def", "abcde", ERR_BUFFERSIZE},
        {"abc", 4, "def", "abc", ERR_BUFFERSIZE},
        {"", 3, "xyz", "xy", ERR_BUFFERSIZE},
        {"abc", 4, "", "abc", ERR_OK},
    };
    for (const Case& c : cases) {
        Guarded g(c.dstSize, c.initial);
        EXPECT_EQ(CMUtlSafeStrCat(g.dst(), c.dstSize, c.src), c.result) << c.initial << "+" << c.src;
        EXPECT_EQ(g.text(), c.expected) << c.initial << "+" << c.src;
        EXPECT_TRUE(g.tailIntact()) << c.initial << "+" << c.src;
    }
}

TEST(CMUtlString, BoundedCopiesRefuseUnusableDestinations) {
    // The initial text shows that the refused calls do not even empty the destination.
    Guarded g(8, "keep");
    EXPECT_EQ(CMUtlSafeStrCpy(nullptr, 8, "x"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(g.dst(), 8, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCpy(g.dst(), 0, "x"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrNCpy(nullptr, 8, "x", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrNCpy(g.dst(), 8, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrNCpy(g.dst(), 0, "x", 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(nullptr, 8, "x"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(g.dst(), 8, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeStrCat(g.dst(), 0, "x"), ERR_PARAMETER);
    EXPECT_EQ(g.text(), "keep");

    // A destination without a terminator inside its size cannot take more; it is cut to a
    // terminated text and nothing is written behind it.
    Guarded full(8);
    // Overwrites the terminator set by the constructor, so none is left within the 8 usable bytes.
    memset(full.dst(), 'a', 8);
    EXPECT_EQ(CMUtlSafeStrCat(full.dst(), 8, "b"), ERR_BUFFERSIZE);
    // The eighth 'a' is given up for the terminator, which is why seven remain.
    EXPECT_EQ(full.text(), "aaaaaaa");
    EXPECT_TRUE(full.tailIntact());
}

TEST(CMUtlString, CaseInsensitiveCompare) {
    struct Case {
        const char* a;
        const char* b;
        RTS_I32 expected;
    };
    // At the first differing character the result is the difference of the folded characters, but
    // if one text merely ends first it is just 1 or -1. The fold direction matters for '_' (95):
    // against 'a' (97) it sorts lower, while folding to upper case would compare it with 'A' (65)
    // and reverse the order.
    const Case cases[] = {
        {"abc", "ABC", 0},
        {"", "", 0},
        {"abc", "abd", 'c' - 'd'},
        {"Abz", "abA", 'z' - 'a'},
        {"a_", "aA", '_' - 'a'},  // letters fold to lower case before the difference
        {"abcd", "ABC", 1},       // a longer: 1, not the character
        {"ab", "ABCDEF", -1},
        {"\xE9", "\xC9", 0xE9 - 0xC9},  // only ASCII letters fold
    };
    for (const Case& c : cases) EXPECT_EQ(CMUtlStrICmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // A null on either side gives -1, even for two nulls, so the result cannot be told apart from
    // "less than" and swapping the arguments does not change its sign.
    EXPECT_EQ(CMUtlStrICmp(nullptr, "a"), -1);
    EXPECT_EQ(CMUtlStrICmp("a", nullptr), -1);
    EXPECT_EQ(CMUtlStrICmp(nullptr, nullptr), -1);
}

TEST(CMUtlString, CaseInsensitiveCompareOfNCharacters) {
    struct Case {
        const char* a;
        const char* b;
        size_t n;
        RTS_I32 expected;
    };
    // Differs from CMUtlStrICmp where one text ends within n: the result is the other text's
    // character as it stands, against 0. So "ab" and "aBC" give -67 for 'C', where "abc" gives -99
    // for 'c'. Two real characters are still folded first: 'X' against 'y' gives -1. An n of 0
    // compares nothing and is equal.
    const Case cases[] = {
        {"abcX", "ABCy", 3, 0},
        {"abcX", "ABCy", 4, 'x' - 'y'},
        {"ab", "abc", 5, -'c'},  // the end within n: unfolded difference
        {"ab", "aBC", 5, -'C'},
        {"abc", "ab", 5, 'c'},
        {"ab", "AB", 5, 0},
        {"x", "y", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CMUtlStrNICmp(c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " n=" << c.n;
    }
    EXPECT_EQ(CMUtlStrNICmp(nullptr, "a", 1), -1);
    EXPECT_EQ(CMUtlStrNICmp("a", nullptr, 1), -1);
}

TEST(CMUtlString, CaseInsensitiveSearch) {
    struct Case {
        const char* haystack;
        const char* needle;
        int offset;  // -1: not found
    };
    // In "aaab" the match for "AAB" starts at 1, inside the failed attempt at 0, so the search may
    // step on by only one character after a mismatch. An empty needle is found at the start of a
    // text that has characters, but not in an empty one.
    const Case cases[] = {
        {"Hello World", "WORLD", 6},
        {"aaab", "AAB", 1},
        {"abc", "C", 2},
        {"Hello", "", 0},
        {"", "", -1},
        {"abc", "abcd", -1},
        {"abc", "x", -1},
    };
    for (const Case& c : cases) {
        char* found = CMUtlStrIStr(c.haystack, c.needle);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
        } else {
            // The pointer must lead into the caller's own text, so it is valid only as long as
            // that text is.
            EXPECT_EQ(found, c.haystack + c.offset) << c.haystack << " / " << c.needle;
        }
    }
    EXPECT_EQ(CMUtlStrIStr(nullptr, "a"), nullptr);
    EXPECT_EQ(CMUtlStrIStr("a", nullptr), nullptr);
}

TEST(CMUtlString, BackwardSearchIncludesBothEnds) {
    const char* s = "a/b/c";
    // The second argument is the last character to look at and the first to be tested; the scan
    // then runs down to the start, which is tested too. The slashes are at 1 and 3, so starting
    // from 4 finds 3 and starting from 2 finds 1.
    EXPECT_EQ(CMUtlStrRChr(s, s + 4, '/'), s + 3);
    EXPECT_EQ(CMUtlStrRChr(s, s + 2, '/'), s + 1);
    EXPECT_EQ(CMUtlStrRChr(s, s + 3, '/'), s + 3);
    EXPECT_EQ(CMUtlStrRChr(s, s + 4, 'a'), s);
    // Start and end on the same character still make a range of one, here just the 'b'.
    EXPECT_EQ(CMUtlStrRChr(s + 2, s + 2, '/'), nullptr);
    EXPECT_EQ(CMUtlStrRChr(s + 2, s + 4, 'a'), nullptr);
    EXPECT_EQ(CMUtlStrRChr(s + 3, s + 1, '/'), nullptr);  // from before start
    EXPECT_EQ(CMUtlStrRChr(nullptr, s, 'a'), nullptr);
    EXPECT_EQ(CMUtlStrRChr(s, nullptr, 'a'), nullptr);
}

TEST(CMUtlString, InPlaceEditing) {
    // Lengths 0 to 4 cover odd lengths, whose middle character stays in place, and even ones,
    // where each character has a partner.
    for (auto [in, out] : {std::pair{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}}) {
        std::string s = in;
        EXPECT_EQ(CMUtlStrrev(s.data()), s.data());
        EXPECT_EQ(s, out);
    }
    EXPECT_EQ(CMUtlStrrev(nullptr), nullptr);

    const char* padded = " \t x y";
    // Space, tab and space are skipped and the blank between x and y is not reached. A newline
    // does not count as white space here.
    EXPECT_EQ(CMUtlSkipWhiteSpace(padded), padded + 3);
    const char* newline = "\nx";
    EXPECT_EQ(CMUtlSkipWhiteSpace(newline), newline);

    // The four calls work on the same buffer, each on the output of the one before, so their order
    // matters. The digit, the underscore and the byte 0xE9 must come through unchanged.
    std::string mixed = "aZ1_\xE9z";
    EXPECT_STREQ(CMUtlStrupr(mixed.data()), "AZ1_\xE9Z");
    EXPECT_STREQ(CMUtlStrlwr(mixed.data()), "az1_\xE9z");
    EXPECT_STREQ(CMUtlStrToUpper(mixed.data()), "AZ1_\xE9Z");
    EXPECT_STREQ(CMUtlStrToLower(mixed.data()), "az1_\xE9z");
    EXPECT_EQ(CMUtlStrlwr(nullptr), nullptr);
    EXPECT_EQ(CMUtlStrupr(nullptr), nullptr);
}

TEST(CMUtlString, Lengths) {
    EXPECT_EQ(CMUtlStrLen("abc"), 3u);
    EXPECT_EQ(CMUtlStrLen(nullptr), 0u);
    // The second argument is an upper limit: a longer text reports the limit itself, a shorter one
    // its real length.
    EXPECT_EQ(CMUtlStrNLen("abcdef", 4), 4u);
    EXPECT_EQ(CMUtlStrNLen("ab", 4), 2u);
    EXPECT_EQ(CMUtlStrNLen(nullptr, 4), 0u);
    // StrNLen never reads past n: an unterminated buffer is fine.
    const char raw[3] = {'x', 'y', 'z'};
    EXPECT_EQ(CMUtlStrNLen(raw, sizeof(raw)), 3u);
}

TEST(CMUtlString, FormattedTextFitsOnlyBelowTheSize) {
    struct Case {
        const char* arg;
        const char* expected;
        RTS_RESULT result;
    };
    // The formatter counts the characters the complete text needs. A count equal to the size, 6
    // for "abcdef", already means a cut, because the terminator takes one of the 6 bytes;
    // comparing with "greater than" alone would miss that case.
    const Case cases[] = {
        {"abcd", "abcd", ERR_OK},
        {"abcde", "abcde", ERR_OK},           // dstSize - 1 characters fit
        {"abcdef", "abcde", ERR_BUFFERSIZE},  // exactly dstSize characters do not
        {"abcdefgh", "abcde", ERR_BUFFERSIZE},
    };
    for (const Case& c : cases) {
        Guarded g(6);
        EXPECT_EQ(CMUtlsnprintf(g.dst(), 6, "%s", c.arg), c.result) << c.arg;
        EXPECT_EQ(g.text(), c.expected) << c.arg;
        EXPECT_TRUE(g.tailIntact()) << c.arg;
    }
    Guarded g(16);
    EXPECT_EQ(CMUtlsnprintf(g.dst(), 16, "%d-%s-%02x", -7, "ab", 10), ERR_OK);
    EXPECT_EQ(g.text(), "-7-ab-0a");

    Guarded untouched(4, "ok");
    EXPECT_EQ(CMUtlsnprintf(nullptr, 4, "x"), ERR_PARAMETER);
    // A missing format and a size of 0 leave the existing text "ok" in place.
    EXPECT_EQ(CMUtlsnprintf(untouched.dst(), 4, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlsnprintf(untouched.dst(), 0, "x"), ERR_PARAMETER);
    EXPECT_EQ(untouched.text(), "ok");
}

TEST(CMUtlString, FormattingFailureIsReportedAndTerminated) {
    // A wide character the "C" locale cannot convert makes the formatter fail.
    Guarded g(8);
    // A failed conversion yields the same code as a text that was cut, so a caller cannot tell the
    // two apart.
    EXPECT_EQ(CMUtlsnprintf(g.dst(), 8, "ab%lc", static_cast<wint_t>(0x263A)), ERR_BUFFERSIZE);
    // Only the last usable byte is checked, since it held '#' before. What stands in front of it
    // after a failure is not laid down here.
    EXPECT_EQ(g.buf[7], '\0');
    EXPECT_TRUE(g.tailIntact());
}

}  // namespace
