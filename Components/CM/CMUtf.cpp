// Conversions between UTF-8 and UTF-16: one decoder per source encoding, one encoder per
// destination encoding, and one conversion loop shared by both directions.
#include "CMUtlwItf.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

constexpr bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
constexpr bool IsHighSurrogate(RTS_UI16 u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(RTS_UI16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct Decoded {
    char32_t cp;
    RTS_UI32 units;  // source units consumed
    bool replaced;   // invalid input became U+FFFD
};

// Reads one character of at most `available` bytes. A lead byte without its continuation
// bytes is replaced and only the lead byte is consumed.
Decoded DecodeUtf8(const unsigned char* s, RTS_UI32 available) {
    const unsigned char b0 = s[0];
    if (b0 < 0x80) return {b0, 1, false};
    auto continuation = [s](RTS_UI32 i) { return (s[i] & 0xC0) == 0x80; };
    char32_t cp = 0;
    RTS_UI32 length = 0;
    if ((b0 & 0xE0) == 0xC0 && available >= 2 && continuation(1)) {
        cp = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
        length = 2;
    } else if ((b0 & 0xF0) == 0xE0 && available >= 3 && continuation(1) && continuation(2)) {
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        length = 3;
    } else if ((b0 & 0xF8) == 0xF0 && available >= 4 && continuation(1) && continuation(2) && continuation(3)) {
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
        length = 4;
    } else {
        return {kReplacement, 1, true};
    }
    // A well-formed sequence whose value no UTF-16 text can hold is replaced as a whole:
    // surrogate values, and four-byte values above U+10FFFF (their pair would name a
    // different character). So is an overlong form: it smuggles a character past a check of
    // the bytes ("\xC0\xAF" for '/', "\xC0\x80" for a NUL that would end the text early).
    constexpr char32_t kShortestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (IsSurrogate(cp) || cp > kMaxCodePoint || cp < kShortestOfLength[length]) return {kReplacement, length, true};
    return {cp, length, false};
}

// Reads one character of at most `available` units; unpaired surrogates are replaced.
Decoded DecodeUtf16(const RTS_WCHAR* s, RTS_UI32 available) {
    const RTS_UI16 u0 = static_cast<RTS_UI16>(s[0]);
    if (!IsSurrogate(u0)) return {u0, 1, false};
    if (IsHighSurrogate(u0) && available >= 2) {
        const RTS_UI16 u1 = static_cast<RTS_UI16>(s[1]);
        if (IsLowSurrogate(u1)) return {((char32_t(u0 & 0x3FF) << 10) | (u1 & 0x3FF)) + 0x10000, 2, false};
    }
    return {kReplacement, 1, true};
}

// Writes cp into dst only when all of its bytes fit into room.
RTS_RESULT EncodeUtf8(char32_t cp, char* dst, RTS_UI32 room, RTS_UI32* pWritten) {
    if (IsSurrogate(cp) || cp > kMaxCodePoint) return ERR_PARAMETER;
    unsigned char bytes[4];
    RTS_UI32 n = 0;
    if (cp <= 0x7F) {
        bytes[n++] = static_cast<unsigned char>(cp);
    } else if (cp <= 0x7FF) {
        bytes[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        bytes[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        bytes[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
        bytes[n++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    if (n > room) return ERR_BUFFERSIZE;
    for (RTS_UI32 i = 0; i < n; ++i) dst[i] = static_cast<char>(bytes[i]);
    *pWritten = n;
    return ERR_OK;
}

// Writes cp as one unit or a surrogate pair, only when all units fit into room.
RTS_RESULT EncodeUtf16(char32_t cp, RTS_WCHAR* dst, RTS_UI32 room, RTS_UI32* pWritten) {
    if (IsSurrogate(cp) || cp > kMaxCodePoint) return ERR_PARAMETER;
    if (cp <= 0xFFFF) {
        if (room < 1) return ERR_BUFFERSIZE;
        dst[0] = static_cast<RTS_WCHAR>(cp);
        *pWritten = 1;
        return ERR_OK;
    }
    if (room < 2) return ERR_BUFFERSIZE;
    dst[0] = static_cast<RTS_WCHAR>(0xD800 | (((cp >> 10) - 64) & 0x3FF));
    dst[1] = static_cast<RTS_WCHAR>(0xDC00 | (cp & 0x3FF));
    *pWritten = 2;
    return ERR_OK;
}

template <typename SrcCh, typename DstCh, typename Decode, typename Encode>
RTS_RESULT Convert(const SrcCh* src, RTS_UI32 srcSize, DstCh* dst, RTS_UI32 dstSize, Decode decode, Encode encode) {
    if (src == nullptr || dst == nullptr || srcSize == 0 || dstSize == 0) return ERR_PARAMETER;
    RTS_UI32 in = 0;
    RTS_UI32 out = 0;
    RTS_UI32 lastStart = 0;  // where the last written character begins
    bool replaced = false;
    RTS_RESULT result = ERR_OK;
    while (in < srcSize && src[in] != 0) {
        Decoded d = decode(src + in, srcSize - in);
        replaced = replaced || d.replaced;
        in += d.units;
        RTS_UI32 written = 0;
        RTS_RESULT encoded = encode(d.cp, dst + out, dstSize - out, &written);
        if (encoded != ERR_OK) {
            result = encoded;
            break;
        }
        lastStart = out;
        out += written;
        if (out >= dstSize) {
            result = ERR_BUFFERSIZE;
            break;
        }
    }
    // A source that ended at srcSize gets no terminator; callers wanting one count it in srcSize.
    if (in < srcSize) {
        // When the buffer is full the terminator takes the place of the whole last character,
        // so a cut text never ends in half a UTF-8 sequence or a lone high surrogate.
        dst[out < dstSize ? out : lastStart] = 0;
    }
    if (replaced && result != ERR_BUFFERSIZE) result = ERR_CONVERSION_INCOMPLETE;
    return result;
}

}  // namespace

RTS_RESULT CMUtlUtf8ToW(const char* pUtf8, RTS_UI32 srcSize, RTS_WCHAR* pwszDest, RTS_UI32 destSize) {
    return Convert(reinterpret_cast<const unsigned char*>(pUtf8), srcSize, pwszDest, destSize, DecodeUtf8,
                   EncodeUtf16);
}

RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwszSrc, RTS_UI32 srcSize, char* pUtf8, RTS_UI32 destSize) {
    return Convert(pwszSrc, srcSize, pUtf8, destSize, DecodeUtf16, EncodeUtf8);
}
