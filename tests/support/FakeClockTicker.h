// The runtime's fake clock, moving on with real time: tasks that pause on the runtime clock
// wake as they would, and a test may still jump the clock ahead (pal::fakeclock::AdvanceMs).
#pragma once

#include "PalTime.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace velmora::test {

// Switches to the fake clock, starting at startNs, and starts the thread that moves it one
// millisecond a millisecond for the rest of the program. Later calls do nothing.
inline void StartFakeClockFollowingRealTime(uint64_t startNs = 1'000'000'000'000ull) {
    static std::once_flag once;
    std::call_once(once, [startNs] {
        pal::fakeclock::Enable(startNs, false);
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pal::fakeclock::AdvanceMs(1);
            }
        }).detach();
    });
}

}  // namespace velmora::test
