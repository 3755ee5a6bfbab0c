// CmpQRVCanL2: raw CAN frames (11- and 29-bit identifiers) between CAN drivers and applications.
//
// A driver registers each net it serves with a table of twelve functions and calls back to get
// message buffers, to hand in received frames and to acknowledge sent ones. Applications open
// driver handles on a net, create messages and receivers, write and read.
//
// Handles are addresses: a driver handle is the address of its header, a receiver the address of
// its block, a message the address of its 20-byte data (a memory-block message of a pool-mode
// exchange). Every handle is checked against the library's live objects before it is used.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpQRVCanL2 = 0x4004;
inline constexpr RTS_UI16 CL2_SUPPLIER_VERSION = 1;
inline constexpr const char* CL2_COMPONENT_NAME = "CmpQRVCanL2";
// Signature id of cl2_drivergetsize: a binding of another shape is refused at link time.
inline constexpr RTS_UI32 CL2_SIGNATURE_DRIVERGETSIZE = 0x744E99DF;
inline constexpr const char* CL2_SETTINGS_SECTION = "CmpQRVCanL2";

inline constexpr RTS_UI8 CL2_NETS = 10;
inline constexpr RTS_UI8 CL2_MAX_PRIORITY = 8;
inline constexpr RTS_UI32 CL2_DEFAULT_POOL = 100;

// Result codes.
inline constexpr QRV_RESULT CL2_ERR_ID = 10202;            // invalid identifier or flag combination
inline constexpr QRV_RESULT CL2_ERR_BAUDRATE = 10203;      // baud rate unsupported, different or unknown
inline constexpr QRV_RESULT CL2_ERR_NO_MEMORY = 10204;     // no memory; caller memory too small
inline constexpr QRV_RESULT CL2_ERR_NET = 10205;           // net id >= 10; driver side: (not) registered
inline constexpr QRV_RESULT CL2_ERR_PRIORITY = 10206;      // transmit priority above 7
inline constexpr QRV_RESULT CL2_ERR_HANDLE = 10207;        // null or unknown driver handle; unimplemented service
inline constexpr QRV_RESULT CL2_ERR_MESSAGE = 10208;       // null or unknown message
inline constexpr QRV_RESULT CL2_ERR_RECEIVER = 10209;      // invalid receiver or kind
inline constexpr QRV_RESULT CL2_ERR_DRIVER = 10210;        // no driver, driver function missing or failed, wrong state
inline constexpr QRV_RESULT CL2_ERR_PARAMETER = 10224;     // invalid parameter
inline constexpr QRV_RESULT CL2_ERR_NOT_IMPLEMENTED = 10225;
inline constexpr QRV_RESULT CL2_ERR_NULL_HANDLE = 10249;   // null handle in close and the queue queries

// IdFlags of a message and of receivers.
inline constexpr RTS_UI32 CL2_ID_MASK_29 = 0x1FFFFFFFu;
inline constexpr RTS_UI32 CL2_ID_MASK_11 = 0x7FFu;
inline constexpr RTS_UI32 CL2_FLAG_EXT = 1u << 29;
inline constexpr RTS_UI32 CL2_FLAG_RTR = 1u << 30;
inline constexpr RTS_UI32 CL2_FLAG_TX = 1u << 31;

// The message that library, driver and applications share: 20 bytes on every host.
struct CL2_Message {
    RTS_UI32 IdFlags;
    RTS_UI8 Data[8];
    RTS_UI32 Timestamp;  // the driver's own unit; the library never writes it
    RTS_UI8 LenPrio;     // bits 0-3 length, 4-6 priority, 7 the flag of CL2_Write
    RTS_UI8 NetId;
    RTS_UI8 Reserved[2];
};
static_assert(sizeof(CL2_Message) == 20);
static_assert(offsetof(CL2_Message, Data) == 4 && offsetof(CL2_Message, Timestamp) == 12);
static_assert(offsetof(CL2_Message, LenPrio) == 16 && offsetof(CL2_Message, NetId) == 17);

inline RTS_UI8 CL2_MsgLength(const CL2_Message* m) { return static_cast<RTS_UI8>(m->LenPrio & 0x0F); }
// The bytes of Data a frame carries: lengths 9 to 15 are legal codes for eight bytes.
inline RTS_UI8 CL2_MsgDataBytes(const CL2_Message* m) {
    const RTS_UI8 n = CL2_MsgLength(m);
    return n > 8 ? 8 : n;
}

