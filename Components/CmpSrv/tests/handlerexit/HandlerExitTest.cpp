// A request still running in a component's service handler when the component exits: the service
// server's wait for it at the unregistration runs out, and the request goes on after the exit.
// It still finds what the handler uses, which the component frees only at its next start.
//
// The runtime runs in this process with the service server behind the secure channel and the
// channel double. The service server's gate holds one request inside the handler (counted as
// running there) while the test runs the component's own exit hooks; then the request goes on.
#include "CmpAlarmManagerItf.h"
#include "CmpDeviceItf.h"
#include "RarUvezIzezoruzItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpSrvTestHooks.h"
#include "CMItf.h"
#include "DebugOutCapture.h"
#include "FakeChannelServer.h"
#include "FileTransferClient.h"
#include "IecRuntime.h"
#include "PlcShellClient.h"
#include "ServiceClient.h"
#include "SysTargetItf.h"
#include "VarOvaVazavItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using velmora::test::Bytes;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kChannel = 5;

template <typename Predicate>
bool Eventually(Predicate done, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The gate of the service server: holds the requests of one group until it opens.
struct Gate {
    std::atomic<RTS_UI32> group{0};
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
};
Gate g_gate;

void HoldAtGate(RTS_UI32 ulServiceGroup) {
    if (ulServiceGroup != g_gate.group.load()) return;
    g_gate.reached = true;
    Eventually([] { return g_gate.open.load(); });  // a hang guard, not a time the test relies on
}

// --- what the requests of the rows read ------------------------------------------------------------

// A subscriber of the alarm bridge's count event that answers 7.
RTS_HANDLE g_countEvent = RTS_INVALID_HANDLE;
void AnswerCount(EventParameter* p) {
    auto* param = static_cast<AlarmManagerCountParam*>(p->pParameter);
    param->Count = 7;
    param->Handled = 1;
}

// A consumer of the device's session requests that answers yes.
RTS_HANDLE g_sessionEvent = RTS_INVALID_HANDLE;
void AnswerSession(EventParameter* p) { static_cast<DeviceEventSessionRequest*>(p->pParameter)->Result = ERR_OK; }

// A listener of the settings' reads that refuses them.
RTS_HANDLE g_readEvent = RTS_INVALID_HANDLE;
void RefuseRead(EventParameter* p) { static_cast<SettgEventParameter*>(p->pParameter)->Result = ERR_OPERATION_DENIED; }

// Subscribes the callback to an event of another component for the row.
void Subscribe(RTS_HANDLE* phEvent, RTS_UI32 ulEventId, RTS_UI32 cmpId, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    *phEvent = EventOpen(ulEventId, cmpId, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(*phEvent, pfCallback, 0), ERR_OK);
}

void Unsubscribe(RTS_HANDLE hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
}

// A shell command of the test.
void Greet(EventParameter* p) {
    const auto* param = static_cast<PlcShellCommandParam*>(p->pParameter);
    if (strcmp(param->pszCommand, "greet") == 0) PlcShellAppend("hello", param->ulPage);
}

std::string ResultTag(const ServiceReply& r) {
    const Tag* t = r.Find(0xFF7F);
    return t != nullptr ? "result " + std::to_string(t->U16()) : "";
}

// One component that serves a group: what its request reads is set up before, and the request's
// answer is compared while the component runs and after its exit.
struct Row {
    const char* component;
    RTS_UI32 group;
    void (*prepare)(ServiceClient& client);
    std::string (*call)(ServiceClient& client);
    void (*finish)();
    std::string expected;  // the answer while the component runs
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.component; }

RTS_UI32 g_transfer = 0;

const Row kRows[] = {
    // Its events: the subscriber answers the count through the event.
    {"CmpAlarmManager", SRVGROUP_ALARM,
     [](ServiceClient&) { Subscribe(&g_countEvent, ALARMEVT_GET_COUNT, CMPID_CmpAlarmManager, &AnswerCount); },
     [](ServiceClient& client) {
         const ServiceReply r = client.Call(SRVGROUP_ALARM, ALARMSVC_GET_COUNT);
         const Tag* t = r.Find(ALARMTAG_RESULT);
         if (t == nullptr || t->content.size() < 6) return std::string("no count");
         return "result " + std::to_string(t->U16(0)) + ", count " + std::to_string(t->U32(2));
     },
     [] { Unsubscribe(g_countEvent, &AnswerCount); }, "result 0, count 7"},
    // Its events: the consumer answers a session request (of a kind that binds no session).
    {"CmpDevice", SRVGROUP_DEVICE,
     [](ServiceClient&) { Subscribe(&g_sessionEvent, DEVEVT_SESSION_REQUEST, CMPID_CmpDevice, &AnswerSession); },
     [](ServiceClient& client) {
         fakechannel::SetSession(kChannel, 0);
         const ServiceReply r = client.CallAs(0, SRVGROUP_DEVICE, DEVSVC_SESSION_REQUEST,
                                              TagBuilder().U32(DEVTAG_SESSION_KIND, 4).Build());
         const Tag* t = r.Find(DEVTAG_RESULT);
         return t != nullptr ? "result " + std::to_string(t->U16()) : "no result" + ResultTag(r);
     },
     [] { Unsubscribe(g_sessionEvent, &AnswerSession); }, "result 0"},
    // Its events and the listing's pool: a listener refuses the read.
    {"CmpSettings", SRVGROUP_SETTINGS,
     [](ServiceClient&) { Subscribe(&g_readEvent, EVT_SettgReadAccess, CMPID_CmpSettings, &RefuseRead); },
     [](ServiceClient& client) {
         const ServiceReply r = client.Call(SRVGROUP_SETTINGS, 3, TagBuilder().Begin(0x81).Text(0x10, "Plc").Text(0x11, "Name").End().Build());
         const Tag* t = r.Find(0x01);
         return t != nullptr ? "result " + std::to_string(t->U16()) : "no result" + ResultTag(r);
     },
     [] { Unsubscribe(g_readEvent, &RefuseRead); }, "result " + std::to_string(ERR_OPERATION_DENIED)},
    // Its commands and the event that runs them.
    {"VarOvaVazav", SRVGROUP_PLCSHELL,
     [](ServiceClient&) { ASSERT_EQ(PlcShellRegister("greet", "greet", &Greet, PLCSHELL_KIND_NATIVE), ERR_OK); },
     [](ServiceClient& client) { return velmora::test::PlcShellClient(client).Page("greet").text; },
     [] { PlcShellUnregister(&Greet); }, "hello"},
    // Its packets: the list names the packet made before.
    {"CmpTraceMgr", SRVGROUP_TRACE,
     [](ServiceClient& client) {
         const ServiceReply made =
             client.Call(SRVGROUP_TRACE, 2, TagBuilder().Text(0x10, "Kept").U32(0x13, 1).U32(0x14, 100).Build());
         ASSERT_NE(made.Find(0x40), nullptr) << ResultTag(made);
     },
     [](ServiceClient& client) {
         const ServiceReply r = client.Call(SRVGROUP_TRACE, 1);
         std::string names;
         for (const Tag& t : r.tags) {
             if (const Tag* name = t.Find(0x01)) names += reinterpret_cast<const char*>(name->content.data());
         }
         return names + ResultTag(r);
     },
     [] {}, "Kept"},
    // Its transfers: a download goes on with its next block.
    {"RarUvezIzezoruz", SRVGROUP_FILE,
     [](ServiceClient& client) {
         const velmora::test::StartReply start = velmora::test::FileTransferClient(client).StartDownload("kept.bin", 0, 64);
         ASSERT_EQ(start.result, 0);
         g_transfer = start.handle;
     },
     [](ServiceClient& client) {
         return "result " + std::to_string(velmora::test::FileTransferClient(client).Data(g_transfer, Bytes(4, 7)));
     },
     [] {}, "result 0"},
};

class HandlerExit : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        srv::testing::SetHandlerGate(nullptr);
        srv::testing::SetUnregisterWaitMs(0);
        clients_.clear();
        runtime_.reset();
    }

    void Start() {
        fakechannel::Reset();
        clients_.clear();
        velmora::test::IecRuntimeOptions options;
        options.config = "[Plc]\nName=Line A\n";
        options.components = {{"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"CmpAlarmManager", CmpAlarmManager__Entry, 0},
                              {"CmpDevice", CmpDevice__Entry, 0},
                              {"SysTarget", SysTarget__Entry, 1},
                              {"VarOvaVazav", VarOvaVazav__Entry, 0},
                              {"RarUvezIzezoruz", RarUvezIzezoruz__Entry, 0}};
        runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
    }

    ServiceClient& Client(RTS_UI32 channel) {
        auto& c = clients_[channel];
        if (c.client == nullptr) {
            fakechannel::Open(channel, 8192);
            const RTS_UI32 session = 0x80005000u + channel;
            fakechannel::SetSession(channel, session);
            c.transport = std::make_unique<velmora::test::DirectTransport>(channel, &fakechannel::Receive,
                                                                              &SecChServerHandleRequest, &fakechannel::Sent);
            c.client = std::make_unique<ServiceClient>(*c.transport);
            c.client->setSession(session);
        }
        return *c.client;
    }

    // The component's exit, as the runtime's exit runs it, with the rest of the runtime still there.
    static void ExitComponent(const char* name) {
        RTS_RESULT result = ERR_FAILED;
        auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        ASSERT_EQ(result, ERR_OK) << name;
        for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT}) {
            component->pfHookFunction(hook, 0, 0);
        }
    }

    struct Channel {
        std::unique_ptr<velmora::test::DirectTransport> transport;
        std::unique_ptr<ServiceClient> client;
    };
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    std::map<RTS_UI32, Channel> clients_;
    std::unique_ptr<velmora::test::IecRuntime> runtime_;
};

