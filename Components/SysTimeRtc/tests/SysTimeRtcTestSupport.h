// Every test runs on the runtime's own clock (never the host's) and in a time zone it names.
#pragma once

#include "PalWallClock.h"

#include <gtest/gtest.h>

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
