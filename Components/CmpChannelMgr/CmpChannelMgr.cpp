// The component frame of the channel engine, its settings, channel set-up and the questions
// owners ask about a channel (status, information, the received message).
#include "CmpChannelMgrInternal.h"

#include "CmpChannelClientItf.h"
#include "CmpChannelServerItf.h"
#include "CmpChecksumItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpRouterItf.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <cstring>

namespace chmgr {

// Shared by every function here: the settings, the lock handle and bInitialized. The hook sets it
// up, and each channel set-up then updates the fixed flags and the print interval for the whole
// engine, not just for its own channel.
State g;

RTS_UI32 MessageCrc(const RTS_UI8* pData, RTS_UI32 ulSize) {
    return CRC32Finish2(CRC32Update2(CRC32Init(), pData, ulSize));
}

}  // namespace chmgr

// Runs the CRC over the package as if its CRC field held zero: the head up to the field, four zero
// bytes in its place, then everything behind the head. The result is therefore the same before and
// after the field is filled in. Null or a package shorter than the head gives 0.
RTS_UI32 chpkg::MetaCrc(const RTS_UI8* pPackage, RTS_UI32 ulSize) {
    static const RTS_UI8 zeros[4] = {0, 0, 0, 0};
    if (pPackage == nullptr || ulSize < kMetaHeadSize) return 0;
    RTS_UI32 crc = CRC32Update2(CRC32Init(), pPackage, kMetaCrcOffset);
    crc = CRC32Update2(crc, zeros, sizeof(zeros));
    // The size check above keeps this unsigned difference from wrapping; a package that is only a
    // head adds zero bytes here.
    crc = CRC32Update2(crc, pPackage + kMetaHeadSize, ulSize - kMetaHeadSize);
    return CRC32Finish2(crc);
}

using namespace chmgr;

namespace {

// Handed to FillEntry by the entry function and used afterwards by ExportFunctions to register the
// tables.
cmpframe::CmLink s_cm;

void ReadSettings() {
    RTS_I32 timeout = CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT;
    if (SettgGetIntValue(CHANNELMGR_SETTINGS_SECTION, CHANNELMGR_KEY_CHANNEL_TIMEOUT, &timeout,
                         CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT, 0) == ERR_OK) {
        // Both limits are themselves valid. A value outside them is replaced by the default, not
        // moved to the nearer limit.
        if (timeout < CHANNELMGR_CHANNEL_TIMEOUT_MIN || timeout > CHANNELMGR_CHANNEL_TIMEOUT_MAX) {
            timeout = CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT;
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 5,
                   "Invalid configuration of channel timeout. Using default of <timeout>%d</timeout> ms", timeout);
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 5,
                   "Setting custom channel timeout to <timeout>%d</timeout> ms", timeout);
        }
    } else {
        // Sets the default again, so the result does not depend on what a failed read left in the
        // variable.
        timeout = CHANNELMGR_CHANNEL_TIMEOUT_DEFAULT;
    }
    g.ulChannelTimeout = static_cast<RTS_UI32>(timeout);

    RTS_I32 filter = CHANNELMGR_PACKAGE_LOG_FILTER_DEFAULT;
    // The result can be ignored because the variable already holds the default. The value has no
    // range check; -1 becomes 0xFFFFFFFF in the cast below, a filter with all bits set.
    SettgGetIntValue(CHANNELMGR_SETTINGS_SECTION, CHANNELMGR_KEY_PACKAGE_LOG_FILTER, &filter,
                     CHANNELMGR_PACKAGE_LOG_FILTER_DEFAULT, 0);
    g.ulLogFilter = static_cast<RTS_UI32>(filter);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            // This system is always both: a network server and a network client.
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 2, "Running as network server");
            LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_INFO, ERR_OK, 1, "Running as network client");
            // Channel set-ups switch the two fixed flags on and nothing in these functions
            // switches them off again, so a restart has to clear them here.
            g.bFixedWindow = false;
            g.bFixedRto = false;
            g.bInvalidRtoLogged = false;
            g.ulRtoPrintInterval = static_cast<RTS_UI32>(CHANNELMGR_RTO_PRINT_INTERVAL_DEFAULT);
            ReadSettings();
            RTS_RESULT result = ERR_FAILED;
            // The lock must exist before bInitialized is set, since the functions that test the
            // flag go on to take the lock.
            g.hLock = SysSemCreate(&result);
            if (g.hLock == RTS_INVALID_HANDLE || result != ERR_OK) {
                // Puts the handle back to invalid so that CH_EXIT2 does not try to delete a
                // semaphore that was not properly created.
                g.hLock = RTS_INVALID_HANDLE;
                return ERR_FAILED;
            }
            g.bInitialized = true;
            return ERR_OK;
        }
        case CH_COMM_CYCLE:
            if (!g.bInitialized) return ERR_OK;
            // On each side the check pass runs before the send pass, so a channel whose peer has
            // gone silent is reported as timed out before this cycle tries to send on it.
            NetServerForEachChannel(&NetworkCheckChannel, nullptr);
            NetServerForEachChannel(&NetworkSendPending, nullptr);
            NetClientForEachChannel(&NetworkCheckChannel, nullptr);
            NetClientForEachChannel(&NetworkSendPending, nullptr);
            return ERR_OK;
        case CH_EXIT2:
            // Cleared before the semaphore is deleted, so that calls arriving from now on return
            // at their bInitialized test instead of reaching for the lock.
            g.bInitialized = false;
            if (g.hLock != RTS_INVALID_HANDLE) SysSemDelete(g.hLock);
            g.hLock = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NetworkGetChannelInfo, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkGetStatus, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkSendMessage, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkSendMetaPkg, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkInitChannelBuffer2, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkInitChannelBuffer, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(NetworkGetChBufferSize, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_ROW(ChannelMgrHandleData, 0, CMP_VERSION_CmpChannelMgr),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpChannelMgr; }

