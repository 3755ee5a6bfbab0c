// Channels: opening the shared memory of a name and agreeing with the other process on who
// initialises it, the header and mailboxes, the named events, the server tasks that serve the
// incoming mailbox, the registered methods, and closing.
#include "CmpIpcInternal.h"

#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <cstdio>
#include <cstring>
#include <new>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words of a channel are little endian");

namespace ipc {

namespace {

constexpr RTS_UI32 kStaticChannels = 5;
constexpr RTS_UI32 kStaticHandlers = 20;
constexpr RTS_UI32 kEventCount = 4;

struct HandlerRecord {
    Channel* pChannel;
    char szMethod[IPC_MAX_NAME];
    PFIPCMETHOD pfMethod;
    void* pUserData;
    RTS_UI32 calls;            // calls of the method running now; atomic
    HandlerRecord* pNextGone;  // off the list, waiting for its calls to return
    bool bFreeOnReturn;        // unregistered from inside its own call (that thread's alone)
};

// The registration whose method the calling thread runs now (an unregistration from inside the
// method does not wait for itself).
thread_local const HandlerRecord* t_running = nullptr;

struct State {
    MemPoolHandle hChannels = RTS_INVALID_HANDLE;
    MemPoolHandle hHandlers = RTS_INVALID_HANDLE;
    SysTaskHandle hCommonTask = RTS_INVALID_HANDLE;
    bool bCommonTaskStuck = false;
    alignas(16) RTS_UI8 channelMemory[MEMPOOL_STATIC_SIZE(kStaticChannels, sizeof(Channel))];
    alignas(16) RTS_UI8 handlerMemory[MEMPOOL_STATIC_SIZE(kStaticHandlers, sizeof(HandlerRecord))];
};
State s_state;

RTS_UI32 StopTimeoutMs() { return 3 * Config().taskIntervalUs / 1000; }

// A method of the channel asks to stop or close it from the thread that serves the channel: that
// thread would wait for its own end, and the serving step it returns into still uses the record.
bool ServingItself(RTS_HANDLE hChannel, const char* pszWhat) {
    if (t_running == nullptr || t_running->pChannel != hChannel) return false;
    Log(LOG_ERROR, ERR_FAILED, "%s of an ipc channel refused inside its method <method>%s</method>", pszWhat,
        t_running->szMethod);
    return true;
}

}  // namespace

namespace {

// The open channel behind a handle, under the list's lock; null when it is none (any more).
Channel* OnList(RTS_HANDLE hChannel) {
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || s_state.hChannels == RTS_INVALID_HANDLE) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hChannels, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hChannels, p, &result)) {
        if (p == hChannel) return static_cast<Channel*>(p);
    }
    return nullptr;
}

}  // namespace

ChannelUse::ChannelUse(RTS_HANDLE hChannel) : pChannel_(nullptr) {
    if (s_state.hChannels == RTS_INVALID_HANDLE) return;
    MemPoolScopedLock lock(s_state.hChannels);
    Channel* pChannel = OnList(hChannel);
    if (pChannel == nullptr || pChannel->bClosing) return;
    pChannel->users.fetch_add(1);
    pChannel_ = pChannel;
}

ChannelUse::~ChannelUse() {
    if (pChannel_ != nullptr) pChannel_->users.fetch_sub(1);
}

