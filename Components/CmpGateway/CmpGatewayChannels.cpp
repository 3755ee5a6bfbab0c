// The gateway's channel manager (command group 3): a client opens a channel to a node through
// the channel client, sends messages on it one at a time and closes it. Every channel has its
// virtual channels and every virtual channel the references of its clients, each with a queue
// of request handles; one message of a channel is on the wire at a time.
//
// All records change under the data lock. The channel client is called without it (its own
// lock comes before the router's, whose holder may call back into the gateway), and every step
// after such a call finds its records again.
#include "CmpGatewayInternal.h"

#include "CmpChannelClientItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"
#include "SysTimeItf.h"

#include <new>

namespace gw {

namespace {

// The least time from the end of one SendStatus round to the start of the next, so a client hears
// about a long transfer at most about twice a second.
inline constexpr RTS_UI32 kStatusIntervalMs = 500;

// A channel is NEW while it is built, OPEN_REQUESTED while HandleOpen calls the channel client
// without the lock, and OPEN_PENDING once an open handle is stored. PollPendingOpens sets POLLING
// during its round, then OPEN, or OPEN_PENDING again. If the channel is removed in OPEN_REQUESTED
// or POLLING, the function that made the call finds it gone and deals with the outcome; only a
// removal in OPEN_PENDING leaves an orphan.
enum ChannelState : RTS_UI32 {
    GWCHANNEL_NEW = 0,
    GWCHANNEL_OPEN_REQUESTED = 2,
    GWCHANNEL_OPEN_PENDING = 3,
    GWCHANNEL_POLLING = 4,
    GWCHANNEL_OPEN = 5,
};

struct VirtualChannel;
struct Channel;

// One client's hold on a channel. The client knows it by channelRefId, which it gets in the reply
// to its open and names in each send and close.
struct VirtualChannelRef {
    VirtualChannelRef* pNext;  // circular, in its virtual channel
    VirtualChannel* pOwner;
    RTS_UI32 clientId;
    RTS_UI32 channelRefId;
    // Set once a close waits in the queue. From then on QueueHandle takes nothing more, so the
    // close stays the last entry.
    bool closing;
    // Handles and not pointers, because a request can be freed while it waits here. Whoever takes
    // one out must look it up and cope with null.
    Ring<RTS_UI32, 2> queue;  // request handles
};

struct VirtualChannel {
    VirtualChannel* pNext;  // circular, in its channel
    Channel* pOwner;
    // Null only while CreateChannel builds the record or after UnlinkRef has taken out the last
    // reference.
    VirtualChannelRef* pHead;  // rotates
};

// CreateChannel clears this record with memset and it is freed without a destructor, so its
// members must stay plain data.
struct Channel {
    Channel* pPrev;
    Channel* pNext;  // all channels, circular around s_channels
    RTS_UI16 addressType;
    RTS_I16 parentOffset;
    RTS_UI16 addressLength;
    RTS_UI16 address[GW_OPEN_ADDRESS_WORDS];
    // The client's wish until the open succeeds, then the size the channel client reports.
    // HandleSend measures messages and reply buffers by it.
    RTS_UI32 bufferSize;
    RTS_UI32 openHandle;
    RTS_UI32 state;
    // The message on the wire. It has already left its queue, so code that empties the queues does
    // not reach it; GWChannelError answers it separately.
    RTS_UI32 currentRequest;  // kInvalidHandle: none
    // 0 until the open succeeds, which FindOpenChannel treats as no channel.
    RTS_UI16 channelHandle;
    RTS_UI32 replyFlag;
    VirtualChannel* pHead;  // rotates
};

// An open whose client went away before it finished: polled to its end, and a channel it
// opened meanwhile is closed again.
struct Orphan {
    Orphan* pNext;
    RTS_UI32 openHandle;
};

// As the head is part of the ring, linking and unlinking need no test for null. ChMgrInit must
// point it at itself before the first walk.
Channel s_channels;  // the list head; only its links are used
Orphan* s_orphans = nullptr;
RTS_UI32 s_lastStatusMs = 0;
// Lets the first status round run whatever the clock shows, since 0 in s_lastStatusMs could also
// be a real time.
bool s_statusRan = false;

// What is to be done with the channel client's channel once the data lock is left.
struct CloseOrder {
    // A default order does nothing, so callers can pass one on without asking whether a channel is
    // left to close.
    bool close = false;
    RTS_UI16 channelHandle = 0;
};

// A close the client asked for reports a failure of the channel client; the others close
// channels the channel client may have ended already.
enum class CloseReport { Quiet, Logged };

// --- the gateway's application interface for the channel client ---------------------------

RTS_RESULT GWChannelMessageReceived(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT GWChannelError(RTS_HANDLE hInstance, RTS_UI16 usHandle, RTS_RESULT result);

struct AppObject {
    ObjectBase base;
    NetClientAppInterface itf;
};
// The one application object, registered for every channel the gateway opens. It is static:
// AppRelease lowers the count but frees nothing, even at 0.
AppObject s_app{};

RTS_I32 AppAddRef(ObjectBase* pObject) { return pObject != nullptr ? ++pObject->RefCount : 0; }
RTS_I32 AppRelease(ObjectBase* pObject) { return pObject != nullptr ? --pObject->RefCount : 0; }
// Answers only for the gateway's own object and the one interface it offers. Success takes a
// reference, so each AppInterface call raises the count by one.
void* AppQueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (pObject != &s_app.base || itfId != ITFID_INetClientAppInterface) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    AppAddRef(pObject);
    RtsSetResult(pResult, ERR_OK);
    return &s_app.itf;
}

NetClientAppInterface* AppInterface() {
    return static_cast<NetClientAppInterface*>(AppQueryInterface(&s_app.base, ITFID_INetClientAppInterface, nullptr));
}

// Call it without the data lock, as it enters the channel client. The interface is taken off
// first, while the handle still names the channel.
void CloseClientChannel(const CloseOrder& order, CloseReport report = CloseReport::Quiet) {
    if (!order.close) return;
    NetClientUnregisterAppInterface(order.channelHandle, &s_app.itf);
    const RTS_RESULT result = NetClientCloseChannel(order.channelHandle);
    if (result != ERR_OK && report == CloseReport::Logged) {
        LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, result, 0,
               "Gateway/channel manager: NetClientCloseChannel returned with error result");
    }
}

// --- records (data lock held) ----------------------------------------------------------------

template <typename F>
void ForEachRef(F f) {
    // The rings have no null end, so the loops test after the step; a test before it would end at
    // the first element. When f returns true the whole walk stops. An f that removes the reference
    // must return true, because the walk would otherwise read its pNext after it was freed.
    for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
        VirtualChannel* vc = ch->pHead;
        if (vc == nullptr) continue;
        do {
            VirtualChannelRef* ref = vc->pHead;
            if (ref != nullptr) {
                do {
                    if (f(ref)) return;
                    ref = ref->pNext;
                } while (ref != vc->pHead);
            }
            vc = vc->pNext;
        } while (vc != ch->pHead);
    }
}

