/*
 * Drives the log backend through open, add and close with various logger options, and compares the
 * files it leaves in the test directory with expected text. The handle travels in a circle: adding
 * an entry takes the current one and returns the one to use next, which may be invalid after a
 * failure and valid again later. Rotation tests set a limit of one byte, so that a file holding
 * just its header is already due. Failure tests replace the clock and install a hook that makes
 * chosen file steps fail; the counters behind the hook are shared by the tests and are set before
 * each use.
 */
#include "SysFileTestFixture.h"

#include "CmpLogTestCapture.h"
#include "PalTime.h"
#include "PalWallClock.h"
#include "SmallFileSystem.h"
#include "SysTimeRtcItf.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using sysfiletest::SysFileTest;

namespace {

// In seconds. Loggers of the high resolution type read a stamp as milliseconds, so their tests
// pass kStamp * 1000.
constexpr RTS_UI64 kStamp = 1715934605;  // 2024-05-17T08:30:05Z

// A maxFileSize of 0 means no rotation; a maxFiles of 0 with a size limit gives backups named by
// date instead of by number. Only the pointer to path is stored, so the string must outlive the
// options.
LogOptions Logger(const char* name, RTS_UI32 type, const char* path = nullptr, RTS_UI32 maxFileSize = 0,
                            RTS_UI32 maxFiles = 0) {
    LogOptions options{};
    snprintf(options.Name, sizeof(options.Name), "%s", name);
    options.bEnable = 1;
    options.Type = type;
    options.Filter = 0xF;
    options.MaxEntries = 500;
    options.MaxFileSize = maxFileSize;
    options.MaxFiles = maxFiles;
    options.Path = const_cast<char*>(path);
    return options;
}

// The unit of stamp is the one the logger's type asks for; nothing is converted here. A text
// longer than InfoText is cut to fit.
LogEntry Entry(RTS_UI64 stamp, RTS_UI32 cmpId, RTS_UI32 classId, RTS_UI32 errorId, RTS_UI32 infoId,
                         const char* text) {
    LogEntry entry{};
    entry.Timestamp = stamp;
    entry.CmpId = cmpId;
    entry.ClassId = classId;
    entry.ErrorId = errorId;
    entry.InfoId = infoId;
    snprintf(entry.InfoText, sizeof(entry.InfoText), "%s", text);
    return entry;
}

// Read in binary so that the line ends compare byte for byte. A file that is not found gives an
// empty string, not an error.
std::string Golden(const char* name) {
    std::ifstream in(std::string(SYSFILE_TEST_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the returned handle back through pHandle, because a later call must use that one and not
// the handle it passed in. The result starts as a failure, so a backend that leaves it unset does
// not pass for a success.
RTS_RESULT Add(RTS_HANDLE* pHandle, LogOptions& logger, const char* text) {
    RTS_RESULT result = ERR_FAILED;
    LogEntry entry = Entry(kStamp, 0x13, LOG_INFO, 0, 0, text);
    *pHandle = SysFileLogBackendAddEntry(*pHandle, &logger, &entry, &result);
    return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(SysFileTest, LogFileHoldsTheHeaderAndOneLinePerEntry) {
    Start("");
    LogOptions logger = Logger("PlcLog", LT_TIMESTAMP_RTC | LT_DUMP_ON_CLOSE, "logs", 0, 3);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The texts end in a line feed, in a carriage return and line feed, or in nothing, so the
    // golden file also fixes how each ending is written.
    LogEntry entries[] = {
        Entry(kStamp, 0x13, LOG_ERROR, 5, 7, "disk failed\n"),
        Entry(kStamp, 0x13, LOG_INFO, 0, 0, "started\r\n"),
        Entry(kStamp + 1, 0x104, LOG_WARNING, 0, 3, "low space"),
        Entry(kStamp + 2, 0x1, LOG_EXCEPTION, 29, 0, "trap"),
    };
    for (LogEntry& entry : entries) {
        RTS_RESULT result = ERR_FAILED;
        h = SysFileLogBackendAddEntry(h, &logger, &entry, &result);
        EXPECT_EQ(result, ERR_OK);
    }
    EXPECT_EQ(SysFileLogBackendClose(h), ERR_OK);
    const std::string golden = Golden("PlcLog.csv");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(dir.read("logs/PlcLog.csv"), golden);

    // Each start appends one header block before its entries.
    h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    SysFileLogBackendClose(h);
    // The first "2024" is taken as the start of the first entry's time stamp, which makes
    // everything before it the header. A golden file with that text inside its header would break
    // this.
    const std::string header = golden.substr(0, golden.find("2024"));
    EXPECT_EQ(dir.read("logs/PlcLog.csv"), golden + header);
}

// The text of an entry carries names that peers and applications chose. A line end or an escape in
// it must not start a line of its own that reads like an entry of the runtime.
TEST_F(SysFileTest, AnEntryWhoseTextHoldsLineEndsStaysOneLine) {
    Start("");
    LogOptions logger = Logger("Forged", LT_TIMESTAMP_RTC | SYSFILE_LT_COMPACT);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    // Holds a line end and an escape in the middle and one line feed at the end; the two places
    // are treated differently.
    ASSERT_EQ(Add(&h, logger, "Login of user \"a\r\n2024-05-17T08:30:05Z, **** ERROR: forged\x1b[2J\" refused\n"),
              ERR_OK);
    SysFileLogBackendClose(h);
    const std::string text = dir.read("Forged.csv");
    EXPECT_FALSE(Contains(text, "\n2024-05-17T08:30:05Z, **** ERROR: forged")) << text;
    EXPECT_FALSE(Contains(text, "\x1b")) << text;
    // Inside the text each control character becomes four visible characters, so a carriage return
    // reads \x0d. The line feed at the end is not spelled out: the line just gets its own line
    // end.
    EXPECT_TRUE(Contains(text, "Login of user \"a\\x0d\\x0a2024-05-17T08:30:05Z, **** ERROR: forged\\x1b[2J\" refused\r\n"))
        << text;
}

TEST_F(SysFileTest, CompactLogFilesHaveAShortHeaderAndLocalTimes) {
    const char* previous = getenv("TZ");
    // Copied before setenv, which may invalidate the string that getenv returned. The pointer
    // itself is used later only to tell an unset variable from an empty one.
    const std::string saved = previous != nullptr ? previous : "";
    // POSIX counts the offset westwards, so CET-1 is one hour ahead of UTC and 08:30:05Z reads
    // 09:30:05 local time.
    setenv("TZ", "CET-1", 1);
    tzset();
    Start("");
    LogOptions logger =
        Logger("Compact", SYSFILE_LT_COMPACT | LT_TIMESTAMP_RTC_HIGHRES | SYSFILE_LT_LOCALTIME);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    LogEntry entries[] = {
        Entry(kStamp * 1000 + 123, 0x13, LOG_WARNING, 0, 0, "low space"),
        Entry((kStamp + 1) * 1000, 0x13, LOG_INFO, 0, 0, "started"),
    };
    for (LogEntry& entry : entries) h = SysFileLogBackendAddEntry(h, &logger, &entry, nullptr);
    SysFileLogBackendClose(h);
    if (previous != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(dir.read("Compact.csv"), Golden("Compact.csv"));
}

// The same number 1234 is printed by each type in its own way: as a plain counter of 8 or 14
// digits, or as 1234 ms after the start of 1970, which is 00:00:01.234.
TEST_F(SysFileTest, LogTimeStampsFollowTheLoggerType) {
    Start("");
    const std::pair<RTS_UI32, const char*> cases[] = {
        {0, "00001234, "},
        {LT_TIMESTAMP_MS, "00001234, "},
        {LT_TIMESTAMP_US, "00000000001234, "},
        {LT_TIMESTAMP_NS, "00000000001234, "},
        {LT_TIMESTAMP_RTC_HIGHRES, "1970-01-01T00:00:01.234Z, "},
    };
    for (const auto& [type, expected] : cases) {
        const std::string name = "T" + std::to_string(type);
        LogOptions logger = Logger(name.c_str(), type | SYSFILE_LT_COMPACT);
        RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
        LogEntry entry = Entry(1234, 1, LOG_INFO, 0, 0, "x");
        h = SysFileLogBackendAddEntry(h, &logger, &entry, nullptr);
        SysFileLogBackendClose(h);
        // The line end in front is part of the check: without it "00001234, " would also be found
        // at the end of "00000000001234, ", and a stamp of the wrong width would pass.
        EXPECT_TRUE(Contains(dir.read(name + ".csv"), std::string("\r\n") + expected + "x\r\n")) << type;
    }
}

// A name without an extension gets .csv and one with an extension keeps it. The path "a\b/" shows
// that both separators are accepted, that a trailing one is not doubled and that missing
// directories are made.
TEST_F(SysFileTest, LogFileNamesComeFromTheLoggerAndThePath) {
    Start("");
    std::pair<LogOptions, const char*> cases[] = {
        {Logger("PlcLog", 0), "PlcLog.csv"},
        {Logger("trace.txt", 0), "trace.txt"},
        {Logger("Sub", 0, "a\\b/"), "a/b/Sub.csv"},
    };
    for (auto& [logger, file] : cases) {
        RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
        EXPECT_NE(h, RTS_INVALID_HANDLE);
        SysFileLogBackendClose(h);
        EXPECT_TRUE(dir.exists(file)) << file;
    }
}

TEST_F(SysFileTest, RotationKeepsMaxFilesBackupsAndOverwritesThemInTurn) {
    Start("");
    // Every entry finds the file beyond 1 byte: each entry starts a new file.
    LogOptions logger = Logger("trace.txt", SYSFILE_LT_COMPACT, nullptr, 1, 3);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    // The header alone is beyond the limit, so entry1 already moves a file without entries to _0.
    // Then entry2 moves entry1 to _1, entry3 moves entry2 to _2, entry4 moves entry3 over _0, and
    // entry5 moves entry4 over _1 and stays in the current file.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(Add(&h, logger, ("entry" + std::to_string(i)).c_str()), ERR_OK);
    SysFileLogBackendClose(h);
    EXPECT_TRUE(Contains(dir.read("trace_0.txt"), "entry3"));
    EXPECT_TRUE(Contains(dir.read("trace_1.txt"), "entry4"));
    EXPECT_TRUE(Contains(dir.read("trace_2.txt"), "entry2"));
    EXPECT_TRUE(Contains(dir.read("trace.txt"), "entry5"));
    EXPECT_TRUE(Contains(dir.read("trace.txt"), ";<loggername>trace.txt</loggername>"));
    EXPECT_FALSE(dir.exists("trace_3.txt"));
}

TEST_F(SysFileTest, TimestampedBackupsWithoutMaxFiles) {
    Start("");
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT, nullptr, 1, 0);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    // One entry makes one rotation. The names go down to the second only, so the count below does
    // not depend on whether two rotations share a second.
    EXPECT_EQ(Add(&h, logger, "one"), ERR_OK);
    SysFileLogBackendClose(h);
    // Matched against the whole file name, so the current PlcLog.csv is not counted as a backup.
    const std::regex backup("PlcLog_\\d{4}-\\d{2}-\\d{2}_\\d{2}\\.\\d{2}\\.\\d{2}\\.csv");
    int backups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (std::regex_match(entry.path().filename().string(), backup)) ++backups;
    }
    EXPECT_EQ(backups, 1);
}

TEST_F(SysFileTest, LogDatesFollowTheRuntimesClockAndTimeZoneNotTheHosts) {
    // The host says UTC; the runtime's clock stands at 2024-05-17T08:30:05Z in a zone two
    // hours ahead of UTC (bias -120, no daylight saving time).
    const char* previous = getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // Undoes the zone, the clock and the environment in its destructor, so that an ASSERT that
    // leaves the test early does not carry them into the next one. tzset comes last because it
    // reads the variable just restored.
    struct Restore {
        const char* previous;
        std::string saved;
        ~Restore() {
            pal::wallclock::UseHostTimeZone();
            pal::wallclock::ResetVirtualClock();
            if (previous != nullptr) setenv("TZ", saved.c_str(), 1);
            else unsetenv("TZ");
            tzset();
        }
    } restore{previous, saved};
    pal::wallclock::TimeZoneInfo zone{};
    // The bias is what must be added to local time to get UTC, in minutes: -120 turns 08:30:05Z
    // into 10:30:05 with the offset +0200.
    zone.bias = -120;
    ASSERT_EQ(pal::wallclock::SetTimeZoneInformation(zone), 0u);
    // Milliseconds, as the high resolution clock takes them.
    RTS_UI64 now = kStamp * 1000;
    ASSERT_EQ(SysTimeRtcHighResSet(&now), ERR_OK);
    Start("");

    LogOptions compact = Logger("Local", SYSFILE_LT_COMPACT | LT_TIMESTAMP_RTC_HIGHRES | SYSFILE_LT_LOCALTIME);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &compact);
    LogEntry entry = Entry(kStamp * 1000 + 123, 0x13, LOG_INFO, 0, 0, "local");
    h = SysFileLogBackendAddEntry(h, &compact, &entry, nullptr);
    SysFileLogBackendClose(h);
    EXPECT_TRUE(Contains(dir.read("Local.csv"), "\r\n2024-05-17T10:30:05.123+0200, local\r\n")) << dir.read("Local.csv");

    // A backup name carries the runtime's clock in UTC, whatever the zone and the host say.
    LogOptions rotating = Logger("PlcLog", SYSFILE_LT_COMPACT, nullptr, 1, 0);
    h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &rotating);
    EXPECT_EQ(Add(&h, rotating, "one"), ERR_OK);
    SysFileLogBackendClose(h);
    // The clock runs on after it was set to second 05, so the pattern leaves room up to second 09.
    // The hour 08 tells UTC from the zone's 10.
    const std::regex backup("PlcLog_2024-05-17_08\\.30\\.0[5-9]\\.csv");
    int backups = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
        if (std::regex_match(file.path().filename().string(), backup)) ++backups;
    }
    EXPECT_EQ(backups, 1);
}

TEST_F(SysFileTest, TwoRotatingLoggersKeepTheirOwnBackupOrder) {
    Start("");
    for (const char* name : {"A", "B"}) {
        // Old backups fill all three slots of both loggers, so each rotation has to choose one to
        // replace.
        for (int i = 0; i < 3; ++i) dir.write(std::string(name) + "_" + std::to_string(i) + ".csv", "old\r\n");
    }
    LogOptions a = Logger("A", SYSFILE_LT_COMPACT, nullptr, 1, 3);
    LogOptions b = Logger("B", SYSFILE_LT_COMPACT, nullptr, 1, 3);
    RTS_HANDLE ha = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &a);
    RTS_HANDLE hb = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &b);
    // Alternating rotations: each logger replaces its own oldest backups, _0 first, then _1.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Add(&ha, a, "a"), ERR_OK);
        EXPECT_EQ(Add(&hb, b, "b"), ERR_OK);
    }
    SysFileLogBackendClose(ha);
    SysFileLogBackendClose(hb);
    // Two rotations each must have replaced _0 and _1 and left _2. With one position shared by
    // both loggers, A would have taken _0 and _2, and B _1 and _0.
    for (const char* name : {"A", "B"}) {
        EXPECT_NE(dir.read(std::string(name) + "_0.csv"), "old\r\n") << name;
        EXPECT_NE(dir.read(std::string(name) + "_1.csv"), "old\r\n") << name;
        EXPECT_EQ(dir.read(std::string(name) + "_2.csv"), "old\r\n") << name;
    }
}

