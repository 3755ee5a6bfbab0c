// Downloads over TCP into the runtime program: an operator logs in to the device, creates the
// test application, logs in to it and downloads it as the packer writes it, in one request and
// in several; the download answers every tag without a failure, its code sets up the tasks, and
// each task runs (the I/O manager's stand-in module reports the first call of each). The boot
// project is written and registered, and a viewer may not download. The runtime started again
// loads the boot project and starts it, unless the boot project was made for another target; its
// retain counter goes on across restarts and a killed process (read from the retain memory's
// file), and a download with another data GUID starts its retain area zeroed. A download cut off
// by a killed process leaves the old application or, once answered, the new one.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "ServiceClient.h"
#include "SmallFileSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <functional>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::IecWriteBootProject;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::PlcShellClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::SmallFileSystem;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

constexpr RTS_UI32 kGroupApp = 2;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDelete = 4, kDownload = 5, kStart = 16, kStop = 17, kReset = 18, kList = 24;
constexpr uint32_t kTaskWaitMs = 60000;  // a hang guard: every wait ends when its condition holds
// The whole test application in one request: its data area holds the paint buffers of its
// visualisation (a quarter of a megabyte), more than a channel of the default buffer takes.
constexpr uint32_t kChannelBuffer = 512 * 1024;

// A failure anywhere in a download reply: a refusal tag, or a result tag that is not 0.
std::string Failures(const ServiceReply& reply) {
    std::string failures;
    std::function<void(const std::vector<Tag>&, const std::string&)> walk = [&](const std::vector<Tag>& tags,
                                                                               const std::string& path) {
        for (const Tag& t : tags) {
            const std::string here = path + "/" + std::to_string(t.id);
            if (t.IsParent()) {
                walk(t.children, here);
            } else if ((t.id == 0x75 || t.id == 6 || t.id == 1 || t.id == 2) && !t.content.empty()) {
                // Results are u16; an area list's tag 1 carries the count first.
                for (size_t at = here == "/1" ? 2 : 0; at + 2 <= t.content.size(); at += 2) {
                    if (t.U16(at) != 0) failures += here + "=" + std::to_string(t.U16(at)) + " ";
                }
            } else if (t.id == 0xFF7D || t.id == 0xFF7F) {
                failures += here + " ";
            }
        }
    };
    walk(reply.tags, "");
    return failures;
}

class AppDownloadE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
    }
    // Creates the application and logs in to it: the application session.
    static RTS_UI32 CreateAndLogin(ServiceClient& client, const std::string& name) {
        EXPECT_EQ(client.Call(kGroupApp, kCreate, dl::CreateContent(name)).content, TagBuilder().U16(1, 0).Build());
        return AppSession(client.Call(kGroupApp, kLogin, TagBuilder().Text(1, name).Build()));
    }
    std::string BootProject(const std::string& name) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Dir())) {
            if (entry.path().filename() == name + ".app") return entry.path().string();
        }
        return "";
    }
    // The viewer on a channel of its own of the connection, logged in to the device and to
    // "Machine".
    struct Viewer {
        Viewer(OnlineClient& online, uint16_t handle) : channel(online, handle), client(channel) {}
        OnlineChannel channel;
        ServiceClient client;
        RTS_UI32 session = 0;
    };
    std::unique_ptr<Viewer> LoginViewer(OnlineClient& online) {
        uint16_t handle = 0;
        EXPECT_EQ(online.OpenChannel(port_, &handle, kChannelBuffer), ERR_OK);
        auto viewer = std::make_unique<Viewer>(online, handle);
        EXPECT_EQ(DeviceLoginResult(viewer->client.Login("viewer", "v1ewer")), 0) << runtime_->Output();
        viewer->session = AppSession(viewer->client.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
        return viewer;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
    }
};

TEST_F(AppDownloadE2E, TheTestApplicationInOneRequestOrInSeveralSetsUpItsTasks) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();

    struct Case {
        const char* name;
        RTS_UI32 maxRequestSize;
    };
    for (const Case& c : {Case{"Whole", 0}, Case{"Split", 4096}}) {
        SCOPED_TRACE(c.name);
        const RTS_UI32 session = CreateAndLogin(op, c.name);
        ASSERT_NE(session, 0u) << runtime_->Output();
        IecPackedApp packed;
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = c.name}, &packed, &error)) << error;
        const std::vector<Bytes> requests =
            IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = c.maxRequestSize});
        if (c.maxRequestSize != 0) {
            ASSERT_GT(requests.size(), 2u);
        }
        ServiceReply last;
        for (const Bytes& request : requests) {
            last = op.Call(kGroupApp, kDownload, request);
            ASSERT_TRUE(last.received && last.wellFormed) << runtime_->Output();
            EXPECT_EQ(Failures(last), "") << runtime_->Output();
        }
        ASSERT_NE(last.Find(6), nullptr) << "the code initialisation answers last";
        EXPECT_EQ(last.Find(6)->U16(), 0);
        // MainTask, which the application's DownloadPOU handed to the task layer, runs.
        EXPECT_TRUE(runtime_->WaitForOutput(std::string("E2EIoStandIn: ") + c.name + " MainTask reads its inputs",
                                            kTaskWaitMs))
            << runtime_->Output();
        EXPECT_TRUE(runtime_->WaitForOutput(std::string("Application [<app>") + c.name + "</app>] loaded via [Download]",
                                            kTaskWaitMs));
        EXPECT_FALSE(BootProject(c.name).empty()) << "the boot project was written";
    }
    // The application list names both, in the order they were created, with its result 0.
    const ServiceReply list = op.Call(kGroupApp, kList, {});
    ASSERT_NE(list.Find(0x81), nullptr) << runtime_->Output();
    std::vector<std::string> names;
    for (const Tag& t : list.Find(0x81)->children) {
        if (t.id == 3) names.emplace_back(reinterpret_cast<const char*>(t.content.data()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Whole", "Split"}));
    ASSERT_NE(list.Find(0x81)->Find(1), nullptr);
    EXPECT_EQ(list.Find(0x81)->Find(1)->U16(), 0);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(AppDownloadE2E, TheRestartedRuntimeLoadsAndStartsTheBootProject) {
    const std::string name = "Machine";
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = name}, &packed, &error)) << error;
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const RTS_UI32 session = CreateAndLogin(op, name);
        ASSERT_NE(session, 0u);
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
            EXPECT_EQ(Failures(op.Call(kGroupApp, kDownload, request)), "") << runtime_->Output();
        }
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
            << runtime_->Output();
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    const std::string bootproject = BootProject(name);
    ASSERT_FALSE(bootproject.empty());
    Stop();

    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Bootproject of application [<app>Machine</app>] loaded", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kTaskWaitMs));
    EXPECT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    Stop();

    // The same boot project, made for another type of device: refused, nothing of it runs.
    const std::string dir = std::filesystem::path(bootproject).parent_path().string();
    ASSERT_TRUE(IecWriteBootProject(dir, packed, IecDownloadRequests(packed, {.sessionId = 7}),
                                    {.sessionId = 7, .targetType = 0xFFFF}, &error))
        << error;
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Target mismatch of bootproject: Error=ERR_TYPE_MISMATCH", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find("Bootproject of application [<app>Machine</app>] loaded"), std::string::npos);
    EXPECT_EQ(runtime_->Output().find("MainTask reads its inputs"), std::string::npos);
}

