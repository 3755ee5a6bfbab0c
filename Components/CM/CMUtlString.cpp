// Bounded 8-bit string functions of CM.
#include "CMUtlItf.h"

#include "CmpLogItf.h"

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr RTS_UI32 kCmpIdCM = 1;

// The case-insensitive functions fold ASCII letters only, whatever the process locale.
constexpr unsigned Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
constexpr unsigned Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Folding swaps one byte for another and never turns a non-zero byte into 0, so the text keeps its
// length and the loop still meets the original terminator.
char* FoldInPlace(char* s, unsigned (*fold)(unsigned char)) {
    if (s == nullptr) return nullptr;
    for (char* p = s; *p != '\0'; ++p) *p = static_cast<char>(fold(static_cast<unsigned char>(*p)));
    return s;
}

// Logs the refusal and hands back the code, so a caller can refuse in one return statement.
// CMUtlSafeStrCpy2 refuses the same arguments without logging.
RTS_RESULT RefuseNull(const char* function) {
    LogAdd(STD_LOGGER, kCmpIdCM, LOG_ERROR, ERR_PARAMETER, 0, "%s: null pointer or empty destination", function);
    return ERR_PARAMETER;
}

}  // namespace

RTS_UI32 CMUtlStrLen(const char* s) { return s == nullptr ? 0 : static_cast<RTS_UI32>(strlen(s)); }

RTS_UI32 CMUtlStrNLen(const char* s, RTS_SIZE n) { return s == nullptr ? 0 : static_cast<RTS_UI32>(strnlen(s, n)); }

RTS_RESULT CMUtlSafeStrCpy(char* pszDst, RTS_SIZE dstSize, const char* pszSrc) {
    return CMUtlSafeStrCpy2(pszDst, dstSize, pszSrc, 3);
}

RTS_RESULT CMUtlSafeStrCpy2(char* pszDst, RTS_SIZE dstSize, const char* pszSrc, RTS_UI32 /*flags*/) {
    if (pszDst == nullptr || pszSrc == nullptr || dstSize == 0) return ERR_PARAMETER;
    // Never read further into the source than the destination could take.
    RTS_SIZE len = strnlen(pszSrc, dstSize);
    // Strictly less, because the terminator needs a byte too. With dstSize 4, "abc" is copied
    // whole; "abcd" fills all four bytes, then the last is overwritten, leaving "abc" and
    // ERR_BUFFERSIZE.
    bool fits = len < dstSize;
    // memmove allows the source to lie inside the destination buffer, for instance when a text is
    // shifted towards its front.
    memmove(pszDst, pszSrc, fits ? len + 1 : dstSize);
    pszDst[dstSize - 1] = '\0';
    return fits ? ERR_OK : ERR_BUFFERSIZE;
}

RTS_RESULT CMUtlSafeStrNCpy(char* pszDst, RTS_SIZE dstSize, const char* pszSrc, RTS_SIZE n) {
    if (pszDst == nullptr || pszSrc == nullptr || dstSize == 0) return RefuseNull("CMUtlSafeStrNCpy");
    RTS_SIZE len = strnlen(pszSrc, n);
    RTS_SIZE take = len < n ? len + 1 : n;  // the terminator counts when the source ends within n
    memmove(pszDst, pszSrc, take < dstSize ? take : dstSize);
    // Taking 3 of "abcdef" into 8 bytes puts the terminator at index 3. The index is capped at the
    // last byte, and dstSize - 1 can't wrap because size 0 was refused above. With n equal to
    // dstSize 4, "abc" is still ERR_OK, while "abcd" loses its last character and reports
    // ERR_BUFFERSIZE.
    pszDst[take < dstSize - 1 ? take : dstSize - 1] = '\0';
    // The characters asked for must all have found room: a shortened text is another text.
    return (n > dstSize || len >= dstSize) ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT CMUtlSafeStrCat(char* pszDst, RTS_SIZE dstSize, const char* pszSrc) {
    if (pszDst == nullptr || pszSrc == nullptr || dstSize == 0) return RefuseNull("CMUtlSafeStrCat");
    RTS_SIZE dstLen = strnlen(pszDst, dstSize);
    if (dstLen == dstSize) {
        // No terminator inside the buffer: nothing can be appended; leave a terminated text.
        pszDst[dstSize - 1] = '\0';
        LogAdd(STD_LOGGER, kCmpIdCM, LOG_ERROR, ERR_BUFFERSIZE, 0,
               "CMUtlSafeStrCat: destination holds no terminated text within %zu bytes", dstSize);
        return ERR_BUFFERSIZE;
    }
    // Room includes the terminator and is at least 1 here. With "abc" in 8 bytes it is 5: "wxyz"
    // fits, while "vwxyz" is cut to give "abcvwxy".
    RTS_SIZE room = dstSize - dstLen;
    RTS_SIZE srcLen = strnlen(pszSrc, room);
    bool fits = srcLen < room;
    memmove(pszDst + dstLen, pszSrc, fits ? srcLen + 1 : room);
    pszDst[dstSize - 1] = '\0';
    return fits ? ERR_OK : ERR_BUFFERSIZE;
}

RTS_I32 CMUtlStrICmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return -1;
    for (RTS_SIZE i = 0;; ++i) {
        // Read as unsigned, so bytes from 0x80 up sort above ASCII even where char is signed.
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca == 0 || cb == 0) {
            if (ca == cb) return 0;
            return ca != 0 ? 1 : -1;
        }
        RTS_I32 diff = static_cast<RTS_I32>(Lower(ca)) - static_cast<RTS_I32>(Lower(cb));
        if (diff != 0) return diff;
    }
}

