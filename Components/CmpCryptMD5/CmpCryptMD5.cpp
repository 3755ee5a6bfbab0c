/*
 * Computes the MD5 digest of a single in-memory buffer and returns it as lowercase hex text. The
 * exported function checks its pointers, feeds the buffer to a local hasher, finalises it and
 * copies the text to the caller. Input is gathered into 64-byte blocks, and each full block is
 * folded into a four-word state. The hasher lives on the stack, so calls share no digest state;
 * the file-level link object serves only the export registration and the component entry.
 */
#include "CmpCryptMD5Itf.h"

#include "CMUtlItf.h"
#include "CmpFrame.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<RTS_UI32, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr std::array<unsigned, 16> kShift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// n must stay within 1 to 31, because n = 0 would shift a 32-bit value by 32, which is undefined;
// the entries of kShift all fit.
constexpr RTS_UI32 Rotl(RTS_UI32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

class Md5 {
public:
    void Update(const RTS_UI8* data, RTS_UI64 size) {
        // Counts bits, not bytes, and also counts the padding that Final sends through here.
        bits_ += size * 8;
        while (size > 0) {
            RTS_UI64 take = 64 - fill_;
            if (take > size) take = size;
            memcpy(block_.data() + fill_, data, static_cast<size_t>(take));
            fill_ += static_cast<unsigned>(take);
            data += take;
            size -= take;
            // A full block is consumed at once, so fill_ is below 64 whenever Update returns;
            // Final's padding arithmetic relies on that.
            if (fill_ == 64) {
                Transform(block_.data());
                fill_ = 0;
            }
        }
    }

    std::array<RTS_UI8, 16> Final() {
        // Saved before padding, since the Update calls below would otherwise add the padding to
        // the encoded message length.
        const RTS_UI64 bits = bits_;
        static const RTS_UI8 pad[64] = {0x80};
        // One 0x80 byte and zeros up to 56 bytes modulo 64, then the bit count.
        Update(pad, fill_ < 56 ? 56 - fill_ : 120 - fill_);
        RTS_UI8 length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<RTS_UI8>(bits >> (8 * i));
        // These 8 bytes complete the block, so the last Transform runs here and state_ is ready to
        // read. The state is not reset, so an object serves one message.
        Update(length, 8);
        std::array<RTS_UI8, 16> digest{};
        for (int i = 0; i < 16; ++i) digest[i] = static_cast<RTS_UI8>(state_[i / 4] >> (8 * (i % 4)));
        return digest;
    }

private:
    void Transform(const RTS_UI8* p) {
        RTS_UI32 x[16];
        for (int i = 0; i < 16; ++i) {
            // Assembling words byte by byte, lowest first, gives the same result on any host byte
            // order.
            x[i] = static_cast<RTS_UI32>(p[4 * i]) | static_cast<RTS_UI32>(p[4 * i + 1]) << 8 |
                   static_cast<RTS_UI32>(p[4 * i + 2]) << 16 | static_cast<RTS_UI32>(p[4 * i + 3]) << 24;
        }
        RTS_UI32 a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (unsigned i = 0; i < 64; ++i) {
            RTS_UI32 f = 0;
            unsigned g = 0;
            switch (i / 16) {
                case 0: f = (b & c) | (~b & d); g = i; break;
                case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
                case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
                default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
            }
            // Each round cycles through its own four shifts: i = 17 uses kShift[5] = 9 and, from g
            // above, x[6].
            const RTS_UI32 next = b + Rotl(a + f + kSine[i] + x[g], kShift[(i / 16) * 4 + i % 4]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::array<RTS_UI32, 4> state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::array<RTS_UI8, 64> block_{};
    unsigned fill_ = 0;
    RTS_UI64 bits_ = 0;
};

cmpframe::CmLink s_cm;

}  // namespace

RTS_RESULT CryptMD5Calculate(const RTS_UI8* pData, RTS_UI32 ulSize, char* pszHex, RTS_UI32 ulHexSize) {
    if (pszHex == nullptr) return ERR_PARAMETER;
    // A null pointer with size 0 passes and yields the digest of the empty message, as Update's
    // loop then never touches data.
    if (pData == nullptr && ulSize > 0) return ERR_PARAMETER;
    Md5 md5;
    md5.Update(pData, ulSize);
    const auto digest = md5.Final();
    static const char kHex[] = "0123456789abcdef";
    char text[CRYPT_MD5_HEX_SIZE];
    for (int i = 0; i < 16; ++i) {
        // High nibble first, so byte 0xd4 becomes "d4".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    text[32] = '\0';
    // The caller's buffer size is handled by this copy, whose result becomes the return value.
    return CMUtlSafeStrCpy(pszHex, ulHexSize, text);
}

namespace {

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CryptMD5Calculate, 0, CMP_VERSION_CmpCryptMD5),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpCryptMD5; }

}  // namespace

extern "C" RTS_RESULT CmpCryptMD5__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpCryptMD5, ExportFunctions, GetVersion});
}
