// Monitoring by byte code (service group 27) of the runtime program over TCP, with its user
// management and an application created online (no program downloaded: the tests of values
// in an application's memory run in-process, Components/DovUruvuvi2/tests). The login announces
// monitoring; a program without an application reaches only its own bytes and its argument area;
// with one, the rights on the application decide, and a mode that refuses forces refuses them
// entry by entry.
#include "E2ERuntime.h"
#include "Mon2Assembler.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::Mon2Asm;
using velmora::test::Mon2Code;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupDevice = 1, kGroupApp = 2, kGroupMonitor = 27;
constexpr RTS_UI16 kRead = 1, kWrite = 2, kForce = 3;
constexpr RTS_UI32 kFeatureMonitoring = 0x4;
constexpr RTS_UI32 kAccessDenied = 25;

Bytes Le(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

RTS_UI32 Features(const ServiceReply& reply) {
    const Tag* answer = reply.Find(0x82);
    const Tag* features = answer != nullptr ? answer->Find(0x24) : nullptr;
    return features != nullptr ? features->U32() : 0;
}

// Creates the application and logs the client in to it: its application session id.
RTS_UI32 CreateAndLogIn(ServiceClient& client, const std::string& name, bool create) {
    if (create) {
        const ServiceReply created = client.Call(kGroupApp, 3, TagBuilder().Begin(0x81).Text(0x10, name).End().Build());
        if (created.content != TagBuilder().U16(1, 0).Build()) return 0;
    }
    const ServiceReply login = client.Call(kGroupApp, 1, TagBuilder().Text(1, name).Build());
    const Tag* outer = login.Find(0x81);
    const Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
    return result != nullptr && result->content.size() >= 6 && result->U16() == 0 ? result->U32(2) : 0;
}

// Tag 1: the application session and the data GUID (an application without a download has
// none: sixteen zero bytes).
Bytes AppTag(RTS_UI32 session, RTS_UI8 guidByte = 0) {
    return TagBuilder().Data(1, Le(session, 4) + Bytes(16, guidByte)).Build();
}

Bytes Tagged(const std::vector<std::pair<RTS_UI32, Mon2Code>>& entries) {
    TagBuilder b;
    b.Begin(0x81);
    RTS_UI16 id = 1;
    for (const auto& [size, code] : entries) {
        b.Begin(0x82).U16(1, id++).U32(2, size).U32(3, 0).U16(4, static_cast<RTS_UI16>(code.size()));
        b.Data(5, Bytes(code.begin(), code.end())).End();
    }
    return b.End().Build();
}

Bytes WriteEntry(RTS_UI16 kind, const Bytes& value, const Mon2Code& code) {
    return Le(kind, 2) + Le(value.size(), 4) + value + Le(code.size(), 2) + Bytes(code.begin(), code.end());
}
Bytes Writes(const Bytes& entries) { return TagBuilder().Data(3, entries, 0, false).Build(); }

RTS_UI32 Result41(const ServiceReply& reply) {
    const Tag* t = reply.Find(0x41);
    return t != nullptr ? t->U32() : 0;
}

// The answers of tag 0x40 of a tagged list: (head, value or the error's result).
std::vector<std::pair<RTS_UI16, Bytes>> Answers(const ServiceReply& reply) {
    std::vector<std::pair<RTS_UI16, Bytes>> answers;
    const Tag* t = reply.Find(0x40);
    if (t == nullptr) return answers;
    const Bytes& b = t->content;
    size_t pos = 0;
    while (pos + 6 <= b.size()) {
        const RTS_UI16 head = static_cast<RTS_UI16>(b[pos] | b[pos + 1] << 8);
        const RTS_UI32 word = static_cast<RTS_UI32>(b[pos + 2] | b[pos + 3] << 8 | b[pos + 4] << 16 | b[pos + 5] << 24);
        pos += 6;
        if ((head & 0x8000) != 0) {
            answers.emplace_back(head, Le(word, 4));
        } else {
            if (pos + word > b.size()) break;
            answers.emplace_back(head, Bytes(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                             b.begin() + static_cast<std::ptrdiff_t>(pos + word)));
            pos += word;
        }
    }
    return answers;
}

// A write program that writes into its own argument area (address kind 3).
Mon2Code WritesItself() {
    return Mon2Asm(R"(
        ARGSPACE 16; ARGADDR 12; LOAD 4; JUMPIF write
        PUSH8 3; END
    write:
        ARGADDR 16; ARGADDR 4; LOAD 4; ARGADDR 8; LOAD 4; COPY)");
}

// An operator, and a user who may only view the PLC logic. (One who may not view it cannot log in
// to an application: the refusal of the view right is tested in-process.)
class MonitoringE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

TEST_F(MonitoringE2E, TheLoginAnnouncesMonitoringAndWithoutAnApplicationAProgramReachesOnlyItself) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    const ServiceReply login = op.Login("op", "s3cret");
    ASSERT_EQ(DeviceLoginResult(login), 0) << runtime_->Output();
    EXPECT_NE(Features(login) & kFeatureMonitoring, 0u);

    const ServiceReply reply = op.Call(kGroupMonitor, kRead,
                                       Tagged({{8, Mon2Asm("DATA \"Velmora\\0\"")},
                                               {4, Mon2Asm("PUSH32 0x10000000")},
                                               {4, Mon2Asm("PUSH32 0x2A; ARG 4; ARGPTR")},
                                               {4, Mon2Asm("PUSH8 0; AREA 0")}}));
    ASSERT_TRUE(reply.wellFormed) << runtime_->Output();
    EXPECT_EQ(reply.Find(0x41), nullptr);
    const auto answers = Answers(reply);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].second, (Bytes{'V', 'e', 'l', 'm', 'o', 'r', 'a', 0}));
    EXPECT_EQ(answers[1].first, 0x8002);
    EXPECT_EQ(answers[1].second, Le(5, 4)) << "an address of the process, no application's";
    EXPECT_EQ(answers[2].second, Le(0x2A, 4));
    EXPECT_EQ(answers[3].second, Le(18, 4)) << "an area needs an application";

    // Writes and forces must name their application.
    for (RTS_UI16 service : {kWrite, kForce}) {
        const ServiceReply refused = op.Call(kGroupMonitor, service, Writes(WriteEntry(0, Le(1, 4), WritesItself())));
        EXPECT_EQ(Result41(refused), 255u);
    }
    // An unknown service of the group: the service layer's error reply.
    const ServiceReply unknown = op.Call(kGroupMonitor, 9, {});
    ASSERT_TRUE(unknown.Error().has_value());
    EXPECT_EQ(*unknown.Error(), 770);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(MonitoringE2E, WithAnApplicationTheRightsOnItDecide) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = CreateAndLogIn(op, "Machine", true);
    ASSERT_NE(session, 0u) << runtime_->Output();

    ServiceReply reply = op.Call(kGroupMonitor, kRead, AppTag(session) + Tagged({{3, Mon2Asm("DATA \"abc\"")},
                                                                                 {4, Mon2Asm("PUSH8 0; AREA 1")}}));
    auto answers = Answers(reply);
    ASSERT_EQ(answers.size(), 2u) << runtime_->Output();
    EXPECT_EQ(answers[0].second, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(answers[1].second, Le(1, 4)) << "an application without areas";
    EXPECT_EQ(Result41(op.Call(kGroupMonitor, kRead, AppTag(session, 1) + Tagged({{3, Mon2Asm("DATA \"abc\"")}}))),
              255u)
        << "another data GUID";
    // A write the program makes itself, and one to an address of the process.
    reply = op.Call(kGroupMonitor, kWrite,
                    AppTag(session) + Writes(WriteEntry(0, Le(7, 4), WritesItself()) +
                                             WriteEntry(0, Le(7, 4), Mon2Asm("PUSH32 0x10000000; PUSH8 0"))));
    EXPECT_EQ(Result41(reply), 5u);

    // A user who may only view: reads, and the access-error block for a write.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel viewerChannel(online, handle);
    ServiceClient viewer(viewerChannel);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0);
    const RTS_UI32 viewerSession = CreateAndLogIn(viewer, "Machine", false);
    ASSERT_NE(viewerSession, 0u);
    EXPECT_EQ(Answers(viewer.Call(kGroupMonitor, kRead, AppTag(viewerSession) + Tagged({{1, Mon2Asm("DATA \"x\"")}})))
                  .size(),
              1u);
    reply = viewer.Call(kGroupMonitor, kWrite, AppTag(viewerSession) + Writes(WriteEntry(0, Le(7, 4), WritesItself())));
    ASSERT_TRUE(reply.wellFormed);
    EXPECT_EQ(reply.Find(0x41), nullptr);
    ASSERT_NE(reply.Find(0x82), nullptr);
    EXPECT_EQ(reply.Find(0x82)->Find(0x20)->U16(), kAccessDenied);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Find(0x83)->Find(0x03)->content.data())),
              "Device.PlcLogic.Machine");
    EXPECT_EQ(reply.Find(0x83)->Find(0x08)->U32(), 0x3u);
    // The operator's application session is of no use on the viewer's channel.
    EXPECT_EQ(Result41(viewer.Call(kGroupMonitor, kRead, AppTag(session) + Tagged({{1, Mon2Asm("DATA \"x\"")}}))), 255u);

    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(MonitoringE2E, ALockedDeviceRefusesForcesEntryByEntryAndWritesGoOn) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = CreateAndLogIn(op, "Machine", true);
    ASSERT_NE(session, 0u) << runtime_->Output();
    const ServiceReply locked = op.Call(kGroupDevice, 6, TagBuilder().U32(0x54, 2).Build());
    ASSERT_EQ(locked.content, TagBuilder().U16(1, 0).Build()) << runtime_->Output();

    // A service 2 request with a force between two writes.
    const ServiceReply reply =
        op.Call(kGroupMonitor, kWrite,
                AppTag(session) + Writes(WriteEntry(0, Le(1, 4), WritesItself()) +
                                         WriteEntry(3, Le(1, 4), Mon2Asm("ARGSPACE 4; ARGPTR; PUSH8 0")) +
                                         WriteEntry(0, Le(2, 4), WritesItself())));
    ASSERT_TRUE(reply.wellFormed) << runtime_->Output();
    EXPECT_EQ(Result41(reply), 11u);
    const Tag* notification = reply.Find(0xFF7D);
    ASSERT_NE(notification, nullptr);
    const std::string text(notification->content.begin() + 16, notification->content.end());
    EXPECT_NE(text.find("Forcing disabled on <app>Machine</app> from <cmp>CmpDevice</cmp>"), std::string::npos) << text;
    EXPECT_TRUE(runtime_->WaitForOutput("Forcing disabled on <app>Machine</app>", 60000));
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
