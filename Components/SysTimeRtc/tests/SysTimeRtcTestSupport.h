// Every test runs on the runtime's own clock (never the host's) and in a time zone it names.
#pragma once

#include "PalWallClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace rtctest {

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) previousTz_ = tz;
        UseZone("UTC");
        pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
        pal::wallclock::ResetVirtualClock();
    }
    void TearDown() override {
        pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
        pal::wallclock::ResetVirtualClock();
        pal::wallclock::testing::SetHostClockSetter(nullptr);
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        pal::wallclock::UseHostTimeZone();
    }

    // Milliseconds a clock set or read at `since` can have moved on by now: those measured
    // meanwhile and a second for a tick of whole seconds that may fall between. A bound taken from
    // what happened, so that a loaded machine's pause is no fault.
    static uint64_t MsSince(std::chrono::steady_clock::time_point since) {
        return static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()) +
               1000;
    }

    // The host's rules of a zone of the time-zone database, no set zone.
    static void UseZone(const std::string& name) {
        setenv("TZ", name.c_str(), 1);
        pal::wallclock::UseHostTimeZone();
    }

private:
    bool hadTz_ = false;
    std::string previousTz_;
};

}  // namespace rtctest
