// The operations of the monitoring byte code and their table. Every handler checks what its
// operation may do before it does it: an address from the stack is touched only after the
// access test, a call goes only into the application's code, and an error leaves the stack as
// it was.
#include "DovUruvuvi2Ops.h"

#include "SysCpuHandlingItf.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

using namespace mon2;

namespace {

// --- words ------------------------------------------------------------------------------------

RTS_UI64 Get64(const RTS_UI32* p) {
    // Copied by memcpy because a 64-bit value may start at any word of the stack and so be only
    // 4-byte aligned. PUSH64 and L2I keep the low word in p[0], which agrees with this copy on a
    // little-endian processor.
    RTS_UI64 v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void Put64(RTS_UI32* p, RTS_UI64 v) { memcpy(p, &v, sizeof(v)); }
float Real(RTS_UI32 w) { return std::bit_cast<float>(w); }
RTS_UI32 Word(float f) { return std::bit_cast<RTS_UI32>(f); }
double LReal(const RTS_UI32* p) { return std::bit_cast<double>(Get64(p)); }
void PutLReal(RTS_UI32* p, double d) { Put64(p, std::bit_cast<RTS_UI64>(d)); }

RTS_UI8* StackBytes(Mon2Context* c) { return reinterpret_cast<RTS_UI8*>(c->pStack); }
RTS_UI32 StackBytesTotal(const Mon2Context* c) { return c->StackWords * 4; }

// --- flags ------------------------------------------------------------------------------------

void SetFlags(Mon2Context* c, bool z, bool carry, bool v, bool n) {
    // All four flags are replaced together, so LE, LEU and NE judge the latest addition or
    // subtraction; operations that do not come through here leave the flags as they were.
    c->Flags = (z ? MON2_FLAG_Z : 0) | (carry ? MON2_FLAG_C : 0) | (v ? MON2_FLAG_V : 0) | (n ? MON2_FLAG_N : 0);
}

// The sign rule of two's-complement addition applied to the addends a and b.
template <typename T>
bool SignedOverflow(T a, T b, T r) {
    // T is unsigned, so kTop is its sign bit, 31 or 63. The bit comes out set when both addends
    // differ in sign from the result: 0x7FFFFFFF + 1 gives 0x80000000, whose sign neither addend
    // has.
    constexpr int kTop = std::numeric_limits<T>::digits - 1;
    return (((a ^ r) & (b ^ r)) >> kTop) & 1;
}

// An unsigned sum that wraps is smaller than either addend, which is how the carry is found:
// 0xFFFFFFFF + 2 gives 1, and 1 < 0xFFFFFFFF sets C.
template <typename T>
T Add(Mon2Context* c, T a, T b) {
    const T r = a + b;
    constexpr int kTop = std::numeric_limits<T>::digits - 1;
    SetFlags(c, r == 0, r < a, SignedOverflow(a, b, r), (r >> kTop) & 1);
    return r;
}

// Subtracts by adding the negated b, but C is a borrow, set when a < b unsigned; LEU relies on
// that. For 3 - 5 the result is 0xFFFFFFFE with C and N set and Z and V clear, so LE and LEU both
// give 1.
template <typename T>
T Sub(Mon2Context* c, T a, T b) {
    const T nb = static_cast<T>(T{0} - b);
    const T r = a + nb;
    constexpr int kTop = std::numeric_limits<T>::digits - 1;
    SetFlags(c, r == 0, a < b, SignedOverflow(a, nb, r), (r >> kTop) & 1);
    return r;
}

// a + b of REAL or LREAL values; carry as the caller decides.
template <typename F>
F FloatAdd(Mon2Context* c, F a, F b, bool carry) {
    const F r = a + b;
    // The tests read !(x >= 0) instead of x < 0 so that NaN falls on the negative side: a NaN
    // result sets N and leaves Z clear.
    const bool v = (a >= 0 && b >= 0 && !(r >= 0)) || (!(a >= 0) && !(b >= 0) && r >= 0);
    SetFlags(c, r == 0, carry, v, !(r >= 0));
    return r;
}
template <typename F>
F FloatSub(Mon2Context* c, F a, F b) {
    // Carry plays the borrow here, as in the integer Sub, and is also set when a or b is NaN. For
    // 1.5 - 2.0 the sum is -0.5, so N and C are set and both LE and LEU give 1.
    return FloatAdd(c, a, -b, !(a >= b));
}
template <typename F>
F FloatAddOp(Mon2Context* c, F a, F b) {
    // Carry is decided before adding, by comparing a with what is left up to the largest finite
    // value: with a and b both at that maximum, a > 0 holds and C is set. A NaN operand gives no
    // carry.
    return FloatAdd(c, a, b, a > (std::numeric_limits<F>::max() - b));
}

// --- conversions --------------------------------------------------------------------------------
// Toward zero; values beyond the type's range saturate and NaN gives 0, as the device's processor
// converts.
template <typename I, typename F>
I ToInteger(F value) {
    if (std::isnan(value)) return 0;
    const long double v = value;
    constexpr long double kMin = static_cast<long double>(std::numeric_limits<I>::min());
    const long double kEnd = std::ldexp(1.0L, std::numeric_limits<I>::digits);  // max + 1
    // Both range tests must come before the cast, which is undefined for values that do not fit.
    // The upper bound is max + 1 because a power of two is exact in floating point. For RTS_I32,
    // 3e9 gives 2147483647 and -1.9 gives -1; for RTS_UI32, -1.5 gives 0.
    if (v <= kMin) return std::numeric_limits<I>::min();
    if (v >= kEnd) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

template <typename F>
RTS_UI32 ToWord(F value, bool bSigned) {
    return bSigned ? static_cast<RTS_UI32>(ToInteger<RTS_I32>(value)) : ToInteger<RTS_UI32>(value);
}
template <typename F>
RTS_UI64 ToLong(F value, bool bSigned) {
    return bSigned ? static_cast<RTS_UI64>(ToInteger<RTS_I64>(value)) : ToInteger<RTS_UI64>(value);
}

// --- the application's memory ----------------------------------------------------------------

bool Readable(const Mon2Context* c, RTS_UI32 address, RTS_UI32 size) { return Mon2CheckAccess(c, address, size, false); }
bool Writable(const Mon2Context* c, RTS_UI32 address, RTS_UI32 size) { return Mon2CheckAccess(c, address, size, true); }

// A word of memory that passed the read test (inside the run's exception frame).
RTS_UI32 ReadWord(RTS_UI32 address) {
    RTS_UI32 v = 0;
    CopyIn(&v, WordToPointer(address), 4);
    return v;
}

// A single bit or whole bytes: 1, 8, 16 and 24 pass, while 0, 4 and 12 do not.
bool ValidBitSize(RTS_UI32 bits) { return bits == 1 || (bits != 0 && bits % 8 == 0); }

// --- the operations ---------------------------------------------------------------------------

void OpEnd(Mon2Context* c, RTS_UI32*, const RTS_UI8*) { c->State = MON2_STATE_ENDED; }
// In all handlers in[0] is the op code, so operands start at in[1]. p points at the operation's
// lowest input, or at the first free word when it has none, and results are left from p[0] upward.
// The change of Sp is stated in the table, not made here.
void OpPush8(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { p[0] = in[1]; }
void OpPush16(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { p[0] = Le16(in + 1); }
void OpPush32(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { p[0] = Le32(in + 1); }

void OpCopy(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    const RTS_UI32 dst = p[0], src = p[1], n = p[2];
    // The sums are 64 bits wide so that a range near 4 GiB does not wrap. Ranges that only touch
    // are allowed: src 100, dst 104 and n 4 do not overlap.
    const bool overlap = n != 0 && RTS_UI64{src} < RTS_UI64{dst} + n && RTS_UI64{dst} < RTS_UI64{src} + n;
    if (overlap || !Readable(c, src, n) || !Writable(c, dst, n)) return Fail(c, MON2_ERR_ACCESS);
    // These sizes go through CopyIn and CopyOut so that an aligned variable is read and written in
    // one access each; a plain memcpy gives no such promise.
    if (n == 1 || n == 2 || n == 4 || n == 8) {
        RTS_UI8 value[8];
        CopyIn(value, WordToPointer(src), n);
        CopyOut(WordToPointer(dst), value, n);
    } else {
        memcpy(WordToPointer(dst), WordToPointer(src), n);
    }
}

void OpSignExt(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 n = in[1];
    if (n < 1 || n > 32) return Fail(c, MON2_ERR_OPERAND);
    // For n = 8, 0x80 becomes 0xFFFFFF80. A width of 32 has nothing to extend and must skip the
    // shift, which would be undefined. With a clear sign bit the bits above n are not cleared.
    if (n < 32 && ((p[0] >> (n - 1)) & 1) != 0) p[0] |= ~((1u << n) - 1);
}

void OpArea(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    if (c->hApp == nullptr) return Fail(c, MON2_ERR_NO_APP);
    RTS_UI8* start = nullptr;
    RTS_UI32 size = 0;
    if (AppGetAreaPointer2(c->hApp, in[1], &start, &size) != ERR_OK || start == nullptr) {
        return Fail(c, MON2_ERR_NO_AREA);
    }
    // Only the start is tested: in an area of 100 bytes offset 99 passes and 100 fails. Whether
    // the full value fits is left to the access test of the operation that uses the address.
    if (p[0] >= size) return Fail(c, MON2_ERR_AREA_OFFSET);
    p[0] = PointerToWord(start) + p[0];
}

void OpFrame(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI8 selector = in[1];
    if (c->hApp == nullptr) return Fail(c, MON2_ERR_NO_APP);
    if (selector > 1) return Fail(c, MON2_ERR_OPERAND);
    IecTaskContext context{};
    if (!TaskContext(c->hApp, &context)) return Fail(c, MON2_ERR_NO_CONTEXT);
    // p holds the start of a code range, an offset and the range's size. The offset has meaning
    // only while the task stands in that code, hence the test of IP: with start 0x1000 and size
    // 0x40, 0x103F passes and 0x1040 fails.
    const RTS_UI64 start = p[0], size = p[2];
    if (context.IP < start || context.IP >= start + size) return Fail(c, MON2_ERR_PC_RANGE);
    // The platform translates no frame or stack address for monitoring.
    const RTS_UINTPTR base = selector == 0 ? context.BP : context.SP;
    // The addition wraps at 32 bits, so an offset word of 0xFFFFFFF8 reaches 8 bytes below the
    // base.
    p[0] = static_cast<RTS_UI32>(base) + p[1];
}

// Nothing to do: the table's change of Sp removes the word.
void OpDrop(Mon2Context*, RTS_UI32*, const RTS_UI8*) {}

void OpLoad(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 size = in[1];
    if (size != 1 && size != 2 && size != 4) return Fail(c, MON2_ERR_OPERAND);
    if (!Readable(c, p[0], size)) return Fail(c, MON2_ERR_ACCESS);
    // Starting from zero extends 1- and 2-byte values without sign; a signed value needs SIGNEXT
    // afterwards.
    RTS_UI32 value = 0;
    // The copy has an exception frame of its own, so a fault here ends the run with an access
    // error instead of reaching the frame around the run.
    if (!ProtectedCopyIn(&value, WordToPointer(p[0]), size)) return Fail(c, MON2_ERR_ACCESS);
    p[0] = value;
}

void OpGetBit(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    // A shift by 32 or more would be undefined in C++.
    if (p[1] > 31) return Fail(c, MON2_ERR_OPERAND);
    p[0] = (p[0] >> p[1]) & 1;
}

void OpSetBit(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 size = in[1];
    const RTS_UI32 address = p[0], value = p[1], bit = p[2];
    // The size is settled first because the alignment test divides by it. The bit must lie inside
    // the accessed value: a size of 2 allows bits 0 to 15.
    if ((size != 1 && size != 2 && size != 4) || bit >= size * 8) return Fail(c, MON2_ERR_OPERAND);
    if (address % size != 0) return Fail(c, MON2_ERR_ALIGNMENT);
    if (!Writable(c, address, size)) return Fail(c, MON2_ERR_ACCESS);
    if (SysCpuTestAndSetBit(WordToPointer(address), size, bit, value != 0) == ERR_PARAMETER) {
        Fail(c, MON2_ERR_ACCESS);
    }
}

// p holds base, index, lower bound, upper bound and element size. Base 1000, index 5, bounds 3 to
// 10 and size 4 give 1000 + 4 * 2 = 1008. The bounds are compared signed, but the difference is
// taken unsigned and also holds for negative bounds: -1 less -2 is 1.
void OpIndex(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    const auto index = static_cast<RTS_I32>(p[1]), lower = static_cast<RTS_I32>(p[2]);
    const auto upper = static_cast<RTS_I32>(p[3]);
    if (index < lower || index > upper) return Fail(c, MON2_ERR_INDEX);
    p[0] = p[0] + p[4] * (p[1] - p[2]);
}

void OpDup(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { p[1] = p[0]; }
void OpAdd(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { p[0] = Add<RTS_UI32>(c, p[0], p[1]); }
void OpSub(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { p[0] = Sub<RTS_UI32>(c, p[0], p[1]); }
void OpMul(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { p[0] = p[0] * p[1]; }

void OpDiv(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    const auto a = static_cast<RTS_I32>(p[0]), b = static_cast<RTS_I32>(p[1]);
    if (b == 0) return Fail(c, MON2_ERR_DIV_ZERO);
    // The one quotient that does not fit wraps, as the device's division gives it.
    p[0] = b == -1 ? 0u - p[0] : static_cast<RTS_UI32>(a / b);
}

void OpMod(Mon2Context*, RTS_UI32* p, const RTS_UI8*) {
    const auto a = static_cast<RTS_I32>(p[0]), b = static_cast<RTS_I32>(p[1]);
    // Unlike DIV, a zero divisor is no error and gives 0. A divisor of -1 is taken out because the
    // remainder is 0 anyway and the smallest integer % -1 is undefined. The sign follows the
    // dividend: -7 and 3 give -1.
    p[0] = b == 0 || b == -1 ? 0u : static_cast<RTS_UI32>(a % b);
}

void OpAnd(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { p[0] &= p[1]; }

// The argument area grows down from the end of the buffer towards the value stack. With ArgOffset
// 400, a size of 2 writes bytes 398 and 399 and leaves ArgOffset at 398. Nothing is padded, so a
// program makes alignment gaps itself with ARGSPACE.
void OpArg(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 size = in[1];
    if (size > 4) return Fail(c, MON2_ERR_OPERAND);
    if (c->ArgOffset < RTS_UI64{c->Sp} * 4 + size) return Fail(c, MON2_ERR_ARG_COLLISION);
    if (size == 0 || size == 3) return Fail(c, MON2_ERR_OPERAND);
    RTS_UI8 bytes[4];
    PutLe32(bytes, p[0]);
    memcpy(StackBytes(c) + c->ArgOffset - size, bytes, size);
    c->ArgOffset -= size;
}

void OpArgSpace(Mon2Context* c, RTS_UI32*, const RTS_UI8* in) {
    const auto n = static_cast<RTS_I16>(Le16(in + 1));
    // A positive n reserves bytes and a negative one gives them back: 8 moves 400 to 392, -8 moves
    // it back. An n larger than ArgOffset wraps to a huge number, which passes the collision test
    // and is stopped by the range test after it.
    const RTS_UI32 next = c->ArgOffset - static_cast<RTS_UI32>(static_cast<RTS_I32>(n));
    if (next < RTS_UI64{c->Sp} * 4) return Fail(c, MON2_ERR_ARG_COLLISION);
    if (next > StackBytesTotal(c)) return Fail(c, MON2_ERR_ARG_RANGE);
    c->ArgOffset = next;
}

void OpArgPtr(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    // With an empty area the address would be the end of the buffer, where no argument lies.
    if (c->ArgOffset == StackBytesTotal(c)) return Fail(c, MON2_ERR_ARG_RANGE);
    p[0] = PointerToWord(c->pStack) + c->ArgOffset;
}

void OpArgAddr(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 n = in[1];
    const RTS_UI32 total = StackBytesTotal(c);
    // n counts back from the buffer's end, so the address does not shift as further arguments are
    // added, unlike that of ARGPTR. With 400 bytes in total, n = 8 gives offset 392, which the
    // area must already have reached. Testing n > total first keeps the subtraction from wrapping.
    if (n == 0 || n > total || total - n < c->ArgOffset) return Fail(c, MON2_ERR_ARG_RANGE);
    p[0] = PointerToWord(c->pStack) + total - n;
}

void OpCall(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI8 kind = in[1];
    const RTS_UI32 inBytes = Le16(in + 2), outBytes = Le16(in + 4);
    if (kind != MON2_CALL_IEC && kind != MON2_CALL_DIRECT) return Fail(c, MON2_ERR_OPERAND);
    // The inputs start at ArgOffset and the outputs follow them, so both together must fit below
    // the buffer's end.
    if (RTS_UI64{c->ArgOffset} + inBytes + outBytes > StackBytesTotal(c)) return Fail(c, MON2_ERR_ARG_RANGE);
    // Only the application's own code is ever called, and always as the IEC task layer calls it.
    if (!InCodeArea(c->hApp, p[0], 4)) return Fail(c, MON2_ERR_ACCESS);
    // In read-only mode a function without output bytes is refused, since it could yield no value
    // to read.
    if (c->Mode == MON2_MODE_READONLY && outBytes == 0) return Fail(c, MON2_ERR_READONLY);
    IecTaskCallIecFuncWithParams(static_cast<IecTask*>(RTS_INVALID_HANDLE), c->hApp,
                                 reinterpret_cast<RTS_VOID_FCTPTR>(WordToPointer(p[0])),
                                 StackBytes(c) + c->ArgOffset, inBytes + outBytes);
    // Only the inputs are given up, so ArgOffset now points at the outputs and ARGPTR delivers
    // their address. With ArgOffset 380, 12 bytes in and 8 out, it moves to 392.
    c->ArgOffset += inBytes;
}

// The word at the interface pointer is the address of a table whose first word is the distance
// back to the instance: pointer 0x2010 and distance 0x10 give 0x2000. The table's address comes
// from memory, so it needs an access test of its own.
void OpItfBase(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    if (!Readable(c, p[0], 4)) return Fail(c, MON2_ERR_ACCESS);
    const RTS_UI32 table = ReadWord(p[0]);
    if (!Readable(c, table, 4)) return Fail(c, MON2_ERR_ACCESS);
    p[0] -= ReadWord(table);
}

// The instance's first word is the address of its method table and the operand a byte offset into
// it. The instance ends up on top, so ARG can pass it on first and leave the function address for
// CALL, which is where that address is tested.
void OpMethod(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 instance = p[0];
    if (!Readable(c, instance, 4)) return Fail(c, MON2_ERR_ACCESS);
    const RTS_UI32 entry = ReadWord(instance) + Le16(in + 1);
    if (!Readable(c, entry, 4)) return Fail(c, MON2_ERR_ACCESS);
    p[0] = ReadWord(entry);
    p[1] = instance;
}

void OpJumpIf(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    // The offset counts from the jump's own op code: at Pc 20 an offset of 10 means 30, so Pc is
    // set to 27. The target is tested even when the jump is not taken. A target below 3 wraps in
    // the subtraction, and adding the length wraps it back.
    const RTS_I64 target = static_cast<RTS_I64>(c->Pc) + static_cast<RTS_I16>(Le16(in + 1));
    if (target < 0 || target > c->CodeLen) return Fail(c, MON2_ERR_JUMP_TARGET);
    // The step adds the instruction's length.
    if (p[0] != 0) c->Pc = static_cast<RTS_UI32>(target) - 3;
}

void OpPush64(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) {
    p[0] = Le32(in + 1);
    p[1] = Le32(in + 5);
}

void OpSignExt64(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 n = in[1];
    if (n < 1 || n > 64) return Fail(c, MON2_ERR_OPERAND);
    RTS_UI64 v = Get64(p);
    // The 1 is 64 bits wide because n may exceed 31; n = 64 is left out because that shift would
    // be undefined.
    if (n < 64 && ((v >> (n - 1)) & 1) != 0) v |= ~((RTS_UI64{1} << n) - 1);
    Put64(p, v);
}

// dst type instance param bitOffset bitSize.
void OpIoRead(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    const RTS_UI32 dst = p[0], bitOffset = p[4], bitSize = p[5];
    if (!ValidBitSize(bitSize)) return Fail(c, MON2_ERR_OPERAND);
    const RTS_UI32 bytes = (bitSize + 7) / 8;
    // The parameter's value is written into dst.
    if (!Writable(c, dst, bytes)) return Fail(c, MON2_ERR_ACCESS);
    const PFIoMgrParameter read = Imp().ioMgrReadParameter;
    // The read covers whole bytes from the byte boundary at or below bitOffset. A single bit at
    // offset 13 is read as 8 bits from offset 8, and bit 5 of that byte is then picked out. dst
    // stays on the stack as the result.
    if (read == nullptr || read(static_cast<RTS_UI16>(p[1]), p[2], p[3], WordToPointer(dst), bytes * 8,
                                bitOffset & ~7u) != ERR_OK) {
        return Fail(c, MON2_ERR_IO);
    }
    if (bitSize == 1) {
        auto* first = static_cast<RTS_UI8*>(WordToPointer(dst));
        *first = static_cast<RTS_UI8>((*first >> (bitOffset % 8)) & 1);
    }
}

// src type instance param bitOffset bitSize.
void OpIoWrite(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    // The mode is tested here because the target is a parameter and not an address, so the access
    // test never sees the write.
    if (c->Mode == MON2_MODE_READONLY) return Fail(c, MON2_ERR_READONLY);
    const RTS_UI32 src = p[0], bitSize = p[5];
    if (!ValidBitSize(bitSize)) return Fail(c, MON2_ERR_OPERAND);
    // The new value is read from src.
    if (!Readable(c, src, (bitSize + 7) / 8)) return Fail(c, MON2_ERR_ACCESS);
    const PFIoMgrParameter write = Imp().ioMgrWriteParameter;
    if (write == nullptr ||
        write(static_cast<RTS_UI16>(p[1]), p[2], p[3], WordToPointer(src), bitSize, p[4]) != ERR_OK) {
        Fail(c, MON2_ERR_IO);
    }
}

bool Has(const Mon2Context* c, RTS_UI32 flag) { return (c->Flags & flag) != 0; }
// LE and LEU read the same flags as signed and unsigned order. After SUB of 0xFFFFFFFF and 1, N is
// set and C, V and Z are clear: LE gives 1, as -1 <= 1, and LEU gives 0. The flags are not used
// up, so several tests may follow one subtraction.
void OpLe(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    p[0] = Has(c, MON2_FLAG_Z) || Has(c, MON2_FLAG_N) != Has(c, MON2_FLAG_V) ? 1 : 0;
}
void OpLeu(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) {
    p[0] = Has(c, MON2_FLAG_Z) || Has(c, MON2_FLAG_C) ? 1 : 0;
}
void OpNe(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { p[0] = Has(c, MON2_FLAG_Z) ? 0 : 1; }

void OpFSub(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { p[0] = Word(FloatSub(c, Real(p[0]), Real(p[1]))); }
// An LREAL takes two words, so the second operand starts at p + 2.
void OpDSub(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { PutLReal(p, FloatSub(c, LReal(p), LReal(p + 2))); }
void OpFAdd(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { p[0] = Word(FloatAddOp(c, Real(p[0]), Real(p[1]))); }
void OpDAdd(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { PutLReal(p, FloatAddOp(c, LReal(p), LReal(p + 2))); }
void OpF2D(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { PutLReal(p, static_cast<double>(Real(p[0]))); }
void OpD2F(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { p[0] = Word(static_cast<float>(LReal(p))); }

void OpI2F(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) {
    // A non-zero operand means signed: 0xFFFFFFFF becomes -1.0, otherwise 4294967296.0, the
    // nearest REAL. The other conversions with an operand choose in the same way.
    p[0] = Word(in[1] != 0 ? static_cast<float>(static_cast<RTS_I32>(p[0])) : static_cast<float>(p[0]));
}
void OpI2D(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) {
    PutLReal(p, in[1] != 0 ? static_cast<double>(static_cast<RTS_I32>(p[0])) : static_cast<double>(p[0]));
}
void OpF2I(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { p[0] = ToWord(Real(p[0]), in[1] != 0); }
void OpD2I(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { p[0] = ToWord(LReal(p), in[1] != 0); }
void OpDrop2(Mon2Context*, RTS_UI32*, const RTS_UI8*) {}
void OpLSub(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { Put64(p, Sub<RTS_UI64>(c, Get64(p), Get64(p + 2))); }
void OpLAdd(Mon2Context* c, RTS_UI32* p, const RTS_UI8*) { Put64(p, Add<RTS_UI64>(c, Get64(p), Get64(p + 2))); }
void OpL2I(Mon2Context*, RTS_UI32*, const RTS_UI8*) {}  // the low word stays where it is
// Extends without sign: 0xFFFFFFFF becomes 4294967295. A signed value needs SIGNEXT64 with 32
// afterwards, which makes it -1.
void OpI2L(Mon2Context*, RTS_UI32* p, const RTS_UI8*) { p[1] = 0; }

void OpL2F(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI64 v = Get64(p);
    // An unsigned value goes through LREAL.
    p[0] = Word(in[1] != 0 ? static_cast<float>(static_cast<RTS_I64>(v))
                           : static_cast<float>(static_cast<double>(v)));
}
void OpL2D(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI64 v = Get64(p);
    PutLReal(p, in[1] != 0 ? static_cast<double>(static_cast<RTS_I64>(v)) : static_cast<double>(v));
}
void OpF2L(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { Put64(p, ToLong(Real(p[0]), in[1] != 0)); }
void OpD2L(Mon2Context*, RTS_UI32* p, const RTS_UI8* in) { Put64(p, ToLong(LReal(p), in[1] != 0)); }

void OpLoad64(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 address = p[0];
    // Alignment is required here, unlike in LOAD, so CopyIn can read the eight bytes in one
    // access. A wrong size operand is reported as an alignment error too.
    if (in[1] != 8 || address % 8 != 0) return Fail(c, MON2_ERR_ALIGNMENT);
    if (!Readable(c, address, 8)) return Fail(c, MON2_ERR_ACCESS);
    RTS_UI64 value = 0;
    if (!ProtectedCopyIn(&value, WordToPointer(address), 8)) return Fail(c, MON2_ERR_ACCESS);
    Put64(p, value);
}

void OpArg64(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    if (in[1] != 8) return Fail(c, MON2_ERR_OPERAND);
    if (c->ArgOffset < RTS_UI64{c->Sp} * 4 + 8) return Fail(c, MON2_ERR_ARG_COLLISION);
    memcpy(StackBytes(c) + c->ArgOffset - 8, p, 8);
    c->ArgOffset -= 8;
}

void OpData(Mon2Context* c, RTS_UI32* p, const RTS_UI8* in) {
    const RTS_UI32 n = Le16(in + 1);
    // At Pc 10 with n = 5 the data fills offsets 13 to 17, so the program must be at least 18
    // bytes long. Pc becomes 15, and the instruction's 3 bytes bring it to 18.
    if (RTS_UI64{c->Pc} + 3 + n > c->CodeLen) return Fail(c, MON2_ERR_JUMP_TARGET);
    p[0] = PointerToWord(c->pCode) + c->Pc + 3;
    // The step adds the instruction's length; the data follows it.
    c->Pc += n;
}

void OpInvalid(Mon2Context* c, RTS_UI32*, const RTS_UI8*) { Fail(c, MON2_ERR_INVALID_OP); }

}  // namespace

namespace mon2 {

// handler, operand bytes, inputs, change of Sp; indexed by op code.
const OpRow g_mon2Ops[MON2_NUM_OPS] = {
    {OpEnd, 0, 0, 0},        // 0 END
    {OpPush8, 1, 0, 1},      // 1 PUSH8
    {OpPush16, 2, 0, 1},     // 2 PUSH16
    {OpPush32, 4, 0, 1},     // 3 PUSH32
    {OpCopy, 0, 3, -3},      // 4 COPY
    {OpSignExt, 1, 1, 0},    // 5 SIGNEXT
    {OpArea, 1, 1, 0},       // 6 AREA
    {OpFrame, 1, 3, -2},     // 7 FRAME
    {OpDrop, 0, 1, -1},      // 8 DROP
    {OpLoad, 1, 1, 0},       // 9 LOAD
    {OpGetBit, 0, 2, -1},    // 10 GETBIT
    {OpSetBit, 1, 3, -3},    // 11 SETBIT
    {OpIndex, 0, 5, -4},     // 12 INDEX
    {OpDup, 0, 1, 1},        // 13 DUP
    {OpAdd, 0, 2, -1},       // 14 ADD
    {OpSub, 0, 2, -1},       // 15 SUB
    {OpMul, 0, 2, -1},       // 16 MUL
    {OpDiv, 0, 2, -1},       // 17 DIV
    {OpMod, 0, 2, -1},       // 18 MOD
    {OpAnd, 0, 2, -1},       // 19 AND
    {OpArg, 1, 1, -1},       // 20 ARG
    {OpArgSpace, 2, 0, 0},   // 21 ARGSPACE
    {OpArgPtr, 0, 0, 1},     // 22 ARGPTR
    {OpArgAddr, 1, 0, 1},    // 23 ARGADDR
    {OpCall, 5, 1, -1},      // 24 CALL
    {OpItfBase, 0, 1, 0},    // 25 ITFBASE
    {OpMethod, 2, 1, 1},     // 26 METHOD
    {OpJumpIf, 2, 1, -1},    // 27 JUMPIF
    {OpPush64, 8, 0, 2},     // 28 PUSH64
    {OpSignExt64, 1, 2, 0},  // 29 SIGNEXT64
    {OpIoRead, 0, 6, -5},    // 30 IOREAD
    {OpIoWrite, 0, 6, -5},   // 31 IOWRITE
    {OpLe, 0, 0, 1},         // 32 LE
    {OpLeu, 0, 0, 1},        // 33 LEU
    {OpNe, 0, 0, 1},         // 34 NE
    {OpFSub, 0, 2, -1},      // 35 FSUB
    {OpDSub, 0, 4, -2},      // 36 DSUB
    {OpF2D, 0, 1, 1},        // 37 F2D
    {OpD2F, 0, 2, -1},       // 38 D2F
    {OpI2F, 1, 1, 0},        // 39 I2F
    {OpI2D, 1, 1, 1},        // 40 I2D
    {OpF2I, 1, 1, 0},        // 41 F2I
    {OpD2I, 1, 2, -1},       // 42 D2I
    {OpDrop2, 0, 2, -2},     // 43 DROP2
    {OpLSub, 0, 4, -2},      // 44 LSUB
    {OpL2I, 0, 2, -1},       // 45 L2I
    {OpI2L, 0, 1, 1},        // 46 I2L
    {OpL2F, 1, 2, -1},       // 47 L2F
    {OpL2D, 1, 2, 0},        // 48 L2D
    {OpF2L, 1, 1, 1},        // 49 F2L
    {OpD2L, 1, 2, 0},        // 50 D2L
    {OpLoad64, 1, 1, 1},     // 51 LOAD64
    {OpArg64, 1, 2, -2},     // 52 ARG64
    {OpLAdd, 0, 4, -2},      // 53 LADD
    {OpFAdd, 0, 2, -1},      // 54 FADD
    {OpDAdd, 0, 4, -2},      // 55 DADD
    {OpData, 2, 0, 1},       // 56 DATA
    {OpInvalid, 0, 0, 0},    // 57 and above
};

}  // namespace mon2
