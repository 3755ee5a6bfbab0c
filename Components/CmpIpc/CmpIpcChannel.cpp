// Channels: opening the shared memory of a name and agreeing with the other process on who
// initialises it, the header and mailboxes, the named events, the server tasks that serve the
// incoming mailbox, the registered methods, and closing.
#include "CmpIpcInternal.h"

#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysTaskStop.h"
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
};

struct State {
    MemPoolHandle hChannels = RTS_INVALID_HANDLE;
    MemPoolHandle hHandlers = RTS_INVALID_HANDLE;
    SysTaskHandle hCommonTask = RTS_INVALID_HANDLE;
    alignas(16) RTS_UI8 channelMemory[MEMPOOL_STATIC_SIZE(kStaticChannels, sizeof(Channel))];
    alignas(16) RTS_UI8 handlerMemory[MEMPOOL_STATIC_SIZE(kStaticHandlers, sizeof(HandlerRecord))];
};
State s_state;

RTS_UI32 StopTimeoutMs() { return 3 * Config().taskIntervalUs / 1000; }

}  // namespace

Channel* FindChannel(RTS_HANDLE hChannel) {
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || s_state.hChannels == RTS_INVALID_HANDLE) return nullptr;
    MemPoolScopedLock lock(s_state.hChannels);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hChannels, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hChannels, p, &result)) {
        if (p == hChannel) return static_cast<Channel*>(p);
    }
    return nullptr;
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

// A channel task that could not be stopped may still serve a channel with its handlers: from
// then on the records stay (a leak, never a write into freed memory).
std::atomic<bool> s_taskKept{false};

bool Stopped(SysTaskHandle hTask) {
    if (SysTaskExitStopped(SysTaskExit(hTask, StopTimeoutMs()), CMPID_CmpIpc, "the channels and handlers")) {
        return !s_taskKept.load();
    }
    s_taskKept.store(true);
    return false;
}

// False when the channel's task could still use the channel.
bool StopTask(Channel* pChannel) {
    if (pChannel->hTask == RTS_INVALID_HANDLE) return !s_taskKept.load();
    SysTaskHandle hTask = pChannel->hTask;
    pChannel->hTask = RTS_INVALID_HANDLE;
    // Wakes a server blocked on its call event and a caller waiting for a reply.
    for (EventPair& pair : pChannel->pairs) pair.stop.store(true);
    if (pChannel->IncomingPair().hCall != RTS_INVALID_HANDLE) SysEventSet(pChannel->IncomingPair().hCall);
    if (pChannel->OutgoingPair().hReply != RTS_INVALID_HANDLE) SysEventSet(pChannel->OutgoingPair().hReply);
    return Stopped(hTask);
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
    s_taskKept.store(false);
    RTS_RESULT result = ERR_FAILED;
    s_state.hCommonTask = RTS_INVALID_HANDLE;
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
        if (s_state.hCommonTask != RTS_INVALID_HANDLE) Stopped(s_state.hCommonTask);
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
    if (s_taskKept.load()) return;
    if (s_state.hChannels != RTS_INVALID_HANDLE) {
        RTS_RESULT result = ERR_FAILED;
        while (void* p = MemPoolGetFirstBlock(s_state.hChannels, &result)) {
            MemPoolRemoveUsedBlock(p);
            Dispose(static_cast<Channel*>(p));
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
    RTS_RESULT result = ERR_FAILED;
    auto* base = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(pChannel->hShm, &result));
    if (base == nullptr || result != ERR_OK) {
        Log(LOG_ERROR, result, "GetConnectionHeader: Could not get pointer to sharedmemory");
        return nullptr;
    }
    if (pMappedSize != nullptr) *pMappedSize = static_cast<SysShmEntry*>(pChannel->hShm)->mappedSize;
    return base;
}

PFIPCMETHOD FindHandler(Channel* pChannel, const char* pszMethod, void** ppUserData) {
    MemPoolScopedLock lock(s_state.hHandlers);
    RTS_RESULT result = ERR_FAILED;
    for (void* p = MemPoolGetFirstBlock(s_state.hHandlers, &result); p != nullptr;
         p = MemPoolGetNextBlock(s_state.hHandlers, p, &result)) {
        const auto* h = static_cast<const HandlerRecord*>(p);
        if (h->pChannel == pChannel && strcmp(h->szMethod, pszMethod) == 0) {
            *ppUserData = h->pUserData;
            return h->pfMethod;
        }
    }
    return nullptr;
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
        result = CreateTask(pChannel->szFullName, pChannel, &pChannel->hTask);
    }
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, "Could not create servertask for Ipc, reason see errorid, channel=<channel>%s</channel>",
            pszChannelName);
        Dispose(pChannel);
        return ERR_NO_MEMORY;
    }
    MemPoolAddUsedBlock(pChannel);
    if (pChannel->hTask != RTS_INVALID_HANDLE) SysTaskResume(pChannel->hTask);
    *phChannel = pChannel;
    return ERR_OK;
}

