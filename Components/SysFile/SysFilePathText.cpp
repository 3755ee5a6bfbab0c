/*
 * Classifies and splits file names by their characters alone, without asking the file system or
 * keeping state between calls. '/' is the only separator the tests know, so a name with '\' has to
 * pass Slashes() first. Functions that return a view return part of the caller's text, which must
 * outlive the result.
 */
#include "SysFilePathText.h"

#include <cctype>

namespace sysfile::text {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The cast matters where char is signed: std::tolower is undefined for negative values other than
// EOF, and bytes above 127 would be such.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The first n characters of name equal the start of model (case-insensitive), and the rest of
// the name after them holds no '/'.
bool StartsLikeWithoutFurtherSlash(std::string_view name, std::string_view model) {
    // The shorter length lets "visu" match the model "visu/". For "visu/a/b.png" n is 5, and the
    // '/' left in "a/b.png" refuses it.
    const size_t n = name.size() < model.size() ? name.size() : model.size();
    if (!EqualsNoCase(name.substr(0, n), model.substr(0, n))) return false;
    return name.substr(n).find('/') == std::string_view::npos;
}

}  // namespace

bool IsAbsolute(std::string_view name) {
    size_t i = 0;
    while (i < name.size() && IsWhite(name[i])) ++i;
    if (i < name.size() && name[i] == '/') return true;
    return name.find(':') != std::string_view::npos;
}

bool IsRelativeWithDirectory(std::string_view name) {
    // Also keeps the empty name away from front() below, which is undefined on an empty view.
    if (name.empty() || name == "." || HasPrefix(name, "./")) return true;
    return name.find(':') == std::string_view::npos && name.front() != '/' &&
           name.find('/') != std::string_view::npos;
}

bool FindPlaceholderComponent(std::string_view name, size_t* pStart, size_t* pLength) {
    size_t pos = (!name.empty() && name.front() == '/') ? 1 : 0;
    // The unsigned difference cannot wrap: pos is at most one past a '/' that was found, so never
    // beyond size(). "/a/$X$/f" gives start 3, length 3.
    while (name.size() - pos >= 3) {
        const size_t end = name.find('/', pos);
        const size_t len = (end == std::string_view::npos ? name.size() : end) - pos;
        if (len >= 3 && name[pos] == '$' && name[pos + len - 1] == '$') {
            *pStart = pos;
            *pLength = len;
            return true;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return false;
}

bool IsVisuName(std::string_view name) {
    if (name.size() < 4) return false;
    return StartsLikeWithoutFurtherSlash(name, "visu/") || StartsLikeWithoutFurtherSlash(name, "./visu/");
}

std::string_view Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Letter case counts here, unlike in EqualsNoCase(): "*.c" does not take ".C".
bool PatternListTakes(std::string_view patterns, std::string_view extension) {
    if (extension.empty()) return false;
    size_t from = 0;
    for (;;) {
        const size_t pos = patterns.find(extension, from);
        if (pos == std::string_view::npos || pos == 0 || patterns[pos - 1] != '*') return false;
        const size_t after = pos + extension.size();
        if (after == patterns.size()) return true;
        const char next = patterns[after];
        if (next == '\t' || next == ' ' || next == ',') return true;
        // "*.c" inside "*.cpp": look further only when another pattern follows.
        if (patterns.find(',', after) == std::string_view::npos) return false;
        // With ".c" in "*.cpp,*.c", the hit at 1 is followed by 'p'; the search resumes at 2, hits
        // at 7 and ends with the list, so it is taken.
        from = pos + 1;
    }
}

std::string_view FilePart(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Replaces one character by one, so offsets into the result also fit the original name.
std::string Slashes(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

}  // namespace sysfile::text
