// Boot-project files: the writer fed with the packer's download requests of the test application
// (its files equal the packer's byte for byte), the header of a child, the GUID patch, abort and
// commit with the files of a superseded boot project, the check file, and what the start-up
// makes of every state a commit can be cut off in.
#include "AppBootprojectDescribe.h"
#include "AppTestSupport.h"

#include "CmpSettingsItf.h"
#include "IecPack.h"
#include "SysFileItf.h"
#include "SysTargetItf.h"

#include <zlib.h>

#include <cstring>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::IecPackedApp;
using velmora::test::ParseTags;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace download = velmora::test::download;

namespace {

constexpr RTS_UI32 kAppSession = 0x1234;

// The test application as version 1 and, with other GUIDs, as version 2.
struct Program {
    IecPackedApp packed;
    std::vector<Bytes> requests;
    Bytes file;  // the boot project the packer writes for these requests
};

RTS_UI32 Target(RTS_RESULT (*pfGet)(RTS_UI32*)) {
    RTS_UI32 value = 0;
    pfGet(&value);
    return value;
}

const Program& Version(int version) {
    static Program* programs = [] {
        auto* p = new Program[2];
        for (int v = 0; v < 2; ++v) {
            std::string error;
            velmora::test::IecPackOptions options{.name = "App1"};
            if (v == 1) {
                options.codeGuid = RTS_GUID{0xC0DE0002, 2, 2, {2}};
                options.dataGuid = RTS_GUID{0xDA7A0002, 2, 2, {2}};
            }
            if (!velmora::test::IecPackObjectFile(velmora::test::IecTestAppObject(), options, &p[v].packed, &error)) {
                ADD_FAILURE() << error;
            }
            p[v].requests = velmora::test::IecDownloadRequests(p[v].packed, {.sessionId = kAppSession, .maxRequestSize = 6000});
            p[v].file = velmora::test::IecBootProjectFile(
                p[v].packed, p[v].requests,
                {.sessionId = kAppSession, .targetType = Target(&SysTargetGetType), .targetId = Target(&SysTargetGetId),
                 .targetVersion = Target(&SysTargetGetVersion)});
        }
        return p;
    }();
    return programs[version - 1];
}

RTS_UI32 Crc(const Bytes& bytes) {
    return static_cast<RTS_UI32>(crc32(crc32(0L, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

Bytes CrcFile(const Bytes& file) { return velmora::test::IecBootProjectCrcFile("App1", Crc(file)); }

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The check of App1's boot project against its check file.
RTS_RESULT CheckApp1(RTS_UI32* pFlags = nullptr) {
    return AppBootprojectCheckCrc("App1", "$PlcLogic$/App1/App1.crc", "App1", "$PlcLogic$/App1/App1.app", pFlags,
                                  nullptr);
}

class Bootproject : public AppTest {
protected:
    std::string Read(const std::string& name) const { return dir_.exists(Path(name)) ? dir_.read(Path(name)) : "<none>"; }
    bool Exists(const std::string& name) const { return dir_.exists(Path(name)); }
    static std::string Path(const std::string& name) { return "PlcLogic/App1/" + name; }

    // Writes the program as a download does: header, creation record, every request recorded
    // (its header with session 0, then its content), the commit.
    RTS_RESULT Download(ApplicationRecord* app, const Program& program, bool commit = true) {
        AppSetCodeGuid(app, &program.packed.codeGuid);
        AppSetDataGuid(app, &program.packed.dataGuid);
        EXPECT_EQ(AppBootprojectOpen(app, kAppSession), ERR_OK);
        EXPECT_EQ(AppBootprojectWriteCreateRecord(app, app->hBootprojectFile), ERR_OK);
        for (const Bytes& request : program.requests) {
            const Bytes record = download::ServiceRecord(SRV_APP_DOWNLOAD, 0, request);
            EXPECT_EQ(AppBootprojectAppend(app, record.data(), velmora::test::kServiceHeaderBytes), ERR_OK);
            EXPECT_EQ(AppBootprojectAppend(app, request.data(), static_cast<RTS_UI32>(request.size())), ERR_OK);
        }
        return AppBootprojectClose(app, commit ? 0 : 1);
    }

    // The files of a superseded boot project besides the pair.
    void WriteCompanions() {
        for (const char* name : {"App1.ret", "App1.ret.bak", "App1.frc", "App1.boot.xml"}) dir_.write(Path(name), name);
        SettgSetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Load", 0, 10);
    }
    std::vector<std::string> Companions() const {
        std::vector<std::string> present;
        for (const char* name : {"App1.ret", "App1.ret.bak", "App1.frc", "App1.boot.xml"}) {
            if (Exists(name)) present.push_back(name);
        }
        RTS_I32 value = -1;
        if (SettgGetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Load", &value, -1, 0) == ERR_OK) present.push_back("Load");
        return present;
    }
};

TEST_F(Bootproject, ADownloadWritesTheFilesAsThePackerDoes) {
    Start();
    ApplicationRecord* app = Create("App1");
    const Program& v1 = Version(1);
    ASSERT_GT(v1.requests.size(), 2u);
    AppSetCodeGuid(app, &v1.packed.codeGuid);
    AppSetDataGuid(app, &v1.packed.dataGuid);
    ASSERT_EQ(AppBootprojectOpen(app, kAppSession), ERR_OK);
    EXPECT_TRUE(app::HasOpState(app, OS_STORE_BOOTPROJECT));
    // Written aside while the download runs.
    EXPECT_TRUE(Exists("App1.ap_"));
    EXPECT_FALSE(Exists("App1.app"));
    AppBootprojectClose(app, 1);

    ASSERT_EQ(Download(app, v1), ERR_OK);
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(v1.file)));
    const std::string written = Read("App1.app");
    EXPECT_EQ(Read("App1.crc"), Text(CrcFile(Bytes(written.begin(), written.end()))));
    EXPECT_FALSE(Exists("App1.ap_"));
    EXPECT_FALSE(Exists("App1.cr_"));
    EXPECT_TRUE(app::HasOpState(app, OS_BOOTPROJECT_VALID));
    EXPECT_FALSE(app::HasOpState(app, OS_STORE_BOOTPROJECT));
    EXPECT_EQ(app->hBootprojectFile, RTS_INVALID_HANDLE);
    EXPECT_EQ(CheckApp1(), 0);

    // The check file rewritten in one step.
    EXPECT_EQ(AppBootprojectWriteCrcFile(app, 0x11223344), ERR_OK);
    EXPECT_EQ(Read("App1.crc"), Text(velmora::test::IecBootProjectCrcFile("App1", 0x11223344)));
    EXPECT_FALSE(Exists("App1.cr_"));
}

TEST_F(Bootproject, TheHeaderOfAChildNamesItsParent) {
    Start();
    ApplicationRecord* parent = Create("Parent");
    const RTS_GUID code{0xAAAA, 1, 2, {3}}, data{0xBBBB, 4, 5, {6}};
    AppSetCodeGuid(parent, &code);
    AppSetDataGuid(parent, &data);
    ApplicationRecord* child = Create("App1", "Parent");
    ASSERT_EQ(AppBootprojectOpen(child, 7), ERR_OK);
    ASSERT_EQ(AppBootprojectWriteCreateRecord(child, child->hBootprojectFile), ERR_OK);
    ASSERT_EQ(AppBootprojectClose(child, 0), ERR_OK);

    // The header, then the creation record, which names the parent too.
    const std::string file = Read("App1.app");
    std::vector<Tag> tags;
    size_t end = 0;
    ASSERT_TRUE(HeaderTags(file, &tags, &end));
    std::string create;
    std::vector<Tag> createTags;
    ParseTags(download::CreateContent("App1", "Parent"), &createTags);
    DescribeTags(createTags, &create);
    EXPECT_EQ(Describe(file).substr(Describe(file).find('\n')), "\nrecord service=3 session=0: " + create);
    ASSERT_EQ(tags.size(), 1u);
    ASSERT_EQ(tags[0].id, APP_BP_TAG_HEADER);
    std::vector<RTS_UI32> order;
    for (const Tag& t : tags[0].children) order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<RTS_UI32>{0x70, 0x71, 0x74, 0x75, 0x77, 0x76, 0x72, 0x73}));
    EXPECT_EQ(tags[0].Find(0x72)->content, (Bytes{'P', 'a', 'r', 'e', 'n', 't', 0, 0}));
    Bytes parentGuids = download::GuidBytes(code);
    const Bytes dataBytes = download::GuidBytes(data);
    parentGuids.insert(parentGuids.end(), dataBytes.begin(), dataBytes.end());
    EXPECT_EQ(tags[0].Find(0x73)->content, parentGuids);
    EXPECT_EQ(tags[0].Find(0x74)->U32(), 7u);
}

TEST_F(Bootproject, GuidsPatchedIntoAnOpenFileAreCoveredByItsCheckFile) {
    Start();
    ApplicationRecord* app = Create("App1");
    // Opened before the download named its GUIDs: the header holds zeros first.
    ASSERT_EQ(AppBootprojectOpen(app, kAppSession), ERR_OK);
    ASSERT_EQ(AppBootprojectWriteCreateRecord(app, app->hBootprojectFile), ERR_OK);
    const Program& v2 = Version(2);
    AppSetCodeGuid(app, &v2.packed.codeGuid);
    AppSetDataGuid(app, &v2.packed.dataGuid);
    for (const Bytes& request : v2.requests) {
        const Bytes record = download::ServiceRecord(SRV_APP_DOWNLOAD, 0, request);
        ASSERT_EQ(AppBootprojectAppend(app, record.data(), static_cast<RTS_UI32>(record.size())), ERR_OK);
    }
    ASSERT_EQ(AppBootprojectClose(app, 0), ERR_OK);
    EXPECT_EQ(CheckApp1(), 0);
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(v2.file)));
    RTS_GUID code{}, data{};
    ASSERT_EQ(AppGetBootprojectGuids(app, &code, &data), ERR_OK);
    EXPECT_EQ(memcmp(&code, &v2.packed.codeGuid, sizeof(code)), 0);
    EXPECT_EQ(memcmp(&data, &v2.packed.dataGuid, sizeof(data)), 0);
    // Without an open file there is nothing to patch.
    EXPECT_EQ(AppBootprojectPatchGuids(app, &code, nullptr), ERR_FAILED);
}

