// The runtime's calendar clock: UTC in seconds (32-bit, 1970-2106) or milliseconds since
// 1970, the time zone, conversions between UTC, local time and broken-down dates, ISO 8601
// text, and the PLC-shell commands "rtc-get" and "rtc-set".
#pragma once

#include "CmpStd.h"
#include "CmpEventMgrItf.h"

inline constexpr RTS_UI32 CMPID_SysTimeRtc = 295;
inline constexpr RTS_UI32 CMP_VERSION_SysTimeRtc = RTS_CMP_VERSION;
inline constexpr RTS_UI32 SYSTIMERTC_IEC_VERSION = 0x03050500;

// [SysTimeRtc] "Linux.SetHostClock": non-zero lets SysTimeRtcSet set the host's clock
// (clock_settime, needs the privilege). 0, the default, moves the runtime's own clock only.
inline constexpr const char* SYSTIMERTC_SETTINGS_SECTION = "SysTimeRtc";
inline constexpr const char* SYSTIMERTC_KEY_SET_HOST_CLOCK = "Linux.SetHostClock";

// Broken-down date, handed to and from IEC code.
struct SysTimeDate {
    RTS_UI16 wYear;
    RTS_UI16 wMonth;       // 1-12
    RTS_UI16 wDay;         // 1-31
    RTS_UI16 wHour;        // 0-23
    RTS_UI16 wMinute;      // 0-59
    RTS_UI16 wSecond;      // 0-59
    RTS_UI16 wMilliseconds;
    RTS_UI16 wDayOfWeek;   // from UTC seconds: 1-7, Monday 1; from milliseconds: 0-6, Sunday 0
    RTS_UI16 wYday;        // from UTC seconds: 1-366; from milliseconds: 0
};
static_assert(sizeof(SysTimeDate) == 18);

// Time zone, handed to and from IEC code; the byte offsets are part of that interface.
// The change dates are the local times of this year's changes, counted as seconds since
// 1970 as if they were UTC; 0 when the zone has no daylight saving time.
struct SysTimeTimezone {
    RTS_UI32 ulStandardDate;
    RTS_UI32 ulDaylightDate;
    char szStandardName[33];
    char szDaylightName[33];
    RTS_I16 iBias;          // minutes: UTC = local time + bias
    RTS_I16 iStandardBias;  // added to the bias in standard time
    RTS_I16 iDaylightBias;  // added to the bias in daylight saving time
};
static_assert(sizeof(SysTimeTimezone) == 80);
static_assert(offsetof(SysTimeTimezone, szStandardName) == 8 && offsetof(SysTimeTimezone, szDaylightName) == 41 &&
              offsetof(SysTimeTimezone, iBias) == 74 && offsetof(SysTimeTimezone, iStandardBias) == 76 &&
              offsetof(SysTimeTimezone, iDaylightBias) == 78);

// SysTimeRtcControl commands
inline constexpr RTS_UI32 RTC_CTRL_IS_UTC = 0;
inline constexpr RTS_UI32 RTC_CTRL_IS_SUPPORTED = 1;

// PLC-shell commands of this component.
inline constexpr const char* SYSTIMERTC_CMD_GET = "rtc-get";
inline constexpr const char* SYSTIMERTC_CMD_SET = "rtc-set";

RTS_UI32 SysTimeRtcGet(RTS_RESULT* pResult);
RTS_RESULT SysTimeRtcSet(RTS_UI32 ulDateInSecondsSince1970);
RTS_RESULT SysTimeRtcHighResGet(RTS_UI64* pTimestampUtcHighResolution);
RTS_RESULT SysTimeRtcHighResSet(RTS_UI64* pTimestampUtcHighResolution);
RTS_RESULT SysTimeRtcGetTimezone(SysTimeTimezone* pTimezone, void* pNotUsed);
RTS_RESULT SysTimeRtcSetTimezone(SysTimeTimezone* pTimezone);
RTS_RESULT SysTimeRtcConvertUtcToLocal(RTS_UI32 ulUtc, RTS_UI32* pulLocal);
RTS_RESULT SysTimeRtcConvertLocalToUtc(RTS_UI32 ulLocal, RTS_UI32* pulUtc);
RTS_RESULT SysTimeRtcConvertUtcToDate(RTS_UI32 ulUtc, SysTimeDate* pDate);
RTS_RESULT SysTimeRtcConvertDateToUtc(SysTimeDate* pDate, RTS_UI32* pulUtc);
RTS_RESULT SysTimeRtcConvertHighResToDate(RTS_UI64* pTimestampUtcHighResolution, SysTimeDate* pDate);
RTS_RESULT SysTimeRtcConvertDateToHighRes(SysTimeDate* pDate, RTS_UI64* pTimestampUtcHighResolution);
RTS_RESULT SysTimeRtcConvertHighResToLocal(RTS_UI64* pTimestampUtcHighResolution, SysTimeDate* pDate);
RTS_RESULT SysTimeRtcConvertLocalToHighRes(SysTimeDate* pDate, RTS_UI64* pTimestampUtcHighResolution);
// "2019-05-06T07:08:09.010+0200"; ERR_BUFFERSIZE with a cut, terminated text.
RTS_RESULT SysTimeRtcConvertDateToISO8601(SysTimeDate date, char* pszISO8601DateTime, RTS_SIZE bufferSize,
                                          RTS_I32 iOffsetMinutes);
