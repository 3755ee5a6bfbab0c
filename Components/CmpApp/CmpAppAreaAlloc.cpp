// Obtaining and giving back the memory areas of an application: from a listener of
// APPEVT_ALLOC_AREA, the marker memory, the heap, code memory, or a retain segment. An area goes
// back exactly the way it was obtained (its AreaAllocKind) and no other.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>

using namespace app;

namespace {

constexpr RTS_SIZE kKeySize = 160;
// The largest area a download or a boot project may ask for. All areas lie in the low 4 GiB that
// IEC code addresses, beside each other and the runtime's own memory there; a larger size comes
// from a damaged or forged area list. It is refused before anything is allocated or cleared: a
// retain area's size plus its header would wrap, and clearing gigabytes alone stalls a download.
constexpr RTS_UI32 kMaxAreaSize = 0x40000000;  // 1 GiB
// RetainFree modes.
constexpr RTS_UI32 kRetainKeep = 0;
constexpr RTS_UI32 kRetainDelete = 1;
constexpr RTS_UI32 kRetainFailed = 2;
constexpr RTS_UI32 kRetainKeepWithoutStore = 3;
// Results of the retain component.
constexpr RTS_RESULT kRetainNotMatching = 3;
constexpr RTS_RESULT kNoRetainFile = 50;
constexpr RTS_RESULT kRetainContentMismatch = 30;
constexpr RTS_RESULT kRetainReadFailed = 16;

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(CMPAPP_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

bool ReadFlag(const char* pszKey) { return ReadInt(pszKey, 0) != 0; }

// The older key wins when it exists.
bool InitOnMismatch() {
    RTS_I32 value = 0;
    if (SettgGetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_LOAD_WITH_RETAIN_MISMATCH, &value, 0, 0) == ERR_OK) {
        return value != 0;
    }
    return ReadFlag(CMPAPP_KEY_RETAIN_MISMATCH_INIT);
}

bool FirstLoadInitRetains(const ApplicationRecord* pApp) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pApp->szName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
    return ReadFlag(key);
}

void LogArea(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszText, const ApplicationRecord* pApp,
             RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType) {
    Log(iClass, errorId, iInfoId, "%s: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, <type>0x%04x</type>",
        pszText, pApp->szName, static_cast<int>(usArea), static_cast<long>(ulSize), static_cast<unsigned>(usType));
}

void LogRestore(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszText, const ApplicationRecord* pApp,
                RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType) {
    Log(iClass, errorId, iInfoId,
        "%s: [<app>%s</app>], area=<area>%d</area>, size=<size>%ld</size>, type=<type>0x%04x</type>", pszText,
        pApp->szName, static_cast<int>(usArea), static_cast<long>(ulSize), static_cast<unsigned>(usType));
}

// Zeroes a fresh area unless a listener asked to keep the content it supplied; retain,
// persistent and marker areas keep their content in any case.
void ZeroArea(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulKeepResult) {
    const AppAreaType type = pApp->AreaType[usArea];
    if (ulKeepResult == APP_AREA_KEEP_CONTENT) return;
    if ((type & (DA_RETAIN | DA_PERSISTENT | DA_MARKER)) != 0) return;
    memset(pApp->AreaAddress[usArea], 0, pApp->AreaSize[usArea]);
}

void SetArea(ApplicationRecord* pApp, RTS_UI16 usArea, void* pMemory, AppAreaAllocKind kind) {
    SetAreaMemory(pApp, usArea, static_cast<RTS_UI8*>(pMemory), kind);
}

void ClearArea(ApplicationRecord* pApp, RTS_UI16 usArea) { ClearAreaEntry(pApp, usArea); }

void RetainFree(const ApplicationRecord* pApp, void* pData, RTS_UI32 ulMode) {
    if (Imp().retainFree != nullptr && pData != nullptr) Imp().retainFree(pApp->szBootproject, pData, ulMode);
}

// The retain mode of a release that keeps the data: by the exception that ended the application.
RTS_UI32 KeepMode(const ApplicationRecord* pApp) {
    if (pApp->ExceptionCode == RTSEXCPT_RETAIN_IDENTITY_MISMATCH) return kRetainDelete;
    // The retain file belongs to the boot project kept on disk for another program.
    if ((pApp->BootprojectFlags & APP_BP_FLAG_OTHER_STORED) != 0) return kRetainKeepWithoutStore;
    return pApp->ExceptionCode != 0 ? kRetainKeepWithoutStore : kRetainKeep;
}

