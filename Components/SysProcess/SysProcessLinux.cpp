// The operating-system side of SysProcess: process records over the platform's child
// processes (posix_spawn with an argument vector, suspended start, SIGCONT, SIGKILL, waitpid).
#include "SysProcessPrivate.h"

#include "PalProcess.h"
#include "SysMemItf.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

static_assert(pal::kProcessStillActive == SYSPROCESS_STILL_ACTIVE);

namespace {

// Every record handed out and not yet freed. Handles come back from IEC code: one that is
// not listed here (never issued, or already freed by a terminate) is refused instead of being
// read or freed a second time.
std::mutex s_lock;
std::unordered_set<SysProcessRecord*> s_records;

SysProcessRecord* Lookup(SysProcessHandle hProcess) {
    if (hProcess == RTS_INVALID_HANDLE || hProcess == nullptr) return nullptr;
    auto* record = static_cast<SysProcessRecord*>(hProcess);
    std::lock_guard<std::mutex> guard(s_lock);
    return s_records.count(record) != 0 ? record : nullptr;
}

pal::ChildProcess* ChildOf(SysProcessRecord* record) { return static_cast<pal::ChildProcess*>(record->hProcess); }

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
        std::lock_guard<std::mutex> guard(s_lock);
        s_records.insert(record);
    } catch (const std::bad_alloc&) {
        SysMemFreeData(SYSPROCESS_COMPONENT_NAME, record);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    return record;
}

// Unlists and frees the record; a child that still runs goes on running and is reaped later.
RTS_RESULT FreeRecord(SysProcessRecord* record) {
    {
        std::lock_guard<std::mutex> guard(s_lock);
        if (s_records.erase(record) == 0) return ERR_PARAMETER;
    }
    if (!record->bIsCurrent) delete ChildOf(record);
    SysMemFreeData(SYSPROCESS_COMPONENT_NAME, record);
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
    SysProcessRecord* record = Lookup(hProcess);
    if (record == nullptr || record->bIsCurrent) return ERR_PARAMETER;
    return ChildOf(record)->Resume() == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysProcessTerminate(SysProcessHandle hProcess) {
    SysProcessRecord* record = Lookup(hProcess);
    if (record == nullptr) return ERR_PARAMETER;
    if (record->bIsCurrent) {
        // The runtime's own process ends here, at once and with exit code 0.
        _exit(0);
    }
    if (ChildOf(record)->Terminate() != 0) return ERR_FAILED;
    return FreeRecord(record);
}

SysProcessHandle SysProcessGetCurrentHandle(RTS_RESULT* pResult) {
    return NewRecord(nullptr, static_cast<RTS_UI32>(getpid()), 1, pResult);
}

RTS_RESULT SysProcessFreeHandle(SysProcessHandle hProcess) {
    SysProcessRecord* record = Lookup(hProcess);
    if (record == nullptr) return ERR_PARAMETER;
    return FreeRecord(record);
}

RTS_RESULT SysProcessGetState(SysProcessHandle hProcess, SysProcessState* pState) {
    SysProcessRecord* record = Lookup(hProcess);
    if (record == nullptr || pState == nullptr) return ERR_PARAMETER;
    uint32_t code = pal::kProcessStillActive;
    if (!record->bIsCurrent && ChildOf(record)->ExitCode(&code) != 0) return ERR_FAILED;
    *pState = code == SYSPROCESS_STILL_ACTIVE ? SYSPROCESS_STATE_RUNNING : SYSPROCESS_STATE_TERMINATED;
    return ERR_OK;
}

RTS_RESULT SysProcessSetPriority(SysProcessHandle /*hProcess*/, RTS_UI32 /*ulPriority*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysProcessGetPriority(SysProcessHandle /*hProcess*/, RTS_UI32* /*pulPriority*/) {
    return ERR_NOT_IMPLEMENTED;
}

RTS_UI32 SysProcessGetOSId(SysProcessHandle hProcess, RTS_RESULT* pResult) {
    SysProcessRecord* record = Lookup(hProcess);
    if (record == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return record->ulProcessId;
}
