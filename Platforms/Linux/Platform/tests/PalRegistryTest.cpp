/*
 * Drives the registry through its whole cycle: keys and values are set through handles, flushed to
 * a text file in a scratch directory and read back by a second Registry, whose contents are
 * compared with the first. Further tests put damaged text, leftover temporary files or folders in
 * the file's place and check what is loaded, reported, kept or refused. An fsync defined here
 * stands before the C library's, so a test can make directory syncs fail. Handles follow the key
 * they were opened on, and each must be closed even after that key is deleted.
 */
#include "PalRegistry.h"

#include "DebugOutCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

// A medium whose directories cannot be synced: while set, fsync of a directory fails as on a
// failing medium (the registry writes below the file layer, whose fault hook it does not see).
std::atomic<bool> g_failDirectorySync{false};
// Counts the syncs made to fail, so a test can tell that its fault was really met.
std::atomic<int> g_failedDirectorySyncs{0};

// A definition in the program is found before the C library's when calls are bound, so fsync calls
// from dynamically linked code arrive here too. Signature and C linkage must match the real one.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // RTLD_NEXT skips this definition; a plain lookup could find it again and recurse without end.
    // The static is set once, even when several threads flush at the same time.
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    // Ordinary files are passed on, so the registry's text still reaches the disk while the sync
    // of its directory fails. A descriptor that fstat rejects goes on as well and gets the real
    // call's error.
    if (g_failDirectorySync.load() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++g_failedDirectorySyncs;
        errno = EIO;
        return -1;
    }
    return next(fd);
}

namespace {

using pal::RegKeyHandle;
using pal::Registry;
using pal::RegValue;
using velmora::test::TestDir;

// Takes ints so that character literals and hex values mix without casts; each is cut to its low
// byte.
std::vector<RTS_UI8> Bytes(std::initializer_list<int> values) {
    std::vector<RTS_UI8> out;
    for (int v : values) out.push_back(static_cast<RTS_UI8>(v));
    return out;
}

// Fills a registry the way the runtime and its drivers use it, with every value type and
// names and texts that need escaping.
void Populate(Registry& reg) {
    RegKeyHandle k = nullptr;
    // A failed ASSERT in this helper leaves the helper alone, not the test that called it, which
    // then goes on with a partly filled registry.
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Software\\ZQ\\ZQDriver", &k), ERR_OK);
    EXPECT_EQ(reg.SetString(k, "Dll", "/opt/rt/SysDrvZQCE.dll"), ERR_OK);
    EXPECT_EQ(reg.SetString(k, "Prefix", "LZS"), ERR_OK);
    EXPECT_EQ(reg.SetDword(k, "Order", 4), ERR_OK);
    EXPECT_EQ(reg.SetDword(k, "Index", 0), ERR_OK);
    EXPECT_EQ(reg.CloseKey(k), ERR_OK);

    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Comm\\Tcpip\\Parms", &k), ERR_OK);
    // The largest value, which a reader going through a signed 32-bit number would not bring back.
    EXPECT_EQ(reg.SetDword(k, "KeepAliveTime", 0xFFFFFFFFu), ERR_OK);
    // Quotes and a backslash in the name, and in the text line ends, a tab, a control byte and
    // UTF-8 of two and four bytes. The four-byte character becomes two UTF-16 units.
    EXPECT_EQ(reg.SetString(k, "Quote \"and\" \\slash", "line1\r\nline2\tend \x01 \xC3\xA4 \xF0\x9F\x98\x80"), ERR_OK);
    // The empty name is a valid one and is looked up again as "" after the reload.
    EXPECT_EQ(reg.SetString(k, "", "default value", pal::kRegExpandSz), ERR_OK);
    EXPECT_EQ(reg.SetMultiString(k, "IPAddress", {"10.0.0.1", "192.168.1.2"}), ERR_OK);
    EXPECT_EQ(reg.SetMultiString(k, "Empty", {}), ERR_OK);
    std::vector<RTS_UI8> blob = Bytes({0, 1, 0xAB, 0xFF});
    EXPECT_EQ(reg.SetValue(k, "Blob", pal::kRegBinary, blob.data(), 4), ERR_OK);
    // Null data is accepted with size 0; with size 3 the same call is refused in
    // BadArgumentsGetClearResults.
    EXPECT_EQ(reg.SetValue(k, "NoBytes", pal::kRegBinary, nullptr, 0), ERR_OK);
    // Text without its terminator, an odd length and an unknown type survive byte for byte.
    std::vector<RTS_UI8> raw = Bytes({'A', 0, 'B'});
    EXPECT_EQ(reg.SetValue(k, "Unterminated", pal::kRegSz, raw.data(), 3), ERR_OK);
    EXPECT_EQ(reg.SetValue(k, "Custom", 0x12345, raw.data(), 3), ERR_OK);
    std::vector<RTS_UI8> shortDword = Bytes({1, 2});
    // A dword of two bytes is stored as given, so the file must keep the length along with the
    // type instead of filling it up to four.
    EXPECT_EQ(reg.SetValue(k, "ShortDword", pal::kRegDword, shortDword.data(), 2), ERR_OK);
    EXPECT_EQ(reg.CloseKey(k), ERR_OK);

    // A key line has to end at its last bracket: stopping at the first would cut this name to "Key
    // [with".
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Empty\\Key [with] brackets]", &k), ERR_OK);
    EXPECT_EQ(reg.CloseKey(k), ERR_OK);
}