TEST_F(AppDownloadE2E, StopResetStartAndDeleteOverTheNetwork) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = CreateAndLogin(op, "Machine");
    ASSERT_NE(session, 0u);
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
        EXPECT_EQ(Failures(op.Call(kGroupApp, kDownload, request)), "") << runtime_->Output();
    }
    ASSERT_FALSE(BootProject("Machine").empty());
    const Bytes bySession = TagBuilder().Begin(0x81).U32(0x11, session).End().Build();
    const Bytes ok = TagBuilder().U16(0, 0).Build();
    EXPECT_EQ(op.Call(kGroupApp, kStop, bySession).content, ok) << runtime_->Output();
    EXPECT_EQ(op.Call(kGroupApp, kReset, TagBuilder().Begin(0x81).U16(0x10, 1).U32(0x11, session).End().Build()).content,
              TagBuilder().U16(0, 0).U16(0, 0).Build())
        << runtime_->Output();
    EXPECT_EQ(op.Call(kGroupApp, kStart, bySession).content, ok);
    EXPECT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));
    const ServiceReply deleted = op.Call(kGroupApp, kDelete, TagBuilder().Begin(0x81).Text(0x10, "Machine").End().Build());
    ASSERT_NE(deleted.Find(0x81), nullptr) << runtime_->Output();
    EXPECT_EQ(deleted.Find(0x81)->Find(1)->U16(), 0);
    EXPECT_TRUE(BootProject("Machine").empty()) << "the boot project went with the application";
    EXPECT_EQ(online.Close(), ERR_OK);
}

// The segments of the retain memory (its file) that belong to an application, in use or kept for
// it while it is not loaded: by GUID, the u32 at that offset of the data.
std::map<std::string, RTS_UI32> RetainWords(const std::string& file, RTS_UI32 offset) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        RTS_UI32 v = 0;
        memcpy(&v, bytes.data() + at, sizeof(v));
        return v;
    };
    std::map<std::string, RTS_UI32> words;
    constexpr RTS_UI32 kUsed = 0xABACADAE, kReserved = 0xFBFCFDFE;
    constexpr size_t kHeader = 24;
    for (size_t at = 0; at + kHeader + offset + 4 <= bytes.size(); at += 4) {
        if (u32(at) != kUsed && u32(at) != kReserved) continue;
        const RTS_UI32 size = u32(at + 4);
        if (size < offset + 4 || at + kHeader + size > bytes.size()) continue;
        words[bytes.substr(at + 8, 16)] = u32(at + kHeader + offset);
        at += kHeader + size - 4;
    }
    return words;
}

// Sets the u32 at that offset of the data of the application's segment of that GUID in the retain
// memory's file (while no runtime maps it); false when there is no such segment.
bool SetRetainWord(const std::string& file, const std::string& guid, RTS_UI32 offset, RTS_UI32 value) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    std::string bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(guid);
    constexpr size_t kGuidAt = 8, kHeader = 24;
    if (!io || at == std::string::npos || at < kGuidAt) return false;
    io.clear();
    io.seekp(static_cast<std::streamoff>(at - kGuidAt + kHeader + offset));
    io.write(reinterpret_cast<const char*>(&value), sizeof(value));
    return static_cast<bool>(io);
}

class AppRetainE2E : public AppDownloadE2E {
protected:
    // Retain areas in the retain memory, which survives a killed process.
    void Configure(RuntimeOptions& options) const override {
        AppDownloadE2E::Configure(options);
        options.settings.push_back({"CmpApp", "RetainType.Applications", "InSRAM"});
    }
    // Downloads the test application as "Machine" (created first when new) and starts it.
    void Download(const IecPackedApp& packed, bool create) {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const RTS_UI32 session =
            create ? CreateAndLogin(op, "Machine")
                   : AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
            EXPECT_EQ(Failures(op.Call(kGroupApp, kDownload, request)), "") << runtime_->Output();
        }
        EXPECT_EQ(op.Call(kGroupApp, kStart, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
                  TagBuilder().U16(0, 0).Build());
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    // The operator on a connection of its own, with the shell.
    struct ShellOperator {
        OnlineClient online;
        ServiceClient op{online};
        PlcShellClient shell{op};
    };
    bool LoginOperator(ShellOperator& o) const {
        return o.online.Connect(port_, kChannelBuffer) == ERR_OK && DeviceLoginResult(o.op.Login("op", "s3cret")) == 0;
    }
    // The test application packed as "Machine", created, downloaded and started.
    void DownloadMachine() {
        IecPackedApp packed;
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
        Download(packed, true);
    }
    std::map<std::string, RTS_UI32> Counters() const { return RetainWords(runtime_->File("SysDrvZQCE.mem"), offset_); }
    // The one counter there is, once it is above the value (0 when it does not get there).
    RTS_UI32 CounterAbove(RTS_UI32 value) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTaskWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto counters = Counters();
            if (counters.size() == 1 && counters.begin()->second > value) return counters.begin()->second;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
    void Restart() {
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        ASSERT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kTaskWaitMs))
            << runtime_->Output();
    }
    RTS_UI32 offset_ = 0;
};

TEST_F(AppRetainE2E, TheRetainCounterGoesOnAcrossRestartsAndANewDataGuidStartsItZeroed) {
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    const auto at = packed.Symbol("TestAppMainRetainCycles");
    ASSERT_TRUE(at.has_value());
    offset_ = at->offset;
    Download(packed, true);
    // A second of cycles, kept when the runtime ends.
    ASSERT_GT(CounterAbove(1000), 0u) << runtime_->Output();
    Stop();
    const auto stopped = Counters();
    ASSERT_EQ(stopped.size(), 1u);
    const std::string guid = stopped.begin()->first;
    const RTS_UI32 first = stopped.begin()->second;

    // Started again and killed at once: the counter went on from where it stood.
    Restart();
    runtime_->Signal(SIGKILL);
    ASSERT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
    ASSERT_EQ(Counters().size(), 1u);
    const RTS_UI32 killed = Counters().at(guid);
    EXPECT_GE(killed, first);
    Restart();
    EXPECT_GT(CounterAbove(killed), killed);

    // Another data layout (its data GUID and the retain area's identifier both change): a fresh
    // area that starts at 0; the next start frees the old one.
    IecPackedApp other;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(),
                                  {.name = "Machine", .dataGuid = RTS_GUID{0xDA7A0002, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}}},
                                  &other, &error))
        << error;
    ASSERT_GT(other.areas.size(), 2u);
    other.areas[2].retainId ^= 0x5A5A;
    Download(other, false);
    bool found = false;
    for (const auto& [g, value] : Counters()) {
        if (g == guid) continue;
        found = true;
        EXPECT_LT(value, killed) << "the new area started at 0";
    }
    EXPECT_TRUE(found) << runtime_->Output();
    Stop();
    Restart();
    const auto after = Counters();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.count(guid), 0u) << "the old segment was freed";
}

