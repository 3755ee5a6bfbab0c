// The component frame of CmpBinTagUtil, the shared stream buffer and the header swap.
#include "CmpBinTagUtilInternal.h"

#include "CmpFrame.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>

namespace btag {

namespace {

// Holds one stream buffer for the whole component, file helpers that treat a short transfer as a
// failure, and an in-place byte swap of a service header. The buffer starts on this static array,
// moves to the heap the first time it grows, and is put back to the static array by CH_INIT, which
// therefore has to run before the stream is used. The entry function hands the hook, the version
// and the export tables to the component frame.
alignas(8) RTS_UI8 s_staticStream[BTAG_STREAM_STATIC_SIZE];
StreamBuffer s_stream;

}  // namespace

StreamBuffer& Stream() { return s_stream; }

// Changes data and size only once the new memory is there, so after false the stream still
// describes its old buffer. Success can move the buffer: pointers taken from data earlier must be
// fetched again. inUse is not looked at here; keeping others off the stream is up to the caller.
bool GrowStream(RTS_UI32 newSize) {
    RTS_RESULT result = ERR_FAILED;
    if (!s_stream.heap) {
        auto* heap = static_cast<RTS_UI8*>(SysMemAllocData(kCmpName, newSize, &result));
        if (heap == nullptr) return false;
        // The smaller size bounds the copy, so a newSize below the current size cuts the content
        // instead of overrunning the new block.
        memcpy(heap, s_stream.data, std::min(s_stream.size, newSize));
        s_stream.data = heap;
        s_stream.heap = true;
    } else {
        auto* heap = static_cast<RTS_UI8*>(SysMemReallocData(kCmpName, s_stream.data, newSize, &result));
        if (heap == nullptr) return false;
        s_stream.data = heap;
    }
    s_stream.size = newSize;
    return true;
}

RTS_RESULT WriteToFile(RTS_HANDLE hFile, const RTS_UI8* pData, RTS_UI32 ulSize) {
    if (ulSize == 0) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE written = SysFileWrite(hFile, pData, ulSize, &result);
    if (written == ulSize && result == ERR_OK) return ERR_OK;
    // Only a full disk keeps its own code; a short write reported as ERR_OK also ends as
    // ERR_FAILED.
    return result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
}

RTS_RESULT WriteToFileAt(RTS_HANDLE hFile, RTS_SIZE pos, const RTS_UI8* pData, RTS_UI32 ulSize) {
    // The seek happens even for zero bytes, and the position stays behind the written data, so a
    // caller that goes on appending must seek back.
    if (SysFileSetPos(hFile, pos) != ERR_OK) return ERR_FAILED;
    return WriteToFile(hFile, pData, ulSize);
}

RTS_RESULT ReadFromFileAt(RTS_HANDLE hFile, RTS_SIZE pos, RTS_UI8* pData, RTS_UI32 ulSize) {
    if (ulSize == 0) return ERR_OK;
    if (SysFileSetPos(hFile, pos) != ERR_OK) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE read = SysFileRead(hFile, pData, ulSize, &result);
    return read == ulSize && result == ERR_OK ? ERR_OK : ERR_FAILED;
}

}  // namespace btag

using namespace btag;

// Returns 0 if nothing was touched, 4 if only the first 16 bytes were swapped, and 2 if all 20
// were.
RTS_RESULT BTagSwapHeader(ServiceHeader* pHeader, RTS_UI32 bSwap) {
    if (!bSwap || pHeader == nullptr) return 0;
    auto* bytes = reinterpret_cast<RTS_UI8*>(pHeader);
    // Read before the loop reverses these bytes. Stored as 14 00 (hex) it gives 20 and is used as
    // is; stored as 00 14 it gives 5120, so the size is read again after the swap, as 20.
    const RTS_UI16 storedHeaderSize = GetLe16(bytes + 2);
    for (int field = 0; field < 4; ++field) std::reverse(bytes + 2 * field, bytes + 2 * field + 2);
    std::reverse(bytes + 8, bytes + 12);
    std::reverse(bytes + 12, bytes + 16);
    // Whichever byte order gives a HeaderSize of at most 255 is the host's.
    const RTS_UI16 headerSize = storedHeaderSize > 255 ? GetLe16(bytes + 2) : storedHeaderSize;
    if (headerSize < 16) return 4;
    std::reverse(bytes + 16, bytes + 18);
    std::reverse(bytes + 18, bytes + 20);
    return 2;
}

