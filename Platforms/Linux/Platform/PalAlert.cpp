/*
 * Lets a signal end a thread's wait early without losing one that arrives just before it. The
 * handler only sets a flag of its thread; the wait opens the signal through ppoll's mask and
 * afterwards reads and clears that flag.
 */
#include "PalAlert.h"

#include "PalThread.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace pal {
namespace {

// The initial-exec model gives the flag a fixed place in the thread's static storage, so the
// handler never triggers a lazy allocation.
thread_local __attribute__((tls_model("initial-exec"))) volatile sig_atomic_t t_alerted = 0;

void OnAlert(int) { t_alerted = 1; }

}  // namespace

void AlertInstall() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = OnAlert;
        action.sa_flags = 0;  // no restart: the interrupted wait is meant to return
        sigaction(ThreadAlertSignal(), &action, nullptr);
    });
}

void AlertBlockInCallingThread() {
    sigset_t alert;
    sigemptyset(&alert);
    sigaddset(&alert, ThreadAlertSignal());
    pthread_sigmask(SIG_BLOCK, &alert, nullptr);
}

int AlertablePoll(pollfd* fds, size_t count, const timespec* timeout, bool* pAlerted) {
    *pAlerted = false;
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, ThreadAlertSignal()) != 1) {
        return ppoll(fds, count, timeout, nullptr);
    }
    sigdelset(&mask, ThreadAlertSignal());
    const int rc = ppoll(fds, count, timeout, &mask);
    // EINTR alone may come from another signal; the flag tells the alert apart.
    if (rc < 0 && errno == EINTR && t_alerted != 0) {
        t_alerted = 0;
        *pAlerted = true;
    }
    return rc;
}

}  // namespace pal
