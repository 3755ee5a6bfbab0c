// The read service (service 3): the values of a list, of one variable named in the request, or of
// the variables of an optimized request string. Values larger than a reply travel in parts;
// changed-only lists send what changed since the last read; a time stamp can come along; reads
// are consistent either by consistency windows (a pass is repeated until no task cycle started
// during it, or the time runs out) or by a snapshot of a whole list taken while no IEC task is
// inside its cycle.
#include "RazAraZodAvivarService.h"

#include "CmpAppItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"
#include "SysTimeRtcItf.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace varacc::svc {

namespace {

// The scratch buffer of snapshots, kept across the entries of one pass.
class Scratch {
public:
    ~Scratch() { Free(); }
    // Returns a buffer of at least ulSize bytes, or null when memory runs out. Growing frees the
    // old block first, so earlier contents are lost. At least 100 bytes are taken: entries of 8
    // and then 60 bytes share one block, and one of 240 replaces it.
    RTS_UI8* Get(RTS_UI32 ulSize) {
        if (size_ >= ulSize && data_ != nullptr) return data_;
        Free();
        const RTS_UI32 want = std::max<RTS_UI32>(ulSize, 100);
        data_ = static_cast<RTS_UI8*>(SysMemAllocData(RAZARAZODAVIVAR_NAME, want, nullptr));
        size_ = data_ != nullptr ? want : 0;
        return data_;
    }
    // Clearing pointer and size lets the destructor run after Pass has already freed the buffer,
    // and makes the next Get allocate anew.
    void Free() {
        if (data_ != nullptr) SysMemFreeData(RAZARAZODAVIVAR_NAME, data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    RTS_UI8* data_ = nullptr;
    RTS_UI32 size_ = 0;
};

// Maps a read result to the state that stands in front of the value. A part with more to follow
// counts as OK, because its bytes are good as they stand.
RTS_UI32 StateOf(RTS_RESULT result) {
    if (result == ERR_OK || result == VARACC_RESULT_MORE_DATA) return VARACC_READ_STATE_OK;
    if (result == ERR_ACCESS_DENIED) return VARACC_READ_STATE_DENIED;
    if (result == VARACC_RESULT_257) return VARACC_READ_STATE_257;
    return VARACC_READ_STATE_ERROR;
}

// One read request: its passes, and what they share.
class Reader {
public:
    Reader(Call& call, RequestContext& ctx) : call_(call), ctx_(ctx), w_(call.writer) {}
    RTS_RESULT Run();

private:
    RTS_RESULT Pass();
    bool PreScan();
    RTS_RESULT HandleTag(const Tag& t);
    RTS_RESULT WriteValue(IecVarAccVarEntry* e);
    RTS_RESULT Snapshot(IecVarAccVarEntry* e);
    RTS_RESULT CopyFromSnapshot(IecVarAccVarEntry* e, RTS_UI8* pTo, RTS_UI32 ulLength, RTS_UI32* pulCopied);
    bool StoreValue(IecVarAccVarEntry* e, const RTS_UI8* pData, RTS_UI32 ulLength);
    void OpenWindow(IecVarAccVarEntry* e);
    void WriteTimeStamp();
    IecVarAccVarEntry* Next(IecVarAccVarEntry* e);
    // The temporary entry of a named variable and the parser's entry do not belong to the list,
    // even while one is selected. The answer decides which entry id is reported, whether the entry
    // is released after use, and how Pass finds the next one.
    bool IsListEntry(const IecVarAccVarEntry* e) const {
        return Valid(ctx_.hList) && e != &ctx_.TempEntry && e != Parser().Entry();
    }

    Call& call_;
    RequestContext& ctx_;
    BTagWriter* w_;
    Scratch scratch_;
    // Entries of changed-only lists that a pass sent and a failed consistency check dropped: the
    // store holds their new value already, so the next pass would find them unchanged.
    std::unordered_set<const IecVarAccVarEntry*> droppedChanges_;
    // Changes sent in the current pass. Run empties the set before each pass and adds it to
    // droppedChanges_ when the reply of that pass is thrown away.
    std::unordered_set<const IecVarAccVarEntry*> sentChanges_;
};

// Repeats Pass over the same request until the consistency check succeeds, no window was opened,
// the request is aborted or the time is up. The lists stay locked across all passes, so entry
// pointers kept in the two change sets hold from one pass to the next.
RTS_RESULT Reader::Run() {
    ListsLock lock;
    for (;;) {
        ctx_.bConsistent = false;
        sentChanges_.clear();
        Pass();
        if (ctx_.bConsistencyNeeded) {
            if (AppConsistencyCheckAll() == ERR_OK) {
                ctx_.bConsistent = true;
            } else if (!ctx_.bAbort) {
                // The reply is about to be discarded, but StoreValue has already put its values
                // into the stores. They must be remembered before the next pass clears
                // sentChanges_, or the client would miss these changes.
                droppedChanges_.insert(sentChanges_.begin(), sentChanges_.end());
                RestartWriter(call_);
                ctx_.ulValueCount = 0;
            }
        }
        if (!ctx_.bConsistencyNeeded || ctx_.bAbort || ctx_.bConsistent) break;
        // Leaves with bConsistencyNeeded still set, which is how the code after the loop
        // recognises the timeout. Clearing the flag before this test would pass off an
        // inconsistent read as a good one. A timeout of 0 permits a single pass.
        if (SysTimeGetMs() - ctx_.ulStartTime >= static_cast<RTS_UI32>(S().consistencyTimeout)) break;
        ctx_.bConsistencyNeeded = false;
    }
    if (ctx_.bConsistencyNeeded && !ctx_.bConsistent) {
        // Whatever the last pass wrote is discarded, so the client gets the result alone and no
        // values that may not belong together.
        RestartWriter(call_);
        WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_INCONSISTENT));
    } else if ((ctx_.ulRequestFlags & flag::kChangedOnly) != 0 && ctx_.ulValueCount == 0) {
        WriteU16(w_, tag::kResult, ERR_OK);
    }
    // Failures travel to the client as result tags inside the reply, so the return value is ERR_OK
    // for them as well.
    return ERR_OK;
}

// Selects the list and the request flags before any value is read: a snapshot needs both.
bool Reader::PreScan() {
    TagWalk walk(call_.content, call_.contentSize);
    Tag t;
    while (!Valid(ctx_.hList) && !ctx_.bAbort && walk.Next(&t)) {
        RTS_UI32 value = 0;
        if (t.id == tag::kList) {
            const RTS_HANDLE hList = U32Of(t, &value) && value != kNone ? wire::ListOf(value, call_.channel, call_.hUser)
                                                                         : RTS_INVALID_HANDLE;
            if (!Valid(hList)) {
                ctx_.bAbort = true;
                break;
            }
            ctx_.hList = hList;
            ctx_.ulListFlags = static_cast<IecVarAccVarList*>(hList)->Flags;
            if (!ctx_.bFlagsGiven) ctx_.ulRequestFlags = ctx_.ulListFlags;
        } else if (t.id == tag::kFlags && U32Of(t, &value)) {
            ctx_.ulRequestFlags = value;
            ctx_.bFlagsGiven = true;
        }
    }
    return !ctx_.bAbort;
}

// Handles the whole request once: scan for list and flags, take the snapshot if asked, then walk
// the tags and write the values. The selection is reset first because an earlier pass over the
// same request may have left its own.
RTS_RESULT Reader::Pass() {
    ctx_.hList = RTS_INVALID_HANDLE;
    ctx_.hEntry = nullptr;
    ctx_.ulListFlags = 0;
    ctx_.ulRequestFlags = 0;
    ctx_.bFlagsGiven = false;
    if (!PreScan()) {
        WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(ERR_INVALID_HANDLE));
        return ERR_INVALID_HANDLE;
    }
    const bool snapshot = (ctx_.ulRequestFlags & flag::kTakeSnapshot) != 0;
    // A snapshot needs a list whose entries can hold it. A consistency window on a snapshot list
    // is refused too, since those values come from the stores and not from the variables during
    // the walk.
    if ((!Valid(ctx_.hList) && snapshot) ||
        ((ctx_.ulRequestFlags & flag::kConsistencyWindow) && (ctx_.ulListFlags & flag::kSnapshotList))) {
        WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(ERR_PARAMETER));
        ctx_.bAbort = true;
        return ERR_PARAMETER;
    }
    // Only a request with the snapshot flag refills the stores. Without it, a snapshot list is
    // answered from what the stores already hold, so the parts of a large value can be fetched
    // over several requests and still come from one snapshot.
    if (Valid(ctx_.hList) && snapshot && (ctx_.ulListFlags & flag::kSnapshotList)) {
        RTS_RESULT first = ERR_OK;
        IecVarAccVarEntry* e = static_cast<IecVarAccVarEntry*>(IecVarAccGetFirstVar(ctx_.hList, &first));
        if (e != nullptr && Valid(e)) {
            if (S().bConsistentAccessPossible.load() == 0) {
                WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_NO_CONSISTENCY));
                ctx_.bAbort = true;
                return VARACC_RESULT_NO_CONSISTENCY;
            }
            const RTS_RESULT begun = BeginExclusiveAccess(static_cast<RTS_UI32>(S().consistencyTimeout));
            if (begun != ERR_OK) {
                // Not getting all tasks out of their cycles in time is reported like a failed
                // consistency check; other errors are passed on as they are.
                const RTS_RESULT shown = begun == ERR_TIMEOUT ? VARACC_RESULT_INCONSISTENT : begun;
                WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(shown));
                ctx_.bAbort = true;
                return shown;
            }
            // No path may leave this loop without reaching EndExclusiveAccess. A failed read does
            // not stop it: Snapshot keeps the result in the entry and WriteValue reports it later.
            // Only lack of memory ends the loop early.
            for (; e != nullptr && Valid(e); e = static_cast<IecVarAccVarEntry*>(IecVarAccGetNextVar(ctx_.hList, e, nullptr))) {
                if (Snapshot(e) == ERR_NO_MEMORY) break;
            }
            EndExclusiveAccess();
        }
    }

    // The scan's selection is dropped so that the walk picks up list and flags at their own tags;
    // a tag ahead of the list tag is handled with no list selected. bFlagsGiven stays, as the
    // flags tag it stands for comes before the list tag here too.
    ctx_.hList = RTS_INVALID_HANDLE;
    ctx_.hEntry = nullptr;
    ctx_.ulListFlags = 0;
    ctx_.ulRequestFlags = 0;
    RTS_RESULT last = ERR_OK;
    TagWalk walk(call_.content, call_.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        // Parameter tags return ERR_PENDING, which keeps an entry left over from an earlier tag
        // from being read a second time.
        if (HandleTag(t) == ERR_OK) {
            while (ctx_.hEntry != nullptr) {
                IecVarAccVarEntry* e = ctx_.hEntry;
                last = WriteValue(e);
                const bool list = IsListEntry(e);
                if (!list) {
                    if (e == &ctx_.TempEntry) ctx_.ReleaseTempEntry();
                    else if (e == Parser().Entry()) Parser().ReleaseEntry();
                }
                // An offset applies to one value only; the entries that follow start at their
                // first byte again.
                ctx_.ulOffset = 0;
                // A partly sent value ends this walk as well, because the client has to fetch the
                // rest before the entries behind it make sense.
                if (last == VARACC_RESULT_MORE_DATA || last == ERR_BUFFERSIZE || ctx_.bAbort) break;
                // List entries lead on to the end of their list, also when the walk began at an
                // entry tag. Null asks for the next variable of an optimized request.
                ctx_.hEntry = Next(list ? e : nullptr);
            }
        }
        if (ctx_.bAbort) break;
    }
    Parser().Clear();
    scratch_.Free();
    return last;
}

