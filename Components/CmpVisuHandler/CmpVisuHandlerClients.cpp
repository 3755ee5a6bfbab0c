// The client registry: ids, registration with tags, the time-out sweep, the take-over of new
// clients by the application's visualisation code in the waiting order, and the hand-over of
// paint buffers under their ready flag.
#include "CmpVisuHandlerInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "CmpAppItf.h"
#include "CmpMemPoolItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstring>

namespace vish {

namespace {

constexpr RTS_UI32 kInitialCapacity = 10;
constexpr RTS_UI32 kIdModulus = 0xAFFFFFFFu;
constexpr RTS_UI32 kIdStartModulus = 1000000;
constexpr RTS_UI32 kStaticTagBlocks = 6;
constexpr RTS_SIZE kUseFirstApplicationLength = 25;

struct Registry {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;  // recursive
    RTS_UI32 idCounter = 0;
    RTS_UI32 timeoutMs = VISH_DEFAULT_CLIENT_TIMEOUT_MS;
    RTS_UI32 pollingTimeoutMs = VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS;
    VishClient** pClients = nullptr;  // in order of registration
    RTS_UI32 count = 0;
    RTS_UI32 capacity = 0;
    MemPoolHandle hTagPool = RTS_INVALID_HANDLE;
    alignas(16) RTS_UI8 tagPoolMemory[MEMPOOL_STATIC_SIZE(kStaticTagBlocks, VISH_CLIENT_TAG_SIZE)];
};
Registry s_reg;
std::atomic<vish::testing::PFSweepHook> s_sweepHook{nullptr};

// --- the client array (with the client-list lock held) ------------------------------------------

bool Append(VishClient* pClient) {
    if (s_reg.count == s_reg.capacity) {
        const RTS_UI32 capacity = s_reg.capacity == 0 ? kInitialCapacity : s_reg.capacity * 2;
        auto** pGrown = static_cast<VishClient**>(
            SysMemAllocData(kOwner, static_cast<RTS_UI32>(capacity * sizeof(VishClient*)), nullptr));
        if (pGrown == nullptr) return false;
        if (s_reg.count != 0) memcpy(pGrown, s_reg.pClients, s_reg.count * sizeof(VishClient*));
        if (s_reg.pClients != nullptr) SysMemFreeData(kOwner, s_reg.pClients);
        s_reg.pClients = pGrown;
        s_reg.capacity = capacity;
    }
    s_reg.pClients[s_reg.count++] = pClient;
    return true;
}

void FreeClient(VishClient* pClient) {
    FreeText(pClient->pszApplication);
    for (void*& pTag : pClient->pTags) {
        if (pTag != nullptr) MemPoolPutBlock(pTag);
        pTag = nullptr;
    }
    SysMemFreeData(kOwner, pClient);
}

void RemoveAt(RTS_UI32 index) {
    VishClient* pClient = s_reg.pClients[index];
    memmove(&s_reg.pClients[index], &s_reg.pClients[index + 1], (s_reg.count - index - 1) * sizeof(VishClient*));
    --s_reg.count;
    FreeClient(pClient);
}

void Remove(const VishClient* pClient) {
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        if (s_reg.pClients[i] == pClient) {
            RemoveAt(i);
            return;
        }
    }
}

// --- ids and time-outs -----------------------------------------------------------------------------

VishClientId CreateId() {
    ClientListLock lock;
    const RTS_UI32 id = (s_reg.idCounter + 1) % kIdModulus;
    s_reg.idCounter = id + 1;
    return static_cast<VishClientId>(id);
}

RTS_UI32 TimeoutOf(const VishClient* pClient) {
    // A page that stopped fetching has gone: its browser closed, crashed or lost the network.
    return (pClient->ClientType & VISH_CLIENT_TYPE_POLLING) != 0 ? s_reg.pollingTimeoutMs : s_reg.timeoutMs;
}

bool TimedOut(const VishClient* pClient, RTS_UI32 now) {
    const RTS_UI32 timeoutMs = TimeoutOf(pClient);
    // The difference is taken unsigned, so a wrap of the millisecond clock changes nothing.
    return now > timeoutMs && now - pClient->LastAccessMs > timeoutMs &&
           (pClient->ClientType & VISH_CLIENT_TYPE_NO_TIMEOUT) == 0;
}

bool TakenOver(const VishClient* pClient) {
    return pClient->ClientId != kClientNotTakenOver && pClient->ClientId != kClientRefused;
}

// With the client-list lock held: the client leaves while the code decides on its offer.
void MarkLeaving(VishClient* pClient, RTS_UI32 now) {
    if (pClient->Leaving) return;
    pClient->Leaving = true;
    pClient->LeftMs = now;
}

// Applications whose count of registrations waiting for the code's answer is one too high: a
// client went that the code had been offered and never answered (decremented after the client
// list is left, as the component lock comes first).
struct Unanswered {
    VisuInfoTuple* tuples[8];
    RTS_UI32 count = 0;
    bool Full() const { return count == sizeof(tuples) / sizeof(tuples[0]); }
    void Settle() {
        for (RTS_UI32 i = 0; i < count; ++i) DecrementPendingIfPositive(tuples[i]);
    }
};

// A client that times out leaves as a removed one does: the visualisation code that took it over
// learns of it through the removal queue and frees what it held for it (a browser closed without
// a goodbye would otherwise keep its place in the application for good). Its id is queued once,
// even when a removal put it there already. One that the code was offered and has not answered
// yet waits for that answer, which then closes or drops it; but not for longer than its time-out
// once more: an application that never answers (stopped in a breakpoint, its code broken) would
// keep the record for good. A late answer that takes it over has the code close it again.
//
// The clock is read with the client list held: every touch happens under it, so no client's last
// access is newer than the sweep's clock. Read before, a touch in between (the local window's
// fetch while a page's registration waited for the list) looked 49 days old.
void SweepTimedOut() {
    if (const vish::testing::PFSweepHook hook = s_sweepHook.load()) hook();
    Unanswered unanswered;
    {
        ClientListLock lock;
        const RTS_UI32 now = SysTimeGetMs();
        for (RTS_UI32 i = 0; i < s_reg.count;) {
            VishClient* pClient = s_reg.pClients[i];
            if (pClient->Offered && pClient->Leaving) {
                if (now - pClient->LeftMs <= TimeoutOf(pClient) || unanswered.Full()) {
                    ++i;
                    continue;
                }
                Log(LOG_WARNING, ERR_TIMEOUT, 0,
                    "CmpVisuHandler: ExternId=<id>%d</id> removed: the visualisation code did not answer its offer "
                    "within <ms>%u</ms> ms after it left",
                    static_cast<int>(pClient->ExternId), static_cast<unsigned>(TimeoutOf(pClient)));
                if (VisuInfoTuple* pTuple = TupleOf(pClient)) unanswered.tuples[unanswered.count++] = pTuple;
                RemoveAt(i);
                continue;
            }
            if (!TimedOut(pClient, now)) {
                ++i;
                continue;
            }
            // One that gives its place up was queued for closing already: queued again after the
            // code took it, the code would close whichever client has its IEC id by then. Any
            // other that the code took over goes once its id waits in the queue: while the queue
            // is full it stays for a later sweep, as gone the code would hold its place for nobody.
            VisuInfoTuple* pTuple = TupleOf(pClient);
            if (!pClient->Offered && TakenOver(pClient) && !pClient->GivingWay && pTuple != nullptr &&
                !RemovalAddOnce(pTuple, pClient->ClientId)) {
                ++i;
                continue;
            }
            // A client that stops asking has gone away (a page closed, a browser ended): nothing
            // failed. Once the runtime stops, its pages can ask no more: they go with the stop.
            if (CMGetExit() != 0) {
                Log(LOG_INFO, ERR_OK, 0, "CmpVisuHandler: ExternId=<id>%d</id> removed at the stop",
                    static_cast<int>(pClient->ExternId));
            } else {
                Log(LOG_INFO, ERR_OK, 0, "CmpVisuHandler: ExternId=<id>%d</id> removed due to timeout",
                    static_cast<int>(pClient->ExternId));
            }
            if (pClient->Offered) {
                MarkLeaving(pClient, now);
                ++i;
                continue;
            }
            RemoveAt(i);
        }
    }
    unanswered.Settle();
}

// --- registration ----------------------------------------------------------------------------------

// A new record, not yet in the array; null when memory is short.
VishClient* NewClient(const char* pszApplication) {
    auto* pClient = static_cast<VishClient*>(SysMemAllocData(kOwner, sizeof(VishClient), nullptr));
    if (pClient == nullptr) return nullptr;
    pClient->ExternId = VISH_NO_CLIENT;
    pClient->ClientId = kClientNotTakenOver;
    pClient->Offered = false;
    pClient->Leaving = false;
    pClient->LeftMs = 0;
    pClient->Waiter = VISH_NO_WAITER;
    pClient->Address = 0;
    pClient->GivingWay = false;
    pClient->LastAccessMs = SysTimeGetMs();
    pClient->pszApplication = CopyText(pszApplication);
    if (pClient->pszApplication == nullptr) {
        SysMemFreeData(kOwner, pClient);
        return nullptr;
    }
    return pClient;
}

// With the client-list lock held: appends the client with its id, type and tags.
bool Store(VishClient* pClient, VishClientId id, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
           const VishClientTag* pTags) {
    if (!Append(pClient)) return false;
    pClient->ExternId = id;
    pClient->ClientType = ulClientType;
    pClient->NumTags = ulNumTags;
    for (RTS_UI32 i = 0; i < ulNumTags; ++i) {
        RTS_RESULT result = ERR_OK;
        void* pBlock = MemPoolGetBlock2(s_reg.hTagPool, 1, kOwner, &result);
        if (pBlock == nullptr) {
            // Out of the array again (it was appended last); the caller gives its blocks back.
            s_reg.count--;
            return false;
        }
        memcpy(pBlock, &pTags[i], VISH_CLIENT_TAG_SIZE);
        pClient->pTags[i] = pBlock;
    }
    return true;
}

// With the client-list lock held: the places (clients taken over) that callers of the party hold
// in the application.
RTS_UI32 PlacesHeld(const char* pszApplication, RTS_UI32 waiter, RTS_UI32 address) {
    RTS_UI32 held = 0;
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        const VishClient* pClient = s_reg.pClients[i];
        if (TakenOver(pClient) && pClient->Waiter != VISH_NO_WAITER && !pClient->GivingWay &&
            SameParty(pClient->Waiter, pClient->Address, waiter, address) &&
            strcmp(pClient->pszApplication, pszApplication) == 0) {
            ++held;
        }
    }
    return held;
}