// Kept current by the driver without a lock; the library only reads it.
struct CL2_NetCounters {
    RTS_UI32 TxCount;
    RTS_UI32 RxCount;
    RTS_UI32 RxErrors;
    RTS_UI32 TxErrors;
    RTS_UI32 Lost;
    RTS_I16 BusAlarm;  // non-zero: alarm
    RTS_UI8 BusState;  // 0 no information, 3 error passive, 5 bus off
    RTS_UI8 BusLoad;
};
static_assert(sizeof(CL2_NetCounters) == 24);

// The driver's twelve functions, in slot order; every one gets the net first.
typedef RTS_I16 (*CL2_PF_INIT)(RTS_UI8 net);
typedef RTS_I16 (*CL2_PF_OPEN)(RTS_UI8 net, RTS_UI16 baud);
typedef RTS_UI8 (*CL2_PF_SEND)(RTS_UI8 net, CL2_Message* msg, RTS_UI8 prio, RTS_I16* pError);
typedef RTS_I16 (*CL2_PF_GETCAPS)(RTS_UI8 net, RTS_UI8* pCaps);
typedef RTS_I16 (*CL2_PF_CLOSE)(RTS_UI8 net);
typedef CL2_Message* (*CL2_PF_SETSYNCMESSAGE)(RTS_UI8 net, RTS_UI32 zero, CL2_Message* msg, RTS_I16* pError);
typedef RTS_I16 (*CL2_PF_SETSYNCPERIOD)(RTS_UI8 net, RTS_UI32 zero, RTS_UI32 period);
typedef RTS_I16 (*CL2_PF_RESETBUSALARM)(RTS_UI8 net);
typedef RTS_I16 (*CL2_PF_SETCIASTATE)(RTS_UI8 net, RTS_UI8 state);

struct CL2_DriverCmdTable {
    CL2_PF_INIT Init;                      // 0, required
    CL2_PF_OPEN Open;                      // 1, required for opens: 0 opened, 2 baud rate unsupported
    CL2_PF_SEND Send;                      // 2: non-zero = taken
    void* Unused3;
    CL2_PF_GETCAPS GetCaps;                // 4: up to 8 bytes; byte 0 bit 1|2 and byte 1 >= 1 for sync
    CL2_PF_CLOSE Close;                    // 5
    void* Unused6;
    CL2_PF_SETSYNCMESSAGE SetSyncMessage;  // 7
    CL2_PF_SETSYNCPERIOD SetSyncPeriod;    // 8
    void* Unused9;
    CL2_PF_RESETBUSALARM ResetBusAlarm;    // 10
    CL2_PF_SETCIASTATE SetCiAState;        // 11
};
static_assert(sizeof(CL2_DriverCmdTable) == 12 * sizeof(void*));

struct CL2_Receiver;

// The driver handle an application opens on a net. Caller-memory handles (CL2_DriverOpenP) are
// followed by their message pool.
struct CL2_Driver {
    RTS_UI8 NetId;
    RTS_UI8 HeapOwned;
    RTS_UI16 Baudrate;
    RTS_UI32 PoolSize;
    RTS_UI8 Flag;  // kept, not read
    QRV_HANDLE Pool;
    CL2_Receiver* Receivers;
    CL2_Driver* Next;
};

// A receiver (kinds 1-6; the four words depend on the kind).
struct CL2_Receiver {
    CL2_Driver* Owner;
    CL2_Receiver* Next;
    RTS_UI8 Tag;
    RTS_UI8 Kind;
    RTS_I16 Event;
    RTS_UI32 Lost;
    RTS_UINTPTR Word[4];
};

enum : RTS_UI8 {
    CL2_KIND_MASK_QUEUED = 1,
    CL2_KIND_SINGLE_LATEST = 2,
    CL2_KIND_SINGLE_QUEUED = 3,
    CL2_KIND_AREA = 4,
    CL2_KIND_MASK_LATEST = 5,
    CL2_KIND_ARRAY = 6,
};

// One entry of an application's array receiver: 11-bit identifier (transmit flag selects the
// filter) and the message stored for it, which the library writes.
struct CL2_ArrayEntry {
    RTS_UI32 IdFlags;
    CL2_Message* Message;
};

