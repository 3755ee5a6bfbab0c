// Routing: the decision between local delivery, forwarding and broadcast, local delivery by
// protocol id, loop detection, the per-interface send queue and sending messages.
#include "CmpRouterInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace router {

namespace {

enum class Kind { Local, Broadcast, Interface, Parallel };

// The subject of repeating log lines about a received block, whose summaries count how many there
// were (LogAddRepeating): the station it came from, and the sender address it names.
RTS_UI32 BlkLength(const BlkDrvAddress& address) {
    return address.ulLength <= sizeof(address.byAddress) ? address.ulLength : 0;
}
struct BlockSubject {
    explicit BlockSubject(const Packet& packet) {
        size = BlkLength(packet.senderBlk);
        memcpy(bytes, packet.senderBlk.byAddress, size);
        const RTS_UI32 words = packet.sender.pAddress != nullptr && packet.sender.ulLength <= MAX_NODEADDR_LEN
                                   ? packet.sender.ulLength
                                   : 0;
        memcpy(bytes + size, packet.sender.pAddress, words * sizeof(RTS_UI16));
        size += words * static_cast<RTS_UI32>(sizeof(RTS_UI16));
    }
    RTS_UI8 bytes[MAX_BLKDRV_ADDRESS_LEN + MAX_NODEADDR_LEN * sizeof(RTS_UI16)] = {};
    RTS_UI32 size = 0;
};

struct Decision {
    Kind kind = Kind::Local;
    NetworkInterface* T = nullptr;
    BlkDrvAddress target{};
    RouterInstance* J = nullptr;
};

constexpr BlkDrvAddress kBroadcast{};

// Cuts a block address of len bytes out of the receiver words at byte `at`; false when the
// bytes do not lie within the receiver's words.
bool CutBlkAddr(const PeerAddress& R, RTS_I32 at, RTS_UI32 len, RTS_UI8 mask, BlkDrvAddress* pOut) {
    if (at < 0 || len > MAX_BLKDRV_ADDRESS_LEN) return false;
    if (static_cast<RTS_UI32>(at) + len > R.ulLength * 2) return false;
    *pOut = BlkDrvAddress{};
    pOut->ulLength = len;
    if (len > 0) {
        memcpy(pOut->byAddress, Bytes(R.pAddress) + at, len);
        pOut->byAddress[0] = static_cast<RTS_UI8>(pOut->byAddress[0] & ~mask);
    }
    return true;
}

RTS_RESULT DecideAbsolute(RouterInstance* I, const PeerAddress& R, Decision& d) {
    const RTS_UI32 own = I->ownAddr.ulLength;
    const RTS_UI32 n = R.ulLength;
    const RTS_UI8* r = Bytes(R.pAddress);
    const RTS_UI8* o = Bytes(I->ownAddr.usWords);
    const bool beginsWithOwn = n >= own && (own == 0 || memcmp(r, o, own * 2) == 0);
    if (n == own && beginsWithOwn) {
        d.kind = Kind::Local;
        return ERR_OK;
    }
    if (n == own && I->mainNet.info.ulAddressBits > 1 && TailAllOnes(r, n * 2, I->mainNet.info.ulAddressBits)) {
        d.kind = Kind::Local;  // broadcast onto our main net: it ends here
        return ERR_OK;
    }
    if (n == 0) {
        d.kind = Kind::Broadcast;
        return ERR_OK;
    }
    if (n > own && beginsWithOwn) {
        const RTS_I32 k = r[own * 2] >> 4;
        if (k >= g.iParallelOffset) {
            RouterInstance* J = InstanceAt(k - g.iParallelOffset);
            if (J == nullptr) return ERR_ROUTER_NO_ROUTE;
            if (J->mainNet.info.addrOwn.ulLength > MAX_BLKDRV_ADDRESS_LEN || own >= MAX_NODEADDR_LEN) return ERR_NO_BUFFER;
            d.kind = Kind::Parallel;
            d.J = J;
            return ERR_OK;
        }
        if (static_cast<RTS_UI32>(k) >= I->ulNumSubnets) return ERR_ROUTER_NO_ROUTE;
        NetworkInterface* S = &I->pSubnets[k];
        if (!S->bActive) return ERR_ROUTER_NO_ROUTE;
        if (S->info.addrOwn.ulLength > MAX_BLKDRV_ADDRESS_LEN) return ERR_NO_BUFFER;
        if (n < own + S->ulAddressWords) return ERR_ROUTER_NO_ROUTE;
        if (!CutBlkAddr(R, static_cast<RTS_I32>(own * 2) + S->iByteOffset, S->info.addrOwn.ulLength, S->byMask,
                        &d.target)) {
            return ERR_ROUTER_NO_ROUTE;
        }
        d.kind = Kind::Interface;
        d.T = S;
        return ERR_OK;
    }
    // Not below us: up to the parent, or to a station of our main net.
    NetworkInterface* M = &I->mainNet;
    if (!M->bActive) return ERR_ROUTER_NO_ROUTE;
    d.kind = Kind::Interface;
    d.T = M;
    if (HasParent(I)) {
        if (I->parentBlkAddr.ulLength > MAX_BLKDRV_ADDRESS_LEN) return ERR_NO_BUFFER;
        d.target = I->parentBlkAddr;
        return ERR_OK;
    }
    if (M->info.addrOwn.ulLength > MAX_BLKDRV_ADDRESS_LEN) return ERR_NO_BUFFER;
    // A receiver shorter than a main-net station address holds no block address to cut.
    if (!CutBlkAddr(R, M->iByteOffset, M->info.addrOwn.ulLength, 0, &d.target)) return ERR_ROUTER_NO_ROUTE;
    if (IsBroadcastBlkAddr(d.target, M->info.ulAddressBits)) return ERR_ROUTER_NO_ROUTE;
    return ERR_OK;
}

// p becomes the parent offset the header carries on.
RTS_RESULT DecideRelative(RouterInstance* I, NetworkInterface* A, Packet& packet, Decision& d, RTS_I32& p) {
    const PeerAddress& R = packet.receiver;
    const RTS_I32 n = static_cast<RTS_I32>(R.ulLength);
    p = R.parentOffset;
    bool becamePositive = false;
    if (A != nullptr && p < 0) {
        // A block climbing upwards must come from below.
        if (IsMainNet(I, A)) return ERR_ROUTER_NO_ROUTE;
        p += static_cast<RTS_I32>(A->ulAddressWords);
        packet.sender.parentOffset -= static_cast<RTS_I32>(A->ulAddressWords);
        becamePositive = p > 0;
    }
    if (p < 0) {
        if (!HasParent(I)) return ERR_ROUTER_NO_ROUTE;
        d.kind = Kind::Interface;
        d.T = &I->mainNet;
        d.target = I->parentBlkAddr;
        return ERR_OK;
    }
    if (becamePositive) return ERR_ROUTER_NO_ROUTE;
    if (p == n) {
        d.kind = Kind::Local;
        return ERR_OK;
    }
    if (p > n) return ERR_ROUTER_NO_ROUTE;
    const RTS_UI32 j = Bytes(R.pAddress)[p * 2] >> 4;
    if (j >= I->ulNumSubnets) return ERR_ROUTER_NO_ROUTE;
    NetworkInterface* S = &I->pSubnets[j];
    if (!S->bActive || n < p + static_cast<RTS_I32>(S->ulAddressWords)) return ERR_ROUTER_NO_ROUTE;
    if (!CutBlkAddr(R, p * 2 + S->iByteOffset, S->info.addrOwn.ulLength, S->byMask, &d.target)) {
        return ERR_ROUTER_NO_ROUTE;
    }
    p += static_cast<RTS_I32>(S->ulAddressWords);
    // Only the last station of the path may be addressed as "everyone".
    if (p < n && IsBroadcastBlkAddr(d.target, S->info.ulAddressBits)) return ERR_ROUTER_NO_ROUTE;
    d.kind = Kind::Interface;
    d.T = S;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// The station behind a peer address

// Where a block for the peer would go from I: delivered here, onto an interface of I or of the
// parallel instance the address leads into (followed as often as there are instances), or
// nowhere (ERR_ROUTER_NO_ROUTE).
RTS_RESULT RouteOf(RouterInstance* I, const PeerAddress& peer, RTS_I32 hops, Decision* pd) {
    RTS_RESULT result = ERR_ROUTER_NO_ROUTE;
    if (peer.addressType == ADDRTYPE_ABSOLUTE) {
        result = DecideAbsolute(I, peer, *pd);
    } else if (peer.addressType == ADDRTYPE_RELATIVE) {
        Packet packet{};
        packet.receiver = peer;
        RTS_I32 p = 0;
        result = DecideRelative(I, nullptr, packet, *pd, p);
    }
    if (result != ERR_OK) return ERR_ROUTER_NO_ROUTE;
    if (pd->kind == Kind::Parallel) {
        // J's view of the address, as the rewrite of a unicast gives it.
        const bool extraJ = NeedsExtraWord(pd->J);
        const RTS_UI32 skip = I->ownAddr.ulLength + (extraJ ? 1 : 0);
        if (hops <= 0 || peer.ulLength < skip) return ERR_ROUTER_NO_ROUTE;
        RTS_UI16 words[MAX_NODEADDR_LEN] = {};
        const RTS_UI32 n = peer.ulLength - skip;
        memcpy(words, peer.pAddress + skip, n * sizeof(RTS_UI16));
        if (!extraJ && n > 0) Bytes(words)[0] &= 0x0F;
        RouterInstance* J = pd->J;
        return RouteOf(J, PeerAddress{ADDRTYPE_ABSOLUTE, 0, n, words}, hops - 1, pd);
    }
    // Every station at once is no one to route to.
    return pd->kind == Kind::Broadcast ? ERR_ROUTER_NO_ROUTE : ERR_OK;
}

// The interface and block address a block for the peer would leave through from I: a station
// of one of I's nets (or of a parallel instance's) or a parent.
RTS_RESULT NextHopOf(RouterInstance* I, const PeerAddress& peer, NetworkInterface** ppT, BlkDrvAddress* pTarget) {
    Decision d;
    if (RouteOf(I, peer, g.iMaxRouters, &d) != ERR_OK || d.kind != Kind::Interface) return ERR_ROUTER_NO_ROUTE;
    *ppT = d.T;
    *pTarget = d.target;
    return ERR_OK;
}

// The interface and block address of the station behind the peer, when that is a station of
// one of I's own nets (also through a parallel instance).
RTS_RESULT StationOf(RouterInstance* I, const PeerAddress& peer, NetworkInterface** ppT, BlkDrvAddress* pStation) {
    NetworkInterface* T = nullptr;
    BlkDrvAddress target{};
    if (NextHopOf(I, peer, &T, &target) != ERR_OK) return ERR_ROUTER_NO_ROUTE;
    // A main net with a parent leads only to the parent, which knows the way on.
    const RouterInstance* owner = OwnerOf(T);
    if (owner == nullptr || (IsMainNet(owner, T) && HasParent(owner))) return ERR_ROUTER_NO_ROUTE;
    if (IsBroadcastBlkAddr(target, T->info.ulAddressBits)) return ERR_ROUTER_NO_ROUTE;
    *ppT = T;
    *pStation = target;
    return ERR_OK;
}

// A channel block is taken in only from where an answer to its sender would go: through the
// interface it arrived on, to the station that sent it. The block driver vouches for that
// station (the TCP connection, the datagram's source); the sender address in the block is the
// peer's own word, and a peer that varied it would pass for any number of stations, each with
// its share of the channels, while the answers went to hosts that never asked.
bool ComesFromItsSender(RouterInstance* I, const NetworkInterface* A, const Packet& packet) {
    NetworkInterface* T = nullptr;
    BlkDrvAddress target{};
    if (NextHopOf(I, packet.sender, &T, &target) != ERR_OK || T != A) return false;
    const BlkDrvAddress& from = packet.senderBlk;
    return target.ulLength == from.ulLength && target.ulLength <= MAX_BLKDRV_ADDRESS_LEN &&
           memcmp(target.byAddress, from.byAddress, target.ulLength) == 0;
}

// A station's block address without the bits that select one program on its host.
BlkDrvAddress HostPart(const NetworkInterface* T, BlkDrvAddress a) {
    if (T->info.BlkDrvType == BLKDRV_TYPE_TCP && a.ulLength >= 2) {
        // The port (2 bytes) in front of the IPv4 address.
        a.byAddress[0] = 0;
        a.byAddress[1] = 0;
    } else if (T->info.BlkDrvType == BLKDRV_TYPE_UDP && T->info.ulAddressBits >= 2) {
        // The two bits above the host bits are the port index.
        for (RTS_UI32 bit : {T->info.ulAddressBits - 1, T->info.ulAddressBits - 2}) {
            if (bit / 8 < a.ulLength) a.byAddress[a.ulLength - 1 - bit / 8] &= static_cast<RTS_UI8>(~(1u << (bit % 8)));
        }
    }
    return a;
}

// The IPv4 address (host order) of a station of T, 0 where T cannot tell it: a TCP station's
// address holds it behind the port; a UDP station's holds the host bits below the port index,
// and the rest is the interface's own network.
RTS_UI32 IpAddressOf(const NetworkInterface* T, const BlkDrvAddress& station) {
    if (station.ulLength > MAX_BLKDRV_ADDRESS_LEN) return 0;
    RTS_UI64 value = 0;
    for (RTS_UI32 i = 0; i < station.ulLength; ++i) value = (value << 8) | station.byAddress[i];
    if (T->info.BlkDrvType == BLKDRV_TYPE_TCP) {
        return station.ulLength == 6 ? static_cast<RTS_UI32>(value) : 0;
    }
    if (T->info.BlkDrvType != BLKDRV_TYPE_UDP || T->info.ulAddressBits < 2 || T->info.ulAddressBits > 34) return 0;
    const RTS_UI32 hostBits = T->info.ulAddressBits - 2;
    const RTS_UI32 hostMask = hostBits >= 32 ? 0xFFFFFFFFu : (1u << hostBits) - 1u;
    if (hostMask != 0xFFFFFFFFu && T->info.ulIpAddress == 0) return 0;
    return (T->info.ulIpAddress & ~hostMask) | (static_cast<RTS_UI32>(value) & hostMask);
}

// ---------------------------------------------------------------------------------------------
// Loop detection

bool HasPacketId(const Packet& packet) { return (packet.pBlock[1] & 7) >= 4; }
RTS_UI16 PacketIdOf(const Packet& packet) {
    return static_cast<RTS_UI16>((packet.pBlock[6] << 8) | packet.pBlock[7]);
}

RTS_RESULT LoopCheck(RTS_UI16 id, RTS_UI32 now) {
    RTS_I32 lastFree = -1;
    RTS_I32 oldest = -1;
    RTS_UI32 oldestAge = 0;
    bool seen = false;
    for (RTS_UI32 i = 0; i < kLoopEntries; ++i) {
        LoopEntry& e = g.loop[i];
        if (e.usPacketId != 0 && now - e.ulTime > kLoopLifetimeMs) e.usPacketId = 0;
        if (e.usPacketId == 0) {
            lastFree = static_cast<RTS_I32>(i);
            continue;
        }
        const RTS_UI32 age = now - e.ulTime;
        if (oldest < 0 || age > oldestAge) {
            oldest = static_cast<RTS_I32>(i);
            oldestAge = age;
        }
        if (e.usPacketId == id) seen = true;
    }
    if (seen) return ERR_DUPLICATE;
    LoopEntry& slot = g.loop[lastFree >= 0 ? lastFree : oldest];
    slot.usPacketId = id;
    slot.ulTime = now;
    return ERR_OK;
}

void LoopForget(RTS_UI16 id) {
    for (LoopEntry& e : g.loop) {
        if (e.usPacketId == id) e.usPacketId = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Local delivery

RTS_RESULT Deliver(RouterInstance* I, NetworkInterface* A, Packet& packet, DataUnit payload) {
    const RTS_UI8 protocol = packet.pBlock[3];
    const RTS_UI8 messageId = packet.pBlock[4];
    // Sender info: a word and two padding bytes in front of the payload. No writer of this
    // system sets the flag; the layout keeps the payload aligned as it was.
    RTS_UI16 senderInfo = 0;
    if (packet.pBlock[2] & 0x20) {
        if (payload.ulCount >= 4) {
            senderInfo = static_cast<RTS_UI16>((payload.pData[0] << 8) | payload.pData[1]);
            payload.pData += 4;
            payload.ulCount -= 4;
        } else {
            senderInfo = 1;
            payload.pData += payload.ulCount;
            payload.ulCount = 0;
        }
    }
    const NetworkInterfaceHandle hArrival = A != nullptr ? A->hHandle : NETWORKINTERFACE_INVALID;
    switch (protocol) {
        case RPROT_ADDRESS_REQUEST:
        case RPROT_ADDRESS_NOTIFICATION: {
            // Only a block that arrived on one of this instance's own nets concerns its addresses.
            if (A == nullptr || OwnerOf(A) != I) return ERR_OK;
            const RTS_RESULT result =
                AddressServiceReceive(I, A, packet.senderBlk, IsMainNet(I, A), protocol, payload);
            if (result == ERR_NO_BUFFER) {
                // The answer could not leave: the next comm cycle sends it.
                const RTS_UI32 now = SysTimeGetMs();
                A->ulLastAddressUpdate = now - A->ulAddressUpdateInterval - 1;
                g.ulLastAddressUpdate = now - (kAddressUpdatePeriodMs + 1);
            }
            return result == ERR_PACKET_UNHANDLED ? ERR_PACKET_UNHANDLED : ERR_OK;
        }
        case RPROT_NAMESERVICE_SERVER:
            return NSServerHandleData(I, hArrival, protocol, messageId, packet.sender, packet.receiver, payload, senderInfo);
        case RPROT_NAMESERVICE_CLIENT:
            return NSClientHandleData(I, hArrival, protocol, messageId, packet.sender, packet.receiver, payload, senderInfo);
        case RPROT_CHANNEL: {
            if (A != nullptr && !ComesFromItsSender(I, A, packet)) {
                const BlockSubject subject(packet);
                LogAddRepeating(STD_LOGGER, subject.bytes, subject.size, CMPID_CmpRouter, LOG_DEBUG, ERR_ROUTER_NO_ROUTE, 0,
                                "Channel block dropped: its sender address does not lead back to the station it came "
                                "from");
                return ERR_ROUTER_NO_ROUTE;
            }
            // The channel layer takes its own lock first and then sends through us.
            Unlock unlock;
            return ChannelMgrHandleData(I, hArrival, protocol, messageId, packet.sender, packet.receiver, payload,
                                        senderInfo);
        }
        default:
            if (protocol <= ROUTER_MAX_PROTOCOL_ID && g.bAnyHandler && g.handlers[protocol] != nullptr) {
                return g.handlers[protocol](I, protocol, packet.sender, packet.receiver, payload, messageId, senderInfo);
            }
            return ERR_PACKET_UNHANDLED;
    }
}

void SendToSubnets(RouterInstance* J, NetworkInterface* A, RTS_UI8* pBlock, RTS_UI32 ulSize) {
    for (RTS_UI32 m = 0; m < J->ulNumSubnets; ++m) {
        NetworkInterface* S = &J->pSubnets[m];
        if (S->bActive && S != A) SendOnInterface(S, kBroadcast, pBlock, ulSize, true);
    }
}

void Broadcast(RouterInstance* I, NetworkInterface* A, Packet& packet, DataUnit payload, bool forward) {
    const bool tracked = HasPacketId(packet) && g.iEnableLoopDetection != 0;
    if (tracked && LoopCheck(PacketIdOf(packet), SysTimeGetMs()) == ERR_DUPLICATE) return;
    if (forward) {
        SendToSubnets(I, A, packet.pBlock, packet.ulSize);
        if (I->mainNet.bActive && &I->mainNet != A) {
            SendOnInterface(&I->mainNet, kBroadcast, packet.pBlock, packet.ulSize, true);
        }
    }
    // Channel traffic is point to point: a broadcast of it is carried on but never taken in.
    if (packet.pBlock[3] != RPROT_CHANNEL) {
        const RTS_RESULT result = Deliver(I, A, packet, payload);
        if (tracked && result != ERR_OK && result != ERR_PACKET_INVALID && result != ERR_PACKET_UNHANDLED &&
            result != ERR_PACKET_VERSION) {
            // Let a later copy try again.
            LoopForget(PacketIdOf(packet));
        }
    }
    const bool parallel = g.iEnableParallelRouting == 1 || (g.iEnableParallelRouting == 2 && A == nullptr);
    if (!forward || !parallel) return;
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        RouterInstance* J = &g.pInstances[n];
        if (J == I || !(n < g.iConfigured || J->mainNet.bActive)) continue;
        RTS_UI8 copy[kMaxBlock];
        RTS_UI32 size = 0;
        if (RewriteBroadcast(I, J, packet, copy, &size) != ERR_OK) continue;
        if (J->mainNet.bActive) SendOnInterface(&J->mainNet, kBroadcast, copy, size, true);
        SendToSubnets(J, A, copy, size);
    }
}

// ---------------------------------------------------------------------------------------------
// Send queue

RTS_RESULT Enqueue(NetworkInterface* T, const BlkDrvAddress& target, const RTS_UI8* pBlock, RTS_UI32 ulSize) {
    if (T->ulQueued >= kQueuePerInterface || ulSize > kMaxBlock || T->hQueue == RTS_INVALID_HANDLE) return ERR_NO_BUFFER;
    auto* q = static_cast<QueuedBlock*>(MemPoolGetBlock(g.hQueuePool, nullptr));
    if (q == nullptr) return ERR_NO_BUFFER;
    q->receiver = target;
    q->ulQueuedAt = SysTimeGetMs();
    q->ulSize = ulSize;
    memcpy(q->data, pBlock, ulSize);
    MemPoolAppendUsedBlockToPool(q, T->hQueue);
    ++T->ulQueued;
    return ERR_OK;
}

void RemoveQueued(NetworkInterface* T, QueuedBlock* q) {
    MemPoolRemoveUsedBlockFromPool(q, T->hQueue);
    MemPoolPutBlock(q);
    --T->ulQueued;
}

void ResendInterface(NetworkInterface* T, RTS_UI32 now) {
    bool removed = true;
    while (removed && T->ulQueued > 0) {
        removed = false;
        // A block that leaves restarts the walk; one refused again stays and the walk goes on.
        for (auto* q = static_cast<QueuedBlock*>(MemPoolGetFirstBlock(T->hQueue, nullptr)); q != nullptr;
             q = static_cast<QueuedBlock*>(MemPoolGetNextBlock(T->hQueue, q, nullptr))) {
            bool drop = !T->bActive || T->info.pfSend == nullptr;
            if (!drop) drop = T->info.pfSend(T->info.hInterface, q->receiver, DataUnit{q->data, q->ulSize}) == ERR_OK;
            if (!drop) drop = now - q->ulQueuedAt > kQueueMaxAgeMs;
            if (drop) {
                RemoveQueued(T, q);
                removed = true;
                break;
            }
        }
    }
}

}  // namespace

void ResetLoopTable(RTS_UI32 now) {
    for (LoopEntry& e : g.loop) e = LoopEntry{0, now - (kLoopLifetimeMs + 1)};
}

RTS_RESULT SendOnInterface(NetworkInterface* T, const BlkDrvAddress& target, RTS_UI8* pBlock, RTS_UI32 ulSize,
                           bool bQueue) {
    if (T == nullptr || !T->bActive) return ERR_ROUTER_NO_ROUTE;
    // Keep the order: nothing overtakes blocks already waiting.
    if (bQueue && T->ulQueued > 0) return Enqueue(T, target, pBlock, ulSize);
    if (T->info.pfSend == nullptr) return ERR_ROUTER_NO_ROUTE;
    const RTS_RESULT result = T->info.pfSend(T->info.hInterface, target, DataUnit{pBlock, ulSize});
    if (result == ERR_NO_BUFFER && bQueue) return Enqueue(T, target, pBlock, ulSize);
    return result;
}

void DiscardQueue(NetworkInterface* T) {
    if (T->hQueue == RTS_INVALID_HANDLE || T->hQueue == nullptr) return;
    while (auto* q = static_cast<QueuedBlock*>(MemPoolGetFirstBlock(T->hQueue, nullptr))) RemoveQueued(T, q);
    T->ulQueued = 0;
}

void ResendQueued() {
    const RTS_UI32 now = SysTimeGetMs();
    for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
        RouterInstance& I = g.pInstances[n];
        if (I.mainNet.ulQueued > 0) ResendInterface(&I.mainNet, now);
        for (RTS_UI32 m = 0; m < I.ulNumSubnets; ++m) {
            if (I.pSubnets[m].ulQueued > 0) ResendInterface(&I.pSubnets[m], now);
        }
    }
}

RTS_RESULT Route(RouterInstance* I, NetworkInterface* A, Packet& packet, bool bQueue) {
    Decision d;
    RTS_RESULT result;
    if (packet.receiver.addressType == ADDRTYPE_ABSOLUTE) {
        result = DecideAbsolute(I, packet.receiver, d);
    } else if (packet.receiver.addressType == ADDRTYPE_RELATIVE) {
        RTS_I32 p = 0;
        result = DecideRelative(I, A, packet, d, p);
        const RTS_I32 written = p - packet.iTrimmedWords;
        packet.pBlock[1] = static_cast<RTS_UI8>((packet.pBlock[1] & 7) | ((written & 0x1F) << 3));
    } else {
        const BlockSubject subject(packet);
        LogAddRepeating(STD_LOGGER, subject.bytes, subject.size, CMPID_CmpRouter, LOG_DEBUG, ERR_OK, 2,
                        "Invalid addressType <type>%d</type>", static_cast<int>(packet.receiver.addressType));
        return ERR_FAILED;
    }
    if (result != ERR_OK) return result;

    bool forward = true;
    if (packet.receiver.addressType == ADDRTYPE_ABSOLUTE) {
        RTS_UI8 hops = packet.pBlock[1] >> 3;
        if (hops != 0) {
            --hops;
            packet.pBlock[1] = static_cast<RTS_UI8>((packet.pBlock[1] & 7) | (hops << 3));
        }
        forward = hops > 0;
    }
    // Address requests and notifications concern the one link they are sent on: carried on, a
    // station's notification would reach our children under our own block address, and they
    // would take the parent address it names.
    const RTS_UI8 protocol = packet.pBlock[3];
    if (A != nullptr && (protocol == RPROT_ADDRESS_REQUEST || protocol == RPROT_ADDRESS_NOTIFICATION)) forward = false;
    DataUnit payload{packet.pBlock + packet.ulHeaderLength, packet.ulSize - packet.ulHeaderLength};

    switch (d.kind) {
        case Kind::Local:
            return Deliver(I, A, packet, payload);
        case Kind::Broadcast:
            Broadcast(I, A, packet, payload, forward);
            return ERR_OK;
        case Kind::Parallel: {
            if (!forward) return ERR_OK;
            // The rewritten block may be longer than the received one: it gets a buffer of its own.
            RTS_UI8 rewritten[kMaxBlock];
            Packet copy = packet;
            if (RewriteUnicast(I, d.J, copy, rewritten) != ERR_OK) return ERR_ROUTER_NO_ROUTE;
            return Route(d.J, A, copy, bQueue);
        }
        case Kind::Interface:
        default: {
            if (!forward) return ERR_OK;
            NetworkInterface* T = d.T;
            if ((protocol == RPROT_NAMESERVICE_CLIENT || protocol == RPROT_CHANNEL) && T->info.BlkDrvType != 2 &&
                T->info.BlkDrvType != 3 && IsBroadcastBlkAddr(d.target, T->info.ulAddressBits)) {
                return ERR_ROUTER_NO_ROUTE;
            }
            // Never back onto the main net a block came from; a subnet may get it back.
            if (!T->bActive || (IsMainNet(OwnerOf(T), T) && T == A)) return ERR_ROUTER_NO_ROUTE;
            return SendOnInterface(T, d.target, packet.pBlock, packet.ulSize, bQueue);
        }
    }
}

}  // namespace router

