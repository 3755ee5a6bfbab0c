// The operating-system half of SysFile over POSIX: the conversion of mapped names into the
// device's names, file records from the handle pool, and the '_' functions.
#include "SysFileInternal.h"
#include "SysFilePathText.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalThread.h"
#include "SysMemItf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sysfile {

namespace {

using text::HasPrefix;

// --- conversion state ---------------------------------------------------------------------------

constexpr size_t kMaxVisuPath = 264;

// A snapshot of what ConvertName needs. hostProgramDirectory and deviceRoot are the key that tells
// whether a cached snapshot still fits; the other strings and allowRootAccess are the results
// derived from the device directory and the settings.
struct OsPathState {
    bool initialised = false;
    // What the program directory was derived from: a test that moves the program directory
    // or the device root gets a new state.
    std::string hostProgramDirectory;
    std::string deviceRoot;
    // Zero puts relative names under the program directory; another value puts them under "/",
    // except for the visu names, which stay out of the root.
    RTS_I32 allowRootAccess = 0;
    std::string visu;              // "" (none), "." (the program directory) or a directory ending in '/'
    std::string programDirectory;  // device name ending in '/'
};

// Counted as the thread's locks (both below): every file call of every task passes them, and a
// task ended by force inside one ends as it leaves it, never with it taken for the others.
using FileLock = pal::CountedLock<std::mutex>;
// Guards s_os alone. It must not be held while the settings are read, because the configuration
// store opens its files through this conversion and would come back to the same lock.
FileLock s_osLock;
OsPathState s_os;
// Set while this thread reads the conversion's settings: a nested conversion uses the defaults.
thread_local bool t_readingOsState = false;

// Builds a fresh snapshot without touching s_os. With withSettings false the settings store is not
// called, so root access stays 0 and visu stays empty; this is the form a nested conversion gets.
OsPathState ReadOsPathState(bool withSettings) {
    OsPathState state;
    state.programDirectory = pal::fs::DeviceProgramDirectory();
    state.hostProgramDirectory = pal::ProgramDirectory();
    state.deviceRoot = pal::fs::DeviceRoot();
    if (withSettings) {
        SettgGetIntValue(SYSFILE_SETTINGS_SECTION, SYSFILE_KEY_ALLOWROOTACCESS, &state.allowRootAccess, 0, 0);
        char visu[kMaxVisuPath + 1] = "";
        // The length goes in as the buffer's size and is passed by address. The terminator set
        // further down bounds the string whatever the store wrote into the buffer.
        RTS_I32 len = static_cast<RTS_I32>(sizeof(visu));
        if (SettgGetStringValue(SYSFILE_SETTINGS_SECTION, SYSFILE_KEY_VISUFILEPATH, visu, &len, "", 0) != ERR_OK) {
            visu[0] = '\0';
        }
        visu[kMaxVisuPath] = '\0';
        state.visu = text::Slashes(visu);
        // ConvertName appends the rest of a name directly to this text, so the slash must be
        // there: "/data/pics" becomes "/data/pics/". An empty setting stays empty, which means
        // that no replacement directory is configured.
        if (!state.visu.empty() && state.visu.back() != '/') state.visu.push_back('/');
        if (!state.visu.empty() && text::EqualsNoCase(state.visu, state.programDirectory)) state.visu = ".";
    }
    state.initialised = true;
    return state;
}

// Returns a copy, so the caller works on it without the lock while another thread may replace
// s_os. The cached state is used while both key directories are unchanged; otherwise it is read
// with the lock released and stored in a second, separate locked step.
OsPathState CurrentOsPathState() {
    {
        std::lock_guard<FileLock> guard(s_osLock);
        if (s_os.initialised && s_os.hostProgramDirectory == pal::ProgramDirectory() &&
            s_os.deviceRoot == pal::fs::DeviceRoot()) {
            return s_os;
        }
    }
    // This thread is already inside ReadOsPathState further up its stack. Reading the settings
    // again would recurse without end, so the nested call gets the defaults and stores nothing.
    if (t_readingOsState) return ReadOsPathState(false);
    t_readingOsState = true;
    OsPathState state = ReadOsPathState(true);
    t_readingOsState = false;
    // The configuration store opens its files through here before it has read them: what it
    // got then are defaults, to be read again once there is a configuration.
    char database[2];
    // Only the result code matters, so two bytes are enough: ERR_BUFFERSIZE also proves that there
    // is a database name, merely one too long for the buffer. With another error the state is
    // returned for this call but not cached.
    const RTS_RESULT open = SettgGetDatabaseName(database, static_cast<RTS_I32>(sizeof(database)));
    if (open != ERR_OK && open != ERR_BUFFERSIZE) return state;
    std::lock_guard<FileLock> guard(s_osLock);
    // Checked again because another thread may have stored a state for the same directories while
    // this one was reading. The stored one then wins, and both threads go on with the same values.
    if (!s_os.initialised || s_os.hostProgramDirectory != state.hostProgramDirectory ||
        s_os.deviceRoot != state.deviceRoot) {
        s_os = state;
    }
    return s_os;
}

// Maps a relative name in three stages: visu names to the configured directory, then a leading
// "./" is dropped, then the program directory or "/" is put in front. A name that starts with a
// slash or backslash is returned as it came.
std::string ConvertName(const std::string& input) {
    const OsPathState state = CurrentOsPathState();
    if (!input.empty() && (input.front() == '/' || input.front() == '\\')) return input;
    // Drops the dot, so ".visu/a.png" is treated as "visu/a.png" in the tests below.
    std::string rest = HasPrefix(input, ".visu") ? input.substr(1) : input;
    // 0 is an ordinary name, 1 has the prefix "visu/", 2 has "./visu/" and 3 is exactly "visu".
    // The kind decides how many characters are cut off, and it also keeps the name out of the root
    // directory further down.
    int visuKind = 0;
    if (HasPrefix(rest, "visu/") || HasPrefix(rest, "visu\\")) {
        visuKind = 1;
    } else if (HasPrefix(rest, "./visu/") || HasPrefix(rest, ".\\visu\\")) {
        visuKind = 2;
    } else if (rest == "visu") {
        visuKind = 3;
    }
    if (visuKind != 0 && !state.visu.empty()) {
        const std::string& base = state.visu == "." ? state.programDirectory : state.visu;
        // Five characters are the length of "visu/". With visu set to "/data/pics/", the name
        // "visu/a.png" becomes "/data/pics/a.png".
        if (visuKind == 1) return base + rest.substr(5);
        // Seven characters are the length of "./visu/", so "./visu/a.png" gives the same result as
        // "visu/a.png".
        if (visuKind == 2) return base + rest.substr(7);
        if (state.visu == ".") {
            std::string dir = state.programDirectory;
            if (dir.empty() || dir.back() != '/') dir.push_back('/');
            return dir + "visu";
        }
        // The directory itself is meant, so the trailing slash goes: "/data/pics/" is returned as
        // "/data/pics". The text has at least one character here, as the empty case was excluded
        // above.
        return state.visu.substr(0, state.visu.size() - 1);
    }
    if (HasPrefix(rest, "./") || HasPrefix(rest, ".\\")) rest.erase(0, 2);
    // A visu name without a configured directory lands here and stays below the program directory
    // even when root access is allowed. With root access, "etc/a.cfg" becomes "/etc/a.cfg", while
    // "visu/a.png" still becomes the program directory plus "visu/a.png".
    if (state.allowRootAccess == 0 || visuKind != 0) return state.programDirectory + rest;
    return "/" + rest;
}

// --- file records ---------------------------------------------------------------------------

// What a record's file is: an ordinary one, or a replacement (SysFileOpenReplacement_).
enum : RTS_UI8 { kPlainFile = 0, kUnnamedReplacement = 1, kScratchReplacement = 2 };

// The block behind a file handle. Records live in the handle pool, and the handle is the record's
// own address. The path is kept as a device name, not as a host name, so each use passes it
// through HostPath again.
struct FileRecord {
    char szPath[SYSFILE_MAX_OS_PATH + 1];  // operating-system name (of the scratch file for one)
    // Kept after opening because Writes decides by it whether closing is reported to the step
    // hook.
    SysFileAccessMode am;
    SysFileStatus status;
    int fd;           // -1 while not open
    RTS_UI8 bClosed;  // explicit: fd 0 is a valid descriptor
    RTS_UI8 kind;
};

std::atomic<bool> s_namedScratch{false};
std::atomic<PFSysFileStepHook> s_stepHook{nullptr};
std::atomic<PFSysFileFaultHook> s_faultHook{nullptr};

// Tells an installed hook which operation is about to happen and on which host names. The
// functions call it before Fault, so the hook sees a step even when the fault hook then stops it.
void Step(RTS_UI32 ulStep, const std::string& host, const std::string& host2 = std::string(), RTS_UI32 ulValue = 0) {
    if (PFSysFileStepHook hook = s_stepHook.load(std::memory_order_acquire)) {
        hook(ulStep, host.c_str(), host2.c_str(), ulValue);
    }
}

// What a test makes the step report instead of doing it; ERR_OK: do it.
RTS_RESULT Fault(RTS_UI32 ulStep, const std::string& host) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // removed meanwhile.
    PFSysFileFaultHook hook = s_faultHook.load(std::memory_order_acquire);
    return hook != nullptr ? hook(ulStep, host.c_str()) : ERR_OK;
}

