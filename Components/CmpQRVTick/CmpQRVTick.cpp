// CmpQRVTick: the tick counter and its properties.
#include "CmpQRVTickItf.h"

#include "QrvFrame.h"
#include "SysTimeItf.h"

namespace {
}

RTS_UI32 TICKS_GetTick(RTS_BOOL) { return SysTimeGetMs(); }

// The three factors give 1 / 100 x 10^-1 = 0.001 seconds, which has to agree with the millisecond
// counter that TICKS_GetTick returns; change one without the other and conversions built on them
// go wrong.
RTS_UI32 TICKS_GetProperty(RTS_UI16 usProperty) {
    switch (usProperty) {
        case TICKS_PROPERTY_EXPONENT: return 1;
        case TICKS_PROPERTY_NUMERATOR: return 1;
        case TICKS_PROPERTY_DENOMINATOR: return 100;
        // The full 32-bit range, so unsigned subtraction of two ticks stays right when the counter
        // passes from this value to 0.
        case TICKS_PROPERTY_MAX_TICK: return 0xFFFFFFFFu;
        default: return 0;
    }
}

RTS_UI16 TICKS_GetSupplierVersion(RTS_BOOL) { return TICKS_SUPPLIER_VERSION; }

// The caller's dummy is handed on, but TICKS_GetTick ignores it.
QRV_IEC_WRAPPER(ticks_gettick, TICKS_GetTick(p->bDummy))
QRV_IEC_WRAPPER(ticks_getproperty, TICKS_GetProperty(p->usProperty))
QRV_IEC_SUPPLIER_VERSION(ticks_getsupplierversion, TICKS_GetSupplierVersion)

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(ticks_gettick, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticks_getproperty, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(ticks_getsupplierversion, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(TICKS_GetTick, 0, 0),
    RTS_EXPORT_ROW(TICKS_GetProperty, 0, 0),
    RTS_EXPORT_ROW(TICKS_GetSupplierVersion, 0, 0),
    RTS_EXPORT_END,
};


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVTick, CMPID_CmpQRVTick, s_iecTable, s_nativeTable, cmpframe::IgnoreHook)
