#include "CmpChecksumCrc32.h"

#include <zlib.h>

#include <array>

namespace crc32engine {

namespace {

constexpr RTS_UI32 kPolynomial = 0xEDB88320u;

// kSlices[0] is the classic byte table; kSlices[k][i] is the register after byte i and then k
// zero bytes, so eight lookups together advance the register by eight bytes.
using SliceTables = std::array<std::array<RTS_UI32, 256>, 8>;

constexpr SliceTables MakeSlices() {
    SliceTables t{};
    for (RTS_UI32 i = 0; i < 256; ++i) {
        RTS_UI32 crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : (crc >> 1);
        t[0][i] = crc;
    }
    for (size_t k = 1; k < t.size(); ++k) {
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr SliceTables kSlices = MakeSlices();
static_assert(kSlices[0][1] == 0x77073096u);
static_assert(kSlices[0][255] == 0x2D02EF8Du);

// Assembled byte by byte so that the order is the same on every host; the compiler makes one load.
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}

}  // namespace

RTS_UI32 Bitwise(RTS_UI32 crc, const RTS_UI8* pData, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= pData[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : (crc >> 1);
    }
    return crc;
}

RTS_UI32 Slicing8(RTS_UI32 crc, const RTS_UI8* pData, size_t length) {
    const auto& t = kSlices;
    for (; length >= 8; length -= 8, pData += 8) {
        const RTS_UI32 low = crc ^ Le32(pData);
        const RTS_UI32 high = Le32(pData + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; length > 0; --length, ++pData) crc = (crc >> 8) ^ t[0][(crc ^ *pData) & 0xFF];
    return crc;
}

RTS_UI32 Best(RTS_UI32 crc, const RTS_UI8* pData, size_t length) {
    static const bool folding = FoldingAvailable();
    if (length < 64) return Slicing8(crc, pData, length);
    if (folding) return Folding(crc, pData, length);
    // Without folding, zlib's interleaved CRC (the same polynomial, its register inverted on the
    // way in and out) outruns the tables several times over on long runs.
    return ~static_cast<RTS_UI32>(crc32_z(~crc, pData, length));
}

}  // namespace crc32engine