// AM_READ_PLUS counts as reading although it opens the file read-write: opening it neither creates
// nor empties a file, and neither its opening nor its closing is reported as a step.
bool Writes(SysFileAccessMode am) { return am != AM_READ && am != AM_READ_PLUS; }

// Guards the pool handle itself: its creation, its deletion and the reading of it. It is not held
// during ordinary file operations on a record.
FileLock s_poolLock;
RTS_HANDLE s_handlePool = RTS_INVALID_HANDLE;

// Opening passes true and makes the pool on first use. Functions that give a record back pass
// false: without a pool no handle can be valid, so there is no reason to create one.
RTS_HANDLE HandlePool(bool create) {
    std::lock_guard<FileLock> guard(s_poolLock);
    if (s_handlePool == RTS_INVALID_HANDLE && create) {
        s_handlePool = MemPoolCreateDynamic(kCmpName, 1, sizeof(FileRecord), nullptr);
    }
    return s_handlePool;
}

// Catches only the two values that mean "no handle". Whether a handle belongs to a live record is
// checked with MemPoolIsValidBlock where records are given back.
bool Unusable(RTS_HANDLE hFile) { return hFile == RTS_INVALID_HANDLE || hFile == nullptr; }
FileRecord* Rec(RTS_HANDLE hFile) { return static_cast<FileRecord*>(hFile); }
// Either mark is enough. A status of FS_EOF still counts as open, so a file read to its end can be
// positioned or written again.
bool NotOpen(const FileRecord* rec) { return rec->status == FS_NO_FILE || rec->bClosed != 0; }

// The record must already be in the used list, since it is taken out of that list before it goes
// back to the pool. Closing the descriptor is left to the caller.
void ReturnRecord(FileRecord* rec) {
    MemPoolRemoveUsedBlock(rec);
    MemPoolPutBlock(rec);
}

RTS_HANDLE Fail(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// Missing file and missing directory become the same result, as do denied access and write
// protection. Any other device error is reported as ERR_FAILED.
RTS_RESULT OpenError(uint32_t deviceError) {
    switch (deviceError) {
    case pal::fs::kErrFileNotFound:
    case pal::fs::kErrPathNotFound: return ERR_NO_OBJECT;
    case pal::fs::kErrAccessDenied:
    case pal::fs::kErrWriteProtect: return ERR_FILE_ACCESS_DENIED;
    default: return ERR_FAILED;
    }
}

// Only the two write modes empty an existing file. AM_APPEND has no O_CREAT, so it fails for a
// missing file, while AM_APPEND_PLUS creates it. False means an unknown mode, and *pFlags is then
// left alone.
bool OpenFlags(SysFileAccessMode am, int* pFlags) {
    switch (am) {
    case AM_READ: *pFlags = O_RDONLY; return true;
    case AM_WRITE: *pFlags = O_WRONLY | O_CREAT | O_TRUNC; return true;
    case AM_APPEND: *pFlags = O_WRONLY; return true;
    case AM_READ_PLUS: *pFlags = O_RDWR; return true;
    case AM_WRITE_PLUS: *pFlags = O_RDWR | O_CREAT | O_TRUNC; return true;
    case AM_APPEND_PLUS: *pFlags = O_RDWR | O_CREAT; return true;
    default: return false;
    }
}

// Opens a host file; -1 with errno set on failure. Directories are refused like the device does.
int OpenHost(const std::string& host, int flags) {
    // Non-blocking for the open only: a FIFO must not hang the caller.
    const int fd = open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK, pal::fs::kNewFileMode);
    if (fd < 0) return -1;
    // open accepts a directory for reading, so the type has to be checked afterwards. st starts
    // zeroed, which means that a failed fstat does not look like a directory and its own errno is
    // reported.
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Saved before close, which may change errno; callers translate errno right after the
        // return.
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Takes the flag off again so that later reads and writes block as usual; the other status
    // flags are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Compares device and inode instead of names, so a symbolic or hard link to the same file is
// recognised too. If either name cannot be examined, for example a destination that does not exist
// yet, the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string WithoutTrailingSlash(std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

}  // namespace

