// The default database with its rights, the enforcement of a configured user management, the
// reset to origin and the start-up warning about an open device.
#include "CmpUserDBInternal.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpUserDBFiles.h"
#include "CmpUserDBObjectsItf.h"

#include <cstring>
#include <string>

namespace userdb {

namespace {

// The digests of the built-in passwords: the initial password of "Administrator" (13 printable
// characters, told to the operator, to be replaced at the first login) and the empty password
// of "Anonymous". Only the digests are kept; the settings of [CmpUserDB] may name others.
constexpr const char* kAdministratorDigest = "2ABA950807EEFD61B7AF58AFEF2D52B8";
// Written in upper case because HasEmptyPassword compares it byte by byte. It also serves as the
// fallback digest for "Anonymous".
constexpr const char* kEmptyPasswordDigest = "D495655882F9D46F63A4F23FEACB0C09";

// A struct rather than a bare array, so that DefaultDigest can return the text by value.
struct Digest {
    char text[USERDB_MD5_SIZE];
};

// The configured digest of a default user, in upper case; the built-in one when the setting is
// missing or no digest.
Digest DefaultDigest(const char* pszKey, const char* pszBuiltIn) {
    // Much larger than a digest, so a setting that is too long arrives with its excess and fails
    // the length check of IsHexDigest. The length passed on is one less than the buffer, which
    // keeps a terminating zero.
    char value[USERDB_FIELD_SIZE] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(value) - 1);
    // A missing key answers with the built-in value (and a result that says it was missing).
    SettgGetStringValue(USERDB_SETTINGS_SECTION, pszKey, value, &length, pszBuiltIn, 0);
    if (!userdbfile::IsHexDigest(value)) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_WARNING, ERR_PARAMETER, 0,
               "[%s] %s is no MD5 digest (32 hexadecimal digits): the built-in one is used", USERDB_SETTINGS_SECTION,
               pszKey);
        // strncpy fills the rest of the buffer with zeros, so nothing of a longer rejected setting
        // stays behind the built-in digest.
        std::strncpy(value, pszBuiltIn, sizeof(value) - 1);
    }
    // Zeroed first: the loop copies all but the last byte, which stays the terminator.
    Digest digest{};
    for (RTS_UI32 i = 0; i < USERDB_MD5_SIZE - 1; ++i) {
        const char c = value[i];
        // Only a to f are shifted, for example 'b' gives 'b' - 'a' + 'A' = 'B'; digits pass
        // unchanged. One spelling lets digests be compared with memcmp.
        digest.text[i] = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return digest;
}

Digest AdministratorDigest() { return DefaultDigest(USERDB_KEY_ADMIN_PASSWORD_MD5, kAdministratorDigest); }

// Creates the user, then sets digest and property, and finally puts the user into the group. The
// handle decides, not the result: if a handle comes back with a result other than ERR_OK, the user
// is still set up and the caller gets that result.
RTS_RESULT AddDefaultUser(const char* pszName, const Digest& digest, RTS_UI32 property, RTS_HANDLE hGroup) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE user = UserDBAdd(pszName, &result);
    if (user == RTS_INVALID_HANDLE) return result;
    // The size counts the terminating zero, as ReadUserField does with strlen + 1.
    RTS_UI32 size = USERDB_MD5_SIZE;
    UserDBSetPasswordMD5(user, digest.text, &size);
    UserDBSetProperty(user, property);
    UserDBGroupAddUser(hGroup, user);
    return result;
}

// One cell of the default rights: granted and denied rights of a group at an object.
struct Cell {
    // False means the table leaves this group's entry at the object alone, which differs from an
    // entry that denies everything.
    bool set;
    RTS_UI32 rights;
    RTS_UI32 denied;
};
constexpr Cell kAll{true, 0xFFFFFFFFu, 0};
constexpr Cell kNone{true, 0, 0xFFFFFFFFu};
// Granted and denied masks complement each other: 0x1 is granted and 0xFFFFFFFE, every other bit,
// is denied. The 0x9 cells below pair with 0xFFFFFFF6 in the same way, whereas cells such as
// {true, 0x3, 0} grant without denying anything.
constexpr Cell kView{true, 0x1, 0xFFFFFFFEu};
constexpr Cell kEmpty{false, 0, 0};

// The groups of the columns.
constexpr const char* kColumns[] = {USERDB_GROUP_ADMINISTRATOR, USERDB_GROUP_DEVELOPER, USERDB_GROUP_SERVICE,
                                    USERDB_GROUP_WATCH, USERDB_GROUP_EVERYONE};
