// CmpQRVTimer: the timing wheel, its system timer and the timers.
#include "CmpQRVTimerPrivate.h"
#include "PalThread.h"

#include "CmpQRVCallbackItf.h"
#include "QrvFrame.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTimerItf.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace {

qrvframe::AppReleaseEvents s_appEvents;

constexpr RTS_UI32 kTimerKind = 1;
constexpr RTS_UI32 kDefaultResolutionNs = 1000000;

const char* const kKindNames[] = {"", "timer"};

qrvframe::LiveObjects& Live() {
    static qrvframe::LiveObjects live(CMPID_CmpQRVTimer, kKindNames, 2);
    return live;
}

struct Slot {
    TMR_Timer* first = nullptr;
    RTS_UI32 count = 0;
};

struct Wheel {
    pal::CountedLock<std::mutex> setup;  // makes the wheel exactly once, however many first creates race
    bool created = false;
    RTS_HANDLE lock = RTS_INVALID_HANDLE;
    RTS_HANDLE systemTimer = RTS_INVALID_HANDLE;
    RTS_UI32 resolutionNs = kDefaultResolutionNs;
    RTS_UI32 count = 0;  // ticks since the start; wraps
    Slot slots[TMR_WHEEL_SLOTS];
    // The timer whose event is being sent (unlinked meanwhile), and whether anyone started,
    // stopped or deleted it since: then the tick leaves it as that caller left it.
    TMR_Timer* firing = nullptr;
    bool firingTouched = false;
};
Wheel& W() {
    static Wheel wheel;
    return wheel;
}

class WheelLock {
public:
    WheelLock() { SysSemEnter(W().lock); }
    ~WheelLock() { SysSemLeave(W().lock); }
    WheelLock(const WheelLock&) = delete;
    WheelLock& operator=(const WheelLock&) = delete;
};

bool Has(const TMR_Timer* t, RTS_UI16 flag) { return (t->Flags & flag) != 0; }

RTS_UI32 ReadResolution() {
    RTS_UI64 ns = 0;
    if (SysTimerGetMinResolution(RTS_INVALID_HANDLE, &ns) != ERR_OK || static_cast<RTS_UI32>(ns) == 0) {
        return kDefaultResolutionNs;
    }
    return static_cast<RTS_UI32>(ns);
}

void TickCallback(RTS_UINTPTR) { qrvtimer::Tick(); }

// Sets up the wheel and starts its system timer, once.
bool EnsureWheel() {
    Wheel& w = W();
    std::lock_guard guard(w.setup);
    if (w.created) return true;
    w.resolutionNs = ReadResolution();
    w.lock = SysSemCreate(nullptr);
    if (w.lock == RTS_INVALID_HANDLE) return false;
    for (Slot& s : w.slots) s = Slot{};
    w.count = 0;
    RTS_RESULT result = ERR_FAILED;
    w.systemTimer = SysTimerCreateCallback(TickCallback, 0, 0, w.resolutionNs, TMR_SYSTEM_TIMER_PRIORITY, nullptr,
                                           &result);
    if (w.systemTimer != RTS_INVALID_HANDLE) SysTimerStart(w.systemTimer, SYSTIMER_TYPE_PERIODIC, 0, 0);
    w.created = true;
    return true;
}

// --- the wheel's lists (wheel lock held) --------------------------------------------------------

void Link(TMR_Timer* t) {
    Slot& s = W().slots[t->Due % TMR_WHEEL_SLOTS];
    t->Prev = nullptr;
    t->Next = s.first;
    if (s.first != nullptr) s.first->Prev = t;
    s.first = t;
    ++s.count;
}

void Unlink(TMR_Timer* t) {
    Slot& s = W().slots[t->Due % TMR_WHEEL_SLOTS];
    if (t->Prev != nullptr) t->Prev->Next = t->Next;
    else s.first = t->Next;
    if (t->Next != nullptr) t->Next->Prev = t->Prev;
    t->Next = t->Prev = nullptr;
    --s.count;
}

void StartLocked(TMR_Timer* t) {
    Wheel& w = W();
    // A one-shot timer whose event is being sent has run out (it is off the wheel already): its
    // own callback may start it again. A periodic one goes on by itself.
    if (t == w.firing && !w.firingTouched && !Has(t, TMR_FLAG_PERIODIC)) {
        w.firingTouched = true;
        t->Flags = static_cast<RTS_UI16>(t->Flags & ~TMR_FLAG_RUNNING);
    }
    if (Has(t, TMR_FLAG_RUNNING)) return;  // a start does not restart
    t->Flags = static_cast<RTS_UI16>((t->Flags & ~TMR_FLAG_EXPIRED) | TMR_FLAG_RUNNING);
    t->Due = w.count + t->Interval;
    Link(t);
}

