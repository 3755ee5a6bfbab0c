// The retain memory of the runtime program at its edges, reached as a programming system reaches
// it: a simulated retain memory of 4096 bytes ("SRAMSimulation.ret" in the PlcLogic directory)
// whose first segment has no size yet, brought up to date at start-up because of an application
// without retain areas, then downloads of applications whose retain areas lie in it, the last one
// too large for what is left; the configured size raised across a restart; and a download whose
// area list asks for an area that no device has.
#include "E2ERuntime.h"
#include "IecPack.h"
#include "OnlineClient.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iterator>

using velmora::test::AppSession;
using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::IecDownloadRequests;
using velmora::test::IecPackedApp;
using velmora::test::IecPackObjectFile;
using velmora::test::IecTestAppObject;
using velmora::test::IecWriteBootProject;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

constexpr RTS_UI32 kGroupApp = 2;
constexpr RTS_UI16 kLogin = 1, kCreate = 3, kDownload = 5, kStartApp = 16;
constexpr uint32_t kWaitMs = 60000;  // a hang guard: every wait ends when its condition holds
constexpr uint32_t kChannelBuffer = 512 * 1024;
constexpr RTS_UI32 kMemorySize = 4096;
constexpr RTS_UI32 kHeader = 24;
constexpr RTS_UI32 kUsed = 0xABACADAE, kReserved = 0xFBFCFDFE, kFree = 0xEBECEDEE;
constexpr RTS_UI32 kUnsized = 0xAEADACAB;

