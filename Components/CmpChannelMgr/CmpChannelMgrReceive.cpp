// The receiving half of the engine: the router's handler of protocol 64. It checks every
// package, hands meta packages to the channel server or client, feeds acknowledgement numbers
// to the sending half, reassembles blocks in order (keeping early ones and merging them when
// the gap closes), checks the message CRC and hands the complete message to its owner.
#include "CmpChannelMgrInternal.h"

#include "CmpChannelClientItf.h"
#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpRouterItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace chmgr {

namespace {

// Time a is older than time b on the wrapping millisecond clock, seen from now.
bool Older(RTS_UI32 a, RTS_UI32 b, RTS_UI32 now) { return now - a > now - b; }

// The bytes of a peer's station address, by which its repeating log lines are counted.
RTS_UI32 AddressBytes(RTS_UI32 ulWords) { return std::min<RTS_UI32>(ulWords, MAX_NODEADDR_LEN) * 2; }

// A block the peer got wrong: the peer decides how often, so the line is counted by its station.
void Refuse(const ChannelBuffer* ch, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Refuse(const ChannelBuffer* ch, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogAddRepeatingArg(STD_LOGGER, ch->addrPeer, AddressBytes(ch->byAddrLen), CMPID_CmpChannelMgr, LOG_DEBUG,
                       ERR_FAILED, 0, format, args);
    va_end(args);
}

// What became of a received block. A broken message can never complete: its blocks were
// acknowledged, so the sender will not send them again, and the channel would wait for ever.
enum class Stored { Dropped, Kept, MessageBroken };

// Stores the next block in order and merges the early blocks behind it (engine lock held).
Stored StoreInOrderDataChecked(ChannelBuffer* ch, const RTS_UI8* pkg, RTS_UI32 size, const chpkg::BlockHead& b,
                               RTS_UI32 now) {
    if (Traced(CHLOG_STORE_INORDER)) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
               "# Store block InOrder: <timestamp>%d</timestamp>, Block <block>%d</block>, <lastack>%d</lastack>, "
               "NextByte <nextbyte>%d</nextbyte>",
               static_cast<int>(now), static_cast<int>(b.ulBlockNr), static_cast<int>(ch->ulLastAckSent),
               static_cast<int>(ch->ulBytesReceived));
    }
    RTS_UI32 receiveSize = ch->ulReceiveSize;
    RTS_UI32 receiveCrc = ch->ulReceiveCrc;
    RTS_UI32 dataOffset = chpkg::kBlockHeadSize;
    if ((b.head.byFlags & PTF_FIRSTPACKAGE) != 0) {
        if (ch->ulBytesReceived != 0) {
            Refuse(ch, "L4Base-StoreInOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d<block>",
                   static_cast<int>(b.ulBlockNr));
            return Stored::Dropped;
        }
        if (size < chpkg::kFirstBlockHeadSize) {
            Refuse(ch, "L4Base-StoreInOrderDataChecked: Invalid package size <size>%d</size> for the first package",
                   static_cast<int>(size));
            return Stored::Dropped;
        }
        receiveSize = b.ulMessageSize;
        receiveCrc = b.ulMessageCrc;
        if (receiveSize > ch->ulComBufferSize) {
            Refuse(ch, "L4Base->StoreInOrderDataChecked: Message size <size>%d</size> exceeds communication buffer",
                   static_cast<int>(receiveSize));
            return Stored::Dropped;
        }
        dataOffset = chpkg::kFirstBlockHeadSize;
    } else if (ch->ulBytesReceived == 0) {
        Refuse(ch, "L4Base-StoreInOrderDataChecked: Expected flag PTF_FIRSTPACKAGE not set for block nr <block>%d</block>",
               static_cast<int>(b.ulBlockNr));
        return Stored::Dropped;
    }
    const RTS_UI32 length = size - dataOffset;
    const RTS_UI64 end = static_cast<RTS_UI64>(ch->ulBytesReceived) + length;
    if ((size != ch->usBlockSize && end != receiveSize) || end > receiveSize) {
        Refuse(ch, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
               static_cast<int>(b.ulBlockNr), static_cast<int>(size));
        return Stored::Dropped;
    }

    ch->ulReceiveSize = receiveSize;
    ch->ulReceiveCrc = receiveCrc;
    memcpy(ch->pMessage + ch->ulBytesReceived, pkg + dataOffset, length);
    // The acknowledgement timer runs from the oldest block not yet acknowledged.
    RTS_UI32 timer = now;
    ChannelBlockSlot& previous = SlotOf(ch, b.ulBlockNr - 1);
    if (previous.ulBlockNr == b.ulBlockNr - 1 && (previous.usFlags & CHSLOT_RECEIVED) != 0) {
        if (ch->ulLastAckSent < b.ulBlockNr - 1) timer = previous.ulTime;
        FreeSlot(previous);
    }
    RTS_UI32 lastStart = ch->ulBytesReceived;
    RTS_UI32 lastSize = length;
    ch->ulLastInOrder += 1;
    ch->ulBytesReceived += length;

