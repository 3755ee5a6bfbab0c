// The bitmap pool in a running system (component manager, settings on a real file, the file
// layer over a temporary directory): paths, lookups, content files and the start-up clean-up.
#include "CMItf.h"
#include "CMUtlItf.h"
#include "CmpBitmapPoolInternal.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "FileFaults.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalWallClock.h"
#include "SysDirItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysTimeRtcItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

namespace {

const StaticComponentTable kTable[] = {
    {"CmpMemPool", CmpMemPool__Entry, 1},
    {"CmpLog", CmpLog__Entry, 1},
    {"CmpSettings", CmpSettings__Entry, 1},
    {"SysFile", SysFile__Entry, 1},
    {"SysDir", SysDir__Entry, 1},
    {"SysMem", SysMem__Entry, 1},
    {"SysTimeRtc", SysTimeRtc__Entry, 1},
    {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
    {nullptr, nullptr, 0},
};

using Entries = std::vector<std::pair<std::string, std::string>>;

class BitmapPool : public ::testing::Test {
protected:
    void SetUp() override {
        pal::SetProgramDirectoryForTest(dir_.path());
        pal::fs::SetDeviceRoot(dir_.path());
        // File times are listed in the runtime's local time: UTC here, as the clock.
        pal::wallclock::TimeZoneInfo utc{};
        pal::wallclock::SetTimeZoneInformation(utc);
    }
    void TearDown() override {
        if (running_) CMExit();
        pal::fs::SetDeviceRoot("");
        pal::wallclock::ResetVirtualClock();
        pal::wallclock::UseHostTimeZone();
    }

    void Start(const std::string& bitmapPath = "") {
        dir_.write("VelmoraControl.cfg", "[SysFile]\n[CmpBitmapPool]\nBitmapPath=" + bitmapPath + "\n");
        CMInit3(dir_.file("VelmoraControl.cfg").c_str(), kTable, 0);
        running_ = true;
    }

    static void SetBitmapPath(const std::string& path) {
        ASSERT_EQ(SettgSetStringValue(BMPPOOL_SETTINGS_SECTION, BMPPOOL_KEY_BITMAP_PATH, path.c_str(),
                                      static_cast<RTS_I32>(path.size())),
                  ERR_OK);
    }

    static Entries All() {
        Entries entries;
        BmpPoolForeachEntry(reinterpret_cast<RTS_UINTPTR>(&entries), [](RTS_UINTPTR context, const char* name, const char* path) {
            reinterpret_cast<Entries*>(context)->emplace_back(name, path);
            return 0;
        });
        return entries;
    }

    static std::string PathOf(const char* name) {
        char path[300] = "untouched";
        const RTS_RESULT result = BmpPoolGetPath(name, path, sizeof(path));
        return result == ERR_OK ? std::string(path) : "error " + std::to_string(result);
    }

    static size_t Logged(const std::string& text) { return cmplog::testing::CountLogged(CMPID_CmpBitmapPool, text); }

    velmora::test::TestDir dir_;
    bool running_ = false;
};

}  // namespace

TEST_F(BitmapPool, RelativePathsGetTheBitmapPathInFront) {
    Start();
    struct Case {
        const char* bitmapPath;
        const char* path;
        const char* stored;
    };
    const Case cases[] = {
        {"D:/visu", "img/logo.png", "D:/visu/img/logo.png"},  {"D:/visu/", "img/logo.png", "D:/visu/img/logo.png"},
        {"D:\\visu\\", "img/logo.png", "D:\\visu\\img/logo.png"}, {"D:/visu", "/img/logo.png", "/img/logo.png"},
        {"D:/visu", "\\img\\logo.png", "\\img\\logo.png"},    {"D:/visu", "D:img", "D:img"},
        {"", "img/logo.png", "img/logo.png"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SetBitmapPath(c.bitmapPath);
        const std::string name = "Image" + std::to_string(n++);
        EXPECT_EQ(BmpPoolRegister(name.c_str(), c.path), ERR_OK);
        EXPECT_EQ(PathOf(name.c_str()), c.stored) << c.bitmapPath << " + " << c.path;
    }
    // Nothing is added for an empty name or path, or a BitmapPath that does not fit its buffer.
    const size_t count = All().size();
    EXPECT_EQ(BmpPoolRegister("", "x.png"), ERR_OK);
    EXPECT_EQ(BmpPoolRegister("y", ""), ERR_OK);
    SetBitmapPath(std::string(256, 'p'));
    EXPECT_EQ(BmpPoolRegister("z", "relative.png"), ERR_OK);
    EXPECT_EQ(Logged("Basepathname too long"), 1u);
    EXPECT_EQ(All().size(), count);
    EXPECT_EQ(BmpPoolRegister(nullptr, "x"), ERR_PARAMETER);
    EXPECT_EQ(Logged("Invalid parameters for <func>BmpPoolRegister</func>"), 1u);
}

TEST_F(BitmapPool, LooksUpByTheWholeNameThenByItsParts) {
    Start();
    struct Case {
        std::vector<const char*> registered;  // in order; the path of each is its name
        const char* lookup;
        const char* found;  // null: 13
    };
    const Case cases[] = {
        {{"logo"}, "LOGO", "logo"},
        {{"Ns.Lib.Logo"}, "Logo", "Ns.Lib.Logo"},
        {{"Ns.Lib.Logo"}, "Lib.Logo", "Ns.Lib.Logo"},
        {{"Ns.Lib.Logo"}, "Ns.Logo", "Ns.Lib.Logo"},
        {{"Ns.Lib.Logo"}, "Other.Logo", nullptr},
        {{"Ns.Lib.Logo", "Lib.Logo"}, "Logo", "Ns.Lib.Logo"},
        {{"X.Lib.Logo", "Lib.K.Logo"}, "Lib.Logo", "X.Lib.Logo"},
        {{"Lib.K.Logo", "X.Lib.Logo"}, "Lib.Logo", "X.Lib.Logo"},
        {{"Lib.K.Logo"}, "Lib.Logo", "Lib.K.Logo"},
        {{"A.B.Lib.Logo"}, "A.B.Logo", "A.B.Lib.Logo"},
        {{".Lib.Logo"}, "Logo", ".Lib.Logo"},
        {{".Lib.Logo"}, "X.Lib.Logo", nullptr},
        {{".Logo"}, "Lib.Logo", nullptr},
        {{"LIB.logo"}, "lib.LOGO", "LIB.logo"},
        {{"Lib.Logo"}, "", nullptr},
        {{"Lib."}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lookup);
        BmpPoolClear();
        for (const char* name : c.registered) ASSERT_EQ(BmpPoolRegister(name, (std::string("/") + name).c_str()), ERR_OK);
        EXPECT_EQ(PathOf(c.lookup), c.found != nullptr ? "/" + std::string(c.found) : "error 13");
    }
    // A name registered twice keeps both entries; lookups answer the first, an unregister removes
    // the first only.
    BmpPoolClear();
    BmpPoolRegister("twice", "/first");
    BmpPoolRegister("TWICE", "/second");
    EXPECT_EQ(PathOf("twice"), "/first");
    EXPECT_EQ(BmpPoolUnregister("Twice"), ERR_OK);
    EXPECT_EQ(PathOf("twice"), "/second");
    EXPECT_EQ(BmpPoolUnregister(nullptr), ERR_PARAMETER);
    EXPECT_EQ(BmpPoolGetPath(nullptr, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(Logged("Invalid parameters for <func>BmpPoolGetPath</func>"), 1u);
    // The path is copied out; a buffer too small for it gets nothing.
    char small[4] = "xyz";
    EXPECT_EQ(BmpPoolGetPath("twice", small, sizeof(small)), ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "");
}

TEST_F(BitmapPool, AContentFileIsReadByItsLineRulesAndSortsThePool) {
    Start();
    BmpPoolRegister("zeta", "/z.png");
    const std::string ok509 = "a = " + std::string(505, 'p');
    const std::string long510 = "b = " + std::string(506, 'p');
    dir_.write("content.txt", "; a comment\r\n"
                              "Beta=/b.png\r\n"
                              "\r\n"
                              " \t \r\n"
                              "  alpha \t= \t/a path.png  \r\n"
                              "no equals sign\n"
                              " = /no-name.png\n"
                              "empty path =   \n" +
                                  ok509 + "\n" + long510 + "\r\n" + "gamma = /g.png = too");
    EXPECT_EQ(BmpPoolReadContents("content.txt", 0), ERR_OK);
    const Entries entries = All();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>("  alpha", "/a path.png  ")));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>("a", std::string(505, 'p'))));
    EXPECT_EQ(entries[2], (std::pair<std::string, std::string>("Beta", "/b.png")));
    EXPECT_EQ(entries[3], (std::pair<std::string, std::string>("gamma", "/g.png = too")));
    EXPECT_EQ(entries[4], (std::pair<std::string, std::string>("zeta", "/z.png")));
    EXPECT_EQ(Logged("Contentfile contains too long line <line>10</line> -> ignored:"), 1u);
    for (int line : {6, 7, 8}) {
        EXPECT_EQ(Logged("Contentfile contains an invalid line <line>" + std::to_string(line) + "</line>"), 1u) << line;
    }
    EXPECT_TRUE(dir_.exists("content.txt"));

