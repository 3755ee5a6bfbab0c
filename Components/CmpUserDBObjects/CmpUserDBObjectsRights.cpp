// The effective rights of a user on an object path.
#include "CmpUserDBObjectsInternal.h"

#include "CmpUserDBItf.h"

#include <cstring>

using namespace userdbobj;

namespace {

constexpr const char* kDeviceObject = "Device";

// Whether a group that gives all rights ("Administrator", "Owner") has the user as a direct member.
bool MemberOfAllRightsGroup(RTS_HANDLE hUser) {
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE group = UserDBGetFirstGroup(hUser, &result); group != RTS_INVALID_HANDLE;
         group = UserDBGetNextGroup(hUser, group, &result)) {
        char name[USERDB_MAX_NAME_LEN + 1] = {};
        RTS_UI32 size = sizeof(name);
        if (UserDBGroupGetName(group, name, &size) != ERR_OK) continue;
        if (std::strcmp(name, USERDB_GROUP_ADMINISTRATOR) == 0 || std::strcmp(name, USERDB_GROUP_OWNER) == 0) return true;
    }
    return false;
}

// Granted and denied bits of one side (the user's groups, or "Everyone"), decided object by
// object from the nearest one outward: a bit is decided at the first object where it is granted
// or denied, and there a grant beats a denial.
struct Decision {
    RTS_UI32 grantedSeen = 0;
    RTS_UI32 deniedSeen = 0;
    RTS_UI32 decided = 0;
    RTS_UI32 granted = 0;
    RTS_UI32 denied = 0;

    void Add(const Entry& entry) {
        grantedSeen |= entry.rights;
        deniedSeen |= entry.denied;
    }
    void DecideAtThisObject() {
        const RTS_UI32 open = ~decided;
        granted |= grantedSeen & open;
        denied |= deniedSeen & ~grantedSeen & open;
        decided |= (grantedSeen | deniedSeen) & open;
    }
};

}  // namespace

RTS_RESULT UserDBObjectGetRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32* pulRights, RTS_UI32* pulDeniedRights) {
    if (pszObject == nullptr || hUser == RTS_INVALID_HANDLE || pulRights == nullptr || pulDeniedRights == nullptr) {
        return ERR_PARAMETER;
    }
    RTS_UI32 property = 0;
    const RTS_RESULT userResult = UserDBGetProperty(hUser, &property);
    if (userResult != ERR_OK) return userResult;
    if ((property & USERDB_PROP_ACTIVATED) == 0) {
        // Until the initial password is replaced, the user may only look at the device.
        const bool device = std::strcmp(pszObject, kDeviceObject) == 0;
        *pulRights = device ? RIGHT_VIEW : 0;
        *pulDeniedRights = device ? ~RIGHT_VIEW : USERDB_RIGHTS_ALL;
        return ERR_OK;
    }
    if (MemberOfAllRightsGroup(hUser)) {
        *pulRights = USERDB_RIGHTS_ALL;
        *pulDeniedRights = 0;
        return ERR_OK;
    }
    if (!Ready()) return ERR_NOT_INITIALIZED;
    const RTS_HANDLE everyone = UserDBGroupOpen(USERDB_GROUP_EVERYONE, nullptr);

    Guard guard;
    RTS_RESULT result = ERR_OK;
    Object* start = Find(nullptr, pszObject, &result);
    if (start == nullptr) start = FindNearest(nullptr, pszObject, &result);
    if (start == nullptr) {
        if (!S().active.load()) {
            *pulRights = USERDB_RIGHTS_ALL;
            *pulDeniedRights = 0;
            return ERR_OK;
        }
        // Nothing decides on a path without any object: neither granted nor denied.
        *pulRights = 0;
        *pulDeniedRights = 0;
        return result;
    }
    Decision groups, all;
    for (const Object* object = start; object != nullptr; object = object->parent) {
        for (const Entry* entry = object->entriesHead; entry != nullptr; entry = entry->next) {
            if (UserDBGroupHasUser(entry->group, hUser) != ERR_OK) continue;
            (entry->group == everyone ? all : groups).Add(*entry);
        }
        groups.DecideAtThisObject();
        all.DecideAtThisObject();
    }
    // "Everyone" decides what the user's own groups left open on the whole path.
    const RTS_UI32 open = ~groups.decided;
    const RTS_UI32 granted = groups.granted | (all.granted & open);
    const RTS_UI32 denied = groups.denied | (all.denied & open);
    *pulRights = granted & start->usedRights;
    *pulDeniedRights = denied | ~start->usedRights;
    return ERR_OK;
}

RTS_RESULT UserDBObjectHasRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRequestedRights) {
    if (pszObject == nullptr || hUser == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    RTS_UI32 granted = 0;
    RTS_UI32 denied = 0;
    const RTS_RESULT result = UserDBObjectGetRights(pszObject, hUser, &granted, &denied);
    if (result != ERR_OK) return result;
    if ((granted & ulRequestedRights) == ulRequestedRights) return ERR_OK;
    return (denied & ulRequestedRights) != 0 ? ERR_ACCESS_DENIED : ERR_FAILED;
}