    // Merge the blocks that arrived early and now follow without a gap.
    for (;;) {
        ChannelBlockSlot& next = SlotOf(ch, ch->ulLastInOrder + 1);
        if ((next.usFlags & CHSLOT_RECEIVED) == 0 || next.ulBlockNr != ch->ulLastInOrder + 1) break;
        if (next.ulStartByte < ch->ulBytesReceived) {
            Refuse(ch, "L4Base-StoreInOrderDataChecked: Fatal error - startbyte of out of order block overlaps with data "
                   "of previous received block");
            return Stored::MessageBroken;
        }
        // Early blocks were kept before the first block told the message's size.
        if (static_cast<RTS_UI64>(ch->ulBytesReceived) + next.usSize > ch->ulReceiveSize) {
            Refuse(ch, "L4Base-StoreInOrderDataChecked: Block <block>%d</block> exceeds message size <size>%d</size>",
                   static_cast<int>(next.ulBlockNr), static_cast<int>(ch->ulReceiveSize));
            return Stored::MessageBroken;
        }
        if (next.ulStartByte > ch->ulBytesReceived) {
            memmove(ch->pMessage + ch->ulBytesReceived, ch->pMessage + next.ulStartByte, next.usSize);
        }
        if (Traced(CHLOG_COMPRESS)) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "# Compress block: Block nr <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck "
                   "<lastack>%d</lastack>",
                   static_cast<int>(next.ulBlockNr), static_cast<int>(ch->ulLastInOrder),
                   static_cast<int>(ch->ulLastAckSent));
        }
        ch->ulLastInOrder += 1;
        lastStart = ch->ulBytesReceived;
        lastSize = next.usSize;
        ch->ulBytesReceived += next.usSize;
        if (Older(next.ulTime, timer, now)) timer = next.ulTime;
        FreeSlot(next);
        FreeSlot(SlotOf(ch, ch->ulLastInOrder - 1));
    }
    SlotOf(ch, ch->ulLastInOrder) =
        ChannelBlockSlot{timer, lastStart, ch->ulLastInOrder, static_cast<RTS_UI16>(lastSize), CHSLOT_RECEIVED};
    return Stored::Kept;
}

// Keeps a block that arrived before the ones in front of it (engine lock held).
Stored StoreOutOfOrderDataChecked(ChannelBuffer* ch, const RTS_UI8* pkg, RTS_UI32 size, const chpkg::BlockHead& b,
                                  RTS_UI32 now) {
    if (Traced(CHLOG_STORE_OUTOFORDER)) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
               "# Store block OutOfOrder: Block <block>%d</block>, LastBlock <lastblock>%d</lastblock>, LastAck "
               "<lastack>%d</lastack>",
               static_cast<int>(b.ulBlockNr), static_cast<int>(ch->ulLastInOrder), static_cast<int>(ch->ulLastAckSent));
    }
    if ((b.head.byFlags & PTF_FIRSTPACKAGE) != 0) {
        // A message starts with the block after the last one in order: a first block further on
        // belongs to no message this channel can complete.
        Refuse(ch, "L4Base-StoreOutOfOrderDataChecked: Unexpected flag PTF_FIRSTPACKAGE for block nr <block>%d</block>",
               static_cast<int>(b.ulBlockNr));
        return Stored::MessageBroken;
    }
    const RTS_UI64 distance = static_cast<RTS_UI64>(b.ulBlockNr) - ch->ulLastInOrder;
    if (distance + 1 > ch->usSlots) {
        Refuse(ch, "L4Base-StoreOutOfOrderDataChecked: Sender exceeded window of <blocks>%d<blocks> unacknowledged blocks",
               static_cast<int>(ch->usSlots));
        return Stored::Dropped;
    }
    // Every block in between is full; the first block of a message carries 8 bytes fewer.
    RTS_UI64 start = ch->ulBytesReceived + (distance - 1) * (ch->usBlockSize - chpkg::kBlockHeadSize);
    if (ch->ulBytesReceived == 0) start -= chpkg::kFirstBlockHeadSize - chpkg::kBlockHeadSize;
    const RTS_UI32 length = size - chpkg::kBlockHeadSize;
    const RTS_UI64 end = start + length;
    if (ch->ulBytesReceived == 0) {
        if (end > ch->ulComBufferSize) {
            Refuse(ch, "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> data exceeds the channel buffer "
                   "<size>%d</size>",
                   static_cast<int>(b.ulBlockNr), static_cast<int>(ch->ulComBufferSize));
            return Stored::Dropped;
        }
    } else if ((size != ch->usBlockSize && end != ch->ulReceiveSize) || end > ch->ulReceiveSize) {
        Refuse(ch, "L4Base-StoreOutOfOrderDataChecked: Block <block>%d</block> has wrong size <size>%d</size>",
               static_cast<int>(b.ulBlockNr), static_cast<int>(size));
        return Stored::Dropped;
    }
    memcpy(ch->pMessage + start, pkg + chpkg::kBlockHeadSize, length);
    SlotOf(ch, b.ulBlockNr) = ChannelBlockSlot{now, static_cast<RTS_UI32>(start), b.ulBlockNr,
                                               static_cast<RTS_UI16>(length), CHSLOT_RECEIVED};
    return Stored::Kept;
}

