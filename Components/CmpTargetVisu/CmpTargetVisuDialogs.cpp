// Paint commands that open modal windows or print: PrintControl (17), OpenFileDialog (21),
// FileTransferDialog (67) and FileStreamingDialog (68). Each reads its payload into a request
// record and schedules it as the delayed action, which runs once the paint buffer is back with
// the visualisation handler; the results go to the client as events.
//
// The transfer's runtime-side names come from the paint buffer: the client file name and a
// chosen name given in the payload must pass TargetVisuCheckRuntimeFileName. A name the operator
// chose in the dialog is taken as it is, the operator chose it on the device; yet no chosen file
// is one of the runtime's secrets to read or own files to write (the visualisation handler's copy
// and the streaming ask the file layer's rule).
#include "CmpTargetVisuPaint.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpVisuHandlerItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysWindowFileDialogItf.h"
#include "SysWindowItf.h"

#include <cstring>

namespace {

constexpr const char* kOwner = "CmpTargetVisu";

// 521 carries the transfer id in Param1 and a result in Param2, 529 a result in Param2 and
// possibly the chosen path as extension, and 532 the size of the opened file in Param1.
constexpr RTS_I32 kEventFileTransferStarted = 521;
constexpr RTS_I32 kEventFileChosen = 529;
constexpr RTS_I32 kEventStreamSize = 532;

constexpr RTS_UI32 kFlagSave = 0x1;
// In a transfer into the client file, and in the header of a stream, the directory comes from the
// payload's name and the file name from the chosen file.
constexpr RTS_UI32 kFlagCombineNames = 0x4;
constexpr RTS_UI32 kFlagCompareFirst = 0x8;

constexpr RTS_UI32 kMessageBoxOkCancelExclamation = 49;
constexpr RTS_I32 kMessageBoxCancel = 2;
// Goes to the client in Param2 like an error code when the operator declines to overwrite.
constexpr RTS_RESULT kResultCancelled = 16;

// The setting buffers hold 254 characters and the terminator.
constexpr RTS_SIZE kSettingSize = 255;
constexpr const char* kKeyFileOpenSavePath = "FileOpenSavePath";
constexpr const char* kKeyFileOpenSavePathFallback = "FileOpenSavePathFallback";

// Owns everything it points to. A pointer is null when the part is absent or could not be
// allocated, and FilterCount covers only the filters stored so far, so the record can be released
// at any point of reading.
struct FileDialogRequest {
    char* Title;
    char* InitialFile;
    RTS_I32 FilterCount;
    char** Filters;  // FilterCount heap strings
    RTS_UI32 Flags;
    RTS_UI32 ExtraSize;
    RTS_UI8* Extra;  // kept with the request, not used
};

// Reads a 16-bit length and then the text. The caller owns the string, frees it with
// TargetVisuPaintFreeString and must expect null.
char* ReadHeapString(TargetVisuPaintReader* pReader) {
    const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
    return TargetVisuPaintReadString(pReader, length);
}

void LogAllocation(const char* pszText) {
    LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 22, "%s", pszText);
}

// Also fits a request that was only partly read. Clearing it at the end leaves no pointer behind,
// so a second release would find only null pointers.
void ReleaseFileDialogRequest(FileDialogRequest* pRequest) {
    TargetVisuPaintFreeString(pRequest->Title);
    TargetVisuPaintFreeString(pRequest->InitialFile);
    if (pRequest->Filters != nullptr) {
        for (RTS_I32 i = 0; i < pRequest->FilterCount; ++i) TargetVisuPaintFreeString(pRequest->Filters[i]);
        SysMemFreeData(kOwner, pRequest->Filters);
    }
    if (pRequest->Extra != nullptr) SysMemFreeData(kOwner, pRequest->Extra);
    memset(pRequest, 0, sizeof(*pRequest));
}