TEST_F(SysFileTest, AFailedRotationKeepsAppendingAndRetriesLater) {
    Start("");
    // The backup's name is taken by a directory: the rename cannot succeed.
    dir.write("PlcLog_0.csv/blocker", "x");
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT, nullptr, 1, 1);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    // The rotation fails, yet the entry is answered as written: it goes to the old file, which
    // grows beyond its limit.
    EXPECT_EQ(Add(&h, logger, "first"), ERR_OK);
    EXPECT_EQ(Add(&h, logger, "second"), ERR_OK);
    const std::string kept = dir.read("PlcLog.csv");
    EXPECT_TRUE(Contains(kept, "first") && Contains(kept, "second")) << kept;

    std::filesystem::remove_all(dir.file("PlcLog_0.csv"));
    EXPECT_EQ(Add(&h, logger, "third"), ERR_OK);
    SysFileLogBackendClose(h);
    // The retry moves the whole file that had grown meanwhile, so the backup holds both earlier
    // entries and only the third starts the new file.
    EXPECT_EQ(dir.read("PlcLog_0.csv"), kept);
    const std::string current = dir.read("PlcLog.csv");
    EXPECT_TRUE(Contains(current, "third") && !Contains(current, "first")) << current;
}

namespace {

// Fails the first rename and the first open for writing after it is armed.
std::atomic<int> g_renameFaults{0};
// Counts the failures still to come; the hook takes one off for each it causes. A test sets both
// counters before it installs the hook, as leftovers of an earlier test would count too.
std::atomic<int> g_openFaults{0};

// The fake clock for a test, and no fault hook after it.
struct FakeClockAndFaults {
    // Starts at the present clock value, so that times taken before the switch do not lie in the
    // future. From here the tests end a pause with AdvanceMs instead of waiting.
    FakeClockAndFaults() { pal::fakeclock::Enable(pal::ClockNs(), false); }
    ~FakeClockAndFaults() {
        SysFileSetFaultHookForTest(nullptr);
        pal::fakeclock::Disable();
    }
};
// Called before a file step; ERR_OK lets the step go on and an error makes it fail.
RTS_RESULT FailRenameThenReopen(RTS_UI32 ulStep, const char*) {
    if (ulStep == SYSFILE_STEP_RENAME && g_renameFaults.load() > 0) {
        --g_renameFaults;
        return ERR_FAILED;
    }
    // Opens fail only after the rename failures are used up. With both counters at 1 the rename
    // fails, then the next open, which is the reopening of the old file; later steps succeed.
    if (ulStep == SYSFILE_STEP_OPEN && g_renameFaults.load() == 0 && g_openFaults.load() > 0) {
        --g_openFaults;
        return ERR_FAILED;
    }
    return ERR_OK;
}

}  // namespace