// With null, only an active parser yields another entry. A named variable therefore ends after one
// value, since HandleTag cleared the parser before looking it up.
IecVarAccVarEntry* Reader::Next(IecVarAccVarEntry* e) {
    if (e == nullptr) return Parser().Active() ? Parser().Next(call_.hUser) : nullptr;
    RTS_HANDLE next = IecVarAccGetNextVar(ctx_.hList, e, nullptr);
    return Valid(next) ? static_cast<IecVarAccVarEntry*>(next) : nullptr;
}

// Returns ERR_OK when the tag calls for values and ERR_PENDING when it only sets parameters. Order
// in the request matters: flags, start entry and offset act on the tags behind them.
RTS_RESULT Reader::HandleTag(const Tag& t) {
    Parser().Clear();
    ctx_.bParameterOnly = false;
    RTS_UI32 value = 0;
    switch (t.id) {
        case tag::kNamed: {
            ctx_.hEntry = nullptr;
            // The first 4 bytes are the client offset and the name follows, so a tag of 4 bytes or
            // less names nothing.
            if (t.size <= 4) break;
            const char* name = StringOf(t, 4);
            if (name == nullptr) break;  // no terminator inside the tag: no variable
            // The lookup result is not tested here. WriteValue checks the interface handle of the
            // entry and answers with a value result, so one bad name does not stop the others.
            ctx_.LookUp(name, call_.hUser);
            ctx_.TempEntry.ClientOffset = Le32(t.data);
            ctx_.hEntry = &ctx_.TempEntry;
            break;
        }
        case tag::kList: {
            ctx_.hEntry = nullptr;
            const RTS_HANDLE hList = U32Of(t, &value) && value != kNone ? wire::ListOf(value, call_.channel, call_.hUser)
                                                                         : RTS_INVALID_HANDLE;
            ctx_.hList = hList;
            if (!Valid(hList)) {
                ctx_.hList = RTS_INVALID_HANDLE;
                WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(ERR_INVALID_HANDLE));
                break;
            }
            RTS_UI32 stamp = 0;
            IecVarAccVarListGetTimeStamp(hList, &stamp);
            // Entries resolved against other symbols may no longer fit their variables, so the
            // whole request ends here and the client has to build its list again.
            if (stamp != SymbolTimeStamp()) {
                WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_SYMBOLS_CHANGED));
                ctx_.bAbort = true;
                ctx_.hList = RTS_INVALID_HANDLE;
                break;
            }
            IecVarAccVarListGetFlags(hList, &ctx_.ulListFlags);
            if (!ctx_.bFlagsGiven) ctx_.ulRequestFlags = ctx_.ulListFlags;
            // The client wants the time stamp alone. Deselecting the list also keeps later entry
            // tags from reaching into it.
            if (ctx_.ulRequestFlags & flag::kNoValues) {
                WriteTimeStamp();
                ctx_.hList = RTS_INVALID_HANDLE;
                ctx_.bParameterOnly = true;
                return ERR_PENDING;
            }
            // Resumes a list where an earlier reply ended. The start entry tag must come before
            // the list tag to have an effect.
            if (ctx_.bStartEntryGiven) {
                ctx_.hEntry = wire::EntryOf(ctx_.ulStartEntry, hList);
            } else {
                ctx_.hEntry = static_cast<IecVarAccVarEntry*>(IecVarAccGetFirstVar(hList, nullptr));
                if (!Valid(ctx_.hEntry)) ctx_.hEntry = nullptr;
            }
            WriteTimeStamp();
            break;
        }
        case tag::kFlags:
            if (U32Of(t, &value)) {
                ctx_.ulRequestFlags = value;
                ctx_.bFlagsGiven = true;
            }
            ctx_.bParameterOnly = true;
            return ERR_PENDING;
        case tag::kEntry:
            // Only an entry of the list this request selected.
            ctx_.hEntry = U32Of(t, &value) ? wire::EntryOf(value, ctx_.hList) : nullptr;
            break;
        case tag::kOptRequest: {
            ctx_.hEntry = nullptr;
            const char* text = StringOf(t);
            if (text == nullptr || text[0] == '\0') break;
            Parser().Start(text, static_cast<RTS_UI32>(strlen(text)));
            ctx_.hEntry = Parser().Next(call_.hUser);
            break;
        }
        case tag::kStartEntry:
            ctx_.bStartEntryGiven = U32Of(t, &ctx_.ulStartEntry);
            ctx_.bParameterOnly = true;
            return ERR_PENDING;
        case tag::kOffset:
            U32Of(t, &ctx_.ulOffset);
            ctx_.bParameterOnly = true;
            return ERR_PENDING;
        default:
            ctx_.hEntry = nullptr;
            break;
    }
    // Also reached for an empty list, an unknown entry id and an unknown tag.
    if (ctx_.hEntry == nullptr) WriteU16(w_, tag::kValueResult, static_cast<RTS_UI16>(ERR_INVALID_HANDLE));
    return ERR_OK;
}

