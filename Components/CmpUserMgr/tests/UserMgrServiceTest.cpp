// The user-management service group over the service server: reading and replacing the user and
// rights databases, adding and removing a user, changing the own password, and the checks in
// front of each service.
#include "UserMgrTestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpSecurityManagerItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "FileFaults.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace usermgrtest {
namespace {

struct DbUser {
    std::string name;
    std::string password;
    RTS_UI32 property = 0x0FFFFF7F;
};
struct DbGroup {
    std::string name;
    RTS_UI32 property = 0x0FFFFF7F;
    std::vector<std::string> users;
    std::vector<std::string> groups;
};

// A complete user database as service 2 takes it.
Bytes Database(const std::vector<DbUser>& users, const std::vector<DbGroup>& groups) {
    TagBuilder b;
    for (const DbUser& u : users) {
        b.Begin(0x81).Text(0x03, u.name).Text(0x05, Md5(u.password)).U32(0x04, u.property).End();
    }
    for (const DbGroup& g : groups) {
        b.Begin(0x82).Text(0x03, g.name).U32(0x04, g.property);
        for (const std::string& user : g.users) b.Text(0x07, user);
        for (const std::string& group : g.groups) b.Text(0x06, group);
        b.End();
    }
    return b.Build();
}

// The groups that must be named by every replacement of the default database.
std::vector<DbGroup> Mandatory(std::vector<std::string> administrators) {
    return {{"Everyone", USERDB_PROP_EVERYONE, {}, {}}, {"Administrator", 0x8F, std::move(administrators), {}}};
}

Bytes FlatUser(const std::string& name, const std::string& password) {
    TagBuilder b;
    b.Begin(0x81);
    if (!name.empty()) b.Text(0x03, name);
    if (!password.empty()) b.Text(0x05, password);
    return b.End().Build();
}

std::vector<std::string> Texts(const Tag& parent, RTS_UI32 id) {
    std::vector<std::string> texts;
    for (const Tag& child : parent.children) {
        if (child.id == id) texts.push_back(TextOf(child));
    }
    return texts;
}

// The names of the top-level parents with this id.
std::vector<std::string> Entries(const ServiceReply& reply, RTS_UI32 id) {
    std::vector<std::string> names;
    for (const Tag& tag : reply.tags) {
        if (tag.id == id && tag.Find(0x03) != nullptr) names.push_back(TextOf(*tag.Find(0x03)));
    }
    return names;
}

class Service : public UserMgrTest {
protected:
    void SetUp() override {
        UserMgrTest::SetUp();
        Start();
        AddUser("boss", {"Administrator"}, "pw");
        LoginOk(kChannelA, "boss", "pw");
        hChanged_ = EventOpen(USERMGR_EVT_USER_MGMT_CHANGED, CMPID_CmpUserMgr, nullptr);
        EventRegisterCallbackFunction2(hChanged_, &Record, 0, this);
    }
    void TearDown() override {
        if (hChanged_ != RTS_INVALID_HANDLE) {
            EventUnregisterCallbackFunction2(hChanged_, &Record, this);
            EventClose(hChanged_);
        }
        UserMgrTest::TearDown();
    }
    static void Record(EventParameter* p) {
        auto* changed = static_cast<UserMgmtChangedParameter*>(p->pParameter);
        auto* test = static_cast<Service*>(p->pUserParameter);
        test->changes_.push_back({changed->userDbChanged, changed->rightsDbChanged});
    }
    // A user who may view the user management but not change it.
    void AddViewer(const std::string& name) {
        AddUser(name, {"Watch"}, "pw");
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE object = UserDBObjectOpen(USERMGR_ACCESS_OBJECT, &result);
        const RTS_HANDLE watch = UserDBGroupOpen("Watch", &result);
        ASSERT_EQ(UserDBObjectSetGroupRights(object, watch, 0x1), ERR_OK);
        ASSERT_EQ(UserDBObjectSetGroupDeniedRights(object, watch, 0x2), ERR_OK);
    }

