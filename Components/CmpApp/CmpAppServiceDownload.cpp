// The download and online-change services (5, 52 and 6): the frame of their requests. A
// download may come in several requests; each begins with its header (tag 0), which names the
// download session, and is answered tag by tag in one reply. The first request of a download
// exits the old program (or prepares the online change) and opens the boot project that the
// download writes; every request of it is recorded there as received. The boot-project replay
// at start-up runs the same routine with the replay flag: no rights, no recording.
//
// What lasts from one request of a download to the next lives in the application record
// (DownloadError, BootprojectError, DownloadSessionId) and in the download session record
// (sequence, running CRC, protection flags and signer of the first request): two downloads of
// different applications never share it, and a second session cannot join a running download.
#include "CmpAppDownloadRequest.h"

#include "CmpChecksumItf.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace app {

void NoteDownloadError(ApplicationRecord* pApp, RTS_RESULT error) {
    if (pApp != nullptr && error != ERR_OK && pApp->DownloadError == ERR_OK) pApp->DownloadError = error;
}

bool ReadLocation(const RTS_UI8* pContent, RTS_UI32 ulSize, AppLocationRef* pLocation) {
    if (pContent == nullptr || ulSize < APP_DL_LOCATION_SIZE) return false;
    RTS_UI32 offset = 0;
    ReadU32(pContent + 2, ulSize - 2, &offset);
    *pLocation = AppLocationRef{1, ReadU16(pContent), offset};
    return true;
}

RTS_UI16 ReadU16(const RTS_UI8* pContent) {
    return static_cast<RTS_UI16>(pContent[0] | static_cast<RTS_UI16>(pContent[1]) << 8);
}

}  // namespace app

using namespace app;

