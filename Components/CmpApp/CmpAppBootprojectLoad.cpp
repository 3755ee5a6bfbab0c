// Loading the registered boot projects at start-up and starting their applications: each boot
// project is checked (load setting, listeners, invalidation, CRC, target identity, parent) and its
// recorded requests are replayed through the service dispatcher, so that creation, areas, links
// and the code initialisation run through the same routines as an online download.
//
// One load runs at a time (start-up, or the service or shell task that asks for a reload): the
// reply buffer and the header GUIDs below are the component's.
#include "CmpAppInternal.h"

#include "CmpByteOrder.h"
#include "CMUtlItf.h"
#include "CmpDeviceItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTargetItf.h"

#include <cstring>

using namespace app;

namespace {

// The replies of replayed requests are not used; every one goes into this buffer.
constexpr RTS_UI32 kReplySize = 1000;
RTS_UI8 s_reply[kReplySize];

// The header is small: two names of at most 60 characters, two GUID pairs and four numbers.
constexpr RTS_UI32 kHeaderBufferSize = 344;
constexpr RTS_UI32 kFirstContentSize = 100000;
constexpr RTS_UI16 kProtocolId = 0xCD55;
constexpr RTS_UI32 kRecordHeadSize = 16;
constexpr RTS_SIZE kKeySize = APP_MAX_NAME_LEN + 32;

struct ReplayHeader {
    char szName[APP_MAX_NAME_LEN + 1] = "";
    char szParent[APP_MAX_NAME_LEN + 1] = "";
    bool bParentGuids = false;
    RTS_GUID parentCode{};
    RTS_GUID parentData{};
    RTS_UI32 ulSessionId = 0;
    SysTargetIdent target{};
};

using byteorder::Le32;
using byteorder::Le16;

void CopyName(char* pszTarget, RTS_SIZE size, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    const char* text = ContentText(pContent, ulSize);
    CMUtlSafeStrCpy(pszTarget, size, text != nullptr ? text : "");
}

bool IsZero(const RTS_GUID& guid) {
    static const RTS_GUID kZero{};
    return memcmp(&guid, &kZero, sizeof(guid)) == 0;
}

RTS_I32 AppKey(const char* pszName, const char* pszSuffix, RTS_I32 iDefault) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    return ReadSetting(key, iDefault);
}

void RemoveAppKey(const char* pszName, const char* pszSuffix) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

