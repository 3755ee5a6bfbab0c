#include "SysSemItf.h"

#include "CmpFrame.h"
#include "PalSync.h"

#include <mutex>
#include <new>
#include <unordered_map>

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

// The locks that IEC code created, with the IEC calls using each. Application code keeps handles
// in variables and may hand over one it deleted before, a foreign one or zero: such a handle is
// refused and logged, never used. A lock is deleted only while no other IEC call uses it.
std::mutex s_iecLock;
std::unordered_map<RTS_HANDLE, RTS_UI32> s_iecSems;

using PFLogAdd = RTS_RESULT (*)(RTS_HANDLE, RTS_UI32, RTS_I32, RTS_RESULT, RTS_I32, const char*, ...);

// Logged once for as long as the same handle keeps coming (a task may call with it every cycle).
RTS_RESULT Refuse(const char* pszFunction, RTS_HANDLE hSem) {
    static bool s_anyRefused = false;
    static RTS_HANDLE s_lastRefused = nullptr;
    const RTS_RESULT result = hSem == nullptr || hSem == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_INVALID_HANDLE;
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(s_iecLock);
        first = !s_anyRefused || s_lastRefused != hSem;
        s_anyRefused = true;
        s_lastRefused = hSem;
    }
    PFLogAdd log = nullptr;
    if (first) s_cm.BindOptional("LogAdd", log);
    if (log != nullptr) {
        log(nullptr, CMPID_SysSem, LOG_ERROR, result, 0, "%s called with <handle>%p</handle>, which names no lock",
            pszFunction, hSem);
    }
    return result;
}

// One IEC call's use of a handle: empty when the handle names no lock created by IEC code.
class IecUse {
public:
    explicit IecUse(RTS_HANDLE hSem) {
        std::lock_guard<std::mutex> guard(s_iecLock);
        auto it = s_iecSems.find(hSem);
        if (it == s_iecSems.end()) return;
        ++it->second;
        hSem_ = hSem;
    }
    ~IecUse() {
        if (hSem_ == nullptr) return;
        std::lock_guard<std::mutex> guard(s_iecLock);
        auto it = s_iecSems.find(hSem_);
        if (it != s_iecSems.end()) --it->second;
    }
    IecUse(const IecUse&) = delete;
    IecUse& operator=(const IecUse&) = delete;
    explicit operator bool() const { return hSem_ != nullptr; }

    // Deletes the lock unless another IEC call uses it or a thread holds it.
    RTS_RESULT Delete() {
        std::lock_guard<std::mutex> guard(s_iecLock);
        auto it = s_iecSems.find(hSem_);
        if (it == s_iecSems.end() || it->second != 1) return ERR_FAILED;
        const RTS_RESULT result = SysSemDelete(hSem_);
        if (result == ERR_OK) {
            s_iecSems.erase(it);
            hSem_ = nullptr;
        }
        return result;
    }

private:
    RTS_HANDLE hSem_ = nullptr;
};

}  // namespace

extern "C" {

void syssemcreate(syssemcreate_struct* p) {
    p->SysSemCreate = SysSemCreate(p->pResult);
    if (p->SysSemCreate == RTS_INVALID_HANDLE) return;
    std::lock_guard<std::mutex> guard(s_iecLock);
    s_iecSems[p->SysSemCreate] = 0;
}
void syssemdelete(syssemdelete_struct* p) {
    IecUse use(p->hSem);
    p->SysSemDelete = use ? use.Delete() : Refuse("syssemdelete", p->hSem);
}
void syssementer(syssementer_struct* p) {
    IecUse use(p->hSem);
    p->SysSemEnter = use ? SysSemEnter(p->hSem) : Refuse("syssementer", p->hSem);
}
void syssemleave(syssemleave_struct* p) {
    IecUse use(p->hSem);
    p->SysSemLeave = use ? SysSemLeave(p->hSem) : Refuse("syssemleave", p->hSem);
}
void syssemtry(syssemtry_struct* p) {
    IecUse use(p->hSem);
    p->SysSemTry = use ? SysSemTry(p->hSem) : Refuse("syssemtry", p->hSem);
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
