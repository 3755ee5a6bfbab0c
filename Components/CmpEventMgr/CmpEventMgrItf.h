// The event manager: providers create events, any component opens them and registers callbacks,
// and a post calls every callback synchronously in the posting thread, newest registration first.
// Callbacks are native functions, interface objects, IEC functions or methods of IEC function
// blocks. Posting takes no lock: callbacks may create, open, post, register and unregister
// freely, including unregistering themselves (their removal is then deferred). Events opened
// with wildcards receive whole families of events.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpEventMgr = 0x5B;
inline constexpr RTS_UI32 CMP_VERSION_CmpEventMgr = 0x03050500;
inline constexpr RTS_UI32 CMPEVENTMGR_IEC_VERSION = 0x03050C00;

// Event ids carry the event class in the high half and the event number in the low half.
inline constexpr RTS_UI32 EventGetEvent(RTS_UI32 ulEventId) { return ulEventId & 0xFFFF; }
inline constexpr RTS_UI32 EventGetClass(RTS_UI32 ulEventId) { return ulEventId >> 16; }

// A provider of -1, or a half of 0xFFFF, opens a wildcard event: 0xFFFF in a half matches any
// value of that half, and the provider is not compared.
inline constexpr RTS_UI32 EVENT_PROVIDER_ANY = 0xFFFFFFFFu;
inline constexpr RTS_UI32 EVENT_HALF_ANY = 0xFFFF;

// What every callback receives; pUserParameter is set per callback before its call.
struct EventParameter {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    RTS_UI16 usParamId;
    RTS_UI16 usVersion;
    void* pParameter;
    void* pUserParameter;
};

typedef void (*PFEVENTCALLBACKFUNCTION)(EventParameter* pEventParam);

// Interface callbacks: an interface whose first word points to its object and whose first
// operation is the callback, called with the object's instance handle.
inline constexpr RTS_UI32 ITFID_ICmpEventCallback = 37;
typedef void (*PFEVENTCALLBACKMETHOD)(RTS_HANDLE hInstance, EventParameter* pEventParam);
struct ICmpEventCallback {
    ObjectBase* pBase;
    PFEVENTCALLBACKMETHOD EventCallback;
};
// The object that wraps an IEC interface reference for registration.
inline constexpr RTS_UI32 CLASSID_CCmpEventCallback = 46;

// EventCreate3 options. Flags bit 0: the event refuses IEC callbacks and opening from IEC code.
// Bit 1: every callback, native ones too, runs inside an exception frame of the event manager; a
// callback that faults is logged, the post goes on with the next one and answers ERR_EXCEPTION.
// (An exception frame of the poster around the post would be resumed past the event manager's
// own bookkeeping of the running post.)
inline constexpr RTS_UI32 EVENT_CREATE_FLAG_NO_IEC = 0x1;
inline constexpr RTS_UI32 EVENT_CREATE_FLAG_PROTECT = 0x2;
struct EventCreateOptions {
    RTS_I32 iMaxCallbacks;  // -1: no limit
    RTS_UI32 ulFlags;
};

// Events of the event manager itself (provider CMPID_CmpEventMgr), parameter id 1, version 1.
inline constexpr RTS_UI32 EVT_EventMgrCreated = 0x10001;     // after an event was created
inline constexpr RTS_UI32 EVT_EventMgrDeleting = 0x10002;    // when an event is deleted, before its removal
inline constexpr RTS_UI32 EVT_EventMgrOpening = 0x10003;     // at every EventOpen, before the lookup
inline constexpr RTS_UI32 EVT_EventMgrClosed = 0x10004;      // at every EventClose
inline constexpr RTS_UI32 EVT_EventMgrCommCycle = 0x10005;   // once per comm cycle, both fields 0
inline constexpr RTS_UI16 EVTPARAMID_EventMgr = 1;
inline constexpr RTS_UI16 EVTVERSION_EventMgr = 1;
struct EVTPARAM_EventMgr {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
};

