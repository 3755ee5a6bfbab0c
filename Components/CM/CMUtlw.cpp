// 16-bit string functions. The CMUtlw and CMUtlcw families differ only in their character
// type, so both are instances of the templates below.
#include "CMUtlwItf.h"

namespace {

template <typename Ch>
RTS_SIZE Length(const Ch* s) {
    RTS_SIZE n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Length, at most max: a text is never read further than the size that can matter.
template <typename Ch>
RTS_SIZE BoundedLength(const Ch* s, RTS_SIZE max) {
    RTS_SIZE n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

template <typename Ch>
RTS_I32 Compare(const Ch* a, const Ch* b, RTS_SIZE n) {
    if (a == nullptr || b == nullptr) return 0;
    // The first unit is compared even for n == 0.
    RTS_SIZE i = 0;
    do {
        if (a[i] != b[i]) {
            return static_cast<RTS_I32>(static_cast<RTS_UI16>(a[i])) -
                   static_cast<RTS_I32>(static_cast<RTS_UI16>(b[i]));
        }
        if (a[i] == 0) return 0;
        ++i;
    } while (i < n);
    return 0;
}

template <typename Ch>
RTS_RESULT Copy(Ch* dst, RTS_SIZE dstSize, const Ch* src) {
    if (dst == nullptr || src == nullptr || dstSize == 0) return ERR_PARAMETER;
    RTS_SIZE i = 0;
    for (; i + 1 < dstSize && src[i] != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
    // A shortened text names something else (a file, a key): the caller must be able to tell.
    return src[i] == 0 ? ERR_OK : ERR_BUFFERSIZE;
}

template <typename Ch>
RTS_RESULT Append(Ch* dst, RTS_SIZE dstSize, const Ch* src) {
    if (dst == nullptr || src == nullptr) return ERR_PARAMETER;
    // All or nothing: a partly appended text would be a wrong text. A destination without a
    // terminator within its size has no room either.
    RTS_SIZE dstLen = BoundedLength(dst, dstSize);
    if (dstLen >= dstSize) return ERR_PARAMETER;
    RTS_SIZE srcLen = BoundedLength(src, dstSize - dstLen);
    if (dstLen + srcLen >= dstSize) return ERR_PARAMETER;
    for (RTS_SIZE i = 0; i <= srcLen; ++i) dst[dstLen + i] = src[i];
    return ERR_OK;
}

template <typename Ch>
RTS_RESULT CopyN(Ch* dst, RTS_SIZE dstSize, const Ch* src, RTS_SIZE n) {
    if (dst == nullptr || src == nullptr) return n > 0 ? ERR_FAILED : ERR_OK;
    if (dstSize == 0) return ERR_PARAMETER;  // not even the terminator fits
    RTS_SIZE limit = n < dstSize - 1 ? n : dstSize - 1;
    RTS_SIZE i = 0;
    for (; i < limit && src[i] != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
    return i == n ? ERR_OK : ERR_FAILED;
}

template <typename Ch>
Ch* ToLower(Ch* s) {
    if (s == nullptr) return s;
    for (Ch* p = s; *p != 0; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<Ch>(*p + ('a' - 'A'));
    }
    return s;
}

template <typename Ch>
Ch* ToUpper(Ch* s) {
    if (s == nullptr) return s;
    for (Ch* p = s; *p != 0; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<Ch>(*p - ('a' - 'A'));
    }
    return s;
}

template <typename Ch>
Ch* Find(const Ch* s, Ch c) {
    if (s == nullptr) return nullptr;
    for (; *s != 0; ++s) {
        if (*s == c) return const_cast<Ch*>(s);
    }
    return nullptr;
}

}  // namespace

RTS_UI32 CMUtlwstrlen(const RTS_WCHAR* pwsz) { return pwsz == nullptr ? 0 : static_cast<RTS_UI32>(Length(pwsz)); }
RTS_UI32 CMUtlcwstrlen(const RTS_CWCHAR* pwsz) { return pwsz == nullptr ? 0 : static_cast<RTS_UI32>(Length(pwsz)); }

RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2) {
    return Compare(pwsz1, pwsz2, static_cast<RTS_SIZE>(-1));
}
RTS_I32 CMUtlcwstrcmp(const RTS_CWCHAR* pwsz1, const RTS_CWCHAR* pwsz2) {
    return Compare(pwsz1, pwsz2, static_cast<RTS_SIZE>(-1));
}
RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2, RTS_SIZE n) { return Compare(pwsz1, pwsz2, n); }

RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc) {
    return Copy(pwszDest, destSize, pwszSrc);
}
RTS_RESULT CMUtlcwstrcpy(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc) {
    return Copy(pwszDest, destSize, pwszSrc);
}

RTS_RESULT CMUtlwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc) {
    return Append(pwszDest, destSize, pwszSrc);
}
RTS_RESULT CMUtlcwstrcat(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc) {
    return Append(pwszDest, destSize, pwszSrc);
}

RTS_RESULT CMUtlwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n) {
    return CopyN(pwszDest, destSize, pwszSrc, n);
}
RTS_RESULT CMUtlcwstrncpy(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc, RTS_SIZE n) {
    return CopyN(pwszDest, destSize, pwszSrc, n);
}

RTS_WCHAR* CMUtlwtolower(RTS_WCHAR* pwsz) { return ToLower(pwsz); }
RTS_CWCHAR* CMUtlcwtolower(RTS_CWCHAR* pwsz) { return ToLower(pwsz); }
RTS_WCHAR* CMUtlwtoupper(RTS_WCHAR* pwsz) { return ToUpper(pwsz); }
RTS_CWCHAR* CMUtlcwtoupper(RTS_CWCHAR* pwsz) { return ToUpper(pwsz); }

RTS_WCHAR* CMUtlwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR c) { return Find(pwsz, c); }
RTS_CWCHAR* CMUtlcwstrchr(const RTS_CWCHAR* pwsz, RTS_CWCHAR c) { return Find(pwsz, c); }
