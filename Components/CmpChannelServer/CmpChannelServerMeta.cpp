// What happens to the channels of the server: the meta requests of clients (information, open,
// close), local closes, the hand-over of complete requests to the secure channel and the way
// back of the replies.
#include "CmpChannelServerInternal.h"
#include "CmpChannelServerTestHooks.h"

#include "CmpChannelClientItf.h"
#include "CmpChannelMgrPackages.h"
#include "CmpLogItf.h"
#include "CmpRouterItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <array>
#include <cstring>

using namespace chsrv;

namespace {

// The channel id of a newly opened slot i, from the session id drawn for the open: spread over
// the id range, congruent to i, and never the id the slot had before.
RTS_UI16 NewChannelId(RTS_UI32 slotIndex, RTS_UI32 random, RTS_UI32 previous) {
    const RTS_UI32 M = g.usMaxChannels;
    RTS_UI32 c = ((random & 0xFFFF) / M) * M + slotIndex;
    if (c > NETSERVER_MAX_CHANNEL_ID) c = slotIndex;
    if (c == previous) {
        c += M;
        if (c > NETSERVER_MAX_CHANNEL_ID) c = slotIndex;
    }
    return static_cast<RTS_UI16>(c);
}

void SendInfoReply(RTS_HANDLE hRouter, PeerAddress sender) {
    std::array<RTS_UI8, chpkg::kInfoReplySize> reply{};
    chpkg::WriteInfoReply(reply.data(), g.usMaxChannels);
    NetworkSendMetaPkg(hRouter, sender, DataUnit{reply.data(), static_cast<RTS_UI32>(reply.size())});
}

// The holder of channels that the sender of an open request would be. Blocks from another
// station reach us only from the station their sender address names (the router sees to that),
// so that address is the host. An open of this device itself comes from the local channel
// client, on behalf of a client of ours (a gateway client): it counts for the host that client
// came from. An in-process open counts for the address of the user it was made for.
Holder HolderOf(RTS_HANDLE hRouter, const PeerAddress& sender, RTS_UI32 requestId, bool inProcess) {
    Holder h{};
    RTS_UI32 ip = 0;
    if (inProcess) {
        h.inProcess = true;
        if (NetClientGetOpenClientAddress(requestId, &ip) != ERR_OK) ip = 0;
        h.host = RouterPeerHost{NETWORKINTERFACE_INVALID, BlkDrvAddress{}, ip};
        return h;
    }
    h.byHost = RouterGetPeerHost(hRouter, sender, &h.host) == ERR_OK;
    if (!h.byHost && RouterIsOwnAddress(hRouter, sender) == ERR_OK &&
        NetClientIsInProcessOpen(requestId) != ERR_OK && NetClientGetOpenClientAddress(requestId, &ip) == ERR_OK) {
        h.byHost = true;
        h.host = RouterPeerHost{NETWORKINTERFACE_INVALID, BlkDrvAddress{}, ip};
    }
    return h;
}

// The subject of repeating log lines about a peer, whose summaries count how many there were: its
// host where one is known, else the station that sent (LogAddRepeating).
struct LogSubject {
    const void* pData;
    RTS_UI32 ulSize;
};
LogSubject SubjectOf(const PeerAddress& sender) {
    return {sender.pAddress, sender.pAddress != nullptr ? sender.ulLength * static_cast<RTS_UI32>(sizeof(RTS_UI16)) : 0};
}
LogSubject SubjectOf(const Holder& holder, const PeerAddress& sender) {
    if (holder.inProcess && holder.host.ulIpAddress != 0) {
        return {&holder.host.ulIpAddress, static_cast<RTS_UI32>(sizeof(RTS_UI32))};
    }
    if (!holder.byHost) return SubjectOf(sender);
    if (holder.host.ulIpAddress != 0) return {&holder.host.ulIpAddress, static_cast<RTS_UI32>(sizeof(RTS_UI32))};
    const BlkDrvAddress& station = holder.host.host;
    return {station.byAddress, station.ulLength <= sizeof(station.byAddress) ? station.ulLength : 0};
}

// The slot's channel is held by the same host as the sender's: the same IPv4 address where
// both tell one (whichever way the host came in), else the same station, or the sender itself
// where no host can be told (lock held).
bool SameHolder(Slot& s, const Holder& holder, const PeerAddress& sender) {
    if (holder.inProcess || s.holder.inProcess) {
        return holder.inProcess && s.holder.inProcess && holder.host.ulIpAddress == s.holder.host.ulIpAddress;
    }
    if (!holder.byHost || !s.holder.byHost) return !holder.byHost && !s.holder.byHost && SamePeer(s.pChannel, sender);
    if (holder.host.ulIpAddress != 0 || s.holder.host.ulIpAddress != 0) {
        return holder.host.ulIpAddress == s.holder.host.ulIpAddress;
    }
    const BlkDrvAddress& a = holder.host.host;
    const BlkDrvAddress& b = s.holder.host.host;
    return holder.host.hInterface == s.holder.host.hInterface && a.ulLength == b.ulLength &&
           a.ulLength <= sizeof(a.byAddress) && memcmp(a.byAddress, b.byAddress, a.ulLength) == 0;
}

// Which share an open of the holder would exceed (lock held): the channels one host may hold,
// or, for an in-process open, those that the in-process channels may hold together (so that the
// clients from outside keep theirs: a programming system always finds one by default).
enum class Share { Free, Host, InProcess };
// The channels one holder may hold. A page's browser address holds every in-process channel but
// one: a page that logged in keeps its channel however long it draws, so an address that held
// them all would keep every other address's pages out for as long as its own draw.
RTS_UI32 HostShare(const Holder& holder) {
    if (!holder.inProcess || g.usInProcessChannels <= 1) return g.usChannelsPerHost;
    return std::min<RTS_UI32>(g.usChannelsPerHost, g.usInProcessChannels - 1u);
}
Share ShareReached(const Holder& holder, const PeerAddress& sender) {
    RTS_UI32 held = 0;
    RTS_UI32 inProcess = 0;
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        if (g.pSlots[i].state != NETSERVER_SLOT_OPEN) continue;
        if (SameHolder(g.pSlots[i], holder, sender)) ++held;
        if (g.pSlots[i].holder.inProcess) ++inProcess;
    }
    if (held >= HostShare(holder)) return Share::Host;
    return holder.inProcess && inProcess >= g.usInProcessChannels ? Share::InProcess : Share::Free;
}

