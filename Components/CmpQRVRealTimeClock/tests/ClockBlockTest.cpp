// The clock blocks of CmpQRVRealTimeClock as IEC code drives them, cycle by cycle, on the
// runtime's (virtual) clock: get and set, a refused set in host mode, the time-zone blocks this
// worker does not serve, a full job table, and the exit of a block whose job keeps running.
#include "CmpQRVAsyncManPrivate.h"
#include "CmpQRVRealTimeClockItf.h"
#include "PalWallClock.h"
#include "QrvTestSupport.h"
#include "SysTimeRtcItf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// An instance as IEC code lays it out: its first word, then the block's data.
template <typename T>
struct Instance {
    // Takes the place of the word that DataOf skips, so data has to follow it directly for the IEC
    // wrappers to find it.
    void* header = nullptr;
    T data{};
};

// Each round runs one job manager cycle and then one call of the block, as a cyclic task would. It
// returns true on Done as well as on Error, so callers must check which of the two ended the run.
template <typename T>
bool RunUntilDone(void (*body)(void*), T* data) {
    return qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        body(data);
        return data->Done != 0 || data->Error != 0;
    });
}

class ClockBlocks : public ::testing::Test {
protected:
    void SetUp() override { qrvtest::Runtime(); }
    // The clock mode, the setter and the virtual time are global, so they are put back for the
    // next test. The record count is polled and must reach zero, which makes a job left open by a
    // block fail the test.
    void TearDown() override {
        pal::wallclock::testing::SetHostClockSetter(nullptr);
        pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
        pal::wallclock::ResetVirtualClock();
        EXPECT_TRUE(qrvtest::Eventually([] { return qrvasyncman::RecordsInUse() == 0; }));
    }
};

TEST_F(ClockBlocks, GetBlockReadsTheClockAndResetsItsOutputs) {
    Instance<RTCLK_GetDateAndTime_Instance> fb;
    // The filler makes the clearing by init visible, and it gives Trigger a garbage address that
    // init has to recognise as none of its records.
    memset(&fb.data, 0x5A, sizeof(fb.data));
    qrv_fb_init_struct init{&fb, 0, 0, 0};
    qrvtest::Iec("rtclk_getdateandtime__fb_init", &init);
    EXPECT_EQ(init.Result, 1);
    EXPECT_EQ(fb.data.Data.DateAndTime, 0u) << "the get block's init clears its instance";
    ASSERT_NE(fb.data.Trigger, nullptr);

    RTS_RESULT r = ERR_FAILED;
    const RTS_UI32 before = SysTimeRtcGet(&r);
    fb.data.Execute = 1;
    qrv_fb_main_struct main{&fb};
    qrvtest::Iec("rtclk_getdateandtime__main", &main);
    // One call is enough for Busy, because the rising edge starts the job within the same call.
    EXPECT_EQ(fb.data.Busy, 1) << "busy in the call of the rising edge";
    ASSERT_TRUE(RunUntilDone(RTCLK_GetDateAndTime, &fb.data));
    EXPECT_EQ(fb.data.Error, 0);
    EXPECT_EQ(fb.data.Busy, 0);
    const RTS_UI32 now = SysTimeRtcGet(&r);
    // The block read the clock between the two reads of the test.
    EXPECT_GE(fb.data.Data.DateAndTime, before);
    // Equality is allowed on both sides: the clock counts whole seconds, so all three readings may
    // be the same.
    EXPECT_LE(fb.data.Data.DateAndTime, now);
    EXPECT_EQ(fb.data.Data.DaylightState, 0);

    // Taking Execute back after completion makes the next call reset the outputs.
    fb.data.Execute = 0;
    RTCLK_GetDateAndTime(&fb.data);
    EXPECT_EQ(fb.data.Done, 0);
    EXPECT_EQ(fb.data.Data.DateAndTime, 0u);
    EXPECT_EQ(fb.data.Job, nullptr) << "the reset closes the job";
    qrv_fb_exit_struct exit{&fb, 0, 0};
    qrvtest::Iec("rtclk_getdateandtime__fb_exit", &exit);
    EXPECT_EQ(exit.Result, 1);
    EXPECT_EQ(fb.data.Trigger, nullptr);
}

