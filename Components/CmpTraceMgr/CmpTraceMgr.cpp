// The component frame of CmpTraceMgr: entry, the functions bound by name, hooks, the events it
// provides and those of the application manager it listens to, and the export tables.
#include "CmpTraceMgrInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"  // the group's number and results; its functions are bound by name

#include <cstdarg>
#include <vector>

namespace tracemgr {

// Ties the trace manager to the runtime. The entry resets the shared state and hands over the
// callbacks through which functions are bound, tables exported and hooks delivered. Imp() holds
// the bound functions and S() the handles and flags that the code here shares, so binding has to
// come before Init2, which looks up the service server there. Init2 builds pools, events and the
// service handler, Init3 attaches the callbacks, and Exit3 and Exit2 take this down in reverse. In
// between, application events stop and delete the packets of an application, while the
// communication hooks drive restore, deferred stores and reclaiming.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// The state is built at the first call and lives as long as the process, so a second start in the
// same process finds the old values until ResetState has run.
State& S() {
    static State state;
    return state;
}

// Overwrites the handles without deleting what they named, so it belongs at the entry and not into
// a running component. serviceRegistered is not touched here: Init2 sets it and Exit2 clears it.
void ResetState() {
    State& s = S();
    s.hPackets.store(RTS_INVALID_HANDLE);
    s.hRecordPool.store(RTS_INVALID_HANDLE);
    s.hHolds.store(RTS_INVALID_HANDLE);
    for (auto& h : s.ownEvents) h.store(RTS_INVALID_HANDLE);
    for (auto& h : s.appEvents) h.store(RTS_INVALID_HANDLE);
    s.walkers.store(0);
    s.retireSeq.store(0);
    s.safeSeq.store(0);
    s.waiting.store(0);
    s.pRetired = nullptr;
    s.restoreDone.store(false);
    s.exitStoreDone.store(false);
}

// Passes the variable arguments on as one va_list. The format is not checked against them here, so
// the types have to match as they do for printf.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpTraceMgr, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

namespace {

// Looks up the handle of an own event by its id. RTS_INVALID_HANDLE comes back for a foreign id as
// well as for an event that is not created yet or already deleted.
RTS_HANDLE OwnEvent(RTS_UI32 ulEventId) {
    // The subtraction is unsigned: an id one below the first wraps to 0xFFFFFFFF, so the single
    // comparison below rejects ids on both sides of the range.
    const RTS_UI32 index = ulEventId - TRACEEVT_PACKET_CREATED;
    return index < kOwnEventCount ? S().ownEvents[index].load(std::memory_order_acquire) : RTS_INVALID_HANDLE;
}

}  // namespace

// Does nothing while the event does not exist, so packet code may call it before Init2 and after
// Exit2 without asking.
void PostPacketEvent(RTS_UI32 ulEventId, TracePacket* pPacket) {
    RTS_HANDLE hEvent = OwnEvent(ulEventId);
    if (hEvent == RTS_INVALID_HANDLE) return;
    // The parameter lives in this stack frame: its address is good until the function returns and
    // no longer.
    TraceEventParamPacket param{pPacket};
    EventPost2(hEvent, TRACEEVT_PARAMID_PACKET, TRACEEVT_VERSION, &param);
}

// Works like PostPacketEvent, with the record beside its packet in the parameter and the parameter
// id that tells a callback to expect both.
void PostRecordEvent(RTS_UI32 ulEventId, TracePacket* pPacket, TraceRecord* pRecord) {
    RTS_HANDLE hEvent = OwnEvent(ulEventId);
    if (hEvent == RTS_INVALID_HANDLE) return;
    TraceEventParamRecord param{pPacket, pRecord};
    EventPost2(hEvent, TRACEEVT_PARAMID_RECORD, TRACEEVT_VERSION, &param);
}

}  // namespace tracemgr

using namespace tracemgr;