// A locked device refuses to stop or delete its applications, also through the shell's reload,
// which deletes the application and loads it again from its boot project.
TEST_F(AppRetainE2E, TheShellsReloadIsRefusedOnALockedDevice) {
    DownloadMachine();
    ShellOperator o;
    ASSERT_TRUE(LoginOperator(o)) << runtime_->Output();
    const ServiceReply locked = o.op.Call(1, 6, TagBuilder().U32(0x54, 2).Build());  // LOCKED
    ASSERT_NE(locked.Find(1), nullptr);
    ASSERT_EQ(locked.Find(1)->U16(), 0);
    const RTS_UI32 before = CounterAbove(0);
    ASSERT_NE(before, 0u) << runtime_->Output();
    EXPECT_EQ(o.shell.All("stopprg", "Machine"), "Stop Application:\r\n\r\nApplication: Machine [Failed]\r\n");
    EXPECT_EQ(o.shell.All("reload", "Machine"), "Reload Application:\r\n\r\nApplication: Machine [Failed]\r\n")
        << runtime_->Output();
    EXPECT_EQ(o.shell.All("getprgstat"), "Application Status:\r\n\r\nApplication: Machine [Run]\r\n");
    // The application ran on: its retain counter went on from where it was.
    EXPECT_GT(CounterAbove(before), before);
    EXPECT_EQ(o.online.Close(), ERR_OK);
}

// The PLC shell over the network with the user management: a session without the right to modify
// the shell gets no output; a reset read in pages runs once; the retain commands want the
// application stopped.
TEST_F(AppRetainE2E, TheShellResetsOnceAndSavesTheRetainsOfTheStoppedApplication) {
    DownloadMachine();
    ShellOperator o;
    ASSERT_TRUE(LoginOperator(o)) << runtime_->Output();
    OnlineClient& online = o.online;
    ServiceClient& op = o.op;
    PlcShellClient& shell = o.shell;

    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient viewer(channel);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0);
    EXPECT_EQ(PlcShellClient(viewer).All("getprgstat"), "\r\n<no access rights>\r\n");

    const std::string running = "Application Status:\r\n\r\nApplication: Machine [Run]\r\n";
    EXPECT_EQ(shell.All("getprgstat"), running) << runtime_->Output();
    EXPECT_EQ(shell.All("saveretains", "Machine"),
              "Saving retains from application [Machine] not possible, application must be in STOP!\r\n");

    // Page 0 resets; the application is started again (not through the shell), and page 1 comes
    // from the output the channel kept.
    EXPECT_EQ(shell.Page("resetprg", "Machine", 0).text.rfind("Reset Application:", 0), 0u);
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
    ASSERT_NE(session, 0u);
    EXPECT_EQ(op.Call(kGroupApp, kStart, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
              TagBuilder().U16(0, 0).Build());
    shell.Page("resetprg", "Machine", 1);
    EXPECT_EQ(shell.All("getprgstat"), running) << "page 1 did not reset again";

    shell.All("stopprg", "Machine");
    const std::string saved = shell.All("saveretains", "Machine");
    EXPECT_EQ(saved.rfind("Successfully saved retains from application [Machine] to file [", 0), 0u) << saved;
    EXPECT_EQ(shell.All("restoreretains").rfind("Successfully restored retains for application [Machine] from file [", 0),
              0u);
    EXPECT_EQ(shell.All("saveretains", "Nobody"), "Could not save retains, specified application not on device!\r\n");
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A download cut off by a power failure: killed before its last request is answered, the device
// comes up with the application it had; killed right after the answer, with the new one, although
// no orderly shutdown ever wrote the new boot project's retain file.
class AppPowerCutE2E : public AppDownloadE2E {
protected:
    static IecPackedApp Version(RTS_UI32 version) {
        IecPackedApp packed;
        std::string error;
        EXPECT_TRUE(IecPackObjectFile(IecTestAppObject(),
                                      {.name = "Machine", .codeGuid = RTS_GUID{0xC0DE0000 + version, 1, 1, {}}},
                                      &packed, &error))
            << error;
        return packed;
    }
    // Sends the download in several requests; with bLast false the last one is not sent.
    void Download(const IecPackedApp& packed, bool bCreate, bool bLast) {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const RTS_UI32 session = bCreate ? CreateAndLogin(op, "Machine")
                                         : AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        const std::vector<Bytes> requests = IecDownloadRequests(packed, {.sessionId = session, .maxRequestSize = 8192});
        ASSERT_GT(requests.size(), 2u);
        for (size_t i = 0; i + (bLast ? 0 : 1) < requests.size(); ++i) {
            EXPECT_EQ(Failures(op.Call(kGroupApp, kDownload, requests[i])), "") << runtime_->Output();
        }
    }
    void Kill() {
        runtime_->Signal(SIGKILL);
        ASSERT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
    }
    void StartAgain() {
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void KillAndRestart() {
        ASSERT_NO_FATAL_FAILURE(Kill());
        StartAgain();
    }
    // The first u32 of the running application's code GUID (0 when it is not loaded).
    RTS_UI32 RunningVersion() {
        EXPECT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kTaskWaitMs))
            << runtime_->Output();
        OnlineClient online;
        EXPECT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        EXPECT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0);
        const ServiceReply list = op.Call(kGroupApp, kList, TagBuilder().U32(6, 1).Build());
        const Tag* entries = list.Find(0x81);
        const Tag* info = entries != nullptr ? entries->Find(0x87) : nullptr;
        const Tag* guids = info != nullptr ? info->Find(9) : nullptr;
        return guids != nullptr && guids->content.size() >= 32 ? guids->U32() - 0xC0DE0000 : 0;
    }
};

TEST_F(AppPowerCutE2E, KilledBeforeTheLastAnswerTheOldApplicationRunsAfterItTheNewOne) {
    Download(Version(1), true, true);
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    // The retain file of version 1 is written by an orderly shutdown.
    Stop();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();

    Download(Version(2), false, false);
    KillAndRestart();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();

    Download(Version(2), false, true);
    // The commit wrote the new boot project's retain file: no orderly shutdown is needed for it.
    const std::string bootproject = BootProject("Machine");
    ASSERT_FALSE(bootproject.empty());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(bootproject).replace_extension(".ret")));
    KillAndRestart();
    EXPECT_EQ(RunningVersion(), 2u) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));
    EXPECT_EQ(runtime_->Output().find("Loading retain data failed"), std::string::npos) << runtime_->Output();
}

