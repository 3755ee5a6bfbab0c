// POSIX file access of the configuration store.
#include "CmpSettingsFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace settingsfile {

namespace {

std::atomic<BeforeRenameHook> s_beforeRename{nullptr};
std::atomic<bool> s_namedScratch{false};

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close went well.
    bool closeChecked() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_;
};

int OpenRetry(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool WriteAll(int fd, const char* data, RTS_UI32 size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<RTS_UI32>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& name) {
    size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

// A rename is durable only once its directory is flushed.
void SyncDirectory(const std::string& dir) {
    Fd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.valid()) fsync(fd.get());
}

// Gives the new file the mode of the file it replaces, so a protected file stays protected.
void KeepMode(int fd, const char* name) {
    struct stat st {};
    if (stat(name, &st) == 0) fchmod(fd, st.st_mode & 07777);
}

// Writes the complete text into an unnamed file and links it under the temporary name.
// Answers ERR_NOT_SUPPORTED when the file system has no unnamed files or links.
RTS_RESULT WriteUnnamed(const std::string& dir, const char* name, const std::string& temp, const char* data,
                        RTS_UI32 size) {
    Fd fd(OpenRetry(dir.c_str(), O_TMPFILE | O_WRONLY, 0666));
    if (!fd.valid()) return ERR_NOT_SUPPORTED;
    KeepMode(fd.get(), name);
    if (!WriteAll(fd.get(), data, size) || fsync(fd.get()) != 0) return ERR_FAILED;
    // A leftover temporary file of an earlier interrupted write is older than this text.
    unlink(temp.c_str());
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd.get());
    if (linkat(AT_FDCWD, procPath, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return ERR_NOT_SUPPORTED;
    return fd.closeChecked() ? ERR_OK : ERR_FAILED;
}

// The same through a named scratch file that is renamed to the temporary name once complete.
RTS_RESULT WriteScratch(const char* name, const std::string& temp, const char* data, RTS_UI32 size) {
    const std::string scratch = temp + ".part";
    Fd fd(OpenRetry(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    if (!fd.valid()) return ERR_ACCESS_DENIED;
    KeepMode(fd.get(), name);
    bool ok = WriteAll(fd.get(), data, size) && fsync(fd.get()) == 0;
    ok = fd.closeChecked() && ok;
    if (ok) ok = rename(scratch.c_str(), temp.c_str()) == 0;
    if (!ok) {
        unlink(scratch.c_str());
        return ERR_FAILED;
    }
    return ERR_OK;
}

}  // namespace

std::string TempName(const std::string& name) {
    std::string temp = name;
    if (!temp.empty()) temp.back() = '_';
    return temp;
}

RTS_UI64 Size(const char* name) {
    struct stat st {};
    if (name == nullptr || stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<RTS_UI64>(st.st_size);
}

RTS_RESULT ReadAll(const char* name, char* buffer, RTS_UI32 size) {
    Fd fd(OpenRetry(name, O_RDONLY));
    if (!fd.valid()) return ERR_NO_OBJECT;
    RTS_UI32 done = 0;
    while (done < size) {
        ssize_t n = read(fd.get(), buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_FAILED;
        done += static_cast<RTS_UI32>(n);
    }
    return ERR_OK;
}

bool CanAppend(const char* name) {
    Fd fd(OpenRetry(name, O_WRONLY | O_APPEND));
    return fd.valid();
}

RTS_RESULT CreateIfMissing(const char* name) {
    Fd fd(OpenRetry(name, O_WRONLY | O_CREAT, 0666));
    if (!fd.valid()) return ERR_ACCESS_DENIED;
    SyncDirectory(DirectoryOf(name));
    return ERR_OK;
}

RTS_RESULT Rename(const char* from, const char* to) {
    if (rename(from, to) != 0) return ERR_FAILED;
    SyncDirectory(DirectoryOf(to));
    return ERR_OK;
}

RTS_RESULT Replace(const char* name, const char* data, RTS_UI32 size) {
    const std::string target = name;
    const std::string temp = TempName(target);
    const std::string dir = DirectoryOf(target);
    RTS_RESULT result = s_namedScratch.load() ? ERR_NOT_SUPPORTED : WriteUnnamed(dir, name, temp, data, size);
    if (result == ERR_NOT_SUPPORTED) result = WriteScratch(name, temp, data, size);
    if (result != ERR_OK) return result;
    if (BeforeRenameHook hook = s_beforeRename.load()) hook(temp.c_str(), name);
    return Rename(temp.c_str(), name);
}

RTS_RESULT Copy(const char* src, const char* dst) {
    RTS_UI64 size = Size(src);
    if (size == 0 || size > 0xFFFFFFF0u) return ERR_NO_OBJECT;
    std::vector<char> data(static_cast<size_t>(size));
    if (ReadAll(src, data.data(), static_cast<RTS_UI32>(size)) != ERR_OK) return ERR_NO_OBJECT;
    return Replace(dst, data.data(), static_cast<RTS_UI32>(size));
}

void SetBeforeRenameHook(BeforeRenameHook hook) { s_beforeRename.store(hook); }

void SetUseNamedScratchForTest(bool on) { s_namedScratch.store(on); }

}  // namespace settingsfile
