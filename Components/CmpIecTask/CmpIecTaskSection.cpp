// The exclusive section of an application: while a thread holds it, no task of the application
// is inside its cycle and no call into the application's code from outside a cycle runs, and
// none starts until the section is left. Download, online change, single cycle, task setup and
// consistent variable access take it.
//
// The application's ApplicationRecord::hExclusiveSection points to this component's record of
// the section: the recursive lock and the thread that holds it. Tasks look at the request
// counts at every cycle start; while a section of their application is requested they pass
// through its lock. A task announces its cycle before it looks whether the section is held,
// and a holder looks at the tasks after it took the section, so one of the two always sees the
// other. Each request is counted until it ends, so that one section's end does not let tasks
// run inside another application's section. A deleted application's section stays while tasks
// of it are left whose threads could not be ended: they may wait for it or hold it.
#include "CmpIecTaskInternal.h"

#include "PalThread.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <new>
#include <mutex>
#include <vector>

using namespace iectask;

namespace {

constexpr RTS_UI32 kTimeoutInfinite = 0xFFFFFFFFu;
constexpr RTS_UI64 kPollUs = 1000;
constexpr RTS_UI32 kHaltedExtraMs = 200;

std::atomic<testing::PFSectionSuspendHook> s_sectionSuspendHook{nullptr};

// Levels of the all-applications section the thread entered and has not left: its levels of an
// application's section do not tell them apart from the application's own.
thread_local RTS_UI32 t_allLevels = 0;
// Levels of single applications' sections (any application's) the thread entered and has not
// left: code may take another application's section than its own.
thread_local RTS_UI32 t_singleLevels = 0;
// The cycle whose code the thread runs: its application (null outside), and the levels held
// before the code ran (less those the code carried over from its last cycle).
thread_local ApplicationRecord* t_cycleApp = nullptr;
thread_local SectionHolds t_cycleLevels{0, 0, 0};
// The levels the code took and still held when its last cycle ended, and that cycle's
// application: code may leave a section in a later cycle than the one that took it, and an
// exception in between must leave them too.
thread_local ApplicationRecord* t_carriedApp = nullptr;
thread_local SectionHolds t_carried{0, 0, 0};
struct AppSection;
// What an all-applications level took: the sections and their serials (an address may be
// reused by a section made later).
struct TakenSection {
    AppSection* s;
    RTS_UI64 serial;
};
// Per all-applications level the thread holds, the sections it took: a section made later, or
// one whose application was off the list as the level was entered, keeps its own levels.
thread_local std::vector<std::vector<TakenSection>> t_allTaken;
// Applications whose tasks an attempt of the thread suspended and that it has not left since:
// they run again at the leave, and a thread that ends first leaves for them.
thread_local std::vector<ApplicationRecord*> t_suspendedFor;

struct AppSection {
    RTS_HANDLE hLock;   // recursive
    RTS_UI32 ownerTid;  // the holder's OS thread id; 0 while free (atomic)
    RTS_UI32 depth;     // levels the holder has entered (read and written by the holder only)
    bool appDeleted;    // the application is gone; the last of its tasks frees this (under ListLock)
    bool orphan;        // freed while a thread held it: kept for that thread's leave (s_sectionsLock)
    AppSection* pNext;  // every section there is (s_sectionsLock)
    AppSection* pPrev;
    RTS_UI64 serial;    // in the order of making (s_sectionsLock)
    // The thread whose attempt suspended the tasks last, until a leave lets them run (atomic): any
    // leave does, and another thread's attempt may suspend them anew.
    RTS_UI32 suspender;
    // A thread ended while another held the section: the tasks its attempt suspended run again
    // at that holder's leave, which the end does not wait for (the holder may wait for the end).
    bool resumeAtLeave;  // atomic
};

// Every section there is, its application listed or not: a deletion takes the application off
// the list before it ends its tasks, and a thread of another application that holds its section
// and ends meanwhile finds it only here.
pal::CountedLock<std::mutex> s_sectionsLock;
AppSection* s_sections = nullptr;
RTS_UI64 s_lastSerial = 0;

void Link(AppSection* s) {
    std::lock_guard lock(s_sectionsLock);
    s->serial = ++s_lastSerial;
    s->pPrev = nullptr;
    s->pNext = s_sections;
    if (s_sections != nullptr) s_sections->pPrev = s;
    s_sections = s;
}

void Unlink(AppSection* s) {
    if (s->pPrev != nullptr) s->pPrev->pNext = s->pNext;
    if (s->pNext != nullptr) s->pNext->pPrev = s->pPrev;
    if (s_sections == s) s_sections = s->pNext;
}

bool AtLeast(const SectionHolds& a, const SectionHolds& b) {
    return a.app >= b.app && a.all >= b.all && a.single >= b.single;
}

SectionHolds Minus(const SectionHolds& a, const SectionHolds& b) {
    return {a.app - b.app, a.all - b.all, a.single - b.single};
}

RTS_UI32 Me() {
    RTS_UI32 tid = 0;
    SysTaskGetCurrentOSHandle(&tid);
    return tid;
}

AppSection* SectionOf(ApplicationRecord* pApp) {
    if (pApp == nullptr) return nullptr;
    RTS_HANDLE h = __atomic_load_n(&pApp->hExclusiveSection, __ATOMIC_ACQUIRE);
    return h != RTS_INVALID_HANDLE && h != nullptr ? static_cast<AppSection*>(h) : nullptr;
}

bool Holds(AppSection* s) { return __atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST) == Me(); }

