// Application records and the application list: the pool that holds the records, creation,
// the lookups and the first/next walk, the two GUIDs, the per-application file paths.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalOwners.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTimeItf.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

static_assert(APP_LIST_HEAD_SIZE >= MEMPOOL_HEADER_SIZE + 8, "a pool head fits the record's list memory");

namespace {

// The first records live in the component's own memory; further ones come from the heap.
alignas(8) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(APP_POOL_STATIC_RECORDS, sizeof(ApplicationRecord))];

constexpr RTS_SIZE kPathSize = 255;
constexpr RTS_SIZE kKeySize = 80;

RTS_HANDLE Pool() { return app::S().hAppPool; }

// Deleted records waiting until no walk or use reads them any more; guarded by the list lock.
std::vector<ApplicationRecord*> s_retired;
// Records unlinked by a deletion that is still running (their memory areas may still be there);
// changed under the list lock and the outside-call lock, read under either.
std::vector<ApplicationRecord*> s_deleting;
pal::CountedLock<std::mutex> s_outsideCallLock;

// A call into the application's code that outlived its deletion's wait ends its count in the
// record: the record is not given to another application before.
bool InUse(const ApplicationRecord* pApp) {
    return app::S().lockFreeWalks.load() != 0 || __atomic_load_n(&pApp->iUsers, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&pApp->IecCallsActive, __ATOMIC_ACQUIRE) > 0;
}

MemPoolBlockHeader* HeaderOfRecord(const ApplicationRecord* pApp) {
    return reinterpret_cast<MemPoolBlockHeader*>(reinterpret_cast<RTS_UINTPTR>(pApp) - MEMPOOL_BLOCK_HEADER_SIZE);
}

ApplicationRecord* RecordOfHeader(MemPoolBlockHeader* header) {
    if (header == nullptr) return nullptr;
    return reinterpret_cast<ApplicationRecord*>(reinterpret_cast<RTS_UINTPTR>(header) + MEMPOOL_BLOCK_HEADER_SIZE);
}

// A record is ready for lookups once it has its id and is linked.
bool SameName(const ApplicationRecord* pApp, const char* pszName) {
    if (pApp->szName[0] == '\0') return false;
    if (CMUtlStrICmp(pApp->szName, pszName) == 0) return true;
    // "Parent.Child" is also found as "Child".
    const char* dot = strrchr(pApp->szName, '.');
    return dot != nullptr && CMUtlStrICmp(dot + 1, pszName) == 0;
}

// The smallest id that no record on the list carries; the list lock is held.
RTS_UI32 FreeId() {
    app::State& s = app::S();
    for (RTS_UI32 id = 0; id < s.nextId; ++id) {
        bool taken = false;
        for (ApplicationRecord* p = app::FirstRecord(); p != nullptr && !taken; p = app::NextRecord(p)) {
            taken = p->Id == id;
        }
        if (!taken) return id;
    }
    return s.nextId++;
}

void TakeOverParentAreas(ApplicationRecord* pApp, const ApplicationRecord* pParent) {
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        if (pParent->AreaAddress[i] == nullptr) continue;
        pApp->AreaAddress[i] = pParent->AreaAddress[i];
        pApp->AreaType[i] = pParent->AreaType[i];
        pApp->AreaSize[i] = pParent->AreaSize[i];
    }
}

RTS_UI32 ReadRetainType() {
    char value[32] = "";
    RTS_I32 length = static_cast<RTS_I32>(sizeof(value));
    SettgGetStringValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_RETAIN_TYPE, value, &length, CMPAPP_DEFAULT_RETAIN_TYPE, 0);
    if (CMUtlStrICmp(value, "InSRAM") == 0) return APP_RETAIN_TYPE_INSRAM;
    if (CMUtlStrICmp(value, "None") == 0) return APP_RETAIN_TYPE_NONE;
    return APP_RETAIN_TYPE_ONPOWERFAIL;
}

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(CMPAPP_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// The boot-project name: the configured "<name>.Bootproject" or the application's name. A
// configured name that could not be a file name is refused.
RTS_RESULT ReadBootprojectName(ApplicationRecord* pApp) {
    char key[kKeySize];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pApp->szName, CMPAPP_KEY_SUFFIX_BOOTPROJECT);
    RTS_I32 length = static_cast<RTS_I32>(sizeof(pApp->szBootproject));
    RTS_RESULT result = SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, pApp->szBootproject, &length, "", 0);
    if (result == ERR_OK && pApp->szBootproject[0] != '\0') {
        if (AppIsValidName(pApp->szBootproject)) return ERR_OK;
        app::Log(LOG_ERROR, ERR_PARAMETER, 1,
                 "Boot project name of [<app>%s</app>] is not a valid file name: application not created",
                 pApp->szName);
        return ERR_PARAMETER;
    }
    return CMUtlSafeStrCpy(pApp->szBootproject, sizeof(pApp->szBootproject), pApp->szName);
}

