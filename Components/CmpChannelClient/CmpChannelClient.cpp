// The component frame of the channel client, its lists and references, and the channel
// functions for the user (send, status, close, interfaces) and for the engine (look-ups,
// replies, errors).
#include "CmpChannelClientInternal.h"

#include "CmpChannelMgrPackages.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <array>
#include <cstring>
#include <vector>

namespace chcli {

// Keeps the open channels in a circular list under one lock and counts references, so that a
// channel can be used while the lock is free. Send, status, close and error handling look the
// channel up under the lock, take a reference, do the network call or callback unlocked, then lock
// again to release. Closing only marks a channel; the Release that brings a marked one to zero
// references frees it. CH_INIT2 must run first to create the lock, CH_EXIT3 closes channels, and
// CH_EXIT2 frees what remains and deletes the lock.
State g;

namespace {

// A consistency failure, with the place in the source that found it.
#define CHCLI_FATAL(what)                                                                                   \
    LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,                                    \
           "<file>%s</file> (<line>%d</line>) FATAL ERROR: %s", __FILE_NAME__, __LINE__, what)

// Gives atomic access to a plain field; concurrent code must also go through an atomic_ref for
// this to hold.
std::atomic_ref<RTS_UI16> FlagsOf(ChannelBuffer* ch) { return std::atomic_ref<RTS_UI16>(ch->usFlags); }

}  // namespace

// Peers match when relative or not, length and address words all agree. The length counts 16-bit
// words, so 3 compares 6 bytes; length 0 matches without reading either address, and a null
// address with a length matches nothing.
bool SamePeer(ChannelBuffer* pChBuffer, const PeerAddress& peer) {
    if (pChBuffer->byAddrLen > MAX_NODEADDR_LEN) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, ERR_FAILED, 0,
               "ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN");
        return false;
    }
    const bool relative = (FlagsOf(pChBuffer).load() & CHF_RELATIVE) != 0;
    if (relative != (peer.addressType == ADDRTYPE_RELATIVE) || pChBuffer->byAddrLen != peer.ulLength) return false;
    return peer.ulLength == 0 ||
           (peer.pAddress != nullptr && memcmp(pChBuffer->addrPeer, peer.pAddress, peer.ulLength * 2) == 0);
}

// Also finds channels that are closing, so callers that must not use those check the mark
// themselves. Handle 0 finds nothing, as it stands for no handle.
ClientChannel* ChannelByHandle(RTS_UI16 usHandle) {
    // The head is a bare Links and not a channel, so the walk has to stop before casting it.
    for (Links* l = g.channels.pNext; l != &g.channels; l = l->pNext) {
        if (AsChannel(l)->handle == usHandle && usHandle != 0) return AsChannel(l);
    }
    return nullptr;
}

// The pointer is only compared, not read, so a buffer that is no longer listed simply gives null.
ClientChannel* ChannelByBuffer(const ChannelBuffer* pChBuffer) {
    for (Links* l = g.channels.pNext; l != &g.channels; l = l->pNext) {
        if (AsChannel(l)->pChannel == pChBuffer) return AsChannel(l);
    }
    return nullptr;
}

// The id is compared at full width: a value above 0xFFFF matches no channel, rather than one that
// shares its low 16 bits.
ClientChannel* ChannelByPeer(const PeerAddress& peer, RTS_UI32 ulChannelId, bool includeClosing) {
    for (Links* l = g.channels.pNext; l != &g.channels; l = l->pNext) {
        ClientChannel* ch = AsChannel(l);
        if ((includeClosing || ch->closing == 0) && ch->pChannel->usChannelId == ulChannelId &&
            SamePeer(ch->pChannel, peer)) {
            return ch;
        }
    }
    return nullptr;
}

void AddRef(ClientChannel* ch) { ch->refs = static_cast<RTS_UI16>(ch->refs + 1); }

// Needs the lock, and the caller must not touch the channel afterwards. Both conditions count: a
// channel at zero references that is not closing stays listed and can be found again.
void Release(ClientChannel* ch) {
    if (ch->refs == 0) {
        CHCLI_FATAL("Channel references already 0");
        return;
    }
    ch->refs = static_cast<RTS_UI16>(ch->refs - 1);
    if (ch->refs == 0 && ch->closing != 0) {
        Unlink(&ch->links);
        // The record lies in raw heap memory, so its destructor is called by hand; freeing it also
        // frees the channel buffer behind it.
        ch->~ClientChannel();
        SysMemFreeData(kCmpName, ch);
    }
}

