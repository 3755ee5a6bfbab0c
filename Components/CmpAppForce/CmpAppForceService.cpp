// The force service group: release all forces of an application (32) and read them (33). The read
// copies the forces it reports under the list lock, so a force released by a task or another
// service meanwhile is never touched after it was freed.
#include "CmpAppForceInternal.h"
#include "CmpAppForceServices.h"

#include "BTagWalk.h"
#include "CmpByteOrder.h"

#include <cstring>
#include <vector>

using namespace appforce;
using namespace byteorder;

namespace {

// Answers a force service request by walking its tags and writing reply tags into the caller's
// buffer. AppForceServiceHandler2 checks the header, then hands each request tag to ReleaseAll or
// Read. Both share one Call, whose writer fills the reply and whose ended flag stops the walks at
// every level. Application turns the session in a tag into an application and checks its rights
// before forces are touched. ServiceEntry wraps the handler and passes a finished reply on.
constexpr RTS_UI32 kTagRequest = 0x81;
constexpr RTS_UI32 kTagApp = 0x11;
constexpr RTS_UI32 kTagResult = 0x01;
constexpr RTS_UI32 kTagRange = 0x11;
constexpr RTS_UI32 kTagBit = 0x18;
constexpr RTS_UI32 kTagProperty = 0x20;
// Session id (4 bytes), data GUID (16) and index of the first force wanted (4), at offsets 0, 4
// and 20.
constexpr RTS_UI32 kReadRequestSize = 24;

using btag::Tag;
using btag::TagWalk;

// A force as the read service reports it.
struct ForceCopy {
    AppForceVarRef ref;
    std::vector<RTS_UI8> value;
};

bool WriteU16Tag(BTagWriter* w, RTS_UI32 id, RTS_UI16 value) {
    RTS_UI8 b[2];
    PutLe16(b, value);
    return BTagWriteSingleTag(w, id, BTAG_ALIGN_4_2, 0, b, sizeof(b)) == ERR_OK;
}

// Pads the content to a multiple of four: a head of 8 bytes with a value of 1 becomes 12. A
// failing step leaves the tag half written, so the caller must go back to a savepoint.
bool WriteEntryTag(BTagWriter* w, RTS_UI32 id, const RTS_UI8* pHead, RTS_UI32 ulHead, const std::vector<RTS_UI8>& value) {
    return BTagWriterStartTag(w, id, BTAG_ALIGN_4_0, 0) == ERR_OK && BTagWriterAppendBlob(w, pHead, ulHead) == ERR_OK &&
           (value.empty() || BTagWriterAppendBlob(w, value.data(), static_cast<RTS_UI32>(value.size())) == ERR_OK) &&
           BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0) == ERR_OK && BTagWriterEndTag(w, id) == ERR_OK;
}

bool WriteForce(BTagWriter* w, const ForceCopy& f) {
    const AppForceVarRef& r = f.ref;
    RTS_UI8 head[20] = {};
    if (r.Kind == APP_FORCE_KIND_RANGE) {
        PutLe16(head, r.Area);
        PutLe32(head + 2, r.Offset);
        PutLe16(head + 6, r.Size);
        return WriteEntryTag(w, kTagRange, head, 8, f.value);
    }
    if (r.Kind == APP_FORCE_KIND_BIT) {
        // A bit force takes two tags: the force itself, then its bit address as a range.
        PutLe16(head, 1);
        PutLe16(head + 2, r.Area);
        PutLe32(head + 4, r.Offset);
        PutLe16(head + 8, r.Size);
        head[10] = static_cast<RTS_UI8>(r.Bit);
        head[11] = static_cast<RTS_UI8>(r.Bit);
        head[12] = f.value.empty() ? 0 : f.value[0];
        if (!WriteEntryTag(w, kTagBit, head, 13, {})) return false;
        RTS_UI8 addr[8] = {};
        PutLe16(addr, r.Area);
        // Byte offset 10 and bit 5 give bit address 85. The size after it stays 0, which marks a
        // bit address rather than a byte range.
        PutLe32(addr + 2, r.Offset * 8 + r.Bit);
        return WriteEntryTag(w, kTagRange, addr, 8, {});
    }
    // Property: value size, instance area, accessor area, instance, getter and setter offsets.
    PutLe16(head, r.Area);
    // In a property reference Area holds the value's size and Size the instance's area, unlike in
    // the other kinds.
    PutLe16(head + 2, r.Size);
    PutLe16(head + 4, r.Reserved);
    PutLe32(head + 6, r.Offset);
    PutLe32(head + 10, r.Offset2);
    PutLe32(head + 14, r.Offset3);
    return WriteEntryTag(w, kTagProperty, head, 18, f.value);
}

