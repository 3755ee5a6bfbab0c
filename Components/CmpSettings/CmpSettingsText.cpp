// The configuration text grammar. Everything here works on the raw bytes: no character
// conversion, and anything the rules do not describe is left alone.
#include "CmpSettingsText.h"

#include <cstring>

namespace settingstext {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool EndsValue(char c) { return c == '\r' || c == '\n' || c == '"' || c == ';' || c == '\0'; }

}  // namespace

size_t FindNoCase(Text t, size_t from, size_t limit, std::string_view needle) {
    if (limit > t.size) limit = t.size;
    if (needle.size() > limit) return npos;
    for (size_t at = from; at + needle.size() <= limit; ++at) {
        size_t i = 0;
        while (i < needle.size() && Lower(t.p[at + i]) == Lower(needle[i])) ++i;
        if (i == needle.size()) return at;
    }
    return npos;
}

bool IsCommented(Text t, size_t pos) {
    while (pos > 0 && IsBlank(t.p[pos - 1])) --pos;
    return pos > 0 && t.p[pos - 1] == ';';
}

size_t FindHeader(Text t, std::string_view bracketed) {
    for (size_t at = FindNoCase(t, 0, t.size, bracketed); at != npos;
         at = FindNoCase(t, at + 2, t.size, bracketed)) {
        if (!IsCommented(t, at)) return at;
    }
    return npos;
}

size_t SectionEnd(Text t, size_t body) {
    for (size_t at = body; at < t.size; ++at) {
        if (t.p[at] != '[') continue;
        // A "[" behind a ";" on its own line is commented out.
        size_t back = at;
        bool commented = false;
        while (back > 0 && t.p[back - 1] != '\n' && t.p[back - 1] != '\r') {
            if (t.p[--back] == ';') {
                commented = true;
                break;
            }
        }
        if (!commented) return at;
    }
    return t.size;
}

KeyLine FindKey(Text t, size_t body, size_t end, std::string_view key, LineSeparator& sep) {
    for (size_t at = FindNoCase(t, body, end, key); at != npos; at = FindNoCase(t, at + 1, end, key)) {
        if (IsCommented(t, at)) continue;
        // Whole word: only blanks between the key and "=".
        size_t eq = at + key.size();
        while (eq < t.size && IsBlank(t.p[eq])) ++eq;
        if (eq >= t.size || t.p[eq] != '=') continue;
        // Only blanks before the key, back to a line break.
        size_t back = at;
        while (back > 0 && IsBlank(t.p[back - 1])) --back;
        if (back == 0 || t.p[back - 1] != '\n') continue;
        if ((back < 2 || t.p[back - 2] != '\r') && !sep.bareLf()) sep.switchToBareLf();
        return KeyLine{at, eq + 1};
    }
    return KeyLine{};
}

size_t ValueLength(Text t, size_t valuePos, size_t limit, size_t* pStart) {
    size_t start = valuePos;
    while (start < t.size && (IsBlank(t.p[start]) || t.p[start] == '"')) ++start;
    size_t stop = start;
    while (stop < t.size && !EndsValue(t.p[stop]) && stop - start < limit) ++stop;
    while (stop > start && (IsBlank(t.p[stop - 1]) || t.p[stop - 1] == '"')) --stop;
    if (pStart != nullptr) *pStart = start;
    return stop - start;
}

size_t ReplaceEnd(Text t, size_t valuePos) {
    size_t stop = valuePos;
    while (stop < t.size && !EndsValue(t.p[stop])) ++stop;
    while (stop > valuePos && IsBlank(t.p[stop - 1])) --stop;
    return stop;
}

size_t InsertPoint(Text t, size_t body, std::string_view sep, bool* pAtEnd) {
    // The same end as reads use: an insertion in front of a commented "[" would split the
    // comment from it and turn the commented header into a live one.
    const size_t end = SectionEnd(t, body);
    std::string twoSeps = std::string(sep) + std::string(sep);
    const char* found = nullptr;
    if (end > body) {
        std::string_view range(t.p + body, end - body);
        size_t at = range.find(twoSeps);
        if (at != std::string_view::npos) found = t.p + body + at;
    }
    *pAtEnd = found == nullptr;
    return found != nullptr ? static_cast<size_t>(found - t.p) + sep.size() : end;
}

bool EndsWith(Text t, size_t pos, std::string_view suffix) {
    return pos >= suffix.size() && memcmp(t.p + pos - suffix.size(), suffix.data(), suffix.size()) == 0;
}

int BreaksBeforeAppend(Text t, std::string_view sep) {
    if (t.size == 0) return 0;
    if (!EndsWith(t, t.size, sep)) return 2;
    return EndsWith(t, t.size - sep.size(), sep) ? 0 : 1;
}

namespace {

// The start of the line that ends just before lineStart (lineStart follows a '\n').
size_t PreviousLineStart(Text t, size_t lineStart) {
    size_t at = lineStart - 1;
    while (at > 0 && t.p[at - 1] != '\n') --at;
    return at;
}

bool IsCommentLine(Text t, size_t lineStart) {
    size_t at = lineStart;
    while (at < t.size && IsBlank(t.p[at])) ++at;
    return at < t.size && t.p[at] == ';';
}

}  // namespace

size_t NewSectionPoint(Text t) {
    for (size_t at = SectionEnd(t, 0); at < t.size; at = SectionEnd(t, at + 1)) {
        size_t line = at;
        while (line > 0 && IsBlank(t.p[line - 1])) --line;
        // A "[" behind other text on its line is no place to put a header in front of.
        if (line > 0 && t.p[line - 1] != '\n') continue;
        while (line > 0 && IsCommentLine(t, PreviousLineStart(t, line))) line = PreviousLineStart(t, line);
        return line;
    }
    return npos;
}

size_t RemoveLineEnd(Text t, size_t lineStart, std::string_view sep) {
    size_t stop = lineStart;
    while (stop < t.size && t.p[stop] != '\r' && t.p[stop] != '\n') ++stop;
    if (std::string_view(t.p + stop, t.size - stop).substr(0, sep.size()) == sep) stop += sep.size();
    return stop;
}

size_t ClearEnd(Text t, size_t body) {
    size_t stop = SectionEnd(t, body);
    while (stop > body && t.p[stop - 1] == '\n') {
        --stop;
        if (stop > body && t.p[stop - 1] == '\r') --stop;
    }
    return stop;
}

}  // namespace settingstext
