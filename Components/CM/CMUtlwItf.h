// 16-bit strings, conversions between 8-bit (code page 1252) and 16-bit texts, and the
// conversions between UTF-8 and UTF-16, as CM publishes them to every component.
//
// Two families with the same behaviour: CMUtlw* on the platform's wide character
// (RTS_WCHAR) and CMUtlcw* on the IEC WSTRING character (RTS_CWCHAR). Both are 16-bit
// units; sizes and lengths of 16-bit texts count units, not bytes. Their IEC-callable forms
// (cmutlwstrcpy, cmutlcwstrcpy, cmutlutf8tow, cmutlwtoutf8) belong to CM's IEC table (CMItf.h).
#pragma once

#include "CmpStd.h"

// The character of an IEC WSTRING. RTS_WCHAR is 16 bits on every host here, so both
// families share one type and IEC records hand their texts over without casts.
typedef RTS_WCHAR RTS_CWCHAR;

// Number of units before the terminator; 0 for null.
RTS_UI32 CMUtlwstrlen(const RTS_WCHAR* pwsz);
RTS_UI32 CMUtlcwstrlen(const RTS_CWCHAR* pwsz);

// Difference of the first unequal units (as unsigned 16-bit values), 0 when equal or
// when either text is null. The n-form compares at most n units, the first one always.
RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2);
RTS_I32 CMUtlcwstrcmp(const RTS_CWCHAR* pwsz1, const RTS_CWCHAR* pwsz2);
RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2, RTS_SIZE n);

// Copies at most destSize - 1 units and a 0 unit; a cut copy is ERR_BUFFERSIZE (the cut
// text is still there, terminated). ERR_PARAMETER for null pointers or destSize 0.
RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc);
RTS_RESULT CMUtlcwstrcpy(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc);

// Appends only when the whole source fits behind the text (with its terminator);
// otherwise nothing is appended and the result is ERR_PARAMETER, as for null pointers.
RTS_RESULT CMUtlwstrcat(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc);
RTS_RESULT CMUtlcwstrcat(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc);

// Copies at most min(n, destSize - 1) units and a 0 unit. ERR_OK when exactly n units were
// copied, ERR_FAILED when fewer (short source or full buffer). Null pointers: ERR_FAILED
// when n > 0, else ERR_OK; destSize 0 with a usable destination: ERR_PARAMETER.
RTS_RESULT CMUtlwstrncpy(RTS_WCHAR* pwszDest, RTS_SIZE destSize, const RTS_WCHAR* pwszSrc, RTS_SIZE n);
RTS_RESULT CMUtlcwstrncpy(RTS_CWCHAR* pwszDest, RTS_SIZE destSize, const RTS_CWCHAR* pwszSrc, RTS_SIZE n);

// ASCII letters only, in place; null is tolerated and returned.
RTS_WCHAR* CMUtlwtolower(RTS_WCHAR* pwsz);
RTS_CWCHAR* CMUtlcwtolower(RTS_CWCHAR* pwsz);
RTS_WCHAR* CMUtlwtoupper(RTS_WCHAR* pwsz);
RTS_CWCHAR* CMUtlcwtoupper(RTS_CWCHAR* pwsz);

// First unit equal to c; the terminator is never found. Null when absent or pwsz is null.
RTS_WCHAR* CMUtlwstrchr(const RTS_WCHAR* pwsz, RTS_WCHAR c);
RTS_CWCHAR* CMUtlcwstrchr(const RTS_CWCHAR* pwsz, RTS_CWCHAR c);

// 8-bit text in code page 1252 to 16-bit: bytes 0x80-0x9F through the code page (the five
// unassigned ones to themselves), all others to the unit of the same value. At most
// destSize - 1 units and a 0 unit; ERR_FAILED when the source did not fit completely;
// ERR_PARAMETER for null pointers or destSize 0.
RTS_RESULT CMUtlStrToW(const char* pszSrc, RTS_WCHAR* pwszDest, RTS_SIZE destSize);
RTS_RESULT CMUtlStrToCW(const char* pszSrc, RTS_CWCHAR* pwszDest, RTS_SIZE destSize);
// The inverse: the 32 code-page characters of bytes 0x80-0x9F back to their byte, every
// other unit to its low byte. At most destSize - 1 bytes and a NUL; ERR_FAILED when cut.
RTS_RESULT CMUtlWToStr(const RTS_WCHAR* pwszSrc, char* pszDest, RTS_SIZE destSize);
// Every unit to its low byte, without the code page; otherwise as CMUtlWToStr.
RTS_RESULT CMUtlCWToStr(const RTS_CWCHAR* pwszSrc, char* pszDest, RTS_SIZE destSize);

// UTF-8 <-> UTF-16. Sizes: srcSize in source units (bytes or 16-bit units), destSize in
// destination units. Conversion stops at a 0 in the source or after srcSize units; the
// output is terminated only when the source's end was not reached (pass a srcSize that
// includes the terminator to get a terminated result). Results: ERR_OK; ERR_PARAMETER for a
// null pointer or a size of 0; ERR_BUFFERSIZE when the output was cut;
// ERR_CONVERSION_INCOMPLETE (60) when invalid input was replaced by U+FFFD and nothing was cut.
RTS_RESULT CMUtlUtf8ToW(const char* pUtf8, RTS_UI32 srcSize, RTS_WCHAR* pwszDest, RTS_UI32 destSize);
RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR* pwszSrc, RTS_UI32 srcSize, char* pUtf8, RTS_UI32 destSize);
