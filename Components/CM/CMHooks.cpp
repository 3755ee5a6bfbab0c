// Hook walks over the component list, init failure notes and safe mode.
#include "CMPrivate.h"

#include "PalTime.h"

namespace cm {
namespace {

// A component whose hook failed an init hook (or that is disabled and so could not take it).
void NoteInitFailure(const ComponentDescriptor& desc, RTS_UI32 hook) {
    if (!IsInitHook(hook) || desc.pfHookFunction == nullptr) return;
    S().initFailures.fetch_add(1);
    Log(LOG_ERROR, 1, 78, "Error: Component <cmp>%s</cmp> init (%ld) failed", desc.pszName,
        static_cast<long>(hook));
}

void SafeModeCheck(RTS_UI32 hook) {
    if (IsInitHook(hook) && S().initFailures.load() > 0) EnterSafeMode(ERR_FAILED);
}

class HookCallScope;
// The innermost hook call of this thread; each call links to the one it is inside. A plain
// pointer, with nothing to destroy: an exit whose walk runs after the thread's thread-local
// objects are gone (a runtime ended from a static destructor) would write into freed memory.
thread_local const HookCallScope* t_innermost = nullptr;

// Counts a walk's call into a component from before its state is read until it has returned.
class HookCallScope {
public:
    explicit HookCallScope(ComponentNode& node) : node_(node), outer_(t_innermost) {
        node_.hookCallsInFlight.fetch_add(1);
        t_innermost = this;
    }
    ~HookCallScope() {
        t_innermost = outer_;
        node_.hookCallsInFlight.fetch_sub(1);
    }
    HookCallScope(const HookCallScope&) = delete;
    HookCallScope& operator=(const HookCallScope&) = delete;

    // The calls of this thread that are inside the component.
    static RTS_I32 OwnCallsInto(const ComponentNode& node) {
        RTS_I32 count = 0;
        for (const HookCallScope* scope = t_innermost; scope != nullptr; scope = scope->outer_) {
            if (&scope->node_ == &node) ++count;
        }
        return count;
    }

private:
    ComponentNode& node_;
    const HookCallScope* outer_;
};

// A walk's call of one component's hook; an exit hook that the component already had (from its
// run-time exit) is not made again.
RTS_RESULT CallInWalk(ComponentNode& node, RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    HookCallScope scope(node);
    // A component that its state keeps from the hook does not use up its turn.
    if (!HookAllowed(node.desc, hook)) return ERR_FAILED;
    if (!TakeHookTurn(node, hook)) return ERR_OK;
    RTS_RESULT result = CallComponentHook(node.desc, hook, p1, p2);
    HookAnswered(node, hook, result);
    return result;
}

// Outcome of one component's call within a walk: true when it answered ERR_PENDING.
bool TakeOutcome(ComponentDescriptor& desc, RTS_UI32 hook, RTS_RESULT result) {
    if (result == ERR_PENDING) return true;
    if (result != ERR_OK) NoteInitFailure(desc, hook);
    return false;
}

}  // namespace

bool HookAllowed(const ComponentDescriptor& desc, RTS_UI32 hook) {
    RTS_UI16 state = desc.State;
    bool allowed = hook == CH_COMM_CYCLE
                       ? state == CM_STATE_READY
                       : (state == CM_STATE_LOADED || state == CM_STATE_INITIALIZED || state == CM_STATE_READY);
    return allowed && desc.pfHookFunction != nullptr;
}

RTS_RESULT CallComponentHook(ComponentDescriptor& desc, RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR p2) {
    PF_HOOK_FUNCTION pfHook = desc.pfHookFunction;
    if (!HookAllowed(desc, hook) || pfHook == nullptr) return ERR_FAILED;
    return pfHook(hook, p1, p2);
}

void WaitForHookCalls(ComponentNode& node) {
    // The caller has changed the state: a call counted after this point sees the new state.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const RTS_I32 own = HookCallScope::OwnCallsInto(node);
    RTS_I32 others = node.hookCallsInFlight.load() - own;
    if (others <= 0) return;
    Log(LOG_INFO, ERR_OK, 0, "<cmp>%s</cmp> waits for %d hook call(s) into it to return", node.desc.pszName,
        static_cast<int>(others));
    // Bounded all the same: a caller that exits the component under a lock which the running
    // call waits for (the application manager unloads C-modules under its list lock) would
    // otherwise hang both threads for good; past the bound the exit goes on and says so.
    constexpr RTS_UI32 kWaitLimitMs = 10000;
    const RTS_UI32 start = pal::TickMs();
    while (node.hookCallsInFlight.load() - own > 0) {
        if (pal::TickMs() - start >= kWaitLimitMs) {
            Log(LOG_ERROR, ERR_TIMEOUT, 0, "<cmp>%s</cmp> is exited while a hook call into it still runs",
                node.desc.pszName);
            return;
        }
        pal::SleepMs(1);
    }
}

void EnterSafeMode(RTS_RESULT code) {
    if (S().safeMode.exchange(true)) return;
    CMCallHook(CH_SAFE_MODE, 0, 0, 0);
    Log(LOG_ERROR, code, 69, "Resolving components failed. Switch to safe mode!");
}

}  // namespace cm

