// Raw Ethernet: whole frames sent and received on one network adapter past the TCP/IP stack,
// through the raw Ethernet driver ZQEthDev ("PKT0:") that this component registers and
// activates itself. Also the online service group 7, the device's network adapters.
//
// At most one adapter is bound in the process. Adapter handles are table indexes (1-14) and
// select nothing else: every frame goes to the bound adapter.
#pragma once

#include "CmpStd.h"

struct ServiceHeader;

inline constexpr RTS_UI32 CMPID_SysEthernet = 284;
inline constexpr RTS_UI32 CMP_VERSION_SysEthernet = RTS_CMP_VERSION_TARGET;
// Version of the rows of the sysethernet* IEC functions (the older family has 0).
inline constexpr RTS_UI32 SYSETHERNET_IEC_VERSION = 0x03050C00;

// The index of an adapter's table entry (1-14); RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysEthernetAdapterHandle;
inline constexpr RTS_UI32 SYSETHERNET_TABLE_ENTRIES = 15;  // entry 0 is never handed out
inline constexpr RTS_UI32 SYSETHERNET_MAC_LENGTH = 6;

inline constexpr RTS_UI32 SYSETHERNET_MAX_SEND_FRAME = 1514;     // MAC header + 1500 bytes
inline constexpr RTS_UI32 SYSETHERNET_MAX_RECEIVE_FRAME = 1522;  // data room of a received frame
inline constexpr RTS_UI32 SYSETHERNET_RECEIVE_BUFFER = 1600;     // what the driver may hand over
inline constexpr RTS_UI32 SYSETHERNET_POOL_FRAMES = 100;         // preallocated; doubled when used up

// A frame: its length and its bytes from the destination MAC on (no preamble, no FCS).
// Received frames are blocks of the component's pool and go back with SysEthernetFrameRelease.
struct SysEthernetFrame {
    RTS_UI32 ulLength;
    RTS_UI8 abyData[SYSETHERNET_MAX_RECEIVE_FRAME];
};

// The port configuration and status record; its first word is its size in bytes.
struct SysEthernetPortConfigAndStatus {
    RTS_UI32 ulSize;     // at least 32
    RTS_UI32 ulVersion;  // 1
    RTS_UI32 aulReserved[6];
};
static_assert(sizeof(SysEthernetPortConfigAndStatus) == 32);

// Events (provider CMPID_SysEthernet, parameter id 1, version 1).
inline constexpr RTS_UI32 EVT_ETH_FRAME_RECEIVED = 0x10001;  // after every frame read from the driver
inline constexpr RTS_UI32 EVT_ETH_FRAME_SENT = 0x10002;      // after every frame the driver took; no record
inline constexpr RTS_UI16 EVTPARAMID_SysEthernet = 1;
inline constexpr RTS_UI16 EVTVERSION_SysEthernet = 1;
struct EVTPARAM_SysEthernetFrameReceived {
    RTS_UI8* pFrame;  // the frame's bytes in the receive buffer (the length is not part of it)
};

// The driver's registration, written at every start.
inline constexpr const char* SYSETHERNET_DRIVER_KEY = "Software\\ZQ\\ZQEthDev";
inline constexpr const char* SYSETHERNET_BOOT_DRIVER_KEY = "Drivers\\BuiltIn\\ZQEthDev";
inline constexpr RTS_UI32 SYSETHERNET_BIND_THREAD_PRIORITY = 248;
// Sleeps of 2 ms an open waits for the bind thread before it gives up.
inline constexpr RTS_UI32 SYSETHERNET_BIND_WAIT_SLEEPS = 2001;
inline constexpr RTS_UI32 SYSETHERNET_BIND_WAIT_STEP_MS = 2;

