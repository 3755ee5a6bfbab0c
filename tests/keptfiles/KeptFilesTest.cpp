// Every file the runtime keeps: each writer driven once with the file layer recording what it
// touches (a file without a row fails), then each step of each write failing (the caller hears of
// it, a log line names the file, the file stays byte for byte, memory holds what was answered),
// then each file read at start damaged in the ways a hand edit, a cut power or a bad medium leave
// it (the runtime starts, and a damaged file is never written over unless kept as "<name>.damaged").
#include "KeptFiles.h"

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "DebugOutCapture.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

using namespace keptfiles;
namespace fs = std::filesystem;

namespace {

// The first start of the runtime in a process does what no later one does (the target's serial
// number is made and stored once): every run compared here is a later one.
void WarmUp() {
    static const bool done = [] {
        velmora::test::DebugOutCapture quiet;
        velmora::test::TestDir dir;
        auto rt = StartRuntime(dir.path());
        rt->Stop();
        return true;
    }();
    (void)done;
}

const char* StepName(RTS_UI32 step) {
    switch (step) {
        case SYSFILE_STEP_OPEN: return "open";
        case SYSFILE_STEP_WRITE: return "write";
        case SYSFILE_STEP_FLUSH: return "flush";
        case SYSFILE_STEP_CLOSE: return "close";
        case SYSFILE_STEP_TRUNCATE: return "truncate";
        case SYSFILE_STEP_DELETE: return "delete";
        case SYSFILE_STEP_RENAME: return "rename";
        case SYSFILE_STEP_COPY: return "copy";
        case SYSFILE_STEP_SYNC_DIRECTORY: return "folder sync";
        case SYSFILE_STEP_READ: return "read";
        default: return "?";
    }
}

// The steps of a write that can fail, and how the medium fails them.
struct WriteStep {
    RTS_UI32 step;
    RTS_RESULT fault;
};
const WriteStep kWriteSteps[] = {{SYSFILE_STEP_OPEN, ERR_DISK_FULL},
                                 {SYSFILE_STEP_WRITE, ERR_DISK_FULL},
                                 {SYSFILE_STEP_FLUSH, ERR_FAILED},
                                 {SYSFILE_STEP_RENAME, ERR_FAILED},
                                 {SYSFILE_STEP_SYNC_DIRECTORY, ERR_FAILED},
                                 {SYSFILE_STEP_DELETE, ERR_FAILED}};

// The files of one row, by relative name.
std::map<std::string, std::string> FilesOf(const Row& row, const std::string& root) {
    std::map<std::string, std::string> of;
    for (const auto& [name, content] : Files(root)) {
        if (std::regex_match(name, std::regex(row.files))) of[name] = content;
    }
    return of;
}

// Names, sizes and a digest of the content: what a failure message shows of a set of files.
std::string Describe(const std::map<std::string, std::string>& files) {
    std::string text = "{";
    for (const auto& [name, content] : files) {
        text += " " + name + " (" + std::to_string(content.size()) + " bytes, #" +
                std::to_string(std::hash<std::string>()(content) % 100000) + ")";
    }
    return text + " }";
}

// Whether the line holds every '|'-separated part of the name.
bool Names(const std::string& line, const std::string& named) {
    size_t from = 0;
    while (true) {
        const size_t bar = named.find('|', from);
        if (line.find(named.substr(from, bar == std::string::npos ? std::string::npos : bar - from)) == std::string::npos) {
            return false;
        }
        if (bar == std::string::npos) return true;
        from = bar + 1;
    }
}

// The same names with contents of the same sizes: two runs of a writer whose content holds what
// differs from run to run (the value a force saved) write files of one shape.
bool SameShape(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
               bool sameSize = true) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || (sameSize && i->second.size() != j->second.size())) return false;
    }
    return true;
}

size_t LogLines() { return cmplog::testing::Lines(cmplog::testing::Entries()).size(); }

// The log lines written since `from` that contain the text.
std::vector<std::string> LoggedSince(size_t from, const std::string& text) {
    std::vector<std::string> found;
    const auto lines = cmplog::testing::Lines(cmplog::testing::Entries());
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].text.find(text) != std::string::npos) found.push_back(lines[i].text);
    }
    return found;
}

// One run of a writer in a fresh runtime: what it answered, what the runtime then used.
struct WriterRun {
    RTS_RESULT result = ERR_FAILED;
    std::string inMemory;
    std::string inMemoryBefore;
    std::string loadedBefore, loaded;  // the writer's `loaded` before and after the act
    std::vector<Step> steps;  // of the act alone
    std::map<std::string, std::string> filesBefore;
    std::map<std::string, std::string> filesAfter;
    std::vector<std::string> logged;  // every line of the act
    int failed = 0;
};

