/*
 * Exercises how the component manager walks its components to call a hook: the order, the choice
 * by flags, the result of a walk, walks started from within a walk, and walks during which the
 * list changes. The test components record each call in the trace as name, colon and hook number,
 * and Callers() turns that into the order of calls. StartWith() clears the trace after the start,
 * so a test sees only its own walks. The last test adds a second thread and a loadable module.
 */
#include "CMTestSupport.h"

#include "PalTime.h"

#include <atomic>
#include <thread>

using namespace cmtest;

namespace {

constexpr RTS_UI32 kTestHook = 3000;

// Picks the lines that end in the hook number and cuts that end off: for hook 3000,
// "TestCmp2:3000" gives "TestCmp2". The colon belongs to the compared part, so a line ending in
// 13000 does not match.
std::vector<std::string> Callers(RTS_UI32 hook) {
    std::vector<std::string> names;
    std::string suffix = ":" + std::to_string(hook);
    for (const std::string& line : Trace()) {
        if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(line.substr(0, line.size() - suffix.size()));
        }
    }
    return names;
}

class HooksTest : public CMTest {
protected:
    void StartWith(int count) {
        Table table;
        for (int i = 1; i <= count; ++i) table.Add(i);
        ASSERT_EQ(Start(table), ERR_OK);
        TraceClear();
    }
};

TEST_F(HooksTest, ReverseWalkCallsLastToFirstAndPendingIsReported) {
    StartWith(3);
    Cmp(2).hookResults[kTestHook] = ERR_PENDING;
    Cmp(3).hookResults[kTestHook] = ERR_FAILED;  // other failures are not reported
    // The pending answer of TestCmp2 does not end the walk: TestCmp1 is still called after it.
    EXPECT_EQ(CMCallHook(kTestHook, 0, 0, 1), ERR_PENDING);
    EXPECT_EQ(Callers(kTestHook), (std::vector<std::string>{"TestCmp3", "TestCmp2", "TestCmp1"}));
    TraceClear();
    // TestCmp3 keeps its ERR_FAILED, so the ERR_OK of the next walk shows that such a failure is
    // dropped.
    Cmp(2).hookResults.clear();
    EXPECT_EQ(CMCallHook(kTestHook, 0, 0, 0), ERR_OK);
    EXPECT_EQ(Callers(kTestHook), (std::vector<std::string>{"TestCmp1", "TestCmp2", "TestCmp3"}));
    EXPECT_EQ(CMGetCurrentHook(), kTestHook);
    // Component hooks (23 to 30) do not become the current hook.
    CMCallHook(CH_COMPONENT_LOADED, reinterpret_cast<RTS_UINTPTR>("x"), 0, 0);
    EXPECT_EQ(CMGetCurrentHook(), kTestHook);
}

TEST_F(HooksTest, MaskedWalkSelectsByFlagsAndAnswersTheLastOutcome) {
    StartWith(3);
    // TestCmp3 becomes a system component; TestCmp1 carries the alternative member bit only.
    Desc("TestCmp3")->Flags |= CM_FLAG_SYSTEM;
    Desc("TestCmp1")->Flags = CM_FLAG_MEMBER2 | CM_FLAG_STATIC;
    struct Case {
        RTS_UI16 mask;
        std::vector<std::string> called;
    };
    // All bits of a mask must be present: the last case finds nothing although TestCmp3 has the
    // system bit. CM_MASK_ALL_MEMBERS accepts either member bit, so it also takes TestCmp1, which
    // CM_FLAG_MEMBER passes over.
    for (const Case& c : {Case{CM_MASK_ALL_MEMBERS, {"TestCmp1", "TestCmp2", "TestCmp3"}},
                          Case{CM_FLAG_SYSTEM, {"TestCmp3"}},
                          Case{CM_FLAG_MEMBER, {"TestCmp2", "TestCmp3"}},
                          Case{CM_FLAG_SYSTEM | CM_FLAG_DYNAMIC, {}}}) {
        TraceClear();
        EXPECT_EQ(CMCallHook2(c.mask, kTestHook, 0, 0), ERR_OK);
        EXPECT_EQ(Callers(kTestHook), c.called) << std::hex << c.mask;
    }
    Cmp(1).hookResults[kTestHook] = ERR_FAILED;
    Cmp(2).hookResults[kTestHook] = ERR_PENDING;
    // The last answer other than ERR_OK counts: TestCmp3 still succeeds here, yet the pending
    // answer before it stands. Once TestCmp3 fails as well, its ERR_FAILED replaces it.
    EXPECT_EQ(CMCallHook2(CM_MASK_ALL_MEMBERS, kTestHook, 0, 0), ERR_PENDING);
    Cmp(3).hookResults[kTestHook] = ERR_FAILED;
    EXPECT_EQ(CMCallHook2(CM_MASK_ALL_MEMBERS, kTestHook, 0, 0), ERR_FAILED);
    // A masked walk leaves the current hook alone.
    EXPECT_EQ(CMGetCurrentHook(), CH_INIT_FINISHED);
}

