/*
 * Registers four shell commands, two event callbacks and up to two API tables with the component
 * manager, and answers calls to them from the state held in P() and Commands(). PeerEntry picks
 * the tables, PeerExport registers them, and PeerHook attaches and detaches the commands and
 * events. Application handles are plain FakeApp pointers: AddApp puts them on the list in P(),
 * Remove moves them to a pool for reuse, and ClearApps frees them. Operations such as starting or
 * deleting leave a string in P().calls, in the order they arrive. The userManager and appManager
 * switches count only if set before PeerEntry runs.
 */
#include "ShellTestPeers.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sys/mman.h>

namespace shelltest {

Peers& P() {
    static Peers peers;
    return peers;
}

PeerCommands& Commands() {
    static PeerCommands commands;
    return commands;
}

namespace {

// A deque, because emplace_back leaves existing elements where they are; the FakeApp pointers on
// the list and in g_released stay valid while more are added.
std::deque<FakeApp> g_storage;
// Records of deleted applications, taken again by the next ones made (as the real pool does).
std::vector<FakeApp*> g_released;

// Compares addresses without reading through pApp, so a handle that is no longer on the list gives
// nullptr instead of an access to its record.
FakeApp* AppOf(void* pApp) {
    for (FakeApp* app : P().apps) {
        if (app == pApp) return app;
    }
    return nullptr;
}

std::string NameOf(void* pApp) { return AppOf(pApp) != nullptr ? AppOf(pApp)->head.szName : "?"; }

// --- the peer's commands ----------------------------------------------------------------------

PlcShellCommandParam* Param(EventParameter* p, const char* name) {
    // Gives nullptr when the event is for another command; each handler then returns without
    // output and without counting a run.
    auto* param = static_cast<PlcShellCommandParam*>(p->pParameter);
    return strcmp(param->pszCommand, name) == 0 ? param : nullptr;
}

void CmdCount(EventParameter* p) {
    PlcShellCommandParam* param = Param(p, "count");
    if (param == nullptr) return;
    const int run = ++Commands().runs;
    PlcShellAppend(("run " + std::to_string(run) + "\r\n").c_str(), param->ulPage);
}

void CmdText(EventParameter* p) {
    PlcShellCommandParam* param = Param(p, "text");
    if (param == nullptr) return;
    ++Commands().runs;
    const std::string& text = Commands().output;
    // Zero pieces counts as one, which keeps the division below defined.
    const size_t pieces = Commands().appendPieces == 0 ? 1 : Commands().appendPieces;
    // Rounded up, so the number of appends never exceeds the pieces asked for: 10 characters in 3
    // pieces give a step of 4 and appends of 4, 4 and 2. It can be fewer: 4 characters in 3 pieces
    // give a step of 2 and two appends. An empty text gives step 0, but the loop is then not
    // entered.
    const size_t step = (text.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < text.size(); at += step) PlcShellAppend(text.substr(at, step).c_str(), param->ulPage);
}

// Produces only the page asked for and claims three pages.
void CmdSkipper(EventParameter* p) {
    PlcShellCommandParam* param = Param(p, "skipper");
    if (param == nullptr) return;
    ++Commands().runs;
    PlcShellSkip(param->ulPage);
    // Fills one whole page with a single letter that tells the page number: page 0 is all 'A',
    // page 2 all 'C', and page 26 starts again at 'A'.
    PlcShellAppend(std::string(param->ulPageSize, static_cast<char>('A' + param->ulPage % 26)).c_str(), param->ulPage);
    PlcShellSetEof(3 * param->ulPageSize);
}

void CmdCrash(EventParameter* p) {
    PlcShellCommandParam* param = Param(p, "crash");
    if (param == nullptr) return;
    PlcShellAppend("before", param->ulPage);
    // The page is mapped without any access rights, so the write below faults at a valid mapping
    // of its own and damages no other memory. Being static, it is mapped once per process and
    // reused by later runs. The text appended before it is already out when the fault comes.
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

const PlcShellCommandEntry kPeerCommands[] = {
    {"count", "count\r\n\tCounts its runs.", CmdCount, 0},
    {"text", "text\r\n\tThe test's text.", CmdText, 0},
    {"skipper", "skipper\r\n\tOnly the page asked for.", CmdSkipper, 0},
    {"crash", "crash\r\n\tFaults.", CmdCrash, 0},
};

RTS_HANDLE g_filterEvent = RTS_INVALID_HANDLE;
RTS_HANDLE g_operationQuery = RTS_INVALID_HANDLE;

// Refuses the application manager's operations that the test lists, as a locked device does.
void RefuseOperations(EventParameter* pEventParam) {
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    // Only operations of CmpApp are looked at; queries for other components, or for operations not
    // in the set, pass through with the record untouched.
    if (query->CmpId == CMPID_CmpApp && P().refusedAppOperations.count(query->OperationId) != 0) {
        query->DisablingCmpId = kPeerCmpId;
        query->bDisabled = 1;
    }
}

void Filter(EventParameter* p) {
    auto* param = static_cast<PlcShellCommandEvent*>(p->pParameter);
    if (P().removeMem && strcmp(param->pEntry->Name, "mem") == 0) param->bRemove = 1;
}

// --- the user manager -------------------------------------------------------------------------

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32, RTS_UI32 ulRights) {
    // Only the shell's own object is known; another name gives ERR_FAILED, which differs from a
    // refusal.
    if (strcmp(pszObject, PLCSHELL_ACCESS_OBJECT) != 0) return ERR_FAILED;
    // Every requested bit must be granted: with 0x1 granted, a request for 0x3 leaves 0x1 after
    // the mask and is denied. A request for no rights succeeds.
    return (P().grantedRights & ulRights) == ulRights ? ERR_OK : ERR_ACCESS_DENIED;
}
// Only its address matters: it serves as the one non-null handle for every object added or opened.
int g_object = 0;
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
    P().objects.push_back(std::string("Add:") + pszObject);
    *pResult = ERR_OK;
    return &g_object;
}
RTS_HANDLE UserMgrObjectOpen(const char*, RTS_RESULT* pResult) {
    *pResult = ERR_OK;
    return &g_object;
}
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE) {
    P().objects.push_back("Remove");
    return ERR_OK;
}
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE, RTS_UI32 ulRights) {
    P().objects.push_back("Rights:" + std::to_string(ulRights));
    return ERR_OK;
}

