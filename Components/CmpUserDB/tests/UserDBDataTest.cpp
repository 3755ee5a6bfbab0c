// Users, groups and membership in memory.
#include "UserDBTestSupport.h"

#include <cstring>

using namespace userdbtest;

namespace {

// A system whose database starts empty: an empty file was loaded.
class UserDBDataTest : public UserDBTest {
protected:
    // The base fixture must be set up first, and the file must exist before Start, which loads it.
    // Without the file, Start would build the default database with its "Administrator" and
    // "Anonymous" users, and the user lists compared below would not match.
    void SetUp() override {
        UserDBTest::SetUp();
        WriteFile(kUserFile, "");
        Start();
    }
};

// The result is preset to ERR_FAILED so that a call which does not write it cannot pass as ERR_OK.
// A mismatch is reported without ending the test, and the handle is returned in either case for
// the caller to compare.
RTS_HANDLE Add(const char* name, RTS_RESULT expected = ERR_OK) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = UserDBAdd(name, &result);
    EXPECT_EQ(result, expected) << name;
    return h;
}

RTS_HANDLE AddGroup(const char* name, RTS_RESULT expected = ERR_OK) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = UserDBGroupAdd(name, &result);
    EXPECT_EQ(result, expected) << name;
    return h;
}

}  // namespace

TEST_F(UserDBDataTest, ANewUserJoinsEveryoneWhichIsCreatedWhenMissingAndForcedTo0x4E) {
    // The owners' access objects brought "Everyone" along; without it the first user brings it back.
    ASSERT_EQ(UserDBGroupRemove(Group("Everyone")), ERR_OK);
    const RTS_HANDLE anna = Add("anna");
    EXPECT_EQ(UserProperty("anna"), USERDB_PROP_NEW);
    EXPECT_EQ(GroupProperty("Everyone"), USERDB_PROP_EVERYONE);
    EXPECT_EQ(UsersOf("Everyone"), (std::vector<std::string>{"anna"}));
    ASSERT_EQ(UserDBGroupSetProperty(Group("Everyone"), 0x1234), ERR_OK);
    Add("bert");
    EXPECT_EQ(GroupProperty("Everyone"), USERDB_PROP_EVERYONE);
    EXPECT_EQ(UsersOf("Everyone"), (std::vector<std::string>{"anna", "bert"}));
    // Under an existing name: the existing record, nothing changes.
    EXPECT_EQ(Add("anna", ERR_DUPLICATE), anna);
    EXPECT_EQ(AddGroup("Everyone", ERR_DUPLICATE), Group("Everyone"));
    EXPECT_EQ(Users(), (std::vector<std::string>{"anna", "bert"}));
    EXPECT_EQ(Add(nullptr, ERR_PARAMETER), RTS_INVALID_HANDLE);
}

TEST_F(UserDBDataTest, NamesThatTheFileCouldNotKeepAreRefusedWhereTheyAreAdded) {
    const std::string longest(USERDB_MAX_NAME_LEN, 'n');
    // Names at exactly the length limit pass, as do spaces, dots, slashes, ampersands and bytes
    // above 0x7F. Users and groups have separate name spaces, so the same text can be added as
    // both.
    for (const std::string& name : {longest, std::string("Ünïcode name with spaces"), std::string("a/b.c&d")}) {
        EXPECT_NE(Add(name.c_str()), RTS_INVALID_HANDLE);
        EXPECT_NE(AddGroup(name.c_str()), RTS_INVALID_HANDLE);
    }
    struct Case {
        std::string name;
        RTS_RESULT result;
    };
    // The first name holds a whole user record; written to the file as it is, its quotes, comma
    // and angle brackets would be read as syntax. Length has its own code: one character over the
    // limit gives ERR_BUFFERSIZE, where a refused character gives ERR_PARAMETER.
    const Case refused[] = {
        {"a,<user name=\"Administrator\" passwordstring=\"p\"/>", ERR_PARAMETER},
        {"comma,", ERR_PARAMETER},     {"hash#", ERR_PARAMETER}, {"semi;colon", ERR_PARAMETER},
        {"quote\"", ERR_PARAMETER},   {"<less", ERR_PARAMETER}, {"more>", ERR_PARAMETER},
        {"equals=", ERR_PARAMETER},   {"line\r\nend", ERR_PARAMETER}, {"tab\t", ERR_PARAMETER},
        {"del\x7f", ERR_PARAMETER},   {"eof\xff", ERR_PARAMETER},
        {longest + "n", ERR_BUFFERSIZE}, {std::string(200, 'x'), ERR_BUFFERSIZE},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Add(c.name.c_str(), c.result), RTS_INVALID_HANDLE) << c.name;
        EXPECT_EQ(AddGroup(c.name.c_str(), c.result), RTS_INVALID_HANDLE) << c.name;
    }
    EXPECT_EQ(Users().size(), 3u);
}

