// The database a device starts with when it has no file, its enforcement, and the way back to it.
#include "UserDBTestSupport.h"

using namespace userdbtest;

namespace {

// The initial password of "Administrator" that the operator is told.
constexpr const char* kInitialPassword = "VcAdmin#Init1";

// Compared element by element with what the database lists, so the order counts as well as the
// names: a change in the order of creation fails the tests.
const std::vector<std::string> kDefaultGroups = {"Everyone", "Watch", "Service", "Developer", "Administrator"};
const std::vector<std::string> kDefaultUsers = {"Administrator", "Anonymous"};

}  // namespace

TEST_F(UserDBTest, WithoutFilesTheDefaultDatabaseIsBuiltButNotWritten) {
    Start();
    EXPECT_EQ(Groups(), kDefaultGroups);
    EXPECT_EQ(GroupProperty("Everyone"), 0x4Eu);
    EXPECT_EQ(GroupProperty("Watch"), 0x0FFFFF7Fu);
    EXPECT_EQ(GroupProperty("Developer"), 0x0FFFFF7Fu);
    EXPECT_EQ(GroupProperty("Administrator"), 0x8Fu);
    EXPECT_EQ(MemberGroupsOf("Watch"), (std::vector<std::string>{}));
    // The groups form a chain: "Administrator" holds "Developer", which holds "Service", which
    // holds "Watch".
    EXPECT_EQ(MemberGroupsOf("Service"), (std::vector<std::string>{"Watch"}));
    EXPECT_EQ(MemberGroupsOf("Developer"), (std::vector<std::string>{"Service"}));
    EXPECT_EQ(MemberGroupsOf("Administrator"), (std::vector<std::string>{"Developer"}));

    EXPECT_EQ(Users(), kDefaultUsers);
    EXPECT_EQ(UsersOf("Administrator"), kDefaultUsers);
    EXPECT_EQ(UsersOf("Everyone"), kDefaultUsers);
    // 0x0FFFEEFF lacks bit 0x1000, the activation, but has 0x2000, the password right. The
    // 0x0FFFFF7F of "Anonymous" has both bits, so that user counts as activated.
    EXPECT_EQ(UserProperty("Administrator"), 0x0FFFEEFFu) << "not activated: the first login demands a new password";
    EXPECT_EQ(UserProperty("Anonymous"), 0x0FFFFF7Fu);
    EXPECT_EQ(UserDBCheckPassword(User("Administrator"), kInitialPassword), ERR_OK);
    EXPECT_EQ(UserDBCheckPassword(User("Anonymous"), ""), ERR_OK);

    // Building the defaults writes nothing; the files appear once UserDBStore and
    // UserDBRightsStore are called, as the reset test below does.
    EXPECT_FALSE(FileExists(kUserFile));
    EXPECT_FALSE(FileExists(kRightsFile));
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "<user>Anonymous</user> logs in without a password and has all rights"), 1u);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "is no MD5 digest"), 0u) << "the settings are not set: their defaults hold";
}

