// The tree of access objects: pools and lists, finding objects by path, adding and removing
// them, their group entries and the registry of used rights.
#include "CmpUserDBObjectsInternal.h"

#include "CMItf.h"
#include "CmpUserDBFiles.h"
#include "CmpUserDBItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace userdbobj {

namespace {

// CreateStorage hands these three arrays to the pools as their first memory. They are plain bytes,
// so the 8-byte alignment is what lets records holding pointers be placed in them.
alignas(8) RTS_UI8 s_objectMemory[MEMPOOL_STATIC_SIZE(kStaticObjects, sizeof(Object))];
alignas(8) RTS_UI8 s_entryMemory[MEMPOOL_STATIC_SIZE(kStaticEntries, sizeof(Entry))];
alignas(8) RTS_UI8 s_usedRightsMemory[MEMPOOL_STATIC_SIZE(kStaticUsedRights, sizeof(UsedRights))];

using userdbcommon::Append;
using userdbcommon::Unlink;

// The callers fill in only some fields: AddEntry sets just the group and the link, and
// AddChildLocked leaves the entry list, the name and the property alone. They count on a block
// that arrives zeroed, so a field added to a record must be correct as zero or be set by each
// caller.
template <class T>
T* TakeBlock(MemPoolHandle hPool) {
    return userdbcommon::TakeBlock<T>(hPool, USERDBOBJ_COMPONENT_NAME);
}

// A record's address is its handle, so a null record must become -1 here. Group handles pass
// through unchanged when UserDBObjectGetFirstGroup and UserDBObjectGetNextGroup use it.
RTS_HANDLE Answer(RTS_RESULT* pResult, RTS_RESULT result, void* record) {
    RtsSetResult(pResult, result);
    return record != nullptr ? static_cast<RTS_HANDLE>(record) : RTS_INVALID_HANDLE;
}

// The same for the functions inside that work with records: null, never -1, when there is none.
Object* Result(RTS_RESULT* pResult, RTS_RESULT result, Object* object) {
    RtsSetResult(pResult, result);
    return object;
}

const Object* TopOf(const Object* object) {
    while (object->parent != nullptr) object = object->parent;
    return object;
}

// Both tests are needed: a child that happens to be called "/" does not start a file tree. Which
// tree an object belongs to is not stored but derived from its topmost ancestor on each question.
bool IsFileRoot(const Object* object) {
    return object->parent == nullptr && std::strcmp(object->name, USERDBOBJ_FILE_ROOT) == 0;
}

bool InFileTree(const Object* object) { return IsFileRoot(TopOf(object)); }

Object* FileRoot() {
    for (Object* o = S().head; o != nullptr; o = o->next) {
        if (IsFileRoot(o)) return o;
    }
    return nullptr;
}

// Whether an object is looked at for the next element of a path: the children of the start
// object, or without one every object of the tree the path belongs to, whatever its level.
bool Candidate(const Object* object, const Object* start, bool fileTree) {
    // With a start object only its direct children count and fileTree plays no part.
    if (start != nullptr) return object->parent == start;
    return InFileTree(object) == fileTree;
}

// The list is in creation order, so of several objects with the same name at different levels the
// oldest one wins.
Object* FirstCandidate(const Object* start, bool fileTree, std::string_view name) {
    for (Object* o = S().head; o != nullptr; o = o->next) {
        if (Candidate(o, start, fileTree) && name == o->name) return o;
    }
    return nullptr;
}

// Splits the first element off a path at the separator.
struct Split {
    // A view into the caller's string without a terminator of its own: it lives as long as that
    // string and has to be copied before it goes to a function that takes a C string.
    std::string_view element;
    const char* rest;  // null when the element is the last one
};
// "Device.PlcLogic.App" gives "Device" and the rest "PlcLogic.App". A trailing separator is not
// the same as none: "Device." gives an empty rest, "Device" a null one.
Split SplitAt(const char* pszPath, char separator) {
    const char* end = std::strchr(pszPath, separator);
    if (end == nullptr) return {std::string_view(pszPath), nullptr};
    return {std::string_view(pszPath, static_cast<size_t>(end - pszPath)), end + 1};
}

Entry* EntryOf(const Object* object, RTS_HANDLE hGroup) {
    for (Entry* e = object->entriesHead; e != nullptr; e = e->next) {
        if (e->group == hGroup) return e;
    }
    return nullptr;
}

// Adding twice changes nothing and keeps the rights already set, so an object has at most one
// entry per group. UserDBObjectsRemoveGroup relies on that when it looks for a single entry in
// each object.
RTS_RESULT AddEntry(Object* object, RTS_HANDLE hGroup) {
    if (EntryOf(object, hGroup) != nullptr) return ERR_OK;
    auto* entry = TakeBlock<Entry>(S().entryPool);
    if (entry == nullptr) return ERR_NO_MEMORY;
    entry->group = hGroup;
    Append(object->entriesHead, object->entriesTail, entry);
    return ERR_OK;
}

// The head moves on before the block goes back to the pool, because the link must not be read from
// a returned block.
void ClearEntries(Object* object) {
    while (Entry* entry = object->entriesHead) {
        object->entriesHead = entry->next;
        MemPoolPutBlock(entry);
    }
    object->entriesTail = nullptr;
}

// Takes an object that is not in the list: either unlinked by RemoveLocked or never linked because
// AddChildLocked failed halfway. In the second case the name may still be null.
void FreeObject(Object* object) {
    ClearEntries(object);
    if (object->name != nullptr) SysMemFreeData(USERDBOBJ_COMPONENT_NAME, object->name);
    object->name = nullptr;
    object->parent = nullptr;
    MemPoolPutBlock(object);
}

// Removes depth first: each child takes its own subtree along before the object itself is freed.
// The object's block has to stay until then, since children are recognised by its address in their
// parent field.
void RemoveLocked(Object* object) {
    State& s = S();
    Unlink(s.head, s.tail, object);
    // The search starts again at the head after each child. The recursive call may have freed any
    // number of later objects, so a next pointer saved across it could point into a returned
    // block.
    for (;;) {
        Object* child = nullptr;
        for (Object* o = s.head; o != nullptr && child == nullptr; o = o->next) {
            if (o->parent == object) child = o;
        }
        if (child == nullptr) break;
        RemoveLocked(child);
    }
    FreeObject(object);
}

// The root counts as part of its own subtree.
bool InSubtree(const Object* object, const Object* root) {
    for (const Object* o = object; o != nullptr; o = o->parent) {
        if (o == root) return true;
    }
    return false;
}

// Keeps the object and everything below it for the rights file, each path once.
void KeepSubtree(const Object* root) {
    // Has to run before RemoveLocked, because paths and entries are read from objects that are
    // still linked to their parents.
    std::vector<KeptObject>& kept = S().kept;
    for (const Object* o = S().head; o != nullptr; o = o->next) {
        if (!InSubtree(o, root)) continue;
        // Groups are kept by name and not by handle. When the file is written, Lines() opens each
        // name again and drops the groups that no longer exist.
        KeptObject object{PathOf(o), o->property, NamedEntries(o)};
        auto same = std::find_if(kept.begin(), kept.end(), [&](const KeptObject& k) { return k.path == object.path; });
        // An object removed, added again and removed once more during the exit leaves only its
        // latest state.
        if (same != kept.end()) {
            *same = std::move(object);
        } else {
            kept.push_back(std::move(object));
        }
    }
}

// The length the full path of a new child would have.
size_t ChildPathLength(const Object* parent, std::string_view name) {
    // Must agree with how PathOf joins names. "PlcLogic" below "Device" gives 6 + 1 + 8 = 15;
    // below "/" no separator is added, so "/PlcLogic" gives 1 + 0 + 8 = 9.
    if (parent == nullptr) return name.size();
    const std::string path = PathOf(parent);
    const bool separator = !(IsFileRoot(parent));
    return path.size() + (separator ? 1 : 0) + name.size();
}

// An existing object is returned before the name and length are checked. A new one is linked only
// once its entries and name are complete, so no failure leaves a half-built object in the list.
Object* AddChildLocked(Object* parent, const char* pszName, RTS_RESULT* pResult) {
    State& s = S();
    const std::string_view name(pszName);
    // Without a parent the name alone tells the tree: "/" is the file root, anything else is
    // dotted. The loop then compares with objects of every level of that tree, so adding
    // "PlcLogic" at the top returns an existing "Device.PlcLogic".
    const bool fileTree = parent != nullptr ? InFileTree(parent) : name == USERDBOBJ_FILE_ROOT;
    for (Object* o = s.head; o != nullptr; o = o->next) {
        if (Candidate(o, parent, fileTree) && name == o->name) return Result(pResult, ERR_OK, o);
    }
    // An empty name could never be reached by a path.
    if (name.empty() || !userdbfile::IsWritableText(name)) {
        return Result(pResult, ERR_PARAMETER, nullptr);
    }
    // The limit applies to the full path and is checked for each object created, not only for the
    // last element of an added path.
    if (ChildPathLength(parent, name) > USERDBOBJ_MAX_STORED_PATH_LEN) {
        return Result(pResult, ERR_BUFFERSIZE, nullptr);
    }
    auto* object = TakeBlock<Object>(s.objectPool);
    if (object == nullptr) return Result(pResult, ERR_NO_MEMORY, nullptr);
    object->parent = parent;
    // Nothing is masked out until UserDBObjectSetUsedRights gives the path a narrower value.
    object->usedRights = USERDB_RIGHTS_ALL;
    RTS_RESULT result = ERR_OK;
    // The groups of the parent come along, with nothing granted or denied yet.
    for (const Entry* e = parent != nullptr ? parent->entriesHead : nullptr; e != nullptr && result == ERR_OK; e = e->next) {
        result = AddEntry(object, e->group);
    }
    if (result == ERR_OK) {
        object->name = static_cast<char*>(
            SysMemAllocData(USERDBOBJ_COMPONENT_NAME, static_cast<RTS_UI32>(name.size() + 1), nullptr));
        if (object->name != nullptr) {
            std::memcpy(object->name, pszName, name.size() + 1);
        } else {
            result = ERR_NO_MEMORY;
        }
    }
    if (result == ERR_OK) {
        // The entry often came along from the parent already, and AddEntry then adds nothing. If
        // the user database gives no handle for the group, the object is still created without
        // this entry.
        const RTS_HANDLE everyone = UserDBGroupAdd(USERDB_GROUP_EVERYONE, nullptr);
        if (everyone != RTS_INVALID_HANDLE) result = AddEntry(object, everyone);
    }
    if (result != ERR_OK) {
        FreeObject(object);
        return Result(pResult, result, nullptr);
    }
    // The id is taken only after every step that can fail, so a refused object uses up no number.
    object->id = s.nextId++;
    Append(s.head, s.tail, object);
    return Result(pResult, ERR_OK, object);
}

// Walks the path and creates what is missing. The first element may match at any level: with
// "Device.PlcLogic" present, "PlcLogic.New" becomes "Device.PlcLogic.New". On failure, ancestors
// made so far are still in the tree, so callers go through AddLocked, which removes them.
Object* AddPathLocked(const char* pszPath, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_OK;
    if (Object* existing = Find(nullptr, pszPath, &result)) return Result(pResult, ERR_OK, existing);
    // This limits the text as given. The stored path can be longer than that text when the first
    // element was found below the top level, which is why AddChildLocked measures again.
    if (std::strlen(pszPath) > USERDBOBJ_MAX_PATH_LEN) return Result(pResult, ERR_BUFFERSIZE, nullptr);
    const char* rest = pszPath;
    if (rest[0] == '.' && rest[1] == '/') ++rest;
    Object* parent = nullptr;
    char separator = '.';
    if (rest[0] == '/') {
        // File paths hang below the object "/".
        parent = AddChildLocked(nullptr, USERDBOBJ_FILE_ROOT, pResult);
        // Covers both the path "/" itself and a root that could not be made; AddChildLocked has
        // already set the result for either.
        if (parent == nullptr || rest[1] == '\0') return parent;
        ++rest;
        separator = '/';
    } else if (std::strchr(rest, '/') != nullptr) {
        // Lookups take any path with a '/' for a file path, so a dotted object whose name holds
        // one could never be found again (nor read back from the rights file).
        return Result(pResult, ERR_PARAMETER, nullptr);
    }
    for (Split split = SplitAt(rest, separator); split.rest != nullptr; split = SplitAt(rest, separator)) {
        // An empty element, as in "Device..App", matches no object and is then refused by
        // AddChildLocked with ERR_PARAMETER.
        const std::string element(split.element);
        Object* found = FirstCandidate(parent, parent != nullptr && InFileTree(parent), element);
        if (found == nullptr) found = AddChildLocked(parent, element.c_str(), pResult);
        if (found == nullptr) return nullptr;
        parent = found;
        rest = split.rest;
    }
    return AddChildLocked(parent, rest, pResult);
}

// A refused path leaves nothing of itself: the ancestors it made before the refused element go
// again (the rights file would keep them, and a later object of that path would find them
// already there with whatever was granted on them meanwhile).
Object* AddLocked(const char* pszPath, RTS_RESULT* pResult) {
    State& s = S();
    // Null for an empty tree, in which case the loop below runs until the list is empty again. Ids
    // taken by the removed ancestors are not given back.
    Object* const lastBefore = s.tail;
    Object* object = AddPathLocked(pszPath, pResult);
    if (object == nullptr) {
        // New objects are appended: everything after the old tail is what this call made.
        while (s.tail != lastBefore) RemoveLocked(s.tail);
    }
    return object;
}

// The name, bounded, into a caller's buffer; *pulSize := name length + 1.
RTS_RESULT CopyOut(std::string_view text, char* pszBuffer, RTS_UI32* pulSize) {
    // The buffer size is read before the needed size overwrites it. For "Device" and a buffer of
    // 4, the buffer receives "Dev" with its terminator, *pulSize becomes 7 and the result is
    // ERR_BUFFERSIZE; a buffer of 7 takes the whole name.
    const RTS_UI32 size = *pulSize;
    *pulSize = static_cast<RTS_UI32>(text.size() + 1);
    if (pszBuffer == nullptr) return ERR_OK;
    if (size == 0) return ERR_BUFFERSIZE;
    const size_t copied = text.size() < size ? text.size() : size - 1;
    std::memcpy(pszBuffer, text.data(), copied);
    pszBuffer[copied] = '\0';
    return text.size() < size ? ERR_OK : ERR_BUFFERSIZE;
}

// Registrations are found by path and not by object, so they outlast the object and apply again to
// a later one at the same path.
UsedRights* RegisteredFor(const std::string& path) {
    for (UsedRights* u = S().usedHead; u != nullptr; u = u->next) {
        if (path == u->path) return u;
    }
    return nullptr;
}

}  // namespace

