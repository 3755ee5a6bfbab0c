// The user-management service group: the handler with its access checks, the read of the user
// database, and the services that add and remove one user and change the own password.
//
// Requests of the group arrive on the threads of the channels that carry them. Every service
// runs under one lock of the group: a write replaces whole databases, and a second request must
// find either the old or the new ones.
#include "CmpUserMgrService.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace usermgr {

std::mutex& DatabaseChangeLock() {
    static std::mutex lock;
    return lock;
}

void PostChanged(RTS_UI32 userDbChanged, RTS_UI32 rightsDbChanged) {
    const RTS_HANDLE hEvent = S().hChanged.load();
    if (hEvent == RTS_INVALID_HANDLE) return;
    UserMgmtChangedParameter parameter{userDbChanged, rightsDbChanged};
    EventPost2(hEvent, USERMGR_EVTPARAMID_USER_MGMT_CHANGED, USERMGR_EVTVERSION_USER_MGMT_CHANGED, &parameter);
}

}  // namespace usermgr

namespace usermgr::service {

namespace {

bool IsText(RTS_UI32 id) {
    return id == kTagName || id == kTagPassword || id == kTagMemberGroup || id == kTagMemberUser;
}

// The request of services 5, 6 and 7: the data tags of the user parent.
struct FlatUser {
    bool haveName = false;
    bool havePassword = false;
    std::string name;
    std::string password;
    RTS_UI32 property = kDefaultProperty;
};

FlatUser ReadFlat(const Call& call) {
    FlatUser user;
    Walk(call.request, [&user](const online::TagVisit& tag) {
        if (tag.parent || tag.parentId != kTagUser) return true;
        if (tag.id == kTagName) user.haveName = online::TextOf(tag, &user.name);
        if (tag.id == kTagPassword) user.havePassword = online::TextOf(tag, &user.password);
        if (tag.id == kTagProperty) U32Of(tag, &user.property);
        return true;
    });
    return user;
}

void WriteAccessError(Call& call, RTS_RESULT refusal, RTS_UI32 ulRights) {
    UserMgrAddOnlineAccessError(&call.writer, refusal, USERMGR_ACCESS_OBJECT, ulRights, call.sessionId);
}

RTS_RESULT NameOf(RTS_HANDLE h, RTS_RESULT (*get)(RTS_HANDLE, char*, RTS_UI32*), char (&name)[kNameBuffer]) {
    RTS_UI32 size = sizeof(name);
    return get(h, name, &size);
}

// 0x81 { 0x03 name, 0x05 digest (only when sent), 0x04 property } for every user but "Anonymous".
void ListUsers(BTagWriter* w, RTS_HANDLE hAnonymous, bool withDigests) {
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE u = UserDBGetFirst(&result); u != RTS_INVALID_HANDLE; u = UserDBGetNext(u, &result)) {
        if (u == hAnonymous) continue;
        BTagWriterStartTag(w, kTagUser, BTAG_ALIGN_4_0, 0);
        char name[kNameBuffer] = {};
        if (NameOf(u, UserDBGetName, name) == ERR_OK) WriteText(w, kTagName, name);
        char digest[USERDB_MD5_SIZE] = {};
        RTS_UI32 digestSize = sizeof(digest);
        if (withDigests && UserDBGetPasswordMD5(u, digest, &digestSize) == ERR_OK) {
            digest[USERDB_MD5_SIZE - 1] = '\0';
            WriteText(w, kTagPassword, digest);
        }
        RTS_UI32 property = 0;
        if (UserDBGetProperty(u, &property) == ERR_OK) online::WriteU32Tag(w, kTagProperty, property);
        BTagWriterEndTag(w, kTagUser);
    }
}

// 0x82 { 0x03 name, 0x04 property, 0x07 every user but "Anonymous", 0x06 every member group }.
void ListGroups(BTagWriter* w, RTS_HANDLE hAnonymous) {
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = UserDBGroupGetFirst(&result); g != RTS_INVALID_HANDLE; g = UserDBGroupGetNext(g, &result)) {
        BTagWriterStartTag(w, kTagGroup, BTAG_ALIGN_4_0, 0);
        char name[kNameBuffer] = {};
        if (NameOf(g, UserDBGroupGetName, name) == ERR_OK) WriteText(w, kTagName, name);
        RTS_UI32 property = 0;
        if (UserDBGroupGetProperty(g, &property) == ERR_OK) online::WriteU32Tag(w, kTagProperty, property);
        RTS_RESULT walked = ERR_OK;
        for (RTS_HANDLE u = UserDBGroupGetFirstUser(g, &walked); u != RTS_INVALID_HANDLE;
             u = UserDBGroupGetNextUser(g, u, &walked)) {
            if (u != hAnonymous && NameOf(u, UserDBGetName, name) == ERR_OK) WriteText(w, kTagMemberUser, name);
        }
        for (RTS_HANDLE m = UserDBGroupGetFirstMember(g, &walked); m != RTS_INVALID_HANDLE;
             m = UserDBGroupGetNextMember(g, m, &walked)) {
            if (NameOf(m, UserDBGroupGetName, name) == ERR_OK) WriteText(w, kTagMemberGroup, name);
        }
        BTagWriterEndTag(w, kTagGroup);
    }
}

