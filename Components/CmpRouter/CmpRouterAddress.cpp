// The router's address services: address requests (protocol 1) on main nets, address
// notifications (protocol 2) on subnets, learning the own address from a parent's
// notification, and the node address of a station from its block address.
#include "CmpRouterInternal.h"

#include "CmpLogItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstdio>

namespace router {

namespace {

// Caps each of the two lists in PeriodicAddressUpdate, which live on the stack. Interfaces beyond
// the cap keep their old timestamp and so stay due for a later run.
constexpr RTS_UI32 kMaxDuePerRun = 15;
constexpr RTS_UI32 kMaxPrefixBits = 32;  // the notification carries a 4-byte prefix

// Sends protocol 1 or 2 on one interface: on a main net as a broadcast with hop count 1, on a
// subnet to the subnet's broadcast address below this instance.
RTS_RESULT SendService(RouterInstance* I, NetworkInterface* T, RTS_UI8 protocol, const RTS_UI8* pData, RTS_UI32 ulSize) {
    RTS_UI8 words[2 * MAX_NODEADDR_LEN];
    PeerAddress receiver{};
    {
        Lock lock;
        if (T == nullptr || !T->bActive || pData == nullptr ||
            (protocol != RPROT_ADDRESS_REQUEST && protocol != RPROT_ADDRESS_NOTIFICATION)) {
            return ERR_PARAMETER;
        }
        if (IsMainNet(I, T)) {
            RTS_UI8 block[kMaxBlock];
            Packet packet{};
            const PeerAddress none{ADDRTYPE_ABSOLUTE, 0, 0, nullptr};
            RTS_RESULT result = WriteHeader6(I, none, protocol, 0, 1, block, &packet);
            if (result != ERR_OK) return result;
            if (ulSize > kMaxBlock - packet.ulHeaderLength) return ERR_MSGSIZE;
            memcpy(block + packet.ulHeaderLength, pData, ulSize);
            // The upper five bits hold the hop count and the lower three the fixed header length
            // in 16-bit words, here 3, so the byte becomes 0x0B. WriteHeader6 writes its own start
            // value, so this has to come after it.
            block[1] = static_cast<RTS_UI8>((1 << 3) | (block[1] & 7));  // one hop: our main net only
            const BlkDrvAddress broadcast{};
            return SendOnInterface(T, broadcast, block, packet.ulHeaderLength + ulSize, false);
        }
        const RTS_UI32 nw = T->ulAddressWords;
        if (nw > MAX_NODEADDR_LEN) return ERR_PARAMETER;
        // All bytes start as ones, so the station part already is the broadcast address and only
        // the bytes up to the offset need changing. With subnet index 2, an 8-bit net gives 20 FF
        // (offset 1, mask 0) and a 12-bit net held in two bytes gives 2F FF (offset 0, mask 0xF0).
        memset(words, 0xFF, sizeof(words));
        const RTS_I32 offset = T->iByteOffset;
        // Positions outside the 4-byte prefix read as 0, since nothing ties the offset to the
        // prefix length. A block address longer than its words even makes the offset negative;
        // then no prefix byte is written at all.
        auto prefixAt = [T](RTS_I32 i) -> RTS_UI8 { return i >= 0 && i < 4 ? T->prefix[i] : 0; };
        for (RTS_I32 i = 0; i < offset && i < static_cast<RTS_I32>(nw * 2); ++i) words[i] = prefixAt(i);
        if (offset >= 0 && offset < static_cast<RTS_I32>(nw * 2)) {
            words[offset] = static_cast<RTS_UI8>(static_cast<RTS_UI8>(~T->byMask) | (prefixAt(offset) & T->byMask));
        }
        // The receiver points into words, which is therefore declared outside the locked block and
        // lives until RouterSend2 has returned.
        receiver = PeerAddress{ADDRTYPE_RELATIVE, 0, nw, reinterpret_cast<RTS_UI16*>(words)};
    }
    return RouterSend2(I, receiver, protocol, 0, 1, DataUnit{const_cast<RTS_UI8*>(pData), ulSize}, 0);
}

}  // namespace

// With a parent, the count is the one from its last notification. Without one it is what the own
// address leaves unused: one word on an 8-bit main net gives 16 - 8 = 8. The signed 64-bit
// difference lets a result below zero, as with an empty own address, end as 0.
RTS_UI32 FreeBitsOf(const RouterInstance* I) {
    if (HasParent(I)) return I->ulFreeBits;
    const RTS_I64 bits = 16 * static_cast<RTS_I64>(I->ownAddr.ulLength) - I->mainNet.info.ulAddressBits;
    return bits < 0 ? 0 : static_cast<RTS_UI32>(bits);
}

RTS_RESULT SendAddressRequest(RouterInstance* I) {
    // SendService refuses a null pointer even for an empty payload, so a dummy byte supplies the
    // pointer while the size stays 0.
    static const RTS_UI8 empty[1] = {0};
    return SendService(I, &I->mainNet, RPROT_ADDRESS_REQUEST, empty, 0);
}

// Fills the record that AddressServiceReceive reads at the other end, so the offsets in both must
// change together. It is built under the lock and sent after the release, as SendService takes the
// lock for itself.
RTS_RESULT SendAddressNotification(RouterInstance* I, NetworkInterface* subnet) {
    RTS_UI8 n[kNotificationSize] = {};
    {
        Lock lock;
        const RTS_UI32 own = std::min<RTS_UI32>(I->ownAddr.ulLength, MAX_NODEADDR_LEN);
        n[0] = 1;
        n[1] = 1;
        n[2] = 4;
        n[3] = static_cast<RTS_UI8>(own);
        memcpy(n + 4, I->ownAddr.usWords, own * 2);
        n[34] = subnet->prefix[0];
        // Registration puts the subnet index into the upper four bits of prefix[0], so four bits
        // in one byte are all there is to send: index 2 goes out as 0x20.
        n[38] = 4;
        n[39] = static_cast<RTS_UI8>(FreeBitsOf(I));
    }
    return SendService(I, subnet, RPROT_ADDRESS_NOTIFICATION, n, sizeof(n));
}

// Builds the own address as parent address, subnet prefix and own block address, in that order.
// The result is worked out in local variables first, and a malformed notification leaves with
// ERR_OK before the instance is changed.
RTS_RESULT AddressServiceReceive(RouterInstance* I, NetworkInterface* A, const BlkDrvAddress& senderBlk,
                                 bool bFromMainNet, RTS_UI8 protocol, DataUnit payload) {
    if (protocol == RPROT_ADDRESS_REQUEST) {
        // Stations below us ask; a request on our main net is for our parent.
        return bFromMainNet ? ERR_OK : SendAddressNotification(I, A);
    }
    if (protocol != RPROT_ADDRESS_NOTIFICATION) return ERR_PACKET_UNHANDLED;
    if (!bFromMainNet) {
        // Any station of the subnet can send these: rated per sender, as the line below.
        LogAddRepeating(STD_LOGGER, senderBlk.byAddress, std::min<RTS_UI32>(senderBlk.ulLength, MAX_BLKDRV_ADDRESS_LEN),
                        CMPID_CmpRouter, LOG_WARNING, ERR_FAILED, 7,
                        "Received an addressnotification from subnet <name>%s</name>. => Multiple parent nodes in this "
                        "subnet!",
                        A->info.szName);
        return ERR_OK;
    }
    if (A->info.BlkDrvType == BLKDRV_TYPE_TCP) {
        // A TCP net is never a subnet, so no router sends notifications there, while any host
        // may connect to it: one that did would become our parent, move our address away from
        // every other client and take their answers.
        // A TCP station's block address: the port, then the IPv4 address.
        const RTS_UI8* b = senderBlk.byAddress;
        const bool tcpForm = senderBlk.ulLength == 6;
        char ip[16] = "?";
        if (tcpForm) snprintf(ip, sizeof(ip), "%u.%u.%u.%u", b[2], b[3], b[4], b[5]);
        LogAddRepeating(STD_LOGGER, b, std::min<RTS_UI32>(senderBlk.ulLength, MAX_BLKDRV_ADDRESS_LEN), CMPID_CmpRouter,
                        LOG_WARNING, ERR_FAILED, 20,
                        "Address notification over TCP from <ipaddress>%s</ipaddress>, port <port>%u</port> refused",
                        ip, tcpForm ? (static_cast<unsigned>(b[0]) << 8) | b[1] : 0u);
        return ERR_OK;
    }
    const RTS_UI8* d = payload.pData;
    // The length check covers the fixed offsets read below, the last of them being byte 39.
    if (payload.ulCount < kNotificationSize || d == nullptr || d[0] != 1) return ERR_OK;
    const RTS_UI32 parentWords = d[3];
    const RTS_UI32 prefixBits = d[38];
    // The prefix field has 4 bytes; more prefix bits would reach past it.
    if (prefixBits > kMaxPrefixBits) return ERR_OK;
    // 64 bits keep the sum in the next line from wrapping for a huge bit count.
    const RTS_UI64 addressBits = A->info.ulAddressBits;
    // Rounds up to whole words: 4 prefix bits with 8 address bits need 27 / 16 = 1 word, with 16
    // address bits 35 / 16 = 2.
    const RTS_UI64 partWords = (prefixBits + addressBits + 15) / 16;
    // parentWords is a received byte and can be as high as 255. This bound keeps the copies into
    // own and parent inside their arrays, so it has to stay ahead of them.
    if (parentWords + partWords > MAX_NODEADDR_LEN) return ERR_OK;
    const RTS_UI32 nw = static_cast<RTS_UI32>(partWords);
    const RTS_UI32 pb = (prefixBits + 7) / 8;
    const RTS_UI32 ab = static_cast<RTS_UI32>((addressBits + 7) / 8);
    if (ab > 2 * nw || pb > 2 * nw) return ERR_OK;

    // Our block address as ab bytes, right-aligned.
    RTS_UI8 addr[2 * MAX_NODEADDR_LEN] = {};
    const BlkDrvAddress& blk = A->info.addrOwn;
    const RTS_UI32 blkLen = std::min<RTS_UI32>(blk.ulLength, MAX_BLKDRV_ADDRESS_LEN);
    if (blkLen >= ab) memcpy(addr, blk.byAddress, ab);
    else memcpy(addr + (ab - blkLen), blk.byAddress, blkLen);

    NodeAddr own{};
    memcpy(own.usWords, d + 4, parentWords * 2);
    RTS_UI8* part = Bytes(own.usWords) + parentWords * 2;
    memcpy(part, d + 34, pb);
    // With room for both, the prefix stands in front, the address at the end and zero bytes
    // between them: prefix 0x20 and the 8-bit address 0x05 give 20 05.
    if (pb + ab <= 2 * nw) {
        memcpy(part + 2 * nw - ab, addr, ab);
    } else if (pb > 0 && ab > 0) {
        // Prefix and address share a byte.
        part[pb - 1] = static_cast<RTS_UI8>(part[pb - 1] | addr[0]);
        // Rounding both parts up to bytes exceeds the words by one byte at most, so a single
        // shared byte is enough. A 4-bit prefix 0x20 and the 12-bit address 01 23 give 21 23.
        memcpy(part + pb, addr + 1, ab - 1);
    }
    own.ulLength = parentWords + nw;
    NodeAddr parent{};
    parent.ulLength = parentWords;
    memcpy(parent.usWords, d + 4, parentWords * 2);
    // Byte 39 counts only when byte 1 is set; otherwise no free bits are assumed.
    const RTS_UI32 freeBits = d[1] != 0 ? d[39] : 0;

    Lock lock;
    // Notifications repeat periodically, so only a difference is logged. The lengths are compared
    // first, which lets memcmp work on equally long addresses. A change of the free bits alone is
    // stored but not logged.
    const bool changed = !AddrEquals(own, I->ownAddr) || !AddrEquals(parent, I->parentAddr) ||
                         senderBlk.ulLength != I->parentBlkAddr.ulLength ||
                         memcmp(senderBlk.byAddress, I->parentBlkAddr.byAddress, senderBlk.ulLength) != 0;
    I->ownAddr = own;
    I->parentAddr = parent;
    I->parentBlkAddr = senderBlk;
    I->ulFreeBits = freeBits;
    if (changed) LogAddress(I);
    return ERR_OK;
}

// Works in three steps: collect what is due under the lock, send without holding it, then lock
// again to stamp what was sent.
void PeriodicAddressUpdate() {
    struct Due {
        RouterInstance* I;
        NetworkInterface* T;
        bool done;
    };
    Due mains[kMaxDuePerRun];
    Due subnets[kMaxDuePerRun];
    RTS_UI32 numMains = 0;
    RTS_UI32 numSubnets = 0;
    const RTS_UI32 now = SysTimeGetMs();
    auto due = [now](const NetworkInterface& T) {
        // The unsigned difference survives a wrap of the tick: last 0xFFFFFFF0 and now 0x10 give
        // 32 ms. An interval of 0 switches the periodic sending off.
        return T.bActive && T.ulAddressUpdateInterval != 0 && now - T.ulLastAddressUpdate > T.ulAddressUpdateInterval;
    };
    {
        Lock lock;
        if (!g.bInitialized) return;
        for (RTS_I32 n = 0; n < g.iMaxRouters; ++n) {
            RouterInstance* I = &g.pInstances[n];
            if (due(I->mainNet) && numMains < kMaxDuePerRun) mains[numMains++] = Due{I, &I->mainNet, false};
            for (RTS_UI32 m = 0; m < I->ulNumSubnets; ++m) {
                if (due(I->pSubnets[m]) && numSubnets < kMaxDuePerRun) {
                    subnets[numSubnets++] = Due{I, &I->pSubnets[m], false};
                }
            }
        }
    }
    bool busy = false;
    for (RTS_UI32 i = 0; i < numMains; ++i) {
        const RTS_RESULT result = SendAddressRequest(mains[i].I);
        // A failed send leaves the timestamp alone, so the interface stays due. Only ERR_NO_BUFFER
        // also holds back the global timestamp at the end.
        mains[i].done = result == ERR_OK;
        busy = busy || result == ERR_NO_BUFFER;
    }
    for (RTS_UI32 i = 0; i < numSubnets; ++i) {
        const RTS_RESULT result = SendAddressNotification(subnets[i].I, subnets[i].T);
        subnets[i].done = result == ERR_OK;
        busy = busy || result == ERR_NO_BUFFER;
    }
    Lock lock;
    for (RTS_UI32 i = 0; i < numMains; ++i) {
        // The interface may have been unregistered while the lock was released, so bActive is
        // tested again.
        if (mains[i].done && mains[i].T->bActive) mains[i].T->ulLastAddressUpdate = now;
    }
    for (RTS_UI32 i = 0; i < numSubnets; ++i) {
        if (subnets[i].done && subnets[i].T->bActive) subnets[i].T->ulLastAddressUpdate = now;
    }
    // A busy driver gets another chance in the next comm cycle.
    if (!busy) g.ulLastAddressUpdate = now;
}

}  // namespace router

