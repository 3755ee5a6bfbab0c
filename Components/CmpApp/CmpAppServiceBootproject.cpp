// The boot project written from memory (service 35): an application that is loaded and running
// is stored as its boot project without a new download. The file is the same list of recorded
// download requests a download writes; here they are composed from the application's memory
// (area list, area contents with breakpoints undone, application information) and from what the
// client sends again (external references, copied sections, the end of the download). One
// creation spans several requests: the first 0x81 step opens the file, the 0x86 step closes and
// registers it, or removes it when any step failed.
#include "CmpAppDownloadRequest.h"
#include "CmpAppInternal.h"

#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"
#include "SysFileItf.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace app {
namespace {

constexpr RTS_UI32 kStepSelect = 0x81;
constexpr RTS_UI32 kStepAreas = 0x82;
constexpr RTS_UI32 kStepExternals = 0x85;
constexpr RTS_UI32 kStepEnd = 0x86;
constexpr RTS_UI32 kStepCopy = 0x88;
constexpr RTS_UI32 kStepFamily89 = 0x89;
constexpr RTS_UI32 kStepCModule = 0xB0;
constexpr RTS_UI32 kTagSession = 0x11;
constexpr RTS_UI32 kTagAreaList = 1;
constexpr RTS_UI32 kTagChunk = 0xA0;
constexpr RTS_UI32 kTagChunkLocation = 0x21;
constexpr RTS_UI32 kTagChunkData = 0x22;
constexpr RTS_UI32 kTagExternal = 0x80;
constexpr RTS_UI32 kTagExternalDescriptor = 1;
constexpr RTS_UI32 kTagExternalFunction = 2;
constexpr RTS_UI32 kTagExternalSystemApp = 3;
constexpr RTS_UI32 kTagApplicationInfo = 0x87;
constexpr RTS_UI32 kTagLinkedArea = 0x68;
// The children of a C module (0xB0) as the download sends them.
constexpr RTS_UI32 kModuleStep = 1;
constexpr RTS_UI32 kModuleContent = 2;
constexpr RTS_UI32 kModuleFileName = 4;
constexpr RTS_UI32 kModuleShared = 5;
constexpr RTS_UI32 kModuleLibId = 6;
constexpr RTS_UI32 kModuleComponentName = 7;
constexpr RTS_UI8 kModuleStepLoad = 2;
constexpr RTS_UI32 kReplyAreas = 2;
constexpr RTS_UI32 kReplyExternal = 2;
constexpr RTS_UI32 kReplyEnd = 6;
constexpr RTS_UI32 kReplyResult = 1;
constexpr RTS_UI32 kReplyCreationError = 7;
constexpr RTS_UI32 kLength4 = 4;             // a length field of 4 bytes: the content may grow in place
constexpr RTS_UI32 kChunkOverhead = 44;      // the tags around one piece of area content
constexpr RTS_UI32 kKeepRecordOpen = 100;    // free bytes above which a record takes the next entry
constexpr RTS_UI32 kExternalOverhead = 32;
constexpr RTS_UI32 kReferenceDescriptorSize = 18;  // u16 area, u32 offset, signature, id, version
constexpr RTS_UI16 kResultCreateFailed = 1292;
constexpr RTS_UI16 kResultDiskFull = 1296;
constexpr RTS_UI32 kAreaListHead = 44;

// The application session the replay logs in with: the file's header names it, every record
// names it in its tag 0 (a download is served only for a known session). It and the outcome of
// the creation (set by failing steps, read by every later step, reported by the final one) are
// kept on the application's record: creations for two applications may run side by side.
constexpr RTS_UI32 kReplaySessionFallback = 0x7FFF0035u;

RTS_UI32 NewReplaySession(ApplicationRecord* pApp) {
    RTS_UI32 id = 0;
    if (Imp().srvGenerateSessionId == nullptr || Imp().srvGenerateSessionId(&id) != ERR_OK || id == 0) {
        id = kReplaySessionFallback;
    }
    __atomic_store_n(&pApp->BootprojectCreationSession, id, __ATOMIC_RELAXED);
    return id;
}

RTS_UI32 ReplaySession(ApplicationRecord* pApp) {
    return __atomic_load_n(&pApp->BootprojectCreationSession, __ATOMIC_RELAXED);
}

// One creation request at a time (they share the runtime's one stream writer), and the end of a
// creation by its channel's close never falls into one of its steps.
std::mutex s_creationLock;

RTS_UI32 CreationOwner(const ApplicationRecord* pApp) {
    return __atomic_load_n(&pApp->BootprojectCreationOwner, __ATOMIC_RELAXED);
}

// A 0x81 step that would join a boot-project file this session's creation does not own: another
// session's creation, or a download's file. Neither is touched; the reply is the refusal alone.
void RefuseForeignFile(AppServiceRequest* pRequest, BTagWriter* pReply, ApplicationRecord* pApp) {
    Log(LOG_WARNING, ERR_APP_BOOTPROJECT_FAILED, 23,
        "Creating bootproject for application <app>%s</app> refused: its boot project is being written by another "
        "request",
        pApp->szName);
    if (StartReply(pReply, pRequest->pReply) != ERR_OK) return;
    WriteU16Tag(pReply, APP_TAG_NO_APPLICATION, static_cast<RTS_UI16>(ERR_APP_BOOTPROJECT_FAILED));
    FinishReply(pReply, pRequest->pReply);
}

RTS_RESULT CreationError(ApplicationRecord* pApp) {
    return __atomic_load_n(&pApp->BootprojectCreationError, __ATOMIC_RELAXED);
}
void BeginCreation(ApplicationRecord* pApp) {
    __atomic_store_n(&pApp->BootprojectCreationError, static_cast<RTS_RESULT>(ERR_OK), __ATOMIC_RELAXED);
}
void NoteCreationError(ApplicationRecord* pApp, RTS_RESULT result) {
    if (result != ERR_OK) __atomic_store_n(&pApp->BootprojectCreationError, result, __ATOMIC_RELAXED);
}

// A step whose children do not read to its end: what the request carried is not all there, and a
// boot project without it would load a part of the program.
void NoteCutStep(ApplicationRecord* pApp, bool bComplete) {
    if (!bComplete) NoteCreationError(pApp, ERR_PARAMETER);
}

bool OnBoundary(const AppServiceRequest* pRequest, const RTS_UI8* pContent) {
    return static_cast<RTS_UINTPTR>(pContent - pRequest->pData) % 4 == 0;
}

// The shared stream writer over the boot-project file being written, for one step: a record is
// a recorded download request; the writer is always given back when the step ends.
class RecordStream {
public:
    explicit RecordStream(ApplicationRecord* pApp) : pApp_(pApp) {
        result_ = HasOpState(pApp, OS_STORE_BOOTPROJECT) && pApp->hBootprojectFile != RTS_INVALID_HANDLE
                      ? BTagWriterFileStreamInit2(&w_, pApp->hBootprojectFile, &AppBootprojectCrcUpdate, pApp)
                      : ERR_PARAMETER;
        open_ = result_ == ERR_OK;
    }
    ~RecordStream() { Finish(); }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    bool Open() const { return open_; }
    RTS_RESULT OpenResult() const { return result_; }
    bool InRecord() const { return inRecord_; }
    BTagWriter* W() { return &w_; }
    RTS_UI32 Free() { return BTagWriterGetAvailableBuffer(&w_); }