// --- the application manager ------------------------------------------------------------------

RTS_UI32 AppGetNumOfApplications() { return static_cast<RTS_UI32>(P().apps.size()); }
void* AppGetApplicationByIndex(RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    const bool there = ulIndex < P().apps.size();
    *pResult = there ? ERR_OK : ERR_PARAMETER;
    return there ? P().apps[ulIndex] : nullptr;
}
void* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult) {
    for (FakeApp* app : P().apps) {
        const char* name = app->head.szName;
        const char* dot = strrchr(name, '.');
        // Matches the full name or the part after the last dot, so "Device.App" is found as
        // "Device.App" and as "App". With several matches the first on the list wins.
        if (CMUtlStrICmp(name, pszName) == 0 || (dot != nullptr && CMUtlStrICmp(dot + 1, pszName) == 0)) {
            *pResult = ERR_OK;
            return app;
        }
    }
    *pResult = ERR_PARAMETER;
    return nullptr;
}
void* AppGetFirstApp(RTS_RESULT* pResult) {
    *pResult = P().apps.empty() ? ERR_FAILED : ERR_OK;
    return P().apps.empty() ? nullptr : P().apps[0];
}
void* AppGetNextApp(void* pApp, RTS_RESULT* pResult) {
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty list. The last
    // application and an unknown handle both fall through to ERR_FAILED, which ends an iteration.
    for (size_t i = 0; i + 1 < P().apps.size(); ++i) {
        if (P().apps[i] == pApp) {
            *pResult = ERR_OK;
            return P().apps[i + 1];
        }
    }
    *pResult = ERR_FAILED;
    return nullptr;
}
void* AppGetApplicationByAreaAddress(void* pAddress, RTS_RESULT* pResult) {
    const auto* a = static_cast<const RTS_UI8*>(pAddress);
    for (FakeApp* app : P().apps) {
        for (const auto& area : app->areas) {
            // The end is exclusive: an area of 16 bytes covers offsets 0 to 15, and offset 16
            // belongs to it no more. Empty areas are skipped, as they have no bytes to point into.
            if (!area.empty() && a >= area.data() && a < area.data() + area.size()) {
                *pResult = ERR_OK;
                return app;
            }
        }
    }
    *pResult = ERR_FAILED;
    return nullptr;
}
RTS_RESULT AppGetAreaPointer2(void* pApp, RTS_UI16 usArea, RTS_UI8** ppArea, RTS_UI32* pulSize) {
    FakeApp* app = AppOf(pApp);
    // Two failures are kept apart: an unknown application or an area number above 9 is
    // ERR_PARAMETER and leaves the outputs alone, while a valid number without memory is
    // ERR_FAILED with a null pointer.
    if (app == nullptr || usArea > 9) return ERR_PARAMETER;
    if (usArea >= app->areas.size() || app->areas[usArea].empty()) {
        *ppArea = nullptr;
        return ERR_FAILED;
    }
    *ppArea = app->areas[usArea].data();
    if (pulSize != nullptr) *pulSize = static_cast<RTS_UI32>(app->areas[usArea].size());
    return ERR_OK;
}
RTS_UI32 AppGetState(void* pApp, RTS_RESULT* pResult) {
    FakeApp* app = AppOf(pApp);
    *pResult = app != nullptr ? ERR_OK : ERR_PARAMETER;
    return app != nullptr ? app->state : 0;
}
RTS_RESULT AppGetCodeGuid(void* pApp, RTS_GUID* pGuid) {
    *pGuid = AppOf(pApp)->head.CodeGuid;
    return ERR_OK;
}
RTS_RESULT AppGetDataGuid(void* pApp, RTS_GUID* pGuid) {
    *pGuid = AppOf(pApp)->head.DataGuid;
    return ERR_OK;
}
RTS_RESULT AppGetProjectInformation(void* pApp, shellapp::AppProjectInformation* pInfo) {
    FakeApp* app = AppOf(pApp);
    if (!app->hasProjectInfo) return ERR_FAILED;
    const std::string name = app->head.szName;
    CMUtlSafeStrCpy(pInfo->szProject, sizeof(pInfo->szProject), ("Project " + name).c_str());
    CMUtlSafeStrCpy(pInfo->szTitle, sizeof(pInfo->szTitle), "Title");
    CMUtlSafeStrCpy(pInfo->szVersion, sizeof(pInfo->szVersion), "1.2.3.4");
    CMUtlSafeStrCpy(pInfo->szAuthor, sizeof(pInfo->szAuthor), "Author");
    // A text that fills its field up to the last byte.
    memset(pInfo->szDescription, 'd', sizeof(pInfo->szDescription));
    return ERR_OK;
}
RTS_RESULT AppStartApplication2(void* pApp, RTS_UI32 ulReason) {
    P().calls.push_back("Start:" + NameOf(pApp) + ":" + std::to_string(ulReason));
    AppOf(pApp)->state = shellapp::APP_STATE_RUN;
    // The name "Broken" selects the failing result. The call has been recorded and the state set
    // to run by then, as for other names.
    return NameOf(pApp) == "Broken" ? ERR_FAILED : ERR_OK;
}
RTS_RESULT AppStopApplication(void* pApp, RTS_I32 iTimeout, RTS_UI32 ulReason) {
    P().calls.push_back("Stop:" + NameOf(pApp) + ":" + std::to_string(iTimeout) + ":" + std::to_string(ulReason));
    AppOf(pApp)->state = shellapp::APP_STATE_STOP;
    return ERR_OK;
}
RTS_RESULT AppReset(void* pApp, RTS_UI16 usKind, RTS_UI32 ulRequester) {
    // Records the call only; the state, areas and GUIDs of the application stay as they are.
    P().calls.push_back("Reset:" + NameOf(pApp) + ":" + std::to_string(usKind) + ":" + std::to_string(ulRequester));
    return ERR_OK;
}
RTS_RESULT AppSaveRetainAreas(void* pApp) {
    P().calls.push_back("Save:" + NameOf(pApp));
    return ERR_NOT_SUPPORTED;
}
// Takes the application and, first, its children off the list; their records are released.
bool Remove(FakeApp* app) {
    auto& apps = P().apps;
    // Searched by address before the record is touched, so deleting an application a second time
    // returns false and does not put it in g_released twice.
    if (std::find(apps.begin(), apps.end(), app) == apps.end()) return false;
    for (size_t i = 0; i < apps.size();) {
        // The index stays put after a removal because the list has closed up: with a parent at 0
        // and children at 1 and 2, removing the first child moves the second to 1. The recursion
        // takes a child's own children along before the child itself.
        if (apps[i]->head.pParent == &app->head && Remove(apps[i])) continue;
        ++i;
    }
    std::erase(apps, app);
    // The record is gone: its memory no longer holds the name.
    memset(app->head.szName, 0, sizeof(app->head.szName));
    app->head.pParent = nullptr;
    g_released.push_back(app);
    return true;
}
RTS_RESULT AppDeleteApplication(void* pApp, RTS_UI32 ulReason) {
    // The name has to be recorded before Remove, which wipes it and takes the handle off the list;
    // afterwards NameOf would give "?".
    P().calls.push_back("Delete:" + NameOf(pApp) + ":" + std::to_string(ulReason));
    return Remove(static_cast<FakeApp*>(pApp)) ? ERR_OK : ERR_PARAMETER;
}
RTS_RESULT AppLoadBootproject(const char* pszName, const char*) {
    P().calls.push_back(std::string("Load:") + pszName);
    // A test's function replaces the default completely: if it is set, no application is added
    // unless it does so itself.
    if (P().loadBootproject) return P().loadBootproject(pszName);
    AddApp(pszName);
    return ERR_OK;
}
RTS_RESULT AppLoadBootprojects() {
    P().calls.push_back("LoadAll");
    AddApp("Boot1");
    AddApp("Boot2");
    return ERR_OK;
}
RTS_RESULT AppStoreRetainsInFile(void* pApp, const char* pszFile) {
    P().calls.push_back("StoreRetains:" + NameOf(pApp) + ":" + pszFile);
    // Without a test function the call is recorded and succeeds, and no file is written.
    return P().storeRetains ? P().storeRetains(AppOf(pApp), pszFile) : ERR_OK;
}
RTS_RESULT AppRestoreRetainsFromFile2(void* pApp, const char* pszFile, RTS_UI32 bGenerateException) {
    P().calls.push_back("RestoreRetains:" + NameOf(pApp) + ":" + pszFile + ":" + std::to_string(bGenerateException));
    return P().restoreRetains ? P().restoreRetains(AppOf(pApp), pszFile) : ERR_OK;
}

