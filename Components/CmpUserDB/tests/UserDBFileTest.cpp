// The files ".UserMgmtDB.csv" and ".UserMgmtRightsDB.csv": their exact text, what the reader
// takes and refuses, and writes that survive write errors and a process killed at any step.
#include "UserDBTestSupport.h"
#include "FileFaults.h"

#include "CmpUserDBFiles.h"
#include "SysFileItf.h"

#include <csignal>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace userdbtest;

namespace {

const std::string kDefaultUserFile =
    "#User\r\n"
    "#Group,User(user=),MemberGroup(group=)\r\n"
    "<user name=\"Administrator\" password=\"2ABA950807EEFD61B7AF58AFEF2D52B8\" property=0x0fffeeff/>\r\n"
    "<user name=\"Anonymous\" password=\"D41D8CD98F00B204E9800998ECF8427E\" property=0x0fffff7f/>\r\n"
    "<group name=\"Everyone\" property=0x0000004e/>,<user name=\"Administrator\"/>,<user name=\"Anonymous\"/>\r\n"
    "<group name=\"Watch\" property=0x0fffff7f/>\r\n"
    "<group name=\"Service\" property=0x0fffff7f/>,<group name=\"Watch\"/>\r\n"
    "<group name=\"Developer\" property=0x0fffff7f/>,<group name=\"Service\"/>\r\n"
    "<group name=\"Administrator\" property=0x0000008f/>,<user name=\"Administrator\"/>,<user "
    "name=\"Anonymous\"/>,<group name=\"Developer\"/>\r\n";

// Group entries of the rights file: rights and denied rights in the file's form.
std::string Entry(const char* group, const char* rights, const char* denied) {
    return std::string(",<group name=\"") + group + "\" rights=0x" + rights + " deniedrights=0x" + denied + "/>";
}
const char* const kAll = "ffffffff";
const char* const kNone = "00000000";

const std::string kDefaultRightsFile =
    "#Object,GroupRights(group=,rights=,deniedrights=)\r\n"
    "<object name=\"Device\"/>" + Entry("Everyone", "00000001", "fffffffe") + Entry("Administrator", kAll, kNone) +
    Entry("Developer", "00000009", "fffffff6") + Entry("Service", "00000009", "fffffff6") +
    Entry("Watch", "00000001", "fffffffe") + "\r\n" +
    "<object name=\"Device.UserManagement\"/>" + Entry("Everyone", kNone, kAll) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kNone, kAll) + Entry("Service", kNone, kAll) + Entry("Watch", kNone, kAll) + "\r\n" +
    "<object name=\"Device.PlcShell\"/>" + Entry("Everyone", kNone, kAll) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kNone, kAll) + Entry("Service", kNone, kAll) + Entry("Watch", kNone, kAll) + "\r\n" +
    "<object name=\"Device.PlcLogic\"/>" + Entry("Everyone", kNone, kAll) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kAll, kNone) + Entry("Service", "00000001", "fffffffe") + Entry("Watch", "00000001", "fffffffe") +
    "\r\n" +
    "<object name=\"Device.PlcLogic.__Backup&Restore\"/>" + Entry("Everyone", kNone, kNone) +
    Entry("Developer", "00000003", kNone) + Entry("Service", "00000003", kNone) + Entry("Watch", kNone, kAll) + "\r\n" +
    "<object name=\"Device.Settings\"/>" + Entry("Everyone", kNone, kNone) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kAll, kNone) + Entry("Service", "00000002", kNone) + "\r\n" +
    "<object name=\"Device.X509\"/>" + Entry("Everyone", kNone, kAll) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kNone, kAll) + Entry("Service", kNone, kAll) + Entry("Watch", kNone, kAll) + "\r\n" +
    "<object name=\"/\"/>" + Entry("Everyone", kNone, kAll) + Entry("Administrator", kAll, kNone) +
    Entry("Developer", kAll, kNone) + Entry("Service", kAll, kNone) + Entry("Watch", "00000001", "fffffffe") + "\r\n";

RTS_RESULT Reload() {
    UserDBRelease();
    return UserDBLoad();
}

}  // namespace

