// The read service on the fake configuration: changed-only reads, values in parts, time stamps,
// stale symbols, consistency windows that never close, snapshots refused while consistent access
// is impossible, and variables by name and by optimized request string.
#include "ServiceTestSupport.h"

#include "RazAraZodAvivarInternal.h"

#include <ctime>

using namespace varaccsvc;

namespace {

// The values of tags 29 of a reply (without their state word).
std::vector<Bytes> Values(const ServiceReply& reply) {
    std::vector<Bytes> values;
    for (const Tag* t : All(reply, 29)) values.emplace_back(t->content.begin() + 4, t->content.end());
    return values;
}

}  // namespace

TEST_F(ServiceTest, ChangedOnlyReadsSendWhatChanged) {
    Start();
    Login(kChannelA);
    Fake().Data().lrValue = 2.5;
    Fake().Data().udiCounter = 7;
    std::vector<RTS_UI32> entries;
    const RTS_UI32 list = CreateList(kChannelA, 0x4, {"App1.Prg.lrValue", "App1.Prg.udiCounter"}, &entries);
    const ServiceReply first = ReadList(kChannelA, list);
    EXPECT_EQ(Ids(first), (std::vector<RTS_UI32>{31, 29, 31, 29}));
    EXPECT_EQ(first.tags[0].U32(), entries[0]);

    const ServiceReply unchanged = ReadList(kChannelA, list);
    ASSERT_EQ(Ids(unchanged), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(unchanged.tags[0].U16(), ERR_OK);

    Fake().Data().udiCounter = 8;
    const ServiceReply changed = ReadList(kChannelA, list);
    ASSERT_EQ(Ids(changed), (std::vector<RTS_UI32>{31, 29}));
    EXPECT_EQ(changed.tags[0].U32(), entries[1]);
    EXPECT_EQ(changed.tags[1].U32(4), 8u);
}

TEST_F(ServiceTest, ALargeValueArrivesInParts) {
    StartOptions options;
    options.fake.largeSize = 100000;
    Start(options);
    Login(kMidChannel);
    std::vector<uint8_t>& large = Fake().Large();
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Parts (0x40) of a list that may span replies (0x10).
    const RTS_UI32 list = CreateList(kMidChannel, 0x50, {"App1.Prg.abyLarge"});
    ASSERT_NE(list, 0u);

    Bytes received;
    for (int reads = 0; received.size() < large.size() && reads < 10; ++reads) {
        TagBuilder before;
        if (!received.empty()) before.U32(69, static_cast<RTS_UI32>(received.size()));
        const ServiceReply reply = ReadList(kMidChannel, list, std::nullopt, before.Build());
        ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{70, 29})) << reads << " " << reply.tags[0].U16();
        const RTS_UI32 part = reply.tags[0].U32();
        const Bytes value = Values(reply)[0];
        EXPECT_TRUE(part % 8 == 0 || received.size() + part == large.size()) << part;
        ASSERT_GE(value.size(), part);
        received.insert(received.end(), value.begin(), value.begin() + part);
    }
    EXPECT_TRUE(received == Bytes(large.begin(), large.end()));

    // Continuing at the value's end: nothing is left to send.
    const ServiceReply beyond =
        ReadList(kMidChannel, list, std::nullopt, TagBuilder().U32(69, static_cast<RTS_UI32>(large.size())).Build());
    ASSERT_EQ(Ids(beyond), (std::vector<RTS_UI32>{28}));
    EXPECT_EQ(beyond.tags[0].U16(), ERR_OUT_OF_RANGE);
}

TEST_F(ServiceTest, TimeStampsComeWithTheList) {
    Start();
    Login(kChannelA);
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.udiCounter"});
    // UTC seconds win over UTC milliseconds.
    const long long before = static_cast<long long>(time(nullptr));
    const ServiceReply utc = ReadList(kChannelA, list, 0x30000);
    const long long after = static_cast<long long>(time(nullptr));
    ASSERT_EQ(Ids(utc), (std::vector<RTS_UI32>{34, 29}));
    ASSERT_EQ(utc.tags[0].content.size(), 8u);
    EXPECT_EQ(utc.tags[0].U32(0), 0x30000u);
    // Taken while the read ran (a second of room for two clocks of whole seconds).
    EXPECT_GE(static_cast<long long>(utc.tags[0].U32(4)), before - 1);
    EXPECT_LE(static_cast<long long>(utc.tags[0].U32(4)), after + 1);
    // A microsecond counter takes 8 bytes.
    EXPECT_EQ(ReadList(kChannelA, list, 0x80000).tags[0].content.size(), 12u);
    // Flag 0x20: the time stamp only.
    EXPECT_EQ(Ids(ReadList(kChannelA, list, 0x10020)), (std::vector<RTS_UI32>{34}));
    EXPECT_TRUE(ReadList(kChannelA, list, 0x20).tags.empty());
}

TEST_F(ServiceTest, ListsOfOlderSymbolsAreRefused) {
    Start();
    Login(kChannelA);
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.udiCounter"});
    // Another configuration registers: the symbols changed.
    velmora::test::FakeSymbols other;
    ASSERT_EQ(other.Register(), ERR_OK);
    const ServiceReply read = ReadList(kChannelA, list);
    ASSERT_FALSE(read.tags.empty());
    EXPECT_EQ(read.tags[0].id, 20u);
    EXPECT_EQ(read.tags[0].U16(), VARACC_RESULT_SYMBOLS_CHANGED);
    EXPECT_TRUE(All(read, 29).empty());
}

