// The configuration file format and the database list, on real files: each case starts from a
// file text, applies settings calls and compares the file written back byte for byte.
#include "SettingsTestSupport.h"

#include "CmpSettingsStore.h"

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace settingstest;

namespace {

class SettingsFileFormat : public SettingsTest {};

struct GoldenCase {
    const char* name;
    const char* before;
    std::function<void()> edit;
    const char* after;
};

TEST_F(SettingsFileFormat, EditsProduceTheExpectedFiles) {
    auto set = [](const char* s, const char* k, const char* v) {
        return [=] { ASSERT_EQ(SettgSetStringValue(s, k, v, 100), ERR_OK); };
    };
    const GoldenCase cases[] = {
        {"new key goes before the first empty line of its section",
         "[A]\r\na=1\r\n\r\nb=2\r\n[B]\r\nc=3\r\n", set("A", "n", "v"),
         "[A]\r\na=1\r\nn=v\r\n\r\nb=2\r\n[B]\r\nc=3\r\n"},
        {"without an empty line at the end of the section", "[A]\r\na=1\r\n[B]\r\n", set("A", "n", "v"),
         "[A]\r\na=1\r\nn=v\r\n[B]\r\n"},
        {"a line break is added first when the text lacks one", "[A]\r\na=1", set("A", "n", "v"),
         "[A]\r\na=1\r\nn=v\r\n"},
        {"a commented header inside the section stays commented", "[A]\r\na=1\r\n;[Old]\r\n[B]\r\n",
         set("A", "n", "v"), "[A]\r\na=1\r\n;[Old]\r\nn=v\r\n[B]\r\n"},
        {"replacing keeps blanks, quotes and comments around the value", "[A]\r\na = 1 ; one\r\nb=\"x\"\r\n",
         [] {
             ASSERT_EQ(SettgSetStringValue("A", "a", "22", 2), ERR_OK);
             ASSERT_EQ(SettgSetStringValue("a", "B", "y", 1), ERR_OK);
         },
         "[A]\r\na =22 ; one\r\nb=y\"x\"\r\n"},
        {"new section in front of the first one, below the file's opening comment",
         "; title\r\n\r\n[A]\r\na=1", set("New", "k", "v"),
         "; title\r\n\r\n[New]\r\nk=v\r\n\r\n[A]\r\na=1"},
        {"comment lines right above the first header stay with it",
         "; title\r\n\r\n; about A\r\n ;[Old]\r\n  [A]\r\n", set("New", "k", "v"),
         "; title\r\n\r\n[New]\r\nk=v\r\n\r\n; about A\r\n ;[Old]\r\n  [A]\r\n"},
        {"a header behind other text on its line is passed over", "x=[1]\r\n[A]\r\n", set("New", "k", "v"),
         "x=[1]\r\n[New]\r\nk=v\r\n\r\n[A]\r\n"},
        {"a later key of the added section joins its first one", "[A]\r\na=1\r\n",
         [] {
             ASSERT_EQ(SettgSetStringValue("New", "k", "v", 1), ERR_OK);
             ASSERT_EQ(SettgSetStringValue("New", "l", "w", 1), ERR_OK);
         },
         "[New]\r\nk=v\r\nl=w\r\n\r\n[A]\r\na=1\r\n"},
        {"without a header: new section after two line breaks", "; only a comment", set("New", "k", "v"),
         "; only a comment\r\n\r\n[New]\r\nk=v\r\n"},
        {"without a header: after one more line break", "a=1\r\n", set("New", "k", "v"),
         "a=1\r\n\r\n[New]\r\nk=v\r\n"},
        {"without a header: directly behind an empty line", "; c\r\n\r\n", set("New", "k", "v"),
         "; c\r\n\r\n[New]\r\nk=v\r\n"},
        {"duplicate sections: the first one serves", "[A]\r\na=1\r\n[A]\r\na=2\r\nb=3\r\n",
         [] {
             ASSERT_EQ(SettgSetStringValue("A", "a", "9", 1), ERR_OK);
             ASSERT_EQ(SettgSetStringValue("A", "b", "4", 1), ERR_OK);
         },
         "[A]\r\na=9\r\nb=4\r\n[A]\r\na=2\r\nb=3\r\n"},
        {"a key is removed with its line", "[A]\r\na=1\r\nb=2\r\n[B]\r\n",
         [] { ASSERT_EQ(SettgRemoveKey("A", "a"), ERR_OK); }, "[A]\r\nb=2\r\n[B]\r\n"},
        {"clearing keeps the header and the line breaks before the next section",
         "[A]\r\na=1\r\n;c\r\nb=2\r\n\r\n[B]\r\nc=3\r\n", [] { ASSERT_EQ(SettgClearComponent("A"), ERR_OK); },
         "[A]\r\n\r\n[B]\r\nc=3\r\n"},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.before);
        c.edit();
        EXPECT_EQ(File(), c.after);
        SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
    }
}