// Online service group 7.
inline constexpr RTS_UI16 SYSETHERNET_SVC_ADAPTER_LIST = 118;
inline constexpr RTS_UI16 SYSETHERNET_SVC_RAW_ADAPTERS = 119;
inline constexpr RTS_UI32 SYSETHERNET_TAG_RESULT = 1;
inline constexpr RTS_UI32 SYSETHERNET_TAG_NAME = 2;
inline constexpr RTS_UI32 SYSETHERNET_TAG_DESCRIPTION = 3;
inline constexpr RTS_UI32 SYSETHERNET_TAG_MAC = 4;
inline constexpr RTS_UI32 SYSETHERNET_TAG_ADAPTER = 17;      // one 1064-byte adapter record
inline constexpr RTS_UI32 SYSETHERNET_TAG_START_ID = 18;     // request: start from; reply: continue from
inline constexpr RTS_UI32 SYSETHERNET_TAG_RAW_ADAPTER = 129;  // parent of tags 4, 2, 3
inline constexpr RTS_UI32 SYSETHERNET_ADAPTER_RECORD_SIZE = 1064;
// Room a further adapter record needs in the reply (record, tag header and the tags behind it).
inline constexpr RTS_UI32 SYSETHERNET_ADAPTER_ROOM = 1094;
// The access check of the group: this right on this object of the user management.
inline constexpr const char* SYSETHERNET_ACCESS_OBJECT = "Device";
inline constexpr RTS_UI32 SYSETHERNET_ACCESS_RIGHT = 0x1;  // view

// --- native functions --------------------------------------------------------------------------
// ERR_PARAMETER for a null MAC or a length other than 6; ERR_FAILED when the adapter is open
// already, the table is full, another adapter is bound, no adapter has this MAC or the bind does
// not come about; the operating system's error when the adapter list cannot be read.
SysEthernetAdapterHandle SysEthernetAdapterOpen(const RTS_UI8* pMac, RTS_UI32 ulMacLength, RTS_RESULT* pResult);
RTS_RESULT SysEthernetAdapterClose(SysEthernetAdapterHandle hAdapter);
RTS_RESULT SysEthernetEthFrameSend(SysEthernetAdapterHandle hAdapter, SysEthernetFrame* pFrame);
// The next received frame, or null (ERR_FAILED also when nothing is waiting: callers poll).
SysEthernetFrame* SysEthernetEthFrameReceive(SysEthernetAdapterHandle hAdapter, RTS_RESULT* pResult);
RTS_RESULT SysEthernetIpFrameSend(SysEthernetAdapterHandle hAdapter, SysEthernetFrame* pFrame);
SysEthernetFrame* SysEthernetIpFrameReceive(SysEthernetAdapterHandle hAdapter, RTS_RESULT* pResult);
// ERR_PARAMETER for null or a frame that is no received frame (released already, or the caller's own).
RTS_RESULT SysEthernetFrameRelease(SysEthernetFrame* pFrame);
RTS_RESULT SysEthernetGetPortConfigAndStatus(const RTS_UI8* pMac, RTS_UI32 ulMacLength,
                                             SysEthernetPortConfigAndStatus* pPortConfigAndStatus);
RTS_RESULT SysEthernetSetAutoNegAdvertisedCap(const RTS_UI8* pMac, RTS_UI32 ulMacLength, RTS_UI64 ullCapabilities);
RTS_RESULT SysEthernetSetAutoNegMode(const RTS_UI8* pMac, RTS_UI32 ulMacLength, RTS_UI8 byMode);
RTS_RESULT SysEthernetSetMauType(const RTS_UI8* pMac, RTS_UI32 ulMacLength, RTS_UI32 ulMauType);

// The handler of service group 7.
RTS_RESULT SysEthernetServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

// --- IEC parameter records: host ABI, the result in the last field -----------------------------
struct sysethernetadapteropen_struct {
    RTS_UI8 abyMac[6];
    RTS_RESULT* pResult;
    SysEthernetAdapterHandle SysEthernetAdapterOpen;
};
struct sysethernetadapterclose_struct {
    SysEthernetAdapterHandle hAdapter;
    RTS_RESULT SysEthernetAdapterClose;
};
struct sysethernetethframesend_struct {
    SysEthernetAdapterHandle hAdapter;
    SysEthernetFrame* pFrame;
    RTS_RESULT SysEthernetEthFrameSend;
};
struct sysethernetethframereceive_struct {
    SysEthernetAdapterHandle hAdapter;
    RTS_RESULT* pResult;
    SysEthernetFrame* SysEthernetEthFrameReceive;
};
struct sysethernetipframesend_struct {
    SysEthernetAdapterHandle hAdapter;
    SysEthernetFrame* pFrame;
    RTS_RESULT SysEthernetIpFrameSend;
};
struct sysethernetipframereceive_struct {
    SysEthernetAdapterHandle hAdapter;
    RTS_RESULT* pResult;
    SysEthernetFrame* SysEthernetIpFrameReceive;
};
struct sysethernetframerelease_struct {
    SysEthernetFrame* pFrame;
    RTS_RESULT SysEthernetFrameRelease;
};
struct sysethernetgetportconfigandstatus_struct {
    RTS_UI8 abyMac[6];
    SysEthernetPortConfigAndStatus* pPortConfigAndStatus;
    RTS_UI32* pulSize;
    RTS_RESULT SysEthernetGetPortConfigAndStatus;
};
struct sysethernetsetautonegadvertisedcap_struct {
    RTS_UI8 abyMac[6];
    RTS_UI64 ullCapabilities;
    RTS_RESULT SysEthernetSetAutoNegAdvertisedCap;
};
struct sysethernetsetautonegmode_struct {
    RTS_UI8 abyMac[6];
    RTS_UI8 byMode;
    RTS_RESULT SysEthernetSetAutoNegMode;
};
struct sysethernetsetmautype_struct {
    RTS_UI8 abyMac[6];
    RTS_UI32 ulMauType;
    RTS_RESULT SysEthernetSetMauType;
};

