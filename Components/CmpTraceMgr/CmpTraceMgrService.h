// What the parts of the trace service group (15) share: tag numbers, the walk over a request's
// tags, the reply's tag forms, the handles on the wire and the rights check.
//
// Packets and records are named on the wire by their WireId, looked up in the lists for every
// request: a handle never is an address, and one that names nothing gives ERR_PARAMETER before
// any operation runs. Every service checks the session's rights on the access object of the
// packet's application ("Device" for a packet without one): reading needs the right to view,
// everything that changes a packet or writes a file the right to modify.
#pragma once

#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpTraceMgrInternal.h"

#include <cstring>

namespace tracemgr::srv {

// --- services --------------------------------------------------------------------------------------
inline constexpr RTS_UI16 SRV_LIST = 1;
inline constexpr RTS_UI16 SRV_CREATE = 2;
inline constexpr RTS_UI16 SRV_DELETE = 3;
inline constexpr RTS_UI16 SRV_COMPLETE = 4;
inline constexpr RTS_UI16 SRV_OPEN = 5;
inline constexpr RTS_UI16 SRV_CLOSE = 6;
inline constexpr RTS_UI16 SRV_READ = 7;
inline constexpr RTS_UI16 SRV_STATE = 8;
inline constexpr RTS_UI16 SRV_CONFIG = 9;
inline constexpr RTS_UI16 SRV_START = 10;
inline constexpr RTS_UI16 SRV_STOP = 11;
inline constexpr RTS_UI16 SRV_RESTART = 12;
inline constexpr RTS_UI16 SRV_ADD_RECORD = 13;
inline constexpr RTS_UI16 SRV_REMOVE_RECORD = 14;
inline constexpr RTS_UI16 SRV_RECORD_CONFIG = 15;
inline constexpr RTS_UI16 SRV_RESET_TRIGGER = 16;
inline constexpr RTS_UI16 SRV_STORE = 17;
inline constexpr RTS_UI16 SRV_RESTORE = 18;
inline constexpr RTS_UI16 SRV_FILE_CONFIG = 19;
inline constexpr RTS_UI16 SRV_LAST = SRV_FILE_CONFIG;

// --- tags ------------------------------------------------------------------------------------------
inline constexpr RTS_UI32 TAG_RESULT = 0xFF7F;
inline constexpr RTS_UI32 TAG_PACKET = 0x40;
inline constexpr RTS_UI32 TAG_RECORD = 0x41;
inline constexpr RTS_UI32 TAG_SAMPLES = 0x42;
inline constexpr RTS_UI32 TAG_RECORD_TIMESTAMP = 0x48;
inline constexpr RTS_UI32 TAG_TIMESTAMP = 0x4A;
inline constexpr RTS_UI32 TAG_MORE = 0x47;
inline constexpr RTS_UI32 TAG_PATH = 0x4C;
inline constexpr RTS_UI32 TAG_LIST_ENTRY = 0x81;
inline constexpr RTS_UI32 TAG_LIST_NAME = 0x01;
inline constexpr RTS_UI32 TAG_STATE_BLOCK = 0x87;
inline constexpr RTS_UI32 TAG_STATE = 0x50;
inline constexpr RTS_UI32 TAG_START_TIME = 0x51;
inline constexpr RTS_UI32 TAG_TRIGGER_STATE = 0x52;
inline constexpr RTS_UI32 TAG_TRIGGER_TIMESTAMP = 0x53;
inline constexpr RTS_UI32 TAG_TRIGGER_DATE = 0x54;
inline constexpr RTS_UI32 TAG_CHANGE_TIMESTAMP = 0x55;
inline constexpr RTS_UI32 TAG_ABSOLUTE_START = 0x56;
// Packet configuration.
inline constexpr RTS_UI32 TAG_NAME = 0x10;
inline constexpr RTS_UI32 TAG_APPLICATION = 0x11;
inline constexpr RTS_UI32 TAG_TASK = 0x12;
inline constexpr RTS_UI32 TAG_EVERY_N = 0x13;
inline constexpr RTS_UI32 TAG_BUFFER_ENTRIES = 0x14;
inline constexpr RTS_UI32 TAG_FLAGS = 0x15;
inline constexpr RTS_UI32 TAG_COMMENT = 0x16;
inline constexpr RTS_UI32 TAG_RECORD_BLOCK = 0x84;
inline constexpr RTS_UI32 TAG_CONDITION = 0x85;
inline constexpr RTS_UI32 TAG_TRIGGER = 0x86;
inline constexpr RTS_UI32 TAG_TRIGGER_VARIABLE = 0x83;

// The reply space the closing tags of the sample read keep free.
inline constexpr RTS_UI32 kReadReserve = 30;

// --- the request's tags ----------------------------------------------------------------------------
// Calls step(id, content, size, isParent) for each tag of this level, in order; a malformed rest
// ends the walk.
template <typename Step>
void ForEachTag(RTS_UI8* pData, RTS_UI32 ulSize, Step&& step) {
    if (pData == nullptr || ulSize == 0) return;
    BTagReader reader;
    if (BTagReaderInit(&reader, pData, ulSize) != ERR_OK) return;
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        if (BTagReaderMoveNext(&reader, &outcome) != ERR_OK || outcome == BTAG_READ_END) return;
        if (outcome == BTAG_READ_LEFT) continue;
        if (outcome != BTAG_READ_ENTERED) return;
        RTS_UI32 id = 0;
        RTS_UI32 isData = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK || BTagReaderIsDataTag(&reader, &isData) != ERR_OK ||
            BTagReaderGetComplexContent(&reader, &content, &size) != ERR_OK) {
            return;
        }
        step(id, content, size, isData == 0);
        if (BTagReaderSkipContent(&reader) != ERR_OK) return;
    }
}