namespace {

// Handed to FillEntry at the entry; binding the imports and registering the exports both go
// through this same link.
cmpframe::CmLink s_cm;
// Outlives a runtime's exit because ResetState leaves it alone. That is how Init2 can still learn
// that an earlier Exit2 had to keep its pools.
srvexit::HandlerExit s_handlerExit{CMPID_CmpTraceMgr, SRVGROUP_TRACE};

// Created at CH_INIT2 in this order.
constexpr RTS_UI32 kCreateOrder[kOwnEventCount] = {
    TRACEEVT_PACKET_CREATED, TRACEEVT_PACKET_DELETED, TRACEEVT_PACKET_COMPLETE, TRACEEVT_PACKET_STATE,
    TRACEEVT_TRIGGERED,      TRACEEVT_READ_BEGIN,     TRACEEVT_RECORD_ADDED,    TRACEEVT_RECORD_REMOVED,
    TRACEEVT_SAMPLE_DUE};
// The own events the component answers itself.
constexpr RTS_UI32 kOwnCallbackEvents[] = {TRACEEVT_PACKET_COMPLETE, TRACEEVT_PACKET_DELETED, TRACEEVT_SAMPLE_DUE};
// The application manager's events, opened at CH_INIT3.
constexpr RTS_UI32 kAppEvents[kAppEventCount] = {APPEVT_PREPARE_DELETE, APPEVT_PREPARE_EXIT, APPEVT_AFTER_DELETE,
                                                 APPEVT_AFTER_EXIT, APPEVT_BOOTPROJECTS_LOADED};

// References to the listed packets of an application, taken under the lock.
std::vector<TracePacket*> PacketsOf(ApplicationRecord* pApp, bool bSkipSurvivors) {
    // The caller owns one reference to each packet in the result and has to Release each of them
    // once.
    std::vector<TracePacket*> packets;
    // The lock ends with this function. Callers stop and delete without it, and the references
    // alone keep the packets valid for them.
    ListLock lock;
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (p->Application != pApp) continue;
        // The flag is looked at just when the caller asks for it: stopping and deleting after an
        // application's delete take the surviving packets too.
        if (bSkipSurvivors && (FlagsOf(p) & TRACE_PACKET_FLAG_SURVIVES_EXIT) != 0) continue;
        // Taken while the lock still keeps the packet listed; after the unlock another thread
        // could remove it before the reference counts.
        AddRef(p);
        packets.push_back(p);
    }
    return packets;
}

// Passes false, so packets that survive an exit are stopped as well, although DeletePacketsOf will
// leave them listed.
void StopPacketsOf(ApplicationRecord* pApp) {
    for (TracePacket* p : PacketsOf(pApp, false)) {
        StopPacket(p);
        Release(p);
    }
}

// bExit doubles as the skip flag: after an application's exit the packets marked as surviving
// stay, after its delete none is spared.
void DeletePacketsOf(ApplicationRecord* pApp, bool bExit) {
    std::vector<TracePacket*> packets = PacketsOf(pApp, bExit);
    for (TracePacket* p : packets) {
        // A packet that another thread deleted meanwhile is that thread's.
        DeletePacket(p);
        // Comes after DeletePacket, because our reference keeps the packet valid during that call.
        Release(p);
    }
    // Runs after the loop has given back its references, since a packet still referenced from here
    // could not be reclaimed. Without packets nothing was removed and the call is spared.
    if (!packets.empty()) ReclaimAfterRemoval();
}

// Serves all events of kAppEvents. The prepare events only stop the recording, and the packets go
// with the matching after event, once the application itself is gone.
void AppEventCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr) return;
    // Handled ahead of the parameter checks because this event names no application; behind them,
    // one posted without a parameter would be dropped and the restore with it.
    if (pEventParam->EventId == APPEVT_BOOTPROJECTS_LOADED) {
        RunStartupRestore();
        // Tells a later CH_INIT_COMM that the restore has been done, so it does not run a second
        // time there.
        S().restoreDone.store(true);
        return;
    }
    // The cast below relies on a parameter being there, so an event without one or with version 0
    // is ignored.
    if (pEventParam->usVersion == 0 || pEventParam->pParameter == nullptr) return;
    ApplicationRecord* pApp = static_cast<AppEventParamApp*>(pEventParam->pParameter)->pApp;
    if (pApp == nullptr) return;
    switch (pEventParam->EventId) {
        case APPEVT_PREPARE_DELETE:
        case APPEVT_PREPARE_EXIT:
            StopPacketsOf(pApp);
            return;
        case APPEVT_AFTER_DELETE:
        case APPEVT_AFTER_EXIT:
            // The application's code is gone: so is whatever it held.
            ReleaseHoldsOf(pApp);
            // The comparison yields true for an exit, which spares the surviving packets, and
            // false for a delete.
            DeletePacketsOf(pApp, pEventParam->EventId == APPEVT_AFTER_EXIT);
            return;
        default:
            return;
    }
}