// With the client-list lock held: every place of the application that its code holds.
RTS_UI32 AllPlacesHeld(const char* pszApplication) {
    RTS_UI32 held = 0;
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        held += TakenOver(s_reg.pClients[i]) && strcmp(s_reg.pClients[i]->pszApplication, pszApplication) == 0 ? 1 : 0;
    }
    return held;
}

// Where the client's caller stands in the application's order (a client with a caller).
WaitingRank RankOf(const VisuInfoTuple* pTuple, const VishClient* pClient) {
    return WaitingRank{PlacesHeld(pClient->pszApplication, pClient->Waiter, pClient->Address),
                       PeekTicket(pTuple->waiting, pClient->Waiter)};
}

// Another caller of the order, between two tries, stands in front of the rank.
bool WaitsInFront(const VisuInfoTuple* pTuple, const char* pszApplication, RTS_UI32 except, const WaitingRank& rank) {
    const WaitingOrder& order = pTuple->waiting;
    for (RTS_UI32 i = 0; i < order.count; ++i) {
        const WaitingPlace& place = order.places[i];
        if (place.waiter == except) continue;
        if (WaitingRank{PlacesHeld(pszApplication, place.waiter, place.address), place.ticket} < rank) return true;
    }
    return false;
}

// With the client-list lock held: the client to offer next. The one offered and not yet answered
// is offered again until the code answers; else the one of the caller that stands first: of the
// address that holds the fewest places, the one that has waited longest, of those registered
// before the first client without a caller (which comes next when there are none). A client of
// a caller behind one that stands in front and is between two tries is refused here: that
// caller's next try takes the place. Null for none; *pRefused counts the refusals.
VishClient* NextToOffer(VisuInfoTuple* pTuple, const char* pszApplication, RTS_I32* pRefused) {
    const RTS_UI32 now = SysTimeGetMs();
    PruneWaiting(pTuple->waiting, now, s_reg.pollingTimeoutMs);
    auto waits = [pszApplication](const VishClient* pClient) {
        return pClient->ClientId == kClientNotTakenOver && strcmp(pClient->pszApplication, pszApplication) == 0;
    };
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        if (waits(s_reg.pClients[i]) && s_reg.pClients[i]->Offered) return s_reg.pClients[i];
    }
    for (;;) {
        VishClient* pNext = nullptr;
        WaitingRank next{};
        for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
            VishClient* pClient = s_reg.pClients[i];
            if (!waits(pClient)) continue;
            if (pClient->Waiter == VISH_NO_WAITER) {
                // A client without a caller keeps the order of its registration: no caller's
                // client registered after it goes first, else a page address that always has a
                // registration waiting would keep the local window out for as long as it liked.
                if (pNext == nullptr) pNext = pClient;
                break;
            }
            const WaitingRank rank = RankOf(pTuple, pClient);
            if (pNext == nullptr || rank < next) {
                pNext = pClient;
                next = rank;
            }
        }
        if (pNext == nullptr || pNext->Waiter == VISH_NO_WAITER ||
            !WaitsInFront(pTuple, pszApplication, pNext->Waiter, next)) {
            return pNext;
        }
        pNext->ClientId = kClientRefused;
        NoteRefused(pTuple->waiting, pNext->Waiter, pNext->Address, now);
        ++*pRefused;
    }
}