// Writes the request flags and then one time, low word first: 0x100000005 is sent as 5 and then 1.
// The flags are tested in a fixed order and the first match wins; with none set, no tag is
// written.
void Reader::WriteTimeStamp() {
    const RTS_UI32 f = ctx_.ulRequestFlags;
    RTS_UI8 bytes[12];
    PutLe32(bytes, f);
    RTS_UI32 size = 0;
    auto put64 = [&bytes, &size](RTS_UI64 v) {
        PutLe32(bytes + 4, static_cast<RTS_UI32>(v));
        PutLe32(bytes + 8, static_cast<RTS_UI32>(v >> 32));
        size = 12;
    };
    if (f & flag::kUtcSeconds) {
        PutLe32(bytes + 4, SysTimeRtcGet(nullptr));
        size = 8;
    } else if (f & flag::kMillisecondCounter) {
        PutLe32(bytes + 4, SysTimeGetMs());
        size = 8;
    } else if (f & flag::kUtcMilliseconds) {
        RTS_UI64 v = 0;
        SysTimeRtcHighResGet(&v);
        put64(v);
    } else if (f & flag::kMicrosecondCounter) {
        RTS_UI64 v = 0;
        SysTimeGetUs(&v);
        put64(v);
    } else if (f & flag::kNanosecondCounter) {
        RTS_UI64 v = 0;
        SysTimeGetNs(&v);
        put64(v);
    }
    if (size != 0) BTagWriteSingleTag(w_, tag::kTimeStamp, BTAG_ALIGN_4_0, 0, bytes, size);
}

