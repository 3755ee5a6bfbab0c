// Access checks of sessions and logins, the restriction of a session whose user must change the
// password, and the access objects as the other components reach them.
#include "CmpUserMgrInternal.h"

#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"

using namespace usermgr;

namespace {

constexpr const char* kDeviceObject = "Device";

// The rights check of a login: ERR_PASSWORD_NOT_VERIFIED until its password was checked,
// ERR_INVALID_HANDLE when the login or its user is gone.
RTS_RESULT LoginHasRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRights) {
    LoginView view;
    const RTS_RESULT result = ViewLogin(hUser, &view);
    if (result != ERR_OK) return result;
    // Checked before the user is looked up: a login with an unverified password gets
    // ERR_PASSWORD_NOT_VERIFIED even if its user has been removed.
    if ((view.state & USERMGR_STATE_PASSWORD_VERIFIED) == 0) return ERR_PASSWORD_NOT_VERIFIED;
    const RTS_HANDLE hUserDB = CheckedUserDB(view);
    if (hUserDB == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    // A refusal has more than one code: ERR_ACCESS_DENIED when a right is denied, ERR_FAILED when
    // no group decided on it. Callers have to compare with ERR_OK and not with a single error.
    return UserDBObjectHasRights(pszObject, hUserDB, ulRights);
}

// Unlike LoginHasRights, this fills the output on a refusal as well: nothing granted and
// everything denied, so that the values agree with the error returned.
RTS_RESULT LoginGetRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32* pulRights, RTS_UI32* pulDeniedRights) {
    LoginView view;
    RTS_RESULT result = ViewLogin(hUser, &view);
    // The user is looked up only for a login that was found; otherwise the invalid handle leads to
    // the refusal below.
    const RTS_HANDLE hUserDB = result == ERR_OK ? CheckedUserDB(view) : RTS_INVALID_HANDLE;
    if ((view.state & USERMGR_STATE_PASSWORD_VERIFIED) != 0 && hUserDB != RTS_INVALID_HANDLE) {
        return UserDBObjectGetRights(pszObject, hUserDB, pulRights, pulDeniedRights);
    }
    // The refusal writes through both pointers, so both are required here, whatever the database
    // call accepts.
    if (pulRights == nullptr || pulDeniedRights == nullptr) return ERR_PARAMETER;
    *pulRights = 0;
    *pulDeniedRights = 0xFFFFFFFFu;
    // The order is the reverse of LoginHasRights: an unverified login whose user was removed gives
    // ERR_INVALID_HANDLE here and ERR_PASSWORD_NOT_VERIFIED there.
    if (result != ERR_OK || hUserDB == RTS_INVALID_HANDLE) return ERR_INVALID_HANDLE;
    return ERR_PASSWORD_NOT_VERIFIED;
}

}  // namespace

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRequiredRights) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    // Without its session entries the user manager is not running: nothing is granted.
    const RTS_RESULT result = SessionLogin(ulSessionId, &hUser);
    if (result != ERR_OK) return result;
    return LoginHasRights(pszObject, hUser, ulRequiredRights);
}

RTS_RESULT UserMgrHasUserAccessRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRequiredRights) {
    return LoginHasRights(pszObject, hUser, ulRequiredRights);
}

RTS_RESULT UserMgrGetAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32* pulRights,
                                  RTS_UI32* pulDeniedRights) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    const RTS_RESULT result = SessionLogin(ulSessionId, &hUser);
    // An unknown session returns before LoginGetRights, so the two output values stay as the
    // caller left them. They may be read only after the result was checked.
    if (result != ERR_OK) return result;
    return LoginGetRights(pszObject, hUser, pulRights, pulDeniedRights);
}

RTS_RESULT UserMgrGetUserAccessRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights) {
    return LoginGetRights(pszObject, hUser, pulRights, pulDeniedRights);
}