// Capacity of a buffer for a slot count: what c slots can describe, and what the buffer holds.
RTS_UI64 Capacity(RTS_UI64 c, RTS_UI64 payload, RTS_UI32 ulBufferSize) {
    // Signed arithmetic: when the slots alone need more than the buffer has, the room comes out
    // negative and counts as 0 below, instead of wrapping to a huge capacity.
    const RTS_I64 room = static_cast<RTS_I64>(ulBufferSize) - CHANNEL_HEADER_SIZE - static_cast<RTS_I64>(CHANNEL_SLOT_SIZE * c);
    return std::min<RTS_UI64>(c * payload, room > 0 ? static_cast<RTS_UI64>(room) : 0);
}

// RetransmissionTimeout, read at every set-up: present and within its range, it fixes the RTO of
// every channel from then on. Outside (0 would resend every millisecond, a negative value never),
// the default is taken and adapted as without the key, and the log says so once per value.
RTS_I32 ConfiguredRto() {
    RTS_I32 rto = CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT;
    if (SettgGetIntValue(CHANNELMGR_SETTINGS_SECTION, CHANNELMGR_KEY_RETRANSMISSION_TIMEOUT, &rto,
                         CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT, 0) != ERR_OK) {
        return CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT;
    }
    // Only a value within the limits sets bFixedRto; an invalid one leaves the flag as an earlier
    // set-up left it.
    if (rto >= CHANNELMGR_RETRANSMISSION_TIMEOUT_MIN && rto <= CHANNELMGR_RETRANSMISSION_TIMEOUT_MAX) {
        g.bFixedRto = true;
        return rto;
    }
    // Both exchanges run every time, so the newest invalid value is stored even on the first
    // report. The first flag is needed because the stored value could equal the configured one
    // before anything was logged. Read in turn, 0, 0 and -5 give two warnings, for the first 0 and
    // for -5.
    const bool first = !g.bInvalidRtoLogged.exchange(true);
    const RTS_I32 previous = g.iInvalidRto.exchange(rto);
    if (first || previous != rto) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_WARNING, ERR_PARAMETER, 5,
               "Invalid configuration of retransmission timeout. Using default of <rto>%d</rto> ms",
               CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT);
    }
    return CHANNELMGR_RETRANSMISSION_TIMEOUT_DEFAULT;
}

