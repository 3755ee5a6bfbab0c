#include "ShmNamespace.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velmora::test {

void RunWithPrivateSharedMemory(const std::function<void()>& scenario) {
    std::thread thread([&scenario] {
        // The new namespace is the thread's; mounts in it stay in it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("velmora-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            GTEST_SKIP() << "no shared memory of our own: " << std::strerror(errno);
        }
        scenario();
    });
    thread.join();
}

}  // namespace velmora::test
