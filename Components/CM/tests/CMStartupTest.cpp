/*
 * Runs the component manager's start sequence with test components and checks their order in the
 * list, the order of their init hooks, and what a failing entry, import or hook leads to. The
 * StartupTest fixture prepares five components whose name, id or flag decides their place; a test
 * changes their results or callbacks before calling Start and then compares the trace, states and
 * log with kFullStart. A start may also stop after CH_INIT and be completed by CMInitEnd. The last
 * test feeds altered size and layout tables to the basic checks without starting the manager.
 */
#include "CMBasicChecks.h"
#include "CMTestSupport.h"

#include <algorithm>

using namespace cmtest;

namespace {

// The hooks that a healthy component receives during an undisturbed start, in order. CH_SAFE_MODE
// is absent because it comes only after a failure.
constexpr RTS_UI32 kFullStart[] = {CH_PREINIT, CH_PREINIT2, CH_INIT,       CH_INIT2,      CH_INIT201,
                                   CH_INIT3,   CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};

// Returns a new vector each time, so a test can insert an extra hook into its own copy.
std::vector<RTS_UI32> FullStart() { return {std::begin(kFullStart), std::end(kFullStart)}; }

// Alpha and Delta plain, SysBeta by name and Gamma by flag system components, CmpLog a core one.
class StartupTest : public CMTest {
protected:
    // The table order differs from the expected list order on purpose: CmpLog is added last but
    // must be listed first. Within a group the table order is kept, so SysBeta stays before Gamma
    // and Alpha before Delta.
    void SetUp() override {
        CMTest::SetUp();
        Cmp(1).name = "Alpha";
        Cmp(2).name = "SysBeta";
        Cmp(3).name = "Gamma";
        Cmp(4).name = "Delta";
        Cmp(5).name = "CmpLog";
        Cmp(5).cmpId = 19;
        table_.Add(1).Add(2).Add(3, 1).Add(4).Add(5);
    }
    Table table_;
    const std::vector<std::string> order_{"CmpLog", "SysBeta", "Gamma", "Alpha", "Delta"};
};

TEST_F(StartupTest, ListsCoreThenSystemThenOthersAndCallsEveryHookInOrder) {
    ASSERT_EQ(Start(table_), ERR_OK);

    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"CM", "CmpLog", "SysBeta", "Gamma", "Alpha", "Delta"}));
    // Core components carry the system flag as well, so CmpLog and the manager itself compare
    // equal to the two system components.
    const RTS_UI16 kSystemStatic = CM_FLAG_MEMBER | CM_FLAG_SYSTEM | CM_FLAG_STATIC;
    for (const char* name : {"CM", "CmpLog", "SysBeta", "Gamma"}) EXPECT_EQ(Desc(name)->Flags, kSystemStatic) << name;
    for (const char* name : {"Alpha", "Delta"}) EXPECT_EQ(Desc(name)->Flags, CM_FLAG_MEMBER | CM_FLAG_STATIC) << name;

    for (const std::string& name : order_) {
        EXPECT_EQ(InitExitHooksOf(name), FullStart()) << name;
        EXPECT_EQ(Desc(name)->State, CM_STATE_READY) << name;
        EXPECT_EQ(Desc(name)->Version, 0x03050F00u);
    }
    // Entries run pass by pass; every hook walks the list from first to last.
    EXPECT_LT(TraceIndex("CmpLog:entry"), TraceIndex("SysBeta:entry"));
    EXPECT_LT(TraceIndex("Gamma:entry"), TraceIndex("Alpha:entry"));
    // Comparing neighbours is enough: if each component comes before the next one for a hook, the
    // whole walk is in order.
    for (RTS_UI32 hook : kFullStart) {
        for (size_t i = 1; i < order_.size(); ++i) {
            std::string hookText = ":" + std::to_string(hook);
            EXPECT_LT(TraceIndex(order_[i - 1] + hookText), TraceIndex(order_[i] + hookText)) << hook;
        }
    }
    EXPECT_EQ(log_.Count("Velmora Control ready"), 1u);
    EXPECT_TRUE(log_.Has("OS=---, CPU=---, Arch=64Bit"));
    EXPECT_TRUE(log_.Has("System: <cmp>SysBeta</cmp>, <id>0x00007102</id> <ver>3.5.15.0</ver>"));
    EXPECT_EQ(CMGetCurrentHook(), CH_INIT_FINISHED);
}

