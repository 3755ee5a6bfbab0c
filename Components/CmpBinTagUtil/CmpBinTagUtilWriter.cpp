// The writer: memory, file and stream modes, tags with length fields that are kept current on
// every append and widened by 4 bytes when they run full, savepoints and the service header.
#include "CmpBinTagUtilInternal.h"

#include "CmpLogItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>

using namespace btag;

namespace {

constexpr RTS_I32 kMaxOpenTags = BTAG_MAX_DEPTH - 1;
constexpr RTS_UI64 kMaxU32 = 0xFFFFFFFFull;
// Appended bytes a stream writer asks for beyond its immediate need when its buffer grows.
constexpr RTS_UI64 kStreamGrowth = 65536;
// A tag header: at most 5 id bytes, a length field of at most 64 bytes asked for, at most 64
// bytes towards the content offset, and the 4 bytes of one widening.
constexpr RTS_UI32 kMaxHeaderBytes = 5 + 64 + 64 + 4;
// The piece a file writer moves at a time when it widens a length field.
constexpr RTS_UI32 kFileMoveChunk = 65536;

bool IsBufferMode(RTS_UI32 mode) { return mode == BTAG_MODE_MEMORY || mode == BTAG_MODE_STREAM; }
bool IsFileMode(const BTagWriter* w) { return w->Mode == BTAG_MODE_FILE; }

// A writer the functions can work on without leaving its buffer or file. Records come from IEC
// code too, so the positions are checked, not trusted.
bool Usable(const BTagWriter* w) {
    if (w == nullptr || w->iDepth < -1 || w->iDepth >= kMaxOpenTags || w->ulPos > w->ulBufferSize) return false;
    if (w->Mode == BTAG_MODE_FILE) return IsFileHandle(w->hFile);
    return IsBufferMode(w->Mode) && w->pBuffer != nullptr;
}

RTS_RESULT EnterOverflow(BTagWriter* w) {
    w->bError = 1;
    return ERR_BTAG_BUFFER_END;
}

// A file that refused a read, write or seek leaves the written tags incomplete: the writer
// stops like one that overflowed, and the file's result is reported once.
RTS_RESULT FileFailed(BTagWriter* w, RTS_RESULT result) {
    w->bError = 1;
    return result;
}

// 20 in memory and stream modes; in file mode the file position behind the header (at least 20).
bool HasServiceHeader(const BTagWriter* w) { return w->ulHeaderFilePos != 0; }

// File position of a payload position: the payload starts behind the service header, or at
// the beginning of the file.
RTS_SIZE FilePos(const BTagWriter* w, RTS_UI32 payloadPos) {
    return static_cast<RTS_SIZE>(w->ulHeaderFilePos) + payloadPos;
}

// Writes bytes at a payload position, into the buffer or the file.
RTS_RESULT Put(BTagWriter* w, RTS_UI32 pos, const void* pData, RTS_UI32 n) {
    if (n == 0) return ERR_OK;
    if (!IsFileMode(w)) {
        memcpy(w->pBuffer + pos, pData, n);
        return ERR_OK;
    }
    return WriteToFileAt(w->hFile, FilePos(w, pos), static_cast<const RTS_UI8*>(pData), n);
}

RTS_RESULT PutVarInt(BTagWriter* w, RTS_UI32 pos, RTS_UI32 value, RTS_UI32 bytes) {
    if (!IsFileMode(w)) {
        WriteVarInt(w->pBuffer + pos, value, bytes);
        return ERR_OK;
    }
    RTS_UI8 field[kMaxHeaderBytes];
    if (bytes > sizeof(field)) return ERR_PARAMETER;
    WriteVarInt(field, value, bytes);
    return Put(w, pos, field, bytes);
}

// Moves the payload bytes from `from` up to ulPos 4 bytes up. A file writer reads them back in
// pieces through a heap block, from the end downwards, so no byte is overwritten before it
// has been read.
RTS_RESULT MoveUp4(BTagWriter* w, RTS_UI32 from) {
    const RTS_UI32 count = w->ulPos - from;
    if (!IsFileMode(w)) {
        memmove(w->pBuffer + from + 4, w->pBuffer + from, count);
        return ERR_OK;
    }
    if (count == 0) return ERR_OK;
    const RTS_UI32 chunk = std::min(count, kFileMoveChunk);
    RTS_RESULT result = ERR_OK;
    auto* block = static_cast<RTS_UI8*>(SysMemAllocData(kCmpName, chunk, &result));
    if (block == nullptr) return ERR_NO_MEMORY;
    result = ERR_OK;
    for (RTS_UI32 end = w->ulPos; end > from && result == ERR_OK;) {
        const RTS_UI32 take = std::min(chunk, end - from);
        const RTS_UI32 start = end - take;
        result = ReadFromFileAt(w->hFile, FilePos(w, start), block, take);
        if (result == ERR_OK) result = WriteToFileAt(w->hFile, FilePos(w, start + 4), block, take);
        end = start;
    }
    SysMemFreeData(kCmpName, block);
    return result;
}

// Makes room for n bytes at ulPos: widens every length field that n more bytes would overrun,
// grows a stream buffer, and counts n into every open tag (virtual: widens only, counts nothing).
RTS_RESULT MakeRoom(BTagWriter* w, RTS_UI32 n, bool virtualOnly) {
    if (w->bError) return ERR_BTAG_BUFFER_END;

    RTS_UI64 m = n;
    for (RTS_I32 i = w->iDepth; i >= 0; --i) {
        const BTagWriterTagEntry& e = w->TagStack[i];
        if (e.ulContentLength + m > kMaxU32) return EnterOverflow(w);
        if (e.ulContentLength + m > MaxForField(e.byLengthFieldSize)) {
            // A field of 5 bytes or more already holds every 32-bit length.
            if (e.byLengthFieldSize >= 5) return EnterOverflow(w);
            m += 4;
            if (m > kMaxU32 - 4) return EnterOverflow(w);
        }
    }

    if (static_cast<RTS_UI64>(w->ulBufferSize) - w->ulPos < m) {
        if (w->Mode != BTAG_MODE_STREAM) return EnterOverflow(w);
        const RTS_UI64 room = w->ulPos + m + kStreamGrowth;
        if (room + SERVICE_HEADER_SIZE > kMaxU32) return EnterOverflow(w);
        StreamBuffer& stream = Stream();
        const RTS_UINTPTR offset = static_cast<RTS_UINTPTR>(w->pBuffer - stream.data);
        if (!GrowStream(static_cast<RTS_UI32>(room + SERVICE_HEADER_SIZE))) return EnterOverflow(w);
        w->pBuffer = stream.data + offset;
        w->ulBufferSize = stream.size - SERVICE_HEADER_SIZE;
    }

    m = n;
    for (RTS_I32 i = w->iDepth; i >= 0; --i) {
        BTagWriterTagEntry& e = w->TagStack[i];
        e.ulContentLength += static_cast<RTS_UI32>(m);
        if (e.ulContentLength > MaxForField(e.byLengthFieldSize)) {
            // Widen by 4 bytes: every offset modulo 4 behind the field stays as it was.
            const RTS_UI32 fieldEnd = e.ulLengthPos + e.byLengthFieldSize;
            const RTS_RESULT moved = MoveUp4(w, fieldEnd);
            if (moved != ERR_OK) return FileFailed(w, moved);
            w->ulPos += 4;
            e.byLengthFieldSize = static_cast<RTS_UI8>(e.byLengthFieldSize + 4);
            for (RTS_I32 j = i + 1; j <= w->iDepth; ++j) w->TagStack[j].ulLengthPos += 4;
            m += 4;
        }
        if (virtualOnly) e.ulContentLength -= n;
        const RTS_RESULT written = PutVarInt(w, e.ulLengthPos, e.ulContentLength, e.byLengthFieldSize);
        if (written != ERR_OK) return FileFailed(w, written);
    }
    // A file stands behind the payload again, where the next bytes go.
    if (IsFileMode(w) && SysFileSetPos(w->hFile, FilePos(w, w->ulPos)) != ERR_OK) return FileFailed(w, ERR_FAILED);
    return ERR_OK;
}

RTS_RESULT Append(BTagWriter* w, const void* pData, RTS_UI32 ulSize) {
    if (w->bError) return ERR_BTAG_BUFFER_END;
    if (w->iDepth < 0 || !w->TagStack[w->iDepth].bDataTag) return ERR_BTAG_NOT_DATA_TAG;
    RTS_RESULT result = MakeRoom(w, ulSize, false);
    if (result != ERR_OK) return result;
    result = Put(w, w->ulPos, pData, ulSize);
    if (result != ERR_OK) return FileFailed(w, result);
    w->ulPos += ulSize;
    return ERR_OK;
}

// Appends count bytes of fill; on a failure the writer returns to where it was.
RTS_RESULT AppendFill(BTagWriter* w, RTS_UI8 byFill, RTS_UI32 count) {
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(w, &savepoint);
    RTS_UI8 chunk[256];
    memset(chunk, byFill, sizeof(chunk));
    while (count > 0) {
        const RTS_UI32 take = std::min<RTS_UI32>(count, sizeof(chunk));
        RTS_RESULT result = Append(w, chunk, take);
        if (result != ERR_OK) {
            BTagWriterRestoreSavepoint(w, &savepoint);
            return result;
        }
        count -= take;
    }
    return ERR_OK;
}

void InitRecord(BTagWriter* w, RTS_UI32 mode, RTS_UI8* buffer, RTS_UI32 bufferSize, RTS_HANDLE hFile, RTS_UI32 bSwap) {
    memset(w, 0, sizeof(*w));
    w->pBuffer = buffer;
    w->hFile = hFile;
    w->ulBufferSize = bufferSize - SERVICE_HEADER_SIZE;
    w->iDepth = -1;
    w->Mode = mode;
    w->bSwap = bSwap ? 1 : 0;
}

}  // namespace

