// Calls into an application's code from outside its tasks (callbacks of timers, events, jobs,
// channels): each is counted in a live application whose code is in place, or refused. The
// lookup, the count, the withdrawal of code by an exit, the unlinking by a deletion and every
// write of an area table happen under the one outside-call lock, so that a call and the end of
// the code it runs in always see each other. Memory that areas gave back is remembered for as
// long as the runtime runs (until an area takes it again): a callback left behind by an
// application that is gone finds its code refused instead of running in whatever the memory has
// become, however many applications came and went since.
#include "CmpAppInternal.h"
#include "CmpAppTestHooks.h"

#include "SysTimeItf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace app;

namespace {

// A stretch of memory [begin, end).
struct Range {
    RTS_UINTPTR begin;
    RTS_UINTPTR end;
};

// What areas gave back: begin -> end of stretches that neither overlap nor touch (touching ones
// are merged); guarded by the outside-call lock. Nothing is dropped for room: a stretch goes only
// when an area takes its memory again, so the table holds no more stretches than there are gaps
// between the memory that areas hold or never held.
std::map<RTS_UINTPTR, RTS_UINTPTR> s_givenBack;

// Parents' areas that a deleted child kept for its threads still uses: the parent gives their
// memory up, but never back. Guarded by the outside-call lock.
std::set<RTS_UINTPTR> s_keptForChildren;
// Some retain memory was kept for threads or calls that still run in it. Guarded by the
// outside-call lock.
bool s_retainKept = false;

std::atomic<void (*)(ApplicationRecord*)> s_exitSeam{nullptr};

// The first stretch that ends at or after the address (the one that may hold or touch it).
std::map<RTS_UINTPTR, RTS_UINTPTR>::iterator FirstEndingFrom(RTS_UINTPTR address) {
    auto it = s_givenBack.upper_bound(address);
    if (it != s_givenBack.begin() && std::prev(it)->second >= address) --it;
    return it;
}

void Remember(Range r) {
    if (r.begin >= r.end) return;
    auto it = FirstEndingFrom(r.begin);
    while (it != s_givenBack.end() && it->first <= r.end) {
        r = Range{std::min(r.begin, it->first), std::max(r.end, it->second)};
        it = s_givenBack.erase(it);
    }
    s_givenBack.emplace(r.begin, r.end);
}

// The memory belongs to an area again: what of it was remembered is forgotten.
void Forget(Range r) {
    if (r.begin >= r.end) return;
    auto it = FirstEndingFrom(r.begin);
    while (it != s_givenBack.end() && it->first < r.end) {
        const Range g{it->first, it->second};
        it = s_givenBack.erase(it);
        if (g.begin < r.begin) s_givenBack.emplace(g.begin, r.begin);
        if (r.end < g.end) s_givenBack.emplace(r.end, g.end);
    }
}

bool GivenBack(RTS_UINTPTR address) {
    auto it = s_givenBack.upper_bound(address);
    return it != s_givenBack.begin() && address < std::prev(it)->second;
}

Range AreaRange(const ApplicationRecord* pApp, RTS_UI16 usArea) {
    const auto begin = reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[usArea]);
    return Range{begin, begin + pApp->AreaSize[usArea]};
}

// The application whose areas hold the address: on the list first, then among the records a
// running deletion has unlinked (lock held).
ApplicationRecord* HolderOf(RTS_UINTPTR address) {
    {
        LockFreeWalk walk;
        for (ApplicationRecord* p = walk.First(); p != nullptr; p = walk.Next(p)) {
            if (AreaIndexOf(p, address) >= 0) return p;
        }
    }
    for (ApplicationRecord* p : DeletingRecords()) {
        if (AreaIndexOf(p, address) >= 0) return p;
    }
    return nullptr;
}

// The record is on the list or being deleted: one that was retired (and may since carry another
// application) is not (lock held).
bool Known(const ApplicationRecord* pApp) {
    {
        LockFreeWalk walk;
        for (ApplicationRecord* p = walk.First(); p != nullptr; p = walk.Next(p)) {
            if (p == pApp) return true;
        }
    }
    for (const ApplicationRecord* p : DeletingRecords()) {
        if (p == pApp) return true;
    }
    return false;
}

// Its code is in place and stays there while a counted call runs (lock held). A reset's exit
// step keeps the code; any other exit, and a deletion, take it away.
bool Callable(const ApplicationRecord* pApp) {
    if (HasOpState(pApp, OS_DELETE) || pApp->CodeWithdrawn != 0) return false;
    return !HasOpState(pApp, OS_EXIT) || HasOpState(pApp, OS_RESET);
}

ApplicationRecord* Answer(RTS_RESULT* pResult, RTS_RESULT result, ApplicationRecord* pApp) {
    RtsSetResult(pResult, result);
    return pApp;
}

}  // namespace

