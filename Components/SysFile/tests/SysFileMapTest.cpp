#include "SysFileTestFixture.h"

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

using sysfiletest::Events;
using sysfiletest::SysFileTest;

namespace {

// The recorded value of a mapped name, or "<none>".
std::string Record(const char* key) {
    char value[128];
    RTS_I32 len = sizeof(value);
    if (SettgGetStringValue(SYSFILE_MAP_SECTION, key, value, &len, "", 0) != ERR_OK) return "<none>";
    return value;
}

RTS_RESULT Crc2(const char* name, RTS_SIZE count, RTS_UI32* pCrc) { return SysFileGenerateCRC2(name, count, pCrc); }

// Before the third read of a checksum: the read fails, or (g_shrink) the file is cut short
// behind SysFile's back and the read goes on.
std::atomic<int> g_readsBefore{0};
bool g_shrink = false;
RTS_RESULT ThirdRead(RTS_UI32 ulStep, const char* pszHostPath) {
    if (ulStep != SYSFILE_STEP_READ || g_readsBefore-- != 0) return ERR_OK;
    if (!g_shrink) return ERR_FAILED;
    std::filesystem::resize_file(pszHostPath, 600);
    return ERR_OK;
}

}  // namespace

class SysFileMapTest : public SysFileTest {
protected:
    void SetUp() override {
        SysFileTest::SetUp();
        Start("PlcLogicPrefix=1");
        content_ = std::string(0x1F40, 'a');
        dir.write("PlcLogic/Application/Application.app", content_);
        crc_ = static_cast<RTS_UI32>(crc32(0, reinterpret_cast<const Bytef*>(content_.data()), content_.size()));
    }

    // Changes the file behind SysFile's back, keeping its length.
    void ChangeOutsideSysFile() {
        std::fstream f(Host("PlcLogic/Application/Application.app"), std::ios::in | std::ios::out | std::ios::binary);
        f.write("b", 1);
    }

    static constexpr const char* kName = "$PlcLogic$/Application/Application.app";
    static constexpr const char* kKey = "PlcLogic/Application/Application.app";
    std::string content_;
    RTS_UI32 crc_ = 0;
};

TEST_F(SysFileMapTest, TheChecksumIsRecordedAndServedUntilAWriteDropsIt) {
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    EXPECT_EQ(crc, crc_);
    char expected[64];
    snprintf(expected, sizeof(expected), "0x1F40, 0x%X, %X.app", crc_, crc_);
    EXPECT_EQ(Record(kKey), expected);

    // Served from the map: the changed content is not read again, and no file is opened.
    ChangeOutsideSysFile();
    Events() = {};
    EXPECT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    EXPECT_EQ(crc, crc_);
    EXPECT_TRUE(Events().opens.empty());

    // Opening for writing drops the record; the next request reads the file.
    RTS_HANDLE h = SysFileOpen(kName, AM_APPEND, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    EXPECT_EQ(Record(kKey), "<none>");
    EXPECT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    EXPECT_NE(crc, crc_);
}

TEST_F(SysFileMapTest, AChecksumWhoseReadFailsMidwayIsThatFailureAndIsNotRecorded) {
    for (bool shrink : {false, true}) {
        SCOPED_TRACE(shrink ? "the file shrinks while it is read" : "a read fails");
        SysFileDelete(kName);  // and its record
        dir.write("PlcLogic/Application/Application.app", content_);
        g_shrink = shrink;
        for (bool cached : {true, false}) {
            g_readsBefore = 2;
            SysFileSetFaultHookForTest(&ThirdRead);
            RTS_UI32 crc = 0x5A5A5A5A;
            const RTS_RESULT result = cached ? Crc2(kName, content_.size(), &crc) : SysFileGenerateCRC(kName, 0, &crc);
            SysFileSetFaultHookForTest(nullptr);
            EXPECT_EQ(result, ERR_FAILED) << (cached ? "cached" : "plain");
            EXPECT_EQ(crc, 0x5A5A5A5Au);
            EXPECT_EQ(Record(kKey), "<none>");
            if (shrink) dir.write("PlcLogic/Application/Application.app", content_);
        }
        // The next checksum reads the file again.
        Events() = {};
        RTS_UI32 crc = 0;
        EXPECT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
        EXPECT_EQ(crc, crc_);
        EXPECT_EQ(Events().opens.size(), 1u);
    }
}

TEST_F(SysFileMapTest, ALengthOfZeroNeverHitsAndTheRecordIsRewritten) {
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, 0, &crc), ERR_OK);
    EXPECT_EQ(crc, crc_);
    ChangeOutsideSysFile();
    ASSERT_EQ(Crc2(kName, 0, &crc), ERR_OK);
    EXPECT_NE(crc, crc_);
    char expected[64];
    snprintf(expected, sizeof(expected), "0x1F40, 0x%X, %X.app", crc, crc);
    EXPECT_EQ(Record(kKey), expected);
}

