// Packet files: what the writer puts in them, what the reader and the restore take back, the
// persistent list in the settings, stores deferred out of IEC tasks and the restart of the
// runtime with a persistent packet.
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSettingsItf.h"
#include "CmpTraceMgrFile.h"
#include "FileFaults.h"
#include "TraceTestSupport.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

using namespace tracetest;
using velmora::test::FileFault;
using velmora::test::FileFaultCase;
namespace fs = std::filesystem;

namespace {

// Opened in binary mode so that comparisons with the file before a store are byte for byte. A path
// that cannot be opened gives an empty string and no error, so callers that need the file to exist
// check the path first or look for text in the result.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The line feeds are taken off and a final one opens no further line: "a\nb\n" gives two entries,
// not three.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// Giving rfind the position 0 restricts the search to the start of the line. This is a prefix
// test, so "; 130; 300" would also accept a line with the value 3000; callers pick sample times
// and values for which that makes no difference.
bool HasLineStarting(const std::string& text, const std::string& start) {
    for (const std::string& line : Lines(text)) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Runs a command through the shell and returns its standard output. The exit status from pclose is
// dropped, so callers judge by the text alone. The blocks are appended with their byte count and
// not as C strings, because the output can be decoded binary data that contains zero bytes.
std::string RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Reads one entry of the persistent list straight from the settings, past the trace manager, so
// the tests see what the next start would find. The length goes in as the capacity of the buffer.
// A failed read and an entry without a value both come back as an empty string, which the tests
// take as the place behind the end of the list.
std::string ListEntry(RTS_UI32 n) {
    char value[TRACE_FILE_PATH_SIZE] = {};
    RTS_I32 length = sizeof(value);
    const std::string key = "Packet." + std::to_string(n);
    if (SettgGetStringValue("CmpTraceMgr", key.c_str(), value, &length, "", 0) != ERR_OK) return "";
    return value;
}

// Counts the entries of the standard log whose text contains the part. The walk ends on the result
// and not on the slot number. It covers the log from its first entry, so a test that expects one
// more message has to take a count before the action and compare the two.
int LogCount(const char* part) {
    int count = 0;
    LogEntry entry{};
    RTS_RESULT result = ERR_FAILED;
    for (RTS_I32 slot = LogGetFirstEntry(STD_LOGGER, &entry, &result); result == ERR_OK;
         slot = LogGetNextEntry(STD_LOGGER, slot, &entry, &result)) {
        if (strstr(entry.InfoText, part) != nullptr) ++count;
    }
    return count;
}

class Files : public TraceTest {
protected:
    // The file's place on the disk: the one file of that name below the runtime's directory.
    fs::path HostFile(const std::string& name) const {
        // Only the last part of the path is compared, and directories are visited as well as
        // files. When nothing of that name exists the result is an empty path, which several tests
        // use as proof that a store has not written anything yet or that a delete removed the
        // file.
        for (const auto& e : fs::recursive_directory_iterator(runtime_->Path())) {
            if (e.path().filename() == name) return e.path();
        }
        return {};
    }
    // The path the trace manager takes for a file of that name below PlcLogic.
    static std::string OwnPath(const char* app, const char* name) {
        char path[TRACE_FILE_PATH_SIZE];
        // A null application stands for a packet that belongs to none; the helpers and tests pass
        // it through unchanged.
        EXPECT_EQ(tracemgr::PacketFilePath(app, name, path, sizeof(path)), ERR_OK);
        return path;
    }

    // A packet without application, one value record per class, stopped with these samples.
    RTS_HANDLE StoppedPacket(const char* name, const std::vector<TraceRecordConfig>& records,
                             const std::vector<std::vector<Sample>>& samples, RTS_UI32 flags = 0) {
        // Takes the packet through create, add records, complete, start, update and stop, the
        // order the other tests follow by hand. The flags have to be in the configuration before
        // the create call. The buffer takes 10 entries per record, so the callers keep their
        // sample lists shorter than that.
        TracePacketConfig c = Config(name, 10);
        c.Flags = flags;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        EXPECT_EQ(result, ERR_OK);
        std::vector<RTS_HANDLE> handles;
        for (const TraceRecordConfig& r : records) handles.push_back(TraceMgrRecordAdd(p, &r, &result));
        EXPECT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        EXPECT_EQ(TraceMgrPacketStart(p), ERR_OK);
        // The loop ends at the shorter of the two lists, so a caller may pass fewer sample lists
        // than records. With three records and an empty list the packet is still started and
        // stopped, just without samples.
        for (size_t i = 0; i < records.size() && i < samples.size(); ++i) {
            const auto entries = Entries(samples[i], records[i].Variable.Size);
            EXPECT_EQ(TraceMgrRecordUpdate2(p, handles[i], entries.data(), static_cast<RTS_UI32>(entries.size())),
                      ERR_OK);
        }
        EXPECT_EQ(TraceMgrPacketStop(p), ERR_OK);
        return p;
    }

    // The samples of every record of a packet, in record order.
    static std::vector<std::vector<Sample>> AllSamples(RTS_HANDLE p) {
        std::vector<std::vector<Sample>> all;
        RTS_RESULT result = ERR_FAILED;
        // The end of the records shows in the result of the get-next call, not in the handle. The
        // configuration is fetched for each record because Read needs the size of the value to
        // unpack the entries.
        for (RTS_HANDLE r = TraceMgrRecordGetFirst(p, &result); result == ERR_OK;
             r = TraceMgrRecordGetNext(p, r, &result)) {
            TraceRecordConfig c{};
            EXPECT_EQ(TraceMgrRecordGetConfig(p, r, &c), ERR_OK);
            all.push_back(Read(p, r, c.Variable.Size).samples);
        }
        return all;
    }

    // Stores a stopped packet and deletes it, writes one text of its file over (a line with its
    // line feed) and restores the file; null when the restore failed.
    RTS_HANDLE RestoredWith(RTS_HANDLE p, const char* name, const std::string& text, const std::string& changed) {
        // The packet is deleted before the restore, so whatever comes back can only stem from the
        // file. This works because the callers make their packets without the persistent flag:
        // deleting a persistent packet removes its file too.
        EXPECT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
        EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
        const fs::path file = HostFile(std::string(name) + ".trace.csv");
        std::string content = ReadText(file);
        const size_t at = content.find(text);
        // A text that is not in the file fails the test here. Otherwise an unchanged file would be
        // restored and the caller would check the wrong thing. Only the first place is replaced,
        // and the line feed in the text keeps "; 5; 2.5" from matching the beginning of a longer
        // number.
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << text << " in " << content;
            return nullptr;
        }
        content.replace(at, text.size(), changed);
        std::ofstream(file, std::ios::trunc) << content;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE back = TraceMgrPacketRestore(OwnPath(nullptr, name).c_str(), &result);
        EXPECT_EQ(result, ERR_OK);
        return result == ERR_OK ? back : nullptr;
    }
};

// Gives the raw bytes of a value in the low end of a 64-bit word, with the rest zero, in the form
// a Sample carries it. There is no sign extension: on a little-endian machine an int8_t of -3
// becomes 0xFD and an int16_t of -5 becomes 0xFFFB. Comparing these patterns also tells apart
// reals that differ in the last bit.
template <typename T>
RTS_UI64 Bits(T v) {
    RTS_UI64 bits = 0;
    memcpy(&bits, &v, sizeof(v));
    return bits;
}

// Stores one packet with a record per type class, deletes it and restores it, then compares all
// samples as bit patterns. The text of the file is checked as well, since a writer and a reader
// with the same error would still agree with each other.
TEST_F(Files, SamplesOfEveryWrittenClassComeBackBitForBit) {
    struct Case {
        const char* name;
        RTS_UI32 typeClass;
        RTS_UI32 size;
        std::vector<RTS_UI64> values;
    };
    // The values mix the limits of the classes with ordinary numbers. For the two real classes
    // they are the smallest normal number, the most negative finite one, 0.1, which has no exact
    // binary form, and the smallest subnormal. A writer with too few digits would lose at least
    // one of them.
    const std::vector<Case> cases = {
        {"sint", 6, 1, {Bits<int8_t>(-3), Bits<int8_t>(127), Bits<int8_t>(-128)}},
        {"int", 7, 2, {Bits<int16_t>(-5), Bits<int16_t>(32767)}},
        {"uint", 11, 2, {300, 65535}},
        {"dint", 8, 4, {Bits<int32_t>(-2147483647 - 1), Bits<int32_t>(123456789)}},
        {"udint", 12, 4, {4294967295u}},
        {"bool", 0, 1, {0, 1}},
        {"real", 14, 4, {Bits(1.17549435e-38f), Bits(-3.40282347e38f), Bits(0.1f), Bits(1e-45f)}},
        {"lreal", 15, 8, {Bits(2.2250738585072014e-308), Bits(-1.7976931348623157e308), Bits(0.1), Bits(4.9e-324)}},
    };
    std::vector<TraceRecordConfig> records;
    std::vector<std::vector<Sample>> samples;
    for (const Case& c : cases) {
        records.push_back(ValueRecord(c.name, c.typeClass, c.size));
        std::vector<Sample> s;
        RTS_UI32 time = 120;
        // The time is raised before it is used, so the first sample of each record is at 130 and
        // the next at 140. The line checks further down rely on that 130.
        for (RTS_UI64 v : c.values) s.push_back({time += 10, v});
        samples.push_back(s);
    }
    RTS_HANDLE p = StoppedPacket("Classes", records, samples);
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const std::string text = ReadText(HostFile("Classes.trace.csv"));
    // The first two lines show that signed classes are written with their sign: the stored
    // patterns are 0xFD and 0xFFFB, which would read 253 and 65531 if taken as unsigned.
    EXPECT_TRUE(HasLineStarting(text, "; 130; -3")) << text;
    EXPECT_TRUE(HasLineStarting(text, "; 130; -5")) << text;
    EXPECT_TRUE(HasLineStarting(text, "; 130; 300")) << text;

    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE back = TraceMgrPacketRestore(OwnPath(nullptr, "Classes").c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(back, &state), ERR_OK);
    EXPECT_EQ(state.State, static_cast<RTS_UI32>(TRACE_PACKET_STATE_STOPPED));
    EXPECT_EQ(AllSamples(back), samples);
}

// The store writes the shortest form "2.5"; the test swaps in the six-decimal form of the same
// number. 2.5 is exact in binary, so both texts must give the same bits.
TEST_F(Files, AFileInTheOlderFixedPointFormStillReads) {
    RTS_HANDLE p = StoppedPacket("Old", {ValueRecord("r", 15, 8)}, {{{5, Bits(2.5)}}});
    RTS_HANDLE back = RestoredWith(p, "Old", "; 5; 2.5\n", "; 5; 2.500000\n");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{{{5, Bits(2.5)}}}));
}