TEST_F(StartupTest, InitHookFailureIsLoggedEntersSafeModeOnceAndTheStartGoesOn) {
    // Only the hook's result is changed. Unlike a failed entry or import, this leaves the
    // component enabled and Start still returns ERR_OK.
    Cmp(3).hookResults[CH_INIT3] = ERR_FAILED;
    EXPECT_EQ(Start(table_), ERR_OK);

    auto failures = log_.Matching("Error: Component <cmp>Gamma</cmp> init (4) failed");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].logClass, static_cast<unsigned>(LOG_ERROR));
    EXPECT_EQ(failures[0].infoId, 78);
    EXPECT_EQ(log_.Count("init ("), 1u);

    auto safeMode = log_.Matching("Resolving components failed. Switch to safe mode!");
    ASSERT_EQ(safeMode.size(), 1u);
    EXPECT_EQ(safeMode[0].errorId, ERR_FAILED);
    EXPECT_EQ(safeMode[0].infoId, 69);

    for (const std::string& name : order_) {
        auto hooks = InitExitHooksOf(name);
        EXPECT_EQ(std::count(hooks.begin(), hooks.end(), CH_SAFE_MODE), 1) << name;
        EXPECT_EQ(hooks.back(), CH_INIT_FINISHED) << name;
        // Safe mode follows the failed walk, before the next hook.
        EXPECT_GT(TraceIndex(name + ":4000"), TraceIndex("Delta:4"));
        EXPECT_LT(TraceIndex(name + ":4000"), TraceIndex("CmpLog:500"));
        EXPECT_EQ(Desc(name)->State, CM_STATE_READY);
    }
}

TEST_F(StartupTest, FailedEntryOrImportDisablesTheComponent) {
    Cmp(1).entryResult = ERR_FAILED;   // Alpha
    Cmp(4).importResult = ERR_FAILED;  // Delta
    RTS_RESULT result = Start(table_);
    // The final import pass reports its failure; the failed entry would have reported ERR_FAILED too.
    EXPECT_EQ(result, ERR_FAILED);

    EXPECT_EQ(Desc("Alpha")->State, CM_STATE_DISABLED);
    EXPECT_EQ(Desc("Delta")->State, CM_STATE_DISABLED);
    EXPECT_TRUE(log_.Has("[DISABLED] <cmp>Alpha</cmp>"));
    EXPECT_TRUE(log_.Has("Import function(s) failed of <name>Delta</name>"));
    EXPECT_TRUE(InitExitHooksOf("Alpha").empty());
    // Delta's import runs first in the final import pass, after both pre-init hooks; that pass
    // switches to safe mode before CH_INIT. Delta keeps its hook function, so it counts as
    // failing the init hooks it no longer receives; Alpha has none and does not count.
    EXPECT_EQ(InitExitHooksOf("Delta"), (std::vector<RTS_UI32>{CH_PREINIT, CH_PREINIT2}));
    EXPECT_TRUE(log_.Has("Error: Component <cmp>Delta</cmp> init (2) failed"));
    EXPECT_FALSE(log_.Has("<cmp>Alpha</cmp> init ("));
    EXPECT_EQ(log_.Count("Switch to safe mode!"), 1u);
    auto expected = FullStart();
    // Index 2 lies between CH_PREINIT2 and CH_INIT, so Gamma is expected to see both pre-init
    // hooks, then safe mode, then the rest of the normal start.
    expected.insert(expected.begin() + 2, CH_SAFE_MODE);
    EXPECT_EQ(InitExitHooksOf("Gamma"), expected);
}

