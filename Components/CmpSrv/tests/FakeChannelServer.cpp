/*
 * Stands in for the channel server, with channels that live only in memory. A test opens a channel
 * and puts a request in with Receive, which returns units pointing into the channel's own buffers;
 * the code under test answers through NetServerFinishRequest, and Sent or LastSent give the
 * recorded replies back. The NetServer functions and the test's helpers work on the same map of
 * channels under one lock. That lock is not recursive, so a function holding it must not call
 * another one that takes it.
 */
#include "FakeChannelServer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace fakechannel {

namespace {

struct Channel {
    std::vector<uint64_t> request;
    std::vector<uint64_t> reply;
    RTS_UI32 requestSize = 0;
    RTS_UI32 replySize = 0;
    RTS_UI32 session = 0;
    bool inProcess = false;
    RTS_UI32 address = 0;
    std::vector<Bytes> sent;
};

std::mutex g_lock;
std::map<RTS_UI32, std::unique_ptr<Channel>> g_channels;

// The caller must hold g_lock, also for as long as it uses the returned pointer, because Reset and
// Open can free the channel.
Channel* Find(RTS_UI32 id) {
    auto it = g_channels.find(id);
    return it == g_channels.end() ? nullptr : it->second.get();
}

}  // namespace

void Reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_channels.clear();
}

// Opening an id again replaces its channel: session, address and sent replies are gone, and units
// handed out earlier point to freed memory.
void Open(RTS_UI32 channelId, RTS_UI32 replySize) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto channel = std::make_unique<Channel>();
    channel->request.resize(8192);
    // Rounds up to whole words: 4097 bytes take 513 words, or 4104 bytes, but the channel still
    // reports 4097.
    channel->reply.resize((replySize + 7) / 8);
    channel->replySize = replySize;
    g_channels[channelId] = std::move(channel);
}

// The channel must be open and the request no longer than the 8192 words, 65536 bytes, that Open
// reserves.
void Receive(RTS_UI32 channelId, const Bytes& request, DataUnit* pRequest, DataUnit* pReply) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(channelId);
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!request.empty()) memcpy(c->request.data(), request.data(), request.size());
    c->requestSize = static_cast<RTS_UI32>(request.size());
    *pRequest = DataUnit{reinterpret_cast<RTS_UI8*>(c->request.data()), c->requestSize};
    *pReply = DataUnit{reinterpret_cast<RTS_UI8*>(c->reply.data()), c->replySize};
}

void SetSession(RTS_UI32 channelId, RTS_UI32 sessionId) { NetServerSetSessionId(channelId, sessionId); }

void SetAddress(RTS_UI32 channelId, RTS_UI32 address) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Channel* c = Find(channelId)) c->address = address;
}

void SetInProcess(RTS_UI32 channelId, bool inProcess) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Channel* c = Find(channelId)) c->inProcess = inProcess;
}

std::vector<Bytes> Sent(RTS_UI32 channelId) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(channelId);
    return c != nullptr ? c->sent : std::vector<Bytes>{};
}

Bytes LastSent(RTS_UI32 channelId) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(channelId);
    return c != nullptr && !c->sent.empty() ? c->sent.back() : Bytes{};
}

}  // namespace fakechannel

using namespace fakechannel;

RTS_RESULT NetServerFinishRequest(RTS_UI32 ulChannelId, DataUnit reply) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulChannelId);
    if (c == nullptr) return ERR_FAILED;
    // Copies the bytes, because a reply written in the channel's reply buffer would be overwritten
    // by the next one.
    c->sent.emplace_back(reply.pData, reply.pData + reply.ulCount);
    return ERR_OK;
}

RTS_RESULT NetServerGetRequest(RTS_UI32 ulChannelId, DataUnit* pRequest, DataUnit* pReply) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulChannelId);
    if (c == nullptr) return ERR_FAILED;
    *pRequest = DataUnit{reinterpret_cast<RTS_UI8*>(c->request.data()), c->requestSize};
    *pReply = DataUnit{reinterpret_cast<RTS_UI8*>(c->reply.data()), c->replySize};
    return ERR_OK;
}

RTS_RESULT NetServerSetSessionId(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulChannelId);
    if (c == nullptr) return ERR_FAILED;
    c->session = ulSessionId;
    return ERR_OK;
}

