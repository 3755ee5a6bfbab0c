// The service layer as a running system has it: pools with locks, the event manager's
// "event opened" event, an active secure channel, CmpSrv after CH_INIT3 and an open channel.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "FakeChannelServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace srvtest {

using Bytes = std::vector<RTS_UI8>;

inline constexpr RTS_UI32 kChannel = 3;
inline constexpr RTS_UI32 kSession = 0x80001234u;

inline void PutLe16(Bytes& b, size_t at, RTS_UI32 v) {
    b[at] = static_cast<RTS_UI8>(v);
    b[at + 1] = static_cast<RTS_UI8>(v >> 8);
}
inline void PutLe32(Bytes& b, size_t at, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<RTS_UI8>(v >> (8 * i));
}
inline RTS_UI32 Le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<RTS_UI32>(b[at + 3]) << 24;
}

struct RequestSpec {
    RTS_UI16 protocol = SRVPROT_PLAIN;
    RTS_UI16 headerSize = 16;
    RTS_UI32 group = SRVGROUP_APP;
    RTS_UI16 service = 1;
    RTS_UI32 session = kSession;
    Bytes content;
    int contentSizeDelta = 0;  // ContentSize field minus the bytes actually sent
};

inline Bytes MakeRequest(const RequestSpec& s) {
    Bytes b(4u + s.headerSize, 0);
    b.resize(std::max<size_t>(b.size(), 16));
    PutLe16(b, 0, s.protocol);
    PutLe16(b, 2, s.headerSize);
    PutLe16(b, 4, s.group & 0xFFFF);
    PutLe16(b, 6, s.service);
    PutLe32(b, 8, s.session);
    PutLe32(b, 12, static_cast<RTS_UI32>(static_cast<int>(s.content.size()) + s.contentSizeDelta));
    if (s.headerSize >= 16) PutLe16(b, 16, s.group >> 16);
    b.resize(4u + s.headerSize);
    b.insert(b.end(), s.content.begin(), s.content.end());
    return b;
}

inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char piece[4];
    for (RTS_UI8 b : bytes) {
        snprintf(piece, sizeof(piece), "%02X ", b);
        text += piece;
    }
    return text;
}

// The error reply content for a code.
inline Bytes ErrorContent(RTS_UI16 code) {
    return {0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, static_cast<RTS_UI8>(code), static_cast<RTS_UI8>(code >> 8)};
}

class SrvFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fakechannel::Reset();
        ComponentEntryRecord pools{};
        ASSERT_EQ(CmpMemPool__Entry(&pools), ERR_OK);
        pools.HookFunction(CH_PREINIT, 0, 0);  // pools get their locks
        hEventOpened_ = EventCreate(EVT_EVENT_OPENED, CMPID_CmpEventMgr, nullptr);
        ActivateSecureChannel();
        srv_ = ComponentEntryRecord{};
        ASSERT_EQ(CmpSrv__Entry(&srv_), ERR_OK);
        ASSERT_EQ(srv_.ImportFunctions(), ERR_OK);
        ASSERT_EQ(srv_.HookFunction(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(srv_.HookFunction(CH_INIT3, 0, 0), ERR_OK);
        fakechannel::Open(kChannel);
        fakechannel::SetSession(kChannel, kSession);
    }

    void TearDown() override {
        srv_.HookFunction(CH_EXIT2, 0, 0);
        srv_.HookFunction(CH_EXIT, 0, 0);
        EventDelete(hEventOpened_);
    }

    static void ActivateSecureChannel() {
        ComponentEntryRecord record{};
        ASSERT_EQ(CmpSecureChannel__Entry(&record), ERR_OK);
        ASSERT_EQ(record.ImportFunctions(), ERR_OK);
        ASSERT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    }

    // What the real event manager does on EventOpen: announce the open, then open.
    RTS_HANDLE OpenServedGroup(RTS_UI32 group) {
        EventOpenedParameter opened{group, CMPID_CmpSrv};
        EventPost2(hEventOpened_, 1, 1, &opened);
        return EventOpen(group, CMPID_CmpSrv, nullptr);
    }

    // Hands a request to the service layer as the channel server does.
    RTS_RESULT Deliver(const Bytes& request, RTS_UI32 bFirstCall = 1, RTS_UI32 channel = kChannel) {
        DataUnit req{}, reply{};
        fakechannel::Receive(channel, request, &req, &reply);
        return SecChServerHandleRequest(channel, req, reply, bFirstCall);
    }

    std::vector<Bytes> Sent(RTS_UI32 channel = kChannel) { return fakechannel::Sent(channel); }
    // The content of the latest reply (behind its 20-byte header).
    Bytes LastContent(RTS_UI32 channel = kChannel) {
        const Bytes reply = fakechannel::LastSent(channel);
        return reply.size() >= 20 ? Bytes(reply.begin() + 20, reply.end()) : Bytes{};
    }
    std::string LastText(RTS_UI32 channel = kChannel) {
        const Bytes content = LastContent(channel);
        return std::string(content.begin(), content.end());
    }

    ComponentEntryRecord srv_{};
    RTS_HANDLE hEventOpened_ = RTS_INVALID_HANDLE;
};

}  // namespace srvtest
