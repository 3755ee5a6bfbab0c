// A boot project written from memory over TCP: the test application is downloaded and started, a
// breakpoint halts its MainTask, and the client has the running application stored as its boot
// project (service 35), sending again what memory cannot give (external references, the end of
// the download). The runtime started again loads that boot project and runs the application
// unpatched: the breakpoint's instruction did not go into the file.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineClient;
using velmora::test::ParseTags;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

constexpr RTS_UI32 kGroupApp = 2, kGroupBreakpoint = 18;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDownload = 5, kStart = 16, kStatus = 20, kCreateBootproject = 35;
constexpr RTS_UI16 kSetBreakpoint = 19;
constexpr RTS_UI32 kStateRun = 1, kStateHalted = 3;
constexpr uint32_t kTaskWaitMs = 60000;  // a hang guard: a loaded machine may take long to start the task
// Used both as the buffer size of every channel opened here and as the base of the server's total.
// The tests rely on the whole download fitting into one request, so shrinking it can break them
// before any creation begins.
constexpr uint32_t kChannelBuffer = 512 * 1024;

// Both tests download the same packed application, then let Creation() turn the tags of that
// download into the request for service 35. The file on disk, read before and after, shows whether
// a creation was committed.
class BootprojectFromMemoryE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(velmora::test::RuntimeOptions& options) const override {
        // This module prints the "MainTask reads its inputs" line that the first test waits for;
        // without it that wait runs into its time limit.
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        // The server's buffer has to grow with the channels: 2 * 4 * 524288 gives 4194304 bytes,
        // room for the two large channels the second test holds open at once.
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
    }
    // Searches the whole run directory, so the caller need not know where the runtime puts its
    // boot projects. The result is the first match, or an empty string when there is none, which
    // callers check before reading the file.
    std::string BootProject(const std::string& name) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Dir())) {
            if (entry.path().filename() == name + ".app") return entry.path().string();
        }
        return "";
    }
    // A file that cannot be opened reads as empty instead of failing, so a comparison for
    // "different" needs a separate check that something was read.
    static Bytes FileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A parsed tag written again as it came.
    static void Add(TagBuilder& b, const Tag& t) {
        if (t.IsParent()) {
            b.Begin(t.id);
            for (const Tag& c : t.children) Add(b, c);
            b.End();
        } else {
            // The position modulo 4 goes along with the content, so a tag that was at position 10
            // is written with 2.
            b.Data(t.id, t.content, t.position % 4, false);
        }
    }
    // The whole creation: the application, its areas from memory, then what memory cannot give
    // (sent again from the download's tags).
    static Bytes Creation(RTS_UI32 session, const std::vector<Tag>& download) {
        // The order is fixed: the session tag first, then one 0xA0 entry per area inside 0x82,
        // then the copied tags. The session comes from the argument, so the tags may stem from a
        // request that was packed for another session.
        TagBuilder b;
        b.Begin(0x81).U32(0x11, session).End();
        b.Begin(0x82);
        const Tag* areaList = nullptr;
        for (const Tag& t : download) {
            if (t.id == dl::kTagAreaList) areaList = &t;
        }
        // The function returns a value, so a fatal assertion cannot be used here; the test goes on
        // after a failure, and the null checks below turn a missing list into zero areas.
        EXPECT_NE(areaList, nullptr);
        const RTS_UI16 count = areaList != nullptr ? areaList->U16(0) : 0;
        for (RTS_UI16 i = 0; i < count; ++i) {
            // Descriptors follow the list's header back to back; in each, the u32 size is at
            // offset 0 and the u16 area number at offset 4.
            const size_t at = dl::kAreaListHeaderSize + i * dl::kAreaDescriptorSize;
            Bytes location(10, 0);
            const RTS_UI16 area = areaList->U16(at + 4);
            const RTS_UI32 size = areaList->U32(at);
            // Only the low byte of the area number is written, and the size goes little endian
            // into bytes 6 to 9; the rest stays 0. Area 2 with size 0x1234 becomes 02 00 00 00 00
            // 00 34 12 00 00.
            location[0] = static_cast<RTS_UI8>(area);
            for (int k = 0; k < 4; ++k) location[6 + k] = static_cast<RTS_UI8>(size >> (8 * k));
            b.Begin(0xA0).Data(0x21, location, 2, true).End();
        }
        b.End();
        // The tags keep the order they had in the download.
        for (const Tag& t : download) {
            if (t.id == dl::kTagExternals || t.id == dl::kTagPropAccessors || t.id == dl::kTagCodeInit) Add(b, t);
        }
        return b.Build();
    }
    // Returns 0 when the reply lacks the state tag. That equals neither kStateRun (1) nor
    // kStateHalted (3), so a poll simply tries again and a final check fails.
    static RTS_UI32 State(ServiceClient& client, RTS_UI32 session) {
        const ServiceReply reply = client.Call(kGroupApp, kStatus, TagBuilder().Begin(0x81).U32(0x11, session).End().Build());
        const Tag* outer = reply.Find(0x82);
        const Tag* state = outer != nullptr ? outer->Find(0x13) : nullptr;
        return state != nullptr ? state->U32(2) : 0;
    }
};