TEST_F(Files, AProgramOfMoreThanSixteenBytesGoesThroughBase64AndBack) {
    std::vector<RTS_UI8> code(40);
    // Gives a spread of byte values above and below 127: the first is 251, the second 288 cut to
    // 32. The factor 37 is odd, so no value repeats within the 40 bytes and a swapped or lost byte
    // shows up.
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<RTS_UI8>(i * 37 + 251);
    TraceRecordConfig r = ValueRecord("prog", 12, 4);
    r.Variable.Address.AddrFlags = TRACE_ADDR_BYTECODE;
    r.Variable.Address.ByteCode.pCode = code.data();
    r.Variable.Address.ByteCode.SizeInBytes = static_cast<RTS_UI32>(code.size());
    RTS_HANDLE p = StoppedPacket("Prog", {r}, {});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);

    const fs::path file = HostFile("Prog.trace.csv");
    std::string base64;
    for (const std::string& line : Lines(ReadText(file))) {
        const std::string key = "0.Address.Monitoring2.ByteCode; ";
        if (line.rfind(key, 0) == 0) base64 = line.substr(key.size());
    }
    // Base64 turns each started group of three bytes into four characters: 40 bytes make 14
    // groups, (40 + 2) / 3 in whole numbers, and so 56 characters. The last group holds a single
    // byte, so the padding is exercised too. A key that is missing leaves the text empty and stops
    // the test here.
    ASSERT_EQ(base64.size(), (code.size() + 2) / 3 * 4);
    // Decoded by the system's own tool and not by the component's reader, so that an encoder and a
    // decoder that share an error cannot hide it from the test.
    const std::string decoded = RunShell("printf '%s' '" + base64 + "' | base64 -d");
    EXPECT_EQ(std::vector<RTS_UI8>(decoded.begin(), decoded.end()), code);

    TracePacketFileConfig config{};
    // The array has one slot more than the file has records, so the count of 1 comes from the file
    // and not from the capacity. The program's bytes are reached through a pointer in the record
    // that was read, so they are compared before the release.
    TraceRecordConfig read[2]{};
    RTS_UI32 count = 0;
    ASSERT_EQ(TraceMgrGetConfigFromFile(OwnPath(nullptr, "Prog").c_str(), &config, read, 2, &count), ERR_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(read[0].Variable.Address.ByteCode.SizeInBytes, code.size());
    EXPECT_EQ(std::vector<RTS_UI8>(read[0].Variable.Address.ByteCode.pCode,
                                   read[0].Variable.Address.ByteCode.pCode + code.size()),
              code);
    EXPECT_EQ(TraceMgrGetConfigFromFileRelease(&config, read, count), ERR_OK);
}

TEST_F(Files, ATriggerThatDidNotFireWritesNoDateAndTheConditionStillReads) {
    // The level is a raw 8-byte field of which the trigger's type uses the first two bytes here.
    // With the low byte first, 7 followed by zeros is the INT 7 that the file must show as
    // "Trigger.Level; 7".
    RTS_UI8 level[8] = {7};
    TraceTriggerDesc trigger{};
    trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    trigger.Edge = TRACE_EDGE_RISING;
    trigger.Position = 50;
    trigger.Variable.pszName = "Trig";
    trigger.Variable.TypeClass = 7;
    trigger.Variable.Size = 2;
    memcpy(trigger.Level, level, sizeof(level));
    TraceVariableDesc condition{};
    condition.pszName = "Cond";
    condition.TypeClass = 0;
    condition.Size = 1;
    TracePacketConfig c = Config("Trig", 10);
    c.pTrigger = &trigger;
    c.pCondition = &condition;
    // The file keeps one key per line, so a line feed inside the comment would break the format.
    // The read further down expects a blank in its place.
    c.pszComment = "a comment\nover two lines";
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    // The packet has neither been completed nor started: the store writes the configuration alone,
    // which is all this test needs.
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const std::string text = ReadText(HostFile("Trig.trace.csv"));
    EXPECT_FALSE(HasLineStarting(text, "Trigger.Date")) << text;
    EXPECT_TRUE(HasLineStarting(text, "Trigger.Level; 7")) << text;

    TracePacketFileConfig read{};
    RTS_UI32 count = 0;
    // With no array for the records the call answers its own error code, yet the packet's part of
    // the configuration has been filled in. The checks below depend on that, and the configuration
    // is still released at the end.
    EXPECT_EQ(TraceMgrGetConfigFromFile(OwnPath(nullptr, "Trig").c_str(), &read, nullptr, 100, &count),
              tracemgr::TRACE_ERR_NO_RECORD_ARRAY);
    EXPECT_STREQ(read.Config.pszName, "Trig");
    EXPECT_STREQ(read.Config.pszComment, "a comment over two lines");
    ASSERT_NE(read.Config.pTrigger, nullptr);
    EXPECT_STREQ(read.Config.pTrigger->Variable.pszName, "Trig");
    EXPECT_EQ(read.Config.pTrigger->Level[0], 7);
    EXPECT_EQ(read.Config.pTrigger->Position, 50);
    ASSERT_NE(read.Config.pCondition, nullptr);
    EXPECT_STREQ(read.Config.pCondition->pszName, "Cond");
    EXPECT_EQ(read.Config.BufferEntries, 10u);
    TraceMgrGetConfigFromFileRelease(&read, nullptr, 0);
}