// Closes the channel as for a message whose CRC is wrong (outside the engine lock); the server's
// log line names what really broke it.
void CloseForBrokenMessage(ChannelBuffer* ch, NetServerCloseCause cause) {
    if (IsServer(ch)) {
        NetServerChannelErrorOfCause(ch, ERR_NETSERVER_CHECKSUM, cause);
    } else {
        NetClientChannelError(ch, ERR_NETCLIENT_CHECKSUM);
    }
}

// What became of a received block, for the steps after the engine lock.
struct BlockOutcome {
    Stored stored = Stored::Dropped;
    bool complete = false;  // the block completed a message: here it is, with its CRC
    DataUnit message{};
    RTS_UI32 crc = 0;
};

// Stores a received block (engine lock held).
BlockOutcome StoreBlock(ChannelBuffer* ch, const RTS_UI8* pkg, RTS_UI32 size, const chpkg::BlockHead& b, RTS_UI32 now) {
    BlockOutcome out;
    if (b.ulBlockNr <= ch->ulLastInOrder) {
        // Our acknowledgement went missing: send it again.
        ch->ulLastAckSent = b.ulBlockNr - 1;
        if (Traced(CHLOG_DUPLICATE)) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "Received duplicate of block <block>%d</block>, last ack=<lastack>%d</lastack>, ts=<ts>%d</ts>",
                   static_cast<int>(b.ulBlockNr), static_cast<int>(ch->ulLastAckSent), static_cast<int>(now));
        }
    } else if (HasFlag(ch, CHF_SEND_TURN)) {
        Refuse(ch, "Received block <block>%d</block> while in sendmode. Dropping package. (Last ack=<lastack>%d</lastack>, "
               "ts=<ts>%d</ts>)",
               static_cast<int>(b.ulBlockNr), static_cast<int>(ch->ulLastAckSent), static_cast<int>(now));
    } else if (b.ulBlockNr == ch->ulLastInOrder + 1) {
        out.stored = StoreInOrderDataChecked(ch, pkg, size, b, now);
        if (out.stored == Stored::Kept && ch->ulBytesReceived == ch->ulReceiveSize) {
            SetFlag(ch, CHF_SEND_TURN);
            out.complete = true;
            out.message = DataUnit{ch->pMessage, ch->ulReceiveSize};
            out.crc = ch->ulReceiveCrc;
        }
    } else {
        out.stored = StoreOutOfOrderDataChecked(ch, pkg, size, b, now);
    }
    return out;
}

// Hands over the message a block completed, or closes the channel it broke (outside the lock).
void FinishBlock(ChannelBuffer* ch, const BlockOutcome& out) {
    if (out.stored == Stored::MessageBroken) {
        CloseForBrokenMessage(ch, NetServerCloseCause::BlockOutsideMessage);
        return;
    }
    if (!out.complete) return;
    if (MessageCrc(out.message.pData, out.message.ulCount) != out.crc) {
        CloseForBrokenMessage(ch, NetServerCloseCause::ChecksumFailed);
        return;
    }
    if (IsServer(ch)) {
        if (NetServerMessageReceived3(ch, out.message.pData, out.message.ulCount, 1) == ERR_CALL_AGAIN) {
            SetFlag(ch, CHF_HAND_OVER);
        }
    } else {
        NetClientMessageReceived(ch, out.message.pData, out.message.ulCount);
    }
}

void TraceReceived(const char* format, RTS_UI32 a = 0, RTS_UI32 b = 0) {
    if (!Traced(CHLOG_RECEIVED)) return;
    LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0, format, static_cast<int>(SysTimeGetMs()),
           static_cast<int>(a), static_cast<int>(b));
}

