// CmpQRVCallback: callbacks of IEC code and native libraries for numbered events, raised at once
// in the caller's thread (CB_SendEvent) or through a queue that the task "QRVEventTask" serves
// (CB_PostEvent). Events travel through the runtime's event manager: user event n is the event
// (n, provider 0x4001); the system numbers 1000-1003, 1005 and 1006 stand for events of the
// application manager.
//
// A registration records whether its function is IEC code (its address lies in an application's
// memory: then it is the address of a cell that holds the code address) and of which
// application. IEC callbacks are called through the IEC task layer with the 16-byte record
// CB_IecCallbackParams; before that application is reset, downloaded anew or removed its
// registrations are removed. An IEC registration is never called as native code.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

struct ApplicationRecord;

inline constexpr RTS_UI32 CMPID_CmpQRVCallback = 0x4001;
inline constexpr RTS_UI16 CB_SUPPLIER_VERSION = 0x0101;

// Result codes.
inline constexpr QRV_RESULT CB_ERR_INVALID = 20001;          // not initialised, invalid handle
inline constexpr QRV_RESULT CB_ERR_EVENT_MANAGER = 20002;    // the event manager refused the dispatcher
inline constexpr QRV_RESULT CB_ERR_DUPLICATE = 20004;        // null function, duplicate; index not found
inline constexpr QRV_RESULT CB_ERR_NO_RECORD = 20005;        // no free registration record
inline constexpr QRV_RESULT CB_ERR_NOT_DELIVERED = 20007;    // the sent event could not be delivered
inline constexpr QRV_RESULT CB_ERR_QUEUE_FULL = 20009;       // 16 posted events wait
inline constexpr QRV_RESULT CB_ERR_SYSTEM_EVENT = 20010;     // system events cannot be posted or sent

inline constexpr RTS_I16 CB_EVENT_ANY = -1;  // 0xFFFF in a registration
inline constexpr RTS_I16 CB_CLASS_ANY = -1;
inline constexpr RTS_UI32 CB_MAX_REGISTRATIONS = 32;
inline constexpr RTS_UI32 CB_MAX_POSTED = 16;
inline constexpr RTS_UI32 CB_EVENT_TASK_PRIORITY = 30;
inline constexpr const char* CB_EVENT_TASK_NAME = "QRVEventTask";
// The event manager parameter of a user event.
inline constexpr RTS_UI16 CB_EVENTARGS_PARAMID = 1;
inline constexpr RTS_UI16 CB_EVENTARGS_VERSION = 1;

// A native callback: called with the event key (event << 16 | range class), the class and the value.
typedef RTS_UI32 (*CB_CallbackFunction)(RTS_UI32 ulSpec, RTS_UI16 usClass, RTS_UI32 ulValue);

// A registration; its address is its handle.
struct CB_Callback {
    CB_Callback* Next;  // the registrations, newest first
    CB_Callback* Prev;
    void* Function;     // IEC: the address of the cell that holds the code address
    RTS_UI16 Event;     // low half of the event argument (0xFFFF any)
    RTS_I16 EventHigh;  // high half of the event argument
    RTS_I16 Class;      // -1 any
    RTS_HANDLE EventHandle;  // the event the dispatcher serves it on; -1 for any-event registrations
    ApplicationRecord* App;  // the application of an IEC callback; null for native ones
    RTS_UINTPTR Id;          // its handle: an id that never repeats (the record goes to the next registration)
};

// A posted event waiting for the event task.
struct CB_PostedEvent {
    CB_PostedEvent* Next;
    CB_PostedEvent* Prev;
    CB_EventArgs Args;
};

QRV_HANDLE CB_RegisterCallback(void* pFunction, RTS_UI32 ulEventArg, RTS_I16 Class, QRV_RESULT* pResult);
QRV_RESULT CB_UnregisterCallback(QRV_HANDLE hCallback);
QRV_RESULT CB_PostEvent(RTS_I16 Event, RTS_I16 Class, RTS_UI32 ulValue);
QRV_RESULT CB_SendEvent(RTS_I16 Event, RTS_I16 Class, RTS_UI32 ulValue);
// Calls a function as callbacks are called: IEC code with the record {a, b, c, result} (its
// result answered), native code as function(a, b, c).
RTS_UI32 CB_CallFunctionByIndex(void* pFunction, RTS_UI32 ulArg1, RTS_UI32 ulArg2, RTS_UI32 ulArg3, RTS_UI32 ulArg5);
RTS_BOOL CB_IsHandleValid(QRV_HANDLE hCallback, QRV_RESULT* pResult);
QRV_HANDLE CB_GetHandleOfCallback(RTS_UI32 ulIndex, QRV_RESULT* pResult);
RTS_UI32 CB_GetNumberActiveCallbacks(void);
QRV_RESULT CB_GetCallback(QRV_HANDLE hCallback, CB_CallbackInfo* pInfo);
RTS_UI32 CB_EncodeSpec(RTS_I16 Event, RTS_I16 Class);
RTS_I16 CB_DecodeEvent(RTS_UI32 ulSpec);
RTS_I16 CB_DecodeClass(RTS_UI32 ulSpec);
RTS_UI16 CB_GetSupplierVersion(RTS_BOOL bDummy);

// The range class of an event number (the low half of a callback's spec).
RTS_I16 CB_RangeClass(RTS_I16 Event);
// Posted events not delivered yet, the one being delivered included: 0 once the event task has
// delivered everything posted before (for callers that must not meet earlier events later).
RTS_UI32 CB_PostedEventsPending(void);

extern "C" RTS_RESULT CmpQRVCallback__Entry(ComponentEntryRecord* pRecord);