TEST_F(Files, AFiredTriggerComesBackWithItsDateAndTheSamplesOfTheStop) {
    TraceTriggerDesc trigger{};
    // This trigger counts its updates after the firing directly through UpdatesAfterTrigger
    // instead of a position in percent of the buffer.
    trigger.Flags = TRACE_TRIGGER_FLAG_USED | TRACE_TRIGGER_FLAG_UPDATES_GIVEN;
    trigger.Edge = TRACE_EDGE_RISING;
    trigger.UpdatesAfterTrigger = 1;
    trigger.Variable.pszName = "Trig";
    trigger.Variable.TypeClass = 12;
    trigger.Variable.Size = 4;
    TracePacketConfig c = Config("Fired", 10);
    c.pTrigger = &trigger;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = ValueRecord("v", 12, 4);
    RTS_HANDLE r = TraceMgrRecordAdd(p, &rc, &result);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    const auto entries = Entries({{1, 10}, {2, 20}}, 4);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
    // No task evaluates the trigger in this test, so its fired state is set by hand: the state,
    // the date 1700000000 and the timestamp 2, which is the time of the second sample. It has to
    // be set before the stop, so that the stopped packet carries it into the file.
    const TraceTriggerState fired{TRACE_TRIGGER_STATE_TRIGGERED, 1700000000u, 2};
    ASSERT_EQ(TraceMgrPacketSetTriggerState(p, &fired), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    // The start time comes from the runtime and cannot be written into the test as a constant, so
    // it is remembered here and compared with the restored packet's.
    TracePacketState before{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &before), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    EXPECT_TRUE(HasLineStarting(ReadText(HostFile("Fired.trace.csv")), "Trigger.Date; 1700000000"));
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);

    RTS_HANDLE back = TraceMgrPacketRestore(OwnPath(nullptr, "Fired").c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    TracePacketState after{};
    ASSERT_EQ(TraceMgrPacketGetState(back, &after), ERR_OK);
    EXPECT_EQ(after.State, static_cast<RTS_UI32>(TRACE_PACKET_STATE_STOPPED));
    EXPECT_EQ(after.TriggerState.State, static_cast<RTS_UI32>(TRACE_TRIGGER_STATE_TRIGGERED));
    EXPECT_EQ(after.TriggerState.Date, 1700000000u);
    EXPECT_EQ(after.TriggerState.Timestamp, 2u);
    EXPECT_EQ(after.StartTime, before.StartTime);
    EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{{{1, 10}, {2, 20}}}));
}

// Goes from a whole file to ever worse ones. An array that is missing or too small still reports
// what was found, damage inside a record shortens the list of records, and damage in the packet's
// own lines or an empty file fails the read.
TEST_F(Files, RecordCountsAndDamagedFilesGiveTheirResults) {
    RTS_HANDLE p = StoppedPacket("Three", {ValueRecord("a", 12, 4), ValueRecord("b", 12, 4), ValueRecord("c", 12, 4)}, {});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const std::string path = OwnPath(nullptr, "Three");
    TracePacketFileConfig config{};
    TraceRecordConfig records[3]{};
    RTS_UI32 count = 0;
    // Without an array the records are still counted, so a caller can learn from the count of 3
    // how many slots to provide.
    EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, nullptr, 100, &count), 22);
    EXPECT_EQ(count, 3u);
    TraceMgrGetConfigFromFileRelease(&config, nullptr, 0);
    // Two slots for three records: the first two are filled in and the count says 2, not 3. The
    // count is therefore also the right number to hand to the release, although the call did not
    // return ERR_OK.
    EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, records, 2, &count), ERR_OUT_OF_RANGE);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(records[1].Variable.pszName, "b");
    TraceMgrGetConfigFromFileRelease(&config, records, count);

    // A record whose lines stop scanning ends the records; a text key that is not there the read.
    const fs::path file = HostFile("Three.trace.csv");
    std::string text = ReadText(file);
    // The 13 characters are the whole key with its separator and blank; the added x makes the
    // number behind it unreadable. Only record 0 remains afterwards: record 2 is intact, but it
    // lies behind the damage and is lost with record 1, while the read itself still succeeds.
    text.replace(text.find("1.GraphType; "), 13, "1.GraphType; x");
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, records, 3, &count), ERR_OK);
    EXPECT_EQ(count, 1u);
    TraceMgrGetConfigFromFileRelease(&config, records, count);
    // The damage from the step before is still in the text. The missing key belongs to the
    // packet's own lines, which are read before the records, so the result changes from a
    // shortened list to a failure.
    text.replace(text.find("Name; "), 6, "Nome; ");
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, records, 3, &count), ERR_FAILED);
    std::ofstream(file, std::ios::trunc) << "";
    EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, records, 3, &count), ERR_NO_MORE_ENTRIES);
    EXPECT_NE(TraceMgrGetConfigFromFile(OwnPath(nullptr, "Missing").c_str(), &config, records, 3, &count), ERR_OK);
}

// A number that does not fit its field names another value (area 65537 is area 1, a YAxis of 256
// is 0): it is damage like a number that does not scan. In a record it ends the records; in the
// packet's own lines, its trigger or its condition, the read fails.
TEST_F(Files, NumbersThatDoNotFitTheirFieldsAreDamage) {
    // This packet only serves to create a file at a path the trace manager accepts. Its content is
    // replaced in each round by a changed copy of the golden file.
    RTS_HANDLE p = StoppedPacket("Cut", {ValueRecord("a", 12, 4)}, {});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const std::string path = OwnPath(nullptr, "Cut");
    const fs::path file = HostFile("Cut.trace.csv");
    ASSERT_FALSE(file.empty());
    const std::string golden = ReadText(std::string(TRACEMGR_TEST_DATA) + "/App.Golden.trace.csv");
    // Most of these numbers would turn back into the original value if they were simply cut to the
    // field: 4294967310 is 2^32 + 14, 276 is 256 + 20, and -18446744073709551612 is 4 modulo 2^64.
    // A reader that cuts would thus give plausible data, and only the result and the count reveal
    // it. The records column counts the records before the damage and is compared only when the
    // read succeeds.
    const struct {
        const char* line;
        const char* changed;
        RTS_RESULT read;
        RTS_UI32 records;
    } cases[] = {
        {"1.YAxis; 0", "1.YAxis; 255", ERR_OK, 2},  // fits
        {"0.Address.Area; 1", "0.Address.Area; 65537", ERR_OK, 0},
        {"1.YAxis; 0", "1.YAxis; 256", ERR_OK, 1},
        {"1.Class; 14", "1.Class; 4294967310", ERR_OK, 1},
        {"1.Size; 4", "1.Size;  -4294967292", ERR_OK, 1},
        {"1.GraphColor; 0", "1.GraphColor; 99999999999999999999", ERR_OK, 1},
        {"Trigger.Position; 20", "Trigger.Position; 276", ERR_FAILED, 0},
        {"Condition.Area; 1", "Condition.Area; 65537", ERR_FAILED, 0},
        {"BufferEntries; 4", "BufferEntries; 4294967300", ERR_FAILED, 0},
        // A sign behind any blank the number scan skips, a vertical tab or a form feed as well.
        {"1.Size; 4", "1.Size; \v-18446744073709551612", ERR_OK, 1},
        {"BufferEntries; 4", "BufferEntries; \f-18446744073709551612", ERR_FAILED, 0},
        // The trigger's level in the width of its class (BOOL: one byte).
        {"Trigger.Level; 1", "Trigger.Level; 257", ERR_FAILED, 0},
        // A REAL's level beyond the type (an infinity the file does not name).
        {"Trigger.Variable.Class; 0\nTrigger.Variable.Size; 1\nTrigger.Level; 1",
         "Trigger.Variable.Class; 14\nTrigger.Variable.Size; 4\nTrigger.Level; 1e39", ERR_FAILED, 0},
        {"Trigger.Variable.Class; 0\nTrigger.Variable.Size; 1\nTrigger.Level; 1",
         "Trigger.Variable.Class; 14\nTrigger.Variable.Size; 4\nTrigger.Level; -1e39", ERR_FAILED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        std::string text = golden;
        // The line feed is part of the search, so that "1.Size; 4" cannot match a longer number,
        // but it is not part of the replaced length and stays in the file. The texts must exist in
        // the golden file exactly as given, so a change to that file has to be carried over to
        // this table.
        const size_t at = text.find(std::string(c.line) + "\n");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen(c.line), c.changed);
        std::ofstream(file, std::ios::trunc) << text;
        TracePacketFileConfig config{};
        TraceRecordConfig records[4]{};
        RTS_UI32 count = 0;
        EXPECT_EQ(TraceMgrGetConfigFromFile(path.c_str(), &config, records, 4, &count), c.read);
        if (c.read == ERR_OK) {
            EXPECT_EQ(count, c.records);
            // Both records survive only in the first case, where 255 is the largest value the
            // field holds. The value is checked there to show that the limit itself is accepted.
            if (c.records == 2) {
                EXPECT_EQ(records[1].YAxis, 255);
            }
            TraceMgrGetConfigFromFileRelease(&config, records, count);
        }
    }

    // Nor is a sample whose time passes 32 bits one of another time.
    RTS_HANDLE q = StoppedPacket("Times", {ValueRecord("t", 12, 4)}, {{{130, 7}, {140, 8}}});
    ASSERT_EQ(TraceMgrPacketStore(q, nullptr), ERR_OK);
    const fs::path times = HostFile("Times.trace.csv");
    std::string text = ReadText(times);
    ASSERT_NE(text.find("; 140; 8\n"), std::string::npos) << text;
    // The 8 replaced characters are the line without its line feed. 4294967326 is 2^32 + 30, so a
    // time cut to 32 bits would come back as a sample at 30, before the one at 130.
    text.replace(text.find("; 140; 8\n"), 8, "; 4294967326; 8");
    std::ofstream(times, std::ios::trunc) << text;
    ASSERT_EQ(TraceMgrPacketDelete(q), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE back = TraceMgrPacketRestore(OwnPath(nullptr, "Times").c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{{{130, 7}}}));
}

