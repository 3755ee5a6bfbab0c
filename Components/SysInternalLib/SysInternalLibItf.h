// The runtime half of the internal IEC library: the operations that compiled IEC code calls
// instead of inlining them (64-bit and floating-point arithmetic and comparisons, checked 32-bit
// division and shifts, conversions under an IEC type class), memory and string helpers, the IEC
// time with a test facility that freezes or shifts it, atomic helpers, and "trycatch".
//
// Arithmetic faults are raised as runtime exceptions (SysExcept) and are not turned into
// special values: a division by zero ends the calling IEC code at its innermost try frame.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysInternalLib = 263;
inline constexpr RTS_UI32 CMP_VERSION_SysInternalLib = RTS_CMP_VERSION;
inline constexpr RTS_UI32 SYSINTLIB_TIME_IEC_VERSION = 0x03050500;

// Exception codes the operators raise.
inline constexpr RTS_UI32 SYSINTLIB_EXCPT_DIVIDEBYZERO = 0x102;
inline constexpr RTS_UI32 SYSINTLIB_EXCPT_FPU_DIVIDEBYZERO = 0x152;
inline constexpr RTS_UI32 SYSINTLIB_EXCPT_BAD_TYPECLASS = 0x7FFFFFFF;

// The channel server's "channel closed" event: the next exception is logged again.
inline constexpr RTS_UI32 SYSINTLIB_CMPID_CHANNELSERVER = 10;
inline constexpr RTS_UI32 SYSINTLIB_EVT_CHANNEL_CLOSED = 0x10001;

// "trycatch" flags: bit 0 calls the function without a try frame.
inline constexpr RTS_UI32 SYSINTLIB_TRYCATCH_NO_FRAME = 0x1;

// IEC type classes known to the conversions and the type-size table.
typedef RTS_I32 TypeClass;
inline constexpr TypeClass TYPE_BOOL = 0;
inline constexpr TypeClass TYPE_BIT = 1;
inline constexpr TypeClass TYPE_BYTE = 2;
inline constexpr TypeClass TYPE_WORD = 3;
inline constexpr TypeClass TYPE_DWORD = 4;
inline constexpr TypeClass TYPE_LWORD = 5;
inline constexpr TypeClass TYPE_SINT = 6;
inline constexpr TypeClass TYPE_INT = 7;
inline constexpr TypeClass TYPE_DINT = 8;
inline constexpr TypeClass TYPE_LINT = 9;
inline constexpr TypeClass TYPE_USINT = 10;
inline constexpr TypeClass TYPE_UINT = 11;
inline constexpr TypeClass TYPE_UDINT = 12;
inline constexpr TypeClass TYPE_ULINT = 13;
inline constexpr TypeClass TYPE_REAL = 14;
inline constexpr TypeClass TYPE_LREAL = 15;
inline constexpr TypeClass TYPE_STRING = 16;
inline constexpr TypeClass TYPE_WSTRING = 17;
inline constexpr TypeClass TYPE_TIME = 18;
inline constexpr TypeClass TYPE_DATE = 19;
inline constexpr TypeClass TYPE_DATEANDTIME = 20;
inline constexpr TypeClass TYPE_TIMEOFDAY = 21;
inline constexpr TypeClass TYPE_LTIME = 37;
// Milliseconds of a day: the range of a time of day.
inline constexpr RTS_UI32 SYSINTLIB_MS_PER_DAY = 86400000u;

// ---------------------------------------------------------------------------------------------
// Native functions

// For duration ms from now, "get__time" returns value. ERR_OK.
RTS_RESULT SysTimeLock(RTS_UI32 ulValue, RTS_UI32 ulDuration);
RTS_RESULT SysTimeUnlock(void);
// For duration ms from now, "get__time" runs on from value. ERR_OK.
RTS_RESULT SysTimeSet(RTS_UI32 ulValue, RTS_UI32 ulDuration);
RTS_RESULT SysTimeUnSet(void);
// Size in bytes of a value of the type class; 0 for classes without a fixed size or outside 0-38.
RTS_I32 SysGetTypeSize(TypeClass typeClass);
// Callback of the channel-closed event: forgets the exception logged last.
struct EventParameter;
void SysInternalLibResetLastException(EventParameter* pEventParam);

// ---------------------------------------------------------------------------------------------
// Operator records: operands in order, then the result; every field at its natural alignment.