RTS_UI32 U32(const std::string& bytes, size_t at) {
    RTS_UI32 v = 0;
    memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

// One segment of a retain memory image: its place, tag and size.
struct Segment {
    RTS_UI32 offset, tag, size;
};

// The segments from the start while a header fits; the last one may run past the end.
std::vector<Segment> Segments(const std::string& image) {
    std::vector<Segment> segments;
    for (uint64_t at = 0; at + kHeader <= image.size();) {
        segments.push_back({static_cast<RTS_UI32>(at), U32(image, at), U32(image, at + 4)});
        at += kHeader + uint64_t{segments.back().size};
    }
    return segments;
}

// The area list results of a download reply (tag 1: the count, then one u16 per area).
std::vector<RTS_UI16> AreaResults(const ServiceReply& reply) {
    const Tag* list = reply.Find(1);
    std::vector<RTS_UI16> results;
    if (list == nullptr || list->content.size() < 2) return results;
    for (size_t at = 2; at + 2 <= list->content.size() && results.size() < list->U16(); at += 2) {
        results.push_back(list->U16(at));
    }
    return results;
}

class RetainMemoryE2E : public velmora::test::OperatorAndViewerRuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EIoStandIn.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EIoStandIn"});
        options.settings.push_back({"CmpChannelServer", "BufferSize", std::to_string(2 * 4 * kChannelBuffer)});
        options.settings.push_back({"SysFile", "PlcLogicPrefix", "1"});
        options.settings.push_back({"CmpRetain", "SimulateSRAM", "1"});
        options.settings.push_back({"CmpRetain", "Retain.SRAM.Size", std::to_string(kMemorySize)});
        options.settings.push_back({"CmpApp", "RetainType.Applications", "InSRAM"});
    }

    static IecPackedApp Pack(const std::string& name) {
        IecPackedApp packed;
        std::string error;
        EXPECT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = name}, &packed, &error)) << error;
        return packed;
    }
    static velmora::test::IecPackedArea& RetainArea(IecPackedApp& packed) {
        for (auto& area : packed.areas) {
            if ((area.type & dl::kAreaTypeRetain) != 0) return area;
        }
        ADD_FAILURE() << "the test application has no retain area";
        return packed.areas.front();
    }

    // Creates the application, downloads it and starts it: the replies of the download.
    std::vector<ServiceReply> Download(const IecPackedApp& packed) {
        OnlineClient online;
        EXPECT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
        ServiceClient op(online);
        EXPECT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
        EXPECT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent(packed.name)).content, TagBuilder().U16(1, 0).Build());
        const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, packed.name).Build()));
        EXPECT_NE(session, 0u) << runtime_->Output();
        std::vector<ServiceReply> replies;
        for (const Bytes& request : IecDownloadRequests(packed, {.sessionId = session})) {
            replies.push_back(op.Call(kGroupApp, kDownload, request));
        }
        op.Call(kGroupApp, kStartApp, TagBuilder().Begin(0x81).U32(0x11, session).End().Build());
        EXPECT_EQ(online.Close(), ERR_OK);
        return replies;
    }

    std::string Read(const std::string& relative) const {
        std::ifstream in(runtime_->File(relative), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string Image() const { return Read("PlcLogic/SRAMSimulation.ret"); }
    // Changes the configuration while the runtime is stopped: the text replaced.
    void Reconfigure(const std::string& from, const std::string& to) {
        std::string config = Read("VelmoraControl.cfg");
        const size_t at = config.find(from);
        ASSERT_NE(at, std::string::npos) << config;
        config.replace(at, from.size(), to);
        std::ofstream(runtime_->File("VelmoraControl.cfg"), std::ios::trunc | std::ios::binary) << config;
    }
    void Restart() {
        ASSERT_TRUE(runtime_->Restart()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
};

// The start-up update runs for "Plain" (no retain areas) before any retain area was allocated:
// the unsized first segment stays for the first allocation, and the area that does not fit in
// what is left is refused instead of being placed beyond the end of the memory.
TEST_F(RetainMemoryE2E, AnUnsizedFirstSegmentOutlivesTheStartupUpdateAndNoAreaEndsBeyondTheMemory) {
    Stop();
    std::filesystem::create_directories(runtime_->File("PlcLogic/Plain"));
    std::string image(kMemorySize, '\0');
    const RTS_UI32 unsized[2] = {kUsed, kUnsized};
    memcpy(image.data(), unsized, sizeof(unsized));
    std::ofstream(runtime_->File("PlcLogic/SRAMSimulation.ret"), std::ios::binary) << image;
    IecPackedApp plain = Pack("Plain");
    for (auto& area : plain.areas) {
        if ((area.type & dl::kAreaTypeRetain) != 0) area.type = dl::kAreaTypeData;
    }
    std::string error;
    ASSERT_TRUE(IecWriteBootProject(runtime_->File("PlcLogic/Plain"), plain, IecDownloadRequests(plain, {.sessionId = 7}),
                                    {.sessionId = 7}, &error))
        << error;
    Reconfigure("[CmpApp]\n", "[CmpApp]\nApplication.1=Plain\n");
    Restart();
    ASSERT_TRUE(runtime_->WaitForOutput("Application [<app>Plain</app>] started", kWaitMs)) << runtime_->Output();

    IecPackedApp machine = Pack("Machine");
    const RTS_UI32 areaSize = static_cast<RTS_UI32>(RetainArea(machine).image.size());
    for (const ServiceReply& reply : Download(machine)) {
        for (RTS_UI16 result : AreaResults(reply)) EXPECT_EQ(result, 0) << runtime_->Output();
    }
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kWaitMs)) << runtime_->Output();
    // The first segment got the size of Machine's area, and Machine the segment behind it: a
    // retain area of the whole memory no longer fits.
    IecPackedApp big = Pack("Big");
    RetainArea(big).image.assign(kMemorySize - kHeader, 0);
    const std::vector<ServiceReply> replies = Download(big);
    ASSERT_FALSE(replies.empty());
    const std::vector<RTS_UI16> results = AreaResults(replies.front());
    ASSERT_EQ(results.size(), big.areas.size());
    for (size_t i = 0; i < big.areas.size(); ++i) {
        EXPECT_EQ(results[i], (big.areas[i].type & dl::kAreaTypeRetain) != 0 ? ERR_NO_MEMORY : 0) << i;
    }
    EXPECT_TRUE(runtime_->WaitForOutput("Allocate retain area failed, no memory: [<app>Big</app>]", kWaitMs));
    Stop();

    // Every segment ends inside the memory, and the last one at its end.
    const std::vector<Segment> segments = Segments(Image());
    ASSERT_EQ(segments.size(), 3u) << runtime_->Output();
    EXPECT_EQ(segments[0].tag, kUsed) << "sized by the first allocation, in use by nobody until the next start";
    EXPECT_EQ(segments[0].size, areaSize);
    EXPECT_EQ(segments[1].tag, kReserved) << "Machine's, kept for the next start";
    EXPECT_EQ(segments[1].size, areaSize);
    EXPECT_EQ(segments[2].tag, kFree);
    EXPECT_EQ(segments[2].offset + kHeader + segments[2].size, kMemorySize);
}

// The configured size raised while the image of the smaller memory waits for the next start:
// Machine's retain data come back (its counter goes on from a value put into the image) and
// nothing is wiped.
TEST_F(RetainMemoryE2E, RaisingTheSimulatedSizeKeepsTheRetainData) {
    IecPackedApp machine = Pack("Machine");
    const auto counter = machine.Symbol("TestAppMainRetainCycles");
    ASSERT_TRUE(counter.has_value());
    Download(machine);
    ASSERT_TRUE(runtime_->WaitForOutput("E2EIoStandIn: Machine MainTask reads its inputs", kWaitMs)) << runtime_->Output();
    Stop();
    // Machine's segment is the reserved one; the counter lies at its offset in the area.
    auto counterAt = [&](const std::string& image) -> std::optional<size_t> {
        for (const Segment& s : Segments(image)) {
            if (s.tag == kReserved && counter->offset + 4 <= s.size) return s.offset + kHeader + counter->offset;
        }
        return std::nullopt;
    };
    std::string image = Image();
    ASSERT_EQ(image.size(), kMemorySize);
    const auto at = counterAt(image);
    ASSERT_TRUE(at.has_value());
    constexpr RTS_UI32 kPlanted = 0x12345678;
    memcpy(image.data() + *at, &kPlanted, sizeof(kPlanted));
    std::ofstream(runtime_->File("PlcLogic/SRAMSimulation.ret"), std::ios::trunc | std::ios::binary) << image;

    Reconfigure("Retain.SRAM.Size=" + std::to_string(kMemorySize), "Retain.SRAM.Size=" + std::to_string(2 * kMemorySize));
    Restart();
    ASSERT_TRUE(runtime_->WaitForOutput("Application [<app>Machine</app>] started", kWaitMs)) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("Retain memory keeps the size of its image", kWaitMs)) << runtime_->Output();
    Stop();
    EXPECT_EQ(runtime_->Output().find("Retain size in config changed"), std::string::npos) << runtime_->Output();
    const std::string after = Image();
    ASSERT_EQ(after.size(), kMemorySize);
    ASSERT_EQ(counterAt(after), at);
    EXPECT_GE(U32(after, *at), kPlanted) << "the counter went on from where it stood";
}

