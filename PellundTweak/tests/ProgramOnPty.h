// The real program on a pseudo-terminal without a display: its console host's lines are read
// as they come and commands are typed to it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace tweak::test {

// Owns the child process and the master side of its terminal; output collects in one growing
// string that WaitFor searches.
class ProgramOnPty {
public:
    explicit ProgramOnPty(const std::string& description, const char* argument = nullptr) {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("VELMORA_BOARD", description.c_str(), 1);
            unsetenv("DISPLAY");
            // A null argument ends the list early, so the program then starts with no arguments.
            execl(PELLUNDTWEAK_BINARY, PELLUNDTWEAK_BINARY, argument, static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
    }
    ~ProgramOnPty() {
        // After Wait has reaped the child, its pid may belong to another process, so it must not
        // be signalled.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // Tells only that the fork worked; a failed exec shows up as 127 from Wait.
    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until the output holds `text` (true) or 10 s pass.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(text, consumed_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check above.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            // On Linux the read fails once the child's side is closed, which ends the wait early.
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        // The next search starts behind this match, so a repeated prompt must really appear again.
        consumed_ = output_.find(text, consumed_) + text.size();
        return true;
    }
    // Blocks without a time limit; -1 means a signal ended the program.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return output_; }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t consumed_ = 0;
};

}  // namespace tweak::test