TEST(PalRegistry, EveryValueSurvivesTheFileByteForByte) {
    TestDir dir;
    std::string before;
    {
        Registry reg;
        ASSERT_EQ(reg.Open(dir.path()), ERR_OK);
        Populate(reg);
        EXPECT_TRUE(reg.Dirty());
        ASSERT_EQ(reg.Flush(), ERR_OK);
        EXPECT_FALSE(reg.Dirty());
        // Taken while the first registry is alive; the block's end destroys it, so the second one
        // has just the file to load from.
        before = reg.Dump();
    }
    Registry reloaded;
    std::vector<pal::RegProblem> problems;
    ASSERT_EQ(reloaded.Open(dir.path(), &problems), ERR_OK);
    EXPECT_TRUE(problems.empty()) << problems.front().reason << ": " << problems.front().text;
    EXPECT_EQ(reloaded.Dump(), before);
    EXPECT_FALSE(dir.exists(std::string(pal::kRegistryFileName) + ".damaged"));

    // Names compare without case and keep the case they were made with.
    RegKeyHandle k = nullptr;
    ASSERT_EQ(reloaded.OpenKey(pal::kRegRoot, "software\\zq\\zqdriver", &k), ERR_OK);
    std::string dll;
    EXPECT_EQ(reloaded.QueryString(k, "DLL", &dll), ERR_OK);
    EXPECT_EQ(dll, "/opt/rt/SysDrvZQCE.dll");
    RTS_UI32 order = 0;
    EXPECT_EQ(reloaded.QueryDword(k, "order", &order), ERR_OK);
    EXPECT_EQ(order, 4u);
    RegValue first;
    EXPECT_EQ(reloaded.EnumValue(k, 0, &first), ERR_OK);
    EXPECT_EQ(first.name, "Dll");
    // The path has 22 characters; with the closing zero that is 23 units of two bytes, 46 in all.
    EXPECT_EQ(first.data.size(), (std::string("/opt/rt/SysDrvZQCE.dll").size() + 1) * 2);  // UTF-16 with zero
    reloaded.CloseKey(k);

    struct Expect {
        const char* name;
        RTS_UI32 type;
        std::vector<RTS_UI8> data;
    };
    std::vector<RTS_UI8> text;
    ASSERT_TRUE(pal::RegEncodeString("line1\r\nline2\tend \x01 \xC3\xA4 \xF0\x9F\x98\x80", &text));
    // Bytes stand low byte first. The two addresses take 8 and 11 units, each with a zero behind
    // it, and one more zero ends the list: 22 units or 44 bytes. The empty list is that last zero
    // alone.
    const Expect cases[] = {
        {"KeepAliveTime", pal::kRegDword, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"Quote \"and\" \\slash", pal::kRegSz, text},
        {"Blob", pal::kRegBinary, Bytes({0, 1, 0xAB, 0xFF})},
        {"NoBytes", pal::kRegBinary, {}},
        {"Unterminated", pal::kRegSz, Bytes({'A', 0, 'B'})},
        {"Custom", 0x12345, Bytes({'A', 0, 'B'})},
        {"ShortDword", pal::kRegDword, Bytes({1, 2})},
        {"IPAddress", pal::kRegMultiSz,
         Bytes({'1', 0, '0', 0, '.', 0, '0', 0, '.', 0, '0', 0, '.', 0, '1', 0, 0, 0, '1', 0, '9', 0, '2', 0, '.', 0,
                '1', 0, '6', 0, '8', 0, '.', 0, '1', 0, '.', 0, '2', 0, 0, 0, 0, 0})},
        {"Empty", pal::kRegMultiSz, Bytes({0, 0})},
    };
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = reloaded.Lookup("Comm\\Tcpip\\Parms", c.name);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(v->data, c.data);
    }
    auto def = reloaded.Lookup("Comm\\Tcpip\\Parms", "");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->type, pal::kRegExpandSz);
    EXPECT_EQ(pal::RegDecodeString(def->data), "default value");
    EXPECT_TRUE(reloaded.KeyExists("EMPTY\\key [with] brackets]"));
}