// Killed in the first download of a new application, before its last request: no boot project
// of that name was there before and none is registered, yet the start-up removes what the cut-off
// commit left.
TEST_F(AppPowerCutE2E, KilledInTheFirstDownloadOfAnApplicationItsUnfinishedFilesGo) {
    auto commitFiles = [this] {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Dir())) {
            const std::string extension = entry.path().extension().string();
            if (extension == ".ap_" || extension == ".cr_") files.push_back(entry.path().string());
        }
        return files;
    };
    Download(Version(1), true, false);
    ASSERT_FALSE(commitFiles().empty()) << "the download writes its boot project as it goes";
    KillAndRestart();
    EXPECT_TRUE(runtime_->WaitForOutput(
        "Bootproject <boot>Machine</boot>: an incomplete new bootproject was removed", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_EQ(commitFiles(), std::vector<std::string>{});
    EXPECT_TRUE(BootProject("Machine").empty());
}

// A viewer may back up the retain data of an application, but never into its boot project. On a
// device whose boot project lies beside the program, a backup named as the boot project or its
// check file is refused as a name that leaves the folder is (2, no path), and so is a restore
// from one; both files keep every byte, the log names the refusal, and the runtime started again
// loads the boot project. A backup under a name of its own is written beside them.
TEST_F(AppPowerCutE2E, ARetainBackupNamedAsTheBootProjectIsRefusedAndTheDeviceStillStarts) {
    constexpr RTS_UI16 kBackup = 54, kRestore = 55;
    Download(Version(1), true, true);
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    const std::filesystem::path bootproject = BootProject("Machine");
    ASSERT_EQ(bootproject.parent_path(), std::filesystem::path(runtime_->Dir())) << "beside the program";
    const std::filesystem::path checkFile = std::filesystem::path(bootproject).replace_extension(".crc");
    const std::string code = Read(bootproject), check = Read(checkFile);
    ASSERT_NE(code, "<none>");
    ASSERT_NE(check, "<none>");

    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const RTS_UI32 opSession = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
        ASSERT_NE(opSession, 0u);
        const auto viewer = LoginViewer(online);
        ASSERT_NE(viewer->session, 0u);
        auto call = [](ServiceClient& client, RTS_UI16 service, RTS_UI32 session, const std::string& file) {
            return client.Call(kGroupApp, service,
                               TagBuilder().Begin(0x81).U32(0x11, session).End().Text(0x13, file).Build());
        };
        auto result = [](const ServiceReply& reply) { return reply.Find(1) != nullptr ? reply.Find(1)->U16() : -1; };
        for (const std::string file : {"Machine.app", "Machine.crc", "machine.APP"}) {
            SCOPED_TRACE(file);
            const ServiceReply backup = call(viewer->client, kBackup, viewer->session, file);
            EXPECT_EQ(result(backup), ERR_PARAMETER) << runtime_->Output();
            EXPECT_EQ(backup.Find(0x13), nullptr);
            const ServiceReply restore = call(op, kRestore, opSession, file);
            EXPECT_EQ(result(restore), ERR_PARAMETER);
            EXPECT_EQ(restore.Find(0x13), nullptr);
        }
        EXPECT_EQ(Read(bootproject), code);
        EXPECT_EQ(Read(checkFile), check);
        EXPECT_EQ(result(call(viewer->client, kBackup, viewer->session, "Shift1")), 0) << runtime_->Output();
        EXPECT_TRUE(std::filesystem::exists(runtime_->File("Shift1.ret")));
        EXPECT_EQ(online.Close(), ERR_OK);
    }

    // The log is all in the output once the runtime ended.
    Stop();
    EXPECT_NE(runtime_->Output().find(
                  "Retain file name refused: <file>Machine.app</file> is one of the runtime's own files"),
              std::string::npos)
        << runtime_->Output();
    StartAgain();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
}

// Boot projects below "PlcLogic/<name>/", named in the configuration.
class HandPlacedBootprojectE2E : public AppPowerCutE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        AppPowerCutE2E::Configure(options);
        options.settings.push_back({"CmpApp", "Application.1", "Machine"});
        options.settings.push_back({"SysFile", "PlcLogicPrefix", "1"});
    }
    std::string Dir() const { return runtime_->File("PlcLogic/Machine"); }
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : "<none>";
    }
    // The boot project as a programming system packs it away from the device: with the first-load
    // mark in its check file (iecpack --bootproject), without a retain file.
    void PlaceMarkedAsNew(const IecPackedApp& packed) {
        std::filesystem::create_directories(Dir());
        std::string error;
        ASSERT_TRUE(IecWriteBootProject(Dir(), packed, IecDownloadRequests(packed, {.sessionId = 7}),
                                        {.sessionId = 7, .firstLoad = true}, &error))
            << error;
    }
    // A key put under the [CmpApp] header of the configuration, while the runtime is stopped.
    void SetCmpAppKey(const std::string& line) {
        const std::string path = runtime_->File("VelmoraControl.cfg");
        std::ifstream in(path);
        std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t header = config.find("[CmpApp]\n");
        ASSERT_NE(header, std::string::npos) << config;
        config.insert(header + 9, line + "\n");
        std::ofstream(path, std::ios::trunc) << config;
    }
};

// Packed with the first-load mark (as iecpack --bootproject does), without a retain file: the
// first load initialises the retain data, stores them, and the mark is gone after it.
TEST_F(HandPlacedBootprojectE2E, MarkedAsNewItLoadsWithItsRetainDataInitialised) {
    Stop();
    const IecPackedApp packed = Version(3);
    ASSERT_NO_FATAL_FAILURE(PlaceMarkedAsNew(packed));
    const auto checkFileSize = std::filesystem::file_size(Dir() + "/Machine.crc");
    ASSERT_FALSE(std::filesystem::exists(Dir() + "/Machine.ret"));
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 3u) << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find("Retain restore"), std::string::npos) << runtime_->Output();
    EXPECT_LT(std::filesystem::file_size(Dir() + "/Machine.crc"), checkFileSize) << "written again without the mark";
    // The first load stored the retain data it initialised; so does the orderly shutdown.
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/Machine.ret")) << runtime_->Output();
    Stop();
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/Machine.ret")) << runtime_->Output();
}

// Packed with the first-load mark and without a retain file, started, and killed while it runs:
// its first load wrote the retain file of the data it initialised, and only then dropped the mark,
// so the start after the kill loads it with those data and says where they come from.
TEST_F(HandPlacedBootprojectE2E, MarkedAsNewAndKilledWhileItRunsItLoadsAgain) {
    Stop();
    const IecPackedApp packed = Version(3);
    ASSERT_NO_FATAL_FAILURE(PlaceMarkedAsNew(packed));
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 3u) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Retain data are initialized now of [<app>Machine</app>]", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/Machine.ret")) << "the first load stored what it initialised";
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));

    KillAndRestart();
    EXPECT_EQ(RunningVersion(), 3u) << runtime_->Output();
    const std::string output = runtime_->Output();
    EXPECT_EQ(output.find("Loading bootproject <boot>Machine</boot> failed"), std::string::npos) << output;
    EXPECT_NE(output.find("Retain data of <app>Machine</app> are those of the last store, "), std::string::npos)
        << output;
}

// A retain file lost after the boot project ran (deleted with its backup, and the retain memory
// gone as after a lost battery): the load is refused, and the log says which file is missing and
// which setting lets the application start; with that setting it starts.
TEST_F(HandPlacedBootprojectE2E, ALostRetainFileRefusesTheLoadUnlessASettingAllowsIt) {
    Download(Version(1), true, true);
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    Stop();
    for (const std::string& file : {Dir() + "/Machine.ret", Dir() + "/Machine.ret.bak", runtime_->File("SysDrvZQCE.mem")}) {
        std::filesystem::remove(file);
    }
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Machine/Machine.ret and its backup are missing",
                                        kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput(
        "[<app>Machine</app>]: [CmpApp] Bootproject.RetainMismatch.Init=1 starts it without its retain data", kTaskWaitMs));
    EXPECT_TRUE(runtime_->WaitForOutput("Loading retain data failed [<app>Machine</app>]", kTaskWaitMs));
    EXPECT_EQ(runtime_->Output().find("Application [<app>Machine</app>] started"), std::string::npos);

    Stop();
    SetCmpAppKey("Bootproject.RetainMismatch.Init=1");
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Retain data are initialized now of [<app>Machine</app>]", kTaskWaitMs));
}