void Take(AppSection* s) {
    SysSemEnter(s->hLock);
    if (s->depth++ == 0) __atomic_store_n(&s->ownerTid, Me(), __ATOMIC_SEQ_CST);
}

void Release(AppSection* s) {
    if (--s->depth == 0) __atomic_store_n(&s->ownerTid, 0u, __ATOMIC_SEQ_CST);
    SysSemLeave(s->hLock);
}

void EndRequest(std::atomic<RTS_UI32>& count) {
    RTS_UI32 value = count.load();
    while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
    }
}

void SleepPoll() {
    RTS_UI64 us = kPollUs;
    SchedWaitSleep(&us);
}

// A thread that ended while another held the section left the tasks its attempt suspended to that
// holder's leave; a holder that only looked (an attempt's look, or a level another thread took
// as this one left) never leaves, so whoever frees the section last and sees the mark resumes them.
void ResumeForEndedThread(ApplicationRecord* pApp, AppSection* s) {
    if (__atomic_load_n(&s->resumeAtLeave, __ATOMIC_SEQ_CST) && __atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST) == 0) {
        IecTaskLeaveExclusiveSection2(pApp);
    }
}

// One attempt: the section is kept when no task of the application is active. Another holder of
// the lock (a download, an online change) is waited for, so that its change ends before the
// caller's starts: the time-out is the tasks' to leave their cycles.
bool TryOnce(ApplicationRecord* pApp, AppSection* s) {
    Take(s);
    if (IecTaskWaitTasksActive(pApp, 0) == ERR_OK) return true;
    Release(s);
    ResumeForEndedThread(pApp, s);
    return false;
}

bool Active(IecTask* p, bool forApp) {
    const bool inCycle =
        IecDescHasState(p->pDesc, IEC_TASK_STATE_IN_CYCLE) || __atomic_load_n(&p->CycleEntering, __ATOMIC_SEQ_CST) != 0;
    return inCycle && !(forApp && IecTaskHasFlag(p, IECTASK_FLAG_IN_DEBUG_HANDLER));
}

bool CallsActive(ApplicationRecord* pApp) { return __atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST) > 0; }

bool AnyActive(ApplicationRecord* pApp) {
    bool active = false;
    ForEachTask(pApp, [&](IecTask* p) { active = active || Active(p, pApp != nullptr); });
    if (!active && pApp == nullptr) {
        for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr && !active; a = AppGetNextApp(a, nullptr)) {
            active = CallsActive(a);
        }
    }
    return active;
}

// The OS thread id of the task's thread (0 when it has none).
RTS_UI32 ThreadIdOf(IecTask* t) {
    const RTS_HANDLE hThread = SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr);
    return hThread != RTS_INVALID_HANDLE ? SysTaskGetOSHandle(hThread) : 0;
}

// Ends a task's suspension for a section. Only a hold that the section's attempt made itself is
// let go: a task that its application's code, a suspend point or the time slices held before
// stays held for them.
void EndSectionHold(IecTask* t) {
    const RTS_UI32 before = IecTaskClearFlags(t, IECTASK_FLAG_SECTION_SUSPENDED | IECTASK_FLAG_SECTION_HELD);
    if ((before & IECTASK_FLAG_SECTION_HELD) != 0) SchedTaskResume(t->hSchedTask);
}

