// The packed test application, loaded from its download requests at two places in the low
// 4 GiB and entered as the runtime enters it (SysCpuCallIecFuncWithParams): relocation, code
// and data initialisation, task setup and task cycles behave the same wherever it lies, also
// when the code was linked for other starts or is moved after a first relocation, and with
// every breakpoint site patched.
#include "DownloadReader.h"
#include "IecApp.h"
#include "IecIoStandIns.h"
#include "IecPack.h"
#include "PalMem.h"
#include "SysCpuHandlingItf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

using namespace velmora::test;
using namespace iecapptest;

namespace {

// --- the runtime functions the application links -------------------------------------------------

struct Calls {
    std::vector<std::pair<RTS_I32, RTS_I32>> slotRanges;
    std::vector<void*> slotTasks;
    int inputs = 0;
    int outputs = 0;
    int setups = 0;
    std::string setupApplication;
    std::vector<IecTaskDesc*> descs;
};
Calls g_calls;

constexpr RTS_UI32 kInputResult = 0x11;
constexpr RTS_UI32 kOutputResult = 0x22;

void FakeSetupTasks(void* p) {
    const auto* list = static_cast<const IecTaskList*>(p);
    ++g_calls.setups;
    g_calls.setupApplication = list->pszApplication != nullptr ? list->pszApplication : "";
    g_calls.descs.assign(list->ppTaskDesc, list->ppTaskDesc + std::max<int>(list->NumTasks, 0));
}
void FakeRtsCycle2(void* p) {
    const auto* slots = static_cast<const sysrtscycle2_struct*>(p);
    g_calls.slotRanges.emplace_back(slots->SlotFrom, slots->SlotTo);
    g_calls.slotTasks.push_back(slots->hTask);
}
void FakeReadInputs(void* p) {
    ++g_calls.inputs;
    static_cast<RTS_UI32*>(p)[2] = kInputResult;  // {void* pTaskMap; u32 Result}
}
void FakeWriteOutputs(void* p) {
    ++g_calls.outputs;
    static_cast<RTS_UI32*>(p)[2] = kOutputResult;
}

// The symbol configuration's registration: answered, nothing kept.
void FakeRegisterSymbols(void* p) {
    auto* reg = static_cast<iecvaraccregisterinstancebase_struct*>(p);
    if (reg->pResult != nullptr) *reg->pResult = ERR_OK;
    reg->hInterface = reg->pItf;
}
void FakeUnregisterSymbols(void* p) { static_cast<iecvaraccunregisterinstance_struct*>(p)->Result = ERR_OK; }

// The trace manager is not here: its functions leave the results the application preset (its
// steps fail, and it runs without its trace).
void NoTraceManager(void*) {}

// Nor is the application manager: the application never asks it here.
void NoApplicationManager(void*) {}

IEC_FUNCTION Lookup(const std::string& name) {
    if (name.starts_with("tracemgr")) return NoTraceManager;
    if (name.starts_with("app")) return NoApplicationManager;
    static const std::map<std::string, IEC_FUNCTION> table = {{"__sys__setup__tasks", FakeSetupTasks},
                                                             {"__sys__rts__cycle__2", FakeRtsCycle2},
                                                             {"iomgrreadinputs", FakeReadInputs},
                                                             {"iomgrwriteoutputs", FakeWriteOutputs},
                                                             {"iecvaraccregisterinstancebase", FakeRegisterSymbols},
                                                             {"iecvaraccunregisterinstance", FakeUnregisterSymbols}};
    const auto it = table.find(name);
    if (it != table.end()) return it->second;
    const auto io = IecIoStandIns().find(name);
    return io == IecIoStandIns().end() ? IecVisuAbsentStandIn(name) : io->second;
}

RTS_RESULT Call(IEC_FUNCTION f, void* record, RTS_UI32 size) {
    return SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(f), record, size);
}

// --- a loader doing what the application manager does with the requests --------------------------

class LoadedApp {
public:
    // Areas are allocated in the given order, so that two loads differ in the areas' distances.
    LoadedApp(const ParsedDownload& d, bool reverseOrder) : d_(d) {
        std::vector<ParsedDownload::AreaDesc> order = d.areas;
        if (reverseOrder) std::reverse(order.begin(), order.end());
        for (const auto& a : order) {
            areas_[a.area] = pal::CodeAlloc(a.size, pal::CodeAccess::ReadWriteExecute);
            sizes_[a.area] = a.size;
        }
        for (const auto& c : d.chunks) {
            EXPECT_LE(c.at.offset + c.data.size(), sizes_[c.at.area]);
            memcpy(At(c.at), c.data.data(), c.data.size());
        }
        for (const auto& e : d.externals) {
            const IEC_FUNCTION f = Lookup(e.name);
            EXPECT_NE(f, nullptr) << e.name;
            memcpy(At(e.slot), &f, sizeof(f));  // slots are pointer-sized
        }
    }
    ~LoadedApp() {
        for (void* a : areas_) {
            if (a != nullptr) pal::CodeFree(a);
        }
    }
    LoadedApp(const LoadedApp&) = delete;
    LoadedApp& operator=(const LoadedApp&) = delete;