TEST_F(Bootproject, AnAbortLeavesTheOldBootProjectAsItWas) {
    Start();
    ApplicationRecord* app = Create("App1");
    ASSERT_EQ(Download(app, Version(1)), ERR_OK);
    WriteCompanions();
    AppBootprojectSupersede(app);
    EXPECT_EQ(Download(app, Version(2), false), ERR_FAILED);
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(Version(1).file)));
    EXPECT_EQ(CheckApp1(), 0);
    EXPECT_FALSE(Exists("App1.ap_"));
    EXPECT_FALSE(Exists("App1.cr_"));
    EXPECT_EQ(Companions().size(), 5u);
    EXPECT_FALSE(app::HasOpState(app, OS_STORE_BOOTPROJECT));
    // Nothing open: nothing to append to, nothing to close.
    EXPECT_EQ(AppBootprojectAppend(app, "x", 1), ERR_FAILED);
    EXPECT_EQ(AppBootprojectClose(app, 0), ERR_OK);
    // An application deleted while its download writes: what was written goes.
    ASSERT_EQ(AppBootprojectOpen(app, kAppSession), ERR_OK);
    ASSERT_TRUE(Exists("App1.ap_"));
    EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_FALSE(Exists("App1.ap_"));
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(Version(1).file)));
}

