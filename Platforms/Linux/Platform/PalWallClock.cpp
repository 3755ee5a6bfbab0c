/*
 * Keeps a wall clock and converts between 100 ns file times, calendar dates, UTC and local time.
 * Day-number arithmetic counted from 1970 underlies the calendar and change-date conversions. The
 * clock reads the host's real time and, in virtual mode, adds a stored offset; setting the time
 * then changes that offset, while otherwise it goes to the host clock through a replaceable
 * setter. Zone work uses either a record stored under a lock or, when none is set, the host's TZ
 * rules, which are sampled into the same record form on request. Callers on the host path refresh
 * the C library's zone state before asking it for offsets.
 */
#include "PalWallClock.h"
#include "PalThread.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace pal::wallclock {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNsPerSecond = 1000000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
// Largest file time that still fits a signed 64-bit value. The conversions that take a file time
// reject anything above it, so their casts to int64_t keep the value.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// --- Gregorian calendar ----------------------------------------------------------------------

constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399. The calendar repeats
    // every 400 years, or 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before month n counted from March: April is n = 1
    // and gives 155 / 5 = 31, May is n = 2 and gives 308 / 5 = 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1601, 1, 1) == -kDays1601To1970);

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras.
constexpr void CivilFromDays(int64_t z, int64_t* py, unsigned* pm, unsigned* pd) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
    // doe = 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would
    // reach 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so 10 and 11 are January and February, which move the year on
    // by one below.
    const unsigned mp = (5 * doy + 2) / 153;
    *pd = doy - (153 * mp + 2) / 5 + 1;
    *pm = mp < 10 ? mp + 3 : mp - 9;
    *py = static_cast<int64_t>(yoe) + era * 400 + (*pm <= 2);
}

constexpr bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table; callers check the month before they get here.
constexpr unsigned DaysInMonth(int64_t y, unsigned m) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Sunday 0, as the device counts; 1970-01-01 was a Thursday.
constexpr unsigned WeekdayFromDays(int64_t days) { return static_cast<unsigned>(((days + 4) % 7 + 7) % 7); }
static_assert(WeekdayFromDays(0) == 4 && WeekdayFromDays(-4) == 0 && WeekdayFromDays(-5) == 6);

// Seconds since 1970 (negative before) <-> calendar, milliseconds aside.
int64_t SecondsFromCalendar(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s;
}

// Clears the milliseconds, so a caller that has a fraction of a second must fill it in afterwards.
void CalendarFromSeconds(int64_t seconds, SystemTime* pTime) {
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // Division truncates towards zero, so times before 1970 need the day rounded down: -1 gives
    // day 0 and rest -1, corrected to day -1 and rest 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    pTime->year = static_cast<uint16_t>(y);
    pTime->month = static_cast<uint16_t>(m);
    pTime->day = static_cast<uint16_t>(d);
    pTime->dayOfWeek = static_cast<uint16_t>(WeekdayFromDays(days));
    pTime->hour = static_cast<uint16_t>(rest / 3600);
    pTime->minute = static_cast<uint16_t>(rest / 60 % 60);
    pTime->second = static_cast<uint16_t>(rest % 60);
    pTime->milliseconds = 0;
}

// File times in whole seconds relative to 1970 and back; file times are never negative.
int64_t FileTimeSeconds(uint64_t fileTime) {
    return static_cast<int64_t>(fileTime / kFileTimePerSecond) - kDays1601To1970 * kSecondsPerDay;
}

// --- the clock -------------------------------------------------------------------------------

std::atomic<ClockMode> g_mode{ClockMode::kVirtual};
// Virtual time minus host time, in nanoseconds. WallNs adds it in virtual mode only.
std::atomic<int64_t> g_offsetNs{0};

// Returns 0 or the errno value itself, not -1. A replacement setter must do the same, since
// SetSystemTime maps the result to its own error codes.
int RealSetHostClock(const timespec* pTime) { return clock_settime(CLOCK_REALTIME, pTime) == 0 ? 0 : errno; }
std::atomic<testing::HostClockSetter> g_hostClockSetter{RealSetHostClock};

