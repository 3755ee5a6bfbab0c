/*
 * Stands in for the runtime around the application manager: peer functions for tasks, I/O and
 * retain memory, exported as one extra component, and the fixture that boots the manager with
 * them. A test sets the switches in P() between SetUp and Start, because Table and PeerEntry read
 * them while starting. The peer functions then answer from P() and Sections() and log many of
 * their calls there. Service requests travel over a fake channel and the secure channel, while
 * OnEvent records the manager's events and refuses or supplies what the test asked for. Stop ends
 * the runtime but keeps the retain segments, which TearDown frees.
 */
#include "AppTestSupport.h"

#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpOpenSSLItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "CmpUserMgrItf.h"
#include "FakeChannelServer.h"
#include "IecIoStandIns.h"
#include "SysEventItf.h"
#include "SysSocketItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"
#include "CMUtlItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PeerComponent.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <algorithm>
#include <cstring>

namespace apptest {

// The object lives for the whole process, but SetUp assigns a fresh value to it, so pointers into
// its lists must not be kept from one test to the next.
Peers& P() {
    static Peers peers;
    return peers;
}

// These counters are used through atomic operations and lie outside Peers, so the reset of P()
// does not reach them and SetUp clears them one by one.
SectionPeer& Sections() {
    static SectionPeer sections;
    return sections;
}

// Does nothing when called; what counts is its address, which PeerEntry exports with a real
// signature and version.
void LinkedFunction(void*) {}

// Matches only the start address of a segment; a pointer into its middle finds nothing. The result
// points into the vector, so it is void after the next push_back or erase.
RetainSegment* SegmentOf(const void* pData) {
    for (RetainSegment& s : P().segments) {
        if (s.data == pData) return &s;
    }
    return nullptr;
}

namespace {

// Upper case, without prefix or leading zeros: 0x1F becomes "1F". Expected entries in the call log
// must be written the same way.
std::string Hex(RTS_UI32 value) {
    char text[16];
    snprintf(text, sizeof(text), "%X", value);
    return text;
}

// --- the IEC task layer and the I/O manager ---------------------------------------------------

RTS_I32 IecTaskGetNumOfTasks(ApplicationRecord*, RTS_RESULT* pResult) {
    // The task layer reports no tasks, and the two lookups below fit that by refusing whatever
    // index they get.
    RtsSetResult(pResult, ERR_OK);
    return 0;
}
RTS_HANDLE IecTaskGetByIndex(ApplicationRecord*, RTS_UI32, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_PARAMETER);
    return nullptr;
}
// A failed lookup here answers RTS_INVALID_HANDLE, while IecTaskGetByIndex answers a null pointer.
RTS_HANDLE IecTaskGetHandleByIndex(ApplicationRecord*, RTS_UI32, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_PARAMETER);
    return RTS_INVALID_HANDLE;
}
RTS_RESULT IecTasksWaitForStop(ApplicationRecord*, RTS_UI32, RTS_UI32 ulFlags) {
    // The flags become part of the log entry, so flags of 0x10 are found as "WaitForStop:10".
    P().calls.push_back("WaitForStop:" + Hex(ulFlags));
    return ERR_OK;
}
RTS_RESULT IecTaskInitOutputs(ApplicationRecord*) {
    P().calls.push_back("InitOutputs");
    return P().initOutputsResult;
}
// depth is the balance of entering and leaving, entered only grows. Together they show a test that
// the section was used and that it was left again.
RTS_RESULT IecTaskEnterExclusiveSection2(ApplicationRecord*) {
    Sections().depth.fetch_add(1);
    Sections().entered.fetch_add(1);
    return ERR_OK;
}
RTS_RESULT IecTaskLeaveExclusiveSection2(ApplicationRecord*) {
    Sections().depth.fetch_sub(1);
    return ERR_OK;
}
RTS_RESULT IecTaskWaitTasksActive(ApplicationRecord*, RTS_UI32) {
    // The answer comes at once, whatever timeout is passed; tasksBusy alone decides it.
    return Sections().tasksBusy.load() ? ERR_FAILED : ERR_OK;
}
// No cycle runs here. Both states are set on the caller's thread before the return, so the caller
// finds the single cycle already marked.
RTS_RESULT IecTaskSingleCycle(ApplicationRecord* pApp) {
    P().calls.push_back("SingleCycle");
    AppSetOperatingState(pApp, OS_SINGLE_CYCLE_ACTIVE);
    AppSetState(pApp, AS_SINGLE_CYCLE);
    return ERR_OK;
}
RTS_RESULT IecFreeTasks2(ApplicationRecord* pApp, RTS_I32) {
    P().calls.push_back("FreeTasks");
    // A failure for a named application goes before the general result, so a test can let one
    // application fail while the others succeed.
    if (pApp != nullptr && P().freeTasksFailFor.count(pApp->szName) != 0) return ERR_FAILED;
    return P().freeTasksResult;
}
RTS_RESULT DevGetOperationMode(RTS_UI32* pMode) {
    *pMode = P().operationMode;
    return ERR_OK;
}
RTS_RESULT IoMgrGetConfigApplication(char* pszApplication, RTS_I32* piLength) {
    // An empty name plays the case that no application holds the I/O configuration.
    if (P().ioConfigApplication.empty()) return ERR_NO_OBJECT;
    // The length comes in as the size of the caller's buffer and bounds the copy; it is not
    // written back.
    return CMUtlSafeStrCpy(pszApplication, static_cast<RTS_SIZE>(*piLength), P().ioConfigApplication.c_str());
}
RTS_RESULT IoMgrUnregisterConfigApplication(const char* pszApplication) {
    P().calls.push_back(std::string("IoUnregister:") + pszApplication);
    return ERR_OK;
}
RTS_RESULT IoMgrExceptionHandler(const char* pszApplication, RTS_UI32 ulException) {
    P().calls.push_back(std::string("IoException:") + pszApplication + ":" + Hex(ulException));
    return ERR_OK;
}

