// The device component in a running system: the component manager starts it from a static
// table with the target identity, the adapter list, the event manager, the loggers, the
// settings on a real configuration file, the secure channel and the service server; requests
// arrive through the channel double of the service server's tests. A peer component stands in
// for the user manager, the application manager and the other optional partners.
#pragma once

#include "CmpDeviceItf.h"
#include "CmpEventMgrItf.h"
#include "DebugOutCapture.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace devtest {

using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannel = 3;
inline constexpr RTS_UI32 kGroup = 1;  // the device group
inline constexpr RTS_UI32 kPeersCmpId = 0x7E01;
inline constexpr const char* kPeersName = "DevTestPeers";

// --- the peer component -------------------------------------------------------------------------
struct FakeUser {
    std::string password;
    bool locked = false;
    bool activated = true;
    bool administrator = false;
    RTS_UI32 rights = 0xF;  // rights on "Device"
};

struct FakeApp {
    RTS_GUID code;
    RTS_GUID data;
    bool hasGuids = true;
};

struct Peers {
    // What the peer component offers; read when it is entered.
    bool userManager = false;
    bool appManager = false;
    bool scheduler = false;        // SchedHasFeature(1) answers 0
    bool commModeSetting = false;  // SECURITY.CommunicationMode exists
    RTS_UI32 commMode = 0;

    std::map<std::string, FakeUser> users;
    std::map<RTS_UI32, std::string> sessions;  // session id -> user name
    RTS_UI32 challenge = 0x5A;
    std::vector<std::string> calls;  // "Login:<user>", "Decrypt:<type>:<challenge>", "Remove:<session>", ...
    std::vector<FakeApp> apps;
    std::vector<RTS_UI16> resets;  // kinds of AppResetAllApplications
    RTS_RESULT appResetResult = ERR_OK;
    // Where the fakes keep a file each that a reset to origin deletes, as the real ones do:
    // "App.app" (application manager) and "UserDB.csv" (user manager, on ResetOriginDevice
    // without the keep bit). Empty: no files.
    std::string dataDir;
    // The component manager's operation query: refuse the device's own mode change.
    bool refuseModeChange = false;
    RTS_HANDLE hPrepareBoot = RTS_INVALID_HANDLE;  // created by the peer: APPEVT_PREPARE_START_BOOTPROJECT
};
Peers& P();

// The access-error block the fake user manager writes: tag 34 {u32 1}, tag 130 {tag 32: u16
// result}, tag 131 {tag 8: u32 rights}. Tags 130 and 32 are the login reply's 0x82 and 0x20, so
// that a client reads a refused login's result where it reads every login result.
inline constexpr RTS_UI32 kAccessErrorTag = 131;

// --- recorded device events ----------------------------------------------------------------------
struct Recorded {
    RTS_UI32 eventId;
    RTS_UI32 value;  // mode, reset flags or session-request kind
};

// The answer a consumer of DeviceSessionRequest gives; none when not set.
struct SessionAnswer {
    bool consumer = false;
    RTS_UI32 result = 0;
    RTS_UI32 sessionId = 0;  // 0: leave the session as preset
};

// --- the fixture ----------------------------------------------------------------------------------
struct DeviceTestAccess;

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime on a configuration file with these extra lines (sections included).
    void Start(const std::string& config = "");
    void Stop();
    // Stops and starts again on the same configuration file.
    void Restart();

    std::string ConfigText() const { return dir_.read("device.cfg"); }

    // Requests on the test channel.
    velmora::test::ServiceClient& client() { return *client_; }
    ServiceReply Call(RTS_UI16 service, const Bytes& content = {}) { return client_->Call(kGroup, service, content); }
    ServiceReply CallAs(RTS_UI32 session, RTS_UI16 service, const Bytes& content = {}) {
        return client_->CallAs(session, kGroup, service, content);
    }
    RTS_UI32 ChannelSession() const;
    // Logs in without credentials and expects success.
    void LoginOk();

    // Log entries of "PlcLog" whose text contains the text.
    struct LogLine {
        RTS_UI32 cmpId;
        RTS_UI32 classId;
        RTS_UI32 errorId;
        RTS_UI32 infoId;
        std::string text;
    };
    std::vector<LogLine> Logged(const std::string& text) const;

    std::vector<Recorded> events_;
    SessionAnswer sessionAnswer_;

    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    bool running_ = false;

private:
    friend struct DeviceTestAccess;
    void Boot();
    void OpenRecorders();
    void CloseRecorders();

    std::unique_ptr<velmora::test::DirectTransport> transport_;
    std::unique_ptr<velmora::test::ServiceClient> client_;
    std::vector<RTS_HANDLE> recorders_;
};

// The reply's u16 result tag (tag 1), or -1 when there is none.
int ResultTag(const ServiceReply& reply);

}  // namespace devtest
