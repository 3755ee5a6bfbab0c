// The user manager in a running system: the component manager starts it from a static table with
// the user database and the access objects, the security settings, the loggers and the settings
// service, the file component on the test's directory, the event manager, the service server and
// the device component. Requests arrive on the channel doubles of the service server's tests; a
// peer component stands in for the channel server's "channel closed" event.
#pragma once

#include "CmpUserMgrItf.h"
#include "DebugOutCapture.h"
#include "FakeChannelClients.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usermgrtest {

using velmora::test::Bytes;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannelA = 3;
inline constexpr RTS_UI32 kChannelB = 4;
inline constexpr RTS_UI32 kSmallChannel = 5;  // a reply space of kSmallReply bytes
inline constexpr RTS_UI32 kSmallReply = 700;
inline constexpr RTS_UI32 kGroupDevice = 1;
inline constexpr RTS_UI32 kGroupLog = 5;
inline constexpr RTS_UI32 kGroupUserMgr = 12;

// The initial password of the default user "Administrator" in the tests' configuration.
inline constexpr const char* kInitialPassword = "Initial#Pw1";

// The access-error block of a refused reply, as a client reads it.
struct AccessError {
    RTS_UI32 cryptType = 0;
    RTS_UI32 challenge = 0;
    RTS_UI16 result = 0;
    std::string object;
    RTS_UI32 rights = 0;
};
// The block at the end of the reply's tags (other tags may stand in front of it); pError may be null.
bool FindAccessError(const ServiceReply& reply, AccessError* pError);

// The result of a device login: tag 0x20 in 0x82; -1 when the reply has none.
int LoginResult(const ServiceReply& reply);
// The u16 results (tag 0xFF7F) of a reply, in order.
std::vector<RTS_UI16> Results(const ServiceReply& reply);
// The text of a text tag.
std::string TextOf(const Tag& tag);

std::string Md5(const std::string& text);

class UserMgrTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the system on a configuration file with these extra lines.
    void Start(const std::string& config = "");
    void Stop();

    ServiceClient& Client(RTS_UI32 channel);
    // A device login with the password in the clear; a login that answers 0 or 63 hands its
    // session to the channel's client.
    ServiceReply Login(RTS_UI32 channel, const std::string& user, const std::string& password);
    // The same with the password scrambled with the challenge (sent in tag 0x23 when asked).
    ServiceReply LoginScrambled(RTS_UI32 channel, const std::string& user, const std::string& password,
                                RTS_UI32 challenge, bool sendChallenge = true);
    // Logs in and expects success.
    void LoginOk(RTS_UI32 channel, const std::string& user, const std::string& password);
    // A challenge handed out on the channel: the access-error block of a refused login.
    RTS_UI32 ChallengeOn(RTS_UI32 channel);
    ServiceReply UserMgmt(RTS_UI32 channel, RTS_UI16 service, const Bytes& content = {}) {
        return Client(channel).Call(kGroupUserMgr, service, content);
    }

    // The channel server's report that the channel closed.
    void CloseChannel(RTS_UI32 channel);
    // The channel and its client forget their session (as after a logout).
    void DropSession(RTS_UI32 channel);

public:
    // A user made for a test in the user database: password, activated, member of the groups.
    static RTS_HANDLE AddUser(const std::string& name, const std::vector<std::string>& groups,
                              const std::string& password = "pw");
    static std::vector<std::string> Users();
    static std::vector<std::string> UsersOf(const std::string& group);
    // The log entries of the user manager whose text contains the text.
    static size_t Logged(const std::string& text);

protected:
    std::string FileText(const std::string& name) const { return dir_.read(name); }
    bool FileExists(const std::string& name) const { return dir_.exists(name); }

    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    bool running_ = false;

private:
    fakechannel::Clients clients_;
};

}  // namespace usermgrtest