// A sample value beyond its class's range would come back as another value (264 in a SINT as 8):
// the line is damage like one that does not scan, and the restore leaves the sample out.
TEST_F(Files, SampleValuesBeyondTheirClassAreDamage) {
    // Cut to their size, these numbers would come back as ordinary values: 264 and 65544 as 8,
    // -129 as 127, 256 as 0 and 32768 as -32768. The negative number behind the tab is 8 modulo
    // 2^64, which an unsigned scan would accept. Class and size belong together in each row.
    const struct {
        const char* name;
        RTS_UI32 typeClass;
        RTS_UI32 size;
        const char* changed;
    } cases[] = {
        {"Sint", 6, 1, "; 140; 264"},
        {"Sint2", 6, 1, "; 140; -129"},
        {"Byte", 2, 1, "; 140; 256"},
        {"Uint", 11, 2, "; 140; 65544"},
        {"Uint2", 11, 2, "; 140; \t-18446744073709551608"},
        {"Int", 7, 2, "; 140; 32768"},
        {"Dint", 8, 4, "; 140; 4294967304"},
        {"Udint", 12, 4, "; 140; 4294967304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed);
        RTS_HANDLE p = StoppedPacket(c.name, {ValueRecord("v", c.typeClass, c.size)}, {{{130, 7}, {140, 8}}});
        RTS_HANDLE back = RestoredWith(p, c.name, "; 140; 8\n", std::string(c.changed) + "\n");
        ASSERT_NE(back, nullptr);
        // The sample at 130 must still be there: a damaged line costs its own sample and not the
        // ones before it or the whole restore.
        EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{{{130, 7}}}));
        EXPECT_EQ(TraceMgrPacketDelete(back), ERR_OK);
    }
}

// A REAL or LREAL text beyond the type's range would come back as an infinity; the type's limits,
// the infinities and the not-a-number the writer writes, and numbers too small for the type
// (written for the smallest values) still load. (The trigger's level: in the table above.)
TEST_F(Files, RealValuesBeyondTheirTypeAreDamageAndTheirLimitsStillLoad) {
    // The value column is used only for rows that are kept. It holds bit patterns because a
    // not-a-number is unequal to itself as a number, while its pattern can be compared. INFINITY
    // is a float, so the LREAL row has to convert it first; otherwise Bits would produce the
    // 4-byte pattern. 1e-50 is too small for a REAL and is expected as zero, not as damage.
    const struct {
        RTS_UI32 typeClass;
        const char* text;
        bool kept;
        RTS_UI64 value;
    } cases[] = {
        {14, "1e39", false, 0},
        {14, "-3.5e38", false, 0},
        {14, "0x1p128", false, 0},
        {14, "3.40282347e+38", true, Bits(3.40282347e38f)},
        {14, "-inf", true, Bits(-INFINITY)},
        {14, "nan", true, Bits(NAN)},
        {14, "1.40129846e-45", true, Bits(1e-45f)},
        {14, "1e-50", true, Bits(0.0f)},
        {15, "1e309", false, 0},
        {15, "-1.8e308", false, 0},
        {15, "1.7976931348623157e+308", true, Bits(1.7976931348623157e308)},
        {15, "inf", true, Bits(static_cast<double>(INFINITY))},
        {15, "4.9406564584124654e-324", true, Bits(4.9e-324)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The class decides both the size and the patterns of the samples: 1.0f and 1.0 have
        // different bits, so the expected list has to be built with the same choice. Both classes
        // write 2.0 as "2", which lets one search text serve for the two.
        const bool real = c.typeClass == 14;
        const RTS_UI32 size = real ? 4 : 8;
        RTS_HANDLE p = StoppedPacket("Reals", {ValueRecord("r", c.typeClass, size)},
                                     {{{130, real ? Bits(1.0f) : Bits(1.0)}, {140, real ? Bits(2.0f) : Bits(2.0)}}});
        RTS_HANDLE back = RestoredWith(p, "Reals", "; 140; 2\n", std::string("; 140; ") + c.text + "\n");
        ASSERT_NE(back, nullptr);
        std::vector<Sample> expected{{130, real ? Bits(1.0f) : Bits(1.0)}};
        if (c.kept) expected.push_back({140, c.value});
        EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{expected}));
        // The next round creates a packet under this same name, so the restored one has to go
        // first.
        EXPECT_EQ(TraceMgrPacketDelete(back), ERR_OK);
    }
}

TEST_F(Files, ASymbolicRecordWhoseVariableIsGoneIsNotRestoredAndTheSixthMessageIsTheSuppression) {
    std::vector<TraceRecordConfig> records;
    std::vector<std::string> names;
    // The names are all in place before the loop below takes pointers to their characters. Adding
    // to the vector while pointers are out could move the strings and leave the records with
    // dangling names.
    for (int i = 0; i < 7; ++i) names.push_back("Gone" + std::to_string(i));
    for (const std::string& n : names) {
        TraceRecordConfig r = ValueRecord(n.c_str(), 12, 4);
        r.Variable.Address.AddrFlags = TRACE_ADDR_SYMBOLIC;
        records.push_back(r);
    }
    // Of the eight records, this one alone needs no symbol. It shows that the restore goes on
    // behind the seven that fail and still succeeds as a whole.
    records.push_back(ValueRecord("kept", 12, 4));
    RTS_HANDLE p = StoppedPacket("Sym", records, {});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);

    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE back = TraceMgrPacketRestore(OwnPath(nullptr, "Sym").c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE r = TraceMgrRecordGetFirst(back, &result);
    ASSERT_EQ(result, ERR_OK);
    TraceRecordConfig only{};
    ASSERT_EQ(TraceMgrRecordGetConfig(back, r, &only), ERR_OK);
    EXPECT_STREQ(only.Variable.pszName, "kept");
    TraceMgrRecordGetNext(back, r, &result);
    EXPECT_NE(result, ERR_OK);
    // Seven records fail: the first five are logged one by one, the sixth gives the note about the
    // suppression, and the seventh adds nothing.
    EXPECT_EQ(LogCount("Symbolic var access: no symbolic information found"), 5);
    EXPECT_EQ(LogCount("Further symbolic var access errors have been suppressed."), 1);
}

TEST_F(Files, ASymbolicRecordIsFoundAgainByNameAndItsTypeClass) {
    ASSERT_NE(LoadTestApp(), nullptr);
    TracePacketConfig c = Config("App1.Sym", 10, "App1");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    // Both records name the same variable and both are accepted when they are added. The class is
    // compared with the symbol only at the restore, where the record with class 7 is dropped with
    // a log message and the one with class 12 is kept.
    for (RTS_UI32 typeClass : {12u, 7u}) {  // UDINT as it is, INT as it is not
        TraceRecordConfig r = ValueRecord("Globals.MainCycles", typeClass, 4);
        r.Variable.Address.AddrFlags = TRACE_ADDR_SYMBOLIC | TRACE_ADDR_SAMPLED;
        TraceMgrRecordAdd(p, &r, &result);
        ASSERT_EQ(result, ERR_OK);
    }
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);

    RTS_HANDLE back = TraceMgrPacketRestore(OwnPath("App1", "App1.Sym").c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE r = TraceMgrRecordGetFirst(back, &result);
    ASSERT_EQ(result, ERR_OK);
    TraceRecordConfig found{};
    ASSERT_EQ(TraceMgrRecordGetConfig(back, r, &found), ERR_OK);
    EXPECT_EQ(found.Variable.TypeClass, 12u);
    // A pointer to the symbol cannot come out of a file, so a value here means that the restore
    // looked the name up again in the loaded application.
    EXPECT_NE(found.Variable.Address.Symbolic.pVarInfo, nullptr);
    TraceMgrRecordGetNext(back, r, &result);
    EXPECT_NE(result, ERR_OK);
    EXPECT_EQ(LogCount("Symbolic var access: type mismatch for 'App1.Globals.MainCycles', expected type class 7"), 1);
}