// The Ethernet driver's key with its prefix: one change to write.
void AddEthernetPrefix(Registry& reg) {
    RegKeyHandle k = nullptr;
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Software\\ZQ\\ZQEthDev", &k), ERR_OK);
    EXPECT_EQ(reg.SetString(k, "Prefix", "PKT"), ERR_OK);
    EXPECT_EQ(reg.CloseKey(k), ERR_OK);
}

TEST(PalRegistry, InterruptedFlushLeavesTheLastCompleteFile) {
    TestDir dir;
    {
        Registry reg;
        ASSERT_EQ(reg.Open(dir.path()), ERR_OK);
        AddEthernetPrefix(reg);
        ASSERT_EQ(reg.Close(), ERR_OK);  // closing writes what is pending
    }
    // A crash in the middle of the next flush leaves a half-written temporary file.
    std::string file = std::string(pal::kRegistryFileName);
    // The text stops inside a quoted value. Had Open read this file, it would have reported an
    // unterminated text, so the empty problem list below shows it was left alone.
    dir.write(file + ".tmp", "# VelmoraControl registry\n[Software\\ZQ\\ZQEthDev]\n\"Prefix\"=sz:\"PK");

    Registry reg;
    std::vector<pal::RegProblem> problems;
    ASSERT_EQ(reg.Open(dir.path(), &problems), ERR_OK);
    EXPECT_TRUE(problems.empty());
    auto prefix = reg.Lookup("Software\\ZQ\\ZQEthDev", "Prefix");
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(pal::RegDecodeString(prefix->data), "PKT");

    // The next flush replaces the leftover and the file.
    RegKeyHandle k = nullptr;
    ASSERT_EQ(reg.OpenKey(pal::kRegRoot, "Software\\ZQ\\ZQEthDev", &k), ERR_OK);
    // Gives the flush a change to write.
    reg.SetDword(k, "Index", 0);
    reg.CloseKey(k);
    ASSERT_EQ(reg.Flush(), ERR_OK);
    EXPECT_FALSE(dir.exists(file + ".tmp"));
    EXPECT_NE(dir.read(file).find("\"Index\"=dword:00000000"), std::string::npos);
}