// Reads title, initial file, filter count, filters, flags and extra bytes in that order. Trouble
// with a length is reported through bCut alone, and what was read by then stays in the request, so
// callers test bCut and release.
void ReadFileDialogRequest(TargetVisuPaintReader* pReader, FileDialogRequest* pRequest) {
    memset(pRequest, 0, sizeof(*pRequest));
    pRequest->Title = ReadHeapString(pReader);
    pRequest->InitialFile = ReadHeapString(pReader);
    RTS_I16 count = TargetVisuPaintReadI16(pReader);
    // Each filter takes at least its 2-byte length: a count beyond that cannot be in the command.
    if (count < 0) count = 0;
    // With 7 bytes left at most 3 filters fit, so a count of 4 marks the command as cut before the
    // array is allocated.
    if (static_cast<RTS_UI32>(count) > TargetVisuPaintRemaining(pReader) / 2) {
        pReader->bCut = 1;
        return;
    }
    if (count > 0) {
        pRequest->Filters = static_cast<char**>(SysMemAllocData(kOwner, sizeof(char*) * count, nullptr));
        if (pRequest->Filters == nullptr) LogAllocation("Could not allocate memory for reading filter string");
    }
    for (RTS_I32 i = 0; i < count; ++i) {
        if (pRequest->Filters != nullptr) {
            pRequest->Filters[i] = ReadHeapString(pReader);
            // Raised only after the slot is filled, since ReleaseFileDialogRequest walks exactly
            // this many entries and the rest of the array is not yet set.
            pRequest->FilterCount = i + 1;
        } else {
            // Without an array the texts are stepped over by their length, so that flags and extra
            // size are still read from the right place.
            const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
            if (length > TargetVisuPaintRemaining(pReader)) pReader->bCut = 1;
            if (pReader->bCut == 0) pReader->ulPos += length;
        }
    }
    pRequest->Flags = TargetVisuPaintReadU32(pReader);
    pRequest->ExtraSize = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut != 0) return;
    if (pRequest->ExtraSize > TargetVisuPaintRemaining(pReader)) {
        pReader->bCut = 1;
        return;
    }
    if (pRequest->ExtraSize > 0) {
        pRequest->Extra = static_cast<RTS_UI8*>(SysMemAllocData(kOwner, pRequest->ExtraSize, nullptr));
        if (pRequest->Extra == nullptr) {
            LogAllocation("Could not allocate memory for additional memory for open file dialog");
        } else {
            memcpy(pRequest->Extra, pReader->pData + pReader->ulPos, pRequest->ExtraSize);
        }
        pReader->ulPos += pRequest->ExtraSize;
    }
}

// The parameters borrow the request's strings and filters, so the request must outlive the dialog.
// The initial name is separate because ChooseFile puts a directory before it. Without a filter
// array the count is given as 0.
SysWindowFileDialogParams DialogParams(const FileDialogRequest* pRequest, char* pszInitialName) {
    SysWindowFileDialogParams params{};
    params.nFilters = pRequest->Filters != nullptr ? pRequest->FilterCount : 0;
    params.ppszFilters = pRequest->Filters;
    params.bSave = (pRequest->Flags & kFlagSave) != 0 ? 1 : 0;
    params.pszInitialName = pszInitialName;
    params.pszTitle = pRequest->Title;
    return params;
}

void Post(VisuEvent* pEvent) {
    // An event that was not accepted leaves its extension with us to free; after a successful post
    // it is not touched here.
    if (VishPostEvent(pEvent) != ERR_OK) TargetVisuFreeEventExtension(pEvent);
}

// Attaches a copy of the text (its terminator included); false when memory failed.
bool AttachText(VisuEvent* pEvent, const char* pszText) {
    const RTS_UI32 size = static_cast<RTS_UI32>(strlen(pszText) + 1);
    void* pCopy = TargetVisuAllocEventExtension(pEvent, size);
    if (pCopy == nullptr) {
        // The event goes out all the same, so it must not announce bytes it does not carry.
        pEvent->EventExtensionSize = 0;
        return false;
    }
    memcpy(pCopy, pszText, size);
    return true;
}

// Copies the text into a buffer of kSettingSize; false when it does not fit.
bool CopyInto(char* pszTarget, const char* pszSource) {
    const size_t length = strlen(pszSource);
    if (length >= kSettingSize) return false;
    memcpy(pszTarget, pszSource, length + 1);
    return true;
}