// Administrators are the members of the group named "Administrator"; removing a user is refused
// while that user is the group's only member. "other" does not count as a second one, as it never
// joined the group.
TEST_F(UserDBDataTest, TheOnlyAdministratorCannotBeRemoved) {
    const RTS_HANDLE administrators = AddGroup("Administrator");
    const RTS_HANDLE admin = Add("admin");
    const RTS_HANDLE other = Add("other");
    ASSERT_EQ(UserDBGroupAddUser(administrators, admin), ERR_OK);
    EXPECT_EQ(UserDBRemove(admin), ERR_NOT_SUPPORTED);
    EXPECT_EQ(UserDBRemove(other), ERR_OK) << "not an administrator";
    const RTS_HANDLE second = Add("second");
    ASSERT_EQ(UserDBGroupAddUser(administrators, second), ERR_OK);
    EXPECT_EQ(UserDBRemove(admin), ERR_OK) << "two administrators: either may go";
    EXPECT_EQ(UserDBRemove(second), ERR_NOT_SUPPORTED);
    EXPECT_EQ(UsersOf("Everyone"), (std::vector<std::string>{"second"}));
    EXPECT_EQ(UserDBRemove(admin), ERR_PARAMETER) << "gone";
    EXPECT_EQ(UserDBClose(admin), ERR_PARAMETER);
    EXPECT_EQ(UserDBClose(second), ERR_OK);
}