// --- initialisation ---------------------------------------------------------------------------

RTS_RESULT BTagWriterInit(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize) {
    return BTagWriterInit2(pWriter, pBuffer, ulBufferSize, 0);
}

RTS_RESULT BTagWriterInit2(BTagWriter* pWriter, RTS_UI8* pBuffer, RTS_UI32 ulBufferSize, RTS_UI32 bSwap) {
    if (pWriter == nullptr || pBuffer == nullptr || ulBufferSize == 0) return ERR_PARAMETER;
    if (reinterpret_cast<RTS_UINTPTR>(pBuffer) % 4 != 0) return ERR_BTAG_MISALIGNED;
    // The first 20 bytes are always kept for a service header.
    if (ulBufferSize < SERVICE_HEADER_SIZE) return ERR_BUFFERSIZE;
    InitRecord(pWriter, BTAG_MODE_MEMORY, pBuffer, ulBufferSize, RTS_INVALID_HANDLE, bSwap);
    return ERR_OK;
}

RTS_RESULT BTagWriterFileInit(BTagWriter* pWriter, RTS_HANDLE hFile) {
    if (pWriter == nullptr || !IsFileHandle(hFile)) return ERR_PARAMETER;
    memset(pWriter, 0, sizeof(*pWriter));
    pWriter->hFile = hFile;
    pWriter->ulBufferSize = 0xFFFFFFFFu;
    pWriter->iDepth = -1;
    pWriter->Mode = BTAG_MODE_FILE;
    return ERR_OK;
}

