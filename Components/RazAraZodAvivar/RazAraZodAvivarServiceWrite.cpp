// The write service (service 4) and the address service (service 10). A write takes the entries
// of a list in order, one value per tag 30; tags 31, 33 and 38 redirect the next value to an entry
// of the list, a variable named in the request, or a variable a previous reply described
// (tag 38). A consistent-write list first keeps every value of the request in its entries' stores
// and then writes them all while no IEC task is inside its cycle.
#include "RazAraZodAvivarService.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace varacc::svc {

namespace {

// The resolved variable of tag 38, 36 bytes both ways.
constexpr RTS_UI32 kResolvedSize = 36;
constexpr RTS_UI32 kMinFreeAfterTag = 52;

class Writer {
public:
    Writer(Call& call, RequestContext& ctx) : call_(call), ctx_(ctx), w_(call.writer) {}
    RTS_RESULT Run();

private:
    RTS_RESULT SelectList(const Tag& t);
    void WriteOne(const Tag& t);
    RTS_RESULT Store(IecVarAccVarEntry* e, const RTS_UI8* pValue, RTS_UI32 ulSize, RTS_UI32* pulStored);
    void WriteStored();
    void ReportResolved();
    RTS_RESULT TakeResolved(const Tag& t);
    void* Context() const { return reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(call_.session)); }
    void Select(IecVarAccVarEntry* e, RTS_HANDLE hList) {
        ctx_.hEntry = e;
        entryList_ = e != nullptr ? hList : RTS_INVALID_HANDLE;
    }

    Call& call_;
    RequestContext& ctx_;
    BTagWriter* w_;
    std::vector<RTS_UI8> value_;                 // a copy of the value: swapping must not touch the request
    std::vector<IecVarAccVarEntry*> stored_;     // entries that keep a value of this request
    bool resolved_ = false;                      // TempEntry came from tag 38: the client described its part
    RTS_UI32 resolvedSize_ = 0;                  // the bytes of that part
    RTS_HANDLE entryList_ = RTS_INVALID_HANDLE;  // the list of the current entry (-1: not a list entry)
};

RTS_RESULT Writer::Run() {
    RTS_RESULT result = ERR_OK;
    ListsLock lock;
    TagWalk walk(call_.content, call_.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        RTS_UI32 value = 0;
        switch (t.id) {
            case tag::kList:
                result = SelectList(t);
                break;
            case tag::kFlags:
                if (U32Of(t, &value)) {
                    ctx_.ulRequestFlags = value;
                    ctx_.bFlagsGiven = true;
                }
                break;
            case tag::kWriteValue:
                if (!Valid(ctx_.hList) && (ctx_.ulRequestFlags & flag::kWriteConsistently)) {
                    WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(ERR_PARAMETER));
                    ctx_.bAbort = true;
                    break;
                }
                WriteOne(t);
                result = ERR_OK;
                break;
            case tag::kEntry: {
                // An entry of any list of this channel, also without a list selected.
                RTS_HANDLE hOwner = RTS_INVALID_HANDLE;
                IecVarAccVarEntry* e = U32Of(t, &value) ? wire::EntryOfChannel(value, call_.channel, call_.hUser, &hOwner) : nullptr;
                Select(e, hOwner);
                break;
            }
            case tag::kNamed: {
                Select(nullptr, RTS_INVALID_HANDLE);
                resolved_ = false;
                const char* name = StringOf(t);
                if (name == nullptr) {
                    ctx_.ReleaseTempEntry();
                    result = ERR_PARAMETER;
                    break;
                }
                result = ctx_.LookUp(name, call_.hUser);
                Select(&ctx_.TempEntry, RTS_INVALID_HANDLE);
                if (result == ERR_OK && (ctx_.ulRequestFlags & flag::kReportResolved)) ReportResolved();
                break;
            }
            case tag::kResolved:
                if (t.size >= kResolvedSize) {
                    result = TakeResolved(t);
                    resolved_ = result == ERR_OK;
                }
                break;
            case tag::kSymbolTimeStamp:
                if (!U32Of(t, &value) || value != SymbolTimeStamp()) {
                    WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_SYMBOLS_CHANGED));
                    ctx_.bAbort = true;
                }
                break;
            case tag::kOffset:
                U32Of(t, &ctx_.ulOffset);
                ctx_.bOffsetGiven = true;
                break;
            default:
                break;
        }
        if (!ctx_.bAbort && BTagWriterGetAvailableBuffer(w_) < kMinFreeAfterTag) {
            WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_MORE_DATA));
            ctx_.bAbort = true;
        }
        if (ctx_.bAbort) break;
    }

    if (!ctx_.bAbort && Valid(ctx_.hList) && (ctx_.ulListFlags & flag::kConsistentWriteList) &&
        (ctx_.ulRequestFlags & flag::kWriteConsistently)) {
        if (S().bConsistentAccessPossible.load() == 0) {
            WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(VARACC_RESULT_NO_CONSISTENCY));
        } else {
            const RTS_RESULT begun = BeginExclusiveAccess(static_cast<RTS_UI32>(S().consistencyTimeout));
            if (begun == ERR_OK) {
                WriteStored();
                EndExclusiveAccess();
            } else {
                WriteU16(w_, tag::kResult,
                         static_cast<RTS_UI16>(begun == ERR_TIMEOUT ? VARACC_RESULT_INCONSISTENT : begun));
            }
        }
        result = ERR_OK;
    }
    return result;
}

