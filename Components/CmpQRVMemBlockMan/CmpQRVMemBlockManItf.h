// CmpQRVMemBlockMan: fixed-size memory for IEC code and the other libraries without a general
// heap at run time.
// - Block pools: plain fixed-size blocks.
// - Exchanges in pool mode: fixed-size, reference-counted messages.
// - Exchanges in queue mode: priority queues (1 to 64 priorities, 0 served first) of messages.
// - Flat tables: 32-bit ids of a range mapped to one message each, with an enable count.
// - Ready lists: sets of up to 64 priorities with constant-time lookup of the highest.
// Every object lives on the heap (CreateH, below 4 GiB) or in caller memory (CreateP) and can
// announce changes as callback-library events (class 1, the object handle as value).
//
// Handles are addresses: a pool, exchange, table or list is the address of its header; a block or
// message is the address of its data. Every function checks a handle against the component's live
// objects before it touches it; an unknown handle answers MBM_ERR_INVALID_HANDLE.
//
// The headers below are this host's layouts (pointer-sized links, natural alignment); the size
// functions compute with them, so that CreateP in memory of GetSize bytes holds what was asked.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVMemBlockMan = 0x4003;
inline constexpr RTS_UI16 MBM_SUPPLIER_VERSION = 1;
inline constexpr const char* MBM_COMPONENT_NAME = "CmpQRVMemBlockMan";

// Result codes.
inline constexpr QRV_RESULT MBM_ERR_NO_MEMORY = 30103;          // no memory, memory too small, pending deletion, table full
inline constexpr QRV_RESULT MBM_ERR_PRIORITY = 30104;           // priority out of range
inline constexpr QRV_RESULT MBM_ERR_LIST_EMPTY = 30105;         // ready list empty
inline constexpr QRV_RESULT MBM_ERR_PRIO_NOT_SET = 30106;
inline constexpr QRV_RESULT MBM_ERR_PRIO_SET = 30107;
inline constexpr QRV_RESULT MBM_ERR_TOO_MANY_PRIORITIES = 30108;
inline constexpr QRV_RESULT MBM_ERR_BLOCK_SIZE = 30110;         // block size 0
inline constexpr QRV_RESULT MBM_ERR_NOTHING_FREE = 30111;       // nothing free, count 0, no element fits
inline constexpr QRV_RESULT MBM_ERR_NO_MESSAGE = 30112;         // pool-mode exchange has no free message
inline constexpr QRV_RESULT MBM_ERR_REFCOUNT = 30115;           // reference count overflow
inline constexpr QRV_RESULT MBM_ERR_ID = 30116;                 // id outside the range, absent; Hi below Lo
inline constexpr QRV_RESULT MBM_ERR_INVALID_HANDLE = 30117;     // unknown handle, null memory, wrong mode,
                                                                // a message a queue holds (send, last release)
inline constexpr QRV_RESULT MBM_ERR_ENTRIES = 30119;            // entry count 0 or too large
inline constexpr QRV_RESULT MBM_ERR_MEM_SIZE = 30120;           // memory size with bit 31
inline constexpr QRV_RESULT MBM_ERR_NOT_ENABLED = 30121;        // direct entry not enabled (disable)
inline constexpr QRV_RESULT MBM_ERR_READ_NOT_ENABLED = 30124;   // direct entry not enabled (read)
inline constexpr QRV_RESULT MBM_ERR_READ_NO_MESSAGE = 30125;    // entry holds no message (read)
inline constexpr QRV_RESULT MBM_ERR_MODE = 30149;               // exchange mode ambiguous

// The event class of every event of these objects.
inline constexpr RTS_I16 MBM_EVENT_CLASS = 1;
// Bit 31 of MBM_Pool::BlockSize and MBM_Flat::Entries: allocated on the heap.
inline constexpr RTS_UI32 MBM_HEAP_FLAG = 0x80000000u;
inline constexpr RTS_UI32 MBM_MAX_PRIORITIES = 64;
inline constexpr RTS_UI8 MBM_PRIORITY_URGENT = 255;  // MsgSend: the front of priority 0
inline constexpr RTS_UI8 MBM_PRIORITY_ALL = 255;     // RLstRemovePrio / RLstCheckPrio: every priority
inline constexpr RTS_UI32 MBM_FLAT_FREE_ID = 0xFFFFFFFFu;
// Headers start at the memory rounded up to this, and block and message sizes are rounded up to
// it, so that every link word is aligned.
inline constexpr RTS_UI32 MBM_ALIGN = alignof(void*);

// Each block is a link word followed by its data: while free the link is the next free block,
// while taken it is the owning pool.
struct MBM_Block {
    void* Link;
};
// An extension chunk (PoolExtendH, XChgExtendH) begins with the link to the next chunk.
struct MBM_Chunk {
    MBM_Chunk* Next;
};

