// The grammar of a configuration text: finding section headers, section ends, key lines and
// values, and the positions that edits change. A text is a byte buffer of `size` characters
// followed by two NUL bytes; positions are byte offsets into it.
#pragma once

#include "CmpStd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace settingstext {

inline constexpr size_t npos = static_cast<size_t>(-1);

// The line break the store writes: "\r\n" until a key is found on a line ending in a bare LF.
class LineSeparator {
public:
    std::string_view text() const { return bareLf_ ? std::string_view("\n") : std::string_view("\r\n"); }
    bool bareLf() const { return bareLf_; }
    void reset() { bareLf_ = false; }
    void switchToBareLf() { bareLf_ = true; }

private:
    bool bareLf_ = false;
};

struct Text {
    const char* p;
    size_t size;
};

// First case-insensitive occurrence of needle starting in [from, limit) and ending by limit.
size_t FindNoCase(Text t, size_t from, size_t limit, std::string_view needle);
// True when the nearest character before pos that is not a space or tab is ';'.
bool IsCommented(Text t, size_t pos);

// Position of the first valid "[section]" (the bracketed text given), or npos.
size_t FindHeader(Text t, std::string_view bracketed);
// End of the section whose body starts at body: the next "[" without a ";" earlier on its
// line, or the end of the text.
size_t SectionEnd(Text t, size_t body);

struct KeyLine {
    size_t lineStart = npos;  // first character of the key
    size_t valuePos = npos;   // character after the "="
};
// The first valid line of key in [body, end). A match on a line ending in a bare LF switches
// the separator to "\n" for good.
KeyLine FindKey(Text t, size_t body, size_t end, std::string_view key, LineSeparator& sep);

// The value that starts at valuePos, as reads see it: [*pStart, *pStart + length). With a
// limit, at most limit characters are scanned before trailing blanks are trimmed.
size_t ValueLength(Text t, size_t valuePos, size_t limit, size_t* pStart);
// The characters a replacement overwrites: [valuePos, returned end).
size_t ReplaceEnd(Text t, size_t valuePos);

// Where a new key line goes: before the first empty line of the section, else at its end.
// *pAtEnd tells which, for the caller to add a missing line break first.
size_t InsertPoint(Text t, size_t body, std::string_view sep, bool* pAtEnd);
bool EndsWith(Text t, size_t pos, std::string_view suffix);
// Line breaks needed before text appended at the end: 2, 1 or 0.
int BreaksBeforeAppend(Text t, std::string_view sep);
// Where a section the store adds goes: the start of the first header line, before the comment
// lines directly above it; npos when no line begins with a header (the section then goes to the
// end). Added sections thus never stand behind the section a person wrote last, so a key they
// add at the end of the file stays in their section.
size_t NewSectionPoint(Text t);
// Range a key removal takes: the key's line and one separator behind it.
size_t RemoveLineEnd(Text t, size_t lineStart, std::string_view sep);
// Range a section clear takes: [body, returned end), keeping the line breaks before its end.
size_t ClearEnd(Text t, size_t body);

}  // namespace settingstext
