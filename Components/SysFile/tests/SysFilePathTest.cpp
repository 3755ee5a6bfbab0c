/*
 * Pins down how a name given to the runtime becomes a path. A test starts the component with the
 * path settings it needs, asks for a mapping and compares the text or the error; one that needs
 * other settings stops the component before starting it again. Two mappings run side by side: Map
 * gives the resolved path, while IecMap may answer with a placeholder still in it. Further tests
 * cover listing the configured directories, the blacklist, the conversion to operating system
 * names, lookups during a reread of the settings, and the prefix switched on when no boot project
 * is found.
 */
#include "SysFileTestFixture.h"

#include "SysMemItf.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using sysfiletest::SysFileTest;

namespace {

// One name with its expected result from both mappings: filePath is compared with Map, iec with
// IecMap.
struct MapCase {
    const char* name;
    const char* filePath;
    const char* iec;  // null: the name unchanged
};

// The converted name is a buffer the caller must release through SysMem, so its text is copied
// before the free. A null result becomes "<null>" and shows up as a readable mismatch instead of a
// crash.
std::string Os(const char* name) {
    char* converted = SysFileConvertToOsPath(name);
    std::string text = converted != nullptr ? converted : "<null>";
    SysMemFreeData("SysFile", converted);
    return text;
}

}  // namespace

TEST_F(SysFileTest, MapsWithThePlcLogicPrefixAndNoFurtherKeys) {
    Start("PlcLogicPrefix=1");
    // Text ahead of a known placeholder is dropped: "abcd$/$PlcLogic$/test.txt" gives
    // "PlcLogic/test.txt". A leading "visu/" lands in the same directory as "$visu$", and
    // backslashes become slashes. IecMap puts the prefix before "test.app" but leaves names alone
    // that already carry a placeholder.
    const MapCase cases[] = {
        {"test.app", "test.app", "$PlcLogic$/test.app"},
        {"$PlcLogic$/test.crc", "PlcLogic/test.crc", nullptr},
        {"visu/test.bmp", "PlcLogic/visu/test.bmp", nullptr},
        {"$visu$", "PlcLogic/visu/", nullptr},
        {"$trend$/t.csv", "PlcLogic/trend/t.csv", nullptr},
        {"$TBF$/x.bin", "TBF/x.bin", nullptr},
        {"abcd$/$PlcLogic$/test.txt", "PlcLogic/test.txt", nullptr},
        {"$Plc$Logic$/test.txt", "Plc$Logic/test.txt", nullptr},
        {"sub\\x.txt", "sub/x.txt", "$PlcLogic$/sub/x.txt"},
        {"ZQ.dat", "ZQ.dat", "ZQ.dat"},
    };
    for (const MapCase& c : cases) {
        EXPECT_EQ(Map(c.name), c.filePath) << c.name;
        EXPECT_EQ(IecMap(c.name), c.iec != nullptr ? std::string(c.iec) : std::string(c.name)) << c.name;
    }
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    // The configured directories exist; the create-on-write one does not yet.
    EXPECT_TRUE(IsDir("PlcLogic/visu"));
    EXPECT_TRUE(IsDir("PlcLogic/trend"));
    EXPECT_FALSE(IsDir("TBF"));
}

// With -1 the prefix text is empty and "$trend$/" vanishes from the name, so "$trend$/t.csv" ends
// up as plain "t.csv".
TEST_F(SysFileTest, MapsLegacyNamesWithoutThePrefix) {
    Start("PlcLogicPrefix=-1");
    EXPECT_EQ(Map("visu/test.bmp"), "visu/test.bmp");
    EXPECT_EQ(Map("$trend$/t.csv"), "t.csv");
    EXPECT_EQ(Map("test.app"), "test.app");
    EXPECT_EQ(IecMap("test.app"), "test.app");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "");
}