// --- conversion ---------------------------------------------------------------------------------

void EnsureOsPathState() { CurrentOsPathState(); }

// Clears initialised along with the rest, so the next conversion reads the directories and
// settings anew.
void ResetOsPathState() {
    std::lock_guard<FileLock> guard(s_osLock);
    s_os = OsPathState();
}

// Produces the device name used in records. Relative names go through SysFileConvertToOsPath;
// names that begin with a slash or backslash skip it, so they need no settings. On ERR_OK the name
// fits szPath with its terminator, which the memcpy calls into records rely on.
RTS_RESULT OsName(const char* pszName, std::string* pOsName) {
    if (pszName == nullptr) return ERR_PARAMETER;
    if (pszName[0] == '/' || pszName[0] == '\\') {
        *pOsName = text::Slashes(pszName);
    } else {
        char* converted = SysFileConvertToOsPath(pszName);
        // A name that could not be converted is refused, never used as it is.
        if (converted == nullptr) return ERR_NO_MEMORY;
        *pOsName = converted;
        // The converted text was allocated under kCmpName and must be freed under the same name
        // once it has been copied.
        SysMemFreeData(kCmpName, converted);
    }
    // Cutting the name would name another file: refused.
    if (pOsName->size() > SYSFILE_MAX_OS_PATH) return ERR_BUFFERSIZE;
    return ERR_OK;
}

// Adds the last stage to OsName: from the device name to the path the system calls take. On
// failure *pHostName is not written.
RTS_RESULT HostName(const char* pszName, std::string* pHostName) {
    std::string osName;
    const RTS_RESULT result = OsName(pszName, &osName);
    if (result != ERR_OK) return result;
    *pHostName = pal::fs::HostPath(osName);
    return ERR_OK;
}

bool DirectoryExists(const char* pszMappedName) {
    std::string host;
    return HostName(pszMappedName, &host) == ERR_OK && pal::fs::IsDirectory(host);
}

RTS_RESULT CreateDirectoryTree(const char* pszMappedName) {
    std::string host;
    const RTS_RESULT result = HostName(pszMappedName, &host);
    if (result != ERR_OK) return result;
    return pal::fs::CreateDirectories(host) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT DeleteDirectoryTree(const char* pszMappedName) {
    // An empty name is refused before conversion because ConvertName would turn it into the
    // program directory, or into "/" with root access.
    if (pszMappedName == nullptr || pszMappedName[0] == '\0') return ERR_PARAMETER;
    std::string osName;
    const RTS_RESULT result = OsName(pszMappedName, &osName);
    if (result != ERR_OK) return result;
    // A placeholder configured as the device root or the program directory must never take
    // the whole tree with it.
    const std::string target = WithoutTrailingSlash(osName);
    // Compared without trailing slashes, so "/" and "///" both shrink to the empty string and are
    // refused, and the program directory is recognised with or without its final slash.
    // Directories below it may be deleted.
    if (target.empty() || target == WithoutTrailingSlash(pal::fs::DeviceProgramDirectory())) {
        return ERR_OPERATION_DENIED;
    }
    const std::string host = pal::fs::HostPath(osName);
    if (!pal::fs::IsDirectory(host)) return ERR_NO_OBJECT;
    return pal::fs::RemoveTree(host) == 0 ? ERR_OK : ERR_FAILED;
}

void MarkHandlePoolAbsent() {
    std::lock_guard<FileLock> guard(s_poolLock);
    // A pool left from an earlier start is dropped only when no file of it is open.
    if (s_handlePool != RTS_INVALID_HANDLE && MemPoolGetFirstBlock(s_handlePool, nullptr) == nullptr) {
        MemPoolDelete(s_handlePool, kCmpName);
        s_handlePool = RTS_INVALID_HANDLE;
    }
}

// For shutdown: closes what is still open, returns each record and deletes the pool. Handles given
// out earlier point into that pool, so no task may use one afterwards. A later open creates a new
// pool through HandlePool(true).
void CloseAllFiles() {
    std::lock_guard<FileLock> guard(s_poolLock);
    if (s_handlePool == RTS_INVALID_HANDLE) return;
    // The first block is fetched anew each time, and ReturnRecord takes it out of the used list.
    // That is what makes the loop advance and end.
    while (auto* rec = static_cast<FileRecord*>(MemPoolGetFirstBlock(s_handlePool, nullptr))) {
        if (rec->bClosed == 0) close(rec->fd);
        rec->fd = -1;
        rec->bClosed = 1;
        rec->status = FS_NO_FILE;
        ReturnRecord(rec);
    }
    MemPoolDelete(s_handlePool, kCmpName);
    s_handlePool = RTS_INVALID_HANDLE;
}

}  // namespace sysfile

using namespace sysfile;

// Returns a newly allocated copy that the caller frees with SysMemFreeData under kCmpName. Null
// means a null name or no memory.
char* SysFileConvertToOsPath(const char* pszFileName) {
    if (pszFileName == nullptr) return nullptr;
    const std::string converted = ConvertName(pszFileName);
    auto* out = static_cast<char*>(SysMemAllocData(kCmpName, static_cast<RTS_UI32>(converted.size() + 1), nullptr));
    if (out == nullptr) return nullptr;
    memcpy(out, converted.c_str(), converted.size() + 1);
    return out;
}

