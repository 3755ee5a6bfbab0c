// The sending half of the engine: one send step builds at most one package (a retransmission,
// a new block inside the window, an acknowledgement or a keepalive), the send loop repeats it
// while new blocks go out, and received acknowledgements free the window and feed the RTO.
#include "CmpChannelMgrInternal.h"

#include "CmpLogItf.h"
#include "CmpRouterItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>

namespace chmgr {

// Called once for each block built while the window isn't fixed, with N counting calls since the
// last change of W. A loss shrinks W only once N has reached W, so several losses within one
// window halve it once; growth needs 3 * W calls. Starting with W 2 and N 0, the seventh new block
// finds N at 6 and raises W to 3. It takes no lock itself, so the caller must hold the engine
// lock.
void AdaptWindow(ChannelBuffer* ch, bool retransmitted, RTS_UI32 now) {
    RTS_UI16& W = ch->usWindow;
    RTS_UI16& N = ch->usWindowCounter;
    RTS_UI16& P = ch->usPrevWindow;
    RTS_UI16& R = ch->usRefWindow;
    RTS_UI16& S = ch->usWindowState;
    if (S == CHANNEL_WINDOW_FROZEN && now - ch->ulFreezeTime > CHANNEL_WINDOW_FREEZE_MS) {
        // State 2 with P and R kept means the thawed window is on probation. Pinned at 4, it may
        // grow to 5 with P = R = 4, and a loss counted there pins it at 4 again at once; growing
        // on to 6 makes P 5 and ends that.
        S = 2;
        N = 0;
    }
    if (retransmitted) {
        if (N >= W) {
            N = 0;
            if (S == 2 && P == R) {
                // Halved twice in a row from the same size and failing there again: pin it.
                S = CHANNEL_WINDOW_FROZEN;
                W = R;
                ch->ulFreezeTime = now;
            } else {
                // A loss while pinned, or after a window of 1, drops the reference size, so the
                // search starts over.
                if (S == CHANNEL_WINDOW_FROZEN || P == 1) {
                    S = 0;
                    R = 0;
                } else if (P == R) {
                    S = static_cast<RTS_UI16>(S + 1);
                } else {
                    // R remembers the size held before the one that failed. With W grown from 4 to
                    // 5, a loss sets R = 4 and W = 3; growing back to 5 and losing again gives
                    // state 2, and a third such loss pins W at 4.
                    S = 1;
                    R = P;
                }
                P = W;
                // Rounds up, so 9 becomes 5 and 1 stays 1; the window never reaches 0, which would
                // stop new blocks for good.
                W = static_cast<RTS_UI16>(std::max(1, (W + 1) / 2));
            }
        }
    } else if (N >= 3 * W && S != CHANNEL_WINDOW_FROZEN) {
        N = 0;
        P = W;
        if (W < CHANNEL_MAX_WINDOW) W = static_cast<RTS_UI16>(W + 1);
    }
    // Runs after the resets above as well, so the block that caused a change already counts as the
    // first of the next round.
    N = static_cast<RTS_UI16>(N + 1);
}

namespace {

// Writes the block into pkg (engine lock held); its size, 0 when none can be built.
RTS_UI32 PrepareBlock(ChannelBuffer* ch, RTS_UI32 blockNr, RTS_UI32 startByte, bool retransmission, RTS_UI32 now,
                      RTS_UI8* pkg, RTS_UI32* pDataLength) {
    const bool first = startByte == 0;
    const RTS_UI32 head = first ? chpkg::kFirstBlockHeadSize : chpkg::kBlockHeadSize;
    // The comparison comes first because the subtraction is unsigned and would wrap for a block
    // size below the head.
    const RTS_UI32 capacity = ch->usBlockSize > head ? ch->usBlockSize - head : 0;
    if (capacity == 0) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, ERR_FAILED, 0,
               "L4Base-PrepareBlock: Invalid ulSendSize (<maxblock>%hu</maxblock>, <msgsize>%lu</msgsize>, "
               "<startbyte>%lu</startbyte>)",
               ch->usBlockSize, static_cast<unsigned long>(ch->ulSendSize), static_cast<unsigned long>(startByte));
        return 0;
    }
    // Also catches an empty message, whose first block would start at byte 0 of 0.
    if (startByte >= ch->ulSendSize) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, ERR_FAILED, 0,
               "L4Base-PrepareBlock: <startbyte>%lu</startbyte> is greater then the message size <size>%lu</size>",
               static_cast<unsigned long>(startByte), static_cast<unsigned long>(ch->ulSendSize));
        return 0;
    }
    const RTS_UI32 length = std::min(capacity, ch->ulSendSize - startByte);
    const RTS_UI32 size = head + length;
    // The caller's package buffer holds CHANNEL_SEND_BUFFER bytes, so this must come before
    // anything is written to it.
    if (size > CHANNEL_SEND_BUFFER) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, ERR_FAILED, 0,
               "L4Base-PrepareBlock: BufferSize <buffersize>%lu</buffersize> to small for send size "
               "<sendsize>%lu</sendsize>",
               static_cast<unsigned long>(CHANNEL_SEND_BUFFER), static_cast<unsigned long>(size));
        return 0;
    }
    chpkg::BlockHead b{};
    b.head.byType = CHPKG_BLOCK;
    b.head.byFlags = static_cast<RTS_UI8>((IsServer(ch) ? 0 : PTF_FROM_CLIENT) | (first ? PTF_FIRSTPACKAGE : 0));
    b.head.usChannelId = ch->usChannelId;
    b.ulBlockNr = blockNr;
    // Each block carries the acknowledgement for the other direction, which is why the caller can
    // then mark it as sent.
    b.ulAckNr = ch->ulLastInOrder;
    b.ulMessageSize = ch->ulSendSize;
    b.ulMessageCrc = ch->ulSendCrc;
    chpkg::WriteBlockHead(pkg, b);
    memcpy(pkg + head, ch->pSendMessage + startByte, length);

    ChannelBlockSlot& slot = SlotOf(ch, blockNr);
    // A retransmission keeps the slot's start byte, size and CHSLOT_RETRANSMITTED mark; a new
    // block overwrites the whole slot and so clears what an earlier block left there.
    if (retransmission) {
        slot.usFlags |= CHSLOT_SENT;
    } else {
        slot = ChannelBlockSlot{now, startByte, blockNr, static_cast<RTS_UI16>(length), CHSLOT_SENT};
    }
    // Restarts the wait, so an unanswered retransmission goes out again after another full RTO.
    slot.ulTime = now;
    *pDataLength = length;
    return size;
}

