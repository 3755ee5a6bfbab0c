// The router header on the wire, and the address rules that work on bytes.
#include "CmpRouterInternal.h"

#include "CmpChecksumItf.h"
#include "PalThread.h"
#include "SysTimeItf.h"

#include <array>
#include <mutex>

namespace router {

bool TailAllOnes(const RTS_UI8* bytes, RTS_UI32 len, RTS_UI32 bits) {
    const RTS_UI32 full = bits / 8;
    const RTS_UI32 rest = bits % 8;
    if (full + (rest != 0 ? 1u : 0u) > len) return false;
    for (RTS_UI32 i = len - full; i < len; ++i) {
        if (bytes[i] != 0xFF) return false;
    }
    if (rest != 0) {
        const RTS_UI8 mask = static_cast<RTS_UI8>((1u << rest) - 1u);
        if ((bytes[len - full - 1] & mask) != mask) return false;
    }
    return true;
}

bool IsBroadcastBlkAddr(const BlkDrvAddress& addr, RTS_UI32 bits) {
    if (addr.ulLength > MAX_BLKDRV_ADDRESS_LEN) return false;
    return TailAllOnes(addr.byAddress, addr.ulLength, bits);
}

void BlkAddrToNodeAddr(const BlkDrvAddress& blk, NodeAddr* pNode) {
    *pNode = NodeAddr{};
    const RTS_UI32 len = blk.ulLength > MAX_BLKDRV_ADDRESS_LEN ? MAX_BLKDRV_ADDRESS_LEN : blk.ulLength;
    const RTS_UI32 words = (len + 1) / 2;
    // An odd length gets one zero byte in front.
    memcpy(Bytes(pNode->usWords) + (words * 2 - len), blk.byAddress, len);
    pNode->ulLength = words;
}

RTS_UI16 PacketId(RTS_UI32 tick, const NodeAddr& own) {
    const RTS_UI8 tickBytes[4] = {static_cast<RTS_UI8>(tick), static_cast<RTS_UI8>(tick >> 8),
                                  static_cast<RTS_UI8>(tick >> 16), static_cast<RTS_UI8>(tick >> 24)};
    RTS_UI16 crc = CRC16Update(CRC16Init(), tickBytes, sizeof(tickBytes));
    const RTS_UI32 words = own.ulLength > MAX_NODEADDR_LEN ? MAX_NODEADDR_LEN : own.ulLength;
    crc = CRC16Update(crc, own.usWords, words * 2);
    // 0 marks a free loop-table entry, so no packet may carry it.
    if (crc == 0) crc = static_cast<RTS_UI16>((tick & 0xFFFF) | 1);
    return crc;
}

namespace {

// The ids of this node's recent broadcasts, oldest first overwritten.
struct IssuedIds {
    pal::CountedLock<std::mutex> lock;
    bool started = false;
    RTS_UI32 lastTick = 0;
    std::array<RTS_UI16, kLoopEntries * 2> ids{};
    std::array<RTS_UI32, kLoopEntries * 2> ticks{};
    RTS_UI32 next = 0;

    bool Recent(RTS_UI16 id, RTS_UI32 tick) const {
        for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id && tick - ticks[i] <= kLoopLifetimeMs) return true;
        }
        return false;
    }
};
IssuedIds s_issued;

}  // namespace

RTS_UI16 NextBroadcastPacketId(RTS_UI32 now, const NodeAddr& own) {
    // Every router, this one included, drops a broadcast whose id it has seen within the loop
    // lifetime. The id comes from the tick, so two broadcasts in one millisecond (two searches
    // sent together) would share it and the second would be lost as a loop: the tick fed in runs
    // ahead of the clock when it has to, and an id that happens to repeat a recent one is passed
    // over. The id keeps its form, so other routers, which only compare ids, see no change.
    std::lock_guard guard(s_issued.lock);
    RTS_UI32 tick = now;
    if (s_issued.started && static_cast<RTS_I32>(tick - s_issued.lastTick) <= 0) tick = s_issued.lastTick + 1;
    RTS_UI16 id = PacketId(tick, own);
    for (RTS_UI32 tries = 0; tries < 64 && s_issued.Recent(id, tick); ++tries) id = PacketId(++tick, own);
    s_issued.started = true;
    s_issued.lastTick = tick;
    s_issued.ids[s_issued.next] = id;
    s_issued.ticks[s_issued.next] = tick;
    s_issued.next = (s_issued.next + 1) % static_cast<RTS_UI32>(s_issued.ids.size());
    return id;
}

namespace {

// Appends 2 zero bytes when the header so far ends off a multiple of 4.
RTS_UI32 Pad(RTS_UI8* pOut, RTS_UI32 pos) {
    if (pos % 4 != 0) {
        pOut[pos] = 0;
        pOut[pos + 1] = 0;
        pos += 2;
    }
    return pos;
}

}  // namespace