TEST_F(SysFileTest, MapsThroughTheFilePathList) {
    // FilePath is the default directory; a numbered entry holds a directory followed by the
    // patterns it takes. A relative directory is placed below the default, so "x.app" becomes
    // "files/PlcLogic/x.app", while an absolute one stands by itself.
    Start("FilePath=files\nFilePath.1=/Hard Disk/data, *.txt, *.csv\nFilePath.2=PlcLogic, *.app");
    // Patterns are applied to bare names: "a.txt" goes to the data directory, but "sub/c.txt"
    // already names a directory and stays below "files". A name with a percent sign comes back
    // unchanged here, yet is refused once ForceFilePath is set.
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "/Hard Disk/data/a.txt"}, {"b.bin", "files/b.bin"},  {"sub/c.txt", "files/sub/c.txt"},
        {"x.app", "files/PlcLogic/x.app"},  {"noext", "files/noext"},  {"", "files/"},
        {"a%b.txt", "a%b.txt"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(Map(name), expected) << name;
    // Absolute configured directories lie below the device root.
    EXPECT_TRUE(IsDir("Hard Disk/data"));
    EXPECT_TRUE(IsDir("files"));
}

// An absolute name passes when both its directory and its pattern fit an entry: "/Hard
// Disk/data/x.txt" does, "x.bin" in the same directory does not.
TEST_F(SysFileTest, ForceFilePathRefusesNamesOutsideTheConfiguredPathsWithAZeroedBuffer) {
    Start("FilePath=files\nFilePath.1=/Hard Disk/data, *.txt, *.csv\nForceFilePath=1");
    EXPECT_EQ(Map("/Hard Disk/data/x.txt"), "/Hard Disk/data/x.txt");
    for (const char* name : {"/Windows/x.txt", "/Hard Disk/data/x.bin", "D:/x.txt", "../x.txt", "a%b.txt"}) {
        char out[64];
        // Filling the buffer with 'X' proves that the refusal itself clears it. The comparison
        // below covers the full 64 bytes, so a lone terminator at the front would not pass.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(SysFileGetFullPath(name, out, sizeof(out)), ERR_OPERATION_DENIED) << name;
        EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), '\0')) << name;
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(SysFileOpen(name, AM_WRITE, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_OPERATION_DENIED) << name;
    }
    // The refused open for writing must not have created the directory on its way to the error.
    EXPECT_FALSE(std::filesystem::exists(Host("Windows")));
}

TEST_F(SysFileTest, ProtectedNamesKeepTheirNamesAndAreClosedToOnlineServices) {
    // A file listed under FileReference is protected like the main configuration, along with its
    // "cf_" spelling. Protected names also skip the default directory: "extra.cfg" stays as it is,
    // where "other.cfg" moves to "files/other.cfg".
    Start("FilePath=files\nPlcLogicPrefix=1", "[CmpSettings]\nFileReference.0=extra.cfg, x\n");
    for (const char* name : {"VelmoraControl.cfg", "velmoracontrol.CFG", "VelmoraControl.cfg_", "VelmoraControl.cf_",
                             "extra.cfg", "extra.cf_"}) {
        EXPECT_EQ(Map(name), name);
        EXPECT_EQ(SysFileIsProtected(name), 1) << name;
        EXPECT_EQ(SysFileIsOnlineAccessDenied(name), 0) << name;
    }
    EXPECT_EQ(Map("other.cfg"), "files/other.cfg");
    // The result reads against the function's name: 0 means access is refused, 1 means it is open,
    // and 2 answers a null name.
    EXPECT_EQ(SysFileIsOnlineAccessDenied("other.cfg"), 1);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("../other.cfg"), 0);
    EXPECT_EQ(SysFileIsOnlineAccessDenied(nullptr), 2);
}

