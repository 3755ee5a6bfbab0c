// Service group 24: the access check, the request offered to the subscribers of
// AlarmManagerHandleService, and the alarm count and list built from what the subscribers of
// their events fill in.
#include "CmpAlarmManagerInternal.h"
#include "CmpAlarmManagerServices.h"

#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogOnline.h"
#include "CmpSrvItf.h"

#include <algorithm>
#include <cstring>

namespace alarmmgr {
namespace {

using online::Le16;
using online::Le32;
using online::PutLe32;

void AppendU16(BTagWriter* w, RTS_UI16 v) {
    const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8)};
    BTagWriterAppendBlob(w, bytes, sizeof(bytes));
}
void AppendU32(BTagWriter* w, RTS_UI32 v) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, v);
    BTagWriterAppendBlob(w, bytes, sizeof(bytes));
}

// The tags of a request that the subscribers get, as they stand in the request.
struct RequestTags {
    RTS_UI8* pFilter = nullptr;
    AlarmManagerData tag2{0, nullptr};
    AlarmManagerData tag3{0, nullptr};
    RTS_UI8 tag4[2] = {0, 255};
    AlarmManagerRange range{0, 0};
    bool hasTag6 = false;
    RTS_UI32 tag6 = 0;
};

// A u32 length and the data behind it; the length is never more than the tag holds.
AlarmManagerData DataOf(RTS_UI8* content, RTS_UI32 size) {
    if (size < 4) return AlarmManagerData{0, nullptr};
    return AlarmManagerData{std::min(Le32(content), size - 4), content + 4};
}

// Every data tag, at any depth; what cannot be read ends the walk.
RequestTags ReadTags(RTS_UI8* pContent, RTS_UI32 ulSize) {
    RequestTags tags;
    BTagReader reader;
    if (BTagReaderInit(&reader, pContent, ulSize) != ERR_OK) return tags;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK || outcome == BTAG_READ_END) break;
        if (outcome != BTAG_READ_ENTERED) continue;
        RTS_UI32 id = 0, isData = 0;
        BTagReaderGetTagId(&reader, &id);
        BTagReaderIsDataTag(&reader, &isData);
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (isData == 0 || BTagReaderGetContent(&reader, &content, &size) != ERR_OK) continue;
        switch (id) {
            case ALARMTAG_FILTER: tags.pFilter = content; break;
            case ALARMTAG_DATA_2: tags.tag2 = DataOf(content, size); break;
            case ALARMTAG_DATA_3: tags.tag3 = DataOf(content, size); break;
            case ALARMTAG_BYTES_4:
                if (size >= 2) memcpy(tags.tag4, content, 2);
                break;
            case ALARMTAG_RANGE:
                if (size >= 4) tags.range = AlarmManagerRange{Le16(content), Le16(content + 2)};
                break;
            case ALARMTAG_VALUE_6:
                if (size >= 4) {
                    tags.hasTag6 = true;
                    tags.tag6 = Le32(content);
                }
                break;
            default: break;
        }
    }
    return tags;
}

bool EventExists(RTS_HANDLE hEvent) { return hEvent != RTS_INVALID_HANDLE && hEvent != nullptr; }

RTS_RESULT Finish(RTS_UI32 ulChannelId, DataUnit reply, BTagWriter* pWriter) {
    RTS_UI32 size = 0;
    const RTS_RESULT result = BTagWriterFinish(pWriter, nullptr, &size);
    // A reply that did not fit is none: the service layer answers with the failure.
    if (result != ERR_OK) return ERR_NO_BUFFER;
    return ServerFinishRequest(ulChannelId, reply.pData, size);
}

void WriteResult(BTagWriter* w, RTS_UI16 result) {
    BTagWriterStartTag(w, ALARMTAG_RESULT, BTAG_ALIGN_4_2, 0);
    AppendU16(w, result);
    BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(w, ALARMTAG_RESULT);
}