namespace {

constexpr RTS_UI32 kEventTagLowByte = 0x89;
// Header content: u32 application session, u16 flags, u16, CodeGuid, DataGuid.
constexpr RTS_UI32 kHeaderFlagsEnd = 6;
constexpr RTS_UI32 kHeaderGuidsEnd = 40;
constexpr RTS_UI16 kHeaderCreateValid = 0x2;
constexpr RTS_UI16 kHeaderCreate = 0x4;
constexpr RTS_SIZE kCmpNameSize = 33;

void CloseCertificate(RTS_HANDLE hCert) {
    if (hCert != RTS_INVALID_HANDLE && hCert != nullptr && Imp().x509CertClose != nullptr) Imp().x509CertClose(hCert);
}

// The reply ends with this tag; nothing else of the request is read.
void Refuse(DownloadRequest& d, RTS_UI32 ulTagId, RTS_RESULT result) {
    WriteU16Tag(d.pWriter, ulTagId, static_cast<RTS_UI16>(result));
    d.refusal = result;
    d.bStop = true;
}

// A refusal logged for the user: the reply is the user notification alone.
void RefuseWithNotification(DownloadRequest& d) {
    const Imports& imp = Imp();
    DataUnit reply = *d.pRequest->pReply;
    if (imp.srvGetUserNotification == nullptr || imp.srvGetUserNotification(d.pWriter, &reply) != ERR_OK) {
        RestartWriter(d.pWriter);
        WriteU16Tag(d.pWriter, APP_TAG_RESULT, ERR_OPERATION_DENIED);
    }
    d.refusal = ERR_OPERATION_DENIED;
    d.bStop = true;
}

// The session's download state against this request's protection: 0, 30 (another signer) or
// 58 (other protection flags). The request's signer is kept by the session or released.
RTS_RESULT TakeProtection(AppSession* pSession, const DownloadRequest& d, RTS_HANDLE hSigner) {
    const bool signedNow = (d.ulProtectionFlags & APP_PROTECTION_SIGNED) != 0;
    if (pSession->SequenceCounter == 0) {
        pSession->Crc = CRC32Init();
        pSession->ProtectionFlags = d.ulProtectionFlags;
        CloseCertificate(pSession->SignerCert);
        pSession->SignerCert = signedNow ? hSigner : RTS_INVALID_HANDLE;
        if (!signedNow) CloseCertificate(hSigner);
        return ERR_OK;
    }
    RTS_RESULT result = ERR_OK;
    if ((pSession->ProtectionFlags & APP_PROTECTION_SIGNED) != 0) {
        const bool same = pSession->SignerCert != RTS_INVALID_HANDLE && hSigner != RTS_INVALID_HANDLE &&
                          Imp().x509CertCompare != nullptr && Imp().x509CertCompare(pSession->SignerCert, hSigner);
        if (!same) result = ERR_SIGNATURE_MISMATCH;
    }
    CloseCertificate(hSigner);
    if (result == ERR_OK && d.ulProtectionFlags != pSession->ProtectionFlags) result = ERR_APP_DOWNLOAD_SEQUENCE;
    return result;
}

void PutLe(RTS_UI8* p, RTS_UI32 value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<RTS_UI8>(value >> (8 * i));
}

// The request as the boot project keeps it: its header (without the online session) and its
// content as received. A failed write fails the boot project, not the download.
void Record(DownloadRequest& d, RTS_UI32 ulContentSize) {
    const ServiceHeader& h = *d.pRequest->pHeader;
    RTS_UI8 header[SERVICE_HEADER_SIZE];
    PutLe(header + offsetof(ServiceHeader, ProtocolId), h.ProtocolId, 2);
    PutLe(header + offsetof(ServiceHeader, HeaderSize), SERVICE_HEADER_SIZE_FIELD, 2);
    PutLe(header + offsetof(ServiceHeader, ServiceGroup), h.ServiceGroup, 2);
    PutLe(header + offsetof(ServiceHeader, ServiceId), h.ServiceId, 2);
    PutLe(header + offsetof(ServiceHeader, SessionId), 0, 4);
    PutLe(header + offsetof(ServiceHeader, ContentSize), ulContentSize, 4);
    PutLe(header + offsetof(ServiceHeader, ServiceGroupHigh), h.ServiceGroupHigh, 2);
    PutLe(header + offsetof(ServiceHeader, Reserved), h.Reserved, 2);
    ApplicationRecord* pApp = d.pApp;
    RTS_RESULT result = AppBootprojectAppend(pApp, header, sizeof(header));
    if (result == ERR_OK) result = AppBootprojectAppend(pApp, d.pRequest->pData, ulContentSize);
    if (result != ERR_OK && pApp->BootprojectError == ERR_OK) pApp->BootprojectError = result;
}

// A boot project being written for a download (not by a creation from memory).
bool DownloadWritesBootproject(const ApplicationRecord* pApp) {
    return HasOpState(pApp, OS_STORE_BOOTPROJECT) && __atomic_load_n(&pApp->BootprojectCreationOwner, __ATOMIC_RELAXED) == 0;
}

// A download that only stores its boot project, begun and not ended: its file is open.
bool StoreOnlyDownloadRuns(const ApplicationRecord* pApp) {
    return HasOpState(pApp, OS_STORE_BOOTPROJECT_ONLY) && DownloadWritesBootproject(pApp) &&
           pApp->hBootprojectFile != RTS_INVALID_HANDLE && pApp->hBootprojectFile != nullptr;
}

// Marks the start of a download or online change that replaces the code for its whole length,
// however it ends. The breakpoint component refuses clients' breakpoints under the mark: one set
// after the exit or the preparation deleted the breakpoints, and before the operating state says
// that the download runs, would keep bytes the download replaces and put them back into the new
// code when it is deleted.
class StartingMark {
public:
    StartingMark(ApplicationRecord* pApp, bool bReplacesCode) : pApp_(bReplacesCode ? pApp : nullptr) {
        if (pApp_ != nullptr) __atomic_store_n(&pApp_->DownloadStarting, 1u, __ATOMIC_SEQ_CST);
    }
    ~StartingMark() {
        if (pApp_ != nullptr) __atomic_store_n(&pApp_->DownloadStarting, 0u, __ATOMIC_SEQ_CST);
    }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;

private:
    ApplicationRecord* pApp_;
};

// An exit that could not end every task's thread leaves the program loaded and those tasks
// listed: their threads may still run its code, and their descriptions lie in its areas. The
// download would give back or overwrite those areas under them, so it does not start; the
// application, its boot project and its retain data stay as they are.
bool RefuseOverRemainingTasks(DownloadRequest& d, RTS_RESULT exited) {
    Log(LOG_ERROR, exited, 0, "Download denied on <app>%s</app>: its tasks could not be ended", d.pApp->szName);
    Refuse(d, APP_TAG_NO_APPLICATION, exited);
    return false;
}

// The first request of a download or online change: the old program goes (or the change is
// prepared), the children go, the boot project is opened. False when the request goes on as
// one that cannot start (an application in exception), or is refused (an old program, or a
// child that the change ends, whose tasks could not be ended).
bool StartDownload(DownloadRequest& d, const RTS_UI8* pHeader, RTS_UI32 ulHeaderSize, RTS_UI32 ulContentSize) {
    ApplicationRecord* pApp = d.pApp;
    const StartingMark starting(pApp, !d.bStoreOnly);
    if (HasOpState(pApp, OS_EXCEPTION)) {
        if (d.bOnlineChange || d.Replay()) {
            pApp->DownloadError = ERR_FAILED;
            return false;
        }
        const RTS_RESULT exited = AppExitApplication(pApp, APP_STOP_REASON_EXCEPTION);
        if (exited != ERR_OK) return RefuseOverRemainingTasks(d, exited);
        // The old boot project stays until the new one is committed (or no new one comes).
        if (d.bCreate) {
            AppBootprojectSupersede(pApp);
        } else {
            AppDeleteBootproject(pApp);
        }
        AppResetOperatingState(pApp, OS_EXCEPTION);
    }
    // An online change replaces the code and data in place that the children it ends run on: one
    // whose tasks could not be ended refuses it before anything of the change is prepared. (A
    // download ends them in the exit of the loaded program.)
    if (d.bOnlineChange) {
        const RTS_RESULT children = AppExitChildApplications(pApp, APP_STOP_REASON_USER, 1, APP_TIMEOUT_DEFAULT);
        if (children != ERR_OK) return RefuseOverRemainingTasks(d, children);
    }
    pApp->DownloadError = ERR_OK;
    pApp->BootprojectError = ERR_OK;
    pApp->DownloadSessionId = d.pSession->AppSessionId;
    if (!d.bOnlineChange && HasOpState(pApp, OS_PROGRAM_LOADED)) {
        if (!d.bStoreOnly) {
            const RTS_GUID code = pApp->CodeGuid, data = pApp->DataGuid;
            const RTS_RESULT exited = AppExitApplication(pApp, APP_STOP_REASON_DELETE);
            if (exited != ERR_OK) return RefuseOverRemainingTasks(d, exited);
            if (!d.Replay()) TakeStoredRetainsAside(pApp, code, data);
        }
        if (d.bCreate) AppBootprojectSupersede(pApp);
    }
    if (HasOpState(pApp, OS_EXIT)) {
        AppResetOperatingState(pApp, OS_EXIT);
    } else {
        AppPrepareDownload(pApp, d.bOnlineChange ? 1 : 0, d.bCreate ? 1 : 0, 0);
    }
    if (!d.bStoreOnly) {
        const RTS_I32 skipMarked = d.bOnlineChange ? 1 : 0;
        AppExitChildApplications(pApp, APP_STOP_REASON_USER, skipMarked, APP_TIMEOUT_DEFAULT);
        if (!d.bOnlineChange) AppDeleteChildBootprojects(pApp);
        AppDeleteChildApplications(pApp, APP_STOP_REASON_NONE, skipMarked);
    }
    if (!d.bOnlineChange) {
        if (d.bStoreOnly) AppSetOperatingState(pApp, OS_STORE_BOOTPROJECT_ONLY);
        if (!d.Replay() && d.bCreate) {
            // Never recorded into a file that a creation from memory writes.
            EndCreationForDownload(pApp);
            if (pApp->hBootprojectFile == RTS_INVALID_HANDLE) {
                RTS_GUID code{}, data{};
                const bool guids = ulHeaderSize >= kHeaderGuidsEnd;
                if (guids) {
                    memcpy(&code, pHeader + 8, sizeof(code));
                    memcpy(&data, pHeader + 24, sizeof(data));
                }
                // The running application of a download that only stores keeps its GUIDs: they
                // go into the boot project alone.
                if (guids && !d.bStoreOnly) {
                    AppSetCodeGuid(pApp, &code);
                    AppSetDataGuid(pApp, &data);
                }
                RTS_RESULT result = AppBootprojectOpen(pApp, d.pSession->AppSessionId);
                if (result == ERR_OK && guids && d.bStoreOnly) result = AppBootprojectPatchGuids(pApp, &code, &data);
                if (result == ERR_OK) {
                    result = AppBootprojectWriteCreateRecord(pApp, pApp->hBootprojectFile);
                    if (result != ERR_OK) AppBootprojectClose(pApp, 1);
                }
                if (result != ERR_OK) pApp->BootprojectError = result;
            }
            Record(d, ulContentSize);
        }
    }
    AppSetOperatingState(pApp, d.bOnlineChange ? OS_ONLINE_CHANGE : OS_DOWNLOAD);
    return true;
}

// The applications whose download is starting. Requests are served on several threads: the look
// whether a download runs and the start of this one are one step per application, or the first
// requests of two sessions would both start theirs. Only requests of the same application wait:
// a start exits the running program, which may take as long as its tasks take to stop.
std::mutex s_startLock;
std::condition_variable s_startEnded;
std::vector<ApplicationRecord*> s_starting;

class DownloadStart {
public:
    explicit DownloadStart(ApplicationRecord* pApp) : pApp_(pApp) {
        std::unique_lock<std::mutex> lock(s_startLock);
        s_startEnded.wait(lock, [pApp] { return std::find(s_starting.begin(), s_starting.end(), pApp) == s_starting.end(); });
        s_starting.push_back(pApp);
    }
    ~DownloadStart() {
        {
            const std::lock_guard<std::mutex> lock(s_startLock);
            std::erase(s_starting, pApp_);
        }
        s_startEnded.notify_all();
    }
    DownloadStart(const DownloadStart&) = delete;
    DownloadStart& operator=(const DownloadStart&) = delete;

private:
    ApplicationRecord* pApp_;
};

// Tag 0: the download header. Every refusal ends the request.
void ServeHeader(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize, RTS_HANDLE* phSigner,
                 RTS_UI32 ulContentSize) {
    RTS_UI32 appSessionId = 0;
    AppSession* session = ReadU32(pContent, ulSize, &appSessionId) ? AppFindSessionById(appSessionId) : nullptr;
    if (session == nullptr) {
        CloseCertificate(*phSigner);
        *phSigner = RTS_INVALID_HANDLE;
        return Refuse(d, APP_TAG_NO_APPLICATION, ERR_NO_ACCESS);
    }
    const RTS_RESULT protection = TakeProtection(session, d, *phSigner);
    *phSigner = RTS_INVALID_HANDLE;  // the session's or released
    if (protection != ERR_OK) return Refuse(d, APP_TAG_NO_APPLICATION, protection);
    d.pSession = session;

    const RTS_UI16 flags = ulSize >= kHeaderFlagsEnd ? ReadU16(pContent + 4) : 0;
    if ((flags & kHeaderCreateValid) != 0) d.bCreate = (flags & kHeaderCreate) != 0;
    ApplicationRecord* pApp = AppFindApplicationBySessionId(appSessionId, nullptr);
    if (pApp == nullptr || !d.use.Hold(pApp)) return Refuse(d, APP_TAG_NO_APPLICATION, ERR_APP_NO_SESSION);
    const bool signedNow = (d.ulProtectionFlags & APP_PROTECTION_SIGNED) != 0;
    if (d.bOnlineChange && (LoadWord(pApp->ApplicationFlags) & APP_FLAG_CODE_SIGNED) != 0 && !signedNow) {
        return Refuse(d, APP_TAG_NO_APPLICATION, ERR_APP_SIGNED_CODE_REQUIRED);
    }

    // Rights first: a client that may not download learns nothing more, and makes no line.
    if (!d.Replay() &&
        AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_CREATE_DELETE, d.SessionId(), d.pWriter) != ERR_OK) {
        d.refusal = ERR_ACCESS_DENIED;
        d.bStop = true;  // the reply is the access-error block
        return;
    }
    // Refusals the user is told about. A refused download leaves the application and its boot
    // project as they are: nothing of the download has happened yet.
    char cmpName[kCmpNameSize] = "";
    if (OperationDisabled(d.bOnlineChange ? APP_OPERATION_ONLINE_CHANGE : APP_OPERATION_DOWNLOAD, cmpName,
                          sizeof(cmpName))) {
        if (d.bOnlineChange) {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 51, "OnlineChange denied on <app>%s</app> from <cmp>%s</cmp>",
                pApp->szName, cmpName);
        } else {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 50, "Download denied on <app>%s</app> from <cmp>%s</cmp>",
                pApp->szName, cmpName);
        }
        return RefuseWithNotification(d);
    }
    if (!d.bStoreOnly && AppGetState(pApp, nullptr) == AS_DEBUG_HALT_ON_BP) {
        Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 61,
            "Download/OnlineChange denied on <app>%s</app> because halted on breakpoint", pApp->szName);
        return RefuseWithNotification(d);
    }
    if (d.bOnlineChange) {
        AppEventParamOnlineChangeInfo info{pApp, 0};
        Post(APPEVT_ONLINE_CHANGE_INFO, APPEVT_PARAMID_OnlineChangeInfo, APPEVT_VERSION_1, &info);
        if (info.ulDeny != 0) {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 50, "Online change denied on <app>%s</app>", pApp->szName);
            return RefuseWithNotification(d);
        }
    } else {
        AppEventParamDownloadInfo info{pApp, d.pRequest->bReplay, 0};
        Post(APPEVT_DOWNLOAD_INFO, APPEVT_PARAMID_DownloadInfo, APPEVT_VERSION_1, &info);
        if (info.ulDeny != 0) {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 50, "Download denied on <app>%s</app>", pApp->szName);
            return RefuseWithNotification(d);
        }
    }
    if (d.Replay() || (pApp->pParent != nullptr && !HasOpState(pApp->pParent, OS_BOOTPROJECT_VALID))) {
        d.bCreate = false;
    }
    AppServiceSetRequestApplication(pApp);
    const DownloadStart starting(pApp);
    // A download that only stores runs while its boot project is open, also when a login (the
    // running application stays open to them) cleared its bit 0x2.
    const bool storing = StoreOnlyDownloadRuns(pApp);
    bool running = HasOpState(pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE) || storing;
    if (running && pApp->DownloadSessionId != session->AppSessionId) {
        // Another session's download: its state is not this request's to change. One that only
        // stores and whose session is gone is nobody's: its partial boot project goes.
        if (!storing || SessionListed(pApp->DownloadSessionId)) {
            return Refuse(d, APP_TAG_NO_APPLICATION, ERR_APP_MISSING);
        }
        AppBootprojectClose(pApp, 1);
        KeepStoredBootproject(pApp);
        AppResetOperatingState(pApp, OS_DOWNLOAD);
        running = false;
    }
    d.pApp = pApp;
    if (running) {
        // Whether the download writes a boot project was decided by its first request (which opened
        // it): a later request's flags do not leave a part of the download out of it.
        if (!d.Replay()) d.bCreate = !d.bOnlineChange && DownloadWritesBootproject(pApp);
        if (storing && !d.bOnlineChange) AppSetOperatingState(pApp, OS_DOWNLOAD);
        if (!d.Replay() && d.bCreate) Record(d, ulContentSize);
        return;
    }
    // Only signed code that is being loaded marks the application: a refused request changed nothing,
    // and a download that only stores leaves the running code as it is. The mark comes after the
    // start, whose exit of the program replaced clears the flags.
    const bool started = StartDownload(d, pContent, ulSize, ulContentSize);
    if (started && !d.bStoreOnly && session->SequenceCounter == 0 && signedNow) {
        OrWord(pApp->ApplicationFlags, APP_FLAG_CODE_SIGNED);
    }
}

