// The router's frame: hooks, the [CmpRouter] configuration, the instances with their subnet
// slots, the instance lookups and their IEC wrappers, and the export tables.
#include "CmpRouterInternal.h"

#include "CMUtlItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstdio>

namespace router {

// Builds the router's instances when the runtime starts, drives their periodic work and answers
// lookups of their names and addresses. CH_INIT creates the lock and turns the settings into one
// array of instances, each with a main net, optional subnets and a queue head per interface. The
// later start-up hooks set the time stamps, log the addresses and close registration;
// CH_COMM_CYCLE updates addresses and resends deferred blocks; CH_EXIT takes everything down. All
// of this state is in g, and the exported lookups here test g.bInitialized, which is set only
// after a complete build, before they take the lock.
State g;

namespace {

// Shared by the entry point, which fills it, and ExportFunctions, which registers both tables
// through it.
cmpframe::CmLink s_cm;

// The deferred blocks of all interfaces share one pool in static memory.
alignas(16) RTS_UI8 s_queuePoolMemory[MEMPOOL_STATIC_SIZE(kQueueRecords, sizeof(QueuedBlock))];

// The result of the read is ignored: value starts as the default, so a call that leaves it
// untouched still yields the default.
RTS_I32 ReadInt(const char* key, RTS_I32 defaultValue) {
    RTS_I32 value = defaultValue;
    SettgGetIntValue(ROUTER_SETTINGS_SECTION, key, &value, defaultValue, 0);
    return value;
}

// Reads a string into a 20-character field; the result says whether it was cut.
RTS_RESULT ReadString(const char* key, char (&buffer)[ROUTER_NAME_LEN], const char* defaultValue) {
    // Goes in as the room in the buffer. The buffer is emptied before the call and its last byte
    // is set to zero after it, so callers that ignore the result, as those for the interface names
    // do, still get a terminated string.
    RTS_I32 len = static_cast<RTS_I32>(sizeof(buffer));
    buffer[0] = 0;
    RTS_RESULT result = SettgGetStringValue(ROUTER_SETTINGS_SECTION, key, buffer, &len, defaultValue, 0);
    buffer[sizeof(buffer) - 1] = 0;
    return result;
}

// The setting is in seconds, the interval in milliseconds. The product is formed in 64 bits and
// held at the 32-bit maximum: 5000000 seconds would be 5000000000 ms, which does not fit, and
// becomes 0xFFFFFFFF instead of wrapping to a short interval.
RTS_UI32 ReadIntervalMs(const char* key) {
    const RTS_I32 seconds = ReadInt(key, ROUTERVALUE_ADDRESS_UPDATE_INTERVAL_DEFAULT);
    if (seconds <= 0) return 0;  // none sent
    const RTS_UI64 ms = static_cast<RTS_UI64>(seconds) * 1000u;
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<RTS_UI32>(ms);
}

// Settings of an instance carry its number in front: n = 2 gives "2." followed by the name.
void FormatKey(char (&key)[64], RTS_I32 n, const char* name) { snprintf(key, sizeof(key), "%d.%s", n, name); }

// The head is a pool with block size 0 in memory inside the interface itself; the blocks come from
// the shared pool. The interface must therefore stay where it is while the head exists, and the
// head must be deleted before the interface's memory is freed. An invalid handle reported together
// with ERR_OK is still returned as a failure.
RTS_RESULT CreateQueueHead(NetworkInterface* T) {
    RTS_RESULT result = ERR_FAILED;
    T->hQueue = MemPoolCreateStatic(0, sizeof(T->queueHeadMemory), T->queueHeadMemory, &result);
    if (T->hQueue == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    return ERR_OK;
}

// Null counts as "no head" as well as the invalid handle: when a subnet array cannot be allocated,
// ReleaseAll runs over interfaces that are still zeroed. Resetting the handle lets a second call
// do nothing.
void DeleteQueueHead(NetworkInterface* T) {
    if (T->hQueue == RTS_INVALID_HANDLE || T->hQueue == nullptr) return;
    DiscardQueue(T);
    MemPoolDelete(T->hQueue, kCmpName);
    T->hQueue = RTS_INVALID_HANDLE;
}

// Serves both CH_EXIT and a build that failed half way, so each part is tested before it is
// released. The order matters: queue heads go first, because their blocks belong to the shared
// pool and their memory lies in the interfaces; then the pool; the instance array last. With
// iMaxRouters at 0, InstanceAt finds nothing afterwards.
void ReleaseAll() {
    g.bInitialized = false;
    g.bLogAddresses = false;
    if (g.pInstances != nullptr) {
        for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
            RouterInstance& I = g.pInstances[n];
            DeleteQueueHead(&I.mainNet);
            if (I.pSubnets != nullptr) {
                for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) DeleteQueueHead(&I.pSubnets[m]);
                SysMemFreeData(kCmpName, I.pSubnets);
                I.pSubnets = nullptr;
            }
        }
    }
    if (g.hQueuePool != RTS_INVALID_HANDLE) {
        MemPoolDelete(g.hQueuePool, kCmpName);
        g.hQueuePool = RTS_INVALID_HANDLE;
    }
    if (g.pInstances != nullptr) SysMemFreeData(kCmpName, g.pInstances);
    g.pInstances = nullptr;
    g.iMaxRouters = 0;
    g.iConfigured = 0;
}

// Sets only the fields whose start value is not simply zero, and relies on CreateInstances having
// zeroed the memory. It also marks the queue as missing, so CreateQueueHead must come after it.
void InitInterface(NetworkInterface* T, NetworkInterfaceHandle handle, bool subnet, RTS_UI32 subnetIndex) {
    T->hHandle = handle;
    T->info.hInterface = 0xFFFFFFFFu;  // no driver yet
    T->ulAddressUpdateInterval = ROUTERVALUE_ADDRESS_UPDATE_INTERVAL_DEFAULT * 1000u;
    T->hQueue = RTS_INVALID_HANDLE;
    T->bSubnet = subnet ? 1 : 0;
    T->ulSubnetIndex = subnetIndex;
}

// Runs for every slot up to iMaxRouters, not just the configured ones. An interface handle holds
// the instance in its upper 16 bits and the subnet in its lower 16: instance 1, subnet 2 is
// 0x00010002; a main net has NETWORKINTERFACE_MAINNET in the lower half. On an error it returns at
// once and leaves the clean-up to CreateInstances.
RTS_RESULT FillInstance(RTS_I32 n) {
    RouterInstance& I = g.pInstances[n];
    char key[64];
    I.ulIndex = static_cast<RTS_UI32>(n);
    FormatKey(key, n, ROUTERKEY_NAME);
    char defaultName[ROUTER_NAME_LEN];
    snprintf(defaultName, sizeof(defaultName), "Router%d", n);
    if (ReadString(key, I.szName, defaultName) != ERR_OK) {
        // Missing, or too long to be matched exactly later.
        CMUtlSafeStrCpy(I.szName, sizeof(I.szName), defaultName);
    }
    I.ownAddr.ulLength = 1;  // one zero word until a main net registers
    InitInterface(&I.mainNet, (static_cast<RTS_UI32>(n) << 16) | NETWORKINTERFACE_MAINNET, false, 0);
    RTS_RESULT result = CreateQueueHead(&I.mainNet);
    if (result != ERR_OK) return result;
    // Slots beyond the configured ones end here: they have a name, an address and a main net with
    // a queue, but keep the default update interval, an empty configured name and no subnets.
    if (n >= g.iConfigured) return ERR_OK;

    snprintf(key, sizeof(key), "%d.%s.%s", n, ROUTERKEY_MAINNET, ROUTERKEY_ADDRESS_UPDATE_INTERVAL);
    I.mainNet.ulAddressUpdateInterval = ReadIntervalMs(key);
    FormatKey(key, n, ROUTERKEY_MAINNET);
    ReadString(key, I.mainNet.szConfiguredName, "");
    // Subnet keys have four parts: the instance, the subnet keyword, the subnet's number and the
    // setting, so subnet 3 of instance 0 is read from "0.", the keyword, ".3." and the setting's
    // name.
    for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) {
        NetworkInterface* S = &I.pSubnets[m];
        InitInterface(S, (static_cast<RTS_UI32>(n) << 16) | m, true, m);
        result = CreateQueueHead(S);
        if (result != ERR_OK) return result;
        snprintf(key, sizeof(key), "%d.%s.%u.%s", n, ROUTERKEY_SUBNET, m, ROUTERKEY_ADDRESS_UPDATE_INTERVAL);
        S->ulAddressUpdateInterval = ReadIntervalMs(key);
        snprintf(key, sizeof(key), "%d.%s.%u.%s", n, ROUTERKEY_SUBNET, m, ROUTERKEY_INTERFACE);
        ReadString(key, S->szConfiguredName, "");
    }
    return ERR_OK;
}

