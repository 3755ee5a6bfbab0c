// CmpQRVCallback: registrations, the dispatcher on the event manager, sending and posting, the
// event task and the component frame.
#include "CmpQRVCallbackItf.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpQRVMemBlockManItf.h"
#include "QrvFrame.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

namespace cb {
// The export tables (CmpQRVCallbackIec.cpp).
extern const ApiExportRow kIecTable[];
extern const ApiExportRow kNativeTable[];
}  // namespace cb

namespace {


// The application manager's events that stand for the system numbers.
struct SystemEvent {
    RTS_I16 number;
    RTS_UI32 eventId;
};
constexpr SystemEvent kSystemEvents[] = {
    {1000, APPEVT_BEFORE_START}, {1001, APPEVT_AFTER_STOP},          {1002, APPEVT_PREPARE_RESET},
    {1003, APPEVT_AFTER_RESET},  {1005, APPEVT_AFTER_ONLINE_CHANGE}, {1006, APPEVT_PREPARE_DOWNLOAD},
};

bool SystemEventId(RTS_I16 number, RTS_UI32* pEventId) {
    for (const SystemEvent& e : kSystemEvents) {
        if (e.number == number) {
            if (pEventId != nullptr) *pEventId = e.eventId;
            return true;
        }
    }
    return false;
}
RTS_UI32 UserEventId(RTS_I16 event) { return static_cast<RTS_UI16>(event); }

struct State {
    RTS_HANDLE regLock = RTS_INVALID_HANDLE;  // CH_INIT .. CH_EXIT
    CB_Callback* head = nullptr;              // under regLock
    RTS_UI32 count = 0;
    std::atomic<QRV_HANDLE> regPool{nullptr};   // CH_INIT3 .. CH_EXIT3
    RTS_HANDLE postLock = RTS_INVALID_HANDLE;
    CB_PostedEvent* posted = nullptr;           // under postLock, newest first
    RTS_UI32 postedCount = 0;
    std::atomic<QRV_HANDLE> postPool{nullptr};
    RTS_HANDLE wakeUp = RTS_INVALID_HANDLE;
    std::atomic<RTS_HANDLE> task{RTS_INVALID_HANDLE};
    // The event task could not be stopped and may still be in a callback: what it uses stays
    // until the component's next start.
    std::atomic<bool> taskKept{false};
    // From CH_EXIT_TASKS on no event task is made again: nothing would end it before CH_EXIT3
    // deletes its lock and wake-up event.
    std::atomic<bool> tasksEnded{false};
    RTS_HANDLE afterDownload = RTS_INVALID_HANDLE;
    qrvframe::AppReleaseEvents appEvents;
};
State& S() {
    static State state;
    return state;
}

class RegLock {
public:
    RegLock() { SysSemEnter(S().regLock); }
    ~RegLock() { SysSemLeave(S().regLock); }
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;
};

bool IsRegistered(const CB_Callback* cb) {
    for (const CB_Callback* c = S().head; c != nullptr; c = c->Next) {
        if (c == cb) return true;
    }
    return false;
}

// The registration whose handle (its id) this is; null for none (registration lock held).
CB_Callback* Registration(QRV_HANDLE h) {
    const auto id = reinterpret_cast<RTS_UINTPTR>(h);
    if (id == 0) return nullptr;
    for (CB_Callback* c = S().head; c != nullptr; c = c->Next) {
        if (c->Id == id) return c;
    }
    return nullptr;
}

// --- the dispatcher ----------------------------------------------------------------------------

RTS_UI32 ReadWord32(const void* record, RTS_SIZE offset) {
    RTS_UI32 v = 0;
    memcpy(&v, static_cast<const RTS_UI8*>(record) + offset, sizeof(v));
    return v;
}
RTS_UI16 ReadWord16(const void* record, RTS_SIZE offset) {
    RTS_UI16 v = 0;
    memcpy(&v, static_cast<const RTS_UI8*>(record) + offset, sizeof(v));
    return v;
}

RTS_UI32 CallFunction(const CB_Callback* cb, RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) {
    if (cb->App != nullptr) {
        IEC_FUNCTION code = *static_cast<IEC_FUNCTION_CELL*>(cb->Function);
        if (code == nullptr) return 0;
        CB_IecCallbackParams params{spec, cls, value, 0};
        IecTaskCallIecFuncWithParams(static_cast<IecTask*>(RTS_INVALID_HANDLE), cb->App,
                                     reinterpret_cast<RTS_VOID_FCTPTR>(code), &params, sizeof(params));
        return params.Result;
    }
    return reinterpret_cast<CB_CallbackFunction>(cb->Function)(spec, cls, value);
}

struct ByIndexCall {
    void* function;
    CB_IecCallbackParams params;
};

// Runs inside the outside call: counted in the application that holds the function, if any.
void RunByIndex(void* pContext) {
    auto* call = static_cast<ByIndexCall*>(pContext);
    if (qrvframe::ApplicationOf(call->function) != nullptr) {
        IEC_FUNCTION code = *static_cast<IEC_FUNCTION_CELL*>(call->function);
        if (code != nullptr) {
            SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(code), &call->params, sizeof(call->params));
        }
        return;
    }
    using Function3 = RTS_UI32 (*)(RTS_UI32, RTS_UI32, RTS_UI32);
    const CB_IecCallbackParams& p = call->params;
    call->params.Result = reinterpret_cast<Function3>(call->function)(p.Spec, p.Class, p.Value);
}

