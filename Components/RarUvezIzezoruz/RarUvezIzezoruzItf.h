// The file transfer: whole files moved between a programming system and the device, and the
// file management of the online service group SRVGROUP_FILE (8).
//
// A download (into the device) is written to "<name>.tmp", checked by size and CRC-32 and only
// then put in place of the file with one rename, so that the name never shows a half-received
// file. A download whose connection broke keeps its ".tmp": a later start with resume goes on
// from its size. An upload reads the file block by block and reports the CRC-32 of what was sent.
// Directory listings come in pages; files and directories are deleted, renamed and created with
// the session's rights on the access objects "/" and one object per directory.
//
// Every file or directory name a client sends is normalised before anything else ('\' becomes
// '/', "." and ".." are resolved, repeated separators folded); a name that climbs above its root
// is refused. Transfer and listing handles travel as 32-bit ids that only the channel that opened
// them may use.
#pragma once

#include "CmpStd.h"

struct ServiceHeader;

inline constexpr RTS_UI32 CMPID_RarUvezIzezoruz = 94;
inline constexpr RTS_UI32 CMP_VERSION_RarUvezIzezoruz = 0x03050F00;
inline constexpr const char* RARUVEZIZEZORUZ_NAME = "RarUvezIzezoruz";

// --- result codes --------------------------------------------------------------------------
inline constexpr RTS_RESULT ERR_TRANSFER_SIZE_MISMATCH = 0x800;  // received size differs from the announced
inline constexpr RTS_RESULT ERR_TRANSFER_CRC_MISMATCH = 0x801;   // received CRC-32 differs from the announced

// --- settings ([RarUvezIzezoruz]) ------------------------------------------------------------
inline constexpr const char* FILETRANSFER_SETTINGS_SECTION = "RarUvezIzezoruz";
// 1: the requests of the group run as asynchronous jobs on a worker task. Read in CH_INIT3.
inline constexpr const char* FILETRANSFER_KEY_ASYNC_SERVICES = "AsyncServices";
inline constexpr RTS_UI32 FILETRANSFER_ASYNC_PRIORITY = 128;
// Transfers one channel may have open at once (each holds a file open); a start beyond them is
// refused with ERR_NO_MEMORY, as when no record is left. Read in CH_INIT3; values below 1 count
// as 1.
inline constexpr const char* FILETRANSFER_KEY_MAX_TRANSFERS_PER_CHANNEL = "MaxTransfersPerChannel";
inline constexpr RTS_I32 FILETRANSFER_MAX_TRANSFERS_PER_CHANNEL_DEFAULT = 16;

// --- records -----------------------------------------------------------------------------------
// What a client announces and receives about a file: CRC-32 and size. Crc 1 means "not
// computed" where an operation says so; on the wire 8 bytes, Crc first, little endian.
struct FileTransferInfo {
    RTS_UI32 ulCrc;
    RTS_UI32 ulSize;
};
static_assert(sizeof(FileTransferInfo) == 8);
inline constexpr RTS_UI32 FILETRANSFER_CRC_NOT_COMPUTED = 1;

// Suffix of the temporary file a download writes before it replaces the file.
inline constexpr const char* FILETRANSFER_TMP_SUFFIX = ".tmp";
// Names up to this many characters live in the record itself.
inline constexpr RTS_UI32 FILETRANSFER_INLINE_NAME = 64;
// Longest name (without terminator) of a request and of a derived name.
inline constexpr RTS_UI32 FILETRANSFER_MAX_NAME = 255;

// Operation ids asked with CMIsOperationDisabled under CMPID_RarUvezIzezoruz.
inline constexpr RTS_UI32 FILETRANSFER_OP_DOWNLOAD = 1;
inline constexpr RTS_UI32 FILETRANSFER_OP_UPLOAD = 2;
inline constexpr RTS_UI32 FILETRANSFER_OP_DELETE_FILE = 3;
inline constexpr RTS_UI32 FILETRANSFER_OP_RENAME_FILE = 4;
inline constexpr RTS_UI32 FILETRANSFER_OP_CREATE_DIR = 5;
inline constexpr RTS_UI32 FILETRANSFER_OP_DELETE_DIR = 6;
inline constexpr RTS_UI32 FILETRANSFER_OP_RENAME_DIR = 7;

