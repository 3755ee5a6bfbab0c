#include "SysMutexItf.h"

#include "CmpFrame.h"
#include "PalSync.h"

#include <new>

namespace {

cmpframe::CmLink s_cm;

pal::RecursiveMutex* Lock(RTS_HANDLE hMutex) {
    if (hMutex == nullptr || hMutex == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<pal::RecursiveMutex*>(hMutex);
}

}  // namespace

RTS_HANDLE SysMutexCreate(RTS_RESULT* pResult) {
    auto* lock = new (std::nothrow) pal::RecursiveMutex();
    if (lock == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    if (!lock->Init()) {
        delete lock;
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return lock;
}

RTS_RESULT SysMutexDelete(RTS_HANDLE hMutex) {
    if (hMutex == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    // Callers may hand over a handle of 0; as with freeing a null block, there is nothing to do.
    if (hMutex == nullptr) return ERR_OK;
    auto* lock = static_cast<pal::RecursiveMutex*>(hMutex);
    if (!lock->Destroy()) return ERR_FAILED;
    delete lock;
    return ERR_OK;
}

RTS_RESULT SysMutexEnter(RTS_HANDLE hMutex) {
    pal::RecursiveMutex* lock = Lock(hMutex);
    if (lock == nullptr) return ERR_INVALID_HANDLE;
    return lock->Lock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysMutexLeave(RTS_HANDLE hMutex) {
    pal::RecursiveMutex* lock = Lock(hMutex);
    if (lock == nullptr) return ERR_INVALID_HANDLE;
    return lock->Unlock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysMutexTryEnter(RTS_HANDLE hMutex) {
    pal::RecursiveMutex* lock = Lock(hMutex);
    if (lock == nullptr) return ERR_INVALID_HANDLE;
    return lock->TryLock() ? ERR_OK : ERR_FAILED;
}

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