// Limits a setting to what a 16-bit field can take, with 0xFFFE as the top. With a lowest value of
// 1, a window of 0 or -3 becomes 1 and 70000 becomes 65534.
RTS_UI16 Clamp16(RTS_I32 value, RTS_I32 lowest) {
    return static_cast<RTS_UI16>(std::clamp<RTS_I32>(value, lowest, 0xFFFE));
}

}  // namespace

extern "C" RTS_RESULT CmpChannelMgr__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpChannelMgr, ExportFunctions, GetVersion, HookFunction});
}

// ---------------------------------------------------------------------------------------------
// Set-up

RTS_UI32 NetworkInitChannelBuffer2(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                                   PeerAddress peer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize,
                                   RTS_UI16 usBlockSize) {
    if (pChBuffer == nullptr) return 0;
    // The buffer is used in place as a ChannelBuffer followed by its slots, so its start must meet
    // their alignment.
    if (reinterpret_cast<RTS_UINTPTR>(pChBuffer) % CHANNEL_BUFFER_ALIGNMENT != 0) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelMgr, LOG_ERROR, ERR_FAILED, 2,
               "pChBuffer not aligned on a <boundary>%d</boundary> boundary. Refusing to create the channel",
               static_cast<int>(CHANNEL_BUFFER_ALIGNMENT));
        return 0;
    }
    // The length counts 16-bit words and bounds the copy into addrPeer further down. An empty
    // address is accepted without a pointer. The buffer must hold at least the header.
    if (peer.ulLength > MAX_NODEADDR_LEN || (peer.ulLength > 0 && peer.pAddress == nullptr) ||
        ulBufferSize < CHANNEL_HEADER_SIZE) {
        return 0;
    }
    // A block size of 0 asks the router for the largest message it can carry to this peer.
    // NetworkInitChannelBuffer relies on this.
    if (usBlockSize == 0 && RouterGetMaxMessageSize(hRouter, peer, &usBlockSize) != ERR_OK) return 0;
    // A block must carry data behind the head of a first block.
    if (usBlockSize <= chpkg::kFirstBlockHeadSize) return 0;

    // The largest slot count whose capacity still grows; capacity is what both allow.
    const RTS_UI64 payload = usBlockSize - chpkg::kFirstBlockHeadSize;
    // One slot stands for "no usable count found"; it is refused after the loop.
    RTS_UI64 slots = 1;
    RTS_UI64 capacity = 0;
    // Capacity first grows with the slots and then shrinks as they eat into the message area, so
    // the first count without growth ends the search. With 10000 bytes behind the header, slots of
    // 20 bytes and a payload of 100, 64 slots give 6400, 128 give 7440 and 256 only 4880, so 128
    // is taken. The top count, 0x8000, is the largest power of two that fits usSlots.
    for (RTS_UI64 c = 2; c <= 0x8000; c *= 2) {
        const RTS_UI64 cap = Capacity(c, payload, ulBufferSize);
        if (cap <= capacity) break;
        slots = c;
        capacity = cap;
    }
    // The channel may get less than was asked for, so the caller has to go by the returned size. A
    // request of 0 is refused on the next line, like a buffer too small for two slots.
    const RTS_UI32 messageSize = static_cast<RTS_UI32>(std::min<RTS_UI64>(capacity, ulRequestedSize));
    if (slots < 2 || messageSize == 0) return 0;

    // Settings read at every set-up; a configured window or RTO stays fixed from then on.
    RTS_I32 window = CHANNELMGR_WINDOW_SIZE_DEFAULT;
    // Merely having the key marks the window as fixed for the engine, even if its value is clamped
    // below.
    if (SettgGetIntValue(CHANNELMGR_SETTINGS_SECTION, CHANNELMGR_KEY_WINDOW_SIZE, &window,
                         CHANNELMGR_WINDOW_SIZE_DEFAULT, 0) == ERR_OK) {
        g.bFixedWindow = true;
    }
    const RTS_I32 rto = ConfiguredRto();
    RTS_I32 interval = CHANNELMGR_RTO_PRINT_INTERVAL_DEFAULT;
    SettgGetIntValue(CHANNELMGR_SETTINGS_SECTION, CHANNELMGR_KEY_RTO_PRINT_INTERVAL, &interval,
                     CHANNELMGR_RTO_PRINT_INTERVAL_DEFAULT, 0);
    g.ulRtoPrintInterval = static_cast<RTS_UI32>(interval);

    auto* ch = static_cast<ChannelBuffer*>(pChBuffer);
    // All refusals lie above this line, so a refused call leaves the buffer untouched. The rest of
    // the set-up builds on the zeros: no slot is marked received, no message is being sent and
    // ulLastInOrder is 0.
    memset(pChBuffer, 0, ulBufferSize);
    // A client starts with the send turn, because it makes the first request; a server starts
    // without it and waits. Every byFlags value other than CHANNEL_SETUP_SERVER sets up a client.
    RTS_UI16 flags = byFlags == CHANNEL_SETUP_SERVER ? CHF_SERVER : CHF_SEND_TURN;
    if (peer.addressType == ADDRTYPE_RELATIVE) flags |= CHF_RELATIVE;
    ch->byParentOffset = 0;  // only absolute peers are served
    ch->byAddrLen = static_cast<RTS_UI8>(peer.ulLength);
    if (peer.ulLength > 0) memcpy(ch->addrPeer, peer.pAddress, peer.ulLength * sizeof(RTS_UI16));
    ch->usChannelId = usChannelId;
    ch->hRouter = hRouter;
    // This is the limit NetworkSendMessage holds outgoing messages to.
    ch->ulComBufferSize = messageSize;
    ch->usSlots = static_cast<RTS_UI16>(slots);
    ch->usBlockSize = usBlockSize;
    ch->usFlags = flags;
    // A window below one block would never send; an RTO is taken as configured.
    ch->usWindow = Clamp16(window, 1);
    ch->ulRto = static_cast<RTS_UI32>(rto);
    // The layout is header, slots, then message area. The capacity was limited to the room behind
    // the slots, so messageSize bytes fit from here to the end of the buffer.
    ch->pMessage = static_cast<RTS_UI8*>(pChBuffer) + CHANNEL_HEADER_SIZE + CHANNEL_SLOT_SIZE * slots;
    // Numbering starts at 1, which leaves 0 in ulLastInOrder to mean that no block has arrived
    // yet. NetworkGetReceivedMessage depends on that.
    ch->ulFirstUnacked = 1;
    ch->ulNextBlock = 1;
    // Both times start at the present. Left at zero, the receive time could make the first
    // NetworkCheckChannel see a long silence and close the new channel.
    const RTS_UI32 now = SysTimeGetMs();
    ch->ulLastTxTime = now;
    ch->ulLastRxTime = now;
    return messageSize;
}

