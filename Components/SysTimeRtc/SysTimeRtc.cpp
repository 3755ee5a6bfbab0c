// The calendar clock. Reading and setting go through the platform's wall clock (the
// runtime's own clock by default, the host's only when configured); conversions between
// UTC and local time follow the platform's time zone at the instant converted.
#include "SysTimeRtcItf.h"
#include "SysTimeRtcShell.h"

#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalRegistry.h"
#include "PalWallClock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace wc = pal::wallclock;

namespace {

// Highest file time FileTimeOfMs lets through, the top of the signed 64-bit range. Keeping sums
// below it also means that adding the epoch base can never wrap the unsigned value.
constexpr RTS_UI64 kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

// File time of 1970-01-01T00:00:00Z; computed again at CH_PREINIT from the platform.
std::atomic<RTS_UI64> s_epochBase{wc::kFileTimeUnixEpoch};

// On failure s_epochBase keeps its earlier value and HookFunction passes ERR_FAILED on as the
// result of CH_PREINIT. In the initializer the weekday (4, Thursday) stands between month and day.
RTS_RESULT ComputeEpochBase() {
    const wc::SystemTime epoch{1970, 1, 4, 1, 0, 0, 0, 0};
    RTS_UI64 base = 0;
    if (!wc::SystemTimeToFileTime(epoch, &base)) return ERR_FAILED;
    s_epochBase = base;
    return ERR_OK;
}

// --- calendar --------------------------------------------------------------------------------

constexpr RTS_I64 DaysFromCivil(RTS_I64 y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, so a leap day is the last day of
    // its year and needs no special case: 2024-02-29 is handled as year 2023.
    y -= m <= 2;
    // Rounds down for negative years too; plain division would round towards zero and make yoe
    // negative.
    const RTS_I64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day within a year that starts on 1 March. (153 * n + 2) / 5 gives the days before the n-th
    // month after March: 31 for April (n = 1), 61 for May (n = 2).
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make up 400 years, and 719468 moves day 0 to 1970-01-01. That date gives year
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<RTS_I64>(doe) - 719468;
}

constexpr bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table unchecked; ChangeDateSeconds tests it
// before calling.
constexpr unsigned DaysInMonth(unsigned y, unsigned m) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Seconds since 1970 of a calendar time read as UTC (Gregorian calendar).
RTS_I64 SecondsOf(const wc::SystemTime& t) {
    // The day count is 64-bit, so neither dates past 2106 nor dates before 1970 (negative results)
    // overflow. Milliseconds and weekday are not read.
    return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

// Widened before multiplying, because 32-bit seconds times the file time units of a second would
// not fit into 32 bits.
RTS_UI64 FileTimeOfSeconds(RTS_UI32 seconds) { return s_epochBase + static_cast<RTS_UI64>(seconds) * wc::kFileTimePerSecond; }

void SplitSeconds(RTS_UI32 seconds, wc::SystemTime* pTime) { wc::FileTimeToSystemTime(FileTimeOfSeconds(seconds), pTime); }

// 1 January is day 1. 1 March gives 60 in a common year and 61 in a leap year.
RTS_UI16 DayOfYear(const wc::SystemTime& t) {
    return static_cast<RTS_UI16>(DaysFromCivil(t.year, t.month, t.day) - DaysFromCivil(t.year, 1, 1) + 1);
}

// Milliseconds since 1970 as a file time; false when it lies past the file times' range.
bool FileTimeOfMs(RTS_UI64 ms, RTS_UI64* pFileTime) {
    // Dividing the limit instead of multiplying the input keeps the test itself from overflowing.
    // On false the output is left unwritten.
    if (ms > (kMaxFileTime - s_epochBase) / 10000) return false;
    *pFileTime = ms * 10000 + s_epochBase;
    return true;
}

// The weekday comes before the day in the platform's structure but after the time in SysTimeDate,
// so the order here matters. wYday has no counterpart and is dropped.
wc::SystemTime SystemTimeOf(const SysTimeDate& d) {
    return wc::SystemTime{d.wYear, d.wMonth, d.wDayOfWeek, d.wDay, d.wHour, d.wMinute, d.wSecond, d.wMilliseconds};
}

// The registry holds what the clock and the zone leave behind on the device; here it is
// flushed likewise. A registry without a file has nothing to flush.
RTS_RESULT FlushRegistry() {
    const RTS_RESULT result = pal::TheRegistry().Flush();
    return result == ERR_OK || result == ERR_NOT_INITIALIZED ? ERR_OK : ERR_FAILED;
}

// Last step of both clock setters. The registry is flushed only after the platform has taken the
// new time, so ERR_FAILED may also mean that the clock has moved but the flush failed.
RTS_RESULT SetClock(const wc::SystemTime& time) {
    const uint32_t error = wc::SetSystemTime(time);
    if (error == wc::kErrorPrivilegeNotHeld) return ERR_ACCESS_DENIED;
    if (error != wc::kErrorSuccess) return ERR_FAILED;
    return FlushRegistry();
}

// UTC <-> local of 32-bit seconds: the difference of the converted calendar time to the
// input's calendar time, added to the input.
RTS_RESULT ConvertSeconds(RTS_UI32 in, RTS_UI32* pOut, bool toLocal) {
    if (pOut == nullptr) return ERR_PARAMETER;
    // 0 maps to 0 whatever the zone is, without asking the platform.
    if (in == 0) {
        *pOut = 0;
        return ERR_OK;
    }
    const RTS_UI64 fileTime = FileTimeOfSeconds(in);
    RTS_UI64 converted = 0;
    const bool ok = toLocal ? wc::FileTimeToLocalFileTime(fileTime, &converted)
                            : wc::LocalFileTimeToFileTime(fileTime, &converted);
    wc::SystemTime before{}, after{};
    if (!ok || !wc::FileTimeToSystemTime(fileTime, &before) || !wc::FileTimeToSystemTime(converted, &after)) {
        return ERR_FAILED;
    }
    // With a zone one hour ahead of UTC, 86400 (1970-01-02 00:00) converts to 01:00, the
    // difference is 3600 and the result 90000. Signed 64-bit arithmetic is needed because the
    // difference is negative for zones behind UTC and the sum can leave the 32-bit range.
    const RTS_I64 out = static_cast<RTS_I64>(in) + (SecondsOf(after) - SecondsOf(before));
    // A result before 1970 or past 2106 has no 32-bit seconds.
    if (out < 0 || out > 0xFFFFFFFFll) return ERR_FAILED;
    *pOut = static_cast<RTS_UI32>(out);
    return ERR_OK;
}

// A change date of the zone as seconds of this year: a recurring rule is resolved to the day
// it falls on this year (its day field counts weeks, not days); a fixed date gets this year.
RTS_UI32 ChangeDateSeconds(const wc::SystemTime& change, unsigned year) {
    // Month 0 marks a zone without a change date; it yields 0, the interface's value for that.
    if (change.month < 1 || change.month > 12) return 0;
    unsigned day = change.day;
    if (change.year == 0) {
        const RTS_I64 first = DaysFromCivil(year, change.month, 1);
        // Weekday of the first of the month, Sunday being 0. Day 0 (1970-01-01) was a Thursday,
        // hence the 4; the second modulo keeps the result positive for days before 1970.
        const unsigned firstWeekday = static_cast<unsigned>(((first + 4) % 7 + 7) % 7);
        // Weeks run from 1 to 5, and 5 stands for the last such weekday of the month, even if it
        // has only four.
        const unsigned week = change.day < 1 ? 1 : (change.day > 5 ? 5 : change.day);
        // Last Sunday of March 2024: the month starts on a Friday (5), so 1 + 2 + 28 = 31. For
        // October 2024, starting on a Tuesday (2), it is 1 + 5 + 28 = 34, which the loop below
        // takes back to 27.
        day = 1 + (change.dayOfWeek % 7 + 7 - firstWeekday) % 7 + (week - 1) * 7;
        while (day > DaysInMonth(year, change.month)) day -= 7;
    } else if (day < 1 || day > DaysInMonth(year, change.month)) {
        // A fixed date that this year does not have, such as 29 February in a common year, counts
        // as no change.
        return 0;
    }
    // The weekday is left at 0 because SecondsOf does not use it.
    wc::SystemTime t{static_cast<uint16_t>(year), change.month, 0, static_cast<uint16_t>(day), change.hour,
                     change.minute, change.second, 0};
    const RTS_I64 seconds = SecondsOf(t);
    return seconds < 0 || seconds > 0xFFFFFFFFll ? 0 : static_cast<RTS_UI32>(seconds);
}

// Seconds back to a fixed change date; 0 stands for "no change".
wc::SystemTime ChangeDateOf(RTS_UI32 seconds) {
    // Zero seconds leave all fields zero, and month 0 is what ChangeDateSeconds reads as "no
    // change". Any other value carries its year and so is a fixed date, not a recurring rule.
    wc::SystemTime t{};
    if (seconds != 0) SplitSeconds(seconds, &t);
    t.milliseconds = 0;
    return t;
}

// Names of at most 32 characters into a 33-byte field, filled up with zeros.
void Narrow(const char16_t* in, char* out) {
    // The whole field is cleared because the record goes to IEC code; no bytes of an earlier,
    // longer name stay behind the terminator.
    memset(out, 0, 33);
    size_t i = 0;
    // Only the low byte of each character is kept, so names come through unchanged up to U+00FF.
    // The count limit also ends the loop when the source has no terminator within 32 characters.
    for (; i < 32 && in[i] != 0; ++i) out[i] = static_cast<char>(in[i] & 0xFF);
    out[i] = '\0';
}

// Takes at most 31 characters plus the terminator, so the target needs room for 32. The cast to
// unsigned char keeps bytes above 0x7F from being sign-extended: 0xE4 becomes U+00E4, not U+FFE4.
void Widen(const char* in, char16_t* out) {
    size_t i = 0;
    for (; i < 31 && in[i] != '\0'; ++i) out[i] = static_cast<unsigned char>(in[i]);
    out[i] = 0;
}

}  // namespace

// The return value carries the time, so the status goes to pResult. A clock before 1970 returns 0
// with ERR_OUT_OF_RANGE; only the status tells this from a real 0. Fractions of a second are cut
// off.
RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult) {
    wc::SystemTime now{};
    wc::GetSystemTime(&now);
    // Past 2106 the seconds have no 32-bit value: the highest one, never a wrapped earlier date.
    const RTS_I64 seconds = SecondsOf(now);
    if (seconds < 0 || seconds > 0xFFFFFFFFll) {
        RtsSetResult(pResult, ERR_OUT_OF_RANGE);
        return seconds < 0 ? 0 : 0xFFFFFFFFu;
    }
    RtsSetResult(pResult, ERR_OK);
    return static_cast<RTS_UI32>(seconds);
}