// Takes a record first, then converts the name, checks the mode and opens the file. Each failure
// after the record was appended gives it back, so a failed open leaves no entry in the used list.
RTS_HANDLE SysFileOpen_(const char* pszFile, SysFileAccessMode am, RTS_RESULT* pResult) {
    if (pszFile == nullptr) return Fail(pResult, ERR_PARAMETER);
    const RTS_HANDLE pool = HandlePool(true);
    if (pool == RTS_INVALID_HANDLE) return Fail(pResult, ERR_NO_MEMORY);
    auto* rec = static_cast<FileRecord*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr));
    if (rec == nullptr) return Fail(pResult, ERR_NO_MEMORY);
    memset(rec, 0, sizeof(*rec));
    rec->status = FS_NO_FILE;
    rec->fd = -1;
    // After the memset, bClosed is 0 and fd is 0, which would read as an open descriptor 0. Both
    // are set to "not open" before the record enters the used list, where CloseAllFiles could find
    // it.
    rec->bClosed = 1;
    MemPoolAppendUsedBlock(rec);

    std::string osName;
    RTS_RESULT result = OsName(pszFile, &osName);
    int flags = 0;
    if (result == ERR_OK && !OpenFlags(am, &flags)) result = ERR_FAILED;
    if (result != ERR_OK) {
        ReturnRecord(rec);
        return Fail(pResult, result);
    }
    memcpy(rec->szPath, osName.c_str(), osName.size() + 1);
    rec->am = am;

    // Reading opens are not reported. A fault returned here ends the call before OpenHost, so a
    // mode with O_TRUNC has not yet emptied the file.
    if (Writes(am)) {
        Step(SYSFILE_STEP_OPEN, pal::fs::HostPath(osName), std::string(), am);
        const RTS_RESULT fault = Fault(SYSFILE_STEP_OPEN, pal::fs::HostPath(osName));
        if (fault != ERR_OK) {
            ReturnRecord(rec);
            return Fail(pResult, fault);
        }
    }
    const int fd = OpenHost(pal::fs::HostPath(osName), flags);
    if (fd < 0) {
        // Taken before ReturnRecord, whose pool calls could overwrite errno.
        const int err = errno;
        ReturnRecord(rec);
        return Fail(pResult, OpenError(pal::fs::DeviceError(err)));
    }
    // Appending is only a starting position: O_APPEND is not set, so after SysFileSetPos the next
    // write goes to the new position and not to the end.
    if (am == AM_APPEND || am == AM_APPEND_PLUS) lseek(fd, 0, SEEK_END);
    rec->fd = fd;
    rec->bClosed = 0;
    rec->status = FS_OK;
    RtsSetResult(pResult, ERR_OK);
    return rec;
}

// Validates the handle against the pool, closes the descriptor and returns the record. The record
// goes back even when close reports an error, because Linux has released the descriptor by then
// and a second attempt could hit someone else's.
RTS_RESULT SysFileClose_(RTS_HANDLE hFile) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    const RTS_HANDLE pool = HandlePool(false);
    if (pool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    // Held from the validation until the record is back: two closes cannot both succeed.
    if (MemPoolIsValidBlock(pool, hFile) != ERR_OK) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed == 0 && Writes(rec->am)) Step(SYSFILE_STEP_CLOSE, pal::fs::HostPath(rec->szPath));
    MemPoolRemoveUsedBlock(rec);
    rec->status = FS_NO_FILE;
    RTS_RESULT result = ERR_OK;
    if (rec->bClosed == 0 && close(rec->fd) != 0) result = ERR_FAILED;
    rec->fd = -1;
    rec->bClosed = 1;
    MemPoolPutBlock(rec);
    // Releases the pool lock that the successful MemPoolIsValidBlock left held; the early returns
    // above do not hold it.
    MemPoolUnlock(pool);
    return result;
}

SysFileStatus SysFileGetStatus(RTS_HANDLE hFile, RTS_RESULT* pResult) {
    if (Unusable(hFile)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return FS_NO_FILE;
    }
    const FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return FS_NO_FILE;
    }
    RtsSetResult(pResult, ERR_OK);
    return rec->status;
}