    RTS_HANDLE hChanged_ = RTS_INVALID_HANDLE;
    std::vector<std::pair<RTS_UI32, RTS_UI32>> changes_;
};

TEST_F(Service, ReadingTheUsersSendsDigestsOnlyToWhoMayChangeThem) {
    const ServiceReply full = UserMgmt(kChannelA, 1);
    ASSERT_TRUE(full.wellFormed);
    ASSERT_NE(full.Find(0x01), nullptr);
    EXPECT_EQ(full.Find(0x01)->U32(), USERDB_CONFIGURABLE_MASK);
    EXPECT_EQ(full.Find(0x02)->U32(), USERDB_CONFIGURABLE_MASK);
    EXPECT_EQ(Entries(full, 0x81), (std::vector<std::string>{"Administrator", "boss"}));
    for (const Tag& tag : full.tags) {
        if (tag.id == 0x81 && TextOf(*tag.Find(0x03)) == "boss") {
            EXPECT_EQ(TextOf(*tag.Find(0x05)), Md5("pw"));
        }
        // "Anonymous" is never listed, not even as a member.
        if (tag.id == 0x82 && TextOf(*tag.Find(0x03)) == "Administrator") {
            EXPECT_EQ(Texts(tag, 0x07), (std::vector<std::string>{"Administrator", "boss"}));
        }
        if (tag.id == 0x82 && TextOf(*tag.Find(0x03)) == "Developer") {
            EXPECT_EQ(Texts(tag, 0x06), std::vector<std::string>{"Service"});
        }
    }
    EXPECT_EQ(Entries(full, 0x82).size(), 5u);

    AddViewer("viewer");
    LoginOk(kChannelB, "viewer", "pw");
    const ServiceReply viewed = UserMgmt(kChannelB, 1);
    EXPECT_EQ(Entries(viewed, 0x81), (std::vector<std::string>{"Administrator", "boss", "viewer"}));
    for (const Tag& tag : viewed.tags) EXPECT_TRUE(tag.id != 0x81 || tag.Find(0x05) == nullptr);
}

TEST_F(Service, ARefusedServiceAnswersWithTheAccessErrorBlock) {
    AddUser("dev", {"Developer"}, "pw");
    LoginOk(kChannelB, "dev", "pw");
    // Reading the users: the requester's own entry first.
    const ServiceReply read = UserMgmt(kChannelB, 1);
    AccessError error;
    ASSERT_TRUE(FindAccessError(read, &error));
    ASSERT_EQ(read.tags.size(), 5u);
    EXPECT_EQ(Entries(read, 0x81), std::vector<std::string>{"dev"});
    EXPECT_EQ(error.object, USERMGR_ACCESS_OBJECT);
    EXPECT_EQ(error.rights, USERMGR_RIGHT_VIEW);
    EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    for (RTS_UI16 service : {2, 3, 4, 5, 6}) {
        const ServiceReply reply = UserMgmt(kChannelB, service, FlatUser("x", "y"));
        ASSERT_TRUE(FindAccessError(reply, &error)) << service;
        EXPECT_EQ(reply.tags.size(), 4u) << service;
        EXPECT_EQ(error.rights, service == 3 ? USERMGR_RIGHT_VIEW : USERMGR_RIGHT_MODIFY) << service;
    }
    // Unknown services have no reply body; the service layer answers with the code.
    EXPECT_EQ(UserMgmt(kChannelA, 8).Error(), ERR_SERVICE_NOT_SUPPORTED);
    EXPECT_EQ(Users().size(), 4u) << "nothing changed";
}

TEST_F(Service, AnonymousMayNeitherAddNorRemoveUsers) {
    LoginOk(kChannelB, "", "");
    AccessError error;
    ASSERT_TRUE(FindAccessError(UserMgmt(kChannelB, 5, FlatUser("new", "pw")), &error));
    EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    EXPECT_EQ(error.rights, USERMGR_RIGHT_MODIFY);
    const ServiceReply removed = UserMgmt(kChannelB, 6, FlatUser("boss", ""));
    EXPECT_FALSE(FindAccessError(removed, &error));
    EXPECT_EQ(Results(removed), std::vector<RTS_UI16>{ERR_ACCESS_DENIED});
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator", "Anonymous", "boss"}));
}

TEST_F(Service, AddingAndRemovingAUser) {
    EXPECT_EQ(Results(UserMgmt(kChannelA, 5, FlatUser("boss", "x"))), std::vector<RTS_UI16>{ERR_DUPLICATE});
    EXPECT_EQ(Results(UserMgmt(kChannelA, 5, FlatUser("new", ""))), std::vector<RTS_UI16>{ERR_PARAMETER});
    EXPECT_EQ(Results(UserMgmt(kChannelA, 5, FlatUser("bad,name", "pw"))), std::vector<RTS_UI16>{ERR_PARAMETER});
    EXPECT_TRUE(changes_.empty());

    // A configured user ends the password-less "Anonymous"; the new user is an administrator.
    LoginOk(kChannelB, "", "");
    EXPECT_EQ(Results(UserMgmt(kChannelA, 5, FlatUser("new", "npw"))), std::vector<RTS_UI16>{ERR_OK});
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator", "boss", "new"}));
    EXPECT_EQ(UsersOf("Administrator"), (std::vector<std::string>{"Administrator", "boss", "new"}));
    EXPECT_NE(FileText(".UserMgmtDB.csv").find(Md5("npw")), std::string::npos);
    AccessError error;
    EXPECT_TRUE(FindAccessError(UserMgmt(kChannelB, 1), &error)) << "the anonymous login ended";
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], (std::pair<RTS_UI32, RTS_UI32>{1, 0}));

    LoginOk(kChannelB, "new", "npw");
    EXPECT_EQ(Results(UserMgmt(kChannelA, 6, FlatUser("new", ""))), std::vector<RTS_UI16>{ERR_OK});
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator", "boss"}));
    EXPECT_TRUE(FindAccessError(UserMgmt(kChannelB, 1), &error)) << "the removed user's login ended";
    EXPECT_EQ(Results(UserMgmt(kChannelA, 6, FlatUser("nobody", ""))), std::vector<RTS_UI16>{ERR_PARAMETER});
}