// A repeated open request of a channel that no data followed yet (lock held).
Slot* RepeatedOpen(const PeerAddress& sender, RTS_UI32 requestId) {
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        Slot& s = g.pSlots[i];
        if (s.state == NETSERVER_SLOT_OPEN && s.requestId == requestId && s.dataSeen == 0 && SamePeer(s.pChannel, sender)) {
            return &s;
        }
    }
    return nullptr;
}

Slot* FreeSlot() {
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        if (g.pSlots[i].state == NETSERVER_SLOT_FREE) return &g.pSlots[i];
    }
    return nullptr;
}

// How long the slot's channel has gone without a request, when that is past the bound and the
// channel may be taken: OPEN, held by nobody and idle in the engine; 0 otherwise (lock held).
RTS_UI32 ReclaimableFor(Slot& s, RTS_UI32 now) {
    const RTS_UI32 idle = now - s.lastRequestMs;
    if (s.state != NETSERVER_SLOT_OPEN || s.refs != 0 || idle <= g.ulReclaimIdleMs) return 0;
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    if (NetworkGetStatus(s.pChannel, &status, &shift, &done, &total) != ERR_OK || status != CHANNEL_STATUS_IDLE) return 0;
    return idle;
}

// The channel a reclaim chose, as it was then.
struct Choice {
    ChannelBuffer* channel;
    RTS_UI16 channelId;
    RTS_UI32 opens;
    RTS_UI32 lastRequestMs;
    RTS_UI32 idle;
};

// The channel to take for a new client: none while the open can be served without (a repeated
// request, a free slot) or must be refused anyway (the sender's host holds its share); else the
// one idle longest past the bound, if any (lock held).
bool ChooseIdleChannel(const Holder& holder, const PeerAddress& sender, RTS_UI32 requestId, Choice* pChoice) {
    if (RepeatedOpen(sender, requestId) != nullptr || FreeSlot() != nullptr || ShareReached(holder, sender) != Share::Free) {
        return false;
    }
    const RTS_UI32 now = SysTimeGetMs();
    bool found = false;
    for (RTS_UI32 i = 0; i < g.usMaxChannels; ++i) {
        Slot& s = g.pSlots[i];
        const RTS_UI32 idle = ReclaimableFor(s, now);
        if (idle == 0 || (found && idle <= pChoice->idle)) continue;
        *pChoice = Choice{s.pChannel, s.channelId, s.opens, s.lastRequestMs, idle};
        found = true;
    }
    return found;
}

