// The component frame of CmpUserMgr: entry, hooks, the security settings it declares, the
// enforcement of the user management, its reactions to other components' events, and the export
// tables.
#include "CmpUserMgrInternal.h"

#include "CmpChannelServerItf.h"
#include "CmpDeviceItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSrvHandlerExit.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"

#include <atomic>

using namespace usermgr;

namespace {

cmpframe::CmLink s_cm;
// Carries one fact from Exit2 to the next Init2 of the same process: whether the records were left
// in place because a request was still running in the service handler.
srvexit::HandlerExit s_handlerExit{CMPID_CmpUserMgr, SRVGROUP_USERMGR};

// --- the security settings -------------------------------------------------------------------------
const SecManSelectableValue kBehaviorRows[] = {
    {USERMGR_BEHAVIOR_EXCLUSION, 0, "EXCLUSION", "User is excluded permanently"},
    {USERMGR_BEHAVIOR_TIMEOUT, 0, "TIMEOUT",
     "User is excluded temporarily. See setting [UserLockTime] which specifies the locked time."},
    {USERMGR_BEHAVIOR_NOEXCLUSION, 0, "NOEXCLUSION", "No user exclusion"},
};
const SecManSelectableValue kEnforceRows[] = {
    {USERMGR_ENFORCE_YES, 0, "YES", "User management is enforced, i.e. no anonymous login possible"},
    {USERMGR_ENFORCE_NO, 0, "NO", "User management is optional"},
};
// Takes the count from the array itself, so that a row added to a table is counted without a
// second edit; kEnforceRows gives 2. It needs the array, since std::size does not accept a
// pointer.
constexpr RTS_UI32 kRowCount(const auto& rows) { return static_cast<RTS_UI32>(std::size(rows)); }

SecManEditableValue Integer(RTS_UI32 value) {
    SecManEditableValue v{};
    v.ulType = SECMAN_TYPE_INTEGER;
    v.ulValue = value;
    return v;
}

// A setting that cannot be declared reads as unavailable: the password check keeps its defaults.
void DeclareSettings() {
    State& s = S();
    // The default is named by the text of a row, so a renamed "TIMEOUT" row in kBehaviorRows has
    // to be renamed here as well.
    s.hBehavior.store(SecManRegisterSelectableSetting(CMPID_CmpUserMgr, USERMGR_KEY_ERROR_BEHAVIOR,
                                                      "Behavior on user login errors", "TIMEOUT", kBehaviorRows,
                                                      kRowCount(kBehaviorRows), nullptr));
    s.hMaxRetries.store(SecManRegisterEditableSetting(CMPID_CmpUserMgr, USERMGR_KEY_MAX_RETRIES,
                                                      "Maximal number of failed login retries",
                                                      Integer(USERMGR_DEFAULT_MAX_RETRIES), nullptr));
    s.hLockTime.store(SecManRegisterEditableSetting(
        CMPID_CmpUserMgr, USERMGR_KEY_LOCK_TIME,
        "Time in [s] which the user is locked after a maximum number of failed login",
        Integer(USERMGR_DEFAULT_LOCK_TIME_S), nullptr));
    // While "NO" is selected, ApplyEnforce finds an id other than USERMGR_ENFORCE_YES and leaves
    // the databases as they are.
    s.hEnforce.store(SecManRegisterSelectableSetting(CMPID_CmpUserMgr, USERMGR_KEY_ENFORCE,
                                                     "Setting to enforce user management in general!", "NO",
                                                     kEnforceRows, kRowCount(kEnforceRows), nullptr));
}

void WithdrawSettings() {
    State& s = S();
    for (std::atomic<RTS_HANDLE>* slot : {&s.hBehavior, &s.hMaxRetries, &s.hLockTime, &s.hEnforce}) {
        // The exchange takes the handle out and leaves the invalid one in a single step, so a
        // setting is unregistered at most once and later readers of the slot find no stale handle.
        // Slots whose declaration failed are skipped.
        const RTS_HANDLE h = slot->exchange(RTS_INVALID_HANDLE);
        if (h != RTS_INVALID_HANDLE) SecManUnregisterSetting(h);
    }
}

// --- events of other components -----------------------------------------------------------------------
std::atomic<RTS_HANDLE> s_hChannelClosed{RTS_INVALID_HANDLE};
// Registered in Init2, earlier than the other two callbacks, because its place in the calling
// order matters; Exit3 releases all three together.
std::atomic<RTS_HANDLE> s_hResetOrigin{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hSettingChanged{RTS_INVALID_HANDLE};

void OnChannelClosed(EventParameter* pEventParam) {
    // The parameter block is untyped: only the matching event id and parameter id justify the cast
    // below, so both are checked before it is read.
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED ||
        pEventParam->usParamId != EVTPARAMID_CHANNEL_CLOSED || pEventParam->pParameter == nullptr) {
        return;
    }
    // The event names the channel with its high word set.
    const RTS_UI32 channel = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter)->ulChannel & 0xFFFFu;
    // Session and challenges are both looked up by the bare channel number, so both calls need the
    // masked value: an event naming 0xFFFF0003 ends the session of channel 3.
    EndSessionOfChannel(channel);
    ForgetChallenges(channel);
}

