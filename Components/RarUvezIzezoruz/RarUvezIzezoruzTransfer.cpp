// Transfer records and the operations that start, feed, end, cancel and close a transfer in
// either direction, with the notification every transfer posts.
#include "RarUvezIzezoruzInternal.h"

#include "CMItf.h"
#include "CmpChecksumItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>

namespace ft {

namespace {

alignas(8) RTS_UI8 s_transferMemory[MEMPOOL_STATIC_SIZE(kStaticRecords, sizeof(TransferRecord))];

RTS_HANDLE Pool() { return S().hTransferPool.load(); }

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

void PostNotification(const char* pszFile, FileTransferInfo* pInfo, RTS_UI16 usDownload, RTS_UI8 bStart,
                      const char* pszRequested) {
    const RTS_HANDLE hEvent = S().hNotificationEvent.load();
    if (hEvent == RTS_INVALID_HANDLE) return;
    FileTransferNotificationParam param{pszFile, pInfo, usDownload, bStart, 0, pszRequested};
    EventPost2(hEvent, FILETRANSFER_EVTPARAMID_NOTIFICATION, FILETRANSFER_EVTVERSION_NOTIFICATION, &param);
}

// A line about a transfer of the file. A client can move files again and again: the line is
// written once, then counted with the number of files (LogAddRepeating). One written under the
// names lock (the download end's) waits for its unlock.
void LogTransfer(const char* pszFile, RTS_I32 iClass, RTS_RESULT result, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
void LogTransfer(const char* pszFile, RTS_I32 iClass, RTS_RESULT result, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    SysFileNamesLogAddRepeatingArg(STD_LOGGER, pszFile, static_cast<RTS_UI32>(strlen(pszFile)), CMPID_RarUvezIzezoruz,
                                   iClass, result, 0, pszFormat, args);
    va_end(args);
}

// True (with the disabling component logged for the user) when another component disabled the
// operation for the file.
bool RefusedByOtherComponent(RTS_UI32 ulOperation, RTS_I32 iInfoId, const char* pszWhat, const char* pszFile) {
    RTS_UI32 denying = 0;
    if (!OperationDisabled(ulOperation, &denying)) return false;
    char name[33];
    DenyingName(denying, name);
    LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, iInfoId,
           "%s file denied by <cmp>%s</cmp>, <file>file=%s</file>", pszWhat, name, pszFile);
    return true;
}

// A zeroed record holding the name, not yet linked; null with ERR_NOT_SUPPORTED (hidden name)
// or ERR_NO_MEMORY.
TransferRecord* NewRecord(const char* pszFile, RTS_RESULT* pResult) {
    if (SysFileIsInvisible(pszFile) == 0) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    RTS_RESULT result = ERR_OK;
    auto* rec = static_cast<TransferRecord*>(MemPoolGetBlock2(Pool(), 1, RARUVEZIZEZORUZ_NAME, &result));
    if (rec == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return nullptr;
    }
    memset(rec, 0, sizeof(*rec));
    rec->hFile = RTS_INVALID_HANDLE;
    const size_t length = strlen(pszFile);
    if (length < FILETRANSFER_INLINE_NAME) {
        rec->ulNameBufferSize = FILETRANSFER_INLINE_NAME;
        rec->pszFileName = rec->szInlineName;
    } else {
        rec->ulNameBufferSize = static_cast<RTS_UI32>(length + 10);
        rec->pszFileName = static_cast<char*>(SysMemAllocData(RARUVEZIZEZORUZ_NAME, rec->ulNameBufferSize, nullptr));
        if (rec->pszFileName == nullptr) {
            MemPoolPutBlock(rec);
            RtsSetResult(pResult, ERR_NO_MEMORY);
            return nullptr;
        }
        rec->bNameAllocated = 1;
    }
    memcpy(rec->pszFileName, pszFile, length + 1);
    rec->ulCrc = CRC32Init();
    rec->ulId = NewId();
    RtsSetResult(pResult, ERR_OK);
    return rec;
}

// Closes the record's file and gives back its memory; the result of the close.
RTS_RESULT ReleaseRecord(TransferRecord* rec) {
    RTS_RESULT result = ERR_OK;
    if (rec->hFile != RTS_INVALID_HANDLE) {
        result = SysFileClose(rec->hFile);
        rec->hFile = RTS_INVALID_HANDLE;
    }
    if (rec->bNameAllocated != 0) SysMemFreeData(RARUVEZIZEZORUZ_NAME, rec->pszFileName);
    rec->pszFileName = nullptr;
    MemPoolPutBlock(rec);
    return result;
}

bool Exists(const char* pszFile) {
    RTS_RESULT result = ERR_FAILED;
    SysFileGetSize(pszFile, &result);
    return result == ERR_OK;
}

bool Running(TransferRecord* rec) {
    return rec != nullptr && rec != RTS_INVALID_HANDLE && Pool() != RTS_INVALID_HANDLE &&
           MemPoolIsValidBlock(Pool(), rec) == ERR_OK;
}

// Holds the pool lock of a handle that names a running transfer for the guard's lifetime.
class ValidRecord {
public:
    explicit ValidRecord(RTS_HANDLE hTransfer) : rec_(static_cast<TransferRecord*>(hTransfer)) {
        if (!Running(rec_)) rec_ = nullptr;
    }
    ~ValidRecord() {
        if (rec_ != nullptr) MemPoolUnlock(Pool());
    }
    ValidRecord(const ValidRecord&) = delete;
    ValidRecord& operator=(const ValidRecord&) = delete;
    TransferRecord* get() const { return rec_; }

private:
    TransferRecord* rec_;
};

template <typename Pred>
TransferRecord* FirstRecord(Pred&& pred) {
    RTS_RESULT result = ERR_OK;
    for (void* block = MemPoolGetFirstBlock(Pool(), &result); block != nullptr;
         block = MemPoolGetNextBlock(Pool(), block, &result)) {
        auto* rec = static_cast<TransferRecord*>(block);
        if (pred(*rec)) return rec;
    }
    return nullptr;
}

// The file a name reaches: mapped as the file layer maps it, in its normal form ("./x" and "x"
// are one file); the mapped name as it stands when it has no normal form.
std::string Reached(const char* pszName) {
    char mapped[SYSFILE_MAX_PATH] = "";
    const std::string path =
        SysFileMapPath(pszName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH) == ERR_OK
            ? std::string(mapped)
            : std::string(pszName);
    std::string normal;
    return NormaliseName(path.c_str(), &normal) == ERR_OK ? normal : path;
}

// True when a running download reaches the file of the name or its temporary file, or its own
// temporary file is the file of the name: both would write one ".tmp", and the second start
// would empty it under the first (caller holds the transfer lock).
bool DownloadReachesSameFile(const char* pszFile) {
    char temporary[FILETRANSFER_MAX_NAME + 1];
    DerivedName(pszFile, FILETRANSFER_TMP_SUFFIX, temporary);
    const std::string file = Reached(pszFile);
    const std::string fileTemporary = Reached(temporary);
    return FirstRecord([&](const TransferRecord& rec) {
               if (rec.ulDirection != kDirectionDownload) return false;
               if (strcmp(rec.pszFileName, pszFile) == 0) return true;
               char runningTemporary[FILETRANSFER_MAX_NAME + 1];
               DerivedName(rec.pszFileName, FILETRANSFER_TMP_SUFFIX, runningTemporary);
               const std::string running = Reached(rec.pszFileName);
               return file == running || file == Reached(runningTemporary) || fileTemporary == running;
           }) != nullptr;
}

// A channel that already has its share of open transfers gets no further one: each holds a file
// open, and one client's starts would otherwise take every file the process may open (caller
// holds the transfer lock).
bool ChannelFull(RTS_UI32 ulChannel, const char* pszFile) {
    RTS_UI32 open = 0;
    FirstRecord([&](const TransferRecord& rec) {
        if (rec.ulChannel == ulChannel) ++open;
        return false;
    });
    const RTS_UI32 max = S().maxTransfersPerChannel.load();
    if (open < max) return false;
    LogAddRepeating(STD_LOGGER, &ulChannel, sizeof(ulChannel), CMPID_RarUvezIzezoruz, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Transfer of <file>%s</file> refused: channel <channelid>%u</channelid> has "
                    "<transfers>%u</transfers> open",
                    pszFile, static_cast<unsigned>(ulChannel), static_cast<unsigned>(open));
    return true;
}

}  // namespace

RTS_RESULT CreateTransferPool() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE pool = MemPoolCreateStatic(static_cast<RTS_UI32>(sizeof(TransferRecord)),
                                                static_cast<RTS_UI32>(sizeof(s_transferMemory)), s_transferMemory,
                                                &result);
    if (pool == RTS_INVALID_HANDLE || result != ERR_OK) return result != ERR_OK ? result : ERR_FAILED;
    S().hTransferPool.store(pool);
    return ERR_OK;
}

