// The application manager's part of the rights tree and the access check every service of the
// group makes.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Room for "Device.PlcLogic", an application name, a sub-object and the dots between; a path
// that would not fit is refused rather than checked cut short (a cut path names another object).
using ObjectPath = std::array<char, 200>;

bool Fits(int written, const ObjectPath& path) {
    return written >= 0 && static_cast<size_t>(written) < path.size();
}

bool ApplicationObject(const ApplicationRecord* pApp, ObjectPath* pPath) {
    return Fits(snprintf(pPath->data(), pPath->size(), "%s.%s", APP_OBJECT_PLCLOGIC, pApp->szName), *pPath);
}

bool CModuleObject(const ApplicationRecord* pApp, ObjectPath* pPath) {
    return Fits(snprintf(pPath->data(), pPath->size(), "%s.%s.%s", APP_OBJECT_PLCLOGIC, pApp->szName,
                         APP_OBJECT_CMODULE_INTEGRATION),
                *pPath);
}

// Adds the object and sets the rights it uses: the add's result.
RTS_RESULT AddObject(const char* pszPath, RTS_UI32 ulUsedRights) {
    const app::Imports& imp = app::Imp();
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hObject = imp.userObjectAdd(pszPath, &result);
    if (hObject == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    if (imp.userObjectSetUsedRights != nullptr) imp.userObjectSetUsedRights(hObject, ulUsedRights);
    return ERR_OK;
}

void RemoveObject(const char* pszPath) {
    const app::Imports& imp = app::Imp();
    if (imp.userObjectOpen == nullptr || imp.userObjectRemove == nullptr) return;
    const RTS_HANDLE hObject = imp.userObjectOpen(pszPath, nullptr);
    if (hObject != RTS_INVALID_HANDLE) imp.userObjectRemove(hObject);
}

// Whether another application on the list has its object below this one's: its name is this
// one's, a dot and more. Compared as the tree compares paths (exactly); a record being deleted is
// off the list.
bool HoldsAnotherApplication(const ApplicationRecord* pApp) {
    const RTS_SIZE length = strlen(pApp->szName);
    if (length == 0) return false;
    return app::FindInList([pApp, length](ApplicationRecord* p) {
               return p != pApp && strncmp(p->szName, pApp->szName, length) == 0 && p->szName[length] == '.';
           }) != nullptr;
}

constexpr RTS_UI32 kAllApplicationRights = APP_RIGHT_VIEW | APP_RIGHT_MODIFY | APP_RIGHT_EXECUTE | APP_RIGHT_CREATE_DELETE;

}  // namespace

namespace app {

RTS_RESULT RightsCreateComponentObjects() {
    if (Imp().userObjectAdd == nullptr) return ERR_OK;
    const RTS_RESULT plcLogic = AddObject(APP_OBJECT_PLCLOGIC, kAllApplicationRights);
    const RTS_RESULT backup = AddObject(APP_OBJECT_BACKUP_RESTORE, APP_RIGHT_VIEW | APP_RIGHT_MODIFY);
    return plcLogic == ERR_OK && backup == ERR_OK ? ERR_OK : ERR_FAILED;
}

bool RightsObjectOwnName(const char* pszName) {
    const RTS_SIZE child = strlen(APP_OBJECT_CMODULE_INTEGRATION);
    for (const char* element = strchr(pszName, '.'); element != nullptr; element = strchr(element, '.')) {
        if (*element == '.') ++element;
        const char* end = strchr(element, '.');
        const RTS_SIZE length = end != nullptr ? static_cast<RTS_SIZE>(end - element) : strlen(element);
        if (length == child && CMUtlStrNICmp(element, APP_OBJECT_CMODULE_INTEGRATION, child) == 0) return false;
    }
    return true;
}

RTS_RESULT RightsCreateObjects(ApplicationRecord* pApp) {
    if (Imp().userObjectAdd == nullptr) return ERR_OK;
    ObjectPath path{};
    if (!ApplicationObject(pApp, &path)) return ERR_PARAMETER;
    RTS_RESULT result = AddObject(path.data(), kAllApplicationRights);
    if (result != ERR_OK) return result;
    if (!CModuleObject(pApp, &path)) return ERR_PARAMETER;
    return AddObject(path.data(), APP_RIGHT_MODIFY);
}

void RightsDeleteObjects(ApplicationRecord* pApp) {
    ObjectPath path{};
    if (CModuleObject(pApp, &path)) RemoveObject(path.data());
    // The object goes with its subtree, where a live application named "<name>.<more>" has its
    // own objects and what was configured on them: the object stays for it.
    if (HoldsAnotherApplication(pApp)) {
        Log(LOG_INFO, ERR_OK, 0,
            "Application [<app>%s</app>]: its rights object stays, another application's objects lie below it",
            pApp->szName);
        return;
    }
    if (ApplicationObject(pApp, &path)) RemoveObject(path.data());
}

}  // namespace app

using namespace app;

RTS_RESULT AppHasAccessRights(const char* pszApplication, const char* pszSubObject, RTS_UI32 ulRights,
                              RTS_UI32 ulSessionId, BTagWriter* pWriter) {
    const Imports& imp = Imp();
    if (imp.userHasAccessRights == nullptr) return ERR_OK;
    const bool hasApplication = pszApplication != nullptr;
    const bool hasSubObject = pszSubObject != nullptr && pszSubObject[0] != '\0';
    ObjectPath path{};
    int written = 0;
    if (hasApplication && hasSubObject) {
        written = snprintf(path.data(), path.size(), "%s.%s.%s", APP_OBJECT_PLCLOGIC, pszApplication, pszSubObject);
    } else if (hasApplication) {
        written = snprintf(path.data(), path.size(), "%s.%s", APP_OBJECT_PLCLOGIC, pszApplication);
    } else if (hasSubObject) {
        written = snprintf(path.data(), path.size(), "%s", pszSubObject);
    } else {
        written = snprintf(path.data(), path.size(), "%s", APP_OBJECT_PLCLOGIC);
    }
    const RTS_RESULT result = Fits(written, path) ? imp.userHasAccessRights(path.data(), ulSessionId, ulRights)
                                                  : ERR_PARAMETER;
    if (result == ERR_OK) return ERR_OK;
    if (pWriter != nullptr && imp.userAddOnlineAccessError != nullptr && RestartWriter(pWriter) == ERR_OK) {
        imp.userAddOnlineAccessError(pWriter, result, path.data(), ulRights, ulSessionId);
    }
    return result;
}
