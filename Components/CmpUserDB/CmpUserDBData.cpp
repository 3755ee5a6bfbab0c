// Users, groups and their membership in memory: the pools, the lists and every operation on
// them. All of them run under the component lock; none calls into another component while it
// holds it.
#include "CmpUserDBInternal.h"

#include "CmpCryptMD5Itf.h"
#include "CmpUserDBFiles.h"
#include "CmpUserDBObjectsItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace userdb {

namespace {

// Static room for the first users, groups and memberships; alignas(8) keeps the pointers inside
// the records aligned, which a plain byte array would not promise.
alignas(8) RTS_UI8 s_userMemory[MEMPOOL_STATIC_SIZE(kStaticUsers, sizeof(User))];
alignas(8) RTS_UI8 s_groupMemory[MEMPOOL_STATIC_SIZE(kStaticGroups, sizeof(Group))];
alignas(8) RTS_UI8 s_memberMemory[MEMPOOL_STATIC_SIZE(kStaticMembers, sizeof(Member))];

using userdbcommon::Append;
using userdbcommon::Unlink;

// Blocks arrive zeroed. Callers rely on this: a new group sets its property and name and leaves
// its two member lists empty as they come.
template <class T>
T* TakeBlock(MemPoolHandle hPool) {
    return userdbcommon::TakeBlock<T>(hPool, USERDB_COMPONENT_NAME);
}

// Gives a heap copy with its terminator, which the record then owns until FreeName. The name must
// not be null, as strlen reads it at once.
char* CopyName(const char* pszName, RTS_RESULT* pResult) {
    const size_t length = std::strlen(pszName);
    auto* copy = static_cast<char*>(SysMemAllocData(USERDB_COMPONENT_NAME, static_cast<RTS_UI32>(length + 1), pResult));
    if (copy != nullptr) {
        std::memcpy(copy, pszName, length + 1);
    } else {
        RtsSetResult(pResult, ERR_NO_MEMORY);
    }
    return copy;
}

// Takes the field by reference so that it is null afterwards and a second call does nothing.
void FreeName(char*& name) {
    if (name != nullptr) SysMemFreeData(USERDB_COMPONENT_NAME, name);
    name = nullptr;
}

// Links a record into a membership list through a Member block of its own, so one user can be in
// many groups. It does not look for duplicates, which is left to the callers, and on ERR_NO_MEMORY
// the list is unchanged.
RTS_RESULT AddToList(MemberList& list, void* record) {
    auto* member = TakeBlock<Member>(S().memberPool);
    if (member == nullptr) return ERR_NO_MEMORY;
    member->record = record;
    Append(list.head, list.tail, member);
    return ERR_OK;
}

// Compares addresses without following the one passed in, so a stale handle is simply not found.
Member* EntryOf(const MemberList& list, const void* record) {
    for (Member* m = list.head; m != nullptr; m = m->next) {
        if (m->record == record) return m;
    }
    return nullptr;
}

// Gives back the link block only; the user or group it pointed to lives on.
bool RemoveFromList(MemberList& list, const void* record) {
    Member* member = EntryOf(list, record);
    if (member == nullptr) return false;
    Unlink(list.head, list.tail, member);
    MemPoolPutBlock(member);
    return true;
}

void ClearList(MemberList& list) {
    while (list.head != nullptr) {
        Member* member = list.head;
        // The next pointer has to be read before the block goes back to the pool.
        list.head = member->next;
        MemPoolPutBlock(member);
    }
    // Append trusts the tail, and a stale one would make it link the next entry to a returned
    // block.
    list.tail = nullptr;
}

// The caller must hold the lock and have made sure that the name is free. On failure the result is
// already set, here or in CopyName.
Group* AddGroupLocked(const char* pszName, RTS_RESULT* pResult) {
    auto* group = TakeBlock<Group>(S().groupPool);
    if (group == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    group->property = USERDB_PROP_NEW;
    group->name = CopyName(pszName, pResult);
    if (group->name == nullptr) {
        MemPoolPutBlock(group);
        return nullptr;
    }
    // Linked last, so a group without a name is never on the list, where GroupByName would hand
    // the null name to strcmp.
    Append(S().groupsHead, S().groupsTail, group);
    RtsSetResult(pResult, ERR_OK);
    return group;
}

// A bounded copy of a name into a caller's buffer, or its size when there is no buffer.
RTS_RESULT CopyNameOut(const char* pszName, char* pszBuffer, RTS_UI32* pulSize) {
    // The terminator counts: "admin" needs 6. Without a buffer, 6 is stored in *pulSize; with a
    // buffer of 4 the caller gets "adm" and ERR_BUFFERSIZE, and *pulSize stays 4.
    const size_t needed = std::strlen(pszName) + 1;
    if (pszBuffer == nullptr) {
        *pulSize = static_cast<RTS_UI32>(needed);
        return ERR_OK;
    }
    // With a size of 0 the subtraction below would wrap round to a huge length.
    if (*pulSize == 0) return ERR_BUFFERSIZE;
    const size_t copied = needed <= *pulSize ? needed - 1 : *pulSize - 1;
    std::memcpy(pszBuffer, pszName, copied);
    pszBuffer[copied] = '\0';
    return needed <= *pulSize ? ERR_OK : ERR_BUFFERSIZE;
}

// Clears the buffer on an unknown handle, so that a caller who ignores the error does not go on
// with an old name.
RTS_RESULT InvalidNameQuery(char* pszBuffer, const RTS_UI32* pulSize) {
    if (pszBuffer != nullptr && *pulSize > 0) std::memset(pszBuffer, 0, *pulSize);
    return ERR_PARAMETER;
}

// The upper-case hexadecimal MD5 digest of a password.
RTS_RESULT Digest(const char* pszPassword, char (&digest)[USERDB_MD5_SIZE]) {
    const RTS_RESULT result = CryptMD5Calculate(reinterpret_cast<const RTS_UI8*>(pszPassword),
                                                static_cast<RTS_UI32>(std::strlen(pszPassword)), digest, USERDB_MD5_SIZE);
    // Digests are compared byte by byte, so the case of the letters must be fixed; digits and the
    // terminator pass unchanged.
    for (char& c : digest) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// Sets the result and turns a null record into RTS_INVALID_HANDLE in one place. A record may
// accompany an error: ERR_DUPLICATE comes with the existing one.
RTS_HANDLE Answer(RTS_RESULT* pResult, RTS_RESULT result, void* record) {
    RtsSetResult(pResult, result);
    return record != nullptr ? static_cast<RTS_HANDLE>(record) : RTS_INVALID_HANDLE;
}

// The record after the given one on its list (users or groups).
template <class Record>
RTS_HANDLE NextOnList(Record* (*find)(RTS_HANDLE), RTS_HANDLE hPrevious, RTS_RESULT* pResult) {
    // The previous record is looked up before its next pointer is followed, so a handle removed in
    // the meantime gives ERR_PARAMETER. A loop that removes records must therefore fetch the next
    // one first.
    Guard guard;
    const Record* previous = find(hPrevious);
    if (previous == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    return Answer(pResult, previous->next != nullptr ? ERR_OK : ERR_NO_OBJECT, previous->next);
}

template <class Record>
RTS_RESULT NameOf(Record* (*find)(RTS_HANDLE), RTS_HANDLE handle, char* pszBuffer, RTS_UI32* pulSize) {
    // Has to precede the lookup, because InvalidNameQuery reads *pulSize when the handle is
    // unknown.
    if (pulSize == nullptr) return ERR_PARAMETER;
    Guard guard;
    const Record* record = find(handle);
    if (record == nullptr) return InvalidNameQuery(pszBuffer, pulSize);
    return CopyNameOut(record->name, pszBuffer, pulSize);
}

}  // namespace

State& S() {
    static State state;
    return state;
}

bool Ready() { return S().userPool != RTS_INVALID_HANDLE; }

// A handle is the address of the record. It is checked by walking the list and is not dereferenced
// until found, so foreign or removed handles give null. Callers hold the lock for as long as they
// use the record.
User* FindUser(RTS_HANDLE hUser) {
    for (User* u = S().usersHead; u != nullptr; u = u->next) {
        if (u == hUser) return u;
    }
    return nullptr;
}

Group* FindGroup(RTS_HANDLE hGroup) {
    for (Group* g = S().groupsHead; g != nullptr; g = g->next) {
        if (g == hGroup) return g;
    }
    return nullptr;
}

// The comparison is exact, so "Admin" and "admin" are two different users.
User* UserByName(const char* pszName) {
    for (User* u = S().usersHead; u != nullptr; u = u->next) {
        if (std::strcmp(u->name, pszName) == 0) return u;
    }
    return nullptr;
}

Group* GroupByName(const char* pszName) {
    for (Group* g = S().groupsHead; g != nullptr; g = g->next) {
        if (std::strcmp(g->name, pszName) == 0) return g;
    }
    return nullptr;
}

bool ListHas(const MemberList& list, const void* record) { return EntryOf(list, record) != nullptr; }

RTS_RESULT CheckName(const char* pszName) {
    if (pszName == nullptr) return ERR_PARAMETER;
    // Looks at no more than one character past the limit: a name of exactly USERDB_MAX_NAME_LEN
    // passes, and one longer is refused without reading the rest.
    const size_t length = strnlen(pszName, USERDB_MAX_NAME_LEN + 1);
    if (length > USERDB_MAX_NAME_LEN) return ERR_BUFFERSIZE;
    // Names end up in the database file, so text that cannot be written there is refused on entry.
    return userdbfile::IsWritableText(std::string_view(pszName, length)) ? ERR_OK : ERR_PARAMETER;
}

// Makes the locks first, then the pools under the component lock. A failure returns at once and
// undoes nothing; DeleteStorage can clear up a partly built state, since it skips invalid handles.
RTS_RESULT CreateStorage() {
    State& s = S();
    RTS_RESULT result = userdbcommon::CreateLock(s.lock);
    if (result == ERR_OK) result = userdbcommon::CreateLock(s.fileLock);
    if (result != ERR_OK) return result;
    Guard guard;
    s.usersHead = s.usersTail = nullptr;
    s.groupsHead = s.groupsTail = nullptr;
    s.memberPool = userdbcommon::CreatePool(sizeof(Member), s_memberMemory, sizeof(s_memberMemory), &result);
    if (result != ERR_OK) return result;
    s.groupPool = userdbcommon::CreatePool(sizeof(Group), s_groupMemory, sizeof(s_groupMemory), &result);
    if (result != ERR_OK) return result;
    // The user pool comes last: its presence tells that the database is ready.
    s.userPool = userdbcommon::CreatePool(sizeof(User), s_userMemory, sizeof(s_userMemory), &result);
    return result;
}

void DeleteStorage() {
    State& s = S();
    {
        // The inner scope ends this guard before the lock it holds is deleted below.
        Guard guard;
        // The user pool goes first, so Ready turns false before the other pools disappear.
        // Deleting a pool does not free the names its records own; UserDBRelease has to run
        // before.
        for (MemPoolHandle* pool : {&s.userPool, &s.groupPool, &s.memberPool}) {
            userdbcommon::DeletePool(*pool, USERDB_COMPONENT_NAME);
        }
        s.usersHead = s.usersTail = nullptr;
        s.groupsHead = s.groupsTail = nullptr;
    }
    userdbcommon::DeleteLock(s.lock);
    userdbcommon::DeleteLock(s.fileLock);
}

}  // namespace userdb

using namespace userdb;

// --- database --------------------------------------------------------------------------------------

RTS_RESULT UserDBRelease(void) {
    if (Ready()) {
        {
            // Member groups first, then the groups: with them gone, the last administrator can go too.
            Guard guard;
            // The guard ends with this block, because UserDBGroupRemove calls the access objects
            // and that must not happen under the lock.
            for (Group* g = S().groupsHead; g != nullptr; g = g->next) ClearList(g->memberGroups);
        }
        RTS_RESULT result = ERR_OK;
        // Asks for the first group again each time, since the removed handle can no longer lead to
        // a next one. The break keeps a refused removal from looping for ever.
        for (RTS_HANDLE h = UserDBGroupGetFirst(&result); h != RTS_INVALID_HANDLE; h = UserDBGroupGetFirst(&result)) {
            if (UserDBGroupRemove(h) != ERR_OK) break;
        }
        for (RTS_HANDLE h = UserDBGetFirst(&result); h != RTS_INVALID_HANDLE; h = UserDBGetFirst(&result)) {
            if (UserDBRemove(h) != ERR_OK) break;
        }
    }
    // With loaded cleared, UserDBOpen answers ERR_NOT_INITIALIZED for the emptied list and does
    // not take it for a database without user management.
    S().loaded.store(false);
    S().damaged.store(false);
    return ERR_OK;
}

// Either mask may be left out by passing null.
RTS_RESULT UserDBIsConfigurable(RTS_UI32* pulUserMask, RTS_UI32* pulGroupMask) {
    if (pulUserMask != nullptr) *pulUserMask = USERDB_CONFIGURABLE_MASK;
    if (pulGroupMask != nullptr) *pulGroupMask = USERDB_CONFIGURABLE_MASK;
    return ERR_OK;
}

// --- users -------------------------------------------------------------------------------------

RTS_HANDLE UserDBAdd(const char* pszUser, RTS_RESULT* pResult) {
    // Builds the user completely, puts it into the everyone group and links it last. A user
    // created here is thus a member of at least that group.
    if (pszUser == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    const RTS_RESULT nameCheck = CheckName(pszUser);
    if (nameCheck != ERR_OK) return Answer(pResult, nameCheck, nullptr);
    State& s = S();
    Guard guard;
    // The existing user comes back together with ERR_DUPLICATE, so a valid handle alone does not
    // mean that a user was created.
    if (User* existing = UserByName(pszUser)) return Answer(pResult, ERR_DUPLICATE, existing);
    auto* user = TakeBlock<User>(s.userPool);
    if (user == nullptr) return Answer(pResult, ERR_NO_MEMORY, nullptr);
    user->property = USERDB_PROP_NEW;
    RTS_RESULT result = ERR_OK;
    user->name = CopyName(pszUser, &result);
    Group* everyone = user->name != nullptr ? GroupByName(USERDB_GROUP_EVERYONE) : nullptr;
    // The everyone group is made on demand, for instance with the first user of an empty database.
    if (user->name != nullptr && everyone == nullptr) everyone = AddGroupLocked(USERDB_GROUP_EVERYONE, &result);
    if (everyone != nullptr) {
        // Set on each added user, so a property changed on this group in the meantime is
        // overwritten.
        everyone->property = USERDB_PROP_EVERYONE;
        result = AddToList(everyone->users, user);
    }
    // The user is not on the list yet, so freeing the name and the block undoes it. An everyone
    // group created just above stays.
    if (everyone == nullptr || result != ERR_OK) {
        FreeName(user->name);
        MemPoolPutBlock(user);
        return Answer(pResult, result != ERR_OK ? result : ERR_NO_MEMORY, nullptr);
    }
    Append(s.usersHead, s.usersTail, user);
    return Answer(pResult, ERR_OK, user);
}

RTS_RESULT UserDBRemove(RTS_HANDLE hUser) {
    State& s = S();
    Guard guard;
    User* user = FindUser(hUser);
    if (user == nullptr) return ERR_PARAMETER;
    // The last administrator stays: without him nobody could administer the device.
    const Group* administrators = GroupByName(USERDB_GROUP_ADMINISTRATOR);
    // Head equal to tail means exactly one entry. With administrators A and B, A can be removed
    // and B is then refused. Only direct users of the group count here, not its member groups, and
    // without such a group nothing is refused.
    if (administrators != nullptr && administrators->users.head != nullptr &&
        administrators->users.head == administrators->users.tail && administrators->users.head->record == user) {
        return ERR_NOT_SUPPORTED;
    }
    Unlink(s.usersHead, s.usersTail, user);
    // The entries hold the address of the block. Left behind, they would give the old memberships
    // to the next user placed in it.
    for (Group* g = s.groupsHead; g != nullptr; g = g->next) RemoveFromList(g->users, user);
    FreeName(user->name);
    return MemPoolPutBlock(user);
}

RTS_HANDLE UserDBOpen(const char* pszUser, RTS_RESULT* pResult) {
    // Tells three failures apart: ERR_NOT_INITIALIZED for a database that is not ready or not
    // validly empty, ERR_NOT_IMPLEMENTED for one meant to have no users, and ERR_PARAMETER for a
    // null or unknown name.
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    if (pszUser == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    State& s = S();
    Guard guard;
    if (s.usersHead == nullptr) {
        // Only a database that was deliberately written without users means "no user management";
        // one that is not set up, only emptied, or read from a damaged file keeps the device closed.
        const bool deliberatelyEmpty = s.loaded.load() && !s.damaged.load();
        return Answer(pResult, deliberatelyEmpty ? ERR_NOT_IMPLEMENTED : ERR_NOT_INITIALIZED, nullptr);
    }
    User* user = UserByName(pszUser);
    return Answer(pResult, user != nullptr ? ERR_OK : ERR_PARAMETER, user);
}

RTS_RESULT UserDBClose(RTS_HANDLE hUser) {
    Guard guard;
    // Opening counts nothing, so there is nothing to release: this just checks the handle, which
    // stays valid until the user is removed.
    return FindUser(hUser) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_HANDLE UserDBGetFirst(RTS_RESULT* pResult) {
    Guard guard;
    User* user = S().usersHead;
    return Answer(pResult, user != nullptr ? ERR_OK : ERR_NO_OBJECT, user);
}

RTS_HANDLE UserDBGetNext(RTS_HANDLE hPrevUser, RTS_RESULT* pResult) {
    return NextOnList(FindUser, hPrevUser, pResult);
}

RTS_RESULT UserDBGetName(RTS_HANDLE hUser, char* pszUser, RTS_UI32* pulMaxLen) {
    return NameOf(FindUser, hUser, pszUser, pulMaxLen);
}

RTS_RESULT UserDBGetProperty(RTS_HANDLE hUser, RTS_UI32* pulProperty) {
    // Lookup and read happen under one Guard; a null pulProperty or an unknown handle gives
    // ERR_PARAMETER.
    return userdbcommon::ReadWord<Guard>(FindUser, hUser, &User::property, pulProperty);
}

RTS_RESULT UserDBSetProperty(RTS_HANDLE hUser, RTS_UI32 ulProperty) {
    Guard guard;
    User* user = FindUser(hUser);
    if (user == nullptr) return ERR_PARAMETER;
    // A user is not left with neither flag: property 0 is stored as
    // USERDB_PROP_MAY_CHANGE_PASSWORD, while USERDB_PROP_ACTIVATED alone is kept as given.
    if ((ulProperty & (USERDB_PROP_ACTIVATED | USERDB_PROP_MAY_CHANGE_PASSWORD)) == 0) {
        ulProperty |= USERDB_PROP_MAY_CHANGE_PASSWORD;
    }
    user->property = ulProperty;
    return ERR_OK;
}

RTS_RESULT UserDBSetPassword(RTS_HANDLE hUser, const char* pszPassword) {
    if (pszPassword == nullptr) return ERR_PARAMETER;
    char digest[USERDB_MD5_SIZE] = {};
    // Calculated before any lock is taken, as the MD5 function belongs to another component. The
    // setter below takes the lock itself, and its ERR_DUPLICATE for an unchanged password reaches
    // the caller.
    RTS_RESULT result = Digest(pszPassword, digest);
    if (result == ERR_OK) {
        RTS_UI32 size = USERDB_MD5_SIZE;
        result = UserDBSetPasswordMD5(hUser, digest, &size);
    }
    std::memset(digest, 0, sizeof(digest));
    return result;
}

RTS_RESULT UserDBSetPasswordMD5(RTS_HANDLE hUser, const char* pszPasswordMD5, RTS_UI32* pulSize) {
    if (pulSize == nullptr) return ERR_PARAMETER;
    Guard guard;
    User* user = FindUser(hUser);
    if (user == nullptr) return ERR_PARAMETER;
    // The size must match exactly, terminator included; otherwise the right one is handed back for
    // a second try.
    if (*pulSize != USERDB_MD5_SIZE) {
        *pulSize = USERDB_MD5_SIZE;
        return ERR_BUFFERSIZE;
    }
    // Without a digest only the format is set, and the stored digest stays.
    if (pszPasswordMD5 == nullptr) {
        user->passwordFormat = USERDB_PASSWORD_FORMAT_MD5;
        return ERR_OK;
    }
    // Anything but hexadecimal digits could break the file's syntax once written.
    if (!userdbfile::IsHexDigest(std::string_view(pszPasswordMD5, strnlen(pszPasswordMD5, USERDB_MD5_SIZE)))) {
        return ERR_PARAMETER;
    }
    // The same digest again changes nothing, not even the format, and is told to the caller as
    // ERR_DUPLICATE.
    if (std::memcmp(user->passwordMD5, pszPasswordMD5, USERDB_MD5_SIZE) == 0) return ERR_DUPLICATE;
    user->passwordFormat = USERDB_PASSWORD_FORMAT_MD5;
    std::memcpy(user->passwordMD5, pszPasswordMD5, USERDB_MD5_SIZE);
    return ERR_OK;
}

RTS_RESULT UserDBGetPasswordMD5(RTS_HANDLE hUser, char* pszPasswordMD5, RTS_UI32* pulSize) {
    if (pulSize == nullptr) return ERR_PARAMETER;
    Guard guard;
    const User* user = FindUser(hUser);
    if (user == nullptr) return ERR_PARAMETER;
    // Unlike the setter, this accepts a larger buffer. A size of 0 is a way to ask for the needed
    // one, which comes back with ERR_BUFFERSIZE.
    if (*pulSize < USERDB_MD5_SIZE) {
        *pulSize = USERDB_MD5_SIZE;
        return ERR_BUFFERSIZE;
    }
    if (pszPasswordMD5 != nullptr) std::memcpy(pszPasswordMD5, user->passwordMD5, USERDB_MD5_SIZE);
    *pulSize = USERDB_MD5_SIZE;
    return ERR_OK;
}

RTS_RESULT UserDBCheckPassword(RTS_HANDLE hUser, const char* pszPassword) {
    if (pszPassword == nullptr) return ERR_PARAMETER;
    char digest[USERDB_MD5_SIZE] = {};
    // The digest is made outside the lock; only the lookup and the comparison need the guard.
    RTS_RESULT result = Digest(pszPassword, digest);
    if (result == ERR_OK) {
        Guard guard;
        const User* user = FindUser(hUser);
        if (user == nullptr) {
            result = ERR_PARAMETER;
        } else {
            // Every byte is compared, so the time taken tells nothing about the digest.
            unsigned char difference = 0;
            for (RTS_UI32 i = 0; i < USERDB_MD5_SIZE; ++i) {
                // A bit once set stays set: 'A' against 'B' leaves 3, and equal bytes after it
                // cannot clear that.
                difference |= static_cast<unsigned char>(user->passwordMD5[i] ^ digest[i]);
            }
            // A wrong password is ERR_FAILED, which keeps it apart from the ERR_PARAMETER of an
            // unknown user.
            result = difference == 0 ? ERR_OK : ERR_FAILED;
        }
    }
    std::memset(digest, 0, sizeof(digest));
    return result;
}

RTS_HANDLE UserDBGetFirstGroup(RTS_HANDLE hUser, RTS_RESULT* pResult) {
    Guard guard;
    const User* user = FindUser(hUser);
    if (user == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    // Memberships are stored at the groups, not at the user, so the groups are searched in list
    // order.
    for (Group* g = S().groupsHead; g != nullptr; g = g->next) {
        if (ListHas(g->users, user)) return Answer(pResult, ERR_OK, g);
    }
    return Answer(pResult, ERR_NO_OBJECT, nullptr);
}

RTS_HANDLE UserDBGetNextGroup(RTS_HANDLE hUser, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult) {
    Guard guard;
    const User* user = FindUser(hUser);
    if (user == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    const Group* previous = FindGroup(hPrevGroup);
    // Resumes behind the previous group, whether or not the user is still in it. If that group no
    // longer exists the walk ends with ERR_NO_OBJECT, not ERR_PARAMETER.
    for (Group* g = previous != nullptr ? previous->next : nullptr; g != nullptr; g = g->next) {
        if (ListHas(g->users, user)) return Answer(pResult, ERR_OK, g);
    }
    return Answer(pResult, ERR_NO_OBJECT, nullptr);
}

// --- groups ------------------------------------------------------------------------------------

RTS_HANDLE UserDBGroupAdd(const char* pszGroup, RTS_RESULT* pResult) {
    if (pszGroup == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (!Ready()) return Answer(pResult, ERR_NOT_INITIALIZED, nullptr);
    const RTS_RESULT nameCheck = CheckName(pszGroup);
    if (nameCheck != ERR_OK) return Answer(pResult, nameCheck, nullptr);
    RTS_RESULT result = ERR_OK;
    Group* group = nullptr;
    {
        // Covers the duplicate check and the creation together, so two callers cannot both add the
        // name. It ends before the access objects are called.
        Guard guard;
        if (Group* existing = GroupByName(pszGroup)) return Answer(pResult, ERR_DUPLICATE, existing);
        group = AddGroupLocked(pszGroup, &result);
    }
    // Entries the rights file gave for an unknown group of this name were another group's.
    if (group != nullptr) UserDBObjectsForgetGroupName(pszGroup);
    return Answer(pResult, result, group);
}

// Works in two locked steps with the calls to the access objects between them. After the first
// step no lookup finds the group, yet its block and name stay intact until the second.
RTS_RESULT UserDBGroupRemove(RTS_HANDLE hGroup) {
    State& s = S();
    Group* group = nullptr;
    {
        Guard guard;
        group = FindGroup(hGroup);
        if (group == nullptr) return ERR_PARAMETER;
        Unlink(s.groupsHead, s.groupsTail, group);
        // Other groups may hold this one as a member, and their entries would otherwise point to a
        // returned block.
        for (Group* g = s.groupsHead; g != nullptr; g = g->next) RemoveFromList(g->memberGroups, group);
    }
    // Off the list the handle is invalid everywhere here; its entries at the access objects go
    // before the block can come back as another group.
    UserDBObjectsRemoveGroup(hGroup);
    // The name is still needed here, so it is freed only in the second locked step.
    UserDBObjectsForgetGroupName(group->name);
    Guard guard;
    ClearList(group->users);
    ClearList(group->memberGroups);
    FreeName(group->name);
    return MemPoolPutBlock(group);
}

RTS_HANDLE UserDBGroupOpen(const char* pszGroup, RTS_RESULT* pResult) {
    if (pszGroup == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    Guard guard;
    // A database that is not ready gives ERR_PARAMETER, the same as an unknown name and unlike
    // UserDBOpen.
    Group* group = Ready() ? GroupByName(pszGroup) : nullptr;
    return Answer(pResult, group != nullptr ? ERR_OK : ERR_PARAMETER, group);
}

RTS_RESULT UserDBGroupClose(RTS_HANDLE hGroup) {
    Guard guard;
    return FindGroup(hGroup) != nullptr ? ERR_OK : ERR_PARAMETER;
}

RTS_HANDLE UserDBGroupGetFirst(RTS_RESULT* pResult) {
    Guard guard;
    Group* group = S().groupsHead;
    // An empty list answers ERR_PARAMETER here but ERR_NO_OBJECT in UserDBGetFirst, so loops do
    // better to test the handle, as UserDBRelease does.
    return Answer(pResult, group != nullptr ? ERR_OK : ERR_PARAMETER, group);
}

RTS_HANDLE UserDBGroupGetNext(RTS_HANDLE hPrevGroup, RTS_RESULT* pResult) {
    return NextOnList(FindGroup, hPrevGroup, pResult);
}

RTS_RESULT UserDBGroupGetName(RTS_HANDLE hGroup, char* pszGroup, RTS_UI32* pulMaxLen) {
    return NameOf(FindGroup, hGroup, pszGroup, pulMaxLen);
}

RTS_RESULT UserDBGroupGetProperty(RTS_HANDLE hGroup, RTS_UI32* pulProperty) {
    return userdbcommon::ReadWord<Guard>(FindGroup, hGroup, &Group::property, pulProperty);
}

RTS_RESULT UserDBGroupSetProperty(RTS_HANDLE hGroup, RTS_UI32 ulProperty) {
    // Stores the value as given, without the flag rule that UserDBSetProperty applies to users.
    return userdbcommon::WriteWord<Guard>(FindGroup, hGroup, &Group::property, ulProperty);
}

// --- membership ----------------------------------------------------------------------------------

RTS_RESULT UserDBGroupAddUser(RTS_HANDLE hGroup, RTS_HANDLE hUser) {
    Guard guard;
    Group* group = FindGroup(hGroup);
    User* user = FindUser(hUser);
    if (group == nullptr || user == nullptr) return ERR_PARAMETER;
    // Adding a user twice succeeds without a second entry, so one removal is enough to end the
    // membership.
    return ListHas(group->users, user) ? ERR_OK : AddToList(group->users, user);
}

RTS_RESULT UserDBGroupRemoveUser(RTS_HANDLE hGroup, RTS_HANDLE hUser) {
    Guard guard;
    Group* group = FindGroup(hGroup);
    const User* user = FindUser(hUser);
    if (group == nullptr || user == nullptr) return ERR_PARAMETER;
    // A user who is not in the group gives the same ERR_PARAMETER as an unknown handle.
    return RemoveFromList(group->users, user) ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT UserDBGroupHasUser(RTS_HANDLE hGroup, RTS_HANDLE hUser) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    const User* user = FindUser(hUser);
    if (group == nullptr || user == nullptr) return ERR_PARAMETER;
    // ERR_FAILED is the plain "no"; ERR_PARAMETER means that one of the handles is unknown.
    return ListHas(group->users, user) ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE UserDBGroupGetFirstUser(RTS_HANDLE hGroup, RTS_RESULT* pResult) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    if (group == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    if (group->users.head == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    // Entries are appended, so users come in the order in which they joined the group.
    return Answer(pResult, ERR_OK, group->users.head->record);
}

RTS_HANDLE UserDBGroupGetNextUser(RTS_HANDLE hGroup, RTS_HANDLE hPrevUser, RTS_RESULT* pResult) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    if (group == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    // The position is found again through the previous user's entry. If that user has left the
    // group the walk ends early with ERR_NO_OBJECT, so fetch the next user before removing one.
    const Member* previous = EntryOf(group->users, hPrevUser);
    if (previous == nullptr || previous->next == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    return Answer(pResult, ERR_OK, previous->next->record);
}

RTS_RESULT UserDBGroupAddMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember) {
    Guard guard;
    Group* group = FindGroup(hGroup);
    Group* member = FindGroup(hGroupMember);
    if (group == nullptr || member == nullptr) return ERR_PARAMETER;
    // A repeated member group is reported as ERR_DUPLICATE, whereas UserDBGroupAddUser accepts a
    // repeated user with ERR_OK.
    return ListHas(group->memberGroups, member) ? ERR_DUPLICATE : AddToList(group->memberGroups, member);
}

RTS_RESULT UserDBGroupRemoveMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember) {
    Guard guard;
    Group* group = FindGroup(hGroup);
    if (group == nullptr || FindGroup(hGroupMember) == nullptr) return ERR_PARAMETER;
    // The handle can serve as the record to look for, because a handle is the record's address.
    return RemoveFromList(group->memberGroups, hGroupMember) ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT UserDBGroupHasMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    if (group == nullptr || FindGroup(hGroupMember) == nullptr) return ERR_PARAMETER;
    // Looks at direct members only: if A holds B and B holds C, asking A for C gives ERR_FAILED.
    return ListHas(group->memberGroups, hGroupMember) ? ERR_OK : ERR_FAILED;
}

RTS_HANDLE UserDBGroupGetFirstMember(RTS_HANDLE hGroup, RTS_RESULT* pResult) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    // A group without members answers ERR_PARAMETER, just like an unknown group; the end of a walk
    // in UserDBGroupGetNextMember is ERR_NO_OBJECT.
    if (group == nullptr || group->memberGroups.head == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    return Answer(pResult, ERR_OK, group->memberGroups.head->record);
}

RTS_HANDLE UserDBGroupGetNextMember(RTS_HANDLE hGroup, RTS_HANDLE hPrevGroupMember, RTS_RESULT* pResult) {
    Guard guard;
    const Group* group = FindGroup(hGroup);
    if (group == nullptr) return Answer(pResult, ERR_PARAMETER, nullptr);
    const Member* previous = EntryOf(group->memberGroups, hPrevGroupMember);
    // The last member and a group that is no longer a member both end the walk in the same way.
    if (previous == nullptr || previous->next == nullptr) return Answer(pResult, ERR_NO_OBJECT, nullptr);
    return Answer(pResult, ERR_OK, previous->next->record);
}