void DeleteTransferPool() {
    const RTS_HANDLE pool = S().hTransferPool.exchange(RTS_INVALID_HANDLE);
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, RARUVEZIZEZORUZ_NAME);
}

TransferLock::TransferLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolLock(Pool());
}
TransferLock::~TransferLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolUnlock(Pool());
}

// The file layer's: application code's renames and deletes through the IEC file functions take
// it too.
NamesLock::NamesLock() { SysFileNamesLock(); }
NamesLock::~NamesLock() { SysFileNamesUnlock(); }
RTS_UI32 NamesLockWaiting() { return SysFileNamesLockWaiting(); }

TransferRecord* FindTransfer(RTS_UI32 ulId, RTS_UI32 ulChannel) {
    if (Pool() == RTS_INVALID_HANDLE || ulId == 0 || ulId == FILETRANSFER_INVALID_ID) return nullptr;
    return FirstRecord([&](const TransferRecord& rec) { return rec.ulId == ulId && rec.ulChannel == ulChannel; });
}

RTS_UI32 TransferId(RTS_HANDLE hTransfer) {
    ValidRecord valid(hTransfer);
    return valid.get() != nullptr ? valid.get()->ulId : FILETRANSFER_INVALID_ID;
}

void CloseTransfersOfChannel(RTS_UI32 ulChannelValue) {
    if (Pool() == RTS_INVALID_HANDLE) return;
    TransferLock lock;
    while (TransferRecord* rec = FirstRecord([&](const TransferRecord& r) {
               return ChannelMatches(r.ulChannel, ulChannelValue);
           })) {
        FileTransferClose(rec);
    }
}