// Reads the children of the header tag (the reader is inside it); false when the header is
// broken. The reader is left behind the header.
bool ReadHeader(BTagReader* pReader, ReplayHeader* pHeader) {
    RTS_I32 state = BTAG_READ_ERROR;
    while (BTagReaderMoveNext(pReader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        RTS_UI32 id = 0;
        RTS_UI32 isData = 0;
        BTagReaderGetTagId(pReader, &id);
        BTagReaderIsDataTag(pReader, &isData);
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        if (isData != 0 && BTagReaderGetContent(pReader, &content, &size) == ERR_OK) {
            switch (id) {
                case APP_BP_TAG_NAME:
                    CopyName(pHeader->szName, sizeof(pHeader->szName), content, size);
                    break;
                case APP_BP_TAG_GUIDS:
                    if (size >= 2 * sizeof(RTS_GUID)) {
                        memcpy(&S().bootprojectCodeGuid, content, sizeof(RTS_GUID));
                        memcpy(&S().bootprojectDataGuid, content + sizeof(RTS_GUID), sizeof(RTS_GUID));
                    }
                    break;
                case APP_BP_TAG_PARENT_NAME:
                    CopyName(pHeader->szParent, sizeof(pHeader->szParent), content, size);
                    break;
                case APP_BP_TAG_PARENT_GUIDS:
                    if (size >= 2 * sizeof(RTS_GUID)) {
                        pHeader->bParentGuids = true;
                        memcpy(&pHeader->parentCode, content, sizeof(RTS_GUID));
                        memcpy(&pHeader->parentData, content + sizeof(RTS_GUID), sizeof(RTS_GUID));
                    }
                    break;
                case APP_BP_TAG_SESSION:
                    ReadU32(content, size, &pHeader->ulSessionId);
                    break;
                case APP_BP_TAG_TARGET_ID:
                    ReadU32(content, size, &pHeader->target.ulTargetId);
                    break;
                case APP_BP_TAG_TARGET_VERSION:
                    ReadU32(content, size, &pHeader->target.ulTargetVersion);
                    break;
                case APP_BP_TAG_TARGET_TYPE:
                    ReadU32(content, size, &pHeader->target.ulTargetType);
                    break;
                default:
                    break;
            }
        }
        BTagReaderSkipContent(pReader);
        if (BTagReaderMoveNext(pReader, &state) != ERR_OK || state != BTAG_READ_LEFT) return false;
    }
    return state == BTAG_READ_LEFT;
}

const char* MismatchText(RTS_RESULT result) {
    if (result == ERR_TYPE_MISMATCH) return "ERR_TYPE_MISMATCH";
    if (result == ERR_VERSION_MISMATCH) return "ERR_VERSION_MISMATCH";
    return "ERR_ID_MISMATCH";
}

// The parent the child's header names: loaded first when it is not, and it must be the program
// the child was built on. ERR_OK or 1 (logged).
RTS_RESULT CheckParent(const ReplayHeader& header) {
    ApplicationRecord* pParent = AppFindApplicationByName(header.szParent, nullptr);
    if (pParent == nullptr) {
        // The parent's load reads its own header's GUIDs and clears them at its end: the child's,
        // read before, are kept for its own areas.
        const RTS_GUID childCode = S().bootprojectCodeGuid;
        const RTS_GUID childData = S().bootprojectDataGuid;
        const RTS_RESULT loaded = AppLoadBootproject(header.szParent, nullptr);
        S().bootprojectCodeGuid = childCode;
        S().bootprojectDataGuid = childData;
        pParent = loaded == ERR_OK ? AppFindApplicationByName(header.szParent, nullptr) : nullptr;
        if (pParent == nullptr) {
            Log(LOG_ERROR, ERR_FAILED, 46,
                "Parent bootproject failed to load: parent=<parentapp>%s</parentapp>, child=<childapp>%s</childapp>",
                header.szParent, header.szName);
            return ERR_FAILED;
        }
    }
    RTS_GUID code{};
    RTS_GUID data{};
    AppGetCodeGuid(pParent, &code);
    AppGetDataGuid(pParent, &data);
    if (!header.bParentGuids || memcmp(&code, &header.parentCode, sizeof(code)) != 0 ||
        memcmp(&data, &header.parentData, sizeof(data)) != 0) {
        Log(LOG_ERROR, ERR_FAILED, 47, "Parent bootproject does not match to child: <parent>%s</parent>, <child>%s</child>",
            header.szParent, header.szName);
        return ERR_FAILED;
    }
    return ERR_OK;
}

// The content buffer of the records, grown as they need.
class ContentBuffer {
public:
    ~ContentBuffer() {
        if (pData_ != nullptr) SysMemFreeData(CMPAPP_NAME, pData_);
    }
    // False when the memory cannot be had.
    bool Reserve(RTS_UI32 ulSize) {
        if (pData_ != nullptr && ulSize <= size_) return true;
        const RTS_UI32 want = pData_ == nullptr && ulSize < kFirstContentSize ? kFirstContentSize : ulSize;
        if (pData_ != nullptr) SysMemFreeData(CMPAPP_NAME, pData_);
        size_ = 0;
        pData_ = static_cast<RTS_UI8*>(SysMemAllocData(CMPAPP_NAME, want, nullptr));
        if (pData_ == nullptr) return false;
        size_ = want;
        return true;
    }
    RTS_UI8* Data() const { return pData_; }

private:
    RTS_UI8* pData_ = nullptr;
    RTS_UI32 size_ = 0;
};

RTS_RESULT Dispatch(ServiceHeader* pHeader, RTS_UI8* pContent, RTS_UI32 ulSize) {
    DataUnit reply{s_reply, kReplySize};
    return AppServiceDispatch(pHeader, pContent, ulSize, &reply, 1, APP_SESSION_NO_CHANNEL);
}

// The bytes of the file from the current position on: what a record may claim.
RTS_SIZE BytesLeft(RTS_HANDLE hFile, RTS_SIZE fileSize) {
    RTS_SIZE position = 0;
    if (SysFileGetPos(hFile, &position) != ERR_OK || position > fileSize) return 0;
    return fileSize - position;
}

// The records of the current format behind the header. ERR_OK when they ran (or the stream
// ended), else the failure.
RTS_RESULT ReplayRecords(RTS_HANDLE hFile, RTS_SIZE fileSize, const char* pszBootproject, RTS_UI32 ulFlags,
                         RTS_UI32 ulSessionId) {
    ContentBuffer buffer;
    for (;;) {
        RTS_UI8 head[sizeof(ServiceHeader)] = {};
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE read = SysFileRead(hFile, head, kRecordHeadSize, &result);
        if (read < kRecordHeadSize || result != ERR_OK) return ERR_OK;
        ServiceHeader header{};
        header.ProtocolId = Le16(head);
        header.HeaderSize = Le16(head + 2);
        if (header.ProtocolId != kProtocolId) return ERR_OK;
        if (header.HeaderSize + 4u > kRecordHeadSize) {
            if (SysFileRead(hFile, head + kRecordHeadSize, 4, &result) != 4 || result != ERR_OK) return ERR_OK;
        }
        header.ServiceGroup = Le16(head + 4);
        header.ServiceId = Le16(head + 6);
        header.SessionId = Le32(head + 8);
        header.ContentSize = Le32(head + 12);
        header.ServiceGroupHigh = Le16(head + 16);
        header.Reserved = Le16(head + 18);
        // A header that claims more than it can hold, or content beyond the end of the file, is damage.
        if (header.HeaderSize + 4u > sizeof(ServiceHeader) || header.ContentSize > BytesLeft(hFile, fileSize)) {
            Log(LOG_ERROR, ERR_FAILED, 9, "Bootproject <boot>%s</boot> holds a damaged record", pszBootproject);
            return ERR_FAILED;
        }
        if (ApplicationRecord* pApp = AppFindApplicationByBootproject(pszBootproject, nullptr)) {
            if ((ulFlags & 1u) != 0) pApp->bRetainsInitialized = 1;
            // Known already after the first record: the duplicate is refused, which is fine.
            if (ulSessionId != 0) AppAddSession(pApp, ulSessionId, APP_SESSION_NO_CHANNEL);
        }
        if (!buffer.Reserve(header.ContentSize == 0 ? 1 : header.ContentSize)) return ERR_NO_MEMORY;
        const RTS_SIZE content = header.ContentSize == 0 ? 0 : SysFileRead(hFile, buffer.Data(), header.ContentSize, &result);
        if (content < header.ContentSize) {
            Log(LOG_ERROR, ERR_FAILED, 9, "Bootproject <boot>%s</boot> ends inside a record", pszBootproject);
            return ERR_FAILED;
        }
        result = Dispatch(&header, buffer.Data(), header.ContentSize);
        if (result != ERR_OK) return result;
    }
}

// The older format: a tag 0xB30 with the name, then {SessionId, Length, service header and
// content} records.
RTS_RESULT ReplayOldFormat(RTS_HANDLE hFile, RTS_SIZE fileSize, BTagReader* pReader, const char* pszBootproject) {
    RTS_UI8* content = nullptr;
    RTS_UI32 size = 0;
    if (BTagReaderGetContent(pReader, &content, &size) != ERR_OK || size < 12 ||
        memchr(content + 8, 0, size - 8) == nullptr) {
        return ERR_OK;  // nothing replayed: the load fails for want of a program
    }
    char name[APP_MAX_NAME_LEN + 1];
    CMUtlSafeStrCpy(name, sizeof(name), reinterpret_cast<const char*>(content + 8));
    BTagReaderSkipContent(pReader);
    if (SysFileSetPos(hFile, pReader->ulPos) != ERR_OK) return ERR_FAILED;
    ContentBuffer buffer;
    for (;;) {
        RTS_UI8 lead[8];
        RTS_RESULT result = ERR_OK;
        if (SysFileRead(hFile, lead, sizeof(lead), &result) != sizeof(lead)) return ERR_OK;
        const RTS_UI32 sessionId = Le32(lead);
        const RTS_UI32 length = Le32(lead + 4);
        if (length < sizeof(ServiceHeader) || length > BytesLeft(hFile, fileSize) || !buffer.Reserve(length)) {
            Log(LOG_ERROR, ERR_FAILED, 9, "Bootproject <boot>%s</boot> holds a damaged record", pszBootproject);
            return ERR_FAILED;
        }
        if (SysFileRead(hFile, buffer.Data(), length, &result) != length) return ERR_FAILED;
        ServiceHeader header{};
        const RTS_UI8* h = buffer.Data();
        header.ProtocolId = Le16(h);
        header.HeaderSize = Le16(h + 2);
        header.ServiceGroup = Le16(h + 4);
        header.ServiceId = Le16(h + 6);
        header.SessionId = Le32(h + 8);
        header.ContentSize = Le32(h + 12);
        const RTS_UI32 headerBytes = header.HeaderSize + 4u;
        if (headerBytes < kRecordHeadSize || headerBytes > length) return ERR_FAILED;
        if (ApplicationRecord* pApp = AppFindApplicationByName(name, nullptr)) {
            if (sessionId != 0) AppAddSession(pApp, sessionId, APP_SESSION_NO_CHANNEL);
        }
        const RTS_UI32 contentSize = length - headerBytes;
        if (header.ContentSize > contentSize) header.ContentSize = contentSize;
        result = Dispatch(&header, buffer.Data() + headerBytes, contentSize);
        if (result != ERR_OK) return result;
    }
}

// Whether the application of that entry is loaded already from the same boot-project file: a
// child loaded it as its parent before the parent's own entry came.
bool LoadedFromSameFile(const char* pszName) {
    ApplicationRecord* pApp = AppFindApplicationByName(pszName, nullptr);
    if (pApp == nullptr || !HasOpState(pApp, OS_PROGRAM_LOADED) || !HasOpState(pApp, OS_BOOTPROJECT_VALID)) {
        return false;
    }
    char path[APP_PATH_SIZE];
    RTS_GUID code{};
    RTS_GUID data{};
    if (BootprojectPath(pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT, path, sizeof(path)) != ERR_OK ||
        ReadHeaderGuidsOf(path, &code, &data) != ERR_OK) {
        return false;
    }
    RTS_GUID appCode{};
    RTS_GUID appData{};
    AppGetCodeGuid(pApp, &appCode);
    AppGetDataGuid(pApp, &appData);
    return memcmp(&code, &appCode, sizeof(code)) == 0 && memcmp(&data, &appData, sizeof(data)) == 0;
}

struct LoadCount {
    RTS_UI32 tried = 0;
    RTS_UI32 loaded = 0;
};

// One pass over the list: ERR_OK, or the result the pass records (the first failure, or with
// bReplaceFailure the last). *pbRetry when retain data could not be used.
RTS_RESULT LoadPass(LoadCount* pCount, bool bReplaceFailure, bool* pbRetry, bool* pbUpdateRetain) {
    RTS_RESULT failure = ERR_OK;
    char name[APP_MAX_NAME_LEN + 1];
    RTS_RESULT walk = ERR_OK;
    for (RTS_I32 next = AppGetFirstConfiguredBootproject(name, sizeof(name), 0, &walk); next >= 0;
         next = AppGetNextConfiguredBootproject(next, name, sizeof(name), 0, &walk)) {
        ++pCount->tried;
        const RTS_RESULT result = LoadedFromSameFile(name) ? ERR_OK : AppLoadBootproject(name, nullptr);
        if (result == ERR_OK) {
            ++pCount->loaded;
            continue;
        }
        if (result == ERR_APP_RETAIN_NO_ROOM || result == ERR_APP_RETAIN_RESTORE) *pbRetry = true;
        if (result == ERR_OPERATION_DENIED) {
            *pbUpdateRetain = false;
            continue;
        }
        if (bReplaceFailure || failure == ERR_OK) failure = result;
    }
    return failure;
}

void RetainUpdate() {
    if (Imp().retainUpdate != nullptr) Imp().retainUpdate();
}

// Retain data that the load initialised are stored in a retain file at once: until one exists, a
// start after a crash has none to restore and refuses the boot project. True when they are
// stored, or need no file (kept in the retain memory, no retain component); false, logged, when
// the store failed.
bool StoreInitializedRetains(ApplicationRecord* pApp) {
    if (pApp->bRetainsInitialized == 0 || pApp->RetainType != APP_RETAIN_TYPE_ONPOWERFAIL) return true;
    const RTS_RESULT stored = AppSaveRetainAreas(pApp);
    if (stored == ERR_OK || stored == ERR_NOT_SUPPORTED || stored == ERR_NOT_IMPLEMENTED) return true;
    Log(LOG_ERROR, stored, 8,
        "Initialized retain data of [<app>%s</app>] could not be stored: the next start initializes them again",
        pApp->szName);
    return false;
}

// The CRC a check file is written with again after a first load: the standard CRC of the boot-project
// file, which is the kind written here. A check file of the older kind holds the block-wise CRC; kept
// as it is under the standard kind, it would describe no file, and the next start would refuse the
// boot project. False when the file no longer matches the stored CRC in either kind.
bool RewrittenCrc(const ApplicationRecord* pApp, const char* pszPrefix, RTS_UI32 ulStored, RTS_UI32* pulCrc) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT, path, sizeof(path), pszPrefix) != ERR_OK) {
        return false;
    }
    RTS_UI32 standard = 0;
    if (!FileCrc(path, &standard)) return false;
    if (standard != ulStored) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_SIZE size = SysFileGetSize(path, &result);
        RTS_UI32 blockwise = 0;
        if (result != ERR_OK || SysFileGenerateCRC(path, size, &blockwise) != ERR_OK || blockwise != ulStored) {
            return false;
        }
    }
    *pulCrc = standard;
    return true;
}

