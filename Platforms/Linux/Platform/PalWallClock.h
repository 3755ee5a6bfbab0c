// The device's calendar clock and time zone, on Linux.
//
// Clock: the runtime's UTC wall clock is CLOCK_REALTIME plus an offset of its own. Setting
// the clock moves that offset (the default), so the runtime, and every test, can set its
// clock without touching the host's. Only in host mode, which the runtime enables from a
// setting, is the host's clock set with clock_settime; a refusal (EPERM) answers the device's
// error 1314 (privilege not held).
//
// Time zone: one process-wide zone in the device's record layout (bias, names, change dates).
// Until a zone is set, the host's TZ rules answer (localtime_r and tm_gmtoff), and the record
// read back describes them for the current year. Once set, the record itself decides every
// conversion, as the device's operating system does.
//
// File times count 100 ns since 1601-01-01T00:00:00Z, as on the device.
#pragma once

#include <cstdint>
#include <ctime>

namespace pal::wallclock {

// Calendar time in the device's field order. dayOfWeek: Sunday 0.
struct SystemTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

// The device's time-zone record. UTC = local time + bias (+ standardBias or daylightBias).
// A change date with year 0 recurs yearly: day is the week of the month (1-4, 5 = last) of
// the weekday dayOfWeek; a change date with a year happens in that year only. month 0: no
// daylight saving time. daylightDate is given in local standard time, standardDate in local
// daylight time.
struct TimeZoneInfo {
    int32_t bias;
    char16_t standardName[32];
    SystemTime standardDate;
    int32_t standardBias;
    char16_t daylightName[32];
    SystemTime daylightDate;
    int32_t daylightBias;
};

// The device's error numbers that these functions answer.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorPrivilegeNotHeld = 1314;

// GetTimeZoneInformation answers.
inline constexpr uint32_t kTimeZoneIdUnknown = 0;  // the zone has no daylight saving time
inline constexpr uint32_t kTimeZoneIdStandard = 1;
inline constexpr uint32_t kTimeZoneIdDaylight = 2;
inline constexpr uint32_t kTimeZoneIdInvalid = 0xFFFFFFFFu;

// File time of 1970-01-01T00:00:00Z.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr uint64_t kFileTimePerSecond = 10000000ull;

enum class ClockMode { kVirtual, kHost };
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();

// Current UTC time of the runtime's wall clock.
void GetSystemTime(SystemTime* pTime);
uint64_t GetSystemTimeAsFileTime();
// Sets the runtime's wall clock; the device's error number (0 on success).
uint32_t SetSystemTime(const SystemTime& time);
// Drops the virtual offset: the wall clock reads the host's clock again.
void ResetVirtualClock();

// Conversions; false for a field out of range (years 1601-30827) or a file time past the
// device's range (2^63).
bool SystemTimeToFileTime(const SystemTime& time, uint64_t* pFileTime);
bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* pTime);

// The current zone record; kTimeZoneId* (kTimeZoneIdInvalid with *pError set on failure).
uint32_t GetTimeZoneInformation(TimeZoneInfo* pZone, uint32_t* pError = nullptr);
// Makes the record the process's zone; the device's error number.
uint32_t SetTimeZoneInformation(const TimeZoneInfo& zone);
// Forgets a set zone: the host's TZ rules answer again (re-read from the environment).
void UseHostTimeZone();

// UTC <-> local time under the zone's rules at that instant. A local time that occurs twice
// (the hour the clock goes back) is taken as the earlier instant; a local time that does not
// exist (the hour skipped) is taken with the offset in force before the change.
bool FileTimeToLocalFileTime(uint64_t utc, uint64_t* pLocal);
bool LocalFileTimeToFileTime(uint64_t local, uint64_t* pUtc);

namespace testing {
// Replaces clock_settime(CLOCK_REALTIME, ...) of host mode; answers 0 or an errno value.
using HostClockSetter = int (*)(const timespec* pTime);
void SetHostClockSetter(HostClockSetter setter);  // null: the real call
}  // namespace testing

}  // namespace pal::wallclock