// ERR_OK means only that the session is not held back by a pending password change; it says
// nothing about rights, which the services check themselves. The one other result is
// ERR_CHANGE_PASSWORD.
RTS_RESULT UserMgrCheckSessionServices(RTS_UI32 ulSessionId, BTagWriter* pWriter) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    // A session the user manager does not know is left to the services' own checks.
    if (SessionLogin(ulSessionId, &hUser) != ERR_OK) return ERR_OK;
    LoginView view;
    if (ViewLogin(hUser, &view) != ERR_OK) return ERR_OK;
    RTS_UI32 property = 0;
    if (UserDBGetProperty(CheckedUserDB(view), &property) != ERR_OK) return ERR_OK;
    // The bit is missing as long as the initial password was not replaced, and only then is the
    // session restricted.
    if ((property & USERDB_PROP_ACTIVATED) != 0) return ERR_OK;
    // The writer is optional. Without it the caller gets the same result, only no error entry in
    // the reply.
    if (pWriter != nullptr) {
        UserMgrAddOnlineAccessError(pWriter, ERR_CHANGE_PASSWORD, kDeviceObject, USERMGR_RIGHT_VIEW, ulSessionId);
    }
    return ERR_CHANGE_PASSWORD;
}

// --- access objects -------------------------------------------------------------------------------------

RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) { return UserDBObjectAdd(pszObject, pResult); }

RTS_HANDLE UserMgrObjectAddChild(RTS_HANDLE hFatherObject, const char* pszObject, RTS_RESULT* pResult) {
    return UserDBObjectAddChild(hFatherObject, pszObject, pResult);
}

RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject) { return UserDBObjectRemove(hObject); }

RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, RTS_UI32 ulUsedRights) {
    return UserDBObjectSetUsedRights(hObject, ulUsedRights);
}

RTS_RESULT UserMgrObjectGetUsedRights(RTS_HANDLE hObject, RTS_UI32* pulUsedRights) {
    return UserDBObjectGetUsedRights(hObject, pulUsedRights);
}

RTS_HANDLE UserMgrObjectOpen(const char* pszObject, RTS_RESULT* pResult) {
    return UserDBObjectOpen(pszObject, pResult);
}

RTS_RESULT UserMgrObjectClose(RTS_HANDLE hObject) { return UserDBObjectClose(hObject); }

// Opens the object only for a member of a group that has an entry at this very object. The rights
// in that entry are not evaluated and objects further up the path are not asked, so the answer can
// differ from UserMgrHasUserAccessRights. On success the caller owns the handle and gives it back
// with UserMgrObjectClose.
RTS_HANDLE UserMgrObjectOpen2(const char* pszObject, RTS_HANDLE hUser, RTS_RESULT* pResult) {
    LoginView view;
    if (ViewLogin(hUser, &view) != ERR_OK) {
        RtsSetResult(pResult, ERR_INVALID_HANDLE);
        return RTS_INVALID_HANDLE;
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hObject = UserDBObjectOpen(pszObject, &result);
    if (hObject == RTS_INVALID_HANDLE) {
        // Every failure to open is reported as ERR_NO_OBJECT; the database's own error is not
        // passed on.
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    const RTS_HANDLE hUserDB = CheckedUserDB(view);
    for (RTS_HANDLE hGroup = UserDBObjectGetFirstGroup(hObject, &result); hGroup != RTS_INVALID_HANDLE;
         hGroup = UserDBObjectGetNextGroup(hObject, hGroup, &result)) {
        // The first group that holds the user decides, and the object stays open for the caller.
        if (UserDBGroupHasUser(hGroup, hUserDB) == ERR_OK) {
            RtsSetResult(pResult, ERR_OK);
            return hObject;
        }
    }
    // No group matched. The caller receives no handle it could close, so the object opened above
    // is closed here.
    UserDBObjectClose(hObject);
    RtsSetResult(pResult, ERR_ACCESS_DENIED);
    return RTS_INVALID_HANDLE;
}