TEST_F(HooksTest, ExtraCommCycleOnlyFromWithinAWalkAndNotBeforeTheInterval) {
    pal::fakeclock::Enable(1'000'000'000ull, false);
    StartWith(1);
    EXPECT_EQ(CMCallExtraCommCycleHook(0, 0), ERR_FAILED);

    struct Case {
        uint64_t msBeforeExtraCall;
        int walksOfOneCycle;
    };
    // After 100 ms the extra call answers ERR_OK without a walk; after 250 ms it makes one.
    for (Case c : {Case{100, 1}, Case{250, 2}}) {
        std::vector<RTS_RESULT> answers;
        int calls = 0;
        Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
            if (hook != CH_COMM_CYCLE) return ERR_OK;
            ++calls;
            pal::fakeclock::AdvanceMs(c.msBeforeExtraCall);
            // The answer is stored only when the call has returned, so the nested walk's answer
            // comes first in the list.
            answers.push_back(CMCallExtraCommCycleHook(0, 0));
            return ERR_OK;
        };
        EXPECT_EQ(CMCallHook(CH_COMM_CYCLE, 0, 0, 0), ERR_OK);
        EXPECT_EQ(calls, c.walksOfOneCycle) << c.msBeforeExtraCall;
        // The nested walk's own request is refused by the guard.
        std::vector<RTS_RESULT> expected = c.walksOfOneCycle == 2 ? std::vector<RTS_RESULT>{ERR_FAILED, ERR_OK}
                                                                  : std::vector<RTS_RESULT>{ERR_OK};
        EXPECT_EQ(answers, expected) << c.msBeforeExtraCall;
    }
}

// A component whose hook removes itself and adds another while the walk stands on it: the
// walk must still reach the component after it, whatever block the new one gets.
TEST_F(HooksTest, WalkGoesOnPastAComponentThatRemovesItselfDuringTheWalk) {
    StartWith(2);
    Cmp(5).name = "Replacement";
    RTS_HANDLE self = Desc("TestCmp1");
    RTS_HANDLE added = RTS_INVALID_HANDLE;
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
        // The second condition lets the exchange happen once; later calls of this hook change
        // nothing.
        if (hook != kTestHook || added != RTS_INVALID_HANDLE) return ERR_OK;
        EXPECT_EQ(CMRemoveComponent(self), ERR_OK);
        ComponentDescriptor desc{};
        // The string ends with this hook call, while the list is still expected to show the name
        // afterwards. The manager therefore has to keep a copy of its own.
        std::string name = "Replacement";
        desc.pszName = name.c_str();
        desc.State = CM_STATE_READY;
        desc.pfHookFunction = HookOf(5);
        added = CMAddComponent(&desc, nullptr);
        return ERR_OK;
    };
    EXPECT_EQ(CMCallHook(kTestHook, 0, 0, 0), ERR_OK);
    // The new component is appended at the end, so the same walk still reaches it.
    EXPECT_EQ(Callers(kTestHook), (std::vector<std::string>{"TestCmp1", "TestCmp2", "Replacement"}));
    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"CM", "TestCmp2", "Replacement"}));
    EXPECT_EQ(CMRemoveComponent(added), ERR_OK);
}

// The comm-cycle thread walks while components are loaded and unloaded from another thread:
// a module must not go away while a walk is still inside its code.
TEST_F(HooksTest, ModulesUnloadedWhileTheCommCycleWalksStayUntilTheWalkLeftThem) {
    StartWith(1);
    RTS_UI32 listed = CMGetNumOfComponents();
    std::atomic<bool> stop{false};
    std::atomic<RTS_UI32> walks{0};
    std::thread commCycle([&] {
        while (!stop.load()) {
            CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
            walks.fetch_add(1);
        }
    });
    typedef RTS_UI32 (*PF_COUNT)(RTS_UI32);
    auto round = [&]() -> bool {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = CMLoadComponent("CMTestModSlow", &result);
        if (result != ERR_OK || CMInitComponent(h) != ERR_OK) return false;
        RTS_VOID_FCTPTR pf = nullptr;
        // Looked up anew in each round, because the function lies in the module and its address is
        // worthless after the unload.
        if (CMGetAPI("TestModHookCount", &pf, 0) != ERR_OK) return false;
        // Unload while the comm cycle is inside (or just around) the module's hook.
        uint64_t deadline = pal::ClockNs() + 2'000'000'000ull;
        // A count above zero means that the comm cycle has entered the module's hook. The deadline
        // of two seconds only prevents a hang; the round then goes on to the unload anyway.
        while (reinterpret_cast<PF_COUNT>(pf)(CH_COMM_CYCLE) == 0 && pal::ClockNs() < deadline) {
        }
        return CMExitComponent(h) == ERR_OK && CMUnloadComponent(h) == ERR_OK;
    };
    for (int i = 0; i < 60; ++i) {
        if (!round()) {
            ADD_FAILURE() << "round " << i;
            // Leaves the loop, not the test: the thread must still be stopped and joined, since
            // destroying a joinable std::thread ends the program.
            break;
        }
    }
    stop = true;
    commCycle.join();
    EXPECT_GT(walks.load(), 0u);
    EXPECT_EQ(CMGetNumOfComponents(), listed);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CMGetComponentByName("CMTestModSlow", &result), RTS_INVALID_HANDLE);
}

}  // namespace