TEST_F(SysFileMapTest, RecordsFollowRenamesAndCopiesAndGoWithDeletes) {
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    const std::string recorded = Record(kKey);
    ASSERT_EQ(SysFileRename(kName, "$PlcLogic$/Application/Renamed.app"), ERR_OK);
    EXPECT_EQ(Record(kKey), "<none>");
    EXPECT_EQ(Record("PlcLogic/Application/Renamed.app"), recorded);

    // A copy gives the destination new content: its record goes.
    dir.write("PlcLogic/other.app", std::string(0x1F40, 'z'));
    ASSERT_EQ(Crc2("$PlcLogic$/other.app", 0x1F40, &crc), ERR_OK);
    ASSERT_EQ(SysFileCopy("$PlcLogic$/other.app", "$PlcLogic$/Application/Renamed.app", nullptr), ERR_OK);
    EXPECT_EQ(Record("PlcLogic/other.app"), "<none>");
    ASSERT_EQ(Crc2("$PlcLogic$/other.app", 0x1F40, &crc), ERR_OK);
    EXPECT_EQ(crc, crc_);

    EXPECT_EQ(SysFileDelete("$PlcLogic$/Application/Renamed.app"), ERR_OK);
    EXPECT_EQ(Record("PlcLogic/Application/Renamed.app"), "<none>");
}

TEST_F(SysFileMapTest, ProtectedAndUnwritableNamesAreNeverRecorded) {
    dir.write("VelmoraControl.cf_", "temp");
    dir.write("odd=name.app", "odd");
    dir.write("semi;colon.app", "odd");
    RTS_UI32 crc = 0;
    for (const char* name : {"VelmoraControl.cf_", "odd=name.app", "semi;colon.app"}) {
        EXPECT_EQ(Crc2(name, 0, &crc), ERR_OK) << name;
        EXPECT_EQ(Record(name), "<none>") << name;
    }
    // The configuration file still holds only what was written to it, in one piece.
    EXPECT_EQ(dir.read("VelmoraControl.cfg").find("odd"), std::string::npos);
}

TEST_F(SysFileMapTest, ACompletedDownloadIsRecordedAndAnUploadIsNot) {
    SysFileTransferInfo info{0x2F5A, 0x1F40};
    SysFileTransferEventParam upload{"$PlcLogic$/up.app", &info, 0, 0};
    EventPost2(transferEvent_, 1, 1, &upload);
    EXPECT_EQ(Record("PlcLogic/up.app"), "<none>");
    SysFileTransferEventParam started{kName, &info, 1, 1};
    EventPost2(transferEvent_, 1, 1, &started);
    EXPECT_EQ(Record(kKey), "<none>");
    SysFileTransferEventParam done{kName, &info, 1, 0};
    EventPost2(transferEvent_, 1, 1, &done);
    EXPECT_EQ(Record(kKey), "0x1F40, 0x2F5A, 2F5A.app");
    RTS_UI32 crc = 0;
    EXPECT_EQ(Crc2(kName, 0x1F40, &crc), ERR_OK);
    EXPECT_EQ(crc, 0x2F5Au);
}

