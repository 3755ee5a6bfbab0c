// Channels opened from IEC code: the parameter records, the routing of replies and errors to
// the IEC callbacks, and the pool of channel records.
#include "ChannelTestSupport.h"

#include "CmpChannelClientInternal.h"

#include "CmpChannelClientIecItf.h"
#include "CmpLogTestEntries.h"
#include "PalOwners.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace chtest;

std::vector<Bytes> g_messages;
std::vector<std::pair<RTS_UI16, RTS_RESULT>> g_errors;
std::vector<RTS_UI16> g_messageHandles;

extern "C" void OnIecMessage(netclientiec_message_struct* p) {
    g_messages.emplace_back(p->pData, p->pData + p->ulSize);
    g_messageHandles.push_back(p->usHandle);
    p->Result = ERR_OK;
}
extern "C" void OnIecError(netclientiec_error_struct* p) {
    g_errors.emplace_back(p->usHandle, p->Error);
    p->Result = ERR_OK;
}

class ChannelClientIec : public ChannelTest {
protected:
    void StartIec() {
        Start();
        g_messages.clear();
        g_errors.clear();
        g_messageHandles.clear();
        ASSERT_EQ(Entry().HookFunction(CH_INIT, 0, 0), ERR_OK);
        iecStarted_ = true;
    }
    // A channel to the server opened by the owner's code.
    void OpenAs(pal::Owner owner, RTS_UI16* pHandle) {
        const pal::OwnerScope scope(owner);
        netclientopenchannel_struct open = OpenRecord(kServerStation);
        netclientopenchannel(&open);
        ASSERT_EQ(Collect(hOpen, pHandle), ERR_OK);
    }
    void TearDown() override {
        if (iecStarted_) Entry().HookFunction(CH_EXIT, 0, 0);
        ChannelTest::TearDown();
    }
    static ComponentEntryRecord& Entry() {
        static ComponentEntryRecord record = [] {
            ComponentEntryRecord r{};
            CmpChannelClientIec__Entry(&r);
            return r;
        }();
        return record;
    }

    // The parameter record of an open toward a station, as IEC code fills it.
    netclientopenchannel_struct OpenRecord(const Words& station) {
        netclientopenchannel_struct p{};
        p.server.addressType = ADDRTYPE_ABSOLUTE;
        p.server.ulLength = static_cast<RTS_UI32>(station.size());
        auto* bytes = reinterpret_cast<RTS_UI8*>(p.addressWords);
        for (size_t i = 0; i < station.size(); ++i) {
            bytes[2 * i] = static_cast<RTS_UI8>(station[i] >> 8);
            bytes[2 * i + 1] = static_cast<RTS_UI8>(station[i]);
        }
        p.ulBufferSize = 100000;
        p.phOpen = &hOpen;
        p.pfMessageCallback = reinterpret_cast<RTS_VOID_FCTPTR>(&OnIecMessage);
        p.pfErrorCallback = reinterpret_cast<RTS_VOID_FCTPTR>(&OnIecError);
        return p;
    }

    // Polls the open until it has an outcome; the client handle.
    RTS_RESULT Collect(RTS_UI32 open, RTS_UI16* pHandle) {
        RTS_UI32 size = 0;
        RTS_UI8 flag = 9;
        netclientopenchannelresult_struct r{open, pHandle, &size, &flag, ERR_FAILED};
        for (int i = 0; i < 100; ++i) {
            netclientopenchannelresult(&r);
            Pump();
            if (r.NetClientOpenChannelResult != ERR_PENDING) break;
            Run(10);
        }
        if (r.NetClientOpenChannelResult == ERR_OK) {
            EXPECT_GT(size, 95000u);
            EXPECT_EQ(flag, 0);
        }
        return r.NetClientOpenChannelResult;
    }