// Returns a pointer into the record, not a copy: it is good only until the handle is closed. For a
// replacement with a scratch file this is the ".part" name.
char* SysFileGetName(RTS_HANDLE hFile, RTS_RESULT* pResult) {
    if (Unusable(hFile)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return Rec(hFile)->szPath;
}

// Reads until the buffer is full or the file ends. A short read is a success with the smaller
// count, and it sets FS_EOF. On an error the count is 0 even if some bytes had already arrived.
RTS_SIZE SysFileRead(RTS_HANDLE hFile, void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult) {
    if (Unusable(hFile) || pbyBuffer == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    FileRecord* rec = Rec(hFile);
    if (NotOpen(rec)) {
        RtsSetResult(pResult, ERR_FAILED);
        return 0;
    }
    const RTS_RESULT fault = Fault(SYSFILE_STEP_READ, pal::fs::HostPath(rec->szPath));
    if (fault != ERR_OK) {
        rec->status = FS_EOF;
        RtsSetResult(pResult, fault);
        return 0;
    }
    RTS_SIZE total = 0;
    auto* bytes = static_cast<char*>(pbyBuffer);
    while (total < ulSize) {
        const ssize_t n = read(rec->fd, bytes + total, ulSize - total);
        if (n < 0) {
            // A signal interrupted the call before any data came; the same read is tried again.
            if (errno == EINTR) continue;
            rec->status = FS_EOF;
            RtsSetResult(pResult, ERR_FAILED);
            return 0;
        }
        if (n == 0) break;
        total += static_cast<RTS_SIZE>(n);
    }
    // Reading exactly to the end does not set the mark: 10 bytes requested from a 10-byte file
    // leave the status unchanged, and only the next read, which gets 0 bytes, sets FS_EOF.
    if (total < ulSize) rec->status = FS_EOF;
    RtsSetResult(pResult, ERR_OK);
    return total;
}

RTS_SIZE SysFileWrite(RTS_HANDLE hFile, const void* pbyBuffer, RTS_SIZE ulSize, RTS_RESULT* pResult) {
    if (Unusable(hFile) || pbyBuffer == nullptr || ulSize == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    FileRecord* rec = Rec(hFile);
    if (NotOpen(rec)) {
        RtsSetResult(pResult, ERR_FAILED);
        return 0;
    }
    // Writing clears an earlier FS_EOF, so SysFileEOF answers ERR_FAILED until another read comes
    // up short.
    rec->status = FS_OK;
    Step(SYSFILE_STEP_WRITE, pal::fs::HostPath(rec->szPath), std::string(), static_cast<RTS_UI32>(ulSize));
    const RTS_RESULT fault = Fault(SYSFILE_STEP_WRITE, pal::fs::HostPath(rec->szPath));
    if (fault != ERR_OK) {
        RtsSetResult(pResult, fault);
        return 0;
    }
    RTS_SIZE total = 0;
    const auto* bytes = static_cast<const char*>(pbyBuffer);
    // write may take only part of the data, so the rest is offered again from where it stopped. On
    // an error the bytes already written are returned with the error: if 4096 of 10000 went out
    // before the disk filled, the caller gets 4096 and ERR_DISK_FULL.
    while (total < ulSize) {
        const ssize_t n = write(rec->fd, bytes + total, ulSize - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            const bool full = pal::fs::DeviceError(errno) == pal::fs::kErrDiskFull;
            RtsSetResult(pResult, full ? ERR_DISK_FULL : ERR_FAILED);
            return total;
        }
        total += static_cast<RTS_SIZE>(n);
    }
    RtsSetResult(pResult, ERR_OK);
    return total;
}

RTS_RESULT SysFileDelete_(const char* pszFile) {
    std::string host;
    const RTS_RESULT result = HostName(pszFile, &host);
    if (result != ERR_OK) return result;
    Step(SYSFILE_STEP_DELETE, host);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_DELETE, host);
    if (fault != ERR_OK) return fault;
    return unlink(host.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileDeleteByHandle(RTS_HANDLE hFile) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    const RTS_HANDLE pool = HandlePool(false);
    if (pool == RTS_INVALID_HANDLE || MemPoolIsValidBlock(pool, hFile) != ERR_OK) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    // The descriptor is closed and the record marked closed before the name is deleted, but the
    // record goes back to the pool only after that, because SysFileDelete_ still reads szPath from
    // it.
    MemPoolRemoveUsedBlock(rec);
    if (rec->bClosed == 0) close(rec->fd);
    rec->fd = -1;
    rec->bClosed = 1;
    rec->status = FS_NO_FILE;
    const RTS_RESULT result = SysFileDelete_(rec->szPath);
    MemPoolPutBlock(rec);
    MemPoolUnlock(pool);
    return result;
}

RTS_RESULT SysFileRename_(const char* pszOldFile, const char* pszNewFile) {
    if (pszOldFile == nullptr || pszNewFile == nullptr) return ERR_PARAMETER;
    std::string oldHost, newHost;
    RTS_RESULT result = HostName(pszOldFile, &oldHost);
    if (result == ERR_OK) result = HostName(pszNewFile, &newHost);
    if (result != ERR_OK) return result;
    Step(SYSFILE_STEP_RENAME, oldHost, newHost);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_RENAME, newHost);
    if (fault != ERR_OK) return fault;
    // Like the device's move: an existing target is never replaced.
    if (renameat2(AT_FDCWD, oldHost.c_str(), AT_FDCWD, newHost.c_str(), RENAME_NOREPLACE) == 0) return ERR_OK;
    // These two errors mean that the file system or the kernel does not know the no-replace flag,
    // so the check is made by hand below. Another error is a real failure of the move.
    if (errno != EINVAL && errno != ENOSYS) return ERR_FAILED;
    struct stat st {};
    // lstat looks at the name itself, so a link whose target is gone also counts as an existing
    // file.
    if (lstat(newHost.c_str(), &st) == 0) return ERR_FAILED;
    return rename(oldHost.c_str(), newHost.c_str()) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysFileSetPos(RTS_HANDLE hFile, RTS_SIZE ulOffset) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (NotOpen(rec)) return ERR_FAILED;
    // Moving the position ends the end-of-file state, whatever the new offset is. An offset past
    // the end is accepted; the file grows only when something is written there.
    rec->status = FS_OK;
    return lseek(rec->fd, static_cast<off_t>(ulOffset), SEEK_SET) < 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysFileGetPos(RTS_HANDLE hFile, RTS_SIZE* pulPos) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (NotOpen(rec)) return ERR_FAILED;
    const off_t pos = lseek(rec->fd, 0, SEEK_CUR);
    if (pos < 0) return ERR_FAILED;
    // The position is optional; with a null pointer the call only tells whether the file has one.
    if (pulPos != nullptr) *pulPos = static_cast<RTS_SIZE>(pos);
    return ERR_OK;
}

// Asks the descriptor, so the position does not move and the answer holds even if the name was
// renamed or deleted meanwhile.
RTS_SIZE SysFileGetSizeByHandle(RTS_HANDLE hFile, RTS_RESULT* pResult) {
    if (Unusable(hFile)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    FileRecord* rec = Rec(hFile);
    struct stat st {};
    if (NotOpen(rec) || fstat(rec->fd, &st) != 0) {
        RtsSetResult(pResult, ERR_FAILED);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return static_cast<RTS_SIZE>(st.st_size);
}

RTS_SIZE SysFileGetSize_(const char* pszFile, RTS_RESULT* pResult) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen_(pszFile, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) {
        // The reason for a failed open is not passed on: a null name, a directory and denied
        // access are all reported as ERR_NO_OBJECT.
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return 0;
    }
    const RTS_SIZE size = SysFileGetSizeByHandle(hFile, &result);
    SysFileClose_(hFile);
    RtsSetResult(pResult, result);
    return size;
}

RTS_RESULT SysFileGetTime_(const char* pszFile, SysFileTime* pftFileTime) {
    if (pszFile == nullptr || pftFileTime == nullptr) return ERR_PARAMETER;
    const RTS_HANDLE hFile = SysFileOpen_(pszFile, AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    pal::fs::FileTimes times;
    const uint32_t error = pal::fs::GetFileTimes(Rec(hFile)->fd, &times);
    SysFileClose_(hFile);
    if (error != 0) return ERR_FAILED;
    // Shifts UTC by the offset valid at that moment, then limits it to 32 unsigned bits. With an
    // offset of 3600, the time 1000 becomes 4600; with -3600, the time 100 would be -3500 and
    // becomes 0.
    auto local = [](int64_t utc) {
        const int64_t seconds = utc + pal::fs::LocalOffsetSeconds(utc);
        return static_cast<RTS_UI32>(std::clamp<int64_t>(seconds, 0, 0xFFFFFFFFll));
    };
    pftFileTime->ulCreation = local(times.creation);
    pftFileTime->ulLastAccess = local(times.access);
    pftFileTime->ulLastModification = local(times.modification);
    return ERR_OK;
}

RTS_RESULT SysFileEOF(RTS_HANDLE hFile) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    // Being at the end is not enough: a read must have come up short first. After that the
    // position is compared with the present size, so a file that has grown since then is no longer
    // at its end.
    if (rec->status != FS_EOF) return ERR_FAILED;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSizeByHandle(hFile, &result);
    if (result != ERR_OK) return result;
    const off_t pos = lseek(rec->fd, 0, SEEK_CUR);
    if (pos < 0) return ERR_FAILED;
    return static_cast<RTS_SIZE>(pos) >= size ? ERR_OK : ERR_FAILED;
}

// Forces data already written to the disk with fsync. Code that commits a replacement and needs it
// to survive a power cut calls this before the commit, which does not sync the data itself.
RTS_RESULT SysFileFlush(RTS_HANDLE hFile) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0) return ERR_FAILED;
    const std::string host = pal::fs::HostPath(rec->szPath);
    Step(SYSFILE_STEP_FLUSH, host);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_FLUSH, host);
    if (fault != ERR_OK) return fault;
    return fsync(rec->fd) == 0 ? ERR_OK : ERR_FAILED;
}

