// CRC-32 by carry-less multiplication: four 128-bit lanes are each carried 512 bits forward per
// step, then folded into one lane, reduced to 64 bits and to the 32-bit register by Barrett
// reduction. The constants are powers of x modulo the polynomial in the reflected domain; the
// tests hold the result against the bit-wise definition.
#include "CmpChecksumCrc32.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace crc32engine {

namespace {

#define CRC_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

constexpr RTS_UI64 kFold512Low = 0x154442BD4ull;   // x^(4*128+32) mod P
constexpr RTS_UI64 kFold512High = 0x1C6E41596ull;  // x^(4*128-32) mod P
constexpr RTS_UI64 kFold128Low = 0x1751997D0ull;   // x^(128+32) mod P
constexpr RTS_UI64 kFold128High = 0x0CCAA009Eull;  // x^(128-32) mod P
constexpr RTS_UI64 kFold64 = 0x163CD6124ull;       // x^64 mod P
constexpr RTS_UI64 kPolynomialP = 0x1DB710641ull;  // P itself, reflected
constexpr RTS_UI64 kBarrettMu = 0x1F7011641ull;    // floor(x^64 / P), reflected

CRC_FOLDING_TARGET inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

CRC_FOLDING_TARGET inline __m128i Load(const RTS_UI8* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Needs at least 64 bytes; takes a multiple of 16 and leaves the rest to the caller.
CRC_FOLDING_TARGET RTS_UI32 FoldBlocks(RTS_UI32 crc, const RTS_UI8* p, size_t length) {
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(p + 16);
    __m128i x3 = Load(p + 32);
    __m128i x4 = Load(p + 48);
    p += 64;
    length -= 64;

    const __m128i by512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
    for (; length >= 64; length -= 64, p += 64) {
        x1 = Fold(x1, by512, Load(p));
        x2 = Fold(x2, by512, Load(p + 16));
        x3 = Fold(x3, by512, Load(p + 32));
        x4 = Fold(x4, by512, Load(p + 48));
    }

    const __m128i by128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    x1 = Fold(x1, by128, x2);
    x1 = Fold(x1, by128, x3);
    x1 = Fold(x1, by128, x4);
    for (; length >= 16; length -= 16, p += 16) x1 = Fold(x1, by128, Load(p));

    // 128 bits to 64, then 64 to the 32 bits that Barrett reduction takes.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, by128, 0x10));
    const __m128i by64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), by64, 0x00));

    // Barrett reduction of the remaining 64 bits to the 32-bit register.
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrettMu), static_cast<long long>(kPolynomialP));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<RTS_UI32>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

}  // namespace

bool FoldingAvailable() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

RTS_UI32 Folding(RTS_UI32 crc, const RTS_UI8* pData, size_t length) {
    if (length < 64) return Slicing8(crc, pData, length);
    const size_t folded = length & ~static_cast<size_t>(15);
    crc = FoldBlocks(crc, pData, folded);
    return Slicing8(crc, pData + folded, length - folded);
}

}  // namespace crc32engine

#else

namespace crc32engine {

bool FoldingAvailable() { return false; }

RTS_UI32 Folding(RTS_UI32 crc, const RTS_UI8* pData, size_t length) { return Slicing8(crc, pData, length); }

}  // namespace crc32engine

#endif
