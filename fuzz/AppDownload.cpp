// Requests of the download and online-change services (5, 6, 52) as a channel delivers them, one
// after another: the frame of a download and every content tag (area list, area content,
// external references, code initialisation, application information, property accessors, C
// modules, tags of other components).
//
// The first byte chooses the service; the rest is a run of requests, each behind its 16-bit
// length (little-endian). Every input starts with the application "App1" and its session on the
// channel, and ends with every application, its areas and its files gone.
//
// No byte of an input ever runs: the areas come from a listener of the area event as memory
// that can be read and written but not executed. The code initialisation calls the relocation
// entry before any other, and that call faults at once in such memory; the fault is taken like
// an exception of application code. C modules (native code written and loaded) are refused by
// the stand-in of the user manager, as a user without the right to integrate them is.
#include "FuzzRequest.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "PeerComponent.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <map>
#include <string_view>

#include <sys/mman.h>

extern "C" {
RTS_RESULT SysCpuHandling__Entry(ComponentEntryRecord*);
RTS_RESULT SysExcept__Entry(ComponentEntryRecord*);
}

namespace {

using velmora::fuzz::Fail;

constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSession = 0x80001234u;
constexpr RTS_UI32 kAppSession = 0x80000042u;
constexpr RTS_UI16 kServices[] = {SRV_APP_DOWNLOAD, SRV_APP_ONLINE_CHANGE, SRV_APP_DOWNLOAD2};
constexpr RTS_UI32 kReplySize = 4096;
constexpr size_t kMaxRequest = 8000;  // the channel double's request buffer
constexpr size_t kMaxRequests = 6;

// --- the user manager's stand-in: every right but the integration of C modules -----------------

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 /*ulSessionId*/, RTS_UI32 /*ulRights*/) {
    return strstr(pszObject, APP_OBJECT_CMODULE_INTEGRATION) != nullptr ? ERR_ACCESS_DENIED : ERR_OK;
}

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, 0x7E20, {VELMORA_PEER_ROW(UserMgrHasAccessRights)});
}

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysCpuHandling", SysCpuHandling__Entry, 1},
    {"SysExcept", SysExcept__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpApp", CmpApp__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"FuzzUserMgr", PeerEntry, 0},
    {nullptr, nullptr, 0},
};

// --- areas that cannot run ----------------------------------------------------------------------

std::map<void*, size_t>& Areas() {
    static std::map<void*, size_t> areas;
    return areas;
}

void OnArea(EventParameter* pEventParam) {
    auto* param = static_cast<AppEventParamArea*>(pEventParam->pParameter);
    if (param->bAllocate == 0) {
        auto it = Areas().find(param->pArea);
        if (it == Areas().end()) Fail("an area given back that the listener never gave");
        munmap(it->first, it->second);
        Areas().erase(it);
        return;
    }
    // Every area, of any size: one that came from elsewhere could be executable.
    const size_t size = param->ulSize;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) Fail("no memory for an area");
    Areas()[memory] = size;
    param->pArea = memory;
    param->ulResult = APP_AREA_KEEP_CONTENT;
}

void Start() {
    static const bool up = [] {
        velmora::fuzz::StartComponents(kTable, "[SysFile]\nPlcLogicPrefix=1\n");
        const RTS_HANDLE hEvent = EventOpen(APPEVT_ALLOC_AREA, CMPID_CmpApp, nullptr);
        if (hEvent == RTS_INVALID_HANDLE || EventRegisterCallbackFunction(hEvent, &OnArea, 0) != ERR_OK) {
            Fail("the area listener cannot be registered");
        }
        return true;
    }();
    (void)up;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Start();
    ApplicationRecord* app = AppCreateApplication("App1", nullptr, nullptr);
    if (app == nullptr || AppAddSession2(app, kAppSession, kChannel, kSession) != ERR_OK) {
        Fail("the application of every input cannot be made");
    }
    velmora::fuzz::Input input(data, size);
    const RTS_UI16 service = kServices[input.Byte() % std::size(kServices)];
    for (size_t n = 0; n < kMaxRequests && !input.empty(); ++n) {
        const std::string_view request = input.Take(input.U16());
        if (request.size() > kMaxRequest) break;
        const fakechannel::Bytes reply =
            velmora::fuzz::DeliverRequest(kChannel, kSession, SRVGROUP_APP, service, request, kReplySize);
        if (!reply.empty() && !velmora::fuzz::ReplyReadsAsTags(reply)) Fail("a reply that does not read as tags");
    }
    // A deletion by the user takes the boot projects, the files and the areas.
    AppDeleteApplications(APP_STOP_REASON_USER);
    if (AppGetNumOfApplications() != 0) Fail("an application outlived the deletion of all");
    if (AppFindSessionById(kAppSession) != nullptr) Fail("a session outlived its application");
    if (!Areas().empty()) Fail("an area outlived its application");
    return 0;
}