struct Row {
    const char* object;
    // Cells follow the order of kColumns, so a column added or moved there must be changed in
    // every row and in the loops that count to 5.
    Cell cells[5];
};
constexpr Row kDefaultRights[] = {
    {"Device", {kAll, {true, 0x9, 0xFFFFFFF6u}, {true, 0x9, 0xFFFFFFF6u}, kView, kView}},
    {"Device.UserManagement", {kAll, kNone, kNone, kNone, kNone}},
    {"Device.PlcShell", {kAll, kNone, kNone, kNone, kNone}},
    {"Device.PlcLogic", {kAll, kAll, kView, kView, kNone}},
    {"Device.PlcLogic.__Backup&Restore", {kEmpty, {true, 0x3, 0}, {true, 0x3, 0}, kNone, kEmpty}},
    {"Device.Settings", {kAll, kAll, {true, 0x2, 0}, kEmpty, kEmpty}},
    {"Device.X509", {kAll, kNone, kNone, kNone, kNone}},
    {"/", {kAll, kAll, kAll, kView, kNone}},
};

bool HasEmptyPassword(const User* user) {
    return std::memcmp(user->passwordMD5, kEmptyPasswordDigest, USERDB_MD5_SIZE) == 0;
}

// Looks only at the group's own user list, not at users who belong to it through member groups.
// The caller must hold the Guard, since the records are read directly.
bool InGroup(const char* pszGroup, const User* user) {
    const Group* group = GroupByName(pszGroup);
    return group != nullptr && ListHas(group->users, user);
}

}  // namespace

// Order matters: the old database is released before the defaults are built, and the groups must
// exist before rights can name them. The files go last, including the one of the older name, which
// LoadFields would otherwise take over at the next load.
void OnResetOrigin(EventParameter* pEventParam) {
    if (!userdbcommon::ResetsUserManagement(pEventParam)) return;
    UserDBRelease();
    UserDBCreateDefaultUsers();
    UserDBCreateDefaultRights();
    FileGuard fileGuard;
    userdbfile::DeleteFiles(USERDB_FILE_NAME, USERDB_FILE_NAME_OLD);
    // The damaged content was deleted with the files, so the next StoreFile has nothing to keep
    // before it writes.
    S().damageOnDisk.store(false);
}

void WarnWhenOpen() {
    if (!Ready()) return;
    bool empty = false;
    bool anonymousAdministrator = false;
    {
        // The lock covers only the reading of the records; the findings are kept in two flags and
        // logged after it is released.
        Guard guard;
        const State& s = S();
        // A damaged file that gave no user is left out, because logins are then refused rather
        // than unchecked.
        empty = s.usersHead == nullptr && s.loaded.load() && !s.damaged.load();
        const User* anonymous = UserByName(USERDB_USER_ANONYMOUS);
        anonymousAdministrator = anonymous != nullptr && (anonymous->property & USERDB_PROP_ACTIVATED) != 0 &&
                                 HasEmptyPassword(anonymous) &&
                                 (InGroup(USERDB_GROUP_ADMINISTRATOR, anonymous) || InGroup(USERDB_GROUP_OWNER, anonymous));
    }
    if (empty) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_WARNING, ERR_OK, 0,
               "The user database holds no user: logins are not checked and every client has all rights");
    } else if (anonymousAdministrator) {
        LogAdd(STD_LOGGER, CMPID_CmpUserDB, LOG_WARNING, ERR_OK, 0,
               "User <user>%s</user> logs in without a password and has all rights: enforce the user management",
               USERDB_USER_ANONYMOUS);
    }
}

}  // namespace userdb

using namespace userdb;

