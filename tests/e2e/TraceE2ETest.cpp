// Traces in the runtime program over TCP: the device's login announces them, and a programming
// system sets up a trace of the downloaded test application's MainTask with the trace services
// (group 15), starts the application with the PLC shell, fetches the samples from the last time
// stamp on until the trigger's end stops the packet, which is written to its file beside the
// application's boot project, and deletes it with file and persistent-list entry. A viewer reads
// but changes nothing. A persistent packet is back after the runtime restarts (one without
// application: boot projects are not loaded at start yet).
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "RuntimeOnFreePort.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;
namespace fs = std::filesystem;

namespace {

constexpr RTS_UI32 kFeatureTrace = 0x8;
constexpr RTS_UI32 kGroupApp = 2, kGroupTrace = 15;
constexpr RTS_UI32 kPersistentInMicroseconds = 0x22;
// The test application's download needs a channel of half a megabyte.
constexpr uint32_t kChannelBuffer = 512 * 1024;

class TraceE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(TraceE2E, TheLoginAnnouncesTraces) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    const ServiceReply login = client.Login();
    ASSERT_TRUE(login.received) << runtime_->Output();
    const Tag* answer = login.Find(0x82);
    ASSERT_NE(answer, nullptr) << runtime_->Output();
    ASSERT_NE(answer->Find(0x20), nullptr);
    EXPECT_EQ(answer->Find(0x20)->U16(), 0);
    const Tag* features = answer->Find(0x24);
    ASSERT_NE(features, nullptr);
    EXPECT_NE(features->U32() & kFeatureTrace, 0u);
    EXPECT_EQ(online.Close(), ERR_OK);
}

int ResultOf(const ServiceReply& r) {
    const Tag* t = r.Find(0xFF7F);
    return t != nullptr ? t->U16() : -1;
}

Bytes Le(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A packet stored in a file the client names never lands on the runtime's own files: the
// program, a module beside it, the registry file (the application files lie beside the program
// without the PlcLogic prefix).
TEST_F(TraceE2E, APacketIsNeverStoredOverTheRuntimesOwnFiles) {
    std::ofstream(runtime_->File("Extra.dll"), std::ios::binary) << "module";
    const std::vector<std::string> own = {"VelmoraControl", "Extra.dll", "Registry.txt"};
    const auto fingerprint = [this](const std::string& name) {
        std::error_code error;
        const auto size = fs::file_size(runtime_->File(name), error);
        const auto time = fs::last_write_time(runtime_->File(name), error);
        return std::to_string(size) + "/" + std::to_string(time.time_since_epoch().count());
    };
    std::map<std::string, std::string> before;
    for (const std::string& name : own) before[name] = fingerprint(name);
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received) << runtime_->Output();
    const ServiceReply created =
        client.Call(kGroupTrace, 2, TagBuilder().Text(0x10, "Loose").U32(0x13, 1).U32(0x14, 10).Build());
    ASSERT_NE(created.Find(0x40), nullptr) << runtime_->Output();
    const Bytes onPacket = TagBuilder().U32(0x40, created.Find(0x40)->U32()).Build();
    ASSERT_EQ(ResultOf(client.Call(kGroupTrace, 4, onPacket)), 0);
    for (const std::string& name : {std::string("VelmoraControl"), std::string("Extra.dll"), std::string("New.DLL"),
                                    std::string("Registry.txt")}) {
        const Bytes request = TagBuilder().U32(0x40, created.Find(0x40)->U32()).Text(0x4C, name).Build();
        EXPECT_EQ(ResultOf(client.Call(kGroupTrace, 17, request)), ERR_PARAMETER) << name;
    }
    // A name of the application's files is stored as before.
    const Bytes allowed = TagBuilder().U32(0x40, created.Find(0x40)->U32()).Text(0x4C, "Loose.trace.csv").Build();
    const int stored = ResultOf(client.Call(kGroupTrace, 17, allowed));
    EXPECT_TRUE(stored == 0 || stored == ERR_PENDING) << stored;
    EXPECT_EQ(online.Close(), ERR_OK);
    for (const std::string& name : own) EXPECT_EQ(fingerprint(name), before[name]) << name;
    EXPECT_FALSE(fs::exists(runtime_->File("New.DLL")));
}

