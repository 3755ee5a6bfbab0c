// The user database in the runtime program: the default database and its warning without a
// file, a file edited by hand with a plain-text password that the start turns into a digest and
// whose user then logs in, and database files that only the runtime's user may read.
#include "E2ERuntime.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using velmora::test::DeviceLoginResult;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;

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

// A user added by hand as the README shows, with a password that holds the characters the file
// uses for comments and fields; the files are closed to other users from the first start on,
// also when they were open before, and stay so after a change of the user management, under a
// umask that would let everyone in.
TEST(UserDatabaseE2E, AUserAddedByHandLogsInAndTheFilesAreTheRuntimeUsersAlone) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    options.umask = 0;
    RuntimeProcess runtime(options);
    const std::string users = runtime.File(".UserMgmtDB.csv");
    const std::string rights = runtime.File(".UserMgmtRightsDB.csv");
    {
        std::ofstream out(users, std::ios::binary);
        out << "<user name=\"maintainer\" passwordstring=\"Vc#Maint;1,x\"/>\n"
               "<group name=\"Everyone\" property=0x4e/>,<user name=\"maintainer\"/>\n"
               "<group name=\"Administrator\" property=0x8f/>,<user name=\"maintainer\"/>\n";
        std::ofstream(rights, std::ios::binary) << "<object name=\"Device\"/>\n";
    }
    chmod(users.c_str(), 0644);
    chmod(rights.c_str(), 0644);
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0777u;
    };
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    EXPECT_EQ(mode(users), 0600u) << "written again at start for its plain-text password";

    OnlineClient online;
    ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
    ServiceClient client(online);
    ASSERT_EQ(DeviceLoginResult(client.Login("maintainer", "Vc#Maint;1,x")), 0) << runtime.Output();
    // A change of the rights through the user management writes the rights file.
    const ServiceReply written = client.Call(
        12, 4,
        TagBuilder()
            .Begin(0x83)
            .Text(0x03, "Device")
            .U32(0x0A, 1)
            .U32(0x0B, 0xFFFFFFFFu)
            .Begin(0x82)
            .Text(0x03, "Administrator")
            .U32(0x08, 0xFFFFFFFFu)
            .U32(0x09, 0)
            .End()
            .End()
            .Build());
    ASSERT_TRUE(written.received);
    EXPECT_EQ(written.Find(0xFF7F), nullptr) << runtime.Output();
    EXPECT_EQ(mode(rights), 0600u);
    EXPECT_EQ(online.Close(), ERR_OK);
    Stop(runtime);
    EXPECT_EQ(mode(users), 0600u);
    EXPECT_EQ(mode(rights), 0600u);
    EXPECT_EQ(Read(users).find("Vc#"), std::string::npos);
}

// A user database edited by hand with an empty line after its first user (an easy slip): the
// start reads it up to the line and keeps a copy of it as ".damaged". Neither the orderly stop nor
// a start that found a password in the clear (killed right after it) writes the part read before
// the damage over the file, and the rights file keeps the entries of the groups behind it. Once
// the line is taken out, the user behind it logs in.
TEST(UserDatabaseE2E, ADamagedUserFileIsKeptWholeThroughAStopAndThroughAKillAfterAStart) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    // MD5 of "Chosen by hand!" in upper-case hexadecimal digits.
    const std::string digest = "password=\"0ABE17A77DA0DBE8B4D26FE48EAB921E\"";
    const struct {
        const char* what;
        std::string adminPassword;  // the part read before the damage
        int signo;
    } cases[] = {
        {"stopped in order", digest, SIGTERM},
        {"killed after a start with a password in the clear", "passwordstring=\"Chosen by hand!\"", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
        RuntimeProcess runtime(options);
        const std::string users = runtime.File(".UserMgmtDB.csv");
        const std::string rights = runtime.File(".UserMgmtRightsDB.csv");
        const std::string before = "<user name=\"admin\" " + c.adminPassword + " property=0x0fffff7f/>\r\n";
        const std::string behind =
            "<user name=\"engineer\" " + digest + " property=0x0fffff7f/>\r\n"
            "<group name=\"Everyone\" property=0x4e/>,<user name=\"admin\"/>,<user name=\"engineer\"/>\r\n"
            "<group name=\"Administrator\" property=0x8f/>,<user name=\"admin\"/>\r\n"
            "<group name=\"Service\" property=0x0fffff7f/>,<user name=\"engineer\"/>\r\n";
        const std::string damaged = before + "\r\n" + behind;
        const std::string serviceEntry = "<group name=\"Service\" rights=0x00000009 deniedrights=0xfffffff6/>";
        std::ofstream(users, std::ios::binary) << damaged;
        std::ofstream(rights, std::ios::binary) << "<object name=\"Device\"/>," << serviceEntry << "\r\n";

        ASSERT_TRUE(runtime.Start()) << runtime.Error();
        ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
        ASSERT_TRUE(runtime.WaitForOutput("<file>.UserMgmtDB.csv</file> is damaged", kStartMs)) << runtime.Output();
        runtime.Signal(c.signo);
        const auto status = runtime.WaitExit(kStartMs);
        ASSERT_TRUE(status.has_value()) << runtime.Output();
        EXPECT_EQ(*status, c.signo == SIGKILL ? 128 + SIGKILL : 0) << runtime.Output();

        EXPECT_EQ(Read(users), damaged) << "the file as it was";
        EXPECT_EQ(Read(users + ".damaged"), damaged);
        EXPECT_NE(Read(rights).find(serviceEntry), std::string::npos) << Read(rights);

        // The empty line taken out by hand: everything behind it is there again.
        std::ofstream(users, std::ios::binary | std::ios::trunc) << before + behind;
        ASSERT_TRUE(runtime.Restart()) << runtime.Error();
        ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
        OnlineClient online;
        ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
        ServiceClient client(online);
        EXPECT_EQ(DeviceLoginResult(client.Login("engineer", "Chosen by hand!")), 0) << runtime.Output();
        EXPECT_EQ(online.Close(), ERR_OK);
        Stop(runtime);
        EXPECT_NE(Read(users).find("<group name=\"Service\""), std::string::npos) << Read(users);
        EXPECT_NE(Read(rights).find(serviceEntry), std::string::npos) << Read(rights);
    }
}

// A user whose name is one character longer than the database takes (a slip in a hand edit): the
// start reads past it and keeps the file as ".damaged"; the orderly stop writes nothing over the
// file, so the user and the membership that names it are there to be put right.
TEST(UserDatabaseE2E, AUserTheDatabaseRefusedStaysInTheFileThroughAStop) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    RuntimeProcess runtime;
    const std::string users = runtime.File(".UserMgmtDB.csv");
    const std::string longName(65, 'e');
    const std::string text =
        "<user name=\"admin\" password=\"0ABE17A77DA0DBE8B4D26FE48EAB921E\" property=0x0fffff7f/>\r\n"
        "<user name=\"" + longName + "\" password=\"0ABE17A77DA0DBE8B4D26FE48EAB921E\" property=0x0fffff7f/>\r\n"
        "<group name=\"Administrator\" property=0x8f/>,<user name=\"admin\"/>,<user name=\"" + longName + "\"/>\r\n";
    std::ofstream(users, std::ios::binary) << text;
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("<file>.UserMgmtDB.csv</file>: 2 entries refused", kStartMs)) << runtime.Output();
    Stop(runtime);
    EXPECT_EQ(Read(users), text) << "the file as it was";
    EXPECT_EQ(Read(users + ".damaged"), text);
}
