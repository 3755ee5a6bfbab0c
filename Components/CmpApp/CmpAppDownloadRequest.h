// What the download service shares with the routines of its content tags: the request being
// served, and the walk over a tag's children.
//
// A download or online change arrives in one or more requests; the state that lasts from one
// request to the next lives in the application record (DownloadError, BootprojectError,
// DownloadSessionId) and in the download session record (sequence, running CRC, signer).
#pragma once

#include "CmpAppInternal.h"

namespace app {

// Top-level tags of a download request.
inline constexpr RTS_UI32 APP_DL_TAG_HEADER = 0;
inline constexpr RTS_UI32 APP_DL_TAG_SEQUENCE = 9;
inline constexpr RTS_UI32 APP_DL_TAG_AREA_LIST = 1;
inline constexpr RTS_UI32 APP_DL_TAG_AREA_CONTENT = 0x82;
inline constexpr RTS_UI32 APP_DL_TAG_EXTERNALS = 0x85;
inline constexpr RTS_UI32 APP_DL_TAG_CODE_INIT = 0x86;
inline constexpr RTS_UI32 APP_DL_TAG_APPLICATION_INFO = 0x87;
inline constexpr RTS_UI32 APP_DL_TAG_PROPERTY_ACCESSORS = 0x88;
inline constexpr RTS_UI32 APP_DL_TAG_CMODULE = 0xB0;
// The reply tag of the code initialisation.
inline constexpr RTS_UI32 APP_DL_REPLY_CODE_INIT = 6;
// A location: u16 area, u32 offset, 2 bytes after a 4-byte boundary.
inline constexpr RTS_UI32 APP_DL_LOCATION_SIZE = 6;

// One request of a download or online change while the service serves it.
struct DownloadRequest {
    AppServiceRequest* pRequest = nullptr;
    BTagWriter* pWriter = nullptr;
    // The request part read as tags (the whole content, or what a signature covers).
    RTS_UI8* pPart = nullptr;
    RTS_UI32 ulPartSize = 0;
    RTS_UI32 ulProtectionFlags = 0;  // APP_PROTECTION_* of this request
    bool bOnlineChange = false;
    // A download (no online change, no replay) that only writes its boot project: the running
    // application is left as it is.
    bool bStoreOnly = false;
    bool bCreate = false;  // the download writes a boot project
    // Known once the header passed its checks; held for the request (a failed download deletes
    // it, and what the request does afterwards still reads the record).
    ApplicationRecord* pApp = nullptr;
    RecordUse use;
    AppSession* pSession = nullptr;  // the download session record, once the header found it
    bool bHeaderSeen = false;
    bool bStop = false;              // no further tag of this request is read
    bool bAppDeleted = false;        // the failed download took its application
    // What a replayed request returns besides DownloadError: the refusal of its header.
    RTS_RESULT refusal = ERR_OK;

    bool Replay() const { return pRequest->bReplay != 0; }
    RTS_UI32 SessionId() const { return pRequest->pHeader->SessionId; }
};

// The first failure of the download wins: later ones leave DownloadError as it is.
void NoteDownloadError(ApplicationRecord* pApp, RTS_RESULT error);

// Calls fn(id, content, size) for each direct child of a tag's content, in order (a parent's
// content holds its own children); fn returns true to stop. False when the children do not
// read to the end of the content.
template <typename Fn>
bool ForEachChild(RTS_UI8* pContent, RTS_UI32 ulSize, Fn&& fn) {
    BTagReader reader;
    if (BTagReaderInit(&reader, pContent, ulSize) != ERR_OK) return false;
    RTS_I32 state = BTAG_READ_ERROR;
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK ||
            BTagReaderGetComplexContent(&reader, &content, &size) != ERR_OK) {
            return false;
        }
        if (fn(id, content, size)) return true;
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return false;
    }
    return state == BTAG_READ_END;
}

// A location's content: false when it holds fewer than its 6 bytes.
bool ReadLocation(const RTS_UI8* pContent, RTS_UI32 ulSize, AppLocationRef* pLocation);
RTS_UI16 ReadU16(const RTS_UI8* pContent);

// The content tags (CmpAppDownloadTags.cpp, CmpAppDownloadCodeInit.cpp, CmpAppCModules.cpp):
// each writes its reply tag and reports failures in DownloadError.
void ServeAreaList(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServeAreaContent(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServeExternals(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServeApplicationInfo(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServePropertyAccessors(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServeCodeInit(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);
void ServeCModule(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize);

}  // namespace app