// Built on the first call, so it does not depend on the order in which static objects of different
// source files are initialised.
State& S() {
    static State state;
    return state;
}

// Tests only the object pool: CreateStorage makes it last, so once it exists the locks and the
// other two pools do too.
bool Ready() { return S().objectPool != RTS_INVALID_HANDLE; }

// The handle is only compared with addresses in the list, never dereferenced. That is why -1 or
// the handle of a removed object can be passed in; neither is read through.
Object* FindObject(RTS_HANDLE hObject) {
    for (Object* o = S().head; o != nullptr; o = o->next) {
        if (o == hObject) return o;
    }
    return nullptr;
}

// Resolves one element per call and recurses with the object found as the new start. Every element
// must match; FindNearest is the variant that settles for an ancestor.
Object* Find(Object* start, const char* pszPath, RTS_RESULT* pResult) {
    if (pszPath == nullptr) return Result(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Result(pResult, ERR_NOT_INITIALIZED, nullptr);
    // Ends the recursion for a path with a trailing separator: once "Device" exists, "Device."
    // finds the same object.
    if (pszPath[0] == '\0') return Result(pResult, start != nullptr ? ERR_OK : ERR_PARAMETER, start);
    if (pszPath[0] == '.' && pszPath[1] == '/') ++pszPath;
    // The start object matters as much as the text. For "/PlcLogic/file.txt" the second call sees
    // just "file.txt", without any '/'; because its start lies in the file tree, the dot stays
    // part of the name instead of splitting it.
    const bool fileForm = (start != nullptr && InFileTree(start)) || std::strchr(pszPath, '/') != nullptr;
    // Preset for "/" alone, which has to be compared as a whole. SplitAt would cut it into two
    // empty strings.
    Split split{std::string_view(pszPath), nullptr};
    if (fileForm && std::strcmp(pszPath, USERDBOBJ_FILE_ROOT) == 0) {
        // "/" alone names the root of the file tree.
    } else {
        if (fileForm && pszPath[0] == '/') {
            // A file path is looked up in the file tree only.
            ++pszPath;
            if (start == nullptr) start = FileRoot();
            if (start == nullptr) return Result(pResult, ERR_PARAMETER, nullptr);
        }
        split = SplitAt(pszPath, fileForm ? '/' : '.');
    }
    Object* candidate = FirstCandidate(start, fileForm, split.element);
    if (candidate == nullptr) return Result(pResult, ERR_PARAMETER, nullptr);
    // Only the first candidate is followed further down.
    if (split.rest != nullptr) return Find(candidate, split.rest, pResult);
    return Result(pResult, ERR_OK, candidate);
}

// Finds the object whose rights apply when the path itself has none. With "Device.PlcLogic"
// present, "Device.PlcLogic.New" gives "Device.PlcLogic" and "Device.Other.New" gives "Device".
// "Other" gives null with ERR_OK, "Other.New" null with ERR_PARAMETER; UserDBObjectGetRights
// passes these two results on once the rights are active.
Object* FindNearest(Object* start, const char* pszPath, RTS_RESULT* pResult) {
    if (pszPath == nullptr) return Result(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Result(pResult, ERR_NOT_INITIALIZED, nullptr);
    if (pszPath[0] == '.' && pszPath[1] == '/') ++pszPath;
    const bool fileForm = pszPath[0] == '/' || (start != nullptr && InFileTree(start));
    if (pszPath[0] == '/') {
        if (pszPath[1] != '\0') ++pszPath;
        if (start == nullptr) start = FileRoot();
        // Without a file tree there is nothing to inherit from, which counts as ERR_OK here, while
        // Find reports ERR_PARAMETER in the same situation.
        if (start == nullptr) return Result(pResult, ERR_OK, nullptr);
    }
    const Split split = SplitAt(pszPath, fileForm ? '/' : '.');
    // The last element is not looked at: the object found so far is the answer.
    if (split.rest == nullptr) return Result(pResult, ERR_OK, start);
    if (Object* candidate = FirstCandidate(start, fileForm, split.element)) {
        // A failure further down is dropped on purpose: the candidate already matched, so it is
        // the nearest object.
        RTS_RESULT deeperResult = ERR_OK;
        Object* deeper = FindNearest(candidate, split.rest, &deeperResult);
        return Result(pResult, ERR_OK, deeper != nullptr ? deeper : candidate);
    }
    // The root stands above every file path, so "/Missing/file.txt" falls back to "/" instead of
    // failing.
    if (fileForm && start != nullptr && IsFileRoot(start)) return Result(pResult, ERR_OK, start);
    return Result(pResult, ERR_PARAMETER, nullptr);
}

// Needs a non-null object. The chain is gathered from the object upward and then read backward.
// The root's name is already a separator, so none follows it: "/", "PlcLogic", "Application"
// become "/PlcLogic/Application".
std::string PathOf(const Object* object) {
    std::vector<const Object*> chain;
    for (const Object* o = object; o != nullptr; o = o->parent) chain.push_back(o);
    const bool fileTree = IsFileRoot(chain.back());
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin() && !(fileTree && path == USERDBOBJ_FILE_ROOT)) path.push_back(fileTree ? '/' : '.');
        path.append((*it)->name);
    }
    return path;
}