using namespace router;

RTS_RESULT RouterHandleData(NetworkInterfaceHandle hInterface, BlkDrvAddress sender, DataUnit block) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (block.pData == nullptr || sender.ulLength > MAX_BLKDRV_ADDRESS_LEN) return ERR_PARAMETER;
    // No block is longer: a larger one could not be forwarded into any driver's frame.
    if (block.ulCount > kMaxBlock) {
        LogAddRepeating(STD_LOGGER, sender.byAddress, BlkLength(sender), CMPID_CmpRouter, LOG_DEBUG, ERR_MSGSIZE, 0,
                        "Received block of <size>%u</size> bytes dropped, longer than 512 bytes", block.ulCount);
        return ERR_MSGSIZE;
    }
    Lock lock;
    NetworkInterface* A = InterfaceFromHandle(hInterface);
    if (A == nullptr) return ERR_OK;
    Packet packet{};
    packet.pBlock = block.pData;
    packet.ulSize = block.ulCount;
    if (RouterGetBlkAddresses(block.pData, block.ulCount, &packet.receiver, &packet.sender, &packet.ulHeaderLength) !=
        ERR_OK) {
        return ERR_OK;
    }
    packet.senderBlk = sender;
    return Route(OwnerOf(A), A, packet, true);
}

RTS_RESULT RouterSend2(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8 byProtocolId, RTS_UI8 byMessageId,
                       RTS_UI8 byPriority, DataUnit payload, RTS_I32 bQueue) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, false);
    if (I == nullptr || (payload.ulCount > 0 && payload.pData == nullptr)) return ERR_PARAMETER;
    RTS_UI8 block[kMaxBlock];
    Packet packet{};
    packet.pBlock = block;
    if (receiver.addressType == ADDRTYPE_ABSOLUTE && receiver.ulLength == 0) {
        if (byProtocolId != RPROT_NAMESERVICE_SERVER) return ERR_PARAMETER;
        WriteHeader8(I, byProtocolId, byMessageId, byPriority, block, &packet);
    } else {
        const RTS_RESULT result = WriteHeader6(I, receiver, byProtocolId, byMessageId, byPriority, block, &packet);
        if (result != ERR_OK) return result;
    }
    if (payload.ulCount > kMaxBlock - packet.ulHeaderLength) return ERR_MSGSIZE;
    if (payload.ulCount > 0) memcpy(block + packet.ulHeaderLength, payload.pData, payload.ulCount);
    packet.ulSize = packet.ulHeaderLength + payload.ulCount;
    packet.receiver = receiver;
    return Route(I, nullptr, packet, bQueue != 0);
}

