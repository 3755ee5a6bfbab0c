// Flow control: the code positions one task passed in one cycle and the values its variables had
// there. The positions of a client are flow entries; for one cycle of the flow task they are
// armed as flow breakpoints between the end of its input update and the start of its output
// update, and every hit records the values its value program names into the application's copy
// of the configuring request, from where the reading service reports them.
#include "CmpAppBPInternal.h"

#include "SysCpuHandlingItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace appbp;

namespace {

// Records which code positions a task passes in one cycle, and their values. FlowConfigure waits
// out a running cycle, drops the client's old entries and copies its request; once AppBPFlowAdd
// has filled the list, FlowConfigured enables flow control and arms the next cycle. The begin slot
// sets the breakpoints, FlowLookup and AppBPFlowHit match a hit to its entry and run its value
// program, and the end slot removes the breakpoints. FlowFlags and FlowInCycle carry the cycle's
// state between tasks and are accessed atomically; the entry list and the chain of copies are
// changed under FlowLock.
constexpr RTS_UI32 kTagValue = 0x83;
constexpr RTS_UI32 kTagValueHead = 0x13;
constexpr RTS_UI32 kTagValueProgram = 0x18;
constexpr RTS_UI32 kTagValueReply = 0x17;
constexpr RTS_UI16 kKindRead = 1;
constexpr RTS_UI16 kKindWrite = 2;
// The longest FlowConfigure waits for an armed cycle before it answers ERR_PENDING.
constexpr RTS_UI32 kConfigureWaitMs = 1000;

// Builds the number byte by byte, so p needs no alignment: the bytes 0x34 0x12 give 0x1234.
RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }

// fn returns false to stop the walk. It must do so after it removes the current entry, because the
// next step starts from that block.
template <typename Fn>
void ForEachEntry(ApplicationRecord* pApp, Fn&& fn) {
    for (void* p = MemPoolGetFirstBlock(pApp->hFlowPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hFlowPool, p, nullptr)) {
        if (!fn(static_cast<AppFlowEntry*>(p))) return;
    }
}

// Uses hFlowPool unchecked; the caller must know that the list exists.
bool FlowListEmpty(ApplicationRecord* pApp) { return MemPoolGetFirstBlock(pApp->hFlowPool, nullptr) == nullptr; }

// Turns the entry into a breakpoint request of type flow. Reached is cleared first, so a 1 found
// later comes from a hit after this arming.
RTS_RESULT Arm(AppFlowEntry* pEntry) {
    pEntry->Reached = 0;
    AppBreakpointRequest request{};
    request.pApp = pEntry->pApp;
    request.Owner = pEntry->Owner;
    request.Area = pEntry->Area;
    request.Offset = pEntry->Offset;
    request.AltOffset1 = pEntry->AltOffset1;
    request.AltOffset2 = pEntry->AltOffset2;
    request.Type = APPBP_TYPE_FLOW;
    request.CodeSize = pEntry->CodeSize;
    memcpy(request.Code, pEntry->Code, sizeof(request.Code));
    AppBreakpoint* bp = nullptr;
    const RTS_RESULT result = AppBPSet(&request, 1, &bp);
    if (result != ERR_OK) return result;
    // An armed breakpoint at the position is handed out instead of a new one: only a flow record
    // of this client takes the entry's instance, never another client's breakpoint or flow record.
    if (bp != nullptr && bp->Type == APPBP_TYPE_FLOW && bp->Owner == pEntry->Owner) {
        bp->CondArea = pEntry->InstanceArea;
        bp->CondOffset = pEntry->InstanceOffset;
        bp->CondFrameOffset = pEntry->FrameOffset;
    }
    return ERR_OK;
}

// The entry position of a group is left out: it stays armed when the group is disarmed, so the
// group can be armed again if the task passes the entry once more in the same cycle. The exit
// position belongs to the group.
bool InGroup(const AppFlowEntry* e, RTS_UI32 ulFlowId, RTS_UI32 ulInstanceOffset, RTS_UI16 usInstanceArea) {
    return e->FlowId == ulFlowId && e->Mode != APPBP_FLOW_MODE_ENTRY && e->InstanceOffset == ulInstanceOffset &&
           e->InstanceArea == usInstanceArea;
}

