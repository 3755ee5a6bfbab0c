// Retain files: records of the areas of an application, a store that takes the file's place only
// once complete with the file before as its backup, restoring by GUID and size, the names that
// may become paths, and raw images.
#include "CmpRetainInternal.h"
#include "FileFaults.h"
#include "RetainTestFixture.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

using namespace retaintest;
using velmora::test::FileFault;
using velmora::test::FileFaultCase;

namespace {

constexpr RTS_UI16 kPlain = 0x20;

class RetainFiles : public RetainTest {
protected:
    // Two areas of "App" on the heap (power-fail) with the GUID, filled with their fill bytes.
    void TwoAreas(const RTS_GUID& guid, RTS_UI32 size1, RTS_UI32 size2, RTS_UI8 fill1, RTS_UI8 fill2) {
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, size1, 0, &a_), ERR_OK);
        ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, 0x120, size2, 0, &b_), ERR_OK);
        memset(a_, fill1, size1);
        memset(b_, fill2, size2);
    }
    // Both areas filled with the byte and stored in the application's file: the first failure.
    RTS_RESULT StoreBoth(const RTS_GUID& guid, RTS_UI32 size1, RTS_UI32 size2, RTS_UI8 fill) {
        memset(a_, fill, size1);
        memset(b_, fill, size2);
        const RTS_RESULT prepared = RetainPrepareStore("App", "App");
        const RTS_RESULT first = RetainStoreInFile("App", "App", a_, size1, &guid);
        const RTS_RESULT second = RetainStoreInFile("App", "App", b_, size2, &guid);
        return prepared != ERR_OK ? prepared : first != ERR_OK ? first : second;
    }
    std::vector<RTS_UI8> Bytes(void* p, size_t n) {
        return std::vector<RTS_UI8>(static_cast<RTS_UI8*>(p), static_cast<RTS_UI8*>(p) + n);
    }
    void* a_ = nullptr;
    void* b_ = nullptr;
};

TEST_F(RetainFiles, StoredAreasFollowEachOtherInTheFile) {
    Start();
    const RTS_GUID guid = Guid(1);
    TwoAreas(guid, 16, 40, 0x11, 0x22);
    RetainPrepareStore("App", "App");
    ASSERT_EQ(RetainStore("App", a_, 16, &guid, 0), ERR_OK);
    ASSERT_EQ(RetainStore("App", b_, 40, &guid, 0), ERR_OK);
    const std::string file = ReadFile("App/App.ret");
    ASSERT_EQ(file.size(), (24u + 16u) + (24u + 40u));
    EXPECT_EQ(file.substr(0, 24 + 16), Record(TAG_RETAIN_USED, 16, guid, std::string(16, '\x11')));
    EXPECT_EQ(file.substr(40), Record(TAG_RETAIN_PERSISTENT_USED, 40, guid, std::string(40, '\x22')));

    // Restored by GUID: another one finds nothing and leaves the area alone.
    memset(a_, 0, 16);
    const RTS_GUID other = Guid(2);
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", a_, 16, &other, kPlain), ERR_RETAIN_NO_RECORD);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0));
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));
    // The persistent record is not the plain area's.
    EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", b_, 40, &guid, kPlain), ERR_PARAMETER);
    EXPECT_EQ(RetainRestoreFromFile("None.ret", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
}

TEST_F(RetainFiles, AnAreaOfTheRetainMemoryRestoresFromRecordsOfEitherSize) {
    Start();
    const RTS_GUID guid = Guid(3);
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 101, 0, &p), ERR_OK);
    // Without force nothing of the retain memory goes to a file.
    EXPECT_EQ(RetainStore("App", p, 101, &guid, 0), ERR_NOT_SUPPORTED);
    EXPECT_FALSE(FileExists("App/App.ret"));
    for (RTS_UI32 size : {101u, 104u}) {
        WriteFile("App/App.ret", Record(TAG_RETAIN_USED, 7, Guid(9), std::string(7, 'x')) +
                                     Record(TAG_RETAIN_RESERVED, size, guid, std::string(size, static_cast<char>(size))));
        memset(p, 0, 104);
        EXPECT_EQ(RetainRestoreFromFile("App.ret", "App", p, 101, &guid, kPlain), ERR_OK) << size;
        EXPECT_EQ(Bytes(p, 101), std::vector<RTS_UI8>(101, static_cast<RTS_UI8>(size))) << size;
        EXPECT_EQ(Bytes(p, 104)[101], 0) << size;
    }
    // The segment keeps its place in the chain whatever the record said.
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 104}, {TAG_RETAIN_FREE, 4072 - 128}}));
    // Stored with force, the record says how many bytes follow it.
    RetainPrepareStore("App", "App");
    EXPECT_EQ(RetainStore("App", p, 101, &guid, 1), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret").size(), 24u + 104u);
    EXPECT_EQ(RetainRestore("App", p, 101, &guid, kPlain, 1), ERR_OK);
}