// The only store of the retain data left under its temporary name (no retain file, no backup, no
// first-load mark): the start refuses the boot project as for a lost retain file, and keeps that
// store under a name that says so rather than delete it with the refused application.
TEST_F(HandPlacedBootprojectE2E, AStoreLeftUnderItsTemporaryNameAloneIsKeptByTheStartThatCannotUseIt) {
    Download(Version(1), true, true);
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs))
        << runtime_->Output();
    Stop();
    const std::string stored = Read(Dir() + "/Machine.ret");
    ASSERT_NE(stored, "<none>");
    std::filesystem::rename(Dir() + "/Machine.ret", Dir() + "/Machine.ret.tmp");
    std::filesystem::remove(Dir() + "/Machine.ret.bak");
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Loading retain data failed [<app>Machine</app>]", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput(
        "Retain data of <app>Machine</app> in Machine.ret.tmp not used: kept as Machine.unused.ret", kTaskWaitMs));
    Stop();
    EXPECT_EQ(Read(Dir() + "/Machine.unused.ret"), stored);
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/Machine.ret.tmp"));
}

// With SECURITY.CodeProtection=MIN_SIGNED a boot project whose code is unsigned, or signed by a
// certificate the device does not trust, is refused, and the log says which.
class SignedBootprojectE2E : public HandPlacedBootprojectE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        HandPlacedBootprojectE2E::Configure(options);
        options.settings.push_back({"CmpApp", "SECURITY.CodeProtection", "MIN_SIGNED"});
    }
};

TEST_F(SignedBootprojectE2E, ARefusedBootProjectNamesTheReasonInTheLog) {
    Stop();
    // A signer whose certificate (DER, named by its SHA-1) the device trusts, and a stranger.
    velmora::test::TestDir work;
    auto shell = [](const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); };
    auto text = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const std::string name : {"trusted", "stranger"}) {
        ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "
                        "'/CN=" + name + "' -keyout '" + work.file(name + ".key") + "' -out '" + work.file(name + ".pem") +
                        "'"),
                  0);
    }
    const std::string store = runtime_->File(".pki/trusted/cert");
    std::filesystem::create_directories(store);
    ASSERT_EQ(shell("openssl x509 -in '" + work.file("trusted.pem") + "' -outform DER -out '" + work.file("trusted.der") +
                    "' && cp '" + work.file("trusted.der") + "' \"" + store + "/$(sha1sum < '" + work.file("trusted.der") +
                    "' | cut -c1-40).der\""),
              0);
    const IecPackedApp packed = Version(4);
    struct Case {
        const char* signer;  // null: unsigned
        const char* reason;  // null: loads
    };
    for (const Case& c : {Case{nullptr, "unsigned code, SECURITY.CodeProtection=MIN_SIGNED"},
                          Case{"stranger", "the certificate of its signer is not trusted"},
                          Case{"trusted", nullptr}}) {
        SCOPED_TRACE(c.signer != nullptr ? c.signer : "unsigned");
        const bool sign = c.signer != nullptr;
        std::vector<Bytes> requests = IecDownloadRequests(packed, {.sessionId = 7, .sequence = sign, .downloadCrc = sign});
        std::string error;
        if (sign) {
            std::vector<Bytes> signedRequests;
            const std::string signer = c.signer;
            ASSERT_TRUE(velmora::test::IecSignRequests(
                requests, {text(work.file(signer + ".pem")), text(work.file(signer + ".key"))}, &signedRequests, &error))
                << error;
            requests = signedRequests;
        }
        std::filesystem::create_directories(Dir());
        ASSERT_TRUE(IecWriteBootProject(Dir(), packed, requests, {.sessionId = 7, .firstLoad = true}, &error)) << error;
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        if (c.reason == nullptr) {
            EXPECT_EQ(RunningVersion(), 4u) << runtime_->Output();
        } else {
            EXPECT_TRUE(runtime_->WaitForOutput(std::string("Bootproject <boot>Machine</boot> refused: ") + c.reason,
                                                kTaskWaitMs))
                << runtime_->Output();
            EXPECT_TRUE(runtime_->WaitForOutput("Loading bootproject <boot>Machine</boot> failed", kTaskWaitMs));
            EXPECT_EQ(runtime_->Output().find("Application [<app>Machine</app>] started"), std::string::npos);
        }
        Stop();
    }
}

TEST_F(AppDownloadE2E, AViewerMayNotDownload) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_NE(CreateAndLogin(op, "Machine"), 0u);

    const auto viewer = LoginViewer(online);
    ASSERT_NE(viewer->session, 0u);
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    const ServiceReply refused =
        viewer->client.Call(kGroupApp, kDownload, IecDownloadRequests(packed, {.sessionId = viewer->session})[0]);
    ASSERT_TRUE(refused.wellFormed);
    EXPECT_EQ(refused.Find(6), nullptr) << "nothing of the download ran";
    ASSERT_NE(refused.Find(0x82), nullptr);
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), 25);
    EXPECT_TRUE(BootProject("Machine").empty());
    EXPECT_EQ(online.Close(), ERR_OK);
}

// The application group's requests served as jobs of a worker task ([CmpApp] AsyncServices), with
// the module that holds the worker inside a download at a tag of the family 0x89 while
// "dl-gate.armed" exists.
class AppAsyncE2E : public AppDownloadE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        AppDownloadE2E::Configure(options);
        options.modules.push_back("E2EJobGate.dll");
        options.settings.push_back({"ComponentManager", "Component.2", "E2EJobGate"});
        options.settings.push_back({"CmpApp", "AsyncServices", "1"});
    }
    bool WaitForFile(const std::string& name) const {
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             !std::filesystem::exists(runtime_->File(name));) {
            if (std::chrono::steady_clock::now() >= bound) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The download request with an empty tag 0x189 (where the gate holds it, once its header
    // has been served) and a sequence tag (9) {0} behind its header: the request counts in its
    // session's record after the gate.
    static Bytes Numbered(const Bytes& request) {
        std::vector<Tag> tags;
        EXPECT_TRUE(ParseTags(request, &tags));
        TagBuilder b;
        std::function<void(const Tag&)> add = [&](const Tag& t) {
            if (!t.IsParent()) {
                b.Data(t.id, t.content, t.position % 4, false);
                return;
            }
            b.Begin(t.id);
            for (const Tag& child : t.children) add(child);
            b.End();
        };
        for (size_t i = 0; i < tags.size(); ++i) {
            add(tags[i]);
            if (i == 0) b.Begin(0x189).End().U32(9, 0);
        }
        return b.Build();
    }
};

// A refusal that the worker answers carries a challenge like every refusal, and the client logs in
// with it on the channel that was refused: the challenge counts for the channel it was given to,
// wherever the refusal was written.
TEST_F(AppAsyncE2E, TheChallengeOfARefusalLogsInOnTheRefusedChannel) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_NE(CreateAndLogin(op, "Machine"), 0u);
    const auto viewer = LoginViewer(online);
    ASSERT_NE(viewer->session, 0u);
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;
    const ServiceReply refused =
        viewer->client.Call(kGroupApp, kDownload, IecDownloadRequests(packed, {.sessionId = viewer->session})[0]);
    ASSERT_NE(refused.Find(0x82), nullptr) << runtime_->Output();
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), 25);
    ASSERT_NE(refused.Find(0x23), nullptr);
    const RTS_UI32 challenge = refused.Find(0x23)->U32();
    TagBuilder login;
    login.U32(0x22, 1).U32(0x23, challenge);
    login.Begin(0x81)
        .Text(0x10, "op")
        .Data(0x11, ServiceClient::ScramblePassword("s3cret", velmora::test::kBuiltInTransportKey, challenge))
        .End();
    EXPECT_EQ(DeviceLoginResult(viewer->client.Call(1, 2, login.Build())), 0) << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

