/*
 * Builds a small running system for a test and speaks to it as a client on a channel would. SetUp
 * redirects the file roots to the test's directory; Start writes the configuration there, opens
 * the channel doubles and lets the component manager start the table; TearDown stops the system
 * and resets the device root. Requests go through the client of a channel, which keeps the session
 * between calls, while the listing helpers ask the user database directly. The free functions read
 * replies, either as the access-error block of a refusal or as plain results.
 */
#include "UserMgrTestSupport.h"

#include "CMItf.h"
#include "CmpChannelServerItf.h"
#include "CmpCryptMD5Itf.h"
#include "CmpDeviceItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "FakeChannelClients.h"
#include "PalFs.h"
#include "OnlineTestUsers.h"
#include "PalProgram.h"
#include "SysFileInternal.h"
#include "SysSocketItf.h"
#include "SysTargetItf.h"
#include "VarOvaVazavItf.h"


namespace usermgrtest {

namespace {

constexpr RTS_UI32 kPeerCmpId = 0x7E24;

// The peer row adds a test component for the channel-closed event; the row of nulls ends the
// table.
const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysTarget", SysTarget__Entry, 1},
    {"SysSocket", SysSocket__Entry, 1},
    {"CmpEventMgr", CmpEventMgr__Entry, 0},
    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
    {"CmpSecureChannel", CmpSecureChannel__Entry, 0},
    {"CmpSrv", CmpSrv__Entry, 0},
    {"CmpCryptMD5", CmpCryptMD5__Entry, 0},
    {"UserMgrTestPeer", velmora::test::ChannelClosedPeerEntry<kPeerCmpId>, 0},
    {"CmpDevice", CmpDevice__Entry, 0},
    {"VarOvaVazav", VarOvaVazav__Entry, 0},
    {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
    {"CmpUserDB", CmpUserDB__Entry, 0},
    {"CmpUserDBObjects", CmpUserDBObjects__Entry, 0},
    {"CmpUserMgr", CmpUserMgr__Entry, 0},
    {nullptr, nullptr, 0},
};

const Tag* Last(const std::vector<Tag>& tags, RTS_UI32 id) {
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        if (it->id == id) return &*it;
    }
    return nullptr;
}

Bytes LoginRequest(const std::string& user, const Bytes& password, bool crypt, RTS_UI32 challenge, bool sendChallenge) {
    TagBuilder b;
    if (crypt) b.U32(0x22, USERMGR_CRYPT_XOR);
    if (crypt && sendChallenge) b.U32(0x23, challenge);
    b.Begin(0x81).Text(0x10, user).Data(0x11, password).End();
    return b.Build();
}

}  // namespace

bool FindAccessError(const ServiceReply& reply, AccessError* pError) {
    if (!reply.received || !reply.wellFormed || reply.tags.size() < 4) return false;
    // The block is the last four tags in fixed order, so positions are counted from the end: in a
    // reply of six tags they are 2 to 5.
    const size_t n = reply.tags.size();
    const Tag& type = reply.tags[n - 4];
    const Tag& challenge = reply.tags[n - 3];
    const Tag& result = reply.tags[n - 2];
    const Tag& object = reply.tags[n - 1];
    if (type.id != 0x22 || challenge.id != 0x23 || result.id != 0x82 || object.id != 0x83) return false;
    const Tag* code = result.Find(0x20);
    const Tag* path = object.Find(0x03);
    const Tag* rights = object.Find(0x08);
    if (code == nullptr || path == nullptr || rights == nullptr) return false;
    if (pError == nullptr) return true;
    pError->cryptType = type.U32();
    pError->challenge = challenge.U32();
    pError->result = code->U16();
    pError->object = TextOf(*path);
    pError->rights = rights->U32();
    return true;
}

// A refusal's block also carries its code as 0x20 in 0x82, so refused and accepted logins are read
// alike, from the last 0x82. The -1 cannot collide with a code, which is an unsigned 16-bit value.
int LoginResult(const ServiceReply& reply) {
    const Tag* answer = Last(reply.tags, 0x82);
    const Tag* result = answer != nullptr ? answer->Find(0x20) : nullptr;
    return result != nullptr ? result->U16() : -1;
}

std::vector<RTS_UI16> Results(const ServiceReply& reply) {
    std::vector<RTS_UI16> results;
    for (const Tag& tag : reply.tags) {
        if (tag.id == 0xFF7F) results.push_back(tag.U16());
    }
    return results;
}

std::string TextOf(const Tag& tag) {
    std::string text(tag.content.begin(), tag.content.end());
    // Cuts at the first NUL, which drops terminator and fill bytes: "Device" sent in 10 bytes
    // comes back as 6 characters. Without a NUL, find gives npos and the whole text stays.
    return text.substr(0, text.find('\0'));
}

std::string Md5(const std::string& text) { return velmora::test::Md5Hex(text); }

void UserMgrTest::SetUp() {
    pal::SetProgramDirectoryForTest(dir_.path());
    pal::fs::SetDeviceRoot(dir_.path());
    sysfile::ResetOsPathState();
}

void UserMgrTest::TearDown() {
    // Stop has to run while the device root still points at the test's directory, so that the
    // components shut down on the files they were started with.
    if (running_) Stop();
    pal::fs::SetDeviceRoot("");
    sysfile::ResetOsPathState();
}

