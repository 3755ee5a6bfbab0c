// Users, logins and sessions: the user records with their lockout state, the password check with
// retry counting, the session bindings of the online channels, and the info records.
#include "CmpUserMgrInternal.h"

#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "SysTimeItf.h"

#include <cstdio>
#include <cstring>

namespace usermgr {

namespace {

// Each pool starts with room for eight records in static memory, so a device with few users and
// sessions needs no heap for them.
constexpr RTS_UI32 kStaticRecords = 8;
constexpr RTS_UI32 kInfoGrowth = 100;  // the info pool grows by this many entries at once

// The buffers stay when a pool is deleted, so CreateRecords can build new pools over the same
// memory after DeleteRecords.
alignas(8) RTS_UI8 s_userMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(UserRecord))];
alignas(8) RTS_UI8 s_loginMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(LoginEntry))];
alignas(8) RTS_UI8 s_sessionMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(SessionEntry))];
alignas(8) RTS_UI8 s_infoMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(InfoEntry))];

using Guard = std::lock_guard<std::recursive_mutex>;
using SessionGuard = std::lock_guard<std::mutex>;

// A pool in static memory without a lock of its own (the user manager's locks guard it).
MemPoolHandle CreatePool(RTS_UI32 blockSize, RTS_UI8* memory, RTS_UI32 memorySize, RTS_RESULT* pResult) {
    // With the no-lock flag, taking and returning blocks relies on the caller: the session pool
    // belongs under sessionLock, the user, login and info pools under State::lock.
    const MemPoolOptions options{MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK, nullptr, blockSize, memorySize,
                                 reinterpret_cast<RTS_UINTPTR>(memory)};
    return MemPoolCreate(&options, pResult);
}

// Takes the handle by reference and leaves it at -1. That value is what UserMgrLogin, ResyncUsers
// and the session functions test to answer ERR_NOT_INITIALIZED, and it makes a second call do
// nothing.
void DeletePool(MemPoolHandle& pool) {
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, USERMGR_COMPONENT_NAME);
    pool = RTS_INVALID_HANDLE;
}

// A zeroed block; the pool grows by one heap block when it is empty.
template <class T>
T* Take(MemPoolHandle pool) {
    // Null covers both a pool that does not exist and one that cannot grow; the callers report
    // either as ERR_NO_MEMORY.
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<T*>(MemPoolGetBlock2(pool, 1, USERMGR_COMPONENT_NAME, nullptr));
}

// Tries the pool first and extends it only when no block is free, then asks once more. Null means
// that the extension failed or the pool does not exist.
InfoEntry* TakeInfo() {
    const MemPoolHandle pool = S().infoPool;
    if (pool == RTS_INVALID_HANDLE) return nullptr;
    void* block = MemPoolGetBlock(pool, nullptr);
    if (block == nullptr && MemPoolExtendDynamic(pool, USERMGR_COMPONENT_NAME, kInfoGrowth) == ERR_OK) {
        block = MemPoolGetBlock(pool, nullptr);
    }
    return static_cast<InfoEntry*>(block);
}

// Consecutive handles spread evenly over the eight buckets: 1, 9 and 17 share bucket 1, and 8 goes
// to bucket 0.
RTS_UI32 Bucket(RTS_UI32 handle) { return handle % kLoginBuckets; }

// The caller holds the lock, both for the walk and for as long as it uses the entry returned.
LoginEntry* FindLoginByNumber(RTS_UI32 handle) {
    for (LoginEntry* e = S().logins[Bucket(handle)]; e != nullptr; e = e->next) {
        if (e->handle == handle) return e;
    }
    return nullptr;
}

// Works on the link that points to the entry, so the head of a bucket and an entry further down
// are handled alike. It neither frees the entry nor lowers the user's login count; UserMgrLogout
// does both.
void UnlinkLogin(LoginEntry* entry) {
    LoginEntry** link = &S().logins[Bucket(entry->handle)];
    while (*link != nullptr && *link != entry) link = &(*link)->next;
    if (*link == entry) *link = entry->next;
}

