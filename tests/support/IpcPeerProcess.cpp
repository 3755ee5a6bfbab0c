/*
 * Runs the IpcPeer program as a child process and talks to it over two pipes, one into its
 * standard input and one from its standard output and error. Start must succeed before Command,
 * which writes one line and reads until an answer line arrives, moving other lines to output_.
 * Bytes behind that answer stay in pending_ for the next Command. Stop asks the program to quit,
 * drains its output while waiting and kills it at the deadline.
 */
#include "IpcPeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

extern char** environ;

namespace velmora::test {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, since poll takes a negative time-out as waiting without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Answers begin with a lower-case command word; log lines of the program do not.
bool IsAnswer(const std::string& line) {
    for (const char* word : {"open ", "call ", "serve ", "flags ", "logged ", "bench ", "echo ", "close ", "quit "}) {
        if (line.rfind(word, 0) == 0) return true;
    }
    return false;
}

}  // namespace

IpcPeerProcess::~IpcPeerProcess() { Stop(); }

std::string IpcPeerProcess::ProgramPath() {
    const std::string path = std::string(VELMORA_BIN_DIR) + "/IpcPeer";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool IpcPeerProcess::Start(const std::string& dir, const std::string& config) {
    const std::string program = ProgramPath();
    if (program.empty()) {
        error_ = "IpcPeer is not built";
        return false;
    }
    // The temporary stream closes at the end of this statement, so the file is written before the
    // program starts.
    std::ofstream(dir + "/VelmoraControl.cfg", std::ios::binary) << config;
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes
    // below stay open there.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends, so that reading out_ reports the end once the program
    // has gone.
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        pid_ = -1;
        error_ = "IpcPeer could not be started";
        return false;
    }
    // Without this, writing to a program that has ended would kill the whole test process instead
    // of returning an error.
    signal(SIGPIPE, SIG_IGN);
    in_ = in[1];
    out_ = out[0];
    return true;
}

std::string IpcPeerProcess::Command(const std::string& line, uint32_t timeoutMs) {
    if (in_ < 0) return {};
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With "text\nopen 0\nca" pending, "text" goes to output_, "open 0" is returned and "ca"
        // waits for its rest.
        for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            std::string got = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (IsAnswer(got)) return got;
            output_ += got + "\n";
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) <= 0) return {};
        char buffer[4096];
        const ssize_t got = read(out_, buffer, sizeof(buffer));
        if (got <= 0) return {};
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

int IpcPeerProcess::Stop(uint32_t timeoutMs) {
    if (pid_ < 0) return -1;
    if (in_ >= 0) {
        const char quit[] = "quit\n";
        if (write(in_, quit, sizeof(quit) - 1) < 0) {
            // It may have ended already.
        }
        close(in_);
        in_ = -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && RemainingMs(deadline) > 0) {
        // Drain its output, so that it never blocks writing.
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t got = read(out_, buffer, sizeof(buffer));
            if (got > 0) output_.append(buffer, static_cast<size_t>(got));
        }
    }
    int result = -1;
    if (ended == pid_) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid_, SIGKILL);
        // Collects the killed process, which would otherwise stay behind as a zombie.
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    // A second Stop, such as the destructor's, now returns at once.
    pid_ = -1;
    return result;
}

}  // namespace velmora::test