// The runtime adds sections of its own while it runs (the file map, the serial number); a person
// who then appends a key to the end of the file, below the section they wrote last, must find it
// read in that section, and the runtime's own keys must still be read.
TEST_F(SettingsFileFormat, KeysAppendedByHandKeepTheirSectionAfterTheRuntimeAddedSections) {
    Open("; my device\r\n\r\n[CmpApp]\r\nApplication.1=App\r\n");
    ASSERT_EQ(Set("SysFileMap", "App.app", "0x10, 0x2F5A, 2F5A.app"), ERR_OK);
    ASSERT_EQ(Set("SysTarget", "SerialNumber", "RTS-1"), ERR_OK);
    dir.write("main.cfg", File() + "App.Start=0\r\n");

    char value[64];
    RTS_I32 len = sizeof(value);
    ASSERT_EQ(SettgGetStringValue("CmpApp", "App.Start", value, &len, "", 1), ERR_OK) << File();
    EXPECT_STREQ(value, "0");
    EXPECT_EQ(Get("CmpApp", "Application.1"), "App");
    EXPECT_EQ(Get("SysFileMap", "App.app"), "0x10, 0x2F5A, 2F5A.app");
    EXPECT_EQ(Get("SysTarget", "SerialNumber"), "RTS-1");
    EXPECT_EQ(Get("SysFileMap", "App.Start", ERR_FAILED), "<default>");
}

TEST_F(SettingsFileFormat, ReadsFollowTheGrammar) {
    Open("; [Hidden]\r\n"
         "[Hidden]\r\n"
         "x=real\r\n"
         "[A]\r\n"
         "  spaced \t=  \"quoted value\"  ; comment\r\n"
         ";commented=1\r\n"
         "other key=2\r\n"
         "keylonger=3\r\n"
         "key=4\r\n"
         "Mixed=CaSe\r\n"
         "[AB]\r\n"
         "only=ab\r\n");
    struct Read {
        const char* section;
        const char* key;
        RTS_RESULT result;
        const char* value;
    };
    for (Read r : {Read{"A", "spaced", ERR_OK, "quoted value"}, Read{"A", "commented", ERR_FAILED, "<default>"},
                   Read{"A", "key", ERR_OK, "4"},  // neither "other key" nor "keylonger"
                   Read{"a", "MIXED", ERR_OK, "CaSe"}, Read{"A", "only", ERR_FAILED, "<default>"},
                   Read{"hidden", "x", ERR_OK, "real"}, Read{"Missing", "x", ERR_FAILED, "<default>"}}) {
        EXPECT_EQ(Get(r.section, r.key, r.result), r.value) << r.section << "." << r.key;
    }
    // A value with ";" or a double quote can be written, and reads back cut there.
    ASSERT_EQ(Set("A", "cut", "before;after"), ERR_OK);
    ASSERT_EQ(Set("A", "quote", "say \"hi\""), ERR_OK);
    EXPECT_EQ(Get("A", "cut"), "before");
    EXPECT_EQ(Get("A", "quote"), "say");
}