// The next handle of the run: 1, 2, ...; never 0, never one a login still holds.
RTS_UI32 NextHandle() {
    // Must run under the lock because it searches the login table. When the counter stands at
    // 0xFFFFFFFF, adding one gives 0, which NumberOf would reject, so the loop goes on to 1 and
    // then skips numbers that long-lived logins still hold.
    for (;;) {
        const RTS_UI32 handle = S().handleCounter.fetch_add(1) + 1;
        if (handle != 0 && FindLoginByNumber(handle) == nullptr) return handle;
    }
}

// Keeps at most 254 characters and zeroes the rest, so the array is always terminated and can be
// copied as a whole into a LoginView. A name of 300 characters is stored as its first 254.
void CopyName(char (&target)[kNameSize], const char* pszName) {
    const size_t length = strnlen(pszName, kNameSize - 1);
    std::memcpy(target, pszName, length);
    std::memset(target + length, 0, kNameSize - length);
}

// Under the lock. The record of the name, with the user database handle of this login: a handle
// kept from an earlier login may name another user by now. A record that holds the new handle
// under another name is stale: its user is gone and the database reused the record.
UserRecord* FindOrAddUser(const char* pszName, RTS_HANDLE hUserDB) {
    // The search goes through the whole list even after a match, because a stale record with the
    // same database handle may come later.
    State& s = S();
    UserRecord* found = nullptr;
    for (UserRecord* u = s.users; u != nullptr; u = u->next) {
        // Compares just the 254 characters a record can hold; otherwise a longer name would not
        // match its own shortened copy and would get a new record at each login.
        const bool sameName = std::strncmp(u->name, pszName, kNameSize - 1) == 0;
        if (sameName && found == nullptr) {
            found = u;
        } else if (!sameName && u->userDB == hUserDB) {
            // Without this, two records would claim one database handle, and FindUserByDBHandle
            // could return the one whose user is gone.
            u->userDB = RTS_INVALID_HANDLE;
        }
    }
    if (found == nullptr) {
        // The zeroed block is a valid starting state: not locked, no failed logins, no open logins
        // and empty info buckets.
        found = Take<UserRecord>(s.userPool);
        if (found == nullptr) return nullptr;
        CopyName(found->name, pszName);
        found->next = s.users;
        s.users = found;
    }
    // Only the handle is renewed. Failed logins and a running lock stay as they are, so opening
    // another login does not give a user fresh attempts.
    found->userDB = hUserDB;
    return found;
}

// head refers to the bucket itself, so it has to move on before the block goes back to the pool;
// at the end every bucket is null.
void ClearInfos(UserRecord* user) {
    for (InfoEntry*& head : user->infos) {
        while (head != nullptr) {
            InfoEntry* entry = head;
            head = entry->next;
            MemPoolPutBlock(entry);
        }
    }
}

// Returns the link that points to the entry of the key, or the null link at the end of its chain.
// Callers test *link for presence, store through it to append and overwrite it to remove. Keys 2,
// 9 and 16 share bucket 2, hence the comparison of the key.
InfoEntry** InfoLink(UserRecord* user, RTS_UI32 key) {
    InfoEntry** link = &user->infos[key % kInfoBuckets];
    while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
    return link;
}

// The security settings of the password check; what cannot be read keeps its previous value.
void ReadLockoutSettings(RTS_UI32* pRetryLimit, RTS_UI32* pLockTimeMs) {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    if (const SecManEditableValue* v = SecManGetEditableSetting(s.hMaxRetries.load(), &result); result == ERR_OK) {
        s.retryLimit = v->ulValue;
    }
    if (const SecManEditableValue* v = SecManGetEditableSetting(s.hLockTime.load(), &result); result == ERR_OK) {
        // Computed in 64 bits because the product can exceed 32: 60 s gives 60000 ms, while
        // 4294968 s gives 4294968000, which would wrap to 704 ms and is capped at 0xFFFFFFFF
        // instead.
        const RTS_UI64 ms = static_cast<RTS_UI64>(v->ulValue) * 1000u;
        s.lockTimeMs = ms < 0xFFFFFFFFu ? static_cast<RTS_UI32>(ms) : 0xFFFFFFFFu;
    }
    *pRetryLimit = s.retryLimit;
    *pLockTimeMs = s.lockTimeMs;
    // The behaviour changes the two results and not the values kept in the state, so going back to
    // the timeout behaviour brings the configured limit and time back. If the behaviour cannot be
    // read, the limit and the time apply as they are.
    const SecManSelectableValue* behavior = SecManGetSelectableSetting(s.hBehavior.load(), &result);
    if (result != ERR_OK || behavior == nullptr) return;
    // A limit of 0 turns counting and locking off in CountCheck.
    if (behavior->ulId == USERMGR_BEHAVIOR_NOEXCLUSION) *pRetryLimit = 0;
    // With the largest lock time, the comparison in CountCheck holds for every elapsed time except
    // 0xFFFFFFFF itself, so the lock does not run out after a configured period.
    if (behavior->ulId == USERMGR_BEHAVIOR_EXCLUSION) *pLockTimeMs = 0xFFFFFFFFu;
}