void (*s_reclaimSeam)(RTS_UI16 usChannelId) = nullptr;

enum class LocalClose { Closed, AlreadyClosed, Changed };

// What a reason for closing a channel means, in words. The engine names its causes itself
// (WhyEngineClosed): one reason code stands for several of them.
const char* WhyClosed(RTS_RESULT reason) {
    switch (reason) {
        case ERR_NETSERVER_TIMEOUT:
            return "it was idle too long";
        case ERR_SECURE_REQUEST_REFUSED:
            return "the secure channel refused its request";
        case ERR_NETSERVER_CHECKSUM:
            return "a message failed its checksum";
        case ERR_NETSERVER_REQUEST_FAILED:
            return "a request could not be handed to the services";
        case ERR_NETSERVER_SHUTDOWN:
            return "the runtime shuts down";
        case ERR_SECURE_CHANNEL_NOT_READY:
            return "encrypted communication is not ready";
        default:
            return "an error";
    }
}

const char* WhyEngineClosed(NetServerCloseCause cause) {
    switch (cause) {
        case NetServerCloseCause::PeerSilent:
            return "its peer sent nothing for longer than the channel time-out";
        case NetServerCloseCause::ConnectionLost:
            return "the connection to its peer ended";
        case NetServerCloseCause::ChecksumFailed:
            return "a message failed its checksum";
        case NetServerCloseCause::BlockOutsideMessage:
            return "a block did not fit into its message";
    }
    return "an error";
}

// How a local close is logged: the reason in words, or the engine's cause. Each cause is a line
// of its own (the info id), so that a summary of repeats never counts one cause under another.
struct CloseWords {
    const char* pszWhy;
    RTS_I32 infoId;
};
CloseWords WordsOf(RTS_RESULT reason) { return {WhyClosed(reason), 0}; }
CloseWords WordsOf(NetServerCloseCause cause) { return {WhyEngineClosed(cause), static_cast<RTS_I32>(cause)}; }

// Closes a channel locally with a reason. With a choice of the reclaim, only while the slot still
// holds that channel and it is still idle: a request may have come in, or the slot may have been
// closed and opened anew, since the choice was made. The decision and the close are one step
// under the lock: from then on the channel is closing, and a request that arrives is refused as
// on a closed channel, never taken in and then cut. Only then are the subscribers told and the
// peer sent its close. Our own reference keeps the slot CLOSING meanwhile, so that it is not
// opened anew before everyone has heard of its close, and its session can still be told to the
// subscribers that end it.
LocalClose CloseLocally(ChannelBuffer* pChBuffer, RTS_RESULT reason, const Choice* pChoice, CloseWords why) {
    std::array<RTS_UI8, chpkg::kCloseSize> close{};
    RTS_UI16 words[MAX_NODEADDR_LEN] = {};
    PeerAddress peer{};
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    RTS_UI16 id = 0;
    {
        Lock lock;
        Slot* slot = SlotOfBuffer(pChBuffer);
        // Closed already by someone else: nothing to tell anyone.
        if (slot == nullptr || slot->state != NETSERVER_SLOT_OPEN || slot->channelId != pChBuffer->usChannelId) {
            return LocalClose::AlreadyClosed;
        }
        if (pChoice != nullptr &&
            (slot->opens != pChoice->opens || slot->channelId != pChoice->channelId ||
             slot->lastRequestMs != pChoice->lastRequestMs || ReclaimableFor(*slot, SysTimeGetMs()) == 0)) {
            return LocalClose::Changed;
        }
        id = slot->channelId;
        chpkg::WriteClose(close.data(), CHMETA_CLOSE_FROM_SERVER, id, static_cast<RTS_UI16>(reason));
        // The slot may be opened anew once it is free: keep our own copy of the peer.
        peer = CopyPeer(pChBuffer, words);
        hRouter = pChBuffer->hRouter;
        slot->refs = static_cast<RTS_UI16>(slot->refs + 1);
        CloseSlot(slot);
        LogAdd(g.hLogger, CMPID_CmpChannelServer, LOG_INFO, ERR_OK, 2, "Channel closed with id <channelid>%x</channelid>",
               static_cast<unsigned>(id));
    }
    PostClosed(id, reason);
    NetworkSendMetaPkg(hRouter, peer, DataUnit{close.data(), static_cast<RTS_UI32>(close.size())});
    NetServerReleaseChannel(pChBuffer);
    // The reason is the entry's error, so that each reason is a cause of its own.
    const LogSubject subject = SubjectOf(peer);
    LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_DEBUG, reason, why.infoId,
                    "Channel <channelid>%d</channelid> closed by the device: %s, <error>%d</error>",
                    static_cast<int>(id), why.pszWhy, static_cast<int>(reason));
    return LocalClose::Closed;
}

