// Directories, the portable half: name mapping, the listing of configured placeholder
// directories behind a directory's own entries, recursive create, delete and copy, the IEC
// functions and the component frame. The operating-system calls are in SysDirLinux.cpp.
#include "SysDirPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "PalHandles.h"
#include "PalThread.h"
#include "SysFileItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

cmpframe::CmLink s_cm;

// A listing of the empty name or of a placeholder directory: after the directory's own entries
// it goes on with the configured placeholder directories.
struct ListingState {
    RTS_HANDLE hIterator;  // configured-path iteration; RTS_INVALID_HANDLE once it has ended
    SysDirHandle hDir;     // the listing it belongs to; RTS_INVALID_HANDLE: the state is free
    char szName[256];      // the name the listing was opened with, without a trailing '/'
};

// States stay in the pool's used list once taken; a free one is taken before a new block.
// The lock keeps two listings from taking the same free state.
MemPoolHandle s_statePool = RTS_INVALID_HANDLE;
pal::CountedLock<std::mutex> s_stateLock;
alignas(8) unsigned char s_statePoolMemory[MEMPOOL_STATIC_SIZE(SYSDIR_LISTING_POOL_ENTRIES, sizeof(ListingState))];

ListingState* FindState(SysDirHandle hDir) {
    if (s_statePool == RTS_INVALID_HANDLE) return nullptr;
    for (void* block = MemPoolGetFirstBlock(s_statePool, nullptr); block != nullptr;
         block = MemPoolGetNextBlock(s_statePool, block, nullptr)) {
        auto* state = static_cast<ListingState*>(block);
        if (state->hDir == hDir) return state;
    }
    return nullptr;
}

ListingState* TakeState() {
    ListingState* state = FindState(RTS_INVALID_HANDLE);
    if (state != nullptr || s_statePool == RTS_INVALID_HANDLE) return state;
    state = static_cast<ListingState*>(MemPoolGetBlock2(s_statePool, 1, SYSDIR_COMPONENT_NAME, nullptr));
    if (state == nullptr) return nullptr;
    state->hDir = RTS_INVALID_HANDLE;
    MemPoolAppendUsedBlock(state);
    return state;
}

void CreateStatePool() {
    if (s_statePool != RTS_INVALID_HANDLE) return;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(ListingState), sizeof(s_statePoolMemory), s_statePoolMemory, nullptr);
    s_statePool = pool != nullptr ? pool : RTS_INVALID_HANDLE;
}

void DeleteStatePool() {
    std::lock_guard guard(s_stateLock);
    if (s_statePool == RTS_INVALID_HANDLE) return;
    void* block = MemPoolGetFirstBlock(s_statePool, nullptr);
    while (block != nullptr) {
        void* next = MemPoolGetNextBlock(s_statePool, block, nullptr);
        MemPoolRemoveUsedBlock(block);
        MemPoolPutBlock(block);
        block = next;
    }
    MemPoolDelete(s_statePool, SYSDIR_COMPONENT_NAME);
    s_statePool = RTS_INVALID_HANDLE;
}

bool IsEmpty(const char* name) { return name == nullptr || name[0] == '\0'; }
bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }
bool IsValidListing(SysDirHandle h) { return h != RTS_INVALID_HANDLE && h != SYSDIR_EMPTY_LISTING; }

// The empty name or a placeholder name ("$x$" or "$x$/").
bool ShowsConfiguredPaths(const char* name) {
    if (name[0] == '\0') return true;
    const size_t len = strlen(name);
    if (len <= 2 || name[0] != '$') return false;
    return name[len - 1] == '$' || (name[len - 1] == '/' && name[len - 2] == '$');
}

// Maps a directory name into a SYSDIR_MAX_PATH buffer. "." stands for the empty name and
// "visu" for "./visu".
RTS_RESULT MapName(const char* name, char* mapped) {
    if (name == nullptr) return ERR_PARAMETER;
    if (strcmp(name, ".") == 0) name = "";
    else if (strcmp(name, "visu") == 0) name = "./visu";
    return SysFileGetFullPath2(name, SYSFILE_TYPE_DIRECTORY, mapped, SYSDIR_MAX_PATH);
}