// Counting and locking of one password check (under the lock).
RTS_RESULT CountCheck(UserRecord* user, RTS_RESULT dbResult) {
    RTS_UI32 retryLimit = 0, lockTimeMs = 0;
    ReadLockoutSettings(&retryLimit, &lockTimeMs);
    // Without a limit the database's answer passes through unchanged; a lock set earlier is
    // neither looked at nor cleared.
    if (retryLimit == 0) return dbResult;
    const RTS_UI32 now = SysTimeGetMs();
    // The lock is tested before the database's answer, so even the right password is refused while
    // it runs. For a lock set at 0xFFFFFF00 and a clock now at 0x100, the difference is 0x200,
    // that is 512 ms.
    if (user->locked) {
        // Unsigned arithmetic: a wrap of the clock is harmless.
        if (now - user->lockedSince < lockTimeMs) return ERR_USER_LOCKED;
        // The lock has run out; it must not come back when the clock wraps.
        user->locked = false;
    }
    // A success clears the count, so only failures without a success in between add up to a lock.
    if (dbResult == ERR_OK) {
        user->failedLogins = 0;
        user->lockedSince = 0;
        return ERR_OK;
    }
    // Every answer but ERR_OK counts as a failure. With a limit of 3, the first two failures
    // return the database's answer and the third sets the lock and returns ERR_USER_LOCKED.
    if (++user->failedLogins < retryLimit) return dbResult;
    user->locked = true;
    user->lockedSince = now;
    // Counting starts again from 0, so the user has the full number of attempts once the lock has
    // run out.
    user->failedLogins = 0;
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_WARNING, ERR_USER_LOCKED, 0,
           "User <user>%s</user> locked after %u failed logins", user->name, static_cast<unsigned>(retryLimit));
    return ERR_USER_LOCKED;
}

// The caller holds sessionLock. As with InfoLink, the result is the link to the entry or the null
// link at the end of the list, which lets UserMgrRemoveSessionId unlink without a second search.
SessionEntry** SessionLink(RTS_UI32 ulSessionId) {
    SessionEntry** link = &S().sessions;
    while (*link != nullptr && (*link)->sessionId != ulSessionId) link = &(*link)->next;
    return link;
}

}  // namespace

State& S() {
    // Built at the first call, which the language makes thread-safe, and shared by everything that
    // calls S().
    static State state;
    return state;
}

RTS_RESULT CreateRecords() {
    State& s = S();
    RTS_RESULT result = ERR_OK;
    {
        // The scope ends before the user manager's lock is taken. The functions here take the two
        // locks one after the other, never nested, so they cannot block each other by opposite
        // order.
        SessionGuard sessions(s.sessionLock);
        s.sessionPool = CreatePool(sizeof(SessionEntry), s_sessionMemory, sizeof(s_sessionMemory), &result);
        s.sessions = nullptr;
        if (result != ERR_OK) return result;
    }
    Guard guard(s.lock);
    s.userPool = CreatePool(sizeof(UserRecord), s_userMemory, sizeof(s_userMemory), &result);
    // The first failure stops the chain and its result is returned. Pools not reached keep the
    // handle they had, and DeletePool skips an invalid one.
    if (result == ERR_OK) s.loginPool = CreatePool(sizeof(LoginEntry), s_loginMemory, sizeof(s_loginMemory), &result);
    if (result == ERR_OK) s.infoPool = CreatePool(sizeof(InfoEntry), s_infoMemory, sizeof(s_infoMemory), &result);
    s.users = nullptr;
    for (LoginEntry*& bucket : s.logins) bucket = nullptr;
    // Handles are counted per run: the first login after this gets 1 again.
    s.handleCounter.store(0);
    s.retryLimit = USERMGR_DEFAULT_MAX_RETRIES;
    s.lockTimeMs = USERMGR_DEFAULT_LOCK_TIME_S * 1000;
    return result;
}

