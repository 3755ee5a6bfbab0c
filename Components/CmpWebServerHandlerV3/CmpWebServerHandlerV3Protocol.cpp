// One POST to "/WebVisuV3": the request's form and kind, the open-connection text, the services
// of direct mode with their checks, and the reply in the request's form. Every failure answers
// a 200 without content; the log says why.
#include "CmpWebServerHandlerV3Internal.h"

#include "CmpBinTagUtilItf.h"
#include "CmpByteOrder.h"
#include "CmpSrvItf.h"
#include "CmpVisuServerItf.h"
#include "CmpWebServerItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTimeItf.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace webvisu {

namespace {

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

constexpr RTS_UI16 kServiceLogin = 2;
constexpr RTS_UI16 kReplyBit = 0x80;
// The device group's login reply: a parent tag with the result and the session it grants.
constexpr RTS_UI32 kTagLoginReply = 0x82;
constexpr RTS_UI32 kTagLoginResult = 0x20;
constexpr RTS_UI32 kTagLoginSession = 0x21;

// Holds the request lock for a scope.
class RequestLock {
public:
    RequestLock() : hLock_(g.hRequestLock) {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemEnter(hLock_);
    }
    ~RequestLock() {
        if (hLock_ != RTS_INVALID_HANDLE) SysSemLeave(hLock_);
    }
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

private:
    RTS_HANDLE hLock_;
};

// --- the request's form ------------------------------------------------------------------------

struct Message {
    RTS_I32 kind = -1;  // without the encoded flag; -1: none that is served
    bool encoded = false;
    PageToken token;  // the page's; none when it names none
    RTS_UI8* pPayload = nullptr;
    RTS_UI32 ulPayload = 0;
    bool complete = false;  // the body holds the whole header of its form
};

RTS_UI8 LetterPair(RTS_UI8 first, RTS_UI8 second) {
    return static_cast<RTS_UI8>((first - 'A') * 16 + (second - 'A'));
}

// Reads the kind and decodes an encoded payload in place, into the first half of the letters.
Message ReadMessage(RTS_UI8* pContent, RTS_UI32 ulLength) {
    Message m;
    if (static_cast<RTS_I8>(pContent[0]) < 'A') {
        m.kind = static_cast<RTS_I8>(pContent[0]);
        m.complete = ulLength >= static_cast<RTS_UI32>(WEBVISU_RAW_HEADER);
        if (m.complete) {
            m.pPayload = pContent + WEBVISU_RAW_HEADER;
            m.ulPayload = ulLength - WEBVISU_RAW_HEADER;
        }
        return m;
    }
    m.encoded = true;
    if (ulLength < 2) return m;
    m.kind = (static_cast<RTS_I32>(pContent[0]) - 'A') * 16 + (static_cast<RTS_I32>(pContent[1]) - 'A');
    m.complete = ulLength >= static_cast<RTS_UI32>(WEBVISU_ENCODED_HEADER);
    if (!m.complete) return m;
    // An odd last letter is dropped.
    m.ulPayload = (ulLength - WEBVISU_ENCODED_HEADER) / 2;
    m.pPayload = pContent;
    const RTS_UI8* pLetters = pContent + WEBVISU_ENCODED_HEADER;
    for (RTS_UI32 i = 0; i < m.ulPayload; ++i) m.pPayload[i] = LetterPair(pLetters[2 * i], pLetters[2 * i + 1]);
    return m;
}

// --- responses ---------------------------------------------------------------------------------

void ClearResponse(WebServerRequest* pRequest) {
    if (pRequest->pResponse != nullptr) WebServerFreeDynamicMem(pRequest->pResponse);
    pRequest->pResponse = nullptr;
    pRequest->iResponseLength = 0;
    pRequest->ulResponsePresent = 0;
}

void SetResponse(WebServerRequest* pRequest, const void* pData, RTS_UI32 ulSize) {
    char* pMemory = static_cast<char*>(WebServerGetDynamicMem(ulSize));
    if (pMemory == nullptr) {
        Trace(LOG_ERROR, "Handle V3 request: Couldn't get memory for response.");
        return;
    }
    memcpy(pMemory, pData, ulSize);
    ClearResponse(pRequest);
    pRequest->pResponse = pMemory;
    pRequest->iResponseLength = static_cast<RTS_I32>(ulSize);
    pRequest->ulResponsePresent = 1;
}

// Every byte as two letters 'A' + nibble; without memory the response stays as it is.
void EncodeResponse(WebServerRequest* pRequest) {
    const RTS_UI32 ulSize = static_cast<RTS_UI32>(pRequest->iResponseLength);
    char* pLetters = static_cast<char*>(WebServerGetDynamicMem(2 * ulSize));
    if (pLetters == nullptr) {
        Trace(LOG_ERROR,
              "Handle V3 request: WEB_CLIENT_STRINGENCODED ERR_FAILED. Couldn't get memory for response.");
        return;
    }
    const auto* pBytes = reinterpret_cast<const RTS_UI8*>(pRequest->pResponse);
    for (RTS_UI32 i = 0; i < ulSize; ++i) {
        pLetters[2 * i] = static_cast<char>('A' + (pBytes[i] >> 4));
        pLetters[2 * i + 1] = static_cast<char>('A' + (pBytes[i] & 15));
    }
    WebServerFreeDynamicMem(pRequest->pResponse);
    pRequest->pResponse = pLetters;
    pRequest->iResponseLength = static_cast<RTS_I32>(2 * ulSize);
}

void SetTextResponse(WebServerRequest* pRequest, const char* pszText) {
    SetResponse(pRequest, pszText, static_cast<RTS_UI32>(strlen(pszText)) + 1);
}

// --- opening the connection ----------------------------------------------------------------------

struct OpenRequest {
    char szAddress[kAddressTextSize] = {};
    RTS_UI32 ulBufferSize = 0;
    bool localhost = false;
};

RTS_UI32 ClampBufferSize(RTS_UI64 ullSize) {
    if (ullSize < WEBVISU_MIN_BUFFER) return WEBVISU_MIN_BUFFER;
    if (ullSize > WEBVISU_MAX_BUFFER) return WEBVISU_MAX_BUFFER;
    return static_cast<RTS_UI32>(ullSize);
}

// "|address|buffer size|localhost|": the second '|' is required, the rest may end early.
bool ParseOpenRequest(const RTS_UI8* pText, RTS_UI32 ulLength, OpenRequest* pOpen) {
    if (ulLength == 0 || pText[0] != '|') return false;
    const auto* pEnd = pText + ulLength;
    const auto* pAddressEnd = static_cast<const RTS_UI8*>(memchr(pText + 1, '|', ulLength - 1));
    if (pAddressEnd == nullptr) return false;
    const RTS_SIZE addressLength = static_cast<RTS_SIZE>(pAddressEnd - (pText + 1));
    const RTS_SIZE copied = addressLength < sizeof(pOpen->szAddress) - 1 ? addressLength : sizeof(pOpen->szAddress) - 1;
    memcpy(pOpen->szAddress, pText + 1, copied);
    pOpen->szAddress[copied] = '\0';

    RTS_UI64 ullSize = 0;
    const RTS_UI8* p = pAddressEnd + 1;
    for (; p < pEnd && *p >= '0' && *p <= '9'; ++p) {
        if (ullSize <= WEBVISU_MAX_BUFFER) ullSize = ullSize * 10 + static_cast<RTS_UI64>(*p - '0');
    }
    pOpen->ulBufferSize = ClampBufferSize(ullSize);
    while (p < pEnd && *p != '|') ++p;
    if (p < pEnd && p + 1 < pEnd) {
        const RTS_UI8* pField = p + 1;
        pOpen->localhost = pEnd - pField >= 4 && memcmp(pField, "true", 4) == 0;
    }
    return true;
}

// Direct mode's communication buffer, which every connection's replies pass in turn (only
// "WebServerTask" runs the handler): as large as the largest buffer a connection asked for.
bool ReserveBuffer(RTS_UI32 ulBufferSize) {
    if (g.pBuffer != nullptr && g.ulBufferCapacity >= ulBufferSize) return true;
    auto* pBuffer = static_cast<RTS_UI8*>(SysMemAllocData(kOwner, ulBufferSize, nullptr));
    if (pBuffer == nullptr) return false;
    if (g.pBuffer != nullptr) SysMemFreeData(kOwner, g.pBuffer);
    g.pBuffer = pBuffer;
    g.ulBufferCapacity = ulBufferSize;
    return true;
}

// The communication buffer of direct mode; channel mode gets its buffer with the channel. A
// failure leaves nothing behind and state 0, so that an open request after the reconnect time
// tries again.
RTS_RESULT CreateConnection(Connection& c, RTS_UI32 ulBufferSize) {
    if (c.state.load() != kStateNotInitialised) return ERR_FAILED;
    if (g.settings.callDirectly == 0) {
        c.hChannel = kChannelOpening;
        c.ulBufferSize = ulBufferSize;
        return ERR_OK;
    }
    if (!ReserveBuffer(ulBufferSize)) {
        Log(LOG_ERROR, ERR_NO_MEMORY, kInfoBufferFailed, "Dynamically allocating the communication buffer failed.");
        return ERR_NO_MEMORY;
    }
    c.ulBufferSize = ulBufferSize;
    c.hChannel = 0;
    return ERR_OK;
}

bool ReconnectTimePassed() {
    const RTS_UI32 now = SysTimeGetMs();
    return now < g.ulFailedCreationMs || now - g.ulFailedCreationMs > static_cast<RTS_UI32>(g.settings.reconnectTimeMs);
}

void SendOpenReply(WebServerRequest* pRequest, Connection& c) {
    if (g.settings.callDirectly != 0) c.iPeerFlag = 0;
    char text[WEBVISU_TEXT_REPLY_SIZE];
    snprintf(text, sizeof(text), "|%u|%d|%u|%s|%s|", static_cast<unsigned>(c.ulBufferSize),
             static_cast<int>(c.iPeerFlag), static_cast<unsigned>(g.ulOpenReplies), "false",
             (pRequest->ulFlags & WEBSERVER_REQ_HANDLED) != 0 ? "true" : "false");
    ++g.ulOpenReplies;
    SetTextResponse(pRequest, text);
}

void OpenConnection(WebServerConnection* pWeb, WebServerRequest* pRequest, const Message& m) {
    Trace(LOG_ERROR, "Handle V3 request: WEB_CLIENT_OPENCONNECTION");
    // Channel mode opens a channel for a page of its own; a request that names none gets none.
    if (!m.token.Named() && g.settings.callDirectly == 0) {
        LogRefused(nullptr, "Web visualisation: open request refused (no page token)");
        return;
    }
    Connection* pConnection = ConnectionOf(m.token, pWeb->ulPeerIp, false);
    if (pConnection != nullptr && pConnection->state.load() == kStateConnected) {
        SendOpenReply(pRequest, *pConnection);
        return;
    }
    OpenRequest open;
    if (!m.complete || !ParseOpenRequest(m.pPayload, m.ulPayload, &open)) {
        LogRefused(nullptr, "Web visualisation: open request refused (malformed text)");
        return;
    }
    // A page's first open request makes its connection.
    if (pConnection == nullptr) pConnection = ConnectionOf(m.token, pWeb->ulPeerIp, true);
    if (pConnection == nullptr) return;
    Connection& c = *pConnection;
    // Direct mode always serves the runtime's own node; channel mode uses the address only
    // where the settings allow it.
    if (open.localhost) c.bLocalhost = 1;
    memcpy(c.szAddress, open.szAddress, sizeof(c.szAddress));
    if (c.state.load() == kStateNotInitialised) {
        const bool shared = !IsPage(c);
        if (shared && g.creationFailed && !ReconnectTimePassed()) return;
        const RTS_RESULT result = CreateConnection(c, open.ulBufferSize);
        if (shared) g.creationFailed = result != ERR_OK;
        if (result != ERR_OK) {
            g.ulFailedCreationMs = SysTimeGetMs();
            return;
        }
        ApplyTransition(c, kStateNotInitialised, result);
    }
    if (g.settings.callDirectly == 0) {
        if (c.state.load() == kStateInitialised) {
            // The page waits (its next open request asks again) while another page of its address
            // holds a channel without a login.
            if (IsPage(c) && !MayOpenChannel(c)) return;
            // Each new channel asks for the size of the open request that starts it.
            c.ulBufferSize = open.ulBufferSize;
        }
        ChannelStep(c);
    } else {
        // Direct mode: from initialised, opening and also from the error state (after a failed
        // service) the connection is up again at once.
        const RTS_I32 state = c.state.load();
        if (state == kStateInitialised || state == kStateOpening || state == kStateError) SetState(c, kStateConnected);
    }
    if (c.state.load() == kStateConnected) SendOpenReply(pRequest, c);
}

// --- running a service ---------------------------------------------------------------------------

RTS_RESULT CheckService(RTS_UI16 usGroup, RTS_UI16 usService) {
    switch (usGroup) {
        case SRVGROUP_DEVICE:
            return usService == kServiceLogin ? ERR_OK : ERR_SERVICE_NOT_SUPPORTED;
        case SRVGROUP_VISU:
            return usService >= SRV_VISU_REGISTERCLIENT && usService <= SRV_VISU_POSTEVENT ? ERR_OK
                                                                                            : ERR_SERVICE_NOT_SUPPORTED;
        case SRVGROUP_FILE:
            if (g.settings.allowFileTransfer == 0) return ERR_NO_SERVICE_GROUP;
            switch (usService) {
                case 1: case 2: case 4: case 5: case 7: case 8: case 9:
                    return ERR_OK;
                default:
                    return ERR_SERVICE_NOT_SUPPORTED;
            }
        default:
            return ERR_NO_SERVICE_GROUP;
    }
}

// Each reason is a cause of its own in the log's repeat counting (its text is part of the line's
// form); only the value varies. The reasons are literals of this file.
void Refuse(const char* pszWhy, RTS_UI32 ulValue) {
    char format[160];
    snprintf(format, sizeof(format), "Web visualisation: service request refused (%s: %%u)", pszWhy);
    LogRefused(pszWhy, format, static_cast<unsigned>(ulValue));
}

// The session that a device login's reply grants (tag 0x82 with result 0 and the session id);
// 0 for a refused login or a reply without one.
RTS_UI32 GrantedSession(const RTS_UI8* pReply, RTS_UI32 ulSize) {
    if (pReply == nullptr || ulSize < SERVICE_HEADER_SIZE) return 0;
    const RTS_UI32 ulHeader = static_cast<RTS_UI32>(Le16(pReply + 2)) + 4;
    const RTS_UI32 ulContent = Le32(pReply + 12);
    if (ulHeader > ulSize || ulContent > ulSize - ulHeader) return 0;
    BTagReader reader;
    if (BTagReaderInit(&reader, const_cast<RTS_UI8*>(pReply) + ulHeader, ulContent) != ERR_OK) return 0;
    RTS_UI32 parent = 0, id = 0, size = 0, session = 0;
    bool accepted = false;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_UI8* p = BTagReaderGetFirstTag(&reader, &parent, &id, &size, &result); p != nullptr;
         p = BTagReaderGetNextTag(&reader, &parent, &id, &size, &result)) {
        if (parent != kTagLoginReply) continue;
        if (id == kTagLoginResult && size >= 2) accepted = Le16(p) == 0;
        if (id == kTagLoginSession && size >= 4) session = Le32(p);
    }
    return accepted ? session : 0;
}

