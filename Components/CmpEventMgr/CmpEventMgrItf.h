// The event manager: providers create events, any component opens them and registers callbacks,
// and a post calls every callback synchronously in the posting thread, newest registration first.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpEventMgr = 0x5B;
inline constexpr RTS_UI32 CMP_VERSION_CmpEventMgr = 0x03050500;

// Event ids carry the event class in the high half and the event number in the low half.
inline constexpr RTS_UI32 EventGetEvent(RTS_UI32 ulEventId) { return ulEventId & 0xFFFF; }
inline constexpr RTS_UI32 EventGetClass(RTS_UI32 ulEventId) { return ulEventId >> 16; }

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

// Event handles; RTS_INVALID_HANDLE (-1) is invalid.
RTS_HANDLE EventCreate(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult);
// iMaxCallbacks -1: no limit.
RTS_HANDLE EventCreate2(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_I32 iMaxCallbacks, RTS_RESULT* pResult);
RTS_HANDLE EventOpen(RTS_UI32 ulEventId, RTS_UI32 cmpIdProvider, RTS_RESULT* pResult);
RTS_RESULT EventClose(RTS_HANDLE hEvent);
RTS_RESULT EventDelete(RTS_HANDLE hEvent);

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec);
RTS_RESULT EventRegisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback, RTS_BOOL bIec,
                                          void* pUserParameter);
RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback);
// A user parameter of null removes the first callback with this function whatever its user parameter.
RTS_RESULT EventUnregisterCallbackFunction2(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback,
                                            void* pUserParameter);
RTS_UI32 EventRegisteredCallbacks(RTS_HANDLE hEvent, RTS_RESULT* pResult);

RTS_RESULT EventPost(RTS_HANDLE hEvent, EventParameter* pEventParam);
// Builds the EventParameter from the event's own ids.
RTS_RESULT EventPost2(RTS_HANDLE hEvent, RTS_UI16 usParamId, RTS_UI16 usVersion, void* pParameter);

extern "C" RTS_RESULT CmpEventMgr__Entry(ComponentEntryRecord* pRecord);
