// The user management of the runtime program, reached over TCP with the test's own client stack:
// a user database with a configured user, wrong passwords until the user is locked, the lock
// time running out, the user management read by the logged-in administrator, and the login of
// a closed channel ended; and the rights of an enforced user management, set online and kept
// with the default rights across a restart.
#include "OnlineClient.h"
#include "PlcShellClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

using velmora::test::Bytes;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::PlcShellClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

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
        options.modules = {"E2ELoginProbe.dll"};
        options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port_)},
                            // Long enough that the login right after the lock still finds it
                            // on a loaded machine.
                            {"CmpUserMgr", "SECURITY.User_LockTime", "5"},
                            {"ComponentManager", "Component.1", "E2ELoginProbe"}};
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
    EXPECT_TRUE(runtime_->WaitForOutput("ended: its channel", 60000)) << runtime_->Output();
}

// The open logins among the first user handles, as the probe module counts them.
std::string OpenLogins(ServiceClient& client) { return PlcShellClient(client).Page("e2e-logins", "1200").text; }

TEST_F(UserManagementE2E, ALoginAgainOnAChannelEndsTheOneBeforeAndTheCloseEndsTheLast) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient watch(online), client(channel);
    ASSERT_EQ(LoginResult(watch.Login("op", "s3cret")), 0) << runtime_->Output();
    // A thousand logins on the channel's own session.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(LoginResult(client.Login("op", "s3cret")), 0) << i;
    EXPECT_EQ(OpenLogins(watch), "open 2\r\n") << "the watcher's and the last one of the channel";

    EXPECT_EQ(online.CloseChannel(handle), ERR_OK);
    std::string open = OpenLogins(watch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open != "open 1\r\n" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = OpenLogins(watch);
    }
    EXPECT_EQ(open, "open 1\r\n") << "only the watcher's login is left";
}

// --- the rights of an enforced user management across a restart ----------------------------------

constexpr RTS_UI32 kAll = 0xFFFFFFFFu;
constexpr RTS_UI32 kTagResult = 0xFF7F;

std::string TextOf(const Tag& tag) {
    const char* text = reinterpret_cast<const char*>(tag.content.data());
    return std::string(text, strnlen(text, tag.content.size()));
}

// The granted and denied rights of each group at one object.
using Entries = std::map<std::string, std::pair<RTS_UI32, RTS_UI32>>;

// The entries that decide something: one that neither grants nor denies is as good as none (an
// object made from the rights file takes such entries for its parent's groups).
Entries Deciding(const Entries& entries) {
    Entries deciding;
    for (const auto& [group, rights] : entries) {
        if (rights != std::make_pair(0u, 0u)) deciding[group] = rights;
    }
    return deciding;
}
// Every access object of a rights listing by its full path.
using RightsTree = std::map<std::string, Entries>;

// The rights listing as a tree; *pRequest gets the same objects as a request that writes them
// back, with one group entry changed there.
RightsTree ReadRights(ServiceClient& client, Bytes* pRequest = nullptr, const std::string& path = "",
                      const std::string& group = "", std::pair<RTS_UI32, RTS_UI32> change = {}) {
    const ServiceReply reply = client.Call(12, 3);
    EXPECT_TRUE(reply.wellFormed);
    EXPECT_EQ(reply.Find(kTagResult), nullptr) << "the listing came whole";
    RightsTree tree;
    std::map<RTS_UI32, std::string> paths;
    TagBuilder request;
    for (const Tag& object : reply.tags) {
        const Tag* name = object.Find(0x03);
        const Tag* id = object.Find(0x0A);
        const Tag* parent = object.Find(0x0B);
        if (object.id != 0x83 || name == nullptr || id == nullptr || parent == nullptr) continue;
        const auto up = paths.find(parent->U32());
        std::string full = TextOf(*name);
        if (up != paths.end()) full = up->second + (up->second == "/" ? "" : up->second[0] == '/' ? "/" : ".") + full;
        paths[id->U32()] = full;
        request.Begin(0x83).Text(0x03, TextOf(*name)).U32(0x0A, id->U32()).U32(0x0B, parent->U32());
        Entries& entries = tree[full];
        for (const Tag& entry : object.children) {
            const Tag* groupName = entry.Find(0x03);
            if (entry.id != 0x82 || groupName == nullptr) continue;
            std::pair<RTS_UI32, RTS_UI32> rights{entry.Find(0x08)->U32(), entry.Find(0x09)->U32()};
            entries[TextOf(*groupName)] = rights;
            if (full == path && TextOf(*groupName) == group) rights = change;
            request.Begin(0x82).Text(0x03, TextOf(*groupName)).U32(0x08, rights.first).U32(0x09, rights.second).End();
        }
        request.End();
    }
    if (pRequest != nullptr) *pRequest = request.Build();
    return tree;
}