// One value of a value program, read from the bytes of its tag 131.
RTS_RESULT OneValue(ApplicationRecord* pApp, RTS_UI8* pData, RTS_UI32 ulSize, BTagWriter* pWriter,
                    RTS_UI16 usReached) {
    BTagReader reader;
    if (BTagReaderInit(&reader, pData, ulSize) != ERR_OK) return ERR_FAILED;
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_OK;
    RTS_UI8* head = BTagReaderGetFirstTag(&reader, &parent, &id, &size, &result);
    // The head tag holds three 16-bit numbers, kind, value size and value id, followed by the
    // value itself.
    if (head == nullptr || result != ERR_OK || id != kTagValueHead || size < 6) return ERR_FAILED;
    const RTS_UI16 kind = Le16(head);
    const RTS_UI16 valueSize = Le16(head + 2);
    const RTS_UI16 valueId = Le16(head + 4);
    // The value must lie wholly inside the tag, as it is read and overwritten in place: a value of
    // 4 bytes needs a tag of at least 10.
    if (static_cast<RTS_UI32>(valueSize) + 6 > size) return ERR_FAILED;
    RTS_UI8* value = head + 6;
    RTS_UI32 programSize = 0;
    RTS_UI8* program = BTagReaderGetNextTag(&reader, &parent, &id, &programSize, &result);
    // The program tag starts with its own length, which must fit: a length of 10 needs 12 bytes. A
    // missing program is no error yet, because reporting a recorded value does without it.
    const bool haveProgram = program != nullptr && result == ERR_OK && id == kTagValueProgram && programSize >= 2 &&
                             static_cast<RTS_UI32>(Le16(program)) + 2 <= programSize;
    const RTS_UI16 codeLength = haveProgram ? Le16(program) : 0;
    const RTS_UI8* code = haveProgram ? program + 2 : nullptr;
    // A null writer means the position is being hit, a writer means its values are being reported.
    // Writing only in the first case keeps a report from writing the variable again.
    if (kind == kKindWrite && pWriter == nullptr) {
        if (!haveProgram) return ERR_FAILED;
        RTS_UI32 programResult = 0;
        if (Imp().monitoringWriteValue != nullptr) {
            Imp().monitoringWriteValue(pApp, codeLength, code, value, valueSize, &programResult);
        }
    } else if (kind == kKindRead && usReached == 0) {
        // Reads happen at the hit, and also in a report on a position that was not reached, which
        // then shows the present value. With usReached set, the value recorded at the hit is
        // reported unchanged.
        if (!haveProgram) return ERR_FAILED;
        // One stack for each thread, so tasks that evaluate programs at the same time do not share
        // it and it takes no room on the task's own stack.
        thread_local RTS_UI32 stack[kConditionStackWords];
        RTS_UI32 programResult = 0;
        {
            ListLock lock(pApp);
            // The attempt to hold the tasks is bounded by the default timeout, and the read goes
            // ahead whatever it returns.
            IecTaskTryEnterExclusiveSection2(pApp, IECTASK_SECTION_TIMEOUT_DEFAULT, 1);
            if (Imp().monitoringReadValue2 != nullptr) {
                // The result goes over the value bytes in the tag itself, which is where a later
                // report picks it up.
                Imp().monitoringReadValue2(pApp, kConditionStackWords, stack, codeLength, code, value, valueSize,
                                           &programResult);
            }
        }
        // Whatever the attempt returned: tasks it held run again. Outside the list lock, as the
        // leave may wait for another holder of the section.
        IecTaskLeaveExclusiveSection2(pApp);
    }
    if (pWriter != nullptr) {
        // The reply's head has another order than the request's: value id, reached flag, value
        // size.
        RTS_UI8 head6[6];
        memcpy(head6, &valueId, 2);
        memcpy(head6 + 2, &usReached, 2);
        memcpy(head6 + 4, &valueSize, 2);
        BTagWriterStartTag(pWriter, kTagValueReply, BTAG_ALIGN_4_0, 0);
        BTagWriterAppendBlob(pWriter, head6, sizeof(head6));
        BTagWriterAppendBlob(pWriter, value, valueSize);
        // Six head bytes and a value of 4 bytes make 10; the fill brings the content up to the
        // alignment the tag was started with.
        BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
        BTagWriterEndTag(pWriter, kTagValueReply);
    }
    return ERR_OK;
}

// Slots and functions must be the same as those FlowConfigured registers, or the registration
// stays in place.
void UnregisterSlots(ApplicationRecord* pApp) {
    IecTaskUnregisterSlotCallbacks(pApp, APPBP_FLOW_BEGIN_SLOT,
                                   reinterpret_cast<RTS_VOID_FCTPTR>(&AppBPFlowControlBeginSlot), 0);
    IecTaskUnregisterSlotCallbacks(pApp, APPBP_FLOW_END_SLOT,
                                   reinterpret_cast<RTS_VOID_FCTPTR>(&AppBPFlowControlEndSlot), 0);
}