// The name with a trailing '/'; the empty name (the default directory) stays empty, it must
// not turn into the root.
std::string WithSlash(const char* name) {
    std::string text(name);
    if (!text.empty() && text.back() != '/') text += '/';
    return text;
}

// The name with "." and empty parts left out and each ".." taking the part before it, ending in
// '/' as WithSlash's. A relative one that climbs above its start keeps those "..", so it
// matches no name that does not; above the root of an absolute one is the root.
std::string PlainSpelling(const std::string& name) {
    const bool absolute = !name.empty() && name.front() == '/';
    std::vector<std::string> parts;
    size_t climbs = 0;
    size_t pos = 0;
    while (pos < name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) {
                if (absolute) continue;
                ++climbs;
            } else {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string plain = absolute ? "/" : "";
    for (size_t i = 0; i < climbs; ++i) plain += "../";
    for (const std::string& part : parts) plain += part + "/";
    return plain;
}

// True when the configured path P (a directory or virtual parent) lies in the listed placeholder
// directory: P holds a '$', and after skipping the leading placeholder chain ("/$a$/$b$/...")
// it begins with the last component of the listing's name.
bool BelongsToListing(const char* path, const char* listingName) {
    if (strchr(path, '$') == nullptr) return false;
    const char* p = path;
    for (const char* slash = strchr(p, '/'); slash != nullptr && slash[1] == '$'; slash = strchr(p, '/')) {
        p = slash + 1;
    }
    const char* last = strrchr(listingName, '/');
    const char* wanted = last != nullptr ? last + 1 : listingName;
    return strncmp(p, wanted, strlen(wanted)) == 0;
}

// The next configured placeholder directory of a listing, as a directory entry.
RTS_RESULT ReadConfiguredPath(ListingState* state, char* pszDirEntry, RTS_SIZE iMaxDirEntry) {
    RTS_RESULT result = ERR_NO_MORE_ENTRIES;
    if (state->szName[0] == '\0') {
        // A read after the end must not restart or search: it ends like the last one did.
        if (state->hIterator == RTS_INVALID_HANDLE) return ERR_NO_MORE_ENTRIES;
        state->hIterator =
            SysFileGetNextConfiguredPath(state->hIterator, nullptr, 0, pszDirEntry, iMaxDirEntry, &result);
        return state->hIterator == RTS_INVALID_HANDLE ? ERR_NO_MORE_ENTRIES : result;
    }
    for (;;) {
        if (state->hIterator == RTS_INVALID_HANDLE) return ERR_NO_MORE_ENTRIES;
        char path[SYSDIR_MAX_PATH] = {};
        state->hIterator = SysFileGetNextConfiguredPath2(state->hIterator, path, sizeof(path), pszDirEntry,
                                                         iMaxDirEntry, SYSFILE_CFGPATH_ALL | SYSFILE_CFGPATH_VPARENT,
                                                         &result);
        if (state->hIterator == RTS_INVALID_HANDLE) return ERR_NO_MORE_ENTRIES;
        if (BelongsToListing(path, state->szName)) return result;
    }
}

// SysDirOpen with the name to map and the name that decides whether configured placeholder
// directories follow the entries (IEC callers open their mapped name but list by theirs).
SysDirHandle OpenListing(const char* pszDir, const char* pszListingName, char* pszDirEntry, RTS_SIZE iMaxDirEntry,
                         SysDirInfo* pDirInfo, RTS_RESULT* pResult) {
    char mapped[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszDir, mapped);
    if (result != ERR_OK) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    SysDirHandle h = SysDirOpen_(mapped, pszDirEntry, iMaxDirEntry, pDirInfo, &result);
    if (IsValidListing(h) && pszListingName != nullptr && ShowsConfiguredPaths(pszListingName)) {
        std::lock_guard guard(s_stateLock);
        RTS_RESULT started = ERR_FAILED;
        RTS_HANDLE iterator = SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &started);
        ListingState* state = started == ERR_OK ? TakeState() : nullptr;
        if (state != nullptr) {
            state->hIterator = iterator;
            state->hDir = h;
            snprintf(state->szName, sizeof(state->szName), "%s", pszListingName);
            const size_t len = strlen(state->szName);
            if (len > 0 && state->szName[len - 1] == '/') state->szName[len - 1] = '\0';
        }
    }
    if (pszDirEntry == nullptr && h == RTS_INVALID_HANDLE && result == ERR_NO_MORE_ENTRIES) {
        result = ERR_OK;
        h = SYSDIR_EMPTY_LISTING;
    }
    RtsSetResult(pResult, result);
    return h;
}

