#include "CmpBinTagUtilIecItf.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"

#include <mutex>
#include <unordered_map>

namespace {

constexpr const char* kCmpName = "CmpBinTagUtilIec";

enum class Kind : RTS_UI8 { Writer, Reader, Savepoint };

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::Writer:
            return "writer";
        case Kind::Reader:
            return "reader";
        default:
            return "savepoint";
    }
}

// The blocks handed to IEC code as handles, with the calls using each. Application code keeps
// handles in variables and may give one it destroyed before, one of another kind, a foreign one
// or zero: a handle is used only while it names a block of the right kind that a create function
// handed out and that is not destroyed. A destroyed block is forgotten (and a dynamic one freed)
// once the last call that uses it, on another task, has returned. A block in the caller's memory
// may be created again in place without a destroy.
struct Issued {
    Kind kind;
    bool dynamic;
    bool destroyed;
    RTS_UI32 users;
};
std::mutex s_issuedLock;
std::unordered_map<const void*, Issued> s_issued;

// A block is (again) in use as an object of this kind; the calls still using it stay counted.
// false for caller memory that is a dynamic block of ours (live, or destroyed and still in use):
// a create there would take the block from its handle.
bool Issue(const void* block, Kind kind, bool dynamic) {
    std::lock_guard<std::mutex> guard(s_issuedLock);
    auto it = s_issued.find(block);
    if (!dynamic && it != s_issued.end() && it->second.dynamic) return false;
    Issued& issued = it != s_issued.end() ? it->second : s_issued[block];
    issued.kind = kind;
    issued.dynamic = dynamic;
    issued.destroyed = false;
    return true;
}

bool IsNone(RTS_HANDLE h) {
    const auto address = reinterpret_cast<RTS_UINTPTR>(h);
    return address == 0 || h == RTS_INVALID_HANDLE || address == 0xFFFFFFFFu;
}

// A refused handle is logged once for as long as the same one keeps coming: a task that calls
// with it every cycle writes one entry, not one per cycle.
bool FirstRefusalOf(RTS_HANDLE h) {
    static std::mutex s_lock;
    static bool s_any = false;
    static RTS_HANDLE s_last = nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    const bool first = !s_any || s_last != h;
    s_any = true;
    s_last = h;
    return first;
}

// One call's use of a handle; empty (and logged) when the handle names no live block of the kind.
class BlockUse {
public:
    BlockUse(const char* pszFunction, RTS_HANDLE h, Kind kind) {
        if (!IsNone(h)) {
            std::lock_guard<std::mutex> guard(s_issuedLock);
            auto it = s_issued.find(h);
            if (it != s_issued.end() && it->second.kind == kind && !it->second.destroyed) {
                ++it->second.users;
                block_ = h;
            }
        }
        if (block_ == nullptr && FirstRefusalOf(h)) {
            LogAdd(STD_LOGGER, CMPID_CmpBinTagUtilIec, LOG_ERROR, ERR_PARAMETER, 0,
                   "%s called with <handle>%p</handle>, which names no %s that is not destroyed", pszFunction, h,
                   NameOf(kind));
        }
    }
    ~BlockUse() {
        if (block_ != nullptr) Leave(false);
    }
    BlockUse(const BlockUse&) = delete;
    BlockUse& operator=(const BlockUse&) = delete;

    explicit operator bool() const { return block_ != nullptr; }
    template <typename Block>
    Block* get() const {
        return static_cast<Block*>(block_);
    }

    // No call takes the handle any more; the block goes with its last use.
    void Destroy() {
        Leave(true);
        block_ = nullptr;
    }

private:
    void Leave(bool destroy) {
        bool free = false;
        {
            std::lock_guard<std::mutex> guard(s_issuedLock);
            auto it = s_issued.find(block_);
            if (it == s_issued.end()) return;
            Issued& issued = it->second;
            if (destroy) issued.destroyed = true;
            --issued.users;
            if (!issued.destroyed || issued.users != 0) return;
            free = issued.dynamic;
            s_issued.erase(it);
        }
        if (free) SysMemFreeData(kCmpName, block_);
    }