int64_t HostRealtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// A virtual clock set close to the end of its 64-bit nanoseconds (2262) stops there rather than
// wrapping to a date before 1970.
int64_t WallNs() {
    const int64_t host = HostRealtimeNs();
    if (g_mode.load(std::memory_order_acquire) != ClockMode::kVirtual) return host;
    int64_t wall = 0;
    if (__builtin_add_overflow(host, g_offsetNs.load(), &wall)) return INT64_MAX;
    return wall;
}

// --- time zone -------------------------------------------------------------------------------

// Counted: IEC tasks convert between UTC and local time through it.
CountedLock<std::mutex> g_zoneLock;
// Guarded by g_zoneLock.
std::optional<TimeZoneInfo> g_zone;  // empty: the host's TZ rules

// Reads the zone in use rather than changing it. The copy lets callers calculate, and call into
// the C library, without holding g_zoneLock, and gives them one consistent record throughout.
std::optional<TimeZoneInfo> SetZone() {
    std::lock_guard<CountedLock<std::mutex>> guard(g_zoneLock);
    return g_zone;
}

struct HostOffset {
    int64_t gmtoff;
    bool isDst;
    char name[16];
};

// The C library keeps its zone state under one lock of its own, taken by every tzset, localtime_r,
// gmtime_r and mktime: a thread ended by force inside one would leave it taken, and every later
// conversion of every thread would wait for ever. So the end signals wait until the call is done.
void HostTzset() {
    QuietSignals quiet;
    tzset();
}

bool HostOffsetAt(int64_t utcSeconds, HostOffset* pOut) {
    const time_t t = static_cast<time_t>(utcSeconds);
    tm local{};
    {
        QuietSignals quiet;
        if (localtime_r(&t, &local) == nullptr) return false;
    }
    pOut->gmtoff = local.tm_gmtoff;
    pOut->isDst = local.tm_isdst > 0;
    // Copied because tm_zone points to storage the C library owns. strncpy writes no terminator
    // when the text fills the space, hence the next line; longer names are cut to 15 characters.
    strncpy(pOut->name, local.tm_zone != nullptr ? local.tm_zone : "", sizeof(pOut->name) - 1);
    pOut->name[sizeof(pOut->name) - 1] = '\0';
    return true;
}

// Local time of a change date in the given year, in seconds as if it were UTC; nothing when
// the date does not happen in that year.
std::optional<int64_t> ChangeInYear(const SystemTime& date, int64_t year) {
    if (date.month < 1 || date.month > 12) return std::nullopt;
    unsigned day = 0;
    // A date with a year happens once, in that year, and its day is a day of the month. With year
    // 0 it recurs, and day is the week number 1 to 5 of the given weekday.
    if (date.year != 0) {
        if (date.year != year) return std::nullopt;
        day = date.day;
        if (day < 1 || day > DaysInMonth(year, date.month)) return std::nullopt;
    } else {
        if (date.day < 1 || date.day > 5 || date.dayOfWeek > 6) return std::nullopt;
        const int64_t first = DaysFromCivil(year, date.month, 1);
        // First matching weekday, plus whole weeks. Second Sunday of March 2024: the 1st is a
        // Friday (5), so 1 + (0 + 7 - 5) % 7 + 7 = 10. Last Sunday of October 2024: the 1st is a
        // Tuesday, giving 6 + 28 = 34, which steps back to 27.
        day = 1 + (date.dayOfWeek + 7 - WeekdayFromDays(first)) % 7 + (date.day - 1u) * 7;
        while (day > DaysInMonth(year, date.month)) day -= 7;  // week 5: the last one
    }
    return SecondsFromCalendar(year, date.month, day, date.hour, date.minute, date.second);
}

