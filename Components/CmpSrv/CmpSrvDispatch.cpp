// Dispatching a request: header and session checks, the reply header, protocol handlers,
// the redundancy event, the group's handler or event, and the error reply.
#include "CmpSrvInternal.h"

#include "CmpByteOrder.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSecureChannelItf.h"

#include <new>
#include <vector>

namespace srv {

namespace {

// The smallest header a request may have: the fields up to ContentSize.
constexpr RTS_UI16 kMinHeaderSize = 12;
constexpr RTS_UI32 kMinRequestSize = 16;

using byteorder::Le16;
using byteorder::Le32;
using byteorder::PutLe16;
using byteorder::PutLe32;

// A request's header, read from the wire bytes.
struct Request {
    RTS_UI16 protocolId;
    RTS_UI16 headerSize;
    RTS_UI16 serviceGroup16;
    RTS_UI16 serviceId;
    RTS_UI32 sessionId;
    RTS_UI32 contentSize;
    RTS_UI32 serviceGroup;  // 16 or 32 bits, after HeaderSize
    DataUnit content;
};

// ERR_REQUEST_TRUNCATED unless the request holds its header and its content.
RTS_RESULT ParseRequest(const RTS_UI8* data, RTS_UI32 size, Request* r) {
    if (data == nullptr || size < kMinRequestSize) return ERR_REQUEST_TRUNCATED;
    r->protocolId = Le16(data);
    r->headerSize = Le16(data + 2);
    if (r->headerSize < kMinHeaderSize) return ERR_REQUEST_TRUNCATED;
    const RTS_UI32 contentStart = 4u + r->headerSize;
    r->contentSize = Le32(data + 12);
    if (size < contentStart || r->contentSize > size - contentStart) return ERR_REQUEST_TRUNCATED;
    r->serviceGroup16 = Le16(data + 4);
    r->serviceId = Le16(data + 6);
    r->sessionId = Le32(data + 8);
    r->serviceGroup = r->serviceGroup16;
    if (r->headerSize >= 16) r->serviceGroup |= static_cast<RTS_UI32>(Le16(data + 16)) << 16;
    r->content = DataUnit{const_cast<RTS_UI8*>(data) + contentStart, r->contentSize};
    return ERR_OK;
}

// The channel whose request this thread serves; requests may nest (a handler that calls the
// dispatcher directly), so each scope restores what was there before it. What other components
// hold for the request (ServerAtRequestEnd) is let go when its scope ends.
class Serving;
thread_local bool t_serving = false;
thread_local RTS_UI32 t_servedChannel = 0;
thread_local Serving* t_scope = nullptr;

class Serving {
public:
    explicit Serving(RTS_UI32 ulChannelId) : serving_(t_serving), channel_(t_servedChannel), outer_(t_scope) {
        t_serving = true;
        t_servedChannel = ulChannelId;
        t_scope = this;
    }
    ~Serving() {
        t_serving = serving_;
        t_servedChannel = channel_;
        t_scope = outer_;
        while (!atEnd_.empty()) {
            const AtEnd end = atEnd_.back();
            atEnd_.pop_back();
            end.pfRelease(end.pArg);
        }
    }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    // As many as the request takes: false only when no memory is left for one more.
    bool Add(PFSRVREQUESTEND pfRelease, void* pArg) {
        try {
            atEnd_.push_back(AtEnd{pfRelease, pArg});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    struct AtEnd {
        PFSRVREQUESTEND pfRelease;
        void* pArg;
    };
    bool serving_;
    RTS_UI32 channel_;
    Serving* outer_;
    std::vector<AtEnd> atEnd_;
};

// A session whose user must change the password first reaches only the device group (to log in
// and out) and the user management (to change it); every other group is answered with the user
// manager's access-error block. True when the request was answered so.
bool AnsweredAsRestricted(RTS_UI32 ulChannelId, const Request& r, DataUnit replyContent) {
    if (r.serviceGroup == SRVGROUP_DEVICE || r.serviceGroup == SRVGROUP_USERMGR) return false;
    BTagWriter writer;
    if (BTagWriterInit(&writer, replyContent.pData, replyContent.ulCount) != ERR_OK) return false;
    if (CheckSessionServices(r.sessionId, &writer) == ERR_OK) return false;
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) size = 0;
    ServerFinishRequest(ulChannelId, replyContent.pData, size);
    return true;
}

// The session that login bound to the channel, for every group but the device group.
bool SessionAccepted(RTS_UI32 ulChannelId, const Request& r) {
    if (r.serviceGroup == SRVGROUP_DEVICE) return true;
    RTS_UI32 channelSession = 0;
    if (ServerGetSessionId(ulChannelId, &channelSession) != ERR_OK) return false;
    return (r.sessionId & SRV_SESSION_FLAG) != 0 && r.sessionId == channelSession;
}

void WriteReplyHeader(RTS_UI8* reply, const Request& r) {
    PutLe16(reply + 0, r.protocolId);
    PutLe16(reply + 2, SERVICE_HEADER_SIZE_FIELD);
    PutLe16(reply + 4, static_cast<RTS_UI16>(r.serviceGroup16 | SRV_REPLY_GROUP_FLAG));
    PutLe16(reply + 6, r.serviceId);
    PutLe32(reply + 8, r.sessionId);
    PutLe32(reply + 12, 0);
    PutLe16(reply + 16, static_cast<RTS_UI16>(r.serviceGroup >> 16));
    PutLe16(reply + 18, 0);
}

// The error reply: one BTAG_RESULT tag with the code. Its size, 0 when it does not fit.
RTS_UI32 WriteErrorReply(DataUnit content, RTS_RESULT code) {
    BTagWriter writer;
    if (BTagWriterInit(&writer, content.pData, content.ulCount) != ERR_OK) return 0;
    const RTS_UI16 value = static_cast<RTS_UI16>(code);
    BTagWriterStartTag(&writer, BTAG_RESULT, BTAG_ALIGN_4_2, 0);
    BTagWriterAppendBlob(&writer, &value, sizeof(value));
    BTagWriterEndTag(&writer, BTAG_RESULT);
    RTS_UI32 size = 0;
    BTagWriterFinish(&writer, nullptr, &size);
    return size;
}

// Answers a failed request: plain requests get the error tag, others an empty reply.
void SendFailure(RTS_UI32 ulChannelId, const Request& r, DataUnit replyContent, RTS_RESULT code) {
    const RTS_UI32 size = r.protocolId == SRVPROT_PLAIN ? WriteErrorReply(replyContent, code) : 0;
    ServerFinishRequest(ulChannelId, replyContent.pData, size);
}

RTS_RESULT Outcome(RTS_RESULT result) { return result == ERR_NO_ACCESS ? ERR_NO_ACCESS : ERR_OK; }

RTS_RESULT CallEntry(const EntryRef& ref, RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit content,
                     DataUnit replyContent) {
    PassHandlerGate(ref);
    if (ref.pfHandler3 != nullptr) return ref.pfHandler3(0xFFFFFFFFu, ulChannelId, pHeader, content, replyContent);
    if (ref.pfHandler != nullptr) return ref.pfHandler(ulChannelId, pHeader, content, replyContent);
    return ERR_NO_SERVICE_GROUP;
}

// The group's event: the consumer writes the reply and a result into the parameter record.
RTS_RESULT DispatchToEvent(const EntryRef& ref, RTS_UI32 ulChannelId, const Request& r, ServiceHeader* pHeader,
                           DataUnit replyContent, RTS_UI32 bFirstCall) {
    ServiceEventParameter parameter{ulChannelId, pHeader, r.content, replyContent,
                                    bFirstCall ? ERR_SERVICE_NOT_SUPPORTED : ERR_PENDING};
    EventPost2(ref.hEvent, SRVEVTPARAMID_Service, SRVEVTPARAM_Service_VERSION, &parameter);
    ReleaseEntry(ref);
    const RTS_RESULT result = parameter.Result;
    if (result == ERR_CALL_AGAIN) return ERR_CALL_AGAIN;
    if (result == ERR_OK) {
        ServerFinishRequest(ulChannelId, parameter.Reply.pData, parameter.Reply.ulCount);
        return ERR_OK;
    }
    SendFailure(ulChannelId, r, replyContent, result);
    return Outcome(result);
}

// The redundancy event gets the whole request and reply buffers.
RTS_RESULT DispatchToRedundancy(RTS_UI32 ulChannelId, const Request& r, ServiceHeader* pHeader, DataUnit request,
                                DataUnit reply, DataUnit replyContent) {
    ServiceEventParameter parameter{ulChannelId, pHeader, request, reply, ERR_SERVICE_NOT_SUPPORTED};
    EventPost2(RedundancyEvent(), SRVEVTPARAMID_Service, SRVEVTPARAM_Service_VERSION, &parameter);
    const RTS_RESULT result = parameter.Result;
    // The consumer has sent or will send the reply itself.
    if (result == ERR_OK || result == ERR_PENDING) return ERR_OK;
    SendFailure(ulChannelId, r, replyContent, result);
    return Outcome(result);
}

}  // namespace

}  // namespace srv

using namespace srv;

RTS_RESULT ServerAppHandleRequest3(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply, RTS_UI32 bFirstCall) {
    Request r{};
    RTS_RESULT result = ParseRequest(request.pData, request.ulCount, &r);
    if (result != ERR_OK) return result;
    // The reply header needs its 20 bytes.
    if (reply.pData == nullptr || reply.ulCount < SERVICE_HEADER_SIZE) return ERR_PARAMETER;
    auto* pHeader = reinterpret_cast<ServiceHeader*>(request.pData);
    const DataUnit replyContent{reply.pData + SERVICE_HEADER_SIZE, reply.ulCount - SERVICE_HEADER_SIZE};
    PFServiceHandler protocolHandler = FindProtocolHandler(r.protocolId);
    const Serving serving(ulChannelId);

    if (bFirstCall) WriteReplyHeader(reply.pData, r);
    // Plain requests, and every request that goes on to a service group whatever its protocol
    // id, must carry the channel's session; a request delivered again is checked again.
    const bool toServiceGroup = protocolHandler == nullptr;
    if ((r.protocolId == SRVPROT_PLAIN || toServiceGroup) && !SessionAccepted(ulChannelId, r)) {
        SendFailure(ulChannelId, r, replyContent, ERR_NO_ACCESS);
        return ERR_NO_ACCESS;
    }
    if (toServiceGroup && AnsweredAsRestricted(ulChannelId, r, replyContent)) return ERR_OK;
    if (bFirstCall && RedundancyApplies(r.serviceGroup16, r.serviceId)) {
        return DispatchToRedundancy(ulChannelId, r, pHeader, request, reply, replyContent);
    }

    if (protocolHandler != nullptr) {
        result = bFirstCall ? protocolHandler(ulChannelId, pHeader, r.content, replyContent) : ERR_FAILED;
    } else {
        EntryRef ref = AcquireEntry(r.serviceGroup);
        if (!ref.found()) {
            result = ERR_NO_SERVICE_GROUP;
        } else if (ref.eventServed()) {
            return DispatchToEvent(ref, ulChannelId, r, pHeader, replyContent, bFirstCall);
        } else if (!bFirstCall) {
            ReleaseEntry(ref);
            result = ERR_SERVICE_NOT_SUPPORTED;
        } else {
            result = CallEntry(ref, ulChannelId, pHeader, r.content, replyContent);
            ReleaseEntry(ref);
        }
    }

    if (result != ERR_OK && result != ERR_PENDING) {
        SendFailure(ulChannelId, r, replyContent, result);
    }
    return Outcome(result);
}

RTS_RESULT ServerAppHandleRequest(RTS_UI32 ulChannelId, DataUnit request, DataUnit reply) {
    return ServerAppHandleRequest3(ulChannelId, request, reply, 1);
}

RTS_RESULT ServerAppHandleRequest2(RTS_UINTPTR /*ulIgnored*/, RTS_UI32 ulChannelId, DataUnit request, DataUnit reply) {
    return ServerAppHandleRequest3(ulChannelId, request, reply, 1);
}

RTS_RESULT ServerFinishRequest(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize) {
    DataUnit request{}, reply{};
    RTS_RESULT result = SecChServerGetRequest(ulChannelId, &request, &reply);
    if (result != ERR_OK) return result;
    if (reply.pData == nullptr || reply.ulCount < SERVICE_HEADER_SIZE) return ERR_FAILED;
    const RTS_UI32 headerBytes = 4u + Le16(reply.pData + 2);
    if (pContent != reply.pData + headerBytes) {
        LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_PARAMETER, 1,
               "Invalid content pointer in call to ServerFinishRequestSendData");
        return ERR_PARAMETER;
    }
    // Never send more than the reply buffer holds.
    if (headerBytes > reply.ulCount || ulContentSize > reply.ulCount - headerBytes) {
        LogAdd(STD_LOGGER, CMPID_CmpSrv, LOG_ERROR, ERR_BUFFERSIZE, 2,
               "Reply content of %u bytes does not fit the reply buffer of channel %u", ulContentSize, ulChannelId);
        return ERR_BUFFERSIZE;
    }
    PutLe32(reply.pData + 12, ulContentSize);
    return SecChServerFinishRequest(ulChannelId, reply.pData, headerBytes + ulContentSize);
}