    void* block_ = nullptr;
};

BTagWriter* WriterIn(const BlockUse& use) { return use ? &use.get<BTagIecWriterBlock>()->writer : nullptr; }
BTagReader* ReaderIn(const BlockUse& use) { return use ? &use.get<BTagIecReaderBlock>()->reader : nullptr; }
BTagWriterSavepoint* SavepointIn(const BlockUse& use) {
    return use ? &use.get<BTagIecSavepointBlock>()->savepoint : nullptr;
}

RTS_HANDLE Refuse(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// A block in the caller's memory: flag 0, the handle is the buffer's address.
template <typename Block>
RTS_HANDLE InCallerMemory(RTS_UI8* pBuffer, RTS_UI32 ulSize, Kind kind, RTS_RESULT* pResult) {
    if (pBuffer == nullptr) return Refuse(pResult, ERR_PARAMETER);
    if (ulSize < sizeof(Block)) return Refuse(pResult, ERR_NO_MEMORY);
    if (reinterpret_cast<RTS_UINTPTR>(pBuffer) % alignof(Block) != 0) return Refuse(pResult, ERR_PARAMETER);
    if (!Issue(pBuffer, kind, false)) return Refuse(pResult, ERR_PARAMETER);
    reinterpret_cast<Block*>(pBuffer)->bDynamic = 0;
    RtsSetResult(pResult, ERR_OK);
    return pBuffer;
}

template <typename Block>
Block* Allocate(Kind kind, RTS_RESULT* pResult) {
    auto* block = static_cast<Block*>(SysMemAllocData(kCmpName, sizeof(Block), nullptr));
    if (block == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    block->bDynamic = 1;
    Issue(block, kind, true);
    RtsSetResult(pResult, ERR_OK);
    return block;
}

RTS_RESULT Destroy(const char* pszFunction, RTS_HANDLE h, Kind kind) {
    BlockUse use(pszFunction, h, kind);
    if (!use) return ERR_PARAMETER;
    use.Destroy();
    return ERR_OK;
}

}  // namespace

extern "C" {

// --- creation and destruction ------------------------------------------------------------------

void btagwritercreate(btagwritercreate_struct* p) {
    p->BTagWriterCreate = InCallerMemory<BTagIecWriterBlock>(p->pBuffer, p->ulSize, Kind::Writer, p->pResult);
}
void btagwritercreatedynamic(btagwritercreatedynamic_struct* p) {
    auto* block = Allocate<BTagIecWriterBlock>(Kind::Writer, p->pResult);
    p->BTagWriterCreateDynamic = block != nullptr ? static_cast<RTS_HANDLE>(block) : RTS_INVALID_HANDLE;
}
void btagwriterdestroy(btagwriterdestroy_struct* p) {
    p->BTagWriterDestroy = Destroy(__func__, p->hWriter, Kind::Writer);
}

void btagreadercreate(btagreadercreate_struct* p) {
    p->BTagReaderCreate = InCallerMemory<BTagIecReaderBlock>(p->pBuffer, p->ulSize, Kind::Reader, p->pResult);
}
void btagreadercreatedynamic(btagreadercreatedynamic_struct* p) {
    auto* block = Allocate<BTagIecReaderBlock>(Kind::Reader, p->pResult);
    p->BTagReaderCreateDynamic = block != nullptr ? static_cast<RTS_HANDLE>(block) : RTS_INVALID_HANDLE;
}
void btagreaderdestroy(btagreaderdestroy_struct* p) {
    p->BTagReaderDestroy = Destroy(__func__, p->hReader, Kind::Reader);
}

void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p) {
    BlockUse writer(__func__, p->hWriter, Kind::Writer);
    if (!writer) {
        p->BTagWriterCreateSavepoint = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_HANDLE h = InCallerMemory<BTagIecSavepointBlock>(p->pBuffer, p->ulSize, Kind::Savepoint, p->pResult);
    if (h != RTS_INVALID_HANDLE) {
        BTagWriterCreateSavepoint(WriterIn(writer), &static_cast<BTagIecSavepointBlock*>(h)->savepoint);
    }
    p->BTagWriterCreateSavepoint = h;
}
void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p) {
    BlockUse writer(__func__, p->hWriter, Kind::Writer);
    if (!writer) {
        p->BTagWriterCreateSavepointDynamic = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    auto* block = Allocate<BTagIecSavepointBlock>(Kind::Savepoint, p->pResult);
    if (block == nullptr) {
        p->BTagWriterCreateSavepointDynamic = RTS_INVALID_HANDLE;
        return;
    }
    BTagWriterCreateSavepoint(WriterIn(writer), &block->savepoint);
    p->BTagWriterCreateSavepointDynamic = block;
}
void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p) {
    p->BTagWriterDestroySavepoint = Destroy(__func__, p->hSavepoint, Kind::Savepoint);
}

// --- writer -------------------------------------------------------------------------------------

#define WITH_WRITER(field, call)                              \
    do {                                                      \
        BlockUse use(__func__, p->hWriter, Kind::Writer);     \
        BTagWriter* w = WriterIn(use);                        \
        p->field = w != nullptr ? (call) : ERR_PARAMETER;     \
    } while (0)

void btagwriterinit(btagwriterinit_struct* p) {
    WITH_WRITER(BTagWriterInit, BTagWriterInit(w, p->pBuffer, p->ulBufferSize));
}
void btagwriterinit2(btagwriterinit2_struct* p) {
    WITH_WRITER(BTagWriterInit2, BTagWriterInit2(w, p->pBuffer, p->ulBufferSize, p->bSwap));
}
void btagwriterstarttag(btagwriterstarttag_struct* p) {
    WITH_WRITER(BTagWriterStartTag, BTagWriterStartTag(w, p->ulTagId, p->alignment, p->ulMinLengthSize));
}
void btagwriterappendblob(btagwriterappendblob_struct* p) {
    WITH_WRITER(BTagWriterAppendBlob, BTagWriterAppendBlob(w, p->pData, p->ulSize));
}
void btagwriterappendwstring(btagwriterappendwstring_struct* p) {
    WITH_WRITER(BTagWriterAppendWString, BTagWriterAppendWString(w, p->pwsz));
}
void btagwriterappendraw(btagwriterappendraw_struct* p) {
    WITH_WRITER(BTagWriterAppendRaw, BTagWriterAppendRaw(w, p->ppRaw, p->ulSize));
}
void btagwriterappendfillbytes(btagwriterappendfillbytes_struct* p) {
    WITH_WRITER(BTagWriterAppendFillBytes, BTagWriterAppendFillBytes(w, p->byFill, p->alignment));
}
void btagwriterappenddummybytes(btagwriterappenddummybytes_struct* p) {
    WITH_WRITER(BTagWriterAppendDummyBytes,
                BTagWriterAppendDummyBytes(w, static_cast<RTS_UI8>(p->byFill), p->ulCount));
}
void btagwriterendtag(btagwriterendtag_struct* p) { WITH_WRITER(BTagWriterEndTag, BTagWriterEndTag(w, p->ulTagId)); }
void btagwriterswitchbuffer(btagwriterswitchbuffer_struct* p) {
    WITH_WRITER(BTagWriterSwitchBuffer, BTagWriterSwitchBuffer(w, p->pNewBuffer, p->ulNewSize, p->ppOldBuffer));
}
void btagwriterrestoresavepoint(btagwriterrestoresavepoint_struct* p) {
    BlockUse writer(__func__, p->hWriter, Kind::Writer);
    BlockUse savepoint(__func__, p->hSavepoint, Kind::Savepoint);
    p->BTagWriterRestoreSavepoint = writer && savepoint
                                        ? BTagWriterRestoreSavepoint(WriterIn(writer), SavepointIn(savepoint))
                                        : ERR_PARAMETER;
}
void btagwriterfinish(btagwriterfinish_struct* p) {
    WITH_WRITER(BTagWriterFinish, BTagWriterFinish(w, p->ppBuffer, p->pulSize));
}

#undef WITH_WRITER

// --- reader -------------------------------------------------------------------------------------

#define WITH_READER(field, call)                              \
    do {                                                      \
        BlockUse use(__func__, p->hReader, Kind::Reader);     \
        BTagReader* r = ReaderIn(use);                        \
        p->field = r != nullptr ? (call) : ERR_PARAMETER;     \
    } while (0)

void btagreaderinit(btagreaderinit_struct* p) { WITH_READER(BTagReaderInit, BTagReaderInit(r, p->pData, p->ulSize)); }
void btagreaderpeeknext(btagreaderpeeknext_struct* p) {
    BlockUse use(__func__, p->hReader, Kind::Reader);
    p->BTagReaderPeekNext = use ? BTagReaderPeekNext(ReaderIn(use)) : static_cast<RTS_I32>(ERR_PARAMETER);
}
void btagreadermovenext(btagreadermovenext_struct* p) {
    WITH_READER(BTagReaderMoveNext, BTagReaderMoveNext(r, p->pnResult));
}
void btagreaderskipcontent(btagreaderskipcontent_struct* p) {
    WITH_READER(BTagReaderSkipContent, BTagReaderSkipContent(r));
}
void btagreadergettagid(btagreadergettagid_struct* p) {
    WITH_READER(BTagReaderGetTagId, BTagReaderGetTagId(r, p->pulTagId));
}
void btagreadergettaglen(btagreadergettaglen_struct* p) {
    WITH_READER(BTagReaderGetTagLen, BTagReaderGetTagLen(r, p->pulLength));
}
void btagreaderisdatatag(btagreaderisdatatag_struct* p) {
    BlockUse use(__func__, p->hReader, Kind::Reader);
    if (!use || p->pbDataTag == nullptr) {
        p->BTagReaderIsDataTag = ERR_PARAMETER;
        return;
    }
    RTS_UI32 isData = 0;
    p->BTagReaderIsDataTag = BTagReaderIsDataTag(ReaderIn(use), &isData);
    if (p->BTagReaderIsDataTag == ERR_OK) *p->pbDataTag = isData ? 1 : 0;
}
void btagreadergetcomplexcontent(btagreadergetcomplexcontent_struct* p) {
    WITH_READER(BTagReaderGetComplexContent, BTagReaderGetComplexContent(r, p->ppContent, p->pulSize));
}
void btagreadergetcontent(btagreadergetcontent_struct* p) {
    WITH_READER(BTagReaderGetContent, BTagReaderGetContent(r, p->ppContent, p->pulSize));
}
void btagreadergetstring(btagreadergetstring_struct* p) {
    WITH_READER(BTagReaderGetString, BTagReaderGetString(r, p->ppsz, p->pulLength, p->bForceTerminate));
}

#undef WITH_READER

void btagswapheader(btagswapheader_struct* p) { p->BTagSwapHeader = BTagSwapHeader(p->pHeader, p->bSwap); }

}  // extern "C"

