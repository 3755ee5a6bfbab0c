// The user management of the runtime program, reached over TCP with the test's own client stack:
// a user database with a configured user, wrong passwords until the user is locked, the lock
// time running out, the user management read by the logged-in administrator, and the login of
// a closed channel ended.
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr RTS_UI16 kErrFailed = 1;
constexpr RTS_UI16 kErrUserLocked = 61;

// The result of a login: tag 0x20 in the last 0x82 (the login reply, or the access-error block's).
int LoginResult(const ServiceReply& reply) {
    const Tag* answer = nullptr;
    for (const Tag& tag : reply.tags) {
        if (tag.id == 0x82) answer = &tag;
    }
    const Tag* result = answer != nullptr ? answer->Find(0x20) : nullptr;
    return result != nullptr ? result->U16() : -1;
}

bool HasAccessError(const ServiceReply& reply) { return reply.Find(0x23) != nullptr && reply.Find(0x83) != nullptr; }

class UserManagementE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        port_ = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeOptions options;
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)},
                            // Long enough that the login right after the lock still finds it
                            // on a loaded machine.
                            {"CmpUserMgr", "SECURITY.User_LockTime", "5"}};
        runtime_ = std::make_unique<RuntimeProcess>(options);
        // An operator's database: the plain-text password becomes its digest at start.
        std::ofstream out(runtime_->File(".UserMgmtDB.csv"), std::ios::binary);
        out << "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
               "<group name=\"Everyone\" property=0x4e/>,<user name=\"op\"/>\n"
               "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n";
        out.close();
        ASSERT_TRUE(runtime_->Start()) << runtime_->Error();
        ASSERT_TRUE(runtime_->WaitReady(kStartMs)) << runtime_->Output();
    }
    void TearDown() override {
        if (runtime_ == nullptr) return;
        runtime_->Signal(SIGTERM);
        const auto status = runtime_->WaitExit(kStartMs);
        EXPECT_TRUE(status.has_value() && *status == 0) << runtime_->Output();
    }

    uint16_t port_ = 0;
    std::unique_ptr<RuntimeProcess> runtime_;
};

TEST_F(UserManagementE2E, WrongPasswordsLockTheUserForTheLockTimeAndAClosedChannelEndsTheLogin) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);

    // Nobody gets in without the password, and there is no "Anonymous" in this database.
    ServiceReply reply = client.Login("", "");
    EXPECT_TRUE(HasAccessError(reply)) << runtime_->Output();
    reply = client.Login("op", "wrong");
    EXPECT_TRUE(HasAccessError(reply));
    EXPECT_EQ(LoginResult(reply), kErrFailed);
    EXPECT_EQ(LoginResult(client.Login("op", "wrong")), kErrFailed);
    reply = client.Login("op", "wrong");
    EXPECT_FALSE(HasAccessError(reply)) << "a locked user gets the result alone";
    EXPECT_EQ(LoginResult(reply), kErrUserLocked);
    // Locked: even the right password is refused until the lock time has run out.
    EXPECT_EQ(LoginResult(client.Login("op", "s3cret")), kErrUserLocked);
    EXPECT_EQ(client.session(), 0u);
    int result = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (result != 0 && std::chrono::steady_clock::now() < deadline) {
        result = LoginResult(client.Login("op", "s3cret"));
        if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(result, 0) << runtime_->Output();
    EXPECT_NE(client.session() & 0x80000000u, 0u);

    // The administrator reads the user management.
    reply = client.Call(12, 1);
    ASSERT_TRUE(reply.wellFormed);
    EXPECT_FALSE(HasAccessError(reply));
    ASSERT_NE(reply.Find(0x81), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Find(0x81)->Find(0x03)->content.data())), "op");

    EXPECT_EQ(online.Close(), ERR_OK);
    EXPECT_TRUE(runtime_->WaitForOutput("ended: its channel", 5000)) << runtime_->Output();
}

}  // namespace