// Runs g.pRequest/g.ulRequestSize and leaves the reply in the connection's pReply/ulReplySize.
// ERR_PARAMETER for a request refused before it ran (the state stays); a service that failed
// enters the error state.
RTS_RESULT SyncSendService(Connection& c, ServiceHeader* pHeader) {
    const RTS_UI8* pRequest = g.pRequest;
    const RTS_UI32 ulSize = g.ulRequestSize;
    if (ulSize < SERVICE_HEADER_SIZE) {
        Refuse("shorter than its header", ulSize);
        return ERR_PARAMETER;
    }
    ServiceHeader& header = *pHeader;
    header.ProtocolId = Le16(pRequest);
    header.HeaderSize = Le16(pRequest + 2);
    header.ServiceGroup = Le16(pRequest + 4);
    header.ServiceId = Le16(pRequest + 6);
    header.SessionId = Le32(pRequest + 8);
    header.ContentSize = Le32(pRequest + 12);
    header.ServiceGroupHigh = Le16(pRequest + 16);
    header.Reserved = Le16(pRequest + 18);

    const RTS_RESULT check = CheckService(header.ServiceGroup, header.ServiceId);
    if (check != ERR_OK) {
        Log(LOG_ERROR, check, kInfoCheckService, "CheckService failed.");
        return check;
    }
    // A request that names no page has no owner of its own: shared, it would reach the clients of
    // every other such request. Only direct mode's fixed login, which reaches nothing, is answered.
    if (!IsPage(c) && !(g.settings.callDirectly != 0 && header.ServiceGroup == SRVGROUP_DEVICE)) {
        Refuse("no page token", header.ServiceGroup << 16 | header.ServiceId);
        return ERR_PARAMETER;
    }
    // A page that logged in is served only with its own session: sent on, another session (a
    // request that names the page's token without being the page) would end the page's channel
    // at the service server, and a second login its session.
    if (g.settings.callDirectly == 0 && IsPage(c) && c.ulSession != 0 && header.SessionId != c.ulSession) {
        Refuse("another session than the page's login", header.ServiceGroup << 16 | header.ServiceId);
        return ERR_PARAMETER;
    }
    const RTS_UI32 ulHeader = static_cast<RTS_UI32>(header.HeaderSize) + 4;
    if (ulHeader < SERVICE_HEADER_SIZE || ulHeader > ulSize) {
        Refuse("header size", header.HeaderSize);
        return ERR_PARAMETER;
    }
    if (ulHeader + WEBVISU_MIN_REPLY_ROOM > c.ulBufferSize) {
        Refuse("header beyond the buffer", header.HeaderSize);
        return ERR_PARAMETER;
    }
    if (header.ContentSize > ulSize - ulHeader) {
        Refuse("content beyond the request", header.ContentSize);
        return ERR_PARAMETER;
    }

    RTS_RESULT result = ERR_FAILED;
    if (g.settings.callDirectly == 0) {
        result = ChannelSendAndWait(c);
        if (result == ERR_OK && IsPage(c) && header.ServiceGroup == SRVGROUP_DEVICE && header.ServiceId == kServiceLogin &&
            c.ulSession == 0) {
            c.ulSession = GrantedSession(c.pReply, c.ulReplySize);
        }
    } else if (header.ServiceGroup == SRVGROUP_VISU) {
        DataUnit reply{g.pBuffer + ulHeader, c.ulBufferSize - ulHeader};
        // The reply goes into the communication buffer, apart from the request's body. Each page
        // is a caller of its own: it reaches only the clients it registered.
        result = HandleVisuService2(c.owner, ntohl(c.ulPeerIp), &header, const_cast<RTS_UI8*>(pRequest) + ulHeader,
                                    ulSize - ulHeader, &reply);
        if (result == ERR_OK) {
            const RTS_UI32 ulContent = reply.ulCount <= c.ulBufferSize - ulHeader ? reply.ulCount : 0;
            memcpy(g.pBuffer, pRequest, ulHeader);
            PutLe32(g.pBuffer + 12, ulContent);
            PutLe16(g.pBuffer + 4, static_cast<RTS_UI16>(header.ServiceGroup | kReplyBit));
            c.pReply = g.pBuffer;
            c.ulReplySize = ulHeader + ulContent;
        }
    } else if (header.ServiceGroup == SRVGROUP_DEVICE && header.ServiceId == kServiceLogin) {
        RTS_UI8* p = g.pBuffer;
        PutLe16(p, SRVPROT_PLAIN);
        PutLe16(p + 2, SERVICE_HEADER_SIZE_FIELD);
        PutLe16(p + 4, static_cast<RTS_UI16>(SRVGROUP_DEVICE | kReplyBit));
        PutLe16(p + 6, kServiceLogin);
        PutLe32(p + 8, WEBVISU_SESSION_ID);
        PutLe32(p + 12, WEBVISU_LOGIN_CONTENT_SIZE);
        PutLe32(p + 16, 0);
        memcpy(p + SERVICE_HEADER_SIZE, WEBVISU_LOGIN_CONTENT, WEBVISU_LOGIN_CONTENT_SIZE);
        c.pReply = p;
        c.ulReplySize = WEBVISU_LOGIN_REPLY_SIZE;
        result = ERR_OK;
    }
    if (result != ERR_OK) {
        LogOfConnection(c, LOG_ERROR, result, kInfoSendFailed, "SyncSendService failed");
        SetState(c, kStateError);
    }
    return result;
}