// --- the retain memory ------------------------------------------------------------------------

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) { return memcmp(&a, &b, sizeof(a)) == 0; }
// Tests the bit alone, so other bits set in the area type do not change the answer.
bool Persistent(RTS_UI16 usAreaType) { return (usAreaType & DA_PERSISTENT) != 0; }
// "App" becomes "App.ret", while "App.sav" stays as it is. A dot anywhere in the text, even in a
// directory part, keeps the ending from being added.
std::string FileName(const char* pszName) {
    std::string name = pszName;
    return name.find('.') == std::string::npos ? name + ".ret" : name;
}

// Looks for a segment with the same name, area type and GUID before making a new one. That is how
// retain data comes back after a RetainFree that kept it, or after Stop and Start within one test.
RTS_RESULT RetainAlloc(const char* pszName, const RTS_GUID* pGuid, RTS_UI32 ulRetainType, RTS_UI16 usAreaType,
                       RTS_UI32 ulSize, RTS_UI32 bReportNew, void** ppData) {
    P().calls.push_back("RetainAlloc");
    for (RetainSegment& s : P().segments) {
        if (s.name != pszName || s.areaType != usAreaType || !SameGuid(s.guid, *pGuid)) continue;
        if (s.used) {
            // A segment in use is handed out again only at its exact size, since its holder still
            // relies on it.
            if (s.size != ulSize) return ERR_FAILED;
            *ppData = s.data;
            return ERR_OK;
        }
        // A released segment may be larger than the request: one of 256 bytes serves 200, but for
        // 300 the search goes on and a new one is made. The content is left untouched, which is
        // the point of retain memory.
        if (s.size >= ulSize) {
            s.used = true;
            *ppData = s.data;
            return ERR_OK;
        }
    }
    RetainSegment s;
    s.name = pszName;
    s.persistent = Persistent(usAreaType);
    s.areaType = usAreaType;
    s.size = ulSize;
    // The segment list owns this memory. It is given back under the same component name by
    // RetainFree, RetainFreeAll or TearDown.
    s.data = static_cast<RTS_UI8*>(SysMemAllocData("AppTestPeers", ulSize, nullptr));
    // A segment reported as new gets its GUID later, except on power fail, where it is stored at once.
    if (!bReportNew || ulRetainType == APP_RETAIN_TYPE_ONPOWERFAIL) s.guid = *pGuid;
    P().segments.push_back(s);
    *ppData = s.data;
    // ERR_NOT_INITIALIZED is no failure here: the memory exists and *ppData is set. It tells the
    // caller that the content is new and still has to be initialised.
    return bReportNew ? ERR_NOT_INITIALIZED : ERR_OK;
}

RTS_RESULT RetainFree(const char* pszName, void* pData, RTS_UI32 ulMode) {
    P().calls.push_back("RetainFree:" + std::to_string(ulMode));
    auto& segments = P().segments;
    // Address and name must both fit, so a segment given up through RetainDisown can no longer be
    // freed under its old name.
    auto it = std::find_if(segments.begin(), segments.end(),
                           [&](const RetainSegment& s) { return s.data == pData && s.name == pszName; });
    if (it == segments.end()) return ERR_PARAMETER;
    // Modes 0 and 3 only mark the segment as unused and keep its data for a later RetainAlloc.
    // Other modes release the memory and drop the entry.
    if (ulMode == 0 || ulMode == 3) {
        it->used = false;
        return ERR_OK;
    }
    SysMemFreeData("AppTestPeers", it->data);
    segments.erase(it);
    return ERR_OK;
}