VirtualChannelRef* FindRef(RTS_UI32 channelRefId) {
    VirtualChannelRef* found = nullptr;
    ForEachRef([&](VirtualChannelRef* ref) {
        if (ref->channelRefId == channelRefId) found = ref;
        return found != nullptr;
    });
    return found;
}

// A reference of another client gives the same null as one that does not exist, so a client can
// neither use nor recognise foreign channels.
VirtualChannelRef* FindClientRef(RTS_UI32 channelRefId, RTS_UI32 clientId) {
    VirtualChannelRef* ref = FindRef(channelRefId);
    return ref != nullptr && ref->clientId == clientId ? ref : nullptr;
}

// Finds channels in state OPEN only. Others still carry handle 0 from their creation, which is
// turned away at the start.
Channel* FindOpenChannel(RTS_UI16 channelHandle) {
    if (channelHandle == 0) return nullptr;
    for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
        if (ch->state == GWCHANNEL_OPEN && ch->channelHandle == channelHandle) return ch;
    }
    return nullptr;
}

Channel* OwnerOf(VirtualChannelRef* ref) { return ref->pOwner->pOwner; }

// Draws ids until one is neither 0 nor in use. The data lock must be held until the new reference
// is linked, or two could get the same id.
RTS_UI32 NewChannelRefId() {
    for (;;) {
        RTS_UI32 id = 0;
        ServerGenerateSessionId(&id);
        if (id != 0 && FindRef(id) == nullptr) return id;
    }
}

// ERR_PARAMETER means that a close is already queued, ERR_NO_BUFFER that the ring could not take
// the handle. In both cases the request stays unanswered and with the caller.
RTS_RESULT QueueHandle(VirtualChannelRef* ref, RTS_UI32 handle) {
    if (ref->closing) return ERR_PARAMETER;
    return ref->queue.PushBack(handle) ? ERR_OK : ERR_NO_BUFFER;
}

void AddOrphan(RTS_UI32 openHandle) {
    auto* orphan = static_cast<Orphan*>(Alloc(sizeof(Orphan)));
    // Without memory the open is left to the channel client's time-out.
    if (orphan == nullptr) return;
    *orphan = {s_orphans, openHandle};
    s_orphans = orphan;
}

void FreeRef(VirtualChannelRef* ref) {
    ref->queue.Release();
    // The record was built by placement new in memory from Alloc, so its destructor has to be
    // called by hand before the memory goes back.
    ref->~VirtualChannelRef();
    Free(ref);
}

// A new channel with one virtual channel and one reference for the client; null without memory.
VirtualChannelRef* CreateChannel(RTS_UI32 clientId) {
    auto* ch = static_cast<Channel*>(Alloc(sizeof(Channel)));
    auto* vc = static_cast<VirtualChannel*>(Alloc(sizeof(VirtualChannel)));
    void* refMemory = Alloc(sizeof(VirtualChannelRef));
    // All three blocks are requested before the first is filled in, so a failure has only memory
    // to give back and no links to undo.
    if (ch == nullptr || vc == nullptr || refMemory == nullptr) {
        Free(ch);
        Free(vc);
        Free(refMemory);
        return nullptr;
    }
    memset(ch, 0, sizeof(Channel));
    ch->state = GWCHANNEL_NEW;
    ch->currentRequest = kInvalidHandle;
    ch->pHead = vc;
    *vc = VirtualChannel{vc, ch, nullptr};
    // Constructed and not just cleared, as the ring in it needs its constructor; the braces also
    // set closing to false.
    auto* ref = new (refMemory) VirtualChannelRef{};
    ref->pNext = ref;
    ref->pOwner = vc;
    ref->clientId = clientId;
    // The channel is not in the list yet, so the search for a duplicate id walks finished records
    // only.
    ref->channelRefId = NewChannelRefId();
    vc->pHead = ref;
    ch->pPrev = s_channels.pPrev;
    ch->pNext = &s_channels;
    s_channels.pPrev->pNext = ch;
    s_channels.pPrev = ch;
    return ref;
}