// With the client-list lock held: the caller of the refused client waits in the order; when
// another address holds at least two places more than the caller's, the one that holds the most
// gives up the place it has held longest (of its callers' clients the first registered; never a
// client without a caller, such as the local window). The code closes it through the removal
// queue, and the place that frees goes to the caller whose address holds the fewest. Otherwise an
// address whose pages keep drawing would hold every place for good: places free only when a page
// leaves.
void GiveWayTo(VisuInfoTuple* pTuple, const VishClient* pRefused) {
    if (pRefused->Waiter == VISH_NO_WAITER || PeekTicket(pTuple->waiting, pRefused->Waiter) == kNoTicket) return;
    const char* pszApplication = pRefused->pszApplication;
    const RTS_UI32 own = PlacesHeld(pszApplication, pRefused->Waiter, pRefused->Address);
    VishClient* pFirst = nullptr;
    RTS_UI32 most = 0;
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        VishClient* pClient = s_reg.pClients[i];
        if (!TakenOver(pClient) || pClient->Waiter == VISH_NO_WAITER || pClient->GivingWay || pClient->Leaving ||
            SameParty(pClient->Waiter, pClient->Address, pRefused->Waiter, pRefused->Address) ||
            strcmp(pClient->pszApplication, pszApplication) != 0) {
            continue;
        }
        const RTS_UI32 n = PlacesHeld(pszApplication, pClient->Waiter, pClient->Address);
        if (n > most) {
            most = n;
            pFirst = pClient;
        }
    }
    // Only with its id queued: marked without, it would count as nobody's place and never be closed.
    if (pFirst == nullptr || most < own + 2 || !RemovalAddOnce(pTuple, pFirst->ClientId)) return;
    pFirst->GivingWay = true;
    LogRepeating(pszApplication, LOG_INFO, ERR_OK, 0,
                 "CmpVisuHandler: ExternId=<id>%d</id> gives its place in <app>%s</app> to a waiting caller: its "
                 "address holds %u places, the caller's %u",
                 static_cast<int>(pFirst->ExternId), pszApplication, static_cast<unsigned>(most),
                 static_cast<unsigned>(own));
}