TEST_F(ClockBlocks, SetBlockSetsTheClockAndARefusalIsReported) {
    Instance<RTCLK_SetDateAndTime_Instance> fb;
    fb.data.DateAndTime = 0x12345678;
    EXPECT_EQ(RTCLK_SetDateAndTime_FB_Init(0, 1, &fb.data), 1);
    EXPECT_EQ(fb.data.Trigger, nullptr) << "init in copy code changes nothing";
    EXPECT_EQ(RTCLK_SetDateAndTime_FB_Init(0, 0, &fb.data), 1);
    EXPECT_EQ(fb.data.DateAndTime, 0x12345678u) << "the set block's init keeps its inputs";
    EXPECT_EQ(RTCLK_SetDateAndTime_FB_Init(0, 0, &fb.data), 1) << "again: the first record goes (leak check)";

    fb.data.DateAndTime = 2000000000u;  // 2033-05-18
    fb.data.Execute = 1;
    const auto set = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntilDone(RTCLK_SetDateAndTime, &fb.data));
    EXPECT_EQ(fb.data.ErrorId, 0);
    RTS_RESULT r = ERR_FAILED;
    // The subtraction is unsigned, so a clock that still stands before 2000000000 wraps to a huge
    // value and fails too. A reading of 2000000001 gives 1, which passes if at least one second is
    // allowed.
    EXPECT_LE(SysTimeRtcGet(&r) - 2000000000u, qrvtest::ClockSecondsSince(set));
    fb.data.Execute = 0;
    RTCLK_SetDateAndTime(&fb.data);

    // Host mode whose clock setter answers EPERM: the set is refused with 5702.
    pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kHost);
    pal::wallclock::testing::SetHostClockSetter([](const timespec*) { return EPERM; });
    // Execute was dropped and the block called once before this, since only a new rising edge
    // starts a second job.
    fb.data.Execute = 1;
    ASSERT_TRUE(RunUntilDone(RTCLK_SetDateAndTime, &fb.data));
    EXPECT_EQ(fb.data.Error, 1);
    EXPECT_EQ(fb.data.ErrorId, RTCLK_ERR_SET_DENIED);
    fb.data.Execute = 0;
    RTCLK_SetDateAndTime(&fb.data);
    // The reset after a failure has to clear the error as well, or the refusal would stay visible
    // while the block is idle.
    EXPECT_EQ(fb.data.Error, 0);
    EXPECT_EQ(fb.data.ErrorId, 0);
    RTCLK_SetDateAndTime_FB_Exit(0, &fb.data);
}

TEST_F(ClockBlocks, TimeZoneBlocksAreNotServedHere) {
    Instance<RTCLK_GetTimeZone_Instance> get;
    Instance<RTCLK_SetTimeZone_Instance> set;
    RTCLK_GetTimeZoneInformation_FB_Init(0, 0, &get.data);
    RTCLK_SetTimeZoneInformation_FB_Init(0, 0, &set.data);
    get.data.Execute = set.data.Execute = 1;
    // Ending at all is part of the check: the worker finishes these jobs with an error instead of
    // leaving the blocks busy.
    ASSERT_TRUE(RunUntilDone(RTCLK_GetTimeZoneInformation, &get.data));
    ASSERT_TRUE(RunUntilDone(RTCLK_SetTimeZoneInformation, &set.data));
    EXPECT_EQ(get.data.ErrorId, RTCLK_ERR_TIME_ZONE);
    EXPECT_EQ(set.data.ErrorId, RTCLK_ERR_TIME_ZONE);
    RTCLK_GetTimeZoneInformation_FB_Exit(0, &get.data);
    RTCLK_SetTimeZoneInformation_FB_Exit(0, &set.data);
    for (RTS_UI16 property : {0, 1, 0xFFFF}) EXPECT_EQ(RTCLK_GetProperty(property), 0u);

    // A block whose trigger record is not one this library made does nothing but say so.
    Instance<RTCLK_GetDateAndTime_Instance> forged;
    RTS_UI8 fake[64] = {};
    // The address is readable memory but was never registered, so the body has to reject it by
    // lookup. Busy staying 0 shows that no job was started.
    forged.data.Trigger = fake;
    forged.data.Execute = 1;
    RTCLK_GetDateAndTime(&forged.data);
    EXPECT_EQ(forged.data.ErrorId, RTCLK_ERR_FAILED);
    EXPECT_EQ(forged.data.Busy, 0);
}

