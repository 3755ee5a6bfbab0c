// The component frame of the PLC shell: entry, the functions bound by name, hooks, events and
// the export tables.
#include "VarOvaVazavInternal.h"

#include "CMItf.h"
#include "CmpChannelServerItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"

namespace plcshell {

// Ties the shell to the life cycle of the runtime. The entry function hands over the callbacks,
// after which HookFunction builds the shell up in stages (command pool, then events, built-in
// commands and service handler, then channel callback and access object) and the exit hooks take
// it down in the opposite order. Functions bound by name are kept in Imp() and handles in S(). A
// request that is still running at exit makes s_handlerExit hold back the events and the pool, and
// the next CH_INIT disposes of that pool.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// Built on the first call and kept for the life of the process, so values outlast a runtime that
// exits and starts again; whatever must start fresh has to be reset in a hook.
State& S() {
    static State state;
    return state;
}

}  // namespace plcshell

using namespace plcshell;

namespace {

cmpframe::CmLink s_cm;
// Carries one fact from hook to hook: Exit2 notes how unregistering the handler went, CH_EXIT asks
// whether things are kept, and a later CH_INIT takes that mark.
srvexit::HandlerExit s_handlerExit{CMPID_VarOvaVazav, SRVGROUP_PLCSHELL};

template <typename T>
void Bind(const char* pszName, T& slot) {
    RTS_VOID_FCTPTR function = nullptr;
    // Null replaces the pointer of an earlier pass when the function is no longer found, so
    // callers must test a slot before each use.
    slot = s_cm.record.CMGetAPI2 != nullptr &&
                   s_cm.record.CMGetAPI2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK
               ? reinterpret_cast<T>(function)
               : nullptr;
}

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    shellapp::BindAppFunctions(s_cm.record.CMGetAPI2, &i.app);
    Bind("UserMgrHasAccessRights", i.userHasAccessRights);
    Bind("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError);
    Bind("UserMgrObjectAdd", i.userObjectAdd);
    Bind("UserMgrObjectOpen", i.userObjectOpen);
    Bind("UserMgrObjectRemove", i.userObjectRemove);
    Bind("UserMgrObjectSetUsedRights", i.userObjectSetUsedRights);
    Bind("SchedGetProcessorLoad", i.schedGetLoad);
    Bind("SchedGetProcessorLoadOnCore", i.schedGetLoadOnCore);
    // Missing functions do not fail the import, as each of them is optional.
    return ERR_OK;
}

// Both null and RTS_INVALID_HANDLE count as no handle.
bool ValidHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// A failed event is only logged; the service registration alone decides the result.
RTS_RESULT Init2() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    // Handlers run protected: a fault in one of them becomes the exception text of the request.
    const EventCreateOptions protect{-1, EVENT_CREATE_FLAG_PROTECT};
    s.hHandlerEvent.store(EventCreate3(PLCSHELL_EVT_COMMAND_HANDLER, CMPID_VarOvaVazav, &protect, &result));
    if (s.hHandlerEvent.load() == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_VarOvaVazav, LOG_ERROR, result, 1, "Registration of the Command Handler Event failed");
    }
    result = ERR_FAILED;
    s.hCommandEvent.store(EventCreate(PLCSHELL_EVT_COMMAND, CMPID_VarOvaVazav, &result));
    if (s.hCommandEvent.load() == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_VarOvaVazav, LOG_ERROR, result, 1, "Registration of the PlcShell Command Event failed");
    }
    RegisterBuiltins();
    // Comes last, so that the events and built-in commands are in place before the first request
    // can arrive.
    result = ServerRegisterServiceHandler(SRVGROUP_PLCSHELL, &PlcShellServiceHandler);
    // Exit2 unregisters the handler only when this is set.
    s.serviceRegistered.store(result == ERR_OK);
    return result;
}

