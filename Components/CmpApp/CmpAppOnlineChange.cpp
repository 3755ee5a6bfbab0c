// The online-change swap: the new code's entries OC2Repeatable, CodeInit and DownloadPOU run in a
// gap in which no task of the application is inside its cycle, inside the application's
// exclusive section, on the scheduler's thread that posts the gap. The thread that serves the
// online change waits for the outcome, at most WaitForTaskGapTimeout for a gap to come; a swap
// that has begun is always waited for.
//
// The gap callback reaches its swap only through a table of waiting swaps: when the wait ends,
// the swap is taken out of the table once no callback uses it, so that a callback that comes
// late (the scheduler may be calling it just as the wait times out) finds nothing.
#include "CmpAppInternal.h"
#include "PalOwners.h"
#include "PalThread.h"

#include "CmpIecTaskItf.h"
#include "CmpScheduleItf.h"
#include "PalTime.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

using namespace app;

namespace {

// The scheduler posts the task gaps; a scheduler of the older layout posted them under the id of
// the IEC task layer.
constexpr RTS_UI32 kGapProviders[] = {CMPID_CmpSchedule, 0x24};
constexpr RTS_UI32 kWaitStepMs = 10;
// Polling without a gap event: retried without pause for a second, then with pauses.
constexpr RTS_UI32 kPollFreeMs = 1000;
constexpr RTS_UI32 kPollPauseEveryMs = 100;
// Result of a swap whose wait ended without a gap: no callback may start it any more.
constexpr RTS_UI32 kGivenUp = 0xFFFFFFFFu;

constexpr RTS_I32 kInfoOc2Repeatable = 60;
constexpr RTS_I32 kInfoCodeInit = 55;
constexpr RTS_I32 kInfoDownloadPou = 58;

// --- the table of waiting swaps ------------------------------------------------------------------

struct Waiter {
    RTS_UI32 id;
    AppOnlineChangeContext* pContext;
    RTS_UI32 users;  // callbacks running with it
};

pal::CountedLock<std::mutex> s_waitersLock;
std::vector<Waiter> s_waiters;
RTS_UI32 s_nextWaiter = 0;

RTS_UI32 AddWaiter(AppOnlineChangeContext* pContext) {
    std::lock_guard guard(s_waitersLock);
    const RTS_UI32 id = ++s_nextWaiter != 0 ? s_nextWaiter : ++s_nextWaiter;
    s_waiters.push_back({id, pContext, 0});
    return id;
}

// Takes the swap out of the table, waiting for callbacks that still use it.
void RemoveWaiter(RTS_UI32 id) {
    for (;;) {
        {
            std::lock_guard guard(s_waitersLock);
            auto it = std::find_if(s_waiters.begin(), s_waiters.end(), [id](const Waiter& w) { return w.id == id; });
            if (it == s_waiters.end()) return;
            if (it->users == 0) {
                s_waiters.erase(it);
                return;
            }
        }
        pal::SleepMs(1);
    }
}

// A callback's use of a waiting swap.
class WaiterUse {
public:
    explicit WaiterUse(RTS_UI32 id) : id_(id) {
        std::lock_guard guard(s_waitersLock);
        for (Waiter& w : s_waiters) {
            if (w.id != id) continue;
            ++w.users;
            pContext_ = w.pContext;
        }
    }
    ~WaiterUse() {
        if (pContext_ == nullptr) return;
        std::lock_guard guard(s_waitersLock);
        for (Waiter& w : s_waiters) {
            if (w.id == id_) --w.users;
        }
    }
    WaiterUse(const WaiterUse&) = delete;
    WaiterUse& operator=(const WaiterUse&) = delete;
    AppOnlineChangeContext* Context() const { return pContext_; }

private:
    RTS_UI32 id_;
    AppOnlineChangeContext* pContext_ = nullptr;
};

// --- the exclusive section -------------------------------------------------------------------------

RTS_RESULT EnterSection(ApplicationRecord* pApp) {
    const Imports& imp = Imp();
    if (pApp == nullptr) return imp.iecEnterSectionAll != nullptr ? imp.iecEnterSectionAll() : ERR_OK;
    return imp.iecEnterSection != nullptr ? imp.iecEnterSection(pApp) : ERR_OK;
}

RTS_RESULT LeaveSection(ApplicationRecord* pApp) {
    const Imports& imp = Imp();
    if (pApp == nullptr) return imp.iecLeaveSectionAll != nullptr ? imp.iecLeaveSectionAll() : ERR_OK;
    return imp.iecLeaveSection != nullptr ? imp.iecLeaveSection(pApp) : ERR_OK;
}

// Without the IEC task layer no task can be inside its cycle.
bool TasksIdle(ApplicationRecord* pApp) {
    return Imp().iecWaitTasksActive == nullptr || Imp().iecWaitTasksActive(pApp, 0) == ERR_OK;
}

RTS_UI32 LoadResult(const AppOnlineChangeContext* pContext) {
    return __atomic_load_n(&pContext->Result, __ATOMIC_ACQUIRE);
}

bool ChangeResult(AppOnlineChangeContext* pContext, RTS_UI32 from, RTS_UI32 to) {
    return __atomic_compare_exchange_n(&pContext->Result, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void StoreResult(AppOnlineChangeContext* pContext, RTS_UI32 value) {
    __atomic_store_n(&pContext->Result, value, __ATOMIC_RELEASE);
}

RTS_UI64 NowUs() {
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    return now;
}

void PostSwap(ApplicationRecord* pApp, RTS_UI32 bBegin) {
    AppEventParamOnlineChange param{pApp, bBegin};
    Post(APPEVT_ONLINE_CHANGE, APPEVT_PARAMID_OnlineChange, APPEVT_VERSION_1, &param);
}

// An entry of the swap raised an exception: the swap ends at this step.
RTS_RESULT SwapRaised(ApplicationRecord* pApp, int iCase, RTS_UI32 ulCode, const SysCpuContext& context,
                      RTS_I32 iInfo, const char* pszStep) {
    State& s = S();
    s.lastOnlineChangeEndUs = NowUs();
    Log(LOG_EXCEPTION, ERR_FAILED, 0, "Exception in onlincechange: case=%d, start=%llu [us], end=%llu [us]", iCase,
        static_cast<unsigned long long>(s.lastOnlineChangeStartUs.load()),
        static_cast<unsigned long long>(s.lastOnlineChangeEndUs.load()));
    AppLogException(pApp, &context, ulCode != 0 ? ulCode : ERR_EXCEPTION, iInfo, pszStep);
    PostSwap(pApp, 0);
    return ERR_FAILED;
}

// Runs one entry of the swap; true when it raised (reported).
bool SwapStep(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfEntry, int iCase, RTS_I32 iInfo, const char* pszStep) {
    if (pfEntry == nullptr) return false;
    RTS_UI32 code = 0;
    SysCpuContext context{};
    const pal::OwnerScope owner(pApp);
    if (!CallIecProtected(pfEntry, &code, &context)) return false;
    SwapRaised(pApp, iCase, code, context, iInfo, pszStep);
    return true;
}

// The swap inside the exclusive section: its outcome.
RTS_UI32 Swap(AppOnlineChangeContext* pContext) {
    ApplicationRecord* pApp = pContext->pApp;
    State& s = S();
    s.lastOnlineChangeStartUs = NowUs();
    PostSwap(pApp, 1);
    if (SwapStep(pApp, pContext->pfOC2Repeatable, 1, kInfoOc2Repeatable, "OC2Repeatable")) return ERR_FAILED;
    if (SwapStep(pApp, pContext->pfCodeInit, 2, kInfoCodeInit, "CodeInit")) return ERR_FAILED;
    RTS_VOID_FCTPTR pfDownloadPou = nullptr;
    if (pContext->pDownloadPouLocation != nullptr) {
        bool valid = false;
        pfDownloadPou = CellEntry(pApp, *pContext->pDownloadPouLocation, &valid);
        if (!valid) {
            s.lastOnlineChangeEndUs = NowUs();
            Log(LOG_EXCEPTION, ERR_FAILED, 0, "Wrong area for onlincechange: case=3, start=%llu [us], end=%llu [us]",
                static_cast<unsigned long long>(s.lastOnlineChangeStartUs.load()),
                static_cast<unsigned long long>(s.lastOnlineChangeEndUs.load()));
            AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
            PostSwap(pApp, 0);
            return ERR_FAILED;
        }
    }
    if (SwapStep(pApp, pfDownloadPou, 4, kInfoDownloadPou, "DownloadPOU")) {
        AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
        return ERR_FAILED;
    }
    PostSwap(pApp, 0);
    s.lastOnlineChangeEndUs = NowUs();
    return ERR_OK;
}

// The callback on the scheduler's task gap; the user parameter is the number of the waiting swap.
void OnTaskGap(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != SCHEDEVT_APP_TASK_GAP || pEventParam->pParameter == nullptr) {
        return;
    }
    const WaiterUse use(static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(pEventParam->pUserParameter)));
    AppOnlineChangeContext* pContext = use.Context();
    if (pContext == nullptr || LoadResult(pContext) != APP_OC_WAITING) return;
    // A gap of another application.
    if (static_cast<const SchedEventParamAppGap*>(pEventParam->pParameter)->pApp != pContext->pApp) return;
    ApplicationRecord* pApp = pContext->pApp;
    const RTS_RESULT entered = EnterSection(pApp);
    if (entered != ERR_OK) {
        ChangeResult(pContext, APP_OC_WAITING, static_cast<RTS_UI32>(entered));
        return;
    }
    // A task that is still inside its cycle: the next gap tries again. A waiter that gave up
    // meanwhile keeps the swap from starting.
    if (!TasksIdle(pApp) || !ChangeResult(pContext, APP_OC_WAITING, APP_OC_RUNNING)) {
        LeaveSection(pApp);
        return;
    }
    const RTS_UI32 result = Swap(pContext);
    const RTS_RESULT left = LeaveSection(pApp);
    StoreResult(pContext, result != ERR_OK ? result : static_cast<RTS_UI32>(left));
}

RTS_HANDLE OpenGapEvent() {
    for (RTS_UI32 provider : kGapProviders) {
        const RTS_HANDLE hEvent = EventOpen(SCHEDEVT_APP_TASK_GAP, provider, nullptr);
        if (hEvent != RTS_INVALID_HANDLE) return hEvent;
    }
    return RTS_INVALID_HANDLE;
}

}  // namespace

