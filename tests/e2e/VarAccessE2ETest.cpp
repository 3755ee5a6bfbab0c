// Symbolic variable access over the network: the runtime program with a module that registers the
// fake symbol configuration for an application "App1", reached over TCP with the project's own
// client stack. Roots, children in pages, a structure's type, a list created by name that is
// written and read, lists that only their channel can use, and replies byte for byte. The
// configuration must never be asked about a handle it did not hand out (it reports any at exit).
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

using velmora::test::Bytes;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr RTS_UI32 kGroup = 9;

Bytes Name(const std::string& name) {
    Bytes b(name.size() + 3, 0);
    b[0] = static_cast<RTS_UI8>(name.size() + 1);
    std::copy(name.begin(), name.end(), b.begin() + 2);
    return b;
}

Bytes U32s(std::initializer_list<RTS_UI32> words) {
    Bytes b;
    for (RTS_UI32 w : words) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<RTS_UI8>(w >> (8 * i)));
    }
    return b;
}

std::vector<RTS_UI32> Ids(const ServiceReply& reply) {
    std::vector<RTS_UI32> ids;
    for (const Tag& t : reply.tags) ids.push_back(t.id);
    return ids;
}

std::string Text(const Tag& t, size_t at) {
    std::string s(t.content.begin() + static_cast<std::ptrdiff_t>(at), t.content.end());
    return s.substr(0, s.find('\0'));
}

class VarAccessE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.modules = {"E2EFakeSymbols.dll"};
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)},
                            {"ComponentManager", "Component.1", "E2EFakeSymbols"}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ == nullptr || !runtime_->Running()) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
        EXPECT_EQ(runtime_->Output().find("never handed out"), std::string::npos) << runtime_->Output();
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(VarAccessE2E, BrowseListWriteAndReadOverTheNetwork) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);

    const ServiceReply roots = client.Call(kGroup, 7);
    ASSERT_EQ(Ids(roots), (std::vector<RTS_UI32>{48, 56, 58, 48, 56, 58})) << runtime_->Output();
    EXPECT_EQ(Text(roots.tags[0], 2), "App1");
    const RTS_UI32 itf = roots.tags[1].U32();

    const ServiceReply page = client.Call(kGroup, 8, TagBuilder().U32(50, 6).Data(48, Name("App1.Prg"), 2).Build());
    std::vector<std::string> names;
    for (const Tag& t : page.tags) {
        if (t.id == 49) names.push_back(Text(t, 14));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"lrValue", "sText", "udiCounter"}));

    // The structure's type from a listing of its parent.
    const ServiceReply listed = client.Call(kGroup, 8, TagBuilder().Data(48, Name("App1.Prg"), 2).Build());
    RTS_UI32 point = 0;
    for (const Tag& t : listed.tags) {
        if (t.id == 49 && Text(t, 14) == "stListed") point = t.U32(t.content.size() - 4);
    }
    const ServiceReply type = client.Call(kGroup, 9, TagBuilder().Data(51, U32s({itf, point})).Build());
    ASSERT_EQ(Ids(type), (std::vector<RTS_UI32>{180}));
    EXPECT_EQ(type.tags[0].children.at(0).U32(), 28u);
    EXPECT_EQ(type.tags[0].children.at(1).U32(8), 2u);

    // A list by name: 0x8 becomes 0x18; a value written goes into the variable and reads back.
    const ServiceReply created = client.Call(
        kGroup, 1, TagBuilder().U32(19, 0x8).U32(24, 1).Data(25, Name("App1.Prg.udiCounter"), 2).Build());
    ASSERT_EQ(Ids(created), (std::vector<RTS_UI32>{16, 19, 27}));
    EXPECT_EQ(created.tags[1].U32(), 0x18u);
    const RTS_UI32 list = created.tags[0].U32();
    const ServiceReply written =
        client.Call(kGroup, 4, TagBuilder().U32(16, list).Data(30, U32s({4, 4711})).Build());
    ASSERT_EQ(Ids(written), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(written.tags[0].U16(), 0u);
    const ServiceReply read = client.Call(kGroup, 3, TagBuilder().U32(16, list).Build());
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{29}));
    EXPECT_EQ(read.tags[0].U32(4), 4711u);

    // Another channel of the same client cannot use the list.
    uint16_t second = 0;
    ASSERT_EQ(online.OpenChannel(port_, &second), ERR_OK);
    OnlineChannel channel(online, second);
    ServiceClient other(channel);
    ASSERT_TRUE(other.Login().received);
    const ServiceReply foreign = other.Call(kGroup, 3, TagBuilder().U32(16, list).Build());
    ASSERT_FALSE(foreign.tags.empty());
    EXPECT_EQ(foreign.tags[0].U16(), 20u);
}