void StopLocked(TMR_Timer* t) {
    Wheel& w = W();
    if (t == w.firing) w.firingTouched = true;
    if (!Has(t, TMR_FLAG_RUNNING)) return;
    if (t != w.firing) Unlink(t);
    t->Flags = static_cast<RTS_UI16>(t->Flags & ~(TMR_FLAG_RUNNING | TMR_FLAG_EXPIRED));
    t->Next = t->Prev = nullptr;
}

// The timer a handle (its address, or the id application code got for a heap timer) names.
TMR_Timer* LiveTimer(QRV_HANDLE h) { return static_cast<TMR_Timer*>(Live().Object(h, kTimerKind)); }
// The timer of a handle that a caller gives; a refusal is logged.
TMR_Timer* CallersTimer(QRV_HANDLE h, const char* pszFunction) {
    TMR_Timer* t = LiveTimer(h);
    if (t == nullptr) Live().Check(h, kTimerKind, pszFunction);
    return t;
}

// True when the record at t would cover part of a live timer that does not start at t (a timer
// that does is made anew there). Records are of one size, so an overlap covers t's first or
// last byte.
bool OverlapsAnotherTimer(const TMR_Timer* t) {
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(t);
    for (const RTS_UI8* at : {bytes, bytes + sizeof(TMR_Timer) - 1}) {
        qrvframe::LiveObjects::Range range;
        if (Live().Find(at, &range) && range.object != t) return true;
    }
    return false;
}

// Builds a stopped timer; the wheel exists.
QRV_RESULT Build(TMR_Timer* t, RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption, RTS_I16 Event) {
    // Memory that holds a live timer is that timer's no longer: it leaves the wheel first. Found
    // under the wheel lock, which every use and deletion of a timer holds.
    {
        WheelLock guard;
        if (TMR_Timer* old = LiveTimer(t)) {
            StopLocked(old);
            Live().Remove(old);
        }
    }
    memset(t, 0, sizeof(*t));
    t->Value = ulValue;
    t->Event = Event;
    const RTS_UI32 resolution = W().resolutionNs;
    if (ulTimeNs < resolution || ulTimeNs % resolution != 0) return TMR_ERR_TIME;
    t->Interval = ulTimeNs / resolution;
    t->Flags = static_cast<RTS_UI16>((bPeriodic ? TMR_FLAG_PERIODIC : 0) | (bOption ? TMR_FLAG_OPTION : 0));
    return 0;
}

// The application's memory is about to be reinitialised or freed: its timers leave the wheel,
// and those its code made on the heap are deleted (their handles were in that memory).
void ReleaseApplication(ApplicationRecord* pApp) {
    const auto timers = Live().ApplicationObjects(pApp);
    if (timers.empty()) return;
    std::vector<TMR_Timer*> heap;
    {
        std::optional<WheelLock> guard;
        if (W().created) guard.emplace();
        for (const auto& range : timers) {
            auto* t = static_cast<TMR_Timer*>(range.object);
            if (LiveTimer(t) == nullptr) continue;  // deleted meanwhile
            if (W().created) StopLocked(t);
            Live().Remove(t);
            if (Has(t, TMR_FLAG_HEAP)) {
                memset(t, 0, sizeof(*t));
                heap.push_back(t);
            }
        }
    }
    for (TMR_Timer* t : heap) SysMemFreeData(TMR_COMPONENT_NAME, t);
}

// At the end of the runtime the system timer goes; the heap timers stay stopped.
void CloseWheel() {
    Wheel& w = W();
    std::lock_guard guard(w.setup);
    if (!w.created) return;
    if (w.systemTimer != RTS_INVALID_HANDLE) {
        SysTimerStop(w.systemTimer);
        SysTimerDelete(w.systemTimer);
    }
    w.systemTimer = RTS_INVALID_HANDLE;
    {
        WheelLock lock;
        for (Slot& s : w.slots) {
            while (s.first != nullptr) StopLocked(s.first);
        }
    }
    SysSemDelete(w.lock);
    w.lock = RTS_INVALID_HANDLE;
    w.created = false;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) s_appEvents.Open(ReleaseApplication);
    if (ulHook == CH_EXIT3) {
        s_appEvents.Close();
        CloseWheel();
    }
    return ERR_OK;
}

}  // namespace

