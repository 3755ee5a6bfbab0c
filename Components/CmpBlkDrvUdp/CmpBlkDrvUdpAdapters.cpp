// Slots and adapters: which adapter goes into which slot, the address geometry of an
// interface, its sockets, its registration with the router, and the refresh that follows the
// adapter list. Everything here runs with the driver lock held.
#include "CmpBlkDrvUdpInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpLogItf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace blkdrvudp {

// Holds the dotted text of an address given in host order. SysSockInetNtoa wants network order,
// hence the conversion. The text starts empty, so it is a valid string even if the conversion
// writes nothing. A temporary of this type lives until the end of the full expression, so its text
// may be passed straight to a LogAdd call but not kept.
Dotted::Dotted(RTS_UI32 hostOrder) {
    text[0] = 0;
    const RTS_UI32 network = SysSockHtonl(hostOrder);
    SysSockInetNtoa(&network, text, sizeof(text));
}

namespace {

bool Usable(const SysSockAdapterInfo* a) {
    if ((a->ulFlags & SYSSOCK_ADAPTER_FLAG_PRESENT) == 0 || (a->ulFlags & SYSSOCK_ADAPTER_FLAG_NOT_OPERATIONAL) != 0) {
        return false;
    }
    const RTS_UI32 address = SysSockNtohl(a->ulIpAddress);
    return address != 0 && address != 0xFFFFFFFFu;
}

// The walks over the adapter list pass over an adapter with the local address: the local interface
// enters a slot through AddInterface(nullptr), without an adapter behind it.
bool UsableNonLocal(const SysSockAdapterInfo* a) {
    return Usable(a) && SysSockNtohl(a->ulIpAddress) != BLKDRVUDP_LOCAL_ADDRESS;
}

// A missing or empty name equals nothing, not even another empty one, so the local interface,
// which comes without a name, matches no entry by name.
bool NamesEqual(const RTS_WCHAR* a, const RTS_WCHAR* b) {
    return a != nullptr && b != nullptr && a[0] != 0 && CMUtlwstrcmp(a, b) == 0;
}

// Clearing the handle makes a second call harmless; the error paths below rely on that when a
// socket was not created at all.
void CloseSocket(SysSockHandle& h) {
    if (h != RTS_INVALID_HANDLE) SysSockClose(h);
    h = RTS_INVALID_HANDLE;
}

// The host mask of the slot's address (see the geometry rules): from the configuration, the
// adapter, or the address class.
RTS_UI32 HostMaskOf(const Slot& s) {
    if (MaskConfigured(s)) return ~s.ulCfgMask;
    if (s.ulAdapterMask != kNoAdapterMask) return ~s.ulAdapterMask;
    // By class, 10.x.x.x gets 24 host bits, 172.16.x.x 16 and 192.168.x.x 8. The loopback net
    // would be class A but gets 8, which keeps its block address to two bytes.
    const RTS_UI32 first = s.ulIpAddress >> 24;
    if (first < 127) return 0x00FFFFFFu;
    if (first == 127) return 0x000000FFu;
    if (first < 192) return 0x0000FFFFu;
    return 0x000000FFu;
}

// False when the host mask is not of the form 2^n - 1.
bool SetGeometry(Slot& s) {
    const RTS_UI32 hostMask = HostMaskOf(s);
    const RTS_UI32 bits = static_cast<RTS_UI32>(__builtin_popcount(hostMask));
    // Only an unbroken run of low bits passes: 0x000000FF has 8 bits and 255 + 1 = 1 << 8, while
    // 0x0000FF0F has 12 bits and 65296 is not 4096. The sum is done in 64 bits because 0xFFFFFFFF
    // + 1 would wrap to 0.
    if ((static_cast<RTS_UI64>(hostMask) + 1) != (1ull << bits)) return false;
    s.ulHostMask = hostMask;
    s.usHostBits = static_cast<RTS_UI16>(bits);
    // A block address carries the host bits plus two bits of port index, rounded up to whole
    // bytes: 8 host bits give 17 / 8 = 2 bytes, 6 give 15 / 8 = 1, 24 give 33 / 8 = 4.
    s.usAddressBytes = static_cast<RTS_UI16>((bits + 9) / 8);
    return true;
}

SysSockHandle NewSocket(bool reuse, RTS_RESULT* pResult) {
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, pResult);
    if (h == RTS_INVALID_HANDLE) return h;
    RTS_I32 size = BLKDRVUDP_SOCKET_BUFFER;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_RCVBUF, reinterpret_cast<char*>(&size), sizeof(size));
    RTS_I32 on = 1;
    SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof(on));
    // Address reuse takes effect only when it is set before the bind, so it is decided here and
    // not by the caller afterwards.
    if (reuse) SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    // A send never waits: a full socket answers "busy" and the router offers the block again.
    RTS_I32 nonBlocking = 1;
    SysSockIoctl(h, SOCKET_FIONBIO, &nonBlocking);
    return h;
}