struct MBM_Pool {
    RTS_HANDLE Lock;
    RTS_UI32 BlockSize;  // rounded up to MBM_ALIGN; | MBM_HEAP_FLAG when on the heap
    MBM_Chunk* Chunks;
    MBM_Block* FreeList;
    RTS_UI32 Free;
    RTS_UI32 Total;
    RTS_UI8 DeletePending;
    RTS_I16 EventOnEmpty;
    // the blocks follow
};

struct MBM_Exchange;
// The header before a message's data.
struct MBM_Message {
    MBM_Exchange* Owner;  // the pool-mode exchange that owns it
    MBM_Message* Next;    // free list or priority queue
    // The references (MBM_MSG_REFERENCES) and, while a queue-mode exchange holds the message,
    // MBM_MSG_QUEUED: one link cannot stand in two lists. Guarded by the owner's lock.
    RTS_UI32 RefCount;
    // the data follow
};
inline constexpr RTS_UI32 MBM_MSG_REFERENCES = 0x7FFFFFFFu;
inline constexpr RTS_UI32 MBM_MSG_QUEUED = 0x80000000u;

// The head of both kinds of exchange; the handle is its address.
struct MBM_Exchange {
    RTS_HANDLE Lock;
    RTS_I16 EventOnSend;
    RTS_I16 EventOnReceive;
    RTS_I16 EventOnEmpty;
    RTS_UI16 Priorities;  // 0 pool mode, 1 to 64 queue mode
    RTS_UI32 Count;       // queue mode: messages queued; pool mode: messages free
    RTS_UI8 HeapOwned;
    RTS_UI32 Capacity;    // pool mode: messages owned
};
struct MBM_PoolExchange {
    MBM_Exchange Head;
    RTS_UI32 MessageSize;  // rounded up to MBM_ALIGN
    RTS_UI8 DeletePending;
    MBM_Chunk* Chunks;
    MBM_Message* FreeList;
    // the messages follow
};
struct MBM_Fifo {
    MBM_Message* Head;
    MBM_Message* Tail;
};
struct MBM_QueueExchange {
    MBM_Exchange Head;
    RTS_UI8 GroupMap;        // bit g: one of the priorities 8g..8g+7 holds a message
    RTS_UI8 PriorityMap[8];  // bit p mod 8 of byte p / 8: priority p holds a message
    MBM_Fifo Fifo[1];        // one per priority
};

struct MBM_FlatEntry {
    RTS_UI32 Id;  // MBM_FLAT_FREE_ID when free
    RTS_UI32 EnableCount;
    void* Message;
};
struct MBM_Flat {
    RTS_HANDLE DirectLock;
    RTS_HANDLE SearchLock;
    RTS_UI32 Lo;
    RTS_UI32 Hi;
    RTS_UI32 Entries;  // | MBM_HEAP_FLAG when on the heap
    RTS_UI32 Used;
    RTS_I16 EventOnEnable;
    RTS_I16 EventOnDisable;
    RTS_I16 EventOnUpdate;
    RTS_I16 EventOnRead;
    MBM_FlatEntry Entry[1];  // Entries of them
};

struct MBM_ReadyList {
    RTS_HANDLE Lock;
    RTS_UI8 HeapOwned;
    RTS_UI8 GroupMap;
    RTS_UI8 PriorityMap[8];
};

static_assert(offsetof(MBM_Message, RefCount) == 2 * sizeof(void*));
static_assert(sizeof(MBM_Message) % MBM_ALIGN == 0 && sizeof(MBM_Pool) % MBM_ALIGN == 0);
static_assert(offsetof(MBM_QueueExchange, Fifo) % alignof(MBM_Fifo) == 0);

// --- block pools ---------------------------------------------------------------------------------
RTS_UI32 MBM_PoolGetSize(RTS_UI32 ulBlocks, RTS_UI32 ulBlockSize);
QRV_HANDLE MBM_PoolCreateH(RTS_UI32 ulBlocks, RTS_UI32 ulBlockSize, RTS_I16 EventOnEmpty, QRV_RESULT* pResult);
QRV_HANDLE MBM_PoolCreateP(RTS_UI32 ulBlockSize, RTS_UI32 ulMemSize, void* pMemory, RTS_I16 EventOnEmpty,
                           QRV_RESULT* pResult);
QRV_RESULT MBM_PoolExtendH(QRV_HANDLE hPool, RTS_UI32 ulBlocks);
QRV_RESULT MBM_PoolDelete(QRV_HANDLE hPool);
QRV_HANDLE MBM_PoolGetBlock(QRV_HANDLE hPool, QRV_RESULT* pResult);
QRV_RESULT MBM_PoolPutBlock(QRV_HANDLE hBlock);
void* MBM_BlockGetData(QRV_HANDLE hBlock, QRV_RESULT* pResult);

// --- exchanges and messages ------------------------------------------------------------------------
// Priorities non-zero selects queue mode.
RTS_UI32 MBM_XChgGetSize(RTS_UI32 ulMessages, RTS_UI32 ulMessageSize, RTS_UI16 usPriorities);
QRV_HANDLE MBM_XChgCreateH(RTS_UI32 ulMessages, RTS_UI32 ulMessageSize, RTS_UI16 usPriorities, RTS_I16 EventOnSend,
                           RTS_I16 EventOnReceive, RTS_I16 EventOnEmpty, QRV_RESULT* pResult);
