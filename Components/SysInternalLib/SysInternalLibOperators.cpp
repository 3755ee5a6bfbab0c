// The operator family: 64-bit and floating-point arithmetic and comparisons, checked 32-bit
// division and shifts. Pure functions of their record, on the calling task's thread.
#include "SysInternalLibInternal.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

template <typename T>
constexpr bool kIsReal = std::is_floating_point_v<T>;

// Integer results wrap modulo the width: compute in the unsigned type of the same width.
template <typename T>
using Unsigned = std::make_unsigned_t<T>;

template <typename T, typename R>
void Op_add(SysIntOp2<T, R>* p) {
    if constexpr (kIsReal<T>) {
        p->result = p->a + p->b;
    } else {
        p->result = static_cast<T>(static_cast<Unsigned<T>>(p->a) + static_cast<Unsigned<T>>(p->b));
    }
}

template <typename T, typename R>
void Op_sub(SysIntOp2<T, R>* p) {
    if constexpr (kIsReal<T>) {
        p->result = p->a - p->b;
    } else {
        p->result = static_cast<T>(static_cast<Unsigned<T>>(p->a) - static_cast<Unsigned<T>>(p->b));
    }
}

template <typename T, typename R>
void Op_mul(SysIntOp2<T, R>* p) {
    if constexpr (kIsReal<T>) {
        p->result = p->a * p->b;
    } else {
        // Widened so that no promotion to int can overflow.
        using W = std::conditional_t<sizeof(T) <= 4, RTS_UI32, RTS_UI64>;
        p->result = static_cast<T>(static_cast<W>(static_cast<Unsigned<T>>(p->a)) *
                                   static_cast<W>(static_cast<Unsigned<T>>(p->b)));
    }
}

template <typename T, typename R>
void Op_div(SysIntOp2<T, R>* p) {
    if constexpr (kIsReal<T>) {
        if (p->b == 0) {  // -0.0 too
            sysintlib::Raise(SYSINTLIB_EXCPT_FPU_DIVIDEBYZERO);
            return;
        }
        p->result = p->a / p->b;
    } else {
        if (p->b == 0) {
            sysintlib::Raise(SYSINTLIB_EXCPT_DIVIDEBYZERO);
            return;
        }
        // The most negative value divided by -1 overflows: the device gives the dividend back
        // (the quotient wraps), where this processor's divide instruction would trap.
        if constexpr (std::is_signed_v<T>) {
            if (p->b == -1) {
                p->result = static_cast<T>(Unsigned<T>{0} - static_cast<Unsigned<T>>(p->a));
                return;
            }
        }
        p->result = p->a / p->b;
    }
}

template <typename T, typename R>
void Op_mod(SysIntOp2<T, R>* p) {
    if (p->b == 0) {
        p->result = 0;
        return;
    }
    if constexpr (std::is_signed_v<T>) {
        if (p->b == -1) {  // remainder 0; the divide instruction would trap on the most negative value
            p->result = 0;
            return;
        }
    }
    p->result = p->a % p->b;
}

template <typename T, typename R>
void Op_min(SysIntOp2<T, R>* p) {
    p->result = p->a >= p->b ? p->b : p->a;
}

template <typename T, typename R>
void Op_max(SysIntOp2<T, R>* p) {
    p->result = p->a > p->b ? p->a : p->b;
}

template <typename T>
void Op_limit(SysIntLimit<T>* p) {
    T value = p->in > p->mn ? p->in : p->mn;
    if (value > p->mx) value = p->mx;
    p->result = value;
}

template <typename T, typename R>
void Op_abs(SysIntOp1<T, R>* p) {
    if constexpr (kIsReal<T>) {
        p->result = std::fabs(p->a);
    } else {
        // The most negative value stays as it is.
        p->result = p->a < 0 ? static_cast<T>(Unsigned<T>{0} - static_cast<Unsigned<T>>(p->a)) : p->a;
    }
}

// With a NaN operand: eq FALSE, ne TRUE, gt FALSE, ge FALSE, lt TRUE, le TRUE, as on the device
// (lt and le are the negations of ge and gt).
template <typename T, typename R>
void Op_eq(SysIntOp2<T, R>* p) {
    p->result = p->a == p->b ? 1 : 0;
}
template <typename T, typename R>
void Op_ne(SysIntOp2<T, R>* p) {
    p->result = p->a == p->b ? 0 : 1;
}
template <typename T, typename R>
void Op_lt(SysIntOp2<T, R>* p) {
    p->result = p->a >= p->b ? 0 : 1;
}
template <typename T, typename R>
void Op_le(SysIntOp2<T, R>* p) {
    p->result = p->a > p->b ? 0 : 1;
}
template <typename T, typename R>
void Op_gt(SysIntOp2<T, R>* p) {
    p->result = p->a > p->b ? 1 : 0;
}
template <typename T, typename R>
void Op_ge(SysIntOp2<T, R>* p) {
    p->result = p->a >= p->b ? 1 : 0;
}

