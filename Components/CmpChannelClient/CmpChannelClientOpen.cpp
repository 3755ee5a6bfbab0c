// Opening a channel: the pending opens, their requests and resends, the server's open reply
// that creates the channel, and the server's close.
#include "CmpChannelClientInternal.h"

#include "CmpChannelMgrPackages.h"
#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpRouterItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <array>
#include <cstring>
#include <new>

using namespace chcli;

namespace {

// Walks the circular list, whose head g.pending also marks its end, so an empty list yields null
// at once. The caller holds the lock, and the pointer is good only while it does: once the lock is
// dropped, another poll may free the record. The handle stays the same for the life of an open.
PendingOpen* OpenByHandle(RTS_UI32 hOpen) {
    for (Links* l = g.pending.pNext; l != &g.pending; l = l->pNext) {
        if (AsOpen(l)->handle == hOpen) return AsOpen(l);
    }
    return nullptr;
}

// Unlike the handle, the request id can change: HandleOpenReply gives the open a new one when it
// has to ask again. From then on a late reply that carries the earlier id finds nothing here and
// is dropped.
PendingOpen* OpenByRequestId(RTS_UI32 requestId) {
    for (Links* l = g.pending.pNext; l != &g.pending; l = l->pNext) {
        if (AsOpen(l)->requestId == requestId) return AsOpen(l);
    }
    return nullptr;
}

// Called with the lock held. The record was built by placement new in SysMem memory, so it is
// unlinked, destroyed and freed by hand, in that order.
void FreeOpen(PendingOpen* open) {
    Unlink(&open->links);
    open->~PendingOpen();
    SysMemFreeData(kCmpName, open);
}

// What an open request needs once the lock is left.
struct OpenOrder {
    std::array<RTS_UI16, MAX_NODEADDR_LEN> words{};
    RTS_UI32 addressType = ADDRTYPE_ABSOLUTE;
    RTS_I32 parentOffset = 0;
    RTS_UI32 addressLength = 0;
    RTS_UI32 requestId = 0;
    RTS_UI32 size = 0;
    // Points into this order: built where it is used, never copied along.
    PeerAddress Peer() { return PeerAddress{addressType, parentOffset, addressLength, words.data()}; }
};
// Called with the lock held, so that the copy is consistent. The request can then be sent without
// the lock, even if the open is answered or freed meanwhile.
OpenOrder OrderFor(const PendingOpen* open) {
    OpenOrder order;
    memcpy(order.words.data(), open->address, sizeof(open->address));
    order.addressType = open->addressType;
    order.parentOffset = open->parentOffset;
    order.addressLength = open->addressLength;
    order.requestId = open->requestId;
    order.size = open->requestedSize;
    return order;
}

// Called without the lock. The peer address points into the order's own words, so the order has to
// outlive the send.
RTS_RESULT SendOpenRequest(OpenOrder& order) {
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    if (RouterGetInstanceByName(nullptr, &hRouter) != ERR_OK || hRouter == RTS_INVALID_HANDLE) return ERR_FAILED;
    RTS_UI8 words = 0;
    const PeerAddress peer = order.Peer();
    // A router that cannot tell the address size does not stop the request: it counts as 0 words,
    // and the request then carries 2. With a size of 6 words it carries 8.
    if (RouterGetMaxAddressSize(hRouter, peer, &words) != ERR_OK) words = 0;
    chpkg::OpenRequestPkg request{};
    request.ulRequestId = order.requestId;
    request.ulBufferSize = order.size;
    request.byAddressWords = static_cast<RTS_UI8>(words + 2);
    std::array<RTS_UI8, chpkg::kOpenRequestSize> bytes{};
    chpkg::WriteOpenRequest(bytes.data(), request);
    return NetworkSendMetaPkg(hRouter, peer, DataUnit{bytes.data(), static_cast<RTS_UI32>(bytes.size())});
}

// Decides whether a reply comes from the station that was asked. Only two absolute addresses can
// match. The sender's length is checked before its words are copied into the fixed array; the
// open's own length was checked in OpenChannel. An address that merely begins with the asked words
// does not match.
bool PeerEquals(const PendingOpen* open, const PeerAddress& sender) {
    if (sender.addressType != ADDRTYPE_ABSOLUTE || open->addressType != ADDRTYPE_ABSOLUTE) return false;
    if (sender.ulLength > MAX_NODEADDR_LEN || sender.pAddress == nullptr) return false;
    NodeAddr asked{open->addressLength, {}};
    NodeAddr answered{sender.ulLength, {}};
    memcpy(asked.usWords, open->address, open->addressLength * sizeof(RTS_UI16));
    memcpy(answered.usWords, sender.pAddress, sender.ulLength * sizeof(RTS_UI16));
    return AddrEquals(asked, answered) != 0;
}

// Sets the channel of a successful reply up (lock held): 0, or the failure of the open.
RTS_RESULT CreateChannel(PendingOpen* open, RTS_HANDLE hRouter, const PeerAddress& sender,
                         const chpkg::OpenReplyPkg& reply) {
    RTS_UI8 own = 0;
    if (RouterGetMaxAddressSize(hRouter, sender, &own) != ERR_OK) own = 0;
    RTS_UI16 blockSize = 0;
    if (RouterGetMaxMessageSize(hRouter, sender, &blockSize) != ERR_OK) return ERR_FAILED;
    // The block size follows the longer of the two address counts. If this node's router gives 6
    // words and the reply names 8, the size is taken anew for 8 words; if the reply names 6 or
    // fewer, the size found for the sender stands. An own count that could not be read is 0, so
    // any count above 0 in the reply then decides.
    if (reply.byAddressWords > own &&
        RouterGetMaxMessageSizeByAddressLength(hRouter, reply.byAddressWords, &blockSize) != ERR_OK) {
        return ERR_FAILED;
    }
    RTS_UI16 slots = 0;
    const RTS_UI32 bufferSize = NetworkGetChBufferSize(reply.ulBufferSize, blockSize, &slots);
    if (bufferSize == 0) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    // One allocation holds both the client's record and, kChannelRecordSize bytes behind it, the
    // engine's channel buffer. Neither part can be freed alone.
    void* memory = SysMemAllocData(kCmpName, kChannelRecordSize + bufferSize, &result);
    if (memory == nullptr) return ERR_NETCLIENT_NO_MEMORY;
    auto* ch = new (memory) ClientChannel{};
    ch->requestId = open->requestId;
    ch->pChannel = reinterpret_cast<ChannelBuffer*>(static_cast<RTS_UI8*>(memory) + kChannelRecordSize);
    Append(g.channels, &ch->links);
    ch->handle = NewHandle();
    // A handle of 0 means that none was available. It skips the buffer's setup and gives a message
    // size of 0, so both failures take the same way out below.
    const RTS_UI32 messageSize = ch->handle == 0 ? 0
                                                 : NetworkInitChannelBuffer2(ch->pChannel, hRouter, bufferSize,
                                                                             reply.usChannelId, sender,
                                                                             CHANNEL_SETUP_CLIENT, reply.ulBufferSize,
                                                                             blockSize);
    // The buffer must hold at least the message size the server assigned. The record is already
    // listed at this point, so it has to be unlinked before its memory goes.
    if (messageSize == 0 || messageSize < reply.ulBufferSize) {
        Unlink(&ch->links);
        ch->~ClientChannel();
        SysMemFreeData(kCmpName, memory);
        return ERR_FAILED;
    }
    open->channelHandle = ch->handle;
    // From here on the field holds the size the server granted, which is what the poll reports. An
    // open that asked for 1000 and was granted 800 returns 800.
    open->requestedSize = reply.ulBufferSize;
    open->replyFlags = reply.byFlags;
    return ERR_OK;
}

void HandleOpenReply(RTS_HANDLE hRouter, PeerAddress sender, const RTS_UI8* pkg, RTS_UI32 size) {
    const chpkg::MetaHead head = chpkg::ReadMetaHead(pkg);
    // A reply needs the full size, except that the older version may have exactly its own shorter
    // size. With sizes of 24 and 20 bytes, 21 to 23 bytes are dropped whatever the version, and 20
    // bytes are dropped under the current one. A dropped reply leaves the open pending.
    if (size < chpkg::kOpenReplySize && !(size == chpkg::kOpenReplyOldSize && head.usVersion == CHMETA_VERSION_OLD)) {
        return;
    }
    const chpkg::OpenReplyPkg reply = chpkg::ReadOpenReply(pkg, size);
    bool closeChannel = false;
    bool restart = false;
    // The outcome is settled under the lock, while the packages to the server are sent after it is
    // released. These three variables carry the decision out of the block.
    OpenOrder order;
    {
        Lock lock;
        PendingOpen* open = OpenByRequestId(reply.ulRequestId);
        // Only the peer that was asked may answer, and only while the open waits for it.
        if (open == nullptr || open->type != CHMETA_OPEN_REQUEST || !PeerEquals(open, sender) ||
            open->status != ERR_PENDING) {
            return;
        }
        if (reply.usResult == CHOPEN_RESULT_NO_CHANNEL) {
            open->status = ERR_NETSERVER_NO_CHANNEL;
            return;
        }
        if (reply.usResult == CHOPEN_RESULT_REFUSED) {
            open->status = ERR_NETSERVER_REFUSED;
            return;
        }
        if (reply.usResult != CHOPEN_RESULT_OK) {
            open->status = ERR_FAILED;
            return;
        }
        // This check comes before the size check and before CreateChannel, so that one peer and
        // channel id never stand for two listed channels. The open stays pending under its old
        // handle, and its user notices nothing but a longer wait.
        if (ChannelByPeer(sender, reply.usChannelId, true) != nullptr) {
            // The server reused an id this client still holds: drop that one, ask again.
            open->requestId = NewRequestId();
            order = OrderFor(open);
            restart = true;
        } else if (reply.ulBufferSize > open->requestedSize) {
            // A smaller or equal size is accepted; only a larger one fails, such as 1001 for a
            // request of 1000. The server has already opened its side, so it is also sent a close.
            LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_ERROR, ERR_NETCLIENT_BUFFER_MISMATCH, 0,
                   "Response to open channel request: Reserved commbuffer is greater then requested "
                   "(<request>%d</request>, <assigned>%d</assigned>)",
                   static_cast<int>(open->requestedSize), static_cast<int>(reply.ulBufferSize));
            open->status = ERR_NETCLIENT_BUFFER_MISMATCH;
            closeChannel = true;
        } else {
            open->status = CreateChannel(open, hRouter, sender, reply);
            closeChannel = open->status != ERR_OK;
        }
    }
    if (restart) {
        // The close goes out before the new request, so that the server is told to drop the
        // doubled id before it is asked for another channel.
        SendClose(hRouter, sender, reply.usChannelId, CHCLOSE_REASON_UNUSABLE);
        SendOpenRequest(order);
    }
    // The server opened a channel this client cannot use: let it go.
    if (closeChannel) SendClose(hRouter, sender, reply.usChannelId, CHCLOSE_REASON_UNUSABLE);
}