    // A download record (tag 0 {0}) with the parent tag open when one is given.
    RTS_RESULT Begin(RTS_UI32 ulParent, RTS_UI32 ulMinLength) {
        RTS_RESULT result =
            AppBootprojectStartRecord(&w_, pApp_, pApp_->hBootprojectFile, SRV_APP_DOWNLOAD, ReplaySession(pApp_));
        inRecord_ = true;
        parent_ = ulParent;
        if (result == ERR_OK && ulParent != 0) result = BTagWriterStartTag(&w_, ulParent, BTAG_ALIGN_4_0, ulMinLength);
        return result;
    }
    RTS_RESULT End() {
        if (!inRecord_) return ERR_OK;
        inRecord_ = false;
        RTS_RESULT result = parent_ != 0 ? BTagWriterEndTag(&w_, parent_) : ERR_OK;
        const RTS_RESULT finished = BTagWriterFinishService(&w_, nullptr, nullptr);
        return result != ERR_OK ? result : finished;
    }
    RTS_RESULT Finish() {
        if (!open_) return ERR_OK;
        const RTS_RESULT ended = End();
        open_ = false;
        const RTS_RESULT finished = BTagWriterFinish(&w_, nullptr, nullptr);
        return ended != ERR_OK ? ended : finished;
    }

private:
    ApplicationRecord* pApp_;
    BTagWriter w_{};
    RTS_RESULT result_ = ERR_PARAMETER;
    bool open_ = false;
    bool inRecord_ = false;
    RTS_UI32 parent_ = 0;
};

// A copied data tag: its id and content, content on a 4-byte boundary where it was on one in
// the request and 2 bytes after one otherwise, filled to 4 bytes.
RTS_RESULT CopyTag(BTagWriter* pWriter, RTS_UI32 ulId, const RTS_UI8* pContent, RTS_UI32 ulSize, bool bBoundary,
                   RTS_UI32 ulMinLength = 0) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulId, bBoundary ? BTAG_ALIGN_4_0 : BTAG_ALIGN_4_2, ulMinLength);
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, pContent, ulSize);
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulId);
    return result;
}

