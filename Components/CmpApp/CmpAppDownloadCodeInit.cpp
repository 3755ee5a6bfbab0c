// Tag 0x86 of a download: its children name the entries of the code initialisation and a few
// values of the application; the tag ends the download or online change. A download that
// succeeded commits and registers its boot project; one that failed discards it, and a failed
// download (not an online change) takes its application with it. A boot project that was not
// stored, for whatever reason, leaves the one stored before as it was: its files, its retain
// data and its entry in the list, which the next start loads.
#include "CmpAppDownloadRequest.h"

#include "CmpChecksumItf.h"

#include <cstring>
#include <utility>

using namespace app;

namespace {

constexpr RTS_UI32 kChildCodeInit = 0x60;
constexpr RTS_UI32 kChildGlobalInit = 0x61;
constexpr RTS_UI32 kChildRelocate = 0x62;
constexpr RTS_UI32 kChildDownloadPou = 0x63;
constexpr RTS_UI32 kChildGlobalExit = 0x64;
constexpr RTS_UI32 kChildRuntimeVersion = 0x65;
constexpr RTS_UI32 kChildValue66 = 0x66;
constexpr RTS_UI32 kChildValue67 = 0x67;
constexpr RTS_UI32 kChildLinkedArea = 0x68;
constexpr RTS_UI32 kChildSystemEntry = 0x69;
constexpr RTS_UI32 kChildSegmentTable = 0x6B;
constexpr RTS_UI32 kChildOcConcurrentBefore = 0x6C;
constexpr RTS_UI32 kChildOc2Repeatable = 0x6D;
constexpr RTS_UI32 kChildFlags = 0x6E;
constexpr RTS_UI32 kChildInfoBlock = 0x6F;
constexpr RTS_UI32 kChildOcConcurrentAfter = 0x70;
constexpr RTS_UI32 kChildCoreDump = 0x71;
constexpr RTS_UI32 kChildCrc = 0x72;
constexpr RTS_UI32 kChildCodeFormatVersion = 0x73;

struct CodeInitChildren {
    AppCodeInitLocations locations{};
    RTS_UI32 value66 = 0;
    RTS_UI32 value67 = 0;
    RTS_UI32 codeFormatVersion = APP_CODE_FORMAT_VERSION_DEFAULT;
    RTS_UI32 linkedAreas[APP_NUM_AREAS] = {};
    bool hasLinkedAreas = false;
    RTS_UI32 nextLinkedArea = 0;
    AppLocationRef systemEntry{};
    AppLocationRef segmentTable{};
    AppLocationRef infoBlock{};
    AppLocationRef coreDump{};
    bool hasFlags = false;
    RTS_UI32 flags = 0;
    bool crcMatched = false;
    RTS_RESULT malformed = ERR_OK;  // the first child that does not read as its kind
};

AppLocationRef* LocationChild(CodeInitChildren& c, RTS_UI32 ulChild) {
    AppCodeInitLocations& l = c.locations;
    switch (ulChild) {
        case kChildCodeInit:
            return &l.CodeInit;
        case kChildGlobalInit:
            return &l.GlobalInit;
        case kChildRelocate:
            return &l.Relocate;
        case kChildDownloadPou:
            return &l.DownloadPou;
        case kChildGlobalExit:
            return &l.GlobalExit;
        case kChildRuntimeVersion:
            return &l.RuntimeVersion;
        case kChildOcConcurrentBefore:
            return &l.OcConcurrentBefore;
        case kChildOc2Repeatable:
            return &l.Oc2Repeatable;
        case kChildOcConcurrentAfter:
            return &l.OcConcurrentAfter;
        case kChildSystemEntry:
            return &c.systemEntry;
        case kChildSegmentTable:
            return &c.segmentTable;
        case kChildInfoBlock:
            return &c.infoBlock;
        case kChildCoreDump:
            return &c.coreDump;
        default:
            return nullptr;
    }
}

RTS_UI32* ValueChild(CodeInitChildren& c, RTS_UI32 ulChild) {
    switch (ulChild) {
        case kChildValue66:
            return &c.value66;
        case kChildValue67:
            return &c.value67;
        case kChildCodeFormatVersion:
            return &c.codeFormatVersion;
        case kChildFlags:
            c.hasFlags = true;
            return &c.flags;
        default:
            return nullptr;
    }
}

// One entry of the table of area starts the code was linked for: at the running index or at
// the index the child gives, which must name an area.
RTS_RESULT LinkedArea(CodeInitChildren& c, const RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_UI32 value = 0;
    if (!ReadU32(pContent, ulSize, &value)) return ERR_PARAMETER;
    RTS_UI32 index = c.nextLinkedArea;
    if (ulSize >= 8) ReadU32(pContent + 4, 4, &index);
    if (index >= APP_NUM_AREAS) return ERR_OUT_OF_RANGE;
    c.linkedAreas[index] = value;
    c.hasLinkedAreas = true;
    c.nextLinkedArea = index + 1;
    return ERR_OK;
}

// The CRC of the whole download, taken with its own field 0, against the one the child carries.
void CheckCrc(DownloadRequest& d, CodeInitChildren& c, RTS_UI8* pContent, RTS_UI32 ulSize) {
    RTS_UI32 expected = 0;
    if (d.pSession == nullptr || ulSize != 4 || !ReadU32(pContent, ulSize, &expected)) return;
    memset(pContent, 0, 4);
    const RTS_UI32 crc = CRC32Finish2(CRC32Update2(d.pSession->Crc, d.pPart, d.ulPartSize));
    c.crcMatched = crc == expected;
}

void ReadChildren(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize, CodeInitChildren* pChildren) {
    CodeInitChildren& c = *pChildren;
    const bool complete = ForEachChild(pContent, ulSize, [&](RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        RTS_RESULT result = ERR_OK;
        if (AppLocationRef* location = LocationChild(c, id)) {
            if (!ReadLocation(content, size, location)) result = ERR_PARAMETER;
        } else if (RTS_UI32* value = ValueChild(c, id)) {
            if (!ReadU32(content, size, value)) result = ERR_PARAMETER;
        } else if (id == kChildLinkedArea) {
            result = LinkedArea(c, content, size);
        } else if (id == kChildCrc) {
            CheckCrc(d, c, content, size);
        }
        if (result != ERR_OK && c.malformed == ERR_OK) c.malformed = result;
        return false;
    });
    if (!complete && c.malformed == ERR_OK) c.malformed = ERR_PARAMETER;
}

// The places the application's code is looked up at later must lie inside their areas.
RTS_RESULT CheckStoredPlaces(ApplicationRecord* pApp, const CodeInitChildren& c) {
    const std::pair<const AppLocationRef*, RTS_UI32> places[] = {
        {&c.segmentTable, sizeof(AppSegmentTable)}, {&c.infoBlock, 1}, {&c.coreDump, 1}, {&c.systemEntry, 1}};
    for (const auto& [at, bytes] : places) {
        if (at->bValid != 0 && LocationAddress(pApp, *at, bytes) == nullptr) return ERR_OUT_OF_RANGE;
    }
    return ERR_OK;
}

void StoreValues(ApplicationRecord* pApp, const CodeInitChildren& c) {
    pApp->CodeInitValue66 = c.value66;
    pApp->CodeInitValue67 = c.value67;
    pApp->CodeFormatVersion = c.codeFormatVersion;
    if (c.hasFlags) {
        AndWord(pApp->ApplicationFlags, ~APP_FLAGS_FROM_DOWNLOAD);
        OrWord(pApp->ApplicationFlags, c.flags & APP_FLAGS_FROM_DOWNLOAD);
    }
    pApp->SegmentTableRef = c.segmentTable;
    pApp->AreaInfoRef = c.infoBlock;
    pApp->CoreDumpRef = c.coreDump;
}

void FollowParentsException(ApplicationRecord* pApp) {
    ApplicationRecord* pParent = pApp->pParent;
    if (pParent != nullptr && HasOpState(pParent, OS_EXCEPTION)) {
        AppExceptionHandler(pApp, pParent->ExceptionCode, nullptr);
    }
}

// The download or online change failed before its code was initialised.
RTS_RESULT Fail(DownloadRequest& d) {
    ApplicationRecord* pApp = d.pApp;
    const bool inException = HasOpState(pApp, OS_EXCEPTION);
    if (pApp->DownloadError != ERR_OK) {
        Log(LOG_ERROR, pApp->DownloadError, 68, "Download failed: Application=<app>%s</app>", pApp->szName);
    }
    bool kept = false;
    if (!d.Replay()) {
        // What the failed download wrote is discarded; the boot project before it stays.
        AppBootprojectClose(pApp, 1);
        kept = !d.bOnlineChange && KeepStoredBootproject(pApp);
    }
    if (d.bOnlineChange && inException) {
        Log(LOG_ERROR, ERR_FAILED, 24, "Online change denied. Application <app>%s</app> is in exception state!",
            pApp->szName);
    }
    bool deleted = false;
    // A download that only stores its boot project never takes the running application with it.
    const bool keepsRunning = d.bStoreOnly && HasOpState(pApp, OS_PROGRAM_LOADED);
    if (!d.bOnlineChange && !inException && !keepsRunning) {
        // A replayed boot project is the loader's to deal with, and a boot project kept from before
        // is the next start's: their files stay, which a deletion by the user would take.
        const AppStopReason reason = d.Replay() || kept ? APP_STOP_REASON_DELETE : APP_STOP_REASON_USER;
        deleted = AppDeleteApplication(pApp, reason) == ERR_OK;
    }
    if (deleted) {
        d.bAppDeleted = true;
        d.pSession = nullptr;  // the application's sessions went with it
        d.bStop = true;
    } else {
        AppResetOperatingState(pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE | OS_STORE_BOOTPROJECT_ONLY);
    }
    return ERR_EXCEPTION;
}

// A signed download whose CRC does not match: nothing of it is used.
RTS_RESULT Reject(DownloadRequest& d) {
    Log(LOG_ERROR, ERR_SIGNATURE_MISMATCH, 68, "Download failed: Application=<app>%s</app>", d.pApp->szName);
    NoteDownloadError(d.pApp, ERR_SIGNATURE_MISMATCH);
    if (!d.Replay()) AppBootprojectClose(d.pApp, 1);
    AppResetOperatingState(d.pApp, OS_DOWNLOAD | OS_ONLINE_CHANGE | OS_STORE_BOOTPROJECT_ONLY);
    return ERR_SIGNATURE_MISMATCH;
}

RTS_RESULT Finish(DownloadRequest& d, const CodeInitChildren& c) {
    ApplicationRecord* pApp = d.pApp;
    // A download that only stores its boot project leaves the running application's values.
    if (!d.bStoreOnly) StoreValues(pApp, c);
    RTS_RESULT result = AppFinishDownload(pApp, &c.locations, d.bOnlineChange ? 1 : 0, d.pRequest->bReplay,
                                          c.hasLinkedAreas ? c.linkedAreas : nullptr);
    bool inPlace = false;
    if (!d.Replay() && d.bCreate) {
        // Only the boot project of a download whose code initialisation succeeded is committed.
        const RTS_UI32 abort = pApp->BootprojectError != ERR_OK || result != ERR_OK ? 1 : 0;
        const RTS_RESULT closed = CloseBootproject(pApp, abort, &inPlace);
        if (closed != ERR_OK && pApp->BootprojectError == ERR_OK) pApp->BootprojectError = closed;
    }
    if (!d.bStoreOnly) {
        if (c.systemEntry.bValid != 0) {
            OrWord(pApp->ApplicationFlags, APP_FLAG_SYSTEM_APPLICATION);
            pApp->SystemAppEntryOffset = c.systemEntry.ulOffset;
        } else {
            pApp->SystemAppEntryOffset = APP_NO_SYSTEM_ENTRY;
        }
    }
    AppResetOperatingState(pApp, OS_STORE_BOOTPROJECT_ONLY);
    // A new boot project that is in place loads at the next start, also when the disk did not
    // confirm all of it (its commit said so): it is registered.
    if (inPlace && result == ERR_OK) {
        if (AppRegisterBootproject(pApp->szName) == ERR_OK) {
            if (pApp->BootprojectError == ERR_OK) PostApp(APPEVT_BOOTPROJECT_CREATED, pApp);
        } else {
            // Only a name that was not listed yet can fail here: no boot project before it to keep.
            Log(LOG_ERROR, ERR_FAILED, 23, "Bootproject of application [<app>%s</app>] could not be registered",
                pApp->szName);
            AppDeleteBootproject(pApp);
            pApp->BootprojectError = ERR_FAILED;
        }
    }
    if (d.bCreate && pApp->BootprojectError != ERR_OK && result == ERR_OK) {
        if (pApp->BootprojectError == ERR_DISK_FULL) {
            Log(LOG_ERROR, pApp->BootprojectError, 23,
                "Creating bootproject for application <app>%s</app> failed. No disk space.", pApp->szName);
            result = ERR_APP_BOOTPROJECT_DISK_FULL;
        } else {
            Log(LOG_ERROR, pApp->BootprojectError, 23, "Creating bootproject for application <app>%s</app> failed.",
                pApp->szName);
            result = ERR_APP_BOOTPROJECT_FAILED;
        }
        PostApp(APPEVT_BOOTPROJECT_CREATE_FAILED, pApp);
    }
    // Without a new boot project in place (not asked for, failed, or a failed code
    // initialisation), the next start loads the one stored before.
    if (!d.Replay() && !d.bOnlineChange && !inPlace) KeepStoredBootproject(pApp);
    SettleStoredRetains(pApp);
    FollowParentsException(pApp);
    // A replay that did not load the program fails the boot project's load.
    NoteDownloadError(pApp, result);
    return result;
}

}  // namespace

