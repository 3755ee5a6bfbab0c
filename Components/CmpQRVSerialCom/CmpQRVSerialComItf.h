// CmpQRVSerialCom: serial ports for IEC code through the job manager: open (from a list of
// numbered parameters), write, read and close jobs over SysCom, and com_close. Port handles in
// records are those the open jobs of this library delivered; the parameter list and the data
// buffers must lie in the memory of the record's application.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVSerialCom = 0x4012;
inline constexpr const char* COM_COMPONENT_NAME = "CmpQRVSerialCom";
// Signature id of com_close: a binding of another shape is refused at link time.
inline constexpr RTS_UI32 COM_SIGNATURE_CLOSE = 0x14BED712;

inline constexpr RTS_UI32 COM_JOB_OPEN = 0x20001;
inline constexpr RTS_UI32 COM_JOB_WRITE = 0x20002;
inline constexpr RTS_UI32 COM_JOB_READ = 0x20003;
inline constexpr RTS_UI32 COM_JOB_CLOSE = 0x20004;

inline constexpr QRV_RESULT COM_ERR_TIMEOUT = 5001;
inline constexpr QRV_RESULT COM_ERR_INVALID_HANDLE = 5003;
inline constexpr QRV_RESULT COM_ERR_FAILED = 5004;     // open failed, nothing written, other failures
inline constexpr QRV_RESULT COM_ERR_PARAMETER = 5005;
inline constexpr QRV_RESULT COM_ERR_INCOMPLETE = 5006;  // only part of the bytes went out

// Parameter ids of the open list.
inline constexpr RTS_UI32 COM_PARAM_PORT = 1;
inline constexpr RTS_UI32 COM_PARAM_STOPBITS = 2;
inline constexpr RTS_UI32 COM_PARAM_PARITY = 3;
inline constexpr RTS_UI32 COM_PARAM_BAUDRATE = 4;
inline constexpr RTS_UI32 COM_PARAM_TIMEOUT = 5;
inline constexpr RTS_UI32 COM_PARAM_BUFFERSIZE = 6;
inline constexpr RTS_UI32 COM_PARAM_XOFF_LIMIT = 20;

QRV_RESULT COM_ErrorOf(RTS_RESULT result);
QRV_RESULT COM_WorkerInit();
QRV_RESULT COM_WorkerExit();
QRV_RESULT COM_Close(QRV_HANDLE hPort);

extern "C" RTS_RESULT CmpQRVSerialCom__Entry(ComponentEntryRecord* pRecord);