TEST_F(Service, ChangingTheOwnPasswordNeedsThePropertyNotARight) {
    AddUser("dev", {"Developer"}, "old");
    LoginOk(kChannelB, "dev", "old");
    EXPECT_EQ(Results(UserMgmt(kChannelB, 7, FlatUser("", "new"))), std::vector<RTS_UI16>{ERR_OK});
    DropSession(kChannelB);
    LoginOk(kChannelB, "dev", "new");

    RTS_RESULT result = ERR_FAILED;
    RTS_UI32 property = 0;
    const RTS_HANDLE dev = UserDBOpen("dev", &result);
    UserDBGetProperty(dev, &property);
    UserDBSetProperty(dev, property & ~USERDB_PROP_MAY_CHANGE_PASSWORD);
    EXPECT_EQ(Results(UserMgmt(kChannelB, 7, FlatUser("", "newer"))), std::vector<RTS_UI16>{ERR_OPERATION_DENIED});
    EXPECT_EQ(UserDBCheckPassword(dev, "new"), ERR_OK);
}

TEST_F(Service, ReplacingTheUserDatabase) {
    // Without any group the request is refused whole.
    EXPECT_EQ(Results(UserMgmt(kChannelA, 2, Database({{"boss", "pw"}}, {}))), std::vector<RTS_UI16>{ERR_NO_OBJECT});
    EXPECT_EQ(Logged("No users and groups defined!"), 1u);

    // Without a user in "Administrator" the previous database comes back.
    const std::vector<std::string> before = Users();
    ServiceReply reply = UserMgmt(kChannelA, 2, Database({{"boss", "pw"}, {"op", "opw"}}, Mandatory({})));
    EXPECT_EQ(Results(reply).back(), ERR_OPERATION_DENIED);
    EXPECT_EQ(Users(), before);
    EXPECT_EQ(Logged("At least one user in Administrator group mandatory!"), 1u);
    LoginOk(kChannelB, "boss", "pw");

    // A complete database replaces the old one, in memory and in the file.
    changes_.clear();
    std::vector<DbGroup> groups = Mandatory({"boss"});
    groups.push_back({"Operators", 0x0FFFFF7F, {"op"}, {}});
    reply = UserMgmt(kChannelA, 2, Database({{"boss", "pw"}, {"op", "opw"}}, groups));
    EXPECT_TRUE(Results(reply).empty()) << Results(reply).front();
    EXPECT_EQ(Users(), (std::vector<std::string>{"boss", "op"}));
    EXPECT_EQ(UsersOf("Operators"), std::vector<std::string>{"op"});
    EXPECT_EQ(UserDBCheckPassword(UserDBOpen("op", nullptr), "opw"), ERR_OK);
    RTS_UI32 property = 0;
    UserDBGetProperty(UserDBOpen("op", nullptr), &property);
    EXPECT_NE(property & USERDB_PROP_ACTIVATED, 0u);
    EXPECT_NE(FileText(".UserMgmtDB.csv").find("Operators"), std::string::npos);
    EXPECT_EQ(changes_, (std::vector<std::pair<RTS_UI32, RTS_UI32>>{{1, 0}}));
    EXPECT_EQ(Logged("User database stored successfully"), 1u);
    // The sessions of users that are still there go on; the rights resolve against new groups.
    EXPECT_FALSE(FindAccessError(UserMgmt(kChannelB, 1), nullptr));
    RTS_RESULT result = ERR_FAILED;
    EXPECT_NE(UserDBObjectOpen("Device.UserManagement", &result), RTS_INVALID_HANDLE);

    // A database without the requester ends his session: his next request is refused.
    reply = UserMgmt(kChannelB, 2, Database({{"op", "opw"}}, Mandatory({"op"})));
    EXPECT_TRUE(Results(reply).empty());
    AccessError error;
    EXPECT_TRUE(FindAccessError(UserMgmt(kChannelB, 1), &error));
    EXPECT_EQ(error.result, ERR_PARAMETER);
}