// Takes the address in host order; 0 binds to every local address. A failed bind leaves the socket
// open, and the caller closes it.
bool Bind(SysSockHandle h, RTS_UI32 hostAddress, RTS_UI32 index) {
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = SysSockHtons(PortOf(index));
    address.sin_addr = SysSockHtonl(hostAddress);
    return SysSockBind(h, &address, sizeof(address)) == ERR_OK;
}

// The two failures steer OpenSockets: Taken moves on to the next port index, CreateFailed ends the
// search, since another port would not help.
enum class Open { Ok, CreateFailed, Taken };

// Opens the receive socket for one port index and, where needed, the broadcast socket. The handles
// are handed out only with Ok; on each other way out whatever was opened is closed again.
Open OpenOn(Slot& s, RTS_UI32 index, SysSockHandle* phSocket, SysSockHandle* phBroadcast) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 bindAddress = g.iBindOption == BLKDRVUDP_BIND_ANY ? 0 : s.ulIpAddress;
    SysSockHandle h = NewSocket(false, &result);
    if (h == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, result, 8, "Failed to create a receive socket");
        return Open::CreateFailed;
    }
    if (!Bind(h, bindAddress, index)) {
        CloseSocket(h);
        return Open::Taken;
    }
    if (g.iBindOption == BLKDRVUDP_BIND_SHARED) {
        // The exclusive bind only probed that the port is free; the socket kept shares it.
        CloseSocket(h);
        h = NewSocket(true, &result);
        // Between closing the probe and this bind another process can take the port, so a failure
        // here counts as a taken port too.
        if (h == RTS_INVALID_HANDLE || !Bind(h, bindAddress, index)) {
            CloseSocket(h);
            return Open::Taken;
        }
    }
    // A socket bound to one unicast address hears no broadcasts on this system: a second one,
    // bound to the broadcast address the interface itself sends to, does. An interface on any
    // address hears them already; the local and point-to-point interfaces have no broadcast.
    SysSockHandle hBroadcast = RTS_INVALID_HANDLE;
    const RTS_UI32 broadcast = BroadcastAddressOf(s, g.bSendGlobalBroadcast);
    if (g.iBindOption != BLKDRVUDP_BIND_ANY && s.ulPppRemoteAddress == 0 && !IsLocal(s) && broadcast != s.ulIpAddress) {
        // Address reuse lets several sockets that all set it share one broadcast address and port.
        // If this socket fails, the receive socket is given up as well: a slot gets both on the
        // same port index or neither.
        hBroadcast = NewSocket(true, &result);
        if (hBroadcast == RTS_INVALID_HANDLE || !Bind(hBroadcast, broadcast, index)) {
            CloseSocket(hBroadcast);
            CloseSocket(h);
            return Open::Taken;
        }
    }
    *phSocket = h;
    *phBroadcast = hBroadcast;
    return Open::Ok;
}

