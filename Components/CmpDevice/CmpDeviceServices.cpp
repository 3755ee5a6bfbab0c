// The service handler of the device group, the session rules and access checks it shares
// with every service, and the services logout, reset origin, echo, operation mode, session
// request and node name.
#include "CmpDeviceInternal.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"

#include <cstring>

namespace dev {

namespace {

constexpr RTS_UI16 kResetKindOrigin = 3;     // every application back to the device origin
constexpr const char* kAdministrators = "Administrator";

RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }

// The header's SessionId must carry bit 31 and be the channel's session.
bool SessionValid(const ServiceCall& call) {
    RTS_UI32 channelSession = 0;
    if (ServerGetSessionId(call.channel, &channelSession) != ERR_OK) return false;
    return (call.sessionId & SRV_SESSION_FLAG) != 0 && call.sessionId == channelSession;
}

// The first data tag with this id (any parent); false when the request has none.
bool FindTag(const ServiceCall& call, RTS_UI32 ulTagId, RTS_UI8** ppData, RTS_UI32* pulSize) {
    bool found = false;
    ForEachTag(call, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* data, RTS_UI32 size) {
        if (found || id != ulTagId) return;
        found = true;
        *ppData = data;
        *pulSize = size;
    });
    return found;
}

RTS_UI32 TagU32(const ServiceCall& call, RTS_UI32 ulTagId, RTS_UI32 fallback) {
    RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
    return FindTag(call, ulTagId, &data, &size) ? ContentU32(data, size, fallback) : fallback;
}

// The latest user notification first in the reply (nothing when the loggers hold none).
void AddUserNotification(ServiceCall& call) {
    DataUnit reply = call.reply;
    SrvGetUserNotificationService(&call.writer, &reply);
}

}  // namespace

void PutLe16(RTS_UI8* p, RTS_UI16 value) {
    p[0] = static_cast<RTS_UI8>(value);
    p[1] = static_cast<RTS_UI8>(value >> 8);
}

void PutLe32(RTS_UI8* p, RTS_UI32 value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}

RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 value) {
    RTS_UI8 bytes[2];
    PutLe16(bytes, value);
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteU32Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 value) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, value);
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

RTS_RESULT ApplySessionRule(const ServiceCall& call, RTS_UI32* pSessionId) {
    RTS_UI32 channelSession = 0;
    if (ServerGetSessionId(call.channel, &channelSession) != ERR_OK) channelSession = 0;
    const RTS_UI32 r = call.sessionId;
    // The fixed login value asks for a session like 0 does: a fixed id would be guessable.
    const bool asksForNew = r == DEV_SESSION_NEW_0 || r == DEV_SESSION_NEW_17 || r == DEV_SESSION_NEW_2069 ||
                            r == DEV_SESSION_FIXED_LOGIN;
    if (asksForNew && channelSession == 0) return ServerGenerateSessionId(pSessionId);
    if ((r & SRV_SESSION_FLAG) != 0 && r == channelSession) {
        *pSessionId = r;
        return ERR_OK;
    }
    // A cause is the channel and the session id it gave: a client that repeats one leaves a line
    // now and then.
    const RTS_UI32 cause[] = {call.channel, r};
    LogAddRepeating(STD_LOGGER, cause, sizeof(cause), CMPID_CmpDevice, LOG_DEBUG, ERR_NO_ACCESS, 4,
                    "Session login check failed");
    return ERR_NO_ACCESS;
}

RTS_RESULT WriteAccessError(ServiceCall& call, RTS_RESULT refusal, RTS_UI32 ulRights) {
    return WriteAccessError(call, refusal, ulRights, call.sessionId);
}

RTS_RESULT WriteAccessError(ServiceCall& call, RTS_RESULT refusal, RTS_UI32 ulRights, RTS_UI32 ulSessionId) {
    const PFUserMgrAddOnlineAccessError addError = Imp().userAddOnlineAccessError;
    if (refusal == ERR_OK) refusal = ERR_ACCESS_DENIED;
    // Without a user manager to write the block, the service layer's error reply carries the refusal.
    if (addError == nullptr) return refusal;
    BTagWriterInit(&call.writer, call.reply.pData, call.reply.ulCount);
    addError(&call.writer, refusal, CMPDEVICE_ACCESS_OBJECT, ulRights, ulSessionId);
    return ERR_OK;
}

bool AccessGranted(ServiceCall& call, RTS_UI32 ulRights, RTS_RESULT* pServiceResult) {
    const PFUserMgrHasAccessRights hasRights = Imp().userHasAccessRights;
    // No user manager: nothing restricts the session.
    if (hasRights == nullptr) return true;
    const RTS_RESULT result = hasRights(CMPDEVICE_ACCESS_OBJECT, call.sessionId, ulRights);
    if (result == ERR_OK) return true;
    *pServiceResult = WriteAccessError(call, result, ulRights);
    return false;
}

