// What the parts of CmpUserMgr share: the records of users, logins, sessions and info entries,
// the component state, and the helpers the access checks and the service group use.
#pragma once

#include "CmpUserMgrItf.h"

#include "CmpMemPoolItf.h"

#include <atomic>
#include <mutex>

struct EventParameter;

namespace usermgr {

// A user record keeps at most this many characters of the login name (and its terminator).
inline constexpr RTS_UI32 kNameSize = 255;
inline constexpr RTS_UI32 kInfoBuckets = 7;
inline constexpr RTS_UI32 kLoginBuckets = 8;

struct UserRecord;

// An opaque record another component attached to a user.
struct InfoEntry {
    InfoEntry* next;
    RTS_UI32 key;
    RTS_UI8 data[USERMGR_INFO_SIZE];
    UserRecord* owner;
};

// One per user name that logged in since start: the lockout state outlives the logins.
struct UserRecord {
    UserRecord* next;
    RTS_HANDLE userDB;  // -1 when the record was found stale
    RTS_UI32 lockedSince;
    bool locked;
    RTS_UI32 failedLogins;
    RTS_UI32 logins;
    char name[kNameSize];
    InfoEntry* infos[kInfoBuckets];
};

struct LoginEntry {
    LoginEntry* next;  // in its bucket
    UserRecord* user;
    RTS_UI32 state;  // USERMGR_STATE_*
    RTS_UI32 handle;
};

struct SessionEntry {
    SessionEntry* next;
    RTS_UI32 sessionId;
    RTS_UI32 userHandle;
};

struct State {
    // The user manager's lock: user records, login entries and info entries. Recursive, because
    // a password check reads the security settings and deletes walk logins under it. Held while
    // the user database checks a password and while user records are resynchronised; never held
    // while an event is posted.
    std::recursive_mutex lock;
    MemPoolHandle userPool = RTS_INVALID_HANDLE;
    MemPoolHandle loginPool = RTS_INVALID_HANDLE;
    MemPoolHandle infoPool = RTS_INVALID_HANDLE;
    UserRecord* users = nullptr;
    LoginEntry* logins[kLoginBuckets] = {};
    std::atomic<RTS_UI32> handleCounter{0};
    // The retry limit and the lock time of the last password check, kept for the next one when a
    // setting cannot be read.
    RTS_UI32 retryLimit = USERMGR_DEFAULT_MAX_RETRIES;
    RTS_UI32 lockTimeMs = USERMGR_DEFAULT_LOCK_TIME_S * 1000;

    // The session bindings, under their own lock.
    std::mutex sessionLock;
    MemPoolHandle sessionPool = RTS_INVALID_HANDLE;
    SessionEntry* sessions = nullptr;

    // The four security settings (-1 while they are not declared).
    std::atomic<RTS_HANDLE> hBehavior{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hMaxRetries{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hLockTime{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hEnforce{RTS_INVALID_HANDLE};

    std::atomic<RTS_HANDLE> hChanged{RTS_INVALID_HANDLE};  // UserMgmtChangedEvent
    std::atomic<bool> commReached{false};
};
State& S();

// User handles travel as RTS_HANDLE; the number behind one is looked up, never dereferenced.
inline RTS_HANDLE HandleOf(RTS_UI32 number) { return reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(number)); }
inline bool NumberOf(RTS_HANDLE hUser, RTS_UI32* pNumber) {
    const auto value = reinterpret_cast<RTS_UINTPTR>(hUser);
    if (value == 0 || value > 0xFFFFFFFFu) return false;
    *pNumber = static_cast<RTS_UI32>(value);
    return true;
}

// --- records (CmpUserMgrLogins.cpp) ------------------------------------------------------------------
RTS_RESULT CreateRecords();
void DeleteRecords();
// Under the lock: the login entry of a handle, or null.
LoginEntry* FindLogin(RTS_HANDLE hUser);
// Removes every login of the record, its info entries and the record itself (under the lock).
void DeleteUser(UserRecord* user);
// Mode 0: every record and every login goes (reset to origin). Mode 1: records are opened again
// by name in the user database; those whose user is gone are deleted.
RTS_RESULT ResyncUsers(RTS_UI32 mode);
// The record whose user database handle is hUserDB (null when none), under the lock.
UserRecord* FindUserByDBHandle(RTS_HANDLE hUserDB);
// Ends the login and forgets the session when the channel that carried it closed.
void EndSessionOfChannel(RTS_UI32 ulChannelId);
// Writes the refusal of an access of the session: with its user and the address its channel
// came from. Nothing for session 0.
void LogRefusedAccess(RTS_RESULT result, const char* pszObject, RTS_UI32 ulRights, RTS_UI32 ulSessionId);

// What an access check needs of a login, read under the lock.
struct LoginView {
    RTS_UI32 state = 0;
    RTS_HANDLE userDB = RTS_INVALID_HANDLE;
    char name[kNameSize] = {};
};
// ERR_INVALID_HANDLE when no login has the handle.
RTS_RESULT ViewLogin(RTS_HANDLE hUser, LoginView* pView);
// The user database handle of the login's user when it still names that user; -1 otherwise (the
// user was removed, and its record may even serve another user now).
RTS_HANDLE CheckedUserDB(const LoginView& view);
// The session's login handle; ERR_PARAMETER for an unknown session, ERR_NOT_INITIALIZED while
// the session entries do not exist.
RTS_RESULT SessionLogin(RTS_UI32 ulSessionId, RTS_HANDLE* phUser);

// --- security settings and enforcement (CmpUserMgr.cpp) -------------------------------------------
RTS_RESULT ApplyEnforce();

// --- password transport (CmpUserMgrTransport.cpp) ---------------------------------------------------
// Reads the transport key from the settings (the built-in one when none or no valid one is set).
void ReadTransportKey();
// Forgets the challenges of a channel that closed.
void ForgetChallenges(RTS_UI32 ulChannelId);
void ForgetAllChallenges();

// --- the service group (CmpUserMgrService*.cpp) -------------------------------------------------------
void PostChanged(RTS_UI32 userDbChanged, RTS_UI32 rightsDbChanged);
// Held by every service of the group while it reads or replaces the databases, and by the
// enforcement of the user management: a replacement drops the database and builds it again, and
// in between it must not be taken for the default database. Never held while an event is posted.
std::mutex& DatabaseChangeLock();

}  // namespace usermgr