void OnResetOrigin(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != DEVEVT_RESET_ORIGIN) return;
    const auto* reset = static_cast<const DeviceEventResetOrigin*>(pEventParam->pParameter);
    // Only an explicit keep flag stops the handling. An event without a parameter block counts as
    // a full reset and goes on to the resync.
    if (reset != nullptr && (reset->Flags & DEV_RESET_KEEP_USER_MANAGEMENT) != 0) return;
    ResyncUsers(0);
    // The reset may have brought back default users that an enforced user management does not
    // allow, so the enforcement is applied once more, as the last step.
    ApplyEnforce();
}

void OnSettingChanged(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != SECMAN_EVT_SETTING_CHANGED ||
        pEventParam->usParamId != SECMAN_EVTPARAMID_SETTING_CHANGED) {
        return;
    }
    // Which setting changed is not looked at: ApplyEnforce reads the enforcement setting anew. A
    // change of the lock time, for example, just repeats the enforcement if it is switched on.
    // Switching from YES to NO undoes nothing here, because ApplyEnforce then returns early.
    ApplyEnforce();
}

// --- hooks ---------------------------------------------------------------------------------------------

RTS_RESULT Init2() {
    State& s = S();
    ReadTransportKey();
    // Kept at the exit of an earlier runtime of this process for a request that outlived it.
    if (s_handlerExit.TakeKept()) DeleteRecords();
    // The records come before the service handler, since a request can arrive as soon as the
    // handler is registered. If they cannot be created, the hook fails with neither handler nor
    // event registered.
    RTS_RESULT result = CreateRecords();
    if (result != ERR_OK) return result;
    result = ServerRegisterServiceHandler(SRVGROUP_USERMGR, &UserMgrServiceHandler);
    RTS_RESULT created = ERR_FAILED;
    const RTS_HANDLE hEvent = EventCreate(USERMGR_EVT_USER_MGMT_CHANGED, CMPID_CmpUserMgr, &created);
    // A failed creation is stored as the invalid handle, which Exit2 takes as nothing to delete.
    s.hChanged.store(created == ERR_OK ? hEvent : RTS_INVALID_HANDLE);
    // Callbacks of an event run newest first. Registered before the user database registers its
    // own (at CH_INIT3), this one runs after the database has taken its defaults back, so that
    // the enforcement applies to them.
    s_hResetOrigin.store(EventOpenAndRegister(DEVEVT_RESET_ORIGIN, CMPID_CmpDevice, &OnResetOrigin));
    // Neither a failed handler registration nor a failed event creation stops the steps in
    // between, so the reset callback is registered in both cases. If both fail, the result of the
    // handler registration is the one reported.
    return result != ERR_OK ? result : created;
}

void Init3() {
    s_hChannelClosed.store(EventOpenAndRegister(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &OnChannelClosed));
    s_hSettingChanged.store(
        EventOpenAndRegister(SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, &OnSettingChanged));
    DeclareSettings();
    RTS_RESULT result = ERR_FAILED;
    // The handle is not kept: Exit3 finds the object again by its path. The used rights limit what
    // counts at this object to viewing and modifying. A failure here does not stop the start, as
    // Init3 reports no result.
    const RTS_HANDLE hObject = UserDBObjectAdd(USERMGR_ACCESS_OBJECT, &result);
    if (hObject != RTS_INVALID_HANDLE) UserDBObjectSetUsedRights(hObject, USERMGR_RIGHT_VIEW | USERMGR_RIGHT_MODIFY);
}

void Exit3() {
    State& s = S();
    // Set at CH_INIT_COMM. A start that was broken off before that hook writes neither database at
    // its exit.
    if (s.commReached.load()) {
        // An enforced user management removed "Anonymous" from the default database: keep that.
        // A database that holds no user (or could not be read) is never written over its file,
        // nor one that holds only what a damaged file gave before its damage: what lies behind
        // it is still in the file, and nobody asked to write it over.
        RTS_RESULT result = ERR_FAILED;
        // The open is a probe with three outcomes. If "Anonymous" exists, it is closed again and
        // nothing is stored. ERR_PARAMETER means that the database was readable and has no such
        // user, so it is stored. Any other error leaves both files untouched.
        const RTS_HANDLE hAnonymous = UserDBOpen(USERDB_USER_ANONYMOUS, &result);
        if (hAnonymous != RTS_INVALID_HANDLE) {
            UserDBClose(hAnonymous);
        } else if (result == ERR_PARAMETER) {
            // Each file is judged by its own damage: a damaged user file does not keep the rights
            // from being stored, nor the other way round.
            if (UserDBFileDamaged() == 0) UserDBStore();
            if (UserDBRightsFileDamaged() == 0) UserDBRightsStore();
        }
    }
    RTS_RESULT result = ERR_FAILED;
    // Comes after the store above, so the object and its group entries are still in the tree when
    // the rights are written.
    const RTS_HANDLE hObject = UserDBObjectOpen(USERMGR_ACCESS_OBJECT, &result);
    if (hObject != RTS_INVALID_HANDLE) UserDBObjectRemove(hObject);
    EventUnregisterAndClose(s_hChannelClosed.exchange(RTS_INVALID_HANDLE), &OnChannelClosed);
    EventUnregisterAndClose(s_hResetOrigin.exchange(RTS_INVALID_HANDLE), &OnResetOrigin);
    EventUnregisterAndClose(s_hSettingChanged.exchange(RTS_INVALID_HANDLE), &OnSettingChanged);
    // Done after OnSettingChanged was unregistered, so that callback is no longer in place while
    // the setting handles go.
    WithdrawSettings();
}