RTS_UI32 NetworkInitChannelBuffer(void* pChBuffer, RTS_HANDLE hRouter, RTS_UI32 ulBufferSize, RTS_UI16 usChannelId,
                                  PeerAddress peer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize) {
    return NetworkInitChannelBuffer2(pChBuffer, hRouter, ulBufferSize, usChannelId, peer, byFlags, ulRequestedSize, 0);
}

// Works out the buffer a message needs, as the counterpart to the set-up's search for what a given
// buffer can hold. On failure it returns 0 and, if pusSlots is given, leaves 0 there.
RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulMessageSize, RTS_UI16 usBlockSize, RTS_UI16* pusSlots) {
    if (pusSlots != nullptr) *pusSlots = 0;
    if (usBlockSize <= chpkg::kFirstBlockHeadSize) return 0;
    const RTS_UI64 payload = usBlockSize - chpkg::kFirstBlockHeadSize;
    // Rounds up: with a payload of 100, a message of 250 bytes needs 3 blocks, which the loop
    // below turns into 4 slots. The 64-bit sum cannot overflow for sizes near 4 GB.
    const RTS_UI64 blocks = (static_cast<RTS_UI64>(ulMessageSize) + payload - 1) / payload;
    // Set-up refuses fewer than two slots, so even a one-block message gets two.
    RTS_UI64 slots = 2;
    while (slots < blocks) slots *= 2;
    // The ring's count is a 16-bit number.
    if (slots > 0x8000) return 0;
    // For a message that is not empty, a set-up with this size, the same block size and the same
    // requested size arrives at the same slot count. With twice the slots the room falls below
    // ulMessageSize, so its search stops here.
    const RTS_UI64 size = CHANNEL_HEADER_SIZE + CHANNEL_SLOT_SIZE * slots + ulMessageSize;
    if (size > 0xFFFFFFFFull) return 0;
    if (pusSlots != nullptr) *pusSlots = static_cast<RTS_UI16>(slots);
    return static_cast<RTS_UI32>(size);
}