// Takes a reference out of its virtual channel, and an emptied virtual channel out of its
// channel. True when the channel has no virtual channel left.
bool UnlinkRef(VirtualChannelRef* ref) {
    // Handles still in the reference's queue are dropped without a reply, so a caller that owes
    // one must send it first. On true the channel itself is still linked and allocated;
    // FailChannel or ChMgrExit removes it.
    VirtualChannel* vc = ref->pOwner;
    Channel* ch = vc->pOwner;
    if (ref->pNext == ref) {
        vc->pHead = nullptr;
    } else {
        // The ring is linked one way only, so the element before is found by going once around.
        VirtualChannelRef* before = ref;
        while (before->pNext != ref) before = before->pNext;
        before->pNext = ref->pNext;
        if (vc->pHead == ref) vc->pHead = ref->pNext;
    }
    FreeRef(ref);
    if (vc->pHead != nullptr) return false;
    if (vc->pNext == vc) {
        ch->pHead = nullptr;
    } else {
        VirtualChannel* before = vc;
        while (before->pNext != vc) before = before->pNext;
        before->pNext = vc->pNext;
        if (ch->pHead == vc) ch->pHead = vc->pNext;
    }
    Free(vc);
    return ch->pHead == nullptr;
}

bool IsOpenRequest(const Request* r) {
    return r->header.usCmdGroup == GWCMDGROUP_CHANNELMGR && r->header.usCommand == GWCHMGRCMD_OPEN;
}

// Answers every queued request, removes every reference, virtual channel and the channel. The
// channel client's channel is left to the caller (the order); an open still pending there is
// polled to its end.
CloseOrder FailChannel(Channel* ch, RTS_RESULT result) {
    // The channel is freed at the end, so the caller must not touch it again. Each pass removes
    // the head reference, which moves pHead on or makes it null and ends the loop.
    while (ch->pHead != nullptr) {
        VirtualChannelRef* ref = ch->pHead->pHead;
        while (ref->queue.count() > 0) {
            Request* r = FindRequest(ref->queue.PopFront());
            if (r == nullptr) continue;
            // Before the channel is open its client does not know the reference id yet, so nothing
            // but the open itself can be queued.
            if (ch->state == GWCHANNEL_OPEN || IsOpenRequest(r)) {
                SendFinalReply(r, result, 0);
            } else {
                GW_ASSERTION_LOG("A non open request was found for a opening channel");
                SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
            }
        }
        UnlinkRef(ref);
    }
    CloseOrder order;
    // OPEN_REQUESTED and POLLING need neither a close nor an orphan here: HandleOpen or
    // PollPendingOpens is in the middle of the call and sees to its result.
    if (ch->state == GWCHANNEL_OPEN) {
        order.close = true;
        order.channelHandle = ch->channelHandle;
    } else if (ch->state == GWCHANNEL_OPEN_PENDING) {
        AddOrphan(ch->openHandle);
    }
    ch->pPrev->pNext = ch->pNext;
    ch->pNext->pPrev = ch->pPrev;
    Free(ch);
    return order;
}

// Removes a reference; a channel left without references fails with 417.
CloseOrder RemoveRef(VirtualChannelRef* ref) {
    // Read before UnlinkRef, which frees the reference.
    Channel* ch = OwnerOf(ref);
    if (!UnlinkRef(ref)) return CloseOrder{};
    return FailChannel(ch, ERR_NETCLIENT_NO_CHANNEL);
}

// The open succeeded: every open queued on the channel is answered with its reference.
void OpenChannel(Channel* ch) {
    // The caller has stored channel handle, buffer size and flag before, as the replies below
    // quote them.
    ch->state = GWCHANNEL_OPEN;
    VirtualChannel* vc = ch->pHead;
    if (vc == nullptr) return;
    do {
        VirtualChannelRef* ref = vc->pHead;
        if (ref != nullptr) {
            do {
                while (ref->queue.count() > 0) {
                    Request* r = FindRequest(ref->queue.PopFront());
                    if (r == nullptr) continue;
                    // The client may have left while the open was pending, and the reply needs the
                    // buffer that HandleOpen attached.
                    if (IsOpenRequest(r) && FindClient(r->clientId) != nullptr && r->pReply->pBuffer != nullptr &&
                        r->pReply->pBuffer->capacity >= GW_OPEN_REPLY_SIZE) {
                        RTS_UI8* out = r->pReply->pBuffer->Data();
                        // Twelve bytes: the reference id at 0, the buffer size at 4, the low byte
                        // of the flag at 8 and three zero bytes.
                        Put32(out, ref->channelRefId);
                        Put32(out + 4, ch->bufferSize);
                        out[8] = static_cast<RTS_UI8>(ch->replyFlag);
                        out[9] = out[10] = out[11] = 0;
                        SendFinalReply(r, ERR_OK, GW_OPEN_REPLY_SIZE);
                    } else {
                        GW_ASSERTION_LOG("A non open request was found for a opening channel.");
                        SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
                    }
                }
                ref = ref->pNext;
            } while (ref != vc->pHead);
        }
        vc = vc->pNext;
    } while (vc != ch->pHead);
}