TEST_F(ServiceTest, ConsistencyWindowsThatNeverCloseEndInAResultOnly) {
    StartOptions options;
    options.config = "[RazAraZodAvivar]\nConsistencyMonitoring.Timeout=50\n";
    Start(options);
    Login(kChannelA);
    const RTS_UI32 list = CreateList(kChannelA, 0x2, {"App1.Prg.udiCounter", "App1.Prg.lrValue"});
    // A task cycle of the application starts during every read.
    Fake().OnValue([this](bool) { __atomic_fetch_or(&App()->TaskCycleFlags, 1u, __ATOMIC_SEQ_CST); });
    const ServiceReply read = ReadList(kChannelA, list);
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(read.tags[0].U16(), VARACC_RESULT_INCONSISTENT);
    // Without cycles in between the windows close and the values come.
    Fake().OnValue(nullptr);
    EXPECT_EQ(Ids(ReadList(kChannelA, list)), (std::vector<RTS_UI32>{29, 29}));
}

TEST_F(ServiceTest, SnapshotsNeedConsistentAccessAndASnapshotList) {
    Start();
    Login(kChannelA);
    const RTS_UI32 snapshot = CreateList(kChannelA, 0x80, {"App1.Prg.udiCounter"});
    const RTS_UI32 plain = CreateList(kChannelA, 0, {"App1.Prg.udiCounter"});
    Fake().Data().udiCounter = 41;
    SetConsistentAccess(false);
    const struct {
        RTS_UI32 list, flags;
        RTS_UI16 result;
    } refused[] = {
        {snapshot, 0x80 | 0x400, VARACC_RESULT_NO_CONSISTENCY},  // App1 lacks ApplicationFlags 0x100000
        {snapshot, 0x80 | 0x400 | 0x2, ERR_PARAMETER},           // windows on a snapshot list
    };
    for (const auto& r : refused) {
        const ServiceReply read = ReadList(kChannelA, r.list, r.flags);
        ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{20})) << std::hex << r.flags;
        EXPECT_EQ(read.tags[0].U16(), r.result) << std::hex << r.flags;
    }
    // A snapshot without a list.
    const ServiceReply unlisted =
        Call(kChannelA, kRead, TagBuilder().U32(19, 0x400).Data(33, [] {
            Bytes b = BytesOf<RTS_UI32>(0);
            const std::string name = "App1.Prg.udiCounter";
            b.insert(b.end(), name.begin(), name.end());
            b.push_back(0);
            return b;
        }()).Build());
    ASSERT_EQ(Ids(unlisted), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(unlisted.tags[0].U16(), ERR_PARAMETER);

    SetConsistentAccess(true);
    const ServiceReply taken = ReadList(kChannelA, snapshot, 0x80 | 0x400);
    ASSERT_EQ(Ids(taken), (std::vector<RTS_UI32>{29}));
    EXPECT_EQ(taken.tags[0].U32(4), 41u);
    // Without flag 0x400 the value comes from the last snapshot.
    Fake().Data().udiCounter = 42;
    EXPECT_EQ(ReadList(kChannelA, snapshot).tags[0].U32(4), 41u);
    EXPECT_EQ(ReadList(kChannelA, plain).tags[0].U32(4), 42u);
    // After the deletion of the last application consistent access is possible again.
    SetConsistentAccess(false);
    fake_.reset();
    ASSERT_EQ(AppDeleteApplication(App(), APP_STOP_REASON_DELETE), ERR_OK);
    app_ = nullptr;
    EXPECT_EQ(varacc::S().bConsistentAccessPossible.load(), 1u);
}

namespace {
int g_sectionLeaves = 0;
RTS_RESULT EnterFailsForMemory() { return ERR_NO_MEMORY; }
RTS_RESULT CountLeave() {
    ++g_sectionLeaves;
    return ERR_OK;
}
RTS_RESULT NoTaskActive(void*, RTS_UI32) { return ERR_OK; }
}  // namespace

// A snapshot whose exclusive section could not be entered: the values were read while tasks ran
// and answered as consistent, and the leave let go a level that an outer caller of the same
// thread held.
TEST_F(ServiceTest, ASnapshotWhoseSectionWasNotEnteredIsRefused) {
    Start();
    Login(kChannelA);
    const RTS_UI32 snapshot = CreateList(kChannelA, 0x80, {"App1.Prg.udiCounter"});
    SetConsistentAccess(true);
    varacc::Imports& imp = varacc::Imp();
    const varacc::Imports real = imp;
    imp.iecEnterExclusiveSection = &EnterFailsForMemory;
    imp.iecLeaveExclusiveSection = &CountLeave;
    imp.iecWaitTasksActive = &NoTaskActive;
    g_sectionLeaves = 0;
    const ServiceReply read = ReadList(kChannelA, snapshot, 0x80 | 0x400);
    imp = real;
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(read.tags[0].U16(), ERR_NO_MEMORY);
    EXPECT_EQ(g_sectionLeaves, 0) << "a section not entered is not left";
}

TEST_F(ServiceTest, AChangeReadInAPassThatWasDroppedIsSentAgain) {
    Start();
    Login(kChannelA);
    Fake().Data().udiCounter = 5;
    std::vector<RTS_UI32> entries;
    const RTS_UI32 list = CreateList(kChannelA, 0x4 | 0x2, {"App1.Prg.udiCounter"}, &entries);
    // A task cycle starts during the first pass only: it is dropped and read again.
    int reads = 0;
    Fake().OnValue([this, &reads](bool) {
        if (reads++ == 0) __atomic_fetch_or(&App()->TaskCycleFlags, 1u, __ATOMIC_SEQ_CST);
    });
    const ServiceReply read = ReadList(kChannelA, list);
    Fake().OnValue(nullptr);
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{31, 29}));
    EXPECT_EQ(read.tags[1].U32(4), 5u);
}
