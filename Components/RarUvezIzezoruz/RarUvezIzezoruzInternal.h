// What the parts of the file transfer share: the records of transfers and listings, the
// functions bound by name, the component state, the names of requests and their rights paths,
// and the request frame of the service group.
#pragma once

#include "RarUvezIzezoruzItf.h"

#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <atomic>
#include <string>

struct AsyncJobDescription2;
struct BTagWriter;

namespace ft {

// --- records ------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kDirectionUpload = 0;
inline constexpr RTS_UI32 kDirectionDownload = 1;
// Records in static memory before a pool grows from the heap.
inline constexpr RTS_UI32 kStaticRecords = 4;

// One running transfer. The handle is its address; clients see ulId.
struct TransferRecord {
    RTS_HANDLE hFile;         // download: the ".tmp"; upload: the file; RTS_INVALID_HANDLE once closed
    RTS_UI32 ulTransferred;   // bytes moved (a resumed transfer starts at its offset)
    RTS_UI32 ulChannel;       // the server channel that owns it
    RTS_UI32 ulCrc;           // running CRC-32 state, not complemented
    RTS_UI32 ulCrcExpected;   // download: announced (0 = not checked); upload: final once ended
    RTS_UI32 ulSize;          // download: announced size; upload: size of the file
    RTS_UI32 bNameAllocated;  // 1: pszFileName lives on the heap
    RTS_UI32 ulNameBufferSize;
    char* pszFileName;        // the name as requested
    char szInlineName[FILETRANSFER_INLINE_NAME];
    RTS_UI32 ulDirection;     // kDirectionDownload or kDirectionUpload
    RTS_UI32 ulId;            // the handle on the wire
};

// One open directory listing between its pages.
struct Listing {
    SysDirHandle hDir;  // RTS_INVALID_HANDLE once closed
    RTS_UI32 ulChannel;
    SysDirInfo info;    // of the pending entry
    char szEntry[FILETRANSFER_MAX_NAME + 1];      // the entry that has not reached the client yet
    char szDirectory[FILETRANSFER_MAX_NAME + 1];  // the directory as requested
    RTS_UI32 ulId;      // the handle on the wire
};

// --- functions bound by name (each may be absent) --------------------------------------------------
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                                    RTS_UI32 ulRequiredRights, RTS_UI32 ulSessionId);
typedef RTS_HANDLE (*PFUserMgrObjectByName)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PFUserMgrObjectAddChild)(RTS_HANDLE hFather, const char* pszObject, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrObjectRemove)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PFUserMgrObjectSetUsedRights)(RTS_HANDLE hObject, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFAsyncAdd3)(const AsyncJobDescription2* pDescription);

struct Imports {
    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFUserMgrObjectByName userObjectAdd = nullptr;
    PFUserMgrObjectByName userObjectOpen = nullptr;
    PFUserMgrObjectAddChild userObjectAddChild = nullptr;
    PFUserMgrObjectRemove userObjectRemove = nullptr;
    PFUserMgrObjectSetUsedRights userObjectSetUsedRights = nullptr;
    PFAsyncAdd3 asyncAdd3 = nullptr;
};
// Written at the import step, before any hook or request; read-only afterwards.
Imports& Imp();

// --- component state ------------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hTransferPool{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hListingPool{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hAsyncPool{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hNotificationEvent{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hClientDataEvent{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hChannelClosed{RTS_INVALID_HANDLE};
    std::atomic<bool> serviceRegistered{false};
    std::atomic<RTS_UI32> asyncServices{0};
    std::atomic<RTS_UI32> maxTransfersPerChannel{FILETRANSFER_MAX_TRANSFERS_PER_CHANNEL_DEFAULT};
    // Ids of transfers and listings on the wire: never 0 and never FILETRANSFER_INVALID_ID.
    std::atomic<RTS_UI32> nextId{1};
};
State& S();
RTS_UI32 NewId();

