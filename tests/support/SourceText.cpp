/*
 * Blanks comments and literal contents in one pass with a small state machine. Decisions read the
 * untouched input while blanks go into a copy of equal length, so an earlier blank never changes
 * how a later character is read.
 */
#include "SourceText.h"

#include <cctype>

namespace velmora::test {

std::string Blanked(const std::string& text) {
    std::string out = text;
    enum { kCode, kLine, kBlock, kString, kChar, kRaw } state = kCode;
    std::string rawEnd;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (state) {
            case kCode:
                if (c == '/' && next == '/') {
                    state = kLine;
                    out[i] = ' ';
                } else if (c == '/' && next == '*') {
                    state = kBlock;
                    out[i] = ' ';
                } else if (c == 'R' && next == '"' && (i == 0 || !isalnum(static_cast<unsigned char>(text[i - 1])))) {
                    // For R"x(a)x" the delimiter is x and the end mark becomes )x" here. Jumping
                    // to the parenthesis keeps the delimiter readable. Without a parenthesis the
                    // state stays kCode, and the quote then opens an ordinary string.
                    const size_t open = text.find('(', i + 2);
                    if (open == std::string::npos) break;
                    rawEnd = ")" + text.substr(i + 2, open - i - 2) + "\"";
                    state = kRaw;
                    i = open;
                } else if (c == '"') {
                    state = kString;
                } else if (c == '\'' && !(i > 0 && isxdigit(static_cast<unsigned char>(text[i - 1])))) {
                    // An apostrophe after a hex digit does not get here, as in 1'000, where it
                    // separates digits.
                    state = kChar;
                }
                break;
            case kLine:
                if (c == '\n') state = kCode;
                else out[i] = ' ';
                break;
            case kBlock:
                if (c == '*' && next == '/') {
                    out[i] = out[i + 1] = ' ';
                    ++i;
                    state = kCode;
                } else if (c != '\n') {
                    out[i] = ' ';
                }
                break;
            case kString:
            case kChar:
                if (c == '\\') {
                    out[i] = ' ';
                    // Skips the escaped character too, so that \" does not end the string; an
                    // escaped line end is kept.
                    if (i + 1 < out.size() && text[i + 1] != '\n') out[++i] = ' ';
                } else if ((state == kString && c == '"') || (state == kChar && c == '\'')) {
                    state = kCode;
                } else if (c != '\n') {
                    out[i] = ' ';
                }
                break;
            case kRaw:
                if (text.compare(i, rawEnd.size(), rawEnd) == 0) {
                    // One less than the mark's length, as the loop adds one; the end mark itself
                    // stays in the output.
                    i += rawEnd.size() - 1;
                    state = kCode;
                } else if (c != '\n') {
                    out[i] = ' ';
                }
                break;
        }
    }
    return out;
}

}  // namespace velmora::test
