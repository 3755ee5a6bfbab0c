// The binary tag encoding of every service payload and of several files: a writer and a reader
// over caller-owned records, the service header in front of a payload, and its byte swap.
//
// A tag is a variable-length id, a variable-length content length padded so that the content
// lands at a chosen offset modulo 4, and the content: bytes (data tag, id bit 0x80 clear) or
// further tags (parent tag, id bit 0x80 set). Every tag the writer completes ends at a
// multiple of 4, counted from the start of the payload.
#pragma once

#include "CmpStd.h"

#include <cstddef>

inline constexpr RTS_UI32 CMPID_CmpBinTagUtil = 4;
inline constexpr RTS_UI32 CMP_VERSION_CmpBinTagUtil = 0x03050500;

// --- result codes ----------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_BTAG_PARENT_EXCEEDED = 1024;  // reader: past the end of the enclosing tag
inline constexpr RTS_RESULT ERR_BTAG_BUFFER_END = 1025;       // data ends early / writer buffer exhausted
inline constexpr RTS_RESULT ERR_BTAG_TOO_DEEP = 1026;         // nesting limit reached
inline constexpr RTS_RESULT ERR_BTAG_NO_TAG = 1027;           // no current (reader) or open (writer) tag
inline constexpr RTS_RESULT ERR_BTAG_NOT_DATA_TAG = 1028;     // content operation on a parent tag
inline constexpr RTS_RESULT ERR_BTAG_IN_DATA_TAG = 1029;      // a tag cannot be opened inside a data tag
inline constexpr RTS_RESULT ERR_BTAG_TAGS_OPEN = 1030;        // finish with tags still open
inline constexpr RTS_RESULT ERR_BTAG_MISALIGNED = 1031;       // buffer, alignment or tag end not aligned

// --- service header --------------------------------------------------------------------
inline constexpr RTS_UI16 SRVPROT_PLAIN = 0xCD55;
inline constexpr RTS_UI16 SRVPROT_SECURE = 0x7557;

// In front of every service request and reply; little-endian on the wire. The content starts
// at offset 4 + HeaderSize; the two extension fields exist when HeaderSize is 16 or more.
struct ServiceHeader {
    RTS_UI16 ProtocolId;
    RTS_UI16 HeaderSize;
    RTS_UI16 ServiceGroup;
    RTS_UI16 ServiceId;
    RTS_UI32 SessionId;
    RTS_UI32 ContentSize;
    RTS_UI16 ServiceGroupHigh;
    RTS_UI16 Reserved;
};
static_assert(sizeof(ServiceHeader) == 20);
static_assert(offsetof(ServiceHeader, HeaderSize) == 2 && offsetof(ServiceHeader, ServiceGroup) == 4 &&
              offsetof(ServiceHeader, ServiceId) == 6 && offsetof(ServiceHeader, SessionId) == 8 &&
              offsetof(ServiceHeader, ContentSize) == 12 && offsetof(ServiceHeader, ServiceGroupHigh) == 16 &&
              offsetof(ServiceHeader, Reserved) == 18);
inline constexpr RTS_UI32 SERVICE_HEADER_SIZE = sizeof(ServiceHeader);
// The HeaderSize written into every header this system produces.
inline constexpr RTS_UI16 SERVICE_HEADER_SIZE_FIELD = 16;

// --- records -----------------------------------------------------------------------------
// Alignment of a tag's content: usAlignment (4 for tag headers) and the wanted offset modulo it.
struct BTagAlignment {
    RTS_UI16 usAlignment;
    RTS_UI16 usOffset;
};
static_assert(sizeof(BTagAlignment) == 4);
inline constexpr BTagAlignment BTAG_ALIGN_4_0{4, 0};
inline constexpr BTagAlignment BTAG_ALIGN_4_2{4, 2};

inline constexpr RTS_I32 BTAG_MAX_DEPTH = 50;  // stack entries; the writer keeps at most 49 tags open

inline constexpr RTS_UI32 BTAG_MODE_MEMORY = 1;
inline constexpr RTS_UI32 BTAG_MODE_FILE = 2;
inline constexpr RTS_UI32 BTAG_MODE_STREAM = 3;

// Stream writers: called with each piece written to the file; the result is ignored.
typedef RTS_RESULT (*PFBTAGWRITERFLUSH)(const RTS_UI8* pData, RTS_UI32 ulSize, void* pUser);

struct BTagWriterTagEntry {
    RTS_UI32 TagId;
    RTS_UI32 ulLengthPos;      // payload position of the length field
    RTS_UI32 ulContentLength;  // content bytes written so far
    RTS_UI8 byLengthFieldSize;
    RTS_UI8 bDataTag;
};