// The segment must be in use as well; a released one fails even when its name and GUID still fit.
RTS_RESULT RetainCheckGuid(const char* pszName, void* pData, const RTS_GUID* pGuid, RTS_UI16) {
    RetainSegment* s = SegmentOf(pData);
    return s != nullptr && s->used && s->name == pszName && SameGuid(s->guid, *pGuid) ? ERR_OK : ERR_FAILED;
}

// The old GUID is not compared; address and name are enough. This is the later step that gives a
// segment reported as new its GUID.
RTS_RESULT RetainUpdateGuid(const char* pszName, void* pData, const RTS_GUID*, const RTS_GUID* pNewGuid) {
    RetainSegment* s = SegmentOf(pData);
    if (s == nullptr || s->name != pszName) return ERR_PARAMETER;
    s->guid = *pNewGuid;
    return ERR_OK;
}

// The memory stays allocated and pointers to it stay good, but a search with the old name and GUID
// no longer finds it. It goes with RetainFreeAll or TearDown.
RTS_RESULT RetainDisown(const char* pszName, void* pData) {
    RetainSegment* s = SegmentOf(pData);
    if (s == nullptr || s->name != pszName) return ERR_PARAMETER;
    // As the retain memory does: nobody's name, nobody's GUID.
    s->name.clear();
    s->guid = RTS_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    return ERR_OK;
}

// The file exists only as a list of records in P(). The data must start at a known segment,
// because the persistent mark is taken from there and not from the caller.
RTS_RESULT StoreInFile(const std::string& file, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid) {
    RetainSegment* s = SegmentOf(pData);
    if (s == nullptr || s->size < ulSize) return ERR_PARAMETER;
    RetainRecord record;
    record.guid = *pGuid;
    record.persistent = s->persistent;
    record.data.assign(s->data, s->data + ulSize);
    // Records are appended and a restore takes the first that fits, so content that is to be
    // replaced must first be removed with RetainPrepareStore.
    P().retainFiles[file].push_back(record);
    return ERR_OK;
}

// Two failures are told apart: 50 when nothing was stored under the file name, 30 when the file
// exists but no record in it fits.
RTS_RESULT RestoreFromFile(const std::string& file, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                           RTS_UI16 usAreaType) {
    auto it = P().retainFiles.find(file);
    if (it == P().retainFiles.end()) return 50;
    for (const RetainRecord& record : it->second) {
        // Sizes must be equal: a record of 128 bytes does not fill an area of 256, not even in
        // part.
        if (record.persistent != Persistent(usAreaType) || record.data.size() != ulSize) continue;
        // A null GUID accepts a record of whatever program stored it.
        if (pGuid != nullptr && !SameGuid(record.guid, *pGuid)) continue;
        memcpy(pData, record.data.data(), ulSize);
        return ERR_OK;
    }
    return 30;
}

// The application's name serves as the file name, so "App" lands in "App.ret", the same file that
// RetainStoreInFile reaches with "App" or "App.ret".
RTS_RESULT RetainStore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid, RTS_UI32) {
    P().calls.push_back("RetainStore");
    return StoreInFile(FileName(pszName), pData, ulSize, pGuid);
}
RTS_RESULT RetainRestore(const char* pszName, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid, RTS_UI16 usAreaType,
                         RTS_UI32) {
    P().calls.push_back("RetainRestore");
    return RestoreFromFile(FileName(pszName), pData, ulSize, pGuid, usAreaType);
}
// Drops all records of the file. A file that was never stored is no error, as erasing a missing
// key does nothing.
RTS_RESULT RetainPrepareStore(const char* pszFile, const char*) {
    P().retainFiles.erase(FileName(pszFile));
    return ERR_OK;
}
RTS_RESULT RetainStoreInFile(const char* pszFile, const char*, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid) {
    return StoreInFile(FileName(pszFile), pData, ulSize, pGuid);
}
RTS_RESULT RetainRestoreFromFile(const char* pszFile, const char*, void* pData, RTS_UI32 ulSize, const RTS_GUID* pGuid,
                                 RTS_UI16 usAreaType) {
    // Without an area the whole file goes into retain memory.
    if (pData == nullptr) {
        // Only the call is logged; no segment is filled.
        P().calls.push_back(std::string("RestoreWhole:") + pszFile);
        return ERR_OK;
    }
    return RestoreFromFile(FileName(pszFile), pData, ulSize, pGuid, usAreaType);
}
RTS_RESULT RetainUpdate() {
    P().calls.push_back("RetainUpdate");
    return ERR_OK;
}
RTS_RESULT RetainFreeAll() {
    P().calls.push_back("RetainFreeAll");
    // As the retain memory does: every segment goes, whoever holds it.
    for (RetainSegment& s : P().segments) SysMemFreeData("AppTestPeers", s.data);
    // The pointers are dangling after the loop, so the list is emptied at once; otherwise TearDown
    // would free the same memory again.
    P().segments.clear();
    return ERR_OK;
}

