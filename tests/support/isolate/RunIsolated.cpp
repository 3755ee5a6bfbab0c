// RunIsolated: runs one test program where nothing it starts can meet another test's processes.
//
//     RunIsolated [--lock NAME]... PROGRAM [ARGUMENTS...]
//
// CTest starts every test through this program (cmake/Velmora.cmake). It gives the test a mount
// namespace with an empty tmpfs on /dev/shm and a network namespace with only the loopback
// interface, up, and then execs the test in place: same pid, so CTest's time-out still ends it.
// Everything the test starts inherits both namespaces: the runtime program, its peers (curl,
// openssl s_client, Chromium, python-can, socat, a UDP syslog listener) and the helper processes.
// They reach one another on 127.0.0.1 and by their named events and shared memory, and see
// nothing of the runtimes of other tests, other test runs or the machine: no names, no ports.
// That is why the tests need no machine-wide lock and run in parallel.
//
// Root (as on CI) makes both namespaces directly. A user without privileges makes them inside a
// user namespace that maps only the user's own ids, so the test still runs under its own uid and
// without capabilities, as it would have without the wrapper. Where neither is permitted (a
// container that forbids both), each resource degrades on its own:
//   - shared memory: VELMORA_SHM_SCOPE puts a token of this test into every shared-object name
//     the platform layer makes (named events, mutexes, shared memory), inherited by what the
//     test starts, so the names are the test's own;
//   - network: the tests pick free ports themselves; the few bound to the protocol's fixed UDP
//     ports name a --lock, a file lock in /tmp that serialises them across the machine (and only
//     in this case: in a namespace of its own a test holds no lock).
// VELMORA_ISOLATION tells the test what it got ("namespaces", "user-namespaces" or "names");
// set to "names" before the start, it forces the fallback (for the tests of this program).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A user namespace in which this process keeps its uid and gid and, until the exec, holds the
// capabilities to make the other namespaces.
bool EnterUserNamespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    // Past this point there is no way back: a namespace without id maps is no place to run in.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        std::fprintf(stderr, "RunIsolated: cannot map the user's ids in its namespace: %s\n", std::strerror(errno));
        std::exit(125);
    }
    return true;
}

bool BringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// A network of its own with the loopback up; on failure the process stays in (or goes back to)
// the network it came from.
bool PrivateNetwork() {
    const int original = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) != 0) {
        if (original >= 0) close(original);
        return false;
    }
    const bool up = BringLoopbackUp();
    if (!up && (original < 0 || setns(original, CLONE_NEWNET) != 0)) {
        std::fprintf(stderr, "RunIsolated: no loopback in the new network and no way back: %s\n", std::strerror(errno));
        std::exit(125);
    }
    if (original >= 0) close(original);
    return up;
}

// An empty /dev/shm of its own. The mount namespace alone changes nothing, so a failure leaves
// the machine's /dev/shm in place.
bool PrivateSharedMemory() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("velmora-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// Held until the test ends: the descriptor is inherited over the exec, and the lock goes with
// the process.
void TakeMachineLock(const std::string& name) {
    const std::string path = "/tmp/velmora-test-" + name + ".lock";
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        std::fprintf(stderr, "RunIsolated: cannot take the lock %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(125);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> locks;
    int first = 1;
    while (first + 1 < argc && std::strcmp(argv[first], "--lock") == 0) {
        locks.push_back(argv[first + 1]);
        first += 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: RunIsolated [--lock NAME]... PROGRAM [ARGUMENTS...]\n");
        return 125;
    }

    const char* asked = std::getenv("VELMORA_ISOLATION");
    const bool namesOnly = asked != nullptr && std::strcmp(asked, "names") == 0;
    bool network = false;
    bool sharedMemory = false;
    const char* mode = "names";
    if (!namesOnly) {
        // As root both namespaces come directly; the user namespace is for everyone else.
        network = PrivateNetwork();
        if (network) {
            sharedMemory = PrivateSharedMemory();
            mode = "namespaces";
        } else if (EnterUserNamespace()) {
            network = PrivateNetwork();
            sharedMemory = PrivateSharedMemory();
            mode = "user-namespaces";
        }
    }
    if (!sharedMemory) setenv("VELMORA_SHM_SCOPE", ("t" + std::to_string(getpid())).c_str(), 1);
    if (!network) {
        for (const std::string& name : locks) TakeMachineLock(name);
    }
    if (!network || !sharedMemory) mode = "names";
    setenv("VELMORA_ISOLATION", mode, 1);

    execvp(argv[first], argv + first);
    std::fprintf(stderr, "RunIsolated: cannot run %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