typedef RTS_UI8 SYSINTLIB_BOOL;  // IEC BOOL

template <typename T, typename R = T>
struct SysIntOp1 {
    T a;
    R result;
};
template <typename T, typename R = T>
struct SysIntOp2 {
    T a;
    T b;
    R result;
};
template <typename T>
struct SysIntLimit {
    T mn;
    T in;
    T mx;
    T result;
};
// Shift and rotation counts are 16-bit fields: signed for the 32-bit types, whose rotations take
// negative counts; a negative count for a 32-bit shift counts as a count beyond the width.
template <typename T, typename C>
struct SysIntShift {
    T in;
    C count;
    T result;
};

// The operator family: X(type, operation, record). Every entry is the IEC function
// type__operation taking a type__operation_struct.
#define SYSINTLIB_REAL_OPERATORS(X, t, T)                                                           \
    X(t, add, SysIntOp2<T>) X(t, sub, SysIntOp2<T>) X(t, mul, SysIntOp2<T>) X(t, div, SysIntOp2<T>) \
    X(t, min, SysIntOp2<T>) X(t, max, SysIntOp2<T>) X(t, limit, SysIntLimit<T>)                     \
    X(t, abs, SysIntOp1<T>)                                                                         \
    X(t, eq, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, ne, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>)                   \
    X(t, lt, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, le, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>)                   \
    X(t, gt, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, ge, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>)                   \
    X(t, trunc, SysIntOp1<T SYSINTLIB_COMMA RTS_I32>)                                                              \
    X(t, tan, SysIntOp1<T>) X(t, sin, SysIntOp1<T>) X(t, cos, SysIntOp1<T>) X(t, atan, SysIntOp1<T>) \
    X(t, asin, SysIntOp1<T>) X(t, acos, SysIntOp1<T>) X(t, ln, SysIntOp1<T>) X(t, log, SysIntOp1<T>) \
    X(t, exp, SysIntOp1<T>) X(t, sqrt, SysIntOp1<T>) X(t, expt, SysIntOp2<T>)

#define SYSINTLIB_COMPARISONS(X, t, T)                                            \
    X(t, eq, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, ne, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) \
    X(t, lt, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, le, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) \
    X(t, gt, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>) X(t, ge, SysIntOp2<T SYSINTLIB_COMMA SYSINTLIB_BOOL>)

#define SYSINTLIB_OPERATORS(X)                                                                        \
    SYSINTLIB_REAL_OPERATORS(X, real32, RTS_REAL32)                                                   \
    SYSINTLIB_REAL_OPERATORS(X, real64, RTS_REAL64)                                                   \
    X(int64, add, SysIntOp2<RTS_I64>) X(int64, sub, SysIntOp2<RTS_I64>)                               \
    X(int64, mul, SysIntOp2<RTS_I64>) X(int64, div, SysIntOp2<RTS_I64>)                               \
    X(int64, mod, SysIntOp2<RTS_I64>) X(int64, min, SysIntOp2<RTS_I64>)                               \
    X(int64, max, SysIntOp2<RTS_I64>) X(int64, limit, SysIntLimit<RTS_I64>)                           \
    X(int64, abs, SysIntOp1<RTS_I64>)                                                                 \
    SYSINTLIB_COMPARISONS(X, int64, RTS_I64)                                                          \
    X(int64, shr, SysIntShift<RTS_I64 SYSINTLIB_COMMA RTS_UI16>)                                      \
    X(uint64, add, SysIntOp2<RTS_UI64>) X(uint64, sub, SysIntOp2<RTS_UI64>)                           \
    X(uint64, mul, SysIntOp2<RTS_UI64>) X(uint64, div, SysIntOp2<RTS_UI64>)                           \
    X(uint64, mod, SysIntOp2<RTS_UI64>) X(uint64, min, SysIntOp2<RTS_UI64>)                           \
    X(uint64, max, SysIntOp2<RTS_UI64>) X(uint64, limit, SysIntLimit<RTS_UI64>)                       \
    SYSINTLIB_COMPARISONS(X, uint64, RTS_UI64)                                                        \
    X(uint64, shl, SysIntShift<RTS_UI64 SYSINTLIB_COMMA RTS_UI16>)                                    \
    X(uint64, ror, SysIntShift<RTS_UI64 SYSINTLIB_COMMA RTS_UI16>)                                    \
    X(uint64, rol, SysIntShift<RTS_UI64 SYSINTLIB_COMMA RTS_UI16>)                                    \
    X(uint64, shr, SysIntShift<RTS_UI64 SYSINTLIB_COMMA RTS_UI16>)                                    \
    X(uint64, and, SysIntOp2<RTS_UI64>) X(uint64, or, SysIntOp2<RTS_UI64>)                            \
    X(uint64, xor, SysIntOp2<RTS_UI64>) X(uint64, not, SysIntOp1<RTS_UI64>)                           \
    X(int32, mul, SysIntOp2<RTS_I32>) X(int32, div, SysIntOp2<RTS_I32>)                               \
    X(int32, mod, SysIntOp2<RTS_I32>) X(int32, limit, SysIntLimit<RTS_I32>)                           \
    X(int32, abs, SysIntOp1<RTS_I32>)                                                                 \
    X(int32, shr, SysIntShift<RTS_I32 SYSINTLIB_COMMA RTS_I16>)                                       \
    X(uint32, mul, SysIntOp2<RTS_UI32>) X(uint32, div, SysIntOp2<RTS_UI32>)                           \
    X(uint32, mod, SysIntOp2<RTS_UI32>) X(uint32, limit, SysIntLimit<RTS_UI32>)                       \
    X(uint32, shl, SysIntShift<RTS_UI32 SYSINTLIB_COMMA RTS_I16>)                                     \
    X(uint32, ror, SysIntShift<RTS_UI32 SYSINTLIB_COMMA RTS_I16>)                                     \
    X(uint32, rol, SysIntShift<RTS_UI32 SYSINTLIB_COMMA RTS_I16>)                                     \
    X(uint32, shr, SysIntShift<RTS_UI32 SYSINTLIB_COMMA RTS_I16>)

