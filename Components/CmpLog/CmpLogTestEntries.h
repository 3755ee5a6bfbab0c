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

// The entries of any component whose text contains the needle, oldest first.
inline std::vector<LogEntry> EntriesWith(std::string_view needle, RTS_HANDLE hLogger = STD_LOGGER) {
    std::vector<LogEntry> found;
    for (const LogEntry& e : Entries(hLogger)) {
        if (TextOf(e).find(needle) != std::string_view::npos) found.push_back(e);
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

// The text of every entry, one a line.
inline std::string TextLines(RTS_HANDLE hLogger = STD_LOGGER) {
    std::string text;
    for (const LogEntry& e : Entries(hLogger)) text.append(TextOf(e)).push_back('\n');
    return text;
}

}  // namespace cmplog::testing