// True when the read's result tag still fits behind what is written.
bool RoomForResult(BTagWriter* w) {
    // Writes the result tag on trial and takes it back. The code used does not matter, since every
    // result has two bytes.
    BTagWriterSavepoint save;
    BTagWriterCreateSavepoint(w, &save);
    const bool fits = WriteU16Tag(w, kTagResult, APPFORCE_READ_BUFFER_FULL);
    BTagWriterRestoreSavepoint(w, &save);
    return fits;
}

// Empty both when the application has no list and when the list has no entries. The order is that
// of the list, newest force first.
std::vector<ForceCopy> CopyForces(ApplicationRecord* pApp) {
    std::vector<ForceCopy> forces;
    if (!ListExists(pApp)) return forces;
    ListLock lock(pApp);
    for (AppForceEntry* e = FirstEntry(pApp); e != nullptr; e = NextEntry(pApp, e)) {
        const RTS_UI8* v = e->ForceValue.Data();
        forces.push_back({e->Reference, std::vector<RTS_UI8>(v, v + AppForceValueSize(&e->Reference))});
    }
    return forces;
}

struct Call {
    ServiceHeader* pHeader;
    DataUnit* pReply;
    BTagWriter writer;
    // Set once the reply is final; no further tag is handled after that.
    bool ended;
};

// A tag shorter than four bytes counts as session 0. On null, ended is set and the caller must
// write nothing more, as both checks were given the writer for their own error.
ApplicationRecord* Application(Call* c, const Tag& t, RTS_UI32 ulRights) {
    const RTS_UI32 session = t.size >= 4 ? Le32(t.data) : 0;
    ApplicationRecord* pApp = AppSrvGetApplication(c->pReply, nullptr, &c->writer, session);
    if (pApp == nullptr) {
        c->ended = true;
        return nullptr;
    }
    if (AppHasAccessRights(pApp->szName, nullptr, ulRights, c->pHeader->SessionId, &c->writer) != ERR_OK) {
        c->ended = true;
        return nullptr;
    }
    return pApp;
}

void ReleaseAll(Call* c, const Tag& request) {
    TagWalk walk(request.data, request.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id != kTagApp) continue;
        ApplicationRecord* pApp = Application(c, t, APP_RIGHT_MODIFY);
        if (pApp == nullptr) return;
        // With 0 the variables keep their forced values. A failure ends the service, but
        // applications released by earlier tags stay released.
        if (AppReleaseAllForceValues(pApp, 0) != ERR_OK) {
            WriteU16Tag(&c->writer, 1, 1);
            c->ended = true;
            return;
        }
        WriteU16Tag(&c->writer, 0, 0);
    }
}