#define SYSINTLIB_COMMA ,

#define SYSINTLIB_DECLARE_RECORD(t, op, R) using t##__##op##_struct = R;
SYSINTLIB_OPERATORS(SYSINTLIB_DECLARE_RECORD)
#undef SYSINTLIB_DECLARE_RECORD

// Conversions: value, type class (where present), result. "any32" results carry the 32 bits of
// the target type; "any64" values and results carry the 64 bits of theirs.
template <typename T, typename R>
struct SysIntConvert {
    T value;
    TypeClass typeClass;
    R result;
};
using real32__to__any32_struct = SysIntConvert<RTS_REAL32, RTS_UI32>;
using real64__to__any32_struct = SysIntConvert<RTS_REAL64, RTS_UI32>;
using int64__to__any32_struct = SysIntConvert<RTS_I64, RTS_UI32>;
using any32__to__real32_struct = SysIntConvert<RTS_UI32, RTS_REAL32>;
using any32__to__real64_struct = SysIntConvert<RTS_UI32, RTS_REAL64>;
using any32__to__int64_struct = SysIntConvert<RTS_UI32, RTS_I64>;
using any64__to__real32_struct = SysIntConvert<RTS_UI64, RTS_REAL32>;
using any64__to__real64_struct = SysIntConvert<RTS_UI64, RTS_REAL64>;
using real32__to__any64_struct = SysIntConvert<RTS_REAL32, RTS_UI64>;
using real64__to__any64_struct = SysIntConvert<RTS_REAL64, RTS_UI64>;
using real64__to__real32_struct = SysIntOp1<RTS_REAL64, RTS_REAL32>;
using real32__to__real64_struct = SysIntOp1<RTS_REAL32, RTS_REAL64>;

static_assert(offsetof(any32__to__int64_struct, result) == 8);
static_assert(sizeof(uint64__shl_struct) == 24 && offsetof(uint64__shl_struct, count) == 8);
static_assert(offsetof(real64__to__any32_struct, typeClass) == 8 && offsetof(real64__to__any32_struct, result) == 12);

// ---------------------------------------------------------------------------------------------
// Records of the other IEC functions