    // IEC code opens toward the server and polls once, so that the request leaves; *pPoll polls
    // again.
    void StartOpen(RTS_UI16* pHandle, netclientopenchannelresult_struct* pPoll) {
        netclientopenchannel_struct open = OpenRecord(kServerStation);
        netclientopenchannel(&open);
        ASSERT_EQ(open.NetClientOpenChannel, ERR_PENDING);
        *pPoll = netclientopenchannelresult_struct{hOpen, pHandle, &pollSize_, &pollFlag_, ERR_FAILED};
        netclientopenchannelresult(pPoll);
        ASSERT_EQ(pPoll->NetClientOpenChannelResult, ERR_PENDING);
    }

    RTS_UI32 hOpen = 0;
    RTS_UI32 pollSize_ = 0;
    RTS_UI8 pollFlag_ = 0;
    bool iecStarted_ = false;
};

TEST_F(ChannelClientIec, IecCodeOpensSendsReceivesAndCloses) {
    StartIec();
    netclientopenchannel_struct open = OpenRecord(kServerStation);
    netclientopenchannel(&open);
    ASSERT_EQ(open.NetClientOpenChannel, ERR_PENDING);
    ASSERT_NE(hOpen, 0u);
    RTS_UI16 handle = 0;
    ASSERT_EQ(Collect(hOpen, &handle), ERR_OK);
    ASSERT_NE(handle, 0);

    static Bytes request = ServiceRequest(Pattern(700));
    netclientsend_struct send{handle, static_cast<RTS_UI32>(request.size()), request.data(), ERR_FAILED};
    netclientsend(&send);
    EXPECT_EQ(send.NetClientSend, ERR_OK);
    Pump();
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(ReplyContent(g_messages[0]), Pattern(700));
    EXPECT_EQ(g_messageHandles[0], handle);

    // Closed with a request still on its way: the late reply reaches no IEC code.
    netclientsend(&send);
    ASSERT_EQ(send.NetClientSend, ERR_OK);
    netclientclosechannel_struct close{handle, ERR_FAILED};
    netclientclosechannel(&close);
    EXPECT_EQ(close.NetClientCloseChannel, ERR_OK);
    Pump();
    Run(100);
    EXPECT_EQ(g_messages.size(), 1u);
    netclientclosechannel(&close);
    EXPECT_EQ(close.NetClientCloseChannel, ERR_NO_MEMORY);
}

TEST_F(ChannelClientIec, ChannelErrorsReachTheErrorCallback) {
    StartIec();
    netclientopenchannel_struct open = OpenRecord(kServerStation);
    netclientopenchannel(&open);
    RTS_UI16 handle = 0;
    ASSERT_EQ(Collect(hOpen, &handle), ERR_OK);
    NetServerChannelError(ServerChannelById(ClientChannel(handle)->usChannelId), 0x77);
    Pump();
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].first, handle);
    EXPECT_EQ(g_errors[0].second, 0x77u);
    // The record stays until the IEC code closes the channel.
    netclientclosechannel_struct close{handle, ERR_FAILED};
    netclientclosechannel(&close);
    EXPECT_EQ(close.NetClientCloseChannel, ERR_OK);
}