TEST_F(UserDBTest, BothDefaultFilesAreWrittenAsSpecifiedAndReadBackByteForByte) {
    Start();
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    EXPECT_EQ(FileText(kUserFile), kDefaultUserFile);
    EXPECT_EQ(FileText(kRightsFile), kDefaultRightsFile);
    EXPECT_FALSE(FileExists(std::string(kUserFile) + ".tmp"));

    // The next start reads both files; written again, they are the same bytes.
    Restart();
    EXPECT_EQ(Users(), (std::vector<std::string>{"Administrator", "Anonymous"}));
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    EXPECT_EQ(FileText(kUserFile), kDefaultUserFile);
    EXPECT_EQ(FileText(kRightsFile), kDefaultRightsFile);
}

TEST_F(UserDBTest, APlainTextPasswordIsHashedAndLeavesTheFileAtOnce) {
    WriteFile(kUserFile,
              "<user name=\"op\" passwordstring=\"Plain Text!\" property=0x0fffff7f/>\n"
              "<user name=\"lower\" password=\"" + std::string("900150983cd24fb0d6963f7d28e17f72") +
              "\" property=0x00001000/>\n");
    Start();
    EXPECT_EQ(UserDBCheckPassword(User("op"), "Plain Text!"), ERR_OK);
    const std::string text = FileText(kUserFile);
    EXPECT_EQ(text.find("Plain Text!"), std::string::npos) << text;
    EXPECT_EQ(text.find("passwordstring"), std::string::npos);
    EXPECT_NE(text.find("<user name=\"op\" password=\"" + Md5("Plain Text!") + "\" property=0x0fffff7f/>\r\n"),
              std::string::npos)
        << text;
    // A digest in lower case is kept as it was read, and never matches.
    EXPECT_NE(text.find("password=\"900150983cd24fb0d6963f7d28e17f72\""), std::string::npos);
    EXPECT_EQ(UserDBCheckPassword(User("lower"), "abc"), ERR_FAILED);
}