// Offset of local time to UTC in seconds (local = UTC + offset) under a set zone.
int64_t ZoneOffsetAt(const TimeZoneInfo& zone, int64_t utcSeconds, bool* pDst) {
    // Biases are minutes to add to local time to get UTC, the opposite sign of the offset
    // returned: a bias of -60 means one hour ahead of UTC.
    const int64_t standardBias = static_cast<int64_t>(zone.bias) + zone.standardBias;
    const int64_t daylightBias = static_cast<int64_t>(zone.bias) + zone.daylightBias;
    bool dst = false;
    if (zone.standardDate.month != 0 && zone.daylightDate.month != 0) {
        SystemTime local{};
        // The year must be the local one: around New Year, UTC and local time can lie in different
        // years, and the change dates are looked up by year.
        CalendarFromSeconds(utcSeconds - standardBias * 60, &local);
        const auto start = ChangeInYear(zone.daylightDate, local.year);
        const auto end = ChangeInYear(zone.standardDate, local.year);
        if (start && end) {
            // Each change date is in the local time shown just before it, so the start uses the
            // standard bias and the end the daylight bias. With biases of -60 and -120, a start at
            // 02:00 and an end at 03:00 both fall at 01:00 UTC.
            const int64_t startUtc = *start + standardBias * 60;
            const int64_t endUtc = *end + daylightBias * 60;
            // Where daylight time runs over New Year, the start comes later in the year than the
            // end, and daylight time is everything outside the gap between them. The start second
            // counts as daylight, the end second as standard.
            dst = startUtc < endUtc ? (utcSeconds >= startUtc && utcSeconds < endUtc)
                                    : (utcSeconds >= startUtc || utcSeconds < endUtc);
        }
    }
    if (pDst != nullptr) *pDst = dst;
    return -(dst ? daylightBias : standardBias) * 60;
}

// Fails only when the host's conversion fails; a set zone always gives an offset. pDst may be
// null.
bool OffsetAt(const std::optional<TimeZoneInfo>& zone, int64_t utcSeconds, int64_t* pOffset, bool* pDst = nullptr) {
    if (zone) {
        *pOffset = ZoneOffsetAt(*zone, utcSeconds, pDst);
        return true;
    }
    HostOffset host{};
    if (!HostOffsetAt(utcSeconds, &host)) return false;
    *pOffset = host.gmtoff;
    if (pDst != nullptr) *pDst = host.isDst;
    return true;
}

// Cuts the text to size - 1 characters and terminates it, so size must be at least 1. Each byte
// becomes one unit; going through unsigned char keeps bytes above 127 from being sign-extended.
void Widen(const char* text, char16_t* out, size_t size) {
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[i] = 0;
}

// A change of the host's rules at utc (the first second of the new offset) as the device's
// recurring change date: the local time shown just before the change.
SystemTime RecurringDate(int64_t utc, int64_t offsetBefore) {
    SystemTime local{};
    CalendarFromSeconds(utc + offsetBefore, &local);
    // The year stays 0, which is what marks the date as recurring for ChangeInYear.
    SystemTime date{};
    date.month = local.month;
    date.dayOfWeek = local.dayOfWeek;
    const unsigned day = local.day;
    // A day with no further same weekday in its month becomes week 5, the last one: 31 March gives
    // 5, and so does 27 October. 10 March gives (10 - 1) / 7 + 1 = 2.
    date.day = static_cast<uint16_t>(day + 7 > DaysInMonth(local.year, local.month) ? 5 : (day - 1) / 7 + 1);
    date.hour = local.hour;
    date.minute = local.minute;
    date.second = local.second;
    return date;
}

