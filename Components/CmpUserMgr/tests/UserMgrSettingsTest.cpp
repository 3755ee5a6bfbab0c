// The user manager's security settings as the settings service shows and writes them: one
// section "SECURITY", written with the security manager's events, and the enforcement that an
// online write switches on.
#include "UserMgrTestSupport.h"

#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"

namespace usermgrtest {
namespace {

// Service 6 of this group lists the settings of a section, service 7 writes one selection.
constexpr RTS_UI32 kGroupSettings = 6;

// Every test starts with a running system and a session on channel A, opened with an empty user
// name and password. Switching enforcement on later takes exactly this session away.
class SecuritySettings : public UserMgrTest {
protected:
    void SetUp() override {
        UserMgrTest::SetUp();
        Start();
        LoginOk(kChannelA, "", "");
    }
    ServiceReply WriteSelection(const char* component, const char* key, const char* text) {
        TagBuilder b;
        // The request uses the tags the listing answers with: 0x87 names component and key, 0x88
        // holds the chosen text in 0x23. The first End closes 0x87, the last two close 0x88 and
        // 0x86.
        b.Begin(0x86).Text(0x20, "SECURITY").Begin(0x87).Text(0x10, component).Text(0x11, key).End();
        b.Begin(0x88).Text(0x23, text).End().End();
        return Client(kChannelA).Call(kGroupSettings, 7, b.Build());
    }
};

TEST_F(SecuritySettings, TheUserManagersSettingsAreListedAsOneSection) {
    const ServiceReply reply = Client(kChannelA).Call(kGroupSettings, 6, TagBuilder().Text(0x20, "SECURITY").Build());
    ASSERT_TRUE(reply.wellFormed);
    std::vector<std::string> keys;
    for (const Tag& setting : reply.tags) {
        // Top-level tags that are no setting, such as the result in 0x15, are passed over.
        if (setting.id != 0x86) continue;
        const Tag* name = setting.Find(0x87);
        EXPECT_EQ(TextOf(*name->Find(0x10)), "CmpUserMgr");
        keys.push_back(TextOf(*name->Find(0x11)));
        if (keys.back() == USERMGR_KEY_ERROR_BEHAVIOR) {
            const Tag* selection = setting.Find(0x88);
            EXPECT_EQ(TextOf(*selection->Find(0x23)), "TIMEOUT");
            EXPECT_EQ(selection->Find(0x24)->U32(), 3u);
            const Tag* first = selection->Find(0x89);
            EXPECT_EQ(first->Find(0x31)->U32(), USERMGR_BEHAVIOR_EXCLUSION);
            EXPECT_EQ(TextOf(*first->Find(0x32)), "EXCLUSION");
        }
        // A number is answered in 0x8A instead of 0x88, which carries a choice among named values.
        if (keys.back() == USERMGR_KEY_LOCK_TIME) {
            EXPECT_EQ(setting.Find(0x8A)->Find(0x40)->U32(), 60u);
        }
    }
    // Comparing whole vectors also fixes the order and rules out a fifth setting.
    EXPECT_EQ(keys, (std::vector<std::string>{USERMGR_KEY_ERROR_BEHAVIOR, USERMGR_KEY_MAX_RETRIES,
                                              USERMGR_KEY_LOCK_TIME, USERMGR_KEY_ENFORCE}));
    ASSERT_NE(reply.Find(0x15), nullptr);
    EXPECT_EQ(reply.Find(0x15)->U16(), ERR_OK);
}

TEST_F(SecuritySettings, AnOnlineWriteIsStoredAndEnforcesTheUserManagement) {
    EXPECT_EQ(WriteSelection("CmpUserMgr", USERMGR_KEY_ENFORCE, "MAYBE").Find(0x15)->U16(), ERR_PARAMETER);
    // NO is accepted but already in force, so the key must not appear in the file.
    EXPECT_EQ(WriteSelection("CmpUserMgr", USERMGR_KEY_ENFORCE, "NO").Find(0x15)->U16(), ERR_OK);
    EXPECT_EQ(FileText("VelmoraControl.cfg").find(USERMGR_KEY_ENFORCE), std::string::npos) << "nothing changed";

    EXPECT_EQ(WriteSelection("CmpUserMgr", USERMGR_KEY_ENFORCE, "YES").Find(0x15)->U16(), ERR_OK);
    EXPECT_NE(FileText("VelmoraControl.cfg").find("SECURITY.UserMgmtEnforce=YES"), std::string::npos);
    // The change event made the user manager enforce: "Anonymous" is gone, and with it his login.
    EXPECT_EQ(Users(), std::vector<std::string>{USERDB_USER_ADMINISTRATOR});
    AccessError error;
    // Channel A still sends the session from SetUp, which is now answered as an invalid handle;
    // channel B then shows that a new empty login is refused too.
    EXPECT_TRUE(FindAccessError(Client(kChannelA).Call(kGroupSettings, 6, {}), &error));
    EXPECT_EQ(error.result, ERR_INVALID_HANDLE);
    EXPECT_TRUE(FindAccessError(Login(kChannelB, "", ""), &error));
}

TEST_F(SecuritySettings, TheShellShowsThemWithTheirMarks) {
    const ServiceReply reply = Client(kChannelA).Call(17, 1, TagBuilder().Text(0x10, "showsecuritysettings").Build());
    ASSERT_TRUE(reply.wellFormed);
    const Tag* page = reply.Find(0x82);
    ASSERT_NE(page, nullptr);
    const std::string text = TextOf(*page->Find(0x20));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("--- Security Settings ---\r\n", 0), 0u) << text;
    // Both marks fall on TIMEOUT because the configuration leaves this setting at its default.
    EXPECT_NE(text.find("Cmp=CmpUserMgr, Setting=SECURITY.UserLogin_ErrorBehavior\r\n"
                        "\t\tsetting[0] = EXCLUSION\r\n"
                        "\t\tsetting[1] = TIMEOUT [DEFAULT] <==\r\n"
                        "\t\tsetting[2] = NOEXCLUSION\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\t\tsettingEditable.INT = 60\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

}  // namespace
}  // namespace usermgrtest
