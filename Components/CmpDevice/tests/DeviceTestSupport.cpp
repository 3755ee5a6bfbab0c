/*
 * Runs the device component in a small runtime together with one fake peer that plays the user,
 * security, application and scheduler managers. A test fills the shared Peers record and calls
 * Start; Boot then starts the component table, and the peer exports the groups of fakes the record
 * asks for. Requests go from the client through the secure channel, and the fakes answer from the
 * record and note calls, sessions and resets in it. Recorders collect the device's events. What
 * decides on exports or event handles has to be set before Start, and the recorders close before
 * the runtime ends.
 */
#include "DeviceTestSupport.h"

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "SysSocketItf.h"
#include "SysTargetItf.h"

#include <cstring>
#include <unistd.h>

namespace devtest {

// One record for the whole process, because the fakes are plain functions that get no pointer to
// the test. SetUp gives it new contents, not a new place.
Peers& P() {
    static Peers peers;
    return peers;
}

namespace {

// --- the fake user manager --------------------------------------------------------------------

FakeUser* UserOf(RTS_HANDLE h) {
    // A user handle is the address of the entry in the record. It is compared and not followed, so
    // a foreign or invalid handle ends in null.
    for (auto& [name, user] : P().users) {
        if (&user == h) return &user;
    }
    return nullptr;
}

// Finds the user by name; the password is checked in a call of its own. An empty user list answers
// differently from an unknown name, so a device without user management can be told from a failed
// login.
RTS_HANDLE UserMgrLogin(const char* pszUser, RTS_RESULT* pResult) {
    Peers& p = P();
    p.calls.push_back(std::string("Login:") + pszUser);
    if (p.users.empty()) {
        *pResult = ERR_NOT_IMPLEMENTED;  // no user configured: no user management
        return RTS_INVALID_HANDLE;
    }
    auto it = p.users.find(pszUser);
    *pResult = it != p.users.end() ? ERR_OK : ERR_FAILED;
    return it != p.users.end() ? &it->second : RTS_INVALID_HANDLE;
}

RTS_RESULT UserMgrCheckPassword(RTS_HANDLE hUser, const char* pszPassword) {
    FakeUser* user = UserOf(hUser);
    P().calls.push_back(std::string("Password:") + pszPassword);
    if (user == nullptr) return ERR_PARAMETER;
    // Asked before the password, so a locked user gets ERR_USER_LOCKED with the right password as
    // well.
    if (user->locked) return ERR_USER_LOCKED;
    return user->password == pszPassword ? ERR_OK : ERR_FAILED;
}

RTS_RESULT UserMgrGetChallenge(RTS_UI32* pulChallenge) {
    *pulChallenge = P().challenge;
    return ERR_OK;
}

// The scrambling of the tests: every byte XOR the challenge's low byte.
RTS_RESULT UserMgrDecryptPassword(const RTS_UI8* pData, RTS_UI32 ulLength, RTS_UI32 ulCryptType, RTS_UI32 ulChallenge,
                                  char* pszPassword, RTS_UI32* pulLength) {
    P().calls.push_back("Decrypt:" + std::to_string(ulCryptType) + ":" + std::to_string(ulChallenge));
    RTS_UI32 n = 0;
    // pulLength brings the buffer size and takes back the text length. One place stays free for
    // the terminator: with a buffer of 4 and 10 bytes of data the loop stops at 3.
    for (; n < ulLength && n + 1 < *pulLength; ++n) pszPassword[n] = static_cast<char>(pData[n] ^ (ulChallenge & 0xFF));
    pszPassword[n] = '\0';
    *pulLength = n;
    return ERR_OK;
}

RTS_RESULT UserMgrGetProperty(RTS_HANDLE hUser, RTS_UI32* pulProperty) {
    FakeUser* user = UserOf(hUser);
    if (user == nullptr) return ERR_INVALID_HANDLE;
    *pulProperty = user->activated ? 0x1000 : 0;
    return ERR_OK;
}

std::string NameOf(RTS_HANDLE hUser) {
    for (auto& [name, user] : P().users) {
        if (&user == hUser) return name;
    }
    return "";
}

RTS_RESULT UserMgrAddSessionId(RTS_HANDLE hUser, RTS_UI32* pulSessionId) {
    // Sessions map the number to a user name. The number is the caller's and stays as it is, and a
    // number used twice belongs to the later user.
    P().sessions[*pulSessionId] = NameOf(hUser);
    return ERR_OK;
}

// Erases the session like the logout below but notes another word, so a test can tell which way it
// ended. A second removal finds nothing and answers ERR_PARAMETER.
RTS_RESULT UserMgrRemoveSessionId(RTS_UI32 ulSessionId) {
    P().calls.push_back("Remove:" + std::to_string(ulSessionId));
    return P().sessions.erase(ulSessionId) != 0 ? ERR_OK : ERR_PARAMETER;
}

RTS_RESULT UserMgrLogoutBySessionId(RTS_UI32 ulSessionId) {
    P().calls.push_back("Logout:" + std::to_string(ulSessionId));
    return P().sessions.erase(ulSessionId) != 0 ? ERR_OK : ERR_PARAMETER;
}

RTS_HANDLE UserMgrFindUserBySessionId(RTS_UI32 ulSessionId, RTS_RESULT* pResult) {
    auto it = P().sessions.find(ulSessionId);
    if (it == P().sessions.end()) {
        *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    *pResult = ERR_OK;
    return &P().users[it->second];
}

RTS_RESULT UserMgrIsGroupMember(const char* pszGroup, RTS_HANDLE hUser) {
    FakeUser* user = UserOf(hUser);
    if (user == nullptr) return ERR_INVALID_HANDLE;
    return std::string(pszGroup) == "Administrator" && user->administrator ? ERR_OK : ERR_FAILED;
}

RTS_RESULT UserMgrHasUserAccessRights(const char* /*pszObject*/, RTS_HANDLE hUser, RTS_UI32 ulRights) {
    FakeUser* user = UserOf(hUser);
    if (user == nullptr) return ERR_INVALID_HANDLE;
    // Every requested bit is needed: with rights 1, a request for 3 gives 1 & 3 = 1, which is not
    // 3, and is denied.
    return (user->rights & ulRights) == ulRights ? ERR_OK : ERR_ACCESS_DENIED;
}

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    if (P().users.empty()) return ERR_OK;  // not configured: everything granted
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hUser = UserMgrFindUserBySessionId(ulSessionId, &result);
    // An unknown session gives ERR_PARAMETER, a known user without the right ERR_ACCESS_DENIED, so
    // the two refusals stay distinguishable.
    return result != ERR_OK ? ERR_PARAMETER : UserMgrHasUserAccessRights(pszObject, hUser, ulRights);
}

RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT refusal, const char* /*pszObject*/,
                                       RTS_UI32 ulRights, RTS_UI32 /*ulSessionId*/) {
    // The numbers are split by hand, low byte first: a refusal of 0x0123 becomes 23 01. Of the
    // rights, the lowest byte is carried.
    RTS_UI8 code[2] = {static_cast<RTS_UI8>(refusal), static_cast<RTS_UI8>(refusal >> 8)};
    RTS_UI8 rights[4] = {static_cast<RTS_UI8>(ulRights), 0, 0, 0};
    RTS_UI8 one[4] = {1, 0, 0, 0};
    BTagWriteSingleTag(pWriter, 34, BTAG_ALIGN_4_0, 0, one, 4);
    BTagWriterStartTag(pWriter, 130, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 32, BTAG_ALIGN_4_2, 0, code, 2);
    BTagWriterEndTag(pWriter, 130);
    BTagWriterStartTag(pWriter, kAccessErrorTag, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 8, BTAG_ALIGN_4_0, 0, rights, 4);
    BTagWriterEndTag(pWriter, kAccessErrorTag);
    return ERR_OK;
}

// Its address is the handle for every object; the value is not used.
int g_object = 0;
RTS_HANDLE UserMgrObjectAdd(const char* pszObject, RTS_RESULT* pResult) {
    P().calls.push_back(std::string("ObjectAdd:") + pszObject);
    *pResult = ERR_OK;
    return &g_object;
}
RTS_HANDLE UserMgrObjectOpen(const char* pszObject, RTS_RESULT* pResult) {
    P().calls.push_back(std::string("ObjectOpen:") + pszObject);
    *pResult = ERR_OK;
    return &g_object;
}
RTS_RESULT UserMgrObjectRemove(RTS_HANDLE /*hObject*/) {
    P().calls.push_back("ObjectRemove");
    return ERR_OK;
}
RTS_RESULT UserMgrObjectSetUsedRights(RTS_HANDLE /*hObject*/, RTS_UI32 ulRights) {
    P().calls.push_back("UsedRights:" + std::to_string(ulRights));
    return ERR_OK;
}

// --- security setting, applications, features ------------------------------------------------

struct SelectableRow {
    // Handed out as a void pointer, so order and size of the fields have to fit what the caller
    // reads. Just the id is filled in.
    RTS_UI32 id;
    RTS_UI32 reserved;
    const char* text;
    const char* description;
};
SelectableRow g_row{};
int g_setting = 0;

RTS_HANDLE SecManFindSetting(RTS_UI32 cmpId, const char* pszName, RTS_RESULT* pResult) {
    if (cmpId == CMPID_CmpSecureChannel && std::string(pszName) == "SECURITY.CommunicationMode") {
        *pResult = ERR_OK;
        return &g_setting;
    }
    *pResult = ERR_NO_OBJECT;
    return RTS_INVALID_HANDLE;
}
void* SecManGetSelectableSetting(RTS_HANDLE hSetting, RTS_RESULT* pResult) {
    *pResult = hSetting == &g_setting ? ERR_OK : ERR_PARAMETER;
    // Refreshed per call, so a test can change the mode while the runtime runs. The row is a
    // global because the caller reads it after the return.
    g_row.id = P().commMode;
    return hSetting == &g_setting ? &g_row : nullptr;
}

RTS_UI32 AppGetNumOfApplications() { return static_cast<RTS_UI32>(P().apps.size()); }
void* AppGetApplicationByIndex(RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    const bool there = ulIndex < P().apps.size();
    *pResult = there ? ERR_OK : ERR_PARAMETER;
    return there ? &P().apps[ulIndex] : nullptr;
}
RTS_RESULT AppGetCodeGuid(void* pApp, RTS_GUID* pGuid) {
    *pGuid = static_cast<FakeApp*>(pApp)->code;
    return ERR_OK;
}
RTS_RESULT AppGetDataGuid(void* pApp, RTS_GUID* pGuid) {
    const FakeApp* app = static_cast<FakeApp*>(pApp);
    // The code GUID is handed out regardless of the flag; an application without GUIDs shows up
    // here.
    if (!app->hasGuids) return ERR_NO_OBJECT;
    *pGuid = app->data;
    return ERR_OK;
}
RTS_RESULT AppResetAllApplications(RTS_UI16 usKind) {
    P().resets.push_back(usKind);
    if (P().appResetResult != ERR_OK) return P().appResetResult;
    if (!P().dataDir.empty()) unlink((P().dataDir + "/App.app").c_str());
    return ERR_OK;
}

// The user manager's answer to ResetOriginDevice.
void UserMgrOnResetOrigin(EventParameter* pEventParam) {
    const auto* reset = static_cast<DeviceEventResetOrigin*>(pEventParam->pParameter);
    const bool keep = reset != nullptr && (reset->Flags & DEV_RESET_KEEP_USER_MANAGEMENT) != 0;
    if (!keep && !P().dataDir.empty()) unlink((P().dataDir + "/UserDB.csv").c_str());
}
RTS_RESULT SchedHasFeature(RTS_UI32 ulFeature) { return ulFeature == 1 ? ERR_OK : ERR_NOT_SUPPORTED; }

// --- the peer component ------------------------------------------------------------------------

#define PEER_ROW(fn) ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(&fn), #fn, 0, 0}

ComponentEntryRecord g_peerRecord{};
std::vector<ApiExportRow> g_peerExports;
RTS_HANDLE g_peerQuery = RTS_INVALID_HANDLE;
RTS_HANDLE g_peerReset = RTS_INVALID_HANDLE;

// The flag is read when the query arrives. Operation 1 of the device component is the mode change;
// other queries pass untouched.
void RefuseModeChange(EventParameter* pEventParam) {
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    if (P().refuseModeChange && query->CmpId == CMPID_CmpDevice && query->OperationId == 1) {
        query->DisablingCmpId = kPeersCmpId;
        query->bDisabled = 1;
    }
}

RTS_RESULT PeerExport() { return g_peerRecord.CMRegisterAPI(g_peerExports.data(), nullptr, 0, kPeersCmpId); }

RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    Peers& p = P();
    switch (ulHook) {
        case CH_INIT:
            // The application manager creates its events early.
            if (p.appManager) p.hPrepareBoot = EventCreate(DEV_APPEVT_PREPARE_START_BOOTPROJECT, DEV_CMPID_APP, nullptr);
            return ERR_OK;
        case CH_INIT3:
            g_peerQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
            if (g_peerQuery != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_peerQuery, &RefuseModeChange, 0);
            if (p.userManager) {
                g_peerReset = EventOpen(DEVEVT_RESET_ORIGIN, CMPID_CmpDevice, nullptr);
                if (g_peerReset != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(g_peerReset, &UserMgrOnResetOrigin, 0);
            }
            return ERR_OK;
        case CH_EXIT3:
            if (g_peerQuery != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(g_peerQuery, &RefuseModeChange);
                EventClose(g_peerQuery);
            }
            g_peerQuery = RTS_INVALID_HANDLE;
            if (g_peerReset != RTS_INVALID_HANDLE) {
                EventUnregisterCallbackFunction(g_peerReset, &UserMgrOnResetOrigin);
                EventClose(g_peerReset);
            }
            // CH_INIT3 fills this handle only with a user manager, so a leftover from an earlier
            // run would be closed a second time after a start without one.
            g_peerReset = RTS_INVALID_HANDLE;
            return ERR_OK;
        case CH_EXIT2:
            if (p.hPrepareBoot != RTS_INVALID_HANDLE) EventDelete(p.hPrepareBoot);
            p.hPrepareBoot = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

RTS_UI32 PeerVersion() { return 0x03050F00; }
RTS_RESULT PeerImport() { return ERR_OK; }

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    // Copied before the fields are filled in: PeerExport later needs the registration function the
    // runtime put there.
    g_peerRecord = *pRecord;
    const Peers& p = P();
    // The rows are rebuilt per start from the record. A group that is switched off is not
    // exported, which to the device looks like a missing component.
    g_peerExports.clear();
    if (p.userManager) {
        g_peerExports.insert(g_peerExports.end(),
                             {PEER_ROW(UserMgrLogin), PEER_ROW(UserMgrCheckPassword), PEER_ROW(UserMgrGetChallenge),
                              PEER_ROW(UserMgrDecryptPassword), PEER_ROW(UserMgrGetProperty),
                              PEER_ROW(UserMgrAddSessionId), PEER_ROW(UserMgrRemoveSessionId),
                              PEER_ROW(UserMgrLogoutBySessionId), PEER_ROW(UserMgrFindUserBySessionId),
                              PEER_ROW(UserMgrIsGroupMember), PEER_ROW(UserMgrHasAccessRights),
                              PEER_ROW(UserMgrHasUserAccessRights), PEER_ROW(UserMgrAddOnlineAccessError),
                              PEER_ROW(UserMgrObjectAdd), PEER_ROW(UserMgrObjectOpen), PEER_ROW(UserMgrObjectRemove),
                              PEER_ROW(UserMgrObjectSetUsedRights)});
    }
    if (p.appManager) {
        g_peerExports.insert(g_peerExports.end(),
                             {PEER_ROW(AppGetNumOfApplications), PEER_ROW(AppGetApplicationByIndex),
                              PEER_ROW(AppGetCodeGuid), PEER_ROW(AppGetDataGuid), PEER_ROW(AppResetAllApplications)});
    }
    if (p.scheduler) g_peerExports.push_back(PEER_ROW(SchedHasFeature));
    if (p.commModeSetting) {
        g_peerExports.insert(g_peerExports.end(), {PEER_ROW(SecManFindSetting), PEER_ROW(SecManGetSelectableSetting)});
    }
    // Ends the table, so it has to come after the optional groups.
    g_peerExports.push_back(ApiExportRow{nullptr, nullptr, 0, 0});
    pRecord->CmpId = kPeersCmpId;
    pRecord->ExportFunctions = PeerExport;
    pRecord->ImportFunctions = PeerImport;
    pRecord->GetVersion = PeerVersion;
    pRecord->HookFunction = PeerHook;
    return ERR_OK;
}

// --- the runtime ----------------------------------------------------------------------------------

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysTarget", SysTarget__Entry, 1},
    {"SysSocket", SysSocket__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpDevice", CmpDevice__Entry, 0},
    {kPeersName, PeerEntry, 0},
    {nullptr, nullptr, 0},
};

}  // namespace

// Forwarders with access to the fixture's protected members.
struct DeviceTestAccess {
    // Records the event's id and the one value the tests compare: new mode, reset flags or request
    // kind. pUserParameter carries the fixture that registered the callback.
    static void OnEvent(EventParameter* pEventParam) {
        auto* t = static_cast<DeviceTest*>(pEventParam->pUserParameter);
        RTS_UI32 value = 0;
        switch (pEventParam->EventId) {
            case DEVEVT_OPERATION_MODE_CHANGED:
                value = static_cast<DeviceEventOperationModeChanged*>(pEventParam->pParameter)->OperationMode;
                break;
            case DEVEVT_RESET_ORIGIN:
                value = static_cast<DeviceEventResetOrigin*>(pEventParam->pParameter)->Flags;
                break;
            case DEVEVT_SESSION_REQUEST: {
                auto* request = static_cast<DeviceEventSessionRequest*>(pEventParam->pParameter);
                value = request->Kind;
                // Without a consumer the request goes back as it came, as if nobody had listened.
                // A session number of 0 in the answer leaves the number in the request unchanged.
                if (t->sessionAnswer_.consumer) {
                    request->Result = t->sessionAnswer_.result;
                    if (t->sessionAnswer_.sessionId != 0) request->SessionId = t->sessionAnswer_.sessionId;
                }
                break;
            }
            default:
                break;
        }
        t->events_.push_back(Recorded{pEventParam->EventId, value});
    }
};

void DeviceTest::SetUp() {
    P() = Peers{};
}

void DeviceTest::TearDown() {
    if (running_) Stop();
}

// config is appended behind the SysTarget entries, so settings of other components need a section
// header of their own, such as [CmpDevice] before OperationMode=2; without one they would fall
// under SysTarget.
void DeviceTest::Start(const std::string& config) {
    dir_.write("device.cfg",
               "[SysTarget]\n"
               "DeviceName=Test Device\n"
               "VendorName=Test Vendor\n" +
                   config);
    Boot();
}

// Leaves the configuration file alone, so what the device stored in the last run is read again by
// Restart.
void DeviceTest::Boot() {
    fakechannel::Reset();
    fakechannel::Open(kChannel);
    // Set before the first check: a failed ASSERT leaves this method at once, and TearDown must
    // still end the runtime.
    running_ = true;
    CMInit3(dir_.file("device.cfg").c_str(), kTable, 0);
    RTS_RESULT result = ERR_FAILED;
    auto* device = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpDevice", &result));
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(device->State, CM_STATE_READY);
    // Requests come from the channel server through the secure channel, as in the runtime.
    transport_ = std::make_unique<velmora::test::DirectTransport>(
        kChannel, &fakechannel::Receive, &SecChServerHandleRequest, &fakechannel::Sent);
    // The client works on the transport, which is why Stop drops the client first.
    client_ = std::make_unique<velmora::test::ServiceClient>(*transport_);
    // Comes last because the device's events have to exist before they can be opened.
    OpenRecorders();
}

void DeviceTest::Stop() {
    // The callbacks point to this fixture and the handles belong to the event manager, so they go
    // while the runtime is still up.
    CloseRecorders();
    client_.reset();
    transport_.reset();
    CMExit();
    running_ = false;
}

void DeviceTest::Restart() {
    Stop();
    Boot();
}

void DeviceTest::OpenRecorders() {
    for (RTS_UI32 id : {DEVEVT_SESSION_REQUEST, DEVEVT_RESET_ORIGIN, DEVEVT_OPERATION_MODE_CHANGED}) {
        RTS_HANDLE h = EventOpen(id, CMPID_CmpDevice, nullptr);
        ASSERT_NE(h, RTS_INVALID_HANDLE) << std::hex << id;
        EventRegisterCallbackFunction2(h, &DeviceTestAccess::OnEvent, 0, this);
        recorders_.push_back(h);
    }
}

void DeviceTest::CloseRecorders() {
    for (RTS_HANDLE h : recorders_) {
        EventUnregisterCallbackFunction2(h, &DeviceTestAccess::OnEvent, this);
        EventClose(h);
    }
    // events_ is left as it is, so records from before a restart remain until the test clears
    // them.
    recorders_.clear();
}

RTS_UI32 DeviceTest::ChannelSession() const {
    RTS_UI32 session = 0;
    ServerGetSessionId(kChannel, &session);
    return session;
}

void DeviceTest::LoginOk() {
    const ServiceReply reply = client_->Login();
    ASSERT_TRUE(reply.wellFormed);
    const Tag* answer = reply.Find(DEVTAG_LOGIN_REPLY);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->Find(DEVTAG_LOGIN_RESULT)->U16(), ERR_OK);
    // A session number from the device has its top bit set. The ASSERTs leave just this method, so
    // the calling test runs on after a failure.
    ASSERT_NE(client_->session() & 0x80000000u, 0u);
}

std::vector<DeviceTest::LogLine> DeviceTest::Logged(const std::string& text) const {
    std::vector<LogLine> lines;
    for (const LogEntry& e : cmplog::testing::EntriesWith(text)) {
        lines.push_back(LogLine{e.CmpId, e.ClassId, e.ErrorId, e.InfoId, std::string(cmplog::testing::TextOf(e))});
    }
    return lines;
}

// -1 lies outside the 16-bit codes, so a missing result tag matches no expected code, not even 0.
int ResultTag(const ServiceReply& reply) {
    const Tag* tag = reply.Find(DEVTAG_RESULT);
    return tag != nullptr ? tag->U16() : -1;
}

}  // namespace devtest