// A data package: found by its channel among the server or the client channels.
RTS_RESULT HandleL4Data(PeerAddress sender, const RTS_UI8* pkg, RTS_UI32 size) {
    const chpkg::DataHead head = size >= 4 ? chpkg::ReadDataHead(pkg) : chpkg::DataHead{pkg[0], pkg[1], 0};
    switch (head.byType) {
        case CHPKG_BLOCK:
            if (size < chpkg::kBlockHeadSize) return ERR_FAILED;
            break;
        case CHPKG_ACK:
            if (size < chpkg::kAckSize) return ERR_FAILED;
            break;
        case CHPKG_KEEPALIVE:
            if (size < chpkg::kKeepaliveSize) return ERR_FAILED;
            break;
        default:
            LogAddRepeating(STD_LOGGER, sender.pAddress,
                            sender.pAddress != nullptr ? AddressBytes(sender.ulLength) : 0,
                            CMPID_CmpChannelMgr, LOG_DEBUG, ERR_FAILED, 0,
                            "L4Base-HandleL4Data: Unexpected package type <type>%d</type>", static_cast<int>(head.byType));
            return ERR_FAILED;
    }
    const bool toServer = (head.byFlags & PTF_FROM_CLIENT) != 0;
    ChannelBuffer* ch = nullptr;
    const RTS_RESULT found = toServer ? NetServerGetChannel(sender, head.usChannelId, &ch)
                                      : NetClientGetChannel(sender, head.usChannelId, &ch);
    if (found != ERR_OK || ch == nullptr) return ERR_FAILED;
    // One pass under the engine lock: the receive time, the acknowledgement the package carries
    // and, for a block, its data.
    bool missingRequest = false;
    BlockOutcome outcome;
    chpkg::BlockHead b{};
    RTS_UI32 ackNr = 0;
    {
        Lock lock;
        const RTS_UI32 now = SysTimeGetMs();
        ch->ulLastRxTime = now;
        if (head.byType == CHPKG_BLOCK) {
            b = chpkg::ReadBlockHead(pkg, size);
            missingRequest = Acknowledge(ch, b.ulAckNr, head.byFlags, now);
            outcome = StoreBlock(ch, pkg, size, b, now);
        } else if (head.byType == CHPKG_ACK) {
            ackNr = chpkg::Le32(pkg + 4);
            missingRequest = Acknowledge(ch, ackNr, head.byFlags, now);
        }
    }
    switch (head.byType) {
        case CHPKG_BLOCK:
            TraceReceived("%9d: --> Blk [%d] received, Ack [%d]", b.ulBlockNr, b.ulAckNr);
            break;
        case CHPKG_ACK:
            TraceReceived("%9d: --> Ack [%d] received", ackNr);
            break;
        default:
            TraceReceived("%9d: --> Keepalive received");
            break;
    }
    if (missingRequest) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
               "L4Base-HandleAcknowledge: Detected a 'missing package' request for an unsent package");
    }
    if (head.byType == CHPKG_BLOCK) FinishBlock(ch, outcome);
    NetworkSendPending(ch, nullptr);
    if (toServer) {
        NetServerReleaseChannel(ch);
    } else {
        NetClientReleaseChannel(ch);
    }
    return ERR_OK;
}

}  // namespace

}  // namespace chmgr

using namespace chmgr;

RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, NetworkInterfaceHandle /*hInterface*/, RTS_UI8 /*byProtocolId*/,
                                RTS_UI8 /*byMessageId*/, PeerAddress sender, PeerAddress /*receiver*/, DataUnit payload,
                                RTS_UI16 /*usSenderInfo*/) {
    if (payload.pData == nullptr || payload.ulCount < 2) return ERR_PACKET_INVALID;
    // Channels are served for absolute addresses only.
    if (sender.addressType == ADDRTYPE_RELATIVE) return ERR_FAILED;
    const RTS_UI8* pkg = payload.pData;
    if ((pkg[0] & CHPKG_META_BIT) == 0) {
        if (!g.bInitialized) return ERR_NOT_INITIALIZED;
        return HandleL4Data(sender, pkg, payload.ulCount);
    }
    if (payload.ulCount < chpkg::kMetaHeadSize) return ERR_PACKET_INVALID;
    if (chpkg::MetaCrc(pkg, payload.ulCount) != chpkg::Le32(pkg + chpkg::kMetaCrcOffset)) return ERR_PACKET_INVALID;
    if ((pkg[0] & CHPKG_META_REQUEST_BITS) == CHPKG_META_REQUEST_BITS) {
        NetServerHandleMetaRequest(hRouter, sender, payload);
    } else {
        NetClientHandleMetaResponse(hRouter, sender, payload);
    }
    return ERR_OK;
}
