// Directories on a real file system: listings (in any order), the empty listing, "Dummy.txt",
// recursive create, delete and copy, rename, entry times, placeholder listings and the IEC
// functions.
#include "SysDirItf.h"
#include "SysDirPrivate.h"

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpSettingsTestConfig.h"
#include "ForcedEnd.h"
#include "ComponentRecords.h"
#include "PalFs.h"
#include "PalProgram.h"
#include "PalWallClock.h"
#include "SysFileItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using cmplog::testing::CountLogged;
using velmora::test::Component;
using velmora::test::RunHooks;
using velmora::test::TestDir;

// The device root of the whole test program: every absolute name the tests use lies below it,
// and the program directory (where relative names live) is its "prog" directory.
const std::string& Root() {
    static TestDir root;
    return root.path();
}
std::string ProgramDir() { return Root() + "/prog"; }

struct Entry {
    SysDirInfo info;
    RTS_RESULT result;
};

// SysFile and SysDir started on a configuration; each test works in its own directory below
// the device root, known by its device name Dev() and its host name Host().
class SysDirTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool ready = [] {
            pal::fs::SetDeviceRoot(Root());
            std::filesystem::create_directory(ProgramDir());
            pal::SetProgramDirectoryForTest(ProgramDir());
            // The default logger, so that the tests can read what was logged.
            return RunHooks(CmpMemPool__Entry, {CH_PREINIT, CH_INIT}) && RunHooks(CmpLog__Entry, {CH_PREINIT2});
        }();
        ASSERT_TRUE(ready);
    }

    void SetUp() override {
        static int counter = 0;
        device_ = "/test" + std::to_string(++counter);
        std::filesystem::create_directory(Host());
        Configure("");
    }

    void TearDown() override {
        Shutdown();
        std::filesystem::remove_all(Host());
    }

    // (Re)starts SysFile and SysDir on a configuration with the given sections.
    void Configure(const std::string& text) {
        if (configured_) Shutdown();
        WriteHost(ProgramDir() + "/VelmoraControl.cfg", "[ComponentManager]\n" + text);
        ASSERT_EQ(cmpsettings::testing::OpenDatabase(cmpsettings::testing::DeviceNameOf(ProgramDir() + "/VelmoraControl.cfg").c_str()),
                  ERR_OK);
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2}) {
            ASSERT_EQ(Component(SysFile__Entry).HookFunction(hook, 0, 0), ERR_OK) << hook;
        }
        ASSERT_EQ(Component(SysDir__Entry).HookFunction(CH_INIT, 0, 0), ERR_OK);
        configured_ = true;
    }

    void Shutdown() {
        if (!configured_) return;
        Component(SysDir__Entry).HookFunction(CH_EXIT, 0, 0);
        for (RTS_UI32 hook : {CH_EXIT2, CH_EXIT}) Component(SysFile__Entry).HookFunction(hook, 0, 0);
        cmpsettings::testing::CloseConfiguration();
        configured_ = false;
    }

    std::string Dev(const std::string& rel = "") const { return rel.empty() ? device_ : device_ + "/" + rel; }
    std::string Host(const std::string& rel = "") const { return Root() + Dev(rel); }

    static void WriteHost(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    void Write(const std::string& rel, const std::string& content = "") const { WriteHost(Host(rel), content); }
    std::string Read(const std::string& rel) const {
        std::ifstream in(Host(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(std::filesystem::symlink_status(Host(rel))); }
    bool IsDir(const std::string& rel) const { return std::filesystem::is_directory(Host(rel)); }
    void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }

    // Every entry of a listing by name, in the order read (names seen twice fail the test).
    static std::vector<std::pair<std::string, Entry>> ListInOrder(const std::string& name, RTS_RESULT* pOpen = nullptr) {
        std::vector<std::pair<std::string, Entry>> entries;
        std::set<std::string> seen;
        char entry[SYSDIR_MAX_PATH];
        SysDirInfo info{};
        RTS_RESULT result = ERR_FAILED;
        SysDirHandle h = SysDirOpen(name.c_str(), entry, sizeof(entry), &info, &result);
        if (pOpen != nullptr) *pOpen = result;
        if (h == RTS_INVALID_HANDLE) return entries;
        int guard = 0;
        while ((result == ERR_OK || result == ERR_BUFFERSIZE) && ++guard < 1000) {
            EXPECT_TRUE(seen.insert(entry).second) << "twice: " << entry;
            entries.emplace_back(entry, Entry{info, result});
            result = SysDirRead(h, entry, sizeof(entry), &info);
        }
        EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
        // Reading on after the end keeps ending.
        EXPECT_EQ(SysDirRead(h, entry, sizeof(entry), &info), ERR_NO_MORE_ENTRIES);
        EXPECT_EQ(SysDirRead(h, entry, sizeof(entry), &info), ERR_NO_MORE_ENTRIES);
        EXPECT_EQ(SysDirClose(h), ERR_OK);
        return entries;
    }

    static std::map<std::string, Entry> List(const std::string& name, RTS_RESULT* pOpen = nullptr) {
        std::map<std::string, Entry> entries;
        for (auto& [entryName, entry] : ListInOrder(name, pOpen)) entries.emplace(entryName, entry);
        return entries;
    }

    static std::set<std::string> Names(const std::map<std::string, Entry>& entries) {
        std::set<std::string> names;
        for (const auto& [name, entry] : entries) names.insert(name);
        return names;
    }

private:
    std::string device_;
    bool configured_ = false;
};

TEST_F(SysDirTest, ListsEveryEntryOnceWithTypeAndSize) {
    Write("a.txt", "12345");
    Write("sub/inner.bin", "x");
    Write(".hidden");
    std::map<std::string, Entry> entries = List(Dev());
    EXPECT_EQ(Names(entries), (std::set<std::string>{"a.txt", "sub", ".hidden"}));
    EXPECT_EQ(entries["a.txt"].info.lFlags, 0u);
    EXPECT_EQ(entries["a.txt"].info.lSize, 5u);
    EXPECT_EQ(entries["sub"].info.lFlags, SYSDIR_FLAG_DIRECTORY);
    EXPECT_NE(entries["a.txt"].info.tLastModification, 0u);

    // A trailing '/' and a name filter.
    EXPECT_EQ(Names(List(Dev() + "/")), (std::set<std::string>{"a.txt", "sub", ".hidden"}));
    EXPECT_EQ(Names(List(Dev("*.txt"))), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(Names(List(Dev("*.*"))), (std::set<std::string>{"a.txt", "sub", ".hidden"}));
}

TEST_F(SysDirTest, EmptyAndMissingDirectories) {
    MakeDir("empty");
    Write("a.txt", "a file is no directory");
    char entry[SYSDIR_MAX_PATH];
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysDirOpen(Dev("empty").c_str(), entry, sizeof(entry), nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    SysDirHandle h = SysDirOpen(Dev("empty").c_str(), nullptr, 0, nullptr, &result);
    EXPECT_EQ(h, SYSDIR_EMPTY_LISTING);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysDirRead(h, entry, sizeof(entry), nullptr), ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(SysDirClose(h), ERR_OK);

    for (const std::string& missing : {Dev("missing"), Dev("a.txt")}) {
        EXPECT_EQ(SysDirOpen(missing.c_str(), entry, sizeof(entry), nullptr, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_PARAMETER) << missing;
    }
    EXPECT_EQ(SysDirOpen(nullptr, entry, sizeof(entry), nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Longer than the operating system's names.
    const std::string deep = Dev(std::string(250, 'd'));
    EXPECT_EQ(SysDirOpen_(deep.c_str(), entry, sizeof(entry), nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_BUFFER);
}

TEST_F(SysDirTest, FirstEntryWaitsForTheFirstReadAndLongNamesAreCut) {
    Write("only-entry.txt");
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle h = SysDirOpen(Dev().c_str(), nullptr, 0, nullptr, &result);
    ASSERT_TRUE(h != RTS_INVALID_HANDLE && h != SYSDIR_EMPTY_LISTING);
    EXPECT_EQ(result, ERR_OK);
    char small[5];
    SysDirInfo info{};
    EXPECT_EQ(SysDirRead(h, small, sizeof(small), &info), ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "only");
    EXPECT_EQ(SysDirRead(h, small, sizeof(small), &info), ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(SysDirRead(h, nullptr, 10, &info), ERR_PARAMETER);
    EXPECT_EQ(SysDirRead(h, small, 0, &info), ERR_PARAMETER);
    EXPECT_EQ(SysDirClose(h), ERR_OK);

    h = SysDirOpen(Dev().c_str(), small, sizeof(small), &info, &result);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "only");
    SysDirClose(h);

    // Closed, never issued and invalid handles are refused, not dereferenced.
    int notAListing = 0;
    for (SysDirHandle bad : {h, RTS_INVALID_HANDLE, static_cast<SysDirHandle>(&notAListing)}) {
        EXPECT_EQ(SysDirRead(bad, small, sizeof(small), &info), ERR_PARAMETER);
        EXPECT_EQ(SysDirClose(bad), ERR_PARAMETER);
    }
}

TEST_F(SysDirTest, DummyTxtInEmptyDirectories) {
    MakeDir("empty");
    // Without the setting an empty directory stays empty and "Dummy.txt" keeps a directory.
    Write("kept/Dummy.txt");
    EXPECT_TRUE(List(Dev("empty")).empty());
    EXPECT_FALSE(Exists("empty/Dummy.txt"));
    EXPECT_EQ(SysDirDelete(Dev("kept").c_str()), ERR_FAILED);

    Configure("[SysDir]\nWinCE.DummyTxtInDirs=1\n");
    std::map<std::string, Entry> entries = List(Dev("empty"));
    EXPECT_EQ(Names(entries), (std::set<std::string>{"Dummy.txt"}));
    EXPECT_EQ(entries["Dummy.txt"].info.lFlags, 0u);
    EXPECT_TRUE(Exists("empty/Dummy.txt"));
    EXPECT_EQ(SysDirDelete(Dev("empty").c_str()), ERR_OK);
    EXPECT_FALSE(Exists("empty"));
    EXPECT_EQ(SysDirDelete(Dev("kept").c_str()), ERR_OK);

    // Another file besides it keeps the directory.
    Write("busy/Dummy.txt");
    Write("busy/data.txt");
    EXPECT_EQ(SysDirDelete(Dev("busy").c_str()), ERR_FAILED);
    EXPECT_TRUE(Exists("busy/Dummy.txt"));
}

TEST_F(SysDirTest, CreateWithAndWithoutRecursion) {
    MakeDir("a");
    EXPECT_EQ(SysDirCreate(Dev("a/b/c").c_str()), ERR_NO_OBJECT);
    EXPECT_FALSE(Exists("a/b"));
    EXPECT_EQ(SysDirCreate2(Dev("a/b/c").c_str(), 1), ERR_OK);
    EXPECT_TRUE(IsDir("a/b/c"));
    EXPECT_EQ(SysDirCreate2(Dev("x\\y\\z/").c_str(), 1), ERR_OK);  // '\' separates too
    EXPECT_TRUE(IsDir("x/y/z"));
    EXPECT_EQ(SysDirCreate(Dev("a").c_str()), ERR_DUPLICATE);
    EXPECT_EQ(SysDirCreate(Dev("a/new").c_str()), ERR_OK);

    // A file in the way stops the walk.
    Write("file");
    EXPECT_NE(SysDirCreate2(Dev("file/sub/deeper").c_str(), 1), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_regular_file(Host("file")));
    EXPECT_EQ(SysDirCreate(nullptr), ERR_PARAMETER);
}

TEST_F(SysDirTest, RecursiveDeleteStaysInsideItsTree) {
    Write("outside/precious.txt", "keep");
    Write("tree/a.txt");
    Write("tree/sub/b.txt");
    Write("tree/sub/deeper/c.txt");
    MakeDir("tree/empty");
    std::filesystem::create_directory_symlink(Host("outside"), Host("tree/sub/link"));

    EXPECT_EQ(SysDirDelete(Dev("tree").c_str()), ERR_FAILED);  // not empty
    EXPECT_EQ(SysDirDelete2(Dev("tree").c_str(), 1, 1), ERR_OK);
    EXPECT_TRUE(IsDir("tree"));
    EXPECT_TRUE(std::filesystem::is_empty(Host("tree")));
    EXPECT_EQ(Read("outside/precious.txt"), "keep") << "the walk followed a link out of the tree";

    Write("tree/again/x.txt");
    EXPECT_EQ(SysDirDelete2(Dev("tree/").c_str(), 1, 0), ERR_OK);
    EXPECT_FALSE(Exists("tree"));
    EXPECT_EQ(SysDirDelete2(Dev("tree").c_str(), 1, 0), ERR_NO_OBJECT);
}

TEST_F(SysDirTest, RecursiveDeleteRefusesTheRootAndTheDefaultDirectory) {
    WriteHost(ProgramDir() + "/survivor.txt", "");
    Write("survivor.txt");
    const size_t before = CountLogged(CMPID_SysDir, "refused: it stands for the root or the default directory");
    for (const char* name : {"", "/", "\\", ".", "./", "//"}) {
        EXPECT_EQ(SysDirDelete2(name, 1, 0), ERR_PARAMETER) << name;
        EXPECT_EQ(SysDirDelete2(name, 1, 1), ERR_PARAMETER) << name;
    }
    // The same folders in other spellings, as a job or a client hands them on after its own
    // mapping: each must be refused as well, not emptied.
    MakeDir("sub");
    const std::vector<std::string> spellings = {"./.", ".//./", "sub/..", "./sub/../.", "/.", "/./", Dev("sub/../.."),
                                                Dev("..")};
    for (const std::string& name : spellings) {
        EXPECT_EQ(SysDirDelete2(name.c_str(), 1, 1), ERR_PARAMETER) << name;
        EXPECT_EQ(SysDirDelete2(name.c_str(), 1, 0), ERR_PARAMETER) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(ProgramDir() + "/survivor.txt"));
    EXPECT_TRUE(Exists("survivor.txt"));
    // The names that got as far as the mapping: ".", "./" and "//", and the other spellings, twice each.
    EXPECT_EQ(CountLogged(CMPID_SysDir, "refused: it stands for the root or the default directory"),
              before + 6 + 2 * spellings.size());
}

// Asked of the check alone: a regression here would delete folders outside the test's tree.
TEST_F(SysDirTest, RecursiveDeleteRefusesEveryFolderAboveTheDefaultOneAndTheDeviceRoot) {
    std::filesystem::create_directories(ProgramDir() + "/inside/deeper");
    MakeDir("sub");
    // Links: to the folder above the device root, and to a folder inside the default one.
    std::filesystem::create_directory_symlink(Root() + "/..", Host("above"));
    std::filesystem::create_directory_symlink(ProgramDir() + "/inside", Host("toinside"));
    std::string climb;
    for (int i = 0; i < 40; ++i) climb += "../";
    for (const std::string& name : {std::string("/.."), std::string("/../.."), std::string("/../"), Dev("../.."),
                                    Dev("above"), climb, "/" + climb, std::string("inside/../..")}) {
        EXPECT_TRUE(sysdir::RefusedForRecursiveDelete(name.c_str())) << name;
    }
    for (const std::string& name : {std::string("inside"), std::string("inside/deeper/"), std::string("/prog/inside"),
                                    Dev("sub"), Dev("toinside"), Dev()}) {
        EXPECT_FALSE(sysdir::RefusedForRecursiveDelete(name.c_str())) << name;
    }

    // A program folder deeper below the device root: each folder on the way down to it is refused.
    pal::SetProgramDirectoryForTest(Host("up/mid/prog"));
    std::filesystem::create_directories(Host("up/mid/prog/own"));
    Configure("");
    for (const std::string& name : {Dev("up"), Dev("up/mid"), Dev("up/mid/"), Dev("up/mid/prog"), Dev()}) {
        EXPECT_TRUE(sysdir::RefusedForRecursiveDelete(name.c_str())) << name;
    }
    EXPECT_FALSE(sysdir::RefusedForRecursiveDelete(Dev("up/mid/prog/own").c_str()));
    EXPECT_FALSE(sysdir::RefusedForRecursiveDelete("own"));
    pal::SetProgramDirectoryForTest(ProgramDir());
    Configure("");
}

TEST_F(SysDirTest, RenameNeverReplaces) {
    Write("old/f.txt", "old");
    Write("taken/g.txt", "taken");
    MakeDir("empty");
    EXPECT_EQ(SysDirRename(Dev("old").c_str(), Dev("taken").c_str()), ERR_FAILED);
    EXPECT_EQ(SysDirRename(Dev("old").c_str(), Dev("empty").c_str()), ERR_FAILED);
    EXPECT_EQ(Read("taken/g.txt"), "taken");
    EXPECT_EQ(SysDirRename(Dev("old").c_str(), Dev("new").c_str()), ERR_OK);
    EXPECT_EQ(Read("new/f.txt"), "old");
    EXPECT_FALSE(Exists("old"));
    EXPECT_EQ(SysDirRename(Dev("old").c_str(), Dev("other").c_str()), ERR_FAILED);
    EXPECT_EQ(SysDirRename("", Dev("x").c_str()), ERR_PARAMETER);
    EXPECT_EQ(SysDirRename(Dev("new").c_str(), nullptr), ERR_PARAMETER);
}

TEST_F(SysDirTest, CopyKeepsOrReplacesExistingFiles) {
    Write("src/a.txt", "new a");
    Write("src/b.txt", "new b");
    Write("src/sub/c.txt", "new c");
    Write("dst/a.txt", "old a");
    const std::string src = Dev("src");
    const std::string dst = Dev("dst");

    EXPECT_EQ(SysDirCopy(dst.c_str(), src.c_str(), 0, 0), ERR_OK);
    EXPECT_EQ(Read("dst/a.txt"), "old a");
    EXPECT_EQ(Read("dst/b.txt"), "new b");
    EXPECT_FALSE(Exists("dst/sub")) << "not recursive";

    EXPECT_EQ(SysDirCopy(dst.c_str(), src.c_str(), 1, 1), ERR_OK);
    EXPECT_EQ(Read("dst/a.txt"), "new a");
    EXPECT_EQ(Read("dst/sub/c.txt"), "new c");

    // A missing destination is created with its parents.
    EXPECT_EQ(SysDirCopy(Dev("far/away/dst").c_str(), src.c_str(), 1, 0), ERR_OK);
    EXPECT_EQ(Read("far/away/dst/sub/c.txt"), "new c");
    // An empty source copies nothing and succeeds.
    MakeDir("empty");
    EXPECT_EQ(SysDirCopy(Dev("copy-of-empty").c_str(), Dev("empty").c_str(), 1, 0), ERR_OK);
    EXPECT_TRUE(IsDir("copy-of-empty"));

    EXPECT_EQ(SysDirCopy(dst.c_str(), Dev("missing").c_str(), 1, 0), ERR_NO_OBJECT);
}

TEST_F(SysDirTest, CopyIntoItselfIsRefused) {
    Write("src/a.txt", "a");
    const std::string src = Dev("src");
    const size_t before = CountLogged(CMPID_SysDir, "the destination lies in the source");
    EXPECT_EQ(SysDirCopy(src.c_str(), src.c_str(), 0, 1), ERR_PARAMETER);
    EXPECT_EQ(SysDirCopy((src + "/").c_str(), src.c_str(), 1, 0), ERR_PARAMETER);
    EXPECT_EQ(SysDirCopy((src + "/inner").c_str(), src.c_str(), 1, 0), ERR_PARAMETER);
    EXPECT_EQ(Read("src/a.txt"), "a");
    EXPECT_FALSE(Exists("src/inner"));
    EXPECT_EQ(CountLogged(CMPID_SysDir, "the destination lies in the source"), before + 3);
    // A sibling whose name only begins like the source is no subdirectory of it.
    EXPECT_EQ(SysDirCopy((src + "2").c_str(), src.c_str(), 1, 0), ERR_OK);
    EXPECT_EQ(Read("src2/a.txt"), "a");
}

// IEC code and the file jobs copy and delete folders under the file layer's names lock: a
// refusal's line posts the log's entry event, whose callbacks must not run under it. The line is
// written as the unlock gives the lock back, with its class and error.
TEST_F(SysDirTest, ARefusalUnderTheNamesLockIsLoggedAfterTheUnlock) {
    Write("src/a.txt", "a");
    const std::string src = Dev("src");
    const struct {
        const char* text;
        std::function<RTS_RESULT()> refused;
    } refusals[] = {
        {"the destination lies in the source",
         [&] { return SysDirCopy((src + "/inner").c_str(), src.c_str(), 1, 0); }},
        {"refused: it stands for the root or the default directory", [] { return SysDirDelete2(".", 1, 0); }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        const size_t before = CountLogged(CMPID_SysDir, refusal.text);
        SysFileNamesLock();
        const RTS_RESULT result = refusal.refused();
        const size_t held = CountLogged(CMPID_SysDir, refusal.text);
        SysFileNamesUnlock();
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(held, before) << "written under the names lock";
        const auto found = cmplog::testing::EntriesWith(refusal.text);
        ASSERT_EQ(found.size(), before + 1);
        EXPECT_EQ(found.back().CmpId, CMPID_SysDir);
        EXPECT_EQ(found.back().ClassId, static_cast<RTS_UI32>(LOG_WARNING));
        EXPECT_EQ(found.back().ErrorId, static_cast<RTS_UI32>(ERR_PARAMETER));
    }
    EXPECT_FALSE(Exists("src/inner"));
    EXPECT_EQ(Read("src/a.txt"), "a");
}

// The same folder in other spellings: a recursive copy that nests copies of itself holds the
// names lock (and fills the disk) until the names grow too long.
TEST_F(SysDirTest, CopyIntoItselfIsRefusedInOtherSpellings) {
    Write("src/a.txt", "a");
    const std::string src = Dev("src");
    for (const std::string& dest : {src + "/../src/inner", src + "/./inner", src + "//inner", Dev("./src/inner"),
                                    Dev("other/../src/inner")}) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(SysDirCopy(dest.c_str(), src.c_str(), 1, 0), ERR_PARAMETER);
        EXPECT_FALSE(Exists("src/inner"));
        std::filesystem::remove_all(Host("src/inner"));
    }
    for (const std::string& source : {src + "/", src + "/.", Dev("other/../src"), Dev("./src")}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(SysDirCopy((src + "/inner").c_str(), source.c_str(), 1, 0), ERR_PARAMETER);
        EXPECT_FALSE(Exists("src/inner"));
        std::filesystem::remove_all(Host("src/inner"));
    }
    // Names that only look alike stay apart.
    EXPECT_EQ(SysDirCopy(Dev("src/../src2").c_str(), src.c_str(), 1, 0), ERR_OK);
    EXPECT_EQ(Read("src2/a.txt"), "a");
}

// The same folder reached through a link, or through ".." above the root: the copy would nest
// copies of itself, and one onto itself would overwrite its own files.
TEST_F(SysDirTest, CopyIntoItselfThroughALinkOrAboveTheRootIsRefused) {
    Write("src/a.txt", "a");
    const std::string src = Dev("src");
    std::filesystem::create_directory_symlink(Host("src"), Host("link"));
    const struct {
        std::string dest, source;
        RTS_I32 recursive;
    } rows[] = {
        {Dev("link/inner"), src, 1},
        {src + "/inner", Dev("link"), 1},
        {Dev("link/./deeper/inner"), src, 1},
        {"/.." + src + "/inner", src, 1},
        {"/../.." + src + "/inner", "/.." + src, 1},
        {Dev("link"), src, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dest + " <- " + row.source);
        EXPECT_EQ(SysDirCopy(row.dest.c_str(), row.source.c_str(), row.recursive, 1), ERR_PARAMETER);
        EXPECT_FALSE(Exists("src/inner"));
        EXPECT_FALSE(Exists("src/deeper"));
        EXPECT_EQ(Read("src/a.txt"), "a");
        std::filesystem::remove_all(Host("src/inner"));
        std::filesystem::remove_all(Host("src/deeper"));
    }
    // A link to another folder is that folder: a copy through it goes on.
    MakeDir("elsewhere");
    std::filesystem::create_directory_symlink(Host("elsewhere"), Host("other"));
    EXPECT_EQ(SysDirCopy(Dev("other/copy").c_str(), src.c_str(), 1, 0), ERR_OK);
    EXPECT_EQ(Read("elsewhere/copy/a.txt"), "a");
}

TEST(SysDirTime, CalendarTimesCountEveryFourthYearAsLeap) {
    struct Case {
        int year, month, day, hour, minute, second, ms;
        RTS_UI32 expected;
    } cases[] = {
        {1969, 12, 31, 23, 59, 59, 999, 0},
        {1970, 1, 1, 0, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 1, 999, 1},
        {1972, 3, 1, 0, 0, 0, 0, 68256000},
        {2000, 3, 1, 0, 0, 0, 0, 951868800},
        {2001, 1, 1, 0, 0, 0, 0, 978307200},
        {2024, 12, 31, 23, 59, 59, 0, 1735689599},
        {2038, 1, 19, 3, 14, 8, 0, 2147483648u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sysdir::CalendarToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(SysDirTest, EntryTimesAreLocalTimeCountedAsUtc) {
    const char* previous = getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "EST5", 1);
    tzset();
    struct tm local {};
    local.tm_year = 100;  // 2000-03-01 00:00:00 local time
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_isdst = 0;
    const time_t stamp = mktime(&local);
    Write("stamped.txt");
    Write("old.txt");
    const timespec stamped[2] = {{stamp, 0}, {stamp, 0}};
    const timespec old[2] = {{-86400 * 30, 0}, {-86400 * 30, 0}};  // December 1969
    ASSERT_EQ(utimensat(AT_FDCWD, Host("stamped.txt").c_str(), stamped, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, Host("old.txt").c_str(), old, 0), 0);
    std::map<std::string, Entry> entries = List(Dev());
    // Once the runtime has a time zone of its own (two hours ahead of UTC), it decides, not
    // the host's: 05:00 UTC is 07:00 there.
    pal::wallclock::TimeZoneInfo zone{};
    zone.bias = -120;
    ASSERT_EQ(pal::wallclock::SetTimeZoneInformation(zone), 0u);
    std::map<std::string, Entry> zoned = List(Dev());
    pal::wallclock::UseHostTimeZone();
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(entries["stamped.txt"].info.tLastModification, 951868800u);
    EXPECT_EQ(entries["stamped.txt"].info.tLastAccess, 951868800u);
    EXPECT_EQ(entries["old.txt"].info.tLastModification, 0u);
    EXPECT_EQ(zoned["stamped.txt"].info.tLastModification, 951868800u + 7 * 3600);
}

TEST_F(SysDirTest, RelativeNamesLiveInTheProgramDirectory) {
    EXPECT_EQ(SysDirCreate2("rel/sub", 1), ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(ProgramDir() + "/rel/sub"));
    WriteHost(ProgramDir() + "/rel/sub/f.txt", "");
    EXPECT_EQ(Names(List("rel/sub")), (std::set<std::string>{"f.txt"}));
    EXPECT_EQ(SysDirRename("rel", "rel2"), ERR_OK);
    EXPECT_EQ(SysDirDelete2("rel2", 1, 0), ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(ProgramDir() + "/rel2"));
}

TEST_F(SysDirTest, CurrentDirectoryIsTheMappedEmptyName) {
    char current[SYSDIR_MAX_PATH] = "x";
    EXPECT_EQ(SysDirGetCurrent(current, sizeof(current)), ERR_OK);
    EXPECT_STREQ(current, "");
    Configure("[SysFile]\nFilePath=files\n");
    EXPECT_EQ(SysDirGetCurrent(current, sizeof(current)), ERR_OK);
    EXPECT_STREQ(current, "files/");
    EXPECT_EQ(SysDirGetCurrent(nullptr, 10), ERR_PARAMETER);
    EXPECT_EQ(SysDirSetCurrent(Dev().c_str()), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysDirGetCurrent_(current, sizeof(current)), ERR_FAILED);
    EXPECT_EQ(SysDirSetCurrent_(current), ERR_FAILED);
}

// With the PlcLogic prefix every built-in placeholder but "$PlcLogic$" and "$TBF$" has the
// virtual parent "$PlcLogic$".
constexpr const char* kPlaceholderConfig =
    "[SysFile]\nPlcLogicPrefix=1\nPlaceholderFilePath.All.View=1\nPlaceholderFilePath=/hidden, $hidden$\n"
    "PlaceholderFilePath.View=0\nPlaceholderFilePath.VParent=$PlcLogic$\n";

TEST_F(SysDirTest, EmptyNameListsTheViewedPlaceholdersAfterItsEntries) {
    Configure(kPlaceholderConfig);
    std::vector<std::pair<std::string, Entry>> entries = ListInOrder("");
    std::set<std::string> placeholders;
    bool placeholderSeen = false;
    for (const auto& [name, entry] : entries) {
        const bool placeholder = name.front() == '$';
        EXPECT_FALSE(placeholderSeen && !placeholder) << name << " listed after the placeholders";
        placeholderSeen = placeholderSeen || placeholder;
        if (!placeholder) continue;
        placeholders.insert(name);
        EXPECT_EQ(entry.info.lFlags, SYSDIR_FLAG_DIRECTORY) << name;
        EXPECT_EQ(entry.info.tCreation | entry.info.tLastAccess | entry.info.tLastModification | entry.info.lSize, 0u)
            << name;
    }
    for (const char* name : {"$PlcLogic$", "$visu$", "$trend$", "$alarms$", "$_cnc$"}) {
        EXPECT_EQ(placeholders.count(name), 1u) << name;
    }
    EXPECT_EQ(placeholders.count("$hidden$"), 0u) << "not viewed";
    EXPECT_EQ(placeholders.count("$TBF$"), 0u) << "created on write, and not there yet";
    // The program directory's own entries come first.
    EXPECT_EQ(entries.front().first.front() == '$', false);
    // "." names the same directory, but only the empty name adds the placeholders.
    std::set<std::string> real;
    for (const auto& [name, entry] : entries) {
        if (name.front() != '$') real.insert(name);
    }
    EXPECT_EQ(Names(List(".")), real);
}

TEST_F(SysDirTest, PlaceholderListsItsVirtualChildren) {
    Configure(kPlaceholderConfig);
    WriteHost(ProgramDir() + "/PlcLogic/app.txt", "");
    std::map<std::string, Entry> entries = List("$PlcLogic$");
    EXPECT_EQ(entries.count("app.txt"), 1u);
    EXPECT_EQ(entries["app.txt"].info.lFlags, 0u);
    // Every configured placeholder below "$PlcLogic$", viewed or not.
    for (const char* name : {"$visu$", "$trend$", "$alarms$", "$ac_persistence$", "$_cnc$", "$hidden$"}) {
        EXPECT_EQ(entries.count(name), 1u) << name;
        EXPECT_EQ(entries[name].info.lFlags, SYSDIR_FLAG_DIRECTORY) << name;
    }
    EXPECT_EQ(entries.count("$PlcLogic$"), 0u);
    EXPECT_EQ(entries.count("$TBF$"), 0u);
    // A plain directory lists only its own entries.
    EXPECT_EQ(Names(List("PlcLogic")).count("$visu$"), 0u);

    // Without the view setting the empty name lists no placeholders at all.
    Configure("[SysFile]\nPlcLogicPrefix=1\n");
    for (const std::string& name : Names(List(""))) EXPECT_NE(name.front(), '$') << name;
    EXPECT_EQ(List("$PlcLogic$").count("$visu$"), 1u);
}

TEST_F(SysDirTest, IecFunctionsMapThroughTheIecPathList) {
    Configure(std::string(kPlaceholderConfig) + "ForceIecFilePath=1\n");
    WriteHost(ProgramDir() + "/PlcLogic/app.txt", "");
    // The empty IEC name is the IEC default directory ($PlcLogic$), listed with the viewed
    // placeholders because the caller's name was empty.
    char entry[SYSDIR_MAX_PATH];
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    sysdiropen_struct open{"", entry, sizeof(entry), &info, &result, RTS_INVALID_HANDLE};
    sysdiropen(&open);
    ASSERT_NE(open.SysDirOpen, RTS_INVALID_HANDLE);
    std::set<std::string> names;
    for (sysdirread_struct read{open.SysDirOpen, entry, sizeof(entry), &info, result}; read.SysDirRead == ERR_OK;
         sysdirread(&read)) {
        names.insert(entry);
    }
    sysdirclose_struct close{open.SysDirOpen, ERR_FAILED};
    sysdirclose(&close);
    EXPECT_EQ(close.SysDirClose, ERR_OK);
    EXPECT_EQ(names.count("app.txt"), 1u);
    EXPECT_EQ(names.count("$PlcLogic$"), 1u);

    // IEC names are relative to the IEC default directory.
    sysdircreate2_struct create{"made/deep", 1, ERR_FAILED};
    sysdircreate2(&create);
    EXPECT_EQ(create.SysDirCreate2, ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(ProgramDir() + "/PlcLogic/made/deep"));
    sysdircopy_struct copy{"copied", "made", 1, 0, ERR_FAILED};
    sysdircopy(&copy);
    EXPECT_EQ(copy.SysDirCopy, ERR_OK);
    EXPECT_TRUE(std::filesystem::is_directory(ProgramDir() + "/PlcLogic/copied/deep"));
    sysdirrename_struct rename{"copied", "renamed", ERR_FAILED};
    sysdirrename(&rename);
    EXPECT_EQ(rename.SysDirRename, ERR_OK);
    sysdirdelete2_struct remove{"renamed", 1, 0, ERR_FAILED};
    sysdirdelete2(&remove);
    EXPECT_EQ(remove.SysDirDelete2, ERR_OK);
    EXPECT_FALSE(std::filesystem::exists(ProgramDir() + "/PlcLogic/renamed"));
    sysdirdelete_struct removeEmpty{"made/deep", ERR_FAILED};
    sysdirdelete(&removeEmpty);
    EXPECT_EQ(removeEmpty.SysDirDelete, ERR_OK);

    // Names the forced IEC path list refuses end with 39, whatever the call.
    const std::string outside = Dev();
    sysdiropen_struct denied{outside.c_str(), entry, sizeof(entry), &info, &result, nullptr};
    sysdiropen(&denied);
    EXPECT_EQ(denied.SysDirOpen, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);
    const std::string outsideChild = outside + "/x";
    sysdircreate_struct deniedCreate{outsideChild.c_str(), ERR_OK};
    sysdircreate(&deniedCreate);
    EXPECT_EQ(deniedCreate.SysDirCreate, ERR_OPERATION_DENIED);
    EXPECT_FALSE(Exists("x"));
    sysdirdelete2_struct deniedDelete{outside.c_str(), 1, 0, ERR_OK};
    sysdirdelete2(&deniedDelete);
    EXPECT_EQ(deniedDelete.SysDirDelete2, ERR_OPERATION_DENIED);
    EXPECT_TRUE(IsDir(""));
    sysdirrename_struct empty{"", "x", ERR_OK};
    sysdirrename(&empty);
    EXPECT_EQ(empty.SysDirRename, ERR_PARAMETER);

    sysdirsetcurrent_struct setMissing{"$PlcLogic$/missing", ERR_OK};
    sysdirsetcurrent(&setMissing);
    EXPECT_EQ(setMissing.SysDirSetCurrent, ERR_NO_OBJECT);
    char current[SYSDIR_MAX_PATH];
    sysdirgetcurrent_struct get{current, sizeof(current), ERR_FAILED};
    sysdirgetcurrent(&get);
    EXPECT_EQ(get.SysDirGetCurrent, ERR_OK);
    EXPECT_STREQ(current, "PlcLogic/");
}

// Application code keeps listing handles in variables: one it closed before, one it never got
// from sysdiropen (a listing the runtime opened, a made-up value), or zero. sysdirread and
// sysdirclose refuse them with ERR_PARAMETER and one log line each, and reach no listing.
TEST_F(SysDirTest, IecFunctionsRefuseClosedForeignAndZeroHandles) {
    Configure("");
    Write("d/a.txt");
    Write("d/b.txt");
    char entry[SYSDIR_MAX_PATH];
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    const std::string name = Dev("d");
    sysdiropen_struct open{name.c_str(), entry, sizeof(entry), &info, &result, RTS_INVALID_HANDLE};
    sysdiropen(&open);
    ASSERT_NE(open.SysDirOpen, RTS_INVALID_HANDLE);
    sysdirclose_struct close{open.SysDirOpen, ERR_FAILED};
    sysdirclose(&close);
    ASSERT_EQ(close.SysDirClose, ERR_OK);
    SysDirHandle own = SysDirOpen(name.c_str(), entry, sizeof(entry), &info, &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    alignas(16) static RTS_UI8 lookalike[512] = {};
    const struct {
        const char* what;
        SysDirHandle handle;
    } handles[] = {{"closed", open.SysDirOpen}, {"the runtime's own", own}, {"made up", lookalike}, {"zero", nullptr}};
    for (const auto& handle : handles) {
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        const size_t before = CountLogged(CMPID_SysDir, text);
        sysdirread_struct read{handle.handle, entry, sizeof(entry), &info, ERR_OK};
        sysdirread(&read);
        EXPECT_EQ(read.SysDirRead, ERR_PARAMETER) << handle.what;
        sysdirclose_struct again{handle.handle, ERR_OK};
        sysdirclose(&again);
        EXPECT_EQ(again.SysDirClose, ERR_PARAMETER) << handle.what;
        EXPECT_EQ(CountLogged(CMPID_SysDir, text), before + 1) << handle.what;
    }
    // The runtime's listing goes on where it was.
    EXPECT_EQ(SysDirRead(own, entry, sizeof(entry), &info), ERR_OK);
    EXPECT_EQ(SysDirClose(own), ERR_OK);
}

TEST(SysDirEntry, RegistersBothTables) {
    static std::map<std::string, RTS_UI32> iec;
    static std::set<std::string> native;
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, CMPID_SysDir);
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            if (external) {
                EXPECT_EQ(row->ulVersion, SYSDIR_IEC_VERSION);
                iec[row->pszName] = row->ulSignatureId;
            } else {
                native.insert(row->pszName);
            }
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysDir__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_SysDir);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    EXPECT_EQ(iec.size(), 11u);
    EXPECT_EQ(iec["sysdirdelete2"], 0xB8EF3C3Du);
    EXPECT_EQ(iec["sysdircreate2"], 0x03802B43u);
    EXPECT_EQ(iec["sysdircopy"], 0xDCC4B146u);
    EXPECT_EQ(iec["sysdiropen"], 0u);
    EXPECT_EQ(native.size(), 19u);
    EXPECT_EQ(native.count("SysDirOpen_"), 1u);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(record.CreateInstance(283, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
}

// A task ended by force inside a listing call leaves the listings to the others. The close of a
// handle that is no listing passes both locks and allocates nothing from the C library (an end
// inside its allocator, as opendir's, is another matter).
TEST_F(SysDirTest, AThreadEndedByForceInsideAListingCallHoldsUpNoOtherCall) {
    static int notAListing = 0;
    const auto lookUp = [] { SysDirClose(&notAListing); };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(lookUp, lookUp), "");
}

}  // namespace