// An acknowledgement is due (engine lock held).
bool IsAckDue(ChannelBuffer* ch, RTS_UI32 now) {
    if (ch->ulLastAckSent == ch->ulLastInOrder) return false;
    // Two or more blocks in order are acknowledged at once; a single one waits for the delay
    // below, which gives an outgoing block the chance to carry the acknowledgement.
    if (ch->ulLastInOrder - ch->ulLastAckSent >= 2) {
        if (Traced(CHLOG_ACK_PKGTRIGGER)) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "# ACK (PKGTRIGGER): <lastrecv>%d</lastrecv>, <lastack>%d</lastack>",
                   static_cast<int>(ch->ulLastInOrder), static_cast<int>(ch->ulLastAckSent));
        }
        return true;
    }
    // Sent and received blocks share the slots, so both number and flag must match before the time
    // counts as the arrival of this block.
    const ChannelBlockSlot& slot = SlotOf(ch, ch->ulLastInOrder);
    if (slot.ulBlockNr == ch->ulLastInOrder && (slot.usFlags & CHSLOT_RECEIVED) != 0 &&
        now - slot.ulTime >= CHANNEL_ACK_DELAY_MS) {
        if (Traced(CHLOG_ACK_TIMEOUT)) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "# ACK (Timeout): <timestamp>%d</timestamp>, <time>%d</time>", static_cast<int>(now),
                   static_cast<int>(slot.ulTime));
        }
        return true;
    }
    return false;
}

enum class Kind { None, Block, Ack, Keepalive };