RTS_RESULT ServerFinishRequestCopy(RTS_UI32 ulChannelId, const ServiceHeader* pRequestHeader, RTS_UI8* pBuffer,
                                   RTS_UI32 ulContentSize) {
    if (pRequestHeader == nullptr || pBuffer == nullptr || ulContentSize > 0xFFFFFFFFu - SERVICE_HEADER_SIZE) {
        return ERR_PARAMETER;
    }
    Request r{};
    r.protocolId = pRequestHeader->ProtocolId;
    r.serviceGroup16 = pRequestHeader->ServiceGroup;
    r.serviceId = pRequestHeader->ServiceId;
    r.sessionId = pRequestHeader->SessionId;
    r.serviceGroup = r.serviceGroup16;
    if (pRequestHeader->HeaderSize >= 16) r.serviceGroup |= static_cast<RTS_UI32>(pRequestHeader->ServiceGroupHigh) << 16;
    WriteReplyHeader(pBuffer, r);
    PutLe32(pBuffer + 12, ulContentSize);
    // Both ways below copy the bytes into the channel while they hold it: the plain channel's
    // slot, or the record of the secure channel that encrypts them into the slot.
    return SecChServerFinishRequest(ulChannelId, pBuffer, SERVICE_HEADER_SIZE + ulContentSize);
}