// Tag 9: the number of this request within the download.
void ServeSequence(DownloadRequest& d, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_UI32 number = 0;
    if (d.pSession != nullptr && ulSize == 4 && ReadU32(pContent, ulSize, &number) &&
        number == d.pSession->SequenceCounter) {
        ++d.pSession->SequenceCounter;
        return;
    }
    NoteDownloadError(d.pApp, ERR_APP_DOWNLOAD_SEQUENCE);
    Refuse(d, APP_TAG_NO_APPLICATION, ERR_APP_DOWNLOAD_SEQUENCE);
}

// A tag other components serve (low byte 0x89): the reader stands on it while they run.
void ServeEventTag(DownloadRequest& d, BTagReader* pReader, RTS_UI32 ulTagId) {
    BTagReaderSavepoint position;
    BTagReaderCreateSavepoint(pReader, &position);
    AppEventParamDownloadTag param{d.pApp, d.pRequest->hChannel, ulTagId, d.pRequest->pHeader, pReader, d.pWriter,
                                   ERR_OK};
    Post(APPEVT_DOWNLOAD_TAG, APPEVT_PARAMID_DownloadTag, APPEVT_VERSION_1, &param);
    BTagReaderRestoreSavepoint(pReader, &position);
    NoteDownloadError(d.pApp, param.ulResult);
}