// --- transfers (RarUvezIzezoruzTransfer.cpp) -----------------------------------------------------------
RTS_RESULT CreateTransferPool();
void DeleteTransferPool();
// The pool lock is recursive: a caller that finds a record keeps the lock across the operations
// it calls on it, which take it again.
class TransferLock {
public:
    TransferLock();
    ~TransferLock();
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;
};
// Held by the end of a download from its check of the temporary file until that file has its
// final name (or is gone), and by the file services around each change of a name (delete or
// rename of a file or a folder): a client's change between the check and the rename would put
// a file in place that was never checked, or hand the checked one to another name. It is the
// file layer's SysFileNamesLock.
class NamesLock {
public:
    NamesLock();
    ~NamesLock();
    NamesLock(const NamesLock&) = delete;
    NamesLock& operator=(const NamesLock&) = delete;
};
// For tests: how many callers wait for the NamesLock now.
RTS_UI32 NamesLockWaiting();
// The running transfer of the id that the channel opened, null otherwise. Call under TransferLock.
TransferRecord* FindTransfer(RTS_UI32 ulId, RTS_UI32 ulChannel);
// The id of a running transfer, FILETRANSFER_INVALID_ID when the handle names none.
RTS_UI32 TransferId(RTS_HANDLE hTransfer);
// The starts as a request of a channel asks for them: as FileTransferStartDownload and
// FileTransferStartUpload, but a channel that is no longer open gets no record (ERR_FAILED), and
// the record's id is read under the lock that made it.
struct Served {
    RTS_UI32 ulId;
};
RTS_HANDLE StartDownload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel, RTS_UI32 bResume,
                         Served* pServed, RTS_RESULT* pResult);
RTS_HANDLE StartUpload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel, RTS_UI32 bResume,
                       Served* pServed, RTS_RESULT* pResult);
// FileTransferClose for every transfer of the channel: downloads keep their ".tmp".
void CloseTransfersOfChannel(RTS_UI32 ulChannelValue);
// Derived name: the name (at most 251 characters of it) and the suffix. False when the name was cut.
bool DerivedName(const char* pszFile, const char* pszSuffix, char (&out)[FILETRANSFER_MAX_NAME + 1]);

// --- listings and the directory services (RarUvezIzezoruzDirs.cpp) --------------------------------------
RTS_RESULT CreateListingPool();
void DeleteListingPool();
void CloseListingsOfChannel(RTS_UI32 ulChannelValue);
// Rights objects: "/" and one object per directory below the configured directories.
void RegisterDirRights();
void AddDirRights(const char* pszPath);
void RemoveDirRights(const char* pszPath);
void RemoveAllDirRights();

// --- names (RarUvezIzezoruzNames.cpp) -----------------------------------------------------------------------
// A client's name in its normal form: '\' as '/', no empty, "." or ".." components, no trailing
// separator; a leading '/' stays. ERR_PARAMETER when a ".." climbs above the name's root or the
// result is longer than FILETRANSFER_MAX_NAME - 4 characters (the derived names must fit).
RTS_RESULT NormaliseName(const char* pszName, std::string* pOut);
// The access-object path on which the rights of a (normalised) name are checked.
std::string RightsPath(const std::string& name);
// "$x$": begins with '$', its only other '$' is the last character, no separator.
bool IsPlaceholderName(const std::string& name);
// Matches a channel value of the channel-close event: 0xFFFF0000 | id matches every record of
// that id's low 16 bits, any other value itself.
inline bool ChannelMatches(RTS_UI32 ulRecordChannel, RTS_UI32 ulValue) {
    if ((ulValue & 0xFFFF0000u) == 0xFFFF0000u) return (ulRecordChannel & 0xFFFFu) == (ulValue & 0xFFFFu);
    return ulRecordChannel == ulValue;
}

// --- the request frame (RarUvezIzezoruzService.cpp) -------------------------------------------------------
// One request being served: where it came from, its content and the reply being written.
struct Request {
    RTS_UI32 ulChannel;
    RTS_UI32 ulSessionId;
    RTS_UI16 usServiceId;
    RTS_UI8* pContent;
    RTS_UI32 ulContentSize;
    DataUnit reply;
    BTagWriter writer;
};

// One top-level data tag of a request.
struct TagView {
    RTS_UI32 id;
    RTS_UI8* pData;
    RTS_UI32 ulSize;
};
// Calls fn(tag) for every top-level data tag in order; parents are skipped whole. ERR_OK at
// the end of the content, else the reader's failure (tags before it were visited).
template <typename Fn>
RTS_RESULT ForEachTag(const Request& request, Fn&& fn);
RTS_RESULT ReadNextTag(BTagReader* pReader, TagView* pTag, bool* pEnd);

template <typename Fn>
RTS_RESULT ForEachTag(const Request& request, Fn&& fn) {
    BTagReader reader;
    RTS_RESULT result = BTagReaderInit(&reader, request.pContent, request.ulContentSize);
    if (result != ERR_OK) return result;
    for (;;) {
        TagView tag{};
        bool end = false;
        result = ReadNextTag(&reader, &tag, &end);
        if (result != ERR_OK || end) return result;
        fn(tag);
    }
}

