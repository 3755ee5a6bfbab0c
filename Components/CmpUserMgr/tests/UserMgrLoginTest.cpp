// Logins, password checks with retry counting and lockout, sessions and access checks, and the
// device's login on top of them.
#include "UserMgrTestSupport.h"

#include "CmpDeviceItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "PalTime.h"

namespace usermgrtest {
namespace {

class Logins : public UserMgrTest {
protected:
    void SetUp() override {
        UserMgrTest::SetUp();
        pal::fakeclock::Enable(5000ull * 1000000ull, false);
    }
    void TearDown() override {
        UserMgrTest::TearDown();
        pal::fakeclock::Disable();
    }
    static RTS_HANDLE Open(const char* user) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = UserMgrLogin(user, &result);
        EXPECT_EQ(result, ERR_OK) << user;
        return h;
    }
};

struct Behaviour {
    const char* config;
    std::vector<RTS_RESULT> wrongThenRight;  // three wrong passwords, then the right one at once
    RTS_RESULT afterLockTime;                // the right password 60 s later
};

TEST_F(Logins, WrongPasswordsLockTheUserForTheLockTimeAsConfigured) {
    const Behaviour cases[] = {
        {"", {ERR_FAILED, ERR_FAILED, ERR_USER_LOCKED, ERR_USER_LOCKED}, ERR_OK},
        {"SECURITY.UserLogin_ErrorBehavior=NOEXCLUSION\n", {ERR_FAILED, ERR_FAILED, ERR_FAILED, ERR_OK}, ERR_OK},
        {"SECURITY.UserLogin_MaxRetries=0\n", {ERR_FAILED, ERR_FAILED, ERR_FAILED, ERR_OK}, ERR_OK},
        {"SECURITY.UserLogin_ErrorBehavior=EXCLUSION\n", {ERR_FAILED, ERR_FAILED, ERR_USER_LOCKED, ERR_USER_LOCKED},
         ERR_USER_LOCKED},
        {"SECURITY.UserLogin_MaxRetries=2\nSECURITY.User_LockTime=5\n",
         {ERR_FAILED, ERR_USER_LOCKED, ERR_USER_LOCKED, ERR_USER_LOCKED}, ERR_OK},
    };
    for (const Behaviour& c : cases) {
        SCOPED_TRACE(c.config);
        Start(std::string("[CmpUserMgr]\n") + c.config);
        AddUser("op", {"Developer"}, "right");
        // The lockout belongs to the user, not to the login: each attempt is a login of its own.
        std::vector<RTS_RESULT> results;
        for (const char* password : {"wrong", "wrong", "wrong", "right"}) {
            results.push_back(UserMgrCheckPassword(Open("op"), password));
        }
        EXPECT_EQ(results, c.wrongThenRight);
        pal::fakeclock::AdvanceMs(60000);
        const RTS_HANDLE h = Open("op");
        EXPECT_EQ(UserMgrCheckPassword(h, "right"), c.afterLockTime);
        if (c.afterLockTime == ERR_OK) {
            // A success clears the count: the next wrong password is the first of a new series.
            EXPECT_EQ(UserMgrCheckPassword(Open("op"), "wrong"), ERR_FAILED);
            EXPECT_EQ(UserMgrCheckPassword(Open("op"), "right"), ERR_OK);
        }
        Stop();
    }
}

TEST_F(Logins, HandlesCountFromOneAndALoginIsUnverifiedUntilItsPasswordChecks) {
    Start();
    AddUser("op", {"Developer"}, "right");
    const RTS_HANDLE first = Open("op");
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(first), 1u);
    const RTS_HANDLE anonymous = Open("");  // an empty name logs in "Anonymous"
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(anonymous), 2u);
    RTS_HANDLE hUserDB = UserMgrGetUserDBHandle(anonymous, nullptr);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(hUserDB, UserDBOpen(USERDB_USER_ANONYMOUS, &result));
    EXPECT_EQ(UserMgrLogin(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    EXPECT_EQ(UserMgrGetState(first, nullptr), USERMGR_STATE_LOGGED_IN);
    EXPECT_EQ(UserMgrHasUserAccessRights("Device", first, 0x1), ERR_PASSWORD_NOT_VERIFIED);
    EXPECT_EQ(UserMgrCheckPassword(first, "wrong"), ERR_FAILED);
    EXPECT_EQ(UserMgrHasUserAccessRights("Device", first, 0x1), ERR_PASSWORD_NOT_VERIFIED);
    EXPECT_EQ(UserMgrCheckPassword(first, "right"), ERR_OK);
    EXPECT_EQ(UserMgrGetState(first, nullptr), USERMGR_STATE_LOGGED_IN | USERMGR_STATE_PASSWORD_VERIFIED);
    EXPECT_EQ(UserMgrHasUserAccessRights("Device", first, 0x1), ERR_OK);
    EXPECT_EQ(UserMgrHasUserAccessRights("Device.UserManagement", first, 0x1), ERR_ACCESS_DENIED);
    EXPECT_EQ(UserMgrIsGroupMember("Developer", first), ERR_OK);
    EXPECT_EQ(UserMgrIsGroupMember("Administrator", first), ERR_FAILED);

    EXPECT_EQ(UserMgrLogout(first), ERR_OK);
    for (RTS_RESULT r : {UserMgrLogout(first), UserMgrCheckPassword(first, "right"),
                         UserMgrHasUserAccessRights("Device", first, 0x1), UserMgrGetProperty(first, nullptr)}) {
        EXPECT_EQ(r, ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(UserMgrGetUserDBHandle(first, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(Logins, ALoginOfARemovedUserNeverUsesAnotherUsersRecord) {
    Start();
    AddUser("gone", {"Administrator"}, "pw");
    const RTS_HANDLE h = Open("gone");
    ASSERT_EQ(UserMgrCheckPassword(h, "pw"), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    UserDBRemove(UserDBOpen("gone", &result));
    // The database may hand the removed record to the next user.
    AddUser("next", {"Developer"}, "pw");
    EXPECT_EQ(UserMgrHasUserAccessRights("Device", h, 0x1), ERR_INVALID_HANDLE);
    EXPECT_EQ(UserMgrGetUserDBHandle(h, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(UserMgrCheckPassword(h, "pw"), ERR_PARAMETER);
}

TEST_F(Logins, SessionsAndTheAccessChecksOfASession) {
    Start();
    AddUser("op", {"Developer"}, "right");
    const RTS_HANDLE h = Open("op");
    ASSERT_EQ(UserMgrCheckPassword(h, "right"), ERR_OK);
    RTS_UI32 session = 0x80001234u;
    EXPECT_EQ(UserMgrAddSessionId(h, nullptr), ERR_NOT_INITIALIZED);
    ASSERT_EQ(UserMgrAddSessionId(h, &session), ERR_OK);
    EXPECT_EQ(UserMgrHasAccessRights("Device", session, 0x1), ERR_OK);
    EXPECT_EQ(UserMgrHasAccessRights("Device", 0x80009999u, 0x1), ERR_PARAMETER);
    RTS_UI32 rights = 0, denied = 0;
    EXPECT_EQ(UserMgrGetAccessRights("Device", session, &rights, &denied), ERR_OK);
    EXPECT_EQ(rights & 0x1, 0x1u);

    // Re-binding a session to another login answers ERR_OK; the session now checks that login,
    // and the login it replaced has ended.
    const RTS_HANDLE unverified = Open("op");
    EXPECT_EQ(UserMgrAddSessionId(unverified, &session), ERR_OK);
    EXPECT_EQ(UserMgrGetState(h, nullptr), 0u);
    EXPECT_EQ(UserMgrHasAccessRights("Device", session, 0x1), ERR_PASSWORD_NOT_VERIFIED);
    EXPECT_EQ(UserMgrGetAccessRights("Device", session, &rights, &denied), ERR_PASSWORD_NOT_VERIFIED);
    EXPECT_EQ(rights, 0u);
    EXPECT_EQ(denied, 0xFFFFFFFFu);
    EXPECT_EQ(UserMgrFindUserBySessionId(session, nullptr), unverified);

    EXPECT_EQ(UserMgrLogoutBySessionId(session), ERR_OK);
    EXPECT_EQ(UserMgrLogoutBySessionId(session), ERR_PARAMETER);
    EXPECT_EQ(UserMgrGetState(unverified, nullptr), 0u);
    EXPECT_EQ(UserMgrRemoveSessionId(session), ERR_PARAMETER);
}

TEST_F(Logins, AccessChecksDenyWhileTheUserManagerIsNotRunning) {
    for (RTS_UI32 session : {0u, 0x80001234u}) {
        EXPECT_EQ(UserMgrHasAccessRights("Device", session, 0x1), ERR_NOT_INITIALIZED);
    }
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(UserMgrLogin("Anonymous", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    Start();
    LoginOk(kChannelA, "", "");
    const RTS_UI32 session = Client(kChannelA).session();
    EXPECT_EQ(UserMgrHasAccessRights("Device", session, 0x1), ERR_OK);
    Stop();
    EXPECT_EQ(UserMgrHasAccessRights("Device", session, 0x1), ERR_NOT_INITIALIZED);
}

TEST_F(Logins, InfoRecordsBelongToTheUserAndGoWithIt) {
    Start();
    AddUser("op", {"Developer"}, "pw");
    const RTS_HANDLE h = Open("op");
    const RTS_HANDLE other = Open("op");
    const RTS_UI8 data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    RTS_UI8 read[16] = {};
    EXPECT_EQ(UserMgrAddInfoToUser(h, 7, data), ERR_OK);
    EXPECT_EQ(UserMgrAddInfoToUser(other, 7, data), ERR_DUPLICATE) << "one entry per user and key";
    EXPECT_EQ(UserMgrAddInfoToUser(h, 8, nullptr), ERR_PARAMETER);
    // Fifty keys: the info entries come from the heap beyond the first eight.
    for (RTS_UI32 key = 100; key < 150; ++key) ASSERT_EQ(UserMgrAddInfoToUser(h, key, data), ERR_OK);
    ASSERT_EQ(UserMgrGetInfoOfUser(other, 7, read), ERR_OK);
    EXPECT_EQ(0, memcmp(read, data, 16));
    EXPECT_EQ(UserMgrRemoveInfoFromUser(h, 7), ERR_OK);
    EXPECT_EQ(UserMgrGetInfoOfUser(h, 7, read), ERR_NO_OBJECT);
    EXPECT_EQ(UserMgrRemoveInfoFromAllUsers(120), ERR_OK);
    EXPECT_EQ(UserMgrGetInfoOfUser(h, 120, read), ERR_NO_OBJECT);
    EXPECT_EQ(UserMgrGetInfoOfUser(h, 121, read), ERR_OK);
    EXPECT_EQ(UserMgrGetInfoOfUser(reinterpret_cast<RTS_HANDLE>(static_cast<RTS_UINTPTR>(999)), 121, read),
              ERR_INVALID_HANDLE);
}

TEST_F(Logins, AClosedChannelEndsItsSessionAndItsLogin) {
    Start();
    AddUser("op", {"Developer"}, "pw");
    LoginOk(kChannelA, "op", "pw");
    LoginOk(kChannelB, "op", "pw");
    const RTS_UI32 sessionA = Client(kChannelA).session();
    const RTS_UI32 sessionB = Client(kChannelB).session();
    const RTS_HANDLE loginA = UserMgrFindUserBySessionId(sessionA, nullptr);
    CloseChannel(kChannelA);
    EXPECT_EQ(UserMgrFindUserBySessionId(sessionA, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(UserMgrGetState(loginA, nullptr), 0u) << "the login ended with its channel";
    EXPECT_EQ(UserMgrHasAccessRights("Device", sessionA, 0x1), ERR_PARAMETER);
    EXPECT_EQ(UserMgrHasAccessRights("Device", sessionB, 0x1), ERR_OK);
    EXPECT_EQ(Logged("ended: its channel"), 1u);
}

// Handles 1 to `highest` that are still open logins.
size_t OpenLogins(RTS_UINTPTR highest) {
    size_t open = 0;
    for (RTS_UINTPTR handle = 1; handle <= highest; ++handle) {
        RTS_RESULT result = ERR_FAILED;
        UserMgrGetState(reinterpret_cast<RTS_HANDLE>(handle), &result);
        if (result == ERR_OK) ++open;
    }
    return open;
}

TEST_F(Logins, ALoginThatASessionGivesUpEnds) {
    Start();
    AddUser("op", {"Developer"}, "pw");
    // Logins on the channel's own session: each one ends the one before; a refused one changes
    // nothing. The logout ends what is left.
    for (int i = 0; i < 20; ++i) LoginOk(kChannelA, i % 2 == 0 ? "op" : "", i % 2 == 0 ? "pw" : "");
    EXPECT_EQ(OpenLogins(100), 1u);
    EXPECT_NE(LoginResult(Login(kChannelA, "op", "wrong")), ERR_OK);
    EXPECT_EQ(OpenLogins(100), 1u);
    EXPECT_EQ(UserMgrHasAccessRights("Device", Client(kChannelA).session(), 0x1), ERR_OK)
        << "a refused login again leaves the session as it was";
    Client(kChannelA).Call(kGroupDevice, 3);
    EXPECT_EQ(OpenLogins(100), 0u);

    // Re-logins, then the channel closes.
    DropSession(kChannelA);
    for (int i = 0; i < 20; ++i) LoginOk(kChannelA, "op", "pw");
    CloseChannel(kChannelA);
    EXPECT_EQ(OpenLogins(100), 0u);

    // A session request that takes the channel's session away (kind 4, or no consumer) ends its login.
    for (RTS_UI32 kind : {2u, 4u}) {
        DropSession(kChannelA);
        LoginOk(kChannelA, "op", "pw");
        ASSERT_EQ(OpenLogins(100), 1u);
        Client(kChannelA).Call(kGroupDevice, 8, TagBuilder().U32(0x57, kind).Build());
        EXPECT_EQ(OpenLogins(100), 0u) << kind;
    }
}

TEST_F(Logins, TheDeviceLoginChecksTheUserAndClosesEveryLoginThatFails) {
    Start();
    AddUser("op", {"Developer"}, "right");
    // A group denied the view of "Device".
    AddUser("nobody-sees", {"Blind"}, "pw");
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE device = UserDBObjectOpen("Device", &result);
    const RTS_HANDLE blind = UserDBGroupOpen("Blind", &result);
    ASSERT_EQ(UserDBObjectAddGroup(device, blind), ERR_OK);
    ASSERT_EQ(UserDBObjectSetGroupDeniedRights(device, blind, 0x1), ERR_OK);
    AccessError error;
    ASSERT_TRUE(FindAccessError(Login(kChannelA, "op", "wrong"), &error));
    EXPECT_EQ(error.result, ERR_FAILED);
    EXPECT_EQ(error.object, "Device");
    ASSERT_TRUE(FindAccessError(Login(kChannelA, "nobody-sees", "pw"), &error));
    EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    ASSERT_TRUE(FindAccessError(Login(kChannelA, "op", "wrong"), &error));
    // The third wrong password locks: the reply is the login result alone.
    const ServiceReply locked = Login(kChannelA, "op", "wrong");
    EXPECT_FALSE(FindAccessError(locked, &error));
    EXPECT_EQ(LoginResult(locked), ERR_USER_LOCKED);
    // The refused logins are closed: their handles 1 to 4 are unknown.
    for (RTS_UINTPTR handle : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(UserMgrGetState(reinterpret_cast<RTS_HANDLE>(handle), nullptr), 0u) << handle;
    }
    EXPECT_EQ(Client(kChannelA).session(), 0u);
}

TEST_F(Logins, AUserWhoMustChangeThePasswordReachesOnlyThePasswordChange) {
    Start();
    // The default "Administrator" is not activated: his initial password must be replaced.
    const ServiceReply login = Login(kChannelA, USERDB_USER_ADMINISTRATOR, kInitialPassword);
    ASSERT_EQ(LoginResult(login), ERR_CHANGE_PASSWORD);
    ServiceClient& client = Client(kChannelA);
    ASSERT_NE(client.session(), 0u);

    // Another group answers with the access-error block; so does the user management's read.
    AccessError error;
    ASSERT_TRUE(FindAccessError(client.Call(kGroupLog, 3), &error));
    EXPECT_EQ(error.result, ERR_CHANGE_PASSWORD);
    ASSERT_TRUE(FindAccessError(UserMgmt(kChannelA, 1), &error));
    // The device's own services that change something are refused as well.
    ASSERT_TRUE(FindAccessError(client.Call(kGroupDevice, DEVSVC_SET_OPERATION_MODE, TagBuilder().U32(0x54, 2).Build()),
                                &error));

    // The password change is accepted; afterwards the session reaches everything.
    const Bytes change = TagBuilder().Begin(0x81).Text(0x05, "Chosen#Pw2").End().Build();
    EXPECT_EQ(Results(UserMgmt(kChannelA, 7, change)), std::vector<RTS_UI16>{ERR_OK});
    EXPECT_FALSE(FindAccessError(client.Call(kGroupLog, 3), &error));
    EXPECT_FALSE(FindAccessError(UserMgmt(kChannelA, 1), &error));
    DropSession(kChannelA);
    EXPECT_EQ(LoginResult(Login(kChannelA, USERDB_USER_ADMINISTRATOR, "Chosen#Pw2")), ERR_OK);
}

TEST_F(Logins, AnEnforcedUserManagementHasNoAnonymousAndKeepsThatAtExit) {
    Start("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=YES\n");
    AccessError error;
    EXPECT_TRUE(FindAccessError(Login(kChannelA, "", ""), &error));
    EXPECT_EQ(Users(), std::vector<std::string>{USERDB_USER_ADMINISTRATOR});
    Stop();
    EXPECT_NE(FileText(".UserMgmtDB.csv").find("Administrator"), std::string::npos);
    EXPECT_EQ(FileText(".UserMgmtDB.csv").find("Anonymous"), std::string::npos);
}

TEST_F(Logins, AResetToOriginEndsEveryLoginAndEnforcesOnTheDefaults) {
    Start("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=YES\n");
    AddUser("boss", {"Administrator"}, "pw");
    LoginOk(kChannelA, "boss", "pw");
    LoginOk(kChannelB, "boss", "pw");
    const RTS_HANDLE loginB = UserMgrFindUserBySessionId(Client(kChannelB).session(), nullptr);
    Client(kChannelA).Call(kGroupDevice, DEVSVC_RESET_ORIGIN, TagBuilder().U32(DEVTAG_RESET_FLAGS, 0).Build());
    // The database took its defaults back and the enforcement removed "Anonymous" from them again.
    EXPECT_EQ(Users(), std::vector<std::string>{USERDB_USER_ADMINISTRATOR});
    EXPECT_EQ(UserMgrGetState(loginB, nullptr), 0u);
    AccessError error;
    ASSERT_TRUE(FindAccessError(Client(kChannelB).Call(kGroupLog, 3), &error));
    EXPECT_EQ(error.result, ERR_INVALID_HANDLE);
}

TEST_F(Logins, ADamagedUserFileKeepsTheDeviceClosed) {
    // A field longer than a line may be: the file ends before any user was read.
    const std::string damaged = "<user name=\"" + std::string(300, 'o') + "\" passwordstring=\"pw\"/>\n"
                                "<user name=\"op\" passwordstring=\"pw\" property=0x0fffff7f/>\n"
                                "<group name=\"Administrator\" property=0x8f/>,<user name=\"op\"/>\n";
    dir_.write(".UserMgmtDB.csv", damaged);
    Start();
    AccessError error;
    for (const char* user : {"", "op", "Anonymous"}) {
        EXPECT_TRUE(FindAccessError(Login(kChannelA, user, user[0] == 'o' ? "pw" : ""), &error)) << user;
    }
    EXPECT_EQ(Client(kChannelA).session(), 0u);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(UserMgrLogin("op", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    // The exit writes no empty database over the file, which would open the device.
    Stop();
    EXPECT_EQ(FileText(".UserMgmtDB.csv"), damaged);
}

}  // namespace
}  // namespace usermgrtest
