// The rights file as the start-up finds it, and what loading and storing it do to the tree.
#include "UserDBTestSupport.h"

#include "CMItf.h"

using namespace userdbtest;

namespace {

RTS_UI32 Rights(const std::string& object, const std::string& group, RTS_UI32* pDenied = nullptr) {
    RTS_UI32 rights = 0xBAD, denied = 0xBAD;
    EXPECT_EQ(UserDBObjectGetGroupRights(UserDBTest::Object(object), UserDBTest::Group(group), &rights, &denied), ERR_OK)
        << object << " " << group;
    if (pDenied != nullptr) *pDenied = denied;
    return rights;
}

// The lines of the rights file that name the object.
std::vector<std::string> LinesOf(const std::string& text, const std::string& path) {
    std::vector<std::string> lines;
    const std::string start = "<object name=\"" + path + "\"";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    }
    return lines;
}

}  // namespace

TEST_F(UserDBTest, ARightsFileWithoutAUserFileKeepsOnlyItsEveryoneEntries) {
    WriteFile(kRightsFile,
              "#Object,GroupRights(group=,rights=,deniedrights=)\r\n"
              "<object name=\"Device\"/>,<group name=\"Everyone\" rights=0x00000003 deniedrights=0x00000000/>,"
              "<group name=\"Service\" rights=0x0000000f deniedrights=0x00000000/>\r\n"
              "<object name=\"Device.Custom\" property=\"5\"/>\r\n"
              // A line that starts with a group field: its entries go to the object before.
              "<group name=\"Everyone\" rights=0x00000004 deniedrights=0x00000008/>\r\n");
    Start();
    RTS_UI32 denied = 0;
    // "Service" did not exist when the file was read; the default rights, built after the file
    // was read, stand for the five groups on the objects they name.
    EXPECT_EQ(Rights("Device", "Everyone"), 0x1u);
    EXPECT_EQ(Rights("Device", "Service", &denied), 0x9u);
    EXPECT_EQ(denied, 0xFFFFFFF6u);
    EXPECT_EQ(Rights("Device.Custom", "Everyone", &denied), 0x4u);
    EXPECT_EQ(denied, 0x8u);
    RTS_UI32 property = 0;
    ASSERT_EQ(UserDBObjectGetProperties(Object("Device.Custom"), &property), ERR_OK);
    EXPECT_EQ(property, 5u);
    // The file made the rights database active: a path without objects gives nothing.
    RTS_UI32 granted = 0;
    AddUser("somebody", {"Service"});
    EXPECT_EQ(UserDBObjectGetRights("Nowhere.Deeper", User("somebody"), &granted, &denied), ERR_PARAMETER);
}

TEST_F(UserDBTest, ThePropertyIsWrittenOnlyWhenSetAndTheUsedRightsComeBackOnReload) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE set = UserDBObjectAdd2("Device.PlcLogic.App.__SymbolSets.Set", USERDBOBJ_PROP_SYMBOL_SET, &result);
    ASSERT_EQ(UserDBObjectSetUsedRights(set, 0x3), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    const std::string text = FileText(kRightsFile);
    EXPECT_NE(text.find("\r\n<object name=\"Device.PlcLogic.App.__SymbolSets.Set\" property=\"1\"/>,"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\n<object name=\"Device.PlcLogic.App\"/>,"), std::string::npos) << text;

    ASSERT_EQ(UserDBRightsRelease(), ERR_OK);
    EXPECT_EQ(Objects(), (std::vector<std::string>{}));
    ASSERT_EQ(UserDBRightsLoad(), ERR_OK);
    RTS_UI32 used = 0, id = 0;
    ASSERT_EQ(UserDBObjectGetUsedRights(Object("Device.PlcLogic.App.__SymbolSets.Set"), &used), ERR_OK);
    EXPECT_EQ(used, 0x3u);
    ASSERT_EQ(UserDBObjectGetUsedRights(Object("Device.PlcLogic.App"), &used), ERR_OK);
    EXPECT_EQ(used, 0xFFFFFFFFu) << "never registered";
    ASSERT_EQ(UserDBObjectGetUsedRights(Object("Device"), &used), ERR_OK);
    EXPECT_EQ(used, 0xFu) << "registered by its owner at the start";
    // Ids are not stored: numbered anew from 0.
    ASSERT_EQ(UserDBObjectGetID(Object("Device"), &id), ERR_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(Rights("Device", "Developer"), 0x9u);
}

TEST_F(UserDBTest, AResetToOriginDeletesTheRightsFileButKeepsTheObjectsUntilTheNextStart) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    UserDBObjectAdd("Device.Extra", &result);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    ResetOrigin(0);
    EXPECT_FALSE(FileExists(kRightsFile));
    EXPECT_NE(Object("Device.Extra"), RTS_INVALID_HANDLE);
    Restart();
    EXPECT_EQ(Object("Device.Extra"), RTS_INVALID_HANDLE);
    EXPECT_EQ(Rights("Device", "Watch"), 0x1u);
}

TEST_F(UserDBTest, ADamagedRightsFileIsReadUpToTheDamageAndReported) {
    WriteFile(kRightsFile,
              "<object name=\"Device.Before\"/>\r\n"
              "<object name=\"" + std::string(300, 'x') + "\"/>\r\n"
              "<object name=\"Device.After\"/>\r\n");
    Start();
    EXPECT_NE(Object("Device.Before"), RTS_INVALID_HANDLE);
    EXPECT_EQ(Object("Device.After"), RTS_INVALID_HANDLE);
    EXPECT_EQ(Logged(CMPID_CmpUserDBObjects, "is damaged: the entries behind the damage were not read"), 1u);
}

