// Service 2 of the user-management group: the request holds the complete new user database. It
// is checked against the entries that may be changed or dropped, both databases are written to
// their files as they are, and the new database is built from the request; when it has no
// administrator left, or cannot be stored, the previous one comes back from the file.
#include "CmpUserMgrService.h"

#include "CmpLogItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"

#include <set>
#include <string>

namespace usermgr::service {

namespace {

// The users and groups the request names.
struct Named {
    std::set<std::string> users;
    std::set<std::string> groups;
};

bool Has(RTS_UI32 property, RTS_UI32 bits) { return (property & bits) == bits; }

// An existing group may be changed when it allows it; "Everyone" needs one condition less.
bool GroupChangeable(const std::string& name, RTS_UI32 property) {
    if (!Has(property, USERDB_PROP_ONLINE_CHANGE | USERDB_PROP_ONLINE_GROUP_CHANGE)) return false;
    return name == USERDB_GROUP_EVERYONE || Has(property, USERDB_PROP_ONLINE_GROUP_MEMBERS);
}

// Counts the named users and groups and lists the existing ones that must not be changed.
bool Validate(Call& call, Named* pNamed) {
    bool refused = false;
    Walk(call.request, [&](const online::TagVisit& tag) {
        if (tag.parent || tag.depth != 1 || tag.id != kTagName) return true;
        std::string name;
        online::TextOf(tag, &name);
        RTS_RESULT result = ERR_FAILED;
        RTS_UI32 property = 0;
        if (tag.parentId == kTagUser) {
            pNamed->users.insert(name);
            const RTS_HANDLE hUser = UserDBOpen(name.c_str(), &result);
            if (hUser != RTS_INVALID_HANDLE && UserDBGetProperty(hUser, &property) == ERR_OK &&
                !Has(property, USERDB_PROP_ONLINE_CHANGE)) {
                WriteEntry(&call.writer, kTagUser, name.c_str(), property);
                refused = true;
            }
        } else if (tag.parentId == kTagGroup) {
            pNamed->groups.insert(name);
            const RTS_HANDLE hGroup = UserDBGroupOpen(name.c_str(), &result);
            if (hGroup != RTS_INVALID_HANDLE && UserDBGroupGetProperty(hGroup, &property) == ERR_OK &&
                !GroupChangeable(name, property)) {
                WriteEntry(&call.writer, kTagGroup, name.c_str(), property);
                refused = true;
            }
        }
        return true;
    });
    return !refused;
}

// Every existing entry the request leaves out must be one that may be dropped.
bool OmissionsAllowed(Call& call, const Named& named) {
    bool refused = false;
    char name[kNameBuffer] = {};
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE u = UserDBGetFirst(&result); u != RTS_INVALID_HANDLE; u = UserDBGetNext(u, &result)) {
        RTS_UI32 size = sizeof(name), property = 0;
        if (UserDBGetName(u, name, &size) != ERR_OK || UserDBGetProperty(u, &property) != ERR_OK) continue;
        if (named.users.count(name) == 0 && !Has(property, USERDB_PROP_ONLINE_DROPPABLE)) {
            WriteEntry(&call.writer, kTagUser, name, property);
            refused = true;
        }
    }
    for (RTS_HANDLE g = UserDBGroupGetFirst(&result); g != RTS_INVALID_HANDLE; g = UserDBGroupGetNext(g, &result)) {
        RTS_UI32 size = sizeof(name), property = 0;
        if (UserDBGroupGetName(g, name, &size) != ERR_OK || UserDBGroupGetProperty(g, &property) != ERR_OK) continue;
        if (named.groups.count(name) == 0 && !Has(property, USERDB_PROP_ONLINE_DROPPABLE)) {
            WriteEntry(&call.writer, kTagGroup, name, property);
            refused = true;
        }
    }
    return !refused;
}

// A group of that name, made when missing.
RTS_HANDLE GroupNamed(const std::string& name, RTS_RESULT* pResult) {
    const RTS_HANDLE hGroup = UserDBGroupAdd(name.c_str(), pResult);
    if (*pResult == ERR_DUPLICATE) *pResult = ERR_OK;
    return hGroup;
}

// The new database from the request. After each child of a user or group the error of the last
// step that set one goes into the reply.
void Rebuild(Call& call) {
    RTS_HANDLE user = RTS_INVALID_HANDLE;
    RTS_HANDLE group = RTS_INVALID_HANDLE;
    bool inUser = false;
    RTS_UI32 activated = 1;
    RTS_RESULT error = ERR_OK;
    auto endUser = [&] {
        RTS_UI32 property = 0;
        if (inUser && activated == 1 && user != RTS_INVALID_HANDLE && UserDBGetProperty(user, &property) == ERR_OK) {
            UserDBSetProperty(user, property | USERDB_PROP_ACTIVATED);
        }
        inUser = false;
    };
    Walk(call.request, [&](const online::TagVisit& tag) {
        if (tag.depth == 0) {
            endUser();
            inUser = tag.id == kTagUser;
            if (inUser) {
                user = RTS_INVALID_HANDLE;
                activated = 1;
            }
            if (tag.id == kTagGroup) group = RTS_INVALID_HANDLE;
            return true;
        }
        if (tag.parent || tag.depth != 1 || (tag.parentId != kTagUser && tag.parentId != kTagGroup)) return true;
        std::string text;
        online::TextOf(tag, &text);
        RTS_UI32 value = 0;
        const bool hasValue = U32Of(tag, &value);
        if (tag.parentId == kTagUser) {
            switch (tag.id) {
                case kTagName:
                    user = UserDBAdd(text.c_str(), &error);
                    activated = 1;
                    break;
                case kTagProperty:
                    error = hasValue ? UserDBSetProperty(user, value) : ERR_PARAMETER;
                    break;
                case kTagPassword: {
                    RTS_UI32 size = static_cast<RTS_UI32>(text.size() + 1);
                    error = UserDBSetPasswordMD5(user, text.c_str(), &size);
                    break;
                }
                case kTagActivated:
                    if (hasValue) activated = value;
                    break;
                default:
                    break;
            }
        } else {
            switch (tag.id) {
                case kTagName:
                    group = GroupNamed(text, &error);
                    break;
                case kTagProperty:
                    error = hasValue ? UserDBGroupSetProperty(group, value) : ERR_PARAMETER;
                    break;
                case kTagMemberGroup: {
                    const RTS_HANDLE member = GroupNamed(text, &error);
                    if (error == ERR_OK) error = UserDBGroupAddMember(group, member);
                    break;
                }
                case kTagMemberUser: {
                    RTS_HANDLE member = UserDBOpen(text.c_str(), &error);
                    if (member == RTS_INVALID_HANDLE) member = UserDBAdd(text.c_str(), &error);
                    if (member != RTS_INVALID_HANDLE) error = UserDBGroupAddUser(group, member);
                    break;
                }
                default:
                    break;
            }
        }
        if (error != ERR_OK) WriteResult(&call.writer, error);
        return true;
    });
    endUser();
}

// Group "Administrator" exists and holds a user.
RTS_RESULT CheckAdminGroup() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hGroup = UserDBGroupOpen(USERDB_GROUP_ADMINISTRATOR, &result);
    const bool populated =
        hGroup != RTS_INVALID_HANDLE && UserDBGroupGetFirstUser(hGroup, &result) != RTS_INVALID_HANDLE;
    if (hGroup != RTS_INVALID_HANDLE) UserDBGroupClose(hGroup);
    if (populated) return ERR_OK;
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, ERR_OPERATION_DENIED, 0,
           "At least one user in Administrator group mandatory! Configured user management denied!");
    return ERR_OPERATION_DENIED;
}