// Every 32-bit value is a valid date here, so there is no range check. The clock is set to the
// start of the second.
RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateInSecondsSince1970) {
    wc::SystemTime time{};
    SplitSeconds(ulDateInSecondsSince1970, &time);
    time.milliseconds = 0;
    return SetClock(time);
}

// A clock before 1970 reads as 0 with ERR_OK, unlike in SysTimeRtcGet; the comparison keeps the
// unsigned subtraction from wrapping.
RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pTimestamp) {
    if (pTimestamp == nullptr) return ERR_PARAMETER;
    wc::SystemTime now{};
    wc::GetSystemTime(&now);
    RTS_UI64 fileTime = 0;
    if (!wc::SystemTimeToFileTime(now, &fileTime)) return ERR_FAILED;
    *pTimestamp = fileTime >= s_epochBase ? (fileTime - s_epochBase) / 10000 : 0;
    return ERR_OK;
}

// Keeps the milliseconds, unlike SysTimeRtcSet. A value outside the file times' range is refused
// before the clock is touched.
RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pTimestamp) {
    if (pTimestamp == nullptr) return ERR_PARAMETER;
    RTS_UI64 fileTime = 0;
    wc::SystemTime time{};
    if (!FileTimeOfMs(*pTimestamp, &fileTime) || !wc::FileTimeToSystemTime(fileTime, &time)) return ERR_PARAMETER;
    return SetClock(time);
}