TEST_F(SysFileTest, ABackendThatLostItsFileOpensItAgainAfterAPauseAndSaysSoOnce) {
    cmplog::testing::EntryCapture log;
    FakeClockAndFaults restore;
    Start("");
    // A rotation whose rename fails, and whose reopen of the old file fails too.
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT, nullptr, 1, 1);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    g_renameFaults = 1;
    g_openFaults = 1;
    SysFileSetFaultHookForTest(&FailRenameThenReopen);
    EXPECT_EQ(Add(&h, logger, "first"), ERR_FAILED);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    // The clock has not moved since the failure, so this entry is refused although an open would
    // now succeed.
    EXPECT_EQ(Add(&h, logger, "second"), ERR_FAILED) << "no new attempt before the pause is over";
    pal::fakeclock::AdvanceMs(1000);
    EXPECT_EQ(Add(&h, logger, "third"), ERR_OK);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Add(&h, logger, "fourth"), ERR_OK);
    SysFileLogBackendClose(h);
    // Both files are joined because the one-byte limit makes the fourth entry rotate the third
    // into the backup.
    std::string written;
    for (const char* name : {"PlcLog.csv", "PlcLog_0.csv"}) written += dir.exists(name) ? dir.read(name) : "";
    EXPECT_TRUE(Contains(written, "third") && Contains(written, "fourth")) << written;
    // Two entries were lost but one line reports it, and one more reports the recovery.
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "entries are lost"), 1u) << log.text();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "is written again"), 1u) << log.text();
}

