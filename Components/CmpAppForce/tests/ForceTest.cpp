// Forces on the running test application in the in-process runtime: values held at the task
// slots and released with and without the old value, the checks of references, the force file
// across a release and a reload, and the two services called as the service server calls them.
#include "CmpAppForceInternal.h"
#include "FileFaults.h"
#include "CmpBinTagUtilItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogTestEntries.h"
#include "CmpSrvItf.h"
#include "IecRuntime.h"
#include "SysFileItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
RTS_RESULT CmpAppForce__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSecureChannel__Entry(ComponentEntryRecord*);
RTS_RESULT CmpSrv__Entry(ComponentEntryRecord*);
RTS_RESULT DovUruvuvi2__Entry(ComponentEntryRecord*);
}

namespace {

using Bytes = std::vector<RTS_UI8>;
constexpr RTS_UI32 kSession = 77;

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

Bytes U16(RTS_UI16 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8)}; }
Bytes U32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Forces : public ::testing::Test {
protected:
    virtual std::string Config() const { return {}; }
    void SetUp() override {
        velmora::test::IecRuntimeOptions options;
        options.config = Config();
        options.components = {{"CmpAppForce", CmpAppForce__Entry, 0},
                              {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"DovUruvuvi2", DovUruvuvi2__Entry, 0}};
        runtime_ = std::make_unique<velmora::test::IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        app_ = runtime_->LoadTestApp("App1", {});
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        pApp_ = app_->Record();
        ASSERT_EQ(AppAddSession(pApp_, kSession, 0), ERR_OK);
    }
    void TearDown() override {
        app_.reset();
        runtime_.reset();
    }

    // A byte-range reference of a symbol of the data area.
    AppForceVarRef Range(const std::string& symbol, RTS_UI16 size, RTS_UI32 extraOffset = 0) const {
        const auto where = app_->Packed().Symbol(symbol);
        EXPECT_TRUE(where.has_value()) << symbol;
        AppForceVarRef r{};
        r.Kind = APP_FORCE_KIND_RANGE;
        r.Area = where ? static_cast<RTS_UI16>(where->area) : 0;
        r.Offset = (where ? where->offset : 0) + extraOffset;
        r.Size = size;
        return r;
    }
    // A 4-byte property of the instance TestAppFb whose accessors are the test's functions, their
    // cells in the application's data (TestAppWideText).
    AppForceVarRef Property(void (*pfGetter)(void*), void (*pfSetter)(void*)) const {
        const auto instance = app_->Packed().Symbol("TestAppFb");
        const auto cells = app_->Packed().Symbol("TestAppWideText");
        EXPECT_TRUE(instance.has_value() && cells.has_value());
        const RTS_VOID_FCTPTR accessors[2] = {reinterpret_cast<RTS_VOID_FCTPTR>(pfGetter),
                                              reinterpret_cast<RTS_VOID_FCTPTR>(pfSetter)};
        memcpy(app_->Address("TestAppWideText"), accessors, sizeof(accessors));
        AppForceVarRef property{};
        property.Kind = APP_FORCE_KIND_PROPERTY;
        property.Area = 4;  // the value's size
        if (!instance.has_value() || !cells.has_value()) return property;
        property.Size = static_cast<RTS_UI16>(instance->area);
        property.Reserved = static_cast<RTS_UI16>(cells->area);
        property.Offset = instance->offset;
        property.Offset2 = cells->offset;
        property.Offset3 = cells->offset + static_cast<RTS_UI32>(sizeof(RTS_VOID_FCTPTR));
        return property;
    }
    static AppForceValue Inline(const Bytes& v) {
        AppForceValue value{};
        memcpy(value.Value, v.data(), v.size());
        return value;
    }
    static AppForceValue Pointer(const Bytes& v) {
        AppForceValue value{};
        value.IsPointer = 1;
        value.pValue = v.data();
        return value;
    }
    RTS_UI32 OpState() const { return AppGetOperatingState(pApp_, nullptr); }
    size_t Count() const {
        size_t n = 0;
        for (AppForceEntry* e = AppGetFirstForce(pApp_, nullptr); e != nullptr; e = AppGetNextForce(pApp_, e, nullptr)) ++n;
        return n;
    }
    Bytes At(const std::string& symbol, size_t n) const {
        const RTS_UI8* p = app_->Address(symbol);
        return Bytes(p, p + n);
    }
    // Cycles of MainTask pass, so that both slots ran since now.
    bool CyclesPass() const {
        const RTS_UI32 start = app_->Read<RTS_UI32>("TestAppMainCycles");
        return Eventually([&] { return app_->Read<RTS_UI32>("TestAppMainCycles") >= start + 2; });
    }

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::IecLoadedApp> app_;
    ApplicationRecord* pApp_ = nullptr;
};

TEST_F(Forces, ValuesHoldAtTheSlotsAndReleasesKeepOrRestore) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    // A 16-byte text (held in buffers) and the BOOL in bit 5 of a word, named by its bit address.
    const Bytes text = At("TestAppText", 16);
    Bytes forcedText(16, 'Z');
    AppForceVarRef textRef = Range("TestAppText", 16);
    AppForceValue textValue = Pointer(forcedText);
    ASSERT_EQ(AppAddForceValue(pApp_, &textRef, &textValue), ERR_OK);
    AppForceVarRef bitRef = Range("TestAppBits", 0);
    bitRef.Offset = bitRef.Offset * 8 + 5;
    AppForceValue on = Inline({1});
    ASSERT_EQ(AppAddForceValue(pApp_, &bitRef, &on), ERR_OK);
    EXPECT_NE(OpState() & OS_FORCE_ACTIVE, 0u);
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(At("TestAppText", 16), forcedText);
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppBits") & 0x20u, 0x20u);

    // The bit was stored as a bit force of one byte: the same bit named by offset and bit
    // replaces it; the value saved before the first force stays.
    AppForceEntry* first = AppGetFirstForce(pApp_, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Reference.Kind, APP_FORCE_KIND_BIT);
    EXPECT_EQ(first->Reference.Bit, 5);
    EXPECT_EQ(first->Reference.Size, 1);
    AppForceVarRef byBit = Range("TestAppBits", 1);
    byBit.Kind = APP_FORCE_KIND_BIT;
    byBit.Bit = 5;
    AppForceValue off = Inline({0});
    ASSERT_EQ(AppAddForceValue(pApp_, &byBit, &off), ERR_OK);
    EXPECT_EQ(Count(), 2u);
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppBits") & 0x20u, 0u);

    // Released without the old value: the variable keeps the forced one. With it: the text is back.
    ASSERT_EQ(AppReleaseForceValue(pApp_, &byBit, 0), ERR_OK);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &textRef, 1), ERR_OK);
    EXPECT_EQ(At("TestAppText", 16), text);
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppBits") & 0x20u, 0u);
    // The last release ended forcing; a release of nothing names no force.
    EXPECT_EQ(OpState() & OS_FORCE_ACTIVE, 0u);
    EXPECT_EQ(AppReleaseForceValue(pApp_, &textRef, 1), ERR_PARAMETER);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppGetFirstForce(pApp_, &result), nullptr);
    EXPECT_EQ(result, ERR_FAILED);

    // A force that no cycle applied writes nothing back.
    ASSERT_EQ(app_->Stop(), ERR_OK);
    Bytes before = At("TestAppText", 16);
    ASSERT_EQ(AppAddForceValue(pApp_, &textRef, &textValue), ERR_OK);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &textRef, 1), ERR_OK);
    EXPECT_EQ(At("TestAppText", 16), before);
}