RTS_RESULT SysTimeRtcGetTimezone(SysTimeTimezone* pTimezone, void* /*pNotUsed*/) {
    if (pTimezone == nullptr) return ERR_PARAMETER;
    // Only the year is used, to choose the year whose change dates are reported. It is the UTC
    // year, which around New Year can differ from the local one.
    wc::SystemTime now{};
    wc::GetSystemTime(&now);
    wc::TimeZoneInfo zone{};
    uint32_t error = 0;
    // Nothing has been written to the caller's record yet, so it stays unchanged when the query
    // fails.
    if (wc::GetTimeZoneInformation(&zone, &error) == wc::kTimeZoneIdInvalid) {
        LogAdd(STD_LOGGER, CMPID_SysTimeRtc, LOG_ERROR, ERR_FAILED, 0, "Windows cannot determine DST. GTZI failed (%d).",
               static_cast<int>(error));
        return ERR_FAILED;
    }
    pTimezone->ulStandardDate = ChangeDateSeconds(zone.standardDate, now.year);
    pTimezone->ulDaylightDate = ChangeDateSeconds(zone.daylightDate, now.year);
    // The biases are minutes and add up. A zone with bias -60 and daylight bias -60 turns 14:00
    // summer time into 12:00 UTC.
    pTimezone->iBias = static_cast<RTS_I16>(zone.bias);
    pTimezone->iStandardBias = static_cast<RTS_I16>(zone.standardBias);
    pTimezone->iDaylightBias = static_cast<RTS_I16>(zone.daylightBias);
    Narrow(zone.standardName, pTimezone->szStandardName);
    Narrow(zone.daylightName, pTimezone->szDaylightName);
    return ERR_OK;
}