std::vector<KeptEntry> NamedEntries(const Object* object) {
    std::vector<KeptEntry> entries;
    for (const Entry* e = object->entriesHead; e != nullptr; e = e->next) {
        char group[USERDB_FIELD_SIZE] = {};
        RTS_UI32 size = sizeof(group);
        if (UserDBGroupGetName(e->group, group, &size) == ERR_OK) entries.push_back({group, e->rights, e->denied});
    }
    return entries;
}

// Takes the lock itself, unlike the lookup helpers above. A handle that is not in the list is
// ignored without an error.
void AddProperty(RTS_HANDLE hObject, RTS_UI32 property) {
    Guard guard;
    if (Object* object = FindObject(hObject)) object->property |= property;
}

// Each early return leaves the object pool invalid, so Ready() stays false and the public
// functions that test it refuse to work on partial storage.
RTS_RESULT CreateStorage() {
    State& s = S();
    RTS_RESULT result = userdbcommon::CreateLock(s.lock);
    if (result == ERR_OK) result = userdbcommon::CreateLock(s.fileLock);
    if (result != ERR_OK) return result;
    // Possible only from here on, since the guard takes the lock created a few lines above.
    Guard guard;
    s.head = s.tail = nullptr;
    s.usedHead = s.usedTail = nullptr;
    s.nextId = 0;
    s.entryPool = userdbcommon::CreatePool(sizeof(Entry), s_entryMemory, sizeof(s_entryMemory), &result);
    if (result != ERR_OK) return result;
    s.usedRightsPool =
        userdbcommon::CreatePool(sizeof(UsedRights), s_usedRightsMemory, sizeof(s_usedRightsMemory), &result);
    if (result != ERR_OK) return result;
    // The object pool comes last: its presence tells that the tree is ready.
    s.objectPool = userdbcommon::CreatePool(sizeof(Object), s_objectMemory, sizeof(s_objectMemory), &result);
    return result;
}