// Works in passes, because each needs the one before: count the configured instances, fix the
// limits and the parallel offset, allocate the arrays, create the shared pool, then fill the
// instances. Any failure undoes the whole build, and bInitialized is set only at the very end.
RTS_RESULT CreateInstances() {
    g.bInitialized = false;
    g.bRegistrationClosed = false;
    g.bLogAddresses = false;
    std::fill(std::begin(g.handlers), std::end(g.handlers), nullptr);
    g.bAnyHandler = false;
    g.iEnableLoopDetection = 1;
    g.iEnableParallelRouting = 2;
    ResetLoopTable(SysTimeGetMs());

    // At least 1, so that instance 0, which null handles and null names stand for, exists after
    // every successful build.
    g.iMaxRouters = std::clamp(ReadInt(ROUTERKEY_MAX_ROUTERS, ROUTERVALUE_MAX_ROUTERS_DEFAULT), 1, ROUTER_MAX_INSTANCES);
    g.iEnableLoopDetection = ReadInt(ROUTERKEY_ENABLE_LOOP_DETECTION, 1);
    g.iEnableParallelRouting = std::clamp(ReadInt(ROUTERKEY_ENABLE_PARALLEL_ROUTING, 2), 0, 2);

    // Configured instances: instance 0 always, then as long as a main net is named.
    char key[64];
    RTS_I32 largestSubnets = 0;
    g.iConfigured = 0;
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        char mainNet[ROUTER_NAME_LEN];
        FormatKey(key, n, ROUTERKEY_MAINNET);
        ReadString(key, mainNet, "");
        // The first gap ends the list: with main nets named for 0, 1 and 3, only instances 0 and 1
        // are configured.
        if (n > 0 && mainNet[0] == 0) break;
        FormatKey(key, n, ROUTERKEY_NUM_SUBNETS);
        RTS_I32 subnets = ReadInt(key, 0);
        if (subnets > ROUTER_MAX_SUBNETS) {
            LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 14,
                   "Number of <subnets>%d</subnets> subnets for router <instance>%d</instance> exceeds the maximum number.",
                   subnets, n);
            subnets = ROUTER_MAX_SUBNETS;
        }
        // A negative count has no effect here, since the maximum starts at 0; it is raised to 0
        // when the arrays are allocated.
        largestSubnets = std::max(largestSubnets, subnets);
        ++g.iConfigured;
    }

    // Top nibbles from the offset on select parallel instances; the rest select subnets.
    g.iParallelOffset = kDefaultParallelOffset;
    // Up to 7 instances and 8 subnets keep the default offset. Beyond either limit the offset
    // moves to the largest subnet count: 10 instances with at most 3 subnets give offset 3, so
    // subnets 0 to 2 lie below it.
    if (g.iMaxRouters > 7 || largestSubnets > 8) {
        // Instances and the largest subnet count share one range of ROUTER_MAX_INSTANCES values,
        // so the instances give way. iConfigured is lowered with them, because the loops below use
        // it to index an array of iMaxRouters elements.
        if (g.iMaxRouters > ROUTER_MAX_INSTANCES - largestSubnets) {
            g.iMaxRouters = ROUTER_MAX_INSTANCES - largestSubnets;
            g.iConfigured = std::min(g.iConfigured, g.iMaxRouters);
            LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 15,
                   "Too many router instances configured, number of instances is limited to <instances>%d</instances>.",
                   g.iMaxRouters);
        }
        g.iParallelOffset = largestSubnets;
    }
    LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_DEBUG, ERR_OK, 19,
           "<instances>%d</instances> router instances configured, first parallel router offset <offset>%d</offset>",
           g.iConfigured, g.iParallelOffset);

    RTS_RESULT result = ERR_OK;
    g.pInstances = static_cast<RouterInstance*>(
        SysMemAllocData(kCmpName, static_cast<RTS_UI32>(sizeof(RouterInstance) * g.iMaxRouters), nullptr));
    if (g.pInstances == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_ERROR, ERR_NO_MEMORY, 3,
               "Not enough memory to create <numrouter>%d</numrouter> router instances", g.iMaxRouters);
        g.iMaxRouters = 0;
        g.iConfigured = 0;
        result = ERR_NO_MEMORY;
    } else {
        // The zeroes are needed: an instance without subnets must show a null array and a count of
        // 0 to ReleaseAll and to the loops over subnets.
        memset(g.pInstances, 0, sizeof(RouterInstance) * g.iMaxRouters);
        for (RTS_I32 n = 0; n < g.iConfigured; ++n) {
            FormatKey(key, n, ROUTERKEY_NUM_SUBNETS);
            // Read a second time with the same upper limit as in the count above, so no array is
            // larger than the offset was computed for.
            const RTS_I32 subnets = std::clamp(ReadInt(key, 0), 0, ROUTER_MAX_SUBNETS);
            if (subnets == 0) continue;
            const RTS_UI32 size = static_cast<RTS_UI32>(sizeof(NetworkInterface) * subnets);
            auto* array = static_cast<NetworkInterface*>(SysMemAllocData(kCmpName, size, nullptr));
            if (array == nullptr) {
                LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_ERROR, ERR_NO_MEMORY, 16,
                       "Not enough memory to create subnets for router <instance>%d</instance>", n);
                result = ERR_NO_MEMORY;
                // Goes on with the next instance, so each one that gets no memory is logged; the
                // error kept in result then skips the pool and the filling and leads to
                // ReleaseAll.
                continue;
            }
            memset(array, 0, size);
            // Array and count are set together and only after the allocation succeeded, so a count
            // above 0 always has an array behind it.
            g.pInstances[n].pSubnets = array;
            g.pInstances[n].ulNumSubnets = static_cast<RTS_UI32>(subnets);
        }
    }

    if (result == ERR_OK) {
        g.hQueuePool = MemPoolCreateStatic(sizeof(QueuedBlock), sizeof(s_queuePoolMemory), s_queuePoolMemory, &result);
        if (g.hQueuePool == RTS_INVALID_HANDLE && result == ERR_OK) result = ERR_FAILED;
    }
    if (result == ERR_OK) {
        for (RTS_I32 n = 0; n < g.iMaxRouters && result == ERR_OK; ++n) {
            // Heads not yet created must read as none when releasing after a failure.
            g.pInstances[n].mainNet.hQueue = RTS_INVALID_HANDLE;
            for (RTS_UI32 m = 0; m < g.pInstances[n].ulNumSubnets; ++m) {
                g.pInstances[n].pSubnets[m].hQueue = RTS_INVALID_HANDLE;
            }
        }
        // A pass of its own, after all heads are marked as missing: FillInstance may fail at any
        // instance, and ReleaseAll then visits the later ones too.
        for (RTS_I32 n = 0; n < g.iMaxRouters && result == ERR_OK; ++n) result = FillInstance(n);
    }
    // The log entry carries ERR_FAILED, the caller gets the actual cause. The lock is not part of
    // this clean-up; it stays until CH_EXIT.
    if (result != ERR_OK) {
        ReleaseAll();
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_ERROR, ERR_FAILED, 18, "Router initialization failed");
        return result;
    }
    g.bInitialized = true;
    return ERR_OK;
}