TEST_F(SettingsFileFormat, ABareLineFeedMatchSwitchesEveryLaterLineBreak) {
    dir.write("extra.cfg", "[X]\r\nx=1\r\n");
    Open("[CmpSettings]\r\nFileReference.0=extra.cfg,X\r\n[A]\na=1\n");
    // Before any key was found on a bare-LF line, inserted breaks are CR LF.
    ASSERT_EQ(Set("A", "b", "2"), ERR_OK);
    EXPECT_EQ(File(), "[CmpSettings]\r\nFileReference.0=extra.cfg,X\r\n[A]\na=1\n\r\nb=2\r\n");
    EXPECT_EQ(Get("A", "a"), "1");  // found on a bare-LF line
    ASSERT_EQ(Set("A", "c", "3"), ERR_OK);
    EXPECT_EQ(File(), "[CmpSettings]\r\nFileReference.0=extra.cfg,X\r\n[A]\na=1\n\r\nb=2\r\nc=3\n");
    ASSERT_EQ(Set("X", "y", "2"), ERR_OK);  // in the other file, too
    EXPECT_EQ(File("extra.cfg"), "[X]\r\nx=1\r\ny=2\n");
    // A new store starts with CR LF again.
    SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
    Open("[A]\r\na=1\r\n");
    ASSERT_EQ(Set("A", "b", "2"), ERR_OK);
    EXPECT_EQ(File(), "[A]\r\na=1\r\nb=2\r\n");
}

TEST_F(SettingsFileFormat, ConfigurationNamesAndMasterCopy) {
    struct Name {
        const char* given;
        const char* file;
    };
    for (Name n : {Name{"plain", "plain.cfg"}, Name{"upper.INI", "upper.INI"}, Name{"inside.Cfg.bak", "inside.Cfg.bak"}}) {
        dir.write(n.file, "[A]\r\na=1\r\n");
        ASSERT_EQ(SettgSetDatabaseName(n.given), ERR_OK) << n.given;
        char name[64];
        ASSERT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_OK);
        EXPECT_STREQ(name, n.file);
        EXPECT_EQ(SettgGetDatabaseName(name, 3), ERR_BUFFERSIZE);
        SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
    }

    EXPECT_EQ(SettgSetDatabaseName("missing"), ERR_NO_OBJECT);
    char name[64];
    EXPECT_EQ(SettgGetDatabaseName(name, sizeof(name)), ERR_NOT_INITIALIZED);
    dir.write("Master.cfg", "[A]\r\nfrom=master\r\n");
    ASSERT_EQ(SettgSetDatabaseName("missing"), ERR_OK);
    EXPECT_EQ(File("missing.cfg"), "[A]\r\nfrom=master\r\n");
    EXPECT_EQ(Get("A", "from"), "master");
}

TEST_F(SettingsFileFormat, TemporaryFileOfAnInterruptedWriteIsTakenAsNewest) {
    // The file was already replaced away: the temporary file becomes the file.
    dir.write("main.cf_", "[A]\r\na=temp\r\n");
    ASSERT_EQ(SettgSetDatabaseName("main.cfg"), ERR_OK);
    EXPECT_EQ(Get("A", "a"), "temp");
    EXPECT_FALSE(dir.exists("main.cf_"));
    SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);

    // A complete temporary file next to the old file is newer than it; a scratch file left
    // half-written is ignored.
    dir.write("main.cfg", "[A]\r\na=old\r\n");
    dir.write("main.cf_", "[A]\r\na=new\r\n");
    dir.write("main.cf_.part", "[A]\r\na=ha");
    ASSERT_EQ(SettgSetDatabaseName("main.cfg"), ERR_OK);
    EXPECT_EQ(Get("A", "a"), "new");
    EXPECT_EQ(File(), "[A]\r\na=new\r\n");
}