// The new file has its name, but its directory cannot be synced: a power cut may bring the old
// file back. The change is kept (the file holds it) and the line says so.
TEST(PalRegistry, AFlushWhoseDirectoryCannotBeSyncedSaysSo) {
    TestDir dir;
    Registry reg;
    ASSERT_EQ(reg.Open(dir.path()), ERR_OK);
    AddEthernetPrefix(reg);
    // Created before the flush, since the message checked at the end is written during it.
    velmora::test::DebugOutCapture out;
    g_failDirectorySync = true;
    g_failedDirectorySyncs = 0;
    // The result is stored so that the fault is switched off again before the checks, and covers
    // this one flush.
    const RTS_RESULT flushed = reg.Flush();
    g_failDirectorySync = false;
    EXPECT_EQ(flushed, ERR_OK);
    // ERR_OK would also come from a flush that syncs no directory; the count rules that out.
    EXPECT_GT(g_failedDirectorySyncs.load(), 0);
    EXPECT_NE(dir.read(pal::kRegistryFileName).find("\"Prefix\"=sz:\"PKT\""), std::string::npos);
    EXPECT_NE(out.text().find("written, but its directory could not be synced"), std::string::npos) << out.text();
}

TEST(PalRegistry, BadLinesAreReportedAndSkippedTheRestLoads) {
    TestDir dir;
    // Lines in file order; a reason marks a line that must be skipped.
    const struct {
        // The order of the entries matters: "Orphan" stands before the first key line, and
        // "B"=dword:2 follows the refused key with an empty middle name, so it is dropped too.
        // [Good\Child] ends the skipping.
        const char* line;
        const char* reason;
    } lines[] = {
        {"# comment", nullptr},
        {"\"Orphan\"=dword:1", "value outside a key"},
        {"[Good]", nullptr},
        {"\"A\"=dword:1", nullptr},
        {"\"x\"=dword:123456789", "bad dword"},
        {"\"x\"=dword:zz", "bad dword"},
        {"\"x\"=sz:\"open", "unterminated quoted text"},
        {"\"x\"=sz:\"a\\q\"", "unknown escape"},
        {"\"x\"=sz:\"a\\x41\"", "bad \\x escape"},
        {"\"x\"=sz:\"a\\x00\"", "bad \\x escape"},
        {"\"x\"=sz:\"\xC3\"", "text is not UTF-8"},
        {"\"x\"=sz:\"a\" trailing", "text after the value"},
        {"\"x\"=hex:0,1", "bad hex bytes"},
        {"\"x\"=hex:00,", "bad hex bytes"},
        {"\"x\"=hex(99999999999):00", "bad type number"},
        {"\"x\"=multi_sz:\"a\",\"\"", "empty text in a multi-string"},
        {"\"x\"=float:1.0", "unknown type"},
        {"\"x\"dword:1", "expected '=' after the value name"},
        {"garbage", "unrecognised line"},
        {"[Good", "bad key line"},
        {"[]", "bad key line"},
        {"[A\\\\B]", "bad key line"},
        {"\"B\"=dword:2", "value of a skipped key"},
        {"[Good\\Child]\r", nullptr},  // CRLF line ends are fine
        {"\"B\"=sz:\"ok\"\r", nullptr},
    };
    std::string text;
    for (const auto& l : lines) text += std::string(l.line) + "\n";
    dir.write(pal::kRegistryFileName, text);

    velmora::test::DebugOutCapture out;
    Registry reg;
    std::vector<pal::RegProblem> problems;
    ASSERT_EQ(reg.Open(dir.path(), &problems), ERR_OK);
    size_t next = 0;
    // Entry n - 1 is line n of the file, comments and good lines included. The orphan is the
    // second entry and so appears as "Registry.txt:2" in the log.
    for (unsigned n = 1; n <= std::size(lines); ++n) {
        const auto& l = lines[n - 1];
        if (l.reason == nullptr) continue;
        SCOPED_TRACE(l.line);
        // Stops before reading past the list when fewer problems were reported than expected.
        ASSERT_LT(next, problems.size());
        EXPECT_EQ(problems[next].line, n);
        EXPECT_EQ(problems[next].reason, l.reason);
        EXPECT_EQ(problems[next].text, l.line);
        ++next;
    }
    // No problem may be left over, or a good line was reported as bad.
    EXPECT_EQ(next, problems.size());
    EXPECT_NE(out.text().find("Registry.txt:2: value outside a key"), std::string::npos);
    EXPECT_TRUE(reg.Lookup("Good", "A").has_value());
    EXPECT_FALSE(reg.Lookup("Good", "Orphan").has_value());
    EXPECT_TRUE(reg.Lookup("Good\\Child", "B").has_value());
    // The file as found is kept before any flush drops the skipped lines.
    EXPECT_EQ(dir.read(std::string(pal::kRegistryFileName) + ".damaged"), text);
}