// The owners of "Device.Settings", "Device.PlcShell", "Device.Logger" and the certificate
// objects remove them in their exit hooks, some before the user manager stores the rights.
TEST(UserManagementRightsE2E, RightsSetOnlineAndTheDefaultRightsSurviveARestart) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpUserMgr", "SECURITY.UserMgmtEnforce", "YES"}};
    // With the system driver the runtime starts whole, every owner of an object included.
    options.modules = {"SysDrvZQCE.dll"};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();

    RightsTree written;
    {
        OnlineClient online;
        ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
        ServiceClient client(online);
        // The initial password opens only the change of it; the new one activates the user.
        ASSERT_EQ(LoginResult(client.Login("Administrator", "VcAdmin#Init1")), 63) << runtime.Output();
        const Bytes ownPassword =
            TagBuilder().Begin(0x81).Text(0x03, "Administrator").Text(0x05, "Adm1n-Chosen").End().Build();
        const ServiceReply changed = client.Call(12, 7, ownPassword);
        ASSERT_NE(changed.Find(kTagResult), nullptr);
        ASSERT_EQ(changed.Find(kTagResult)->U16(), 0);
        ASSERT_EQ(LoginResult(client.Login("Administrator", "Adm1n-Chosen")), 0);

        // "Service" may now view the settings as well as change them.
        Bytes request;
        const RightsTree before = ReadRights(client, &request, "Device.Settings", "Service", {0x3, 0});
        for (const char* path : {"Device.Settings", "Device.PlcShell", "Device.Logger", "Device.X509"}) {
            EXPECT_EQ(before.count(path), 1u) << path;
        }
        ASSERT_EQ(before.at("Device.Settings").at("Service"), std::make_pair(0x2u, 0u)) << "the default";
        const ServiceReply stored = client.Call(12, 4, request);
        ASSERT_TRUE(stored.received);
        EXPECT_EQ(stored.Find(kTagResult), nullptr) << runtime.Output();
        written = ReadRights(client);
        EXPECT_EQ(written.at("Device.Settings").at("Service"), std::make_pair(0x3u, 0u));
        online.Close();
    }
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    ASSERT_EQ(runtime.WaitExit(kStartMs), 0) << runtime.Output();

    ASSERT_TRUE(runtime.Restart()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    OnlineClient online;
    ASSERT_EQ(online.Connect(port), ERR_OK) << runtime.Output();
    ServiceClient client(online);
    ASSERT_EQ(LoginResult(client.Login("Administrator", "Adm1n-Chosen")), 0) << runtime.Output();
    const RightsTree after = ReadRights(client);
    EXPECT_EQ(after.at("Device.Settings").at("Service"), std::make_pair(0x3u, 0u));
    EXPECT_EQ(after.at("Device.Settings").at("Developer"), std::make_pair(kAll, 0u));
    EXPECT_EQ(after.at("Device.PlcShell").at("Developer"), std::make_pair(0u, kAll));
    // Every object with every entry, as the first run held them.
    for (const auto& [path, entries] : written) {
        ASSERT_EQ(after.count(path), 1u) << path;
        EXPECT_EQ(Deciding(after.at(path)), Deciding(entries)) << path;
    }
    online.Close();
    ASSERT_TRUE(runtime.Signal(SIGTERM));
    EXPECT_EQ(runtime.WaitExit(kStartMs), 0) << runtime.Output();
}

}  // namespace