TEST_F(Forces, AByteRangeForcedAgainWithAnotherSizeRestoresEveryByteItForced) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    const Bytes text = At("TestAppText", 16);
    AppForceVarRef small = Range("TestAppText", 4);
    AppForceValue four = Inline({'W', 'X', 'Y', 'Z'});
    ASSERT_EQ(AppAddForceValue(pApp_, &small, &four), ERR_OK);
    ASSERT_TRUE(CyclesPass());
    // Larger, then in buffers, then smaller again: one entry all along.
    AppForceVarRef eight = Range("TestAppText", 8);
    AppForceValue eightValue = Inline({'1', '2', '3', '4', '5', '6', '7', '8'});
    ASSERT_EQ(AppAddForceValue(pApp_, &eight, &eightValue), ERR_OK);
    ASSERT_TRUE(CyclesPass());
    Bytes twelve(12, 'Q');
    AppForceVarRef large = Range("TestAppText", 12);
    AppForceValue largeValue = Pointer(twelve);
    ASSERT_EQ(AppAddForceValue(pApp_, &large, &largeValue), ERR_OK);
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(At("TestAppText", 12), twelve);
    EXPECT_EQ(Count(), 1u);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &large, 1), ERR_OK);
    EXPECT_EQ(At("TestAppText", 16), text) << "the bytes before the first force, all twelve of them";
}

// Value buffers that cannot be had while a byte range of buffers is forced again with more
// bytes: the entry keeps its size and its buffers, which go on being applied and are given back
// once at the release.
std::atomic<int> s_allocationsUntilFailure{-1};
bool CountedAllocation(RTS_UI32) { return s_allocationsUntilFailure.fetch_sub(1) != 0; }

TEST_F(Forces, AByteRangeThatCannotGrowKeepsItsBuffers) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    const Bytes text = At("TestAppText", 16);
    Bytes twelve(12, 'Q');
    AppForceVarRef large = Range("TestAppText", 12);
    AppForceValue largeValue = Pointer(twelve);
    ASSERT_EQ(AppAddForceValue(pApp_, &large, &largeValue), ERR_OK);
    ASSERT_TRUE(CyclesPass());

    Bytes sixteen(16, 'S');
    AppForceVarRef larger = Range("TestAppText", 16);
    AppForceValue largerValue = Pointer(sixteen);
    appforce::testing::SetAllocHook(CountedAllocation);
    // The new value's two buffers, then the forced value's grown buffer, then the saved value's.
    for (int failing : {0, 1, 2, 3}) {
        SCOPED_TRACE(failing);
        s_allocationsUntilFailure = failing;
        EXPECT_EQ(AppAddForceValue(pApp_, &larger, &largerValue), ERR_NO_MEMORY);
        AppForceEntry* e = AppGetFirstForce(pApp_, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Reference.Size, 12);
        ASSERT_TRUE(CyclesPass());
        EXPECT_EQ(At("TestAppText", 12), twelve);
    }
    appforce::testing::SetAllocHook(nullptr);
    EXPECT_EQ(Count(), 1u);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &large, 1), ERR_OK);
    EXPECT_EQ(At("TestAppText", 16), text);
}

TEST_F(Forces, ReferencesAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        AppForceVarRef ref;
        RTS_RESULT result;
    };
    AppForceVarRef bit16 = Range("TestAppBits", 2);
    bit16.Kind = APP_FORCE_KIND_BIT;
    bit16.Bit = 16;
    AppForceVarRef bitNoSize = bit16;
    bitNoSize.Size = 0;
    AppForceVarRef kind7 = Range("TestAppBits", 4);
    kind7.Kind = 7;
    AppForceVarRef property = Range("TestAppBits", 4);
    property.Kind = APP_FORCE_KIND_PROPERTY;
    property.Area = 0;  // the value's size
    AppForceVarRef beyond = Range("TestAppBits", 4);
    beyond.Offset = pApp_->AreaSize[beyond.Area] - 2;
    AppForceVarRef wraps = Range("TestAppBits", 4);
    wraps.Offset = 0xFFFFFFFE;
    AppForceVarRef noArea = Range("TestAppBits", 4);
    noArea.Area = 9;
    const Case cases[] = {
        {"bit beyond its range", bit16, ERR_NO_MORE_ENTRIES},
        {"bit range of no bytes", bitNoSize, APPFORCE_ERR_ZERO_SIZE},
        {"property of no bytes", property, APPFORCE_ERR_ZERO_SIZE},
        {"unknown kind", kind7, ERR_FAILED},
        {"past the area's end", beyond, ERR_PARAMETER},
        {"offset that wraps", wraps, ERR_PARAMETER},
        {"area without memory", noArea, ERR_PARAMETER},
    };
    AppForceValue value = Inline({1, 2, 3, 4});
    for (const Case& c : cases) {
        AppForceVarRef r = c.ref;
        EXPECT_EQ(AppAddForceValue(pApp_, &r, &value), c.result) << c.what;
    }
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(OpState() & OS_FORCE_ACTIVE, 0u);
    AppForceVarRef ok = Range("TestAppBits", 4);
    EXPECT_EQ(AppAddForceValue(nullptr, &ok, &value), ERR_PARAMETER);
    AppForceValue dangling{};
    dangling.IsPointer = 1;
    EXPECT_EQ(AppAddForceValue(pApp_, &ok, &dangling), ERR_PARAMETER);
}

