// The records, the state and the shared helpers of the access-object component.
#pragma once

#include "CmpUserDBObjectsItf.h"

#include "CmpMemPoolItf.h"
#include "CmpUserDBCommon.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

struct EventParameter;

namespace userdbobj {

// The entry of one group at one object.
struct Entry {
    Entry* next;
    RTS_HANDLE group;
    RTS_UI32 rights;
    RTS_UI32 denied;
};

struct Object {
    Object* next;    // creation order; a parent always stands before its children
    char* name;      // heap copy (owner "CmpUserDBObjects"), the last element of the path
    Object* parent;  // null for a top-level object
    Entry* entriesHead;
    Entry* entriesTail;
    RTS_UI32 id;
    RTS_UI32 usedRights;
    RTS_UI32 property;
};

// The used rights registered for a path, kept for the lifetime of the component.
struct UsedRights {
    UsedRights* next;
    RTS_UI32 usedRights;
    char path[USERDBOBJ_MAX_PATH_LEN + 1];
};

// An object that its owner removed once the runtime's exit had begun, as the rights file writes
// it: the owners take their objects down in their own exit hooks, whose order is not fixed, and
// the file stored after them still holds everything the tree held during the run.
struct KeptEntry {
    std::string group;
    RTS_UI32 rights;
    RTS_UI32 denied;
};
struct KeptObject {
    std::string path;
    RTS_UI32 property;
    std::vector<KeptEntry> entries;
};

inline constexpr RTS_UI32 kStaticObjects = 6;
inline constexpr RTS_UI32 kStaticEntries = 10;
inline constexpr RTS_UI32 kStaticUsedRights = 6;

struct State {
    // Guards the objects, their entries and the registry. While it is held the user database
    // may be asked (its lock comes second); the user database never calls in here holding its own.
    RTS_HANDLE lock = RTS_INVALID_HANDLE;
    RTS_HANDLE fileLock = RTS_INVALID_HANDLE;  // one load or store of the file at a time
    MemPoolHandle objectPool = RTS_INVALID_HANDLE;
    MemPoolHandle entryPool = RTS_INVALID_HANDLE;
    MemPoolHandle usedRightsPool = RTS_INVALID_HANDLE;
    Object* head = nullptr;
    Object* tail = nullptr;
    UsedRights* usedHead = nullptr;
    UsedRights* usedTail = nullptr;
    RTS_UI32 nextId = 0;
    std::vector<KeptObject> kept;  // one per path, the latest removal's
    // What the rights file gave that the tree could not take, one record per path: entries of
    // groups the user database does not hold (they may lie behind a damage of the user file, or
    // come with the default groups after the file was read), and objects whose path could not be
    // added (with their property). Written back as they came; an entry goes when a group of its
    // name comes or goes, and all go with the rights (release, reset to origin).
    std::vector<KeptObject> unresolved;
    // The file holds what a load could not read behind its damage, and nothing was written over
    // it since.
    std::atomic<bool> damageOnDisk{false};
    std::atomic<bool> active{false};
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

bool Ready();

// Under the lock.
Object* FindObject(RTS_HANDLE hObject);
// The object of a path (null and ERR_PARAMETER when there is none).
Object* Find(Object* start, const char* pszPath, RTS_RESULT* pResult);
// The deepest existing object on a path; null with ERR_OK when not even its first element
// exists at the top level, null with ERR_PARAMETER when a longer path matches nothing.
Object* FindNearest(Object* start, const char* pszPath, RTS_RESULT* pResult);
std::string PathOf(const Object* object);
// The group entries of an object by group name (groups without a name are left out).
std::vector<KeptEntry> NamedEntries(const Object* object);
// ORs property bits into an object (UserDBObjectAdd2 and the rights file).
void AddProperty(RTS_HANDLE hObject, RTS_UI32 property);

// The pools and locks (CmpUserDBObjectsTree.cpp).
RTS_RESULT CreateStorage();
void DeleteStorage();

// The reset-to-origin callback (CmpUserDBObjectsFile.cpp).
void OnResetOrigin(EventParameter* pEventParam);

}  // namespace userdbobj