// The next request of the channel in turn: virtual channels and their references rotate.
Request* PickNextRequest(Channel* ch) {
    RTS_UI32 vcs = 0;
    // Counted beforehand because the search moves pHead, which then cannot mark the end. The test
    // for 0 lets the walk start although its first element is the head.
    for (VirtualChannel* vc = ch->pHead; vc != nullptr && (vcs == 0 || vc != ch->pHead); vc = vc->pNext) ++vcs;
    for (RTS_UI32 v = 0; v < vcs; ++v) {
        ch->pHead = ch->pHead->pNext;
        VirtualChannel* vc = ch->pHead;
        RTS_UI32 refs = 0;
        for (VirtualChannelRef* ref = vc->pHead; ref != nullptr && (refs == 0 || ref != vc->pHead); ref = ref->pNext) {
            ++refs;
        }
        for (RTS_UI32 k = 0; k < refs; ++k) {
            // Turning before looking puts the last one served at the end of the line. With
            // references A, B and C and the head on A, B is asked first, then C, then A; if B had
            // a request, the next call begins with C.
            vc->pHead = vc->pHead->pNext;
            VirtualChannelRef* ref = vc->pHead;
            while (ref->queue.count() > 0) {
                if (Request* r = FindRequest(ref->queue.PopFront())) return r;
                LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
                       "(<line>%d</line>) (ASSERTION) Dequeued request id not in list of pending reqeusts", __LINE__);
            }
        }
    }
    return nullptr;
}

// --- the requests ----------------------------------------------------------------------------

void SendNextMessageForChannel(RTS_UI16 channelHandle);

// The exact size keeps every later read at a fixed offset inside the content. The name counts as
// valid only if a zero ends it within its field.
bool ValidOpenContent(const Request* r) {
    if (r->header.ulDataSize != GW_OPEN_REQUEST_SIZE) return false;
    if (Get16(r->pContent + GW_OPEN_OFF_ADDRESS_LENGTH) >= GW_OPEN_ADDRESS_WORDS) return false;
    for (RTS_UI32 i = 0; i < GW_OPEN_NAME_CHARS; ++i) {
        if (Get16(r->pContent + GW_OPEN_OFF_NAME + 2 * i) == 0) return true;
    }
    return false;
}

// A request whose content does not fit its kind, with the client's address (data lock held).
void LogInvalidPackage(const Request* r, const char* pszKind) {
    const Client* client = FindClient(r->clientId);
    char address[kAddressTextSize] = {};
    AddressText(client != nullptr ? client->peerIpAddress : 0, address);
    LogAddRepeating(STD_LOGGER, &r->clientId, sizeof(r->clientId), CMPID_CmpGateway, LOG_ERROR, ERR_GW_INVALID_REQUEST,
                    0, "Gateway/channel manager: Received invalid %s package from <address>%s</address>", pszKind,
                    address);
}

// Works in three steps: it builds and queues everything under the data lock, calls the channel
// client without it, then takes the lock again and files the result. The client gets its reply
// later from OpenChannel or FailChannel, or here if the open is refused at once.
RTS_RESULT HandleOpen(RTS_UI32 handle) {
    RTS_UI32 channelRefId = 0;
    RTS_UI16 words[GW_OPEN_ADDRESS_WORDS] = {};
    PeerAddress peer{};
    RTS_UI32 bufferSize = 0;
    RTS_UI32 clientIpAddress = 0;
    {
        DataLock lock;
        Request* r = FindRequest(handle);
        if (r == nullptr) return ERR_OK;
        const Client* client = FindClient(r->clientId);
        if (client == nullptr) {
            SendFinalReply(r, ERR_FAILED, 0);
            return ERR_OK;
        }
        clientIpAddress = client->peerIpAddress;
        if (!ValidOpenContent(r)) {
            LogInvalidPackage(r, "open channel");
            SendFinalReply(r, ERR_GW_INVALID_REQUEST, 0);
            return ERR_OK;
        }
        if (r->pReply->pBuffer == nullptr) {
            ReplyBuffer* b = ReplyBufferAlloc(GW_OPEN_REPLY_SIZE);
            if (b == nullptr) return ERR_NO_BUFFER;
            AttachReplyBuffer(r, b);
        }
        VirtualChannelRef* ref = CreateChannel(r->clientId);
        if (ref == nullptr) return ERR_NO_BUFFER;
        if (QueueHandle(ref, handle) != ERR_OK) {
            // The channel is still NEW, so the order returned is empty and can be dropped. The
            // request was not queued and stays unanswered.
            RemoveRef(ref);
            return ERR_NO_BUFFER;
        }
        Channel* ch = OwnerOf(ref);
        const RTS_UI8* content = r->pContent;
        ch->addressType = Get16(content + GW_OPEN_OFF_ADDRESS_TYPE);
        ch->parentOffset = static_cast<RTS_I16>(Get16(content + GW_OPEN_OFF_PARENT_OFFSET));
        ch->addressLength = Get16(content + GW_OPEN_OFF_ADDRESS_LENGTH);
        // The words stay as the client sent them: node addresses travel in wire order.
        memcpy(ch->address, content + GW_OPEN_OFF_ADDRESS, sizeof(ch->address));
        ch->bufferSize = Get32(content + GW_OPEN_OFF_BUFFER_SIZE);
        ch->state = GWCHANNEL_OPEN_REQUESTED;
        channelRefId = ref->channelRefId;
        // The call below runs without the lock, and the channel may be freed meanwhile. The peer
        // address therefore points to this local copy and not into the record.
        memcpy(words, ch->address, sizeof(words));
        peer = PeerAddress{ch->addressType, ch->parentOffset, ch->addressLength, words};
        bufferSize = ch->bufferSize;
    }
    RTS_UI32 openHandle = 0;
    // A channel to this device counts to the share of the host the client came from.
    const RTS_RESULT result = NetClientOpenChannelFor(peer, bufferSize, clientIpAddress, &openHandle);
    DataLock lock;
    // Found again by its id, because the pointer from the first block may be stale by now.
    VirtualChannelRef* ref = FindRef(channelRefId);
    // An open that succeeds at once is also treated as pending. PollPendingOpens fetches its
    // result in the next comm cycle, so registration and reply have one path.
    if (result == ERR_OK || result == ERR_PENDING) {
        if (ref != nullptr) {
            OwnerOf(ref)->openHandle = openHandle;
            OwnerOf(ref)->state = GWCHANNEL_OPEN_PENDING;
        } else {
            AddOrphan(openHandle);  // its client went away meanwhile
        }
        return ERR_OK;
    }
    // This drops the queued handle without answering it. The request is thus still there to get
    // the true result below, or to go back to the caller unanswered when memory was short.
    if (ref != nullptr) RemoveRef(ref);
    if (result == ERR_NO_BUFFER || result == ERR_OVERFLOW) return result;
    SendFinalReplyByHandle(handle, result, 0, nullptr);
    return ERR_OK;
}

