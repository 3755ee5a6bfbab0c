// The name-service client: finds devices by node name, node address, block-driver address, or
// all of them. A resolve call sends one request and returns; each matching identification
// reply reaches the caller's callback on the thread that delivered it, and the request ends
// with a reply (requests for one device, or a name with the single-reply flag) or at its
// time-out with one last callback of status ERR_TIMEOUT. At most 80 requests are pending.
//
// Callbacks run without the client's lock (with the router's lock held when they come from a
// reply) and may start new requests. The info record they get is valid during the call only.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpRouterItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpNameServiceClient = 21;
inline constexpr RTS_UI32 CMP_VERSION_CmpNameServiceClient = RTS_CMP_VERSION;
inline constexpr const char* NSCLIENT_CMP_NAME = "CmpNameServiceClient";

inline constexpr RTS_UI32 NSCLIENT_MAX_REQUESTS = 80;

// [CmpNameServiceClient] ScanTimeSeconds: the default life of a request; 0 or above 100 is 10.
inline constexpr const char* NSCLIENT_SETTINGS_SECTION = "CmpNameServiceClient";
inline constexpr const char* NSCLIENTKEY_SCAN_TIME = "ScanTimeSeconds";
inline constexpr RTS_I32 NSCLIENTVALUE_SCAN_TIME_DEFAULT = 10;
inline constexpr RTS_I32 NSCLIENTVALUE_SCAN_TIME_MAX = 100;

// NSResolveBlkDrvAddress flags: a request for the own device (type 0) is answered at once.
inline constexpr RTS_UI8 NSCLIENT_BLKDRV_FLAG_LOCAL_ANSWER = 0x2;

// --- the identification records handed to the callbacks -----------------------------------------
// Each is the reply's content without its header: fixed fields, then the variable part (parent
// address words as the node address holds them, then the names in UTF-16 with terminators).
// Fields an older reply lacks are 0, its missing names empty. ParentOffset is always 0.

// Form 1. Its variable part begins at byte 14 (NSNODEINFO_VARIABLE_OFFSET), before the end of
// the structure's padding.
struct NSNodeInfo {
    RTS_UI32 ulTargetId;
    RTS_UI16 usMaxChannels;
    RTS_UI8 byReserved;
    RTS_UI8 byParentOffset;
    RTS_UI16 usParentAddressLength;
    RTS_UI16 usNodeNameLength;
    RTS_UI16 usDeviceNameLength;
};
inline constexpr RTS_UI32 NSNODEINFO_VARIABLE_OFFSET = 14;
static_assert(offsetof(NSNodeInfo, usDeviceNameLength) + 2 == NSNODEINFO_VARIABLE_OFFSET);

// Form 2: variable part (parent, node, device, vendor name) right behind the 24 bytes.
struct NSNodeInfo2 {
    RTS_UI16 usMaxChannels;
    RTS_UI8 byReserved;
    RTS_UI8 byParentOffset;
    RTS_UI16 usParentAddressLength;
    RTS_UI16 usNodeNameLength;
    RTS_UI16 usDeviceNameLength;
    RTS_UI16 usVendorNameLength;
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
};
static_assert(sizeof(NSNodeInfo2) == 24 && offsetof(NSNodeInfo2, ulTargetType) == 12);

// Form 3: variable part (parent, node, device, vendor name, serial number as 8-bit text with
// its zero, OEM data) right behind the 40 bytes.
struct NSNodeInfo3 {
    NSNodeInfo2 info;
    RTS_UI32 ulCommunicationFlags;
    RTS_UI8 bySerialNumberLength;
    RTS_UI8 byOemDataLength;
    RTS_UI8 byBlkDrvType;  // as the device sent it
    RTS_UI8 byReserved;
    RTS_UI32 ulReserved1;
    RTS_UI32 ulReserved2;
};
static_assert(sizeof(NSNodeInfo3) == 40 && offsetof(NSNodeInfo3, bySerialNumberLength) == 28);

