#include "CmpBinTagUtilIecItf.h"

#include "CmpFrame.h"
#include "SysMemItf.h"

namespace {

constexpr const char* kCmpName = "CmpBinTagUtilIec";

// Handles come from IEC variables: 0 and -1 (also as a 32-bit word) stand for none, and a
// block must be aligned for the object it holds.
template <typename Block>
Block* BlockOf(RTS_HANDLE h) {
    const auto address = reinterpret_cast<RTS_UINTPTR>(h);
    if (address == 0 || h == RTS_INVALID_HANDLE || address == 0xFFFFFFFFu) return nullptr;
    if (address % alignof(Block) != 0) return nullptr;
    return static_cast<Block*>(h);
}

BTagWriter* WriterOf(RTS_HANDLE h) {
    auto* block = BlockOf<BTagIecWriterBlock>(h);
    return block != nullptr ? &block->writer : nullptr;
}
BTagReader* ReaderOf(RTS_HANDLE h) {
    auto* block = BlockOf<BTagIecReaderBlock>(h);
    return block != nullptr ? &block->reader : nullptr;
}
BTagWriterSavepoint* SavepointOf(RTS_HANDLE h) {
    auto* block = BlockOf<BTagIecSavepointBlock>(h);
    return block != nullptr ? &block->savepoint : nullptr;
}

RTS_HANDLE Refuse(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// A block in the caller's memory: flag 0, the handle is the buffer's address.
template <typename Block>
RTS_HANDLE InCallerMemory(RTS_UI8* pBuffer, RTS_UI32 ulSize, RTS_RESULT* pResult) {
    if (pBuffer == nullptr) return Refuse(pResult, ERR_PARAMETER);
    if (ulSize < sizeof(Block)) return Refuse(pResult, ERR_NO_MEMORY);
    if (reinterpret_cast<RTS_UINTPTR>(pBuffer) % alignof(Block) != 0) return Refuse(pResult, ERR_PARAMETER);
    reinterpret_cast<Block*>(pBuffer)->bDynamic = 0;
    RtsSetResult(pResult, ERR_OK);
    return pBuffer;
}

template <typename Block>
Block* Allocate(RTS_RESULT* pResult) {
    auto* block = static_cast<Block*>(SysMemAllocData(kCmpName, sizeof(Block), nullptr));
    if (block == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    block->bDynamic = 1;
    RtsSetResult(pResult, ERR_OK);
    return block;
}

template <typename Block>
RTS_RESULT Destroy(RTS_HANDLE h) {
    Block* block = BlockOf<Block>(h);
    if (block == nullptr) return ERR_PARAMETER;
    if (block->bDynamic == 1) SysMemFreeData(kCmpName, block);
    return ERR_OK;
}

}  // namespace

extern "C" {

// --- creation and destruction ------------------------------------------------------------------

void btagwritercreate(btagwritercreate_struct* p) {
    p->BTagWriterCreate = InCallerMemory<BTagIecWriterBlock>(p->pBuffer, p->ulSize, p->pResult);
}
void btagwritercreatedynamic(btagwritercreatedynamic_struct* p) {
    auto* block = Allocate<BTagIecWriterBlock>(p->pResult);
    p->BTagWriterCreateDynamic = block != nullptr ? static_cast<RTS_HANDLE>(block) : RTS_INVALID_HANDLE;
}
void btagwriterdestroy(btagwriterdestroy_struct* p) { p->BTagWriterDestroy = Destroy<BTagIecWriterBlock>(p->hWriter); }

void btagreadercreate(btagreadercreate_struct* p) {
    p->BTagReaderCreate = InCallerMemory<BTagIecReaderBlock>(p->pBuffer, p->ulSize, p->pResult);
}
void btagreadercreatedynamic(btagreadercreatedynamic_struct* p) {
    auto* block = Allocate<BTagIecReaderBlock>(p->pResult);
    p->BTagReaderCreateDynamic = block != nullptr ? static_cast<RTS_HANDLE>(block) : RTS_INVALID_HANDLE;
}
void btagreaderdestroy(btagreaderdestroy_struct* p) { p->BTagReaderDestroy = Destroy<BTagIecReaderBlock>(p->hReader); }

void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p) {
    BTagWriter* writer = WriterOf(p->hWriter);
    if (writer == nullptr) {
        p->BTagWriterCreateSavepoint = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_HANDLE h = InCallerMemory<BTagIecSavepointBlock>(p->pBuffer, p->ulSize, p->pResult);
    if (h != RTS_INVALID_HANDLE) BTagWriterCreateSavepoint(writer, SavepointOf(h));
    p->BTagWriterCreateSavepoint = h;
}
void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p) {
    BTagWriter* writer = WriterOf(p->hWriter);
    if (writer == nullptr) {
        p->BTagWriterCreateSavepointDynamic = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    auto* block = Allocate<BTagIecSavepointBlock>(p->pResult);
    if (block == nullptr) {
        p->BTagWriterCreateSavepointDynamic = RTS_INVALID_HANDLE;
        return;
    }
    BTagWriterCreateSavepoint(writer, &block->savepoint);
    p->BTagWriterCreateSavepointDynamic = block;
}
void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p) {
    p->BTagWriterDestroySavepoint = Destroy<BTagIecSavepointBlock>(p->hSavepoint);
}

// --- writer -------------------------------------------------------------------------------------

#define WITH_WRITER(field, call)                                  \
    do {                                                          \
        BTagWriter* w = WriterOf(p->hWriter);                     \
        p->field = w != nullptr ? (call) : ERR_PARAMETER;         \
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
    BTagWriter* w = WriterOf(p->hWriter);
    BTagWriterSavepoint* savepoint = SavepointOf(p->hSavepoint);
    p->BTagWriterRestoreSavepoint =
        w != nullptr && savepoint != nullptr ? BTagWriterRestoreSavepoint(w, savepoint) : ERR_PARAMETER;
}
void btagwriterfinish(btagwriterfinish_struct* p) {
    WITH_WRITER(BTagWriterFinish, BTagWriterFinish(w, p->ppBuffer, p->pulSize));
}

#undef WITH_WRITER

// --- reader -------------------------------------------------------------------------------------

#define WITH_READER(field, call)                                  \
    do {                                                          \
        BTagReader* r = ReaderOf(p->hReader);                     \
        p->field = r != nullptr ? (call) : ERR_PARAMETER;         \
    } while (0)

void btagreaderinit(btagreaderinit_struct* p) { WITH_READER(BTagReaderInit, BTagReaderInit(r, p->pData, p->ulSize)); }
void btagreaderpeeknext(btagreaderpeeknext_struct* p) {
    BTagReader* r = ReaderOf(p->hReader);
    p->BTagReaderPeekNext = r != nullptr ? BTagReaderPeekNext(r) : static_cast<RTS_I32>(ERR_PARAMETER);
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
    BTagReader* r = ReaderOf(p->hReader);
    if (r == nullptr || p->pbDataTag == nullptr) {
        p->BTagReaderIsDataTag = ERR_PARAMETER;
        return;
    }
    RTS_UI32 isData = 0;
    p->BTagReaderIsDataTag = BTagReaderIsDataTag(r, &isData);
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
