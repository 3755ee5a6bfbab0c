// The rule for names a client gives, on folders and on the files of applications: a folder is
// judged by what it holds and by what it would become (however it is named: a placeholder, a link,
// another letter case, a trailing dot or slash), a write by the folders it makes on its way, and a
// service that acts for one application touches none of another application's files.
#include "SysFileTestFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

using sysfiletest::SysFileTest;

namespace {

constexpr RTS_UI32 kRead = SYSFILE_CLIENT_READ, kWrite = SYSFILE_CLIENT_WRITE, kRename = SYSFILE_CLIENT_RENAME,
                   kDelete = SYSFILE_CLIENT_DELETE, kFolder = SYSFILE_CLIENT_DIRECTORY;

// The application manager as the rule asks it: "Machine" (boot project "Machine"), "Other" and
// "Line.2", and the caller set by the test. As the manager does, it names an application that is
// loaded and configured to be loaded at start twice: once from its list, once from the settings.
std::string& CallerName() {
    static std::string name;
    return name;
}
void ForEachApplication(PFSYSFILEAPPLICATIONNAME pfName, void* pContext) {
    pfName(pContext, "Machine", "Machine");
    pfName(pContext, "Other", nullptr);
    pfName(pContext, "Line.2", "Line.2");
    pfName(pContext, "Line", nullptr);
    pfName(pContext, "Machine", nullptr);
    pfName(pContext, "Other", nullptr);
}
RTS_RESULT OfCaller(char* pszName, RTS_SIZE size) {
    if (CallerName().empty()) return ERR_FAILED;
    snprintf(pszName, size, "%s", CallerName().c_str());
    return ERR_OK;
}

class SysFileClientFolders : public SysFileTest {
protected:
    void SetUp() override {
        SysFileTest::SetUp();
        const SysFileApplicationSource source{&ForEachApplication, &OfCaller};
        SysFileSetApplicationSource(&source);
        CallerName().clear();
    }
    void TearDown() override {
        SysFileSetApplicationSource(nullptr);
        SysFileTest::TearDown();
    }
    void Put(const std::string& name, const std::string& content = "own") {
        std::filesystem::create_directories(std::filesystem::path(Host(name)).parent_path());
        std::ofstream(Host(name), std::ios::binary) << content;
    }
};

// A folder made under an own file's name would stand in its writer's way (a folder
// "PlcLogic/Machine/Machine.ap_" made the next boot project fail): refused whatever kinds the
// service may touch, also when a write would make it on its way, in any spelling.
TEST_F(SysFileClientFolders, NoFolderIsMadeUnderAnOwnFilesName) {
    Start("PlcLogicPrefix=1");
    std::filesystem::create_directories(Host("PlcLogic/Machine"));
    struct Case {
        const char* name;
        RTS_UI32 intent;
        RTS_RESULT expected;
    };
    for (const Case& c : {
             Case{"PlcLogic/Machine/Machine.ap_", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"$PlcLogic$/Machine/Machine.app", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"PlcLogic/Machine/MACHINE.AP_", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"PlcLogic/Machine/Machine.ap_.", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"PlcLogic/Machine/Machine.ap_/", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"PlcLogic/Machine/Machine.xml", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"web/core", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"Retain.running", kWrite | kFolder, ERR_OPERATION_DENIED},
             Case{"PlcLog.csv", kWrite | kFolder, ERR_OPERATION_DENIED},
             // A write makes the missing folders on its way.
             Case{"PlcLogic/Machine/Machine.ap_/x.bin", kWrite, ERR_OPERATION_DENIED},
             Case{"data/Machine.crc/deeper/x.bin", kWrite, ERR_OPERATION_DENIED},
             Case{"data/Machine.crc/deeper", kWrite | kFolder, ERR_OPERATION_DENIED},
             // Names of no own file behave as before.
             Case{"PlcLogic/Machine/pictures", kWrite | kFolder, ERR_OK},
             Case{"web/cores/x.htm", kWrite, ERR_OK},
             Case{"PlcLogic/Machine/Machine.app", kWrite, ERR_OK},
         }) {
        EXPECT_EQ(SysFileClientMay(c.name, c.intent, SYSFILE_OWN_TRANSFER), c.expected) << c.name;
    }
    // The folder that a rename would make is judged the same way.
    std::filesystem::create_directories(Host("data/empty"));
    EXPECT_EQ(SysFileClientMayRename(nullptr, "data/empty", "PlcLogic/Machine/Machine.ap_", kFolder,
                                     SYSFILE_OWN_TRANSFER),
              ERR_OPERATION_DENIED);
    EXPECT_EQ(SysFileClientMayRename(nullptr, "data/empty", "data/full", kFolder, SYSFILE_OWN_TRANSFER), ERR_OK);
}

// A folder removed or moved takes what it holds along: refused when it holds a file the service
// may not remove or move (a force file, the retain run mark, the I/O parameters, a module, the
// retain memory), however deep, also when it is named through a placeholder or a link; a folder
// that holds only what the service moves goes.
TEST_F(SysFileClientFolders, AFolderIsJudgedByWhatItHolds) {
    Start("PlcLogicPrefix=1");
    Put("PlcLogic/Machine/Machine.app");
    Put("PlcLogic/Machine/Machine.ret");
    Put("moved/Machine.app");
    std::filesystem::create_directories(Host("data"));
    std::filesystem::create_symlink(Host("PlcLogic"), Host("data/logic"));
    for (const std::string own :
         {"PlcLogic/Machine/Machine.frc", "PlcLogic/Machine/sub/deeper/Retain.running", "PlcLogic/IoConfig.par",
          "PlcLogic/Machine/Library.dll", "PlcLogic/SysDrvZQCE.mem", "PlcLogic/Machine/Machine.ap_"}) {
        SCOPED_TRACE(own);
        Put(own);
        for (const char* folder : {"PlcLogic", "$PlcLogic$", "PlcLogic/", "PLCLOGIC/../PlcLogic", "data/logic"}) {
            EXPECT_EQ(SysFileClientMay(folder, kDelete | kFolder, SYSFILE_OWN_TRANSFER), ERR_OPERATION_DENIED)
                << folder;
            EXPECT_EQ(SysFileClientMayRename(nullptr, folder, "Elsewhere", kFolder, SYSFILE_OWN_TRANSFER),
                      ERR_OPERATION_DENIED)
                << folder;
        }
        std::filesystem::remove(Host(own));
    }
    EXPECT_EQ(SysFileClientMay("PlcLogic", kDelete | kFolder, SYSFILE_OWN_TRANSFER), ERR_OK);
    EXPECT_EQ(SysFileClientMayRename(nullptr, "PlcLogic", "Elsewhere", kFolder, SYSFILE_OWN_TRANSFER), ERR_OK);
    // A listing reads names only.
    Put("PlcLogic/Machine/Machine.frc");
    EXPECT_EQ(SysFileClientMay("PlcLogic", kRead | kFolder, SYSFILE_OWN_READABLE), ERR_OK);
    // What a folder brings is judged where it lands: a module into the program's folder.
    Put("staging/Driver.dll");
    EXPECT_EQ(SysFileClientMay("staging", kDelete | kFolder, SYSFILE_OWN_MODULE), ERR_OK);
    EXPECT_EQ(SysFileClientMayCopy(nullptr, "staging", "data", kFolder, SYSFILE_OWN_READABLE, SYSFILE_OWN_MODULE),
              ERR_OK);
    EXPECT_EQ(SysFileClientMayCopy(nullptr, "staging", ".", kFolder, SYSFILE_OWN_READABLE, SYSFILE_OWN_MODULE),
              ERR_OPERATION_DENIED);
    // A copy reads the source as a read and writes each file at its new name.
    EXPECT_EQ(SysFileClientMayCopy(nullptr, "PlcLogic", "backup", kFolder, SYSFILE_OWN_READABLE, SYSFILE_OWN_IEC),
              ERR_OPERATION_DENIED)
        << "a copy of the force file";
    EXPECT_EQ(SysFileClientMayCopy(nullptr, "PlcLogic", "backup", kFolder | SYSFILE_CLIENT_TOP_LEVEL,
                                   SYSFILE_OWN_READABLE, SYSFILE_OWN_IEC),
              ERR_OK)
        << "only the files directly in it";
    EXPECT_EQ(SysFileClientMayCopy(nullptr, "moved", "backup", kFolder, SYSFILE_OWN_READABLE, SYSFILE_OWN_IEC), ERR_OK);
}

// A folder too large to be walked to its end cannot be judged: refused, never let through.
TEST_F(SysFileClientFolders, AFolderTooLargeToJudgeIsRefused) {
    Start("PlcLogicPrefix=1");
    std::filesystem::path deep = Host("deep");
    for (int i = 0; i <= sysfile::kMaxWalkDepth; ++i) deep /= "d";
    std::filesystem::create_directories(deep);
    EXPECT_EQ(SysFileClientMay("deep", kDelete | kFolder, SYSFILE_OWN_TRANSFER), ERR_OPERATION_DENIED);
    std::filesystem::remove_all(Host("deep"));
    std::filesystem::create_directories(Host("wide"));
    for (size_t i = 0; i <= sysfile::kMaxWalkEntries; ++i) {
        std::ofstream(Host("wide/" + std::to_string(i)));
    }
    EXPECT_EQ(SysFileClientMayRename(nullptr, "wide", "wider", kFolder, SYSFILE_OWN_TRANSFER), ERR_OPERATION_DENIED);
    std::filesystem::remove(Host("wide/0"));
    EXPECT_EQ(SysFileClientMayRename(nullptr, "wide", "wider", kFolder, SYSFILE_OWN_TRANSFER), ERR_OK);
}

// "Own kind" is the caller's own application's: a retain backup of Machine named after Other's
// retain file, the store the retain component kept aside, Other's packet in Other's folder or
// Other's symbol file are refused; a name of no application's file behaves as before; a service of
// the whole device keeps its reach.
TEST_F(SysFileClientFolders, AnApplicationTouchesNoneOfAnotherApplicationsFiles) {
    Start("PlcLogicPrefix=1");
    struct Case {
        const char* name;
        RTS_UI32 intent;
        RTS_UI32 kinds;
        RTS_RESULT forMachine;
        RTS_RESULT forDevice;
    };
    constexpr RTS_UI32 kRetain = SYSFILE_OWN_RETAIN, kTrace = SYSFILE_OWN_TRACE;
    for (const Case& c : {
             Case{"$PlcLogic$/Machine/Other.ret", kWrite, kRetain, ERR_OPERATION_DENIED, ERR_OK},
             Case{"Other.ret", kRead, kRetain, ERR_OPERATION_DENIED, ERR_OK},
             Case{"OTHER.RET.bak", kWrite, SYSFILE_OWN_ALL, ERR_OPERATION_DENIED, ERR_OK},
             Case{"$PlcLogic$/Machine/Machine.unused.ret", kWrite, kRetain, ERR_OPERATION_DENIED, ERR_OPERATION_DENIED},
             Case{"$PlcLogic$/Machine/Machine.unused3.ret", kWrite, kRetain, ERR_OPERATION_DENIED, ERR_OPERATION_DENIED},
             Case{"$PlcLogic$/Other/Loose.trace.csv", kWrite, kTrace, ERR_OPERATION_DENIED, ERR_OK},
             Case{"$PlcLogic$/Other/Other.app", kRead, SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED, ERR_OK},
             Case{"$PlcLogic$/Other/Other.xml", kWrite, SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED, ERR_OK},
             Case{"$PlcLogic$/Other/Other.xml", kRead, 0, ERR_OPERATION_DENIED, ERR_OPERATION_DENIED},
             Case{"$PlcLogic$/Line.2/Line.2.ret", kWrite, kRetain, ERR_OPERATION_DENIED, ERR_OK},
             // What lies in another application's folder is that application's, whatever its name:
             // Other's trace packet "Machine" keeps its file there.
             Case{"$PlcLogic$/Other/Machine.trace.csv", kWrite, kTrace, ERR_OPERATION_DENIED, ERR_OK},
             Case{"$PlcLogic$/Other/sub/Machine.ret", kWrite, kRetain, ERR_OPERATION_DENIED, ERR_OK},
             // Its own, and names of no application's file.
             Case{"$PlcLogic$/Machine/Machine.ret", kWrite, kRetain, ERR_OK, ERR_OK},
             Case{"$PlcLogic$/Machine/Backup.ret", kWrite, kRetain, ERR_OK, ERR_OK},
             Case{"$PlcLogic$/Machine/Loose.trace.csv", kWrite, kTrace, ERR_OK, ERR_OK},
             Case{"$PlcLogic$/Other/notes.txt", kWrite, 0, ERR_OK, ERR_OK},
             Case{"visu/Unknown.xml", kRead, 0, ERR_OK, ERR_OK},
         }) {
        EXPECT_EQ(SysFileClientMayFor("Machine", c.name, c.intent, c.kinds), c.forMachine) << c.name;
        EXPECT_EQ(SysFileClientMayFor(nullptr, c.name, c.intent, c.kinds), c.forDevice) << c.name;
    }
    // The longest name decides: "Line.2.ret" is Line.2's, not Line's.
    EXPECT_EQ(SysFileClientMayFor("Line.2", "$PlcLogic$/Line.2/Line.2.ret", kWrite, kRetain), ERR_OK);
    EXPECT_EQ(SysFileClientMayFor("Line", "Line.2.ret", kWrite, kRetain), ERR_OPERATION_DENIED);
    // A folder of an application's files: moved only by that application.
    Put("PlcLogic/Other/Other.ret");
    Put("staging/Other.ret");
    EXPECT_EQ(SysFileClientMayRename("Machine", "$PlcLogic$/Other", "$PlcLogic$/Machine/old", kFolder, kRetain),
              ERR_OPERATION_DENIED);
    EXPECT_EQ(SysFileClientMayRename("Other", "$PlcLogic$/Other", "$PlcLogic$/Other2", kFolder, kRetain), ERR_OK);
    EXPECT_EQ(SysFileClientMayRename("Machine", "staging", "inbox", kFolder, kRetain), ERR_OPERATION_DENIED);
    // The calling task's application, as the manager names it.
    char name[16];
    EXPECT_EQ(SysFileGetCallerApplication(name, sizeof(name)), ERR_FAILED);
    CallerName() = "Machine";
    EXPECT_EQ(SysFileGetCallerApplication(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "Machine");
}

// Where all applications' files lie in one folder (no PlcLogic prefix, the shipped layout), a trace
// packet's file "<packet>.trace.csv" names neither its application nor a folder of it: what the
// components that keep such files name is another application's all the same, with its copies.
TEST_F(SysFileClientFolders, FilesKeptForAnotherApplicationUnderNamesOfTheirOwn) {
    Start("");
    struct Kept {
        static void ForEach(PFSYSFILEKEPTFILE pfFile, void* pContext) {
            pfFile(pContext, "Data.trace.csv", "Other");
            pfFile(pContext, "Mine.trace.csv", "Machine");
        }
    };
    ASSERT_EQ(SysFileSetKeptFileSource(&Kept::ForEach), ERR_OK);
    constexpr RTS_UI32 kTrace = SYSFILE_OWN_TRACE;
    struct Case {
        const char* name;
        RTS_UI32 intent;
        RTS_RESULT forMachine;
    };
    for (const Case& c : {
             Case{"Data.trace.csv", kWrite, ERR_OPERATION_DENIED},
             Case{"DATA.TRACE.CSV", kDelete, ERR_OPERATION_DENIED},
             Case{"./Data.trace.csv.tmp", kWrite, ERR_OPERATION_DENIED},
             Case{"Mine.trace.csv", kWrite, ERR_OK},
             Case{"Loose.trace.csv", kWrite, ERR_OK},
         }) {
        EXPECT_EQ(SysFileClientMayFor("Machine", c.name, c.intent, kTrace | SYSFILE_OWN_PENDING), c.forMachine)
            << c.name;
        EXPECT_EQ(SysFileClientMayFor(nullptr, c.name, c.intent, kTrace | SYSFILE_OWN_PENDING), ERR_OK) << c.name;
    }
    EXPECT_EQ(SysFileClientMayFor("Other", "Data.trace.csv", kWrite, kTrace), ERR_OK);
    EXPECT_EQ(SysFileClientMayRename("Machine", "Loose.trace.csv", "Data.trace.csv", 0, kTrace),
              ERR_OPERATION_DENIED);
    ASSERT_EQ(SysFileSetKeptFileSource(nullptr), ERR_OK);
    EXPECT_EQ(SysFileClientMayFor("Machine", "Data.trace.csv", kWrite, kTrace), ERR_OK);
}

// With split databases every "<name>.cfg" beside the configuration file is part of it (and so is
// its writer's "_" name): configuration to the rule, and closed online while
// DenyOnlineAccessCfgFile holds.
TEST_F(SysFileClientFolders, SplitDatabaseFilesAreConfiguration) {
    Start("PlcLogicPrefix=1");
    std::filesystem::create_directories(Host("data"));
    EXPECT_EQ(SysFileGetOwnKinds("CmpApp.cfg", kWrite), 0u);
    ASSERT_EQ(SettgSetOptions(1), ERR_OK);
    EXPECT_EQ(SysFileGetOwnKinds("CmpApp.cfg", kWrite), SYSFILE_OWN_CONFIG);
    EXPECT_EQ(SysFileGetOwnKinds("CmpApp.cf_", kWrite), SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING);
    EXPECT_EQ(SysFileGetOwnKinds("CMPAPP.CFG.bak", kWrite), SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING);
    EXPECT_EQ(SysFileGetOwnKinds("data/CmpApp.cfg", kWrite), 0u) << "another folder's";
    EXPECT_EQ(SysFileIsOnlineAccessDenied("CmpApp.cfg"), 0);
    EXPECT_EQ(SysFileClientMay("CmpApp.cfg", kWrite | SYSFILE_CLIENT_ONLINE, SYSFILE_OWN_TRANSFER),
              ERR_OPERATION_DENIED);
    ASSERT_EQ(SettgSetOptions(0), ERR_OK);
    EXPECT_EQ(SysFileIsOnlineAccessDenied("CmpApp.cfg"), 1);
}

// Where the runtime's standard output goes to a file, that file, its rotated copies and the copies
// of those on the way (".bak", ".part") are the runtime's own: a web server serving the program's
// folder handed out "runtime_0.log.bak" and "runtime.log.part".
TEST_F(SysFileClientFolders, TheOutputFileAndEveryCopyOfItAreTheRuntimesOwn) {
    Start("PlcLogicPrefix=1");
    std::filesystem::create_directories(Host("data"));
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int fd = open(Host("runtime.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    std::map<std::string, RTS_UI32> kinds;
    for (const char* name : {"runtime.log", "runtime_0.log", "runtime_0.log.bak", "runtime.log.part",
                             "Runtime_20260101_120000.LOG.tmp", "data/runtime_0.log.bak", "runtimes.log.bak"}) {
        kinds[name] = SysFileGetOwnKinds(name, kRead);
    }
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(kinds["runtime.log"], SYSFILE_OWN_LOG);
    EXPECT_EQ(kinds["runtime_0.log"], SYSFILE_OWN_LOG);
    for (const char* copy : {"runtime_0.log.bak", "runtime.log.part", "Runtime_20260101_120000.LOG.tmp"}) {
        EXPECT_EQ(kinds[copy], SYSFILE_OWN_LOG | SYSFILE_OWN_PENDING) << copy;
    }
    EXPECT_EQ(kinds["data/runtime_0.log.bak"], 0u) << "another folder's";
    EXPECT_EQ(kinds["runtimes.log.bak"], 0u);
}

}  // namespace
