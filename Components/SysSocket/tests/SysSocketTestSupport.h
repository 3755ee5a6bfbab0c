// What the SysSocket tests share: the component entered with CM's real functions and known to
// CM (so that class 309 can be created by id), a configuration file per test, real peer
// programs (socat) with their output, and loopback helpers.
#pragma once

#include "SysSocketItf.h"
#include "SysSocketPrivate.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace socktest {

// CmpId of a second component known to CM, for component names in syslog lines.
inline constexpr RTS_UI32 kCmpAppId = 0x2A01;  // without the IEC bit 0x1000

// The node name the fake target component answers; empty: the import is missing.
void SetNodeName(const std::u16string& name);

// SysSocket's entry record after its entry and import functions ran (once per process).
ComponentEntryRecord& Component();
RTS_RESULT Hook(RTS_UI32 hook);

// A configuration file with the given [SysSocket] lines, made the settings database.
void UseConfiguration(const velmora::test::TestDir& dir, const std::string& sysSocketLines);

// A program started with an argument vector; its standard output is collected.
class Peer {
public:
    // Input, when given, is written to the program's standard input, which is then closed.
    explicit Peer(const std::vector<std::string>& argv, const std::string& input = "");
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return pid_ > 0; }
    // Output collected so far (reads what is available, waiting at most waitMs for more).
    std::string Output(int waitMs = 0);
    // Waits for the program's end; its exit status, or -1 when it did not end in time.
    int Wait(int timeoutMs = 20000);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string collected_;
};

// True once cond() holds; polls every few milliseconds up to timeoutMs.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 20000);

// 127.0.0.1:port (host order) as a socket address.
SysSockAddr Loopback(RTS_UI16 port);
// The local port of a socket, in host order.
RTS_UI16 LocalPort(SysSockHandle hSocket);
// A TCP socket listening on 127.0.0.1 with a port of the system's choice.
SysSockHandle Listener();
// A port on 127.0.0.1 that nothing listens on right now.
RTS_UI16 FreePort(int type);

int FdOf(SysSockHandle hSocket);

// Runs a program and returns its standard output ("" when it could not run).
std::string RunAndRead(const std::vector<std::string>& argv, int* pStatus = nullptr);

}  // namespace socktest