RTS_RESULT BTagWriterFileInit2(BTagWriter* pWriter, const char* pszFileName) {
    if (pWriter == nullptr || pszFileName == nullptr) return ERR_PARAMETER;
    // Created or emptied like a plain write, but readable: widening a length field reads back
    // the bytes behind it.
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(pszFileName, AM_WRITE_PLUS, &result);
    if (!IsFileHandle(hFile)) return ERR_PARAMETER;
    return BTagWriterFileInit(pWriter, hFile);
}

RTS_RESULT BTagWriterFileStreamInit(BTagWriter* pWriter, RTS_HANDLE hFile) {
    if (pWriter == nullptr || !IsFileHandle(hFile)) return ERR_PARAMETER;
    StreamBuffer& stream = Stream();
    if (stream.inUse.exchange(true)) return ERR_NO_MEMORY;
    if (stream.data == nullptr) {
        stream.inUse.store(false);
        return ERR_NO_MEMORY;
    }
    InitRecord(pWriter, BTAG_MODE_STREAM, stream.data, stream.size, hFile, 0);
    return ERR_OK;
}

RTS_RESULT BTagWriterFileStreamInit2(BTagWriter* pWriter, RTS_HANDLE hFile, PFBTAGWRITERFLUSH pfFlush,
                                     void* pFlushUser) {
    RTS_RESULT result = BTagWriterFileStreamInit(pWriter, hFile);
    if (result != ERR_OK) return result;
    pWriter->pfFlush = pfFlush;
    pWriter->pFlushUser = pFlushUser;
    return ERR_OK;
}