// Flow control of the application ends outside a configuration (the positions went with every
// breakpoint or with the last client's session): no slot is called for it any more, so a cycle
// the flow task stands in stays unfinished. It no longer counts as running: a configuration waits
// for a running cycle, and would wait for this one for ever.
void EndFlowControl(ApplicationRecord* pApp) {
    // The slots go first; a begin slot called after the reset below could otherwise set
    // FlowInCycle again.
    UnregisterSlots(pApp);
    AppResetOperatingState(pApp, OS_FLOW_ACTIVE);
    __atomic_store_n(&pApp->FlowInCycle, 0u, __ATOMIC_RELEASE);
}

// Returns the link that points to the owner's copy, so the caller can unlink it without a special
// case for the head. If the owner has none, it is the last link, which holds null.
FlowRequestCopy** CopyLink(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    auto** link = reinterpret_cast<FlowRequestCopy**>(&pApp->pFlowRequest);
    while (*link != nullptr && (*link)->Owner != ulOwner) link = &(*link)->pNext;
    return link;
}

// The owner's request copy goes back where it came from.
void ReleaseCopy(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    FlowLock lock(pApp);
    FlowRequestCopy** link = CopyLink(pApp, ulOwner);
    FlowRequestCopy* copy = *link;
    if (copy == nullptr) return;
    *link = copy->pNext;
    // The copy remembers its source because a pool block and a heap block go back by different
    // calls.
    if (copy->FromPool != 0) {
        MemPoolPutBlock(copy);
    } else {
        SysMemFreeData(APPBP_OWNER, copy);
    }
    // The application's flag follows the copy at the head of the chain: if a heap copy goes and a
    // pooled one moves up, it becomes 1; with no copy left it is 0.
    auto* head = static_cast<FlowRequestCopy*>(pApp->pFlowRequest);
    pApp->FlowRequestFromPool = head != nullptr ? head->FromPool : 0;
}

// The owner's copy of the request content, in place of its last one; null when none can be had.
// The owner's positions are gone: nothing points into the copy that is replaced.
RTS_UI8* CopyRequest(ApplicationRecord* pApp, RTS_UI32 ulOwner, const RTS_UI8* pRequest, RTS_UI32 ulSize,
                     RTS_RESULT* pResult) {
    const bool pooled = ulSize <= APPBP_FLOW_REQUEST_BLOCK;
    FlowRequestCopy* current = *CopyLink(pApp, ulOwner);
    // The old copy is reused only if both it and the new request fit a pool block. A heap copy was
    // sized for its own request, so it is replaced even by a smaller one.
    if (current == nullptr || !pooled || current->FromPool == 0) {
        ReleaseCopy(pApp, ulOwner);
        current = pooled ? static_cast<FlowRequestCopy*>(MemPoolGetBlock2(S().hFlowServicePool, 1, APPBP_OWNER, pResult))
                         : static_cast<FlowRequestCopy*>(
                               SysMemAllocData(APPBP_OWNER, sizeof(FlowRequestCopy) + ulSize, pResult));
        if (current == nullptr) {
            if (*pResult == ERR_OK) *pResult = ERR_NO_MEMORY;
            return nullptr;
        }
        // Owner and source are filled in before the copy joins the chain, where CopyLink compares
        // owners.
        current->Owner = ulOwner;
        current->FromPool = pooled ? 1 : 0;
        FlowLock lock(pApp);
        current->pNext = static_cast<FlowRequestCopy*>(pApp->pFlowRequest);
        pApp->pFlowRequest = current;
        pApp->FlowRequestFromPool = current->FromPool;
    }
    memcpy(current->Content(), pRequest, ulSize);
    *pResult = ERR_OK;
    return current->Content();
}

}  // namespace