// The area list the download would send: the areas the application owns (not those it shares
// with its parent), their sizes and types, and their retain identifiers.
RTS_RESULT WriteAreaList(RecordStream& stream, ApplicationRecord* pApp) {
    std::vector<RTS_UI16> own;
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] != nullptr && !IsParentArea(pApp, i)) own.push_back(i);
    }
    BTagWriter* w = stream.W();
    RTS_RESULT result = stream.Begin(0, 0);
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagAreaList, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = AppendU16(w, static_cast<RTS_UI16>(own.size()));
    const RTS_UI8 zeros[10] = {};
    if (result == ERR_OK) result = BTagWriterAppendBlob(w, zeros, sizeof(zeros));
    if (result == ERR_OK) result = BTagWriterAppendGUID(w, &pApp->CodeGuid);
    if (result == ERR_OK) result = BTagWriterAppendGUID(w, &pApp->DataGuid);
    for (RTS_UI16 i : own) {
        if (result == ERR_OK) result = AppendU32(w, pApp->AreaSize[i]);
        if (result == ERR_OK) result = AppendU16(w, i);
        if (result == ERR_OK) result = AppendU16(w, static_cast<RTS_UI16>(pApp->AreaType[i]));
    }
    for (RTS_UI16 i : own) {
        if (result == ERR_OK) result = AppendU32(w, pApp->AreaRetainId[i]);
    }
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagAreaList);
    const RTS_RESULT ended = stream.End();
    return result != ERR_OK ? result : ended;
}

static_assert(kAreaListHead == 2 + 10 + 2 * sizeof(RTS_GUID), "the head of an area list");

// A breakpoint's patch as it stood during the walk: where it begins and the bytes it replaced.
struct SavedPatch {
    const RTS_UI8* at;
    RTS_UI32 size;
    RTS_UI8 code[APPBP_MAX_CODE_SIZE];
};

// The patches of the application's breakpoints that begin in [start, start + length), by address.
// The walk holds the breakpoint list lock from its first step to its last and copies what it needs:
// a task deletes breakpoints of its own (flow, step) at any time, and neither a step from a deleted
// record nor a read of one after the walk is safe.
std::vector<SavedPatch> PatchesInRange(ApplicationRecord* pApp, const RTS_UI8* start, RTS_UI32 length) {
    std::vector<SavedPatch> found;
    const Imports& imp = Imp();
    if (imp.bpGetFirst == nullptr || imp.bpGetNext == nullptr) return found;
    const RTS_HANDLE hBreakpoints = pApp->hBreakpointPool;
    const bool lockable = hBreakpoints != RTS_INVALID_HANDLE && hBreakpoints != nullptr;
    if (lockable) MemPoolLock(hBreakpoints);
    for (AppBreakpoint* bp = imp.bpGetFirst(pApp, nullptr); bp != nullptr; bp = imp.bpGetNext(pApp, bp, nullptr)) {
        if (bp->Area >= APP_NUM_AREAS || pApp->AreaAddress[bp->Area] == nullptr || bp->CodeSize == 0) continue;
        const RTS_UI8* at = pApp->AreaAddress[bp->Area] + bp->Offset;
        if (at < start || static_cast<RTS_UINTPTR>(at - start) >= length) continue;
        SavedPatch patch{at, std::min<RTS_UI32>(bp->CodeSize, sizeof(bp->SavedCode)), {}};
        memcpy(patch.code, bp->SavedCode, patch.size);
        found.push_back(patch);
    }
    if (lockable) MemPoolUnlock(hBreakpoints);
    std::sort(found.begin(), found.end(), [](const SavedPatch& a, const SavedPatch& b) { return a.at < b.at; });
    return found;
}

}  // namespace

// The application's bytes of [source, source + count) as they were before any breakpoint was set.
RTS_RESULT AppSrvAppendAreaBytes(ApplicationRecord* pApp, BTagWriter* pWriter, const RTS_UI8* pSource,
                                 RTS_UI32 ulCount) {
    const RTS_UI8* end = pSource + ulCount;
    const RTS_UI8* at = pSource;
    RTS_RESULT result = ERR_OK;
    for (const SavedPatch& patch : PatchesInRange(pApp, pSource, ulCount)) {
        if (patch.at < at) continue;  // inside the saved code of the one before
        if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, at, static_cast<RTS_UI32>(patch.at - at));
        const RTS_UI32 saved = std::min<RTS_UI32>(patch.size, static_cast<RTS_UI32>(end - patch.at));
        if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, patch.code, saved);
        at = patch.at + saved;
    }
    if (result == ERR_OK && at < end) result = BTagWriterAppendBlob(pWriter, at, static_cast<RTS_UI32>(end - at));
    return result;
}

namespace {

// One piece of area content: 0xA0 { 0x21 {area, offset}, 0x22 {count, bytes, fill} }.
RTS_RESULT WriteChunk(ApplicationRecord* pApp, BTagWriter* w, RTS_UI16 usArea, RTS_UI32 ulOffset,
                      const RTS_UI8* pSource, RTS_UI32 ulCount, bool bFromMemory) {
    RTS_RESULT result = BTagWriterStartTag(w, kTagChunk, BTAG_ALIGN_4_0, kLength4);
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagChunkLocation, BTAG_ALIGN_4_2, 0);
    if (result == ERR_OK) result = AppendU16(w, usArea);
    if (result == ERR_OK) result = AppendU32(w, ulOffset);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagChunkLocation);
    if (result == ERR_OK) result = BTagWriterStartTag(w, kTagChunkData, BTAG_ALIGN_4_0, kLength4);
    if (result == ERR_OK) result = AppendU32(w, ulCount);
    if (result == ERR_OK) {
        result = bFromMemory ? AppSrvAppendAreaBytes(pApp, w, pSource, ulCount)
                             : BTagWriterAppendBlob(w, pSource, ulCount);
    }
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagChunkData);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kTagChunk);
    return result;
}