    // Sorted: an exact lookup is a binary search. An add switches back to a scan.
    EXPECT_EQ(PathOf("BETA"), "/b.png");
    BmpPoolRegister("aaa", "/aaa.png");
    EXPECT_EQ(PathOf("aaa"), "/aaa.png");
    EXPECT_EQ(PathOf("gamma"), "/g.png = too");

    // Relative paths of a content file stay as they are; the delete flag removes the file.
    SetBitmapPath("/base");
    dir_.write("relative.txt", "rel=img/r.png");
    EXPECT_EQ(BmpPoolReadContents("relative.txt", 1), ERR_OK);
    EXPECT_EQ(PathOf("rel"), "img/r.png");
    EXPECT_FALSE(dir_.exists("relative.txt"));

    dir_.write("empty.txt", "");
    const size_t count = All().size();
    EXPECT_EQ(BmpPoolReadContents("empty.txt", 0), ERR_OK);
    EXPECT_EQ(All().size(), count);
    EXPECT_EQ(BmpPoolReadContents("missing.txt", 0), ERR_FAILED);
    EXPECT_EQ(Logged("Contentfile not found."), 1u);
    EXPECT_EQ(BmpPoolReadContents("", 0), ERR_PARAMETER);
    // The runtime's own files are no content files: not read, and never deleted.
    dir_.write("Machine.app", "rel=img/r.png");
    EXPECT_EQ(BmpPoolReadContents("Machine.app", 1), ERR_PARAMETER);
    EXPECT_EQ(dir_.read("Machine.app"), "rel=img/r.png");
    EXPECT_EQ(Logged("Contentfile <file>Machine.app</file> refused: one of the runtime's own files"), 1u);

