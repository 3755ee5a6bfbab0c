// The debug output as it reaches the platform's sink, captured.
#include "SysOutItf.h"

#include "DebugOutCapture.h"
#include "PalWallClock.h"
#include "SmallFileSystem.h"
#include "TestDir.h"

#include <gtest/gtest.h>
#include <printf.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

namespace {

namespace wc = pal::wallclock;

RTS_RESULT DebugArg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    RTS_RESULT result = SysOutDebugArg(format, args);
    va_end(args);
    return result;
}

// The runtime's own clock and zone, set for a test and given back to the host afterwards.
class KnownLocalTime {
public:
    // UTC 2019-05-06 07:08:09.010 in a zone two hours ahead of UTC without daylight saving time.
    KnownLocalTime() {
        wc::SetClockMode(wc::ClockMode::kVirtual);
        wc::TimeZoneInfo zone{};
        zone.bias = -120;
        EXPECT_EQ(wc::SetTimeZoneInformation(zone), wc::kErrorSuccess);
        EXPECT_EQ(wc::SetSystemTime(wc::SystemTime{2019, 5, 1, 6, 7, 8, 9, 10}), wc::kErrorSuccess);
    }
    ~KnownLocalTime() {
        wc::ResetVirtualClock();
        wc::UseHostTimeZone();
    }
};

TEST(SysOut, PrintfWritesTheTextUnchangedAndDebugArgPutsTheLocalTimeInFront) {
    KnownLocalTime time;
    velmora::test::DebugOutCapture out;
    EXPECT_EQ(SysOutPrintf("plain %d\n", 5), ERR_OK);
    EXPECT_EQ(SysOutDebug("%s", "debug\n"), ERR_OK);
    EXPECT_EQ(out.text(), "plain 5\ndebug\n");

    velmora::test::DebugOutCapture stamped;
    EXPECT_EQ(DebugArg("plain %d\n", 5), ERR_OK);
    // Local time of day, two hours ahead; the clock runs on from 09.010 while the test runs.
    EXPECT_TRUE(std::regex_match(stamped.text(), std::regex(R"(\(09:08:(09|1\d)\.\d{3}\) plain 5\n)"))) << stamped.text();
}

TEST(SysOut, LongTextsAreCutTo511Characters) {
    const std::string longText(700, 'x');
    velmora::test::DebugOutCapture out;
    SysOutPrintf("%s", longText.c_str());
    EXPECT_EQ(out.text(), std::string(511, 'x'));

    velmora::test::DebugOutCapture stamped;
    DebugArg("%s", longText.c_str());
    const std::string line = stamped.text();
    ASSERT_EQ(line.size(), 511u) << "prefix and text share the line";
    EXPECT_EQ(line.substr(15), std::string(496, 'x'));

    // A line cut to fit keeps its line end, so that the next one is not glued to it.
    velmora::test::DebugOutCapture ended;
    SysOutPrintf("%s\n", longText.c_str());
    EXPECT_EQ(ended.text(), std::string(510, 'x') + "\n");
    velmora::test::DebugOutCapture stampedEnded;
    DebugArg("%s\n", longText.c_str());
    EXPECT_EQ(stampedEnded.text().substr(15), std::string(495, 'x') + "\n");

    // Bytes above 127 reach the sink as they were written.
    velmora::test::DebugOutCapture bytes;
    SysOutPrintf("%s", "\xC3\xA4\xFF\n");
    EXPECT_EQ(bytes.text(), "\xC3\xA4\xFF\n");
}

