// How far online names reach on the real file system: symbolic links that lead out of the
// directories names are anchored at are refused, links that stay inside work; the runtime's own
// files are closed to online writes; private directories are never reached, however a name leads
// there; the runtime's output is private to servers of a folder; secret files are the owner's
// alone.
#include "SysFileTestFixture.h"

#include "CmpLogItf.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using sysfiletest::SysFileTest;

namespace {

class SysFileReach : public SysFileTest {
protected:
    void SetUp() override {
        SysFileTest::SetUp();
        std::filesystem::create_directories(Host("data/sub"));
        std::filesystem::create_directories(Host("far"));
        std::ofstream(Host("data/inside.txt")) << "in";
        std::ofstream(outside_.file("secret.txt")) << "secret";
        // Links inside the run directory: out of it (a file, a directory, nowhere), and within it.
        std::filesystem::create_symlink(outside_.file("secret.txt"), Host("data/file-out"));
        std::filesystem::create_symlink(outside_.path(), Host("data/dir-out"));
        std::filesystem::create_symlink(outside_.file("not-yet.txt"), Host("data/dangling"));
        std::filesystem::create_symlink(Host("data/inside.txt"), Host("data/file-in"));
        std::filesystem::create_symlink(Host("data/sub"), Host("dir-in"));
        // A configured directory that is itself reached through a link.
        std::filesystem::create_symlink(Host("far"), Host("far-link"));
    }

    velmora::test::TestDir outside_;
};

TEST_F(SysFileReach, LinksThatLeadOutAreRefusedAndLinksThatStayInsideWork) {
    Start("PlaceholderFilePath.1=/far-link, $far$\nPlcLogicPrefix=1");
    struct Case {
        const char* name;
        RTS_RESULT expected;
    };
    for (const Case& c : {Case{"data/inside.txt", 1}, Case{"data/new.txt", 1}, Case{"data/newdir/new.txt", 1},
                          Case{"data/file-in", 1}, Case{"dir-in/x.txt", 1}, Case{"$far$/x.txt", 1},
                          Case{"/far-link/x.txt", 1}, Case{"data/file-out", 0}, Case{"data/dir-out", 0},
                          Case{"data/dir-out/secret.txt", 0}, Case{"data/dir-out/new.txt", 0},
                          Case{"data/dir-out/deeper/new.txt", 0}, Case{"data/dangling", 0}}) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(c.name), c.expected) << c.name;
        EXPECT_EQ(SysFileIsOnlineWriteDenied(c.name), c.expected) << c.name;
    }
    // The listing of the configured directories names no file.
    EXPECT_EQ(SysFileIsOnlineAccessDenied(""), 1);
}

TEST_F(SysFileReach, WithoutTheForceSettingsLinksAreFollowedAsTheNamesAre) {
    Start("ForceOnlineFilePath=0\nPlcLogicPrefix=1");
    EXPECT_EQ(SysFileIsOnlineAccessDenied("data/file-out"), 1);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("/anywhere/x.txt"), 1);
}

TEST_F(SysFileReach, TheRuntimesOwnFilesAreClosedToOnlineWrites) {
    Start("PlcLogicPrefix=1");
    std::ofstream(Host("Driver.dll")) << "module";
    std::filesystem::create_symlink(Host("Driver.dll"), Host("data/module-link"));
    for (const char* name : {"Driver.dll", "New.DLL", "./Driver.dll", "data/../Driver.dll", "Registry.txt",
                             "data/module-link", "."}) {
        EXPECT_EQ(SysFileIsOnlineWriteDenied(name), 0) << name;
    }
    // Reading them is no change; modules elsewhere and other names beside the program are files
    // like any other.
    EXPECT_EQ(SysFileIsOnlineAccessDenied("Driver.dll"), 1);
    for (const char* name : {"data/Mine.dll", "Registry.txt.old", "notes.txt", "data"}) {
        EXPECT_EQ(SysFileIsOnlineWriteDenied(name), 1) << name;
    }
    EXPECT_EQ(SysFileIsOnlineWriteDenied(nullptr), 2);
}

TEST_F(SysFileReach, PrivateDirectoriesAreNotReachedOnlineHoweverANameLeadsThere) {
    // Placed by a placeholder, and without the force settings: the refusal rests on neither.
    Start("PlaceholderFilePath.1=vault, $store$\nForceOnlineFilePath=0\nPlcLogicPrefix=1");
    EXPECT_EQ(SysFileAddPrivateDirectory(""), ERR_PARAMETER);
    ASSERT_EQ(SysFileAddPrivateDirectory("$store$/keys/"), ERR_OK);
    std::filesystem::create_directories(Host("vault/keys"));
    std::filesystem::create_directories(Host("vault/keysafe"));
    std::ofstream(Host("vault/keys/k.key")) << "key";
    std::filesystem::create_symlink(Host("vault"), Host("data/vault-link"));
    // A link that leads nowhere yet: writing through it would create the file inside.
    std::filesystem::create_symlink(Host("vault/keys/planted.der"), Host("data/planted.tmp"));
    // The device's root is the test directory: "/vault" is the absolute name of "vault".
    for (const char* name : {"vault/keys/k.key", "$store$/keys/k.key", "vault/keys", "./vault/keys/new.der",
                             "data/../vault/keys/k.key", "$PlcLogic$/../vault/keys/k.key", "/vault/keys/k.key",
                             "data/vault-link/keys/k.key", "VAULT/Keys/k.key", "vault\\keys\\k.key",
                             "data/planted.tmp"}) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(name), 0) << name;
        EXPECT_EQ(SysFileIsOnlineWriteDenied(name), 0) << name;
    }
    // What holds it may be read or listed, not renamed or deleted.
    for (const char* name : {"vault", "$store$", "data/vault-link"}) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(name), 1) << name;
        EXPECT_EQ(SysFileIsOnlineWriteDenied(name), 0) << name;
    }
    for (const char* name : {"vault/other.txt", "vault/keysafe/x.key", "data/inside.txt"}) {
        EXPECT_EQ(SysFileIsOnlineAccessDenied(name), 1) << name;
        EXPECT_EQ(SysFileIsOnlineWriteDenied(name), 1) << name;
    }
    // Forgotten with the component's exit.
    Stop();
    Start("PlaceholderFilePath.1=vault, $store$\nPlcLogicPrefix=1");
    EXPECT_EQ(SysFileIsOnlineAccessDenied("vault/keys/k.key"), 1);
}