namespace {

cmpframe::CmLink s_cm;

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(btagwritercreate, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwritercreatedynamic, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterdestroy, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadercreate, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadercreatedynamic, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreaderdestroy, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwritercreatesavepoint, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwritercreatesavepointdynamic, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterdestroysavepoint, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterinit, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterinit2, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterstarttag, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterappendblob, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterappendwstring, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterappendraw, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterappendfillbytes, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterappenddummybytes, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterendtag, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterswitchbuffer, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterrestoresavepoint, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagwriterfinish, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreaderinit, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreaderpeeknext, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadermovenext, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreaderskipcontent, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadergettagid, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadergettaglen, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreaderisdatatag, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadergetcomplexcontent, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadergetcontent, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagreadergetstring, 0, BTAGIEC_VERSION),
    RTS_EXPORT_ROW(btagswapheader, 0x5C8E76D6, BTAGIEC_VERSION),
    RTS_EXPORT_END,
};
static_assert(sizeof(s_iecTable) / sizeof(s_iecTable[0]) == 33, "32 functions and the end row");
const ApiExportRow s_nativeTable[] = {RTS_EXPORT_END};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBinTagUtilIec; }

}  // namespace

extern "C" RTS_RESULT CmpBinTagUtilIec__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpBinTagUtilIec, ExportFunctions, GetVersion});
}