struct BTagWriter {
    RTS_UI8* pBuffer;        // start of the payload (20 bytes on once a service header was written);
                             // file mode: null
    RTS_HANDLE hFile;        // file and stream modes: the open SysFile file; memory mode: RTS_INVALID_HANDLE
    RTS_UI32 ulBufferSize;   // room for payload: buffer size minus the 20 reserved header bytes;
                             // file mode: 0xFFFFFFFF
    RTS_UI32 ulPos;          // payload bytes written
    BTagWriterTagEntry TagStack[BTAG_MAX_DEPTH];
    RTS_I32 iDepth;          // innermost open tag, -1 for none
    RTS_UI32 Mode;
    RTS_UI32 ulHeaderFilePos;  // bytes of service header in front of pBuffer (0 when none); file
                               // mode: the file position behind the service header (0 when none)
    RTS_UI32 bSwap;          // service header in swapped byte order
    RTS_UI32 bError;         // overflow state: every operation answers ERR_BTAG_BUFFER_END
    PFBTAGWRITERFLUSH pfFlush;
    void* pFlushUser;
};

struct BTagWriterSavepoint {
    RTS_UI32 ulPos;
    BTagWriterTagEntry TagStack[BTAG_MAX_DEPTH];
    RTS_I32 iDepth;
    RTS_UI32 bError;
};

struct BTagReaderTagEntry {
    RTS_UI32 TagId;
    RTS_UI32 ulContentLength;
    RTS_UI32 ulContentPos;  // position of the first content byte
};

struct BTagReader {
    RTS_UI8* pData;    // memory mode: the payload; file mode: where the next content read lands
    RTS_UI32 ulSize;   // memory mode: payload size; file mode: room left in the content buffer
    RTS_HANDLE hFile;  // file mode: the open SysFile file; memory mode: RTS_INVALID_HANDLE
    RTS_UI32 ulPos;    // next byte to read (file mode: position in the file)
    BTagReaderTagEntry TagStack[BTAG_MAX_DEPTH];
    RTS_I32 iDepth;    // current tag, -1 for none
    RTS_UI32 Mode;
    RTS_UI32 ulFileBase;
};

struct BTagReaderSavepoint {
    RTS_UI32 ulPos;
    BTagReaderTagEntry TagStack[BTAG_MAX_DEPTH];
    RTS_I32 iDepth;
};

// BTagReaderPeekNext / BTagReaderMoveNext outcomes.
inline constexpr RTS_I32 BTAG_READ_ENTERED = 0;   // a tag follows / was entered
inline constexpr RTS_I32 BTAG_READ_LEFT = 1;      // the current tag ends / was left
inline constexpr RTS_I32 BTAG_READ_END = 2;       // end of data
inline constexpr RTS_I32 BTAG_READ_ERROR = -1;    // inside a data tag, or an error

// The stream buffer: a static area at CH_INIT, replaced by heap memory when a writer needs more.
inline constexpr RTS_UI32 BTAG_STREAM_STATIC_SIZE = 100000;

// --- writer --------------------------------------------------------------------------------
RTS_RESULT BTagWriterInit(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize);
RTS_RESULT BTagWriterInit2(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap);
// File mode: tags go straight into an open file (read and write: widening a length field reads
// back the bytes behind it). Without a service header the payload starts at the beginning of
// the file, which must stand there when the first tag is written (ERR_PARAMETER otherwise).
// Savepoints cannot be restored (ERR_NOT_IMPLEMENTED), nor raw space handed out; a file that
// refuses a read, write or seek ends the writer like an overflow, with the file's result.
RTS_RESULT BTagWriterFileInit(BTagWriter* pWriter, RTS_HANDLE hFile);
// Creates or empties the file (SysFileOpen, read and write). The writer does not close it: the
// caller closes pWriter->hFile, taken before BTagWriterFinish clears the record.
RTS_RESULT BTagWriterFileInit2(BTagWriter* pWriter, const char* pszFileName);
// Stream mode: claims the process-wide stream buffer; ERR_NO_MEMORY when it is taken or absent.
RTS_RESULT BTagWriterFileStreamInit(BTagWriter* pWriter, RTS_HANDLE hFile);
RTS_RESULT BTagWriterFileStreamInit2(BTagWriter* pWriter, RTS_HANDLE hFile, PFBTAGWRITERFLUSH pfFlush,
                                     void* pFlushUser);

RTS_RESULT BTagWriterStartService(BTagWriter* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                  RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId);
RTS_RESULT BTagWriterFinishService(BTagWriter* pWriter, RTS_UI8** ppHeader, RTS_UI32* pulSize);
RTS_RESULT BTagWriterStartTag(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment,
                              RTS_UI32 ulMinLengthSize);