// The test application downloaded, with an operator and a viewer.
class TraceDownloadE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
    }
    // Creates, logs in to and downloads the test application as "App1"; its packed form.
    bool Download(ServiceClient& op, IecPackedApp* pPacked) {
        if (op.Call(kGroupApp, 3, dl::CreateContent("App1")).content != TagBuilder().U16(1, 0).Build()) return false;
        const ServiceReply login = op.Call(kGroupApp, 1, TagBuilder().Text(1, "App1").Build());
        const Tag* outer = login.Find(0x81);
        const Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
        if (result == nullptr || result->content.size() < 6 || result->U16() != 0) return false;
        std::string error;
        if (!IecPackObjectFile(IecTestAppObject(), {.name = "App1"}, pPacked, &error)) return false;
        ServiceReply last;
        for (const Bytes& request : IecDownloadRequests(*pPacked, {.sessionId = result->U32(2)})) {
            last = op.Call(kGroupApp, 5, request);
        }
        return last.Find(6) != nullptr && last.Find(6)->U16() == 0;
    }
    fs::path Find(const std::string& name) const {
        for (const auto& e : fs::recursive_directory_iterator(runtime_->Dir())) {
            if (e.path().filename() == name) return e.path();
        }
        return {};
    }
    // The value of a key in the runtime's configuration file as it stands.
    std::string Setting(const std::string& key) const {
        for (const auto& e : fs::directory_iterator(runtime_->Dir())) {
            if (e.path().extension() != ".cfg") continue;
            std::stringstream lines(FileText(e.path()));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
            }
        }
        return "";
    }
};