TEST_F(Service, EntriesThatMayNotBeChangedOrDroppedRefuseTheWholeUpdate) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE fixed = AddUser("fixed", {}, "pw");
    UserDBSetProperty(fixed, 0x0FFFFF7F & ~USERDB_PROP_ONLINE_CHANGE);
    ServiceReply reply = UserMgmt(kChannelA, 2, Database({{"boss", "pw"}, {"fixed", "x"}}, Mandatory({"boss"})));
    EXPECT_EQ(Entries(reply, 0x81), std::vector<std::string>{"fixed"});
    EXPECT_EQ(UserDBCheckPassword(UserDBOpen("fixed", &result), "pw"), ERR_OK);

    UserDBSetProperty(fixed, 0x0FFFFF7F & ~USERDB_PROP_ONLINE_DROPPABLE);
    reply = UserMgmt(kChannelA, 2, Database({{"boss", "pw"}}, {{"Administrator", 0x8F, {"boss"}, {}}}));
    EXPECT_EQ(Entries(reply, 0x81), std::vector<std::string>{"fixed"});
    EXPECT_EQ(Entries(reply, 0x82), std::vector<std::string>{"Everyone"});
    EXPECT_EQ(Users().size(), 4u);
}

TEST_F(Service, AMalformedRequestChangesNothing) {
    Bytes request = Database({{"boss", "pw"}}, Mandatory({"boss"}));
    request.resize(request.size() - 3);
    for (RTS_UI16 service : {2, 4}) {
        const ServiceReply reply = UserMgmt(kChannelA, service, request);
        EXPECT_TRUE(reply.Error().has_value()) << service;
    }
    // A name without its terminator.
    const Bytes unterminated = TagBuilder().Begin(0x81).Data(0x03, Bytes{'a', 'b', 'c', 'd'}, 2, false).End().Build();
    EXPECT_EQ(UserMgmt(kChannelA, 2, unterminated).Error(), ERR_PARAMETER);
    EXPECT_EQ(Users().size(), 3u);
    EXPECT_TRUE(changes_.empty());
}