TEST_F(Files, ThePersistentListGrowsOnceAndClosesItsGapsWhenAnEntryGoes) {
    std::vector<RTS_HANDLE> packets;
    const std::string longName(60, 'L');
    // The fourth name has 60 characters, to show that a long name is stored whole and does not
    // disturb the numbering of the entries around it.
    for (const char* name : {"P0", "P1", "P2", longName.c_str(), "P4"}) {
        TracePacketConfig c = Config(name, 4);
        c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
        RTS_RESULT result = ERR_FAILED;
        packets.push_back(TraceMgrPacketCreate(&c, &result));
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(TraceMgrPacketComplete(packets.back()), ERR_OK);
    }
    ASSERT_EQ(TraceMgrPacketComplete(packets[0]), ERR_OK);  // listed once only
    EXPECT_EQ(ListEntry(0), "P0");
    EXPECT_EQ(ListEntry(1), "P1");
    EXPECT_EQ(ListEntry(2), "P2");
    EXPECT_EQ(ListEntry(3), longName);  // a long name keeps its key
    EXPECT_EQ(ListEntry(4), "P4");
    EXPECT_EQ(ListEntry(5), "");
    EXPECT_FALSE(HostFile("P1.trace.csv").empty());

    // The packet's file goes, with what a store cut off by a crash left under the temporary name.
    const fs::path file = HostFile("P1.trace.csv");
    // Laid beside the real file before the delete, as a leftover of an interrupted store would be.
    // The delete has to remove it together with the packet file.
    std::ofstream(file.string() + ".tmp") << "cut off";
    ASSERT_EQ(TraceMgrPacketDelete(packets[1]), ERR_OK);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // Entry 1 is gone and the ones behind it move down: P2 from 2 to 1, the long name from 3 to 2
    // and P4 from 4 to 3. The last key must be emptied as well, or P4 would be listed twice.
    EXPECT_EQ(ListEntry(0), "P0");
    EXPECT_EQ(ListEntry(1), "P2");
    EXPECT_EQ(ListEntry(2), longName);
    EXPECT_EQ(ListEntry(3), "P4");
    EXPECT_EQ(ListEntry(4), "");
    EXPECT_TRUE(HostFile("P1.trace.csv").empty());
}

TEST_F(Files, AFailedStoreReportsItsErrorAndLeavesNoTornFileBehind) {
    RTS_HANDLE p = StoppedPacket("Blocked", {ValueRecord("v", 12, 4)}, {{{1, 1}}});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const fs::path file = HostFile("Blocked.trace.csv");
    const fs::path dir = file.parent_path();
    // A directory in the file's place cannot be replaced, whatever rights the test has; the
    // file is written whole beside it first.
    fs::remove(file);
    fs::create_directory(file);
    // The file inside keeps the directory from being replaced or removed as an empty one, and its
    // content shows afterwards that the failed store did not touch it.
    std::ofstream(file / "inside") << "x";
    EXPECT_NE(TraceMgrPacketStore(p, nullptr), ERR_OK);
    EXPECT_EQ(ReadText(file / "inside"), "x");
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

// The packet file with each fault of the file layer: the store answers the failure, the log says
// so, and the file before is byte for byte as it was; a directory that cannot be synced after the
// rename leaves the new file in place, said so.
TEST_F(Files, AStoreTheFileLayerFailsKeepsTheFileBefore) {
    RTS_HANDLE p = StoppedPacket("Faulty", {ValueRecord("v", 12, 4)}, {{{1, 1}}});
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    const fs::path file = HostFile("Faulty.trace.csv");
    ASSERT_FALSE(file.empty());
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE r = TraceMgrRecordGetFirst(p, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_UI32 value = 1;
    // Every store's file differs from the one before: a new recording with a sample of its own.
    auto changed = [&] {
        // The value grows with each call, starting at 2. If the content stayed the same, a store
        // that had overwritten the file despite its failure would look like one that had left it
        // alone.
        const auto entries = Entries({{10, ++value}}, 4);
        if (TraceMgrPacketStart(p) != ERR_OK ||
            TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())) != ERR_OK) {
            return ERR_FAILED;
        }
        return TraceMgrPacketStop(p);
    };
    for (const FileFaultCase& fault : velmora::test::WriteFaults()) {
        SCOPED_TRACE(fault.what);
        const std::string before = ReadText(file);
        // Counted before each fault, because the log keeps the messages of the earlier rounds.
        // Exactly one more is expected per failed store.
        const int logged = LogCount("Storing trace packet <packet>Faulty</packet> in <file>");
        ASSERT_EQ(changed(), ERR_OK);
        {
            // The fault lasts as long as this object lives, so the block ends before the file is
            // looked at again and before the next recording is made.
            FileFault failing(fault);
            EXPECT_NE(TraceMgrPacketStore(p, nullptr), ERR_OK);
            // Proves that the store really reached the failing step. Without this check a store
            // that failed for another reason, or a fault that no longer applies, would pass
            // unnoticed.
            EXPECT_GT(failing.hits(), 0);
        }
        EXPECT_EQ(ReadText(file), before);
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        EXPECT_EQ(LogCount("Storing trace packet <packet>Faulty</packet> in <file>"), logged + 1);
    }
    // One more change, so that the last store has something new to write. After the directory
    // fault the file must hold this newest value, which tells a completed replacement from a kept
    // old file.
    ASSERT_EQ(changed(), ERR_OK);
    {
        FileFault failing(velmora::test::DirectorySyncFault());
        EXPECT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    }
    EXPECT_TRUE(HasLineStarting(ReadText(file), "; 10; " + std::to_string(value))) << ReadText(file);
    EXPECT_EQ(LogCount("Trace packet <packet>Faulty</packet> stored, but its directory could not be synced"), 1);
}

TEST_F(Files, StoresGoOnWhileRecordsAreRemovedAndThePacketIsDeleted) {
    std::vector<TraceRecordConfig> records(12, ValueRecord("v", 12, 4));
    std::vector<std::vector<Sample>> samples(12, std::vector<Sample>{{1, 1}, {2, 2}, {3, 3}});
    RTS_HANDLE p = StoppedPacket("Busy", records, samples);
    std::atomic<bool> done{false};
    std::atomic<int> stored{0};
    std::thread writer([&] {
        // Stores without a pause until the main thread sets the flag. Once the packet is deleted
        // its handle is no longer valid, so ERR_PARAMETER is an expected answer from then on; any
        // other error fails the test.
        while (!done.load()) {
            const RTS_RESULT r = TraceMgrPacketStore(p, nullptr);
            if (r == ERR_OK) ++stored;
            else if (r != ERR_PARAMETER) ADD_FAILURE() << r;
        }
    });
    // Waits for the first successful store, so that the removals below really overlap with a
    // running writer and do not finish before the thread has begun.
    ASSERT_TRUE(Eventually([&] { return stored.load() > 0; }));
    RTS_RESULT result = ERR_FAILED;
    // Fetches the first record anew after each removal and does not ask for the one behind it,
    // because a removed record's handle cannot serve as the starting point for the next.
    for (RTS_HANDLE r = TraceMgrRecordGetFirst(p, &result); result == ERR_OK; r = TraceMgrRecordGetFirst(p, &result)) {
        ASSERT_EQ(TraceMgrRecordRemove(p, r), ERR_OK);
    }
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    done = true;
    writer.join();
    // Read only after the join: until then a store could still be under way and the shared counter
    // could rightly be above zero.
    EXPECT_EQ(tracemgr::S().waiting.load(), 0);
}