// Searches onward from the last handle given out, so a freed handle is not reused at once. After
// 0xFFFF the cast wraps to 0, which is skipped, and 1 is tried next.
RTS_UI16 NewHandle() {
    const RTS_UI16 start = g.handleCounter;
    for (RTS_UI32 i = 1; i < 0x10000; ++i) {
        const auto candidate = static_cast<RTS_UI16>(start + i);
        if (candidate != 0 && ChannelByHandle(candidate) == nullptr) {
            g.handleCounter = candidate;
            return candidate;
        }
    }
    return 0;
}

RTS_UI32 NewRequestId() {
    // Zero means not seeded yet. Starting from the clock makes it unlikely that a new run repeats
    // the ids of the one before.
    if (g.requestCounter == 0) {
        RTS_UI64 us = 0;
        SysTimeGetUs(&us);
        g.requestCounter = static_cast<RTS_UI32>(us) ^ SysTimeGetMs();
    }
    g.requestCounter += 1;
    return g.requestCounter;
}

// The package is built on the stack and the outcome of sending is not looked at, so closing on
// this side goes on even if the peer hears nothing.
void SendClose(RTS_HANDLE hRouter, const PeerAddress& peer, RTS_UI16 usChannelId, RTS_UI16 usReason) {
    std::array<RTS_UI8, chpkg::kCloseSize> close{};
    chpkg::WriteClose(close.data(), CHMETA_CLOSE_REQUEST, usChannelId, usReason);
    NetworkSendMetaPkg(hRouter, peer, DataUnit{close.data(), static_cast<RTS_UI32>(close.size())});
}

// Takes the first record until the list is empty, since a freed record has no usable next link.
// Reference counts are ignored here, so nobody may still be using a channel.
void FreeAll() {
    while (g.pending.pNext != &g.pending) {
        PendingOpen* open = AsOpen(g.pending.pNext);
        Unlink(&open->links);
        open->~PendingOpen();
        SysMemFreeData(kCmpName, open);
    }
    while (g.channels.pNext != &g.channels) {
        ClientChannel* ch = AsChannel(g.channels.pNext);
        Unlink(&ch->links);
        ch->~ClientChannel();
        SysMemFreeData(kCmpName, ch);
    }
}

}  // namespace chcli

using namespace chcli;

namespace {

cmpframe::CmLink s_cm;

// What a close by the user or by an error sends, taken under the lock.
struct CloseOrder {
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    std::array<RTS_UI16, MAX_NODEADDR_LEN> words{};
    RTS_UI32 addressLength = 0;
    RTS_UI16 channelId = 0;
    // Points into this order: built where it is used, never copied along.
    PeerAddress Peer() { return PeerAddress{ADDRTYPE_ABSOLUTE, 0, addressLength, words.data()}; }
};
// Copies all that the close package needs while the lock is held, so that sending reads neither
// the channel nor its buffer.
CloseOrder OrderFor(ClientChannel* ch) {
    CloseOrder order;
    ChannelBuffer* buffer = ch->pChannel;
    memcpy(order.words.data(), buffer->addrPeer, sizeof(buffer->addrPeer));
    order.addressLength = buffer->byAddrLen;
    order.hRouter = buffer->hRouter;
    order.channelId = buffer->usChannelId;
    return order;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2: {
            RTS_RESULT result = ERR_FAILED;
            g.pending.Reset();
            g.channels.Reset();
            g.hLock = SysSemCreate(&result);
            // A failed creation must not look like success, so ERR_OK without a valid handle
            // becomes ERR_FAILED.
            if (g.hLock == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
            // Set only once the lock exists, because the functions below test this flag before
            // they enter it.
            g.bInitialized = true;
            return result;
        }
        case CH_EXIT3: {
            if (!g.bInitialized) return ERR_OK;
            // Handles are gathered first because NetClientCloseChannel takes the lock itself and
            // may unlink the very record a walk would stand on.
            std::vector<RTS_UI16> handles;
            {
                Lock lock;
                for (Links* l = g.channels.pNext; l != &g.channels; l = l->pNext) handles.push_back(AsChannel(l)->handle);
            }
            for (RTS_UI16 handle : handles) NetClientCloseChannel(handle);
            return ERR_OK;
        }
        case CH_EXIT2:
            if (!g.bInitialized) return ERR_OK;
            // Cleared before the lock goes, so that calls arriving from now on turn back without
            // entering it.
            g.bInitialized = false;
            {
                // This scope has to end before SysSemDelete, as the destructor still leaves the
                // semaphore.
                Lock lock;
                FreeAll();
            }
            SysSemDelete(g.hLock);
            g.hLock = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Holds nothing but the end row; the functions are registered through the native table alone.
const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(NetClientOpenChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientOpenChannelFor, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientOpenInProcessChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientOpenInProcessChannelFor, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientOpenChannelResult, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientSend, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientGetStatus, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientCloseChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientRegisterAppInterface, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientUnregisterAppInterface, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientHandleMetaResponse, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientGetChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientReleaseChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientForEachChannel, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientMessageReceived, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientChannelError, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientGetOpenClientAddress, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_ROW(NetClientIsInProcessOpen, 0, CMP_VERSION_CmpChannelClient),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpChannelClient; }

}  // namespace

extern "C" RTS_RESULT CmpChannelClient__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpChannelClient, ExportFunctions, GetVersion, HookFunction});
}