RTS_RESULT Writer::SelectList(const Tag& t) {
    RTS_UI32 id = kNone;
    U32Of(t, &id);
    const RTS_HANDLE hList = id != kNone ? wire::ListOf(id, call_.channel, call_.hUser) : RTS_INVALID_HANDLE;
    ctx_.hList = RTS_INVALID_HANDLE;
    Select(nullptr, RTS_INVALID_HANDLE);
    RTS_RESULT result = Valid(hList) ? ERR_OK : ERR_INVALID_HANDLE;
    if (result == ERR_OK) {
        RTS_UI32 stamp = 0;
        IecVarAccVarListGetTimeStamp(hList, &stamp);
        if (stamp != SymbolTimeStamp()) {
            result = VARACC_RESULT_SYMBOLS_CHANGED;
            ctx_.bAbort = true;
        }
    }
    if (result != ERR_OK) {
        WriteU16(w_, tag::kResult, static_cast<RTS_UI16>(result));
        return result;
    }
    ctx_.hList = hList;
    RTS_HANDLE first = IecVarAccGetFirstVar(hList, nullptr);
    Select(Valid(first) ? static_cast<IecVarAccVarEntry*>(first) : nullptr, hList);
    IecVarAccVarListGetFlags(hList, &ctx_.ulListFlags);
    if (!ctx_.bFlagsGiven) ctx_.ulRequestFlags = ctx_.ulListFlags;
    return ERR_OK;
}

// Tag 30: one value into the current entry, then on to the next entry of the list.
void Writer::WriteOne(const Tag& t) {
    IecVarAccVarEntry* e = ctx_.hEntry;
    const RTS_HANDLE hEntryList = entryList_;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 written = 0;
    RTS_UI32 size = 0;
    // The size must be covered by the bytes behind it; nothing is written otherwise.
    if (!U32Of(t, &size) || size > t.size - 4) {
        result = ERR_PARAMETER;
    } else if (e == nullptr) {
        result = ERR_INVALID_HANDLE;
    } else if (e == &ctx_.TempEntry && resolved_ &&
               static_cast<RTS_UI64>(size) + (ctx_.bOffsetGiven ? ctx_.ulOffset : 0) > resolvedSize_) {
        // A resolved variable is written within the part it describes, which lies inside its node.
        result = ERR_BUFFERSIZE;
    } else {
        IecVarAccVarInfo& vi = e->VarInfo;
        if (ctx_.bOffsetGiven && AllowsPartialWrite(e->hInterface)) {
            vi.ClientValue = ctx_.ulOffset;
            vi.ValueSize = 0;
            vi.Flags |= IECVARACC_VARINFO_FLAG_PARTIAL;
        } else {
            vi.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_PARTIAL);
            // An entry whose size the client gave keeps its place inside the node there.
            if ((vi.Flags & IECVARACC_VARINFO_FLAG_CLIENT_SIZE) == 0) vi.ClientValue = 0;
            vi.ValueSize = 0;
        }
        // Entries of the consistent-write list itself keep their values until all are written;
        // an entry of another list is written at once (its value would never be written else).
        if (Valid(hEntryList) && hEntryList == ctx_.hList && (ctx_.ulListFlags & flag::kConsistentWriteList)) {
            result = Store(e, t.data + 4, size, &written);
        } else {
            value_.assign(t.data + 4, t.data + 4 + size);
            written = IecVarAccWriteVar2(e, value_.data(), size, static_cast<RTS_UI8>(ctx_.ulRequestFlags & flag::kSwap),
                                         Context(), &result);
        }
    }
    if (ctx_.bOffsetGiven) WriteU32(w_, tag::kPart, written);
    WriteU16(w_, tag::kValueResult, static_cast<RTS_UI16>(result));

    Select(nullptr, RTS_INVALID_HANDLE);
    ctx_.ReleaseTempEntry();
    ctx_.ulOffset = 0;
    ctx_.bOffsetGiven = false;
    // With a list, on to the entry after the one written, in that entry's own list.
    if (Valid(ctx_.hList) && Valid(hEntryList)) {
        RTS_HANDLE next = IecVarAccGetNextVar(hEntryList, e, nullptr);
        Select(Valid(next) ? static_cast<IecVarAccVarEntry*>(next) : nullptr, hEntryList);
    }
}

