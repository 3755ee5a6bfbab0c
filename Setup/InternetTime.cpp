/*
 * Converts between date-time text and broken-down time in both directions. Formatting is one print
 * from the name tables; parsing moves a Scanner once through the text, part by part, and then lets
 * the calendar conversion judge the date. The Scanner's position is the state that its calls
 * share, so the order of the calls in ParseInternetTime is the grammar.
 */
#include "InternetTime.h"

#include <strings.h>

#include <cstdio>

namespace setup {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}
    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    bool AtEnd() {
        SkipBlanks();
        return at_ == text_.size();
    }
    bool Take(char c) {
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // A three-letter name of the list; its index or -1.
    int Name(const char* const* names, int count) {
        SkipBlanks();
        // at_ never passes the end, so the subtraction cannot wrap; the check keeps the compare
        // inside the view, which need not end in a null.
        if (text_.size() - at_ < 3) return -1;
        for (int i = 0; i < count; ++i) {
            if (::strncasecmp(text_.data() + at_, names[i], 3) == 0) {
                at_ += 3;
                return i;
            }
        }
        return -1;
    }
    // 1 to `digits` decimal digits; -1 when there is none.
    int Number(int digits) {
        SkipBlanks();
        int value = 0, n = 0;
        // Digits beyond the limit stay for the next call: with a limit of 2, 311 gives 31 and
        // leaves 1.
        while (n < digits && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            value = value * 10 + (text_[at_++] - '0');
            ++n;
        }
        return n == 0 ? -1 : value;
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

std::string FormatInternetTime(const pal::wallclock::SystemTime& t) {
    char text[64];
    // (month + 11) % 12 turns month 1 into index 0 and 12 into 11, and like dayOfWeek % 7 keeps
    // the index in the table.
    std::snprintf(text, sizeof(text), "%s, %02u %s %04u %02u:%02u:%02u GMT", kDayNames[t.dayOfWeek % 7],
                  static_cast<unsigned>(t.day), kMonthNames[(t.month + 11) % 12], static_cast<unsigned>(t.year),
                  static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
    return text;
}

std::optional<pal::wallclock::SystemTime> ParseInternetTime(std::string_view text) {
    Scanner s(text);
    const int weekday = s.Name(kDayNames, 7);
    // A missing name moves past blanks only, so the day number is read next; a full name such as
    // Tuesday fails here at its fourth letter.
    if (weekday >= 0 && !s.Take(',')) return std::nullopt;
    const int day = s.Number(2);
    const int month = s.Name(kMonthNames, 12);
    const int year = s.Number(4);
    const int hour = s.Number(2);
    if (day < 0 || month < 0 || year < 0 || hour < 0 || !s.Take(':')) return std::nullopt;
    const int minute = s.Number(2);
    if (minute < 0 || !s.Take(':')) return std::nullopt;
    const int second = s.Number(2);
    if (second < 0) return std::nullopt;
    static const char* const kZone[1] = {"GMT"};
    if (!s.AtEnd() && !(s.Name(kZone, 1) == 0 && s.AtEnd())) return std::nullopt;
    pal::wallclock::SystemTime t{};
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month + 1);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    uint64_t fileTime = 0;
    if (hour > 23 || minute > 59 || second > 59 || !pal::wallclock::SystemTimeToFileTime(t, &fileTime)) {
        return std::nullopt;
    }
    if (weekday >= 0) {
        t.dayOfWeek = static_cast<uint16_t>(weekday);
    } else {
        // The conversion back fills in the day of the week: 31 Dec 2024 gives 2, Tue.
        pal::wallclock::SystemTime full{};
        pal::wallclock::FileTimeToSystemTime(fileTime, &full);
        t.dayOfWeek = full.dayOfWeek;
    }
    return t;
}

}  // namespace setup