// The host's TZ rules of the given year as the device's record.
bool HostZoneRecord(int64_t year, TimeZoneInfo* pZone) {
    *pZone = TimeZoneInfo{};
    const int64_t from = SecondsFromCalendar(year, 1, 1, 0, 0, 0);
    const int64_t to = SecondsFromCalendar(year + 1, 1, 1, 0, 0, 0);
    HostOffset previous{};
    if (!HostOffsetAt(from, &previous)) return false;
    // standard and daylight hold the latest offset seen of each kind, while toDaylight and
    // toStandard keep the first change in each direction.
    std::optional<HostOffset> standard, daylight;
    std::optional<int64_t> toDaylight, toStandard;
    int64_t offsetBeforeDaylight = 0, offsetBeforeStandard = 0;
    (previous.isDst ? daylight : standard) = previous;
    // Day steps find each change; halving the step finds its second.
    for (int64_t t = from + kSecondsPerDay; t <= to; t += kSecondsPerDay) {
        HostOffset current{};
        if (!HostOffsetAt(t, &current)) return false;
        if (current.isDst != previous.isDst || current.gmtoff != previous.gmtoff) {
            // lo keeps the previous offset and hi one that differs, so when they are one second
            // apart hi is the first second after the change, as RecurringDate expects.
            int64_t lo = t - kSecondsPerDay, hi = t;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                HostOffset probe{};
                if (!HostOffsetAt(mid, &probe)) return false;
                (probe.isDst == previous.isDst && probe.gmtoff == previous.gmtoff ? lo : hi) = mid;
            }
            // A change of offset that leaves the daylight flag alone records no date; it only
            // updates the stored offset below.
            if (current.isDst && !previous.isDst && !toDaylight) {
                toDaylight = hi;
                offsetBeforeDaylight = previous.gmtoff;
            } else if (!current.isDst && previous.isDst && !toStandard) {
                toStandard = hi;
                offsetBeforeStandard = previous.gmtoff;
            }
        }
        (current.isDst ? daylight : standard) = current;
        previous = current;
    }
    if (!standard) {
        // Daylight time all year long: the zone has one offset.
        standard = daylight;
        daylight.reset();
    }
    // Seconds ahead of UTC become minutes of opposite sign: an offset of 3600 gives -60. The
    // daylight bias below is relative to this one, so 7200 in summer gives another -60.
    pZone->bias = static_cast<int32_t>(-standard->gmtoff / 60);
    Widen(standard->name, pZone->standardName, 32);
    // Both changes are needed for a recurring rule. Otherwise the change dates stay unset and the
    // zone counts as having a single offset.
    if (daylight && toDaylight && toStandard) {
        pZone->daylightBias = static_cast<int32_t>(-(daylight->gmtoff - standard->gmtoff) / 60);
        Widen(daylight->name, pZone->daylightName, 32);
        pZone->daylightDate = RecurringDate(*toDaylight, offsetBeforeDaylight);
        pZone->standardDate = RecurringDate(*toStandard, offsetBeforeStandard);
    } else {
        Widen(standard->name, pZone->daylightName, 32);
    }
    return true;
}

bool ValidChangeDate(const SystemTime& date) {
    // Month 0 means no change date, so the other fields do not matter.
    if (date.month == 0) return true;
    if (date.month > 12 || date.hour > 23 || date.minute > 59 || date.second > 59 || date.milliseconds > 999) {
        return false;
    }
    if (date.year == 0) return date.day >= 1 && date.day <= 5 && date.dayOfWeek <= 6;
    return date.day >= 1 && date.day <= DaysInMonth(date.year, date.month);
}

}  // namespace

// --- the clock -------------------------------------------------------------------------------

void SetClockMode(ClockMode mode) { g_mode.store(mode, std::memory_order_release); }
ClockMode GetClockMode() { return g_mode.load(std::memory_order_acquire); }

uint64_t GetSystemTimeAsFileTime() {
    const int64_t ns = WallNs();
    const int64_t fileTime = static_cast<int64_t>(kFileTimeUnixEpoch) + ns / 100;
    return fileTime < 0 ? 0 : static_cast<uint64_t>(fileTime);
}

void GetSystemTime(SystemTime* pTime) {
    if (pTime == nullptr) return;
    FileTimeToSystemTime(GetSystemTimeAsFileTime(), pTime);
}