// A file read with skipped lines is kept as "Registry.txt.damaged" (a name the file layer keeps
// from clients like the registry itself) before a flush leaves those lines out: where the copy
// cannot be made at the open, every flush tries it first and fails, the file untouched, until it
// is. A later damage while a copy is there leaves that copy (the first damage) as it is.
TEST(PalRegistry, ADamagedFileIsKeptOnceBeforeAFlushWritesOverIt) {
    TestDir dir;
    const std::string copy = std::string(pal::kRegistryFileName) + ".damaged";
    const std::string first = "[Keys]\n\"A\"=dword:1\ngarbage\n\"B\"=dword:2\n";
    dir.write(pal::kRegistryFileName, first);
    // The copy's scratch name is taken by a folder: the copy cannot be written.
    ASSERT_EQ(mkdir(dir.file(copy + ".tmp").c_str(), 0700), 0);
    velmora::test::DebugOutCapture out;
    {
        Registry reg;
        // The open succeeds although the copy could not be made; the good lines are usable, and it
        // is the flush that has to refuse.
        ASSERT_EQ(reg.Open(dir.path()), ERR_OK);
        EXPECT_FALSE(dir.exists(copy));
        RegKeyHandle k = nullptr;
        ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Keys", &k), ERR_OK);
        EXPECT_EQ(reg.SetDword(k, "C", 3), ERR_OK);
        EXPECT_EQ(reg.CloseKey(k), ERR_OK);
        EXPECT_NE(reg.Flush(), ERR_OK);
        EXPECT_EQ(dir.read(pal::kRegistryFileName), first);
        EXPECT_NE(out.text().find("not kept as " + dir.file(copy)), std::string::npos) << out.text();
        // With the folder gone the same Registry can make the copy at its next flush. The change
        // to "C" has stayed pending through the failed one.
        ASSERT_EQ(rmdir(dir.file(copy + ".tmp").c_str()), 0);
        EXPECT_EQ(reg.Flush(), ERR_OK);
        EXPECT_EQ(dir.read(copy), first);
        EXPECT_NE(dir.read(pal::kRegistryFileName), first);
        EXPECT_TRUE(reg.Lookup("Keys", "C").has_value());
    }
    // A second damage: the first one's copy stays, and the log says so.
    const std::string second = "[Keys]\nmore garbage\n";
    dir.write(pal::kRegistryFileName, second);
    Registry again;
    ASSERT_EQ(again.Open(dir.path()), ERR_OK);
    // The flush has replaced the first damaged text, so this copy is the last place that holds it.
    EXPECT_EQ(dir.read(copy), first);
    EXPECT_NE(out.text().find("an earlier damaged copy stays in " + dir.file(copy)), std::string::npos) << out.text();
}

TEST(PalRegistry, ValuesOfASkippedKeyDoNotLandElsewhere) {
    Registry reg;
    std::vector<pal::RegProblem> problems;
    // Seed loads text without a file and answers ERR_FAILED when a line is bad, whereas Open
    // returns ERR_OK and leaves such lines to the problem list.
    EXPECT_EQ(reg.Seed("[Good]\n\"A\"=dword:1\n[Bad\\\\Key]\n\"B\"=dword:2\n", &problems), ERR_FAILED);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[1].reason, "value of a skipped key");
    EXPECT_FALSE(reg.Lookup("Good", "B").has_value());
}