// Gives plain (non-retain) memory back by the way it was obtained, once the area no longer holds it.
void FreePlainMemory(ApplicationRecord* pApp, RTS_UI16 usArea) {
    void* memory = pApp->AreaAddress[usArea];
    TakeAreaMemory(pApp, usArea);
    switch (pApp->AreaAllocKind[usArea]) {
        case APP_AREA_ALLOC_LISTENER: {
            AppEventParamArea param{0, pApp, pApp->AreaType[usArea], pApp->AreaSize[usArea], memory, 0};
            Post(APPEVT_ALLOC_AREA, APPEVT_PARAMID_Area, APPEVT_VERSION_Area, &param);
            pApp->AreaAllocKind[usArea] = APP_AREA_ALLOC_NONE;
            break;
        }
        case APP_AREA_ALLOC_AREA:
            // Marker memory stays mapped when the platform does not take it back.
            SysMemFreeArea(CMPAPP_NAME, memory);
            break;
        case APP_AREA_ALLOC_DATA:
            SysMemFreeData(CMPAPP_NAME, memory);
            break;
        case APP_AREA_ALLOC_CODE:
            SysMemFreeCode(CMPAPP_NAME, memory);
            break;
        case APP_AREA_ALLOC_RETAIN:
            RetainFree(pApp, memory, kRetainDelete);
            break;
        default:
            break;
    }
}

}  // namespace

namespace app {

void DisownKeptRetainData(const ApplicationRecord* pApp, void* pData) {
    if (Imp().retainDisown == nullptr || pData == nullptr) return;
    Imp().retainDisown(pApp->szBootproject, pData);
}

bool AreaSizeAllowed(const ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType) {
    if (ulSize <= kMaxAreaSize) return true;
    LogArea(LOG_ERROR, ERR_NO_MEMORY, 74, "Area larger than 1 GiB refused", pApp, usArea, ulSize, usType);
    return false;
}

bool OnlineChangeKeepsArea(const ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType) {
    if (pApp->AreaAddress[usArea] == nullptr) return true;  // a new area: no task uses it yet
    if (AreaKeptForChild(pApp, usArea)) {
        Log(LOG_ERROR, ERR_NOT_SUPPORTED, 74,
            "Online change of <app>%s</app> refused: area %d is still used by the tasks of a deleted child, a download "
            "is needed",
            pApp->szName, static_cast<int>(usArea));
        return false;
    }
    const AppAreaType type = pApp->AreaType[usArea];
    const RTS_UI32 size = pApp->AreaSize[usArea];
    if (type == usType && (size == ulSize || ((usType & DA_PERSISTENT) != 0 && ulSize <= size))) return true;
    Log(LOG_ERROR, ERR_NOT_SUPPORTED, 74,
        "Online change of <app>%s</app> refused: area %d would change from size %ld type 0x%04x to size %ld type "
        "0x%04x, a download is needed",
        pApp->szName, static_cast<int>(usArea), static_cast<long>(size), static_cast<unsigned>(type),
        static_cast<long>(ulSize), static_cast<unsigned>(usType));
    return false;
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Freeing

RTS_RESULT AppFreeArea(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 bKeepRetain, RTS_UI32 bRelease) {
    if (pApp == nullptr || usArea >= APP_NUM_AREAS) return ERR_PARAMETER;
    void* address = pApp->AreaAddress[usArea];
    const AppAreaType type = pApp->AreaType[usArea];
    Log(LOG_DEBUG, ERR_OK, 0, "Free area: application=%s, address=0x%p, area=%d, size=%d, type=0x%04x", pApp->szName,
        address, static_cast<int>(usArea), static_cast<int>(pApp->AreaSize[usArea]), static_cast<unsigned>(type));
    if (address == nullptr) return ERR_PARAMETER;
    // The property accessors are called through variables of the application's memory: one that
    // lay in this area is not read from it again (a download names them anew).
    const auto* begin = static_cast<const RTS_UI8*>(address);
    for (RTS_VOID_FCTPTR*& variable : pApp->PropAccessor) {
        const auto* at = reinterpret_cast<const RTS_UI8*>(variable);
        if (at != nullptr && at >= begin && static_cast<RTS_UINTPTR>(at - begin) < pApp->AreaSize[usArea]) {
            variable = nullptr;
        }
    }
    if (IsParentArea(pApp, usArea)) {
        ClearArea(pApp, usArea);  // the parent's memory stays the parent's
        return ERR_OK;
    }
    if (TakeAreaKeptForChild(pApp, usArea)) {
        if ((type & DA_RETAIN) != 0 && bKeepRetain == 0) DisownKeptRetainData(pApp, address);
        Log(LOG_WARNING, ERR_TIMEOUT, 0,
            "Application [<app>%s</app>]: area %d is kept, not freed, for a deleted child whose tasks may still use it",
            pApp->szName, static_cast<int>(usArea));
        ClearArea(pApp, usArea);
        return ERR_OK;
    }
    const bool retain = (type & DA_RETAIN) != 0;
    const bool persistent = (type & DA_PERSISTENT) != 0;
    if (retain && bKeepRetain == 0 && bRelease != 0) memset(address, 0, pApp->AreaSize[usArea]);

    if (retain && persistent) {
        // A persistent retain area keeps its description, so that the next download finds it.
        TakeAreaMemory(pApp, usArea);
        if (bKeepRetain != 0) {
            RetainFree(pApp, address, KeepMode(pApp));
            return ERR_OK;
        }
        RetainFree(pApp, address, kRetainDelete);
        if (bRelease == 0) return ERR_OK;
    } else if (persistent && bRelease == 0) {
        return ERR_OK;
    } else if (retain) {
        TakeAreaMemory(pApp, usArea);
        RetainFree(pApp, address, bKeepRetain != 0 ? KeepMode(pApp) : kRetainDelete);
    } else {
        FreePlainMemory(pApp, usArea);
    }
    ClearArea(pApp, usArea);
    return ERR_OK;
}

RTS_RESULT AppFreeAreas(ApplicationRecord* pApp, RTS_UI32 bKeepRetain, RTS_UI32 bRelease) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (bKeepRetain != 0) {
        PutStoredRetainsBack(pApp);
    } else {
        DropStoredRetains(pApp);
    }
    {
        ListLock lock;
        for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
            if (p->pParent == pApp && p->szName[0] != '\0') AppFreeAreas(p, bKeepRetain, bRelease);
        }
    }
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pApp->AreaAddress[i] != nullptr && !IsParentArea(pApp, i)) AppFreeArea(pApp, i, bKeepRetain, bRelease);
    }
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Allocation of one area

