// The services that act on one application as a whole: start and stop, reset, delete, and the
// preparation of a download; the reload and registration of stored boot projects. Requests are
// read as data tags inside the parent 0x81. Every routine puts its outcome into the reply and
// answers ERR_OK.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"

#include <cstring>

namespace app {
namespace {

// Turns requests into calls on application records and boot projects, writing each outcome into a
// tagged reply. A routine opens its reply with StartServiceReply, walks the request tags with a
// callback and closes the reply with FinishReply. The callbacks share the writer and a few locals
// captured by reference; in start/stop, reset and download preparation a flag tells the code after
// the walk whether the reply is already complete. Start/stop and reset find their application by
// session, delete and download preparation by name. Rights and refusals come before the first
// change to an application, so a refused request leaves it as it was.
constexpr RTS_UI32 kTagRequest = 0x81;
constexpr RTS_UI32 kTagName = 0x10;
// Same number as kTagName: what 0x10 means depends on the service, a 16-bit reset kind for a reset
// and a name for the others.
constexpr RTS_UI32 kTagResetKind = 0x10;
constexpr RTS_UI32 kTagSession = 0x11;
constexpr RTS_UI32 kTagOk = 0;
constexpr RTS_UI32 kTagResult = 1;
constexpr RTS_UI32 kOperationDownload = 2;
constexpr RTS_UI32 kOperationDelete = 9;
constexpr const char* kDeviceName = "CmpDevice";
constexpr RTS_SIZE kCmpNameSize = 32;

// Calls fn(id, content, size) for the data tags directly inside 0x81 until one lies elsewhere or
// fn returns true.
template <typename Fn>
void ForEachRequestTag(AppServiceRequest* pRequest, Fn&& fn) {
    // The smaller of the announced and the received size bounds the walk: with ContentSize 200 and
    // ulSize 120 only 120 bytes are read.
    const RTS_UI32 size = pRequest->pHeader->ContentSize < pRequest->ulSize ? pRequest->pHeader->ContentSize
                                                                              : pRequest->ulSize;
    ForEachDataTag(pRequest->pData, size, [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content, RTS_UI32 tagSize) {
        // True ends the whole walk, so tags of a 0x81 that follows a foreign tag are not reached.
        if (parent != kTagRequest) return true;
        return fn(id, content, tagSize);
    });
}

// A refusal logged for the user: the reply is the pending user notification (empty without one).
void ReplyWithNotification(BTagWriter* pWriter, AppServiceRequest* pRequest) {
    // Works on a local copy of the descriptor, so changes to its fields do not reach pReply, which
    // the caller still passes to FinishReply.
    DataUnit reply = *pRequest->pReply;
    const Imports& imp = Imp();
    // Drops what was written so far, including a 0x81 that was started; this is why callers finish
    // the reply afterwards without ending that tag.
    RestartWriter(pWriter);
    if (imp.srvGetUserNotification != nullptr) imp.srvGetUserNotification(pWriter, &reply);
}

// Looks up the application behind a session tag and demands the execute right. On null the reply
// is already settled: callers must return without writing or finishing it again.
ApplicationRecord* SessionApplication(BTagWriter* pWriter, AppServiceRequest* pRequest, const RTS_UI8* pContent,
                                      RTS_UI32 ulSize) {
    return SessionApplicationWithRight(pWriter, pRequest, pContent, ulSize, APP_RIGHT_EXECUTE);
}

}  // namespace

// Serves both start and stop. The first session tag decides and ends the walk, so one request acts
// on one application at most; without such a tag the reply carries no result.
RTS_RESULT AppServiceStartStop(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    bool answered = false;
    ForEachRequestTag(pRequest, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagSession) return false;
        // Set before the lookup because every path below leaves a finished reply; otherwise the
        // call after the walk would finish it a second time.
        answered = true;
        ApplicationRecord* pApp = SessionApplication(&writer, pRequest, content, size);
        if (pApp == nullptr) return true;
        // Any service id other than SRV_APP_START stops the application, so a further id routed
        // here would stop it too.
        const RTS_RESULT result = pRequest->pHeader->ServiceId == SRV_APP_START
                                      ? AppStartApplication2(pApp, APP_STOP_REASON_USER)
                                      : AppStopApplication(pApp, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER);
        if (result == ERR_OPERATION_DENIED) {
            ReplyWithNotification(&writer, pRequest);
        } else {
            WriteU16Tag(&writer, kTagOk, static_cast<RTS_UI16>(result));
        }
        FinishReply(&writer, pRequest->pReply);
        return true;
    });
    if (!answered) FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

