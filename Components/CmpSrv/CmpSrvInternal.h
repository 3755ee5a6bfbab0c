// What the parts of CmpSrv share: the registry of service groups, the protocol handlers, the
// redundancy settings, the session-id state and the user-notification tag.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"

namespace srv {

inline constexpr const char* kCmpName = "CmpSrv";

// --- registry (CmpSrvRegistry.cpp) ------------------------------------------------------------
RTS_RESULT RegistryCreate();
// Takes every event-served entry off the list, deletes its event and returns the entry.
void RegistryDropEventEntries();
void RegistryDelete();
RTS_HANDLE RegistryHandle();

// An entry found for a request, with its call counted in nInUse until ReleaseEntry. The
// functions are copied under the registry lock, so they stay what they were at the lookup.
struct EntryRef {
    ServiceHandlerEntry* entry = nullptr;
    PFServiceHandler pfHandler = nullptr;
    PFServiceHandler3 pfHandler3 = nullptr;
    RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
    bool found() const { return entry != nullptr; }
    bool eventServed() const { return hEvent != RTS_INVALID_HANDLE; }
};
EntryRef AcquireEntry(RTS_UI32 ulServiceGroup);
void ReleaseEntry(const EntryRef& ref);
// The tests' gate (CmpSrvTestHooks.h) for a request about to call its entry's handler.
void PassHandlerGate(const EntryRef& ref);

// Callback on the event manager's "event opened" event: serves the group of an event (G, CmpSrv).
void HandleEventOpened(EventParameter* pEventParam);

// --- protocol handlers and redundancy (CmpSrv.cpp) -------------------------------------------------
// The handler of the first slot with this protocol id, or null.
PFServiceHandler FindProtocolHandler(RTS_UI16 usProtocolId);
bool RedundancyApplies(RTS_UI16 usServiceGroup, RTS_UI16 usServiceId);
RTS_HANDLE RedundancyEvent();

// --- the user manager, bound by name (an optional part of a runtime) (CmpSrv.cpp) ------------------
void BindUserManager(PF_CM_GET_API2 pfGetApi2);
// ERR_OK when the session may use every service group (also without a user manager); otherwise
// the refusal, with the access-error block in the writer when one is given.
RTS_RESULT CheckSessionServices(RTS_UI32 ulSessionId, BTagWriter* pWriter);

// --- session ids (CmpSrvSession.cpp) -------------------------------------------------------------
void SessionSeed(RTS_UI32 ulSeed);
void SessionTick();

// --- user notification (CmpSrvUserNotify.cpp) ------------------------------------------------------
// Writes the notification tag of a logger entry with the component name (at most 31
// characters are used).
void WriteUserNotification(BTagWriter* pWriter, RTS_UI32 ulTagId, const LogEntry& entry, const char* pszCmpName);

}  // namespace srv