// What the runtime writes as its output is private to the servers of a folder, however a name
// leads there: the log files of the file backend with their rotated copies, and the file its
// standard error goes to (a start with "2>runtime.log" in the program's folder).
TEST_F(SysFileReach, TheRuntimesOutputIsPrivateToServersOfAFolder) {
    Start("PlcLogicPrefix=1");
    LogOptions logger{};
    snprintf(logger.Name, sizeof(logger.Name), "%s", "PlcLog");
    logger.bEnable = 1;
    logger.Filter = 0xF;
    const RTS_HANDLE hLog = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(hLog, RTS_INVALID_HANDLE);
    for (const char* copy : {"PlcLog_0.csv", "PlcLog_2024-05-17_08.30.05.csv", "data/PlcLog.csv", "PlcLogger.csv",
                             "PlcLog_old.csv", "runtime.log", "runtime_0.log"}) {
        std::ofstream(Host(copy)) << "copy";
    }
    std::filesystem::create_symlink(Host("PlcLog.csv"), Host("data/log-link"));
    for (const char* name : {"PlcLog.csv", "plclog.CSV", "./PlcLog.csv", "data/../PlcLog_0.csv",
                             "PlcLog_2024-05-17_08.30.05.csv", "data/log-link"}) {
        EXPECT_EQ(SysFileIsPrivate(name), 1) << name;
    }
    // Beside them: another folder's file of the same name, other names, and what no one writes to.
    for (const char* name : {"data/PlcLog.csv", "PlcLogger.csv", "PlcLog_old.csv", "runtime.log", "data/inside.txt"}) {
        EXPECT_EQ(SysFileIsPrivate(name), 0) << name;
    }
    // Standard error into the file for a moment (the verdict is taken before anything is printed).
    const int saved = dup(STDERR_FILENO);
    const int output = open(Host("runtime.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(output, 0);
    ASSERT_EQ(dup2(output, STDERR_FILENO), STDERR_FILENO);
    const RTS_BOOL whileWritten = SysFileIsPrivate("runtime.log");
    const RTS_BOOL rotatedCopy = SysFileIsPrivate("runtime_0.log");
    const RTS_BOOL otherFile = SysFileIsPrivate("data/inside.txt");
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(output);
    EXPECT_EQ(whileWritten, 1);
    EXPECT_EQ(rotatedCopy, 1) << "a copy the debug output keeps when it bounds the file";
    EXPECT_EQ(otherFile, 0);
    EXPECT_EQ(SysFileIsPrivate("runtime.log"), 0) << "standard error went back";
    EXPECT_EQ(SysFileIsPrivate("runtime_0.log"), 0);
    EXPECT_EQ(SysFileLogBackendClose(hLog), ERR_OK);
    // The standard logger's files stay private after the component's exit, whether a backend writes
    // them or not.
    Stop();
    Start("PlcLogicPrefix=1");
    EXPECT_EQ(SysFileIsPrivate("PlcLog_0.csv"), 1);
}

// The certificate store's namespace base may be set to the program's own folder: a private
// directory that holds the program's folder would close the whole device, so it counts for
// nothing, while one below it still does.
TEST_F(SysFileReach, APrivateDirectoryThatHoldsTheProgramsFolderClosesNothing) {
    Start("PlcLogicPrefix=1");
    ASSERT_EQ(SysFileAddPrivateDirectory("./"), ERR_OK);
    ASSERT_EQ(SysFileAddPrivateDirectory("/"), ERR_OK);
    ASSERT_EQ(SysFileAddPrivateDirectory("data/sub/"), ERR_OK);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("data/inside.txt"), 1);
    EXPECT_EQ(SysFileIsOnlineWriteDenied("data/new.txt"), 1);
    EXPECT_EQ(SysFileIsPrivate("data/inside.txt"), 0);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("data/sub/x.txt"), 0);
    EXPECT_EQ(SysFileIsPrivate("data/sub/x.txt"), 1);
}

TEST_F(SysFileReach, RestrictToOwnerClosesAFileWhateverTheUmask) {
    Start("PlcLogicPrefix=1");
    const mode_t previous = umask(0);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = SysFileOpen("data/secret.db", AM_WRITE, &result);
    umask(previous);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    struct stat st {};
    ASSERT_EQ(stat(Host("data/secret.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "others read what the umask lets through, but never write";
    EXPECT_EQ(SysFileRestrictToOwner(h), ERR_OK);
    ASSERT_EQ(stat(Host("data/secret.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    EXPECT_EQ(SysFileRestrictToOwner(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

}  // namespace
