// The IEC functions of CmpQRVSdoClient, both export tables and the component's entry.
#include "CmpQRVSdoClientPrivate.h"

#include "CmpSettingsItf.h"

// Binds IEC calls to the SDO and NODESET functions. Each wrapper passes fields of its IEC
// parameter record on to one of these functions, so the protocol and set logic stay out of this
// layer. The two tables list the IEC and the native functions by name, and the library entry takes
// both together with the hook that loads the one setting.
QRV_IEC_WRAPPER(sdo_write2, SDO_Write2(p->pRequest, 0))
QRV_IEC_WRAPPER(sdo_read2, SDO_Read2(p->pRequest, 0))
QRV_IEC_WRAPPER(sdo_write, SDO_Write(p->pRequest))
QRV_IEC_WRAPPER(sdo_read, SDO_Read(p->pRequest))

extern "C" {
void nodeset__fb_init(nodeset__fb_init_struct* p) {
    if (p != nullptr) NODESET_Init(p->pInstance, p->ThreadSafe);
}
// Empty, so a reinit leaves the set's nodes, limit and lock handle as they are.
void nodeset__fb_reinit(nodeset__fb_reinit_struct*) {}
void nodeset__main(nodeset__main_struct*) {}
// The exit deletes the lock only if this very instance made it.
void nodeset__fb_exit(nodeset__fb_exit_struct* p) {
    if (p != nullptr) NODESET_Exit(p->pInstance);
}
}
QRV_IEC_WRAPPER(nodeset__activate, NODESET_Activate(p->pInstance, p->Node))
QRV_IEC_WRAPPER(nodeset__deactivate, NODESET_Deactivate(p->pInstance, p->Node))
QRV_IEC_WRAPPER(nodeset__isactive, NODESET_IsActive(p->pInstance, p->Node))

namespace {

#define SDO_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersionAny)
const ApiExportRow s_iecTable[] = {
    SDO_IEC_ROW(sdo_write2),         SDO_IEC_ROW(sdo_read2),      SDO_IEC_ROW(sdo_write),
    SDO_IEC_ROW(sdo_read),           SDO_IEC_ROW(nodeset__fb_init), SDO_IEC_ROW(nodeset__fb_reinit),
    SDO_IEC_ROW(nodeset__main),      SDO_IEC_ROW(nodeset__fb_exit), SDO_IEC_ROW(nodeset__activate),
    SDO_IEC_ROW(nodeset__deactivate), SDO_IEC_ROW(nodeset__isactive),
    RTS_EXPORT_END,
};
#define SDO_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// SDO_WriteEx and SDO_ReadEx appear only here and have no IEC row.
const ApiExportRow s_nativeTable[] = {
    SDO_NATIVE_ROW(SDO_Write2), SDO_NATIVE_ROW(SDO_Read2),  SDO_NATIVE_ROW(SDO_WriteEx),
    SDO_NATIVE_ROW(SDO_ReadEx), SDO_NATIVE_ROW(SDO_Write),  SDO_NATIVE_ROW(SDO_Read),
    RTS_EXPORT_END,
};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) {
        RTS_I32 value = 0;
        SettgGetIntValue(SDO_COMPONENT_NAME, "MaxSegmentsPerCycle", &value, 0, 0);
        // A negative setting becomes 0; cast directly, -1 would turn into 4294967295 segments.
        sdoclient::g_maxSegmentsPerCycle = value > 0 ? static_cast<RTS_UI32>(value) : 0;
    }
    return ERR_OK;
}

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVSdoClient, CMPID_CmpQRVSdoClient, s_iecTable, s_nativeTable, HookFunction)