RTS_RESULT IpcStop(RTS_HANDLE hChannel) {
    Channel* pChannel = FindChannel(hChannel);
    if (pChannel == nullptr) return ERR_PARAMETER;
    StopTask(pChannel);
    return ERR_OK;
}

RTS_RESULT IpcClose(RTS_HANDLE hChannel) {
    Channel* pChannel = FindChannel(hChannel);
    if (pChannel == nullptr) return ERR_PARAMETER;
    const bool stopped = StopTask(pChannel);
    {
        // The common task serves the channels on the list under its lock.
        MemPoolScopedLock lock(s_state.hChannels);
        MemPoolRemoveUsedBlock(pChannel);
    }
    // Closed for every caller; the record stays for a task that could not be stopped.
    if (!stopped) return ERR_OK;
    // A caller still in IpcCall has been woken by the stop; it leaves before the record goes.
    pChannel->callLock.lock();
    pChannel->callLock.unlock();
    Dispose(pChannel);
    return ERR_OK;
}

RTS_RESULT IpcRegisterHandler(RTS_HANDLE hChannel, const char* pszMethod, PFIPCMETHOD pfMethod, void* pUserData) {
    if (hChannel == RTS_INVALID_HANDLE || hChannel == nullptr || pszMethod == nullptr || pfMethod == nullptr ||
        strnlen(pszMethod, IPC_MAX_NAME) >= IPC_MAX_NAME) {
        return ERR_PARAMETER;
    }
    if (s_state.hHandlers == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    RTS_RESULT result = ERR_FAILED;
    auto* h = static_cast<HandlerRecord*>(MemPoolGetBlock2(s_state.hHandlers, 1, kOwner, &result));
    if (h == nullptr) return ERR_NO_MEMORY;
    h->pChannel = static_cast<Channel*>(hChannel);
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
    MemPoolScopedLock lock(s_state.hHandlers);
    RTS_RESULT result = ERR_FAILED;
    void* p = MemPoolGetFirstBlock(s_state.hHandlers, &result);
    while (p != nullptr) {
        void* pNext = MemPoolGetNextBlock(s_state.hHandlers, p, &result);
        const auto* h = static_cast<const HandlerRecord*>(p);
        if (h->pChannel == hChannel && strcmp(h->szMethod, pszMethod) == 0) {
            MemPoolRemoveUsedBlock(p);
            MemPoolPutBlock(p);
        }
        p = pNext;
    }
    return ERR_OK;
}

namespace ipc::testing {

RTS_UI8* Memory(RTS_HANDLE hChannel, RTS_SIZE* pSize) {
    Channel* pChannel = FindChannel(hChannel);
    return pChannel != nullptr ? ConnectionHeader(pChannel, pSize) : nullptr;
}

bool IsInitialiser(RTS_HANDLE hChannel) {
    Channel* pChannel = FindChannel(hChannel);
    return pChannel != nullptr && pChannel->bInitialiser;
}

bool IsEventServing(RTS_HANDLE hChannel) {
    Channel* pChannel = FindChannel(hChannel);
    return pChannel != nullptr && pChannel->bEventServing.load();
}

}  // namespace ipc::testing