namespace {

// --- shared memory ---------------------------------------------------------------------------------

RTS_UI32 MailboxSize(RTS_UI32 ulSharedMemSize) { return ((ulSharedMemSize - IPC_HEADER_SIZE) / 2) & ~3u; }

void InitSharedMemory(RTS_UI8* base, RTS_UI32 ulSize) {
    const RTS_UI32 m = MailboxSize(ulSize);
    StoreWord(base + IPC_HDR_OFFSET_A, IPC_HEADER_SIZE);
    StoreWord(base + IPC_HDR_SIZE_A, m);
    StoreWord(base + IPC_HDR_OFFSET_B, IPC_HEADER_SIZE + m);
    StoreWord(base + IPC_HDR_SIZE_B, m);
    for (RTS_UI32 offset : {IPC_HEADER_SIZE, IPC_HEADER_SIZE + m}) {
        RTS_UI8* mb = base + offset;
        StoreWord(mb + IPC_MB_FLAGS, 0);
        StoreWord(mb + IPC_MB_SEQUENCE, 0);
        StoreWord(mb + IPC_MB_CAPACITY, m - IPC_MB_DATA);
        memset(mb + IPC_MB_METHOD, 0, IPC_MB_METHOD_SIZE);
    }
    StoreWord(base + IPC_HDR_INITIALISED, 1);
}

// The mailboxes as the other process laid them out: inside the mapped memory, 4-aligned, apart.
bool ReadLayout(const RTS_UI8* base, RTS_SIZE mapped, MailboxPlace* pA, MailboxPlace* pB) {
    *pA = {LoadWord(base + IPC_HDR_OFFSET_A), LoadWord(base + IPC_HDR_SIZE_A)};
    *pB = {LoadWord(base + IPC_HDR_OFFSET_B), LoadWord(base + IPC_HDR_SIZE_B)};
    for (const MailboxPlace* p : {pA, pB}) {
        if (p->offset < IPC_HEADER_SIZE || p->offset % 4 != 0 || p->size < IPC_MIN_MAILBOX ||
            static_cast<RTS_UI64>(p->offset) + p->size > mapped) {
            return false;
        }
    }
    return static_cast<RTS_UI64>(pA->offset) + pA->size <= pB->offset ||
           static_cast<RTS_UI64>(pB->offset) + pB->size <= pA->offset;
}

void ReleaseSharedMemory(Channel* pChannel) {
    if (pChannel->hShm == RTS_INVALID_HANDLE) return;
    SysShmHandle hShm = pChannel->hShm;
    pChannel->hShm = RTS_INVALID_HANDLE;
    if (!pChannel->bCreated) {
        SysSharedMemoryClose(hShm);
        return;
    }
    // The name goes with the creator's last reference in this process, so that a later open
    // finds no memory of a channel that is gone.
    const bool last = static_cast<SysShmEntry*>(hShm)->iRefCount <= 1;
    SysSharedMemoryDelete(hShm);
    if (last) SysSharedMemoryRemove(pChannel->szFullName);
}

// --- events --------------------------------------------------------------------------------------

void DeleteEvents(Channel* pChannel) {
    for (EventPair& pair : pChannel->pairs) {
        for (SysEventHandle* ph : {&pair.hCall, &pair.hReply}) {
            if (*ph != RTS_INVALID_HANDLE) SysEventDelete(*ph);
            *ph = RTS_INVALID_HANDLE;
        }
    }
}

void CreateEvents(Channel* pChannel) {
    const Settings& settings = Config();
    if (!settings.eventSync) {
        Log(LOG_INFO, ERR_OK, "Usage of events for IPC synchronization disabled. Optimal performance not possible");
        return;
    }
    if (strlen(pChannel->szFullName) > IPC_MAX_EVENT_BASE_NAME) {
        Log(LOG_WARNING, ERR_OK,
            "Usage of events for IPC synchronization not possible because the channel name is too long");
        return;
    }
    SysEventHandle* handles[kEventCount] = {&pChannel->pairs[0].hCall, &pChannel->pairs[0].hReply,
                                            &pChannel->pairs[1].hCall, &pChannel->pairs[1].hReply};
    for (RTS_UI32 n = 0; n < kEventCount; ++n) {
        char name[IPC_MAX_FULL_NAME + 8];
        snprintf(name, sizeof(name), "%s_EVT%u", pChannel->szFullName, n + 1);
        RTS_RESULT result = ERR_FAILED;
        *handles[n] = SysEventCreate(name, &result);
        if (*handles[n] == RTS_INVALID_HANDLE) {
            Log(LOG_WARNING, ERR_OK,
                "Usage of events for IPC synchronization not possible because creating events failed");
            DeleteEvents(pChannel);
            return;
        }
    }
}

// --- tasks ---------------------------------------------------------------------------------------

RTS_RESULT TaskExceptionHandler(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                RTS_UINTPTR ulSP) {
    RTS_RESULT result = ERR_OK;
    const char* name = SysTaskGetName(hTask, &result);
    LogAdd(STD_LOGGER, CMPID_CmpIpc, LOG_EXCEPTION, static_cast<RTS_RESULT>(ulCode), 0,
           "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", name != nullptr ? name : "",
           static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    return ERR_OK;
}

void ServeAll() {
    MemPoolScopedLock lock(s_state.hChannels);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hChannels, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hChannels, p, &result)) {
        ServeChannel(static_cast<Channel*>(p));
    }
}