// Under ListLock: takes the section off the application for FreeSection.
RTS_HANDLE Detach(ApplicationRecord* pApp) {
    return __atomic_exchange_n(&pApp->hExclusiveSection, RTS_INVALID_HANDLE, __ATOMIC_ACQ_REL);
}

void FreeSection(RTS_HANDLE h) {
    if (h == RTS_INVALID_HANDLE || h == nullptr) return;
    auto* s = static_cast<AppSection*>(h);
    {
        // A lock that another thread holds cannot go, nor the record its end leaves it through.
        std::lock_guard lock(s_sectionsLock);
        if (SysSemDelete(s->hLock) != ERR_OK) {
            s->orphan = true;
            return;
        }
        Unlink(s);
    }
    SysMemFreeData(CMPIECTASK_NAME, s);
}

// Leaves one level the thread took of a section that no listed application names (not `own`),
// above its all-applications levels; false when it holds none.
bool LeaveUnlistedLevel(AppSection* own) {
    std::lock_guard lock(s_sectionsLock);
    for (AppSection* s = s_sections; s != nullptr; s = s->pNext) {
        if (s != own && Holds(s) && s->depth > t_allLevels) {
            Release(s);
            EndRequest(S().appRequested);
            if (t_singleLevels > 0) --t_singleLevels;
            return true;
        }
    }
    return false;
}

bool HasCreatedTask(ApplicationRecord* pApp) {
    bool any = false;
    ForEachTask(pApp, [&](IecTask* p) { any = any || IecDescHasState(p->pDesc, IEC_TASK_STATE_CREATED); });
    return any;
}

// Locks around suspending and resuming tasks for a section, in this order: the application's
// breakpoint pool, then the suspension lock.
class SuspensionLocks {
public:
    SuspensionLocks(ApplicationRecord* pApp, bool withBreakpoints)
        : hBreakpoints_(withBreakpoints ? pApp->hBreakpointPool : RTS_INVALID_HANDLE) {
        if (hBreakpoints_ != RTS_INVALID_HANDLE && hBreakpoints_ != nullptr) MemPoolLock(hBreakpoints_);
        if (S().hSuspendLock != RTS_INVALID_HANDLE) SysSemEnter(S().hSuspendLock);
    }
    ~SuspensionLocks() {
        if (S().hSuspendLock != RTS_INVALID_HANDLE) SysSemLeave(S().hSuspendLock);
        if (hBreakpoints_ != RTS_INVALID_HANDLE && hBreakpoints_ != nullptr) MemPoolUnlock(hBreakpoints_);
    }
    SuspensionLocks(const SuspensionLocks&) = delete;
    SuspensionLocks& operator=(const SuspensionLocks&) = delete;

private:
    RTS_HANDLE hBreakpoints_;
};

}  // namespace