// Handles a close for a channel that already exists, whether or not its open has been collected.
// The channel found by NetClientGetChannel is handed back with NetClientReleaseChannel once the
// error is reported, so it must not be used after that. The server's reason is passed on unchanged
// as the error code. A close for an unknown channel is ignored.
void HandleServerClose(PeerAddress sender, const RTS_UI8* pkg, RTS_UI32 size) {
    if (size < chpkg::kCloseSize) return;
    const chpkg::ClosePkg close = chpkg::ReadClose(pkg);
    ChannelBuffer* channel = nullptr;
    if (NetClientGetChannel(sender, close.usChannelId, &channel) != ERR_OK) return;
    NetClientChannelError(channel, close.usReason);
    NetClientReleaseChannel(channel);
}

RTS_RESULT OpenChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress, bool inProcess,
                       RTS_UI32* phOpen) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    // The upper limit protects the fixed address array that the words are copied into below.
    if (server.ulLength == 0 || server.ulLength > MAX_NODEADDR_LEN || server.pAddress == nullptr || phOpen == nullptr) {
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_FAILED;
    void* memory = SysMemAllocData(kCmpName, sizeof(PendingOpen), &result);
    if (memory == nullptr) return ERR_NO_BUFFER;
    auto* open = new (memory) PendingOpen{};
    // The record is filled in without the lock, because no other thread can reach it until it is
    // appended to the pending list.
    open->status = ERR_PENDING;
    open->type = CHMETA_OPEN_REQUEST;
    open->requestedSize = ulBufferSize;
    open->clientIpAddress = ulClientIpAddress;
    open->inProcess = inProcess;
    open->addressType = server.addressType;
    open->parentOffset = server.parentOffset;
    open->addressLength = server.ulLength;
    memcpy(open->address, server.pAddress, server.ulLength * sizeof(RTS_UI16));
    Lock lock;
    // Handle and first request id are the same number. They differ only after HandleOpenReply has
    // had to ask again.
    open->requestId = open->handle = NewRequestId();
    open->sentTime = SysTimeGetMs();
    Append(g.pending, &open->links);
    *phOpen = open->handle;
    // The request leaves with the first poll: the caller's thread (a comm cycle, as a rule)
    // is never held here.
    return ERR_PENDING;
}

}  // namespace