void RemoveClosedClient(RTS_I16 iecClientId, const char* pszApplication) {
    ClientListLock lock;
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        const VishClient* pClient = s_reg.pClients[i];
        if (pClient->ClientId == iecClientId && strcmp(pClient->pszApplication, pszApplication) == 0) {
            RemoveAt(i);
            return;
        }
    }
}

// The take-over (vishhavetomanageclients): what the visualisation code has to do next.
RTS_I16 ManageClients(VishClientCreationInfo* pInfo, const char* pszApplication) {
    const bool full = pInfo->Size == VISH_CREATION_INFO_SIZE_FULL;
    if (!full) pInfo->Size = VISH_CREATION_INFO_SIZE_SHORT;
    VisuInfoTuple* pTuple = FindTuple(pszApplication);
    if (pTuple == nullptr) {
        Log(LOG_WARNING, ERR_PARAMETER, 4, "VishHavetoManageClients called with unknown application=<app>%s</app>",
            pszApplication);
        return VISH_MANAGE_UNKNOWN_APPLICATION;
    }
    RTS_I16 removed = 0;
    if (RemovalTake(pTuple, &removed)) {
        pInfo->ExternId = static_cast<RTS_I32>(static_cast<RTS_UI16>(removed));
        return VISH_MANAGE_REMOVE_CLIENT;
    }
    if (Pending(pTuple) <= 0) return VISH_MANAGE_NOTHING;
    RTS_I32 refused = 0;
    bool offered = false;
    {
        ClientListLock lock;
        VishClient* pClient = NextToOffer(pTuple, pszApplication, &refused);
        pInfo->ExternId = pClient != nullptr ? pClient->ExternId : VISH_NO_CLIENT;
        if (pClient != nullptr) {
            pInfo->ClientType = pClient->ClientType;
            if (full) {
                RTS_UI32 numTags = pInfo->MaxTags < pClient->NumTags ? pInfo->MaxTags : pClient->NumTags;
                if (pInfo->pTags == nullptr) numTags = 0;
                if (numTags < pClient->NumTags) {
                    Log(LOG_WARNING, ERR_OK, 0,
                        "Too many client tags. Limited from <numTags>%u</numTags> to <effectiveTags>%u</effectiveTags>",
                        pClient->NumTags, numTags);
                }
                pInfo->NumTags = numTags;
                for (RTS_UI32 i = 0; i < numTags; ++i) memcpy(&pInfo->pTags[i], pClient->pTags[i], VISH_CLIENT_TAG_SIZE);
            }
            // The client stays offered until the code answers with vishsetclientdata.
            pClient->Offered = true;
            offered = true;
        }
    }
    // Refused in the waiting order: as the code's own refusal, no registration waits for them.
    if (refused > 0) AddPending(pTuple, -refused);
    if (offered) return VISH_MANAGE_NEW_CLIENT;
    if (refused > 0) return VISH_MANAGE_NOTHING;
    // A registration whose client is gone (timed out, removed) heals here.
    Log(LOG_WARNING, ERR_PARAMETER, 5,
        "VishHavetoManageClients invalid pCreationInfo returned. Application=<app>%s</app>, ClientID=<id>%d</id>",
        pszApplication, static_cast<int>(pInfo->ExternId));
    DecrementPendingIfPositive(pTuple);
    return VISH_MANAGE_NOTHING;
}