// ---------------------------------------------------------------------------------------------
// Messages and status

RTS_RESULT NetworkSendMessage(ChannelBuffer* pChBuffer, const RTS_UI8* pData, RTS_UI32 ulSize) {
    // An empty message would never produce a block and keep the channel sending for ever.
    if (pChBuffer == nullptr || pData == nullptr || ulSize == 0) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    // Calculated before the lock is taken, since the time it needs grows with the message and
    // would hold up the other users of the lock.
    const RTS_UI32 crc = MessageCrc(pData, ulSize);
    {
        Lock lock;
        const bool server = IsServer(pChBuffer);
        // The two sides take turns, and a side sends one message at a time. Without the turn, or
        // with a message still under way, the caller gets the busy error of its side.
        if (!HasFlag(pChBuffer, CHF_SEND_TURN) || pChBuffer->pSendMessage != nullptr) {
            return server ? ERR_NETSERVER_BUSY : ERR_NETCLIENT_BUSY;
        }
        if (ulSize > pChBuffer->ulComBufferSize) return server ? ERR_NETSERVER_TOO_LARGE : ERR_NETCLIENT_TOO_LARGE;
        // The last block of the message being answered can still occupy its slot, and is released
        // now that the reply starts. The number is compared as well as the flag, because the slot
        // may hold a different block.
        ChannelBlockSlot& last = SlotOf(pChBuffer, pChBuffer->ulLastInOrder);
        if (last.ulBlockNr == pChBuffer->ulLastInOrder && (last.usFlags & CHSLOT_RECEIVED) != 0) FreeSlot(last);
        // Only the pointer is kept, so the caller must leave the data in place and unchanged until
        // the message has been sent. Changed bytes would no longer match the CRC taken above.
        pChBuffer->pSendMessage = pData;
        pChBuffer->ulSendSize = ulSize;
        pChBuffer->ulSendCrc = crc;
        pChBuffer->ulBytesSent = 0;
    }
    // Sends at once instead of waiting for the next comm cycle. The result is not passed on,
    // because the message is already accepted and each cycle calls NetworkSendPending again.
    NetworkSendPending(pChBuffer, nullptr);
    return ERR_OK;
}