// ---------------------------------------------------------------------------------------------
// The user's channel functions

RTS_RESULT NetClientSend(RTS_UI16 usHandle, const RTS_UI8* pData, RTS_UI32 ulSize) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    ClientChannel* ch = nullptr;
    {
        Lock lock;
        ch = ChannelByHandle(usHandle);
        if (ch == nullptr || ch->closing != 0) return ERR_FAILED;
        // The reference keeps the channel and its buffer alive during the unlocked send; a close
        // in the meantime only marks the channel.
        AddRef(ch);
    }
    const RTS_RESULT result = NetworkSendMessage(ch->pChannel, pData, ulSize);
    // Release may free the channel if it was closed during the send, so ch is not used after it.
    Lock lock;
    Release(ch);
    return result;
}

// Tells an unknown handle (ERR_NETCLIENT_NO_CHANNEL) from a channel that is closing (ERR_FAILED),
// where NetClientSend gives ERR_FAILED for both.
RTS_RESULT NetClientGetStatus(RTS_UI16 usHandle, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    ClientChannel* ch = nullptr;
    {
        Lock lock;
        ch = ChannelByHandle(usHandle);
        if (ch == nullptr) return ERR_NETCLIENT_NO_CHANNEL;
        if (ch->closing != 0) return ERR_FAILED;
        AddRef(ch);
    }
    const RTS_RESULT result = NetworkGetStatus(ch->pChannel, pusStatus, pbyScaleShift, pnDone, pnTotal);
    Lock lock;
    Release(ch);
    return result;
}

// With only the user's reference held, the count goes from 1 to 2 here and the two releases bring
// it to 0, which frees the channel. If a send is running, its reference remains and its own
// Release frees it. Closing again while it is still listed sends another close but drops just the
// reference taken here.
RTS_RESULT NetClientCloseChannel(RTS_UI16 usHandle) {
    if (!g.bInitialized) return ERR_FAILED;
    ClientChannel* ch = nullptr;
    CloseOrder order;
    bool userRef = false;
    {
        Lock lock;
        ch = ChannelByHandle(usHandle);
        if (ch == nullptr) return ERR_FAILED;
        AddRef(ch);
        ch->closing = 1;
        order = OrderFor(ch);
        // The user's reference goes once, however often the channel is closed.
        userRef = ch->userRef;
        ch->userRef = false;
    }
    SendClose(order.hRouter, order.Peer(), order.channelId, CHCLOSE_REASON_USER);
    Lock lock;
    // This release cannot free the channel, since the reference taken above is still counted.
    if (userRef) Release(ch);
    Release(ch);
    return ERR_OK;
}

RTS_RESULT NetClientRegisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface* pItf) {
    if (pItf == nullptr || !g.bInitialized) return ERR_PARAMETER;
    Lock lock;
    ClientChannel* ch = ChannelByHandle(usHandle);
    if (ch == nullptr) return ERR_PARAMETER;
    // Only the pointer is kept, so the interface must outlive its registration; a later call
    // replaces it.
    ch->pItf = pItf;
    return ERR_OK;
}

