// The log service (service group 5): the programming system reads entries of a logger, resolves
// component ids to names and lists the loggers. Every request needs RIGHT_VIEW on
// "Device.Logger".
//
// Loggers are named on the wire by their position in the logger list (0 for the first), never
// by the address of their record: a number from a peer is looked up, not dereferenced.
#include "CmpLogInternal.h"

#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpLogOnline.h"
#include "CmpSrvItf.h"

#include <cstring>
#include <string>

namespace cmplog {

namespace {

// --- services and tags --------------------------------------------------------------------
constexpr RTS_UI16 kServiceReadEntries = 1;
constexpr RTS_UI16 kServiceComponentNames = 2;
constexpr RTS_UI16 kServiceListLoggers = 3;

// Result tag of every service (u16 at 2 mod 4).
constexpr RTS_UI32 kTagResult = 1;

// Service 1: request.
constexpr RTS_UI32 kTagLoggerName = 1;
constexpr RTS_UI32 kTagLastSlot = 2;
constexpr RTS_UI32 kTagLastTimestamp = 3;
constexpr RTS_UI32 kTagMaxEntries = 4;
// Service 1: reply, one parent per entry.
constexpr RTS_UI32 kTagEntry = 0x82;
constexpr RTS_UI32 kTagEntrySlot = 1;
constexpr RTS_UI32 kTagEntryRtc = 2;
constexpr RTS_UI32 kTagEntryIds = 3;
constexpr RTS_UI32 kTagEntryText = 4;
constexpr RTS_UI32 kTagEntryMs = 6;
constexpr RTS_UI32 kTagEntryUs = 7;
constexpr RTS_UI32 kTagEntryNs = 8;
constexpr RTS_UI32 kTagEntryRtcHighRes = 9;
// Service 2: request and reply.
constexpr RTS_UI32 kTagComponent = 5;
// Service 3: request (the id of the first logger to list) and reply (one name per logger).
constexpr RTS_UI32 kTagFirstLogger = 2;
constexpr RTS_UI32 kTagLoggerEntry = 1;
constexpr RTS_UI32 kLoggerNameLengthField = 3;

// One entry with its tags: at most 128 text bytes and the header of every tag.
constexpr RTS_UI32 kRoomPerEntry = 184;
// The tag that tells the client to go on from a logger: {u16 27, u32 id}.
constexpr RTS_UI32 kRoomForContinuation = 12;

// Classes the service hands out (the low 16 bits of ClassId, exactly one of these).
bool Readable(RTS_UI32 classId) {
    switch (classId & 0xFFFF) {
        case LOG_INFO:
        case LOG_WARNING:
        case LOG_ERROR:
        case LOG_EXCEPTION:
        case LOG_DEBUG:
        case LOG_TIMEREL:
            return true;
        default:
            return false;
    }
}

online::ServiceLayer& Layer() {
    static online::ServiceLayer layer;
    return layer;
}

RTS_RESULT WriteResult(BTagWriter* w, RTS_RESULT result) {
    return online::WriteU16Tag(w, kTagResult, static_cast<RTS_UI16>(result));
}

// The logger at this position of the list, held; null when there is none.
Logger* HoldById(RTS_UI32 id) {
    Logger* logger = HoldFirst();
    for (RTS_UI32 i = 0; logger != nullptr && i < id; ++i) {
        Logger* next = HoldAfter(logger);
        Release(logger);
        logger = next;
    }
    return logger;
}

// --- service 1: entries ---------------------------------------------------------------------

struct ReadRequest {
    std::string name;
    bool haveSlot = false;
    RTS_UI32 slot = 0;
    RTS_UI32 timestamp = 0;
    bool haveMax = false;
    RTS_UI32 max = 0;
};

ReadRequest ParseReadRequest(DataUnit content) {
    ReadRequest r;
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (tag.parent || tag.depth != 0) return true;
        const bool word = tag.size >= 4;
        switch (tag.id) {
            case kTagLoggerName:
                // Unterminated: no logger has that name.
                if (!online::TextOf(tag, &r.name)) r.name.assign(LOG_NAME_SIZE, '?');
                break;
            case kTagLastSlot:
                r.haveSlot = word;
                if (word) r.slot = online::Le32(tag.data);
                break;
            case kTagLastTimestamp:
                if (word) r.timestamp = online::Le32(tag.data);
                break;
            case kTagMaxEntries:
                r.haveMax = word;
                if (word) r.max = online::Le32(tag.data);
                break;
            default:
                break;
        }
        return true;
    });
    return r;
}