TEST(PalRegistry, DeletingAKeyTakesItsSubtreeAndStalesItsHandles) {
    Registry reg;
    ASSERT_EQ(reg.Seed("[Drivers\\BuiltIn\\ZQDriver]\n\"Dll\"=sz:\"x.dll\"\n[Drivers\\BuiltIn\\ZQDriver\\Sub]\n"
                       "[Drivers\\Other]\n"),
              ERR_OK);
    RegKeyHandle driver = nullptr, sub = nullptr, builtIn = nullptr;
    ASSERT_EQ(reg.OpenKey(pal::kRegRoot, "Drivers\\BuiltIn\\ZQDriver", &driver), ERR_OK);
    // The path is relative to the driver key and, like all names, compared without case.
    ASSERT_EQ(reg.OpenKey(driver, "SUB", &sub), ERR_OK);
    ASSERT_EQ(reg.OpenKey(pal::kRegRoot, "Drivers\\BuiltIn", &builtIn), ERR_OK);

    EXPECT_EQ(reg.DeleteValue(driver, "Dll"), ERR_OK);
    EXPECT_EQ(reg.DeleteValue(driver, "Dll"), ERR_NO_OBJECT);
    EXPECT_EQ(reg.DeleteKey(builtIn, "zqdriver"), ERR_OK);
    EXPECT_EQ(reg.DeleteKey(builtIn, "zqdriver"), ERR_NO_OBJECT);
    EXPECT_FALSE(reg.KeyExists("Drivers\\BuiltIn\\ZQDriver\\Sub"));
    EXPECT_TRUE(reg.KeyExists("Drivers\\Other"));

    // Handles to deleted keys answer ERR_NO_OBJECT, even after a key of the same name is back.
    RegKeyHandle again = nullptr;
    // The new key has the old path but is another key: the old handles must not reach it, or a
    // holder of a stale handle would write into settings made by someone else.
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "Drivers\\BuiltIn\\ZQDriver", &again), ERR_OK);
    EXPECT_EQ(reg.SetDword(driver, "Order", 4), ERR_NO_OBJECT);
    EXPECT_EQ(reg.SetDword(sub, "Order", 4), ERR_NO_OBJECT);
    RegKeyHandle child = nullptr;
    EXPECT_EQ(reg.CreateKey(sub, "X", &child), ERR_NO_OBJECT);
    // A failed create overwrites the caller's handle with the invalid one, so an earlier value
    // cannot be used by mistake.
    EXPECT_EQ(child, RTS_INVALID_HANDLE);
    EXPECT_FALSE(reg.Lookup("Drivers\\BuiltIn\\ZQDriver", "Order").has_value());

    // Handles of deleted keys still have to be closed and close normally. After that the answer
    // changes from ERR_NO_OBJECT, for a key that is gone, to ERR_INVALID_HANDLE, for a handle that
    // is gone.
    for (RegKeyHandle h : {driver, sub, builtIn, again}) EXPECT_EQ(reg.CloseKey(h), ERR_OK);
    EXPECT_EQ(reg.CloseKey(driver), ERR_INVALID_HANDLE);
    EXPECT_EQ(reg.SetDword(driver, "Order", 4), ERR_INVALID_HANDLE);
    EXPECT_EQ(reg.OpenHandleCount(), 0u);
}

