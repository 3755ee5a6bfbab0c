/*
 * Turns INI-style text into an ordered list of sections and answers lookups on it. Parse cuts the
 * text into lines and stores trimmed keys and values; bad lines are skipped and can be reported,
 * so parsing itself does not fail. The lookups search the sections linearly and ignore case, and
 * the number, path and MAC prefix readers build on the plain string lookup. Relative paths depend
 * on the base directory, so that has to be set before they are asked for.
 */
#include "BoardDescription.h"

#include <cstring>

#include <cctype>

namespace pal::board {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

void Report(std::vector<std::string>* problems, unsigned line, std::string_view why) {
    if (problems != nullptr) problems->push_back("line " + std::to_string(line) + ": " + std::string(why));
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Accumulates in 64 bits: the value is at most UINT32_MAX before each step, so the next multiply
// and add cannot wrap before the range check sees it. "0x1F" gives 31, while "4294967296", signs
// and inner spaces give nothing.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    text = Trim(text);
    unsigned base = 10;
    // A bare "0x" is too short to count as a prefix, so it stays decimal and fails at the "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// Empty parts are kept, so the result has one element more than there are separators: "a,,b" gives
// three parts and an empty value gives one empty part.
std::vector<std::string> SplitList(std::string_view value, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        size_t at = value.find(separator);
        parts.emplace_back(Trim(value.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        value.remove_prefix(at + 1);
    }
}

BoardDescription BoardDescription::Parse(std::string_view text, std::vector<std::string>* problems) {
    BoardDescription d;
    // Points into d.sections_, whose elements can move when a section is added, so it is set again
    // after every section line.
    Entries* current = nullptr;
    unsigned lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) {
                Report(problems, lineNumber, "a section name is not closed");
                // Without an open section the following keys are reported, not filed under the
                // previous section.
                current = nullptr;
                continue;
            }
            std::string_view name = Trim(line.substr(1, line.size() - 2));
            current = nullptr;
            // A section name that comes up again reopens the existing section, so its keys from
            // both places end up in one list.
            for (auto& section : d.sections_) {
                if (SameName(section.first, name)) current = &section.second;
            }
            if (current == nullptr) {
                d.sections_.emplace_back(std::string(name), Entries{});
                current = &d.sections_.back().second;
            }
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || Trim(line.substr(0, equals)).empty()) {
            Report(problems, lineNumber, "neither a section nor a key with '='");
            continue;
        }
        if (current == nullptr) {
            Report(problems, lineNumber, "a key outside any section");
            continue;
        }
        std::string_view key = Trim(line.substr(0, equals));
        bool known = false;
        for (const auto& entry : *current) known = known || SameName(entry.first, key);
        if (known) {
            Report(problems, lineNumber, "a key given twice keeps its first value");
            continue;
        }
        // The line is split at its first "=", so later ones belong to the value. Comment signs
        // count only at the start of a line: "a = 1 ; x" stores "1 ; x".
        current->emplace_back(std::string(key), std::string(Trim(line.substr(equals + 1))));
    }
    return d;
}

const BoardDescription::Entries* BoardDescription::Section(std::string_view section) const {
    for (const auto& s : sections_) {
        if (SameName(s.first, section)) return &s.second;
    }
    return nullptr;
}

std::optional<std::string> BoardDescription::Get(std::string_view section, std::string_view key) const {
    const Entries* entries = Section(section);
    if (entries == nullptr) return std::nullopt;
    for (const auto& entry : *entries) {
        if (SameName(entry.first, key)) return entry.second;
    }
    return std::nullopt;
}

std::optional<uint32_t> BoardDescription::GetNumber(std::string_view section, std::string_view key) const {
    std::optional<std::string> value = Get(section, key);
    return value ? ParseNumber(*value) : std::nullopt;
}

// With base directory "." the value "state" becomes "./state". An empty fallback comes back empty
// and not as the base directory.
std::string BoardDescription::PathOf(std::string_view section, std::string_view key,
                                     const std::string& fallback) const {
    std::optional<std::string> value = Get(section, key);
    std::string path = value && !value->empty() ? *value : fallback;
    if (path.empty() || path.front() == '/') return path;
    return baseDirectory_ + "/" + path;
}

namespace {
// A locally administered prefix, for boards whose description names none.
constexpr uint8_t kDefaultMacPrefix[3] = {0x02, 0x56, 0x4D};
}  // namespace

void MacPrefixOf(const BoardDescription& description, uint8_t prefix[3]) {
    // The default goes in first, so every early return below leaves a complete prefix behind.
    std::memcpy(prefix, kDefaultMacPrefix, 3);
    std::optional<std::string> text = description.Get("Board", "MacPrefix");
    if (!text) return;
    std::string normalised = *text;
    for (char& c : normalised) {
        if (c == ':') c = '-';
    }
    std::vector<std::string> parts = SplitList(normalised, '-');
    if (parts.size() != 3) return;
    uint8_t parsed[3];
    for (size_t i = 0; i < 3; ++i) {
        // The added "0x" makes each part hexadecimal: "10" is read as 16. The length check also
        // turns away longer spellings such as "00A".
        std::optional<uint32_t> v = ParseNumber("0x" + parts[i]);
        if (!v || *v > 0xFF || parts[i].empty() || parts[i].size() > 2) return;
        parsed[i] = static_cast<uint8_t>(*v);
    }
    // Copied only once all three parts have passed, so a bad third part cannot leave a mixture of
    // configured and default bytes.
    std::memcpy(prefix, parsed, 3);
}

}  // namespace pal::board
