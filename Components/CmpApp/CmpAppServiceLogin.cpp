// Services of the group that open and close the way to an application: login (1), logout (2),
// creation (3) and the file-consistency check (40), with AppCheckFileConsistency behind it.
#include "CmpAppInternal.h"

#include "SysFileItf.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr RTS_UI32 kTagLoginName = 1;
constexpr RTS_UI32 kTagLoginReply = 0x81;
constexpr RTS_UI32 kTagLoginResult = 0x10;
constexpr RTS_UI32 kTagPersistentData = 0x12;
constexpr RTS_UI32 kTagSessionId = 0;  // logout and file consistency
constexpr RTS_UI32 kTagLogoutOk = 0;
constexpr RTS_UI32 kTagCreate = 0x81;
constexpr RTS_UI32 kTagCreateName = 0x10;
constexpr RTS_UI32 kTagCreateParent = 0x12;
constexpr RTS_UI32 kTagConsistency = 2;
// The segment whose block holds the persistent data's two check words.
constexpr RTS_UI16 kSegmentPersistentInfo = 0x120;
constexpr RTS_UI32 kCheckWordsOffset = 32;
constexpr RTS_UI32 kCheckWordsEnd = kCheckWordsOffset + 8;
constexpr RTS_SIZE kPathSize = 255;

using CheckWords = std::pair<RTS_UI32, RTS_UI32>;

RTS_UI32 WordAt(const RTS_UI8* p) {
    RTS_UI32 value = 0;
    memcpy(&value, p, sizeof(value));  // application memory, native byte order
    return value;
}

// The two words at offsets 32 and 36 of a block that must lie wholly inside its area.
bool ReadCheckWords(const RTS_UI8* pArea, RTS_UI32 ulAreaSize, RTS_UI32 ulOffset, CheckWords* pWords) {
    if (pArea == nullptr || ulOffset > ulAreaSize || ulAreaSize - ulOffset < kCheckWordsEnd) return false;
    const RTS_UI8* block = pArea + ulOffset;
    *pWords = {WordAt(block + kCheckWordsOffset), WordAt(block + kCheckWordsOffset + 4)};
    return true;
}

// What the login reports of the application's persistent data: from the persistent-info segment
// when the application has one, else one entry per persistent area of its own.
RTS_RESULT PersistentCheckWords(ApplicationRecord* pApp, std::vector<CheckWords>* pWords) {
    AppSegment* segment = AppGetSegment(pApp, kSegmentPersistentInfo, nullptr);
    if (segment != nullptr) {
        const RTS_UI16 area = segment->usArea;
        const RTS_UI32 offset = segment->ulOffset;
        CheckWords words{};
        const ApplicationRecord* owner = nullptr;
        if (area < APP_NUM_AREAS && pApp->AreaAddress[area] != nullptr) {
            owner = pApp;
        } else if (area < APP_NUM_AREAS && pApp->pParent != nullptr && pApp->pParent->AreaAddress[area] != nullptr) {
            owner = pApp->pParent;
        }
        // A segment outside any area of the family cannot be read.
        if (owner == nullptr || !ReadCheckWords(owner->AreaAddress[area], owner->AreaSize[area], offset, &words)) {
            return ERR_APP_SEGMENT_AREA_MISSING;
        }
        pWords->push_back(words);
        return ERR_OK;
    }
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] == nullptr || (pApp->AreaType[i] & DA_PERSISTENT) == 0) continue;
        if (app::IsParentArea(pApp, i)) continue;
        CheckWords words{};
        if (ReadCheckWords(pApp->AreaAddress[i], pApp->AreaSize[i], 0, &words)) pWords->push_back(words);
    }
    return ERR_OK;
}

void WriteLoginFailure(BTagWriter* pWriter, RTS_RESULT result) {
    BTagWriterStartTag(pWriter, kTagLoginReply, BTAG_ALIGN_4_0, 0);
    app::WriteU16Tag(pWriter, kTagLoginResult, static_cast<RTS_UI16>(result));
    BTagWriterEndTag(pWriter, kTagLoginReply);
}

