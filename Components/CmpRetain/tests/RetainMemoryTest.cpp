// The retain memory: its segments as allocations, releases, restarts and the update after
// start-up leave them, the memory found through the settings, the platform's answer or the
// simulation image, and the heap areas of the other retain types.
#include "RetainTestFixture.h"

#include "CmpEventMgrItf.h"

#include <cstring>
#include <memory>

using namespace retaintest;

namespace {

constexpr RTS_UI16 kPlain = 0x20;
constexpr RTS_UI16 kPersistent = 0x120;

TEST_F(RetainTest, AllocationsSplitTheFreeSegment) {
    Start();
    // Nothing asked for the memory yet: it has not been looked at.
    EXPECT_TRUE(Segments().empty());
    void* a = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 100, 0, &a), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 100}, {TAG_RETAIN_FREE, 3948}}));
    void* b = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPersistent, 101, 0, &b), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 100},
                                            {TAG_RETAIN_PERSISTENT_USED, 104},
                                            {TAG_RETAIN_FREE, 3948 - 128}}));
    EXPECT_EQ(static_cast<RTS_UI8*>(b) - static_cast<RTS_UI8*>(a), 124);
    // Application memory: IEC code keeps its addresses in 32 bits.
    EXPECT_LT(reinterpret_cast<RTS_UINTPTR>(b), RTS_UINTPTR{1} << 32);
    // The same area asked for again, with its size as given or rounded.
    void* again = nullptr;
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPersistent, 104, 0, &again), ERR_OK);
    EXPECT_EQ(again, b);
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPersistent, 200, 0, &again), ERR_FAILED);
    EXPECT_EQ(RetainAlloc("Big", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 5000, 0, &again), ERR_RETAIN_NO_MEMORY);
    EXPECT_EQ(RetainAlloc("Other", nullptr, 7, kPlain, 4, 0, &again), ERR_PARAMETER);
    EXPECT_EQ(RetainAlloc(nullptr, nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 4, 0, &again), ERR_PARAMETER);
}

TEST_F(RetainTest, ARestartGivesTheDataBackToTheSameGuidOnly) {
    const RTS_GUID old = Guid(1);
    P().initTasks = [&] {
        void* p = nullptr;
        ASSERT_EQ(Alloc("App", &old, RETAIN_TYPE_IN_SRAM, kPlain, 64, 0, &p), ERR_OK);
        memset(p, 0x5A, 64);
        ASSERT_EQ(Alloc("App", &old, RETAIN_TYPE_IN_SRAM, kPersistent, 32, 0, &p), ERR_OK);
        memset(p, 0xA5, 32);
    };
    Start();
    rt_.Stop();
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, 64}, {TAG_RETAIN_PERSISTENT_RESERVED, 32},
                                            {TAG_RETAIN_FREE, 4096 - 24 - 88 - 56}}));

    // The same GUID claims its segments with their data, each in its own flavour only.
    std::vector<RTS_RESULT> results;
    std::vector<std::vector<RTS_UI8>> data;
    P().initTasks = [&] {
        const RTS_GUID other = Guid(2);
        for (auto [guid, type, size] : {std::tuple{&old, kPersistent, 64u}, std::tuple{&old, kPlain, 64u},
                                        std::tuple{&old, kPersistent, 32u}, std::tuple{&other, kPlain, 16u}}) {
            void* p = nullptr;
            results.push_back(RetainAlloc("App", guid, RETAIN_TYPE_IN_SRAM, type, size, 1, &p));
            data.emplace_back(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + size);
        }
    };
    Restart();
    // A persistent area never takes the plain segment of the same GUID: it gets a fresh one.
    EXPECT_EQ(results, (std::vector<RTS_RESULT>{ERR_NOT_INITIALIZED, ERR_OK, ERR_OK, ERR_NOT_INITIALIZED}));
    EXPECT_EQ(data[0], std::vector<RTS_UI8>(64, 0));
    EXPECT_EQ(data[1], std::vector<RTS_UI8>(64, 0x5A));
    EXPECT_EQ(data[2], std::vector<RTS_UI8>(32, 0xA5));
    EXPECT_EQ(data[3], std::vector<RTS_UI8>(16, 0));
}

