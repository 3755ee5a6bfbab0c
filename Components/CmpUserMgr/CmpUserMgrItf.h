// The user manager: the one place where the runtime decides who is logged in and what a session
// may do. The device's login service opens a login for a user name, checks the password with
// retry counting and lockout, and binds the login to the session id of its online channel; every
// component that serves online requests then asks UserMgrHasAccessRights with the request's
// session id and, on a refusal, writes the access-error block into its reply. The users, groups
// and rights live in the user database (CmpUserDB) and the access objects (CmpUserDBObjects);
// the user manager keeps what belongs to logins: per-user lockout state, the open logins, the
// session bindings and small records that other components attach to a user. It also serves the
// user-management service group (SRVGROUP_USERMGR).
//
// User handles are the numbers 1, 2, ... of the logins of a run, handed out as RTS_HANDLE; -1 is
// the invalid handle. A handle from a caller is looked up, never used as an address.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpUserMgr = 97;
inline constexpr RTS_UI32 CMP_VERSION_CmpUserMgr = 0x03050600;
inline constexpr const char* USERMGR_COMPONENT_NAME = "CmpUserMgr";

// The access object of the user management and the rights that mean something on it.
inline constexpr const char* USERMGR_ACCESS_OBJECT = "Device.UserManagement";
inline constexpr RTS_UI32 USERMGR_RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 USERMGR_RIGHT_MODIFY = 0x2;

// --- the login's state bits (UserMgrGetState) --------------------------------------------------
inline constexpr RTS_UI32 USERMGR_STATE_LOGGED_IN = 0x1;
inline constexpr RTS_UI32 USERMGR_STATE_PASSWORD_VERIFIED = 0x2;

// --- security settings of [CmpUserMgr], declared with the security manager ------------------------
inline constexpr const char* USERMGR_KEY_ERROR_BEHAVIOR = "SECURITY.UserLogin_ErrorBehavior";
inline constexpr const char* USERMGR_KEY_MAX_RETRIES = "SECURITY.UserLogin_MaxRetries";
inline constexpr const char* USERMGR_KEY_LOCK_TIME = "SECURITY.User_LockTime";
inline constexpr const char* USERMGR_KEY_ENFORCE = "SECURITY.UserMgmtEnforce";
// Row ids of the error behaviour and of the enforcement.
inline constexpr RTS_UI32 USERMGR_BEHAVIOR_NOEXCLUSION = 0;
inline constexpr RTS_UI32 USERMGR_BEHAVIOR_TIMEOUT = 1;
inline constexpr RTS_UI32 USERMGR_BEHAVIOR_EXCLUSION = 2;
inline constexpr RTS_UI32 USERMGR_ENFORCE_YES = 0;
inline constexpr RTS_UI32 USERMGR_ENFORCE_NO = 1;
inline constexpr RTS_UI32 USERMGR_DEFAULT_MAX_RETRIES = 3;
inline constexpr RTS_UI32 USERMGR_DEFAULT_LOCK_TIME_S = 60;

// The key that scrambles passwords on their way to the device: 32 printable ASCII characters
// that the runtime and every client share. The setting [CmpUserMgr] PasswordTransportKey
// replaces the built-in one for clients that were given another.
inline constexpr const char* USERMGR_KEY_TRANSPORT_KEY = "PasswordTransportKey";
inline constexpr RTS_UI32 USERMGR_TRANSPORT_KEY_LEN = 32;

// --- password transport ------------------------------------------------------------------------------
// The only scrambling kind: XOR with the transport key and the lowest byte of the challenge.
inline constexpr RTS_UI32 USERMGR_CRYPT_XOR = 1;