// Little-endian helpers over checked buffers.
inline RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}
inline void PutLe32(RTS_UI8* p, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<RTS_UI8>(v >> (8 * i));
}
// The text of a tag up to its first NUL or to the tag's end: a name is never read past its tag.
bool TagText(const TagView& tag, std::string* pText);
// The info of tag 2 when it holds 8 bytes.
bool TagInfo(const TagView& tag, FileTransferInfo* pInfo);

// Writers of the reply.
void WriteU16Tag(Request& r, RTS_UI32 ulTagId, RTS_RESULT value);
void WriteU32Tag(Request& r, RTS_UI32 ulTagId, RTS_UI32 value);
void WriteInfoTag(Request& r, RTS_UI32 ulTagId, const FileTransferInfo& info);
void WriteTextTag(Request& r, RTS_UI32 ulTagId, const std::string& text, bool offset2);
// Starts the reply again and writes the pending user notification (the operation was refused
// by another component).
void WriteUserNotification(Request& r);
// Logs a refusal by another component with the user notification and writes the notification.
// The format takes the denying component's name as its only argument.
void RefuseDisabled(Request& r, RTS_I32 iInfoId, RTS_UI32 ulDenyingCmpId, const char* pszFormat);
// The access check of a request: true when granted; otherwise the reply is only the access-error
// block.
bool AccessGranted(Request& r, const std::string& rightsPath, RTS_UI32 ulRights);
// 39 (logged) when a client may not do what the intent (SYSFILE_CLIENT_*) says with the name, by
// the file layer's rule for names a client gives (online: the reach of the name too): a read of
// the runtime's secrets, a write, rename or delete of an own file of another kind than those the
// file services move (SYSFILE_OWN_TRANSFER); with bBlacklist also a blacklisted name. Else ERR_OK.
RTS_RESULT OnlineChecks(const std::string& name, bool bBlacklist, RTS_UI32 ulIntent = SYSFILE_CLIENT_READ);
// The checks of a rename, both names (blacklist, online rules, the rule for own files; with
// SYSFILE_CLIENT_DIRECTORY in ulFlags for a folder and everything it holds): ERR_OK or
// ERR_OPERATION_DENIED, logged.
RTS_RESULT OnlineRenameChecks(const std::string& from, const std::string& to, RTS_UI32 ulFlags);
// The same for the service's own temporary name of a download: its kind is that of the file it
// becomes, so only its reach counts.
RTS_RESULT TemporaryChecks(const std::string& temporary, bool bBlacklist, RTS_UI32 ulIntent);
// CMIsOperationDisabled of this component: true and the denying component when disabled.
bool OperationDisabled(RTS_UI32 ulOperation, RTS_UI32* pDenyingCmpId);
void DenyingName(RTS_UI32 ulCmpId, char (&name)[33]);

// The services of the directories and the file management (RarUvezIzezoruzDirs.cpp).
RTS_RESULT ServiceListDirectory(Request& r);
RTS_RESULT ServiceCloseListing(Request& r);
RTS_RESULT ServiceDeleteFile(Request& r);
RTS_RESULT ServiceRenameFile(Request& r);
RTS_RESULT ServiceCreateDirectory(Request& r);
RTS_RESULT ServiceDeleteDirectory(Request& r);
RTS_RESULT ServiceRenameDirectory(Request& r);

// The asynchronous mode (RarUvezIzezoruzAsync.cpp).
RTS_RESULT CreateAsyncPool();
void DeleteAsyncPool();
// ERR_OK when the request went to the worker (the handler then answers ERR_PENDING).
RTS_RESULT QueueRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);
// The close of a channel: its jobs that have not answered yet are not run, or not answered.
void WithdrawJobsOfChannel(RTS_UI32 ulChannelValue);
// Runs the frame of one request: ERR_OK with the reply size, or an error without a reply.
RTS_RESULT RunRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply,
                      RTS_UI32* pulReplySize);

void ChannelClosedCallback(EventParameter* pEventParam);
// True when the server channel of a request is no longer open. A channel leaves OPEN before its
// close is announced, so a record made for a request of it is either found by the close's
// clean-up or refused here, when both are done under the lock that the clean-up takes.
bool ChannelGone(RTS_UI32 ulChannel);

}  // namespace ft