static_assert(SERVICE_HEADER_SIZE + WEBVISU_LOGIN_CONTENT_SIZE == WEBVISU_LOGIN_REPLY_SIZE);
static_assert(WEBVISU_LOGIN_REPLY_SIZE <= WEBVISU_MIN_BUFFER);

void RunService(WebServerConnection* pWeb, WebServerRequest* pRequest, const Message& m) {
    Trace(LOG_ERROR, "Handle V3 request: WEB_CLIENT_RUN_SERVICE");
    Connection* pConnection = ConnectionOf(m.token, pWeb->ulPeerIp, false);
    if (pConnection == nullptr || pConnection->state.load() != kStateConnected) return;
    Connection& c = *pConnection;
    if (!m.complete) {
        Refuse("body shorter than its form's header", 0);
        return;
    }
    g.pRequest = m.pPayload;
    g.ulRequestSize = m.ulPayload;
    ServiceHeader header{};
    const RTS_RESULT result = SyncSendService(c, &header);
    g.pRequest = nullptr;
    g.ulRequestSize = 0;
    if (result != ERR_OK) {
        Trace(LOG_ERROR, "Handle V3 request: WEB_CLIENT_RUN_SERVICE ERR_FAILED");
        return;
    }
    SetResponse(pRequest, c.pReply, c.ulReplySize);
    if (pRequest->ulResponsePresent != 0) Trace(LOG_ERROR, "Handle V3 request: WEB_CLIENT_RUN_SERVICE ERR_OK");
    // A page says goodbye by removing its client: its connection, with its channel and its
    // login, has served it.
    if (IsPage(c) && header.ServiceGroup == SRVGROUP_VISU && header.ServiceId == SRV_VISU_REMOVECLIENT) {
        EndPageConnection(c);
    }
}