// The requester's own entry in front of a refused read.
void WriteOwnEntry(Call& call) {
    const RTS_HANDLE hUser = RequesterOf(call);
    if (hUser == RTS_INVALID_HANDLE) return;
    char name[kNameBuffer] = {};
    RTS_UI32 property = 0;
    if (NameOf(hUser, UserDBGetName, name) != ERR_OK || UserDBGetProperty(hUser, &property) != ERR_OK) return;
    WriteEntry(&call.writer, kTagUser, name, property);
}

// The right a service asks first (services 1 to 4), 0 for the others.
RTS_UI32 RequiredRight(RTS_UI16 serviceId) {
    switch (serviceId) {
        case kReadUsers:
        case kReadRights:
            return USERMGR_RIGHT_VIEW;
        case kWriteUsers:
        case kWriteRights:
            return USERMGR_RIGHT_MODIFY;
        default:
            return 0;
    }
}

RTS_RESULT Finish(Call& call) {
    RTS_UI32 size = 0;
    // A reply that overflowed cannot be parsed: the client gets an empty one instead.
    if (BTagWriterFinish(&call.writer, nullptr, &size) != ERR_OK) size = 0;
    return ServerFinishRequest(call.channel, call.reply.pData, size);
}

// What the user database holds of one user: enough to make the user again as it was.
struct UserCopy {
    std::string name;
    char digest[USERDB_MD5_SIZE] = {};  // all zero: no password was ever set
    RTS_UI32 property = 0;
    std::vector<std::string> groups;  // the groups that have the user
};

bool CopyOf(RTS_HANDLE hUser, UserCopy* pCopy) {
    char name[kNameBuffer] = {};
    RTS_UI32 digestSize = sizeof(pCopy->digest);
    if (NameOf(hUser, UserDBGetName, name) != ERR_OK || UserDBGetProperty(hUser, &pCopy->property) != ERR_OK ||
        UserDBGetPasswordMD5(hUser, pCopy->digest, &digestSize) != ERR_OK) {
        return false;
    }
    pCopy->name = name;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = UserDBGetFirstGroup(hUser, &result); g != RTS_INVALID_HANDLE;
         g = UserDBGetNextGroup(hUser, g, &result)) {
        if (NameOf(g, UserDBGroupGetName, name) == ERR_OK) pCopy->groups.emplace_back(name);
    }
    return true;
}

