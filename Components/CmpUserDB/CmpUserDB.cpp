// The component frame of CmpUserDB: entry, hooks, the reset-to-origin callback and the export
// tables.
#include "CmpUserDBInternal.h"

#include "CmpFrame.h"
#include "SysFileItf.h"

using namespace userdb;

namespace {

// Shared by ExportFunctions, which registers the tables through it, and by the entry function,
// which hands it to FillEntry.
cmpframe::CmLink s_cm;

// Runs the start-up steps in hook order and takes them back on exit. Hooks without a case answer
// ERR_OK, and only a failed CreateStorage is reported as an error.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            // The locks and pools must exist before LoadFile can put records into them.
            const RTS_RESULT result = CreateStorage();
            if (result != ERR_OK) return result;
            // Without a file the default database follows at CH_INIT_SYSTEM_TASKS.
            LoadFile();
            return ERR_OK;
        }
        case CH_INIT2:
            // Online file services never read or write the database.
            SysFileAddToBlacklist(USERDB_FILE_NAME);
            return ERR_OK;
        case CH_INIT3:
            // The event handle is kept in the shared state, where CH_EXIT3 finds it again.
            userdbcommon::RegisterResetOrigin(S().hResetOrigin, &OnResetOrigin);
            return ERR_OK;
        case CH_INIT_SYSTEM_TASKS:
            // Defaults are created only while nothing counts as loaded, so they are not mixed into
            // a database that came from the file.
            if (!S().loaded.load()) {
                UserDBCreateDefaultUsers();
                UserDBCreateDefaultRights();
            }
            return ERR_OK;
        case CH_INIT_FINISHED:
            // The user manager has applied its enforcement by now.
            WarnWhenOpen();
            return ERR_OK;
        case CH_EXIT3:
            // The callback goes before CH_EXIT deletes the storage it could otherwise still be
            // called on.
            userdbcommon::UnregisterResetOrigin(S().hResetOrigin, &OnResetOrigin);
            return ERR_OK;
        case CH_EXIT:
            // Release must come first: it removes the records through the locks and pools that
            // DeleteStorage destroys, and it frees the names, which are separate allocations
            // outside the pools.
            UserDBRelease();
            DeleteStorage();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Holds just the end marker: the functions are exported through the native table alone.
const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(UserDBLoad, 0, 0),
    RTS_EXPORT_ROW(UserDBStore, 0, 0),
    RTS_EXPORT_ROW(UserDBRelease, 0, 0),
    RTS_EXPORT_ROW(UserDBEnforce, 0, 0),
    RTS_EXPORT_ROW(UserDBIsConfigurable, 0, 0),
    RTS_EXPORT_ROW(UserDBAdd, 0, 0),
    RTS_EXPORT_ROW(UserDBRemove, 0, 0),
    RTS_EXPORT_ROW(UserDBOpen, 0, 0),
    RTS_EXPORT_ROW(UserDBClose, 0, 0),
    RTS_EXPORT_ROW(UserDBGetFirst, 0, 0),
    RTS_EXPORT_ROW(UserDBGetNext, 0, 0),
    RTS_EXPORT_ROW(UserDBGetName, 0, 0),
    RTS_EXPORT_ROW(UserDBGetProperty, 0, 0),
    RTS_EXPORT_ROW(UserDBSetProperty, 0, 0),
    RTS_EXPORT_ROW(UserDBSetPassword, 0, 0),
    RTS_EXPORT_ROW(UserDBSetPasswordMD5, 0, 0),
    RTS_EXPORT_ROW(UserDBGetPasswordMD5, 0, 0),
    RTS_EXPORT_ROW(UserDBCheckPassword, 0, 0),
    RTS_EXPORT_ROW(UserDBGetFirstGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBGetNextGroup, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupAdd, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupRemove, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupOpen, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupClose, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetFirst, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetNext, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetName, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetProperty, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupSetProperty, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupAddUser, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupRemoveUser, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupHasUser, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetFirstUser, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetNextUser, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupAddMember, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupRemoveMember, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupHasMember, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetFirstMember, 0, 0),
    RTS_EXPORT_ROW(UserDBGroupGetNextMember, 0, 0),
    RTS_EXPORT_END,
};
// The extra 1 is the end marker. Adding or dropping a row stops the build until the count here is
// changed too.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 39 + 1, "the 39 functions of the user database");

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpUserDB; }

}  // namespace

// C linkage keeps the name unmangled. The braces carry the component id and the three callbacks
// defined above.
extern "C" RTS_RESULT CmpUserDB__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpUserDB, ExportFunctions, GetVersion, HookFunction});
}
