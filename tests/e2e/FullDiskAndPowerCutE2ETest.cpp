// The runtime program on a device whose disk fills, and after a power cut: its run directory is a
// small file system of its own (a tmpfs in the test's mount namespace) that a filler fills to the
// last byte. Retain data survive orderly stops on the full disk: each failed store is logged and
// leaves the last good retain file and its backup, so that once room is made the application
// starts with the data of the last store that succeeded. A settings write or removal the full
// disk refuses is answered as failed, logged, and neither kept in memory nor written later, and so
// is a change of the user management, and so is a force of an application with persistent forces.
// A first start on a full disk, without the system driver's memory file, gets ready without the
// retain memory that file would hold. A start after a killed process says that the retain data
// are those of the last store, and when it was made.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "Mon2Assembler.h"
#include "OnlineClient.h"
#include "ServiceClient.h"
#include "SmallFileSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::SmallFileSystem;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint32_t kWaitMs = 60000;  // hang guards: every wait ends when its condition holds
constexpr RTS_UI32 kGroupApp = 2, kGroupSettings = 6;
constexpr uint32_t kChannelBuffer = 512 * 1024;
// The program (a copy: no link reaches across file systems; the sanitizer build's is about
// 100 MB and grows with the code), the driver's memory file, the logs and the test
// application's files, with room to spare before the filler takes the rest.
size_t DiskBytes() {
    std::error_code error;
    const auto program = fs::file_size(RuntimeProcess::ProgramPath(), error);
    return (error ? size_t{0} : static_cast<size_t>(program)) + (64u << 20);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string("<missing>");
}

class DeviceE2E : public ::testing::Test {
protected:
    // Whether the run directory is a small file system.
    virtual bool SmallDisk() const { return true; }
    virtual void Configure(RuntimeOptions&) const {}

    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.modules = {"SysDrvZQCE.dll", "E2EIoStandIn.dll"};
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)},
                            {"ComponentManager", "Component.1", "E2EIoStandIn"},
                            {"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)},
                            {"SysFile", "PlcLogicPrefix", "1"}};
        Configure(options);
        runtime_ = std::make_unique<RuntimeProcess>(options);
        if (SmallDisk() && !disk_.Mount(runtime_->Dir(), DiskBytes())) GTEST_SKIP() << disk_.Error();
        std::ofstream(runtime_->File(".UserMgmtDB.csv"), std::ios::binary) << velmora::test::OperatorAndViewerUsers();
        std::ofstream(runtime_->File(".UserMgmtRightsDB.csv"), std::ios::binary)
            << velmora::test::OperatorAndViewerRights();
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ != nullptr && runtime_->Running()) {
            runtime_->Signal(SIGKILL);
            runtime_->WaitExit(kStartMs);
        }
    }

    void Stop() {
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        ASSERT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }
    void Kill() {
        runtime_->Signal(SIGKILL);
        ASSERT_EQ(runtime_->WaitExit(kStartMs), 128 + SIGKILL);
    }
    // Starts it again; the output is the new run's.
    void Restart() {
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    bool Started(const std::string& app) {
        return runtime_->WaitForOutput("Application [<app>" + app + "</app>] started", kWaitMs);
    }

    // Creates the test application as "Machine", downloads it and starts it.
    void Download(IecPackedApp* pPacked) {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        ASSERT_EQ(op.Call(kGroupApp, 3, dl::CreateContent("Machine")).content, TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session = AppSession(op.Call(kGroupApp, 1, TagBuilder().Text(1, "Machine").Build()));
        ASSERT_NE(session, 0u) << runtime_->Output();
        std::string error;
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "Machine"}, pPacked, &error)) << error;
        for (const Bytes& request : IecDownloadRequests(*pPacked, {.sessionId = session})) {
            op.Call(kGroupApp, 5, request);
        }
        EXPECT_EQ(op.Call(kGroupApp, 16, TagBuilder().Begin(0x81).U32(0x11, session).End().Build()).content,
                  TagBuilder().U16(0, 0).Build());
        EXPECT_EQ(online.Close(), ERR_OK);
        // A whole cycle of the started application ran: the retain counter counted (the first
        // cycles may run before the start).
        ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask has run a cycle", kWaitMs))
            << runtime_->Output();
    }

    std::string RetainFile() const { return runtime_->File("PlcLogic/Machine/Machine.ret"); }
    // The retain counter of the test application in its retain file: the u32 at its offset in
    // the record of its area, the one of the area's size (0 when there is none).
    RTS_UI32 StoredCounter(const IecPackedApp& packed) const {
        const auto at = packed.Symbol("TestAppMainRetainCycles");
        const auto* area = at.has_value() ? packed.Area(at->area) : nullptr;
        if (area == nullptr) return 0;
        const std::string bytes = ReadAll(RetainFile());
        constexpr size_t kHeader = 24;
        for (size_t record = 0; record + kHeader <= bytes.size();) {
            RTS_UI32 size = 0;
            memcpy(&size, bytes.data() + record + 4, sizeof(size));
            if (size == area->image.size() && record + kHeader + at->offset + 4 <= bytes.size()) {
                RTS_UI32 value = 0;
                memcpy(&value, bytes.data() + record + kHeader + at->offset, sizeof(value));
                return value;
            }
            record += kHeader + size;
        }
        return 0;
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
    // Unmounted before the run directory goes.
    SmallFileSystem disk_;
};