TEST_F(StartupTest, PostponedInitEndRunsOnceAndLeavesComponentsInitialisedUntilThen) {
    // The end of init can be postponed in two ways: a component asks for it during CH_INIT, or the
    // caller of the start passes an option. Both must behave alike from then on.
    struct Case {
        bool deferByComponent;
        RTS_UI32 options;
    };
    for (Case c : {Case{true, CM_INIT_NO_CONFIGURATION_REQUIRED},
                   Case{false, CM_INIT_NO_CONFIGURATION_REQUIRED | CM_INIT_CALLER_CALLS_INITEND}}) {
        SCOPED_TRACE(c.deferByComponent ? "defer flag" : "option 0x2");
        // Both cases run on the same fixture, so the trace of the first must not count in the
        // second; the Exit at the end of the loop allows the next Start.
        TraceClear();
        int commCycles = 0;
        Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR) {
            // During CH_INIT the first parameter is the address of a flag, and writing 1 there
            // postpones the rest. For other hooks it must not be treated as that address.
            if (hook == CH_INIT && c.deferByComponent) *reinterpret_cast<RTS_UI32*>(p1) = 1;
            if (hook == CH_COMM_CYCLE) ++commCycles;
            return ERR_OK;
        };
        ASSERT_EQ(Start(table_, c.options), ERR_OK);
        EXPECT_EQ(InitExitHooksOf("Alpha"), (std::vector<RTS_UI32>{CH_PREINIT, CH_PREINIT2, CH_INIT}));
        for (const std::string& name : order_) EXPECT_EQ(Desc(name)->State, CM_STATE_INITIALIZED);
        // Not ready yet: the comm cycle does not reach them. (A masked walk leaves the last
        // hook alone; a CH_COMM_CYCLE walk would make the later CMInitEnd refuse.)
        EXPECT_EQ(CMCallHook2(CM_MASK_ALL_MEMBERS, CH_COMM_CYCLE, 0, 0), ERR_FAILED);
        EXPECT_EQ(commCycles, 0);

        // Continues with CH_INIT2 and does not repeat the three hooks already called, so the trace
        // adds up to exactly one full start.
        EXPECT_EQ(CMInitEnd(), ERR_OK);
        EXPECT_EQ(InitExitHooksOf("Alpha"), FullStart());
        for (const std::string& name : order_) EXPECT_EQ(Desc(name)->State, CM_STATE_READY);
        // A second call is answered with ERR_DUPLICATE and calls no init hook again.
        EXPECT_EQ(CMInitEnd(), ERR_DUPLICATE);
        EXPECT_EQ(InitExitHooksOf("Alpha"), FullStart());
        // The components are ready now, so the cycle hook that was withheld before reaches Alpha
        // and the counter goes from 0 to 1.
        EXPECT_EQ(CMCallHook(CH_COMM_CYCLE, 0, 0, 0), ERR_OK);
        EXPECT_EQ(commCycles, 1);
        Exit();
    }
}

TEST_F(StartupTest, PendingInitHookIsReportedByTheStart) {
    // ERR_PENDING is passed on as the result of the start but does not count as a failure, so no
    // safe mode follows.
    Cmp(2).hookResults[CH_INIT_TASKS] = ERR_PENDING;
    EXPECT_EQ(Start(table_), ERR_PENDING);
    EXPECT_FALSE(log_.Has("safe mode"));
}

// A target component that offers the optional identity functions.
RTS_RESULT TargetOsId(RTS_UI32* p) { return *p = 5, ERR_OK; }
RTS_RESULT TargetCpuId(RTS_UI32* p) { return *p = 1, ERR_OK; }
// The length is the room in characters on the way in and the full length on the way out, here 11
// letters plus the terminator, 12. No more than the given room is written.
RTS_RESULT TargetDeviceName(RTS_WCHAR* name, RTS_UI32* len) {
    const char16_t text[] = u"Test Device";
    for (size_t i = 0; i < sizeof(text) / sizeof(text[0]) && i < *len; ++i) name[i] = text[i];
    *len = sizeof(text) / sizeof(text[0]);
    return ERR_OK;
}