TEST_F(SettingsFileFormat, FileReferencesServeTheirSections) {
    dir.write("shared.cfg", "[Both]\r\nwhere=shared\r\n");
    Open("[CmpSettings]\r\n"
         "FileReference.1=extra.cfg, SecX,SecY\r\n"
         "FileReference.2=shared.cfg,Both\r\n"
         "FileReference.4=skipped.cfg,Z\r\n"
         "[Both]\r\nwhere=main\r\n");
    // Index 0 missing does not end the list; the gap at 3 does.
    EXPECT_FALSE(dir.exists("skipped.cfg"));
    EXPECT_EQ(File("extra.cfg"), "[SecX]\r\n\r\n[SecY]\r\n");
    ASSERT_EQ(Set("SecY", "k", "v"), ERR_OK);
    EXPECT_EQ(File("extra.cfg"), "[SecX]\r\n\r\n[SecY]\r\nk=v\r\n");
    EXPECT_EQ(Get("SecY", "k"), "v");
    // A section the main file has stays there; other new sections do not go to a file that
    // serves only its listed ones.
    EXPECT_EQ(Get("Both", "where"), "main");
    ASSERT_EQ(Set("Other", "k", "v"), ERR_OK);
    EXPECT_EQ(File("extra.cfg"), "[SecX]\r\n\r\n[SecY]\r\nk=v\r\n");
    EXPECT_NE(File().find("[Other]\r\nk=v\r\n"), std::string::npos);
    // Closing the outermost bracket writes every file once; the empty-sectioned one too.
    Rewrites() = 0;
    ASSERT_EQ(SettgBeginUpdate(), ERR_OK);
    ASSERT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(Rewrites(), 3);
}

TEST_F(SettingsFileFormat, SplitDatabasesPutNewSectionsIntoFilesOfTheirOwn) {
    Open("[ComponentManager]\r\nx=1\r\n[InMain]\r\nk=main\r\n");
    ASSERT_EQ(SettgSetOptions(1), ERR_OK);
    EXPECT_EQ(SettgIsOptionSplitDatabases(), 1u);
    ASSERT_EQ(Set("CmpLog", "level", "3"), ERR_OK);
    EXPECT_EQ(File("CmpLog.cfg"), "[CmpLog]\r\nlevel=3\r\n");
    ASSERT_EQ(Set("InMain", "k", "changed"), ERR_OK);
    ASSERT_EQ(Set("ComponentManager", "y", "2"), ERR_OK);
    ASSERT_EQ(Set("CmpSettings", "z", "3"), ERR_OK);
    EXPECT_FALSE(dir.exists("ComponentManager.cfg"));
    EXPECT_FALSE(dir.exists("CmpSettings.cfg"));
    EXPECT_FALSE(dir.exists("InMain.cfg"));
    // A section whose name begins another's gets its own file, not the other's.
    ASSERT_EQ(Set("Cmp", "k", "v"), ERR_OK);
    EXPECT_EQ(File("Cmp.cfg"), "[Cmp]\r\nk=v\r\n");
    EXPECT_EQ(File("CmpLog.cfg"), "[CmpLog]\r\nlevel=3\r\n");

    // A fresh start finds split sections again on first use, from their files.
    SettingsEntry().HookFunction(CH_POSTEXIT, 0, 0);
    ASSERT_EQ(SettgSetDatabaseName("main.cfg"), ERR_OK);
    SettgSetOptions(1);
    EXPECT_EQ(Get("Cmp", "k"), "v");
    EXPECT_EQ(Get("CmpLog", "level"), "3");
    EXPECT_EQ(Get("InMain", "k"), "changed");
}

