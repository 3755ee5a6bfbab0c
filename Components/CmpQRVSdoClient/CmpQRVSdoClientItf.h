// CmpQRVSdoClient: the SDO client of CANopen (expedited, segmented and block transfers with
// their CRC, abort) over a CAN layer-2 handle, one non-blocking step per call on a request record
// the caller keeps; and the methods of the function block NODESET, a set of node ids.
#pragma once

#include "CmpQRVCanL2Itf.h"
#include "CmpStd.h"
#include "IecAbi.h"
#include "IecAbiSdo.h"

inline constexpr RTS_UI32 CMPID_CmpQRVSdoClient = 0x4011;
inline constexpr const char* SDO_COMPONENT_NAME = "CmpQRVSdoClient";

// Result codes.
inline constexpr QRV_RESULT SDO_ERR_TIMEOUT = 10401;
inline constexpr QRV_RESULT SDO_ERR_SEND = 10407;          // frame not sent; unknown local object
inline constexpr QRV_RESULT SDO_ERR_REQUEST = 10408;       // invalid request record
inline constexpr QRV_RESULT SDO_ERR_RECEIVER = 10411;      // receiver not created or read; request not sent
inline constexpr QRV_RESULT SDO_ERR_BUFFER = 10412;        // data longer than the buffer
inline constexpr QRV_RESULT SDO_ERR_SERVER_ABORT = 10413;
inline constexpr QRV_RESULT SDO_ERR_BLOCK_SEQUENCE = 10414;
inline constexpr QRV_RESULT SDO_ERR_BLOCK_SIZE = 10415;
inline constexpr QRV_RESULT SDO_ERR_BLOCK_CRC = 10416;

// States of a request.
enum : RTS_UI16 {
    SDO_STATE_START = 0,
    SDO_STATE_WAIT = 5,
    SDO_STATE_BLOCK = 15,
    SDO_STATE_ABORT = 30,
    SDO_STATE_TIMEOUT = 33,
    SDO_STATE_SEGMENT_REQUEST_FAILED = 93,
    SDO_STATE_TOO_LONG = 94,
    SDO_STATE_SEND_FAILED = 95,
    SDO_STATE_READ_FAILED = 96,
    SDO_STATE_FIRST_SEND_FAILED = 97,
    SDO_STATE_NO_RECEIVER = 98,
    SDO_STATE_INVALID = 99,
    SDO_STATE_DONE = 100,
};

// SDO abort codes (CiA 301).
inline constexpr RTS_UI32 SDO_ABORT_TOGGLE = 0x05030000;
inline constexpr RTS_UI32 SDO_ABORT_TIMEOUT = 0x05040000;
inline constexpr RTS_UI32 SDO_ABORT_COMMAND = 0x05040001;
inline constexpr RTS_UI32 SDO_ABORT_BLOCK_SIZE = 0x05040002;
inline constexpr RTS_UI32 SDO_ABORT_SEQUENCE = 0x05040003;
inline constexpr RTS_UI32 SDO_ABORT_CRC = 0x05040004;
inline constexpr RTS_UI32 SDO_ABORT_NO_OBJECT = 0x06020000;

// The local object of node 0 that configures a NODESET.
inline constexpr RTS_UI16 SDO_LOCAL_NODESET_INDEX = 0x2005;

// The CRC of block transfers: CiA 301 (polynomial 0x1021, initial 0, no reflection; "123456789"
// gives 0x31C3), or with bitwise non-zero the bitwise variant of older peers.
RTS_UI16 SDO_Crc(const RTS_UI8* pData, RTS_UI32 length, bool bitwise);

QRV_RESULT SDO_Write2(SDO_Request* pRequest, RTS_I16 event);
QRV_RESULT SDO_Read2(SDO_Request* pRequest, RTS_I16 event);
QRV_RESULT SDO_WriteEx(SDO_RequestLegacy* pRequest, RTS_I16 event);
QRV_RESULT SDO_ReadEx(SDO_RequestLegacy* pRequest, RTS_I16 event);
QRV_RESULT SDO_Write(SDO_RequestLegacy* pRequest);
QRV_RESULT SDO_Read(SDO_RequestLegacy* pRequest);

// NODESET over its instance.
void NODESET_Init(NODESET_Instance* pSet, RTS_UI8 threadSafe);
void NODESET_Exit(NODESET_Instance* pSet);
RTS_UI8 NODESET_Activate(NODESET_Instance* pSet, RTS_UI8 node);
RTS_UI8 NODESET_Deactivate(NODESET_Instance* pSet, RTS_UI8 node);
RTS_UI8 NODESET_IsActive(const NODESET_Instance* pSet, RTS_UI8 node);
void NODESET_Configure(NODESET_Instance* pSet, RTS_UI16 excludedNode, RTS_UI8 maxActive);

extern "C" RTS_RESULT CmpQRVSdoClient__Entry(ComponentEntryRecord* pRecord);