// Keeps a value of a consistent-write list in the entry's store; written later with the others.
RTS_RESULT Writer::Store(IecVarAccVarEntry* e, const RTS_UI8* pValue, RTS_UI32 ulSize, RTS_UI32* pulStored) {
    *pulStored = 0;
    if (pValue == nullptr || ulSize == 0) return ERR_PARAMETER;
    if (!Valid(e->hInterface) || !Valid(e->hNode)) return ERR_INVALID_HANDLE;
    const RTS_UI32 n = std::min(ulSize, e->Size);
    if (n == 0 || ctx_.ulOffset > e->Size || n > e->Size - ctx_.ulOffset) return ERR_FAILED;
    const bool partial = (e->VarInfo.Flags & IECVARACC_VARINFO_FLAG_PARTIAL) != 0 && AllowsPartialWrite(e->hInterface);
    if (n != e->Size && !partial) return ERR_BUFFERSIZE;
    RTS_UI8* store = StoreOf(e);
    if (store == nullptr) return ERR_PARAMETER;
    memcpy(store + ctx_.ulOffset, pValue, n);
    if (std::find(stored_.begin(), stored_.end(), e) == stored_.end()) stored_.push_back(e);
    *pulStored = n;
    return ERR_OK;
}

// Inside the exclusive access: the values this request stored, in list order. Entries that got no
// value from this request keep their variables as they are.
void Writer::WriteStored() {
    for (RTS_HANDLE h = IecVarAccGetFirstVar(ctx_.hList, nullptr); Valid(h); h = IecVarAccGetNextVar(ctx_.hList, h, nullptr)) {
        auto* e = static_cast<IecVarAccVarEntry*>(h);
        if (std::find(stored_.begin(), stored_.end(), e) == stored_.end()) continue;
        IecVarAccVarInfo& vi = e->VarInfo;
        vi.Flags &= static_cast<RTS_UI16>(~IECVARACC_VARINFO_FLAG_PARTIAL);
        if ((vi.Flags & IECVARACC_VARINFO_FLAG_CLIENT_SIZE) == 0) vi.ClientValue = 0;
        vi.ValueSize = 0;
        const RTS_UI8* store = StoreOf(e);
        if (store == nullptr) continue;
        value_.assign(store, store + e->Size);
        IecVarAccWriteVar2(e, value_.data(), e->Size, static_cast<RTS_UI8>(ctx_.ulRequestFlags & flag::kSwap), Context(),
                           nullptr);
    }
}