bool ReadDirectorySetting(const char* pszKey, char* pszValue) {
    RTS_I32 length = static_cast<RTS_I32>(kSettingSize);
    // Emptied before the read and ended in its last position after a successful one, so pszValue
    // must have room for kSettingSize characters.
    pszValue[0] = '\0';
    if (SettgGetStringValue(TARGETVISU_SETTINGS_SECTION, pszKey, pszValue, &length, "", 0) != ERR_OK) return false;
    pszValue[kSettingSize - 1] = '\0';
    return true;
}

bool DirectoryOpens(const char* pszDirectory) {
    if (pszDirectory[0] == '\0') return false;
    char entry[kSettingSize];
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    const SysDirHandle hDir = SysDirOpen(pszDirectory, entry, sizeof entry, &info, &result);
    if (hDir == RTS_INVALID_HANDLE) return false;
    SysDirClose(hDir);
    return true;
}

// The file of a transfer or streaming: the given name, or what the operator chose in the dialog
// (the directory of the last choice remembered in FileOpenSavePath). ERR_OK when there is one.
RTS_RESULT ChooseFile(SysWindowClient* pClient, FileDialogRequest* pRequest, const char* pszGiven, char* pszPath) {
    pszPath[0] = '\0';
    // A given name skips the dialog and leaves the remembered directory alone. pszPath must hold
    // kSettingSize characters; a name that does not fit gives ERR_BUFFERSIZE.
    if (pszGiven != nullptr && pszGiven[0] != '\0') return CopyInto(pszPath, pszGiven) ? ERR_OK : ERR_BUFFERSIZE;

    char initial[kSettingSize];
    const char* pszInitialFile = pRequest->InitialFile != nullptr ? pRequest->InitialFile : "";
    // The fallback is asked for when the remembered directory is unset, unreadable or no longer
    // opens, for instance after a drive was removed.
    if (!ReadDirectorySetting(kKeyFileOpenSavePath, initial) || !DirectoryOpens(initial)) {
        ReadDirectorySetting(kKeyFileOpenSavePathFallback, initial);
    }
    // No separator is added: "recipes/" and "a.txt" give "recipes/a.txt", so the setting has to
    // end in one. If both do not fit, the directory is dropped, and a file name too long by itself
    // leaves the dialog without a suggestion.
    if (strlen(initial) + strlen(pszInitialFile) >= kSettingSize) {
        if (!CopyInto(initial, pszInitialFile)) initial[0] = '\0';
    } else {
        strcat(initial, pszInitialFile);
    }
    SysWindowFileDialogParams params = DialogParams(pRequest, initial);
    SysWindowFileDialogResult chosen{};
    const RTS_RESULT result = SysWindowFileDlgOpen(pClient->hWindow, &params, &chosen);
    if (result != ERR_OK) return result;
    chosen.szPath[SYSWINDOWFILEDIALOG_PATH_SIZE - 1] = '\0';
    memcpy(pszPath, chosen.szPath, strlen(chosen.szPath) + 1);
    char directory[kSettingSize];
    // Done only after a successful choice; if no directory can be derived, the setting keeps its
    // value and the choice still counts.
    if (SysFileGetPath(chosen.szPath, directory, sizeof directory) == ERR_OK) {
        SettgSetStringValue(TARGETVISU_SETTINGS_SECTION, kKeyFileOpenSavePath, directory,
                            static_cast<RTS_I32>(strlen(directory)));
    }
    return ERR_OK;
}