// A channel nobody uses, or an unauthenticated peer that only keeps its channels alive, must not
// keep new clients out for ever: when every channel is taken, the one that has carried no
// service request for the longest time goes, once that is longer than the configured bound. A
// channel that is receiving, serving or answering a request, or that someone holds, is never
// taken. The choice is made under the lock and the close outside it: a choice that no longer
// holds when the close comes is made again.
void ReclaimIdleChannel(const Holder& holder, const PeerAddress& sender, RTS_UI32 requestId) {
    for (RTS_UI32 attempt = 0; attempt < g.usMaxChannels; ++attempt) {
        Choice choice{};
        {
            Lock lock;
            if (!ChooseIdleChannel(holder, sender, requestId, &choice)) return;
        }
        if (s_reclaimSeam != nullptr) s_reclaimSeam(choice.channelId);
        if (CloseLocally(choice.channel, ERR_NETSERVER_TIMEOUT, &choice, WordsOf(ERR_NETSERVER_TIMEOUT)) ==
            LocalClose::Closed) {
            // Each open past the limit makes one: the sender decides how often.
            const LogSubject subject = SubjectOf(holder, sender);
            LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_INFO,
                            ERR_NETSERVER_TIMEOUT, 0,
                            "Channel <channelid>%d</channelid> closed after <idle>%u</idle> ms without a request: a new "
                            "client needs its slot",
                            static_cast<int>(choice.channelId), static_cast<unsigned>(choice.idle));
            return;
        }
    }
}