namespace appbp {

// Accepts a null application and treats a null handle like an invalid one, so it can be the first
// check of a function.
bool FlowListExists(const ApplicationRecord* pApp) {
    return pApp != nullptr && pApp->hFlowPool != RTS_INVALID_HANDLE && pApp->hFlowPool != nullptr;
}

// Compares addresses only and never reads through pEntry, so it may be asked about an entry that
// has been deleted meanwhile. The caller holds FlowLock.
bool FlowEntryListed(ApplicationRecord* pApp, const AppFlowEntry* pEntry) {
    bool listed = false;
    ForEachEntry(pApp, [&](AppFlowEntry* e) {
        listed = e == pEntry;
        return !listed;
    });
    return listed;
}

// Finds the flow entry a breakpoint hit belongs to. The first search goes by position alone; if
// the entry found is bound to an instance, the instance is read from the running frame and the
// search is repeated for exactly that one.
void FlowLookup(AppBPHitContext* pHit) {
    ApplicationRecord* pApp = pHit->pApp;
    const AppBreakpoint* bp = pHit->pBP;
    if (bp == nullptr) return;
    if (!FlowListExists(pApp)) {
        pHit->bFlowFound = 0;
        return;
    }
    FlowLock lock(pApp);
    AppFlowEntry* entry = AppBPFlowFind(pApp, bp->Area, bp->Offset, 0xFFFF, 0xFFFFFFFFu);
    if (entry != nullptr && entry->InstanceArea != 0xFFFF && entry->FrameOffset != 0xFFFFFFFFu) {
        RTS_UINTPTR instance = 0;
        RTS_UI16 area = 0;
        RTS_UI32 offset = 0;
        if (ReadInstanceSlot(pHit, entry->FrameOffset, &instance) &&
            AppGetAreaOffsetByAddress(pApp, reinterpret_cast<const void*>(instance), &area, &offset) == ERR_OK) {
            // Two instances may share the code position. If the first search finds the entry for
            // instance offset 100 while the frame works on offset 200, this search returns the
            // entry for 200, or null if there is none.
            entry = AppBPFlowFind(pApp, bp->Area, bp->Offset, area, offset);
        } else {
            // An instance that cannot be read or lies outside the application matches no entry, so
            // the hit is not counted as flow.
            entry = nullptr;
        }
    }
    pHit->pFlowEntry = entry;
    pHit->bFlowFound = entry != nullptr ? 1 : 0;
}

// For a single client the entries go before the request copy, since their value programs point
// into it. Flow control ends only when no other client has an entry left.
RTS_RESULT FlowDeleteOwner(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    if (ulOwner == 0) {
        // The runtime deletes everything (a download or reset prepares, a task would not stop):
        // every client's positions name code that is about to change, so all of them go.
        if (pApp == nullptr) return ERR_PARAMETER;
        FlowExit(pApp);
        if (FlowListExists(pApp)) {
            // Disarmed before the slots are unregistered, so a slot still called in between does
            // nothing.
            __atomic_and_fetch(&pApp->FlowFlags, ~APPBP_FLOW_ARMED, __ATOMIC_SEQ_CST);
            pApp->FlowEnabled = 0;
            if ((AppGetOperatingState(pApp, nullptr) & OS_FLOW_ACTIVE) != 0) EndFlowControl(pApp);
        }
        return ERR_OK;
    }
    const RTS_RESULT result = AppBPFlowDeleteByOwner(pApp, ulOwner);
    if (FlowListExists(pApp)) ReleaseCopy(pApp, ulOwner);
    if (FlowListExists(pApp) && FlowListEmpty(pApp) && (AppGetOperatingState(pApp, nullptr) & OS_FLOW_ACTIVE) != 0) {
        EndFlowControl(pApp);
    }
    return result;
}

// Removes the entries of all clients, then their request copies. Each round starts again at the
// first block, because a removed block cannot lead to the next.
void FlowExit(ApplicationRecord* pApp) {
    if (FlowListExists(pApp)) {
        FlowLock lock(pApp);
        for (void* p = MemPoolGetFirstBlock(pApp->hFlowPool, nullptr); p != nullptr;
             p = MemPoolGetFirstBlock(pApp->hFlowPool, nullptr)) {
            MemPoolRemoveUsedBlockFromPool(p, pApp->hFlowPool);
            MemPoolPutBlock(p);
        }
    }
    // Without a flow list no request was ever copied.
    while (FlowListExists(pApp) && pApp->pFlowRequest != nullptr) {
        // Releasing the copy of the head's owner takes away the head itself, so the loop comes to
        // an end.
        ReleaseCopy(pApp, static_cast<FlowRequestCopy*>(pApp->pFlowRequest)->Owner);
    }
}

// Maps a place in the received request to the same place in the owner's copy: pRequest + 24
// becomes Content() + 24. The end of the request is accepted too, a pointer outside it gives null.
RTS_UI8* FlowCopyOf(ApplicationRecord* pApp, RTS_UI32 ulOwner, const RTS_UI8* pRequest, RTS_UI32 ulSize,
                    const RTS_UI8* pByte) {
    FlowRequestCopy* copy = *CopyLink(pApp, ulOwner);
    if (copy == nullptr || pByte < pRequest || pByte > pRequest + ulSize) return nullptr;
    return copy->Content() + (pByte - pRequest);
}

RTS_RESULT FlowConfigure(ApplicationRecord* pApp, RTS_UI32 ulOwner, RTS_UI32 ulTaskIndex, const RTS_UI8* pRequest,
                         RTS_UI32 ulSize) {
    if (!FlowListExists(pApp)) return ERR_FAILED;
    // Switched off before the wait: the begin slot then starts no new cycle, and the end slot
    // clears an armed flag even if its cycle never began.
    pApp->FlowEnabled = 0;
    // An armed cycle ends first, unless the flow task itself stands halted inside it.
    IecTask* halted = static_cast<IecTask*>(pApp->hHaltedTask);
    // A flow task that is halted cannot reach its end slot, so waiting for it would only use up
    // the timeout.
    const bool haltedInFlowTask = AppGetState(pApp, nullptr) == AS_DEBUG_HALT_ON_BP && halted != RTS_INVALID_HANDLE &&
                                  halted != nullptr && halted->Id == pApp->FlowTaskId;
    if (!haltedInFlowTask) {
        const RTS_UI32 start = SysTimeGetMs();
        auto busy = [pApp] {
            // Both are needed: the armed flag covers the time before the begin slot, FlowInCycle
            // the time from the begin slot until the end slot is done.
            return __atomic_load_n(&pApp->FlowInCycle, __ATOMIC_ACQUIRE) != 0 ||
                   (__atomic_load_n(&pApp->FlowFlags, __ATOMIC_ACQUIRE) & APPBP_FLOW_ARMED) != 0;
        };
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 it is 32.
        while (busy() && SysTimeGetMs() - start < kConfigureWaitMs) {
            RTS_UI64 us = 1000;
            if (Imp().schedWaitSleep != nullptr) {
                Imp().schedWaitSleep(&us);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (busy()) return ERR_PENDING;
    }
    // Changed only after the wait, because the end slot compares the task with this id; an earlier
    // change would keep the old flow task from finishing its cycle.
    pApp->FlowTaskId = IecTaskCalculateId(pApp, ulTaskIndex, nullptr);
    // The breakpoints are found through the entries. Deleting the entries first would leave
    // breakpoints set that no entry leads to.
    AppBPFlowDisarmAll(pApp);
    AppBPFlowDeleteByOwner(pApp, ulOwner);
    RTS_RESULT result = ERR_OK;
    CopyRequest(pApp, ulOwner, pRequest, ulSize, &result);
    return result;
}

// bWasEmpty must describe the list before FlowConfigure deleted the client's entries. A client
// that replaces its own positions then goes from filled to filled and the slots are not registered
// a second time; only a change between empty and filled touches them.
void FlowConfigured(ApplicationRecord* pApp, bool bWasEmpty) {
    const bool empty = FlowListEmpty(pApp);
    if (bWasEmpty && !empty) {
        AppSetOperatingState(pApp, OS_FLOW_ACTIVE);
        IecTaskRegisterSlotCallbacks(pApp, APPBP_FLOW_BEGIN_SLOT,
                                     reinterpret_cast<RTS_VOID_FCTPTR>(&AppBPFlowControlBeginSlot), 0);
        IecTaskRegisterSlotCallbacks(pApp, APPBP_FLOW_END_SLOT,
                                     reinterpret_cast<RTS_VOID_FCTPTR>(&AppBPFlowControlEndSlot), 0);
    } else if (!bWasEmpty && empty) {
        UnregisterSlots(pApp);
        AppResetOperatingState(pApp, OS_FLOW_ACTIVE);
    }
    if (!empty) {
        // Enabled before armed: an end slot that sees the cycle armed while flow control is still
        // off takes it for a configuration waiting to start and clears it unrecorded.
        pApp->FlowEnabled = 1;
        FlowArmNextCycle(pApp);
    }
}

// When the application is halted on a breakpoint, the second flag keeps flow control armed for one
// more cycle: the end slot that completes the first recorded cycle drops ARMED_HALTED and keeps
// ARMED, the next one clears ARMED as well.
void FlowArmNextCycle(ApplicationRecord* pApp) {
    RTS_UI32 flags = APPBP_FLOW_ARMED;
    if (AppGetState(pApp, nullptr) == AS_DEBUG_HALT_ON_BP) flags |= APPBP_FLOW_ARMED_HALTED;
    __atomic_or_fetch(&pApp->FlowFlags, flags, __ATOMIC_SEQ_CST);
}

}  // namespace appbp

RTS_RESULT AppBPFlowAdd(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulAltOffset1,
                        RTS_UI32 ulAltOffset2, RTS_UI32 ulType, RTS_UI32 ulCodeSize, const RTS_UI8* pCode,
                        RTS_UI32 ulOwner, AppFlowEntry** ppEntry) {
    if (ppEntry != nullptr) *ppEntry = nullptr;
    // The area must exist in the application, since a breakpoint could not be set there otherwise.
    if (!FlowListExists(pApp) || AreaStart(pApp, usArea) == nullptr) return ERR_FAILED;
    if (ulCodeSize > APPBP_MAX_CODE_SIZE || pCode == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    // Two pools are involved: the component's pool supplies the memory, the application's
    // hFlowPool is the list the entry is put into below.
    auto* entry = static_cast<AppFlowEntry*>(MemPoolGetBlock2(S().hFlowPool, 1, APPBP_OWNER, &result));
    if (entry == nullptr) return ERR_FAILED;
    memset(entry, 0, sizeof(*entry));
    entry->Offset = ulOffset;
    entry->AltOffset1 = ulAltOffset1;
    entry->AltOffset2 = ulAltOffset2;
    entry->Type = ulType;
    entry->Owner = ulOwner;
    entry->pApp = pApp;
    // These values stand for no instance, no frame offset and no group. Left so, the entry is
    // found by its position alone and armed at the start of the cycle.
    entry->InstanceArea = 0xFFFF;
    entry->InstanceOffset = 0xFFFFFFFFu;
    entry->FrameOffset = 0xFFFFFFFFu;
    entry->CodeSize = ulCodeSize;
    memcpy(entry->Code, pCode, ulCodeSize);
    entry->Area = usArea;
    entry->FlowId = 0xFFFFFFFFu;
    // The lock is needed only from here on; until it is listed, the entry is known to this call
    // alone.
    FlowLock lock(pApp);
    MemPoolAddUsedBlockToPool(entry, pApp->hFlowPool);
    if (ppEntry != nullptr) *ppEntry = entry;
    return ERR_OK;
}

// With both instance arguments at their highest value, the first entry at the position is
// returned, whatever its instance; if either is given, both must match. FlowLookup calls this with
// FlowLock held, so the lock must allow the same task to enter again.
AppFlowEntry* AppBPFlowFind(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI16 usInstanceArea,
                            RTS_UI32 ulInstanceOffset) {
    if (!FlowListExists(pApp)) return nullptr;
    const bool withInstance = ulInstanceOffset != 0xFFFFFFFFu || usInstanceArea != 0xFFFF;
    FlowLock lock(pApp);
    AppFlowEntry* found = nullptr;
    ForEachEntry(pApp, [&](AppFlowEntry* e) {
        if (e->Area == usArea && e->Offset == ulOffset &&
            (!withInstance || (e->InstanceArea == usInstanceArea && e->InstanceOffset == ulInstanceOffset))) {
            found = e;
        }
        return found == nullptr;
    });
    return found;
}

// Owner 0 is compared like any other here and does not stand for every client. The walk starts
// anew after each removal, until a whole pass finds nothing.
RTS_RESULT AppBPFlowDeleteByOwner(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (!FlowListExists(pApp)) return ERR_OK;
    FlowLock lock(pApp);
    bool deleted = true;
    while (deleted) {
        deleted = false;
        ForEachEntry(pApp, [&](AppFlowEntry* e) {
            if (e->Owner != ulOwner) return true;
            MemPoolRemoveUsedBlockFromPool(e, pApp->hFlowPool);
            MemPoolPutBlock(e);
            deleted = true;
            return false;
        });
    }
    // With no position left there is nothing to record, so a later configuration need not wait for
    // an armed cycle.
    if (FlowListEmpty(pApp)) {
        __atomic_and_fetch(&pApp->FlowFlags, ~APPBP_FLOW_ARMED, __ATOMIC_SEQ_CST);
        pApp->FlowEnabled = 0;
    }
    return ERR_OK;
}

namespace {

// Arms the entries the predicate picks; stops at the first that cannot be armed.
template <typename Pred>
RTS_RESULT ArmWhere(ApplicationRecord* pApp, Pred&& pick) {
    if (!FlowListExists(pApp)) return ERR_PARAMETER;
    FlowLock lock(pApp);
    RTS_RESULT result = ERR_OK;
    ForEachEntry(pApp, [&](AppFlowEntry* e) {
        // After a failure the entries armed so far stay armed; the end slot's disarming removes
        // them.
        if (pick(e)) result = Arm(e);
        return result == ERR_OK;
    });
    return result;
}

// The result of each removal is ignored: an entry that is not armed answers ERR_PARAMETER, and the
// walk must still reach the others.
template <typename Pred>
RTS_RESULT DisarmWhere(ApplicationRecord* pApp, Pred&& pick) {
    if (!FlowListExists(pApp)) return ERR_PARAMETER;
    FlowLock lock(pApp);
    ForEachEntry(pApp, [&](AppFlowEntry* e) {
        if (pick(e)) AppBPFlowRemoveBreakpoint(pApp, e->Area, e->Offset, e->Owner);
        return true;
    });
    return ERR_OK;
}

}  // namespace

// Arms only ungrouped positions and the entry positions of groups. The rest of a group follows
// when its entry position is hit.
RTS_RESULT AppBPFlowArmAll(ApplicationRecord* pApp) {
    return ArmWhere(pApp, [](const AppFlowEntry* e) {
        return e->FlowId == 0xFFFFFFFFu || e->Mode == APPBP_FLOW_MODE_ENTRY;
    });
}

RTS_RESULT AppBPFlowArmGroup(ApplicationRecord* pApp, RTS_UI32 ulFlowId, RTS_UI32 ulInstanceOffset,
                             RTS_UI16 usInstanceArea) {
    return ArmWhere(pApp, [&](const AppFlowEntry* e) { return InGroup(e, ulFlowId, ulInstanceOffset, usInstanceArea); });
}

RTS_RESULT AppBPFlowDisarmGroup(ApplicationRecord* pApp, RTS_UI32 ulFlowId, RTS_UI32 ulInstanceOffset,
                                RTS_UI16 usInstanceArea) {
    return DisarmWhere(pApp,
                       [&](const AppFlowEntry* e) { return InGroup(e, ulFlowId, ulInstanceOffset, usInstanceArea); });
}

// Takes grouped positions as well, because a group whose exit was not reached in the cycle is
// still armed.
RTS_RESULT AppBPFlowDisarmAll(ApplicationRecord* pApp) {
    return DisarmWhere(pApp, [](const AppFlowEntry*) { return true; });
}

// Owner 0 matches the flow breakpoint of any client. Only the first match is deleted, and the walk
// ends there, as the next step would start from a deleted record.
RTS_RESULT AppBPFlowRemoveBreakpoint(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulOwner) {
    if (!ListExists(pApp)) return ERR_PARAMETER;
    if (AreaStart(pApp, usArea) == nullptr) return ERR_FAILED;
    ListLock lock(pApp);
    for (AppBreakpoint* bp = AppBPGetFirst(pApp, nullptr); bp != nullptr; bp = AppBPGetNext(pApp, bp, nullptr)) {
        if (bp->pApp == pApp && bp->Area == usArea && bp->Offset == ulOffset && bp->Type == APPBP_TYPE_FLOW &&
            (ulOwner == 0 || bp->Owner == ulOwner)) {
            return AppBPDelete2(bp, 1, 0);
        }
    }
    return ERR_PARAMETER;
}

// Each round enters one tag, handles its content, skips to its end and must then leave it;
// anything else counts as a damaged program. A position without a program is valid and has no
// values.
RTS_RESULT AppBPFlowValues(ApplicationRecord* pApp, RTS_UI8* pProgram, RTS_UI32 ulSize, BTagWriter* pWriter,
                           RTS_UI16 usReached) {
    if (pApp == nullptr || pProgram == nullptr || ulSize == 0) return ERR_OK;
    BTagReader reader;
    if (BTagReaderInit(&reader, pProgram, ulSize) != ERR_OK) return ERR_FAILED;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        const RTS_RESULT moved = BTagReaderMoveNext(&reader, &outcome);
        if (outcome == BTAG_READ_END) return ERR_OK;
        if (moved != ERR_OK || outcome != BTAG_READ_ENTERED) return ERR_FAILED;
        RTS_UI32 id = 0;
        RTS_UI8* data = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK) return ERR_FAILED;
        // Bit 0x80 marks a tag that holds other tags: 0x83 has it, 0x17 does not.
        const RTS_RESULT content = (id & 0x80) != 0 ? BTagReaderGetComplexContent(&reader, &data, &size)
                                                    : BTagReaderGetContent(&reader, &data, &size);
        if (content != ERR_OK) return ERR_FAILED;
        // Tags with another id are passed over without an error.
        if (id == kTagValue && OneValue(pApp, data, size, pWriter, usReached) != ERR_OK) return ERR_FAILED;
        if (BTagReaderSkipContent(&reader) != ERR_OK || BTagReaderMoveNext(&reader, &outcome) != ERR_OK ||
            outcome != BTAG_READ_LEFT) {
            return ERR_FAILED;
        }
    }
}

void AppBPFlowHit(AppBPHitContext* pHit) {
    AppFlowEntry* entry = pHit->pFlowEntry;
    if (entry == nullptr) return;
    ApplicationRecord* pApp = pHit->pApp;
    RTS_UI32 flowId = 0xFFFFFFFFu;
    RTS_UI16 mode = 0;
    RTS_UI32 instanceOffset = 0;
    RTS_UI16 instanceArea = 0;
    {
        FlowLock lock(pApp);
        // The entry may have been deleted since FlowLookup found it, so it is looked up again
        // before it is used.
        if (!FlowEntryListed(pApp, entry)) return;
        entry->Reached = 1;
        // A null writer and a reached count of 0 make the program carry out its writes and record
        // its reads.
        AppBPFlowValues(pApp, entry->pValueProgram, entry->ValueProgramSize, nullptr, 0);
        // Copied out because the entry may be deleted as soon as the lock is released.
        flowId = entry->FlowId;
        mode = entry->Mode;
        instanceOffset = entry->InstanceOffset;
        instanceArea = entry->InstanceArea;
    }
    // Ungrouped and ordinary group positions are finished here; only entry and exit positions
    // change which breakpoints are set.
    if (flowId == 0xFFFFFFFFu || (mode != APPBP_FLOW_MODE_ENTRY && mode != APPBP_FLOW_MODE_EXIT)) return;
    if (mode == APPBP_FLOW_MODE_EXIT && pHit->pBP != nullptr && pHit->pBP != &pHit->BPCopy) {
        // The hit's record is about to be deleted with its group.
        pHit->BPCopy = *pHit->pBP;
        pHit->pBP = &pHit->BPCopy;
    }
    ListLock lock(pApp);
    // The other tasks are held while breakpoints change, so none runs through code that is only
    // partly armed.
    IecTaskDisableSchedulingAll(pApp, static_cast<IecTask*>(pHit->hTask));
    if (mode == APPBP_FLOW_MODE_ENTRY) {
        AppBPFlowArmGroup(pApp, flowId, instanceOffset, instanceArea);
    } else {
        AppBPFlowDisarmGroup(pApp, flowId, instanceOffset, instanceArea);
    }
    IecTaskEnableSchedulingAll(pApp);
}

namespace {

// The common frame of the two slot callbacks: fn runs when the task is the armed flow task.
template <typename Fn>
RTS_RESULT FlowSlot(IecTask* pTask, Fn&& fn) {
    if (pTask == nullptr || pTask == RTS_INVALID_HANDLE) return ERR_OK;
    ApplicationRecord* pApp = pTask->pApp;
    // While outputs are being reset the slots leave flow control alone.
    if (!ListExists(pApp) || (AppGetOperatingState(pApp, nullptr) & OS_RESET_OUTPUTS) != 0) return ERR_OK;
    ListLock lock(pApp);
    IecTaskDebugHandlerEnter(pTask);
    // The slots are called for tasks of the application in general; only the configured flow task
    // in an armed cycle gets past this point.
    if ((__atomic_load_n(&pApp->FlowFlags, __ATOMIC_ACQUIRE) & APPBP_FLOW_ARMED) != 0 && pTask->Id == pApp->FlowTaskId) {
        fn(pApp);
    }
    IecTaskDebugHandlerLeave(pTask);
    return ERR_OK;
}

}  // namespace

RTS_RESULT AppBPFlowControlBeginSlot(IecTask* pTask) {
    return FlowSlot(pTask, [pTask](ApplicationRecord* pApp) {
        // A configuration is waiting for flow control to come to rest, so no new cycle is started.
        if (pApp->FlowEnabled == 0) return;
        // Set before the first breakpoint, so a configuration that looks during the arming already
        // sees the cycle as running.
        __atomic_store_n(&pApp->FlowInCycle, 1u, __ATOMIC_RELEASE);
        IecTaskDisableSchedulingAll(pApp, pTask);
        AppBPFlowArmAll(pApp);
        IecTaskEnableSchedulingAll(pApp);
    });
}

RTS_RESULT AppBPFlowControlEndSlot(IecTask* pTask) {
    return FlowSlot(pTask, [pTask](ApplicationRecord* pApp) {
        // A cycle whose begin slot passed before the positions were armed records nothing: the
        // armed cycle is the next one (while flow control stays enabled; a configuration that is
        // waiting for the armed cycle to end has switched it off).
        if (__atomic_load_n(&pApp->FlowInCycle, __ATOMIC_ACQUIRE) == 0 && pApp->FlowEnabled != 0) return;
        IecTaskDisableSchedulingAll(pApp, pTask);
        AppBPFlowDisarmAll(pApp);
        IecTaskEnableSchedulingAll(pApp);
        const RTS_UI32 flags = __atomic_load_n(&pApp->FlowFlags, __ATOMIC_ACQUIRE);
        // With both flags set ARMED is kept, with ARMED alone nothing is; other bits in FlowFlags
        // pass through unchanged.
        const RTS_UI32 keep = (flags & APPBP_FLOW_ARMED_HALTED) != 0 ? APPBP_FLOW_ARMED : 0;
        __atomic_store_n(&pApp->FlowFlags, (flags & ~(APPBP_FLOW_ARMED | APPBP_FLOW_ARMED_HALTED)) | keep,
                         __ATOMIC_RELEASE);
        // Cleared last: once both signs of a running cycle are gone, FlowConfigure may delete the
        // entries this slot has just walked.
        __atomic_store_n(&pApp->FlowInCycle, 0u, __ATOMIC_RELEASE);
    });
}