// Rights on the file tree's access objects.
inline constexpr RTS_UI32 FILETRANSFER_RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 FILETRANSFER_RIGHT_MODIFY = 0x2;
inline constexpr RTS_UI32 FILETRANSFER_RIGHT_CREATE_DELETE = 0x8;
inline constexpr RTS_UI32 FILETRANSFER_USED_RIGHTS = 0xB;
inline constexpr const char* FILETRANSFER_RIGHTS_ROOT = "/";

// --- events (provider CMPID_RarUvezIzezoruz) ------------------------------------------------------
// Posted at the start and at the end of every transfer.
inline constexpr RTS_UI32 FILETRANSFER_EVT_NOTIFICATION = 0x10001;
inline constexpr RTS_UI16 FILETRANSFER_EVTPARAMID_NOTIFICATION = 1;
inline constexpr RTS_UI16 FILETRANSFER_EVTVERSION_NOTIFICATION = 2;
// The parameter of FILETRANSFER_EVT_NOTIFICATION. Host ABI; on 64-bit hosts pszFile at 0, pInfo
// at 8, usDownload at 16, bStart at 18, a reserved byte that is always 0 at 19, and
// pszRequestedFile at 24. Readers that take the bytes 18-19 for one u16 "start" word read the
// same value as bStart, since the reserved byte is 0.
//
// What a reader tests: usDownload 1 and bStart 0 together mean "a file arrived in the device"
// (a finished download); pszFile is then the name the data
// are stored under, and pInfo its final CRC-32 and size (Crc 1: not computed).
//   start of a download   {file, info the client announced, 1, 1, null}
//   start of an upload    {file, info the caller gave,      0, 1, null}
//   end of a download     {stored name, final info,         1, 0, name the client asked for}
//   end of an upload      {file, final info,                0, 0, null}
struct FileTransferNotificationParam {
    const char* pszFile;
    FileTransferInfo* pInfo;
    RTS_UI16 usDownload;  // 1 into the device, 0 out of it
    RTS_UI8 bStart;       // 1 at the start, 0 at the end of a transfer
    RTS_UI8 byReserved;   // always 0
    const char* pszRequestedFile;
};
static_assert(offsetof(FileTransferNotificationParam, usDownload) == 2 * sizeof(void*));
static_assert(offsetof(FileTransferNotificationParam, bStart) == 2 * sizeof(void*) + 2);
static_assert(offsetof(FileTransferNotificationParam, pszRequestedFile) == 3 * sizeof(void*));

// Posted by service 20 with the bytes a client sends for the application: 1 to 15 bytes.
inline constexpr RTS_UI32 FILETRANSFER_EVT_CLIENT_DATA = 0x10002;
inline constexpr RTS_UI16 FILETRANSFER_EVTPARAMID_CLIENT_DATA = 2;
inline constexpr RTS_UI16 FILETRANSFER_EVTVERSION_CLIENT_DATA = 1;
inline constexpr RTS_UI32 FILETRANSFER_MAX_CLIENT_DATA = 15;
struct FileTransferClientDataParam {
    const RTS_UI8* pData;  // valid during the callback only
    RTS_UI16 usLength;
};