// A configured port index is tried once, with no fallback. Otherwise the search starts at the
// default index and wraps around: with four indices and a default of 2 the order is 2, 3, 0, 1.
RTS_RESULT OpenSockets(Slot& s) {
    const bool fixed = s.lCfgPortIndex >= 0;
    const RTS_UI32 attempts = fixed ? 1 : BLKDRVUDP_PORT_INDICES;
    RTS_UI32 index = fixed ? static_cast<RTS_UI32>(s.lCfgPortIndex) : g.ulDefaultPortIndex;
    for (RTS_UI32 attempt = 0; attempt < attempts; ++attempt, index = (index + 1) % BLKDRVUDP_PORT_INDICES) {
        SysSockHandle h = RTS_INVALID_HANDLE, hBroadcast = RTS_INVALID_HANDLE;
        const Open opened = OpenOn(s, index, &h, &hBroadcast);
        if (opened == Open::CreateFailed) return ERR_FAILED;
        if (opened == Open::Taken) continue;
        // The sockets are opened without this lock and published under it, so a holder of the lock
        // sees both handles and their port index change together.
        std::lock_guard<std::mutex> guard(g.socketLock);
        s.hSocket = h;
        s.hBroadcastSocket = hBroadcast;
        s.ulPortIndex = index;
        return ERR_OK;
    }
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_WARNING, ERR_FAILED, 9,
           "No free receive-port found for network interface: <ipaddress>%s</ipaddress>!", Dotted(s.ulIpAddress).text);
    return ERR_FAILED;
}

bool ExcludedByConfiguration(RTS_UI32 address, RTS_UI32 adapterMask, const RTS_WCHAR* name) {
    for (RTS_UI32 k = 0; k < g.ulExcluded; ++k) {
        const ExcludedAdapter& x = g.pExcluded[k];
        // An entry with a name is judged by the name alone; its address is not looked at.
        if (x.wszAdapterName[0] != 0) {
            if (NamesEqual(x.wszAdapterName, name)) return true;
            continue;
        }
        const RTS_UI32 m = x.ulMask != kMaskNotConfigured ? x.ulMask : adapterMask;
        if (x.ulIpAddress == (address & m) || x.ulIpAddress == address) return true;
    }
    return false;
}

// The slot an adapter (or the local interface, without name) goes into; -1 for none.
RTS_I32 FindSlot(RTS_UI32 address, RTS_UI32 adapterMask, const RTS_WCHAR* name) {
    if (ExcludedByConfiguration(address, adapterMask, name)) return -1;
    // Configured slots come first, so an adapter that the configuration names does not use up one
    // of the open slots behind them.
    for (RTS_UI32 j = 0; j < g.ulConfiguredSlots; ++j) {
        const Slot& s = g.pSlots[j];
        if (s.wszAdapterName[0] != 0) {
            if (NamesEqual(s.wszAdapterName, name)) return static_cast<RTS_I32>(j);
            continue;
        }
        // A slot that holds the local interface without being configured for it counts as free: a
        // real adapter may push the local one out. AddInterface does the clearing.
        const bool replaceableLocal = IsLocal(s) && s.ulCfgIpAddress != BLKDRVUDP_LOCAL_ADDRESS;
        if (Active(s) && !replaceableLocal) continue;
        const RTS_UI32 m = MaskConfigured(s) ? s.ulCfgMask : adapterMask;
        if (s.ulCfgIpAddress == (address & m) || s.ulCfgIpAddress == address) return static_cast<RTS_I32>(j);
    }
    for (RTS_UI32 k = g.ulConfiguredSlots; k < g.ulSlots; ++k) {
        const Slot& s = g.pSlots[k];
        if (!Active(s) || (IsLocal(s) && s.ulCfgIpAddress != BLKDRVUDP_LOCAL_ADDRESS)) return static_cast<RTS_I32>(k);
    }
    return -1;
}

// Must come before ResetSlot, which forgets the handle: in the other order the router would keep
// an interface that can no longer be withdrawn. Calling it for an unregistered slot does nothing.
void Unregister(Slot& s) {
    if (s.hNetworkInterface != NETWORKINTERFACE_INVALID) RouterUnregisterNetworkInterface(s.hNetworkInterface);
    s.hNetworkInterface = NETWORKINTERFACE_INVALID;
}