RTS_RESULT RouterSend(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8 byProtocolId, RTS_UI8 byMessageId,
                      RTS_UI8 byPriority, DataUnit payload) {
    return RouterSend2(hRouter, receiver, byProtocolId, byMessageId, byPriority, payload, 0);
}

RTS_RESULT RouterRegisterProtocolHandler(RTS_UI32 ulProtocolId, RouterProtocolHandler pfHandler) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (g.bRegistrationClosed) return ERR_TIMEOUT;
    if (ulProtocolId > ROUTER_MAX_PROTOCOL_ID || ulProtocolId == RPROT_ADDRESS_REQUEST ||
        ulProtocolId == RPROT_ADDRESS_NOTIFICATION || ulProtocolId == RPROT_NAMESERVICE_SERVER ||
        ulProtocolId == RPROT_NAMESERVICE_CLIENT || ulProtocolId == RPROT_CHANNEL || pfHandler == nullptr) {
        return ERR_PARAMETER;
    }
    Lock lock;
    if (g.handlers[ulProtocolId] != nullptr) return ERR_PARAMETER;
    g.handlers[ulProtocolId] = pfHandler;
    g.bAnyHandler = true;
    return ERR_OK;
}

RTS_RESULT RouterGetMaxMessageSize(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI16* pusMaxSize) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pusMaxSize == nullptr) return ERR_PARAMETER;
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, true);
    if (I == nullptr) return ERR_PARAMETER;
    const RTS_I32 own = static_cast<RTS_I32>(I->ownAddr.ulLength);
    const RTS_I32 n = static_cast<RTS_I32>(receiver.ulLength);
    const bool relative = receiver.addressType == ADDRTYPE_RELATIVE;
    RTS_I32 header = 6 + 2 * n + (relative ? -2 * receiver.parentOffset : 2 * own);
    header = static_cast<RTS_I32>(RoundUp4(static_cast<RTS_UI32>(header < 0 ? 0 : header)));
    RTS_I32 limit = static_cast<RTS_I32>(kMaxBlock);
    const bool explicitHandle = hRouter != nullptr && hRouter != RTS_INVALID_HANDLE;
    if (relative && own + receiver.parentOffset + n > static_cast<RTS_I32>(MAX_NODEADDR_LEN) && explicitHandle) {
        limit = 0;
    }
    if (limit > header) {
        *pusMaxSize = static_cast<RTS_UI16>(limit - header);
        return ERR_OK;
    }
    *pusMaxSize = 0;
    return ERR_MSGSIZE;
}