// The worker is held inside B's download while B's channel closes. The download goes on with its
// own session's record to the end (its sequence number counts there, not in a block given back or
// handed to another session), and A's session and download are untouched.
TEST_F(AppAsyncE2E, ADownloadWhoseChannelClosesKeepsItsSessionToTheEnd) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient a(online);
    ASSERT_EQ(DeviceLoginResult(a.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 sessionA = CreateAndLogin(a, "Machine");
    ASSERT_NE(sessionA, 0u) << runtime_->Output();
    IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, &packed, &error)) << error;

    uint16_t hB = 0;
    ASSERT_EQ(online.OpenChannel(port_, &hB, kChannelBuffer), ERR_OK);
    OnlineChannel channelB(online, hB);
    ServiceClient b(channelB);
    ASSERT_EQ(DeviceLoginResult(b.Login("op", "s3cret")), 0);
    const RTS_UI32 sessionB = AppSession(b.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
    ASSERT_NE(sessionB, 0u);
    std::ofstream(runtime_->File("dl-gate.armed")).put('\n');
    std::thread tb([&] { b.Call(kGroupApp, kDownload, Numbered(IecDownloadRequests(packed, {.sessionId = sessionB})[0])); });
    ASSERT_TRUE(WaitForFile("dl-gate.reached")) << runtime_->Output();
    std::filesystem::remove(runtime_->File("dl-gate.armed"));

    ASSERT_EQ(online.CloseChannel(hB), ERR_OK);
    tb.join();

    std::ofstream(runtime_->File("dl-gate.open")).put('\n');
    EXPECT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] loaded via [Download]", kTaskWaitMs))
        << runtime_->Output();
    const ServiceReply last = a.Call(kGroupApp, kDownload, Numbered(IecDownloadRequests(packed, {.sessionId = sessionA})[0]));
    EXPECT_EQ(Failures(last), "") << runtime_->Output();
    ASSERT_NE(last.Find(6), nullptr) << runtime_->Output();
    EXPECT_EQ(last.Find(6)->U16(), 0);
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A download that finds the disk full: the boot project stored before stays with its check file,
// its retain file and its entry, and the reply (1296) and the log say that the new one was not
// stored. The new version runs meanwhile, another program with another data layout, and an
// orderly stop does not put its retain data in the old one's file: once there is room again, the
// device comes up with the old version on its own retain data, which go on from where they were.
class AppFullDiskE2E : public HandPlacedBootprojectE2E {
protected:
    // The retain counter of the test application in the retain file; 0 when there is none.
    RTS_UI32 StoredCounter(const std::string& retainFile, RTS_UI32 offset) const {
        const auto words = RetainWords(retainFile, offset);
        return words.size() == 1 ? words.begin()->second : 0;
    }
    // Stopped, the PlcLogic directory goes on a small file system of its own (the test is skipped
    // where none can be mounted); version 1 is downloaded, started from its boot project, and
    // stopped in order, which stores its retain counter.
    void StoreVersion1OnSmallDisk(const IecPackedApp& version1) {
        Stop();
        if (!disk_.Mount(runtime_->File("PlcLogic"), 16u << 20)) GTEST_SKIP() << disk_.Error();
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        Download(version1, true, true);
        Stop();
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        ASSERT_EQ(RunningVersion(), 1u) << runtime_->Output();
        // The first input reads may come before the start: a whole cycle of the started
        // application counted before the stop stores the counter.
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask has run a cycle", kTaskWaitMs));
        Stop();
    }
    // Version 2: other code, another data layout (data GUID and retain identifiers).
    static IecPackedApp OtherLayout() {
        IecPackedApp packed;
        std::string error;
        EXPECT_TRUE(IecPackObjectFile(IecTestAppObject(),
                                      {.name = "Machine", .codeGuid = RTS_GUID{0xC0DE0002, 1, 1, {}},
                                       .dataGuid = RTS_GUID{0xDA7A0002, 2, 2, {2}}},
                                      &packed, &error))
            << error;
        for (auto& area : packed.areas) {
            if ((area.type & velmora::test::download::kAreaTypeRetain) != 0) area.retainId ^= 0x5A5A;
        }
        return packed;
    }
    // The disk filled, a download whose boot project cannot be stored (1296).
    void DownloadOnFullDisk(const IecPackedApp& packed) {
        ASSERT_TRUE(disk_.Fill()) << disk_.Error();
        const ServiceReply reply = LastReplyOfDownload(packed);
        ASSERT_NE(reply.Find(6), nullptr) << runtime_->Output();
        EXPECT_EQ(reply.Find(6)->U16(), 1296) << runtime_->Output();
    }
    // With bKilledInLast, the runtime ends while it handles the last request: its exit is waited for
    // and the reply that cannot come is not.
    ServiceReply LastReplyOfDownload(const IecPackedApp& packed, bool bKilledInLast = false) {
        OnlineClient online;
        EXPECT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        EXPECT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Machine").Build()));
        EXPECT_NE(session, 0u) << runtime_->Output();
        const std::vector<Bytes> requests = IecDownloadRequests(packed, {.sessionId = session});
        ServiceReply last;
        for (size_t i = 0; i + 1 < requests.size(); ++i) last = op.Call(kGroupApp, kDownload, requests[i]);
        if (!bKilledInLast) return op.Call(kGroupApp, kDownload, requests.back());
        std::thread call([&] { last = op.Call(kGroupApp, kDownload, requests.back()); });
        EXPECT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
        online.Abandon();
        call.join();
        return last;
    }
    SmallFileSystem disk_;  // the PlcLogic directory; unmounted before the run directory goes
};

TEST_F(AppFullDiskE2E, ADownloadOnAFullDiskLeavesTheBootProjectItHadWithItsRetainData) {
    const IecPackedApp version1 = Version(1);
    const auto counterAt = version1.Symbol("TestAppMainRetainCycles");
    ASSERT_TRUE(counterAt.has_value());
    ASSERT_NO_FATAL_FAILURE(StoreVersion1OnSmallDisk(version1));
    if (IsSkipped()) return;
    const std::string bootproject = BootProject("Machine");
    ASSERT_FALSE(bootproject.empty());
    const std::filesystem::path base = std::filesystem::path(bootproject).replace_extension();
    auto file = [&](const char* extension) { return base.string() + extension; };
    const std::string app = Read(file(".app")), crc = Read(file(".crc")), retain = Read(file(".ret"));
    const RTS_UI32 counter = StoredCounter(file(".ret"), counterAt->offset);
    ASSERT_GT(counter, 0u) << runtime_->Output();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_EQ(RunningVersion(), 1u) << runtime_->Output();

    // Version 2: other code, another data layout.
    ASSERT_NO_FATAL_FAILURE(DownloadOnFullDisk(OtherLayout()));
    EXPECT_TRUE(runtime_->WaitForOutput(
        "Creating bootproject for application <app>Machine</app> failed. No disk space.", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Bootproject of application [<app>Machine</app>] stored before stays",
                                        kTaskWaitMs));
    auto unchanged = [&] {
        EXPECT_TRUE(Read(file(".app")) == app) << "the boot project changed";
        EXPECT_TRUE(Read(file(".crc")) == crc) << "its check file changed";
        EXPECT_TRUE(Read(file(".ret")) == retain) << "its retain file changed";
        for (const char* extension : {".ap_", ".cr_", ".re_", ".sp_"}) {
            EXPECT_FALSE(std::filesystem::exists(file(extension))) << extension;
        }
        EXPECT_NE(Read(runtime_->File("VelmoraControl.cfg")).find("Application.1=Machine"), std::string::npos);
    };
    unchanged();

    disk_.MakeRoom();
    Stop();
    EXPECT_NE(runtime_->Output().find("Retain data of [<app>Machine</app>] are not stored"), std::string::npos)
        << runtime_->Output();
    unchanged();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Retains matched to bootproject of application [<app>Machine</app>]",
                                        kTaskWaitMs))
        << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask has run a cycle", kTaskWaitMs));
    Stop();
    EXPECT_EQ(runtime_->Output().find("Loading retain data failed"), std::string::npos) << runtime_->Output();
    EXPECT_GT(StoredCounter(file(".ret"), counterAt->offset), counter) << "the counter went on from its stored value";
}