    RTS_UI8* At(Location l) const { return static_cast<RTS_UI8*>(areas_[l.area]) + l.offset; }
    RTS_UI8* Area(RTS_UI16 index) const { return static_cast<RTS_UI8*>(areas_[index]); }
    Location Init(RTS_UI32 tag) const { return d_.locations.at(tag); }

    // linked: the starts the code was linked (or last relocated) for; null for starts 0.
    RTS_RESULT Relocate(const uintptr_t* linked) {
        uintptr_t starts[IEC_NUM_AREAS] = {};
        uintptr_t delta[IEC_NUM_AREAS] = {};
        for (int i = 0; i < IEC_NUM_AREAS; ++i) {
            starts[i] = reinterpret_cast<uintptr_t>(areas_[i]);
            delta[i] = linked != nullptr ? starts[i] - linked[i] : starts[i];
        }
        AppRelocationParams params{reinterpret_cast<void* const*>(starts), APP_RELOCATION_VERSION,
                                   linked != nullptr ? delta : starts, 0};
        return Call(reinterpret_cast<IEC_FUNCTION>(At(Init(download::kInitRelocate))), &params, sizeof(params));
    }

    // The code initialisation of a download after relocation.
    void Initialise(bool initRetains) {
        ASSERT_EQ(Call(reinterpret_cast<IEC_FUNCTION>(At(Init(download::kInitCodeInit))), nullptr, 0), ERR_OK);
        AppGlobalInitParams init{static_cast<uint8_t>(initRetains ? 1 : 0), {}};
        ASSERT_EQ(Call(Cell(download::kInitGlobalInit), &init, sizeof(init)), ERR_OK);
        const RTS_UI16 version[4] = {APP_RUNTIME_VERSION_0, APP_RUNTIME_VERSION_1, APP_RUNTIME_VERSION_2,
                                     APP_RUNTIME_VERSION_3};
        memcpy(At(Init(download::kInitRuntimeVersion)), version, sizeof(version));
        ASSERT_EQ(Call(Cell(download::kInitDownloadPou), nullptr, 0), ERR_OK);
    }

    IEC_FUNCTION Cell(RTS_UI32 tag) const {
        IEC_FUNCTION f = nullptr;
        memcpy(&f, At(Init(tag)), sizeof(f));
        return f;
    }

    // Runs cycles of a task the way the task cycle calls its code.
    void RunTask(IecTaskDesc* desc, int cycles) {
        for (int i = 0; i < cycles; ++i) {
            IecTaskCodeParams params{desc, &appHandle_, &taskHandle_, 0};
            ASSERT_EQ(Call(*desc->pfCode, &params, sizeof(params)), ERR_OK);
        }
    }
    void* TaskHandle() { return &taskHandle_; }

    bool Contains(RTS_UI16 area, const void* p) const {
        const auto* b = static_cast<const RTS_UI8*>(areas_[area]);
        return p >= b && p < b + sizes_[area];
    }

private:
    const ParsedDownload& d_;
    void* areas_[IEC_NUM_AREAS] = {};
    RTS_UI32 sizes_[IEC_NUM_AREAS] = {};
    int appHandle_ = 0;
    int taskHandle_ = 0;
};

// What a load shows, free of where it lies.
struct Observed {
    std::string setupApplication;
    int setups = 0;
    std::vector<std::tuple<std::string, int, int, RTS_UI32, RTS_UI32, std::ptrdiff_t, RTS_UI16>> tasks;
    std::vector<std::pair<RTS_I32, RTS_I32>> slotRanges;
    bool slotTasksAreOurs = true;
    int inputs = 0, outputs = 0;
    std::vector<RTS_UI32> counters;
    std::vector<RTS_UI16> runtimeVersion;

    bool operator==(const Observed&) const = default;
};

class TestAppRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls = {};
        ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), {.name = "RunApp"}, &app_, &error_)) << error_;
        download_ = ParseDownload(IecDownloadRequests(app_, {}));
        ASSERT_EQ(download_.error, "");
    }

    RTS_UI32 U32(const LoadedApp& loaded, const char* symbol) const {
        RTS_UI32 v = 0;
        memcpy(&v, loaded.At(*app_.Symbol(symbol)), sizeof(v));
        return v;
    }

    // Initialises a loaded application, runs MainTask 5 and SlowTask 2 cycles, and reports.
    Observed Exercise(LoadedApp& loaded) {
        g_calls = {};
        loaded.Initialise(true);
        Observed o;
        o.setups = g_calls.setups;
        o.setupApplication = g_calls.setupApplication;
        for (IecTaskDesc* desc : g_calls.descs) {
            EXPECT_TRUE(loaded.Contains(kIecDataArea, desc)) << "descriptions stay in the data area";
            EXPECT_TRUE(loaded.Contains(kIecDataArea, desc->pfCode)) << "the code cell lies in the data area";
            const auto* code = reinterpret_cast<const RTS_UI8*>(*desc->pfCode);
            EXPECT_TRUE(loaded.Contains(kIecCodeArea, code));
            o.tasks.emplace_back(desc->pszName, desc->Priority, desc->Kind, desc->Interval, desc->Version,
                                 code - loaded.Area(kIecCodeArea), desc->NumJitterDistributions);
        }
        if (g_calls.descs.size() != 3) return o;
        loaded.RunTask(g_calls.descs[0], 5);
        loaded.RunTask(g_calls.descs[1], 2);
        o.slotRanges = g_calls.slotRanges;
        for (void* t : g_calls.slotTasks) o.slotTasksAreOurs &= t == loaded.TaskHandle();
        o.inputs = g_calls.inputs;
        o.outputs = g_calls.outputs;
        for (const char* name : {"TestAppCodeInitCalls", "TestAppGlobalInitCalls", "TestAppDownloadCalls",
                                 "TestAppMainCycles", "TestAppSlowCycles", "TestAppMainRetainCycles", "TestAppChecksum",
                                 "TestAppLastInputResult", "TestAppLastOutputResult"}) {
            o.counters.push_back(U32(loaded, name));
        }
        const RTS_UI8* version = loaded.At(*app_.runtimeVersion);
        for (int i = 0; i < 4; ++i) o.runtimeVersion.push_back(static_cast<RTS_UI16>(version[2 * i] | version[2 * i + 1] << 8));
        return o;
    }

    IecPackedApp app_;
    std::string error_;
    ParsedDownload download_;
};

TEST_F(TestAppRun, BehavesTheSameAtTwoPlaces) {
    LoadedApp first(download_, false);
    LoadedApp second(download_, true);
    ASSERT_NE(first.Area(kIecCodeArea), second.Area(kIecCodeArea));
    ASSERT_NE(first.Area(kIecDataArea) - first.Area(kIecCodeArea), second.Area(kIecDataArea) - second.Area(kIecCodeArea))
        << "the areas must move against each other, not only together";

    ASSERT_EQ(first.Relocate(nullptr), ERR_OK);
    const Observed a = Exercise(first);
    ASSERT_EQ(second.Relocate(nullptr), ERR_OK);
    const Observed b = Exercise(second);
    EXPECT_EQ(a, b);

    // And what it shows is what the application does.
    EXPECT_EQ(a.setups, 1);
    EXPECT_EQ(a.setupApplication, "RunApp");
    ASSERT_EQ(a.tasks.size(), 3u);
    EXPECT_EQ(std::get<0>(a.tasks[0]), "MainTask");
    EXPECT_EQ(std::get<1>(a.tasks[0]), 1);
    EXPECT_EQ(std::get<3>(a.tasks[0]), 1000u);
    EXPECT_EQ(std::get<6>(a.tasks[0]), 4);
    EXPECT_EQ(std::get<0>(a.tasks[1]), "SlowTask");
    EXPECT_EQ(std::get<3>(a.tasks[1]), 10000u);
    EXPECT_EQ(std::get<0>(a.tasks[2]), "VisuTask");
    EXPECT_EQ(std::get<3>(a.tasks[2]), 50000u);
    EXPECT_EQ(std::get<5>(a.tasks[0]), static_cast<std::ptrdiff_t>(app_.Symbol("MainTask")->offset));
    // Four slot ranges per MainTask cycle, bracketing the inputs (50, 15000) and outputs (45000, 75000).
    ASSERT_EQ(a.slotRanges.size(), 20u);
    const std::vector<std::pair<RTS_I32, RTS_I32>> cycle = {{0, 50}, {51, 15000}, {15001, 45000}, {45001, 75000}};
    EXPECT_EQ(std::vector(a.slotRanges.begin(), a.slotRanges.begin() + 4), cycle);
    EXPECT_TRUE(a.slotTasksAreOurs);
    EXPECT_EQ(a.inputs, 5);
    EXPECT_EQ(a.outputs, 5);
    // CodeInit, GlobalInit, DownloadPOU once; 5 and 2 cycles; the retain counter; the I/O results.
    EXPECT_EQ(std::vector(a.counters.begin(), a.counters.begin() + 6), (std::vector<RTS_UI32>{1, 1, 1, 5, 2, 5}));
    EXPECT_EQ(a.counters[7], kInputResult);
    EXPECT_EQ(a.counters[8], kOutputResult);
    EXPECT_EQ(a.runtimeVersion, (std::vector<RTS_UI16>{3, 5, 15, 10}));
}

