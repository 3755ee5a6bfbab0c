// The interrupt sources over the interrupt component and the real system driver, whose event
// source raises an interrupt as the hardware would.
#include "SysTimerTestSupport.h"

#include "LzsDriverFixture.h"
#include "SysTaskItf.h"

namespace {

using namespace timertest;

class TimerInterrupt : public TimerTest {
protected:
    void SetUp() override {
        // The interrupt component opens the driver while the components start.
        ASSERT_TRUE(driver_.Activate());
        TimerTest::SetUp();
    }

    lzstest::LzsDriver driver_;
};

TEST_F(TimerInterrupt, RaisedInterruptsDriveTheTimerUntilItStops) {
    const struct Case {
        const char* source;
        const char* irq;             // WinCE.IRQNumber, null: none
        RTS_I32 ignoreHalTiming;     // WinCE.IgnoreFailureOfIoCtrlHalTimingEnable
        RTS_UI32 interrupt;
        RTS_RESULT result;
    } cases[] = {
        {"SysInt", nullptr, 1, SYSTIMER_SYSINT_INTERRUPT, ERR_OK},
        {"IRQ", "7", 0, 7, ERR_OK},
        // No kernel here can be told to time the system interrupt: without leave to ignore that,
        // the "SysInt" source does not start.
        {"SysInt", nullptr, 0, SYSTIMER_SYSINT_INTERRUPT, ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " on interrupt " + std::to_string(c.interrupt));
        SetInt(SYSTIMER_KEY_PRIORITY, 100);
        SetText(SYSTIMER_KEY_TIMER_SOURCE, c.source);
        SetInt(SYSTIMER_KEY_IGNORE_HAL_TIMING_FAILURE, c.ignoreHalTiming);
        if (c.irq != nullptr) SetText(SYSTIMER_KEY_IRQ_NUMBER, c.irq);
        else Remove(SYSTIMER_KEY_IRQ_NUMBER);
        const size_t failuresBefore = Logged("Could not initialize system interrupt. No hard realtime behavior.");

        Probe probe;
        SysTimerHandle h = Create(probe, kMs);
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), c.result);
        if (c.result != ERR_OK) {
            EXPECT_EQ(Logged("Could not initialize system interrupt. No hard realtime behavior."), failuresBefore + 1);
            EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
            // The interrupt was given back on the way out.
            EXPECT_EQ(driver_.raise(c.interrupt), 0u);
            EXPECT_EQ(SysTimerDelete(h), ERR_OK);
            continue;
        }
        EXPECT_EQ(Info(h)->source, c.source == std::string("IRQ") ? SYSTIMER_SOURCE_IRQ : SYSTIMER_SOURCE_SYSINT);
        EXPECT_EQ(Info(h)->interruptNumber, c.interrupt);

        // Once right after the start, then once per interrupt, on the source's own thread.
        ASSERT_TRUE(Eventually([&] { return probe.calls == 1; }));
        for (int raised = 1; raised <= 3; ++raised) {
            ASSERT_EQ(driver_.raise(c.interrupt), 1u);
            ASSERT_TRUE(Eventually([&] { return probe.calls == 1 + raised; }));
        }
        EXPECT_EQ(probe.threadId.load(), OsTimer(h));
        EXPECT_EQ(driver_.raise(c.interrupt + 1), 0u);  // another line: nobody listens there

        // Stopped cleanly: the thread has ended and the interrupt is free again.
        const RTS_UI32 thread = OsTimer(h);
        EXPECT_EQ(SysTimerStop(h), ERR_OK);
        EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
        EXPECT_EQ(SysTaskGetByOSHandle(thread), nullptr);
        EXPECT_EQ(driver_.raise(c.interrupt), 0u);
        EXPECT_EQ(probe.calls.load(), 4);

        // And it starts again on the same interrupt.
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return probe.calls == 5; }));
        ASSERT_EQ(driver_.raise(c.interrupt), 1u);
        ASSERT_TRUE(Eventually([&] { return probe.calls == 6; }));
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
        EXPECT_EQ(driver_.raise(c.interrupt), 0u);
    }
}

// Two timers on interrupt sources each hear only their own interrupt.
TEST_F(TimerInterrupt, TimersOnTwoInterruptsDoNotWakeEachOther) {
    SetInt(SYSTIMER_KEY_PRIORITY, 100);
    SetText(SYSTIMER_KEY_TIMER_SOURCE, "IRQ");
    Probe first, second;
    SetText(SYSTIMER_KEY_IRQ_NUMBER, "5");
    SysTimerHandle h5 = Create(first, kMs);
    ASSERT_EQ(SysTimerStart(h5, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    SetText(SYSTIMER_KEY_IRQ_NUMBER, "6");
    SysTimerHandle h6 = Create(second, kMs);
    ASSERT_EQ(SysTimerStart(h6, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return first.calls == 1 && second.calls == 1; }));
    // A second timer on a taken interrupt does not start.
    Probe third;
    SysTimerHandle again = Create(third, kMs);
    EXPECT_EQ(SysTimerStart(again, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_FAILED);

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(driver_.raise(6), 1u);
        ASSERT_TRUE(Eventually([&] { return second.calls == 2 + i; }));
    }
    ASSERT_EQ(driver_.raise(5), 1u);
    ASSERT_TRUE(Eventually([&] { return first.calls == 2; }));
    EXPECT_EQ(second.calls.load(), 4);
    EXPECT_EQ(third.calls.load(), 0);
    for (SysTimerHandle h : {h5, h6, again}) EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

}  // namespace