TEST_F(RetainTest, TheUpdateFreesWhatNobodyClaimed) {
    const RTS_GUID old = Guid(1), fresh = Guid(2);
    P().initTasks = [&] {
        void* p = nullptr;
        Alloc("App", &old, RETAIN_TYPE_IN_SRAM, kPlain, 64, 0, &p);
        memset(p, 1, 64);
    };
    Start();
    rt_.Stop();
    // A download with another data GUID: the old segment stays reserved until the update.
    void* p = nullptr;
    P().initTasks = [&] { EXPECT_EQ(RetainAlloc("App", &fresh, RETAIN_TYPE_IN_SRAM, kPlain, 64, 1, &p), ERR_NOT_INITIALIZED); };
    Start(config_);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, 64}, {TAG_RETAIN_USED, 64}, {TAG_RETAIN_FREE, 3896}}));
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 64}, {TAG_RETAIN_USED, 64}, {TAG_RETAIN_FREE, 3896}}));
    // Freeing the area merges it with its free neighbours.
    EXPECT_EQ(RetainFree("App", p, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 4072}}));
    EXPECT_EQ(RetainFree("App", p, RETAIN_FREE_DELETE), ERR_PARAMETER);
}

TEST_F(RetainTest, ReleasesKeepOrFreeTheSegment) {
    Start();
    const RTS_GUID guid = Guid(3);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(RetainAlloc("A", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &a), ERR_OK);
    ASSERT_EQ(RetainAlloc("B", &guid, RETAIN_TYPE_IN_SRAM, kPersistent, 8, 0, &b), ERR_OK);
    ASSERT_EQ(RetainAlloc("C", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &c), ERR_OK);
    EXPECT_EQ(RetainCheckGuid("B", b, &guid, kPersistent), ERR_OK);
    EXPECT_EQ(RetainCheckGuid("B", b, &guid, kPlain), ERR_FAILED);
    const RTS_GUID other = Guid(4);
    EXPECT_EQ(RetainUpdateGuid("C", c, &other, &guid), ERR_PARAMETER);
    EXPECT_EQ(RetainUpdateGuid("C", c, &guid, &other), ERR_OK);
    EXPECT_EQ(RetainCheckGuid("C", c, &other, 0), ERR_OK);

    EXPECT_EQ(RetainFree("A", a, RETAIN_FREE_KEEP), ERR_OK);
    EXPECT_EQ(RetainFree("B", b, RETAIN_FREE_KEEP_NO_STORE), ERR_OK);
    EXPECT_EQ(RetainFree("C", c, 2), ERR_OK);  // freed without compacting
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, 8},
                                            {TAG_RETAIN_PERSISTENT_RESERVED, 8},
                                            {TAG_RETAIN_FREE, 8},
                                            {TAG_RETAIN_FREE, 4072 - 96}}));
    ASSERT_EQ(RetainAlloc("D", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &a), ERR_OK);
    EXPECT_EQ(RetainFreeAll(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 4072}}));
}

// An area given up to threads that still write it: no allocation of its name gets it, a store of
// its name is whole without it, and at the next start nobody claims it (the update frees it).
TEST_F(RetainTest, ADisownedAreaIsNobodysUntilTheUpdateAfterTheNextStart) {
    const RTS_GUID guid = Guid(5);
    void* own = nullptr;
    P().initTasks = [&] {
        void* kept = nullptr;
        ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &kept), ERR_OK);
        memset(kept, 0x11, 16);
        EXPECT_EQ(RetainDisown("App", kept), ERR_OK);
        EXPECT_EQ(RetainDisown("App", kept), ERR_PARAMETER);
        EXPECT_EQ(RetainDisown("", kept), ERR_PARAMETER);
        ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &own), ERR_OK);
        EXPECT_NE(own, kept);
        memset(own, 0x22, 16);
        ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        EXPECT_EQ(RetainStoreInFile("App", "App", own, 16, &guid), ERR_OK);
        EXPECT_EQ(ReadFile("App/App.ret").substr(24), std::string(16, '\x22'));
    };
    Start();
    rt_.Stop();
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, 16}, {TAG_RETAIN_RESERVED, 16},
                                            {TAG_RETAIN_FREE, 4072 - 80}}));

    std::vector<RTS_UI8> data;
    P().initTasks = [&] {
        void* p = nullptr;
        EXPECT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 1, &p), ERR_OK) << "claimed, not new";
        data.assign(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + 16);
    };
    Start(config_);
    EXPECT_EQ(data, std::vector<RTS_UI8>(16, 0x22));
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 16}, {TAG_RETAIN_USED, 16}, {TAG_RETAIN_FREE, 4072 - 80}}));
}