// Content goes only into a download that runs: after its code initialisation (in this request or
// an earlier one) the areas belong to a loaded program.
bool ContentTagsServed(const DownloadRequest& d) {
    return d.pApp != nullptr && !d.bAppDeleted && d.pApp->DownloadError == ERR_OK &&
           HasOpState(d.pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE) && !HasOpState(d.pApp, OS_EXCEPTION);
}

// The code initialisation ends a download that runs, or one that failed before it.
void ServeCodeInitTag(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    if (pApp == nullptr || d.bAppDeleted) return;
    if (pApp->DownloadError == ERR_OK && !HasOpState(pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE | OS_EXCEPTION)) {
        // Ended already: the code is not initialised twice.
        WriteU16Tag(d.pWriter, APP_DL_REPLY_CODE_INIT, ERR_APP_NO_SESSION);
        return;
    }
    ServeCodeInit(d, pContent, ulSize);
}

void ServeTag(DownloadRequest& d, BTagReader* pReader, RTS_UI32 ulTagId, RTS_UI8* pContent, RTS_UI32 ulSize,
              RTS_HANDLE* phSigner, RTS_UI32 ulContentSize) {
    if ((ulTagId & 0xFF) == kEventTagLowByte) return ServeEventTag(d, pReader, ulTagId);
    switch (ulTagId) {
        case APP_DL_TAG_HEADER:
            // Only the first tag is the header; another one would record the request twice.
            if (d.bHeaderSeen) return;
            d.bHeaderSeen = true;
            return ServeHeader(d, pContent, ulSize, phSigner, ulContentSize);
        case APP_DL_TAG_SEQUENCE:
            return ServeSequence(d, pContent, ulSize);
        case APP_DL_TAG_CODE_INIT:
            return ServeCodeInitTag(d, pContent, ulSize);
        default:
            break;
    }
    if (!ContentTagsServed(d)) return;
    switch (ulTagId) {
        case APP_DL_TAG_AREA_LIST:
            return ServeAreaList(d, pContent, ulSize);
        case APP_DL_TAG_AREA_CONTENT:
            return ServeAreaContent(d, pContent, ulSize);
        case APP_DL_TAG_EXTERNALS:
            return ServeExternals(d, pContent, ulSize);
        case APP_DL_TAG_APPLICATION_INFO:
            return ServeApplicationInfo(d, pContent, ulSize);
        case APP_DL_TAG_PROPERTY_ACCESSORS:
            return ServePropertyAccessors(d, pContent, ulSize);
        case APP_DL_TAG_CMODULE:
            return ServeCModule(d, pContent, ulSize);
        default:
            return;  // a tag of a later format
    }
}