// Acts on the tags in the order they arrive: the kind has to stand before the session tag, since
// the reset runs as soon as the session is read. The walk goes on after a success, so a further
// session tag resets its application with the kind read last.
RTS_RESULT AppServiceReset(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    RTS_UI16 kind = APP_RESET_WARM;
    bool finished = false;
    ForEachRequestTag(pRequest, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id == kTagResetKind) {
            // Low byte first: the bytes 34 12 give 0x1234. Content shorter than two bytes keeps
            // the kind set before, warm if there was none, and is still acknowledged with 0.
            if (size >= 2) kind = static_cast<RTS_UI16>(content[0] | content[1] << 8);
            WriteU16Tag(&writer, kTagOk, 0);
            return false;
        }
        if (id != kTagSession) return false;
        ApplicationRecord* pApp = SessionApplication(&writer, pRequest, content, size);
        if (pApp == nullptr) {
            finished = true;
            return true;
        }
        RTS_UI32 appSessionId = 0;
        ReadU32(content, size, &appSessionId);
        const RTS_RESULT result = AppReset(pApp, kind, appSessionId);
        if (result == ERR_OPERATION_DENIED) {
            ReplyWithNotification(&writer, pRequest);
            FinishReply(&writer, pRequest->pReply);
            finished = true;
            return true;
        }
        if (result != ERR_OK) {
            // Removes the acknowledgements collected so far, so a failed reset is answered by its
            // error alone: after a kind tag and a failing session tag the reply holds one
            // kTagResult and no kTagOk.
            RestartWriter(&writer);
            WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
            FinishReply(&writer, pRequest->pReply);
            finished = true;
            return true;
        }
        WriteU16Tag(&writer, kTagOk, 0);
        return false;
    });
    if (!finished) FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

// Takes only the first name from the request and deletes after the walk, so one request removes
// one application at most. A missing or unknown name is answered with ERR_PARAMETER.
RTS_RESULT AppServiceDelete(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    BTagWriterStartTag(&writer, kTagRequest, BTAG_ALIGN_4_0, 0);
    const char* name = nullptr;
    ForEachRequestTag(pRequest, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagName) return false;
        name = ContentText(content, size);
        return true;
    });
    // Held until the deletion is through: another request that deletes it meanwhile does not give
    // its record to a new application under this one's feet.
    RecordUse use;
    ApplicationRecord* pApp = name != nullptr ? use.FindByName(name, nullptr) : nullptr;
    RTS_RESULT result = ERR_PARAMETER;
    if (pApp != nullptr) {
        // A replayed request has no client whose rights could be checked. On a refusal the writer
        // already holds the error reply, so it is finished at once, without a result tag or the
        // end of 0x81.
        if (pRequest->bReplay == 0 && AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_CREATE_DELETE,
                                                         pRequest->pHeader->SessionId, &writer) != ERR_OK) {
            FinishReply(&writer, pRequest->pReply);
            return ERR_OK;
        }
        char cmpName[kCmpNameSize] = "";
        // Only a block that names CmpDevice refuses the deletion; one reported for another
        // component lets it go on. Download preparation differs and refuses for any component.
        if (OperationDisabled(kOperationDelete, cmpName, sizeof(cmpName)) && strcmp(cmpName, kDeviceName) == 0) {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 42, "Delete application <app>%s</app> denied by <cmp>%s</cmp>",
                pApp->szName, cmpName);
            ReplyWithNotification(&writer, pRequest);
            FinishReply(&writer, pRequest->pReply);
            return ERR_OK;
        }
        // The sessions go before the exit is tried, so they are gone even when the exit fails and
        // the application stays.
        AppRemoveAllSessions(pApp);
        result = AppExitApplication(pApp, APP_STOP_REASON_DELETE);
        // The boot project goes only with an application that is gone: one still running keeps
        // the boot project it was loaded from.
        if (result == ERR_OK) result = DeleteApplicationAndBootproject(pApp, APP_STOP_REASON_USER, false);
    }
    WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
    BTagWriterEndTag(&writer, kTagRequest);
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

