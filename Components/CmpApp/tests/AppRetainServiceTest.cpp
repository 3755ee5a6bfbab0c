// Retain backup and restore through the service server: the files named by requests and the
// paths answered, plain names only, the rights with their fallback, the events, and whole retain
// files read into retain memory in SRAM.
#include "AppTestSupport.h"

#include <cstring>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

class AppRetainService : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        P().userManager = true;
        P().retain = true;
    }
    // App1 with a retain area and a loaded program, logged in; "Two" without retain areas.
    void StartWithApplication(const std::string& config = "") {
        Start(config);
        app_ = Create("App1");
        ASSERT_NE(app_, nullptr);
        const RTS_GUID guid{0xDA7A, 1, 2, {3}};
        AppSetDataGuid(app_, &guid);
        std::vector<AppAreaListEntry> areas{{32, 0, DA_RETAIN}, {64, 1, DA_DATA}};
        ASSERT_EQ(AppAllocAreas(app_, areas.data(), 2, &guid, 0, nullptr, 0), ERR_OK);
        AppSetOperatingState(app_, OS_PROGRAM_LOADED);
        ASSERT_NE(Create("Two"), nullptr);
        session_ = Login("App1");
        ASSERT_NE(session_, 0u);
    }
    Bytes WithSession(const Bytes& outer = {}) const {
        return TagBuilder().Begin(0x81).U32(0x11, session_).End().Raw(outer).Build();
    }
    static int Result(const ServiceReply& reply) {
        const Tag* result = reply.tags.empty() ? nullptr : &reply.tags.back();
        return result != nullptr && result->id == 1 ? result->U16() : -1;
    }
    static std::string Text(const ServiceReply& reply, RTS_UI32 id) {
        const Tag* tag = reply.Find(id);
        return tag != nullptr ? std::string(reinterpret_cast<const char*>(tag->content.data())) : "";
    }
    static bool EndsWith(const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    ApplicationRecord* app_ = nullptr;
    RTS_UI32 session_ = 0;
};

TEST_F(AppRetainService, BackupByFileNameAnswersThePathInTheApplicationsDirectory) {
    StartWithApplication();
    // A client without the rights learns nothing of its name, and makes no line.
    P().user.refusals[APP_OBJECT_BACKUP_RESTORE] = ERR_ACCESS_DENIED;
    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_BACKUP, WithSession(TagBuilder().Text(0x13, "../escape").Build()))),
              static_cast<int>(ERR_ACCESS_DENIED));
    EXPECT_TRUE(Logged("Retain file name refused").empty());
    P().user.refusals.clear();

    struct Case {
        const char* file;
        const char* path;  // the end of the answered path; empty: refused
    };
    for (const Case& c : {Case{"Backup", "/App1/Backup.ret"}, Case{"Copy.dat", "/App1/Copy.dat"},
                          Case{"../escape", ""}, Case{"a/b", ""}, Case{".hidden", ""}}) {
        SCOPED_TRACE(c.file);
        const ServiceReply reply = Call(SRV_APP_RETAIN_BACKUP, WithSession(TagBuilder().Text(0x13, c.file).Build()));
        if (c.path[0] == '\0') {
            EXPECT_EQ(Result(reply), ERR_PARAMETER);
            EXPECT_EQ(reply.Find(0x13), nullptr);
            continue;
        }
        EXPECT_EQ(Result(reply), 0);
        EXPECT_EQ(reply.Find(0x13)->position % 4, 2u);
        EXPECT_TRUE(EndsWith(Text(reply, 0x13), c.path)) << Text(reply, 0x13);
    }
    EXPECT_EQ(P().retainFiles.count("Backup.ret"), 1u);
    EXPECT_EQ(P().retainFiles.count("Copy.dat"), 1u);
    EXPECT_EQ(P().retainFiles.size(), 2u) << "nothing stored under a refused name";
    EXPECT_EQ(Logged("Retain file name refused").size(), 1u) << "three refused names: one line, the rest counted";

    // Without a file name: the default file of the boot project.
    const ServiceReply reply = Call(SRV_APP_RETAIN_BACKUP, WithSession());
    EXPECT_EQ(Result(reply), 0);
    EXPECT_TRUE(EndsWith(Text(reply, 0x13), "App1/App1.ret")) << Text(reply, 0x13);
}