void HandleOpenRequest(RTS_HANDLE hRouter, PeerAddress sender, const RTS_UI8* pkg, RTS_UI32 size) {
    const chpkg::MetaHead head = chpkg::ReadMetaHead(pkg);
    const bool current = head.usVersion > CHMETA_VERSION_OLD;
    if (size < (current ? chpkg::kOpenRequestSize : chpkg::kOpenRequestOldSize)) return;
    const chpkg::OpenRequestPkg request = chpkg::ReadOpenRequest(pkg, size);

    // Both ends must cut blocks of exactly the same size: the larger address-word count wins.
    RTS_UI32 addressWords = 0;
    RTS_UI16 blockSize = 0;
    if (current) {
        RTS_UI8 own = 0;
        if (RouterGetMaxAddressSize(hRouter, sender, &own) != ERR_OK) own = 0;
        if (RouterGetMaxMessageSize(hRouter, sender, &blockSize) != ERR_OK) {
            addressWords = 0;
        } else if (own < request.byAddressWords) {
            addressWords = request.byAddressWords;
            if (RouterGetMaxMessageSizeByAddressLength(hRouter, static_cast<RTS_UI16>(addressWords), &blockSize) !=
                ERR_OK) {
                addressWords = 0;
            }
        } else {
            addressWords = own;
        }
    }

    // Only this process's channel client sends with this node's own address (the router drops
    // channel blocks from outside that claim it), and it names the opens of its own components.
    const bool inProcess = RouterIsOwnAddress(hRouter, sender) == ERR_OK &&
                           NetClientIsInProcessOpen(request.ulRequestId) == ERR_OK;
    const Holder holder = HolderOf(hRouter, sender, request.ulRequestId, inProcess);
    ReclaimIdleChannel(holder, sender, request.ulRequestId);
    chpkg::OpenReplyPkg reply{};
    reply.ulRequestId = request.ulRequestId;
    reply.usResult = CHOPEN_RESULT_NO_CHANNEL;
    reply.usChannelId = CHANNEL_ID_NONE;
    bool opened = false;
    Share refusedShare = Share::Free;
    {
        Lock lock;
        // A repeated request that no data followed yet gets its channel again; else a free slot,
        // unless the sender's host holds its share already.
        Slot* slot = RepeatedOpen(sender, request.ulRequestId);
        if (slot == nullptr) {
            refusedShare = ShareReached(holder, sender);
            if (refusedShare == Share::Free) slot = FreeSlot();
        }
        RTS_UI32 session = 0;
        if (slot != nullptr && ServerGenerateSessionId(&session) == ERR_OK) {
            RTS_UI32 messageSize = 0;
            if (slot->state == NETSERVER_SLOT_FREE) {
                const RTS_UI16 id = NewChannelId(static_cast<RTS_UI32>(slot - g.pSlots), session, slot->channelId);
                messageSize = addressWords != 0
                                  ? NetworkInitChannelBuffer2(slot->pChannel, hRouter, g.ulChannelSize, id, sender,
                                                              CHANNEL_SETUP_SERVER, request.ulBufferSize, blockSize)
                                  : NetworkInitChannelBuffer(slot->pChannel, hRouter, g.ulChannelSize, id, sender,
                                                             CHANNEL_SETUP_SERVER, request.ulBufferSize);
                if (messageSize != 0) {
                    slot->channelId = id;
                    slot->opens += 1;
                    slot->holder = holder;
                    opened = true;
                }
            } else {
                messageSize = slot->pChannel->ulComBufferSize;
            }
            if (messageSize != 0) {
                slot->sessionId = 0;
                slot->dataSeen = 0;
                slot->lastRequestMs = SysTimeGetMs();
                slot->requestId = request.ulRequestId;
                slot->inProcess = inProcess;
                slot->clientIp = holder.byHost ? holder.host.ulIpAddress : 0;
                if (inProcess) NetClientGetOpenClientAddress(request.ulRequestId, &slot->clientIp);
                slot->state = NETSERVER_SLOT_OPEN;
                reply.usResult = CHOPEN_RESULT_OK;
                reply.usChannelId = slot->channelId;
                reply.ulBufferSize = messageSize;
                reply.byAddressWords = static_cast<RTS_UI8>(addressWords);
                const LogSubject subject = SubjectOf(holder, sender);
                LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_DEBUG, ERR_OK, 0,
                                "Channel <channelid>%d</channelid> connected", static_cast<int>(slot->channelId));
            }
        }
    }
    if (refusedShare != Share::Free) {
        // A client that asks again and again leaves a line now and then, with the count; the line
        // names it, so that the log's budget holds back its lines only. A page of the web
        // visualisation that waits for its address's share is normal waiting.
        char client[64];
        DescribeHolder(holder, sender, client, sizeof(client));
        const LogSubject subject = SubjectOf(holder, sender);
        if (refusedShare == Share::Host) {
            LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer,
                            holder.inProcess ? LOG_INFO : LOG_WARNING, ERR_NETSERVER_NO_CHANNEL, 0,
                            "Open request of <address>%s</address> refused: its host holds <held>%d</held> of "
                            "<channels>%d</channels> channels",
                            client, static_cast<int>(HostShare(holder)), static_cast<int>(g.usMaxChannels));
        } else {
            LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_INFO,
                            ERR_NETSERVER_NO_CHANNEL, 0,
                            "Open request of <address>%s</address> refused: web visualisation pages hold "
                            "<held>%d</held> of <channels>%d</channels>",
                            client, static_cast<int>(g.usInProcessChannels), static_cast<int>(g.usMaxChannels));
        }
    }
    std::array<RTS_UI8, chpkg::kOpenReplySize> bytes{};
    chpkg::WriteOpenReply(bytes.data(), reply);
    NetworkSendMetaPkg(hRouter, sender, DataUnit{bytes.data(), static_cast<RTS_UI32>(bytes.size())});
    if (opened) {
        LogAdd(g.hLogger, CMPID_CmpChannelServer, LOG_INFO, ERR_OK, 1, "Channel created with id <channelid>%x</channelid>",
               static_cast<unsigned>(reply.usChannelId));
        PostOpened(reply.usChannelId);
    }
}