// --- the online service group (SRVGROUP_FILE) ----------------------------------------------------
inline constexpr RTS_UI16 FTSVC_FILE_INFO = 1;
inline constexpr RTS_UI16 FTSVC_START_DOWNLOAD = 2;
inline constexpr RTS_UI16 FTSVC_RESUME_DOWNLOAD = 3;
inline constexpr RTS_UI16 FTSVC_DOWNLOAD_DATA = 4;
inline constexpr RTS_UI16 FTSVC_START_UPLOAD = 5;
inline constexpr RTS_UI16 FTSVC_RESUME_UPLOAD = 6;
inline constexpr RTS_UI16 FTSVC_UPLOAD_DATA = 7;
inline constexpr RTS_UI16 FTSVC_END_TRANSFER = 8;
inline constexpr RTS_UI16 FTSVC_CANCEL_TRANSFER = 9;
inline constexpr RTS_UI16 FTSVC_SAVE_SIGNATURE = 10;
inline constexpr RTS_UI16 FTSVC_GET_SIGNATURE = 11;
inline constexpr RTS_UI16 FTSVC_LIST_DIRECTORY = 12;
inline constexpr RTS_UI16 FTSVC_CLOSE_LISTING = 13;
inline constexpr RTS_UI16 FTSVC_DELETE_FILE = 14;
inline constexpr RTS_UI16 FTSVC_RENAME_FILE = 15;
inline constexpr RTS_UI16 FTSVC_CREATE_DIRECTORY = 16;
inline constexpr RTS_UI16 FTSVC_DELETE_DIRECTORY = 17;
inline constexpr RTS_UI16 FTSVC_RENAME_DIRECTORY = 18;
inline constexpr RTS_UI16 FTSVC_CLIENT_DATA = 20;

// Tags. "u16" tags start their content at offset 2 modulo 4.
inline constexpr RTS_UI32 FTTAG_FILE_NAME = 1;        // NUL-terminated name
inline constexpr RTS_UI32 FTTAG_INFO = 2;             // FileTransferInfo
inline constexpr RTS_UI32 FTTAG_HANDLE = 3;           // u32 transfer handle in a start reply
inline constexpr RTS_UI32 FTTAG_CLIENT_LENGTH = 4;    // u32 length of the client data
inline constexpr RTS_UI32 FTTAG_DATA = 5;             // download: u32 handle + data; upload: a block;
                                                      // u16 result of download data
inline constexpr RTS_UI32 FTTAG_DATA_COUNT = 6;       // u32 number of data bytes
inline constexpr RTS_UI32 FTTAG_LAST_DATA = 7;        // upload: the last block; u32 handle of end and
                                                      // cancel; u16 result of end and cancel
inline constexpr RTS_UI32 FTTAG_RESULT = 8;           // u16 result
inline constexpr RTS_UI32 FTTAG_SIGNATURE = 9;        // u32 signature
inline constexpr RTS_UI32 FTTAG_DIRECTORY = 11;       // NUL-terminated directory name
inline constexpr RTS_UI32 FTTAG_LISTING = 12;         // u32 listing handle of a request
inline constexpr RTS_UI32 FTTAG_CLIENT_DATA = 14;     // the client's bytes
inline constexpr RTS_UI32 FTTAG_ENTRY_NAME = 14;      // listing entry: the name
inline constexpr RTS_UI32 FTTAG_ENTRY_INFO = 15;      // listing entry: 5 x u32 of SysDirInfo
inline constexpr RTS_UI32 FTTAG_CRC_FLAG = 0x10;      // u32: 0 no CRC in the file info
inline constexpr RTS_UI32 FTTAG_ENTRY_FLAGS = 17;     // listing entry: u32 flags
inline constexpr RTS_UI32 FTTAG_LISTING_HANDLE = 0x1F;  // u32 listing handle of a reply
inline constexpr RTS_UI32 FTTAG_FILE_INFO_REPLY = 0x81;
inline constexpr RTS_UI32 FTTAG_START_REPLY = 0x84;
inline constexpr RTS_UI32 FTTAG_LISTING_REPLY = 0x8D;
inline constexpr RTS_UI32 FTTAG_LISTING_ENTRY = 0x90;

// Flags of a listing entry (tag 17).
inline constexpr RTS_UI32 FT_ENTRY_PLACEHOLDER = 0x1;        // a placeholder directory ("$visu$")
inline constexpr RTS_UI32 FT_ENTRY_PLACEHOLDER_BELOW = 0x2;  // ... whose path lies in the listed directory