// The directory part of the name (up to its last '/', or '\' when it has none) and the file part
// of the path behind it, into a heap buffer; with bWithLength a u32 of the length (terminator
// included) comes first. Null when memory failed.
char* CombineFileName(const char* pszPath, const char* pszName, bool bWithLength, RTS_UI32* pulSize) {
    // For example the path "/usb/data.txt" and the name "recipes/old.txt" give "recipes/data.txt";
    // a name without a separator gives "data.txt" alone.
    const char* pSlash = strrchr(pszPath, '/');
    if (pSlash == nullptr) pSlash = strrchr(pszPath, '\\');
    const char* pszFile = pSlash != nullptr ? pSlash + 1 : pszPath;
    const char* pNameSlash = strrchr(pszName, '/');
    if (pNameSlash == nullptr) pNameSlash = strrchr(pszName, '\\');
    const size_t directoryLength = pNameSlash != nullptr ? static_cast<size_t>(pNameSlash - pszName + 1) : 0;
    const size_t fileLength = strlen(pszFile);
    const size_t textSize = directoryLength + fileLength + 1;
    const size_t head = bWithLength ? 4 : 0;
    char* pBuffer = static_cast<char*>(SysMemAllocData(kOwner, head + textSize, nullptr));
    if (pBuffer == nullptr) return nullptr;
    if (bWithLength) {
        // The text size counts the terminator but not these four bytes: "recipes/data.txt" is
        // stored with 17, 0, 0, 0 before it, low byte first on every platform, and *pulSize
        // becomes 21.
        const RTS_UI32 length = static_cast<RTS_UI32>(textSize);
        for (int i = 0; i < 4; ++i) pBuffer[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    memcpy(pBuffer + head, pszName, directoryLength);
    memcpy(pBuffer + head + directoryLength, pszFile, fileLength + 1);
    if (pulSize != nullptr) *pulSize = static_cast<RTS_UI32>(head + textSize);
    return pBuffer;
}

// --- PrintControl (17) -------------------------------------------------------------------------

struct PrintRequest {
    // Must stay the first member: scheduling passes only this head, and the run and release
    // functions cast its address back to the whole record. The same holds for the other records
    // here.
    TargetVisuDelayedAction Head;
    char* Text1;
    char* Text2;  // null when absent
};

void ReleasePrintRequest(TargetVisuDelayedAction* pAction) {
    PrintRequest* pRequest = reinterpret_cast<PrintRequest*>(pAction);
    TargetVisuPaintFreeString(pRequest->Text1);
    TargetVisuPaintFreeString(pRequest->Text2);
    SysMemFreeData(kOwner, pRequest);
}

// Runs as the delayed action of step 1. A failed start posts no event, so the client hears only of
// a print that began.
void RunPrintStart(SysWindowClient* pClient, TargetVisuDelayedAction* pAction) {
    const PrintRequest* pRequest = reinterpret_cast<const PrintRequest*>(pAction);
    const char* pszText1 = pRequest->Text1 != nullptr ? pRequest->Text1 : "";
    const char* pszText2 = pRequest->Text2 != nullptr ? pRequest->Text2 : "";
    if (SysWindowPrintStart(pClient->hWindow, pszText1, pszText2) != ERR_OK) return;
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_PRINT_STARTED);
    Post(&event);
}

void RunPrintEnd(SysWindowClient* pClient, TargetVisuDelayedAction* /*pAction*/) {
    // If the document cannot be ended, the print is released instead; in both cases the client
    // area is then reported as invalid.
    if (SysWindowPrintEndDocument(pClient->hWindow) != ERR_OK) SysWindowPrintRelease(pClient->hWindow);
    SysGraphicRect area{0, 0, 0, 0};
    SysWindowGetClientRectangle(pClient->hWindow, &area);
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_INVALIDATE);
    event.Rect.x1 = area.left;
    event.Rect.y1 = area.top;
    event.Rect.x2 = area.right;
    event.Rect.y2 = area.bottom;
    Post(&event);
}

// --- OpenFileDialog (21) -----------------------------------------------------------------------

struct OpenFileDialogRecord {
    TargetVisuDelayedAction Head;
    FileDialogRequest Request;
};

void ReleaseOpenFileDialog(TargetVisuDelayedAction* pAction) {
    OpenFileDialogRecord* pRecord = reinterpret_cast<OpenFileDialogRecord*>(pAction);
    ReleaseFileDialogRequest(&pRecord->Request);
    SysMemFreeData(kOwner, pRecord);
}

