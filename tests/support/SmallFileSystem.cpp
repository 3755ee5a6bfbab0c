/*
 * Puts a size-limited tmpfs over a directory, carries the directory's earlier content onto it, and
 * uses up its space with one filler file. Mount comes first: Fill and MakeRoom work on the path it
 * stored and do not look at whether the mount succeeded. Fill appends to the filler and MakeRoom
 * deletes it, so the two can take turns.
 */
#include "SmallFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

constexpr const char* kFiller = "/.filler";

// Only a mount namespace of the test's own takes a mount that the machine must not see.
bool OwnMountNamespace() {
    // An unset variable counts as no isolation, and Mount then refuses before it touches the
    // directory.
    const char* isolation = std::getenv("VELMORA_ISOLATION");
    return isolation != nullptr &&
           (std::strcmp(isolation, "namespaces") == 0 || std::strcmp(isolation, "user-namespaces") == 0);
}

}  // namespace

bool SmallFileSystem::Mount(const std::string& directory, uint64_t bytes) {
    directory_ = directory;
    if (!OwnMountNamespace()) {
        error_ = "no mount namespace of the test's own (VELMORA_ISOLATION): a small file system is not mounted";
        return false;
    }
    std::error_code ec;
    const std::string aside = directory_ + ".before-small-fs";
    const bool had = fs::exists(directory_, ec);
    // The old content moves to a sibling name first, because the mount would hide it.
    if (had) fs::rename(directory_, aside, ec);
    if (!ec) fs::create_directories(directory_, ec);
    if (ec) {
        error_ = "cannot prepare " + directory_ + ": " + ec.message();
        return false;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("velmora-small-fs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = "cannot mount a tmpfs on " + directory_ + ": " + std::strerror(errno);
        // Removes the new empty directory so that the old one can take its name back.
        if (had) {
            fs::remove(directory_, ec);
            fs::rename(aside, directory_, ec);
        }
        return false;
    }
    mounted_ = true;
    if (had) {
        // A copy, since a rename cannot cross from one file system to another.
        fs::copy(aside, directory_, fs::copy_options::recursive, ec);
        if (ec) error_ = "cannot move " + aside + " onto the small file system: " + ec.message();
        fs::remove_all(aside, ec);
    }
    return error_.empty();
}

SmallFileSystem::~SmallFileSystem() {
    // Detached: a runtime still running keeps it until it ends.
    if (mounted_) umount2(directory_.c_str(), MNT_DETACH);
}

uint64_t SmallFileSystem::Fill() {
    const std::string path = directory_ + kFiller;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        return 0;
    }
    const std::vector<char> block(64 * 1024, 'f');
    uint64_t taken = 0;
    bool full = false;
    for (;;) {
        const ssize_t written = write(fd, block.data(), block.size());
        // A short write is no error: with 100 KiB free, the calls take 64 KiB, then 36 KiB, and
        // the next one fails with ENOSPC, giving 102400.
        if (written > 0) {
            taken += static_cast<uint64_t>(written);
            continue;
        }
        full = written < 0 && errno == ENOSPC;
        if (!full) error_ = std::string("filling stopped before the disk was full: ") + std::strerror(errno);
        break;
    }
    close(fd);
    return full ? taken : 0;
}

void SmallFileSystem::MakeRoom() { unlink((directory_ + kFiller).c_str()); }

}  // namespace velmora::test