// --- stand-ins of the IEC functions the test application links ---------------------------------

void IecNothing(void*) {}

// --- the peer component -----------------------------------------------------------------------

RTS_HANDLE g_peerQuery = RTS_INVALID_HANDLE;

// Runs as a callback on the component manager's operation query. The set is read at each query, so
// a test can refuse or allow an operation while the runtime is running.
void RefuseOperations(EventParameter* pEventParam) {
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    if (query->CmpId == CMPID_CmpApp && P().refusedOperations.count(query->OperationId) != 0) {
        // The refusal carries the peer's own id, which lets the asking side tell who disabled the
        // operation.
        query->DisablingCmpId = kPeersCmpId;
        query->bDisabled = 1;
    }
}

// What INIT2 and INIT3 set up, EXIT2 and EXIT3 take down. Hooks without work here answer ERR_OK.
RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            CreateForeignEvents();
            return ERR_OK;
        case CH_EXIT2:
            DeleteForeignEvents();
            return ERR_OK;
        case CH_INIT3:
            g_peerQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
            if (g_peerQuery != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_peerQuery, &RefuseOperations, 0);
            return ERR_OK;
        case CH_EXIT3:
            // The handle is still invalid if the event could not be opened in CH_INIT3; then there
            // is nothing to unregister or close.
            if (g_peerQuery != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(g_peerQuery, &RefuseOperations);
                EventClose(g_peerQuery);
            }
            // Resetting it keeps a repeated exit from closing the handle twice and lets the next
            // start begin afresh.
            g_peerQuery = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Collects the export rows by the switches in P(). A switch that is off leaves its functions out
// altogether, so the application manager meets a missing function and not one that fails.
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    const Peers& p = P();
    std::vector<ApiExportRow> rows;
    if (p.taskLayer) {
        rows.insert(rows.end(), {VELMORA_PEER_ROW(IecTaskGetNumOfTasks), VELMORA_PEER_ROW(IecTaskGetByIndex),
                                 VELMORA_PEER_ROW(IecTaskGetHandleByIndex), VELMORA_PEER_ROW(IecTasksWaitForStop),
                                 VELMORA_PEER_ROW(IecTaskInitOutputs), VELMORA_PEER_ROW(IecTaskSingleCycle),
                                 VELMORA_PEER_ROW(IecFreeTasks2), VELMORA_PEER_ROW(IecTaskEnterExclusiveSection2),
                                 VELMORA_PEER_ROW(IecTaskLeaveExclusiveSection2),
                                 VELMORA_PEER_ROW(IecTaskWaitTasksActive)});
    }
    if (p.ioManager) {
        rows.insert(rows.end(),
                    {VELMORA_PEER_ROW(IoMgrGetConfigApplication), VELMORA_PEER_ROW(IoMgrUnregisterConfigApplication),
                     VELMORA_PEER_ROW(IoMgrExceptionHandler)});
    }
    // Mode 0 means that the function is absent, not that it reports 0. A test that sets 2, for
    // instance, gets the function and reads 2 from it.
    if (p.operationMode != 0) rows.push_back(VELMORA_PEER_ROW(DevGetOperationMode));
    if (p.retain) {
        rows.insert(rows.end(),
                    {VELMORA_PEER_ROW(RetainAlloc), VELMORA_PEER_ROW(RetainFree), VELMORA_PEER_ROW(RetainCheckGuid),
                     VELMORA_PEER_ROW(RetainUpdateGuid), VELMORA_PEER_ROW(RetainDisown), VELMORA_PEER_ROW(RetainStore), VELMORA_PEER_ROW(RetainRestore),
                     VELMORA_PEER_ROW(RetainPrepareStore), VELMORA_PEER_ROW(RetainStoreInFile),
                     VELMORA_PEER_ROW(RetainRestoreFromFile), VELMORA_PEER_ROW(RetainUpdate),
                     VELMORA_PEER_ROW(RetainFreeAll)});
    }
    if (p.iecStandIns) {
        // One empty function stands behind all these names. It never touches its argument, so
        // whatever the caller put there remains.
        for (const char* name : {"__sys__setup__tasks", "__sys__rts__cycle__2", "iecvaraccregisterinstancebase", "iecvaraccunregisterinstance",
                                 // Without a trace manager the application keeps the results it
                                 // preset and runs without its trace.
                                 "tracemgrpacketopen", "tracemgrpacketcreate", "tracemgrrecordadd",
                                 "tracemgrpacketcomplete", "tracemgrpacketstart", "tracemgrpacketreadbegin",
                                 "tracemgrpacketreadfirst2", "tracemgrpacketreadend",
                                 // Nor a visualisation: its task finds none.
                                 "vishhavetomanageclients", "vishhavetomanageclients2", "vishsetclientdata",
                                 "vishgetclientid", "vishconfigureeventbuffer", "vishgetcurrentevent",
                                 "vishgetcurrentevent2", "vishfillcurrentevent", "vishremovecurrentevent",
                                 "vishbufferprintf", "vishbufferprintfw", "vishprintf", "vishprintfw",
                                 "vishwritevalueifvalid", "vishstartvisu", "bmppoolregister", "bmppoolunregister"}) {
            rows.push_back(ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&IecNothing), name, 0, 0});
        }
        // The I/O manager's functions answer success, so that the application's I/O setup goes on.
        for (const auto& [name, function] : velmora::test::IecIoStandIns()) {
            rows.push_back(ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(function), name.c_str(), 0, 0});
        }
    }
    AddServicePeerRows(&rows);
    rows.push_back(ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&LinkedFunction), kLinkedFunction, kLinkedSignature,
                                kLinkedVersion});
    return velmora::test::EnterPeer(pRecord, kPeersCmpId, std::move(rows), &PeerHook);
}