void WriteLoginSuccess(BTagWriter* pWriter, const ApplicationRecord* pApp, RTS_UI32 ulAppSessionId,
                       const std::vector<CheckWords>& words) {
    BTagWriterStartTag(pWriter, kTagLoginReply, BTAG_ALIGN_4_0, 0);
    BTagWriterStartTag(pWriter, kTagLoginResult, BTAG_ALIGN_4_2, 0);
    app::AppendU16(pWriter, 0);
    app::AppendU32(pWriter, ulAppSessionId);
    BTagWriterAppendGUID(pWriter, &pApp->CodeGuid);
    BTagWriterAppendGUID(pWriter, &pApp->DataGuid);
    BTagWriterEndTag(pWriter, kTagLoginResult);
    for (const CheckWords& w : words) {
        BTagWriterStartTag(pWriter, kTagPersistentData, BTAG_ALIGN_4_0, 0);
        app::AppendU32(pWriter, w.first);
        app::AppendU32(pWriter, w.second);
        BTagWriterEndTag(pWriter, kTagPersistentData);
    }
    BTagWriterEndTag(pWriter, kTagLoginReply);
}

bool ProgramLoaded(ApplicationRecord* pApp) {
    RTS_UI32 loaded = 0;
    return AppIsProgramLoaded(pApp, &loaded) == ERR_OK && loaded != 0;
}

// Calls fn(content, size) for each data tag of the id at the top level of the request.
template <typename Fn>
void ForEachTopLevelDataTag(RTS_UI8* pData, RTS_UI32 ulSize, RTS_UI32 ulTagId, Fn&& fn) {
    BTagReader reader;
    if (pData == nullptr || BTagReaderInit(&reader, pData, ulSize) != ERR_OK) return;
    RTS_I32 state = BTAG_READ_ERROR;
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        RTS_UI32 isData = 0;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK || BTagReaderIsDataTag(&reader, &isData) != ERR_OK) return;
        if (isData != 0 && id == ulTagId && BTagReaderGetContent(&reader, &content, &size) == ERR_OK) {
            fn(content, size);
        }
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return;
    }
}

// The names of a creation request: children 0x10 and 0x12 of its tag 0x81.
void CreationNames(RTS_UI8* pData, RTS_UI32 ulSize, const char** ppszName, const char** ppszParent) {
    *ppszName = nullptr;
    *ppszParent = nullptr;
    app::ForEachDataTag(pData, ulSize, [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (parent == kTagCreate && id == kTagCreateName && *ppszName == nullptr) {
            *ppszName = app::ContentText(content, size);
        }
        if (parent == kTagCreate && id == kTagCreateParent && *ppszParent == nullptr) {
            *ppszParent = app::ContentText(content, size);
        }
        return false;
    });
}

// The host of the request's channel, 0 where none is known.
RTS_UI32 HostOfChannel(RTS_UI32 hChannel) {
    RTS_UI32 host = 0;
    const auto address = app::Imp().netServerGetChannelAddress;
    if (address == nullptr || address(hChannel, &host) != ERR_OK) return 0;
    return host;
}

// A creation the clients' share refused, written once per host and then counted.
void LogShareRefused(RTS_UI32 hChannel, RTS_UI32 host, const app::OnlineApplications& n, RTS_UI32 max) {
    char peer[64] = "";
    app::PeerText(hChannel, peer, sizeof(peer));
    LogAddRepeating(STD_LOGGER, &host, sizeof(host), CMPID_CmpApp, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Application not created for <peer>%s</peer>: clients hold <applications>%u</applications> "
                    "applications, that host <count>%u</count> (at most <max>%u</max>, one host all but one)",
                    peer, static_cast<unsigned>(n.total), static_cast<unsigned>(n.ofHost), static_cast<unsigned>(max));
}