TEST_F(ClockBlocks, AFullJobTableShowsAtOnce) {
    std::vector<QRV_HANDLE> jobs;
    QRV_RESULT result = 0;
    while (QRV_HANDLE h = ASM_JobOpen(RTCLK_JOB_GET_DATE_AND_TIME, &result)) jobs.push_back(h);
    // Reaching the full count also shows that no earlier test left a job open.
    EXPECT_EQ(jobs.size(), ASM_MAX_JOBS);
    Instance<RTCLK_GetDateAndTime_Instance> fb;
    RTCLK_GetDateAndTime_FB_Init(0, 0, &fb.data);
    fb.data.Execute = 1;
    // A single call without a job manager cycle must already show the error, because opening the
    // job fails inside the block's own start.
    RTCLK_GetDateAndTime(&fb.data);
    EXPECT_EQ(fb.data.Error, 1);
    EXPECT_EQ(fb.data.ErrorId, ASM_ERR_NO_JOB);
    // The handles belong to the test and must be closed here, or the wait in TearDown would fail.
    for (QRV_HANDLE h : jobs) ASM_JobClose(h);
    RTCLK_GetDateAndTime_FB_Exit(0, &fb.data);
}

// Keeps the job active and never finishes it, so the block sees neither a result nor the done
// state.
QRV_RESULT NeverDone(QRV_HANDLE h) { return ASM_JobSetState(h, ASM_JobStatus{0, ASM_STATE_ACTIVE, 50, 0}); }
QRV_RESULT Zero(QRV_HANDLE) { return 0; }
RTS_UI32 Size(RTS_UI32) { return sizeof(RTCLK_DateAndTimeParams); }

TEST_F(ClockBlocks, ExitOfABlockWhoseJobKeepsRunning) {
    // The component's own worker has to leave the id before the endless one is registered for it.
    RTCLK_WorkerExit();
    const ASM_WorkerDesc endless{NeverDone, Zero, Zero, Zero, Size, nullptr};
    ASSERT_EQ(ASM_WorkerRegister2(RTCLK_JOB_GET_DATE_AND_TIME, &endless), 0);
    Instance<RTCLK_GetDateAndTime_Instance> fb;
    RTCLK_GetDateAndTime_FB_Init(0, 0, &fb.data);
    fb.data.Execute = 1;
    // Several rounds give the job time to reach the worker, so that the exit meets a job that is
    // really running.
    for (int i = 0; i < 5; ++i) {
        qrvasyncman::CommCycle();
        RTCLK_GetDateAndTime(&fb.data);
    }
    EXPECT_EQ(fb.data.Busy, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RTCLK_GetDateAndTime_FB_Exit(0, &fb.data), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // The exit gives up after about 50 ms; the bound only tells that from a wait without end, and
    // leaves a loaded machine room.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the exit waits about 50 ms";
    EXPECT_EQ(fb.data.Job, nullptr);
    // The aborted job may give its record back only after some delay, hence the polling. This has
    // to happen before the endless worker is removed.
    EXPECT_TRUE(qrvtest::Eventually([] { return qrvasyncman::RecordsInUse() == 0; }));
    ASM_WorkerUnregister(RTCLK_JOB_GET_DATE_AND_TIME);
    // Registers all four ids again, since RTCLK_WorkerExit removed them all and other tests depend
    // on them.
    RTCLK_WorkerInit();
}

}  // namespace