// A first load on a full disk: the retain data it initialises cannot be stored, so the first-load
// mark stays (the check file keeps its flag) and the start after a kill initialises them again
// instead of refusing the boot project for a missing retain file; once there is room, the first
// load stores them and drops the mark.
TEST_F(AppFullDiskE2E, AFirstLoadOnAFullDiskKeepsItsMarkUntilItsRetainDataAreStored) {
    Stop();
    if (!disk_.Mount(runtime_->File("PlcLogic"), 16u << 20)) GTEST_SKIP() << disk_.Error();
    const IecPackedApp packed = Version(3);
    ASSERT_NO_FATAL_FAILURE(PlaceMarkedAsNew(packed));
    const std::string marked = Read(Dir() + "/Machine.crc");
    ASSERT_TRUE(disk_.Fill()) << disk_.Error();
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        EXPECT_EQ(RunningVersion(), 3u) << runtime_->Output();
        EXPECT_TRUE(runtime_->WaitForOutput("Initialized retain data of [<app>Machine</app>] could not be stored: "
                                            "the next start initializes them again",
                                            kTaskWaitMs))
            << runtime_->Output();
        EXPECT_EQ(Read(Dir() + "/Machine.crc"), marked) << "the check file keeps its first-load flag";
        ASSERT_NO_FATAL_FAILURE(Kill());
    }

    disk_.MakeRoom();
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_EQ(RunningVersion(), 3u) << runtime_->Output();
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/Machine.ret"));
    EXPECT_LT(Read(Dir() + "/Machine.crc").size(), marked.size()) << "written again without the flag";
}

// The same with the retain data in the retain memory (InSRAM), where the new version runs, and
// initialises, in the old one's segment: the segment goes back to the old boot project, with its
// data as the download found them and tagged for its load, when the new version releases it.
class AppFullDiskInSramE2E : public AppFullDiskE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        AppFullDiskE2E::Configure(options);
        options.settings.push_back({"CmpApp", "RetainType.Applications", "InSRAM"});
    }
    std::map<std::string, RTS_UI32> Counters(RTS_UI32 offset) const {
        return RetainWords(runtime_->File("SysDrvZQCE.mem"), offset);
    }
    // Far beyond what a test's run counts to: a version that counts from 0 is not taken for it.
    static constexpr RTS_UI32 kFarCount = 50000000;
    // Version 1 stored on the small disk and started, its retain counter set to kFarCount while the
    // runtime was stopped: the GUID of its segment and the counter's offset.
    void StartVersion1CountingFromFar(const IecPackedApp& version1, std::string* pGuid, RTS_UI32* pOffset) {
        const auto counterAt = version1.Symbol("TestAppMainRetainCycles");
        ASSERT_TRUE(counterAt.has_value());
        *pOffset = counterAt->offset;
        ASSERT_NO_FATAL_FAILURE(StoreVersion1OnSmallDisk(version1));
        if (IsSkipped()) return;
        const auto stored = Counters(*pOffset);
        ASSERT_EQ(stored.size(), 1u);
        *pGuid = stored.begin()->first;
        ASSERT_TRUE(SetRetainWord(runtime_->File("SysDrvZQCE.mem"), *pGuid, *pOffset, kFarCount));
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        ASSERT_EQ(RunningVersion(), 1u) << runtime_->Output();
    }
    // With downloads 2, the same download is refused once more before the kill.
    void KilledAfterADownloadOnAFullDisk(const IecPackedApp& version2, int downloads = 1) {
        std::string guid;
        RTS_UI32 offset = 0;
        ASSERT_NO_FATAL_FAILURE(StartVersion1CountingFromFar(Version(1), &guid, &offset));
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(DownloadOnFullDisk(version2));
        for (int again = 1; again < downloads; ++again) {
            const ServiceReply reply = LastReplyOfDownload(version2);
            ASSERT_NE(reply.Find(6), nullptr) << runtime_->Output();
            EXPECT_EQ(reply.Find(6)->U16(), 1296) << runtime_->Output();
        }
        ASSERT_NO_FATAL_FAILURE(Kill());
        disk_.MakeRoom();
        ExpectVersion1OnItsOwnRetainData(guid, offset);
    }
    // The download of the version, its last request cut off by a kill once its code is initialised.
    void DownloadKilledAfterItsCodeInitialisation(const IecPackedApp& packed) {
        std::ofstream(runtime_->File("kill.after-download")).put('1');
        EXPECT_FALSE(LastReplyOfDownload(packed, true).received);
        ASSERT_NE(runtime_->Output().find("E2EIoStandIn: killed after the code initialisation of a download"),
                  std::string::npos)
            << runtime_->Output();
    }
    // Started again: version 1 runs on its own retain data and says so; stopped, its counter went on
    // from where it stood, in its one segment.
    void ExpectVersion1OnItsOwnRetainData(const std::string& guid, RTS_UI32 offset) {
        ASSERT_NO_FATAL_FAILURE(StartAgain());
        EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
        EXPECT_TRUE(runtime_->WaitForOutput("Retains matched to bootproject of application [<app>Machine</app>]",
                                            kTaskWaitMs))
            << runtime_->Output();
        EXPECT_NE(runtime_->Output().find(
                      "Retain data of [<app>Machine</app>] kept during a download that was not stored are back"),
                  std::string::npos);
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));
        Stop();
        EXPECT_EQ(runtime_->Output().find("Retain data are initialized now"), std::string::npos) << runtime_->Output();
        const auto counters = Counters(offset);
        EXPECT_EQ(counters.size(), 1u) << "nothing else is left in the retain memory";
        ASSERT_EQ(counters.count(guid), 1u);
        EXPECT_GE(counters.at(guid), kFarCount) << "the counter went on from its own value";
    }
};

// A download of version 2 that the full disk keeps from being stored runs on, and initialises, the
// retain data of the stored version 1; killed then, before the new version ever released them, the
// device comes up with version 1 on its own retain data: with the data layout of version 1 (only
// the code GUID differs, so the data carry the same GUID) as with another one.
TEST_F(AppFullDiskInSramE2E, KilledAfterADownloadOfTheSameLayoutOnAFullDiskTheOldVersionHasItsOwnRetainData) {
    KilledAfterADownloadOnAFullDisk(Version(2));
}