WriterRun RunWriter(const Writer& w, const std::string& root, RTS_UI32 failStep = 0, const std::string& failPattern = "",
              RTS_RESULT fault = ERR_FAILED) {
    WarmUp();
    WriterRun run;
    velmora::test::DebugOutCapture quiet;  // start banners stay out of the output
    auto rt = StartRuntime(root);
    EXPECT_TRUE(rt->Started()) << rt->Error();
    if (!rt->Started()) return run;
    w.prepare(*rt);
    run.filesBefore = Files(root);
    run.inMemoryBefore = w.inMemory ? w.inMemory(*rt) : "";
    run.loadedBefore = w.loaded ? w.loaded(*rt) : "";
    const size_t from = LogLines();
    {
        FileSteps steps(root, failStep, failPattern, fault);
        run.result = w.act(*rt);
        run.steps = steps.Taken();
        run.failed = steps.Failed();
    }
    run.inMemory = w.inMemory ? w.inMemory(*rt) : "";
    run.loaded = w.loaded ? w.loaded(*rt) : "";
    run.logged = LoggedSince(from, "");
    run.filesAfter = Files(root);
    ReleaseWriters();
    rt->Stop();
    return run;
}

// The rows whose files the act wrote.
std::vector<const Row*> RowsWritten(const WriterRun& run) {
    std::vector<const Row*> rows;
    for (const Step& s : run.steps) {
        if (s.step == SYSFILE_STEP_READ) continue;
        const Row* row = RowOf(s.file);
        if (row != nullptr && std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    }
    return rows;
}

}  // namespace

// Every file any writer (or the start of the runtime) touches has its row, and every row is either
// reached by a writer or says why not. A write of a kept file goes through all of its steps.
TEST(KeptFiles, EveryFileWrittenHasARow) {
    std::set<const Row*> reached;
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.name);
        velmora::test::TestDir dir;
        std::vector<Step> all;
        {
            velmora::test::DebugOutCapture quiet;
            FileSteps steps(dir.path());
            auto rt = StartRuntime(dir.path());
            ASSERT_TRUE(rt->Started()) << rt->Error();
            w.prepare(*rt);
            EXPECT_EQ(w.act(*rt), ERR_OK);
            ReleaseWriters();
            rt->Stop();
            all = steps.Taken();
        }
        for (const Step& s : all) {
            if (s.step == SYSFILE_STEP_READ) continue;
            const Row* row = RowOf(s.file);
            EXPECT_NE(row, nullptr) << "no row for " << s.file << " (" << StepName(s.step) << ")";
            if (row != nullptr) reached.insert(row);
        }
        const WriterRun run = RunWriter(w, dir.path());
        for (const Row* row : RowsWritten(run)) {
            std::set<RTS_UI32> taken;
            for (const Step& s : run.steps) {
                if (std::regex_match(s.file, std::regex(row->files))) taken.insert(s.step);
            }
            if (!taken.count(SYSFILE_STEP_WRITE) || row->appended != nullptr) continue;  // only removed, an empty mark, a log
            for (const WriteStep& ws : kWriteSteps) {
                if (ws.step == SYSFILE_STEP_DELETE) continue;  // a write need not remove anything
                EXPECT_TRUE(taken.count(ws.step)) << row->named << " is written without a " << StepName(ws.step);
            }
        }
    }
    for (const Row& row : Rows()) {
        if (row.notDriven == nullptr) {
            EXPECT_TRUE(reached.count(&row)) << row.files << " is reached by no writer";
        }
    }
}

