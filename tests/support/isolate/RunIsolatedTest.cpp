// The launcher of the tests, run as a process: what a test started through it gets.
#include "HttpClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>

namespace {

using velmora::test::CommandResult;
using velmora::test::RunCommand;

std::string Isolation() {
    const CommandResult r = RunCommand({RUN_ISOLATED, "printenv", "VELMORA_ISOLATION"});
    return r.status == 0 ? r.output : "";
}

// Holds the runtime's default TCP port and a fixed shared-memory name, then waits (60 s at the
// most) until its sibling holds them too; prints what isolation it got.
constexpr const char* kHoldBoth = R"(
import os, socket, sys, time
rendezvous, me = sys.argv[1], sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 11740))
s.listen()
os.close(os.open("/dev/shm/velmora.isolation-probe", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
open(os.path.join(rendezvous, me), "w").close()
deadline = time.monotonic() + 60
while len(os.listdir(rendezvous)) < 2:
    if time.monotonic() > deadline:
        sys.exit("the sibling never came")
    time.sleep(0.01)
print(os.environ["VELMORA_ISOLATION"])
)";

TEST(RunIsolated, TwoTestsAtOnceHoldTheSamePortAndSharedMemoryName) {
    if (Isolation() == "names\n") GTEST_SKIP() << "no namespaces can be made here";
    velmora::test::TestDir rendezvous;
    CommandResult results[2];
    std::thread first([&] { results[0] = RunCommand({RUN_ISOLATED, "python3", "-c", kHoldBoth, rendezvous.path(), "a"}, 90000); });
    results[1] = RunCommand({RUN_ISOLATED, "python3", "-c", kHoldBoth, rendezvous.path(), "b"}, 90000);
    first.join();
    for (const CommandResult& r : results) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(r.output == "namespaces\n" || r.output == "user-namespaces\n") << r.output;
    }
}

TEST(RunIsolated, ATestStartsWithAnEmptySharedMemoryAndOnlyTheLoopbackUp) {
    if (Isolation() == "names\n") GTEST_SKIP() << "no namespaces can be made here";
    EXPECT_EQ(RunCommand({RUN_ISOLATED, "ls", "-A", "/dev/shm"}).output, "");
    // Interfaces of the reader's network, one line each after two lines of headings.
    const CommandResult devices = RunCommand({RUN_ISOLATED, "tail", "-n", "+3", "/proc/self/net/dev"});
    EXPECT_EQ(devices.output.find("lo:"), devices.output.find_first_not_of(' ')) << devices.output;
    EXPECT_EQ(devices.output.find('\n'), devices.output.size() - 1) << devices.output;
    const CommandResult ping = RunCommand({RUN_ISOLATED, "python3", "-c",
                                           "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen();"
                                           "socket.create_connection(s.getsockname(), 5); print('reached')"});
    EXPECT_EQ(ping.output, "reached\n");
}

TEST(RunIsolated, WithoutNamespacesATestGetsNamesOfItsOwnAndItsLock) {
    const std::string lock = "isolation-" + std::to_string(getpid());
    const CommandResult r = RunCommand({"env", "VELMORA_ISOLATION=names", RUN_ISOLATED, "--lock", lock, "sh", "-c",
                                        "echo $VELMORA_ISOLATION $VELMORA_SHM_SCOPE;"
                                        "flock -n /tmp/velmora-test-" + lock + ".lock true || echo held"});
    unlink(("/tmp/velmora-test-" + lock + ".lock").c_str());
    EXPECT_EQ(r.status, 0) << r.output;
    // The scope is the test's own: its process id, which the test keeps over the exec.
    EXPECT_TRUE(r.output.rfind("names t", 0) == 0) << r.output;
    EXPECT_NE(r.output.find("\nheld\n"), std::string::npos) << r.output;
}

TEST(RunIsolated, AProgramThatCannotRunIsReportedAndFails) {
    const CommandResult r = RunCommand({RUN_ISOLATED, "/nonexistent/program"});
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.output.find("cannot run /nonexistent/program"), std::string::npos) << r.output;
    EXPECT_EQ(RunCommand({RUN_ISOLATED}).status, 125);
}

}  // namespace