// One entry of the 0x82 step: where it goes and where its bytes come from.
struct AreaEntry {
    RTS_UI16 area = 0;
    RTS_UI32 offset = 0;
    RTS_UI32 size = 0;
    bool located = false;
    bool sized = false;
    const RTS_UI8* data = nullptr;  // the request's bytes, null: the application's memory
};

// Reads one 0xA0; ERR_PARAMETER when it names no place, no size, or more bytes than it holds or
// than its area has (the area of this application, also for bytes the request gives).
RTS_RESULT ReadAreaEntry(ApplicationRecord* pApp, RTS_UI8* pContent, RTS_UI32 ulSize, AreaEntry* pEntry) {
    RTS_RESULT result = ERR_OK;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagChunkLocation) {
            if (size < 6) {
                result = ERR_PARAMETER;
                return true;
            }
            pEntry->area = static_cast<RTS_UI16>(content[0] | content[1] << 8);
            ReadU32(content + 2, 4, &pEntry->offset);
            pEntry->located = true;
            pEntry->sized = ReadU32(content + 6, size - 6, &pEntry->size) && size >= 10;
        } else if (id == kTagChunkData && pEntry->located) {
            RTS_UI32 count = 0;
            if (!ReadU32(content, size, &count) || count > size - 4) {
                result = ERR_PARAMETER;
                return true;
            }
            pEntry->size = count;
            pEntry->sized = true;
            pEntry->data = content + 4;
        }
        return false;
    });
    if (result != ERR_OK) return result;
    if (!complete || !pEntry->located || !pEntry->sized || pEntry->area >= APP_NUM_AREAS) return ERR_PARAMETER;
    // Read from memory, or given by the request: the replay writes the bytes back into that area,
    // and a place it refuses would fail the boot project at every start.
    const RTS_UI32 areaSize = pApp->AreaAddress[pEntry->area] != nullptr ? pApp->AreaSize[pEntry->area] : 0;
    if (pEntry->offset > areaSize || pEntry->size > areaSize - pEntry->offset) return ERR_PARAMETER;
    return ERR_OK;
}

// An entry larger than the writer's free space goes in pieces, each in a record of its own.
RTS_RESULT WriteAreaEntrySplit(RecordStream& stream, ApplicationRecord* pApp, const AreaEntry& e) {
    RTS_RESULT result = stream.End();
    RTS_UI32 remaining = e.size;
    RTS_UI32 offset = e.offset;
    const RTS_UI8* source = e.data != nullptr ? e.data : pApp->AreaAddress[e.area] + e.offset;
    bool emptyBefore = false;
    while (result == ERR_OK && remaining > 0) {
        result = stream.Begin(kStepAreas, kLength4);
        const RTS_UI32 free = stream.Free();
        const RTS_UI32 piece = free > kChunkOverhead ? std::min(free - kChunkOverhead, remaining) : 0;
        if (piece == 0 && emptyBefore) result = ERR_NO_MEMORY;  // not even an empty record has room
        emptyBefore = piece == 0;
        if (result == ERR_OK) result = WriteChunk(pApp, stream.W(), e.area, offset, source, piece, e.data == nullptr);
        remaining -= piece;
        offset += piece;
        source += piece;
        if (result != ERR_OK || remaining > 0 || stream.Free() <= kKeepRecordOpen) {
            const RTS_RESULT ended = stream.End();
            if (result == ERR_OK) result = ended;
        }
    }
    return result;
}