// A close request of the client. Only the channel's own peer may close it: a request for a
// channel that this sender does not hold changes nothing and tells no subscriber anything. The
// channel is closed in the same step that finds it, and only then are the subscribers told
// (while our reference keeps the slot CLOSING, as for a local close).
void HandleCloseRequest(PeerAddress sender, const RTS_UI8* pkg, RTS_UI32 size) {
    if (size != chpkg::kCloseSize) return;
    const chpkg::ClosePkg close = chpkg::ReadClose(pkg);
    ChannelBuffer* channel = nullptr;
    bool closedAlready = false;
    {
        Lock lock;
        Slot* slot = OpenSlotOf(close.usChannelId);
        if (slot != nullptr && SamePeer(slot->pChannel, sender)) {
            channel = slot->pChannel;
            slot->refs = static_cast<RTS_UI16>(slot->refs + 1);
            CloseSlot(slot);
        }
        if (slot == nullptr) {
            const Slot* gone = ClosingSlotOf(close.usChannelId);
            if (gone == nullptr) gone = FreeSlotOf(close.usChannelId);
            closedAlready = gone != nullptr && gone->pChannel != nullptr && SamePeer(gone->pChannel, sender);
        }
    }
    const LogSubject subject = SubjectOf(sender);
    if (channel == nullptr) {
        // A client closes a channel the device closed before, as it should.
        if (closedAlready) {
            LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_DEBUG, ERR_OK, 0,
                            "Close request for channel <channelid>%d</channelid>: closed by the device already",
                            static_cast<int>(close.usChannelId));
            return;
        }
        LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_DEBUG, ERR_FAILED, 0,
                        "Close request for channel <channelid>%d</channelid> ignored: the sender holds no channel of "
                        "that id",
                        static_cast<int>(close.usChannelId));
        return;
    }
    PostClosed(close.usChannelId, close.usReason);
    NetServerReleaseChannel(channel);
    LogAddRepeating(STD_LOGGER, subject.pData, subject.ulSize, CMPID_CmpChannelServer, LOG_DEBUG, ERR_OK, 0,
                    "Channel <channelid>%d</channelid> closed by request, <error>%d</error>",
                    static_cast<int>(close.usChannelId), static_cast<int>(close.usReason));
}

}  // namespace

namespace chsrv::testing {
void SetReclaimSeam(void (*pfSeam)(RTS_UI16 usChannelId)) { s_reclaimSeam = pfSeam; }
}  // namespace chsrv::testing

RTS_RESULT NetServerHandleMetaRequest(RTS_HANDLE hRouter, PeerAddress sender, DataUnit package) {
    if (package.pData == nullptr || package.ulCount < chpkg::kMetaHeadSize) return ERR_FAILED;
    if (!g.bInitialized) return ERR_NOT_INITIALIZED;
    switch (package.pData[0]) {
        case CHMETA_INFO_REQUEST:
            SendInfoReply(hRouter, sender);
            break;
        case CHMETA_OPEN_REQUEST:
            HandleOpenRequest(hRouter, sender, package.pData, package.ulCount);
            break;
        case CHMETA_CLOSE_REQUEST:
            HandleCloseRequest(sender, package.pData, package.ulCount);
            break;
        default:
            break;
    }
    return ERR_OK;
}

RTS_RESULT NetServerChannelError(ChannelBuffer* pChBuffer, RTS_RESULT reason) {
    if (pChBuffer == nullptr || !g.bInitialized) return ERR_OK;
    CloseLocally(pChBuffer, reason, nullptr, WordsOf(reason));
    return ERR_OK;
}

RTS_RESULT NetServerChannelErrorOfCause(ChannelBuffer* pChBuffer, RTS_RESULT reason, NetServerCloseCause cause) {
    if (pChBuffer == nullptr || !g.bInitialized) return ERR_OK;
    CloseLocally(pChBuffer, reason, nullptr, WordsOf(cause));
    return ERR_OK;
}