void RunOpenFileDialog(SysWindowClient* pClient, TargetVisuDelayedAction* pAction) {
    OpenFileDialogRecord* pRecord = reinterpret_cast<OpenFileDialogRecord*>(pAction);
    // The initial file goes to the dialog as it came; the directory settings that ChooseFile uses
    // play no part here.
    SysWindowFileDialogParams params = DialogParams(&pRecord->Request, pRecord->Request.InitialFile);
    SysWindowFileDialogResult chosen{};
    const RTS_RESULT result = SysWindowFileDlgOpen(pClient->hWindow, &params, &chosen);
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_FILE_DIALOG);
    // Starts as 1 and turns to 0 only once a path is attached, so the client sees cancelling, a
    // dialog error and missing memory alike.
    event.Param1 = 1;
    if (result == ERR_OK) {
        chosen.szPath[SYSWINDOWFILEDIALOG_PATH_SIZE - 1] = '\0';
        if (AttachText(&event, chosen.szPath)) {
            event.Param1 = 0;
        } else {
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_NO_MEMORY, 0,
                   "OpenFileDialogCommand failed because there is not enough dynamic memory");
        }
    }
    Post(&event);
}

// --- FileTransferDialog (67) -------------------------------------------------------------------

struct FileTransferRecord {
    TargetVisuDelayedAction Head;
    RTS_UI16 TransferId;
    RTS_UI8 Direction;
    char* ClientFile;
    char* GivenFile;  // null when the dialog chooses
    FileDialogRequest Request;
};

void ReleaseFileTransfer(TargetVisuDelayedAction* pAction) {
    FileTransferRecord* pRecord = reinterpret_cast<FileTransferRecord*>(pAction);
    TargetVisuPaintFreeString(pRecord->ClientFile);
    TargetVisuPaintFreeString(pRecord->GivenFile);
    ReleaseFileDialogRequest(&pRecord->Request);
    SysMemFreeData(kOwner, pRecord);
}

// Asks before a transfer into the client file would replace a different file of that name.
RTS_RESULT ConfirmOverwrite(SysWindowClient* pClient, const char* pszChosen, const char* pszClientFile) {
    VishFileInfo clientInfo{};
    // No question when the client file is unknown or empty, as nothing would be lost.
    if (VishFileTransferGetFileInfo(pszClientFile, &clientInfo) != ERR_OK || clientInfo.ulSize == 0) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSize(pszChosen, &result);
    RTS_UI32 crc = 0;
    if (result == ERR_OK) SysFileGenerateCRC2(pszChosen, size, &crc);
    // Equal size and CRC count as the same content, and the transfer goes on without asking. If
    // the chosen file's size cannot be read, no CRC is computed and crc stays 0.
    if (size == clientInfo.ulSize && crc == clientInfo.ulCrc) return ERR_OK;
    const RTS_I32 button =
        SysWindowOpenMessageBox(pClient->hWindow, "The file already exists in the plc. Do you want to overwrite the file?",
                                "Confirm overwrite", kMessageBoxOkCancelExclamation);
    return button == kMessageBoxCancel ? kResultCancelled : ERR_OK;
}