// Where the parts of a record lie (the record's own lengths decide).
struct NSNodeInfoParts {
    const RTS_UI16* pParentAddress;  // may be unaligned: read as bytes
    const RTS_WCHAR* pwszNodeName;
    const RTS_WCHAR* pwszDeviceName;
    const RTS_WCHAR* pwszVendorName;  // forms 2 and 3
    const char* pszSerialNumber;      // form 3
    const RTS_UI8* pOemData;          // form 3
};
NSNodeInfoParts NSNodeInfoGetParts(const NSNodeInfo* pInfo);
NSNodeInfoParts NSNodeInfo2GetParts(const NSNodeInfo2* pInfo);
NSNodeInfoParts NSNodeInfo3GetParts(const NSNodeInfo3* pInfo);

// status ERR_OK: a device answered (addr its node address, pInfo its identification, ulVersion
// the reply's version); ERR_TIMEOUT: the request's time is over (addr of length 0, no record,
// version 0). bLast: 1 when the request has ended with this call.
typedef void (*NSResolveCallback)(RTS_RESULT status, NodeAddr addr, NSNodeInfo* pInfo, RTS_UI32 ulVersion,
                                  RTS_UI32 hRequest, RTS_UI32 bLast);
typedef void (*NSResolveCallback2)(RTS_RESULT status, NodeAddr addr, NSNodeInfo2* pInfo, RTS_UI32 ulVersion,
                                   RTS_UI32 hRequest, RTS_UI32 bLast);
// byBlkDrvType: the kind of this device's interface the reply arrived on (0 when unknown).
typedef void (*NSResolveCallback3)(RTS_RESULT status, NodeAddr addr, NSNodeInfo3* pInfo, RTS_UI32 ulVersion,
                                   RTS_UI32 byBlkDrvType, RTS_UI32 hRequest, RTS_UI32 bLast);

// Results of the resolve functions: that of sending the request (ERR_OK normally; a request
// whose send failed stays and ends at its time-out); ERR_FAILED without a router, for a name
// that does not fit one message or an address that cannot be computed; ERR_OVERFLOW with 80
// requests pending or before the client is initialised; ERR_NO_MEMORY. A ulTimeoutMs of 0
// means ScanTimeSeconds. hRequest is the caller's and need not be unique.
RTS_RESULT NSResolveName(const RTS_WCHAR* pwszName, RTS_UI32 hRequest, NSResolveCallback pfCallback);
RTS_RESULT NSResolveName3(const RTS_WCHAR* pwszName, RTS_UI32 ulTimeoutMs, RTS_UI32 ulSingleReply, RTS_UI32 hRequest,
                          NSResolveCallback3 pfCallback);
RTS_RESULT NSResolveAddress(NodeAddr addr, RTS_UI32 hRequest, NSResolveCallback pfCallback);
RTS_RESULT NSResolveAddress2(NodeAddr addr, RTS_UI32 hRequest, NSResolveCallback2 pfCallback);
RTS_RESULT NSResolveAddress3(NodeAddr addr, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback);
// A pBlkDrvAddress of length 0 gets (byAddressBits + 7) / 8 written into its length.
RTS_RESULT NSResolveBlkDrvAddress2(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   BlkDrvAddress* pBlkDrvAddress, RTS_UI32 hRequest, NSResolveCallback2 pfCallback);
RTS_RESULT NSResolveBlkDrvAddress3(RTS_UI8 byBlkDrvType, RTS_UI8 byFlags, RTS_UI8 byAddressBits,
                                   BlkDrvAddress* pBlkDrvAddress, RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest,
                                   NSResolveCallback3 pfCallback);
RTS_RESULT NSResolveAll(RTS_UI32 hRequest, NSResolveCallback pfCallback);
RTS_RESULT NSResolveAll2(RTS_UI32 hRequest, NSResolveCallback2 pfCallback);
RTS_RESULT NSResolveAll3(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest, NSResolveCallback3 pfCallback);
// The first pending request with this hRequest that was started with a time-out (the calls
// ending in 3) ends ulTimeoutMs from now; ERR_NO_OBJECT when there is none.
RTS_RESULT NSAdjustResolveTimeout(RTS_UI32 ulTimeoutMs, RTS_UI32 hRequest);

extern "C" RTS_RESULT CmpNameServiceClient__Entry(ComponentEntryRecord* pRecord);
