// I/O ports: not available on this platform.
#include "SysPortPrivate.h"

#include "CmpFrame.h"

namespace {

// Answers every port access with ERR_NOT_IMPLEMENTED while still taking part in the component life
// cycle. The lowercase IEC functions unpack a parameter record, call the native function and store
// its return value in the record. SysPort__Entry gives the export, version and hook callbacks to
// the frame together with s_cm, and ExportFunctions registers both tables through that same link.
cmpframe::CmLink s_cm;

}  // namespace

RTS_UI8 SysPortIn(RTS_UI32, RTS_RESULT* pResult) {
    // The 0 returned below is not a port value; only this result tells the caller that nothing was
    // read.
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}
RTS_UI16 SysPortInW(RTS_UI32, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}
RTS_UI32 SysPortInD(RTS_UI32, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}
RTS_RESULT SysPortOut(RTS_UI32, RTS_UI8) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysPortOutW(RTS_UI32, RTS_UI16) { return ERR_NOT_IMPLEMENTED; }
RTS_RESULT SysPortOutD(RTS_UI32, RTS_UI32) { return ERR_NOT_IMPLEMENTED; }

extern "C" {

// The record itself must exist, while the pResult inside it may be null.
void sysportin(sysportin_struct* p) { p->SysPortIn = SysPortIn(p->ulPort, p->pResult); }
void sysportinw(sysportinw_struct* p) { p->SysPortInW = SysPortInW(p->ulPort, p->pResult); }
void sysportind(sysportind_struct* p) { p->SysPortInD = SysPortInD(p->ulPort, p->pResult); }
void sysportout(sysportout_struct* p) { p->SysPortOut = SysPortOut(p->ulPort, p->byValue); }
void sysportoutw(sysportoutw_struct* p) { p->SysPortOutW = SysPortOutW(p->ulPort, p->usValue); }
void sysportoutd(sysportoutd_struct* p) { p->SysPortOutD = SysPortOutD(p->ulPort, p->ulValue); }

}  // extern "C"

namespace {

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        // The result is passed on, so without the driver this hook fails, although no port
        // function uses the handle.
        case CH_PREINIT: return sysport::SysPortOpenDevice_();
        case CH_POSTEXIT: return sysport::SysPortCloseDevice_();
        default: return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysportin, 0, SYSPORT_IEC_VERSION),   RTS_EXPORT_ROW(sysportinw, 0, SYSPORT_IEC_VERSION),
    RTS_EXPORT_ROW(sysportind, 0, SYSPORT_IEC_VERSION),  RTS_EXPORT_ROW(sysportout, 0, SYSPORT_IEC_VERSION),
    RTS_EXPORT_ROW(sysportoutw, 0, SYSPORT_IEC_VERSION), RTS_EXPORT_ROW(sysportoutd, 0, SYSPORT_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysPortIn, 0, 0),   RTS_EXPORT_ROW(SysPortInW, 0, 0),  RTS_EXPORT_ROW(SysPortInD, 0, 0),
    RTS_EXPORT_ROW(SysPortOut, 0, 0),  RTS_EXPORT_ROW(SysPortOutW, 0, 0), RTS_EXPORT_ROW(SysPortOutD, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysPort; }

}  // namespace

extern "C" RTS_RESULT SysPort__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysPort, ExportFunctions, GetVersion, HookFunction});
}