void Exit2() {
    State& s = S();
    // Note turns the result of the unregistration into the answer whether the handler is idle, and
    // remembers a busy one for TakeKept in the next Init2.
    const bool idle = s_handlerExit.Note(ServerUnRegisterServiceHandler(SRVGROUP_USERMGR, &UserMgrServiceHandler));
    ForgetAllChallenges();
    // Cleared on the busy path too. Otherwise a later start in the same process that fails before
    // CH_INIT_COMM would still store the databases in its Exit3.
    s.commReached.store(false);
    // A request still running in the handler keeps the records and the change event.
    if (!idle) return;
    // The handle leaves the shared state before the event is deleted, so that whoever reads
    // hChanged afterwards finds the invalid handle and not a deleted event.
    const RTS_HANDLE hEvent = s.hChanged.exchange(RTS_INVALID_HANDLE);
    if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
    DeleteRecords();
}

// Only CH_INIT2 can report a failure; the other hooks, unknown ones included, answer ERR_OK.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            Init3();
            return ERR_OK;
        case CH_INIT_TASKS:
            // The first enforcement of a start. It has to wait until Init3 has declared the
            // setting, because without its handle ApplyEnforce would take the user management as
            // optional. A failure is logged there and does not stop the start.
            ApplyEnforce();
            return ERR_OK;
        case CH_INIT_COMM:
            S().commReached.store(true);
            return ERR_OK;
        case CH_EXIT3:
            Exit3();
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(UserMgrLogin, 0, 0),
    RTS_EXPORT_ROW(UserMgrCheckPassword, 0, 0),
    RTS_EXPORT_ROW(UserMgrLogout, 0, 0),
    RTS_EXPORT_ROW(UserMgrLogoutBySessionId, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetState, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetProperty, 0, 0),
    RTS_EXPORT_ROW(UserMgrIsGroupMember, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetUserDBHandle, 0, 0),
    RTS_EXPORT_ROW(UserMgrAddSessionId, 0, 0),
    RTS_EXPORT_ROW(UserMgrRemoveSessionId, 0, 0),
    RTS_EXPORT_ROW(UserMgrFindUserBySessionId, 0, 0),
    RTS_EXPORT_ROW(UserMgrCheckSessionServices, 0, 0),
    RTS_EXPORT_ROW(UserMgrHasAccessRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrHasUserAccessRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetAccessRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetUserAccessRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectAdd, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectAddChild, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectRemove, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectSetUsedRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectGetUsedRights, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectOpen, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectClose, 0, 0),
    RTS_EXPORT_ROW(UserMgrObjectOpen2, 0, 0),
    RTS_EXPORT_ROW(UserMgrAddInfoToUser, 0, 0),
    RTS_EXPORT_ROW(UserMgrRemoveInfoFromUser, 0, 0),
    RTS_EXPORT_ROW(UserMgrRemoveInfoFromAllUsers, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetInfoOfUser, 0, 0),
    RTS_EXPORT_ROW(UserMgrGetChallenge, 0, 0),
    RTS_EXPORT_ROW(UserMgrCheckChallenge, 0, 0),
    RTS_EXPORT_ROW(UserMgrCryptPassword, 0, 0),
    RTS_EXPORT_ROW(UserMgrDecryptPassword, 0, 0),
    RTS_EXPORT_ROW(UserMgrAddOnlineAccessError, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpUserMgr; }

}  // namespace

namespace usermgr {

RTS_RESULT ApplyEnforce() {
    // Held to the end of the function, so that the user database is not replaced between reading
    // the setting, enforcing it and activating the rights.
    const std::lock_guard<std::mutex> noReplacement(DatabaseChangeLock());
    RTS_RESULT result = ERR_FAILED;
    const SecManSelectableValue* enforce = SecManGetSelectableSetting(S().hEnforce.load(), &result);
    // A setting that cannot be read counts as not enforced, and that is a success, not an error.
    if (result != ERR_OK || enforce == nullptr || enforce->ulId != USERMGR_ENFORCE_YES) return ERR_OK;
    const RTS_RESULT enforced = UserDBEnforce();
    // Runs even if the enforcement failed, whose error then takes precedence in the result. Once
    // the rights database is active, a path without any object gives no rights, where it gave all
    // of them before.
    const RTS_RESULT activated = UserDBObjectsActivate();
    if (enforced != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, enforced, 0, "Enforcing the user management failed");
        return enforced;
    }
    return activated;
}

}  // namespace usermgr

extern "C" RTS_RESULT CmpUserMgr__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpUserMgr, ExportFunctions, GetVersion, HookFunction});
}