// Two orderly stops on a full disk, then room: the application starts with the retain data of
// the last store that succeeded.
TEST_F(DeviceE2E, RetainDataOutliveStopsOnAFullDisk) {
    IecPackedApp packed;
    Download(&packed);
    Stop();
    const std::string good = ReadAll(RetainFile());
    const std::string backup = ReadAll(RetainFile() + ".bak");
    ASSERT_NE(good, "<missing>");
    ASSERT_NE(backup, "<missing>");
    const RTS_UI32 stored = StoredCounter(packed);
    ASSERT_GT(stored, 0u);
    // From here on the boot project is loaded but not started: its retain data change only by
    // what the starts restore, and each exit stores exactly that.
    std::string config = ReadAll(runtime_->File("VelmoraControl.cfg"));
    const size_t section = config.find("[CmpApp]");
    ASSERT_NE(section, std::string::npos);
    config.insert(config.find('\n', section) + 1, "Machine.Start=0\n");
    std::ofstream(runtime_->File("VelmoraControl.cfg"), std::ios::binary) << config;

    ASSERT_GT(disk_.Fill(), 0u);
    for (int stop = 1; stop <= 2; ++stop) {
        SCOPED_TRACE(stop);
        Restart();
        ASSERT_TRUE(runtime_->WaitForOutput("Bootproject of application [<app>Machine</app>] loaded", kWaitMs))
            << runtime_->Output();
        Stop();
        EXPECT_NE(runtime_->Output().find("Storing retain data of <app>Machine</app> in "), std::string::npos)
            << runtime_->Output();
        // Neither the last good file nor its backup went.
        EXPECT_EQ(ReadAll(RetainFile()), good);
        EXPECT_EQ(ReadAll(RetainFile() + ".bak"), backup);
    }

    disk_.MakeRoom();
    Restart();
    ASSERT_TRUE(runtime_->WaitForOutput("Bootproject of application [<app>Machine</app>] loaded", kWaitMs))
        << runtime_->Output();
    EXPECT_NE(runtime_->Output().find("Retains matched to bootproject of application [<app>Machine</app>]"),
              std::string::npos)
        << runtime_->Output();
    Stop();
    // What the start restored is what the last good store held.
    EXPECT_EQ(StoredCounter(packed), stored);
    EXPECT_EQ(ReadAll(RetainFile()), good);
}