void HookInit2() {
    if (!g.bInitialized) return;
    Lock lock;
    const RTS_UI32 now = SysTimeGetMs();
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        RouterInstance& I = g.pInstances[n];
        I.mainNet.ulLastUnregistration = now;
        for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) I.pSubnets[m].ulLastUnregistration = now;
    }
    // Set back by one more than the period, so the first communication cycle already finds the
    // update due. If the clock is still below the period the subtraction wraps, but the unsigned
    // difference taken in HookCommCycle still comes out as period + 1.
    g.ulLastAddressUpdate = now - (kAddressUpdatePeriodMs + 1);
}

void HookInitTasks() {
    if (!g.bInitialized) return;
    Lock lock;
    // From now on address changes are logged; this hook logs every address known so far.
    g.bLogAddresses = true;
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        const RouterInstance& I = g.pInstances[n];
        // A configured instance without an active main net is reported as missing and its present
        // address is logged all the same. An unconfigured slot without a main net is passed over
        // in silence.
        if (n < g.iConfigured && !I.mainNet.bActive) {
            LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_INFO, ERR_NO_OBJECT, 8,
                   "Network interface for mainnet=<mainnet>%s</mainnet> not found", I.mainNet.szConfiguredName);
            LogAddress(&I);
        } else if (I.mainNet.bActive) {
            LogAddress(&I);
        }
    }
}