// Counterpart of SysTimeRtcGetTimezone: the zone is built completely, handed over in one call, and
// flushed to the registry only once the platform has accepted it.
RTS_RESULT SysTimeRtcSetTimezone(SysTimeTimezone* pTimezone) {
    if (pTimezone == nullptr) return ERR_PARAMETER;
    wc::TimeZoneInfo zone{};
    zone.bias = pTimezone->iBias;
    zone.standardBias = pTimezone->iStandardBias;
    zone.daylightBias = pTimezone->iDaylightBias;
    zone.standardDate = ChangeDateOf(pTimezone->ulStandardDate);
    zone.daylightDate = ChangeDateOf(pTimezone->ulDaylightDate);
    Widen(pTimezone->szStandardName, zone.standardName);
    Widen(pTimezone->szDaylightName, zone.daylightName);
    if (wc::SetTimeZoneInformation(zone) != wc::kErrorSuccess) return ERR_FAILED;
    return FlushRegistry();
}

RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal) { return ConvertSeconds(ulUtc, pulLocal, true); }

// Local times skipped or repeated at a daylight saving change have no unique UTC value; what comes
// out for them is the platform's choice.
RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc) { return ConvertSeconds(ulLocal, pulUtc, false); }

RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulUtc, SysTimeDate* pDate) {
    if (pDate == nullptr) return ERR_PARAMETER;
    wc::SystemTime t{};
    // The platform's Sunday, 0, becomes 7 below, while the other weekdays stay 1 to 6. 259200
    // seconds is Sunday 1970-01-04, giving wDayOfWeek 7 and wYday 4.
    SplitSeconds(ulUtc, &t);
    *pDate = SysTimeDate{t.year, t.month, t.day, t.hour, t.minute, t.second, 0,
                         static_cast<RTS_UI16>(t.dayOfWeek == 0 ? 7 : t.dayOfWeek), DayOfYear(t)};
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertDateToUtc(SysTimeDate* pDate, RTS_UI32* pulUtc) {
    if (pulUtc == nullptr) return ERR_PARAMETER;
    RTS_UI64 ms = 0;
    // Going through milliseconds leaves the checks of the date, null pointer included, to one
    // function. The division below cuts fractions off, and pulUtc is written on success only.
    const RTS_RESULT result = SysTimeRtcConvertDateToHighRes(pDate, &ms);
    if (result != ERR_OK) return result;
    // Past 2106 the seconds do not fit.
    if (ms / 1000 > 0xFFFFFFFFull) return ERR_PARAMETER;
    *pulUtc = static_cast<RTS_UI32>(ms / 1000);
    return ERR_OK;
}

// The platform's weekday is passed on as it is, so Sunday is 0 here and not 7. pDate is written
// only when the timestamp could be converted.
RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64* pTimestamp, SysTimeDate* pDate) {
    if (pTimestamp == nullptr || pDate == nullptr) return ERR_PARAMETER;
    RTS_UI64 fileTime = 0;
    wc::SystemTime t{};
    if (!FileTimeOfMs(*pTimestamp, &fileTime) || !wc::FileTimeToSystemTime(fileTime, &t)) return ERR_PARAMETER;
    *pDate = SysTimeDate{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, t.dayOfWeek, 0};
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertDateToHighRes(SysTimeDate* pDate, RTS_UI64* pTimestamp) {
    if (pDate == nullptr || pTimestamp == nullptr) return ERR_PARAMETER;
    RTS_UI64 fileTime = 0;
    // The platform's conversion doubles as the validity check: a date it refuses comes back as
    // ERR_PARAMETER. wYday has no influence.
    if (!wc::SystemTimeToFileTime(SystemTimeOf(*pDate), &fileTime)) return ERR_PARAMETER;
    // Milliseconds since 1970 are unsigned: an earlier date has none.
    if (fileTime < s_epochBase) return ERR_PARAMETER;
    *pTimestamp = (fileTime - s_epochBase) / 10000;
    return ERR_OK;
}

RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64* pTimestamp, SysTimeDate* pDate) {
    if (pTimestamp == nullptr || pDate == nullptr) return ERR_PARAMETER;
    // The zone conversion works on whole 32-bit seconds, so the milliseconds are split off here
    // and put back at the end.
    const RTS_UI64 ms = *pTimestamp;
    RTS_UI32 local = 0;
    const RTS_RESULT toLocal =
        ms / 1000 > 0xFFFFFFFFull ? ERR_PARAMETER : SysTimeRtcConvertUtcToLocal(static_cast<RTS_UI32>(ms / 1000), &local);
    // Runs even if the step before failed. local is then still 0 and pDate shows 1970-01-01
    // 00:00:00 plus the milliseconds, so callers must look at the result. The weekday counts from
    // 1 to 7 and wYday is set, as for dates from UTC seconds.
    const RTS_RESULT toDate = SysTimeRtcConvertUtcToDate(local, pDate);
    pDate->wMilliseconds = static_cast<RTS_UI16>(ms % 1000);
    return toLocal != ERR_OK ? toLocal : toDate;
}

