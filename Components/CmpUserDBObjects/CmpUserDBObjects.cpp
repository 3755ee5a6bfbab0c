// The component frame of CmpUserDBObjects: entry, the user-database functions it needs, hooks,
// the reset-to-origin callback and the export tables.
#include "CmpUserDBObjectsInternal.h"

#include "CMItf.h"
#include "CmpFrame.h"
#include "SysFileItf.h"

using namespace userdbobj;

namespace {

// Filled by the entry function and read by ImportFunctions and ExportFunctions, so the entry has
// to run before either of them.
cmpframe::CmLink s_cm;

// The user-database functions the tree works with: without any of them there are no groups to
// give rights to, and the import fails.
constexpr const char* kUserDBFunctions[] = {
    "UserDBGetFirstGroup", "UserDBGetNextGroup", "UserDBGetProperty", "UserDBGroupAdd",         "UserDBGroupClose",
    "UserDBGroupGetName",  "UserDBGroupHasUser", "UserDBGroupOpen",   "UserDBGroupSetProperty",
};

// Only checks that each function can be found; the pointers are dropped after the test. The first
// failure ends the loop and its code goes back to the caller, while a lookup that reports ERR_OK
// but gives a null pointer counts as ERR_NO_OBJECT.
RTS_RESULT ImportFunctions() {
    if (s_cm.record.CMGetAPI2 == nullptr) return ERR_NOT_INITIALIZED;
    for (const char* name : kUserDBFunctions) {
        RTS_VOID_FCTPTR function = nullptr;
        const RTS_RESULT result = s_cm.record.CMGetAPI2(name, &function, 0, 0, 0);
        if (result != ERR_OK) return result;
        if (function == nullptr) return ERR_NO_OBJECT;
    }
    return ERR_OK;
}

// The exit stages undo the init stages in reverse: the callback registered at CH_INIT3 goes at
// CH_EXIT3, the rights loaded at CH_INIT2 go at CH_EXIT2, and the storage from CH_INIT goes last.
// Keep these pairs together when moving a step, or a reset could reach rights that are already
// released.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            // The one stage whose result is passed on; the others report ERR_OK whatever their
            // calls return.
            return CreateStorage();
        case CH_INIT2:
            // Online file services never read or write the rights; a loaded file activates them.
            SysFileAddToBlacklist(USERDBOBJ_FILE_NAME);
            // The result is dropped, so a failed load does not stop the start of the component.
            UserDBRightsLoad();
            return ERR_OK;
        case CH_INIT3:
            // Registered after the load, and late enough for an event that its owner creates at
            // CH_INIT. The handle is kept in S() because CH_EXIT3 needs the same one to
            // unregister.
            userdbcommon::RegisterResetOrigin(S().hResetOrigin, &OnResetOrigin);
            return ERR_OK;
        case CH_EXIT3:
            userdbcommon::UnregisterResetOrigin(S().hResetOrigin, &OnResetOrigin);
            return ERR_OK;
        case CH_EXIT2:
            UserDBRightsRelease();
            return ERR_OK;
        case CH_EXIT:
            DeleteStorage();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Contains only the end row, so every function of this component is offered through the native
// table.
const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(UserDBObjectAdd, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectAdd2, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectAddChild, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectRemove, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectOpen, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectClose, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetFirst, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetNext, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetFirstChild, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetNextChild, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetFather, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetName, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetPath, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetProperties, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetUsedRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectSetUsedRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetID, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectSetID, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectAddGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectRemoveGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectSetGroupRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectSetGroupDeniedRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetGroupRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetFirstGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetNextGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectGetRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectHasRights, 0, 0),
    RTS_EXPORT_ROW(UserDBObjectsActivate, 0, 0),
    RTS_EXPORT_ROW(UserDBRightsLoad, 0, 0),
    RTS_EXPORT_ROW(UserDBRightsStore, 0, 0),
    RTS_EXPORT_ROW(UserDBRightsRelease, 0, 0),
    RTS_EXPORT_END,
};
// The extra 1 stands for the end row. Adding or removing an export breaks the build until the
// count is changed too.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 31 + 1, "the 31 functions of the access objects");

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpUserDBObjects; }

}  // namespace

// Stores the manager's record in s_cm and fills in this component's id and its four callbacks, in
// the order export, version, hook, import.
extern "C" RTS_RESULT CmpUserDBObjects__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpUserDBObjects, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