using namespace router;

RTS_RESULT RouterCalculateNodeAddr(RTS_UI16 usBlkDrvType, RTS_UI8 byAddressBits, const BlkDrvAddress* pBlkAddr,
                                   NodeAddr* pNodeAddr) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    if (pNodeAddr == nullptr) return ERR_PARAMETER;
    // Type 0 asks for the own address of instance 0, so the other inputs are checked only for real
    // driver types.
    if (usBlkDrvType != 0 &&
        (byAddressBits == 0 || pBlkAddr == nullptr || pBlkAddr->ulLength == 0 ||
         pBlkAddr->ulLength > MAX_BLKDRV_ADDRESS_LEN)) {
        return ERR_PARAMETER;
    }
    Lock lock;
    RouterInstance* I0 = InstanceAt(0);
    if (I0 == nullptr) return ERR_FAILED;
    if (usBlkDrvType == 0) {
        *pNodeAddr = I0->ownAddr;
        return ERR_OK;
    }
    NetworkInterface* T = nullptr;
    // Without parallel routing only instance 0 is searched. The first active interface of the
    // driver type wins, a main net ahead of the subnets of its instance; a later one is not tried
    // even if the bit count then fails to match.
    const RTS_I32 instances = g.iEnableParallelRouting == 0 ? 1 : g.iMaxRouters;
    for (RTS_I32 n = 0; n < instances && T == nullptr; ++n) {
        RouterInstance* I = &g.pInstances[n];
        if (I->mainNet.bActive && I->mainNet.info.BlkDrvType == usBlkDrvType) {
            T = &I->mainNet;
            break;
        }
        for (RTS_UI32 m = 0; m < I->ulNumSubnets; ++m) {
            if (I->pSubnets[m].bActive && I->pSubnets[m].info.BlkDrvType == usBlkDrvType) {
                T = &I->pSubnets[m];
                break;
            }
        }
    }
    if (T == nullptr || T->info.ulAddressBits != byAddressBits) return ERR_FAILED;
    RouterInstance* owner = OwnerOf(T);

    // The block address right-aligned in whole words.
    NodeAddr station{};
    BlkAddrToNodeAddr(*pBlkAddr, &station);
    if (T == &I0->mainNet) {
        *pNodeAddr = station;
        return ERR_OK;
    }
    RTS_UI32 value;
    RTS_UI32 lastBits;
    if (owner == I0) {
        value = T->ulSubnetIndex;
        lastBits = LastBits(static_cast<RTS_I32>(byAddressBits));
    } else if (!T->bSubnet) {
        value = owner->ulIndex + static_cast<RTS_UI32>(g.iParallelOffset);
        // The value goes into four bits. A negative sum wraps to a huge unsigned number and is
        // refused here as well.
        if (value >= 15) return ERR_FAILED;
        lastBits = LastBits(static_cast<RTS_I32>(owner->mainNet.info.ulAddressBits));
    } else {
        // A subnet of a parallel instance would need that instance's address in between.
        return ERR_NOT_SUPPORTED;
    }
    NodeAddr result = I0->ownAddr;
    // With more than 12 bits of a 16-bit word taken, the four index bits find no room and get a
    // word of their own. Value 2 and station 00 05 give 20 05 in one word; with the extra word,
    // station 12 34 gives 20 00 12 34.
    const bool extraWord = lastBits > 12;
    const RTS_UI32 words = result.ulLength + (extraWord ? 1 : 0) + station.ulLength;
    if (words > MAX_NODEADDR_LEN) return ERR_FAILED;
    RTS_UI8* at = Bytes(result.usWords) + result.ulLength * 2;
    if (extraWord) {
        at[0] = static_cast<RTS_UI8>(value << 4);
        at[1] = 0;
        at += 2;
        memcpy(at, station.usWords, station.ulLength * 2);
    } else {
        memcpy(at, station.usWords, station.ulLength * 2);
        if (station.ulLength > 0) at[0] = static_cast<RTS_UI8>((at[0] & 0x0F) | (value << 4));
    }
    // The length is raised last because the write position was derived from the old one.
    result.ulLength = words;
    *pNodeAddr = result;
    return ERR_OK;
}