RTS_RESULT WriteTimestamp(BTagWriter* w, RTS_UI32 type, RTS_UI64 stamp) {
    const RTS_UI32 low = static_cast<RTS_UI32>(stamp);
    switch (TimestampKind(type)) {
        case LT_TIMESTAMP_RTC:
            return online::WriteU32Tag(w, kTagEntryRtc, low);
        case LT_TIMESTAMP_RTC_HIGHRES: {
            RTS_UI8 bytes[8];
            online::PutLe32(bytes, low);
            online::PutLe32(bytes + 4, static_cast<RTS_UI32>(stamp >> 32));
            return BTagWriteSingleTag(w, kTagEntryRtcHighRes, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
        }
        case LT_TIMESTAMP_MS:
            return online::WriteU32Tag(w, kTagEntryMs, low);
        case LT_TIMESTAMP_US:
            return online::WriteU32Tag(w, kTagEntryUs, low);
        case LT_TIMESTAMP_NS:
            return online::WriteU32Tag(w, kTagEntryNs, low);
        default:
            return ERR_OK;
    }
}

RTS_RESULT WriteEntry(BTagWriter* w, RTS_I32 slot, RTS_UI32 type, const LogEntry& e) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagEntry, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = online::WriteU32Tag(w, kTagEntrySlot, static_cast<RTS_UI32>(slot));
    if (result == ERR_OK) result = WriteTimestamp(w, type, e.Timestamp);
    if (result == ERR_OK) {
        RTS_UI8 ids[16];
        online::PutLe32(ids, e.CmpId);
        online::PutLe32(ids + 4, e.ClassId);
        online::PutLe32(ids + 8, e.ErrorId);
        online::PutLe32(ids + 12, e.InfoId);
        result = BTagWriteSingleTag(w, kTagEntryIds, BTAG_ALIGN_4_0, 0, ids, sizeof(ids));
    }
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagEntryText, BTAG_ALIGN_4_2, 0);
    if (result == ERR_OK) result = online::AppendText(w, e.InfoText, sizeof(e.InfoText));
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagEntryText);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagEntry);
    return result;
}

void ReadEntries(BTagWriter* w, DataUnit content) {
    const ReadRequest request = ParseReadRequest(content);
    RTS_RESULT result = ERR_FAILED;
    // Held for the whole request: application code may delete the logger meanwhile, and its
    // record then goes to the next logger created; the reply holds the entries of the logger
    // that the client named.
    LoggerHold logger(HoldNamed(request.name.c_str(), &result));
    if (!logger) {
        WriteResult(w, result);
        WriteResult(w, ERR_NO_OBJECT);
        return;
    }
    const RTS_UI32 type = logger->rec.Options.Type;

    LogEntry entry{};
    RTS_I32 slot = -1;
    if (request.haveSlot && request.slot != 0xFFFFFFFFu) {
        const RTS_I32 given = static_cast<RTS_I32>(request.slot);
        if (request.timestamp != 0 && ReadEntry(logger.get(), given, &entry) == ERR_OK &&
            static_cast<RTS_UI32>(entry.Timestamp) != request.timestamp) {
            // The ring has overwritten the client's position.
            WriteResult(w, ERR_VALUE_OVERFLOW);
        }
        slot = ReadNextEntry(logger.get(), given, &entry, &result);
    } else {
        slot = ReadFirstEntry(logger.get(), &entry, &result);
    }
    if (result != ERR_OK) {
        WriteResult(w, ERR_NO_MORE_ENTRIES);
        return;
    }

    RTS_UI32 count = 0;
    for (; result == ERR_OK; slot = ReadNextEntry(logger.get(), slot, &entry, &result)) {
        if (BTagWriterGetAvailableBuffer(w) < kRoomPerEntry) break;
        if (request.haveMax && count >= request.max) break;
        if (!Readable(entry.ClassId)) continue;
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(w, &savepoint);
        if (WriteEntry(w, slot, type, entry) != ERR_OK) {
            BTagWriterRestoreSavepoint(w, &savepoint);
            break;
        }
        ++count;
    }
    WriteResult(w, ERR_NO_MORE_ENTRIES);
}

// --- service 2: component names -------------------------------------------------------------