TEST_F(Forces, TheEleventhForceTakesAnEntryFromTheHeap) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    std::vector<AppForceVarRef> refs;
    for (RTS_UI32 i = 0; i < 12; ++i) {
        AppForceVarRef r = Range("TestAppText", 1, i);
        AppForceValue v = Inline({static_cast<RTS_UI8>('A' + i)});
        ASSERT_EQ(AppAddForceValue(pApp_, &r, &v), ERR_OK) << i;
        refs.push_back(r);
    }
    EXPECT_EQ(Count(), 12u);
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(At("TestAppText", 12), Bytes({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'}));
    EXPECT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(OpState() & OS_FORCE_ACTIVE, 0u);
    // The variables keep their forced values.
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(At("TestAppText", 2), Bytes({'A', 'B'}));
}

// Every distinct reference is an entry of its own, with its value twice: the list is bounded in
// entries and in value bytes; a force again of a listed reference is no new entry.
class BoundedForces : public Forces {
protected:
    std::string Config() const override {
        return "[CmpAppForce]\nMaxEntriesPerApplication=4\nMaxValueBytesPerApplication=64\n";
    }
};

TEST_F(BoundedForces, EntriesAndValueBytesBeyondTheBoundsAreRefused) {
    const auto force = [&](RTS_UI16 size, RTS_UI32 offset) {
        AppForceVarRef r = Range("TestAppText", size, offset);
        const Bytes value(size, 'x');
        AppForceValue v = Pointer(value);
        return AppAddForceValue(pApp_, &r, &v);
    };
    for (RTS_UI32 i = 0; i < 4; ++i) ASSERT_EQ(force(1, i), ERR_OK) << i;
    EXPECT_EQ(force(1, 4), ERR_NO_MEMORY) << "a fifth entry";
    EXPECT_EQ(force(1, 0), ERR_OK) << "a listed reference forced again";
    EXPECT_EQ(Count(), 4u);
    AppForceVarRef first = Range("TestAppText", 1, 0);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &first, 0), ERR_OK);
    EXPECT_EQ(force(1, 4), ERR_OK) << "a released entry makes room";

    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
    EXPECT_EQ(force(60, 0), ERR_OK);
    EXPECT_EQ(force(70, 0), ERR_NO_MEMORY) << "a range grown beyond the bytes";
    EXPECT_EQ(force(1, 100), ERR_OK);
    EXPECT_EQ(force(4, 110), ERR_NO_MEMORY) << "a new range beyond the bytes";
    EXPECT_EQ(Count(), 2u);
    const std::string lines = cmplog::testing::TextLines();
    const std::string refusal = "Force refused in application App1";
    EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
}

// The host whose request the calling thread serves, as the channel server would tell it.
RTS_UI32 g_callerHost = 0;
RTS_RESULT CallerChannel(RTS_UI32* pulChannelId) {
    *pulChannelId = 1;
    return ERR_OK;
}
RTS_RESULT CallerAddress(RTS_UI32 /*ulChannelId*/, RTS_UI32* pulAddress) {
    *pulAddress = g_callerHost;
    return g_callerHost != 0 ? ERR_OK : ERR_NO_OBJECT;
}

class BoundedForcesOfHosts : public Forces {
protected:
    std::string Config() const override { return "[CmpAppForce]\nMaxEntriesPerApplication=32\n"; }
    void SetUp() override {
        Forces::SetUp();
        saved_ = appforce::Imp();
        appforce::Imp().srvCurrentChannel = CallerChannel;
        appforce::Imp().netServerGetChannelAddress = CallerAddress;
    }
    void TearDown() override {
        appforce::Imp() = saved_;
        g_callerHost = 0;
        Forces::TearDown();
    }
    // One bit of TestAppText forced by a client of the host.
    RTS_RESULT ForceBit(RTS_UI32 host, RTS_UI32 bit) {
        g_callerHost = host;
        AppForceVarRef r = Range("TestAppText", 0);
        r.Offset = r.Offset * 8 + bit;
        AppForceValue on = Inline({1});
        const RTS_RESULT result = AppAddForceValue(pApp_, &r, &on);
        g_callerHost = 0;
        return result;
    }
    appforce::Imports saved_;
};

// Two hosts that each force all they are let force still leave a third host an entry.
TEST_F(BoundedForcesOfHosts, TwoHostsThatTakeAllTheyMayLeaveAThirdAnEntry) {
    constexpr RTS_UI32 kHostA = 0x7F000002, kHostB = 0x7F000004, kHostC = 0x7F000003;
    RTS_UI32 bit = 0;
    const auto fill = [&](RTS_UI32 host) {
        int made = 0;
        while (bit < 100 && ForceBit(host, bit++) == ERR_OK) ++made;
        return made;
    };
    const int ofA = fill(kHostA);
    const int ofB = fill(kHostB);
    EXPECT_GT(ofA, 0);
    EXPECT_GT(ofB, 0);
    EXPECT_EQ(ForceBit(kHostC, 120), ERR_OK) << "hosts A and B hold " << ofA << " and " << ofB
                                             << " of 32: host C forces nothing";
    EXPECT_EQ(ForceBit(kHostC, 121), ERR_NO_MEMORY) << "a host that holds one takes no second from what is kept";
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
}

// The value bytes likewise: two hosts that each take all the bytes they may still leave a third
// host a small force.
class BoundedForceBytesOfHosts : public BoundedForcesOfHosts {
protected:
    std::string Config() const override {
        return "[CmpAppForce]\nMaxEntriesPerApplication=64\nMaxValueBytesPerApplication=128\n";
    }
    RTS_RESULT ForceRange(RTS_UI32 host, RTS_UI16 size, RTS_UI32 offset) {
        g_callerHost = host;
        AppForceVarRef r = Range("TestAppText", size, offset);
        const Bytes value(size, 'x');
        AppForceValue v = Pointer(value);
        const RTS_RESULT result = AppAddForceValue(pApp_, &r, &v);
        g_callerHost = 0;
        return result;
    }
};