// Areas still allocated when the component lets go (an application whose tasks could not be ended
// keeps its areas through the exit): their data stay for the next start, in the memory and in the
// application's file.
TEST_F(RetainTest, AreasStillAllocatedAtTheExitKeepTheirData) {
    const RTS_GUID guid = Guid(3);
    Start();
    void* sram = nullptr;
    ASSERT_EQ(RetainAlloc("Hung", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &sram), ERR_OK);
    memset(sram, 0x42, 16);
    void* heap = nullptr;
    ASSERT_EQ(RetainAlloc("Stored", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, 16, 0, &heap), ERR_OK);
    memset(heap, 0x43, 16);
    ASSERT_EQ(RetainPrepareStore("Stored", "Stored"), ERR_OK);
    ASSERT_EQ(RetainStoreInFile("Stored", "Stored", heap, 16, &guid), ERR_OK);
    const std::string stored = ReadFile("Stored/Stored.ret");
    ASSERT_EQ(stored.size(), 24u + 16u);

    Restart();
    void* again = nullptr;
    EXPECT_EQ(Alloc("Hung", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 1, &again), ERR_OK) << "claimed, not new";
    EXPECT_EQ(std::vector<RTS_UI8>(static_cast<RTS_UI8*>(again), static_cast<RTS_UI8*>(again) + 16),
              std::vector<RTS_UI8>(16, 0x42));
    EXPECT_EQ(ReadFile("Stored/Stored.ret"), stored);
}

TEST_F(RetainTest, ASurplusTooSmallForAHeaderStaysWithTheSegmentAcrossARestart) {
    const RTS_GUID guid = Guid(5);
    std::vector<RTS_RESULT> results;
    P().initTasks = [&] {
        void* p = nullptr;
        // 4072 - 4052 = 20 bytes: too few for a segment of their own.
        results.push_back(Alloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 4052, 0, &p));
        if (p != nullptr) memset(p, 7, 4052);
    };
    Start();
    rt_.Stop();
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, 4072}}));
    Restart();
    EXPECT_EQ(results, (std::vector<RTS_RESULT>{ERR_OK, ERR_OK}));
    EXPECT_EQ(Logged("Retain size in config changed"), 0u);
    EXPECT_EQ(driver_.Memory(kAddress + 24, 4052), std::vector<uint8_t>(4052, 7));
}

TEST_F(RetainTest, AnEmptyMemoryIsFormattedWithoutAWarning) {
    P().initTasks = [this] {
        void* p = nullptr;
        Alloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 64, 0, &p);
    };
    Start();
    EXPECT_EQ(Logged("Retain size in config changed"), 0u);
    EXPECT_EQ(Logged("Retain memory is empty: formatted"), 1u);
    Restart();
    EXPECT_EQ(Logged("Retain memory is empty"), 0u) << "the second start finds the formatted chain";
    EXPECT_EQ(Logged("Retain size in config changed"), 0u);
}

