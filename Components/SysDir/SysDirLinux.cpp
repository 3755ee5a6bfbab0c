// The operating-system half of SysDir: listings over opendir/readdir, mkdir, rmdir and rename
// on mapped names.
//
// A listing handle is a record of ours (the directory stream, the name filter and the first
// entry kept for the first read). Handles come back from IEC code, so every handle is looked up
// in the set of open listings before it is used.
#include "SysDirPrivate.h"

#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalThread.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

struct Listing {
    DIR* dir = nullptr;
    std::string pattern;  // name filter of the last path component; empty: every entry
    bool hasPending = false;
    SysDirInfo pendingInfo{};
    char pendingName[SYSDIR_MAX_PATH] = {};
};

pal::CountedLock<std::mutex> s_lock;
std::unordered_set<Listing*> s_listings;

// -1 until the setting is read.
std::atomic<int> s_dummyTxt{-1};

Listing* Lookup(SysDirHandle hDir) {
    if (hDir == RTS_INVALID_HANDLE || hDir == nullptr || hDir == SYSDIR_EMPTY_LISTING) return nullptr;
    auto* listing = static_cast<Listing*>(hDir);
    std::lock_guard guard(s_lock);
    return s_listings.count(listing) != 0 ? listing : nullptr;
}

// The device name of a mapped name (a name beginning with '/' or '\' is one already, any other
// is anchored by SysFile's conversion) and the host path it stands for below the device root.
// False when memory runs out: the name is then refused, never used as it is.
bool OsNames(const char* mapped, std::string* pDevice, std::string* pHost) {
    try {
        if (mapped[0] == '/' || mapped[0] == '\\') {
            *pDevice = mapped;
        } else {
            char* converted = SysFileConvertToOsPath(mapped);
            if (converted == nullptr) return false;
            *pDevice = converted;
            SysMemFreeData("SysFile", converted);
        }
        for (char& c : *pDevice) {
            if (c == '\\') c = '/';
        }
        *pHost = pal::fs::HostPath(*pDevice);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool HostPath(const char* mapped, std::string* pHost) {
    std::string device;
    return OsNames(mapped, &device, pHost);
}

bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Copies at most size - 1 characters; ERR_BUFFERSIZE when the name was cut.
RTS_RESULT CopyName(char* out, RTS_SIZE size, const char* name) {
    const size_t len = strlen(name);
    const size_t n = len < size ? len : size - 1;
    memcpy(out, name, n);
    out[n] = '\0';
    return n < len ? ERR_BUFFERSIZE : ERR_OK;
}

// Describes an entry. A symbolic link is listed as a file (with its target's times and size
// when it has one): a tree walk must never follow a link out of the tree it deletes or copies.
void Describe(DIR* dir, const char* name, SysDirInfo* pInfo) {
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
    struct statx sx {};
    memset(pInfo, 0, sizeof(*pInfo));
    if (statx(dirfd(dir), name, AT_SYMLINK_NOFOLLOW, kMask, &sx) != 0) return;
    const bool link = S_ISLNK(sx.stx_mode);
    if (link) {
        struct statx target {};
        if (statx(dirfd(dir), name, 0, kMask, &target) == 0) sx = target;
    }
    const statx_timestamp& created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    pInfo->tCreation = sysdir::ListedTime(created.tv_sec, created.tv_nsec);
    pInfo->tLastAccess = sysdir::ListedTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    pInfo->tLastModification = sysdir::ListedTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    pInfo->lSize = static_cast<RTS_UI32>(sx.stx_size);
    pInfo->lFlags = (!link && S_ISDIR(sx.stx_mode)) ? SYSDIR_FLAG_DIRECTORY : 0;
}

// The next entry that is not "." or ".." and passes the filter; null at the end.
const char* NextName(Listing* listing) {
    for (;;) {
        errno = 0;
        dirent* entry = readdir(listing->dir);
        if (entry == nullptr) return nullptr;
        if (IsDotEntry(entry->d_name)) continue;
        if (!listing->pattern.empty() && fnmatch(listing->pattern.c_str(), entry->d_name, 0) != 0) continue;
        return entry->d_name;
    }
}

// True when the directory holds exactly one entry and that is "Dummy.txt".
bool HoldsOnlyDummy(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    int entries = 0;
    bool dummyFirst = false;
    while (dirent* entry = readdir(dir)) {
        if (IsDotEntry(entry->d_name)) continue;
        if (entries++ == 0) dummyFirst = strcmp(entry->d_name, SYSDIR_DUMMY_FILE) == 0;
    }
    closedir(dir);
    return entries == 1 && dummyFirst;
}

SysDirHandle Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

}  // namespace

namespace sysdir {

bool DummyTxtInDirs() {
    int value = s_dummyTxt.load();
    if (value < 0) {
        RTS_I32 setting = 0;
        SettgGetIntValue(SYSDIR_SETTINGS_SECTION, SYSDIR_KEY_DUMMYTXTINDIRS, &setting, 0, 0);
        value = setting != 0 ? 1 : 0;
        s_dummyTxt.store(value);
    }
    return value != 0;
}

void ForgetSettings() { s_dummyTxt.store(-1); }

bool LiesIn(const std::string& dest, const std::string& source, bool within) {
    std::string hostSource;
    std::string hostDest;
    if (!HostPath(source.c_str(), &hostSource) || !HostPath(dest.c_str(), &hostDest)) return false;
    struct stat folder {};
    if (stat(hostSource.empty() ? "." : hostSource.c_str(), &folder) != 0) return false;
    // Up from dest, one part at a time: the parts not made yet are not found, the first that is
    // found tells, through any link, which folder the copy's files would go in.
    for (;;) {
        while (hostDest.size() > 1 && hostDest.back() == '/') hostDest.pop_back();
        struct stat st {};
        if (stat(hostDest.empty() ? "." : hostDest.c_str(), &st) == 0 && st.st_dev == folder.st_dev &&
            st.st_ino == folder.st_ino) {
            return true;
        }
        if (!within || hostDest.empty() || hostDest == "/") return false;
        const size_t slash = hostDest.rfind('/');
        hostDest = slash == std::string::npos ? "" : hostDest.substr(0, slash == 0 ? 1 : slash);
    }
}

RTS_UI32 ListedTime(time_t seconds, long nanoseconds) {
    // Local time by the runtime's time zone, not the host's.
    const time_t shifted = static_cast<time_t>(seconds + pal::fs::LocalOffsetSeconds(seconds));
    struct tm local {};
    {
        // gmtime_r takes the C library's zone lock, which a forced end must not find taken.
        pal::QuietSignals quiet;
        if (gmtime_r(&shifted, &local) == nullptr) return 0;
    }
    return CalendarToSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(nanoseconds / 1000000));
}

}  // namespace sysdir

