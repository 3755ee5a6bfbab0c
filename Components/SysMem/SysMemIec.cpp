// IEC-callable functions, the export tables and the component entry.
#include "SysMemItf.h"

#include "CmpFrame.h"

#include <cstring>

extern "C" {

// The wrappers share one pattern: the caller passes a single record, its fields become the
// arguments, and the return value goes into the last field. pResult is handed on as it is, so the
// native function writes the status straight to the caller's variable; for size 0 that variable
// stays untouched.
void sysmemallocdata(sysmemallocdata_struct* p) {
    p->SysMemAllocData = SysMemAllocData(p->pszComponentName, p->ulSize, p->pResult);
}
// pMemory in the record is not updated, so callers must take the block's address from the result
// field.
void sysmemreallocdata(sysmemreallocdata_struct* p) {
    p->SysMemReallocData = SysMemReallocData(p->pszComponentName, p->pMemory, p->ulSize, p->pResult);
}
void sysmemfreedata(sysmemfreedata_struct* p) { p->SysMemFreeData = SysMemFreeData(p->pszComponentName, p->pMemory); }
void sysmemallocarea(sysmemallocarea_struct* p) {
    p->SysMemAllocArea = SysMemAllocArea(p->pszComponentName, p->usType, p->ulSize, p->pResult);
}
void sysmemfreearea(sysmemfreearea_struct* p) { p->SysMemFreeArea = SysMemFreeArea(p->pszComponentName, p->pMemory); }
void sysmemalloccode(sysmemalloccode_struct* p) {
    p->SysMemAllocCode = SysMemAllocCode(p->pszComponentName, p->ulSize, p->pResult);
}
void sysmemfreecode(sysmemfreecode_struct* p) { p->SysMemFreeCode = SysMemFreeCode(p->pszComponentName, p->pCode); }
void sysmemisvalidpointer(sysmemisvalidpointer_struct* p) {
    p->SysMemIsValidPointer = SysMemIsValidPointer(p->pAddress, p->ulSize, p->bWrite);
}
void sysmemswap(sysmemswap_struct* p) { p->SysMemSwap = SysMemSwap(p->pBuffer, p->ulSize, p->iCount); }
// Answers the number of bytes handled, so three elements of 4 bytes give 12, or -1 for refused
// arguments.
void sysmemforceswap(sysmemforceswap_struct* p) {
    p->SysMemForceSwap = SysMemForceSwap(p->pBuffer, p->ulSize, p->iCount);
}
void sysmemgetcurrentheapsize(sysmemgetcurrentheapsize_struct* p) {
    p->SysMemGetCurrentHeapSize = SysMemGetCurrentHeapSize(p->pResult);
}
// As memcpy requires, the two ranges must not overlap; sysmemmove is the one for overlapping
// ranges.
void sysmemcpy(sysmemcpy_struct* p) { p->SysMemCpy = memcpy(p->pDest, p->pSrc, p->ulCount); }
void sysmemmove(sysmemmove_struct* p) { p->SysMemMove = memmove(p->pDest, p->pSrc, p->ulCount); }
// Only the sign of the result, or its being 0, has a meaning.
void sysmemcmp(sysmemcmp_struct* p) { p->SysMemCmp = memcmp(p->pBuffer1, p->pBuffer2, p->ulCount); }
// The mask keeps the low byte: 0x1FF and -1 both fill with 0xFF.
void sysmemset(sysmemset_struct* p) { p->SysMemSet = memset(p->pDest, p->iValue & 0xFF, p->ulCount); }

}  // extern "C"

namespace {

// Shared by SysMem__Entry, which passes it to FillEntry, and ExportFunctions, which registers
// through it, so the entry has to run first.
cmpframe::CmLink s_cm;

// The end row must stay last. A new wrapper needs a row here before IEC code can find it.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysmemallocdata, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemreallocdata, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemfreedata, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemallocarea, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemfreearea, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemalloccode, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemfreecode, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemisvalidpointer, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemswap, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemforceswap, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemgetcurrentheapsize, 0xFA1C1A89, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemcpy, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemmove, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemcmp, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_ROW(sysmemset, 0, SYSMEM_IEC_VERSION),
    RTS_EXPORT_END,
};

// Not a mirror of the IEC table: SysMemProtectCode is offered to native callers only, while the
// copy, move, compare and set functions have no native row.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysMemAllocData, 0, 0),
    RTS_EXPORT_ROW(SysMemReallocData, 0, 0),
    RTS_EXPORT_ROW(SysMemFreeData, 0, 0),
    RTS_EXPORT_ROW(SysMemAllocArea, 0, 0),
    RTS_EXPORT_ROW(SysMemFreeArea, 0, 0),
    RTS_EXPORT_ROW(SysMemAllocCode, 0, 0),
    RTS_EXPORT_ROW(SysMemFreeCode, 0, 0),
    RTS_EXPORT_ROW(SysMemProtectCode, 0, 0),
    RTS_EXPORT_ROW(SysMemIsValidPointer, 0, 0),
    RTS_EXPORT_ROW(SysMemSwap, 0, 0),
    RTS_EXPORT_ROW(SysMemForceSwap, 0, 0),
    RTS_EXPORT_ROW(SysMemGetCurrentHeapSize, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysMem; }

}  // namespace

// Hands the component's id, export and version functions to FillEntry; the exports themselves are
// registered when ExportFunctions is called.
extern "C" RTS_RESULT SysMem__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysMem, ExportFunctions, GetVersion});
}