uint32_t SetSystemTime(const SystemTime& time) {
    uint64_t fileTime = 0;
    if (!SystemTimeToFileTime(time, &fileTime)) return kErrorInvalidParameter;
    // The clock counts 64-bit nanoseconds since 1970: a later time cannot be held.
    int64_t targetNs = 0;
    // File times tick every 100 ns. Dates before late 1677 fail here as well, as they lie below
    // the negative end of the range.
    if (__builtin_mul_overflow(static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeUnixEpoch), 100, &targetNs)) {
        return kErrorInvalidParameter;
    }
    if (g_mode.load(std::memory_order_acquire) == ClockMode::kVirtual) {
        int64_t offset = 0;
        // Only the distance to the host clock is stored, so virtual time keeps running with it.
        // The subtraction can overflow for a date that passed the check above: 1700, for instance,
        // with the host in 2024.
        if (__builtin_sub_overflow(targetNs, HostRealtimeNs(), &offset)) return kErrorInvalidParameter;
        g_offsetNs.store(offset);
        return kErrorSuccess;
    }
    // Also keeps the remainder below from being negative, which tv_nsec does not allow.
    if (targetNs < 0) return kErrorInvalidParameter;
    const timespec ts{static_cast<time_t>(targetNs / kNsPerSecond), static_cast<long>(targetNs % kNsPerSecond)};
    const int error = g_hostClockSetter.load()(&ts);
    if (error == 0) {
        // The host clock now carries the new time; an old offset would be added on top of it after
        // a return to virtual mode.
        g_offsetNs.store(0);
        return kErrorSuccess;
    }
    if (error == EPERM) return kErrorPrivilegeNotHeld;
    if (error == EINVAL) return kErrorInvalidParameter;
    return kErrorGenFailure;
}

void ResetVirtualClock() { g_offsetNs.store(0); }

bool SystemTimeToFileTime(const SystemTime& t, uint64_t* pFileTime) {
    if (pFileTime == nullptr) return false;
    // The month is checked before DaysInMonth uses it as an index. Starting at 1601 keeps the day
    // count from going negative, and ending at 30827 keeps the result within kMaxFileTime.
    // dayOfWeek is ignored.
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
        t.milliseconds > 999) {
        return false;
    }
    const int64_t days = DaysFromCivil(t.year, t.month, t.day) + kDays1601To1970;
    const uint64_t seconds = static_cast<uint64_t>(days) * kSecondsPerDay + t.hour * 3600u + t.minute * 60u + t.second;
    *pFileTime = seconds * kFileTimePerSecond + t.milliseconds * 10000ull;
    return true;
}

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* pTime) {
    if (pTime == nullptr || fileTime > kMaxFileTime) return false;
    CalendarFromSeconds(FileTimeSeconds(fileTime), pTime);
    // Must follow CalendarFromSeconds, which clears this field.
    pTime->milliseconds = static_cast<uint16_t>(fileTime % kFileTimePerSecond / 10000);
    return true;
}

// --- time zone -------------------------------------------------------------------------------

uint32_t GetTimeZoneInformation(TimeZoneInfo* pZone, uint32_t* pError) {
    if (pZone == nullptr) {
        if (pError != nullptr) *pError = kErrorInvalidParameter;
        return kTimeZoneIdInvalid;
    }
    const int64_t now = WallNs() / kNsPerSecond;
    const std::optional<TimeZoneInfo> zone = SetZone();
    if (zone) {
        *pZone = *zone;
    } else {
        // localtime_r is not required to pick up a changed TZ setting by itself, so the zone state
        // is refreshed first.
        HostTzset();
        SystemTime today{};
        CalendarFromSeconds(now, &today);
        if (!HostZoneRecord(today.year, pZone)) {
            if (pError != nullptr) *pError = kErrorGenFailure;
            return kTimeZoneIdInvalid;
        }
    }
    if (pError != nullptr) *pError = kErrorSuccess;
    // Unknown is a successful answer here, for a zone without changes; failures return the invalid
    // id and set the error.
    if (pZone->standardDate.month == 0 || pZone->daylightDate.month == 0) return kTimeZoneIdUnknown;
    bool dst = false;
    ZoneOffsetAt(*pZone, now, &dst);
    return dst ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
}

uint32_t SetTimeZoneInformation(const TimeZoneInfo& zone) {
    // Checked before anything is stored, so a rejected record leaves the zone in use as it was.
    if (!ValidChangeDate(zone.standardDate) || !ValidChangeDate(zone.daylightDate)) return kErrorInvalidParameter;
    TimeZoneInfo copy = zone;
    // The caller may have filled all 32 units, so the copy is terminated by force.
    copy.standardName[31] = 0;
    copy.daylightName[31] = 0;
    std::lock_guard<CountedLock<std::mutex>> guard(g_zoneLock);
    g_zone = copy;
    return kErrorSuccess;
}

