// The IEC functions of CmpQRVCallback and both export tables.
#include "CmpQRVCallbackItf.h"

#include "QrvFrame.h"

#include <cstdint>

using qrvframe::IecBool;

// The class is a DINT in the record but 16 bits in a registration: a value beyond 16 bits would
// register for the class it wraps onto (0x1FFFF for every class). 16#FFFF stays "any".
extern "C" void cb_registercallback(cb_registercallback_struct* p) {
    // Without a record there is nowhere to put a result, so the call ends silently.
    if (p == nullptr) return;
    // The range joins the signed and the unsigned reading of 16 bits, -32768 to 65535. A class of
    // 40000 passes and is registered as -25536, which has the same bits.
    if (p->Class < INT16_MIN || p->Class > 0xFFFF) {
        qrvframe::Log(CMPID_CmpQRVCallback, LOG_WARNING, CB_ERR_INVALID,
                      "A callback for class %d is not registered: classes have 16 bits", static_cast<int>(p->Class));
        // CB_RegisterCallback reports its failures through the same helper, so a refused class
        // looks to the caller like any other failed registration.
        p->Result = qrvframe::Fail(p->pResult, CB_ERR_INVALID);
        return;
    }
    p->Result = CB_RegisterCallback(p->pFunction, p->EventArg, static_cast<RTS_I16>(p->Class), p->pResult);
}
// The second argument is the native call, written with the fields of the parameter record p.
// CB_CallFunctionByIndex ignores its last parameter, so Arg5 has no effect.
QRV_IEC_WRAPPER(cb_unregistercallback, CB_UnregisterCallback(p->hObject))
QRV_IEC_WRAPPER(cb_postevent, CB_PostEvent(p->Event, p->Class, p->Value))
QRV_IEC_WRAPPER(cb_sendevent, CB_SendEvent(p->Event, p->Class, p->Value))
QRV_IEC_WRAPPER(cb_callfunctionbyindex, CB_CallFunctionByIndex(p->pFunction, p->Arg1, p->Arg2, p->Arg3, p->Arg5))
QRV_IEC_WRAPPER(cb_ishandlevalid, IecBool(CB_IsHandleValid(p->hObject, p->pResult)))
QRV_IEC_WRAPPER(cb_gethandleofcallback, CB_GetHandleOfCallback(p->ulIndex, p->pResult))
QRV_IEC_WRAPPER(cb_getnumberactivecallbacks, CB_GetNumberActiveCallbacks())
QRV_IEC_WRAPPER(cb_getcallback, CB_GetCallback(p->hCallback, p->pInfo))
QRV_IEC_WRAPPER(cb_encodespec, CB_EncodeSpec(p->Event, p->Class))
QRV_IEC_WRAPPER(cb_decodeevent, CB_DecodeEvent(p->Spec))
QRV_IEC_WRAPPER(cb_decodeclass, CB_DecodeClass(p->Spec))
QRV_IEC_SUPPLIER_VERSION_WORD(cb_getsupplierversion, CB_GetSupplierVersion)

namespace cb {

#define CB_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0528)
// A const array is local to its source file by default. The extern lets CmpQRVCallback.cpp, which
// declares both tables without a size, link to it. The closing RTS_EXPORT_END row therefore has to
// stay last.
extern const ApiExportRow kIecTable[] = {
    CB_IEC_ROW(cb_registercallback),    CB_IEC_ROW(cb_unregistercallback),       CB_IEC_ROW(cb_postevent),
    CB_IEC_ROW(cb_sendevent),           CB_IEC_ROW(cb_callfunctionbyindex),      CB_IEC_ROW(cb_ishandlevalid),
    CB_IEC_ROW(cb_gethandleofcallback), CB_IEC_ROW(cb_getnumberactivecallbacks), CB_IEC_ROW(cb_getcallback),
    CB_IEC_ROW(cb_encodespec),          CB_IEC_ROW(cb_decodeevent),              CB_IEC_ROW(cb_decodeclass),
    CB_IEC_ROW(cb_getsupplierversion),
    RTS_EXPORT_END,
};
#undef CB_IEC_ROW

#define CB_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// Holds the same thirteen functions as the IEC table, in the same order, but with 0 where those
// rows carry a version. A new function needs a wrapper above and a row in both tables.
extern const ApiExportRow kNativeTable[] = {
    CB_NATIVE_ROW(CB_RegisterCallback),    CB_NATIVE_ROW(CB_UnregisterCallback),       CB_NATIVE_ROW(CB_PostEvent),
    CB_NATIVE_ROW(CB_SendEvent),           CB_NATIVE_ROW(CB_CallFunctionByIndex),      CB_NATIVE_ROW(CB_IsHandleValid),
    CB_NATIVE_ROW(CB_GetHandleOfCallback), CB_NATIVE_ROW(CB_GetNumberActiveCallbacks), CB_NATIVE_ROW(CB_GetCallback),
    CB_NATIVE_ROW(CB_EncodeSpec),          CB_NATIVE_ROW(CB_DecodeEvent),              CB_NATIVE_ROW(CB_DecodeClass),
    CB_NATIVE_ROW(CB_GetSupplierVersion),
    RTS_EXPORT_END,
};
#undef CB_NATIVE_ROW

}  // namespace cb
