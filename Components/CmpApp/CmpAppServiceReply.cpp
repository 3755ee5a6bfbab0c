// What the service routines of the group share to read requests and write replies.
#include "CmpAppInternal.h"

#include <cstring>

namespace app {

// ulCount has two meanings in turn: here it is the room in pData, and FinishReply later overwrites
// it with the length written.
RTS_RESULT StartReply(BTagWriter* pWriter, const DataUnit* pReply) {
    if (pWriter == nullptr || pReply == nullptr) return ERR_PARAMETER;
    return BTagWriterInit(pWriter, pReply->pData, pReply->ulCount);
}

// On false the reply is already set to empty, so the caller just returns without touching the
// writer.
bool StartServiceReply(BTagWriter* pWriter, AppServiceRequest* pRequest) {
    if (StartReply(pWriter, pRequest->pReply) == ERR_OK) return true;
    pRequest->pReply->ulCount = 0;
    return false;
}

void FinishReply(BTagWriter* pWriter, DataUnit* pReply) {
    RTS_UI32 size = 0;
    // A reply that overflowed its space or left a tag open is not sent half-written.
    if (BTagWriterFinish(pWriter, nullptr, &size) != ERR_OK) size = 0;
    pReply->ulCount = size;
}

// Starts the writer afresh over the same memory with its bSwap setting kept, which drops what was
// written so far. A writer in another mode or without a buffer is turned down unchanged.
RTS_RESULT RestartWriter(BTagWriter* pWriter) {
    if (pWriter == nullptr || pWriter->Mode != BTAG_MODE_MEMORY || pWriter->pBuffer == nullptr) return ERR_PARAMETER;
    // The buffer and size the writer was started over (a service header written since moved them).
    RTS_UI8* buffer = pWriter->pBuffer - pWriter->ulHeaderFilePos;
    const RTS_UI32 size = pWriter->ulBufferSize + SERVICE_HEADER_SIZE;
    return BTagWriterInit2(pWriter, buffer, size, pWriter->bSwap);
}

// Adds to the tag that is currently open. Shifting puts the low byte first on any host: 0x1234
// goes out as 34 12.
RTS_RESULT AppendU16(BTagWriter* pWriter, RTS_UI16 usValue) {
    const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(usValue), static_cast<RTS_UI8>(usValue >> 8)};
    return BTagWriterAppendBlob(pWriter, bytes, sizeof(bytes));
}

RTS_RESULT AppendU32(BTagWriter* pWriter, RTS_UI32 ulValue) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(ulValue), static_cast<RTS_UI8>(ulValue >> 8),
                              static_cast<RTS_UI8>(ulValue >> 16), static_cast<RTS_UI8>(ulValue >> 24)};
    return BTagWriterAppendBlob(pWriter, bytes, sizeof(bytes));
}

// Writes a complete tag, so no start or end call goes around it. Callers cast their RTS_RESULT to
// 16 bits for it.
RTS_RESULT WriteU16Tag(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI16 usValue) {
    const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(usValue), static_cast<RTS_UI8>(usValue >> 8)};
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

// The length counts the terminating zero, so "ab" takes 3 bytes; ContentText rejects text without
// it. pszText must not be null.
RTS_RESULT WriteTextTag(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText) {
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_2, 1, pszText, static_cast<RTS_UI32>(strlen(pszText) + 1));
}

// The smaller of the announced and the actual size: a header claiming 100 bytes over 60 present
// gives 60, so a walk stays inside the data.
RTS_UI32 RequestContentSize(const AppServiceRequest* pRequest) {
    return pRequest->pHeader->ContentSize < pRequest->ulSize ? pRequest->pHeader->ContentSize : pRequest->ulSize;
}

// The parent id is ignored, so nesting does not matter for a match. Without a match both outputs
// stay untouched.
bool FindDataTag(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 ulTagId, RTS_UI8** ppContent, RTS_UI32* pulSize) {
    bool found = false;
    ForEachDataTag(pData, ulSize, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != ulTagId) return false;
        *ppContent = content;
        *pulSize = size;
        found = true;
        return true;
    });
    return found;
}

// Inverse of AppendU32: 78 56 34 12 gives 0x12345678. Bytes after the fourth are ignored; with
// fewer than four the value is left as the caller set it.
bool ReadU32(const RTS_UI8* pContent, RTS_UI32 ulSize, RTS_UI32* pulValue) {
    if (pContent == nullptr || ulSize < 4) return false;
    *pulValue = static_cast<RTS_UI32>(pContent[0]) | static_cast<RTS_UI32>(pContent[1]) << 8 |
                static_cast<RTS_UI32>(pContent[2]) << 16 | static_cast<RTS_UI32>(pContent[3]) << 24;
    return true;
}

// Null means the reply is already settled, so the caller returns without writing more.
ApplicationRecord* SessionApplicationWithRight(BTagWriter* pWriter, AppServiceRequest* pRequest,
                                               const RTS_UI8* pContent, RTS_UI32 ulSize, RTS_UI32 ulRights) {
    RTS_UI32 appSessionId = 0;
    // The result is not tested: content that is too short leaves the id at 0 for the lookup.
    ReadU32(pContent, ulSize, &appSessionId);
    ApplicationRecord* pApp = AppSrvGetApplication(pRequest->pReply, nullptr, pWriter, appSessionId);
    if (pApp == nullptr) return nullptr;
    // A replayed request skips the rights check.
    if (pRequest->bReplay == 0 &&
        AppHasAccessRights(pApp->szName, nullptr, ulRights, pRequest->pHeader->SessionId, pWriter) != ERR_OK) {
        FinishReply(pWriter, pRequest->pReply);
        return nullptr;
    }
    return pApp;
}

// Returns a pointer into the request, not a copy, so it lasts only as long as that data. The
// search for the zero stops at ulSize, and empty content gives null.
const char* ContentText(const RTS_UI8* pContent, RTS_UI32 ulSize) {
    if (pContent == nullptr || memchr(pContent, '\0', ulSize) == nullptr) return nullptr;
    return reinterpret_cast<const char*>(pContent);
}

}  // namespace app