void Register(Slot& s, RTS_UI32 slotIndex) {
    BlkDrvInterfaceInfo info{};
    info.pfSend = BlkDrvUdpSend;
    info.hInterface = slotIndex;
    info.ulMaxBlockSize = BLKDRVUDP_MAX_BLOCK;
    // The two extra bits are the port index, which BlkDrvUdpEncodeAddress puts above the host
    // bits.
    info.ulAddressBits = s.usHostBits + 2u;
    // A station's block address holds only its host part: the router tells its IPv4 address
    // from ours (a host's channels count together, whichever driver it came through).
    info.ulIpAddress = s.ulIpAddress;
    info.addrOwn = BlkDrvUdpEncodeAddress(s.ulIpAddress & s.ulHostMask, s.ulPortIndex, s.usAddressBytes, s.usHostBits);
    if (s.szName[0] != 0) {
        CMUtlSafeStrCpy(info.szName, sizeof(info.szName), s.szName);
    } else if (s.pAdapter != nullptr) {
        snprintf(info.szName, sizeof(info.szName), "ether %u", static_cast<unsigned>(s.pAdapter->ulAdapterNumber));
    } else {
        CMUtlSafeStrCpy(info.szName, sizeof(info.szName), BLKDRVUDP_LOCAL_NAME);
    }
    info.BlkDrvType = BLKDRV_TYPE_UDP;
    NetworkInterfaceHandle handle = NETWORKINTERFACE_INVALID;
    // For a slot with an adapter this leaves the address and adapter set but no sockets and no
    // handle; RefreshAdapters looks for just that state in its last step.
    if (RouterRegisterNetworkInterface2(&info, &handle) != ERR_OK || handle == NETWORKINTERFACE_INVALID) {
        // The slot keeps its adapter, so the refresh does not take it up again at once.
        s.hNetworkInterface = NETWORKINTERFACE_INVALID;
        CloseSockets(s);
        return;
    }
    s.hNetworkInterface = handle;
}

// Takes an adapter (or, with none, the local interface) into a slot. 0 when it was taken or no
// slot is there for it, 1 when it cannot be used.
RTS_RESULT AddInterface(SysSockAdapterInfo* pAdapter) {
    const RTS_UI32 address = pAdapter != nullptr ? SysSockNtohl(pAdapter->ulIpAddress) : BLKDRVUDP_LOCAL_ADDRESS;
    const RTS_UI32 adapterMask = pAdapter != nullptr ? SysSockNtohl(pAdapter->ulSubnetMask) : kNoAdapterMask;
    const RTS_I32 found = FindSlot(address, adapterMask, pAdapter != nullptr ? pAdapter->pwszName : nullptr);
    if (found < 0) return ERR_OK;
    const RTS_UI32 j = static_cast<RTS_UI32>(found);
    Slot& s = g.pSlots[j];
    // The local interface being replaced has to leave the router and close its sockets before its
    // fields are overwritten below.
    if (Active(s) && IsLocal(s)) {
        Unregister(s);
        ResetSlot(s);
    }
    {
        std::lock_guard<std::mutex> guard(g.socketLock);
        s.ulIpAddress = address;
        s.ulAdapterMask = adapterMask;
        s.pAdapter = pAdapter;
        if (!SetGeometry(s)) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_PARAMETER, 6,
                   "Invalid network mask for interface <name>%s</name>", s.szName);
            s.ulIpAddress = 0;
        }
    }
    // The cleared address carries the failure out of the block above. ResetSlot takes socketLock
    // itself, and a std::mutex locked twice by one thread would deadlock, so it can run only after
    // that block.
    if (!Active(s)) {
        ResetSlot(s);
        return ERR_FAILED;
    }
    if (pAdapter != nullptr && pAdapter->usType == SYSSOCK_ADAPTER_TYPE_PPP) {
        if (s.ulPppRemoteAddress == 0) {
            ResetSlot(s);
            return ERR_FAILED;
        }
        if (((address ^ s.ulPppRemoteAddress) & ~s.ulHostMask) != 0) {
            LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_ERROR, ERR_PARAMETER, 7,
                   "PPPRemoteAddress does not match with IP address and network mask");
            ResetSlot(s);
            return ERR_FAILED;
        }
    }
    if (OpenSockets(s) != ERR_OK) {
        ResetSlot(s);
        return ERR_FAILED;
    }
    LogAdd(STD_LOGGER, CMPID_CmpBlkDrvUdp, LOG_INFO, ERR_OK, 10,
           "Network interface: <ipaddress>%s</ipaddress>, subnetmask <subnetmask>%s</subnetmask>", Dotted(address).text,
           Dotted(~s.ulHostMask).text);
    // Registration comes last, when sockets, port index and geometry are set, because the router's
    // entry is built from them and the router may send from then on.
    Register(s, j);
    return ERR_OK;
}