// With the client-list lock held: the code's answer to the client's offer (vishsetclientdata).
void TakeAnswer(VisuInfoTuple* pTuple, VishClient* pClient, RTS_I16 iecClientId, VisuPaintBuffer* pPaintBuffer) {
    // An IEC client id of -1 refuses the client: its next VishIsRegistered removes it.
    pClient->ClientId = iecClientId;
    pClient->pPaintBuffer = pPaintBuffer;
    pClient->Offered = false;
    if (TakenOver(pClient)) {
        const RTS_UI32 held = AllPlacesHeld(pClient->pszApplication);
        if (held > pTuple->MostPlacesHeld) pTuple->MostPlacesHeld = held;
    }
    if (!pClient->Leaving) {
        // A caller refused for want of a place waits in order; one taken over waits no more, and
        // so does one refused while the code holds fewer clients than it has held at once: a
        // place was free, and the code refused the caller for a reason of its own, which waiting
        // does not change (kept in the order, it would hold every place that frees for itself).
        if (pClient->ClientId == kClientRefused) {
            const RTS_UI32 held = AllPlacesHeld(pClient->pszApplication);
            if (held > 0 && held >= pTuple->MostPlacesHeld) {
                NoteRefused(pTuple->waiting, pClient->Waiter, pClient->Address, SysTimeGetMs());
                GiveWayTo(pTuple, pClient);
            } else {
                LeaveWaiting(pTuple->waiting, pClient->Waiter);
            }
        } else if (TakenOver(pClient)) {
            LeaveWaiting(pTuple->waiting, pClient->Waiter);
        }
        return;
    }
    // Its owner left while the code decided: a client taken over is closed at once, any other goes.
    if (TakenOver(pClient)) {
        RemovalAddOnce(pTuple, pClient->ClientId);
    } else {
        Remove(pClient);
    }
}

}  // namespace

// --- shared with the other parts ------------------------------------------------------------------

ClientListLock::ClientListLock() {
    if (s_reg.hLock != RTS_INVALID_HANDLE) SysSemEnter(s_reg.hLock);
}
ClientListLock::~ClientListLock() {
    if (s_reg.hLock != RTS_INVALID_HANDLE) SysSemLeave(s_reg.hLock);
}

VishClient* FindClient(VishClientId clientId, bool bTouch) {
    for (RTS_UI32 i = 0; i < s_reg.count; ++i) {
        VishClient* pClient = s_reg.pClients[i];
        if (pClient->ExternId != clientId) continue;
        if (bTouch) pClient->LastAccessMs = SysTimeGetMs();
        return pClient;
    }
    return nullptr;
}

VisuInfoTuple* TupleOf(const VishClient* pClient) { return FindTuple(pClient->pszApplication); }

void RemoveClientsOfApplication(const char* pszApplication) {
    ClientListLock lock;
    if (VisuInfoTuple* pTuple = FindTuple(pszApplication)) {
        pTuple->waiting.count = 0;
        pTuple->MostPlacesHeld = 0;
    }
    for (RTS_UI32 i = 0; i < s_reg.count;) {
        if (strcmp(s_reg.pClients[i]->pszApplication, pszApplication) == 0) {
            RemoveAt(i);
        } else {
            ++i;
        }
    }
}

RTS_UI32 ReadyFlag(VisuPaintBuffer* pBuffer) {
    return std::atomic_ref<RTS_UI32>(pBuffer->ulReady).load(std::memory_order_seq_cst);
}

