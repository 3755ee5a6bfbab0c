// The service layer as the runtime starts it: the component manager enters and initialises the
// components of a static table in the program's order, with no imports offered by a test. The
// secure channel binds the target identity itself, so a plain request that the channel server
// hands over reaches the service server and its handler. The channel server is the service
// server's double; the program links the real one.
#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"
#include "SysTargetItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

constexpr RTS_UI32 kChannel = 5;
constexpr RTS_UI32 kSession = 0x80004321u;

// A service-group owner: serves group 2 with a 4-byte reply once the communication starts.
cmpframe::CmLink s_ownerCm;
std::atomic<int> s_handled{0};

RTS_RESULT Serve(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit request, DataUnit reply) {
    ++s_handled;
    if (request.ulCount != 4 || reply.ulCount < 4) return ERR_PARAMETER;
    for (int i = 0; i < 4; ++i) reply.pData[i] = static_cast<RTS_UI8>(request.pData[i] + 1);
    return ServerFinishRequest(ulChannelId, reply.pData, 4);
}
RTS_RESULT OwnerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT_COMM) return ServerRegisterServiceHandler(SRVGROUP_APP, &Serve);
    if (ulHook == CH_EXIT_COMM) return ServerUnRegisterServiceHandler(SRVGROUP_APP, &Serve);
    return ERR_OK;
}
RTS_RESULT OwnerExports() { return ERR_OK; }
RTS_UI32 OwnerVersion() { return 0x03050F00; }
RTS_RESULT OwnerEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_ownerCm, {0x7E11, OwnerExports, OwnerVersion, OwnerHook});
}

// The rows of the program's table for these components, in its order.
const StaticComponentTable kTable[] = {
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpLog", CmpLog__Entry, 0},
    {"CmpMemPool", CmpMemPool__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSettings", CmpSettings__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"SysTarget", SysTarget__Entry, 0},
    {"ServiceOwner", OwnerEntry, 0},
    {nullptr, nullptr, 0},
};

std::vector<RTS_UI8> Request(RTS_UI16 protocol) {
    std::vector<RTS_UI8> b(20 + 4, 0);
    auto put16 = [&](size_t at, RTS_UI32 v) {
        b[at] = static_cast<RTS_UI8>(v);
        b[at + 1] = static_cast<RTS_UI8>(v >> 8);
    };
    put16(0, protocol);
    put16(2, 16);
    put16(4, SRVGROUP_APP);
    put16(6, 7);
    put16(8, kSession & 0xFFFF);
    put16(10, kSession >> 16);
    put16(12, 4);
    b[20] = 'a';
    b[21] = 'b';
    b[22] = 'c';
    b[23] = 'd';
    return b;
}

TEST(SecureChannelRuntime, APlainRequestReachesTheServiceServerHandler) {
    velmora::test::TestDir dir;
    dir.write("runtime.cfg", "[CmpLog]\n[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_PLAIN\n");
    fakechannel::Reset();
    fakechannel::Open(kChannel);
    ASSERT_EQ(CMInit3(dir.file("runtime.cfg").c_str(), kTable, 0), ERR_OK);
    for (const char* name : {"CmpSecureChannel", "CmpSrv", "SysTarget", "ServiceOwner"}) {
        RTS_RESULT result = ERR_FAILED;
        auto* desc = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        ASSERT_EQ(result, ERR_OK) << name;
        EXPECT_EQ(desc->State, CM_STATE_READY) << name;
    }
    fakechannel::SetSession(kChannel, kSession);

    // In the mode ONLY_PLAIN (read from the configuration without a security manager) a package
    // of protocol 0x7557 is handed on unchanged too, and served by the group's handler like the
    // plain one.
    for (RTS_UI16 protocol : {SRVPROT_PLAIN, SRVPROT_SECURE}) {
        DataUnit request{}, reply{};
        fakechannel::Receive(kChannel, Request(protocol), &request, &reply);
        EXPECT_EQ(SecChServerHandleRequest(kChannel, request, reply, 1), ERR_OK) << protocol;
    }
    EXPECT_EQ(s_handled.load(), 2);
    const auto sent = fakechannel::Sent(kChannel);
    ASSERT_EQ(sent.size(), 2u);
    for (const std::vector<RTS_UI8>& answer : sent) {
        ASSERT_EQ(answer.size(), 24u);
        EXPECT_EQ(answer[4], SRVGROUP_APP | SRV_REPLY_GROUP_FLAG);
        EXPECT_EQ(answer[12], 4u) << "ContentSize";
        EXPECT_EQ(std::string(answer.begin() + 20, answer.end()), "bcde");
    }
    EXPECT_EQ(CMExit(), ERR_OK);
}

}  // namespace