TEST_F(TraceDownloadE2E, AClientTracesMainTaskFetchesItsSamplesAndStoresThePacketInItsFile) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    IecPackedApp packed;
    ASSERT_TRUE(Download(op, &packed)) << runtime_->Output();
    const auto counter = packed.Symbol("TestAppMainCycles");
    ASSERT_TRUE(counter.has_value());

    // A persistent packet on MainTask with µs time stamps and a rising trigger on the counter,
    // recording 10 samples after it.
    constexpr RTS_UI32 kLevel = 150;
    TagBuilder create;
    create.Text(0x10, "App1.Cycles").Text(0x11, "App1").Text(0x12, "MainTask").U32(0x13, 1).U32(0x14, 1000)
        .U32(0x15, kPersistentInMicroseconds);
    create.Begin(0x86).Data(0x30, Le(kLevel, 8)).U16(0x31, 1).U32(0x34, 10).U32(0x33, 5).Begin(0x83)
        .Text(0x20, "App1.TestAppMainCycles").U32(0x21, 0x21).U16(0x23, counter->area).U32(0x24, counter->offset)
        .U32(0x25, 12).U32(0x26, 4).End().End();
    const ServiceReply created = op.Call(kGroupTrace, 2, create.Build());
    ASSERT_NE(created.Find(0x40), nullptr) << ResultOf(created) << runtime_->Output();
    const RTS_UI32 packet = created.Find(0x40)->U32();
    TagBuilder record;
    record.U32(0x40, packet).Begin(0x84).Text(0x20, "App1.TestAppMainCycles").U32(0x21, 0x21)
        .U16(0x23, counter->area).U32(0x24, counter->offset).U32(0x25, 12).U32(0x26, 4).End();
    const ServiceReply added = op.Call(kGroupTrace, 13, record.Build());
    ASSERT_NE(added.Find(0x41), nullptr) << ResultOf(added);
    const RTS_UI32 rec = added.Find(0x41)->U32();
    const Bytes onPacket = TagBuilder().U32(0x40, packet).Build();
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 4, onPacket)), 0);
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 10, onPacket)), 0);
    // The application runs: its counter counts.
    velmora::test::PlcShellClient shell(op);
    shell.All("startprg", "App1");

    // Fetches from the last time stamp on until the trigger's end stopped the packet.
    struct Sample {
        RTS_UI32 time;
        RTS_UI32 value;
    };
    std::vector<Sample> samples;
    RTS_UI32 next = 0;
    bool stopped = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stopped && std::chrono::steady_clock::now() < end) {
        const ServiceReply r = op.Call(kGroupTrace, 7, TagBuilder().U32(0x40, packet).U32(0x4A, next).Build());
        ASSERT_TRUE(r.wellFormed);
        ASSERT_NE(r.Find(0x87), nullptr) << ResultOf(r);
        ASSERT_EQ(ResultOf(r), 0);
        size_t got = 0;
        for (size_t i = 0; i + 1 < r.tags.size(); ++i) {
            if (r.tags[i].id != 0x41 || r.tags[i].U32() != rec || r.tags[i + 1].id != 0x42) continue;
            const Bytes& s = r.tags[i + 1].content;
            for (size_t at = 0; at + 8 <= s.size(); at += 8, ++got) {
                samples.push_back({static_cast<RTS_UI32>(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | s[at + 3] << 24),
                                   static_cast<RTS_UI32>(s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | s[at + 7] << 24)});
            }
        }
        if (!samples.empty()) next = samples.back().time + 1;
        stopped = r.Find(0x87)->Find(0x50)->U32() == 4 && got == 0;
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stopped) << runtime_->Output();
    ASSERT_FALSE(samples.empty());
    for (size_t i = 1; i < samples.size(); ++i) {
        // Time offsets wrap in 32 bits (71.6 minutes after the start): ordered by their difference.
        ASSERT_GT(static_cast<RTS_I32>(samples[i].time - samples[i - 1].time), 0) << i;
        // Every cycle of the running application once (it counts from 1).
        if (samples[i - 1].value != 0) {
            ASSERT_EQ(samples[i].value, samples[i - 1].value + 1) << i;
        }
    }
    const ServiceReply state = op.Call(kGroupTrace, 8, onPacket);
    ASSERT_NE(state.Find(0x87), nullptr);
    EXPECT_EQ(state.Find(0x87)->Find(0x52)->U32(), 3u);
    EXPECT_GE(samples.back().value, kLevel + 10);
    EXPECT_LE(samples.back().value, kLevel + 13);

    // A viewer reads the state but may not stop the packet.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient viewer(channel);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0);
    EXPECT_NE(viewer.Call(kGroupTrace, 8, onPacket).Find(0x87), nullptr);
    const ServiceReply refused = viewer.Call(kGroupTrace, 11, onPacket);
    ASSERT_NE(refused.Find(0x82), nullptr);
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), 25);

    // Over a channel whose replies take some 30 samples the same samples come in parts, each but
    // the last marked as continued.
    {
        uint16_t narrowHandle = 0;
        ASSERT_EQ(online.OpenChannel(port_, &narrowHandle, 400), ERR_OK);
        OnlineChannel narrow(online, narrowHandle);
        ServiceClient reader(narrow);
        ASSERT_EQ(DeviceLoginResult(reader.Login("viewer", "v1ewer")), 0);
        std::vector<RTS_UI32> values;
        RTS_UI32 from = 0;
        int continued = 0;
        for (int round = 0; round < 200; ++round) {
            const ServiceReply r = reader.Call(kGroupTrace, 7, TagBuilder().U32(0x40, packet).U32(0x4A, from).Build());
            ASSERT_TRUE(r.received && r.wellFormed) << runtime_->Output();
            const Tag* samplesTag = r.Find(0x42);
            const Bytes none;
            const Bytes& s = samplesTag != nullptr ? samplesTag->content : none;
            for (size_t at = 0; at + 8 <= s.size(); at += 8) {
                from = static_cast<RTS_UI32>(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | s[at + 3] << 24) + 1;
                values.push_back(static_cast<RTS_UI32>(s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | s[at + 7] << 24));
            }
            if (ResultOf(r) == 0) break;
            ASSERT_EQ(ResultOf(r), 27);
            ASSERT_NE(r.Find(0x47), nullptr);
            ++continued;
        }
        EXPECT_GT(continued, 0);
        ASSERT_EQ(values.size(), samples.size());
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], samples[i].value) << i;
    }

    // The trigger's stop wrote the file where the application's files lie (its subdirectory of
    // PlcLogic when the PlcLogic prefix is on), with the samples; the packet is listed as
    // persistent. Service 11 stores it once more.
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 11, onPacket)), 0);
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 17, onPacket)), 0);
    const fs::path file = Find("App1.Cycles.trace.csv");
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(Find("App1.app").empty());
    EXPECT_EQ(file.parent_path(), Find("App1.app").parent_path());
    const std::string text = FileText(file);
    EXPECT_NE(text.find("Name; App1.Cycles\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0.Variable; App1.TestAppMainCycles\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Trigger.State; 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; " + std::to_string(samples.back().time) + "; " + std::to_string(samples.back().value) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Setting("Packet.0"), "App1.Cycles");

    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 3, onPacket)), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Setting("Packet.0"), "");
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 8, onPacket)), ERR_PARAMETER);
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(TraceDownloadE2E, APersistentPacketIsBackAfterTheRuntimeRestarts) {
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        const ServiceReply created = op.Call(
            kGroupTrace, 2, TagBuilder().Text(0x10, "Kept").Text(0x16, "kept over a restart").U32(0x14, 8).U32(0x15, 2).Build());
        ASSERT_NE(created.Find(0x40), nullptr) << ResultOf(created);
        const Bytes onPacket = TagBuilder().U32(0x40, created.Find(0x40)->U32()).Build();
        TagBuilder record;
        record.U32(0x40, created.Find(0x40)->U32()).Begin(0x84).Text(0x20, "value").U32(0x21, 0).U32(0x25, 7)
            .U32(0x26, 2).End();
        ASSERT_NE(op.Call(kGroupTrace, 13, record.Build()).Find(0x41), nullptr);
        EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 4, onPacket)), 0);
        EXPECT_EQ(Setting("Packet.0"), "Kept");
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    Stop();
    ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
    ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();

    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    const ServiceReply opened = op.Call(kGroupTrace, 5, TagBuilder().Text(0x10, "Kept").Build());
    ASSERT_NE(opened.Find(0x40), nullptr) << ResultOf(opened) << runtime_->Output();
    const Bytes onPacket = TagBuilder().U32(0x40, opened.Find(0x40)->U32()).Build();
    const ServiceReply config = op.Call(kGroupTrace, 9, onPacket);
    ASSERT_NE(config.Find(0x16), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(config.Find(0x16)->content.data()), "kept over a restart");
    ASSERT_NE(config.Find(0x84), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(config.Find(0x84)->Find(0x20)->content.data()), "value");

    const fs::path file = Find("Kept.trace.csv");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(ResultOf(op.Call(kGroupTrace, 3, onPacket)), 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Setting("Packet.0"), "");
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace

namespace {

// A persistent packet without trigger is stopped with its samples, the runtime restarts, the
// packet is started and stopped again and the runtime is killed: after each restart the packet
// is back stopped, with the samples of its last stop. Also when it was created with a trigger
// block whose Flags say that no trigger is used (clients send one with every create).
class TraceRestoreE2E : public TraceDownloadE2E {
protected:
    void KeepsTheSamplesOfEachStop(bool bUnusedTriggerBlock);
};

TEST_F(TraceRestoreE2E, ARestoredPacketKeepsTheSamplesOfEachStop) { KeepsTheSamplesOfEachStop(false); }

TEST_F(TraceRestoreE2E, APacketCreatedWithAnUnusedTriggerBlockKeepsTheSamplesOfEachStop) {
    KeepsTheSamplesOfEachStop(true);
}

void TraceRestoreE2E::KeepsTheSamplesOfEachStop(bool bUnusedTriggerBlock) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    IecPackedApp packed;
    ASSERT_TRUE(Download(op, &packed)) << runtime_->Output();
    const auto counter = packed.Symbol("TestAppMainCycles");
    ASSERT_TRUE(counter.has_value());
    TagBuilder create;
    create.Text(0x10, "App1.Kept").Text(0x11, "App1").Text(0x12, "MainTask").U32(0x13, 1).U32(0x14, 100)
        .U32(0x15, kPersistentInMicroseconds);
    if (bUnusedTriggerBlock) create.Begin(0x86).U32(0x33, 0).End();
    const ServiceReply created = op.Call(kGroupTrace, 2, create.Build());
    ASSERT_NE(created.Find(0x40), nullptr) << ResultOf(created) << runtime_->Output();
    const Bytes first = TagBuilder().U32(0x40, created.Find(0x40)->U32()).Build();
    TagBuilder record;
    record.U32(0x40, created.Find(0x40)->U32()).Begin(0x84).Text(0x20, "App1.TestAppMainCycles").U32(0x21, 0x21)
        .U16(0x23, counter->area).U32(0x24, counter->offset).U32(0x25, 12).U32(0x26, 4).End();
    ASSERT_NE(op.Call(kGroupTrace, 13, record.Build()).Find(0x41), nullptr);
    ASSERT_EQ(ResultOf(op.Call(kGroupTrace, 4, first)), 0);
    velmora::test::PlcShellClient(op).All("startprg", "App1");
    EXPECT_EQ(online.Close(), ERR_OK);