SysDirHandle SysDirOpen_(const char* pszDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo,
                         RTS_RESULT* pResult) {
    if (pszDir == nullptr) return Fail(pResult, ERR_PARAMETER);
    auto* listing = new (std::nothrow) Listing;
    if (listing == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    std::unique_ptr<Listing> owner(listing);
    std::string device;
    std::string path;
    if (!OsNames(pszDir, &device, &path)) return Fail(pResult, ERR_NO_MEMORY);
    try {
        // A filter in the last component ("dir/*.txt"); "*.*" takes every name, dotted or not.
        if (path.find_first_of("*?") != std::string::npos) {
            const size_t slash = path.rfind('/');
            listing->pattern = slash == std::string::npos ? path : path.substr(slash + 1);
            path = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
            if (listing->pattern == "*.*") listing->pattern = "*";
        } else if (device.size() > SYSDIR_MAX_PATH) {
            return Fail(pResult, ERR_NO_BUFFER);
        }
        if (path.empty()) path = ".";
    } catch (const std::bad_alloc&) {
        return Fail(pResult, ERR_NO_MEMORY);
    }

    listing->dir = opendir(path.c_str());
    if (listing->dir == nullptr) return Fail(pResult, ERR_PARAMETER);
    const char* name = NextName(listing);
    if (name == nullptr) {
        const bool readFailed = errno != 0;
        if (readFailed || !sysdir::DummyTxtInDirs()) {
            closedir(listing->dir);
            return Fail(pResult, readFailed ? ERR_PARAMETER : ERR_NO_MORE_ENTRIES);
        }
        // The empty directory gets its placeholder file, which is then its first entry.
        std::string dummy = path;
        if (dummy.back() != '/') dummy += '/';
        dummy += SYSDIR_DUMMY_FILE;
        const int fd = open(dummy.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, pal::fs::kNewFileMode);
        if (fd < 0) {
            closedir(listing->dir);
            return Fail(pResult, ERR_PARAMETER);
        }
        close(fd);
        rewinddir(listing->dir);
        name = NextName(listing);
        if (name == nullptr) {
            closedir(listing->dir);
            return Fail(pResult, ERR_PARAMETER);
        }
    }

    RTS_RESULT result = ERR_OK;
    if (pszDirEntry != nullptr && iMaxDirEntry > 0) {
        if (pDirInfo != nullptr) Describe(listing->dir, name, pDirInfo);
        result = CopyName(pszDirEntry, iMaxDirEntry, name);
    } else {
        // Kept for the first read.
        Describe(listing->dir, name, &listing->pendingInfo);
        CopyName(listing->pendingName, sizeof(listing->pendingName), name);
        listing->hasPending = true;
    }
    try {
        std::lock_guard guard(s_lock);
        s_listings.insert(listing);
    } catch (const std::bad_alloc&) {
        closedir(listing->dir);
        return Fail(pResult, ERR_NO_MEMORY);
    }
    owner.release();
    RtsSetResult(pResult, result);
    return listing;
}

RTS_RESULT SysDirRead_(SysDirHandle hDir, char* pszDirEntry, RTS_SIZE iMaxDirEntry, SysDirInfo* pDirInfo) {
    if (pszDirEntry == nullptr || iMaxDirEntry == 0) return ERR_PARAMETER;
    Listing* listing = Lookup(hDir);
    if (listing == nullptr) return ERR_PARAMETER;
    if (listing->hasPending) {
        listing->hasPending = false;
        if (pDirInfo != nullptr) *pDirInfo = listing->pendingInfo;
        return CopyName(pszDirEntry, iMaxDirEntry, listing->pendingName);
    }
    const char* name = NextName(listing);
    if (name == nullptr) return ERR_NO_MORE_ENTRIES;
    if (pDirInfo != nullptr) Describe(listing->dir, name, pDirInfo);
    return CopyName(pszDirEntry, iMaxDirEntry, name);
}

RTS_RESULT SysDirClose_(SysDirHandle hDir) {
    Listing* listing = Lookup(hDir);
    if (listing == nullptr) return ERR_PARAMETER;
    {
        // Of two closes of one listing only the one that takes it out of the set frees it.
        std::lock_guard guard(s_lock);
        if (s_listings.erase(listing) == 0) return ERR_PARAMETER;
    }
    closedir(listing->dir);
    delete listing;
    return ERR_OK;
}

RTS_RESULT SysDirCreate_(const char* pszDir) {
    if (pszDir == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!HostPath(pszDir, &path)) return ERR_FAILED;
    if (mkdir(path.c_str(), pal::fs::kNewDirectoryMode) == 0) return ERR_OK;
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return ERR_NO_OBJECT;
        case EEXIST:
            return ERR_DUPLICATE;
        default:
            return ERR_FAILED;
    }
}