RTS_RESULT NetClientOpenChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32* phOpen) {
    return OpenChannel(server, ulBufferSize, 0, false, phOpen);
}

RTS_RESULT NetClientOpenChannelFor(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress,
                                   RTS_UI32* phOpen) {
    return OpenChannel(server, ulBufferSize, ulClientIpAddress, false, phOpen);
}

RTS_RESULT NetClientOpenInProcessChannel(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32* phOpen) {
    return OpenChannel(server, ulBufferSize, 0, true, phOpen);
}

RTS_RESULT NetClientOpenInProcessChannelFor(PeerAddress server, RTS_UI32 ulBufferSize, RTS_UI32 ulClientIpAddress,
                                            RTS_UI32* phOpen) {
    return OpenChannel(server, ulBufferSize, ulClientIpAddress, true, phOpen);
}

// Drives the open as well as reporting on it: the first request, the resends and the timeout all
// happen in here, so an open that is not polled does not advance. It works in three steps: decide
// under the lock, send without it, then look the open up again and report.
RTS_RESULT NetClientOpenChannelResult(RTS_UI32 hOpen, RTS_UI16* pusHandle, RTS_UI32* pulBufferSize, RTS_UI32* pbFlag) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    bool send = false;
    bool first = false;
    OpenOrder order;
    {
        Lock lock;
        PendingOpen* open = OpenByHandle(hOpen);
        if (open == nullptr) open = OpenByRequestId(hOpen);
        if (open == nullptr) return ERR_PARAMETER;
        if (open->status == ERR_PENDING) {
            const RTS_UI32 now = SysTimeGetMs();
            if (!open->requestSent) {
                open->requestSent = true;
                open->sentTime = now;
                // The unsigned difference stays right when the millisecond counter wraps: sent at
                // 0xFFFFFF00 and polled at 500 gives 756. With steady polling the request is
                // repeated at 3000 and 6000 ms and the open fails at 9000 ms. Each resend restarts
                // the wait, so one late poll at 10000 ms still resends rather than timing out.
                send = first = true;
            } else if (now - open->sentTime >= NETCLIENT_OPEN_RESEND_MS) {
                if (open->retries < NETCLIENT_OPEN_MAX_RETRIES) {
                    open->retries += 1;
                    open->sentTime = now;
                    send = true;
                } else {
                    open->status = ERR_NETCLIENT_TIMEOUT;
                }
            }
            if (send) order = OrderFor(open);
        }
    }
    if (send) {
        const RTS_RESULT sent = SendOpenRequest(order);
        // A first request that cannot leave ends the open with its failure.
        if (sent != ERR_OK && first) {
            Lock lock;
            PendingOpen* open = OpenByHandle(hOpen);
            if (open != nullptr && open->status == ERR_PENDING) open->status = sent;
        }
    }
    Lock lock;
    PendingOpen* open = OpenByHandle(hOpen);
    if (open == nullptr) open = OpenByRequestId(hOpen);
    if (open == nullptr) return ERR_PARAMETER;
    if (open->status == ERR_PENDING) return ERR_PENDING;
    const RTS_RESULT status = open->status;
    if (status == ERR_OK) {
        ClientChannel* ch = ChannelByHandle(open->channelHandle);
        // A close from the server may have taken the channel before its user came: the open
        // failed after all. A handle of a channel that is gone would be free for the next
        // channel once the counter comes round to its number, and its user would act on that.
        if (ch == nullptr || ch->closing != 0) {
            LogAdd(STD_LOGGER, CMPID_CmpChannelClient, LOG_INFO, ERR_FAILED, 0,
                   "Open channel request: the server closed the channel before the open was collected");
            FreeOpen(open);
            return ERR_FAILED;
        }
        // The user's reference is taken under the same lock as the check above, so the channel
        // cannot go away between the two. The outputs are written only on success, and each
        // pointer may be null.
        AddRef(ch);
        ch->userRef = true;
        if (pusHandle != nullptr) *pusHandle = open->channelHandle;
        if (pulBufferSize != nullptr) *pulBufferSize = open->requestedSize;
        if (pbFlag != nullptr) *pbFlag = (open->replyFlags & 0x1) != 0 ? 1 : 0;
    }
    // Every final result, good or bad, ends the open here. Another poll with the same handle
    // returns ERR_PARAMETER.
    FreeOpen(open);
    return status;
}