// One send step; true when a new block went out. *pNow: the clock as the step read it.
bool CheckSendBuffer(ChannelBuffer* ch, RTS_UI32* pNow) {
    // The package is built in a local buffer, so the router can be called after the lock is
    // released.
    RTS_UI8 pkg[CHANNEL_SEND_BUFFER];
    RTS_UI32 size = 0;
    Kind kind = Kind::None;
    bool newBlock = false;
    RTS_UI32 blockNr = 0, ackNr = 0, oldBytesSent = 0, oldNextBlock = 0, oldTxTime = 0;
    PeerAddress peer{};
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    RTS_UI32 now = 0;
    {
        Lock lock;
        now = SysTimeGetMs();
        *pNow = now;
        if (HasFlag(ch, CHF_SEND_TURN) && ch->pSendMessage != nullptr) {
            bool retransmission = false;
            RTS_UI32 startByte = 0;
            bool chosen = false;
            // Only the oldest unacknowledged block is tested for its time-out, and it goes ahead
            // of new data even when the window is full.
            if (ch->ulFirstUnacked < ch->ulNextBlock) {
                ChannelBlockSlot& oldest = SlotOf(ch, ch->ulFirstUnacked);
                if (oldest.ulBlockNr == ch->ulFirstUnacked && (oldest.usFlags & CHSLOT_SENT) != 0 &&
                    now - oldest.ulTime > ch->ulRto) {
                    // The mark makes Acknowledge skip the RTT sample, as the answer could belong
                    // to either transmission.
                    oldest.usFlags |= CHSLOT_RETRANSMITTED;
                    blockNr = ch->ulFirstUnacked;
                    startByte = oldest.ulStartByte;
                    retransmission = true;
                    chosen = true;
                }
            }
            // The difference is the number of blocks in flight: with a window of 2, blocks 1 and 2
            // go out and block 3 waits for an acknowledgement.
            if (!chosen && ch->ulNextBlock - ch->ulFirstUnacked < ch->usWindow && ch->ulBytesSent < ch->ulSendSize) {
                blockNr = ch->ulNextBlock;
                startByte = ch->ulBytesSent;
                chosen = true;
            }
            RTS_UI32 length = 0;
            if (chosen && (size = PrepareBlock(ch, blockNr, startByte, retransmission, now, pkg, &length)) > 0) {
                kind = Kind::Block;
                if (!retransmission) {
                    newBlock = true;
                    oldBytesSent = ch->ulBytesSent;
                    oldNextBlock = ch->ulNextBlock;
                    // Advanced before the router call, because Acknowledge ignores numbers from
                    // ulNextBlock on and an answer may arrive before the call returns.
                    ch->ulBytesSent += length;
                    ch->ulNextBlock = blockNr + 1;
                }
                if (!g.bFixedWindow) AdaptWindow(ch, retransmission, now);
                ackNr = ch->ulLastInOrder;
                ch->ulLastAckSent = ackNr;
            }
        }
        // Reached without a block, including when PrepareBlock returned 0, so a failed build
        // doesn't hold back acknowledgements or keepalives.
        if (kind == Kind::None && IsAckDue(ch, now)) {
            ackNr = ch->ulLastInOrder;
            chpkg::WriteAck(pkg, chpkg::AckPkg{{CHPKG_ACK, static_cast<RTS_UI8>(IsServer(ch) ? 0 : PTF_FROM_CLIENT),
                                               ch->usChannelId},
                                              ackNr});
            size = chpkg::kAckSize;
            kind = Kind::Ack;
            ch->ulLastAckSent = ackNr;
        }
        // Any package sent resets ulLastTxTime, so keepalives fill only idle time.
        if (kind == Kind::None && now - ch->ulLastTxTime >= CHANNEL_KEEPALIVE_MS) {
            chpkg::WriteDataHead(pkg, chpkg::DataHead{CHPKG_KEEPALIVE,
                                                      static_cast<RTS_UI8>(IsServer(ch) ? 0 : PTF_FROM_CLIENT),
                                                      ch->usChannelId});
            size = chpkg::kKeepaliveSize;
            kind = Kind::Keepalive;
        }
        if (kind == Kind::None) return false;
        peer = PeerOf(ch);
        hRouter = ch->hRouter;
        oldTxTime = ch->ulLastTxTime;
        ch->ulLastTxTime = now;
    }

    const RTS_RESULT result = RouterSend2(hRouter, peer, RPROT_CHANNEL, 0, 1, DataUnit{pkg, size}, 0);
    if (result != ERR_OK) {
        Lock lock;
        // A refused package doesn't count as traffic, so the keepalive interval keeps running from
        // the last one before it.
        ch->ulLastTxTime = oldTxTime;
        // A busy router: the new block is built again on a later step.
        if (newBlock && result == ERR_NO_BUFFER && ch->ulNextBlock == blockNr + 1) {
            ch->ulBytesSent = oldBytesSent;
            ch->ulNextBlock = oldNextBlock;
        }
    }
    if (result == ERR_MSGSIZE) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, ERR_MSGSIZE, 0,
               "L4Base-CheckSendBuffer: Router refused package (ERR_MSGSIZE)");
    }
    if (result == ERR_OK && Traced(CHLOG_SENT)) {
        if (kind == Kind::Block) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0, "%9d: <-- Blk [%d] sent, Ack [%d]",
                   static_cast<int>(now), static_cast<int>(blockNr), static_cast<int>(ackNr));
        } else if (kind == Kind::Ack) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0, "%9d: <-- Ack [%d] sent",
                   static_cast<int>(now), static_cast<int>(ackNr));
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0, "%9d: <-- Keepalive sent",
                   static_cast<int>(now));
        }
    }
    // Retransmissions, acknowledgements and refused packages return false and so end the send
    // loop.
    return newBlock && result == ERR_OK;
}

}  // namespace