void StepAreas(BTagWriter* pReply, ApplicationRecord* pApp, RTS_UI8* pContent,
               RTS_UI32 ulSize) {
    BTagWriterStartTag(pReply, kReplyAreas, BTAG_ALIGN_4_0, 0);
    RecordStream stream(pApp);
    if (!stream.Open()) {
        NoteCreationError(pApp, stream.OpenResult());
    } else {
        const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
            if (id != kTagChunk) return false;
            AreaEntry e;
            RTS_RESULT result = ReadAreaEntry(pApp, content, size, &e);
            if (result == ERR_OK && e.size + kChunkOverhead > stream.Free()) {
                result = WriteAreaEntrySplit(stream, pApp, e);
            } else if (result == ERR_OK) {
                if (!stream.InRecord()) result = stream.Begin(kStepAreas, kLength4);
                const RTS_UI8* source = e.data != nullptr ? e.data : pApp->AreaAddress[e.area] + e.offset;
                if (result == ERR_OK) result = WriteChunk(pApp, stream.W(), e.area, e.offset, source, e.size, e.data == nullptr);
            }
            NoteCreationError(pApp, result);
            return result != ERR_OK;
        });
        NoteCutStep(pApp, complete);
        if (CreationError(pApp) == ERR_OK) {
            NoteCreationError(pApp, stream.End());
            // The application information of the program in memory follows its area contents.
            RTS_RESULT result = stream.Begin(kTagApplicationInfo, kLength4);
            if (result == ERR_OK) result = AppSrvWriteApplicationInfo(pApp, stream.W());
            const RTS_RESULT ended = stream.End();
            NoteCreationError(pApp, result != ERR_OK ? result : ended);
        }
        NoteCreationError(pApp, stream.Finish());
    }
    AppendU16(pReply, 0);
    AppendU16(pReply, 0);
    BTagWriterEndTag(pReply, kReplyAreas);
}

// The slot a reference descriptor names receives an address when the boot project is replayed:
// it must lie in an area of the application, or the replay fails at every start.
bool SlotInAreas(ApplicationRecord* pApp, const RTS_UI8* pDescriptor, RTS_UI32 ulSize) {
    AppLocationRef slot{};
    return ulSize >= kReferenceDescriptorSize && ReadLocation(pDescriptor, ulSize, &slot) &&
           LocationAddress(pApp, slot, sizeof(void*)) != nullptr;
}

void StepExternals(BTagWriter* pReply, ApplicationRecord* pApp, RTS_UI8* pContent, RTS_UI32 ulSize) {
    if (CreationError(pApp) != ERR_OK) return;
    BTagWriterStartTag(pReply, kStepExternals, BTAG_ALIGN_4_0, 0);
    RecordStream stream(pApp);
    if (!stream.Open()) {
        NoteCreationError(pApp, stream.OpenResult());
        WriteU16Tag(pReply, kReplyExternal, static_cast<RTS_UI16>(stream.OpenResult()));
        BTagWriterEndTag(pReply, kStepExternals);
        return;
    }
    RTS_RESULT result = stream.Begin(kStepExternals, 0);
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagExternal) return false;
        const RTS_UI8* descriptor = nullptr;
        RTS_UI32 descriptorSize = 0;
        const bool whole = ForEachChild(content, size, [&](RTS_UI32 child, RTS_UI8* text, RTS_UI32 textSize) {
            if (child == kTagExternalDescriptor) {
                descriptor = text;
                descriptorSize = textSize;
                if (!SlotInAreas(pApp, text, textSize)) result = ERR_PARAMETER;
            } else if ((child == kTagExternalFunction || child == kTagExternalSystemApp) && descriptor != nullptr) {
                if (stream.Free() < descriptorSize + textSize + kExternalOverhead) {
                    if (result == ERR_OK) result = stream.End();
                    if (result == ERR_OK) result = stream.Begin(kStepExternals, 0);
                }
                BTagWriter* w = stream.W();
                if (result == ERR_OK) result = BTagWriterStartTag(w, kTagExternal, BTAG_ALIGN_4_0, kLength4);
                if (result == ERR_OK) result = CopyTag(w, kTagExternalDescriptor, descriptor, descriptorSize, false);
                if (result == ERR_OK) result = CopyTag(w, child, text, textSize, true, kLength4);
                if (result == ERR_OK) result = BTagWriterEndTag(w, kTagExternal);
            }
            return result != ERR_OK;
        });
        if (!whole && result == ERR_OK) result = ERR_PARAMETER;
        WriteU16Tag(pReply, kReplyExternal, 0);
        return result != ERR_OK;
    });
    if (!complete && result == ERR_OK) result = ERR_PARAMETER;
    const RTS_RESULT ended = stream.End();
    const RTS_RESULT finished = stream.Finish();
    NoteCreationError(pApp, result != ERR_OK ? result : ended != ERR_OK ? ended : finished);
    BTagWriterEndTag(pReply, kStepExternals);
}

