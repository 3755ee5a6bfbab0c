// The service group's handler: the frame of every request, the common checks, and the services
// that move files and ask about them (1 to 11 and 20). The directory services are in
// RarUvezIzezoruzDirs.cpp.
#include "RarUvezIzezoruzInternal.h"

#include "CMItf.h"
#include "CmpChannelServerItf.h"
#include "CmpLogItf.h"
#include "CmpSrvItf.h"
#include "SysFileItf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ft {

namespace {

// The low byte comes first whatever the host's byte order: the bytes 0x34 0x12 give 0x1234. The
// caller must have two bytes at p.
RTS_UI16 Le16(const RTS_UI8* p) { return static_cast<RTS_UI16>(p[0] | p[1] << 8); }

// A u32 of a tag that may hold fewer than 4 bytes: the bytes it has.
RTS_UI32 ShortU32(const TagView& tag) {
    // Zeroed because a short tag fills only its first bytes: one that holds 05 01 reads as
    // 0x00000105, which is 261. Bytes past the fourth are ignored.
    RTS_UI8 bytes[4] = {};
    memcpy(bytes, tag.pData, std::min<RTS_UI32>(tag.ulSize, 4));
    return Le32(bytes);
}

// The name and transfer info of the start and info services.
struct NameRequest {
    // The has... flags tell a tag that was absent, or too short to use, from one whose value is
    // zero. The services decide by them what to refuse and what to leave out of the reply.
    bool hasName = false;
    std::string rawName;  // as the client sent it
    bool hasInfo = false;
    FileTransferInfo info{};
    bool hasCrcFlag = false;
    RTS_UI32 crcFlag = 1;
    bool hasSignature = false;
    RTS_UI32 signature = 0;
};

// Collects the tags in whatever order they come; ids it does not know are passed over. When a tag
// is repeated, the later one decides. The result is the tag walk's own, so a malformed request is
// told apart from a well-formed one that lacks a tag.
RTS_RESULT ReadNameRequest(const Request& r, NameRequest* p) {
    return ForEachTag(r, [p](const TagView& tag) {
        switch (tag.id) {
            case FTTAG_FILE_NAME: p->hasName = TagText(tag, &p->rawName); break;
            case FTTAG_INFO:
                // One tag serves two readings. TagInfo needs 8 bytes, CRC and size, while a
                // signature is just the first 4. A tag of 4 bytes therefore gives hasSignature
                // without hasInfo, and one of 8 bytes gives both.
                p->hasInfo = TagInfo(tag, &p->info);
                p->hasSignature = tag.ulSize >= 4;
                if (p->hasSignature) p->signature = Le32(tag.pData);
                break;
            case FTTAG_CRC_FLAG:
                p->hasCrcFlag = true;
                p->crcFlag = ShortU32(tag);
                break;
            default: break;
        }
    });
}

// The name in its normal form; false (and ERR_PARAMETER) when there is none or it is refused.
bool Normalised(const NameRequest& p, std::string* pName) {
    // NormaliseName accepts names that reduce to nothing, such as "." or "a/..", and returns an
    // empty string for them; the last test refuses these, since they name no file. The name "/"
    // stays "/" and passes.
    return p.hasName && NormaliseName(p.rawName.c_str(), pName) == ERR_OK && !pName->empty();
}

// The reply of the start services: 0x84 {[2 info], [1 name], 3 handle, 8 result}.
void WriteStartReply(Request& r, const NameRequest& p, const FileTransferInfo* pInfo, RTS_UI32 ulId,
                     RTS_RESULT result) {
    // The name goes back as the client sent it, not in its normal form. The handle tag is written
    // after a failure too and then holds FILETRANSFER_INVALID_ID, so the result tag is what tells
    // success.
    BTagWriterStartTag(&r.writer, FTTAG_START_REPLY, BTAG_ALIGN_4_0, 0);
    if (pInfo != nullptr) WriteInfoTag(r, FTTAG_INFO, *pInfo);
    if (p.hasName) WriteTextTag(r, FTTAG_FILE_NAME, p.rawName, true);
    WriteU32Tag(r, FTTAG_HANDLE, ulId);
    WriteU16Tag(r, FTTAG_RESULT, result);
    BTagWriterEndTag(&r.writer, FTTAG_START_REPLY);
}

// Failures leave by two ways, here and in the other services. A request whose tags cannot be read
// returns an error code, and RunRequest then drops the reply. A refusal of the name or the file is
// written as a result tag, and the service itself returns ERR_OK.
RTS_RESULT ServiceFileInfo(Request& r) {
    NameRequest p;
    if (ReadNameRequest(r, &p) != ERR_OK) return ERR_PARAMETER;
    std::string name;
    RTS_RESULT result = ERR_OK;
    FileTransferInfo info{};
    if (!Normalised(p, &name)) {
        result = ERR_PARAMETER;
    } else {
        // AccessGranted has already restarted the reply and put the access error into it where it
        // can. Returning ERR_OK sends that reply as it stands; a tag written after this would be
        // added to it.
        if (!AccessGranted(r, RightsPath(name), FILETRANSFER_RIGHT_VIEW)) return ERR_OK;
        result = OnlineChecks(name, true);
        if (result == ERR_OK && SysFileIsInvisible(name.c_str()) == 0) result = ERR_NOT_SUPPORTED;
    }
    if (result == ERR_OK) {
        FileTransferInfo wholeFile{};
        FileTransferInfo* pCrcRequest = nullptr;
        // Chooses what the CRC covers. For a file of 1000 bytes, an info tag with size 400 asks
        // for the first 400; one with size 0 or 2000 is passed on as count 0, like wholeFile. A
        // CRC flag other than 1 without an info tag leaves the pointer null, and
        // FileTransferGetInfo then reports FILETRANSFER_CRC_NOT_COMPUTED without reading the file.
        if (p.hasInfo) pCrcRequest = &p.info;
        else if (!p.hasCrcFlag || p.crcFlag == 1) pCrcRequest = &wholeFile;
        result = FileTransferGetInfo(name.c_str(), &info, pCrcRequest);
        if (result != ERR_OK) {
            // An interrupted download shows as its temporary file.
            char temporary[FILETRANSFER_MAX_NAME + 1];
            DerivedName(name.c_str(), FILETRANSFER_TMP_SUFFIX, temporary);
            // The blacklist was already asked about the name itself in OnlineChecks, so it is left
            // out for the derived name. When this check refuses, result keeps the error of the
            // first lookup, and the client hears about the file it asked for.
            if (TemporaryChecks(temporary, false, SYSFILE_CLIENT_READ) == ERR_OK) {
                result = FileTransferGetInfo(temporary, &info, pCrcRequest);
            }
        }
    }
    BTagWriterStartTag(&r.writer, FTTAG_FILE_INFO_REPLY, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) {
        WriteInfoTag(r, FTTAG_INFO, info);
        WriteTextTag(r, FTTAG_FILE_NAME, p.rawName, true);
    } else {
        WriteU16Tag(r, FTTAG_RESULT, result);
    }
    BTagWriterEndTag(&r.writer, FTTAG_FILE_INFO_REPLY);
    return ERR_OK;
}

// Services 2, 3 (download) and 5, 6 (upload).
RTS_RESULT ServiceStart(Request& r, bool bDownload, bool bResume) {
    // The directions are seen from the client: a download writes a file here, an upload reads one.
    // Both pass the same steps in the same order: name, user rights, file checks, then the start
    // itself.
    NameRequest p;
    if (ReadNameRequest(r, &p) != ERR_OK) return ERR_PARAMETER;
    std::string name;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hTransfer = RTS_INVALID_HANDLE;
    if (!Normalised(p, &name)) {
        result = ERR_PARAMETER;
    } else {
        // A download may replace an existing file or create a new one, so it needs both rights. An
        // upload leaves the file as it is and needs the right to view it.
        const RTS_UI32 rights =
            bDownload ? FILETRANSFER_RIGHT_MODIFY | FILETRANSFER_RIGHT_CREATE_DELETE : FILETRANSFER_RIGHT_VIEW;
        if (!AccessGranted(r, RightsPath(name), rights)) return ERR_OK;
        result = OnlineChecks(name, true, bDownload ? SYSFILE_CLIENT_WRITE : SYSFILE_CLIENT_READ);
        if (result == ERR_OK && bDownload) {
            // The data go through the ".tmp" first: it must not lead anywhere else either.
            char temporary[FILETRANSFER_MAX_NAME + 1];
            DerivedName(name.c_str(), FILETRANSFER_TMP_SUFFIX, temporary);
            result = TemporaryChecks(temporary, true, SYSFILE_CLIENT_WRITE);
        }
    }
    RTS_UI32 id = FILETRANSFER_INVALID_ID;
    if (result == ERR_OK) {
        // Both start functions refuse a null info with ERR_PARAMETER, so a start request without a
        // full info tag fails there. They work on p.info itself: a fresh upload sent with size 0
        // for a file of 1000 bytes has 1000 put into it, and the reply below carries that back.
        FileTransferInfo* pInfo = p.hasInfo ? &p.info : nullptr;
        // Passing this also makes the start check, under the transfer lock, that the channel is
        // still there. The id is copied into it under the same lock.
        Served served{FILETRANSFER_INVALID_ID};
        hTransfer = bDownload ? StartDownload(name.c_str(), pInfo, r.ulChannel, bResume, &served, &result)
                              : StartUpload(name.c_str(), pInfo, r.ulChannel, bResume, &served, &result);
        // The handle is not looked at again: the channel's close may have ended the transfer
        // since, and its block may be another's now.
        if (hTransfer != RTS_INVALID_HANDLE) id = served.ulId;
        // Only the start itself asks the other components; its refusal is the notification.
        if (result == ERR_OPERATION_DENIED) WriteUserNotification(r);
    }
    WriteStartReply(r, p, p.hasInfo ? &p.info : nullptr, id, result);
    return ERR_OK;
}

// The data tag holds the 4-byte transfer id followed by the file's bytes, and the count tag says
// how many of those bytes belong to the file. The bytes are appended in the order the requests
// arrive; no offset is sent.
RTS_RESULT ServiceDownloadData(Request& r) {
    const TagView* pData = nullptr;
    TagView data{}, count{};
    bool hasCount = false;
    RTS_RESULT result = ForEachTag(r, [&](const TagView& tag) {
        if (tag.id == FTTAG_DATA) {
            data = tag;
            pData = &data;
        } else if (tag.id == FTTAG_DATA_COUNT) {
            count = tag;
            hasCount = true;
        }
    });
    if (result != ERR_OK) return ERR_PARAMETER;
    // Without a count tag nothing is announced, and FileTransferDownload accepts a count of 0
    // without writing.
    const RTS_UI32 announced = hasCount ? ShortU32(count) : 0;
    // The order of the tests matters. The size must be known to reach 4 before the id is read and
    // before 4 is subtracted, as the unsigned difference would otherwise wrap to a huge limit. A
    // tag of 104 bytes may announce up to 100; with 98 announced, the last 2 bytes are ignored.
    if (pData == nullptr || data.ulSize < 4 || Le32(data.pData) == FILETRANSFER_INVALID_ID ||
        announced > data.ulSize - 4) {
        result = ERR_PARAMETER;
    } else {
        // Held from the search until the block is written. FindTransfer takes no lock of its own,
        // and a close of the channel in between would free the record.
        TransferLock lock;
        // The id must belong to the requesting channel: an id known from another channel finds
        // nothing.
        TransferRecord* rec = FindTransfer(Le32(data.pData), r.ulChannel);
        result = rec != nullptr ? FileTransferDownload(rec, data.pData + 4, announced) : ERR_PARAMETER;
    }
    WriteU16Tag(r, FTTAG_DATA, result);
    return ERR_OK;
}

// Each request fetches the next block. The data tag of the request holds the transfer id and the
// client's status, 4 bytes each; the reply holds the count, the block and, after a failure, a
// result.
RTS_RESULT ServiceUploadData(Request& r) {
    TagView handle{};
    bool hasHandle = false;
    if (ForEachTag(r, [&](const TagView& tag) {
            if (tag.id == FTTAG_DATA) {
                handle = tag;
                hasHandle = true;
            }
        }) != ERR_OK) {
        return ERR_PARAMETER;
    }
    TransferLock lock;
    TransferRecord* rec = hasHandle && handle.ulSize >= 8 ? FindTransfer(Le32(handle.pData), r.ulChannel) : nullptr;
    // The direction is tested here because FileTransferToTransmit does not look at it and would
    // give a remainder for a download as well.
    if (rec == nullptr || rec->ulDirection != kDirectionUpload) {
        WriteU16Tag(r, FTTAG_RESULT, ERR_PARAMETER);
        return ERR_OK;
    }
    const RTS_UI32 status = Le32(handle.pData + 4);
    if (status != 0) {
        // The client reports a failure of its own: the transfer stays as it is.
        WriteU16Tag(r, FTTAG_RESULT, static_cast<RTS_RESULT>(status));
        return ERR_OK;
    }
    // The count tag stands before the data, yet the count is known only after the read. Its 4
    // bytes are reserved now and filled through this pointer at the end.
    RTS_UI8* pCount = nullptr;
    BTagWriterStartTag(&r.writer, FTTAG_DATA_COUNT, BTAG_ALIGN_4_0, 0);
    BTagWriterAppendRaw(&r.writer, &pCount, 4);
    BTagWriterEndTag(&r.writer, FTTAG_DATA_COUNT);
    RTS_RESULT result = ERR_OK;
    // The data tag: up to 6 header bytes that put the content at offset 2, the content, and fill
    // bytes to the next multiple of 4 (none when the content fills the reply).
    const RTS_UI32 room = BTagWriterGetAvailableBuffer(&r.writer) & ~3u;
    const RTS_UI32 toTransmit = FileTransferToTransmit(rec, nullptr);
    // With 1003 bytes available, room is 1000 and n at most 994: 6 header bytes and 994 of content
    // make 1000, so no fill bytes are needed. At 6 or less the subtraction would give nothing or
    // wrap, so n is 0.
    RTS_UI32 n = room > 6 ? std::min(room - 6, toTransmit) : 0;
    std::vector<RTS_UI8> block(n);
    // An empty block is right when nothing is left to send, as for an empty file. With data left
    // it means the reply has no room, which the client must be able to tell from the end.
    if (n == 0 && toTransmit > 0) result = ERR_BUFFERSIZE;
    // Taken before the read, because FileTransferUpload advances ulTransferred.
    const RTS_UI32 before = rec->ulTransferred;
    // n goes in as the number wanted and comes back as the number read. After a short read the
    // next request goes on from where this one stopped.
    if (n > 0) result = FileTransferUpload(rec, block.data(), &n);
    // The last block is marked by its tag id. With a size of 2500, 2000 sent before and 500 read
    // now, the sum reaches the size and the tag is FTTAG_LAST_DATA. An empty file gets it at once,
    // as 0 + 0 equals 0.
    const RTS_UI32 tagId = before + n == rec->ulSize ? FTTAG_LAST_DATA : FTTAG_DATA;
    BTagWriterStartTag(&r.writer, tagId, BTAG_ALIGN_4_2, 0);
    if (n > 0) BTagWriterAppendBlob(&r.writer, block.data(), n);
    // The fill bytes are inside the tag but not in n, so the client must take the block's length
    // from the count tag.
    BTagWriterAppendFillBytes(&r.writer, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(&r.writer, tagId);
    if (pCount != nullptr) PutLe32(pCount, n);
    if (result != ERR_OK) WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

// Services 8 (end) and 9 (cancel).
RTS_RESULT ServiceEndTransfer(Request& r, bool bCancel) {
    // The transfer id comes in FTTAG_LAST_DATA here, not in FTTAG_DATA as in the data services.
    TagView handle{};
    bool hasHandle = false;
    bool hasInfo = false;
    if (ForEachTag(r, [&](const TagView& tag) {
            if (tag.id == FTTAG_LAST_DATA) {
                handle = tag;
                hasHandle = true;
            } else if (tag.id == FTTAG_INFO) {
                hasInfo = true;
            }
        }) != ERR_OK) {
        return ERR_PARAMETER;
    }
    // The search and the end must be one step under the lock, as in ServiceDownloadData. Each of
    // the three calls below closes the transfer, so rec must not be used after them.
    TransferLock lock;
    TransferRecord* rec = hasHandle && handle.ulSize >= 4 ? FindTransfer(Le32(handle.pData), r.ulChannel) : nullptr;
    RTS_RESULT result = ERR_PARAMETER;
    // Cancel is tested first because it applies to both directions. For a download it also deletes
    // the temporary file, so nothing is left to resume.
    if (rec != nullptr && bCancel) {
        result = FileTransferCancel(rec);
    } else if (rec != nullptr && rec->ulDirection == kDirectionDownload) {
        // This is where the received data become the file: size and CRC are compared with those
        // given at the start, then the temporary file is renamed over the target. A mismatch comes
        // back as the result and the old file stays.
        result = FileTransferEndDownload(rec);
    } else if (rec != nullptr) {
        FileTransferInfo info{};
        result = FileTransferEndUpload(rec, &info);
        // The content of the client's info tag is not read; its presence alone asks for the CRC
        // and size of the upload.
        if (hasInfo) WriteInfoTag(r, FTTAG_INFO, info);
    }
    WriteU16Tag(r, FTTAG_LAST_DATA, result);
    return ERR_OK;
}

// Services 10 and 11: signatures are not kept.
RTS_RESULT ServiceSignature(Request& r, bool bSave) {
    NameRequest p;
    if (ReadNameRequest(r, &p) != ERR_OK) return ERR_PARAMETER;
    std::string name;
    // A missing or refused name gives ERR_FAILED here, where the other services of this group
    // answer ERR_PARAMETER.
    RTS_RESULT result = Normalised(p, &name) ? OnlineChecks(name, true) : ERR_FAILED;
    RTS_UI32 signature = 0;
    if (result == ERR_OK) {
        if (!bSave) result = FileTransferGetSafedSignature(name.c_str(), &signature);
        else result = p.hasSignature ? FileTransferSafeSignature(name.c_str(), p.signature) : ERR_FAILED;
    }
    // A signature that was read replaces the result tag; in the other cases the reply is the
    // result. As FileTransferGetSafedSignature returns ERR_NOT_IMPLEMENTED, a query is answered
    // with a result.
    if (!bSave && result == ERR_OK) WriteU32Tag(r, FTTAG_SIGNATURE, signature);
    else WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

// Hands the client's bytes to whoever listens to the event. The reply says whether the request was
// well formed, not whether somebody took the data: without an event the result is still ERR_OK.
RTS_RESULT ServiceClientData(Request& r) {
    TagView data{};
    bool hasData = false;
    bool hasLength = false;
    RTS_UI32 length = 0;
    if (ForEachTag(r, [&](const TagView& tag) {
            if (tag.id == FTTAG_CLIENT_DATA) {
                data = tag;
                hasData = true;
            } else if (tag.id == FTTAG_CLIENT_LENGTH) {
                hasLength = true;
                length = ShortU32(tag);
            }
        }) != ERR_OK) {
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_PARAMETER;
    // The length never reaches past the bytes the client sent.
    if (hasData && hasLength && data.ulSize > 0 && length >= 1 && length <= FILETRANSFER_MAX_CLIENT_DATA &&
        length <= data.ulSize) {
        // The parameter points straight at the bytes in the request; no copy is made here.
        FileTransferClientDataParam param{data.pData, static_cast<RTS_UI16>(length)};
        // Loaded once, so that the handle tested is also the handle posted to, even if another
        // thread changes the field between the two.
        const RTS_HANDLE hEvent = S().hClientDataEvent.load();
        if (hEvent != RTS_INVALID_HANDLE) {
            EventPost2(hEvent, FILETRANSFER_EVTPARAMID_CLIENT_DATA, FILETRANSFER_EVTVERSION_CLIENT_DATA, &param);
        }
        result = ERR_OK;
    }
    WriteU16Tag(r, FTTAG_RESULT, result);
    return ERR_OK;
}

// ERR_OK from a service means that the reply in r.writer is to be sent, even when it reports a
// failure. Any other code, such as the one for an unknown service, discards what was written. For
// ServiceStart the first flag is the direction and the second asks to resume.
RTS_RESULT Dispatch(Request& r) {
    switch (r.usServiceId) {
        case FTSVC_FILE_INFO: return ServiceFileInfo(r);
        case FTSVC_START_DOWNLOAD: return ServiceStart(r, true, false);
        case FTSVC_RESUME_DOWNLOAD: return ServiceStart(r, true, true);
        case FTSVC_DOWNLOAD_DATA: return ServiceDownloadData(r);
        case FTSVC_START_UPLOAD: return ServiceStart(r, false, false);
        case FTSVC_RESUME_UPLOAD: return ServiceStart(r, false, true);
        case FTSVC_UPLOAD_DATA: return ServiceUploadData(r);
        case FTSVC_END_TRANSFER: return ServiceEndTransfer(r, false);
        case FTSVC_CANCEL_TRANSFER: return ServiceEndTransfer(r, true);
        case FTSVC_SAVE_SIGNATURE: return ServiceSignature(r, true);
        case FTSVC_GET_SIGNATURE: return ServiceSignature(r, false);
        case FTSVC_LIST_DIRECTORY: return ServiceListDirectory(r);
        case FTSVC_CLOSE_LISTING: return ServiceCloseListing(r);
        case FTSVC_DELETE_FILE: return ServiceDeleteFile(r);
        case FTSVC_RENAME_FILE: return ServiceRenameFile(r);
        case FTSVC_CREATE_DIRECTORY: return ServiceCreateDirectory(r);
        case FTSVC_DELETE_DIRECTORY: return ServiceDeleteDirectory(r);
        case FTSVC_RENAME_DIRECTORY: return ServiceRenameDirectory(r);
        case FTSVC_CLIENT_DATA: return ServiceClientData(r);
        default: return ERR_SERVICE_NOT_SUPPORTED;
    }
}

}  // namespace

// --- tags -----------------------------------------------------------------------------------------

RTS_RESULT ReadNextTag(BTagReader* pReader, TagView* pTag, bool* pEnd) {
    // Gives the next data tag on the top level and leaves the reader there, so repeated calls walk
    // the request. *pEnd is set at the end but not cleared here: the caller must start with false
    // and test it before using *pTag.
    for (;;) {
        RTS_I32 outcome = BTAG_READ_ERROR;
        RTS_RESULT result = BTagReaderMoveNext(pReader, &outcome);
        if (result != ERR_OK) return result;
        if (outcome == BTAG_READ_END) {
            *pEnd = true;
            return ERR_OK;
        }
        // Leaving the tag just read.
        if (outcome == BTAG_READ_LEFT) continue;
        // Neither entered, left nor ended: the content is not a valid sequence of tags, and the
        // request is refused as a whole.
        if (outcome != BTAG_READ_ENTERED) return ERR_PARAMETER;
        RTS_UI32 isData = 0;
        BTagReaderGetTagId(pReader, &pTag->id);
        BTagReaderIsDataTag(pReader, &isData);
        if (isData == 0) {
            // Only top-level tags count: a parent is stepped over with all it holds.
            result = BTagReaderSkipContent(pReader);
            if (result != ERR_OK) return result;
            continue;
        }
        result = BTagReaderGetContent(pReader, &pTag->pData, &pTag->ulSize);
        if (result != ERR_OK) return result;
        // Keeps pointer and size consistent. The services test just ulSize before they read, so a
        // size without data would lead them to a null pointer.
        if (pTag->pData == nullptr) pTag->ulSize = 0;
        return ERR_OK;
    }
}

// The text ends at its first zero byte or at the end of the tag, so a tag without a terminator is
// not read past. An empty tag counts as present with an empty text; Normalised refuses it later.
bool TagText(const TagView& tag, std::string* pText) {
    if (tag.pData == nullptr) {
        pText->clear();
        return true;
    }
    const char* text = reinterpret_cast<const char*>(tag.pData);
    *pText = std::string(text, strnlen(text, tag.ulSize));
    return true;
}

// The CRC comes first, then the size, in the layout WriteInfoTag writes. A short tag leaves *pInfo
// untouched.
bool TagInfo(const TagView& tag, FileTransferInfo* pInfo) {
    if (tag.ulSize < 8) return false;
    pInfo->ulCrc = Le32(tag.pData);
    pInfo->ulSize = Le32(tag.pData + 4);
    return true;
}

// Sends the low 16 bits, low byte first: 0x0102 goes out as 02 01. With the content at offset 2,
// its two bytes end on a multiple of 4.
void WriteU16Tag(Request& r, RTS_UI32 ulTagId, RTS_RESULT value) {
    const RTS_UI8 bytes[2] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8)};
    BTagWriteSingleTag(&r.writer, ulTagId, BTAG_ALIGN_4_2, 0, bytes, sizeof(bytes));
}

void WriteU32Tag(Request& r, RTS_UI32 ulTagId, RTS_UI32 value) {
    RTS_UI8 bytes[4];
    PutLe32(bytes, value);
    BTagWriteSingleTag(&r.writer, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

void WriteInfoTag(Request& r, RTS_UI32 ulTagId, const FileTransferInfo& info) {
    RTS_UI8 bytes[8];
    PutLe32(bytes, info.ulCrc);
    PutLe32(bytes + 4, info.ulSize);
    BTagWriteSingleTag(&r.writer, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

// The terminating zero is part of the tag, hence the 1 added to the size: "abc" takes 4 bytes.
void WriteTextTag(Request& r, RTS_UI32 ulTagId, const std::string& text, bool offset2) {
    BTagWriteSingleTag(&r.writer, ulTagId, offset2 ? BTAG_ALIGN_4_2 : BTAG_ALIGN_4_0, 1, text.c_str(),
                       static_cast<RTS_UI32>(text.size() + 1));
}

// --- checks ------------------------------------------------------------------------------------------

void WriteUserNotification(Request& r) {
    // The call gets a copy, so that whatever it does to the unit leaves r.reply as it was;
    // AccessGranted restarts the writer from that.
    DataUnit reply = r.reply;
    SrvGetUserNotificationService(&r.writer, &reply);
}

// ERR_OK from the query means that the operation is disabled, so the sense is turned round here.
// The id is 0 when the query names no component.
bool OperationDisabled(RTS_UI32 ulOperation, RTS_UI32* pDenyingCmpId) {
    RTS_UI32 denying = 0;
    const bool disabled = CMIsOperationDisabled(CMPID_RarUvezIzezoruz, ulOperation, &denying) == ERR_OK;
    if (pDenyingCmpId != nullptr) *pDenyingCmpId = denying;
    return disabled;
}

// The parameter is a reference to an array of 33, which fixes the room at compile time: 32
// characters and the terminator. An unknown component gives an empty name.
void DenyingName(RTS_UI32 ulCmpId, char (&name)[33]) {
    memset(name, 0, sizeof(name));
    if (CMGetCmpName(ulCmpId, name, 32) != ERR_OK) name[0] = '\0';
    name[32] = '\0';
}

// pszFormat must hold exactly one %s, for the component's name. The finished text is logged
// through "%s", so a percent sign in that name is not read as a format again. Text beyond 159
// characters is cut.
void RefuseDisabled(Request& r, RTS_I32 iInfoId, RTS_UI32 ulDenyingCmpId, const char* pszFormat) {
    char name[33];
    DenyingName(ulDenyingCmpId, name);
    char text[160];
    snprintf(text, sizeof(text), pszFormat, name);
    LogAdd(STD_LOGGER, CMPID_RarUvezIzezoruz, LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, iInfoId, "%s", text);
    WriteUserNotification(r);
}

bool AccessGranted(Request& r, const std::string& rightsPath, RTS_UI32 ulRights) {
    const Imports& imp = Imp();
    // Without a user manager nothing restricts the session.
    if (imp.userHasAccessRights == nullptr) return true;
    // Only a granted check lets the request go on: an unknown session is refused like any other.
    const RTS_RESULT result = imp.userHasAccessRights(rightsPath.c_str(), r.ulSessionId, ulRights);
    if (result == ERR_OK) return true;
    // Starts the reply afresh, so the access error is not mixed with tags written before. The
    // caller must return ERR_OK after a refusal, or RunRequest would drop this reply.
    BTagWriterInit(&r.writer, r.reply.pData, r.reply.ulCount);
    if (imp.userAddOnlineAccessError != nullptr) {
        imp.userAddOnlineAccessError(&r.writer, result, rightsPath.c_str(), ulRights, r.ulSessionId);
    }
    return false;
}

namespace {

// The channel whose request this thread serves: a refusal names the client it refuses.
thread_local RTS_UI32 t_requestChannel = 0;

// Sets the thread's channel for one request and puts the former value back on leaving, also by an
// early return, so nested use restores the outer channel. A copy would restore it a second time,
// hence no copying.
struct ServingChannel {
    explicit ServingChannel(RTS_UI32 ulChannel) : previous(t_requestChannel) { t_requestChannel = ulChannel; }
    ~ServingChannel() { t_requestChannel = previous; }
    ServingChannel(const ServingChannel&) = delete;
    ServingChannel& operator=(const ServingChannel&) = delete;
    RTS_UI32 previous;
};

RTS_RESULT Denied(const std::string& name) {
    char peer[64] = {};
    // When the peer has no text, the log names the channel instead, for example "channel 7".
    if (NetServerGetPeerText(t_requestChannel, peer, sizeof(peer)) != ERR_OK || peer[0] == '\0') {
        snprintf(peer, sizeof(peer), "channel %u", static_cast<unsigned>(t_requestChannel));
    }
    // A client that asks for names again and again leaves a line now and then. The address
    // comes first, so that a long name cuts only the name.
    LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), CMPID_RarUvezIzezoruz, LOG_WARNING,
                    ERR_OPERATION_DENIED, 9, "File access denied to <address>%s</address>: <file>%s</file>", peer,
                    name.c_str());
    // Returned from here so that a check can log and refuse in one statement.
    return ERR_OPERATION_DENIED;
}

// The two queries read in opposite senses: ERR_OK from SysFileClientMay allows the name, while 0
// from SysFileIsBlacklisted means that it is on the list.
RTS_RESULT NameChecks(const std::string& name, bool bBlacklist, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds) {
    if (SysFileClientMay(name.c_str(), ulIntent | SYSFILE_CLIENT_ONLINE, ulOwnKinds) != ERR_OK ||
        (bBlacklist && SysFileIsBlacklisted(name.c_str()) == 0)) {
        return Denied(name);
    }
    return ERR_OK;
}

}  // namespace

RTS_RESULT OnlineChecks(const std::string& name, bool bBlacklist, RTS_UI32 ulIntent) {
    // Clients read all but the secrets, and write, rename and delete what they move.
    const bool read = (ulIntent & ~SYSFILE_CLIENT_DIRECTORY) == SYSFILE_CLIENT_READ;
    // The directory bit was masked out above, so reading a directory counts as reading. An intent
    // with any further bit gets the narrower choice meant for moving files, SYSFILE_OWN_TRANSFER.
    return NameChecks(name, bBlacklist, ulIntent, read ? SYSFILE_OWN_READABLE : SYSFILE_OWN_TRANSFER);
}

RTS_RESULT OnlineRenameChecks(const std::string& from, const std::string& to, RTS_UI32 ulFlags) {
    // The blacklist is asked about each end separately, so the log names the one that is on it.
    for (const std::string* name : {&from, &to}) {
        if (SysFileIsBlacklisted(name->c_str()) == 0) return Denied(*name);
    }
    // Both ends at once: a folder moves what it holds to the new name.
    if (SysFileClientMayRename(nullptr, from.c_str(), to.c_str(), ulFlags | SYSFILE_CLIENT_ONLINE,
                               SYSFILE_OWN_TRANSFER) != ERR_OK) {
        return Denied(from + " -> " + to);
    }
    return ERR_OK;
}

RTS_RESULT TemporaryChecks(const std::string& temporary, bool bBlacklist, RTS_UI32 ulIntent) {
    // Other than in OnlineChecks, the kinds of own files do not depend on the intent here. Callers
    // are expected to have checked the name it was derived from.
    return NameChecks(temporary, bBlacklist, ulIntent, SYSFILE_OWN_ALL);
}

// --- the frame -------------------------------------------------------------------------------------------

RTS_RESULT RunRequest(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply,
                      RTS_UI32* pulReplySize) {
    if (pHeader == nullptr || pulReplySize == nullptr || reply.pData == nullptr) return ERR_PARAMETER;
    const auto* header = reinterpret_cast<const RTS_UI8*>(pHeader);
    // The header is read byte by byte at fixed offsets: service id at 6, session at 8, content
    // size at 12. It must therefore hold at least 16 bytes.
    const RTS_UI32 contentSize = Le32(header + 12);
    // The size in the header is the client's claim and may not exceed what arrived: 40 claimed
    // with 32 received is refused. Received bytes beyond the claim are ignored. A request without
    // content may have a null pointer.
    if (contentSize > request.ulCount || (contentSize > 0 && request.pData == nullptr)) return ERR_PARAMETER;
    Request r{};
    r.ulChannel = ulChannelId;
    r.ulSessionId = Le32(header + 8);
    r.usServiceId = Le16(header + 6);
    r.pContent = request.pData;
    r.ulContentSize = contentSize;
    r.reply = reply;
    if (BTagWriterInit(&r.writer, reply.pData, reply.ulCount) != ERR_OK) return ERR_NO_BUFFER;
    // Must live until Dispatch has returned, since Denied takes the client's channel from it.
    const ServingChannel serving(ulChannelId);
    const RTS_RESULT result = Dispatch(r);
    // The caller's reply size stays unset on this path and on the one below, so it may be used
    // only after ERR_OK.
    if (result != ERR_OK) return result;
    RTS_UI32 size = 0;
    // A reply that did not fit is no reply: the service layer answers with the code.
    if (BTagWriterFinish(&r.writer, nullptr, &size) != ERR_OK) return ERR_NO_BUFFER;
    *pulReplySize = size;
    return ERR_OK;
}

}  // namespace ft

using namespace ft;

RTS_RESULT FileTransferServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request,
                                      DataUnit reply) {
    if (pHeader == nullptr) return ERR_PARAMETER;
    // In asynchronous mode the request is queued, and ERR_PENDING tells the service layer that no
    // reply was made in this call. If the queue does not take it, the request is served here at
    // once instead of being lost.
    if (S().asyncServices.load() != 0 && QueueRequest(ulChannelId, pHeader, request, reply) == ERR_OK) {
        return ERR_PENDING;
    }
    RTS_UI32 size = 0;
    const RTS_RESULT result = RunRequest(ulChannelId, pHeader, request, reply, &size);
    // ServerFinishRequest is called only for a finished reply; on an error the code alone goes
    // back.
    if (result != ERR_OK) return result;
    ServerFinishRequest(ulChannelId, reply.pData, size);
    return ERR_OK;
}