TEST_F(SysFileTest, GetPathGivesTheDirectoryPart) {
    Start("PlcLogicPrefix=1");
    char out[100];
    EXPECT_EQ(SysFileGetPath("$PlcLogic$/test.crc", out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "PlcLogic/");
    // A name without a directory part is an error here, not an empty result. SysFileGetPath2 with
    // the file type differs from SysFileGetPath in keeping the file name behind the directory.
    EXPECT_EQ(SysFileGetPath("plain.txt", out, sizeof(out)), ERR_FAILED);
    EXPECT_EQ(SysFileGetPath2("$PlcLogic$/test.crc", SYSFILE_TYPE_FILE, out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "PlcLogic/test.crc");
    EXPECT_EQ(SysFileGetIecPath("x.app", out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "PlcLogic/");
}

TEST_F(SysFileTest, RefusesNamesThatWouldBeCut) {
    Start("PlcLogicPrefix=1");
    // 300 characters need 301 bytes with the terminator, one more than the buffer has.
    const std::string longName(300, 'a');
    char out[300];
    EXPECT_EQ(SysFileGetFullPath(longName.c_str(), out, sizeof(out)), ERR_BUFFERSIZE);
    char small[8];
    EXPECT_EQ(SysFileGetFullPath("$PlcLogic$/x.txt", small, sizeof(small)), ERR_BUFFERSIZE);
    // The buffer still receives the first 7 characters and a terminator, so a caller must check
    // the result before using the text.
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
}

TEST_F(SysFileTest, PlaceholdersThatReferToEachOtherEndWithAnError) {
    // $a$ expands to $b$ and $b$ back to $a$, so expansion has to stop by itself. The loop spoils
    // just the names that run into it; $d$ in the same configuration still resolves.
    Start("PlaceholderFilePath=$b$/x, $a$\nPlaceholderFilePath.1=$a$/y, $b$\nPlaceholderFilePath.2=data, $d$");
    Map("$a$/f.txt", ERR_FAILED);
    EXPECT_EQ(Map("$d$/f.txt"), "data/f.txt");
}

TEST_F(SysFileTest, LongPatternListsAreCutTo99Characters) {
    std::string patterns;
    for (int i = 10; patterns.size() < 130; ++i) patterns += "*.e" + std::to_string(i) + ", ";
    Start("FilePath=files\nFilePath.1=long, " + patterns);
    // Within the first 99 characters the pattern takes the extension, behind them not.
    EXPECT_EQ(Map("a.e10"), "files/long/a.e10");
    // An entry takes 7 characters with its separator, so "*.e22", the 13th, starts after 84
    // characters and ends at the 89th, inside the limit.
    EXPECT_EQ(Map("a.e22"), "files/long/a.e22");
    EXPECT_EQ(Map("a.e29"), "files/a.e29");
}

TEST_F(SysFileTest, PatternListsMatchWholeExtensionsOnly) {
    // "*.c" must not take "x.cpp" by its beginning. In the third entry a literal name stands ahead
    // of "*.txt", and "x.txt" then falls back to the default directory.
    Start("FilePath=files\nFilePath.1=c, *.c\nFilePath.2=cpp, *.cc, *.cpp\nFilePath.3=lit, a.txt, *.txt");
    EXPECT_EQ(Map("x.c"), "files/c/x.c");
    EXPECT_EQ(Map("x.cpp"), "files/cpp/x.cpp");
    EXPECT_EQ(Map("x.txt"), "files/x.txt");
}

TEST_F(SysFileTest, IecPathCanBeMovedToAnExistingDirectoryAndRestored) {
    Start("PlcLogicPrefix=1");
    // The directory is looked up below PlcLogic and must exist beforehand; the call does not
    // create it. Once moved, IecMap answers with the resolved path instead of the placeholder.
    EXPECT_EQ(SysFileSetIecPath("mine"), ERR_NO_OBJECT);
    std::filesystem::create_directories(Host("PlcLogic/mine"));
    EXPECT_EQ(SysFileSetIecPath("mine"), ERR_OK);
    EXPECT_EQ(IecMap("x.app"), "PlcLogic/mine/x.app");
    EXPECT_EQ(SysFileSetIecPath(""), ERR_OK);
    EXPECT_EQ(IecMap("x.app"), "$PlcLogic$/x.app");
}

TEST_F(SysFileTest, PlcLogicPrefixNamesApplicationFiles) {
    Start("PlcLogicPrefix=1");
    char out[64];
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "Application", "Application", ".app"), ERR_OK);
    EXPECT_STREQ(out, "$PlcLogic$/Application/Application.app");
    // The full name has 38 characters and cannot fit into 20 bytes.
    EXPECT_EQ(SysFilePlcLogicPrefix(out, 20, "Application", "Application", ".app"), ERR_BUFFERSIZE);
    // A name that brings its own directory gets neither the prefix nor the application's folder,
    // just the extension.
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "Application", "dir/name", ".app"), ERR_OK);
    EXPECT_STREQ(out, "dir/name.app");
    EXPECT_EQ(SysFilePlcLogicPrefix(nullptr, sizeof(out), nullptr, "a", ".app"), ERR_PARAMETER);
    Stop();
    Start("PlcLogicPrefix=0");
    EXPECT_EQ(SysFilePlcLogicPrefix(out, sizeof(out), "Application", "Application", ".app"), ERR_OK);
    EXPECT_STREQ(out, "Application.app");
}