TEST_F(UserDBDataTest, PasswordsAreKeptAsUpperCaseDigestsAndChecked) {
    const RTS_HANDLE user = Add("user");
    // Never set: nothing matches, not even the empty password.
    EXPECT_EQ(UserDBCheckPassword(user, ""), ERR_FAILED);
    EXPECT_EQ(Digest("user"), "");

    ASSERT_EQ(UserDBSetPassword(user, "secret"), ERR_OK);
    EXPECT_EQ(Digest("user"), Md5("secret"));
    EXPECT_EQ(UserDBCheckPassword(user, "secret"), ERR_OK);
    EXPECT_EQ(UserDBCheckPassword(user, "Secret"), ERR_FAILED);
    EXPECT_EQ(UserDBSetPassword(user, "secret"), ERR_DUPLICATE);
    ASSERT_EQ(UserDBSetPassword(user, ""), ERR_OK);
    EXPECT_EQ(Digest("user"), Md5(""));
    EXPECT_EQ(UserDBCheckPassword(user, ""), ERR_OK);
    EXPECT_EQ(UserDBCheckPassword(user, nullptr), ERR_PARAMETER);
    EXPECT_EQ(UserDBCheckPassword(RTS_INVALID_HANDLE, "x"), ERR_PARAMETER);

    // A digest goes in as it is given: in lower case it never matches.
    std::string lower = Md5("abc");
    // Md5 yields upper-case digits, as the comparison with Digest above shows. Lowering them gives
    // the right hash in a form that the case-sensitive comparison does not match.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    RTS_UI32 size = USERDB_MD5_SIZE;
    ASSERT_EQ(UserDBSetPasswordMD5(user, lower.c_str(), &size), ERR_OK);
    EXPECT_EQ(UserDBCheckPassword(user, "abc"), ERR_FAILED);
    EXPECT_EQ(UserDBSetPasswordMD5(user, lower.c_str(), &size), ERR_DUPLICATE);
    // Only 32 hexadecimal digits: anything else could break the file once written.
    for (const char* bad : {"\",<user name=a passwordstring=p \"", "0123456789ABCDEF0123456789ABCDEG", "ABC"}) {
        char text[USERDB_MD5_SIZE] = {};
        // The buffer is zeroed and one byte is held back, so the text stays terminated even where
        // the source is longer. The second text has the full 32 characters and fails on its final
        // 'G'; "ABC" fails on its length.
        std::strncpy(text, bad, sizeof(text) - 1);
        // The size is both input and output: a call may write the needed size into it, so it is
        // set again before each call.
        size = USERDB_MD5_SIZE;
        EXPECT_EQ(UserDBSetPasswordMD5(user, text, &size), ERR_PARAMETER) << bad;
    }
    // 32 bytes hold the digits but not the terminating NUL, so the call is refused and the needed
    // size comes back through the argument.
    size = 32;
    EXPECT_EQ(UserDBSetPasswordMD5(user, lower.c_str(), &size), ERR_BUFFERSIZE);
    EXPECT_EQ(size, USERDB_MD5_SIZE);
    size = 33;
    EXPECT_EQ(UserDBSetPasswordMD5(user, nullptr, &size), ERR_OK);
    EXPECT_EQ(Digest("user"), lower);
    char digest[40] = {};
    size = 20;
    EXPECT_EQ(UserDBGetPasswordMD5(user, digest, &size), ERR_BUFFERSIZE);
    EXPECT_EQ(size, USERDB_MD5_SIZE);
    size = sizeof(digest);
    EXPECT_EQ(UserDBGetPasswordMD5(user, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, USERDB_MD5_SIZE);
}

TEST_F(UserDBDataTest, APropertyWithoutActivationOrPasswordRightGetsThePasswordRight) {
    const RTS_HANDLE user = Add("user");
    const RTS_HANDLE group = AddGroup("group");
    struct Case {
        RTS_UI32 set;
        RTS_UI32 stored;
    };
    // 0x2000 is added when neither 0x1000 (activation) nor 0x2000 (password right) is set: 0
    // becomes 0x2000 and 0x8F becomes 0x208F, while 0x1000 and 0x2000 already carry one of the two
    // and stay as they are.
    for (const Case& c : {Case{0, 0x2000}, Case{0x1000, 0x1000}, Case{0x2000, 0x2000}, Case{0x8F, 0x208F}}) {
        ASSERT_EQ(UserDBSetProperty(user, c.set), ERR_OK);
        EXPECT_EQ(UserProperty("user"), c.stored) << c.set;
        ASSERT_EQ(UserDBGroupSetProperty(group, c.set), ERR_OK);
        EXPECT_EQ(GroupProperty("group"), c.set) << "groups keep the value";
    }
    RTS_UI32 property = 0;
    EXPECT_EQ(UserDBGetProperty(RTS_INVALID_HANDLE, &property), ERR_PARAMETER);
    EXPECT_EQ(UserDBGetProperty(user, nullptr), ERR_PARAMETER);
    RTS_UI32 userMask = 0, groupMask = 0;
    EXPECT_EQ(UserDBIsConfigurable(&userMask, &groupMask), ERR_OK);
    EXPECT_EQ(userMask, 0x0FFFFF7Fu);
    EXPECT_EQ(groupMask, 0x0FFFFF7Fu);
    EXPECT_EQ(UserDBIsConfigurable(nullptr, nullptr), ERR_OK);
}

TEST_F(UserDBDataTest, MembersAreListedInTheOrderTheyJoined) {
    const RTS_HANDLE a = Add("a");
    const RTS_HANDLE b = Add("b");
    const RTS_HANDLE g = AddGroup("g");
    const RTS_HANDLE h = AddGroup("h");
    EXPECT_EQ(UserDBGroupAddUser(g, b), ERR_OK);
    EXPECT_EQ(UserDBGroupAddUser(g, a), ERR_OK);
    EXPECT_EQ(UserDBGroupAddUser(g, b), ERR_OK) << "a second time: still one entry";
    EXPECT_EQ(UsersOf("g"), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(UserDBGroupHasUser(g, a), ERR_OK);
    EXPECT_EQ(UserDBGroupHasUser(h, a), ERR_FAILED);
    EXPECT_EQ(UserDBGroupHasUser(h, RTS_INVALID_HANDLE), ERR_PARAMETER);

    EXPECT_EQ(UserDBGroupAddMember(g, h), ERR_OK);
    // Repeating a membership is reported for groups but not for users: a second UserDBGroupAddUser
    // returns ERR_OK, a second UserDBGroupAddMember ERR_DUPLICATE.
    EXPECT_EQ(UserDBGroupAddMember(g, h), ERR_DUPLICATE);
    EXPECT_EQ(UserDBGroupAddMember(h, h), ERR_OK) << "nothing stops a group from being its own member";
    EXPECT_EQ(MemberGroupsOf("g"), (std::vector<std::string>{"h"}));
    EXPECT_EQ(UserDBGroupHasMember(g, h), ERR_OK);
    EXPECT_EQ(UserDBGroupHasMember(h, g), ERR_FAILED);

    // The groups of a user, in group-list order.
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE everyone = Group("Everyone");
    // "Everyone" was there before "g" was added, so it comes first. The walk takes the previous
    // group's handle; after "g" only "h" remains, which does not hold the user, so it ends with
    // ERR_NO_OBJECT.
    EXPECT_EQ(UserDBGetFirstGroup(a, &result), everyone);
    EXPECT_EQ(UserDBGetNextGroup(a, everyone, &result), g);
    EXPECT_EQ(UserDBGetNextGroup(a, g, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    EXPECT_EQ(UserDBGroupRemoveUser(g, b), ERR_OK);
    EXPECT_EQ(UserDBGroupRemoveUser(g, b), ERR_PARAMETER);
    EXPECT_EQ(UserDBGroupRemoveMember(g, h), ERR_OK);
    EXPECT_EQ(UserDBGroupRemoveMember(g, h), ERR_PARAMETER);
    EXPECT_EQ(UserDBGroupGetFirstMember(g, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // "a" is still in the group, but the walk has no place to go on from once "b" has left it, so
    // a caller must fetch the next user before removing the current one.
    EXPECT_EQ(UserDBGroupGetNextUser(g, b, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // A removed group leaves the member lists of the others.
    ASSERT_EQ(UserDBGroupRemove(h), ERR_OK);
    EXPECT_EQ(MemberGroupsOf("g"), (std::vector<std::string>{}));
    EXPECT_EQ(UserDBGroupAddMember(g, h), ERR_PARAMETER);
}

// The result of a failed open separates three states: ERR_NOT_IMPLEMENTED for an empty file that
// was loaded, ERR_PARAMETER for an unknown name while users exist, and ERR_NOT_INITIALIZED once
// the database was released. A caller that merged them could take a released database for one
// without user management.
TEST_F(UserDBDataTest, OpenTellsADeliberatelyEmptyDatabaseFromOneThatIsNot) {
    RTS_RESULT result = ERR_FAILED;
    // Loaded from a file without users: "no user management".
    EXPECT_EQ(UserDBOpen("anybody", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);
    const RTS_HANDLE a = Add("a");
    EXPECT_EQ(UserDBOpen("a", &result), a);
    EXPECT_EQ(UserDBOpen("b", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(UserDBOpen(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Only emptied (on the way to a new database): the device stays closed.
    ASSERT_EQ(UserDBRelease(), ERR_OK);
    EXPECT_EQ(UserDBOpen("a", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    EXPECT_EQ(UserDBGetFirst(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(UserDBGroupGetFirst(&result), RTS_INVALID_HANDLE);
    // An empty group list is reported as ERR_PARAMETER, where an empty user list gives
    // ERR_NO_OBJECT; code that walks both lists has to expect both.
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(UserDBDataTest, PoolsGrowBeyondTheirStaticRoom) {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.push_back("user" + std::to_string(i));
        Add(names.back().c_str());
        AddGroup(("group" + std::to_string(i)).c_str());
        ASSERT_EQ(UserDBGroupAddUser(Group("group0"), User(names.back())), ERR_OK);
    }
    EXPECT_EQ(Users(), names);
    // Twenty groups were added here; "Everyone" is the twenty-first.
    EXPECT_EQ(Groups().size(), 21u);
    EXPECT_EQ(UsersOf("group0"), names);
    ASSERT_EQ(UserDBRelease(), ERR_OK);
    EXPECT_EQ(Users().size(), 0u);
    EXPECT_EQ(Groups().size(), 0u);
}

TEST_F(UserDBDataTest, NamesAreCopiedOutBoundedOrMeasured) {
    const RTS_HANDLE user = Add("abcdef");
    char buffer[8];
    RTS_UI32 size = 4;
    // With room for 4 bytes the copy is cut to three characters and the NUL. The size stays 4
    // here, unlike the digest calls, which report the needed size on ERR_BUFFERSIZE; the needed 7
    // (six characters and the NUL) comes from the call without a buffer.
    EXPECT_EQ(UserDBGetName(user, buffer, &size), ERR_BUFFERSIZE);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(size, 4u);
    size = 0;
    EXPECT_EQ(UserDBGetName(user, nullptr, &size), ERR_OK);
    EXPECT_EQ(size, 7u);
    // Filling the buffer first shows that the failed call writes to it: the first and the last
    // byte both read zero afterwards, so the caller is left with an empty string.
    std::memset(buffer, 'x', sizeof(buffer));
    size = sizeof(buffer);
    EXPECT_EQ(UserDBGetName(RTS_INVALID_HANDLE, buffer, &size), ERR_PARAMETER);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[7], '\0');
    EXPECT_EQ(UserDBGetName(user, buffer, nullptr), ERR_PARAMETER);
}

TEST_F(UserDBDataTest, RemovingAGroupTakesItsEntriesOffEveryObject) {
    const RTS_HANDLE group = AddGroup("Service");
    const RTS_HANDLE device = Object("Device");
    const RTS_HANDLE settings = Object("Device.Settings");
    ASSERT_EQ(UserDBObjectAddGroup(device, group), ERR_OK);
    ASSERT_EQ(UserDBObjectAddGroup(settings, group), ERR_OK);
    ASSERT_EQ(UserDBGroupRemove(group), ERR_OK);
    RTS_UI32 rights = 0;
    // The rights are asked for with the removed group's handle, on a parent object and on its
    // child, as each was given an entry of its own.
    EXPECT_EQ(UserDBObjectGetGroupRights(device, group, &rights, nullptr), ERR_PARAMETER);
    EXPECT_EQ(UserDBObjectGetGroupRights(settings, group, &rights, nullptr), ERR_PARAMETER);
    EXPECT_EQ(UserDBObjectAddGroup(device, group), ERR_PARAMETER) << "no entries for a group that is gone";
}