RTS_RESULT BTagWriterAppendBlob(BTagWriter* pWriter, const void* pData, RTS_UI32 ulSize);
RTS_RESULT BTagWriterAppendString(BTagWriter* pWriter, const char* psz);
RTS_RESULT BTagWriterAppendWString(BTagWriter* pWriter, const RTS_WCHAR* pwsz);
RTS_RESULT BTagWriterAppendGUID(BTagWriter* pWriter, const void* pGuid);
RTS_RESULT BTagWriterAppendRaw(BTagWriter* pWriter, RTS_UI8** ppRaw, RTS_UI32 ulSize);
RTS_RESULT BTagWriterAppendFillBytes(BTagWriter* pWriter, RTS_UI8 byFill, BTagAlignment alignment);
RTS_RESULT BTagWriterAppendDummyBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount);
RTS_RESULT BTagWriterEndTag(BTagWriter* pWriter, RTS_UI32 ulTagId);
RTS_RESULT BTagWriterSwitchBuffer(BTagWriter* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize,
                                  RTS_UI8** ppOldBuffer);
RTS_RESULT BTagWriterCreateSavepoint(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint);
RTS_RESULT BTagWriterRestoreSavepoint(BTagWriter* pWriter, const BTagWriterSavepoint* pSavepoint);
RTS_UI32 BTagWriterGetAvailableBuffer(BTagWriter* pWriter);
RTS_RESULT BTagWriterFinish(BTagWriter* pWriter, RTS_UI8** ppBuffer, RTS_UI32* pulSize);
RTS_RESULT BTagWriteSingleTag(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment, RTS_UI32 bFill,
                              const void* pData, RTS_UI32 ulSize);
// Pieces up to the first size 0.
RTS_RESULT BTagWriteSingleTag2(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment,
                               const void* const* ppData, const RTS_UI32* pulSizes);

// --- reader --------------------------------------------------------------------------------
RTS_RESULT BTagReaderInit(BTagReader* pReader, RTS_UI8* pData, RTS_UI32 ulSize);
// File mode: tags are read from the file from its beginning up to its end; each content taken
// (BTagReaderGetContent, BTagReaderGetComplexContent) is read into the caller's buffer behind
// the previous one, ERR_FAILED when it does not fit the room left.
RTS_RESULT BTagReaderFileInit(BTagReader* pReader, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_HANDLE hFile);
RTS_I32 BTagReaderPeekNext(BTagReader* pReader);
RTS_RESULT BTagReaderMoveNext(BTagReader* pReader, RTS_I32* pnResult);
RTS_RESULT BTagReaderSkipContent(BTagReader* pReader);
RTS_RESULT BTagReaderGetTagId(BTagReader* pReader, RTS_UI32* pulTagId);
RTS_RESULT BTagReaderGetTagLen(BTagReader* pReader, RTS_UI32* pulLength);
RTS_RESULT BTagReaderIsDataTag(BTagReader* pReader, RTS_UI32* pbDataTag);
RTS_RESULT BTagReaderGetComplexContent(BTagReader* pReader, RTS_UI8** ppContent, RTS_UI32* pulSize);
RTS_RESULT BTagReaderGetContent(BTagReader* pReader, RTS_UI8** ppContent, RTS_UI32* pulSize);
RTS_RESULT BTagReaderGetString(BTagReader* pReader, char** ppsz, RTS_UI32* pulLength, RTS_UI32 bForceTerminate);
RTS_RESULT BTagReaderCreateSavepoint(BTagReader* pReader, BTagReaderSavepoint* pSavepoint);
RTS_RESULT BTagReaderRestoreSavepoint(BTagReader* pReader, const BTagReaderSavepoint* pSavepoint);
// Flat iteration over top-level data tags and parent tags that hold data tags. The parent id is
// 0xFFFFFFFF for a top-level data tag; pResult: ERR_OK, ERR_FAILED, ERR_PARAMETER or
// ERR_NO_OBJECT (no further tag).
RTS_UI8* BTagReaderGetFirstTag(BTagReader* pReader, RTS_UI32* pulParentTagId, RTS_UI32* pulTagId,
                               RTS_UI32* pulSize, RTS_RESULT* pResult);
RTS_UI8* BTagReaderGetNextTag(BTagReader* pReader, RTS_UI32* pulParentTagId, RTS_UI32* pulTagId,
                              RTS_UI32* pulSize, RTS_RESULT* pResult);

// Swaps a service header in place when bSwap is set; works in both directions. The result is
// the byte count of the last reversal (0 without bSwap), never an error.
RTS_RESULT BTagSwapHeader(ServiceHeader* pHeader, RTS_UI32 bSwap);

extern "C" RTS_RESULT CmpBinTagUtil__Entry(ComponentEntryRecord* pRecord);
