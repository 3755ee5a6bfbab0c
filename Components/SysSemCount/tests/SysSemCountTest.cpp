/*
 * Tests the counting semaphore through its public functions and its component entry: counting of
 * units, the upper limit, hand-over between threads, time-outs, bad handles and the exports
 * offered. Two tests run on a fake clock that stands still until it is advanced, so ten seconds of
 * waiting cost little real time. Threads are joined before their results are read and before the
 * semaphore is deleted.
 */
#include "SysSemCountItf.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the fake clock on for one test and switches it off on every way out of the scope, a failed
// ASSERT included, so that the next test does not inherit it.
struct FakeClockScope {
    FakeClockScope() { pal::fakeclock::Enable(1000000000ull, false); }
    ~FakeClockScope() { pal::fakeclock::Disable(); }
};

TEST(SysSemCount, CountsUnitsAndPollsWithoutWaiting) {
    // The clock stands still: a poll that waited would never come back.
    FakeClockScope clock;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSem = SysSemCountCreate(2, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysSemCountLeave(hSem), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_TIMEOUT);
    EXPECT_EQ(SysSemCountDelete(hSem), ERR_OK);
}

TEST(SysSemCount, NeverExceedsTheMaximum) {
    RTS_HANDLE hSem = SysSemCountCreate(SYSSEMCOUNT_MAX_COUNT, nullptr);
    ASSERT_NE(hSem, RTS_INVALID_HANDLE);
    // The count stands at 65536 already, so one more unit is refused. The Enter below brings it to
    // 65535, one Leave fits again, and the next is refused.
    EXPECT_EQ(SysSemCountLeave(hSem), ERR_FAILED);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemCountLeave(hSem), ERR_OK);
    EXPECT_EQ(SysSemCountLeave(hSem), ERR_FAILED);
    EXPECT_EQ(SysSemCountDelete(hSem), ERR_OK);

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysSemCountCreate(SYSSEMCOUNT_MAX_COUNT + 1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
}

TEST(SysSemCount, AnyThreadGivesBackWhatAnotherWaitsFor) {
    RTS_HANDLE hSem = SysSemCountCreate(0, nullptr);
    std::vector<std::thread> waiters;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            // The order of the threads does not matter: a unit given before its waiter arrives
            // stays in the count, and the waiter then takes it without blocking.
            EXPECT_EQ(SysSemCountEnter(hSem, SYSSEMCOUNT_INFINITE), ERR_OK);
            ++done;
        });
    }
    std::thread([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(SysSemCountLeave(hSem), ERR_OK);
    }).join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_TIMEOUT);  // three given, three taken
    SysSemCountDelete(hSem);
}

TEST(SysSemCount, TimeOutRunsOnTheRuntimeClock) {
    FakeClockScope clock;
    RTS_HANDLE hSem = SysSemCountCreate(0, nullptr);
    std::atomic<bool> finished{false};
    RTS_RESULT result = ERR_OK;
    // These need not be atomic: the waiter writes them, and they are read only after join.
    uint64_t startNs = 0, endNs = 0;
    std::thread waiter([&] {
        startNs = pal::ClockNs();
        result = SysSemCountEnter(hSem, 10000);
        endNs = pal::ClockNs();
        finished = true;
    });
    // Ten seconds of runtime clock pass in steps; the wait ends only once they have.
    while (!finished) {
        // 10000 ms are 40 steps of 250 ms, but steps may pass before the waiter reads startNs.
        // Hence the loop runs until the wait has ended instead of counting steps.
        pal::fakeclock::AdvanceMs(250);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waiter.join();
    EXPECT_EQ(result, ERR_TIMEOUT);
    EXPECT_GE(endNs - startNs, 10000ull * 1000000ull);
    EXPECT_EQ(SysSemCountDelete(hSem), ERR_OK);
}

TEST(SysSemCount, InvalidAndDeletedHandles) {
    for (RTS_HANDLE bad : {static_cast<RTS_HANDLE>(nullptr), RTS_INVALID_HANDLE}) {
        EXPECT_EQ(SysSemCountDelete(bad), ERR_INVALID_HANDLE);
        EXPECT_EQ(SysSemCountEnter(bad, 0), ERR_INVALID_HANDLE);
        EXPECT_EQ(SysSemCountLeave(bad), ERR_INVALID_HANDLE);
    }
    // A deleted handle is refused by the object layer, never used.
    RTS_HANDLE hSem = SysSemCountCreate(1, nullptr);
    ASSERT_EQ(SysSemCountDelete(hSem), ERR_OK);
    EXPECT_EQ(SysSemCountDelete(hSem), ERR_INVALID_HANDLE);
    EXPECT_EQ(SysSemCountEnter(hSem, 0), ERR_FAILED);
    EXPECT_EQ(SysSemCountLeave(hSem), ERR_FAILED);
}

TEST(SysSemCount, EntryExportsAnEmptyIecTableThenTheNativeTable) {
    // Static, so that the lambda below can fill it without a capture; cleared, so that a repeated
    // run in one process starts empty.
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, 313u);
        // A row without a function ends the table, so the empty IEC table adds nothing to the
        // list.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysSemCount__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 313u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    std::vector<std::pair<std::string, RTS_UI32>> expected = {
        {"SysSemCountCreate", 0}, {"SysSemCountDelete", 0}, {"SysSemCountEnter", 0}, {"SysSemCountLeave", 0}};
    EXPECT_EQ(offered, expected);
}

}  // namespace
