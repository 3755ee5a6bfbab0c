// The file system "velmora": SQLite's files are SysFile files, reached only through the IEC path
// mapping. File locks are kept twice: in-process records per database name (at most four names at
// once, compared without regard to case), and byte-range locks on the same bytes SQLite's own
// Unix file system locks, so that other processes (the sqlite3 tool among them) and the runtime
// respect each other's transactions.
#include "StoragePrivate.h"
#include "PalThread.h"

#include "SysFileItf.h"
#include "SysTaskItf.h"
#include "SysTimeRtcItf.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace stistorage {
namespace {

constexpr RTS_UI64 kPendingByte = 0x40000000;
constexpr RTS_UI64 kReservedByte = kPendingByte + 1;
constexpr RTS_UI64 kSharedFirst = kPendingByte + 2;
constexpr RTS_UI64 kSharedSize = 510;
// Offsets from here on cannot be stored in the file layer's 32-bit world of the device.
constexpr RTS_UI64 kFileLimit = 0x100000000ull;
constexpr int kSharedFileCount = 4;
constexpr int kPendingTries = 3;

// One record per file name open in the process.
struct SharedFile {
    char name[STI_MAX_PATH];
    pal::CountedLock<std::mutex> lock;  // guards the lock state below and the flags of the files that refer to it
    RTS_UI32 readCount = 0;
    bool pending = false;
    bool reserved = false;
    bool exclusive = false;
    RTS_UI32 refs = 0;  // guarded by s_sharedLock
};

pal::CountedLock<std::mutex> s_sharedLock;
std::array<SharedFile, kSharedFileCount> s_shared;
bool s_sharedCreated = false;

struct VfsFile {
    sqlite3_file base;
    RTS_HANDLE file;
    const char* name;
    int level;
    RTS_UI32 readLocks;
    bool pendingHeld;
    bool reservedHeld;
    bool exclusiveHeld;
    bool crossProcess;  // the file system keeps byte-range locks for this file
    // A journal opened to be created: its name reaches the disk with its first sync.
    bool syncDirectory;
    SharedFile* shared;
};

VfsFile* Of(sqlite3_file* f) { return reinterpret_cast<VfsFile*>(f); }

// --- shared records -------------------------------------------------------------------------

SharedFile* AcquireShared(const char* name) {
    std::lock_guard guard(s_sharedLock);
    if (!s_sharedCreated) return nullptr;
    for (SharedFile& s : s_shared) {
        if (s.refs > 0 && strcasecmp(s.name, name) == 0) {
            ++s.refs;
            return &s;
        }
    }
    for (SharedFile& s : s_shared) {
        if (s.refs == 0) {
            snprintf(s.name, sizeof(s.name), "%s", name);
            s.readCount = 0;
            s.pending = s.reserved = s.exclusive = false;
            s.refs = 1;
            return &s;
        }
    }
    return nullptr;
}

void ReleaseShared(SharedFile* s) {
    std::lock_guard guard(s_sharedLock);
    if (s->refs > 0) --s->refs;
}

// --- lock bytes: the in-process record and the file system's byte-range locks ----------------

// Applies a byte-range lock when the file system keeps them; a file system that does not keeps
// the in-process records alone.
bool CrossProcess(VfsFile* f, RTS_UI64 offset, RTS_UI64 length, RTS_UI32 lock) {
    if (!f->crossProcess) return true;
    const RTS_RESULT result = SysFileLockRange_(f->file, offset, length, lock);
    if (result == ERR_NOT_SUPPORTED) {
        f->crossProcess = false;
        return true;
    }
    return result == ERR_OK;
}

bool TakeFlag(VfsFile* f, bool SharedFile::*flag, bool VfsFile::*held, RTS_UI64 byte, RTS_UI32 lock) {
    {
        std::lock_guard guard(f->shared->lock);
        if (f->shared->*flag) return false;
        f->shared->*flag = true;
        f->*held = true;
    }
    if (CrossProcess(f, byte, 1, lock)) return true;
    std::lock_guard guard(f->shared->lock);
    f->shared->*flag = false;
    f->*held = false;
    return false;
}

bool ReleaseFlag(VfsFile* f, bool SharedFile::*flag, bool VfsFile::*held, RTS_UI64 byte) {
    {
        std::lock_guard guard(f->shared->lock);
        if (!(f->*held)) return false;
        f->shared->*flag = false;
        f->*held = false;
    }
    CrossProcess(f, byte, 1, SYSFILE_LOCK_NONE);
    return true;
}

bool TakeReadInProcess(VfsFile* f) {
    std::lock_guard guard(f->shared->lock);
    if (f->shared->exclusive) return false;
    if (f->readLocks++ == 0) ++f->shared->readCount;
    return true;
}

bool ReleaseReadInProcess(VfsFile* f) {
    std::lock_guard guard(f->shared->lock);
    if (f->readLocks == 0) return false;
    if (--f->readLocks == 0) --f->shared->readCount;
    return true;
}

bool TakeRead(VfsFile* f) {
    if (!TakeReadInProcess(f)) return false;
    if (CrossProcess(f, kSharedFirst, kSharedSize, SYSFILE_LOCK_SHARED)) return true;
    ReleaseReadInProcess(f);
    return false;
}

bool ReleaseRead(VfsFile* f) {
    if (!ReleaseReadInProcess(f)) return false;
    CrossProcess(f, kSharedFirst, kSharedSize, SYSFILE_LOCK_NONE);
    return true;
}

// The whole read-lock range, for the exclusive level; the file's own read lock was given up in
// the record before, while the byte-range lock is upgraded in one step.
bool TakeRange(VfsFile* f) {
    {
        std::lock_guard guard(f->shared->lock);
        if (f->shared->readCount != 0 || f->shared->exclusive) return false;
        f->shared->exclusive = true;
        f->exclusiveHeld = true;
    }
    if (CrossProcess(f, kSharedFirst, kSharedSize, SYSFILE_LOCK_EXCLUSIVE)) return true;
    std::lock_guard guard(f->shared->lock);
    f->shared->exclusive = false;
    f->exclusiveHeld = false;
    return false;
}

// Gives up the exclusive range; toShared keeps a read lock on the range in its place.
bool ReleaseRange(VfsFile* f, bool toShared) {
    {
        std::lock_guard guard(f->shared->lock);
        if (!f->exclusiveHeld) return false;
        f->shared->exclusive = false;
        f->exclusiveHeld = false;
    }
    CrossProcess(f, kSharedFirst, kSharedSize, toShared ? SYSFILE_LOCK_SHARED : SYSFILE_LOCK_NONE);
    return true;
}

bool TakePending(VfsFile* f, RTS_UI32 lock) {
    return TakeFlag(f, &SharedFile::pending, &VfsFile::pendingHeld, kPendingByte, lock);
}
bool ReleasePending(VfsFile* f) { return ReleaseFlag(f, &SharedFile::pending, &VfsFile::pendingHeld, kPendingByte); }
bool TakeReserved(VfsFile* f) {
    return TakeFlag(f, &SharedFile::reserved, &VfsFile::reservedHeld, kReservedByte, SYSFILE_LOCK_EXCLUSIVE);
}
bool ReleaseReserved(VfsFile* f) {
    return ReleaseFlag(f, &SharedFile::reserved, &VfsFile::reservedHeld, kReservedByte);
}

// --- file methods ---------------------------------------------------------------------------

int FileClose(sqlite3_file* file) {
    VfsFile* f = Of(file);
    const RTS_RESULT result = SysFileClose_(f->file);
    f->file = RTS_INVALID_HANDLE;
    if (f->shared != nullptr) ReleaseShared(f->shared);
    f->shared = nullptr;
    return result != ERR_OK ? SQLITE_IOERR : SQLITE_OK;
}

int FileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    VfsFile* f = Of(file);
    if (offset < 0 || static_cast<RTS_UI64>(offset) + static_cast<RTS_UI64>(amount) > kFileLimit) {
        return SQLITE_IOERR_READ;
    }
    if (SysFileSetPos(f->file, static_cast<RTS_SIZE>(offset)) != ERR_OK) return SQLITE_FULL;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE got = SysFileRead(f->file, buffer, static_cast<RTS_SIZE>(amount), &result);
    if (result != ERR_OK) return SQLITE_IOERR_READ;
    if (got < static_cast<RTS_SIZE>(amount)) {
        memset(static_cast<RTS_UI8*>(buffer) + got, 0, static_cast<RTS_SIZE>(amount) - got);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int FileWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    VfsFile* f = Of(file);
    if (offset < 0 || static_cast<RTS_UI64>(offset) + static_cast<RTS_UI64>(amount) > kFileLimit) return SQLITE_FULL;
    if (SysFileSetPos(f->file, static_cast<RTS_SIZE>(offset)) != ERR_OK) return SQLITE_IOERR_WRITE;
    const auto* bytes = static_cast<const RTS_UI8*>(buffer);
    RTS_SIZE left = static_cast<RTS_SIZE>(amount);
    while (left > 0) {
        RTS_RESULT result = ERR_OK;
        const RTS_SIZE written = SysFileWrite(f->file, bytes, left, &result);
        if (result != ERR_OK || written == 0) break;
        bytes += written;
        left -= written;
    }
    return left == 0 ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int FileTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (size < 0 || static_cast<RTS_UI64>(size) >= kFileLimit) return SQLITE_FULL;
    return SysFileTruncate(Of(file)->file, static_cast<RTS_SIZE>(size)) != ERR_OK ? SQLITE_IOERR : SQLITE_OK;
}

int FileSync(sqlite3_file* file, int) {
    // Reaches the disk (fsync): SQLite's journal relies on it after a crash.
    VfsFile* f = Of(file);
    if (SysFileFlush(f->file) != ERR_OK) return SQLITE_IOERR;
    // A journal repairs a database cut short by a power loss only when its name survives too:
    // SQLite writes the database after this sync. Kept until the directory is synced.
    if (f->syncDirectory) {
        if (SysFileSyncDirectory_(f->name) != ERR_OK) return SQLITE_IOERR;
        f->syncDirectory = false;
    }
    return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* pSize) {
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSizeByHandle(Of(file)->file, &result);
    if (result != ERR_OK) return SQLITE_IOERR_FSTAT;
    *pSize = static_cast<sqlite3_int64>(size);
    return SQLITE_OK;
}

int FileLock(sqlite3_file* file, int level) {
    VfsFile* f = Of(file);
    if (f->shared == nullptr) return SQLITE_OK;  // no database: never locked
    if (f->level >= level) return SQLITE_OK;
    int newLevel = f->level;
    bool ok = true;
    bool gotPending = false;
    if (f->level == SQLITE_LOCK_NONE || (level == SQLITE_LOCK_EXCLUSIVE && f->level == SQLITE_LOCK_RESERVED)) {
        // Readers share the pending byte in other processes' eyes; a writer takes it alone.
        const RTS_UI32 lock = level == SQLITE_LOCK_SHARED ? SYSFILE_LOCK_SHARED : SYSFILE_LOCK_EXCLUSIVE;
        for (int tries = 0; tries < kPendingTries; ++tries) {
            ok = TakePending(f, lock);
            if (ok) break;
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
        }
        gotPending = ok;
    }
    if (level == SQLITE_LOCK_SHARED && ok) {
        ok = TakeRead(f);
        if (ok) newLevel = SQLITE_LOCK_SHARED;
    }
    if (level == SQLITE_LOCK_RESERVED && ok) {
        ok = TakeReserved(f);
        if (ok) newLevel = SQLITE_LOCK_RESERVED;
    }
    if (level == SQLITE_LOCK_EXCLUSIVE && ok) {
        newLevel = SQLITE_LOCK_PENDING;
        gotPending = false;
        ReleaseReadInProcess(f);
        ok = TakeRange(f);
        if (ok) {
            newLevel = SQLITE_LOCK_EXCLUSIVE;
        } else {
            TakeReadInProcess(f);
        }
    }
    if (gotPending && level == SQLITE_LOCK_SHARED) ReleasePending(f);
    f->level = newLevel;
    return ok ? SQLITE_OK : SQLITE_BUSY;
}

int FileUnlock(sqlite3_file* file, int level) {
    VfsFile* f = Of(file);
    if (f->shared == nullptr) return SQLITE_OK;
    const int old = f->level;
    int rc = SQLITE_OK;
    if (old >= SQLITE_LOCK_EXCLUSIVE) {
        ReleaseRange(f, level == SQLITE_LOCK_SHARED);
        if (level == SQLITE_LOCK_SHARED && f->readLocks == 0 && !TakeReadInProcess(f)) rc = SQLITE_IOERR_UNLOCK;
    }
    if (old >= SQLITE_LOCK_RESERVED) ReleaseReserved(f);
    if (level == SQLITE_LOCK_NONE && old >= SQLITE_LOCK_SHARED) ReleaseRead(f);
    if (old >= SQLITE_LOCK_PENDING) ReleasePending(f);
    f->level = level;
    return rc;
}

int FileCheckReservedLock(sqlite3_file* file, int* pResOut) {
    VfsFile* f = Of(file);
    if (f->shared == nullptr) {
        *pResOut = 0;
        return SQLITE_OK;
    }
    if (f->level >= SQLITE_LOCK_RESERVED) {
        *pResOut = 1;
        return SQLITE_OK;
    }
    {
        std::lock_guard guard(f->shared->lock);
        if (f->shared->reserved) {
            *pResOut = 1;
            return SQLITE_OK;
        }
    }
    RTS_BOOL locked = 0;
    if (f->crossProcess && SysFileTestLockRange_(f->file, kReservedByte, 1, &locked) == ERR_OK && locked) {
        *pResOut = 1;
        return SQLITE_OK;
    }
    *pResOut = 0;
    return SQLITE_OK;
}

int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int FileSectorSize(sqlite3_file*) { return 512; }
int FileDeviceCharacteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kFileMethods = {
    1,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// --- file system ----------------------------------------------------------------------------

int VfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* pOutFlags) {
    VfsFile* f = Of(file);
    memset(f, 0, sizeof(*f));
    f->file = RTS_INVALID_HANDLE;
    if (name == nullptr) {
        Log(LOG_ERROR, 0, "Opening temporary files is not yet supported");
        return SQLITE_IOERR;
    }
    // SQLite locks only its databases; a journal is covered by its database's lock, so it takes no
    // record: four storages open still write.
    SharedFile* shared = nullptr;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        shared = AcquireShared(name);
        if (shared == nullptr) {
            Log(LOG_ERROR, 0, "Allocation of shared file info failed");
            return SQLITE_NOMEM;
        }
    }
    if ((flags & SQLITE_OPEN_CREATE) != 0) {
        const RTS_HANDLE created = SysFileOpen_(name, AM_APPEND_PLUS, nullptr);
        if (created != RTS_INVALID_HANDLE) SysFileClose_(created);
    }
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE h = SysFileOpen_(name, (flags & SQLITE_OPEN_READWRITE) != 0 ? AM_READ_PLUS : AM_READ, &result);
    if (h == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (h != RTS_INVALID_HANDLE) SysFileClose_(h);
        Log(LOG_ERROR, result, "Opening file '%s' with flags %x failed!", name, static_cast<unsigned>(flags));
        if (shared != nullptr) ReleaseShared(shared);
        return SQLITE_CANTOPEN;
    }
    f->file = h;
    f->name = name;
    f->shared = shared;
    f->crossProcess = true;
    f->syncDirectory = (flags & SQLITE_OPEN_CREATE) != 0 &&
                       (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    f->base.pMethods = &kFileMethods;
    // SQLite learns from these that a read-only database is one (SQLITE_READONLY, not I/O errors).
    if (pOutFlags != nullptr) *pOutFlags = flags;
    return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
    if (SysFileDelete_(name) != ERR_OK) return SQLITE_IOERR_DELETE;
    // Asked for where the deletion of a journal is the commit (synchronous = EXTRA).
    if (syncDirectory != 0 && SysFileSyncDirectory_(name) != ERR_OK) return SQLITE_IOERR_DIR_FSYNC;
    return SQLITE_OK;
}

int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* pResOut) {
    SysFileAccessMode mode = AM_READ;
    if (flags == SQLITE_ACCESS_READWRITE) {
        mode = AM_READ_PLUS;
    } else if (flags != SQLITE_ACCESS_EXISTS && flags != SQLITE_ACCESS_READ) {
        return SQLITE_IOERR_ACCESS;
    }
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE h = SysFileOpen_(name, mode, &result);
    if (h != RTS_INVALID_HANDLE) SysFileClose_(h);
    *pResOut = (h != RTS_INVALID_HANDLE && result == ERR_OK) ? 1 : 0;
    return SQLITE_OK;
}

