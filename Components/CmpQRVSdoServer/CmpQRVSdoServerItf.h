// CmpQRVSdoServer: the SDO server of a CANopen node (expedited, segmented and block transfers with
// their CRC, abort, a time-out of 1 s) over a CAN layer-2 handle. The application owns the
// objects and answers four access callbacks; CSS_SDOServerDoCycle handles what has arrived.
#pragma once

#include "CmpQRVCanL2Itf.h"
#include "CmpStd.h"
#include "IecAbi.h"
#include "IecAbiSdo.h"

inline constexpr RTS_UI32 CMPID_CmpQRVSdoServer = 0x4017;
inline constexpr const char* CSS_COMPONENT_NAME = "CmpQRVSdoServer";

// Result codes.
inline constexpr QRV_RESULT CSS_ERR_NO_MEMORY = 10603;
inline constexpr QRV_RESULT CSS_ERR_HANDLE = 10604;
inline constexpr QRV_RESULT CSS_ERR_PARAMETER = 10605;  // NodeId outside 1-127, callback or instance missing
inline constexpr QRV_RESULT CSS_ERR_DRIVER = 10606;
// DoCycle: the call's share of block-upload segments went out; call again.
inline constexpr QRV_RESULT CSS_MORE_SEGMENTS = 16;

// The object's memory a begin callback names.
struct CSS_Buffer {
    void* Data;
    RTS_UI32 Length;
};

// A begin callback that refuses with Data set and Length 4 names the abort code at Data.
typedef RTS_UI8 (*CSS_PF_BEGIN_DOWNLOAD)(RTS_UI16 index, RTS_UI8 subIndex, RTS_UI32 size, CSS_Buffer* pBuffer);
typedef RTS_UI8 (*CSS_PF_BEGIN_UPLOAD)(RTS_UI16 index, RTS_UI8 subIndex, CSS_Buffer* pBuffer);
typedef void (*CSS_PF_END_UPLOAD)(RTS_UI8 success, RTS_UI16 index, RTS_UI8 subIndex, RTS_UI32 total);
// FALSE refuses the written data, with *pAbortCode (0: 0x06040043).
typedef RTS_UI8 (*CSS_PF_END_DOWNLOAD)(RTS_UI8 success, RTS_UI16 index, RTS_UI8 subIndex, RTS_UI32 total,
                                       RTS_UI32* pAbortCode);

struct CSS_SDOServer;

CSS_SDOServer* CSS_SDOServerOpen(CL2_Driver* hDriver, RTS_UI8 nodeId, CSS_PF_BEGIN_DOWNLOAD beginDownload,
                                 CSS_PF_BEGIN_UPLOAD beginUpload, CSS_PF_END_UPLOAD endUpload,
                                 CSS_PF_END_DOWNLOAD endDownload, RTS_I16 event, QRV_RESULT* pResult);
// The same, with the bitwise CRC of older peers.
CSS_SDOServer* CSS_SDOServerOpenLegacy(CL2_Driver* hDriver, RTS_UI8 nodeId, CSS_PF_BEGIN_DOWNLOAD beginDownload,
                                       CSS_PF_BEGIN_UPLOAD beginUpload, CSS_PF_END_UPLOAD endUpload,
                                       CSS_PF_END_DOWNLOAD endDownload, RTS_I16 event, QRV_RESULT* pResult);
QRV_RESULT CSS_SDOServerClose(CSS_SDOServer* hServer);
QRV_RESULT CSS_SDOServerDoCycle(CSS_SDOServer* hServer);

extern "C" RTS_RESULT CmpQRVSdoServer__Entry(ComponentEntryRecord* pRecord);
