// The floating-point engine of the IEC string formatter: its own reading of the conversions
// e, E, f, F, g and G, rounding half away from zero, at most 15 significant digits, fixed and
// scientific forms with thresholds of their own (scientific below 1e-4 and from 1e8 on, or for
// e and E), exponents of at least three digits, "INF", "-INF" and "NaN", and a REAL printed as
// an integer ("---" when it does not fit). Every character goes through one bounded put: the
// buffer's last byte gets the terminating zero, nothing is written past it.
#pragma once

#include "CmpStd.h"

#include <string>

// One parsed floating-point conversion.
struct STU_FloatSpec {
    RTS_I32 Width;      // kStuNoWidth: none given
    RTS_I32 Precision;  // digits after the point; 6 when none is given
    RTS_I32 Style;      // STU_STYLE_*
    bool Plus;
    bool Left;
    bool Zero;
};
inline constexpr RTS_I32 kStuNoWidth = 64;
inline constexpr RTS_I32 STU_STYLE_OTHER = 0;
inline constexpr RTS_I32 STU_STYLE_FIXED = 2;      // f F
inline constexpr RTS_I32 STU_STYLE_EXP_LOWER = 3;  // e
inline constexpr RTS_I32 STU_STYLE_EXP_UPPER = 4;  // E
inline constexpr RTS_I32 STU_STYLE_GEN_LOWER = 5;  // g
inline constexpr RTS_I32 STU_STYLE_GEN_UPPER = 6;  // G

// The longest value text the formatter makes (a STRING holds at most 65535 characters).
inline constexpr RTS_SIZE kStuMaxValueText = 65536;

// The format for the platform formatter with every field width and precision above what a buffer
// of bufferSize bytes can show cut to that: the platform formatter pads a width of 10^9 character
// by character, and all it writes past the buffer is dropped anyway. Doubled '%' and the text
// after them are left as they are.
std::string STU_BoundFieldWidths(const char* pszFormat, RTS_SIZE bufferSize);

// The output cursor of the bounded put.
struct STU_Cursor {
    char* pBuffer;
    RTS_SIZE left;   // bytes left, the terminator's included
    RTS_SIZE count;  // characters written
};

// The bounded put: the buffer's last byte receives the terminator, later puts write nothing.
void STU_Put(STU_Cursor* pCursor, char ch);
void STU_Terminate(STU_Cursor* pCursor);
// Copies format text: "%x" gives x ("%%" one percent sign); a closing '%' stays.
void STU_CopyLiteral(STU_Cursor* pCursor, const char* pBegin, const char* pEnd);
// Writes the format with its first floating-point conversion replaced by the value.
void STU_FormatFloat(char* pBuffer, RTS_SIZE bufferSize, const char* pszFormat, double value);
// The value as the integer of conversion d, i or u (the format holding exactly that one
// conversion), or "---" when it does not fit the conversion's range or the format is not so.
void STU_IntFromReal(double value, char conversion, char* pBuffer, RTS_SIZE bufferSize, const char* pszFormat);
// Reads the conversion behind a '%': TRUE for a floating-point one; *pConversion gets its
// character in every case.
bool STU_ScanConversion(const char* pszAfterPercent, char* pConversion);
bool STU_ParseFloatSpec(const char* pszAfterPercent, const char** ppEnd, STU_FloatSpec* pSpec);
RTS_SIZE STU_FloatToText(STU_Cursor* pCursor, double value, const STU_FloatSpec& spec);