// --- the component ----------------------------------------------------------------------------

#define PEER_ROW(fn) ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&fn), #fn, 0, 0}

// Copy of the record handed to PeerEntry, kept because PeerExport needs its CMRegisterAPI pointer
// after PeerEntry has returned.
ComponentEntryRecord g_record{};
// Lives at namespace scope since PeerExport passes on a pointer to its rows; changing the vector
// after registration could move them.
std::vector<ApiExportRow> g_exports;

RTS_RESULT PeerExport() { return g_record.CMRegisterAPI(g_exports.data(), nullptr, 0, kPeerCmpId); }

RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT3:
            for (const PlcShellCommandEntry& e : kPeerCommands) PlcShellRegister(e.Name, e.Help, e.pfHandler, e.Kind);
            g_filterEvent = EventOpen(PLCSHELL_EVT_COMMAND, CMPID_VarOvaVazav, nullptr);
            // Registered only if the event could be opened; otherwise the handle stays invalid and
            // the exit hook skips it too.
            if (g_filterEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_filterEvent, Filter, 0);
            g_operationQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
            if (g_operationQuery != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_operationQuery, RefuseOperations, 0);
            return ERR_OK;
        case CH_INIT_TASKS:
            if (P().initTasks) P().initTasks();
            return ERR_OK;
        case CH_EXIT3:
            // Runs while the peer's commands and callbacks are still registered, so the test's
            // function can release applications with the peer still in place.
            if (P().exit3) P().exit3();
            for (const PlcShellCommandEntry& e : kPeerCommands) PlcShellUnregister(e.pfHandler);
            if (g_filterEvent != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(g_filterEvent, Filter);
                EventClose(g_filterEvent);
            }
            // Reset so that a later start in the same process does not begin with a closed handle.
            g_filterEvent = RTS_INVALID_HANDLE;
            if (g_operationQuery != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(g_operationQuery, RefuseOperations);
                EventClose(g_operationQuery);
            }
            g_operationQuery = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_UI32 PeerVersion() { return 0x03050F00; }
