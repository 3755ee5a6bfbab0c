#include "SysSemProcessItf.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "PalSync.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

cmpframe::CmLink s_cm;

pal::NamedMutexHandle Mutex(RTS_HANDLE hSem) { return static_cast<pal::NamedMutexHandle>(hSem); }

}  // namespace

RTS_HANDLE SysSemProcessCreate(const char* pszName, RTS_RESULT* pResult) {
    if (pszName == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // The operating system's names are 16-bit: each byte becomes the character of its value.
    size_t length = std::strlen(pszName);
    std::unique_ptr<RTS_WCHAR[]> wideName(new (std::nothrow) RTS_WCHAR[length + 1]);
    if (!wideName) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    for (size_t i = 0; i < length; ++i) wideName[i] = static_cast<unsigned char>(pszName[i]);
    wideName[length] = 0;

    bool existed = false;
    pal::NamedMutexHandle mutex = pal::NamedMutexOpen(std::u16string_view(wideName.get(), length), &existed);
    if (mutex == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, existed ? ERR_DUPLICATE : ERR_OK);
    return mutex;
}

RTS_RESULT SysSemProcessDelete(RTS_HANDLE hSem) {
    if (hSem == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return pal::NamedMutexClose(Mutex(hSem)) == pal::CloseStatus::Ok ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemProcessEnter(RTS_HANDLE hSem, RTS_UI32 ulTimeout) {
    if (hSem == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    switch (pal::NamedMutexLock(Mutex(hSem), ulTimeout)) {
        case pal::WaitStatus::Ok:
        case pal::WaitStatus::Abandoned:
            return ERR_OK;
        case pal::WaitStatus::Timeout:
            return ERR_TIMEOUT;
        default:
            // Not entered: answering ERR_OK here would let the caller work without the lock.
            return ERR_FAILED;
    }
}

RTS_RESULT SysSemProcessLeave(RTS_HANDLE hSem) {
    if (hSem == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    return pal::NamedMutexUnlock(Mutex(hSem)) ? ERR_OK : ERR_FAILED;
}

namespace {

// The locks that IEC code created or opened, by id: a deleted, foreign or zero handle is refused
// and logged, never reaches a lock of the runtime or one another application opened since.
pal::HandleTable s_iecLocks({CMPID_SysSemProcess, "process lock", ERR_PARAMETER, ERR_INVALID_HANDLE,
                             pal::FinishWith<SysSemProcessDelete>},
                            LogAdd);

}  // namespace

extern "C" {

void syssemprocesscreate(syssemprocesscreate_struct* p) {
    // ERR_DUPLICATE (the lock existed) stays the result when the handle is made.
    p->SysSemProcessCreate = s_iecLocks.AddNative(SysSemProcessCreate(p->pszName, p->pResult), p->pResult);
}
// A lock deleted while another task waits to enter it goes when that wait has returned.
void syssemprocessdelete(syssemprocessdelete_struct* p) {
    pal::HandleUse use(s_iecLocks, "syssemprocessdelete", p->hSem);
    p->SysSemProcessDelete = use.Close(pal::HandleUse::Busy::Defer);
}
void syssemprocessenter(syssemprocessenter_struct* p) {
    pal::HandleUse use(s_iecLocks, "syssemprocessenter", p->hSem);
    p->SysSemProcessEnter = use ? SysSemProcessEnter(use.native(), p->ulTimeout) : use.refusal();
}
void syssemprocessleave(syssemprocessleave_struct* p) {
    pal::HandleUse use(s_iecLocks, "syssemprocessleave", p->hSem);
    p->SysSemProcessLeave = use ? SysSemProcessLeave(use.native()) : use.refusal();
}

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syssemprocesscreate, 0, CMP_VERSION_SysSemProcess),
    RTS_EXPORT_ROW(syssemprocessdelete, 0, CMP_VERSION_SysSemProcess),
    RTS_EXPORT_ROW(syssemprocessenter, 0, CMP_VERSION_SysSemProcess),
    RTS_EXPORT_ROW(syssemprocessleave, 0, CMP_VERSION_SysSemProcess),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysSemProcessCreate, 0, 0), RTS_EXPORT_ROW(SysSemProcessDelete, 0, 0),
    RTS_EXPORT_ROW(SysSemProcessEnter, 0, 0),  RTS_EXPORT_ROW(SysSemProcessLeave, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysSemProcess; }

}  // namespace

extern "C" RTS_RESULT SysSemProcess__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysSemProcess, ExportFunctions, GetVersion});
}
