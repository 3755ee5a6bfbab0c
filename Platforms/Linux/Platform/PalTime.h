// The one clock of the runtime. Every wait and time-out reads it, so a test can
// switch to a fake clock and run a 10 s bound in milliseconds of real time.
#pragma once

#include <cstdint>

namespace pal {

// Monotonic nanoseconds (CLOCK_MONOTONIC, or the fake clock when enabled).
uint64_t ClockNs();
// 32-bit millisecond tick; wraps like the device's tick counter.
uint32_t TickMs();
// High-resolution counter and its frequency (counts per second).
uint64_t PerfCounter();
uint64_t PerfFrequency();

// Sleeps on the runtime clock. With the fake clock and auto-advance on,
// the sleep moves the fake clock forward and returns at once. An alert of the thread
// (pal::ThreadAlert) ends the sleep early.
void SleepMs(uint32_t ms);
void SleepUs(uint64_t us);
// Sleeps until ClockNs() reaches deadlineNs.
void SleepUntilNs(uint64_t deadlineNs);

// Longest real-time slice a timed wait blocks before it reads the clock again
// when the fake clock is on (the fake clock moves without waking anyone).
inline constexpr uint64_t kFakeClockPollNs = 1000000;

namespace fakeclock {
// Switches the runtime clock to a fake one that starts at startNs.
void Enable(uint64_t startNs = 0, bool autoAdvanceOnSleep = true);
void Disable();
bool Enabled();
void SetNs(uint64_t ns);
void AdvanceNs(uint64_t ns);
inline void AdvanceMs(uint64_t ms) { AdvanceNs(ms * 1000000ull); }
}  // namespace fakeclock

}  // namespace pal
