// Conversions between integers and reals under a type class. An unknown class raises
// 0x7FFFFFFF; outside a try frame the raise returns and the rules for the result apply.
#include "SysIntTestSupport.h"

#include <cmath>
#include <limits>

namespace {

// Each test expects Raised() to start at 0 and then to count up to the end of that test, so the
// later totals in a test include the earlier ones.
class SysIntConvert : public sysinttest::ExceptionTest {};

// Every value goes through both the real64 and the real32 conversion. Halves move away from zero,
// so 2.5 gives 3 and -2.5 gives -3, and the rounded integer is then cut to the width of the class.
TEST_F(SysIntConvert, RealToAny32RoundsHalvesAwayFromZeroThenNarrows) {
    struct Case {
        double value;
        TypeClass typeClass;
        RTS_UI32 result;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 300.7 rounds to 301, which is 0x12D, and its low byte 0x2D is 45. A signed class extends the
    // sign after the cut: 200 is 0xC8 and becomes -56, and 40000 - 65536 is -25536. Time of day
    // wraps at 86400000, which leaves 3600000 of 90000000. BOOL looks at the value before
    // rounding, so 0.1 gives 1 although it would round to 0.
    const Case cases[] = {
        {2.5, TYPE_DINT, 3},
        {-2.5, TYPE_DINT, static_cast<RTS_UI32>(-3)},
        {2.4999, TYPE_DINT, 2},
        {300.7, TYPE_BYTE, 45},  // 301 AND 0xFF
        {300.7, TYPE_USINT, 45},
        {200.0, TYPE_SINT, static_cast<RTS_UI32>(-56)},
        {-1.0, TYPE_WORD, 0xFFFF},
        {40000.0, TYPE_INT, static_cast<RTS_UI32>(-25536)},
        {90000000.0, TYPE_TIMEOFDAY, 3600000},
        {3e9, TYPE_UDINT, 3000000000u},
        {5e9, TYPE_UDINT, 0xFFFFFFFFu},                          // saturated
        {-5e9, TYPE_DINT, static_cast<RTS_UI32>(INT32_MIN)},     // saturated
        {nan, TYPE_DINT, 0},
        {-0.0, TYPE_BOOL, 0},
        {0.1, TYPE_BOOL, 1},
        {-7.0, TYPE_BOOL, 1},
        {1.5, TYPE_TIME, 2},
    };
    for (const Case& c : cases) {
        // 0xDEAD is none of the expected results, so a conversion that leaves the field untouched
        // fails the comparison.
        real64__to__any32_struct r64{c.value, c.typeClass, 0xDEAD};
        real64__to__any32(&r64);
        EXPECT_EQ(r64.result, c.result) << c.value << " class " << c.typeClass;
        real32__to__any32_struct r32{static_cast<float>(c.value), c.typeClass, 0xDEAD};
        real32__to__any32(&r32);
        // A value such as 300.7 or 0.1 changes when it becomes a float, so the real32 result is
        // compared only where the float is exact. NaN is unequal to itself and needs its own test
        // to get in.
        if (static_cast<double>(static_cast<float>(c.value)) == c.value || std::isnan(c.value)) {
            EXPECT_EQ(r32.result, c.result) << c.value << " class " << c.typeClass;
        }
    }
    // Saturation and NaN are settled in the result alone and raise nothing.
    EXPECT_EQ(Raised(), 0);
}

TEST_F(SysIntConvert, UnknownClassRaisesAndGivesZero) {
    // The list mixes 64-bit, real and string classes with bare numbers, one of them negative. For
    // each of them the 0xDEAD preset must be overwritten with 0.
    for (TypeClass typeClass : {TYPE_LWORD, TYPE_LINT, TYPE_REAL, TYPE_STRING, 22, -1, 1000}) {
        real32__to__any32_struct r{2.5f, typeClass, 0xDEAD};
        real32__to__any32(&r);
        EXPECT_EQ(r.result, 0u) << typeClass;
        int64__to__any32_struct i{5, typeClass, 0xDEAD};
        int64__to__any32(&i);
        EXPECT_EQ(i.result, 0u) << typeClass;
    }
    // Seven classes through two conversions make 14 raises.
    EXPECT_EQ(Raised(), 14);
    EXPECT_EQ(LastCode(), SYSINTLIB_EXCPT_BAD_TYPECLASS);
}

// The class decides how much of the value counts: 0x100000000 has only bit 32 set, which BOOL sees
// and DINT drops.
TEST_F(SysIntConvert, Int64ToAny32) {
    int64__to__any32_struct r{0x100000000ll, TYPE_BOOL, 0xDEAD};
    int64__to__any32(&r);
    EXPECT_EQ(r.result, 1u);  // any of the 64 bits
    r = {0x100000000ll, TYPE_DINT, 0xDEAD};
    int64__to__any32(&r);
    EXPECT_EQ(r.result, 0u);  // the low 32 bits
    r = {-1, TYPE_UINT, 0xDEAD};
    int64__to__any32(&r);
    EXPECT_EQ(r.result, 0xFFFFu);
    // The low byte of 0x1FF is 0xFF, which is -1 as a SINT and fills the upper 24 bits with ones.
    r = {0x1FF, TYPE_SINT, 0};
    int64__to__any32(&r);
    EXPECT_EQ(r.result, 0xFFFFFFFFu);
}

// The class only selects a signed or unsigned reading of all 32 bits and narrows nothing. So BOOL
// keeps 7, and 86400001 as time of day does not wrap to 1.
TEST_F(SysIntConvert, Any32ToRealAndInt64TakeTheClassesSign) {
    struct Case {
        RTS_UI32 value;
        TypeClass typeClass;
        double real;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, TYPE_DINT, -1.0},       {0xFFFFFFFFu, TYPE_UDINT, 4294967295.0},
        {0xFFFFFFFFu, TYPE_SINT, -1.0},       {0x80u, TYPE_SINT, 128.0},  // the whole word, signed
        {0xFFFFFFFFu, TYPE_DWORD, 4294967295.0}, {7u, TYPE_BOOL, 7.0},
        {86400001u, TYPE_TIMEOFDAY, 86400001.0},
    };
    for (const Case& c : cases) {
        any32__to__real64_struct r64{c.value, c.typeClass, 0.5};
        any32__to__real64(&r64);
        EXPECT_EQ(r64.result, c.real) << c.value << " class " << c.typeClass;
        any32__to__real32_struct r32{c.value, c.typeClass, 0.5f};
        any32__to__real32(&r32);
        // The float expectation is rounded too: 86400001 becomes 86400000, because floats of that
        // size are 8 apart.
        EXPECT_EQ(r32.result, static_cast<float>(c.real)) << c.value << " class " << c.typeClass;
        any32__to__int64_struct i64{c.value, c.typeClass, 99};
        any32__to__int64(&i64);
        EXPECT_EQ(i64.result, static_cast<RTS_I64>(c.real)) << c.value << " class " << c.typeClass;
    }
    EXPECT_EQ(Raised(), 0);

    // An unknown class writes no result.
    any32__to__real64_struct r64{1, TYPE_LINT, 0.5};
    any32__to__real64(&r64);
    EXPECT_EQ(r64.result, 0.5);
    any32__to__real32_struct r32{1, TYPE_ULINT, 0.5f};
    any32__to__real32(&r32);
    EXPECT_EQ(r32.result, 0.5f);
    any32__to__int64_struct i64{1, TYPE_LREAL, 99};
    any32__to__int64(&i64);
    EXPECT_EQ(i64.result, 99);
    EXPECT_EQ(Raised(), 3);
}

// Unlike the 32-bit sources above, a class that does not fit here overwrites the result with 0 as
// well as raising.
TEST_F(SysIntConvert, Any64ToRealAndBack) {
    any64__to__real64_struct r{0xFFFFFFFFFFFFFFFFull, TYPE_ULINT, 0};
    any64__to__real64(&r);
    EXPECT_DOUBLE_EQ(r.result, 18446744073709551615.0);
    r = {0x8000000000000000ull, TYPE_LWORD, 0};
    any64__to__real64(&r);
    EXPECT_EQ(r.result, 9223372036854775808.0);
    r = {0xFFFFFFFFFFFFFFFFull, TYPE_LINT, 0};
    any64__to__real64(&r);
    EXPECT_EQ(r.result, -1.0);
    any64__to__real32_struct f{0xFFFFFFFFFFFFFFFFull, TYPE_ULINT, 0};
    any64__to__real32(&f);
    // 2^64 - 1 needs 64 significant bits, so it rounds up to 2^64 in a float.
    EXPECT_EQ(f.result, 18446744073709551616.0f);
    EXPECT_EQ(Raised(), 0);
    r = {5, TYPE_DINT, 7.0};
    any64__to__real64(&r);
    EXPECT_EQ(r.result, 0.0);
    EXPECT_EQ(Raised(), 1);

    struct Case {
        double value;
        RTS_UI64 result;
    };
    // Positive values use the unsigned range and negative ones the signed range. 1e19 lies above
    // 2^63 and still converts exactly, 1e20 stops at 2^64 - 1, and -1e20 stops at -2^63.
    const Case cases[] = {
        {2.5, 3}, {-2.5, static_cast<RTS_UI64>(-3ll)}, {1e19, 10000000000000000000ull},
        {1e20, ~0ull}, {-1e20, 0x8000000000000000ull}, {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) {
        real64__to__any64_struct a{c.value, 12345, 1};  // the class is not used
        real64__to__any64(&a);
        EXPECT_EQ(a.result, c.result) << c.value;
        real32__to__any64_struct b{static_cast<float>(c.value), 0, 1};
        real32__to__any64(&b);
        // Only 2.5 and -2.5 pass this condition, since 1e19 and 1e20 are not exact as floats and
        // NaN is unequal to itself.
        if (static_cast<double>(static_cast<float>(c.value)) == c.value) {
            EXPECT_EQ(b.result, c.result) << c.value;
        }
    }

    real64__to__real32_struct narrow{0.1, 0};
    real64__to__real32(&narrow);
    EXPECT_EQ(narrow.result, 0.1f);
    real32__to__real64_struct widen{0.1f, 0};
    real32__to__real64(&widen);
    EXPECT_EQ(widen.result, static_cast<double>(0.1f));
    // The one raise is the DINT case above; the class values 12345 and 0 added none.
    EXPECT_EQ(Raised(), 1);
}

}  // namespace
