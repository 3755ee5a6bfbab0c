// The dispatcher of the visualisation service group and its services but the paint data:
// registration and removal of clients, their state and ids, posted events, the image pool's
// content file, the user-management events and client requests.
#include "CmpVisuServerInternal.h"

#include "CMUtlItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSrvItf.h"
#include "CmpLogItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>
#include <mutex>

namespace visusrv {

namespace {

// --- service 1 -------------------------------------------------------------------------------------

struct Registration {
    // Points into the request's own bytes, not at a copy, so a registration must be used up while
    // the request buffer is still there.
    const char* name = nullptr;
    // Used as it stands when the record ends after the name. A type read from the request gets
    // VISUSRV_CLIENT_TYPE_BIT added instead.
    RTS_UI32 clientType = VISUSRV_DEFAULT_CLIENT_TYPE;
    RTS_UI32 numTags = 0;
    VishClientTag* pTags = nullptr;  // heap, owner "CmpVisuServer"
};

// Leaves a null pointer and a count of 0, so it may be called again or on a registration that
// never had tags.
void FreeTags(Registration* r) {
    if (r->pTags != nullptr) SysMemFreeData(kOwner, r->pTags);
    r->pTags = nullptr;
    r->numTags = 0;
}

// The client tags of a registration record: E bytes from the extension size on (E = 8 + 84 N).
void ReadClientTags(const RTS_UI8* p, RTS_UI32 available, RTS_UI32 contentSize, Registration* r) {
    // The caller has made sure of these 4 bytes only. The count behind them may be read because
    // the check below demands an extension size of at least 8 that lies within the available
    // bytes. A record refused here or further down keeps its name and type and merely registers
    // without tags.
    const RTS_UI32 extension = Le32(p);
    if (extension < 8 || extension > 0xFFFF || extension > available) {
        LogOfRequest(LOG_ERROR, ERR_OK, 0,
            "Unexpected content of registerclient service: <extSize>%u</extSize>, <overallSize>%u</overallSize>",
            extension, contentSize);
        return;
    }
    // The count is bounded before it is multiplied, so that 84 * count cannot wrap in 32 bits and
    // match by chance: (65535 - 8) / 84 allows 780 tags. The size must then fit exactly; for two
    // tags it is 8 + 168 = 176.
    const RTS_UI32 count = Le32(p + 4);
    if (count > (0xFFFF - 8) / VISUSRV_WIRE_TAG_SIZE || extension != 8 + VISUSRV_WIRE_TAG_SIZE * count) {
        LogOfRequest(LOG_ERROR, ERR_OK, 0, "Unexpected content of registerclient service: <extSize>%u</extSize>, <expected>%u</expected>",
            extension, VISUSRV_WIRE_TAG_SIZE * count);
        return;
    }
    // A well-formed record without tags: pTags stays null and nothing is allocated.
    if (count == 0) return;
    auto* pTags = static_cast<VishClientTag*>(SysMemAllocData(kOwner, count * sizeof(VishClientTag), nullptr));
    if (pTags == nullptr) {
        LogOfRequest(LOG_ERROR, ERR_OK, 0, "Allocation of clienttags failed <expectedNum>%u</expectedNum>", count);
        return;
    }
    for (RTS_UI32 i = 0; i < count; ++i) {
        const RTS_UI8* wire = p + 8 + i * VISUSRV_WIRE_TAG_SIZE;
        VishClientTag& tag = pTags[i];
        // At most 2 + 40 bytes are filled below. Clearing the element first makes the rest of it
        // zero instead of leftover heap content.
        memset(&tag, 0, sizeof(tag));
        memcpy(tag.abyData, wire, 2);  // i16 id, as on the wire (little endian)
        // The text ends at its NUL, at its 82nd byte at the latest, and is cut at 40 characters.
        const RTS_UI8* text = wire + 2;
        size_t length = strnlen(reinterpret_cast<const char*>(text), VISUSRV_WIRE_TAG_TEXT - 1);
        if (length > 40) length = 40;
        memcpy(tag.abyData + 2, text, length);
    }
    r->pTags = pTags;
    r->numTags = count;
}

// One registration record; false when it has no terminated name (it then gives nothing).
bool ReadRegistration(const TagView& tag, Registration* r) {
    // The search stays within the tag, so a name without its NUL is refused before it is used as a
    // string. The registration read from an earlier record is then left untouched.
    const void* nul = memchr(tag.content, 0, tag.size);
    if (nul == nullptr) return false;
    // A later good record replaces an earlier one entirely. The old tags must be freed before the
    // assignment below overwrites the only pointer to them.
    FreeTags(r);
    *r = Registration{};
    r->name = reinterpret_cast<const char*>(tag.content);
    // The name's bytes include the NUL and are rounded up to a multiple of 4, where the client
    // type starts: "abc" takes 4 bytes and the type is at 4, "abcd" takes 5 and the type is at 8.
    const RTS_UI32 nameBytes = static_cast<RTS_UI32>(static_cast<const RTS_UI8*>(nul) - tag.content) + 1;
    RTS_UI32 at = (nameBytes + 3) & ~3u;
    // The rounded position can lie past the end of a tag that stops right after the name.
    // Comparing it first keeps the unsigned subtraction from wrapping.
    if (at <= tag.size && tag.size - at >= 4) {
        r->clientType = Le32(tag.content + at) | VISUSRV_CLIENT_TYPE_BIT;
        at += 4;
        if (tag.size - at >= 4) ReadClientTags(tag.content + at, tag.size - at, tag.size, r);
    }
    return true;
}

// Reads every top-level data tag as a registration record whatever its id, registers the last good
// one and answers with the id in tag 1. The tag array stays this function's: it is freed at the
// end, whether or not the client was accepted.
void ServiceRegister(ServiceCall& call) {
    Registration r;
    TagView tag;
    while (call.Next(&tag)) {
        if (tag.data) ReadRegistration(tag, &r);
        call.Leave();
    }
    // Tags are read only for a record that has a name, so there is nothing to free on this way
    // out. Dispatch recognises the ERR_PARAMETER and sends an empty reply.
    if (r.name == nullptr) {
        call.Check(ERR_PARAMETER);
        return;
    }
    const VishClientId id = VishRegisterClient4(r.name, r.clientType, r.numTags, r.pTags, call.owner, AddressOf(call));
    // Only an id in the valid range is stored for the caller. The unsigned comparison also sorts
    // out a negative result, which becomes a very large number.
    if (static_cast<RTS_UI32>(id) <= VISUSRV_MAX_CLIENT_ID) {
        if (testing::g_beforeStore != nullptr) testing::g_beforeStore(call.owner);
        const RTS_RESULT stored = StoreClient(call.running, id);
        if (stored == ERR_NO_OBJECT) {
            // The channel closed while the client was registered: the clean-up of its clients has
            // run, and the client goes as they went.
            VishRemoveClient(id);
        } else if (stored != ERR_OK) {
            LogOfRequest(LOG_WARNING, stored, 6, "Storing visualization client failed. Waiting for timeouts might be necessary");
        }
    }
    // The id is sent as the handler gave it, so a result outside the valid range reaches the
    // client as well. Each write runs only if the one before it succeeded.
    call.Start(1) && call.U32(static_cast<RTS_UI32>(id)) && call.End(1);
    FreeTags(&r);
}

// --- services 2, 3, 5 ---------------------------------------------------------------------------------

// Each top-level data tag of the id with at least the bytes its values take.
template <class F>
void ForEachValueTag(ServiceCall& call, RTS_UI32 tagId, RTS_UI32 minSize, F f) {
    // Tags of another id, containers and tags that are too short are passed over without an error.
    // A matching tag that is repeated calls f again, so services that answer inside f send one
    // answer for each. The minimum size is what lets f read its values without checks of its own.
    TagView tag;
    while (call.Next(&tag)) {
        if (tag.data && tag.id == tagId && tag.size >= minSize) f(tag);
        call.Leave();
    }
}

// Only a client of the caller goes; the answer is the same for any other.
void ServiceRemove(ServiceCall& call) {
    // One request may name several clients, each in its own tag 2. They share the single empty tag
    // 2 written after the loop, which comes even if no client was named.
    ForEachValueTag(call, 2, 4, [&call](const TagView& tag) {
        RemoveClient(call.owner, static_cast<VishClientId>(Le32(tag.content)));
    });
    call.Empty(2);
}

// Translates the handler's state into the number sent to the client. Values without a case of
// their own, VISH_REGISTERED among them, are sent as 0.
RTS_UI32 StateOf(RTS_I32 registered) {
    switch (registered) {
        case VISH_REGISTERED_UNKNOWN: return 3;
        case VISH_REGISTERED_PENDING: return 1;
        case VISH_REGISTERED_REFUSED: return 2;
        default: return 0;
    }
}

// Another caller's client is not registered for this one, and asking does not keep it alive.
void ServiceIsRegistered(ServiceCall& call) {
    ForEachValueTag(call, 3, 4, [&call](const TagView& tag) {
        const auto clientId = static_cast<VishClientId>(Le32(tag.content));
        // Starting from unknown means that a client the caller does not own is answered with state
        // 3, just like one that does not exist.
        RTS_I32 registered = VISH_REGISTERED_UNKNOWN;
        if (OwnsClient(call.owner, clientId)) {
            registered = VishIsRegistered(clientId);
            // Refused (the handler removed it now) or gone: the caller's entry goes too.
            if (registered == VISH_REGISTERED_REFUSED || registered == VISH_REGISTERED_UNKNOWN) {
                ForgetClient(call.owner, clientId);
            }
        } else {
            LogForeignClient(call.owner, SRV_VISU_ISREGISTERED, clientId);
        }
        call.Start(3) && call.U32(StateOf(registered)) && call.End(3);
    });
}

// The tag holds two words: the client id and a value of which only the low 16 bits count, taken as
// signed. A second word of 0x0001FFFE is thus passed on as -2. A client the caller does not own is
// answered with 0 without asking the handler.
void ServiceIsValidClientId(ServiceCall& call) {
    ForEachValueTag(call, 5, 8, [&call](const TagView& tag) {
        const auto clientId = static_cast<VishClientId>(Le32(tag.content));
        RTS_I32 valid = 0;
        if (OwnsClient(call.owner, clientId)) {
            valid = VishIsValidClientID(clientId, static_cast<RTS_I16>(Le32(tag.content + 4) & 0xFFFF));
        } else {
            LogForeignClient(call.owner, SRV_VISU_ISVALIDCLIENTID, clientId);
        }
        call.Start(5) && call.U32(valid != 0 ? 1 : 0) && call.End(5);
    });
}

// --- service 6 -----------------------------------------------------------------------------------

void ServicePostEvent(ServiceCall& call) {
    TagView tag;
    while (call.Next(&tag)) {
        if (tag.data || tag.id != TAG_VISU_POSTEVENT) {
            call.Leave();
            continue;
        }
        ContainerEvent e;
        ReadContainerEvent(call, &e, false);
        // Stands for a client the caller does not own. As it is not the result of a queued event,
        // it also makes the call below free the copy.
        RTS_RESULT result = VISH_ERR_UNKNOWN_CLIENT;
        if (OwnsClient(call.owner, e.event.ClientId)) {
            result = VishPostEvent2(&e.event, e.extension.ulSize != 0 ? &e.extension : nullptr);
        } else {
            LogForeignClient(call.owner, SRV_VISU_POSTEVENT, e.event.ClientId);
        }
        // The handler owns the copy once it queued the event.
        FreeOwnCopyUnlessQueued(&e, result);
        // No paint buffer is no failure for a posted event. The result may be changed only here,
        // after the copy's ownership was decided by what the handler really returned.
        if (result == ERR_NO_BUFFER) result = ERR_OK;
        call.Start(6) && call.U32(static_cast<RTS_UI32>(result)) && call.End(6);
    }
}

// --- service 7 -------------------------------------------------------------------------------------

// The content files written for callers, with the host of each: a file stays until it is read
// back or is old, and the pool writes only so many, so one host gets every name but one. A file
// that is gone (read back, or deleted as old when the pool wrote the next) counts no more; a name
// written anew is the new caller's.
struct ContentFile {
    // Never 0 in the table: files written for host 0 are not noted.
    RTS_UI32 host;
    char name[VISUSRV_IMAGE_POOL_NAME];
};
// Guards the table and its count. It is held from counting a host's files until the new one is
// noted, so two requests of one host cannot both take its last free place.
std::mutex s_contentLock;
// The first s_contentCount entries are in use, in no particular order, and no name occurs twice.
ContentFile s_contentFiles[BMPPOOL_MAX_CONTENT_FILES];
RTS_UI32 s_contentCount = 0;

// Judges by whether the size can be read, so a file that gives any error counts as gone.
bool FileExists(const char* pszName) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(pszName, &result);
    return result == ERR_OK;
}

// The files of the host that still exist (lock held); those that are gone leave the table.
RTS_UI32 ContentFilesOf(RTS_UI32 host) {
    RTS_UI32 n = 0;
    // Drops missing files of all hosts, not only of the one asked about. The last entry moves into
    // the gap and i stays where it is, so that the moved entry is examined too.
    for (RTS_UI32 i = 0; i < s_contentCount;) {
        if (!FileExists(s_contentFiles[i].name)) {
            s_contentFiles[i] = s_contentFiles[--s_contentCount];
            continue;
        }
        n += s_contentFiles[i].host == host ? 1 : 0;
        ++i;
    }
    return n;
}

// Expects s_contentLock to be held. An entry with the same name is removed before the new one is
// added, which keeps names unique; one match at most can therefore turn up, and the entry moved
// into its place needs no second look.
void NoteContentFile(RTS_UI32 host, const char* pszName) {
    for (RTS_UI32 i = 0; i < s_contentCount; ++i) {
        if (strcmp(s_contentFiles[i].name, pszName) == 0) s_contentFiles[i] = s_contentFiles[--s_contentCount];
    }
    // More names than the pool writes cannot exist at once; a full table drops its first.
    if (s_contentCount == BMPPOOL_MAX_CONTENT_FILES) s_contentFiles[0] = s_contentFiles[--s_contentCount];
    ContentFile& f = s_contentFiles[s_contentCount++];
    f.host = host;
    CMUtlSafeStrCpy(f.name, sizeof(f.name), pszName);
}

// The pool's contents written into a new file for the caller, within its host's share.
RTS_RESULT WriteContentsFor(RTS_UI32 host, char* pszName, RTS_SIZE nameSize) {
    std::lock_guard<std::mutex> lock(s_contentLock);
    // Host 0 is neither limited nor recorded.
    if (host != 0) {
        const RTS_UI32 held = ContentFilesOf(host);
        // The file about to be written counts as well: if the limit were 10, a host with 8 files
        // would get a ninth, and one with 9 would be refused.
        if (held + 1 >= BMPPOOL_MAX_CONTENT_FILES) {
            LogAddRepeating(STD_LOGGER, &host, sizeof(host), CMPID_CmpVisuServer, LOG_WARNING, ERR_FAILED, 0,
                            "Image pool contents not written for <peer>%u.%u.%u.%u</peer>: that host holds "
                            "<count>%u</count> of the <max>%u</max> content files (one host all but one)",
                            static_cast<unsigned>(host >> 24), static_cast<unsigned>((host >> 16) & 0xFF),
                            static_cast<unsigned>((host >> 8) & 0xFF), static_cast<unsigned>(host & 0xFF),
                            static_cast<unsigned>(held), static_cast<unsigned>(BMPPOOL_MAX_CONTENT_FILES));
            return ERR_FAILED;
        }
    }
    // The pool supplies the name, so the file can be noted only after it was written, and only if
    // that succeeded.
    const RTS_RESULT result = BmpPoolWriteContents(pszName, nameSize);
    if (result == ERR_OK && host != 0) NoteContentFile(host, pszName);
    return result;
}

void ServiceWriteImagePool(ServiceCall& call) {
    // A minimum of 0 lets an empty tag 7 ask for the file; its content is never looked at. Each
    // such tag has a file of its own written and is answered separately.
    ForEachValueTag(call, 7, 0, [&call](const TagView&) {
        char name[VISUSRV_IMAGE_POOL_NAME] = {};
        const RTS_RESULT result = WriteContentsFor(AddressOf(call), name, sizeof(name));
        if (!call.Start(7) || !call.U32(static_cast<RTS_UI32>(result))) return;
        if (result == ERR_OK) {
            // The name is sent with its NUL: a name of 8 characters takes 9 bytes. The limit of
            // sizeof(name) - 1 keeps the blob within the array even if the name fills it.
            call.Blob(name, static_cast<RTS_UI32>(strnlen(name, sizeof(name) - 1)) + 1);
            call.Fill();
        }
        call.End(7);
    });
}

// --- services 8 to 11 --------------------------------------------------------------------------------

// The data tags of a flat walk by id: content and size, for ids 1 to 9.
struct FlatTags {
    // Indexed by tag id. The pointers lead into the request, so a record that carries one on to an
    // event handler is good only during this call.
    RTS_UI8* content[10] = {};
    RTS_UI32 size[10] = {};