TEST_F(AppRetainService, BackupOfAllApplicationsPostsAnEventForEachAndFallsBackToViewOnPlcLogic) {
    StartWithApplication();
    ClearEvents();
    // No session and no kind: nothing saved, one event per application with kind 0.
    ServiceReply reply = Call(SRV_APP_RETAIN_BACKUP);
    EXPECT_EQ(Result(reply), 0);
    EXPECT_TRUE(P().retainFiles.empty());
    std::vector<std::pair<std::string, RTS_UI32>> posted;
    for (const Recorded& r : Events()) {
        if (r.eventId == APPEVT_BACKUP_RESTORE) posted.emplace_back(r.name, r.value);
    }
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, RTS_UI32>>{{"App1", 0}, {"Two", 0}}));

    // Kind 1 saves; the view right on "Device.PlcLogic" suffices, without an access-error block.
    P().user.refusals[APP_OBJECT_BACKUP_RESTORE] = ERR_ACCESS_DENIED;
    reply = Call(SRV_APP_RETAIN_BACKUP, TagBuilder().U16(0x14, 1).Build());
    EXPECT_EQ(reply.tags.size(), 1u);
    EXPECT_EQ(Result(reply), 0);
    EXPECT_EQ(P().retainFiles.count("App1.ret"), 1u);

    // Both refused: the block of the fallback and its refusal; nothing posted.
    P().user.refusals["Device.PlcLogic"] = ERR_ACCESS_DENIED;
    ClearEvents();
    reply = Call(SRV_APP_RETAIN_BACKUP);
    EXPECT_NE(reply.Find(0x83), nullptr);
    EXPECT_EQ(Result(reply), static_cast<int>(ERR_ACCESS_DENIED));
    EXPECT_TRUE(EventIds({APPEVT_BACKUP_RESTORE}).empty());
}

TEST_F(AppRetainService, RestoreReadsTheApplicationsFileOrWholeFilesIntoSram) {
    StartWithApplication("[CmpApp]\nRetainType.Applications=InSRAM\n");
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE)), 1281) << "nothing selected";

    // Backed up, changed, restored from the named file.
    app_->AreaAddress[0][0] = 0x5A;
    ASSERT_EQ(Result(Call(SRV_APP_RETAIN_BACKUP, WithSession(TagBuilder().Text(0x13, "Saved").Build()))), 0);
    app_->AreaAddress[0][0] = 0;
    ServiceReply reply = Call(SRV_APP_RETAIN_RESTORE, WithSession(TagBuilder().Text(0x13, "Saved").Build()));
    EXPECT_EQ(Result(reply), 0);
    EXPECT_EQ(Text(reply, 0x13), "Saved");
    EXPECT_EQ(app_->AreaAddress[0][0], 0x5A);
    reply = Call(SRV_APP_RETAIN_RESTORE, WithSession(TagBuilder().Text(0x13, "../Saved").Build()));
    EXPECT_EQ(Result(reply), ERR_PARAMETER);

    // Two whole files: retain memory brought up to date once, then both in order.
    P().calls.clear();
    ClearEvents();
    reply = Call(SRV_APP_RETAIN_RESTORE, TagBuilder().Text(0x70, "One.ret").Text(0x70, "Two.ret").Build());
    EXPECT_EQ(Result(reply), 0);
    EXPECT_EQ(P().calls, (std::vector<std::string>{"RetainUpdate", "RestoreWhole:One.ret", "RestoreWhole:Two.ret"}));
    std::vector<std::pair<std::string, RTS_UI32>> posted;
    for (const Recorded& r : Events()) {
        if (r.eventId == APPEVT_BACKUP_RESTORE) posted.emplace_back(r.name, r.value);
    }
    EXPECT_EQ(posted, (std::vector<std::pair<std::string, RTS_UI32>>{{"One.ret", 4}, {"Two.ret", 4}}));
    // A name that could leave the directory is never handed on.
    P().calls.clear();
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE, TagBuilder().Text(0x70, "../../etc/x").Build())), ERR_PARAMETER);
    EXPECT_TRUE(P().calls.empty());
}