// A rotation whose rename fails keeps the backup in the slot it was to take (the slot's file goes
// only by being replaced); the retry takes the slot.
TEST_F(SysFileTest, ARotationWhoseRenameFailsKeepsTheSlotsBackup) {
    FakeClockAndFaults restore;
    Start("");
    dir.write("PlcLog_0.csv", "the backup\r\n");
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT, nullptr, 1, 1);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // This rotation succeeds and replaces the prepared backup with the file that holds just the
    // header; that is the content the slot must keep below.
    EXPECT_EQ(Add(&h, logger, "first"), ERR_OK);
    const std::string slot = dir.read("PlcLog_0.csv");
    ASSERT_FALSE(slot.empty());
    g_renameFaults = 1;
    // With no open failure the old file is opened again at once, so the second entry is written
    // despite the failed rename.
    g_openFaults = 0;
    SysFileSetFaultHookForTest(&FailRenameThenReopen);
    EXPECT_EQ(Add(&h, logger, "second"), ERR_OK);
    EXPECT_EQ(dir.read("PlcLog_0.csv"), slot);
    const std::string current = dir.read("PlcLog.csv");
    EXPECT_TRUE(Contains(current, "first") && Contains(current, "second")) << current;
    EXPECT_EQ(Add(&h, logger, "third"), ERR_OK);
    SysFileLogBackendClose(h);
    // The slot now holds the old file with the first and second entry, exactly as it was read
    // before the third.
    EXPECT_EQ(dir.read("PlcLog_0.csv"), current);
    EXPECT_TRUE(Contains(dir.read("PlcLog.csv"), "third"));
}

