// A board program (launcher, setup program) started by a test: the build's program with the
// test's environment variables added, its standard output into a file when asked, and its end
// awaited with a deadline.
#pragma once

#include "PalProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test {

// Starts the program of the build's program directory; its process id, -1 when it did not start.
inline pid_t StartBoardProgram(const std::string& name, const std::vector<std::string>& environmentAdded,
                               const std::string& stdoutFile = "") {
    std::vector<std::string> environment = environmentAdded;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = pal::ProgramDirectory() + "/" + name;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status (128 + signal when a signal ended it) once the process has ended, with *pid
// set to -1; -1 while it still runs at the deadline (looked at least once, also with 0 ms).
inline int WaitForBoardProgram(pid_t* pid, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (*pid > 0) {
        int status = 0;
        if (::waitpid(*pid, &status, WNOHANG) == *pid) {
            *pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Ends a program still running.
inline void KillBoardProgram(pid_t* pid) {
    if (*pid <= 0) return;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    *pid = -1;
}

}  // namespace velmora::test