// A write or a removal the full disk refuses: the answer says so, the log says the change is not
// stored, and it is neither read back nor written with the next write that succeeds.
TEST_F(DeviceE2E, SettingsChangesRefusedByAFullDiskAreNotStoredLater) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    auto write = [&](const char* key, const char* value) {
        const ServiceReply r =
            op.Call(kGroupSettings, 4, TagBuilder().Begin(0x81).Text(0x10, "SysTask").Text(0x11, key).Text(0x13, value).End().Build());
        return r.Find(1) != nullptr ? r.Find(1)->U16() : -1;
    };
    auto remove = [&](const char* key) {
        const ServiceReply r = op.Call(kGroupSettings, 5, TagBuilder().Begin(0x81).Text(0x10, "SysTask").Text(0x11, key).End().Build());
        return r.Find(1) != nullptr ? r.Find(1)->U16() : -1;
    };
    // The value read, "" when the read fails.
    auto read = [&](const char* key) {
        const ServiceReply r = op.Call(kGroupSettings, 3, TagBuilder().Begin(0x81).Text(0x10, "SysTask").Text(0x11, key).End().Build());
        const auto* tag = r.Find(1);
        if (tag == nullptr || tag->U16() != 0 || tag->content.size() <= 2) return std::string();
        return std::string(reinterpret_cast<const char*>(tag->content.data()) + 2);
    };
    // Keys of a section a component reads (the priorities of tasks nobody has): a section no
    // component has is not written online at all.
    const std::string config = runtime_->File("VelmoraControl.cfg");
    ASSERT_EQ(write("OSPriority.Kept", "first"), 0) << runtime_->Output();

    ASSERT_GT(disk_.Fill(), 0u);
    const std::string before = ReadAll(config);
    EXPECT_NE(write("OSPriority.Refused", "lost"), 0);
    EXPECT_NE(remove("OSPriority.Kept"), 0);
    EXPECT_TRUE(runtime_->WaitForOutput("could not be written: its changes are not stored", kWaitMs)) << runtime_->Output();
    EXPECT_EQ(ReadAll(config), before);
    EXPECT_EQ(read("OSPriority.Refused"), "");
    EXPECT_EQ(read("OSPriority.Kept"), "first");

    disk_.MakeRoom();
    ASSERT_EQ(write("OSPriority.Later", "stored"), 0) << runtime_->Output();
    const std::string after = ReadAll(config);
    EXPECT_NE(after.find("Later=stored"), std::string::npos) << after;
    EXPECT_NE(after.find("Kept=first"), std::string::npos) << after;
    EXPECT_EQ(after.find("OSPriority.Refused"), std::string::npos) << after;
    EXPECT_EQ(online.Close(), ERR_OK);
}

// User-management changes the full disk refuses: adding a user, removing one and changing the own
// password are answered as failed, logged, and taken back in memory. Once there is room, a change
// that is stored does not carry them into the file, and the runtime started again knows the users
// as they were, with their passwords.
TEST_F(DeviceE2E, UserChangesRefusedByAFullDiskAreNotStoredLater) {
    constexpr RTS_UI32 kGroupUserMgr = 12;
    auto user = [](const char* name, const char* password) {
        TagBuilder b;
        b.Begin(0x81);
        if (name[0] != '\0') b.Text(0x03, name);
        if (password[0] != '\0') b.Text(0x05, password);
        return b.End().Build();
    };
    // A login on a channel of its own: its result.
    auto login = [this](OnlineClient& online, const char* name, const char* password) {
        uint16_t handle = 0;
        EXPECT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
        OnlineChannel channel(online, handle);
        ServiceClient client(channel);
        const int answer = DeviceLoginResult(client.Login(name, password));
        online.CloseChannel(handle);
        return answer;
    };
    const std::string users = runtime_->File(".UserMgmtDB.csv");
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        auto result = [&](RTS_UI16 service, const Bytes& request) {
            const ServiceReply r = op.Call(kGroupUserMgr, service, request);
            return r.Find(0xFF7F) != nullptr ? r.Find(0xFF7F)->U16() : -1;
        };

        ASSERT_GT(disk_.Fill(), 0u);
        const std::string before = ReadAll(users);
        EXPECT_NE(result(5, user("carol", "c4rol")), 0);
        EXPECT_NE(result(6, user("viewer", "")), 0);
        EXPECT_NE(result(7, user("", "n3w")), 0);
        EXPECT_TRUE(runtime_->WaitForOutput("User <user>carol</user> not added: the user database could not be written",
                                            kWaitMs))
            << runtime_->Output();
        EXPECT_EQ(ReadAll(users), before);
        EXPECT_NE(login(online, "carol", "c4rol"), 0);
        EXPECT_EQ(login(online, "viewer", "v1ewer"), 0);
        EXPECT_EQ(login(online, "op", "s3cret"), 0);

        disk_.MakeRoom();
        ASSERT_EQ(result(5, user("dave", "d4ve")), 0) << runtime_->Output();
        const std::string after = ReadAll(users);
        EXPECT_NE(after.find("\"dave\""), std::string::npos) << after;
        EXPECT_NE(after.find("\"viewer\""), std::string::npos) << after;
        EXPECT_EQ(after.find("carol"), std::string::npos) << after;
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    Stop();
    Restart();
    OnlineClient online;
    EXPECT_EQ(login(online, "op", "s3cret"), 0) << runtime_->Output();
    EXPECT_NE(login(online, "op", "n3w"), 0);
    EXPECT_EQ(login(online, "viewer", "v1ewer"), 0);
    EXPECT_EQ(login(online, "dave", "d4ve"), 0);
    EXPECT_NE(login(online, "carol", "c4rol"), 0);
}