TEST_P(HandlerExit, ARequestThatOutlivesTheWaitAtTheExitFindsWhatItUsesUntilTheNextStart) {
    const Row& row = GetParam();
    Start();
    ServiceClient& client = Client(kChannel);
    ASSERT_NO_FATAL_FAILURE(row.prepare(client));
    ASSERT_EQ(row.call(client), row.expected);

    g_gate.group = row.group;
    g_gate.reached = false;
    g_gate.open = false;
    srv::testing::SetHandlerGate(&HoldAtGate);
    srv::testing::SetUnregisterWaitMs(20);
    std::string held;
    std::thread request([&] { held = row.call(client); });
    ASSERT_TRUE(Eventually([] { return g_gate.reached.load(); }));
    ExitComponent(row.component);
    g_gate.open = true;
    request.join();
    srv::testing::SetHandlerGate(nullptr);
    EXPECT_EQ(held, row.expected) << "the request found what its handler uses";
    row.finish();

    // The next start frees what the exit kept, and serves the group again.
    clients_.clear();
    runtime_.reset();
    Start();
    const ServiceReply again = Client(kChannel).Call(row.group, 1);
    EXPECT_TRUE(again.received);
    EXPECT_NE(again.Error(), std::optional<RTS_UI16>(ERR_NO_SERVICE_GROUP)) << "the group is served again";
}

INSTANTIATE_TEST_SUITE_P(Components, HandlerExit, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.component); });

}  // namespace
