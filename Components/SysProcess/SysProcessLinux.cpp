// The operating-system side of SysProcess: process records over the platform's child
// processes (posix_spawn with an argument vector, suspended start, SIGCONT, SIGKILL, waitpid).
#include "SysProcessPrivate.h"

#include "PalProcess.h"
#include "PalThread.h"
#include "SysMemItf.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

static_assert(pal::kProcessStillActive == SYSPROCESS_STILL_ACTIVE);

namespace {

// A record and the child it owns; freed when the last user lets go of it.
struct Holder {
    SysProcessRecord* record = nullptr;
    ~Holder() {
        if (!record->bIsCurrent) delete static_cast<pal::ChildProcess*>(record->hProcess);
        SysMemFreeData(SYSPROCESS_COMPONENT_NAME, record);
    }
};

// Every record handed out and not yet freed, by the id that is its handle. Handles come back
// from IEC code: one that is not listed here (never issued, or already freed by a terminate) is
// refused. Ids never repeat, so a stale handle never reaches the record of a later process that
// got the same memory; and a record freed by one task while another still works on it lives on
// until that other task is done.
pal::CountedLock<std::mutex> s_lock;
std::unordered_map<RTS_UINTPTR, std::shared_ptr<Holder>> s_records;
RTS_UINTPTR s_lastId = 0;

std::shared_ptr<Holder> Lookup(SysProcessHandle hProcess) {
    if (hProcess == RTS_INVALID_HANDLE || hProcess == nullptr) return nullptr;
    std::lock_guard guard(s_lock);
    auto it = s_records.find(reinterpret_cast<RTS_UINTPTR>(hProcess));
    return it != s_records.end() ? it->second : nullptr;
}

pal::ChildProcess* ChildOf(const std::shared_ptr<Holder>& holder) {
    return static_cast<pal::ChildProcess*>(holder->record->hProcess);
}

SysProcessHandle NewRecord(pal::ChildProcess* child, RTS_UI32 processId, RTS_UI32 isCurrent, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_OK;
    auto* record = static_cast<SysProcessRecord*>(
        SysMemAllocData(SYSPROCESS_COMPONENT_NAME, sizeof(SysProcessRecord), &result));
    if (record == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    record->hProcess = child;
    record->ulProcessId = processId;
    record->hThread = nullptr;
    record->bIsCurrent = isCurrent;
    try {
        auto holder = std::make_shared<Holder>();
        holder->record = record;
        std::lock_guard guard(s_lock);
        // Skips 0 and the invalid handle's value, should the counter ever come round to them.
        do ++s_lastId;
        while (s_lastId == 0 || reinterpret_cast<SysProcessHandle>(s_lastId) == RTS_INVALID_HANDLE);
        s_records.emplace(s_lastId, std::move(holder));
        RtsSetResult(pResult, ERR_OK);
        return reinterpret_cast<SysProcessHandle>(s_lastId);
    } catch (const std::bad_alloc&) {
        SysMemFreeData(SYSPROCESS_COMPONENT_NAME, record);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
}

// Unlists the record; it is freed when no other call works on it any more. A child that still
// runs goes on running and is reaped later.
RTS_RESULT FreeRecord(SysProcessHandle hProcess) {
    std::shared_ptr<Holder> holder;
    {
        std::lock_guard guard(s_lock);
        auto it = s_records.find(reinterpret_cast<RTS_UINTPTR>(hProcess));
        if (it == s_records.end()) return ERR_PARAMETER;
        holder = std::move(it->second);
        s_records.erase(it);
    }
    return ERR_OK;
}

}  // namespace

namespace sysprocess {

RTS_RESULT StartDetached(const std::vector<std::string>& argv) {
    return pal::SpawnDetached(argv) == 0 ? ERR_OK : ERR_FAILED;
}

SysProcessHandle StartWithHandle(const std::vector<std::string>& argv, bool suspended, RTS_RESULT* pResult) {
    std::unique_ptr<pal::ChildProcess> child;
    if (pal::ChildProcess::Spawn(argv, suspended, &child) != 0) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    const RTS_UI32 pid = static_cast<RTS_UI32>(child->Pid());
    SysProcessHandle handle = NewRecord(child.get(), pid, 0, pResult);
    if (handle == RTS_INVALID_HANDLE) {
        // No record to own it: the started program must not be left behind unseen.
        child->Terminate();
        return RTS_INVALID_HANDLE;
    }
    child.release();
    return handle;
}

}  // namespace sysprocess

RTS_RESULT SysProcessResume(SysProcessHandle hProcess) {
    const std::shared_ptr<Holder> holder = Lookup(hProcess);
    if (holder == nullptr || holder->record->bIsCurrent) return ERR_PARAMETER;
    return ChildOf(holder)->Resume() == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysProcessTerminate(SysProcessHandle hProcess) {
    const std::shared_ptr<Holder> holder = Lookup(hProcess);
    if (holder == nullptr) return ERR_PARAMETER;
    if (holder->record->bIsCurrent) {
        // The runtime's own process ends here, at once and with exit code 0.
        _exit(0);
    }
    if (ChildOf(holder)->Terminate() != 0) return ERR_FAILED;
    return FreeRecord(hProcess);
}

SysProcessHandle SysProcessGetCurrentHandle(RTS_RESULT* pResult) {
    return NewRecord(nullptr, static_cast<RTS_UI32>(getpid()), 1, pResult);
}

RTS_RESULT SysProcessFreeHandle(SysProcessHandle hProcess) {
    if (hProcess == RTS_INVALID_HANDLE || hProcess == nullptr) return ERR_PARAMETER;
    return FreeRecord(hProcess);
}

RTS_RESULT SysProcessGetState(SysProcessHandle hProcess, SysProcessState* pState) {
    const std::shared_ptr<Holder> holder = Lookup(hProcess);
    if (holder == nullptr || pState == nullptr) return ERR_PARAMETER;
    uint32_t code = pal::kProcessStillActive;
    if (!holder->record->bIsCurrent && ChildOf(holder)->ExitCode(&code) != 0) return ERR_FAILED;
    *pState = code == SYSPROCESS_STILL_ACTIVE ? SYSPROCESS_STATE_RUNNING : SYSPROCESS_STATE_TERMINATED;
    return ERR_OK;
}

RTS_RESULT SysProcessSetPriority(SysProcessHandle /*hProcess*/, RTS_UI32 /*ulPriority*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysProcessGetPriority(SysProcessHandle /*hProcess*/, RTS_UI32* /*pulPriority*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_UI32 SysProcessGetOSId(SysProcessHandle hProcess, RTS_RESULT* pResult) {
    const std::shared_ptr<Holder> holder = Lookup(hProcess);
    if (holder == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return holder->record->ulProcessId;
}
