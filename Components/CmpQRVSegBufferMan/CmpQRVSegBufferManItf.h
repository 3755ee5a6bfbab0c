// CmpQRVSegBufferMan: reference-counted segmented buffers and their queues. A buffer is a
// read-only view of byte ranges (segments) in data blocks; slicing and chaining build new views
// over the same blocks without copying, and a block is freed with the last view that shows it
// (never when it is caller memory). Each buffer has a read position for walking its segments.
//
// Records come from pools that grow by 10 and are kept until SBM_Exit, so a handle is checked
// against the pools' records: a deleted buffer still answers 6130 while its record is free.
// Sizes of 2^31 or more are refused (bit 31 of a block's length marks caller memory).
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVSegBufferMan = 0x4019;
inline constexpr const char* SBM_COMPONENT_NAME = "CmpQRVSegBufferMan";
inline constexpr RTS_UI16 SBM_SUPPLIER_VERSION = 1;

inline constexpr QRV_RESULT SBM_ERR_END_OF_BUFFER = 6102;
inline constexpr QRV_RESULT SBM_ERR_PARAMETER = 6103;
inline constexpr QRV_RESULT SBM_ERR_NO_MEMORY = 6104;
inline constexpr QRV_RESULT SBM_ERR_REFCOUNT = 6130;

inline constexpr RTS_UI32 SBM_USER_MEMORY = 0x80000000u;  // in a block's Length
inline constexpr RTS_UI32 SBM_POOL_GROWTH = 10;

struct SBM_Block {
    RTS_I32 RefCount;  // segments that show it
    RTS_UI32 Length;   // bytes; SBM_USER_MEMORY: the caller's memory
    RTS_UI8* Data;
};
struct SBM_Segment {
    RTS_I32 RefCount;  // links that show it
    RTS_UI32 Length;
    SBM_Block* Block;
    RTS_UI32 Offset;  // from the block's Data
};
struct SBM_Link {
    SBM_Segment* Segment;
    SBM_Link* Next;
};
struct SBM_Queue;
struct SBM_Buffer {
    RTS_UI32 Size;
    SBM_Link* FirstLink;
    SBM_Link* LastLink;
    SBM_Buffer* QueueNewer;
    SBM_Buffer* QueueOlder;
    SBM_Link* CurrentLink;
    RTS_UI32 CurrentOffset;
    RTS_I32 RefCount;  // 0: deleted
    SBM_Queue* Queue;  // the queue it stands in
};
struct SBM_Queue {
    RTS_UI32 Count;
    SBM_Buffer* Head;  // newest
    SBM_Buffer* Tail;  // oldest
    bool InUse;
};

QRV_RESULT SBM_Init();
QRV_RESULT SBM_Exit();
QRV_HANDLE SBM_CreateBuffer(RTS_UI32 size, const void* pData, RTS_BOOL bUserMemory, QRV_RESULT* pResult);
RTS_UI32 SBM_GetBufferSize(QRV_HANDLE hBuffer, QRV_RESULT* pResult);
QRV_RESULT SBM_CopyBufferData(QRV_HANDLE hBuffer, RTS_UI32 offset, RTS_UI32 size, void* pDest, RTS_UI32 destSize);
QRV_HANDLE SBM_ChainBuffer(QRV_HANDLE hBuffer1, QRV_HANDLE hBuffer2, QRV_RESULT* pResult);
QRV_HANDLE SBM_SliceBuffer(QRV_HANDLE hBuffer, RTS_UI32 offset, RTS_UI32 size, QRV_RESULT* pResult);
QRV_RESULT SBM_MoveToBufferOffset(QRV_HANDLE hBuffer, RTS_UI32 offset);
void* SBM_GetSegmentDataPointer(QRV_HANDLE hBuffer, RTS_UI32* pSize, RTS_BOOL* pUserMemory, QRV_RESULT* pResult);
QRV_RESULT SBM_MoveToNextSegment(QRV_HANDLE hBuffer);
QRV_RESULT SBM_DeleteBuffer(QRV_HANDLE hBuffer);
QRV_RESULT SBM_BufferAddRef(QRV_HANDLE hBuffer);
QRV_HANDLE SBM_CreateQueue(QRV_RESULT* pResult);
RTS_UI32 SBM_GetQueueLength(QRV_HANDLE hQueue, QRV_RESULT* pResult);
QRV_RESULT SBM_EnqueueBuffer(QRV_HANDLE hQueue, QRV_HANDLE hBuffer);
QRV_HANDLE SBM_DequeueBuffer(QRV_HANDLE hQueue, QRV_RESULT* pResult);
QRV_RESULT SBM_DeleteQueue(QRV_HANDLE hQueue);
RTS_UI16 SBM_GetSupplierVersion(RTS_BOOL bDummy);

extern "C" RTS_RESULT CmpQRVSegBufferMan__Entry(ComponentEntryRecord* pRecord);
