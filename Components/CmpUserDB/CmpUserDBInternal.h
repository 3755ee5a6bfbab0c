// The records, the state and the shared helpers of the user database component.
#pragma once

#include "CmpUserDBItf.h"

#include "CmpMemPoolItf.h"
#include "CmpUserDBCommon.h"

#include <atomic>

struct EventParameter;

namespace userdb {

// One entry of a group's list of member users or member groups.
struct Member {
    Member* next;
    void* record;  // a User or a Group
};

struct MemberList {
    Member* head;
    Member* tail;
};

struct User {
    User* next;
    char* name;  // heap copy (owner "CmpUserDB")
    RTS_UI32 passwordFormat;
    char passwordMD5[USERDB_MD5_SIZE];  // all zero while no password was ever set
    RTS_UI32 property;
};

struct Group {
    Group* next;
    char* name;
    MemberList users;
    MemberList memberGroups;
    RTS_UI32 property;
};

// Starting room of the pools in static memory; each grows by one heap block when empty.
inline constexpr RTS_UI32 kStaticUsers = 8;
inline constexpr RTS_UI32 kStaticGroups = 4;
inline constexpr RTS_UI32 kStaticMembers = 12;

struct State {
    // Guards the lists and every record on them. Held only inside this component: calls into
    // the access objects are made without it, so that their rights walk, which asks the user
    // database while it holds the object lock, cannot wait for it in the other order.
    RTS_HANDLE lock = RTS_INVALID_HANDLE;
    // One load or store of the file at a time, so that the stores land in the order they were taken.
    RTS_HANDLE fileLock = RTS_INVALID_HANDLE;
    MemPoolHandle userPool = RTS_INVALID_HANDLE;
    MemPoolHandle groupPool = RTS_INVALID_HANDLE;
    MemPoolHandle memberPool = RTS_INVALID_HANDLE;
    User* usersHead = nullptr;
    User* usersTail = nullptr;
    Group* groupsHead = nullptr;
    Group* groupsTail = nullptr;
    // Set by a load that opened the file and by a successful enforcement; cleared by release.
    std::atomic<bool> loaded{false};
    // The last load stopped before the end of its file.
    std::atomic<bool> damaged{false};
    // The file holds what a load could not read behind its damage, and nothing was written over
    // it since: cleared by a store (which keeps the damaged content first) and by a reset of origin.
    std::atomic<bool> damageOnDisk{false};
    std::atomic<RTS_HANDLE> hResetOrigin{RTS_INVALID_HANDLE};
};
State& S();

// The component lock and the file lock, each for one scope.
class Guard : public userdbcommon::ScopedLock {
public:
    Guard() : ScopedLock(S().lock) {}
};
class FileGuard : public userdbcommon::ScopedLock {
public:
    FileGuard() : ScopedLock(S().fileLock) {}
};

// The pools exist (between CH_INIT and CH_EXIT).
bool Ready();

// Under the lock: the record of a handle that is on its list, or null.
User* FindUser(RTS_HANDLE hUser);
Group* FindGroup(RTS_HANDLE hGroup);
User* UserByName(const char* pszName);
Group* GroupByName(const char* pszName);
bool ListHas(const MemberList& list, const void* record);

// ERR_OK for a name the database can keep; ERR_PARAMETER (null, refused character) or
// ERR_BUFFERSIZE (too long) otherwise.
RTS_RESULT CheckName(const char* pszName);

// The file (CmpUserDBFile.cpp).
RTS_RESULT LoadFile();
RTS_RESULT StoreFile();

// Defaults, enforcement and the reset to origin (CmpUserDBDefaults.cpp).
void OnResetOrigin(EventParameter* pEventParam);
// Logs a warning when anybody can log in with all rights: an empty database that means "no
// user management", or a user "Anonymous" with the empty password in a group of all rights.
void WarnWhenOpen();

// The pools and locks (CmpUserDBData.cpp).
RTS_RESULT CreateStorage();
void DeleteStorage();

}  // namespace userdb
