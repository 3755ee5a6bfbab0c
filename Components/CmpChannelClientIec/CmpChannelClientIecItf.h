// The channel client for IEC code: IEC applications open client channels, send requests and
// receive the replies and channel errors in IEC callback functions. One shared application
// interface object (interface 48) routes every reply and error of these channels to the IEC
// functions that the opening code gave.
#pragma once

#include "CmpChannelClientItf.h"
#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpChannelClientIec = 93;
inline constexpr RTS_UI32 CMP_VERSION_CmpChannelClientIec = RTS_CMP_VERSION;
inline constexpr const char* CHANNELCLIENTIEC_CMP_NAME = "CmpChannelClientIec";
inline constexpr RTS_UI32 CHANNELCLIENTIEC_IEC_VERSION = 0x03030128;

// The class of the component's one object.
inline constexpr RTS_UI32 CLASSID_CCmpChannelClientIec = ITFID_INetClientAppInterface;

// One channel opened from IEC code (a pool record).
struct IecClientChannel {
    RTS_UI16 usHandle;  // the client handle; 0 until the open succeeded
    RTS_UI32 hOpen;     // the pending open; 0 after success
    RTS_VOID_FCTPTR pfMessageCallback;
    RTS_VOID_FCTPTR pfErrorCallback;
    RTS_UI32 bIecCall;  // 1: the callbacks are IEC functions, called through the IEC task layer
    const void* pOwner;  // the application whose code opened it (PalOwners.h); null: none
    RTS_UI32 ulCalls;    // callbacks running on it (pool lock)
    RTS_UI32 bClosed;    // 0 listed; 1 taken off, being closed; 2 closed, back to the pool with its last call
};
// Records the static pool holds.
inline constexpr RTS_UI32 CHANNELCLIENTIEC_POOL_RECORDS = 10;

// --- IEC parameter records (host ABI; the result is the last field) ----------------------------

struct netclientopenchannel_struct {
    RTS_HANDLE hReserved;   // not read
    PeerAddress server;     // type, parent offset and length; its address pointer is not read
    RTS_UI16 addressWords[MAX_NODEADDR_LEN];
    RTS_UI32 ulBufferSize;
    RTS_UI32* phOpen;  // receives the open handle
    RTS_VOID_FCTPTR pfMessageCallback;
    RTS_VOID_FCTPTR pfErrorCallback;
    RTS_RESULT NetClientOpenChannel;
};

struct netclientopenchannelresult_struct {
    RTS_UI32 hOpen;
    RTS_UI16* pusHandle;
    RTS_UI32* pulBufferSize;
    RTS_UI8* pbFlag;
    RTS_RESULT NetClientOpenChannelResult;
};

struct netclientclosechannel_struct {
    RTS_UI16 usHandle;
    RTS_RESULT NetClientCloseChannel;
};

struct netclientsend_struct {
    RTS_UI16 usHandle;
    RTS_UI32 ulSize;
    RTS_UI8* pData;
    RTS_RESULT NetClientSend;
};

// What the IEC callbacks receive; they write their result into the last field.
struct netclientiec_message_struct {
    RTS_UI16 usHandle;
    RTS_UI32 ulSize;
    RTS_UI8* pData;
    RTS_RESULT Result;
};
struct netclientiec_error_struct {
    RTS_UI16 usHandle;
    RTS_RESULT Error;
    RTS_RESULT Result;
};

extern "C" {
void netclientopenchannel(netclientopenchannel_struct* p);
void netclientopenchannelresult(netclientopenchannelresult_struct* p);
void netclientclosechannel(netclientclosechannel_struct* p);
void netclientsend(netclientsend_struct* p);

RTS_RESULT CmpChannelClientIec__Entry(ComponentEntryRecord* pRecord);
}