// Must run before the value is read, or a task cycle starting in between would go unnoticed.
// Setting bConsistencyNeeded makes Run check the windows after the pass. An entry without an
// application opens none.
void Reader::OpenWindow(IecVarAccVarEntry* e) {
    ApplicationRecord* pApp = ApplicationOf(e->hInterface);
    if (pApp == nullptr) return;
    if ((ctx_.ulRequestFlags & flag::kConsistencyWindow) == 0 && S().consistencyEnable == 0) return;
    ctx_.bConsistencyNeeded = true;
    AppConsistencyCheckBegin(pApp, nullptr);
}

// Writes one value with its accompanying tags, or takes all of them back to the savepoint when the
// value does not fit, is unchanged or cannot be read. A value that does not fit ends the request;
// a failed read costs only that value.
RTS_RESULT Reader::WriteValue(IecVarAccVarEntry* e) {
    BTagWriterSavepoint start;
    BTagWriterCreateSavepoint(w_, &start);
    const bool list = IsListEntry(e);
    if (e->ClientOffset != kNone) WriteU32(w_, tag::kClientOffset, e->ClientOffset);
    if (ctx_.ulRequestFlags & flag::kChangedOnly) {
        WriteU32(w_, tag::kEntry, list ? wire::IdOfEntry(ctx_.hList, e, call_.channel) : 0);
    }

    // Room: a value that does not fit is sent in parts where the list allows it and the
    // configuration can read parts, else the read ends here.
    const RTS_UI32 size = e->Size;
    const RTS_UI32 free = BTagWriterGetAvailableBuffer(w_);
    const bool snapshotList = (ctx_.ulListFlags & flag::kSnapshotList) != 0;
    const bool partsReadable = snapshotList || AllowsPartialWrite(e->hInterface);
    RTS_UI32 part = 0;
    RTS_RESULT result = ERR_OK;
    // The sum is made in 64 bits, because a size of 0xFFFFFFF8 plus 14 would wrap to 6 and seem to
    // fit.
    if (static_cast<RTS_UI64>(free) < static_cast<RTS_UI64>(size) + 14) {
        // A value is cut only if even an empty reply could not hold it. With a buffer of 1000
        // bytes, 900 bytes wait for the next reply (964 is within 1000), while 2000 bytes go out
        // in parts.
        if ((ctx_.ulListFlags & flag::kPartial) == 0 || static_cast<RTS_UI64>(size) + 64 <= w_->ulBufferSize ||
            !partsReadable) {
            result = (ctx_.ulRequestFlags & flag::kMultiReply) ? VARACC_RESULT_MORE_DATA : ERR_BUFFERSIZE;
        } else if (ctx_.ulOffset < size) {
            // Parts are multiples of 8 except for the last: 500 free bytes give 476, rounded down
            // to 472. The minimum of 32 leaves room for at least 8 bytes, so part cannot become 0,
            // which would mean a whole value.
            if (free < 32) result = VARACC_RESULT_MORE_DATA;
            else part = std::min(size - ctx_.ulOffset, (free - 24) & ~7u);
        } else {
            result = ERR_OUT_OF_RANGE;
        }
    }
    if (result != ERR_OK) {
        BTagWriterRestoreSavepoint(w_, &start);
        WriteU16(w_, tag::kRefused, static_cast<RTS_UI16>(result));
        ctx_.bAbort = true;
        return result;
    }

    RTS_UI8* partCount = nullptr;
    if (part != 0) {
        BTagWriterStartTag(w_, tag::kPart, BTAG_ALIGN_4_0, 0);
        // The count is filled in after the read, when the number of bytes actually delivered is
        // known.
        partCount = AppendPlaceholder(w_);
        BTagWriterEndTag(w_, tag::kPart);
    }
    BTagWriterStartTag(w_, tag::kValue, BTAG_ALIGN_4_0, 3);
    RTS_UI8* state = AppendPlaceholder(w_);
    RTS_UI32 read = 0;
    const RTS_UI32 want = part != 0 ? part : size;
    RTS_UI8* at = nullptr;
    if (!Valid(e->hInterface)) {
        result = ERR_NO_OBJECT;
    } else {
        OpenWindow(e);
        if (state == nullptr || BTagWriterAppendRaw(w_, &at, want) != ERR_OK) {
            result = ERR_BUFFERSIZE;
        } else if (snapshotList) {
            result = CopyFromSnapshot(e, at, want, &read);
        } else {
            IecVarAccVarInfo& vi = e->VarInfo;
            if (part == 0) {
                // VarInfo stays with the entry between reads, so a partial flag or offset from an
                // earlier read has to go. An entry with a size given by the client keeps its two
                // values.
                vi.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_PARTIAL);
                if ((vi.Flags & IECVARACC_VARINFO_FLAG_CLIENT_SIZE) == 0) vi.ClientValue = vi.ValueSize = 0;
            } else {
                vi.ClientValue = ctx_.ulOffset;
                vi.ValueSize = 0;
                vi.Flags |= IECVARACC_VARINFO_FLAG_PARTIAL;
            }
            read = ReadEntryValue(e, at, want, static_cast<RTS_UI8>(ctx_.ulRequestFlags & flag::kSwap), &result);
        }
        if (state != nullptr) PutLe32(state, StateOf(result));
    }
    if (result == ERR_OK || result == VARACC_RESULT_MORE_DATA) {
        BTagWriterAppendFillBytes(w_, 0, BTAG_ALIGN_4_0);
        BTagWriterEndTag(w_, tag::kValue);
        // A whole value must arrive complete; a shorter one is turned into ERR_FAILED below. A
        // part may be shorter, as its count tells the client how much came.
        if (read == size || part != 0) {
            const bool changed = snapshotList || StoreValue(e, at, read);
            if (!changed) {
                BTagWriterRestoreSavepoint(w_, &start);
                return result;
            }
            ++ctx_.ulValueCount;
            if (partCount != nullptr) PutLe32(partCount, read);
            return result;
        }
        result = ERR_FAILED;
    }
    BTagWriterRestoreSavepoint(w_, &start);
    // For a snapshot list, EntryResult holds the error met while the snapshot was taken, which
    // says more than the plain ERR_FAILED of CopyFromSnapshot.
    const RTS_RESULT shown = e->EntryResult != 0 ? static_cast<RTS_RESULT>(e->EntryResult) : result;
    WriteU16(w_, tag::kValueResult, static_cast<RTS_UI16>(shown));
    return result;
}