namespace {

struct RetainAllocation {
    ApplicationRecord* pApp;
    RTS_UI16 usArea;
    RTS_UI32 ulSize;
    AppAreaType usType;
    RTS_GUID newDataGuid;
    bool bReplay;
    bool firstLoadInit;
    // The code GUID of the boot project being loaded, while one is (its data may have been kept
    // apart while a download ran in its segments); null otherwise.
    const RTS_GUID* pLoadingCode;
};

RTS_RESULT Alloc(const RetainAllocation& a, const RTS_GUID& guid, bool bReportNew, void** ppData) {
    *ppData = nullptr;
    if (Imp().retainAlloc == nullptr) return ERR_NOT_IMPLEMENTED;
    return Imp().retainAlloc(a.pApp->szBootproject, &guid, a.pApp->RetainType, a.usType, a.ulSize, bReportNew ? 1 : 0,
                             ppData);
}

RTS_RESULT Restore(const RetainAllocation& a, void* pData, const RTS_GUID* pGuid) {
    if (Imp().retainRestore == nullptr) return ERR_NOT_IMPLEMENTED;
    return Imp().retainRestore(a.pApp->szBootproject, pData, a.ulSize, pGuid, a.usType, 0);
}

// Two entries: a log entry holds 127 characters.
void LogMissingRetainFile(const ApplicationRecord* pApp) {
    char path[APP_PATH_SIZE] = "";
    BootprojectPath(pApp->szBootproject, CMPAPP_EXT_RETAIN, path, sizeof(path));
    Log(LOG_ERROR, ERR_APP_RETAIN_RESTORE, 40, "Retain file %s and its backup are missing", path);
    Log(LOG_ERROR, ERR_APP_RETAIN_RESTORE, 40, "[<app>%s</app>]: [CmpApp] %s=1 starts it without its retain data",
        pApp->szName, CMPAPP_KEY_RETAIN_MISMATCH_INIT);
}

// A retain area that got no segment: no setting accepts that, whatever it accepts of the data.
RTS_RESULT SegmentNotObtained(const RetainAllocation& a, RTS_RESULT result) {
    LogArea(LOG_EXCEPTION, ERR_NO_MEMORY, 16, "Allocate retain area failed, no memory", a.pApp, a.usArea, a.ulSize,
            a.usType);
    return result == ERR_FAILED || result == ERR_OK ? ERR_APP_RETAIN_NO_ROOM : result;
}

// A retain area: a segment of the retain memory tied to the boot project, a GUID and the area.
RTS_RESULT AllocRetainArea(RetainAllocation a) {
    ApplicationRecord* pApp = a.pApp;
    if (pApp->RetainType == APP_RETAIN_TYPE_NONE) {
        a.bReplay = false;
        pApp->bRetainsInitialized = 1;
    }
    const bool mismatchException = ReadFlag(CMPAPP_KEY_RETAIN_MISMATCH_EXCEPTION);
    const bool initOnMismatch = InitOnMismatch();
    const RTS_UI32 retainId = pApp->AreaRetainId[a.usArea];
    const RTS_GUID idGuid = AreaIdGuid(retainId);

    // The area's identifier first; the new data GUID when there is none or it finds nothing.
    RTS_GUID guid = idGuid;
    void* segment = nullptr;
    RTS_RESULT result = ERR_FAILED;
    if (retainId != 0) {
        result = Alloc(a, idGuid, a.bReplay, &segment);
        if (result != ERR_OK && segment != nullptr) RetainFree(pApp, segment, kRetainFailed);
    }
    if (retainId == 0 || result != ERR_OK) {
        guid = a.newDataGuid;
        result = Alloc(a, guid, a.bReplay, &segment);
    }
    // A start after a download that did not become the boot project: the segment holds the
    // download's data, this boot project's own were kept apart (or marked as lost).
    if (a.pLoadingCode != nullptr && pApp->RetainType == APP_RETAIN_TYPE_INSRAM && segment != nullptr &&
        (result == ERR_OK || result == kRetainNotMatching)) {
        const RTS_GUID& asked = retainId != 0 ? idGuid : a.newDataGuid;
        const KeptRetains kept = TakeKeptRetains(pApp, *a.pLoadingCode, asked, a.usType, segment, a.ulSize);
        if (kept == KeptRetains::Whole) {
            guid = asked;
            result = ERR_OK;
        } else if (kept == KeptRetains::Lost) {
            pApp->bRetainsInitialized = 1;
        }
    }
    if (result == kRetainNotMatching && segment != nullptr) {
        if (a.firstLoadInit) {
            pApp->bRetainsInitialized = 1;
        } else if (mismatchException) {
            pApp->bRetainsInitialized = 1;
            LogArea(LOG_ERROR, ERR_NO_MEMORY, 8, "Retain mismatch", pApp, a.usArea, a.ulSize, a.usType);
            OrWord(pApp->OperatingState, OS_RETAIN_MISMATCH);
        } else if (a.bReplay && pApp->RetainType == APP_RETAIN_TYPE_INSRAM) {
            // A segment of the retain memory that holds nothing of this boot project (its data
            // are lost, or were never stored there), and no file restores them: the data are
            // initialised, and the load says so, instead of taking what the segment holds.
            pApp->bRetainsInitialized = 1;
        }
        result = ERR_OK;
    }
    if (result != ERR_OK || segment == nullptr) return SegmentNotObtained(a, result);
    SetArea(pApp, a.usArea, segment, APP_AREA_ALLOC_RETAIN);

    if (!a.bReplay && pApp->RetainType == APP_RETAIN_TYPE_ONPOWERFAIL) {
        const RTS_RESULT restored = Restore(a, segment, &guid);
        if (restored != kNoRetainFile && restored != kRetainContentMismatch) a.bReplay = true;
    }
    // Retain data that the code initialisation sets anyway (the first load of a boot project
    // marked as new, or a mismatch accepted before) are not restored first.
    if (!a.bReplay || a.firstLoadInit || pApp->bRetainsInitialized != 0) return ERR_OK;

    result = ERR_OK;
    RTS_RESULT restored = Restore(a, segment, &guid);
    if (restored != ERR_OK && restored != kNoRetainFile) {
        // Dropped and taken again, with the other GUID where that makes a difference.
        TakeAreaMemory(pApp, a.usArea);
        RetainFree(pApp, segment, kRetainFailed);
        SetArea(pApp, a.usArea, nullptr, APP_AREA_ALLOC_NONE);
        guid = retainId != 0 && memcmp(&idGuid, &guid, sizeof(guid)) != 0 ? idGuid : a.newDataGuid;
        const RTS_RESULT again = Alloc(a, guid, a.bReplay, &segment);
        if ((again != ERR_OK && again != kRetainNotMatching) || segment == nullptr) {
            // Without a segment the area is missing: that is no restore failure that the
            // mismatch settings could accept.
            return SegmentNotObtained(a, again);
        }
        SetArea(pApp, a.usArea, segment, APP_AREA_ALLOC_RETAIN);
        restored = Restore(a, segment, &guid);
    }
    if (restored != ERR_OK) {
        if (mismatchException || initOnMismatch || restored == kNoRetainFile) {
            const RTS_RESULT unchecked = Restore(a, pApp->AreaAddress[a.usArea], nullptr);
            if (unchecked == kNoRetainFile && !mismatchException && !initOnMismatch &&
                RetainFilesMissing(pApp->szBootproject)) {
                // A committed boot project has its retain file from the commit on (or is marked
                // for a first load that initialises): this one was lost. Starting with initial
                // values would silently reset counters and recipes; the settings can allow it.
                LogMissingRetainFile(pApp);
            }
            if (unchecked == kRetainReadFailed || unchecked == kNoRetainFile) {
                LogRestore(LOG_ERROR, kRetainReadFailed, 40, "Retain restore from file failed", pApp, a.usArea,
                           a.ulSize, a.usType);
            } else if (unchecked != ERR_OK) {
                LogRestore(LOG_ERROR, ERR_FAILED, 41, "Retain restore failed", pApp, a.usArea, a.ulSize, a.usType);
            }
            if (mismatchException || initOnMismatch) pApp->bRetainsInitialized = 1;
            if (mismatchException) OrWord(pApp->OperatingState, OS_RETAIN_MISMATCH);
            result = unchecked == kNoRetainFile ? ERR_APP_RETAIN_RESTORE : ERR_OK;
        } else {
            result = ERR_APP_RETAIN_RESTORE;
        }
    }
    if (result == ERR_OK && !mismatchException) {
        const bool matches =
            Imp().retainCheckGuid != nullptr &&
            Imp().retainCheckGuid(pApp->szBootproject, pApp->AreaAddress[a.usArea], &guid, a.usType) == ERR_OK;
        if (!matches) result = ERR_APP_RETAIN_GUID_MISMATCH;
    }
    return result;
}

// The content of one persistent area carried over a re-allocation, into one new area.
class CarriedContent {
public:
    ~CarriedContent() { Release(); }
    void Take(const RTS_UI8* pData, RTS_UI32 ulSize) {
        Release();
        if (ulSize == 0) return;
        data_ = static_cast<RTS_UI8*>(SysMemAllocData(CMPAPP_NAME, ulSize, nullptr));
        if (data_ == nullptr) return;
        memcpy(data_, pData, ulSize);
        size_ = ulSize;
    }
    // The content is one area's: it goes into one area and is gone then. (Copied into every
    // persistent area of a list, it cost the list's length in copies of the largest area.)
    void MoveInto(RTS_UI8* pArea, RTS_UI32 ulAreaSize) {
        if (data_ != nullptr && pArea != nullptr) memcpy(pArea, data_, size_ < ulAreaSize ? size_ : ulAreaSize);
        Release();
    }
    bool Filled() const { return data_ != nullptr; }

private:
    void Release() {
        if (data_ != nullptr) SysMemFreeData(CMPAPP_NAME, data_);
        data_ = nullptr;
        size_ = 0;
    }
    RTS_UI8* data_ = nullptr;
    RTS_UI32 size_ = 0;
};

// A persistent area outside the retain memory that a download makes larger.
bool GrowsPersistent(AppAreaType usOldType, RTS_UI32 ulOldSize, AppAreaType usType, RTS_UI32 ulSize) {
    return (usType & DA_PERSISTENT) != 0 && (usType & DA_RETAIN) == 0 && usType == usOldType && ulSize > ulOldSize;
}

const char* MissingAreaText(AppAreaType usType) {
    const bool code = (usType & DA_CODE) != 0;
    const bool data = (usType & DA_DATA) != 0;
    if (code && data) return "Allocate code/data area failed, no memory";
    if (code) return "Allocate code area failed, no memory";
    if (data) return "Allocate data area failed, no memory";
    return "Allocate area failed, no memory";
}

}  // namespace