// A function in the code of an application that is being deleted, or in memory that a deleted
// application gave back: neither IEC code that can still be called nor a native function.
bool InCodeOfAGoneApplication(const void* pFunction) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* holder = AppEnterOutsideCall(nullptr, pFunction, &result);
    if (result == ERR_OK) AppLeaveOutsideCall(holder);
    return result == ERR_OPERATION_DENIED;
}

void EventDispatcher(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const void* record = pEventParam->pParameter;
    // Class and value stand at bytes 2 and 4 of the record (for system events: of the
    // application manager's own record); the event number at byte 0.
    const auto recordEvent = static_cast<RTS_I16>(ReadWord16(record, 0));
    const RTS_UI16 cls = ReadWord16(record, 2);
    const RTS_UI32 value = ReadWord32(record, 4);
    const bool userEvent = pEventParam->CmpIdProvider == CMPID_CmpQRVCallback;
    RegLock guard;
    // A callback may unregister itself or any other registration, and a record given back may
    // serve a new registration at once: the walk goes over the registrations of its start, each
    // called only while it is still the registration it was then.
    struct Visit {
        CB_Callback* cb;
        RTS_UINTPTR id;
    };
    Visit visits[CB_MAX_REGISTRATIONS];
    size_t n = 0;
    for (CB_Callback* c = S().head; c != nullptr && n < CB_MAX_REGISTRATIONS; c = c->Next) visits[n++] = {c, c->Id};
    for (size_t i = 0; i < n; ++i) {
        CB_Callback* cb = visits[i].cb;
        if (!IsRegistered(cb) || cb->Id != visits[i].id) continue;
        RTS_UI32 systemId = 0;
        const auto event = static_cast<RTS_I16>(cb->Event);
        bool match = false;
        RTS_UI32 spec = 0;
        if (SystemEventId(event, &systemId)) {
            match = pEventParam->CmpIdProvider == CMPID_CmpApp && pEventParam->EventId == systemId &&
                    (cb->Class == 1 || cb->Class == CB_CLASS_ANY);
            const auto low = static_cast<RTS_I16>(pEventParam->EventId & 0xFFFF);
            spec = CB_EncodeSpec(low, CB_RangeClass(low));
        } else {
            // A registration for one user event serves that event only, never an event of the
            // application manager whose record happens to begin with the same word.
            const bool eventMatches = event == CB_EVENT_ANY || (userEvent && event == recordEvent);
            match = eventMatches && (cb->Class == static_cast<RTS_I16>(cls) || cb->Class == CB_CLASS_ANY);
            spec = CB_EncodeSpec(recordEvent, CB_RangeClass(recordEvent));
        }
        if (match) CallFunction(cb, spec, cls, value);
    }
}

// --- the dispatcher's event registrations ------------------------------------------------------
//
// The event manager keeps its lock while it delivers an event, and the dispatcher takes the
// registration lock under it: whoever holds the registration lock must never call the event
// manager, or a registration and a delivery on two threads wait for each other. The list is
// changed under the registration lock; the dispatcher is attached to and detached from events
// outside it. A registration attaches once more after it joined the list, and a removal that
// detached looks again afterwards, so that a registration meeting a removal of the same event
// always ends with the dispatcher attached.