namespace iectask {

RTS_RESULT CreateSection(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (SectionOf(pApp) != nullptr) return ERR_OK;
    auto* s = static_cast<AppSection*>(SysMemAllocData(CMPIECTASK_NAME, sizeof(AppSection), nullptr));
    if (s == nullptr) return ERR_NO_MEMORY;
    RTS_RESULT result = ERR_FAILED;
    s->hLock = SysSemCreate(&result);
    s->ownerTid = 0;
    s->depth = 0;
    s->appDeleted = false;
    s->orphan = false;
    s->suspender = 0;
    s->resumeAtLeave = false;
    if (s->hLock == RTS_INVALID_HANDLE) {
        SysMemFreeData(CMPIECTASK_NAME, s);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    Link(s);
    RTS_HANDLE expected = RTS_INVALID_HANDLE;
    if (!__atomic_compare_exchange_n(&pApp->hExclusiveSection, &expected, static_cast<RTS_HANDLE>(s), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        FreeSection(s);  // another thread was quicker
    }
    return ERR_OK;
}

void DeleteSection(ApplicationRecord* pApp) {
    if (pApp == nullptr) return;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    {
        // A deletion that could not end a task's thread leaves the task listed (and the record
        // of its application kept): that thread may wait for the section or hold it, and its
        // leave must find it.
        ListLock lock;
        AppSection* s = SectionOf(pApp);
        if (s == nullptr) return;
        if (TasksOfAppRemain(pApp)) {
            s->appDeleted = true;
            return;
        }
        h = Detach(pApp);
    }
    FreeSection(h);
}

void SectionTaskGone(ApplicationRecord* pApp) {
    AppSection* s = SectionOf(pApp);
    if (s == nullptr || !s->appDeleted || TasksOfAppRemain(pApp)) return;
    FreeSection(Detach(pApp));
}

SectionHolds SectionLevels(ApplicationRecord* pApp) {
    // A thread that holds a section has a request standing.
    if (S().allRequested.load() == 0 && S().appRequested.load() == 0) return {0, 0, 0};
    AppSection* s = SectionOf(pApp);
    return {s != nullptr && Holds(s) ? s->depth : 0, t_allLevels, t_singleLevels};
}

void LeaveSectionLevelsAbove(ApplicationRecord* pApp, SectionHolds levels) {
    // The all-applications levels first: each leaves a level of this application's section too,
    // and what is left above then is the application's own.
    for (RTS_UI32 held = t_allLevels; held > levels.all; --held) IecTaskLeaveExclusiveSection();
    for (RTS_UI32 held = SectionLevels(pApp).app; held > levels.app; --held) IecTaskLeaveExclusiveSection2(pApp);
    // Then other applications' sections the code took: each one the thread holds above its
    // all-applications levels. Held as many times before, the first such one is left.
    while (t_singleLevels > levels.single) {
        ApplicationRecord* other = nullptr;
        for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
            AppSection* s = a != pApp ? SectionOf(a) : nullptr;
            if (s != nullptr && Holds(s) && s->depth > t_allLevels) {
                other = a;
                break;
            }
        }
        if (other == nullptr) {
            // An application whose deletion is under way is off the list, its section kept for
            // its tasks left (or its holder): a level of it is found only among all sections.
            if (!LeaveUnlistedLevel(SectionOf(pApp))) break;
            continue;
        }
        IecTaskLeaveExclusiveSection2(other);
    }
}

void NoteCycleSection(ApplicationRecord* pApp) {
    const SectionHolds now = SectionLevels(pApp);
    // Levels the code carried over from its last cycle are its own, not held around the cycle.
    // When the thread no longer holds them all, something else left them, and the note starts
    // afresh.
    const bool carried = t_carriedApp == pApp && AtLeast(now, t_carried);
    t_cycleLevels = carried ? Minus(now, t_carried) : now;
    t_cycleApp = pApp;
}

void EndCycleSection() {
    if (t_cycleApp == nullptr) return;
    const SectionHolds now = SectionLevels(t_cycleApp);
    t_carried = AtLeast(now, t_cycleLevels) ? Minus(now, t_cycleLevels) : SectionHolds{0, 0, 0};
    t_carriedApp = t_cycleApp;
    t_cycleApp = nullptr;
}

void LeaveCycleSectionLevels() {
    if (t_cycleApp != nullptr) LeaveSectionLevelsAbove(t_cycleApp, t_cycleLevels);
}

}  // namespace iectask

namespace {

void LeaveSuspensionAtEnd(ApplicationRecord* pApp, AppSection* s) {
    const RTS_UI32 holder = __atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST);
    if (holder != 0 && holder != Me()) {
        // A task suspended while it held the section runs on first, so that it can leave it.
        {
            SuspensionLocks locks(pApp, false);
            ForEachTask(pApp, [&](IecTask* t) {
                if (IecTaskHasFlag(t, IECTASK_FLAG_SECTION_SUSPENDED) && ThreadIdOf(t) == holder) EndSectionHold(t);
            });
        }
        __atomic_store_n(&s->resumeAtLeave, true, __ATOMIC_SEQ_CST);
        // A holder that left before it could see the mark leaves the resumption to this thread.
        if (__atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST) != 0) return;
    }
    IecTaskLeaveExclusiveSection2(pApp);
}

}  // namespace