RTS_RESULT SysTimeRtcConvertLocalToHighRes(SysTimeDate* pDate, RTS_UI64* pTimestamp) {
    if (pDate == nullptr || pTimestamp == nullptr) return ERR_PARAMETER;
    RTS_UI32 seconds = 0;
    RTS_UI32 utc = 0;
    // On failure seconds stays 0, which converts to 0, so the timestamp then holds just the
    // milliseconds field. The first error is the one returned.
    const RTS_RESULT toSeconds = SysTimeRtcConvertDateToUtc(pDate, &seconds);
    const RTS_RESULT toUtc = SysTimeRtcConvertLocalToUtc(seconds, &utc);
    *pTimestamp = static_cast<RTS_UI64>(utc) * 1000 + pDate->wMilliseconds;
    return toSeconds != ERR_OK ? toSeconds : toUtc;
}

// The offset is only printed, never applied: the date must already be in the local time that the
// offset describes.
RTS_RESULT SysTimeRtcConvertDateToISO8601(SysTimeDate date, char* pszText, RTS_SIZE bufferSize, RTS_I32 iOffsetMinutes) {
    if (pszText == nullptr || bufferSize == 0) return ERR_PARAMETER;
    // Large enough for any 32-bit offset; the lowest one prints as "-3579139408", 11 characters.
    char zone[16] = "Z";
    if (iOffsetMinutes != 0) {
        // 64-bit: the lowest 32-bit offset has no positive 32-bit counterpart.
        const RTS_I64 minutes = iOffsetMinutes < 0 ? -static_cast<RTS_I64>(iOffsetMinutes) : iOffsetMinutes;
        // 120 gives "+0200" and -90 gives "-0130". The sign is written separately so that hours
        // and minutes are both formatted as positive numbers.
        CMUtlsnprintf(zone, sizeof(zone), "%c%02lld%02lld", iOffsetMinutes < 0 ? '-' : '+',
                      static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
    }
    // The fraction is left out when it is zero, so the text length varies with the date.
    if (date.wMilliseconds != 0) {
        return CMUtlsnprintf(pszText, bufferSize, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", date.wYear, date.wMonth,
                             date.wDay, date.wHour, date.wMinute, date.wSecond, date.wMilliseconds, zone);
    }
    return CMUtlsnprintf(pszText, bufferSize, "%04d-%02d-%02dT%02d:%02d:%02d%s", date.wYear, date.wMonth, date.wDay,
                         date.wHour, date.wMinute, date.wSecond, zone);
}

// Both known commands answer 1. For an unknown command pulValue is left unwritten.
RTS_RESULT SysTimeRtcControl(RTS_UI32 ulCommand, RTS_UI32* pulValue) {
    if (pulValue == nullptr || (ulCommand != RTC_CTRL_IS_UTC && ulCommand != RTC_CTRL_IS_SUPPORTED)) {
        return ERR_PARAMETER;
    }
    *pulValue = 1;
    return ERR_OK;
}

extern "C" {

// The IEC entry points take a single record holding arguments and result. The result field bears
// the name of the native function, which is why each name appears on both sides of the assignment.
void systimertcget(systimertcget_struct* p) { p->SysTimeRtcGet = SysTimeRtcGet(p->pResult); }
void systimertcset(systimertcset_struct* p) { p->SysTimeRtcSet = SysTimeRtcSet(p->ulDateInSecondsSince1970); }
void systimertchighresget(systimertchighresget_struct* p) { p->SysTimeRtcHighResGet = SysTimeRtcHighResGet(p->pTimestamp); }
void systimertchighresset(systimertchighresset_struct* p) { p->SysTimeRtcHighResSet = SysTimeRtcHighResSet(p->pTimestamp); }
void systimertcgettimezone(systimertcgettimezone_struct* p) {
    p->SysTimeRtcGetTimezone = SysTimeRtcGetTimezone(p->pTimezone, nullptr);
}
void systimertcsettimezone(systimertcsettimezone_struct* p) {
    p->SysTimeRtcSetTimezone = SysTimeRtcSetTimezone(p->pTimezone);
}
void systimertcconvertutctolocal(systimertcconvertutctolocal_struct* p) {
    p->SysTimeRtcConvertUtcToLocal = SysTimeRtcConvertUtcToLocal(p->ulUtc, p->pulLocal);
}
void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct* p) {
    p->SysTimeRtcConvertLocalToUtc = SysTimeRtcConvertLocalToUtc(p->ulLocal, p->pulUtc);
}
void systimertcconvertutctodate(systimertcconvertutctodate_struct* p) {
    p->SysTimeRtcConvertUtcToDate = SysTimeRtcConvertUtcToDate(p->ulUtc, p->pDate);
}
void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct* p) {
    // IEC dates stay within the 32-bit seconds of 1970 to 2038.
    const SysTimeDate* d = p->pDate;
    // Days are checked only up to 31 whatever the month; a date like 31 February passes on to the
    // conversion, where the platform decides.
    const bool valid = d != nullptr && d->wYear >= 1970 && d->wYear <= 2038 && d->wMonth >= 1 && d->wMonth <= 12 &&
                       d->wDay >= 1 && d->wDay <= 31 && d->wHour <= 23 && d->wMinute <= 59 && d->wSecond <= 59 &&
                       d->wMilliseconds <= 999;
    if (!valid) {
        // Unlike the native function, a refused date overwrites the output. The marker cannot be
        // mistaken for an accepted date, since the end of 2038 is only 2177452799.
        if (p->pulUtc != nullptr) *p->pulUtc = 0xFFFFFFFFu;
        p->SysTimeRtcConvertDateToUtc = ERR_PARAMETER;
        return;
    }
    p->SysTimeRtcConvertDateToUtc = SysTimeRtcConvertDateToUtc(p->pDate, p->pulUtc);
}
void systimertcconverthighrestodate(systimertcconverthighrestodate_struct* p) {
    p->SysTimeRtcConvertHighResToDate = SysTimeRtcConvertHighResToDate(p->pTimestamp, p->pDate);
}
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct* p) {
    p->SysTimeRtcConvertDateToHighRes = SysTimeRtcConvertDateToHighRes(p->pDate, p->pTimestamp);
}
void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct* p) {
    p->SysTimeRtcConvertHighResToLocal = SysTimeRtcConvertHighResToLocal(p->pTimestamp, p->pDate);
}
void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct* p) {
    p->SysTimeRtcConvertLocalToHighRes = SysTimeRtcConvertLocalToHighRes(p->pDate, p->pTimestamp);
}
void systimertccontrol(systimertccontrol_struct* p) { p->SysTimeRtcControl = SysTimeRtcControl(p->ulCommand, p->pulValue); }

}  // extern "C"