// An event the dispatcher serves a registration on.
struct EventKey {
    RTS_UI32 eventId;
    RTS_UI32 provider;
};
constexpr size_t kMaxKeys = std::size(kSystemEvents);

// The events a registration stands on: all six of the application manager for any event.
size_t EventsOf(RTS_UI16 event, EventKey (&keys)[kMaxKeys]) {
    const auto number = static_cast<RTS_I16>(event);
    RTS_UI32 systemId = 0;
    if (number == CB_EVENT_ANY) {
        size_t n = 0;
        for (const SystemEvent& e : kSystemEvents) keys[n++] = {e.eventId, CMPID_CmpApp};
        return n;
    }
    if (SystemEventId(number, &systemId)) keys[0] = {systemId, CMPID_CmpApp};
    else keys[0] = {UserEventId(number), CMPID_CmpQRVCallback};
    return 1;
}

// Registers the dispatcher on the event (a user event is created first; an existing one is fine).
RTS_RESULT Attach(const EventKey& key, RTS_HANDLE* phEvent) {
    RTS_RESULT result = ERR_FAILED;
    if (key.provider == CMPID_CmpQRVCallback) EventCreate(key.eventId, key.provider, &result);
    RTS_HANDLE h = EventOpen(key.eventId, key.provider, &result);
    if (h == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_FAILED;
    result = EventRegisterCallbackFunction(h, EventDispatcher, 0);
    if (result != ERR_OK && result != ERR_DUPLICATE) {
        EventClose(h);
        return result;
    }
    *phEvent = h;
    return ERR_OK;
}

// Attaches to every event of a registration; the handle of the first for a single event.
RTS_RESULT AttachAll(RTS_UI16 event, RTS_HANDLE* phEvent) {
    EventKey keys[kMaxKeys];
    const size_t n = EventsOf(event, keys);
    if (static_cast<RTS_I16>(event) == CB_EVENT_ANY) {
        // Each of the application manager's events that exists now.
        for (size_t i = 0; i < n; ++i) {
            RTS_HANDLE h = RTS_INVALID_HANDLE;
            if (Attach(keys[i], &h) == ERR_OK) EventClose(h);
        }
        *phEvent = RTS_INVALID_HANDLE;
        return ERR_OK;
    }
    return Attach(keys[0], phEvent);
}

// True while a registration still needs the dispatcher on the event (registration lock held).
bool Needed(const EventKey& key) {
    for (const CB_Callback* c = S().head; c != nullptr; c = c->Next) {
        EventKey keys[kMaxKeys];
        const size_t n = EventsOf(c->Event, keys);
        for (size_t i = 0; i < n; ++i) {
            if (keys[i].eventId == key.eventId && keys[i].provider == key.provider) return true;
        }
    }
    return false;
}

void Detach(const EventKey& key) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(key.eventId, key.provider, &result);
    if (h == RTS_INVALID_HANDLE || result != ERR_OK) return;
    EventUnregisterCallbackFunction(h, EventDispatcher);
    // A user event goes with its last callback; an event of the application manager stays.
    if (key.provider == CMPID_CmpQRVCallback && EventRegisteredCallbacks(h, nullptr) == 0) EventDelete(h);
    else EventClose(h);
}