RTS_RESULT IecTaskThreadEnds(void) {
    // Between cycles nothing but the code holds a level: every one the thread holds is the
    // code's. Its application's record is kept until the thread has ended.
    // Inside a cycle the levels held around it are not the code's to leave.
    if (t_cycleApp != nullptr) return ERR_FAILED;
    if (t_carriedApp != nullptr) {
        LeaveSectionLevelsAbove(t_carriedApp, SectionHolds{0, 0, 0});
        // What the list no longer names: sections of applications whose deletion is under way.
        // The levels left over are the code's own entries of them, each one request.
        std::lock_guard lock(s_sectionsLock);
        for (AppSection* s = s_sections; s != nullptr; s = s->pNext) {
            while (Holds(s)) Release(s);
        }
        for (; t_singleLevels > 0; --t_singleLevels) EndRequest(S().appRequested);
    }
    // Only a listed application's record is sure to be there still; a deletion ends its tasks.
    while (!t_suspendedFor.empty()) {
        ApplicationRecord* held = t_suspendedFor.back();
        t_suspendedFor.pop_back();
        for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
            if (a != held) continue;
            // Left by another thread since (and maybe suspended again by a third): not its own.
            AppSection* s = SectionOf(a);
            if (s != nullptr && __atomic_load_n(&s->suspender, __ATOMIC_SEQ_CST) == Me()) LeaveSuspensionAtEnd(held, s);
            break;
        }
    }
    t_carriedApp = nullptr;
    t_carried = SectionHolds{0, 0, 0};
    return ERR_OK;
}

namespace iectask {

void PassGate(ApplicationRecord* pApp) {
    if (S().allRequested.load() == 0 && S().appRequested.load() == 0) return;
    AppSection* s = SectionOf(pApp);
    if (s == nullptr || Holds(s)) return;
    SysSemEnter(s->hLock);
    SysSemLeave(s->hLock);
}

bool HeldByOther(ApplicationRecord* pApp) {
    AppSection* s = SectionOf(pApp);
    if (s == nullptr) return false;
    const RTS_UI32 owner = __atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST);
    return owner != 0 && owner != Me();
}

RTS_RESULT CreateSuspendLock() {
    RTS_RESULT result = ERR_FAILED;
    S().hSuspendLock = SysSemCreate(&result);
    return S().hSuspendLock != RTS_INVALID_HANDLE ? ERR_OK : result;
}

void testing::SetSectionSuspendHook(PFSectionSuspendHook pfHook) { s_sectionSuspendHook.store(pfHook); }

void DeleteSuspendLock() {
    if (S().hSuspendLock != RTS_INVALID_HANDLE) SysSemDelete(S().hSuspendLock);
    S().hSuspendLock = RTS_INVALID_HANDLE;
    // Sections freed while a thread held them, that thread's leave done by now.
    std::vector<AppSection*> orphans;
    {
        std::lock_guard lock(s_sectionsLock);
        for (AppSection* s = s_sections; s != nullptr; s = s->pNext) {
            if (s->orphan) orphans.push_back(s);
        }
    }
    for (AppSection* s : orphans) FreeSection(s);
}

}  // namespace iectask

// Each of these runs counted as a lock level of its own (pal::ThreadCallCounted): a thread ended
// by force while its code holds a section ends as it leaves the last level, and without this the
// end landed inside the leave, after the lock and before the request's end or the resumption of
// the tasks its attempt held, which then stood for good.
RTS_RESULT IecTaskEnterExclusiveSection(void) {
    pal::ThreadCallCounted call;
    // The room for what the level takes is had before each lock: memory that runs out after one
    // would leave it held, and the request standing, by a call that answered nothing.
    try {
        t_allTaken.emplace_back();
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
    std::vector<TakenSection>& taken = t_allTaken.back();
    S().allRequested.fetch_add(1);
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        AppSection* s = SectionOf(a);
        if (s == nullptr) continue;
        try {
            if (taken.size() == taken.capacity()) taken.reserve(2 * taken.size() + 4);
        } catch (const std::bad_alloc&) {
            for (const TakenSection& t : taken) Release(t.s);
            t_allTaken.pop_back();
            EndRequest(S().allRequested);
            // A thread that ended while this one held a section left the resumption to it.
            for (ApplicationRecord* b = AppGetFirstApp(nullptr); b != nullptr; b = AppGetNextApp(b, nullptr)) {
                if (AppSection* held = SectionOf(b)) ResumeForEndedThread(b, held);
            }
            return ERR_NO_MEMORY;
        }
        Take(s);
        // Read by the holder only after it took the lock; set before the section was handed out.
        taken.push_back({s, s->serial});
    }
    ++t_allLevels;
    return ERR_OK;
}