TEST_F(RetainFiles, AStoreTakesTheFilesPlaceOnlyWhenComplete) {
    Start();
    const RTS_GUID guid = Guid(4);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto store = [&](RTS_UI8 fill1, RTS_UI8 fill2, bool complete) {
        memset(a_, fill1, 16);
        memset(b_, fill2, 24);
        ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        ASSERT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
        if (complete) {
            ASSERT_EQ(RetainStoreInFile("App", "App", b_, 24, &guid), ERR_OK);
        }
    };
    auto records = [&](RTS_UI8 fill1, RTS_UI8 fill2) {
        return Record(TAG_RETAIN_USED, 16, guid, std::string(16, static_cast<char>(fill1))) +
               Record(TAG_RETAIN_PERSISTENT_USED, 24, guid, std::string(24, static_cast<char>(fill2)));
    };
    store(0x01, 0x02, true);
    EXPECT_EQ(ReadFile("App/App.ret"), records(0x01, 0x02));
    EXPECT_FALSE(FileExists("App/App.ret.bak"));
    // The next store's file replaces it, which becomes the backup.
    store(0x11, 0x12, true);
    EXPECT_EQ(ReadFile("App/App.ret"), records(0x11, 0x12));
    EXPECT_EQ(ReadFile("App/App.ret.bak"), records(0x01, 0x02));

    // A store cut off after its first area (the process dies): file and backup stay, and the
    // areas come back whole from the last complete store.
    store(0x21, 0x22, false);
    EXPECT_EQ(ReadFile("App/App.ret"), records(0x11, 0x12));
    EXPECT_EQ(ReadFile("App/App.ret.bak"), records(0x01, 0x02));
    memset(a_, 0, 16);
    memset(b_, 0, 24);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));
    EXPECT_EQ(Bytes(b_, 24), std::vector<RTS_UI8>(24, 0x12));
    EXPECT_EQ(Logged("are those of the store before"), 0u);
    // Preparing the next store drops what the cut-off one left, and says that it was lost.
    store(0x31, 0x32, true);
    EXPECT_EQ(Logged("Retain store of <app>App</app> in "), 1u);
    EXPECT_EQ(ReadFile("App/App.ret"), records(0x31, 0x32));
    EXPECT_EQ(ReadFile("App/App.ret.bak"), records(0x11, 0x12));

    // A file lost while it was being replaced (a power cut between the two renames): the areas
    // come from the backup, which is said.
    ASSERT_TRUE(std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret")));
    memset(a_, 0, 16);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0x11));
    EXPECT_EQ(Logged("Retain data of <app>App</app> are those of the store before, from "), 1u);
    EXPECT_EQ(Logged("App/App.ret.bak"), 1u);

    // Deleting the application's areas takes file, backup and a store under way along.
    store(0x41, 0x42, false);
    EXPECT_TRUE(FileExists("App/App.ret.tmp"));
    EXPECT_EQ(RetainFree("App", a_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_TRUE(FileExists("App/App.ret.bak"));  // "App" has another area still
    EXPECT_EQ(RetainFree("App", b_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_FALSE(FileExists("App/App.ret.bak"));
    EXPECT_FALSE(FileExists("App/App.ret.tmp"));
}

// A file damaged so that it is no whole chain of records any more, beside a whole backup: every
// area comes from one store, never the first areas from the file and the rest from the backup.
TEST_F(RetainFiles, ADamagedFileAndItsBackupAreNeverTakenAsOneStore) {
    Start();
    const RTS_GUID guid = Guid(9);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto store = [&](RTS_UI8 fill1, RTS_UI8 fill2) {
        memset(a_, fill1, 16);
        memset(b_, fill2, 24);
        ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        ASSERT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
        ASSERT_EQ(RetainStoreInFile("App", "App", b_, 24, &guid), ERR_OK);
    };
    store(0x01, 0x02);
    store(0x11, 0x12);  // the file holds the second store, the backup the first
    const std::string file = ReadFile("App/App.ret");
    ASSERT_EQ(file.size(), (24u + 16u) + (24u + 24u));
    const struct {
        const char* what;
        std::string content;
    } damages[] = {
        {"cut inside the second record", file.substr(0, file.size() - 4)},
        {"cut after the first record", file.substr(0, 24 + 16)},
        {"cut inside the second header", file.substr(0, 24 + 16 + 10)},
        {"empty", ""},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        WriteFile("App/App.ret", d.content);
        memset(a_, 0, 16);
        memset(b_, 0, 24);
        EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
        EXPECT_EQ(RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120), ERR_OK);
        const bool first = Bytes(a_, 16) == std::vector<RTS_UI8>(16, 0x01) && Bytes(b_, 24) == std::vector<RTS_UI8>(24, 0x02);
        const bool second = Bytes(a_, 16) == std::vector<RTS_UI8>(16, 0x11) && Bytes(b_, 24) == std::vector<RTS_UI8>(24, 0x12);
        EXPECT_TRUE(first || second) << "parts of two stores: " << int(Bytes(a_, 16)[0]) << ", " << int(Bytes(b_, 24)[0]);
        std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret.damaged"));
    }
}

// A store whose commit is cut between its two renames (the file has become the backup, the new
// store still has its temporary name) leaves no file: the restore takes the newest store, complete
// under the temporary name, and says so. One that is not complete (an area missing, cut inside a
// record), or whose commit never began (there is no backup), is not taken.
TEST_F(RetainFiles, TheNewestCompleteStoreLeftUnderItsTemporaryNameIsTaken) {
    Start();
    const RTS_GUID guid = Guid(7);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto records = [&](RTS_UI8 fill1, RTS_UI8 fill2) {
        return Record(TAG_RETAIN_USED, 16, guid, std::string(16, static_cast<char>(fill1))) +
               Record(TAG_RETAIN_PERSISTENT_USED, 24, guid, std::string(24, static_cast<char>(fill2)));
    };
    auto store = [&](RTS_UI8 fill1, RTS_UI8 fill2) {
        memset(a_, fill1, 16);
        memset(b_, fill2, 24);
        EXPECT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        EXPECT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
        return RetainStoreInFile("App", "App", b_, 24, &guid);
    };
    // The fill bytes of the two areas restored (0 when a restore fails).
    auto restored = [&] {
        memset(a_, 0, 16);
        memset(b_, 0, 24);
        if (RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain) != ERR_OK ||
            RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120) != ERR_OK) {
            return 0;
        }
        return static_cast<RTS_UI8*>(a_)[15] + 0x100 * static_cast<RTS_UI8*>(b_)[23];
    };
    ASSERT_EQ(store(0x01, 0x02), ERR_OK);
    // The second rename of a commit fails: the store is answered as failed and stays whole under
    // its temporary name, the file before is the backup.
    {
        velmora::test::FileFault failing({"the new file cannot take its name", SYSFILE_STEP_RENAME, ERR_FAILED},
                                         "App/App.ret");
        EXPECT_NE(store(0x11, 0x12), ERR_OK);
        EXPECT_EQ(failing.hits(), 1);
    }
    EXPECT_FALSE(FileExists("App/App.ret"));
    EXPECT_EQ(ReadFile("App/App.ret.bak"), records(0x01, 0x02));
    EXPECT_EQ(restored(), 0x1211);
    EXPECT_EQ(Logged("Retain data of <app>App</app> are those of the newest store, found complete in "), 1u);
    EXPECT_EQ(ReadFile("App/App.ret"), records(0x11, 0x12));
    EXPECT_FALSE(FileExists("App/App.ret.tmp"));

    // What a cut leaves; the backup holds the store before.
    const std::string newest = records(0x21, 0x22);
    const struct {
        const char* what;
        std::string temporary;
        bool backup;
        int restored;
    } cases[] = {
        {"complete", newest, true, 0x2221},
        {"an area missing", newest.substr(0, 24 + 16), true, 0x0201},
        {"cut inside a record", newest.substr(0, newest.size() - 4), true, 0x0201},
        {"no commit began: no backup", newest, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret"));
        std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret.bak"));
        if (c.backup) WriteFile("App/App.ret.bak", records(0x01, 0x02));
        WriteFile("App/App.ret.tmp", c.temporary);
        EXPECT_EQ(restored(), c.restored);
        EXPECT_EQ(FileExists("App/App.ret"), c.restored == 0x2221);
    }
}

// The first store of a name whose rename fails leaves it complete under the temporary name, with
// neither file nor backup: the restore does not take it (no commit of it began), yet it is the only
// store there is. It is kept under a name that says so, which the log gives, once: the same store
// found again is not kept a second time, the start warns. A store cut inside a record is kept too,
// and the log says it is cut. What a refused start does next (the application's areas deleted,
// its retain files with them) leaves them there.
TEST_F(RetainFiles, AStoreTheRestoreCannotUseIsKeptApartOnceAndNeverDeleted) {
    Start();
    const RTS_GUID guid = Guid(8);
    TwoAreas(guid, 16, 24, 0, 0x52);
    const std::string records = Record(TAG_RETAIN_USED, 16, guid, std::string(16, '\x51')) +
                                Record(TAG_RETAIN_PERSISTENT_USED, 24, guid, std::string(24, '\x52'));
    auto firstStoreNotRenamed = [&] {
        memset(a_, 0x51, 16);
        FileFault failing({"the new file cannot take its name", SYSFILE_STEP_RENAME, ERR_FAILED}, "App/App.ret");
        EXPECT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        EXPECT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
        EXPECT_NE(RetainStoreInFile("App", "App", b_, 24, &guid), ERR_OK);
        EXPECT_EQ(failing.hits(), 1);
        EXPECT_EQ(ReadFile("App/App.ret.tmp"), records);
    };
    firstStoreNotRenamed();
    ASSERT_FALSE(FileExists("App/App.ret") || FileExists("App/App.ret.bak"));
    memset(a_, 0, 16);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
    EXPECT_EQ(Bytes(a_, 16), std::vector<RTS_UI8>(16, 0));
    EXPECT_FALSE(FileExists("App/App.ret.tmp"));
    EXPECT_EQ(ReadFile("App/App.unused.ret"), records);
    EXPECT_EQ(Logged("Retain data of <app>App</app> in App.ret.tmp not used: kept as App.unused.ret"), 1u);

    // The same store once more (a start after each failed first store): kept already.
    firstStoreNotRenamed();
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
    EXPECT_FALSE(FileExists("App/App.unused2.ret"));
    EXPECT_FALSE(FileExists("App/App.ret.tmp"));
    EXPECT_EQ(Logged("Retain data of <app>App</app> in App.ret.tmp not used: kept already as App.unused.ret"), 1u);
    // Cut inside a record: it holds nothing whole, and is the only trace of the store all the same.
    const std::string cut = records.substr(0, records.size() - 4);
    WriteFile("App/App.ret.tmp", cut);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
    EXPECT_EQ(ReadFile("App/App.unused2.ret"), cut);
    EXPECT_EQ(Logged("in App.ret.tmp not used (cut off: it holds no whole store): kept as App.unused2.ret"), 1u);

    // A file a client named with the extension in capitals keeps it, so that the file layer still
    // knows the copy for a retain file.
    WriteFile("App/Backup.RET.tmp", records);
    EXPECT_EQ(RetainRestoreFromFile("Backup.RET", "App", a_, 16, &guid, kPlain), ERR_RETAIN_FILE);
    EXPECT_EQ(ReadFile("App/Backup.unused.RET"), records);
    EXPECT_NE(SysFileGetOwnKinds(rt_.dir().file("PlcLogic/App/Backup.unused.RET").c_str(), SYSFILE_CLIENT_READ) &
                  SYSFILE_OWN_RETAIN,
              0u);

    EXPECT_EQ(RetainFree("App", a_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_EQ(RetainFree("App", b_, RETAIN_FREE_DELETE), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.unused.ret"), records);
    EXPECT_EQ(ReadFile("App/App.unused2.ret"), cut);
}

// A new store finds the temporary file an earlier run left: the newest complete store of a commit
// cut between its renames takes the file's place first (and becomes the backup), the only store
// there is goes apart, an unfinished one beside the stores before goes, named in the log. Nothing
// the restore could have taken is lost to the new store.
TEST_F(RetainFiles, ANewStoreKeepsWhatAnEarlierRunLeftUnderTheTemporaryName) {
    Start();
    const RTS_GUID guid = Guid(9);
    TwoAreas(guid, 16, 24, 0x61, 0x62);
    auto records = [&](char fill1, char fill2) {
        return Record(TAG_RETAIN_USED, 16, guid, std::string(16, fill1)) +
               Record(TAG_RETAIN_PERSISTENT_USED, 24, guid, std::string(24, fill2));
    };
    const std::string before = records('\x01', '\x02'), newest = records('\x11', '\x12');
    const std::string now = records('\x61', '\x62');
    const struct {
        const char* what;
        const char* file;     // null: none
        const char* backup;   // null: none
        std::string temporary;
        std::string backupAfter;
        const char* unused;   // what is kept apart, null: nothing
        const char* logged;
    } cases[] = {
        {"newest complete, the file became the backup", nullptr, "before", newest, newest, nullptr,
         "are those of the newest store, found complete"},
        {"the only store", nullptr, nullptr, newest, "<missing>", "newest", "not used: kept as App.unused.ret"},
        {"unfinished beside the stores before", "before", "before", newest.substr(0, 30), before, nullptr,
         "left unfinished in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"App/App.ret", "App/App.ret.bak", "App/App.unused.ret"}) {
            std::filesystem::remove(rt_.dir().file(std::string("PlcLogic/") + name));
        }
        if (c.file != nullptr) WriteFile("App/App.ret", before);
        if (c.backup != nullptr) WriteFile("App/App.ret.bak", before);
        WriteFile("App/App.ret.tmp", c.temporary);
        const size_t logged = Logged(c.logged);
        EXPECT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        EXPECT_EQ(RetainStoreInFile("App", "App", a_, 16, &guid), ERR_OK);
        EXPECT_EQ(RetainStoreInFile("App", "App", b_, 24, &guid), ERR_OK);
        EXPECT_EQ(ReadFile("App/App.ret"), now);
        EXPECT_EQ(ReadFile("App/App.ret.bak"), c.backupAfter);
        EXPECT_EQ(ReadFile("App/App.unused.ret"), c.unused != nullptr ? newest : "<missing>");
        EXPECT_EQ(Logged(c.logged), logged + 1);
    }
}

// The only store there is, which the keeping apart could not rename: the new store that takes
// its temporary name says so, and does not claim that stores before it stay.
TEST_F(RetainFiles, ANewStoreThatRemovesTheOnlyStoreThereIsSaysSo) {
    Start();
    const RTS_GUID guid = Guid(10);
    TwoAreas(guid, 16, 24, 0x61, 0x62);
    const std::string lone = Record(TAG_RETAIN_USED, 16, guid, std::string(16, '\x11')) +
                             Record(TAG_RETAIN_PERSISTENT_USED, 24, guid, std::string(24, '\x12'));
    WriteFile("App/App.ret.tmp", lone);
    {
        FileFault refused({"the copy cannot take its name", SYSFILE_STEP_RENAME, ERR_FAILED}, "App/App.unused.ret");
        EXPECT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
        EXPECT_GE(refused.hits(), 1);
    }
    EXPECT_EQ(Logged("in App.ret.tmp not used and not kept apart"), 1u);
    EXPECT_EQ(Logged("the stores before stay"), 0u);
    EXPECT_EQ(Logged("Retain store of <app>App</app> in App.ret.tmp, the only one there was, removed"), 1u);
}

// The disk refuses the copy of a damaged retain file, and the rename of a file to the copy's name.
bool g_renameRefused = false;
RTS_RESULT NoRoomForACopy(RTS_UI32 ulStep, const char* pszHostPath) {
    const std::string path = pszHostPath != nullptr ? pszHostPath : "";
    const std::string copy = "App.ret.damaged";
    const bool toCopy = path.size() >= copy.size() && path.compare(path.size() - copy.size(), copy.size(), copy) == 0;
    if (ulStep == SYSFILE_STEP_COPY) return ERR_DISK_FULL;
    return ulStep == SYSFILE_STEP_RENAME && toCopy && g_renameRefused ? ERR_FAILED : ERR_OK;
}

// A retain file the restore cannot use is kept as "<name>.damaged" before the stores rotate it
// into the backup and drop it. Where the disk refuses the copy at the restore, the next store
// tries it again, and without room moves the file itself aside under that name (the backup stays
// the store before); only where that is refused too does the store fail, leaving the file in
// place. The copy takes its name only whole. A later damage while a copy is there says that the
// copy stays.
TEST_F(RetainFiles, ADamagedFileIsNeverRotatedAwayBeforeItIsKept) {
    Start();
    const RTS_GUID guid = Guid(11);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto store = [&](RTS_UI8 fill) { return StoreBoth(guid, 16, 24, fill); };
    ASSERT_EQ(store(0x01), ERR_OK);
    ASSERT_EQ(store(0x02), ERR_OK);
    const std::string before = ReadFile("App/App.ret.bak");
    // Cut inside its second record: the backup serves.
    const std::string damaged = ReadFile("App/App.ret").substr(0, 24 + 16 + 30);
    WriteFile("App/App.ret", damaged);
    SysFileSetFaultHookForTest(&NoRoomForACopy);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120), ERR_OK);
    EXPECT_FALSE(FileExists("App/App.ret.damaged"));
    EXPECT_GE(Logged("not kept as App.ret.damaged"), 1u);
    // Neither a copy nor a rename: the store fails, the damaged file stays.
    g_renameRefused = true;
    EXPECT_NE(store(0x03), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret"), damaged);
    EXPECT_FALSE(FileExists("App/App.ret.tmp"));
    // Still no room for a copy: the store moves the file aside and takes its place.
    g_renameRefused = false;
    EXPECT_EQ(store(0x04), ERR_OK);
    SysFileSetFaultHookForTest(nullptr);
    EXPECT_EQ(ReadFile("App/App.ret.damaged"), damaged);
    EXPECT_EQ(ReadFile("App/App.ret.bak"), before);
    EXPECT_EQ(store(0x05), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret.damaged"), damaged);

    // With room, the copy is made at once; a second damage while a copy is there: the copy stays,
    // and the log says so.
    std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret.damaged"));
    WriteFile("App/App.ret", damaged);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret.damaged"), damaged);
    EXPECT_FALSE(FileExists("App/App.ret.damaged.tmp"));
    // The next area read beside the same damaged file: the copy is this file's, just made.
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(Logged("an earlier damaged copy stays"), 0u);
    WriteFile("App/App.ret", damaged.substr(0, 10));
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(ReadFile("App/App.ret.damaged"), damaged);
    EXPECT_EQ(Logged("an earlier damaged copy stays in App.ret.damaged"), 1u);
    EXPECT_EQ(store(0x06), ERR_OK);
}

// The areas of an application come from one store: a file cut inside a record beside a whole
// backup gives none of its areas, not even those it still holds whole (they are of a newer store
// than the backup's rest). Only where the backup is no whole store either is each area taken
// from where it is found.
TEST_F(RetainFiles, TheAreasOfAnApplicationComeFromOneStore) {
    Start();
    const RTS_GUID guid = Guid(12);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto store = [&](RTS_UI8 fill) { ASSERT_EQ(StoreBoth(guid, 16, 24, fill), ERR_OK); };
    // The fill bytes of the two areas restored, first * 0x100 + second (0 where a restore fails).
    auto restored = [&] {
        memset(a_, 0, 16);
        memset(b_, 0, 24);
        const bool first = RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain) == ERR_OK;
        const bool second = RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120) == ERR_OK;
        return (first ? static_cast<RTS_UI8*>(a_)[0] : 0) * 0x100 + (second ? static_cast<RTS_UI8*>(b_)[0] : 0);
    };
    store(0x01);
    store(0x02);
    const std::string newest = ReadFile("App/App.ret");
    const std::string before = ReadFile("App/App.ret.bak");
    WriteFile("App/App.ret", newest.substr(0, 24 + 16 + 30));
    EXPECT_EQ(restored(), 0x0101);
    EXPECT_EQ(ReadFile("App/App.ret.damaged"), newest.substr(0, 24 + 16 + 30));
    // The backup cut too: what can be had.
    WriteFile("App/App.ret.bak", before.substr(0, 24 + 16 + 30));
    EXPECT_EQ(restored(), 0x0200);
}

// A file cut at a record's end is no whole store even where it holds as many records as the
// backup, or records the backup does not hold: the application's areas changed between the two
// stores (an area grew, one was added). What is taken comes from one store: the file's records
// where the backup cannot serve every area, never the file's first areas beside the backup's rest.
TEST_F(RetainFiles, AFileCutAtARecordsEndIsNotTakenBesideAnOlderLayout) {
    Start();
    const RTS_GUID guid = Guid(14);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    auto a = [&](RTS_UI32 size, char fill) { return Record(TAG_RETAIN_USED, size, guid, std::string(size, fill)); };
    auto b = [&](RTS_UI32 size, char fill) {
        return Record(TAG_RETAIN_PERSISTENT_USED, size, guid, std::string(size, fill));
    };
    const struct {
        const char* what;
        std::string file, backup;
        int expected;  // first area's fill * 0x100 + second's (0 where nothing is taken)
    } cases[] = {
        {"the first area grew; the file cut after it", a(16, 0x11), a(8, 0x01) + b(24, 0x02), 0x1100},
        {"the first area added; the file cut after it", a(16, 0x11), b(24, 0x02), 0x1100},
        {"the second area grew; the file cut after the first", a(16, 0x11), a(16, 0x01) + b(16, 0x02), 0x1100},
        {"the same layout; the file cut after the first", a(16, 0x11), a(16, 0x01) + b(24, 0x02), 0x0102},
        {"the file whole beside an older layout", a(16, 0x11) + b(24, 0x12), b(24, 0x02), 0x1112},
        {"the file cut inside its first record beside an older layout", a(16, 0x11).substr(0, 30), b(24, 0x02),
         0x0002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("App/App.ret", c.file);
        WriteFile("App/App.ret.bak", c.backup);
        memset(a_, 0, 16);
        memset(b_, 0, 24);
        const bool first = RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain) == ERR_OK;
        const bool second = RetainRestoreFromFile("App", "App", b_, 24, &guid, 0x120) == ERR_OK;
        EXPECT_EQ((first ? static_cast<RTS_UI8*>(a_)[0] : 0) * 0x100 + (second ? static_cast<RTS_UI8*>(b_)[0] : 0),
                  c.expected);
        std::filesystem::remove(rt_.dir().file("PlcLogic/App/App.ret.damaged"));
    }
    // Read from the backup alone, a GUID it does not hold is answered as no record, so that the
    // caller asks by the application's other GUID (as the start does), not as a missing file.
    WriteFile("App/App.ret", a(16, 0x11));
    WriteFile("App/App.ret.bak", a(16, 0x01) + b(24, 0x02));
    const RTS_GUID other = Guid(15);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &other, kPlain), ERR_RETAIN_NO_RECORD);
    EXPECT_EQ(RetainRestoreFromFile("App", "App", a_, 16, &guid, kPlain), ERR_OK);
    EXPECT_EQ(static_cast<RTS_UI8*>(a_)[0], 0x01);
}

