// The one rule for names a client gives: every kind of the runtime's own file is known by the name
// its owner writes it under (any letter case, with the copies the runtime makes on the way), by
// where it lies (the program's folder, a private directory, the log files) and through symbolic
// links; and a service may touch only the own files of its own kind.
#include "SysFileTestFixture.h"

#include "CmpAppItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpCoreDumpItf.h"
#include "CmpLogItf.h"
#include "CmpRetainItf.h"
#include "CmpTraceMgrItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "PalRegistry.h"

#include <fstream>

using sysfiletest::SysFileTest;

namespace {

class SysFileOwnFiles : public SysFileTest {
protected:
    RTS_UI32 Kinds(const std::string& name, RTS_UI32 intent = SYSFILE_CLIENT_READ) {
        return SysFileGetOwnKinds(name.c_str(), intent);
    }
};

// Each name as its owner spells it: the kind, in any letter case; its copies (".tmp", ".bak",
// ".part", ".damaged") are that file in the middle of a commit. Names that merely look alike are no own files.
TEST_F(SysFileOwnFiles, EveryKindIsKnownByTheNameItsOwnerWritesItUnder) {
    Start("PlcLogicPrefix=1");
    const std::string app = "Machine";
    struct Case {
        std::string name;
        RTS_UI32 kinds;
    };
    const std::vector<Case> cases = {
        {SYSFILE_CONFIG_FILE_NAME, SYSFILE_OWN_CONFIG},
        {"VelmoraControl.cf_", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {std::string(pal::kRegistryFileName), SYSFILE_OWN_REGISTRY},
        {USERDB_FILE_NAME, SYSFILE_OWN_USERDB},
        {USERDB_FILE_NAME_OLD, SYSFILE_OWN_USERDB},
        {USERDBOBJ_FILE_NAME, SYSFILE_OWN_USERDB},
        {USERDBOBJ_FILE_NAME_OLD, SYSFILE_OWN_USERDB},
        {std::string(USERDB_FILE_NAME) + ".damaged", SYSFILE_OWN_USERDB | SYSFILE_OWN_PENDING},
        {std::string(USERDBOBJ_FILE_NAME) + ".damaged.tmp", SYSFILE_OWN_USERDB | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_BOOTPROJECT, SYSFILE_OWN_BOOTPROJECT},
        {app + CMPAPP_EXT_CRC, SYSFILE_OWN_BOOTPROJECT},
        {app + CMPAPP_EXT_BOOT_SYMBOL_FILE, SYSFILE_OWN_BOOTPROJECT},
        {app + CMPAPP_EXT_BOOTPROJECT_PENDING, SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_CRC_PENDING, SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_SUPERSEDES, SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_INVALIDATED, SYSFILE_OWN_BOOTPROJECT | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_RETAIN_PENDING, SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_RETAIN_PENDING_WRITING, SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_RETAIN_PENDING_BEFORE, SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {app + CMPRETAIN_FILE_EXTENSION, SYSFILE_OWN_RETAIN},
        {app + CMPAPP_EXT_RETAIN + ".bak", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_RETAIN + ".tmp", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        {CMPRETAIN_RUN_MARK, SYSFILE_OWN_STATE},
        {"IoConfig.par", SYSFILE_OWN_STATE},
        {app + CMPAPP_EXT_FORCE, SYSFILE_OWN_FORCE},
        {app + CMPAPP_EXT_FORCE + ".tmp", SYSFILE_OWN_FORCE | SYSFILE_OWN_PENDING},
        {std::string("Packet") + TRACE_FILE_EXTENSION, SYSFILE_OWN_TRACE},
        {app + COREDUMP_EXTENSION, SYSFILE_OWN_COREDUMP},
        {app + ".0000004711" + COREDUMP_EXTENSION, SYSFILE_OWN_COREDUMP},
        {std::string("BmpPool1") + BMPPOOL_CONTENT_FILE_EXTENSION, SYSFILE_OWN_BITMAPPOOL},
        {"SysDrvZQCE.mem", SYSFILE_OWN_MEMORY},
        {"Archive.prj", SYSFILE_OWN_ARCHIVE},
        {"core", SYSFILE_OWN_KERNEL_CORE},
        {"core.31337", SYSFILE_OWN_KERNEL_CORE},
        {"VelmoraControl.cfg.bak", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {"VelmoraControl.cfg.tmp", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {"VelmoraControl.cfg.part", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {"VelmoraControl.cfg.tmp.bak", SYSFILE_OWN_CONFIG | SYSFILE_OWN_PENDING},
        {std::string(USERDB_FILE_NAME) + ".damaged", SYSFILE_OWN_USERDB | SYSFILE_OWN_PENDING},
        {app + CMPAPP_EXT_RETAIN_PENDING_BEFORE + ".unused", SYSFILE_OWN_RETAIN | SYSFILE_OWN_PENDING},
        // Not the runtime's.
        {"core.js", 0},
        {"corefile", 0},
        {"notes.txt", 0},
        {"notes.txt.bak", 0},
        {"Machine.apps", 0},
        {"Backup.dat", 0},
        {".tmp", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string upper = c.name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        for (const std::string& name : {c.name, upper, "data/sub/" + c.name, "$PlcLogic$/Machine/" + c.name}) {
            EXPECT_EQ(Kinds(name), c.kinds) << name;
        }
    }
    // A module away from the program's folder is an application's.
    EXPECT_EQ(Kinds(std::string("data/Lib") + CMPAPP_EXT_CMODULE), SYSFILE_OWN_MODULE);
    EXPECT_EQ(Kinds(""), 0u);
    EXPECT_EQ(SysFileGetOwnKinds(nullptr, SYSFILE_CLIENT_READ), 0u);
}

// Where a file lies makes it the runtime's own: the program and the modules beside it (a module
// elsewhere is an application's), the folder of the program for a write, a private directory; the
// log files with their rotated copies and the copies of those, the standard logger's while no
// backend writes it (the shipped configuration) and those of a logger noted by its backend even
// once its current file is gone; and a link is the file it leads to.
TEST_F(SysFileOwnFiles, ThePlaceAndTheLinksMakeAFileTheRuntimesOwn) {
    Start("PlcLogicPrefix=1");
    std::filesystem::create_directories(Host("data"));
    std::filesystem::create_directories(Host("vault/keys"));
    ASSERT_EQ(SysFileAddPrivateDirectory("vault/keys/"), ERR_OK);
    std::ofstream(Host("Driver.dll")) << "module";
    std::ofstream(Host("Machine.app")) << "code";
    LogOptions logger{};
    snprintf(logger.Name, sizeof(logger.Name), "%s", "Audit");
    logger.bEnable = 1;
    const RTS_HANDLE hLog = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(hLog, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysFileLogBackendClose(hLog), ERR_OK);
    ASSERT_TRUE(std::filesystem::remove(Host("Audit.csv")));
    for (const char* copy : {"PlcLog_1.csv", "PlcLog.csv.bak", "PlcLog.csv.part", "PlcLog_1.csv.tmp", "Audit_3.csv",
                             "Audit.csv.bak"}) {
        std::ofstream(Host(copy)) << "an older log";
    }
    std::filesystem::create_symlink(Host("Machine.app"), Host("data/picture.png"));
    std::filesystem::create_symlink(Host("vault/keys"), Host("data/keys"));
    std::filesystem::create_symlink(Host("PlcLog_1.csv"), Host("data/old.txt"));

    EXPECT_EQ(Kinds("Driver.dll"), SYSFILE_OWN_PROGRAM | SYSFILE_OWN_MODULE);
    EXPECT_EQ(Kinds("data/Driver.dll"), SYSFILE_OWN_MODULE);
    EXPECT_EQ(Kinds("Registry.txt.old"), 0u);
    EXPECT_EQ(Kinds("."), 0u) << "a folder is read by listing it";
    EXPECT_EQ(Kinds(".", SYSFILE_CLIENT_RENAME), SYSFILE_OWN_PROGRAM | SYSFILE_OWN_PRIVATE) << "it holds both";
    EXPECT_EQ(Kinds("vault/keys/device.key"), SYSFILE_OWN_PRIVATE);
    EXPECT_EQ(Kinds("data/keys/device.key"), SYSFILE_OWN_PRIVATE);
    EXPECT_EQ(Kinds("vault", SYSFILE_CLIENT_DELETE), SYSFILE_OWN_PRIVATE);
    EXPECT_EQ(Kinds("data/picture.png"), SYSFILE_OWN_BOOTPROJECT);
    ASSERT_FALSE(std::filesystem::exists(Host("PlcLog.csv")));
    for (const char* log : {"PlcLog.csv", "plclog_1.CSV", "data/old.txt", "Audit.csv", "Audit_3.csv"}) {
        EXPECT_EQ(Kinds(log), SYSFILE_OWN_LOG) << log;
    }
    for (const char* copy : {"PlcLog.csv.bak", "PlcLog.csv.part", "PlcLog_1.csv.tmp", "Audit.csv.bak"}) {
        EXPECT_EQ(Kinds(copy), SYSFILE_OWN_LOG | SYSFILE_OWN_PENDING) << copy;
    }
    EXPECT_EQ(Kinds("data/PlcLog.csv.bak"), 0u) << "another folder's file of that name";
    EXPECT_EQ(Kinds("PlcLogger.csv"), 0u);
    // Own files are files: a directory is judged by its place alone (a web folder named "core").
    constexpr RTS_UI32 kDirectory = SYSFILE_CLIENT_DIRECTORY;
    EXPECT_EQ(Kinds("data/core", SYSFILE_CLIENT_WRITE | kDirectory), 0u);
    EXPECT_EQ(Kinds("data/core", SYSFILE_CLIENT_WRITE), SYSFILE_OWN_KERNEL_CORE);
    EXPECT_EQ(Kinds(".", SYSFILE_CLIENT_RENAME | kDirectory), SYSFILE_OWN_PROGRAM | SYSFILE_OWN_PRIVATE);
    EXPECT_EQ(Kinds("data/keys", SYSFILE_CLIENT_READ | kDirectory), SYSFILE_OWN_PRIVATE);
}

// A service touches the own files of its kind alone: a retain backup retain files but never a
// boot project or a commit's copy; a trace store its packet files; the file services what a client
// moves, reading all but the secrets; a server of a folder none. Online, the online rules refuse
// too: the configuration and its copies while DenyOnlineAccessCfgFile holds.
TEST_F(SysFileOwnFiles, AServiceMayTouchTheOwnFilesOfItsKindAlone) {
    Start("PlcLogicPrefix=1");
    struct Case {
        const char* name;
        RTS_UI32 intent;
        RTS_UI32 kinds;
        RTS_RESULT expected;
    };
    constexpr RTS_UI32 kRead = SYSFILE_CLIENT_READ, kWrite = SYSFILE_CLIENT_WRITE;
    constexpr RTS_UI32 kOnline = SYSFILE_CLIENT_ONLINE;
    for (const Case& c : {
             Case{"Backup.ret", kWrite, SYSFILE_OWN_RETAIN, ERR_OK},
             Case{"Backup.dat", kWrite, SYSFILE_OWN_RETAIN, ERR_OK},
             Case{"Machine.app", kWrite, SYSFILE_OWN_RETAIN, ERR_OPERATION_DENIED},
             Case{"Machine.crc", kRead, SYSFILE_OWN_RETAIN, ERR_OPERATION_DENIED},
             Case{"Machine.ret.tmp", kWrite, SYSFILE_OWN_RETAIN, ERR_OPERATION_DENIED},
             Case{"Machine.re_", kWrite, SYSFILE_OWN_RETAIN, ERR_OPERATION_DENIED},
             Case{"Packet.trace.csv", kWrite, SYSFILE_OWN_TRACE, ERR_OK},
             Case{"Machine.frc", kWrite, SYSFILE_OWN_TRACE, ERR_OPERATION_DENIED},
             Case{"Machine.app", kWrite | kOnline, SYSFILE_OWN_TRANSFER, ERR_OK},
             Case{"Machine.app", SYSFILE_CLIENT_DELETE | kOnline, SYSFILE_OWN_TRANSFER, ERR_OK},
             Case{"Machine.ap_", SYSFILE_CLIENT_RENAME | kOnline, SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED},
             Case{"Machine.frc", kWrite | kOnline, SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED},
             Case{"SysDrvZQCE.mem", kWrite | kOnline, SYSFILE_OWN_TRANSFER, ERR_OPERATION_DENIED},
             Case{"Machine.frc", kRead | kOnline, SYSFILE_OWN_READABLE, ERR_OK},
             Case{"UserMgmtDB.csv", kRead | kOnline, SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED},
             Case{"core.12", kRead | kOnline, SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED},
             Case{"VelmoraControl.cfg", kRead | kOnline, SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED},
             Case{"VelmoraControl.cfg.bak", kRead | kOnline, SYSFILE_OWN_READABLE, ERR_OPERATION_DENIED},
             Case{"VelmoraControl.cfg.bak", kRead, SYSFILE_OWN_READABLE, ERR_OK},
             Case{"Machine.app", kRead, SYSFILE_OWN_READABLE, ERR_OK},
             Case{"Machine.app", kRead, 0, ERR_OPERATION_DENIED},
             Case{"page.htm", kRead, 0, ERR_OK},
             Case{"Machine.app", 4, SYSFILE_OWN_ALL, ERR_PARAMETER},
         }) {
        EXPECT_EQ(SysFileClientMay(c.name, c.intent, c.kinds), c.expected)
            << c.name << " intent " << c.intent << " kinds " << c.kinds;
    }
    EXPECT_EQ(SysFileClientMay(nullptr, SYSFILE_CLIENT_READ, SYSFILE_OWN_ALL), ERR_PARAMETER);
    // What the administrator opened to online access stays open, its copies on the way stay closed
    // to writes.
    Stop();
    Start("PlcLogicPrefix=1\nDenyOnlineAccessCfgFile=0");
    EXPECT_EQ(SysFileClientMay("VelmoraControl.cfg", kWrite | kOnline, SYSFILE_OWN_TRANSFER), ERR_OK);
    EXPECT_EQ(SysFileClientMay("VelmoraControl.cfg.part", kWrite | kOnline, SYSFILE_OWN_TRANSFER),
              ERR_OPERATION_DENIED);
}

}  // namespace
