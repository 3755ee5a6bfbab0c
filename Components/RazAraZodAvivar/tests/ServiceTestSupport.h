// The variable-access service group in a running system: the task execution of the test process
// (application manager, IEC task layer, scheduler, this component), the service server behind the
// secure channel on the channel doubles of the service server's tests, the device component for
// logins, the user database, its access objects and the user manager. A peer component stands in
// for the channel server's "channel closed" event and, by its name, for the "IecVarAccess" library
// whose version allows values in parts.
//
// Requests go in as the channel server hands them on; the helpers build the group's tags.
#pragma once

#include "CmpAppItf.h"
#include "CmpSrvItf.h"
#include "DebugOutCapture.h"
#include "FakeSymbols.h"
#include "IecRuntime.h"
#include "RazAraZodAvivarItf.h"
#include "FakeChannelClients.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace varaccsvc {

using velmora::test::Bytes;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannelA = 3;
inline constexpr RTS_UI32 kChannelB = 4;
inline constexpr RTS_UI32 kSmallChannel = 5;  // a reply space of kSmallReply bytes
inline constexpr RTS_UI32 kSmallReply = 400;
inline constexpr RTS_UI32 kTinyChannel = 7;  // kTinyReply bytes
inline constexpr RTS_UI32 kTinyReply = 170;
inline constexpr RTS_UI32 kMidChannel = 6;  // 20 000 bytes
inline constexpr RTS_UI32 kMidReply = 20000;
inline constexpr const char* kAdminPassword = "Initial#Pw1";
// A user of group "Administrator" that the tests log in with.
inline constexpr const char* kTester = "tester";
inline constexpr const char* kTesterPassword = "pw";

// Services and tags of the group as a client sends them.
enum Service : RTS_UI16 {
    kCreateList = 1,
    kDeleteLists = 2,
    kRead = 3,
    kWrite = 4,
    kRoots = 7,
    kBrowse = 8,
    kTypes = 9,
    kAddress = 10,
    kRemoveVars = 11,
    kGetRights = 12,
    kSetRights = 13,
};

// A name tag: u16 length with the NUL, the name, the NUL (content at 2 mod 4).
Bytes NameContent(const std::string& name);
// Tag 30: u32 size, then the bytes.
Bytes ValueContent(const Bytes& value, RTS_UI32 size);
// A name with its NUL (the whole content of tag 33 in writes and address requests).
Bytes Terminated(const std::string& name);
// u32 words, little-endian, one after the other.
Bytes Words(std::initializer_list<RTS_UI32> words);
template <typename T>
Bytes BytesOf(T value) {
    Bytes b(sizeof(T));
    memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Reply helpers.
std::vector<const Tag*> All(const ServiceReply& reply, RTS_UI32 id);
std::vector<RTS_UI32> Ids(const ServiceReply& reply);
std::string TextOf(const Tag& tag, size_t at = 0);
// The name of a name tag (u16 length first).
std::string NameOf(const Tag& tag);

struct StartOptions {
    std::string config;               // extra configuration lines
    velmora::test::FakeSymbolsOptions fake;
    bool registerFake = true;         // an application "App1" and the fake configuration
    // The fake's data in a data area of "App1" with an input and a memory segment (address texts).
    bool segments = false;
    RTS_UI32 inputLead = 0;  // bytes of the input segment before the fake's inputs
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Start(const StartOptions& options = {});
    void Stop();

    ServiceClient& Client(RTS_UI32 channel);
    // Logs the channel in as the user (the administrator by default).
    void Login(RTS_UI32 channel, const std::string& user = kTester, const std::string& password = kTesterPassword);
    // A user in the user database: password, activated, member of the groups (made when missing).
    static RTS_HANDLE AddUser(const std::string& name, const std::vector<std::string>& groups,
                              const std::string& password = kTesterPassword);
    ServiceReply Call(RTS_UI32 channel, RTS_UI16 service, const Bytes& content = {});
    // The channel server's report that the channel closed.
    void CloseChannel(RTS_UI32 channel);
    // Posts one of the application manager's events for the application.
    void PostAppEvent(RTS_UI32 ulEventId, ApplicationRecord* pApp);
    // Gives every application ApplicationFlags 0x100000 (or takes it) and lets the component know.
    void SetConsistentAccess(bool possible);

    // --- building lists --------------------------------------------------------------------------
    // The configuration id (tag 56) service 7 hands out for the root named `root`.
    RTS_UI32 InterfaceId(RTS_UI32 channel, const std::string& root = "App1");
    // Creates a list with the flags and the variables by name; the list id (0 when none), the
    // entry ids in *pEntries.
    RTS_UI32 CreateList(RTS_UI32 channel, RTS_UI32 flags, const std::vector<std::string>& names,
                        std::vector<RTS_UI32>* pEntries = nullptr, ServiceReply* pReply = nullptr);
    // Reads a list: tag 19 with the request flags (when given), tag 16.
    ServiceReply ReadList(RTS_UI32 channel, RTS_UI32 list, std::optional<RTS_UI32> flags = std::nullopt,
                          const Bytes& before = {});

    velmora::test::IecRuntime& Runtime() { return *runtime_; }
    velmora::test::FakeSymbols& Fake() { return *fake_; }
    ApplicationRecord* App() const { return app_; }
    // Log entries of the component whose text contains the text.
    static size_t Logged(const std::string& text);

    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::unique_ptr<velmora::test::FakeSymbols> fake_;
    ApplicationRecord* app_ = nullptr;

private:
    fakechannel::Clients clients_;
};

}  // namespace varaccsvc
