// CmpQRVNetBaseServices: IPv4 TCP servers and clients and UDP sockets for IEC code through the
// job manager. Stream sockets are non-blocking: accept, receive and send return at once, and a
// client connection is built over several steps of its job. Received data comes as a segmented
// buffer, data to send is taken from one (the send job drops its reference when it ends).
//
// Sockets in records are those the jobs of this library delivered; any other ends the job with
// 6003. A job works on the socket it was given and on no other: once that socket is closed (by a
// close job, or by IEC code) its job's next step ends with 6003, also when its number names
// another socket by then. A stream send that takes nothing at its first step ends with 6011 (the
// buffer may be sent again); one that the socket takes only in part stays active with the rest,
// which the worker keeps beside the job, until every byte went out (or the job fails, is aborted
// or closed): ending there would cut the stream inside the buffer.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVNetBaseServices = 0x4018;
inline constexpr const char* NBS_COMPONENT_NAME = "CmpQRVNetBaseServices";

inline constexpr RTS_UI32 NBS_JOB_UDP_OPEN = 0x50001;
inline constexpr RTS_UI32 NBS_JOB_UDP_CLOSE = 0x50002;
inline constexpr RTS_UI32 NBS_JOB_UDP_RECEIVE = 0x50003;
inline constexpr RTS_UI32 NBS_JOB_UDP_SEND = 0x50004;
inline constexpr RTS_UI32 NBS_JOB_TCP_LISTEN = 0x50005;
inline constexpr RTS_UI32 NBS_JOB_TCP_CONNECT = 0x50006;
inline constexpr RTS_UI32 NBS_JOB_TCP_ACCEPT = 0x50007;
inline constexpr RTS_UI32 NBS_JOB_TCP_CLOSE = 0x50008;
inline constexpr RTS_UI32 NBS_JOB_TCP_RECEIVE = 0x50009;
inline constexpr RTS_UI32 NBS_JOB_TCP_SEND = 0x5000A;

inline constexpr QRV_RESULT NBS_ERR_ADDRESS = 6002;
inline constexpr QRV_RESULT NBS_ERR_INVALID_HANDLE = 6003;
inline constexpr QRV_RESULT NBS_ERR_UDP_RECEIVE = 6006;
inline constexpr QRV_RESULT NBS_ERR_UDP_SEND = 6007;
inline constexpr QRV_RESULT NBS_ERR_UDP_PARTIAL = 6008;
inline constexpr QRV_RESULT NBS_ERR_UDP_SOCKET = 6009;
inline constexpr QRV_RESULT NBS_ERR_TCP_SEND = 6011;
inline constexpr QRV_RESULT NBS_ERR_TCP_RECEIVE = 6012;  // also: the peer closed the connection
inline constexpr QRV_RESULT NBS_ERR_TCP_SOCKET = 6013;
inline constexpr QRV_RESULT NBS_ERR_ACCEPT = 6014;
inline constexpr QRV_RESULT NBS_ERR_NOT_SUPPORTED = 6017;
inline constexpr QRV_RESULT NBS_ERR_RESOURCE = 6018;
inline constexpr QRV_RESULT NBS_ERR_NO_CONNECTION = 6019;

inline constexpr RTS_UI8 NBS_STEP_START = 0;
inline constexpr RTS_UI8 NBS_STEP_CONNECT = 1;
inline constexpr RTS_UI8 NBS_STEP_CONNECTING = 2;
inline constexpr RTS_UI8 NBS_STEP_CONNECTED = 255;

QRV_RESULT NBS_WorkerInit();
QRV_RESULT NBS_WorkerExit();
RTS_UI32 NBS_UDP_GetDataSize(void* hSocket, QRV_RESULT* pResult);

extern "C" RTS_RESULT CmpQRVNetBaseServices__Entry(ComponentEntryRecord* pRecord);