RTS_RESULT InitClients(RTS_UI32 ulTimeoutMs, RTS_UI32 ulPollingTimeoutMs) {
    RTS_RESULT result = ERR_OK;
    s_reg.timeoutMs = ulTimeoutMs;
    s_reg.pollingTimeoutMs = ulPollingTimeoutMs;
    s_reg.hLock = SysSemCreate(&result);
    if (s_reg.hLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    ClientListLock lock;
    s_reg.idCounter = SysTimeGetMs() % kIdStartModulus;
    s_reg.count = 0;
    s_reg.capacity = kInitialCapacity;
    s_reg.pClients = static_cast<VishClient**>(
        SysMemAllocData(kOwner, static_cast<RTS_UI32>(kInitialCapacity * sizeof(VishClient*)), &result));
    if (s_reg.pClients == nullptr) {
        s_reg.capacity = 0;
        return result != ERR_OK ? result : ERR_NO_MEMORY;
    }
    s_reg.hTagPool = MemPoolCreateStatic(VISH_CLIENT_TAG_SIZE, sizeof(s_reg.tagPoolMemory), s_reg.tagPoolMemory, &result);
    if (s_reg.hTagPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    return ERR_OK;
}

void ExitClients() {
    {
        ClientListLock lock;
        while (s_reg.count != 0) RemoveAt(s_reg.count - 1);
        if (s_reg.pClients != nullptr) SysMemFreeData(kOwner, s_reg.pClients);
        s_reg.pClients = nullptr;
        s_reg.capacity = 0;
        if (s_reg.hTagPool != RTS_INVALID_HANDLE) MemPoolDelete(s_reg.hTagPool, kOwner);
        s_reg.hTagPool = RTS_INVALID_HANDLE;
    }
    if (s_reg.hLock != RTS_INVALID_HANDLE) SysSemDelete(s_reg.hLock);
    s_reg.hLock = RTS_INVALID_HANDLE;
}

}  // namespace vish

namespace vish::testing {

void SetIdCounter(RTS_UI32 ulCounter) {
    ClientListLock lock;
    s_reg.idCounter = ulCounter;
}

void SetSweepHook(PFSweepHook pfHook) { s_sweepHook = pfHook; }

RTS_UI32 NumClients() {
    ClientListLock lock;
    return s_reg.count;
}

}  // namespace vish::testing

using namespace vish;

// ==================================================================================================
// Native functions

VishClientId VishRegisterClient(const char* pszApplication, RTS_UI32 ulClientType) {
    return VishRegisterClient2(pszApplication, ulClientType, 0, nullptr);
}

VishClientId VishRegisterClient2(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags) {
    return VishRegisterClient3(pszApplication, ulClientType, ulNumTags, pTags, VISH_NO_WAITER);
}

VishClientId VishRegisterClient3(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags, RTS_UI32 ulWaiter) {
    return VishRegisterClient4(pszApplication, ulClientType, ulNumTags, pTags, ulWaiter, 0);
}

VishClientId VishRegisterClient4(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags, RTS_UI32 ulWaiter, RTS_UI32 ulAddress) {
    char firstApplication[APP_MAX_NAME_LEN + 1];
    if (pszApplication != nullptr &&
        CMUtlStrNICmp(pszApplication, VISH_USE_FIRST_APPLICATION, kUseFirstApplicationLength) == 0) {
        if (ApplicationRecord* pApp = AppGetFirstApp(nullptr)) {
            CMUtlSafeStrCpy(firstApplication, sizeof(firstApplication), pApp->szName);
            pszApplication = firstApplication;
        }
    }
    SweepTimedOut();
    if (ulNumTags > VISH_MAX_CLIENT_TAGS) return VISH_REGISTER_TOO_MANY_TAGS;
    if (pszApplication == nullptr) return VISH_REGISTER_NO_APPLICATION;
    if (ulNumTags != 0 && pTags == nullptr) return VISH_REGISTER_NOT_STORED;

    const VishClientId id = CreateId();
    VishClient* pClient = NewClient(pszApplication);
    if (pClient == nullptr) return VISH_REGISTER_NOT_STORED;
    VisuInfoTuple* pTuple = nullptr;
    {
        ClientListLock lock;
        if (!Store(pClient, id, ulClientType, ulNumTags, pTags)) {
            FreeClient(pClient);
            return VISH_REGISTER_NOT_STORED;
        }
        pTuple = TupleOf(pClient);
        if (pTuple == nullptr) {
            Remove(pClient);
            // A page may ask for any name without a login: rated per name and address (the
            // client's id is left out, it is new with each request).
            const CallerText caller(pszApplication, ulAddress);
            caller.Log(ERR_PARAMETER, 9, "VisuInfoTuple not found for RegisterClient", ", Application=");
            return VISH_REGISTER_NO_APPLICATION;
        }
        pClient->Waiter = ulWaiter;
        pClient->Address = ulWaiter != VISH_NO_WAITER ? ulAddress : 0;
        // A caller that waits is seen with each try.
        TicketOf(pTuple->waiting, ulWaiter, SysTimeGetMs());
    }
    AddPending(pTuple, 1);
    return id;
}

RTS_I32 VishIsRegistered(VishClientId clientId) {
    ClientListLock lock;
    VishClient* pClient = FindClient(clientId, true);
    if (pClient == nullptr) return VISH_REGISTERED_UNKNOWN;
    switch (pClient->ClientId) {
        case kClientRefused:
            Remove(pClient);
            return VISH_REGISTERED_REFUSED;
        case kClientNotTakenOver:
            return VISH_REGISTERED_PENDING;
        default:
            return VISH_REGISTERED;
    }
}

void VishRemoveClient(VishClientId clientId) {
    SweepTimedOut();
    VisuInfoTuple* pForgotten = nullptr;
    {
        ClientListLock lock;
        VishClient* pClient = FindClient(clientId, false);
        if (pClient == nullptr) return;
        if (TakenOver(pClient)) {
            // The code closes its client and answers with ExternId -2, which removes the record;
            // one that gives its place up is queued for that already.
            if (VisuInfoTuple* pTuple = TupleOf(pClient); !pClient->GivingWay && pTuple != nullptr) {
                RemovalAdd(pTuple, pClient->ClientId);
            }
            return;
        }
        // Not taken over, the code holds no client to close for it: queued, its -2 or -1 would
        // read as IEC client 0xFFFE or 0xFFFF, whose closing removes the first other client of
        // the application that waits or was refused (the local window waiting for its own
        // take-over). It goes now, unless the code was offered it and has yet to answer.
        if (pClient->Offered) {
            MarkLeaving(pClient, SysTimeGetMs());
            return;
        }
        if (pClient->ClientId == kClientNotTakenOver) pForgotten = TupleOf(pClient);
        Remove(pClient);
    }
    if (pForgotten != nullptr) DecrementPendingIfPositive(pForgotten);
}

RTS_RESULT VishGetPaintData(VisuEvent* pEvent, VisuPaintBuffer** ppPaintBuffer) {
    if (ppPaintBuffer != nullptr) *ppPaintBuffer = nullptr;
    if (pEvent == nullptr) return ERR_PARAMETER;
    VisuEvent2 event{};
    memcpy(&event, pEvent, sizeof(VisuEvent));
    return VishGetPaintData2(&event, nullptr, ppPaintBuffer);
}

RTS_RESULT VishGetPaintData2(VisuEvent2* pEvent, const VisuEventExtension* pExtension,
                             VisuPaintBuffer** ppPaintBuffer) {
    if (ppPaintBuffer != nullptr) *ppPaintBuffer = nullptr;
    if (pEvent == nullptr) return ERR_PARAMETER;
    ClientListLock lock;
    VishClient* pClient = FindClient(pEvent->ClientId, true);
    if (pClient == nullptr) return VISH_ERR_UNKNOWN_CLIENT;
    if (pEvent->EventType != VISU_EVENT_PAINT) {
        VisuInfoTuple* pTuple = TupleOf(pClient);
        if (pTuple == nullptr || pTuple->pEventBuffer == nullptr) {
            Log(LOG_WARNING, VISH_ERR_NO_EVENT_BUFFER, 0,
                "VishGetPaintData2: Eventbuffer not found for application=<app>%s</app>, client=<client>%d</client>",
                pClient->pszApplication, static_cast<int>(pEvent->ClientId));
            return VISH_ERR_NO_EVENT_BUFFER;
        }
        const RTS_RESULT result = PostToQueue(pTuple->pEventBuffer, pEvent, pExtension,
                                              PostOrigin{"VishGetPaintData2", true}, pTuple->pszApplication);
        if (result != ERR_OK) return result;
    }
    if (pEvent->EventType != VISU_EVENT_TOOLTIP && pClient->pPaintBuffer != nullptr &&
        ReadyFlag(pClient->pPaintBuffer) == 1 && ppPaintBuffer != nullptr) {
        *ppPaintBuffer = pClient->pPaintBuffer;
    }
    return ERR_OK;
}

RTS_RESULT VishReleasePaintBuffer(VishClientId clientId) {
    ClientListLock lock;
    VishClient* pClient = FindClient(clientId, false);
    if (pClient == nullptr) return VISH_RELEASE_UNKNOWN_CLIENT;
    VisuPaintBuffer* pBuffer = pClient->pPaintBuffer;
    if (pBuffer == nullptr || ReadyFlag(pBuffer) != 1) return VISH_RELEASE_NOT_READY;
    // The code writes the next set only after it has seen 0.
    std::atomic_ref<RTS_UI32>(pBuffer->ulReady).fetch_sub(1, std::memory_order_seq_cst);
    return ERR_OK;
}

RTS_I32 VishIsValidClientID(VishClientId clientId, RTS_I16 iecClientId) {
    ClientListLock lock;
    VishClient* pClient = FindClient(clientId, true);
    if (pClient == nullptr) return 0;
    return static_cast<RTS_UI16>(pClient->ClientId) == static_cast<RTS_UI16>(iecClientId) ? 1 : 0;
}

RTS_RESULT VishSetupPaintBuffer(VishClientId, const char*) { return ERR_NOT_SUPPORTED; }

// ==================================================================================================
// IEC functions

extern "C" {

void vishhavetomanageclients(vishhavetomanageclients_struct* p) {
    if (p == nullptr || p->pCreationInfo == nullptr) {
        Log(LOG_ERROR, ERR_FAILED, 3,
            "Invalid call to VishHavtoManageClients, maybe you are using an incompatible version of the visulibraries");
        return;
    }
    const IecName name(p->szApplication);
    if (!CallerActsFor(name.text, "VishHaveToManageClients")) {
        p->VishHaveToManageClients = VISH_MANAGE_UNKNOWN_APPLICATION;
        return;
    }
    p->VishHaveToManageClients = ManageClients(p->pCreationInfo, name.text);
}

void vishhavetomanageclients2(vishhavetomanageclients2_struct* p) {
    if (p == nullptr || p->pCreationInfo == nullptr) return;
    const IecName name(p->szApplication);
    if (!CallerActsFor(name.text, "VishHaveToManageClients")) {
        p->VishHaveToManageClients = VISH_MANAGE_UNKNOWN_APPLICATION;
        return;
    }
    p->VishHaveToManageClients = ManageClients(p->pCreationInfo, name.text);
}

void vishsetclientdata(vishsetclientdata_struct* p) {
    if (p == nullptr) return;
    const IecName name(p->szApplication);
    // The name is what the code wrote: another application's would hand it that one's clients.
    if (!CallerActsFor(name.text, "VishSetClientData")) return;
    if (p->ExternId == VISH_EXTERNID_CLOSED) {
        // The code has closed its client with this IEC client id: the record goes, and so does
        // the id from the removal queue, should it still wait there.
        RemoveClosedClient(p->ClientId, name.text);
        if (VisuInfoTuple* pTuple = FindTuple(name.text)) RemovalForget(pTuple, p->ClientId);
        return;
    }
    VisuInfoTuple* pTuple = nullptr;
    {
        // The count of registrations waiting for the code's answer changes with the client's
        // state, under both locks (in their order): an answer to a client that no longer waits
        // (a second one, with a new paint buffer or a late refusal; two tasks answering at
        // once; one the time-out sweep settled meanwhile) counted the registration off again,
        // and the application's next client was never offered while the count stayed short.
        Lock component(ComponentLock());
        ClientListLock lock;
        // Only the client's own application takes it over: another's buffer would go with the other.
        VishClient* pClient = FindClient(p->ExternId, false);
        if (pClient != nullptr && strcmp(pClient->pszApplication, name.text) == 0) pTuple = TupleOf(pClient);
        if (pTuple != nullptr) {
            if (pClient->ClientId == kClientNotTakenOver && p->ClientId != kClientNotTakenOver) {
                --pTuple->PendingRegistrations;
            }
            TakeAnswer(pTuple, pClient, p->ClientId, p->pPaintBuffer);
            return;
        }
    }
    Log(LOG_WARNING, ERR_PARAMETER, 6, "VishSetClientData called with unknown externid: <id>%d</id>",
        static_cast<int>(p->ExternId));
    // Taken over after the handler stopped waiting for the answer (its client had left): the
    // code holds a place for nobody, and closes it again.
    if (p->ClientId != kClientRefused && p->ClientId != kClientNotTakenOver) {
        if (VisuInfoTuple* pNamed = FindTuple(name.text)) RemovalAddOnce(pNamed, p->ClientId);
    }
}

void vishgetclientid(vishgetclientid_struct* p) {
    if (p == nullptr) return;
    ClientListLock lock;
    const VishClient* pClient = FindClient(p->ExternId, false);
    const RTS_I16 clientId = pClient != nullptr ? pClient->ClientId : kClientRefused;
    p->VishGetClientId = clientId == kClientNotTakenOver ? kClientRefused : clientId;
}

}  // extern "C"
