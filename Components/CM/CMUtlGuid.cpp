// GUID text forms.
#include "CMUtlItf.h"

#include <array>
#include <cstring>

namespace {

// Answers -1 for a non-digit, which keeps it apart from the valid value 0.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using GuidBytes = std::array<RTS_UI8, 16>;

// Takes the hex digits among text[begin, end) in pairs; anything else there is skipped.
// Exactly 32 digits make a GUID.
bool CollectBytes(const char* text, RTS_SIZE begin, RTS_SIZE end, GuidBytes& bytes) {
    RTS_SIZE digits = 0;
    for (RTS_SIZE i = begin; i < end; ++i) {
        int v = HexValue(text[i]);
        if (v < 0) continue;
        // A 33rd digit must be refused before the write below, which would otherwise index
        // bytes[16], one past the end.
        if (digits == 32) return false;
        RTS_UI8& b = bytes[digits / 2];
        // The first digit of a pair overwrites the byte with its high half, the second is merged
        // in: "3f" gives 0x30, then 0x3F.
        b = static_cast<RTS_UI8>((digits % 2 == 0) ? (v << 4) : (b | v));
        ++digits;
    }
    return digits == 32;
}

// Built by shifts, so the result doesn't depend on the host's byte order: 12 34 56 78 gives
// 0x12345678. The casts come first because p[0] << 24 could overflow a signed int.
RTS_UI32 BigEndian32(const RTS_UI8* p) {
    return (static_cast<RTS_UI32>(p[0]) << 24) | (static_cast<RTS_UI32>(p[1]) << 16) |
           (static_cast<RTS_UI32>(p[2]) << 8) | p[3];
}

RTS_UI16 BigEndian16(const RTS_UI8* p) { return static_cast<RTS_UI16>((p[0] << 8) | p[1]); }

// Data1..Data3 are written most significant digit first, Data4 byte by byte.
void StoreStandard(const GuidBytes& bytes, RTS_GUID* pGuid) {
    pGuid->Data1 = BigEndian32(&bytes[0]);
    pGuid->Data2 = BigEndian16(&bytes[4]);
    pGuid->Data3 = BigEndian16(&bytes[6]);
    memcpy(pGuid->Data4, &bytes[8], 8);
}

// The four-group form writes the GUID as four 32-bit words, each most significant first.
void StoreWords(const GuidBytes& bytes, RTS_GUID* pGuid) {
    // The words are copied over the struct in host byte order, so the fields can differ from what
    // StoreStandard yields for the same digits. On a little-endian host a second word of
    // 0x11223344 puts 0x3344 in Data2 and 0x1122 in Data3.
    std::array<RTS_UI32, 4> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = BigEndian32(&bytes[i * 4]);
    static_assert(sizeof(words) == sizeof(RTS_GUID));
    memcpy(pGuid, words.data(), sizeof(words));
}

// Does no length check; callers test len first in the same condition, so that each position lies
// before the terminator.
bool DashesAt(const char* text, std::initializer_list<RTS_SIZE> positions) {
    for (RTS_SIZE pos : positions) {
        if (text[pos] != '-') return false;
    }
    return true;
}

}  // namespace

RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszDst, RTS_SIZE dstSize) {
    if (pGuid == nullptr || pszDst == nullptr || dstSize < CMUTL_GUID_TEXT_SIZE) return ERR_PARAMETER;
    const RTS_UI8* d4 = pGuid->Data4;
    return CMUtlsnprintf(pszDst, dstSize, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         static_cast<unsigned>(pGuid->Data1), static_cast<unsigned>(pGuid->Data2),
                         static_cast<unsigned>(pGuid->Data3), d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6],
                         d4[7]);
}

RTS_RESULT CMUtlStringToGUID(const char* pszGuid, RTS_GUID* pGuid) {
    if (pszGuid == nullptr || pGuid == nullptr) return ERR_PARAMETER;
    // Only the length up to 37 matters; longer texts are accepted with anything behind.
    RTS_SIZE len = strnlen(pszGuid, 37);
    // Digits are gathered here first, so *pGuid keeps its old value whenever the text is refused.
    GuidBytes bytes{};
    if (len >= 37 && pszGuid[0] == '{' && DashesAt(pszGuid, {9, 18, 27}) && pszGuid[36] == '}') {
        if (!CollectBytes(pszGuid, 1, 36, bytes)) return ERR_NOT_A_GUID;
        StoreStandard(bytes, pGuid);
        return ERR_OK;
    }
    // This can't catch the standard form, which has hex digits at 17 and 26. The 35 characters
    // less three dashes leave exactly 32 places, so a single non-digit there makes CollectBytes
    // fail; the other two forms work out to 32 places as well.
    if (len >= 35 && DashesAt(pszGuid, {8, 17, 26})) {
        if (!CollectBytes(pszGuid, 0, 35, bytes)) return ERR_NOT_A_GUID;
        StoreWords(bytes, pGuid);
        return ERR_OK;
    }
    if (len >= 36 && DashesAt(pszGuid, {8, 13, 18, 23})) {
        if (!CollectBytes(pszGuid, 0, 36, bytes)) return ERR_NOT_A_GUID;
        StoreStandard(bytes, pGuid);
        return ERR_OK;
    }
    return ERR_NOT_A_GUID;
}