    // The first u32 of the tag, 0 when it is absent or shorter.
    RTS_UI32 Value(RTS_UI32 id) const { return size[id] >= 4 ? Le32(content[id]) : 0; }
};

// Walks the reader directly instead of through call.Next. The first tag of an id wins and later
// ones are ignored; an id that does not turn up keeps a null pointer and size 0, which Value reads
// as 0.
FlatTags ReadFlat(ServiceCall& call) {
    FlatTags tags;
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_FAILED;
    for (RTS_UI8* p = BTagReaderGetFirstTag(&call.reader, &parent, &id, &size, &result); p != nullptr;
         p = BTagReaderGetNextTag(&call.reader, &parent, &id, &size, &result)) {
        if (id < 10 && tags.content[id] == nullptr) {
            tags.content[id] = p;
            tags.size[id] = size;
        }
    }
    return tags;
}

// Posts the event; the result the service reports.
template <class Record>
RTS_RESULT PostUserMgmt(RTS_UI16 service, Record* pRecord) {
    // The result tells three cases apart: ERR_FAILED when there is no event to post,
    // ERR_NOT_INITIALIZED when no handler set bHandled, and otherwise the handler's own ulResult.
    // Callers must pass a zeroed record, or bHandled would not mean anything.
    const RTS_HANDLE hEvent = UserMgmtEvent(service);
    if (hEvent == RTS_INVALID_HANDLE) return ERR_FAILED;
    // The event's number counts from the first of these services: SRV_VISU_USERMGMT_GETUSERCOUNT
    // itself gives 1, the service after it 2.
    EventPost2(hEvent, static_cast<RTS_UI16>(service - SRV_VISU_USERMGMT_GETUSERCOUNT + 1), 1, pRecord);
    return pRecord->bHandled != 0 ? pRecord->ulResult : ERR_NOT_INITIALIZED;
}

void ServiceGetUserCount(ServiceCall& call) {
    const FlatTags t = ReadFlat(call);
    VisuUserMgmtGetUserCountParam p{};
    p.pRequest = t.content[1];
    p.ulValue2 = t.Value(2);
    p.ulValue3 = t.Value(3);
    // The reply tag is opened before the event is posted, so no handler runs for a reply that
    // cannot even be started.
    if (!call.Start(1)) return;
    const RTS_RESULT result = PostUserMgmt(SRV_VISU_USERMGMT_GETUSERCOUNT, &p);
    // The values are taken from the record after the event, so whatever a handler changed in them
    // is what the client gets.
    call.U32(p.ulValue3) && call.U32(result) && call.U32(p.ulUserCount) && call.Fill() && call.End(1);
}

// Two u32 slots reserved in the open reply tag.
bool ReserveWords(ServiceCall& call, RTS_UI32 n, RTS_UI8** ppSlots) {
    // Reserves n slots, 8 bytes for two and 12 for three. They let words that are known only after
    // the event stand in front of the data that the event fills in. They are zeroed so that a slot
    // not written later goes out as 0.
    if (!call.Check(BTagWriterAppendRaw(&call.writer, ppSlots, 4 * n))) return false;
    memset(*ppSlots, 0, 4 * n);
    return true;
}

// Writes byte by byte, so neither the slot's alignment nor the machine's byte order matters:
// 0x01020304 becomes 04 03 02 01.
void PutLe32(RTS_UI8* p, RTS_UI32 v) {
    p[0] = static_cast<RTS_UI8>(v);
    p[1] = static_cast<RTS_UI8>(v >> 8);
    p[2] = static_cast<RTS_UI8>(v >> 16);
    p[3] = static_cast<RTS_UI8>(v >> 24);
}

// Answers with tag 2: two words, then the user records, which the handler writes straight into the
// reply. Without a registered event the tag is sent without them.
void ServiceGetUsers(ServiceCall& call) {
    const FlatTags t = ReadFlat(call);
    VisuUserMgmtGetUsersParam p{};
    p.pRequest = t.content[1];
    p.ulValue2 = t.Value(2);
    p.ulValue3 = t.Value(3);
    p.ulFirstUser = t.Value(4);
    p.ulLastUser = t.Value(5);
    if (!call.Start(2)) return;
    RTS_RESULT result = ERR_FAILED;
    if (UserMgmtEvent(SRV_VISU_USERMGMT_GETUSERS) != RTS_INVALID_HANDLE) {
        RTS_UI8* slots = nullptr;
        if (ReserveWords(call, 2, &slots)) {
            // Measured after the two words were reserved, so they are already accounted for. 30
            // bytes are kept back, and only whole records count: room for two and a half gives fit
            // = 2.
            const RTS_UI32 available = BTagWriterGetAvailableBuffer(&call.writer);
            const RTS_UI32 fit = available > 30 ? (available - 30) / VISU_USERMGMT_RECORD_SIZE : 0;
            // Both ends are included, so users 3 to 5 ask for 3, and a request without tags 4 and
            // 5 asks for one. A range that runs backwards, such as 5 to 3, wraps to a huge number,
            // which exceeds fit and is reported as ERR_PARAMETER.
            const RTS_UI32 asked = p.ulLastUser - p.ulFirstUser + 1;
            p.ulNumUsers = asked <= fit ? asked : fit;
            RTS_UI8* records = nullptr;
            if (p.ulNumUsers == 0 ||
                call.Check(BTagWriterAppendRaw(&call.writer, &records, p.ulNumUsers * VISU_USERMGMT_RECORD_SIZE))) {
                // Records the handler does not fill are sent as zeros and not as whatever the
                // reply buffer held before.
                if (records != nullptr) memset(records, 0, p.ulNumUsers * VISU_USERMGMT_RECORD_SIZE);
                p.pUsers = records;
                result = PostUserMgmt(SRV_VISU_USERMGMT_GETUSERS, &p);
                // The event is posted even when the range is too large, with as many records as
                // fit. Only afterwards does the error replace the handler's result, so that the
                // client can tell the list is cut short.
                if (asked > fit) result = ERR_PARAMETER;
            }
            // Also reached when the records could not be reserved; the result is then still
            // ERR_FAILED.
            PutLe32(slots, p.ulValue3);
            PutLe32(slots + 4, result);
        }
    }
    call.Fill() && call.End(2);
}

// Tag 9 carries a word followed by a user record. The answer in tag 3 is three words and one
// record of the same size.
void ServiceCheckChangeUser(ServiceCall& call) {
    const FlatTags t = ReadFlat(call);
    VisuUserMgmtCheckChangeUserParam p{};
    p.pRequest = t.content[1];
    p.ulValue2 = t.Value(2);
    p.ulValue3 = t.Value(3);
    p.ulValue6 = t.Value(6);
    p.ulValue7 = t.Value(7);
    p.ulValue8 = t.Value(8);
    p.ulUserWord = t.Value(9);
    // The record is passed only when tag 9 holds it whole.
    if (t.size[9] >= 4 + VISU_USERMGMT_RECORD_SIZE) p.pUser = t.content[9] + 4;
    if (!call.Start(3)) return;
    if (UserMgmtEvent(SRV_VISU_USERMGMT_CHECKCHANGEUSER) != RTS_INVALID_HANDLE) {
        RTS_UI8* slots = nullptr;
        RTS_UI8* record = nullptr;
        // All the space for the answer is reserved before the event is posted, so a handler runs
        // only when its answer has room.
        if (ReserveWords(call, 3, &slots) &&
            call.Check(BTagWriterAppendRaw(&call.writer, &record, VISU_USERMGMT_RECORD_SIZE))) {
            memset(record, 0, VISU_USERMGMT_RECORD_SIZE);
            const RTS_RESULT result = PostUserMgmt(SRV_VISU_USERMGMT_CHECKCHANGEUSER, &p);
            PutLe32(slots, p.ulValue3);
            PutLe32(slots + 4, result);
            PutLe32(slots + 8, p.ulAnswer2);
            // pUser leads into the request, so changes the handler makes to the record there are
            // copied into the reply. Without a record in the request the zeros stay.
            if (p.pUser != nullptr) memcpy(record, p.pUser, VISU_USERMGMT_RECORD_SIZE);
        }
    }
    call.Fill() && call.End(3);
}

// The answer repeats values 3 and 2 as they stand after the event, with the result between them.
void ServiceGetSetDB(ServiceCall& call) {
    const FlatTags t = ReadFlat(call);
    VisuUserMgmtGetSetDBParam p{};
    p.pRequest = t.content[1];
    p.ulValue2 = t.Value(2);
    p.ulValue3 = t.Value(3);
    p.ulValue6 = t.Value(6);
    if (!call.Start(4)) return;
    const RTS_RESULT result = PostUserMgmt(SRV_VISU_USERMGMT_GETSETDB, &p);
    call.U32(p.ulValue3) && call.U32(result) && call.U32(p.ulValue2) && call.Fill() && call.End(4);
}

// --- service 16 ----------------------------------------------------------------------------------

void ServicePostClientRequest(ServiceCall& call) {
    const FlatTags t = ReadFlat(call);
    const char* application = nullptr;
    // The name is used in place as a string, so its NUL must lie within the tag. Without one it is
    // treated like a missing name and the service answers ERR_PARAMETER.
    if (t.content[1] != nullptr && memchr(t.content[1], 0, t.size[1]) != nullptr) {
        application = reinterpret_cast<const char*>(t.content[1]);
    }
    const RTS_UI32 flags = t.Value(2);
    const RTS_RESULT result =
        application != nullptr && t.size[2] >= 4 && flags != 0 ? VishPostClientRequest2(application, flags, AddressOf(call))
                                                                : ERR_PARAMETER;
    // Only the low 16 bits of the result are sent, low byte first: 0x0102 goes out as 02 01.
    const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(result), static_cast<RTS_UI8>(result >> 8)};
    call.Start(16, BTAG_ALIGN_4_2) && call.Blob(bytes, 2) && call.End(16);
}