    // Cleared: nothing is found, the capacity stays.
    EXPECT_EQ(BmpPoolClear(), ERR_OK);
    EXPECT_TRUE(All().empty());
    EXPECT_EQ(PathOf("Beta"), "error 13");
}

TEST_F(BitmapPool, WrittenContentFilesAreNamedWithACounterAndReadBack) {
    std::filesystem::create_directories(dir_.file("bitmaps"));
    Start("bitmaps");
    BmpPoolRegister("Logo", "/img/logo.png");
    BmpPoolRegister("Lib.Icon", "/img/icon.png");
    BmpPoolRegister(std::string(600, 'n').c_str(), "/too/long/for/a/line");
    char name[256];
    ASSERT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "bitmaps/IPCBitmapPool.tmb");
    EXPECT_EQ(dir_.read("bitmaps/IPCBitmapPool.tmb"), "Logo = /img/logo.png\nLib.Icon = /img/icon.png\n");
    EXPECT_EQ(Logged("Writing Bmp-Entry '" + std::string(90, 'n')), 1u);
    ASSERT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "bitmaps/IPCBitmapPool0.tmb");
    EXPECT_EQ(Logged("Temporary contentfile for the bitmap pool already exists."), 1u);

    EXPECT_EQ(BmpPoolClear(), ERR_OK);
    EXPECT_EQ(BmpPoolReadContents(name, 1), ERR_OK);
    EXPECT_EQ(All(), (Entries{{"Lib.Icon", "/img/icon.png"}, {"Logo", "/img/logo.png"}}));
    EXPECT_FALSE(dir_.exists("bitmaps/IPCBitmapPool0.tmb"));
}

