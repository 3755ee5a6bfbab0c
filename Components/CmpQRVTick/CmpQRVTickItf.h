// CmpQRVTick: the libraries' monotonic tick counter (one tick is one millisecond: the runtime's
// 32-bit millisecond counter, which wraps) and the properties that describe a tick.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVTick = 0x4009;
inline constexpr RTS_UI16 TICKS_SUPPLIER_VERSION = 1;

// A tick lasts P2 / P3 x 10^-P1 seconds (Pn = property n); property 10 is the counter's largest
// value. Every other property answers 0.
inline constexpr RTS_UI16 TICKS_PROPERTY_EXPONENT = 1;
inline constexpr RTS_UI16 TICKS_PROPERTY_NUMERATOR = 2;
inline constexpr RTS_UI16 TICKS_PROPERTY_DENOMINATOR = 3;
inline constexpr RTS_UI16 TICKS_PROPERTY_MAX_TICK = 10;

RTS_UI32 TICKS_GetTick(RTS_BOOL bDummy);
RTS_UI32 TICKS_GetProperty(RTS_UI16 usProperty);
RTS_UI16 TICKS_GetSupplierVersion(RTS_BOOL bDummy);

extern "C" {
void ticks_gettick(ticks_gettick_struct* p);
void ticks_getproperty(ticks_getproperty_struct* p);
void ticks_getsupplierversion(ticks_getsupplierversion_struct* p);

RTS_RESULT CmpQRVTick__Entry(ComponentEntryRecord* pRecord);
}
