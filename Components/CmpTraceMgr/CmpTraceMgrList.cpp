// The packet list and the record lists: the pools they live in, the walks without a lock, the
// references and read holds of packets, and the reclamation of what was removed.
//
// A removal takes a packet or record off its list at once (it keeps its next link, so a walk
// standing on it walks on) and numbers it. A walk counts itself in the walker count; the walk that
// brings the count to zero, and a remover that sees it at zero, mark everything numbered before
// as unreachable by any walk. What is unreachable and not held goes back to the pools.
#include "CmpTraceMgrInternal.h"

#include "SysMemItf.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tracemgr {
namespace {

thread_local RTS_I32 t_walkDepth = 0;

// How long a removal waits for the walks that may stand on what it removed; a walk halted for
// longer (an IEC callback at a breakpoint) leaves the freeing to a later call.
constexpr int kYieldRounds = 64;
constexpr auto kPollInterval = std::chrono::microseconds(100);
constexpr int kPollRounds = 20000;  // 2 s

MemPoolBlockHeader* HeaderOf(const void* pBlock) {
    return reinterpret_cast<MemPoolBlockHeader*>(const_cast<void*>(pBlock)) - 1;
}
template <typename T>
T* BlockOf(MemPoolBlockHeader* header) {
    return header != nullptr ? reinterpret_cast<T*>(header + 1) : nullptr;
}
MemPoolBlockHeader* UsedHead(MemPoolHandle hPool) {
    if (hPool == RTS_INVALID_HANDLE || hPool == nullptr) return nullptr;
    return __atomic_load_n(&static_cast<PoolHeader*>(hPool)->pUsedHead, __ATOMIC_ACQUIRE);
}
MemPoolBlockHeader* NextOf(const MemPoolBlockHeader* header) { return __atomic_load_n(&header->pNext, __ATOMIC_ACQUIRE); }

TracePacket* FromHeader(MemPoolBlockHeader* header) {
    for (; header != nullptr; header = NextOf(header)) {
        auto* p = BlockOf<TracePacket>(header);
        if (Load(p->Unlinked) == 0) return p;
    }
    return nullptr;
}
TraceRecord* RecordFromHeader(MemPoolBlockHeader* header) {
    for (; header != nullptr; header = NextOf(header)) {
        auto* r = BlockOf<TraceRecord>(header);
        if (Load(r->Removing) == 0) return r;
    }
    return nullptr;
}

void AtomicMax(std::atomic<RTS_UI64>& target, RTS_UI64 value) {
    RTS_UI64 seen = target.load();
    while (seen < value && !target.compare_exchange_weak(seen, value)) {
    }
}

RTS_UI64 NextRetireSeq() { return S().retireSeq.fetch_add(1) + 1; }

// True once the walker count was zero at some moment after everything numbered up to now went.
bool ObserveQuiet() {
    State& s = S();
    const RTS_UI64 numbered = s.retireSeq.load();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s.walkers.load() != 0) return false;
    AtomicMax(s.safeSeq, numbered);
    return true;
}