// Event handles are addresses of event records; RTS_INVALID_HANDLE (-1) is invalid.
RTS_HANDLE EventCreate(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult);
// iMaxCallbacks -1: no limit.
RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_I32 iMaxCallbacks, RTS_RESULT* pResult);
// Null options: as EventCreate.
RTS_HANDLE EventCreate3(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, const EventCreateOptions* pOptions,
                        RTS_RESULT* pResult);
RTS_HANDLE EventOpen(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult);
RTS_RESULT EventClose(RTS_HANDLE hEvent);
// ERR_PENDING: a post was running; the event is deleted later (in the comm cycle).
RTS_RESULT EventDelete(RTS_HANDLE hEvent);
// At shutdown, when nothing posts.
RTS_RESULT EventDeleteAll(void);

RTS_RESULT EventRegisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback);
RTS_RESULT EventRegisterCallback2(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, void* pUserParameter);
RTS_RESULT EventRegisterCallback3(RTS_HANDLE hEvent, ICmpEventCallback* pICallback, RTS_BOOL bIec,
                                  void* pUserParameter);
RTS_RESULT EventUnregisterCallback(RTS_HANDLE hEvent, ICmpEventCallback* pICallback);

// With bIec the function is the address of the cell that holds the IEC function's code address.
RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec);
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec,
                                          void* pUserParameter);
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback);
// A user parameter of null removes the first callback with this function whatever its user parameter.
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter);
// Registration results: ERR_PARAMETER, ERR_NOT_SUPPORTED (IEC callback on an event that refuses
// them), ERR_DUPLICATE, ERR_OUT_OF_RANGE (MaxCallbacks reached), ERR_NO_MEMORY, ERR_OK.
// Unregistration results: ERR_OK removed, ERR_PENDING removal deferred (the callback is running),
// ERR_NO_OBJECT, ERR_PARAMETER.
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult);

// ERR_EXCEPTION when a callback of an event created with EVENT_CREATE_FLAG_PROTECT faulted.
RTS_RESULT EventPost(RTS_HANDLE hEvent, EventParameter* pEventParam);
// Builds the EventParameter from the event's own ids.
RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);
// Finds a created event (not a wildcard event) and posts to it; ERR_NO_OBJECT when there is none.
RTS_RESULT EventPostByEvent(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, EventParameter* pEventParam);

// What a component does with another component's event at its init and exit hooks: open it and
// register a callback (the event's handle, or RTS_INVALID_HANDLE when either step failed and
// nothing is held), and undo both.
inline RTS_HANDLE EventOpenAndRegister(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventOpen(ulEventId, cmpIdProvider, &result);
    if (hEvent == RTS_INVALID_HANDLE || result != ERR_OK) return RTS_INVALID_HANDLE;
    if (EventRegisterCallbackFunction(hEvent, pfCallback, 0) != ERR_OK) {
        EventClose(hEvent);
        return RTS_INVALID_HANDLE;
    }
    return hEvent;
}
inline void EventUnregisterAndClose(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
}

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI: pointer-sized handles; the result is the last field)

