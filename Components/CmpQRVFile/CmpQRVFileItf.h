// CmpQRVFile: file and directory jobs of IEC code on the job manager's worker tasks. Each of the
// 24 job ids has its parameter record (IecAbiQrv.h); every name goes through the IEC path
// mapping of SysFile before use. A step works on its own copy of the record and copies the
// results back through the job manager, so a step that outlives its application writes
// nothing into released memory. File and directory handles in records are those the open jobs
// of this library delivered; any other handle ends the job with 5103.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVFile = 0x4008;
inline constexpr const char* FILE_COMPONENT_NAME = "CmpQRVFile";
// Signature ids of the IEC rows that carry one: a binding of another shape is refused at link time.
inline constexpr RTS_UI32 FILE_SIGNATURE_CLOSE = 0xF6BFBE32;
inline constexpr RTS_UI32 FILE_SIGNATURE_DIRCLOSE = 0x8C6E5952;

inline constexpr RTS_UI32 FILE_JOB_FIRST = 0x10001;
inline constexpr RTS_UI32 FILE_JOB_LAST = 0x10018;
inline constexpr RTS_UI32 FILE_JOB_OPEN = 0x10001;
inline constexpr RTS_UI32 FILE_JOB_CLOSE = 0x10002;
inline constexpr RTS_UI32 FILE_JOB_COPY = 0x10003;
inline constexpr RTS_UI32 FILE_JOB_DELETE = 0x10004;
inline constexpr RTS_UI32 FILE_JOB_EOF = 0x10005;
inline constexpr RTS_UI32 FILE_JOB_GETPOS = 0x10006;
inline constexpr RTS_UI32 FILE_JOB_GETSIZE = 0x10007;
inline constexpr RTS_UI32 FILE_JOB_GETTIME = 0x10008;
inline constexpr RTS_UI32 FILE_JOB_READ = 0x10009;
inline constexpr RTS_UI32 FILE_JOB_RENAME = 0x1000A;
inline constexpr RTS_UI32 FILE_JOB_UNSUPPORTED_B = 0x1000B;
inline constexpr RTS_UI32 FILE_JOB_SETPOS = 0x1000C;
inline constexpr RTS_UI32 FILE_JOB_WRITE = 0x1000D;
inline constexpr RTS_UI32 FILE_JOB_UNSUPPORTED_E = 0x1000E;
inline constexpr RTS_UI32 FILE_JOB_UNSUPPORTED_F = 0x1000F;
inline constexpr RTS_UI32 FILE_JOB_DIRCLOSE = 0x10010;
inline constexpr RTS_UI32 FILE_JOB_DIRCREATE = 0x10011;
inline constexpr RTS_UI32 FILE_JOB_DIRREAD = 0x10012;
inline constexpr RTS_UI32 FILE_JOB_DIROPEN = 0x10013;
inline constexpr RTS_UI32 FILE_JOB_DIRDELETE = 0x10014;
inline constexpr RTS_UI32 FILE_JOB_DIRRENAME = 0x10015;
inline constexpr RTS_UI32 FILE_JOB_FLUSH = 0x10016;
inline constexpr RTS_UI32 FILE_JOB_UNSUPPORTED_17 = 0x10017;
inline constexpr RTS_UI32 FILE_JOB_DIRCOPY = 0x10018;

inline constexpr QRV_RESULT FILE_ERR_TIMEOUT = 5101;
inline constexpr QRV_RESULT FILE_ERR_INVALID_HANDLE = 5103;
inline constexpr QRV_RESULT FILE_ERR_NOT_FOUND = 5104;
inline constexpr QRV_RESULT FILE_ERR_EXISTS = 5105;
inline constexpr QRV_RESULT FILE_ERR_NO_MORE_ENTRIES = 5106;
inline constexpr QRV_RESULT FILE_ERR_ACCESS_DENIED = 5108;
inline constexpr QRV_RESULT FILE_ERR_PARAMETER = 5109;
inline constexpr QRV_RESULT FILE_ERR_FAILED = 5110;
inline constexpr QRV_RESULT FILE_ERR_DISK_FULL = 5111;
inline constexpr QRV_RESULT FILE_ERR_NOT_SUPPORTED = 5112;
inline constexpr QRV_RESULT FILE_ERR_PATH_DENIED = 5114;

// The FILE_ERROR code of a runtime result.
QRV_RESULT FILE_ErrorOf(RTS_RESULT result);
QRV_RESULT FILE_WorkerInit();
QRV_RESULT FILE_WorkerExit();
QRV_RESULT FILE_Close(QRV_HANDLE hFile);
QRV_RESULT FILE_DirClose(QRV_HANDLE hDir);

extern "C" RTS_RESULT CmpQRVFile__Entry(ComponentEntryRecord* pRecord);
