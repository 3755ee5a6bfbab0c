/*
 * Writes a file under a temporary name and moves it into place. The caller writes through File()
 * and ends with Commit; the destructor discards whatever was not committed. file_ is non-null only
 * while the temporary file is open, and the cleanup relies on that.
 */
#include "ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tweak {
namespace {

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when the sync failed.
    return ::close(fd) == 0 && synced;
}

}  // namespace

ReplaceFile::ReplaceFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".tmp") {
    // "w" truncates what a crash may have left under the temporary name.
    file_ = std::fopen(temporary_.c_str(), "wbe");
}

ReplaceFile::~ReplaceFile() { Discard(); }

void ReplaceFile::Discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(temporary_.c_str());
}

bool ReplaceFile::Commit() {
    if (file_ == nullptr) return false;
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
        Discard();
        return false;
    }
    const bool closed = std::fclose(file_) == 0;
    // Cleared even if fclose failed, because the stream is gone either way and the destructor must
    // not close it again.
    file_ = nullptr;
    if (!closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        return false;
    }
    // The rename is already done here: false now means that the new file is in place but may not
    // survive a power loss.
    return SyncFolderOf(path_);
}

}  // namespace tweak