// The end of a load that produced a loaded program: sessions, check file, retains, revalidation.
RTS_RESULT FinishLoad(ApplicationRecord* pApp, const char* pszName, const char* pszPrefix, RTS_UI32 ulFlags,
                      RTS_UI32 ulCrc) {
    AppRemoveAllSessions(pApp);
    const bool firstLoad =
        (ulFlags & 1u) != 0 || AppKey(pApp->szName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS, 0) != 0;
    if (pApp->RetainType == APP_RETAIN_TYPE_NONE) {
        Log(LOG_INFO, ERR_OK, 18,
            "Retains deactivated of bootproject of application [<app>%s</app>], RetainType=None", pApp->szName);
    } else {
        const RTS_RESULT retains = AppCheckRetainGuids(pApp);
        if (retains == ERR_NO_OBJECT || retains == ERR_NOT_IMPLEMENTED) {
            // No retain area, or no retain memory to compare with.
            Log(LOG_INFO, ERR_OK, 22, "No retain area in bootproject of application [<app>%s</app>]", pApp->szName);
        } else if (retains == ERR_OK) {
            // Data that the load initialised match only because they are new: that is said, as
            // a loss where no first load asked for it.
            if (pApp->bRetainsInitialized != 0) {
                Log(firstLoad ? LOG_INFO : LOG_WARNING, ERR_OK, 49,
                    "Retain data are initialized now of [<app>%s</app>]", pApp->szName);
            } else if (!HasOpState(pApp, OS_EXCEPTION)) {
                Log(LOG_INFO, ERR_OK, 7, "Retains matched to bootproject of application [<app>%s</app>]", pApp->szName);
            }
        } else {
            AppUpdateRetainGuids(pApp);
            Log(LOG_ERROR, retains, 8, "Retains mismatch to bootproject of application [<app>%s</app>]", pApp->szName);
            return retains;
        }
    }
    AppBootprojectRevalidate(pApp->szName, pApp->szBootproject, pszPrefix, pApp);
    // The marks of a first load (the check file's flag, the key) did their work once the retain
    // data they initialised are in a file: then the check file is written again without the flag
    // and the key goes. Until then they stay, and a start after a crash initialises again.
    if (StoreInitializedRetains(pApp)) {
        if ((ulFlags & 1u) != 0) {
            RTS_UI32 crc = 0;
            if (RewrittenCrc(pApp, pszPrefix, ulCrc, &crc)) {
                AppBootprojectWriteCrcFile(pApp, crc);
            } else {
                Log(LOG_ERROR, ERR_FAILED, 14,
                    "Bootproject <boot>%s</boot> changed since it was loaded: its check file keeps the first-load flag",
                    pApp->szBootproject);
            }
        }
        RemoveAppKey(pApp->szName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
    }
    PostApp(APPEVT_BOOTPROJECT_LOADED, pApp);
    Log(LOG_INFO, ERR_OK, 6, "Bootproject of application [<app>%s</app>] loaded", pApp->szName);
    char guid[40];
    RTS_GUID value{};
    AppGetCodeGuid(pApp, &value);
    CMUtlGUIDToString(&value, guid, 37);
    Log(LOG_DEBUG, ERR_OK, 3, "application=<app>%s</app>, codeid=<codeid>%s</codeid>", pApp->szName, guid);
    AppGetDataGuid(pApp, &value);
    CMUtlGUIDToString(&value, guid, 37);
    Log(LOG_DEBUG, ERR_OK, 4, "application=<app>%s</app>, dataid=<dataid>%s</dataid>", pApp->szName, guid);

    // The symbol file comes back from the copy kept with the boot project.
    char symbols[APP_PATH_SIZE];
    char bootSymbols[APP_PATH_SIZE];
    if (BootprojectPath(pszName, CMPAPP_EXT_SYMBOL_FILE, symbols, sizeof(symbols), pszPrefix) == ERR_OK &&
        BootprojectPath(pszName, CMPAPP_EXT_BOOT_SYMBOL_FILE, bootSymbols, sizeof(bootSymbols), pszPrefix) == ERR_OK) {
        const RTS_RESULT copied = SysFileCopy(symbols, bootSymbols, nullptr);
        if (copied != ERR_OK && FileExists(bootSymbols)) {
            Log(LOG_WARNING, copied, 0, "Symbol file <file>%s</file> of <app>%s</app> could not be restored from <file>%s</file>",
                symbols, pApp->szName, bootSymbols);
        }
    }
    AppSetOperatingState(pApp, OS_BOOTPROJECT_VALID);
    return ERR_OK;
}

// The load of a boot project whose code the code protection refused fails as denied: the reason
// is said here, for the one who looks at the log.
void LogCodeProtectionRefusal(const char* pszBootproject, RTS_RESULT result) {
    const char* reason = nullptr;
    if (result == ERR_APP_SIGNED_CODE_REQUIRED) {
        reason = "unsigned code, SECURITY.CodeProtection=MIN_SIGNED";
    } else if (result == ERR_X509_CERT_UNTRUSTED) {
        reason = "the certificate of its signer is not trusted";
    } else if (result == ERR_SIGNATURE_MISMATCH) {
        reason = "its signature does not verify";
    }
    if (reason != nullptr) Log(LOG_ERROR, result, 39, "Bootproject <boot>%s</boot> refused: %s", pszBootproject, reason);
}

}  // namespace