TEST_F(SysFileTest, ABackendWithoutFileFailsItsEntriesAndTriesAgainAfterAPause) {
    cmplog::testing::EntryCapture log;
    pal::fakeclock::Enable(pal::ClockNs(), false);
    struct Restore {
        ~Restore() { pal::fakeclock::Disable(); }
    } restore;
    Start("");
    dir.write("plain.txt", "x");
    // The logger's directory is named like an existing plain file, so it cannot be made and the
    // open fails for as long as that file is there.
    LogOptions logger = Logger("PlcLog", 0, "plain.txt");
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Add(&h, logger, "lost"), ERR_FAILED);
    pal::fakeclock::AdvanceMs(1000);
    EXPECT_EQ(Add(&h, logger, "still lost"), ERR_FAILED);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    // Open, a refused entry and a failed second attempt together give one line in the log.
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "entries are lost"), 1u) << log.text();

    // The way is free again: the next attempt opens the file.
    std::filesystem::remove(dir.file("plain.txt"));
    // The failed attempt started a new pause, so the clock has to pass it before the backend tries
    // again.
    pal::fakeclock::AdvanceMs(1000);
    EXPECT_EQ(Add(&h, logger, "back"), ERR_OK);
    SysFileLogBackendClose(h);
    const std::string file = dir.read("plain.txt/PlcLog.csv");
    EXPECT_TRUE(Contains(file, ";<loggername>PlcLog</loggername>") && Contains(file, "back")) << file;
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysFile, "is written again"), 1u) << log.text();
}