// Towards zero, saturating at the 32-bit range; NaN gives 0.
template <typename T, typename R>
void Op_trunc(SysIntOp1<T, R>* p) {
    const double x = p->a;
    if (std::isnan(x)) {
        p->result = 0;
    } else if (x >= 2147483648.0) {
        p->result = std::numeric_limits<RTS_I32>::max();
    } else if (x <= -2147483649.0) {
        p->result = std::numeric_limits<RTS_I32>::min();
    } else {
        p->result = static_cast<RTS_I32>(x);
    }
}

// The functions are computed in double precision and rounded to the record's type.
template <double (*F)(double), typename T, typename R>
void Math1(SysIntOp1<T, R>* p) {
    p->result = static_cast<R>(F(static_cast<double>(p->a)));
}

double Tan(double x) { return std::tan(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Atan(double x) { return std::atan(x); }
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }
double Ln(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Exp(double x) { return std::exp(x); }
double Sqrt(double x) { return std::sqrt(x); }

template <typename T, typename R>
void Op_tan(SysIntOp1<T, R>* p) { Math1<Tan>(p); }
template <typename T, typename R>
void Op_sin(SysIntOp1<T, R>* p) { Math1<Sin>(p); }
template <typename T, typename R>
void Op_cos(SysIntOp1<T, R>* p) { Math1<Cos>(p); }
template <typename T, typename R>
void Op_atan(SysIntOp1<T, R>* p) { Math1<Atan>(p); }
template <typename T, typename R>
void Op_asin(SysIntOp1<T, R>* p) { Math1<Asin>(p); }
template <typename T, typename R>
void Op_acos(SysIntOp1<T, R>* p) { Math1<Acos>(p); }
template <typename T, typename R>
void Op_ln(SysIntOp1<T, R>* p) { Math1<Ln>(p); }
template <typename T, typename R>
void Op_log(SysIntOp1<T, R>* p) { Math1<Log10>(p); }
template <typename T, typename R>
void Op_exp(SysIntOp1<T, R>* p) { Math1<Exp>(p); }
template <typename T, typename R>
void Op_sqrt(SysIntOp1<T, R>* p) { Math1<Sqrt>(p); }
template <typename T, typename R>
void Op_expt(SysIntOp2<T, R>* p) {
    p->result = static_cast<R>(std::pow(static_cast<double>(p->a), static_cast<double>(p->b)));
}

// Shift counts are read as unsigned 16-bit values: a negative count is beyond every width.
template <typename C>
unsigned CountOf(C count) {
    return static_cast<RTS_UI16>(count);
}

template <typename T, typename C>
void Op_shl(SysIntShift<T, C>* p) {
    const unsigned count = CountOf(p->count);
    p->result = count >= sizeof(T) * 8 ? T{0} : static_cast<T>(p->in << count);
}

template <typename T, typename C>
void Op_shr(SysIntShift<T, C>* p) {
    const unsigned count = CountOf(p->count);
    constexpr unsigned kWidth = sizeof(T) * 8;
    if constexpr (std::is_signed_v<T>) {
        // Arithmetic: from width - 1 on only the sign is left.
        if (count >= kWidth - 1) {
            p->result = p->in < 0 ? T{-1} : T{0};
        } else {
            p->result = static_cast<T>(p->in >> count);
        }
    } else {
        p->result = count >= kWidth ? T{0} : static_cast<T>(p->in >> count);
    }
}

// Rotation by the count modulo the width; a negative 32-bit count rotates the other way.
template <typename T, typename C>
unsigned RotationOf(C count) {
    constexpr int kWidth = sizeof(T) * 8;
    if constexpr (std::is_signed_v<C>) {
        return static_cast<unsigned>(((static_cast<int>(count) % kWidth) + kWidth) % kWidth);
    } else {
        return static_cast<unsigned>(count) % kWidth;
    }
}

template <typename T>
T RotateLeft(T value, unsigned n) {
    constexpr unsigned kWidth = sizeof(T) * 8;
    return n == 0 ? value : static_cast<T>((value << n) | (value >> (kWidth - n)));
}

template <typename T, typename C>
void Op_rol(SysIntShift<T, C>* p) {
    p->result = RotateLeft<T>(p->in, RotationOf<T>(p->count));
}

template <typename T, typename C>
void Op_ror(SysIntShift<T, C>* p) {
    constexpr unsigned kWidth = sizeof(T) * 8;
    p->result = RotateLeft<T>(p->in, (kWidth - RotationOf<T>(p->count)) % kWidth);
}

template <typename T, typename R>
void Op_and(SysIntOp2<T, R>* p) { p->result = p->a & p->b; }
template <typename T, typename R>
void Op_or(SysIntOp2<T, R>* p) { p->result = p->a | p->b; }
template <typename T, typename R>
void Op_xor(SysIntOp2<T, R>* p) { p->result = p->a ^ p->b; }
template <typename T, typename R>
void Op_not(SysIntOp1<T, R>* p) { p->result = ~p->a; }

}  // namespace

extern "C" {
#define SYSINTLIB_DEFINE_OPERATOR(t, op, R) \
    void t##__##op(t##__##op##_struct* p) { Op_##op(p); }
SYSINTLIB_OPERATORS(SYSINTLIB_DEFINE_OPERATOR)
#undef SYSINTLIB_DEFINE_OPERATOR
}  // extern "C"