TEST_F(BoundedForceBytesOfHosts, TwoHostsThatTakeAllTheBytesTheyMayLeaveAThirdAForce) {
    constexpr RTS_UI32 kHostA = 0x7F000002, kHostB = 0x7F000004, kHostC = 0x7F000003;
    RTS_UI32 offset = 0;
    int ofA = 0, ofB = 0;
    for (RTS_UI16 size : {64, 32, 16, 8, 4, 2, 1}) {
        if (ForceRange(kHostA, size, offset) == ERR_OK) {
            offset += size;
            ++ofA;
        }
    }
    for (int i = 0; i < 16; ++i) {
        if (ForceRange(kHostB, 1, offset) == ERR_OK) {
            ++offset;
            ++ofB;
        }
    }
    EXPECT_GT(ofA, 0);
    EXPECT_GT(ofB, 0);
    EXPECT_EQ(ForceRange(kHostC, 1, 200), ERR_OK) << "hosts A and B hold " << offset << " of 128 bytes: host C forces nothing";
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
}

// --- the force file ------------------------------------------------------------------------

class PersistentForces : public Forces {
protected:
    std::string Config() const override { return "[CmpApp]\nPersistentForce=1\n"; }
    std::string FilePath() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_->Path())) {
            if (entry.path().filename() == "App1.frc") return entry.path().string();
        }
        return {};
    }
    Bytes File() const {
        const std::string path = FilePath();
        if (path.empty()) return {};
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(PersistentForces, TheFileFollowsTheForcesAndBringsThemBack) {
    ASSERT_EQ(pApp_->PersistentForce, 1u);
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({1, 2, 3, 4});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    // Header (count 1) and one record of 56 bytes: 68 bytes.
    Bytes file = File();
    ASSERT_EQ(file.size(), 68u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), Bytes({0xB0, 0x18, 0x84, 0x00, 1, 0, 0, 0}));
    EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 12), Bytes({0xB1, 0x18, 0x80 | 56, 0x00}));
    EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 52), Bytes({1, 2, 3, 4}));

    // Values in buffers (the application stands, so nothing is applied): 16 bytes, and 40 bytes,
    // more than a record of 96 bytes holds, are kept all the same.
    Bytes sixteen(16, 0x5A), bigBytes(40, 0xA5);
    AppForceVarRef text = Range("TestAppText", 16);
    AppForceValue textValue = Pointer(sixteen);
    ASSERT_EQ(AppAddForceValue(pApp_, &text, &textValue), ERR_OK);
    AppForceVarRef big = Range("TestAppWideText", 40);
    AppForceValue bigValue = Pointer(bigBytes);
    ASSERT_EQ(AppAddForceValue(pApp_, &big, &bigValue), ERR_OK);
    EXPECT_EQ(File()[4], 3);

    // A restart of the runtime: the forces go with the application, the file stays for the load.
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 1), ERR_OK);
    EXPECT_EQ(Count(), 0u);
    ASSERT_FALSE(FilePath().empty());
    ASSERT_EQ(AppLoadPersistentForce(pApp_), ERR_OK);
    ASSERT_EQ(Count(), 3u);
    std::map<RTS_UI32, Bytes> values;
    for (AppForceEntry* e = AppGetFirstForce(pApp_, nullptr); e != nullptr; e = AppGetNextForce(pApp_, e, nullptr)) {
        values[e->Reference.Offset] = Bytes(e->ForceValue.Data(), e->ForceValue.Data() + AppForceValueSize(&e->Reference));
    }
    EXPECT_EQ(values[word.Offset], Bytes({1, 2, 3, 4}));
    EXPECT_EQ(values[text.Offset], sixteen);
    EXPECT_EQ(values[big.Offset], bigBytes);

    // Releasing the last force deletes the file, and what a writer cut off by a crash left under
    // the temporary name; without it a load adds nothing.
    const std::string path = FilePath();
    std::ofstream(path + ".tmp") << "cut off";
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
    EXPECT_TRUE(FilePath().empty());
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_NO_OBJECT);
    EXPECT_EQ(Count(), 0u);
}

// A damaged file gives the forces before the damage; what it held is kept as "<file>.damaged"
// before the next store writes those forces over it, once (a later damage leaves that copy).
// Damaged: a record that misses its value, a file cut inside a record, or cut where a record
// began (its header announces one more).
TEST_F(PersistentForces, ADamagedFileAddsTheRecordsBeforeTheDamageAndIsKept) {
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({9, 9, 9, 9});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    Bytes good = File();
    ASSERT_EQ(good.size(), 68u);
    const std::string path = FilePath();
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 1), ERR_OK);
    // The good record again, its value marked as buffered but missing.
    Bytes missingValue(good.begin() + 8, good.end());
    missingValue[4 + 32] = 1;
    Bytes twoAnnounced = Cat({good, Bytes(good.begin() + 8, good.end())});
    twoAnnounced[4] = 2;
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"a record without its value", Cat({good, missingValue})},
        {"cut inside a record", Cat({good, Bytes(good.begin() + 8, good.end() - 10)})},
        {"cut where a record began", Bytes(twoAnnounced.begin(), twoAnnounced.end() - 60)},
    };
    auto write = [](const std::string& name, const Bytes& bytes) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    auto read = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path + ".damaged");
        write(path, c.file);
        EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_FAILED);
        EXPECT_EQ(Count(), 1u);
        EXPECT_EQ(read(path + ".damaged"), c.file);
        ASSERT_EQ(AppReleaseAllForceValues(pApp_, 1), ERR_OK);
    }
    // Damaged again: the first copy stays, and the forces are stored over the file.
    write(path, cases[0].file);
    EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_FAILED);
    EXPECT_EQ(read(path + ".damaged"), cases[2].file);
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    EXPECT_EQ(File(), good);
}

