// IEC functions of the binary tag encoding. Writers, readers and writer savepoints are handed
// to IEC code as handles: the address of a block whose first word says whether the block was
// allocated here (1) or is the caller's memory (0), followed by the object.
#pragma once

#include "CmpBinTagUtilItf.h"

// Used for the component entry and also for the handle table, which is created with it.
inline constexpr RTS_UI32 CMPID_CmpBinTagUtilIec = 92;
// Reported by GetVersion for the component as a whole. The export rows carry BTAGIEC_VERSION, a
// separate constant, so changing one does not change the other.
inline constexpr RTS_UI32 CMP_VERSION_CmpBinTagUtilIec = 0x03050500;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 BTAGIEC_VERSION = 0x03050500;

// Reach the object through the member, not by adding 4 to the block address: if BTagWriter needs
// 8-byte alignment, 4 bytes of padding follow the flag and the writer starts at offset 8.
struct BTagIecWriterBlock {
    // Set to 1 by Allocate and to 0 by InCallerMemory. Whether a block is freed is decided by the
    // set of dynamic addresses, so changing this word does not change who owns the memory.
    RTS_UI32 bDynamic;
    BTagWriter writer;
};
struct BTagIecReaderBlock {
    RTS_UI32 bDynamic;
    BTagReader reader;
};
// A savepoint has a block and handle of its own, apart from the writer's, and is destroyed
// separately.
struct BTagIecSavepointBlock {
    RTS_UI32 bDynamic;
    BTagWriterSavepoint savepoint;
};
// Smallest caller buffers the create functions accept (host layout).
inline constexpr RTS_UI32 BTAGIEC_WRITER_SIZE = sizeof(BTagIecWriterBlock);
// These sizes follow the host's pointer width and padding, so a number taken from one platform may
// be too small on another. Size alone is not enough: the buffer must also be aligned for the
// block.
inline constexpr RTS_UI32 BTAGIEC_READER_SIZE = sizeof(BTagIecReaderBlock);
inline constexpr RTS_UI32 BTAGIEC_SAVEPOINT_SIZE = sizeof(BTagIecSavepointBlock);

// --- parameter records: host ABI, the result in the last field --------------------------------
struct btagwritercreate_struct {
    // Stays the caller's memory and must remain valid as long as the handle is in use, since the
    // object lives inside it.
    RTS_UI8* pBuffer;
    RTS_UI32 ulSize;
    // Tells why a create was refused, for example ERR_NO_MEMORY for a small buffer and
    // ERR_PARAMETER for a null one.
    RTS_RESULT* pResult;
    // RTS_INVALID_HANDLE when the create was refused.
    RTS_HANDLE BTagWriterCreate;
};
// Needs no buffer: the block comes from the heap and is freed after the matching destroy.
struct btagwritercreatedynamic_struct {
    RTS_RESULT* pResult;
    RTS_HANDLE BTagWriterCreateDynamic;
};
struct btagwriterdestroy_struct {
    RTS_HANDLE hWriter;
    // Comes from closing the handle. ERR_OK does not mean that the memory is already free, as
    // calls on other tasks may still be using the block.
    RTS_RESULT BTagWriterDestroy;
};
struct btagreadercreate_struct {
    RTS_UI8* pBuffer;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_HANDLE BTagReaderCreate;
};
struct btagreadercreatedynamic_struct {
    RTS_RESULT* pResult;
    RTS_HANDLE BTagReaderCreateDynamic;
};
struct btagreaderdestroy_struct {
    RTS_HANDLE hReader;
    RTS_RESULT BTagReaderDestroy;
};
struct btagwritercreatesavepoint_struct {
    // Checked before the buffer: with a refused writer the result is ERR_PARAMETER and the buffer
    // is not touched.
    RTS_HANDLE hWriter;
    RTS_UI8* pBuffer;
    RTS_UI32 ulSize;
    RTS_RESULT* pResult;
    RTS_HANDLE BTagWriterCreateSavepoint;
};
struct btagwritercreatesavepointdynamic_struct {
    RTS_HANDLE hWriter;
    RTS_RESULT* pResult;
    RTS_HANDLE BTagWriterCreateSavepointDynamic;
};
struct btagwriterdestroysavepoint_struct {
    RTS_HANDLE hSavepoint;
    RTS_RESULT BTagWriterDestroySavepoint;
};

