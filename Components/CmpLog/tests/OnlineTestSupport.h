// The online services of the core components in a running system: the component manager
// starts the pools, the loggers, the settings on a real configuration file, the event manager,
// the target identity, the binary tags, the secure channel and the service server; requests arrive through the
// service server's channel double. A peer component stands in for the user manager: it offers
// the access check (and, when asked, the access-error block) by name, as a user manager would.
//
// Used by the service tests of CmpLog and CmpSettings.
#pragma once

#include "CMItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "DebugOutCapture.h"
#include "FakeChannelServer.h"
#include "ServiceClient.h"
#include "SysTargetItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace onlinetest {

using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannel = 3;
inline constexpr RTS_UI32 kSession = 0x80004711u;
inline constexpr RTS_UI32 kPeerCmpId = 0x7E20;
inline constexpr RTS_UI32 kChallenge = 0x800000A5u;

// --- the stand-in user manager ---------------------------------------------------------------
struct AccessCheck {
    std::string object;
    RTS_UI32 session;
    RTS_UI32 rights;
};

struct Peer {
    bool accessCheck = false;  // offers UserMgrHasAccessRights and UserMgrAddOnlineAccessError
    RTS_RESULT answer = ERR_OK;
    std::vector<AccessCheck> checks;
    int blocksWritten = 0;
};
inline Peer& P() {
    static Peer peer;
    return peer;
}

inline RTS_RESULT PeerHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    P().checks.push_back(AccessCheck{pszObject, ulSessionId, ulRights});
    return P().answer;
}

// Writes the block with the test's fixed challenge: the services write none of their own.
inline RTS_RESULT PeerAddOnlineAccessError(BTagWriter* pWriter, RTS_RESULT refusal, const char* pszObject,
                                           RTS_UI32 ulRights, RTS_UI32 /*ulSessionId*/) {
    ++P().blocksWritten;
    RTS_UI8 one[4] = {1, 0, 0, 0};
    RTS_UI8 challenge[4] = {static_cast<RTS_UI8>(kChallenge), 0, 0, static_cast<RTS_UI8>(kChallenge >> 24)};
    RTS_UI8 code[2] = {static_cast<RTS_UI8>(refusal), static_cast<RTS_UI8>(refusal >> 8)};
    RTS_UI8 rights[4] = {static_cast<RTS_UI8>(ulRights), 0, 0, 0};
    BTagWriteSingleTag(pWriter, 0x22, BTAG_ALIGN_4_0, 0, one, 4);
    BTagWriteSingleTag(pWriter, 0x23, BTAG_ALIGN_4_0, 0, challenge, 4);
    BTagWriterStartTag(pWriter, 0x82, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 0x20, BTAG_ALIGN_4_2, 0, code, 2);
    BTagWriterEndTag(pWriter, 0x82);
    BTagWriterStartTag(pWriter, 0x83, BTAG_ALIGN_4_0, 0);
    BTagWriteSingleTag(pWriter, 0x03, BTAG_ALIGN_4_2, 1, pszObject, static_cast<RTS_UI32>(strlen(pszObject) + 1));
    BTagWriteSingleTag(pWriter, 0x08, BTAG_ALIGN_4_0, 0, rights, 4);
    BTagWriterEndTag(pWriter, 0x83);
    return ERR_OK;
}

inline ComponentEntryRecord& PeerRecord() {
    static ComponentEntryRecord record{};
    return record;
}

inline RTS_RESULT PeerExport() {
    static std::vector<ApiExportRow> rows;
    rows.clear();
    if (P().accessCheck) {
        rows.push_back({reinterpret_cast<RTS_VOID_FCTPTR>(&PeerHasAccessRights), "UserMgrHasAccessRights", 0, 0});
        rows.push_back(
            {reinterpret_cast<RTS_VOID_FCTPTR>(&PeerAddOnlineAccessError), "UserMgrAddOnlineAccessError", 0, 0});
    }
    rows.push_back({nullptr, nullptr, 0, 0});
    return PeerRecord().CMRegisterAPI(rows.data(), nullptr, 0, kPeerCmpId);
}
inline RTS_UI32 PeerVersion() { return 0x03050F00; }
inline RTS_RESULT PeerNoImports() { return ERR_OK; }
inline RTS_RESULT PeerHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