namespace qrvtimer {

RTS_HANDLE SystemTimer() { return W().created ? W().systemTimer : RTS_INVALID_HANDLE; }

RTS_UI32 LinkedTimers() {
    if (!W().created) return 0;
    WheelLock guard;
    RTS_UI32 n = 0;
    for (const Slot& s : W().slots) n += s.count;
    return n;
}

void Tick() {
    Wheel& w = W();
    if (!w.created) return;
    WheelLock guard;
    const RTS_UI32 now = ++w.count;
    Slot& slot = w.slots[now % TMR_WHEEL_SLOTS];
    for (;;) {
        // Timers of another round of the wheel stay. The slot is looked at anew after every
        // event: the callbacks may have started, stopped or deleted timers of it.
        TMR_Timer* t = slot.first;
        while (t != nullptr && t->Due != now) t = t->Next;
        if (t == nullptr) break;
        Unlink(t);
        w.firing = t;
        w.firingTouched = false;
        const RTS_I16 event = t->Event;
        const RTS_UI32 value = t->Value;
        SysSemLeave(w.lock);
        CB_SendEvent(event, TMR_EVENT_CLASS, value);
        SysSemEnter(w.lock);
        w.firing = nullptr;
        if (w.firingTouched) continue;
        if (Has(t, TMR_FLAG_PERIODIC)) {
            t->Due = now + t->Interval;
            Link(t);
        } else {
            t->Flags = static_cast<RTS_UI16>((t->Flags & ~TMR_FLAG_RUNNING) | TMR_FLAG_EXPIRED);
        }
    }
}

}  // namespace qrvtimer

RTS_UI32 TMR_GetSize(RTS_BOOL, RTS_UI32, RTS_UI32, RTS_BOOL) { return sizeof(TMR_Timer); }

QRV_HANDLE TMR_CreateP(RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption, RTS_I16 Event,
                       RTS_UI32 ulMemSize, void* pMemory, QRV_RESULT* pResult) {
    if (!EnsureWheel()) return qrvframe::Fail(pResult, TMR_ERR_NO_MEMORY);
    // The record starts at the memory rounded up to a pointer's alignment.
    const auto begin = reinterpret_cast<RTS_UINTPTR>(pMemory);
    const RTS_UINTPTR aligned = (begin + alignof(TMR_Timer) - 1) & ~RTS_UINTPTR{alignof(TMR_Timer) - 1};
    if (pMemory == nullptr || ulMemSize < aligned - begin || ulMemSize - (aligned - begin) < sizeof(TMR_Timer)) {
        return qrvframe::Fail(pResult, TMR_ERR_NO_MEMORY);
    }
    auto* t = reinterpret_cast<TMR_Timer*>(aligned);
    if (OverlapsAnotherTimer(t)) return qrvframe::Fail(pResult, TMR_ERR_NO_MEMORY);
    if (const QRV_RESULT r = Build(t, bPeriodic, ulTimeNs, ulValue, bOption, Event); r != 0) {
        return qrvframe::Fail(pResult, r);
    }
    Live().Add(t, sizeof(*t), t, kTimerKind, qrvframe::ApplicationOf(t));
    qrvframe::SetResult(pResult, 0);
    return t;
}

QRV_HANDLE TMR_CreateH(RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption, RTS_I16 Event,
                       QRV_RESULT* pResult) {
    if (!EnsureWheel()) return qrvframe::Fail(pResult, TMR_ERR_NO_MEMORY);
    auto* t = static_cast<TMR_Timer*>(SysMemAllocData(TMR_COMPONENT_NAME, sizeof(TMR_Timer), nullptr));
    if (t == nullptr) return qrvframe::Fail(pResult, TMR_ERR_NO_MEMORY);
    if (const QRV_RESULT r = Build(t, bPeriodic, ulTimeNs, ulValue, bOption, Event); r != 0) {
        SysMemFreeData(TMR_COMPONENT_NAME, t);
        return qrvframe::Fail(pResult, r);
    }
    t->Flags = static_cast<RTS_UI16>(t->Flags | TMR_FLAG_HEAP);
    // A timer the code of an application makes goes with that application: its handle lives in
    // the application's variables, and nothing else would ever stop it.
    Live().Add(t, sizeof(*t), t, kTimerKind, qrvframe::CallerApplication());
    qrvframe::SetResult(pResult, 0);
    return t;
}

QRV_RESULT TMR_Start(QRV_HANDLE hTimer) {
    if (!W().created) return TMR_ERR_INVALID_HANDLE;
    WheelLock guard;
    TMR_Timer* t = CallersTimer(hTimer, "TMR_Start");
    if (t == nullptr) return TMR_ERR_INVALID_HANDLE;
    StartLocked(t);
    return 0;
}

QRV_RESULT TMR_Stop(QRV_HANDLE hTimer) {
    if (!W().created) return TMR_ERR_INVALID_HANDLE;
    WheelLock guard;
    TMR_Timer* t = CallersTimer(hTimer, "TMR_Stop");
    if (t == nullptr) return TMR_ERR_INVALID_HANDLE;
    StopLocked(t);
    return 0;
}