RTS_RESULT NetClientUnregisterAppInterface(RTS_UI16 usHandle, NetClientAppInterface* pItf) {
    if (pItf == nullptr || !g.bInitialized) return ERR_PARAMETER;
    Lock lock;
    ClientChannel* ch = ChannelByHandle(usHandle);
    if (ch == nullptr) return ERR_PARAMETER;
    // Whichever interface is registered is cleared; pItf is only tested for null, not compared.
    ch->pItf = nullptr;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// For the engine

RTS_RESULT NetClientGetChannel(PeerAddress sender, RTS_UI32 ulChannelId, ChannelBuffer** ppChBuffer) {
    if (ppChBuffer == nullptr) return ERR_PARAMETER;
    *ppChBuffer = nullptr;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    Lock lock;
    ClientChannel* ch = ChannelByPeer(sender, ulChannelId, false);
    if (ch == nullptr) return ERR_FAILED;
    // This reference passes to the caller, who gives it back with NetClientReleaseChannel; until
    // then the buffer stays valid even if the channel is closed.
    AddRef(ch);
    *ppChBuffer = ch->pChannel;
    return ERR_OK;
}

RTS_RESULT NetClientReleaseChannel(ChannelBuffer* pChBuffer) {
    if (!g.bInitialized) return ERR_OK;
    Lock lock;
    ClientChannel* ch = ChannelByBuffer(pChBuffer);
    if (ch == nullptr) {
        CHCLI_FATAL("Channel to release does not exist");
        return ERR_OK;
    }
    Release(ch);
    return ERR_OK;
}

RTS_RESULT NetClientForEachChannel(PFCHANNELFUNCTION pfFunction, void* pArgument) {
    if (pfFunction == nullptr) return ERR_PARAMETER;
    if (!g.bInitialized) return ERR_OK;
    // Works on a snapshot: each channel is referenced under the lock, then visited without it.
    // Channels added later are left out, while one closed in the meantime is still visited.
    std::vector<ClientChannel*> held;
    {
        Lock lock;
        for (Links* l = g.channels.pNext; l != &g.channels; l = l->pNext) {
            ClientChannel* ch = AsChannel(l);
            if (ch->closing != 0) continue;
            AddRef(ch);
            held.push_back(ch);
        }
    }
    for (ClientChannel* ch : held) {
        pfFunction(ch->pChannel, pArgument);
        // Locked anew for each channel, so the lock is free again before the next call of
        // pfFunction.
        Lock lock;
        Release(ch);
    }
    return ERR_OK;
}

RTS_RESULT NetClientMessageReceived(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize) {
    if (!g.bInitialized) return ERR_FAILED;
    NetClientAppInterface* itf = nullptr;
    RTS_UI16 handle = 0;
    {
        Lock lock;
        ClientChannel* ch = ChannelByBuffer(pChBuffer);
        if (ch == nullptr) return ERR_FAILED;
        // Interface and handle are copied out so that the callback runs without the lock; the user
        // gets the handle, not the buffer.
        itf = ch->pItf;
        handle = ch->handle;
    }
    if (itf == nullptr) return ERR_FAILED;
    // The discard marker is compared first, so it is never dereferenced; the message then counts
    // as handled, whereas having no interface at all is a failure.
    if (itf == NETCLIENT_ITF_DISCARD || itf->pfMessageReceived == nullptr) return ERR_OK;
    itf->pfMessageReceived(itf->pBase != nullptr ? itf->pBase->hInstance : nullptr, handle, pData, ulSize);
    return ERR_OK;
}

// Closes the channel because of an error and tells its user once. The user's reference stays: the
// count goes from 1 to 2 and back to 1, so the handle remains listed until NetClientCloseChannel
// drops the last one.
RTS_RESULT NetClientChannelError(ChannelBuffer* pChBuffer, RTS_RESULT error) {
    if (!g.bInitialized) return ERR_FAILED;
    ClientChannel* ch = nullptr;
    CloseOrder order;
    NetClientAppInterface* itf = nullptr;
    RTS_UI16 handle = 0;
    {
        Lock lock;
        ch = ChannelByBuffer(pChBuffer);
        // A channel that is closing already has told its user.
        if (ch == nullptr || ch->closing != 0) return ERR_FAILED;
        AddRef(ch);
        ch->closing = 1;
        order = OrderFor(ch);
        itf = ch->pItf;
        handle = ch->handle;
    }
    // The error code travels as the close reason, cut to its low 16 bits.
    SendClose(order.hRouter, order.Peer(), order.channelId, static_cast<RTS_UI16>(error));
    if (itf != nullptr && itf != NETCLIENT_ITF_DISCARD && itf->pfChannelError != nullptr) {
        itf->pfChannelError(itf->pBase != nullptr ? itf->pBase->hInstance : nullptr, handle, error);
    }
    Lock lock;
    Release(ch);
    return ERR_OK;
}