struct eventcreate_struct {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    RTS_RESULT* pResult;
    RTS_HANDLE EventCreate;
};
struct eventcreate2_struct {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    RTS_I32 iMaxCallbacks;
    RTS_RESULT* pResult;
    RTS_HANDLE EventCreate2;
};
struct eventdelete_struct {
    RTS_HANDLE hEvent;
    RTS_RESULT EventDelete;
};
struct eventopen_struct {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    RTS_RESULT* pResult;
    RTS_HANDLE EventOpen;
};
struct eventclose_struct {
    RTS_HANDLE hEvent;
    RTS_RESULT EventClose;
};
struct eventgetevent_struct {
    RTS_UI32 EventId;
    RTS_UI32 EventGetEvent;
};
struct eventgetclass_struct {
    RTS_UI32 EventId;
    RTS_UI32 EventGetClass;
};
// An IEC interface reference: the address of the interface part inside a function block
// instance; its first word points to the interface's method table {offset of the interface in
// the instance, code address of the first method, ...}.
struct eventregistercallback_struct {
    RTS_HANDLE hEvent;
    void* pICallback;
    RTS_RESULT* pResult;
    RTS_HANDLE EventRegisterCallback;  // the wrapper's interface 37
};
struct eventregistercallback2_struct {
    RTS_HANDLE hEvent;
    void* pICallback;
    void* pUserParameter;
    RTS_RESULT* pResult;
    RTS_HANDLE EventRegisterCallback2;
};
struct eventunregistercallback_struct {
    RTS_HANDLE hEvent;
    RTS_HANDLE hCallback;
    RTS_RESULT EventUnregisterCallback;
};
// An IEC function: the address of the cell that holds the function's code address.
struct eventregistercallbackfunction_struct {
    RTS_HANDLE hEvent;
    void* pfCallback;
    RTS_RESULT EventRegisterCallbackFunction;
};
struct eventregistercallbackfunction2_struct {
    RTS_HANDLE hEvent;
    void* pfCallback;
    void* pUserParameter;
    RTS_RESULT EventRegisterCallbackFunction2;
};
struct eventunregistercallbackfunction_struct {
    RTS_HANDLE hEvent;
    void* pfCallback;
    RTS_RESULT EventUnregisterCallbackFunction;
};
struct eventunregistercallbackfunction2_struct {
    RTS_HANDLE hEvent;
    void* pfCallback;
    void* pUserParameter;
    RTS_RESULT EventUnregisterCallbackFunction2;
};
struct eventregisteredcallbacks_struct {
    RTS_HANDLE hEvent;
    RTS_RESULT* pResult;
    RTS_UI32 EventRegisteredCallbacks;
};
struct eventpost_struct {
    RTS_HANDLE hEvent;
    EventParameter* pEventParam;
    RTS_RESULT EventPost;
};
struct eventpost2_struct {
    RTS_HANDLE hEvent;
    EventParameter* pEventParam;
    RTS_RESULT EventPost2;
};
struct eventpostbyevent_struct {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    EventParameter* pEventParam;
    RTS_RESULT EventPostByEvent;
};
struct eventpostbyevent2_struct {
    RTS_UI32 EventId;
    RTS_UI32 CmpIdProvider;
    EventParameter* pEventParam;
    RTS_RESULT EventPostByEvent2;
};

// What an IEC callback function receives: {pointer to the EventParameter, result}.
struct EventIecFunctionParams {
    EventParameter* pEventParam;
    RTS_RESULT result;
};
// What the method of a wrapped IEC interface receives: {instance, pointer to the EventParameter, result}.
struct EventIecMethodParams {
    void* pInstance;
    EventParameter* pEventParam;
    RTS_RESULT result;
};

extern "C" {
void eventcreate(eventcreate_struct* p);
void eventcreate2(eventcreate2_struct* p);
void eventdelete(eventdelete_struct* p);
void eventopen(eventopen_struct* p);
void eventclose(eventclose_struct* p);
void eventgetevent(eventgetevent_struct* p);
void eventgetclass(eventgetclass_struct* p);
void eventregistercallback(eventregistercallback_struct* p);
void eventregistercallback2(eventregistercallback2_struct* p);
void eventunregistercallback(eventunregistercallback_struct* p);
void eventregistercallbackfunction(eventregistercallbackfunction_struct* p);
void eventregistercallbackfunction2(eventregistercallbackfunction2_struct* p);
void eventunregistercallbackfunction(eventunregistercallbackfunction_struct* p);
void eventunregistercallbackfunction2(eventunregistercallbackfunction2_struct* p);
void eventregisteredcallbacks(eventregisteredcallbacks_struct* p);
void eventpost(eventpost_struct* p);
void eventpost2(eventpost2_struct* p);
void eventpostbyevent(eventpostbyevent_struct* p);
void eventpostbyevent2(eventpostbyevent2_struct* p);

RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord* pRecord);
}
