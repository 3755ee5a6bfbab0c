// SIGTERM and SIGINT: the handler only writes the signal number into a pipe (all it may do in
// a signal context); a watcher thread turns it into an exit request.
#include "Shell.h"

#include "PalThread.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velmora::shell {
namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT};
// Written by Stop: not a signal number.
constexpr unsigned char kStopByte = 0;

std::atomic<int> s_writeFd{-1};

void OnExitSignal(int signo) {
    const int savedErrno = errno;
    const int fd = s_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signo);
        ssize_t written = write(fd, &byte, 1);
        (void)written;  // a full pipe already holds an exit request
    }
    errno = savedErrno;
}

}  // namespace

bool ExitSignals::Start(std::function<void(int)> onSignal) {
    if (thread_ != nullptr) return false;
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    onSignal_ = std::move(onSignal);
    s_writeFd.store(pipe_[1]);

    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnExitSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kExitSignals) sigaction(signo, &action, nullptr);

    thread_ = std::make_unique<std::thread>([this] { Watch(); });
    return true;
}

void ExitSignals::Stop() {
    if (thread_ == nullptr) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo : kExitSignals) sigaction(signo, &action, nullptr);
    s_writeFd.store(-1);

    const unsigned char stop = kStopByte;
    ssize_t written = write(pipe_[1], &stop, 1);
    (void)written;
    thread_->join();
    thread_.reset();
    close(pipe_[0]);
    close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
}

void ExitSignals::Watch() {
    pal::ThreadSetCurrentName("ExitSignals");
    for (;;) {
        pollfd p{pipe_[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char bytes[16];
        ssize_t got = read(pipe_[0], bytes, sizeof(bytes));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == kStopByte) return;
            if (onSignal_) onSignal_(bytes[i]);
        }
    }
}

}  // namespace velmora::shell