// Every file SQLite opens by name passes here first (databases, ATTACH and VACUUM INTO targets;
// journals are named after their database): only names the IEC path mapping allows go on, and
// of those only names inside the configured directories, whatever the mapping's force settings.
bool InsideIecFiles(const char* mapped) {
    if (strstr(mapped, "..") != nullptr || strchr(mapped, '%') != nullptr) return false;
    return mapped[0] != '/' || SysFileIsOutsideConfiguredPaths(mapped) == 0;
}

int VfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (size <= 0) return SQLITE_CANTOPEN;
    out[0] = '\0';
    const RTS_RESULT result = SysFileGetIecPath2(name, SYSFILE_TYPE_FILE, out, static_cast<RTS_SIZE>(size));
    if (result != ERR_OK || out[0] == '\0' || !InsideIecFiles(out)) {
        Log(LOG_ERROR, result, "Access to '%s' refused: not in the IEC file directories", name);
        out[0] = '\0';
        return SQLITE_CANTOPEN;
    }
    // No database is one of the runtime's own files: none of them is made, attached or opened as
    // one (an empty mark file would take a database's first page).
    if (ClientMay("storage", out, SYSFILE_CLIENT_WRITE, 0) != ERR_OK) {
        out[0] = '\0';
        return SQLITE_CANTOPEN;
    }
    return SQLITE_OK;
}