bool DerivedName(const char* pszFile, const char* pszSuffix, char (&out)[FILETRANSFER_MAX_NAME + 1]) {
    const size_t suffix = strlen(pszSuffix);
    const size_t room = sizeof(out) - 1 - suffix;
    const size_t length = strnlen(pszFile, room + 1);
    const size_t kept = length > room ? room : length;
    memcpy(out, pszFile, kept);
    memcpy(out + kept, pszSuffix, suffix + 1);
    return kept == length;
}

}  // namespace ft

using namespace ft;

namespace ft {

namespace {

// A request's channel that closed before its transfer could be recorded: the close's clean-up
// has passed or waits for our lock, so the transfer is not made (ERR_FAILED).
bool RefusedForGoneChannel(const Served* pServed, RTS_UI32 ulChannel) {
    return pServed != nullptr && ChannelGone(ulChannel);
}

void NoteServed(Served* pServed, const TransferRecord* rec) {
    if (pServed != nullptr) pServed->ulId = rec->ulId;
}

}  // namespace

RTS_HANDLE StartDownload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel, RTS_UI32 bResume,
                         Served* pServed, RTS_RESULT* pResult) {
    if (pszFile == nullptr || pInfo == nullptr || pszFile[0] == '\0') return Fail(pResult, ERR_PARAMETER);
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    if (RefusedByOtherComponent(FILETRANSFER_OP_DOWNLOAD, 2, "Download", pszFile)) {
        return Fail(pResult, ERR_OPERATION_DENIED);
    }
    PostNotification(pszFile, pInfo, 1, 1, nullptr);

    TransferLock lock;
    if (RefusedForGoneChannel(pServed, ulChannel)) return Fail(pResult, ERR_FAILED);
    if (DownloadReachesSameFile(pszFile)) return Fail(pResult, ERR_DUPLICATE);
    if (ChannelFull(ulChannel, pszFile)) return Fail(pResult, ERR_NO_MEMORY);
    RTS_RESULT result = ERR_OK;
    TransferRecord* rec = NewRecord(pszFile, &result);
    if (rec == nullptr) return Fail(pResult, result);

    // The file keeps its old content until the end replaces it in one rename: a transfer cut off
    // by a lost connection or a power failure leaves the old file and the ".tmp" to resume.
    char temporary[FILETRANSFER_MAX_NAME + 1];
    DerivedName(pszFile, FILETRANSFER_TMP_SUFFIX, temporary);
    LogTransfer(pszFile, LOG_DEBUG, ERR_OK, ">>>Filetransfer start: %s", pszFile);

    if (bResume == 0) {
        rec->hFile = SysFileOpen(temporary, AM_WRITE, &result);
    } else {
        RTS_RESULT sizeResult = ERR_FAILED;
        RTS_SIZE size = SysFileGetSize(temporary, &sizeResult);
        if (sizeResult != ERR_OK || size == 0) {
            // No data received yet: the client resumes the file itself, continued in a copy so
            // that the file stays as it is until the end.
            SysFileDelete(temporary);
            if (strcmp(temporary, pszFile) != 0) SysFileCopy(temporary, pszFile, nullptr);
            size = SysFileGetSize(temporary, &sizeResult);
            if (sizeResult != ERR_OK) size = 0;
        }
        // The transfer protocol counts in 32 bits.
        if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
        rec->ulTransferred = static_cast<RTS_UI32>(size);
        if (size > 0) {
            RTS_UI32 crc = 0;
            if (SysFileGenerateCRC2(temporary, size, &crc) == ERR_OK) rec->ulCrc = ~crc;
        }
        rec->hFile = SysFileOpen(temporary, AM_APPEND, &result);
    }
    if (rec->hFile == RTS_INVALID_HANDLE) {
        // The client hears ERR_NO_OBJECT; why its file did not come is for the log.
        LogTransfer(pszFile, LOG_ERROR, result,
                    ">>>Filetransfer start failed: %s, <file>%s</file> cannot be opened, <result>%d</result>", pszFile,
                    temporary, static_cast<int>(result));
        ReleaseRecord(rec);
        return Fail(pResult, ERR_NO_OBJECT);
    }
    rec->ulDirection = kDirectionDownload;
    rec->ulChannel = ulChannel;
    rec->ulCrcExpected = pInfo->ulCrc;
    rec->ulSize = pInfo->ulSize;
    MemPoolAppendUsedBlock(rec);
    NoteServed(pServed, rec);
    RtsSetResult(pResult, ERR_OK);
    return rec;
}

}  // namespace ft

