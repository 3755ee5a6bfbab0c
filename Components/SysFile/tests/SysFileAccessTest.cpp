/*
 * Checks the file access layer through two interfaces: the SysFile functions that take device
 * names or handles, and the lower-case sysfile functions that application code calls with a
 * parameter struct. A test starts the component with its configuration text, acts through device
 * names, and compares the result code with what really lies on the host, seen through Host, dir,
 * std::filesystem or stat. The step hook, the fault hook, the scratch switch and the umask are
 * state outside the single test, so tests that change them put them back at the end. Failures are
 * checked twice over: by the code returned and by the files left unchanged.
 */
#include "SysFileTestFixture.h"

#include "CmpChecksumItf.h"
#include "CmpLogTestCapture.h"
#include "SmallFileSystem.h"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <atomic>
#include <thread>
#include <vector>

using sysfiletest::Events;
using sysfiletest::SysFileTest;

namespace {

// Writes content in one call and hands back the result of the step that failed: the open if there
// is no handle, otherwise the write. The close's own result is not looked at, so it can't hide a
// failed write.
RTS_RESULT WriteFile(const char* name, const std::string& content, SysFileAccessMode am = AM_WRITE) {
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = SysFileOpen(name, am, &result);
    if (h == RTS_INVALID_HANDLE) return result;
    // Empty content makes no write call; the file is then just opened in the given mode, and the
    // open's result is what comes back.
    if (!content.empty()) SysFileWrite(h, content.data(), content.size(), &result);
    SysFileClose(h);
    return result;
}

// Permission bits of a host file. If stat fails the answer is 07777, which no test here expects,
// so a missing file fails the comparison instead of passing unnoticed.
mode_t ModeOf(const std::string& host) {
    struct stat st {};
    return stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Reads through SysFileOpen, so the name mapping is part of what is checked. One read of at most
// 4096 bytes is made: longer files come back cut. The text "<missing>" stands for a failed open
// and keeps it apart from an empty file.
std::string ReadFile(const char* name) {
    RTS_HANDLE h = SysFileOpen(name, AM_READ, nullptr);
    if (h == RTS_INVALID_HANDLE) return "<missing>";
    char buffer[4096];
    const RTS_SIZE n = SysFileRead(h, buffer, sizeof(buffer), nullptr);
    SysFileClose(h);
    return std::string(buffer, n);
}

}  // namespace

// Tells the modes apart by what they do to an absent and to an existing file: AM_READ and
// AM_APPEND need the file, AM_WRITE and AM_APPEND_PLUS create it.
TEST_F(SysFileTest, OpenModesCreateEmptyAppendAndRequireTheFile) {
    Start("");
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysFileOpen("a.txt", AM_READ, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(SysFileOpen("a.txt", AM_APPEND, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(WriteFile("a.txt", "hello"), ERR_OK);
    EXPECT_EQ(WriteFile("a.txt", " world", AM_APPEND), ERR_OK);
    EXPECT_EQ(ReadFile("a.txt"), "hello world");
    EXPECT_EQ(WriteFile("a.txt", "!", AM_APPEND_PLUS), ERR_OK);
    EXPECT_EQ(WriteFile("b.txt", "new", AM_APPEND_PLUS), ERR_OK);
    EXPECT_EQ(ReadFile("a.txt"), "hello world!");
    EXPECT_EQ(ReadFile("b.txt"), "new");

    // AM_READ_PLUS keeps the content and starts at position 0, so writing one byte replaces the
    // 'h' of "hello world!" and leaves the other eleven characters alone.
    RTS_HANDLE h = SysFileOpen("a.txt", AM_READ_PLUS, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysFileWrite(h, "J", 1, &result), 1u);
    SysFileClose(h);
    EXPECT_EQ(ReadFile("a.txt"), "Jello world!");
    // AM_WRITE_PLUS empties the file first: of twelve characters just the new "x" is left.
    EXPECT_EQ(WriteFile("a.txt", "x", AM_WRITE_PLUS), ERR_OK);
    EXPECT_EQ(ReadFile("a.txt"), "x");

    // The file exists at this point, so the refusal is due to the mode value alone, and its code
    // differs from the one for an absent file.
    EXPECT_EQ(SysFileOpen("a.txt", 6, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    // An empty name counts as an absent file when opening, whereas SysFileRename and
    // SysFileReplace answer it with ERR_PARAMETER.
    EXPECT_EQ(SysFileOpen("", AM_READ, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The file lies where the mapping says: below the program directory.
    EXPECT_TRUE(std::filesystem::exists(Host("a.txt")));
}

// Separates three cases of a missing directory: writing creates the whole chain of folders,
// reading creates none, and below a volatile placeholder even writing creates none and fails.
TEST_F(SysFileTest, WritingBelowAMissingDirectoryCreatesItExceptUnderAVolatilePlaceholder) {
    Start("PlaceholderFilePath=vol, $vol$\nPlaceholderFilePath.Volatile=1");
    EXPECT_EQ(WriteFile("sub/dir/x.txt", "data"), ERR_OK);
    EXPECT_EQ(dir.read("sub/dir/x.txt"), "data");

    // A failed read must not leave an empty "other" folder behind; folders may appear just for a
    // file that is about to be created.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysFileOpen("other/y.txt", AM_READ, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_FALSE(std::filesystem::exists(Host("other")));

    // Looked at before the open as well, so that the same check afterwards speaks about the open
    // and not about something Start had made.
    EXPECT_FALSE(std::filesystem::exists(Host("vol")));
    EXPECT_EQ(SysFileOpen("$vol$/a/x.txt", AM_WRITE, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_FALSE(std::filesystem::exists(Host("vol")));
}

TEST_F(SysFileTest, SystemErrorsMapToTheirResults) {
    Start("");
    std::filesystem::create_directories(Host("adir"));
    dir.write("plain.txt", "x");
    RTS_RESULT result = ERR_OK;
    // "plain.txt/x" uses a file as if it were a folder. The system reports that differently from a
    // missing name, but callers get the same ERR_NO_OBJECT for both.
    const std::pair<const char*, RTS_RESULT> opens[] = {
        {"adir", ERR_FILE_ACCESS_DENIED},     // a directory is no file
        {"plain.txt/x", ERR_NO_OBJECT},       // path not found
        {"missing/x.txt", ERR_NO_OBJECT},
    };
    for (const auto& [name, expected] : opens) {
        EXPECT_EQ(SysFileOpen(name, AM_READ, &result), RTS_INVALID_HANDLE) << name;
        EXPECT_EQ(result, expected) << name;
    }
    // Root passes the permission check whatever the mode bits say, so the open would succeed and
    // the expectation would be wrong for that user.
    if (geteuid() != 0) {
        chmod(Host("plain.txt").c_str(), 0444);
        EXPECT_EQ(SysFileOpen("plain.txt", AM_WRITE, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_FILE_ACCESS_DENIED);
    }
    // A full disk: the device's /dev/full is the host's.
    std::filesystem::create_directories(Host("dev"));
    // Device names map below the program directory, so "/dev/full" would lead to dev/full there.
    // The link carries it on to the host's device, where writes fail for lack of space.
    std::filesystem::create_symlink("/dev/full", Host("dev/full"));
    RTS_HANDLE h = SysFileOpen("/dev/full", AM_APPEND, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The open succeeds and the failure has to come from the write itself, with a count of 0,
    // rather than being put off until a flush or the close.
    EXPECT_EQ(SysFileWrite(h, "abc", 3, &result), 0u);
    EXPECT_EQ(result, ERR_DISK_FULL);
    SysFileClose(h);
}

// The name has 248 + 4 = 252 characters, short enough for the mapping alone; the program directory
// in front pushes it past 255. Open and delete must both refuse it with ERR_BUFFERSIZE.
TEST_F(SysFileTest, OverlongOperatingSystemNamesAreRefusedNotCut) {
    // The directory has to exist and be set before Start, so that the names used below map into
    // it.
    std::filesystem::create_directories(dir.file("programdir"));
    pal::SetProgramDirectoryForTest(dir.file("programdir"));
    Start("");
    // Maps unchanged (fits the mapping) but becomes longer than 255 with the program directory.
    const std::string name = std::string(248, 'n') + ".txt";
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysFileOpen(name.c_str(), AM_WRITE, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    // Deleting by a cut name could hit a different file, so the refusal matters here as much as
    // for creating.
    EXPECT_EQ(SysFileDelete(name.c_str()), ERR_BUFFERSIZE);
    // A name that had been cut and then opened would show up here as a regular file.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("programdir"))) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();  // the configured directories only
    }
}

// Follows one handle on a ten-byte file to its end, back again and into its refusals, checking
// count, status and result together.
TEST_F(SysFileTest, ShortReadsReachTheEndOfTheFile) {
    Start("");
    ASSERT_EQ(WriteFile("ten.bin", "0123456789"), ERR_OK);
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = SysFileOpen("ten.bin", AM_READ, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    char buffer[20];
    EXPECT_EQ(SysFileRead(h, buffer, 4, &result), 4u);
    // SysFileEOF answers in result codes: ERR_FAILED means that there is more to read, as here
    // after 4 of 10 bytes, and ERR_OK means that the end was reached.
    EXPECT_EQ(SysFileEOF(h), ERR_FAILED);
    // Twenty bytes are asked for and six are left. A short count is a success, so callers have to
    // go by the count and not by the result.
    EXPECT_EQ(SysFileRead(h, buffer, sizeof(buffer), &result), 6u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysFileGetStatus(h, &result), FS_EOF);
    EXPECT_EQ(SysFileEOF(h), ERR_OK);
    // Moving back to byte 2 ends the end-of-file state; the status must follow the position and
    // not stay at FS_EOF.
    EXPECT_EQ(SysFileSetPos(h, 2), ERR_OK);
    EXPECT_EQ(SysFileGetStatus(h, &result), FS_OK);
    RTS_SIZE pos = 0;
    EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &result), 10u);
    EXPECT_EQ(SysFileWrite(h, "x", 1, &result), 0u);  // opened for reading
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(SysFileRead(h, nullptr, 1, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysFileClose(h), ERR_OK);
    // The handle value is still in the variable but no longer names an open file, so the second
    // close is refused.
    EXPECT_EQ(SysFileClose(h), ERR_PARAMETER);
    EXPECT_EQ(SysFileClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysFileGetSize("ten.bin", &result), 10u);
    // A size of 0 is also what an empty file would give, so the result is needed to recognise a
    // missing one.
    EXPECT_EQ(SysFileGetSize("none.bin", &result), 0u);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

// Shortening a file must not move the handle's position, even when that position then lies beyond
// the new end.
TEST_F(SysFileTest, TruncateKeepsThePositionAndFlushWorksOnOpenFiles) {
    Start("");
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE h = SysFileOpen("t.bin", AM_WRITE_PLUS, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileWrite(h, "0123456789", 10, &result);
    // Ten bytes are cut to four while the position stays at 10; the size by handle reports 4 at
    // once, before the flush and the close.
    EXPECT_EQ(SysFileTruncate(h, 4), ERR_OK);
    RTS_SIZE pos = 0;
    EXPECT_EQ(SysFileGetPos(h, &pos), ERR_OK);
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(SysFileGetSizeByHandle(h, &result), 4u);
    EXPECT_EQ(SysFileFlush(h), ERR_OK);
    SysFileClose(h);
    EXPECT_EQ(SysFileFlush(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysFileTruncate(RTS_INVALID_HANDLE, 0), ERR_PARAMETER);
}

// A rename onto an existing name is refused with both files intact. The two names are probed by
// opening them, and those opens and closes are announced as events like others.
TEST_F(SysFileTest, RenameNeverReplacesAFileAndAnnouncesItsProbes) {
    Start("");
    ASSERT_EQ(WriteFile("old.txt", "old"), ERR_OK);
    ASSERT_EQ(WriteFile("taken.txt", "taken"), ERR_OK);
    // Drops the events of the two WriteFile calls, so that the counts below belong to the rename
    // alone.
    Events() = {};
    EXPECT_EQ(SysFileRename("old.txt", "taken.txt"), ERR_DUPLICATE);
    // Two opens and two closes: old.txt first, then the target for reading. The second open's
    // success is what shows that the name is taken.
    EXPECT_EQ(Events().opens.size(), 2u);
    EXPECT_EQ(Events().closes.size(), 2u);
    EXPECT_EQ(Events().opens[0].name, "old.txt");
    EXPECT_EQ(Events().opens[1].am, AM_READ);
    EXPECT_EQ(dir.read("old.txt"), "old");
    EXPECT_EQ(dir.read("taken.txt"), "taken");
    EXPECT_EQ(SysFileRename("missing.txt", "new.txt"), ERR_NO_OBJECT);
    EXPECT_EQ(SysFileRename("old.txt", "new.txt"), ERR_OK);
    EXPECT_EQ(dir.read("new.txt"), "old");
    EXPECT_FALSE(dir.exists("old.txt"));
    EXPECT_EQ(SysFileRename("", "x"), ERR_PARAMETER);
}

// Unlike SysFileRename, this puts the new file over an existing target, and the source name is
// gone afterwards. A null or empty name is a parameter error.
TEST_F(SysFileTest, ReplacePutsANewFileInPlaceOfAnExistingOne) {
    Start("");
    ASSERT_EQ(WriteFile("data.txt", "old content"), ERR_OK);
    ASSERT_EQ(WriteFile("data.txt.tmp", "new"), ERR_OK);
    EXPECT_EQ(SysFileReplace("data.txt.tmp", "data.txt"), ERR_OK);
    EXPECT_EQ(dir.read("data.txt"), "new");
    EXPECT_FALSE(dir.exists("data.txt.tmp"));
    // Also where nothing stood before; a missing new file changes nothing.
    ASSERT_EQ(WriteFile("first.tmp", "first"), ERR_OK);
    EXPECT_EQ(SysFileReplace("first.tmp", "first.txt"), ERR_OK);
    EXPECT_EQ(dir.read("first.txt"), "first");
    EXPECT_EQ(SysFileReplace("missing.tmp", "data.txt"), ERR_NO_OBJECT);
    EXPECT_EQ(dir.read("data.txt"), "new");
    EXPECT_EQ(SysFileReplace("", "data.txt"), ERR_PARAMETER);
    EXPECT_EQ(SysFileReplace("first.txt", nullptr), ERR_PARAMETER);
}

// Goes through a replacement in separate steps: open it for conf.ini, write, flush, commit under a
// side name, then rename over the target. The loop runs the same steps with an unnamed and with a
// named scratch file, which must differ in nothing but the visible ".part" name.
TEST_F(SysFileTest, ReplacementsShowOnlyWhenCompleteAndKeepTheRightsOfTheFileTheyReplace) {
    Start("");
    for (bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "named scratch" : "unnamed");
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        ASSERT_EQ(WriteFile("conf.ini", "old"), ERR_OK);
        // 0640 is narrower than the 0644 a new file gets in the umask test below, so finding it on
        // the replacement shows that it was taken over from conf.ini.
        ASSERT_EQ(chmod(Host("conf.ini").c_str(), 0640), 0);
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = SysFileOpenReplacement_("conf.ini", &result);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        EXPECT_EQ(SysFileWrite(h, "new", 3, &result), 3u);
        EXPECT_EQ(SysFileFlush(h), ERR_OK);
        // Nothing but the scratch file (where one is used) shows while it is written.
        std::vector<std::string> names;
        // Lists the host directory while the replacement is still open; "conf.ini.part" may be
        // there in the second round and not in the first.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        const bool scratchShows = std::find(names.begin(), names.end(), "conf.ini.part") != names.end();
        EXPECT_EQ(scratchShows, scratch);
        // The commit takes a name of its own, which need not be the one the replacement was opened
        // for. Here the old conf.ini stays in place next to the finished conf.in_.
        EXPECT_EQ(SysFileCommitReplacement_(h, "conf.in_"), ERR_OK);
        EXPECT_EQ(SysFileCommitReplacement_(h, "conf.in_"), ERR_PARAMETER) << "gone after the commit";
        EXPECT_EQ(dir.read("conf.in_"), "new");
        EXPECT_EQ(dir.read("conf.ini"), "old");
        struct stat st {};
        ASSERT_EQ(stat(Host("conf.in_").c_str(), &st), 0);
        // No conf.in_ existed before, so these rights can come just from conf.ini, the name given
        // at the open.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The rename that replaces; the plain rename never does.
        EXPECT_EQ(SysFileRename_("conf.in_", "conf.ini"), ERR_FAILED);
        EXPECT_EQ(SysFileRenameReplace_("conf.in_", "conf.ini"), ERR_OK);
        // Takes the name of a file, not of its directory. On POSIX systems a rename is sure to
        // outlast a power loss only after the directory holding the name has been synced.
        EXPECT_EQ(SysFileSyncDirectory_("conf.ini"), ERR_OK);
        EXPECT_EQ(dir.read("conf.ini"), "new");
        EXPECT_FALSE(dir.exists("conf.in_"));
        EXPECT_EQ(SysFileRenameReplace_("conf.in_", "conf.ini"), ERR_NO_OBJECT);

        // A replacement given up leaves nothing behind.
        h = SysFileOpenReplacement_("conf.ini", &result);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        // Ends the handle without a commit: the scratch name must be gone and conf.ini must still
        // have the content of the rename above.
        EXPECT_EQ(SysFileDiscardReplacement_(h), ERR_OK);
        EXPECT_FALSE(dir.exists("conf.ini.part"));
        EXPECT_EQ(dir.read("conf.ini"), "new");
    }
    // The switch outlives the loop, so later tests would otherwise run with the named scratch
    // file.
    SysFileUseNamedScratchForTest(0);
    // A handle from the ordinary SysFileOpen is no replacement, even though it is valid and open
    // for writing. The refused commit leaves it open, so it is closed here.
    RTS_HANDLE plain = SysFileOpen("plain.txt", AM_WRITE, nullptr);
    EXPECT_EQ(SysFileCommitReplacement_(plain, "other.txt"), ERR_PARAMETER) << "only replacements";
    SysFileClose(plain);
}

// A replacement keeps who may read the file it replaces, but never that group or others may
// write it: a file made group-writable before is the runtime's own again after its next rewrite.
TEST_F(SysFileTest, AReplacementIsNeverWritableByGroupOrOthers) {
    Start("");
    // Pairs of the mode before and the mode expected after. The write bits of group and others are
    // cleared and the rest is kept: 0664 becomes 0644, 0622 becomes 0600, and 0775 keeps its
    // execute bits as 0755.
    const std::pair<mode_t, mode_t> modes[] = {{0600, 0600}, {0640, 0640}, {0660, 0640}, {0664, 0644},
                                               {0666, 0644}, {0622, 0600}, {0775, 0755}};
    for (bool scratch : {false, true}) {
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        for (const auto& [before, after] : modes) {
            // The mode appears in decimal in a failure message: 0640 reads as 416.
            SCOPED_TRACE(std::string(scratch ? "named scratch, " : "unnamed, ") + std::to_string(before));
            ASSERT_EQ(WriteFile("users.csv", "old"), ERR_OK);
            ASSERT_EQ(chmod(Host("users.csv").c_str(), before), 0);
            RTS_RESULT result = ERR_FAILED;
            RTS_HANDLE h = SysFileOpenReplacement_("users.csv", &result);
            ASSERT_NE(h, RTS_INVALID_HANDLE);
            EXPECT_EQ(SysFileWrite(h, "new", 3, &result), 3u);
            // Commits straight onto the name it was opened for, so one call both finishes the new
            // file and replaces the old one.
            ASSERT_EQ(SysFileCommitReplacement_(h, "users.csv"), ERR_OK);
            struct stat st {};
            ASSERT_EQ(stat(Host("users.csv").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, after);
            EXPECT_EQ(dir.read("users.csv"), "new");
        }
    }
    SysFileUseNamedScratchForTest(0);
}

// Under a umask that lets everyone write, what the file layer makes is still written by its own
// user only: a new file and the folders above it, a copy, and the replacement of a file that
// others could write.
TEST_F(SysFileTest, WhateverTheUmaskNothingItMakesIsWritableByOthers) {
    Start("");
    // The umask belongs to the whole process. The destructor puts it back on each way out of the
    // test, including the early return of a failed ASSERT.
    struct OpenUmask {
        const mode_t previous = umask(0);
        ~OpenUmask() { umask(previous); }
    } open;
    ASSERT_EQ(WriteFile("made/deeper/new.txt", "new"), ERR_OK);
    // The destination comes first and the source second. The place for the copied size may be
    // null.
    ASSERT_EQ(SysFileCopy("made/copy.txt", "made/deeper/new.txt", nullptr), ERR_OK);
    for (bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "named scratch" : "unnamed");
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        ASSERT_EQ(WriteFile("open.txt", "old"), ERR_OK);
        ASSERT_EQ(chmod(Host("open.txt").c_str(), 0666), 0);
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = SysFileOpenReplacement_("open.txt", &result);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        EXPECT_EQ(SysFileWrite(h, "new", 3, &result), 3u);
        ASSERT_EQ(SysFileCommitReplacement_(h, "open.txt"), ERR_OK);
        EXPECT_EQ(ModeOf(Host("open.txt")), 0644u) << "readable as before, written by its own user only";
    }
    SysFileUseNamedScratchForTest(0);
    // With a umask of 0 nothing is masked out, so 0755 for folders and 0644 for files must come
    // from the modes the layer itself asks for.
    for (const char* name : {"made", "made/deeper"}) EXPECT_EQ(ModeOf(Host(name)), 0755u) << name;
    for (const char* name : {"made/deeper/new.txt", "made/copy.txt"}) EXPECT_EQ(ModeOf(Host(name)), 0644u) << name;
}

// Filled by RecordStep. The hook is a plain function without a context argument, so its record has
// to live outside the test.
std::vector<std::string> g_steps;
// Turns one step into a line of text: the step number, the file, ">" and a second file if there is
// one, then the value unless it is 0. A write of 3 bytes to a.txt gives "2 a.txt 3". Folders are
// dropped so that the expected lines don't depend on where the test directory lies.
void RecordStep(RTS_UI32 ulStep, const char* pszHostPath, const char* pszHostPath2, RTS_UI32 ulValue) {
    auto base = [](const char* path) {
        const std::string p(path);
        // For a path without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the
        // whole name is kept.
        return p.empty() ? p : p.substr(p.find_last_of('/') + 1);
    };
    std::string step = std::to_string(ulStep) + " " + base(pszHostPath);
    if (pszHostPath2[0] != '\0') step += ">" + base(pszHostPath2);
    if (ulValue != 0) step += " " + std::to_string(ulValue);
    g_steps.push_back(step);
}

// Runs through one file's life and compares the complete list of steps in order, so a step too
// many fails just like a missing one.
TEST_F(SysFileTest, TheStepHookSeesEveryChangeBeforeItHappens) {
    Start("");
    ASSERT_EQ(WriteFile("read.txt", "x"), ERR_OK);
    // read.txt was written before the hook is set, and the list is emptied, so the steps of
    // preparing are not part of the comparison.
    g_steps.clear();
    SysFileSetStepHookForTest(&RecordStep);
    RTS_HANDLE h = SysFileOpen("a.txt", AM_WRITE, nullptr);
    SysFileWrite(h, "abc", 3, nullptr);
    SysFileFlush(h);
    SysFileClose(h);
    h = SysFileOpen("read.txt", AM_READ, nullptr);  // reading changes nothing
    SysFileClose(h);
    SysFileReplace("a.txt", "b.txt");
    SysFileRename("b.txt", "c.txt");
    SysFileCopy("d.txt", "c.txt", nullptr);
    SysFileDelete("c.txt");
    // With the hook gone the last delete is not recorded, which is why the expected list ends with
    // c.txt.
    SysFileSetStepHookForTest(nullptr);
    SysFileDelete("d.txt");
    // The write carries its byte count, 3, and the copy names its destination before its source.
    // Opening and closing read.txt leaves no line, and neither do the probing opens of the rename:
    // they change nothing.
    EXPECT_EQ(g_steps, (std::vector<std::string>{"1 a.txt 1", "2 a.txt 3", "3 a.txt", "4 a.txt", "7 a.txt>b.txt",
                                                 "9 b.txt", "7 b.txt>c.txt", "8 d.txt>c.txt", "6 c.txt"}));
}

// The fault hook fails one kind of step on one name; every other step is done.
RTS_UI32 g_faultStep = 0;
// Compared with the end of the host path, so a test can give the bare file name.
std::string g_faultName;
RTS_RESULT g_faultResult = ERR_OK;
// Decides for each step whether it fails: the step number must match and the host path must end in
// g_faultName. "old.txt" thus matches ".../old.txt" but not ".../old.txt.part". ERR_OK lets the
// step go ahead.
RTS_RESULT FailOneStep(RTS_UI32 ulStep, const char* pszHostPath) {
    const std::string path(pszHostPath);
    // The length is compared first because the sizes are unsigned: for a shorter path the
    // subtraction below would wrap to a huge offset.
    const bool named = path.size() >= g_faultName.size() &&
                       path.compare(path.size() - g_faultName.size(), g_faultName.size(), g_faultName) == 0;
    return ulStep == g_faultStep && named ? g_faultResult : ERR_OK;
}

// For each kind of step, the injected result must reach the caller unchanged and old.txt must keep
// its content, with no scratch or renamed file left over. Everything runs once for each style of
// scratch file.
TEST_F(SysFileTest, TheFaultHookFailsEachStepWithoutDoingIt) {
    Start("");
    // One row: the step and file to fail, the result to inject, and the action, whose return value
    // must equal that result.
    struct Case {
        const char* what;
        RTS_UI32 step;
        const char* name;  // the file the hook fails
        RTS_RESULT fault;
        std::function<RTS_RESULT()> act;
    };
    // For rename, replace and copy the name to fail is the destination: moving old.txt to
    // moved.txt is failed on "moved.txt". The replacement rows likewise use the name of the file
    // being replaced, not that of the scratch file.
    const std::vector<Case> cases = {
        {"open for writing", SYSFILE_STEP_OPEN, "old.txt", ERR_DISK_FULL, [] { return WriteFile("old.txt", "new"); }},
        {"write", SYSFILE_STEP_WRITE, "old.txt", ERR_DISK_FULL, [] { return WriteFile("old.txt", "new", AM_APPEND); }},
        {"read", SYSFILE_STEP_READ, "old.txt", ERR_FAILED,
         [] {
             RTS_RESULT result = ERR_OK;
             RTS_HANDLE h = SysFileOpen("old.txt", AM_READ, &result);
             char buffer[8];
             EXPECT_EQ(SysFileRead(h, buffer, sizeof(buffer), &result), 0u);
             SysFileClose(h);
             return result;
         }},
        {"truncate", SYSFILE_STEP_TRUNCATE, "old.txt", ERR_FAILED,
         [] {
             // AM_READ_PLUS opens without emptying the file, so "old" can be lost only if the
             // truncation is carried out despite the fault.
             RTS_HANDLE h = SysFileOpen("old.txt", AM_READ_PLUS, nullptr);
             const RTS_RESULT result = SysFileTruncate(h, 0);
             SysFileClose(h);
             return result;
         }},
        {"delete", SYSFILE_STEP_DELETE, "old.txt", ERR_FAILED, [] { return SysFileDelete("old.txt"); }},
        {"rename", SYSFILE_STEP_RENAME, "moved.txt", ERR_FAILED, [] { return SysFileRename("old.txt", "moved.txt"); }},
        {"replace", SYSFILE_STEP_RENAME, "old.txt", ERR_FAILED,
         [] {
             // Runs with the fault hook already set. It goes through because the hook is waiting
             // for a rename onto old.txt, not for an open or a write of new.tmp.
             EXPECT_EQ(WriteFile("new.tmp", "new"), ERR_OK);
             const RTS_RESULT result = SysFileReplace("new.tmp", "old.txt");
             // The failed replace leaves its source in place, so it is removed here to give the
             // next round a clean start.
             SysFileDelete("new.tmp");
             return result;
         }},
        {"copy", SYSFILE_STEP_COPY, "old.txt", ERR_FAILED,
         [] {
             EXPECT_EQ(WriteFile("src.txt", "new"), ERR_OK);
             const RTS_RESULT result = SysFileCopy("old.txt", "src.txt", nullptr);
             SysFileDelete("src.txt");
             return result;
         }},
        {"replacement opened", SYSFILE_STEP_OPEN, "old.txt", ERR_DISK_FULL,
         [] {
             // Starts as ERR_OK, so the fault's code can only have been put there by the refused
             // open.
             RTS_RESULT result = ERR_OK;
             EXPECT_EQ(SysFileOpenReplacement_("old.txt", &result), RTS_INVALID_HANDLE);
             return result;
         }},
        {"replacement committed", SYSFILE_STEP_RENAME, "old.txt", ERR_FAILED,
         [] {
             RTS_RESULT result = ERR_OK;
             RTS_HANDLE h = SysFileOpenReplacement_("old.txt", &result);
             SysFileWrite(h, "new", 3, &result);
             // The handle is not discarded after the failed commit, yet no old.txt.part may be
             // left; clearing up is therefore part of a commit that fails.
             return SysFileCommitReplacement_(h, "old.txt");
         }},
        {"flush", SYSFILE_STEP_FLUSH, "old.txt", ERR_DISK_FULL,
         [] {
             RTS_HANDLE h = SysFileOpen("old.txt", AM_READ_PLUS, nullptr);
             const RTS_RESULT result = SysFileFlush(h);
             SysFileClose(h);
             return result;
         }},
        {"directory sync", SYSFILE_STEP_SYNC_DIRECTORY, "old.txt", ERR_FAILED,
         [] { return SysFileSyncDirectory_("old.txt"); }},
    };
    for (bool scratch : {false, true}) {
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (scratch ? ", named scratch" : ""));
            // Written anew while no hook is set, so each case begins with the same "old", whatever
            // the one before did.
            ASSERT_EQ(WriteFile("old.txt", "old"), ERR_OK);
            g_faultStep = c.step;
            g_faultName = c.name;
            g_faultResult = c.fault;
            SysFileSetFaultHookForTest(&FailOneStep);
            const RTS_RESULT result = c.act();
            // Taken off before the checks and before the next round's WriteFile, which would
            // otherwise run into the fault of this case.
            SysFileSetFaultHookForTest(nullptr);
            EXPECT_EQ(result, c.fault);
            EXPECT_EQ(dir.read("old.txt"), "old");
            EXPECT_FALSE(dir.exists("moved.txt"));
            EXPECT_FALSE(dir.exists("old.txt.part"));
        }
    }
    SysFileUseNamedScratchForTest(0);
}

// The source has 7 characters and the destination 20, so a copy that wrote over the old bytes
// without shortening the file would leave a tail.
TEST_F(SysFileTest, CopyOverwritesButNeverCopiesAFileOntoItself) {
    Start("");
    ASSERT_EQ(WriteFile("src.txt", "source!"), ERR_OK);
    ASSERT_EQ(WriteFile("dst.txt", "a longer destination"), ERR_OK);
    RTS_SIZE copied = 0;
    EXPECT_EQ(SysFileCopy("dst.txt", "src.txt", &copied), ERR_OK);
    EXPECT_EQ(copied, 7u);
    EXPECT_EQ(dir.read("dst.txt"), "source!");
    // Another spelling of the same file. Comparing the names as text would not notice it, and
    // opening the destination for writing could empty the source.
    EXPECT_EQ(SysFileCopy("src.txt", "./src.txt", &copied), ERR_FAILED);
    EXPECT_EQ(dir.read("src.txt"), "source!");
    // A missing source gives the general ERR_FAILED here, not the ERR_NO_OBJECT that an open would
    // report.
    EXPECT_EQ(SysFileCopy("x.txt", "missing.txt", &copied), ERR_FAILED);
}

// A copy onto a file that the disk cannot finish leaves that file as it was (the callers keep
// damaged files aside and put symbol files and client files in place with it) and fails;
// nothing of the copy is left behind.
TEST_F(SysFileTest, ACopyTheDiskCannotFinishLeavesTheFileItWasToReplace) {
    Start("");
    velmora::test::SmallFileSystem disk(Host("disk"), 1u << 20);
    // Where the small file system can't be mounted, the test is skipped with the reason instead of
    // failing.
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    ASSERT_EQ(WriteFile("disk/dst.txt", "the file before"), ERR_OK);
    // 262144 bytes, kept outside the small disk so that the source itself can be written and read
    // in full.
    ASSERT_EQ(WriteFile("src.txt", std::string(256 * 1024, 'x')), ERR_OK);
    // Comes after dst.txt was written, since that needs room too. From here on the copy can't find
    // space on the disk.
    ASSERT_GT(disk.Fill(), 0u) << disk.Error();
    for (bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "named scratch" : "unnamed");
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        RTS_SIZE copied = 0;
        // Any error will do; what counts is the state of the files afterwards.
        EXPECT_NE(SysFileCopy("disk/dst.txt", "src.txt", &copied), ERR_OK);
        const std::string after = dir.read("disk/dst.txt");
        // Compares inside EXPECT_TRUE and prints the size, so a failure doesn't put up to 256 KB
        // of text in the log.
        EXPECT_TRUE(after == "the file before") << after.size() << " bytes";
        EXPECT_FALSE(dir.exists("disk/dst.txt.part"));
        // The same without a file to replace: the name must not appear at all, not even with part
        // of the content.
        EXPECT_NE(SysFileCopy("disk/new.txt", "src.txt", &copied), ERR_OK);
        EXPECT_FALSE(dir.exists("disk/new.txt"));
        EXPECT_FALSE(dir.exists("disk/new.txt.part"));
    }
    disk.MakeRoom();
    // With room, the copy takes the name; a file of the scratch name (a client's) stays.
    ASSERT_EQ(WriteFile("disk/dst.txt.part", "a client's file"), ERR_OK);
    for (bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "named scratch" : "unnamed");
        SysFileUseNamedScratchForTest(scratch ? 1 : 0);
        // The content changes between the rounds, 5 bytes and then 6, so the second copy can't
        // pass on what the first one left.
        ASSERT_EQ(WriteFile("src.txt", scratch ? "second" : "first"), ERR_OK);
        RTS_SIZE copied = 0;
        EXPECT_EQ(SysFileCopy("disk/dst.txt", "src.txt", &copied), ERR_OK);
        EXPECT_EQ(copied, scratch ? 6u : 5u);
        EXPECT_EQ(dir.read("disk/dst.txt"), scratch ? "second" : "first");
        // The name the scratch file would take is occupied. That file must be neither overwritten
        // nor cleared away, and no scratch file under the other name checked below may stay.
        EXPECT_EQ(dir.read("disk/dst.txt.part"), "a client's file");
        EXPECT_FALSE(dir.exists("disk/dst.txt.1.part"));
    }
    SysFileUseNamedScratchForTest(0);
}

TEST_F(SysFileTest, DeleteAndDeleteByHandle) {
    Start("");
    ASSERT_EQ(WriteFile("d.txt", "x"), ERR_OK);
    EXPECT_EQ(SysFileDelete("d.txt"), ERR_OK);
    EXPECT_FALSE(dir.exists("d.txt"));
    // Deleting a file that is already gone gives ERR_FAILED, not ERR_NO_OBJECT.
    EXPECT_EQ(SysFileDelete("d.txt"), ERR_FAILED);
    RTS_HANDLE h = SysFileOpen("e.txt", AM_WRITE, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // Works on a file that is still open and ends the handle as well, so using the handle a second
    // time is a parameter error.
    EXPECT_EQ(SysFileDeleteByHandle(h), ERR_OK);
    EXPECT_FALSE(dir.exists("e.txt"));
    EXPECT_EQ(SysFileDeleteByHandle(h), ERR_PARAMETER);
}

TEST_F(SysFileTest, FileTimesAreLocalSecondsSince1970) {
    Start("");
    ASSERT_EQ(WriteFile("t.txt", "x"), ERR_OK);
    SysFileTime times{};
    EXPECT_EQ(SysFileGetTime("t.txt", &times), ERR_OK);
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // tm_gmtoff is the local offset from UTC in seconds, daylight saving included. One hour east
    // of UTC adds 3600, the same shift the file times are expected to have.
    const int64_t localNow = static_cast<int64_t>(now) + local.tm_gmtoff;
    // The file was written a moment before the clock was read; 60 seconds leave room for a slow
    // machine but not for a wrong time zone.
    EXPECT_NEAR(static_cast<double>(times.ulLastModification), static_cast<double>(localNow), 60.0);
    EXPECT_LE(times.ulCreation, times.ulLastModification + 1);
    // A missing file is a parameter error here, just like a null result pointer.
    EXPECT_EQ(SysFileGetTime("none.txt", &times), ERR_PARAMETER);
    EXPECT_EQ(SysFileGetTime("t.txt", nullptr), ERR_PARAMETER);
}

TEST_F(SysFileTest, ChecksumsFollowTheirBlockRules) {
    Start("");
    std::string data(1000, '\0');
    // The product is cut to one byte, so the pattern runs through all values: i = 37 gives 259,
    // stored as 3. The very first byte is 0, so code that took the data for text would stop at
    // once.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(WriteFile("data.bin", data), ERR_OK);
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());

    RTS_UI32 crc = 0;
    // A size of 0 stands for the whole file, here 1000 bytes; 300 limits the checksum to the first
    // 300. Both must equal zlib's crc32 over the same bytes.
    EXPECT_EQ(SysFileGenerateCRC3("data.bin", 0, &crc, 0), ERR_OK);
    EXPECT_EQ(crc, static_cast<RTS_UI32>(crc32(0, bytes, 1000)));
    EXPECT_EQ(SysFileGenerateCRC3("data.bin", 300, &crc, 0), ERR_OK);
    EXPECT_EQ(crc, static_cast<RTS_UI32>(crc32(0, bytes, 300)));

    // The chained form: 256-byte blocks, then the remainder, each through CRC32Update.
    RTS_UI32 chained = CRC32Init();
    // Three blocks cover 3 * 256 = 768 bytes, which leaves 1000 - 768 = 232 for the last call.
    for (int i = 0; i < 3; ++i) chained = CRC32Update(chained, data.data() + i * 256, 256);
    chained = CRC32Update(chained, data.data() + 768, 232);
    EXPECT_EQ(SysFileGenerateCRC("data.bin", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, CRC32Finish(chained));
    EXPECT_EQ(SysFileGenerateCRC("none.bin", 0, &crc), ERR_PARAMETER);
    // The file exists and the pointer is valid, so the answer is about the function and not about
    // its arguments.
    EXPECT_EQ(SysFileGenerateCRC2_("data.bin", 0, &crc), ERR_NOT_IMPLEMENTED);
}

TEST_F(SysFileTest, InvisibleNamesBeginWithASingleDot) {
    // 0 means invisible and 1 visible. The last part of the path decides: "dir/.hidden" is
    // invisible, while "dir/" has an empty last part. Two leading dots, as in "..x", don't count
    // as hidden. Null has its own answer, 2.
    const std::pair<const char*, RTS_RESULT> cases[] = {
        {".hidden", 0}, {"dir/.hidden", 0}, {".", 1}, {"..", 1}, {"..x", 1}, {"a.txt", 1}, {"dir/", 1},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(SysFileIsInvisible(name), expected) << name;
    EXPECT_EQ(SysFileIsInvisible(nullptr), 2);
}

// One open and one close give exactly one event each, both with the same handle. The open event
// carries the name with its placeholder resolved.
TEST_F(SysFileTest, OpenAndCloseAreAnnounced) {
    Start("PlcLogicPrefix=1");
    RTS_HANDLE h = SysFileOpen("$PlcLogic$/e.txt", AM_WRITE, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileClose(h);
    ASSERT_EQ(Events().opens.size(), 1u);
    EXPECT_EQ(Events().opens[0].hFile, h);
    EXPECT_EQ(Events().opens[0].name, "PlcLogic/e.txt");
    EXPECT_EQ(Events().opens[0].am, AM_WRITE);
    ASSERT_EQ(Events().closes.size(), 1u);
    EXPECT_EQ(Events().closes[0], h);
    char name[300];
    RTS_RESULT result = ERR_OK;
    h = SysFileOpen("$PlcLogic$/e.txt", AM_READ, &result);
    // Copied while the file is open, so the comparison after the close doesn't depend on the
    // pointer SysFileGetName returned. This name has a leading slash, unlike the one in the event.
    snprintf(name, sizeof(name), "%s", SysFileGetName(h, &result));
    SysFileClose(h);
    EXPECT_STREQ(name, "/PlcLogic/e.txt");
}

// The blacklist applies to the functions called by applications. The runtime's own SysFileOpen
// still reaches the file, which is how the secret content is written below after the name was
// blacklisted.
TEST_F(SysFileTest, IecFunctionsRefuseBlacklistedNames) {
    Start("PlcLogicPrefix=1");
    ASSERT_EQ(SysFileAddToBlacklist(".UserMgmtDB.csv"), ERR_OK);
    ASSERT_EQ(WriteFile("$PlcLogic$/.UserMgmtDB.csv", "secret"), ERR_OK);
    ASSERT_EQ(WriteFile("$PlcLogic$/ok.txt", "ok"), ERR_OK);
    RTS_RESULT result = ERR_OK;

    // The name carries no placeholder; the files of this test lie in PlcLogic because names given
    // to these functions are mapped there.
    sysfileopen_struct open{".UserMgmtDB.csv", AM_READ, &result, nullptr};
    sysfileopen(&open);
    EXPECT_EQ(open.SysFileOpen, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);

    RTS_SIZE copied = 0;
    // A copy has two names, and a blacklisted one is refused on either side: as the source it
    // would give the content away, as the destination it would overwrite it.
    sysfilecopy_struct copy{"stolen.csv", ".UserMgmtDB.csv", &copied, ERR_OK};
    sysfilecopy(&copy);
    EXPECT_EQ(copy.SysFileCopy, ERR_OPERATION_DENIED);
    sysfilecopy_struct overwrite{".UserMgmtDB.csv", "ok.txt", &copied, ERR_OK};
    sysfilecopy(&overwrite);
    EXPECT_EQ(overwrite.SysFileCopy, ERR_OPERATION_DENIED);
    EXPECT_FALSE(dir.exists("PlcLogic/stolen.csv"));
    EXPECT_EQ(dir.read("PlcLogic/.UserMgmtDB.csv"), "secret");

    sysfiledelete_struct del{".UserMgmtDB.csv", ERR_OK};
    sysfiledelete(&del);
    EXPECT_EQ(del.SysFileDelete, ERR_OPERATION_DENIED);
    // Preset to 99, so a size of 0 afterwards shows that the call itself filled it in.
    sysfilegetsize_struct size{".UserMgmtDB.csv", &result, 99};
    sysfilegetsize(&size);
    EXPECT_EQ(size.SysFileGetSize, 0u);
    EXPECT_EQ(result, ERR_OPERATION_DENIED);

    // Path queries do not consult the blacklist; names go through the IEC path list.
    char path[100];
    sysfilegetpath_struct getPath{".UserMgmtDB.csv", path, sizeof(path), ERR_FAILED};
    sysfilegetpath(&getPath);
    EXPECT_EQ(getPath.SysFileGetPath, ERR_OK);
    EXPECT_STREQ(path, "PlcLogic/");

    sysfileopen_struct okOpen{"ok.txt", AM_READ, &result, nullptr};
    sysfileopen(&okOpen);
    ASSERT_NE(okOpen.SysFileOpen, RTS_INVALID_HANDLE);
    RTS_SIZE pos = 0;
    sysfilegetpos_struct getPos{okOpen.SysFileOpen, &pos, ERR_FAILED};
    sysfilegetpos(&getPos);
    EXPECT_EQ(getPos.SysFileGetPos, ERR_OK);
    sysfileclose_struct close{okOpen.SysFileOpen, ERR_FAILED};
    sysfileclose(&close);
    EXPECT_EQ(close.SysFileClose, ERR_OK);
    // Uses the same struct again with a bad handle. The position, valid after the first call, must
    // be set to the highest value and not keep its old one.
    getPos.hFile = RTS_INVALID_HANDLE;
    sysfilegetpos(&getPos);
    EXPECT_EQ(getPos.SysFileGetPos, ERR_PARAMETER);
    EXPECT_EQ(pos, static_cast<RTS_SIZE>(-1));

    // An empty name is reported as an absent file, not as a denied one.
    sysfileopen_struct empty{"", AM_READ, &result, nullptr};
    sysfileopen(&empty);
    EXPECT_EQ(empty.SysFileOpen, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

// Two threads close the same 64 handles, 128 attempts in all, and exactly 64 may succeed. More
// would mean that one file was closed twice, fewer that a handle was refused to both.
TEST_F(SysFileTest, TwoClosesOfOneHandleNeverBothSucceed) {
    Start("");
    constexpr int kFiles = 64;
    std::vector<RTS_HANDLE> handles;
    for (int i = 0; i < kFiles; ++i) {
        handles.push_back(SysFileOpen(("c" + std::to_string(i) + ".txt").c_str(), AM_WRITE, nullptr));
        ASSERT_NE(handles.back(), RTS_INVALID_HANDLE);
    }
    // Both threads count their successes here, so the increment has to be atomic.
    std::atomic<int> closed{0};
    auto closeAll = [&] {
        for (RTS_HANDLE h : handles) {
            if (SysFileClose_(h) == ERR_OK) ++closed;
        }
    };
    std::thread a(closeAll), b(closeAll);
    a.join();
    b.join();
    EXPECT_EQ(closed.load(), kFiles);
}

// Application code keeps file handles in variables: one it closed before, one it never got from
// sysfileopen (a file the runtime opened for itself, or a made-up value), or zero. Every IEC file
// function refuses them with ERR_PARAMETER and logs each once; none reaches a file record.
TEST_F(SysFileTest, IecFileFunctionsRefuseClosedForeignAndZeroHandles) {
    Start("");
    cmplog::testing::EntryCapture log;
    ASSERT_EQ(WriteFile("own.txt", "runtime"), ERR_OK);
    ASSERT_EQ(WriteFile("app.txt", "application"), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    sysfileopen_struct open{"app.txt", AM_READ, &result, nullptr};
    sysfileopen(&open);
    ASSERT_EQ(result, ERR_OK);
    const RTS_HANDLE closed = open.SysFileOpen;
    sysfileclose_struct close{closed, ERR_FAILED};
    sysfileclose(&close);
    ASSERT_EQ(close.SysFileClose, ERR_OK);
    // Opened for reading and writing, so that a write or truncate slipping through would really
    // change the file and be noticed at the end.
    const RTS_HANDLE own = SysFileOpen("own.txt", AM_READ_PLUS, nullptr);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    // Real, aligned and zeroed memory: code that took the address for a file record could read it
    // without crashing, so the refusal has to come from a check of the handle.
    alignas(16) static RTS_UI8 lookalike[4096] = {};

    RTS_UI8 buffer[16] = {};
    static const RTS_UI8 kByte[1] = {'x'};
    RTS_SIZE position = 0;
    // Functions that return a count report failure as 0 plus a result. Any other count becomes
    // ERR_OK, which fails the expectation; the preset 77 thus exposes a call that leaves its
    // struct untouched.
    auto counted = [&result](RTS_SIZE value) { return value == 0 ? result : ERR_OK; };
    using Call = std::function<RTS_RESULT(RTS_HANDLE)>;
    // Each entry fills one parameter struct and reduces the outcome to a result code, so that the
    // loop below can treat all functions alike.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"close", [](RTS_HANDLE h) { sysfileclose_struct p{h, ERR_OK}; sysfileclose(&p); return p.SysFileClose; }},
        {"read", [&](RTS_HANDLE h) { sysfileread_struct p{h, buffer, sizeof(buffer), &result, 77}; sysfileread(&p); return counted(p.SysFileRead); }},
        {"write", [&](RTS_HANDLE h) { sysfilewrite_struct p{h, kByte, 1, &result, 77}; sysfilewrite(&p); return counted(p.SysFileWrite); }},
        {"truncate", [](RTS_HANDLE h) { sysfiletruncate_struct p{h, 0, ERR_OK}; sysfiletruncate(&p); return p.SysFileTruncate; }},
        {"getstatus", [](RTS_HANDLE h) {
             // This form has no result parameter, so FS_NO_FILE is its sign of refusal and is
             // translated to ERR_PARAMETER; the preset FS_OK would count as a failure.
             sysfilegetstatus_struct p{h, FS_OK};
             sysfilegetstatus(&p);
             return p.SysFileGetStatus == FS_NO_FILE ? ERR_PARAMETER : ERR_OK;
         }},
        {"getstatus2", [&](RTS_HANDLE h) {
             sysfilegetstatus2_struct p{h, &result, FS_OK};
             sysfilegetstatus2(&p);
             return p.SysFileGetStatus2 == FS_NO_FILE ? result : ERR_OK;
         }},
        {"getname", [](RTS_HANDLE h) {
             sysfilegetname_struct p{h, nullptr};
             sysfilegetname(&p);
             return p.SysFileGetName == nullptr ? ERR_PARAMETER : ERR_OK;
         }},
        {"getname2", [&](RTS_HANDLE h) {
             sysfilegetname2_struct p{h, &result, nullptr};
             sysfilegetname2(&p);
             return p.SysFileGetName2 == nullptr ? result : ERR_OK;
         }},
        {"setpos", [](RTS_HANDLE h) { sysfilesetpos_struct p{h, 1, ERR_OK}; sysfilesetpos(&p); return p.SysFileSetPos; }},
        {"getpos", [&](RTS_HANDLE h) { sysfilegetpos_struct p{h, &position, ERR_OK}; sysfilegetpos(&p); return p.SysFileGetPos; }},
        {"getsizebyhandle", [&](RTS_HANDLE h) {
             sysfilegetsizebyhandle_struct p{h, &result, 77};
             sysfilegetsizebyhandle(&p);
             return counted(p.SysFileGetSizeByHandle);
         }},
        {"eof", [](RTS_HANDLE h) { sysfileeof_struct p{h, ERR_OK}; sysfileeof(&p); return p.SysFileEOF; }},
        {"flush", [](RTS_HANDLE h) { sysfileflush_struct p{h, ERR_OK}; sysfileflush(&p); return p.SysFileFlush; }},
        {"deletebyhandle", [](RTS_HANDLE h) { sysfiledeletebyhandle_struct p{h, ERR_OK}; sysfiledeletebyhandle(&p); return p.SysFileDeleteByHandle; }},
    };
    const struct {
        const char* what;
        RTS_HANDLE handle;
    } handles[] = {{"closed", closed}, {"the runtime's own", own}, {"made up", lookalike}, {"zero", nullptr}};
    for (const auto& handle : handles) {
        for (const auto& [name, call] : calls) {
            // Several entries hand back this shared variable. Without the reset, an ERR_PARAMETER
            // from the call before could pass for this one's.
            result = ERR_OK;
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, sysfile" << name;
        }
        // The fourteen refusals of one handle must leave a single log entry with its tag, so a
        // program that repeats the mistake in a loop doesn't flood the log.
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, text), 1u) << handle.what << "\n" << log.text();
    }
    // The runtime's file is as it was, still open, and still there.
    char content[16] = {};
    // All 7 bytes from the start: the refused read and setpos didn't move the position, otherwise
    // the text would be cut at the front, and the refused write and truncate didn't change the
    // content.
    EXPECT_EQ(SysFileRead(own, content, sizeof(content), &result), 7u);
    EXPECT_STREQ(content, "runtime");
    EXPECT_EQ(SysFileClose(own), ERR_OK);
    EXPECT_TRUE(dir.exists("own.txt"));
}

// A closed handle never names the file that the next open got in the same record.
TEST_F(SysFileTest, IecFileHandlesOfClosedFilesStayClosed) {
    Start("");
    ASSERT_EQ(WriteFile("a.txt", "first"), ERR_OK);
    ASSERT_EQ(WriteFile("b.txt", "second"), ERR_OK);
    // Repeated because a handle value could come round again only after a few opens and closes.
    for (int round = 0; round < 4; ++round) {
        RTS_RESULT result = ERR_FAILED;
        sysfileopen_struct first{"a.txt", AM_READ, &result, nullptr};
        sysfileopen(&first);
        sysfileclose_struct close{first.SysFileOpen, ERR_FAILED};
        sysfileclose(&close);
        ASSERT_EQ(close.SysFileClose, ERR_OK);
        sysfileopen_struct second{"b.txt", AM_READ, &result, nullptr};
        sysfileopen(&second);
        ASSERT_EQ(result, ERR_OK);
        EXPECT_NE(second.SysFileOpen, first.SysFileOpen);
        // The struct still holds the first file's handle, so this is the second close of a.txt
        // while b.txt is open.
        sysfileclose(&close);
        EXPECT_EQ(close.SysFileClose, ERR_PARAMETER) << "round " << round;
        RTS_UI8 buffer[16] = {};
        sysfileread_struct read{second.SysFileOpen, buffer, sizeof(buffer), &result, 0};
        sysfileread(&read);
        // The 6 bytes of "second" show that the refused close didn't touch the file opened after
        // it.
        EXPECT_EQ(read.SysFileRead, 6u) << "the second file is still open, round " << round;
        sysfileclose_struct closeSecond{second.SysFileOpen, ERR_FAILED};
        sysfileclose(&closeSecond);
        EXPECT_EQ(closeSecond.SysFileClose, ERR_OK);
    }
}