RTS_RESULT NetServerGetSessionId(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId) {
    if (pulSessionId == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulChannelId);
    *pulSessionId = c != nullptr ? c->session : 0;
    return c != nullptr ? ERR_OK : ERR_FAILED;
}

// ERR_OK means yes; an unknown channel gets the same ERR_FAILED as one that is not in-process.
RTS_RESULT NetServerIsInProcessChannel(RTS_UI32 ulChannelId) {
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulChannelId);
    return c != nullptr && c->inProcess ? ERR_OK : ERR_FAILED;
}

// Each channel's client is "channel <id>" here, so that a log line shows which one it named.
RTS_RESULT NetServerGetPeerText(RTS_UI32 ulChannelId, char* pszText, RTS_UI32 ulSize) {
    if (pszText == nullptr || ulSize == 0) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    pszText[0] = '\0';
    if (Find(ulChannelId) == nullptr) return ERR_FAILED;
    snprintf(pszText, ulSize, "channel %u", static_cast<unsigned>(ulChannelId));
    return ERR_OK;
}

// An open channel without an address yields 0 and ERR_NO_OBJECT, while an unknown one yields
// ERR_FAILED and leaves the output as it was.
RTS_RESULT NetServerGetChannelAddress(RTS_UI32 ulChannelId, RTS_UI32* pulAddress) {
    if (pulAddress == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    const Channel* c = Find(ulChannelId);
    if (c == nullptr) return ERR_FAILED;
    *pulAddress = c->address;
    return c->address != 0 ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT NetServerGetPeerTextOfSession(RTS_UI32 ulSessionId, char* pszText, RTS_UI32 ulSize) {
    if (pszText == nullptr || ulSize == 0) return ERR_PARAMETER;
    RTS_UI32 channel = 0;
    bool found = false;
    {
        // This block ends the lock before NetServerGetPeerText takes it again; held across that
        // call, it would deadlock.
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& [id, c] : g_channels) {
            // Session 0 means none, so it never matches. The loop runs on after a match, so if
            // channels 3 and 5 share a session, 5 is named.
            if (ulSessionId != 0 && c->session == ulSessionId) {
                channel = id;
                found = true;
            }
        }
    }
    if (!found) {
        pszText[0] = '\0';
        return ERR_FAILED;
    }
    return NetServerGetPeerText(channel, pszText, ulSize);
}

RTS_RESULT NetServerGetStatus(RTS_UI32 ulChannelId, RTS_UI16* pusStatus, RTS_UI8* pbyScaleShift, RTS_I32* pnDone,
                              RTS_I32* pnTotal) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Find(ulChannelId) == nullptr) return ERR_FAILED;
    *pusStatus = 1;
    *pbyScaleShift = 0;
    *pnDone = 10;
    *pnTotal = 20;
    return ERR_OK;
}

// The index doubles as the channel id, so channels 0 to 3 can be listed and one opened as 5 is
// refused.
RTS_RESULT NetServerGetChannelInfoByIndex2(RTS_UI32 ulIndex, RTS_UI32* pulState, ChannelInfo* pInfo,
                                           RTS_UI32* pulInfoSize) {
    if (pulState == nullptr || pulInfoSize == nullptr || ulIndex >= 4) return ERR_PARAMETER;
    if (pInfo != nullptr && *pulInfoSize < sizeof(ChannelInfo)) return ERR_BUFFERSIZE;
    std::lock_guard<std::mutex> guard(g_lock);
    Channel* c = Find(ulIndex);
    *pulState = c != nullptr ? NETSERVER_SLOT_OPEN : NETSERVER_SLOT_FREE;
    *pulInfoSize = c != nullptr ? sizeof(ChannelInfo) : 0;
    // A free slot is a success with size 0, and a null pInfo asks for state and size only.
    if (c != nullptr && pInfo != nullptr) {
        *pInfo = ChannelInfo{};
        pInfo->ChannelId = ulIndex;
    }
    return ERR_OK;
}

RTS_RESULT NetServerGetMaxChannelBufferSize(RTS_UI32* pulBufferSize) {
    if (pulBufferSize == nullptr) return ERR_PARAMETER;
    *pulBufferSize = kMaxChannelBuffer;
    return ERR_OK;
}

RTS_RESULT NetServerGetMaxChannels(RTS_UI16* pusMaxChannels) {
    if (pusMaxChannels == nullptr) return ERR_PARAMETER;
    *pusMaxChannels = 4;
    return ERR_OK;
}