namespace {
// Offsets count from the start of the file, and a length of 0 means up to the end, however far the
// file grows. The zeroed structure also leaves l_pid at 0, which the F_OFD commands require.
struct flock RangeOf(RTS_UI64 ulOffset, RTS_UI64 ulLength, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(ulOffset);
    range.l_len = static_cast<off_t>(ulLength);
    return range;
}
RTS_RESULT LockError(int error) {
    // These two codes mean that another holder has a conflicting lock. ERR_FAILED therefore says
    // "taken, try later", and ERR_NOT_SUPPORTED covers the other errors.
    return (error == EAGAIN || error == EACCES) ? ERR_FAILED : ERR_NOT_SUPPORTED;
}
}  // namespace

RTS_RESULT SysFileLockRange_(RTS_HANDLE hFile, RTS_UI64 ulOffset, RTS_UI64 ulLength, RTS_UI32 ulLock) {
    if (Unusable(hFile) || ulLock > SYSFILE_LOCK_EXCLUSIVE) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0 || rec->fd < 0) return ERR_FAILED;
    const short type = ulLock == SYSFILE_LOCK_NONE ? F_UNLCK : ulLock == SYSFILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    struct flock range = RangeOf(ulOffset, ulLength, type);
    // The lock belongs to this open file, not to the process: two handles on one file conflict
    // even within the same program, and closing one does not drop the locks of the other. The call
    // does not wait for a lock that is taken.
    return fcntl(rec->fd, F_OFD_SETLK, &range) == 0 ? ERR_OK : LockError(errno);
}

RTS_RESULT SysFileTestLockRange_(RTS_HANDLE hFile, RTS_UI64 ulOffset, RTS_UI64 ulLength, RTS_BOOL* pbLocked) {
    if (Unusable(hFile) || pbLocked == nullptr) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0 || rec->fd < 0) return ERR_FAILED;
    // Asks whether an exclusive lock could be set, because that conflicts with shared and
    // exclusive locks alike. Locks set through this same handle do not conflict and are not
    // reported.
    struct flock range = RangeOf(ulOffset, ulLength, F_WRLCK);
    if (fcntl(rec->fd, F_OFD_GETLK, &range) != 0) return LockError(errno);
    *pbLocked = range.l_type != F_UNLCK ? 1 : 0;
    return ERR_OK;
}

RTS_RESULT SysFileTruncate(RTS_HANDLE hFile, RTS_SIZE ulSize) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0 || rec->fd < 0) return ERR_FAILED;
    Step(SYSFILE_STEP_TRUNCATE, pal::fs::HostPath(rec->szPath), std::string(), static_cast<RTS_UI32>(ulSize));
    const RTS_RESULT fault = Fault(SYSFILE_STEP_TRUNCATE, pal::fs::HostPath(rec->szPath));
    if (fault != ERR_OK) return fault;
    // The position is kept, even beyond the new end. At position 100, a cut to 40 bytes leaves it
    // at 100, and a following write fills bytes 40 to 99 with zeros.
    const off_t pos = lseek(rec->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(rec->fd, static_cast<off_t>(ulSize)) != 0) return ERR_FAILED;
    return lseek(rec->fd, pos, SEEK_SET) < 0 ? ERR_FAILED : ERR_OK;
}

RTS_RESULT SysFileRestrictToOwner(RTS_HANDLE hFile) {
    if (Unusable(hFile)) return ERR_PARAMETER;
    FileRecord* rec = Rec(hFile);
    if (rec->bClosed != 0 || rec->fd < 0) return ERR_FAILED;
    // Works on the descriptor, so it also reaches a replacement that has no name yet. Called
    // between opening and committing one, it overrides the rights taken from the old file.
    return fchmod(rec->fd, S_IRUSR | S_IWUSR) == 0 ? ERR_OK : ERR_FAILED;
}

namespace sysfile {
namespace {

// The directory decides where the unnamed file is created: it has to be on the target's file
// system, since links and renames cannot cross to another. "/x/a.txt" gives "/x", "/a.txt" gives
// "/" and "a.txt" gives ".".
std::string HostDirectoryOf(const std::string& host) {
    const size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return host.substr(0, slash);
}

// Writes everything `in` holds to `out`: ERR_OK, ERR_DISK_FULL when the disk has no room, or
// ERR_FAILED.
RTS_RESULT CopyData(int in, int out) {
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_FAILED;
        if (n == 0) return ERR_OK;
        ssize_t done = 0;
        // A write may be short, so the block is finished before the next read overwrites the
        // buffer.
        while (done < n) {
            const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno == ENOSPC || errno == EDQUOT ? ERR_DISK_FULL : ERR_FAILED;
            done += w;
        }
    }
}

// "<target>.part", else "<target>.<n>.part".
constexpr int kScratchNames = 16;
// For "/x/a.txt", 0 gives "/x/a.txt.part" and 3 gives "/x/a.txt.3.part". Staying in the same
// directory lets the final rename be a single step.
std::string ScratchName(const std::string& target, int n) {
    return n == 0 ? target + ".part" : target + "." + std::to_string(n) + ".part";
}

// The copy is written beside the file it replaces and takes its name only whole and on the disk:
// a full disk or a crash in the middle leaves the file before as it was (a plain overwrite would
// have emptied it first). The copy keeps the rights of the file it replaces. Where the name is a
// link, the file it leads to is replaced; what is not a plain file is written into as before.
RTS_RESULT CopyReplacing(int in, const std::string& destination, RTS_SIZE* pulCopied) {
    std::string target = destination;
    struct stat old {};
    const bool exists = stat(destination.c_str(), &old) == 0;
    if (exists) {
        char resolved[PATH_MAX];
        // rename would replace the link itself, so the path behind it becomes the target. If it
        // cannot be resolved, the name is used as given.
        if (realpath(destination.c_str(), resolved) != nullptr) target = resolved;
    }
    if (exists && !S_ISREG(old.st_mode)) {
        const int out = OpenHost(destination, O_WRONLY | O_CREAT | O_TRUNC);
        if (out < 0) return ERR_FAILED;
        RTS_RESULT result = CopyData(in, out);
        if (close(out) != 0 && result == ERR_OK) result = ERR_FAILED;
        return result;
    }
    // Keeps the nine permission bits and drops the special ones: 04755 becomes 0755.
    const mode_t mode = exists ? (old.st_mode & 0777) : pal::fs::kNewFileMode;
    int out = -1;
    // An unnamed file vanishes by itself when it is closed or the program dies. Where the file
    // system does not offer it, out stays negative and the named way below is taken.
    if (!s_namedScratch.load()) out = open(HostDirectoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    const bool unnamed = out >= 0;
    // The scratch name the copy has before it replaces the file: one no file has yet (a file of
    // that name may be a client's own), made here and removed again on failure.
    std::string scratch;
    if (!unnamed) {
        for (int n = 0; n < kScratchNames && out < 0; ++n) {
            scratch = ScratchName(target, n);
            // O_EXCL makes an existing name fail with EEXIST instead of opening it, and the next
            // number is tried. Any other error would strike the other names as well, so it ends
            // the search.
            out = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (out < 0 && errno != EEXIST) break;
        }
        if (out < 0) return OpenError(pal::fs::DeviceError(errno));
    }
    // The mode given to open is reduced by the process's umask; fchmod sets it exactly, and does
    // so before the first byte is copied.
    RTS_RESULT result = fchmod(out, mode) == 0 ? CopyData(in, out) : ERR_FAILED;
    // Must come before the rename, otherwise the target's name could lead to data that a crash has
    // lost. A full disk may show up only here, so it is told apart once more.
    if (result == ERR_OK && fsync(out) != 0) result = errno == ENOSPC || errno == EDQUOT ? ERR_DISK_FULL : ERR_FAILED;
    struct stat st {};
    if (result == ERR_OK && fstat(out, &st) == 0 && pulCopied != nullptr) *pulCopied = static_cast<RTS_SIZE>(st.st_size);
    // True once a scratch name made by this call exists. Only then may the cleanup at the end
    // unlink it; a name found taken belongs to someone else.
    bool named = !unnamed;
    if (result == ERR_OK && unnamed) {
        // A link cannot replace: the data get a scratch name first, which then replaces the file.
        char procPath[64];
        snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", out);
        for (int n = 0; n < kScratchNames && !named; ++n) {
            scratch = ScratchName(target, n);
            // The entry under /proc is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat link
            // the open file behind it. linkat refuses an existing name, so the numbers are tried
            // here too.
            named = linkat(AT_FDCWD, procPath, AT_FDCWD, scratch.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!named && errno != EEXIST) break;
        }
        if (!named) result = ERR_FAILED;
    }
    if (close(out) != 0 && result == ERR_OK) result = ERR_FAILED;
    if (result == ERR_OK && rename(scratch.c_str(), target.c_str()) != 0) result = ERR_FAILED;
    if (result != ERR_OK && named) unlink(scratch.c_str());
    return result;
}

}  // namespace
}  // namespace sysfile

