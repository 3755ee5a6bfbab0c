// A user's effective rights on a path: the default tree with the default rights, some users, and
// a few entries of the test's own.
#include "UserDBTestSupport.h"

using namespace userdbtest;

namespace {

constexpr RTS_UI32 kAll = 0xFFFFFFFF;

class RightsEvaluationTest : public UserDBTest {
protected:
    void SetUp() override {
        UserDBTest::SetUp();
        Start();
        AddUser("watcher", {"Watch"});
        AddUser("nobody", {});
        AddUser("owner", {"Owner"});
        AddUser("admin", {"Administrator"});
        AddUser("developer", {"Developer"});
        AddUser("both", {"GrantA", "DenyB"});
        // Not activated: the initial password was never replaced.
        const RTS_HANDLE fresh = AddUser("fresh", {"Developer"});
        ASSERT_EQ(UserDBSetProperty(fresh, 0x0FFFEEFF), ERR_OK);

        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE app = UserDBObjectAdd("Device.PlcLogic.App", &result);
        const RTS_HANDLE device = Object("Device");
        // At one object a grant beats a denial (0x10); a nearer denial beats a farther grant (0x20);
        // "Everyone" decides only what no other group decides (0x2).
        Give(app, "GrantA", 0x10, 0);
        Give(app, "DenyB", 0, 0x30);
        Give(device, "GrantA", 0x22, 0);
        Give(app, "Everyone", 0, 0x2);
        UserDBObjectAdd("Extra", &result);
        ASSERT_EQ(UserDBObjectSetUsedRights(Object("Device.PlcLogic"), 0x3), ERR_OK);
    }

    static void Give(RTS_HANDLE object, const char* group, RTS_UI32 rights, RTS_UI32 denied) {
        const RTS_HANDLE g = Group(group);
        ASSERT_EQ(UserDBObjectAddGroup(object, g), ERR_OK);
        ASSERT_EQ(UserDBObjectSetGroupRights(object, g, rights), ERR_OK);
        ASSERT_EQ(UserDBObjectSetGroupDeniedRights(object, g, denied), ERR_OK);
    }

    struct Case {
        const char* user;
        const char* path;
        RTS_UI32 granted;
        RTS_UI32 denied;
        RTS_RESULT result = ERR_OK;
    };
    static void Expect(const Case& c) {
        RTS_UI32 granted = 0xBAD, denied = 0xBAD;
        EXPECT_EQ(UserDBObjectGetRights(c.path, User(c.user), &granted, &denied), c.result) << c.user << " " << c.path;
        if (c.result != ERR_OK) return;
        EXPECT_EQ(granted, c.granted) << c.user << " " << c.path;
        EXPECT_EQ(denied, c.denied) << c.user << " " << c.path;
    }
};

}  // namespace

TEST_F(RightsEvaluationTest, TheNearestDecisionOnThePathCountsAndGrantBeatsDenialAtOneObject) {
    const Case cases[] = {
        // Not activated: a look at the device and nothing else, whatever the objects say.
        {"fresh", "Device", 0x1, 0xFFFFFFFE},
        {"fresh", "Device.PlcLogic", 0, kAll},
        // Members of "Administrator" and "Owner" have everything, also where no object is.
        {"admin", "Device.UserManagement", kAll, 0},
        {"owner", "No.Such.Object", kAll, 0},
        // "Watch" at "Device"; "Device.Settings" has no entry of it: the decision of "Device".
        {"watcher", "Device", 0x1, 0xFFFFFFFE},
        {"watcher", "Device.Settings", 0x1, 0xFFFFFFFE},
        {"watcher", "/PlcLogic/App/x.txt", 0x1, 0xFFFFFFFE},
        // 0x10 granted and denied at the app: granted. 0x20 denied at the app, granted at the
        // device: denied. 0x2 denied by "Everyone" at the app, granted at the device: granted.
        // The rest is Everyone's: "Device.PlcLogic" denies everything to it.
        {"both", "Device.PlcLogic.App", 0x12, ~0x12u},
        // Only "Everyone": its own decisions.
        {"nobody", "Device", 0x1, 0xFFFFFFFE},
        {"nobody", "Device.PlcLogic.App", 0, kAll},
        {"nobody", "Extra", 0, 0},
        // Two missing levels below "Device.PlcLogic": judged there, within its used rights.
        {"developer", "Device.PlcLogic.Missing.Deeper", 0x3, 0xFFFFFFFC},
        // No object at all while the rights database is inactive: everything.
        {"developer", "Nowhere.Deeper", kAll, 0},
        {"developer", "Nowhere", kAll, 0},
    };
    for (const Case& c : cases) Expect(c);

    EXPECT_EQ(UserDBObjectHasRights("Device", User("watcher"), RIGHT_VIEW), ERR_OK);
    EXPECT_EQ(UserDBObjectHasRights("Device", User("watcher"), RIGHT_VIEW | RIGHT_MODIFY), ERR_ACCESS_DENIED);
    EXPECT_EQ(UserDBObjectHasRights("Extra", User("nobody"), RIGHT_VIEW), ERR_FAILED) << "nobody decided";
    EXPECT_EQ(UserDBObjectHasRights("Extra", User("nobody"), 0), ERR_OK);
    EXPECT_EQ(UserDBObjectHasRights(nullptr, User("nobody"), 0), ERR_PARAMETER);
    EXPECT_EQ(UserDBObjectHasRights("Device", RTS_INVALID_HANDLE, 0), ERR_PARAMETER);
}

TEST_F(RightsEvaluationTest, OnceActivePathsWithoutAnyObjectGiveNothing) {
    ASSERT_EQ(UserDBObjectsActivate(), ERR_OK);
    Expect({"developer", "Nowhere.Deeper", 0, 0, ERR_PARAMETER});
    Expect({"developer", "Nowhere", 0, 0});
    EXPECT_EQ(UserDBObjectHasRights("Nowhere", User("developer"), RIGHT_VIEW), ERR_FAILED);
    EXPECT_EQ(UserDBObjectHasRights("Nowhere.Deeper", User("developer"), RIGHT_VIEW), ERR_PARAMETER);
    // Administrators still have everything.
    Expect({"admin", "Nowhere.Deeper", kAll, 0});
}

TEST_F(RightsEvaluationTest, OnlyDirectMembershipCountsAndARemovedUserHasNoRights) {
    // "Watch" is a member group of "Service": a Service member gets nothing through Watch.
    AddUser("servant", {"Service"});
    RTS_UI32 rights = 0;
    ASSERT_EQ(UserDBObjectGetGroupRights(Object("/"), Group("Watch"), &rights, nullptr), ERR_OK);
    Expect({"servant", "/", kAll, 0});
    Expect({"servant", "Device.UserManagement", 0, 0xFFFFFFFF});

    const RTS_HANDLE gone = User("watcher");
    ASSERT_EQ(UserDBRemove(gone), ERR_OK);
    RTS_UI32 granted = 0, denied = 0;
    EXPECT_EQ(UserDBObjectGetRights("Device", gone, &granted, &denied), ERR_PARAMETER);
    EXPECT_EQ(UserDBObjectHasRights("Device", gone, 0), ERR_PARAMETER);
}