// Fields of fixed width: a content of another length is refused.
inline bool ReadU32(const RTS_UI8* p, RTS_UI32 size, RTS_UI32* pOut) {
    if (size != 4) return false;
    *pOut = RTS_UI32{p[0]} | RTS_UI32{p[1]} << 8 | RTS_UI32{p[2]} << 16 | RTS_UI32{p[3]} << 24;
    return true;
}
inline bool ReadU16(const RTS_UI8* p, RTS_UI32 size, RTS_UI16* pOut) {
    // A u16 may come with the fill of its tag.
    if (size != 2 && size != 4) return false;
    *pOut = static_cast<RTS_UI16>(p[0] | p[1] << 8);
    return true;
}
inline bool ReadByte(const RTS_UI8* p, RTS_UI32 size, RTS_UI8* pOut) {
    if (size < 1 || size > 4) return false;
    *pOut = p[0];
    return true;
}
// Text whose terminator lies inside the tag; it is referred to in place.
inline bool ReadText(const RTS_UI8* p, RTS_UI32 size, const char** ppOut) {
    if (size == 0 || memchr(p, 0, size) == nullptr) return false;
    *ppOut = reinterpret_cast<const char*>(p);
    return true;
}

// --- the reply's tags ------------------------------------------------------------------------------
void PutLe(RTS_UI8* p, RTS_UI64 value, RTS_UI32 bytes);
RTS_RESULT WriteResult(BTagWriter* w, RTS_RESULT result);
RTS_RESULT WriteU32(BTagWriter* w, RTS_UI32 id, RTS_UI32 value);
RTS_RESULT WriteU64(BTagWriter* w, RTS_UI32 id, RTS_UI64 value);
// Content at offset 2 modulo 4.
RTS_RESULT WriteU16(BTagWriter* w, RTS_UI32 id, RTS_UI16 value);
RTS_RESULT WriteByte2(BTagWriter* w, RTS_UI32 id, RTS_UI8 value);  // at offset 2
RTS_RESULT WriteByte(BTagWriter* w, RTS_UI32 id, RTS_UI8 value);   // 4-aligned
// The text with its terminator and zero bytes up to the tag's end on a 4-byte boundary; content
// at offset `alignment`.
RTS_RESULT WriteText(BTagWriter* w, RTS_UI32 id, const char* pszText, BTagAlignment alignment = BTAG_ALIGN_4_2);
RTS_RESULT WriteBytes(BTagWriter* w, RTS_UI32 id, const void* pData, RTS_UI32 ulSize);