void SendAddress(WebServerConnection* pConnection, WebServerRequest* pRequest) {
    char text[WEBVISU_TEXT_REPLY_SIZE];
    snprintf(text, sizeof(text), "IPv4:%s|", pConnection->szPeerAddress);
    SetTextResponse(pRequest, text);
}

}  // namespace

void ApplyTransition(Connection& c, RTS_I32 fromState, RTS_RESULT result) {
    if (result == ERR_OK || result == ERR_PENDING) {
        if (fromState == kStateNotInitialised) {
            SetState(c, kStateInitialised);
        } else {
            SetState(c, result == ERR_OK ? kStateConnected : kStateOpening);
        }
        return;
    }
    SetState(c, kStateError);
    switch (fromState) {
        case kStateNotInitialised:
            LogOfConnection(c, LOG_ERROR, result, kInfoInitFailed, "Initializing the webserver instance failed.");
            break;
        case kStateInitialised:
            LogOfConnection(c, LOG_ERROR, result, kInfoConnectFailed, "Starting to connect to the visu server failed.");
            break;
        default:
            LogOfConnection(c, LOG_ERROR, result, kInfoOpenFailed, "Opening the communication channel failed.");
            break;
    }
}

namespace {

std::atomic<webvisu::testing::PFIdleCheckHook> s_idleCheckHook{nullptr};

RTS_UI32 Since(const Connection& c, RTS_UI32 now) { return now - c.ulLastRequestMs.load(); }

// A request came since the last close, and none for longer than CloseChannelTimeMs.
bool IdleTooLong(const Connection& c) {
    if ((!c.used && IsPage(c)) || c.ulLastRequestMs.load() == 0) return false;
    return Since(c, SysTimeGetMs()) > static_cast<RTS_UI32>(g.settings.closeChannelTimeMs.load());
}

bool AnyIdleTooLong() {
    for (const Connection& c : g.connections) {
        if (IdleTooLong(c)) return true;
    }
    return false;
}

}  // namespace