TEST_F(ChannelClientIec, BadRecordsAndUnknownHandlesAreRefused) {
    StartIec();
    // 14 words are an address; 15 are refused before anything happens.
    netclientopenchannel_struct open = OpenRecord(Words(14, 0x0101));
    netclientopenchannel(&open);
    EXPECT_EQ(open.NetClientOpenChannel, ERR_PENDING);
    RTS_UI16 handle = 0;
    hOpen = 0;
    open = OpenRecord(Words(15, 0x0101));
    netclientopenchannel(&open);
    EXPECT_EQ(open.NetClientOpenChannel, ERR_PARAMETER);
    EXPECT_EQ(hOpen, 0u);
    open = OpenRecord(kServerStation);
    open.pfErrorCallback = nullptr;
    netclientopenchannel(&open);
    EXPECT_EQ(open.NetClientOpenChannel, ERR_PARAMETER);

    RTS_UI32 size = 0;
    RTS_UI8 flag = 0;
    netclientopenchannelresult_struct result{0x4711, &handle, &size, &flag, ERR_OK};
    netclientopenchannelresult(&result);
    EXPECT_EQ(result.NetClientOpenChannelResult, ERR_NO_MEMORY);
    result.pbFlag = nullptr;
    netclientopenchannelresult(&result);
    EXPECT_EQ(result.NetClientOpenChannelResult, ERR_PARAMETER);
    netclientclosechannel_struct close{0x4711, ERR_OK};
    netclientclosechannel(&close);
    EXPECT_EQ(close.NetClientCloseChannel, ERR_NO_MEMORY);
    netclientsend_struct send{0x4711, 1, reinterpret_cast<RTS_UI8*>(&size), ERR_OK};
    netclientsend(&send);
    EXPECT_EQ(send.NetClientSend, ERR_NO_MEMORY);

    // Beyond its static records the pool grows by one record per open.
    for (RTS_UI32 i = 0; i < CHANNELCLIENTIEC_POOL_RECORDS + 2; ++i) {
        open = OpenRecord(kOtherStation);
        netclientopenchannel(&open);
        EXPECT_EQ(open.NetClientOpenChannel, ERR_PENDING);
    }
}

// IEC code reaches only the channels it opened: a closed one, a channel the runtime opened for
// itself, and zero are refused (ERR_NO_MEMORY, as for any unknown handle) and logged, and no
// request of IEC code goes out on another component's channel.
TEST_F(ChannelClientIec, ClosedForeignAndZeroChannelsAreRefusedAndLogged) {
    StartIec();
    netclientopenchannel_struct open = OpenRecord(kServerStation);
    netclientopenchannel(&open);
    RTS_UI16 closed = 0;
    ASSERT_EQ(Collect(hOpen, &closed), ERR_OK);
    netclientclosechannel_struct close{closed, ERR_FAILED};
    netclientclosechannel(&close);
    ASSERT_EQ(close.NetClientCloseChannel, ERR_OK);
    const RTS_UI16 own = OpenClient();
    ASSERT_NE(own, 0);
    ASSERT_NE(own, closed);
    static Bytes request = ServiceRequest(Pattern(10));
    for (RTS_UI16 handle : {closed, own, RTS_UI16{0}}) {
        ClearTraffic();
        netclientsend_struct send{handle, static_cast<RTS_UI32>(request.size()), request.data(), ERR_OK};
        netclientsend(&send);
        EXPECT_EQ(send.NetClientSend, ERR_NO_MEMORY) << handle;
        netclientclosechannel_struct again{handle, ERR_OK};
        netclientclosechannel(&again);
        EXPECT_EQ(again.NetClientCloseChannel, ERR_NO_MEMORY) << handle;
        Pump();
        EXPECT_TRUE(Traffic().empty()) << handle;
        const std::string text = cmplog::testing::HandleTag(reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(handle)));
        EXPECT_TRUE(Logged(std::string("netclientsend called with ") + text)) << handle << "\n" << Log();
    }
    // The runtime's channel still works.
    EXPECT_TRUE(Exchange(own, request).has_value());
}

// A channel is its opener's: another application's code is refused it (logged) and sends
// nothing on it, and the end of the opener closes it.
TEST_F(ChannelClientIec, AChannelIsItsApplicationsAndGoesWithIt) {
    StartIec();
    int opener = 0, other = 0;
    RTS_UI16 handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAs(&opener, &handle));
    static Bytes request = ServiceRequest(Pattern(10));
    netclientsend_struct send{handle, static_cast<RTS_UI32>(request.size()), request.data(), ERR_FAILED};
    {
        const pal::OwnerScope owner(&other);
        ClearTraffic();
        netclientsend(&send);
        EXPECT_EQ(send.NetClientSend, ERR_NO_MEMORY);
        netclientclosechannel_struct close{handle, ERR_OK};
        netclientclosechannel(&close);
        EXPECT_EQ(close.NetClientCloseChannel, ERR_NO_MEMORY);
        Pump();
        EXPECT_TRUE(Traffic().empty());
    }
    {
        const pal::OwnerScope owner(&opener);
        netclientsend(&send);
        EXPECT_EQ(send.NetClientSend, ERR_OK) << "still its opener's";
        Pump();
        EXPECT_EQ(g_messages.size(), 1u);
    }
    EXPECT_EQ(pal::CloseOwned(&opener), 1u);
    netclientsend(&send);
    EXPECT_EQ(send.NetClientSend, ERR_NO_MEMORY) << "closed with its application";
}

