// The peer's stand-ins for the user manager and for the group-2 handlers of the breakpoint and
// force components, and the events of the channel server and the device component.
#include "AppTestSupport.h"

#include <cstring>

#include "CmpChannelServerItf.h"
#include "CmpDeviceItf.h"
#include "RarUvezIzezoruzItf.h"
#include "AccessErrorBlock.h"
#include "PeerComponent.h"
#include "SysExceptItf.h"

namespace apptest {

namespace {

// --- the user manager -----------------------------------------------------------------------------

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    // The check is recorded before the refusal is looked up, so refused requests appear in the
    // list too. An object without an entry in refusals is granted whatever rights are asked for;
    // the rights are only recorded and don't influence the answer.
    UserManagerPeer& u = P().user;
    u.checks.push_back(AccessCheck{pszObject, ulSessionId, ulRights});
    auto it = u.refusals.find(pszObject);
    return it == u.refusals.end() ? ERR_OK : it->second;
}

// The block the real user manager writes, in a recognisable form: the result and the object.
RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                       RTS_UI32 ulRights, RTS_UI32 /*ulSessionId*/) {
    return velmora::test::WriteAccessErrorBlock(pWriter, result, pszObject, ulRights);
}

// Handles are the addresses of the map's values.
RTS_HANDLE HandleOf(std::map<std::string, RTS_UI32>::iterator it) { return &it->second; }

RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
    UserManagerPeer& u = P().user;
    // This is tested before the map is touched, so a failing add leaves no entry behind, and it
    // fails even for an object that already exists.
    if (u.failingAdds.count(pszObject) != 0) {
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    RtsSetResult(pResult, ERR_OK);
    // emplace keeps an existing entry, so adding the same path twice gives the same handle and
    // leaves the rights stored there. Map nodes don't move, which keeps a handle valid while other
    // objects come and go, until its own entry is erased.
    return HandleOf(u.objects.emplace(pszObject, 0).first);
}

// Unlike UserMgrObjectAdd this never creates an entry: an unknown path gives ERR_NO_OBJECT and the
// invalid handle.
RTS_HANDLE UserMgrObjectOpen(const char* pszObject, RTS_RESULT* pResult) {
    UserManagerPeer& u = P().user;
    auto it = u.objects.find(pszObject);
    RtsSetResult(pResult, it != u.objects.end() ? ERR_OK : ERR_NO_OBJECT);
    return it != u.objects.end() ? HandleOf(it) : RTS_INVALID_HANDLE;
}

// The handle is written through without a lookup, so it must come from UserMgrObjectAdd or
// UserMgrObjectOpen and its object must still be in the map.
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE hObject, RTS_UI32 ulUsedRights) {
    *static_cast<RTS_UI32*>(hObject) = ulUsedRights;
    return ERR_OK;
}

// Removes the object with its sub-tree.
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE hObject) {
    UserManagerPeer& u = P().user;
    std::string path;
    // A handle holds no path, so the map is searched for the value at that address. The handle is
    // only compared, not dereferenced, so one that matches no entry ends in ERR_PARAMETER. The
    // path is copied because the erasing below destroys the key.
    for (auto it = u.objects.begin(); it != u.objects.end(); ++it) {
        if (HandleOf(it) == hObject) path = it->first;
    }
    if (path.empty()) return ERR_PARAMETER;
    for (auto it = u.objects.begin(); it != u.objects.end();) {
        // The dot limits the prefix to real children: removing "A.B" takes "A.B" and "A.B.C" but
        // leaves "A.BC". erase returns the following iterator, so the loop header has no
        // increment.
        it = it->first == path || it->first.rfind(path + ".", 0) == 0 ? u.objects.erase(it) : std::next(it);
    }
    return ERR_OK;
}

// --- the group-2 handlers -------------------------------------------------------------------------

