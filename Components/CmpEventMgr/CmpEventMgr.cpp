// The component CmpEventMgr: its entry and hooks, its own five events, the wrapper class 46 and
// the application manager's events it listens to.
#include "CmpEventMgrInternal.h"

#include "CMItf.h"
#include "CmpFrame.h"

#include <array>

namespace eventmgr {
namespace {

// CmpEventMgr__Entry hands this link to FillEntry. Resolve, the IEC call binding and
// ExportFunctions work through it afterwards, so the entry has to run before any of them.
cmpframe::CmLink s_cm;

constexpr RTS_UI32 kCmpIdApp = 2;
constexpr RTS_UI32 kAppEventBeforeDelete = 0x1000C;
// OnApplicationEvent compares with its own constant of the same value, so a change here has to be
// made there too.
constexpr RTS_UI32 kAppEventExited = 0x1000F;

// The position in this list is also the slot in s_ownEvents: EVT_EventMgrCommCycle at index 4
// keeps its handle in s_ownEvents[4]. A new event needs both array sizes raised.
constexpr std::array<RTS_UI32, 5> kOwnEvents = {EVT_EventMgrCreated, EVT_EventMgrDeleting, EVT_EventMgrOpening,
                                                EVT_EventMgrClosed, EVT_EventMgrCommCycle};
std::array<std::atomic<RTS_HANDLE>, 5> s_ownEvents;
std::array<std::atomic<RTS_HANDLE>, 2> s_appEvents;

// The code below tests slots against RTS_INVALID_HANDLE, so every slot gets that value during
// static initialization. The object is defined after both arrays because objects in one source
// file are initialized in order of definition.
struct HandleInit {
    HandleInit() {
        for (auto& h : s_ownEvents) h.store(RTS_INVALID_HANDLE);
        for (auto& h : s_appEvents) h.store(RTS_INVALID_HANDLE);
    }
} s_handleInit;

// Looks up an optional function by name and returns null when the component manager offers no
// lookup or does not find it, so callers must test the pointer. The cast to Fn is unchecked: name
// and type have to agree at the call.
template <typename Fn>
Fn Resolve(const char* pszName) {
    RTS_VOID_FCTPTR pf = nullptr;
    PF_CM_GET_API2 getApi = s_cm.record.CMGetAPI2;
    if (getApi == nullptr || getApi(pszName, &pf, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) != ERR_OK) return nullptr;
    return reinterpret_cast<Fn>(pf);
}

// Tries every event even after a failure and returns the first error, a pool error ahead of the
// others. If the events at index 1 and 3 fail, the caller sees the result of index 1. Filled slots
// are skipped, so a repeated call creates only what is absent.
RTS_RESULT CreateOwnEvents() {
    RTS_RESULT first = EnsurePools();
    EnsurePoolLocks();
    for (size_t i = 0; i < kOwnEvents.size(); ++i) {
        if (s_ownEvents[i].load() != RTS_INVALID_HANDLE) continue;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = EventCreate(kOwnEvents[i], CMPID_CmpEventMgr, &result);
        s_ownEvents[i].store(h);
        if (first == ERR_OK && result != ERR_OK) first = result;
    }
    return first;
}

void DeleteOwnEvents() {
    for (auto& event : s_ownEvents) {
        // The slot is emptied before the event is deleted, so a later PostOwnEvent finds no
        // handle, and a second run deletes nothing twice.
        RTS_HANDLE h = event.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE) EventDelete(h);
    }
}

void RegisterApplicationListener() {
    const RTS_UI32 ids[2] = {kAppEventBeforeDelete, kAppEventExited};
    for (size_t i = 0; i < 2; ++i) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = EventOpen(ids[i], kCmpIdApp, &result);
        // An event that cannot be opened leaves its slot invalid and does not fail the start;
        // UnregisterApplicationListener skips that slot.
        if (h == RTS_INVALID_HANDLE) continue;
        s_appEvents[i].store(h);
        EventRegisterCallbackFunction(h, OnApplicationEvent, 0);
    }
}

void UnregisterApplicationListener() {
    for (auto& event : s_appEvents) {
        RTS_HANDLE h = event.exchange(RTS_INVALID_HANDLE);
        if (h == RTS_INVALID_HANDLE) continue;
        // Unregistering needs the open handle, so it comes before the close.
        EventUnregisterCallbackFunction(h, OnApplicationEvent);
        EventClose(h);
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_INIT:
            return CreateOwnEvents();
        case CH_INIT3:
            RegisterApplicationListener();
            return ERR_OK;
        case CH_COMM_CYCLE:
            PostOwnEvent(EVT_EventMgrCommCycle, 0, 0);
            // Returns at once unless a removal has asked for a reclaim since the last run, which
            // keeps idle cycles cheap.
            Reclaim();
            return ERR_OK;
        case CH_EXIT3:
            // Reclaim does nothing without a request, so one is set here to force a last pass over
            // pending removals.
            RequestReclaim();
            Reclaim();
            UnregisterApplicationListener();
            return ERR_OK;
        case CH_EXIT:
            ForgetIecHandles();
            // The component's own events go first, then whatever others remain. The pools come
            // last, since event and callback records live in them, and their result becomes the
            // hook's result.
            DeleteOwnEvents();
            EventDeleteAll();
            return DeletePools();
        default:
            return ERR_OK;
    }
}

