// The network-interface registry: block drivers register their interfaces into the slots of
// the router instances (main nets and subnets) and unregister them again.
#include "CmpRouterInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace router {

// The upper 16 bits of a handle select the instance, the lower 16 the main net marker or a subnet
// index: 0x00010002 is subnet 2 of instance 1. Handles of unregistered interfaces give null,
// because the slot must be active.
NetworkInterface* InterfaceFromHandle(NetworkInterfaceHandle h) {
    RouterInstance* I = InstanceAt(static_cast<RTS_I32>(h >> 16));
    if (I == nullptr) return nullptr;
    const RTS_UI32 low = h & 0xFFFF;
    NetworkInterface* T = nullptr;
    if (low == NETWORKINTERFACE_MAINNET) T = &I->mainNet;
    else if (low < I->ulNumSubnets) T = &I->pSubnets[low];
    return (T != nullptr && T->bActive) ? T : nullptr;
}

// Works for inactive slots too, unlike InterfaceFromHandle. Registration depends on that, as it
// asks for the owner before it sets bActive.
RouterInstance* OwnerOf(const NetworkInterface* T) { return InstanceAt(static_cast<RTS_I32>(T->hHandle >> 16)); }

// An empty parent block address means no parent: registering a main net clears it, and an accepted
// address notification fills it.
bool HasParent(const RouterInstance* I) { return I->parentBlkAddr.ulLength != 0; }

namespace {

// Only the first six characters count, so whatever follows them in an interface name is ignored.
bool StartsWithEther(const char* name) { return strncmp(name, ROUTER_ANY_ETHER_NAME, 6) == 0; }
bool IsAnyEther(const char* configured) { return strcmp(configured, ROUTER_ANY_ETHER_NAME) == 0; }

// Unregistering leaves the name in place, so an empty name means that the slot has not been
// registered yet.
bool NeverUsed(const NetworkInterface& T) { return T.info.szName[0] == 0; }

// The slot for an interface of this name, or null.
NetworkInterface* ChooseSlot(const char* name, RTS_UI32 now) {
    // 1. An interface that registers again returns to its old slot.
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        RouterInstance& I = g.pInstances[n];
        // Active slots match as well; the caller then reports a duplicate and hands out the
        // existing handle.
        if (!NeverUsed(I.mainNet) && strcmp(I.mainNet.info.szName, name) == 0) return &I.mainNet;
        for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) {
            if (!NeverUsed(I.pSubnets[m]) && strcmp(I.pSubnets[m].info.szName, name) == 0) return &I.pSubnets[m];
        }
    }
    // 2. The configuration names it.
    for (RTS_I32 n = 0; n < g.iConfigured; ++n) {
        RouterInstance& I = g.pInstances[n];
        const char* configured = I.mainNet.szConfiguredName;
        if (configured[0] != 0) {
            if (strcmp(configured, name) == 0) return &I.mainNet;
            // The wildcard claims a main net only while it is unused. Once released, such a slot
            // is offered again by step 3, where age decides.
            if (IsAnyEther(configured) && StartsWithEther(name) && NeverUsed(I.mainNet)) return &I.mainNet;
        }
        for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) {
            const char* subnetName = I.pSubnets[m].szConfiguredName;
            // Step 3 looks at main nets only, so a subnet slot is reached by its former name or by
            // its configured name.
            if (subnetName[0] != 0 && strcmp(subnetName, name) == 0) return &I.pSubnets[m];
        }
    }
    // 3. A free main net: never used first, else the one released longest ago.
    NetworkInterface* chosen = nullptr;
    RTS_UI32 chosenAge = 0;
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        NetworkInterface& T = g.pInstances[n].mainNet;
        if (T.bActive) continue;
        const char* configured = T.szConfiguredName;
        // A slot configured for some other name is not given away, even when it is free.
        if (!(configured[0] == 0 || (IsAnyEther(configured) && StartsWithEther(name)))) continue;
        if (NeverUsed(T)) return &T;
        const RTS_UI32 age = now - T.ulLastUnregistration;
        // Instance 0 gives way to any later candidate.
        if (chosen == nullptr || chosen == &g.pInstances[0].mainNet || age > chosenAge) {
            chosen = &T;
            chosenAge = age;
        }
    }
    return chosen;
}