RTS_RESULT ServiceLogout(ServiceCall& call) {
    RTS_UI32 channelSession = 0;
    ServerGetSessionId(call.channel, &channelSession);
    const PFUserMgrSessionId logout = Imp().userLogoutBySessionId;
    const RTS_RESULT result = logout != nullptr ? logout(channelSession) : ERR_OK;
    ServerSetSessionId(call.channel, 0);
    WriteU16Tag(&call.writer, DEVTAG_LOGOUT_RESULT, static_cast<RTS_UI16>(result));
    return ERR_OK;
}

RTS_RESULT ServiceResetOrigin(ServiceCall& call) {
    if (!SessionValid(call)) return ERR_NO_ACCESS;
    RTS_UI32 flags = TagU32(call, DEVTAG_RESET_FLAGS, 0);
    RTS_RESULT serviceResult = ERR_OK;
    if (!AccessGranted(call, DEV_RIGHT_CREATE_DELETE, &serviceResult)) return serviceResult;

    // Only an administrator's reset takes the user management along; without a user manager
    // nobody is known to be one, so its data stay.
    const Imports& i = Imp();
    bool administrator = false;
    if (i.userFindBySessionId != nullptr && i.userIsGroupMember != nullptr) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hUser = i.userFindBySessionId(call.sessionId, &result);
        administrator = result == ERR_OK && ValidHandle(hUser) && i.userIsGroupMember(kAdministrators, hUser) == ERR_OK;
    }
    if (!administrator) flags |= DEV_RESET_KEEP_USER_MANAGEMENT;

    const RTS_UI32 mode = S().mode.load();
    if (mode == DEV_OPMODE_LOCKED || mode == DEV_OPMODE_OPERATIONAL) {
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 3,
               "Reset origin on device denied by <cmp>%s</cmp>", CMPDEVICE_NAME);
        AddUserNotification(call);
        WriteU16Tag(&call.writer, DEVTAG_RESULT, static_cast<RTS_UI16>(ERR_FAILED));
        return ERR_OK;
    }

    // Every step that a component present can do is done; the answer is success only when
    // every step was. A step without its component is answered like a failed one and logged.
    RTS_RESULT result = ERR_OK;
    if (i.appResetAll == nullptr) {
        result = ERR_FAILED;
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, ERR_NOT_IMPLEMENTED, 7,
               "Reset origin: the applications were not reset (no application manager)");
    } else {
        result = i.appResetAll(kResetKindOrigin);
        if (result != ERR_OK) {
            LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR, result, 8, "Reset origin: the reset of the applications failed");
        }
    }
    DeviceEventResetOrigin reset{flags};
    RTS_HANDLE hEvent = S().hResetOrigin.load();
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, DEVEVTPARAMID, DEVEVTVERSION, &reset);
    if ((flags & DEV_RESET_KEEP_USER_MANAGEMENT) == 0 && i.userRemoveSessionId != nullptr) {
        i.userRemoveSessionId(call.sessionId);
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_INFO, ERR_OK, 9, "Reset origin: the user management was reset");
    } else {
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_INFO, ERR_OK, 9, "Reset origin: the user management was kept (%s)",
               i.userFindBySessionId == nullptr ? "no user management" : "the requester is no administrator");
    }
    WriteU16Tag(&call.writer, DEVTAG_RESULT, static_cast<RTS_UI16>(result));
    return ERR_OK;
}