// The lock is held just to read the time stamp and is released before PeriodicAddressUpdate, which
// is called without it; ResendQueued runs with it held. The elapsed time is an unsigned difference
// and survives a wrap of the clock: from 0xFFFFFFF0 to 0x10 is 32 ms.
void HookCommCycle() {
    if (!g.bInitialized) return;
    RTS_UI32 last;
    {
        Lock lock;
        last = g.ulLastAddressUpdate;
    }
    if (SysTimeGetMs() - last > kAddressUpdatePeriodMs) PeriodicAddressUpdate();
    Lock lock;
    ResendQueued();
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            RTS_RESULT result = ERR_OK;
            // Created before the instances, since the later hooks and the lookups lock as soon as
            // bInitialized is set.
            g.hLock = SysSemCreate(&result);
            if (g.hLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
            return CreateInstances();
        }
        case CH_INIT2:
            HookInit2();
            return ERR_OK;
        case CH_INIT_TASKS:
            HookInitTasks();
            return ERR_OK;
        case CH_INIT_COMM:
            // CreateInstances clears this flag again, so a new CH_INIT reopens registration.
            g.bRegistrationClosed = true;
            return ERR_OK;
        case CH_COMM_CYCLE:
            HookCommCycle();
            return ERR_OK;
        case CH_EXIT:
            // The inner block ends the lock's scope before the semaphore is deleted; without it
            // the guard would release a semaphore that no longer exists. A repeated CH_EXIT finds
            // the invalid handle and does nothing.
            if (g.hLock != RTS_INVALID_HANDLE) {
                {
                    Lock lock;
                    ReleaseAll();
                }
                SysSemDelete(g.hLock);
                g.hLock = RTS_INVALID_HANDLE;
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

// Takes no lock itself: the lookups that use it hold the lock, so that the array is not released
// under them.
RouterInstance* InstanceAt(RTS_I32 index) {
    if (g.pInstances == nullptr || index < 0 || index >= g.iMaxRouters) return nullptr;
    return &g.pInstances[index];
}

// A router handle is the address of an element of the instance array, and it is checked by
// arithmetic before it is used. If an instance took 1000 bytes, an address 2000 past the first
// would be index 2, while 2004 is refused as lying inside an element; InstanceAt then checks the
// upper end. Null and the invalid handle mean instance 0 only where the caller asks for it.
RouterInstance* InstanceFromHandle(RTS_HANDLE hRouter, bool nullOrInvalidIsZero) {
    if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE) return nullOrInvalidIsZero ? InstanceAt(0) : nullptr;
    if (g.pInstances == nullptr) return nullptr;
    const auto at = reinterpret_cast<RTS_UINTPTR>(hRouter);
    const auto first = reinterpret_cast<RTS_UINTPTR>(g.pInstances);
    if (at < first) return nullptr;
    const RTS_UINTPTR distance = at - first;
    if (distance % sizeof(RouterInstance) != 0) return nullptr;
    return InstanceAt(static_cast<RTS_I32>(distance / sizeof(RouterInstance)));
}

void LogAddress(const RouterInstance* I) {
    if (!g.bLogAddresses) return;
    char text[255];
    const RTS_UI8* bytes = Bytes(I->ownAddr.usWords);
    // Capped so that a wrong length cannot read past the address words. Each word is printed as
    // its two bytes in memory order: bytes 00 12 ab cd appear as (0012:abcd).
    RTS_UI32 words = std::min<RTS_UI32>(I->ownAddr.ulLength, MAX_NODEADDR_LEN);
    int pos = snprintf(text, sizeof(text), "Setting router <instance>%u</instance> address to <address>(", I->ulIndex);
    for (RTS_UI32 i = 0; i < words; ++i) {
        pos += snprintf(text + pos, sizeof(text) - pos, i == 0 ? "%02x%02x" : ":%02x%02x", bytes[2 * i], bytes[2 * i + 1]);
    }
    snprintf(text + pos, sizeof(text) - pos, ")</address>");
    // The finished text is passed as an argument, so it is not read as a format string a second
    // time.
    LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_INFO, ERR_OK, 1, "%s", text);
}

}  // namespace router

