// CmpQRVDTUtil: the calendar conversions.
#include "CmpQRVDTUtilItf.h"

#include "QrvFrame.h"

namespace {

constexpr RTS_UI32 kDay = 86400;
// 365 days of 86400 seconds; the leap year below has 366.
constexpr RTS_UI32 kCommonYear = 31536000;
constexpr RTS_UI32 kLeapYear = 31622400;
// February has its common length here; MonthLength adds the leap day.
constexpr RTS_UI16 kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month in a common year. DTU_SecondsFromDate adds the leap day from March on.
constexpr RTS_UI16 kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The month indexes the table directly, so callers must have it within 1 to 12.
RTS_UI16 MonthLength(RTS_UI16 year, RTS_UI16 month) {
    return static_cast<RTS_UI16>(kMonthDays[month - 1] + (month == 2 && DTU_IsLeapYear(year) ? 1 : 0));
}

// The month test comes before MonthLength so that the table index is in range. Ending at 2099
// keeps results within 32 bits, which run out in 2106.
bool ValidDate(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day) {
    return year >= 1970 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= MonthLength(year, month);
}

// Counts the leap years from year 1 up to and including y.
RTS_UI32 Leaps(RTS_UI32 y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

bool DTU_IsLeapYear(RTS_UI16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Both ends are included. For 1970 to 1999 this is 484 - 477 = 7. A first year of 0 is handled
// apart because 0 - 1u would wrap.
RTS_UI16 DTU_LeapYearsBetween(RTS_UI16 first, RTS_UI16 last) {
    return static_cast<RTS_UI16>(Leaps(last) - Leaps(first == 0 ? 0 : first - 1u));
}

// Only the date is checked; the time parts are added as given, so DTU_DTConcat checks them
// beforehand. A result of 0 is also 1970-01-01 00:00:00, and only pError tells that from a
// failure.
RTS_UI32 DTU_SecondsFromDate(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, RTS_UI16 hour, RTS_UI16 minute,
                             RTS_UI16 second, QRV_RESULT* pError) {
    if (!ValidDate(year, month, day)) return qrvframe::FailWith<RTS_UI32>(pError, DTU_ERR_PARAMETER, 0);
    RTS_UI32 days = kDaysBefore[month - 1] + (month > 2 && DTU_IsLeapYear(year) ? 1u : 0u) + (day - 1u);
    // Leap days are counted up to the previous year, since this year's is already in days. For
    // 2000-03-01: 30 common years, 7 leap days and 60 days make 951868800.
    RTS_UI32 s = (year - 1970u) * kCommonYear + DTU_LeapYearsBetween(1970, static_cast<RTS_UI16>(year - 1)) * kDay +
                 days * kDay + hour * 3600u + minute * 60u + second;
    qrvframe::SetResult(pError, 0);
    return s;
}

// The pointers are written unchecked; the split functions test them first. Results can reach 2106,
// beyond the years that DTU_SecondsFromDate accepts.
QRV_RESULT DTU_DateFromSeconds(RTS_UI32 seconds, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay, RTS_UI16* pHour,
                               RTS_UI16* pMinute, RTS_UI16* pSecond) {
    RTS_UI16 year = 1970;
    for (;;) {
        const RTS_UI32 length = DTU_IsLeapYear(year) ? kLeapYear : kCommonYear;
        if (seconds < length) break;
        seconds -= length;
        ++year;
    }
    RTS_UI16 month = 1;
    // A remainder of exactly one month moves on to the next: 5184000 seconds into 2000 uses up
    // January and the 29 days of February and gives 1 March. The month limit keeps the index in
    // the table.
    while (month < 12 && seconds >= MonthLength(year, month) * kDay) {
        seconds -= MonthLength(year, month) * kDay;
        ++month;
    }
    *pYear = year;
    *pMonth = month;
    *pDay = static_cast<RTS_UI16>(1 + seconds / kDay);
    seconds %= kDay;
    *pHour = static_cast<RTS_UI16>(seconds / 3600);
    *pMinute = static_cast<RTS_UI16>(seconds % 3600 / 60);
    *pSecond = static_cast<RTS_UI16>(seconds % 60);
    return 0;
}

RTS_UI32 DTU_DateConcat(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, QRV_RESULT* pError) {
    return DTU_SecondsFromDate(year, month, day, 0, 0, 0, pError);
}

RTS_UI32 DTU_DTConcat(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, RTS_UI16 hour, RTS_UI16 minute, RTS_UI16 second,
                      QRV_RESULT* pError) {
    if (hour > 23 || minute > 59 || second > 59) return qrvframe::FailWith<RTS_UI32>(pError, DTU_ERR_PARAMETER, 0);
    return DTU_SecondsFromDate(year, month, day, hour, minute, second, pError);
}

// The result is in milliseconds, at most 86399999 for 23:59:59.999.
RTS_UI32 DTU_TODConcat(RTS_UI16 hour, RTS_UI16 minute, RTS_UI16 second, RTS_UI16 millisecond, QRV_RESULT* pError) {
    if (hour >= 24 || minute >= 60 || second >= 60 || millisecond >= 1000) {
        return qrvframe::FailWith<RTS_UI32>(pError, DTU_ERR_PARAMETER, 0);
    }
    qrvframe::SetResult(pError, 0);
    return hour * 3600000u + minute * 60000u + second * 1000u + millisecond;
}

QRV_RESULT DTU_DateSplit(RTS_UI32 date, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay) {
    // Checked before any write, so a refused call leaves the outputs untouched.
    if (pYear == nullptr || pMonth == nullptr || pDay == nullptr) return DTU_ERR_PARAMETER;
    RTS_UI16 hour, minute, second;
    return DTU_DateFromSeconds(date, pYear, pMonth, pDay, &hour, &minute, &second);
}

QRV_RESULT DTU_DTSplit(RTS_UI32 dt, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay, RTS_UI16* pHour,
                       RTS_UI16* pMinute, RTS_UI16* pSecond) {
    if (!pYear || !pMonth || !pDay || !pHour || !pMinute || !pSecond) return DTU_ERR_PARAMETER;
    return DTU_DateFromSeconds(dt, pYear, pMonth, pDay, pHour, pMinute, pSecond);
}

QRV_RESULT DTU_TODSplit(RTS_UI32 tod, RTS_UI16* pHour, RTS_UI16* pMinute, RTS_UI16* pSecond, RTS_UI16* pMillisecond) {
    if (!pHour || !pMinute || !pSecond || !pMillisecond) return DTU_ERR_PARAMETER;
    // A value of a full day or more is refused with a different code than a null pointer.
    if (tod >= 86400000u) return DTU_ERR_FAILED;
    *pHour = static_cast<RTS_UI16>(tod / 3600000u);
    *pMinute = static_cast<RTS_UI16>(tod % 3600000u / 60000u);
    *pSecond = static_cast<RTS_UI16>(tod % 60000u / 1000u);
    *pMillisecond = static_cast<RTS_UI16>(tod % 1000u);
    return 0;
}

// Counts from Sunday as 0, so day zero gives 4. A time of day in the value drops out in the
// division.
RTS_I16 DTU_GetDayOfWeek(RTS_UI32 date, QRV_RESULT*) {
    // Whole days since 1970-01-01, a Thursday.
    return static_cast<RTS_I16>((date / kDay + 4) % 7);
}

// Gives the instant in the rule's own local time, or 0 for none; DTU_PeriodAt shifts it to UTC.
RTS_UI32 DTU_RuleInstant(const TimeZoneDate& rule, RTS_UI16 year) {
    if (rule.Year != 0) {
        // A single date counts in its own year only.
        if (rule.Year != year) return 0;
        return DTU_SecondsFromDate(rule.Year, rule.Month, rule.Day, rule.Hour, rule.Minute, rule.Second, nullptr);
    }
    if (rule.Month < 1 || rule.Month > 12 || rule.Day == 0) return 0;
    const RTS_UI32 first = DTU_SecondsFromDate(year, rule.Month, 1, 0, 0, 0, nullptr);
    // The first of January 1970 is truly 0, so only there does 0 not mean a failed conversion.
    if (first == 0 && !(year == 1970 && rule.Month == 1)) return 0;
    const RTS_UI16 w1 = static_cast<RTS_UI16>(DTU_GetDayOfWeek(first, nullptr));
    // Only the low byte counts, and 7 is taken as Sunday like 0.
    const RTS_UI16 wd = static_cast<RTS_UI16>((rule.DayOfWeek & 0xFF) % 7);
    // Date of the first such weekday: for a Sunday in a month starting on Thursday, 1 + 7 - 4 + 0
    // = 4.
    RTS_UI16 day = static_cast<RTS_UI16>(wd >= w1 ? 1 + wd - w1 : 1 + 7 - w1 + wd);
    const RTS_UI16 length = MonthLength(year, rule.Month);
    // Days 1 to 4 pick the nth such weekday, at the latest the 28th. Day 5 means the last one:
    // from the 4th in a 31-day month it steps to the 25th.
    if (rule.Day < 5) {
        day = static_cast<RTS_UI16>(day + (rule.Day - 1) * 7);
    } else if (rule.Day == 5) {
        while (day + 7 <= length) day = static_cast<RTS_UI16>(day + 7);
    }
    return DTU_SecondsFromDate(year, rule.Month, day, rule.Hour, rule.Minute, rule.Second, nullptr);
}