using namespace cm;

RTS_RESULT CMCallHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2, RTS_I32 bReverse) {
    if (!ComponentPoolExists()) return ERR_FAILED;
    if (ulHook == CH_COMM_CYCLE) S().commCycleStampMs.store(pal::TickMs());
    if (ulHook < CH_COMPONENT_INIT_DONE || ulHook > 30) S().currentHook.store(ulHook);

    bool pending = false;
    {
        ListWalk walk;
        if (!bReverse) {
            for (ComponentNode* node = FirstNode(); node != nullptr; node = NextNode(node)) {
                pending |= TakeOutcome(node->desc, ulHook, CallInWalk(*node, ulHook, ulParam1, ulParam2));
            }
        } else {
            ComponentNode* node;
            {
                std::lock_guard<std::recursive_mutex> guard(ComponentLock());
                node = LastNode();
            }
            if (node == nullptr) return ERR_FAILED;
            while (node != nullptr) {
                pending |= TakeOutcome(node->desc, ulHook, CallInWalk(*node, ulHook, ulParam1, ulParam2));
                std::lock_guard<std::recursive_mutex> guard(ComponentLock());
                node = PrevNode(node);
            }
        }
    }
    if (ulHook != CH_SAFE_MODE) S().lastHook.store(ulHook);
    SafeModeCheck(ulHook);
    return pending ? ERR_PENDING : ERR_OK;
}

RTS_RESULT CMCallHook2(RTS_UI16 usFlagMask, RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    if (!ComponentPoolExists()) return ERR_FAILED;
    RTS_RESULT outcome = ERR_OK;
    ForEachComponent([&](ComponentDescriptor& desc) {
        if (!IsSelectedByMask(desc, usFlagMask)) return;
        RTS_RESULT result = CallComponentHook(desc, ulHook, ulParam1, ulParam2);
        if (result == ERR_PENDING) {
            outcome = ERR_PENDING;
        } else if (result != ERR_OK) {
            NoteInitFailure(desc, ulHook);
            outcome = ERR_FAILED;
        }
    });
    SafeModeCheck(ulHook);
    return outcome;
}

RTS_RESULT CMCallExtraCommCycleHook(RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2) {
    if (S().currentHook.load() != CH_COMM_CYCLE) return ERR_FAILED;
    if (S().extraCycleGuard.exchange(true)) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 elapsed = pal::TickMs() - S().commCycleStampMs.load();
    if (elapsed >= S().minimalCommCycleHookInterval.load()) {
        result = CMCallHook(CH_COMM_CYCLE, ulParam1, ulParam2, 0);
    }
    S().extraCycleGuard.store(false);
    return result;
}

RTS_UI32 CMGetCurrentHook(void) { return S().currentHook.load(); }