// Serves only the log line at the end of Dispatch, where a null name means that a failure is not
// logged.
const char* ServiceName(RTS_UI16 service) {
    switch (service) {
        case SRV_VISU_REGISTERCLIENT: return "SRV_VISU_REGISTERCLIENT";
        case SRV_VISU_REMOVECLIENT: return "SRV_VISU_REMOVECLIENT";
        case SRV_VISU_ISREGISTERED: return "SRV_VISU_ISREGISTERED";
        case SRV_VISU_GETPAINTDATA: return "SRV_VISU_GETPAINTDATA";
        case SRV_VISU_ISVALIDCLIENTID: return "SRV_VISU_ISVALIDCLIENTID";
        case SRV_VISU_POSTEVENT: return "SRV_VISU_POSTEVENT";
        case SRV_VISU_WRITEIMAGEPOOL: return "SRV_VISU_WRITEIMAGEPOOL";
        case SRV_VISU_POSTCLIENTREQUEST: return "SRV_VISU_POSTCLIENTREQUEST";
        default: return nullptr;  // the user-management services log nothing
    }
}

}  // namespace

}  // namespace visusrv

using namespace visusrv;

// Checks the request, picks the service and runs it between BeginRequest and EndRequest. On entry
// pReply->ulCount is the room in the reply buffer, on return the number of bytes written. The
// return value reports only a malformed or unsupported request; what goes wrong inside a service
// shows in the reply or the log.
RTS_RESULT visusrv::Dispatch(RTS_UI32 ulChannelId, RTS_UI32 ulAddress, ServiceHeader* pHeader, RTS_UI8* pRequest,
                             RTS_UI32 ulRequestSize, DataUnit* pReply, bool (*pfCallerThere)(RTS_UI32)) {
    if (pReply == nullptr || pHeader == nullptr) return ERR_PARAMETER;
    // Nothing is written unless a service answers.
    const RTS_UI32 replySpace = pReply->ulCount;
    // Cleared before the first check that can fail after it, so each error return below leaves an
    // empty reply; the room was saved just before.
    pReply->ulCount = 0;
    const RTS_UI32 contentSize = pHeader->ContentSize;
    // The request may be longer than the header's content size; the reader is given only
    // contentSize bytes.
    if (ulRequestSize < contentSize || (pRequest == nullptr && contentSize != 0)) return ERR_PARAMETER;
    const RTS_UI16 service = pHeader->ServiceId;
    // Chosen before the request is begun, so an unsupported service id returns without any
    // bookkeeping to undo.
    void (*serve)(ServiceCall&) = nullptr;
    switch (service) {
        case SRV_VISU_REGISTERCLIENT: serve = &ServiceRegister; break;
        case SRV_VISU_REMOVECLIENT: serve = &ServiceRemove; break;
        case SRV_VISU_ISREGISTERED: serve = &ServiceIsRegistered; break;
        case SRV_VISU_GETPAINTDATA: serve = &ServiceGetPaintData; break;
        case SRV_VISU_ISVALIDCLIENTID: serve = &ServiceIsValidClientId; break;
        case SRV_VISU_POSTEVENT: serve = &ServicePostEvent; break;
        case SRV_VISU_WRITEIMAGEPOOL: serve = &ServiceWriteImagePool; break;
        case SRV_VISU_USERMGMT_GETUSERCOUNT: serve = &ServiceGetUserCount; break;
        case SRV_VISU_USERMGMT_GETUSERS: serve = &ServiceGetUsers; break;
        case SRV_VISU_USERMGMT_CHECKCHANGEUSER: serve = &ServiceCheckChangeUser; break;
        case SRV_VISU_USERMGMT_GETSETDB: serve = &ServiceGetSetDB; break;
        case SRV_VISU_POSTCLIENTREQUEST: serve = &ServicePostClientRequest; break;
        default: return ERR_SERVICE_NOT_SUPPORTED;
    }
    ServiceCall call;
    call.owner = OwnerOf(ulChannelId);
    // The owner must be in place before BeginRequest is given the running request, which
    // StoreClient and ContinuationManagerAdd later use to see whether the channel has closed.
    call.running.owner = call.owner;
    BeginRequest(&call.running, pfCallerThere);
    // Its destructor ends the request on every way out of the function. As end is declared after
    // call, it runs while call.running still exists.
    struct End {
        RunningRequest* pRequest;
        ~End() { EndRequest(pRequest); }
    } end{&call.running};
    call.address = ulAddress;
    // Gives the reader a valid address when the request is empty and its pointer null; with a
    // content size of 0 the byte is not part of the content.
    RTS_UI8 none = 0;
    call.Check(BTagReaderInit(&call.reader, pRequest != nullptr ? pRequest : &none, contentSize));
    call.Check(BTagWriterInit(&call.writer, pReply->pData, replySpace));
    // Skipped if the reader or writer could not be set up. The code below still runs, so that the
    // reply length is set and the error logged.
    if (call.error == ERR_OK) serve(call);

    RTS_UI8* pWritten = nullptr;
    RTS_UI32 written = 0;
    const bool registeredNothing = service == SRV_VISU_REGISTERCLIENT && call.error == ERR_PARAMETER;
    // The writer is finished first in any case. A registration without a usable name then has its
    // reply dropped, although the error is still logged below.
    if (!call.Check(BTagWriterFinish(&call.writer, &pWritten, &written)) || registeredNothing) written = 0;
    pReply->ulCount = written;
    const char* name = ServiceName(service);
    if (call.error != ERR_OK && name != nullptr) {
        LogOfRequest(LOG_ERROR, call.error, 3, "A call to the bintagwriter failed during <service>%s</service>", name);
    }
    return ERR_OK;
}

// Entry for callers that know no address: it passes 0, and no function for asking whether the
// caller is still there.
RTS_RESULT HandleVisuService(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest, RTS_UI32 ulRequestSize,
                             DataUnit* pReply) {
    return Dispatch(ulChannelId, 0, pHeader, pRequest, ulRequestSize, pReply, nullptr);
}

// Differs from HandleVisuService only in handing on the caller's address, which the services get
// through AddressOf for registration, client requests and the share of content files.
RTS_RESULT HandleVisuService2(RTS_UI32 ulChannelId, RTS_UI32 ulAddress, ServiceHeader* pHeader, RTS_UI8* pRequest,
                              RTS_UI32 ulRequestSize, DataUnit* pReply) {
    return Dispatch(ulChannelId, ulAddress, pHeader, pRequest, ulRequestSize, pReply, nullptr);
}