TEST_F(AppFullDiskInSramE2E, KilledAfterADownloadOfAnotherLayoutOnAFullDiskTheOldVersionHasItsOwnRetainData) {
    KilledAfterADownloadOnAFullDisk(OtherLayout());
}

// The stored program itself downloaded again (the same code and data GUID) and refused by the full
// disk: it initialised the stored boot project's data all the same. Killed then, or stopped in
// order, the device comes up with them as they were, as after a download cut off by a crash: how
// the download failed decides nothing.
TEST_F(AppFullDiskInSramE2E, KilledAfterARefusedDownloadOfTheSameProgramItHasItsOwnRetainData) {
    KilledAfterADownloadOnAFullDisk(Version(1));
}

// Refused twice: the second download finds the data the first one initialised in the segments,
// which are not the stored boot project's although its program is.
TEST_F(AppFullDiskInSramE2E, KilledAfterTwoRefusedDownloadsOfTheSameProgramItHasItsOwnRetainData) {
    KilledAfterADownloadOnAFullDisk(Version(1), 2);
}

TEST_F(AppFullDiskInSramE2E, StoppedAfterARefusedDownloadOfTheSameProgramItHasItsOwnRetainData) {
    std::string guid;
    RTS_UI32 offset = 0;
    ASSERT_NO_FATAL_FAILURE(StartVersion1CountingFromFar(Version(1), &guid, &offset));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(DownloadOnFullDisk(Version(1)));
    disk_.MakeRoom();
    Stop();
    EXPECT_NE(runtime_->Output().find("Retain data of bootproject <boot>Machine</boot> are back in the retain memory"),
              std::string::npos)
        << runtime_->Output();
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));
    Stop();
    const auto counters = Counters(offset);
    ASSERT_EQ(counters.count(guid), 1u) << runtime_->Output();
    EXPECT_GE(counters.at(guid), kFarCount) << "the counter went on from its own value";
}

// The same download with room on the disk, killed while its last request is handled: after its
// code initialisation, before its boot project is stored. The start removes the incomplete boot
// project and loads version 1 on its own retain data. Downloaded again and stored, version 2 keeps
// the data it initialised, and nothing kept of version 1's is left.
TEST_F(AppFullDiskInSramE2E, KilledWhileTheLastRequestOfADownloadIsHandledTheOldVersionHasItsOwnRetainData) {
    std::string guid;
    RTS_UI32 offset = 0;
    ASSERT_NO_FATAL_FAILURE(StartVersion1CountingFromFar(Version(1), &guid, &offset));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(DownloadKilledAfterItsCodeInitialisation(Version(2)));
    ExpectVersion1OnItsOwnRetainData(guid, offset);
    EXPECT_NE(runtime_->Output().find("Bootproject <boot>Machine</boot>: an incomplete new bootproject was removed"),
              std::string::npos)
        << runtime_->Output();

    ASSERT_NO_FATAL_FAILURE(StartAgain());
    ASSERT_EQ(RunningVersion(), 1u);
    const ServiceReply reply = LastReplyOfDownload(Version(2));
    ASSERT_NE(reply.Find(6), nullptr) << runtime_->Output();
    EXPECT_EQ(reply.Find(6)->U16(), 0) << runtime_->Output();
    ASSERT_NO_FATAL_FAILURE(KillAndRestart());
    EXPECT_EQ(RunningVersion(), 2u) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kTaskWaitMs));
    Stop();
    const auto counters = Counters(offset);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_LT(counters.begin()->second, kFarCount) << "version 2 counts from its own initial value";
}

// A retain memory with room for version 1's retain area and a few bytes more, not for a copy of it:
// killed in the download of version 2, the device comes up with version 1 on the data version 2
// initialised, and says that they were initialised rather than that they matched.
class AppSmallRetainMemoryE2E : public AppFullDiskInSramE2E {
protected:
    static constexpr RTS_UI32 kRetainAreaSize = 256;
    void Configure(RuntimeOptions& options) const override {
        AppFullDiskInSramE2E::Configure(options);
        // Two segment headers of 24 bytes, the area, and 8 bytes.
        options.settings.push_back({"CmpRetain", "Retain.SRAM.Size", std::to_string(24 + kRetainAreaSize + 24 + 8)});
    }
    static IecPackedApp WithLargerRetainArea(IecPackedApp packed) {
        for (auto& area : packed.areas) {
            if ((area.type & velmora::test::download::kAreaTypeRetain) != 0) area.image.resize(kRetainAreaSize);
        }
        return packed;
    }
};

TEST_F(AppSmallRetainMemoryE2E, KilledInADownloadItHadNoRoomToKeepTheDataForTheOldVersionSaysTheyWereInitialized) {
    const IecPackedApp version1 = WithLargerRetainArea(Version(1));
    std::string guid;
    RTS_UI32 offset = 0;
    ASSERT_NO_FATAL_FAILURE(StartVersion1CountingFromFar(version1, &guid, &offset));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(DownloadKilledAfterItsCodeInitialisation(WithLargerRetainArea(Version(2))));
    ASSERT_NO_FATAL_FAILURE(StartAgain());
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Retain data are initialized now of [<app>Machine</app>]", kTaskWaitMs))
        << runtime_->Output();
    EXPECT_NE(runtime_->Output().find("Retain data of [<app>Machine</app>] were lost to a download that was not stored"),
              std::string::npos);
    EXPECT_EQ(runtime_->Output().find("Retains matched to bootproject of application [<app>Machine</app>]"),
              std::string::npos)
        << runtime_->Output();
}

TEST_F(AppFullDiskInSramE2E, ADownloadOnAFullDiskLeavesTheOldBootProjectItsRetainMemory) {
    const IecPackedApp version1 = Version(1);
    const auto counterAt = version1.Symbol("TestAppMainRetainCycles");
    ASSERT_TRUE(counterAt.has_value());
    ASSERT_NO_FATAL_FAILURE(StoreVersion1OnSmallDisk(version1));
    if (IsSkipped()) return;
    const auto stored = Counters(counterAt->offset);
    ASSERT_EQ(stored.size(), 1u);
    const std::string guid = stored.begin()->first;
    const RTS_UI32 counter = stored.begin()->second;
    ASSERT_GT(counter, 0u) << runtime_->Output();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    ASSERT_EQ(RunningVersion(), 1u) << runtime_->Output();

    // Version 2 runs meanwhile in the old one's segment, its retain data initialised.
    ASSERT_NO_FATAL_FAILURE(DownloadOnFullDisk(OtherLayout()));
    disk_.MakeRoom();
    Stop();
    EXPECT_NE(runtime_->Output().find("Retain data of bootproject <boot>Machine</boot> are back in the retain memory"),
              std::string::npos)
        << runtime_->Output();
    const auto kept = Counters(counterAt->offset);
    ASSERT_EQ(kept.count(guid), 1u) << "the old boot project's segment is in the retain memory";
    const RTS_UI32 atDownload = kept.at(guid);
    EXPECT_GE(atDownload, counter);

    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    EXPECT_EQ(RunningVersion(), 1u) << runtime_->Output();
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask has run a cycle", kTaskWaitMs));
    Stop();
    EXPECT_EQ(runtime_->Output().find("Loading retain data failed"), std::string::npos) << runtime_->Output();
    EXPECT_GT(Counters(counterAt->offset)[guid], atDownload) << "the counter went on from where the download found it";
}

}  // namespace