void DeleteRecords() {
    State& s = S();
    {
        SessionGuard sessions(s.sessionLock);
        // The bindings go before the logins, so no session can lead to a login that is being
        // removed.
        while (s.sessions != nullptr) {
            SessionEntry* entry = s.sessions;
            s.sessions = entry->next;
            MemPoolPutBlock(entry);
        }
        DeletePool(s.sessionPool);
    }
    Guard guard(s.lock);
    // Has to come before the pools are deleted, since it returns the blocks to them and does
    // nothing once userPool is invalid. It takes the lock again, which the recursive mutex allows.
    ResyncUsers(0);
    DeletePool(s.userPool);
    DeletePool(s.loginPool);
    DeletePool(s.infoPool);
}

// Handles that NumberOf rejects, such as 0, give null like unknown ones. The pointer is valid only
// while the caller keeps holding the lock.
LoginEntry* FindLogin(RTS_HANDLE hUser) {
    RTS_UI32 number = 0;
    return NumberOf(hUser, &number) ? FindLoginByNumber(number) : nullptr;
}

// The pointer is dead after the call. Sessions bound to the deleted logins keep their numbers;
// looking those up then gives ERR_INVALID_HANDLE. The user database is not told.
void DeleteUser(UserRecord* user) {
    State& s = S();
    Guard guard(s.lock);
    // Logins are spread by handle and not by user, so every bucket has to be searched. They must
    // go first because each one points to the record.
    for (LoginEntry*& bucket : s.logins) {
        LoginEntry** link = &bucket;
        while (*link != nullptr) {
            LoginEntry* entry = *link;
            if (entry->user != user) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            MemPoolPutBlock(entry);
        }
    }
    UserRecord** link = &s.users;
    while (*link != nullptr && *link != user) link = &(*link)->next;
    if (*link == user) *link = user->next;
    // The info chains start inside the record, so they are released before its block.
    ClearInfos(user);
    MemPoolPutBlock(user);
}