// The requester must log in again when his login did not survive the new database.
void DropStaleSession(const Call& call) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    if (SessionLogin(call.sessionId, &hUser) != ERR_OK) return;
    LoginView view;
    if (ViewLogin(hUser, &view) == ERR_OK &&
        (view.state & (USERMGR_STATE_LOGGED_IN | USERMGR_STATE_PASSWORD_VERIFIED)) != 0) {
        return;
    }
    UserMgrRemoveSessionId(call.sessionId);
}

void LogStoreFailure(RTS_RESULT result) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, result, 0, "Storing user database failed");
}

}  // namespace

RTS_RESULT WriteUsers(Call& call) {
    const RTS_RESULT readable = CheckRequest(call.request);
    if (readable != ERR_OK) return readable;
    RTS_UI32 userMask = 0, groupMask = 0;
    UserDBIsConfigurable(&userMask, &groupMask);
    if (!Has(userMask, USERDB_PROP_ONLINE_CHANGE) || !Has(groupMask, USERDB_PROP_ONLINE_CHANGE)) {
        WriteResult(&call.writer, ERR_NOT_SUPPORTED);
        return ERR_OK;
    }

    Named named;
    const bool changeable = Validate(call, &named);
    if (named.users.empty() || named.groups.empty()) {
        LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, ERR_NO_OBJECT, 0,
               "Storing user database failed: No users and groups defined!");
        WriteResult(&call.writer, ERR_NO_OBJECT);
        return ERR_OK;
    }
    if (!changeable) return ERR_OK;

    // The files hold the state to come back to. Without them the old database could not come
    // back: nothing is changed then.
    RTS_RESULT result = StoreBoth();
    if (result != ERR_OK) {
        LogStoreFailure(result);
        WriteResult(&call.writer, result);
        return ERR_OK;
    }
    call.userDbChanged = 1;
    if (!OmissionsAllowed(call, named)) return ERR_OK;

    UserDBRightsRelease();
    UserDBRelease();
    Rebuild(call);

    result = CheckAdminGroup();
    if (result == ERR_OK) result = UserDBStore();
    if (result != ERR_OK) {
        // The database written above comes back: a database refused, or not stored, must not
        // reach the file with the next store that succeeds.
        UserDBRelease();
        UserDBLoad();
    }
    ResyncUsers(1);
    DropStaleSession(call);
    // The rights' group entries resolve against the groups as they are now.
    // An empty tree has no file: nothing to load, nothing to write.
    const RTS_RESULT rights = UserDBRightsLoad();
    if (result == ERR_OK && rights != ERR_NO_OBJECT) result = rights;
    if (result == ERR_OK && rights == ERR_OK) result = UserDBRightsStore();

    if (result != ERR_OK) {
        LogStoreFailure(result);
        WriteResult(&call.writer, result);
    } else {
        LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_INFO, ERR_OK, 0, "User database stored successfully");
    }
    return ERR_OK;
}

}  // namespace usermgr::service