RTS_RESULT NetworkGetStatus(ChannelBuffer* pChBuffer, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                            RTS_I32* pnTotal) {
    if (pChBuffer == nullptr || pusStatus == nullptr || pbyScaleShift == nullptr || pnDone == nullptr ||
        pnTotal == nullptr) {
        return ERR_PARAMETER;
    }
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    RTS_UI16 status = CHANNEL_STATUS_IDLE;
    RTS_UI32 done = 0;
    // Stays in place when nothing is being transferred, and reaches the caller as a total of -1.
    RTS_UI32 total = 0xFFFFFFFFu;
    {
        Lock lock;
        const bool server = IsServer(pChBuffer);
        const bool sendTurn = HasFlag(pChBuffer, CHF_SEND_TURN);
        // Tested first, since a side that is sending also holds the send turn and would otherwise
        // be reported as idle or processing.
        if (pChBuffer->pSendMessage != nullptr) {
            status = CHANNEL_STATUS_SENDING;
            done = pChBuffer->ulBytesSent;
            total = pChBuffer->ulSendSize;
        } else if (!sendTurn && pChBuffer->ulBytesReceived > 0) {
            status = CHANNEL_STATUS_RECEIVING;
            done = pChBuffer->ulBytesReceived;
            total = pChBuffer->ulReceiveSize;
        } else if (server) {
            // The same turn means opposite things on the two sides. A server holding it without
            // sending is working on a request, while a client holding it is free to make one.
            status = sendTurn ? CHANNEL_STATUS_PROCESSING : CHANNEL_STATUS_IDLE;
        } else {
            status = sendTurn ? CHANNEL_STATUS_IDLE : CHANNEL_STATUS_PROCESSING;
        }
    }
    RTS_UI8 shift = 0;
    // Scaling applies only to real byte counts, which leaves the -1 total of the other states
    // intact. Done and total are shifted alike, so their ratio holds apart from lost low bits, and
    // the caller shifts both back by the reported amount.
    if (status == CHANNEL_STATUS_SENDING || status == CHANNEL_STATUS_RECEIVING) {
        if (total >= CHANNEL_STATUS_SCALE_LIMIT) shift = CHANNEL_STATUS_SCALE_SHIFT;
        done >>= shift;
        total >>= shift;
    }
    *pusStatus = status;
    *pbyScaleShift = shift;
    *pnDone = static_cast<RTS_I32>(done);
    *pnTotal = static_cast<RTS_I32>(total);
    return ERR_OK;
}

RTS_RESULT NetworkGetChannelInfo(ChannelBuffer* pChBuffer, ChannelBufferInfo* pInfo, RTS_UI32* pulSize) {
    // The size is read as the room the caller offers and replaced by the bytes written on success.
    if (pChBuffer == nullptr || pInfo == nullptr || pulSize == nullptr || *pulSize < sizeof(ChannelBufferInfo)) {
        return ERR_PARAMETER;
    }
    {
        Lock lock;
        memcpy(&pInfo->header, pChBuffer, sizeof(ChannelBufferHeader));
        // The flags are read again through their atomic access, because NetworkCheckChannel
        // changes them without holding the lock that covers the copy.
        pInfo->header.usFlags = Flags(pChBuffer).load();
        pInfo->firstSlot = Slots(pChBuffer)[0];
    }
    *pulSize = sizeof(ChannelBufferInfo);
    return ERR_OK;
}

// Gives out a pointer into the channel's own message area, not a copy, so the data lasts only as
// long as the channel keeps it there. On a fresh client channel the received count and size are
// both 0 and would pass as complete; the test for block number 0 rules that out.
RTS_RESULT NetworkGetReceivedMessage(ChannelBuffer* pChBuffer, DataUnit* pMessage) {
    if (pChBuffer == nullptr || pMessage == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_FAILED;
    Lock lock;
    // The send turn without a message of its own being sent: the request waits for its reply.
    if (!HasFlag(pChBuffer, CHF_SEND_TURN) || pChBuffer->ulBytesReceived != pChBuffer->ulReceiveSize ||
        (pChBuffer->ulReceiveSize == 0 && pChBuffer->ulLastInOrder == 0)) {
        return ERR_FAILED;
    }
    *pMessage = DataUnit{pChBuffer->pMessage, pChBuffer->ulReceiveSize};
    return ERR_OK;
}

RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, PeerAddress peer, DataUnit package) {
    if (package.pData == nullptr || package.ulCount < chpkg::kMetaHeadSize) return ERR_PARAMETER;
    // The CRC is written into the caller's package, which therefore must be writable and stays
    // changed even if the send fails. A receiver can run MetaCrc over the package as it arrives
    // and compare the result with the field.
    chpkg::Put32(package.pData + chpkg::kMetaCrcOffset, 0);
    chpkg::Put32(package.pData + chpkg::kMetaCrcOffset, chpkg::MetaCrc(package.pData, package.ulCount));
    return RouterSend2(hRouter, peer, RPROT_CHANNEL, 0, 1, package, 1);
}