namespace {
// Fails the next opens for writing of the log file, as a medium that fails for a while.
std::atomic<int> g_logOpenFaults{0};
RTS_RESULT FailLogOpens(RTS_UI32 ulStep, const char* pszHostPath) {
    const std::string path = pszHostPath != nullptr ? pszHostPath : "";
    // Meant for the current log file alone: "/PlcLog.csv" has 11 characters, and a backup such as
    // PlcLog_0.csv does not end in it. The length is tested first because size() - 11 would wrap
    // around on a shorter path.
    if (ulStep != SYSFILE_STEP_OPEN || path.size() < 11 || path.compare(path.size() - 11, 11, "/PlcLog.csv") != 0) {
        return ERR_OK;
    }
    if (g_logOpenFaults.load() <= 0) return ERR_OK;
    --g_logOpenFaults;
    return ERR_FAILED;
}
}  // namespace

// Only a missing log file is made new: one that cannot be opened for another reason keeps what
// it holds, and is appended to once it opens again.
TEST_F(SysFileTest, ALogFileThatFailsToOpenIsNeverMadeNew) {
    FakeClockAndFaults restore;
    Start("");
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT);
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Add(&h, logger, "earlier entry"), ERR_OK);
    SysFileLogBackendClose(h);

    // The open of the backend, then its retry after the pause, each fails once.
    SysFileSetFaultHookForTest(&FailLogOpens);
    // Used up by the open on the next line. The entry after it fails because of the pause, without
    // reaching the hook.
    g_logOpenFaults = 1;
    h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Add(&h, logger, "lost"), ERR_FAILED);
    EXPECT_TRUE(Contains(dir.read("PlcLog.csv"), "earlier entry")) << "kept while it cannot be opened";
    pal::fakeclock::AdvanceMs(1000);
    // Set anew, since the pause is over and this entry does try to open the file.
    g_logOpenFaults = 1;
    EXPECT_EQ(Add(&h, logger, "still lost"), ERR_FAILED);
    EXPECT_TRUE(Contains(dir.read("PlcLog.csv"), "earlier entry")) << "the retry makes nothing new either";
    pal::fakeclock::AdvanceMs(1000);
    EXPECT_EQ(Add(&h, logger, "later entry"), ERR_OK);
    SysFileLogBackendClose(h);
    const std::string file = dir.read("PlcLog.csv");
    EXPECT_TRUE(Contains(file, "earlier entry") && Contains(file, "later entry")) << file;

    // A log file that is not there is made.
    std::filesystem::remove(dir.file("PlcLog.csv"));
    // The hook is still installed, but its counter is at zero and lets this open through.
    h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SysFileLogBackendClose(h);
    EXPECT_TRUE(dir.exists("PlcLog.csv"));
}