TEST_F(Files, AStoreAskedForInATaskIsWrittenAtTheNextCommCycleAndRetriedUntilItSucceeds) {
    velmora::test::IecLoadedApp* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_UI8* counter = app->Address("TestAppMainCycles");
    TracePacketConfig c = Config("App1.Deferred", 100, "App1", "MainTask");
    c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    const TraceRecordConfig r = RecordOf(AreaVariable(app->Record(), counter, 12, 4));
    TraceMgrRecordAdd(p, &r, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    const fs::path file = HostFile("App1.Deferred.trace.csv");
    ASSERT_FALSE(file.empty());
    // Completing a persistent packet has already written its file. It is removed here so that a
    // file found later can only come from the deferred store.
    fs::remove(file);

    // The task's own stop (a fired trigger's end) asks for the store from inside the cycle.
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    // The trigger is reported as fired by hand. The task then ends the recording in one of its
    // next cycles, and the test waits for the stopped state instead of calling stop itself, since
    // a stop from this thread would not ask for the store inside the task.
    const TraceTriggerState fired{TRACE_TRIGGER_STATE_TRIGGERED, 1, 1};
    ASSERT_EQ(TraceMgrPacketSetTriggerState(p, &fired), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        TracePacketState s{};
        return TraceMgrPacketGetState(p, &s) == ERR_OK && s.State == TRACE_PACKET_STATE_STOPPED;
    }));
    TracePacketConfig now{};
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &now), ERR_OK);
    // After the task's stop the request exists only as this flag, and no file has been written.
    // The test calls the communication cycle itself further down, so it decides when the write is
    // tried.
    EXPECT_NE(now.Flags & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
    EXPECT_FALSE(fs::exists(file));

    // While the file cannot be put in its place the store stays pending; the first failure is
    // logged, not every cycle's.
    fs::create_directory(file);
    std::ofstream(file / "inside") << "x";
    // Two cycles run against the blocked path below. The flag must survive both of them, while the
    // log grows by a single message.
    const int logged = LogCount("Storing trace packet <packet>App1.Deferred</packet>");
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &now), ERR_OK);
    EXPECT_NE(now.Flags & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
    EXPECT_EQ(LogCount("Storing trace packet <packet>App1.Deferred</packet>"), logged + 1);
    // With the directory and its content gone, the next cycle succeeds without a new request. This
    // shows that the retry comes from the flag alone, which is cleared by the successful write.
    fs::remove_all(file);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &now), ERR_OK);
    EXPECT_EQ(now.Flags & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
    ASSERT_TRUE(fs::exists(file));
    // The packet was configured without a trigger, although a fired state was set on it, so the
    // file has to show no trigger flags.
    EXPECT_TRUE(HasLineStarting(ReadText(file), "Trigger.Flags; 0"));
    EXPECT_TRUE(HasLineStarting(ReadText(file), "; "));  // stopped: its samples are there
}

// The IEC function asks for a store from inside the task's cycle (the sample event's callback
// runs there).
std::atomic<RTS_HANDLE> g_storeFromTask{nullptr};
// The start value marks that the callback has not run yet. It has to differ from any expected
// answer, because ERR_OK itself is what the test looks for. The variable is atomic because the
// task's thread writes it while the test's thread polls it.
std::atomic<RTS_UI32> g_storeInTaskResult{0xFFFFFFFFu};

void StoreFromTheTask(EventParameter* e) {
    auto* param = static_cast<TraceEventParamRecord*>(e->pParameter);
    RTS_HANDLE expected = param->hPacket;
    // The event is raised for each due sample. The exchange lets a single call through, and only
    // for the packet the test has armed, so one store is requested and not one per cycle.
    if (!g_storeFromTask.compare_exchange_strong(expected, nullptr)) return;
    tracemgrpacketstore_struct store{param->hPacket, "FromTask.trace.csv", 0xFFFFFFFFu};
    tracemgrpacketstore(&store);
    // Written last, because the test waits for this value and then examines the file and the
    // packet's flags.
    g_storeInTaskResult = store.Result;
}

TEST_F(Files, TheIecStoreInsideATaskAnswersZeroAndTheCommCycleWritesTheFile) {
    velmora::test::IecLoadedApp* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_HANDLE h = EventOpen(TRACEEVT_SAMPLE_DUE, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, StoreFromTheTask, 0), ERR_OK);
    const TracePacketConfig c = Config("App1.FromTask", 16, "App1", "MainTask");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = RecordOf(AreaVariable(app->Record(), app->Address("TestAppMainCycles"), 12, 4));
    TraceMgrRecordAdd(p, &rc, &result);
    ASSERT_EQ(result, ERR_OK);
    // Armed before the packet starts, so that the first sample in the task can already find the
    // handle.
    g_storeFromTask = p;
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    ASSERT_TRUE(Eventually([] { return g_storeInTaskResult.load() != 0xFFFFFFFFu; }));
    EventUnregisterCallbackFunction(h, StoreFromTheTask);
    EventClose(h);
    EXPECT_EQ(g_storeInTaskResult.load(), static_cast<RTS_UI32>(ERR_OK));
    // The call has answered ERR_OK at this point, yet the file must not exist: inside the task the
    // request was only noted. The file name given with the request has to be kept until the
    // communication cycle writes it.
    EXPECT_TRUE(HostFile("FromTask.trace.csv").empty());
    TracePacketConfig now{};
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &now), ERR_OK);
    EXPECT_NE(now.Flags & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_FALSE(HostFile("FromTask.trace.csv").empty());
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &now), ERR_OK);
    EXPECT_EQ(now.Flags & TRACE_PACKET_FLAG_STORE_PENDING, 0u);
}

// While a restore completes its packet, another persistent packet completed meanwhile (here from
// the completion's own event, in a runtime: another client's request on its own thread) is
// stored and listed as every completion is: only the restored packet is not written again.
std::atomic<RTS_HANDLE> g_completeMeanwhile{nullptr};

void CompleteAnotherMeanwhile(EventParameter* e) {
    auto* param = static_cast<TraceEventParamPacket*>(e->pParameter);
    RTS_HANDLE other = g_completeMeanwhile.load();
    // The handle is taken out before the other packet is completed, because that completion raises
    // the same event again. The nested call then finds null and returns, so there is no recursion.
    // The comparison with the event's own packet covers the case that the other packet is
    // completed first.
    if (other == nullptr || param->hPacket == other || !g_completeMeanwhile.compare_exchange_strong(other, nullptr)) return;
    TraceMgrPacketComplete(other);
}

TEST_F(Files, APacketCompletedWhileARestoreCompletesItsOwnIsStoredAndListed) {
    RTS_HANDLE source = StoppedPacket("Source", {ValueRecord("v", 8, 4)}, {{{10, 1}}}, TRACE_PACKET_FLAG_PERSISTENT);
    // The copy under another name outlives the delete, which removes the packet's own file and
    // list entry. The restore then works from a file that is not the packet's own, so a write to
    // the own file would be visible.
    ASSERT_EQ(TraceMgrPacketStore(source, "Copy.trace.csv"), ERR_OK);
    ASSERT_EQ(TraceMgrPacketDelete(source), ERR_OK);
    TracePacketConfig c = Config("Meanwhile", 10);
    c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE other = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE h = EventOpen(TRACEEVT_PACKET_COMPLETE, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, CompleteAnotherMeanwhile, 0), ERR_OK);
    // Armed directly before the restore, so that the completion inside the restore is the one that
    // sets off the callback.
    g_completeMeanwhile = other;
    TraceMgrPacketRestore("Copy.trace.csv", &result);
    EventUnregisterCallbackFunction(h, CompleteAnotherMeanwhile);
    EventClose(h);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(g_completeMeanwhile.load(), nullptr) << "the restore completed no packet";
    EXPECT_FALSE(HostFile("Meanwhile.trace.csv").empty());
    EXPECT_EQ(ListEntry(0), "Meanwhile");
    // The restored packet itself was neither written to its own file nor listed.
    EXPECT_TRUE(HostFile("Source.trace.csv").empty());
    EXPECT_EQ(ListEntry(1), "");
}