RTS_RESULT IecTaskLeaveExclusiveSection(void) {
    pal::ThreadCallCounted call;
    // A thread that holds no level of it (an exception left them for its code, which then goes
    // on to its own leave) releases nothing, and ends no other thread's request.
    if (t_allLevels == 0) return ERR_OK;
    // A deletion takes the application off the list before it ends its tasks, and its section
    // stays while they are left (or, held, until its holder leaves it): what the level took is
    // found among all the sections, listed or not. A level the thread took of a section besides
    // (an application made later, or off the list as the level was entered) is not this one's.
    std::vector<TakenSection> taken;
    if (!t_allTaken.empty()) {
        taken = std::move(t_allTaken.back());
        t_allTaken.pop_back();
    }
    {
        std::lock_guard lock(s_sectionsLock);
        for (AppSection* s = s_sections; s != nullptr; s = s->pNext) {
            const bool took = std::any_of(taken.begin(), taken.end(),
                                          [s](const TakenSection& t) { return t.s == s && t.serial == s->serial; });
            if (took && Holds(s)) Release(s);
        }
    }
    --t_allLevels;
    EndRequest(S().allRequested);
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        if (AppSection* s = SectionOf(a)) ResumeForEndedThread(a, s);
    }
    return ERR_OK;
}

RTS_RESULT IecTaskEnterExclusiveSection2(ApplicationRecord* pApp) {
    pal::ThreadCallCounted call;
    AppSection* s = SectionOf(pApp);
    if (s == nullptr) return ERR_FAILED;
    S().appRequested.fetch_add(1);
    Take(s);
    ++t_singleLevels;
    return ERR_OK;
}

RTS_RESULT IecTaskLeaveExclusiveSection2(ApplicationRecord* pApp) {
    pal::ThreadCallCounted call;
    AppSection* s = SectionOf(pApp);
    if (s == nullptr) return ERR_FAILED;
    t_suspendedFor.erase(std::remove(t_suspendedFor.begin(), t_suspendedFor.end(), pApp), t_suspendedFor.end());
    __atomic_store_n(&s->suspender, 0u, __ATOMIC_SEQ_CST);
    // A caller whose attempt did not end with the section (or that never asked) may leave too;
    // it releases nothing, but the tasks suspended by its attempt run again.
    if (Holds(s)) {
        Release(s);
        EndRequest(S().appRequested);
        if (t_singleLevels > 0) --t_singleLevels;
    }
    IecTask* own = IecTaskGetCurrent(nullptr);
    IecTask* halted = static_cast<IecTask*>(pApp->hHaltedTask);
    auto resumable = [&](IecTask* t) {
        return IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED) && IecTaskHasFlag(t, IECTASK_FLAG_SECTION_SUSPENDED) &&
               t != halted && t != own;
    };
    bool any = false;
    ForEachTask(pApp, [&](IecTask* t) { any = any || resumable(t); });
    // An attempt may have suspended a task that took the section after the attempt's last look:
    // that one runs on first, as the gate below waits for it to leave the section.
    const RTS_UI32 holder = __atomic_load_n(&s->ownerTid, __ATOMIC_SEQ_CST);
    if (any && holder != 0 && holder != Me()) {
        SuspensionLocks locks(pApp, false);
        ForEachTask(pApp, [&](IecTask* t) {
            if (resumable(t) && ThreadIdOf(t) == holder) EndSectionHold(t);
        });
    }
    // Suspended tasks resume only once no other thread holds the section; the gate is passed
    // before any list or suspension lock is taken, as a holder may want those.
    if (any) PassGate(pApp);
    SuspensionLocks locks(pApp, false);
    ForEachTask(pApp, [&](IecTask* t) {
        if (!IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED)) return;
        if (IecTaskHasFlag(t, IECTASK_FLAG_IN_DEBUG_HANDLER)) StoreWord(t->RestartTiming, 1);
        if (resumable(t)) EndSectionHold(t);
    });
    __atomic_store_n(&s->resumeAtLeave, false, __ATOMIC_SEQ_CST);
    return ERR_OK;
}

