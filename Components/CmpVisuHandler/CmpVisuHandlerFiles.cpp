// Files of clients: the size and CRC of a file, and the copy between a client's file and one of
// the controller that a paint command asked for, reported to the client as an event. Both names
// are a client's: by the file layer's rule none is one of the runtime's secrets to read or own
// files to write.
#include "CmpVisuHandlerInternal.h"

#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstring>

namespace vish {

namespace {

constexpr RTS_UI32 kStreamingChunkSize = 50000;
constexpr RTS_UI32 kUseTypeWrite = 1;

// The copy of one transfer; ERR_PARAMETER for a direction other than the two.
RTS_RESULT Copy(const VishFileTransferInfo* pInfo) {
    const char* pszSource = nullptr;
    const char* pszDestination = nullptr;
    if (pInfo->Direction == VISH_TRANSFER_SECOND_TO_FIRST) {
        pszSource = pInfo->pszSecondFile;
        pszDestination = pInfo->pszFirstFile;
    } else if (pInfo->Direction == VISH_TRANSFER_FIRST_TO_SECOND) {
        pszSource = pInfo->pszFirstFile;
        pszDestination = pInfo->pszSecondFile;
    } else {
        // A file copied onto itself would be emptied.
        return ERR_PARAMETER;
    }
    if (pszSource == nullptr || pszDestination == nullptr) return ERR_PARAMETER;
    // Names of a client: none of the runtime's secrets is read, none of its own files written.
    if (SysFileClientMay(pszSource, SYSFILE_CLIENT_READ, SYSFILE_OWN_READABLE) != ERR_OK ||
        SysFileClientMay(pszDestination, SYSFILE_CLIENT_WRITE, 0) != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpVisuHandler, LOG_WARNING, ERR_PARAMETER, 0,
               "File transfer from <file>%s</file> to <file>%s</file> refused: one of the runtime's own files",
               pszSource, pszDestination);
        return ERR_PARAMETER;
    }
    char directory[SYSFILE_MAX_PATH + 1];
    if (SysFileGetPath2(pszDestination, kUseTypeWrite, directory, sizeof(directory)) == ERR_OK &&
        directory[0] != '\0') {
        SysDirCreate2(directory, 1);
    }
    return SysFileCopy(pszDestination, pszSource, nullptr);
}

// The first file's name as the event's own extension; false when memory is short.
bool AttachName(VisuEvent2* pEvent, const char* pszName) {
    const RTS_SIZE size = strlen(pszName) + 1;
    if (size > VISU_EVENT_EXTENSION_SIZE_MASK) return false;
    void* pCopy = SysMemAllocData(kOwner, static_cast<RTS_UI32>(size), nullptr);
    if (pCopy == nullptr) return false;
    memcpy(pCopy, pszName, size);
    pEvent->EventExtensionSize = static_cast<RTS_UI32>(size) | VISU_EVENT_EXTENSION_OWNED;
    pEvent->pEventExtension = pCopy;
    return true;
}

}  // namespace

}  // namespace vish

using namespace vish;

RTS_UI32 VishGetFileStreamingChunkSize(void) { return kStreamingChunkSize; }

RTS_RESULT VishFileTransferGetFileInfo(const char* pszFile, VishFileInfo* pInfo) {
    if (pszFile == nullptr || pInfo == nullptr) return ERR_PARAMETER;
    if (SysFileClientMay(pszFile, SYSFILE_CLIENT_READ, SYSFILE_OWN_READABLE) != ERR_OK) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSize(pszFile, &result);
    if (result != ERR_OK) return result;
    pInfo->ulSize = static_cast<RTS_UI32>(size);
    return SysFileGenerateCRC2(pszFile, 0, &pInfo->ulCrc);
}

RTS_RESULT VishInitiateFileTransfer(const VishFileTransferInfo* pInfo) {
    if (pInfo == nullptr) return ERR_PARAMETER;
    const RTS_RESULT result = Copy(pInfo);
    VisuEvent2 event;
    VishInitEventStruct2(&event);
    event.EventType = VISU_EVENT_FILE_TRANSFER_DONE;
    event.byInput = 1;
    event.Param1 = pInfo->TransferId;
    event.Param2 = result;
    event.ClientId = pInfo->ClientId;
    if (pInfo->pszFirstFile != nullptr && (pInfo->Flags & VISH_TRANSFER_ATTACH_FIRST_NAME) != 0 &&
        !AttachName(&event, pInfo->pszFirstFile)) {
        Log(LOG_WARNING, ERR_NO_MEMORY, 0, "FileStreamingCommand failed because there is not enough dynamic memory");
    }
    // A name that no queue took is still ours.
    if (VishPostEvent2(&event, nullptr) != ERR_OK && event.pEventExtension != nullptr) {
        SysMemFreeData(kOwner, event.pEventExtension);
    }
    return result;
}
