// The operator family: wrapping integer arithmetic, the division and shift rules, comparisons
// (NaN included) and the real functions.
#include "SysInternalLibItf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Calls an operator on a fresh record whose result starts as a sentinel.
template <typename Record, typename Fn, typename... Operands>
auto Call(Fn fn, Operands... operands) {
    // The operands fill the record's fields in order, and the last braces start the result at
    // zero. Brace initialisation does not allow narrowing, which is why callers write operands in
    // the exact type, such as RTS_I64{1}.
    Record record{operands..., {}};
    fn(&record);
    return record.result;
}

// These limits are the values where negation and division by -1 leave the range, because the
// positive counterpart of the minimum does not fit.
constexpr RTS_I64 kMin64 = std::numeric_limits<RTS_I64>::min();
constexpr RTS_I64 kMax64 = std::numeric_limits<RTS_I64>::max();
constexpr RTS_I32 kMin32 = std::numeric_limits<RTS_I32>::min();

// Results are kept modulo the width, for signed types too, where plain C++ arithmetic would be
// undefined on overflow. For example, kMax64 * 2 is 2^64 - 2, which reads as -2.
TEST(SysIntOperators, IntegerArithmeticWrapsAndDivisionTruncates) {
    EXPECT_EQ(Call<int64__add_struct>(int64__add, kMax64, RTS_I64{1}), kMin64);
    EXPECT_EQ(Call<int64__sub_struct>(int64__sub, kMin64, RTS_I64{1}), kMax64);
    EXPECT_EQ(Call<int64__mul_struct>(int64__mul, kMax64, RTS_I64{2}), RTS_I64{-2});
    EXPECT_EQ(Call<uint64__add_struct>(uint64__add, ~RTS_UI64{0}, RTS_UI64{2}), 1u);
    EXPECT_EQ(Call<uint64__sub_struct>(uint64__sub, RTS_UI64{0}, RTS_UI64{1}), ~RTS_UI64{0});
    EXPECT_EQ(Call<uint64__mul_struct>(uint64__mul, RTS_UI64{1} << 63, RTS_UI64{2}), 0u);
    // The product is 2^32, whose low 32 bits are all zero.
    EXPECT_EQ(Call<int32__mul_struct>(int32__mul, RTS_I32{0x10000}, RTS_I32{0x10000}), 0);
    EXPECT_EQ(Call<int32__mul_struct>(int32__mul, RTS_I32{-3}, RTS_I32{7}), -21);
    // (2^32 - 1) squared is 2^64 - 2^33 + 1, and only the 1 lies in the low 32 bits.
    EXPECT_EQ(Call<uint32__mul_struct>(uint32__mul, RTS_UI32{0xFFFFFFFF}, RTS_UI32{0xFFFFFFFF}), 1u);

    // -3.5 is cut towards zero to -3; rounding down would give -4.
    EXPECT_EQ(Call<int64__div_struct>(int64__div, RTS_I64{-7}, RTS_I64{2}), -3);
    EXPECT_EQ(Call<int32__div_struct>(int32__div, RTS_I32{7}, RTS_I32{-2}), -3);
    EXPECT_EQ(Call<uint64__div_struct>(uint64__div, ~RTS_UI64{0}, RTS_UI64{2}), ~RTS_UI64{0} >> 1);
    EXPECT_EQ(Call<uint32__div_struct>(uint32__div, RTS_UI32{0xFFFFFFFF}, RTS_UI32{16}), 0x0FFFFFFFu);
    // The most negative value by -1: the device's wrapped quotient, no trap.
    EXPECT_EQ(Call<int32__div_struct>(int32__div, kMin32, RTS_I32{-1}), kMin32);
    EXPECT_EQ(Call<int64__div_struct>(int64__div, kMin64, RTS_I64{-1}), kMin64);

    // Remainders take the dividend's sign; a zero divisor gives 0 without an exception.
    EXPECT_EQ(Call<int64__mod_struct>(int64__mod, RTS_I64{-7}, RTS_I64{2}), -1);
    EXPECT_EQ(Call<int32__mod_struct>(int32__mod, RTS_I32{7}, RTS_I32{-2}), 1);
    EXPECT_EQ(Call<int64__mod_struct>(int64__mod, RTS_I64{5}, RTS_I64{0}), 0);
    EXPECT_EQ(Call<uint32__mod_struct>(uint32__mod, RTS_UI32{5}, RTS_UI32{0}), 0u);
    // 2^64 - 1 is 18446744073709551615, so its last decimal digit is the remainder.
    EXPECT_EQ(Call<uint64__mod_struct>(uint64__mod, ~RTS_UI64{0}, RTS_UI64{10}), 5u);
    // The remainder is 0 in mathematics, but C++ leaves this case undefined because the quotient
    // overflows. The operator therefore has to treat a divisor of -1 apart from the plain %
    // expression.
    EXPECT_EQ(Call<int32__mod_struct>(int32__mod, kMin32, RTS_I32{-1}), 0);
    EXPECT_EQ(Call<int64__mod_struct>(int64__mod, kMin64, RTS_I64{-1}), 0);

    EXPECT_EQ(Call<int64__abs_struct>(int64__abs, RTS_I64{-5}), 5);
    // The absolute value of the minimum would be 2^63, one above kMax64, so it wraps back to the
    // minimum.
    EXPECT_EQ(Call<int64__abs_struct>(int64__abs, kMin64), kMin64);
    EXPECT_EQ(Call<int32__abs_struct>(int32__abs, kMin32), kMin32);
    EXPECT_EQ(Call<int32__abs_struct>(int32__abs, RTS_I32{-9}), 9);
}