// The medium fails the first directory sync: that of the new pair, before anything is replaced.
int s_syncs = 0;
RTS_RESULT FailFirstDirectorySync(RTS_UI32 ulStep, const char* /*pszHostPath*/) {
    return ulStep == SYSFILE_STEP_SYNC_DIRECTORY && s_syncs++ == 0 ? ERR_FAILED : ERR_OK;
}

TEST_F(Bootproject, ACommitWhoseNewEntriesDoNotReachTheDiskLeavesTheOldBootProject) {
    Start();
    ApplicationRecord* app = Create("App1");
    ASSERT_EQ(Download(app, Version(1)), ERR_OK);
    s_syncs = 0;
    SysFileSetFaultHookForTest(&FailFirstDirectorySync);
    const RTS_RESULT committed = Download(app, Version(2));
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_EQ(committed, ERR_FAILED);
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(Version(1).file)));
    EXPECT_EQ(CheckApp1(), 0);
    EXPECT_FALSE(Exists("App1.ap_"));
    EXPECT_FALSE(Exists("App1.cr_"));
    EXPECT_FALSE(app::HasOpState(app, OS_STORE_BOOTPROJECT));
}

// The medium fails one kind of step on one file; every other step is done.
RTS_UI32 s_faultStep = 0;
std::string s_faultName;
RTS_RESULT s_faultResult = ERR_OK;
RTS_RESULT FailNamedStep(RTS_UI32 ulStep, const char* pszHostPath) {
    const std::string path(pszHostPath);
    const bool named = path.size() >= s_faultName.size() &&
                       path.compare(path.size() - s_faultName.size(), s_faultName.size(), s_faultName) == 0;
    return ulStep == s_faultStep && named ? s_faultResult : ERR_OK;
}