namespace app {

RTS_RESULT OnlineChangeWaitTaskGap(AppOnlineChangeContext* pContext) {
    if (pContext == nullptr || pContext->pApp == nullptr) return ERR_PARAMETER;
    ApplicationRecord* pApp = pContext->pApp;
    StoreResult(pContext, APP_OC_WAITING);
    pContext->hTaskGapEvent = OpenGapEvent();
    const RTS_UI32 id = pContext->hTaskGapEvent != RTS_INVALID_HANDLE ? AddWaiter(pContext) : 0;
    void* user = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(id));
    if (id == 0 || EventRegisterCallbackFunction2(pContext->hTaskGapEvent, &OnTaskGap, 0, user) != ERR_OK) {
        if (id != 0) {
            RemoveWaiter(id);
            EventClose(pContext->hTaskGapEvent);
        }
        pContext->hTaskGapEvent = RTS_INVALID_HANDLE;
        const RTS_RESULT result = OnlineChangePoll(pContext);
        if (result != ERR_OK) AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
        return result;
    }

    const RTS_UI32 timeoutMs = S().waitForTaskGapTimeoutMs;
    const RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        const RTS_UI32 result = LoadResult(pContext);
        if (result != APP_OC_WAITING && result != APP_OC_RUNNING) break;
        if (result == APP_OC_WAITING && SysTimeGetMs() - start >= timeoutMs &&
            ChangeResult(pContext, APP_OC_WAITING, kGivenUp)) {
            break;
        }
        pal::SleepMs(kWaitStepMs);
    }
    const RTS_UI32 elapsed = SysTimeGetMs() - start;
    EventUnregisterCallbackFunction2(pContext->hTaskGapEvent, &OnTaskGap, user);
    RemoveWaiter(id);
    EventClose(pContext->hTaskGapEvent);
    pContext->hTaskGapEvent = RTS_INVALID_HANDLE;
    if (elapsed >= timeoutMs) {
        Log(LOG_WARNING | LOG_USER_NOTIFY, ERR_TIMEOUT, 63, "OnlineChange at <app>[%s]</app> took a long time = %ld [ms]",
            pApp->szName, static_cast<long>(elapsed));
    }
    RTS_UI32 result = LoadResult(pContext);
    if (result == kGivenUp) {
        result = APP_OC_WAITING;
        StoreResult(pContext, result);
    }
    if (result != ERR_OK) AppResetOperatingState(pApp, OS_RUN_CODE_INIT);
    return static_cast<RTS_RESULT>(result);
}