// A medium that fails in the middle of a packet's file is no end of the file: the restore and
// the configuration's read report the failure, and no packet comes back with what was read before
// it (its next store would write that part over the whole file).
TEST_F(Files, AReadThatFailsInTheMiddleOfTheFileIsAFailureNotItsEnd) {
    // A sample line such as "; 1000; 100000" takes 15 bytes with its line feed, so 600 of them
    // make 9000 bytes, and the two records go beyond the three 4096-byte blocks asserted below.
    // The file must not fit into the first read, or the fault would have nothing to hit. The
    // buffer is set to 600 for the same samples.
    std::vector<Sample> many;
    for (RTS_UI32 i = 0; i < 600; ++i) many.push_back({1000 + i, 100000 + i});
    TracePacketConfig c = Config("Long", 600);
    RTS_RESULT made = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &made);
    ASSERT_EQ(made, ERR_OK);
    const TraceRecordConfig rc = ValueRecord("v", 8, 4);
    const RTS_HANDLE records[] = {TraceMgrRecordAdd(p, &rc, &made), TraceMgrRecordAdd(p, &rc, &made)};
    ASSERT_EQ(made, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    const auto entries = Entries(many, 4);
    for (RTS_HANDLE r : records) {
        ASSERT_EQ(TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
    }
    ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    const std::string path = OwnPath(nullptr, "Long");
    ASSERT_GT(fs::file_size(HostFile("Long.trace.csv")), 3 * 4096u);
    {
        // The first block is read, the next one fails.
        FileFault fault({"a read fails", SYSFILE_STEP_READ, ERR_FAILED}, "Long.trace.csv", 1);
        // Preset to success, so that the failure can only come from the restore writing it.
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(TraceMgrPacketRestore(path.c_str(), &result), RTS_INVALID_HANDLE);
        EXPECT_NE(result, ERR_OK);
        // The restore may have built part of the packet before the read failed. Opening it by name
        // must not find that part.
        EXPECT_EQ(TraceMgrPacketOpen("Long", nullptr), RTS_INVALID_HANDLE);
    }
    {
        FileFault fault({"a read fails", SYSFILE_STEP_READ, ERR_FAILED}, "Long.trace.csv", 1);
        TracePacketFileConfig file{};
        RTS_UI32 count = 0;
        // The null array makes a complete read answer TRACE_ERR_NO_RECORD_ARRAY. Getting that
        // answer here would mean that the broken read had passed for the end of the file.
        EXPECT_NE(TraceMgrGetConfigFromFile(path.c_str(), &file, nullptr, 10, &count), tracemgr::TRACE_ERR_NO_RECORD_ARRAY);
        TraceMgrGetConfigFromFileRelease(&file, nullptr, 0);
    }
    // Read whole, it comes back.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE back = TraceMgrPacketRestore(path.c_str(), &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(AllSamples(back), (std::vector<std::vector<Sample>>{many, many}));
}

// The persistent list holds names as the configuration's values; a name that a value cannot hold
// (its ";" begins a comment, its quote ends the value, its "[" a section) would list another name
// or none, and the packet would not come back at the next start. A persistent packet is listed under
// its whole name, or refused at its creation.
TEST_F(Files, APersistentPacketIsListedUnderItsWholeNameOrNotMadeAtAll) {
    // A value loses its blanks at either end when it is read back.
    const char* names[] = {"Semi;colon", "Quo\"te", "Brack[et", "Close]d", "Eq=ual", "Plain name", " Lead", "Trail "};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TracePacketConfig c = Config(name, 10);
        c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        // The test leaves open which of the names are refused. It demands only that a refusal is
        // ERR_PARAMETER and comes at the creation, before anything is listed or written.
        if (result != ERR_OK) {
            EXPECT_EQ(result, ERR_PARAMETER);
            continue;
        }
        ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        bool listed = false;
        // The place in the list does not matter, only that the name comes back from the settings
        // character for character, including blanks at either end.
        for (RTS_UI32 n = 0; n < 8 && !listed; ++n) listed = ListEntry(n) == name;
        EXPECT_TRUE(listed);
        ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
        EXPECT_EQ(ListEntry(0), "") << "deleted, it leaves no entry behind";
    }
    // Names of packets that are not persistent are not listed and stay as they were.
    const TracePacketConfig loose = Config("Semi;colon", 10);
    RTS_RESULT result = ERR_FAILED;
    TraceMgrPacketCreate(&loose, &result);
    EXPECT_EQ(result, ERR_OK);
}

// The runtime restarted in the same directory finds its persistent packet again.
class Restart : public ::testing::Test {};