// Makes a removed user again, with password, property and groups (at the end of each list).
void Remake(const UserCopy& copy) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUser = UserDBAdd(copy.name.c_str(), &result);
    if (hUser == RTS_INVALID_HANDLE) return;
    if (copy.digest[0] != '\0') {
        RTS_UI32 size = USERDB_MD5_SIZE;
        UserDBSetPasswordMD5(hUser, copy.digest, &size);
    }
    UserDBSetProperty(hUser, copy.property);
    for (const std::string& group : copy.groups) UserDBGroupAddUser(UserDBGroupOpen(group.c_str(), &result), hUser);
    // A new user joins "Everyone"; this one was not there.
    if (std::find(copy.groups.begin(), copy.groups.end(), USERDB_GROUP_EVERYONE) == copy.groups.end()) {
        UserDBGroupRemoveUser(UserDBGroupOpen(USERDB_GROUP_EVERYONE, &result), hUser);
    }
}

// Services 5 to 7 change the user database alone, and their answer is whether that change is
// stored. The rights database is written behind it; this service did not change it, so a failure
// there (its writer logs it) leaves nothing of the change unstored.
RTS_RESULT StoreUserChange() {
    const RTS_RESULT result = UserDBStore();
    if (result == ERR_OK) UserDBRightsStore();
    return result;
}

// A change whose store failed is taken back: memory keeps what the file holds.
void LogNotStored(RTS_RESULT result, const std::string& user, const char* pszOutcome) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, result, 0,
           "User <user>%s</user> %s: the user database could not be written", user.c_str(), pszOutcome);
}

// Deletes the user manager's record of the user, which ends every login of the user.
void ForgetUser(const char* pszName) {
    State& s = S();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (UserRecord* u = s.users; u != nullptr; u = u->next) {
        if (std::strncmp(u->name, pszName, kNameSize) == 0) {
            DeleteUser(u);
            return;
        }
    }
}

}  // namespace

RTS_RESULT CheckRequest(DataUnit content) {
    bool texts = true;
    const RTS_RESULT result = Walk(content, [&texts](const online::TagVisit& tag) {
        std::string text;
        if (!tag.parent && IsText(tag.id) && !online::TextOf(tag, &text)) texts = false;
        return texts;
    });
    if (result != ERR_OK) return result;
    return texts ? ERR_OK : ERR_PARAMETER;
}

RTS_HANDLE RequesterOf(const Call& call) {
    RTS_HANDLE hUser = RTS_INVALID_HANDLE;
    if (SessionLogin(call.sessionId, &hUser) != ERR_OK) return RTS_INVALID_HANDLE;
    LoginView view;
    return ViewLogin(hUser, &view) == ERR_OK ? CheckedUserDB(view) : RTS_INVALID_HANDLE;
}

bool IsAnonymous(RTS_HANDLE hUserDB) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hAnonymous = UserDBOpen(USERDB_USER_ANONYMOUS, &result);
    return hAnonymous != RTS_INVALID_HANDLE && hAnonymous == hUserDB;
}

void WriteEntry(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszName, RTS_UI32 ulProperty) {
    BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    WriteText(pWriter, kTagName, pszName);
    online::WriteU32Tag(pWriter, kTagProperty, ulProperty);
    BTagWriterEndTag(pWriter, ulTagId);
}

RTS_RESULT StoreBoth() {
    const RTS_RESULT users = UserDBStore();
    const RTS_RESULT rights = UserDBRightsStore();
    if (users != ERR_OK) return users;
    // An empty tree is not written: nothing is lost.
    return rights == ERR_NO_OBJECT ? ERR_OK : rights;
}

void ReadUsers(Call& call) {
    RTS_UI32 userMask = 0, groupMask = 0;
    UserDBIsConfigurable(&userMask, &groupMask);
    online::WriteU32Tag(&call.writer, kTagUserMask, userMask);
    online::WriteU32Tag(&call.writer, kTagGroupMask, groupMask);
    // The digests go only to a session that may change the user management anyway.
    const bool withDigests =
        UserMgrHasAccessRights(USERMGR_ACCESS_OBJECT, call.sessionId, USERMGR_RIGHT_MODIFY) == ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hAnonymous = UserDBOpen(USERDB_USER_ANONYMOUS, &result);
    ListUsers(&call.writer, hAnonymous, withDigests);
    ListGroups(&call.writer, hAnonymous);
}