    // The packet's samples (values of its record) and its state, over a channel of its own.
    struct Seen {
        RTS_UI32 state = 0;
        std::vector<RTS_UI32> values;
    };
    auto look = [&](ServiceClient& client, const Bytes& onPacket) {
        Seen seen;
        const ServiceReply state = client.Call(kGroupTrace, 8, onPacket);
        if (state.Find(0x87) != nullptr && state.Find(0x87)->Find(0x50) != nullptr) {
            seen.state = state.Find(0x87)->Find(0x50)->U32();
        }
        Bytes request = onPacket;
        const Bytes from = TagBuilder().U32(0x4A, 0).Build();
        request.insert(request.end(), from.begin(), from.end());
        const ServiceReply samples = client.Call(kGroupTrace, 7, request);
        if (const Tag* s = samples.Find(0x42)) {
            for (size_t at = 0; at + 8 <= s->content.size(); at += 8) {
                RTS_UI32 value = 0;
                memcpy(&value, s->content.data() + at + 4, sizeof(value));
                seen.values.push_back(value);
            }
        }
        return seen;
    };
    // Records for a while, then stops: the stop stores the samples.
    auto recordAndStop = [&](ServiceClient& client, const Bytes& onPacket) {
        EXPECT_EQ(ResultOf(client.Call(kGroupTrace, 10, onPacket)), 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (look(client, onPacket).values.size() < 5 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ResultOf(client.Call(kGroupTrace, 11, onPacket)), 0);
        const Seen stopped = look(client, onPacket);
        EXPECT_EQ(stopped.state, 4u);
        EXPECT_GE(stopped.values.size(), 5u);
        return stopped.values;
    };
    auto reopen = [&](OnlineClient& connection, std::unique_ptr<ServiceClient>* pClient, Bytes* pOnPacket) {
        ASSERT_EQ(connection.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        *pClient = std::make_unique<ServiceClient>(connection);
        ASSERT_EQ(DeviceLoginResult((*pClient)->Login("op", "s3cret")), 0) << runtime_->Output();
        const ServiceReply opened = (*pClient)->Call(kGroupTrace, 5, TagBuilder().Text(0x10, "App1.Kept").Build());
        ASSERT_NE(opened.Find(0x40), nullptr) << ResultOf(opened) << runtime_->Output();
        *pOnPacket = TagBuilder().U32(0x40, opened.Find(0x40)->U32()).Build();
    };

    // One online client at a time in this process (it drives the process's own components): each
    // channel below is a new one of the same client.
    std::vector<RTS_UI32> last;
    {
        ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK);
        ServiceClient client(online);
        ASSERT_EQ(DeviceLoginResult(client.Login("op", "s3cret")), 0);
        last = recordAndStop(client, first);
        EXPECT_EQ(online.Close(), ERR_OK);
    }
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        runtime_->Signal(signal);
        ASSERT_TRUE(runtime_->WaitExit(kStartMs).has_value());
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
        ASSERT_TRUE(runtime_->WaitForOutput("Packet <packet>", 60000)) << runtime_->Output();
        std::unique_ptr<ServiceClient> client;
        Bytes onPacket;
        reopen(online, &client, &onPacket);
        const Seen back = look(*client, onPacket);
        EXPECT_EQ(back.state, 4u) << runtime_->Output();
        EXPECT_EQ(back.values, last);
        if (signal == SIGKILL) break;
        last = recordAndStop(*client, onPacket);
        client.reset();
        online.Close();
    }
}

}  // namespace
