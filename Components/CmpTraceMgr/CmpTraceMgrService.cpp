// Service group 15: the handler, the handles and rights every service checks, the reply's tag
// forms, and the services that act on whole packets (list, delete, complete, open, close, state,
// start, stop, restart, reset the trigger, store, restore).
#include "CmpTraceMgrFile.h"
#include "CmpTraceMgrService.h"

#include "CmpSrvItf.h"
#include "SysFileItf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tracemgr::srv {

// --- the reply's tags ------------------------------------------------------------------------------

void PutLe(RTS_UI8* p, RTS_UI64 value, RTS_UI32 bytes) {
    // The least significant byte comes first whatever the host's byte order, since the value is
    // shifted and not copied: 0x1234 in 2 bytes gives 34 12. The value has 64 bits, so bytes must
    // not exceed 8, and the buffer must have room for that many.
    for (RTS_UI32 i = 0; i < bytes; ++i) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}

// Only the low 16 bits of the result go into the reply. The content is two bytes long, hence
// BTAG_ALIGN_4_2; the single-tag forms below use the same alignment for two bytes and
// BTAG_ALIGN_4_0 for four or eight.
RTS_RESULT WriteResult(BTagWriter* w, RTS_RESULT result) {
    RTS_UI8 bytes[2];
    PutLe(bytes, static_cast<RTS_UI16>(result), 2);
    return BTagWriteSingleTag(w, TAG_RESULT, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteU32(BTagWriter* w, RTS_UI32 id, RTS_UI32 value) {
    RTS_UI8 bytes[4];
    PutLe(bytes, value, 4);
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteU64(BTagWriter* w, RTS_UI32 id, RTS_UI64 value) {
    RTS_UI8 bytes[8];
    PutLe(bytes, value, 8);
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteU16(BTagWriter* w, RTS_UI32 id, RTS_UI16 value) {
    RTS_UI8 bytes[2];
    PutLe(bytes, value, 2);
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

// The value takes the first byte and a zero fills the second, so the content has the length that
// BTAG_ALIGN_4_2 goes with: 5 is sent as 05 00.
RTS_RESULT WriteByte2(BTagWriter* w, RTS_UI32 id, RTS_UI8 value) {
    const RTS_UI8 bytes[2] = {value, 0};
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

// One value byte and three zeros, the same bytes that WriteU32 produces for a value below 256.
RTS_RESULT WriteByte(BTagWriter* w, RTS_UI32 id, RTS_UI8 value) {
    const RTS_UI8 bytes[4] = {value, 0, 0, 0};
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

// A null text is written as an empty one, so the tag is present either way. The steps form a
// chain: the first that fails skips the rest, and its result is returned.
RTS_RESULT WriteText(BTagWriter* w, RTS_UI32 id, const char* pszText, BTagAlignment alignment) {
    if (pszText == nullptr) pszText = "";
    RTS_RESULT result = BTagWriterStartTag(w, id, alignment, 0);
    if (result == ERR_OK) result = BTagWriterAppendString(w, pszText);
    // Zero bytes up to the next tag's 4-byte boundary.
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(w, id);
    return result;
}

// With ulSize 0 pData is not touched and may be null; the tag is then written with no content.
RTS_RESULT WriteBytes(BTagWriter* w, RTS_UI32 id, const void* pData, RTS_UI32 ulSize) {
    const RTS_UI8 zeros[4] = {};
    RTS_RESULT result = BTagWriterStartTag(w, id, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK && ulSize != 0) result = BTagWriterAppendBlob(w, pData, ulSize);
    // The padding is part of the tag's content: 5 bytes get 3 zeros and make 8, while 8 bytes get
    // none. The tag does not carry the unpadded length.
    if (result == ERR_OK && ulSize % 4 != 0) result = BTagWriterAppendBlob(w, zeros, 4 - ulSize % 4);
    if (result == ERR_OK) result = BTagWriterEndTag(w, id);
    return result;
}

// --- handles ---------------------------------------------------------------------------------------

PacketTarget::~PacketTarget() {
    // Gives back the reference taken by Hold. Services keep their PacketTarget on the stack, so an
    // early return releases the packet too.
    if (IsHandle(hPacket)) Release(static_cast<TracePacket*>(hPacket));
}

// The reference keeps the packet's memory valid after the list lock is dropped, and the copied
// name lets the rights be asked without touching the packet again. Callers hold the list lock and
// pass an empty target: a handle already in it would be overwritten and its reference never
// released.
void Hold(TracePacket* pPacket, PacketTarget* pTarget) {
    AddRef(pPacket);
    pTarget->hPacket = pPacket;
    snprintf(pTarget->szApplication, sizeof(pTarget->szApplication), "%s",
             pPacket->Application != nullptr ? pPacket->Application->szName : "");
}

bool FindPacket(RTS_UI32 ulWireId, PacketTarget* pTarget) {
    // Neither 0 nor kNoHandle names a packet, so a request with a missing or malformed handle ends
    // here without taking the lock.
    if (ulWireId == kNoHandle || ulWireId == 0 || S().hPackets.load() == RTS_INVALID_HANDLE) return false;
    ListLock lock;
    TracePacket* p = PacketByWireId(ulWireId);
    // A target that already holds a packet is refused, because Hold would overwrite its handle and
    // lose that reference.
    if (p == nullptr || IsHandle(pTarget->hPacket)) return false;
    Hold(p, pTarget);
    return true;
}

// Looks the record up within the given packet only, so a record id of another packet is not found
// through this one.
RTS_HANDLE FindRecord(RTS_HANDLE hPacket, RTS_UI32 ulWireId) {
    if (ulWireId == kNoHandle || ulWireId == 0) return RTS_INVALID_HANDLE;
    ListLock lock;
    auto* p = static_cast<TracePacket*>(hPacket);
    // Holding a packet keeps its memory but not its place in the list. One deleted since
    // FindPacket is still readable, yet no longer listed, and its records are not handed out.
    if (!IsHandle(hPacket) || !IsListed(p)) return RTS_INVALID_HANDLE;
    TraceRecord* r = RecordByWireId(p, ulWireId);
    return r != nullptr ? HandleOf(r) : RTS_INVALID_HANDLE;
}

// Gives kNoHandle for a packet no longer in the list, which is how ServiceOpen notices that a
// packet it holds was deleted in the meantime.
RTS_UI32 PacketWireId(RTS_HANDLE hPacket) {
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return kNoHandle;
    ListLock lock;
    auto* p = static_cast<TracePacket*>(hPacket);
    return IsListed(p) ? p->WireId : kNoHandle;
}

RTS_UI32 RecordWireId(RTS_HANDLE hPacket, RTS_HANDLE hRecord) {
    if (!IsHandle(hPacket) || S().hPackets.load() == RTS_INVALID_HANDLE) return kNoHandle;
    ListLock lock;
    auto* p = static_cast<TracePacket*>(hPacket);
    if (!IsListed(p)) return kNoHandle;
    // The qualified name picks the lookup by record handle; the FindRecord of this namespace takes
    // a wire id instead.
    TraceRecord* r = tracemgr::FindRecord(p, hRecord);
    return r != nullptr ? r->WireId : kNoHandle;
}

// Parent tags are skipped, and of a repeated tag the last one counts. Content that ReadU32 rejects
// sets kNoHandle, even over an earlier good value, and the lookups then refuse it.
Handles HandlesOf(const Request& rq) {
    Handles h;
    ForEachTag(rq.pData, rq.ulSize, [&h](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent) return;
        RTS_UI32 value = 0;
        if (id == TAG_PACKET) h.packet = ReadU32(content, size, &value) ? value : kNoHandle;
        if (id == TAG_RECORD) h.record = ReadU32(content, size, &value) ? value : kNoHandle;
    });
    return h;
}

// --- rights ----------------------------------------------------------------------------------------

namespace {
// The object whose rights decide when a packet names no application.
constexpr const char* kDeviceObject = "Device";
}  // namespace

// Exactly one of application and device object is passed: a null or empty name falls back to the
// device. On refusal the access check has already written its block into w, so a caller that gets
// false returns without adding a result.
bool HasRights(const char* pszApplication, RTS_UI32 ulRights, RTS_UI32 ulSessionId, BTagWriter* w) {
    const bool app = pszApplication != nullptr && pszApplication[0] != '\0';
    return AppHasAccessRights(app ? pszApplication : nullptr, app ? nullptr : kDeviceObject, ulRights, ulSessionId, w) ==
           ERR_OK;
}

bool MayView(const char* pszApplication, RTS_UI32 ulSessionId) {
    // A refusal writes its block into a scratch reply of its own.
    alignas(4) RTS_UI8 scratch[512];
    // This writer is never finished, since only the yes or no matters. It keeps refusals out of
    // the real reply, where ServiceList would otherwise collect one for each packet the session
    // may not see.
    BTagWriter w;
    if (BTagWriterInit(&w, scratch, sizeof(scratch)) != ERR_OK) return false;
    return HasRights(pszApplication, RIGHT_VIEW, ulSessionId, &w);
}

// Turns a client's file name into a path under the PlcLogic directory. The name must be relative:
// null, empty, or starting with a slash or backslash is refused. The buffer may already be filled
// when a later check refuses, so pszPath counts only with ERR_OK.
RTS_RESULT ClientPath(const char* pszName, char* pszPath, RTS_SIZE size, bool bWrite) {
    if (pszName == nullptr || pszName[0] == '\0' || pszName[0] == '/' || pszName[0] == '\\') return ERR_PARAMETER;
    // Placeholders, drives and parents would lead out of the PlcLogic directory.
    for (const char* c = pszName; *c != '\0'; ++c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and get every non-ASCII name refused.
        const auto ch = static_cast<unsigned char>(*c);
        if (ch < 0x20 || ch == ':' || ch == '$') return ERR_PARAMETER;
    }
    // Walks the name part by part, with both kinds of slash as separators. "a/../b" gives "a" and
    // then "..", which is refused; "a..b" is a single part of four characters and passes. Empty
    // parts, as in "a//b", are stepped over.
    for (const char* part = pszName; *part != '\0';) {
        const RTS_SIZE length = strcspn(part, "/\\");
        if (length == 2 && part[0] == '.' && part[1] == '.') return ERR_PARAMETER;
        part += length;
        if (*part != '\0') ++part;
    }
    // A store writes the file, a restore reads it: of the runtime's own files (the application's
    // lie in the same directory) only trace packet files are a trace's.
    const RTS_UI32 intent = (bWrite ? SYSFILE_CLIENT_WRITE : SYSFILE_CLIENT_READ) | SYSFILE_CLIENT_ONLINE;
    const auto allowed = [intent](const char* pszFile) {
        if (SysFileClientMay(pszFile, intent, SYSFILE_OWN_TRACE) == ERR_OK) return true;
        LogAddRepeating(STD_LOGGER, pszFile, static_cast<RTS_UI32>(strlen(pszFile)), CMPID_CmpTraceMgr, LOG_WARNING,
                        ERR_PARAMETER, 0, "Trace file name refused: <file>%s</file>", pszFile);
        return false;
    };
    // The client's name is checked as sent, and a 0 from SysFileIsBlacklisted refuses it. The
    // mapped path then goes through the same client check, because the prefix step has made a
    // different string of it.
    if (!allowed(pszName) || SysFileIsBlacklisted(pszName) == 0) return ERR_PARAMETER;
    if (SysFilePlcLogicPrefix(pszPath, size, nullptr, pszName, "") != ERR_OK) return ERR_PARAMETER;
    if (!allowed(pszPath)) return ERR_PARAMETER;
    return ERR_OK;
}

// When this returns false the reply already holds the answer, either ERR_PARAMETER or the refusal
// block, and the service just returns. The packet is looked up before the rights because its
// application decides which rights are asked. It stays held in pTarget either way, until the
// target is destroyed.
bool TargetPacket(const Request& rq, RTS_UI32 ulRights, BTagWriter* w, PacketTarget* pTarget) {
    if (!FindPacket(HandlesOf(rq).packet, pTarget)) {
        WriteResult(w, ERR_PARAMETER);
        return false;
    }
    return HasRights(pTarget->szApplication, ulRights, rq.ulSessionId, w);
}

namespace {

// --- packet services -------------------------------------------------------------------------------

void ServiceList(const Request& rq, BTagWriter* w) {
    // The names are copied in one walk under the list lock: a packet that another client deletes
    // meanwhile takes its names with it, and a walk that stood on it would end there. The rights
    // are asked afterwards, outside the lock.
    struct Listed {
        std::string name;
        std::string application;
    };
    std::vector<Listed> packets;
    {
        ListLock lock;
        RTS_RESULT result = ERR_FAILED;
        for (RTS_HANDLE p = TraceMgrPacketGetFirst(&result); result == ERR_OK && IsHandle(p);
             p = TraceMgrPacketGetNext(p, &result)) {
            TracePacketConfig config{};
            // A packet whose configuration can't be read is left out; the loop still moves on to
            // the next.
            if (TraceMgrPacketGetConfig(p, &config) != ERR_OK) continue;
            packets.push_back({config.pszName != nullptr ? config.pszName : "",
                               config.pszApplicationName != nullptr ? config.pszApplicationName : ""});
        }
    }
    for (const Listed& packet : packets) {
        // A session sees the packets of the applications it may view.
        if (!MayView(packet.application.c_str(), rq.ulSessionId)) continue;
        // The results of the writer calls are dropped here, as in the other services:
        // TraceMgrServiceHandler learns from BTagWriterFinish that the space ran out. The list has
        // no result tag, so a session that may view nothing gets an empty reply.
        BTagWriterStartTag(w, TAG_LIST_ENTRY, BTAG_ALIGN_4_0, 0);
        WriteText(w, TAG_LIST_NAME, packet.name.c_str(), BTAG_ALIGN_4_0);
        BTagWriterEndTag(w, TAG_LIST_ENTRY);
    }
}

// Closing needs only the view right, like opening. The default is the stricter right, so a service
// added to ServiceOnPacket requires modify until it is listed here.
RTS_UI32 RightsOf(RTS_UI16 service) {
    switch (service) {
        case SRV_OPEN:
        case SRV_CLOSE:
        case SRV_STATE:
            return RIGHT_VIEW;
        default:
            return RIGHT_MODIFY;
    }
}

bool Target(const Request& rq, RTS_UI16 service, BTagWriter* w, PacketTarget* pTarget) {
    return TargetPacket(rq, RightsOf(service), w, pTarget);
}

void ServiceOnPacket(const Request& rq, RTS_UI16 service, BTagWriter* w) {
    PacketTarget t;
    if (!Target(rq, service, w, &t)) return;
    // Stands for an id that the switch doesn't know: after the packet and rights checks it is
    // answered with ERR_PARAMETER.
    RTS_RESULT result = ERR_PARAMETER;
    switch (service) {
        case SRV_DELETE: {
            TracePacketConfig config{};
            result = TraceMgrPacketGetConfig(t.hPacket, &config);
            if (result == ERR_OK) {
                // A packet flagged to survive the exit can't be deleted by a client, whatever its
                // rights. For the others, the reference in t outlasts the delete, so the handle
                // stays valid memory until this function returns.
                result = (config.Flags & TRACE_PACKET_FLAG_SURVIVES_EXIT) != 0 ? ERR_ACCESS_DENIED
                                                                              : TraceMgrPacketDelete(t.hPacket);
            }
            break;
        }
        case SRV_COMPLETE:
            result = TraceMgrPacketComplete(t.hPacket);
            break;
        case SRV_CLOSE:
            result = TraceMgrPacketClose(t.hPacket);
            break;
        case SRV_START:
            result = TraceMgrPacketStart(t.hPacket);
            break;
        case SRV_STOP:
            result = TraceMgrPacketStop(t.hPacket);
            break;
        case SRV_RESTART:
            result = TraceMgrPacketRestart(t.hPacket);
            break;
        case SRV_RESET_TRIGGER:
            result = TraceMgrPacketResetTrigger(t.hPacket);
            break;
        default:
            break;
    }
    WriteResult(w, result);
}

void ServiceOpen(const Request& rq, BTagWriter* w) {
    const char* name = nullptr;
    bool bad = false;
    ForEachTag(rq.pData, rq.ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size, bool parent) {
        if (parent || id != TAG_NAME) return;
        // With several name tags the last one decides. A malformed one sets bad, which is tested
        // along with name because name may still hold the text of an earlier tag.
        bad = !ReadText(content, size, &name);
    });
    if (name == nullptr || bad) {
        WriteResult(w, ERR_PARAMETER);
        return;
    }
    // The packet of that name is held from its look-up on: deleted while the rights are asked, it
    // is answered as gone, and a packet made meanwhile in its block is not taken for it.
    PacketTarget t;
    RTS_RESULT result = ERR_FAILED;
    {
        ListLock lock;
        RTS_HANDLE p = TraceMgrPacketOpen(name, &result);
        if (result == ERR_OK) Hold(static_cast<TracePacket*>(p), &t);
    }
    if (result == ERR_OK) {
        if (!HasRights(t.szApplication, RIGHT_VIEW, rq.ulSessionId, w)) return;
        // Asked again after the rights check, which ran outside the lock: kNoHandle means the
        // packet left the list meanwhile, and the client gets ERR_NO_OBJECT instead of a dead id.
        const RTS_UI32 id = PacketWireId(t.hPacket);
        if (id == kNoHandle) result = ERR_NO_OBJECT;
        else WriteU32(w, TAG_PACKET, id);
    }
    WriteResult(w, result);
}

// Success is answered with the state block alone, without a result tag; a result tag appears only
// when the state can't be read.
void ServiceState(const Request& rq, BTagWriter* w) {
    PacketTarget t;
    if (!Target(rq, SRV_STATE, w, &t)) return;
    TracePacketState state{};
    const RTS_RESULT result = TraceMgrPacketGetState(t.hPacket, &state);
    if (result != ERR_OK) {
        WriteResult(w, result);
        return;
    }
    BTagWriterStartTag(w, TAG_STATE_BLOCK, BTAG_ALIGN_4_0, 0);
    WriteU32(w, TAG_STATE, state.State);
    WriteU64(w, TAG_START_TIME, state.StartTime);
    WriteU32(w, TAG_TRIGGER_STATE, state.TriggerState.State);
    WriteU64(w, TAG_TRIGGER_TIMESTAMP, state.TriggerState.Timestamp);
    BTagWriterEndTag(w, TAG_STATE_BLOCK);
}

// The path of tag 0x4C: ERR_NO_OBJECT without the tag, ERR_PARAMETER for one that is refused.
RTS_RESULT PathOf(const Request& rq, char* pszPath, RTS_SIZE size, bool bWrite) {
    const char* name = nullptr;
    bool bad = false;
    ForEachTag(rq.pData, rq.ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 length, bool parent) {
        if (parent || id != TAG_PATH) return;
        bad = !ReadText(content, length, &name);
    });
    // Tested before the null check: a malformed tag can leave name null and would then pass for a
    // missing one, so ServiceStore would store without the client's path.
    if (bad) return ERR_PARAMETER;
    if (name == nullptr) return ERR_NO_OBJECT;
    return ClientPath(name, pszPath, size, bWrite);
}

void ServiceStore(const Request& rq, BTagWriter* w) {
    PacketTarget t;
    if (!Target(rq, SRV_STORE, w, &t)) return;
    char path[TRACE_FILE_PATH_SIZE];
    const RTS_RESULT mapped = PathOf(rq, path, sizeof(path), true);
    // A missing path tag is no error here: null is passed on and TraceMgrPacketStore settles the
    // file. A path that was sent but refused ends the service instead of falling back to that.
    if (mapped != ERR_OK && mapped != ERR_NO_OBJECT) {
        WriteResult(w, mapped);
        return;
    }
    WriteResult(w, TraceMgrPacketStore(t.hPacket, mapped == ERR_OK ? path : nullptr));
}

void ServiceRestore(const Request& rq, BTagWriter* w) {
    char path[TRACE_FILE_PATH_SIZE];
    const RTS_RESULT mapped = PathOf(rq, path, sizeof(path), false);
    // Unlike a store, a restore can't do without the path, so a missing tag is answered with
    // ERR_PARAMETER as well.
    if (mapped != ERR_OK) {
        WriteResult(w, ERR_PARAMETER);
        return;
    }
    // The rights are those on the application the file names.
    TracePacketFileConfig file{};
    RTS_UI32 records = 0;
    // Called with no record array, because only the application's name is wanted.
    // TRACE_ERR_NO_RECORD_ARRAY is therefore accepted like ERR_OK.
    const RTS_RESULT read = TraceMgrGetConfigFromFile(path, &file, nullptr, 0, &records);
    if (read != ERR_OK && read != TRACE_ERR_NO_RECORD_ARRAY) {
        WriteResult(w, read);
        return;
    }
    char app[APP_MAX_NAME_LEN + 1];
    // The name is copied before the release, which ends the use of the file configuration's
    // strings. Releasing ahead of the rights check means a refusal leaves nothing behind. A file
    // without an application yields an empty name, and HasRights then asks for the device.
    snprintf(app, sizeof(app), "%s", file.Config.pszApplicationName != nullptr ? file.Config.pszApplicationName : "");
    TraceMgrGetConfigFromFileRelease(&file, nullptr, 0);
    if (!HasRights(app, RIGHT_MODIFY, rq.ulSessionId, w)) return;
    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 id = kNoHandle;
    RestorePacket(path, &result, &id);
    if (result == ERR_OK) WriteU32(w, TAG_PACKET, id);
    WriteResult(w, result);
}

// Services return nothing; their outcome is in the reply. The default case takes the services that
// need only a packet and a result, and also an id within the range that has no case of its own.
void RunService(RTS_UI16 service, const Request& rq, BTagWriter* w) {
    switch (service) {
        case SRV_LIST:
            ServiceList(rq, w);
            break;
        case SRV_CREATE:
            ServiceCreate(rq, w);
            break;
        case SRV_OPEN:
            ServiceOpen(rq, w);
            break;
        case SRV_READ:
            ServiceRead(rq, w);
            break;
        case SRV_STATE:
            ServiceState(rq, w);
            break;
        case SRV_CONFIG:
            ServiceConfig(rq, w);
            break;
        case SRV_ADD_RECORD:
            ServiceAddRecord(rq, w);
            break;
        case SRV_REMOVE_RECORD:
            ServiceRemoveRecord(rq, w);
            break;
        case SRV_RECORD_CONFIG:
            ServiceRecordConfig(rq, w);
            break;
        case SRV_STORE:
            ServiceStore(rq, w);
            break;
        case SRV_RESTORE:
            ServiceRestore(rq, w);
            break;
        case SRV_FILE_CONFIG:
            ServiceFileConfig(rq, w);
            break;
        default:
            ServiceOnPacket(rq, service, w);
            break;
    }
}

}  // namespace
}  // namespace tracemgr::srv

using namespace tracemgr::srv;

RTS_RESULT TraceMgrServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    // Services parse ContentSize bytes, not ulCount, so the request must hold at least that many;
    // bytes beyond are ignored. A null request is accepted only with a content size of 0.
    if (pHeader == nullptr || request.ulCount < pHeader->ContentSize ||
        (request.pData == nullptr && pHeader->ContentSize != 0)) {
        return ERR_PARAMETER;
    }
    if (pHeader->ServiceId < SRV_LIST || pHeader->ServiceId > SRV_LAST) return ERR_SERVICE_NOT_SUPPORTED;
    BTagWriter writer;
    if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    const Request rq{request.pData, pHeader->ContentSize, pHeader->SessionId, ulChannelId};
    RunService(pHeader->ServiceId, rq, &writer);
    RTS_UI32 size = 0;
    if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) {
        // A reply space too small for what the service wrote: the result alone says so.
        if (BTagWriterInit(&writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
        WriteResult(&writer, ERR_BUFFERSIZE);
        if (BTagWriterFinish(&writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    }
    // Loaded once into a local, so the pointer that is tested is the one that is called, even if
    // another thread changes it in between.
    tracemgr::PFServerFinishRequest finishRequest = tracemgr::Imp().serverFinishRequest.load();
    return finishRequest != nullptr ? finishRequest(ulChannelId, reply.pData, size) : ERR_NOT_INITIALIZED;
}
