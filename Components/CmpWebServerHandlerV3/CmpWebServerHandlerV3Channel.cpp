// Channel mode: each connection is a client channel of the online protocol to the runtime's own
// node (or to a configured one, or, when allowed, to the one the browser names); each service
// request goes over its page's channel and the handler waits for the reply, at most
// ReplyTimeoutMs. A channel error or a silent peer leads that connection to the error state, and
// its next open requests reconnect after ReconnectTimeMs.
#include "CmpWebServerHandlerV3Internal.h"

#include "CmpBinTagUtilItf.h"
#include "CmpByteOrder.h"
#include "CmpChannelClientItf.h"
#include "CmpChannelServerItf.h"
#include "CmpRouterItf.h"
#include "CmpSettingsItf.h"
#include "SysEventItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <arpa/inet.h>

#include <cstring>

namespace webvisu {

namespace {

constexpr RTS_UI32 kWaitSliceMs = 500;
constexpr RTS_SIZE kPartChars = 4;

RTS_RESULT OnMessage(RTS_HANDLE, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize);
RTS_RESULT OnChannelError(RTS_HANDLE, RTS_UI16 usHandle, RTS_RESULT error);

RTS_I32 AddRef(ObjectBase* pObject) { return ++pObject->RefCount; }
RTS_I32 Release(ObjectBase* pObject) { return --pObject->RefCount; }
void* QueryInterface(ObjectBase* pObject, RTS_UI32 itfId, RTS_RESULT* pResult);

ObjectBase s_object{0, 0, nullptr, AddRef, Release, QueryInterface, 0};
NetClientAppInterface s_interface{&s_object, OnMessage, OnChannelError};

void* QueryInterface(ObjectBase*, RTS_UI32 itfId, RTS_RESULT* pResult) {
    if (itfId != ITFID_INetClientAppInterface) {
        RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return &s_interface;
}

class StateLock {
public:
    StateLock() : hLock_(g.hStateLock) {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemEnter(hLock_);
    }
    ~StateLock() {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemLeave(hLock_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    RTS_HANDLE hLock_;
};

// The connection whose channel this is (state lock held); null for none.
Connection* ConnectionOfChannel(RTS_UI16 usHandle) {
    if (usHandle == kChannelOpening) return nullptr;
    for (Connection& c : g.connections) {
        if ((c.used || &c == &Shared()) && c.hChannel == usHandle) return &c;
    }
    return nullptr;
}

// The reply is left in the channel layer's buffer; the waiting request copies it out. A reply
// whose header announces more than arrived counts as failed.
RTS_RESULT OnMessage(RTS_HANDLE, RTS_UI16 usHandle, RTS_UI8* pData, RTS_UI32 ulSize) {
    RTS_UI64 ullWhole = 0;
    if (pData != nullptr && ulSize >= SERVICE_HEADER_SIZE) {
        ullWhole = 4ull + byteorder::Le16(pData + 2) + byteorder::Le32(pData + 12);
    }
    {
        StateLock lock;
        Connection* c = ConnectionOfChannel(usHandle);
        if (c == nullptr) return ERR_OK;
        const bool whole = ullWhole >= SERVICE_HEADER_SIZE && ullWhole <= ulSize;
        c->pReply = whole ? pData : nullptr;
        c->ulReplySize = whole ? static_cast<RTS_UI32>(ullWhole) : 0;
        c->resultError = whole ? ERR_OK : ERR_PARAMETER;
        c->bReplied.store(1);
    }
    if (g.hReplyEvent != RTS_INVALID_HANDLE) SysEventSet(g.hReplyEvent);
    return ERR_OK;
}

RTS_RESULT OnChannelError(RTS_HANDLE, RTS_UI16 usHandle, RTS_RESULT error) {
    {
        StateLock lock;
        Connection* c = ConnectionOfChannel(usHandle);
        if (c == nullptr) return ERR_OK;
        c->resultError = error;
        c->bChannelError.store(1);
    }
    if (g.hReplyEvent != RTS_INVALID_HANDLE) SysEventSet(g.hReplyEvent);
    Trace(LOG_DEBUG, "Received channel error on channelhandle %u", static_cast<unsigned>(usHandle));
    return ERR_OK;
}

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(WEBVISU_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The value of the digits up to the first character that is not one; 0 without digits.
RTS_UI8 HexByte(const char* p, RTS_SIZE n) {
    RTS_UI32 value = 0;
    for (RTS_SIZE i = 0; i < n && HexDigit(p[i]) >= 0; ++i) value = value * 16 + static_cast<RTS_UI32>(HexDigit(p[i]));
    return static_cast<RTS_UI8>(value);
}

// The node to connect to: a forced address, else the runtime's own node, else (only when
// allowed) the browser's address text.
RTS_RESULT TargetAddress(const Connection& c, NodeAddr* pAddr) {
    char szForced[kAddressTextSize] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(szForced));
    if (SettgGetStringValue(WEBVISU_SETTINGS_SECTION, WEBVISU_KEY_FORCE_ADDRESS, szForced, &length, "", 0) != ERR_OK) {
        szForced[0] = '\0';
    }
    const bool forceLocalhost = ReadInt(WEBVISU_KEY_FORCE_LOCALHOST, 0) != 0;
    const char* pszText = c.szAddress;
    if (szForced[0] != '\0') {
        pszText = szForced;
        LogOfConnection(c, LOG_INFO, ERR_OK, 0, "Connecting address: %s", szForced);
    } else if (c.bLocalhost != 0 || forceLocalhost || g.settings.allowClientAddress == 0) {
        if (RouterCalculateNodeAddr(0, 0, nullptr, pAddr) == ERR_OK) {
            // Written for every page that connects: a page's line is rated by its address.
            LogOfConnection(c, LOG_INFO, ERR_OK, 0, "Localhost connection established ...");
            return ERR_OK;
        }
        if (g.settings.allowClientAddress == 0) return ERR_FAILED;
    }
    const RTS_RESULT result = ParseNodeAddress(pszText, pAddr);
    if (result != ERR_OK) {
        // A page can ask for any text again and again: its line is rated by the page's address, which
        // comes first, so that the text it asked for is never taken for the address it came from.
        char peer[kPeerTextSize];
        AddressText(c.ulPeerIp, peer);
        LogOfConnection(c, LOG_ERROR, result, kInfoAddressInvalid,
                        "A page of <address>%s</address> asked for the address <node>%s</node>, which is invalid", peer,
                        pszText);
    }
    return result;
}

// The channel is one of this runtime's own (NetClientOpenInProcessChannelFor): to the own node it
// never leaves the process, and a device that takes encrypted traffic only still serves it. It is
// opened for the page's browser address, by which the channel server shares the page channels out.
RTS_RESULT Connect(Connection& c) {
    NodeAddr address{};
    const RTS_RESULT result = TargetAddress(c, &address);
    if (result != ERR_OK) return result;
    PeerAddress peer{ADDRTYPE_ABSOLUTE, 0, address.ulLength, address.usWords};
    const RTS_UI32 ulBrowser = IsPage(c) ? ntohl(c.ulPeerIp) : 0;
    const RTS_RESULT opened = NetClientOpenInProcessChannelFor(peer, c.ulBufferSize, ulBrowser, &c.hOpen);
    if (opened == ERR_OK || opened == ERR_PENDING) ChannelBegins(c);
    return opened;
}

RTS_RESULT PollOpen(Connection& c) {
    RTS_UI16 usHandle = 0;
    RTS_UI32 ulBufferSize = 0, bFlag = 0;
    const RTS_RESULT result = NetClientOpenChannelResult(c.hOpen, &usHandle, &ulBufferSize, &bFlag);
    if (result != ERR_OK) return result;
    {
        StateLock lock;
        c.hChannel = usHandle;
    }
    c.ulBufferSize = ulBufferSize;
    c.iPeerFlag = static_cast<RTS_I32>(bFlag);
    // The time a page may hold its channel without a login counts from here: an open that took
    // long on a busy device leaves the page its time to log in.
    const RTS_UI32 now = SysTimeGetMs();
    c.ulChannelSinceMs = now != 0 ? now : 1;
    RTS_RESULT found = ERR_FAILED;
    auto* pItf = static_cast<NetClientAppInterface*>(s_object.QueryInterface(&s_object, ITFID_INetClientAppInterface, &found));
    return NetClientRegisterAppInterface(usHandle, pItf);
}

}  // namespace

void CloseChannel(Connection& c) {
    RTS_UI16 usHandle = kChannelOpening;
    {
        StateLock lock;
        usHandle = c.hChannel;
        c.hChannel = kChannelOpening;
    }
    ChannelEnds(c);
    if (usHandle != kChannelOpening) NetClientCloseChannel(usHandle);
}

void ChannelStep(Connection& c) {
    switch (c.state.load()) {
        case kStateInitialised:
            ApplyTransition(c, kStateInitialised, Connect(c));
            break;
        case kStateOpening: {
            const RTS_RESULT result = PollOpen(c);
            if (result != ERR_OK && result != ERR_PENDING) ChannelEnds(c);
            if (result == ERR_NETSERVER_NO_CHANNEL && IsPage(c)) {
                if (GiveChannelTo(c)) {
                    // A channel is free again: the page asks for it now, before the page that gave
                    // it up comes back and asks first (the two would swap it back and forth).
                    SetState(c, kStateInitialised);
                    ApplyTransition(c, kStateInitialised, Connect(c));
                    break;
                }
                // Every channel the pages may hold is taken: the page waits for one to free, as it
                // waits for a visualisation place. Nothing failed, and the page asks again and
                // again: information, counted per address.
                SetState(c, kStateError);
                LogOfConnection(c, LOG_INFO, result, kInfoOpenFailed,
                                "Web visualisation: every page channel is taken; a page waits (again in %d ms)",
                                static_cast<int>(g.settings.reconnectTimeMs));
                break;
            }
            ApplyTransition(c, kStateOpening, result);
            break;
        }
        case kStateError:
            LogOfConnection(c, LOG_INFO, ERR_OK, kInfoReconnect,
                            "We will try to do a new connection in <waittime>%d</waittime> ms",
                            static_cast<int>(g.settings.reconnectTimeMs));
            c.ulReconnectMs = SysTimeGetMs();
            c.bChannelError.store(0);
            c.resultError = ERR_OK;
            CloseChannel(c);
            SetState(c, kStateWaitReconnect);
            break;
        case kStateWaitReconnect: {
            const RTS_UI32 now = SysTimeGetMs();
            if (now < c.ulReconnectMs || now - c.ulReconnectMs > static_cast<RTS_UI32>(g.settings.reconnectTimeMs)) {
                SetState(c, kStateInitialised);
            }
            break;
        }
        default:
            break;
    }
}

RTS_RESULT ChannelSendAndWait(Connection& c) {
    if (c.bChannelError.load() != 0) {
        LogOfConnection(c, LOG_ERROR, c.resultError, 0, "Formerly received channel error.");
        SetState(c, kStateError);
        return c.resultError != ERR_OK ? c.resultError : ERR_FAILED;
    }
    if (g.hReplyEvent == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    // A reply that came after an earlier request gave up does not answer this one.
    c.bReplied.store(0);
    RTS_RESULT result = NetClientSend(c.hChannel, g.pRequest, g.ulRequestSize);
    if (result != ERR_OK) return result;
    const RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        // The event is shared by every connection's channel: each wake-up looks at this one's.
        SysEventWait(g.hReplyEvent, kWaitSliceMs);
        if (c.bReplied.load() != 0) {
            StateLock lock;
            return c.resultError;
        }
        if (c.bChannelError.load() != 0) {
            StateLock lock;
            return c.resultError != ERR_OK ? c.resultError : ERR_FAILED;
        }
        if (SysTimeGetMs() - start >= g.settings.replyTimeoutMs) {
            // The request's bytes go with this request: the channel must not send them later.
            CloseChannel(c);
            return ERR_TIMEOUT;
        }
    }
}

bool ChannelCloseIdle(Connection& c) {
    switch (c.state.load()) {
        case kStateOpening: {
            RTS_UI16 usHandle = 0;
            RTS_UI32 ulBufferSize = 0, bFlag = 0;
            if (NetClientOpenChannelResult(c.hOpen, &usHandle, &ulBufferSize, &bFlag) == ERR_OK) {
                NetClientCloseChannel(usHandle);
            }
            ChannelEnds(c);
            return true;
        }
        case kStateConnected:
            CloseChannel(c);
            return true;
        default:
            return false;
    }
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CWebServerHandlerV3) {
        RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
        return nullptr;
    }
    ++s_object.RefCount;
    RtsSetResult(pResult, ERR_OK);
    return &s_object;
}

RTS_RESULT ParseNodeAddress(const char* pszText, NodeAddr* pAddr) {
    if (pszText == nullptr || pszText[0] == '\0') return ERR_WEBVISU_ADDRESS;
    NodeAddr address{};
    for (const char* p = pszText;;) {
        const char* pDot = strchr(p, '.');
        const RTS_SIZE n = pDot != nullptr ? static_cast<RTS_SIZE>(pDot - p) : strlen(p);
        if (n == 0 || n > kPartChars || address.ulLength >= MAX_NODEADDR_LEN) return ERR_WEBVISU_ADDRESS;
        const RTS_SIZE high = n > 2 ? n - 2 : 0;
        const RTS_UI8 first = HexByte(p, high);
        const RTS_UI8 second = HexByte(p + high, n - high);
        address.usWords[address.ulLength++] = static_cast<RTS_UI16>(first << 8 | second);
        if (pDot == nullptr) break;
        p = pDot + 1;
    }
    *pAddr = address;
    return ERR_OK;
}

}  // namespace webvisu