RTS_RESULT ServiceEcho(ServiceCall& call) {
    if (!SessionValid(call)) return ERR_NO_ACCESS;
    RTS_UI32 sentLength = 0, replyLength = 0, dataSize = 0;
    bool replyWanted = false, dataSent = false;
    const RTS_UI8* data = nullptr;
    ForEachTag(call, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == DEVTAG_ECHO_SENT_LENGTH) {
            sentLength = ContentU32(content, size);
        } else if (id == DEVTAG_ECHO_REPLY_LENGTH) {
            replyLength = ContentU32(content, size);
            replyWanted = true;
        } else if (id == DEVTAG_ECHO_DATA) {
            data = content;
            dataSize = size;
            dataSent = true;
        }
    });
    const RTS_UI64 expectedSize = (static_cast<RTS_UI64>(sentLength) + 3) & ~static_cast<RTS_UI64>(3);
    RTS_UI16 status = dataSize != expectedSize ? static_cast<RTS_UI16>(ERR_DEV_ECHO_LENGTH) : 0;
    if (!replyWanted) return ERR_OK;

    // The status and the length go first; both are known only once the data have their room.
    BTagWriter* w = &call.writer;
    RTS_UI8* pStatus = nullptr;
    RTS_UI8* pLength = nullptr;
    BTagWriterStartTag(w, DEVTAG_RESULT, BTAG_ALIGN_4_0, 0);
    BTagWriterAppendRaw(w, &pStatus, 4);
    BTagWriterEndTag(w, DEVTAG_RESULT);
    BTagWriterStartTag(w, DEVTAG_ECHO_REPLY_LENGTH, BTAG_ALIGN_4_0, 0);
    BTagWriterAppendRaw(w, &pLength, 4);
    BTagWriterEndTag(w, DEVTAG_ECHO_REPLY_LENGTH);
    BTagWriterStartTag(w, DEVTAG_ECHO_DATA, BTAG_ALIGN_4_0, 0);
    // Room for the fill bytes too: the tag must end on a 4-byte boundary.
    const RTS_UI32 room = BTagWriterGetAvailableBuffer(w) & ~3u;
    const RTS_UI32 n = replyLength < room ? replyLength : room;
    RTS_UI8* pEcho = nullptr;
    if (BTagWriterAppendRaw(w, &pEcho, n) == ERR_OK && pEcho != nullptr) {
        // Received bytes as far as they go, never beyond the data tag; the counting pattern after.
        RTS_UI32 copied = 0;
        if (dataSent && sentLength >= n) {
            copied = n < dataSize ? n : dataSize;
            if (copied > 0) memcpy(pEcho, data, copied);
        }
        for (RTS_UI32 k = copied; k < n; ++k) pEcho[k] = static_cast<RTS_UI8>(k % 256);
        BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    } else if (n > 0) {
        status = static_cast<RTS_UI16>(ERR_FAILED);
    }
    BTagWriterEndTag(w, DEVTAG_ECHO_DATA);
    if (pStatus != nullptr) {
        PutLe16(pStatus, status);
        PutLe16(pStatus + 2, 0);
    }
    if (pLength != nullptr) PutLe32(pLength, pEcho != nullptr ? n : 0);
    return ERR_OK;
}

RTS_RESULT ServiceSetOperationMode(ServiceCall& call) {
    if (!SessionValid(call)) return ERR_NO_ACCESS;
    const RTS_UI32 mode = TagU32(call, DEVTAG_OPERATION_MODE, 0);
    RTS_RESULT serviceResult = ERR_OK;
    if (!AccessGranted(call, DEV_RIGHT_MODIFY, &serviceResult)) return serviceResult;
    RTS_UI32 denier = 0;
    const RTS_RESULT result = DevSetOperationMode(mode, &denier);
    if (result != ERR_OK) {
        char name[64] = "";
        if (denier == 0 || CMGetCmpName(denier, name, sizeof(name)) != ERR_OK) name[0] = '\0';
        LogAdd(STD_LOGGER, CMPID_CmpDevice, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 1,
               "Setting new operation mode <OpMode>%s</OpMode> denied by <cmp>%s</cmp>", ModeName(mode), name);
        AddUserNotification(call);
    }
    WriteU16Tag(&call.writer, DEVTAG_RESULT, static_cast<RTS_UI16>(result));
    return ERR_OK;
}

RTS_RESULT ServiceGetOperationMode(ServiceCall& call) {
    if (!SessionValid(call)) return ERR_NO_ACCESS;
    WriteU32Tag(&call.writer, DEVTAG_OPERATION_MODE, S().mode.load());
    return ERR_OK;
}