// Each step of each write failing: the caller is answered a failure, a log line names the file,
// the file is the old one byte for byte (no scratch file left), and the runtime uses what it
// answered. A folder that cannot be synced after the rename may keep the new file, when the
// caller is answered success and the log says so.
TEST(KeptFiles, EachStepOfEachWriteFailing) {
    for (const Writer& w : Writers()) {
        if (w.ownVerdict != nullptr) continue;
        WriterRun clean;
        {
            velmora::test::TestDir dir;
            clean = RunWriter(w, dir.path());
            ASSERT_EQ(clean.result, ERR_OK) << w.name;
        }
        for (const Row* row : RowsWritten(clean)) {
            if (row->notDriven != nullptr) continue;
            std::set<RTS_UI32> taken;
            for (const Step& s : clean.steps) {
                if (std::regex_match(s.file, std::regex(row->files))) taken.insert(s.step);
            }
            for (const WriteStep& ws : kWriteSteps) {
                if (!taken.count(ws.step)) continue;
                SCOPED_TRACE(std::string(w.name) + ": " + row->named + ", failing its " + StepName(ws.step));
                velmora::test::TestDir dir;
                const WriterRun run = RunWriter(w, dir.path(), ws.step, row->files, ws.fault);
                if (run.failed == 0 && ws.step == SYSFILE_STEP_DELETE) continue;  // removed nothing that was there
                ASSERT_GT(run.failed, 0) << "the step was not reached";
                std::map<std::string, std::string> before, after, cleanAfter;
                for (const auto& [name, content] : run.filesBefore) {
                    if (std::regex_match(name, std::regex(row->files))) before[name] = content;
                }
                for (const auto& [name, content] : run.filesAfter) {
                    if (std::regex_match(name, std::regex(row->files))) after[name] = content;
                }
                std::vector<std::string> naming;
                for (const std::string& line : run.logged) {
                    if (Names(line, row->named)) naming.push_back(line);
                }
                std::ostringstream log;
                for (const std::string& line : run.logged) log << "  " << line << "\n";
                EXPECT_FALSE(naming.empty()) << "no log line names the file:\n" << log.str();
                if (run.result == ERR_OK) {
                    // Answered success: the change stands, at once or once the next start has
                    // finished what the write left (a commit past its point of no return).
                    for (const auto& [name, content] : clean.filesAfter) {
                        if (std::regex_match(name, std::regex(row->files))) cleanAfter[name] = content;
                    }
                    if (!SameShape(after, cleanAfter, w.sameSizeEachRun)) {
                        velmora::test::DebugOutCapture quiet;
                        auto rt = StartRuntime(dir.path());
                        ASSERT_TRUE(rt->Started()) << rt->Error();
                        rt->Stop();
                        after = FilesOf(*row, dir.path());
                    }
                    EXPECT_TRUE(SameShape(after, cleanAfter, w.sameSizeEachRun) && (after != before || before == cleanAfter))
                        << "answered success, but the file is not the new one: " << Describe(after) << " instead of "
                        << Describe(cleanAfter) << "\n" << log.str();
                    if (w.inMemory) {
                        EXPECT_EQ(run.inMemory, clean.inMemory);
                    }
                    continue;
                }
                EXPECT_NE(run.result, ERR_OK) << "the failure is answered as success\n" << log.str();
                if (after != before && row->finishedAtStart != nullptr) {
                    // Past its point of no return: the next start finishes the write.
                    for (const auto& [name, content] : clean.filesAfter) {
                        if (std::regex_match(name, std::regex(row->files))) cleanAfter[name] = content;
                    }
                    {
                        velmora::test::DebugOutCapture quiet;
                        auto rt = StartRuntime(dir.path());
                        ASSERT_TRUE(rt->Started()) << rt->Error();
                        rt->Stop();
                    }
                    after = FilesOf(*row, dir.path());
                    EXPECT_TRUE(SameShape(after, cleanAfter, w.sameSizeEachRun)) << "the next start does not finish the write: "
                                                              << Describe(after) << " instead of " << Describe(cleanAfter);
                    if (w.inMemory) {
                        EXPECT_TRUE(run.inMemory == run.inMemoryBefore || run.inMemory == clean.inMemory) << run.inMemory;
                    }
                    continue;
                }
                if (row->onlyStoreKept != nullptr && before.empty()) {
                    for (auto it = after.begin(); it != after.end();) {
                        it = it->first.ends_with(".tmp") ? after.erase(it) : std::next(it);
                    }
                }
                EXPECT_TRUE(after == before) << "the file is not the old one: " << Describe(after) << " instead of "
                                             << Describe(before) << "\n" << log.str();
                if (w.inMemory) {
                    EXPECT_EQ(run.inMemory, run.inMemoryBefore) << "memory holds what was not stored";
                }
            }
        }
    }
}

// --- damaged files at start --------------------------------------------------------------------------

