// The CMUtlw (RTS_WCHAR) and CMUtlcw (RTS_CWCHAR) families must behave identically, so
// every case runs against both.
#include "CMUtlwItf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Gives the functions of one family common names, so that a typed test can call them as F::Len or
// F::Cpy without knowing the character type. IecFamily has to offer the same names and argument
// order, or the shared tests would not compile.
struct WideFamily {
    using Ch = RTS_WCHAR;
    static RTS_UI32 Len(const Ch* s) { return CMUtlwstrlen(s); }
    static RTS_I32 Cmp(const Ch* a, const Ch* b) { return CMUtlwstrcmp(a, b); }
    static RTS_RESULT Cpy(Ch* d, RTS_SIZE n, const Ch* s) { return CMUtlwstrcpy(d, n, s); }
    static RTS_RESULT Cat(Ch* d, RTS_SIZE n, const Ch* s) { return CMUtlwstrcat(d, n, s); }
    static RTS_RESULT NCpy(Ch* d, RTS_SIZE n, const Ch* s, RTS_SIZE k) { return CMUtlwstrncpy(d, n, s, k); }
    static Ch* Lower(Ch* s) { return CMUtlwtolower(s); }
    static Ch* Upper(Ch* s) { return CMUtlwtoupper(s); }
    static Ch* Chr(const Ch* s, Ch c) { return CMUtlwstrchr(s, c); }
};

struct IecFamily {
    using Ch = RTS_CWCHAR;
    static RTS_UI32 Len(const Ch* s) { return CMUtlcwstrlen(s); }
    static RTS_I32 Cmp(const Ch* a, const Ch* b) { return CMUtlcwstrcmp(a, b); }
    static RTS_RESULT Cpy(Ch* d, RTS_SIZE n, const Ch* s) { return CMUtlcwstrcpy(d, n, s); }
    static RTS_RESULT Cat(Ch* d, RTS_SIZE n, const Ch* s) { return CMUtlcwstrcat(d, n, s); }
    static RTS_RESULT NCpy(Ch* d, RTS_SIZE n, const Ch* s, RTS_SIZE k) { return CMUtlcwstrncpy(d, n, s, k); }
    static Ch* Lower(Ch* s) { return CMUtlcwtolower(s); }
    static Ch* Upper(Ch* s) { return CMUtlcwtoupper(s); }
    static Ch* Chr(const Ch* s, Ch c) { return CMUtlcwstrchr(s, c); }
};

// A terminated text of the family's character type, padded with 0x7777 guard units so
// writes past the terminator show.
template <typename Ch>
std::vector<Ch> Text(std::u16string_view s, size_t size = 0) {
    // Takes over the UTF-16 units one by one and adds the terminator. A size above the text length
    // adds guard units; a smaller one does not shorten the text. A pointer taken from a temporary
    // result is valid only until the end of the full expression, so buffers inspected later are
    // kept in a variable.
    std::vector<Ch> v(s.begin(), s.end());
    v.push_back(0);
    if (size > v.size()) v.resize(size, static_cast<Ch>(0x7777));
    return v;
}

