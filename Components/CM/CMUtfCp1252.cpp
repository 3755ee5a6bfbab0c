// Conversions between 8-bit texts in code page 1252 and 16-bit texts.
#include "CMUtlwItf.h"

#include <array>

namespace {

// Characters of bytes 0x80-0x9F; the five unassigned bytes stand for themselves.
constexpr std::array<RTS_UI16, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

// The unsigned parameter keeps b - 0x80 within 0 to 31 for the bytes that use the table: 0x80
// reads entry 0 and gives 0x20AC, while 0xE4 lies past the range and stays 0xE4.
constexpr RTS_UI16 ByteToUnit(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80] : b;
}

// Searches the table backwards, so each byte widened by ByteToUnit comes back unchanged, the
// unassigned ones included. A unit outside the table loses its high byte: 0x0141 becomes 0x41, the
// letter A.
constexpr char UnitToCp1252(RTS_UI16 unit) {
    if (unit >= 0x80) {
        for (unsigned i = 0; i < kCp1252High.size(); ++i) {
            if (kCp1252High[i] == unit) return static_cast<char>(0x80 + i);
        }
    }
    return static_cast<char>(unit & 0xFF);
}

constexpr char UnitToLowByte(RTS_UI16 unit) { return static_cast<char>(unit & 0xFF); }

static_assert(ByteToUnit(0x80) == 0x20AC && ByteToUnit(0x9D) == 0x9D && ByteToUnit(0xE4) == 0xE4);
static_assert(UnitToCp1252(0x20AC) == '\x80' && UnitToCp1252(0x0141) == 0x41);

template <typename Ch>
RTS_RESULT Widen(const char* src, Ch* dst, RTS_SIZE dstSize) {
    if (src == nullptr || dst == nullptr || dstSize == 0) return ERR_PARAMETER;
    RTS_SIZE i = 0;
    // One slot stays reserved for the terminator. With dstSize 4 and "abcd", three units are
    // stored, src[3] is still 'd' and the result is ERR_FAILED.
    for (; i + 1 < dstSize && src[i] != '\0'; ++i) {
        dst[i] = static_cast<Ch>(ByteToUnit(static_cast<unsigned char>(src[i])));
    }
    dst[i] = 0;
    return src[i] == '\0' ? ERR_OK : ERR_FAILED;
}

// The map argument chooses the byte for each unit; bounds, termination and result are the same for
// both callers.
template <typename Ch, typename Map>
RTS_RESULT Narrow(const Ch* src, char* dst, RTS_SIZE dstSize, Map map) {
    if (src == nullptr || dst == nullptr || dstSize == 0) return ERR_PARAMETER;
    RTS_SIZE i = 0;
    for (; i + 1 < dstSize && src[i] != 0; ++i) dst[i] = map(static_cast<RTS_UI16>(src[i]));
    dst[i] = '\0';
    return src[i] == 0 ? ERR_OK : ERR_FAILED;
}

}  // namespace

RTS_RESULT CMUtlStrToW(const char* pszSrc, RTS_WCHAR* pwszDest, RTS_SIZE destSize) {
    return Widen(pszSrc, pwszDest, destSize);
}

RTS_RESULT CMUtlStrToCW(const char* pszSrc, RTS_CWCHAR* pwszDest, RTS_SIZE destSize) {
    return Widen(pszSrc, pwszDest, destSize);
}

RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwszSrc, char* pszDest, RTS_SIZE destSize) {
    return Narrow(pwszSrc, pszDest, destSize, UnitToCp1252);
}

// Here 0x20AC becomes 0xAC, where CMUtlWToStr gives 0x80.
RTS_RESULT CMUtlCWToStr(const RTS_CWCHAR* pwszSrc, char* pszDest, RTS_SIZE destSize) {
    return Narrow(pwszSrc, pszDest, destSize, UnitToLowByte);
}
