// The common types of the IEC support libraries and the small component CmpQRVTypes: the global
// task lock that IEC code takes and releases explicitly, and two placeholder exports.
//
// QRV_RESULT and QRV_HANDLE are declared with the libraries' IEC records (IecAbiQrv.h); the
// frame every library is built on stands in QrvFrame.h.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVTypes = 0x4006;
inline constexpr RTS_UI16 QRV_TYPES_SUPPLIER_VERSION = 1;

// Native functions
RTS_UI16 QRV_GetSupplierVersion(RTS_BOOL bDummy);
// Writes 0 through pResult (when given) and returns the value unchanged.
RTS_UI32 QRV_Dummy(RTS_UI32 ulValue, QRV_RESULT* pResult);
RTS_UI32 QRV_Dummy2(void);

// The global task lock: exists from CH_INIT3 to CH_EXIT3; recursive on one thread. ERR_FAILED
// outside that time.
RTS_RESULT QRV_TaskLock(void);
RTS_RESULT QRV_TaskUnlock(void);

extern "C" {
void qrv_tasklock(qrv_tasklock_struct* p);
void qrv_taskunlock(qrv_taskunlock_struct* p);
void qrv_resmanincharge(qrv_resmanincharge_struct* p);
void qrv_getsupplierversion(qrv_getsupplierversion_struct* p);

RTS_RESULT CmpQRVTypes__Entry(ComponentEntryRecord* pRecord);
}
