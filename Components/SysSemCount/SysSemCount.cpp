/*
 * Wraps the platform layer's counting semaphores as runtime handles: Delete, Enter and Leave first
 * turn away null and RTS_INVALID_HANDLE, pass the handle on by a plain cast and map the platform's
 * status to an RTS_RESULT. No table of handles is kept here, so a stale handle is recognised only
 * by the platform layer. The entry function fills the component record; its ExportFunctions then
 * registers both tables through s_cm.
 */
#include "SysSemCountItf.h"

#include "CmpFrame.h"
#include "PalSync.h"

namespace {

cmpframe::CmLink s_cm;

bool IsInvalid(RTS_HANDLE hSem) { return hSem == nullptr || hSem == RTS_INVALID_HANDLE; }

pal::SemaphoreHandle Sem(RTS_HANDLE hSem) { return static_cast<pal::SemaphoreHandle>(hSem); }

}  // namespace

RTS_HANDLE SysSemCountCreate(RTS_UI32 ulInitialCount, RTS_RESULT* pResult) {
    pal::SemaphoreHandle sem = pal::SemaphoreCreate(ulInitialCount, SYSSEMCOUNT_MAX_COUNT);
    if (sem == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return sem;
}

RTS_RESULT SysSemCountDelete(RTS_HANDLE hSem) {
    if (IsInvalid(hSem)) return ERR_INVALID_HANDLE;
    return pal::SemaphoreClose(Sem(hSem)) == pal::CloseStatus::Ok ? ERR_OK : ERR_INVALID_HANDLE;
}

RTS_RESULT SysSemCountEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeout) {
    if (IsInvalid(hSem)) return ERR_INVALID_HANDLE;
    switch (pal::SemaphoreWait(Sem(hSem), ulTimeout)) {
        case pal::WaitStatus::Ok:
            return ERR_OK;
        case pal::WaitStatus::Timeout:
            return ERR_TIMEOUT;
        // A deleted handle ends here as well: IsInvalid lets it pass and the wait refuses it. The
        // answer is then ERR_FAILED, while SysSemCountDelete gives ERR_INVALID_HANDLE for the same
        // handle.
        default:
            return ERR_FAILED;
    }
}

RTS_RESULT SysSemCountLeave(RTS_HANDLE hSem) {
    if (IsInvalid(hSem)) return ERR_INVALID_HANDLE;
    return pal::SemaphorePost(Sem(hSem)) == pal::PostStatus::Ok ? ERR_OK : ERR_FAILED;
}

namespace {

// No IEC-callable functions: the table is empty but is offered all the same.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysSemCountCreate, 0, 0), RTS_EXPORT_ROW(SysSemCountDelete, 0, 0),
    RTS_EXPORT_ROW(SysSemCountEnter, 0, 0),  RTS_EXPORT_ROW(SysSemCountLeave, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysSemCount; }

}  // namespace

extern "C" RTS_RESULT SysSemCount__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysSemCount, ExportFunctions, GetVersion});
}