namespace {

cmpframe::CmLink s_cm;

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            // A second CH_INIT without CH_EXIT would otherwise lose a grown buffer.
            if (s_stream.heap) SysMemFreeData(kCmpName, s_stream.data);
            s_stream.data = s_staticStream;
            s_stream.size = BTAG_STREAM_STATIC_SIZE;
            s_stream.heap = false;
            s_stream.inUse.store(false);
            break;
        case CH_EXIT:
            if (s_stream.heap) SysMemFreeData(kCmpName, s_stream.data);
            s_stream.data = nullptr;
            s_stream.size = 0;
            // Keeps the next CH_INIT from freeing the same block again; inUse is left for that
            // hook to reset.
            s_stream.heap = false;
            break;
        default:
            break;
    }
    return ERR_OK;
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(BTagWriterInit, 0, 0),
    RTS_EXPORT_ROW(BTagWriterInit2, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFileInit, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFileInit2, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFileStreamInit, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFileStreamInit2, 0, 0),
    RTS_EXPORT_ROW(BTagWriterStartService, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFinishService, 0, 0),
    RTS_EXPORT_ROW(BTagWriterStartTag, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendBlob, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendString, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendWString, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendGUID, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendRaw, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendFillBytes, 0, 0),
    RTS_EXPORT_ROW(BTagWriterAppendDummyBytes, 0, 0),
    RTS_EXPORT_ROW(BTagWriterEndTag, 0, 0),
    RTS_EXPORT_ROW(BTagWriterSwitchBuffer, 0, 0),
    RTS_EXPORT_ROW(BTagWriterCreateSavepoint, 0, 0),
    RTS_EXPORT_ROW(BTagWriterRestoreSavepoint, 0, 0),
    RTS_EXPORT_ROW(BTagWriterGetAvailableBuffer, 0, 0),
    RTS_EXPORT_ROW(BTagWriterFinish, 0, 0),
    RTS_EXPORT_ROW(BTagWriteSingleTag, 0, 0),
    RTS_EXPORT_ROW(BTagWriteSingleTag2, 0, 0),
    RTS_EXPORT_ROW(BTagReaderInit, 0, 0),
    RTS_EXPORT_ROW(BTagReaderFileInit, 0, 0),
    RTS_EXPORT_ROW(BTagReaderPeekNext, 0, 0),
    RTS_EXPORT_ROW(BTagReaderMoveNext, 0, 0),
    RTS_EXPORT_ROW(BTagReaderSkipContent, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetTagId, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetTagLen, 0, 0),
    RTS_EXPORT_ROW(BTagReaderIsDataTag, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetComplexContent, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetContent, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetString, 0, 0),
    RTS_EXPORT_ROW(BTagReaderCreateSavepoint, 0, 0),
    RTS_EXPORT_ROW(BTagReaderRestoreSavepoint, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetFirstTag, 0, 0),
    RTS_EXPORT_ROW(BTagReaderGetNextTag, 0, 0),
    RTS_EXPORT_ROW(BTagSwapHeader, 0, 0),
    RTS_EXPORT_END,
};
// Adding or dropping a row stops the build until this count is adjusted.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 41, "40 functions and the end row");

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpBinTagUtil; }

}  // namespace

extern "C" RTS_RESULT CmpBinTagUtil__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpBinTagUtil, ExportFunctions, GetVersion, HookFunction});
}