TEST_F(RetainTest, AChainThatDoesNotFitTheConfiguredSizeIsWiped) {
    P().initTasks = [this] {
        void* p = nullptr;
        Alloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 2048, 0, &p);
    };
    Start();
    rt_.Stop();
    Start("[CmpRetain]\nRetain.SRAM.Address=0x2000\nRetain.SRAM.Size=1024\n");
    const auto entries = cmplog::testing::EntriesWith("Retain size in config changed, or retain area got corrupted.");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(cmplog::testing::TextOf(entries[0]),
                 "Retain size in config changed, or retain area got corrupted. Config=<size>0x400</size>, "
                 "Physical=<physsize>0x818</physsize>");
    EXPECT_EQ(entries[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(entries[0].InfoId, 2);
    // The application's area no longer fits either.
    EXPECT_EQ(Segments(1024), (std::vector<Seg>{{TAG_RETAIN_FREE, 1000}}));
}

// A memory prepared with a first segment of no size and, behind it, what the case writes at
// the offset given (rubbish where it writes nothing).
void PlaceUnsizedFirst(const std::string& memoryFile, const std::vector<std::pair<RTS_UI32, retain::Header>>& behind = {}) {
    std::vector<RTS_UI8> image(kSize, 0x33);
    retain::WriteHeader(image.data(), retain::Header{TAG_RETAIN_USED, RETAIN_UNSIZED_MARKER, Guid(6)});
    for (const auto& [offset, header] : behind) retain::WriteHeader(image.data() + offset, header);
    std::fstream file(memoryFile, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) file.open(memoryFile, std::ios::out | std::ios::binary);
    file.seekp(kAddress);
    file.write(reinterpret_cast<const char*>(image.data()), kSize);
}

// The first allocation that fits gives the unsized first segment its size (an allocation too
// large for the memory leaves it to the next one); behind it the rest of the memory becomes free,
// unless segments stand there that reach the end of the memory.
TEST_F(RetainTest, AnUnsizedFirstSegmentIsSizedByTheFirstAllocationThatFits) {
    const RTS_GUID kept = Guid(8);
    struct Case {
        const char* what;
        std::vector<std::pair<RTS_UI32, retain::Header>> behind;
        std::vector<Seg> after;
    };
    const Case cases[] = {
        {"rubbish", {}, {{TAG_RETAIN_USED, 32}, {TAG_RETAIN_USED, 32}, {TAG_RETAIN_FREE, 3960}}},
        {"a chain to the end",
         {{56, {TAG_RETAIN_RESERVED, 16, kept}}, {96, {TAG_RETAIN_FREE, kSize - 96 - 24, {}}}},
         {{TAG_RETAIN_USED, 32}, {TAG_RETAIN_RESERVED, 16}, {TAG_RETAIN_USED, 32}, {TAG_RETAIN_FREE, 3920}}},
        {"a segment past the end",
         {{56, {TAG_RETAIN_RESERVED, 8000, kept}}},
         {{TAG_RETAIN_USED, 32}, {TAG_RETAIN_USED, 32}, {TAG_RETAIN_FREE, 3960}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceUnsizedFirst(driver_.memoryFile(), c.behind);
        Start();
        const RTS_GUID guid = Guid(7);
        void* p = nullptr;
        EXPECT_EQ(RetainAlloc("Big", &guid, RETAIN_TYPE_IN_SRAM, kPlain, kSize, 0, &p), ERR_RETAIN_NO_MEMORY);
        EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, RETAIN_UNSIZED_MARKER}}));
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 30, 0, &p), ERR_OK);
        EXPECT_EQ(Logged("Retain size in config changed"), 0u);
        // The first segment got its size and is in use by nobody: the next start reserves it, and
        // the update after it frees it unless its GUID claims it.
        EXPECT_EQ(Segments(), c.after);
        rt_.Stop();
    }
}

// An update before the first allocation (the first comm cycle with an application that has no
// area in the retain memory, the shell's clearsram, a release) leaves the unsized first segment
// to that allocation; cleared, it ends with the memory. Nothing is ever taken beyond the end.
TEST_F(RetainTest, TheUpdateLeavesAnUnsizedFirstSegmentToTheFirstAllocation) {
    PlaceUnsizedFirst(driver_.memoryFile());
    Start();
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_RESERVED, RETAIN_UNSIZED_MARKER}}));
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 100, 0, &p), ERR_OK);
    EXPECT_EQ(RetainAlloc("Big", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 3960, 0, &p), ERR_RETAIN_NO_MEMORY);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 100}, {TAG_RETAIN_USED, 100}, {TAG_RETAIN_FREE, 3824}}));
    rt_.Stop();

    PlaceUnsizedFirst(driver_.memoryFile());
    Start();
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(RetainFreeAll(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 4072}}));
    EXPECT_EQ(RetainAlloc("Big", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 4072, 0, &p), ERR_OK);
}

// A segment that claims more than the memory holds (restored from a raw image) is not taken;
// the update cuts it to the memory's end.
TEST_F(RetainTest, ASegmentRunningPastTheEndIsNotTaken) {
    Start();
    ASSERT_EQ(RetainUpdate(), ERR_OK);
    WriteFile("App/Damaged.ret", Record(TAG_RETAIN_FREE, 8000, RTS_GUID{}, ""));
    ASSERT_EQ(RetainRestoreFromFile("Damaged", "App", nullptr, 0, nullptr, 0), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 8000}}));
    void* p = nullptr;
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 100, 0, &p), ERR_RETAIN_NO_MEMORY);
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_FREE, 4072}}));
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 100, 0, &p), ERR_OK);
}