// The offset is the number of bytes in front of the block address when it is right-aligned in its
// words: one word and a 1-byte address give 1. It reads addrOwn, so T->info has to be filled
// before the call.
void SetAddressWords(NetworkInterface* T, RTS_UI32 words) {
    T->ulAddressWords = words;
    T->iByteOffset = static_cast<RTS_I32>(words * 2) - static_cast<RTS_I32>(T->info.addrOwn.ulLength);
}

}  // namespace

}  // namespace router

using namespace router;

RTS_RESULT RouterRegisterNetworkInterface2(const BlkDrvInterfaceInfo* pInfo, NetworkInterfaceHandle* phInterface) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pInfo == nullptr || pInfo == RTS_INVALID_HANDLE || phInterface == nullptr ||
        phInterface == RTS_INVALID_HANDLE) {
        return ERR_PARAMETER;
    }
    *phInterface = NETWORKINTERFACE_INVALID;
    if (pInfo->pfSend == nullptr) return ERR_PARAMETER;
    // The local copy lets the name be terminated without writing to the caller's record.
    BlkDrvInterfaceInfo info = *pInfo;
    info.szName[BLKDRV_NAME_LEN - 1] = 0;
    // An empty own address would stand for every station of the net.
    if (info.addrOwn.ulLength == 0 || info.addrOwn.ulLength > MAX_BLKDRV_ADDRESS_LEN ||
        IsBroadcastBlkAddr(info.addrOwn, info.ulAddressBits)) {
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_ERROR, ERR_OK, 11,
               "Tried to register network interface <interface>%s</interface> with invalid address", info.szName);
        return ERR_PARAMETER;
    }

    Lock lock;
    const RTS_UI32 now = SysTimeGetMs();
    NetworkInterface* T = ChooseSlot(info.szName, now);
    if (T == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 13,
               "No router instance found to assign network interface <interface>%s</interface>", info.szName);
        return ERR_NO_OBJECT;
    }
    // AddressServiceReceive refuses notifications over TCP on the ground that no TCP net is a
    // subnet; this check upholds that rule.
    if (T->bSubnet && info.BlkDrvType == BLKDRV_TYPE_TCP) {
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_WARNING, ERR_OK, 12,
               "Network interface <interface>%s</interface> is not allowed as subnet", info.szName);
        return ERR_TYPE_MISMATCH;
    }
    if (T->bActive) {
        *phInterface = T->hHandle;
        return ERR_DUPLICATE;
    }
    RouterInstance* I = OwnerOf(T);
    T->info = info;
    // Rounds the block size down to a multiple of 32: 1000 becomes 992.
    T->info.ulMaxBlockSize &= ~31u;
    memset(T->prefix, 0, sizeof(T->prefix));
    // Sets the age to the interval plus 1, so the strict comparison in PeriodicAddressUpdate finds
    // the interface due at once. The global timestamp is moved back past its period for the same
    // reason.
    T->ulLastAddressUpdate = now - T->ulAddressUpdateInterval - 1;
    g.ulLastAddressUpdate = now - (kAddressUpdatePeriodMs + 1);
    if (!T->bSubnet) {
        SetAddressWords(T, (info.ulAddressBits + 15) / 16);
        T->byMask = 0;
        // What an earlier parent told no longer holds. Until a new notification arrives, the own
        // address is just the block address in whole words.
        I->parentBlkAddr = BlkDrvAddress{};
        I->parentAddr = NodeAddr{};
        I->ulFreeBits = 0;
        BlkAddrToNodeAddr(info.addrOwn, &I->ownAddr);
        // The instance's address has changed, so its subnets become due to be told the new one.
        for (RTS_UI32 m = 0; m < I->ulNumSubnets; ++m) {
            I->pSubnets[m].ulLastAddressUpdate = now - I->pSubnets[m].ulAddressUpdateInterval - 1;
        }
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_INFO, ERR_OK, 4,
               "Network interface <interface>%s</interface> at router <instance>%u</instance> registered", info.szName,
               I->ulIndex);
        LogAddress(I);
    } else {
        // 19 is 4 bits for the subnet index plus 15 for rounding up: 12 address bits still fit in
        // one word, 13 need two.
        SetAddressWords(T, (info.ulAddressBits + 19) / 16);
        // At offset 0 the block address fills the words completely, so the index shares its first
        // byte and the mask marks the upper four bits as prefix.
        T->byMask = T->iByteOffset == 0 ? 0xF0 : 0;
        T->prefix[0] = static_cast<RTS_UI8>(T->ulSubnetIndex << 4);
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_INFO, ERR_OK, 4,
               "Network interface <interface>%s</interface> at router <instance>%u.%u</instance> registered",
               info.szName, I->ulIndex, T->ulSubnetIndex);
    }
    // Set only after the slot is complete, since the lookups and the periodic update go by this
    // flag.
    T->bActive = 1;
    *phInterface = T->hHandle;
    return ERR_OK;
}

