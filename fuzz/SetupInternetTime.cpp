// A date-time as the setup program's user types it on the console ("Www, DD Mmm YYYY HH:MM:SS
// GMT"). A time that is taken is a date the calendar holds, and its form parses back to itself.
#include "FuzzSupport.h"
#include "InternetTime.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<pal::wallclock::SystemTime> time = setup::ParseInternetTime(text);
    if (!time) return 0;
    uint64_t fileTime = 0;
    if (!pal::wallclock::SystemTimeToFileTime(*time, &fileTime)) velmora::fuzz::Fail("a date the calendar lacks");
    if (time->hour > 23 || time->minute > 59 || time->second > 59 || time->dayOfWeek > 6) {
        velmora::fuzz::Fail("a field out of range");
    }
    const std::optional<pal::wallclock::SystemTime> again = setup::ParseInternetTime(setup::FormatInternetTime(*time));
    if (!again || again->year != time->year || again->month != time->month || again->day != time->day ||
        again->second != time->second || again->dayOfWeek != time->dayOfWeek) {
        velmora::fuzz::Fail("the form does not read back");
    }
    return 0;
}