RTS_RESULT CreateApplication(AppServiceRequest* pRequest, BTagWriter* pWriter, const char* pszName,
                             const char* pszParent, bool* pbRefused) {
    *pbRefused = false;
    const bool valid = pszName != nullptr && AppIsValidName(pszName) && (pszParent == nullptr || AppIsValidName(pszParent));
    const RTS_UI32 session = pRequest->pHeader->SessionId;
    if (pRequest->bReplay == 0) {
        // Rights come first: a client without them learns nothing of its names, and makes no
        // line. A name that is no valid file name names no object of its own; the right to
        // create applications at all stands for it.
        const bool granted =
            valid ? (pszParent == nullptr ||
                     AppHasAccessRights(pszParent, nullptr, APP_RIGHT_CREATE_DELETE, session, pWriter) == ERR_OK) &&
                        AppHasAccessRights(pszName, nullptr, APP_RIGHT_CREATE_DELETE, session, pWriter) == ERR_OK
                  : AppHasAccessRights(nullptr, nullptr, APP_RIGHT_CREATE_DELETE, session, pWriter) == ERR_OK;
        if (!granted) {
            *pbRefused = true;
            return ERR_ACCESS_DENIED;
        }
    }
    if (!valid) {
        app::LogOfRequest(session, LOG_ERROR, ERR_PARAMETER, 1,
                          "Application not created: the name is not a valid file name");
        return ERR_APP_MISSING;
    }
    const bool storeOnly =
        app::ReadSetting(CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, CMPAPP_DEFAULT_STORE_ONLY_ON_DOWNLOAD) != 0;
    const bool createBootproject =
        app::ReadSetting(CMPAPP_KEY_CREATE_ON_DOWNLOAD, CMPAPP_DEFAULT_CREATE_ON_DOWNLOAD) != 0;
    // Clients' applications outlive their channels: they are counted by the client's host, and
    // one of the name asked for is replaced, not added to. The boot project's replay is the
    // runtime's own.
    const bool online = pRequest->bReplay == 0;
    const RTS_UI32 host = online ? HostOfChannel(pRequest->hChannel) : 0;
    const RTS_UI32 maxOnline = online ? app::MaxOnlineApplications() : 0;
    app::OnlineApplications count;
    if (online) {
        count = app::CountOnlineApplications(host, pszName);
        if (count.Full(maxOnline)) {
            LogShareRefused(pRequest->hChannel, host, count, maxOnline);
            return ERR_NO_MEMORY;
        }
    }
    // An application of that name is replaced, except a loaded one while downloads only store
    // their boot project. Its boot project stays loadable until the download that follows has
    // committed the new one (or deletes it when it fails).
    bool superseded = false;
    app::RecordUse use;
    if (ApplicationRecord* existing = use.FindByName(pszName, nullptr)) {
        if (!(storeOnly && pRequest->bReplay == 0 && ProgramLoaded(existing))) {
            AppExitApplication(existing, APP_STOP_REASON_DELETE);
            superseded = createBootproject && pRequest->bReplay == 0;
            AppDeleteApplication(existing, APP_STOP_REASON_SHUTDOWN);
        }
    }
    if (AppFindApplicationByName(pszName, nullptr) != nullptr) return ERR_APP_EXISTS;
    RTS_RESULT created = ERR_OK;
    ApplicationRecord* pApp = online ? app::CreateOnlineApplication(pszName, pszParent, host, &count, &created)
                                     : AppCreateApplication(pszName, pszParent, &created);
    if (pApp == nullptr && created == ERR_NO_MEMORY && online && count.Full(maxOnline)) {
        LogShareRefused(pRequest->hChannel, host, count, maxOnline);
        return ERR_NO_MEMORY;
    }
    if (pApp == nullptr) return created == ERR_DUPLICATE ? ERR_APP_EXISTS : ERR_APP_MISSING;
    if (superseded) AppBootprojectSupersede(pApp);
    if (storeOnly) AppSetOperatingState(pApp, OS_STORE_BOOTPROJECT_ONLY);
    return ERR_OK;
}

}  // namespace