TEST_F(StartupTest, BannerNamesWhatTheTargetComponentReports) {
    Cmp(6).name = "SysTargetStub";
    // The optional functions are offered by name through the export table. Without them the banner
    // shows dashes for system and processor, as the first test expects.
    Cmp(6).nativeExports = {
        ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(TargetOsId), "SysTargetGetOperatingSystemId", 0, 0},
        ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(TargetCpuId), "SysTargetGetProcessorId", 0, 0},
        ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(TargetDeviceName), "SysTargetGetDeviceName", 0, 0},
    };
    table_.Add(6);
    ASSERT_EQ(Start(table_), ERR_OK);
    // The ids 5 and 1 reported above become "Linux" and "x86". The 64Bit is the same as without
    // this component, so it does not follow from the reported processor.
    EXPECT_TRUE(log_.Has("OS=Linux, CPU=x86, Arch=64Bit, Coding="));
    auto device = log_.Matching("Test Device");
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].infoId, 4);
    EXPECT_EQ(log_.Count(std::string(124, '=')), 2u);
    EXPECT_TRUE(log_.Has("<version>3.5.15.10</version>"));
}

TEST(CMBasicChecks, PassOnThisPlatformAndFailOnAnyAlteredFigure) {
    LogLines log;
    EXPECT_EQ(CMBasicChecks(), 1);
    EXPECT_EQ(cm::RunBasicChecks(cm::Lp64BasicChecks()), sizeof(void*) == 8 ? 1 : 0);
    EXPECT_FALSE(log.Has("CMBasicChecks"));

    const cm::BasicCheckTable& platform = cm::PlatformBasicChecks();
    // The platform table is constant, so its rows are copied before one is altered. The altered
    // table only points into this vector, which must therefore outlive the check.
    std::vector<cm::TypeSizeRow> rows(platform.pRows, platform.pRows + platform.nRows);
    auto i16 = std::find_if(rows.begin(), rows.end(), [](auto& r) { return std::string(r.pszType) == "RTS_I16"; });
    ASSERT_NE(i16, rows.end());
    // RTS_I16 really takes 2 bytes; expecting 4 must produce the one message looked for below.
    i16->ulExpected = 4;
    cm::BasicCheckTable altered = platform;
    altered.pRows = rows.data();
    EXPECT_EQ(cm::RunBasicChecks(altered), 0);
    auto sizeLines = log.Matching("<cmp>CMBasicChecks</cmp>: sizeof(RTS_I16) is <size>2</size> instead of 4 byte");
    ASSERT_EQ(sizeLines.size(), 1u);
    EXPECT_EQ(sizeLines[0].infoId, 54);
    // The log still holds everything since the test began, so a count of one also shows that the
    // passing checks and the unaltered rows wrote no size line.
    EXPECT_EQ(log.Count("sizeof("), 1u);

    // Starts again from the correct table, so only the layout figures are wrong. Both messages are
    // expected from one run: the alignment failure must not end the checks before the pack mode is
    // looked at.
    cm::BasicCheckTable layout = platform;
    layout.alignment[3] = 12;
    layout.pack[0] = 5;
    EXPECT_EQ(cm::RunBasicChecks(layout), 0);
    EXPECT_TRUE(log.Has("<cmp>CMBasicChecks</cmp>: ExernalLib alignment check failed"));
    EXPECT_TRUE(log.Has("<cmp>CMBasicChecks</cmp>: Pack mode check failed"));

    // The 32-bit table does not fit an LP64 build: pointers and sizes differ.
    if (sizeof(void*) == 8) {
        EXPECT_EQ(cm::RunBasicChecks(cm::Arm32BasicChecks()), 0);
        EXPECT_TRUE(log.Has("sizeof(RTS_UINTPTR) is <size>8</size> instead of 4 byte"));
        EXPECT_TRUE(log.Has("sizeof(RTS_SIZE) is <size>8</size> instead of 4 byte"));
    }
}

}  // namespace