// The components a test starts: the base, and the real ones the test asks for.
std::vector<StaticComponentTable> Table() {
    std::vector<StaticComponentTable> table = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"SysFile", SysFile__Entry, 1},
        {"SysDir", SysDir__Entry, 1},
        {"SysMem", SysMem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},
        {"SysCpuHandling", SysCpuHandling__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},
        {"SysEvent", SysEvent__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpApp", CmpApp__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
    };
    const Peers& p = P();
    // The certificate store brings the asynchronous manager along. Joining both switches in one
    // condition keeps the component from being listed twice when both are set.
    if (p.asyncJobs || p.certificateStore) table.push_back({"CmpAsyncMgr", CmpAsyncMgr__Entry, 0});
    // The real user manager likewise needs the security manager in the table, even if the test did
    // not ask for it.
    if (p.securityManager || p.realUserManager) {
        table.push_back({"CmpSecurityManager", CmpSecurityManager__Entry, 0});
    }
    if (p.realUserManager) {
        table.push_back({"CmpCryptMD5", CmpCryptMD5__Entry, 0});
        table.push_back({"CmpUserDB", CmpUserDB__Entry, 0});
        table.push_back({"CmpUserDBObjects", CmpUserDBObjects__Entry, 0});
        table.push_back({"CmpUserMgr", CmpUserMgr__Entry, 0});
    }
    if (p.certificateStore) {
        table.push_back({"SysSocket", SysSocket__Entry, 1});
        table.push_back({"SysTimeRtc", SysTimeRtc__Entry, 1});
        table.push_back({"CmpOpenSSL", CmpOpenSSL__Entry, 0});
    }
    table.push_back({kPeersName, PeerEntry, 0});
    // The table is passed on without a length, so this null entry marks its end and must stay
    // last.
    table.push_back({nullptr, nullptr, 0});
    return table;
}

}  // namespace

// Built once, in ascending number: 1 to 0x34 are 52 numbers, less the three gaps, which leaves 49
// ids.
const std::vector<RTS_UI32>& AllAppEvents() {
    static const std::vector<RTS_UI32> ids = [] {
        std::vector<RTS_UI32> list;
        for (RTS_UI32 number = 1; number <= 0x34; ++number) {
            if (number == 0x26 || number == 0x29 || number == 0x2E) continue;  // numbers without an event
            // Number 5, for example, gives 0x10005. The three events below take their ids from
            // their constants instead.
            RTS_UI32 id = 0x10000 | number;
            if (number == 0x1C) id = APPEVT_EXCEPTION;
            if (number == 0x1E) id = APPEVT_BOOTPROJECT_OPEN_FAILED;
            if (number == 0x1F) id = APPEVT_BOOTPROJECT_CREATE_FAILED;
            list.push_back(id);
        }
        return list;
    }();
    return ids;
}