// The forces of one application tag into the open reply tag 129; false when the service ends. A
// force that leaves no room for the result behind it is dropped like one that does not fit.
bool ReadForces(Call* c, const Tag& t) {
    ApplicationRecord* pApp = Application(c, t, APP_RIGHT_VIEW);
    if (pApp == nullptr) return false;
    const std::vector<ForceCopy> forces = CopyForces(pApp);
    // Tested before the GUID, so an application without forces gives this answer even to a stale
    // GUID.
    if (forces.empty()) {
        WriteU16Tag(&c->writer, kTagResult, APPFORCE_READ_NO_FORCES);
        return false;
    }
    RTS_GUID guid{};
    // The size test must come first: it guards the GUID compare here and the index read at offset
    // 20 below.
    if (t.size < kReadRequestSize || AppGetDataGuid(pApp, &guid) != ERR_OK || memcmp(&guid, t.data + 4, sizeof(guid)) != 0) {
        WriteU16Tag(&c->writer, kTagResult, APPFORCE_READ_GUID_MISMATCH);
        return false;
    }
    // Counts forces, not tags, so a bit force with its two tags advances it by one. An index at or
    // past the end gives only the result 0.
    const RTS_UI32 first = Le32(t.data + 20);
    RTS_UI16 result = 0;
    for (size_t i = first; i < forces.size(); ++i) {
        // One savepoint per force, so the two tags of a bit force are kept or dropped together.
        BTagWriterSavepoint save;
        BTagWriterCreateSavepoint(&c->writer, &save);
        if (!WriteForce(&c->writer, forces[i]) || !RoomForResult(&c->writer)) {
            BTagWriterRestoreSavepoint(&c->writer, &save);
            result = APPFORCE_READ_BUFFER_FULL;
            break;
        }
    }
    WriteU16Tag(&c->writer, kTagResult, result);
    return true;
}

void Read(Call* c, const Tag& request) {
    BTagWriterStartTag(&c->writer, kTagRequest, BTAG_ALIGN_4_0, 0);
    TagWalk walk(request.data, request.size);
    Tag t;
    while (!c->ended && walk.Next(&t)) {
        if (t.id != kTagApp) continue;
        if (!ReadForces(c, t)) {
            // Closes the reply tag only if ReadForces wrote a result itself. ended must be tested
            // before it is set below.
            if (!c->ended) BTagWriterEndTag(&c->writer, kTagRequest);
            c->ended = true;
            return;
        }
    }
    if (!c->ended) BTagWriterEndTag(&c->writer, kTagRequest);
}

}  // namespace

RTS_RESULT AppForceServiceHandler2(RTS_UI32 /*ulChannelId*/, ServiceHeader* pHeader, RTS_UI8* pRequest,
                                   RTS_UI32 ulRequestSize, DataUnit* pReply) {
    if (pHeader == nullptr || pReply == nullptr) return ERR_PARAMETER;
    // The walk below runs over ContentSize bytes, so a header announcing 100 bytes for a request
    // of 8 is refused here.
    if (ulRequestSize < pHeader->ContentSize) return ERR_PARAMETER;
    const RTS_UI16 id = pHeader->ServiceId;
    if (!AppForceServes(id)) return ERR_NOT_SUPPORTED;
    Call c{pHeader, pReply, {}, false};
    // A reply buffer the writer cannot start in yields an empty reply, not an error.
    if (BTagWriterInit(&c.writer, pReply->pData, pReply->ulCount) != ERR_OK) {
        pReply->ulCount = 0;
        return ERR_OK;
    }
    TagWalk walk(pRequest, pHeader->ContentSize);
    Tag t;
    while (!c.ended && walk.Next(&t)) {
        if (t.id != kTagRequest) continue;
        if (id == SRV_FORCE_RELEASE_ALL) {
            ReleaseAll(&c, t);
        } else {
            Read(&c, t);
        }
    }
    RTS_UI8* buffer = nullptr;
    RTS_UI32 size = 0;
    BTagWriterFinish(&c.writer, &buffer, &size);
    // ulCount comes in as the buffer's capacity and goes out as the reply's length.
    pReply->ulCount = size;
    return ERR_OK;
}

namespace appforce {

// The handler updates the local copy of reply, so srvFinish gets the written length while the
// caller's own DataUnit keeps its count. After an error srvFinish is not called.
RTS_RESULT ServiceEntry(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply) {
    const RTS_RESULT result = AppForceServiceHandler2(ulChannelId, pHeader, request.pData, request.ulCount, &reply);
    if (result == ERR_OK && Imp().srvFinish != nullptr) Imp().srvFinish(ulChannelId, reply.pData, reply.ulCount);
    return result;
}

}  // namespace appforce