// The event class of per-identifier events (value: the 11-bit identifier).
inline constexpr RTS_I16 CL2_EVENT_CLASS = 16;

// --- driver side -----------------------------------------------------------------------------------
QRV_RESULT CL2_CmdRegister(RTS_UI8 net, const CL2_DriverCmdTable* pTable, RTS_UI32 poolSize,
                           CL2_NetCounters** ppCounters);
QRV_RESULT CL2_CmdUnRegister(RTS_UI8 net);
CL2_Message* CL2_MsgAlloc(RTS_UI8 net, QRV_RESULT* pResult);
void* CL2_MsgGetData(CL2_Message* msg);
QRV_RESULT CL2_MsgFree(RTS_UI8 net, CL2_Message* msg);
CL2_Message* CL2_MsgClone(RTS_UI8 net, CL2_Message* msg, QRV_RESULT* pResult);
QRV_RESULT CL2_MsgPutRQueue(RTS_UI8 net, CL2_Message* msg);
QRV_RESULT CL2_MsgSendAcknIRQ(RTS_UI8 net, CL2_Message* msg);
QRV_RESULT CL2_MsgSendAcknNoIRQ(RTS_UI8 net, CL2_Message* msg);

// --- nets and handles ----------------------------------------------------------------------------
RTS_UI32 CL2_DriverGetSize(RTS_UI8 net, RTS_UI8 flag, RTS_UI32 poolSize, QRV_RESULT* pResult);
CL2_Driver* CL2_DriverOpenH(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 poolSize, QRV_RESULT* pResult);
CL2_Driver* CL2_DriverOpenP(RTS_UI8 net, RTS_UI16 baud, RTS_UI8 flag, RTS_UI32 memSize, void* pMemory,
                            QRV_RESULT* pResult);