QRV_HANDLE MBM_XChgCreateP(RTS_UI32 ulMessageSize, RTS_UI16 usPriorities, RTS_UI32 ulMemSize, void* pMemory,
                           RTS_I16 EventOnSend, RTS_I16 EventOnReceive, RTS_I16 EventOnEmpty, QRV_RESULT* pResult);
QRV_RESULT MBM_XChgExtendH(QRV_HANDLE hExchange, RTS_UI32 ulMessages);
QRV_RESULT MBM_XChgDelete(QRV_HANDLE hExchange);
QRV_RESULT MBM_XChgDelete2(QRV_HANDLE hExchange, RTS_BOOL bForce);
RTS_BOOL MBM_XChgIsEmpty(QRV_HANDLE hExchange, QRV_RESULT* pResult);
RTS_UI32 MBM_XChgMsgLeft(QRV_HANDLE hExchange, QRV_RESULT* pResult);
QRV_HANDLE MBM_MsgReceive(QRV_HANDLE hExchange, RTS_UI32* pulCountLeft, QRV_RESULT* pResult);
void* MBM_MsgGetData(QRV_HANDLE hMessage, QRV_RESULT* pResult);
// The data size of a message that is out (rounded up to MBM_ALIGN), read while its exchange is
// held; 0 for a handle that is no such message. For the libraries whose records are messages of
// these exchanges (a CAN frame checks it holds one); native only, in no export table.
RTS_UI32 MBM_MsgGetDataSize(QRV_HANDLE hMessage);
QRV_RESULT MBM_MsgSend(QRV_HANDLE hMessage, RTS_UI8 byPriority, QRV_HANDLE hExchange);
QRV_RESULT MBM_MsgAddRef(QRV_HANDLE hMessage);
QRV_RESULT MBM_MsgRelease(QRV_HANDLE hMessage);
QRV_RESULT MBM_MsgReleaseEx(QRV_HANDLE hMessage, QRV_HANDLE hExchange);
QRV_HANDLE MBM_MsgClone(QRV_HANDLE hMessage, QRV_RESULT* pResult);
RTS_UI16 MBM_GetSupplierVersion(RTS_BOOL bDummy);

// --- flat tables -----------------------------------------------------------------------------------
RTS_UI32 MBM_FlatGetSize(RTS_UI32 ulEntries);
QRV_HANDLE MBM_FlatCreateH(RTS_UI32 ulLo, RTS_UI32 ulHi, RTS_UI32 ulEntries, RTS_I16 EventOnEnable,
                           RTS_I16 EventOnDisable, RTS_I16 EventOnUpdate, RTS_I16 EventOnRead, QRV_RESULT* pResult);
QRV_HANDLE MBM_FlatCreateP(RTS_UI32 ulLo, RTS_UI32 ulHi, RTS_UI32 ulEntries, RTS_UI32 ulMemSize, void* pMemory,
                           RTS_I16 EventOnEnable, RTS_I16 EventOnDisable, RTS_I16 EventOnUpdate, RTS_I16 EventOnRead,
                           QRV_RESULT* pResult);
QRV_RESULT MBM_FlatEnable(QRV_HANDLE hFlat, RTS_UI32 ulId);
QRV_HANDLE MBM_FlatDisable(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult);
RTS_BOOL MBM_FlatTest(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult);
QRV_HANDLE MBM_FlatUpdate(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_HANDLE hMessage, QRV_RESULT* pResult);
QRV_HANDLE MBM_FlatRead(QRV_HANDLE hFlat, RTS_UI32 ulId, QRV_RESULT* pResult);
QRV_RESULT MBM_FlatDelete(QRV_HANDLE hFlat);

// --- ready lists -----------------------------------------------------------------------------------
RTS_UI32 MBM_RLstGetSize(RTS_BOOL bDummy);
QRV_HANDLE MBM_RLstCreateH(QRV_RESULT* pResult);
QRV_HANDLE MBM_RLstCreateP(RTS_UI32 ulMemSize, void* pMemory, QRV_RESULT* pResult);
QRV_RESULT MBM_RLstAddPrio(QRV_HANDLE hList, RTS_UI8 byPriority);
QRV_RESULT MBM_RLstRemovePrio(QRV_HANDLE hList, RTS_UI8 byPriority);
RTS_UI8 MBM_RLstGetHighestPrio(QRV_HANDLE hList, QRV_RESULT* pResult);
RTS_BOOL MBM_RLstCheckPrio(QRV_HANDLE hList, RTS_UI8 byPriority, QRV_RESULT* pResult);
QRV_RESULT MBM_RLstDelete(QRV_HANDLE hList);

extern "C" RTS_RESULT CmpQRVMemBlockMan__Entry(ComponentEntryRecord* pRecord);