QRV_RESULT TMR_Delete(QRV_HANDLE hTimer) {
    if (!W().created) return TMR_ERR_INVALID_HANDLE;
    TMR_Timer* t = nullptr;
    bool heap = false;
    {
        // Looked up under the lock: of two deletes of one timer, the second finds it gone.
        WheelLock guard;
        t = CallersTimer(hTimer, "TMR_Delete");
        if (t == nullptr) return TMR_ERR_INVALID_HANDLE;
        StopLocked(t);
        Live().Remove(t);
        heap = Has(t, TMR_FLAG_HEAP);
        memset(t, 0, sizeof(*t));
    }
    if (heap) SysMemFreeData(TMR_COMPONENT_NAME, t);
    return 0;
}

QRV_RESULT TMR_GetQuality(QRV_HANDLE hTimer, TMR_Quality* pQuality) {
    if (CallersTimer(hTimer, "TMR_GetQuality") == nullptr) return TMR_ERR_INVALID_HANDLE;
    if (pQuality != nullptr) *pQuality = TMR_Quality{0xFFFFFFFFu, W().resolutionNs};
    return 0;
}

RTS_UI32 TMR_GetProperty(RTS_UI16 usProperty) {
    switch (usProperty) {
        case 2: return 1;
        case TMR_PROPERTY_RESOLUTION: return W().created ? W().resolutionNs : ReadResolution();
        default: return 0;
    }
}

RTS_UI16 TMR_GetSupplierVersion(RTS_BOOL) { return TMR_SUPPLIER_VERSION; }

QRV_IEC_WRAPPER(tmr_getsize, TMR_GetSize(p->bPeriodic, p->ulTimeNs, p->ulValue, p->bOption))
// A heap timer's block goes to the next heap timer once it is deleted: application code gets an id.
QRV_IEC_WRAPPER(tmr_createh,
                Live().IdOf(TMR_CreateH(p->bPeriodic, p->ulTimeNs, p->ulValue, p->bOption, p->Event, p->pResult)))
// The timer's record is written into the memory IEC code gives.
QRV_IEC_WRAPPER(tmr_createp,
                qrvframe::IecMemoryIsOwn(CMPID_CmpQRVTimer, "tmr_createp", p->pMemory, p->ulMemSize,
                                         TMR_ERR_NO_MEMORY, p->pResult)
                    ? TMR_CreateP(p->bPeriodic, p->ulTimeNs, p->ulValue, p->bOption, p->Event, p->ulMemSize,
                                  p->pMemory, p->pResult)
                    : nullptr)
QRV_IEC_WRAPPER(tmr_start, TMR_Start(p->hObject))
QRV_IEC_WRAPPER(tmr_stop, TMR_Stop(p->hObject))
QRV_IEC_WRAPPER(tmr_delete, TMR_Delete(p->hObject))
QRV_IEC_WRAPPER(tmr_getquality, TMR_GetQuality(p->hTimer, p->pQuality))
QRV_IEC_WRAPPER(tmr_getproperty, TMR_GetProperty(p->usProperty))
QRV_IEC_SUPPLIER_VERSION(tmr_getsupplierversion, TMR_GetSupplierVersion)

namespace {

#define TMR_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0500)
const ApiExportRow s_iecTable[] = {
    TMR_IEC_ROW(tmr_getsize),    TMR_IEC_ROW(tmr_createh),     TMR_IEC_ROW(tmr_createp),
    TMR_IEC_ROW(tmr_start),      TMR_IEC_ROW(tmr_stop),        TMR_IEC_ROW(tmr_delete),
    TMR_IEC_ROW(tmr_getquality), TMR_IEC_ROW(tmr_getproperty), TMR_IEC_ROW(tmr_getsupplierversion),
    RTS_EXPORT_END,
};
#undef TMR_IEC_ROW

#define TMR_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
const ApiExportRow s_nativeTable[] = {
    TMR_NATIVE_ROW(TMR_GetSize),    TMR_NATIVE_ROW(TMR_CreateH),     TMR_NATIVE_ROW(TMR_CreateP),
    TMR_NATIVE_ROW(TMR_Start),      TMR_NATIVE_ROW(TMR_Stop),        TMR_NATIVE_ROW(TMR_Delete),
    TMR_NATIVE_ROW(TMR_GetQuality), TMR_NATIVE_ROW(TMR_GetProperty), TMR_NATIVE_ROW(TMR_GetSupplierVersion),
    RTS_EXPORT_END,
};
#undef TMR_NATIVE_ROW


}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVTimer, CMPID_CmpQRVTimer, s_iecTable, s_nativeTable, HookFunction)