// ---------------------------------------------------------------------------------------------
// The comm cycle's check of a channel

namespace {

// "2ddc:7f00:0001": each word as its two bytes in storage order.
void AddressText(const ChannelBuffer* ch, char* text, size_t size) {
    size_t at = 0;
    const auto* bytes = reinterpret_cast<const RTS_UI8*>(ch->addrPeer);
    // Keeps the loop inside addrPeer, whatever length the channel holds.
    const RTS_UI32 words = std::min<RTS_UI32>(ch->byAddrLen, MAX_NODEADDR_LEN);
    text[0] = '\0';
    for (RTS_UI32 i = 0; i < words; ++i) {
        const int written = snprintf(text + at, size - at, i == 0 ? "%02x%02x" : ":%02x%02x", bytes[2 * i],
                                     bytes[2 * i + 1]);
        // snprintf returns the length it would have needed, so this also catches a cut-off text.
        // Each word takes four digits, with a colon between words: 15 words need 75 bytes with the
        // terminator and fit the callers' 76, while 16 do not and give "INVALID".
        if (written < 0 || static_cast<size_t>(written) >= size - at) {
            snprintf(text, size, "INVALID");
            return;
        }
        at += static_cast<size_t>(written);
    }
}

// The server or client error that closes a channel whose peer has gone silent, or is gone; the
// server's log line names which.
void CloseAsTimedOut(ChannelBuffer* ch, NetServerCloseCause cause) {
    if (IsServer(ch)) {
        NetServerChannelErrorOfCause(ch, ERR_NETSERVER_TIMEOUT, cause);
    } else {
        NetClientChannelError(ch, ERR_NETCLIENT_TIMEOUT);
    }
}

// Carries the address through the untyped argument of the channel walk. It refers to the caller's
// address words and does not own them.
struct LostStation {
    PeerAddress address;
};

// Address and flags are fixed while the channel is open; its owner's reference keeps it so.
RTS_RESULT CloseIfBehind(ChannelBuffer* ch, void* pArgument) {
    const PeerAddress& station = static_cast<LostStation*>(pArgument)->address;
    // Matches when the station's address is the beginning of the peer's. Station 2ddc:7f00 closes
    // channels to 2ddc:7f00 and 2ddc:7f00:0001, but not to 2ddc:8000 or to the shorter 2ddc. The
    // length is tested first so that memcmp compares only words the peer has. Relative addresses
    // cannot be compared with an absolute one and are passed over.
    if (HasFlag(ch, CHF_RELATIVE) || ch->byAddrLen < station.ulLength ||
        memcmp(ch->addrPeer, station.pAddress, station.ulLength * sizeof(RTS_UI16)) != 0) {
        return ERR_OK;
    }
    char address[76];
    AddressText(ch, address, sizeof(address));
    LogAddRepeating(STD_LOGGER, address, static_cast<RTS_UI32>(strlen(address)), CMPID_CmpChannelMgr, LOG_INFO,
                    ERR_NETCLIENT_TIMEOUT, 0,
                    "Connection to <address>%s</address> lost: closing channel <channelid>%d</channelid>", address,
                    static_cast<int>(ch->usChannelId));
    CloseAsTimedOut(ch, NetServerCloseCause::ConnectionLost);
    return ERR_OK;
}

}  // namespace

