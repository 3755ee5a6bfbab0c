// Integer and version text.
#include "CMUtlItf.h"

#include <array>

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Writes prefix and the digits of magnitude into dst, lowest digit produced first. The
// number either fits completely or dst is left empty: a cut-off number would read as a
// different value.
char* FormatInteger(RTS_UI32 magnitude, bool negative, char* pszDst, RTS_SIZE dstSize, RTS_I32 base,
                    RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_PARAMETER);
    if (pszDst == nullptr || dstSize == 0) return nullptr;
    if (base < 2 || base > 36) {
        pszDst[0] = dstSize > 1 ? '0' : '\0';
        if (dstSize > 1) pszDst[1] = '\0';
        return pszDst;
    }
    const char* prefix = (base == 10 && negative) ? "-" : (base == 16 ? "0x" : "");
    RTS_SIZE prefixLen = (base == 10 && negative) ? 1 : (base == 16 ? 2 : 0);
    RTS_SIZE room = dstSize - 1;
    room = room >= prefixLen ? room - prefixLen : 0;

    std::array<char, 32> digits{};  // base 2 of a 32-bit value needs all 32
    RTS_SIZE count = 0;
    bool complete = false;
    const auto radix = static_cast<RTS_UI32>(base);
    while (count < room) {
        digits[count++] = kDigits[magnitude % radix];
        magnitude /= radix;
        if (magnitude == 0) {
            complete = true;
            break;
        }
    }
    if (!complete) {
        pszDst[0] = '\0';
        return pszDst;
    }
    char* out = pszDst;
    for (RTS_SIZE i = 0; i < prefixLen; ++i) *out++ = prefix[i];
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
    RtsSetResult(pResult, ERR_OK);
    return pszDst;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%d" field: optional white space, optional sign, at least one digit. Values wrap
// modulo 2^32; only their low byte is used.
bool ScanDecimal(const char*& p, RTS_UI32& value) {
    while (IsSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (*p < '0' || *p > '9') return false;
    RTS_UI32 v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<RTS_UI32>(*p++ - '0');
    value = negative ? 0u - v : v;
    return true;
}

}  // namespace

char* CMUtlLtoa(RTS_I32 value, char* pszDst, RTS_SIZE dstSize, RTS_I32 base, RTS_RESULT* pResult) {
    // Only base 10 shows a sign; every other base prints the 32-bit pattern.
    bool negative = base == 10 && value < 0;
    RTS_UI32 magnitude = negative ? 0u - static_cast<RTS_UI32>(value) : static_cast<RTS_UI32>(value);
    return FormatInteger(magnitude, negative, pszDst, dstSize, base, pResult);
}

char* CMUtlUltoa(RTS_UI32 value, char* pszDst, RTS_SIZE dstSize, RTS_I32 base, RTS_RESULT* pResult) {
    return FormatInteger(value, false, pszDst, dstSize, base, pResult);
}

RTS_RESULT CMUtlVersionToString(RTS_UI32 version, char* pszDst, RTS_SIZE dstSize) {
    return CMUtlsnprintf(pszDst, dstSize, "%d.%d.%d.%d", static_cast<int>((version >> 24) & 0xFF),
                         static_cast<int>((version >> 16) & 0xFF), static_cast<int>((version >> 8) & 0xFF),
                         static_cast<int>(version & 0xFF));
}

RTS_RESULT CMUtlStringToVersion(const char* pszVersion, RTS_UI32* pVersion) {
    if (pszVersion == nullptr || pVersion == nullptr) return ERR_PARAMETER;
    const char* p = pszVersion;
    RTS_UI32 packed = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return ERR_FAILED;
        RTS_UI32 part = 0;
        if (!ScanDecimal(p, part)) return ERR_FAILED;
        packed = (packed << 8) | (part & 0xFF);
    }
    *pVersion = packed;
    return ERR_OK;
}