RTS_RESULT ResyncUsers(RTS_UI32 mode) {
    State& s = S();
    Guard guard(s.lock);
    if (s.userPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    UserRecord* user = s.users;
    while (user != nullptr) {
        // Read before the record may be deleted, because DeleteUser gives its block back to the
        // pool.
        UserRecord* next = user->next;
        RTS_RESULT result = ERR_FAILED;
        // In mode 0 nothing is opened and the invalid handle sends every record to DeleteUser. Any
        // other mode looks the name up again.
        const RTS_HANDLE hUserDB = mode == 0 ? RTS_INVALID_HANDLE : UserDBOpen(user->name, &result);
        if (hUserDB == RTS_INVALID_HANDLE) {
            DeleteUser(user);
        } else {
            // The open serves to learn the current handle and is closed at once. Logins, lockout
            // state and info entries of the record survive the resynchronisation.
            user->userDB = hUserDB;
            UserDBClose(hUserDB);
        }
        user = next;
    }
    // DeleteUser has already taken the logins of each record; this sweep leaves the buckets empty
    // whatever they still hold.
    if (mode == 0) {
        for (LoginEntry*& bucket : s.logins) {
            while (bucket != nullptr) {
                LoginEntry* entry = bucket;
                bucket = entry->next;
                MemPoolPutBlock(entry);
            }
        }
    }
    return ERR_OK;
}

// Pass a valid handle: stale records hold -1, so a search for -1 would return one of them.
UserRecord* FindUserByDBHandle(RTS_HANDLE hUserDB) {
    for (UserRecord* u = S().users; u != nullptr; u = u->next) {
        if (u->userDB == hUserDB) return u;
    }
    return nullptr;
}

// Copies what is needed, so the caller can query the user database after the lock is released. The
// copy may be outdated by then, which is why CheckedUserDB compares the name.
RTS_RESULT ViewLogin(RTS_HANDLE hUser, LoginView* pView) {
    State& s = S();
    Guard guard(s.lock);
    const LoginEntry* entry = FindLogin(hUser);
    if (entry == nullptr) return ERR_INVALID_HANDLE;
    pView->state = entry->state;
    pView->userDB = entry->user->userDB;
    std::memcpy(pView->name, entry->user->name, kNameSize);
    return ERR_OK;
}

// Works on the copy and takes no lock. The answer describes the moment of the call, so fetch it
// right before use and do not keep it.
RTS_HANDLE CheckedUserDB(const LoginView& view) {
    if (view.userDB == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
    char name[kNameSize] = {};
    RTS_UI32 size = sizeof(name);
    if (UserDBGetName(view.userDB, name, &size) != ERR_OK) return RTS_INVALID_HANDLE;
    return std::strncmp(name, view.name, kNameSize) == 0 ? view.userDB : RTS_INVALID_HANDLE;
}

// ERR_OK says that the session is bound, not that its login still exists; ViewLogin or FindLogin
// decides that.
RTS_RESULT SessionLogin(RTS_UI32 ulSessionId, RTS_HANDLE* phUser) {
    State& s = S();
    SessionGuard guard(s.sessionLock);
    if (s.sessionPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    const SessionEntry* entry = *SessionLink(ulSessionId);
    if (entry == nullptr) return ERR_PARAMETER;
    *phUser = HandleOf(entry->userHandle);
    return ERR_OK;
}

void EndSessionOfChannel(RTS_UI32 ulChannelId) {
    RTS_UI32 sessionId = 0;
    // The session id comes from the channel, so this has to run while the server still knows the
    // channel. Session 0 stands for none.
    if (ServerGetSessionId(ulChannelId, &sessionId) != ERR_OK || sessionId == 0) return;
    // A session that was never bound, or whose logout fails, ends without a log line.
    if (UserMgrLogoutBySessionId(sessionId) != ERR_OK) return;
    // A client without a login can open and close sessions as fast as it likes: the first end
    // is written, the others counted by session (LogAddRepeating).
    LogAddRepeating(STD_LOGGER, &sessionId, sizeof(sessionId), CMPID_CmpUserMgr, LOG_INFO, ERR_OK, 0,
                    "Session 0x%08x ended: its channel <channelid>%u</channelid> closed",
                    static_cast<unsigned>(sessionId), static_cast<unsigned>(ulChannelId));
}

void LogRefusedAccess(RTS_RESULT result, const char* pszObject, RTS_UI32 ulRights, RTS_UI32 ulSessionId) {
    if (ulSessionId == 0) return;
    char peer[64] = {};
    // When no peer text is available, the session id takes its place, for example "session
    // 0x0000001a", so the line still names its source.
    if (NetServerGetPeerTextOfSession(ulSessionId, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "session 0x%08x", static_cast<unsigned>(ulSessionId));
    }
    // The object may hold a name the client chose (a file's).
    char object[256] = {};
    LogPrintableText(object, sizeof(object), pszObject);
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    LoginView view;
    // The order matters: view is filled only when both calls succeed. A login whose password is
    // not verified counts as none, so a name that was merely claimed is not logged as the user.
    const bool login = SessionLogin(ulSessionId, &hUser) == ERR_OK && ViewLogin(hUser, &view) == ERR_OK &&
                       (view.state & USERMGR_STATE_PASSWORD_VERIFIED) != 0;
    // A client can ask again and again: each user, address and object has its first line
    // written, the rest counted (LogAddRepeating). The address comes first, so that a long object
    // path cuts only the path.
    char subject[sizeof(peer) + kNameSize] = {};
    // The subject is the peer text and the verified name. Without a login the part after the slash
    // is empty, which keeps these refusals apart from those of a user at the same address.
    snprintf(subject, sizeof(subject), "%s/%s", peer, login ? view.name : "");
    const auto subjectSize = static_cast<RTS_UI32>(strlen(subject));
    if (login) {
        LogAddRepeating(STD_LOGGER, subject, subjectSize, CMPID_CmpUserMgr, LOG_WARNING, result, 1,
                        "Access from <address>%s</address> refused: user <user>%s</user>, rights 0x%x on "
                        "<object>%s</object>",
                        peer, view.name, static_cast<unsigned>(ulRights), object);
    } else {
        // Without a login a client meets refusals on its way to one.
        LogAddRepeating(STD_LOGGER, subject, subjectSize, CMPID_CmpUserMgr, LOG_INFO, result, 2,
                        "Access from <address>%s</address> refused without a login: rights 0x%x on "
                        "<object>%s</object>",
                        peer, static_cast<unsigned>(ulRights), object);
    }
}

}  // namespace usermgr

using namespace usermgr;

// --- logins -------------------------------------------------------------------------------------------

RTS_HANDLE UserMgrLogin(const char* pszUser, RTS_RESULT* pResult) {
    State& s = S();
    {
        // Held just for the test and released before the database is opened. If the pools
        // disappear in between, Take returns null below and the login ends with ERR_NO_MEMORY.
        Guard guard(s.lock);
        if (s.userPool == RTS_INVALID_HANDLE) {
            RtsSetResult(pResult, ERR_NOT_INITIALIZED);
            return RTS_INVALID_HANDLE;
        }
    }
    // Only an empty name becomes the anonymous user; null is handed to the database as it is.
    const char* name = pszUser != nullptr && pszUser[0] == '\0' ? USERDB_USER_ANONYMOUS : pszUser;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUserDB = UserDBOpen(name, &result);
    if (hUserDB == RTS_INVALID_HANDLE) {
        // Makes sure that an invalid handle is never reported together with ERR_OK.
        RtsSetResult(pResult, result != ERR_OK ? result : ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    Guard guard(s.lock);
    UserRecord* user = FindOrAddUser(name, hUserDB);
    auto* entry = user != nullptr ? Take<LoginEntry>(s.loginPool) : nullptr;
    // A user record added a moment ago stays in the list and serves the next login of that name.
    if (entry == nullptr) {
        UserDBClose(hUserDB);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    entry->user = user;
    entry->state = USERMGR_STATE_LOGGED_IN;
    // The number must be set before the entry is linked, because it selects the bucket.
    entry->handle = NextHandle();
    entry->next = s.logins[Bucket(entry->handle)];
    s.logins[Bucket(entry->handle)] = entry;
    // UserMgrLogout counts this down and closes the database handle when it reaches 0.
    ++user->logins;
    RtsSetResult(pResult, ERR_OK);
    return HandleOf(entry->handle);
}

RTS_RESULT UserMgrCheckPassword(RTS_HANDLE hUser, const char* pszPassword) {
    State& s = S();
    // Held from the lookup to the end of the counting, so parallel attempts are counted one by one
    // and cannot pass the limit together.
    Guard guard(s.lock);
    LoginEntry* entry = FindLogin(hUser);
    if (entry == nullptr) return ERR_INVALID_HANDLE;
    if ((entry->state & USERMGR_STATE_LOGGED_IN) == 0) return ERR_NOT_LOGGED_IN;
    LoginView view;
    view.userDB = entry->user->userDB;
    std::memcpy(view.name, entry->user->name, kNameSize);
    // The kept handle is compared with the name first, so the password is not checked against
    // another user whose record the database reused.
    const RTS_HANDLE hUserDB = CheckedUserDB(view);
    // A removed user gives ERR_PARAMETER, which CountCheck counts like a wrong password. The
    // database is asked even while the user is locked; CountCheck then replaces its answer.
    const RTS_RESULT dbResult =
        hUserDB != RTS_INVALID_HANDLE ? UserDBCheckPassword(hUserDB, pszPassword != nullptr ? pszPassword : "")
                                      : ERR_PARAMETER;
    const RTS_RESULT result = CountCheck(entry->user, dbResult);
    // The bit belongs to this login alone; other logins of the user need their own check. A later
    // failed check does not take it away.
    if (result == ERR_OK) entry->state |= USERMGR_STATE_PASSWORD_VERIFIED;
    return result;
}

RTS_RESULT UserMgrLogout(RTS_HANDLE hUser) {
    State& s = S();
    RTS_HANDLE hUserDB = RTS_INVALID_HANDLE;
    {
        Guard guard(s.lock);
        LoginEntry* entry = FindLogin(hUser);
        if (entry == nullptr) return ERR_INVALID_HANDLE;
        UserRecord* user = entry->user;
        UnlinkLogin(entry);
        MemPoolPutBlock(entry);
        // The test keeps the unsigned counter from wrapping to 0xFFFFFFFF.
        if (user->logins > 0) --user->logins;
        // Other logins of the user still work with the database handle. The user record stays even
        // after the last one, with its lockout state and info entries.
        if (user->logins != 0) return ERR_OK;
        hUserDB = user->userDB;
    }
    // Called after the lock is released. The result is the database's; the login is gone whatever
    // it says.
    return UserDBClose(hUserDB);
}

RTS_RESULT UserMgrLogoutBySessionId(RTS_UI32 ulSessionId) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    const RTS_RESULT result = SessionLogin(ulSessionId, &hUser);
    if (result != ERR_OK) return result == ERR_NOT_INITIALIZED ? result : ERR_PARAMETER;
    // The binding goes first, so that no request finds the session while its login is ending.
    // UserMgrLogout may still answer ERR_INVALID_HANDLE if DeleteUser has already removed the
    // login.
    UserMgrRemoveSessionId(ulSessionId);
    return UserMgrLogout(hUser);
}

RTS_UI32 UserMgrGetState(RTS_HANDLE hUser, RTS_RESULT* pResult) {
    LoginView view;
    const RTS_RESULT result = ViewLogin(hUser, &view);
    RtsSetResult(pResult, result);
    return result == ERR_OK ? view.state : 0;
}

RTS_RESULT UserMgrGetProperty(RTS_HANDLE hUser, RTS_UI32* pulProperty) {
    LoginView view;
    const RTS_RESULT result = ViewLogin(hUser, &view);
    if (result != ERR_OK) return result;
    return UserDBGetProperty(CheckedUserDB(view), pulProperty);
}

RTS_RESULT UserMgrIsGroupMember(const char* pszGroup, RTS_HANDLE hUser) {
    LoginView view;
    const RTS_RESULT result = ViewLogin(hUser, &view);
    if (result != ERR_OK) return result;
    RTS_RESULT opened = ERR_FAILED;
    // Every failure to open the group is reported as ERR_PARAMETER. After a successful open there
    // is a single way out, which closes the group.
    const RTS_HANDLE hGroup = UserDBGroupOpen(pszGroup, &opened);
    if (hGroup == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    const RTS_RESULT member = UserDBGroupHasUser(hGroup, CheckedUserDB(view));
    UserDBGroupClose(hGroup);
    return member;
}

// A login that is gone and a user that is gone both give ERR_NO_OBJECT; callers that must tell
// them apart can ask UserMgrGetState.
RTS_HANDLE UserMgrGetUserDBHandle(RTS_HANDLE hUser, RTS_RESULT* pResult) {
    LoginView view;
    const RTS_HANDLE hUserDB = ViewLogin(hUser, &view) == ERR_OK ? CheckedUserDB(view) : RTS_INVALID_HANDLE;
    RtsSetResult(pResult, hUserDB != RTS_INVALID_HANDLE ? ERR_OK : ERR_NO_OBJECT);
    return hUserDB;
}

// --- sessions -----------------------------------------------------------------------------------------

RTS_RESULT UserMgrAddSessionId(RTS_HANDLE hUser, RTS_UI32* pulSessionId) {
    State& s = S();
    RTS_UI32 replaced = 0;  // the login the session held before, when nothing else holds it
    {
        SessionGuard guard(s.sessionLock);
        RTS_UI32 number = 0;
        if (s.sessionPool == RTS_INVALID_HANDLE || pulSessionId == nullptr) return ERR_NOT_INITIALIZED;
        // Checks the form of the handle, not whether a login has it; that lookup would need the
        // user manager's lock.
        if (!NumberOf(hUser, &number)) return ERR_INVALID_HANDLE;
        if (SessionEntry* existing = *SessionLink(*pulSessionId)) {
            // Binding the same login again leaves replaced at 0, so the login is not ended by its
            // own renewal.
            if (existing->userHandle != number) replaced = existing->userHandle;
            existing->userHandle = number;
            // Runs after the new number is stored, or the session itself would count as a holder.
            // If a session moves from login 3 to 5 and another session is still bound to 3,
            // replaced falls back to 0 and login 3 stays open.
            for (const SessionEntry* e = s.sessions; e != nullptr && replaced != 0; e = e->next) {
                if (e->userHandle == replaced) replaced = 0;
            }
        } else {
            auto* entry = Take<SessionEntry>(s.sessionPool);
            if (entry == nullptr) return ERR_NO_MEMORY;
            entry->sessionId = *pulSessionId;
            entry->userHandle = number;
            entry->next = s.sessions;
            s.sessions = entry;
        }
    }
    // A login that a session gives up for a new one ends: nothing could reach it any more, and it
    // would stay for good (a client logging in again and again on its channel would fill the
    // login table). The user manager's lock is taken after the session lock is left.
    if (replaced != 0) UserMgrLogout(HandleOf(replaced));
    return ERR_OK;
}

// Drops the binding and leaves the login open; UserMgrLogoutBySessionId does both.
RTS_RESULT UserMgrRemoveSessionId(RTS_UI32 ulSessionId) {
    State& s = S();
    SessionGuard guard(s.sessionLock);
    if (s.sessionPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    SessionEntry** link = SessionLink(ulSessionId);
    SessionEntry* entry = *link;
    if (entry == nullptr) return ERR_PARAMETER;
    *link = entry->next;
    MemPoolPutBlock(entry);
    return ERR_OK;
}

RTS_HANDLE UserMgrFindUserBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    const RTS_RESULT result = SessionLogin(ulSessionId, &hUser);
    RtsSetResult(pResult, result);
    return result == ERR_OK ? hUser : RTS_INVALID_HANDLE;
}

// --- info records -------------------------------------------------------------------------------------

RTS_RESULT UserMgrAddInfoToUser(RTS_HANDLE hUser, RTS_UI32 ulKey, const void* pData) {
    if (pData == nullptr) return ERR_PARAMETER;
    State& s = S();
    Guard guard(s.lock);
    LoginEntry* login = FindLogin(hUser);
    if (login == nullptr) return ERR_INVALID_HANDLE;
    // The entry hangs on the user record, so every login of that user sees it and it outlives the
    // login that added it.
    InfoEntry** link = InfoLink(login->user, ulKey);
    // An existing entry is not overwritten: to change the data, remove the key first.
    if (*link != nullptr) return ERR_DUPLICATE;
    InfoEntry* entry = TakeInfo();
    if (entry == nullptr) return ERR_NO_MEMORY;
    entry->key = ulKey;
    // The caller must supply at least 16 bytes; there is no length to check.
    std::memcpy(entry->data, pData, USERMGR_INFO_SIZE);
    entry->owner = login->user;
    *link = entry;
    return ERR_OK;
}

RTS_RESULT UserMgrRemoveInfoFromUser(RTS_HANDLE hUser, RTS_UI32 ulKey) {
    State& s = S();
    Guard guard(s.lock);
    LoginEntry* login = FindLogin(hUser);
    if (login == nullptr) return ERR_INVALID_HANDLE;
    InfoEntry** link = InfoLink(login->user, ulKey);
    InfoEntry* entry = *link;
    if (entry == nullptr) return ERR_NO_OBJECT;
    *link = entry->next;
    MemPoolPutBlock(entry);
    return ERR_OK;
}

RTS_RESULT UserMgrRemoveInfoFromAllUsers(RTS_UI32 ulKey) {
    State& s = S();
    Guard guard(s.lock);
    for (UserRecord* u = s.users; u != nullptr; u = u->next) {
        // One removal per user is enough, since UserMgrAddInfoToUser refuses a second entry for a
        // key. Users without the key are passed over, and the result is ERR_OK even if none had
        // it.
        InfoEntry** link = InfoLink(u, ulKey);
        if (InfoEntry* entry = *link) {
            *link = entry->next;
            MemPoolPutBlock(entry);
        }
    }
    return ERR_OK;
}

RTS_RESULT UserMgrGetInfoOfUser(RTS_HANDLE hUser, RTS_UI32 ulKey, void* pData) {
    if (pData == nullptr) return ERR_PARAMETER;
    State& s = S();
    Guard guard(s.lock);
    LoginEntry* login = FindLogin(hUser);
    if (login == nullptr) return ERR_INVALID_HANDLE;
    const InfoEntry* entry = *InfoLink(login->user, ulKey);
    if (entry == nullptr) return ERR_NO_OBJECT;
    // Copied out under the lock, so the caller holds no pointer to an entry that another thread
    // may remove. The buffer must take 16 bytes.
    std::memcpy(pData, entry->data, USERMGR_INFO_SIZE);
    return ERR_OK;
}