TEST_F(Service, TheRightsListingResumesWhereTheReplyWasFull) {
    for (int i = 0; i < 12; ++i) UserDBObjectAdd(("Device.Area" + std::to_string(i)).c_str(), nullptr);
    const ServiceReply whole = UserMgmt(kChannelA, 3);
    ASSERT_TRUE(whole.wellFormed);
    const std::vector<std::string> all = Entries(whole, 0x83);
    ASSERT_GT(all.size(), 15u);
    EXPECT_EQ(all.front(), "Device");
    for (const Tag& tag : whole.tags) EXPECT_EQ(tag.Find(0xFF7F), nullptr);

    LoginOk(kSmallChannel, "boss", "pw");
    std::vector<std::string> pieced;
    TagBuilder request;
    for (int round = 0; round < 20; ++round) {
        const ServiceReply part = UserMgmt(kSmallChannel, 3, request.Build());
        ASSERT_TRUE(part.wellFormed) << round;
        // The object the reply was cut in carries the result and where to resume.
        for (const Tag& tag : part.tags) {
            if (tag.id == 0x83 && tag.Find(0x0C) == nullptr) pieced.push_back(TextOf(*tag.Find(0x03)));
        }
        const Tag& last = part.tags.back();
        const Tag* resume = last.Find(0x0C);
        if (resume == nullptr) break;
        EXPECT_EQ(last.Find(0xFF7F)->U16(), ERR_ENTRIES_REMAINING);
        request = TagBuilder();
        request.U32(0x0C, resume->U32());
    }
    EXPECT_EQ(pieced, all);
}

TEST_F(Service, ReplacingTheRightsDatabase) {
    // Device (0) with its child Settings (1), and "/" (2): "Operators" may view the settings.
    TagBuilder b;
    auto object = [&b](const char* name, RTS_UI32 id, RTS_UI32 parent) {
        b.Begin(0x83).Text(0x03, name).U32(0x0A, id).U32(0x0B, parent);
    };
    object("Device", 10, 0xFFFFFFFFu);
    b.Begin(0x82).Text(0x03, "Administrator").U32(0x08, 0xFFFFFFFFu).U32(0x09, 0).End().End();
    object("Settings", 11, 10);
    b.Begin(0x82).Text(0x03, "Operators").U32(0x08, 0x1).U32(0x09, 0x2).End().End();
    object("/", 12, 0xFFFFFFFFu);
    b.End();
    const ServiceReply reply = UserMgmt(kChannelA, 4, b.Build());
    EXPECT_TRUE(Results(reply).empty());
    EXPECT_EQ(changes_, (std::vector<std::pair<RTS_UI32, RTS_UI32>>{{0, 1}}));

    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE settings = UserDBObjectOpen("Device.Settings", &result);
    const RTS_HANDLE operators = UserDBGroupOpen("Operators", &result);
    ASSERT_NE(operators, RTS_INVALID_HANDLE) << "the request made the group";
    RTS_UI32 rights = 0, denied = 0;
    ASSERT_EQ(UserDBObjectGetGroupRights(settings, operators, &rights, &denied), ERR_OK);
    EXPECT_EQ(rights, 0x1u);
    EXPECT_EQ(denied, 0x2u);
    // The objects are numbered again in their order; the file holds the new entries.
    RTS_UI32 id = 99;
    UserDBObjectGetID(UserDBObjectOpen("Device", &result), &id);
    EXPECT_EQ(id, 0u);
    EXPECT_NE(FileText(".UserMgmtRightsDB.csv").find("Operators"), std::string::npos);
    EXPECT_NE(FileText(".UserMgmtDB.csv").find("Operators"), std::string::npos);
    EXPECT_EQ(Logged("User rights database stored successfully"), 1u);
}