// The first byte selects the package type. The head's length is checked first, since the handlers
// read the head before they look at anything else. ERR_OK means only that the package was looked
// at: unknown types and replies that match no open return it too.
RTS_RESULT NetClientHandleMetaResponse(RTS_HANDLE hRouter, PeerAddress sender, DataUnit package) {
    if (package.pData == nullptr || package.ulCount < chpkg::kMetaHeadSize) return ERR_FAILED;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    switch (package.pData[0]) {
        case CHMETA_OPEN_REPLY:
            HandleOpenReply(hRouter, sender, package.pData, package.ulCount);
            break;
        case CHMETA_CLOSE_FROM_SERVER:
            HandleServerClose(sender, package.pData, package.ulCount);
            break;
        default:
            break;
    }
    return ERR_OK;
}

RTS_RESULT NetClientGetOpenClientAddress(RTS_UI32 ulRequestId, RTS_UI32* pulIpAddress) {
    if (pulIpAddress == nullptr) return ERR_PARAMETER;
    *pulIpAddress = 0;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    Lock lock;
    const PendingOpen* open = OpenByRequestId(ulRequestId);
    // The address is given out only between the open call and its outcome. Once a reply or a
    // timeout has set the status, the same id gives ERR_NO_OBJECT, with the output left at 0.
    if (open == nullptr || open->type != CHMETA_OPEN_REQUEST || open->status != ERR_PENDING || open->clientIpAddress == 0) {
        return ERR_NO_OBJECT;
    }
    *pulIpAddress = open->clientIpAddress;
    return ERR_OK;
}

// The answer comes from the flag stored when the open was made, not from anything in the request
// package. A caller should compare with ERR_OK, since ERR_NOT_INITIALIZED is possible besides
// ERR_NO_OBJECT.
RTS_RESULT NetClientIsInProcessOpen(RTS_UI32 ulRequestId) {
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    Lock lock;
    const PendingOpen* open = OpenByRequestId(ulRequestId);
    const bool inProcess = open != nullptr && open->type == CHMETA_OPEN_REQUEST && open->status == ERR_PENDING &&
                           open->inProcess;
    return inProcess ? ERR_OK : ERR_NO_OBJECT;
}