namespace {

// Link to the component manager, handed over in SysTimeRtc__Entry. Registering the exports and the
// shell commands both go through it, so the entry function has to run first.
cmpframe::CmLink s_cm;

// A new IEC entry point needs a row here to be registered. The end row must stay last.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(systimertcget, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcset, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertchighresget, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertchighresset, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcgettimezone, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcsettimezone, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertutctolocal, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertlocaltoutc, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertutctodate, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconverthighrestodate, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertdatetohighres, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconverthighrestolocal, 0x326AB8DF, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertlocaltohighres, 0x82603563, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertccontrol, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_ROW(systimertcconvertdatetoutc, 0, SYSTIMERTC_IEC_VERSION),
    RTS_EXPORT_END,
};

// The same services as plain functions for other components. SysTimeRtcConvertDateToISO8601 is
// found only here, as it has no IEC wrapper.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTimeRtcGet, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcSet, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcHighResGet, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcHighResSet, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcGetTimezone, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcSetTimezone, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertUtcToLocal, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertLocalToUtc, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertUtcToDate, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertDateToUtc, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertHighResToDate, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertDateToHighRes, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertHighResToLocal, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertLocalToHighRes, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcConvertDateToISO8601, 0, 0),
    RTS_EXPORT_ROW(SysTimeRtcControl, 0, 0),
    RTS_EXPORT_END,
};