namespace {

struct Damage {
    std::string what;
    std::string content;
};

// The ways a hand edit, a cut write or a bad medium leave a file: cut at every line end and inside
// every line, an empty line, a NUL, a line of 100 kB, one bit of a number flipped; a file that is
// not text: cut at its start, in its middle and before its end, and a bit flipped at both ends.
std::vector<Damage> Damages(const std::string& o) {
    std::vector<Damage> d;
    const bool text = o.find('\0') == std::string::npos;
    if (!text) {
        for (size_t at : {size_t{16}, o.size() / 2, o.size() - 1}) {
            if (at < o.size()) d.push_back({"cut at " + std::to_string(at), o.substr(0, at)});
        }
        for (size_t at : {size_t{8}, o.size() - 1}) {
            if (at >= o.size()) continue;
            std::string f = o;
            f[at] = static_cast<char>(f[at] ^ 0x01);
            d.push_back({"bit flipped at " + std::to_string(at), f});
        }
        return d;
    }
    std::vector<size_t> ends;
    for (size_t i = 0; i < o.size(); ++i) {
        if (o[i] == '\n') ends.push_back(i + 1);
    }
    size_t start = 0;
    for (size_t end : ends) {
        if (end < o.size()) d.push_back({"cut after the line ending at " + std::to_string(end), o.substr(0, end)});
        if (end - start > 2) d.push_back({"cut inside the line at " + std::to_string(start), o.substr(0, (start + end) / 2)});
        start = end;
    }
    const size_t first = ends.empty() ? o.size() : ends.front();
    d.push_back({"an empty line after the first", o.substr(0, first) + "\r\n" + o.substr(first)});
    const size_t middle = ends.size() > 2 ? ends[ends.size() / 2 - 1] + 3 : o.size() / 2;
    d.push_back({"a NUL inside a line", o.substr(0, middle) + std::string(1, '\0') + o.substr(middle)});
    d.push_back({"a line of 100 kB", o.substr(0, first) + std::string(100 * 1024, 'x') + "\r\n" + o.substr(first)});
    const size_t digit = o.find_first_of("0123456789", first);
    if (digit != std::string::npos) {
        std::string f = o;
        f[digit] = static_cast<char>(f[digit] ^ 0x01);
        d.push_back({"a bit of a number flipped", f});
    }
    return d;
}

std::vector<std::string> WholeLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start + 1));
    }
    return lines;
}

// The records of a file of records behind 24-byte headers (tag u32, size u32, GUID), each known
// by its tag and GUID; the walk stops at the first record that does not fit.
std::set<std::string> Records(const std::string& content) {
    std::set<std::string> records;
    for (size_t at = 0; at + 24 <= content.size();) {
        uint32_t size = 0;
        memcpy(&size, content.data() + at + 4, 4);
        if (size > content.size() - at - 24) break;
        records.insert(content.substr(at, 4) + content.substr(at + 8, 16));
        at += 24 + size;
    }
    return records;
}

std::string Hex(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 0xF];
    }
    return text;
}

// Whether what was taken (a part a line, "<part>:<hex>") comes from one generation: each part is
// that generation's, or the damaged file's own bytes (a damage of data the format cannot show),
// and no part of one generation stands beside a part of the other.
bool OneGeneration(const std::string& taken, const std::string& first, const std::string& second,
                   const std::string& damaged) {
    const std::vector<std::string> parts = WholeLines(taken), one = WholeLines(first), two = WholeLines(second);
    if (parts.size() != one.size() || parts.size() != two.size()) return false;
    bool fromFirst = false, fromSecond = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool isFirst = parts[i] == one[i], isSecond = parts[i] == two[i];
        if (isFirst && !isSecond) fromFirst = true;
        if (isSecond && !isFirst) fromSecond = true;
        if (!isFirst && !isSecond) {
            const std::string bytes = parts[i].substr(parts[i].find(':') + 1, parts[i].size() - parts[i].find(':') - 2);
            if (Hex(damaged).find(bytes) == std::string::npos) return false;
        }
    }
    return !(fromFirst && fromSecond);
}