// --- the service header -----------------------------------------------------------------------

RTS_RESULT BTagWriterStartService(BTagWriter* pWriter, RTS_UI32 ulSessionId, RTS_UI16 usProtocolId,
                                  RTS_UI32 ulServiceGroup, RTS_UI16 usServiceId) {
    if (!Usable(pWriter)) return ERR_PARAMETER;
    if (pWriter->bError) return ERR_BTAG_BUFFER_END;
    // Only in front of the first tag, and once: the 20 reserved bytes hold one header.
    if (pWriter->ulPos != 0 || pWriter->iDepth != -1 || HasServiceHeader(pWriter)) return ERR_PARAMETER;
    ServiceHeader header{};
    auto* bytes = reinterpret_cast<RTS_UI8*>(&header);
    PutLe16(bytes + 0, usProtocolId);
    PutLe16(bytes + 2, SERVICE_HEADER_SIZE_FIELD);
    PutLe16(bytes + 4, static_cast<RTS_UI16>(ulServiceGroup & 0xFFFF));
    PutLe16(bytes + 6, usServiceId);
    PutLe32(bytes + 8, ulSessionId);
    PutLe32(bytes + 12, 0);
    PutLe16(bytes + 16, static_cast<RTS_UI16>(ulServiceGroup >> 16));
    PutLe16(bytes + 18, 0);
    BTagSwapHeader(&header, pWriter->bSwap);
    if (IsFileMode(pWriter)) {
        // Written where the file stands; the payload follows it.
        RTS_SIZE at = 0;
        if (SysFileGetPos(pWriter->hFile, &at) != ERR_OK) return ERR_FAILED;
        if (at > 0xFFFFFFFFu - SERVICE_HEADER_SIZE) return ERR_PARAMETER;
        const RTS_RESULT result = WriteToFile(pWriter->hFile, bytes, SERVICE_HEADER_SIZE);
        if (result != ERR_OK) return result;
        pWriter->ulHeaderFilePos = static_cast<RTS_UI32>(at) + SERVICE_HEADER_SIZE;
        return ERR_OK;
    }
    memcpy(pWriter->pBuffer, bytes, SERVICE_HEADER_SIZE);
    pWriter->pBuffer += SERVICE_HEADER_SIZE;
    pWriter->ulHeaderFilePos = SERVICE_HEADER_SIZE;
    return ERR_OK;
}

namespace {

// The ContentSize field of a service header written to a file; the file keeps its position.
RTS_RESULT FinishFileService(BTagWriter* w, RTS_UI8** ppHeader) {
    if (ppHeader != nullptr) *ppHeader = nullptr;
    if (w->bError) return ERR_BTAG_BUFFER_END;
    RTS_UI8 size[4];
    PutLe32(size, w->ulPos);
    if (w->bSwap) std::reverse(size, size + 4);
    RTS_SIZE back = 0;
    if (SysFileGetPos(w->hFile, &back) != ERR_OK) return ERR_FAILED;
    RTS_RESULT result = WriteToFileAt(w->hFile, w->ulHeaderFilePos - 8u, size, sizeof(size));
    if (SysFileSetPos(w->hFile, back) != ERR_OK && result == ERR_OK) result = ERR_FAILED;
    return result;
}

}  // namespace