void AddUser(Call& call) {
    const FlatUser request = ReadFlat(call);
    const RTS_HANDLE hRequester = RequesterOf(call);
    if (hRequester == RTS_INVALID_HANDLE) {
        WriteResult(&call.writer, ERR_PARAMETER);
        return;
    }
    if (IsAnonymous(hRequester)) {
        WriteAccessError(call, ERR_ACCESS_DENIED, USERMGR_RIGHT_MODIFY);
        return;
    }
    const RTS_RESULT rights = UserMgrHasAccessRights(USERMGR_ACCESS_OBJECT, call.sessionId, USERMGR_RIGHT_MODIFY);
    if (rights != ERR_OK) {
        WriteAccessError(call, rights, USERMGR_RIGHT_MODIFY);
        return;
    }
    if (!request.haveName || !request.havePassword) {
        WriteResult(&call.writer, ERR_PARAMETER);
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUser = UserDBAdd(request.name.c_str(), &result);
    if (hUser == RTS_INVALID_HANDLE || result != ERR_OK) {
        WriteResult(&call.writer, result != ERR_OK ? result : ERR_FAILED);
        return;
    }
    const RTS_RESULT password = UserDBSetPassword(hUser, request.password.c_str());
    const RTS_RESULT property = UserDBSetProperty(hUser, request.property);
    result = password != ERR_OK ? password : property;
    RTS_RESULT opened = ERR_FAILED;
    const RTS_HANDLE hAdministrators = UserDBGroupOpen(USERDB_GROUP_ADMINISTRATOR, &opened);
    if (hAdministrators != RTS_INVALID_HANDLE) UserDBGroupAddUser(hAdministrators, hUser);
    // A configured user ends the password-less "Anonymous" and, once that is stored, every login of it.
    UserCopy anonymous;
    bool anonymousRemoved = false;
    if (request.name != USERDB_USER_ANONYMOUS) {
        const RTS_HANDLE hAnonymous = UserDBOpen(USERDB_USER_ANONYMOUS, &opened);
        anonymousRemoved = hAnonymous != RTS_INVALID_HANDLE && CopyOf(hAnonymous, &anonymous) &&
                           UserDBRemove(hAnonymous) == ERR_OK;
    }
    if (result == ERR_OK) {
        result = StoreUserChange();
        if (result != ERR_OK) LogNotStored(result, request.name, "not added");
    }
    if (result == ERR_OK) {
        if (anonymousRemoved) ForgetUser(USERDB_USER_ANONYMOUS);
        call.userDbChanged = 1;
    } else {
        // Nothing of it stays: the next store that succeeds must not write what was refused.
        if (anonymousRemoved) Remake(anonymous);
        if (hAdministrators != RTS_INVALID_HANDLE) UserDBGroupRemoveUser(hAdministrators, hUser);
        UserDBRemove(hUser);
        // The records of "Anonymous" name the user made again.
        if (anonymousRemoved) ResyncUsers(1);
    }
    if (hAdministrators != RTS_INVALID_HANDLE) UserDBGroupClose(hAdministrators);
    WriteResult(&call.writer, result);
}

void RemoveUser(Call& call) {
    const FlatUser request = ReadFlat(call);
    const RTS_HANDLE hRequester = RequesterOf(call);
    if (hRequester == RTS_INVALID_HANDLE || IsAnonymous(hRequester)) {
        WriteResult(&call.writer, hRequester == RTS_INVALID_HANDLE ? ERR_PARAMETER : ERR_ACCESS_DENIED);
        return;
    }
    const RTS_RESULT rights = UserMgrHasAccessRights(USERMGR_ACCESS_OBJECT, call.sessionId, USERMGR_RIGHT_MODIFY);
    if (rights != ERR_OK) {
        WriteAccessError(call, rights, USERMGR_RIGHT_MODIFY);
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hUser = UserDBOpen(request.haveName ? request.name.c_str() : nullptr, &result);
    UserCopy removed;
    if (hUser != RTS_INVALID_HANDLE && !CopyOf(hUser, &removed)) result = ERR_FAILED;
    if (hUser != RTS_INVALID_HANDLE && result == ERR_OK) {
        result = UserDBRemove(hUser);
        if (result == ERR_OK) {
            result = StoreUserChange();
            if (result == ERR_OK) {
                ForgetUser(request.name.c_str());
                call.userDbChanged = 1;
            } else {
                // The user stays, and so do the user's logins.
                Remake(removed);
                ResyncUsers(1);
                LogNotStored(result, request.name, "not removed");
            }
        }
    }
    WriteResult(&call.writer, result);
}

void ChangePassword(Call& call) {
    const FlatUser request = ReadFlat(call);
    const bool activate = (request.property & USERDB_PROP_ACTIVATED) != 0;
    const RTS_HANDLE hRequester = RequesterOf(call);
    UserCopy before;
    RTS_RESULT result = hRequester != RTS_INVALID_HANDLE && CopyOf(hRequester, &before) ? ERR_OK : ERR_PARAMETER;
    if (result == ERR_OK && (before.property & USERDB_PROP_MAY_CHANGE_PASSWORD) == 0) result = ERR_OPERATION_DENIED;
    if (result == ERR_OK && !request.havePassword) result = ERR_PARAMETER;
    if (result == ERR_OK) result = UserDBSetPassword(hRequester, request.password.c_str());
    if (result == ERR_OK) {
        if ((before.property & USERDB_PROP_ACTIVATED) == 0 && activate) {
            UserDBSetProperty(hRequester, before.property | USERDB_PROP_ACTIVATED);
        }
        result = StoreUserChange();
        if (result == ERR_OK) {
            call.userDbChanged = 1;
        } else {
            // The password that logged in goes on logging in.
            RTS_UI32 size = USERDB_MD5_SIZE;
            UserDBSetPasswordMD5(hRequester, before.digest, &size);
            UserDBSetProperty(hRequester, before.property);
            LogNotStored(result, before.name, "keeps the password");
        }
    }
    WriteResult(&call.writer, result);
}

}  // namespace usermgr::service

using namespace usermgr;
using namespace usermgr::service;

RTS_RESULT UserMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    const online::RequestHeader header = online::ReadHeader(pHeader);
    if (request.ulCount < header.contentSize) return ERR_PARAMETER;
    Call call;
    call.channel = ulChannelId;
    call.serviceId = header.serviceId;
    call.sessionId = header.sessionId;
    call.request = DataUnit{request.pData, header.contentSize};
    call.reply = reply;
    if (BTagWriterInit(&call.writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;

    if (const RTS_UI32 right = RequiredRight(call.serviceId); right != 0) {
        const RTS_RESULT refusal = UserMgrHasAccessRights(USERMGR_ACCESS_OBJECT, call.sessionId, right);
        if (refusal != ERR_OK) {
            if (call.serviceId == kReadUsers) WriteOwnEntry(call);
            WriteAccessError(call, refusal, right);
            Finish(call);
            return ERR_OK;
        }
    }
    if (call.serviceId < kReadUsers || call.serviceId > kChangePassword) return ERR_SERVICE_NOT_SUPPORTED;

    {
        std::lock_guard<std::mutex> one(DatabaseChangeLock());
        RTS_RESULT result = ERR_OK;
        switch (call.serviceId) {
            case kReadUsers: ReadUsers(call); break;
            case kWriteUsers: result = WriteUsers(call); break;
            case kReadRights: ReadRights(call); break;
            case kWriteRights: result = WriteRights(call); break;
            case kAddUser: AddUser(call); break;
            case kRemoveUser: RemoveUser(call); break;
            default: ChangePassword(call); break;
        }
        // A request that cannot be read is answered by the service layer with the reader's error.
        if (result != ERR_OK) return result;
    }
    Finish(call);
    if (call.userDbChanged != 0 || call.rightsDbChanged != 0) PostChanged(call.userDbChanged, call.rightsDbChanged);
    return ERR_OK;
}
