// For tests: what a logger holds, read back through LogGetFirstEntry/LogGetNextEntry (oldest
// first), and the searches the tests run over it.
#pragma once

#include "CmpLogItf.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cmplog::testing {

// Forgets the causes of repeating entries (LogAddRepeating) and their counts, nothing written:
// what a test makes happen next is written as a first.
void ForgetRepeatingCauses();

// Every entry the logger holds, oldest first.
inline std::vector<LogEntry> Entries(RTS_HANDLE hLogger = STD_LOGGER) {
    std::vector<LogEntry> list;
    LogEntry entry{};
    RTS_RESULT result = ERR_FAILED;
    for (RTS_I32 slot = LogGetFirstEntry(hLogger, &entry, &result); result == ERR_OK;
         slot = LogGetNextEntry(hLogger, slot, &entry, &result)) {
        list.push_back(entry);
    }
    return list;
}

// The text of an entry, never read past its field.
inline std::string_view TextOf(const LogEntry& entry) {
    return std::string_view(entry.InfoText, strnlen(entry.InfoText, sizeof(entry.InfoText)));
}

// A line as it was written: its first entry, and its whole text. A text longer than an entry
// holds went on in the entries after it, each after LOG_CONTINUATION_MARK.
struct Line {
    LogEntry entry;
    std::string text;
};

inline bool Continues(const Line& line, const LogEntry& e) {
    const std::string_view mark = LOG_CONTINUATION_MARK;
    return TextOf(e).substr(0, mark.size()) == mark && e.CmpId == line.entry.CmpId &&
           e.ClassId == line.entry.ClassId && e.ErrorId == line.entry.ErrorId && e.InfoId == line.entry.InfoId;
}

inline std::vector<Line> Lines(const std::vector<LogEntry>& entries) {
    std::vector<Line> lines;
    for (const LogEntry& e : entries) {
        if (!lines.empty() && Continues(lines.back(), e)) {
            lines.back().text.append(TextOf(e).substr(sizeof(LOG_CONTINUATION_MARK) - 1));
        } else {
            lines.push_back(Line{e, std::string(TextOf(e))});
        }
    }
    return lines;
}

// The first entries of the lines of any component whose text contains the needle, oldest first.
inline std::vector<LogEntry> EntriesWith(std::string_view needle, RTS_HANDLE hLogger = STD_LOGGER) {
    std::vector<LogEntry> found;
    for (const Line& line : Lines(Entries(hLogger))) {
        if (line.text.find(needle) != std::string::npos) found.push_back(line.entry);
    }
    return found;
}

// How a handle shows in the log line of its refusal: "<handle>%p</handle>".
inline std::string HandleTag(const void* h) {
    char text[40];
    snprintf(text, sizeof(text), "<handle>%p</handle>", h);
    return text;
}

// How many entries of the component contain the needle in their text.
inline size_t CountLogged(RTS_UI32 cmpId, std::string_view needle, RTS_HANDLE hLogger = STD_LOGGER) {
    size_t count = 0;
    for (const LogEntry& e : EntriesWith(needle, hLogger)) count += e.CmpId == cmpId;
    return count;
}

// The text of every line, one a line.
inline std::string TextLines(RTS_HANDLE hLogger = STD_LOGGER) {
    std::string text;
    for (const Line& line : Lines(Entries(hLogger))) text.append(line.text).push_back('\n');
    return text;
}

}  // namespace cmplog::testing