struct __memcopy_struct {
    void* pDest;
    const void* pSrc;
    RTS_UI32 ulCount;
    void* __memcopy;
};
struct __memset_struct {
    void* pDest;
    RTS_I32 iValue;  // only the low byte is written
    RTS_UI32 ulCount;
    void* __memset;
};
struct __stringcompare_struct {
    const char* psz1;
    const char* psz2;
    RTS_I32 __stringcompare;
};
struct __wstringcompare_struct {
    const RTS_WCHAR* pwsz1;
    const RTS_WCHAR* pwsz2;
    RTS_I32 __wstringcompare;
};
struct get__time_struct {
    RTS_UI32 get__time;
};
struct get__ltime_struct {
    RTS_UI64 get__ltime;
};
struct exchange__and__add_struct {
    RTS_I32* pValue;
    RTS_I32 nAdd;
    RTS_I32 exchange__and__add;  // the value before the add
};
struct test__and__set_struct {
    RTS_UI32* pValue;
    RTS_UI32 test__and__set;  // 0 was clear (now set), 1 was set, 2 null pointer
};
struct compare__and__swap_struct {
    RTS_UI32* pValue;
    RTS_UI32 ulCompare;
    RTS_UI32 ulNew;
    SYSINTLIB_BOOL compare__and__swap;
};
struct int64__atomicread_struct {
    const RTS_I64* pValue;
    RTS_I64 int64__atomicread;
};
struct real64__atomicread_struct {
    const RTS_REAL64* pValue;
    RTS_REAL64 real64__atomicread;
};
struct int64__atomicwrite_struct {
    RTS_I64* pValue;
    RTS_I64 value;
    RTS_RESULT int64__atomicwrite;
};
struct real64__atomicwrite_struct {
    RTS_REAL64* pValue;
    RTS_REAL64 value;
    RTS_RESULT real64__atomicwrite;
};
struct trycatch_struct {
    RTS_VOID_FCTPTR pfIecFunction;  // takes a record holding only pData
    void* pData;
    RTS_UI32 ulFlags;
    RTS_UI32* pException;  // may be null
    RTS_UI32 trycatch;     // the exception code, 0 when none
};
struct systimelock_struct {
    RTS_UI32 ulValue;
    RTS_UI32 ulDuration;
    RTS_RESULT SysTimeLock;
};
struct systimeunlock_struct {
    RTS_RESULT SysTimeUnlock;
};
struct systimeset_struct {
    RTS_UI32 ulValue;
    RTS_UI32 ulDuration;
    RTS_RESULT SysTimeSet;
};
struct systimeunset_struct {
    RTS_RESULT SysTimeUnSet;
};
static_assert(offsetof(int64__atomicwrite_struct, value) == 8);

extern "C" {
#define SYSINTLIB_DECLARE_FUNCTION(t, op, R) void t##__##op(t##__##op##_struct* p);
SYSINTLIB_OPERATORS(SYSINTLIB_DECLARE_FUNCTION)
#undef SYSINTLIB_DECLARE_FUNCTION

void real32__to__any32(real32__to__any32_struct* p);
void real64__to__any32(real64__to__any32_struct* p);
void int64__to__any32(int64__to__any32_struct* p);
void any32__to__real32(any32__to__real32_struct* p);
void any32__to__real64(any32__to__real64_struct* p);
void any32__to__int64(any32__to__int64_struct* p);
void any64__to__real32(any64__to__real32_struct* p);
void any64__to__real64(any64__to__real64_struct* p);
void real32__to__any64(real32__to__any64_struct* p);
void real64__to__any64(real64__to__any64_struct* p);
void real64__to__real32(real64__to__real32_struct* p);
void real32__to__real64(real32__to__real64_struct* p);

void __memcopy(__memcopy_struct* p);
void __memset(__memset_struct* p);
void __stringcompare(__stringcompare_struct* p);
void __wstringcompare(__wstringcompare_struct* p);
void get__time(get__time_struct* p);
void get__ltime(get__ltime_struct* p);
void exchange__and__add(exchange__and__add_struct* p);
void test__and__set(test__and__set_struct* p);
void compare__and__swap(compare__and__swap_struct* p);
void int64__atomicread(int64__atomicread_struct* p);
void real64__atomicread(real64__atomicread_struct* p);
void int64__atomicwrite(int64__atomicwrite_struct* p);
void real64__atomicwrite(real64__atomicwrite_struct* p);
void trycatch(trycatch_struct* p);
void systimelock(systimelock_struct* p);
void systimeunlock(systimeunlock_struct* p);
void systimeset(systimeset_struct* p);
void systimeunset(systimeunset_struct* p);

RTS_RESULT SysInternalLib__Entry(ComponentEntryRecord* pRecord);
}
