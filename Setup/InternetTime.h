// Date-times in the RFC 1123 form of HTTP headers: "Tue, 31 Dec 2024 23:59:30 GMT".
#pragma once

#include "PalWallClock.h"

#include <optional>
#include <string>
#include <string_view>

namespace setup {

// The form of a time; the day name from its day of the week.
std::string FormatInternetTime(const pal::wallclock::SystemTime& time);
// "Www, DD Mmm YYYY HH:MM:SS GMT" with names in any case, blanks between the parts as typed;
// the day name and "GMT" may be left out. The day of the week is the one typed (or, without
// it, the date's). Nothing for anything else or a date the calendar does not hold.
std::optional<pal::wallclock::SystemTime> ParseInternetTime(std::string_view text);

extern const char* const kDayNames[7];
extern const char* const kMonthNames[12];

}  // namespace setup