RTS_RESULT IecTaskTryEnterExclusiveSection2(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 bSuspendTasks) {
    pal::ThreadCallCounted call;
    AppSection* s = SectionOf(pApp);
    if (s == nullptr) return ERR_FAILED;
    if (ulTimeoutMs == IECTASK_SECTION_TIMEOUT_DEFAULT) ulTimeoutMs = IecTaskGetWaitForStopTimeout(pApp, nullptr);
    const RTS_UI32 start = SysTimeGetMs();
    S().appRequested.fetch_add(1);
    for (;;) {
        if (TryOnce(pApp, s)) {
            ++t_singleLevels;
            return ERR_OK;
        }
        // A thread whose end waits gives up rather than put its end off to the time-out, and holds
        // no task that nobody would let go again.
        if (pal::ThreadEndWaits()) {
            EndRequest(S().appRequested);
            return ERR_FAILED;
        }
        if (SysTimeGetMs() - start >= ulTimeoutMs) break;
        SleepPoll();
        SleepPoll();
    }
    if (bSuspendTasks == 0) {
        EndRequest(S().appRequested);
        return ERR_FAILED;
    }
    IecTask* own = IecTaskGetCurrent(nullptr);
    if (!HasCreatedTask(pApp)) {
        EndRequest(S().appRequested);
        return ERR_OK;
    }
    if (TryOnce(pApp, s)) {
        ++t_singleLevels;
        return ERR_OK;
    }
    if (testing::PFSectionSuspendHook hook = s_sectionSuspendHook.load()) hook(pApp);
    // The room to note the suspension for the thread's end is had before any task is held: held
    // and not noted, they would not run again at that end, and the request would stand.
    try {
        if (t_suspendedFor.size() == t_suspendedFor.capacity()) t_suspendedFor.reserve(2 * t_suspendedFor.size() + 4);
    } catch (const std::bad_alloc&) {
        EndRequest(S().appRequested);
        return ERR_NO_MEMORY;
    }
    {
        // The other tasks are held where they are, so that the caller can go on; they run again
        // at the next IecTaskLeaveExclusiveSection2.
        IecTask* halted = static_cast<IecTask*>(pApp->hHaltedTask);
        SuspensionLocks locks(pApp, true);
        ForEachTask(pApp, [&](IecTask* t) {
            if (!IecDescHasState(t->pDesc, IEC_TASK_STATE_CREATED)) return;
            StoreWord(t->RestartTiming, 1);
            if (!IecTaskHasFlag(t, IECTASK_FLAG_SECTION_SUSPENDED) && t != halted && IsTaskHandle(own) && own != t) {
                // A task held already is marked all the same, so that the time slices do not
                // resume it during the section; the leave resumes only the ones held here.
                const bool heldBefore = IecTaskHasFlag(t, IECTASK_FLAG_HELD);
                SchedTaskSuspend(t->hSchedTask);
                IecTaskSetFlags(t, IECTASK_FLAG_SECTION_SUSPENDED | (heldBefore ? 0u : IECTASK_FLAG_SECTION_HELD));
            }
        });
        __atomic_store_n(&s->suspender, Me(), __ATOMIC_SEQ_CST);
    }
    if (std::find(t_suspendedFor.begin(), t_suspendedFor.end(), pApp) == t_suspendedFor.end()) {
        t_suspendedFor.push_back(pApp);
    }
    EndRequest(S().appRequested);
    return ERR_FAILED;
}

RTS_RESULT IecTaskWaitTasksActive(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs) {
    if (ulTimeoutMs == kTimeoutInfinite) return ERR_PARAMETER;
    const RTS_UI32 start = SysTimeGetMs();
    bool active = AnyActive(pApp);
    while (active && ulTimeoutMs > 0 && SysTimeGetMs() - start < ulTimeoutMs) {
        SleepPoll();
        active = AnyActive(pApp);
    }
    if (!active && pApp != nullptr) active = CallsActive(pApp);
    return active ? ERR_FAILED : ERR_OK;
}

RTS_UI32 IecTaskGetWaitForStopTimeout(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_UI64 timeout = 0;
    ForEachTask(pApp, [&](IecTask* p) {
        const IecTaskDesc* d = p->pDesc;
        if (!IecDescHasState(d, IEC_TASK_STATE_CREATED)) return;
        timeout = std::max<RTS_UI64>(timeout, 2ull * std::max(d->MaxCycleTime, d->Interval) / 1000);
        if (IecDescHasState(d, IEC_TASK_STATE_HALTED)) timeout += kHaltedExtraMs;
    });
    RtsSetResult(pResult, ERR_OK);
    return static_cast<RTS_UI32>(std::min<RTS_UI64>(timeout, 0xFFFFFFFEu));
}