RTS_RESULT FileTransferDownload(RTS_HANDLE hTransfer, const RTS_UI8* pData, RTS_UI32 ulSize) {
    if (hTransfer == RTS_INVALID_HANDLE || pData == nullptr) return ERR_PARAMETER;
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr || rec->ulDirection != kDirectionDownload) return ERR_PARAMETER;
    if (ulSize == 0) return ERR_OK;
    if (rec->hFile == RTS_INVALID_HANDLE) return ERR_DISK_FULL;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE written = SysFileWrite(rec->hFile, pData, ulSize, &result);
    if (result != ERR_OK || written != ulSize) {
        // What was received is of no use with a gap: the client starts again, and the file stays
        // as it was.
        LogTransfer(rec->pszFileName, LOG_ERROR, ERR_DISK_FULL,
                    "Filetransfer failed: %s, a block cannot be written, <result>%d</result>", rec->pszFileName,
                    static_cast<int>(result != ERR_OK ? result : ERR_DISK_FULL));
        SysFileClose(rec->hFile);
        rec->hFile = RTS_INVALID_HANDLE;
        char temporary[FILETRANSFER_MAX_NAME + 1];
        DerivedName(rec->pszFileName, FILETRANSFER_TMP_SUFFIX, temporary);
        SysFileDelete(temporary);
        return ERR_DISK_FULL;
    }
    rec->ulCrc = CRC32Update2(rec->ulCrc, pData, ulSize);
    rec->ulTransferred += ulSize;
    return ERR_OK;
}

