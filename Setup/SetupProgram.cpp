/*
 * Offers a short countdown on the console and, if Enter is pressed, a menu for the clock, the menu
 * delay and the FRAM test. Run leads either to Exit or to Menu, whose loop reads one key at a time
 * and hands it to the handler for the current mode_. The handlers collect keys in the shared
 * entry_ and check them on Enter. An accepted date-time is only kept in dateTime_ and marked by
 * pending_; the device clock is set when Save runs.
 */
#include "SetupProgram.h"

#include "DeviceSystem.h"
#include "FaultGuard.h"
#include "FramTest.h"
#include "InternetTime.h"

#include <cstdio>
#include <cstdlib>

namespace setup {
namespace {

// The length of a full entry such as Tue, 31 Dec 2024 23:59:30 GMT.
constexpr size_t kDateTimeChars = 29;
constexpr size_t kDelayChars = 4;
constexpr unsigned kLongestDelay = 30;
constexpr const char* kDateTimePrompt =
    "Please, enter correct date-time like printed before (Www, DD Mmm YYYY HH:MM:SS GMT): ";
constexpr const char* kDelayPrompt = "Please, enter correct menu show delay value (up to 30s): ";
// CorrectDateTime recognises this text by its address, so callers must pass this constant and not
// a copy.
constexpr const char* kTooMany = "Why are you pressing so many keys?";

pal::wallclock::SystemTime LocalTime() {
    uint64_t local = 0;
    pal::wallclock::SystemTime time{};
    pal::wallclock::FileTimeToLocalFileTime(pal::wallclock::GetSystemTimeAsFileTime(), &local);
    pal::wallclock::FileTimeToSystemTime(local, &time);
    return time;
}

std::string NameList(const char* const* names, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += std::string(i == 0 ? "" : ", ") + names[i];
    return list + ".";
}

}  // namespace

void SetupProgram::Run() {
    dateTime_ = LocalTime();
    console_.WriteLine("\n*****************************************************", true, true);
    console_.WriteLine("   Kesmo-CE PLC setup program", false, true);
    console_.WriteLine("*****************************************************", false, true);
    console_.WriteLine("Please, press \"Enter\" to make settings or \"Esc\" to skip it.", false, true);
    // Each round waits for one key or the read time-out, so a key other than Enter or Esc shortens
    // the countdown. A countdown_ of 3 shows 3, 2, 1; with 0 the program exits without offering
    // the menu.
    for (unsigned k = 0; k < countdown_; ++k) {
        char line[64];
        std::snprintf(line, sizeof(line), "Velmora RTS will start within %u seconds...", countdown_ - k);
        console_.WriteLine(line, false, false);
        // Returns the cursor to the line start, so the next count overwrites this one.
        console_.Write("\r");
        const int c = console_.ReadChar();
        if (c == kEnter) return Menu();
        if (c == kEscape || c == -2) break;
    }
    Exit();
}

void SetupProgram::Exit() { console_.WriteLine("Exiting from setup program... Done!", true, true); }

void SetupProgram::ShowMenu() {
    console_.WriteLine("Please, select any settings below:", true, true);
    console_.WriteLine("\"1\" Date-time: " + FormatInternetTime(dateTime_), true, true);
    console_.WriteLine("\"s\" Save settings", false, true);
    console_.WriteLine("\"t\" Test FRAM", false, true);
    console_.WriteLine("\"Esc\" Exit", false, true);
    console_.WriteLine("Enter Your selection: ", false, false);
}

void SetupProgram::Menu() {
    console_.WaitForeverOnRead();
    pending_ = false;
    ShowMenu();
    for (;;) {
        const int c = console_.ReadChar();
        // A console that is gone can never answer: the program ends as with Esc.
        if (c == -2) return Exit();
        if (c < 0) continue;
        // In the entry modes Esc passes on to the key handler, which goes back to the main menu.
        if (c == kEscape && mode_ == Mode::Main) return Exit();
        if (c == kBackspace || (c >= 0x20 && c <= 0x7E)) console_.Write(std::string(1, static_cast<char>(c)));
        // Handled before the switch, so the key handlers do not see it; pop_back on an empty
        // string would be undefined.
        if (c == kBackspace) {
            if (!entry_.empty()) entry_.pop_back();
            continue;
        }
        switch (mode_) {
        case Mode::Main:
            if (c == '1') {
                mode_ = Mode::DateTime;
                entry_.clear();
                console_.WriteLine(
                    "Please, enter new date-time (Www, DD Mmm YYYY HH:MM:SS GMT) or press \"Esc\" to show main menu: ",
                    true, false);
            } else if (c == 'd' || c == 'D') {
                mode_ = Mode::Delay;
                entry_.clear();
                console_.WriteLine(
                    "Please, enter new menu show delay value (up to 30 seconds) or press \"Esc\" to show main menu: ",
                    true, false);
            } else if (c == 's' || c == 'S') {
                console_.WriteLine(Save() ? "All new settings has saved successfully!"
                                          : "Error occured during saving the settings!",
                                   true, true);
                ShowMenu();
            } else if (c == 't' || c == 'T') {
                console_.WriteLine(TestFram(console_) ? "FRAM testing was successful!"
                                                      : "Error(s) occured during testing of FRAM!",
                                   true, true);
                ShowMenu();
            }
            break;
        case Mode::DateTime: DateTimeKey(c); break;
        case Mode::Delay: DelayKey(c); break;
        }
    }
}

// Starts the entry over and stays in the date-time mode. Clearing pending_ also drops a time
// accepted earlier, so Save has nothing to set until a new one is accepted.
void SetupProgram::CorrectDateTime(const char* reason) {
    console_.WriteLine(reason, false, true);
    if (reason != kTooMany) {
        console_.WriteLine("Days of week: " + NameList(kDayNames, 7), false, true);
        console_.WriteLine("Months: " + NameList(kMonthNames, 12), false, true);
    }
    console_.WriteLine(kDateTimePrompt, false, false);
    entry_.clear();
    pending_ = false;
}

void SetupProgram::DateTimeKey(int c) {
    if (c == kEscape) {
        pending_ = false;
        mode_ = Mode::Main;
        return ShowMenu();
    }
    if (c == kEnter) {
        std::optional<pal::wallclock::SystemTime> time = ParseInternetTime(entry_);
        if (!time) return CorrectDateTime("You've entered wrong date-time.");
        dateTime_ = *time;
        char line[80];
        // Prints the day of the week and the month as numbers, for example 2 31 12 2024 23:59:30.
        std::snprintf(line, sizeof(line), "New time is %d %02d %02d %04d %02d:%02d:%02d GMT", time->dayOfWeek,
                      time->day, time->month, time->year, time->hour, time->minute, time->second);
        console_.WriteLine(line, true, true);
        pending_ = true;
        mode_ = Mode::Main;
        return ShowMenu();
    }
    // Takes up to 29 characters; the next key clears the entry and asks again.
    if (entry_.size() < kDateTimeChars) {
        entry_ += static_cast<char>(c);
        return;
    }
    CorrectDateTime(kTooMany);
}

void SetupProgram::DelayKey(int c) {
    if (c == kEscape) {
        mode_ = Mode::Main;
        return ShowMenu();
    }
    if (c == kEnter) {
        char* end = nullptr;
        // An empty entry becomes 31, above the limit, and leaves end null, which the next test
        // checks before reading through it.
        const unsigned long value = entry_.empty() ? kLongestDelay + 1 : std::strtoul(entry_.c_str(), &end, 10);
        // The whole entry must be digits: 12a stops at the a, and the first-character test refuses
        // -1, +5 and a leading blank, which strtoul would take. So 30 passes, 31 does not, and an
        // accepted value fits the uint8_t.
        if (end != nullptr && *end == '\0' && entry_[0] >= '0' && entry_[0] <= '9' && value <= kLongestDelay) {
            countdown_ = static_cast<uint8_t>(value);
            char line[48];
            std::snprintf(line, sizeof(line), "New menu show delay is %u", countdown_);
            console_.WriteLine(line, true, true);
            mode_ = Mode::Main;
            return ShowMenu();
        }
        console_.WriteLine("You've entered wrong menu show delay value.", false, true);
        console_.WriteLine(kDelayPrompt, false, false);
        entry_.clear();
        return;
    }
    if (entry_.size() < kDelayChars) {
        entry_ += static_cast<char>(c);
        return;
    }
    console_.WriteLine(kTooMany, false, true);
    console_.WriteLine(kDelayPrompt, false, false);
    entry_.clear();
}

// Returns true with nothing pending, as there is nothing to set. After a fault saved is still
// true, so completed is needed too, and pending_ stays set.
bool SetupProgram::Save() {
    bool saved = true;
    const bool completed = RunGuarded(console_, [&] {
        if (!pending_) return;
        // A clock that refuses the time is a failed save, not a success, and the time stays
        // pending: the next save tries again rather than report it saved.
        saved = obrelin::SetDeviceTime(settings_, dateTime_) == 0;
        if (saved) pending_ = false;
    });
    return completed && saved;
}

}  // namespace setup
