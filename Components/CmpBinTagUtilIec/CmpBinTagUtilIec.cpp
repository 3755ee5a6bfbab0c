/*
 * Gives IEC code handle-based access to the native binary tag writer, reader and savepoint
 * functions. An IEC call arrives with a pointer to a parameter record; the wrapper turns the
 * handle in it into a block through the shared handle table, calls the native function on the
 * object in that block and stores the result back in the record. Blocks lie either in the caller's
 * memory or on the heap, and a locked set of heap addresses decides which ones are freed at
 * destroy. A create call has to come first, then init, as create makes the handle but leaves the
 * writer or reader object unset. The component entry at the end hands the framework the callback
 * that registers the wrappers.
 */
#include "CmpBinTagUtilIecItf.h"
#include "PalThread.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "SysMemItf.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Names the owner of the heap blocks: allocation and both places that free pass this same string.
constexpr const char* kCmpName = "CmpBinTagUtilIec";

// The kind is stored with the handle and compared at each use, so a reader handle given to a
// writer function is refused instead of being read as a writer. The values start at 0 and follow
// the order of kKindNames.
enum Kind : RTS_UI32 { Writer, Reader, Savepoint };

// One text for each Kind, in the same order. A new kind needs its text at the matching position
// here and a higher count than the 3 passed to s_blocks.
const char* const kKindNames[] = {"writer that is not destroyed", "reader that is not destroyed",
                                  "savepoint that is not destroyed"};

// The blocks that the create-dynamic functions allocated, until they are freed.
pal::CountedLock<std::mutex> s_dynamicLock;
// Defined ahead of s_blocks. Objects in one source file are destroyed in reverse order, so the set
// and its lock outlive the handle table.
std::unordered_set<const void*> s_dynamic;

// The lock is released on return, so the answer describes the moment of the call. Callers must not
// hold s_dynamicLock, as std::mutex cannot be locked twice by one thread.
bool IsDynamic(const void* block) {
    std::lock_guard guard(s_dynamicLock);
    return s_dynamic.count(block) != 0;
}

// A destroyed block: a dynamic one is freed, the caller's memory is left to the caller.
RTS_RESULT FinishBlock(void* pObject, RTS_UI32 /*kind*/, bool* /*pKeep*/) {
    {
        // The entry goes before the memory does. If the block were freed first, another task could
        // get the same address from Allocate, and the late erase would remove the entry of that
        // new block.
        std::lock_guard guard(s_dynamicLock);
        // Membership in the set decides, not the bDynamic word in the block. A result of 0 means
        // caller memory, for which there is nothing to free, so this counts as success.
        if (s_dynamic.erase(pObject) == 0) return ERR_OK;
    }
    // Runs after the inner scope has ended, so the allocator is not called with s_dynamicLock
    // held.
    SysMemFreeData(kCmpName, pObject);
    return ERR_OK;
}

// The blocks handed to IEC code as handles, by id. Application code keeps handles in variables
// and may give one it destroyed before, one of another kind, a foreign one or zero: a handle is
// used only while it names a block of the right kind that a create function handed out and that
// is not destroyed. A destroyed dynamic block is freed once the last call that uses it, on
// another task, has returned.
pal::HandleTable s_blocks({CMPID_CmpBinTagUtilIec, "block", ERR_PARAMETER, ERR_PARAMETER, FinishBlock, nullptr,
                           kKindNames, 3},
                          LogAdd);

// One call's use of a handle of the kind.
using BlockUse = pal::HandleUse;

// Null stands for a refused handle, which lets the wrappers test a single pointer. The pointer may
// be used only while the BlockUse lives, because that use is what holds back the freeing of a
// destroyed dynamic block.
BTagWriter* WriterIn(const BlockUse& use) { return use ? &use.get<BTagIecWriterBlock>()->writer : nullptr; }
BTagReader* ReaderIn(const BlockUse& use) { return use ? &use.get<BTagIecReaderBlock>()->reader : nullptr; }
BTagWriterSavepoint* SavepointIn(const BlockUse& use) {
    return use ? &use.get<BTagIecSavepointBlock>()->savepoint : nullptr;
}