// Deletes the contents of dir (a mapped name ending in '/'), and with deleteSelf dir itself.
// Stops at the first failure.
RTS_RESULT DeleteTree(const std::string& dir, bool deleteSelf) {
    char entry[SYSDIR_MAX_PATH];
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle h = SysDirOpen(dir.c_str(), entry, sizeof(entry), &info, &result);
    if (h == SYSDIR_EMPTY_LISTING) {
        result = ERR_NO_MORE_ENTRIES;
    } else if (h != RTS_INVALID_HANDLE) {
        while (result == ERR_OK) {
            if (!IsDotEntry(entry)) {
                if (info.lFlags == SYSDIR_FLAG_DIRECTORY) {
                    result = DeleteTree(dir + entry + "/", true);
                } else if (info.lFlags == 0) {
                    result = SysFileDelete((dir + entry).c_str());
                }
            }
            if (result == ERR_OK) result = SysDirRead(h, entry, sizeof(entry), &info);
        }
        SysDirClose(h);
    } else if (result != ERR_NO_MORE_ENTRIES) {
        result = ERR_NO_OBJECT;
    }
    if (result != ERR_NO_MORE_ENTRIES) return result;
    return deleteSelf ? SysDirDelete(dir.c_str()) : ERR_OK;
}

// Copies source into dest (mapped names ending in '/'); stops at the first failure.
RTS_RESULT CopyTree(const std::string& dest, const std::string& source, bool recursive, bool overwrite) {
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle h = SysDirOpen(dest.c_str(), nullptr, 0, nullptr, &result);
    if (h != RTS_INVALID_HANDLE) {
        SysDirClose(h);
    } else {
        result = SysDirCreate2(dest.c_str(), 1);
    }
    if (result == ERR_OK || result == ERR_NO_MORE_ENTRIES) {
        char entry[SYSDIR_MAX_PATH];
        SysDirInfo info{};
        h = SysDirOpen(source.c_str(), entry, sizeof(entry), &info, &result);
        if (h == SYSDIR_EMPTY_LISTING) {
            result = ERR_NO_MORE_ENTRIES;
        } else if (h != RTS_INVALID_HANDLE) {
            while (result == ERR_OK) {
                if (!IsDotEntry(entry)) {
                    if (info.lFlags == 0) {
                        bool keep = false;
                        if (!overwrite) {
                            // Asked of the system alone: the file layer's open would post its
                            // events, and application code's callbacks on them would run while
                            // IEC code's copy holds the names lock that a download's end waits for.
                            RTS_RESULT opened = ERR_FAILED;
                            RTS_HANDLE file = SysFileOpen_((dest + entry).c_str(), AM_READ, &opened);
                            if (file != RTS_INVALID_HANDLE) {
                                SysFileClose_(file);
                                keep = true;
                            }
                        }
                        if (!keep) result = SysFileCopy_((dest + entry).c_str(), (source + entry).c_str(), nullptr);
                    } else if (info.lFlags == SYSDIR_FLAG_DIRECTORY && recursive) {
                        result = CopyTree(dest + entry + "/", source + entry + "/", recursive, overwrite);
                    }
                }
                if (result == ERR_OK) result = SysDirRead(h, entry, sizeof(entry), &info);
            }
            SysDirClose(h);
        } else if (result != ERR_NO_MORE_ENTRIES) {
            result = ERR_NO_OBJECT;
        }
    }
    return result == ERR_NO_MORE_ENTRIES ? ERR_OK : result;
}

