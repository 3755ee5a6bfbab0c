// Small message queues of fixed-size slots on a lock and an event, in first-in-first-out or
// priority order. A queue of n slots holds at most n - 1 messages. Sending never waits;
// receiving waits once on the queue's event when the queue is empty.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysMsgQ = 266;
inline constexpr RTS_UI32 CMP_VERSION_SysMsgQ = RTS_CMP_VERSION;

// The address of the queue record; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysMsgQHandle;

// Orders of SysMsgQCreate (any other order behaves as first in, first out).
inline constexpr RTS_UI32 SYSMSGQ_ORDER_FIFO = 0;
inline constexpr RTS_UI32 SYSMSGQ_ORDER_PRIORITY = 1;

// Time-out of SysMsgQRecv without limit.
inline constexpr RTS_UI32 SYSMSGQ_WAIT_INFINITE = 0xFFFFFFFFu;

struct SysMsgQSlot {
    RTS_I32 priority;
    RTS_I32 length;
    RTS_UI8* pData;  // fixed at creation: its place in the data area
};

// The queue record (all parts allocated in the name "SysMsgQ").
struct SysMsgQueue {
    RTS_I32 numSlots;
    RTS_I32 slotSize;  // the largest message in bytes
    RTS_UI32 order;
    RTS_I32 count;       // messages held, in slots 0 .. count - 1; the next to receive in slot 0
    RTS_HANDLE hLock;    // SysSemHandle guarding count and the slots
    RTS_HANDLE hEvent;   // SysEventHandle set by every send
    SysMsgQSlot* pSlots;
};

// ERR_PARAMETER for fewer than one slot or a slot size below 1; ERR_NO_MEMORY, ERR_FAILED.
SysMsgQHandle SysMsgQCreate(RTS_I32 iNumSlots, RTS_I32 iSlotSize, RTS_UI32 ulOrder, RTS_RESULT* pResult);
// Does not wake a receiver that waits on the queue.
RTS_RESULT SysMsgQDelete(SysMsgQHandle hQueue);
// The message's length, 0 on failure (ERR_NO_MORE_ENTRIES when full, ERR_BUFFERSIZE when longer
// than a slot). The time-out is not used.
RTS_I32 SysMsgQSend(SysMsgQHandle hQueue, const void* pMessage, RTS_I32 iLength, RTS_UI32 ulTimeout,
                    RTS_I32 iPriority, RTS_RESULT* pResult);
// The first message's length (also with ERR_BUFFERSIZE, when it does not fit: it stays in the
// queue); 0 with ERR_NO_MORE_ENTRIES when there is none. A receive may return early after a
// set that nobody consumed.
RTS_I32 SysMsgQRecv(SysMsgQHandle hQueue, void* pBuffer, RTS_I32 iBufferSize, RTS_UI32 ulTimeoutMs,
                    RTS_RESULT* pResult);
// Read without the lock: the value may be stale by the time the caller uses it.
RTS_I32 SysMsgQGetNumOfMsgs(SysMsgQHandle hQueue, RTS_RESULT* pResult);

extern "C" RTS_RESULT SysMsgQ__Entry(ComponentEntryRecord* pRecord);