void DeleteStorage() {
    State& s = S();
    {
        // The guard has its own scope because it must release the lock before DeleteLock below
        // takes that lock away. All records go back to their pools before the pools are deleted.
        Guard guard;
        while (s.head != nullptr) RemoveLocked(s.head);
        // Swapping with an empty vector frees the memory as well; clear() would keep the capacity
        // in a state object that lives until the process ends.
        std::vector<KeptObject>().swap(s.kept);
        std::vector<KeptObject>().swap(s.unresolved);
        while (UsedRights* u = s.usedHead) {
            s.usedHead = u->next;
            MemPoolPutBlock(u);
        }
        s.usedTail = nullptr;
        for (MemPoolHandle* pool : {&s.objectPool, &s.entryPool, &s.usedRightsPool}) {
            userdbcommon::DeletePool(*pool, USERDBOBJ_COMPONENT_NAME);
        }
    }
    userdbcommon::DeleteLock(s.lock);
    userdbcommon::DeleteLock(s.fileLock);
}

}  // namespace userdbobj

using namespace userdbobj;

// --- objects -------------------------------------------------------------------------------------

RTS_HANDLE UserDBObjectAdd(const char* pszObject, RTS_RESULT* pResult) { return UserDBObjectAdd2(pszObject, 0, pResult); }

