#include "PalProcess.h"
#include "PalThread.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pal {
namespace {

bool IsExecutableFile(const std::string& path, int* pError) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *pError = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
        *pError = EACCES;
        return false;
    }
    return true;
}

std::vector<char*> ArgPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

uint32_t StatusToExitCode(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

pid_t WaitPid(pid_t pid, int* pStatus, int options) {
    pid_t r;
    do {
        r = waitpid(pid, pStatus, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

void* ReaperMain(void* pArg) {
    pthread_setname_np(pthread_self(), "ChildReaper");
    int status = 0;
    WaitPid(static_cast<pid_t>(reinterpret_cast<intptr_t>(pArg)), &status, 0);
    return nullptr;
}

// One small detached thread per child that nobody waits for: it blocks in waitpid until the
// child ends. All signals are blocked in it so that the runtime's own signal handling
// (SIGTERM, SIGINT) keeps running on the threads that expect it.
void ReapInBackground(pid_t pid) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ReaperMain, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Without a thread the child can only be collected if it has already ended.
        int status = 0;
        WaitPid(pid, &status, WNOHANG);
    }
}

// posix_spawn with a clean signal state (nothing blocked, every disposition default: an
// ignored SIGPIPE of the runtime would otherwise be inherited through exec) and only the
// standard descriptors passed on.
int SpawnDirect(const std::string& path, const std::vector<std::string>& argv, pid_t* pPid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args = ArgPointers(argv);
    const int rc = posix_spawn(pPid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// The suspended start: a forked child that prepares the same clean state, stops itself and
// runs the program only once it is continued. Everything the child touches is prepared
// before fork; between fork and exec it calls only async-signal-safe functions.
int SpawnStopped(const std::string& path, const std::vector<std::string>& argv, pid_t* pPid) {
    std::vector<char*> args = ArgPointers(argv);
    const char* file = path.c_str();
    char** env = environ;
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = -1;
    {
        // The C library holds every allocator arena, its stream list and its fork handlers' lock
        // across fork and gives them back only as fork returns: a thread ended by force in
        // between would leave them taken, and every later allocation of the process would wait
        // for ever. (The mask is given back in the child too, which then clears it.)
        QuietSignals quiet;
        pid = fork();
    }
    if (pid < 0) return errno;
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (close_range(3, ~0u, 0) != 0) {
            for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
        }
        kill(getpid(), SIGSTOP);
        execve(file, args.data(), env);
        _exit(127);
    }
    int status = 0;
    if (WaitPid(pid, &status, WUNTRACED) < 0) {
        const int error = errno;
        kill(pid, SIGKILL);
        WaitPid(pid, &status, 0);
        return error;
    }
    if (!WIFSTOPPED(status)) return ECHILD;  // ended before it stopped; already reaped
    *pPid = pid;
    return 0;
}

}  // namespace

std::string ResolveProgram(const std::string& program, int* pError) {
    int error = ENOENT;
    if (!program.empty()) {
        if (program.find('/') != std::string::npos) {
            if (IsExecutableFile(program, &error)) return program;
        } else {
            const char* envPath = getenv("PATH");
            const std::string searchPath = envPath != nullptr ? envPath : "/bin:/usr/bin";
            size_t start = 0;
            while (start <= searchPath.size()) {
                size_t end = searchPath.find(':', start);
                if (end == std::string::npos) end = searchPath.size();
                // An empty entry is the working directory.
                std::string candidate = end > start ? searchPath.substr(start, end - start) : std::string(".");
                candidate += '/';
                candidate += program;
                int candidateError = ENOENT;
                if (IsExecutableFile(candidate, &candidateError)) return candidate;
                // A file that exists but cannot run is a better answer than "not found".
                if (candidateError == EACCES) error = EACCES;
                start = end + 1;
            }
        }
    }
    if (pError != nullptr) *pError = error;
    return std::string();
}

int ChildProcess::Spawn(const std::vector<std::string>& argv, bool suspended, std::unique_ptr<ChildProcess>* pChild) {
    if (argv.empty() || pChild == nullptr) return EINVAL;
    int error = 0;
    const std::string path = ResolveProgram(argv[0], &error);
    if (path.empty()) return error;
    pid_t pid = -1;
    error = suspended ? SpawnStopped(path, argv, &pid) : SpawnDirect(path, argv, &pid);
    if (error != 0) return error;
    pChild->reset(new ChildProcess(pid));
    return 0;
}

ChildProcess::~ChildProcess() {
    std::lock_guard<CountedLock<std::mutex>> guard(lock_);
    if (!Reap(false)) ReapInBackground(pid_);
}

bool ChildProcess::Reap(bool block) {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = WaitPid(pid_, &status, block ? 0 : WNOHANG);
    if (r == 0) return false;
    reaped_ = true;
    // ECHILD: the child was collected elsewhere (SIGCHLD ignored by the process); it has
    // ended, its status is lost.
    exitCode_ = r > 0 ? StatusToExitCode(status) : 0;
    return true;
}

int ChildProcess::ExitCode(uint32_t* pCode) {
    if (pCode == nullptr) return EINVAL;
    std::lock_guard<CountedLock<std::mutex>> guard(lock_);
    *pCode = Reap(false) ? exitCode_ : kProcessStillActive;
    return 0;
}

int ChildProcess::Resume() {
    std::lock_guard<CountedLock<std::mutex>> guard(lock_);
    if (Reap(false)) return 0;
    return kill(pid_, SIGCONT) == 0 ? 0 : errno;
}

int ChildProcess::Terminate() {
    std::lock_guard<CountedLock<std::mutex>> guard(lock_);
    if (Reap(false)) return 0;
    if (kill(pid_, SIGKILL) != 0) return errno;
    Reap(true);
    return 0;
}

int SpawnDetached(const std::vector<std::string>& argv, pid_t* pPid) {
    if (argv.empty()) return EINVAL;
    int error = 0;
    const std::string path = ResolveProgram(argv[0], &error);
    if (path.empty()) return error;
    pid_t pid = -1;
    error = SpawnDirect(path, argv, &pid);
    if (error != 0) return error;
    ReapInBackground(pid);
    if (pPid != nullptr) *pPid = pid;
    return 0;
}

}  // namespace pal