RTS_UI32 ServerTask(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    auto* pChannel = static_cast<Channel*>(p->pParam);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        if (pChannel != nullptr) {
            ServeChannel(pChannel);
        } else {
            ServeAll();
        }
        // A server in event mode blocks on its call event instead; a stopped one waits for its end.
        const bool blocking = pChannel != nullptr && pChannel->bEventServing.load() && !pChannel->IncomingPair().stop.load();
        if (!blocking) SysTaskWaitInterval(p->hTask);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_RESULT CreateTask(const char* pszName, Channel* pChannel, SysTaskHandle* phTask) {
    RTS_RESULT result = ERR_FAILED;
    *phTask = SysTaskCreate2(pszName, IPC_TASK_GROUP, &ServerTask, pChannel, IPC_TASK_PRIORITY, Config().taskIntervalUs,
                             0, &TaskExceptionHandler, &result);
    if (*phTask == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    return ERR_OK;
}

// Stops the channel's own server task; false when it could not be stopped and may still run.
bool StopTask(Channel* pChannel) {
    SysTaskHandle hTask = pChannel->hTask.exchange(RTS_INVALID_HANDLE);
    // Wakes a server blocked on its call event and a caller waiting for a reply.
    for (EventPair& pair : pChannel->pairs) pair.stop.store(true);
    if (pChannel->IncomingPair().hCall != RTS_INVALID_HANDLE) SysEventSet(pChannel->IncomingPair().hCall);
    if (pChannel->OutgoingPair().hReply != RTS_INVALID_HANDLE) SysEventSet(pChannel->OutgoingPair().hReply);
    if (hTask == RTS_INVALID_HANDLE) return !pChannel->bTaskStuck.load();
    // Ended, or ended by force when it did not stop in time: either way it no longer runs.
    const RTS_RESULT exited = SysTaskExit(hTask, StopTimeoutMs());
    if (exited != ERR_OK && exited != ERR_TIMEOUT) {
        pChannel->bTaskStuck.store(true);
        Log(LOG_ERROR, exited, "Server task of ipc channel <channel>%s</channel> could not be stopped",
            pChannel->szFullName);
        return false;
    }
    return true;
}

// --- records ----------------------------------------------------------------------------------------

Channel* NewChannel() {
    RTS_RESULT result = ERR_FAILED;
    void* pBlock = MemPoolGetBlock2(s_state.hChannels, 1, kOwner, &result);
    return pBlock != nullptr ? new (pBlock) Channel() : nullptr;
}

void FreeChannel(Channel* pChannel) {
    if (pChannel->pReplyScratch != nullptr) SysMemFreeData(kOwner, pChannel->pReplyScratch);
    pChannel->~Channel();
    MemPoolPutBlock(pChannel);
}

// Shared memory, events and record of a channel that is on no list (any more).
void Dispose(Channel* pChannel) {
    ReleaseSharedMemory(pChannel);
    DeleteEvents(pChannel);
    FreeChannel(pChannel);
}

// --- registrations -----------------------------------------------------------------------------------

// Under the handler list's lock: takes the registrations that match off the list and chains them.
template <typename Match>
HandlerRecord* TakeHandlers(Match&& match) {
    HandlerRecord* gone = nullptr;
    RTS_RESULT result = ERR_FAILED;
    void* p = MemPoolGetFirstBlock(s_state.hHandlers, &result);
    while (p != nullptr) {
        void* pNext = MemPoolGetNextBlock(s_state.hHandlers, p, &result);
        auto* h = static_cast<HandlerRecord*>(p);
        if (match(h)) {
            MemPoolRemoveUsedBlock(p);
            h->pNextGone = gone;
            gone = h;
        }
        p = pNext;
    }
    return gone;
}

// Gives registrations taken off the list back once their running calls have returned. One whose
// method does not return in time is kept (a leak rather than a call into what its owner frees).
void FreeHandlers(HandlerRecord* gone) {
    const RTS_UI32 waitMs = 1000 + 5 * Config().pollingWaitMs;
    const RTS_UI32 start = SysTimeGetMs();
    while (gone != nullptr) {
        HandlerRecord* next = gone->pNextGone;
        const RTS_UI32 own = t_running == gone ? 1 : 0;
        while (__atomic_load_n(&gone->calls, __ATOMIC_ACQUIRE) > own && SysTimeGetMs() - start < waitMs) {
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
        }
        if (__atomic_load_n(&gone->calls, __ATOMIC_ACQUIRE) > own) {
            Log(LOG_ERROR, ERR_TIMEOUT, "Ipc method <method>%s</method> is still running; its registration is kept",
                gone->szMethod);
        } else if (own != 0) {
            // Taken from inside its own call: it goes when that call returns.
            gone->bFreeOnReturn = true;
        } else {
            MemPoolPutBlock(gone);
        }
        gone = next;
    }
}

// A channel taken off the list: its task stopped, the callers that are still inside woken and
// waited for, then disposed. What a thread may still use is kept (a leak rather than a write
// into freed memory), and the log says so.
bool Retire(Channel* pChannel) {
    const bool taskGone = StopTask(pChannel);
    // Woken callers leave within a polling step; one that is just entering sees the stop.
    const RTS_UI32 waitMs = 1000 + 5 * Config().pollingWaitMs;
    const RTS_UI32 start = SysTimeGetMs();
    while (pChannel->users.load() != 0 && SysTimeGetMs() - start < waitMs) SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    // A stop that ran beside this one (IpcStop holds a use meanwhile) may have found the task stuck.
    if (!taskGone || pChannel->bTaskStuck.load() || pChannel->users.load() != 0) {
        Log(LOG_ERROR, ERR_TIMEOUT, "Ipc channel <channel>%s</channel> is still in use; its memory is kept",
            pChannel->szFullName);
        return false;
    }
    // Its registrations end with it: a channel opened later in the same record must not serve them.
    HandlerRecord* gone = nullptr;
    if (s_state.hHandlers != RTS_INVALID_HANDLE) {
        MemPoolScopedLock lock(s_state.hHandlers);
        gone = TakeHandlers([pChannel](const HandlerRecord* h) { return h->pChannel == pChannel; });
    }
    FreeHandlers(gone);
    Dispose(pChannel);
    return true;
}

RTS_RESULT OpenSharedMemory(Channel* pChannel, const char* pszChannelName) {
    RTS_UI32 size = pChannel->ulSize;
    RTS_RESULT result = ERR_FAILED;
    pChannel->hShm = SysSharedMemoryOpen(pChannel->szFullName, 0, &size, &result);
    if (pChannel->hShm == RTS_INVALID_HANDLE && result == ERR_NO_OBJECT) {
        size = pChannel->ulSize;
        pChannel->hShm = SysSharedMemoryCreate(pChannel->szFullName, 0, &size, &result);
        // Another process may have created it in the meantime: then it is theirs.
        pChannel->bCreated = pChannel->hShm != RTS_INVALID_HANDLE && result == ERR_OK;
    }
    if (pChannel->hShm == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, "Could not open Sharedmemory for Ipc, reason see errorid, channel=<channel>%s</channel>",
            pszChannelName);
        return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// Takes the lock bit or waits for the side that took it to set the memory up; then the places of
// the two mailboxes.
RTS_RESULT AgreeOnLayout(Channel* pChannel, const char* pszChannelName) {
    RTS_SIZE mapped = 0;
    RTS_UI8* base = ConnectionHeader(pChannel, &mapped);
    if (base == nullptr || mapped < pChannel->ulSize) return ERR_NO_MEMORY;
    if ((OrWord(base + IPC_HDR_LOCK, 1) & 1) == 0) {
        pChannel->bInitialiser = true;
        InitSharedMemory(base, pChannel->ulSize);
    } else {
        const Settings& settings = Config();
        const RTS_UI32 start = SysTimeGetMs();
        while (LoadWord(base + IPC_HDR_INITIALISED) == 0) {
            if (settings.startupWaitMs > 0 && SysTimeGetMs() - start > static_cast<RTS_UI32>(settings.startupWaitMs)) {
                Log(LOG_ERROR, ERR_OK, "IpcConnection was not initialized within time, channel=<channel>%s</channel>",
                    pszChannelName);
                return ERR_NOT_INITIALIZED;
            }
            SysTaskWaitSleep(RTS_INVALID_HANDLE, settings.pollingWaitMs);
        }
    }
    MailboxPlace a, b;
    if (!ReadLayout(base, mapped, &a, &b)) {
        Log(LOG_ERROR, ERR_FAILED, "IpcConnection has an invalid header, channel=<channel>%s</channel>", pszChannelName);
        return ERR_FAILED;
    }
    pChannel->incoming = pChannel->bInitialiser ? a : b;
    pChannel->outgoing = pChannel->bInitialiser ? b : a;
    pChannel->pReplyScratch = static_cast<RTS_UI8*>(
        SysMemAllocData(kOwner, pChannel->incoming.size - IPC_MB_DATA, nullptr));
    return pChannel->pReplyScratch != nullptr ? ERR_OK : ERR_NO_MEMORY;
}

}  // namespace

// --- words of shared memory --------------------------------------------------------------------------

RTS_UI32 LoadWord(const RTS_UI8* p) { return __atomic_load_n(reinterpret_cast<const RTS_UI32*>(p), __ATOMIC_ACQUIRE); }
void StoreWord(RTS_UI8* p, RTS_UI32 value) { __atomic_store_n(reinterpret_cast<RTS_UI32*>(p), value, __ATOMIC_RELEASE); }
RTS_UI32 OrWord(RTS_UI8* p, RTS_UI32 bits) {
    return __atomic_fetch_or(reinterpret_cast<RTS_UI32*>(p), bits, __ATOMIC_ACQ_REL);
}
RTS_UI32 AndWord(RTS_UI8* p, RTS_UI32 bits) {
    return __atomic_fetch_and(reinterpret_cast<RTS_UI32*>(p), bits, __ATOMIC_ACQ_REL);
}
bool ClearIfSet(RTS_UI8* p, RTS_UI32 bits) {
    auto* word = reinterpret_cast<RTS_UI32*>(p);
    RTS_UI32 expected = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    while ((expected & bits) == bits) {
        if (__atomic_compare_exchange_n(word, &expected, expected & ~bits, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

// --- the component's share -----------------------------------------------------------------------------

RTS_RESULT InitChannels() {
    RTS_RESULT result = ERR_FAILED;
    s_state.hCommonTask = RTS_INVALID_HANDLE;
    s_state.bCommonTaskStuck = false;
    s_state.hChannels = MemPoolCreateStatic(sizeof(Channel), sizeof(s_state.channelMemory), s_state.channelMemory, &result);
    if (s_state.hChannels == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    s_state.hHandlers =
        MemPoolCreateStatic(sizeof(HandlerRecord), sizeof(s_state.handlerMemory), s_state.handlerMemory, &result);
    if (s_state.hHandlers == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    return ERR_OK;
}

void StopAllChannelTasks() {
    if (s_state.hChannels == RTS_INVALID_HANDLE) return;
    if (Config().oneTaskForAll) {
        if (s_state.hCommonTask != RTS_INVALID_HANDLE) {
            const RTS_RESULT exited = SysTaskExit(s_state.hCommonTask, StopTimeoutMs());
            if (exited != ERR_OK && exited != ERR_TIMEOUT) {
                s_state.bCommonTaskStuck = true;
                Log(LOG_ERROR, exited, "Server task of the ipc channels could not be stopped");
            }
        }
        s_state.hCommonTask = RTS_INVALID_HANDLE;
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hChannels, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hChannels, p, &result)) {
        StopTask(static_cast<Channel*>(p));
    }
}

void ExitChannels() {
    StopAllChannelTasks();
    if (s_state.hChannels != RTS_INVALID_HANDLE) {
        // A task that may still serve the channels keeps every record; a record kept in use keeps
        // the pools it and its methods lie in.
        const bool taskStuck = s_state.bCommonTaskStuck;
        bool kept = taskStuck;
        for (;;) {
            Channel* pChannel = nullptr;
            {
                MemPoolScopedLock lock(s_state.hChannels);
                RTS_RESULT result = ERR_FAILED;
                pChannel = static_cast<Channel*>(MemPoolGetFirstBlock(s_state.hChannels, &result));
                if (pChannel == nullptr) break;
                pChannel->bClosing = true;
                MemPoolRemoveUsedBlock(pChannel);
            }
            if (!taskStuck && !Retire(pChannel)) kept = true;
        }
        if (kept) {
            s_state.hChannels = RTS_INVALID_HANDLE;
            s_state.hHandlers = RTS_INVALID_HANDLE;
            return;
        }
        MemPoolDelete(s_state.hChannels, kOwner);
    }
    if (s_state.hHandlers != RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        while (void* p = MemPoolGetFirstBlock(s_state.hHandlers, &result)) {
            MemPoolRemoveUsedBlock(p);
            MemPoolPutBlock(p);
        }
        MemPoolDelete(s_state.hHandlers, kOwner);
    }
    s_state.hChannels = RTS_INVALID_HANDLE;
    s_state.hHandlers = RTS_INVALID_HANDLE;
}

RTS_UI8* ConnectionHeader(Channel* pChannel, RTS_SIZE* pMappedSize) {
    if (pChannel->hShm == RTS_INVALID_HANDLE) {
        Log(LOG_WARNING, ERR_OK,
            "GetConnectionHeader called for connection <channel>%s</channel> with invalid handle to shared memory",
            pChannel->szFullName);
        return nullptr;
    }
    // Asked before every access: SysShm hands the pointer out only while the whole memory is
    // there (another process may have shrunk it). Its loss is logged once while it lasts.
    RTS_RESULT result = ERR_FAILED;
    auto* base = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(pChannel->hShm, &result));
    if (base == nullptr || result != ERR_OK) {
        if (!pChannel->bHeaderLost.exchange(true)) {
            Log(LOG_ERROR, result, "GetConnectionHeader: Could not get pointer to sharedmemory");
        }
        return nullptr;
    }
    pChannel->bHeaderLost.store(false);
    if (pMappedSize != nullptr) *pMappedSize = static_cast<SysShmEntry*>(pChannel->hShm)->mappedSize;
    return base;
}

HandlerCall::HandlerCall(Channel* pChannel, const char* pszMethod) : pRecord_(nullptr) {
    MemPoolScopedLock lock(s_state.hHandlers);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hHandlers, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hHandlers, p, &result)) {
        auto* h = static_cast<HandlerRecord*>(p);
        if (h->pChannel == pChannel && strcmp(h->szMethod, pszMethod) == 0) {
            __atomic_add_fetch(&h->calls, 1u, __ATOMIC_ACQ_REL);
            pRecord_ = h;
            return;
        }
    }
}

HandlerCall::~HandlerCall() {
    auto* h = static_cast<HandlerRecord*>(pRecord_);
    if (h == nullptr) return;
    // Unregistered from inside its own method: the record is this call's to give back.
    const bool last = h->bFreeOnReturn;
    __atomic_sub_fetch(&h->calls, 1u, __ATOMIC_ACQ_REL);
    if (last) MemPoolPutBlock(h);
}

void HandlerCall::Run(IpcParam hArguments, IpcParam* phResult) {
    auto* h = static_cast<HandlerRecord*>(pRecord_);
    const HandlerRecord* outer = t_running;
    t_running = h;
    h->pfMethod(hArguments, phResult, h->pUserData);
    t_running = outer;
}

}  // namespace ipc

using namespace ipc;

RTS_RESULT IpcOpen(const char* pszChannelName, RTS_HANDLE* phChannel) {
    if (pszChannelName == nullptr || phChannel == nullptr) return ERR_PARAMETER;
    *phChannel = RTS_INVALID_HANDLE;
    const Settings& settings = Config();
    if (strlen(settings.baseName) + strnlen(pszChannelName, IPC_MAX_FULL_NAME) >= IPC_MAX_FULL_NAME) {
        return IPC_ERR_NAME_TOO_LONG;
    }
    if (s_state.hChannels == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    Channel* pChannel = NewChannel();
    if (pChannel == nullptr) return ERR_NO_MEMORY;
    snprintf(pChannel->szFullName, sizeof(pChannel->szFullName), "%s%s", settings.baseName, pszChannelName);
    pChannel->ulSize = settings.sharedMemSize;
    if (pChannel->ulSize < IPC_HEADER_SIZE + 2 * IPC_MIN_MAILBOX + 8) {
        Log(LOG_ERROR, ERR_BUFFERSIZE, "Could not open Sharedmemory for Ipc, reason see errorid, channel=<channel>%s</channel>",
            pszChannelName);
        FreeChannel(pChannel);
        return ERR_NO_MEMORY;
    }

    RTS_RESULT result = OpenSharedMemory(pChannel, pszChannelName);
    if (result == ERR_OK) result = AgreeOnLayout(pChannel, pszChannelName);
    if (result != ERR_OK) {
        Dispose(pChannel);
        return result;
    }

    if (settings.oneTaskForAll) {
        Log(LOG_WARNING, ERR_OK,
            "Eventtriggered IPC not possible because only one task is used, channel=<channel>%s</channel>",
            pszChannelName);
        MemPoolScopedLock lock(s_state.hChannels);
        if (s_state.hCommonTask == RTS_INVALID_HANDLE) {
            result = CreateTask(pChannel->szFullName, nullptr, &s_state.hCommonTask);
            if (result == ERR_OK) SysTaskResume(s_state.hCommonTask);
        }
    } else {
        CreateEvents(pChannel);
        SysTaskHandle hTask = RTS_INVALID_HANDLE;
        result = CreateTask(pChannel->szFullName, pChannel, &hTask);
        pChannel->hTask.store(hTask);
    }
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, "Could not create servertask for Ipc, reason see errorid, channel=<channel>%s</channel>",
            pszChannelName);
        Dispose(pChannel);
        return ERR_NO_MEMORY;
    }
    const SysTaskHandle hTask = pChannel->hTask.load();
    MemPoolAddUsedBlock(pChannel);
    if (hTask != RTS_INVALID_HANDLE) SysTaskResume(hTask);
    *phChannel = pChannel;
    return ERR_OK;
}

RTS_RESULT IpcStop(RTS_HANDLE hChannel) {
    if (ServingItself(hChannel, "Stop")) return ERR_FAILED;
    ChannelUse use(hChannel);
    if (use.get() == nullptr) return ERR_PARAMETER;
    StopTask(use.get());
    return ERR_OK;
}

RTS_RESULT IpcClose(RTS_HANDLE hChannel) {
    Channel* pChannel = nullptr;
    if (s_state.hChannels == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (ServingItself(hChannel, "Close")) return ERR_FAILED;
    {
        // Off the list, no new use begins: the common task serves the channels on the list under
        // this lock, and callers take their use under it.
        MemPoolScopedLock lock(s_state.hChannels);
        pChannel = OnList(hChannel);
        if (pChannel == nullptr || pChannel->bClosing) return ERR_PARAMETER;
        pChannel->bClosing = true;
        MemPoolRemoveUsedBlock(pChannel);
    }
    Retire(pChannel);
    return ERR_OK;
}

RTS_RESULT IpcRegisterHandler(RTS_HANDLE hChannel, const char* pszMethod, PFIPCMETHOD pfMethod, void* pUserData) {
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || pszMethod == nullptr || pfMethod == nullptr ||
        strnlen(pszMethod, IPC_MAX_NAME) >= IPC_MAX_NAME) {
        return ERR_PARAMETER;
    }
    if (s_state.hHandlers == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    // Registered on an open channel only, and while it cannot close: a close waits for this use
    // and then takes the channel's registrations with it.
    ChannelUse use(hChannel);
    if (use.get() == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    auto* h = static_cast<HandlerRecord*>(MemPoolGetBlock2(s_state.hHandlers, 1, kOwner, &result));
    if (h == nullptr) return ERR_NO_MEMORY;
    h->pChannel = use.get();
    strcpy(h->szMethod, pszMethod);
    h->pfMethod = pfMethod;
    h->pUserData = pUserData;
    // The latest registration of a method is found first.
    MemPoolAddUsedBlock(h);
    return ERR_OK;
}

RTS_RESULT IpcUnregisterHandler(RTS_HANDLE hChannel, const char* pszMethod) {
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || pszMethod == nullptr) return ERR_PARAMETER;
    if (s_state.hHandlers == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    HandlerRecord* gone = nullptr;
    {
        MemPoolScopedLock lock(s_state.hHandlers);
        gone = TakeHandlers([&](const HandlerRecord* h) {
            return h->pChannel == hChannel && strcmp(h->szMethod, pszMethod) == 0;
        });
    }
    // Answered once no call of the method runs any more.
    FreeHandlers(gone);
    return ERR_OK;
}

namespace ipc::testing {

RTS_UI8* Memory(RTS_HANDLE hChannel, RTS_SIZE* pSize) {
    ChannelUse use(hChannel);
    return use.get() != nullptr ? ConnectionHeader(use.get(), pSize) : nullptr;
}

bool IsInitialiser(RTS_HANDLE hChannel) {
    ChannelUse use(hChannel);
    return use.get() != nullptr && use.get()->bInitialiser;
}

bool IsEventServing(RTS_HANDLE hChannel) {
    ChannelUse use(hChannel);
    return use.get() != nullptr && use.get()->bEventServing.load();
}

}  // namespace ipc::testing