// Unlinks a registration (of the application, when one is named) and releases what it held.
// False when it is no registration (any more). The registration lock may be held by this thread
// only as the dispatcher's, around a callback.
// With an id, only while the record is still the registration of that id.
bool Remove(CB_Callback* cb, const ApplicationRecord* pApp = nullptr, RTS_UINTPTR id = 0) {
    EventKey keys[kMaxKeys];
    bool detach[kMaxKeys] = {};
    size_t n = 0;
    {
        RegLock guard;
        if (!IsRegistered(cb) || (pApp != nullptr && cb->App != pApp) || (id != 0 && cb->Id != id)) return false;
        if (cb->Prev != nullptr) cb->Prev->Next = cb->Next;
        else S().head = cb->Next;
        if (cb->Next != nullptr) cb->Next->Prev = cb->Prev;
        cb->Next = cb->Prev = nullptr;
        --S().count;
        n = EventsOf(cb->Event, keys);
        for (size_t i = 0; i < n; ++i) detach[i] = !Needed(keys[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        if (!detach[i]) continue;
        Detach(keys[i]);
        // A registration that joined meanwhile may have attached before the detach.
        bool needed = false;
        {
            RegLock guard;
            needed = Needed(keys[i]);
        }
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        if (needed && Attach(keys[i], &h) == ERR_OK) EventClose(h);
    }
    MBM_MsgRelease(cb);
    return true;
}

// --- the event task ------------------------------------------------------------------------------

RTS_UI32 EventTask(SysTaskEntryParam* pParam) {
    State& s = S();
    while (__atomic_load_n(&pParam->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        CB_PostedEvent* node = nullptr;
        SysSemEnter(s.postLock);
        if (s.posted != nullptr) {
            node = s.posted;
            s.posted = node->Next;
            if (s.posted != nullptr) s.posted->Prev = nullptr;
            --s.postedCount;
        }
        SysSemLeave(s.postLock);
        if (node == nullptr) {
            SysEventWait(s.wakeUp, SYSEVENT_WAIT_INFINITE);
            continue;
        }
        // An event nobody registered for is dropped.
        CB_EventArgs args = node->Args;
        EventParameter param{UserEventId(args.Event), CMPID_CmpQRVCallback, CB_EVENTARGS_PARAMID,
                             CB_EVENTARGS_VERSION, &args, nullptr};
        EventPostByEvent(param.EventId, CMPID_CmpQRVCallback, &param);
        MBM_MsgRelease(node);
    }
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

RTS_RESULT EnsureEventTask() {
    State& s = S();
    if (s.task.load() != RTS_INVALID_HANDLE) return ERR_OK;
    if (s.tasksEnded.load()) return ERR_NOT_INITIALIZED;
    if (s.postLock == RTS_INVALID_HANDLE || s.wakeUp == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = SysTaskCreate(CB_EVENT_TASK_NAME, EventTask, nullptr, CB_EVENT_TASK_PRIORITY, 0, 0, nullptr, &result);
    if (h == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    RTS_HANDLE expected = RTS_INVALID_HANDLE;
    if (!s.task.compare_exchange_strong(expected, h)) {
        SysTaskExit(h, 0);  // another thread made it first
        return ERR_OK;
    }
    if (s.tasksEnded.load()) {
        // The end of the tasks came meanwhile, and may have missed this one: it goes again.
        RTS_HANDLE mine = h;
        if (s.task.compare_exchange_strong(mine, RTS_INVALID_HANDLE)) SysTaskExit(h, 0);
        return ERR_NOT_INITIALIZED;
    }
    SysTaskResume(h);
    return ERR_OK;
}

void EndEventTask() {
    State& s = S();
    s.tasksEnded = true;
    RTS_HANDLE h = s.task.exchange(RTS_INVALID_HANDLE);
    if (h == RTS_INVALID_HANDLE) return;
    SysTaskSetExit(h);
    SysEventSet(s.wakeUp);
    if (!SysTaskExitStopped(SysTaskExit(h, 1000), CMPID_CmpQRVCallback, "the posted events, their pools and locks")) {
        s.taskKept.store(true);
    }
}

// --- the component ---------------------------------------------------------------------------------

void NoWork(EventParameter*) {}

// The application's memory is about to be reinitialised or freed: its callbacks go.
void ReleaseApplication(ApplicationRecord* pApp) {
    if (S().regLock == RTS_INVALID_HANDLE) return;
    std::vector<CB_Callback*> gone;
    {
        RegLock guard;
        for (CB_Callback* cb = S().head; cb != nullptr; cb = cb->Next) {
            if (cb->App == pApp) gone.push_back(cb);
        }
    }
    for (CB_Callback* cb : gone) Remove(cb, pApp);
}

// The posted events with their lock, wake event and pools.
void DeletePostingState() {
    State& s = S();
    s.posted = nullptr;
    s.postedCount = 0;
    if (s.postLock != RTS_INVALID_HANDLE) SysSemDelete(s.postLock);
    s.postLock = RTS_INVALID_HANDLE;
    if (s.wakeUp != RTS_INVALID_HANDLE) SysEventDelete(s.wakeUp);
    s.wakeUp = RTS_INVALID_HANDLE;
    for (auto* pool : {&s.regPool, &s.postPool}) {
        if (QRV_HANDLE h = pool->exchange(nullptr)) MBM_XChgDelete2(h, 1);
    }
}

// What an exit kept for an event task that could not be stopped goes at the next start.
void DeleteKept() {
    if (S().taskKept.exchange(false)) DeletePostingState();
}

void Init3() {
    State& s = S();
    DeleteKept();
    s.postLock = SysSemCreate(nullptr);
    QRV_RESULT result = 0;
    s.regPool = MBM_XChgCreateH(CB_MAX_REGISTRATIONS, sizeof(CB_Callback), 0, 0, 0, 0, &result);
    if (s.postLock == RTS_INVALID_HANDLE || s.regPool.load() == nullptr) return;
    s.wakeUp = SysEventCreate(nullptr, nullptr);
    s.postPool = MBM_XChgCreateH(CB_MAX_POSTED, sizeof(CB_PostedEvent), 0, 0, 0, 0, &result);
    if (s.wakeUp == RTS_INVALID_HANDLE || s.postPool.load() == nullptr) return;
    s.afterDownload = EventOpenAndRegister(APPEVT_AFTER_DOWNLOAD, CMPID_CmpApp, NoWork);
    s.appEvents.Open(ReleaseApplication);
}

void Exit3() {
    State& s = S();
    s.appEvents.Close();
    EventUnregisterAndClose(s.afterDownload, NoWork);
    s.afterDownload = RTS_INVALID_HANDLE;
    while (s.regLock != RTS_INVALID_HANDLE) {
        CB_Callback* first = nullptr;
        {
            RegLock guard;
            first = s.head;
        }
        if (first == nullptr || !Remove(first)) break;
    }
    if (!s.taskKept.load()) DeletePostingState();
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    State& s = S();
    switch (ulHook) {
        case CH_INIT:
            if (s.regLock == RTS_INVALID_HANDLE) s.regLock = SysSemCreate(nullptr);
            break;
        case CH_INIT3: Init3(); break;
        case CH_INIT_SYSTEM_TASKS:
        case CH_INIT_TASKS:
            s.tasksEnded = false;
            EnsureEventTask();
            break;
        case CH_EXIT_TASKS: EndEventTask(); break;
        case CH_EXIT3: Exit3(); break;
        case CH_EXIT:
            if (s.taskKept.load()) break;
            if (s.regLock != RTS_INVALID_HANDLE) SysSemDelete(s.regLock);
            s.regLock = RTS_INVALID_HANDLE;
            break;
        default: break;
    }
    return ERR_OK;
}


}  // namespace

// --- native functions ------------------------------------------------------------------------------

namespace {
// True when the same function is registered for the same event and class (registration lock held).
bool IsDuplicate(void* pFunction, RTS_UI16 event, RTS_I16 eventHigh, RTS_I16 Class) {
    for (const CB_Callback* c = S().head; c != nullptr; c = c->Next) {
        if (c->Event == event && c->EventHigh == eventHigh && c->Class == Class && c->Function == pFunction) return true;
    }
    return false;
}
}  // namespace

QRV_HANDLE CB_RegisterCallback(void* pFunction, RTS_UI32 ulEventArg, RTS_I16 Class, QRV_RESULT* pResult) {
    State& s = S();
    if (pFunction == nullptr) return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
    QRV_HANDLE pool = s.regPool.load();
    if (s.regLock == RTS_INVALID_HANDLE || pool == nullptr) return qrvframe::Fail(pResult, CB_ERR_INVALID);
    const auto event = static_cast<RTS_UI16>(ulEventArg & 0xFFFF);
    const auto eventHigh = static_cast<RTS_I16>(ulEventArg >> 16);
    {
        RegLock guard;
        if (IsDuplicate(pFunction, event, eventHigh, Class)) return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
    }
    // Decided once: the function of an application is its IEC code, called only as such. One in
    // code that an application took with it would be called as native code: it is refused.
    ApplicationRecord* app = qrvframe::ApplicationOf(pFunction);
    if (app == nullptr && InCodeOfAGoneApplication(pFunction)) {
        qrvframe::Log(CMPID_CmpQRVCallback, LOG_WARNING, CB_ERR_DUPLICATE,
                      "A callback in the code of an application that is gone is not registered");
        return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
    }
    EnsureEventTask();
    auto* cb = static_cast<CB_Callback*>(MBM_MsgReceive(pool, nullptr, nullptr));
    if (cb == nullptr) return qrvframe::Fail(pResult, CB_ERR_NO_RECORD);
    cb->Event = event;
    cb->EventHigh = eventHigh;
    cb->Class = Class;
    cb->Function = pFunction;
    cb->App = app;
    cb->EventHandle = RTS_INVALID_HANDLE;
    cb->Id = pal::NewHandleId();
    if (cb->Id == 0) {
        MBM_MsgRelease(cb);
        return qrvframe::Fail(pResult, CB_ERR_NO_RECORD);
    }
    if (AttachAll(event, &cb->EventHandle) != ERR_OK) {
        MBM_MsgRelease(cb);
        return qrvframe::Fail(pResult, CB_ERR_EVENT_MANAGER);
    }
    {
        RegLock guard;
        if (IsDuplicate(pFunction, event, eventHigh, Class)) {  // the same one from another thread
            MBM_MsgRelease(cb);
            return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
        }
        cb->Prev = nullptr;
        cb->Next = s.head;
        if (s.head != nullptr) s.head->Prev = cb;
        s.head = cb;
        ++s.count;
    }
    // Once more now that it is on the list: a removal of the same event may have detached the
    // dispatcher since the first attach, without seeing this registration yet.
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    AttachAll(event, &h);
    qrvframe::SetResult(pResult, 0);
    return reinterpret_cast<QRV_HANDLE>(cb->Id);
}

QRV_RESULT CB_UnregisterCallback(QRV_HANDLE hCallback) {
    State& s = S();
    if (s.regLock == RTS_INVALID_HANDLE || s.regPool.load() == nullptr || hCallback == nullptr) return CB_ERR_INVALID;
    CB_Callback* cb = nullptr;
    const ApplicationRecord* app = nullptr;
    {
        RegLock guard;
        cb = Registration(hCallback);
        if (cb == nullptr) return CB_ERR_INVALID;
        app = cb->App;
    }
    // Another application's code does not end this application's registration (asked outside
    // the registration lock: the application layer may take its own).
    if (!pal::MayUse(qrvframe::CallerApplication(), app)) return CB_ERR_INVALID;
    return Remove(cb, nullptr, reinterpret_cast<RTS_UINTPTR>(hCallback)) ? 0 : CB_ERR_INVALID;
}

QRV_RESULT CB_PostEvent(RTS_I16 Event, RTS_I16 Class, RTS_UI32 ulValue) {
    State& s = S();
    if (Event == 0 || Class == 0) return 0;
    QRV_HANDLE pool = s.postPool.load();
    if (s.task.load() == RTS_INVALID_HANDLE || pool == nullptr) return CB_ERR_INVALID;
    if (SystemEventId(Event, nullptr)) return CB_ERR_SYSTEM_EVENT;
    auto* node = static_cast<CB_PostedEvent*>(MBM_MsgReceive(pool, nullptr, nullptr));
    if (node == nullptr) return CB_ERR_QUEUE_FULL;
    node->Args = CB_EventArgs{Event, Class, ulValue};
    bool wake = false;
    SysSemEnter(s.postLock);
    node->Prev = nullptr;
    node->Next = s.posted;
    if (s.posted != nullptr) s.posted->Prev = node;
    s.posted = node;
    wake = ++s.postedCount == 1;
    SysSemLeave(s.postLock);
    if (wake) SysEventSet(s.wakeUp);
    return 0;
}

QRV_RESULT CB_SendEvent(RTS_I16 Event, RTS_I16 Class, RTS_UI32 ulValue) {
    if (Event == 0 || Class == 0) return 0;
    if (SystemEventId(Event, nullptr)) return CB_ERR_SYSTEM_EVENT;
    CB_EventArgs args{Event, Class, ulValue};
    EventParameter param{UserEventId(Event), CMPID_CmpQRVCallback, CB_EVENTARGS_PARAMID, CB_EVENTARGS_VERSION, &args,
                         nullptr};
    return EventPostByEvent(param.EventId, CMPID_CmpQRVCallback, &param) == ERR_OK ? 0 : CB_ERR_NOT_DELIVERED;
}

RTS_UI32 CB_CallFunctionByIndex(void* pFunction, RTS_UI32 ulArg1, RTS_UI32 ulArg2, RTS_UI32 ulArg3, RTS_UI32) {
    if (pFunction == nullptr) return 0;
    ByIndexCall call{pFunction, {ulArg1, ulArg2, ulArg3, 0}};
    // One look under the application manager's outside-call lock decides: an address that an
    // application holds is its IEC code, called counted in it; memory that a deleted application
    // gave back is refused (and logged); anything else is a native function.
    IecTaskRunOutsideCall(nullptr, reinterpret_cast<RTS_VOID_FCTPTR>(pFunction), RunByIndex, &call);
    return call.params.Result;
}

RTS_BOOL CB_IsHandleValid(QRV_HANDLE hCallback, QRV_RESULT* pResult) {
    qrvframe::SetResult(pResult, 0);
    if (hCallback == nullptr || S().regLock == RTS_INVALID_HANDLE) return 0;
    RegLock guard;
    const CB_Callback* cb = Registration(hCallback);
    return cb != nullptr && cb->EventHandle != RTS_INVALID_HANDLE;
}

QRV_HANDLE CB_GetHandleOfCallback(RTS_UI32 ulIndex, QRV_RESULT* pResult) {
    if (ulIndex == 0 || S().regLock == RTS_INVALID_HANDLE) return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
    RegLock guard;
    RTS_UI32 i = 1;
    for (CB_Callback* c = S().head; c != nullptr; c = c->Next, ++i) {
        if (i == ulIndex) {
            qrvframe::SetResult(pResult, 0);
            return reinterpret_cast<QRV_HANDLE>(c->Id);
        }
    }
    return qrvframe::Fail(pResult, CB_ERR_DUPLICATE);
}

RTS_UI32 CB_GetNumberActiveCallbacks(void) {
    if (S().regLock == RTS_INVALID_HANDLE) return 0;
    RegLock guard;
    return S().count;
}

QRV_RESULT CB_GetCallback(QRV_HANDLE hCallback, CB_CallbackInfo* pInfo) {
    if (hCallback == nullptr || pInfo == nullptr || S().regLock == RTS_INVALID_HANDLE) return CB_ERR_INVALID;
    RegLock guard;
    const CB_Callback* cb = Registration(hCallback);
    if (cb == nullptr) return CB_ERR_INVALID;
    pInfo->pFunction = cb->Function;
    pInfo->Event = static_cast<RTS_I16>(cb->Event);
    pInfo->EventHigh = cb->EventHigh;
    pInfo->Class = cb->Class;
    return 0;
}

RTS_UI32 CB_EncodeSpec(RTS_I16 Event, RTS_I16 Class) {
    return (RTS_UI32{static_cast<RTS_UI16>(Event)} << 16) | static_cast<RTS_UI16>(Class);
}
RTS_I16 CB_DecodeEvent(RTS_UI32 ulSpec) { return static_cast<RTS_I16>(ulSpec >> 16); }
RTS_I16 CB_DecodeClass(RTS_UI32 ulSpec) { return static_cast<RTS_I16>(ulSpec & 0xFFFF); }
RTS_UI16 CB_GetSupplierVersion(RTS_BOOL) { return CB_SUPPLIER_VERSION; }

RTS_I16 CB_RangeClass(RTS_I16 Event) {
    if (Event == -1) return -1;
    if (Event >= 10000) return 512;
    if (Event < 1000 || Event % 1000 == 999) return 0;
    if (Event >= 8000) return 128;
    return static_cast<RTS_I16>(1 << (Event / 1000 - 1));
}

RTS_UI32 CB_PostedEventsPending(void) {
    QRV_HANDLE pool = S().postPool.load();
    if (pool == nullptr) return 0;
    // A node goes back to the pool once its callbacks have run.
    return CB_MAX_POSTED - MBM_XChgMsgLeft(pool, nullptr);
}

QRV_LIBRARY_EXPORTS(cb::kIecTable, cb::kNativeTable)

extern "C" RTS_RESULT CmpQRVCallback__Entry(ComponentEntryRecord* pRecord) {
    // The posted events and the task do not outlive a start of the component; what an exit kept
    // for a task that could not be stopped goes now (its lock is taken up again at CH_INIT).
    State& s = S();
    DeleteKept();
    s.posted = nullptr;
    s.postedCount = 0;
    s.task = RTS_INVALID_HANDLE;
    s.tasksEnded = false;
    s.wakeUp = RTS_INVALID_HANDLE;
    return qrvframe::FillLibraryEntry(pRecord, s_qrvLink, CMPID_CmpQRVCallback, QrvExportFunctions, HookFunction);
}