void WriteBytes(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

// Every kept file read at start, damaged: the runtime starts, and neither the start nor a later
// write puts anything over the damaged file unless it was kept as "<name>.damaged" first, or the
// new file holds every whole line of the old one that the damage left (the damage did not show).
TEST(KeptFiles, DamagedFilesAtStart) {
    for (const Writer& w : Writers()) {
        if (w.ownVerdict != nullptr) continue;
        velmora::test::TestDir cleanDir;
        const WriterRun clean = RunWriter(w, cleanDir.path());
        ASSERT_EQ(clean.result, ERR_OK) << w.name;
        if (w.loaded) {
            ASSERT_NE(clean.loadedBefore, clean.loaded) << w.name << ": the two generations are told apart";
        }
        for (const Row* row : RowsWritten(clean)) {
            if (row->notDriven != nullptr) continue;
            for (const auto& [name, original] : clean.filesAfter) {
                if (!std::regex_match(name, std::regex(row->files)) || name.back() == '_' ||
                    name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos) {
                    continue;
                }
                // How the damaged files fared: left as they were, kept as "<name>.damaged", taken
                // for another configuration's, written over with all they held.
                int untouched = 0, kept = 0, refusedCount = 0, rewritten = 0;
                std::vector<Damage> damages = Damages(original);
                damages.insert(damages.begin(), Damage{"undamaged", original});
                for (const Damage& damage : damages) {
                    SCOPED_TRACE(std::string(w.name) + ": " + name + ", " + damage.what);
                    velmora::test::TestDir dir;
                    for (const auto& [other, content] : clean.filesAfter) {
                        fs::create_directories(fs::path(dir.file(other)).parent_path());
                        WriteBytes(dir.file(other), content);
                    }
                    WriteBytes(dir.file(name), damage.content);
                    bool refused = false;
                    {
                        velmora::test::DebugOutCapture quiet;
                        auto rt = StartRuntime(dir.path());
                        ASSERT_TRUE(rt->Started()) << rt->Error();
                        if (w.reread) w.reread(*rt);
                        refused = row->refusedAsAnother != nullptr && !LoggedSince(0, row->refusedAsAnother).empty();
                        if (w.loaded) {
                            // The file holds the act's generation, its backup the prepare's: what is
                            // taken is one of them whole, never parts of both.
                            const std::string taken = w.loaded(*rt);
                            EXPECT_TRUE(OneGeneration(taken, clean.loadedBefore, clean.loaded, damage.content))
                                << "parts of two generations taken as one:\n" << taken << "generation 1:\n"
                                << clean.loadedBefore << "generation 2:\n" << clean.loaded;
                        }
                        if (w.changes) {
                            const RTS_RESULT result = w.act(*rt);
                            // The undamaged file, read back, takes the change: the damages are tried on a path that works.
                            if (damage.what == "undamaged") {
                                std::ostringstream log;
                                for (const std::string& line : LoggedSince(0, "")) log << "  " << line << "\n";
                                EXPECT_EQ(result, ERR_OK) << "the write after a start fails\n" << log.str();
                            }
                        }
                        ReleaseWriters();
                        rt->Stop();
                    }
                    const std::string now = dir.exists(name) ? dir.read(name) : "<none>";
                    if (row->namedByContent != nullptr && now == original) {
                        ++rewritten;
                        continue;
                    }
                    if (now == damage.content || refused) {
                        ++(refused ? refusedCount : untouched);
                        continue;
                    }
                    const std::string copy = name + ".damaged";
                    if (dir.exists(copy)) {
                        EXPECT_TRUE(dir.read(copy) == damage.content) << "the kept copy is not the damaged file";
                        ++kept;
                        continue;
                    }
                    ++rewritten;
                    if (row->records != nullptr) {
                        // A file of records the reader took whole (a damage it could not see): every
                        // one of them stands in the file written over it.
                        const auto held = row->records(damage.content), stored = row->records(now);
                        ASSERT_TRUE(held.has_value()) << "a file its reader refused was written over without a copy";
                        ASSERT_TRUE(stored.has_value()) << "the file written is not whole";
                        for (const std::string& record : *held) {
                            EXPECT_TRUE(stored->count(record)) << "written over without a copy, losing a record";
                        }
                        continue;
                    }
                    // Written over without a copy: only where no record the damaged file still held
                    // whole is lost (a record is known by its first field; the change may change the rest).
                    const std::vector<std::string> before = WholeLines(original);
                    std::set<std::string> after;
                    for (const std::string& line : WholeLines(now)) after.insert(line.substr(0, line.find_first_of(",;=")));
                    for (const std::string& line : WholeLines(damage.content)) {
                        if (line.size() <= 2 || std::find(before.begin(), before.end(), line) == before.end()) continue;
                        EXPECT_TRUE(after.count(line.substr(0, line.find_first_of(",;="))))
                            << "written over without a copy, losing: " << line.substr(0, 120);
                    }
                    if (row->backup != nullptr) {
                        // A file of records behind 24-byte headers (tag, size, GUID), written over by
                        // newer stores: every record the damaged file held whole is stored again, one
                        // with a damaged GUID too where a backup tells it from another program's (the
                        // format has no checksum). The backup itself gives way to the next
                        // generation: the store before is no longer needed.
                        const std::string suffix = row->backup;
                        const bool isBackup = name.ends_with(suffix);
                        const bool hadBackup = clean.filesAfter.count(name + suffix) != 0;
                        const std::set<std::string> stored = Records(now), known = Records(original);
                        for (const std::string& record : Records(damage.content)) {
                            EXPECT_TRUE(isBackup || stored.count(record) || (!hadBackup && !known.count(record)))
                                << "written over without a copy, losing a record";
                        }
                    } else if (original.find('\0') != std::string::npos) {
                        ADD_FAILURE() << "a damaged file that is not text was written over without a copy";
                    }
                }
                std::cout << "[ damaged  ] " << name << " (" << w.name << "): " << damages.size() << " damages, "
                          << untouched << " left as they were, " << kept << " kept as .damaged, " << refusedCount
                          << " taken for another configuration's, " << rewritten << " written over with all they held\n";
            }
        }
    }
}

// --- files with verdicts of their own -------------------------------------------------------------

namespace {

// The steps the writer's act took on the row's files in a clean run, with the files it left.
struct CleanRun {
    std::set<RTS_UI32> taken;
    std::map<std::string, std::string> before, after;  // the row's files
};

CleanRun RunClean(const Writer& w, const Row& row) {
    CleanRun clean;
    velmora::test::TestDir dir;
    const WriterRun run = RunWriter(w, dir.path());
    EXPECT_EQ(run.result, ERR_OK) << w.name;
    for (const Step& s : run.steps) {
        if (s.step != SYSFILE_STEP_READ && std::regex_match(s.file, std::regex(row.files))) clean.taken.insert(s.step);
    }
    for (const auto& [name, content] : run.filesBefore) {
        if (std::regex_match(name, std::regex(row.files))) clean.before[name] = content;
    }
    for (const auto& [name, content] : run.filesAfter) {
        if (std::regex_match(name, std::regex(row.files))) clean.after[name] = content;
    }
    return clean;
}

size_t Occurrences(const std::map<std::string, std::string>& files, const std::string& text) {
    size_t n = 0;
    for (const auto& [name, content] : files) {
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++n;
    }
    return n;
}

// Whether one of the files begins with the content (an appended file keeps what it had).
bool KeptAsPrefix(const std::string& content, const std::map<std::string, std::string>& files) {
    for (const auto& [name, file] : files) {
        if (file.compare(0, content.size(), content) == 0) return true;
    }
    return false;
}

void DumpKeptLog() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE logger = LogOpen(kKeptLogger, &result);
    if (logger == RTS_INVALID_HANDLE) return;
    LogDumpEntries(logger);
    LogClose(logger);
}

// Every entry of the act, and the one after it, stands once in the log's files, whole, each on a
// line of its own; every file ends with a whole line.
void ExpectEveryEntryOnce(const std::map<std::string, std::string>& files, int closing) {
    for (int n = 0; n < kKeptLogActEntries; ++n) {
        EXPECT_EQ(Occurrences(files, KeptLogEntryText("act", n) + "\r\n"), 1u) << "entry " << n << " of the act";
    }
    for (int n = 0; n < closing; ++n) {
        EXPECT_EQ(Occurrences(files, KeptLogEntryText("closing", n) + "\r\n"), 1u) << "the entry after the act";
    }
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(content.empty() || content.ends_with("\r\n")) << name << " ends inside a line";
        for (const std::string& line : WholeLines(content)) {
            const size_t first = line.find("kept entry");
            EXPECT_TRUE(first == std::string::npos || line.find("kept entry", first + 1) == std::string::npos)
                << name << ": two entries glued on one line: " << line.substr(0, 120);
        }
    }
}

}  // namespace