// Checks the names, picks the file, combines names and asks about overwriting, in that order; the
// first failure skips the later steps. Event 521 is posted in every case with the result, and only
// then does a successful one start the transfer.
void RunFileTransfer(SysWindowClient* pClient, TargetVisuDelayedAction* pAction) {
    FileTransferRecord* pRecord = reinterpret_cast<FileTransferRecord*>(pAction);
    char chosen[kSettingSize] = "";
    char* pszClientFile = pRecord->ClientFile;
    char* pszCombined = nullptr;
    // Direction 1 copies the chosen file into the client file, 0 the other way.
    const bool intoClientFile = pRecord->Direction == VISH_TRANSFER_SECOND_TO_FIRST;
    // The direction swaps the rights: copying into the client file writes it and reads the other,
    // copying out of it reads it and writes the other.
    RTS_RESULT result =
        TargetVisuCheckRuntimeFileName(pszClientFile, intoClientFile ? SYSFILE_CLIENT_WRITE : SYSFILE_CLIENT_READ);
    // An absent or empty given name is not checked, because ChooseFile then opens the dialog.
    if (result == ERR_OK && pRecord->GivenFile != nullptr && pRecord->GivenFile[0] != '\0') {
        result = TargetVisuCheckRuntimeFileName(pRecord->GivenFile,
                                                intoClientFile ? SYSFILE_CLIENT_READ : SYSFILE_CLIENT_WRITE);
    }
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0,
               "FileTransferDialog: file name <client>%s</client> or <given>%s</given> refused (outside the file area "
               "or the runtime's own)",
               pszClientFile != nullptr ? pszClientFile : "",
               pRecord->GivenFile != nullptr ? pRecord->GivenFile : "");
    } else {
        result = ChooseFile(pClient, &pRecord->Request, pRecord->GivenFile, chosen);
    }
    // Only when the client file is the target: ClientFile "import/x.csv" and the choice
    // "/usb/a.csv" give "import/a.csv".
    if (result == ERR_OK && (pRecord->Request.Flags & kFlagCombineNames) != 0 &&
        pRecord->Direction == VISH_TRANSFER_SECOND_TO_FIRST) {
        pszCombined = CombineFileName(chosen, pszClientFile, false, nullptr);
        if (pszCombined == nullptr) {
            result = ERR_NO_MEMORY;
        } else {
            pszClientFile = pszCombined;
        }
    }
    if (result == ERR_OK && (pRecord->Request.Flags & kFlagCompareFirst) != 0) {
        result = ConfirmOverwrite(pClient, chosen, pszClientFile);
    }
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, kEventFileTransferStarted);
    event.Param1 = pRecord->TransferId;
    event.Param2 = static_cast<RTS_UI32>(result);
    Post(&event);
    if (result == ERR_OK) {
        // info points into chosen, the record and the combined buffer, so all of them stay until
        // VishInitiateFileTransfer has returned.
        VishFileTransferInfo info{};
        info.ClientId = static_cast<VishClientId>(pClient->ulClientId);
        info.TransferId = pRecord->TransferId;
        info.Direction = pRecord->Direction;
        info.pszFirstFile = pszClientFile;
        info.pszSecondFile = chosen;
        info.Flags = pRecord->Request.Flags;
        VishInitiateFileTransfer(&info);
    }
    if (pszCombined != nullptr) SysMemFreeData(kOwner, pszCombined);
}

// --- FileStreamingDialog (68) ------------------------------------------------------------------

struct FileStreamingRecord {
    TargetVisuDelayedAction Head;
    // 1 opens the chosen file for streaming; any other value only reports its path.
    RTS_UI8 Mode;
    FileDialogRequest Request;
};

void ReleaseFileStreaming(TargetVisuDelayedAction* pAction) {
    FileStreamingRecord* pRecord = reinterpret_cast<FileStreamingRecord*>(pAction);
    ReleaseFileDialogRequest(&pRecord->Request);
    SysMemFreeData(kOwner, pRecord);
}

// A new streaming replaces what an earlier one left.
void EndStreaming(TargetVisuInstanceData* pData) {
    // Each member is set back to its empty value after release, so calling this with no stream
    // open changes nothing.
    if (pData->StreamFile != RTS_INVALID_HANDLE) SysFileClose(pData->StreamFile);
    pData->StreamFile = RTS_INVALID_HANDLE;
    if (pData->StreamHeader != nullptr) SysMemFreeData(kOwner, pData->StreamHeader);
    pData->StreamHeader = nullptr;
    pData->StreamHeaderPending = 0;
}