TEST_F(SysFileMapTest, AResetToOriginDeletesTheApplicationFilesAndTheMap) {
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    dir.write("keep.txt", "kept");
    SysFileResetAllEventParam warm{1};
    EventPost2(resetEvent_, 28, 1, &warm);
    EXPECT_TRUE(dir.exists("PlcLogic/Application/Application.app"));
    SysFileResetAllEventParam origin{SYSFILE_RESET_ORIGIN_DEVICE};
    EventPost2(resetEvent_, 28, 1, &origin);
    EXPECT_FALSE(dir.exists("PlcLogic/Application"));
    EXPECT_TRUE(IsDir("PlcLogic/visu"));  // created again
    EXPECT_EQ(dir.read("keep.txt"), "kept");
    EXPECT_EQ(Record(kKey), "<none>");
}

// The configuration cannot be written (a full disk): every write of the configuration refused.
RTS_RESULT RefuseConfiguration(RTS_UI32 ulStep, const char* pszHostPath) {
    return ulStep == SYSFILE_STEP_OPEN && strstr(pszHostPath, "VelmoraControl") != nullptr ? ERR_DISK_FULL : ERR_OK;
}

// A file whose record cannot be dropped (the configuration cannot be written, and the settings
// take the removal back) is not changed: its old checksum would be served for the new content,
// at once and after every start. Each change is refused and the file stays; once the
// configuration can be written, the change goes through and the record goes. A delete is not
// refused, but the name's next file is.
TEST_F(SysFileMapTest, AFileWhoseRecordCannotBeDroppedIsNotChanged) {
    dir.write("PlcLogic/new.app", std::string(0x1F40, 'n'));
    struct Change {
        const char* what;
        std::function<RTS_RESULT()> change;
    };
    const std::vector<Change> changes = {
        {"opened for writing",
         [] {
             RTS_RESULT result = ERR_FAILED;
             const RTS_HANDLE h = SysFileOpen(kName, AM_READ_PLUS, &result);
             if (h == RTS_INVALID_HANDLE) return result;
             SysFileWrite(h, reinterpret_cast<const RTS_UI8*>("b"), 1, &result);
             SysFileClose(h);
             return result;
         }},
        {"replaced", [] { return SysFileReplace("$PlcLogic$/new.app", kName); }},
        {"copied onto", [] { return SysFileCopy(kName, "$PlcLogic$/new.app", nullptr); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        dir.write("PlcLogic/Application/Application.app", content_);
        dir.write("PlcLogic/new.app", std::string(0x1F40, 'n'));
        RTS_UI32 crc = 0;
        ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
        const std::string recorded = Record(kKey);
        ASSERT_NE(recorded, "<none>");
        SysFileSetFaultHookForTest(&RefuseConfiguration);
        const RTS_RESULT refused = c.change();
        SysFileSetFaultHookForTest(nullptr);
        EXPECT_NE(refused, ERR_OK);
        EXPECT_TRUE(dir.exists("PlcLogic/Application/Application.app") &&
                    dir.read("PlcLogic/Application/Application.app") == content_)
            << "the file changed while its record stays";
        EXPECT_EQ(Record(kKey), recorded);
        ASSERT_EQ(c.change(), ERR_OK);
        EXPECT_EQ(Record(kKey), "<none>");
    }
    // A delete goes through (room is made on a full disk by deleting): the record of the name
    // stays, and the next file of that name is not written while it cannot be dropped.
    dir.write("PlcLogic/Application/Application.app", content_);
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    SysFileSetFaultHookForTest(&RefuseConfiguration);
    EXPECT_EQ(SysFileDelete(kName), ERR_OK);
    EXPECT_FALSE(dir.exists("PlcLogic/Application/Application.app"));
    EXPECT_EQ(SysFileOpen(kName, AM_WRITE, nullptr), RTS_INVALID_HANDLE);
    EXPECT_NE(SysFileRename("$PlcLogic$/new.app", kName), ERR_OK);
    EXPECT_FALSE(dir.exists("PlcLogic/Application/Application.app"));
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_EQ(SysFileRename("$PlcLogic$/new.app", kName), ERR_OK);
    EXPECT_EQ(Record(kKey), "<none>");
}

TEST_F(SysFileTest, AResetToOriginNeverDeletesTheProgramDirectory) {
    Start("PlcLogicPrefix=-1\nPlaceholderFilePath=, $visu$\nPlaceholderFilePath.1=/, $PlcLogic$");
    dir.write("keep.txt", "kept");
    SysFileResetAllEventParam origin{SYSFILE_RESET_ORIGIN_DEVICE};
    EventPost2(resetEvent_, 28, 1, &origin);
    EXPECT_EQ(dir.read("keep.txt"), "kept");
    EXPECT_EQ(dir.read("VelmoraControl.cfg").empty(), false);
}

// A file written under another spelling of its name (a doubled or "./" folder, the name without
// its placeholder, the host's absolute name) is the same file: its record goes, and the checksum
// served afterwards is the new content's.
TEST_F(SysFileMapTest, AWriteUnderAnotherSpellingOfTheNameDropsTheRecord) {
    const std::string spellings[] = {
        "$PlcLogic$//Application/Application.app", "$PlcLogic$/Application/./Application.app",
        "$PlcLogic$/./Application/Application.app", "PlcLogic/Application/Application.app",
        "./PlcLogic/Application/Application.app",  "$PlcLogic$/Other/../Application/Application.app",
        Host("PlcLogic/Application/Application.app"),
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(SysFileDelete(kName), ERR_OK);  // no record from the spelling before
        dir.write("PlcLogic/Application/Application.app", content_);
        RTS_UI32 crc = 0;
        ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
        ASSERT_EQ(crc, crc_);
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = SysFileOpen(spelling.c_str(), AM_READ_PLUS, &result);
        if (h == RTS_INVALID_HANDLE) continue;  // a spelling refused changes nothing
        SysFileWrite(h, reinterpret_cast<const RTS_UI8*>("b"), 1, &result);
        SysFileClose(h);
        if (dir.read("PlcLogic/Application/Application.app") == content_) continue;
        std::string changed = content_;
        changed[0] = 'b';
        ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
        EXPECT_EQ(crc, static_cast<RTS_UI32>(crc32(0, reinterpret_cast<const Bytef*>(changed.data()), changed.size())))
            << "the old content's checksum is served for the new";
    }
}

// While a settings update bracket is open (another component's, or an application's that never
// closes it), a record's removal stays in memory: a file changed then, and a power cut, give the
// old checksum back from the configuration for the new content. The file is not changed until
// its record's removal is on disk.
TEST_F(SysFileMapTest, AFileIsNotChangedWhileItsRecordsRemovalIsNotOnDisk) {
    RTS_UI32 crc = 0;
    ASSERT_EQ(Crc2(kName, content_.size(), &crc), ERR_OK);
    const std::string key = std::string(kKey) + "=";
    ASSERT_NE(dir.read("VelmoraControl.cfg").find(key), std::string::npos);
    SettgBeginUpdate();
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE h = SysFileOpen(kName, AM_READ_PLUS, &result);
    if (h != RTS_INVALID_HANDLE) {
        SysFileWrite(h, reinterpret_cast<const RTS_UI8*>("b"), 1, &result);
        SysFileClose(h);
    }
    // What a power cut now leaves: the configuration and the file as they are on disk.
    const bool changed = dir.read("PlcLogic/Application/Application.app") != content_;
    const bool recorded = dir.read("VelmoraControl.cfg").find(key) != std::string::npos;
    SettgEndUpdate();
    EXPECT_FALSE(changed && recorded) << "the file changed while the configuration on disk keeps its old checksum";
    EXPECT_TRUE(h == RTS_INVALID_HANDLE || changed);
    // Once the bracket is closed, the change goes through.
    const RTS_HANDLE again = SysFileOpen(kName, AM_READ_PLUS, &result);
    ASSERT_NE(again, RTS_INVALID_HANDLE);
    SysFileClose(again);
    EXPECT_EQ(dir.read("VelmoraControl.cfg").find(key), std::string::npos);
}