RTS_RESULT FileTransferEndDownload(RTS_HANDLE hTransfer) {
    if (hTransfer == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr || rec->ulDirection != kDirectionDownload) return ERR_PARAMETER;
    char temporary[FILETRANSFER_MAX_NAME + 1];
    DerivedName(rec->pszFileName, FILETRANSFER_TMP_SUFFIX, temporary);

    RTS_RESULT result = ERR_OK;
    if (rec->hFile != RTS_INVALID_HANDLE) {
        // The rename below must find every byte on the medium: data the medium did not take (an
        // I/O error or a full disk found only now) must never replace the file. Answered as
        // the write failure it is.
        const bool flushed = SysFileFlush(rec->hFile) == ERR_OK;
        result = SysFileClose(rec->hFile);
        rec->hFile = RTS_INVALID_HANDLE;
        if (!flushed) result = ERR_DISK_FULL;
    }
    FileTransferInfo info{CRC32Finish2(rec->ulCrc), 0};
    std::optional<NamesLock> names;
    names.emplace();
    if (result == ERR_OK) {
        const RTS_SIZE size = SysFileGetSize(temporary, &result);
        info.ulSize = static_cast<RTS_UI32>(size);
        if (result == ERR_OK && size != rec->ulSize) {
            result = ERR_TRANSFER_SIZE_MISMATCH;
        } else if (result == ERR_OK && rec->ulCrcExpected != 0 && rec->ulCrcExpected != info.ulCrc) {
            result = ERR_TRANSFER_CRC_MISMATCH;
        }
        // The ".tmp" is reached by its name: a file renamed onto it meanwhile, or another
        // program's writes, hold other bytes than this transfer wrote, even at the same size.
        // Only what was received is put in place. Read without the open events: application
        // code's callback on them would run here, under the names lock.
        if (result == ERR_OK && size > 0) {
            RTS_UI32 stored = 0;
            result = SysFileGenerateCRC2Quiet(temporary, size, &stored);
            if (result == ERR_OK && stored != info.ulCrc) result = ERR_TRANSFER_CRC_MISMATCH;
        }
    }
    // One rename puts the checked data in place of the file: the name holds either the old
    // content or all of the new.
    if (result == ERR_OK && strcmp(temporary, rec->pszFileName) != 0) {
        result = SysFileReplace(temporary, rec->pszFileName);
        if (result != ERR_OK && !Exists(temporary)) {
            // The new file took the name; only the disk's confirmation of its folder is missing:
            // it stands (a power cut now could still bring the one before back).
            LogTransfer(rec->pszFileName, LOG_WARNING, result,
                        "<<<Filetransfer end: %s in place, but its directory could not be synced, <result>%d</result>",
                        rec->pszFileName, static_cast<int>(result));
            result = ERR_OK;
        }
    }
    if (result != ERR_OK) SysFileDelete(temporary);
    names.reset();
    if (result == ERR_OK) {
        LogTransfer(rec->pszFileName, LOG_DEBUG, ERR_OK, "<<<Filetransfer end: %s", rec->pszFileName);
        PostNotification(rec->pszFileName, &info, 1, 0, rec->pszFileName);
    } else {
        LogTransfer(rec->pszFileName, LOG_ERROR, result, "<<<Filetransfer end failed: %s, <result>%d</result>",
                    rec->pszFileName, static_cast<int>(result));
    }
    const RTS_RESULT closed = FileTransferClose(rec);
    return result != ERR_OK ? result : closed;
}