// --- handles ---------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kNoHandle = 0xFFFFFFFFu;
// A listed packet by its wire handle, with its application's name (empty without one). The
// target holds the packet for the request: a packet deleted meanwhile stays in its memory until
// the request ends, so no packet made afterwards can take its place under the request's handle.
struct PacketTarget {
    PacketTarget() = default;
    ~PacketTarget();
    PacketTarget(const PacketTarget&) = delete;
    PacketTarget& operator=(const PacketTarget&) = delete;

    RTS_HANDLE hPacket = RTS_INVALID_HANDLE;
    char szApplication[APP_MAX_NAME_LEN + 1] = {};
};
bool FindPacket(RTS_UI32 ulWireId, PacketTarget* pTarget);
// Under the list lock: the listed packet becomes the target (an empty one).
void Hold(TracePacket* pPacket, PacketTarget* pTarget);
// The record of that wire handle on the packet, or RTS_INVALID_HANDLE.
RTS_HANDLE FindRecord(RTS_HANDLE hPacket, RTS_UI32 ulWireId);
// The wire handles of listed packets and records; kNoHandle for others.
RTS_UI32 PacketWireId(RTS_HANDLE hPacket);
RTS_UI32 RecordWireId(RTS_HANDLE hPacket, RTS_HANDLE hRecord);

// --- rights ----------------------------------------------------------------------------------------
inline constexpr RTS_UI32 RIGHT_VIEW = APP_RIGHT_VIEW;
inline constexpr RTS_UI32 RIGHT_MODIFY = APP_RIGHT_MODIFY;
// True when the session holds the rights on the application's object ("Device" for none); a
// refusal leaves the access-error block in the writer as the whole reply.
bool HasRights(const char* pszApplication, RTS_UI32 ulRights, RTS_UI32 ulSessionId, BTagWriter* w);
// The same check without touching the reply.
bool MayView(const char* pszApplication, RTS_UI32 ulSessionId);

// A client's file name below the PlcLogic directory, mapped; ERR_PARAMETER for any other, and with
// bWrite for a name that online services may read but not write.
RTS_RESULT ClientPath(const char* pszName, char* pszPath, RTS_SIZE size, bool bWrite);

// --- the services of the other files ----------------------------------------------------------------
struct Request {
    RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_UI32 ulSessionId;
    RTS_UI32 ulChannelId;
};
// Packet configurations (CmpTraceMgrServiceConfig.cpp): 2, 9, 13, 14, 15, 19.
void ServiceCreate(const Request& rq, BTagWriter* w);
void ServiceConfig(const Request& rq, BTagWriter* w);
void ServiceAddRecord(const Request& rq, BTagWriter* w);
void ServiceRemoveRecord(const Request& rq, BTagWriter* w);
void ServiceRecordConfig(const Request& rq, BTagWriter* w);
void ServiceFileConfig(const Request& rq, BTagWriter* w);
// The samples (CmpTraceMgrServiceRead.cpp): 7.
void ServiceRead(const Request& rq, BTagWriter* w);

// The packet and record handles of a request (tags 0x40 and 0x41, -1 without them).
struct Handles {
    RTS_UI32 packet = kNoHandle;
    RTS_UI32 record = kNoHandle;
};
Handles HandlesOf(const Request& rq);
// The handle check of tag 0x40 and the rights on its packet; false when the reply is complete
// (the result 2, or the access-error block).
bool TargetPacket(const Request& rq, RTS_UI32 ulRights, BTagWriter* w, PacketTarget* pTarget);

}  // namespace tracemgr::srv
