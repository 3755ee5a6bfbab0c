// CmpQRVTickUtil: tick conversions with factors derived from the tick's properties.
#include "CmpQRVTickUtilItf.h"

#include "CmpQRVTickItf.h"
#include "QrvFrame.h"

#include <cmath>

namespace {


// Time units per tick from the properties: P2 x 10^(digits - P1) / P3, the power of ten taken
// with its exponent passed through single precision as the counter's makers did. Computed once.
double UnitsPerTick(int digits) {
    // Held as doubles, so that the subtraction and the division below are not done in integers.
    const double p1 = TICKS_GetProperty(TICKS_PROPERTY_EXPONENT);
    const double p2 = TICKS_GetProperty(TICKS_PROPERTY_NUMERATOR);
    const double p3 = TICKS_GetProperty(TICKS_PROPERTY_DENOMINATOR);
    const float exponent = static_cast<float>(digits - p1);
    // For nanoseconds 1 x 10^(9 - 1) / 100 = 1,000,000 per tick, for microseconds 1 x 10^(6 - 1) /
    // 100 = 1,000.
    return p2 * std::pow(10.0, static_cast<double>(exponent)) / p3;
}
double NsPerTick() {
    // Set at the first call and kept until the program ends, so a later change of the properties
    // would not reach it.
    static const double factor = UnitsPerTick(9);
    return factor;
}
double UsPerTick() {
    static const double factor = UnitsPerTick(6);
    return factor;
}

RTS_UI32 Saturate(double value) {
    // Written as a negated comparison so that NaN, which compares false with everything, also
    // gives 0.
    if (!(value > 0.0)) return 0;
    // Has to come before the cast: converting a double beyond the target's range is undefined in
    // C++.
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<RTS_UI32>(value);
}

// Unsigned subtraction carries over one wrap: from start 0xFFFFFFF0 to now 0x00000010 it gives
// 0x20, 32 ticks. A whole turn of the counter, about 49.7 days, is lost from the result.
RTS_UI32 Elapsed(RTS_UI32 ulStartTick) { return TICKS_GetTick(0) - ulStartTick; }

}  // namespace

// Parts of a tick are dropped: 999,999 ns gives 0 ticks and 1,999,999 ns gives 1.
RTS_UI32 TICKU_ConvertNSecToTick(RTS_UI32 ulNs) { return Saturate(ulNs / NsPerTick()); }
RTS_UI32 TICKU_ConvertUSecToTick(RTS_UI32 ulUs) { return Saturate(ulUs / UsPerTick()); }
// The product is a double, so it cannot wrap before Saturate sees it. 4,294 ticks still fit as
// 4,294,000,000 ns; from 4,295 ticks on the answer stays at the limit.
RTS_UI32 TICKU_ConvertTickToNSec(RTS_UI32 ulTicks) { return Saturate(ulTicks * NsPerTick()); }
RTS_UI32 TICKU_ConvertTickToUSec(RTS_UI32 ulTicks) { return Saturate(ulTicks * UsPerTick()); }
RTS_UI32 TICKU_GetElapsedTimeInNSec(RTS_UI32 ulStartTick) { return Saturate(Elapsed(ulStartTick) * NsPerTick()); }
// Reaches the limit after about 71.6 minutes, the nanosecond form after about 4.3 seconds.
RTS_UI32 TICKU_GetElapsedTimeInUSec(RTS_UI32 ulStartTick) { return Saturate(Elapsed(ulStartTick) * UsPerTick()); }
RTS_UI16 TICKU_GetSupplierVersion(RTS_BOOL) { return TICKU_SUPPLIER_VERSION; }

// The wrappers share the field name ulValue, but its meaning follows the function: a time, a tick
// count or, for the elapsed times, the start tick.
QRV_IEC_WRAPPER(ticku_convertnsectotick, TICKU_ConvertNSecToTick(p->ulValue))
QRV_IEC_WRAPPER(ticku_convertusectotick, TICKU_ConvertUSecToTick(p->ulValue))
QRV_IEC_WRAPPER(ticku_convertticktonsec, TICKU_ConvertTickToNSec(p->ulValue))
QRV_IEC_WRAPPER(ticku_convertticktousec, TICKU_ConvertTickToUSec(p->ulValue))
QRV_IEC_WRAPPER(ticku_getelapsedtimeinnsec, TICKU_GetElapsedTimeInNSec(p->ulValue))
QRV_IEC_WRAPPER(ticku_getelapsedtimeinusec, TICKU_GetElapsedTimeInUSec(p->ulValue))
QRV_IEC_SUPPLIER_VERSION(ticku_getsupplierversion, TICKU_GetSupplierVersion)

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(ticku_convertnsectotick, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_convertusectotick, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_convertticktonsec, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_convertticktousec, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_getelapsedtimeinnsec, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_getelapsedtimeinusec, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticku_getsupplierversion, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(TICKU_ConvertNSecToTick, 0, 0),
    RTS_EXPORT_ROW(TICKU_ConvertUSecToTick, 0, 0),
    RTS_EXPORT_ROW(TICKU_ConvertTickToNSec, 0, 0),
    RTS_EXPORT_ROW(TICKU_ConvertTickToUSec, 0, 0),
    RTS_EXPORT_ROW(TICKU_GetElapsedTimeInNSec, 0, 0),
    RTS_EXPORT_ROW(TICKU_GetElapsedTimeInUSec, 0, 0),
    RTS_EXPORT_ROW(TICKU_GetSupplierVersion, 0, 0),
    RTS_EXPORT_END,
};


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVTickUtil, CMPID_CmpQRVTickUtil, s_iecTable, s_nativeTable, cmpframe::IgnoreHook)