// Names that would make a recursive delete take the whole file system or the runtime's own
// directory: the root and the default directory (the mapped empty name, or the program
// directory that an empty mapped name stands for).
bool IsRootOrDefault(const char* mapped) {
    if (mapped[0] == '\0' || strcmp(mapped, ".") == 0 || strcmp(mapped, "./") == 0) return true;
    const char* c = mapped;
    while (*c == '/') ++c;
    if (*c == '\0') return true;
    char defaultDir[SYSDIR_MAX_PATH];
    if (SysFileGetFullPath2("", SYSFILE_TYPE_DIRECTORY, defaultDir, sizeof(defaultDir)) != ERR_OK) return false;
    const std::string folder = WithSlash(defaultDir);
    const std::string name = WithSlash(mapped);
    if (folder == name || PlainSpelling(folder) == PlainSpelling(name)) return true;
    // Any other spelling that reaches one of them ("PlcLogic/.", "sub/..", a link to either), and
    // any folder above them: deleting a parent takes the program folder with it, and a name that
    // climbs above the device root ("/..") reaches the host's folders outside the device.
    return sysdir::LiesIn(folder, name, true) || sysdir::LiesIn("/", name, true);
}

}  // namespace

bool sysdir::RefusedForRecursiveDelete(const char* mapped) { return IsRootOrDefault(mapped); }