// Steps 0x88 and the ids of the 0x89 family: the data children copied into a record.
void StepCopy(AppServiceRequest* pRequest, BTagWriter* pReply, ApplicationRecord* pApp, RTS_UI32 ulId,
              RTS_UI8* pContent, RTS_UI32 ulSize) {
    const bool family89 = ulId != kStepCopy;
    if (family89 && CreationError(pApp) != ERR_OK) return;
    RecordStream stream(pApp);
    if (!stream.Open()) NoteCreationError(pApp, stream.OpenResult());
    const auto writeCreationError = [&]() {
        const RTS_UI16 error = static_cast<RTS_UI16>(CreationError(pApp));
        const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(error), static_cast<RTS_UI8>(error >> 8)};
        CopyTag(pReply, kReplyCreationError, bytes, sizeof(bytes), true, kLength4);
    };
    if (family89 && !stream.Open()) {
        writeCreationError();
        return;
    }
    RTS_RESULT finished = stream.OpenResult();
    if (stream.Open()) {
        RTS_RESULT result = stream.Begin(ulId, 0);
        if (CreationError(pApp) == ERR_OK) {
            const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
                if ((id & 0x80) != 0) return false;  // parents are not copied
                if (result == ERR_OK) {
                    result = family89 ? CopyTag(stream.W(), id, content, size, true)
                                      : CopyTag(stream.W(), id, content, size, OnBoundary(pRequest, content));
                }
                return result != ERR_OK;
            });
            if (!complete && result == ERR_OK) result = ERR_PARAMETER;
        }
        NoteCreationError(pApp, result);
        const RTS_RESULT ended = stream.End();
        finished = stream.Finish();
        if (finished == ERR_OK) finished = ended;
        NoteCreationError(pApp, finished);
    }
    BTagWriterStartTag(pReply, ulId, BTAG_ALIGN_4_0, 0);
    if (family89) {
        writeCreationError();
    } else {
        WriteU16Tag(pReply, kReplyResult, static_cast<RTS_UI16>(finished));
    }
    BTagWriterEndTag(pReply, ulId);
}

// Appends the 2 {u32 size, the file's bytes} of a C module to the record; the open or read result.
RTS_RESULT AppendModuleFile(BTagWriter* w, const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        Log(LOG_ERROR, result != ERR_OK ? result : ERR_FAILED, 64, "Creating the file failed: <filename>%s</filename>",
            pszPath);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    const RTS_SIZE size = SysFileGetSizeByHandle(hFile, &result);
    if (result != ERR_OK || size > 0xFFFFFFF0u) result = ERR_FAILED;
    if (result == ERR_OK) result = BTagWriterStartTag(w, kModuleContent, BTAG_ALIGN_4_0, kLength4);
    if (result == ERR_OK) result = AppendU32(w, static_cast<RTS_UI32>(size));
    RTS_UI8 buffer[4096];
    for (RTS_SIZE done = 0; result == ERR_OK && done < size;) {
        const RTS_SIZE want = std::min<RTS_SIZE>(sizeof(buffer), size - done);
        const RTS_SIZE read = SysFileRead(hFile, buffer, want, &result);
        if (result == ERR_OK && read != want) result = ERR_FAILED;
        if (result == ERR_OK) result = BTagWriterAppendBlob(w, buffer, static_cast<RTS_UI32>(read));
        done += read;
    }
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(w, kModuleContent);
    SysFileClose(hFile);
    return result;
}

// Step 0xB0: the C module's tags copied, and after its step tag the module's file as the download
// would send it, then the step that loads it. False when the reply is already finished.
bool StepCModule(AppServiceRequest* pRequest, BTagWriter* pReply, ApplicationRecord* pApp, RTS_UI8* pContent,
                 RTS_UI32 ulSize) {
    if (AppHasAccessRights(pApp->szName, APP_OBJECT_CMODULE_INTEGRATION, APP_RIGHT_MODIFY,
                           pRequest->pHeader->SessionId, pReply) != ERR_OK) {
        FinishReply(pReply, pRequest->pReply);
        return false;
    }
    RecordStream stream(pApp);
    if (!stream.Open()) {
        NoteCreationError(pApp, stream.OpenResult());
        FinishReply(pReply, pRequest->pReply);
        return false;
    }
    RTS_RESULT result = stream.Begin(kStepCModule, 0);
    char fileName[APP_MAX_NAME_LEN + 1] = "";
    bool shared = false;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        BTagWriter* w = stream.W();
        switch (id) {
            case kModuleFileName:
                if (!CModuleFileName(ContentText(content, size), fileName, sizeof(fileName))) {
                    Log(LOG_ERROR, ERR_PARAMETER, 65, "C-Integration file name refused: it is no plain module name");
                    NoteCreationError(pApp, ERR_PARAMETER);
                    fileName[0] = '\0';
                }
                [[fallthrough]];
            case kModuleShared:
            case kModuleLibId:
            case kModuleComponentName:
                if (id == kModuleShared && size > 0) shared = content[0] == 1;
                if (result == ERR_OK) result = CopyTag(w, id, content, size, OnBoundary(pRequest, content));
                break;
            case kModuleStep: {
                if (result == ERR_OK) result = CopyTag(w, id, content, size, true);
                if (fileName[0] == '\0') {
                    NoteCreationError(pApp, ERR_FAILED);
                    break;
                }
                char path[APP_PATH_SIZE];
                RTS_RESULT moduleResult = CModulePath(pApp, fileName, shared, path, sizeof(path));
                if (moduleResult == ERR_OK && result == ERR_OK) moduleResult = AppendModuleFile(w, path);
                NoteCreationError(pApp, moduleResult);
                if (moduleResult == ERR_OK && result == ERR_OK && CreationError(pApp) == ERR_OK) {
                    const RTS_UI8 load = kModuleStepLoad;
                    result = CopyTag(w, kModuleStep, &load, 1, true, kLength4);
                }
                break;
            }
            default:
                break;  // 2 and 3 come from the file, not from the request
        }
        return false;
    });
    NoteCutStep(pApp, complete);
    NoteCreationError(pApp, result);
    const RTS_RESULT ended = stream.End();
    RTS_RESULT finished = stream.Finish();
    if (finished == ERR_OK) finished = ended;
    NoteCreationError(pApp, finished);
    BTagWriterStartTag(pReply, kStepCModule, BTAG_ALIGN_4_0, 0);
    WriteU16Tag(pReply, kReplyResult, static_cast<RTS_UI16>(finished));
    BTagWriterEndTag(pReply, kStepCModule);
    return true;
}

