// The service group against the test application loaded and running in the process, with its own
// symbol configuration: its root, its variables and types, a list read while its task counts, a
// write by name; and consistent access while its tasks run: a snapshot and a consistent write
// happen while no task is inside its cycle.
#include "ServiceTestSupport.h"

#include "IecApp.h"

#include <chrono>
#include <thread>

using namespace varaccsvc;

namespace {

// Drives the variable access service over a channel against a test application whose tasks really
// run in this process. StartWithTestApp must come first in a test, since it creates the app_ that
// WaitCycles and the value callback read through. One test uses the application's own symbols; the
// other adds a second configuration whose callback records in seen_ what the main task was doing
// at each value access. The tests send tagged requests with Call and check the reply tags by id
// and byte offset.
class TestAppServices : public ServiceTest {
protected:
    void StartWithTestApp(bool probe) {
        StartOptions options;
        // The browse test expects App1 as the single root, so no other configuration may be
        // registered at this point.
        options.registerFake = false;
        Start(options);
        app_ = runtime_->LoadTestApp("App1", {});
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        ASSERT_EQ(app_->Start(), ERR_OK);
        if (probe) {
            // A configuration of its own, whose every value access looks at the test task.
            RTS_RESULT result = ERR_FAILED;
            // The application is created before the configuration registers, because a
            // configuration is bound to its application by name.
            ASSERT_NE(AppCreateApplication("Probe", nullptr, &result), nullptr);
            velmora::test::FakeSymbolsOptions o;
            o.application = "Probe";
            o.multiRoot = false;
            fake_ = std::make_unique<velmora::test::FakeSymbols>(o);
            ASSERT_EQ(fake_->Register(), ERR_OK);
            fake_->OnValue([this](bool write) {
                const auto* desc = reinterpret_cast<const IecTaskDesc*>(app_->Address("TestAppMainTaskDesc"));
                // The task changes its state on its own thread while this runs, hence the atomic
                // load; only the in-cycle bit is kept.
                seen_.push_back({write, app_->Read<RTS_UI32>("TestAppMainCycles"),
                                 (__atomic_load_n(&desc->State, __ATOMIC_ACQUIRE) & IEC_TASK_STATE_IN_CYCLE) != 0});
            });
        }
        Login(kChannelA);
    }
    void TearDown() override {
        // The callback uses app_ and seen_ through this, so it is detached before either goes. The
        // application is released before the base class tears down the runtime that loaded it.
        // fake_ is null when no probe was asked for.
        if (fake_ != nullptr) fake_->OnValue(nullptr);
        fake_.reset();
        app_.reset();
        ServiceTest::TearDown();
    }
    // Waits until the main task counted `cycles` more cycles (a minute at most: a hang guard).
    void WaitCycles(RTS_UI32 cycles) {
        const RTS_UI32 from = app_->Read<RTS_UI32>("TestAppMainCycles");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The unsigned difference stays right when the counter wraps: from 0xFFFFFFFF to 1 gives
        // 2.
        while (app_->Read<RTS_UI32>("TestAppMainCycles") - from < cycles && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // The loop also ends at the deadline, so this turns a stalled task into a failure.
        ASSERT_GE(app_->Read<RTS_UI32>("TestAppMainCycles") - from, cycles);
    }

    struct Seen {
        bool write;
        RTS_UI32 cycles;
        bool inCycle;
    };
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
    std::vector<Seen> seen_;
};

TEST_F(TestAppServices, BrowseListReadAndWriteTheRunningApplication) {
    StartWithTestApp(false);
    const ServiceReply roots = Call(kChannelA, kRoots);
    ASSERT_EQ(Ids(roots), (std::vector<RTS_UI32>{48, 56, 58}));
    EXPECT_EQ(NameOf(roots.tags[0]), "App1");
    // The tag holds the interface id in its first four bytes and the data GUID after it. The id is
    // needed again in front of every type request.
    EXPECT_EQ(memcmp(roots.tags[1].content.data() + 4, &app_->Record()->DataGuid, sizeof(RTS_GUID)), 0);
    const RTS_UI32 itf = roots.tags[1].U32();

    const ServiceReply globals = Call(kChannelA, kBrowse, TagBuilder().Data(48, NameContent("App1.Globals"), 2).Build());
    std::vector<std::string> names;
    for (const Tag* t : All(globals, 49)) names.push_back(TextOf(*t, 14));
    EXPECT_EQ(names, (std::vector<std::string>{"MainCycles", "Flag", "Values", "Record"}));
    // Tag 50 skips entries: with 2, MainCycles and Flag are passed over and two of the four
    // remain, Values first.
    const ServiceReply later =
        Call(kChannelA, kBrowse, TagBuilder().U32(50, 2).Data(48, NameContent("App1.Globals"), 2).Build());
    ASSERT_EQ(All(later, 49).size(), 2u);
    EXPECT_EQ(TextOf(*All(later, 49)[0], 14), "Values");

    // The structure and the array described by their types.
    auto typeOf = [&](const Tag* entry) {
        Bytes b = BytesOf<RTS_UI32>(itf);
        // The name in an entry starts at byte 14 and varies in length, so the type id is taken
        // from the last four bytes.
        const Bytes t = BytesOf<RTS_UI32>(entry->U32(entry->content.size() - 4));
        b.insert(b.end(), t.begin(), t.end());
        return Call(kChannelA, kTypes, TagBuilder().Data(51, b).Build());
    };
    const ServiceReply values = typeOf(All(globals, 49)[2]);
    ASSERT_EQ(Ids(values), (std::vector<RTS_UI32>{180}));
    EXPECT_EQ(values.tags[0].children[0].U32(), static_cast<RTS_UI32>(IECVARACC_TYPE_ARRAY));
    EXPECT_EQ(values.tags[0].children[1].U16(12), 1u);
    EXPECT_EQ(values.tags[0].children[1].U32(18), 3u);  // upper bound
    const ServiceReply record = typeOf(All(globals, 49)[3]);
    ASSERT_EQ(Ids(record), (std::vector<RTS_UI32>{180}));
    std::vector<std::string> members;
    for (const Tag& t : record.tags[0].children) {
        if (t.id == 49) members.push_back(TextOf(t, 14));
    }
    EXPECT_EQ(members, (std::vector<std::string>{"Count", "Ready"}));

    // A list by name: its flags, and the counter going up.
    ServiceReply created;
    const RTS_UI32 list = CreateList(kChannelA, 0x8, {"App1.Globals.MainCycles"}, nullptr, &created);
    ASSERT_NE(list, 0u);
    // The flags in the reply are not a plain echo: 0x8 was asked for and 0x18 comes back.
    EXPECT_EQ(created.Find(19)->U32(), 0x18u);
    const RTS_UI32 first = ReadList(kChannelA, list).tags.at(0).U32(4);
    WaitCycles(2);
    const RTS_UI32 second = ReadList(kChannelA, list).tags.at(0).U32(4);
    EXPECT_GT(second, first);

    // A write by name, read back.
    Bytes name = BytesOf<RTS_UI32>(0);
    const std::string path = "App1.Globals.Values[2]";
    Bytes named(path.begin(), path.end());
    named.push_back(0);
    const ServiceReply written =
        Call(kChannelA, kWrite, TagBuilder().Data(33, named).Data(30, ValueContent(BytesOf<int16_t>(-321), 2)).Build());
    ASSERT_EQ(Ids(written), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(written.tags[0].U16(), ERR_OK);
    name.insert(name.end(), named.begin(), named.end());
    const ServiceReply readBack = Call(kChannelA, kRead, TagBuilder().Data(33, name).Build());
    ASSERT_EQ(Ids(readBack), (std::vector<RTS_UI32>{35, 29}));
    // The value follows four leading bytes. -321 travels as 0xFEBF, and the cast restores the
    // sign.
    EXPECT_EQ(static_cast<int16_t>(readBack.tags[1].U16(4)), -321);

    // Closing the channel deletes its lists.
    CloseChannel(kChannelA);
    // The old list id is tried in a new session on the same channel, so the error concerns the
    // list and not a missing login.
    Login(kChannelA);
    EXPECT_EQ(ReadList(kChannelA, list).tags.at(0).U16(), ERR_INVALID_HANDLE);
}

TEST_F(TestAppServices, SnapshotsAndConsistentWritesHoldTheTasksOutOfTheirCycles) {
    StartWithTestApp(true);
    SetConsistentAccess(true);
    fake_->Linger(true);  // every value access takes a moment: the task would run in between
    const std::vector<std::string> names = {"Probe.Prg.udiCounter", "Probe.Prg.lrValue", "Probe.Prg.iMarker",
                                            "Probe.Prg.stListed.x", "Probe.Prg.stListed.y", "Probe.Prg.sText"};
    const RTS_UI32 snapshot = CreateList(kChannelA, 0x80, names);
    // The task must be seen cycling first; with an idle task the checks below would pass without
    // proving anything.
    WaitCycles(2);
    // Only the accesses of the read itself may count, one for each name.
    seen_.clear();
    const ServiceReply read = ReadList(kChannelA, snapshot, 0x80 | 0x400);
    EXPECT_EQ(All(read, 29).size(), names.size());
    ASSERT_EQ(seen_.size(), names.size());
    for (const Seen& s : seen_) {
        EXPECT_FALSE(s.inCycle);
        // Being outside a cycle at each access is not enough: a whole cycle could run between two
        // of them, giving counts such as 10 and 11. Equal counts rule that out.
        EXPECT_EQ(s.cycles, seen_.front().cycles);
    }
    WaitCycles(2);  // and the task runs again afterwards

    std::vector<RTS_UI32> entries;
    const RTS_UI32 consistent = CreateList(kChannelA, 0x100, {"Probe.Prg.udiCounter", "Probe.Prg.lrValue"}, &entries);
    seen_.clear();
    // The values carry no names and go to the list's variables in order: 77 as four bytes to
    // udiCounter, 7.5 as eight bytes to lrValue.
    const ServiceReply written = Call(kChannelA, kWrite,
                                      TagBuilder()
                                          .U32(19, 0x100 | 0x800)
                                          .U32(16, consistent)
                                          .Data(30, ValueContent(BytesOf<uint32_t>(77), 4))
                                          .Data(30, ValueContent(BytesOf<double>(7.5), 8))
                                          .Build());
    ASSERT_EQ(Ids(written), (std::vector<RTS_UI32>{32, 32}));
    EXPECT_EQ(written.tags[0].U16(), ERR_OK);
    EXPECT_EQ(written.tags[1].U16(), ERR_OK);
    // Read straight from the configuration's memory, so the check does not depend on the service's
    // own read path.
    EXPECT_EQ(fake_->Data().udiCounter, 77u);
    EXPECT_EQ(fake_->Data().lrValue, 7.5);
    // Stops the test here if an access is missing, as the next lines index both records.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_TRUE(seen_[0].write && seen_[1].write);
    EXPECT_FALSE(seen_[0].inCycle || seen_[1].inCycle);
    EXPECT_EQ(seen_[0].cycles, seen_[1].cycles);
}

}  // namespace