RTS_RESULT PeerImport() { return ERR_OK; }

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    g_record = *pRecord;
    // Emptied first because the entry runs again with each start; rows from an earlier test would
    // otherwise remain on offer.
    g_exports.clear();
    if (P().userManager) {
        g_exports.insert(g_exports.end(), {PEER_ROW(UserMgrHasAccessRights), PEER_ROW(UserMgrObjectAdd),
                                           PEER_ROW(UserMgrObjectOpen), PEER_ROW(UserMgrObjectRemove),
                                           PEER_ROW(UserMgrObjectSetUsedRights)});
    }
    if (P().appManager) {
        g_exports.insert(g_exports.end(),
                         {PEER_ROW(AppGetNumOfApplications), PEER_ROW(AppGetApplicationByIndex),
                          PEER_ROW(AppFindApplicationByName), PEER_ROW(AppGetFirstApp), PEER_ROW(AppGetNextApp),
                          PEER_ROW(AppGetApplicationByAreaAddress), PEER_ROW(AppGetAreaPointer2), PEER_ROW(AppGetState),
                          PEER_ROW(AppGetCodeGuid), PEER_ROW(AppGetDataGuid), PEER_ROW(AppGetProjectInformation),
                          PEER_ROW(AppStartApplication2), PEER_ROW(AppStopApplication), PEER_ROW(AppReset),
                          PEER_ROW(AppSaveRetainAreas), PEER_ROW(AppDeleteApplication), PEER_ROW(AppLoadBootproject),
                          PEER_ROW(AppLoadBootprojects), PEER_ROW(AppStoreRetainsInFile),
                          PEER_ROW(AppRestoreRetainsFromFile2)});
    }
    // The null row ends the table, since PeerExport passes no row count.
    g_exports.push_back(ApiExportRow{nullptr, nullptr, 0, 0});
    pRecord->CmpId = kPeerCmpId;
    pRecord->ExportFunctions = PeerExport;
    pRecord->ImportFunctions = PeerImport;
    pRecord->GetVersion = PeerVersion;
    pRecord->HookFunction = PeerHook;
    return ERR_OK;
}

}  // namespace