// Everything of the record's initialisation that must be undone when a later step fails.
void UndoInit(ApplicationRecord* pApp) {
    app::ForceCleanupRecord(pApp, APP_STOP_REASON_NONE);
    app::BpCleanupRecord(pApp);
    if (pApp->hDynPool != nullptr && pApp->hDynPool != RTS_INVALID_HANDLE) {
        MemPoolDelete(pApp->hDynPool, CMPAPP_NAME);
    }
    pApp->hDynPool = RTS_INVALID_HANDLE;
}

RTS_RESULT InitRecord(ApplicationRecord* pApp, const char* pszName, ApplicationRecord* pParent) {
    pApp->szName[0] = '\0';
    pApp->hForcePool = RTS_INVALID_HANDLE;
    RTS_RESULT result = app::ForceInitRecord(pApp);
    if (result != ERR_OK) return result;
    pApp->hBreakpointPool = RTS_INVALID_HANDLE;
    pApp->hConditionCodePool = RTS_INVALID_HANDLE;
    result = app::BpInitRecord(pApp);
    if (result != ERR_OK) return result;
    pApp->hDynPool = MemPoolCreateDynamic(CMPAPP_NAME, APP_CMODULE_POOL_BLOCKS, sizeof(AppCModule), &result);
    if (pApp->hDynPool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    pApp->PersistentForce =
        static_cast<RTS_UI32>(ReadInt(CMPAPP_KEY_PERSISTENT_FORCE, CMPAPP_DEFAULT_PERSISTENT_FORCE));
    if (pParent != nullptr) {
        pApp->pParent = pParent;
        TakeOverParentAreas(pApp, pParent);
    }
    result = CMUtlSafeStrCpy(pApp->szName, sizeof(pApp->szName), pszName);
    if (result != ERR_OK) return result;
    result = ReadBootprojectName(pApp);
    if (result != ERR_OK) return result;
    pApp->InvalidateByRename = static_cast<RTS_UI32>(ReadInt(CMPAPP_KEY_INVALIDATE_BY_RENAME, 0));
    pApp->InvalidateBySetting = static_cast<RTS_UI32>(ReadInt(CMPAPP_KEY_INVALIDATE_BY_SETTING, 0));
    if (ReadInt(CMPAPP_KEY_INVALIDATE_NEVER, CMPAPP_DEFAULT_INVALIDATE_NEVER) != 0) {
        pApp->InvalidateByRename = 0;
        pApp->InvalidateBySetting = 0;
    }
    pApp->RetainType = ReadRetainType();
    pApp->Id = 0xFFFFFFFFu;
    pApp->hBootprojectFile = RTS_INVALID_HANDLE;
    pApp->hHaltedTask = RTS_INVALID_HANDLE;
    pApp->pHaltContext = nullptr;
    pApp->ExceptionCode = 0;
    pApp->State = AS_STOP;
    pApp->OperatingState = 0;
    pApp->tLastStateChange = SysTimeGetMs();
    pApp->hExclusiveSection = RTS_INVALID_HANDLE;
    pApp->CodeFormatVersion = APP_CODE_FORMAT_VERSION_DEFAULT;
    pApp->BootprojectCreationError = ERR_OK;
    pApp->BootprojectCreationSession = 0;
    pApp->BootprojectCreationOwner = 0;
    return ERR_OK;
}

// A symbol file left from an earlier application of the same name would describe other code.
void RemoveOldSymbolFile(const char* pszName) {
    char path[kPathSize];
    if (app::SymbolFilePath(pszName, path, sizeof(path)) != ERR_OK) return;
    if (SysFileGetPlcLogicPrefix()[0] != '\0') {
        char directory[kPathSize];
        CMUtlSafeStrCpy(directory, sizeof(directory), path);
        if (char* slash = strrchr(directory, '/')) {
            *slash = '\0';
            SysDirCreate2(directory, 1);
        }
    }
    SysFileDelete(path);
}

ApplicationRecord* Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared with the other parts

namespace app {

RTS_UI32 RetainTypeSetting() { return ReadRetainType(); }

ListLock::ListLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolLock(Pool());
}

ListLock::~ListLock() {
    if (Pool() != RTS_INVALID_HANDLE) MemPoolUnlock(Pool());
}

ApplicationRecord* FirstRecord() {
    if (Pool() == RTS_INVALID_HANDLE) return nullptr;
    return static_cast<ApplicationRecord*>(MemPoolGetFirstBlock(Pool(), nullptr));
}

ApplicationRecord* NextRecord(ApplicationRecord* pApp) {
    if (Pool() == RTS_INVALID_HANDLE || pApp == nullptr) return nullptr;
    return static_cast<ApplicationRecord*>(MemPoolGetNextBlock(Pool(), pApp, nullptr));
}

bool OnList(const ApplicationRecord* pApp) {
    return pApp != nullptr && FindInList([pApp](ApplicationRecord* p) { return p == pApp; }) != nullptr;
}

LockFreeWalk::LockFreeWalk() {
    S().lockFreeWalks.fetch_add(1);
    // The count is visible before the walk reads the first link (see ReleaseRetired).
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

LockFreeWalk::~LockFreeWalk() { S().lockFreeWalks.fetch_sub(1); }

ApplicationRecord* LockFreeWalk::First() const {
    if (Pool() == RTS_INVALID_HANDLE) return nullptr;
    auto* pool = static_cast<PoolHeader*>(Pool());
    return RecordOfHeader(__atomic_load_n(&pool->pUsedHead, __ATOMIC_ACQUIRE));
}

ApplicationRecord* LockFreeWalk::Next(ApplicationRecord* pApp) const {
    // An unlinked record keeps its link, so a walk standing on it goes on.
    return RecordOfHeader(__atomic_load_n(&HeaderOfRecord(pApp)->pNext, __ATOMIC_ACQUIRE));
}

RTS_RESULT UnlinkRecord(ApplicationRecord* pApp) {
    ListLock lock;
    if (!OnList(pApp)) return ERR_PARAMETER;
    std::lock_guard outside(s_outsideCallLock);
    RTS_RESULT result = MemPoolRemoveUsedBlock(pApp);
    if (result == ERR_OK) {
        S().numApplications.fetch_sub(1);
        s_deleting.push_back(pApp);
    }
    return result;
}

pal::CountedLock<std::mutex>& OutsideCallLock() { return s_outsideCallLock; }

const std::vector<ApplicationRecord*>& DeletingRecords() { return s_deleting; }

void RetireRecord(ApplicationRecord* pApp) {
    ListLock lock;
    {
        std::lock_guard outside(s_outsideCallLock);
        std::erase(s_deleting, pApp);
    }
    // The application has ended: its record's address may soon name another.
    pal::EndOwner(pApp);
    s_retired.push_back(pApp);
    ReleaseRetired();
}

void KeepRecord(ApplicationRecord* pApp) {
    pal::EndOwner(pApp);
    std::lock_guard outside(s_outsideCallLock);
    std::erase(s_deleting, pApp);
}

void ReleaseRetired() {
    ListLock lock;
    // The unlinking is visible before the walks are counted: a walk that is not counted now
    // started after it and cannot reach a retired record.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (auto it = s_retired.begin(); it != s_retired.end();) {
        if (InUse(*it)) {
            ++it;
            continue;
        }
        MemPoolPutBlock(*it);
        it = s_retired.erase(it);
    }
}

ApplicationRecord* RecordUse::FindByName(const char* pszName, RTS_RESULT* pResult) {
    // Held before the list lock is left: a deletion unlinks under that lock and sees the use.
    ListLock lock;
    ApplicationRecord* pApp = AppFindApplicationByName(pszName, pResult);
    if (pApp != nullptr && pApp_ == nullptr) {
        pApp_ = pApp;
        __atomic_add_fetch(&pApp_->iUsers, 1, __ATOMIC_SEQ_CST);
    }
    return pApp;
}

bool PinRecord(ApplicationRecord* pApp) {
    ListLock lock;
    if (!OnList(pApp)) return false;
    __atomic_add_fetch(&pApp->iUsers, 1, __ATOMIC_SEQ_CST);
    return true;
}

void UnpinRecord(ApplicationRecord* pApp) {
    __atomic_sub_fetch(&pApp->iUsers, 1, __ATOMIC_SEQ_CST);
    // A record deleted while it was pinned goes back to the pool now.
    ReleaseRetired();
}

bool RecordUse::Hold(ApplicationRecord* pApp) {
    if (pApp_ != nullptr || !PinRecord(pApp)) return false;
    pApp_ = pApp;
    return true;
}

bool RecordUse::HoldLiveOrDeleting(ApplicationRecord* pApp) {
    if (pApp_ != nullptr || pApp == nullptr) return false;
    ListLock lock;
    if (!OnList(pApp) && std::find(s_deleting.begin(), s_deleting.end(), pApp) == s_deleting.end()) return false;
    __atomic_add_fetch(&pApp->iUsers, 1, __ATOMIC_SEQ_CST);
    pApp_ = pApp;
    return true;
}

RecordUse::~RecordUse() {
    if (pApp_ != nullptr) __atomic_sub_fetch(&pApp_->iUsers, 1, __ATOMIC_SEQ_CST);
}

void HeldRecords::Hold(ApplicationRecord* pApp) {
    records_.push_back(pApp);
    __atomic_add_fetch(&pApp->iUsers, 1, __ATOMIC_SEQ_CST);
}

HeldRecords::~HeldRecords() {
    for (ApplicationRecord* p : records_) __atomic_sub_fetch(&p->iUsers, 1, __ATOMIC_SEQ_CST);
    // Records deleted meanwhile go back to the pool now, not at the next creation or deletion.
    if (!records_.empty()) ReleaseRetired();
}

// ---------------------------------------------------------------------------------------------
// The first/next walk of callers outside the component

namespace {

// Where a thread's walk stands: the place it started from, the record it holds, and the run of
// the list it was taken in (a walk left from an earlier start of the component holds nothing).
struct WalkStep {
    const void* pSite;
    ApplicationRecord* pApp;
    RTS_UI32 ulRun;
};

// Counts the deletions of the list.
std::atomic<RTS_UI32> s_listRun{0};
// A thread's end lets go of its walks under this lock, and the list is not deleted meanwhile.
std::mutex s_walkEndLock;

struct ThreadWalks {
    std::vector<WalkStep> steps;
    ~ThreadWalks() {
        std::lock_guard<std::mutex> guard(s_walkEndLock);
        for (const WalkStep& step : steps) {
            if (step.ulRun == s_listRun.load() && Pool() != RTS_INVALID_HANDLE) UnpinRecord(step.pApp);
        }
    }
};
thread_local ThreadWalks t_walks;

// Moves the thread's walk that stands on pFrom (null: the walk that starts at pSite) to pTo; a
// null pTo ends it. The list lock is held. False, logged, when the walk cannot hold pTo.
bool MoveThreadWalk(const void* pSite, ApplicationRecord* pFrom, ApplicationRecord* pTo) {
    std::vector<WalkStep>& steps = t_walks.steps;
    const RTS_UI32 run = s_listRun.load();
    std::erase_if(steps, [run](const WalkStep& step) { return step.ulRun != run; });
    // The innermost walk that stands on the record. A walk that starts, or one that moves on from
    // a record it did not have from a walk, replaces the walk left at its place.
    RTS_SIZE index = steps.size();
    for (RTS_SIZE i = steps.size(); pFrom != nullptr && i-- > 0;) {
        if (steps[i].pApp == pFrom) {
            index = i;
            break;
        }
    }
    const bool byPlace = pFrom == nullptr || pTo != nullptr;
    for (RTS_SIZE i = 0; byPlace && index == steps.size() && i < steps.size(); ++i) {
        if (steps[i].pSite == pSite) index = i;
    }
    if (index == steps.size()) {
        if (pTo == nullptr) return true;
        try {
            steps.push_back(WalkStep{pSite, nullptr, run});
        } catch (const std::bad_alloc&) {
            Log(LOG_ERROR, ERR_NO_MEMORY, 0,
                "Application <app>%s</app> not handed to a walk of the list: no hold on its record could be taken",
                pTo->szName);
            return false;
        }
    }
    ApplicationRecord* pLeft = steps[index].pApp;
    if (pTo != nullptr) {
        __atomic_add_fetch(&pTo->iUsers, 1, __ATOMIC_SEQ_CST);
        steps[index].pApp = pTo;
    } else {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (pLeft != nullptr) UnpinRecord(pLeft);
    return true;
}

// Holds pTo for the walk that stood on pFrom: for the request the thread serves, else for the
// thread. False when the walk cannot hold it.
bool HoldForWalk(const void* pSite, ApplicationRecord* pFrom, ApplicationRecord* pTo) {
    if (pTo != nullptr) {
        const RequestHold held = HoldAppForRequest(pTo);
        if (held != RequestHold::kNone) return held == RequestHold::kHeld;
    }
    return MoveThreadWalk(pSite, pFrom, pTo);
}

}  // namespace

ApplicationRecord* WalkFirst(const void* pSite, RTS_RESULT* pResult) {
    ListLock lock;
    ApplicationRecord* pApp = FirstRecord();
    if (!HoldForWalk(pSite, nullptr, pApp)) return Fail(pResult, ERR_FAILED);
    RtsSetResult(pResult, pApp != nullptr ? ERR_OK : ERR_FAILED);
    return pApp;
}

ApplicationRecord* WalkNext(const void* pSite, ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr) return Fail(pResult, ERR_PARAMETER);
    ListLock lock;
    // A record deleted while a walk stood on it ends the walk.
    ApplicationRecord* pNext = OnList(pApp) ? NextRecord(pApp) : nullptr;
    if (pNext != nullptr && !HoldForWalk(pSite, pApp, pNext)) pNext = nullptr;
    // A walk for a request ends with the request; a thread's walk that stands on the same record
    // (left behind outside the request) is not this one and keeps its hold.
    if (pNext == nullptr && !ServingARequest()) MoveThreadWalk(pSite, pApp, nullptr);
    RtsSetResult(pResult, pNext != nullptr ? ERR_OK : ERR_FAILED);
    return pNext;
}

namespace {

// A child application runs over its parent's memory, where the parent's code keeps its handles:
// the child's code may use them (an ancestor's). A record on the list names its ancestors.
bool IsAncestorOwner(pal::Owner caller, pal::Owner owner) {
    if (Pool() == RTS_INVALID_HANDLE) return false;
    ListLock lock;
    auto* pApp = static_cast<ApplicationRecord*>(const_cast<void*>(caller));
    if (!OnList(pApp)) return false;
    // A record may name itself as its parent; the depth bounds a damaged chain.
    for (int depth = 0; depth < 64 && pApp->pParent != nullptr && pApp->pParent != pApp; ++depth) {
        pApp = pApp->pParent;
        if (!OnList(pApp)) return false;
        if (static_cast<pal::Owner>(pApp) == owner) return true;
    }
    return false;
}

}  // namespace

RTS_RESULT CreateListPool() {
    // What an earlier runtime in this process gave back is no application's memory any more.
    ForgetGivenBackMemory();
    RTS_RESULT result = ERR_OK;
    S().hAppPool = MemPoolCreateStatic(sizeof(ApplicationRecord), sizeof(s_poolMemory), s_poolMemory, &result);
    if (S().hAppPool != RTS_INVALID_HANDLE) pal::SetOwnerAncestry(&IsAncestorOwner);
    return S().hAppPool == RTS_INVALID_HANDLE && result == ERR_OK ? ERR_FAILED : result;
}

void DeleteListPool() {
    pal::SetOwnerAncestry(nullptr);
    {
        // Walks of threads that are still there hold nothing in the next list.
        std::lock_guard<std::mutex> walkEnd(s_walkEndLock);
        s_listRun.fetch_add(1);
    }
    {
        ListLock lock;
        // Their memory goes with the pool: the next runtime's records may take the addresses.
        for (ApplicationRecord* pApp = FirstRecord(); pApp != nullptr; pApp = NextRecord(pApp)) pal::EndOwner(pApp);
        s_retired.clear();
        std::lock_guard outside(s_outsideCallLock);
        for (ApplicationRecord* pApp : s_deleting) pal::EndOwner(pApp);
        s_deleting.clear();
    }
    // The memory the applications gave back stays remembered: callbacks into it are refused
    // until the runtime ends.
    RTS_HANDLE pool = S().hAppPool;
    S().hAppPool = RTS_INVALID_HANDLE;
    if (pool != RTS_INVALID_HANDLE) MemPoolDelete(pool, CMPAPP_NAME);
}

RTS_RESULT SymbolFilePath(const char* pszName, char* pszPath, RTS_SIZE size) {
    return AppBuildFilePath(pszPath, size, SysFileGetPlcLogicPrefix(), pszName, CMPAPP_EXT_SYMBOL_FILE);
}

std::mutex& ApplicationInfoLock() {
    static std::mutex lock;
    return lock;
}

void FreeApplicationInfo(ApplicationRecord* pApp) {
    const std::lock_guard<std::mutex> guard(ApplicationInfoLock());
    AppApplicationInfo& info = pApp->ApplicationInfo;
    for (char** text :
         {&info.pszInfo1, &info.pszInfo4, &info.pszInfo2, &info.pszInfo5, &info.pszInfo6, &info.pszInfo8}) {
        if (*text != nullptr) SysMemFreeData(CMPAPP_NAME, *text);
        *text = nullptr;
    }
    info.ulInfo3 = 0;
}

RTS_UI32 LoadWord(const RTS_UI32& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void StoreWord(RTS_UI32& word, RTS_UI32 value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }
RTS_UI32 OrWord(RTS_UI32& word, RTS_UI32 bits) { return __atomic_fetch_or(&word, bits, __ATOMIC_ACQ_REL); }
RTS_UI32 AndWord(RTS_UI32& word, RTS_UI32 bits) { return __atomic_fetch_and(&word, bits, __ATOMIC_ACQ_REL); }

}  // namespace app

using namespace app;

// ---------------------------------------------------------------------------------------------
// Names and paths

bool AppIsValidName(const char* pszName) {
    if (pszName == nullptr || pszName[0] == '\0' || pszName[0] == '.') return false;
    RTS_SIZE length = 0;
    for (const char* p = pszName; *p != '\0'; ++p, ++length) {
        if (length >= APP_MAX_NAME_LEN) return false;
        const char c = *p;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-' || c == '.';
        if (!allowed) return false;
        if (c == '.' && p[1] == '.') return false;
    }
    return true;
}

RTS_RESULT AppBuildFilePath(char* pszBuffer, RTS_SIZE ulSize, const char* pszPrefix, const char* pszName,
                            const char* pszExtension) {
    if (pszBuffer == nullptr || pszName == nullptr || pszExtension == nullptr || ulSize == 0) return ERR_PARAMETER;
    pszBuffer[0] = '\0';
    const RTS_SIZE extension = strlen(pszExtension);
    // The extension always fits: prefix and name share what it leaves.
    const RTS_SIZE room = ulSize > extension ? ulSize - extension : 1;
    RTS_RESULT result = ERR_OK;
    if (pszPrefix != nullptr && pszPrefix[0] != '\0') {
        CMUtlSafeStrCpy(pszBuffer, room, pszPrefix);
        const RTS_SIZE length = strlen(pszBuffer);
        if (length > 0 && pszBuffer[length - 1] != '/' && pszBuffer[length - 1] != '\\') {
            CMUtlSafeStrCat(pszBuffer, room, "/");
        }
        if (strcmp(pszPrefix, SysFileGetPlcLogicPrefix()) == 0) {
            CMUtlSafeStrCat(pszBuffer, room, pszName);
            CMUtlSafeStrCat(pszBuffer, room, "/");
        }
    }
    result = CMUtlSafeStrCat(pszBuffer, room, pszName);
    RTS_RESULT last = CMUtlSafeStrCat(pszBuffer, ulSize, pszExtension);
    return last != ERR_OK ? last : result;
}

// ---------------------------------------------------------------------------------------------
// Creation

namespace {

// The creator of a record that a client asks for: its host, and where the count goes that refused
// it. Null for the runtime's own creations.
struct Creator {
    RTS_UI32 host;
    app::OnlineApplications* pCount;
};

ApplicationRecord* CreateRecord(const char* pszName, const char* pszParentName, const Creator* pCreator,
                                RTS_RESULT* pResult) {
    if (!AppIsValidName(pszName)) {
        Log(LOG_ERROR, ERR_PARAMETER, 1, "Application not created: the name is not a valid file name");
        return Fail(pResult, ERR_PARAMETER);
    }
    if (!RightsObjectOwnName(pszName)) {
        Log(LOG_ERROR, ERR_PARAMETER, 1, "Application not created: its name names the rights object of another");
        return Fail(pResult, ERR_PARAMETER);
    }
    if (Pool() == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NOT_INITIALIZED);
    ReleaseRetired();
    RTS_RESULT result = ERR_OK;
    auto* pApp = static_cast<ApplicationRecord*>(MemPoolGetBlock2(Pool(), 1, CMPAPP_NAME, &result));
    if (pApp == nullptr) return Fail(pResult, result != ERR_OK ? result : ERR_NO_MEMORY);

    ApplicationRecord* pParent = nullptr;
    if (pszParentName != nullptr) {
        pParent = AppFindApplicationByName(pszParentName, nullptr);
        if (pParent == nullptr) {
            MemPoolPutBlock(pApp);
            return Fail(pResult, ERR_FAILED);
        }
    }
    result = InitRecord(pApp, pszName, pParent);
    if (result != ERR_OK) {
        UndoInit(pApp);
        MemPoolPutBlock(pApp);
        return Fail(pResult, result);
    }
    RemoveOldSymbolFile(pApp->szName);
    result = RightsCreateObjects(pApp);
    if (result != ERR_OK) {
        UndoInit(pApp);
        MemPoolPutBlock(pApp);
        return Fail(pResult, result);
    }

    const RTS_UI32 maxOnline = pCreator != nullptr ? MaxOnlineApplications() : 0;
    ListLock lock;
    // A parent deleted meanwhile would leave the child pointing at a record that is gone.
    if (pParent != nullptr && !OnList(pParent)) result = ERR_FAILED;
    // The name is looked for again under the lock that appends: two creations of one name that
    // both found it free (two channels) would give two applications one set of files.
    const char* name = pApp->szName;
    if (result == ERR_OK && FindInList([name](ApplicationRecord* p) { return SameName(p, name); }) != nullptr) {
        result = ERR_DUPLICATE;
    }
    // Another client's creation may have come first.
    if (result == ERR_OK && pCreator != nullptr) {
        *pCreator->pCount = CountOnlineApplications(pCreator->host, nullptr);
        if (pCreator->pCount->Full(maxOnline)) result = ERR_NO_MEMORY;
    }
    if (result == ERR_OK) {
        pApp->Id = FreeId();
        pApp->OnlineCreated = pCreator != nullptr ? 1u : 0u;
        pApp->CreatorHost = pCreator != nullptr ? pCreator->host : 0u;
        result = MemPoolAppendUsedBlock(pApp);
        // What the component manager and others keep of the record's address is this
        // application's only until it is deleted (RetireRecord, KeepRecord).
        if (result == ERR_OK) pal::BeginOwner(pApp);
    }
    if (result != ERR_OK) {
        // The rights objects of a taken name are the other application's.
        if (result != ERR_DUPLICATE) RightsDeleteObjects(pApp);
        UndoInit(pApp);
        MemPoolPutBlock(pApp);
        return Fail(pResult, result);
    }
    S().numApplications.fetch_add(1);
    RtsSetResult(pResult, ERR_OK);
    return pApp;
}

}  // namespace

ApplicationRecord* AppCreateApplication(const char* pszName, const char* pszParentName, RTS_RESULT* pResult) {
    return CreateRecord(pszName, pszParentName, nullptr, pResult);
}

namespace app {

RTS_UI32 MaxOnlineApplications() {
    const RTS_I32 configured = ReadInt(CMPAPP_KEY_MAX_ONLINE_APPLICATIONS, CMPAPP_DEFAULT_MAX_ONLINE_APPLICATIONS);
    return configured < 2 ? 2u : static_cast<RTS_UI32>(configured);
}

OnlineApplications CountOnlineApplications(RTS_UI32 host, const char* pszReplaced) {
    OnlineApplications n;
    FindInList([&](ApplicationRecord* p) {
        if (p->OnlineCreated == 0 || (pszReplaced != nullptr && SameName(p, pszReplaced))) return false;
        ++n.total;
        if (host != 0 && p->CreatorHost == host) ++n.ofHost;
        return false;
    });
    return n;
}

ApplicationRecord* CreateOnlineApplication(const char* pszName, const char* pszParentName, RTS_UI32 host,
                                           OnlineApplications* pCount, RTS_RESULT* pResult) {
    const Creator creator{host, pCount};
    return CreateRecord(pszName, pszParentName, &creator, pResult);
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Lookups and the walk

RTS_UI32 AppGetNumOfApplications(void) { return S().numApplications.load(); }

ApplicationRecord* AppGetApplicationByIndex(RTS_UI32 ulIndex, RTS_RESULT* pResult) {
    ListLock lock;
    if (ulIndex >= S().numApplications.load()) return Fail(pResult, ERR_PARAMETER);
    RTS_UI32 position = 0;
    ApplicationRecord* pApp = FindInList([&position, ulIndex](ApplicationRecord*) { return position++ == ulIndex; });
    if (pApp == nullptr) return Fail(pResult, ERR_PARAMETER);
    if (pApp->szName[0] == '\0') return Fail(pResult, ERR_FAILED);
    if (HoldAppForRequest(pApp) == RequestHold::kFailed) return Fail(pResult, ERR_PARAMETER);
    RtsSetResult(pResult, ERR_OK);
    return pApp;
}

// The lookups below hold what they find for the online request that the thread serves, under
// the list lock that found it (HoldAppForRequest): a deletion meanwhile leaves the record to the
// request until it ends. A record the request cannot hold is not found.
namespace {

ApplicationRecord* Found(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (pApp == nullptr || HoldAppForRequest(pApp) == RequestHold::kFailed) return Fail(pResult, ERR_PARAMETER);
    RtsSetResult(pResult, ERR_OK);
    return pApp;
}

}  // namespace

ApplicationRecord* AppFindApplicationByName(const char* pszName, RTS_RESULT* pResult) {
    if (pszName == nullptr || pszName[0] == '\0') return Fail(pResult, ERR_PARAMETER);
    ListLock lock;
    return Found(FindInList([pszName](ApplicationRecord* p) { return SameName(p, pszName); }), pResult);
}

ApplicationRecord* AppFindApplicationByBootproject(const char* pszBootproject, RTS_RESULT* pResult) {
    if (pszBootproject == nullptr || pszBootproject[0] == '\0') return Fail(pResult, ERR_PARAMETER);
    ListLock lock;
    return Found(FindInList([pszBootproject](ApplicationRecord* p) {
                     return p->szBootproject[0] != '\0' &&
                            CMUtlStrNICmp(p->szBootproject, pszBootproject, sizeof(p->szBootproject)) == 0;
                 }),
                 pResult);
}

ApplicationRecord* AppFindApplicationById(RTS_UI32 ulId, RTS_RESULT* pResult) {
    ListLock lock;
    return Found(FindInList([ulId](ApplicationRecord* p) { return p->Id == ulId; }), pResult);
}

__attribute__((noinline)) ApplicationRecord* AppGetFirstApp(RTS_RESULT* pResult) {
    return WalkFirst(__builtin_return_address(0), pResult);
}

__attribute__((noinline)) ApplicationRecord* AppGetNextApp(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    return WalkNext(__builtin_return_address(0), pApp, pResult);
}

// ---------------------------------------------------------------------------------------------
// GUIDs and global init/exit

namespace {

RTS_RESULT SetGuid(ApplicationRecord* pApp, const RTS_GUID* pGuid, bool bCode) {
    if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
    RTS_GUID& target = bCode ? pApp->CodeGuid : pApp->DataGuid;
    if (memcmp(&target, pGuid, sizeof(RTS_GUID)) == 0) return ERR_OK;
    target = *pGuid;
    if (pApp->hBootprojectFile != RTS_INVALID_HANDLE) BootprojectWriteGuid(pApp, bCode);
    return ERR_OK;
}

}  // namespace

RTS_RESULT AppSetCodeGuid(ApplicationRecord* pApp, const RTS_GUID* pGuid) { return SetGuid(pApp, pGuid, true); }
RTS_RESULT AppSetDataGuid(ApplicationRecord* pApp, const RTS_GUID* pGuid) { return SetGuid(pApp, pGuid, false); }

RTS_RESULT AppGetCodeGuid(ApplicationRecord* pApp, RTS_GUID* pGuid) {
    if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
    *pGuid = pApp->CodeGuid;
    return ERR_OK;
}

RTS_RESULT AppGetDataGuid(ApplicationRecord* pApp, RTS_GUID* pGuid) {
    if (pApp == nullptr || pGuid == nullptr) return ERR_PARAMETER;
    *pGuid = pApp->DataGuid;
    return ERR_OK;
}

RTS_RESULT AppGetBootprojectGuids(ApplicationRecord* pApp, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_HANDLE hFile = pApp->hBootprojectFile;
    const bool openedHere = hFile == RTS_INVALID_HANDLE;
    RTS_SIZE position = 0;
    if (openedHere) {
        char path[kPathSize];
        AppBuildFilePath(path, sizeof(path), SysFileGetPlcLogicPrefix(), pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT);
        hFile = SysFileOpen(path, AM_READ, nullptr);
        if (hFile == RTS_INVALID_HANDLE) return ERR_FAILED;
    } else if (SysFileGetPos(hFile, &position) != ERR_OK) {
        return ERR_FAILED;
    }
    const RTS_RESULT result = FindHeaderGuids(hFile, nullptr, pCodeGuid, pDataGuid);
    if (openedHere) {
        const RTS_RESULT closed = SysFileClose(hFile);
        return result != ERR_OK ? result : closed;
    }
    const RTS_RESULT back = SysFileSetPos(hFile, position);
    return result != ERR_OK ? result : back;
}

RTS_RESULT AppSetGlobalInit(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfGlobalInit) {
    if (pApp == nullptr) return ERR_PARAMETER;
    pApp->pfGlobalInit = pfGlobalInit;
    return ERR_OK;
}

RTS_RESULT AppGetGlobalInit(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfGlobalInit) {
    if (pApp == nullptr || ppfGlobalInit == nullptr) return ERR_PARAMETER;
    *ppfGlobalInit = pApp->pfGlobalInit;
    return ERR_OK;
}

RTS_RESULT AppSetGlobalExit(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfGlobalExit) {
    if (pApp == nullptr) return ERR_PARAMETER;
    pApp->pfGlobalExit = pfGlobalExit;
    return ERR_OK;
}

RTS_RESULT AppGetGlobalExit(ApplicationRecord* pApp, RTS_VOID_FCTPTR* ppfGlobalExit) {
    if (pApp == nullptr || ppfGlobalExit == nullptr) return ERR_PARAMETER;
    *ppfGlobalExit = pApp->pfGlobalExit;
    return ERR_OK;
}