TEST_F(Restart, APersistentPacketIsBackWithItsSamplesAndTriggerAfterTheRuntimeRestarts) {
    // The directory is declared outside the inner block so that it outlives the first runtime. The
    // settings and the packet file in it are the only link between the two runtimes.
    velmora::test::TestDir dir;
    velmora::test::IecRuntimeOptions options;
    options.directory = dir.path();
    {
        velmora::test::IecRuntime runtime(options);
        ASSERT_TRUE(runtime.Started()) << runtime.Error();
        TracePacketConfig c = Config("Keep", 10);
        c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
        TraceTriggerDesc trigger{};
        trigger.Flags = TRACE_TRIGGER_FLAG_USED | TRACE_TRIGGER_FLAG_UPDATES_GIVEN;
        trigger.Edge = TRACE_EDGE_RISING;
        trigger.UpdatesAfterTrigger = 1;
        trigger.Variable.pszName = "v";
        trigger.Variable.TypeClass = 7;
        trigger.Variable.Size = 2;
        c.pTrigger = &trigger;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        const TraceRecordConfig rc = ValueRecord("v", 7, 2);
        RTS_HANDLE r = TraceMgrRecordAdd(p, &rc, &result);
        ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
        const auto entries = Entries({{120, Bits<int16_t>(-5)}, {130, 300}}, 2);
        ASSERT_EQ(TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
        // The timestamp 125 lies between the two samples, so it cannot be confused with either of
        // their times when it is checked after the restart.
        const TraceTriggerState fired{TRACE_TRIGGER_STATE_TRIGGERED, 1700000123u, 125};
        ASSERT_EQ(TraceMgrPacketSetTriggerState(p, &fired), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
        // The exit store writes it with its samples.
    }
    velmora::test::IecRuntime runtime(options);
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    RTS_RESULT result = ERR_FAILED;
    // The packet is opened by name and not restored by the test: it must already have been brought
    // back during the start, from its entry in the persistent list.
    RTS_HANDLE p = TraceMgrPacketOpen("Keep", &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE r = TraceMgrRecordGetFirst(p, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Read(p, r, 2).samples, (std::vector<Sample>{{120, Bits<int16_t>(-5)}, {130, 300}}));
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.State, static_cast<RTS_UI32>(TRACE_PACKET_STATE_STOPPED));
    EXPECT_EQ(state.TriggerState.State, static_cast<RTS_UI32>(TRACE_TRIGGER_STATE_TRIGGERED));
    EXPECT_EQ(state.TriggerState.Date, 1700000123u);
    EXPECT_EQ(state.TriggerState.Timestamp, 125u);
    EXPECT_EQ(ListEntry(0), "Keep");
    EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    EXPECT_EQ(ListEntry(0), "");
}

// A packet without trigger, restored stopped with its samples, started, given new samples and
// stopped again: every stop's samples come back with it, each time.
TEST_F(Restart, ARestoredPacketWithoutTriggerKeepsTheSamplesOfEveryLaterStop) {
    velmora::test::TestDir dir;
    velmora::test::IecRuntimeOptions options;
    options.directory = dir.path();
    {
        velmora::test::IecRuntime runtime(options);
        ASSERT_TRUE(runtime.Started()) << runtime.Error();
        TracePacketConfig c = Config("Plain", 10);
        c.Flags = TRACE_PACKET_FLAG_PERSISTENT;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        const TraceRecordConfig rc = ValueRecord("v", 8, 4);
        RTS_HANDLE r = TraceMgrRecordAdd(p, &rc, &result);
        ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
        const auto entries = Entries({{10, 1}, {20, 2}}, 4);
        ASSERT_EQ(TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    }
    // The first list repeats what the first runtime recorded. Each round checks its own list and
    // then records the next one for the following round. The lengths are 2, 3 and 1, so both
    // samples that are lost and old samples that linger behind a shorter recording would show.
    const std::vector<std::vector<Sample>> stops = {{{10, 1}, {20, 2}}, {{30, 3}, {40, 4}, {50, 5}}, {{60, 6}}};
    for (size_t round = 0; round < stops.size(); ++round) {
        SCOPED_TRACE(round);
        // Created inside the loop, so it is shut down at the end of each round. That shutdown
        // writes the file which the next round's runtime reads.
        velmora::test::IecRuntime runtime(options);
        ASSERT_TRUE(runtime.Started()) << runtime.Error();
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketOpen("Plain", &result);
        ASSERT_EQ(result, ERR_OK);
        RTS_HANDLE r = TraceMgrRecordGetFirst(p, &result);
        ASSERT_EQ(result, ERR_OK);
        TracePacketState state{};
        ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
        EXPECT_EQ(state.State, static_cast<RTS_UI32>(TRACE_PACKET_STATE_STOPPED));
        EXPECT_EQ(state.TriggerState.State, static_cast<RTS_UI32>(TRACE_TRIGGER_STATE_NONE));
        EXPECT_EQ(Read(p, r, 4).samples, stops[round]);
        // The last list has been checked and there is nothing further to record. This also keeps
        // the index round + 1 within the list.
        if (round + 1 == stops.size()) break;
        // Recorded again and stopped: the exit stores the new samples.
        ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
        const auto entries = Entries(stops[round + 1], 4);
        ASSERT_EQ(TraceMgrRecordUpdate2(p, r, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    }
}

// A persistent packet's file damaged on the disk (a flipped bit in a record's line, a file cut
// in the middle of a record) is read up to its damage; the exit then writes the packet over it.
// What lay behind the damage is kept aside as "<file>.damaged" before that write; an undamaged
// file leaves no such copy.
TEST_F(Restart, ARecordsFileDamagedOnTheDiskIsKeptAsideBeforeTheExitWritesOverIt) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        bool kept;
    };
    // A bit flipped in the character at offset behind the first place of the text.
    const auto flipped = [](std::string text, size_t offset) {
        // The text and the offset are captured by value because the returned function runs long
        // after this call has ended.
        return [text, offset](const std::string& file) {
            std::string t = file;
            const auto at = t.find(text);
            // Flipping 0x20 changes the case of a letter, so "Class" becomes "class" and the key
            // is no longer recognized. A semicolon turns into a control character, and the line no
            // longer begins like a sample. The file keeps its length in both cases.
            if (at != std::string::npos) t[at + offset] ^= 0x20;
            return t;
        };
    };
    const std::vector<Case> cases = {
        {"a flipped bit in the second record's class line", flipped("1.Class;", 2), true},  // "1.class;"
        {"a flipped bit in the second record's first line", flipped("1.Variable;", 2), true},  // "1.variable;"
        {"a flipped bit in a sample line of the first record", flipped("\n; ", 1), true},  // no sample line
        {"cut in the middle of the second record",
         [](const std::string& text) { return text.substr(0, text.find("1.GraphColor;")); }, true},
        {"undamaged", [](const std::string& text) { return text; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::TestDir dir;
        velmora::test::IecRuntimeOptions options;
        options.directory = dir.path();
        {
            velmora::test::IecRuntime runtime(options);
            ASSERT_TRUE(runtime.Started()) << runtime.Error();
            TracePacketConfig config = Config("Dmg", 10);
            config.Flags = TRACE_PACKET_FLAG_PERSISTENT;
            RTS_RESULT result = ERR_FAILED;
            RTS_HANDLE p = TraceMgrPacketCreate(&config, &result);
            const TraceRecordConfig first = ValueRecord("a", 8, 4);
            const TraceRecordConfig second = ValueRecord("b", 8, 4);
            RTS_HANDLE r1 = TraceMgrRecordAdd(p, &first, &result);
            RTS_HANDLE r2 = TraceMgrRecordAdd(p, &second, &result);
            ASSERT_EQ(result, ERR_OK);
            ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
            ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
            // Both records receive the same samples, so there is real data behind each of the
            // damaged places that could get lost.
            const auto entries = Entries({{10, 1}, {20, 2}}, 4);
            ASSERT_EQ(TraceMgrRecordUpdate2(p, r1, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
            ASSERT_EQ(TraceMgrRecordUpdate2(p, r2, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
            ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
        }
        fs::path file;
        // Searched by hand, because HostFile belongs to the other fixture and needs its runtime.
        // The first runtime has ended here, so its exit has written the file and nothing else
        // changes it.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.path().filename() == "Dmg.trace.csv") file = e.path();
        }
        ASSERT_FALSE(file.empty());
        const std::string damaged = c.damage(ReadText(file));
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
        {
            // Starting and ending this runtime is the whole action: the start reads the damaged
            // file, the exit writes the packet again. The block makes the exit happen before the
            // directory is examined.
            velmora::test::IecRuntime runtime(options);
            ASSERT_TRUE(runtime.Started()) << runtime.Error();
        }
        const fs::path copy = file.string() + ".damaged";
        EXPECT_EQ(fs::exists(copy), c.kept);
        if (c.kept && fs::exists(copy)) {
            // The copy has to match the complete damaged file, not just the part that could be
            // read, since the part behind the damage is what would otherwise be gone.
            EXPECT_EQ(ReadText(copy), damaged);
        }
    }
}

}  // namespace

namespace {

// Takes over the helpers of Files under a suite name of its own, so the comparison with the golden
// file can be selected separately.
class Golden : public Files {};

// A fixed packet of an application, written as the golden file holds it.
TEST_F(Golden, AStoppedPacketOfAnApplicationIsWrittenLineByLine) {
    ApplicationRecord* pApp = BareApp("App");
    ASSERT_NE(pApp, nullptr);
    // All variables are placed at fixed offsets from the start of area 1, so the area and the
    // offsets written to the file do not depend on where the memory lies.
    RTS_UI8* area = pApp->AreaAddress[1];
    TraceTriggerDesc trigger{};
    trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    trigger.Edge = TRACE_EDGE_RISING;
    trigger.Position = 20;
    trigger.Variable = AreaVariable(pApp, area + 8, 0, 1);
    trigger.Variable.pszName = "App.GVL.start";
    trigger.Level[0] = 1;
    TraceVariableDesc condition = AreaVariable(pApp, area + 9, 0, 1);
    condition.pszName = "App.GVL.enable";
    // The buffer size of 4, the trigger position of 20 and the unset colour and axis of the second
    // record are also search texts in the table of numbers that do not fit their fields. Changing
    // them here means changing that table together with the golden file.
    TracePacketConfig c = Config("App.Golden", 4, "App", "MainTask");
    c.pszComment = "line speed";
    c.pTrigger = &trigger;
    c.pCondition = &condition;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    ASSERT_EQ(result, ERR_OK);
    TraceRecordConfig speed = RecordOf(AreaVariable(pApp, area + 16, 7, 2));
    speed.Variable.pszName = "App.GVL.speed";
    speed.GraphColor = 0xFF0000;
    speed.CriticalUpperLimit = 1.5f;
    speed.YAxis = 1;
    // The second record uses an absolute address instead of an area, so that the file covers both
    // forms. The pointer has to be set separately in the next step.
    TraceRecordConfig ratio = RecordOf(AreaVariable(pApp, area + 24, 14, 4, TRACE_ADDR_ABSOLUTE | TRACE_ADDR_SAMPLED));
    ratio.Variable.Address.Address = area + 24;
    ratio.Variable.pszName = "App.GVL.ratio";
    RTS_HANDLE r1 = TraceMgrRecordAdd(p, &speed, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE r2 = TraceMgrRecordAdd(p, &ratio, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    const auto speeds = Entries({{0, Bits<int16_t>(-5)}, {20, 300}}, 2);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, r1, speeds.data(), static_cast<RTS_UI32>(speeds.size())), ERR_OK);
    // 0.25 is exact in binary, while 1e-7 would turn into zero with six fixed decimals. The two
    // together fix the form in which the writer gives a REAL.
    const auto ratios = Entries({{0, Bits(0.25f)}, {20, Bits(1e-7f)}}, 4);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, r2, ratios.data(), static_cast<RTS_UI32>(ratios.size())), ERR_OK);
    // Samples are written with a trigger that is off or fired.
    ASSERT_EQ(TraceMgrPacketDisableTrigger(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStore(p, nullptr), ERR_OK);

    const fs::path file = HostFile("App.Golden.trace.csv");
    ASSERT_EQ(file.parent_path().filename(), "App");
    const std::string golden = std::string(TRACEMGR_TEST_DATA) + "/App.Golden.trace.csv";
    // With this variable set, the file just written replaces the golden one before the comparison,
    // so that run compares the file with its own copy. It is meant for a deliberate change of the
    // format, and the new golden file then has to be checked by eye.
    if (getenv("TRACEMGR_WRITE_GOLDEN") != nullptr) fs::copy_file(file, golden, fs::copy_options::overwrite_existing);
    // The output of diff is empty for equal files. Otherwise it becomes the failure message and
    // shows directly which lines differ.
    EXPECT_EQ(RunShell("diff -u '" + golden + "' '" + file.string() + "'"), "");
}

}  // namespace
