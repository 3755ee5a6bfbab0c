// The files the runtime keeps, tried all at once: a table of rows (which files, who writes them,
// who reads them back), writers that change something and store it, and the file layer's hooks
// that record every file a writer touches and fail one step of its write.
#pragma once

#include "IecRuntime.h"
#include "SysFileItf.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <vector>

namespace keptfiles {

// One kind of kept file. `files` is matched against the name relative to the runtime's directory,
// the scratch files of a write included. `notDriven` says why no writer of the harness reaches it.
struct Row {
    const char* files;
    const char* writer;
    const char* reader;
    const char* notDriven = nullptr;
    // The log line of a failed write names the file by these texts, all in one line, split at '|'.
    const char* named = nullptr;
    // Set where a write that fails after the new file took its name is answered as failed, while
    // the next start finishes it (the new file stands): why that is so.
    const char* finishedAtStart = nullptr;
    // What a start logs when it takes the file for the file of another configuration and does not
    // use it; such a file is replaced by the next write, as the format has nothing that tells a
    // damaged identity from another one.
    const char* refusedAsAnother = nullptr;
    // Set where a file's name stands for the one content it may hold (a thumbprint): a damaged
    // file is then replaced only by that content. Why the damaged one needs no copy.
    const char* namedByContent = nullptr;
    // The suffix under which a store keeps the file before it (one generation). Such a file is made
    // of records, and is written over by each store: one the runtime used (a damage the format
    // cannot show) is written over with every record it held whole.
    const char* backup = nullptr;
    // Set where a store that fails while none of the row's files exists keeps its complete
    // temporary file (".tmp"), as the only store there is: why.
    const char* onlyStoreKept = nullptr;
    // Set where the file is appended to (a log): it has no "old file" a failed step would keep,
    // so it is not held to the steps of a whole write (nor is a file made for a client to fetch,
    // which replaces none). Why.
    const char* appended = nullptr;
    // For a file of records that is not text: the records its reader takes from the content, each
    // known by what names it (not by its value); nullopt where the reader refuses the content.
    std::optional<std::set<std::string>> (*records)(const std::string& content) = nullptr;
};

const std::vector<Row>& Rows();
// The row whose pattern matches the relative name; null when none does.
const Row* RowOf(const std::string& relative);

// A file-layer step seen while recording: the step and the name relative to the runtime.
struct Step {
    RTS_UI32 step;
    std::string file;
};

// Records every step of the file layer (reads included) while it lives, and fails the steps of
// one kind on the names one pattern matches, when it is given one.
class FileSteps {
public:
    explicit FileSteps(std::string root, RTS_UI32 failStep = 0, std::string failPattern = std::string(),
                       RTS_RESULT failResult = ERR_FAILED);
    ~FileSteps();
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    std::vector<Step> Taken() const;
    int Failed() const;
};

// The configuration the harness's runtime starts with (a file of it that exists is used as it is).
std::string RuntimeConfig();
// The runtime of the harness: every component whose files it drives, in a directory of its own.
std::unique_ptr<velmora::test::IecRuntime> StartRuntime(const std::string& directory = std::string());

// A writer: brings the runtime to where it can write (done without faults), changes something and
// stores it (the act that the faults hit), and reads back what the runtime uses in memory.
struct Writer {
    const char* name;
    std::function<void(velmora::test::IecRuntime&)> prepare;
    std::function<RTS_RESULT(velmora::test::IecRuntime&)> act;
    // What the runtime uses, as text; null where the writer's caller keeps the change on purpose.
    std::function<std::string(velmora::test::IecRuntime&)> inMemory;
    // Why inMemory is null.
    const char* memoryNote = nullptr;
    // After a start: reads what is not read by the start itself (null: the start reads it all).
    std::function<void(velmora::test::IecRuntime&)> reread = nullptr;
    // Whether the act, run again after a start on a damaged file, writes over that file as a
    // change (false: it replaces the file as a whole, as a new download does).
    bool changes = true;
    // Set where the verdicts of a whole write answered to a caller do not fit (an append that no
    // caller hears of, a mark written by the start itself): the test that judges it instead.
    const char* ownVerdict = nullptr;
    // What the runtime took from the row's files at its last read, by part (a part a line): where
    // a reader may take parts from two generations of one file (a file and its backup).
    std::function<std::string(velmora::test::IecRuntime&)> loaded = nullptr;
    // Whether two whole writes of the same act give files of one size (false: the file holds what
    // differs from run to run, as a core dump holds the log entries of its moment).
    bool sameSizeEachRun = true;
};

const std::vector<Writer>& Writers();
const Writer& WriterNamed(const std::string& name);

// The logger with a file of its own in the harness's runtime (a small bound, two backups), and
// the file's name relative to the runtime.
constexpr const char* kKeptLogger = "Kept.log";
constexpr RTS_UI32 kKeptLogMaxFileSize = 2048;
// One entry of that logger, recognisable in its files by the tag and the number.
void KeptLogEntry(const std::string& tag, int number);
std::string KeptLogEntryText(const std::string& tag, int number);
// The number of entries the log writer adds in its act (named "act").
constexpr int kKeptLogActEntries = 12;
// Lets go of what the writers hold in the runtime (before it stops).
void ReleaseWriters();

// The content of every file below the directory, by relative name.
std::map<std::string, std::string> Files(const std::string& root);

}  // namespace keptfiles