// A download of version 2 over version 1 and its files, whose commit meets a disk that fails one
// step after the other: before the new boot project is in place the old set stays whole (boot
// project, check file, retain, force and symbol-copy files, load key); after it the new one is
// finished. The log says which, and the start-up after it loads what the log said.
TEST_F(Bootproject, EachFailingStepOfACommitLeavesOneWholeSetAndTheLogSaysWhich) {
    Start();
    ApplicationRecord* app = Create("App1");
    struct Case {
        const char* what;
        RTS_UI32 step;
        const char* name;
        RTS_RESULT fault;
        int version;  // on the disk afterwards
        const char* logged;
    };
    const Case cases[] = {
        {"the new file opened on a full disk", SYSFILE_STEP_OPEN, "App1.ap_", ERR_DISK_FULL, 1, "Cannot open bootproject"},
        {"its header written to a full disk", SYSFILE_STEP_WRITE, "App1.ap_", ERR_DISK_FULL, 1, "Cannot write the header"},
        {"its flush", SYSFILE_STEP_FLUSH, "App1.ap_", ERR_FAILED, 1, "could not be put in place"},
        {"the check file on a full disk", SYSFILE_STEP_OPEN, "App1.cr_", ERR_DISK_FULL, 1, "Create CRC file failed"},
        {"the mark on a full disk", SYSFILE_STEP_OPEN, "App1.sp_", ERR_DISK_FULL, 1, "could not be put in place"},
        {"the directory sync of the new set", SYSFILE_STEP_SYNC_DIRECTORY, "App1.cr_", ERR_FAILED, 1,
         "could not be put in place"},
        {"the replace of the boot project", SYSFILE_STEP_RENAME, "App1.app", ERR_FAILED, 1, "could not be put in place"},
        {"the sync of that replace", SYSFILE_STEP_SYNC_DIRECTORY, "App1.app", ERR_FAILED, 2,
         "is in place, but the disk did not confirm it"},
        {"the replace of the check file", SYSFILE_STEP_RENAME, "App1.crc", ERR_FAILED, 2,
         "its check file is put in place at the next start"},
        {"the sync of that replace", SYSFILE_STEP_SYNC_DIRECTORY, "App1.crc", ERR_FAILED, 2,
         "is in place, but the disk did not confirm it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Download(app, Version(1)), ERR_OK);
        WriteCompanions();
        AppBootprojectSupersede(app);
        const size_t logged = Logged(c.logged).size();
        s_faultStep = c.step;
        s_faultName = c.name;
        s_faultResult = c.fault;
        AppSetCodeGuid(app, &Version(2).packed.codeGuid);
        AppSetDataGuid(app, &Version(2).packed.dataGuid);
        SysFileSetFaultHookForTest(&FailNamedStep);
        RTS_RESULT result = AppBootprojectOpen(app, kAppSession);
        if (result == ERR_OK) result = AppBootprojectWriteCreateRecord(app, app->hBootprojectFile);
        for (const Bytes& request : Version(2).requests) {
            const Bytes record = download::ServiceRecord(SRV_APP_DOWNLOAD, 0, request);
            if (result != ERR_OK) break;
            result = AppBootprojectAppend(app, record.data(), velmora::test::kServiceHeaderBytes);
            if (result == ERR_OK) result = AppBootprojectAppend(app, request.data(), static_cast<RTS_UI32>(request.size()));
        }
        const RTS_RESULT closed = AppBootprojectClose(app, 0);
        SysFileSetFaultHookForTest(nullptr);
        EXPECT_NE(result != ERR_OK ? result : closed, ERR_OK);
        if (c.fault == ERR_DISK_FULL) {
            EXPECT_EQ(result != ERR_OK ? result : closed, ERR_DISK_FULL);
        }
        EXPECT_GT(Logged(c.logged).size(), logged);
        const Program& kept = Version(c.version);
        EXPECT_TRUE(Describe(Read("App1.app")) == Describe(Text(kept.file))) << "not version " << c.version;
        EXPECT_EQ(Companions().size(), c.version == 1 ? 5u : 0u);
        EXPECT_EQ(app::HasOpState(app, OS_BOOTPROJECT_VALID), c.version == 2);
        for (const char* name : {"App1.ap_", "App1.sp_", "App1.re_"}) EXPECT_FALSE(Exists(name)) << name;
        // The start-up puts in place what the commit left for it; the boot project then checks.
        EXPECT_EQ(AppBootprojectRecover("App1", "App1"), ERR_OK);
        EXPECT_FALSE(Exists("App1.cr_"));
        EXPECT_TRUE(Describe(Read("App1.app")) == Describe(Text(kept.file))) << "not version " << c.version;
        EXPECT_EQ(CheckApp1(), 0);
    }

    // The check file rewritten after a first load (without its first-load flag): one that did not
    // get its name stays beside the boot project, and the start-up puts it in place; the old one,
    // which would initialise the retain data again, does not stay.
    const std::string written = Read("App1.app");
    const RTS_UI32 crc = Crc(Bytes(written.begin(), written.end()));
    dir_.write(Path("App1.crc"), Text(TagBuilder().Data(0xD32, Bytes{1}).Data(0xD31, download::Le32(crc)).Build()));
    s_faultStep = SYSFILE_STEP_RENAME;
    s_faultName = "App1.crc";
    s_faultResult = ERR_FAILED;
    SysFileSetFaultHookForTest(&FailNamedStep);
    EXPECT_EQ(AppBootprojectWriteCrcFile(app, crc), ERR_FAILED);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_FALSE(Logged("is put in place at the next start").empty());
    EXPECT_EQ(AppBootprojectRecover("App1", "App1"), ERR_OK);
    EXPECT_EQ(Read("App1.crc"), Text(CrcFile(Bytes(written.begin(), written.end()))));
}

// Files an earlier attempt left (the mark of a replaced program, a check file) must not be taken
// for a new download's: a start-up that finds a new pair with the mark would take the program's own
// retain and force files for a replaced program's and remove them. Where they cannot be removed,
// the boot project is not opened, and the log names the file.
TEST_F(Bootproject, AFileOfAnEarlierAttemptThatCannotBeRemovedKeepsTheBootProjectFromBeingOpened) {
    Start();
    ApplicationRecord* app = Create("App1");
    ASSERT_EQ(Download(app, Version(1)), ERR_OK);
    WriteCompanions();
    for (const char* left : {"App1.sp_", "App1.cr_"}) {
        SCOPED_TRACE(left);
        dir_.write(Path(left), "");
        const size_t logged = Logged(left).size();
        s_faultStep = SYSFILE_STEP_DELETE;
        s_faultName = left;
        s_faultResult = ERR_FAILED;
        SysFileSetFaultHookForTest(&FailNamedStep);
        EXPECT_NE(AppBootprojectOpen(app, kAppSession), ERR_OK);
        SysFileSetFaultHookForTest(nullptr);
        EXPECT_GT(Logged(left).size(), logged);
        EXPECT_FALSE(Exists("App1.ap_"));
        AppBootprojectClose(app, 1);
        EXPECT_TRUE(Describe(Read("App1.app")) == Describe(Text(Version(1).file)));
        EXPECT_EQ(Companions().size(), 5u);
        // Once it can be removed, the download goes on as usual.
        EXPECT_EQ(Download(app, Version(1)), ERR_OK);
        EXPECT_FALSE(Exists(left));
        EXPECT_EQ(Companions().size(), 5u);
    }
}

TEST_F(Bootproject, TheCommitOfADownloadTakesTheFilesOfTheBootProjectItReplaces) {
    Start();
    ApplicationRecord* app = Create("App1");
    ASSERT_EQ(Download(app, Version(1)), ERR_OK);
    WriteCompanions();
    // Stored from memory again: retain data, forces and the symbol copy still belong to it.
    ASSERT_EQ(Download(app, Version(1)), ERR_OK);
    EXPECT_EQ(Companions(), (std::vector<std::string>{"App1.ret", "App1.ret.bak", "App1.frc", "App1.boot.xml", "Load"}));

    AppBootprojectSupersede(app);
    EXPECT_FALSE(app::HasOpState(app, OS_BOOTPROJECT_VALID));
    ASSERT_EQ(Download(app, Version(2)), ERR_OK);
    EXPECT_TRUE(Companions().empty());
    EXPECT_EQ(Describe(Read("App1.app")), Describe(Text(Version(2).file)));
    EXPECT_EQ(app->BootprojectFlags, 0u);
}

TEST_F(Bootproject, TheCheckTellsWhatIsWrongWithTheCheckFile) {
    Start();
    dir_.write(Path("App1.app"), "a boot project");
    const RTS_UI32 crc = Crc(Bytes{'a', ' ', 'b', 'o', 'o', 't', ' ', 'p', 'r', 'o', 'j', 'e', 'c', 't'});
    auto crcTag = [](RTS_UI32 value) { return download::Le32(value); };
    struct Case {
        const char* what;
        std::string check;  // "<none>": no check file
        RTS_RESULT result;
        const char* text;
        RTS_UI32 flags;
    };
    const Case cases[] = {
        {"matching", Text(TagBuilder().Data(0xD31, crcTag(crc)).Build()), 0, nullptr, 0xFF},
        {"flags first", Text(TagBuilder().Data(0xD32, Bytes{1}).Data(0xD31, crcTag(crc)).Build()), 0, nullptr, 1},
        {"zero", Text(TagBuilder().Data(0xD31, crcTag(0)).Build()), 1, "CRC mismatch", 0xFF},
        {"other", Text(TagBuilder().Data(0xD31, crcTag(crc + 1)).Build()), 1, "CRC mismatch", 0xFF},
        {"empty", "", 1, "CRC File is not valid", 0xFF},
        {"missing", "<none>", 1, "incomplete. No CRC file available!", 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysFileDelete("$PlcLogic$/App1/App1.crc");
        if (c.check != "<none>") dir_.write(Path("App1.crc"), c.check);
        const size_t logged = c.text != nullptr ? Logged(c.text).size() : 0;
        RTS_UI32 flags = 0xFF;
        EXPECT_EQ(CheckApp1(&flags), c.result);
        EXPECT_EQ(flags, c.flags);
        if (c.text != nullptr) {
            EXPECT_GT(Logged(c.text).size(), logged);
        }
    }
    SysFileDelete("$PlcLogic$/App1/App1.app");
    EXPECT_EQ(CheckApp1(), 1);
    EXPECT_FALSE(Logged("No bootproject file").empty());
}

// --- start-up after a cut-off commit ------------------------------------------------------------

TEST_F(Bootproject, TheStartUpFinishesACompleteNewPairAndRemovesAnIncompleteOne) {
    const Bytes v1 = Version(1).file;
    const Bytes v2 = Version(2).file;
    // Version 2 of the same program: its GUIDs are version 1's (a boot project stored anew).
    Bytes v2same = Version(1).file;
    v2same.push_back(0);  // other bytes, same header
    const Bytes half(v2.begin(), v2.begin() + static_cast<std::ptrdiff_t>(v2.size() / 2));
    struct Case {
        const char* what;
        Bytes app, crc;                  // the old pair (app empty: none)
        Bytes pending;                   // ".ap_" (empty: none)
        std::string crcPending;          // ".cr_" ("<none>": none)
        Bytes expectApp;                 // what loads afterwards
        bool companionsKept;
        bool marked = false;             // ".sp_": the new boot project replaces another program
        std::string retainPending = {};  // ".re_" (empty: none)
        std::string retainWriting = {};  // ".re_.tmp", what the retain component was writing (empty: none)
    };
    const Case cases[] = {
        {"pair complete", v1, CrcFile(v1), v2, Text(CrcFile(v2)), v2, false},
        {"pair complete, same program", v1, CrcFile(v1), v2same, Text(CrcFile(v2same)), v2same, true},
        {"file incomplete", v1, CrcFile(v1), half, "<none>", v1, true},
        {"file complete, check file missing", v1, CrcFile(v1), v2, "<none>", v1, true},
        {"check file cut off", v1, CrcFile(v1), v2, "", v1, true},
        {"check file of another file", v1, CrcFile(v1), half, Text(CrcFile(v2)), v1, true},
        {"cut between the renames", v2, CrcFile(v1), {}, Text(CrcFile(v2)), v2, true},
        {"cut after the new file was put in place over another program", v2, CrcFile(v1), {}, Text(CrcFile(v2)), v2,
         false, true, "new retain data"},
        {"pair complete with its retain data", v1, CrcFile(v1), v2, Text(CrcFile(v2)), v2, false, true,
         "new retain data"},
        {"file incomplete, its retain data and mark written", v1, CrcFile(v1), half, "<none>", v1, true, true,
         "new retain data"},
        // The check file is written last: without it the set is not complete, whatever else is there.
        {"file complete, its retain data cut off while written", v1, CrcFile(v1), v2, "<none>", v1, true, true, "",
         "new retain da"},
        {"file complete, its retain data and mark written", v1, CrcFile(v1), v2, "<none>", v1, true, true,
         "new retain data"},
        {"first download, complete", {}, {}, v2, Text(CrcFile(v2)), v2, false},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name :
             {"App1.app", "App1.crc", "App1.ap_", "App1.cr_", "App1.sp_", "App1.re_", "App1.re_.tmp"}) {
            SysFileDelete(("$PlcLogic$/App1/" + std::string(name)).c_str());
        }
        if (!c.app.empty()) dir_.write(Path("App1.app"), Text(c.app));
        if (!c.crc.empty()) dir_.write(Path("App1.crc"), Text(c.crc));
        if (!c.pending.empty()) dir_.write(Path("App1.ap_"), Text(c.pending));
        if (c.crcPending != "<none>") dir_.write(Path("App1.cr_"), c.crcPending);
        WriteCompanions();
        if (c.marked) dir_.write(Path("App1.sp_"), "");
        if (!c.retainPending.empty()) dir_.write(Path("App1.re_"), c.retainPending);
        if (!c.retainWriting.empty()) dir_.write(Path("App1.re_.tmp"), c.retainWriting);

        EXPECT_EQ(AppBootprojectRecover("App1", "App1"), ERR_OK);
        EXPECT_EQ(Read("App1.app"), Text(c.expectApp));
        EXPECT_EQ(Read("App1.crc"), Text(CrcFile(c.expectApp)));
        for (const char* name : {"App1.ap_", "App1.cr_", "App1.sp_", "App1.re_", "App1.re_.tmp"}) {
            EXPECT_FALSE(Exists(name)) << name;
        }
        // The new retain data become the retain file of the new boot project, never of the old one.
        const bool newRetain = !c.retainPending.empty() && c.expectApp != v1;
        EXPECT_EQ(Companions().size(), c.companionsKept ? 5u : newRetain ? 1u : 0u);
        if (newRetain) {
            EXPECT_EQ(Read("App1.ret"), c.retainPending);
        }
    }

    // The removal of an incomplete set that the disk does not confirm is said; the old pair loads.
    dir_.write(Path("App1.app"), Text(v1));
    dir_.write(Path("App1.crc"), Text(CrcFile(v1)));
    dir_.write(Path("App1.ap_"), Text(half));
    s_faultStep = SYSFILE_STEP_SYNC_DIRECTORY;
    s_faultName = "App1.crc";
    s_faultResult = ERR_FAILED;
    SysFileSetFaultHookForTest(&FailNamedStep);
    EXPECT_EQ(AppBootprojectRecover("App1", "App1"), ERR_FAILED);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_FALSE(Logged("an incomplete new bootproject could not be removed; the one before loads").empty());
    EXPECT_EQ(CheckApp1(), 0);
    EXPECT_EQ(AppBootprojectRecover("../App1", "App1"), ERR_PARAMETER);
}

// The invalidation before a load and the revalidation after it rename the boot project; when the
// disk does not confirm a rename the log says what a power loss may bring, and the boot project
// goes on as renamed.
TEST_F(Bootproject, RenamesOfTheInvalidationThatTheDiskDoesNotConfirmAreSaid) {
    Start("[CmpApp]\nBootproject.InvalidateByRename=1\nBootproject.InvalidateNever=0\n");
    const Bytes v1 = Version(1).file;
    dir_.write(Path("App1.app"), Text(v1));
    dir_.write(Path("App1.crc"), Text(CrcFile(v1)));
    s_faultStep = SYSFILE_STEP_SYNC_DIRECTORY;
    s_faultResult = ERR_FAILED;
    SysFileSetFaultHookForTest(&FailNamedStep);
    s_faultName = "App1.err";
    char path[app::APP_PATH_SIZE] = "";
    EXPECT_EQ(AppBootprojectInvalidate("App1", "App1", nullptr, path, sizeof(path), 0), ERR_OK);
    EXPECT_FALSE(Logged("the disk did not confirm its invalidation").empty());
    EXPECT_TRUE(Exists("App1.err"));
    s_faultName = "App1.app";
    EXPECT_EQ(AppBootprojectRevalidate("App1", "App1", nullptr, nullptr), ERR_FAILED);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_FALSE(Logged("the disk did not confirm its revalidation").empty());
    EXPECT_FALSE(Exists("App1.err"));
    EXPECT_EQ(CheckApp1(), 0);
}

TEST_F(Bootproject, TheRuntimeRecoversEveryRegisteredBootProjectWhenItStarts) {
    const Bytes v1 = Version(1).file;
    const Bytes v2 = Version(2).file;
    dir_.write(Path("App1.app"), Text(v1));
    dir_.write(Path("App1.crc"), Text(CrcFile(v1)));
    dir_.write(Path("App1.ap_"), Text(v2));
    dir_.write(Path("App1.cr_"), Text(CrcFile(v2)));
    // A boot project under a name of its own: its files carry that name.
    dir_.write("PlcLogic/Other/Other.app", Text(v1));
    dir_.write("PlcLogic/Other/Other.ap_", "cut off");
    Start("[CmpApp]\nApplication.1=App1\nApplication.2=Second\nSecond.Bootproject=Other\n");
    EXPECT_EQ(Read("App1.app"), Text(v2));
    EXPECT_EQ(Read("App1.crc"), Text(CrcFile(v2)));
    EXPECT_FALSE(Exists("App1.ap_"));
    EXPECT_FALSE(Exists("App1.cr_"));
    EXPECT_TRUE(dir_.exists("PlcLogic/Other/Other.app"));
    EXPECT_FALSE(dir_.exists("PlcLogic/Other/Other.ap_"));
}

}  // namespace