TEST_F(UserDBTest, APlainTextPasswordMayHoldTheCharactersOfTheFileSyntax) {
    // The built-in password holds a '#'; a user added by hand the way the README shows, followed
    // by the lines that make it a member: the whole password counts, nothing of the next line.
    WriteFile(kUserFile,
              "<user name=\"maintainer\" passwordstring=\"Vc#Maint;1,x\" property=0x0fffff7f/>\n"
              "<user name=\"plain\" passwordstring=\"VcAdmin#Init1\"/>\n"
              "<group name=\"Everyone\" property=0x4e/>,<user name=\"maintainer\"/>,<user name=\"plain\"/>\n"
              "<group name=\"Administrator\" property=0x8f/>,<user name=\"maintainer\"/>\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{"maintainer", "plain"}));
    EXPECT_EQ(Digest("maintainer"), Md5("Vc#Maint;1,x"));
    EXPECT_EQ(Digest("plain"), Md5("VcAdmin#Init1"));
    EXPECT_EQ(UserProperty("maintainer"), USERDB_PROP_NEW);
    EXPECT_EQ(UserProperty("plain"), USERDB_PROP_NEW);
    EXPECT_EQ(UsersOf("Administrator"), (std::vector<std::string>{"maintainer"}));
    EXPECT_EQ(UserDBCheckPassword(User("maintainer"), "Vc#Maint;1,x"), ERR_OK);
    EXPECT_EQ(FileText(kUserFile).find("Vc#"), std::string::npos);
}

TEST_F(UserDBTest, BothFilesAreTheOwnersAloneWhateverTheUmaskAndAnOpenFileIsClosed) {
    WriteFile(kUserFile, "<user name=\"op\" passwordstring=\"pw\" property=0x0fffff7f/>\n");
    chmod(dir_.file(kUserFile).c_str(), 0644);
    const mode_t previous = umask(0);
    Start();
    const auto mode = [this](const char* name) {
        struct stat st {};
        return stat(dir_.file(name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0777u;
    };
    EXPECT_EQ(mode(kUserFile), 0600u) << "rewritten at start for its plain-text password";
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    ASSERT_EQ(UserDBStore(), ERR_OK);
    umask(previous);
    EXPECT_EQ(mode(kUserFile), 0600u);
    EXPECT_EQ(mode(kRightsFile), 0600u);
}

TEST_F(UserDBTest, TheReaderFollowsTheFileSyntax) {
    const std::string digest = Md5("x");
    WriteFile(kUserFile,
              "; comments of both kinds, anywhere # in a line\r\n"
              "<user name=\"a\" password=\"" + digest + "\" property=0x00001000/>\r\n"
              // Attributes are found only in the order they are asked for: no property here.
              "<user property=0x00001000 name=b/>\n"
              // A member that has no user line of its own is created, without a password.
              "<group name=\"Owner\" property=0x00000001/>,<user name=\"a\"/>,<user name=\"ghost\"/>,"
              "<group name=\"Sub\" property=0x00000123/>\r\n"
              "<group name=\"Everyone\" property=0x00000000/>\r\n"
              "\r\n"
              "<user name=\"after the empty line\"/>\r\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{"a", "b", "ghost"}));
    EXPECT_EQ(Digest("a"), digest);
    EXPECT_EQ(UserProperty("a"), 0x1000u);
    EXPECT_EQ(UserProperty("b"), USERDB_PROP_NEW);
    EXPECT_EQ(UserProperty("ghost"), USERDB_PROP_NEW);
    EXPECT_EQ(Digest("ghost"), "");
    EXPECT_EQ(UsersOf("Owner"), (std::vector<std::string>{"a", "ghost"}));
    EXPECT_EQ(MemberGroupsOf("Owner"), (std::vector<std::string>{"Sub"}));
    EXPECT_EQ(GroupProperty("Sub"), 0x123u) << "a member group field's property is the member's";
    // Whatever the file says.
    EXPECT_EQ(GroupProperty("Owner"), 0x8Fu);
    EXPECT_EQ(GroupProperty("Everyone"), 0x4Eu);
    // The empty line ended the reading; what stood behind it is reported.
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "is damaged: the entries behind the damage were not read"), 1u);
}

TEST_F(UserDBTest, AnEntryWithARefusedNameTakesNothingFromTheEntryBeforeIt) {
    // A file edited by hand: the second line's name cannot be kept, its password must not land
    // on the first user.
    WriteFile(kUserFile,
              "<user name=\"admin\" password=\"" + Md5("admin") + "\" property=0x00001000/>\r\n"
              "<user name=\"x=y\" password=\"" + Md5("evil") + "\" property=0x0fffffff/>\r\n"
              "<group name=\"Administrator\"/>,<user name=\"admin\"/>\r\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{"admin"}));
    EXPECT_EQ(UserDBCheckPassword(User("admin"), "admin"), ERR_OK);
    EXPECT_EQ(UserProperty("admin"), 0x1000u);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "1 entries refused"), 1u);
}

TEST_F(UserDBTest, ADamagedFileThatGaveNoUserRefusesLoginsInsteadOfOpeningTheDevice) {
    // A field longer than a line may be, then garbage.
    WriteFile(kUserFile, "<user name=\"" + std::string(300, 'a') + "\"/>\r\n<user name=\"b\"/>\r\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{}));
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(UserDBOpen("b", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_INITIALIZED);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "is damaged and gave no user: logins are refused"), 1u);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "The user database holds no user"), 0u);

    for (const std::string& garbage : {std::string("\x01\x02\x03 binary"), std::string("just,some,text\r\n")}) {
        WriteFile(kUserFile, garbage);
        ASSERT_EQ(Reload(), ERR_OK);
        EXPECT_EQ(UserDBOpen("b", &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_NOT_INITIALIZED) << garbage;
    }
}