// --- the access-error block (tags of a refused reply) ---------------------------------------------
inline constexpr RTS_UI32 USERMGR_TAG_CRYPT_TYPE = 0x22;     // u32 USERMGR_CRYPT_XOR
inline constexpr RTS_UI32 USERMGR_TAG_CHALLENGE = 0x23;      // u32 fresh challenge
inline constexpr RTS_UI32 USERMGR_TAG_RESULT = 0x82;         // parent of 0x20
inline constexpr RTS_UI32 USERMGR_TAG_RESULT_CODE = 0x20;    // u16 result of the refused check
inline constexpr RTS_UI32 USERMGR_TAG_OBJECT = 0x83;         // parent of 0x03 and 0x08
inline constexpr RTS_UI32 USERMGR_TAG_OBJECT_PATH = 0x03;    // the path and its NUL, zero fill
inline constexpr RTS_UI32 USERMGR_TAG_OBJECT_RIGHTS = 0x08;  // u32 rights that were required

// --- info records -----------------------------------------------------------------------------------
inline constexpr RTS_UI32 USERMGR_INFO_SIZE = 16;

// --- events (provider CMPID_CmpUserMgr) -------------------------------------------------------------
// Posted by the user-management service group when it stored the user database or rebuilt the
// rights database.
inline constexpr RTS_UI32 USERMGR_EVT_USER_MGMT_CHANGED = 0x10001;
inline constexpr RTS_UI16 USERMGR_EVTPARAMID_USER_MGMT_CHANGED = 1;
inline constexpr RTS_UI16 USERMGR_EVTVERSION_USER_MGMT_CHANGED = 1;
struct UserMgmtChangedParameter {
    RTS_UI32 userDbChanged;
    RTS_UI32 rightsDbChanged;
};

// --- logins -------------------------------------------------------------------------------------------
// Opens a login of the user; an empty name logs in "Anonymous". The password is not verified yet.
// -1 with ERR_NOT_INITIALIZED before CH_INIT2; the user database's answer when it has no such user
// (ERR_PARAMETER), holds no user by a deliberate write (ERR_NOT_IMPLEMENTED: no user management)
// or refuses logins (ERR_NOT_INITIALIZED); ERR_NO_MEMORY.
RTS_HANDLE UserMgrLogin(const char* pszUser, RTS_RESULT* pResult);
// Checks the password (null counts as empty) with retry counting and lockout: ERR_OK (the login is
// verified from now on), ERR_FAILED, ERR_USER_LOCKED, ERR_INVALID_HANDLE, ERR_NOT_LOGGED_IN.
RTS_RESULT UserMgrCheckPassword(RTS_HANDLE hUser, const char* pszPassword);
RTS_RESULT UserMgrLogout(RTS_HANDLE hUser);
// Removes the session's binding and ends its login; ERR_PARAMETER for an unknown session.
RTS_RESULT UserMgrLogoutBySessionId(RTS_UI32 ulSessionId);
RTS_UI32 UserMgrGetState(RTS_HANDLE hUser, RTS_RESULT* pResult);
RTS_RESULT UserMgrGetProperty(RTS_HANDLE hUser, RTS_UI32* pulProperty);
RTS_RESULT UserMgrIsGroupMember(const char* pszGroup, RTS_HANDLE hUser);
RTS_HANDLE UserMgrGetUserDBHandle(RTS_HANDLE hUser, RTS_RESULT* pResult);

// --- sessions -----------------------------------------------------------------------------------------
// A session already bound is bound to the new login; the login it held ends (UserMgrLogout) unless
// another session still holds it.
RTS_RESULT UserMgrAddSessionId(RTS_HANDLE hUser, RTS_UI32* pulSessionId);
RTS_RESULT UserMgrRemoveSessionId(RTS_UI32 ulSessionId);
RTS_HANDLE UserMgrFindUserBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
// ERR_OK when the session may use every service group; ERR_CHANGE_PASSWORD when its user has to
// change the password before anything else: the writer then holds the access-error block. The
// service server asks it for every group but the device group and the user management.
RTS_RESULT UserMgrCheckSessionServices(RTS_UI32 ulSessionId, BTagWriter* pWriter);