TEST_F(RetainFiles, NamesThatCouldLeaveTheDirectoryAreRefused) {
    Start();
    WriteFile("x.ret", "keep");
    WriteFile("App/x.ret", "keep");
    for (const char* name : {"../x", "..", "a/b", "a\\b", ".hidden", "", "x y",
                             "0123456789012345678901234567890123456789012345678901234567890"}) {
        EXPECT_EQ(RetainPrepareStore(name, "App"), ERR_PARAMETER) << name;
        EXPECT_EQ(RetainPrepareStore("x", name), ERR_PARAMETER) << name;
        EXPECT_EQ(RetainRestoreFromFile(name, name, nullptr, 0, nullptr, 0), ERR_PARAMETER) << name;
    }
    EXPECT_EQ(ReadFile("x.ret"), "keep");
    EXPECT_EQ(ReadFile("App/x.ret"), "keep");
    // A name with a dot is used as it is; the file stays until a store replaces it.
    EXPECT_EQ(RetainPrepareStore("x.ret", "App"), ERR_OK);
    EXPECT_EQ(ReadFile("App/x.ret"), "keep");
    EXPECT_EQ(RetainPrepareStore(nullptr, "App"), ERR_PARAMETER);
}

TEST_F(RetainFiles, ARawImageFillsTheMemoryFromTheRestoreOffset) {
    Start();
    void* p = nullptr;
    ASSERT_EQ(RetainAlloc("App", nullptr, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &p), ERR_OK);
    std::vector<RTS_UI8> image(64);
    retain::WriteHeader(image.data(), retain::Header{TAG_RETAIN_USED, 40, Guid(5)});
    memset(image.data() + 24, 0x66, 40);
    WriteFile("Img/Img.ret", std::string(image.begin(), image.end()));
    EXPECT_EQ(RetainUpdate(), ERR_OK);  // the restore offset back to 0
    EXPECT_EQ(RetainRestoreFromFile("Img", "Img", nullptr, 0, nullptr, 0), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 40}, {TAG_RETAIN_FREE, 4096 - 64 - 24}}));
    // The next image goes behind it.
    EXPECT_EQ(RetainRestoreFromFile("Img", "Img", nullptr, 0, nullptr, 0), ERR_OK);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 40}, {TAG_RETAIN_USED, 40}, {TAG_RETAIN_FREE, 4096 - 128 - 24}}));
    EXPECT_EQ(RetainRestoreFromFile("Missing", "Missing", nullptr, 0, nullptr, 0), ERR_RETAIN_FILE);
}

}  // namespace