namespace app {

void ServeCodeInit(DownloadRequest& d, RTS_UI8* pContent, RTS_UI32 ulSize) {
    ApplicationRecord* pApp = d.pApp;
    BTagWriterStartTag(d.pWriter, APP_DL_REPLY_CODE_INIT, BTAG_ALIGN_4_2, 0);
    FollowParentsException(pApp);
    RTS_RESULT result = ERR_OK;
    if (pApp->DownloadError == ERR_OK && !HasOpState(pApp, OS_EXCEPTION)) {
        CodeInitChildren children;
        ReadChildren(d, pContent, ulSize, &children);
        if (children.malformed == ERR_OK && !d.bStoreOnly) children.malformed = CheckStoredPlaces(pApp, children);
        const bool signedRequest = (d.ulProtectionFlags & APP_PROTECTION_SIGNED) != 0;
        if (children.malformed != ERR_OK) {
            NoteDownloadError(pApp, children.malformed);
            result = Fail(d);
        } else if (signedRequest && !children.crcMatched) {
            result = Reject(d);
        } else {
            result = Finish(d, children);
        }
    } else {
        result = Fail(d);
    }
    AppendU16(d.pWriter, static_cast<RTS_UI16>(result));
    BTagWriterEndTag(d.pWriter, APP_DL_REPLY_CODE_INIT);
}

}  // namespace app
