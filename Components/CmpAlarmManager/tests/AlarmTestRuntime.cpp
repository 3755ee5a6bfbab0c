/*
 * Runs the alarm component in a real start of the component manager inside the test process and
 * drives it from outside. Start prepares the directory, the static component table and a channel
 * with a session; Call then sends requests over that channel, while the Post methods raise reset
 * events that a peer component created in its own hook. Subscriber connects a test's function to
 * an event of the alarm component. The peer's settings and event handles are shared by the whole
 * file, so only one runtime can run at a time, and subscribers live between Start and Stop.
 */
#include "AlarmTestRuntime.h"

#include "AccessErrorBlock.h"
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpDeviceItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PeerComponent.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <mutex>
#include <vector>

namespace {

constexpr RTS_UI32 kSession = 0x80A1A000u;

// The user manager's stand-in: its answer and what it was asked.
struct UserManager {
    std::mutex lock;
    RTS_RESULT refusal = ERR_OK;
    std::string asked;
};
UserManager& Users() {
    static UserManager users;
    return users;
}

RTS_RESULT UserMgrHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    std::lock_guard<std::mutex> guard(Users().lock);
    // With rights 1 on "Device" the text is "Device 1"; a session other than the bound one adds "
    // ?", so a test that compares the whole text also checks the session.
    Users().asked = std::string(pszObject) + " " + std::to_string(ulRights) + (ulSessionId == kSession ? "" : " ?");
    return Users().refusal;
}

RTS_RESULT UserMgrAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject, RTS_UI32 ulRights,
                                       RTS_UI32 /*ulSessionId*/) {
    return velmora::test::WriteAccessErrorBlock(pWriter, result, pszObject, ulRights);
}

RTS_HANDLE s_appReset = RTS_INVALID_HANDLE;
RTS_HANDLE s_deviceReset = RTS_INVALID_HANDLE;
bool s_withUserManager = false;

RTS_RESULT PeerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT2) {
        // CmpApp and CmpDevice are not in the component table, so the peer creates their events
        // under their ids. The alarm callbacks compare the provider's id and would ignore events
        // posted under the peer's own.
        s_appReset = EventCreate(APPEVT_AFTER_RESET, CMPID_CmpApp, nullptr);
        s_deviceReset = EventCreate(DEVEVT_RESET_ORIGIN, CMPID_CmpDevice, nullptr);
    } else if (ulHook == CH_EXIT2) {
        EventDelete(s_appReset);
        EventDelete(s_deviceReset);
        s_appReset = s_deviceReset = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    std::vector<ApiExportRow> rows;
    // The rows are chosen once, at the entry, so the flag has to be set before CMInit3. Without
    // them no component offers these functions, and a refusal set in the options has no effect.
    if (s_withUserManager) {
        rows.push_back(VELMORA_PEER_ROW(UserMgrHasAccessRights));
        rows.push_back(VELMORA_PEER_ROW(UserMgrAddOnlineAccessError));
    }
    return velmora::test::EnterPeer(pRecord, 0x7E24, std::move(rows), &PeerHook);
}

void OnEvent(EventParameter* pEventParam) {
    (*static_cast<alarmtest::Subscriber::Handler*>(pEventParam->pUserParameter))(pEventParam);
}

}  // namespace

namespace alarmtest {

struct AlarmRuntime::Channel {
    std::unique_ptr<velmora::test::DirectTransport> transport;
    std::unique_ptr<velmora::test::ServiceClient> client;
};

AlarmRuntime::AlarmRuntime() = default;

AlarmRuntime::~AlarmRuntime() {
    if (running_) Stop();
}

bool AlarmRuntime::Start(const Options& options) {
    options_ = options;
    s_withUserManager = options.userManager;
    Users().refusal = options.refusal;
    Users().asked.clear();
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    dir_.write("alarm.cfg", "[SysFile]\n");
    fakechannel::Reset();
    // The component manager is given a bare pointer to the rows, so they must outlive this call.
    // The row of nulls ends the table.
    static std::vector<StaticComponentTable> table;
    table = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"SysFile", SysFile__Entry, 1},
        {"SysDir", SysDir__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"AlarmTestPeer", PeerEntry, 0},
        {"CmpAlarmManager", CmpAlarmManager__Entry, 0},
        {nullptr, nullptr, 0},
    };
    // Set before the outcome is known, so that the destructor also shuts down a system whose alarm
    // component did not become ready.
    running_ = true;
    CMInit3(cmpsettings::testing::DeviceNameOf(dir_.file("alarm.cfg")).c_str(), table.data(), 0);
    RTS_RESULT result = ERR_FAILED;
    auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(CMPALARMMANAGER_NAME, &result));
    if (result != ERR_OK || component == nullptr || component->State != CM_STATE_READY) return false;

    fakechannel::Open(kChannel, options.replySize);
    fakechannel::SetSession(kChannel, kSession);
    channel_ = std::make_unique<Channel>();
    channel_->transport = std::make_unique<velmora::test::DirectTransport>(kChannel, &fakechannel::Receive,
                                                                            &SecChServerHandleRequest, &fakechannel::Sent);
    channel_->client = std::make_unique<velmora::test::ServiceClient>(*channel_->transport);
    channel_->client->setSession(kSession);
    return true;
}

void AlarmRuntime::Stop() {
    // The transport calls into the secure channel, so it goes before the components are shut down.
    channel_.reset();
    CMExit();
    running_ = false;
}

ServiceReply AlarmRuntime::Call(RTS_UI16 service, const Bytes& content) {
    return channel_->client->Call(SRVGROUP_ALARM, service, content);
}

std::string AlarmRuntime::AskedFor() const {
    std::lock_guard<std::mutex> guard(Users().lock);
    return Users().asked;
}

void AlarmRuntime::PostAppReset(RTS_UI16 kind, RTS_UI16 version) {
    // Kind 2 with version 2 makes the alarm component delete its storage files; kind 2 with
    // version 1 does not, because its callback ignores older records.
    AppEventParamAppInfo param{nullptr, kind};
    EventPost2(s_appReset, APPEVT_PARAMID_AppInfo, version, &param);
}

void AlarmRuntime::PostDeviceResetOrigin() {
    DeviceEventResetOrigin param{0};
    EventPost2(s_deviceReset, DEVEVTPARAMID, DEVEVTVERSION, &param);
}

Subscriber::Subscriber(RTS_UI32 eventId, Handler handler) {
    RTS_RESULT result = ERR_FAILED;
    hEvent_ = EventOpen(eventId, CMPID_CmpAlarmManager, &result);
    EXPECT_EQ(result, ERR_OK);
    // The callback gets this address as its user parameter, so the handler needs a place of its
    // own on the heap, which the destructor frees after unregistering.
    auto* stored = new Handler(std::move(handler));
    EXPECT_EQ(EventRegisterCallbackFunction2(hEvent_, &OnEvent, 0, stored), ERR_OK);
    handler_ = stored;
}

Subscriber::~Subscriber() {
    EventUnregisterCallbackFunction2(hEvent_, &OnEvent, handler_);
    EventClose(hEvent_);
    delete static_cast<Handler*>(handler_);
}

}  // namespace alarmtest
