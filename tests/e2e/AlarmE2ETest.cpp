// The alarm service group of the runtime program over TCP: a module subscribed to the bridge's
// events answers the count, the list and services of its own, and is cut to what the reply holds;
// without a subscriber nobody answers; a reset to origin of the device deletes the alarm storage
// databases (made with sqlite3) below the configured directories and nothing else; and with the
// user management a session without the view right on "Device" gets the access-error block.
#include "E2ERuntime.h"
#include "FileTransferClient.h"
#include "OnlineClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using velmora::test::Bytes;
using velmora::test::E2ERuntimeTest;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

namespace fs = std::filesystem;

constexpr RTS_UI32 kAlarmGroup = 24;
constexpr RTS_UI16 kCount = 129, kList = 130;
// A channel whose replies leave the tag writer 1000 bytes: the service header and the 20 bytes
// every writer keeps come on top.
constexpr uint32_t kBufferFor1000 = 20 + 20 + 1000;

Bytes Range(RTS_UI16 first, RTS_UI16 count) {
    return {static_cast<RTS_UI8>(first), static_cast<RTS_UI8>(first >> 8), static_cast<RTS_UI8>(count),
            static_cast<RTS_UI8>(count >> 8)};
}

// The count reply's {result, count}.
std::pair<int, long> CountOf(const ServiceReply& reply) {
    const Tag* tag = reply.Find(1);
    if (tag == nullptr || tag->content.size() < 6) return {-1, -1};
    return {tag->U16(0), static_cast<long>(tag->U32(2))};
}

class AlarmE2E : public E2ERuntimeTest {
protected:
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("E2EAlarmSubscriber.dll");
        options.settings.push_back({"ComponentManager", "Component.1", "E2EAlarmSubscriber"});
    }
};

TEST_F(AlarmE2E, TheSubscriberAnswersOverTheNetworkAndIsCutToWhatTheReplyHolds) {
    ASSERT_TRUE(runtime_->WaitForOutput("E2EAlarmSubscriber: 3 events subscribed", kStartMs)) << runtime_->Output();
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_, kBufferFor1000), ERR_OK) << runtime_->Output();
    ASSERT_EQ(online.bufferSize(), kBufferFor1000);
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);

    EXPECT_EQ(CountOf(client.Call(kAlarmGroup, kCount)), std::make_pair(0, 5L));

    // 100 alarms asked for in 1000 bytes: room for 13, result 2; the 99 the subscriber claims are 13.
    ServiceReply reply = client.Call(kAlarmGroup, kList, TagBuilder().Data(5, Range(0, 100)).U32(6, 41).Build());
    ASSERT_TRUE(reply.wellFormed);
    const Tag* list = reply.Find(0x82);
    ASSERT_NE(list, nullptr);
    const Tag* alarms = list->Find(2);
    ASSERT_NE(alarms, nullptr);
    ASSERT_EQ(alarms->content.size(), 4u + 13 * 72);
    EXPECT_EQ(alarms->U32(0), 13u);
    EXPECT_EQ(alarms->content[4], 1);
    EXPECT_EQ(alarms->content[4 + 12 * 72 + 71], 13);
    ASSERT_NE(list->Find(3), nullptr);
    EXPECT_EQ(list->Find(3)->U32(), 42u);
    ASSERT_NE(list->Find(1), nullptr);
    EXPECT_EQ(list->Find(1)->U16(), 2);

    // A service of the subscriber's own comes back as it wrote it.
    reply = client.Call(kAlarmGroup, 200, TagBuilder().Text(1, "ask").Build());
    EXPECT_EQ(std::string(reply.content.begin(), reply.content.end()), "alarm-e2e-reply!");
    // A million bytes claimed: the reply is the space the subscriber was given.
    reply = client.Call(kAlarmGroup, 201);
    EXPECT_EQ(reply.content.size(), kBufferFor1000 - 20);
    EXPECT_EQ(std::string(reply.content.begin(), reply.content.end()), std::string(kBufferFor1000 - 20, 'z'));
    // Nobody answers another service: an empty reply.
    reply = client.Call(kAlarmGroup, 202);
    EXPECT_TRUE(reply.received);
    EXPECT_EQ(reply.contentSize, 0u);
    EXPECT_EQ(online.Close(), ERR_OK);
}