RTS_RESULT Group2Reply(const std::set<RTS_UI16>& serves, RTS_UI32 marker, ServiceHeader* pHeader, DataUnit* pReply) {
    // Recorded before the serves test, so a service answered with ERR_NOT_SUPPORTED is listed as
    // well; service 5 of the breakpoint handler becomes "BP:5".
    P().calls.push_back((marker == 0x5B ? "BP:" : "Force:") + std::to_string(pHeader->ServiceId));
    if (serves.count(pHeader->ServiceId) == 0) return ERR_NOT_SUPPORTED;
    BTagWriter writer;
    BTagWriterInit(&writer, pReply->pData, pReply->ulCount);
    const RTS_UI16 value = static_cast<RTS_UI16>(marker);
    // The two-byte marker under tag 1 lets a test tell from the reply which handler wrote it.
    BTagWriteSingleTag(&writer, 1, BTAG_ALIGN_4_2, 0, &value, sizeof(value));
    RTS_UI32 size = 0;
    BTagWriterFinish(&writer, nullptr, &size);
    // ulCount changes meaning here: on entry it was the room in pData, on return it is the length
    // of the reply. An unsupported service leaves it as it was.
    pReply->ulCount = size;
    return ERR_OK;
}

RTS_RESULT AppBPServiceHandler2(RTS_UI32, ServiceHeader* pHeader, RTS_UI8*, RTS_UI32, DataUnit* pReply) {
    // As a fault of the processor would, through the exception dispatcher into the caller's frame.
    if (pHeader->ServiceId == P().bpRaisesOn) {
        // Raised before Group2Reply, so when control leaves for the caller's frame the call is not
        // recorded and the reply is untouched.
        SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, SYSEXCEPT_MAPPING_OS,
                                   SysCpuContext{});
    }
    return Group2Reply(P().bpServes, 0x5B, pHeader, pReply);
}

RTS_RESULT AppForceServiceHandler2(RTS_UI32, ServiceHeader* pHeader, RTS_UI8*, RTS_UI32, DataUnit* pReply) {
    return Group2Reply(P().forceServes, 0xF0, pHeader, pReply);
}

// --- events of other components ---------------------------------------------------------------------

RTS_HANDLE g_channelClosed = RTS_INVALID_HANDLE;
RTS_HANDLE g_fileTransfer = RTS_INVALID_HANDLE;
RTS_HANDLE g_operationMode = RTS_INVALID_HANDLE;

AppBreakpoint* AppBPGetFirst(ApplicationRecord*, RTS_RESULT* pResult) {
    std::vector<AppBreakpoint>& list = P().breakpoints;
    if (pResult != nullptr) *pResult = list.empty() ? ERR_NO_OBJECT : ERR_OK;
    // The walk hands out pointers into the vector itself, so the list must not grow or shrink
    // while a caller holds one.
    return list.empty() ? nullptr : list.data();
}

AppBreakpoint* AppBPGetNext(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult) {
    std::vector<AppBreakpoint>& list = P().breakpoints;
    // pBP must point into the list, since the successor is found by pointer arithmetic. With three
    // breakpoints, the first two have a successor and the third gives null.
    AppBreakpoint* next = pBP + 1 < list.data() + list.size() ? pBP + 1 : nullptr;
    if (next == nullptr && P().breakpointsGoAfterWalk) {
        // Deleted as the breakpoint component deletes: the code restored, the record gone (its
        // bytes reused).
        P().breakpointsGoAfterWalk = false;
        // The vector keeps its elements, so a pointer kept from the walk still reads memory, but
        // finds 0xEE bytes and area 0xFFFF instead of a breakpoint. Code that uses a record after
        // the walk shows up that way.
        for (AppBreakpoint& bp : list) {
            if (bp.Area < APP_NUM_AREAS && pApp->AreaAddress[bp.Area] != nullptr) {
                memcpy(pApp->AreaAddress[bp.Area] + bp.Offset, bp.SavedCode, bp.CodeSize);
            }
            // Must follow the memcpy, which takes the original code from SavedCode; Area is
            // likewise overwritten only after it has selected the target.
            memset(bp.SavedCode, 0xEE, sizeof(bp.SavedCode));
            bp.Area = 0xFFFF;
        }
    }
    if (pResult != nullptr) *pResult = next != nullptr ? ERR_OK : ERR_NO_OBJECT;
    return next;
}