// The same bit pattern ranks differently by type: all ones is -1 for the signed operators and the
// largest value for the unsigned ones.
TEST(SysIntOperators, MinMaxLimitCompareAsTheTypeSays) {
    EXPECT_EQ(Call<int64__min_struct>(int64__min, RTS_I64{-1}, RTS_I64{1}), -1);
    EXPECT_EQ(Call<uint64__min_struct>(uint64__min, ~RTS_UI64{0}, RTS_UI64{1}), 1u);
    EXPECT_EQ(Call<int64__max_struct>(int64__max, RTS_I64{-1}, RTS_I64{1}), 1);
    EXPECT_EQ(Call<uint64__max_struct>(uint64__max, ~RTS_UI64{0}, RTS_UI64{1}), ~RTS_UI64{0});
    EXPECT_EQ(Call<real32__max_struct>(real32__max, 1.5f, -2.0f), 1.5f);
    EXPECT_EQ(Call<real64__min_struct>(real64__min, 1.5, -2.0), -2.0);

    // The fields follow the operand order of the limit operators: lower bound, input, upper bound.
    struct LimitCase {
        RTS_I32 mn, in, mx, result;
    };
    // The upper bound is applied last. In the final case 5 is first raised to 10 and then lowered
    // to 0, while the opposite order would give 10.
    for (const LimitCase& c : {LimitCase{0, 5, 10, 5}, LimitCase{0, -5, 10, 0}, LimitCase{0, 15, 10, 10},
                               LimitCase{10, 5, 0, 0}}) {  // mn above mx: mx wins
        EXPECT_EQ(Call<int32__limit_struct>(int32__limit, c.mn, c.in, c.mx), c.result) << c.in;
    }
    // Read as signed, 0xFFFFFFFF would be -1 and would end at the lower bound 1, so 100 shows an
    // unsigned comparison.
    EXPECT_EQ(Call<uint32__limit_struct>(uint32__limit, RTS_UI32{1}, RTS_UI32{0xFFFFFFFF}, RTS_UI32{100}), 100u);
    EXPECT_EQ(Call<int64__limit_struct>(int64__limit, RTS_I64{-10}, kMin64, RTS_I64{10}), -10);
    EXPECT_EQ(Call<uint64__limit_struct>(uint64__limit, RTS_UI64{5}, RTS_UI64{7}, RTS_UI64{6}), 6u);
    EXPECT_EQ(Call<real64__limit_struct>(real64__limit, 0.0, 0.25, 1.0), 0.25);

    // -1 against 1: signed and unsigned 64-bit comparisons differ.
    EXPECT_EQ(Call<int64__lt_struct>(int64__lt, RTS_I64{-1}, RTS_I64{1}), 1);
    EXPECT_EQ(Call<uint64__lt_struct>(uint64__lt, ~RTS_UI64{0}, RTS_UI64{1}), 0);
    EXPECT_EQ(Call<uint64__ge_struct>(uint64__ge, ~RTS_UI64{0}, RTS_UI64{1}), 1);
    EXPECT_EQ(Call<int64__le_struct>(int64__le, RTS_I64{3}, RTS_I64{3}), 1);
    EXPECT_EQ(Call<int64__gt_struct>(int64__gt, RTS_I64{3}, RTS_I64{3}), 0);
    EXPECT_EQ(Call<uint64__ne_struct>(uint64__ne, RTS_UI64{3}, RTS_UI64{3}), 0);
    EXPECT_EQ(Call<int64__eq_struct>(int64__eq, RTS_I64{3}, RTS_I64{3}), 1);
}