// A conversion of this test's own, "%W": with the argument 1 it holds its caller inside the
// formatting of its line until the test lets it go.
std::atomic<int> g_held{0};  // 1 while a caller is held, 2 once it may go on
int HoldConversion(FILE*, const printf_info*, const void* const* args) {
    if (*static_cast<const int*>(args[0]) == 1) {
        g_held = 1;
        while (g_held.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
int HoldArgInfo(const printf_info*, size_t n, int* argTypes, int* sizes) {
    if (n > 0) {
        argTypes[0] = PA_INT;
        sizes[0] = sizeof(int);
    }
    return 1;
}

// Lines printed at the same time never share a buffer: a caller that is slow in its formatting
// while more than ten other lines are printed still writes its own text.
TEST(SysOut, ACallerSlowToFormatStillWritesItsOwnLine) {
    ASSERT_EQ(register_printf_specifier('W', HoldConversion, HoldArgInfo), 0);
    velmora::test::DebugOutCapture out;
    const char* heldFormat = "held%W\n";  // a variable: the compiler does not know the conversion
    g_held = 0;
    std::thread slow([heldFormat] { SysOutPrintf(heldFormat, 1); });
    for (int i = 0; i < 60000 && g_held.load() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_held.load(), 1);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        SysOutPrintf("line %02d\n", i);
        expected += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
    }
    g_held = 2;
    slow.join();
    EXPECT_EQ(out.text(), expected + "held\n");
}

// The backend reads the logger's Type from the options at the start of the logger record.
std::string BackendLine(RTS_UI32 type, RTS_UI64 stamp, RTS_UI32 cmpId, RTS_UI32 classId, const char* text) {
    LogOptions options{};
    options.Type = type;
    LogEntry entry{};
    entry.Timestamp = stamp;
    entry.CmpId = cmpId;
    entry.ClassId = classId;
    entry.ErrorId = 17;
    entry.InfoId = 3;
    snprintf(entry.InfoText, sizeof(entry.InfoText), "%s", text);
    velmora::test::DebugOutCapture out;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE backend = SysOutLogBackendOpen(nullptr, CLASSID_SysOut, &options);
    EXPECT_EQ(SysOutLogBackendAddEntry(backend, &options, &entry, &result), backend);
    EXPECT_EQ(result, ERR_OK);
    return out.text();
}

TEST(SysOut, TheLogBackendWritesOneLinePerEntryInItsFormat) {
    constexpr RTS_UI64 kMs = 1557126489010ull;  // 2019-05-06T07:08:09.010Z
    struct Case {
        RTS_UI32 type;
        RTS_UI64 stamp;
        RTS_UI32 cmpId;
        RTS_UI32 classId;
        const char* line;
    };
    const Case cases[] = {
        {LOG_STD_TYPE, kMs, 0, LOG_ERROR, "2019-05-06T07:08:09.010Z: Cmp=CM, Class=4, Error=17, Info=3, pszInfo=**** text\n"},
        {LOG_STD_TYPE, kMs - 10, 0, LOG_ERROR | LOG_EXCEPTION, "2019-05-06T07:08:09Z: Cmp=CM, Class=12, Error=17, Info=3, pszInfo=**** text\n"},
        {LT_TIMESTAMP_RTC, kMs / 1000, 0x1000, LOG_EXCEPTION, "2019-05-06T07:08:09Z: Cmp=IEC, Class=8, Error=17, Info=3, pszInfo=#### text\n"},
        {LT_TIMESTAMP_US, 1234, 0x6001, LOG_WARNING, "00000000001234: Cmp=***, Class=2, Error=17, Info=3, pszInfo=!!!! text\n"},
        {LT_TIMESTAMP_NS, 5, 0, LOG_INFO, "00000000000005: Cmp=CM, Class=1, Error=17, Info=3, pszInfo= text\n"},
        {LT_TIMESTAMP_MS, 0x100000007ull, 0, LOG_DEBUG, "00000007: Cmp=CM, Class=16, Error=17, Info=3, pszInfo= text\n"},
        {LOG_STD_TYPE, kMs, 0, LOG_PRINTF, "text\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(BackendLine(c.type, c.stamp, c.cmpId, c.classId, "text"), c.line) << c.line;

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysOutLogBackendAddEntry(reinterpret_cast<RTS_HANDLE>(1), nullptr, nullptr, &result),
              reinterpret_cast<RTS_HANDLE>(1));
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysOutLogBackendClose(reinterpret_cast<RTS_HANDLE>(1)), ERR_OK);
}

// Entry texts carry what peers and applications named (users, applications, files): a line end
// in one must not start a made-up line of its own, nor a terminal sequence reach a console.
TEST(SysOut, AnEntryWithControlCharactersStaysOneLine) {
    struct Case {
        RTS_UI32 classId;
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {LOG_WARNING, "Login refused for user x\n00000000: Cmp=CM, Class=1, Error=0, Info=0, pszInfo= admin logged in",
         "00000005: Cmp=CM, Class=2, Error=17, Info=3, pszInfo=!!!! Login refused for user x\\x0a00000000: Cmp=CM, "
         "Class=1, Error=0, Info=0, pszInfo= admin logged in\n"},
        {LOG_INFO, "a\rb\x1b[2Jc\x7f\td", "00000005: Cmp=CM, Class=1, Error=17, Info=3, pszInfo= a\\x0db\\x1b[2Jc\\x7f\td\n"},
        {LOG_PRINTF, "first\nsecond", "first\\x0asecond\n"},
        {LOG_PRINTF, "\nended by its writer\r\n", "\\x0aended by its writer\n"},
        {LOG_ERROR, "ended\n", "00000005: Cmp=CM, Class=4, Error=17, Info=3, pszInfo=**** ended\n"},
        {LOG_INFO, "caf\xc3\xa9 \\ path", "00000005: Cmp=CM, Class=1, Error=17, Info=3, pszInfo= caf\xc3\xa9 \\ path\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackendLine(LT_TIMESTAMP_MS, 5, 0, c.classId, c.text), c.line) << c.text;
    }
}

TEST(SysOut, TheObjectOffersTheOutputAndTheBackendInterfaces) {
    ComponentEntryRecord record{};
    ASSERT_EQ(SysOut__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_SysOut);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(record.CreateInstance(CLASSID_SysOut + 1, &result), nullptr);
    ObjectBase* object = record.CreateInstance(CLASSID_SysOut, &result);
    ASSERT_NE(object, nullptr);
    const RTS_I32 refs = object->RefCount;

    auto* backend = static_cast<ILogBackend*>(object->QueryInterface(object, ITFID_ILogBackend, &result));
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->pBase, object);
    EXPECT_EQ(backend->Open(object, CLASSID_SysOut, nullptr), reinterpret_cast<RTS_HANDLE>(1));
    auto* output = static_cast<SysOutInterface*>(object->QueryInterface(object, ITFID_SysOut, &result));
    ASSERT_NE(output, nullptr);
    velmora::test::DebugOutCapture out;
    output->pfSysOutPrintf("through the interface %d\n", 1);
    EXPECT_EQ(out.text(), "through the interface 1\n");
    EXPECT_EQ(object->QueryInterface(object, 0, &result), object);
    EXPECT_EQ(object->QueryInterface(object, 23, &result), nullptr);
    EXPECT_EQ(object->RefCount, refs + 3) << "each interface handed out counts";
    EXPECT_EQ(object->Release(object), refs + 2);
    EXPECT_EQ(object->AddRef(nullptr), 0);
    EXPECT_EQ(record.DeleteInstance(object), ERR_OK);
}

// Standard error sent into a file for a scope, as a start with "2>>file" sends it.
class StderrInto {
public:
    explicit StderrInto(const std::string& path) : saved_(dup(STDERR_FILENO)) {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        redirected_ = file >= 0 && saved_ >= 0 && dup2(file, STDERR_FILENO) == STDERR_FILENO;
        if (file >= 0) close(file);
    }
    ~StderrInto() { Restore(); }
    StderrInto(const StderrInto&) = delete;
    StderrInto& operator=(const StderrInto&) = delete;
    bool redirected() const { return redirected_; }
    void Restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    int saved_;
    bool redirected_ = false;
};

// A standard error redirected into a file (a start with "2>runtime.log") is bounded as the
// logger's file backend bounds its files: past MaxFileSize bytes the file becomes runtime_0.log,
// then runtime_1.log, then runtime_0.log again, and a new file takes its place.
TEST(SysOut, AStandardErrorRedirectedIntoAFileIsKeptInBoundedFiles) {
    velmora::test::TestDir dir;
    StderrInto stderrFile(dir.file("runtime.log"));
    ASSERT_TRUE(stderrFile.redirected());
    LogOptions options{};
    options.MaxFileSize = 1000;
    options.MaxFiles = 2;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE backend = SysOutLogBackendOpen(nullptr, CLASSID_SysOut, &options);
    constexpr int kEntries = 60;
    for (int i = 0; i < kEntries; ++i) {
        LogEntry entry{};
        entry.CmpId = CMPID_SysOut;
        entry.ClassId = LOG_WARNING;
        snprintf(entry.InfoText, sizeof(entry.InfoText), "entry %03d %s", i, std::string(60, 'x').c_str());
        SysOutLogBackendAddEntry(backend, &options, &entry, &result);
        EXPECT_EQ(result, ERR_OK);
    }
    stderrFile.Restore();
    SysOutSetFileBound_(0, 0);

    for (const char* name : {"runtime.log", "runtime_0.log", "runtime_1.log"}) {
        ASSERT_TRUE(dir.exists(name)) << name;
        const std::string text = dir.read(name);
        EXPECT_LE(text.size(), options.MaxFileSize + 200) << name << " holds at most one line beyond the bound";
        EXPECT_GE(text.size(), 100u) << name;
    }
    EXPECT_FALSE(dir.exists("runtime_2.log")) << "two copies at most";
    EXPECT_NE(dir.read("runtime.log").find("entry 059"), std::string::npos) << "the newest entries in the file itself";
    EXPECT_EQ(dir.read("runtime.log").find("entry 000"), std::string::npos);
}

// Without a bound on their number, backups are named by the second of their rotation: a name
// that is taken (a rotation earlier in the same second) is never written over; the file keeps
// its lines and gives way once a free name comes.
TEST(SysOut, AStandardErrorBackupNeverWritesOverAnEarlierOne) {
    velmora::test::TestDir dir;
    // Every name the next minute's rotations could take holds an earlier backup.
    std::vector<std::string> taken;
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t < now + 60; ++t) {
        struct tm utc {};
        gmtime_r(&t, &utc);
        char name[64];
        snprintf(name, sizeof(name), "runtime_%04d-%02d-%02d_%02d.%02d.%02d.log", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        dir.write(name, "an earlier backup\n");
        taken.push_back(name);
    }
    StderrInto stderrFile(dir.file("runtime.log"));
    ASSERT_TRUE(stderrFile.redirected());
    SysOutSetFileBound_(1000, 0);
    for (int i = 0; i < 40; ++i) SysOutPrintf("entry %03d %s\n", i, std::string(60, 'x').c_str());
    stderrFile.Restore();
    SysOutSetFileBound_(0, 0);
    for (const std::string& name : taken) EXPECT_EQ(dir.read(name), "an earlier backup\n") << name;
    const std::string text = dir.read("runtime.log");
    EXPECT_NE(text.find("entry 000"), std::string::npos);
    EXPECT_NE(text.find("entry 039"), std::string::npos);
}

// A standard error redirected into a file: a line that a full disk cut off ends where it was cut,
// and the first line written once there is room again starts a line of its own.
TEST(SysOut, ALineAFullDiskCutOffIsNotGluedToTheNextOne) {
    velmora::test::TestDir dir;
    velmora::test::SmallFileSystem disk(dir.file("disk"), 1u << 20);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
    StderrInto stderrFile(dir.file("disk/runtime.log"));
    ASSERT_TRUE(stderrFile.redirected());
    SysOutPrintf("first line\n");
    ASSERT_GT(disk.Fill(), 0u) << disk.Error();
    // The file's last block has room for a few of these lines and the start of one more.
    const std::string longLine(500, 'x');
    for (int i = 0; i < 10; ++i) SysOutPrintf("%s\n", longLine.c_str());
    SysOutPrintf("not a byte of this one\n");
    disk.MakeRoom();
    SysOutPrintf("room again\n");
    stderrFile.Restore();

    std::vector<std::string> lines;
    std::istringstream in(dir.read("disk/runtime.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "first line");
    EXPECT_EQ(lines.back(), "room again");
    const std::string& cut = lines[lines.size() - 2];
    EXPECT_LT(cut.size(), longLine.size()) << "the line the disk cut off";
    EXPECT_EQ(cut, std::string(cut.size(), 'x'));
    for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], longLine) << i;
}

}  // namespace