namespace testing {
void SetIdleCheckHook(PFIdleCheckHook pfHook) { s_idleCheckHook = pfHook; }
}  // namespace testing

void SetState(Connection& c, RTS_I32 state) {
    const RTS_HANDLE hLock = g.hStateLock;
    if (hLock != RTS_INVALID_HANDLE) SysSemEnter(hLock);
    c.state.store(state);
    if (hLock != RTS_INVALID_HANDLE) SysSemLeave(hLock);
}

void CloseGonePages() {
    if (!g.ready || g.settings.callDirectly != 0 || !AnySilentPageChannel()) return;
    RequestLock lock;
    EndSilentPageChannels();
}

void CloseIdleConnection() {
    if (!g.ready || !AnyIdleTooLong()) return;
    const webvisu::testing::PFIdleCheckHook hook = s_idleCheckHook.load();
    if (hook != nullptr) hook();
    RequestLock lock;
    const bool direct = g.settings.callDirectly != 0;
    for (Connection& c : g.connections) {
        // A request may have been served while this check waited for the lock: its connection stays.
        if (!IdleTooLong(c)) continue;
        if (IsPage(c)) {
            EndPageConnection(c);
        } else if (direct) {
            // Direct mode keeps the shared connection: its clients go, again at every check until
            // a request comes.
            if (c.state.load() == kStateConnected) RemoveClientsAndContinuationInfo(c.owner);
            continue;
        } else if (!ChannelCloseIdle(c)) {
            continue;
        }
        if (direct) continue;
        Log(LOG_INFO, ERR_OK, 0, "Channel closed because unused for %d s",
            static_cast<int>(g.settings.closeChannelTimeMs.load() / 1000));
        if (!IsPage(c)) {
            SetState(c, kStateInitialised);
            c.ulLastRequestMs.store(0);
        }
    }
}