RTS_RESULT BTagWriterFinishService(BTagWriter* pWriter, RTS_UI8** ppHeader, RTS_UI32* pulSize) {
    if (!Usable(pWriter) || !HasServiceHeader(pWriter)) return ERR_PARAMETER;
    if (IsFileMode(pWriter)) return FinishFileService(pWriter, ppHeader);
    RTS_UI8* header = pWriter->pBuffer - SERVICE_HEADER_SIZE;
    const RTS_UI32 total = pWriter->ulPos + SERVICE_HEADER_SIZE;
    const bool overflow = pWriter->bError != 0;
    if (!overflow) {
        PutLe32(header + 12, pWriter->ulPos);
        if (pWriter->bSwap) std::reverse(header + 12, header + 16);
    }
    if (pWriter->Mode == BTAG_MODE_MEMORY) {
        if (overflow) return ERR_BTAG_BUFFER_END;
        if (ppHeader != nullptr) *ppHeader = header;
        if (pulSize != nullptr) *pulSize = total;
        return ERR_OK;
    }
    // Stream: back to the start of the buffer, ready for the next service in the same file.
    pWriter->pBuffer = header;
    pWriter->ulPos = 0;
    pWriter->iDepth = -1;
    pWriter->ulHeaderFilePos = 0;
    pWriter->bError = 0;
    // A service that ran out of room is incomplete: it is dropped, not written.
    if (overflow) return ERR_BTAG_BUFFER_END;
    if (ppHeader != nullptr) *ppHeader = header;
    if (pulSize != nullptr) *pulSize = total;
    RTS_RESULT result = WriteToFile(pWriter->hFile, header, total);
    if (pWriter->pfFlush != nullptr) pWriter->pfFlush(header, total, pWriter->pFlushUser);
    return result;
}

// --- tags -------------------------------------------------------------------------------------

RTS_RESULT BTagWriterStartTag(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment,
                              RTS_UI32 ulMinLengthSize) {
    if (!Usable(pWriter)) return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bError) return ERR_BTAG_BUFFER_END;
    const bool dataTag = (ulTagId & 0x80) == 0;
    if (alignment.usAlignment != 4) return ERR_BTAG_MISALIGNED;
    if (!dataTag && alignment.usOffset % 4 != 0) return ERR_BTAG_MISALIGNED;
    if (w->iDepth + 1 >= kMaxOpenTags) return ERR_BTAG_TOO_DEEP;
    if (w->iDepth >= 0 && w->TagStack[w->iDepth].bDataTag) return ERR_BTAG_IN_DATA_TAG;
    // The field size is kept in a byte and may still grow by 4.
    if (ulMinLengthSize > 64 || alignment.usOffset > 64) return ERR_PARAMETER;
    if (IsFileMode(w) && !HasServiceHeader(w) && w->ulPos == 0) {
        // Without a service header the payload's positions are file positions: a file that
        // does not stand at its beginning would have its first bytes overwritten.
        RTS_SIZE at = 0;
        if (SysFileGetPos(w->hFile, &at) != ERR_OK || at != 0) {
            LogAdd(STD_LOGGER, CMPID_CmpBinTagUtil, LOG_ERROR, ERR_PARAMETER, 0,
                   "Binary tag file writer: the file does not stand at its beginning and no service header was written");
            return ERR_PARAMETER;
        }
    }

    const RTS_UI32 idBytes = VarIntBytes(ulTagId);
    RTS_UI32 headerBytes = idBytes + (ulMinLengthSize == 0 ? 1 : ulMinLengthSize);
    const RTS_UI32 h = headerBytes % 4;
    if (h < alignment.usOffset) headerBytes += alignment.usOffset - h;
    else if (h > alignment.usOffset) headerBytes += 4 - h + alignment.usOffset;

    RTS_RESULT result = MakeRoom(w, headerBytes, false);
    if (result != ERR_OK) return result;
    const RTS_UI32 lengthBytes = headerBytes - idBytes;
    RTS_UI8 header[kMaxHeaderBytes];
    WriteVarInt(header, ulTagId, idBytes);
    WriteVarInt(header + idBytes, 0, lengthBytes);
    result = Put(w, w->ulPos, header, headerBytes);
    if (result != ERR_OK) return FileFailed(w, result);
    BTagWriterTagEntry& e = w->TagStack[++w->iDepth];
    e.TagId = ulTagId;
    e.ulLengthPos = w->ulPos + idBytes;
    e.ulContentLength = 0;
    e.byLengthFieldSize = static_cast<RTS_UI8>(lengthBytes);
    e.bDataTag = dataTag ? 1 : 0;
    w->ulPos += headerBytes;
    return ERR_OK;
}