// Succeeds even when both lookups yield null. Without the first function, IEC callbacks are
// registered with no application; without the second, OnApplicationEvent returns early and the
// callbacks of an exited application stay registered.
RTS_RESULT ImportFunctions() {
    App().getByAddress.store(Resolve<PF_APP_GET_APPLICATION_BY_AREA_ADDRESS>("AppGetApplicationByAreaAddress"));
    App().hasAddress.store(Resolve<PF_APP_HAS_ADDRESS2>("AppHasAddress2"));
    IecCall().Bind(s_cm);
    return ERR_OK;
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CCmpEventCallback) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    return CreateWrapper(pResult);
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(eventcreate, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventcreate2, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventdelete, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventopen, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventclose, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventgetevent, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventgetclass, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventregistercallback, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventregistercallback2, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventunregistercallback, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventregistercallbackfunction, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventregistercallbackfunction2, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventunregistercallbackfunction, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventunregistercallbackfunction2, 0x779853A9, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventregisteredcallbacks, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventpost, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventpost2, 0xCE90F5F0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventpostbyevent, 0, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_ROW(eventpostbyevent2, 0x61F1EA28, CMPEVENTMGR_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(EventCreate, 0, 0),
    RTS_EXPORT_ROW(EventCreate2, 0, 0),
    RTS_EXPORT_ROW(EventCreate3, 0, 0),
    RTS_EXPORT_ROW(EventDelete, 0, 0),
    RTS_EXPORT_ROW(EventDeleteAll, 0, 0),
    RTS_EXPORT_ROW(EventOpen, 0, 0),
    RTS_EXPORT_ROW(EventClose, 0, 0),
    RTS_EXPORT_ROW(EventGetEvent, 0, 0),
    RTS_EXPORT_ROW(EventGetClass, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallback, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallback2, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallback3, 0, 0),
    RTS_EXPORT_ROW(EventUnregisterCallback, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallbackFunction, 0, 0),
    RTS_EXPORT_ROW(EventRegisterCallbackFunction2, 0, 0),
    RTS_EXPORT_ROW(EventUnregisterCallbackFunction, 0, 0),
    RTS_EXPORT_ROW(EventUnregisterCallbackFunction2, 0, 0),
    RTS_EXPORT_ROW(EventRegisteredCallbacks, 0, 0),
    RTS_EXPORT_ROW(EventPost, 0, 0),
    RTS_EXPORT_ROW(EventPost2, 0, 0),
    RTS_EXPORT_ROW(EventPostByEvent, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpEventMgr; }

}  // namespace

// A function-local static is built on first use, so callers in other source files do not depend on
// initialization order.
AppFunctions& App() {
    static AppFunctions functions;
    return functions;
}

// An id outside kOwnEvents is ignored, and so is a post while the slot is empty, as before CH_INIT
// or after CH_EXIT.
void PostOwnEvent(RTS_UI32 eventId, RTS_UI32 aboutEventId, RTS_UI32 aboutProvider) {
    for (size_t i = 0; i < kOwnEvents.size(); ++i) {
        if (kOwnEvents[i] != eventId) continue;
        RTS_HANDLE h = s_ownEvents[i].load();
        if (h == RTS_INVALID_HANDLE) return;
        // The parameter lives on this stack frame, so a callback must not keep its address.
        EVTPARAM_EventMgr param{aboutEventId, aboutProvider};
        EventPost2(h, EVTPARAMID_EventMgr, EVTVERSION_EventMgr, &param);
        return;
    }
}

}  // namespace eventmgr

extern "C" RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec frame{CMPID_CmpEventMgr,         eventmgr::ExportFunctions,  eventmgr::GetVersion,
                              eventmgr::HookFunction,    eventmgr::ImportFunctions, eventmgr::CreateInstance,
                              cmpframe::NoDeleteInstance};
    RTS_RESULT result = cmpframe::FillEntry(pRecord, eventmgr::s_cm, frame);
    // The wrapper class is registered only after the record was filled successfully. The outcome
    // of that registration does not change the entry's result.
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) {
        pRecord->CMRegisterClass(CMPID_CmpEventMgr, CLASSID_CCmpEventCallback);
    }
    return result;
}