QRV_RESULT CL2_DriverClose(CL2_Driver* hDriver);
RTS_UI16 CL2_GetBaudrate(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI16 CL2_GetSupplierVersion(RTS_BOOL bDummy);

// --- messages --------------------------------------------------------------------------------------
CL2_Message* CL2_CreateMessage(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI8 length, RTS_UI8 rtr, RTS_UI8 ext,
                               QRV_RESULT* pResult);
QRV_RESULT CL2_FreeMessage(CL2_Message* msg);
CL2_Message* CL2_CloneMessage(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8* CL2_GetMessageDataPointer(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI32 CL2_GetMessageId(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8 CL2_GetMessageLength(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTimeStamp(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8 CL2_Is29BitIdMessage(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8 CL2_IsRTRMessage(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8 CL2_IsTransmitMessage(CL2_Message* msg, QRV_RESULT* pResult);
RTS_UI8 CL2_GetNetId(CL2_Message* msg, QRV_RESULT* pResult);

// --- receivers -------------------------------------------------------------------------------------
CL2_Receiver* CL2_CreateSingleIdReceiver(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI8 rtr, RTS_UI8 ext, RTS_UI8 tx,
                                         RTS_UI8 latest, RTS_I16 event, RTS_UI8 tag, QRV_RESULT* pResult);
CL2_Receiver* CL2_CreateMaskReceiver(CL2_Driver* hDriver, RTS_UI32 id, RTS_UI32 mask, RTS_UI8 rtrValue,
                                     RTS_UI8 rtrMask, RTS_UI8 extValue, RTS_UI8 extMask, RTS_UI8 txValue,
                                     RTS_UI8 txMask, RTS_UI8 latest, RTS_I16 event, RTS_UI8 tag,
                                     QRV_RESULT* pResult);
CL2_Receiver* CL2_CreateIdAreaReceiver(CL2_Driver* hDriver, RTS_UI8 first, RTS_I16 event, RTS_UI8 tag,
                                       QRV_RESULT* pResult);
CL2_Receiver* CL2_CreateIdAreaReceiverEx(CL2_Driver* hDriver, RTS_UI8 first, RTS_UI8 front, RTS_I16 event,
                                         RTS_UI8 tag, QRV_RESULT* pResult);
QRV_RESULT CL2_RegisterIdArea(CL2_Receiver* hReceiver, RTS_UI32 first, RTS_UI32 last, RTS_UI8 rtrValue,
                              RTS_UI8 rtrMask, RTS_UI8 extValue, RTS_UI8 extMask, RTS_UI8 txValue, RTS_UI8 txMask);
QRV_RESULT CL2_UnregisterIdArea(CL2_Receiver* hReceiver, RTS_UI32 first, RTS_UI32 last, RTS_UI8 rtrValue,
                                RTS_UI8 rtrMask, RTS_UI8 extValue, RTS_UI8 extMask, RTS_UI8 txValue, RTS_UI8 txMask);
CL2_Receiver* CL2_CreateArrayReceiver(CL2_Driver* hDriver, CL2_ArrayEntry* pArray, RTS_UI32 count, RTS_I16 event,
                                      RTS_UI8 tag, QRV_RESULT* pResult);
QRV_RESULT CL2_DeleteReceiver(CL2_Receiver* hReceiver);
CL2_Message* CL2_Read(CL2_Receiver* hReceiver, RTS_UI32* pCount, QRV_RESULT* pResult);
CL2_Message* CL2_ReadArrayReceiver(CL2_Receiver* hReceiver, RTS_UI32 index, RTS_UI32* pUnread, QRV_RESULT* pResult);
RTS_UI32 CL2_GetMsgCount(CL2_Receiver* hReceiver, QRV_RESULT* pResult);
RTS_UI32 CL2_LostMessages(CL2_Receiver* hReceiver, QRV_RESULT* pResult);
QRV_RESULT CL2_Write(CL2_Driver* hDriver, CL2_Message* msg, RTS_UI8 priority, RTS_UI8 flag);

// --- status and services -----------------------------------------------------------------------------
RTS_UI32 CL2_GetReceiveCounter(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTransmitCounter(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetReceiveErrorCounter(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTransmitErrorCounter(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetLostCounter(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI8 CL2_GetBusload(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI8 CL2_GetBusState(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI8 CL2_GetBusAlarm(CL2_Driver* hDriver, QRV_RESULT* pResult);
QRV_RESULT CL2_ResetBusAlarm(CL2_Driver* hDriver);
RTS_UI8 CL2_IsSendingActive(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTxQueueLength(RTS_UI8 net, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTransmitQueueLength(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetReceiveQueueLength(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetTransmitPoolSize(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI32 CL2_GetReceivePoolSize(CL2_Driver* hDriver, QRV_RESULT* pResult);
RTS_UI8 CL2_GetCiAState(CL2_Driver* hDriver, QRV_RESULT* pResult);
QRV_RESULT CL2_SetCiAState(CL2_Driver* hDriver, RTS_UI8 state);
QRV_RESULT CL2_EnableSyncService(CL2_Driver* hDriver, RTS_UI32 syncId, RTS_UI8 b1, RTS_UI8 b2, RTS_UI32 period,
                                 RTS_UI32 u1, RTS_UI32 u2);
QRV_RESULT CL2_DisableSyncService(CL2_Driver* hDriver);
QRV_RESULT CL2_EnableTimeService(CL2_Driver* hDriver, RTS_UI32 u1, RTS_UI8 b1, RTS_UI8 b2, RTS_UI32 u2, RTS_UI32 u3);
QRV_RESULT CL2_DisableTimeService(CL2_Driver* hDriver);
QRV_RESULT CL2_UpdateTimeService(CL2_Driver* hDriver, RTS_UI32 u1, RTS_UI32 u2);
QRV_HANDLE CL2_CstCycleOpen(CL2_Driver* hDriver, RTS_I16 s1, RTS_UI8 b1, RTS_UI8 b2, RTS_UI32 u1, RTS_UI32 u2,
                            QRV_RESULT* pResult);
RTS_UI32 CL2_CstCycleUpdate(RTS_UI32 hCycle, RTS_UI32 u1, QRV_RESULT* pResult);
QRV_RESULT CL2_CstCycleStart(RTS_UI32 hCycle);
QRV_RESULT CL2_CstCycleStop(RTS_UI32 hCycle);
RTS_UI32 CL2_CstCycleClose(RTS_UI32 hCycle, QRV_RESULT* pResult);
RTS_UI32 CL2_GetProperty(RTS_UI16 property);

extern "C" RTS_RESULT CmpQRVCanL2__Entry(ComponentEntryRecord* pRecord);