RTS_RESULT UserDBCreateDefaultUsers(void) {
    if (!Ready()) return ERR_NOT_INITIALIZED;
    // Positions carry meaning: the member loop below links entries 1 to 4, and entry 4 is taken as
    // the administrators' group.
    struct {
        const char* name;
        RTS_UI32 property;
        RTS_HANDLE handle;
    } groups[] = {
        {USERDB_GROUP_EVERYONE, USERDB_PROP_EVERYONE, RTS_INVALID_HANDLE},
        {USERDB_GROUP_WATCH, USERDB_PROP_NEW, RTS_INVALID_HANDLE},
        {USERDB_GROUP_SERVICE, USERDB_PROP_NEW, RTS_INVALID_HANDLE},
        {USERDB_GROUP_DEVELOPER, USERDB_PROP_NEW, RTS_INVALID_HANDLE},
        {USERDB_GROUP_ADMINISTRATOR, USERDB_PROP_BUILTIN_GROUP, RTS_INVALID_HANDLE},
    };
    // Keeps the first error while the remaining groups and users are still created.
    RTS_RESULT first = ERR_OK;
    for (auto& group : groups) {
        RTS_RESULT result = ERR_OK;
        group.handle = UserDBGroupAdd(group.name, &result);
        if (group.handle == RTS_INVALID_HANDLE && first == ERR_OK) first = result;
        UserDBGroupSetProperty(group.handle, group.property);
    }
    // Watch < Service < Developer < Administrator.
    for (int i = 1; i < 4; ++i) UserDBGroupAddMember(groups[i + 1].handle, groups[i].handle);

    const RTS_HANDLE administrators = groups[4].handle;
    RTS_RESULT result = AddDefaultUser(USERDB_USER_ADMINISTRATOR, AdministratorDigest(), USERDB_PROP_DEFAULT_ADMIN,
                                       administrators);
    if (result != ERR_OK && first == ERR_OK) first = result;
    result = AddDefaultUser(USERDB_USER_ANONYMOUS,
                            DefaultDigest(USERDB_KEY_ANONYMOUS_PASSWORD_MD5, kEmptyPasswordDigest), USERDB_PROP_NEW,
                            administrators);
    if (result != ERR_OK && first == ERR_OK) first = result;
    return first;
}

RTS_RESULT UserDBCreateDefaultRights(void) {
    RTS_HANDLE groups[5];
    // A group that does not exist leaves an invalid handle, and its column is skipped in every
    // row.
    for (int i = 0; i < 5; ++i) groups[i] = UserDBGroupOpen(kColumns[i], nullptr);
    for (const Row& row : kDefaultRights) {
        RTS_RESULT result = ERR_OK;
        const RTS_HANDLE object = UserDBObjectOpen(row.object, &result);
        if (object == RTS_INVALID_HANDLE) continue;  // its owner is not there
        for (int i = 0; i < 5; ++i) {
            if (!row.cells[i].set || groups[i] == RTS_INVALID_HANDLE) continue;
            UserDBObjectAddGroup(object, groups[i]);
            UserDBObjectSetGroupRights(object, groups[i], row.cells[i].rights);
            UserDBObjectSetGroupDeniedRights(object, groups[i], row.cells[i].denied);
        }
    }
    // Every object ends with an entry for "Everyone".
    if (groups[4] != RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_OK;
        for (RTS_HANDLE object = UserDBObjectGetFirst(&result); object != RTS_INVALID_HANDLE;
             object = UserDBObjectGetNext(object, &result)) {
            // Adds the entry without setting rights. This reaches objects outside the table and
            // those whose last cell is kEmpty, such as "Device.Settings".
            UserDBObjectAddGroup(object, groups[4]);
        }
    }
    return ERR_OK;
}

RTS_RESULT UserDBEnforce(void) {
    State& s = S();
    // A database already loaded or enforced is left as it is, "Anonymous" included.
    if (s.loaded.load()) return ERR_OK;
    if (!Ready()) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_OK;
    // Removing "Anonymous" fails quietly while he is the only administrator.
    const RTS_HANDLE anonymous = UserDBOpen(USERDB_USER_ANONYMOUS, &result);
    if (anonymous != RTS_INVALID_HANDLE) UserDBRemove(anonymous);
    // Only a database without any user gets the minimum that allows a login: the administrators'
    // group and its one user. The other default groups are not created here.
    if (UserDBGetFirst(&result) == RTS_INVALID_HANDLE) {
        const RTS_HANDLE administrators = UserDBGroupAdd(USERDB_GROUP_ADMINISTRATOR, &result);
        if (result != ERR_OK) return ERR_FAILED;
        UserDBGroupSetProperty(administrators, USERDB_PROP_BUILTIN_GROUP);
        if (AddDefaultUser(USERDB_USER_ADMINISTRATOR, AdministratorDigest(), USERDB_PROP_DEFAULT_ADMIN,
                           administrators) != ERR_OK) {
            return ERR_FAILED;
        }
    }
    // Set only after everything succeeded, so that a call after a failure tries again instead of
    // returning at the top.
    s.loaded.store(true);
    return ERR_OK;
}