RTS_RESULT AppBootprojectReplay(const char* pszPath, const char* pszBootproject, RTS_UI32 ulFlags) {
    if (pszPath == nullptr || pszBootproject == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE fileSize = SysFileGetSize(pszPath, &result);
    if (result != ERR_OK || fileSize == 0) return ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return ERR_FAILED;

    RTS_UI8 headerBuffer[kHeaderBufferSize];
    BTagReader reader;
    RTS_I32 state = BTAG_READ_ERROR;
    RTS_UI32 id = 0;
    RTS_RESULT failure = ERR_OK;
    if (BTagReaderFileInit(&reader, headerBuffer, sizeof(headerBuffer), hFile) != ERR_OK ||
        BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_ENTERED ||
        BTagReaderGetTagId(&reader, &id) != ERR_OK) {
        id = 0;
    }
    if (id == APP_BP_TAG_OLD_FORMAT) {
        failure = ReplayOldFormat(hFile, fileSize, &reader, pszBootproject);
    } else if (id == APP_BP_TAG_HEADER) {
        S().bootprojectCodeGuid = RTS_GUID{};
        S().bootprojectDataGuid = RTS_GUID{};
        ReplayHeader header;
        const bool headerRead = ReadHeader(&reader, &header);
        const RTS_RESULT ident = SysTargetCheckIdent(&header.target, nullptr);
        if (ident != ERR_OK) {
            Log(LOG_ERROR, ERR_ID_MISMATCH, 37, "Target mismatch of bootproject: Error=%s", MismatchText(ident));
            SysFileClose(hFile);
            return ident;
        }
        if (headerRead && header.szName[0] != '\0') {
            failure = header.szParent[0] != '\0' ? CheckParent(header) : ERR_OK;
            if (failure == ERR_OK && SysFileSetPos(hFile, reader.ulPos) != ERR_OK) failure = ERR_FAILED;
            if (failure == ERR_OK) failure = ReplayRecords(hFile, fileSize, pszBootproject, ulFlags, header.ulSessionId);
        }
    } else {
        Log(LOG_ERROR, ERR_FAILED, 48, "Bootproject format of <boot>%s</boot> not supported", pszBootproject);
    }
    const RTS_RESULT closed = SysFileClose(hFile);
    return failure != ERR_OK ? failure : closed;
}

RTS_RESULT AppTakeOverBootprojectGuids(ApplicationRecord* pApp) {
    State& s = S();
    if (pApp == nullptr || !HasOpState(pApp, OS_DOWNLOAD) || IsZero(s.bootprojectCodeGuid) ||
        IsZero(s.bootprojectDataGuid)) {
        return ERR_FAILED;
    }
    pApp->BootprojectCodeGuid = s.bootprojectCodeGuid;
    pApp->BootprojectDataGuid = s.bootprojectDataGuid;
    return ERR_OK;
}

RTS_RESULT AppLoadBootproject(const char* pszName, const char* pszPrefix) {
    if (pszName == nullptr) return ERR_PARAMETER;
    if (S().bSafeMode.load() != 0) {
        Log(LOG_INFO, ERR_FAILED, 25, "Loading bootproject denied of [<app>%s</app>] <source>safe mode</source>",
            pszName);
        return ERR_OPERATION_DENIED;
    }
    // Names become paths and setting keys.
    if (!AppIsValidName(pszName)) return ERR_PARAMETER;
    if (AppKey(pszName, CMPAPP_KEY_SUFFIX_LOAD, 1) == 0) {
        Log(LOG_INFO, ERR_FAILED, 25, "Loading bootproject denied of [<app>%s</app>] <source>setting</source>", pszName);
        return ERR_OPERATION_DENIED;
    }
    AppEventParamBootprojectDeny deny{pszName, 0};
    Post(APPEVT_PREPARE_LOAD_BOOTPROJECT, APPEVT_PARAMID_BootprojectDeny, APPEVT_VERSION_1, &deny);
    if (deny.ulDeny != 0) {
        Log(LOG_INFO, ERR_FAILED, 25, "Bootproject of [<app>%s</app>] denied to load <source>event</source>", pszName);
        return ERR_OPERATION_DENIED;
    }

    char bootproject[256];
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, CMPAPP_KEY_SUFFIX_BOOTPROJECT);
    RTS_I32 length = static_cast<RTS_I32>(sizeof(bootproject));
    if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, bootproject, &length, pszName, 0) != ERR_OK ||
        bootproject[0] == '\0') {
        CMUtlSafeStrCpy(bootproject, sizeof(bootproject), pszName);
    }
    bootproject[sizeof(bootproject) - 1] = '\0';
    if (!AppIsValidName(bootproject)) {
        Log(LOG_ERROR, ERR_PARAMETER, 9, "Loading bootproject <boot>%s</boot> failed", pszName);
        return ERR_PARAMETER;
    }

    char path[APP_PATH_SIZE];
    RTS_RESULT result = AppBootprojectInvalidate(pszName, bootproject, pszPrefix, path, sizeof(path), 0);
    if (result != ERR_OK) return result;
    char crcPath[APP_PATH_SIZE];
    RTS_UI32 flags = 0;
    RTS_UI32 crc = 0;
    if (BootprojectPath(bootproject, CMPAPP_EXT_CRC, crcPath, sizeof(crcPath), pszPrefix) != ERR_OK ||
        AppBootprojectCheckCrc(pszName, crcPath, bootproject, path, &flags, &crc) != ERR_OK) {
        return ERR_FAILED;
    }
    if (ApplicationRecord* pExisting = AppFindApplicationByName(pszName, nullptr)) {
        // Its retain data go to the retain memory before the application makes room.
        const RTS_RESULT saved = AppSaveRetainAreas(pExisting);
        if (saved != ERR_OK && saved != ERR_NOT_SUPPORTED && saved != ERR_NOT_IMPLEMENTED) return ERR_FAILED;
        if (AppDeleteApplication(pExisting, APP_STOP_REASON_SHUTDOWN) != ERR_OK) return ERR_FAILED;
    }

    AppEventParamBootproject load{pszName};
    Post(APPEVT_LOAD_BOOTPROJECT, APPEVT_PARAMID_Bootproject, APPEVT_VERSION_1, &load);
    result = AppBootprojectReplay(path, bootproject, flags);
    S().bootprojectCodeGuid = RTS_GUID{};
    S().bootprojectDataGuid = RTS_GUID{};

    ApplicationRecord* pApp = AppFindApplicationByName(pszName, nullptr);
    RTS_UI32 loaded = 0;
    if (pApp != nullptr) AppIsProgramLoaded(pApp, &loaded);
    if (result == ERR_OK && pApp != nullptr && loaded != 0) {
        result = FinishLoad(pApp, pszName, pszPrefix, flags, crc);
        if (result == ERR_OK) {
            ForceLoadPersistent(pApp);
            return ERR_OK;
        }
    } else if (result != ERR_OK && pApp != nullptr && loaded == 0) {
        if (result == ERR_APP_RETAIN_RESTORE) {
            Log(LOG_ERROR, result, 8, "Loading retain data failed [<app>%s</app>]", pszName);
        } else if (result == ERR_APP_RETAIN_GUID_MISMATCH) {
            Log(LOG_ERROR, result, 8, "Retains mismatch to bootproject of application [<app>%s</app>]", pszName);
        } else {
            LogCodeProtectionRefusal(bootproject, result);
            result = ERR_OPERATION_DENIED;
        }
    }
    if (pApp != nullptr) AppDeleteApplication(pApp, APP_STOP_REASON_DELETE);
    Log(LOG_ERROR, result, 9, "Loading bootproject <boot>%s</boot> failed", bootproject);
    // The boot project stays invalidated as configured.
    return result != ERR_OK ? result : ERR_FAILED;
}