namespace app {

void WithdrawCode(ApplicationRecord* pApp) {
    std::lock_guard lock(OutsideCallLock());
    pApp->CodeWithdrawn = 1;
}

void RestoreCode(ApplicationRecord* pApp) {
    std::lock_guard lock(OutsideCallLock());
    pApp->CodeWithdrawn = 0;
}

void FireExitSeam(ApplicationRecord* pApp) {
    if (auto seam = s_exitSeam.load()) seam(pApp);
}

bool WaitForOutsideCalls(ApplicationRecord* pApp, const char* pszWhat) {
    const RTS_I32 active = __atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST);
    if (active <= 0) return true;
    Log(LOG_INFO, ERR_OK, 0, "Application [<app>%s</app>] is %s once %d calls into its code have returned",
        pApp->szName, pszWhat, static_cast<int>(active));
    const RTS_UI32 start = SysTimeGetMs();
    while (__atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST) > 0) {
        if (SysTimeGetMs() - start >= S().waitForStopTimeoutMs) {
            Log(LOG_ERROR, ERR_TIMEOUT, 0,
                "Application [<app>%s</app>]: %d calls into its code did not return; it is %s all the same",
                pApp->szName, static_cast<int>(__atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST)), pszWhat);
            return false;
        }
        RTS_UI64 us = 1000;
        if (Imp().schedWaitSleep != nullptr) {
            Imp().schedWaitSleep(&us);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

void KeepAreasForRunningCalls(ApplicationRecord* pApp, const char* pszFor, bool bRetainDataGo) {
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] == nullptr) continue;
        if ((pApp->AreaType[i] & DA_RETAIN) != 0) {
            const std::lock_guard lock(OutsideCallLock());
            s_retainKept = true;
        }
        if (!IsParentArea(pApp, i)) {
            if (bRetainDataGo && pApp->AreaAllocKind[i] == APP_AREA_ALLOC_RETAIN) {
                DisownKeptRetainData(pApp, pApp->AreaAddress[i]);
            }
            TakeAreaMemory(pApp, i);
            continue;
        }
        const std::lock_guard lock(OutsideCallLock());
        s_keptForChildren.insert(reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[i]));
    }
    Log(LOG_WARNING, ERR_TIMEOUT, 0, "Application [<app>%s</app>]: its memory is kept, not freed, for %s", pApp->szName,
        pszFor);
}

void SetAreaMemory(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI8* pMemory, AppAreaAllocKind kind) {
    std::lock_guard lock(OutsideCallLock());
    pApp->AreaAddress[usArea] = pMemory;
    pApp->AreaAllocKind[usArea] = kind;
    if (pMemory != nullptr) Forget(AreaRange(pApp, usArea));
}

void SetAreaShape(ApplicationRecord* pApp, RTS_UI16 usArea, AppAreaType usType, RTS_UI32 ulSize) {
    std::lock_guard lock(OutsideCallLock());
    pApp->AreaType[usArea] = usType;
    pApp->AreaSize[usArea] = ulSize;
}

void TakeAreaMemory(ApplicationRecord* pApp, RTS_UI16 usArea) {
    std::lock_guard lock(OutsideCallLock());
    if (pApp->AreaAddress[usArea] != nullptr && pApp->AreaAllocKind[usArea] != APP_AREA_ALLOC_NONE) {
        Remember(AreaRange(pApp, usArea));
    }
    pApp->AreaAddress[usArea] = nullptr;
}

bool AreaKeptForChild(const ApplicationRecord* pApp, RTS_UI16 usArea) {
    const std::lock_guard lock(OutsideCallLock());
    return pApp->AreaAddress[usArea] != nullptr &&
           s_keptForChildren.count(reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[usArea])) != 0;
}

bool TakeAreaKeptForChild(ApplicationRecord* pApp, RTS_UI16 usArea) {
    const std::lock_guard lock(OutsideCallLock());
    if (s_keptForChildren.erase(reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[usArea])) == 0) return false;
    Remember(AreaRange(pApp, usArea));
    pApp->AreaAddress[usArea] = nullptr;
    return true;
}

bool RetainMemoryKept() {
    const std::lock_guard lock(OutsideCallLock());
    return s_retainKept;
}

void ClearAreaEntry(ApplicationRecord* pApp, RTS_UI16 usArea) {
    std::lock_guard lock(OutsideCallLock());
    pApp->AreaAddress[usArea] = nullptr;
    pApp->AreaType[usArea] = 0;
    pApp->AreaSize[usArea] = 0;
    pApp->AreaAllocKind[usArea] = APP_AREA_ALLOC_NONE;
}

void ForgetGivenBackMemory() {
    std::lock_guard lock(OutsideCallLock());
    s_givenBack.clear();
    s_keptForChildren.clear();
    s_retainKept = false;
}

}  // namespace app

namespace app::testing {
void SetExitSeam(void (*pfSeam)(ApplicationRecord* pApp)) { s_exitSeam.store(pfSeam); }
}  // namespace app::testing

ApplicationRecord* AppEnterOutsideCall(ApplicationRecord* pApp, const void* pCode, RTS_RESULT* pResult) {
    const RTS_UINTPTR address = reinterpret_cast<RTS_UINTPTR>(pCode);
    std::lock_guard lock(OutsideCallLock());
    // A record that is gone is not read: it may be free, or hold another application now.
    if (pApp != nullptr && !Known(pApp)) return Answer(pResult, ERR_OPERATION_DENIED, nullptr);
    ApplicationRecord* holder = HolderOf(address);
    ApplicationRecord* target = pApp != nullptr ? pApp : holder;
    if (holder == nullptr && GivenBack(address)) return Answer(pResult, ERR_OPERATION_DENIED, target);
    if (target == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    if (!Callable(target) || (holder != nullptr && !Callable(holder))) {
        return Answer(pResult, ERR_OPERATION_DENIED, target);
    }
    __atomic_add_fetch(&target->IecCallsActive, 1, __ATOMIC_SEQ_CST);
    return Answer(pResult, ERR_OK, target);
}

void AppLeaveOutsideCall(ApplicationRecord* pApp) {
    if (pApp != nullptr) __atomic_sub_fetch(&pApp->IecCallsActive, 1, __ATOMIC_SEQ_CST);
}