// Pairs the error code with the invalid handle, so that each failed check in a create function is
// one return statement.
RTS_HANDLE Refuse(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// A block in the caller's memory: flag 0. The caller may create an object again in the same
// memory without a destroy: the handles of the one it replaces end then. A dynamic block of ours
// is no caller memory: a create there would take the block from its handle.
template <typename Block>
RTS_HANDLE InCallerMemory(RTS_UI8* pBuffer, RTS_UI32 ulSize, Kind kind, RTS_RESULT* pResult) {
    // All checks come before Forget and before the first write, so a refused create leaves the
    // buffer and any handle to it as they were.
    if (pBuffer == nullptr) return Refuse(pResult, ERR_PARAMETER);
    // A buffer of exactly sizeof(Block) is accepted. One byte less gives ERR_NO_MEMORY, which
    // tells the caller to enlarge it, while a bad address gives ERR_PARAMETER.
    if (ulSize < sizeof(Block)) return Refuse(pResult, ERR_NO_MEMORY);
    // The buffer is used as a Block in place, so it must meet the block's alignment. With an
    // alignment of 8, address 0x1004 leaves a remainder of 4 and is refused, while 0x1008 leaves 0
    // and passes.
    if (reinterpret_cast<RTS_UINTPTR>(pBuffer) % alignof(Block) != 0) return Refuse(pResult, ERR_PARAMETER);
    if (IsDynamic(pBuffer)) return Refuse(pResult, ERR_PARAMETER);
    // Must precede Add: done afterwards, it would end the handle just created along with the old
    // ones.
    s_blocks.Forget(pBuffer);
    reinterpret_cast<Block*>(pBuffer)->bDynamic = 0;
    // Stored before Add, which gets the same pointer, so a result written by Add is not
    // overwritten with ERR_OK.
    RtsSetResult(pResult, ERR_OK);
    return s_blocks.Add(pBuffer, kind, pResult);
}

// Returns a heap block that is entered in s_dynamic but has no handle yet. Of the block itself
// just the flag is set; the object is filled later, by init or by the savepoint call.
template <typename Block>
Block* Allocate(RTS_RESULT* pResult) {
    auto* block = static_cast<Block*>(SysMemAllocData(kCmpName, sizeof(Block), nullptr));
    if (block == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    block->bDynamic = 1;
    try {
        std::lock_guard guard(s_dynamicLock);
        // Entering the address before a handle exists means that FinishBlock finds it however soon
        // the handle is destroyed.
        s_dynamic.insert(block);
    } catch (const std::bad_alloc&) {
        // The insertion failed, so neither the set nor a handle refers to the block and it has to
        // be freed here. The guard was released when the exception left the try block.
        SysMemFreeData(kCmpName, block);
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return block;
}

template <typename Block>
RTS_HANDLE CreateDynamic(Kind kind, RTS_RESULT* pResult) {
    Block* block = Allocate<Block>(pResult);
    // When Allocate returns null it has already stored ERR_NO_MEMORY, so just the invalid handle
    // is left to return.
    return block != nullptr ? s_blocks.Add(block, kind, pResult) : RTS_INVALID_HANDLE;
}

RTS_RESULT Destroy(const char* pszFunction, RTS_HANDLE h, Kind kind) {
    // The destroy call is itself a use of the block, checked for handle and kind like the others.
    // Closing with Defer does not wait for calls on other tasks; the last of them to return
    // finishes the block.
    BlockUse use(s_blocks, pszFunction, h, kind);
    return use.Close(BlockUse::Busy::Defer);
}

}  // namespace

void* cmpbintagutiliec::testing::BlockOf(RTS_HANDLE h) {
    // Accepts a handle of any kind. The use ends on return, so the pointer does not keep the block
    // alive against a later destroy.
    BlockUse use(s_blocks, "test", h, pal::HandleTable::kAnyKind);
    return use.get<void>();
}

extern "C" {

// --- creation and destruction ------------------------------------------------------------------

void btagwritercreate(btagwritercreate_struct* p) {
    p->BTagWriterCreate = InCallerMemory<BTagIecWriterBlock>(p->pBuffer, p->ulSize, Writer, p->pResult);
}
void btagwritercreatedynamic(btagwritercreatedynamic_struct* p) {
    p->BTagWriterCreateDynamic = CreateDynamic<BTagIecWriterBlock>(Writer, p->pResult);
}
void btagwriterdestroy(btagwriterdestroy_struct* p) {
    p->BTagWriterDestroy = Destroy(__func__, p->hWriter, Writer);
}

void btagreadercreate(btagreadercreate_struct* p) {
    p->BTagReaderCreate = InCallerMemory<BTagIecReaderBlock>(p->pBuffer, p->ulSize, Reader, p->pResult);
}
void btagreadercreatedynamic(btagreadercreatedynamic_struct* p) {
    p->BTagReaderCreateDynamic = CreateDynamic<BTagIecReaderBlock>(Reader, p->pResult);
}
void btagreaderdestroy(btagreaderdestroy_struct* p) {
    p->BTagReaderDestroy = Destroy(__func__, p->hReader, Reader);
}

void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p) {
    // Held until the function returns, so a destroy of the writer on another task cannot free it
    // while its state is being saved.
    BlockUse writer(s_blocks, __func__, p->hWriter, Writer);
    if (!writer) {
        p->BTagWriterCreateSavepoint = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_HANDLE h = InCallerMemory<BTagIecSavepointBlock>(p->pBuffer, p->ulSize, Savepoint, p->pResult);
    // A refused buffer may be null, too small or misaligned, so the savepoint is written only
    // after InCallerMemory has accepted it.
    if (h != RTS_INVALID_HANDLE) {
        BTagWriterCreateSavepoint(WriterIn(writer), &reinterpret_cast<BTagIecSavepointBlock*>(p->pBuffer)->savepoint);
    }
    p->BTagWriterCreateSavepoint = h;
}
void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p) {
    BlockUse writer(s_blocks, __func__, p->hWriter, Writer);
    if (!writer) {
        p->BTagWriterCreateSavepointDynamic = Refuse(p->pResult, ERR_PARAMETER);
        return;
    }
    auto* block = Allocate<BTagIecSavepointBlock>(p->pResult);
    if (block == nullptr) {
        p->BTagWriterCreateSavepointDynamic = RTS_INVALID_HANDLE;
        return;
    }
    // Filled before Add, so the savepoint has its contents by the time a handle names it.
    BTagWriterCreateSavepoint(WriterIn(writer), &block->savepoint);
    p->BTagWriterCreateSavepointDynamic = s_blocks.Add(block, Savepoint, p->pResult);
}
void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p) {
    p->BTagWriterDestroySavepoint = Destroy(__func__, p->hSavepoint, Savepoint);
}

// --- writer -------------------------------------------------------------------------------------

#define WITH_WRITER(field, call)                              \
    do {                                                      \
        BlockUse use(s_blocks, __func__, p->hWriter, Writer);     \
        BTagWriter* w = WriterIn(use);                        \
        p->field = w != nullptr ? (call) : ERR_PARAMETER;     \
    } while (0)

// The macro's first argument is the result field of the record, the second the native call, which
// share a name. The call sits in a conditional and is evaluated only when w is not null; a refused
// handle stores ERR_PARAMETER. __func__ expands inside the wrapper, so the table gets the
// wrapper's name.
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
    // The cast keeps the low 8 bits of the 32-bit field: 0x1FF is passed on as 0xFF.
    WITH_WRITER(BTagWriterAppendDummyBytes,
                BTagWriterAppendDummyBytes(w, static_cast<RTS_UI8>(p->byFill), p->ulCount));
}
void btagwriterendtag(btagwriterendtag_struct* p) { WITH_WRITER(BTagWriterEndTag, BTagWriterEndTag(w, p->ulTagId)); }
void btagwriterswitchbuffer(btagwriterswitchbuffer_struct* p) {
    WITH_WRITER(BTagWriterSwitchBuffer, BTagWriterSwitchBuffer(w, p->pNewBuffer, p->ulNewSize, p->ppOldBuffer));
}
void btagwriterrestoresavepoint(btagwriterrestoresavepoint_struct* p) {
    // Needs two handles at once, so the macro does not fit. Both uses stay open during the call,
    // and if either handle is refused the writer is left unchanged.
    BlockUse writer(s_blocks, __func__, p->hWriter, Writer);
    BlockUse savepoint(s_blocks, __func__, p->hSavepoint, Savepoint);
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
        BlockUse use(s_blocks, __func__, p->hReader, Reader);     \
        BTagReader* r = ReaderIn(use);                        \
        p->field = r != nullptr ? (call) : ERR_PARAMETER;     \
    } while (0)