// The first start of a device whose disk is full: the system driver cannot give its memory file
// the blocks of the retain memory, and says so; the runtime gets ready without that memory
// (instead of dying at the first touch of a page the disk cannot back), and stops in order.
TEST_F(DeviceE2E, AFirstStartOnAFullDiskGetsReadyWithoutTheRetainMemory) {
    Stop();
    ASSERT_TRUE(fs::remove(runtime_->File("SysDrvZQCE.mem")));
    ASSERT_GT(disk_.Fill(), 0u);
    Restart();
    EXPECT_TRUE(runtime_->WaitForOutput("Open retain memory failed", kWaitMs)) << runtime_->Output();
    Stop();
    const std::string output = runtime_->Output();
    EXPECT_NE(output.find("SysDrvZQCE: the memory file "), std::string::npos) << output;
    EXPECT_NE(output.find("cannot hold 0x10000 bytes at 0x100000: No space left on device"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Exception occurred"), std::string::npos) << output;

    // With room again the memory file is made, and the retain memory is there.
    disk_.MakeRoom();
    Restart();
    Stop();
    EXPECT_EQ(runtime_->Output().find("Open retain memory failed"), std::string::npos) << runtime_->Output();
    EXPECT_GE(fs::file_size(runtime_->File("SysDrvZQCE.mem")), 0x110000u);
}

// An application with persistent forces on a disk that fills: a force whose file the disk refuses
// is answered as failed and not made (the variable keeps its own value, no force is listed); with
// room again the same force is made.
class PersistentForceE2E : public DeviceE2E {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.settings.push_back({"CmpApp", "PersistentForce", "1"});
    }
};

TEST_F(PersistentForceE2E, AForceTheFullDiskRefusesIsNotMade) {
    constexpr RTS_UI32 kGroupForce = 19, kGroupMonitor = 27;
    constexpr RTS_UI16 kReadForces = 33, kMonitorRead = 1, kMonitorForce = 3;
    constexpr RTS_UI32 kForceFailed = 20;
    IecPackedApp packed;
    Download(&packed);
    const auto text = packed.Symbol("TestAppText");
    ASSERT_TRUE(text.has_value());
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, 1, TagBuilder().Text(1, "Machine").Build()));
    ASSERT_NE(session, 0u);
    Bytes app = dl::Le32(session);
    app.insert(app.end(), reinterpret_cast<const RTS_UI8*>(&packed.dataGuid),
               reinterpret_cast<const RTS_UI8*>(&packed.dataGuid) + sizeof(RTS_GUID));
    // Programs that leave the text's address (by its area and offset): to read it, and as a plain
    // address (kind 0) to force it.
    const std::string address = "PUSH32 " + velmora::test::Mon2Hex(text->offset) + "; AREA " + std::to_string(text->area);
    const velmora::test::Mon2Code at = velmora::test::Mon2Asm(address);
    const velmora::test::Mon2Code where = velmora::test::Mon2Asm(address + "; PUSH8 0");
    const Bytes forced(16, 'Z');
    auto force = [&] {
        Bytes entry = dl::Le16(3);  // a force
        const Bytes size = dl::Le32(static_cast<RTS_UI32>(forced.size()));
        const Bytes codeSize = dl::Le16(static_cast<RTS_UI16>(where.size()));
        for (const Bytes& part : {size, forced, codeSize, Bytes(where.begin(), where.end())}) {
            entry.insert(entry.end(), part.begin(), part.end());
        }
        const ServiceReply reply =
            op.Call(kGroupMonitor, kMonitorForce, TagBuilder().Data(1, app).Data(3, entry, 0, false).Build());
        const auto* result = reply.Find(0x41);
        return result != nullptr ? result->U32() : 0u;
    };
    // The text as the application holds it: read by the same address, 16 bytes.
    auto read = [&] {
        const Bytes list = TagBuilder()
                               .Begin(0x81)
                               .Begin(0x82)
                               .U16(1, 1)
                               .U32(2, 16)
                               .U32(3, 0)
                               .U16(4, static_cast<RTS_UI16>(at.size()))
                               .Data(5, Bytes(at.begin(), at.end()))
                               .End()
                               .End()
                               .Build();
        Bytes request = TagBuilder().Data(1, app).Build();
        request.insert(request.end(), list.begin(), list.end());
        const ServiceReply reply = op.Call(kGroupMonitor, kMonitorRead, request);
        const auto* values = reply.Find(0x40);
        return values != nullptr && values->content.size() >= 6 + 16
                   ? std::string(values->content.begin() + 6, values->content.begin() + 22)
                   : std::string("<no value>");
    };
    auto forces = [&] {
        Bytes request = app;
        const Bytes first = dl::Le32(0);
        request.insert(request.end(), first.begin(), first.end());
        const ServiceReply reply =
            op.Call(kGroupForce, kReadForces, TagBuilder().Begin(0x81).Data(0x11, request).End().Build());
        const auto* list = reply.Find(0x81);
        return list != nullptr ? list->children.size() - 1 : 99u;  // the last child is the result
    };
    const std::string before = read();
    ASSERT_NE(before, "<no value>") << runtime_->Output();

    ASSERT_GT(disk_.Fill(), 0u);
    EXPECT_EQ(force(), kForceFailed) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Could not write the force file of application <app>Machine</app>", kWaitMs));
    EXPECT_EQ(forces(), 0u);
    EXPECT_EQ(read(), before) << "the variable is not forced";

    disk_.MakeRoom();
    EXPECT_EQ(force(), 0u) << runtime_->Output();
    EXPECT_EQ(forces(), 1u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (read() != std::string(forced.begin(), forced.end()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read(), std::string(forced.begin(), forced.end()));
    EXPECT_EQ(online.Close(), ERR_OK);
}

class PowerCutE2E : public DeviceE2E {
protected:
    bool SmallDisk() const override { return false; }
};

// With the shipped retain type (retain files written at an orderly exit and a download) a start
// after a killed process tells that the retain data are those of the last store, and when it was;
// a start after an orderly stop does not.
TEST_F(PowerCutE2E, AStartAfterAKillSaysTheRetainDataAreThoseOfTheLastStore) {
    IecPackedApp packed;
    Download(&packed);
    Stop();
    Restart();
    ASSERT_TRUE(Started("Machine")) << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find("did not end in order"), std::string::npos) << runtime_->Output();
    EXPECT_EQ(runtime_->Output().find("are those of the last store"), std::string::npos) << runtime_->Output();

    Kill();
    Restart();
    ASSERT_TRUE(Started("Machine")) << runtime_->Output();
    const std::string output = runtime_->Output();
    EXPECT_NE(output.find("The runtime did not end in order last time (a power cut or a kill)"), std::string::npos)
        << output;
    EXPECT_TRUE(std::regex_search(
        output, std::regex("Retain data of <app>Machine</app> are those of the last store, \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")))
        << output;
}

}  // namespace