void FreeConnection() {
    // At exit the components behind the connections have gone before: nothing is closed.
    for (Connection& c : g.connections) Forget(c);
    if (g.pBuffer != nullptr) SysMemFreeData(kOwner, g.pBuffer);
    g.pBuffer = nullptr;
    g.ulBufferCapacity = 0;
}

}  // namespace webvisu

using namespace webvisu;

RTS_RESULT WebServerHandlerV3(WebServerConnection* pConnection, WebServerRequest* pRequest) {
    if (pConnection == nullptr || pRequest == nullptr || !g.ready) return ERR_OK;
    RequestLock lock;
    Trace(LOG_INFO, "WebServer V3 request");
    if ((pRequest->ulFlags & WEBSERVER_REQ_POST) == 0) return ERR_OK;
    ClearResponse(pRequest);
    RTS_I32 iLength = pRequest->iContentLength;
    if (pRequest->pContent == nullptr || pRequest->iHeld < iLength) iLength = pRequest->pContent != nullptr ? pRequest->iHeld : 0;
    Message m = iLength > 0 ? ReadMessage(reinterpret_cast<RTS_UI8*>(pRequest->pContent), static_cast<RTS_UI32>(iLength))
                            : Message{};
    if (!ReadPageToken(pRequest->szQuery, &m.token)) {
        LogRefused(nullptr, "Web visualisation: request refused (its page token is not 32 hexadecimal digits)");
        return ERR_OK;
    }
    // Every request keeps the connection it names from the idle close (a page's, once it has one),
    // from its start and again from its end: a page whose request waited long for its reply has
    // not gone.
    auto seen = [&] {
        if (Connection* c = ConnectionOf(m.token, pConnection->ulPeerIp, false)) {
            const RTS_UI32 now = SysTimeGetMs();
            c->ulLastRequestMs.store(now != 0 ? now : 1);
        }
    };
    seen();
    Trace(LOG_ERROR, "Handle V3 request: Request length %d", static_cast<int>(iLength));
    if (iLength <= 0) return ERR_OK;

    switch (m.kind) {
        case WEB_CLIENT_GETADDRESS:
            SendAddress(pConnection, pRequest);
            break;
        case WEB_CLIENT_OPENCONNECTION:
            OpenConnection(pConnection, pRequest, m);
            break;
        case WEB_CLIENT_RUN_SERVICE:
            RunService(pConnection, pRequest, m);
            break;
        case WEB_CLIENT_PROBE:
            SetResponse(pRequest, WEBVISU_PROBE_ANSWER, sizeof(WEBVISU_PROBE_ANSWER));
            break;
        default:
            if (m.kind == -1 && m.encoded) {
                LogRefused(nullptr, "Web visualisation: request refused (no kind)");
            }
            break;
    }
    seen();
    if (m.encoded && pRequest->ulResponsePresent != 0 && pRequest->iResponseLength > 0) EncodeResponse(pRequest);
    if (pRequest->ulResponsePresent == 0) pRequest->iResponseLength = 0;
    return ERR_OK;
}