// An idle channel is closed at once. If messages wait or one is on the wire, the close joins the
// queue and NextStep carries it out in its turn.
RTS_RESULT HandleClose(RTS_UI32 handle) {
    CloseOrder order;
    {
        DataLock lock;
        Request* r = FindRequest(handle);
        if (r == nullptr) return ERR_OK;
        if (r->header.ulDataSize != 4) {
            LogInvalidPackage(r, "close channel");
            SendFinalReply(r, ERR_GW_INVALID_REQUEST, 0);
            return ERR_OK;
        }
        VirtualChannelRef* ref = FindClientRef(Get32(r->pContent), r->clientId);
        if (ref == nullptr || ref->closing) {
            SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
            return ERR_OK;
        }
        if (ref->queue.count() > 0 || OwnerOf(ref)->currentRequest != kInvalidHandle) {
            // Answered in its turn, after every message sent before it.
            const RTS_RESULT queued = QueueHandle(ref, handle);
            // Set only when the close is really queued; otherwise the reference would refuse all
            // requests with no close to end it.
            if (queued == ERR_OK) ref->closing = true;
            return queued;
        }
        // The close request is not in any queue here, so removing the reference leaves it alive
        // for the reply that follows.
        order = RemoveRef(ref);
        SendFinalReply(r, ERR_OK, 0);
    }
    CloseClientChannel(order, CloseReport::Logged);
    return ERR_OK;
}

// Checks the message, prepares the buffer for the node's reply and queues the handle. It does not
// send by itself: SendNextMessageForChannel picks whichever request is next in turn, which may be
// another one.
RTS_RESULT HandleSend(RTS_UI32 handle) {
    RTS_UI16 channelHandle = 0;
    {
        DataLock lock;
        Request* r = FindRequest(handle);
        if (r == nullptr) return ERR_OK;
        const RTS_UI32 size = r->header.ulDataSize;
        // The content is the reference id, the message length and then the message, and the length
        // must match exactly. The sum is made in 64 bits, as a length near 4294967295 would wrap
        // to a small number in 32 bits and could pass.
        if (size < GW_SEND_HEAD_SIZE ||
            static_cast<RTS_UI64>(Get32(r->pContent + 4)) + GW_SEND_HEAD_SIZE != static_cast<RTS_UI64>(size)) {
            LogInvalidPackage(r, "send");
            SendFinalReply(r, ERR_GW_INVALID_REQUEST, 0);
            return ERR_OK;
        }
        VirtualChannelRef* ref = FindClientRef(Get32(r->pContent), r->clientId);
        if (ref == nullptr) {
            SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
            return ERR_OK;
        }
        Channel* ch = OwnerOf(ref);
        if (Get32(r->pContent + 4) > ch->bufferSize) {
            SendFinalReply(r, ERR_NETCLIENT_TOO_LARGE, 0);
            return ERR_OK;
        }
        if (ref->closing) {
            SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
            return ERR_OK;
        }
        Reply* reply = r->pReply;
        // The buffer is taken before the message goes out, so a reply from the node cannot be lost
        // for want of memory. If the request is handled again after a full queue, this test finds
        // the buffer in place.
        if (reply->pBuffer == nullptr || reply->DataSize() != ch->bufferSize) {
            ReplyBuffer* b = ReplyBufferAlloc(ch->bufferSize);
            if (b == nullptr) return ERR_NO_BUFFER;
            AttachReplyBuffer(r, b);
            // Marks the buffer as the one for the node's reply.
            reply->SetDataSize(ch->bufferSize);
        }
        const RTS_RESULT queued = QueueHandle(ref, handle);
        if (queued != ERR_OK) return queued;
        // Copied because the channel may be gone once the lock is left.
        channelHandle = ch->channelHandle;
    }
    SendNextMessageForChannel(channelHandle);
    return ERR_OK;
}