RTS_RESULT SysTimeRtcControl(RTS_UI32 ulCommand, RTS_UI32* pulValue);

// The shell's command handlers: callbacks of its command event, each acting on its own
// command only (the event's parameter is the shell's command record).
void SysTimeRtcShellGet(EventParameter* pEventParam);
void SysTimeRtcShellSet(EventParameter* pEventParam);

// IEC parameter records (host ABI, result last).
struct systimertcget_struct {
    RTS_RESULT* pResult;
    RTS_UI32 SysTimeRtcGet;
};
struct systimertcset_struct {
    RTS_UI32 ulDateInSecondsSince1970;
    RTS_RESULT SysTimeRtcSet;
};
struct systimertchighresget_struct {
    RTS_UI64* pTimestamp;
    RTS_RESULT SysTimeRtcHighResGet;
};
struct systimertchighresset_struct {
    RTS_UI64* pTimestamp;
    RTS_RESULT SysTimeRtcHighResSet;
};
struct systimertcgettimezone_struct {
    SysTimeTimezone* pTimezone;
    RTS_RESULT SysTimeRtcGetTimezone;
};
struct systimertcsettimezone_struct {
    SysTimeTimezone* pTimezone;
    RTS_RESULT SysTimeRtcSetTimezone;
};
struct systimertcconvertutctolocal_struct {
    RTS_UI32 ulUtc;
    RTS_UI32* pulLocal;
    RTS_RESULT SysTimeRtcConvertUtcToLocal;
};
struct systimertcconvertlocaltoutc_struct {
    RTS_UI32 ulLocal;
    RTS_UI32* pulUtc;
    RTS_RESULT SysTimeRtcConvertLocalToUtc;
};
struct systimertcconvertutctodate_struct {
    RTS_UI32 ulUtc;
    SysTimeDate* pDate;
    RTS_RESULT SysTimeRtcConvertUtcToDate;
};
struct systimertcconvertdatetoutc_struct {
    SysTimeDate* pDate;
    RTS_UI32* pulUtc;
    RTS_RESULT SysTimeRtcConvertDateToUtc;
};
struct systimertcconverthighrestodate_struct {
    RTS_UI64* pTimestamp;
    SysTimeDate* pDate;
    RTS_RESULT SysTimeRtcConvertHighResToDate;
};
struct systimertcconvertdatetohighres_struct {
    SysTimeDate* pDate;
    RTS_UI64* pTimestamp;
    RTS_RESULT SysTimeRtcConvertDateToHighRes;
};
struct systimertcconverthighrestolocal_struct {
    RTS_UI64* pTimestamp;
    SysTimeDate* pDate;
    RTS_RESULT SysTimeRtcConvertHighResToLocal;
};
struct systimertcconvertlocaltohighres_struct {
    SysTimeDate* pDate;
    RTS_UI64* pTimestamp;
    RTS_RESULT SysTimeRtcConvertLocalToHighRes;
};
struct systimertccontrol_struct {
    RTS_UI32 ulCommand;
    RTS_UI32* pulValue;
    RTS_RESULT SysTimeRtcControl;
};

extern "C" {
void systimertcget(systimertcget_struct* p);
void systimertcset(systimertcset_struct* p);
void systimertchighresget(systimertchighresget_struct* p);
void systimertchighresset(systimertchighresset_struct* p);
void systimertcgettimezone(systimertcgettimezone_struct* p);
void systimertcsettimezone(systimertcsettimezone_struct* p);
void systimertcconvertutctolocal(systimertcconvertutctolocal_struct* p);
void systimertcconvertlocaltoutc(systimertcconvertlocaltoutc_struct* p);
void systimertcconvertutctodate(systimertcconvertutctodate_struct* p);
void systimertcconvertdatetoutc(systimertcconvertdatetoutc_struct* p);
void systimertcconverthighrestodate(systimertcconverthighrestodate_struct* p);
void systimertcconvertdatetohighres(systimertcconvertdatetohighres_struct* p);
void systimertcconverthighrestolocal(systimertcconverthighrestolocal_struct* p);
void systimertcconvertlocaltohighres(systimertcconvertlocaltohighres_struct* p);
void systimertccontrol(systimertccontrol_struct* p);

RTS_RESULT SysTimeRtc__Entry(ComponentEntryRecord* pRecord);
}
