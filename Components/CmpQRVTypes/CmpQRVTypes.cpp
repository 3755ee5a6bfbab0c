// CmpQRVTypes: the global task lock of IEC code and two placeholder exports.
#include "CmpQRVTypesItf.h"

#include "PalThread.h"
#include "QrvFrame.h"
#include "SysSemItf.h"

#include <atomic>

namespace {

std::atomic<RTS_HANDLE> s_taskLock{RTS_INVALID_HANDLE};
std::atomic<bool> s_lockFailureLogged{false};

// IEC code relies on the stored result 0, so a lock that cannot be taken is only logged, once.
void LogLockFailure(const char* pszWhat) {
    if (!s_lockFailureLogged.exchange(true)) {
        qrvframe::Log(CMPID_CmpQRVTypes, LOG_WARNING, ERR_NOT_INITIALIZED,
                      "%s: the global task lock exists only while the runtime runs", pszWhat);
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT3:
            if (s_taskLock.load() == RTS_INVALID_HANDLE) s_taskLock = SysSemCreate(nullptr);
            s_lockFailureLogged = false;
            break;
        case CH_EXIT3: {
            RTS_HANDLE h = s_taskLock.exchange(RTS_INVALID_HANDLE);
            if (h != RTS_INVALID_HANDLE) SysSemDelete(h);
            break;
        }
        default:
            break;
    }
    return ERR_OK;
}

}  // namespace

RTS_UI16 QRV_GetSupplierVersion(RTS_BOOL) { return QRV_TYPES_SUPPLIER_VERSION; }

RTS_UI32 QRV_Dummy(RTS_UI32 ulValue, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    return ulValue;
}

RTS_UI32 QRV_Dummy2(void) { return 0; }

RTS_RESULT QRV_TaskLock(void) {
    RTS_HANDLE h = s_taskLock.load();
    return h == RTS_INVALID_HANDLE ? ERR_FAILED : SysSemEnter(h);
}

RTS_RESULT QRV_TaskUnlock(void) {
    RTS_HANDLE h = s_taskLock.load();
    return h == RTS_INVALID_HANDLE ? ERR_FAILED : SysSemLeave(h);
}

extern "C" {

// The lock is held across the application's code between the two calls (see
// pal::ThreadLockHandedToApplication). The parameter block is written before the counted run: a
// fault on a bad block, taken by the application's try frame, would otherwise leave the run
// counted (every later stop of the task put off) and, here, the lock taken.
void qrv_tasklock(qrv_tasklock_struct* p) {
    if (p == nullptr) return;
    p->Result = 0;
    pal::ThreadCallCounted call;
    if (QRV_TaskLock() == ERR_OK) {
        pal::ThreadLockHandedToApplication();
    } else {
        LogLockFailure("qrv_tasklock");
    }
}

void qrv_taskunlock(qrv_taskunlock_struct* p) {
    if (p == nullptr) return;
    p->Result = 0;
    pal::ThreadCallCounted call;
    pal::ThreadLockTakenFromApplication();
    if (QRV_TaskUnlock() != ERR_OK) {
        pal::ThreadLockHandedToApplication();
        LogLockFailure("qrv_taskunlock");
    }
}

void qrv_resmanincharge(qrv_resmanincharge_struct* p) {
    if (p != nullptr) p->Result = 0;
}

}  // extern "C"

QRV_IEC_SUPPLIER_VERSION(qrv_getsupplierversion, QRV_GetSupplierVersion)

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(qrv_tasklock, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(qrv_taskunlock, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(qrv_resmanincharge, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_ROW(qrv_getsupplierversion, 0, qrvframe::kIecVersion_0500),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(QRV_GetSupplierVersion, 0, 0),
    RTS_EXPORT_ROW(QRV_Dummy, 0, 0),
    RTS_EXPORT_ROW(QRV_Dummy2, 0, 0),
    RTS_EXPORT_END,
};


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVTypes, CMPID_CmpQRVTypes, s_iecTable, s_nativeTable, HookFunction)