TEST_F(BitmapPool, AContentFileNameThatWouldNotFitIsRefusedBeforeTheFileExists) {
    const std::string deep = "d" + std::string(200, 'x');
    std::filesystem::create_directories(dir_.file(deep));
    Start(deep);
    BmpPoolRegister("Logo", "/logo.png");
    char name[64] = "untouched";
    EXPECT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_BUFFERSIZE);
    EXPECT_STREQ(name, "untouched");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file(deep)));
    char enough[300];
    EXPECT_EQ(BmpPoolWriteContents(enough, sizeof(enough)), ERR_OK);
    EXPECT_EQ(std::string(enough), deep + "/IPCBitmapPool.tmb");
}

// A content file that cannot be written whole is no content file: the failure leaves no file
// behind (the caller gets no name for it, and nothing would delete it before the next start).
// A content file that cannot be read whole adds nothing, answers the failure and is kept.
TEST_F(BitmapPool, ContentFilesThatCannotBeWrittenOrReadWholeFailAndLeaveNothingHalfDone) {
    using velmora::test::FileFault;
    std::filesystem::create_directories(dir_.file("bitmaps"));
    Start("bitmaps");
    BmpPoolRegister("Logo", "/img/logo.png");
    BmpPoolRegister("Icon", "/img/icon.png");
    {
        // The first line is written, the second finds the disk full.
        FileFault failing({"the disk fills", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, ".tmb", 1);
        char name[256] = "untouched";
        EXPECT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_FAILED);
        EXPECT_EQ(failing.hits(), 1);
        EXPECT_STREQ(name, "untouched");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("bitmaps")));
    char name[256];
    ASSERT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "bitmaps/IPCBitmapPool.tmb");

    BmpPoolClear();
    dir_.write("content.txt", "a = /a.png\nb = /b.png\n");
    {
        FileFault failing({"the medium fails", SYSFILE_STEP_READ, ERR_FAILED}, "content.txt");
        EXPECT_EQ(BmpPoolReadContents("content.txt", 1), ERR_FAILED);
        EXPECT_GE(failing.hits(), 1);
    }
    EXPECT_TRUE(All().empty());
    EXPECT_TRUE(dir_.exists("content.txt"));
    EXPECT_EQ(BmpPoolReadContents("content.txt", 1), ERR_OK);
    EXPECT_EQ(All().size(), 2u);
}

// Online clients have the pool written as often as they ask: the recent files are bounded, and
// the ones no client read in time go at the next write, not only at the next start.
TEST_F(BitmapPool, TemporaryContentFilesAreBoundedAndOldOnesGoAtTheNextWrite) {
    std::filesystem::create_directories(dir_.file("bitmaps"));
    Start("bitmaps");
    BmpPoolRegister("Logo", "/img/logo.png");
    const auto files = [this] {
        const auto entries = std::filesystem::directory_iterator(dir_.file("bitmaps"));
        return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
    };
    char name[256];
    for (int i = 0; i < 100; ++i) ASSERT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_OK) << i;
    EXPECT_STREQ(name, "bitmaps/IPCBitmapPool98.tmb");
    std::strcpy(name, "untouched");
    EXPECT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_FAILED);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(files(), 100);
    EXPECT_EQ(Logged("100 temporary content files of the bitmap pool are younger than 120 s: no further one is written"),
              1u);

    ASSERT_EQ(SysTimeRtcSet(static_cast<RTS_UI32>(time(nullptr) + 200)), ERR_OK);
    ASSERT_EQ(BmpPoolWriteContents(name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "bitmaps/IPCBitmapPool.tmb");
    EXPECT_EQ(files(), 1);
    EXPECT_EQ(Logged("Temporary contentfile bitmaps/IPCBitmapPool98.tmb was deleted."), 1u);
}

