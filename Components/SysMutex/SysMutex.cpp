// The common lock under a second set of names: the same object as a SysSem lock, with the
// invalid handle answered ERR_INVALID_HANDLE.
#include "SysMutexItf.h"

#include "CmpFrame.h"
#include "SysSemItf.h"

namespace {

cmpframe::CmLink s_cm;

bool IsInvalid(RTS_HANDLE hMutex) { return hMutex == nullptr || hMutex == RTS_INVALID_HANDLE; }

}  // namespace

RTS_HANDLE SysMutexCreate(RTS_RESULT* pResult) { return SysSemCreate(pResult); }

RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex) {
    if (hMutex == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    // Callers may hand over a handle of 0; as with freeing a null block, there is nothing to do.
    if (hMutex == nullptr) return ERR_OK;
    return SysSemDelete(hMutex);
}

RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex) { return IsInvalid(hMutex) ? ERR_INVALID_HANDLE : SysSemEnter(hMutex); }

RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex) { return IsInvalid(hMutex) ? ERR_INVALID_HANDLE : SysSemLeave(hMutex); }

RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex) { return IsInvalid(hMutex) ? ERR_INVALID_HANDLE : SysSemTry(hMutex); }

namespace {

// No IEC-callable functions: the table is empty but is offered all the same.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysMutexCreate, 0, 0), RTS_EXPORT_ROW(SysMutexDelete, 0, 0),
    RTS_EXPORT_ROW(SysMutexEnter, 0, 0),  RTS_EXPORT_ROW(SysMutexLeave, 0, 0),
    RTS_EXPORT_ROW(SysMutexTryEnter, 0, 0), RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysMutex; }

}  // namespace

extern "C" RTS_RESULT SysMutex__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysMutex, ExportFunctions, GetVersion});
}