// What SendNextMessageForChannel does with the request in turn.
struct Step {
    // Stop means that nothing waits, the channel is not open or a message is still on the wire.
    // Send hands out a message, and Continue says that the request was settled here and the next
    // one may be tried.
    enum Kind { Stop, Send, Continue } kind = Stop;
    RTS_UI32 handle = kInvalidHandle;
    // Points into the request itself, not to a copy. onWire marks the request for as long as the
    // channel client may read from it.
    const RTS_UI8* message = nullptr;
    RTS_UI32 size = 0;
    CloseOrder close;
};

Step NextStep(RTS_UI16 channelHandle) {
    DataLock lock;
    Step step;
    Channel* ch = FindOpenChannel(channelHandle);
    // This test keeps the channel to one message at a time. Callers may therefore ask for the next
    // step at any moment, even while a reply is awaited.
    if (ch == nullptr || ch->currentRequest != kInvalidHandle) return step;
    Request* r = PickNextRequest(ch);
    if (r == nullptr) return step;
    step.kind = Step::Continue;
    switch (r->header.usCommand) {
        case GWCHMGRCMD_SEND:
            // Claimed under the lock before NetClientSend is called, because the reply may arrive
            // on another thread before that call returns.
            ch->currentRequest = r->handle;
            r->onWire = true;
            step.kind = Step::Send;
            step.handle = r->handle;
            step.message = r->pContent + GW_SEND_HEAD_SIZE;
            step.size = Get32(r->pContent + 4);
            break;
        case GWCHMGRCMD_CLOSE: {
            VirtualChannelRef* ref = FindRef(Get32(r->pContent));
            if (ref == nullptr) {
                SendFinalReply(r, ERR_NETCLIENT_NO_CHANNEL, 0);
                break;
            }
            // The channel may be freed by this and must not be used below. The request was already
            // taken from its queue, so it survives for the reply.
            step.close = RemoveRef(ref);
            SendFinalReply(r, ERR_OK, 0);
            break;
        }
        case GWCHMGRCMD_OPEN:
            GW_ASSERTION_LOG("open channel request found in SendNextMessageForChannel");
            SendFinalReply(r, ERR_FAILED, 0);
            break;
        default:
            LogAdd(STD_LOGGER, CMPID_CmpGateway, LOG_ERROR, ERR_FAILED, 0,
                   "(<line>%d</line>) (ASSERTION): unexpected request (subcommand <subcmd>%d</subcmd>) found in "
                   "SendNextMessageForChannel",
                   __LINE__, static_cast<int>(r->header.usCommand));
            SendFinalReply(r, ERR_FAILED, 0);
            break;
    }
    return step;
}

// Repeats until the channel client accepts a message or nothing is left to do. A refused message
// is answered with its error and the next one gets its turn, so one bad message does not hold up
// the queue. Must be entered without the data lock, as it calls the channel client.
void SendNextMessageForChannel(RTS_UI16 channelHandle) {
    for (;;) {
        const Step step = NextStep(channelHandle);
        if (step.kind == Step::Stop) return;
        if (step.kind == Step::Continue) {
            CloseClientChannel(step.close);
            continue;
        }
        const RTS_RESULT sent = NetClientSend(channelHandle, step.message, step.size);
        if (sent == ERR_OK) return;  // the reply comes through GWChannelMessageReceived
        DataLock lock;
        Channel* ch = FindOpenChannel(channelHandle);
        // The lock was free during the call, so the channel may have failed or gone meanwhile; the
        // slot is cleared only if it still holds this message.
        if (ch != nullptr && ch->currentRequest == step.handle) {
            ch->currentRequest = kInvalidHandle;
        } else {
            GW_ASSERTION_LOG("The channels current request must not change");
        }
        if (Request* r = FindRequest(step.handle)) {
            r->onWire = false;  // the channel refused the message: nothing reads it
            SendFinalReply(r, sent, 0);
        }
    }
}

// Matches the node's reply to the message on the wire, passes it to the client and starts the next
// message.
RTS_RESULT GWChannelMessageReceived(RTS_HANDLE, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize) {
    RTS_UI32 handle = kInvalidHandle;
    ReplyBuffer* buffer = nullptr;
    RTS_RESULT result = ERR_OK;
    {
        DataLock lock;
        Channel* ch = FindOpenChannel(usHandle);
        if (ch == nullptr) return ERR_OK;
        handle = ch->currentRequest;
        // Freed under the same lock that read it, so a second reply for the same message finds no
        // request and is not delivered.
        ch->currentRequest = kInvalidHandle;
        Request* r = handle != kInvalidHandle ? FindRequest(handle) : nullptr;
        if (r == nullptr) {
            handle = kInvalidHandle;
        } else {
            // A reply follows the whole message: the channel reads none of it any more.
            r->onWire = false;
            Reply* reply = r->pReply;
            // HandleSend set the data size to the channel's buffer size as a mark. Anything else
            // means that this is not the buffer prepared for the reply.
            if (reply->DataSize() != ch->bufferSize || reply->pBuffer == nullptr ||
                reply->pBuffer->capacity < ch->bufferSize) {
                GW_ASSERTION_LOG("Unexpected size of preallocated reply buffer");
                result = ERR_FAILED;
            } else if (ulSize > ch->bufferSize || (ulSize > 0 && pData == nullptr)) {
                GW_ASSERTION_LOG("Message size exceeds commbuffer size");
                result = ERR_FAILED;
            } else {
                // Detached from the request, so the copy can run without the lock and the buffer
                // outlives a request that is freed meanwhile. SendFinalReplyByHandle receives it
                // with the reply.
                buffer = reply->pBuffer;
                reply->pBuffer = nullptr;
            }
        }
    }
    if (handle != kInvalidHandle) {
        if (result == ERR_OK) {
            // An empty reply may come with a null pointer, which must not reach memcpy.
            if (ulSize > 0) memcpy(buffer->Data(), pData, ulSize);
            SendFinalReplyByHandle(handle, ERR_OK, ulSize, buffer);
        } else {
            SendFinalReplyByHandle(handle, result, 0, nullptr);
        }
    }
    // Done also when the reply failed or matched no request, since the channel is free again and
    // queued messages would otherwise wait for another event.
    SendNextMessageForChannel(usHandle);
    return ERR_OK;
}

