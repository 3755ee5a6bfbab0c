/*
 * Starts a private Xvfb process and runs X tools against it. Start finds the binary and walks
 * through display numbers; TryDisplay spawns a server for one number and accepts it when the
 * server reports that number back through a pipe. Success sets pid_ and display_ together. Stop
 * and Kill end and reap the process, while Run and FindWindow use display_ and so need a
 * successful Start first.
 */
#include "XvfbServer.h"

#include "PalTime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::test {

std::string XvfbServer::FindInPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        // The last entry has no colon after it; setting end to the size makes start size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

// Returns true with pid_ and display_ set, or false with the spawned process killed and reaped.
// With startsOver, a null pointer takes the place of "-noreset" and ends the argument list one
// entry early.
bool XvfbServer::TryDisplay(const std::string& binary, int number, const std::string& screen, bool startsOver) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // The read end is closed in the child at exec; the write end stays inheritable because the
    // server writes to it by the number passed after -displayfd.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string display = ":" + std::to_string(number);
    std::string fd = std::to_string(fds[1]);
    // -noreset: without it the server starts over whenever its last client leaves, and a client
    // that connects during that reset is refused.
    // -r: no key auto-repeat. On a loaded machine a typing tool's key can stay down past the
    // repeat delay, and "Hello" arrives as "Helllllo"; a test about held keys turns it on itself.
    const char* argv[] = {"Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-r", startsOver ? nullptr : "-noreset", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or read() would never see the end of the pipe when
    // the server exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    // The server writes its number once it listens; it closes the pipe when it gives up.
    std::string reply;
    pollfd p{fds[0], POLLIN, 0};
    for (int waited = 0; waited < 10000 && reply.find('\n') == std::string::npos;) {
        int n = poll(&p, 1, 100);
        if (n == 0) {
            // Time is counted in empty polls of 100 ms, so the loop gives up after about 10
            // seconds of silence.
            waited += 100;
            continue;
        }
        char buf[16];
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got <= 0) break;
        reply.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    // For display 137 the reply must be exactly "137\n"; a partial or different one counts as
    // failure.
    if (reply == std::to_string(number) + "\n") {
        pid_ = pid;
        display_ = display;
        return true;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

bool XvfbServer::Start(const std::string& screen, bool startsOver) {
    std::string binary = FindInPath("Xvfb");
    if (binary.empty()) return false;
    // Processes with neighbouring ids start two numbers apart: pid 12345 gives 345 * 2 + 100 =
    // 790, and the loop tries 790 to 839.
    int base = 100 + static_cast<int>(getpid() % 400) * 2;
    for (int i = 0; i < 50; ++i) {
        if (TryDisplay(binary, 100 + (base - 100 + i) % 900, screen, startsOver)) return true;
    }
    return false;
}

void XvfbServer::Stop() {
    // The check makes a second Stop, or the destructor after Kill, do nothing; without it kill(-1,
    // ...) would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void XvfbServer::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // Once reaped, the id may be given to another process, so it must not be kept.
        pid_ = -1;
    }
}

std::string XvfbServer::Run(const std::string& command) const {
    // The shell applies the DISPLAY assignment to the first command of the line; later parts of a
    // pipeline or list do not get it.
    const std::string line = "DISPLAY=" + display_ + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(line.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

std::string XvfbServer::FindWindow(const std::string& search, uint32_t timeoutMs) const {
    // The ull factor makes the product 64-bit: 20000 ms is 20,000,000,000 ns, too large for 32
    // bits.
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    for (;;) {
        const std::string out = Run("xdotool search " + search);
        // xdotool prints one window id per line; the first is taken.
        if (!out.empty()) return out.substr(0, out.find('\n'));
        if (pal::ClockNs() > deadline) return std::string();
        pal::SleepMs(50);
    }
}

}  // namespace velmora::test