// An application that goes while its open is on its way leaves no channel behind: whether the
// server's answer came before the end or comes after it, the channel the server opened for it is
// closed again, and the open's record goes (nobody will ever collect its outcome).
class IecOpenOnItsWay : public ChannelClientIec, public ::testing::WithParamInterface<bool> {};

TEST_P(IecOpenOnItsWay, GoesWithItsApplication) {
    const bool answeredBefore = GetParam();
    StartIec();
    int opener = 0;
    {
        const pal::OwnerScope scope(&opener);
        RTS_UI16 handle = 0;
        netclientopenchannelresult_struct poll{};
        ASSERT_NO_FATAL_FAILURE(StartOpen(&handle, &poll));
    }
    if (answeredBefore) Pump();
    EXPECT_EQ(pal::CloseOwned(&opener), 1u);
    Pump();
    ASSERT_EQ(openedEvents.size(), 1u) << "the server opened a channel for the request";
    const RTS_UI32 id = openedEvents[0] & 0xFFFFu;
    EXPECT_TRUE(RunUntil([&] {
        Entry().HookFunction(CH_COMM_CYCLE, 0, 0);
        return ServerChannelById(id) == nullptr;
    })) << "the server's channel stays held for an application that is gone";
    static int s_left = 0;
    s_left = 0;
    NetClientForEachChannel(
        [](ChannelBuffer*, void*) -> RTS_RESULT {
            ++s_left;
            return ERR_OK;
        },
        nullptr);
    EXPECT_EQ(s_left, 0) << "a client channel is left";
}

INSTANTIATE_TEST_SUITE_P(AnsweredBeforeOrAfterTheEnd, IecOpenOnItsWay, ::testing::Bool());

// One application's callback that takes its time holds up no other application's code: an IEC
// task that sends on its own channel meanwhile goes on (it waited for the callback to return).
std::atomic<bool> g_inSlowCallback{false};
std::atomic<bool> g_releaseSlowCallback{false};
extern "C" void OnSlowIecMessage(netclientiec_message_struct* p) {
    g_inSlowCallback = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_releaseSlowCallback && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p->Result = ERR_OK;
}