// A file read up to its damage holds more than the database took from it. Its content is kept
// as "<file>.damaged" at the start, and a store writes over the file only while that copy holds
// its content: a copy an earlier damage left stays as it is, and so does the file then, as when
// the copy cannot be written. Both files, each case.
TEST_F(UserDBTest, AFileReadDamagedIsWrittenOverOnlyOnceItsContentIsKept) {
    struct File {
        const char* name;
        std::string damaged;
        RTS_RESULT (*store)();
        RTS_BOOL (*unstored)();
    };
    const File files[] = {
        {kUserFile, "<user name=\"a\"/>\r\n\r\n<user name=\"behind\"/>\r\n", UserDBStore, UserDBFileDamaged},
        {kRightsFile, "<object name=\"Device.Before\"/>\r\n\r\n<object name=\"Device.Behind\"/>\r\n", UserDBRightsStore,
         UserDBRightsFileDamaged},
    };
    const struct {
        const char* what;
        const char* earlierCopy;  // null: none; "": the same content
        bool copyFails;
        bool written;
    } cases[] = {
        {"no copy yet", nullptr, false, true},
        {"the same copy from an earlier start", "", false, true},
        {"the copy of another damage", "an earlier damage\r\n", false, false},
        {"no room for the copy", nullptr, true, false},
    };
    for (const File& file : files) {
        const std::string copy = std::string(file.name) + ".damaged";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(file.name) + ": " + c.what);
            WriteFile(file.name, file.damaged);
            std::filesystem::remove(dir_.file(copy));
            if (c.earlierCopy != nullptr) WriteFile(copy, c.earlierCopy[0] != '\0' ? c.earlierCopy : file.damaged);
            const std::string kept = c.earlierCopy != nullptr && c.earlierCopy[0] != '\0' ? c.earlierCopy
                                     : c.copyFails                                           ? "<none>"
                                                                                             : file.damaged;
            std::unique_ptr<velmora::test::FileFault> noRoom;
            if (c.copyFails) {
                noRoom = std::make_unique<velmora::test::FileFault>(
                    velmora::test::FileFaultCase{"no room", SYSFILE_STEP_OPEN, ERR_DISK_FULL}, copy + ".tmp");
            }
            Start();
            EXPECT_EQ(file.unstored(), 1);
            EXPECT_EQ(FileExists(copy) ? FileText(copy) : "<none>", kept);
            const RTS_RESULT stored = file.store();
            EXPECT_EQ(stored == ERR_OK, c.written) << stored;
            EXPECT_EQ(FileText(file.name) != file.damaged, c.written);
            EXPECT_EQ(file.unstored(), c.written ? 0 : 1);
            EXPECT_EQ(FileExists(copy) ? FileText(copy) : "<none>", kept) << "a copy there is never replaced";
            noRoom.reset();
            Stop();
        }
    }
}

// Entries the database refuses (a name one character too long, a character the file syntax
// uses) are read past, but they are in the file and nowhere else: neither the start's rewrite of
// a password in the clear nor a store writes over the file before its content is kept.
TEST_F(UserDBTest, EntriesTheDatabaseRefusedAreKeptBeforeTheFileIsWrittenOver) {
    const std::string longName(USERDB_MAX_NAME_LEN + 1, 'l');
    const struct {
        const char* name;
        std::string text;
        RTS_RESULT (*store)();
        RTS_BOOL (*unstored)();
    } files[] = {
        {kUserFile,
         "<user name=\"op\" passwordstring=\"Plain\"/>\r\n<user name=\"" + longName + "\" password=\"" + Md5("x") +
             "\"/>\r\n<group name=\"Administrator\"/>,<user name=\"op\"/>,<user name=\"" + longName + "\"/>\r\n",
         UserDBStore, UserDBFileDamaged},
        {kRightsFile,
         "<object name=\"Device\"/>,<group name=\"Administrator\" rights=0xffffffff deniedrights=0x00000000/>,"
         "<group name=\"x=y\" rights=0x00000001 deniedrights=0x00000000/>\r\n",
         UserDBRightsStore, UserDBRightsFileDamaged},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::string copy = std::string(file.name) + ".damaged";
        WriteFile(file.name, file.text);
        Start();
        EXPECT_EQ(FileText(file.name), file.text) << "written over at the start";
        EXPECT_EQ(file.unstored(), 1);
        ASSERT_EQ(file.store(), ERR_OK);
        ASSERT_TRUE(FileExists(copy));
        EXPECT_EQ(FileText(copy), file.text);
        Stop();
    }
}

// A NUL or a byte 0xFF inside a record ends the data there: what stands behind it is damage,
// not a file read whole, so the start's rewrite of a password in the clear leaves the user behind
// it in the file. Read past instead, they took the record with them unnoticed.
TEST_F(UserDBTest, ANulOrAByte0xFFInsideARecordEndsTheData) {
    for (const char bad : {'\0', '\xFF'}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(bad)));
        const std::string text = "<user name=\"admin\" passwordstring=\"Plain\"/>\r\n<user name=\"eng" +
                                 std::string(1, bad) + "ineer\" password=\"" + Md5("x") +
                                 "\" property=0x0fffff7f/>\r\n<group name=\"Administrator\"/>,<user name=\"admin\"/>\r\n";
        WriteFile(kUserFile, text);
        std::filesystem::remove(dir_.file(std::string(kUserFile) + ".damaged"));
        Start();
        EXPECT_EQ(Users(), (std::vector<std::string>{"admin"}));
        EXPECT_EQ(UserDBFileDamaged(), 1);
        EXPECT_EQ(FileText(kUserFile), text) << "written over at the start";
        EXPECT_EQ(FileText(std::string(kUserFile) + ".damaged"), text);
        Stop();
    }
}