TEST(PalRegistry, BadArgumentsGetClearResults) {
    Registry reg;
    RegKeyHandle k = nullptr;
    ASSERT_EQ(reg.CreateKey(pal::kRegRoot, "A", &k, nullptr), ERR_OK);
    RegKeyHandle out = nullptr;
    // An empty part in the middle, at the start and at the end, then a control character and a
    // broken UTF-8 sequence.
    for (const char* path : {"A\\\\B", "\\A", "A\\", "A\\B\x01", "A\\\xC3"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(reg.CreateKey(pal::kRegRoot, path, &out), ERR_PARAMETER);
        EXPECT_EQ(out, RTS_INVALID_HANDLE);
    }
    EXPECT_EQ(reg.CreateKey(pal::kRegRoot, std::string(pal::kRegMaxKeyNameLength + 1, 'k'), &out), ERR_PARAMETER);
    EXPECT_EQ(reg.OpenKey(pal::kRegRoot, "Missing", &out), ERR_NO_OBJECT);
    // An empty path means the key itself, here the root, which cannot be deleted. Nor does the
    // root take values, as the next line shows.
    EXPECT_EQ(reg.DeleteKey(pal::kRegRoot, ""), ERR_PARAMETER);
    EXPECT_EQ(reg.SetDword(pal::kRegRoot, "OnRoot", 1), ERR_PARAMETER);
    EXPECT_EQ(reg.SetValue(k, "x", pal::kRegBinary, nullptr, 3), ERR_PARAMETER);
    EXPECT_EQ(reg.SetString(k, "x", "\xFF"), ERR_PARAMETER);
    // An empty text inside the list would look like the zero that ends it, and the texts after it
    // would be lost to a reader.
    EXPECT_EQ(reg.SetMultiString(k, "x", {"a", ""}), ERR_PARAMETER);

    ASSERT_EQ(reg.SetString(k, "Text", "abc"), ERR_OK);
    RTS_UI32 dword = 0;
    EXPECT_EQ(reg.QueryDword(k, "Text", &dword), ERR_TYPE_MISMATCH);
    EXPECT_EQ(reg.QueryDword(k, "Missing", &dword), ERR_NO_OBJECT);
    RTS_UI8 buffer[8] = {};
    // "abc" with its zero is four UTF-16 units, 8 bytes, so 4 is too small. The refused call puts
    // 8 into size, and the second call passes that on unchanged.
    RTS_UI32 size = 4;
    pal::RegType type = 0;
    EXPECT_EQ(reg.QueryValue(k, "Text", &type, buffer, &size), ERR_BUFFERSIZE);
    EXPECT_EQ(size, 8u);  // tells the size needed
    EXPECT_EQ(reg.QueryValue(k, "Text", &type, buffer, &size), ERR_OK);
    EXPECT_EQ(type, pal::kRegSz);
    EXPECT_EQ(buffer[0], 'a');
    std::string name;
    // Index 0 is "A". Nothing at index 1 also shows that the refused creates left no key under the
    // root.
    EXPECT_EQ(reg.EnumKey(pal::kRegRoot, 1, &name), ERR_NO_MORE_ENTRIES);
    EXPECT_EQ(reg.Flush(), ERR_NOT_INITIALIZED);  // no file attached: nothing is claimed
    reg.CloseKey(k);
}

TEST(PalRegistry, AFileThatCannotBeReadIsNeitherLoadedNorOverwritten) {
    TestDir dir;
    ASSERT_EQ(::mkdir(dir.file(pal::kRegistryFileName).c_str(), 0755), 0);  // unreadable as a file
    Registry reg;
    EXPECT_EQ(reg.Open(dir.path()), ERR_FAILED);
    // A failed open attaches no path, so the flush has no file it could write an empty registry
    // over.
    EXPECT_EQ(reg.FilePath(), "");
    EXPECT_EQ(reg.Flush(), ERR_NOT_INITIALIZED);
    EXPECT_EQ(reg.Open(dir.file("missing-dir")), ERR_NO_OBJECT);
}

TEST(PalRegistry, ConcurrentWritersAllLand) {
    TestDir dir;
    Registry reg;
    ASSERT_EQ(reg.Open(dir.path()), ERR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread has its own subtree, T0 to T3 with 50 keys, so the 200 keys do not collide
        // while the Registry itself is shared.
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 50; ++i) {
                RegKeyHandle k = nullptr;
                std::string path = "T" + std::to_string(t) + "\\K" + std::to_string(i);
                // A failed create is passed over here and shows up as a missing value after the
                // reload.
                if (reg.CreateKey(pal::kRegRoot, path, &k) != ERR_OK) continue;
                reg.SetDword(k, "V", static_cast<RTS_UI32>(i));
                reg.CloseKey(k);
                // Five flushes per thread, at 0, 10, 20, 30 and 40, run while others are changing
                // keys. Their results are not looked at: the flush after the joins has to write
                // whatever is still pending.
                if (i % 10 == 0) reg.Flush();
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(reg.Flush(), ERR_OK);
    Registry reloaded;
    ASSERT_EQ(reloaded.Open(dir.path()), ERR_OK);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) {
            auto v = reloaded.Lookup("T" + std::to_string(t) + "\\K" + std::to_string(i), "V");
            ASSERT_TRUE(v.has_value()) << t << "/" << i;
            // The first byte is the lowest of the dword and holds the whole number, as i stays
            // below 50.
            EXPECT_EQ(v->data[0], i);
        }
    }
}

}  // namespace
