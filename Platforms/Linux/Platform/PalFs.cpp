/*
 * Moves names, errors and times between the device's view and the host's. A single root string,
 * kept in RootStorage, is put before absolute names on the way to the host and taken off the
 * program directory on the way back. It is read without a lock, so it must be settled before other
 * threads ask for names. The functions that take a host path use it as given and do not add the
 * root, so callers pass names through HostPath first. System call failures leave as device error
 * numbers by way of DeviceError.
 */
#include "PalFs.h"

#include "PalProgram.h"
#include "PalWallClock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pal::fs {

namespace {

// A local static is built at its first use, so the root is usable even from another file's static
// initializers.
std::string& RootStorage() {
    static std::string root;
    return root;
}

std::string Slashes(std::string_view name) {
    std::string text(name);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

}  // namespace

uint32_t DeviceError(int err) {
    switch (err) {
    case 0: return 0;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EROFS: return kErrWriteProtect;
    case EBUSY:
    case ETXTBSY: return kErrSharingViolation;
    case EINVAL: return kErrInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrDiskFull;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case EEXIST: return kErrAlreadyExists;
    case ENAMETOOLONG: return kErrNameTooLong;
    default: return kErrGeneric;
    }
}

void SetDeviceRoot(const std::string& hostDirectory) {
    std::string root = hostDirectory;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // HostPath joins root and name as they are, and the name brings its own '/'. A root of "/"
    // would turn "/a" into "//a", so it is kept as the empty root.
    if (root == "/") root.clear();
    RootStorage() = root;
}

const std::string& DeviceRoot() { return RootStorage(); }

std::string HostPath(std::string_view deviceName) {
    std::string name = Slashes(deviceName);
    // With the root "/srv/dev", "\a\b" becomes "/srv/dev/a/b", while "a\b" only becomes "a/b".
    if (name.empty() || name.front() != '/' || RootStorage().empty()) return name;
    return RootStorage() + name;
}

std::string DeviceProgramDirectory() {
    std::string dir = ProgramDirectory();
    const std::string& root = RootStorage();
    if (!root.empty()) {
        if (dir == root) {
            dir.clear();
        } else if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/') {
            // "/srv/dev/bin" below the root "/srv/dev" leaves "/bin". The test for '/' right after
            // the root keeps "/srv/device" from counting as a place below "/srv/dev".
            dir.erase(0, root.size());
        } else {
            // Outside the device: the device root takes the program directory's place.
            dir.clear();
        }
    }
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    return dir;
}

uint32_t CreateDirectories(const std::string& hostPath) {
    if (hostPath.empty()) return kErrPathNotFound;
    // Folder by folder from the top, so that each new one gets the runtime's mode rather than
    // what the umask leaves of 0777.
    for (size_t end = hostPath.find('/', 1);; end = hostPath.find('/', end + 1)) {
        // For "/a/b" this gives "/a" and then, with end at npos, the whole path, after which the
        // loop stops.
        const std::string folder = hostPath.substr(0, end);
        struct stat st {};
        if (stat(folder.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return DeviceError(ENOTDIR);
        } else if (errno != ENOENT) {
            return DeviceError(errno);
        } else if (mkdir(folder.c_str(), kNewDirectoryMode) != 0 && errno != EEXIST) {
            return DeviceError(errno);
        }
        if (end == std::string::npos) break;
    }
    // EEXIST from mkdir is accepted above, since another process may make the folder between stat
    // and mkdir. This last look catches the case where what it made is not a directory.
    return IsDirectory(hostPath) ? 0 : kErrPathNotFound;
}

bool IsDirectory(const std::string& hostPath) {
    struct stat st {};
    return !hostPath.empty() && stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t RemoveTree(const std::string& hostPath) {
    if (hostPath.empty()) return kErrPathNotFound;
    std::error_code ec;
    // The overload with an error code reports file system errors through ec instead of throwing.
    std::filesystem::remove_all(hostPath, ec);
    return ec ? DeviceError(ec.value()) : 0;
}

uint32_t GetFileTimes(int fd, FileTimes* pTimes) {
    if (pTimes == nullptr) return kErrInvalidParameter;
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_ATIME | STATX_MTIME, &stx) != 0) return DeviceError(errno);
    pTimes->access = stx.stx_atime.tv_sec;
    pTimes->modification = stx.stx_mtime.tv_sec;
    // The kernel may answer without a birth time even when asked for one; the mask tells which
    // fields it filled.
    pTimes->creation = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
    return 0;
}

int64_t LocalOffsetSeconds(int64_t utcSeconds) {
    // The runtime's time zone (set through the real-time clock), not the host's.
    if (utcSeconds < 0) return 0;
    const uint64_t utc = wallclock::kFileTimeUnixEpoch + static_cast<uint64_t>(utcSeconds) * wallclock::kFileTimePerSecond;
    uint64_t local = utc;
    if (!wallclock::FileTimeToLocalFileTime(utc, &local)) return 0;
    // Both values are made signed before subtracting, so a zone one hour behind UTC gives -3600
    // and not a huge unsigned number.
    return (static_cast<int64_t>(local) - static_cast<int64_t>(utc)) / static_cast<int64_t>(wallclock::kFileTimePerSecond);
}

}  // namespace pal::fs