// Reads the top-level tags of the request part in order.
void ServeTags(DownloadRequest& d, RTS_HANDLE* phSigner, RTS_UI32 ulContentSize, bool bRunInFlash) {
    BTagReader reader;
    if (BTagReaderInit(&reader, d.pPart, d.ulPartSize) != ERR_OK) return;
    const bool signedRequest = (d.ulProtectionFlags & APP_PROTECTION_SIGNED) != 0;
    RTS_UI32 count = 0;
    RTS_I32 state = BTAG_READ_ERROR;
    while (!d.bStop && BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK || BTagReaderGetComplexContent(&reader, &content, &size) != ERR_OK) {
            break;
        }
        ++count;
        if (id == APP_TAG_PROTECTION) {
            Refuse(d, APP_TAG_RESULT, ERR_NOT_SUPPORTED);
        } else if (count == 1 && id != APP_DL_TAG_HEADER) {
            Refuse(d, APP_TAG_RESULT, ERR_APP_NO_SESSION);
        } else if (signedRequest && count == 2 && id != APP_DL_TAG_SEQUENCE) {
            NoteDownloadError(d.pApp, ERR_APP_DOWNLOAD_SEQUENCE);
            Refuse(d, APP_TAG_RESULT, ERR_APP_DOWNLOAD_SEQUENCE);
        } else if (bRunInFlash) {
            Refuse(d, APP_TAG_RESULT, ERR_APP_NO_SESSION);
        } else {
            ServeTag(d, &reader, id, content, size, phSigner, ulContentSize);
        }
        if (d.bStop) break;
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) {
            state = BTAG_READ_ERROR;
            break;
        }
    }
    // A request cut off (or with bytes that are no tag behind its last one) fails the download:
    // what it carried is not all there, and the code is never initialised on a part of it.
    if (!d.bStop && state != BTAG_READ_END) NoteDownloadError(d.pApp, ERR_PARAMETER);
}

}  // namespace