TEST_F(BootprojectFromMemoryE2E, TheStoredRunningApplicationReloadsUnpatchedAfterARestart) {
    const std::string name = "Machine";
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = name}, &packed, &error)) << error;
    // Packed with session 0 before anyone is logged in, only to obtain the tags for Creation().
    // The requests that are really sent are packed again below with the session the login
    // returned.
    const std::vector<Bytes> requests = IecDownloadRequests(packed, {.sessionId = 0});
    // Creation() gets the tags of requests[0] alone, so that request must hold the complete
    // download.
    ASSERT_EQ(requests.size(), 1u);
    std::vector<Tag> download;
    ASSERT_TRUE(ParseTags(requests[0], &download));
    std::string bootproject;
    Bytes downloaded;
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent(name)).content, TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, name).Build()));
        ASSERT_NE(session, 0u);
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
            ASSERT_TRUE(op.Call(kGroupApp, kDownload, request).wellFormed) << runtime_->Output();
        }
        ASSERT_EQ(op.Call(kGroupApp, kStart, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
                  TagBuilder().U16(0, 0).Build());
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
            << runtime_->Output();
        bootproject = BootProject(name);
        ASSERT_FALSE(bootproject.empty());
        // The boot project as the download wrote it, kept to be compared with the one written from
        // memory.
        downloaded = FileBytes(bootproject);

        // A breakpoint in MainTask halts it: its instruction stands in the code area.
        const auto main = packed.Symbol("MainTask");
        ASSERT_TRUE(main.has_value());
        RTS_UI32 site = 0;
        // Takes the first site in list order that lies behind the start of MainTask, with 0
        // meaning none found yet. With MainTask at 100 and sites 40, 100, 112 and 130 it picks
        // 112.
        for (RTS_UI32 s : packed.breakpointSites) {
            if (s > main->offset && site == 0) site = s;
        }
        ASSERT_NE(site, 0u);
        Bytes position(12, 0);
        // The offset goes little endian into the last four of the twelve bytes: site 0x0154 ends
        // the position with 54 01 00 00.
        for (int i = 0; i < 4; ++i) position[8 + i] = static_cast<RTS_UI8>(site >> (8 * i));
        // The reply is not looked at; the poll below shows whether the breakpoint took effect.
        op.Call(kGroupBreakpoint, kSetBreakpoint,
                TagBuilder().Begin(0x81).U32(0x11, session).Data(0x12, position).End().Build());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The task halts only when it gets to the breakpoint, so the state is polled. Creating the
        // boot project earlier could catch the application still running and would not test the
        // halted case.
        while (State(op, session) != kStateHalted) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << runtime_->Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        const ServiceReply created = op.Call(kGroupApp, kCreateBootproject, Creation(session, download));
        ASSERT_TRUE(created.wellFormed) << runtime_->Output();
        ASSERT_NE(created.Find(6), nullptr) << runtime_->Output();
        EXPECT_EQ(created.Find(6)->U16(), 0) << runtime_->Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    const Bytes stored = FileBytes(bootproject);
    // A missing file would read as empty and also differ from the download, so this check must
    // accompany the next one.
    EXPECT_FALSE(stored.empty());
    // Without a changed file the restart below could pass on the boot project the download had
    // left.
    EXPECT_NE(stored, downloaded) << "the boot project was written from memory";
    Stop();

    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("Bootproject of application [<app>Machine</app>] loaded", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kTaskWaitMs));
    EXPECT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    // Running, not halted: its tasks pass the place of the breakpoint in every cycle.
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0);
    // No create call comes first this time: the login can succeed only because the runtime loaded
    // the application from its boot project. The session of the first connection is not used
    // again.
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, name).Build()));
    ASSERT_NE(session, 0u);
    EXPECT_EQ(State(op, session), kStateRun) << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A creation belongs to the session that began it. Another session's request that names the same
