// Service group 27: the request handler common to its services, the application named by tag 1
// with its rights check and data GUID, and the dispatch to the read service and the write list.
//
// A request without tag 1 names no application: its programs reach nothing but their own bytes
// and argument area, and services 2 and 3 refuse it (255).
#include "DovUruvuvi2Internal.h"

#include "CmpSrvItf.h"

using namespace mon2;

namespace {

bool IsServiceTag(RTS_UI32 id) {
    return id == MON2_TAG_APPLICATION || id == MON2_TAG_PACKED || id == MON2_TAG_WRITES || id == MON2_TAG_READS;
}

// Enters the next top-level tag of the service; false when there is none (or the request is
// malformed before one).
bool NextServiceTag(BTagReader* pReader, RTS_UI32* pulId) {
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(pReader, &outcome) != ERR_OK) return false;
        if (outcome == BTAG_READ_END) return false;
        if (outcome != BTAG_READ_ENTERED) continue;  // a tag left behind
        RTS_UI32 id = 0;
        if (BTagReaderGetTagId(pReader, &id) != ERR_OK) return false;
        if (IsServiceTag(id)) {
            *pulId = id;
            return true;
        }
        BTagReaderSkipContent(pReader);
    }
}

RTS_GUID GuidFromWire(const RTS_UI8* p) {
    RTS_GUID guid{};
    guid.Data1 = Le32(p);
    guid.Data2 = Le16(p + 4);
    guid.Data3 = Le16(p + 6);
    memcpy(guid.Data4, p + 8, sizeof(guid.Data4));
    return guid;
}

bool SameGuid(const RTS_GUID& a, const RTS_GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && memcmp(a.Data4, b.Data4, 8) == 0;
}

// What a service leaves for the handler: the result for tag 0x41, or a reply that is complete.
struct Outcome {
    Mon2Result result;
    bool complete;
};
Outcome Result(Mon2Result result) { return Outcome{result, false}; }

Outcome RunService(const ServiceHeader* pHeader, BTagReader* pReader, BTagWriter* pWriter, DataUnit* pReply) {
    RTS_UI32 tag = 0;
    if (!NextServiceTag(pReader, &tag)) return Result(MON2_RES_MALFORMED);
    ApplicationRecord* pApp = nullptr;
    if (tag == MON2_TAG_APPLICATION) {
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetContent(pReader, &content, &size) != ERR_OK || size != MON2_APPLICATION_TAG_SIZE) {
            return Result(MON2_RES_MALFORMED);
        }
        pApp = AppFindApplicationBySessionId(Le32(content), nullptr);
        if (pApp == nullptr) return Result(MON2_RES_MALFORMED);
        const RTS_UI32 rights = pHeader->ServiceId == MON2_SRV_READ ? APP_RIGHT_VIEW : APP_RIGHT_VIEW | APP_RIGHT_MODIFY;
        // A refusal leaves the user manager's access-error block as the whole reply.
        if (AppHasAccessRights(pApp->szName, nullptr, rights, pHeader->SessionId, pWriter) != ERR_OK) {
            return Outcome{MON2_RES_OK, true};
        }
        RTS_GUID guid{};
        if (AppGetDataGuid(pApp, &guid) != ERR_OK || !SameGuid(guid, GuidFromWire(content + 4))) {
            return Result(MON2_RES_MALFORMED);
        }
        if (!NextServiceTag(pReader, &tag)) return Result(MON2_RES_MALFORMED);
    }

    if (pHeader->ServiceId == MON2_SRV_READ) {
        if (tag != MON2_TAG_READS && tag != MON2_TAG_PACKED) return Result(MON2_RES_MALFORMED);
        return Result(ReadService(pApp, tag, pReader, pWriter));
    }
    // Writes and forces always name their application.
    if (pApp == nullptr || tag != MON2_TAG_WRITES) return Result(MON2_RES_MALFORMED);
    RTS_UI8* list = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetContent(pReader, &list, &size) != ERR_OK) return Result(MON2_RES_MALFORMED);
    bool refused = false;
    const Mon2Result result = ProcessWriteList(pApp, list, size, &refused);
    // An entry that a disabled operation refused puts its notification into the reply.
    if (refused) SrvGetUserNotificationService(pWriter, pReply);
    return Result(result);
}

RTS_RESULT WriteResult(BTagWriter* pWriter, Mon2Result result) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, result);
    return BTagWriteSingleTag(pWriter, MON2_TAG_RESULT, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

}  // namespace

RTS_RESULT Monitoring2ServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    if (pHeader == nullptr || request.ulCount < pHeader->ContentSize || (request.pData == nullptr && pHeader->ContentSize != 0)) {
        return ERR_PARAMETER;
    }
    if (pHeader->ServiceId == 0 || pHeader->ServiceId > MON2_SRV_FORCE) return ERR_SERVICE_NOT_SUPPORTED;
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    BTagReader reader;
    BTagReaderInit(&reader, request.pData, pHeader->ContentSize);

    const Outcome outcome = RunService(pHeader, &reader, &writer, &reply);
    if (!outcome.complete && outcome.result != MON2_RES_OK) WriteResult(&writer, outcome.result);
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) {
        // Only a reply space too small for the result itself ends here: the reply says so.
        if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
        WriteResult(&writer, MON2_RES_REPLY_FULL);
        if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    }
    return ServerFinishRequest(ulChannelId, reply.pData, size);
}