int VfsRandomness(sqlite3_vfs*, int count, char* buffer) {
    RTS_SIZE filled = 0;
    while (count > 0 && filled < static_cast<RTS_SIZE>(count)) {
        const ssize_t n = getrandom(buffer + filled, static_cast<RTS_SIZE>(count) - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<RTS_SIZE>(n);
    }
    return static_cast<int>(filled);
}

int VfsSleep(sqlite3_vfs*, int microseconds) {
    return SysTaskWaitSleep(RTS_INVALID_HANDLE, static_cast<RTS_UI32>(microseconds / 1000)) == ERR_OK ? microseconds
                                                                                                        : 0;
}

int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* pOut) {
    RTS_UI64 ms = 0;
    if (SysTimeRtcHighResGet(&ms) != ERR_OK) return SQLITE_ERROR;
    *pOut = static_cast<sqlite3_int64>(ms) + STI_JULIAN_EPOCH_MS;
    return SQLITE_OK;
}

int VfsCurrentTime(sqlite3_vfs* vfs, double* pOut) {
    sqlite3_int64 ms = 0;
    const int rc = VfsCurrentTimeInt64(vfs, &ms);
    if (rc == SQLITE_OK) *pOut = static_cast<double>(ms) / 86400000.0;
    return rc;
}