// A size whose sum with the header does not fit 32 bits is refused before anything is taken,
// whatever the area's retain type.
TEST_F(RetainTest, ASizeThatWouldWrapWithItsHeaderIsRefused) {
    Start();
    for (RTS_UI32 type : {RETAIN_TYPE_NONE, RETAIN_TYPE_IN_SRAM, RETAIN_TYPE_ON_POWERFAIL}) {
        for (RTS_UI32 size : {0xFFFFFFE5u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
            void* p = nullptr;
            EXPECT_EQ(RetainAlloc("Huge", nullptr, type, kPlain, size, 0, &p), ERR_RETAIN_NO_MEMORY) << type << " " << size;
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(Logged("Retain area too large: <name>Huge</name>, <size>0xfffffff0</size>"), 3u);
    // Nothing was taken: the memory was not even needed.
    EXPECT_TRUE(Segments().empty());
}

TEST_F(RetainTest, HeapAreasOfTheOtherRetainTypes) {
    Start();
    const RTS_GUID guid = Guid(8);
    void* none = nullptr;
    void* powerfail = nullptr;
    EXPECT_EQ(RetainAlloc("Plain", &guid, RETAIN_TYPE_NONE, kPlain, 40, 1, &none), ERR_NOT_INITIALIZED);
    EXPECT_EQ(Logged("Retains are not stored for <name>Plain</name>"), 1u);
    EXPECT_EQ(RetainAlloc("Kept", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, 40, 0, &powerfail), ERR_OK);
    EXPECT_EQ(Logged("Retains are not stored for <name>Kept</name>"), 0u);
    EXPECT_LT(reinterpret_cast<RTS_UINTPTR>(none), RTS_UINTPTR{1} << 32);
    EXPECT_LT(reinterpret_cast<RTS_UINTPTR>(powerfail), RTS_UINTPTR{1} << 32);
    // The retain memory was never needed.
    EXPECT_TRUE(Segments().empty());
    memset(powerfail, 0x42, 40);
    // Released with Mode 0, a power-fail area goes to its file and comes back from it.
    EXPECT_EQ(RetainFree("Kept", powerfail, RETAIN_FREE_KEEP), ERR_OK);
    EXPECT_EQ(ReadFile("Kept/Kept.ret").size(), 24u + 40u);
    ASSERT_EQ(RetainAlloc("Kept", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, 40, 0, &powerfail), ERR_OK);
    EXPECT_EQ(RetainRestore("Kept", powerfail, 40, &guid, kPlain, 0), ERR_OK);
    EXPECT_EQ(std::vector<RTS_UI8>(static_cast<RTS_UI8*>(powerfail), static_cast<RTS_UI8*>(powerfail) + 40),
              std::vector<RTS_UI8>(40, 0x42));
    // The update keeps the file, with or without a retain memory: it is the last store, which a
    // start after a power cut needs; the next release replaces it.
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_TRUE(FileExists("Kept/Kept.ret"));
    void* sram = nullptr;
    ASSERT_EQ(RetainAlloc("Sram", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &sram), ERR_OK);
    EXPECT_EQ(RetainUpdate(), ERR_OK);
    EXPECT_EQ(ReadFile("Kept/Kept.ret").size(), 24u + 40u);
    EXPECT_EQ(RetainFree("Plain", none, RETAIN_FREE_KEEP), ERR_OK);
    EXPECT_FALSE(FileExists("Plain/Plain.ret"));
}

// --- where the memory comes from ------------------------------------------------------------------

alignas(8) RTS_UI8 g_platformMemory[2048 + 3];

void AnswerGetSram(EventParameter* p) {
    auto* answer = static_cast<RetainEventGetSram*>(p->pParameter);
    answer->pMapped = g_platformMemory + 3;  // not aligned: the memory starts at the next word
    answer->ulSize = 2048;
}

TEST_F(RetainTest, WithoutSettingsThePlatformIsAsked) {
    // The exit runs in the tear-down, after this body has returned: the handle lives on the heap.
    auto hEvent = std::make_shared<RTS_HANDLE>(RTS_INVALID_HANDLE);
    P().initTasks = [hEvent] {
        *hEvent = EventOpen(RETAINEVT_GET_SRAM, CMPID_CmpRetain, nullptr);
        ASSERT_NE(*hEvent, RTS_INVALID_HANDLE);
        EventRegisterCallbackFunction(*hEvent, AnswerGetSram, 0);
    };
    P().exit3 = [hEvent] {
        EventUnregisterCallbackFunction(*hEvent, AnswerGetSram);
        EventClose(*hEvent);
    };
    Start("[CmpRetain]\n");
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &p), ERR_OK);
    EXPECT_EQ(p, g_platformMemory + 4 + 24);
    retain::Chain chain(g_platformMemory + 4, 2047);
    EXPECT_EQ(chain.At(0).tag, TAG_RETAIN_USED);
    EXPECT_EQ(chain.At(32).size, 2047u - 32 - 24);
}

TEST_F(RetainTest, WithoutAnyMemoryRetainAreasInSramAreRefused) {
    Start("[CmpRetain]\n");
    void* p = nullptr;
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &p), ERR_RETAIN_NO_MEMORY);
    rt_.Stop();
    // A physical address that cannot be mapped is logged.
    driver_.Deactivate();
    Start("[CmpRetain]\nRetain.SRAM.Address=0x2000\nRetain.SRAM.Size=4096\n");
    EXPECT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &p), ERR_RETAIN_NO_MEMORY);
    EXPECT_EQ(Logged("Open retain memory failed: <address>0x2000</address> <size>0x1000</size>"), 1u);
}