// Binds functions that may be absent and reports ERR_OK in any case. The locals start as null, so
// a name that stays unbound is stored as null, and users have to test the pointer as Init2 does.
RTS_RESULT ImportFunctions() {
    PFMonitoring2ReadValue2 readValue = nullptr;
    PFIoMgrReadParameter readParameter = nullptr;
    s_cm.BindOptional("Monitoring2ReadValue2", readValue);
    s_cm.BindOptional("IoMgrReadParameter", readParameter);
    Imp().monitoring2ReadValue2.store(readValue);
    Imp().ioMgrReadParameter.store(readParameter);
    PFServerRegisterServiceHandler registerHandler = nullptr;
    // Unregistering takes the same arguments as registering, hence the shared function type.
    PFServerRegisterServiceHandler unregisterHandler = nullptr;
    PFServerFinishRequest finishRequest = nullptr;
    s_cm.BindOptional("ServerRegisterServiceHandler", registerHandler);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", unregisterHandler);
    s_cm.BindOptional("ServerFinishRequest", finishRequest);
    PFNetServerGetChannelAddress channelAddress = nullptr;
    s_cm.BindOptional("NetServerGetChannelAddress", channelAddress);
    Imp().netServerGetChannelAddress.store(channelAddress);
    Imp().serverRegisterServiceHandler.store(registerHandler);
    Imp().serverUnRegisterServiceHandler.store(unregisterHandler);
    Imp().serverFinishRequest.store(finishRequest);
    return ERR_OK;
}

// Pools come first, then the events, then the service handler. An early return leaves the events
// created so far in their slots, where Exit2 finds them.
RTS_RESULT Init2() {
    // Kept at the exit of an earlier runtime of this process for a request that outlived it (its
    // events went with the event manager).
    if (s_handlerExit.TakeKept()) DeletePools();
    RTS_RESULT result = CreatePools();
    if (result != ERR_OK) return result;
    for (RTS_UI32 id : kCreateOrder) {
        RTS_RESULT created = ERR_FAILED;
        RTS_HANDLE h = EventCreate(id, CMPID_CmpTraceMgr, &created);
        // An invalid handle counts as a failure even if the call reported ERR_OK; otherwise the
        // start would go on without the event.
        if (h == RTS_INVALID_HANDLE) return created != ERR_OK ? created : ERR_FAILED;
        // The slot follows from the id and not from the place in kCreateOrder, because OwnEvent
        // computes the same index.
        S().ownEvents[id - TRACEEVT_PACKET_CREATED].store(h);
    }
    // Without the service server (a runtime without online access) the packets still work.
    PFServerRegisterServiceHandler registerHandler = Imp().serverRegisterServiceHandler.load();
    // Registered last, since requests may arrive from here on and need the pools and events. The
    // null test guards the call, and a refused registration merely leaves the flag false.
    S().serviceRegistered.store(registerHandler != nullptr &&
                                registerHandler(SRVGROUP_TRACE, &TraceMgrServiceHandler) == ERR_OK);
    return ERR_OK;
}

// Failures are logged but not returned: a missing application event costs its reaction, while the
// start of the component goes on.
RTS_RESULT Init3() {
    State& s = S();
    s.restoreDone.store(false);
    s.exitStoreDone.store(false);
    RTS_RESULT firstFailure = ERR_OK;
    // Keeps the first failure and drops later ones, so the single log entry below names the
    // earliest cause.
    auto note = [&firstFailure](RTS_RESULT r) {
        if (r != ERR_OK && firstFailure == ERR_OK) firstFailure = r;
    };
    for (RTS_UI32 i = 0; i < kAppEventCount; ++i) {
        RTS_RESULT opened = ERR_FAILED;
        RTS_HANDLE h = EventOpen(kAppEvents[i], CMPID_CmpApp, &opened);
        if (h == RTS_INVALID_HANDLE) {
            note(opened != ERR_OK ? opened : ERR_FAILED);
            // The remaining events are still opened, so one missing event does not cost the
            // others.
            continue;
        }
        // Stored before the callback is registered, so that Exit3 closes the handle even if the
        // registration fails.
        s.appEvents[i].store(h);
        note(EventRegisterCallbackFunction(h, AppEventCallback, 0));
    }
    for (RTS_UI32 id : kOwnCallbackEvents) note(EventRegisterCallbackFunction(OwnEvent(id), PacketEventCallback, 0));
    if (firstFailure != ERR_OK) Log(LOG_ERROR, firstFailure, 1, "Creating events failed");
    // An application's packet files are its own to the file layer's rule for names a client gives.
    SysFileSetKeptFileSource(&ForEachPacketFile);
    return ERR_OK;
}

// Detaches the callbacks but leaves the own events in place; Exit2 deletes them once the service
// handler is out.
RTS_RESULT Exit3() {
    SysFileSetKeptFileSource(nullptr);
    for (RTS_UI32 id : kOwnCallbackEvents) {
        RTS_HANDLE h = OwnEvent(id);
        if (h != RTS_INVALID_HANDLE) EventUnregisterCallbackFunction(h, PacketEventCallback);
    }
    for (auto& slot : S().appEvents) {
        // The exchange empties the slot, so a repeated exit cannot close the same handle twice.
        RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
        if (h == RTS_INVALID_HANDLE) continue;
        // Has to precede EventClose, as it still needs the open handle.
        EventUnregisterCallbackFunction(h, AppEventCallback);
        EventClose(h);
    }
    return ERR_OK;
}