void UseHostTimeZone() {
    {
        // The inner block releases the lock before HostTzset, so g_zoneLock is not held while
        // waiting for the C library's own lock.
        std::lock_guard<CountedLock<std::mutex>> guard(g_zoneLock);
        g_zone.reset();
    }
    HostTzset();
}

bool FileTimeToLocalFileTime(uint64_t utc, uint64_t* pLocal) {
    if (pLocal == nullptr || utc > kMaxFileTime) return false;
    const std::optional<TimeZoneInfo> zone = SetZone();
    if (!zone) HostTzset();
    int64_t offset = 0;
    if (!OffsetAt(zone, FileTimeSeconds(utc), &offset)) return false;
    // The offset is added to the full tick count, which preserves the fraction of a second.
    const int64_t local = static_cast<int64_t>(utc) + offset * static_cast<int64_t>(kFileTimePerSecond);
    if (local < 0 || static_cast<uint64_t>(local) > kMaxFileTime) return false;
    *pLocal = static_cast<uint64_t>(local);
    return true;
}

// Tries each possible offset and accepts one only if it is really in force at the UTC time it
// leads to. A local time can pass this test twice, once, or not at all.
bool LocalFileTimeToFileTime(uint64_t local, uint64_t* pUtc) {
    if (pUtc == nullptr || local > kMaxFileTime) return false;
    const std::optional<TimeZoneInfo> zone = SetZone();
    if (!zone) HostTzset();
    const int64_t localSeconds = FileTimeSeconds(local);
    // The offsets that can be in force around this local time: a set zone has two; the host's
    // rules are asked a day before and after, which spans any change.
    int64_t candidates[3] = {};
    int count = 0;
    if (zone) {
        candidates[count++] = -(static_cast<int64_t>(zone->bias) + zone->daylightBias) * 60;
        candidates[count++] = -(static_cast<int64_t>(zone->bias) + zone->standardBias) * 60;
    } else {
        for (int64_t probe : {localSeconds - kSecondsPerDay, localSeconds, localSeconds + kSecondsPerDay}) {
            if (!OffsetAt(zone, probe, &candidates[count])) return false;
            ++count;
        }
    }
    std::optional<int64_t> best;
    for (int i = 0; i < count; ++i) {
        const int64_t utc = localSeconds - candidates[i];
        int64_t actual = 0;
        if (!OffsetAt(zone, utc, &actual)) return false;
        // In a repeated hour the earlier UTC time wins. With offsets 7200 and 3600 and a change
        // back at 01:00 UTC, local 02:30 matches both 00:30 and 01:30 UTC, and 00:30, still
        // daylight time, is taken.
        if (actual == candidates[i] && (!best || utc < *best)) best = utc;
    }
    int64_t offset = 0;
    if (best) {
        offset = localSeconds - *best;
    } else if (!OffsetAt(zone, localSeconds - kSecondsPerDay, &offset)) {
        // Skipped by a change: the offset in force a day earlier, before the change.
        return false;
    }
    // For a skipped time this lands after the change: local 02:30 with the earlier offset 3600
    // gives 01:30 UTC, which converts back to 03:30 when clocks went forward at 01:00 UTC.
    const int64_t utc = static_cast<int64_t>(local) - offset * static_cast<int64_t>(kFileTimePerSecond);
    if (utc < 0 || static_cast<uint64_t>(utc) > kMaxFileTime) return false;
    *pUtc = static_cast<uint64_t>(utc);
    return true;
}

namespace testing {
// Null restores the real setter, so SetSystemTime can call the stored pointer without a check.
void SetHostClockSetter(HostClockSetter setter) { g_hostClockSetter.store(setter != nullptr ? setter : RealSetHostClock); }
}  // namespace testing

}  // namespace pal::wallclock