// Acknowledgements are cumulative: one number frees every block up to it. The result is true only
// when the peer asks for a block not sent yet, for example number 4 with PTF_MISSING_PACKAGE while
// ulNextBlock is 5. The caller must hold the engine lock, since the send step changes the same
// fields.
bool Acknowledge(ChannelBuffer* ch, RTS_UI32 ulAckNr, RTS_UI8 byPackageFlags, RTS_UI32 now) {
    const bool missingRequest = (byPackageFlags & PTF_MISSING_PACKAGE) != 0 && ulAckNr + 1 >= ch->ulFirstUnacked &&
                                ulAckNr + 1 >= ch->ulNextBlock;
    // Stale and future numbers change nothing: with blocks 7 to 9 in flight, 2 and 500 are both
    // ignored.
    if (ulAckNr >= ch->ulNextBlock || ulAckNr < ch->ulFirstUnacked) return missingRequest;
    ChannelBlockSlot& acked = SlotOf(ch, ulAckNr);
    if (!g.bFixedRto && acked.ulBlockNr == ulAckNr && (acked.usFlags & CHSLOT_SENT) != 0 &&
        (acked.usFlags & CHSLOT_RETRANSMITTED) == 0) {
        ch->ulRtt = now - acked.ulTime;
        // Short blocks update ulRtt but not the RTO, which follows only blocks at least three
        // quarters full.
        if (acked.usSize >= (3u * ch->usBlockSize) / 4u) {
            // The RTO is three times a smoothed RTT that weighs the old value 4 to 1. From 2000
            // with an RTT of 0, integer division gives 666, then 2664 / 5 = 532, and so 1596.
            const RTS_UI32 rto = 3 * ((4 * (ch->ulRto / 3) + ch->ulRtt) / 5);
            ch->ulRto = std::clamp(rto, CHANNEL_RTO_MIN, CHANNEL_RTO_MAX);
        }
        const RTS_UI32 interval = g.ulRtoPrintInterval;
        if (interval != 0 && ulAckNr % interval == 0) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_DEBUG, ERR_OK, 0,
                   "# Received ACK for block <block>%d</block>: RTT <rtt>%d</rtt> ms, new RTO <rto>%d</rto> ms",
                   static_cast<int>(ulAckNr), static_cast<int>(ch->ulRtt), static_cast<int>(ch->ulRto));
        }
    }
    for (RTS_UI32 n = ch->ulFirstUnacked; n <= ulAckNr; ++n) {
        ChannelBlockSlot& slot = SlotOf(ch, n);
        if (slot.ulBlockNr == n && (slot.usFlags & CHSLOT_SENT) != 0) FreeSlot(slot);
    }
    ch->ulFirstUnacked = ulAckNr + 1;
    if (ch->ulNextBlock == ch->ulFirstUnacked && ch->pSendMessage != nullptr && ch->ulBytesSent == ch->ulSendSize) {
        // Delivered: the peer has the turn, and the next incoming message starts afresh.
        ClearFlag(ch, CHF_SEND_TURN);
        // Retransmissions copy from this memory, so the message must stay valid until its last
        // block is acknowledged here.
        ch->pSendMessage = nullptr;
        ch->ulBytesReceived = 0;
        ch->ulReceiveSize = 0;
    }
    return missingRequest;
}

}  // namespace chmgr

using namespace chmgr;

RTS_RESULT NetworkSendPending(ChannelBuffer* pChBuffer, void*) {
    if (pChBuffer == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    // Another thread already sends on this channel.
    if ((Flags(pChBuffer).fetch_or(CHF_SEND_STEP) & CHF_SEND_STEP) != 0) return ERR_OK;
    RTS_UI32 now = 0;
    bool more = CheckSendBuffer(pChBuffer, &now);
    // Time is measured from the first step's clock reading, so a long message can't hold the
    // calling thread beyond the loop limit by much; the rest goes out on later calls.
    const RTS_UI32 start = now;
    while (more && now - start < CHANNEL_SEND_LOOP_MS) more = CheckSendBuffer(pChBuffer, &now);
    // Must follow every pass of the loop, because while the flag is set each further call returns
    // without sending.
    ClearFlag(pChBuffer, CHF_SEND_STEP);
    return ERR_OK;
}