RTS_RESULT SysDirDelete_(const char* pszDir) {
    if (pszDir == nullptr) return ERR_PARAMETER;
    std::string path;
    if (!HostPath(pszDir, &path)) return ERR_FAILED;
    if (rmdir(path.c_str()) == 0) return ERR_OK;
    const int error = errno;
    if ((error == ENOTEMPTY || error == EEXIST || error == EBUSY) && sysdir::DummyTxtInDirs() &&
        HoldsOnlyDummy(path)) {
        std::string dummy = path;
        if (dummy.back() != '/') dummy += '/';
        dummy += SYSDIR_DUMMY_FILE;
        if (unlink(dummy.c_str()) == 0 && rmdir(path.c_str()) == 0) return ERR_OK;
    }
    return ERR_FAILED;
}

RTS_RESULT SysDirRename_(const char* pszOldDir, const char* pszNewDir) {
    if (pszOldDir == nullptr || pszNewDir == nullptr) return ERR_PARAMETER;
    std::string from;
    std::string to;
    if (!HostPath(pszOldDir, &from) || !HostPath(pszNewDir, &to)) return ERR_FAILED;
    // A rename never replaces what exists under the new name (rename(2) would silently
    // replace an empty directory or a file).
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ERR_OK;
    if (errno != EINVAL && errno != ENOSYS) return ERR_FAILED;
    // File systems without the no-replace flag: test first.
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) return ERR_FAILED;
    return rename(from.c_str(), to.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysDirGetCurrent_(char* /*pszDir*/, RTS_SIZE /*iMaxDir*/) { return ERR_FAILED; }

RTS_RESULT SysDirSetCurrent_(const char* /*pszDir*/) { return ERR_FAILED; }
