// CmpQRVDTUtil: local date and time for IEC code. One time-zone description for the whole
// runtime (memory only), the worker of the job ids 0x40001-0x40004 that reads and sets the
// clock in local time and reads and writes the description, four blocks with the machinery of
// the clock blocks, and the calendar conversions between the IEC time types and their fields.
//
// Local time is clock (UTC) + Bias + StandardBias or DaylightBias, all signed minutes. The
// period is decided on the clock's UTC time at every job: the daylight start counts as local
// standard time, the standard start as local daylight time. With no rule in the description
// local time is clock + Bias; before any description is written it is the clock itself.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVDTUtil = 0x4013;
inline constexpr const char* DTU_COMPONENT_NAME = "CmpQRVDTUtil";
// Signature id of dtu_getsupplierversion: a binding of another shape is refused at link time.
inline constexpr RTS_UI32 DTU_SIGNATURE_GETSUPPLIERVERSION = 0xD6C53158;
inline constexpr RTS_UI16 DTU_SUPPLIER_VERSION = 2;

inline constexpr RTS_UI32 DTU_JOB_GET_DATE_AND_TIME = 0x40001;
inline constexpr RTS_UI32 DTU_JOB_SET_DATE_AND_TIME = 0x40002;
inline constexpr RTS_UI32 DTU_JOB_GET_TIME_ZONE = 0x40003;
inline constexpr RTS_UI32 DTU_JOB_SET_TIME_ZONE = 0x40004;

inline constexpr QRV_RESULT DTU_ERR_TRIGGER = 5751;
inline constexpr QRV_RESULT DTU_ERR_SET_DENIED = 5752;
inline constexpr QRV_RESULT DTU_ERR_FAILED = 5754;     // clock failure; TOD out of range
inline constexpr QRV_RESULT DTU_ERR_PARAMETER = 5755;  // field out of range; unknown job id

// DaylightState / period
inline constexpr RTS_I16 DTU_PERIOD_NONE = 0;
inline constexpr RTS_I16 DTU_PERIOD_STANDARD = 1;
inline constexpr RTS_I16 DTU_PERIOD_DAYLIGHT = 2;

// --- calendar conversions (proleptic Gregorian, from 1970, no time zones) ---------------------
RTS_UI32 DTU_DateConcat(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, QRV_RESULT* pError);
QRV_RESULT DTU_DateSplit(RTS_UI32 date, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay);
RTS_UI32 DTU_DTConcat(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, RTS_UI16 hour, RTS_UI16 minute, RTS_UI16 second,
                      QRV_RESULT* pError);
QRV_RESULT DTU_DTSplit(RTS_UI32 dt, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay, RTS_UI16* pHour,
                       RTS_UI16* pMinute, RTS_UI16* pSecond);
RTS_UI32 DTU_TODConcat(RTS_UI16 hour, RTS_UI16 minute, RTS_UI16 second, RTS_UI16 millisecond, QRV_RESULT* pError);
QRV_RESULT DTU_TODSplit(RTS_UI32 tod, RTS_UI16* pHour, RTS_UI16* pMinute, RTS_UI16* pSecond, RTS_UI16* pMillisecond);
RTS_I16 DTU_GetDayOfWeek(RTS_UI32 date, QRV_RESULT* pError);
RTS_UI16 DTU_GetSupplierVersion(RTS_BOOL bDummy);

// Internal calendar operations, also used by the time-zone rules.
bool DTU_IsLeapYear(RTS_UI16 year);
RTS_UI16 DTU_LeapYearsBetween(RTS_UI16 first, RTS_UI16 last);
RTS_UI32 DTU_SecondsFromDate(RTS_UI16 year, RTS_UI16 month, RTS_UI16 day, RTS_UI16 hour, RTS_UI16 minute,
                             RTS_UI16 second, QRV_RESULT* pError);
QRV_RESULT DTU_DateFromSeconds(RTS_UI32 seconds, RTS_UI16* pYear, RTS_UI16* pMonth, RTS_UI16* pDay, RTS_UI16* pHour,
                               RTS_UI16* pMinute, RTS_UI16* pSecond);
// The local instant of a time-zone date in the year (a yearly rule: the n-th or last weekday of
// the month; a single date: its own year); 0 when it gives none.
RTS_UI32 DTU_RuleInstant(const TimeZoneDate& rule, RTS_UI16 year);

// --- the worker and the blocks ------------------------------------------------------------------
QRV_RESULT DTU_WorkerInit();
QRV_RESULT DTU_WorkerExit();
QRV_RESULT DTU_WorkerExecute(QRV_HANDLE hJob);
// The period in force at the UTC time under the description; the local offset in seconds.
RTS_I16 DTU_PeriodAt(const TimeZoneInformation& zone, RTS_UI32 utc, RTS_I32* pOffset);

#define DTU_DECLARE_BLOCK(Name)                                                         \
    void Name(void* pData);                                                            \
    RTS_BOOL Name##_FB_Init(RTS_BOOL bInitRetains, RTS_BOOL bInCopyCode, void* pData); \
    RTS_BOOL Name##_FB_Exit(RTS_BOOL bInCopyCode, void* pData);
DTU_DECLARE_BLOCK(DTU_GetDateAndTime)
DTU_DECLARE_BLOCK(DTU_SetDateAndTime)
DTU_DECLARE_BLOCK(DTU_GetTimeZoneInformation)
DTU_DECLARE_BLOCK(DTU_SetTimeZoneInformation)

extern "C" RTS_RESULT CmpQRVDTUtil__Entry(ComponentEntryRecord* pRecord);