RTS_RESULT NetServerMessageReceived3(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 bFirstCall) {
    if (pChBuffer == nullptr || !g.bInitialized) return ERR_FAILED;
    DataUnit reply{};
    RTS_UI16 id = 0;
    {
        Lock lock;
        Slot* slot = SlotOfBuffer(pChBuffer);
        // A channel that is closing takes no request in: it would be cut before its reply.
        if (slot == nullptr || slot->state != NETSERVER_SLOT_OPEN) return ERR_FAILED;
        id = slot->channelId;
        reply = DataUnit{slot->pReply, pChBuffer->ulComBufferSize};
        if (bFirstCall != 0) slot->lastRequestMs = SysTimeGetMs();
    }
    LogAdd(g.hLogger, CMPID_CmpChannelServer, LOG_INFO, ERR_OK, 3, "Request received on channel <channelid>%x</channelid>",
           static_cast<unsigned>(id));
    const RTS_RESULT result = SecChServerHandleRequest(id, DataUnit{pData, ulSize}, reply, bFirstCall);
    if (result == ERR_OK || result == ERR_PENDING || result == ERR_CALL_AGAIN) return result;
    // The secure channel says itself why it refused; the channel's close below says what follows.
    const bool secure = result == ERR_SECURE_REQUEST_REFUSED || result == ERR_SECURE_CHANNEL_NOT_READY;
    if (!secure) {
        // Counted by the station that sent: a failing request costs one line however often it comes.
        LogAddRepeating(STD_LOGGER, pChBuffer->addrPeer,
                        std::min<RTS_UI32>(pChBuffer->byAddrLen, MAX_NODEADDR_LEN) * sizeof(RTS_UI16),
                        CMPID_CmpChannelServer, LOG_DEBUG, result, 0,
                        "Request on channel <channelid>%d</channelid> not served: the service layer answered "
                        "<result>%d</result>",
                        static_cast<int>(id), static_cast<int>(result));
    }
    NetServerChannelError(pChBuffer, secure ? result : ERR_NETSERVER_REQUEST_FAILED);
    return ERR_FAILED;
}

RTS_RESULT NetServerMessageReceived(ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize) {
    return NetServerMessageReceived3(pChBuffer, pData, ulSize, 1);
}

RTS_RESULT NetServerMessageReceived2(RTS_UINTPTR, ChannelBuffer* pChBuffer, RTS_UI8* pData, RTS_UI32 ulSize) {
    return NetServerMessageReceived3(pChBuffer, pData, ulSize, 1);
}

RTS_RESULT NetServerFinishRequest(RTS_UI32 ulChannelId, DataUnit reply) {
    LogAdd(g.hLogger, CMPID_CmpChannelServer, LOG_INFO, ERR_OK, 4, "Reply sent on channel <channelid>%x</channelid>",
           static_cast<unsigned>(ulChannelId));
    if (!g.bInitialized) return ERR_FAILED;
    ChannelBuffer* channel = nullptr;
    RTS_UI8* replyBuffer = nullptr;
    {
        Lock lock;
        Slot* slot = OpenSlotOf(ulChannelId);
        if (slot == nullptr) return ERR_FAILED;
        slot->refs = static_cast<RTS_UI16>(slot->refs + 1);
        slot->lastRequestMs = SysTimeGetMs();
        channel = slot->pChannel;
        replyBuffer = slot->pReply;
    }
    RTS_RESULT result = ERR_OK;
    DataUnit message = reply;
    // A reply written outside the slot (by a job that served the request from a copy of its own)
    // goes into the slot's reply buffer first: the engine sends from it block by block. Our
    // reference keeps the slot this channel's meanwhile, and the channel must still wait for
    // its reply, so that nothing being sent is overwritten.
    const bool inSlot = reply.pData >= replyBuffer && reply.pData < replyBuffer + g.ulChannelSize;
    if (!inSlot) {
        RTS_UI16 status = 0;
        RTS_UI8 shift = 0;
        RTS_I32 done = 0, total = 0;
        if (reply.pData == nullptr || reply.ulCount == 0) {
            result = ERR_PARAMETER;
        } else if (reply.ulCount > channel->ulComBufferSize || reply.ulCount > g.ulChannelSize) {
            result = ERR_NETSERVER_TOO_LARGE;
        } else if (NetworkGetStatus(channel, &status, &shift, &done, &total) != ERR_OK ||
                   status != CHANNEL_STATUS_PROCESSING) {
            result = ERR_NETSERVER_BUSY;
        } else {
            memcpy(replyBuffer, reply.pData, reply.ulCount);
            message = DataUnit{replyBuffer, reply.ulCount};
        }
    }
    if (result == ERR_OK) result = NetworkSendMessage(channel, message.pData, message.ulCount);
    NetServerReleaseChannel(channel);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpChannelServer, LOG_ERROR, result, 0, "NetServer: Send failed in NetServerFinishRequest");
    }
    return result;
}