namespace app {

RTS_RESULT AppServiceDownload(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_BUFFERSIZE;
    DownloadRequest d;
    d.pRequest = pRequest;
    d.pWriter = &writer;
    d.bOnlineChange = pRequest->pHeader->ServiceId == SRV_APP_ONLINE_CHANGE;
    d.bStoreOnly = !d.bOnlineChange && pRequest->bReplay == 0 &&
                   ReadSetting(CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, CMPAPP_DEFAULT_STORE_ONLY_ON_DOWNLOAD) != 0;
    d.bCreate = !d.bOnlineChange && ReadSetting(CMPAPP_KEY_CREATE_ON_DOWNLOAD, CMPAPP_DEFAULT_CREATE_ON_DOWNLOAD) != 0;
    const bool runInFlash = ReadSetting(CMPAPP_KEY_RUN_IN_FLASH, 0) != 0;
    // The content as the header announces it (the dispatcher made sure it arrived).
    const RTS_UI32 contentSize = std::min(pRequest->ulSize, pRequest->pHeader->ContentSize);

    if (S().bSafeMode.load() != 0) {
        WriteU16Tag(&writer, APP_TAG_RESULT, ERR_OPERATION_DENIED);
        FinishReply(&writer, pRequest->pReply);
        return ERR_OPERATION_DENIED;
    }
    RTS_HANDLE signer = RTS_INVALID_HANDLE;
    const RTS_RESULT protection =
        AppCheckCodeProtection(pRequest->pHeader, pRequest->pData, contentSize, pRequest->bReplay,
                               &d.ulProtectionFlags, &signer, &d.pPart, &d.ulPartSize);
    if (protection != ERR_OK) {
        CloseCertificate(signer);
        WriteU16Tag(&writer, APP_TAG_RESULT, static_cast<RTS_UI16>(protection));
        FinishReply(&writer, pRequest->pReply);
        return protection;
    }

    ServeTags(d, &signer, contentSize, runInFlash);
    CloseCertificate(signer);  // a request whose header never took it
    if (d.pSession != nullptr && !d.bAppDeleted) d.pSession->Crc = CRC32Update2(d.pSession->Crc, d.pPart, d.ulPartSize);
    FinishReply(&writer, pRequest->pReply);
    if (pRequest->bReplay == 0) return ERR_OK;
    if (d.refusal != ERR_OK) return d.refusal;
    return d.pApp != nullptr ? d.pApp->DownloadError : ERR_OK;
}

}  // namespace app