// Compares the adapter entry itself, not its address, so a slot whose registration failed still
// counts as holding its adapter.
bool HeldBySlot(const SysSockAdapterInfo* a) {
    for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
        if (g.pSlots[j].pAdapter == a) return true;
    }
    return false;
}

// The slot stays with its adapter while the adapter is usable with the same address and mask.
bool StillValid(const Slot& s) {
    // The slot must have an adapter; RefreshAdapters skips those without one before it asks.
    const SysSockAdapterInfo* a = s.pAdapter;
    if (!Usable(a) || SysSockNtohl(a->ulIpAddress) != s.ulIpAddress) return false;
    return MaskConfigured(s) || s.ulAdapterMask == kNoAdapterMask || ~SysSockNtohl(a->ulSubnetMask) == s.ulHostMask;
}

}  // namespace

// Closing and invalidating happen under one lock, so a thread that reads the handles under it
// cannot pick up a closed one. The caller must not hold socketLock.
void CloseSockets(Slot& s) {
    std::lock_guard<std::mutex> guard(g.socketLock);
    CloseSocket(s.hSocket);
    CloseSocket(s.hBroadcastSocket);
}

// Empties what AddInterface filled in but leaves the configured address, mask, port index, peer
// address and name, so the slot can be matched again later. It does not tell the router.
void ResetSlot(Slot& s) {
    CloseSockets(s);
    std::lock_guard<std::mutex> guard(g.socketLock);
    s.ulIpAddress = 0;
    s.ulHostMask = 0;
    s.ulAdapterMask = 0;
    s.usAddressBytes = 0;
    s.usHostBits = 0;
    s.hNetworkInterface = NETWORKINTERFACE_INVALID;
    s.ulPortIndex = 0;
    s.pAdapter = nullptr;
}

// Gives the first adapters their slots at start; RefreshAdapters, called right after it, takes in
// the rest, including adapters beyond the size of the array.
void SortAdapters() {
    if (g.bSortAtStartup) {
        SysSockAdapterInfo* sorted[kMaxSortedAdapters];
        RTS_UI32 count = 0;
        RTS_RESULT result = ERR_FAILED;
        for (SysSockAdapterInfo* a = SysSockGetFirstAdapterInfo(&result); a != nullptr && result == ERR_OK;
             a = SysSockGetNextAdapterInfo(a, &result)) {
            if (UsableNonLocal(a) && count < kMaxSortedAdapters) sorted[count++] = a;
        }
        std::sort(sorted, sorted + count, [](const SysSockAdapterInfo* x, const SysSockAdapterInfo* y) {
            return SysSockNtohl(x->ulIpAddress) < SysSockNtohl(y->ulIpAddress);
        });
        bool localConfigured = false;
        for (RTS_UI32 j = 0; j < g.ulConfiguredSlots; ++j) {
            localConfigured = localConfigured || g.pSlots[j].ulCfgIpAddress == BLKDRVUDP_LOCAL_ADDRESS;
        }
        if (localConfigured) AddInterface(nullptr);
        for (RTS_UI32 k = 0; k < count; ++k) AddInterface(sorted[k]);
        return;
    }
    for (RTS_UI32 j = 0; j < g.ulConfiguredSlots; ++j) {
        if (g.pSlots[j].ulCfgIpAddress == BLKDRVUDP_LOCAL_ADDRESS) {
            AddInterface(nullptr);
            return;
        }
    }
}

