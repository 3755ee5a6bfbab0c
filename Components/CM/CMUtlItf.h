// CM's stateless utilities: bounded 8-bit strings, memory copies, integer and version text,
// GUID text and a binary search over sorted records. Callable from any thread.
//
// Bounded functions take a destination as (pointer, size in bytes including the terminator).
// The result is NUL-terminated whenever the destination is usable; truncation answers
// ERR_BUFFERSIZE, a null pointer or an unusable size ERR_PARAMETER.
#pragma once

#include "CmpStd.h"

#include <cstdarg>

// Length of the text form of a GUID (8-4-4-4-12 hex digits) and the buffer it needs.
inline constexpr RTS_SIZE CMUTL_GUID_TEXT_LEN = 36;
inline constexpr RTS_SIZE CMUTL_GUID_TEXT_SIZE = CMUTL_GUID_TEXT_LEN + 1;

// Index CMUtlBinarySearch_UI32 answers when the key is absent or the call is refused.
inline constexpr RTS_UI32 CMUTL_NOT_FOUND = 0xFFFFFFFFu;

// --- 8-bit strings -------------------------------------------------------------------

// Length of s; 0 for null.
RTS_UI32 CMUtlStrLen(const char* s);
// Length of s, at most n; 0 for null.
RTS_UI32 CMUtlStrNLen(const char* s, RTS_SIZE n);

RTS_RESULT CMUtlSafeStrCpy(char* pszDst, RTS_SIZE dstSize, const char* pszSrc);
// As CMUtlSafeStrCpy; the flags are accepted for compatibility and have no effect.
RTS_RESULT CMUtlSafeStrCpy2(char* pszDst, RTS_SIZE dstSize, const char* pszSrc, RTS_UI32 flags);
// Takes at most n characters of src. ERR_BUFFERSIZE when n > dstSize, whatever the source
// length (n is the caller's statement of how much it may need), and when the characters taken
// do not all fit; else ERR_OK.
RTS_RESULT CMUtlSafeStrNCpy(char* pszDst, RTS_SIZE dstSize, const char* pszSrc, RTS_SIZE n);
// Appends src behind the text already in dst.
RTS_RESULT CMUtlSafeStrCat(char* pszDst, RTS_SIZE dstSize, const char* pszSrc);

// Case-insensitive (ASCII) compare: the difference of the lower-cased characters at the
// first mismatch; when one text is a prefix of the other, 1 if a is longer, -1 if b is;
// -1 when either is null.
RTS_I32 CMUtlStrICmp(const char* a, const char* b);
// As CMUtlStrICmp over at most n characters; when a text ends within n, the difference of
// the unfolded characters at that position.
RTS_I32 CMUtlStrNICmp(const char* a, const char* b, RTS_SIZE n);
// First case-insensitive occurrence of needle in haystack, or null.
char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle);
// Searches backwards from pFrom down to pStart (both included) for c, or null.
char* CMUtlStrRChr(const char* pStart, const char* pFrom, char c);
// Reverses s in place and returns it.
char* CMUtlStrrev(char* s);
// First character of s that is neither a space nor a tab.
char* CMUtlSkipWhiteSpace(const char* s);
// Fold s in place and return it; null gives null.
char* CMUtlStrlwr(char* s);
char* CMUtlStrupr(char* s);
char* CMUtlStrToLower(char* s);
char* CMUtlStrToUpper(char* s);

// printf-style formatting into dst. ERR_BUFFERSIZE when the text needs dstSize or more
// characters (dst then holds its first dstSize - 1) or the formatting fails.
RTS_RESULT CMUtlsnprintf(char* pszDst, RTS_SIZE dstSize, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
RTS_RESULT CMUtlvsnprintf(char* pszDst, RTS_SIZE dstSize, const char* pszFormat, va_list args)
    __attribute__((format(printf, 3, 0)));

// --- memory --------------------------------------------------------------------------

// Copies n bytes: single bytes until both pointers are 4-aligned, then 32-bit words, then
// the rest. The areas must not overlap. Returns dst.
void* CMUtlMemCpy(void* pDst, const void* pSrc, RTS_SIZE n);
// ERR_PARAMETER for null pointers or n > dstSize.
RTS_RESULT CMUtlSafeMemCpy(void* pDst, RTS_SIZE dstSize, const void* pSrc, RTS_SIZE n);
// As CMUtlSafeMemCpy; the areas may overlap.
RTS_RESULT CMUtlSafeMemMove(void* pDst, RTS_SIZE dstSize, const void* pSrc, RTS_SIZE n);

// --- numbers and versions -------------------------------------------------------------

// Formats value in base 2..36 with upper-case digits; base 10 negatives get "-", base 16
// gets "0x" (other bases print the 32-bit pattern). A number that does not fit leaves dst
// empty with ERR_PARAMETER. Returns dst, or null for a null dst or dstSize 0.
char* CMUtlLtoa(RTS_I32 value, char* pszDst, RTS_SIZE dstSize, RTS_I32 base, RTS_RESULT* pResult);
char* CMUtlUltoa(RTS_UI32 value, char* pszDst, RTS_SIZE dstSize, RTS_I32 base, RTS_RESULT* pResult);

// 0xMMmmPPBB as "M.m.P.B".
RTS_RESULT CMUtlVersionToString(RTS_UI32 version, char* pszDst, RTS_SIZE dstSize);
// "M.m.P.B" (each a decimal number, its low 8 bits used) to 0xMMmmPPBB; ERR_FAILED when
// fewer than four numbers are read (the version is then left unchanged).
RTS_RESULT CMUtlStringToVersion(const char* pszVersion, RTS_UI32* pVersion);

// --- GUIDs ----------------------------------------------------------------------------

// 36 lower-case hex digits 8-4-4-4-12, no braces; dstSize must be at least 37.
RTS_RESULT CMUtlGUIDToString(const RTS_GUID* pGuid, char* pszDst, RTS_SIZE dstSize);
// Accepts "{xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx}", "xxxxxxxx-xxxxxxxx-xxxxxxxx-xxxxxxxx" and
// the standard 8-4-4-4-12 form; ERR_NOT_A_GUID for any other text.
RTS_RESULT CMUtlStringToGUID(const char* pszGuid, RTS_GUID* pGuid);

// --- binary search --------------------------------------------------------------------

// Searches arraySize / elementSize records, sorted ascending by the u32 at keyOffset, from
// record `first` to the last. Returns the index of a record with the key (ERR_OK), or
// CMUTL_NOT_FOUND with ERR_NO_OBJECT (absent) or ERR_PARAMETER (unusable description).
RTS_UI32 CMUtlBinarySearch_UI32(const void* pArray, RTS_UI32 arraySize, RTS_UI32 elementSize, RTS_UI32 keyOffset,
                                RTS_UI32 first, RTS_UI32 key, RTS_RESULT* pResult);