RTS_RESULT AppBPGetHitCount(ApplicationRecord*, RTS_UI32* pulHitCount) {
    *pulHitCount = P().hitCount;
    return ERR_OK;
}

RTS_RESULT AppBPGetFirstCallstackEntry2(ApplicationRecord*, RTS_HANDLE, SysCpuContext*, AppBPCallstackEntry* pEntry) {
    // When not halted, the entry is left unwritten.
    if (!P().halted) return ERR_FAILED;
    *pEntry = P().haltedAt;
    return ERR_OK;
}

}  // namespace

// The switches are read at the time of the call, so a test must set them before the rows are
// collected. Each group is independent: the handlers can be present without the breakpoint list,
// and the reverse.
void AddServicePeerRows(std::vector<ApiExportRow>* pRows) {
    const Peers& p = P();
    if (p.userManager) {
        pRows->insert(pRows->end(),
                      {VELMORA_PEER_ROW(UserMgrHasAccessRights), VELMORA_PEER_ROW(UserMgrAddOnlineAccessError),
                       VELMORA_PEER_ROW(UserMgrObjectAdd), VELMORA_PEER_ROW(UserMgrObjectOpen),
                       VELMORA_PEER_ROW(UserMgrObjectSetUsedRights), VELMORA_PEER_ROW(UserMgrObjectRemove)});
    }
    if (p.group2Handlers) {
        pRows->insert(pRows->end(), {VELMORA_PEER_ROW(AppBPServiceHandler2), VELMORA_PEER_ROW(AppForceServiceHandler2)});
    }
    if (p.breakpointList) {
        pRows->insert(pRows->end(), {VELMORA_PEER_ROW(AppBPGetFirst), VELMORA_PEER_ROW(AppBPGetNext),
                                     VELMORA_PEER_ROW(AppBPGetHitCount), VELMORA_PEER_ROW(AppBPGetFirstCallstackEntry2)});
    }
}

// Must run before the Post functions, which pass these handles on unchecked. Each event is created
// under the id of the component it belongs to, not that of the test.
void CreateForeignEvents() {
    g_channelClosed = EventCreate(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
    g_operationMode = EventCreate(DEVEVT_OPERATION_MODE_CHANGED, CMPID_CmpDevice, nullptr);
    g_fileTransfer = EventCreate(FILETRANSFER_EVT_NOTIFICATION, CMPID_RarUvezIzezoruz, nullptr);
}

void DeleteForeignEvents() {
    // Iterating over pointers lets the reset reach the globals, so a second call deletes nothing
    // twice.
    for (RTS_HANDLE* h : {&g_channelClosed, &g_operationMode, &g_fileTransfer}) {
        if (*h != RTS_INVALID_HANDLE) EventDelete(*h);
        *h = RTS_INVALID_HANDLE;
    }
}

void PostChannelClosed(RTS_UI32 ulChannel) {
    // The upper half is filled with ones: channel 5 is posted as 0xFFFF0005. The channel must fit
    // in 16 bits, as higher bits vanish in the OR.
    EVTPARAM_ChannelClosed param{0xFFFF0000u | ulChannel, ERR_OK};
    EventPost2(g_channelClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &param);
}

void PostFileTransfer(const char* pszFile, bool bDownload, bool bStart) {
    // The two flags become numbers of different width: a download that isn't starting is posted as
    // 1 and 0. The file name is passed as a pointer, without a copy.
    FileTransferNotificationParam param{pszFile, nullptr, static_cast<RTS_UI16>(bDownload ? 1 : 0),
                                        static_cast<RTS_UI8>(bStart ? 1 : 0), 0, nullptr};
    EventPost2(g_fileTransfer, FILETRANSFER_EVTPARAMID_NOTIFICATION, FILETRANSFER_EVTVERSION_NOTIFICATION, &param);
}

void PostOperationMode(RTS_UI32 ulMode) {
    // The mode is passed on without a range check, so a test can also post a value that is no
    // known mode.
    DeviceEventOperationModeChanged param{ulMode};
    EventPost2(g_operationMode, DEVEVTPARAMID, DEVEVTVERSION, &param);
}

}  // namespace apptest