RTS_RESULT NetworkPeerUnreachable(PeerAddress station) {
    // An empty address must be refused, because as a prefix it would match every channel with an
    // absolute peer and close them all.
    if (station.addressType != ADDRTYPE_ABSOLUTE || station.ulLength == 0 || station.ulLength > MAX_NODEADDR_LEN ||
        station.pAddress == nullptr) {
        return ERR_PARAMETER;
    }
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    LostStation lost{station};
    // A lost station can have peers of both kinds behind it, so the server's and the client's
    // channels are both walked.
    NetServerForEachChannel(&CloseIfBehind, &lost);
    NetClientForEachChannel(&CloseIfBehind, &lost);
    return ERR_OK;
}

RTS_RESULT NetworkCheckChannel(ChannelBuffer* pChBuffer, void*) {
    if (pChBuffer == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    RTS_UI32 now = 0;
    RTS_UI32 lastRx = 0;
    {
        // The receive threads store the last receive time under this lock: the clock is read
        // inside it, so that no later time can have been stored since.
        Lock lock;
        now = SysTimeGetMs();
        lastRx = pChBuffer->ulLastRxTime;
    }
    // A receive time ahead of this reading (stored from a clock reading taken later) counts as
    // just now: on the wrapping clock it would look like a silence of 49 days.
    const RTS_UI32 silence = static_cast<RTS_I32>(now - lastRx) < 0 ? 0 : now - lastRx;
    const bool server = IsServer(pChBuffer);
    // The unsigned difference stays right when the clock wraps: a last receive at 0xFFFFFFF0 and a
    // reading of 5 make 21 ms. A silence of exactly the timeout is still accepted.
    if (silence > g.ulChannelTimeout) {
        char address[76];
        AddressText(pChBuffer, address, sizeof(address));
        // A peer that opens channels and goes silent makes these as often as it likes: counted by
        // its address.
        const auto size = static_cast<RTS_UI32>(strlen(address));
        LogAddRepeating(STD_LOGGER, address, size, CMPID_CmpChannelMgr, LOG_INFO, ERR_NETCLIENT_TIMEOUT, 0,
                        "Channel timeout (<curtime>%u</curtime>, <lasttime>%u</lasttime>)", now, lastRx);
        LogAddRepeating(STD_LOGGER, address, size, CMPID_CmpChannelMgr, LOG_INFO, ERR_NETCLIENT_TIMEOUT, 0,
                        "Closing connection to <address>%s</address>", address);
        CloseAsTimedOut(pChBuffer, NetServerCloseCause::PeerSilent);
        // Ends here, so a request waiting on a timed-out channel is not handed over as well.
        return ERR_OK;
    }
    // Clears the mark and learns its old value in one atomic step, so one raised mark leads to one
    // hand-over even if two threads check the channel. The tests before it leave the mark alone
    // while the channel is a client or lacks the send turn.
    if (server && HasFlag(pChBuffer, CHF_SEND_TURN) &&
        (Flags(pChBuffer).fetch_and(static_cast<RTS_UI16>(~CHF_HAND_OVER)) & CHF_HAND_OVER) != 0) {
        DataUnit request{};
        {
            // Pointer and size are taken together under the lock, which is released before the
            // server is called. A reply sent from inside that call through NetworkSendMessage can
            // then take the lock itself.
            Lock lock;
            request = DataUnit{pChBuffer->pMessage, pChBuffer->ulReceiveSize};
        }
        // ERR_CALL_AGAIN raises the mark again, so the next comm cycle offers the same request
        // once more. With other results the mark stays cleared and the request is not repeated
        // from here.
        if (NetServerMessageReceived3(pChBuffer, request.pData, request.ulCount, 0) == ERR_CALL_AGAIN) {
            SetFlag(pChBuffer, CHF_HAND_OVER);
        }
    }
    return ERR_OK;
}
