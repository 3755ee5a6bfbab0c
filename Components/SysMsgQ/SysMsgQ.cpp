/*
 * Keeps messages in an array of slots whose data parts share one memory area, with the held
 * messages packed from slot 0 upwards. A send inserts under the queue's lock, leaves the lock and
 * then sets the event; a receive takes slot 0 and moves the rest down. Both hold the lock through
 * a scope guard, so early returns release it too. The message count is changed under the lock but
 * published atomically, because the count query reads it without the lock.
 */
#include "SysMsgQItf.h"

#include "CmpFrame.h"
#include "SysEventItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"

#include <cstdint>
#include <cstring>

namespace {

cmpframe::CmLink s_cm;
constexpr const char* kOwner = "SysMsgQ";

bool IsInvalid(SysMsgQHandle hQueue) { return hQueue == nullptr || hQueue == RTS_INVALID_HANDLE; }

SysMsgQueue* Queue(SysMsgQHandle hQueue) { return static_cast<SysMsgQueue*>(hQueue); }

// Stores the result and passes the value through, so that a failing path is a single return
// statement.
RTS_I32 Answer(RTS_RESULT* pResult, RTS_RESULT result, RTS_I32 value) {
    RtsSetResult(pResult, result);
    return value;
}

// Frees whatever part of the queue exists.
void Free(SysMsgQueue* q) {
    if (q->hEvent != RTS_INVALID_HANDLE) SysEventDelete(q->hEvent);
    if (q->hLock != RTS_INVALID_HANDLE) SysSemDelete(q->hLock);
    if (q->pSlots != nullptr) {
        // Slot 0 points at the start of the shared data area, so this one call frees the bytes of
        // all slots. It must come before the slot table is freed, because the pointer is read from
        // that table.
        if (q->pSlots[0].pData != nullptr) SysMemFreeData(kOwner, q->pSlots[0].pData);
        SysMemFreeData(kOwner, q->pSlots);
    }
    SysMemFreeData(kOwner, q);
}

// Moves the message of slot `from` (bytes, length and priority) into slot `to`.
void MoveSlot(SysMsgQueue* q, RTS_I32 from, RTS_I32 to) {
    SysMsgQSlot& src = q->pSlots[from];
    SysMsgQSlot& dst = q->pSlots[to];
    // The bytes are copied and pData stays as it is. Swapping pointers instead would break the
    // rule that slot 0 holds the start of the area, which Free relies on.
    memcpy(dst.pData, src.pData, static_cast<size_t>(src.length));
    dst.length = src.length;
    dst.priority = src.priority;
}

// Holds the queue's lock for a scope. A null q_ means not held, so Leave can be called early and
// the destructor then does nothing. Enter is meant for use after Leave: it overwrites q_ without
// leaving a lock still held.
class QueueLock {
public:
    explicit QueueLock(SysMsgQueue* q) : q_(q) { SysSemEnter(q_->hLock); }
    ~QueueLock() { Leave(); }
    void Leave() {
        if (q_ != nullptr) SysSemLeave(q_->hLock);
        q_ = nullptr;
    }
    void Enter(SysMsgQueue* q) {
        q_ = q;
        SysSemEnter(q_->hLock);
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    SysMsgQueue* q_;
};

}  // namespace

SysMsgQHandle SysMsgQCreate(RTS_I32 iNumSlots, RTS_I32 iSlotSize, RTS_UI32 ulOrder, RTS_RESULT* pResult) {
    // Computed in 64 bits so that the product cannot wrap: 0x10000 slots of 0x10000 bytes give
    // 0x100000000, which is refused, where 32 bits would give 0. Negative arguments turn into huge
    // values here but are refused by their own checks.
    const uint64_t areaSize = static_cast<uint64_t>(iNumSlots) * static_cast<uint64_t>(iSlotSize);
    if (iNumSlots <= 0 || iSlotSize <= 0 || areaSize > 0xFFFFFFFFu ||
        static_cast<uint64_t>(iNumSlots) * sizeof(SysMsgQSlot) > 0xFFFFFFFFu) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    auto* q = static_cast<SysMsgQueue*>(SysMemAllocData(kOwner, sizeof(SysMsgQueue), nullptr));
    if (q == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    q->numSlots = iNumSlots;
    q->slotSize = iSlotSize;
    q->order = ulOrder;
    q->count = 0;
    // The event and the slot table are marked as absent before the first step that can fail, so
    // that Free skips them.
    q->hEvent = RTS_INVALID_HANDLE;
    q->pSlots = nullptr;
    RTS_RESULT result = ERR_FAILED;
    q->hLock = SysSemCreate(&result);
    if (q->hLock == RTS_INVALID_HANDLE || result != ERR_OK) {
        q->hLock = RTS_INVALID_HANDLE;
        Free(q);
        RtsSetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    // Its result does not stop the creation.
    q->hEvent = SysEventCreate(nullptr, nullptr);
    q->pSlots = static_cast<SysMsgQSlot*>(
        SysMemAllocData(kOwner, static_cast<RTS_UI32>(static_cast<uint64_t>(iNumSlots) * sizeof(SysMsgQSlot)), nullptr));
    // Not attempted without a slot table, so the one null check below covers both allocations.
    auto* area = q->pSlots != nullptr ? static_cast<RTS_UI8*>(SysMemAllocData(kOwner, static_cast<RTS_UI32>(areaSize), nullptr))
                                      : nullptr;
    if (area == nullptr) {
        Free(q);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
    // Slot i starts at byte i * iSlotSize: with slots of 8 bytes, slot 2 starts at byte 16.
    for (RTS_I32 i = 0; i < iNumSlots; ++i) q->pSlots[i].pData = area + static_cast<size_t>(i) * static_cast<size_t>(iSlotSize);
    RtsSetResult(pResult, ERR_OK);
    return q;
}

RTS_RESULT SysMsgQDelete(SysMsgQHandle hQueue) {
    if (IsInvalid(hQueue)) return ERR_PARAMETER;
    Free(Queue(hQueue));
    return ERR_OK;
}

RTS_I32 SysMsgQSend(SysMsgQHandle hQueue, const void* pMessage, RTS_I32 iLength, RTS_UI32 /*ulTimeout*/,
                    RTS_I32 iPriority, RTS_RESULT* pResult) {
    if (IsInvalid(hQueue) || iLength < 0 || (pMessage == nullptr && iLength > 0)) return Answer(pResult, ERR_PARAMETER, 0);
    SysMsgQueue* q = Queue(hQueue);
    QueueLock lock(q);
    // Checked under the lock: concurrent senders must not both take the last free slot.
    if (q->count + 1 >= q->numSlots) return Answer(pResult, ERR_NO_MORE_ENTRIES, 0);
    // Tested after the full check, so a message that is too long gets ERR_NO_MORE_ENTRIES while
    // the queue is full.
    if (iLength > q->slotSize) return Answer(pResult, ERR_BUFFERSIZE, 0);
    // The end of the held messages: the place for first in, first out, and for a priority that is
    // not above any held one.
    RTS_I32 at = q->count;
    if (q->order == SYSMSGQ_ORDER_PRIORITY) {
        // Behind every held message of equal or higher priority.
        for (RTS_I32 i = 0; i < q->count; ++i) {
            if (q->pSlots[i].priority < iPriority) {
                at = i;
                break;
            }
        }
        // Runs from the end down, so each slot is copied before it is overwritten. With priorities
        // 3, 2, 1 held, a new 2 gets place 2: slot 2 moves to slot 3 and the new message follows
        // the older 2.
        for (RTS_I32 i = q->count; i > at; --i) MoveSlot(q, i - 1, i);
    }
    SysMsgQSlot& slot = q->pSlots[at];
    slot.priority = iPriority;
    slot.length = iLength;
    if (iLength > 0) memcpy(slot.pData, pMessage, static_cast<size_t>(iLength));
    // Pairs with the acquire load in SysMsgQGetNumOfMsgs, which does not take the lock.
    __atomic_store_n(&q->count, q->count + 1, __ATOMIC_RELEASE);
    // Left before the event is set, so that a woken receiver does not run straight into a lock
    // this sender still holds.
    lock.Leave();
    SysEventSet(q->hEvent);
    return Answer(pResult, ERR_OK, iLength);
}

RTS_I32 SysMsgQRecv(SysMsgQHandle hQueue, void* pBuffer, RTS_I32 iBufferSize, RTS_UI32 ulTimeoutMs,
                    RTS_RESULT* pResult) {
    if (IsInvalid(hQueue) || iBufferSize < 0 || (pBuffer == nullptr && iBufferSize > 0)) {
        return Answer(pResult, ERR_PARAMETER, 0);
    }
    SysMsgQueue* q = Queue(hQueue);
    QueueLock lock(q);
    if (q->count == 0 && ulTimeoutMs != 0) {
        // A sender needs the lock to add a message, so waiting while holding it would keep the
        // queue empty.
        lock.Leave();
        SysEventWait(q->hEvent, ulTimeoutMs);
        // The outcome of the wait is not looked at. The count, read again under the lock, decides:
        // after a time-out, or when another receiver was faster, it may still be 0.
        lock.Enter(q);
    }
    if (q->count == 0) return Answer(pResult, ERR_NO_MORE_ENTRIES, 0);
    const RTS_I32 length = q->pSlots[0].length;
    // The message is not removed, so a caller can ask for the length with a null buffer and size
    // 0, then receive with a large enough one. An empty message fits even that and is taken by the
    // query.
    if (length > iBufferSize) return Answer(pResult, ERR_BUFFERSIZE, length);
    if (length > 0) memcpy(pBuffer, q->pSlots[0].pData, static_cast<size_t>(length));
    // Runs upwards, so each slot is read before its successor overwrites it. The cost grows with
    // the number of messages held.
    for (RTS_I32 i = 1; i < q->count; ++i) MoveSlot(q, i, i - 1);
    __atomic_store_n(&q->count, q->count - 1, __ATOMIC_RELEASE);
    return Answer(pResult, ERR_OK, length);
}

RTS_I32 SysMsgQGetNumOfMsgs(SysMsgQHandle hQueue, RTS_RESULT* pResult) {
    if (IsInvalid(hQueue)) return Answer(pResult, ERR_PARAMETER, 0);
    return Answer(pResult, ERR_OK, __atomic_load_n(&Queue(hQueue)->count, __ATOMIC_ACQUIRE));
}

namespace {

// No IEC-callable functions: the table is empty but is offered all the same.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysMsgQCreate, 0, 0), RTS_EXPORT_ROW(SysMsgQDelete, 0, 0),
    RTS_EXPORT_ROW(SysMsgQSend, 0, 0),   RTS_EXPORT_ROW(SysMsgQRecv, 0, 0),
    RTS_EXPORT_ROW(SysMsgQGetNumOfMsgs, 0, 0), RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysMsgQ; }

}  // namespace

extern "C" RTS_RESULT SysMsgQ__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysMsgQ, ExportFunctions, GetVersion});
}