// A full disk at the start refuses the copy of a damaged force file as it refuses every write.
// The file is not written over until its copy is made: a store fails (its force is not set), and
// once there is room the copy comes first.
TEST_F(PersistentForces, ADamagedFileWhoseCopyTheDiskRefusedIsNeverWrittenOverWithoutIt) {
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({9, 9, 9, 9});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    const Bytes good = File();
    const std::string path = FilePath();
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 1), ERR_OK);
    const Bytes damaged = Cat({good, Bytes(good.begin() + 8, good.end() - 10)});
    auto write = [&](const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    std::filesystem::remove(path + ".damaged");
    write(damaged);
    {
        velmora::test::FileFault full({"disk full", SYSFILE_STEP_OPEN, ERR_DISK_FULL}, ".damaged.tmp");
        EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_FAILED);
        EXPECT_EQ(Count(), 1u);
        EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
        AppForceValue other = Inline({1, 2, 3, 4});
        EXPECT_NE(AppAddForceValue(pApp_, &word, &other), ERR_OK);
        EXPECT_EQ(File(), damaged) << "written over without its copy";
    }
    AppForceValue other = Inline({1, 2, 3, 4});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &other), ERR_OK);
    auto kept = [&] {
        std::ifstream in(path + ".damaged", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(kept(), damaged);
    EXPECT_NE(File(), damaged);

    // A release of every force is never refused, and the forces must not come back: where the copy
    // cannot be made, the damaged file itself becomes the copy.
    ASSERT_EQ(AppReleaseAllForceValues(pApp_, 1), ERR_OK);
    std::filesystem::remove(path + ".damaged");
    write(damaged);
    velmora::test::FileFault full({"disk full", SYSFILE_STEP_OPEN, ERR_DISK_FULL}, ".damaged.tmp");
    EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_FAILED);
    EXPECT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(kept(), damaged);
}

// (The load with the boot project after a restart is tested end to end: tests/e2e/ForceE2ETest.cpp.)
TEST_F(PersistentForces, AFileThatCannotBeWrittenIsReportedAndTheOldOneStays) {
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({7, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    const std::string path = FilePath();
    ASSERT_FALSE(path.empty());
    const Bytes before = File();
    std::filesystem::create_symlink("/dev/full", path + ".tmp");
    AppForceVarRef bits = Range("TestAppBits", 4);
    AppForceValue bitsValue = Inline({1, 2, 3, 4});
    EXPECT_EQ(AppAddForceValue(pApp_, &bits, &bitsValue), ERR_DISK_FULL);
    EXPECT_EQ(Count(), 1u) << "the force is not made";
    EXPECT_EQ(File(), before);
    std::filesystem::remove(path + ".tmp");
    // Once the disk takes it again, the file follows the forces.
    ASSERT_EQ(AppAddForceValue(pApp_, &bits, &bitsValue), ERR_OK);
    EXPECT_EQ(File()[4], 2);
}

// A force, a release and a new value that the disk refuses are answered as failed and not made:
// the variable is forced exactly as the file says.
TEST_F(PersistentForces, AForceOrReleaseTheDiskRefusesIsNotMade) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    const Bytes text = At("TestAppText", 16);
    Bytes forced(16, 'Z'), other(16, 'Y');
    AppForceVarRef ref = Range("TestAppText", 16);
    AppForceValue value = Pointer(forced), otherValue = Pointer(other);
    for (const velmora::test::FileFaultCase& fault : velmora::test::WriteFaults()) {
        SCOPED_TRACE(fault.what);
        {
            velmora::test::FileFault failing(fault, fault.step == SYSFILE_STEP_RENAME ? "App1.frc" : "App1.frc.tmp");
            EXPECT_EQ(AppAddForceValue(pApp_, &ref, &value), fault.result);
        }
        EXPECT_EQ(Count(), 0u);
        EXPECT_EQ(OpState() & OS_FORCE_ACTIVE, 0u);
        EXPECT_TRUE(FilePath().empty());
        ASSERT_TRUE(CyclesPass());
        EXPECT_EQ(At("TestAppText", 16), text) << "the variable is not forced";
    }

    // With a second force, a release of the first writes the file (the last one would delete it).
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({7, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    ASSERT_EQ(AppAddForceValue(pApp_, &ref, &value), ERR_OK);
    ASSERT_TRUE(CyclesPass());
    const Bytes file = File();
    {
        velmora::test::FileFault failing(velmora::test::WriteFaults()[1], "App1.frc.tmp");
        EXPECT_EQ(AppReleaseForceValue(pApp_, &ref, 1), ERR_DISK_FULL);
        EXPECT_EQ(AppAddForceValue(pApp_, &ref, &otherValue), ERR_DISK_FULL);
        EXPECT_EQ(failing.hits(), 2);
    }
    EXPECT_EQ(Count(), 2u);
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(At("TestAppText", 16), forced) << "forced as before";
    EXPECT_EQ(File(), file);
    ASSERT_EQ(AppReleaseForceValue(pApp_, &ref, 1), ERR_OK);
    EXPECT_EQ(At("TestAppText", 16), text);
    EXPECT_EQ(File()[4], 1);
}

// A new force whose file write meets each failing step in turn: before the replace the file keeps
// the forces before and the force is not made; after it the file holds the new one, unconfirmed,
// and the force is made; the result and the log say which. The release of the last force whose
// file cannot be deleted is refused, release all says that the forces come back.
TEST_F(PersistentForces, EachFailingStepOfTheFileKeepsTheForcesBeforeOrSaysTheNewOnesAreUnconfirmed) {
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({7, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    struct Case {
        const char* what;
        RTS_UI32 step;
        const char* name;
        RTS_RESULT fault;
        bool written;
        const char* logged;
    };
    const char* const kept = "it keeps the forces before";
    const Case cases[] = {
        {"temporary file opened on a full disk", SYSFILE_STEP_OPEN, "App1.frc.tmp", ERR_DISK_FULL, false, kept},
        {"written to a full disk", SYSFILE_STEP_WRITE, "App1.frc.tmp", ERR_DISK_FULL, false, kept},
        {"flushed to a failing disk", SYSFILE_STEP_FLUSH, "App1.frc.tmp", ERR_FAILED, false, kept},
        {"replace refused", SYSFILE_STEP_RENAME, "App1.frc", ERR_FAILED, false, kept},
        // The file holds the new force: it is made, and the log says what a power loss may undo.
        {"directory not synced", SYSFILE_STEP_SYNC_DIRECTORY, "App1.frc", ERR_OK, true, "the disk did not confirm it"},
    };
    AppForceVarRef bits = Range("TestAppBits", 4);
    AppForceValue bitsValue = Inline({1, 2, 3, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = File();
        const size_t logged = cmplog::testing::CountLogged(CMPID_CmpAppForce, c.logged);
        {
            velmora::test::FileFault fault({c.what, c.step, c.fault == ERR_OK ? ERR_FAILED : c.fault}, c.name);
            EXPECT_EQ(AppAddForceValue(pApp_, &bits, &bitsValue), c.fault);
        }
        EXPECT_EQ(File() != before, c.written);
        EXPECT_FALSE(std::filesystem::exists(FilePath() + ".tmp"));
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpAppForce, c.logged), logged + 1);
        EXPECT_EQ(Count(), c.written ? 2u : 1u) << "the force is made when the file holds it";
        if (c.written) {
            ASSERT_EQ(AppReleaseForceValue(pApp_, &bits, 0), ERR_OK);
        }
    }

    // The last force released, its file not deleted: said, and the force stays with its file.
    // Release all does release (the exit and the reset use it), and says that the forces come back.
    {
        velmora::test::FileFault fault({"the file cannot be deleted", SYSFILE_STEP_DELETE, ERR_FAILED}, "App1.frc");
        EXPECT_EQ(AppReleaseForceValue(pApp_, &word, 0), ERR_FAILED);
        EXPECT_EQ(Count(), 1u);
        ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK) << "a file is still written in one step";
        EXPECT_EQ(AppReleaseAllForceValues(pApp_, 0), ERR_FAILED);
    }
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpAppForce, "its forces come back at the next start"), 2u);
    EXPECT_FALSE(FilePath().empty());
    EXPECT_EQ(Count(), 0u);
}

// Steps of the file layer and waits for the force files' lock, seen by the two tests below: the
// temporary force files opened, one thread held there (its list of forces taken) until it may go
// on, and deletions of "App1.frc".
struct Interleaving {
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id holdWriter;  // the thread held as it opens its temporary force file
    bool held = false;
    bool go = false;
    bool deleted = false;     // "App1.frc" was deleted
    bool waitsForLock = false;  // a thread is about to take the force files' lock
    int writes = 0;           // temporary force files opened
    template <typename Pred>
    bool Await(Pred pred) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), pred);
    }
    void Set(bool Interleaving::*flag) {
        std::lock_guard<std::mutex> guard(lock);
        this->*flag = true;
        changed.notify_all();
    }
    int Writes() {
        std::lock_guard<std::mutex> guard(lock);
        return writes;
    }
};
Interleaving* g_interleaving = nullptr;