// A comment after the last record, with no line end behind it (a hand edit): the record before
// the comment is read. Dropped, a file whose only user stood there read as an empty database,
// which leaves every client all rights.
TEST_F(UserDBTest, ACommentAfterARecordLosesNoRecordUnnoticed) {
    const std::string text = "<user name=\"admin\" password=\"" + Md5("admin") + "\" property=0x00001000/> # the only one";
    WriteFile(kUserFile, text);
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{"admin"}));
    EXPECT_EQ(UserDBCheckPassword(User("admin"), "admin"), ERR_OK);
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "The user database holds no user"), 0u);
    Stop();

    // A comment after a record inside the file: the next line's text follows the text before the
    // comment in the same field, where its record is never read. That is damage to keep, not a
    // file read whole that the rewrite of a password in the clear may write over.
    const std::string glued = "<user name=\"admin\" passwordstring=\"Plain\"/> # the first\r\n<user name=\"engineer\" "
                              "password=\"" + Md5("x") + "\"/>\r\n";
    WriteFile(kUserFile, glued);
    Start();
    EXPECT_EQ(UserDBFileDamaged(), 1);
    EXPECT_EQ(FileText(kUserFile), glued) << "written over at the start";
    EXPECT_EQ(FileText(std::string(kUserFile) + ".damaged"), glued);
}

TEST_F(UserDBTest, AnEmptyFileGivesWayToTheFileOfTheOlderName) {
    WriteFile(kUserFile, "");
    WriteFile("UserMgmtDB.csv", "<user name=\"old\"/>\r\n");
    Start();
    EXPECT_EQ(Users(), (std::vector<std::string>{"old"}));
    EXPECT_FALSE(FileExists("UserMgmtDB.csv"));
    EXPECT_EQ(FileText(kUserFile), "<user name=\"old\"/>\r\n");
}

TEST_F(UserDBTest, AFailedWriteReportsItsErrorAndKeepsThePreviousFile) {
    Start();
    ASSERT_EQ(UserDBStore(), ERR_OK);
    const std::string before = FileText(kUserFile);
    AddUser("new", {});
    // The temporary file lands on a full medium.
    std::filesystem::create_symlink("/dev/full", dir_.file(std::string(kUserFile) + ".tmp"));
    EXPECT_EQ(UserDBStore(), ERR_DISK_FULL);
    EXPECT_EQ(FileText(kUserFile), before);
    EXPECT_FALSE(std::filesystem::is_symlink(dir_.file(std::string(kUserFile) + ".tmp")));
    EXPECT_EQ(Logged(CMPID_CmpUserDB, "the file keeps its previous content"), 1u);
    // Nothing to write: the rights file stays as it is.
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    const std::string rights = FileText(kRightsFile);
    ASSERT_EQ(UserDBRightsRelease(), ERR_OK);
    EXPECT_EQ(UserDBRightsStore(), ERR_NO_OBJECT);
    EXPECT_EQ(FileText(kRightsFile), rights);
}

// --- a disk that fails a step of a write ----------------------------------------------------------