RTS_RESULT SysFileCopy_(const char* pszDestFile, const char* pszSourceFile, RTS_SIZE* pulCopied) {
    if (pszDestFile == nullptr || pszSourceFile == nullptr) return ERR_PARAMETER;
    std::string destination, source;
    // Both names are converted before anything is opened, so a bad source name leaves the
    // destination untouched.
    RTS_RESULT result = HostName(pszDestFile, &destination);
    if (result == ERR_OK) result = HostName(pszSourceFile, &source);
    if (result != ERR_OK) return result;
    // Copying a file onto itself would empty it.
    if (SameFile(destination, source)) return ERR_FAILED;
    Step(SYSFILE_STEP_COPY, destination, source);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_COPY, destination);
    if (fault != ERR_OK) return fault;
    const int in = OpenHost(source, O_RDONLY);
    if (in < 0) return ERR_FAILED;
    result = CopyReplacing(in, destination, pulCopied);
    close(in);
    return result;
}

// --- replacements -------------------------------------------------------------------------------

namespace sysfile {
namespace {

// A record for a descriptor opened here, or -1 (the descriptor is closed then).
RTS_HANDLE AdoptDescriptor(int fd, const std::string& osName, RTS_UI8 kind, RTS_RESULT* pResult) {
    const RTS_HANDLE pool = HandlePool(true);
    auto* rec = pool != RTS_INVALID_HANDLE ? static_cast<FileRecord*>(MemPoolGetBlock2(pool, 1, kCmpName, nullptr))
                                           : nullptr;
    if (rec == nullptr) {
        close(fd);
        return Fail(pResult, ERR_NO_MEMORY);
    }
    memset(rec, 0, sizeof(*rec));
    memcpy(rec->szPath, osName.c_str(), osName.size() + 1);
    rec->am = AM_WRITE;
    rec->status = FS_OK;
    rec->fd = fd;
    rec->bClosed = 0;
    rec->kind = kind;
    // Appended last, so whoever walks the used list finds a filled record and never one whose
    // descriptor is still 0 from the memset.
    MemPoolAppendUsedBlock(rec);
    RtsSetResult(pResult, ERR_OK);
    return rec;
}

// Takes a replacement's record back; its descriptor stays with the caller.
bool ReleaseReplacement(RTS_HANDLE hFile, int* pFd, RTS_UI8* pKind, std::string* pOsName) {
    if (Unusable(hFile)) return false;
    const RTS_HANDLE pool = HandlePool(false);
    if (pool == RTS_INVALID_HANDLE || MemPoolIsValidBlock(pool, hFile) != ERR_OK) return false;
    FileRecord* rec = Rec(hFile);
    const bool replacement = rec->kind != kPlainFile && rec->bClosed == 0;
    if (replacement) {
        *pFd = rec->fd;
        *pKind = rec->kind;
        *pOsName = rec->szPath;
        MemPoolRemoveUsedBlock(rec);
        rec->fd = -1;
        rec->bClosed = 1;
        rec->status = FS_NO_FILE;
        MemPoolPutBlock(rec);
    }
    // Pairs with the successful MemPoolIsValidBlock above and is needed on both outcomes, also
    // when the record stays in use.
    MemPoolUnlock(pool);
    return replacement;
}

}  // namespace
}  // namespace sysfile