RTS_RESULT AppAllocArea(const char* pszApp, RTS_UI16 usArea, RTS_UI32 ulSize, AppAreaType usType, RTS_GUID DataGuid,
                        const RTS_GUID* pNewDataGuid, RTS_UI32 bReplay) {
    const bool runInFlash = ReadFlag(CMPAPP_KEY_RUN_IN_FLASH);
    if (usArea >= APP_NUM_AREAS) return ERR_NO_MEMORY;
    if (ulSize == 0) return ERR_PARAMETER;
    RecordUse use;
    ApplicationRecord* pApp = use.FindByName(pszApp, nullptr);
    if (pApp == nullptr) return ERR_FAILED;
    if (!AreaSizeAllowed(pApp, usArea, ulSize, usType)) return ERR_NO_MEMORY;
    const bool firstLoadInit = FirstLoadInitRetains(pApp);
    const RTS_GUID newDataGuid = pNewDataGuid != nullptr ? *pNewDataGuid : DataGuid;
    const bool loading = AppTakeOverBootprojectGuids(pApp) == ERR_OK && bReplay != 0;
    const bool retain = (usType & DA_RETAIN) != 0;
    // Memory that the threads of a deleted child kept for them still run in is left as they know
    // it: the area is made anew, a persistent or retain one with its content. (A retain segment
    // given up so is no longer the application's: the new one is a segment of its own.)
    const bool keptForChild = AreaKeptForChild(pApp, usArea);

    // A persistent area of the same kind and room enough is kept as it is, data and all.
    if ((usType & DA_PERSISTENT) != 0 && !keptForChild && pApp->AreaAddress[usArea] != nullptr &&
        pApp->AreaType[usArea] == usType && pApp->AreaSize[usArea] >= ulSize) {
        if (retain && Imp().retainUpdateGuid != nullptr) {
            const RTS_UI32 retainId = pApp->AreaRetainId[usArea];
            const RTS_GUID target = retainId != 0 ? AreaIdGuid(retainId) : newDataGuid;
            Imp().retainUpdateGuid(pApp->szBootproject, pApp->AreaAddress[usArea], &DataGuid, &target);
        }
        return ERR_OK;
    }
    CarriedContent grown;  // what a persistent area held before it grew
    if (pApp->AreaAddress[usArea] != nullptr) {
        const bool larger = ulSize > pApp->AreaSize[usArea];
        const bool otherType = usType != pApp->AreaType[usArea];
        const bool smallerRetain =
            bReplay == 0 && ulSize < pApp->AreaSize[usArea] && retain && (usType & DA_PERSISTENT) == 0;
        if (larger || otherType || smallerRetain || keptForChild) {
            // Given up only for the child, the area takes along what it would have kept in place.
            const bool keptInPlace = (usType & DA_PERSISTENT) != 0 || (retain && !smallerRetain);
            const bool contentMoves = keptForChild && !larger && !otherType && keptInPlace;
            if (contentMoves || GrowsPersistent(pApp->AreaType[usArea], pApp->AreaSize[usArea], usType, ulSize)) {
                grown.Take(pApp->AreaAddress[usArea], pApp->AreaSize[usArea]);
            }
            AppFreeArea(pApp, usArea, 0, 1);
        }
    }
    SetAreaShape(pApp, usArea, usType, ulSize);

    RTS_RESULT result = ERR_OK;
    if (pApp->AreaAddress[usArea] != nullptr) {
        // Kept from the download before.
        if (retain) {
            if (Imp().retainUpdateGuid != nullptr) {
                Imp().retainUpdateGuid(pApp->szBootproject, pApp->AreaAddress[usArea], &DataGuid, &newDataGuid);
            }
        } else {
            ZeroArea(pApp, usArea, 0);
        }
    } else if (!retain) {
        pApp->AreaAllocKind[usArea] = APP_AREA_ALLOC_NONE;
        RTS_UI32 keepResult = 0;
        if ((usType & DA_CODE) == 0 || !runInFlash) {
            AppEventParamArea param{1, pApp, usType, ulSize, nullptr, APP_AREA_KEEP_CONTENT};
            Post(APPEVT_ALLOC_AREA, APPEVT_PARAMID_Area, APPEVT_VERSION_Area, &param);
            if (param.pArea != nullptr) {
                SetArea(pApp, usArea, param.pArea, APP_AREA_ALLOC_LISTENER);
                keepResult = param.ulResult;
            } else if (void* marker = SysMemAllocArea(CMPAPP_NAME, usType, ulSize, nullptr)) {
                SetArea(pApp, usArea, marker, APP_AREA_ALLOC_AREA);
            }
        }
        if (pApp->AreaAddress[usArea] == nullptr) {
            const bool code = (usType & DA_CODE) != 0;
            void* memory =
                code ? SysMemAllocCode(CMPAPP_NAME, ulSize, nullptr) : SysMemAllocData(CMPAPP_NAME, ulSize, nullptr);
            if (memory != nullptr) SetArea(pApp, usArea, memory, code ? APP_AREA_ALLOC_CODE : APP_AREA_ALLOC_DATA);
        }
        // Heap memory comes cleared already: a second pass over an area of some hundred
        // megabytes would only cost time.
        const bool cleared = pApp->AreaAllocKind[usArea] == APP_AREA_ALLOC_DATA;
        if (pApp->AreaAddress[usArea] != nullptr && !cleared) ZeroArea(pApp, usArea, keepResult);
    } else {
        result =
            AllocRetainArea(RetainAllocation{pApp, usArea, ulSize, usType, newDataGuid, bReplay != 0, firstLoadInit,
                                             loading ? &pApp->BootprojectCodeGuid : nullptr});
        if (result != ERR_OK && pApp->AreaAddress[usArea] == nullptr) {
            ClearArea(pApp, usArea);
            return result;
        }
    }

    RTS_UI8* address = pApp->AreaAddress[usArea];
    if (address == nullptr) {
        LogArea(LOG_EXCEPTION, ERR_NO_MEMORY, 16, MissingAreaText(usType), pApp, usArea, ulSize, usType);
        ClearArea(pApp, usArea);
        return ERR_NO_MEMORY;
    }
    grown.MoveInto(address, ulSize);
    if (reinterpret_cast<RTS_UINTPTR>(address) % 8 != 0 && (usType & (DA_DATA | DA_CODE)) != 0) {
        Log(LOG_WARNING, ERR_ALIGNMENT, 73,
            "Memory area is not %ld bytes aligned: [<app>%s</app>], <area>%d</area>, <size>%ld</size>, "
            "<type>0x%04x</type>",
            8L, pApp->szName, static_cast<int>(usArea), static_cast<long>(ulSize), static_cast<unsigned>(usType));
    }
    Log(LOG_DEBUG, ERR_OK, 0, "Allocate area: app=%s, area=%d, size=%ld, type=0x%04x, addr=0x%p", pApp->szName,
        static_cast<int>(usArea), static_cast<long>(ulSize), static_cast<unsigned>(usType),
        static_cast<void*>(address));
    return result;
}