RTS_RESULT AppLoadBootprojects(void) {
    if (S().bSafeMode.load() != 0) {
        Log(LOG_INFO, ERR_FAILED, 25, "Loading bootprojects denied <source>safe mode</source>");
        return ERR_OPERATION_DENIED;
    }
    LoadCount count;
    bool retry = false;
    bool updateRetain = true;
    RTS_RESULT result = LoadPass(&count, false, &retry, &updateRetain);
    if (retry) {
        // Retain data that did not fit: the retain memory is laid out anew and the list loaded again.
        updateRetain = false;
        RetainUpdate();
        bool again = false;
        const RTS_RESULT second = LoadPass(&count, true, &again, &updateRetain);
        if (second != ERR_OK) result = second;
    }
    if (count.tried == 0 || updateRetain) RetainUpdate();
    AppEventParamBootprojects param{count.tried, count.loaded};
    Post(APPEVT_BOOTPROJECTS_LOADED, APPEVT_PARAMID_Bootprojects, APPEVT_VERSION_1, &param);
    return result;
}

RTS_RESULT AppStartBootprojects(void) {
    char name[APP_MAX_NAME_LEN + 1];
    RTS_RESULT walk = ERR_OK;
    for (RTS_I32 next = AppGetFirstConfiguredBootproject(name, sizeof(name), 0, &walk); next >= 0;
         next = AppGetNextConfiguredBootproject(next, name, sizeof(name), 0, &walk)) {
        const RTS_I32 start = AppKey(name, CMPAPP_KEY_SUFFIX_START, 1);
        ApplicationRecord* pApp = AppFindApplicationByName(name, nullptr);
        if (pApp == nullptr) continue;
        RTS_UI32 mode = 0;
        if (Imp().devGetOperationMode != nullptr && Imp().devGetOperationMode(&mode) == ERR_OK &&
            mode == DEV_OPMODE_LOCKED && AppKey(name, CMPAPP_KEY_SUFFIX_LOCKED_STATE, 0) != 1) {
            Log(LOG_INFO, ERR_FAILED, 32, "Application [<app>%s</app>] denied to start <source>locked mode</source>",
                name);
            continue;
        }
        if (start == 0) {
            Log(LOG_INFO, ERR_FAILED, 32, "Application [<app>%s</app>] denied to start <source>setting</source>", name);
            continue;
        }
        AppEventParamDeny deny{pApp, 0};
        Post(APPEVT_PREPARE_START_BOOTPROJECT, APPEVT_PARAMID_Deny, APPEVT_VERSION_1, &deny);
        if (deny.ulDeny != 0) {
            Log(LOG_INFO, ERR_FAILED, 32, "Application [<app>%s</app>] denied to start <source>event</source>", name);
            continue;
        }
        PostApp(APPEVT_START_BOOTPROJECT, pApp);
        const RTS_RESULT result = AppStartApplication(pApp);
        if (result == ERR_OK) {
            Log(LOG_INFO, ERR_OK, 10, "Application [<app>%s</app>] started", name);
        } else if (result == ERR_NOT_SUPPORTED) {
            Log(LOG_INFO, ERR_NOT_SUPPORTED, 39, "Application [<app>%s</app>] not started", name);
        } else if (result == ERR_EXCEPTION) {
            Log(LOG_ERROR, ERR_EXCEPTION, 38,
                "Application [<app>%s</app>] not started, because it is in exception state", name);
        } else {
            Log(LOG_ERROR, result, 11, "Application [<app>%s</app>] failed to start", name);
        }
        PostApp(APPEVT_BOOTPROJECT_START_DONE, pApp);
    }
    return ERR_OK;
}