void ComponentNames(BTagWriter* w, DataUnit content) {
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (tag.parent || tag.id != kTagComponent) return true;
        const RTS_UI32 cmpId = tag.size >= 4 ? online::Le32(tag.data) : 0;
        char name[256];
        if (tag.size < 4 || CMGetCmpName(cmpId, name, sizeof(name)) != ERR_OK) {
            WriteResult(w, ERR_NO_OBJECT);
            return true;
        }
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(w, &savepoint);
        if (online::WriteTextTag(w, kTagComponent, name) == ERR_OK) return true;
        // Ask again from here: the names after this one are not written either.
        BTagWriterRestoreSavepoint(w, &savepoint);
        WriteResult(w, ERR_ENTRIES_REMAINING);
        return false;
    });
}

// --- service 3: loggers -----------------------------------------------------------------------

RTS_UI32 FirstLoggerId(DataUnit content) {
    RTS_UI32 id = 0;
    online::ForEachTag(content, [&](const online::TagVisit& tag) {
        if (tag.parent || tag.depth != 0 || tag.id != kTagFirstLogger) return true;
        // A short id names no logger.
        id = tag.size >= 4 ? online::Le32(tag.data) : 0xFFFFFFFFu;
        return false;
    });
    return id;
}

void WriteContinuation(BTagWriter* w, RTS_UI32 id) {
    RTS_UI8 bytes[6];
    online::PutLe16(bytes, static_cast<RTS_UI16>(ERR_ENTRIES_REMAINING));
    online::PutLe32(bytes + 2, id);
    BTagWriteSingleTag(w, kTagLoggerEntry, BTAG_ALIGN_4_2, 1, bytes, sizeof(bytes));
}

void ListLoggers(BTagWriter* w, DataUnit content) {
    RTS_UI32 id = FirstLoggerId(content);
    // A logger is held while its name is read and until the one after it is held: a delete
    // meanwhile neither ends the list early nor has a new logger in the old one's record named.
    Logger* logger = HoldById(id);
    bool any = false;
    while (logger != nullptr) {
        LoggerHold hold(logger);
        Logger* next = HoldAfter(logger);  // goes to the next round, or is given back here
        char name[LOG_NAME_SIZE];
        CMUtlSafeStrCpy(name, sizeof(name), logger->rec.Options.Name);
        BTagWriterSavepoint savepoint;
        BTagWriterCreateSavepoint(w, &savepoint);
        bool written = online::WriteTextTag(w, kTagLoggerEntry, name, BTAG_ALIGN_4_2, kLoggerNameLengthField) == ERR_OK;
        // When a logger follows, there must be room left to tell the client where to go on.
        if (written && next != nullptr && BTagWriterGetAvailableBuffer(w) < kRoomForContinuation) written = false;
        if (!written) {
            BTagWriterRestoreSavepoint(w, &savepoint);
            if (any) WriteContinuation(w, id);
            if (next != nullptr) Release(next);
            break;
        }
        any = true;
        logger = next;
        ++id;
    }
    if (!any) WriteResult(w, ERR_NO_OBJECT);
}

// --- the handler ------------------------------------------------------------------------------

RTS_RESULT LogServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const online::RequestHeader header = online::ReadHeader(pHeader);
    if (header.contentSize > request.ulCount) return ERR_PARAMETER;
    if (header.serviceId < kServiceReadEntries || header.serviceId > kServiceListLoggers) {
        return ERR_SERVICE_NOT_SUPPORTED;
    }
    online::ServiceLayer& layer = Layer();
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_PARAMETER;
    const DataUnit content{request.pData, header.contentSize};
    if (layer.CheckAccess(LOG_ACCESS_OBJECT, header.sessionId, online::RIGHT_VIEW, &writer, reply) == ERR_OK) {
        switch (header.serviceId) {
            case kServiceReadEntries:
                ReadEntries(&writer, content);
                break;
            case kServiceComponentNames:
                ComponentNames(&writer, content);
                break;
            default:
                ListLoggers(&writer, content);
                break;
        }
    }
    layer.Finish(ulChannelId, &writer, reply);
    return ERR_OK;
}

}  // namespace

void BindServiceLayer(PF_CM_GET_API2 getApi) { Layer().Bind(getApi); }

RTS_RESULT RegisterLogService() { return Layer().Register(SRVGROUP_LOG, LogServiceHandler); }

RTS_RESULT UnregisterLogService() { return Layer().Unregister(SRVGROUP_LOG, LogServiceHandler); }

}  // namespace cmplog
