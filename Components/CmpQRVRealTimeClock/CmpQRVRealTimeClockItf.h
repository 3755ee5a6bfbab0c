// CmpQRVRealTimeClock: IEC code reads and sets the runtime's clock (UTC) without blocking its
// task: four function blocks on the execute-trigger model, each carrying out one job of the job
// manager, and the worker of the job ids 0x30001-0x30004. The clock is SysTimeRtc's (a virtual
// clock of the runtime unless [SysTimeRtc] Linux.SetHostClock is set). This worker knows no
// time zones: both time-zone jobs end with 5706 (CmpQRVDTUtil serves them).
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVRealTimeClock = 0x4014;
inline constexpr const char* RTCLK_COMPONENT_NAME = "CmpQRVRealTimeClock";
inline constexpr RTS_UI16 RTCLK_SUPPLIER_VERSION = 1;

inline constexpr RTS_UI32 RTCLK_JOB_GET_DATE_AND_TIME = 0x30001;
inline constexpr RTS_UI32 RTCLK_JOB_SET_DATE_AND_TIME = 0x30002;
inline constexpr RTS_UI32 RTCLK_JOB_GET_TIME_ZONE = 0x30003;
inline constexpr RTS_UI32 RTCLK_JOB_SET_TIME_ZONE = 0x30004;

inline constexpr QRV_RESULT RTCLK_ERR_TRIGGER = 5701;      // the trigger record's ErrorId was 1
inline constexpr QRV_RESULT RTCLK_ERR_SET_DENIED = 5702;   // the clock may not be set
inline constexpr QRV_RESULT RTCLK_ERR_JOB_ID = 5704;
inline constexpr QRV_RESULT RTCLK_ERR_FAILED = 5705;       // clock failure; a block without its record
inline constexpr QRV_RESULT RTCLK_ERR_TIME_ZONE = 5706;    // time-zone jobs are not served here

RTS_UI32 RTCLK_GetProperty(RTS_UI16 usProperty);
RTS_UI16 RTCLK_GetSupplierVersion(RTS_BOOL bDummy);
QRV_RESULT RTCLK_WorkerInit();
QRV_RESULT RTCLK_WorkerExit();
QRV_RESULT RTCLK_WorkerExecute(QRV_HANDLE hJob);

// The blocks: body, init and exit over the instance data (behind the instance's first word).
#define RTCLK_DECLARE_BLOCK(Name)                                                       \
    void Name(void* pData);                                                            \
    RTS_BOOL Name##_FB_Init(RTS_BOOL bInitRetains, RTS_BOOL bInCopyCode, void* pData); \
    RTS_BOOL Name##_FB_Exit(RTS_BOOL bInCopyCode, void* pData);
RTCLK_DECLARE_BLOCK(RTCLK_GetDateAndTime)
RTCLK_DECLARE_BLOCK(RTCLK_SetDateAndTime)
RTCLK_DECLARE_BLOCK(RTCLK_GetTimeZoneInformation)
RTCLK_DECLARE_BLOCK(RTCLK_SetTimeZoneInformation)

extern "C" RTS_RESULT CmpQRVRealTimeClock__Entry(ComponentEntryRecord* pRecord);
