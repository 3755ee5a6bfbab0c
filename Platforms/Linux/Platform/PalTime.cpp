/*
 * Serves time readings and sleeps from either the kernel clocks or a settable counter, chosen by
 * one atomic flag that is read again at each call and each turn of the sleep loop. The relative
 * sleeps turn their length into an absolute deadline and hand it to SleepUntilNs, which waits in a
 * loop until the chosen clock has reached it. The fakeclock functions change the shared atomics
 * from any thread but wake no sleeper.
 */
#include "PalTime.h"

#include "PalAlert.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace pal {
namespace {

std::atomic<bool> g_fake{false};
std::atomic<bool> g_autoAdvance{true};
std::atomic<uint64_t> g_fakeNs{0};

uint64_t ReadClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void RealSleepNs(uint64_t ns) {
    // nanosleep writes the unslept rest back into ts, so a signal does not restart the full time.
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

uint64_t ClockNs() {
    if (g_fake.load(std::memory_order_acquire)) return g_fakeNs.load(std::memory_order_acquire);
    return ReadClock(CLOCK_MONOTONIC);
}

// The cast keeps the low 32 bits: 4294967296 ms, about 49.7 days, reads as 0 again.
uint32_t TickMs() { return static_cast<uint32_t>(ClockNs() / 1000000ull); }

uint64_t PerfCounter() {
    if (g_fake.load(std::memory_order_acquire)) return g_fakeNs.load(std::memory_order_acquire);
    return ReadClock(CLOCK_MONOTONIC_RAW);
}

uint64_t PerfFrequency() { return 1000000000ull; }

void SleepUntilNs(uint64_t deadlineNs) {
    for (;;) {
        if (g_fake.load(std::memory_order_acquire)) {
            uint64_t now = g_fakeNs.load(std::memory_order_acquire);
            if (now >= deadlineNs) return;
            // A failed exchange reloads now, so the loop ends once another thread has passed the
            // deadline and the clock never moves back here.
            if (g_autoAdvance.load(std::memory_order_acquire)) {
                // Move the clock to the deadline unless someone moved it further already.
                while (now < deadlineNs && !g_fakeNs.compare_exchange_weak(now, deadlineNs)) {
                }
                return;
            }
            // Naps 250000 ns of real time; this branch does not look for alerts.
            RealSleepNs(kFakeClockPollNs / 4);
            continue;
        }
        const uint64_t now = ReadClock(CLOCK_MONOTONIC);
        if (now >= deadlineNs) return;
        // Cannot wrap below zero, as the check above returned for now >= deadlineNs.
        const uint64_t left = deadlineNs - now;
        const timespec ts{static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
        bool alerted = false;
        AlertablePoll(nullptr, 0, &ts, &alerted);
        if (alerted) return;
    }
}

// Widened before multiplying: 5000 ms is 5000000000 ns, too large for 32 bits.
void SleepMs(uint32_t ms) { SleepUntilNs(ClockNs() + static_cast<uint64_t>(ms) * 1000000ull); }

void SleepUs(uint64_t us) { SleepUntilNs(ClockNs() + us * 1000ull); }

namespace fakeclock {

void Enable(uint64_t startNs, bool autoAdvanceOnSleep) {
    g_fakeNs.store(startNs, std::memory_order_release);
    g_autoAdvance.store(autoAdvanceOnSleep, std::memory_order_release);
    // Stored last, so a reader that sees the flag set also sees the start value and the advance
    // mode.
    g_fake.store(true, std::memory_order_release);
}

void Disable() { g_fake.store(false, std::memory_order_release); }

bool Enabled() { return g_fake.load(std::memory_order_acquire); }

void SetNs(uint64_t ns) { g_fakeNs.store(ns, std::memory_order_release); }

void AdvanceNs(uint64_t ns) { g_fakeNs.fetch_add(ns, std::memory_order_acq_rel); }

}  // namespace fakeclock

}  // namespace pal