// Forwarders with access to the fixture's private members.
struct AppTestAccess {
    // The recorder behind all events. The parameter id decides which structure the parameter is
    // cast to, so a new parameter id needs its own case; without one, only the event id is
    // recorded.
    static void OnEvent(EventParameter* pEventParam) {
        auto* t = static_cast<AppTest*>(pEventParam->pUserParameter);
        void* record = pEventParam->pParameter;
        Recorded r{pEventParam->EventId, nullptr, 0, ""};
        const bool deny = t->denied_.count(pEventParam->EventId) != 0;
        switch (pEventParam->usParamId) {
            // Several structures share this id, so the event id has to be checked before the cast.
            case APPEVT_PARAMID_App:  // also AppInfo (version 2), Area (version 2 of event 0x10032) and Backup
                if (pEventParam->EventId == APPEVT_BACKUP_RESTORE) {
                    auto* backup = static_cast<AppEventParamBackup*>(record);
                    // A null name must not reach std::string, so it is recorded as empty.
                    r.name = backup->pszName != nullptr ? backup->pszName : "";
                    r.value = backup->usKind;
                } else if (pEventParam->EventId == APPEVT_ALLOC_AREA) {
                    auto* area = static_cast<AppEventParamArea*>(record);
                    r.pApp = area->pApp;
                    r.value = area->bAllocate;
                    // Memory is supplied on allocation only. An area type without an entry in
                    // supplied_ leaves the parameter as it was sent.
                    if (area->bAllocate != 0) {
                        auto it = t->supplied_.find(area->usAreaType);
                        if (it != t->supplied_.end()) {
                            area->pArea = it->second.first;
                            area->ulResult = it->second.second;
                        }
                    }
                    // Recorded after the supply above, so the entry shows the address the test
                    // handed in.
                    t->areaEvents_.push_back({area->bAllocate, area->pArea});
                } else {
                    r.pApp = static_cast<AppEventParamApp*>(record)->pApp;
                    // ulInfo may be read only when the version says that the larger structure was
                    // sent; otherwise the value stays 0.
                    if (pEventParam->usVersion == APPEVT_VERSION_AppInfo &&
                        pEventParam->EventId != APPEVT_CODE_LOADED) {
                        r.value = static_cast<AppEventParamAppInfo*>(record)->ulInfo;
                    }
                }
                break;
            case APPEVT_PARAMID_Stop:
                r.pApp = static_cast<AppEventParamStop*>(record)->pApp;
                r.value = static_cast<AppEventParamStop*>(record)->ulStopReason;
                break;
            case APPEVT_PARAMID_Deny:
                r.pApp = static_cast<AppEventParamDeny*>(record)->pApp;
                // The flag is only ever set and not cleared, so a denial by another handler stays
                // in force.
                if (deny) static_cast<AppEventParamDeny*>(record)->ulDeny = 1;
                break;
            case APPEVT_PARAMID_BootprojectDeny:
                r.name = static_cast<AppEventParamBootprojectDeny*>(record)->pszBootproject;
                if (deny) static_cast<AppEventParamBootprojectDeny*>(record)->ulDeny = 1;
                break;
            case APPEVT_PARAMID_DownloadInfo:
                r.pApp = static_cast<AppEventParamDownloadInfo*>(record)->pApp;
                r.value = static_cast<AppEventParamDownloadInfo*>(record)->bReplay;
                if (deny) static_cast<AppEventParamDownloadInfo*>(record)->ulDeny = 1;
                break;
            case APPEVT_PARAMID_OnlineChangeInfo:
                r.pApp = static_cast<AppEventParamOnlineChangeInfo*>(record)->pApp;
                if (deny) static_cast<AppEventParamOnlineChangeInfo*>(record)->ulDeny = 1;
                break;
            case APPEVT_PARAMID_StopDeny:
                r.pApp = static_cast<AppEventParamStopDeny*>(record)->pApp;
                r.value = static_cast<AppEventParamStopDeny*>(record)->ulStopReason;
                if (deny) static_cast<AppEventParamStopDeny*>(record)->ulDeny = 1;
                break;
            case APPEVT_PARAMID_Exception:
                r.pApp = static_cast<AppExceptionEventParam*>(record)->pApp;
                r.value = static_cast<AppExceptionEventParam*>(record)->ulExceptionCode;
                break;
            case APPEVT_PARAMID_OpState:
                r.pApp = static_cast<AppEventParamOpState*>(record)->pApp;
                r.value = static_cast<AppEventParamOpState*>(record)->ulOldOperatingState;
                break;
            case APPEVT_PARAMID_DeleteApp:
                r.pApp = static_cast<AppEventParamDeleteApp*>(record)->pApp;
                r.value = static_cast<AppEventParamDeleteApp*>(record)->bShutdown;
                // Without names in deniedApps_ the denial holds for each application; with names,
                // only for those listed.
                if (deny && (t->deniedApps_.empty() || t->deniedApps_.count(r.pApp->szName) != 0)) {
                    static_cast<AppEventParamDeleteApp*>(record)->ulDeny = 1;
                }
                break;
            case APPEVT_PARAMID_State:
                r.pApp = static_cast<AppEventParamState*>(record)->pApp;
                r.value = static_cast<AppEventParamState*>(record)->ulOldState;
                break;
            case APPEVT_PARAMID_Session:
                r.pApp = static_cast<AppEventParamSession*>(record)->pApp;
                r.value = static_cast<AppEventParamSession*>(record)->ulAppSessionId;
                break;
            case APPEVT_PARAMID_DeleteBootproject: {
                auto* param = static_cast<AppEventParamDeleteBootproject*>(record);
                r.pApp = param->pApp;
                // Refused for the applications named in the denial list of this event.
                if (deny && (t->deniedApps_.empty() || t->deniedApps_.count(param->pApp->szName) != 0)) {
                    param->ulDeny = 1;
                }
                break;
            }
            case APPEVT_PARAMID_OnlineChange:
                r.pApp = static_cast<AppEventParamOnlineChange*>(record)->pApp;
                r.value = static_cast<AppEventParamOnlineChange*>(record)->bBegin;
                break;
            case APPEVT_PARAMID_BootprojectRegistered:
                r.name = static_cast<AppEventParamBootproject*>(record)->pszBootproject;
                break;
            case APPEVT_PARAMID_CommCycle:
                r.value = static_cast<AppEventParamCommCycle*>(record)->ulParam1;
                break;
            default:
                break;
        }
        // The name is copied while the event runs, because the record may be gone by the time the
        // test looks at it. Events without an application keep the name set above.
        if (r.pApp != nullptr) r.name = r.pApp->szName;
        // Events may arrive on other threads than the test's; EventIds takes the same lock to read
        // and empty the list.
        std::lock_guard<std::mutex> guard(t->eventsLock_);
        t->events_.push_back(r);
    }
};