template <RTS_SIZE N>
RTS_RESULT CreatePool(std::atomic<MemPoolHandle>& slot, RTS_UI8 (&memory)[N], RTS_SIZE blockSize) {
    if (slot.load() != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle h = MemPoolCreateStatic(static_cast<RTS_UI32>(blockSize), static_cast<RTS_UI32>(N), memory, &result);
    if (h == RTS_INVALID_HANDLE || h == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    slot.store(h);
    return ERR_OK;
}

void DeletePool(std::atomic<MemPoolHandle>& slot) {
    MemPoolHandle h = slot.exchange(RTS_INVALID_HANDLE);
    if (h != RTS_INVALID_HANDLE) MemPoolDelete(h, CMPTRACEMGR_NAME);
}

// Under the list lock: moves what may go now out of the lists of retired packets and records.
void CollectUnreachable(TracePacket** ppPackets, TraceRecord** ppRecords, bool force) {
    const RTS_UI64 safe = force ? S().retireSeq.load() : S().safeSeq.load();
    for (TracePacket** link = &S().pRetired; *link != nullptr;) {
        TracePacket* p = *link;
        if (__atomic_load_n(&p->Refs, __ATOMIC_ACQUIRE) == 0 && p->RetireSeq <= safe) {
            *link = p->pNextRetired;
            p->pNextRetired = *ppPackets;
            *ppPackets = p;
        } else {
            link = &p->pNextRetired;
        }
    }
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (__atomic_load_n(&p->Refs, __ATOMIC_ACQUIRE) != 0) continue;
        for (TraceRecord** link = &p->pRetiredRecords; *link != nullptr;) {
            TraceRecord* r = *link;
            if (r->RetireSeq <= safe) {
                *link = r->pNextRetired;
                r->pNextRetired = *ppRecords;
                *ppRecords = r;
            } else {
                link = &r->pNextRetired;
            }
        }
    }
}

void FreeCollected(TracePacket* packets, TraceRecord* records) {
    while (records != nullptr) {
        TraceRecord* next = records->pNextRetired;
        FreeRecord(records);
        S().waiting.fetch_sub(1);
        records = next;
    }
    while (packets != nullptr) {
        TracePacket* next = packets->pNextRetired;
        FreePacket(packets);
        S().waiting.fetch_sub(1);
        packets = next;
    }
}

void Reclaim(bool force) {
    TracePacket* packets = nullptr;
    TraceRecord* records = nullptr;
    {
        ListLock lock;
        CollectUnreachable(&packets, &records, force);
    }
    FreeCollected(packets, records);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pools

RTS_RESULT CreatePools() {
    State& s = S();
    RTS_RESULT result = CreatePool(s.hPackets, s.packetMemory, sizeof(TracePacket));
    if (result == ERR_OK) result = CreatePool(s.hRecordPool, s.recordMemory, sizeof(TraceRecord));
    if (result == ERR_OK) result = CreatePool(s.hHolds, s.holdMemory, sizeof(TraceHold));
    return result;
}

void DeletePools() {
    State& s = S();
    if (s.hPackets.load() != RTS_INVALID_HANDLE) {
        // No task runs any more: everything still listed goes with what waits to be freed.
        TracePacket* packets = nullptr;
        TraceRecord* records = nullptr;
        {
            ListLock lock;
            while (TracePacket* p = FirstPacket()) {
                UnlinkPacket(p);
                while (TraceRecord* r = FirstRecord(p)) RetireRecord(p, r);
                __atomic_store_n(&p->Refs, 0, __ATOMIC_RELEASE);
            }
            for (TracePacket* p = s.pRetired; p != nullptr; p = p->pNextRetired) __atomic_store_n(&p->Refs, 0, __ATOMIC_RELEASE);
            CollectUnreachable(&packets, &records, true);
            if (s.hHolds.load() != RTS_INVALID_HANDLE) {
                while (MemPoolBlockHeader* h = UsedHead(s.hHolds.load())) {
                    void* hold = BlockOf<TraceHold>(h);
                    MemPoolRemoveUsedBlock(hold);
                    MemPoolPutBlock(hold);
                }
            }
        }
        FreeCollected(packets, records);
    }
    DeletePool(s.hHolds);
    DeletePool(s.hRecordPool);
    DeletePool(s.hPackets);
}

// ---------------------------------------------------------------------------------------------
// Locks and walks

ListLock::ListLock() : locked_(MemPoolLock(S().hPackets.load()) == ERR_OK) {}
ListLock::~ListLock() {
    if (locked_) MemPoolUnlock(S().hPackets.load());
}

WalkGuard::WalkGuard() {
    ++t_walkDepth;
    S().walkers.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

WalkGuard::~WalkGuard() {
    State& s = S();
    // Read before the count drops: what was numbered by now went before this moment.
    const RTS_UI64 numbered = s.retireSeq.load();
    if (s.walkers.fetch_sub(1) == 1) AtomicMax(s.safeSeq, numbered);
    --t_walkDepth;
}

bool InWalk() { return t_walkDepth > 0; }

RTS_UINTPTR ThreadKey() { return reinterpret_cast<RTS_UINTPTR>(&t_walkDepth); }

TracePacket* FirstPacket() { return FromHeader(UsedHead(S().hPackets.load())); }
TracePacket* NextPacket(const TracePacket* pPacket) { return FromHeader(NextOf(HeaderOf(pPacket))); }

TraceRecord* FirstRecord(const TracePacket* pPacket) { return RecordFromHeader(UsedHead(pPacket->hRecords)); }
TraceRecord* NextRecord(const TracePacket*, const TraceRecord* pRecord) {
    return RecordFromHeader(NextOf(HeaderOf(pRecord)));
}

bool IsListed(const TracePacket* pPacket) {
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (p == pPacket) return true;
    }
    return false;
}

TraceRecord* FindRecord(const TracePacket* pPacket, RTS_HANDLE hRecord) {
    if (!IsHandle(hRecord)) return nullptr;
    for (TraceRecord* r = FirstRecord(pPacket); r != nullptr; r = NextRecord(pPacket, r)) {
        if (r == hRecord) return r;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// References

PacketRef::PacketRef(RTS_HANDLE hPacket) {
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return;
    auto* wanted = static_cast<TracePacket*>(hPacket);
    if (InWalk()) {
        // The walk keeps whatever it can reach: a look-up is enough.
        if (IsListed(wanted)) pPacket_ = wanted;
        return;
    }
    ListLock lock;
    if (!IsListed(wanted)) return;
    AddRef(wanted);
    pPacket_ = wanted;
    counted_ = true;
}

PacketRef::~PacketRef() {
    if (counted_) Release(pPacket_);
}

void AddRef(TracePacket* pPacket) { __atomic_add_fetch(&pPacket->Refs, 1, __ATOMIC_ACQ_REL); }

void Release(TracePacket* pPacket) {
    // The packet may be gone once the count is down: it is not touched afterwards.
    if (__atomic_sub_fetch(&pPacket->Refs, 1, __ATOMIC_ACQ_REL) == 0 && S().waiting.load() != 0) ReclaimQuietly();
}

// ---------------------------------------------------------------------------------------------
// Removal and reclamation

bool UnlinkPacket(TracePacket* pPacket) {
    if (Load(pPacket->Unlinked) != 0 || !IsListed(pPacket)) return false;
    Store(pPacket->Unlinked, 1);
    MemPoolRemoveUsedBlock(pPacket);
    S().waiting.fetch_add(1);
    pPacket->RetireSeq = NextRetireSeq();
    pPacket->pNextRetired = S().pRetired;
    S().pRetired = pPacket;
    return true;
}

void RetireRecord(TracePacket* pPacket, TraceRecord* pRecord) {
    Store(pRecord->Removing, 1);
    MemPoolRemoveUsedBlockFromPool(pRecord, pPacket->hRecords);
    S().waiting.fetch_add(1);
    pRecord->RetireSeq = NextRetireSeq();
    if (pRecord->RetireSeq > pPacket->RetireSeq) pPacket->RetireSeq = pRecord->RetireSeq;
    pRecord->pNextRetired = pPacket->pRetiredRecords;
    pPacket->pRetiredRecords = pRecord;
}

void ReclaimAfterRemoval() {
    if (!InWalk()) {
        // Only the walks that began before the removal matter; a walk stands on a packet for
        // microseconds, so the count is soon seen at zero.
        for (int i = 0; i < kYieldRounds + kPollRounds && !ObserveQuiet(); ++i) {
            if (i < kYieldRounds) std::this_thread::yield();
            else std::this_thread::sleep_for(kPollInterval);
        }
    }
    Reclaim(false);
}

void ReclaimQuietly() {
    ObserveQuiet();
    Reclaim(false);
}

void FreeRecord(TraceRecord* pRecord) {
    FreeName(pRecord->Name);
    FreeVariableCopies(&pRecord->Variable.Address);
    if (pRecord->pBuffer != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, pRecord->pBuffer);
    pRecord->pBuffer = nullptr;
    MemPoolPutBlock(pRecord);
}

void FreePacket(TracePacket* pPacket) {
    for (TraceRecord* r = pPacket->pRetiredRecords; r != nullptr;) {
        TraceRecord* next = r->pNextRetired;
        FreeRecord(r);
        S().waiting.fetch_sub(1);
        r = next;
    }
    pPacket->pRetiredRecords = nullptr;
    for (NameHolder* name : {&pPacket->Name, &pPacket->IecTaskName, &pPacket->TriggerVariableName,
                             &pPacket->ConditionName, &pPacket->Comment, &pPacket->PendingStorePath}) {
        FreeName(*name);
    }
    FreeVariableCopies(&pPacket->Trigger.Variable.Address);
    FreeVariableCopies(&pPacket->Condition.Address);
    if (pPacket->hRecords != nullptr && pPacket->hRecords != RTS_INVALID_HANDLE) {
        MemPoolDelete(pPacket->hRecords, CMPTRACEMGR_NAME);
    }
    pPacket->hRecords = RTS_INVALID_HANDLE;
    MemPoolPutBlock(pPacket);
}

// ---------------------------------------------------------------------------------------------
// Holds

RTS_RESULT AddHold(TracePacket* pPacket, RTS_UINTPTR thread, ApplicationRecord* pOwnerApp) {
    MemPoolHandle hHolds = S().hHolds.load();
    for (MemPoolBlockHeader* h = UsedHead(hHolds); h != nullptr; h = NextOf(h)) {
        auto* hold = BlockOf<TraceHold>(h);
        if (hold->pPacket == pPacket && hold->Thread == thread && hold->pOwnerApp == pOwnerApp) {
            ++hold->Count;
            AddRef(pPacket);
            return ERR_OK;
        }
    }
    RTS_RESULT result = ERR_FAILED;
    auto* hold = static_cast<TraceHold*>(MemPoolGetBlock2(hHolds, 1, CMPTRACEMGR_NAME, &result));
    if (hold == nullptr) return ERR_NO_MEMORY;
    *hold = TraceHold{pPacket, thread, pOwnerApp, 1};
    MemPoolAddUsedBlock(hold);
    AddRef(pPacket);
    return ERR_OK;
}

bool ReleaseHold(RTS_HANDLE hPacket, RTS_UINTPTR thread, ApplicationRecord* pOwnerApp) {
    TracePacket* released = nullptr;
    {
        ListLock lock;
        MemPoolHandle hHolds = S().hHolds.load();
        for (MemPoolBlockHeader* h = UsedHead(hHolds); h != nullptr; h = NextOf(h)) {
            auto* hold = BlockOf<TraceHold>(h);
            // Compared as addresses only: the packet may be off the list, but a hold keeps it.
            if (hold->pPacket != hPacket || hold->Thread != thread || hold->pOwnerApp != pOwnerApp) continue;
            released = hold->pPacket;
            if (--hold->Count == 0) {
                MemPoolRemoveUsedBlock(hold);
                MemPoolPutBlock(hold);
            }
            break;
        }
    }
    if (released == nullptr) return false;
    Release(released);
    return true;
}

void ReleaseHoldsOf(ApplicationRecord* pApp) {
    if (pApp == nullptr) return;
    for (;;) {
        TracePacket* released = nullptr;
        RTS_UI32 count = 0;
        {
            ListLock lock;
            for (MemPoolBlockHeader* h = UsedHead(S().hHolds.load()); h != nullptr; h = NextOf(h)) {
                auto* hold = BlockOf<TraceHold>(h);
                if (hold->pOwnerApp != pApp) continue;
                released = hold->pPacket;
                count = hold->Count;
                MemPoolRemoveUsedBlock(hold);
                MemPoolPutBlock(hold);
                break;
            }
        }
        if (released == nullptr) return;
        for (RTS_UI32 i = 1; i < count; ++i) __atomic_sub_fetch(&released->Refs, 1, __ATOMIC_ACQ_REL);
        Release(released);
    }
}

RTS_UI32 NextWireId() {
    for (;;) {
        const RTS_UI32 id = S().lastWireId.fetch_add(1) + 1;
        if (id != 0 && id != 0xFFFFFFFFu) return id;
    }
}

TracePacket* PacketByWireId(RTS_UI32 ulId) {
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (p->WireId == ulId) return p;
    }
    return nullptr;
}

TraceRecord* RecordByWireId(const TracePacket* pPacket, RTS_UI32 ulId) {
    for (TraceRecord* r = FirstRecord(pPacket); r != nullptr; r = NextRecord(pPacket, r)) {
        if (r->WireId == ulId) return r;
    }
    return nullptr;
}

}  // namespace tracemgr
