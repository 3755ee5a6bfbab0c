/*
 * Lets socket tests run against a SysSocket component that the real component manager has started,
 * and gives them child processes, ports and polling to work with. Component builds the runtime
 * once per process and keeps the component's entry points; Hook, SetNodeName and UseConfiguration
 * go through it, so each may be a test's first call. A fake component in the same table answers
 * the node name from a global that SetNodeName changes under a lock. Peer ties a spawned program
 * to two pipes, and RunAndRead uses it for a single run.
 */
#include "SysSocketTestSupport.h"

#include "CMItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "CmpFrame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace socktest {
namespace {

std::mutex g_nodeLock;
std::u16string g_nodeName = u"PLC1";
bool g_offerNodeName = true;

// The target component's signature: a 32-bit length and two unused words.
RTS_RESULT FakeNodeName(RTS_WCHAR* pwszName, RTS_I32* pnMaxLength, RTS_UI32, RTS_UI32) {
    std::lock_guard<std::mutex> guard(g_nodeLock);
    if (pnMaxLength == nullptr) return ERR_PARAMETER;
    // The length comes in as the buffer's size in characters and goes out as the size the full
    // name needs, even when the text was cut. With "PLC1" and a size of 3, n is min(4, 2) = 2: the
    // buffer gets "PL" and a terminator, and the length becomes 5.
    if (pwszName != nullptr && *pnMaxLength > 0) {
        const size_t n = std::min<size_t>(g_nodeName.size(), static_cast<size_t>(*pnMaxLength - 1));
        g_nodeName.copy(pwszName, n);
        pwszName[n] = 0;
    }
    *pnMaxLength = static_cast<RTS_I32>(g_nodeName.size() + 1);
    return ERR_OK;
}

// A second component, "CmpApp": it gives syslog lines a component name and stands in for the
// target component that offers the node name.
cmpframe::CmLink g_app;

RTS_RESULT AppExports() {
    static const ApiExportRow rows[] = {
        {reinterpret_cast<RTS_VOID_FCTPTR>(&FakeNodeName), "SysTargetGetNodeName", 0, 0},
        RTS_EXPORT_END,
    };
    return g_offerNodeName ? g_app.RegisterExports(nullptr, rows) : ERR_OK;
}
RTS_UI32 AppVersion() { return RTS_CMP_VERSION; }
RTS_RESULT CmpAppEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, g_app, {kCmpAppId, AppExports, AppVersion});
}

}  // namespace

void SetNodeName(const std::u16string& name) {
    {
        // The lock ends with this block because FakeNodeName takes the same non-recursive mutex;
        // an import that called it with the lock still held would block its own thread.
        std::lock_guard<std::mutex> guard(g_nodeLock);
        g_nodeName = name;
        g_offerNodeName = !name.empty();
    }
    Component().ImportFunctions();
}

ComponentEntryRecord& Component() {
    static ComponentEntryRecord record = [] {
        // A runtime started as far as CH_INIT, with SysSocket among its components: class 309 is
        // created by id through CM from here on.
        static const StaticComponentTable table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},
            {"SysSocket", SysSocket__Entry, 1},
            {"CmpApp", CmpAppEntry, 0},
            {nullptr, nullptr, 0},
        };
        CMInit3(nullptr, table, CM_INIT_NO_CONFIGURATION_REQUIRED | CM_INIT_CALLER_CALLS_INITEND);
        RTS_RESULT result = ERR_FAILED;
        auto* desc = static_cast<ComponentDescriptor*>(CMGetComponentByName("SysSocket", &result));
        // EXPECT rather than ASSERT: a failing ASSERT returns without a value, and this lambda has
        // to return a record.
        EXPECT_EQ(result, ERR_OK);
        ComponentEntryRecord r{};
        if (desc != nullptr && result == ERR_OK) {
            EXPECT_EQ(desc->State, CM_STATE_INITIALIZED);
            r.CmpId = desc->CmpId;
            r.ExportFunctions = desc->pfExportFunctions;
            r.ImportFunctions = desc->pfImportFunctions;
            r.GetVersion = desc->pfGetVersion;
            r.CreateInstance = desc->pfCreateInstance;
            r.DeleteInstance = desc->pfDeleteInstance;
            r.HookFunction = desc->pfHookFunction;
        }
        // CM's functions, for entering the component again.
        r.CMRegisterAPI = CMRegisterAPI;
        r.CMGetAPI = CMGetAPI;
        r.CMCallHook = CMCallHook;
        r.CMRegisterClass = CMRegisterClass;
        r.CMCreateInstance = CMCreateInstance;
        r.CMRegisterAPI2 = CMRegisterAPI2;
        r.CMGetAPI2 = CMGetAPI2;
        r.CMDeleteInstance2 = CMDeleteInstance2;
        // A peer that closes must never end the test process with SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        return r;
    }();
    return record;
}

