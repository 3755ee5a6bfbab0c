// python3-can's slcan interface as the outside peer of the serial-line CAN driver, for tests:
// two linked pseudo-terminals (socat), the driver's device on one and tests/slcan_peer.py on the
// other, which echoes a number of frames and logs each (or another script). Header-only;
// SLCAN_PEER_SCRIPT names the echoing script.
#pragma once

#include "QrvTestSupport.h"
#include "TestDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace slcanpeer {

inline bool PythonCanMissing() {
    return access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0 ||
           system("/usr/bin/python3 -c 'import can' 2>/dev/null") != 0;
}

// A child process this test started; killed by its pid at the end.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& output) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // socat may stay in its own shutdown on a loaded machine: a minute, then for good.
        for (int i = 0; i < 6000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool Started() const { return pid_ > 0; }
    bool Exited(int* pStatus) {
        if (pid_ <= 0) return true;
        if (waitpid(pid_, pStatus, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

private:
    pid_t pid_ = -1;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// How long the peer may take for a step: python3 with python-can starts slowly on a busy machine.
inline constexpr int kPeerWaitMs = 60000;

// Two linked pseudo-terminals (socat): the driver on one, python3-can's slcan peer on the other,
// which echoes count frames.
class PeerLink {
public:
    explicit PeerLink(size_t count) : PeerLink(SLCAN_PEER_SCRIPT, {std::to_string(count)}) {}
    // Another script on the peer's side: python3 <script> <device> <arguments...>.
    PeerLink(const std::string& script, const std::vector<std::string>& arguments)
        : a_(dir_.path() + "/can-a"),
          b_(dir_.path() + "/can-b"),
          out_(dir_.path() + "/peer.out"),
          socat_({"/usr/bin/socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_}, dir_.path() + "/socat.out") {
        if (!socat_.Started() || !qrvtest::Eventually([&] { return Exists(a_) && Exists(b_); }, kPeerWaitMs)) return;
        std::vector<std::string> argv{"/usr/bin/python3", script, b_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        peer_ = std::make_unique<Child>(argv, out_);
        ready_ = peer_->Started() && qrvtest::Eventually([&] { return Output().rfind("ready", 0) == 0; }, kPeerWaitMs);
    }
    bool Ready() const { return ready_; }
    // Tells a peer that waits for it ("<its device>.go") that this side listens now.
    void Go() const { std::ofstream(b_ + ".go").put('\n'); }
    const std::string& DriverSide() const { return a_; }
    std::string Output() const { return ReadFile(out_); }
    std::string Errors() const { return ReadFile(out_ + ".err"); }
    bool PeerExited() {
        int status = 0;
        return qrvtest::Eventually([&] { return peer_->Exited(&status); }, kPeerWaitMs);
    }

private:
    velmora::test::TestDir dir_;
    std::string a_, b_, out_;
    Child socat_;
    std::unique_ptr<Child> peer_;
    bool ready_ = false;
};

}  // namespace slcanpeer