// IEEE comparisons with NaN are false except for "not equal". Here lt and le answer 1 as well, so
// rewriting them as plain < and <= would change the results.
TEST(SysIntOperators, RealComparisonsWithNaNKeepTheDevicesAnswers) {
    const float nan32 = std::numeric_limits<float>::quiet_NaN();
    const double nan64 = std::numeric_limits<double>::quiet_NaN();
    struct Expect {
        SYSINTLIB_BOOL eq, ne, lt, le, gt, ge;
    };
    // In the order eq, ne, lt, le, gt, ge. With NaN, lt stays the opposite of ge, and le the
    // opposite of gt.
    const Expect withNaN{0, 1, 1, 1, 0, 0};
    // Each lambda runs all six comparisons on one pair, so a case is checked as a complete row of
    // answers.
    auto check32 = [](float a, float b, Expect e) {
        EXPECT_EQ(Call<real32__eq_struct>(real32__eq, a, b), e.eq);
        EXPECT_EQ(Call<real32__ne_struct>(real32__ne, a, b), e.ne);
        EXPECT_EQ(Call<real32__lt_struct>(real32__lt, a, b), e.lt);
        EXPECT_EQ(Call<real32__le_struct>(real32__le, a, b), e.le);
        EXPECT_EQ(Call<real32__gt_struct>(real32__gt, a, b), e.gt);
        EXPECT_EQ(Call<real32__ge_struct>(real32__ge, a, b), e.ge);
    };
    auto check64 = [](double a, double b, Expect e) {
        EXPECT_EQ(Call<real64__eq_struct>(real64__eq, a, b), e.eq);
        EXPECT_EQ(Call<real64__ne_struct>(real64__ne, a, b), e.ne);
        EXPECT_EQ(Call<real64__lt_struct>(real64__lt, a, b), e.lt);
        EXPECT_EQ(Call<real64__le_struct>(real64__le, a, b), e.le);
        EXPECT_EQ(Call<real64__gt_struct>(real64__gt, a, b), e.gt);
        EXPECT_EQ(Call<real64__ge_struct>(real64__ge, a, b), e.ge);
    };
    // NaN is tried on the left, on the right and on both sides, since the answers must not depend
    // on its position.
    check32(nan32, 1.0f, withNaN);
    check32(1.0f, nan32, withNaN);
    check64(nan64, nan64, withNaN);
    // An ordinary smaller left operand gives the same six answers as NaN, so a caller cannot tell
    // the two apart by comparing.
    check32(1.0f, 2.0f, Expect{0, 1, 1, 1, 0, 0});
    check64(2.0, 2.0, Expect{1, 0, 0, 1, 0, 1});
    // The two zeros differ in their sign bit but compare as equal.
    check64(-0.0, 0.0, Expect{1, 0, 0, 1, 0, 1});
}

