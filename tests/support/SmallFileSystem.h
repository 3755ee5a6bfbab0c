// A small file system for the tests of a full disk: a tmpfs of a given size mounted on a
// directory of the test, which a filler file fills to the last byte and in which room is made
// again by removing the filler. It is mounted only inside the test's own mount namespace (the one
// RunIsolated gives every test), never on the machine's; elsewhere Mount fails and the test
// skips. The mount goes (lazily, should a process still use it) with the object.
// Header-only.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

class SmallFileSystem {
public:
    SmallFileSystem() = default;
    ~SmallFileSystem() {
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Mounts a tmpfs of the size on the directory (created when missing). False, with the
    // reason in Error(), where the test has no mount namespace of its own or may not mount.
    bool Mount(const std::string& directory, size_t bytes) {
        const char* isolation = std::getenv("VELMORA_ISOLATION");
        const std::string kind = isolation != nullptr ? isolation : "";
        if (kind != "namespaces" && kind != "user-namespaces") {
            error_ = "no mount namespace of the test's own (VELMORA_ISOLATION=" + kind + ")";
            return false;
        }
        std::error_code ec;
        std::filesystem::create_directories(directory, ec);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (mount("velmora-small", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return false;
        }
        mounted_ = directory;
        return true;
    }
    const std::string& Error() const { return error_; }

    // Writes the filler until not one more byte fits; the bytes it took.
    size_t Fill() {
        const std::string filler = mounted_ + "/.filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        std::vector<char> block(64 * 1024, 'f');
        size_t total = 0;
        for (size_t chunk = block.size(); chunk > 0; chunk /= 2) {
            for (;;) {
                const ssize_t n = write(fd, block.data(), chunk);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
        }
        close(fd);
        return total;
    }
    // Removes the filler: the file system has room again.
    void MakeRoom() { unlink((mounted_ + "/.filler").c_str()); }

private:
    std::string mounted_;
    std::string error_;
};

}  // namespace velmora::test