// Handles the listed names one after the other and writes one result for each. An unknown name
// ends the walk but leaves finished false, so its result still goes out inside a properly closed
// 0x81. A refusal replaces the whole reply, including results of names handled before it.
RTS_RESULT AppServicePrepareDownload(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    BTagWriterStartTag(&writer, kTagRequest, BTAG_ALIGN_4_0, 0);
    bool finished = false;
    ForEachRequestTag(pRequest, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagName) return false;
        const char* name = ContentText(content, size);
        // Local to the callback, so the record is held for this name only and not while the next
        // one is handled.
        RecordUse use;
        ApplicationRecord* pApp = name != nullptr ? use.FindByName(name, nullptr) : nullptr;
        if (pApp == nullptr) {
            WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(ERR_APP_MISSING));
            return true;
        }
        if (pRequest->bReplay == 0 && AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_CREATE_DELETE,
                                                         pRequest->pHeader->SessionId, &writer) != ERR_OK) {
            FinishReply(&writer, pRequest->pReply);
            finished = true;
            return true;
        }
        char cmpName[kCmpNameSize] = "";
        // The deny field starts at 0, so the download is allowed unless a handler of the event
        // sets it. It is read right after Post, which relies on the handlers having run by then.
        AppEventParamDownloadInfo info{pApp, pRequest->bReplay, 0};
        bool denied = false;
        // A disabled operation is refused before the event is posted, so the handlers do not hear
        // of this attempt.
        if (OperationDisabled(kOperationDownload, cmpName, sizeof(cmpName))) {
            Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 50, "Download denied on <app>%s</app> from <cmp>%s</cmp>",
                pApp->szName, cmpName);
            denied = true;
        } else {
            Post(APPEVT_DOWNLOAD_INFO, APPEVT_PARAMID_DownloadInfo, APPEVT_VERSION_1, &info);
            if (info.ulDeny != 0) {
                Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 50, "Download denied on <app>%s</app>", pApp->szName);
                denied = true;
            }
        }
        if (denied) {
            ReplyWithNotification(&writer, pRequest);
            FinishReply(&writer, pRequest->pReply);
            finished = true;
            return true;
        }
        RTS_RESULT result = ERR_OK;
        // When downloads only store the boot project, the loaded program and its sessions are left
        // alone and just the operating state is marked. AppServiceDownload reads the same setting
        // for the requests that carry the download.
        if (ReadSetting(CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 0) != 0) {
            result = AppSetOperatingState(pApp, OS_STORE_BOOTPROJECT_ONLY);
        } else {
            AppRemoveAllSessions(pApp);
            AppPrepareDownload(pApp, 0, static_cast<RTS_UI32>(ReadSetting(CMPAPP_KEY_CREATE_ON_DOWNLOAD, 1)), 0);
            result = AppExitApplication(pApp, APP_STOP_REASON_RESET);
        }
        WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
        return false;
    });
    if (!finished) {
        BTagWriterEndTag(&writer, kTagRequest);
        FinishReply(&writer, pRequest->pReply);
    }
    return ERR_OK;
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Reloading and registering boot projects