// ---------------------------------------------------------------------------------------------
// A download's area list

namespace {

bool OwnArea(const ApplicationRecord* pApp, RTS_UI16 usArea) {
    return pApp->AreaAddress[usArea] != nullptr && !IsParentArea(pApp, usArea);
}

// The most that the carried content can go into. It goes into the first persistent area of the
// list that is made. A plain persistent area is that one or ends the list by failing; a retain
// area may fail with a result that the settings accept, and the content then goes on to the
// next persistent area. So the areas that can take it are the persistent ones up to the first
// plain one.
RTS_UI32 CarriedContentRoom(const AppAreaListEntry* pAreaList, RTS_UI16 usNumAreas) {
    RTS_UI32 room = 0;
    for (RTS_UI16 i = 0; i < usNumAreas; ++i) {
        if ((pAreaList[i].usType & DA_PERSISTENT) == 0) continue;
        room = std::max(room, pAreaList[i].ulSize);
        if ((pAreaList[i].usType & DA_RETAIN) == 0) break;
    }
    return room;
}

}  // namespace

RTS_RESULT AppAllocAreas(ApplicationRecord* pApp, const AppAreaListEntry* pAreaList, RTS_UI16 usNumAreas,
                         const RTS_GUID* pNewDataGuid, RTS_UI32 bReplay, RTS_UI32* pResults, RTS_UI32 ulResultsSize) {
    if (pApp == nullptr) return ERR_PARAMETER;
    if (pAreaList == nullptr || usNumAreas == 0) return ERR_OK;
    // No program names an area twice. Such a list would make, clear and fill the area once per
    // naming, and ten namings of an area of a gigabyte keep the runtime busy for seconds: it is
    // refused whole, before any area changes.
    bool named[APP_NUM_AREAS] = {};
    for (RTS_UI16 i = 0; i < usNumAreas; ++i) {
        const RTS_UI16 area = pAreaList[i].usArea;
        if (area >= APP_NUM_AREAS) continue;
        if (named[area]) {
            Log(LOG_ERROR, ERR_PARAMETER, 0, "Area list names an area twice: [<app>%s</app>], <area>%d</area>",
                pApp->szName, static_cast<int>(area));
            for (RTS_UI16 k = 0; pResults != nullptr && k < usNumAreas && k < ulResultsSize / sizeof(RTS_UI32); ++k) {
                pResults[k] = ERR_PARAMETER;
            }
            return ERR_PARAMETER;
        }
        named[area] = true;
    }
    const bool initOnMismatch = InitOnMismatch();
    const bool firstLoadInit = FirstLoadInitRetains(pApp);
    CarriedContent carried;

    // Areas whose new description does not fit the memory they have are given back first.
    bool listed[APP_NUM_AREAS] = {};
    bool retainRemade = false;
    for (RTS_UI16 i = 0; i < usNumAreas; ++i) {
        const AppAreaListEntry& entry = pAreaList[i];
        if (entry.usArea >= APP_NUM_AREAS) continue;
        listed[entry.usArea] = true;
        if (!OwnArea(pApp, entry.usArea)) continue;
        const RTS_UI32 current = pApp->AreaSize[entry.usArea];
        if (bReplay == 0 && (entry.usType & DA_RETAIN) != 0 && (entry.ulSize != current || retainRemade)) {
            if ((entry.usType & DA_PERSISTENT) != 0 && entry.usType == pApp->AreaType[entry.usArea]) {
                carried.Take(pApp->AreaAddress[entry.usArea], current < entry.ulSize ? current : entry.ulSize);
            }
            AppFreeArea(pApp, entry.usArea, 0, 1);
            retainRemade = true;
        } else if (entry.usType != pApp->AreaType[entry.usArea] ||
                   (entry.ulSize > current &&
                    !GrowsPersistent(pApp->AreaType[entry.usArea], current, entry.usType, entry.ulSize))) {
            // A persistent area that grows is made anew by AppAllocArea, which carries its content.
            AppFreeArea(pApp, entry.usArea, 0, 1);
        }
    }
    // Of the persistent areas not listed again only the last one's content is carried (each
    // carried content replaces the one before), and only as much as the area that will take it
    // can hold: copying more would cost a request the size of the old area for nothing (a list
    // that gives up an area of 150 MB for one of 4 MB copied all 150 MB).
    const RTS_UI32 receivable = CarriedContentRoom(pAreaList, usNumAreas);
    RTS_I32 lastUnlisted = -1;
    for (RTS_UI16 area = 0; area < APP_NUM_AREAS; ++area) {
        if (!listed[area] && OwnArea(pApp, area) && (pApp->AreaType[area] & DA_PERSISTENT) != 0) lastUnlisted = area;
    }
    for (RTS_UI16 area = 0; area < APP_NUM_AREAS; ++area) {
        if (listed[area] || !OwnArea(pApp, area)) continue;
        if (area == lastUnlisted && receivable > 0) {
            carried.Take(pApp->AreaAddress[area], std::min(pApp->AreaSize[area], receivable));
        }
        AppFreeArea(pApp, area, 0, 1);
    }

    RTS_RESULT overall = ERR_OK;
    for (RTS_UI16 i = 0; i < usNumAreas; ++i) {
        const AppAreaListEntry& entry = pAreaList[i];
        const RTS_RESULT result =
            AppAllocArea(pApp->szName, entry.usArea, entry.ulSize, entry.usType, pApp->DataGuid, pNewDataGuid, bReplay);
        if (pResults != nullptr && i < ulResultsSize / sizeof(RTS_UI32)) pResults[i] = result;
        if (result == ERR_OK) {
            if ((entry.usType & DA_PERSISTENT) != 0 && carried.Filled()) {
                carried.MoveInto(pApp->AreaAddress[entry.usArea], pApp->AreaSize[entry.usArea]);
            }
            continue;
        }
        const bool retainResult = result == ERR_APP_RETAIN_RESTORE || result == ERR_APP_RETAIN_GUID_MISMATCH;
        if (retainResult && (pApp->bRetainsInitialized != 0 || initOnMismatch || firstLoadInit)) {
            // A boot project's load says it when it is done.
            if (initOnMismatch && bReplay == 0) {
                Log(LOG_WARNING, result, 49, "Retain data are initialized now of [<app>%s</app>]", pApp->szName);
            }
            pApp->bRetainsInitialized = 1;
            continue;
        }
        if (retainResult) AppExceptionHandler(pApp, RTSEXCPT_RETAIN_IDENTITY_MISMATCH, nullptr);
        overall = result;
        // The failed download leaves the boot project stored before as it was.
        if (bReplay == 0) BootprojectCloseWritten(pApp);
        break;
    }
    return overall;
}
