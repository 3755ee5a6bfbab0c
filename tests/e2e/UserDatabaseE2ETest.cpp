// The user database in the runtime program: the default database and its warning without a
// file, and a file edited by hand with a plain-text password that the start turns into a digest.
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

using velmora::test::RuntimeProcess;

namespace {

constexpr uint32_t kStartMs = 30000;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Stop(RuntimeProcess& runtime) {
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

}  // namespace

TEST(UserDatabaseE2E, WithoutAFileTheDefaultDatabaseStandsAndTheOpenDeviceIsAnnounced) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    EXPECT_TRUE(runtime.WaitForOutput("<user>Anonymous</user> logs in without a password and has all rights", kStartMs))
        << runtime.Output();
    Stop(runtime);
    // The default database is never written by the database itself.
    std::ifstream file(runtime.File(".UserMgmtDB.csv"));
    EXPECT_FALSE(file.good());
}

TEST(UserDatabaseE2E, APlainTextPasswordInTheFileIsReplacedByItsDigestAtStart) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    RuntimeProcess runtime;
    {
        std::ofstream out(runtime.File(".UserMgmtDB.csv"), std::ios::binary);
        out << "<user name=\"admin\" passwordstring=\"Chosen by hand!\" property=0x0fffff7f/>\n"
               "<group name=\"Administrator\" property=0x8f/>,<user name=\"admin\"/>\n";
    }
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const std::string text = Read(runtime.File(".UserMgmtDB.csv"));
    EXPECT_EQ(text.find("Chosen by hand!"), std::string::npos) << text;
    // MD5 of "Chosen by hand!" in upper-case hexadecimal digits.
    EXPECT_NE(text.find("<user name=\"admin\" password=\"0ABE17A77DA0DBE8B4D26FE48EAB921E\""), std::string::npos)
        << text;
    EXPECT_EQ(runtime.Output().find("logs in without a password"), std::string::npos);
    Stop(runtime);
}