// Each file with each step failed in turn: up to the replace the file keeps its previous content
// and the result says what failed (a full disk as ERR_DISK_FULL, never the rights store's "nothing
// to write"); after it the file holds the new content, which the result takes as written and the
// log says the disk did not confirm. The next write that the disk takes stores the database as it is.
TEST_F(UserDBTest, EachFailingStepOfAWriteKeepsThePreviousFileOrSaysTheNewOneIsUnconfirmed) {
    Start();
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    struct Case {
        const char* what;
        RTS_UI32 step;
        const char* suffix;  // of the file the step acts on
        RTS_RESULT fault;
        RTS_RESULT result;  // of the store
        bool written;       // the file holds the new content afterwards
        const char* logged;
    };
    const char* const kept = "the file keeps its previous content";
    const Case cases[] = {
        {"temporary file opened on a full disk", SYSFILE_STEP_OPEN, ".tmp", ERR_DISK_FULL, ERR_DISK_FULL, false, kept},
        {"written to a full disk", SYSFILE_STEP_WRITE, ".tmp", ERR_DISK_FULL, ERR_DISK_FULL, false, kept},
        {"flushed to a failing disk", SYSFILE_STEP_FLUSH, ".tmp", ERR_FAILED, ERR_FAILED, false, kept},
        {"replace refused", SYSFILE_STEP_RENAME, "", ERR_FAILED, ERR_FAILED, false, kept},
        {"directory not synced", SYSFILE_STEP_SYNC_DIRECTORY, "", ERR_FAILED, ERR_OK, true,
         "the disk did not confirm it"},
    };
    struct File {
        const char* name;
        RTS_RESULT (*store)();
        RTS_UI32 cmpId;
    };
    int change = 0;
    for (const File& file : {File{kUserFile, UserDBStore, CMPID_CmpUserDB},
                             File{kRightsFile, UserDBRightsStore, CMPID_CmpUserDBObjects}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(file.name) + ": " + c.what);
            const std::string before = FileText(file.name);
            const std::string name = "Fault" + std::to_string(++change);
            AddUser(name, {"Service"});
            UserDBObjectAdd(("Device.PlcLogic." + name).c_str(), nullptr);
            const size_t logged = Logged(file.cmpId, c.logged);
            RTS_RESULT result = ERR_OK;
            {
                velmora::test::FileFault fault({c.what, c.step, c.fault}, std::string(file.name) + c.suffix);
                result = file.store();
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(FileText(file.name) != before, c.written);
            EXPECT_FALSE(FileExists(std::string(file.name) + ".tmp"));
            EXPECT_EQ(Logged(file.cmpId, c.logged), logged + 1);
            ASSERT_EQ(file.store(), ERR_OK);
            EXPECT_NE(FileText(file.name).find(name), std::string::npos);
        }
    }
}

// --- a process killed at every step of a write --------------------------------------------------

namespace {

int g_killAt = 0;
int g_steps = 0;

void KillAtStep(const char* /*pszStep*/) {
    if (++g_steps == g_killAt) raise(SIGKILL);
}

// Runs the store in a child process that kills itself before step killAt. True when it was
// killed, false when the store ran to its end first.
bool KilledWhileStoring(int killAt, RTS_RESULT (*store)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        g_killAt = killAt;
        g_steps = 0;
        userdbfile::testing::SetWriteStepHook(KillAtStep);
        const RTS_RESULT result = store();
        _exit(result == ERR_OK ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return false;
}

}  // namespace

TEST_F(UserDBTest, AWriteKilledAtAnyStepLeavesTheOldOrTheNewFileNeverATornOne) {
    Start();
    ASSERT_EQ(UserDBStore(), ERR_OK);
    ASSERT_EQ(UserDBRightsStore(), ERR_OK);
    struct File {
        const char* name;
        RTS_RESULT (*store)();
    };
    for (const File& file : {File{kUserFile, UserDBStore}, File{kRightsFile, UserDBRightsStore}}) {
        const std::string before = FileText(file.name);
        AddUser(std::string("user for ") + file.name, {"Service"});
        UserDBObjectAdd((std::string("Device.PlcLogic.App") + file.name).c_str(), nullptr);
        int step = 1;
        for (; KilledWhileStoring(step, file.store); ++step) {
            const std::string after = FileText(file.name);
            EXPECT_EQ(after, before) << file.name << " killed before step " << step;
        }
        EXPECT_GT(step, 5) << "open, writes, flush, close and replace were each interrupted";
        const std::string written = FileText(file.name);
        EXPECT_NE(written, before);
        // The file the child finished is the one this process writes too.
        ASSERT_EQ(file.store(), ERR_OK);
        EXPECT_EQ(FileText(file.name), written);
    }
    // What was left of the interrupted writes never reaches the database.
    Restart();
    EXPECT_NE(User("user for .UserMgmtDB.csv"), RTS_INVALID_HANDLE);
    EXPECT_NE(Object("Device.PlcLogic.App.UserMgmtRightsDB.csv"), RTS_INVALID_HANDLE);
}