// What the file gives that the tree cannot take stays in the file: entries of groups the user
// database does not hold (a damaged user file may have lost them) and objects whose path cannot
// be added. They are written back, an entry of the tree's own for the same group standing first;
// an entry goes once a group of its name is added (that is another group), and all of them with
// the rights.
TEST_F(UserDBTest, WhatTheTreeCannotTakeStaysInTheRightsFile) {
    WriteFile(kUserFile, "<user name=\"admin\"/>\r\n<group name=\"Administrator\"/>,<user name=\"admin\"/>\r\n");
    const std::string ghost = "<group name=\"Ghost\" rights=0x00000003 deniedrights=0x00000004/>";
    const std::string later = "<group name=\"Later\" rights=0x00000001 deniedrights=0x00000000/>";
    const std::string odd = "<object name=\"Device..Odd\" property=\"2\"/>,<group name=\"Administrator\" rights=0x00000005 "
                            "deniedrights=0x00000000/>";
    WriteFile(kRightsFile, "<object name=\"Device\"/>,<group name=\"Administrator\" rights=0xffffffff deniedrights=0x00000000/>," +
                               ghost + "," + later + "\r\n" + odd + "\r\n");
    Start();
    EXPECT_EQ(Group("Ghost"), RTS_INVALID_HANDLE);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    std::string text = FileText(kRightsFile);
    ASSERT_EQ(LinesOf(text, "Device").size(), 1u) << text;
    EXPECT_NE(LinesOf(text, "Device")[0].find(ghost), std::string::npos) << text;
    EXPECT_NE(LinesOf(text, "Device")[0].find(later), std::string::npos) << text;
    EXPECT_EQ(LinesOf(text, "Device..Odd"), (std::vector<std::string>{odd})) << text;

    // A group of that name made now is not the one the entry was for.
    ASSERT_NE(UserDBGroupAdd("Later", nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(UserDBObjectGetGroupRights(Object("Device"), Group("Later"), nullptr, nullptr), ERR_PARAMETER);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    text = FileText(kRightsFile);
    EXPECT_EQ(text.find("\"Later\""), std::string::npos) << text;
    EXPECT_NE(text.find(ghost), std::string::npos) << text;

    // Read again, the rights come back as the file gives them; replaced, nothing is left of them.
    Restart();
    EXPECT_NE(FileText(kRightsFile).find(ghost), std::string::npos);
    ASSERT_EQ(UserDBRightsRelease(), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    ASSERT_NE(UserDBObjectAdd("Device", &result), RTS_INVALID_HANDLE);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    EXPECT_EQ(FileText(kRightsFile).find("Ghost"), std::string::npos);
    EXPECT_EQ(FileText(kRightsFile).find("Odd"), std::string::npos);
}

// The owners remove their objects in their own exit hooks, some before the rights are stored:
// what the tree held during the run is stored all the same, while an object removed during the
// run (a deleted file, an application) leaves the file.
TEST_F(UserDBTest, ObjectsRemovedOnceTheExitBeganAreStoredWithTheirEntries) {
    Start();
    RTS_RESULT result = ERR_FAILED;
    ASSERT_NE(UserDBObjectAdd("/PlcLogic/App", &result), RTS_INVALID_HANDLE);
    ASSERT_EQ(UserDBObjectSetGroupRights(Object("Device.Settings"), Group("Developer"), 0x7), ERR_OK);
    ASSERT_EQ(UserDBObjectSetGroupRights(Object("/PlcLogic/App"), Group("Service"), 0x5), ERR_OK);
    const RTS_HANDLE gone = UserDBObjectAdd("Device.Gone", &result);
    ASSERT_EQ(UserDBObjectRemove(gone), ERR_OK);

    CMSetExit();
    ASSERT_EQ(UserDBObjectRemove(Object("Device.Settings")), ERR_OK);
    ASSERT_EQ(UserDBObjectRemove(Object("/")), ERR_OK);
    // An owner that adds its object again is stored once, as it is now.
    ASSERT_EQ(UserDBObjectRemove(Object("Device.PlcShell")), ERR_OK);
    const RTS_HANDLE shell = UserDBObjectAdd("Device.PlcShell", &result);
    ASSERT_EQ(UserDBObjectSetGroupRights(shell, Group("Watch"), 0x1), ERR_OK);
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    const std::string text = FileText(kRightsFile);
    const struct {
        const char* path;
        const char* entry;
    } kept[] = {
        {"Device.Settings", "<group name=\"Developer\" rights=0x00000007 deniedrights=0x00000000/>"},
        {"Device.Settings", "<group name=\"Administrator\" rights=0xffffffff deniedrights=0x00000000/>"},
        {"/PlcLogic/App", "<group name=\"Service\" rights=0x00000005 deniedrights=0x00000000/>"},
        {"Device.PlcShell", "<group name=\"Watch\" rights=0x00000001 deniedrights=0x00000000/>"},
    };
    for (const auto& k : kept) {
        const std::vector<std::string> lines = LinesOf(text, k.path);
        ASSERT_EQ(lines.size(), 1u) << k.path << "\n" << text;
        EXPECT_NE(lines[0].find(k.entry), std::string::npos) << lines[0];
    }
    EXPECT_EQ(LinesOf(text, "/").size(), 1u) << text;
    EXPECT_EQ(LinesOf(text, "Device.Gone").size(), 0u) << text;

    // The next start reads them back.
    Restart();
    EXPECT_EQ(Rights("Device.Settings", "Developer"), 0x7u);
    EXPECT_EQ(Rights("/PlcLogic/App", "Service"), 0x5u);
}