RTS_RESULT OnlineChangePoll(AppOnlineChangeContext* pContext) {
    if (pContext == nullptr) return ERR_PARAMETER;
    ApplicationRecord* pApp = pContext->pApp;
    const RTS_UI32 timeoutMs = S().waitForTaskGapTimeoutMs;
    const RTS_UI32 start = SysTimeGetMs();
    RTS_UI32 nextPause = kPollFreeMs;
    // What the tasks answered last: still active.
    constexpr RTS_RESULT busy = ERR_FAILED;
    while (SysTimeGetMs() - start < timeoutMs) {
        const RTS_RESULT entered = EnterSection(pApp);
        if (entered != ERR_OK) return entered;
        if (TasksIdle(pApp)) {
            StoreResult(pContext, APP_OC_RUNNING);
            const RTS_UI32 result = Swap(pContext);
            const RTS_RESULT left = LeaveSection(pApp);
            StoreResult(pContext, result);
            return left != ERR_OK ? left : static_cast<RTS_RESULT>(result);
        }
        LeaveSection(pApp);
        if (SysTimeGetMs() - start >= nextPause) {
            nextPause += kPollPauseEveryMs;
            pal::SleepMs(kWaitStepMs);
        }
    }
    Log(LOG_EXCEPTION, busy, 69, "OnlineChange failed, no task gap within %ld ms: [<app>%s</app>]",
        static_cast<long>(timeoutMs), pApp != nullptr ? pApp->szName : "UNKNOWN");
    return busy;
}

}  // namespace app