RTS_RESULT ServerHandleRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI32 ulRequestSize, DataUnit reply) {
    Request r{};
    RTS_RESULT result = ParseRequest(reinterpret_cast<RTS_UI8*>(pHeader), ulRequestSize, &r);
    if (result != ERR_OK) return result;
    if (reply.pData == nullptr || reply.ulCount < SERVICE_HEADER_SIZE) return ERR_PARAMETER;
    if (!SessionAccepted(ulChannelId, r)) return ERR_NO_ACCESS;
    if (r.serviceGroup != SRVGROUP_DEVICE && r.serviceGroup != SRVGROUP_USERMGR &&
        CheckSessionServices(r.sessionId, nullptr) != ERR_OK) {
        return ERR_NO_ACCESS;
    }
    const Serving serving(ulChannelId);
    EntryRef ref = AcquireEntry(r.serviceGroup);
    if (!ref.found()) return ERR_FAILED;
    // Groups served through events need the full dispatcher.
    if (ref.eventServed()) {
        ReleaseEntry(ref);
        return ERR_NOT_SUPPORTED;
    }
    const DataUnit replyContent{reply.pData + SERVICE_HEADER_SIZE, reply.ulCount - SERVICE_HEADER_SIZE};
    result = CallEntry(ref, ulChannelId, pHeader, r.content, replyContent);
    ReleaseEntry(ref);
    return result;
}

RTS_RESULT ServerAtRequestEnd(PFSRVREQUESTEND pfRelease, void* pArg) {
    if (pfRelease == nullptr) return ERR_PARAMETER;
    if (srv::t_scope == nullptr) return ERR_NO_OBJECT;
    return srv::t_scope->Add(pfRelease, pArg) ? ERR_OK : ERR_NO_BUFFER;
}

RTS_RESULT ServerGetCurrentChannel(RTS_UI32* pulChannelId) {
    if (pulChannelId == nullptr) return ERR_PARAMETER;
    if (!srv::t_serving) return ERR_NO_OBJECT;
    *pulChannelId = srv::t_servedChannel;
    return ERR_OK;
}