// If a request is still in the handler, this returns early with pools and events intact, and
// TakeKept in a later Init2 picks that up. Where no handler was registered, the teardown goes
// ahead at once.
RTS_RESULT Exit2() {
    PFServerRegisterServiceHandler unregisterHandler = Imp().serverUnRegisterServiceHandler.load();
    // A request still running in the handler keeps the packets and the events.
    if (S().serviceRegistered.exchange(false) && !s_handlerExit.Unregister(unregisterHandler, &TraceMgrServiceHandler)) {
        return ERR_OK;
    }
    for (auto& slot : S().ownEvents) {
        // The slot turns invalid before the event is deleted, so a post that looks it up from now
        // on finds no event instead of a dead handle.
        RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE) EventDelete(h);
    }
    DeletePools();
    return ERR_OK;
}

// Init2 is the one step whose failure reaches the runtime; the other hooks, unknown ones included,
// answer ERR_OK.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            return Init3();
        case CH_INIT_COMM:
            // Tests and sets in one step: the restore runs here if the boot project event has not
            // already brought it.
            if (!S().restoreDone.exchange(true)) RunStartupRestore();
            return ERR_OK;
        case CH_COMM_CYCLE:
            RunDeferredStores();
            // Skips the reclaim in cycles where nothing is waiting.
            if (S().waiting.load() != 0) ReclaimQuietly();
            return ERR_OK;
        case CH_EXIT_COMM:
            RunExitStore();
            // Raised after the store has returned, so whoever reads true knows the exit store is
            // over.
            S().exitStoreDone.store(true);
            return ERR_OK;
        case CH_EXIT3:
            return Exit3();
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

// The functions offered to IEC programs, under lower-case names and with the library version. The
// end row closes the table and has to stay last.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(tracemgrpacketcreate, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketdelete, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketopen, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketclose, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketcomplete, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetconfig, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetabsolutestarttime, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetchangetimestamp, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetstarttime, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketresettrigger, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetfirst, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetnext, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketstart, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketstop, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketrestart, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketgetstate, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketenabletrigger, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketdisabletrigger, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketenable, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketdisable, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadbegin, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadfirst, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadnext, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadfirst2, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadnext2, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketreadend, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketstore, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketrestore, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrgetconfigfromfile, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrgetconfigfromfilerelease, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrpacketchecktrigger, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordadd, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordremove, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordgetconfig, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordgetfirst, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordgetnext, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordupdate, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordupdate2, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordupdate3, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_ROW(tracemgrrecordupdate4, 0, CMPTRACEMGR_IEC_VERSION),
    RTS_EXPORT_END,
};

// The functions for other components. Setting the trigger state, the device task update, the two
// combined reads and the feature query are offered here and not in the IEC table.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(TraceMgrPacketCreate, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketDelete, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketOpen, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketClose, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketComplete, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetConfig, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetState, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetStartTime, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetAbsoluteStartTime, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetChangeTimestamp, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetFirst, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketGetNext, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketStart, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketStop, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketRestart, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketEnable, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketDisable, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketEnableTrigger, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketDisableTrigger, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketResetTrigger, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketSetTriggerState, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketCheckTrigger, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordAdd, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordRemove, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordGetConfig, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordGetFirst, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordGetNext, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordUpdate, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordUpdate2, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordUpdate3, 0, 0),
    RTS_EXPORT_ROW(TraceMgrRecordUpdate4, 0, 0),
    RTS_EXPORT_ROW(TraceMgrDeviceTaskUpdate, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadBegin, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadFirst, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadFirst2, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadNext, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadNext2, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketRead, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketRead2, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketReadEnd, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketStore, 0, 0),
    RTS_EXPORT_ROW(TraceMgrPacketRestore, 0, 0),
    RTS_EXPORT_ROW(TraceMgrGetConfigFromFile, 0, 0),
    RTS_EXPORT_ROW(TraceMgrGetConfigFromFileRelease, 0, 0),
    RTS_EXPORT_ROW(TraceMgrHasFeature, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpTraceMgr; }

}  // namespace

// Compares the whole value and not single bits, so a feature combined with another is answered
// with ERR_NOT_SUPPORTED.
RTS_RESULT TraceMgrHasFeature(RTS_UI32 ulFeature) {
    return ulFeature == TRACE_FEATURE_TRACE ? ERR_OK : ERR_NOT_SUPPORTED;
}

// The state is reset before the callbacks are handed over, so no hook or import of this start can
// see handles left by an earlier one.
extern "C" RTS_RESULT CmpTraceMgr__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpTraceMgr, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances});
}
