// CmpIecStringUtils: one IEC value of any elementary type printed into a STRING (stusprintf) or
// WSTRING (stusprintfw) buffer with a printf-style format from IEC code.
//
// The format is read here, never handed to the platform formatter as it stands: exactly one
// conversion that fits the value's type class (d i u x X o c for integers, s for texts, with the
// length modifier the value needs) reaches the formatter with the value; any further
// conversion, %n, a '*' width or precision and a conversion that does not fit print as text.
// Floating-point values go through the component's own engine (StuFloatFormat.h), 64-bit
// integers and the binary form through code of this component. A result that overran a
// stusprintfw buffer is logged and raised as exception 0x103 in the calling task.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpIecStringUtils = 0x7F;
inline constexpr const char* STU_COMPONENT_NAME = "CmpIecStringUtils";
inline constexpr RTS_UI32 STU_EXCEPTION_BUFFER_OVERFLOW = 0x103;

inline constexpr RTS_I16 STU_RESULT_OK = 0;
inline constexpr RTS_I16 STU_RESULT_INVALID_FORMAT = 1;
inline constexpr RTS_I16 STU_RESULT_MISSING = 2;
inline constexpr RTS_I16 STU_RESULT_TOO_SMALL = 6;

extern "C" void stusprintf(STU_PrintfParams* p);
extern "C" void stusprintfw(STU_PrintfParams* p);

// The value formatted as stusprintf does into an 8-bit buffer (no overflow check).
void STU_Format8(const char* pszFormat, const void* pValue, RTS_I32 typeClass, bool wide, char* pBuffer,
                 RTS_SIZE bufferSize);

extern "C" RTS_RESULT CmpIecStringUtils__Entry(ComponentEntryRecord* pRecord);