bool EndsWith(const char* pszPath, const std::string& end) {
    const std::string path = pszPath != nullptr ? pszPath : "";
    return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
}

RTS_RESULT OnFileStep(RTS_UI32 ulStep, const char* pszHostPath) {
    Interleaving& i = *g_interleaving;
    if (ulStep == SYSFILE_STEP_OPEN && EndsWith(pszHostPath, "App1.frc.tmp")) {
        {
            std::lock_guard<std::mutex> guard(i.lock);
            ++i.writes;
        }
        if (std::this_thread::get_id() == i.holdWriter) {
            i.Set(&Interleaving::held);
            i.Await([&] { return i.go; });
        }
    } else if (ulStep == SYSFILE_STEP_DELETE && EndsWith(pszHostPath, "App1.frc")) {
        i.Set(&Interleaving::deleted);
    }
    return ERR_OK;
}

void OnLockWait() { g_interleaving->Set(&Interleaving::waitsForLock); }

class ForceFileSteps {
public:
    explicit ForceFileSteps(Interleaving* pInterleaving) {
        g_interleaving = pInterleaving;
        SysFileSetFaultHookForTest(&OnFileStep);
    }
    ~ForceFileSteps() {
        appforce::testing::SetLockHook(nullptr);
        SysFileSetFaultHookForTest(nullptr);
        g_interleaving = nullptr;
    }
};

// A release of all forces while a new force is being stored (its file about to be written from the
// list as the store found it): the release waits for the store, so the file it deletes is the last
// one written and no released force comes back from it at the next start.
TEST_F(PersistentForces, AReleaseOfAllWhileAForceIsStoredLeavesNoForceInTheFile) {
    AppForceVarRef word = Range("TestAppChecksum", 4), bits = Range("TestAppBits", 4);
    AppForceVarRef text = Range("TestAppText", 16);
    AppForceValue wordValue = Inline({7, 0, 0, 0}), bitsValue = Inline({1, 2, 3, 4});
    const Bytes forced(16, 'Z');
    AppForceValue textValue = Pointer(forced);
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    ASSERT_EQ(AppAddForceValue(pApp_, &bits, &bitsValue), ERR_OK);

    Interleaving interleaving;
    ForceFileSteps steps(&interleaving);
    RTS_RESULT added = ERR_FAILED;
    std::thread store([&] {
        {
            std::lock_guard<std::mutex> guard(interleaving.lock);
            interleaving.holdWriter = std::this_thread::get_id();
        }
        added = AppAddForceValue(pApp_, &text, &textValue);
    });
    ASSERT_TRUE(interleaving.Await([&] { return interleaving.held; }));
    // The release comes while the store writes; it goes on once it waits for the store's lock (or,
    // were it not to wait, once it deleted the file), and so does the store.
    appforce::testing::SetLockHook(&OnLockWait);
    RTS_RESULT released = ERR_FAILED;
    std::thread release([&] { released = AppReleaseAllForceValues(pApp_, 0); });
    ASSERT_TRUE(interleaving.Await([&] { return interleaving.waitsForLock || interleaving.deleted; }));
    interleaving.Set(&Interleaving::go);
    store.join();
    release.join();
    EXPECT_EQ(added, ERR_OK);
    EXPECT_EQ(released, ERR_OK);
    EXPECT_EQ(Count(), 0u);
    EXPECT_TRUE(FilePath().empty()) << "the file holds " << (File().size() > 4 ? File()[4] : 0) << " forces";
    EXPECT_EQ(AppLoadPersistentForce(pApp_), ERR_NO_OBJECT);
    EXPECT_EQ(Count(), 0u);
}

// A property force released while its setter runs in a cycle of MainTask: the release writes the
// file without it, and the cycle that frees the entry afterwards neither writes the file nor waits
// for the force files' lock (held here by the test meanwhile).
// Lives as long as the tasks that may call the setter.
Interleaving g_setter;
void HoldingSetter(void*) {
    const IecTask* task = IecTaskGetCurrent(nullptr);
    const bool main = task != nullptr && task != RTS_INVALID_HANDLE && task->pDesc != nullptr &&
                      std::string(task->pDesc->pszName) == "MainTask";
    if (!main) return;
    {
        std::lock_guard<std::mutex> guard(g_setter.lock);
        if (g_setter.held) return;
        g_setter.held = true;
        g_setter.changed.notify_all();
    }
    g_setter.Await([] { return g_setter.go; });
}
void PlainGetter(void*) {}

