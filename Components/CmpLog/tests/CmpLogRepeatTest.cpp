// Causes that repeat: written once, counted, summarised with their count once the interval is
// over, on the runtime's fake clock; and however many causes come at once, the log takes a
// bounded number of lines from them.
#include "LogTestSupport.h"

#include "PalTime.h"
#include "SysTimeItf.h"

using namespace logtest;

namespace {

constexpr RTS_UI32 kCmp = 0x7E20;
constexpr RTS_UI32 kIntervalMs = 1000;
constexpr const char* kRefused = "Open refused for <host>%s</host>, attempt %d";

class LogRepeatTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        // From the last tick read on: the millisecond tick never runs backwards.
        pal::fakeclock::Enable((static_cast<uint64_t>(SysTimeGetMs()) + 1) * 1'000'000ull, false);
        ASSERT_EQ(Start("[CmpLog]\nRepeatSummaryIntervalMs=" + std::to_string(kIntervalMs) + "\n"), ERR_OK);
    }
    void TearDown() override {
        LogTest::TearDown();
        pal::fakeclock::Disable();
    }

    // One refusal of the host, its subject.
    static RTS_RESULT Refuse(const std::string& host, int attempt, RTS_I32 logClass = LOG_WARNING) {
        return LogAddRepeating(STD_LOGGER, host.data(), static_cast<RTS_UI32>(host.size()), kCmp, logClass, ERR_FAILED, 7,
                               kRefused, host.c_str(), attempt);
    }
    static void Pass(RTS_UI32 ms) {
        pal::fakeclock::AdvanceMs(ms);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
};

TEST_F(LogRepeatTest, ACauseIsWrittenOnceThenSummarisedWithItsCountAndForgottenWhenQuiet) {
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(Refuse("10.0.0.1", i), ERR_OK) << "written or counted";
    Refuse("10.0.0.2", 1);  // another subject is a cause of its own
    EXPECT_EQ(Count("Open refused"), 2u);
    EXPECT_EQ(Count("attempt 1"), 2u);

    Pass(kIntervalMs - 10);
    EXPECT_EQ(Count("Repeated"), 0u) << "the interval is not over";
    Pass(20);
    const auto summaries = cmplog::testing::EntriesWith("Repeated");
    ASSERT_EQ(summaries.size(), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(cmplog::testing::TextOf(summaries[0]),
              "Repeated 49 times in 1 s: Open refused for <host>10.0.0.1</host>, attempt 50");
    EXPECT_EQ(summaries[0].CmpId, kCmp);
    EXPECT_EQ(summaries[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(summaries[0].ErrorId, static_cast<RTS_UI32>(ERR_FAILED));
    EXPECT_EQ(summaries[0].InfoId, 7u);

    // Still repeating: counted on, summarised after the next interval; nothing new is written.
    Refuse("10.0.0.1", 51);
    Refuse("10.0.0.1", 52);
    EXPECT_EQ(Count("Open refused"), 3u);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Repeated 2 times in 1 s: Open refused for <host>10.0.0.1</host>, attempt 52"), 1u)
        << cmplog::testing::TextLines();

    // A whole quiet interval: the cause is forgotten and its next entry written as a first.
    Pass(kIntervalMs + 10);
    Refuse("10.0.0.1", 53);
    EXPECT_EQ(Count("attempt 53"), 1u);
    EXPECT_EQ(Count("Repeated"), 2u);
}

TEST_F(LogRepeatTest, ManyCausesAtOnceAddABoundedNumberOfLines) {
    const size_t before = Entries().size();
    // Three entries each from twice as many hosts as the log follows at once.
    for (int round = 1; round <= 3; ++round) {
        for (RTS_UI32 host = 0; host < 2 * LOG_REPEAT_CAUSES; ++host) Refuse("host " + std::to_string(host), round);
    }
    EXPECT_EQ(Count("Open refused"), LOG_REPEAT_CAUSES);
    Pass(kIntervalMs + 10);
    // One summary per cause followed (two more each) and one for the rest, counted together.
    EXPECT_EQ(Count("Repeated 2 times"), LOG_REPEAT_CAUSES);
    const std::string rest = "entries of repeating causes not written in 1 s";
    ASSERT_EQ(Count(rest), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(cmplog::testing::TextOf(cmplog::testing::EntriesWith(rest)[0]).substr(0, 4),
              std::to_string(3 * LOG_REPEAT_CAUSES) + " ");
    EXPECT_EQ(Entries().size() - before, 2 * LOG_REPEAT_CAUSES + 1);
}

TEST_F(LogRepeatTest, EntriesTheLoggerRefusesAreNeitherWrittenNorCounted) {
    ASSERT_EQ(LogSetFilter(STD_LOGGER, LOG_WARNING | LOG_ERROR), ERR_OK);
    for (int i = 1; i <= 5; ++i) Refuse("10.0.0.1", i, LOG_DEBUG);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Open refused"), 0u);
    EXPECT_EQ(Count("Repeated"), 0u);
    // The same cause as a warning starts with its first entry.
    Refuse("10.0.0.1", 6);
    EXPECT_EQ(Count("attempt 6"), 1u);
}

TEST_F(LogTest, ARepeatIntervalOutsideItsRangeIsLoggedAndTheDefaultTaken) {
    ASSERT_EQ(Start("[CmpLog]\nRepeatSummaryIntervalMs=10\n"), ERR_OK);
    EXPECT_EQ(Count("RepeatSummaryIntervalMs=10 is outside 1000..3600000: 60000 taken"), 1u) << cmplog::testing::TextLines();
}

}  // namespace