RTS_RESULT RouterRegisterNetworkInterface(const BlkDrvInterfaceInfo* pInfo, NetworkInterfaceHandle* phInterface) {
    if (pInfo == nullptr || pInfo == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // Older drivers hand only the record up to and including the name.
    BlkDrvInterfaceInfo info{};
    // Fields behind the copied part stay zero, so nothing is read past the end of a shorter
    // record.
    memcpy(static_cast<void*>(&info), pInfo, BLKDRV_INTERFACE_INFO_OLD_SIZE);
    return RouterRegisterNetworkInterface2(&info, phInterface);
}

RTS_RESULT RouterRegisterOnDemandNWInterface(const BlkDrvInterfaceInfo* pInfo, void* /*pIgnored*/,
                                             NetworkInterfaceHandle* phInterface) {
    return RouterRegisterNetworkInterface(pInfo, phInterface);
}

// The slot keeps its name and handle, so the same interface gets both back when it registers
// again. The parent and own address also stay until the next main net registration resets them.
RTS_RESULT RouterUnregisterNetworkInterface(NetworkInterfaceHandle hInterface) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (hInterface == NETWORKINTERFACE_INVALID) return ERR_PARAMETER;
    Lock lock;
    NetworkInterface* T = InterfaceFromHandle(hInterface);
    if (T == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_WARNING, ERR_NO_OBJECT, 10,
               "Tried to unregister an invalid network interface <interface>0x%x</interface>", hInterface);
        return ERR_NO_OBJECT;
    }
    // ChooseSlot derives the age of a released main net from this time.
    T->ulLastUnregistration = SysTimeGetMs();
    T->bActive = 0;
    T->info.pfSend = nullptr;
    T->info.hInterface = 0xFFFFFFFFu;
    DiscardQueue(T);
    LogAdd(STD_LOGGER, CMPID_CmpRouter, LOG_INFO, ERR_OK, 5,
           "Network interface <interface>%s</interface> unregistered", T->info.szName);
    return ERR_OK;
}

// The output is set to 0 ahead of the lookup, so an unknown or inactive handle leaves 0 there
// along with ERR_FAILED.
RTS_RESULT RouterGetBlkDrvType(NetworkInterfaceHandle hInterface, RTS_UI8* pbyType) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pbyType == nullptr) return ERR_PARAMETER;
    *pbyType = 0;
    Lock lock;
    NetworkInterface* T = InterfaceFromHandle(hInterface);
    if (T == nullptr) return ERR_FAILED;
    *pbyType = static_cast<RTS_UI8>(T->info.BlkDrvType & 0xFF);
    return ERR_OK;
}