// Starts a new version of a file while the old one stays in place. The caller writes through the
// handle, then ends it with the commit or the discard function. The data go into an unnamed file
// where possible, otherwise into a ".part" file beside the target.
RTS_HANDLE SysFileOpenReplacement_(const char* pszFile, RTS_RESULT* pResult) {
    if (pszFile == nullptr) return Fail(pResult, ERR_PARAMETER);
    std::string osName;
    const RTS_RESULT named = OsName(pszFile, &osName);
    if (named != ERR_OK) return Fail(pResult, named);
    const std::string host = pal::fs::HostPath(osName);
    // The replacement keeps who may read the file it replaces (a protected file stays protected),
    // but never that group or others may write it, nor special bits: the runtime's own files are
    // written by its own user only.
    struct stat old {};
    const bool keepMode = stat(host.c_str(), &old) == 0;
    // 0664 becomes 0644, 04777 becomes 0755, and 0600 stays 0600. When stat failed, the value is
    // meaningless and keepMode keeps it from being used.
    const mode_t kept = old.st_mode & 0755;
    Step(SYSFILE_STEP_OPEN, host, std::string(), AM_WRITE);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_OPEN, host);
    if (fault != ERR_OK) return Fail(pResult, fault);
    if (!s_namedScratch.load()) {
        // Opened without O_EXCL, which for an unnamed file would forbid giving it a name later;
        // the commit needs that link.
        const int fd = open(HostDirectoryOf(host).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, pal::fs::kNewFileMode);
        if (fd >= 0) {
            // Rights that cannot be set would leave a protected file readable by others.
            if (keepMode && fchmod(fd, kept) != 0) {
                close(fd);
                return Fail(pResult, ERR_FAILED);
            }
            return AdoptDescriptor(fd, osName, kUnnamedReplacement, pResult);
        }
    }
    const std::string scratch = osName + ".part";
    // Five characters longer than the target's name, so it is measured again: it has to fit the
    // record's szPath.
    if (scratch.size() > SYSFILE_MAX_OS_PATH) return Fail(pResult, ERR_BUFFERSIZE);
    const std::string scratchHost = pal::fs::HostPath(scratch);
    const int fd = open(scratchHost.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, pal::fs::kNewFileMode);
    if (fd < 0) return Fail(pResult, OpenError(pal::fs::DeviceError(errno)));
    if (keepMode && fchmod(fd, kept) != 0) {
        close(fd);
        unlink(scratchHost.c_str());
        return Fail(pResult, ERR_FAILED);
    }
    // The record carries the scratch name here, whereas an unnamed replacement carries the
    // target's name. Commit and discard tell the two apart by the kind.
    return AdoptDescriptor(fd, scratch, kScratchReplacement, pResult);
}

// The handle is used up whatever the result, apart from one that was no open replacement. After a
// failure before the rename, including a null pszName, the new data are gone and the old file is
// still there.
RTS_RESULT SysFileCommitReplacement_(RTS_HANDLE hFile, const char* pszName) {
    int fd = -1;
    RTS_UI8 kind = kPlainFile;
    std::string osName;
    if (!ReleaseReplacement(hFile, &fd, &kind, &osName)) return ERR_PARAMETER;
    std::string target;
    RTS_RESULT result = pszName != nullptr ? HostName(pszName, &target) : ERR_PARAMETER;
    if (result == ERR_OK) {
        Step(SYSFILE_STEP_RENAME, pal::fs::HostPath(osName), target);
        result = Fault(SYSFILE_STEP_RENAME, target);
    }
    if (kind == kUnnamedReplacement) {
        if (result == ERR_OK) {
            // A link cannot replace, and removing the old file first would leave no file at all
            // to a power cut in between: the data get a name of their own beside the target,
            // which then replaces it in one step.
            const std::string linked = target + ".part";
            // linkat does not overwrite, so a ".part" file left from an interrupted commit would
            // block this one.
            unlink(linked.c_str());
            char procPath[64];
            snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
            // Fails if the target lies on another file system than the directory the replacement
            // was opened in, since a link cannot cross over.
            if (linkat(AT_FDCWD, procPath, AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                result = ERR_FAILED;
            } else if (rename(linked.c_str(), target.c_str()) != 0) {
                unlink(linked.c_str());
                result = ERR_FAILED;
            }
        }
        if (close(fd) != 0) result = ERR_FAILED;
        return result;
    }
    const std::string scratch = pal::fs::HostPath(osName);
    if (close(fd) != 0) result = ERR_FAILED;
    // The descriptor is closed first, so an error that shows only at closing still prevents the
    // old file from being replaced.
    if (result == ERR_OK && rename(scratch.c_str(), target.c_str()) != 0) result = ERR_FAILED;
    if (result != ERR_OK) unlink(scratch.c_str());
    return result;
}

RTS_RESULT SysFileDiscardReplacement_(RTS_HANDLE hFile) {
    int fd = -1;
    RTS_UI8 kind = kPlainFile;
    std::string osName;
    if (!ReleaseReplacement(hFile, &fd, &kind, &osName)) return ERR_PARAMETER;
    Step(SYSFILE_STEP_DELETE, pal::fs::HostPath(osName));
    close(fd);
    // An unnamed replacement disappeared with the close above. Its osName is the target itself,
    // which must not be unlinked.
    if (kind == kScratchReplacement) unlink(pal::fs::HostPath(osName).c_str());
    return ERR_OK;
}

// Unlike SysFileRename_, this replaces an existing target, and rename does it in one step: other
// programs see the old file or the new one.
RTS_RESULT SysFileRenameReplace_(const char* pszOldFile, const char* pszNewFile) {
    if (pszOldFile == nullptr || pszNewFile == nullptr) return ERR_PARAMETER;
    std::string oldHost, newHost;
    RTS_RESULT result = HostName(pszOldFile, &oldHost);
    if (result == ERR_OK) result = HostName(pszNewFile, &newHost);
    if (result != ERR_OK) return result;
    Step(SYSFILE_STEP_RENAME, oldHost, newHost);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_RENAME, newHost);
    if (fault != ERR_OK) return fault;
    if (rename(oldHost.c_str(), newHost.c_str()) == 0) return ERR_OK;
    // ENOENT covers a missing old file and also a missing directory in either path.
    return errno == ENOENT ? ERR_NO_OBJECT : ERR_FAILED;
}

// Makes a created, renamed or deleted name last through a power cut, which syncing the file's data
// does not ensure. For "/x/a.txt" the directory "/x" is synced; the file itself need not exist.
RTS_RESULT SysFileSyncDirectory_(const char* pszFile) {
    if (pszFile == nullptr) return ERR_PARAMETER;
    std::string host;
    const RTS_RESULT result = HostName(pszFile, &host);
    if (result != ERR_OK) return result;
    Step(SYSFILE_STEP_SYNC_DIRECTORY, host);
    const RTS_RESULT fault = Fault(SYSFILE_STEP_SYNC_DIRECTORY, host);
    if (fault != ERR_OK) return fault;
    const int fd = open(HostDirectoryOf(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_FAILED;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced ? ERR_OK : ERR_FAILED;
}

// Makes copies and replacements take the named ".part" way even where unnamed files work, so that
// a test can reach it.
void SysFileUseNamedScratchForTest(RTS_BOOL bOn) { s_namedScratch.store(bOn != 0); }

// The release store pairs with the acquire load in Step: what a test prepared before installing
// the hook is visible to the thread that calls it. A null pointer removes the hook.
void SysFileSetStepHookForTest(PFSysFileStepHook pfHook) { s_stepHook.store(pfHook, std::memory_order_release); }

void SysFileSetFaultHookForTest(PFSysFileFaultHook pfHook) { s_faultHook.store(pfHook, std::memory_order_release); }

RTS_RESULT SysFileGenerateCRC2_(const char* /*pszFile*/, RTS_SIZE /*ulSize*/, RTS_UI32* /*pulCRC*/) {
    return ERR_NOT_IMPLEMENTED;
}