struct btagwriterinit_struct {
    RTS_HANDLE hWriter;
    // The memory for the encoded data, separate from the buffer given to the create function,
    // which holds the writer object.
    RTS_UI8* pBuffer;
    RTS_UI32 ulBufferSize;
    RTS_RESULT BTagWriterInit;
};
struct btagwriterinit2_struct {
    RTS_HANDLE hWriter;
    RTS_UI8* pBuffer;
    RTS_UI32 ulBufferSize;
    RTS_UI32 bSwap;
    RTS_RESULT BTagWriterInit2;
};
struct btagwriterstarttag_struct {
    RTS_HANDLE hWriter;
    RTS_UI32 ulTagId;
    BTagAlignment alignment;
    RTS_UI32 ulMinLengthSize;
    RTS_RESULT BTagWriterStartTag;
};
struct btagwriterappendblob_struct {
    RTS_HANDLE hWriter;
    const RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_RESULT BTagWriterAppendBlob;
};
struct btagwriterappendwstring_struct {
    RTS_HANDLE hWriter;
    const RTS_WCHAR* pwsz;
    RTS_RESULT BTagWriterAppendWString;
};
struct btagwriterappendraw_struct {
    RTS_HANDLE hWriter;
    RTS_UI8** ppRaw;
    RTS_UI32 ulSize;
    RTS_RESULT BTagWriterAppendRaw;
};
struct btagwriterappendfillbytes_struct {
    RTS_HANDLE hWriter;
    // One byte wide here and 32 bits in the dummy-bytes record. The caller lays out these records
    // itself, so giving both the same type would move the fields behind it.
    RTS_UI8 byFill;
    BTagAlignment alignment;  // at the next 2-byte boundary
    RTS_RESULT BTagWriterAppendFillBytes;
};
struct btagwriterappenddummybytes_struct {
    RTS_HANDLE hWriter;
    RTS_UI32 byFill;  // 8-bit value in a 32-bit field
    RTS_UI32 ulCount;
    RTS_RESULT BTagWriterAppendDummyBytes;
};
struct btagwriterendtag_struct {
    RTS_HANDLE hWriter;
    RTS_UI32 ulTagId;
    RTS_RESULT BTagWriterEndTag;
};
struct btagwriterswitchbuffer_struct {
    RTS_HANDLE hWriter;
    RTS_UI8* pNewBuffer;
    RTS_UI32 ulNewSize;
    RTS_UI8** ppOldBuffer;
    RTS_RESULT BTagWriterSwitchBuffer;
};
struct btagwriterrestoresavepoint_struct {
    RTS_HANDLE hWriter;
    // Must name a savepoint. With the two handles swapped both kinds mismatch, and the result is
    // ERR_PARAMETER.
    RTS_HANDLE hSavepoint;
    RTS_RESULT BTagWriterRestoreSavepoint;
};
struct btagwriterfinish_struct {
    RTS_HANDLE hWriter;
    RTS_UI8** ppBuffer;
    RTS_UI32* pulSize;
    RTS_RESULT BTagWriterFinish;
};
struct btagreaderinit_struct {
    RTS_HANDLE hReader;
    RTS_UI8* pData;
    RTS_UI32 ulSize;
    RTS_RESULT BTagReaderInit;
};
// One signed field carries both the peek result and the error for a refused handle, so it cannot
// be tested like an RTS_RESULT.
struct btagreaderpeeknext_struct {
    RTS_HANDLE hReader;
    RTS_I32 BTagReaderPeekNext;  // 0, 1, 2 or -1; 2 for an invalid handle
};
struct btagreadermovenext_struct {
    RTS_HANDLE hReader;
    // Keeps the move result apart from the error code, which has its own field, unlike in the peek
    // record.
    RTS_I32* pnResult;
    RTS_RESULT BTagReaderMoveNext;
};
struct btagreaderskipcontent_struct {
    RTS_HANDLE hReader;
    RTS_RESULT BTagReaderSkipContent;
};
struct btagreadergettagid_struct {
    RTS_HANDLE hReader;
    RTS_UI32* pulTagId;
    RTS_RESULT BTagReaderGetTagId;
};
struct btagreadergettaglen_struct {
    RTS_HANDLE hReader;
    RTS_UI32* pulLength;
    RTS_RESULT BTagReaderGetTagLen;
};
struct btagreaderisdatatag_struct {
    RTS_HANDLE hReader;
    // Null is refused with ERR_PARAMETER. Written as 0 or 1, and only when the call succeeds.
    RTS_UI8* pbDataTag;  // an 8-bit BOOL
    RTS_RESULT BTagReaderIsDataTag;
};
struct btagreadergetcomplexcontent_struct {
    RTS_HANDLE hReader;
    RTS_UI8** ppContent;
    RTS_UI32* pulSize;
    RTS_RESULT BTagReaderGetComplexContent;
};
struct btagreadergetcontent_struct {
    RTS_HANDLE hReader;
    RTS_UI8** ppContent;
    RTS_UI32* pulSize;
    RTS_RESULT BTagReaderGetContent;
};
struct btagreadergetstring_struct {
    RTS_HANDLE hReader;
    char** ppsz;
    RTS_UI32* pulLength;
    RTS_UI32 bForceTerminate;
    RTS_RESULT BTagReaderGetString;
};
// Has no handle, so this call needs no create or init before it.
struct btagswapheader_struct {
    ServiceHeader* pHeader;
    RTS_UI32 bSwap;
    RTS_RESULT BTagSwapHeader;
};