// An area list that asks for a retain area of nearly 4 GiB (with its header, the size would wrap
// to a few bytes): refused whole with "no memory" for that area and a log line; the runtime
// gives nothing for it and ends in order.
class OversizedAreaE2E : public velmora::test::OperatorAndViewerRuntimeTest {};

TEST_F(OversizedAreaE2E, AnAreaLargerThanAnyDeviceHasIsRefused) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kChannelBuffer), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();
    ASSERT_EQ(op.Call(kGroupApp, kCreate, dl::CreateContent("Huge")).content, TagBuilder().U16(1, 0).Build());
    const RTS_UI32 session = AppSession(op.Call(kGroupApp, kLogin, TagBuilder().Text(1, "Huge").Build()));
    ASSERT_NE(session, 0u) << runtime_->Output();

    // Area 1 data of 64 bytes, area 2 retain of 0xFFFFFFF0 bytes, without retain identifiers.
    Bytes list(dl::kAreaListHeaderSize, 0);
    list[0] = 2;
    for (auto [size, area, type] : {std::tuple<RTS_UI32, RTS_UI16, RTS_UI16>{64, 1, dl::kAreaTypeData},
                                    {0xFFFFFFF0u, 2, dl::kAreaTypeRetain}}) {
        for (const Bytes& part : {dl::Le32(size), dl::Le16(area), dl::Le16(type)}) list.insert(list.end(), part.begin(), part.end());
    }
    TagBuilder request;
    dl::AddHeader(request, session, dl::kHeaderCreateValid, RTS_GUID{1, 2, 3, {4}}, RTS_GUID{5, 6, 7, {8}});
    request.Data(dl::kTagAreaList, list);
    const ServiceReply reply = op.Call(kGroupApp, kDownload, request.Build());
    EXPECT_EQ(AreaResults(reply), (std::vector<RTS_UI16>{0, ERR_NO_MEMORY})) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput(
        "Area larger than 1 GiB refused: [<app>Huge</app>], <area>2</area>, <size>4294967280</size>, <type>0x0020</type>",
        kWaitMs))
        << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
