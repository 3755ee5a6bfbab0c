#include "StartList.h"

#include <optional>

namespace obrelin {
namespace {

constexpr int32_t kMsPerTick = 100;

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string LowerCase(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower) c = Lower(c);
    return lower;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The decimal number at `at` (digits only, no sign); nothing when there is none or it does not
// fit an int32.
std::optional<int32_t> NumberAt(std::u16string_view text, size_t at) {
    if (at >= text.size() || !IsDigit(text[at])) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        value = value * 10 + (text[at] - u'0');
        if (value > INT32_MAX) return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// "keyword[number]": the number directly after the bracket, a closing bracket later on.
std::optional<int32_t> BracketNumber(std::u16string_view lower, std::u16string_view keyword) {
    const size_t at = lower.find(keyword);
    if (at == std::u16string_view::npos) return std::nullopt;
    const size_t digits = at + keyword.size();
    std::optional<int32_t> n = NumberAt(lower, digits);
    if (!n || lower.find(u']', digits) == std::u16string_view::npos) return std::nullopt;
    return n;
}

// The text between the first double quote from `from` and the next one.
std::optional<std::u16string_view> Quoted(std::u16string_view line, size_t from) {
    const size_t open = line.find(u'"', from);
    if (open == std::u16string_view::npos) return std::nullopt;
    const size_t close = line.find(u'"', open + 1);
    if (close == std::u16string_view::npos) return std::nullopt;
    return line.substr(open + 1, close - open - 1);
}

// The wait time of a line in ticks: unlimited without "waittime" or without a number after
// its equals sign.
int32_t WaitTicks(std::u16string_view lower) {
    const size_t at = lower.find(u"waittime");
    if (at == std::u16string_view::npos) return kUnlimitedTicks;
    const size_t equals = lower.find(u'=', at);
    if (equals == std::u16string_view::npos) return kUnlimitedTicks;
    size_t digit = equals + 1;
    while (digit < lower.size() && !IsDigit(lower[digit])) ++digit;
    std::optional<int32_t> ms = NumberAt(lower, digit);
    if (!ms) return kUnlimitedTicks;
    // A wait below one tick would never run out: it counts as one tick.
    if (*ms > 0 && *ms < kMsPerTick) return 1;
    return *ms / kMsPerTick;
}

void ParseLine(std::u16string_view line, bool* showErrors, StartList* entries) {
    const std::u16string lower = LowerCase(line);
    if (lower.empty() || lower[0] == u';') return;
    const size_t show = lower.find(u"show_errors");
    if (show != std::u16string::npos) {
        if (std::optional<std::u16string_view> value = Quoted(lower, show)) {
            if (value->find(u"on") != std::u16string_view::npos) {
                *showErrors = true;
            } else if (value->find(u"off") != std::u16string_view::npos) {
                *showErrors = false;
            }
        }
        return;
    }
    const size_t start = lower.find(u"start[");
    if (start == std::u16string::npos) return;
    std::optional<int32_t> n = BracketNumber(lower, u"start[");
    std::optional<std::u16string_view> text = Quoted(line, start);
    if (!n || *n < 1 || *n > kStartEntries || !text) return;
    StartEntry& entry = (*entries)[static_cast<size_t>(*n - 1)];

    std::optional<int32_t> m = BracketNumber(lower, u"wait[");
    if (m && *m >= 1 && *m <= kStartEntries && *m != *n && (*entries)[static_cast<size_t>(*m - 1)].defined) {
        entry.waitFor = *m - 1;
        entry.waitTicks = WaitTicks(lower);
    }
    if (entry.defined && !entry.commandLine.empty()) return;
    entry.defined = true;
    entry.commandLine = std::u16string(*text);
    const size_t exe = LowerCase(*text).find(u".exe");
    entry.program = exe == std::u16string::npos ? entry.commandLine : entry.commandLine.substr(0, exe + 4);
    entry.showErrors = *showErrors;
}

}  // namespace

void ParseStartList(std::u16string_view text, StartList* entries) {
    const size_t end = text.find(u'\0');
    if (end != std::u16string_view::npos) text = text.substr(0, end);
    bool showErrors = false;
    while (!text.empty()) {
        const size_t feed = text.find(u'\n');
        const std::u16string_view line = text.substr(0, feed);
        // A carriage return before the feed belongs to no keyword or number.
        if (!line.empty()) ParseLine(line.back() == u'\r' ? line.substr(0, line.size() - 1) : line, &showErrors, entries);
        if (feed == std::u16string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
}

std::u16string StartListText(std::string_view bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                        (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return text;
}

}  // namespace obrelin
