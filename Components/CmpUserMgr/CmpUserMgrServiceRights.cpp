// Services 3 and 4 of the user-management group: the rights database listed object by object
// (a listing that does not fit resumes at the object it names), and replaced as a whole tree.
#include "CmpUserMgrService.h"

#include "CmpLogItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace usermgr::service {

namespace {

// Room kept behind a name for the tags that follow it in its object and for the tags that cut
// the listing, so that a cut always fits.
constexpr RTS_UI32 kRoomBehindName = 18 + 48;

bool RoomFor(BTagWriter* w, const char* pszName) {
    return BTagWriterGetAvailableBuffer(w) >= strlen(pszName) + kRoomBehindName;
}

// Closes the object's tag with the result 27 and the id to resume at.
RTS_RESULT CutListing(BTagWriter* w, RTS_UI32 ulObjectId) {
    WriteResult(w, ERR_ENTRIES_REMAINING);
    online::WriteU32Tag(w, kTagContinuation, ulObjectId);
    BTagWriterEndTag(w, kTagObject);
    return ERR_ENTRIES_REMAINING;
}

// The object's own tag: 0x83 { 0x03, 0x0A, 0x0B, 0x0E, 0x04, 0x82 { 0x03, 0x08, 0x09 }... }.
RTS_RESULT WriteObjectTag(BTagWriter* w, RTS_HANDLE hObject, RTS_UI32 id, RTS_UI32 parentId) {
    char name[USERDBOBJ_MAX_PATH_LEN + 1] = {};
    RTS_UI32 size = sizeof(name);
    UserDBObjectGetName(hObject, name, &size);
    RTS_UI32 usedRights = 0xFFFFFFFFu, properties = 0;
    if (UserDBObjectGetUsedRights(hObject, &usedRights) != ERR_OK) usedRights = 0xFFFFFFFFu;
    UserDBObjectGetProperties(hObject, &properties);

    BTagWriterStartTag(w, kTagObject, BTAG_ALIGN_4_0, 0);
    if (!RoomFor(w, name)) return CutListing(w, id);
    WriteText(w, kTagName, name);
    online::WriteU32Tag(w, kTagObjectId, id);
    online::WriteU32Tag(w, kTagParentId, parentId);
    if (usedRights != 0xFFFFFFFFu) online::WriteU32Tag(w, kTagUsedRights, usedRights);
    if (properties != 0) online::WriteU32Tag(w, kTagProperty, properties);
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE g = UserDBObjectGetFirstGroup(hObject, &result); g != RTS_INVALID_HANDLE;
         g = UserDBObjectGetNextGroup(hObject, g, &result)) {
        char group[kNameBuffer] = {};
        RTS_UI32 groupSize = sizeof(group), rights = 0, denied = 0;
        if (UserDBGroupGetName(g, group, &groupSize) != ERR_OK) continue;
        UserDBObjectGetGroupRights(hObject, g, &rights, &denied);
        if (!RoomFor(w, group)) return CutListing(w, id);
        BTagWriterStartTag(w, kTagGroup, BTAG_ALIGN_4_0, 0);
        WriteText(w, kTagName, group);
        online::WriteU32Tag(w, kTagRights, rights);
        online::WriteU32Tag(w, kTagDenied, denied);
        BTagWriterEndTag(w, kTagGroup);
    }
    BTagWriterEndTag(w, kTagObject);
    return ERR_OK;
}

// The object and its subtree. *pContinuation is the id to resume at; kNoParent once everything
// from here on is written. Symbol-set objects are left out with their subtrees.
RTS_RESULT WriteRightsObject(BTagWriter* w, RTS_HANDLE hObject, RTS_UI32 parentId, RTS_UI32* pContinuation) {
    RTS_UI32 id = 0, properties = 0;
    UserDBObjectGetID(hObject, &id);
    UserDBObjectGetProperties(hObject, &properties);
    if ((properties & USERDBOBJ_PROP_SYMBOL_SET) != 0) return ERR_OK;
    if (*pContinuation == kNoParent || *pContinuation == id) {
        *pContinuation = kNoParent;
        const RTS_RESULT result = WriteObjectTag(w, hObject, id, parentId);
        if (result != ERR_OK) return result;
    }
    RTS_RESULT walked = ERR_OK;
    for (RTS_HANDLE child = UserDBObjectGetFirstChild(hObject, &walked); child != RTS_INVALID_HANDLE;
         child = UserDBObjectGetNextChild(hObject, child, &walked)) {
        const RTS_RESULT result = WriteRightsObject(w, child, id, pContinuation);
        if (result != ERR_OK) return result;
    }
    return ERR_OK;
}

// Every object loses its group entries and gets id 0.
void ClearTree() {
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE o = UserDBObjectGetFirst(&result); o != RTS_INVALID_HANDLE; o = UserDBObjectGetNext(o, &result)) {
        std::vector<RTS_HANDLE> groups;
        RTS_RESULT walked = ERR_OK;
        for (RTS_HANDLE g = UserDBObjectGetFirstGroup(o, &walked); g != RTS_INVALID_HANDLE;
             g = UserDBObjectGetNextGroup(o, g, &walked)) {
            groups.push_back(g);
        }
        for (RTS_HANDLE g : groups) UserDBObjectRemoveGroup(o, g);
        UserDBObjectSetID(o, 0);
    }
}