TEST_F(SysFileTest, ALogFileOpenedBeforeTheConfigurationMovesToItsPlace) {
    // Only makes the settings available; the path configuration takes effect with StartHooks
    // below. The file opened between the two therefore lies outside logs.
    OpenSettings("FilePath=logs");
    LogOptions logger = Logger("PlcLog", SYSFILE_LT_COMPACT);
    // Before the path configuration is read the name maps to itself.
    RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
    EXPECT_EQ(Add(&h, logger, "early"), ERR_OK);
    ASSERT_TRUE(dir.exists("PlcLog.csv"));
    // A file already at the final place: the move must replace it and not append to it.
    dir.write("logs/PlcLog.csv", "stale\r\n");

    StartHooks();
    EXPECT_EQ(Add(&h, logger, "late"), ERR_OK);
    SysFileLogBackendClose(h);
    EXPECT_FALSE(dir.exists("PlcLog.csv"));
    const std::string moved = dir.read("logs/PlcLog.csv");
    EXPECT_TRUE(Contains(moved, "early") && Contains(moved, "late") && !Contains(moved, "stale")) << moved;
}

TEST_F(SysFileTest, ClassObjectAnswersTheFileInterfaceAndTheLogBackend) {
    Start("");
    RTS_RESULT result = ERR_FAILED;
    ObjectBase* object = sysfiletest::FileEntry().CreateInstance(CLASSID_SysFile, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(object->RefCount, 0);
    // Interface 0 is the object itself and counts as a reference too. The count goes from 0 to 1
    // here, to 2 with the file interface and to 3 with the log backend.
    EXPECT_EQ(object->QueryInterface(object, 0, &result), object);
    auto* file = static_cast<SysFileInterface*>(object->QueryInterface(object, ITFID_SysFileInterface, &result));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(object->RefCount, 2);
    EXPECT_EQ(file->pBase, object);
    EXPECT_EQ(file->ISysFileOpen, &SysFileOpen);
    EXPECT_EQ(file->pReserved1, nullptr);
    EXPECT_EQ(file->ISysFileGetPath, &SysFileGetPath);
    auto* backend = static_cast<ILogBackend*>(object->QueryInterface(object, ITFID_ILogBackend, &result));
    ASSERT_NE(backend, nullptr);
    // An unknown interface gives null and leaves the count at 3.
    EXPECT_EQ(object->QueryInterface(object, 99, &result), nullptr);
    EXPECT_EQ(object->RefCount, 3);
    EXPECT_EQ(object->Release(object), 2);
    EXPECT_EQ(object->AddRef(nullptr), 0);

    LogOptions logger = Logger("Obj", 0);
    RTS_HANDLE h = backend->Open(backend->pBase, CLASSID_SysFile, &logger);
    // Opening through the interface also records the handle in the object.
    EXPECT_EQ(object->hInstance, h);
    EXPECT_EQ(backend->Close(h), ERR_OK);
    EXPECT_TRUE(dir.exists("Obj.csv"));

    EXPECT_EQ(sysfiletest::FileEntry().CreateInstance(99, &result), nullptr);
    // Two references are still counted here, and the deletion succeeds all the same.
    EXPECT_EQ(sysfiletest::FileEntry().DeleteInstance(object), ERR_OK);
}

// A full disk that takes an entry only in part: the file keeps whole lines (the cut entry is
// answered as failed and not left half written), and the first entry once there is room again
// stands whole on a line of its own — with and without a rotation into one backup on the way.
TEST_F(SysFileTest, AnEntryAFullDiskCutOffLeavesNoHalfLine) {
    Start("");
    velmora::test::SmallFileSystem disk(Host("disk"), 1u << 20);
    // The small disk has to be mounted, which not every host allows; without it there is nothing
    // to test.
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    for (const RTS_UI32 maxFileSize : {0u, 3000u}) {
        SCOPED_TRACE(maxFileSize == 0 ? "no rotation" : "one backup");
        const std::string name = maxFileSize == 0 ? "Plain" : "Rotated";
        LogOptions logger = Logger(name.c_str(), LT_TIMESTAMP_RTC, "disk", maxFileSize, 1);
        RTS_HANDLE h = SysFileLogBackendOpen(nullptr, CLASSID_SysFile, &logger);
        ASSERT_NE(h, RTS_INVALID_HANDLE);
        ASSERT_EQ(Add(&h, logger, "before the disk filled"), ERR_OK);
        ASSERT_GT(disk.Fill(), 0u) << disk.Error();
        // The texts answered as written. A text found in the files later must be one of these.
        std::set<std::string> answeredOk;
        int failed = 0;
        // Small entries may still fit after the fill, so the loop goes on until five have been
        // refused; 200 bounds it should the disk refuse none.
        for (int i = 0; i < 200 && failed < 5; ++i) {
            char number[16];
            snprintf(number, sizeof(number), "entry %03d ", i);
            const std::string text = number + std::string(100, 'x');
            if (Add(&h, logger, text.c_str()) == ERR_OK) {
                answeredOk.insert(text);
            } else {
                ++failed;
            }
        }
        EXPECT_EQ(failed, 5) << "the disk never refused an entry";
        disk.MakeRoom();
        ASSERT_EQ(Add(&h, logger, "room again"), ERR_OK);
        SysFileLogBackendClose(h);
        std::string text = dir.read("disk/" + name + ".csv");
        // A file begun while the disk was full gets its header with its first entry.
        EXPECT_EQ(text.rfind(";****", 0), 0u) << text.substr(0, 80);
        // The backup is older, so it goes in front and the lines stay in the order they were
        // written.
        if (dir.exists("disk/" + name + "_0.csv")) text = dir.read("disk/" + name + "_0.csv") + text;
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            // A rest without a line end is kept as a line of its own, so that a half-written end
            // of file is checked as well.
            lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 2;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(Contains(lines.back(), ", room again")) << lines.back();
        EXPECT_TRUE(Contains(text, "room again\r\n"));
        for (const std::string& line : lines) {
            if (line.empty() || line[0] == ';') {
                EXPECT_FALSE(Contains(line, "entry ")) << "an entry glued to a header line: " << line;
                continue;
            }
            // One entry a line: its time stamp begins it and stands once.
            EXPECT_EQ(line.rfind("2024-05-17T08:30:05Z, ", 0), 0u) << line;
            // The search starts behind the line's own stamp; another one further on means that an
            // entry was added to an unfinished line.
            EXPECT_EQ(line.find("2024-", 1), std::string::npos) << "two entries on one line: " << line;
            const size_t at = line.find("entry ");
            if (at == std::string::npos) continue;
            // Compares everything from "entry " to the end of the line, so a text cut among its x
            // characters does not match. The check goes one way only: an entry answered as written
            // may be absent, because a further rotation replaces the single backup.
            EXPECT_EQ(answeredOk.count(line.substr(at)), 1u) << "a cut or failed entry: " << line;
        }
    }
}