// Converts back to UTF-16 for comparison with a literal. It stops at the first zero unit, so the
// guard units behind the terminator never appear in the result.
template <typename Ch>
std::u16string Str(const Ch* s) {
    std::u16string out;
    while (*s != 0) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

template <typename F>
class CMUtlwFamily : public ::testing::Test {};
using Families = ::testing::Types<WideFamily, IecFamily>;
// Runs each TYPED_TEST below once for each type in the list. A test added with TYPED_TEST
// therefore covers both families by itself.
TYPED_TEST_SUITE(CMUtlwFamily, Families);

TYPED_TEST(CMUtlwFamily, LengthAndCompareAsUnsignedUnits) {
    using F = TypeParam;
    using Ch = typename F::Ch;
    EXPECT_EQ(F::Len(nullptr), 0u);
    EXPECT_EQ(F::Len(Text<Ch>(u"").data()), 0u);
    EXPECT_EQ(F::Len(Text<Ch>(u"h\u00e9llo").data()), 5u);

    struct Case {
        std::u16string_view a, b;
        RTS_I32 expected;
    };
    // The result is the plain difference of the first units that differ, with the terminator
    // counting as 0: "ab" against "abc" gives 0 - 'c' = -99. 0xFFFF would be negative as a signed
    // 16-bit value, and 0x0100 against 0x00FF would go wrong if only the low bytes were compared.
    const Case cases[] = {
        {u"abc", u"abc", 0},
        {u"abc", u"abd", -1},
        {u"b", u"a", 1},
        {u"ab", u"abc", -'c'},
        {u"\uffff", u"a", 0xFFFF - 'a'},  // units compare unsigned
        {u"\u0100", u"\u00ff", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(F::Cmp(Text<Ch>(c.a).data(), Text<Ch>(c.b).data()), c.expected);
    }
    // A null pointer gives 0, the same answer as for equal texts, so callers have to test for null
    // themselves if the difference matters.
    EXPECT_EQ(F::Cmp(nullptr, Text<Ch>(u"a").data()), 0);
    EXPECT_EQ(F::Cmp(Text<Ch>(u"a").data(), nullptr), 0);
}

TYPED_TEST(CMUtlwFamily, CopyReportsACutAndAppendIsAllOrNothing) {
    using F = TypeParam;
    using Ch = typename F::Ch;
    auto dst = Text<Ch>(u"", 8);
    // Size 4 leaves room for three units and the terminator. The guard at index 4 is the first
    // unit behind the stated size.
    EXPECT_EQ(F::Cpy(dst.data(), 4, Text<Ch>(u"abcdef").data()), ERR_BUFFERSIZE);
    EXPECT_EQ(Str(dst.data()), u"abc");
    EXPECT_EQ(dst[4], 0x7777);
    EXPECT_EQ(F::Cpy(dst.data(), 8, Text<Ch>(u"abcdef").data()), ERR_OK);
    EXPECT_EQ(Str(dst.data()), u"abcdef");
    EXPECT_EQ(F::Cpy(dst.data(), 4, Text<Ch>(u"abc").data()), ERR_OK);  // exactly fits
    EXPECT_EQ(Str(dst.data()), u"abc");
    // Puts the longer text back, so that the refused calls that follow have something to spoil.
    EXPECT_EQ(F::Cpy(dst.data(), 8, Text<Ch>(u"abcdef").data()), ERR_OK);
    EXPECT_EQ(F::Cpy(nullptr, 4, dst.data()), ERR_PARAMETER);
    EXPECT_EQ(F::Cpy(dst.data(), 4, nullptr), ERR_PARAMETER);
    EXPECT_EQ(F::Cpy(dst.data(), 0, Text<Ch>(u"x").data()), ERR_PARAMETER);
    EXPECT_EQ(Str(dst.data()), u"abcdef");  // size 0: nothing written

    auto buf = Text<Ch>(u"ab", 6);
    // Append differs from copy: it needs text, addition and terminator to fit together, and
    // otherwise writes nothing and answers ERR_PARAMETER instead of cutting.
    EXPECT_EQ(F::Cat(buf.data(), 6, Text<Ch>(u"cde").data()), ERR_OK);  // 2 + 3 < 6
    EXPECT_EQ(Str(buf.data()), u"abcde");
    EXPECT_EQ(F::Cat(buf.data(), 6, Text<Ch>(u"f").data()), ERR_PARAMETER);  // 5 + 1 = 6
    EXPECT_EQ(Str(buf.data()), u"abcde");
    EXPECT_EQ(F::Cat(buf.data(), 6, nullptr), ERR_PARAMETER);
    EXPECT_EQ(F::Cat(nullptr, 6, buf.data()), ERR_PARAMETER);
}

// Units that end right before a page the process may not touch: a read past them faults.
template <typename Ch>
class BeforeGuardPage {
public:
    // Maps two pages, locks the second and places the units so that the last one ends exactly at
    // the border. With 4096-byte pages and 2-byte units, four units start at offset 4088. The
    // units must fit into the first page.
    explicit BeforeGuardPage(size_t units) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        size_ = 2 * page;
        mprotect(base_ + page, page, PROT_NONE);
        units_ = reinterpret_cast<Ch*>(base_ + page) - units;
        // No terminator is written, so code looking for the end of the text would run straight
        // into the locked page.
        for (size_t i = 0; i < units; ++i) units_[i] = static_cast<Ch>('x');
    }
    // Releases both pages, so a pointer obtained from data() must not be used after the object is
    // gone.
    ~BeforeGuardPage() { munmap(base_, size_); }
    Ch* data() { return units_; }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
    Ch* units_ = nullptr;
};

// Append reads the destination's text and the source only as far as the destination's size
// can matter: a destination without a terminator in its size, or a source longer than the room,
// is refused without reading past them.
TYPED_TEST(CMUtlwFamily, AppendReadsNoFurtherThanTheDestinationSize) {
    using F = TypeParam;
    using Ch = typename F::Ch;
    // The size names exactly the four readable units. Looking at a fifth one for the terminator
    // would end the process instead of failing a check.
    BeforeGuardPage<Ch> unterminated(4);
    EXPECT_EQ(F::Cat(unterminated.data(), 4, Text<Ch>(u"a").data()), ERR_PARAMETER);
    auto dst = Text<Ch>(u"ab", 4);
    // The destination holds "ab" in 4 units, which leaves room for one more and the terminator.
    // The call must give up on the source before reaching its end, which has no terminator to stop
    // at.
    BeforeGuardPage<Ch> longSource(6);
    EXPECT_EQ(F::Cat(dst.data(), 4, longSource.data()), ERR_PARAMETER);
    EXPECT_EQ(Str(dst.data()), u"ab");
}

TYPED_TEST(CMUtlwFamily, BoundedCopyReportsWhetherExactlyNUnitsWereCopied) {
    using F = TypeParam;
    using Ch = typename F::Ch;
    struct Case {
        RTS_SIZE dstSize, n;
        std::u16string_view copied;
        RTS_RESULT expected;
    };
    // The source is "abc" throughout, and ERR_OK means that exactly n units arrived. A source
    // shorter than n is therefore a failure, although CMUtlSafeStrNCpy accepts it. With size 3 and
    // n 3 only two units fit beside the terminator; size 1 has room for the terminator alone. The
    // units that did fit are kept in each case.
    const Case cases[] = {
        {10, 5, u"abc", ERR_FAILED},  // short source
        {10, 3, u"abc", ERR_OK},
        {10, 2, u"ab", ERR_OK},
        {10, 0, u"", ERR_OK},
        {3, 3, u"ab", ERR_FAILED},  // full buffer
        {4, 3, u"abc", ERR_OK},
        {1, 1, u"", ERR_FAILED},
    };
    for (const Case& c : cases) {
        auto dst = Text<Ch>(u"", 12);
        EXPECT_EQ(F::NCpy(dst.data(), c.dstSize, Text<Ch>(u"abc").data(), c.n), c.expected)
            << c.dstSize << "/" << c.n;
        EXPECT_EQ(Str(dst.data()), c.copied);
        EXPECT_EQ(dst[c.dstSize], 0x7777);
    }
    auto dst = Text<Ch>(u"x", 4);
    EXPECT_EQ(F::NCpy(nullptr, 4, dst.data(), 1), ERR_FAILED);
    // With n 0 a null source is accepted and the destination stays as it is, whereas a real source
    // with n 0 empties it. The check for "x" below relies on this.
    EXPECT_EQ(F::NCpy(dst.data(), 4, nullptr, 0), ERR_OK);
    EXPECT_EQ(F::NCpy(dst.data(), 0, Text<Ch>(u"abc").data(), 2), ERR_PARAMETER);
    EXPECT_EQ(Str(dst.data()), u"x");
}

TYPED_TEST(CMUtlwFamily, CaseFoldingTouchesOnlyAsciiLettersAndSearchNeverFindsTheTerminator) {
    using F = TypeParam;
    using Ch = typename F::Ch;
    // The characters @ [ ` { stand directly before and after the two ASCII letter ranges, so a
    // range test that is off by one would change them. The accented letters have case partners in
    // Unicode but must stay as they are.
    auto text = Text<Ch>(u"Az@[`{\u00c4\u00e4\u0130");
    EXPECT_EQ(F::Lower(text.data()), text.data());
    EXPECT_EQ(Str(text.data()), u"az@[`{\u00c4\u00e4\u0130");
    F::Upper(text.data());
    EXPECT_EQ(Str(text.data()), u"AZ@[`{\u00c4\u00e4\u0130");
    EXPECT_EQ(F::Lower(nullptr), nullptr);
    EXPECT_EQ(F::Upper(nullptr), nullptr);

    auto hay = Text<Ch>(u"a\u20acb\u20ac");
    // The unit occurs twice, and the first position is the one returned.
    EXPECT_EQ(F::Chr(hay.data(), static_cast<Ch>(0x20AC)), hay.data() + 1);
    EXPECT_EQ(F::Chr(hay.data(), static_cast<Ch>('z')), nullptr);
    // Differs from the standard strchr and wcschr, which return a pointer to the terminator when
    // asked for 0.
    EXPECT_EQ(F::Chr(hay.data(), static_cast<Ch>(0)), nullptr);
    EXPECT_EQ(F::Chr(nullptr, static_cast<Ch>('a')), nullptr);
}

// Runs for the RTS_WCHAR function only, so it is a plain TEST and not a typed one.
TEST(CMUtlw, BoundedCompareAlwaysComparesTheFirstUnit) {
    struct Case {
        std::u16string_view a, b;
        RTS_SIZE n;
        RTS_I32 expected;
    };
    // With n 0 the first units are still compared, so "x" and "y" give -1 instead of 0. For larger
    // n the comparison ends at the limit or at a common terminator: "ab" equals "abc" for n 2,
    // while n 3 reaches 0 - 'c'.
    const Case cases[] = {
        {u"x", u"y", 0, -1},  {u"abX", u"abY", 2, 0}, {u"abX", u"abY", 3, 'X' - 'Y'},
        {u"ab", u"ab", 10, 0}, {u"ab", u"abc", 3, -'c'}, {u"ab", u"abc", 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CMUtlwstrncmp(Text<RTS_WCHAR>(c.a).data(), Text<RTS_WCHAR>(c.b).data(), c.n), c.expected)
            << c.n;
    }
    EXPECT_EQ(CMUtlwstrncmp(nullptr, u"a", 1), 0);
}

}  // namespace