// A plain C++ cast of NaN or of a value outside the range is undefined, so the operators have to
// settle these cases before they convert.
TEST(SysIntOperators, TruncSaturatesAtTheThirtyTwoBitRange) {
    struct Case {
        double in;
        RTS_I32 out;
    };
    // 2147483647.9 and -2147483648.9 lose their fraction and then just fit, so they reach the
    // limits by truncation. 3e9, -3e9 and infinity reach them by clamping, and NaN gives 0.
    const Case cases[] = {
        {2.9, 2}, {-2.9, -2}, {3e9, INT32_MAX}, {-3e9, INT32_MIN}, {2147483647.9, INT32_MAX},
        {-2147483648.9, INT32_MIN}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(Call<real64__trunc_struct>(real64__trunc, c.in), c.out) << c.in;
    EXPECT_EQ(Call<real32__trunc_struct>(real32__trunc, -2.9f), -2);
    // INT32_MAX has no exact float and rounds to 2^31, so a bound check in single precision must
    // treat 2^31 itself as out of range.
    EXPECT_EQ(Call<real32__trunc_struct>(real32__trunc, 3e9f), INT32_MAX);
    EXPECT_EQ(Call<real32__trunc_struct>(real32__trunc, -3e9f), INT32_MIN);
    EXPECT_EQ(Call<real32__trunc_struct>(real32__trunc, std::numeric_limits<float>::quiet_NaN()), 0);
}

// For the single-precision functions the expected value is the double result rounded once to
// float. Exact comparison is used, so a float version of a library function that differs in the
// last bit would fail.
TEST(SysIntOperators, RealFunctionsComputeInDoubleAndRoundToTheType) {
    EXPECT_EQ(Call<real32__sqrt_struct>(real32__sqrt, 2.0f), static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(Call<real64__sqrt_struct>(real64__sqrt, 2.0), std::sqrt(2.0));
    EXPECT_EQ(Call<real32__expt_struct>(real32__expt, 2.0f, 10.0f), 1024.0f);
    EXPECT_EQ(Call<real64__expt_struct>(real64__expt, 9.0, 0.5), 3.0);
    // log uses base 10, so 1000 gives 3, while ln is the natural logarithm.
    EXPECT_EQ(Call<real64__log_struct>(real64__log, 1000.0), 3.0);
    EXPECT_EQ(Call<real64__ln_struct>(real64__ln, 1.0), 0.0);
    EXPECT_EQ(Call<real32__exp_struct>(real32__exp, 1.0f), static_cast<float>(std::exp(1.0)));
    EXPECT_EQ(Call<real64__atan_struct>(real64__atan, 1.0), std::atan(1.0));
    EXPECT_EQ(Call<real32__sin_struct>(real32__sin, 0.5f), static_cast<float>(std::sin(0.5)));
    EXPECT_EQ(Call<real32__cos_struct>(real32__cos, 0.5f), static_cast<float>(std::cos(0.5)));
    EXPECT_EQ(Call<real64__tan_struct>(real64__tan, 0.5), std::tan(0.5));
    EXPECT_EQ(Call<real64__asin_struct>(real64__asin, 1.0), std::asin(1.0));
    EXPECT_EQ(Call<real64__acos_struct>(real64__acos, 1.0), 0.0);
    // NaN never equals anything, so the result is tested with isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(Call<real64__sqrt_struct>(real64__sqrt, -1.0)));  // what the library gives
    EXPECT_EQ(Call<real32__abs_struct>(real32__abs, -1.5f), 1.5f);
    // -0.0 equals 0.0, so a comparison would not notice a sign left behind; signbit does.
    EXPECT_FALSE(std::signbit(Call<real64__abs_struct>(real64__abs, -0.0)));
    // 16777216 is 2^24, where neighbouring floats are 2 apart. The sum lies halfway and rounds to
    // the even neighbour, so the 1 is lost.
    EXPECT_EQ(Call<real32__add_struct>(real32__add, 16777216.0f, 1.0f), 16777216.0f);  // single precision
    EXPECT_EQ(Call<real64__mul_struct>(real64__mul, 1.5, 4.0), 6.0);
    EXPECT_EQ(Call<real64__div_struct>(real64__div, 1.0, 4.0), 0.25);
    EXPECT_EQ(Call<real32__sub_struct>(real32__sub, 1.0f, 4.0f), -3.0f);
}

// Shifts by the full width or more have a defined result here, which C++ does not give for its own
// operators. Rotations instead take the count modulo the width.
TEST(SysIntOperators, ShiftsAndRotations) {
    EXPECT_EQ(Call<uint64__shl_struct>(uint64__shl, RTS_UI64{1}, RTS_UI16{64}), 0u);
    EXPECT_EQ(Call<uint64__shl_struct>(uint64__shl, RTS_UI64{1}, RTS_UI16{63}), RTS_UI64{1} << 63);
    EXPECT_EQ(Call<uint64__shr_struct>(uint64__shr, ~RTS_UI64{0}, RTS_UI16{64}), 0u);
    EXPECT_EQ(Call<uint64__shr_struct>(uint64__shr, ~RTS_UI64{0}, RTS_UI16{60}), 0xFu);
    // A signed right shift fills with the sign, so a count beyond the width leaves -1 for a
    // negative value and 0 for a positive one.
    EXPECT_EQ(Call<int64__shr_struct>(int64__shr, RTS_I64{-5}, RTS_UI16{70}), -1);
    // The shift rounds down: -5 by 1 gives -3, while dividing by 2 would give -2.
    EXPECT_EQ(Call<int64__shr_struct>(int64__shr, RTS_I64{-5}, RTS_UI16{1}), -3);
    EXPECT_EQ(Call<int64__shr_struct>(int64__shr, kMax64, RTS_UI16{63}), 0);
    EXPECT_EQ(Call<int64__shr_struct>(int64__shr, kMax64, RTS_UI16{62}), 1);
    EXPECT_EQ(Call<int32__shr_struct>(int32__shr, kMin32, RTS_I16{31}), -1);
    EXPECT_EQ(Call<int32__shr_struct>(int32__shr, RTS_I32{0x40000000}, RTS_I16{30}), 1);
    EXPECT_EQ(Call<int32__shr_struct>(int32__shr, RTS_I32{-8}, RTS_I16{-1}), -1);  // negative: beyond the width
    EXPECT_EQ(Call<uint32__shl_struct>(uint32__shl, RTS_UI32{1}, RTS_I16{31}), 0x80000000u);
    EXPECT_EQ(Call<uint32__shl_struct>(uint32__shl, RTS_UI32{1}, RTS_I16{32}), 0u);
    // A negative count does not shift the other way. It is treated as too large, so every bit is
    // pushed out.
    EXPECT_EQ(Call<uint32__shl_struct>(uint32__shl, RTS_UI32{1}, RTS_I16{-1}), 0u);
    EXPECT_EQ(Call<uint32__shr_struct>(uint32__shr, RTS_UI32{0x80000000}, RTS_I16{31}), 1u);
    EXPECT_EQ(Call<uint32__shr_struct>(uint32__shr, RTS_UI32{0x80000000}, RTS_I16{-3}), 0u);

    // 33 modulo 32 is 1, so bit 0 moves round to bit 31.
    EXPECT_EQ(Call<uint32__ror_struct>(uint32__ror, RTS_UI32{1}, RTS_I16{33}), 0x80000000u);
    // Bit 31 wraps to bit 3 and bit 0 moves to bit 4, which makes 0x08 + 0x10.
    EXPECT_EQ(Call<uint32__rol_struct>(uint32__rol, RTS_UI32{0x80000001}, RTS_I16{4}), 0x18u);
    // For rotations a negative count is reduced modulo 32 too: -1 becomes 31, the same as one step
    // to the right.
    EXPECT_EQ(Call<uint32__rol_struct>(uint32__rol, RTS_UI32{1}, RTS_I16{-1}), 0x80000000u);
    // -33 reduces to 31, and 31 steps to the right equal one step to the left, so 1 becomes 2.
    EXPECT_EQ(Call<uint32__ror_struct>(uint32__ror, RTS_UI32{1}, RTS_I16{-33}), 2u);
    // A full turn reduces to a count of 0, which must return the value unchanged. The usual pair
    // of shifts would then need one by 32, which C++ leaves undefined.
    EXPECT_EQ(Call<uint32__ror_struct>(uint32__ror, RTS_UI32{0x1234}, RTS_I16{32}), 0x1234u);
    EXPECT_EQ(Call<uint64__rol_struct>(uint64__rol, RTS_UI64{1} << 63, RTS_UI16{1}), 1u);
    // The 64-bit rotations reduce by 64, so 65 acts as 1 and 128 below acts as 0.
    EXPECT_EQ(Call<uint64__ror_struct>(uint64__ror, RTS_UI64{1}, RTS_UI16{65}), RTS_UI64{1} << 63);
    EXPECT_EQ(Call<uint64__rol_struct>(uint64__rol, RTS_UI64{0xF0}, RTS_UI16{128}), 0xF0u);

    // In each 16-bit group 0xFF00 and 0x0FF0 share only 0x0F00, so every part of the word is
    // checked.
    EXPECT_EQ(Call<uint64__and_struct>(uint64__and, RTS_UI64{0xFF00FF00FF00FF00}, RTS_UI64{0x0FF00FF00FF00FF0}),
              0x0F000F000F000F00u);
    EXPECT_EQ(Call<uint64__or_struct>(uint64__or, RTS_UI64{1} << 63, RTS_UI64{1}), (RTS_UI64{1} << 63) | 1);
    EXPECT_EQ(Call<uint64__xor_struct>(uint64__xor, ~RTS_UI64{0}, RTS_UI64{0xF}), ~RTS_UI64{0xF});
    EXPECT_EQ(Call<uint64__not_struct>(uint64__not, RTS_UI64{0}), ~RTS_UI64{0});
}

}  // namespace
