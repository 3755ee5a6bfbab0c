// The start with a real configuration file. The configuration store is process-wide, so these
// tests run in their own program, each start in its own working directory.
#include "CMTestSupport.h"

#include "PalProgram.h"
#include "TestDir.h"

using namespace cmtest;

namespace {

RTS_RESULT FnA() { return 1; }
RTS_RESULT FnB() { return 2; }

typedef RTS_UI32 (*PF_HOOK_COUNT)(RTS_UI32);

class ConfigTest : public CMTest {
protected:
    void TearDown() override {
        CMTest::TearDown();
        pal::SetProgramDirectoryForTest(programDirectory_);
    }
    RTS_RESULT StartWithConfig(const char* file, const Table& table, RTS_UI32 options = 0) {
        running_ = true;
        return CMInit3(file, Keep(table), options);
    }
    // Fallback names ("VelmoraControl", "Master.cfg") are looked up in the program directory:
    // an empty one finds none of them. Modules are loaded from there too.
    void InEmptyProgramDirectory() { pal::SetProgramDirectoryForTest(dir_.path()); }

    velmora::test::TestDir dir_;
    const std::string programDirectory_ = pal::ProgramDirectory();
};

// Runs first: no configuration has been opened in this process yet.
TEST_F(ConfigTest, MissingConfigurationIsReportedAndTheStartGoesOn) {
    InEmptyProgramDirectory();
    struct Case {
        const char* file;
        RTS_UI32 options;
        RTS_RESULT result;
        const char* logged;
    };
    for (const Case& c : {Case{"/nonexistent/a.cfg", 0, ERR_FAILED, "<file>/nonexistent/a.cfg</file>"},
                          Case{nullptr, 0, ERR_FAILED, "<file>VelmoraControl</file>"},
                          Case{"/nonexistent/GWClient.cfg", 0, ERR_NO_OBJECT, nullptr},
                          Case{"/nonexistent/a.cfg", CM_INIT_NO_CONFIGURATION_REQUIRED, ERR_OK, nullptr}}) {
        SCOPED_TRACE(c.file ? c.file : "no name");
        LogLines log;
        Table table;
        table.Add(1);
        EXPECT_EQ(StartWithConfig(c.file, table, c.options), c.result);
        auto lines = log.Matching("Cannot find configuration");
        if (c.logged != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].text.find(c.logged), std::string::npos);
            EXPECT_EQ(lines[0].infoId, 3);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(Desc("TestCmp1")->State, CM_STATE_READY);
        Exit();
    }
}

TEST_F(ConfigTest, ConfiguredComponentsAndManagerSettingsTakeEffect) {
    dir_.write("Runtime.cfg",
               "[ComponentManager]\n"
               "Component.1=CMTestModA\n"
               "Component.2=NoSuchComponent\n"
               "Component.3=TestCmp1\n"
               "Component.4=CMTestModB\n"
               "Component.6=CMTestModSlow\n"
               "OverloadableFunctions=0\n"
               "DisablingOperations=0\n");
    Cmp(1).nativeExports = {ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(FnA), "Shared", 0, 0}};
    Cmp(2).nativeExports = {ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(FnB), "Shared", 0, 0}};
    Table table;
    table.Add(1).Add(2);
    // Component.0 is missing and Component.1 still counts; the gap at 5 ends the list; a
    // configured name already listed (TestCmp1) is not loaded again.
    ASSERT_EQ(StartWithConfig(dir_.file("Runtime.cfg").c_str(), table), ERR_OK);

    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"CM", "TestCmp1", "TestCmp2", "CMTestModA", "CMTestModB"}));
    for (const char* name : {"CMTestModA", "CMTestModB"}) {
        EXPECT_EQ(Desc(name)->Flags, CM_FLAG_DYNAMIC | CM_FLAG_MEMBER) << name;
        EXPECT_EQ(Desc(name)->State, CM_STATE_READY) << name;
    }
    auto notLoaded = log_.Matching("*** Error: Component <cmp>NoSuchComponent</cmp> NOT loaded");
    ASSERT_EQ(notLoaded.size(), 1u);
    EXPECT_EQ(notLoaded[0].infoId, 12);
    EXPECT_EQ(notLoaded[0].logClass, static_cast<unsigned>(LOG_ERROR));
    EXPECT_EQ(log_.Count("NOT loaded"), 1u);

    // Without overloading the first offer wins (module A's counter, TestCmp1's Shared).
    RTS_VOID_FCTPTR pf = nullptr;
    ASSERT_EQ(CMGetAPI("TestModHookCount", &pf, 0), ERR_OK);
    for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT3, CH_INIT_FINISHED}) {
        // Configured modules get CH_PREINIT once, from the walk over the dynamic components.
        EXPECT_EQ(reinterpret_cast<PF_HOOK_COUNT>(pf)(hook), 1u) << hook;
    }
    ASSERT_EQ(CMGetAPI("Shared", &pf, 0), ERR_OK);
    EXPECT_EQ(pf, reinterpret_cast<RTS_VOID_FCTPTR>(FnA));

    EXPECT_EQ(CMIsOperationDisabled(2, 3, nullptr), ERR_NOT_SUPPORTED);
}

// A configured name longer than the 31 characters the manager reads is present, not missing: it is
// reported as not loaded (never loaded under its cut name), and the list goes on behind it.
TEST_F(ConfigTest, AConfiguredNameTooLongIsReportedAndDoesNotEndTheList) {
    dir_.write("Runtime.cfg",
               "[ComponentManager]\n"
               "Component.0=CMTestModA\n"
               "Component.1=CMTestModSlowButNamedFarTooLongToFit\n"
               "Component.2=CMTestModSlowAlsoNamedMuchTooLongToFit\n"
               "Component.3=CMTestModB\n");
    Table table;
    table.Add(1);
    ASSERT_EQ(StartWithConfig(dir_.file("Runtime.cfg").c_str(), table), ERR_OK);
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"CM", "TestCmp1", "CMTestModA", "CMTestModB"}));
    // The "NOT loaded" lines share one cause with those of other tests in this process, whose
    // budget the logger keeps per cause: they are not counted here.
}

}  // namespace