// Tag 38 out: the variable tag 33 named, in ids of this session.
void Writer::ReportResolved() {
    const IecVarAccVarEntry& e = ctx_.TempEntry;
    if (HasNodeInfo(&e.VarInfo)) return;
    const IecVarAccVarInfo& vi = e.VarInfo;
    RTS_UI8 bytes[kResolvedSize] = {};
    PutLe32(bytes + 0, wire::HandOut(call_.channel, call_.session, wire::Kind::Interface, e.hInterface));
    PutLe32(bytes + 4, wire::HandOut(call_.channel, call_.session, wire::Kind::Node, e.hInterface, e.hNode));
    PutLe32(bytes + 8, e.Size);
    PutLe32(bytes + 12, e.ClientOffset);
    PutLe32(bytes + 16, vi.Offset);
    PutLe32(bytes + 20, vi.ClientValue);
    PutLe32(bytes + 24, vi.ValueSize);
    PutLe32(bytes + 28, vi.ulReserved);
    bytes[32] = static_cast<RTS_UI8>(vi.Flags);
    bytes[33] = static_cast<RTS_UI8>(vi.Flags >> 8);
    bytes[34] = vi.BitNumber;
    BTagWriteSingleTag(w_, tag::kResolved, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

// Tag 38 in: the variable again without a lookup. Its ids must be this session's, and the part it
// names must lie inside the node.
RTS_RESULT Writer::TakeResolved(const Tag& t) {
    Select(nullptr, RTS_INVALID_HANDLE);
    ctx_.ResetTempEntry(call_.hUser);
    RTS_HANDLE hInterface = RTS_INVALID_HANDLE, hOwner = RTS_INVALID_HANDLE, hNode = RTS_INVALID_HANDLE;
    if (!wire::Take(call_.channel, call_.session, Le32(t.data), wire::Kind::Interface, &hInterface) ||
        !wire::Take(call_.channel, call_.session, Le32(t.data + 4), wire::Kind::Node, &hOwner, &hNode) ||
        hOwner != hInterface) {
        return ERR_INVALID_HANDLE;
    }
    IecVarAccVarEntry& e = ctx_.TempEntry;
    IecVarAccVarInfo& vi = e.VarInfo;
    e.Size = Le32(t.data + 8);
    e.ClientOffset = Le32(t.data + 12);
    vi.Offset = Le32(t.data + 16);
    vi.ClientValue = Le32(t.data + 20);
    vi.ValueSize = Le32(t.data + 24);
    vi.ulReserved = Le32(t.data + 28);
    vi.Flags = Le16(t.data + 32);
    vi.BitNumber = t.data[34];
    LocalVarInfo whole(static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL), call_.hUser);
    RTS_RESULT sized = ERR_FAILED;
    const RTS_UI32 nodeSize = SizeOfVariable(hInterface, hNode, whole.get(), &sized);
    // A size of 0 is what a configuration without GetSize3 and GetSize2 reports for a name: the
    // part then reaches to the end of the node, and the write takes the variable's size as
    // IecVarAccWriteVar2 asks the configuration for it.
    const RTS_UI32 part = e.Size != 0 ? e.Size : (vi.Offset < nodeSize ? nodeSize - vi.Offset : 0);
    const bool inside = sized == ERR_OK && part != 0 && vi.Offset <= nodeSize && part <= nodeSize - vi.Offset &&
                        vi.ClientValue <= part && vi.BitNumber < 8;
    if (!inside) return ERR_INVALID_HANDLE;
    e.hInterface = hInterface;
    e.hNode = hNode;
    resolvedSize_ = part;
    Select(&e, RTS_INVALID_HANDLE);
    return ERR_OK;
}

}  // namespace

RTS_RESULT Write(Call& call, RequestContext& ctx) { return Writer(call, ctx).Run(); }

// ---------------------------------------------------------------------------------------------
// Service 10

RTS_RESULT AddressInfo(Call& call, RequestContext& ctx) {
    RTS_RESULT result = ERR_OK;
    ListsLock lock;
    TagWalk walk(call.content, call.contentSize);
    Tag t;
    while (walk.Next(&t)) {
        IecVarAccVarEntry* e = nullptr;
        RTS_UI32 id = 0;
        ctx.ReleaseTempEntry();
        if (t.id == tag::kEntry) {
            if (U32Of(t, &id)) e = wire::EntryOfChannel(id, call.channel, call.hUser, nullptr);
        } else if (t.id == tag::kNamed) {
            const char* name = StringOf(t);
            if (name != nullptr && ctx.LookUp(name, call.hUser) == ERR_OK) e = &ctx.TempEntry;
        } else {
            continue;
        }
        // Room for the longest address: a cut text would name another one.
        char text[IECVARACC_ADDRESS_TEXT_SIZE] = "";
        RTS_I32 length = static_cast<RTS_I32>(sizeof(text));
        if (e != nullptr && IecVarAccGetAddressInfo(e->hInterface, e->hNode, &e->VarInfo, text, &length) == ERR_OK) {
            WriteName(call.writer, tag::kAddress, text);
            result = ERR_OK;
        } else {
            RestartWriter(call);
            WriteU16(call.writer, tag::kResult, static_cast<RTS_UI16>(ERR_NO_OBJECT));
            result = ERR_NO_OBJECT;
        }
    }
    return result;
}

}  // namespace varacc::svc