// application, here with only the first and the last step, is refused: it neither joins the
// creation nor commits its half-written file over the boot project stored before, and the
// session that began the creation finishes it.
TEST_F(BootprojectFromMemoryE2E, AnotherSessionNeitherJoinsNorCommitsACreation) {
    const std::string name = "Machine";
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = name}, &packed, &error)) << error;
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent(name)).content, TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, name).Build()));
    ASSERT_NE(session, 0u);
    const std::vector<Bytes> requests = IecDownloadRequests(packed, {.sessionId = session});
    ASSERT_EQ(requests.size(), 1u);
    std::vector<Tag> download;
    ASSERT_TRUE(ParseTags(requests[0], &download));
    ASSERT_TRUE(op.Call(kGroupApp, kDownload, requests[0]).wellFormed) << runtime_->Output();
    const std::string bootproject = BootProject(name);
    ASSERT_FALSE(bootproject.empty());
    // The reference for both later comparisons: equal after the refused request, different once
    // the creation is finished.
    const Bytes downloaded = FileBytes(bootproject);

    // The creation begins: its file is open.
    const ServiceReply begun =
        op.Call(kGroupApp, kCreateBootproject, TagBuilder().Begin(0x81).U32(0x11, session).End().Build());
    // The begin request carries only the session tag, and its 0x81 answer shows that the creation
    // is open before the other session tries to interfere.
    ASSERT_NE(begun.Find(0x81), nullptr) << runtime_->Output();

    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle, kChannelBuffer), ERR_OK);
    // A second channel on the same connection with its own device login; the same user therefore
    // gets a separate application session, and only the session tells the two clients apart.
    velmora::test::OnlineChannel channel(online, handle);
    ServiceClient other(channel);
    ASSERT_EQ(DeviceLoginResult(other.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 otherSession = AppSession(other.Call(kGroupApp, kLogin, TagBuilder().Text(1, name).Build()));
    ASSERT_NE(otherSession, 0u);
    const ServiceReply refused = other.Call(kGroupApp, kCreateBootproject,
                                            TagBuilder().Begin(0x81).U32(0x11, otherSession).End().Begin(0x86).End().Build());
    ASSERT_TRUE(refused.wellFormed) << runtime_->Output();
    // Tag 6 is the result of the finished creation, as in the successful reply below, so its
    // absence shows that the empty 0x86 step was not carried out.
    EXPECT_EQ(refused.Find(6), nullptr) << "the other session's last step ran";
    ASSERT_NE(refused.Find(0x75), nullptr) << runtime_->Output();
    EXPECT_EQ(refused.Find(0x75)->U16(), 1292);
    EXPECT_EQ(FileBytes(bootproject), downloaded) << "the stored boot project was replaced";

    // Sends the session tag again although this session's creation is already open, and goes on to
    // the end. Success here also shows that the refused request did not disturb the open creation.
    const ServiceReply created = op.Call(kGroupApp, kCreateBootproject, Creation(session, download));
    ASSERT_NE(created.Find(6), nullptr) << runtime_->Output();
    EXPECT_EQ(created.Find(6)->U16(), 0) << runtime_->Output();
    EXPECT_NE(FileBytes(bootproject), downloaded) << "the creation was not committed";
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
