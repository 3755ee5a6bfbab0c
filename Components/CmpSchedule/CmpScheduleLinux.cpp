// The real-time frame of the process on Linux: its memory locked once the scheduler starts, and
// the stacks of the task threads touched before their first cycle.
#include "CmpScheduleInternal.h"

#include "PalRealtime.h"

#include <atomic>

namespace {

// Enough for the cycle's own frames and the runtime functions the code calls; the thread's
// stack is larger.
constexpr size_t kPrefaultBytes = 32 * 1024;

std::atomic<bool> s_locked{false};

}  // namespace

namespace sched {

void LockMemoryOnce() {
    if (s_locked.exchange(true)) return;
    switch (pal::LockProcessMemory()) {
        case pal::MemoryLock::Locked:
            Log(LOG_INFO, ERR_OK, 0, "Memory of the runtime is locked: its pages are not paged out");
            break;
        case pal::MemoryLock::NotPermitted:
            Log(LOG_WARNING, ERR_NOT_SUPPORTED, 0,
                "Memory not locked (needs CAP_IPC_LOCK or an unlimited RLIMIT_MEMLOCK): paging can delay IEC tasks");
            break;
        case pal::MemoryLock::Failed:
            Log(LOG_WARNING, ERR_FAILED, 0, "Memory could not be locked: paging can delay IEC tasks");
            break;
        case pal::MemoryLock::Skipped:
            break;
    }
}

void PrefaultStack() { pal::PrefaultStack(kPrefaultBytes); }

}  // namespace sched