RTS_RESULT WriteHeader6(const RouterInstance* I, const PeerAddress& receiver, RTS_UI8 protocol, RTS_UI8 messageId,
                        RTS_UI8 priority, RTS_UI8* pOut, Packet* pPacket) {
    if (receiver.ulLength > MAX_NODEADDR_LEN || (receiver.ulLength > 0 && receiver.pAddress == nullptr)) {
        return ERR_PARAMETER;
    }
    const bool relative = receiver.addressType == ADDRTYPE_RELATIVE;
    const RTS_UI32 ownWords = I->ownAddr.ulLength;
    RTS_I32 written = 0;  // parent offset in the header
    RTS_UI32 trim = 0;    // receiver words dropped from the header
    RTS_UI32 senderWords = ownWords;
    const RTS_UI8* senderSource = Bytes(I->ownAddr.usWords);
    if (relative) {
        const RTS_I32 p = receiver.parentOffset;
        if (p > 0) {
            // Words already consumed: the header starts below them with offset 0.
            if (static_cast<RTS_UI32>(p) > receiver.ulLength) return ERR_ROUTER_BAD_OFFSET;
            trim = static_cast<RTS_UI32>(p);
            senderWords = 0;
        } else {
            if (static_cast<RTS_UI32>(-p) > ownWords) return ERR_ROUTER_BAD_OFFSET;
            written = p;
            senderWords = static_cast<RTS_UI32>(-p);
            senderSource = Bytes(I->ownAddr.usWords) + 2 * (ownWords - senderWords);
        }
    }
    memset(pOut, 0, 6);
    pOut[0] = ROUTER_HEADER_MARKER;
    pOut[1] = static_cast<RTS_UI8>(((relative ? (written & 0x1F) : ROUTER_HOPCOUNT_START) << 3) | 3);
    pOut[2] = static_cast<RTS_UI8>(((priority & 3u) << 6) | (relative ? 0x10 : 0));
    pOut[3] = protocol;
    pOut[4] = messageId;
    const RTS_UI32 receiverWords = receiver.ulLength - trim;
    pOut[5] = static_cast<RTS_UI8>(receiverWords | (senderWords << 4));
    RTS_UI32 pos = 6;
    if (receiverWords > 0) memcpy(pOut + pos, Bytes(receiver.pAddress) + 2 * trim, receiverWords * 2);
    pos += receiverWords * 2;
    RTS_UI8* senderAt = pOut + pos;
    if (senderWords > 0) memcpy(senderAt, senderSource, senderWords * 2);
    pos += senderWords * 2;
    pPacket->ulHeaderLength = Pad(pOut, pos);
    pPacket->sender = PeerAddress{relative ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE, relative ? -written : 0,
                                  senderWords, reinterpret_cast<RTS_UI16*>(senderAt)};
    pPacket->iTrimmedWords = static_cast<RTS_I32>(trim);
    return ERR_OK;
}

void WriteHeader8(const RouterInstance* I, RTS_UI8 protocol, RTS_UI8 messageId, RTS_UI8 priority, RTS_UI8* pOut,
                  Packet* pPacket) {
    const RTS_UI16 id = NextBroadcastPacketId(SysTimeGetMs(), I->ownAddr);
    const RTS_UI32 ownWords = I->ownAddr.ulLength;
    memset(pOut, 0, 8);
    pOut[0] = ROUTER_HEADER_MARKER;
    pOut[1] = static_cast<RTS_UI8>((ROUTER_HOPCOUNT_START << 3) | 4);
    pOut[2] = static_cast<RTS_UI8>((priority & 3u) << 6);
    pOut[3] = protocol;
    pOut[4] = messageId;
    pOut[5] = static_cast<RTS_UI8>(ownWords << 4);
    pOut[6] = static_cast<RTS_UI8>(id >> 8);
    pOut[7] = static_cast<RTS_UI8>(id);
    memcpy(pOut + 8, I->ownAddr.usWords, ownWords * 2);
    pPacket->ulHeaderLength = Pad(pOut, 8 + ownWords * 2);
    pPacket->sender = PeerAddress{ADDRTYPE_ABSOLUTE, 0, ownWords, reinterpret_cast<RTS_UI16*>(pOut + 8)};
    pPacket->iTrimmedWords = 0;
}

}  // namespace router

using namespace router;

RTS_RESULT RouterGetBlkAddresses(RTS_UI8* pBlock, RTS_UI32 ulBlockSize, PeerAddress* pReceiver,
                                 PeerAddress* pSender, RTS_UI32* pulHeaderLength) {
    if (pReceiver == nullptr || pSender == nullptr || pBlock == nullptr) return ERR_PARAMETER;
    if (ulBlockSize < 6 || pBlock[0] != ROUTER_HEADER_MARKER || (pBlock[1] & 7) < 3) return ERR_FAILED;
    const RTS_UI32 fixed = (pBlock[1] & 7u) * 2;
    const RTS_UI32 receiverWords = pBlock[5] & 0x0Fu;
    const RTS_UI32 senderWords = pBlock[5] >> 4;
    const RTS_UI32 headerLength = RoundUp4(fixed + 2 * (receiverWords + senderWords));
    if (headerLength > ulBlockSize) return ERR_FAILED;
    const RTS_UI32 type = (pBlock[2] & 0x10) ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE;
    RTS_I32 offset = 0;
    if (type == ADDRTYPE_RELATIVE) {
        offset = pBlock[1] >> 3;
        if (offset & 0x10) offset -= 32;
    }
    *pReceiver = PeerAddress{type, offset, receiverWords, reinterpret_cast<RTS_UI16*>(pBlock + fixed)};
    *pSender = PeerAddress{type, -offset, senderWords, reinterpret_cast<RTS_UI16*>(pBlock + fixed + 2 * receiverWords)};
    if (pulHeaderLength != nullptr) *pulHeaderLength = headerLength;
    return ERR_OK;
}

RTS_I32 RouterCompareAddresses(const PeerAddress* pA, const PeerAddress* pB) {
    if (pA == nullptr || pB == nullptr) return 0;
    if (pA->addressType != pB->addressType || pA->ulLength != pB->ulLength) return 0;
    if (pA->addressType == ADDRTYPE_RELATIVE && pA->parentOffset != pB->parentOffset) return 0;
    if (pA->ulLength > MAX_NODEADDR_LEN) return 0;
    if (pA->ulLength == 0) return 1;
    if (pA->pAddress == nullptr || pB->pAddress == nullptr) return 0;
    return memcmp(pA->pAddress, pB->pAddress, pA->ulLength * 2) == 0 ? 1 : 0;
}