void RunFileStreaming(SysWindowClient* pClient, TargetVisuDelayedAction* pAction) {
    FileStreamingRecord* pRecord = reinterpret_cast<FileStreamingRecord*>(pAction);
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    char chosen[kSettingSize] = "";
    const RTS_RESULT result = ChooseFile(pClient, &pRecord->Request, nullptr, chosen);
    VisuEvent event;
    if (pRecord->Mode == 1 && result == ERR_OK) {
        // Runs only after a new file is chosen, so a cancelled dialog leaves an earlier stream as
        // it was.
        EndStreaming(pData);
        RTS_RESULT openResult = ERR_FAILED;
        RTS_HANDLE hFile = RTS_INVALID_HANDLE;
        // Chosen on the device, yet none of the runtime's secrets goes to a client.
        if (SysFileClientMay(chosen, SYSFILE_CLIENT_READ, SYSFILE_OWN_READABLE) == ERR_OK) {
            hFile = SysFileOpen(chosen, AM_READ, &openResult);
        } else {
            openResult = ERR_PARAMETER;
            LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, openResult, 0,
                   "FileStreamingDialog: file <file>%s</file> refused (one of the runtime's own)", chosen);
        }
        if (hFile == RTS_INVALID_HANDLE || openResult != ERR_OK) {
            // A file that cannot be read is no stream: the client hears the open's result as it
            // hears that no file was chosen, rather than nothing at all.
            if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
            TargetVisuInitEvent(&event, pClient, kEventFileChosen);
            // Covers an invalid handle that comes with ERR_OK: the client must not take the event
            // as a success.
            event.Param2 = static_cast<RTS_UI32>(openResult != ERR_OK ? openResult : ERR_FAILED);
            Post(&event);
            return;
        }
        // The handle now belongs to the instance data, and EndStreaming closes it before the next
        // stream.
        pData->StreamFile = hFile;
        if ((pRecord->Request.Flags & kFlagCombineNames) != 0) {
            const char* pszInitial = pRecord->Request.InitialFile != nullptr ? pRecord->Request.InitialFile : "";
            // The header is a u32 length and a name made of the initial file's directory and the
            // chosen file's name. It stays null without the flag or when memory fails, yet is
            // marked pending all the same, so its reader must allow for null.
            pData->StreamHeader = CombineFileName(chosen, pszInitial, true, nullptr);
        }
        pData->StreamHeaderPending = 1;
        RTS_RESULT sizeResult = ERR_OK;
        const RTS_SIZE size = SysFileGetSize(chosen, &sizeResult);
        if (sizeResult != ERR_OK) return;
        TargetVisuInitEvent(&event, pClient, kEventStreamSize);
        event.Param1 = static_cast<RTS_UI32>(size);
        Post(&event);
        return;
    }
    // Mode 1 comes here only when no file was chosen; the other modes come here always, and with a
    // path attached if there is one.
    TargetVisuInitEvent(&event, pClient, kEventFileChosen);
    event.Param2 = static_cast<RTS_UI32>(result);
    if (pRecord->Mode != 1 && result == ERR_OK && !AttachText(&event, chosen)) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, ERR_NO_MEMORY, 0,
               "FileStreamingCommand failed because there is not enough dynamic memory");
    }
    Post(&event);
}

// Record needs a TargetVisuDelayedAction named Head. Clearing the record makes its pointers null,
// so the release function can run even if reading stops early.
template <typename Record>
Record* NewRecord(PFTARGETVISUDELAYEDRUN pfRun, PFTARGETVISUDELAYEDRELEASE pfRelease) {
    Record* pRecord = static_cast<Record*>(SysMemAllocData(kOwner, sizeof(Record), nullptr));
    if (pRecord == nullptr) return nullptr;
    memset(pRecord, 0, sizeof(Record));
    pRecord->Head.pfRun = pfRun;
    pRecord->Head.pfRelease = pfRelease;
    return pRecord;
}

}  // namespace

void TargetVisuPaintCmdPrintControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    // Steps 1 and 3 are scheduled as delayed actions; step 2 acts at once, within the paint
    // command. Other values only consume the texts.
    const RTS_UI16 step = TargetVisuPaintReadU16(pReader);
    char* pszText1 = ReadHeapString(pReader);
    char* pszText2 = nullptr;
    // A second text is there when more than its length field and a little more remain.
    if (pReader->bCut == 0 && TargetVisuPaintRemaining(pReader) > 2) pszText2 = ReadHeapString(pReader);
    PrintRequest* pRequest = nullptr;
    if (pReader->bCut == 0 && (step == 1 || step == 3)) {
        pRequest = NewRecord<PrintRequest>(step == 1 ? RunPrintStart : RunPrintEnd, ReleasePrintRequest);
    }
    // Also reached when the record could not be allocated: without a record the texts still belong
    // to this function.
    if (pRequest == nullptr) {
        TargetVisuPaintFreeString(pszText1);
        TargetVisuPaintFreeString(pszText2);
        if (pReader->bCut == 0 && step == 2) {
            TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
            const RTS_RESULT started = SysWindowPrintStartDocument(pClient->hWindow);
            SysGraphicRect area{0, 0, 0, 0};
            SysWindowGetClientRectangle(pClient->hWindow, &area);
            if (pData != nullptr) {
                // Remembers whether the clipping really went onto the stack, so that step 3 pops
                // only when there is an entry to take off.
                pData->PrintClipPushed =
                    TargetVisuPushOwnClipRect(&pData->ClipStack, pClient->hTargetOverride, area) ? 1 : 0;
            }
            if (started != ERR_OK) SysWindowPrintRelease(pClient->hWindow);
        }
        return;
    }
    pRequest->Text1 = pszText1;
    pRequest->Text2 = pszText2;
    // The clipping goes during the paint command, while ending the document waits for the delayed
    // action.
    if (step == 3) {
        TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
        if (pData != nullptr && pData->PrintClipPushed != 0) {
            TargetVisuPopClipRect(&pData->ClipStack, pClient->hTargetOverride);
            pData->PrintClipPushed = 0;
        }
    }
    TargetVisuScheduleDelayedAction(pClient, step == 1 ? TARGETVISU_DELAYED_PRINT_START : TARGETVISU_DELAYED_PRINT_END,
                                    &pRequest->Head);
}

void TargetVisuPaintCmdOpenFileDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    OpenFileDialogRecord* pRecord = NewRecord<OpenFileDialogRecord>(RunOpenFileDialog, ReleaseOpenFileDialog);
    if (pRecord == nullptr) {
        LogAllocation("Could not allocate memory for file dialog");
        return;
    }
    ReadFileDialogRequest(pReader, &pRecord->Request);
    // A cut command was never scheduled, so its record has to be released here; after scheduling,
    // this function no longer touches it.
    if (pReader->bCut != 0) {
        ReleaseOpenFileDialog(&pRecord->Head);
        return;
    }
    TargetVisuScheduleDelayedAction(pClient, TARGETVISU_DELAYED_OPEN_FILE_DIALOG, &pRecord->Head);
}

void TargetVisuPaintCmdFileTransferDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    FileTransferRecord* pRecord = NewRecord<FileTransferRecord>(RunFileTransfer, ReleaseFileTransfer);
    if (pRecord == nullptr) {
        LogAllocation("Could not allocate memory for file dialog");
        return;
    }
    pRecord->TransferId = TargetVisuPaintReadU16(pReader);
    pRecord->Direction = TargetVisuPaintReadU8(pReader);
    pRecord->ClientFile = ReadHeapString(pReader);
    // Length 0 means no given name: GivenFile stays null from the clearing, and the dialog chooses
    // the file.
    const RTS_UI16 givenLength = TargetVisuPaintReadU16(pReader);
    if (givenLength != 0) pRecord->GivenFile = TargetVisuPaintReadString(pReader, givenLength);
    ReadFileDialogRequest(pReader, &pRecord->Request);
    if (pReader->bCut != 0) {
        ReleaseFileTransfer(&pRecord->Head);
        return;
    }
    TargetVisuScheduleDelayedAction(pClient, TARGETVISU_DELAYED_FILE_TRANSFER, &pRecord->Head);
}

void TargetVisuPaintCmdFileStreamingDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                           RTS_UI32 /*ulSize*/) {
    FileStreamingRecord* pRecord = NewRecord<FileStreamingRecord>(RunFileStreaming, ReleaseFileStreaming);
    if (pRecord == nullptr) {
        LogAllocation("Could not allocate memory for file dialog");
        return;
    }
    // Unlike a transfer, this payload gives no file name that could replace the dialog;
    // InitialFile only suggests one.
    pRecord->Mode = TargetVisuPaintReadU8(pReader);
    ReadFileDialogRequest(pReader, &pRecord->Request);
    if (pReader->bCut != 0) {
        ReleaseFileStreaming(&pRecord->Head);
        return;
    }
    TargetVisuScheduleDelayedAction(pClient, TARGETVISU_DELAYED_FILE_STREAMING, &pRecord->Head);
}
