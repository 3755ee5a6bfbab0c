// The name-service client for IEC code: an application opens a handle, starts a scan of the
// network with an IEC callback, gets one call per answering device and a last call when the
// scan time is over, and closes the handle. At most five handles are open at a time.
//
// Records shared with IEC code use the host's ABI (pointer-sized pointers, natural alignment).
#pragma once

#include "CmpCommunicationLibItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpNameServiceClientIec = 285;
inline constexpr RTS_UI32 CMP_VERSION_CmpNameServiceClientIec = RTS_CMP_VERSION;
inline constexpr const char* NSCLIENTIEC_CMP_NAME = "CmpNameServiceClientIec";
inline constexpr RTS_UI32 NSCLIENTIEC_IEC_VERSION = 0x03050500;
inline constexpr RTS_UI32 NSCLIENTIEC_MAX_HANDLES = 5;

// One open handle (a block of the handle pool; the handle is its address).
struct NSIecResolveHandle {
    RTS_UI32 hRequest;     // the client request of the handle's current scan
    RTS_UI32 ulUserValue;  // given to nsclientresolveall, passed back unchanged
    RTS_VOID_FCTPTR* ppfCallback;  // where the IEC callback's address stands
    RTS_UI32 bIecCall;     // 1 once a scan was started
};

// What the IEC callback gets for a device, valid during the call: the identification's fixed
// fields and where its variable part (parent address words, node, device and vendor name in
// UTF-16 with terminators) lies.
struct NSIecNodeInfo {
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
    const RTS_UI8* pVariable;
};
static_assert(offsetof(NSIecNodeInfo, ulTargetType) == 12 && offsetof(NSIecNodeInfo, pVariable) == 24);

// The IEC callback's parameter block; zero where nothing is written.
struct NSIecCallbackParams {
    RTS_RESULT status;        // ERR_OK for a device, ERR_TIMEOUT for the end of the scan
    NodeAddr addr;            // the device's node address (length 0 at the end)
    NSIecNodeInfo* pInfo;     // null unless status is ERR_OK
    RTS_UI16 usVersion;       // the reply's version, 0 at the end
    RTS_UI32 ulUserValue;
    RTS_UI8 bLast;            // 1 on the last call of the scan
};
static_assert(offsetof(NSIecCallbackParams, addr) == 4 && offsetof(NSIecCallbackParams, pInfo) == 40);

// --- IEC parameter records (host ABI; the result is the last field) ----------------------------
struct nsclientopen_struct {
    RTS_RESULT* pResult;  // may be null
    RTS_HANDLE NSClientOpen;
};
struct nsclientclose_struct {
    RTS_HANDLE hHandle;
    RTS_RESULT NSClientClose;
};
struct nsclientresolveall_struct {
    RTS_HANDLE hHandle;
    RTS_UI32 ulUserValue;
    RTS_VOID_FCTPTR* ppfCallback;
    RTS_RESULT NSClientResolveAll;
};

extern "C" {
void nsclientopen(nsclientopen_struct* p);
void nsclientclose(nsclientclose_struct* p);
void nsclientresolveall(nsclientresolveall_struct* p);

RTS_RESULT CmpNameServiceClientIec__Entry(ComponentEntryRecord* pRecord);
}