TEST_F(UserDBTest, TheDefaultRightsFollowTheTableAndEveryObjectHasAnEntryForEveryone) {
    Start();
    constexpr RTS_UI32 all = 0xFFFFFFFF;
    struct Cell {
        const char* object;
        const char* group;
        RTS_UI32 rights;
        RTS_UI32 denied;
    };
    // Rights and denied rights are separate masks. Under "Device" the second is the complement of
    // the first: 0x9 goes with 0xFFFFFFF6. Under "Device.Settings", "Service" gets 0x2 with
    // nothing denied, and "Everyone" has both masks zero, which is still an entry and so returns
    // ERR_OK.
    const Cell cells[] = {
        {"Device", "Administrator", all, 0},          {"Device", "Developer", 0x9, 0xFFFFFFF6},
        {"Device", "Service", 0x9, 0xFFFFFFF6},       {"Device", "Watch", 0x1, 0xFFFFFFFE},
        {"Device", "Everyone", 0x1, 0xFFFFFFFE},
        {"Device.UserManagement", "Administrator", all, 0}, {"Device.UserManagement", "Developer", 0, all},
        {"Device.UserManagement", "Watch", 0, all},   {"Device.UserManagement", "Everyone", 0, all},
        {"Device.PlcShell", "Administrator", all, 0}, {"Device.PlcShell", "Service", 0, all},
        {"Device.PlcLogic", "Administrator", all, 0}, {"Device.PlcLogic", "Developer", all, 0},
        {"Device.PlcLogic", "Service", 0x1, 0xFFFFFFFE}, {"Device.PlcLogic", "Everyone", 0, all},
        {"Device.PlcLogic.__Backup&Restore", "Developer", 0x3, 0},
        {"Device.PlcLogic.__Backup&Restore", "Service", 0x3, 0},
        {"Device.PlcLogic.__Backup&Restore", "Watch", 0, all},
        {"Device.PlcLogic.__Backup&Restore", "Everyone", 0, 0},
        {"Device.Settings", "Developer", all, 0},     {"Device.Settings", "Service", 0x2, 0},
        {"Device.Settings", "Everyone", 0, 0},
        {"Device.X509", "Administrator", all, 0},     {"Device.X509", "Developer", 0, all},
        {"/", "Administrator", all, 0},               {"/", "Service", all, 0},
        {"/", "Watch", 0x1, 0xFFFFFFFE},              {"/", "Everyone", 0, all},
    };
    for (const Cell& c : cells) {
        // 0xBAD occurs in no cell, so an output that the call leaves unwritten is noticed.
        RTS_UI32 rights = 0xBAD, denied = 0xBAD;
        EXPECT_EQ(UserDBObjectGetGroupRights(Object(c.object), Group(c.group), &rights, &denied), ERR_OK)
            << c.object << " " << c.group;
        EXPECT_EQ(rights, c.rights) << c.object << " " << c.group;
        EXPECT_EQ(denied, c.denied) << c.object << " " << c.group;
    }
    // Empty cells make no entry.
    for (const auto& [object, group] : {std::pair{"Device.PlcLogic.__Backup&Restore", "Administrator"},
                                        std::pair{"Device.Settings", "Watch"}}) {
        // A pair without an entry is refused with ERR_PARAMETER, which keeps it apart from an
        // entry whose masks are both zero, such as "Everyone" on the same two objects.
        EXPECT_EQ(UserDBObjectGetGroupRights(Object(object), Group(group), nullptr, nullptr), ERR_PARAMETER);
    }
}

