/*
 * Keeps a tree of keys and typed values in memory and mirrors it to one text file. Open parses the
 * file into a fresh tree, later changes mark the tree dirty, and Flush or Close writes it back
 * whole through a temporary file and a rename. Clients hold opaque handles that are checked
 * against a set of open ones and share ownership of their node. Strings are UTF-8 at the interface
 * and in the file, but UTF-16 bytes in the stored data. Registry's methods, constructor and
 * destructor aside, take one lock directly or through another method.
 */
#include "PalRegistry.h"

#include "PalDebugOut.h"
#include "PalText.h"
#include "PalThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace pal {

// ---------------------------------------------------------------------------------------------
// UTF-8 / UTF-16 helpers
// ---------------------------------------------------------------------------------------------
namespace {

// Strict decoder: the lead byte gives the sequence length and each continuation byte adds six
// bits. The first malformed sequence returns false with *out partly filled; an empty input
// succeeds. Name checks and ParseQuoted rely on this strictness.
bool Utf8ToUtf16(std::string_view s, std::u16string* out) {
    out->clear();
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum is indexed by sequence length: C0 80 decodes to 0 with length 2, which is
        // below 0x80 and refused as overlong.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // Such a value takes two units. U+1F600 less 0x10000 is 0xF600: its upper ten bits,
            // 0x3D, give D83D and its lower ten, 0x200, give DE00.
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

// Pairs bytes low byte first, so 41 00 becomes 0x0041. An odd last byte is dropped, which is why
// CleanString and CleanMultiString refuse odd sizes beforehand.
std::u16string UnitsOf(const std::vector<RTS_UI8>& data) {
    std::u16string units;
    units.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return units;
}

void AppendUnits(std::vector<RTS_UI8>* data, std::u16string_view units) {
    for (char16_t u : units) {
        data->push_back(static_cast<RTS_UI8>(u & 0xFF));
        data->push_back(static_cast<RTS_UI8>(u >> 8));
    }
}

}  // namespace

// Adds one zero unit after the text: "A" gives 41 00 00 00. On bad UTF-8 *pData keeps what it
// held, since the conversion goes to a local first.
bool RegEncodeString(std::string_view utf8, std::vector<RTS_UI8>* pData) {
    std::u16string units;
    if (!Utf8ToUtf16(utf8, &units)) return false;
    pData->clear();
    AppendUnits(pData, units);
    AppendUnits(pData, std::u16string_view(u"\0", 1));
    return true;
}

// More lenient than CleanString: it stops at the first zero unit, takes everything when there is
// none and ignores an odd last byte, because SetValue accepts string data of any layout.
std::string RegDecodeString(const std::vector<RTS_UI8>& data) {
    std::u16string units = UnitsOf(data);
    size_t zero = units.find(u'\0');
    if (zero != std::u16string::npos) units.resize(zero);
    return pal::text::Utf16ToUtf8(units);
}

// ---------------------------------------------------------------------------------------------
// The tree
// ---------------------------------------------------------------------------------------------
namespace {

// Names compare without regard to the case of ASCII letters.
std::string Fold(std::string_view name) {
    // Bytes of multi-byte UTF-8 sequences are 0x80 or higher and pass unchanged, so U+00C4 and
    // U+00E4 stay different names. The result serves as map key only; the node or value keeps the
    // spelling.
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool ValidUtf8(std::string_view s) {
    std::u16string ignored;
    return Utf8ToUtf16(s, &ignored);
}

bool HasControl(std::string_view s) {
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// Key names are written unescaped between brackets, one key per line, so a line break would split
// the line and a backslash would read as a separator. A ']' may occur, as the parser strips only
// the last one. The length counts bytes.
bool ValidKeyName(std::string_view name) {
    return !name.empty() && name.size() <= kRegMaxKeyNameLength && name.find('\\') == std::string_view::npos &&
           !HasControl(name) && ValidUtf8(name);
}

bool ValidValueName(std::string_view name) {
    // Control characters are allowed in value names (the file escapes them); NUL is not.
    return name.size() <= kRegMaxValueNameLength && name.find('\0') == std::string_view::npos && ValidUtf8(name);
}

// Splits "A\B\C"; false when a component is empty or not a valid key name.
bool SplitPath(std::string_view path, std::vector<std::string_view>* parts) {
    // An empty path succeeds with no parts, which lets CreateKey and OpenKey give another handle
    // to the parent itself. The parts are views into path and live only as long as its text.
    parts->clear();
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find('\\', start);
        std::string_view part = path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        if (!ValidKeyName(part)) return false;
        parts->push_back(part);
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

// One key of the tree. Its parent and any open handles share ownership, so a node taken out of the
// tree lives on while a handle holds it, and the deleted flag marks it as gone. The ordered maps
// give enumeration and the file a stable order.
struct Node {
    std::string name;
    bool deleted = false;
    std::map<std::string, std::shared_ptr<Node>> keys;  // by folded name
    std::map<std::string, RegValue> values;             // by folded name
};

// Flags the whole subtree, because a handle may point at any descendant and Resolve looks only at
// the flag of the handle's own node.
void MarkDeleted(Node& node) {
    node.deleted = true;
    for (auto& [folded, child] : node.keys) MarkDeleted(*child);
}

// What a RegKeyHandle other than kRegRoot points to. NewHandle allocates it; CloseKey or the
// registry's destructor frees it.
struct KeyHandle {
    std::shared_ptr<Node> node;
};

// --- text format --------------------------------------------------------------------------

std::string Quote(std::string_view text) {
    // Escapes what ParseQuoted refuses raw, so that each value stays on one line: a line break
    // becomes \n and byte 0x01 becomes \x01.
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", u);
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string HexBytes(const std::vector<RTS_UI8>& data) {
    std::string out;
    out.reserve(data.size() * 3);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i != 0) out += ',';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

// A text value that is exactly "text" + one terminating zero, with valid UTF-16.
bool CleanString(const std::vector<RTS_UI8>& data, std::string* pText) {
    // These tests make sure that encoding the text again gives the same bytes. When one fails,
    // FormatValue falls back to hex digits, which keep an inner zero or a missing terminator.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string units = UnitsOf(data);
    if (units.back() != 0) return false;
    units.pop_back();
    if (units.find(u'\0') != std::u16string::npos) return false;
    bool clean = false;
    *pText = pal::text::Utf16ToUtf8(units, &clean);
    return clean;
}

// A multi-string that is "a\0b\0\0" (non-empty strings) or a lone "\0" for the empty list.
bool CleanMultiString(const std::vector<RTS_UI8>& data, std::vector<std::string>* pList) {
    pList->clear();
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    std::u16string units = UnitsOf(data);
    // A lone zero unit is the empty list; any other lone unit lacks its terminator and goes out as
    // hex.
    if (units.size() == 1) return units[0] == 0;
    if (units.size() < 3 || units[units.size() - 1] != 0 || units[units.size() - 2] != 0) return false;
    units.pop_back();  // each remaining string now ends in its own zero
    size_t start = 0;
    // For a, 0, b, 0 the first round finds the zero at 1 and takes "a", the second starts at 2,
    // finds the zero at 3 and takes "b". The search cannot miss, since the last unit left is a
    // zero.
    while (start < units.size()) {
        size_t zero = units.find(u'\0', start);
        if (zero == start) return false;  // an empty string would end the list early
        bool clean = false;
        pList->push_back(pal::text::Utf16ToUtf8(std::u16string_view(units).substr(start, zero - start), &clean));
        if (!clean) return false;
        start = zero + 1;
    }
    return true;
}

// Uses a readable form only when parsing it restores the type and the exact bytes. Everything else
// becomes hex digits, with the type number in parentheses unless the type is kRegBinary, so a
// dword of three bytes also survives a save and reload.
std::string FormatValue(const RegValue& v) {
    std::string out = Quote(v.name) + "=";
    std::string text;
    std::vector<std::string> list;
    if ((v.type == kRegSz || v.type == kRegExpandSz) && CleanString(v.data, &text)) {
        return out + (v.type == kRegSz ? "sz:" : "expand_sz:") + Quote(text);
    }
    if (v.type == kRegDword && v.data.size() == 4) {
        // Low byte first: 78 56 34 12 is written as dword:12345678. The top byte is widened before
        // its shift, because 0x80 or more shifted by 24 would reach the sign bit of int.
        RTS_UI32 value = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<RTS_UI32>(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", value);
        return out + buf;
    }
    if (v.type == kRegMultiSz && CleanMultiString(v.data, &list)) {
        out += "multi_sz:";
        for (size_t i = 0; i < list.size(); ++i) {
            if (i != 0) out += ',';
            out += Quote(list[i]);
        }
        return out;
    }
    if (v.type == kRegBinary) return out + "hex:" + HexBytes(v.data);
    char buf[32];
    std::snprintf(buf, sizeof buf, "hex(%u):", v.type);
    return out + buf + HexBytes(v.data);
}

// Writes a key's header, its values, then its subkeys under their full paths. The header appears
// even without values, so an empty key survives a reload. The root gets no header, and values on
// it would be missing from the file.
void FormatNode(const Node& node, const std::string& path, std::string* out) {
    if (!path.empty()) {
        *out += "[" + path + "]\n";
        for (const auto& [folded, value] : node.values) *out += FormatValue(value) + "\n";
    }
    for (const auto& [folded, child] : node.keys) {
        FormatNode(*child, path.empty() ? child->name : path + "\\" + child->name, out);
    }
}

std::string FormatTree(const Node& root) {
    std::string out = "# VelmoraControl registry\n";
    FormatNode(root, std::string(), &out);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted text starting at s[*pos] == '"'; *pos ends behind the closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out, std::string* why) {
    // *pos moves only when the closing quote is found. UTF-8 is checked at the end, on the text
    // with its escapes undone.
    out->clear();
    size_t i = *pos;
    if (i >= s.size() || s[i] != '"') {
        *why = "expected a quoted text";
        return false;
    }
    ++i;
    while (i < s.size()) {
        char c = s[i];
        auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            *pos = i + 1;
            if (!ValidUtf8(*out)) {
                *why = "text is not UTF-8";
                return false;
            }
            return true;
        }
        if (u < 0x20 || u == 0x7F) {
            *why = "control character in a quoted text";
            return false;
        }
        if (c != '\\') {
            out->push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) break;
        char e = s[i + 1];
        switch (e) {
        case '\\': out->push_back('\\'); i += 2; break;
        case '"': out->push_back('"'); i += 2; break;
        case 'n': out->push_back('\n'); i += 2; break;
        case 'r': out->push_back('\r'); i += 2; break;
        case 't': out->push_back('\t'); i += 2; break;
        case 'x': {
            // Digits missing at the end of the line count as -1, like characters that are not hex.
            // \x1f gives 1 * 16 + 15 = 31 and passes; \x41 gives 65 and is refused.
            int hi = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
            int lo = i + 3 < s.size() ? HexDigit(s[i + 3]) : -1;
            int value = hi * 16 + lo;
            // Only what the writer escapes this way: control characters other than NUL.
            if (hi < 0 || lo < 0 || value == 0 || (value >= 0x20 && value != 0x7F)) {
                *why = "bad \\x escape";
                return false;
            }
            out->push_back(static_cast<char>(value));
            i += 4;
            break;
        }
        default:
            *why = "unknown escape";
            return false;
        }
    }
    *why = "unterminated quoted text";
    return false;
}

// Advances three characters per byte: for 0a,ff it reads 0a at 0, sees the comma at 2, reads ff at
// 3 and ends exactly at size 5. After a trailing comma no digits are left, so that fails.
bool ParseHexBytes(std::string_view s, std::vector<RTS_UI8>* out) {
    out->clear();
    if (s.empty()) return true;
    for (size_t i = 0;; i += 3) {
        if (i + 2 > s.size()) return false;
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<RTS_UI8>(hi * 16 + lo));
        if (i + 2 == s.size()) return true;
        if (s[i + 2] != ',') return false;
    }
}

// Reads one line of the form "name"=type:data. The name is unquoted first, so an '=' or ':' inside
// it is not taken for a separator. A failure can leave *v partly filled; ParseText then discards
// it.
bool ParseValueLine(std::string_view line, RegValue* v, std::string* why) {
    size_t pos = 0;
    if (!ParseQuoted(line, &pos, &v->name, why)) return false;
    if (!ValidValueName(v->name)) {
        *why = "bad value name";
        return false;
    }
    if (pos >= line.size() || line[pos] != '=') {
        *why = "expected '=' after the value name";
        return false;
    }
    std::string_view rest = line.substr(pos + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
        *why = "expected a type";
        return false;
    }
    std::string_view type = rest.substr(0, colon);
    std::string_view data = rest.substr(colon + 1);
    v->data.clear();
    if (type == "sz" || type == "expand_sz") {
        std::string text;
        size_t p = 0;
        if (!ParseQuoted(data, &p, &text, why)) return false;
        if (p != data.size()) {
            *why = "text after the value";
            return false;
        }
        v->type = type == "sz" ? kRegSz : kRegExpandSz;
        return RegEncodeString(text, &v->data);
    }
    if (type == "dword") {
        // With at most eight digits the shifts below push nothing out of 32 bits. Fewer are
        // accepted: dword:1f gives 31.
        if (data.empty() || data.size() > 8) {
            *why = "bad dword";
            return false;
        }
        RTS_UI32 value = 0;
        for (char c : data) {
            int d = HexDigit(c);
            if (d < 0) {
                *why = "bad dword";
                return false;
            }
            value = (value << 4) | static_cast<RTS_UI32>(d);
        }
        v->type = kRegDword;
        v->data = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8), static_cast<RTS_UI8>(value >> 16),
                   static_cast<RTS_UI8>(value >> 24)};
        return true;
    }
    if (type == "multi_sz") {
        v->type = kRegMultiSz;
        size_t p = 0;
        std::u16string units;
        // From the second text on a comma must come first. Empty data skips the loop and leaves
        // just the closing zero, the empty list; a trailing comma fails in ParseQuoted, which
        // finds no opening quote.
        while (p < data.size()) {
            if (p != 0) {
                if (data[p] != ',') {
                    *why = "expected ',' between texts";
                    return false;
                }
                ++p;
            }
            std::string text;
            if (!ParseQuoted(data, &p, &text, why)) return false;
            std::u16string part;
            if (text.empty() || !Utf8ToUtf16(text, &part)) {
                *why = "empty text in a multi-string";
                return false;
            }
            units += part;
            units.push_back(u'\0');
        }
        units.push_back(u'\0');
        AppendUnits(&v->data, units);
        return true;
    }
    if (type == "hex") {
        v->type = kRegBinary;
    } else if (type.size() > 5 && type.substr(0, 4) == "hex(" && type.back() == ')') {
        // In hex(7) the prefix and the parenthesis take five of six characters, which leaves the
        // digit 7. Ten digits hold the largest 32-bit number and cannot overflow the 64-bit sum,
        // so the range test can wait until after the loop.
        std::string_view digits = type.substr(4, type.size() - 5);
        unsigned long long n = 0;
        if (digits.empty() || digits.size() > 10) {
            *why = "bad type number";
            return false;
        }
        for (char c : digits) {
            if (c < '0' || c > '9') {
                *why = "bad type number";
                return false;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n > 0xFFFFFFFFull) {
            *why = "bad type number";
            return false;
        }
        v->type = static_cast<RegType>(n);
    } else {
        *why = "unknown type";
        return false;
    }
    if (!ParseHexBytes(data, &v->data)) {
        *why = "bad hex bytes";
        return false;
    }
    return true;
}

std::shared_ptr<Node> EnsurePath(const std::shared_ptr<Node>& from, const std::vector<std::string_view>& parts,
                                 bool* pCreated) {
    // Walks down and adds what is missing; an existing key keeps its spelling. A fresh key has no
    // children, so once one part is created the rest are too: *pCreated is true exactly when the
    // last key is new.
    std::shared_ptr<Node> node = from;
    if (pCreated != nullptr) *pCreated = false;
    for (std::string_view part : parts) {
        auto& slot = node->keys[Fold(part)];
        if (!slot) {
            slot = std::make_shared<Node>();
            slot->name = std::string(part);
            if (pCreated != nullptr) *pCreated = true;
        }
        node = slot;
    }
    return node;
}

std::shared_ptr<Node> FindPath(const std::shared_ptr<Node>& from, const std::vector<std::string_view>& parts) {
    std::shared_ptr<Node> node = from;
    for (std::string_view part : parts) {
        // find rather than operator[], which would leave an empty entry in the map for each
        // missing name.
        auto it = node->keys.find(Fold(part));
        if (it == node->keys.end()) return nullptr;
        node = it->second;
    }
    return node;
}

// Parses a registry text into `root`. Returns the number of skipped lines.
size_t ParseText(std::string_view text, const std::shared_ptr<Node>& root, const std::string& source,
                 std::vector<RegProblem>* problems, bool* pChanged) {
    // Merges into a tree that may already hold keys: a later value with the same folded name
    // replaces the earlier one. A bad line is reported and the lines after it are still read.
    size_t skipped = 0;
    std::shared_ptr<Node> current;
    bool keyIsBad = false;
    unsigned lineNo = 0;
    size_t start = 0;
    auto report = [&](std::string_view line, std::string reason) {
        ++skipped;
        DebugOutWrite("Registry: " + source + ":" + std::to_string(lineNo) + ": " + reason + ", line skipped\n");
        if (problems != nullptr) problems->push_back(RegProblem{lineNo, std::move(reason), std::string(line)});
    };
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        bool last = end == text.size();
        start = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (last) break;
            continue;
        }
        if (line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            std::vector<std::string_view> parts;
            // The shortest key line has three characters, as in [A]; an empty pair of brackets
            // would otherwise pass SplitPath and name the root.
            if (line.size() < 3 || line.back() != ']' || !SplitPath(line.substr(1, line.size() - 2), &parts)) {
                report(line, "bad key line");
                // Without this reset the values below a bad key line would land in the key before
                // it.
                current.reset();
                keyIsBad = true;
                continue;
            }
            bool created = false;
            current = EnsurePath(root, parts, &created);
            if (created && pChanged != nullptr) *pChanged = true;
            keyIsBad = false;
            continue;
        }
        if (line[0] == '"') {
            if (!current) {
                report(line, keyIsBad ? "value of a skipped key" : "value outside a key");
                continue;
            }
            RegValue value;
            std::string why;
            if (!ParseValueLine(line, &value, &why)) {
                report(line, why);
                continue;
            }
            // std::move is only a cast here: Fold reads the name before the assignment empties
            // value.
            current->values[Fold(value.name)] = std::move(value);
            if (pChanged != nullptr) *pChanged = true;
            continue;
        }
        report(line, "unrecognised line");
    }
    return skipped;
}

// --- files ----------------------------------------------------------------------------------

bool WriteAll(int fd, const std::string& content) {
    // write may take only part of the data, so the loop continues at the first byte not yet taken.
    // On failure errno is left for the caller.
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

RTS_RESULT ErrnoResult(int err) { return err == ENOSPC || err == EDQUOT ? ERR_DISK_FULL : ERR_FAILED; }

// Replaces `path` with `content` so that a crash leaves either the old or the new file.
RTS_RESULT WriteFileAtomic(const std::string& dir, const std::string& path, const std::string& content) {
    // The temporary file sits beside the target because rename cannot replace a file across
    // filesystems. O_TRUNC clears what an interrupted write may have left in it.
    std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoResult(errno);
    // The content is synced before the rename; otherwise a power cut could leave the final name on
    // a file whose data never reached the disk.
    if (!WriteAll(fd, content) || ::fsync(fd) != 0) {
        // Saved first, because close and unlink may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return ErrnoResult(err);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return ErrnoResult(err);
    }
    // The rename is durable only once the directory entry is on disk. The new content has its
    // name either way (what reads the file sees it): a directory that cannot be synced keeps the
    // write, and the line says that a power cut may bring the old file back.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    if (!synced) DebugOutWrite("Registry: " + path + " written, but its directory could not be synced\n");
    return ERR_OK;
}

// Keeps a file read with skipped lines as "<file>.damaged" (a copy of an own file to the file
// layer, kept from clients like the file), once: a copy there is the first damage and stays.
RTS_RESULT KeepDamaged(const std::string& dir, const std::string& file, const std::string& content) {
    const std::string copy = file + ".damaged";
    struct stat st {};
    if (::stat(copy.c_str(), &st) == 0) {
        DebugOutWrite("Registry: " + file + " is damaged; an earlier damaged copy stays in " + copy + "\n");
        return ERR_OK;
    }
    const RTS_RESULT r = WriteFileAtomic(dir, copy, content);
    DebugOutWrite(r == ERR_OK ? "Registry: the file as found is kept as " + copy + "\n"
                              : "Registry: " + file + " is damaged and not kept as " + copy +
                                    ": it is not written over until it is\n");
    return r;
}

// Reads a whole file; ERR_NO_OBJECT when it does not exist.
RTS_RESULT ReadFile(const std::string& path, std::string* content) {
    content->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The two codes separate a missing file, with which Open goes on to an empty tree, from an
    // unreadable one, at which Open stops and keeps the tree it has.
    if (fd < 0) return errno == ENOENT ? ERR_NO_OBJECT : ERR_FAILED;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ERR_FAILED;
        }
        if (n == 0) break;
        content->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ERR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------
struct Registry::Impl {
    // Counted: IEC tasks set the clock and the zone, which flushes the registry. Under it runs
    // file work only, never a call out of the registry.
    mutable CountedLock<std::mutex> lock;
    std::shared_ptr<Node> root = std::make_shared<Node>();
    std::unordered_set<KeyHandle*> handles;
    std::string directory;
    std::string file;
    // Set by the calls that change keys or values and cleared when the file has been written or a
    // new one read.
    bool dirty = false;
    // The content of a file read with skipped lines whose copy the disk refused at the open: a
    // flush makes the copy first and fails until it is made (the skipped lines live only there).
    std::string unkept;
    bool hasUnkept = false;

    // The node of a handle: root for kRegRoot, ERR_INVALID_HANDLE for an unknown handle,
    // ERR_NO_OBJECT for a key deleted since the handle was opened.
    RTS_RESULT Resolve(RegKeyHandle h, std::shared_ptr<Node>* node) const {
        if (h == kRegRoot) {
            *node = root;
            return ERR_OK;
        }
        auto* kh = static_cast<KeyHandle*>(h);
        // Looked up by address before anything is read through kh, since a closed handle points to
        // freed memory.
        if (handles.count(kh) == 0) return ERR_INVALID_HANDLE;
        if (kh->node->deleted) return ERR_NO_OBJECT;
        *node = kh->node;
        return ERR_OK;
    }

    RegKeyHandle NewHandle(std::shared_ptr<Node> node) {
        auto* kh = new KeyHandle{std::move(node)};
        handles.insert(kh);
        return kh;
    }

    RTS_RESULT ResolveValueKey(RegKeyHandle h, std::string_view name, std::shared_ptr<Node>* node) const {
        RTS_RESULT r = Resolve(h, node);
        if (r != ERR_OK) return r;
        // The nodes are compared, not the handle, because an empty path opened under kRegRoot
        // gives an ordinary handle to the same root node.
        if (*node == root) return ERR_PARAMETER;  // the root holds keys only
        return ValidValueName(name) ? ERR_OK : ERR_PARAMETER;
    }

    // The caller holds the lock. An unchanged tree touches no file. A failure returns with dirty
    // still set, so the next flush tries again, and a damaged copy once made is not asked for
    // again.
    RTS_RESULT FlushLocked() {
        if (file.empty()) return ERR_NOT_INITIALIZED;
        if (!dirty) return ERR_OK;
        if (hasUnkept) {
            RTS_RESULT kept = KeepDamaged(directory, file, unkept);
            if (kept != ERR_OK) return kept;
            hasUnkept = false;
            unkept.clear();
        }
        RTS_RESULT r = WriteFileAtomic(directory, file, FormatTree(*root));
        if (r != ERR_OK) {
            DebugOutWrite("Registry: writing " + file + " failed\n");
            return r;
        }
        dirty = false;
        return ERR_OK;
    }

    // Handles on the old tree stay in the set and must still be closed. The flag makes Resolve
    // answer ERR_NO_OBJECT for them; without it they would change nodes that no longer reach the
    // file.
    void ReplaceTree(std::shared_ptr<Node> fresh) {
        MarkDeleted(*root);
        root = std::move(fresh);
    }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

Registry::~Registry() {
    // Frees the handles clients left open. Nothing is written here: pending changes need a Flush
    // or Close before.
    for (KeyHandle* kh : impl_->handles) delete kh;
}

// Attaches the registry to the file in an existing directory. A file attached before is flushed
// first, and a failed flush or read returns with the old tree in use. A missing file gives an
// empty tree, and skipped lines do not fail the call. Keys made while no file was attached go with
// the old tree.
RTS_RESULT Registry::Open(const std::string& directory, std::vector<RegProblem>* problems) {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    struct stat st {};
    if (directory.empty()) return ERR_PARAMETER;
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERR_NO_OBJECT;
    if (!impl_->file.empty()) {
        RTS_RESULT r = impl_->FlushLocked();
        if (r != ERR_OK) return r;
    }
    std::string file = directory + "/" + kRegistryFileName;
    std::string content;
    RTS_RESULT r = ReadFile(file, &content);
    if (r == ERR_FAILED) {
        DebugOutWrite("Registry: " + file + " cannot be read\n");
        return ERR_FAILED;
    }
    auto fresh = std::make_shared<Node>();
    // A copy still owed for the earlier file can be forgotten: a dirty tree had it made by the
    // flush above, and with a clean one that file was not written over and still holds its lines.
    impl_->hasUnkept = false;
    impl_->unkept.clear();
    if (r == ERR_OK && ParseText(content, fresh, file, problems, nullptr) != 0 &&
        KeepDamaged(directory, file, content) != ERR_OK) {
        // The skipped lines are gone from the next flush: it makes the copy first.
        impl_->hasUnkept = true;
        impl_->unkept = std::move(content);
    }
    impl_->ReplaceTree(std::move(fresh));
    impl_->directory = directory;
    impl_->file = file;
    impl_->dirty = false;
    return ERR_OK;
}

RTS_RESULT Registry::Close() {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    if (impl_->file.empty()) return ERR_NOT_INITIALIZED;
    RTS_RESULT r = impl_->FlushLocked();
    if (r != ERR_OK) return r;  // stay attached: nothing pending is dropped
    impl_->ReplaceTree(std::make_shared<Node>());
    impl_->file.clear();
    impl_->directory.clear();
    return ERR_OK;
}

std::string Registry::FilePath() const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    return impl_->file;
}

// Adds to the current tree and overwrites values of the same name. The good lines stay applied
// even when ERR_FAILED tells of skipped ones.
RTS_RESULT Registry::Seed(std::string_view text, std::vector<RegProblem>* problems) {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    bool changed = false;
    size_t skipped = ParseText(text, impl_->root, "seed", problems, &changed);
    if (changed) impl_->dirty = true;
    return skipped == 0 ? ERR_OK : ERR_FAILED;
}

RTS_RESULT Registry::CreateKey(RegKeyHandle parent, std::string_view path, RegKeyHandle* phKey, bool* pCreated) {
    // The handle is preset to invalid, so the error returns below leave the caller nothing that
    // looks open.
    if (phKey == nullptr) return ERR_PARAMETER;
    *phKey = RTS_INVALID_HANDLE;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> from;
    RTS_RESULT r = impl_->Resolve(parent, &from);
    if (r != ERR_OK) return r;
    std::vector<std::string_view> parts;
    if (!SplitPath(path, &parts)) return ERR_PARAMETER;
    bool created = false;
    std::shared_ptr<Node> node = EnsurePath(from, parts, &created);
    if (created) impl_->dirty = true;
    if (pCreated != nullptr) *pCreated = created;
    *phKey = impl_->NewHandle(std::move(node));
    return ERR_OK;
}

RTS_RESULT Registry::OpenKey(RegKeyHandle parent, std::string_view path, RegKeyHandle* phKey) {
    if (phKey == nullptr) return ERR_PARAMETER;
    *phKey = RTS_INVALID_HANDLE;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> from;
    RTS_RESULT r = impl_->Resolve(parent, &from);
    if (r != ERR_OK) return r;
    std::vector<std::string_view> parts;
    if (!SplitPath(path, &parts)) return ERR_PARAMETER;
    std::shared_ptr<Node> node = FindPath(from, parts);
    if (!node) return ERR_NO_OBJECT;
    *phKey = impl_->NewHandle(std::move(node));
    return ERR_OK;
}

RTS_RESULT Registry::CloseKey(RegKeyHandle hKey) {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    auto* kh = static_cast<KeyHandle*>(hKey);
    // The erase shows that the handle is open before it is freed, so closing it a second time
    // gives an error, as closing kRegRoot does.
    if (impl_->handles.erase(kh) == 0) return ERR_INVALID_HANDLE;
    delete kh;
    return ERR_OK;
}

RTS_RESULT Registry::DeleteKey(RegKeyHandle parent, std::string_view path) {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> from;
    RTS_RESULT r = impl_->Resolve(parent, &from);
    if (r != ERR_OK) return r;
    std::vector<std::string_view> parts;
    // An empty path would name the parent itself, and the erase needs the map of the key one level
    // up.
    if (path.empty() || !SplitPath(path, &parts)) return ERR_PARAMETER;
    std::string_view leaf = parts.back();
    parts.pop_back();
    std::shared_ptr<Node> owner = FindPath(from, parts);
    if (!owner) return ERR_NO_OBJECT;
    auto it = owner->keys.find(Fold(leaf));
    if (it == owner->keys.end()) return ERR_NO_OBJECT;
    // Marked before the erase, which frees the nodes at once when no handle shares them.
    MarkDeleted(*it->second);
    owner->keys.erase(it);
    impl_->dirty = true;
    return ERR_OK;
}

// Copies the bytes without checking that they fit the type, so readers must test the size
// themselves. An existing value is replaced whole, including the spelling of its name.
RTS_RESULT Registry::SetValue(RegKeyHandle hKey, std::string_view name, RegType type, const void* pData,
                              RTS_UI32 size) {
    if (pData == nullptr && size != 0) return ERR_PARAMETER;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> node;
    RTS_RESULT r = impl_->ResolveValueKey(hKey, name, &node);
    if (r != ERR_OK) return r;
    RegValue value;
    value.name = std::string(name);
    value.type = type;
    const auto* bytes = static_cast<const RTS_UI8*>(pData);
    if (size != 0) value.data.assign(bytes, bytes + size);
    node->values[Fold(name)] = std::move(value);
    impl_->dirty = true;
    return ERR_OK;
}

RTS_RESULT Registry::SetString(RegKeyHandle hKey, std::string_view name, std::string_view utf8, RegType type) {
    if (type != kRegSz && type != kRegExpandSz) return ERR_PARAMETER;
    std::vector<RTS_UI8> data;
    if (!RegEncodeString(utf8, &data)) return ERR_PARAMETER;
    return SetValue(hKey, name, type, data.data(), static_cast<RTS_UI32>(data.size()));
}

RTS_RESULT Registry::SetDword(RegKeyHandle hKey, std::string_view name, RTS_UI32 value) {
    RTS_UI8 data[4] = {static_cast<RTS_UI8>(value), static_cast<RTS_UI8>(value >> 8),
                       static_cast<RTS_UI8>(value >> 16), static_cast<RTS_UI8>(value >> 24)};
    return SetValue(hKey, name, kRegDword, data, 4);
}

// For "a" and "b" the units are a, 0, b, 0, 0, ten bytes in all; an empty list is a single zero
// unit.
RTS_RESULT Registry::SetMultiString(RegKeyHandle hKey, std::string_view name, const std::vector<std::string>& utf8) {
    std::u16string units;
    for (const std::string& text : utf8) {
        std::u16string part;
        // An empty string would end the list for every reader.
        if (text.empty() || !Utf8ToUtf16(text, &part)) return ERR_PARAMETER;
        units += part;
        units.push_back(u'\0');
    }
    units.push_back(u'\0');
    std::vector<RTS_UI8> data;
    AppendUnits(&data, units);
    return SetValue(hKey, name, kRegMultiSz, data.data(), static_cast<RTS_UI32>(data.size()));
}

RTS_RESULT Registry::QueryValue(RegKeyHandle hKey, std::string_view name, RegValue* pValue) {
    if (pValue == nullptr) return ERR_PARAMETER;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> node;
    RTS_RESULT r = impl_->ResolveValueKey(hKey, name, &node);
    if (r != ERR_OK) return r;
    auto it = node->values.find(Fold(name));
    if (it == node->values.end()) return ERR_NO_OBJECT;
    *pValue = it->second;
    return ERR_OK;
}

RTS_RESULT Registry::QueryValue(RegKeyHandle hKey, std::string_view name, RegType* pType, void* pBuffer,
                                RTS_UI32* pSize) {
    // *pSize comes in as the room and goes out as the needed size. A null buffer thus asks for the
    // size, and a short one gets ERR_BUFFERSIZE with nothing copied. The value may change between
    // two calls, so a second one can come up short again.
    if (pBuffer != nullptr && pSize == nullptr) return ERR_PARAMETER;
    RegValue value;
    RTS_RESULT r = QueryValue(hKey, name, &value);
    if (r != ERR_OK) return r;
    if (pType != nullptr) *pType = value.type;
    if (pSize == nullptr) return ERR_OK;
    auto size = static_cast<RTS_UI32>(value.data.size());
    RTS_UI32 room = *pSize;
    *pSize = size;
    if (pBuffer == nullptr) return ERR_OK;
    if (room < size) return ERR_BUFFERSIZE;
    if (size != 0) std::copy(value.data.begin(), value.data.end(), static_cast<RTS_UI8*>(pBuffer));
    return ERR_OK;
}

RTS_RESULT Registry::QueryString(RegKeyHandle hKey, std::string_view name, std::string* pUtf8) {
    if (pUtf8 == nullptr) return ERR_PARAMETER;
    RegValue value;
    RTS_RESULT r = QueryValue(hKey, name, &value);
    if (r != ERR_OK) return r;
    if (value.type != kRegSz && value.type != kRegExpandSz) return ERR_TYPE_MISMATCH;
    *pUtf8 = RegDecodeString(value.data);
    return ERR_OK;
}

RTS_RESULT Registry::QueryDword(RegKeyHandle hKey, std::string_view name, RTS_UI32* pValue) {
    if (pValue == nullptr) return ERR_PARAMETER;
    RegValue value;
    RTS_RESULT r = QueryValue(hKey, name, &value);
    if (r != ERR_OK) return r;
    // SetValue stores any number of bytes under this type, so the size is checked before four are
    // read.
    if (value.type != kRegDword || value.data.size() != 4) return ERR_TYPE_MISMATCH;
    const auto& d = value.data;
    *pValue = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<RTS_UI32>(d[3]) << 24);
    return ERR_OK;
}

RTS_RESULT Registry::DeleteValue(RegKeyHandle hKey, std::string_view name) {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> node;
    RTS_RESULT r = impl_->ResolveValueKey(hKey, name, &node);
    if (r != ERR_OK) return r;
    if (node->values.erase(Fold(name)) == 0) return ERR_NO_OBJECT;
    impl_->dirty = true;
    return ERR_OK;
}

// Counts in the order of folded names. A position holds only while the keys stay the same:
// deleting entry 0 moves entry 1 to 0, so a client that deletes while counting up would pass over
// keys.
RTS_RESULT Registry::EnumKey(RegKeyHandle hKey, RTS_UI32 index, std::string* pName) {
    if (pName == nullptr) return ERR_PARAMETER;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> node;
    RTS_RESULT r = impl_->Resolve(hKey, &node);
    if (r != ERR_OK) return r;
    if (index >= node->keys.size()) return ERR_NO_MORE_ENTRIES;
    *pName = std::next(node->keys.begin(), index)->second->name;
    return ERR_OK;
}

// Same order and index rule as EnumKey. The root is accepted and ends at once, as it has no
// values.
RTS_RESULT Registry::EnumValue(RegKeyHandle hKey, RTS_UI32 index, RegValue* pValue) {
    if (pValue == nullptr) return ERR_PARAMETER;
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::shared_ptr<Node> node;
    RTS_RESULT r = impl_->Resolve(hKey, &node);
    if (r != ERR_OK) return r;
    if (index >= node->values.size()) return ERR_NO_MORE_ENTRIES;
    *pValue = std::next(node->values.begin(), index)->second;
    return ERR_OK;
}

RTS_RESULT Registry::Flush() {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    return impl_->FlushLocked();
}

std::string Registry::Dump() const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    return FormatTree(*impl_->root);
}

bool Registry::KeyExists(std::string_view path) const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::vector<std::string_view> parts;
    return SplitPath(path, &parts) && FindPath(impl_->root, parts) != nullptr;
}

// Needs no handle, so nothing has to be closed. A bad path, a missing key and a missing value give
// the same empty result.
std::optional<RegValue> Registry::Lookup(std::string_view keyPath, std::string_view name) const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    std::vector<std::string_view> parts;
    if (!SplitPath(keyPath, &parts)) return std::nullopt;
    std::shared_ptr<Node> node = FindPath(impl_->root, parts);
    if (!node) return std::nullopt;
    auto it = node->values.find(Fold(name));
    if (it == node->values.end()) return std::nullopt;
    return it->second;
}

size_t Registry::OpenHandleCount() const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    return impl_->handles.size();
}

bool Registry::Dirty() const {
    std::lock_guard<CountedLock<std::mutex>> guard(impl_->lock);
    return impl_->dirty;
}

// The first call creates the instance, once even when threads arrive together. As its destructor
// does not run, changes are saved only by an explicit Flush, Close or further Open.
Registry& TheRegistry() {
    // Never destroyed: components may still close keys while static objects go away.
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace pal