namespace sysdir {

RTS_UI32 CalendarToSeconds(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    if (year <= 1969) return 0;
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long days = static_cast<long long>(year / 4) * 1461 - 718812;
    if (year % 4 != 0) days += (year % 4) * 365 + 1;
    days -= 731;
    if (month >= 1 && month <= 12) {
        days += kDaysBefore[month - 1];
        if (month > 2 && year % 4 == 0) days += 1;
    }
    days += day - 1;
    const long long ms = ((static_cast<long long>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
    return static_cast<RTS_UI32>(days * 86400 + ms / 1000);
}

}  // namespace sysdir

SysDirHandle SysDirOpen(const char* pszDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo,
                        RTS_RESULT* pResult) {
    return OpenListing(pszDir, pszDir, pszDirEntry, iMaxDirEntry, pDirInfo, pResult);
}

RTS_RESULT SysDirRead(SysDirHandle hDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo) {
    if (hDir == SYSDIR_EMPTY_LISTING) return ERR_NO_MORE_ENTRIES;
    RTS_RESULT result = SysDirRead_(hDir, pszDirEntry, iMaxDirEntry, pDirInfo);
    if (result != ERR_NO_MORE_ENTRIES) return result;
    ListingState* state;
    {
        std::lock_guard guard(s_stateLock);
        state = FindState(hDir);
    }
    // The state belongs to this listing until it is closed; the iteration runs without the lock
    // (it may open directories itself).
    if (state == nullptr) return result;
    if (pDirInfo != nullptr) {
        memset(pDirInfo, 0, sizeof(*pDirInfo));
        pDirInfo->lFlags = SYSDIR_FLAG_DIRECTORY;
    }
    return ReadConfiguredPath(state, pszDirEntry, iMaxDirEntry);
}

RTS_RESULT SysDirClose(SysDirHandle hDir) {
    if (hDir == SYSDIR_EMPTY_LISTING) return ERR_OK;
    {
        std::lock_guard guard(s_stateLock);
        ListingState* state = IsValidListing(hDir) ? FindState(hDir) : nullptr;
        if (state != nullptr) state->hDir = RTS_INVALID_HANDLE;
    }
    return SysDirClose_(hDir);
}

RTS_RESULT SysDirCreate(const char* pszDir) { return SysDirCreate2(pszDir, 0); }

RTS_RESULT SysDirCreate2(const char* pszDir, RTS_I32 bRecursive) {
    char mapped[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszDir, mapped);
    if (result != ERR_OK || mapped[0] == '\0') return result;
    for (char* c = mapped; *c != '\0'; ++c) {
        if (*c == '\\') *c = '/';
    }
    result = SysDirCreate_(mapped);
    if (!bRecursive || result != ERR_NO_OBJECT) return result;

    // Walk down from the top: test each prefix until the first missing one, then create that
    // one and every one below it.
    std::string path = WithSlash(mapped);
    bool missing = false;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        path[i] = '\0';
        const char* prefix = path.c_str();
        if (!missing) {
            RTS_RESULT tested = ERR_FAILED;
            SysDirHandle h = SysDirOpen_(prefix, nullptr, 0, nullptr, &tested);
            if (h != RTS_INVALID_HANDLE) SysDirClose_(h);
            missing = tested != ERR_OK && tested != ERR_NO_MORE_ENTRIES;
        }
        if (missing) {
            result = SysDirCreate_(prefix);
            if (result != ERR_OK && result != ERR_DUPLICATE) break;
        }
        path[i] = '/';
    }
    return result;
}

RTS_RESULT SysDirDelete(const char* pszDir) {
    char mapped[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszDir, mapped);
    if (result != ERR_OK) return result;
    return SysDirDelete_(mapped);
}

RTS_RESULT SysDirDelete2(const char* pszDir, RTS_I32 bRecursive, RTS_I32 bContentsOnly) {
    if (!bRecursive) return SysDirDelete(pszDir);
    if (IsEmpty(pszDir) || strcmp(pszDir, "/") == 0 || strcmp(pszDir, "\\") == 0) return ERR_PARAMETER;
    char mapped[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszDir, mapped);
    if (result != ERR_OK) return result;
    if (IsRootOrDefault(mapped)) {
        // Under the names lock when IEC code or a file job asks: written after its unlock.
        SysFileNamesLogAdd(STD_LOGGER, CMPID_SysDir, LOG_WARNING, ERR_PARAMETER, 0,
                           "Recursive delete of <%s> refused: it stands for the root or the default directory", pszDir);
        return ERR_PARAMETER;
    }
    try {
        return DeleteTree(WithSlash(mapped), !bContentsOnly);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT SysDirRename(const char* pszOldDir, const char* pszNewDir) {
    if (IsEmpty(pszOldDir) || IsEmpty(pszNewDir)) return ERR_PARAMETER;
    char mappedOld[SYSDIR_MAX_PATH];
    char mappedNew[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszOldDir, mappedOld);
    if (result == ERR_OK) result = MapName(pszNewDir, mappedNew);
    if (result != ERR_OK) return result;
    return SysDirRename_(mappedOld, mappedNew);
}

RTS_RESULT SysDirCopy(const char* pszDestDir, const char* pszSourceDir, RTS_I32 bRecursive, RTS_I32 bOverwrite) {
    char mappedSource[SYSDIR_MAX_PATH];
    char mappedDest[SYSDIR_MAX_PATH];
    RTS_RESULT result = MapName(pszSourceDir, mappedSource);
    if (result == ERR_OK) result = MapName(pszDestDir, mappedDest);
    if (result != ERR_OK) return result;
    try {
        const std::string source = WithSlash(mappedSource);
        const std::string dest = WithSlash(mappedDest);
        // A copy into itself would overwrite its own files, or for a recursive copy into a
        // subdirectory, nest copies of itself until the names grow too long. Compared in their
        // plain spelling: "./src/inner" and "src/./inner" lie in "src" too; and as the file
        // system finds them: "link/inner", with link a link to src, lies there as well.
        const std::string plainSource = PlainSpelling(source);
        const std::string plainDest = PlainSpelling(dest);
        if (plainDest == plainSource || (bRecursive && plainDest.compare(0, plainSource.size(), plainSource) == 0) ||
            sysdir::LiesIn(plainDest, plainSource, bRecursive != 0)) {
            // Under the names lock when IEC code or a file job asks: written after its unlock.
            SysFileNamesLogAdd(STD_LOGGER, CMPID_SysDir, LOG_WARNING, ERR_PARAMETER, 0,
                               "Copy of <%s> into <%s> refused: the destination lies in the source", mappedSource,
                               mappedDest);
            return ERR_PARAMETER;
        }
        return CopyTree(dest, source, bRecursive != 0, bOverwrite != 0);
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

RTS_RESULT SysDirGetCurrent(char* pszDir, RTS_SIZE iMaxDir) {
    if (pszDir == nullptr || iMaxDir == 0) return ERR_PARAMETER;
    return SysFileGetFullPath2("", SYSFILE_TYPE_DIRECTORY, pszDir, iMaxDir);
}

RTS_RESULT SysDirSetCurrent(const char* /*pszDir*/) { return ERR_NOT_IMPLEMENTED; }

namespace {

// Maps a name of IEC code through the IEC path list. False when the mapping refuses the name;
// any other mapping error leaves the caller's name in use.
bool MapIecName(const char*& name, char (&mapped)[SYSDIR_MAX_PATH], RTS_RESULT* pRefused) {
    if (name == nullptr) return true;
    const RTS_RESULT result = SysFileGetIecPath2(name, SYSFILE_TYPE_DIRECTORY, mapped, sizeof(mapped));
    if (result == ERR_OPERATION_DENIED) {
        *pRefused = result;
        return false;
    }
    if (result == ERR_OK) name = mapped;
    return true;
}

void RefusedLine(const std::string& subject, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void RefusedLine(const std::string& subject, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    SysFileNamesLogAddRepeatingArg(STD_LOGGER, subject.data(), static_cast<RTS_UI32>(subject.size()), CMPID_SysDir,
                                   LOG_WARNING, ERR_OPERATION_DENIED, 0, pszFormat, args);
    va_end(args);
}

// A name IEC code passes on may be an operator's or a client's: the file layer's rule for names a
// client gives, acting for the calling task's application. A refusal answers as a refused mapping
// does (ERR_OPERATION_DENIED) and is logged.
RTS_RESULT Refused(const char* pszFunction, const char* pszName) {
    const std::string subject = std::string(pszFunction) + ":" + pszName;
    // Under the names lock when IEC code runs from a callback of a holder's call: written after
    // its unlock.
    RefusedLine(subject, "%s: <dir>%s</dir> refused: it holds or would become one of the runtime's own files",
                pszFunction, pszName);
    return ERR_OPERATION_DENIED;
}

std::string CallerApplication() {
    char name[SYSDIR_MAX_PATH];
    return SysFileGetCallerApplication(name, sizeof(name)) == ERR_OK ? std::string(name) : std::string();
}

// ERR_OK when IEC code may do what the intent says with the folder (mapped through the IEC path list).
RTS_RESULT IecFolderMay(const char* pszFunction, const char* pszName, RTS_UI32 ulIntent) {
    if (pszName == nullptr) return ERR_OK;
    const std::string app = CallerApplication();
    const RTS_UI32 kinds = ulIntent == SYSFILE_CLIENT_READ ? SYSFILE_OWN_READABLE : SYSFILE_OWN_IEC;
    if (SysFileClientMayFor(app.empty() ? nullptr : app.c_str(), pszName, ulIntent | SYSFILE_CLIENT_DIRECTORY,
                            kinds) == ERR_OK) {
        return ERR_OK;
    }
    return Refused(pszFunction, pszName);
}

// The listings that IEC code opened, by id: a closed, foreign or zero handle is refused and
// logged, never taken for a listing.
pal::HandleTable s_listings({CMPID_SysDir, "open directory listing", ERR_PARAMETER, ERR_PARAMETER,
                             pal::FinishWith<SysDirClose>},
                            SysFileNamesLogAdd);

}  // namespace

extern "C" {

void sysdiropen(sysdiropen_struct* p) {
    char mapped[SYSDIR_MAX_PATH];
    const char* name = p->pszDir;
    RTS_RESULT refused = ERR_OK;
    if (!MapIecName(name, mapped, &refused) ||
        (refused = IecFolderMay("sysdiropen", name, SYSFILE_CLIENT_READ)) != ERR_OK) {
        RtsSetResult(p->pResult, refused);
        p->SysDirOpen = RTS_INVALID_HANDLE;
        return;
    }
    p->SysDirOpen = s_listings.AddNative(
        OpenListing(name, p->pszDir, p->pszDirEntry, p->iMaxDirEntry, p->pDirInfo, p->pResult), p->pResult);
}

void sysdirread(sysdirread_struct* p) {
    pal::HandleUse use(s_listings, "sysdirread", p->hDir);
    p->SysDirRead = use ? SysDirRead(use.native(), p->pszDirEntry, p->iMaxDirEntry, p->pDirInfo) : use.refusal();
}

// A listing closed while another task reads it is closed when that read has returned.
void sysdirclose(sysdirclose_struct* p) {
    pal::HandleUse use(s_listings, "sysdirclose", p->hDir);
    p->SysDirClose = use.Close(pal::HandleUse::Busy::Defer);
}

void sysdircreate(sysdircreate_struct* p) {
    char mapped[SYSDIR_MAX_PATH];
    const char* name = p->pszDir;
    p->SysDirCreate = ERR_OK;
    if (MapIecName(name, mapped, &p->SysDirCreate) &&
        (p->SysDirCreate = IecFolderMay("sysdircreate", name, SYSFILE_CLIENT_WRITE)) == ERR_OK) {
        p->SysDirCreate = SysDirCreate(name);
    }
}

void sysdircreate2(sysdircreate2_struct* p) {
    char mapped[SYSDIR_MAX_PATH];
    const char* name = p->pszDir;
    p->SysDirCreate2 = ERR_OK;
    if (MapIecName(name, mapped, &p->SysDirCreate2) &&
        (p->SysDirCreate2 = IecFolderMay("sysdircreate2", name, SYSFILE_CLIENT_WRITE)) == ERR_OK) {
        p->SysDirCreate2 = SysDirCreate2(name, p->bRecursive);
    }
}

void sysdirdelete(sysdirdelete_struct* p) {
    char mapped[SYSDIR_MAX_PATH];
    const char* name = p->pszDir;
    p->SysDirDelete = ERR_OK;
    if (MapIecName(name, mapped, &p->SysDirDelete) &&
        (p->SysDirDelete = IecFolderMay("sysdirdelete", name, SYSFILE_CLIENT_DELETE)) == ERR_OK) {
        SysFileNamesHeld names("sysdirdelete");
        p->SysDirDelete = names.Result() != ERR_OK ? names.Result() : SysDirDelete(name);
    }
}

void sysdirdelete2(sysdirdelete2_struct* p) {
    const char* name = p->pszDir;
    if (p->bRecursive && (IsEmpty(name) || strcmp(name, "/") == 0 || strcmp(name, "\\") == 0)) {
        p->SysDirDelete2 = ERR_PARAMETER;
        return;
    }
    char mapped[SYSDIR_MAX_PATH];
    p->SysDirDelete2 = ERR_OK;
    if (MapIecName(name, mapped, &p->SysDirDelete2) &&
        (p->SysDirDelete2 = IecFolderMay("sysdirdelete2", name, SYSFILE_CLIENT_DELETE)) == ERR_OK) {
        SysFileNamesHeld names("sysdirdelete2");
        p->SysDirDelete2 = names.Result() != ERR_OK ? names.Result() : SysDirDelete2(name, p->bRecursive, p->bContentsOnly);
    }
}

void sysdirrename(sysdirrename_struct* p) {
    if (IsEmpty(p->pszOldDir) || IsEmpty(p->pszNewDir)) {
        p->SysDirRename = ERR_PARAMETER;
        return;
    }
    char mappedOld[SYSDIR_MAX_PATH];
    char mappedNew[SYSDIR_MAX_PATH];
    const char* oldName = p->pszOldDir;
    const char* newName = p->pszNewDir;
    p->SysDirRename = ERR_OK;
    if (MapIecName(oldName, mappedOld, &p->SysDirRename) && MapIecName(newName, mappedNew, &p->SysDirRename)) {
        const std::string app = CallerApplication();
        if (SysFileClientMayRename(app.empty() ? nullptr : app.c_str(), oldName, newName, SYSFILE_CLIENT_DIRECTORY,
                                   SYSFILE_OWN_IEC) != ERR_OK) {
            p->SysDirRename = Refused("sysdirrename", oldName);
            return;
        }
        // Every name below the folder changes with it, a download's checked temporary file too.
        SysFileNamesHeld names("sysdirrename");
        p->SysDirRename = names.Result() != ERR_OK ? names.Result() : SysDirRename(oldName, newName);
    }
}

void sysdircopy(sysdircopy_struct* p) {
    char mappedDest[SYSDIR_MAX_PATH];
    char mappedSource[SYSDIR_MAX_PATH];
    const char* dest = p->pszDestDir;
    const char* source = p->pszSourceDir;
    p->SysDirCopy = ERR_OK;
    if (MapIecName(dest, mappedDest, &p->SysDirCopy) && MapIecName(source, mappedSource, &p->SysDirCopy)) {
        const std::string app = CallerApplication();
        const RTS_UI32 flags = SYSFILE_CLIENT_DIRECTORY | (p->bRecursive ? 0 : SYSFILE_CLIENT_TOP_LEVEL);
        if (source != nullptr && dest != nullptr &&
            SysFileClientMayCopy(app.empty() ? nullptr : app.c_str(), source, dest, flags, SYSFILE_OWN_READABLE,
                                 SYSFILE_OWN_IEC) != ERR_OK) {
            p->SysDirCopy = Refused("sysdircopy", dest);
            return;
        }
        SysFileNamesHeld names("sysdircopy");
        p->SysDirCopy = names.Result() != ERR_OK ? names.Result() : SysDirCopy(dest, source, p->bRecursive, p->bOverwrite);
    }
}

void sysdirgetcurrent(sysdirgetcurrent_struct* p) {
    if (p->pszDir == nullptr || p->iMaxDir == 0) {
        p->SysDirGetCurrent = ERR_PARAMETER;
        return;
    }
    p->SysDirGetCurrent = SysFileGetIecPath2("", SYSFILE_TYPE_DIRECTORY, p->pszDir, p->iMaxDir);
}

void sysdirsetcurrent(sysdirsetcurrent_struct* p) { p->SysDirSetCurrent = SysFileSetIecPath(p->pszDir); }

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysdiropen, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirread, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirclose, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdircreate, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdircreate2, 0x03802B43, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirdelete, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirdelete2, 0xB8EF3C3D, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirrename, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdircopy, 0xDCC4B146, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirgetcurrent, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_ROW(sysdirsetcurrent, 0, SYSDIR_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysDirOpen, 0, 0),        RTS_EXPORT_ROW(SysDirRead, 0, 0),
    RTS_EXPORT_ROW(SysDirClose, 0, 0),       RTS_EXPORT_ROW(SysDirCreate, 0, 0),
    RTS_EXPORT_ROW(SysDirCreate2, 0, 0),     RTS_EXPORT_ROW(SysDirDelete, 0, 0),
    RTS_EXPORT_ROW(SysDirDelete2, 0, 0),     RTS_EXPORT_ROW(SysDirRename, 0, 0),
    RTS_EXPORT_ROW(SysDirCopy, 0, 0),        RTS_EXPORT_ROW(SysDirGetCurrent, 0, 0),
    RTS_EXPORT_ROW(SysDirSetCurrent, 0, 0),  RTS_EXPORT_ROW(SysDirOpen_, 0, 0),
    RTS_EXPORT_ROW(SysDirRead_, 0, 0),       RTS_EXPORT_ROW(SysDirClose_, 0, 0),
    RTS_EXPORT_ROW(SysDirCreate_, 0, 0),     RTS_EXPORT_ROW(SysDirDelete_, 0, 0),
    RTS_EXPORT_ROW(SysDirRename_, 0, 0),     RTS_EXPORT_ROW(SysDirGetCurrent_, 0, 0),
    RTS_EXPORT_ROW(SysDirSetCurrent_, 0, 0), RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysDir; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_INIT: {
            std::lock_guard guard(s_stateLock);
            CreateStatePool();
            return ERR_OK;
        }
        case CH_EXIT:
            s_listings.Clear();
            DeleteStatePool();
            sysdir::ForgetSettings();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

extern "C" RTS_RESULT SysDir__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec spec{CMPID_SysDir, ExportFunctions, GetVersion};
    spec.hookFunction = HookFunction;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}