void StepEnd(AppServiceRequest* pRequest, BTagWriter* pReply, ApplicationRecord* pApp, RTS_UI8* pContent,
             RTS_UI32 ulSize) {
    if (CreationError(pApp) == ERR_OK) {
        RecordStream stream(pApp);
        if (!stream.Open()) {
            NoteCreationError(pApp, stream.OpenResult());
        } else {
            RTS_RESULT result = stream.Begin(kStepEnd, 0);
            const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
                if ((id & 0x80) == 0 && result == ERR_OK) {
                    result = CopyTag(stream.W(), id, content, size, OnBoundary(pRequest, content));
                }
                return result != ERR_OK;
            });
            if (!complete && result == ERR_OK) result = ERR_PARAMETER;
            // Where the areas lie now: the replay moves the code by the difference.
            for (RTS_UI32 i = 0; i < APP_NUM_AREAS && result == ERR_OK; ++i) {
                if (pApp->AreaAddress[i] == nullptr) continue;
                BTagWriter* w = stream.W();
                result = BTagWriterStartTag(w, kTagLinkedArea, BTAG_ALIGN_4_0, 0);
                if (result == ERR_OK) {
                    result = AppendU32(w, static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[i])));
                }
                if (result == ERR_OK) result = AppendU32(w, i);
                if (result == ERR_OK) result = BTagWriterEndTag(w, kTagLinkedArea);
            }
            const RTS_RESULT ended = stream.End();
            const RTS_RESULT finished = stream.Finish();
            NoteCreationError(pApp, result != ERR_OK ? result : ended != ERR_OK ? ended : finished);
        }
    }
    if (pRequest->bReplay == 0) {
        bool inPlace = false;
        const RTS_RESULT closed = CloseBootproject(pApp, CreationError(pApp) != ERR_OK ? 1 : 0, &inPlace);
        if (closed != ERR_OK && CreationError(pApp) == ERR_OK) NoteCreationError(pApp, closed);
        // In place, it loads at the next start, also when the disk did not confirm all of it.
        if (inPlace) {
            if (AppRegisterBootproject(pApp->szName) != ERR_OK) {
                NoteCreationError(pApp, ERR_FAILED);
            } else if (CreationError(pApp) == ERR_OK) {
                PostApp(APPEVT_BOOTPROJECT_CREATED, pApp);
            }
        }
    }
    RTS_UI16 result = 0;
    const RTS_RESULT error = CreationError(pApp);
    if (error != ERR_OK) {
        // The partial file went with the aborted close; the boot project stored before stays.
        if (error == ERR_DISK_FULL) {
            Log(LOG_ERROR, error, 23, "Creating bootproject for application <app>%s</app> failed. No disk space.",
                pApp->szName);
            result = kResultDiskFull;
        } else {
            Log(LOG_ERROR, error, 23, "Creating bootproject for application <app>%s</app> failed.", pApp->szName);
            result = kResultCreateFailed;
        }
        PostApp(APPEVT_BOOTPROJECT_CREATE_FAILED, pApp);
    }
    WriteU16Tag(pReply, kReplyEnd, result);
}