// The tree of the request. An object is made at its parent-id tag, so its name and id come
// first; the parent is an object this request made (none: the top level). *pMadeGroups gets the
// groups the request named that did not exist.
void BuildTree(Call& call, std::vector<RTS_HANDLE>* pMadeGroups) {
    std::map<RTS_UI32, RTS_HANDLE> made;
    std::string name;
    RTS_UI32 id = 0;
    RTS_HANDLE object = RTS_INVALID_HANDLE;
    RTS_HANDLE group = RTS_INVALID_HANDLE;
    RTS_RESULT error = ERR_OK;
    Walk(call.request, [&](const online::TagVisit& tag) {
        if (tag.depth == 0) {
            if (tag.id == kTagObject) {
                name.clear();
                id = 0;
                object = RTS_INVALID_HANDLE;
            }
            return true;
        }
        const bool inObject = tag.depth == 1 && tag.parentId == kTagObject;
        const bool inEntry = tag.depth == 2 && tag.parentId == kTagGroup;
        if (tag.parent) {
            if (inObject && tag.id == kTagGroup) group = RTS_INVALID_HANDLE;
            return true;
        }
        if (!inObject && !inEntry) return true;
        RTS_UI32 value = 0;
        const bool hasValue = U32Of(tag, &value);
        std::string text;
        online::TextOf(tag, &text);
        if (inObject) {
            if (tag.id == kTagName) {
                name = text;
            } else if (tag.id == kTagObjectId && hasValue) {
                id = value;
            } else if (tag.id == kTagParentId && hasValue) {
                const auto parent = made.find(value);
                const RTS_HANDLE hParent =
                    value == kNoParent || parent == made.end() ? RTS_INVALID_HANDLE : parent->second;
                object = UserDBObjectAddChild(hParent, name.c_str(), &error);
                if (object != RTS_INVALID_HANDLE) {
                    UserDBObjectSetID(object, id);
                    UserDBObjectSetUsedRights(object, 0);
                    made[id] = object;
                }
            }
        } else if (tag.id == kTagName) {
            group = UserDBGroupAdd(text.c_str(), &error);
            if (error == ERR_OK) pMadeGroups->push_back(group);
            if (error == ERR_DUPLICATE) error = ERR_OK;
            if (error == ERR_OK) error = UserDBObjectAddGroup(object, group);
        } else if (tag.id == kTagRights) {
            error = hasValue ? UserDBObjectSetGroupRights(object, group, value) : ERR_PARAMETER;
        } else if (tag.id == kTagDenied) {
            error = hasValue ? UserDBObjectSetGroupDeniedRights(object, group, value) : ERR_PARAMETER;
        }
        if (error != ERR_OK) WriteResult(&call.writer, error);
        return true;
    });
}

void Renumber() {
    RTS_RESULT result = ERR_OK;
    RTS_UI32 id = 0;
    for (RTS_HANDLE o = UserDBObjectGetFirst(&result); o != RTS_INVALID_HANDLE; o = UserDBObjectGetNext(o, &result)) {
        UserDBObjectSetID(o, id++);
    }
}

void LogRightsFailure(RTS_RESULT result) {
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_ERROR, result, 0, "Storing user rights database failed");
}

}  // namespace

void ReadRights(Call& call) {
    RTS_UI32 continuation = kNoParent;
    Walk(call.request, [&continuation](const online::TagVisit& tag) {
        if (tag.id == kTagContinuation) U32Of(tag, &continuation);
        return true;
    });
    RTS_RESULT walked = ERR_OK;
    for (RTS_HANDLE o = UserDBObjectGetFirstChild(RTS_INVALID_HANDLE, &walked); o != RTS_INVALID_HANDLE;
         o = UserDBObjectGetNextChild(RTS_INVALID_HANDLE, o, &walked)) {
        if (WriteRightsObject(&call.writer, o, kNoParent, &continuation) != ERR_OK) return;
    }
}

RTS_RESULT WriteRights(Call& call) {
    const RTS_RESULT readable = CheckRequest(call.request);
    if (readable != ERR_OK) return readable;
    // The files hold the state to come back to; without them nothing is changed.
    RTS_RESULT result = StoreBoth();
    if (result != ERR_OK) {
        LogRightsFailure(result);
        WriteResult(&call.writer, result);
        return ERR_OK;
    }
    call.rightsDbChanged = 1;
    ClearTree();
    std::vector<RTS_HANDLE> madeGroups;
    BuildTree(call, &madeGroups);
    Renumber();
    // Groups the request made are stored first: rights that name a group the user file does not
    // hold lose it at the next start. Groups that cannot be stored go again with the rights.
    const RTS_RESULT groups = madeGroups.empty() ? ERR_OK : UserDBStore();
    if (groups != ERR_OK) {
        for (RTS_HANDLE group : madeGroups) UserDBGroupRemove(group);
    }
    result = groups == ERR_OK ? UserDBRightsStore() : groups;
    if (result != ERR_OK) {
        LogRightsFailure(result);
        UserDBRightsRelease();
        UserDBRightsLoad();
        WriteResult(&call.writer, result);
        return ERR_OK;
    }
    LogAdd(STD_LOGGER, CMPID_CmpUserMgr, LOG_INFO, ERR_OK, 0, "User rights database stored successfully");
    return ERR_OK;
}

}  // namespace usermgr::service