TEST_F(PersistentForces, APropertyReleasedWhileItsSetterRunsIsFreedByTheCycleWithoutTheFile) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({7, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    // The getter and the setter are the test's, their cells in the application's data.
    AppForceVarRef property = Property(&PlainGetter, &HoldingSetter);
    AppForceValue propertyValue = Inline({5, 0, 0, 0});

    Interleaving& held = g_setter;
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.held = held.go = false;
    }
    // MainTask is never left waiting in the setter, whatever happens here.
    const std::unique_ptr<Interleaving, void (*)(Interleaving*)> release(&held, [](Interleaving* i) {
        i->Set(&Interleaving::go);
    });
    ASSERT_EQ(AppAddForceValue(pApp_, &property, &propertyValue), ERR_OK);
    ASSERT_TRUE(held.Await([&] { return held.held; }));
    EXPECT_EQ(AppReleaseForceValue(pApp_, &property, 0), ERR_PENDING) << "the cycle holds the entry";
    const Bytes withoutIt = File();
    ASSERT_EQ(withoutIt.size(), 68u) << "the file holds the other force only";
    Interleaving steps;
    ForceFileSteps watching(&steps);
    {
        const std::unique_lock<std::mutex> fileLock = appforce::LockForceFile();
        held.Set(&Interleaving::go);
        EXPECT_TRUE(CyclesPass()) << "MainTask's cycles go on while the force files' lock is held";
    }
    ASSERT_TRUE(CyclesPass());
    EXPECT_EQ(steps.Writes(), 0) << "a cycle wrote the force file";
    EXPECT_EQ(File(), withoutIt);
    EXPECT_EQ(Count(), 1u);
}

// --- the services ---------------------------------------------------------------------------

struct Child {
    RTS_UI32 id;
    Bytes content;
};

Bytes Group(const std::vector<Child>& children) {
    Bytes buffer(8192);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
    for (const Child& c : children) {
        BTagWriteSingleTag(&w, c.id, BTAG_ALIGN_4_0, 0, c.content.data(), static_cast<RTS_UI32>(c.content.size()));
    }
    BTagWriterEndTag(&w, 0x81);
    RTS_UI32 size = 0;
    BTagWriterFinish(&w, nullptr, &size);
    buffer.resize(size);
    return buffer;
}

// The data tags of a reply in order, nested ones included.
std::vector<std::pair<RTS_UI32, Bytes>> Tags(const Bytes& reply) {
    std::vector<std::pair<RTS_UI32, Bytes>> tags;
    if (reply.empty()) return tags;
    BTagReader r;
    Bytes copy = reply;
    BTagReaderInit(&r, copy.data(), static_cast<RTS_UI32>(copy.size()));
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI8* c = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); c != nullptr && result == ERR_OK;
         c = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
        tags.emplace_back(id, Bytes(c, c + size));
    }
    return tags;
}

class Services : public Forces {
protected:
    Bytes Call(RTS_UI16 serviceId, const Bytes& request, RTS_UI32 replySize = 4096, RTS_RESULT* pResult = nullptr) {
        ServiceHeader header{};
        header.ServiceGroup = SRVGROUP_FORCE;
        header.ServiceId = serviceId;
        header.ContentSize = static_cast<RTS_UI32>(request.size());
        Bytes content = request;
        Bytes reply(replySize);
        DataUnit unit{reply.data(), static_cast<RTS_UI32>(reply.size())};
        const RTS_RESULT result =
            AppForceServiceHandler2(0, &header, content.data(), static_cast<RTS_UI32>(content.size()), &unit);
        if (pResult != nullptr) *pResult = result;
        reply.resize(result == ERR_OK ? unit.ulCount : 0);
        return reply;
    }
    Bytes ReadRequest(RTS_UI32 firstIndex, bool staleGuid = false) const {
        RTS_GUID guid{};
        AppGetDataGuid(pApp_, &guid);
        Bytes g(reinterpret_cast<const RTS_UI8*>(&guid), reinterpret_cast<const RTS_UI8*>(&guid) + sizeof(guid));
        if (staleGuid) g[0] ^= 0xFF;
        return Group({{0x11, Cat({U32(kSession), g, U32(firstIndex)})}});
    }
};

TEST_F(Services, ReadListsTheForcesWithPagingAndAGuidCheck) {
    AppForceVarRef bit = Range("TestAppBits", 1);
    bit.Kind = APP_FORCE_KIND_BIT;
    bit.Bit = 5;
    AppForceValue on = Inline({1});
    ASSERT_EQ(AppAddForceValue(pApp_, &bit, &on), ERR_OK);
    auto tags = Tags(Call(SRV_FORCE_READ, ReadRequest(0)));
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].first, 0x18u);
    EXPECT_EQ(tags[0].second, Cat({U16(1), U16(bit.Area), U32(bit.Offset), U16(1), Bytes{5, 5, 1}, Bytes(3, 0)}));
    EXPECT_EQ(tags[1].first, 0x11u);
    EXPECT_EQ(tags[1].second, Cat({U16(bit.Area), U32(bit.Offset * 8 + 5), U16(0)}));
    EXPECT_EQ(tags[2], (std::pair<RTS_UI32, Bytes>{1, U16(0)}));

    // FirstIndex at the number of forces: only the result; a stale GUID: 1283 and nothing else.
    EXPECT_EQ(Tags(Call(SRV_FORCE_READ, ReadRequest(1))), (std::vector<std::pair<RTS_UI32, Bytes>>{{1, U16(0)}}));
    EXPECT_EQ(Tags(Call(SRV_FORCE_READ, ReadRequest(0, true))),
              (std::vector<std::pair<RTS_UI32, Bytes>>{{1, U16(APPFORCE_READ_GUID_MISMATCH)}}));
    // A request too short for GUID and index is refused the same way, never read beyond.
    EXPECT_EQ(Tags(Call(SRV_FORCE_READ, Group({{0x11, U32(kSession)}}))),
              (std::vector<std::pair<RTS_UI32, Bytes>>{{1, U16(APPFORCE_READ_GUID_MISMATCH)}}));

    // Ten byte forces of 8 bytes in a small reply: complete entries, then 771 to go on.
    for (RTS_UI32 i = 0; i < 10; ++i) {
        AppForceVarRef r = Range("TestAppText", 1, i);
        AppForceValue v = Inline({static_cast<RTS_UI8>(i)});
        ASSERT_EQ(AppAddForceValue(pApp_, &r, &v), ERR_OK);
    }
    tags = Tags(Call(SRV_FORCE_READ, ReadRequest(0), 80));
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back(), (std::pair<RTS_UI32, Bytes>{1, U16(APPFORCE_READ_BUFFER_FULL)}));
    const size_t got = tags.size() - 1;
    EXPECT_GT(got, 0u);
    for (size_t i = 0; i < got; ++i) EXPECT_EQ(tags[i].second.size(), 12u) << "never half an entry";
    // Newest first: the entry of offset 9 leads.
    EXPECT_EQ(tags[0].second, Cat({U16(bit.Area), U32(Range("TestAppText", 1, 9).Offset), U16(1), Bytes{9, 0, 0, 0}}));

    // Whatever the room, from the smallest reply that holds the reply tag and the result, the
    // reply ends with its result: an entry that leaves no room for it is dropped like one that
    // does not fit.
    for (RTS_UI32 size = 28; size <= 200; ++size) {
        tags = Tags(Call(SRV_FORCE_READ, ReadRequest(0), size));
        ASSERT_FALSE(tags.empty()) << "reply of " << size << " bytes";
        EXPECT_EQ(tags.back().first, 1u) << "reply of " << size << " bytes";
    }
}