// Puts the switches back to their defaults, so a derived SetUp must call this first and change P()
// afterwards.
void AppTest::SetUp() {
    P() = Peers{};
    // A test that left the tasks busy would deny every later online change its task gap.
    Sections().depth = 0;
    Sections().entered = 0;
    Sections().tasksBusy = false;
    // Both the program directory and the device root point to the test's own directory, which
    // keeps its files apart from the real ones.
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
}

void AppTest::TearDown() {
    // A test may already have called Stop itself; running_ prevents a second shutdown.
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
    // The segments outlive Stop on purpose of the retain checks, so whatever is left is freed
    // here, after the runtime has ended.
    for (RetainSegment& s : P().segments) SysMemFreeData("AppTestPeers", s.data);
    P().segments.clear();
}

// Boots the runtime with the components chosen in P() and then attaches the event recorders. It
// can follow a Stop within the same test.
void AppTest::Start(const std::string& config) {
    // The extra text follows directly on the SysFile section: keys without a section header of
    // their own would fall into that section.
    dir_.write("VelmoraControl.cfg", "[SysFile]\nPlcLogicPrefix=1\n" + config);
    // This forgets all channels and sessions, so further channels must be opened after Start, not
    // before.
    fakechannel::Reset();
    sessions_.clear();
    OpenChannel(kChannel, kSession);
    // Static, so that the table handed to CMInit3 by pointer outlives this call.
    static std::vector<StaticComponentTable> table;
    table = Table();
    CMInit3(dir_.file("VelmoraControl.cfg").c_str(), table.data(), 0);
    // Set before the checks below: if one of them fails and leaves Start early, TearDown still
    // shuts the runtime down.
    running_ = true;
    RTS_RESULT result = ERR_FAILED;
    auto* app = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpApp", &result));
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(app->State, CM_STATE_READY);
    // Every event of the application manager exists once it has started.
    for (RTS_UI32 id : AllAppEvents()) {
        RTS_HANDLE h = EventOpen(id, CMPID_CmpApp, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE) << std::hex << id;
        // Recording begins only here, so events sent during CMInit3 do not show up in the list.
        EventRegisterCallbackFunction2(h, &AppTestAccess::OnEvent, 0, this);
        recorders_.push_back(h);
    }
}