TEST_F(ChannelClientIec, ASlowCallbackHoldsUpNoOtherApplication) {
    StartIec();
    int slow = 0, other = 0;
    RTS_UI16 slowHandle = 0, otherHandle = 0;
    {
        const pal::OwnerScope scope(&slow);
        netclientopenchannel_struct open = OpenRecord(kServerStation);
        open.pfMessageCallback = reinterpret_cast<RTS_VOID_FCTPTR>(&OnSlowIecMessage);
        netclientopenchannel(&open);
        ASSERT_EQ(Collect(hOpen, &slowHandle), ERR_OK);
    }
    ASSERT_NO_FATAL_FAILURE(OpenAs(&other, &otherHandle));
    RTS_RESULT created = ERR_FAILED;
    ObjectBase* object = Entry().CreateInstance(CLASSID_CCmpChannelClientIec, &created);
    ASSERT_NE(object, nullptr);
    auto* itf = static_cast<NetClientAppInterface*>(object->QueryInterface(object, ITFID_INetClientAppInterface, &created));
    ASSERT_NE(itf, nullptr);

    // A reply for the slow application, delivered on a driver's thread.
    g_inSlowCallback = false;
    g_releaseSlowCallback = false;
    static RTS_UI8 reply[8] = {};
    std::thread driver([&] { itf->pfMessageReceived(nullptr, slowHandle, reply, sizeof(reply)); });
    const auto entered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_inSlowCallback && std::chrono::steady_clock::now() < entered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_inSlowCallback.load());

    // The other application's task sends on its channel meanwhile.
    static Bytes request = ServiceRequest(Pattern(10));
    std::atomic<bool> sent{false};
    netclientsend_struct send{otherHandle, static_cast<RTS_UI32>(request.size()), request.data(), ERR_FAILED};
    std::thread task([&] {
        const pal::OwnerScope scope(&other);
        netclientsend(&send);
        sent = true;
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sent && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool wentOn = sent.load();
    // The slow application closes its channel while the callback still runs: at once, and
    // no later reply reaches its code.
    netclientclosechannel_struct close{slowHandle, ERR_FAILED};
    if (wentOn) {
        const pal::OwnerScope scope(&slow);
        netclientclosechannel(&close);
    }
    g_releaseSlowCallback = true;
    task.join();
    driver.join();
    EXPECT_TRUE(wentOn) << "the other application's task waited for a callback of another application";
    EXPECT_EQ(send.NetClientSend, ERR_OK);
    EXPECT_EQ(close.NetClientCloseChannel, ERR_OK);
    EXPECT_EQ(itf->pfMessageReceived(nullptr, slowHandle, reply, sizeof(reply)), ERR_FAILED);
    object->Release(object);
    object->Release(object);
    Pump();
    EXPECT_EQ(g_messages.size(), 1u) << "the other application's reply";
    // The records went back to the pool once each: every one serves a new channel.
    for (RTS_UI32 i = 0; i < CHANNELCLIENTIEC_POOL_RECORDS; ++i) {
        netclientopenchannel_struct open = OpenRecord(kOtherStation);
        netclientopenchannel(&open);
        EXPECT_EQ(open.NetClientOpenChannel, ERR_PENDING);
    }
}

// A callback may end its own channel; the record goes back to the pool when the callback returns.
RTS_UI16 g_closeFromCallback = 0;
extern "C" void OnClosingIecError(netclientiec_error_struct* p) {
    netclientclosechannel_struct close{p->usHandle, ERR_FAILED};
    netclientclosechannel(&close);
    g_closeFromCallback = close.NetClientCloseChannel == ERR_OK ? p->usHandle : 0;
    p->Result = ERR_OK;
}

TEST_F(ChannelClientIec, ACallbackClosesItsOwnChannel) {
    StartIec();
    netclientopenchannel_struct open = OpenRecord(kServerStation);
    open.pfErrorCallback = reinterpret_cast<RTS_VOID_FCTPTR>(&OnClosingIecError);
    netclientopenchannel(&open);
    RTS_UI16 handle = 0;
    ASSERT_EQ(Collect(hOpen, &handle), ERR_OK);
    g_closeFromCallback = 0;
    NetServerChannelError(ServerChannelById(ClientChannel(handle)->usChannelId), 0x77);
    Pump();
    EXPECT_EQ(g_closeFromCallback, handle);
    EXPECT_EQ(ClientChannel(handle), nullptr) << "closed and freed";
    netclientclosechannel_struct again{handle, ERR_FAILED};
    netclientclosechannel(&again);
    EXPECT_EQ(again.NetClientCloseChannel, ERR_NO_MEMORY);
}

// A channel the server closed before IEC code collected its open is gone: the open fails, and
// the code gets no handle whose number the channel client is free to give to the next channel
// (another component's, on which the code must act on nothing).
TEST_F(ChannelClientIec, AChannelThatWentBeforeItsOpenWasCollectedGivesNoHandle) {
    StartIec();
    int opener = 0;
    const pal::OwnerScope scope(&opener);
    RTS_UI16 gone = 0;
    netclientopenchannelresult_struct poll{};
    ASSERT_NO_FATAL_FAILURE(StartOpen(&gone, &poll));
    Pump();  // the server opens the channel, the client makes it
    ASSERT_EQ(openedEvents.size(), 1u);
    const RTS_UI16 number = chcli::g.handleCounter;
    NetServerChannelError(ServerChannelById(openedEvents[0] & 0xFFFFu), 0x77);
    Pump();  // the server's close reaches the client before the code collects the open
    netclientopenchannelresult(&poll);
    EXPECT_EQ(poll.NetClientOpenChannelResult, ERR_FAILED);

    // The counter comes round: the runtime's own channel gets the number.
    chcli::g.handleCounter = static_cast<RTS_UI16>(number - 1);
    const RTS_UI16 own = OpenClient();
    ASSERT_EQ(own, number);
    static Bytes request = ServiceRequest(Pattern(10));
    ClearTraffic();
    netclientsend_struct send{own, static_cast<RTS_UI32>(request.size()), request.data(), ERR_OK};
    netclientsend(&send);
    EXPECT_NE(send.NetClientSend, ERR_OK);
    netclientclosechannel_struct close{own, ERR_OK};
    netclientclosechannel(&close);
    EXPECT_NE(close.NetClientCloseChannel, ERR_OK);
    Pump();
    EXPECT_TRUE(Traffic().empty()) << "IEC code acted on the runtime's own channel";
    EXPECT_TRUE(Exchange(own, request).has_value());
}

// A child application runs over its parent's memory: its code sends on the channel its parent's
// code opened (the application layer names the parent its ancestor; a stand-in here).
int g_parent = 0, g_child = 0;
bool ChildOfParent(pal::Owner caller, pal::Owner owner) { return caller == &g_child && owner == &g_parent; }

TEST_F(ChannelClientIec, AParentsChannelServesItsChildsCode) {
    StartIec();
    pal::SetOwnerAncestry(&ChildOfParent);
    RTS_UI16 handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenAs(&g_parent, &handle));
    static Bytes request = ServiceRequest(Pattern(10));
    netclientsend_struct send{handle, static_cast<RTS_UI32>(request.size()), request.data(), ERR_FAILED};
    {
        const pal::OwnerScope owner(&g_child);
        netclientsend(&send);
        EXPECT_EQ(send.NetClientSend, ERR_OK) << "the child's code sends on its parent's channel";
        Pump();
    }
    pal::SetOwnerAncestry(nullptr);
    EXPECT_EQ(pal::CloseOwned(&g_parent), 1u);
}