RTS_RESULT RouterGetMaxMessageSizeByAddressLength(RTS_HANDLE /*hRouter*/, RTS_UI16 usAddressLength,
                                                  RTS_UI16* pusMaxSize) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pusMaxSize == nullptr) return ERR_PARAMETER;
    const RTS_I32 size = static_cast<RTS_I32>(kMaxBlock) - static_cast<RTS_I32>(RoundUp4(6u + 2u * usAddressLength));
    if (size <= 0) {
        *pusMaxSize = 0;
        return ERR_MSGSIZE;
    }
    *pusMaxSize = static_cast<RTS_UI16>(size);
    return ERR_OK;
}

RTS_RESULT RouterGetMaxAddressSize(RTS_HANDLE hRouter, PeerAddress receiver, RTS_UI8* pbyMaxSize) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pbyMaxSize == nullptr) return ERR_PARAMETER;
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, true);
    if (I == nullptr) return ERR_PARAMETER;
    const RTS_UI32 size = I->ownAddr.ulLength + receiver.ulLength;
    *pbyMaxSize = static_cast<RTS_UI8>(size);
    return size < 2 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT RouterGetPeerHost(RTS_HANDLE hRouter, PeerAddress peer, RouterPeerHost* pHost) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pHost == nullptr || peer.ulLength > MAX_NODEADDR_LEN || (peer.ulLength > 0 && peer.pAddress == nullptr)) {
        return ERR_PARAMETER;
    }
    *pHost = RouterPeerHost{NETWORKINTERFACE_INVALID, BlkDrvAddress{}, 0};
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, true);
    if (I == nullptr) return ERR_PARAMETER;
    NetworkInterface* T = nullptr;
    BlkDrvAddress station{};
    const RTS_RESULT result = StationOf(I, peer, &T, &station);
    if (result != ERR_OK) return result;
    *pHost = RouterPeerHost{T->hHandle, HostPart(T, station), IpAddressOf(T, station)};
    return ERR_OK;
}

RTS_RESULT RouterIsOwnAddress(RTS_HANDLE hRouter, PeerAddress peer) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (peer.ulLength > MAX_NODEADDR_LEN || (peer.ulLength > 0 && peer.pAddress == nullptr)) return ERR_PARAMETER;
    Lock lock;
    RouterInstance* I = InstanceFromHandle(hRouter, true);
    if (I == nullptr) return ERR_PARAMETER;
    Decision d;
    return RouteOf(I, peer, g.iMaxRouters, &d) == ERR_OK && d.kind == Kind::Local ? ERR_OK : ERR_FAILED;
}