void UserMgrTest::Start(const std::string& config) {
    // Extra lines follow the [CmpUserDB] section, so a line without its own section header belongs
    // to that section.
    dir_.write("VelmoraControl.cfg", "[SysFile]\n[SysTarget]\nDeviceName=Test Device\n[CmpUserDB]\n"
                                     "DefaultDatabase.AdministratorPasswordMD5=" +
                                         Md5(kInitialPassword) + "\n" + config);
    fakechannel::Reset();
    fakechannel::Open(kChannelA);
    fakechannel::Open(kChannelB);
    fakechannel::Open(kSmallChannel, kSmallReply);
    // Set before the start is checked: a failing ASSERT leaves this method early, and TearDown
    // still has to call CMExit.
    running_ = true;
    ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    for (const char* name : {"CmpUserMgr", "CmpSecurityManager", "CmpDevice"}) {
        auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName(name, &result));
        ASSERT_EQ(result, ERR_OK) << name;
        ASSERT_EQ(component->State, CM_STATE_READY) << name;
    }
}

void UserMgrTest::Stop() {
    clients_.Clear();
    CMExit();
    running_ = false;
}

ServiceClient& UserMgrTest::Client(RTS_UI32 channel) { return clients_[channel]; }

ServiceReply UserMgrTest::Login(RTS_UI32 channel, const std::string& user, const std::string& password) {
    return Client(channel).Login(user, password);
}

ServiceReply UserMgrTest::LoginScrambled(RTS_UI32 channel, const std::string& user, const std::string& password,
                                         RTS_UI32 challenge, bool sendChallenge) {
    Bytes scrambled(64, 0);
    // The length goes in as the buffer's capacity and comes back as the bytes used, for example 32
    // for "abc" and 36 for a password of 32 characters.
    RTS_UI32 length = static_cast<RTS_UI32>(scrambled.size());
    EXPECT_EQ(UserMgrCryptPassword(password.c_str(), scrambled.data(), &length, USERMGR_CRYPT_XOR, challenge), ERR_OK);
    scrambled.resize(length);
    ServiceClient& client = Client(channel);
    ServiceReply reply =
        client.Call(kGroupDevice, DEVSVC_LOGIN, LoginRequest(user, scrambled, true, challenge, sendChallenge));
    const int result = LoginResult(reply);
    const Tag* answer = reply.Find(DEVTAG_LOGIN_REPLY);
    const Tag* session = answer != nullptr ? answer->Find(DEVTAG_SESSION_ID) : nullptr;
    // A login that demands a new password also opens a session, so the client takes it over as
    // after ERR_OK. Other results leave the client's session as it was.
    if (session != nullptr && (result == ERR_OK || result == ERR_CHANGE_PASSWORD)) client.setSession(session->U32());
    return reply;
}

void UserMgrTest::LoginOk(RTS_UI32 channel, const std::string& user, const std::string& password) {
    const ServiceReply reply = Login(channel, user, password);
    ASSERT_EQ(LoginResult(reply), ERR_OK) << user;
    // A session id has bit 31 set, so a client left at 0 fails here.
    ASSERT_NE(Client(channel).session() & 0x80000000u, 0u) << user;
}

RTS_UI32 UserMgrTest::ChallengeOn(RTS_UI32 channel) {
    AccessError error;
    // This login is meant to fail, as each refusal hands out a fresh challenge. Without a block
    // the expectation fails and 0 is returned.
    EXPECT_TRUE(FindAccessError(Login(channel, "nobody", "x"), &error));
    return error.challenge;
}

void UserMgrTest::CloseChannel(RTS_UI32 channel) {
    ASSERT_EQ(velmora::test::PostChannelClosed(channel), ERR_OK);
    DropSession(channel);
}

void UserMgrTest::DropSession(RTS_UI32 channel) {
    // The session is kept on both sides, in the channel double and in the client; both are cleared
    // so that they agree on the next request.
    fakechannel::SetSession(channel, 0);
    Client(channel).setSession(0);
}

RTS_HANDLE UserMgrTest::AddUser(const std::string& name, const std::vector<std::string>& groups,
                                const std::string& password) {
    return velmora::test::AddTestUser(name, groups, password);
}

std::vector<std::string> UserMgrTest::Users() {
    std::vector<std::string> names;
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE u = UserDBGetFirst(&result); u != RTS_INVALID_HANDLE; u = UserDBGetNext(u, &result)) {
        char name[256] = {};
        // Passed by pointer, so the call may change it; it is set anew for each name.
        RTS_UI32 size = sizeof(name);
        UserDBGetName(u, name, &size);
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> UserMgrTest::UsersOf(const std::string& group) {
    std::vector<std::string> names;
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE g = UserDBGroupOpen(group.c_str(), &result);
    for (RTS_HANDLE u = UserDBGroupGetFirstUser(g, &result); u != RTS_INVALID_HANDLE;
         u = UserDBGroupGetNextUser(g, u, &result)) {
        char name[256] = {};
        RTS_UI32 size = sizeof(name);
        UserDBGetName(u, name, &size);
        names.emplace_back(name);
    }
    return names;
}

// Entries of other components with the same text are not counted.
size_t UserMgrTest::Logged(const std::string& text) { return cmplog::testing::CountLogged(CMPID_CmpUserMgr, text); }

}  // namespace usermgrtest