RTS_HANDLE UserDBObjectAdd2(const char* pszObject, RTS_UI32 ulProperty, RTS_RESULT* pResult) {
    if (pszObject == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    Guard guard;
    Object* object = AddLocked(pszObject, pResult);
    // Also applies to an object that already existed: bits are added and earlier ones never
    // cleared.
    if (object != nullptr) object->property |= ulProperty;
    return object != nullptr ? static_cast<RTS_HANDLE>(object) : RTS_INVALID_HANDLE;
}

// The name is taken as one element and never split. No rollback as in AddLocked is needed, because
// at most one object is created and it is linked only when complete.
RTS_HANDLE UserDBObjectAddChild(RTS_HANDLE hFatherObject, const char* pszObject, RTS_RESULT* pResult) {
    if (pszObject == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    Guard guard;
    Object* parent = nullptr;
    if (hFatherObject != RTS_INVALID_HANDLE) {
        parent = FindObject(hFatherObject);
        // An unknown father is an error and not a top-level add; only -1 asks for the top level.
        if (parent == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    }
    Object* object = AddChildLocked(parent, pszObject, pResult);
    return object != nullptr ? static_cast<RTS_HANDLE>(object) : RTS_INVALID_HANDLE;
}

RTS_RESULT UserDBObjectRemove(RTS_HANDLE hObject) {
    Guard guard;
    Object* object = FindObject(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    // Only removals during the exit are remembered for the file. In normal operation a removed
    // object also disappears from the next store.
    if (CMGetExit() != 0) KeepSubtree(object);
    RemoveLocked(object);
    return ERR_OK;
}

RTS_HANDLE UserDBObjectOpen(const char* pszObject, RTS_RESULT* pResult) {
    Guard guard;
    RTS_RESULT result = ERR_OK;
    Object* object = Find(nullptr, pszObject, &result);
    // Every failure comes back as ERR_PARAMETER, including a tree that is not ready; the detailed
    // result of Find is not passed on.
    return Answer(pResult, object != nullptr ? ERR_OK : ERR_PARAMETER, object);
}

// Opening an object counts no reference, so there is nothing to give back.
RTS_RESULT UserDBObjectClose(RTS_HANDLE /*hObject*/) { return ERR_OK; }

RTS_HANDLE UserDBObjectGetFirst(RTS_RESULT* pResult) {
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    Guard guard;
    return Answer(pResult, S().head != nullptr ? ERR_OK : ERR_NO_OBJECT, S().head);
}

// The previous object must still exist. A caller that removes objects while enumerating has to
// fetch the next handle first, and that one may vanish too if it lies below the removed object.
RTS_HANDLE UserDBObjectGetNext(RTS_HANDLE hPrevObject, RTS_RESULT* pResult) {
    Guard guard;
    const Object* previous = FindObject(hPrevObject);
    if (previous == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    return Answer(pResult, previous->next != nullptr ? ERR_OK : ERR_NO_OBJECT, previous->next);
}

RTS_HANDLE UserDBObjectGetFirstChild(RTS_HANDLE hFatherObject, RTS_RESULT* pResult) {
    Guard guard;
    const Object* father = nullptr;
    if (hFatherObject != RTS_INVALID_HANDLE) {
        father = FindObject(hFatherObject);
        if (father == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    }
    for (Object* o = S().head; o != nullptr; o = o->next) {
        // With -1 as the father the pointer is null, which matches exactly the top-level objects.
        if (o->parent == father) return Answer(pResult, ERR_OK, o);
    }
    return Answer(pResult, ERR_NO_OBJECT, nullptr);
}

RTS_HANDLE UserDBObjectGetNextChild(RTS_HANDLE hFatherObject, RTS_HANDLE hPrevChild, RTS_RESULT* pResult) {
    Guard guard;
    const Object* father = hFatherObject != RTS_INVALID_HANDLE ? FindObject(hFatherObject) : nullptr;
    const Object* previous = FindObject(hPrevChild);
    // The previous child must really belong to this father; otherwise the scan would continue from
    // an unrelated place in the list and skip siblings.
    if ((hFatherObject != RTS_INVALID_HANDLE && father == nullptr) || previous == nullptr || previous->parent != father) {
        return Answer(pResult, ERR_PARAMETER, nullptr);
    }
    for (Object* o = previous->next; o != nullptr; o = o->next) {
        if (o->parent == father) return Answer(pResult, ERR_OK, o);
    }
    return Answer(pResult, ERR_NO_OBJECT, nullptr);
}

RTS_HANDLE UserDBObjectGetFather(RTS_HANDLE hObject, RTS_RESULT* pResult) {
    Guard guard;
    const Object* object = FindObject(hObject);
    if (object == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    RtsSetResult(pResult, ERR_OK);
    // A top-level object gives -1 with ERR_OK, so the result code is what separates it from an
    // unknown handle.
    return object->parent != nullptr ? static_cast<RTS_HANDLE>(object->parent) : RTS_INVALID_HANDLE;
}

RTS_RESULT UserDBObjectGetName(RTS_HANDLE hObject, char* pszName, RTS_UI32* pulMaxLen) {
    if (pulMaxLen == nullptr) return ERR_PARAMETER;
    Guard guard;
    const Object* object = FindObject(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    return CopyOut(object->name, pszName, pulMaxLen);
}

RTS_RESULT UserDBObjectGetPath(RTS_HANDLE hObject, char* pszPath, RTS_UI32* pulMaxLen) {
    if (pulMaxLen == nullptr) return ERR_PARAMETER;
    Guard guard;
    const Object* object = FindObject(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    const std::string path = PathOf(object);
    if (pszPath == nullptr) {
        *pulMaxLen = static_cast<RTS_UI32>(path.size() + 1);
        return ERR_OK;
    }
    // Clears the whole buffer, so *pulMaxLen must be its true size. Unlike UserDBObjectGetName, a
    // path that does not fit is not cut but left out, and *pulMaxLen is not updated when a buffer
    // is given.
    std::memset(pszPath, 0, *pulMaxLen);
    if (path.size() + 1 > *pulMaxLen) return ERR_BUFFERSIZE;
    std::memcpy(pszPath, path.c_str(), path.size() + 1);
    return ERR_OK;
}

RTS_RESULT UserDBObjectGetProperties(RTS_HANDLE hObject, RTS_UI32* pulProperty) {
    return userdbcommon::ReadWord<Guard>(FindObject, hObject, &Object::property, pulProperty);
}

RTS_RESULT UserDBObjectGetUsedRights(RTS_HANDLE hObject, RTS_UI32* pulUsedRights) {
    return userdbcommon::ReadWord<Guard>(FindObject, hObject, &Object::usedRights, pulUsedRights);
}

// If 0x3 was registered for a path, a later call with 0x7 returns ERR_OK but leaves 0x3 in force.
// After the object is removed and added again it starts with all rights, and a call with 0 brings
// 0x3 back; the file reader does this for each object it adds.
RTS_RESULT UserDBObjectSetUsedRights(RTS_HANDLE hObject, RTS_UI32 ulUsedRights) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    State& s = S();
    Guard guard;
    Object* object = FindObject(hObject);
    if (object == nullptr) return ERR_PARAMETER;
    const std::string path = PathOf(object);
    // The registry stores the path in a fixed array of this length plus one, and the copy below
    // relies on this check.
    if (path.size() > USERDBOBJ_MAX_PATH_LEN) return ERR_BUFFERSIZE;
    // The first value registered for a path stays in force.
    if (const UsedRights* registered = RegisteredFor(path)) {
        object->usedRights = registered->usedRights;
        return ERR_OK;
    }
    // The object keeps the used rights it has.
    if (ulUsedRights == 0) return ERR_NO_OBJECT;
    auto* entry = TakeBlock<UsedRights>(s.usedRightsPool);
    if (entry == nullptr) return ERR_NO_MEMORY;
    entry->usedRights = ulUsedRights;
    std::memcpy(entry->path, path.c_str(), path.size() + 1);
    Append(s.usedHead, s.usedTail, entry);
    object->usedRights = ulUsedRights;
    return ERR_OK;
}

RTS_RESULT UserDBObjectGetID(RTS_HANDLE hObject, RTS_UI32* pulID) {
    return userdbcommon::ReadWord<Guard>(FindObject, hObject, &Object::id, pulID);
}

RTS_RESULT UserDBObjectSetID(RTS_HANDLE hObject, RTS_UI32 ulID) {
    return userdbcommon::WriteWord<Guard>(FindObject, hObject, &Object::id, ulID);
}

// --- group entries -------------------------------------------------------------------------------

RTS_RESULT UserDBObjectAddGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup) {
    Guard guard;
    Object* object = FindObject(hObject);
    // Only a group of the user database gets an entry: a stale handle could later name another group.
    if (object == nullptr || UserDBGroupClose(hGroup) != ERR_OK) return ERR_PARAMETER;
    return AddEntry(object, hGroup);
}

RTS_RESULT UserDBObjectRemoveGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup) {
    Guard guard;
    Object* object = FindObject(hObject);
    Entry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
    if (entry == nullptr) return ERR_PARAMETER;
    Unlink(object->entriesHead, object->entriesTail, entry);
    return MemPoolPutBlock(entry);
}

RTS_RESULT UserDBObjectSetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulRights) {
    Guard guard;
    const Object* object = FindObject(hObject);
    Entry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
    if (entry == nullptr) return ERR_PARAMETER;
    // Replaces the whole mask instead of adding to it. No entry is created here, so
    // UserDBObjectAddGroup has to come first.
    entry->rights = ulRights;
    return ERR_OK;
}

RTS_RESULT UserDBObjectSetGroupDeniedRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulDeniedRights) {
    Guard guard;
    const Object* object = FindObject(hObject);
    Entry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
    if (entry == nullptr) return ERR_PARAMETER;
    entry->denied = ulDeniedRights;
    return ERR_OK;
}

RTS_RESULT UserDBObjectGetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights) {
    Guard guard;
    const Object* object = FindObject(hObject);
    const Entry* entry = object != nullptr ? EntryOf(object, hGroup) : nullptr;
    if (entry == nullptr) return ERR_PARAMETER;
    // Either output may be null when the caller wants only the other value.
    if (pulRights != nullptr) *pulRights = entry->rights;
    if (pulDeniedRights != nullptr) *pulDeniedRights = entry->denied;
    return ERR_OK;
}

// Entries come in the order they were added: those taken over from the parent first, then
// "Everyone" if it was not among them, then groups added later.
RTS_HANDLE UserDBObjectGetFirstGroup(RTS_HANDLE hObject, RTS_RESULT* pResult) {
    Guard guard;
    const Object* object = FindObject(hObject);
    if (object == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (object->entriesHead == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    return Answer(pResult, ERR_OK, object->entriesHead->group);
}

RTS_HANDLE UserDBObjectGetNextGroup(RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult) {
    Guard guard;
    const Object* object = FindObject(hObject);
    const Entry* entry = object != nullptr ? EntryOf(object, hPrevGroup) : nullptr;
    // An unknown object or group ends the enumeration just like the last entry does.
    if (entry == nullptr || entry->next == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    return Answer(pResult, ERR_OK, entry->next->group);
}

RTS_RESULT UserDBObjectsRemoveGroup(RTS_HANDLE hGroup) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    // One lock for the whole pass, so no evaluation of rights sees the group gone from some
    // objects and still present at others.
    Guard guard;
    for (Object* o = S().head; o != nullptr; o = o->next) {
        if (Entry* entry = EntryOf(o, hGroup)) {
            Unlink(o->entriesHead, o->entriesTail, entry);
            MemPoolPutBlock(entry);
        }
    }
    return ERR_OK;
}

RTS_RESULT UserDBObjectsActivate(void) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    // From now on a path without any object grants nothing, where before it granted everything.
    // Nothing in this component sets the flag back.
    S().active.store(true);
    return ERR_OK;
}

RTS_RESULT UserDBRightsRelease(void) {
    State& s = S();
    Guard guard;
    while (s.head != nullptr) RemoveLocked(s.head);
    // Without this the next store would write the released objects back into the file.
    s.kept.clear();
    s.unresolved.clear();
    s.nextId = 0;
    return ERR_OK;
}