extern "C" {
// Each function returns void and leaves its result in the record. The wrappers read p without a
// check, so it must point to a complete record.
void btagwritercreate(btagwritercreate_struct* p);
void btagwritercreatedynamic(btagwritercreatedynamic_struct* p);
void btagwriterdestroy(btagwriterdestroy_struct* p);
void btagreadercreate(btagreadercreate_struct* p);
void btagreadercreatedynamic(btagreadercreatedynamic_struct* p);
void btagreaderdestroy(btagreaderdestroy_struct* p);
void btagwritercreatesavepoint(btagwritercreatesavepoint_struct* p);
void btagwritercreatesavepointdynamic(btagwritercreatesavepointdynamic_struct* p);
void btagwriterdestroysavepoint(btagwriterdestroysavepoint_struct* p);
void btagwriterinit(btagwriterinit_struct* p);
void btagwriterinit2(btagwriterinit2_struct* p);
void btagwriterstarttag(btagwriterstarttag_struct* p);
void btagwriterappendblob(btagwriterappendblob_struct* p);
void btagwriterappendwstring(btagwriterappendwstring_struct* p);
void btagwriterappendraw(btagwriterappendraw_struct* p);
void btagwriterappendfillbytes(btagwriterappendfillbytes_struct* p);
void btagwriterappenddummybytes(btagwriterappenddummybytes_struct* p);
void btagwriterendtag(btagwriterendtag_struct* p);
void btagwriterswitchbuffer(btagwriterswitchbuffer_struct* p);
void btagwriterrestoresavepoint(btagwriterrestoresavepoint_struct* p);
void btagwriterfinish(btagwriterfinish_struct* p);
void btagreaderinit(btagreaderinit_struct* p);
void btagreaderpeeknext(btagreaderpeeknext_struct* p);
void btagreadermovenext(btagreadermovenext_struct* p);
void btagreaderskipcontent(btagreaderskipcontent_struct* p);
void btagreadergettagid(btagreadergettagid_struct* p);
void btagreadergettaglen(btagreadergettaglen_struct* p);
void btagreaderisdatatag(btagreaderisdatatag_struct* p);
void btagreadergetcomplexcontent(btagreadergetcomplexcontent_struct* p);
void btagreadergetcontent(btagreadergetcontent_struct* p);
void btagreadergetstring(btagreadergetstring_struct* p);
void btagswapheader(btagswapheader_struct* p);

// Has C linkage, so its symbol name is not mangled.
RTS_RESULT CmpBinTagUtilIec__Entry(ComponentEntryRecord* pRecord);
}

namespace cmpbintagutiliec::testing {
// The block that an IEC handle names (null for none).
void* BlockOf(RTS_HANDLE h);
}  // namespace cmpbintagutiliec::testing