RTS_RESULT Init3() {
    // Requests of a channel that closed need not be remembered.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hClosed = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &result);
    if (hClosed != RTS_INVALID_HANDLE && result == ERR_OK) {
        if (EventRegisterCallbackFunction(hClosed, &ChannelClosedCallback, 0) == ERR_OK) {
            // Stored only once the callback is registered, so Exit3 undoes exactly what succeeded;
            // otherwise the event is closed right here.
            S().hChannelClosed.store(hClosed);
        } else {
            EventClose(hClosed);
        }
    }
    const Imports& i = Imp();
    if (i.userObjectAdd == nullptr) return ERR_OK;
    result = ERR_FAILED;
    RTS_HANDLE hObject = i.userObjectAdd(PLCSHELL_ACCESS_OBJECT, &result);
    // Without a user management there is no object to add, and nothing to refuse.
    if (result == ERR_NOT_IMPLEMENTED) return ERR_OK;
    if (result != ERR_OK || !ValidHandle(hObject)) return ERR_FAILED;
    if (i.userObjectSetUsedRights != nullptr) i.userObjectSetUsedRights(hObject, PLCSHELL_RIGHT_MODIFY);
    return ERR_OK;
}

void Exit3() {
    UnregisterBuiltins();
    // Taking the handle out while marking the slot invalid means a repeated exit finds nothing to
    // close twice.
    RTS_HANDLE hClosed = S().hChannelClosed.exchange(RTS_INVALID_HANDLE);
    if (hClosed != RTS_INVALID_HANDLE) {
        EventUnregisterCallbackFunction(hClosed, &ChannelClosedCallback);
        EventClose(hClosed);
    }
    const Imports& i = Imp();
    if (i.userObjectOpen == nullptr || i.userObjectRemove == nullptr) return;
    RTS_RESULT result = ERR_FAILED;
    // Init3 does not store the object's handle, so it is opened again by name for the removal.
    RTS_HANDLE hObject = i.userObjectOpen(PLCSHELL_ACCESS_OBJECT, &result);
    if (result == ERR_OK && ValidHandle(hObject)) i.userObjectRemove(hObject);
}

void DeleteEvent(std::atomic<RTS_HANDLE>& slot) {
    // The slot turns invalid before the event is deleted, so a later load cannot pick up the dead
    // handle.
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE) EventDelete(h);
}

void Exit2() {
    State& s = S();
    if (s.serviceRegistered.exchange(false)) {
        // The result has to be noted before Kept() is asked below, since it tells whether a
        // request is still in the handler.
        s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_PLCSHELL, &PlcShellServiceHandler));
    }
    ForgetAllOutputs();
    // A request still running in the handler keeps the events and the commands.
    if (s_handlerExit.Kept()) return;
    DeleteEvent(s.hHandlerEvent);
    DeleteEvent(s.hCommandEvent);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            // The state may stem from an earlier runtime in this process, and the reset commands
            // pass this value on.
            S().resetParameter.store(0);
            // Kept at the exit of an earlier runtime of this process for a request that outlived
            // it (its events went with the event manager).
            if (s_handlerExit.TakeKept()) DeleteCommandPool();
            return CreateCommandPool();
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            return Init3();
        case CH_INIT_TASKS:
            // Runs after CH_INIT2, when the built-in commands are already registered.
            FilterCommands();
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        case CH_EXIT:
            // A kept pool is left for the running request; CH_INIT deletes it before creating a
            // new one.
            if (!s_handlerExit.Kept()) DeleteCommandPool();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Lower-case entry points for IEC code, exported with a version, unlike the native rows. New rows
// belong before RTS_EXPORT_END, which closes the table.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(plcshellunregister, 0, VAROVAVAZAV_IEC_VERSION),
    RTS_EXPORT_ROW(plcshellskip, 0, VAROVAVAZAV_IEC_VERSION),
    RTS_EXPORT_ROW(plcshellseteof, 0, VAROVAVAZAV_IEC_VERSION),
    RTS_EXPORT_ROW(plcshellregister, 0, VAROVAVAZAV_IEC_VERSION),
    RTS_EXPORT_ROW(plcshellappend, 0, VAROVAVAZAV_IEC_VERSION),
    RTS_EXPORT_END,
};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(PlcShellAppend, 0, 0),     RTS_EXPORT_ROW(PlcShellSkip, 0, 0),
    RTS_EXPORT_ROW(PlcShellEof, 0, 0),        RTS_EXPORT_ROW(PlcShellSetEof, 0, 0),
    RTS_EXPORT_ROW(PlcShellUnregister, 0, 0), RTS_EXPORT_ROW(PlcShellRegister, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_VarOvaVazav; }

}  // namespace

// C linkage keeps the symbol name unmangled. The callbacks are given by position, so their order
// must follow the structure that FillEntry takes.
extern "C" RTS_RESULT VarOvaVazav__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_VarOvaVazav, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances, cmpframe::NoDeleteInstance});
}