namespace app {

RTS_RESULT AppServiceLogin(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    const RTS_UI32 session = pRequest->pHeader->SessionId;
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    const char* name =
        FindDataTag(pRequest->pData, pRequest->ulSize, kTagLoginName, &content, &size) ? ContentText(content, size) : nullptr;
    RecordUse use;
    ApplicationRecord* pApp = name != nullptr ? use.FindByName(name, nullptr) : nullptr;
    if (pApp == nullptr) {
        WriteLoginFailure(&writer, ERR_APP_MISSING);
        FinishReply(&writer, pRequest->pReply);
        return ERR_OK;
    }
    if (AppHasAccessRights(pApp->szName, nullptr, APP_RIGHT_VIEW, session, &writer) != ERR_OK) {
        FinishReply(&writer, pRequest->pReply);
        return ERR_OK;
    }
    // A download that only stores its boot project leaves the application open to logins.
    if (HasOpState(pApp, OS_STORE_BOOTPROJECT_ONLY)) AppResetOperatingState(pApp, OS_DOWNLOAD);
    RTS_RESULT result = HasOpState(pApp, OS_DOWNLOAD) ? ERR_APP_MISSING : ERR_OK;
    RTS_UI32 appSessionId = 0;
    std::vector<CheckWords> words;
    if (result == ERR_OK) {
        result = Imp().srvGenerateSessionId != nullptr ? Imp().srvGenerateSessionId(&appSessionId) : ERR_NOT_INITIALIZED;
    }
    if (result == ERR_OK) result = AddSessionOfChannel(pApp, appSessionId, pRequest->hChannel, session);
    if (result == ERR_OK) {
        result = PersistentCheckWords(pApp, &words);
        // Without the check words the client cannot use the session: it is not kept.
        if (result != ERR_OK) AppRemoveSession(pApp, appSessionId);
    }
    if (result != ERR_OK) {
        WriteLoginFailure(&writer, result);
        FinishReply(&writer, pRequest->pReply);
        return ERR_OK;
    }
    WriteLoginSuccess(&writer, pApp, appSessionId, words);
    FinishReply(&writer, pRequest->pReply);
    AppEventParamSession param{pApp, session, appSessionId};
    Post(APPEVT_SESSION_LOGIN, APPEVT_PARAMID_Session, APPEVT_VERSION_Session, &param);
    return ERR_OK;
}

RTS_RESULT AppServiceLogout(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    const RTS_UI32 session = pRequest->pHeader->SessionId;
    ForEachDataTag(pRequest->pData, pRequest->ulSize, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if (id != kTagSessionId) return false;
        RTS_UI32 appSessionId = 0;
        ApplicationRecord* pApp =
            ReadU32(content, size, &appSessionId) ? AppFindApplicationBySessionId(appSessionId, nullptr) : nullptr;
        const RTS_RESULT result = pApp != nullptr ? EndSession(pApp, session, appSessionId) : ERR_APP_NO_SESSION;
        if (result == ERR_OK) {
            WriteU16Tag(&writer, kTagLogoutOk, 0);
        } else {
            WriteU16Tag(&writer, APP_TAG_RESULT, static_cast<RTS_UI16>(result));
        }
        return false;
    });
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppServiceCreate(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_BUFFERSIZE;
    const char* name = nullptr;
    const char* parent = nullptr;
    CreationNames(pRequest->pData, pRequest->ulSize, &name, &parent);
    bool refused = false;
    const RTS_RESULT result = CreateApplication(pRequest, &writer, name, parent, &refused);
    // A refusal's reply is the access-error block alone.
    if (!refused) WriteU16Tag(&writer, APP_TAG_RESULT, static_cast<RTS_UI16>(result));
    FinishReply(&writer, pRequest->pReply);
    return result;
}

RTS_RESULT AppServiceFileConsistency(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    ForEachTopLevelDataTag(pRequest->pData, pRequest->ulSize, kTagSessionId, [&writer](RTS_UI8* content, RTS_UI32 size) {
        RTS_UI32 appSessionId = 0;
        ApplicationRecord* pApp =
            ReadU32(content, size, &appSessionId) ? AppFindApplicationBySessionId(appSessionId, nullptr) : nullptr;
        if (pApp == nullptr) {
            WriteU16Tag(&writer, APP_TAG_RESULT, static_cast<RTS_UI16>(ERR_APP_NO_SESSION));
            return;
        }
        // A check that cannot be made never reads as consistent.
        RTS_UI32 consistency = 1;
        RTS_UI32 result2 = 0;
        AppCheckFileConsistency(pApp, &consistency, &result2);
        const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(consistency), static_cast<RTS_UI8>(consistency >> 8),
                                  static_cast<RTS_UI8>(result2), static_cast<RTS_UI8>(result2 >> 8)};
        BTagWriteSingleTag(&writer, kTagConsistency, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
    });
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app

using namespace app;

RTS_RESULT AppCheckFileConsistency(ApplicationRecord* pApp, RTS_UI32* pulConsistency, RTS_UI32* pulResult2) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (!ProgramLoaded(pApp)) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    if (pulConsistency != nullptr) {
        *pulConsistency = 1;
        char appPath[kPathSize];
        char crcPath[kPathSize];
        const char* prefix = SysFileGetPlcLogicPrefix();
        AppBuildFilePath(appPath, sizeof(appPath), prefix, pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT);
        AppBuildFilePath(crcPath, sizeof(crcPath), prefix, pApp->szBootproject, CMPAPP_EXT_CRC);
        const RTS_SIZE fileSize = SysFileGetSize(appPath, &result);
        if (result == ERR_OK && fileSize != 0) {
            RTS_GUID codeGuid{};
            RTS_GUID dataGuid{};
            const RTS_RESULT read = AppGetBootprojectGuids(pApp, &codeGuid, &dataGuid);
            if (read == ERR_OK && memcmp(&codeGuid, &pApp->CodeGuid, sizeof(RTS_GUID)) == 0 &&
                memcmp(&dataGuid, &pApp->DataGuid, sizeof(RTS_GUID)) == 0) {
                *pulConsistency = 0;
            }
        }
        if (*pulConsistency == 0) {
            *pulConsistency =
                static_cast<RTS_UI32>(AppBootprojectCheckCrc(pApp->szName, crcPath, pApp->szBootproject, appPath,
                                                             nullptr, nullptr));
        }
    }
    if (pulResult2 != nullptr) *pulResult2 = ERR_NOT_IMPLEMENTED;
    return result;
}