RTS_RESULT BTagWriterEndTag(BTagWriter* pWriter, RTS_UI32 ulTagId) {
    if (!Usable(pWriter)) return ERR_PARAMETER;
    if (pWriter->bError) return ERR_BTAG_BUFFER_END;
    if (pWriter->iDepth < 0) return ERR_BTAG_NO_TAG;
    if (pWriter->TagStack[pWriter->iDepth].TagId != ulTagId) return ERR_PARAMETER;
    if (pWriter->ulPos % 4 != 0) return ERR_BTAG_MISALIGNED;
    // The length field is already current.
    --pWriter->iDepth;
    return ERR_OK;
}

// --- content ----------------------------------------------------------------------------------

RTS_RESULT BTagWriterAppendBlob(BTagWriter* pWriter, const void* pData, RTS_UI32 ulSize) {
    if (!Usable(pWriter) || (pData == nullptr && ulSize > 0)) return ERR_PARAMETER;
    return Append(pWriter, pData, ulSize);
}

RTS_RESULT BTagWriterAppendString(BTagWriter* pWriter, const char* psz) {
    if (!Usable(pWriter) || psz == nullptr) return ERR_PARAMETER;
    const size_t length = strlen(psz) + 1;
    if (length > kMaxU32) return ERR_PARAMETER;
    return Append(pWriter, psz, static_cast<RTS_UI32>(length));
}

RTS_RESULT BTagWriterAppendWString(BTagWriter* pWriter, const RTS_WCHAR* pwsz) {
    if (!Usable(pWriter) || pwsz == nullptr) return ERR_PARAMETER;
    RTS_UI64 characters = 0;
    while (pwsz[characters] != 0) ++characters;
    const RTS_UI64 bytes = (characters + 1) * sizeof(RTS_WCHAR);
    if (bytes > kMaxU32) return ERR_PARAMETER;
    return Append(pWriter, pwsz, static_cast<RTS_UI32>(bytes));
}

RTS_RESULT BTagWriterAppendGUID(BTagWriter* pWriter, const void* pGuid) {
    if (!Usable(pWriter) || pGuid == nullptr) return ERR_PARAMETER;
    return Append(pWriter, pGuid, 16);
}

RTS_RESULT BTagWriterAppendRaw(BTagWriter* pWriter, RTS_UI8** ppRaw, RTS_UI32 ulSize) {
    if (ppRaw != nullptr) *ppRaw = nullptr;
    if (pWriter != nullptr && pWriter->Mode == BTAG_MODE_FILE) return ERR_NOT_IMPLEMENTED;
    if (!Usable(pWriter) || ppRaw == nullptr) return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    if (w->bError) return ERR_BTAG_BUFFER_END;
    if (w->iDepth < 0 || !w->TagStack[w->iDepth].bDataTag) return ERR_BTAG_NOT_DATA_TAG;
    if (w->iDepth > 0) {
        // Widen now every field that could ever need it, so that no later append inside
        // these tags moves the area handed out.
        RTS_RESULT result = MakeRoom(w, BTagWriterGetAvailableBuffer(w), true);
        if (result != ERR_OK) return result;
    }
    RTS_RESULT result = MakeRoom(w, ulSize, false);
    if (result != ERR_OK) return result;
    *ppRaw = w->pBuffer + w->ulPos;
    w->ulPos += ulSize;
    return ERR_OK;
}

RTS_RESULT BTagWriterAppendFillBytes(BTagWriter* pWriter, RTS_UI8 byFill, BTagAlignment alignment) {
    if (!Usable(pWriter)) return ERR_PARAMETER;
    if (pWriter->bError) return ERR_BTAG_BUFFER_END;
    // An offset that is not below the alignment can never be reached.
    if (alignment.usAlignment == 0 || alignment.usOffset >= alignment.usAlignment) return ERR_PARAMETER;
    if (pWriter->iDepth < 0) return ERR_BTAG_NO_TAG;
    if (!pWriter->TagStack[pWriter->iDepth].bDataTag) return ERR_BTAG_NOT_DATA_TAG;
    // One byte at a time: a widened length field moves ulPos by 4 more on the way.
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(pWriter, &savepoint);
    while (pWriter->ulPos % alignment.usAlignment != alignment.usOffset) {
        RTS_RESULT result = Append(pWriter, &byFill, 1);
        if (result != ERR_OK) {
            BTagWriterRestoreSavepoint(pWriter, &savepoint);
            return result;
        }
    }
    return ERR_OK;
}