void RefreshAdapters() {
    if (g.pSlots == nullptr) return;
    bool removed = false;
    // 1. Slots whose adapter went away or changed.
    for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
        Slot& s = g.pSlots[j];
        if (s.pAdapter == nullptr || StillValid(s)) continue;
        // Only a slot that was registered counts, since only its removal gives something back to
        // the router.
        if (s.hNetworkInterface != NETWORKINTERFACE_INVALID) removed = true;
        Unregister(s);
        ResetSlot(s);
    }
    // 2. Adapters no slot holds.
    RTS_RESULT result = ERR_FAILED;
    for (SysSockAdapterInfo* a = SysSockGetFirstAdapterInfo(&result); a != nullptr && result == ERR_OK;
         a = SysSockGetNextAdapterInfo(a, &result)) {
        // The result is not needed: an adapter that failed before registration left its slot
        // empty, so the next refresh offers it again.
        if (UsableNonLocal(a) && !HeldBySlot(a)) AddInterface(a);
    }
    // 3.-5. The local interface stands in when nothing else is there.
    Slot* local = nullptr;
    bool otherActive = false;
    bool configuredLocalInactive = false;
    for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
        Slot& s = g.pSlots[j];
        // Point-to-point slots count for neither side: an active one does not keep the local
        // interface from standing in.
        if (s.ulPppRemoteAddress != 0) continue;
        if (Active(s) && IsLocal(s)) {
            local = &s;
        } else if (Active(s)) {
            otherActive = true;
        } else if (s.ulCfgIpAddress == BLKDRVUDP_LOCAL_ADDRESS) {
            configuredLocalInactive = true;
        }
    }
    // The local interface is added when nothing is active, or when a slot configured for it is
    // empty, even beside other adapters. The branch below withdraws it only from a slot without a
    // configured address.
    if ((local == nullptr && !otherActive) || configuredLocalInactive) {
        AddInterface(nullptr);
    } else if (local != nullptr && otherActive && local->ulCfgIpAddress == 0) {
        if (local->hNetworkInterface != NETWORKINTERFACE_INVALID) removed = true;
        Unregister(*local);
        ResetSlot(*local);
    }
    // 6. After a removal, adapters whose registration failed get another chance.
    if (removed) {
        // The slots are only emptied here. Their adapters are then held by no slot, so step 2 of
        // the next refresh takes them up.
        for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
            Slot& s = g.pSlots[j];
            if (s.pAdapter != nullptr && s.hNetworkInterface == NETWORKINTERFACE_INVALID) ResetSlot(s);
        }
    }
}

// Needs the slot table, so HookExit2 calls it before the tables are freed.
void UnregisterAll() {
    for (RTS_UI32 j = 0; j < g.ulSlots; ++j) {
        Unregister(g.pSlots[j]);
        ResetSlot(g.pSlots[j]);
    }
}

}  // namespace blkdrvudp

BlkDrvAddress BlkDrvUdpEncodeAddress(RTS_UI32 ulHostPart, RTS_UI32 ulPortIndex, RTS_UI16 usAddressBytes,
                                     RTS_UI16 usHostBits) {
    BlkDrvAddress a{};
    // Sizes out of range give an address of length 0.
    if (usAddressBytes == 0 || usAddressBytes > MAX_BLKDRV_ADDRESS_LEN || usHostBits > 32) return a;
    const RTS_UI64 hostMask = (1ull << usHostBits) - 1;
    // Host part 37 with 8 host bits and port index 1 gives 0x25 | 0x100 = 0x125, stored in two
    // bytes as 01 25, the highest byte first. The arithmetic is 64 bits wide because with 32 host
    // bits the port index lies above bit 31.
    const RTS_UI64 value = (static_cast<RTS_UI64>(ulHostPart) & hostMask) |
                           (static_cast<RTS_UI64>(ulPortIndex & 3u) << usHostBits);
    for (RTS_UI32 i = 0; i < usAddressBytes; ++i) {
        a.byAddress[usAddressBytes - 1 - i] = static_cast<RTS_UI8>(value >> (8 * i));
    }
    a.ulLength = usAddressBytes;
    return a;
}
