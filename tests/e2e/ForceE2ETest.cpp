// Persistent forces of the runtime program: the test application downloaded with persistent
// forces switched on, a force file beside its boot project (one force of 4 bytes and one of 40,
// more than the old record size held), the runtime started again: the boot project's load adds
// the forces, the force group lists them over TCP with paging and a GUID check, and releasing
// them all deletes the file.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupForce = 19;
constexpr RTS_UI16 kLogin = 1, kReleaseAll = 32, kRead = 33;
constexpr uint32_t kTaskWaitMs = 60000;  // a hang guard: a loaded machine may take long to start the task
constexpr uint32_t kChannelBuffer = 512 * 1024;

Bytes Le(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A record of the force file: the entry's 56 bytes (reference, value holders), then the value
// when it is buffered; the content length in a padded two-byte base-128 field.
Bytes Record(RTS_UI16 area, RTS_UI32 offset, const Bytes& value) {
    const bool buffered = value.size() > 8;
    Bytes inlineValue = buffered ? Bytes(8, 0) : value + Bytes(8 - value.size(), 0);
    Bytes content = Le(1, 4) + Le(0, 4) + Le(0, 2) + Le(area, 2) + Le(offset, 4) + Le(value.size(), 2) +
                    Le(0, 2) + Le(0, 8) + Le(0, 4) + Le(buffered ? 1 : 0, 2) + Le(0, 2) + inlineValue +
                    Le(buffered ? 1 : 0, 2) + Le(0, 2) + Bytes(8, 0);
    if (buffered) content = content + value + Bytes(value.size(), 0);
    content.resize((content.size() + 3) / 4 * 4, 0);
    return Bytes{0xB1, 0x18, static_cast<RTS_UI8>(0x80 | (content.size() & 0x7F)), static_cast<RTS_UI8>(content.size() >> 7)} +
           content;
}

class ForceE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
        options.settings.push_back({"CmpApp", "PersistentForce", "1"});
    }
    std::string FileOf(const std::string& name) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Dir())) {
            if (entry.path().filename() == name) return entry.path().string();
        }
        return "";
    }
};

TEST_F(ForceE2E, ForcesOfTheFileComeBackWithTheBootProjectAndAreListedAndReleasedOnline) {
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        ASSERT_NE(velmora::test::IecCreateAndDownload(op, packed), 0u) << runtime_->Output();
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
            << runtime_->Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    const std::string bootproject = FileOf("Machine.app");
    ASSERT_FALSE(bootproject.empty());
    Stop();

    const auto checksum = packed.Symbol("TestAppChecksum");
    const auto text = packed.Symbol("TestAppText");
    ASSERT_TRUE(checksum.has_value() && text.has_value());
    const Bytes big(40, 0x3C);
    const std::string forceFile = std::filesystem::path(bootproject).parent_path().string() + "/Machine.frc";
    {
        const Bytes file = Bytes{0xB0, 0x18, 0x84, 0x00} + Le(2, 4) + Record(text->area, text->offset, big) +
                           Record(checksum->area, checksum->offset, {7, 0, 0, 0});
        std::ofstream out(forceFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kTaskWaitMs)) << runtime_->Output();

    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
    ASSERT_NE(session, 0u);
    Bytes guid(sizeof(RTS_GUID));
    memcpy(guid.data(), &packed.dataGuid, guid.size());
    auto read = [&](RTS_UI32 first, const Bytes& g) {
        return op.Call(kGroupForce, kRead, TagBuilder().Begin(0x81).Data(0x11, Le(session, 4) + g + Le(first, 4)).End().Build());
    };
    // The load added the file's records in order, so the last one leads the list.
    ServiceReply reply = read(0, guid);
    ASSERT_TRUE(reply.wellFormed) << runtime_->Output();
    const Tag* list = reply.Find(0x81);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->children.size(), 3u) << runtime_->Output();
    EXPECT_EQ(list->children[0].id, 0x11u);
    EXPECT_EQ(list->children[0].content, (Le(checksum->area, 2) + Le(checksum->offset, 4) + Le(4, 2) + Bytes{7, 0, 0, 0}));
    EXPECT_EQ(list->children[1].content, Le(text->area, 2) + Le(text->offset, 4) + Le(40, 2) + big);
    EXPECT_EQ(list->children[2].id, 1u);
    EXPECT_EQ(list->children[2].U16(), 0);
    // Paging, and a client that knows another data layout.
    reply = read(1, guid);
    ASSERT_NE(reply.Find(0x81), nullptr);
    EXPECT_EQ(reply.Find(0x81)->children.size(), 2u);
    Bytes stale = guid;
    stale[0] ^= 0xFF;
    reply = read(0, stale);
    ASSERT_NE(reply.Find(0x81), nullptr);
    ASSERT_EQ(reply.Find(0x81)->children.size(), 1u);
    EXPECT_EQ(reply.Find(0x81)->children[0].U16(), 0x503);

    // Release all: the file goes with the forces.
    reply = op.Call(kGroupForce, kReleaseAll, TagBuilder().Begin(0x81).U32(0x11, session).End().Build());
    EXPECT_EQ(reply.content, TagBuilder().U16(0, 0).Build());
    EXPECT_FALSE(std::filesystem::exists(forceFile));
    reply = read(0, guid);
    ASSERT_NE(reply.Find(0x81), nullptr);
    EXPECT_EQ(reply.Find(0x81)->Find(1)->U16(), 2);
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