int VfsGetLastError(sqlite3_vfs*, int, char*) { return 0; }

sqlite3_vfs s_vfs = {
    2,                      // iVersion
    sizeof(VfsFile),        // szOsFile
    static_cast<int>(STI_MAX_PATH),
    nullptr,                // pNext
    STI_VFS_NAME,
    nullptr,                // pAppData
    VfsOpen,
    VfsDelete,
    VfsAccess,
    VfsFullPathname,
    nullptr, nullptr, nullptr, nullptr,  // no loadable extensions
    VfsRandomness,
    VfsSleep,
    VfsCurrentTime,
    VfsGetLastError,
    VfsCurrentTimeInt64,
    nullptr, nullptr, nullptr,
};

}  // namespace

sqlite3_vfs* Vfs() { return &s_vfs; }

RTS_RESULT ClientMay(const char* pszFunction, const char* pszMapped, RTS_UI32 ulIntent, RTS_UI32 ulOwnKinds) {
    char application[STI_MAX_PATH + 1] = {};
    const bool ofApplication = SysFileGetCallerApplication(application, sizeof(application)) == ERR_OK;
    if (SysFileClientMayFor(ofApplication ? application : nullptr, pszMapped, ulIntent, ulOwnKinds) == ERR_OK) {
        return ERR_OK;
    }
    Log(LOG_WARNING, ERR_OPERATION_DENIED, "%s: '%s' refused: one of the runtime's own files", pszFunction, pszMapped);
    return ERR_OPERATION_DENIED;
}

bool SharedFilesCreate() {
    std::lock_guard guard(s_sharedLock);
    for (SharedFile& s : s_shared) s.refs = 0;
    s_sharedCreated = true;
    return true;
}

void SharedFilesDelete() {
    std::lock_guard guard(s_sharedLock);
    s_sharedCreated = false;
}

}  // namespace stistorage
