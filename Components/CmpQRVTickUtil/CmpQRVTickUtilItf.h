// CmpQRVTickUtil: conversions between ticks of CmpQRVTick and micro- or nanoseconds. Every
// conversion works in double precision, truncates towards zero and saturates at 2^32 - 1.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVTickUtil = 0x4010;
inline constexpr RTS_UI16 TICKU_SUPPLIER_VERSION = 1;

RTS_UI32 TICKU_ConvertNSecToTick(RTS_UI32 ulNs);
RTS_UI32 TICKU_ConvertUSecToTick(RTS_UI32 ulUs);
RTS_UI32 TICKU_ConvertTickToNSec(RTS_UI32 ulTicks);
RTS_UI32 TICKU_ConvertTickToUSec(RTS_UI32 ulTicks);
// The ticks since the start tick (modulo 2^32, so across the counter's wrap), converted.
RTS_UI32 TICKU_GetElapsedTimeInNSec(RTS_UI32 ulStartTick);
RTS_UI32 TICKU_GetElapsedTimeInUSec(RTS_UI32 ulStartTick);
RTS_UI16 TICKU_GetSupplierVersion(RTS_BOOL bDummy);

extern "C" {
void ticku_convertnsectotick(ticku_convertnsectotick_struct* p);
void ticku_convertusectotick(ticku_convertusectotick_struct* p);
void ticku_convertticktonsec(ticku_convertticktonsec_struct* p);
void ticku_convertticktousec(ticku_convertticktousec_struct* p);
void ticku_getelapsedtimeinnsec(ticku_getelapsedtimeinnsec_struct* p);
void ticku_getelapsedtimeinusec(ticku_getelapsedtimeinusec_struct* p);
void ticku_getsupplierversion(ticku_getsupplierversion_struct* p);

RTS_RESULT CmpQRVTickUtil__Entry(ComponentEntryRecord* pRecord);
}