// The user database as a set of lines, whatever the order of its lists: each user with digest,
// property and groups, each group with property and member groups.
std::set<std::string> DatabaseLines() {
    std::set<std::string> lines;
    auto name = [](RTS_HANDLE h, RTS_RESULT (*get)(RTS_HANDLE, char*, RTS_UI32*)) {
        char text[256] = {};
        RTS_UI32 size = sizeof(text);
        get(h, text, &size);
        return std::string(text);
    };
    RTS_RESULT result = ERR_OK;
    for (RTS_HANDLE u = UserDBGetFirst(&result); u != RTS_INVALID_HANDLE; u = UserDBGetNext(u, &result)) {
        char digest[USERDB_MD5_SIZE] = {};
        RTS_UI32 size = sizeof(digest);
        RTS_UI32 property = 0;
        UserDBGetPasswordMD5(u, digest, &size);
        UserDBGetProperty(u, &property);
        std::set<std::string> groups;
        for (RTS_HANDLE g = UserDBGetFirstGroup(u, &result); g != RTS_INVALID_HANDLE; g = UserDBGetNextGroup(u, g, &result)) {
            groups.insert(name(g, UserDBGroupGetName));
        }
        std::string line = "user " + name(u, UserDBGetName) + " " + digest + " " + std::to_string(property);
        for (const std::string& g : groups) line += " " + g;
        lines.insert(line);
    }
    for (RTS_HANDLE g = UserDBGroupGetFirst(&result); g != RTS_INVALID_HANDLE; g = UserDBGroupGetNext(g, &result)) {
        RTS_UI32 property = 0;
        UserDBGroupGetProperty(g, &property);
        std::set<std::string> members;
        for (RTS_HANDLE m = UserDBGroupGetFirstMember(g, &result); m != RTS_INVALID_HANDLE;
             m = UserDBGroupGetNextMember(g, m, &result)) {
            members.insert(name(m, UserDBGroupGetName));
        }
        std::string line = "group " + name(g, UserDBGroupGetName) + " " + std::to_string(property);
        for (const std::string& m : members) line += " " + m;
        lines.insert(line);
    }
    return lines;
}