// --- access checks --------------------------------------------------------------------------------------
// ERR_OK when the session's user has every required right on the object. Refusals: ERR_ACCESS_DENIED
// (a right is denied), ERR_FAILED (not granted), ERR_PASSWORD_NOT_VERIFIED, ERR_INVALID_HANDLE (the
// login is gone), ERR_PARAMETER (unknown session), ERR_NOT_INITIALIZED (the user manager is not
// running: nothing is granted).
RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRequiredRights);
RTS_RESULT UserMgrHasUserAccessRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRequiredRights);
RTS_RESULT UserMgrGetAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32* pulRights,
                                  RTS_UI32* pulDeniedRights);
RTS_RESULT UserMgrGetUserAccessRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights);

// --- access objects (the access-object functions of CmpUserDBObjects) -----------------------------------
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult);
RTS_HANDLE UserMgrObjectAddChild(RTS_HANDLE hFatherObject, const char* pszObject, RTS_RESULT* pResult);
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject);
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
RTS_RESULT UserMgrObjectGetUsedRights(RTS_HANDLE hObject, RTS_UI32* pulUsedRights);
RTS_HANDLE UserMgrObjectOpen(const char* pszObject, RTS_RESULT* pResult);
RTS_RESULT UserMgrObjectClose(RTS_HANDLE hObject);
// The object, opened only for a member of a group that has an entry at it (else ERR_ACCESS_DENIED).
RTS_HANDLE UserMgrObjectOpen2(const char* pszObject, RTS_HANDLE hUser, RTS_RESULT* pResult);

// --- info records: 16 opaque bytes per user and key ----------------------------------------------------
RTS_RESULT UserMgrAddInfoToUser(RTS_HANDLE hUser, RTS_UI32 ulKey, const void* pData);
RTS_RESULT UserMgrRemoveInfoFromUser(RTS_HANDLE hUser, RTS_UI32 ulKey);
RTS_RESULT UserMgrRemoveInfoFromAllUsers(RTS_UI32 ulKey);
RTS_RESULT UserMgrGetInfoOfUser(RTS_HANDLE hUser, RTS_UI32 ulKey, void* pData);

// --- password transport and the access-error block ------------------------------------------------------
// A fresh challenge. When the calling thread serves an online request, the challenge is
// remembered for that request's channel, and one login on that channel may use it once.
RTS_RESULT UserMgrGetChallenge(RTS_UI32* pulChallenge);
// ERR_OK when the challenge was handed out on this channel and no login used it yet (it is used
// now); ERR_NO_OBJECT otherwise.
RTS_RESULT UserMgrCheckChallenge(RTS_UI32 ulChannelId, RTS_UI32 ulChallenge);
// Scrambles a password into n = max(length + 1, 32) bytes rounded up to a multiple of 4. *pulLength
// is the buffer's size and becomes n (also with ERR_BUFFERSIZE).
RTS_RESULT UserMgrCryptPassword(const char* pszPassword, RTS_UI8* pOut, RTS_UI32* pulLength, RTS_UI32 ulCryptType,
                                RTS_UI32 ulChallenge);
// Unscrambles ulLength bytes into a buffer of *pulPasswordLength bytes (zeroed first). Without a
// buffer: *pulPasswordLength := ulLength.
RTS_RESULT UserMgrDecryptPassword(const RTS_UI8* pData, RTS_UI32 ulLength, RTS_UI32 ulCryptType, RTS_UI32 ulChallenge,
                                  char* pszPassword, RTS_UI32* pulPasswordLength);
// Appends the access-error block at the writer's position: 0x22 {u32 1}, 0x23 {u32 challenge},
// 0x82 {0x20 {u16 result}}, 0x83 {0x03 {path, NUL, zero fill}, 0x08 {u32 rights}}. Always ERR_OK;
// an overflow shows when the caller finishes the writer. The refusal is logged with the session's
// user and the address of its channel (session 0: not logged); a service that answers a refusal
// in its own words passes a null writer for the line alone.
RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                       RTS_UI32 ulRequiredRights, RTS_UI32 ulSessionId);

// --- the service group ------------------------------------------------------------------------------------
RTS_RESULT UserMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

extern "C" RTS_RESULT CmpUserMgr__Entry(ComponentEntryRecord* pRecord);