RTS_RESULT Hook(RTS_UI32 hook) { return Component().HookFunction(hook, 0, 0); }

void UseConfiguration(const velmora::test::TestDir& dir, const std::string& sysSocketLines) {
    Component();
    // The store keeps the databases it opened until its end: start it afresh.
    cmpsettings::testing::CloseConfiguration();
    // ASSERT leaves only this function, so the calling test runs on after a failed open unless it
    // checks for a fatal failure itself.
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir, "VelmoraControl.cfg", "[SysSocket]\n" + sysSocketLines),
              ERR_OK);
}

Peer::Peer(const std::vector<std::string>& argv, const std::string& input) {
    int outPipe[2];
    int inPipe[2];
    // On an early return pid_ and out_ keep their -1, so started() is false and the destructor has
    // nothing to reap or close.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so of these pipes the child keeps only descriptors
    // 0 and 1. If it inherited the write end of inPipe, its own standard input would never reach
    // its end.
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // On failure posix_spawnp returns an error number and leaves the pid unspecified, hence the
    // reset. args[0] names the program, so argv must not be empty.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end, or read in Output would see no end of file
    // after the child is gone.
    close(outPipe[1]);
    close(inPipe[0]);
    out_ = outPipe[0];
    if (!input.empty() && pid_ > 0) {
        ssize_t ignored = write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    close(inPipe[1]);
}

Peer::~Peer() {
    // An ended child gives 0 to 255 here and Wait has reaped it. With -1 it is killed, and the
    // waitpid that follows keeps it from staying a zombie.
    if (pid_ > 0 && Wait(0) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

std::string Peer::Output(int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left shrinks with each turn, so waitMs bounds the whole call and not each read;
        // at 0 the loop just drains what is already there. When the output is closed, read returns
        // 0 and the loop ends before the deadline.
        if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) break;
        char buffer[4096];
        ssize_t got = read(out_, buffer, sizeof(buffer));
        if (got <= 0) break;
        collected_.append(buffer, static_cast<size_t>(got));
    }
    return collected_;
}

int Peer::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The system may reuse a reaped pid, so it is forgotten: started() turns false and a
            // second Wait returns -1. An end by a signal is reported as 128, whichever signal it
            // was.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline catches a condition that came true during the last sleep;
    // with a timeout of 0 it is the only check.
    return cond();
}

SysSockAddr Loopback(RTS_UI16 port) {
    SysSockAddr address{};
    address.sin_family = SOCKET_AF_INET;
    address.sin_port = htons(port);
    address.sin_addr = htonl(INADDR_LOOPBACK);
    return address;
}

RTS_UI16 LocalPort(SysSockHandle hSocket) {
    SysSockAddr address{};
    RTS_I32 length = sizeof(address);
    if (SysSockGetSockName(hSocket, &address, &length) != ERR_OK) return 0;
    return ntohs(address.sin_port);
}

SysSockHandle Listener() {
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    SysSockAddr address = Loopback(0);
    EXPECT_EQ(SysSockBind(h, &address, sizeof(address)), ERR_OK);
    EXPECT_EQ(SysSockListen(h, 4), ERR_OK);
    return h;
}

RTS_UI16 FreePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int FdOf(SysSockHandle hSocket) { return static_cast<int>(reinterpret_cast<intptr_t>(hSocket)); }

std::string RunAndRead(const std::vector<std::string>& argv, int* pStatus) {
    Peer peer(argv);
    std::string out;
    if (peer.started()) {
        // Output is read before waiting: a child that writes more than the pipe holds blocks until
        // someone reads, and would not end during a Wait.
        out = peer.Output(10000);  // up to the end of its output
        const int status = peer.Wait(10000);
        if (pStatus != nullptr) *pStatus = status;
    } else if (pStatus != nullptr) {
        *pStatus = -1;
    }
    return out;
}

}  // namespace socktest