namespace ft {

RTS_HANDLE StartUpload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel, RTS_UI32 bResume,
                       Served* pServed, RTS_RESULT* pResult) {
    if (pszFile == nullptr || pInfo == nullptr || pszFile[0] == '\0') return Fail(pResult, ERR_PARAMETER);
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    if (RefusedByOtherComponent(FILETRANSFER_OP_UPLOAD, 3, "Upload", pszFile)) {
        return Fail(pResult, ERR_OPERATION_DENIED);
    }
    PostNotification(pszFile, pInfo, 0, 1, nullptr);

    TransferLock lock;
    if (RefusedForGoneChannel(pServed, ulChannel)) return Fail(pResult, ERR_FAILED);
    const bool duplicate = FirstRecord([&](const TransferRecord& rec) {
        return rec.ulDirection == kDirectionUpload && strcmp(rec.pszFileName, pszFile) == 0;
    }) != nullptr;
    if (duplicate) return Fail(pResult, ERR_DUPLICATE);
    if (ChannelFull(ulChannel, pszFile)) return Fail(pResult, ERR_NO_MEMORY);
    RTS_RESULT result = ERR_OK;
    TransferRecord* rec = NewRecord(pszFile, &result);
    if (rec == nullptr) return Fail(pResult, result);
    rec->ulDirection = kDirectionUpload;
    rec->hFile = SysFileOpen(pszFile, AM_READ, &result);
    if (rec->hFile == RTS_INVALID_HANDLE) {
        ReleaseRecord(rec);
        return Fail(pResult, ERR_NO_OBJECT);
    }
    RTS_SIZE size = SysFileGetSizeByHandle(rec->hFile, &result);
    if (result != ERR_OK) size = 0;
    if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
    rec->ulSize = static_cast<RTS_UI32>(size);
    if (bResume != 0) {
        // The client can hold no more than the file has.
        if (pInfo->ulSize > rec->ulSize || SysFileSetPos(rec->hFile, pInfo->ulSize) != ERR_OK) {
            ReleaseRecord(rec);
            return Fail(pResult, ERR_PARAMETER);
        }
        rec->ulTransferred = pInfo->ulSize;
        rec->ulCrc = ~pInfo->ulCrc;
    } else if (pInfo->ulSize == 0) {
        pInfo->ulSize = rec->ulSize;
    }
    rec->ulChannel = ulChannel;
    MemPoolAppendUsedBlock(rec);
    NoteServed(pServed, rec);
    RtsSetResult(pResult, ERR_OK);
    return rec;
}

}  // namespace ft

RTS_HANDLE FileTransferStartDownload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel,
                                     RTS_UI32 bResume, RTS_RESULT* pResult) {
    return StartDownload(pszFile, pInfo, ulChannel, bResume, nullptr, pResult);
}

RTS_HANDLE FileTransferStartUpload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel,
                                   RTS_UI32 bResume, RTS_RESULT* pResult) {
    return StartUpload(pszFile, pInfo, ulChannel, bResume, nullptr, pResult);
}

RTS_RESULT FileTransferUpload(RTS_HANDLE hTransfer, RTS_UI8* pData, RTS_UI32* pulSize) {
    if (hTransfer == RTS_INVALID_HANDLE || pData == nullptr || pulSize == nullptr) return ERR_PARAMETER;
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr || rec->ulDirection != kDirectionUpload) return ERR_PARAMETER;
    if (*pulSize == 0) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE read = SysFileRead(rec->hFile, pData, *pulSize, &result);
    *pulSize = static_cast<RTS_UI32>(read);
    rec->ulCrc = CRC32Update2(rec->ulCrc, pData, *pulSize);
    rec->ulTransferred += *pulSize;
    return result;
}