void btagreaderinit(btagreaderinit_struct* p) { WITH_READER(BTagReaderInit, BTagReaderInit(r, p->pData, p->ulSize)); }
void btagreaderpeeknext(btagreaderpeeknext_struct* p) {
    BlockUse use(s_blocks, __func__, p->hReader, Reader);
    // The native result is a signed number and not an RTS_RESULT. The cast gives both branches the
    // same signed type, so that -1 is not converted to unsigned.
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
    BlockUse use(s_blocks, __func__, p->hReader, Reader);
    if (!use || p->pbDataTag == nullptr) {
        p->BTagReaderIsDataTag = ERR_PARAMETER;
        return;
    }
    // The native function writes 32 bits, but the caller's BOOL has 8. The local takes the full
    // write and protects the bytes next to the caller's variable.
    RTS_UI32 isData = 0;
    p->BTagReaderIsDataTag = BTagReaderIsDataTag(ReaderIn(use), &isData);
    // Reduced to 1 or 0 before narrowing, as a plain copy of 256 into 8 bits would give 0. On an
    // error the caller's variable keeps its old value.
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

// Works on a header in the caller's memory, without a handle, so pHeader and bSwap are passed on
// as they came.
void btagswapheader(btagswapheader_struct* p) { p->BTagSwapHeader = BTagSwapHeader(p->pHeader, p->bSwap); }

}  // extern "C"

namespace {

// Shared by the entry function and ExportFunctions, which is reachable for the framework only
// through the record that FillEntry gets.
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
// Catches a row that was added or dropped without adjusting the number. It does not notice one
// function listed twice in place of another.
static_assert(sizeof(s_iecTable) / sizeof(s_iecTable[0]) == 33, "32 functions and the end row");
// Holds just the end row, so the second table passed to RegisterExports lists no functions.
const ApiExportRow s_nativeTable[] = {RTS_EXPORT_END};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBinTagUtilIec; }

}  // namespace

// Passes on the component id and the two callbacks; the exports are registered when
// ExportFunctions is called.
extern "C" RTS_RESULT CmpBinTagUtilIec__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpBinTagUtilIec, ExportFunctions, GetVersion});
}