TEST_F(Services, ReleaseAllAndTheServiceIdsOfTheGroup) {
    // Without forces: release answers 0 and read answers 2.
    EXPECT_EQ(Tags(Call(SRV_FORCE_RELEASE_ALL, Group({{0x11, U32(kSession)}}))),
              (std::vector<std::pair<RTS_UI32, Bytes>>{{0, U16(0)}}));
    EXPECT_EQ(Tags(Call(SRV_FORCE_READ, ReadRequest(0))),
              (std::vector<std::pair<RTS_UI32, Bytes>>{{1, U16(APPFORCE_READ_NO_FORCES)}}));
    AppForceVarRef r = Range("TestAppText", 2);
    AppForceValue v = Inline({'x', 'y'});
    ASSERT_EQ(AppAddForceValue(pApp_, &r, &v), ERR_OK);
    EXPECT_EQ(Tags(Call(SRV_FORCE_RELEASE_ALL, Group({{0x11, U32(kSession)}}))),
              (std::vector<std::pair<RTS_UI32, Bytes>>{{0, U16(0)}}));
    EXPECT_EQ(Count(), 0u);
    // An unknown session: the application service's error block only.
    auto tags = Tags(Call(SRV_FORCE_RELEASE_ALL, Group({{0x11, U32(kSession + 1)}})));
    for (const auto& t : tags) EXPECT_NE(t.first, 0u);
    // Other ids are not served here; a request shorter than its header says is refused.
    RTS_RESULT result = ERR_OK;
    Call(3, {}, 64, &result);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    ServiceHeader header{};
    header.ServiceId = SRV_FORCE_READ;
    header.ContentSize = 100;
    Bytes reply(64);
    DataUnit unit{reply.data(), 64};
    RTS_UI8 content[8] = {};
    EXPECT_EQ(AppForceServiceHandler2(0, &header, content, sizeof(content), &unit), ERR_PARAMETER);
}

}  // namespace

namespace {

// Two tasks apply the forces of App1 and stand in the setter of one property force when that
// force is released (pending: both hold it) and the force after it is released and freed, and
// App2 takes the freed entry for a force of its own. The walk that goes on from the released
// property entry must not follow its old link into App2's list and write App2's forced value
// into App1.
struct HeldSetters {
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool go = false;
};
HeldSetters g_held;
void SetterThatHoldsEveryTask(void*) {
    std::unique_lock<std::mutex> guard(g_held.lock);
    ++g_held.held;
    g_held.changed.notify_all();
    g_held.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_held.go; });
}
void GetterThatReturns(void*) {}

TEST_F(Forces, AWalkHeldInAPropertyGoesNoFurtherThanItsListAfterTheRelease) {
    auto app2 = runtime_->LoadTestApp("App2", {});
    ASSERT_NE(app2, nullptr) << runtime_->Error();
    // App1: a word, then the property (walked first, newest first).
    AppForceVarRef word = Range("TestAppChecksum", 4);
    AppForceValue wordValue = Inline({1, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &word, &wordValue), ERR_OK);
    AppForceVarRef property = Property(&GetterThatReturns, &SetterThatHoldsEveryTask);
    AppForceValue propertyValue = Inline({5, 0, 0, 0});
    ASSERT_EQ(AppAddForceValue(pApp_, &property, &propertyValue), ERR_OK);
    const RTS_UI32 before = app_->Read<RTS_UI32>("TestAppChecksum");

    {
        std::lock_guard<std::mutex> guard(g_held.lock);
        g_held.held = 0;
        g_held.go = false;
    }
    // The application stands: two threads run the slot of two of its tasks, as their cycles do.
    auto runSlot = [](const char* task) {
        sysrtscycle_struct slots{APPFORCE_SLOT_INPUTS, APPFORCE_SLOT_INPUTS, {}, {}};
        strcpy(slots.szTaskName, task);
        strcpy(slots.szAppName, "App1");
        __sys__rts__cycle(&slots);
    };
    std::thread first(runSlot, "MainTask");
    std::thread second(runSlot, "SlowTask");
    const auto letGo = [&] {
        {
            std::lock_guard<std::mutex> guard(g_held.lock);
            g_held.go = true;
        }
        g_held.changed.notify_all();
        first.join();
        second.join();
    };
    {
        std::unique_lock<std::mutex> guard(g_held.lock);
        if (!g_held.changed.wait_for(guard, std::chrono::seconds(30), [] { return g_held.held >= 2; })) {
            guard.unlock();
            letGo();
            FAIL() << "the two slots did not reach the setter";
        }
    }
    EXPECT_EQ(AppReleaseForceValue(pApp_, &property, 0), ERR_PENDING);
    EXPECT_EQ(AppReleaseForceValue(pApp_, &word, 0), ERR_OK);
    // App2 forces its own word with the entry App1 gave back.
    AppForceVarRef word2 = Range("TestAppChecksum", 4);
    AppForceValue value2 = Inline({0x5A, 0x5A, 0x5A, 0x5A});
    ASSERT_EQ(AppAddForceValue(app2->Record(), &word2, &value2), ERR_OK);
    letGo();
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppChecksum"), before) << "App2's force was written into App1";
    EXPECT_EQ(AppReleaseAllForceValues(app2->Record(), 0), ERR_OK);
}

}  // namespace