RTS_RESULT ServeCount(RTS_UI32 ulChannelId, const RequestTags& tags, DataUnit reply) {
    AlarmManagerCountParam param{tags.pFilter, tags.tag2, tags.tag3, {tags.tag4[0], tags.tag4[1]}, 0, 0};
    RTS_UI16 result = ALARM_RESULT_NO_EVENT;
    const RTS_HANDLE hEvent = S().hGetCount.load();
    if (EventExists(hEvent)) {
        EventPost2(hEvent, ALARMEVT_PARAMID_COUNT, ALARMEVT_VERSION, &param);
        result = param.Handled != 0 ? 0 : ALARM_RESULT_UNANSWERED;
    }
    BTagWriter w;
    if (BTagWriterInit(&w, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    BTagWriterStartTag(&w, ALARMTAG_RESULT, BTAG_ALIGN_4_2, 0);
    AppendU16(&w, result);
    AppendU32(&w, param.Count);
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(&w, ALARMTAG_RESULT);
    return Finish(ulChannelId, reply, &w);
}

// Tag 3 and tag 1 after the records: 2 header bytes, 2 fill bytes and 4 of content at the most.
constexpr RTS_UI32 kTagBytes = 8;

RTS_RESULT ServeAlarms(RTS_UI32 ulChannelId, const RequestTags& tags, DataUnit reply) {
    BTagWriter w;
    if (BTagWriterInit(&w, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    const RTS_UI32 space = BTagWriterGetAvailableBuffer(&w);
    RTS_UI16 result = 0;
    BTagWriterStartTag(&w, ALARMTAG_LIST, BTAG_ALIGN_4_0, 0);
    const RTS_HANDLE hEvent = S().hGetAlarms.load();
    if (!EventExists(hEvent)) {
        result = ALARM_RESULT_NO_EVENT;
    } else {
        // Room for the records the reply can take: what is free less the tags around them, and
        // what remains after the tags already written.
        RTS_UI32 fit = space > ALARM_REPLY_RESERVE ? (space - ALARM_REPLY_RESERVE) / ALARM_RECORD_SIZE : 0;
        BTagWriterStartTag(&w, ALARMTAG_ALARMS, BTAG_ALIGN_4_0, 0);
        RTS_UI8* pDelivered = nullptr;
        BTagWriterAppendRaw(&w, &pDelivered, 4);
        const RTS_UI32 tail = kTagBytes * (tags.hasTag6 ? 2 : 1);
        const RTS_UI32 left = BTagWriterGetAvailableBuffer(&w);
        fit = std::min(fit, left > tail ? (left - tail) / ALARM_RECORD_SIZE : 0);
        RTS_UI8* pAlarms = nullptr;
        RTS_UI16 maxCount = static_cast<RTS_UI16>(std::min<RTS_UI32>(tags.range.MaxCount, fit));
        if (maxCount < tags.range.MaxCount) result = ALARM_RESULT_CLIPPED;
        if (maxCount > 0 && BTagWriterAppendRaw(&w, &pAlarms, maxCount * ALARM_RECORD_SIZE) != ERR_OK) maxCount = 0;
        const RTS_UI32 alarmsSize = maxCount * ALARM_RECORD_SIZE;
        // Records the subscribers leave out go as zeros, not as what the buffer held before.
        if (alarmsSize > 0) memset(pAlarms, 0, alarmsSize);
        AlarmManagerAlarmsParam param{tags.pFilter, AlarmManagerRange{tags.range.First, maxCount}, tags.tag2, tags.tag3,
                                      {tags.tag4[0], tags.tag4[1]}, static_cast<RTS_UI8>(tags.hasTag6 ? 1 : 0),
                                      tags.tag6, pAlarms, alarmsSize, 0, 0, 0};
        EventPost2(hEvent, ALARMEVT_PARAMID_ALARMS, ALARMEVT_VERSION, &param);
        const RTS_UI32 delivered = std::min<RTS_UI32>(param.Delivered, maxCount);
        if (pDelivered != nullptr) PutLe32(pDelivered, delivered);
        BTagWriterEndTag(&w, ALARMTAG_ALARMS);
        if (tags.hasTag6) {
            BTagWriterStartTag(&w, ALARMTAG_REPLY_6, BTAG_ALIGN_4_0, 0);
            AppendU32(&w, param.Tag6);
            BTagWriterEndTag(&w, ALARMTAG_REPLY_6);
        }
        if (result == 0) result = param.Result;
        if (result == 0 && param.Handled == 0) result = ALARM_RESULT_UNANSWERED;
    }
    WriteResult(&w, result);
    BTagWriterEndTag(&w, ALARMTAG_LIST);
    return Finish(ulChannelId, reply, &w);
}

// True when the session may use the group; otherwise the refusal is answered.
bool AccessGranted(RTS_UI32 ulChannelId, RTS_UI32 ulSessionId, DataUnit reply, RTS_RESULT* pResult) {
    const Imports& i = Imp();
    // Without a user manager nothing restricts the session.
    if (i.userHasAccessRights == nullptr) return true;
    RTS_RESULT refusal = i.userHasAccessRights(ALARM_ACCESS_OBJECT, ulSessionId, ALARM_RIGHT_VIEW);
    if (refusal == ERR_OK) return true;
    // Without the block, the service layer's error reply carries the refusal.
    if (i.userAddOnlineAccessError == nullptr) {
        *pResult = refusal;
        return false;
    }
    BTagWriter w;
    if (BTagWriterInit(&w, reply.pData, reply.ulCount) != ERR_OK) {
        *pResult = ERR_NO_BUFFER;
        return false;
    }
    i.userAddOnlineAccessError(&w, refusal, ALARM_ACCESS_OBJECT, ALARM_RIGHT_VIEW, ulSessionId);
    *pResult = Finish(ulChannelId, reply, &w);
    return false;
}

}  // namespace
}  // namespace alarmmgr

using namespace alarmmgr;

RTS_RESULT AlarmManagerServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (reply.pData == nullptr || pHeader == nullptr) return ERR_PARAMETER;
    const online::RequestHeader header = online::ReadHeader(pHeader);
    const RTS_UI32 contentSize = header.contentSize;
    if (request.ulCount < contentSize) return ERR_PARAMETER;
    const RTS_UI16 serviceId = header.serviceId;
    const RTS_UI32 sessionId = header.sessionId;

    RTS_RESULT result = ERR_OK;
    if (!AccessGranted(ulChannelId, sessionId, reply, &result)) return result;

    AlarmManagerServiceParam param{ulChannelId, pHeader, request.pData, contentSize, reply.pData, reply.ulCount,
                                   ALARM_RESULT_UNANSWERED};
    const RTS_HANDLE hEvent = S().hHandleService.load();
    if (EventExists(hEvent)) EventPost2(hEvent, ALARMEVT_PARAMID_SERVICE, ALARMEVT_VERSION, &param);
    if (param.Result == ERR_OK) {
        return ServerFinishRequest(ulChannelId, reply.pData, std::min(param.ReplySize, reply.ulCount));
    }

    // A service nobody answered goes back empty: the reply buffer's old bytes are not sent.
    if (!AlarmManagerServes(serviceId)) return ServerFinishRequest(ulChannelId, reply.pData, 0);
    switch (serviceId) {
        case ALARMSVC_GET_COUNT: return ServeCount(ulChannelId, ReadTags(request.pData, contentSize), reply);
        case ALARMSVC_GET_ALARMS: return ServeAlarms(ulChannelId, ReadTags(request.pData, contentSize), reply);
        default: return ServerFinishRequest(ulChannelId, reply.pData, 0);
    }
}