// Step 0x81: null when the reply is already finished (no application, or a refused right).
ApplicationRecord* StepSelect(AppServiceRequest* pRequest, BTagWriter* pReply, RTS_UI8* pContent, RTS_UI32 ulSize,
                              bool* pbFinished) {
    BTagWriterStartTag(pReply, kStepSelect, BTAG_ALIGN_4_0, 0);
    ApplicationRecord* pApp = nullptr;
    ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagSession) return false;
        RTS_UI32 appSessionId = 0;
        ReadU32(content, size, &appSessionId);
        pApp = AppSrvGetApplication(pRequest->pReply, nullptr, pReply, appSessionId);
        if (pApp == nullptr) {
            *pbFinished = true;
            return true;
        }
        // Also a request that joins a creation in progress: its steps write into the boot project
        // that the next start runs.
        if (AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_CREATE_DELETE, pRequest->pHeader->SessionId, pReply) !=
            ERR_OK) {
            FinishReply(pReply, pRequest->pReply);
            *pbFinished = true;
            pApp = nullptr;
            return true;
        }
        // A creation in progress: a request of the session that began it only names its
        // application. Any other open file is another writer's.
        if (HasOpState(pApp, OS_STORE_BOOTPROJECT) && pApp->hBootprojectFile != RTS_INVALID_HANDLE) {
            const RTS_UI32 owner = CreationOwner(pApp);
            if (owner == appSessionId) return true;
            if (owner == 0 || SessionListed(owner)) {
                RefuseForeignFile(pRequest, pReply, pApp);
                *pbFinished = true;
                pApp = nullptr;
                return true;
            }
            // The session that began it logged out: nobody continues it, its partial file goes
            // (the boot project stored before stays) and this request begins anew.
            AppBootprojectClose(pApp, 1);
        }
        const bool parentWithout = pApp->pParent != nullptr && pApp->pParent != pApp &&
                                   !HasOpState(pApp->pParent, OS_BOOTPROJECT_VALID);
        if (pRequest->bReplay != 0 || parentWithout) return true;
        BeginCreation(pApp);
        NoteCreationError(pApp, AppBootprojectOpen(pApp, NewReplaySession(pApp)));
        // The file is this session's creation's until it is closed.
        if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) {
            __atomic_store_n(&pApp->BootprojectCreationOwner, appSessionId, __ATOMIC_RELAXED);
        }
        const RTS_RESULT created = AppBootprojectWriteCreateRecord(pApp, pApp->hBootprojectFile);
        if (created != ERR_OK) {
            NoteCreationError(pApp, created);
            AppBootprojectClose(pApp, 1);
            return true;
        }
        RecordStream stream(pApp);
        if (!stream.Open()) {
            NoteCreationError(pApp, stream.OpenResult());
            return true;
        }
        NoteCreationError(pApp, WriteAreaList(stream, pApp));
        NoteCreationError(pApp, stream.Finish());
        return true;
    });
    if (*pbFinished) return nullptr;
    BTagWriterEndTag(pReply, kStepSelect);
    return pApp;
}

}  // namespace

bool EndCreationOfSession(ApplicationRecord* pApp, RTS_UI32 ulAppSessionId) {
    const std::lock_guard<std::mutex> creation(s_creationLock);
    // A boot project being written from memory (not by a download) by this session.
    if (!HasOpState(pApp, OS_STORE_BOOTPROJECT) || HasOpState(pApp, OS_DOWNLOAD) ||
        CreationOwner(pApp) != ulAppSessionId) {
        return false;
    }
    AppDeleteBootproject(pApp);
    return true;
}

void EndCreationForDownload(ApplicationRecord* pApp) {
    const std::lock_guard<std::mutex> creation(s_creationLock);
    if (CreationOwner(pApp) == 0) return;
    Log(LOG_WARNING, ERR_FAILED, 23,
        "Creating bootproject for application <app>%s</app> ended: a download stores its own boot project",
        pApp->szName);
    AppBootprojectClose(pApp, 1);
}

RTS_RESULT AppSrvCreateBootproject(AppServiceRequest* pRequest) {
    const std::lock_guard<std::mutex> creation(s_creationLock);
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    ApplicationRecord* pApp = nullptr;
    // The selected applications stay in use until the request ends.
    std::vector<std::unique_ptr<RecordUse>> uses;
    bool finished = false;
    bool beforeSelection = false;
    const bool complete = ForEachChild(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 id, RTS_UI8* content,
                                                                                              RTS_UI32 size) {
        const RTS_UI32 step = (id & 0xFF) == kStepFamily89 ? kStepFamily89 : id;
        if (step == kStepSelect) {
            ApplicationRecord* selected = StepSelect(pRequest, &writer, content, size, &finished);
            if (finished) return true;
            if (selected != nullptr && selected != pApp) {
                auto held = std::make_unique<RecordUse>();
                if (!held->Hold(selected)) return false;
                uses.push_back(std::move(held));
                pApp = selected;
            }
            return false;
        }
        if (step != kStepAreas && step != kStepExternals && step != kStepEnd && step != kStepCopy &&
            step != kStepFamily89 && step != kStepCModule) {
            return false;  // a step of a later format
        }
        if (pApp == nullptr) {
            beforeSelection = true;
            return true;
        }
        switch (step) {
            case kStepAreas:
                StepAreas(&writer, pApp, content, size);
                break;
            case kStepExternals:
                StepExternals(&writer, pApp, content, size);
                break;
            case kStepCopy:
            case kStepFamily89:
                StepCopy(pRequest, &writer, pApp, id, content, size);
                break;
            case kStepCModule:
                if (!StepCModule(pRequest, &writer, pApp, content, size)) {
                    finished = true;
                    return true;
                }
                break;
            default:
                StepEnd(pRequest, &writer, pApp, content, size);
                break;
        }
        return false;
    });
    if (finished) return ERR_OK;
    // A request cut off: the creation it belongs to fails at its end step.
    if (pApp != nullptr) NoteCutStep(pApp, complete);
    if (beforeSelection) {
        pRequest->pReply->ulCount = 0;
        return ERR_FAILED;
    }
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app