// The older family. Results: 0 ok, 1 failed, 2 bad argument or nothing bound, 12 not available,
// or the operating system's error of the adapter list.
struct openethernet_struct {
    RTS_UI32 ulSlot;       // not read by the open itself
    RTS_UI32 ulMacLength;  // the first ulMacLength bytes of abyMac count (at most 8)
    RTS_UI8 abyMac[8];
    RTS_RESULT OpenEthernet;
};
struct sendethframe_struct {
    RTS_HANDLE hAdapter;  // not read
    RTS_UI8* pData;
    RTS_I32 iLength;
    RTS_RESULT SendEthFrame;
};
struct getethframe_struct {
    RTS_HANDLE hAdapter;  // not read
    RTS_UI8** ppData;     // receives the address of the frame's bytes (the shared receive buffer)
    RTS_I32* piLength;
    RTS_RESULT GetEthFrame;
};
struct closeethernet_struct {
    RTS_HANDLE hAdapter;  // not read
    RTS_RESULT CloseEthernet;
};
struct getnumberofadapters_struct {
    RTS_I32* piCount;
    RTS_RESULT GetNumberOfAdapters;
};
struct getadapterinfo_struct {
    RTS_UI32 ulIndex;  // position in the operating system's adapter list, from 0
    char* pszName;
    char* pszDescription;
    RTS_UI32 ulBufferSize;  // of each of the two texts
    RTS_UI32 ulMacLength;   // of the MAC buffer
    RTS_UI8* pbyMac;
};
struct sendIPethframe_struct {
    RTS_I32 iLength;
    RTS_UI8* pData;
    RTS_RESULT SendIPEthFrame;
};
struct getIPethframe_struct {
    RTS_UI8** ppData;
    RTS_I32* piLength;
    RTS_RESULT GetIPEthFrame;
};

extern "C" {
void sysethernetadapteropen(sysethernetadapteropen_struct* p);
void sysethernetadapterclose(sysethernetadapterclose_struct* p);
void sysethernetethframesend(sysethernetethframesend_struct* p);
void sysethernetethframereceive(sysethernetethframereceive_struct* p);
void sysethernetipframesend(sysethernetipframesend_struct* p);
void sysethernetipframereceive(sysethernetipframereceive_struct* p);
void sysethernetframerelease(sysethernetframerelease_struct* p);
void sysethernetgetportconfigandstatus(sysethernetgetportconfigandstatus_struct* p);
void sysethernetsetautonegadvertisedcap(sysethernetsetautonegadvertisedcap_struct* p);
void sysethernetsetautonegmode(sysethernetsetautonegmode_struct* p);
void sysethernetsetmautype(sysethernetsetmautype_struct* p);

void openethernet(openethernet_struct* p);
void sendethframe(sendethframe_struct* p);
void getethframe(getethframe_struct* p);
void closeethernet(closeethernet_struct* p);
void getnumberofadapters(getnumberofadapters_struct* p);
void getadapterinfo(getadapterinfo_struct* p);
void sendIPethframe(sendIPethframe_struct* p);
void getIPethframe(getIPethframe_struct* p);

RTS_RESULT SysEthernet__Entry(ComponentEntryRecord* pRecord);
}