// The invalid transfer handle; on the wire 0xFFFFFFFF.
inline constexpr RTS_UI32 FILETRANSFER_INVALID_ID = 0xFFFFFFFFu;

// --- transfer operations ------------------------------------------------------------------------
// Handles are the addresses of transfer records, RTS_INVALID_HANDLE invalid. Every operation
// checks that a handle names a running transfer before it touches it.
//
// Download: Start, Download for every block, then End (commit) or Cancel. The file of the name
// keeps its content until the end replaces it; without bResume a ".tmp" left by an earlier
// transfer is begun anew. ERR_PARAMETER, ERR_OPERATION_DENIED
// (disabled by another component), ERR_DUPLICATE (the name is being downloaded), ERR_NOT_SUPPORTED
// (hidden name), ERR_NO_MEMORY, ERR_NO_OBJECT (the ".tmp" cannot be opened).
RTS_HANDLE FileTransferStartDownload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel,
                                     RTS_UI32 bResume, RTS_RESULT* pResult);
// ERR_DISK_FULL when the block could not be written (the ".tmp" is deleted then).
RTS_RESULT FileTransferDownload(RTS_HANDLE hTransfer, const RTS_UI8* pData, RTS_UI32 ulSize);
// Checks size and CRC-32 (announced CRC 0: not checked) and puts the ".tmp" in place of the file
// with one rename. ERR_TRANSFER_SIZE_MISMATCH, ERR_TRANSFER_CRC_MISMATCH, or the file layer's
// error of the rename; on any failure the file keeps its content before and the ".tmp" is gone (a
// rename whose folder the disk does not confirm counts as done: the new file stands, said in the
// log). Always ends the transfer.
RTS_RESULT FileTransferEndDownload(RTS_HANDLE hTransfer);
// Upload: pInfo in: with bResume the CRC-32 and number of the bytes the client has; without it a
// Size of 0 asks for the file's size, which is written back.
RTS_HANDLE FileTransferStartUpload(const char* pszFile, FileTransferInfo* pInfo, RTS_UI32 ulChannel,
                                   RTS_UI32 bResume, RTS_RESULT* pResult);
// Reads up to *pulSize bytes; *pulSize becomes the number read.
RTS_RESULT FileTransferUpload(RTS_HANDLE hTransfer, RTS_UI8* pData, RTS_UI32* pulSize);
// pInfo receives the CRC-32 of the bytes sent and the file's size. Always ends the transfer.
RTS_RESULT FileTransferEndUpload(RTS_HANDLE hTransfer, FileTransferInfo* pInfo);
// Ends a transfer without its end processing: a download keeps its ".tmp" for a resume.
RTS_RESULT FileTransferClose(RTS_HANDLE hTransfer);
// Ends a transfer and deletes a download's ".tmp".
RTS_RESULT FileTransferCancel(RTS_HANDLE hTransfer);
// Cancels every transfer of the channel. Always ERR_OK.
RTS_RESULT FileTransferCancelAll(RTS_UI32 ulChannel);
// Size of a file and, with pCrcRequest, the CRC-32 of its first pCrcRequest->ulSize bytes (0 or
// beyond the end: the whole file); without it Crc 1.
RTS_RESULT FileTransferGetInfo(const char* pszFile, FileTransferInfo* pInfo, FileTransferInfo* pCrcRequest);
// Bytes still to move: size minus bytes moved (0 with ERR_PARAMETER for an invalid handle).
RTS_UI32 FileTransferToTransmit(RTS_HANDLE hTransfer, RTS_RESULT* pResult);
// Signatures are not kept: always ERR_NOT_IMPLEMENTED.
RTS_RESULT FileTransferSafeSignature(const char* pszFile, RTS_UI32 ulSignature);
RTS_RESULT FileTransferGetSafedSignature(const char* pszFile, RTS_UI32* pulSignature);

// The service handler of SRVGROUP_FILE.
RTS_RESULT FileTransferServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request,
                                      DataUnit reply);

extern "C" RTS_RESULT RarUvezIzezoruz__Entry(ComponentEntryRecord* pRecord);