TEST_F(TestAppRun, LinkedStartsAndARelocatedImageMoveByTheDifference) {
    LoadedApp plain(download_, false);
    ASSERT_EQ(plain.Relocate(nullptr), ERR_OK);
    const Observed expected = Exercise(plain);

    // Linked for other starts: the download carries them, the relocator moves by the difference.
    IecPackedApp linked;
    IecPackOptions options{.name = "RunApp"};
    options.linkBases = {0x10000000, 0x20000000, 0x30000000};
    ASSERT_TRUE(IecPackObjectFile(IecTestAppObject(), options, &linked, &error_)) << error_;
    const ParsedDownload linkedDownload = ParseDownload(IecDownloadRequests(linked, {}));
    ASSERT_EQ(linkedDownload.error, "");
    ASSERT_EQ(linkedDownload.linkedAreas.size(), 10u);
    uintptr_t starts[IEC_NUM_AREAS] = {};
    for (int i = 0; i < IEC_NUM_AREAS; ++i) starts[i] = linkedDownload.linkedAreas[i];
    LoadedApp fromLinked(linkedDownload, true);
    ASSERT_EQ(fromLinked.Relocate(starts), ERR_OK);
    EXPECT_EQ(Exercise(fromLinked), expected);

    // Already relocated code copied elsewhere (a boot project written from memory records the
    // current starts): relocating by the difference gives the same application again.
    LoadedApp moved(download_, true);
    uintptr_t firstStarts[IEC_NUM_AREAS] = {};
    {
        LoadedApp original(download_, false);
        ASSERT_EQ(original.Relocate(nullptr), ERR_OK);
        for (const auto& area : download_.areas) {
            firstStarts[area.area] = reinterpret_cast<uintptr_t>(original.Area(area.area));
            memcpy(moved.Area(area.area), original.Area(area.area), area.size);
        }
    }
    ASSERT_EQ(moved.Relocate(firstStarts), ERR_OK);
    EXPECT_EQ(Exercise(moved), expected);
}

TEST_F(TestAppRun, RunsWithEveryBreakpointSitePatched) {
    LoadedApp plain(download_, false);
    ASSERT_EQ(plain.Relocate(nullptr), ERR_OK);
    const Observed expected = Exercise(plain);

    LoadedApp patched(download_, true);
    ASSERT_EQ(patched.Relocate(nullptr), ERR_OK);
    // At the area start, in the reserve: count in the reserve's second word and return.
    RTS_UI8* code = patched.Area(kIecCodeArea);
    const RTS_UI8 stub[8] = {0x48, 0xFF, 0x05, 0x01, 0x00, 0x00, 0x00, 0xC3};  // incq 1(%rip); ret
    ASSERT_TRUE(std::all_of(code, code + IEC_CODE_RESERVE, [](RTS_UI8 b) { return b == 0; }));
    memcpy(code, stub, sizeof(stub));
    ASSERT_EQ(app_.breakpointSites.size(), 4u);
    for (RTS_UI32 site : app_.breakpointSites) {
        const RTS_I32 rel = -static_cast<RTS_I32>(site + IEC_BP_SITE_SIZE);  // call to the area start
        code[site] = 0xE8;
        memcpy(code + site + 1, &rel, sizeof(rel));
    }
    pal::FlushInstructionCache(code, 4096);

    EXPECT_EQ(Exercise(patched), expected);
    uint64_t hits = 0;
    memcpy(&hits, code + 8, sizeof(hits));
    EXPECT_EQ(hits, 5u * 3 + 2) << "three sites per MainTask cycle, one per SlowTask cycle";
}

TEST_F(TestAppRun, RelocationThatNoLongerFitsStopsWithAnInvalidInstruction) {
    // Data moved beyond 4 GiB: its absolute addresses cannot be written; the relocator traps
    // (the runtime reports that as an exception of Relocate) instead of running on.
    EXPECT_EXIT(
        {
            LoadedApp loaded(download_, false);
            uintptr_t linked[IEC_NUM_AREAS] = {};
            linked[kIecDataArea] = reinterpret_cast<uintptr_t>(loaded.Area(kIecDataArea)) - (uintptr_t{1} << 32);
            loaded.Relocate(linked);
            exit(0);
        },
        ::testing::KilledBySignal(SIGILL), "");
}

}  // namespace