namespace app {
namespace {

// Calls fn(content, size) for every data tag 0x10 directly inside a top-level 0x81 (content null
// for an empty one); false when the request holds no 0x81.
template <typename Fn>
bool ForEachListedName(AppServiceRequest* pRequest, Fn&& fn) {
    BTagReader reader;
    const RTS_UI32 size = pRequest->pHeader->ContentSize < pRequest->ulSize ? pRequest->pHeader->ContentSize
                                                                              : pRequest->ulSize;
    if (pRequest->pData == nullptr || BTagReaderInit(&reader, pRequest->pData, size) != ERR_OK) return false;
    // Set on entering a 0x81, not on finding a name: an empty list counts as a list, and
    // AppServiceReloadBootprojects then loads nothing instead of everything.
    bool any = false;
    RTS_I32 state = BTAG_READ_ERROR;
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        BTagReaderGetTagId(&reader, &id);
        if (id == kTagRequest) {
            any = true;
            // After a 0x81 is entered, the next move either enters a child or leaves the 0x81
            // itself. The loop therefore ends normally with BTAG_READ_LEFT, which is checked below
            // it.
            while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
                RTS_UI32 child = 0;
                BTagReaderGetTagId(&reader, &child);
                RTS_UI8* content = nullptr;
                RTS_UI32 length = 0;
                if (child == kTagName && BTagReaderGetContent(&reader, &content, &length) == ERR_OK) {
                    fn(length != 0 ? content : nullptr, length);
                }
                BTagReaderSkipContent(&reader);
                // Each entered tag must be left before the next move, or the nesting is lost.
                // Broken data ends the walk here, but names already passed to fn stay handled.
                if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return any;
            }
            if (state != BTAG_READ_LEFT) return any;
        } else {
            // Other top-level tags are stepped over, unlike in ForEachRequestTag, where a foreign
            // tag ends the walk.
            BTagReaderSkipContent(&reader);
            if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return any;
        }
    }
    return any;
}

// Managing the stored boot projects deletes and runs code: the right to create and delete on the
// PLC logic. False (the reply is the access-error block) when the session lacks it.
bool MayManageBootprojects(BTagWriter* pWriter, AppServiceRequest* pRequest) {
    if (pRequest->bReplay != 0) return true;
    if (AppHasAccessRights(nullptr, nullptr, APP_RIGHT_CREATE_DELETE, pRequest->pHeader->SessionId, pWriter) == ERR_OK) {
        return true;
    }
    FinishReply(pWriter, pRequest->pReply);
    return false;
}

void SetNameKey(const char* pszName, const char* pszSuffix) {
    // The extra 32 bytes are for the suffix and the terminating zero; a longer suffix would be cut
    // and name a different key.
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, key, 1, 10);
}

}  // namespace

// Loads the listed boot projects, or all stored ones when the request has no list. Each listed
// name gets its own result in request order, and a bad name yields ERR_PARAMETER without stopping
// the rest.
RTS_RESULT AppServiceReloadBootprojects(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    if (!MayManageBootprojects(&writer, pRequest)) return ERR_OK;
    // The second setting defaults to 1, so load keys are written unless it is switched off and the
    // first one is off as well.
    const bool enable = ReadSetting(CMPAPP_KEY_INVALIDATE_BY_SETTING, 0) != 0 || ReadSetting(CMPAPP_KEY_INVALIDATE_NEVER, 1) != 0;
    const bool listed = ForEachListedName(pRequest, [&](RTS_UI8* content, RTS_UI32 size) {
        const char* name = ContentText(content, size);
        RTS_RESULT result = ERR_PARAMETER;
        // Only a plain name becomes a setting key and a path.
        if (name != nullptr && AppIsValidName(name)) {
            if (enable) SetNameKey(name, CMPAPP_KEY_SUFFIX_LOAD);
            result = AppLoadBootproject(name, nullptr);
        }
        WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
    });
    // The whole set is answered by a single result, so a client cannot tell from it which project
    // failed.
    if (!listed) WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(AppLoadBootprojects()));
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

// Works through the list as the reload does, but has no fallback: a request without a 0x81
// registers nothing and gets a reply without results.
RTS_RESULT AppServiceRegisterBootproject(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    if (!MayManageBootprojects(&writer, pRequest)) return ERR_OK;
    ForEachListedName(pRequest, [&](RTS_UI8* content, RTS_UI32 size) {
        const char* name = ContentText(content, size);
        RTS_RESULT result = ERR_PARAMETER;
        if (name != nullptr && AppIsValidName(name)) {
            result = AppRegisterBootproject(name);
            SetNameKey(name, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
        }
        WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
    });
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app
