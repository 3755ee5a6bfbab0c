// The IEC functions of CmpAsyncMgr and its IEC export table.
#include "CmpAsyncMgrPrivate.h"
#include "PalThread.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "PalOwners.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace asyncmgr;

// The jobs that IEC code added, each with the application whose code added it: IEC code reaches
// only its own (and its ancestors'). Job handles are the numbers of a counter (1, 2, 3, ...), easy
// to hit by chance, and the other jobs are the runtime's (online services, key generations) or
// another application's. A finished job leaves the table; its number is dropped here when the
// set is next pruned.
pal::CountedLock<std::mutex> s_lock;
std::unordered_map<RTS_UI32, pal::Owner> s_iecJobs;
size_t s_pruneAt = 64;
pal::RefusalLog s_refusals(CMPID_CmpAsyncMgr, LogAdd);

// Drops the numbers that name no job any more (s_lock held).
void Prune() {
    JobLock jobs;
    for (auto it = s_iecJobs.begin(); it != s_iecJobs.end();) {
        it = FindJob(it->first) == nullptr ? s_iecJobs.erase(it) : std::next(it);
    }
    s_pruneAt = std::max<size_t>(64, 2 * s_iecJobs.size());
}

void Remember(AsyncJobHandle hJob) {
    const RTS_UI32 key = KeyOf(hJob);
    if (key == MEMPOOL_INVALID_KEY) return;
    const pal::Owner owner = pal::CallerOwner();
    std::lock_guard guard(s_lock);
    try {
        s_iecJobs[key] = owner;
    } catch (const std::bad_alloc&) {
        // Not known here, the job stays out of reach of IEC code: it runs and ends all the same.
    }
    if (s_iecJobs.size() >= s_pruneAt) Prune();
}

// A job that IEC code added and the calling code may use (the application's own or an ancestor's).
bool IsIecJob(AsyncJobHandle hJob) {
    pal::Owner owner = nullptr;
    {
        std::lock_guard guard(s_lock);
        auto it = s_iecJobs.find(KeyOf(hJob));
        if (it == s_iecJobs.end()) return false;
        owner = it->second;
    }
    // Outside the lock: the application layer may take its own to answer.
    return pal::MayUse(pal::CallerOwner(), owner);
}

void Forget(AsyncJobHandle hJob) {
    std::lock_guard guard(s_lock);
    s_iecJobs.erase(KeyOf(hJob));
}

RTS_RESULT Refuse(const char* pszFunction, AsyncJobHandle hJob) {
    return s_refusals.Refuse(ERR_PARAMETER, pszFunction, hJob, "job that IEC code added");
}

}  // namespace

extern "C" {

void asyncadd(asyncadd_struct* p) {
    if (p == nullptr) return;
    // A worker job from IEC code that asks for priority 0 runs at the configured IEC priority.
    if (p->type == ASYNCJOB_TYPE_TASK && p->pTypeInfo != nullptr) {
        auto* info = static_cast<AsyncTaskInfo*>(p->pTypeInfo);
        if (info->priority == 0) info->priority = asyncmgr::S().defaultIecPriority.load();
    }
    p->AsyncAdd = AsyncAdd(p->pfJob, p->pParam, p->pInstance, p->pState, p->iecJob, p->type, p->timeoutMs,
                           p->pTypeInfo, p->pResult);
    if (p->AsyncAdd != RTS_INVALID_HANDLE) Remember(p->AsyncAdd);
}

void asyncremove(asyncremove_struct* p) {
    if (p == nullptr) return;
    if (!IsIecJob(p->hJob)) {
        p->AsyncRemove = Refuse("asyncremove", p->hJob);
        return;
    }
    p->AsyncRemove = AsyncRemove(p->hJob);
    if (p->AsyncRemove == ERR_OK) Forget(p->hJob);
}

void asynckill(asynckill_struct* p) {
    if (p == nullptr) return;
    if (!IsIecJob(p->hJob)) {
        p->AsyncKill = Refuse("asynckill", p->hJob);
        return;
    }
    p->AsyncKill = AsyncKill(p->hJob, 0, 0);
    if (p->AsyncKill == ERR_OK) Forget(p->hJob);
}

// The queued jobs of the calling application's IEC code only: the runtime's jobs and another
// application's, and their results, are none of its business.
void asyncremoveall(asyncremoveall_struct* p) {
    if (p == nullptr) return;
    std::vector<std::pair<RTS_UI32, pal::Owner>> jobs;
    {
        std::lock_guard guard(s_lock);
        jobs.assign(s_iecJobs.begin(), s_iecJobs.end());
    }
    const pal::Owner caller = pal::CallerOwner();
    std::vector<RTS_UI32> keys;
    for (const auto& [key, owner] : jobs) {
        if (pal::MayUse(caller, owner)) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());  // the order of queueing
    for (RTS_UI32 key : keys) {
        if (AsyncRemove(HandleOf(key)) != ERR_FAILED) Forget(HandleOf(key));
    }
    p->AsyncRemoveAll = ERR_OK;
}

void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct* p) {
    if (p == nullptr) return;
    p->AsyncGetJobReturnValue = IsIecJob(p->hJob) ? AsyncGetJobReturnValue(p->hJob, p->pulValue)
                                                  : Refuse("asyncgetjobreturnvalue", p->hJob);
}

}  // extern "C"

extern const ApiExportRow g_asyncMgrIecTable[] = {
    RTS_EXPORT_ROW(asyncadd, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncremove, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asynckill, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncremoveall, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_ROW(asyncgetjobreturnvalue, 0, CMPASYNCMGR_IEC_VERSION),
    RTS_EXPORT_END,
};