inline RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    PeerRecord() = *pRecord;
    pRecord->CmpId = kPeerCmpId;
    pRecord->ExportFunctions = PeerExport;
    pRecord->ImportFunctions = PeerNoImports;
    pRecord->GetVersion = PeerVersion;
    pRecord->HookFunction = PeerHook;
    return ERR_OK;
}

inline const StaticComponentTable* Table() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 1},
        {"CmpLog", CmpLog__Entry, 1},
        {"CmpSettings", CmpSettings__Entry, 1},
        {"SysTarget", SysTarget__Entry, 1},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
        {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
        {"CmpSrv", CmpSrv__Entry, 0},
        {"OnlineTestPeer", PeerEntry, 0},
        {nullptr, nullptr, 0},
    };
    return table;
}

// --- the fixture -------------------------------------------------------------------------------
class OnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        P() = Peer{};
        ASSERT_EQ(getcwd(previous_, sizeof(previous_)), previous_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        if (running_) Stop();
        EXPECT_EQ(chdir(previous_), 0);
    }

    // Starts on a configuration file with these lines.
    void Start(const std::string& config = "") {
        dir_.write("online.cfg", "[ComponentManager]\n" + config);
        fakechannel::Reset();
        OpenChannel(4096);
        running_ = true;
        ASSERT_EQ(CMInit3(dir_.file("online.cfg").c_str(), Table(), 0), ERR_OK) << Logged();
        transport_ = std::make_unique<velmora::test::DirectTransport>(kChannel, &fakechannel::Receive,
                                                                      &SecChServerHandleRequest, &fakechannel::Sent);
        client_ = std::make_unique<velmora::test::ServiceClient>(*transport_);
        client_->setSession(kSession);
    }
    void Stop() {
        client_.reset();
        transport_.reset();
        CMExit();
        running_ = false;
    }

    // The channel's reply buffer (header included) is this large from now on.
    static void OpenChannel(RTS_UI32 replySize) {
        fakechannel::Open(kChannel, replySize);
        fakechannel::SetSession(kChannel, kSession);
    }

    ServiceReply Call(RTS_UI32 group, RTS_UI16 service, const Bytes& content = {}) {
        return client_->Call(group, service, content);
    }

    std::string ConfigText() const { return dir_.read("online.cfg"); }

    // Every entry of the default logger, one per line.
    static std::string Logged() { return cmplog::testing::TextLines(); }

    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;
    bool running_ = false;

private:
    char previous_[4096] = "";
    std::unique_ptr<velmora::test::DirectTransport> transport_;
    std::unique_ptr<velmora::test::ServiceClient> client_;
};

// The access-error block a refused request is answered with, as the client reads it.
struct AccessError {
    RTS_UI32 cryptType = 0;
    RTS_UI32 challenge = 0;
    RTS_UI16 result = 0;
    std::string object;
    RTS_UI32 rights = 0;
};

// Nothing but the access-error block: its four tags in their order.
inline ::testing::AssertionResult OnlyAccessError(const ServiceReply& reply, AccessError* pError) {
    if (!reply.received || !reply.wellFormed) return ::testing::AssertionFailure() << "no well-formed reply";
    if (reply.tags.size() != 4) return ::testing::AssertionFailure() << reply.tags.size() << " tags";
    const std::vector<RTS_UI32> ids = {reply.tags[0].id, reply.tags[1].id, reply.tags[2].id, reply.tags[3].id};
    if (ids != std::vector<RTS_UI32>{0x22, 0x23, 0x82, 0x83}) return ::testing::AssertionFailure() << "tag order";
    const Tag* code = reply.tags[2].Find(0x20);
    const Tag* path = reply.tags[3].Find(0x03);
    const Tag* rights = reply.tags[3].Find(0x08);
    if (code == nullptr || path == nullptr || rights == nullptr) return ::testing::AssertionFailure() << "children";
    if (code->position % 4 != 2 || path->position % 4 != 2 || (path->position + path->content.size()) % 4 != 0) {
        return ::testing::AssertionFailure() << "alignment";
    }
    pError->cryptType = reply.tags[0].U32();
    pError->challenge = reply.tags[1].U32();
    pError->result = code->U16();
    pError->object = std::string(reinterpret_cast<const char*>(path->content.data()));
    pError->rights = rights->U32();
    return ::testing::AssertionSuccess();
}

// The u16 at the start of a data tag's content.
inline RTS_UI16 Code(const Tag& tag) { return tag.content.size() >= 2 ? tag.U16() : 0xFFFF; }

}  // namespace onlinetest
