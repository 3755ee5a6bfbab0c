// Parallel routing: a block that leaves one instance's address space for another's gets its
// addresses rewritten so that they are valid there. The receiver loses the first instance's
// prefix; the sender gains the second instance's own address and the first one's parallel
// value, so that stations there can answer.
#include "CmpRouterInternal.h"

namespace router {

namespace {

struct HeaderShape {
    RTS_UI32 fixed;  // bytes
    RTS_UI32 receiverWords;
    RTS_UI32 senderWords;
    RTS_UI32 headerLength;  // rounded up to a multiple of 4
};

RTS_RESULT ReadShape(const Packet& packet, HeaderShape* pShape, RTS_RESULT tooShort) {
    const RTS_UI8* b = packet.pBlock;
    if (packet.ulSize < 6) return tooShort;
    pShape->fixed = (b[1] & 7u) * 2;
    pShape->receiverWords = b[5] & 0x0Fu;
    pShape->senderWords = b[5] >> 4;
    const RTS_UI32 addresses = pShape->fixed + 2 * (pShape->receiverWords + pShape->senderWords);
    if (addresses > packet.ulSize) return tooShort;
    if (b[2] & 0x10) return ERR_NOT_SUPPORTED;
    pShape->headerLength = RoundUp4(addresses);
    if (pShape->headerLength > packet.ulSize) return tooShort;
    return ERR_OK;
}

RTS_RESULT ParallelValue(const RouterInstance* I, RTS_UI32* pValue) {
    const RTS_I64 value = static_cast<RTS_I64>(I->ulIndex) + g.iParallelOffset;
    if (value < 0 || value >= 15) return ERR_FAILED;
    *pValue = static_cast<RTS_UI32>(value);
    return ERR_OK;
}

// Writes J's own address, the zero word when I needs one, and the old sender words, with I's
// parallel value in the top nibble of the first byte behind J's address. Returns the new end.
RTS_UI32 WriteSender(const RouterInstance* J, bool extraI, RTS_UI32 value, const RTS_UI8* oldSender,
                     RTS_UI32 oldWords, RTS_UI8* pOut, RTS_UI32 pos) {
    const RTS_UI32 ownJ = J->ownAddr.ulLength;
    memcpy(pOut + pos, J->ownAddr.usWords, ownJ * 2);
    pos += ownJ * 2;
    const RTS_UI32 valueAt = pos;
    if (extraI) {
        pOut[pos] = 0;
        pOut[pos + 1] = 0;
        pos += 2;
    }
    memcpy(pOut + pos, oldSender, oldWords * 2);
    pos += oldWords * 2;
    if (valueAt < pos) pOut[valueAt] = static_cast<RTS_UI8>(pOut[valueAt] | (value << 4));
    if (pos % 4 != 0) {
        pOut[pos] = 0;
        pOut[pos + 1] = 0;
        pos += 2;
    }
    return pos;
}

}  // namespace

bool NeedsExtraWord(const RouterInstance* X) {
    if (HasParent(X)) return X->ulFreeBits < 4;
    return LastBits(static_cast<RTS_I32>(X->mainNet.info.ulAddressBits)) > 12;
}

RTS_RESULT RewriteUnicast(const RouterInstance* I, const RouterInstance* J, Packet& packet, RTS_UI8* pOut) {
    RTS_UI32 value = 0;
    if (ParallelValue(I, &value) != ERR_OK) return ERR_FAILED;
    HeaderShape h{};
    RTS_RESULT result = ReadShape(packet, &h, ERR_MSGSIZE);
    if (result != ERR_OK) return result;
    const bool extraI = NeedsExtraWord(I);
    const bool extraJ = NeedsExtraWord(J);
    const RTS_I32 skip = static_cast<RTS_I32>(I->ownAddr.ulLength) + (extraJ ? 1 : 0);
    const RTS_I32 rn = static_cast<RTS_I32>(h.receiverWords) - skip;
    const RTS_UI32 sn = h.senderWords + J->ownAddr.ulLength + (extraI ? 1 : 0);
    if (rn < 0 || rn > static_cast<RTS_I32>(MAX_NODEADDR_LEN) || sn > MAX_NODEADDR_LEN) return ERR_FAILED;

    const RTS_UI8* b = packet.pBlock;
    memcpy(pOut, b, h.fixed);
    pOut[5] = static_cast<RTS_UI8>(rn | (sn << 4));
    RTS_UI32 pos = h.fixed;
    memcpy(pOut + pos, b + h.fixed + 2 * skip, 2 * rn);
    // The nibble that carried J's parallel value is not part of J's address.
    if (!extraJ && rn > 0) pOut[pos] &= 0x0F;
    pos += 2 * rn;
    pos = WriteSender(J, extraI, value, b + h.fixed + 2 * h.receiverWords, h.senderWords, pOut, pos);
    const RTS_UI32 payload = packet.ulSize - h.headerLength;
    if (pos + payload > kMaxBlock) return ERR_FAILED;
    memcpy(pOut + pos, b + h.headerLength, payload);

    packet.pBlock = pOut;
    packet.ulSize = pos + payload;
    packet.ulHeaderLength = pos;
    packet.receiver = PeerAddress{ADDRTYPE_ABSOLUTE, 0, static_cast<RTS_UI32>(rn),
                                  reinterpret_cast<RTS_UI16*>(pOut + h.fixed)};
    packet.sender = PeerAddress{ADDRTYPE_ABSOLUTE, 0, sn, reinterpret_cast<RTS_UI16*>(pOut + h.fixed + 2 * rn)};
    return ERR_OK;
}

RTS_RESULT RewriteBroadcast(const RouterInstance* I, const RouterInstance* J, const Packet& packet, RTS_UI8* pOut,
                            RTS_UI32* pulSize) {
    RTS_UI32 value = 0;
    if (ParallelValue(I, &value) != ERR_OK) return ERR_FAILED;
    HeaderShape h{};
    RTS_RESULT result = ReadShape(packet, &h, ERR_FAILED);
    if (result != ERR_OK) return result;
    if (h.receiverWords != 0) return ERR_FAILED;
    const bool extraI = NeedsExtraWord(I);
    const RTS_UI32 sn = J->ownAddr.ulLength + h.senderWords + (extraI ? 1 : 0);
    if (sn > MAX_NODEADDR_LEN) return ERR_FAILED;

    const RTS_UI8* b = packet.pBlock;
    memcpy(pOut, b, h.fixed);
    pOut[5] = static_cast<RTS_UI8>(sn << 4);
    RTS_UI32 pos = WriteSender(J, extraI, value, b + h.fixed, h.senderWords, pOut, h.fixed);
    const RTS_UI32 payload = packet.ulSize - h.headerLength;
    if (pos + payload > kMaxBlock) return ERR_FAILED;
    memcpy(pOut + pos, b + h.headerLength, payload);
    *pulSize = pos + payload;
    return ERR_OK;
}

}  // namespace router