// A change that the disk refuses to store is answered as failed, logged, and taken back: memory
// holds what the file holds, the logins it would have ended go on, and a later change that is
// stored does not carry it into the file, which a restart reads back. A change the file took is
// kept, also when the disk did not confirm its directory.
TEST_F(Service, AChangeTheDiskRefusesIsTakenBackAndNeverStoredLater) {
    using velmora::test::FileFault;
    using velmora::test::FileFaultCase;
    AddUser("dev", {"Developer"}, "dpw");
    LoginOk(kChannelB, "dev", "dpw");
    LoginOk(kSmallChannel, "", "");
    // The files hold the database from here on; each later change is stored, with a new password.
    int stored = 0;
    auto storeLaterChange = [&] {
        const std::string password = "boss" + std::to_string(++stored);
        ASSERT_EQ(Results(UserMgmt(kChannelA, 7, FlatUser("", password))), std::vector<RTS_UI16>{ERR_OK});
        ASSERT_NE(FileText(".UserMgmtDB.csv").find(Md5(password)), std::string::npos);
    };
    storeLaterChange();

    std::vector<DbGroup> groups = Mandatory({"boss"});
    groups.push_back({"Operators", 0x0FFFFF7F, {"op"}, {}});
    TagBuilder rights;
    rights.Begin(0x83).Text(0x03, "Device").U32(0x0A, 1).U32(0x0B, 0xFFFFFFFFu);
    rights.Begin(0x82).Text(0x03, "Auditors").U32(0x08, 0x1).U32(0x09, 0).End().End();
    const FileFaultCase full{"disk full", SYSFILE_STEP_OPEN, ERR_DISK_FULL};
    struct Case {
        const char* what;
        RTS_UI16 service;
        Bytes request;
        FileFaultCase fault;
        const char* suffix;
        int spared;  // stores of the user file that succeed first (the services that write both files first)
        const char* notInFile;
        const char* logged;
    };
    const Case cases[] = {
        {"adding a user", 5, FlatUser("carol", "cpw"), {"disk fills", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, ".tmp", 0,
         "carol", "the user database could not be written"},
        {"removing a user", 6, FlatUser("dev", ""), {"no sync", SYSFILE_STEP_FLUSH, ERR_FAILED}, ".tmp", 0, nullptr,
         "the user database could not be written"},
        {"changing the own password", 7, FlatUser("", "refused"), full, ".tmp", 0, nullptr,
         "the user database could not be written"},
        {"replacing the users", 2, Database({{"boss", "pw"}, {"op", "opw"}}, groups),
         {"no rename", SYSFILE_STEP_RENAME, ERR_FAILED}, "", 1, "Operators", "Storing user database failed"},
        {"rights naming a new group", 4, rights.Build(), full, ".tmp", 1, "Auditors",
         "Storing user rights database failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::string> before = DatabaseLines();
        const std::string rightsFile = FileText(".UserMgmtRightsDB.csv");
        const size_t logged = Logged(c.logged);
        ServiceReply reply;
        {
            FileFault failing(c.fault, std::string(".UserMgmtDB.csv") + c.suffix, c.spared);
            reply = UserMgmt(kChannelA, c.service, c.request);
            EXPECT_GT(failing.hits(), 0);
        }
        ASSERT_FALSE(Results(reply).empty());
        EXPECT_EQ(Results(reply).back(), c.fault.result);
        EXPECT_EQ(Logged(c.logged), logged + 1);
        EXPECT_EQ(DatabaseLines(), before);
        EXPECT_EQ(FileText(".UserMgmtRightsDB.csv"), rightsFile);
        // The logins of "dev" and "Anonymous" go on; the old password still logs in.
        EXPECT_EQ(UserMgrHasAccessRights("Device", Client(kChannelB).session(), USERMGR_RIGHT_VIEW), ERR_OK);
        EXPECT_EQ(UserMgrHasAccessRights("Device", Client(kSmallChannel).session(), USERMGR_RIGHT_VIEW), ERR_OK);
        EXPECT_EQ(UserDBCheckPassword(UserDBOpen("boss", nullptr), ("boss" + std::to_string(stored)).c_str()), ERR_OK);

        storeLaterChange();
        const std::string file = FileText(".UserMgmtDB.csv");
        if (c.notInFile != nullptr) {
            EXPECT_EQ(file.find(c.notInFile), std::string::npos) << file;
        }
        EXPECT_NE(file.find("\"dev\""), std::string::npos) << file;
        EXPECT_NE(file.find("\"Anonymous\""), std::string::npos) << file;
        EXPECT_EQ(file.find(Md5("refused")), std::string::npos) << file;
    }
    // A file that took the change, only its directory not confirmed by the disk: the file holds
    // it, so the change is kept and answered as done.
    {
        FileFault unconfirmed(velmora::test::DirectorySyncFault(), ".UserMgmtDB.csv");
        EXPECT_EQ(Results(UserMgmt(kChannelA, 5, FlatUser("erin", "epw"))), std::vector<RTS_UI16>{ERR_OK});
        EXPECT_GT(unconfirmed.hits(), 0);
    }
    EXPECT_NE(FileText(".UserMgmtDB.csv").find("\"erin\""), std::string::npos);
    EXPECT_NE(UserDBOpen("erin", nullptr), RTS_INVALID_HANDLE);

    const std::set<std::string> inMemory = DatabaseLines();
    EventUnregisterCallbackFunction2(hChanged_, &Record, this);
    EventClose(hChanged_);
    hChanged_ = RTS_INVALID_HANDLE;
    Stop();
    Start();
    EXPECT_EQ(DatabaseLines(), inMemory);
}

TEST_F(Service, WritesOnTwoChannelsAreSerialised) {
    LoginOk(kChannelB, "boss", "pw");
    // Two complete databases of many users each: a rebuild that ran into the other would leave
    // users of both, or refuse users the other made.
    auto many = [](const std::string& prefix) {
        std::vector<DbUser> users{{"boss", "pw"}};
        std::vector<std::string> administrators{"boss"};
        for (int i = 0; i < 60; ++i) {
            users.push_back({prefix + std::to_string(i), "x"});
            administrators.push_back(prefix + std::to_string(i));
        }
        return Database(users, Mandatory(administrators));
    };
    const Bytes first = many("a");
    const Bytes second = many("b");
    std::atomic<int> failures{0};
    auto writer = [&](RTS_UI32 channel, const Bytes& request) {
        for (int i = 0; i < 4; ++i) {
            if (!Results(UserMgmt(channel, 2, request)).empty()) ++failures;
        }
    };
    std::thread a(writer, kChannelA, first);
    std::thread b(writer, kChannelB, second);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::string> users = Users();
    ASSERT_EQ(users.size(), 61u);
    const char mine = users[1][0];
    for (size_t i = 1; i < users.size(); ++i) EXPECT_EQ(users[i][0], mine) << users[i];
    // The file holds what memory holds.
    const std::string file = FileText(".UserMgmtDB.csv");
    EXPECT_NE(file.find(std::string("\"") + mine + "59\""), std::string::npos);
    EXPECT_EQ(file.find(std::string("\"") + (mine == 'a' ? 'b' : 'a') + "0\""), std::string::npos);
}


// An enforced user management applies itself again whenever a security setting changes. The
// database that a replacement is rebuilding is the configured one, half built: an enforcement in
// the middle of it must not take it for the default database and add the built-in administrator
// with the initial password that every copy of the runtime knows.
TEST_F(UserMgrTest, AnEnforcementDuringAReplacementAddsNoDefaultAdministrator) {
    Start("[CmpUserMgr]\nSECURITY.UserMgmtEnforce=YES\n");
    AddUser("boss", {"Administrator"}, "pw");
    LoginOk(kChannelA, "boss", "pw");
    const Bytes request = Database({{"boss", "pw"}, {"op", "opw"}}, Mandatory({"boss"}));
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hChanged = EventOpen(SECMAN_EVT_SETTING_CHANGED, CMPID_CmpSecurityManager, &result);
    ASSERT_NE(hChanged, RTS_INVALID_HANDLE);
    std::atomic<bool> done{false};
    // Another client changes security settings again and again.
    std::thread settings([&] {
        SecManSettingChangedParameter parameter{0};
        while (!done.load()) {
            EventPost2(hChanged, SECMAN_EVTPARAMID_SETTING_CHANGED, SECMAN_EVTVERSION_SETTING_CHANGED, &parameter);
        }
    });
    int replaced = 0;
    int administrators = 0;
    for (int i = 0; i < 100 && administrators == 0; ++i) {
        replaced += Results(UserMgmt(kChannelA, 2, request)).empty() ? 1 : 0;
        if (UserDBOpen(USERDB_USER_ADMINISTRATOR, &result) != RTS_INVALID_HANDLE) ++administrators;
    }
    done.store(true);
    settings.join();
    EventClose(hChanged);
    EXPECT_GT(replaced, 0);
    EXPECT_EQ(administrators, 0) << "the default administrator came into a configured database";
    EXPECT_EQ(FileText(".UserMgmtDB.csv").find(std::string("<user name=\"") + USERDB_USER_ADMINISTRATOR + "\""),
              std::string::npos);
}

}  // namespace
}  // namespace usermgrtest
