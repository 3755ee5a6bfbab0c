// Trace packets: their names, creation with the copies of trigger and condition, the look-ups,
// configuration and state, start, stop and the trigger switches, and deletion.
#include "CmpTraceMgrInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <cstring>
#include <limits>

namespace tracemgr {

// ---------------------------------------------------------------------------------------------
// Names

const char* NameOf(const NameHolder& holder) { return holder.pHeap != nullptr ? holder.pHeap : holder.aInline; }

// The old text is freed before the new one is read, so pszName must not point at the holder's own
// text. A null name becomes an empty one. After a failure the holder is left with an empty name
// that NameOf can still return.
RTS_RESULT SetName(NameHolder& holder, const char* pszName) {
    FreeName(holder);
    if (pszName == nullptr) pszName = "";
    const RTS_SIZE length = strlen(pszName);
    // Counted with its terminator, a name must be shorter than the inline array to stay there; one
    // that would just fill it goes to the heap.
    if (length < kNameInline - 1) {
        memcpy(holder.aInline, pszName, length + 1);
        return ERR_OK;
    }
    // The allocation takes a 32-bit size. Without this check, length + 1 could be cut to a small
    // number while memcpy still copies the full length.
    if (length >= std::numeric_limits<RTS_UI32>::max()) return ERR_NO_MEMORY;
    auto* heap = static_cast<char*>(SysMemAllocData(CMPTRACEMGR_NAME, static_cast<RTS_UI32>(length + 1), nullptr));
    if (heap == nullptr) return ERR_NO_MEMORY;
    memcpy(heap, pszName, length + 1);
    holder.pHeap = heap;
    return ERR_OK;
}

// Leaves the holder inline and empty, so a second call frees nothing. It reads pHeap first, so a
// holder must have null or a block from SetName there before its first use.
void FreeName(NameHolder& holder) {
    if (holder.pHeap != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, holder.pHeap);
    holder.pHeap = nullptr;
    holder.aInline[0] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Variable descriptions

RTS_RESULT CopyVariable(TraceVariableDesc* pDst, NameHolder& name, const TraceVariableDesc* pSrc) {
    *pDst = *pSrc;
    // Nothing is owned yet: a failure below leaves nothing to free.
    const AddrKind kind = KindOf(pSrc->Address.AddrFlags);
    // The struct assignment above also copied the caller's pointer. Left in place, it would look
    // like a copy made here, and FreeVariableCopies would free the caller's memory.
    if (kind == AddrKind::Symbolic) pDst->Address.Symbolic.pVarInfo = nullptr;
    // Programs up to the inline limit need no block, as the struct assignment has already copied
    // them. Longer ones get their own block further down.
    if (kind == AddrKind::ByteCode && pSrc->Address.ByteCode.SizeInBytes > TRACE_BYTECODE_INLINE) {
        pDst->Address.ByteCode.pCode = nullptr;
    }
    if (SetName(name, pSrc->pszName) != ERR_OK) return ERR_NO_MEMORY;
    // The description points into the holder, not at the caller's string, so the two must stay
    // together: another SetName or FreeName on the holder makes this pointer stale.
    pDst->pszName = NameOf(name);

    if (kind == AddrKind::Symbolic && pSrc->Address.Symbolic.pVarInfo != nullptr) {
        // The variable information is read in its first IECVARACC_VARINFO_SIZE_VALUE bytes.
        const IecVarAccVarInfo* from = pSrc->Address.Symbolic.pVarInfo;
        auto* copy = static_cast<IecVarAccVarInfo*>(SysMemAllocData(CMPTRACEMGR_NAME, sizeof(IecVarAccVarInfo), nullptr));
        if (copy == nullptr) return ERR_NO_MEMORY;
        // The caller's Size is brought between the minimum and the value size before it is used as
        // a length. A Size of 0 still copies the minimum, and a very large one cannot run past the
        // new block.
        RTS_SIZE size = from->Size < IECVARACC_VARINFO_SIZE_VALUE ? from->Size : IECVARACC_VARINFO_SIZE_VALUE;
        if (size < IECVARACC_VARINFO_SIZE_MIN) size = IECVARACC_VARINFO_SIZE_MIN;
        memcpy(copy, from, size);
        copy->Size = static_cast<uint16_t>(IECVARACC_VARINFO_SIZE_VALUE);
        // The copy outlives this call, so it does not keep the caller's node pointer or user
        // handle.
        copy->pNodeInfo = nullptr;
        copy->hUser = RTS_INVALID_HANDLE;
        pDst->Address.Symbolic.pVarInfo = copy;
    }
    if (kind == AddrKind::ByteCode) {
        const RTS_UI32 size = pSrc->Address.ByteCode.SizeInBytes;
        // A program's length travels in 16 bits.
        if (size > 0xFFFF) return ERR_PARAMETER;
        // The pointer is stored in pDst once the block is filled, so each error return above it
        // leaves pCode null and nothing for FreeVariableCopies to free.
        if (size > TRACE_BYTECODE_INLINE) {
            if (pSrc->Address.ByteCode.pCode == nullptr) return ERR_PARAMETER;
            auto* code = static_cast<RTS_UI8*>(SysMemAllocData(CMPTRACEMGR_NAME, size, nullptr));
            if (code == nullptr) return ERR_NO_MEMORY;
            memcpy(code, pSrc->Address.ByteCode.pCode, size);
            pDst->Address.ByteCode.pCode = code;
        }
    }
    return ERR_OK;
}

// AddrFlags alone decides what is freed, so the flags must still describe the address that
// CopyVariable filled. The pointers are cleared afterwards, which lets the function run twice on
// the same address. Kinds other than these two own no memory.
void FreeVariableCopies(TraceAddress* pAddress) {
    switch (KindOf(pAddress->AddrFlags)) {
        case AddrKind::Symbolic:
            if (pAddress->Symbolic.pVarInfo != nullptr) SysMemFreeData(CMPTRACEMGR_NAME, pAddress->Symbolic.pVarInfo);
            pAddress->Symbolic.pVarInfo = nullptr;
            return;
        case AddrKind::ByteCode:
            // The same size limit as in CopyVariable decides whether there is a block; for a
            // program within the limit nothing was allocated, so nothing may be freed.
            if (pAddress->ByteCode.SizeInBytes > TRACE_BYTECODE_INLINE && pAddress->ByteCode.pCode != nullptr) {
                SysMemFreeData(CMPTRACEMGR_NAME, pAddress->ByteCode.pCode);
            }
            pAddress->ByteCode.pCode = nullptr;
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// Time

RTS_UI64 PacketNow(const TracePacket* pPacket) {
    // The unit depends on the packet: microseconds with the flag, milliseconds without. Times of
    // two packets can be compared directly if both have the same setting.
    if (FlagsOf(pPacket) & TRACE_PACKET_FLAG_MICROSECONDS) {
        RTS_UI64 us = 0;
        SysTimeGetUs(&us);
        return us;
    }
    return SysTimeGetMs();
}

RTS_UI32 RtcNow() { return SysTimeRtcGet(nullptr); }

// ---------------------------------------------------------------------------------------------
// State

namespace {

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// Copies what get answers for a listed packet out.
template <typename T, typename Get>
RTS_RESULT CopyOut(RTS_HANDLE hPacket, T* pOut, Get&& get) {
    // A missing output pointer is refused before the handle is looked at. *pOut is written inside
    // the callback and nowhere else.
    if (pOut == nullptr) return ERR_PARAMETER;
    return OnPacket(hPacket, [&](TracePacket* p) {
        *pOut = get(p);
        return ERR_OK;
    });
}

// Under the list lock, or with a reference to a listed packet of that name at hand.
TracePacket* FindByName(const char* pszName) {
    // The comparison ignores case, so "Trace1" and "TRACE1" are the same packet, both for opening
    // and for the duplicate check at creation.
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (CMUtlStrICmp(NameOf(p->Name), pszName) == 0) return p;
    }
    return nullptr;
}

// Changes the packet's state and announces it; false when it was that state already.
bool ChangeState(TracePacket* pPacket, RTS_UI32 state) {
    // The exchange reads and writes in one step. When two threads set the same new state at once,
    // one of them sees the old value and posts the event, and the other returns false.
    if (__atomic_exchange_n(&pPacket->State, state, __ATOMIC_ACQ_REL) == state) return false;
    PostPacketEvent(TRACEEVT_PACKET_STATE, pPacket);
    return true;
}

// Passes zero for date and time stamp, so arming or switching off a trigger also wipes the stamps
// of an earlier firing.
bool ChangeTriggerState(TracePacket* pPacket, RTS_UI32 state) {
    if (TriggerStateOf(pPacket) == state) return false;
    return SetTriggerState(pPacket, TraceTriggerState{state, 0, 0}) == ERR_OK;
}

// Arms the trigger again and empties the counts of samples behind it; the buffers stay.
void ResetTriggerOnly(TracePacket* pPacket) {
    // A trigger that is switched off stays off; an armed or triggered one becomes armed. No event
    // is posted here, so the callers announce the change: StartPacket with its own state event,
    // the trigger reset after comparing the state before and after.
    if (TriggerStateOf(pPacket) != TRACE_TRIGGER_STATE_NONE) Store(pPacket->TriggerState.State, TRACE_TRIGGER_STATE_ARMED);
    pPacket->TriggerState.Date = 0;
    pPacket->TriggerState.Timestamp = 0;
    for (TraceRecord* r = FirstRecord(pPacket); r != nullptr; r = NextRecord(pPacket, r)) {
        __atomic_store_n(&r->SamplesAfterTrigger, 0u, __ATOMIC_RELEASE);
    }
}

// Changes the packet's state, or its trigger's, when it differs.
RTS_RESULT Change(RTS_HANDLE hPacket, bool (*pfChange)(TracePacket*, RTS_UI32), RTS_UI32 state) {
    // The result of pfChange is dropped on purpose: a packet that already has the wanted state
    // counts as success.
    return OnPacket(hPacket, [pfChange, state](TracePacket* p) {
        pfChange(p, state);
        return ERR_OK;
    });
}

// A packet that never made it onto the list.
void Discard(TracePacket* pPacket) {
    for (NameHolder* name : {&pPacket->Name, &pPacket->IecTaskName, &pPacket->TriggerVariableName,
                             &pPacket->ConditionName, &pPacket->Comment}) {
        FreeName(*name);
    }
    FreeVariableCopies(&pPacket->Trigger.Variable.Address);
    FreeVariableCopies(&pPacket->Condition.Address);
    // Creation sets the handle to invalid before Configure runs, so a packet whose record pool was
    // never made is recognised here.
    if (pPacket->hRecords != RTS_INVALID_HANDLE && pPacket->hRecords != nullptr) {
        MemPoolDelete(pPacket->hRecords, CMPTRACEMGR_NAME);
    }
    // Must come last: the record pool lies in RecordListMemory inside this block, and the names
    // and addresses freed above are reached through it.
    MemPoolPutBlock(pPacket);
}

// Fills the packet from the configuration; the packet is on no list yet.
RTS_RESULT Configure(TracePacket* p, const TracePacketConfig* pConfig, ApplicationRecord* pApp) {
    RTS_RESULT result = ERR_FAILED;
    // The record pool is built in memory that is part of the packet, so it needs no allocation of
    // its own and lives exactly as long as the packet's block.
    p->hRecords = MemPoolCreateStatic(0, sizeof(p->RecordListMemory), p->RecordListMemory, &result);
    if (p->hRecords == RTS_INVALID_HANDLE || p->hRecords == nullptr) {
        p->hRecords = RTS_INVALID_HANDLE;
        // An invalid handle counts as a failure even if the pool call reported success; otherwise
        // the caller would list a packet without a record pool.
        return result != ERR_OK ? result : ERR_NO_MEMORY;
    }
    p->State = TRACE_PACKET_STATE_ENABLED;
    p->TriggerState = TraceTriggerState{TRACE_TRIGGER_STATE_NONE, 0, 0};
    p->Task = static_cast<IecTask*>(RTS_INVALID_HANDLE);
    p->Application = pApp;
    p->EveryNCycles = pConfig->EveryNCycles;
    p->BufferEntries = pConfig->BufferEntries;
    // The pending-store mark is the component's own.
    p->Flags = pConfig->Flags & ~TRACE_PACKET_FLAG_STORE_PENDING;
    if (SetName(p->Name, pConfig->pszName) != ERR_OK || SetName(p->IecTaskName, pConfig->pszIecTaskName) != ERR_OK ||
        SetName(p->Comment, pConfig->pszComment) != ERR_OK || SetName(p->TriggerVariableName, nullptr) != ERR_OK ||
        SetName(p->ConditionName, nullptr) != ERR_OK) {
        return ERR_NO_MEMORY;
    }
    // Both names were set to empty above, so these pointers lead to valid text even for a packet
    // that gets no trigger or condition.
    p->Trigger.Variable.pszName = NameOf(p->TriggerVariableName);
    p->Condition.pszName = NameOf(p->ConditionName);

    if (pConfig->pTrigger != nullptr) {
        p->Trigger = *pConfig->pTrigger;
        p->Trigger.Variable.Address.AddrFlags = 0;  // nothing owned until the copy below
        result = CopyVariable(&p->Trigger.Variable, p->TriggerVariableName, &pConfig->pTrigger->Variable);
        if (result != ERR_OK) return result;
        // Unless the caller gave a count, Position is taken as a percentage of the buffer, rounded
        // down: 50 with 200 entries gives 100 updates, 33 with 10 entries gives 3. The product is
        // formed in 64 bits, since 50 times 100,000,000 entries no longer fits in 32, and the
        // quotient is capped at the largest 32-bit value.
        if ((p->Trigger.Flags & TRACE_TRIGGER_FLAG_UPDATES_GIVEN) == 0) {
            const RTS_UI64 updates = RTS_UI64{p->Trigger.Position} * p->BufferEntries / 100;
            p->Trigger.UpdatesAfterTrigger =
                static_cast<RTS_UI32>(updates < 0xFFFFFFFFull ? updates : 0xFFFFFFFFull);
        }
        // A block whose Flags do not say it is used describes no trigger (the online create hands
        // one over whenever its request has the trigger tag): armed, it would never fire, and the
        // packet would keep no samples at its stop.
        if ((p->Trigger.Flags & TRACE_TRIGGER_FLAG_USED) != 0) ChangeTriggerState(p, TRACE_TRIGGER_STATE_ARMED);
    }
    if (pConfig->pCondition != nullptr) {
        result = CopyVariable(&p->Condition, p->ConditionName, pConfig->pCondition);
        if (result != ERR_OK) return result;
        // Set after the copy has succeeded, so the flag stands for a condition the packet really
        // owns.
        p->Flags |= TRACE_PACKET_FLAG_CONDITION;
    }
    p->Task = FindPacketTask(p);
    return ERR_OK;
}

}  // namespace

// Setting the state the trigger already has does nothing, so a second "triggered" neither moves
// the time of the first nor posts another event. Firing posts two events, the trigger event and
// then the general state event; other changes post the latter alone.
RTS_RESULT SetTriggerState(TracePacket* pPacket, const TraceTriggerState& state) {
    if (state.State == TriggerStateOf(pPacket)) return ERR_OK;
    TraceTriggerState next = state;
    // A time stamp of 0 means the caller gave none, and both time and date are taken now. With any
    // other value the caller's time and date are kept as a pair.
    if (next.State == TRACE_TRIGGER_STATE_TRIGGERED && next.Timestamp == 0) {
        next.Timestamp = PacketNow(pPacket);
        next.Date = RtcNow();
    }
    // Date and time go in before the state, so the state is not set to triggered while the stamps
    // of an earlier firing are still there.
    pPacket->TriggerState.Date = next.Date;
    pPacket->TriggerState.Timestamp = next.Timestamp;
    Store(pPacket->TriggerState.State, next.State);
    if (next.State == TRACE_TRIGGER_STATE_TRIGGERED) PostPacketEvent(TRACEEVT_TRIGGERED, pPacket);
    PostPacketEvent(TRACEEVT_PACKET_STATE, pPacket);
    return ERR_OK;
}

// Starts from whatever state the packet is in, without checking it. The buffers are emptied, the
// trigger armed again and the time base settled before the state becomes running.
RTS_RESULT StartPacket(TracePacket* pPacket) {
    for (TraceRecord* r = FirstRecord(pPacket); r != nullptr; r = NextRecord(pPacket, r)) {
        // Readers that copy meanwhile take the emptied buffer as a change.
        BeginWrite(r);
        // These two values make RingOf count zero samples: not wrapped, with the write offset at
        // entry 0. The old bytes stay in the buffer but are no longer reached.
        Store(r->OldestOffset, kNotWrapped);
        Store(r->WriteOffset, 0);
        EndWrite(r);
    }
    ResetTriggerOnly(pPacket);
    // The time base is taken at the first start and kept over later stops and starts. Setting
    // StartTime to 0 beforehand, as the restart does, asks for a new one.
    if (pPacket->StartTime == 0) {
        RTS_UI64 absolute = 0;
        SysTimeRtcHighResGet(&absolute);
        // The clock value is in milliseconds, so it is scaled to match the unit PacketNow uses for
        // this packet: 5 ms becomes 5000.
        if (FlagsOf(pPacket) & TRACE_PACKET_FLAG_MICROSECONDS) absolute *= 1000;
        pPacket->AbsoluteStartTime = absolute;
        pPacket->StartTime = PacketNow(pPacket);
    }
    Store(pPacket->State, TRACE_PACKET_STATE_RUNNING);
    PostPacketEvent(TRACEEVT_PACKET_STATE, pPacket);
    return ERR_OK;
}

RTS_RESULT StopPacket(TracePacket* pPacket) {
    // With the exchange, one of several simultaneous stops gets past this point, so the packet is
    // stored and announced once per stop. Stopping a stopped packet is a success.
    if (__atomic_exchange_n(&pPacket->State, TRACE_PACKET_STATE_STOPPED, __ATOMIC_ACQ_REL) == TRACE_PACKET_STATE_STOPPED) {
        return ERR_OK;
    }
    if (FlagsOf(pPacket) & TRACE_PACKET_FLAG_PERSISTENT) StorePacket(pPacket, nullptr);
    PostPacketEvent(TRACEEVT_PACKET_STATE, pPacket);
    return ERR_OK;
}

// The caller must hold a reference, because the packet is still used long after it has left the
// list. Its memory is not freed here; TraceMgrPacketDelete starts that once its own reference is
// gone.
RTS_RESULT DeletePacket(TracePacket* pPacket) {
    // The file stays when the runtime is shutting down, that is once the exit store is done or
    // while the exit-tasks hook runs. A delete at other times removes the file of a persistent
    // packet.
    if (!S().exitStoreDone.load() && (FlagsOf(pPacket) & TRACE_PACKET_FLAG_PERSISTENT) != 0 &&
        CMGetCurrentHook() != CH_EXIT_TASKS) {
        DeletePacketFile(pPacket);
    }
    {
        ListLock lock;
        // The unlink decides between two deletes of the same packet: the one that comes second
        // finds it gone and returns before any event is posted.
        if (!UnlinkPacket(pPacket)) return ERR_PARAMETER;
    }
    PostPacketEvent(TRACEEVT_PACKET_DELETED, pPacket);
    pPacket->ChangeTimestamp = RtcNow();
    // Stopped without a store: the packet's file goes with it.
    ChangeState(pPacket, TRACE_PACKET_STATE_STOPPED);
    ChangeTriggerState(pPacket, TRACE_TRIGGER_STATE_NONE);
    // Takes the records off one at a time from the front. Each is marked as being removed under
    // the lock, announced with the lock released, and retired under the lock again, so the event
    // is posted while the record still exists and the list lock is free.
    for (;;) {
        TraceRecord* r = nullptr;
        {
            ListLock lock;
            r = FirstRecord(pPacket);
            if (r == nullptr) break;
            Store(r->Removing, 1);
        }
        PostRecordEvent(TRACEEVT_RECORD_REMOVED, pPacket, r);
        ListLock lock;
        RetireRecord(pPacket, r);
    }
    if (CMGetCurrentHook() != CH_EXIT_TASKS) RemoveFromPersistentList(NameOf(pPacket->Name));
    return ERR_OK;
}

}  // namespace tracemgr

using namespace tracemgr;

// ---------------------------------------------------------------------------------------------
// Creation and look-ups

namespace {

// The packets the online service may make, for all clients together.
RTS_UI32 MaxOnlinePackets() {
    RTS_I32 configured = TRACE_MAX_ONLINE_PACKETS_DEFAULT;
    SettgGetIntValue(CMPTRACEMGR_NAME, TRACE_KEY_MAX_ONLINE_PACKETS, &configured, TRACE_MAX_ONLINE_PACKETS_DEFAULT, 0);
    // Two is the smallest limit that works with Full: one host may hold all but one, so a limit of
    // 1 would leave each host a share of 0 and refuse every online creation. Zero and negative
    // settings are raised too.
    return configured < 2 ? 2u : static_cast<RTS_UI32>(configured);
}

// The packets clients made online, all of them and those of one host (list lock held). Packets
// outlive their channel, so the share is counted over the list, by host.
struct OnlineCount {
    RTS_UI32 total = 0;
    RTS_UI32 ofHost = 0;
    // With a limit of 8, creation is refused once 8 packets exist in total or 7 belong to the
    // asking host, which keeps the last place for somebody else. The limit must be at least 1, as
    // max - 1 would wrap at 0.
    bool Full(RTS_UI32 max) const { return total >= max || ofHost >= max - 1; }
};
OnlineCount CountOnline(RTS_UI32 host) {
    OnlineCount n;
    for (TracePacket* p = FirstPacket(); p != nullptr; p = NextPacket(p)) {
        if (p->OnlineCreated == 0) continue;
        ++n.total;
        // Host 0 gets no share of its own: such packets count towards the total, and the total
        // alone limits them.
        if (host != 0 && p->CreatorHost == host) ++n.ofHost;
    }
    return n;
}

// Written once the list lock is gone.
void LogShareRefused(RTS_UI32 host, const OnlineCount& n, RTS_UI32 max) {
    LogAddRepeating(STD_LOGGER, &host, sizeof(host), CMPID_CmpTraceMgr, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Trace packet refused: clients hold <packets>%u</packets> packets, that host "
                    "<count>%u</count> (at most <max>%u</max>, one host all but one)",
                    static_cast<unsigned>(n.total), static_cast<unsigned>(n.ofHost), static_cast<unsigned>(max));
}

}  // namespace

// Returns the new packet with a reference the caller must release, or null with the reason in
// pResult. The names, application, path and share are checked first, then the packet is filled
// outside the list lock. Name and share are checked again under the lock that lists it, since
// other threads may have created packets in between. A null pCreator means a local creation, which
// has no share limit.
TracePacket* tracemgr::CreatePacketHeld(const TracePacketConfig* pConfig, RTS_RESULT* pResult,
                                        const OnlineCreator* pCreator) {
    auto failed = [pResult](RTS_RESULT result) -> TracePacket* {
        RtsSetResult(pResult, result);
        return nullptr;
    };
    if (pConfig == nullptr || pConfig->pszName == nullptr) return failed(ERR_PARAMETER);
    // A client names the packet as often as it likes: each refusal is written once, then counted.
    const RTS_UI32 nameSize = static_cast<RTS_UI32>(strlen(pConfig->pszName));
    if (!IsValidPacketName(pConfig->pszName)) {
        LogAddRepeating(STD_LOGGER, pConfig->pszName, nameSize, CMPID_CmpTraceMgr, LOG_WARNING, ERR_PARAMETER, 0,
                        "Trace packet name <name>%s</name> refused: it cannot be a file name", pConfig->pszName);
        return failed(ERR_PARAMETER);
    }
    if ((pConfig->Flags & TRACE_PACKET_FLAG_PERSISTENT) != 0 && !IsListableName(pConfig->pszName)) {
        LogAddRepeating(STD_LOGGER, pConfig->pszName, nameSize, CMPID_CmpTraceMgr, LOG_WARNING, ERR_PARAMETER, 0,
                        "Persistent trace packet name <name>%s</name> refused: the list of persistent packets "
                        "cannot hold it",
                        pConfig->pszName);
        return failed(ERR_PARAMETER);
    }
    MemPoolHandle hPackets = S().hPackets.load();
    if (hPackets == RTS_INVALID_HANDLE) return failed(ERR_NOT_INITIALIZED);
    {
        ListLock lock;
        // Spares the work of building a packet that is bound to fail. The check that counts is the
        // one made again when the packet is listed.
        if (FindByName(pConfig->pszName) != nullptr) return failed(ERR_DUPLICATE);
    }
    ApplicationRecord* pApp = nullptr;
    if (pConfig->pszApplicationName != nullptr) {
        RTS_RESULT found = ERR_FAILED;
        pApp = AppFindApplicationByName(pConfig->pszApplicationName, &found);
        if (pApp == nullptr) return failed(ERR_NO_OBJECT);
    }
    // The path is built here just to learn whether it fits; the result is not kept. This applies
    // to packets that are not persistent as well.
    char path[TRACE_FILE_PATH_SIZE];
    if (PacketFilePath(pApp != nullptr ? pApp->szName : "", pConfig->pszName, path, sizeof(path)) != ERR_OK) {
        LogAddRepeating(STD_LOGGER, pConfig->pszName, nameSize, CMPID_CmpTraceMgr, LOG_WARNING, ERR_PARAMETER, 0,
                        "Trace packet name <name>%s</name> refused: its file path is too long", pConfig->pszName);
        return failed(ERR_PARAMETER);
    }

    // Read once, so both share checks and the log message use the same limit even if the setting
    // changes meanwhile.
    const RTS_UI32 maxOnline = pCreator != nullptr ? MaxOnlinePackets() : 0;
    OnlineCount online;
    if (pCreator != nullptr) {
        {
            ListLock lock;
            online = CountOnline(pCreator->host);
        }
        if (online.Full(maxOnline)) {
            LogShareRefused(pCreator->host, online, maxOnline);
            return failed(ERR_NO_MEMORY);
        }
    }
    auto* p = static_cast<TracePacket*>(MemPoolGetBlock2(hPackets, 1, CMPTRACEMGR_NAME, nullptr));
    if (p == nullptr) return failed(ERR_NO_MEMORY);
    // Has to be set before Configure can fail, because Discard looks at this handle to decide
    // whether there is a pool to delete.
    p->hRecords = RTS_INVALID_HANDLE;
    p->OnlineCreated = pCreator != nullptr ? 1u : 0u;
    p->CreatorHost = pCreator != nullptr ? pCreator->host : 0u;
    const RTS_RESULT result = Configure(p, pConfig, pApp);
    if (result != ERR_OK) {
        Discard(p);
        return failed(result);
    }
    bool shareFull = false;
    {
        ListLock lock;
        // Another creation of the same name may have come first, or another of the same host.
        if (FindByName(NameOf(p->Name)) != nullptr) {
            Discard(p);
            return failed(ERR_DUPLICATE);
        }
        if (pCreator != nullptr) {
            // The new packet is not on the list yet and so does not count itself: with a limit of
            // 8, a host that holds 6 may still add its seventh.
            online = CountOnline(pCreator->host);
            shareFull = online.Full(maxOnline);
        }
        // The refusal is kept in a flag and logged below, after the lock has been released.
        if (shareFull) {
            Discard(p);
        } else {
            p->WireId = NextWireId();
            p->ChangeTimestamp = RtcNow();
            // Listed, the packet is anyone's to delete: the creator's reference keeps it in memory
            // for what it still does with it.
            AddRef(p);
            // From here on other threads can find the packet, so its fields, wire id and reference
            // must be in place before this call.
            MemPoolAppendUsedBlock(p);
        }
    }
    if (shareFull) {
        LogShareRefused(pCreator->host, online, maxOnline);
        return failed(ERR_NO_MEMORY);
    }
    PostPacketEvent(TRACEEVT_PACKET_CREATED, p);
    RtsSetResult(pResult, ERR_OK);
    return p;
}

RTS_HANDLE TraceMgrPacketCreate(const TracePacketConfig* pConfig, RTS_RESULT* pResult) {
    TracePacket* p = CreatePacketHeld(pConfig, pResult);
    if (p == nullptr) return RTS_INVALID_HANDLE;
    // The handle goes back without a reference. Another thread may delete the packet at any
    // moment, so the later calls check the handle again.
    Release(p);
    return p;
}

RTS_RESULT TraceMgrPacketDelete(RTS_HANDLE hPacket) {
    RTS_RESULT result = ERR_PARAMETER;
    {
        // The inner block ends this reference before the reclaim below; still held, it would keep
        // the deleted packet in memory.
        PacketRef ref(hPacket);
        if (!ref.Valid()) return ERR_PARAMETER;
        result = DeletePacket(ref.Get());
    }
    // The packet is freed once no task's sampling can stand on it and nobody holds it.
    if (result == ERR_OK) ReclaimAfterRemoval();
    return result;
}

// Hands out the handle without taking a reference, so there is nothing to give back: closing
// merely checks the handle, and an open packet can still be deleted.
RTS_HANDLE TraceMgrPacketOpen(const char* pszName, RTS_RESULT* pResult) {
    if (pszName == nullptr) return Fail(pResult, ERR_PARAMETER);
    ListLock lock;
    TracePacket* p = FindByName(pszName);
    if (p == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return p;
}

RTS_RESULT TraceMgrPacketClose(RTS_HANDLE hPacket) {
    return OnPacket(hPacket, [](TracePacket*) { return ERR_OK; });
}

RTS_RESULT TraceMgrPacketComplete(RTS_HANDLE hPacket) {
    PacketRef ref(hPacket);
    if (!ref.Valid()) return ERR_PARAMETER;
    TracePacket* p = ref.Get();
    // Sets the flag in one atomic step, so changes other threads make to the remaining flag bits
    // are not lost, and returns the flags as they are afterwards.
    const RTS_UI32 flags = __atomic_or_fetch(&p->Flags, TRACE_PACKET_FLAG_COMPLETE, __ATOMIC_ACQ_REL);
    // A packet that is just being restored is neither stored nor added to the persistent list
    // again. The completion event is posted for it all the same.
    if ((flags & TRACE_PACKET_FLAG_PERSISTENT) != 0 && !IsBeingRestored(p)) {
        StorePacket(p, nullptr);
        AddToPersistentList(NameOf(p->Name));
    }
    PostPacketEvent(TRACEEVT_PACKET_COMPLETE, p);
    return ERR_OK;
}

// Nothing is copied: the names, trigger and condition point into the packet itself, so the caller
// may use them just as long as the packet exists. Trigger and condition are set even when unused;
// their use shows in the trigger's own flags and the packet's condition flag.
RTS_RESULT TraceMgrPacketGetConfig(RTS_HANDLE hPacket, TracePacketConfig* pConfig) {
    PacketRef ref(hPacket);
    if (!ref.Valid() || pConfig == nullptr) return ERR_PARAMETER;
    TracePacket* p = ref.Get();
    pConfig->pszName = NameOf(p->Name);
    pConfig->pszApplicationName = p->Application != nullptr ? p->Application->szName : "";
    pConfig->pszIecTaskName = NameOf(p->IecTaskName);
    pConfig->pszComment = NameOf(p->Comment);
    pConfig->pTrigger = &p->Trigger;
    pConfig->pCondition = &p->Condition;
    pConfig->EveryNCycles = p->EveryNCycles;
    pConfig->BufferEntries = p->BufferEntries;
    pConfig->Flags = FlagsOf(p);
    return ERR_OK;
}

RTS_RESULT TraceMgrPacketGetState(RTS_HANDLE hPacket, TracePacketState* pState) {
    PacketRef ref(hPacket);
    if (!ref.Valid() || pState == nullptr) return ERR_PARAMETER;
    TracePacket* p = ref.Get();
    pState->State = PacketState(p);
    pState->StartTime = p->StartTime;
    pState->TriggerState.State = TriggerStateOf(p);
    pState->TriggerState.Date = p->TriggerState.Date;
    pState->TriggerState.Timestamp = p->TriggerState.Timestamp;
    return ERR_OK;
}

RTS_RESULT TraceMgrPacketGetStartTime(RTS_HANDLE hPacket, RTS_UI64* pTime) {
    // Reads 0 until the first start. The value is in the packet's own unit, microseconds or
    // milliseconds.
    return CopyOut(hPacket, pTime, [](const TracePacket* p) { return p->StartTime; });
}

RTS_RESULT TraceMgrPacketGetAbsoluteStartTime(RTS_HANDLE hPacket, RTS_UI64* pTime) {
    return CopyOut(hPacket, pTime, [](const TracePacket* p) { return p->AbsoluteStartTime; });
}

RTS_RESULT TraceMgrPacketGetChangeTimestamp(RTS_HANDLE hPacket, RTS_UI32* pTimestamp) {
    return CopyOut(hPacket, pTimestamp, [](const TracePacket* p) { return p->ChangeTimestamp; });
}

RTS_HANDLE TraceMgrPacketGetFirst(RTS_RESULT* pResult) {
    ListLock lock;
    TracePacket* p = S().hPackets.load() != RTS_INVALID_HANDLE ? FirstPacket() : nullptr;
    if (p == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return p;
}

RTS_HANDLE TraceMgrPacketGetNext(RTS_HANDLE hPacket, RTS_RESULT* pResult) {
    // The two errors differ in meaning: ERR_PARAMETER says the current packet is not, or no
    // longer, on the list, and ERR_NO_OBJECT that it was the last one. A loop whose current packet
    // is deleted meanwhile must begin again at the first.
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_PARAMETER);
    ListLock lock;
    auto* current = static_cast<TracePacket*>(hPacket);
    // Checked under the lock before NextPacket follows the handle, which may belong to a packet
    // that has been deleted.
    if (!IsListed(current)) return Fail(pResult, ERR_PARAMETER);
    TracePacket* p = NextPacket(current);
    if (p == nullptr) return Fail(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Recording

RTS_RESULT TraceMgrPacketStart(RTS_HANDLE hPacket) { return OnPacket(hPacket, StartPacket); }

RTS_RESULT TraceMgrPacketStop(RTS_HANDLE hPacket) { return OnPacket(hPacket, StopPacket); }

RTS_RESULT TraceMgrPacketRestart(RTS_HANDLE hPacket) {
    return OnPacket(hPacket, [](TracePacket* p) {
        const RTS_RESULT result = StopPacket(p);
        if (result != ERR_OK) return result;
        // Makes StartPacket take a new time base. This is the difference from a plain stop and
        // start, which go on counting from the old one.
        p->StartTime = 0;
        return StartPacket(p);
    });
}

// Sets the state directly, also from running. Unlike a stop, this does not store a persistent
// packet, and the buffers are left as they are.
RTS_RESULT TraceMgrPacketEnable(RTS_HANDLE hPacket) { return Change(hPacket, ChangeState, TRACE_PACKET_STATE_ENABLED); }

RTS_RESULT TraceMgrPacketDisable(RTS_HANDLE hPacket) { return Change(hPacket, ChangeState, TRACE_PACKET_STATE_DISABLED); }

RTS_RESULT TraceMgrPacketEnableTrigger(RTS_HANDLE hPacket) {
    // Arms the trigger but leaves the samples and their counts after the trigger alone; the reset
    // below clears those counts.
    return Change(hPacket, ChangeTriggerState, TRACE_TRIGGER_STATE_ARMED);
}

RTS_RESULT TraceMgrPacketDisableTrigger(RTS_HANDLE hPacket) {
    return Change(hPacket, ChangeTriggerState, TRACE_TRIGGER_STATE_NONE);
}

RTS_RESULT TraceMgrPacketResetTrigger(RTS_HANDLE hPacket) {
    return OnPacket(hPacket, [](TracePacket* p) {
        // A stopped packet is started again, which empties its buffers. In other states the
        // samples stay and just the trigger is armed again: a triggered packet posts a state
        // event, while one already armed or without a trigger posts none.
        if (PacketState(p) == TRACE_PACKET_STATE_STOPPED) return StartPacket(p);
        const RTS_UI32 before = TriggerStateOf(p);
        ResetTriggerOnly(p);
        if (TriggerStateOf(p) != before) PostPacketEvent(TRACEEVT_PACKET_STATE, p);
        return ERR_OK;
    });
}

RTS_RESULT TraceMgrPacketSetTriggerState(RTS_HANDLE hPacket, const TraceTriggerState* pState) {
    if (pState == nullptr) return ERR_PARAMETER;
    return OnPacket(hPacket, [pState](TracePacket* p) { return SetTriggerState(p, *pState); });
}

RTS_RESULT TraceMgrPacketCheckTrigger(RTS_HANDLE hPacket) { return OnPacket(hPacket, CheckTrigger); }