// Keeps a value in the entry's store: true when the client is to get it.
bool Reader::StoreValue(IecVarAccVarEntry* e, const RTS_UI8* pData, RTS_UI32 ulLength) {
    const RTS_UI32 flags = ctx_.ulListFlags;
    if ((flags & (flag::kChangedOnly | flag::kSnapshotList)) == 0) return true;
    RTS_UI8* store = StoreOf(e);
    // The offset is tested first so that the subtraction cannot wrap. With a size of 8 and an
    // offset of 4, a length of 4 is inside and 8 is not.
    const bool inside = ulLength != 0 && ctx_.ulOffset <= e->Size && ulLength <= e->Size - ctx_.ulOffset;
    if (store == nullptr || !inside) return false;
    bool changed = true;
    if (flags & flag::kChangedOnly) {
        // A request that overrides the list's changed-only flag gets every value, and the store is
        // still brought up to date for later comparisons.
        if ((ctx_.ulRequestFlags & flag::kChangedOnly) && memcmp(store + ctx_.ulOffset, pData, ulLength) == 0) {
            // Say the store holds 5 and the variable 7: the first pass stores and sends 7, then
            // the check fails. The next pass finds 7 equal to the store, and only droppedChanges_
            // gets it sent.
            changed = droppedChanges_.count(e) != 0;
        }
        if (changed) {
            memmove(store + ctx_.ulOffset, pData, ulLength);
            sentChanges_.insert(e);
        }
    } else if (store + ctx_.ulOffset != pData) {
        memmove(store + ctx_.ulOffset, pData, ulLength);
    }
    e->bChanged = changed ? 1 : 0;
    return changed;
}