// The runtime's resident memory in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// A list that expects three million variables takes a step of what its channel may hold, not
// three million entries' worth (about 400 MiB): three rounds of such a list, created and deleted,
// leave the runtime within 32 MiB of where it was (2 MiB here, 5 in the sanitizer build). That a
// deleted list's memory goes back to the heap is counted exactly in the unit tests; the resident
// size also holds what the sanitizer build keeps in quarantine and what the fake configuration
// records of every call.
TEST_F(VarAccessE2E, AListsExpectedCountIsAHintWithinItsChannelsShare) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    // The first thousand variables take the shared entry blocks; the one more and the name nobody
    // knows find them taken.
    TagBuilder request;
    request.U32(19, 0x10).U32(24, 3000000);
    for (int i = 0; i < 1001; ++i) request.Data(25, Name("App1.Prg.udiCounter"), 2);
    request.Data(25, Name("App1.Prg.none"), 2);
    const Bytes create = request.Build();

    const long before = ResidentKiB(runtime_->Pid());
    ASSERT_GT(before, 0);
    std::vector<long> rounds;
    for (int round = 0; round < 3; ++round) {
        const ServiceReply created = client.Call(kGroup, 1, create);
        ASSERT_TRUE(created.received) << runtime_->Output();
        ASSERT_FALSE(created.tags.empty());
        ASSERT_EQ(created.tags[0].id, 16u);
        size_t added = 0, refused = 0;
        for (const Tag& t : created.tags) {
            added += t.id == 27 ? 1 : 0;
            refused += t.id == 28 ? 1 : 0;
        }
        EXPECT_EQ(added, 1001u);
        EXPECT_EQ(refused, 1u);
        rounds.push_back(ResidentKiB(runtime_->Pid()));
        const ServiceReply deleted = client.Call(kGroup, 2, TagBuilder().U32(16, created.tags[0].U32()).Build());
        ASSERT_EQ(Ids(deleted), (std::vector<RTS_UI32>{20}));
        EXPECT_EQ(deleted.tags[0].U16(), 0u);
    }
    EXPECT_LT(rounds[2] - before, 32 * 1024) << "KiB after three lists";
}

TEST_F(VarAccessE2E, RepliesByteForByte) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    const ServiceReply roots = client.Call(kGroup, 7);
    ASSERT_NE(roots.Find(56), nullptr) << runtime_->Output();
    const RTS_UI32 itf = roots.Find(56)->U32();
    constexpr RTS_UI32 kNone = 0xFFFFFFFFu;
    constexpr RTS_UI32 kNeverGiven = 0x00FFFFFEu;

    struct Row {
        const char* what;
        RTS_UI16 service;
        std::function<Bytes(RTS_UI32 list, RTS_UI32 entry)> request;
        const char* reply;
    };
    const Row rows[] = {
        {"remove: entry -1 between others", 11,
         [](RTS_UI32 list, RTS_UI32 entry) { return TagBuilder().U32(16, list).U32(31, kNone).U32(31, entry).Build(); },
         "14020000 14020200 14020000"},
        {"remove: entry -1 as the last tag", 11,
         [](RTS_UI32 list, RTS_UI32) { return TagBuilder().U32(16, list).U32(31, kNone).Build(); }, "fffe0382800002 00"},
        {"write: an entry without a list", 4,
         [](RTS_UI32, RTS_UI32 entry) { return TagBuilder().U32(31, entry).Data(30, U32s({4, 7})).Build(); }, "20020000"},
        {"create: configuration -1", 1,
         [](RTS_UI32, RTS_UI32) { return TagBuilder().Data(56, U32s({kNone, 0, 0, 0, 0})).Build(); }, "fffe0382800001 00"},
        {"browse: the configuration's answer at the end", 8,
         [](RTS_UI32, RTS_UI32) { return TagBuilder().Data(48, Name("App1.Prg"), 2).Build(); }, "31...14021000"},
        {"types: an unknown type", 9,
         [itf](RTS_UI32, RTS_UI32) { return TagBuilder().Data(51, U32s({itf, kNeverGiven})).Build(); }, "fffe0382800001 00"},
        {"a service the group does not have", 5, [](RTS_UI32, RTS_UI32) { return Bytes{}; }, "fffe0382800002 03"},
    };
    for (const Row& row : rows) {
        const ServiceReply created = client.Call(
            kGroup, 1, TagBuilder().U32(24, 2).Data(25, Name("App1.Prg.iMarker"), 2).Data(25, Name("App1.Prg.udiCounter"), 2).Build());
        ASSERT_EQ(Ids(created), (std::vector<RTS_UI32>{16, 19, 27, 27})) << row.what;
        const ServiceReply reply = client.Call(kGroup, row.service, row.request(created.tags[0].U32(), created.tags[3].U32(8)));
        ASSERT_TRUE(reply.received) << row.what;
        EXPECT_TRUE(velmora::test::MatchesHex(reply.content, row.reply)) << row.what << ": " << velmora::test::BytesHex(reply.content);
    }
}

}  // namespace