// Three starting points are tried in turn: the built-in database, an emptied one, and an emptied
// one that has a group "Administrator". UserDBRelease also undoes the effect of the first
// enforcement, so that UserDBEnforce acts again.
TEST_F(UserDBTest, EnforcingRemovesAnonymousOnceAndLeavesALoadedDatabaseAlone) {
    Start();
    ASSERT_EQ(UserDBEnforce(), ERR_OK);
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator"}));
    // Enforced once, the database counts as configured: a second call does nothing.
    RTS_RESULT result = ERR_FAILED;
    UserDBAdd("Anonymous", &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(UserDBEnforce(), ERR_OK);
    EXPECT_EQ(Users(), kDefaultUsers);

    // Emptied: the administrator comes back with the initial password.
    ASSERT_EQ(UserDBRelease(), ERR_OK);
    ASSERT_EQ(UserDBEnforce(), ERR_OK);
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator"}));
    EXPECT_EQ(UsersOf("Administrator"), (std::vector<std::string>{"Administrator"}));
    EXPECT_EQ(GroupProperty("Administrator"), 0x8Fu);
    EXPECT_EQ(UserProperty("Administrator"), 0x0FFFEEFFu);
    EXPECT_EQ(UserDBCheckPassword(User("Administrator"), kInitialPassword), ERR_OK);

    // No users but a group "Administrator": nothing is created.
    ASSERT_EQ(UserDBRelease(), ERR_OK);
    UserDBGroupAdd("Administrator", &result);
    // Without a user and with the group already present, enforcement gives up with ERR_FAILED. A
    // caller has to handle that, since the database still has no user who could log in.
    EXPECT_EQ(UserDBEnforce(), ERR_FAILED);
    EXPECT_EQ(Users(), (std::vector<std::string>{}));
}

// The file holds just the user that enforcement takes out of the built-in database. It stays here,
// as a database that came from a file is left alone.
TEST_F(UserDBTest, EnforcingADatabaseReadFromAFileChangesNothing) {
    WriteFile(kUserFile, "<user name=\"Anonymous\" property=0x0fffff7f/>\r\n");
    Start();
    ASSERT_EQ(UserDBEnforce(), ERR_OK);
    EXPECT_EQ(Users(), (std::vector<std::string>{"Anonymous"}));
}

TEST_F(UserDBTest, AResetToOriginRestoresTheDefaultsAndRemovesTheFiles) {
    Start();
    // The extra user and the removed group make both lists differ from the defaults, and the
    // stores put that state into files, so the checks after the reset cannot pass by chance.
    AddUser("operator", {"Service"});
    ASSERT_EQ(UserDBGroupRemove(Group("Watch")), ERR_OK);
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    // A file of the older name would bring the old users back at the next start.
    WriteFile("UserMgmtDB.csv", FileText(kUserFile));
    WriteFile("UserMgmtRightsDB.csv", FileText(kRightsFile));

    // The requester keeps the user management: nothing changes.
    ResetOrigin(0x1);
    EXPECT_NE(User("operator"), RTS_INVALID_HANDLE);
    EXPECT_TRUE(FileExists(kUserFile));
    EXPECT_TRUE(FileExists(kRightsFile));

    ResetOrigin(0x0);
    EXPECT_EQ(Users(), kDefaultUsers);
    EXPECT_EQ(Groups(), kDefaultGroups);
    RTS_UI32 rights = 0, denied = 0;
    ASSERT_EQ(UserDBObjectGetGroupRights(Object("/"), Group("Watch"), &rights, &denied), ERR_OK);
    EXPECT_EQ(rights, 0x1u);
    for (const char* file : {kUserFile, kRightsFile, "UserMgmtDB.csv", "UserMgmtRightsDB.csv"}) {
        EXPECT_FALSE(FileExists(file)) << file;
    }
    // The start after the reset finds none of the four files, so it has to build the defaults
    // again; a leftover user file would bring "operator" back.
    Restart();
    EXPECT_EQ(Users(), kDefaultUsers);
    EXPECT_EQ(Groups(), kDefaultGroups);

    // An event without its record takes the user management along too.
    AddUser("operator", {});
    ResetOriginWithoutRecord();
    EXPECT_EQ(Users(), kDefaultUsers);
}

TEST_F(UserDBTest, TheBuiltInPasswordsAreSettingsThatHoldOnlyDigests) {
    std::string lower = Md5("device specific");
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    Start("[CmpUserDB]\nDefaultDatabase.AdministratorPasswordMD5=" + lower +
          "\nDefaultDatabase.AnonymousPasswordMD5=" + Md5("not empty") + "\n");
    // The setting was written in lower case, yet the stored digest is the upper-case form, so the
    // password matches. UserDBSetPasswordMD5 differs: it keeps the digest as given, and one in
    // lower case never matches.
    EXPECT_EQ(Digest("Administrator"), Md5("device specific"));
    EXPECT_EQ(UserDBCheckPassword(User("Administrator"), "device specific"), ERR_OK);
    EXPECT_EQ(UserDBCheckPassword(User("Anonymous"), "not empty"), ERR_OK);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "logs in without a password"), 0u) << "Anonymous has a password";

    // A value that is no digest: the built-in one, and a warning.
    Stop();
    Start("[CmpUserDB]\nDefaultDatabase.AdministratorPasswordMD5=secret\n");
    EXPECT_EQ(UserDBCheckPassword(User("Administrator"), kInitialPassword), ERR_OK);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "DefaultDatabase.AdministratorPasswordMD5 is no MD5 digest"), 1u);
}

TEST_F(UserDBTest, AnEmptyFileMeansNoUserManagementAndIsAnnounced) {
    // The file has only comment lines, the two headings that a store writes. It is undamaged and
    // gives no user, so the open below returns ERR_NOT_IMPLEMENTED and not the ERR_NOT_INITIALIZED
    // of a released database.
    WriteFile(kUserFile, "#User\r\n#Group,User(user=),MemberGroup(group=)\r\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{}));
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(UserDBOpen("Administrator", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "The user database holds no user"), 1u);
}