// The entry's own View=0 outweighs All.View=1, so $hidden$ is missing from the normal listing.
TEST_F(SysFileTest, ConfiguredPathsListViewedPlaceholders) {
    Start("PlcLogicPrefix=1\nPlaceholderFilePath.All.View=1\nPlaceholderFilePath=hidden, $hidden$\n"
          "PlaceholderFilePath.View=0");
    auto list = [](RTS_UI32 flags) {
        std::vector<std::string> seen;
        RTS_RESULT result = ERR_OK;
        // This call serves to obtain the handle the loop continues from; nothing is recorded for
        // it. The walk ends with an invalid handle and ERR_NO_MORE_ENTRIES, which is the normal
        // end and not a failure.
        RTS_HANDLE h = SysFileGetFirstConfiguredPath(nullptr, 0, nullptr, 0, &result);
        EXPECT_EQ(result, ERR_OK);
        char path[100], name[100];
        while ((h = SysFileGetNextConfiguredPath2(h, path, sizeof(path), name, sizeof(name), flags, &result)) !=
               RTS_INVALID_HANDLE) {
            EXPECT_EQ(result, ERR_OK);
            seen.push_back(std::string(name) + "=" + path);
        }
        EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
        return seen;
    };
    // The order counts as well, and paths are listed as configured, with $PlcLogic$ unexpanded.
    const std::vector<std::string> expected = {"$PlcLogic$=PlcLogic/", "$visu$=$PlcLogic$/visu/",
                                               "$trend$=$PlcLogic$/trend/", "$alarms$=$PlcLogic$/alarms/",
                                               "$ac_persistence$=$PlcLogic$/ac_persistence/",
                                               "$_cnc$=$PlcLogic$/_cnc/", "$IecFilePath$=$PlcLogic$/"};
    EXPECT_EQ(list(0), expected);
    // The create-on-write directory is listed once it exists; with 0x1 every entry is listed.
    std::filesystem::create_directories(Host("TBF"));
    // Seven entries become eight with TBF; the flag for the full list brings in $hidden$ too,
    // which makes nine.
    EXPECT_EQ(list(0).size(), expected.size() + 1);
    EXPECT_EQ(list(SYSFILE_CFGPATH_ALL).size(), expected.size() + 2);
    EXPECT_EQ(list(SYSFILE_CFGPATH_VPARENT)[1], "$visu$=$PlcLogic$");

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysFileGetNextConfiguredPath(RTS_INVALID_HANDLE, nullptr, 0, nullptr, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // A valid address that is no list entry must be recognised as such and refused, just like the
    // invalid handle.
    int notAnEntry = 0;
    EXPECT_EQ(SysFileGetNextConfiguredPath(&notAnEntry, nullptr, 0, nullptr, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// Here too 0 is the hit: the name contains a blacklisted text, and 1 means it does not. The entry
// begins with a dot, so "UserMgmtDB.csv" without one is no match, while a longer name around the
// entry is.
TEST_F(SysFileTest, BlacklistIsASubstringTest) {
    Start("");
    EXPECT_EQ(SysFileAddToBlacklist(".UserMgmtDB.csv"), ERR_OK);
    EXPECT_EQ(SysFileIsBlacklisted("a/b/.UserMgmtDB.csv"), 0);
    EXPECT_EQ(SysFileIsBlacklisted("x.UserMgmtDB.csv.bak"), 0);
    EXPECT_EQ(SysFileIsBlacklisted("UserMgmtDB.csv"), 1);
    EXPECT_EQ(SysFileIsBlacklisted(""), 2);
    EXPECT_EQ(SysFileAddToBlacklist(""), ERR_PARAMETER);
    EXPECT_EQ(SysFileAddToBlacklist(std::string(300, 'p').c_str()), ERR_NO_BUFFER);
    Stop();
    EXPECT_EQ(SysFileIsBlacklisted("a"), 3);
    EXPECT_EQ(SysFileAddToBlacklist("a"), ERR_NOT_INITIALIZED);
}

TEST_F(SysFileTest, OsNamesAnchorRelativeNamesAtTheProgramDirectory) {
    std::filesystem::create_directories(dir.file("prog"));
    pal::SetProgramDirectoryForTest(dir.file("prog"));
    // Names at or below "visu" go to the configured web directory, with its backslashes turned
    // into slashes; other relative names go below the program directory.
    Start("WinCE.VisuFilePath=\\Storage\\web");
    EXPECT_EQ(Os("visu/x.png"), "/Storage/web/x.png");
    EXPECT_EQ(Os("./visu/x.png"), "/Storage/web/x.png");
    EXPECT_EQ(Os("visu"), "/Storage/web");
    EXPECT_EQ(Os("data.txt"), "/prog/data.txt");
    EXPECT_EQ(Os("./sub/data.txt"), "/prog/sub/data.txt");
    EXPECT_EQ(Os("/abs/data.txt"), "/abs/data.txt");
    Stop();
    // Root access moves plain relative names to the root, but "visu" names stay below the program
    // directory when no web directory is configured.
    Start("WinCE.AllowRootAccess=1");
    EXPECT_EQ(Os("data.txt"), "/data.txt");
    EXPECT_EQ(Os("visu/x.png"), "/prog/visu/x.png");
}

TEST_F(SysFileTest, LookupsWhileTheConfigurationIsReadAgainSeeOldOrNewListsOnly) {
    Start("PlcLogicPrefix=1");
    std::atomic<bool> done{false};
    // This thread repeatedly drops and rebuilds the lists while the test's own thread looks names
    // up, so both sides meet in the middle of a change.
    std::thread reader([&] {
        for (int i = 0; i < 20; ++i) {
            sysfile::FreePathLists();
            sysfile::ReadPathConfig();
        }
        done = true;
    });
    int lookups = 0;
    // The second condition guarantees at least one lookup even if the other thread finishes first.
    while (!done || lookups == 0) {
        char out[100];
        ASSERT_EQ(SysFileGetFullPath("$visu$/x.png", out, sizeof(out)), ERR_OK);
        // Between two reads no list exists and a name maps to itself.
        ASSERT_TRUE(std::string(out) == "PlcLogic/visu/x.png" || std::string(out) == "$visu$/x.png") << out;
        ++lookups;
    }
    reader.join();
}

namespace {


// Stands in for the application manager's boot project search and reports that there is none. It
// is called through a cast function pointer, so its signature must match the caller's; the
// compiler cannot check that.
RTS_I32 NoBootProject(char* pszName, RTS_I32 iSize, RTS_I32 bCheck, RTS_RESULT* pResult) {
    EXPECT_EQ(iSize, 60);
    EXPECT_EQ(bCheck, 1);
    pszName[0] = '\0';
    *pResult = ERR_NO_MORE_ENTRIES;
    return -1;
}

// Offers that single function and fails for other names, as if nothing else were available.
RTS_RESULT FakeGetApi(const char* pszName, RTS_VOID_FCTPTR* ppfFunction, RTS_UI32) {
    if (strcmp(pszName, "AppGetFirstConfiguredBootproject") != 0) return ERR_FAILED;
    *ppfFunction = reinterpret_cast<RTS_VOID_FCTPTR>(NoBootProject);
    return ERR_OK;
}

}  // namespace

// The configured 0 is overruled: without a boot project the prefix becomes active at once and is
// also written back to the configuration file as 1.
TEST_F(SysFileTest, ANewDeviceWithoutBootProjectSwitchesThePrefixOn) {
    ComponentEntryRecord withCm{};
    withCm.CMGetAPI = FakeGetApi;
    ASSERT_EQ(SysFile__Entry(&withCm), ERR_OK);
    Start("PlcLogicPrefix=0");
    EXPECT_STREQ(SysFileGetPlcLogicPrefix(), "$PlcLogic$");
    EXPECT_NE(dir.read("VelmoraControl.cfg").find("PlcLogicPrefix=1"), std::string::npos);
    EXPECT_EQ(Map("$visu$"), "PlcLogic/visu/");
    // Entering again with an empty record replaces the fake lookup, which would otherwise carry
    // over into later tests of the same process.
    ComponentEntryRecord withoutCm{};
    SysFile__Entry(&withoutCm);
}