// A log file is appended to, and nobody who adds an entry is answered: each step of a rotation
// failing (the backup slot's removal, the rename, the open of the new file, a write) keeps what
// the files held (the current file grows, or becomes a backup), keeps every entry until a file
// takes it (once, whole), tells a file that cannot be opened once and opens it again, and rotates
// again once it can. A damaged log file at start is appended to or rotated away, never lost.
TEST(KeptFiles, LogEntriesWithEachStepFailingAndTheLogDamaged) {
    WarmUp();
    const Writer& w = WriterNamed("log entries past the file's bound");
    const Row* row = RowOf(kKeptLogger);
    ASSERT_NE(row, nullptr);
    const CleanRun clean = RunClean(w, *row);
    ASSERT_TRUE(clean.taken.count(SYSFILE_STEP_RENAME)) << "the act rotates the file";
    ASSERT_EQ(clean.after.size(), 3u) << Describe(clean.after);
    // The backup whose slot the act's rotation takes: the only content that goes, by design.
    std::set<std::string> dropped;
    for (const auto& [name, content] : clean.before) {
        if (!KeptAsPrefix(content, clean.after)) dropped.insert(name);
    }
    EXPECT_EQ(dropped.size(), 1u);

    for (const WriteStep& ws : kWriteSteps) {
        if (!clean.taken.count(ws.step)) continue;
        SCOPED_TRACE(std::string("failing its ") + StepName(ws.step));
        velmora::test::TestDir dir;
        velmora::test::DebugOutCapture quiet;
        auto rt = StartRuntime(dir.path());
        ASSERT_TRUE(rt->Started()) << rt->Error();
        w.prepare(*rt);
        const auto before = FilesOf(*row, dir.path());
        const size_t from = LogLines();
        int failed = 0;
        {
            FileSteps steps(dir.path(), ws.step, row->files, ws.fault);
            EXPECT_EQ(w.act(*rt), ERR_OK);
            failed = steps.Failed();
        }
        ASSERT_GT(failed, 0) << "the step was not reached";
        // The medium works again: the next entry goes to a file (a lost file is opened again once
        // its pause is over; 10 s is a hang guard).
        KeptLogEntry("closing", 0);
        for (int i = 0; i < 100 && Occurrences(FilesOf(*row, dir.path()), KeptLogEntryText("closing", 0)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            DumpKeptLog();
        }
        const auto after = FilesOf(*row, dir.path());
        std::ostringstream log;
        for (const std::string& line : LoggedSince(from, "")) log << "  " << line << "\n";
        for (const auto& [name, content] : before) {
            EXPECT_TRUE(dropped.count(name) || KeptAsPrefix(content, after))
                << name << " lost what it held: " << Describe(before) << " -> " << Describe(after) << "\n" << log.str();
        }
        ExpectEveryEntryOnce(after, 1);
        const size_t lost = LoggedSince(from, "cannot be opened").size();
        EXPECT_LE(lost, 1u) << "a lost file is told once\n" << log.str();
        if (lost == 1) {
            EXPECT_EQ(LoggedSince(from, "is written again").size(), 1u) << log.str();
        }
        if (ws.step == SYSFILE_STEP_OPEN) {
            EXPECT_EQ(lost, 1u) << "the new file that could not be opened is told\n" << log.str();
        }
        // Rotated once the medium let it: the current file holds the bound again.
        EXPECT_LE(after.at(kKeptLogger).size(), kKeptLogMaxFileSize + 256) << Describe(after);
        ReleaseWriters();
        rt->Stop();
    }

    // Damaged at start: the backend appends to the file, or makes it a backup when it is past its
    // bound; what it held stays, and the act's entries follow on lines of their own.
    const std::string original = clean.after.at(kKeptLogger);
    std::vector<Damage> damages = Damages(original);
    damages.insert(damages.begin(), Damage{"undamaged", original});
    for (const Damage& damage : damages) {
        SCOPED_TRACE(std::string("Kept.log, ") + damage.what);
        velmora::test::TestDir dir;
        for (const auto& [name, content] : clean.after) WriteBytes(dir.file(name), content);
        WriteBytes(dir.file(kKeptLogger), damage.content);
        {
            velmora::test::DebugOutCapture quiet;
            auto rt = StartRuntime(dir.path());
            ASSERT_TRUE(rt->Started()) << rt->Error();
            for (int n = 0; n < kKeptLogActEntries; ++n) KeptLogEntry("again", n);
            rt->Stop();
        }
        const auto after = FilesOf(*row, dir.path());
        EXPECT_TRUE(KeptAsPrefix(damage.content, after)) << "the damaged file is lost: " << Describe(after);
        for (int n = 0; n < kKeptLogActEntries; ++n) {
            EXPECT_EQ(Occurrences(after, KeptLogEntryText("again", n) + "\r\n"), 1u) << "entry " << n;
        }
    }
}

// The run mark: written by the start, removed by the orderly end. A start whose mark cannot be
// written goes on and says so (a kill in that run would go unnoticed); an end whose mark cannot be
// removed says so (the next start takes that end for a power cut).
TEST(KeptFiles, TheRunMarkWithEachStepFailing) {
    WarmUp();
    const Row* row = RowOf("Retain.running");
    ASSERT_NE(row, nullptr);
    const CleanRun clean = RunClean(WriterNamed("a restart (the run mark)"), *row);
    EXPECT_EQ(clean.after, clean.before) << "an orderly restart leaves one mark";
    for (const WriteStep& ws : kWriteSteps) {
        if (!clean.taken.count(ws.step)) continue;
        SCOPED_TRACE(std::string("failing its ") + StepName(ws.step));
        velmora::test::TestDir dir;
        // The default logger writes a file too (at the end, as it does not run the comm cycle).
        WriteBytes(dir.file("VelmoraControl.cfg"), RuntimeConfig() + "Logger.0.Backend.0.ClassId=" +
                                                        std::to_string(CLASSID_SysFile) + "\n");
        velmora::test::DebugOutCapture quiet;
        auto rt = StartRuntime(dir.path());
        ASSERT_TRUE(rt->Started()) << rt->Error();
        // The act's restart, in its two halves: the lines of the end are read before the next
        // start makes the log new.
        int failed = 0;
        std::vector<std::string> lines;
        {
            FileSteps steps(dir.path(), ws.step, row->files, ws.fault);
            rt->Stop();
            // The lines of the end go with the log that ends: read from its file.
            for (const std::string& line : WholeLines(dir.read("PlcLog.csv"))) lines.push_back(line);
            rt = StartRuntime(dir.path());
            ASSERT_TRUE(rt->Started()) << "the start goes on: " << rt->Error();
            failed = steps.Failed();
        }
        ASSERT_GT(failed, 0) << "the step was not reached";
        for (const std::string& line : LoggedSince(0, "")) lines.push_back(line);
        std::ostringstream log;
        size_t naming = 0;
        for (const std::string& line : lines) {
            log << "  " << line << "\n";
            if (line.find("Retain.running") != std::string::npos) ++naming;
        }
        EXPECT_EQ(naming, 1u) << "one line names the mark\n" << log.str();
        const auto after = FilesOf(*row, dir.path());
        if (ws.step == SYSFILE_STEP_DELETE || ws.step == SYSFILE_STEP_SYNC_DIRECTORY) {
            // Not removed at the end, or in place at the start without its folder confirmed.
            EXPECT_EQ(after.size(), 1u) << "the mark is there: " << Describe(after);
        } else {
            EXPECT_TRUE(after.empty()) << "no mark and no scratch file: " << Describe(after);
        }
        rt->Stop();
    }
    // A mark found at start, whatever it holds (its content is never read): the start says the
    // last run did not end in order, and the orderly end takes the mark away.
    velmora::test::TestDir dir;
    WriteBytes(dir.file("Retain.running"), std::string("x\0y", 3));
    {
        velmora::test::DebugOutCapture quiet;
        const size_t from = LogLines();
        auto rt = StartRuntime(dir.path());
        ASSERT_TRUE(rt->Started()) << rt->Error();
        EXPECT_EQ(LoggedSince(from, "did not end in order").size(), 1u);
        rt->Stop();
    }
    EXPECT_FALSE(dir.exists("Retain.running"));
}

// A retain file found damaged at start whose copy the disk refused stays in place until it is kept
// (the retain component's stores keep it first). A download's commit puts the new program's retain
// file in its place too: the damaged file is kept as "<name>.damaged" first (copied, or moved
// aside where there is no room for a copy), never replaced unkept.
TEST(KeptFiles, ADownloadKeepsADamagedRetainFileWhoseCopyWasRefused) {
    WarmUp();
    velmora::test::TestDir dir;
    const std::string retain = "PlcLogic/App1/App1.ret";
    {
        velmora::test::DebugOutCapture quiet;
        auto rt = StartRuntime(dir.path());
        ASSERT_TRUE(rt->Started()) << rt->Error();
        auto app = rt->LoadTestApp("App1", {.bootproject = true});
        ASSERT_NE(app, nullptr) << rt->Error();
        // Two stores: the file and its backup, the store before.
        ASSERT_EQ(AppStoreRetainsInFile(app->Record(), "App1"), ERR_OK);
        ApplicationRecord* record = app->Record();
        for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
            if ((record->AreaType[i] & DA_RETAIN) != 0 && record->AreaAddress[i] != nullptr) ++record->AreaAddress[i][0];
        }
        ASSERT_EQ(AppStoreRetainsInFile(app->Record(), "App1"), ERR_OK);
        app.reset();
        rt->Stop();
    }
    ASSERT_TRUE(dir.exists(retain) && dir.exists(retain + ".bak"));
    const std::string damaged = dir.read(retain).substr(0, 16);
    WriteBytes(dir.file(retain), damaged);
    {
        velmora::test::DebugOutCapture quiet;
        // No room for a copy from the start on: the restore cannot keep the damaged file.
        FileSteps steps(dir.path(), SYSFILE_STEP_COPY, R"(PlcLogic/App1/App1\.ret\.damaged(\.tmp)?)", ERR_DISK_FULL);
        auto rt = StartRuntime(dir.path());
        ASSERT_TRUE(rt->Started()) << rt->Error();
        RTS_RESULT result = ERR_FAILED;
        ApplicationRecord* loaded = AppFindApplicationByName("App1", &result);
        ASSERT_NE(loaded, nullptr) << "the boot project loads";
        ASSERT_GT(steps.Failed(), 0) << "the restore tried to keep the damaged file";
        ASSERT_EQ(dir.read(retain), damaged);
        ASSERT_FALSE(dir.exists(retain + ".damaged"));
        // A download of the program with its boot project, as a client's.
        ASSERT_EQ(AppDeleteApplication(loaded, APP_STOP_REASON_DELETE), ERR_OK);
        auto app = rt->LoadTestApp("App1", {.bootproject = true});
        ASSERT_NE(app, nullptr) << rt->Error();
        EXPECT_TRUE(dir.exists(retain + ".damaged") && dir.read(retain + ".damaged") == damaged)
            << "the damaged retain file was replaced without being kept";
        EXPECT_NE(dir.exists(retain) ? dir.read(retain) : "", damaged);
        app.reset();
        rt->Stop();
    }
}