RTS_I32 CMUtlStrNICmp(const char* a, const char* b, RTS_SIZE n) {
    if (a == nullptr || b == nullptr) return -1;
    for (RTS_SIZE i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        // A text that ends early yields the raw byte of the other one: "ab" against "a" with n 5
        // gives 98, where CMUtlStrICmp gives 1.
        if (ca == 0 || cb == 0) return static_cast<RTS_I32>(ca) - static_cast<RTS_I32>(cb);
        RTS_I32 diff = static_cast<RTS_I32>(Lower(ca)) - static_cast<RTS_I32>(Lower(cb));
        if (diff != 0) return diff;
    }
    return 0;
}

char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle) {
    if (pszHaystack == nullptr || pszNeedle == nullptr) return nullptr;
    RTS_SIZE needleLen = strlen(pszNeedle);
    RTS_SIZE rest = strlen(pszHaystack);
    // rest is the length left from p onwards, so the search ends once the needle can't fit. An
    // empty needle matches at the first character, but an empty haystack gives null even then.
    for (const char* p = pszHaystack; *p != '\0' && rest >= needleLen; ++p, --rest) {
        if (CMUtlStrNICmp(p, pszNeedle, needleLen) == 0) return const_cast<char*>(p);
    }
    return nullptr;
}

char* CMUtlStrRChr(const char* pStart, const char* pFrom, char c) {
    if (pStart == nullptr || pFrom == nullptr) return nullptr;
    // std::less orders any two pointers, whereas the built-in < is unspecified for pointers into
    // different objects.
    if (std::less<const char*>()(pFrom, pStart)) return nullptr;
    for (const char* p = pFrom;; --p) {
        if (*p == c) return const_cast<char*>(p);
        // Tested after the compare and before the step back, so pStart itself is examined and p
        // never moves below it. Zero bytes don't stop the walk.
        if (p == pStart) return nullptr;
    }
}

char* CMUtlStrrev(char* s) {
    if (s == nullptr) return nullptr;
    RTS_SIZE len = strlen(s);
    // j stays one past the right-hand character, so an empty text needs no special case: with len
    // 0 the test 1 < 0 fails at once. For "abc" the outer two are swapped, then 2 < 2 ends the
    // loop.
    for (RTS_SIZE i = 0, j = len; i + 1 < j; ++i, --j) {
        char t = s[i];
        s[i] = s[j - 1];
        s[j - 1] = t;
    }
    return s;
}

char* CMUtlSkipWhiteSpace(const char* s) {
    if (s == nullptr) return nullptr;
    while (*s == ' ' || *s == '\t') ++s;
    return const_cast<char*>(s);
}

char* CMUtlStrlwr(char* s) { return FoldInPlace(s, Lower); }
char* CMUtlStrupr(char* s) { return FoldInPlace(s, Upper); }
char* CMUtlStrToLower(char* s) { return FoldInPlace(s, Lower); }
char* CMUtlStrToUpper(char* s) { return FoldInPlace(s, Upper); }

RTS_RESULT CMUtlvsnprintf(char* pszDst, RTS_SIZE dstSize, const char* pszFormat, va_list args) {
    if (pszDst == nullptr || pszFormat == nullptr || dstSize == 0) return ERR_PARAMETER;
    int written = vsnprintf(pszDst, dstSize, pszFormat, args);
    pszDst[dstSize - 1] = '\0';
    // vsnprintf returns the length the full text would have, without its terminator: with dstSize
    // 8, a result of 7 fits and 8 means a character was lost.
    if (written < 0 || static_cast<RTS_SIZE>(written) >= dstSize) return ERR_BUFFERSIZE;
    return ERR_OK;
}

RTS_RESULT CMUtlsnprintf(char* pszDst, RTS_SIZE dstSize, const char* pszFormat, ...) {
    // Refused before va_start, so this return needs no va_end. A dstSize of 0 is left to
    // CMUtlvsnprintf, and its result still passes through va_end.
    if (pszDst == nullptr || pszFormat == nullptr) return ERR_PARAMETER;
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT result = CMUtlvsnprintf(pszDst, dstSize, pszFormat, args);
    va_end(args);
    return result;
}