RTS_RESULT BTagWriterAppendDummyBytes(BTagWriter* pWriter, RTS_UI8 byFill, RTS_UI32 ulCount) {
    if (!Usable(pWriter)) return ERR_PARAMETER;
    if (pWriter->bError) return ERR_BTAG_BUFFER_END;
    if (pWriter->iDepth < 0) return ERR_BTAG_NO_TAG;
    if (!pWriter->TagStack[pWriter->iDepth].bDataTag) return ERR_BTAG_NOT_DATA_TAG;
    return AppendFill(pWriter, byFill, ulCount);
}

// --- buffers, savepoints, the end ------------------------------------------------------------

RTS_RESULT BTagWriterSwitchBuffer(BTagWriter* pWriter, RTS_UI8* pNewBuffer, RTS_UI32 ulNewSize,
                                  RTS_UI8** ppOldBuffer) {
    // Stream writers live in the shared stream buffer and cannot leave it.
    if (!Usable(pWriter) || pWriter->Mode != BTAG_MODE_MEMORY || pNewBuffer == nullptr) return ERR_PARAMETER;
    if (pWriter->bError) return ERR_BTAG_BUFFER_END;
    if (reinterpret_cast<RTS_UINTPTR>(pNewBuffer) % 4 != 0) return ERR_BTAG_MISALIGNED;
    if (ulNewSize < SERVICE_HEADER_SIZE || ulNewSize - SERVICE_HEADER_SIZE < pWriter->ulPos) return ERR_BUFFERSIZE;
    // A service header written into the old buffer moves along in front of the payload.
    const RTS_UI32 header = pWriter->ulHeaderFilePos;
    memmove(pNewBuffer, pWriter->pBuffer - header, header + pWriter->ulPos);
    if (ppOldBuffer != nullptr) *ppOldBuffer = pWriter->pBuffer - header;
    pWriter->pBuffer = pNewBuffer + header;
    pWriter->ulBufferSize = ulNewSize - SERVICE_HEADER_SIZE;
    return ERR_OK;
}

RTS_RESULT BTagWriterCreateSavepoint(BTagWriter* pWriter, BTagWriterSavepoint* pSavepoint) {
    if (pWriter == nullptr || pSavepoint == nullptr) return ERR_PARAMETER;
    pSavepoint->ulPos = pWriter->ulPos;
    memcpy(pSavepoint->TagStack, pWriter->TagStack, sizeof(pSavepoint->TagStack));
    pSavepoint->iDepth = pWriter->iDepth;
    pSavepoint->bError = pWriter->bError;
    return ERR_OK;
}

RTS_RESULT BTagWriterRestoreSavepoint(BTagWriter* pWriter, const BTagWriterSavepoint* pSavepoint) {
    // Restoring rewrites length fields and moves content in the buffer; a file writer has none.
    if (pWriter != nullptr && pWriter->Mode == BTAG_MODE_FILE) return ERR_NOT_IMPLEMENTED;
    if (!Usable(pWriter) || pSavepoint == nullptr) return ERR_PARAMETER;
    BTagWriter* w = pWriter;
    const BTagWriterSavepoint& sp = *pSavepoint;
    if (w->ulPos < sp.ulPos || sp.iDepth < -1 || sp.iDepth >= kMaxOpenTags) return ERR_PARAMETER;

    // First check every level without changing anything. Fields widened after the savepoint
    // have moved every later field by 4; restoring the outer ones moves the inner ones back.
    RTS_UI64 shift = 0;
    for (RTS_I32 level = 0; level <= sp.iDepth; ++level) {
        const BTagWriterTagEntry& e = sp.TagStack[level];
        const RTS_UI64 at = e.ulLengthPos + shift;
        if (e.byLengthFieldSize == 0 || at >= w->ulPos) return ERR_PARAMETER;
        RTS_UI32 value = 0, bytes = 0;
        if (ReadVarInt(w->pBuffer + at, static_cast<RTS_UI32>(w->ulPos - at), &value, &bytes) != VarIntStatus::Ok) {
            return ERR_PARAMETER;
        }
        if (value < e.ulContentLength || bytes < e.byLengthFieldSize) return ERR_PARAMETER;
        if (at + bytes + value > w->ulPos) return ERR_PARAMETER;
        shift += bytes - e.byLengthFieldSize;
    }

    for (RTS_I32 level = 0; level <= sp.iDepth; ++level) {
        BTagWriterTagEntry& e = w->TagStack[level];
        e = sp.TagStack[level];
        RTS_UI32 value = 0, bytes = 0;
        ReadVarInt(w->pBuffer + e.ulLengthPos, w->ulPos - e.ulLengthPos, &value, &bytes);
        WriteVarInt(w->pBuffer + e.ulLengthPos, e.ulContentLength, e.byLengthFieldSize);
        if (bytes > e.byLengthFieldSize) {
            RTS_UI8* content = w->pBuffer + e.ulLengthPos + e.byLengthFieldSize;
            memmove(content, w->pBuffer + e.ulLengthPos + bytes, value);
        }
    }
    w->ulPos = sp.ulPos;
    w->iDepth = sp.iDepth;
    w->bError = sp.bError;
    return ERR_OK;
}