RTS_RESULT GWChannelError(RTS_HANDLE, RTS_UI16 usHandle, RTS_RESULT result) {
    {
        DataLock lock;
        if (Channel* ch = FindOpenChannel(usHandle)) {
            if (ch->currentRequest != kInvalidHandle) {
                // The message on the wire is in no queue, so FailChannel would leave it without an
                // answer.
                if (Request* r = FindRequest(ch->currentRequest)) SendFinalReply(r, result, 0);
                ch->currentRequest = kInvalidHandle;
            }
            // The order is not needed: the close below is made in any case, even when the gateway
            // no longer knows the channel.
            FailChannel(ch, result);
        }
    }
    CloseClientChannel(CloseOrder{true, usHandle});
    return ERR_OK;
}

// --- comm cycle -------------------------------------------------------------------------------

Channel* FindPolling(RTS_UI32 openHandle) {
    // Two conditions are needed, as openHandle keeps its old value after the open is finished.
    for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
        if (ch->state == GWCHANNEL_POLLING && ch->openHandle == openHandle) return ch;
    }
    return nullptr;
}

// Asks the channel client once for each pending open. The lock is left during each call, so the
// search starts at the head of the list every time.
void PollPendingOpens() {
    for (;;) {
        RTS_UI32 openHandle = 0;
        {
            DataLock lock;
            Channel* ch = s_channels.pNext;
            while (ch != &s_channels && ch->state != GWCHANNEL_OPEN_PENDING) ch = ch->pNext;
            if (ch == &s_channels) break;
            // Takes the channel out of the search above. Without it an open that stays pending
            // would be found again at once and the loop would not end.
            ch->state = GWCHANNEL_POLLING;
            openHandle = ch->openHandle;
        }
        RTS_UI16 channelHandle = 0;
        RTS_UI32 bufferSize = 0, flag = 0;
        const RTS_RESULT result = NetClientOpenChannelResult(openHandle, &channelHandle, &bufferSize, &flag);
        CloseOrder close;
        bool opened = false;
        {
            DataLock lock;
            Channel* ch = FindPolling(openHandle);
            // The channel was removed during the call. FailChannel made no orphan because the
            // state was POLLING, so a finished open is closed and a pending one becomes an orphan
            // here.
            if (ch == nullptr) {
                if (result == ERR_OK) close = CloseOrder{true, channelHandle};
                if (result == ERR_PENDING) AddOrphan(openHandle);
            } else if (result == ERR_OK) {
                // These three come before OpenChannel, which writes the size and the flag into the
                // client's reply.
                ch->channelHandle = channelHandle;
                ch->bufferSize = bufferSize;
                ch->replyFlag = flag;
                OpenChannel(ch);
                opened = true;
            } else if (result != ERR_PENDING) {
                close = FailChannel(ch, result);
            }
        }
        // Before any send can reach the channel: sends are dispatched under the gateway lock,
        // which the comm cycle holds.
        if (opened) NetClientRegisterAppInterface(channelHandle, AppInterface());
        CloseClientChannel(close);
    }
    DataLock lock;
    for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
        // Opens that are still pending become visible to the next cycle again.
        if (ch->state == GWCHANNEL_POLLING) ch->state = GWCHANNEL_OPEN_PENDING;
    }
}

// Takes the whole list at once, so the calls can run without the data lock while other threads add
// orphans to a new list.
void PollOrphans() {
    Orphan* list = nullptr;
    {
        DataLock lock;
        list = s_orphans;
        s_orphans = nullptr;
    }
    while (list != nullptr) {
        Orphan* orphan = list;
        list = orphan->pNext;
        RTS_UI16 channelHandle = 0;
        const RTS_RESULT result = NetClientOpenChannelResult(orphan->openHandle, &channelHandle, nullptr, nullptr);
        // Closed directly, since the gateway never registered its interface for this channel.
        if (result == ERR_OK) NetClientCloseChannel(channelHandle);
        DataLock lock;
        if (result == ERR_PENDING) {
            // Put back for the next cycle. Any other result ends the orphan, whether the open
            // succeeded or failed.
            orphan->pNext = s_orphans;
            s_orphans = orphan;
        } else {
            Free(orphan);
        }
    }
}