// A section's file is "<plain section name>.cfg" beside the configuration, judged by the file
// layer's rule. A name that would lead elsewhere ("/tmp/x" made "/tmp/x.cfg"), name another
// program's file (a section "other.ini" had its section put in front of that file) or name the
// configuration or a file it references is no file of its own: the section stays in the main file,
// no file is made or rewritten, and no database record is added for the rest of the run.
TEST_F(SettingsFileFormat, ASectionThatCannotBeAFileOfItsOwnStaysInTheMainFile) {
    dir.write("other.ini", "[x]\r\nprogram=other\r\n");
    dir.write("ref.cfg", "[R]\r\nr=1\r\n");
    Open("[CmpSettings]\r\nFileReference.0=ref.cfg,R\r\n[ComponentManager]\r\nx=1\r\n");
    ASSERT_EQ(SettgSetOptions(1), ERR_OK);
    const auto records = [] {
        int n = 0;
        for (auto* db = settingsstore::FirstDatabase(); db != nullptr; db = settingsstore::NextDatabase(db)) ++n;
        return n;
    };
    const int before = records();
    const std::string outside = "/tmp/velmora-split-" + std::to_string(getpid());
    const std::string up = "../up-" + std::to_string(getpid());
    for (const std::string& section : {outside, up, std::string("sub/x"), std::string("main"),
                                       std::string("ref"), std::string("x."), std::string(".hidden"),
                                       std::string("a..b"), std::string("with blank")}) {
        SCOPED_TRACE(section);
        EXPECT_TRUE(settingsstore::RefusedAsFile(section.c_str()));
        ASSERT_EQ(Set(section.c_str(), "k", "v"), ERR_OK);
        EXPECT_NE(File().find("[" + section + "]\r\nk=v\r\n"), std::string::npos);
        EXPECT_EQ(Get(section.c_str(), "k"), "v");
    }
    EXPECT_EQ(records(), before);
    EXPECT_FALSE(std::filesystem::exists(outside + ".cfg"));
    EXPECT_FALSE(dir.exists(up + ".cfg"));
    EXPECT_FALSE(dir.exists("sub/x.cfg"));
    EXPECT_FALSE(dir.exists("x..cfg"));
    EXPECT_EQ(File("ref.cfg"), "[R]\r\nr=1\r\n");
    // A plain name with dots is a file of its own: "other.ini.cfg", never "other.ini".
    ASSERT_EQ(Set("other.ini", "k", "v"), ERR_OK);
    EXPECT_EQ(File("other.ini"), "[x]\r\nprogram=other\r\n");
    EXPECT_EQ(File("other.ini.cfg"), "[other.ini]\r\nk=v\r\n");
    EXPECT_EQ(records(), before + 1);
    // A section already served keeps its place, whatever its name.
    EXPECT_FALSE(settingsstore::RefusedAsFile(outside.c_str()));
    EXPECT_FALSE(settingsstore::RefusedAsFile("Plain"));
}

TEST_F(SettingsFileFormat, ReopeningAnOpenDatabaseKeepsOneRecord) {
    Open("[CmpSettings]\r\nFileReference.0=main.cfg\r\nFileReference.1=extra.cfg,E\r\nFileReference.2=extra.cfg,E\r\n");
    ASSERT_EQ(SettgSetDatabaseName("main.cfg"), ERR_OK);
    ASSERT_EQ(Set("E", "k", "v"), ERR_OK);
    ASSERT_EQ(Set("New", "k", "v"), ERR_OK);  // the main file still serves every section
    Rewrites() = 0;
    SettgBeginUpdate();
    ASSERT_EQ(SettgEndUpdate(), ERR_OK);
    EXPECT_EQ(Rewrites(), 2);
}

TEST_F(SettingsFileFormat, ReadOnlyFileRefusesWrites) {
    if (geteuid() == 0) GTEST_SKIP() << "root can append to any file";
    dir.write("ro.cfg", "[R]\r\nr=1\r\n");
    ASSERT_EQ(chmod(dir.file("ro.cfg").c_str(), 0444), 0);
    Open("[CmpSettings]\r\nFileReference.0=ro.cfg,R\r\n");
    EXPECT_EQ(Set("R", "r", "2"), ERR_ACCESS_DENIED);
    EXPECT_EQ(SettgRemoveKey("R", "r"), ERR_ACCESS_DENIED);
    EXPECT_EQ(File("ro.cfg"), "[R]\r\nr=1\r\n");
}

}  // namespace
