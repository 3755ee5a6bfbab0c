// Conversions between integers and reals under an IEC type class.
#include "SysInternalLibInternal.h"

#include <cmath>
#include <limits>
#include <optional>

namespace {

// Saturating conversions from double that truncate towards zero; NaN gives 0.
template <typename I>
I Saturate(double x) {
    if (std::isnan(x)) return 0;
    // 2^(bits) for unsigned, 2^(bits-1) for signed: the first value out of range above.
    constexpr double kAbove = 2.0 * static_cast<double>(I{1} << (std::numeric_limits<I>::digits - 1));
    if (x >= kAbove) return std::numeric_limits<I>::max();
    if constexpr (std::is_signed_v<I>) {
        if (x < -kAbove) return std::numeric_limits<I>::min();
    } else {
        if (x <= -1.0) return 0;
    }
    return static_cast<I>(x);
}

// The nearest integer, halves away from zero, as the 32 bits of the unsigned (x >= 0) or
// signed (x < 0, NaN) result.
RTS_UI32 Round32(double x) {
    if (x >= 0) return Saturate<RTS_UI32>(x + 0.5);
    return static_cast<RTS_UI32>(Saturate<RTS_I32>(x - 0.5));
}

RTS_UI64 Round64(double x) {
    if (x >= 0) return Saturate<RTS_UI64>(x + 0.5);
    return static_cast<RTS_UI64>(Saturate<RTS_I64>(x - 0.5));
}

// The value narrowed to the type class; nothing for a class that has no 32-bit form.
std::optional<RTS_UI32> Narrow(RTS_UI32 value, TypeClass typeClass) {
    switch (typeClass) {
        case TYPE_BOOL:
            return value != 0 ? 1u : 0u;
        case TYPE_BYTE:
        case TYPE_USINT:
            return value & 0xFFu;
        case TYPE_WORD:
        case TYPE_UINT:
            return value & 0xFFFFu;
        case TYPE_SINT:
            return static_cast<RTS_UI32>(static_cast<RTS_I32>(static_cast<RTS_I8>(value & 0xFFu)));
        case TYPE_INT:
            return static_cast<RTS_UI32>(static_cast<RTS_I32>(static_cast<RTS_I16>(value & 0xFFFFu)));
        case TYPE_DWORD:
        case TYPE_DINT:
        case TYPE_UDINT:
        case TYPE_TIME:
        case TYPE_DATE:
        case TYPE_DATEANDTIME:
            return value;
        case TYPE_TIMEOFDAY:
            return value % SYSINTLIB_MS_PER_DAY;
        default:
            return std::nullopt;
    }
}

// Narrowing that raises for an unknown class; the result is then 0.
RTS_UI32 NarrowOrRaise(RTS_UI32 value, TypeClass typeClass) {
    const std::optional<RTS_UI32> narrowed = Narrow(value, typeClass);
    if (narrowed) return *narrowed;
    sysintlib::Raise(SYSINTLIB_EXCPT_BAD_TYPECLASS);
    return 0;
}

RTS_UI32 RealToAny32(double x, TypeClass typeClass) {
    if (typeClass == TYPE_BOOL) return x != 0.0 ? 1u : 0u;  // -0.0 counts as zero
    return NarrowOrRaise(Round32(x), typeClass);
}

enum class Signedness { Unsigned, Signed, Unknown };

Signedness SignednessOf32(TypeClass typeClass) {
    switch (typeClass) {
        case TYPE_BOOL:
        case TYPE_BYTE:
        case TYPE_WORD:
        case TYPE_DWORD:
        case TYPE_USINT:
        case TYPE_UINT:
        case TYPE_UDINT:
        case TYPE_TIME:
        case TYPE_DATE:
        case TYPE_DATEANDTIME:
        case TYPE_TIMEOFDAY:
            return Signedness::Unsigned;
        case TYPE_SINT:
        case TYPE_INT:
        case TYPE_DINT:
            return Signedness::Signed;
        default:
            return Signedness::Unknown;
    }
}

// A 32-bit value of the class as a real; raises (and writes nothing) for an unknown class.
template <typename R>
void Any32ToReal(SysIntConvert<RTS_UI32, R>* p) {
    switch (SignednessOf32(p->typeClass)) {
        case Signedness::Unsigned:
            p->result = static_cast<R>(p->value);
            break;
        case Signedness::Signed:
            p->result = static_cast<R>(static_cast<RTS_I32>(p->value));
            break;
        case Signedness::Unknown:
            sysintlib::Raise(SYSINTLIB_EXCPT_BAD_TYPECLASS);
            break;
    }
}

template <typename R>
void Any64ToReal(SysIntConvert<RTS_UI64, R>* p) {
    switch (p->typeClass) {
        case TYPE_LINT:
            p->result = static_cast<R>(static_cast<RTS_I64>(p->value));
            break;
        case TYPE_LWORD:
        case TYPE_ULINT: {
            constexpr RTS_UI64 kTop = 0x8000000000000000ull;
            if (p->value & kTop) {
                p->result = static_cast<R>(static_cast<RTS_I64>(p->value - kTop)) + static_cast<R>(9223372036854775808.0);
            } else {
                p->result = static_cast<R>(static_cast<RTS_I64>(p->value));
            }
            break;
        }
        default:
            p->result = 0;
            sysintlib::Raise(SYSINTLIB_EXCPT_BAD_TYPECLASS);
            break;
    }
}

}  // namespace

extern "C" {

void real32__to__any32(real32__to__any32_struct* p) { p->result = RealToAny32(p->value, p->typeClass); }
void real64__to__any32(real64__to__any32_struct* p) { p->result = RealToAny32(p->value, p->typeClass); }

void int64__to__any32(int64__to__any32_struct* p) {
    if (p->typeClass == TYPE_BOOL) {
        p->result = p->value != 0 ? 1u : 0u;
        return;
    }
    p->result = NarrowOrRaise(static_cast<RTS_UI32>(static_cast<RTS_UI64>(p->value)), p->typeClass);
}

void any32__to__real32(any32__to__real32_struct* p) { Any32ToReal(p); }
void any32__to__real64(any32__to__real64_struct* p) { Any32ToReal(p); }

void any32__to__int64(any32__to__int64_struct* p) {
    switch (SignednessOf32(p->typeClass)) {
        case Signedness::Unsigned:
            p->result = static_cast<RTS_I64>(p->value);
            break;
        case Signedness::Signed:
            p->result = static_cast<RTS_I32>(p->value);
            break;
        case Signedness::Unknown:
            sysintlib::Raise(SYSINTLIB_EXCPT_BAD_TYPECLASS);
            break;
    }
}

void any64__to__real32(any64__to__real32_struct* p) { Any64ToReal(p); }
void any64__to__real64(any64__to__real64_struct* p) { Any64ToReal(p); }

// The type class is not used: non-negative values become unsigned, negative ones signed.
void real32__to__any64(real32__to__any64_struct* p) { p->result = Round64(p->value); }
void real64__to__any64(real64__to__any64_struct* p) { p->result = Round64(p->value); }

void real64__to__real32(real64__to__real32_struct* p) { p->result = static_cast<RTS_REAL32>(p->a); }
void real32__to__real64(real32__to__real64_struct* p) { p->result = p->a; }

}  // extern "C"