// The callbacks go before CMExit, so events of the shutdown are not recorded and no handler is
// left with a pointer to this fixture.
void AppTest::Stop() {
    for (RTS_HANDLE h : recorders_) {
        EventUnregisterCallbackFunction2(h, &AppTestAccess::OnEvent, this);
        EventClose(h);
    }
    recorders_.clear();
    CMExit();
    running_ = false;
}

// The checks do not end the test, since a fatal assertion cannot be used in a function that
// returns a value. Callers must be ready for a null result.
ApplicationRecord* AppTest::Create(const char* name, const char* parent) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppCreateApplication(name, parent, &result);
    EXPECT_EQ(result, ERR_OK) << name;
    EXPECT_NE(pApp, nullptr) << name;
    return pApp;
}

// Reading empties the whole list, including events the filter left out. After a call for one id,
// earlier events of other ids are lost.
std::vector<RTS_UI32> AppTest::EventIds(std::initializer_list<RTS_UI32> only) {
    std::lock_guard<std::mutex> guard(eventsLock_);
    std::vector<RTS_UI32> ids;
    for (const Recorded& r : events_) {
        // An empty filter lets all ids through.
        if (only.size() == 0 || std::find(only.begin(), only.end(), r.eventId) != only.end()) ids.push_back(r.eventId);
    }
    events_.clear();
    return ids;
}

// OnEvent hands out this memory and result when an area of the type is allocated. A second call
// for the same type replaces the first, and nothing here frees the memory.
void AppTest::SupplyArea(AppAreaType type, void* memory, RTS_UI32 keepResult) {
    supplied_[type] = {memory, keepResult};
}

void AppTest::OpenChannel(RTS_UI32 channel, RTS_UI32 session, RTS_UI32 replySize) {
    fakechannel::Open(channel, replySize);
    fakechannel::SetSession(channel, session);
    // CallGroup looks the session up here, so each channel speaks with the session it was opened
    // with.
    sessions_[channel] = session;
}

velmora::test::ServiceReply AppTest::Call(RTS_UI32 channel, RTS_UI16 service, const velmora::test::Bytes& content) {
    return CallGroup(channel, SRVGROUP_APP, service, content);
}

velmora::test::ServiceReply AppTest::CallGroup(RTS_UI32 channel, RTS_UI16 group, RTS_UI16 service,
                                               const velmora::test::Bytes& content) {
    // Requests come from the channel server through the secure channel, as in the runtime.
    velmora::test::DirectTransport transport(channel, &fakechannel::Receive, &SecChServerHandleRequest,
                                             &fakechannel::Sent);
    velmora::test::ServiceClient client(transport);
    // A channel that was never opened has no entry, and the lookup then yields session 0.
    return client.CallAs(sessions_[channel], group, service, content);
}

// Answers the session id, or 0 for any failure, so callers test for nonzero.
RTS_UI32 AppTest::Login(const std::string& application, RTS_UI32 channel) {
    const velmora::test::ServiceReply reply =
        Call(channel, SRV_APP_LOGIN, velmora::test::TagBuilder().Text(1, application).Build());
    const velmora::test::Tag* outer = reply.Find(0x81);
    const velmora::test::Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
    // The result tag holds a result of 2 bytes followed by a session id of 4, hence at least 6
    // bytes, with the id read from offset 2.
    if (result == nullptr || result->content.size() < 6 || result->U16() != 0) return 0;
    return result->U32(2);
}

// The pool's block header lies directly before the record, so the pointer is moved back by the
// header size and compared with the free list. The record itself is not read, so this also works
// after the application was deleted.
bool OnFreeList(const ApplicationRecord* pApp) {
    auto* pool = static_cast<PoolHeader*>(app::S().hAppPool);
    const auto* header =
        reinterpret_cast<const MemPoolBlockHeader*>(reinterpret_cast<const RTS_UI8*>(pApp) - MEMPOOL_BLOCK_HEADER_SIZE);
    for (MemPoolBlockHeader* h = pool->pFreeList; h != nullptr; h = h->pNext) {
        if (h == header) return true;
    }
    return false;
}

std::vector<AppTest::LogLine> AppTest::Logged(const std::string& text) const {
    std::vector<LogLine> lines;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        // The log is shared by all components; the same text from another one does not count.
        if (e.CmpId != CMPID_CmpApp) continue;
        // The text is copied into a string, so the returned lines do not depend on the log entries
        // afterwards.
        lines.push_back(LogLine{e.ClassId, e.ErrorId, e.InfoId, std::string(cmplog::testing::TextOf(e))});
    }
    return lines;
}

}  // namespace apptest