TEST(ChannelClientIecExports, TheIecTableNamesItsFunctionsWithTheirSignatures) {
    ComponentEntryRecord record{};
    static std::vector<std::string> names;
    static std::vector<RTS_UI32> signatures;
    record.CMRegisterAPI = [](const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32) -> RTS_RESULT {
        if (bExternal == 0) return ERR_OK;
        for (auto* row = static_cast<const ApiExportRow*>(pTable); row->pfFunction != nullptr; ++row) {
            names.emplace_back(row->pszName);
            signatures.push_back(row->ulSignatureId);
            EXPECT_EQ(row->ulVersion, CHANNELCLIENTIEC_IEC_VERSION);
        }
        return ERR_OK;
    };
    ASSERT_EQ(CmpChannelClientIec__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_CmpChannelClientIec);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"netclientopenchannel", "netclientopenchannelresult",
                                               "netclientclosechannel", "netclientsend"}));
    EXPECT_EQ(signatures, (std::vector<RTS_UI32>{0x541D2FB1, 0x0552486B, 0xCA4B05BB, 0xF0001053}));
    // Its one object answers class 48 with the application interface.
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = record.CreateInstance(CLASSID_CCmpChannelClientIec, &result);
    ASSERT_NE(object, nullptr);
    auto* itf = static_cast<NetClientAppInterface*>(object->QueryInterface(object, ITFID_INetClientAppInterface, &result));
    ASSERT_NE(itf, nullptr);
    EXPECT_EQ(itf->pBase, object);
    EXPECT_EQ(object->QueryInterface(object, 22, &result), nullptr);
    EXPECT_EQ(record.CreateInstance(49, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(object), ERR_NOT_IMPLEMENTED);
}

}  // namespace
