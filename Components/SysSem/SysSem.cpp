#include "SysSemItf.h"

#include "CmpFrame.h"
#include "PalHandles.h"
#include "PalSync.h"
#include "PalThread.h"

#include <new>

namespace {

cmpframe::CmLink s_cm;

// A handle is the address of the lock block; 0 and -1 never name one.
pal::RecursiveMutex* Lock(RTS_HANDLE hSem) {
    if (hSem == nullptr || hSem == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<pal::RecursiveMutex*>(hSem);
}

}  // namespace

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult) {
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

RTS_RESULT SysSemDelete(RTS_HANDLE hSem) {
    pal::RecursiveMutex* lock = Lock(hSem);
    if (lock == nullptr) return ERR_PARAMETER;
    // Freeing a lock another thread is inside would leave that thread on freed memory.
    if (!lock->Destroy()) return ERR_FAILED;
    delete lock;
    return ERR_OK;
}

RTS_RESULT SysSemEnter(RTS_HANDLE hSem) {
    pal::RecursiveMutex* lock = Lock(hSem);
    if (lock == nullptr) return ERR_PARAMETER;
    return lock->Lock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemLeave(RTS_HANDLE hSem) {
    pal::RecursiveMutex* lock = Lock(hSem);
    if (lock == nullptr) return ERR_PARAMETER;
    return lock->Unlock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemTry(RTS_HANDLE hSem) {
    pal::RecursiveMutex* lock = Lock(hSem);
    if (lock == nullptr) return ERR_PARAMETER;
    return lock->TryLock() ? ERR_OK : ERR_FAILED;
}

namespace {

using Busy = pal::HandleUse::Busy;

// A lock that another thread holds is not deleted: its handle stays. The levels the deleting
// thread holds itself were handed to its application's code uncounted (see ApplicationLockRow):
// each is taken back as it is left. Left by the delete as they were, they would lower the count
// of a runtime lock held around the application's code (a callback's), and the thread could then
// be ended inside that lock and leave it taken for good.
RTS_RESULT DeleteLock(void* pObject, RTS_UI32 /*kind*/, bool* pKeep) {
    if (pal::RecursiveMutex* lock = Lock(pObject)) {
        for (;;) {
            pal::ThreadLockTakenFromApplication();
            if (lock->Unlock()) continue;
            pal::ThreadLockHandedToApplication();
            break;
        }
    }
    const RTS_RESULT result = SysSemDelete(pObject);
    *pKeep = result != ERR_OK;
    return result;
}

// The locks that IEC code created, by id. Application code keeps handles in variables and may
// hand over one it deleted before, a foreign one or zero: such a handle is refused and logged,
// never used, and a lock is deleted only while no other IEC call uses it. SysSem starts before
// the logger: the first refusal looks for it.
pal::HandleTable s_iecSems({CMPID_SysSem, "lock", ERR_PARAMETER, ERR_INVALID_HANDLE, DeleteLock}, cmpframe::FindLogAdd,
                           &s_cm);

// The IEC functions that hand a lock to the application's code (enter, try) or take it back
// (leave). Each counts its own run (see pal::ThreadCallCounted). The caller reads the parameter
// block before and writes it after: a fault on a bad block, taken by the application's try frame,
// would otherwise leave the run counted, and every later stop of the task would be put off.
RTS_RESULT ApplicationLockRow(const char* row, RTS_HANDLE hSem, RTS_RESULT (*op)(RTS_HANDLE), bool takesBack) {
    pal::ThreadCallCounted call;
    if (takesBack) pal::ThreadLockTakenFromApplication();
    RTS_RESULT result;
    {
        pal::HandleUse use(s_iecSems, row, hSem);
        result = use ? op(use.native()) : use.refusal();
    }
    // Taken: the level is the application's now. A leave refused: the level taken back never was.
    if ((result == ERR_OK) != takesBack) pal::ThreadLockHandedToApplication();
    return result;
}

}  // namespace

extern "C" {

void syssemcreate(syssemcreate_struct* p) {
    p->SysSemCreate = s_iecSems.AddNative(SysSemCreate(p->pResult), p->pResult);
}
// Counted as the other lock rows are: an end asked for during the delete lands once the handle
// is closed, not with the lock half given up.
void syssemdelete(syssemdelete_struct* p) {
    const RTS_HANDLE hSem = p->hSem;
    RTS_RESULT result;
    {
        pal::ThreadCallCounted call;
        pal::HandleUse use(s_iecSems, "syssemdelete", hSem);
        result = use.Close(Busy::Refuse, ERR_FAILED);
    }
    p->SysSemDelete = result;
}
void syssementer(syssementer_struct* p) {
    p->SysSemEnter = ApplicationLockRow("syssementer", p->hSem, SysSemEnter, false);
}
void syssemleave(syssemleave_struct* p) {
    p->SysSemLeave = ApplicationLockRow("syssemleave", p->hSem, SysSemLeave, true);
}
void syssemtry(syssemtry_struct* p) {
    p->SysSemTry = ApplicationLockRow("syssemtry", p->hSem, SysSemTry, false);
}

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(syssemcreate, 0, CMP_VERSION_SysSem), RTS_EXPORT_ROW(syssemdelete, 0, CMP_VERSION_SysSem),
    RTS_EXPORT_ROW(syssementer, 0, CMP_VERSION_SysSem),  RTS_EXPORT_ROW(syssemleave, 0, CMP_VERSION_SysSem),
    RTS_EXPORT_ROW(syssemtry, 0, CMP_VERSION_SysSem),    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysSemCreate, 0, 0), RTS_EXPORT_ROW(SysSemDelete, 0, 0), RTS_EXPORT_ROW(SysSemEnter, 0, 0),
    RTS_EXPORT_ROW(SysSemLeave, 0, 0),  RTS_EXPORT_ROW(SysSemTry, 0, 0),    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysSem; }

}  // namespace

extern "C" RTS_RESULT SysSem__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysSem, ExportFunctions, GetVersion});
}
