/*
 * Runs a copy of the runtime program in a directory of its own and watches it through an output
 * pipe, an acknowledgement pipe and two named events. Start fills the directory and spawns;
 * Restart spawns again in the same directory once the process has ended. A reader thread gathers
 * the output in a buffer guarded by lock_, and changed_ wakes those waiting on it. Reap alone
 * collects the exit status, and the other methods go by pid_ and status_ to tell whether a process
 * exists and has ended.
 */
#include "RuntimeProcess.h"

#include "PalTime.h"
#include "ProcessorTurn.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::test {
namespace {

constexpr const char* kProgramName = "VelmoraControl";
constexpr const char* kConfigName = "VelmoraControl.cfg";
// Where the child finds the start-up acknowledgement's pipe.
constexpr int kAckFdInChild = 3;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where each thread of a runtime that did not exit in time waits, so that a hang on a loaded CI
// machine names its cause. Empty when gdb is not installed; gdb itself gets a minute.
std::string ThreadStacks(pid_t pid) {
    if (access("/usr/bin/gdb", X_OK) != 0) return {};
    const std::string command = "timeout 60 /usr/bin/gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string stacks;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) stacks.append(buffer, got);
    pclose(pipe);
    return stacks;
}

std::string Lower(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Sets key=value in the section of an INI text, adding the section or key where missing.
std::string SetInConfig(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Lines ending in CR LF are read as well; the text returned has LF alone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    const std::string header = Lower("[" + section + "]");
    const std::string keyPrefix = Lower(key + "=");
    // lines.size() stands for "no such section". Only the first section of that name is changed.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (Lower(lines[i]) == header) {
            at = i;
            break;
        }
    }
    if (at == lines.size()) {
        if (!lines.empty() && !lines.back().empty()) lines.push_back("");
        lines.push_back("[" + section + "]");
        lines.push_back(key + "=" + value);
    } else {
        size_t end = at + 1;
        bool replaced = false;
        for (; end < lines.size() && (lines[end].empty() || lines[end][0] != '['); ++end) {
            // The key must start the line with "=" right behind it, in either case of letters.
            // Each such line in the section is replaced, so a repeated key cannot keep an old
            // value.
            if (Lower(lines[end]).rfind(keyPrefix, 0) == 0) {
                lines[end] = key + "=" + value;
                replaced = true;
            }
        }
        // A new key goes after the section's last filled line. With "[A]", "x=1", "", "[B]", end
        // stops at 3 and steps back to 2, so the key follows "x=1" and the blank line still
        // separates the sections.
        if (!replaced) {
            while (end > at + 1 && lines[end - 1].empty()) --end;
            lines.insert(lines.begin() + static_cast<long>(end), key + "=" + value);
        }
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// A descriptor above the standard ones and the acknowledgement's slot, closed on exec.
int HighFd(int fd) {
    // The child's file actions write to descriptors 0 to 3. A pipe end that sat there could be
    // overwritten before it is used, which can happen when the test runs with a standard
    // descriptor closed.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

}  // namespace

RuntimeProcess::RuntimeProcess(RuntimeOptions options) : options_(std::move(options)) {}

RuntimeProcess::~RuntimeProcess() {
    // The kill comes before the join: the reader returns only when the pipe has no writer left, so
    // joining while the runtime lives would block.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        Reap(true);
    }
    if (reader_.joinable()) reader_.join();
    if (ackFd_ >= 0) close(ackFd_);
    if (readyEvent_ != nullptr) pal::EventClose(readyEvent_);
    if (exitEvent_ != nullptr) pal::EventClose(exitEvent_);
}

std::string RuntimeProcess::ProgramPath() {
    std::string path = std::string(VELMORA_BIN_DIR) + "/" + kProgramName;
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool RuntimeProcess::Prepare() {
    const std::string program = ProgramPath();
    if (program.empty()) {
        error_ = "the runtime program is not built";
        return false;
    }
    // A link or copy, never a symbolic link: the program directory must be the run directory.
    const std::string target = dir_.file(kProgramName);
    // A hard link fails across file systems, for example, and then the program is copied.
    if (link(program.c_str(), target.c_str()) != 0) {
        std::error_code ec;
        std::filesystem::copy_file(program, target, ec);
        if (ec) {
            error_ = "cannot copy the program: " + ec.message();
            return false;
        }
        std::filesystem::permissions(target, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
    for (const std::string& module : options_.modules) {
        const std::string source = std::string(VELMORA_BIN_DIR) + "/" + module;
        if (symlink(source.c_str(), dir_.file(module).c_str()) != 0) {
            error_ = "cannot link module " + module;
            return false;
        }
    }

    // A missing file reads as empty text, and the configuration then consists of just the settings
    // made below.
    std::string config = ReadFile(std::string(VELMORA_BIN_DIR) + "/" + kConfigName);
    // Ports of this run only, so that runs do not meet on the machine's ports.
    const RuntimeOptions::Setting ports[] = {
        {"CmpBlkDrvTcp", "ListenPort", std::to_string(FreePort())},
        {"CmpGwCommDrvTcp", "ListenPort", std::to_string(FreePort())},
        {"CmpWebServer", "WebServerPortNr", std::to_string(FreePort())},
        {"CmpWebServer", "WebServerSecurePortNr", std::to_string(FreePort())},
    };
    for (const auto& s : ports) config = SetInConfig(config, s.section, s.key, s.value);
    // Applied after the ports, so a test's own setting replaces the port chosen above.
    for (const auto& s : options_.settings) config = SetInConfig(config, s.section, s.key, s.value);
    config_ = config;
    dir_.write(options_.configName, config_);
    return true;
}

bool RuntimeProcess::Spawn() {
    int out[2];
    int ack[2];
    if (pipe(out) != 0) return false;
    if (pipe(ack) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    for (int* fd : {&out[0], &out[1], &ack[0], &ack[1]}) *fd = HighFd(*fd);
    // Lets Acknowledgement read at any moment: with nothing in the pipe the read fails at once and
    // does not block.
    fcntl(ack[0], F_SETFL, O_NONBLOCK);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // The inherited display is dropped, so the runtime sees one only if options_.env names it.
        // The old acknowledgement entry goes because a new one is added below.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("VELMORA_STARTUP_ACK_FD=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("VELMORA_STARTUP_ACK_FD=" + std::to_string(kAckFdInChild));
    for (const auto& [name, value] : options_.env) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must be complete before this loop and unchanged
    // until the spawn. The same holds for argv and args.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string program = dir_.file(kProgramName);
    std::vector<std::string> args{program};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With an output file the child keeps no writing end of the pipe, so the reader meets the end
    // early, Output stays empty and WaitForOutput returns false.
    const std::string outputFile = options_.outputFile.empty() ? std::string() : dir_.file(options_.outputFile);
    if (outputFile.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // The actions run in the order added: descriptor 1 is in place by now, so errors go wherever
    // the output goes.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, ack[1], kAckFdInChild);
    const std::string& workingDirectory = options_.workingDirectory.empty() ? dir_.path() : options_.workingDirectory;
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    // The runtime gets the default signal actions, whatever the test process has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals both survive an exec. Without the empty mask and the defaults, a
    // SIGTERM sent by Signal might never reach the runtime.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signo);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child takes the umask it is spawned with: set for the spawn alone.
    const mode_t testUmask = options_.umask.has_value() ? umask(*options_.umask) : 0;
    int rc = 0;
    {
        // A child inherits the processors of the thread that spawns it, so the spawn must lie
        // inside this block.
        RuntimeProcessorScope processor;
        rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
        if (rc == 0) processor.Spawned(pid_);
    }
    if (options_.umask.has_value()) umask(testUmask);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The writing ends must be closed here: while this process held one, the reader would never
    // see the end of the output.
    close(out[1]);
    close(ack[1]);
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified; -1 keeps the other methods from taking it for
        // a process. The error is in rc, since posix_spawn returns it and need not set errno.
        pid_ = -1;
        close(out[0]);
        close(ack[0]);
        error_ = std::string("cannot start the runtime: ") + strerror(rc);
        return false;
    }
    ackFd_ = ack[0];
    // The reading end now belongs to the reader thread, which closes it when the output ends.
    reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
    return true;
}

bool RuntimeProcess::Start() {
    if (pid_ > 0) {
        error_ = "started already";
        return false;
    }
    if (!Prepare()) return false;
    readyEvent_ = pal::EventOpen(u"PLCZQ_READY_EVENT", nullptr);
    exitEvent_ = pal::EventOpen(u"PLCZQ_EXIT_EVENT", nullptr);
    if (readyEvent_ == nullptr || exitEvent_ == nullptr) {
        error_ = "cannot open the named events";
        return false;
    }
    // A signal left pending by an earlier run is not this run's.
    pal::EventWait(readyEvent_, 0);
    pal::EventWait(exitEvent_, 0);
    return Spawn();
}

bool RuntimeProcess::Restart() {
    // Prepare is not run again: the program, the configuration with its ports and the files left
    // by the last run stay as they are.
    if (pid_ <= 0 || !Reap(false)) {
        error_ = "the runtime has not ended";
        return false;
    }
    // Joined before the output is cleared, so that no late text of the last run lands in the new
    // run's buffer.
    if (reader_.joinable()) reader_.join();
    if (ackFd_ >= 0) close(ackFd_);
    ackFd_ = -1;
    ack_.clear();
    pid_ = -1;
    status_.reset();
    {
        std::lock_guard<std::mutex> guard(lock_);
        output_.clear();
        outputClosed_ = false;
    }
    pal::EventWait(readyEvent_, 0);
    pal::EventWait(exitEvent_, 0);
    return Spawn();
}

void RuntimeProcess::ReadOutput(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        // A signal that interrupts the read is no end of the output; other errors are taken as
        // one.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard<std::mutex> guard(lock_);
        output_.append(buffer, static_cast<size_t>(got));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> guard(lock_);
    outputClosed_ = true;
    changed_.notify_all();
}

bool RuntimeProcess::Reap(bool block) {
    if (pid_ <= 0) return false;
    // A process can be waited for only once, so the status is kept and later calls answer from it.
    if (status_) return true;
    int status = 0;
    pid_t got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got != pid_) return false;
    // An exit code is kept as it is, and a signal counts from 128 as in a shell: exit 3 gives 3,
    // SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool RuntimeProcess::Running() { return pid_ > 0 && !Reap(false); }

bool RuntimeProcess::WaitReady(uint32_t timeoutMs) {
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    while (pal::ClockNs() < deadline) {
        // Waits in steps of 50 ms so that a runtime that dies while starting ends the wait soon
        // and not at the deadline.
        if (pal::EventWait(readyEvent_, 50) == pal::WaitStatus::Ok) return true;
        if (!Running()) return false;
    }
    return false;
}

bool RuntimeProcess::WaitExitEvent(uint32_t timeoutMs) {
    return exitEvent_ != nullptr && pal::EventWait(exitEvent_, timeoutMs) == pal::WaitStatus::Ok;
}

bool RuntimeProcess::WaitForOutput(const std::string& text, uint32_t timeoutMs) {
    constexpr uint32_t kLeastGuardMs = 60000;
    // Shorter times are raised to a minute: 5000 becomes 60000. A test cannot use this call to
    // show quickly that a text stays away while the runtime runs.
    timeoutMs = std::max(timeoutMs, kLeastGuardMs);
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    // Searches everything since the spawn, so text printed before the call counts too. The search
    // comes before the check for closed output, so the last words of an ended runtime are still
    // found.
    while (output_.find(text) == std::string::npos) {
        if (outputClosed_ || pal::ClockNs() >= deadline) return false;
        changed_.wait_for(guard, std::chrono::milliseconds(20));
    }
    return true;
}

std::string RuntimeProcess::Output() {
    std::lock_guard<std::mutex> guard(lock_);
    return output_;
}

std::string RuntimeProcess::Acknowledgement() {
    if (ackFd_ >= 0) {
        char buffer[64];
        for (;;) {
            ssize_t got = read(ackFd_, buffer, sizeof(buffer));
            // Ends both when nothing more has arrived yet and when the writing end is closed. What
            // came earlier stays in ack_, so each call returns the whole acknowledgement so far.
            if (got <= 0) break;
            ack_.append(buffer, static_cast<size_t>(got));
        }
    }
    return ack_;
}

// Once the process is reaped its pid may be given to another one, so nothing is sent after status_
// is set.
bool RuntimeProcess::Signal(int signo) { return pid_ > 0 && !status_ && kill(pid_, signo) == 0; }

std::optional<int> RuntimeProcess::WaitExit(uint32_t timeoutMs) {
    const uint64_t deadline = pal::ClockNs() + timeoutMs * 1000000ull;
    while (!Reap(false)) {
        // Reap is also false when there is no process, and waiting for one would only use up the
        // time.
        if (pid_ <= 0) return std::nullopt;
        if (pal::ClockNs() >= deadline) {
            std::cerr << "The runtime (pid " << pid_ << ") did not exit within " << timeoutMs
                      << " ms; its threads:\n"
                      << ThreadStacks(pid_) << std::endl;
            // The runtime is left running after a timeout; the caller may signal it, or the
            // destructor kills it.
            return std::nullopt;
        }
        pal::SleepMs(10);
    }
    // Everything the runtime wrote is in once its output is closed; a reader thread that a loaded
    // machine holds back still gets there, so the minute only guards against a pipe that a child
    // of the runtime keeps open.
    std::unique_lock<std::mutex> guard(lock_);
    // Output that stays open only adds a message; the exit status is returned all the same.
    if (!changed_.wait_for(guard, std::chrono::minutes(1), [this] { return outputClosed_; }))
        std::cerr << "The runtime's output was still open a minute after it exited" << std::endl;
    return status_;
}

}  // namespace velmora::test