// The boot project, its check file and every other file the runtime keeps for itself lie where a
// backup writes and a restore reads, or are named there by a link: refused like a name that leaves
// the directory, logged, and nothing written or read. A retain file is a backup's to write.
TEST_F(AppRetainService, NamesOfTheRuntimesOwnFilesAreRefusedLikeNamesThatLeave) {
    StartWithApplication("[CmpApp]\nRetainType.Applications=InSRAM\n");
    for (const char* own : {"App1.app", "App1.crc", "APP1.APP", "App1.ap_", "App1.cr_", "App1.re_", "App1.sp_",
                            "App1.ret.bak", "App1.ret.tmp", "App1.boot.xml", "App1.frc", "App1.core", "T.trace.csv",
                            "VelmoraControl.cfg", "VelmoraControl.cfg.part", "Registry.txt", "UserMgmtDB.csv",
                            "SysDrvZQCE.mem", "Retain.running", "Archive.prj", "pool.tmb", "core.4711"}) {
        SCOPED_TRACE(own);
        P().calls.clear();
        P().retainFiles.clear();
        ClearEvents();
        const Bytes named = TagBuilder().Text(0x13, own).Build();
        const ServiceReply backup = Call(SRV_APP_RETAIN_BACKUP, WithSession(named));
        EXPECT_EQ(Result(backup), ERR_PARAMETER);
        EXPECT_EQ(backup.Find(0x13), nullptr);
        const ServiceReply restore = Call(SRV_APP_RETAIN_RESTORE, WithSession(named));
        EXPECT_EQ(Result(restore), ERR_PARAMETER);
        EXPECT_EQ(restore.Find(0x13), nullptr);
        EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE, TagBuilder().Text(0x70, own).Build())), ERR_PARAMETER);
        EXPECT_TRUE(P().retainFiles.empty());
        EXPECT_TRUE(P().calls.empty());
        EXPECT_TRUE(EventIds({APPEVT_BACKUP_RESTORE}).empty());
    }
    EXPECT_FALSE(Logged("is one of the runtime's own files").empty());
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_BACKUP, WithSession(TagBuilder().Text(0x13, "Copy.ret").Build()))), 0);
    EXPECT_EQ(P().retainFiles.count("Copy.ret"), 1u);

    // The same service for IEC code, which may pass on a name a client typed.
    P().retainFiles.clear();
    appstoreretainsinfile_struct store{app_, "App1.app", ERR_FAILED};
    appstoreretainsinfile(&store);
    EXPECT_EQ(store.Result, ERR_PARAMETER);
    apprestoreretainsfromfile_struct restore{app_, "App1.crc", ERR_FAILED};
    apprestoreretainsfromfile(&restore);
    EXPECT_EQ(restore.Result, ERR_PARAMETER);
    EXPECT_TRUE(P().retainFiles.empty());
    store.pszFileName = "IecCopy.ret";
    appstoreretainsinfile(&store);
    EXPECT_EQ(store.Result, ERR_OK);
    ASSERT_EQ(P().retainFiles.size(), 1u);
    EXPECT_NE(P().retainFiles.begin()->first.find("IecCopy.ret"), std::string::npos) << P().retainFiles.begin()->first;
}

// "Own kind" is the application's own: a backup or restore for App1 that names the retain file of
// Two (another application, loaded or only configured), with or without its extension, or the
// store the retain component kept aside, is refused; App1's own retain file and names of no
// application's file are its to write; whole files are the device's, whatever application.
TEST_F(AppRetainService, AnotherApplicationsRetainFilesAreRefused) {
    StartWithApplication("[CmpApp]\nRetainType.Applications=InSRAM\nApplication.1=Three\n");
    for (const char* other : {"Two.ret", "Two", "two.RET", "Three.ret", "Two.ret.bak", "App1.unused.ret",
                              "App1.unused2.ret"}) {
        SCOPED_TRACE(other);
        P().retainFiles.clear();
        const Bytes named = TagBuilder().Text(0x13, other).Build();
        EXPECT_EQ(Result(Call(SRV_APP_RETAIN_BACKUP, WithSession(named))), ERR_PARAMETER);
        EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE, WithSession(named))), ERR_PARAMETER);
        appstoreretainsinfile_struct store{app_, other, ERR_FAILED};
        appstoreretainsinfile(&store);
        EXPECT_EQ(store.Result, ERR_PARAMETER);
        EXPECT_TRUE(P().retainFiles.empty());
    }
    for (const char* own : {"App1.ret", "App1", "Backup.ret", "Twofold.ret"}) {
        SCOPED_TRACE(own);
        P().retainFiles.clear();
        EXPECT_EQ(Result(Call(SRV_APP_RETAIN_BACKUP, WithSession(TagBuilder().Text(0x13, own).Build()))), 0);
        EXPECT_EQ(P().retainFiles.size(), 1u);
    }
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE, TagBuilder().Text(0x70, "Two").Build())), 0);
}

TEST_F(AppRetainService, WholeFilesOutsideSramRestoreNothingButAreAnswered) {
    StartWithApplication();
    P().calls.clear();
    ClearEvents();
    EXPECT_EQ(Result(Call(SRV_APP_RETAIN_RESTORE, TagBuilder().Text(0x70, "One.ret").Build())), 0);
    EXPECT_TRUE(P().calls.empty());
    EXPECT_EQ(EventIds({APPEVT_BACKUP_RESTORE}).size(), 1u);
}

}  // namespace