void ReadSettings() {
    // Stays 0 if the key is missing, so the host's clock is never set unless asked for. The
    // setting is read at CH_INIT only; a later change waits for the next one.
    RTS_I32 setHostClock = 0;
    SettgGetIntValue(SYSTIMERTC_SETTINGS_SECTION, SYSTIMERTC_KEY_SET_HOST_CLOCK, &setHostClock, 0, 0);
    wc::SetClockMode(setHostClock != 0 ? wc::ClockMode::kHost : wc::ClockMode::kVirtual);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_PREINIT:
            // The only hook whose result can be an error. It comes in the earliest stage handled
            // here, as the conversions all build on the epoch base.
            return ComputeEpochBase();
        case CH_INIT:
            ReadSettings();
            break;
        case CH_INIT3:
            // The shell commands are registered at CH_INIT3 and taken back at CH_EXIT3, the
            // matching stage on the way down.
            systimertc::RegisterShellCommands(s_cm.record.CMGetAPI2);
            break;
        case CH_EXIT3:
            systimertc::UnregisterShellCommands();
            break;
        default:
            break;
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysTimeRtc; }

}  // namespace

// Only describes the component: its id and the three callbacks. The actual set-up happens later,
// when the manager calls HookFunction.
extern "C" RTS_RESULT SysTimeRtc__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysTimeRtc, ExportFunctions, GetVersion, HookFunction});
}