RTS_RESULT ServiceSessionRequest(ServiceCall& call) {
    RTS_UI32 sessionId = 0;
    if (ApplySessionRule(call, &sessionId) != ERR_OK) return ERR_NO_ACCESS;
    DeviceEventSessionRequest request{0, 0, nullptr, ERR_NOT_SUPPORTED, sessionId};
    ForEachTag(call, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == DEVTAG_SESSION_KIND) request.Kind = ContentU32(content, size);
        else if (id == DEVTAG_SESSION_FLAGS) request.Flags = ContentU32(content, size);
        else if (id == DEVTAG_SESSION_DATA) request.pData = content;
    });
    RTS_HANDLE hEvent = S().hSessionRequest.load();
    if (hEvent != RTS_INVALID_HANDLE) EventPost2(hEvent, DEVEVTPARAMID, DEVEVTVERSION, &request);

    const RTS_UI32 result = request.Result;
    const bool answered = result == ERR_OK || result == ERR_PENDING;
    bool keep = false;
    switch (request.Kind) {
        case 2:
            keep = answered || (result == ERR_ID_MISMATCH && (request.Flags & 0x80000001u) == 0x80000001u);
            break;
        case 4:
            keep = false;
            break;
        default:
            // Kind 3 and every kind without a rule of its own: a session only for a consumer's yes.
            keep = answered;
            break;
    }
    RTS_UI32 session = keep ? request.SessionId : DEV_SESSION_NONE;
    RTS_UI32 reported = result;
    RTS_UI32 before = 0;
    if (ServerGetSessionId(call.channel, &before) != ERR_OK) before = 0;
    if (ServerSetSessionId(call.channel, session) != ERR_OK) {
        session = DEV_SESSION_NONE;
        if (reported == ERR_OK) reported = ERR_NO_ACCESS;
    }
    // The login of a session the channel gave up ends with it: neither a logout nor the channel's
    // close would reach it any more.
    RTS_UI32 after = 0;
    const PFUserMgrSessionId logout = Imp().userLogoutBySessionId;
    if (before != 0 && logout != nullptr && (ServerGetSessionId(call.channel, &after) != ERR_OK || after != before)) {
        logout(before);
    }
    WriteU16Tag(&call.writer, DEVTAG_RESULT, static_cast<RTS_UI16>(reported));
    if (request.Kind == 2 && session != DEV_SESSION_NONE) WriteU32Tag(&call.writer, DEVTAG_SESSION_ID, session);
    return ERR_OK;
}

RTS_RESULT ServiceSetNodeName(ServiceCall& call) {
    if (!SessionValid(call)) return ERR_NO_ACCESS;
    RTS_UI8* data = nullptr;
    RTS_UI32 size = 0;
    const bool found = FindTag(call, DEVTAG_NODE_NAME_REQUEST, &data, &size);
    RTS_RESULT serviceResult = ERR_OK;
    if (!AccessGranted(call, DEV_RIGHT_MODIFY, &serviceResult)) return serviceResult;

    const RTS_UI32 count = found ? size / 2 : 0;
    RTS_RESULT result = ERR_OUT_OF_RANGE;
    if (count == 0) {
        result = ERR_PARAMETER;
    } else if (count <= DEV_MAX_NODE_NAME_CHARS) {
        RTS_WCHAR name[DEV_MAX_NODE_NAME_CHARS + 1] = {};
        for (RTS_UI32 k = 0; k < count; ++k) name[k] = static_cast<RTS_WCHAR>(Le16(data + 2 * k));
        const bool terminated = name[count - 1] == 0 || (count >= 2 && name[count - 2] == 0);
        if (terminated) {
            const PFSysTargetSetNodeName setNodeName = Imp().setNodeName;
            result = setNodeName != nullptr ? setNodeName(name) : ERR_NOT_INITIALIZED;
        }
    }
    WriteU16Tag(&call.writer, DEVTAG_RESULT, static_cast<RTS_UI16>(result));
    return ERR_OK;
}

RTS_RESULT DevServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    const auto* header = reinterpret_cast<const RTS_UI8*>(pHeader);
    const RTS_UI32 contentSize = Le32(header + 12);
    if (request.ulCount < contentSize) return ERR_PARAMETER;

    ServiceCall call;
    call.channel = ulChannelId;
    call.serviceId = Le16(header + 6);
    call.sessionId = Le32(header + 8);
    call.request = DataUnit{request.pData, contentSize};
    call.reply = reply;
    RTS_RESULT result = BTagWriterInit(&call.writer, reply.pData, reply.ulCount);
    if (result != ERR_OK) return ERR_NO_BUFFER;

    switch (call.serviceId) {
        case DEVSVC_IDENTIFY: result = ServiceIdentify(call); break;
        case DEVSVC_LOGIN: result = ServiceLogin(call); break;
        case DEVSVC_LOGOUT: result = ServiceLogout(call); break;
        case DEVSVC_RESET_ORIGIN: result = ServiceResetOrigin(call); break;
        case DEVSVC_ECHO: result = ServiceEcho(call); break;
        case DEVSVC_SET_OPERATION_MODE: result = ServiceSetOperationMode(call); break;
        case DEVSVC_GET_OPERATION_MODE: result = ServiceGetOperationMode(call); break;
        case DEVSVC_SESSION_REQUEST: result = ServiceSessionRequest(call); break;
        case DEVSVC_SET_NODE_NAME: result = ServiceSetNodeName(call); break;
        default: return ERR_SERVICE_NOT_SUPPORTED;
    }
    if (result != ERR_OK) return result;
    RTS_UI32 size = 0;
    // A reply that did not fit is no reply: the service layer answers with the error instead.
    if (BTagWriterFinish(&call.writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    return ServerFinishRequest(ulChannelId, reply.pData, size);
}

}  // namespace dev