namespace {

// Every writer of retain state with each fault of the file layer: the answer and the log say that
// the write failed, and the files it would have replaced are byte for byte as they were; a
// directory that cannot be synced after the rename leaves the new file in place, said so.
TEST_F(RetainFiles, WritersOfRetainStateKeepTheirFilesWhenTheFileLayerFails) {
    Start();
    const RTS_GUID guid = Guid(5);
    TwoAreas(guid, 16, 24, 0x01, 0x02);
    void* sram = nullptr;
    ASSERT_EQ(RetainAlloc("Sram", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8, 0, &sram), ERR_OK);
    RTS_UI8 fill = 0x10;
    struct Writer {
        const char* what;
        std::vector<std::string> files;  // what a write replaces
        std::function<RTS_RESULT()> write;
        const char* failure;  // the log's words for a failed write
    };
    const std::vector<Writer> writers = {
        {"the retain file of an application", {"App/App.ret", "App/App.ret.bak"},
         [&] {
             memset(a_, ++fill, 16);
             memset(b_, fill, 24);
             EXPECT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
             const RTS_RESULT first = RetainStoreInFile("App", "App", a_, 16, &guid);
             const RTS_RESULT second = RetainStoreInFile("App", "App", b_, 24, &guid);
             return first != ERR_OK ? first : second;
         },
         "Storing retain data of <app>App</app> in "},
        {"an image of the retain memory", {"Image.ret"},
         [&] {
             memset(sram, ++fill, 8);
             std::string path;
             return retain::SaveMemory("Image", &path);
         },
         "Writing "},
    };
    for (const Writer& w : writers) {
        // Twice, so that there is a file and a backup to keep.
        ASSERT_EQ(w.write(), ERR_OK) << w.what;
        ASSERT_EQ(w.write(), ERR_OK) << w.what;
        for (const FileFaultCase& fault : velmora::test::WriteFaults()) {
            SCOPED_TRACE(std::string(w.what) + ": " + fault.what);
            std::vector<std::string> before;
            for (const std::string& f : w.files) before.push_back(ReadFile(f));
            const size_t logged = Logged(w.failure);
            RTS_RESULT result = ERR_OK;
            {
                FileFault failing(fault);
                result = w.write();
                EXPECT_GT(failing.hits(), 0);
            }
            EXPECT_NE(result, ERR_OK);
            for (size_t i = 0; i < w.files.size(); ++i) EXPECT_EQ(ReadFile(w.files[i]), before[i]) << w.files[i];
            EXPECT_FALSE(FileExists(w.files[0] + ".tmp"));
            EXPECT_EQ(Logged(w.failure), logged + 1);
        }
        SCOPED_TRACE(w.what);
        const std::string last = ReadFile(w.files[0]);
        const size_t warned = Logged("written, but its directory could not be synced");
        {
            FileFault failing(velmora::test::DirectorySyncFault());
            EXPECT_EQ(w.write(), ERR_OK);
        }
        EXPECT_NE(ReadFile(w.files[0]), last);
        if (w.files.size() > 1) {
            EXPECT_EQ(ReadFile(w.files[1]), last);
        }
        EXPECT_GT(Logged("written, but its directory could not be synced"), warned);
    }
}

// A start after a run that did not end in order (its mark is still there) says when the store
// was made that the retain data of each application come from; a start after an orderly end says
// nothing.
TEST_F(RetainFiles, AfterAnUncleanEndTheRestoreSaysWhenItsStoreWasMade) {
    const RTS_GUID guid = Guid(6);
    P().initTasks = [&] {
        // The application manager loads its boot project: areas back from the retain file.
        void* a = nullptr;
        void* b = nullptr;
        ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, 16, 0, &a), ERR_OK);
        ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, 0x120, 24, 0, &b), ERR_OK);
        RetainRestore("App", a, 16, &guid, kPlain, 0);
        RetainRestore("App", b, 24, &guid, 0x120, 0);
    };
    Start();
    ASSERT_TRUE(rt_.dir().exists("Retain.running"));
    // The orderly end stores the areas and takes the mark away.
    rt_.Stop();
    ASSERT_EQ(ReadFile("App/App.ret").size(), (24u + 16u) + (24u + 24u));
    EXPECT_FALSE(rt_.dir().exists("Retain.running"));
    Start(config_);
    EXPECT_EQ(Logged("did not end in order"), 0u);
    EXPECT_EQ(Logged("are those of the last store"), 0u);

    // Killed: the mark stays.
    rt_.Stop();
    rt_.dir().write("Retain.running", "");
    Start(config_);
    EXPECT_EQ(Logged("The runtime did not end in order last time (a power cut or a kill)"), 1u);
    const auto told = cmplog::testing::EntriesWith("Retain data of <app>App</app> are those of the last store, ");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(std::regex_search(std::string(cmplog::testing::TextOf(told[0])),
                                  std::regex("last store, \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")))
        << cmplog::testing::TextOf(told[0]);
    // Restores after the start are asked for: nothing more is said.
    void* a = nullptr;
    ASSERT_EQ(Alloc("App", &guid, RETAIN_TYPE_ON_POWERFAIL, kPlain, 16, 0, &a), ERR_OK);
    EXPECT_EQ(RetainRestore("App", a, 16, &guid, kPlain, 0), ERR_OK);
    EXPECT_EQ(Logged("are those of the last store"), 1u);
}

}  // namespace