RTS_UI32 BTagWriterGetAvailableBuffer(BTagWriter* pWriter) {
    if (!Usable(pWriter) || pWriter->bError) return 0;
    const RTS_UI64 free = pWriter->ulBufferSize - pWriter->ulPos;
    RTS_UI64 widenings = 0;
    for (RTS_I32 i = 0; i <= pWriter->iDepth; ++i) {
        const BTagWriterTagEntry& e = pWriter->TagStack[i];
        if (e.ulContentLength + free > MaxForField(e.byLengthFieldSize)) widenings += 4;
    }
    return free > widenings ? static_cast<RTS_UI32>(free - widenings) : 0;
}

RTS_RESULT BTagWriterFinish(BTagWriter* pWriter, RTS_UI8** ppBuffer, RTS_UI32* pulSize) {
    if (!Usable(pWriter)) {
        if (pulSize != nullptr) *pulSize = 0;
        return ERR_PARAMETER;
    }
    if (pWriter->bError || pWriter->iDepth >= 0) {
        if (pulSize != nullptr) *pulSize = 0;
        return pWriter->bError ? ERR_BTAG_BUFFER_END : ERR_BTAG_TAGS_OPEN;
    }
    if (ppBuffer != nullptr) *ppBuffer = pWriter->pBuffer;
    if (pulSize != nullptr) *pulSize = pWriter->ulPos;
    RTS_RESULT result = ERR_OK;
    if (pWriter->Mode == BTAG_MODE_STREAM) {
        if (pWriter->ulPos > 0) {
            result = WriteToFile(pWriter->hFile, pWriter->pBuffer, pWriter->ulPos);
            if (pWriter->pfFlush != nullptr) pWriter->pfFlush(pWriter->pBuffer, pWriter->ulPos, pWriter->pFlushUser);
        }
        // Released even when the file refused the bytes: the writer has ended, and a buffer
        // kept claimed would shut out every later stream writer.
        Stream().inUse.store(false);
    }
    memset(pWriter, 0, sizeof(*pWriter));
    return result;
}

RTS_RESULT BTagWriteSingleTag(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment, RTS_UI32 bFill,
                              const void* pData, RTS_UI32 ulSize) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, alignment, 0);
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, pData, ulSize);
    if (result == ERR_OK && bFill) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

RTS_RESULT BTagWriteSingleTag2(BTagWriter* pWriter, RTS_UI32 ulTagId, BTagAlignment alignment,
                               const void* const* ppData, const RTS_UI32* pulSizes) {
    if (!Usable(pWriter) || ppData == nullptr || pulSizes == nullptr) return ERR_PARAMETER;
    // The steps' results show in the writer's state and in BTagWriterFinish.
    BTagWriterStartTag(pWriter, ulTagId, alignment, 0);
    for (RTS_UI32 i = 0; pulSizes[i] != 0; ++i) BTagWriterAppendBlob(pWriter, ppData[i], pulSizes[i]);
    BTagWriterEndTag(pWriter, ulTagId);
    return ERR_OK;
}
