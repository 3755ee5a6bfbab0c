#include "PalDebugOut.h"
#include "PalThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace pal {
namespace {

// Counted: every log line of an IEC task passes it. The write to standard error under it can
// stall only when its reader does, and then every writer stalls behind it anyway; a thread ended
// there ends once the write has gone through.
CountedLock<std::mutex> g_sinkLock;
DebugOutSink g_sink;

std::atomic<uint64_t> g_maxSize{0};
std::atomic<uint32_t> g_maxFiles{0};
// Under g_sinkLock: the next backup index, and the size below which no rotation is tried again
// after a failed one.
uint32_t g_rotationIndex = 0;
uint64_t g_retryAbove = 0;

// Under g_sinkLock: the last text stopped inside a line (a full disk took only its start).
bool g_lineCut = false;

// The bytes of the text that standard error took.
size_t WriteAll(std::string_view text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return written;
}

// A line that a full disk cut off is ended before the next text, so that the next line is not
// glued to its start.
void WriteStderr(std::string_view text) {
    if (g_lineCut) {
        if (WriteAll("\n") != 1) return;
        g_lineCut = false;
    }
    const size_t written = WriteAll(text);
    if (written > 0 && written < text.size() && text[written - 1] != '\n') g_lineCut = true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The name the full file takes, as the log-file backend names its backups.
std::string BackupName(const std::string& path, uint32_t maxFiles) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    if (maxFiles == 0) {
        const time_t now = time(nullptr);
        struct tm utc {};
        {
            // gmtime_r takes the C library's zone lock: see HostOffsetAt in PalWallClock.cpp.
            QuietSignals quiet;
            gmtime_r(&now, &utc);
        }
        char stamp[64];
        snprintf(stamp, sizeof(stamp), "_%04d-%02d-%02d_%02d.%02d.%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        return stem + stamp + extension;
    }
    // The first free index, else the next in turn; the file of that name is replaced.
    uint32_t index = g_rotationIndex % maxFiles;
    for (uint32_t i = 0; i < maxFiles; ++i) {
        if (!Exists(stem + "_" + std::to_string(i) + extension)) {
            index = i;
            break;
        }
    }
    g_rotationIndex = (index + 1) % maxFiles;
    return stem + "_" + std::to_string(index) + extension;
}

// rename(2) that fails with EEXIST where the new name is taken.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a link fails on a taken name as well.
    if (link(from.c_str(), to.c_str()) != 0) return -1;
    return unlink(from.c_str());
}

// Under g_sinkLock, after a write to standard error: a full file gives way to a new one.
void BoundStderrFile() {
    const uint64_t maxSize = g_maxSize.load();
    if (maxSize == 0) return;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size <= maxSize || size <= g_retryAbove) return;
    g_retryAbove = size + maxSize;
    char link[PATH_MAX];
    const ssize_t n = readlink("/proc/self/fd/2", link, sizeof(link) - 1);
    if (n <= 0) return;
    const std::string path(link, static_cast<size_t>(n));
    // A file that was removed or replaced meanwhile is not ours to rename.
    struct stat named {};
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
        return;
    }
    const uint32_t maxFiles = g_maxFiles.load();
    const std::string backup = BackupName(path, maxFiles);
    // A backup named by its second never replaces another one (a rotation earlier in the same
    // second): the file keeps its lines and tries again with the next text.
    if ((maxFiles == 0 ? RenameNoReplace(path, backup) : rename(path.c_str(), backup.c_str())) != 0) {
        if (errno == EEXIST) g_retryAbove = size;
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // standard error goes on into the renamed file
    struct stat out {};
    const bool sameAsOut = fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
    dup2(fd, STDERR_FILENO);
    if (sameAsOut) dup2(fd, STDOUT_FILENO);
    close(fd);
    g_retryAbove = 0;
    // A line cut off in the file before ends there.
    g_lineCut = false;
}

}  // namespace

void DebugOutWrite(std::string_view text) {
    std::lock_guard<CountedLock<std::mutex>> guard(g_sinkLock);
    if (g_sink) {
        g_sink(text);
    } else {
        WriteStderr(text);
        BoundStderrFile();
    }
}

DebugOutSink SetDebugOutSink(DebugOutSink sink) {
    std::lock_guard<CountedLock<std::mutex>> guard(g_sinkLock);
    DebugOutSink previous = std::move(g_sink);
    g_sink = std::move(sink);
    return previous;
}

void SetDebugOutFileBound(uint64_t maxSize, uint32_t maxFiles) {
    g_maxSize.store(maxSize);
    g_maxFiles.store(maxFiles);
}

}  // namespace pal