StaticComponentTable PeerRow() { return {kPeerName, PeerEntry, 0}; }

// Takes a released record before making a new one, so a new application can appear at the address
// of a deleted one. A handle kept across the deletion then passes AppOf again but names a
// different application.
FakeApp* AddApp(const std::string& name, RTS_UI32 state) {
    FakeApp* reused = nullptr;
    if (!g_released.empty()) {
        reused = g_released.front();  // the first one released: a child goes before its parent
        g_released.erase(g_released.begin());
        *reused = FakeApp{};
    }
    FakeApp& app = reused != nullptr ? *reused : g_storage.emplace_back();
    CMUtlSafeStrCpy(app.head.szName, sizeof(app.head.szName), name.c_str());
    CMUtlSafeStrCpy(app.head.szBootproject, sizeof(app.head.szBootproject), name.c_str());
    // The last byte of both GUIDs is the length of the name, the rest is fixed: "App" ends in 3
    // and "Boot1" in 5. Names of equal length therefore share their GUIDs, and a test that needs
    // different ones must choose different lengths or set them itself.
    app.head.CodeGuid = RTS_GUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, static_cast<RTS_UI8>(name.size())}};
    app.head.DataGuid = RTS_GUID{0xAABBCCDD, 0xEEFF, 0x0102, {9, 8, 7, 6, 5, 4, 3, static_cast<RTS_UI8>(name.size())}};
    app.state = state;
    P().apps.push_back(&app);
    return &app;
}

// The lists of pointers go before the storage they point into. Every FakeApp pointer obtained
// earlier is invalid afterwards, and the reuse pool starts empty.
void ClearApps() {
    P().apps.clear();
    g_released.clear();
    g_storage.clear();
}

}  // namespace shelltest