using namespace router;

// The handle is set to invalid before anything else can fail, so an error never leaves an old
// value in it. A null name selects instance 0. Names are compared exactly, including case, and the
// lowest instance wins among equal ones; unconfigured slots can be found too, by their default
// names such as "Router3".
RTS_RESULT RouterGetInstanceByName(const char* pszName, RTS_HANDLE* phRouter) {
    if (phRouter == nullptr) return ERR_PARAMETER;
    *phRouter = RTS_INVALID_HANDLE;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    Lock lock;
    if (pszName == nullptr) {
        RouterInstance* I = InstanceAt(0);
        if (I == nullptr) return ERR_FAILED;
        *phRouter = I;
        return ERR_OK;
    }
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        if (strcmp(g.pInstances[n].szName, pszName) == 0) {
            *phRouter = &g.pInstances[n];
            return ERR_OK;
        }
    }
    return ERR_FAILED;
}

RTS_RESULT RouterGetName(RTS_HANDLE hRouter, char* pszName, RTS_UI32 ulBufferSize) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    // Unlike the address getters, this one does not take a null or invalid handle for instance 0.
    if (hRouter == nullptr || hRouter == RTS_INVALID_HANDLE || pszName == nullptr) return ERR_PARAMETER;
    // Cleared before the handle is checked against the array, so an unknown handle leaves an empty
    // name instead of old content.
    memset(pszName, 0, ulBufferSize);
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, false);
    if (I == nullptr) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszName, ulBufferSize, I->szName);
}