TEST_F(RetainTest, ASimulatedMemoryIsKeptInItsImageFile) {
    const std::string config = "[CmpRetain]\nSimulateSRAM=1\nRetain.SRAM.Size=1024\n";
    const RTS_GUID guid = Guid(9);
    P().initTasks = [&] {
        void* p = nullptr;
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &p), ERR_OK);
        memset(p, 0x77, 16);
    };
    P().exit3 = [&] {
        // The application releases its areas with Mode 0 before the retain component lets go.
        void* p = nullptr;
        RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &p);
        RetainFree("App", p, RETAIN_FREE_KEEP);
    };
    Start(config);
    rt_.Stop();
    EXPECT_EQ(ReadFile("SRAMSimulation.ret").size(), 1024u);
    EXPECT_FALSE(FileExists("SRAMSimulation.ret.tmp"));

    std::vector<RTS_UI8> data;
    P().initTasks = [&] {
        void* p = nullptr;
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 1, &p), ERR_OK);
        data.assign(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + 16);
    };
    Start(config);
    EXPECT_EQ(data, std::vector<RTS_UI8>(16, 0x77));
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 1, &p), ERR_OK);
    EXPECT_LT(reinterpret_cast<RTS_UINTPTR>(p), RTS_UINTPTR{1} << 32);
    // Read once: a crash from here on leaves an empty simulated memory.
    EXPECT_FALSE(FileExists("SRAMSimulation.ret"));
}

// The configured size raised since the image was written: the memory keeps the image's size and
// gives the data back. An image cut short (its chain runs past its end) is checked at the
// configured size, and wiped.
TEST_F(RetainTest, ASimulatedMemoryKeepsItsDataWhenTheConfiguredSizeGrows) {
    const std::string larger = "[CmpRetain]\nSimulateSRAM=1\nRetain.SRAM.Size=2048\n";
    const RTS_GUID guid = Guid(10);
    P().initTasks = [&] {
        void* p = nullptr;
        ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 0, &p), ERR_OK);
        memset(p, 0x77, 16);
    };
    Start("[CmpRetain]\nSimulateSRAM=1\nRetain.SRAM.Size=1024\n");
    rt_.Stop();
    ASSERT_EQ(ReadFile("SRAMSimulation.ret").size(), 1024u);

    RTS_RESULT result = ERR_FAILED;
    std::vector<RTS_UI8> data;
    P().initTasks = [&] {
        void* p = nullptr;
        result = Alloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 16, 1, &p);
        if (p != nullptr) data.assign(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + 16);
    };
    Start(larger);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(data, std::vector<RTS_UI8>(16, 0x77));
    EXPECT_EQ(Logged("Retain size in config changed"), 0u);
    EXPECT_EQ(Logged("Retain memory keeps the size of its image: Config=<size>0x800</size>, Image=<size>0x400</size>"),
              1u);
    rt_.Stop();
    EXPECT_EQ(ReadFile("SRAMSimulation.ret").size(), 1024u);

    WriteFile("SRAMSimulation.ret", Record(TAG_RETAIN_USED, 1000, guid, std::string(100, 'x')));
    Start(larger);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    EXPECT_EQ(data, std::vector<RTS_UI8>(16, 0));
    EXPECT_EQ(Logged("Retain size in config changed"), 1u);
    rt_.Stop();
    EXPECT_EQ(ReadFile("SRAMSimulation.ret").size(), 2048u);
}

}  // namespace