// The channel client's status is read without the data lock: its lock comes before the
// router's, whose holder may be in a name-service callback waiting for the data lock.
void SendStatus() {
    const RTS_UI32 now = SysTimeGetMs();
    // The unsigned difference stays right when the millisecond counter wraps: from 4294967196 to
    // 150 it gives 250, which is less than 500, so no status is sent yet.
    if (s_statusRan && now - s_lastStatusMs < kStatusIntervalMs) return;
    struct Busy {
        RTS_UI16 channelHandle;
        RTS_UI32 request;
    };
    Array<Busy> busy;
    {
        DataLock lock;
        RTS_UI32 count = 0;
        for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
            if (ch->currentRequest != kInvalidHandle) ++count;
        }
        // Without memory for the list this round sends nothing; the transfers themselves are not
        // affected.
        if (count > 0 && busy.Resize(count)) {
            for (Channel* ch = s_channels.pNext; ch != &s_channels; ch = ch->pNext) {
                if (ch->currentRequest != kInvalidHandle) busy.Append(Busy{ch->channelHandle, ch->currentRequest});
            }
        }
    }
    for (RTS_UI32 i = 0; i < busy.count(); ++i) {
        RTS_UI16 status = 0;
        RTS_UI8 shift = 0;
        RTS_I32 done = 0, total = 0;
        if (NetClientGetStatus(busy[i].channelHandle, &status, &shift, &done, &total) != ERR_OK) continue;
        DataLock lock;
        Channel* ch = FindOpenChannel(busy[i].channelHandle);
        // The message may have been answered during the call. Its status must not be reported for
        // the next message on the same channel.
        if (ch == nullptr || ch->currentRequest != busy[i].request) continue;
        ReplyBuffer* b = ReplyBufferAlloc(GW_CHANNEL_STATUS_SIZE);
        if (b == nullptr) continue;
        RTS_UI8* out = b->Data();
        // Twelve bytes: the amount done at 0, the total at 4, the status at 8, the shift at 10 and
        // a zero byte.
        Put32(out, static_cast<RTS_UI32>(done));
        Put32(out + 4, static_cast<RTS_UI32>(total));
        Put16(out + 8, status);
        out[10] = shift;
        out[11] = 0;
        SendIntermediateReply(busy[i].request, ERR_OK, GWREPLY_CHANNEL_STATUS, GW_CHANNEL_STATUS_SIZE, b);
    }
    busy.Release();
    s_lastStatusMs = SysTimeGetMs();
    s_statusRan = true;
}

}  // namespace

// ERR_OK means that the request was answered, queued or is gone. Another result, ERR_NO_BUFFER or
// ERR_OVERFLOW, means that no reply was sent and the request is still the caller's.
RTS_RESULT ChMgrHandleRequest(RTS_UI32 handle, RTS_UI16 command) {
    switch (command) {
        case GWCHMGRCMD_OPEN:
            return HandleOpen(handle);
        case GWCHMGRCMD_CLOSE:
            return HandleClose(handle);
        case GWCHMGRCMD_SEND:
            return HandleSend(handle);
        default:
            SendFinalReplyByHandle(handle, ERR_GW_UNKNOWN_COMMAND, 0, nullptr);
            return ERR_OK;
    }
}

// Resets the lists without freeing what they held, so after an earlier run ChMgrExit must have
// come first. Until this has run, the list head has null links and cannot be walked.
void ChMgrInit() {
    s_channels.pPrev = s_channels.pNext = &s_channels;
    s_orphans = nullptr;
    s_statusRan = false;
    s_lastStatusMs = 0;
    s_app.base = ObjectBase{};
    s_app.base.AddRef = AppAddRef;
    s_app.base.Release = AppRelease;
    s_app.base.QueryInterface = AppQueryInterface;
    s_app.itf = NetClientAppInterface{&s_app.base, GWChannelMessageReceived, GWChannelError};
}

// Entered with the gateway lock but without the data lock, which the three steps take for
// themselves. Orphans left by the first step are polled in the second.
void ChMgrCommCycle() {
    PollPendingOpens();
    PollOrphans();
    SendStatus();
}

// Removes one reference per pass and then leaves the lock to close its channel. The list may
// change in that time, so each pass searches from the start until the client has none left.
void ChMgrCloseClientChannels(RTS_UI32 clientId) {
    for (;;) {
        CloseOrder order;
        {
            DataLock lock;
            VirtualChannelRef* found = nullptr;
            ForEachRef([&](VirtualChannelRef* ref) {
                if (ref->clientId == clientId) found = ref;
                return found != nullptr;
            });
            if (found == nullptr) return;
            // The client's requests went before its channels: a handle without its request is
            // the rule here, no fault of the bookkeeping, and a client may leave as often as it
            // connects.
            while (found->queue.count() > 0) {
                if (Request* r = FindRequest(found->queue.PopFront())) SendFinalReply(r, ERR_FAILED, 0);
            }
            // Gives an order to close only if this was the channel's last reference; otherwise the
            // channel stays with its other references.
            order = RemoveRef(found);
        }
        CloseClientChannel(order);
    }
}

// Frees the records only: it sends no replies and does not call the channel client. Orderly
// closing belongs to ChMgrCloseClientChannels, which has to run earlier.
void ChMgrExit() {
    DataLock lock;
    while (s_channels.pNext != &s_channels) {
        Channel* ch = s_channels.pNext;
        while (ch->pHead != nullptr) UnlinkRef(ch->pHead->pHead);
        ch->pPrev->pNext = ch->pNext;
        ch->pNext->pPrev = ch->pPrev;
        Free(ch);
    }
    while (s_orphans != nullptr) {
        Orphan* next = s_orphans->pNext;
        Free(s_orphans);
        s_orphans = next;
    }
}

}  // namespace gw