namespace {

RTS_RESULT CopyAddress(RTS_HANDLE hRouter, NodeAddr* pAddr, bool parent) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pAddr == nullptr) return ERR_PARAMETER;
    // Under the lock, so that a caller never sees half of an address that is being replaced.
    Lock lock;
    // A null or invalid handle gives the address of instance 0.
    RouterInstance* I = InstanceFromHandle(hRouter, true);
    if (I == nullptr) return ERR_PARAMETER;
    *pAddr = parent ? I->parentAddr : I->ownAddr;
    return ERR_OK;
}

// The IEC caller's record may stand at any address: write it byte by byte.
RTS_RESULT CopyAddressForIec(RTS_HANDLE hRouter, NodeAddr* pTarget, bool parent) {
    if (pTarget == nullptr) return ERR_PARAMETER;
    // Cleared first, so the caller sees a zero address if the lookup fails. The lookup itself
    // writes to an aligned local record, because CopyAddress assigns a whole structure.
    memset(static_cast<void*>(pTarget), 0, sizeof(NodeAddr));
    NodeAddr local{};
    RTS_RESULT result = CopyAddress(hRouter, &local, parent);
    if (result == ERR_OK) memcpy(static_cast<void*>(pTarget), &local, sizeof(NodeAddr));
    return result;
}

}  // namespace

RTS_RESULT RouterGetHostAddress(RTS_HANDLE hRouter, NodeAddr* pAddr) { return CopyAddress(hRouter, pAddr, false); }

RTS_RESULT RouterGetParentAddress(RTS_HANDLE hRouter, NodeAddr* pAddr) { return CopyAddress(hRouter, pAddr, true); }

extern "C" {

// The handle is the IEC function's return value, so the error code goes out through pResult; on
// failure the caller gets RTS_INVALID_HANDLE.
void routergetinstancebyname(routergetinstancebyname_struct* p) {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_RESULT result = RouterGetInstanceByName(p->pszName, &h);
    RtsSetResult(p->pResult, result);
    p->RouterGetInstanceByName = h;
}

void routergetname(routergetname_struct* p) { p->RouterGetName = RouterGetName(p->hRouter, p->pszName, p->ulBufferSize); }

void routergethostaddress(routergethostaddress_struct* p) {
    p->RouterGetHostAddress = CopyAddressForIec(p->hRouter, p->pAddr, false);
}

void routergetparentaddress(routergetparentaddress_struct* p) {
    p->RouterGetParentAddress = CopyAddressForIec(p->hRouter, p->pAddr, true);
}

}  // extern "C"

namespace {

// The IEC side sees only the four lookups, through wrappers that take a single parameter
// structure; sending and registering are exported in the native table alone.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(routergetinstancebyname, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(routergetname, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(routergethostaddress, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(routergetparentaddress, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(RouterGetBlkAddresses, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterCompareAddresses, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterRegisterNetworkInterface2, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterRegisterNetworkInterface, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterRegisterOnDemandNWInterface, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterUnregisterNetworkInterface, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterHandleData, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetBlkDrvType, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterSend2, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterSend, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterRegisterProtocolHandler, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetMaxMessageSize, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetMaxMessageSizeByAddressLength, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetMaxAddressSize, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetPeerHost, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterIsOwnAddress, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetInstanceByName, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetName, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetHostAddress, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterGetParentAddress, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_ROW(RouterCalculateNodeAddr, 0, CMP_VERSION_CmpRouter),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return router::s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpRouter; }

}  // namespace

// Hands the component's id and its export, version and hook functions over in the entry record;
// the router itself is built later, when HookFunction receives CH_INIT.
extern "C" RTS_RESULT CmpRouter__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, router::s_cm, {CMPID_CmpRouter, ExportFunctions, GetVersion, router::HookFunction});
}