// Reads one whole value into the entry's store, inside the exclusive access. The scratch buffer
// comes first so that a failed read leaves the store untouched; EntryResult then keeps
// CopyFromSnapshot from handing out the old value.
RTS_RESULT Reader::Snapshot(IecVarAccVarEntry* e) {
    e->bChanged = 0;
    RTS_UI8* buffer = scratch_.Get(e->Size);
    if (buffer == nullptr) return ERR_NO_MEMORY;
    OpenWindow(e);
    IecVarAccVarInfo& vi = e->VarInfo;
    vi.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_PARTIAL);
    if ((vi.Flags & IECVARACC_VARINFO_FLAG_CLIENT_SIZE) == 0) vi.ClientValue = vi.ValueSize = 0;
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 read = e->Size != 0 ? ReadEntryValue(e, buffer, e->Size, 0, &result) : 0;
    e->EntryResult = static_cast<RTS_UI32>(result);
    if ((result != ERR_OK && result != VARACC_RESULT_MORE_DATA) || read != e->Size) return ERR_FAILED;
    const RTS_UI32 offset = ctx_.ulOffset;
    // StoreValue writes at ulOffset, but a snapshot always fills the store from its start. The
    // client's offset is put back afterwards for the values still to be written.
    ctx_.ulOffset = 0;
    StoreValue(e, buffer, read);
    ctx_.ulOffset = offset;
    return result;
}

RTS_RESULT Reader::CopyFromSnapshot(IecVarAccVarEntry* e, RTS_UI8* pTo, RTS_UI32 ulLength, RTS_UI32* pulCopied) {
    *pulCopied = 0;
    const RTS_UI32 length = std::min(ulLength, e->Size);
    const RTS_UI8* store = StoreOf(e);
    if (store == nullptr || length == 0 || ctx_.ulOffset > e->Size || length > e->Size - ctx_.ulOffset ||
        e->EntryResult != 0) {
        return ERR_FAILED;
    }
    memcpy(pTo, store + ctx_.ulOffset, length);
    *pulCopied = length;
    // Of 2000 bytes, a part of 472 at offset 472 ends at 944 and reports more data; the part that
    // reaches 2000 reports ERR_OK.
    return ctx_.ulOffset + length < e->Size ? VARACC_RESULT_MORE_DATA : ERR_OK;
}

}  // namespace

// Each request gets its own Reader, so dropped changes are remembered across its passes but not
// into the next request.
RTS_RESULT Read(Call& call, RequestContext& ctx) { return Reader(call, ctx).Run(); }

}  // namespace varacc::svc