// A real database in the run directory.
void MakeDatabase(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string command = "sqlite3 '" + path + "' 'CREATE TABLE alarms(id INTEGER, text TEXT); "
                                "INSERT INTO alarms VALUES (1, \"x\");'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

class AlarmResetE2E : public E2ERuntimeTest {};

TEST_F(AlarmResetE2E, AResetToOriginOfTheDeviceDeletesTheAlarmStorageAndNothingElse) {
    const std::vector<std::string> storage = {"data/x/Alarms.alarmstorage.sqlite", "z.alarmstorage.1.sqlite",
                                              "PlcLogic/App/Line.alarmstorage.sqlite"};
    const std::vector<std::string> kept = {"data/alarmstorage.db", "data/x/Alarms.alarmstorage.sqlit",
                                           "data/Alarms-alarmstorage.sqlite"};
    for (const std::string& name : storage) MakeDatabase(runtime_->File(name));
    for (const std::string& name : kept) MakeDatabase(runtime_->File(name));
    velmora::test::TestDir outside;
    MakeDatabase(outside.file("far.alarmstorage.sqlite"));
    fs::create_directory_symlink(outside.path(), runtime_->File("data/elsewhere"));

    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient client(online);
    ASSERT_TRUE(client.Login().received);
    // Nobody subscribed: nobody answers.
    EXPECT_EQ(CountOf(client.Call(kAlarmGroup, kCount)), std::make_pair(3, 0L));

    const ServiceReply reset = client.Call(1, 4);
    ASSERT_TRUE(reset.received);
    for (const std::string& name : storage) EXPECT_FALSE(fs::exists(runtime_->File(name))) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(runtime_->File(name))) << name;
    EXPECT_TRUE(fs::exists(outside.file("far.alarmstorage.sqlite")));
    EXPECT_EQ(online.Close(), ERR_OK);
}

// An operator, and a user of the group "Watch", which may view the device.
class AlarmRightsE2E : public E2ERuntimeTest {
protected:
    std::string UserDatabase() const override {
        return "<user name=\"op\" passwordstring=\"s3cret\" property=0x0fffff7f/>\n"
               "<user name=\"watcher\" passwordstring=\"w4tch\" property=0x0fffff7f/>\n"
               "<group name=\"Everyone\" property=0x4e/>,<user name=\"op\"/>,<user name=\"watcher\"/>\n"
               "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n"
               "<group name=\"Watch\" property=0x4e/>,<user name=\"watcher\"/>\n";
    }
    std::string RightsDatabase() const override {
        return "<object name=\"Device\"/>,<group name=\"Watch\" rights=0x00000001 deniedrights=0x00000000/>\n";
    }
};

TEST_F(AlarmRightsE2E, ASessionThatLostTheViewRightOnDeviceGetsTheAccessError) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient watcher(online);
    ASSERT_EQ(velmora::test::DeviceLoginResult(watcher.Login("watcher", "w4tch")), 0);
    EXPECT_EQ(CountOf(watcher.Call(kAlarmGroup, kCount)), std::make_pair(3, 0L));

    // The operator takes the view right on "Device" from the group while the watcher's session lives.
    uint16_t handle = 0;
    ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK);
    velmora::test::OnlineChannel channel(online, handle);
    ServiceClient op(channel);
    ASSERT_EQ(velmora::test::DeviceLoginResult(op.Login("op", "s3cret")), 0);
    const Bytes rights = TagBuilder()
                             .Begin(0x83)
                             .Text(0x03, "Device")
                             .U32(0x0A, 1)
                             .U32(0x0B, 0xFFFFFFFFu)
                             .Begin(0x82)
                             .Text(0x03, "Watch")
                             .U32(0x08, 0)
                             .U32(0x09, 0x1)
                             .End()
                             .End()
                             .Build();
    const ServiceReply written = op.Call(12, 4, rights);
    ASSERT_TRUE(written.received);
    ASSERT_EQ(written.Find(0xFF7F), nullptr) << "the rights were not written";

    const ServiceReply refused = watcher.Call(kAlarmGroup, kCount);
    EXPECT_TRUE(velmora::test::IsAccessError(refused));
    EXPECT_EQ(velmora::test::AccessErrorPath(refused), "Device");
    EXPECT_EQ(refused.Find(1), nullptr);
    EXPECT_EQ(CountOf(op.Call(kAlarmGroup, kCount)), std::make_pair(3, 0L));
    EXPECT_EQ(online.Close(), ERR_OK);
}

}  // namespace