// The runtime's clock stands 200 s ahead of the files' own time: files written a moment ago are
// old enough; one that the clock sees as 60 s old is kept, and so are files of other names and
// directories.
TEST_F(BitmapPool, AtStartOldTemporaryContentFilesAreDeleted) {
    std::filesystem::create_directories(dir_.file("tmp/IPCBitmapPoolDir.tmb"));
    for (const char* name : {"IPCBitmapPool.tmb", "IPCBitmapPool7.tmb", "xIPCBitmapPool.tmbx", "Recent.IPCBitmapPool.tmb",
                             "IPCBitmapPool.txt", "other.tmb"}) {
        dir_.write(std::string("tmp/") + name, "x");
    }
    const time_t now = time(nullptr);
    const timeval recent[2] = {{now + 140, 0}, {now + 140, 0}};
    ASSERT_EQ(utimes(dir_.file("tmp/Recent.IPCBitmapPool.tmb").c_str(), recent), 0);
    ASSERT_EQ(SysTimeRtcSet(static_cast<RTS_UI32>(now + 200)), ERR_OK);
    Start("tmp");
    for (const char* name : {"IPCBitmapPool.tmb", "IPCBitmapPool7.tmb", "xIPCBitmapPool.tmbx"}) {
        EXPECT_FALSE(dir_.exists(std::string("tmp/") + name)) << name;
        EXPECT_EQ(Logged(std::string("Temporary contentfile tmp/") + name + " was deleted."), 1u) << name;
    }
    for (const char* name : {"Recent.IPCBitmapPool.tmb", "IPCBitmapPool.txt", "other.tmb", "IPCBitmapPoolDir.tmb"}) {
        EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string("tmp/") + name))) << name;
    }
}

// File times are listed in local time and the clock gives UTC: the age of a file is the same
// whatever the runtime's time zone, east or west of UTC.
TEST_F(BitmapPool, TheAgeOfATemporaryContentFileDoesNotDependOnTheTimeZone) {
    for (const int32_t bias : {-120, 300}) {  // UTC+2 and UTC-5
        SCOPED_TRACE(bias);
        pal::wallclock::TimeZoneInfo zone{};
        zone.bias = bias;
        pal::wallclock::SetTimeZoneInformation(zone);
        std::filesystem::remove_all(dir_.file("tmp"));
        dir_.write("tmp/IPCBitmapPool.tmb", "x");
        dir_.write("tmp/IPCBitmapPool0.tmb", "x");
        const time_t now = time(nullptr);
        const timeval recent[2] = {{now + 140, 0}, {now + 140, 0}};
        ASSERT_EQ(utimes(dir_.file("tmp/IPCBitmapPool0.tmb").c_str(), recent), 0);
        ASSERT_EQ(SysTimeRtcSet(static_cast<RTS_UI32>(now + 200)), ERR_OK);
        Start("tmp");
        EXPECT_FALSE(dir_.exists("tmp/IPCBitmapPool.tmb")) << "200 s old";
        EXPECT_TRUE(dir_.exists("tmp/IPCBitmapPool0.tmb")) << "60 s old";
        CMExit();
        running_ = false;
    }
}

TEST_F(BitmapPool, OperationsFromSeveralThreadsKeepThePoolWhole) {
    Start();
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            char path[64];
            BmpPoolGetPath("Lib.Image", path, sizeof(path));
            BmpPoolForeachEntry(0, [](RTS_UINTPTR, const char* name, const char* path) {
                EXPECT_NE(name[0], '\0');
                EXPECT_NE(path[0], '\0');
                return 0;
            });
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "Ns.Lib.Image" + std::to_string(i % 37);
        bmppoolregister_struct add{name.c_str(), "/image.png", 99};
        bmppoolregister(&add);
        EXPECT_EQ(add.BmpPoolRegister, ERR_OK);
        if (i % 3 == 0) {
            bmppoolunregister_struct remove{name.c_str(), 99};
            bmppoolunregister(&remove);
            EXPECT_EQ(remove.BmpPoolUnregister, ERR_OK);
        }
    }
    stop = true;
    reader.join();
}
