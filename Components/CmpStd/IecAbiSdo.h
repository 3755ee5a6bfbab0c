/* The records of the CANopen SDO libraries (CmpQRVSdoClient: sdo_, nodeset__; CmpQRVSdoServer:
 * sdoserver*) that IEC code and
 * the libraries hand each other, with the conventions of IecAbiQrv.h. A header of its own, which
 * only the SDO libraries and IEC code that calls them include.
 *
 * Plain C, <stddef.h> and <stdint.h> only. */
#pragma once

#include "IecAbiQrv.h"

#ifdef __cplusplus
extern "C" {
#define IECABISDO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABISDO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVSdoClient (sdo_, nodeset__): the request record of one SDO transfer, in the           */
/* application's memory; the library keeps the whole state of the transfer in it.             */
typedef struct SDO_Request {
    uint8_t NodeId;        /* 1-127; 0: the local object 0x2005 (writes) */
    uint8_t Reserved1;
    uint16_t Index;
    uint8_t SubIndex;
    uint8_t TimeoutGiven;  /* TRUE: Timeout; FALSE: 1 s */
    uint8_t Mode;          /* writes: Mode | Pst << 8 as one 16-bit mode; reads: 0 plain, else block */
    uint8_t Pst;           /* reads: protocol switch threshold of a block upload */
    uint16_t State;
    uint8_t CrcVariant;    /* 0: CRC of CiA 301; else the bitwise variant */
    uint8_t Reserved2;
    uint32_t Length;       /* write: bytes to send; read: buffer size in, bytes received out */
    void* Data;
    uint32_t AbortCode;
    void* Driver;          /* CL2_Driver */
    void* Receiver;        /* CL2_Receiver, the library's */
    uint32_t RxCobId;
    uint32_t TxCobId;
    uint32_t Seq;          /* write: last block sequence sent; read: bytes still expected */
    uint32_t Done;         /* write: bytes sent; read: bytes received */
    uint32_t StartTick;
    uint8_t TimerRunning;
    uint8_t BlockSize;     /* write: segments per sub-block; read: last sequence number received */
    uint16_t Flags;
    uint32_t TimeoutTicks;
    uint32_t Timeout;      /* microseconds, when TimeoutGiven */
} SDO_Request;
/* The record of sdo_read and sdo_write: 16-bit Length, no CrcVariant. */
typedef struct SDO_RequestLegacy {
    uint8_t NodeId;
    uint8_t Reserved1;
    uint16_t Index;
    uint8_t SubIndex;
    uint8_t TimeoutGiven;
    uint8_t Mode;
    uint8_t Pst;
    uint16_t State;
    uint16_t Length;
    void* Data;
    uint32_t AbortCode;
    void* Driver;
    void* Receiver;
    uint32_t RxCobId;
    uint32_t TxCobId;
    uint32_t Seq;
    uint32_t Done;
    uint32_t StartTick;
    uint8_t TimerRunning;
    uint8_t BlockSize;
    uint16_t Flags;
    uint32_t TimeoutTicks;
    uint32_t Timeout;
} SDO_RequestLegacy;
IECABISDO_STATIC_ASSERT(offsetof(SDO_Request, Data) == 16 && offsetof(SDO_Request, Driver) == 32, "SDO_Request");
IECABISDO_STATIC_ASSERT(offsetof(SDO_Request, Timeout) == 76 && sizeof(SDO_Request) == 80, "SDO_Request");

/* NODESET: the function block's own header, then the set of nodes 1-128 (bit (n-1) mod 16 of word
 * (n-1) div 16), the lock of a thread-safe set, MaxActive (0: no limit), Count of active nodes
 * other than the excluded one, and the excluded node. */
typedef struct NODESET_Instance {
    void* Header;
    uint16_t Words[8];
    uint8_t ThreadSafe;
    void* Lock;
    uint8_t MaxActive;
    uint8_t Count;
    uint16_t ExcludedNode;
} NODESET_Instance;
/* The data of a write to the local object 0x2005. */
typedef struct SDO_NodeSetConfig {
    NODESET_Instance* pSet;
    uint16_t ExcludedNode;
    uint8_t MaxActive;
} SDO_NodeSetConfig;

typedef struct sdo_request_struct {
    SDO_Request* pRequest;
    QRV_RESULT Result;
} sdo_request_struct;
typedef sdo_request_struct sdo_write2_struct;
typedef sdo_request_struct sdo_read2_struct;
typedef struct sdo_legacy_struct {
    SDO_RequestLegacy* pRequest;
    QRV_RESULT Result;
} sdo_legacy_struct;
typedef sdo_legacy_struct sdo_write_struct;
typedef sdo_legacy_struct sdo_read_struct;
typedef struct nodeset__fb_init_struct {
    NODESET_Instance* pInstance;
    uint8_t bInitRetains;
    uint8_t bInCopyCode;
    uint8_t ThreadSafe;
} nodeset__fb_init_struct;
typedef struct nodeset__instance_struct {
    NODESET_Instance* pInstance;
} nodeset__instance_struct;
typedef nodeset__instance_struct nodeset__fb_reinit_struct;
typedef nodeset__instance_struct nodeset__main_struct;
typedef nodeset__instance_struct nodeset__fb_exit_struct;
typedef struct nodeset__node_struct {
    NODESET_Instance* pInstance;
    uint8_t Node;
    uint8_t Result;
} nodeset__node_struct;
typedef nodeset__node_struct nodeset__activate_struct;
typedef nodeset__node_struct nodeset__deactivate_struct;
typedef nodeset__node_struct nodeset__isactive_struct;

/* ------------------------------------------------------------------------------------------ */
/* CmpQRVSdoServer (sdoserver*): a server opened from IEC code calls the four methods of its    */
/* interface reference with these parameter blocks (instance first).                           */
typedef struct CSS_IecBeginDownload {
    void* Instance;
    uint16_t Index;
    uint8_t SubIndex;
    uint32_t Size;
    uint8_t Result;
    void* Data;
    uint32_t Length;
} CSS_IecBeginDownload;
typedef struct CSS_IecBeginUpload {
    void* Instance;
    uint16_t Index;
    uint8_t SubIndex;
    uint8_t Result;
    void* Data;
    uint32_t Length;
} CSS_IecBeginUpload;
typedef struct CSS_IecEndUpload {
    void* Instance;
    uint8_t Success;
    uint16_t Index;
    uint8_t SubIndex;
    uint32_t Total;
} CSS_IecEndUpload;
typedef struct CSS_IecEndDownload {
    void* Instance;
    uint8_t Success;
    uint16_t Index;
    uint8_t SubIndex;
    uint32_t Total;
    uint8_t Result;
    uint32_t AbortCode;
} CSS_IecEndDownload;
/* The method table an interface reference's word points to: the word's offset in the instance,
 * then the addresses of the cells of EndDownload, EndUpload, BeginDownload and BeginUpload. */
typedef struct CSS_IecMethodTable {
    uintptr_t InstanceOffset;
    void* Methods[4];
} CSS_IecMethodTable;

typedef struct sdoserveropen_struct {
    void* hDriver;
    uint8_t NodeId;
    void* pInterface;
    QRV_RESULT* pResult;
    void* Result;
} sdoserveropen_struct;
typedef struct sdoserver_handle_struct {
    void* hServer;
    QRV_RESULT Result;
} sdoserver_handle_struct;
typedef sdoserver_handle_struct sdoserverclose_struct;
typedef sdoserver_handle_struct sdoserverdocycle_struct;

#undef IECABISDO_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