RTS_RESULT FileTransferEndUpload(RTS_HANDLE hTransfer, FileTransferInfo* pInfo) {
    if (hTransfer == RTS_INVALID_HANDLE || pInfo == nullptr) return ERR_PARAMETER;
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr || rec->ulDirection != kDirectionUpload) return ERR_PARAMETER;
    if (rec->hFile != RTS_INVALID_HANDLE) {
        SysFileClose(rec->hFile);
        rec->hFile = RTS_INVALID_HANDLE;
    }
    rec->ulCrc = CRC32Finish2(rec->ulCrc);
    rec->ulCrcExpected = rec->ulCrc;
    pInfo->ulCrc = rec->ulCrc;
    pInfo->ulSize = rec->ulSize;
    FileTransferInfo info = *pInfo;
    PostNotification(rec->pszFileName, &info, 0, 0, nullptr);
    return FileTransferClose(rec);
}

RTS_RESULT FileTransferClose(RTS_HANDLE hTransfer) {
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr) return ERR_PARAMETER;
    MemPoolRemoveUsedBlock(rec);
    return ReleaseRecord(rec);
}

RTS_RESULT FileTransferCancel(RTS_HANDLE hTransfer) {
    if (hTransfer == RTS_INVALID_HANDLE || hTransfer == nullptr) return ERR_PARAMETER;
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr) return ERR_PARAMETER;
    if (rec->ulDirection == kDirectionDownload) {
        if (rec->hFile != RTS_INVALID_HANDLE) {
            SysFileClose(rec->hFile);
            rec->hFile = RTS_INVALID_HANDLE;
        }
        char temporary[FILETRANSFER_MAX_NAME + 1];
        DerivedName(rec->pszFileName, FILETRANSFER_TMP_SUFFIX, temporary);
        if (strcmp(temporary, rec->pszFileName) != 0) SysFileDelete(temporary);
        LogTransfer(rec->pszFileName, LOG_DEBUG, ERR_OK, "<<<Filetransfer cancel: %s", rec->pszFileName);
    }
    return FileTransferClose(rec);
}

RTS_RESULT FileTransferCancelAll(RTS_UI32 ulChannel) {
    if (Pool() == RTS_INVALID_HANDLE) return ERR_OK;
    TransferLock lock;
    // Every record of the channel, wherever it stands in the list.
    while (TransferRecord* rec = FirstRecord([&](const TransferRecord& r) { return r.ulChannel == ulChannel; })) {
        FileTransferCancel(rec);
    }
    return ERR_OK;
}

RTS_RESULT FileTransferGetInfo(const char* pszFile, FileTransferInfo* pInfo, FileTransferInfo* pCrcRequest) {
    if (pInfo == nullptr || pszFile == nullptr) return ERR_PARAMETER;
    *pInfo = FileTransferInfo{};
    RTS_RESULT result = ERR_FAILED;
    RTS_SIZE size = SysFileGetSize(pszFile, &result);
    if (result != ERR_OK) return result;
    if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
    pInfo->ulSize = static_cast<RTS_UI32>(size);
    if (pCrcRequest == nullptr) {
        pInfo->ulCrc = FILETRANSFER_CRC_NOT_COMPUTED;
        return ERR_OK;
    }
    const RTS_SIZE count = pCrcRequest->ulSize == 0 || pCrcRequest->ulSize > size ? 0 : pCrcRequest->ulSize;
    // An empty file has the CRC-32 of nothing.
    if (size == 0) return ERR_OK;
    return SysFileGenerateCRC2(pszFile, count, &pInfo->ulCrc);
}

RTS_UI32 FileTransferToTransmit(RTS_HANDLE hTransfer, RTS_RESULT* pResult) {
    if (hTransfer == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    ValidRecord valid(hTransfer);
    TransferRecord* rec = valid.get();
    if (rec == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return rec->ulSize > rec->ulTransferred ? rec->ulSize - rec->ulTransferred : 0;
}

RTS_RESULT FileTransferSafeSignature(const char* /*pszFile*/, RTS_UI32 /*ulSignature*/) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT FileTransferGetSafedSignature(const char* /*pszFile*/, RTS_UI32* /*pulSignature*/) {
    return ERR_NOT_IMPLEMENTED;
}
