// The setup program on its console: banner, countdown, and the menu with the date-time entry,
// the countdown-length entry, saving the date-time to the clock and the FRAM test.
#pragma once

#include "PalWallClock.h"
#include "ProgramSettings.h"
#include "SetupConsole.h"

#include <cstdint>
#include <string>

namespace setup {

class SetupProgram {
public:
    SetupProgram(SetupConsole& console, const obrelin::ProgramSettings& settings)
        : console_(console), settings_(settings) {}
    // From the banner to the exit text.
    void Run();

private:
    enum class Mode { Main, DateTime, Delay };

    void Exit();
    void ShowMenu();
    void Menu();
    // One character of an entry mode; false when the menu is to be left.
    void DateTimeKey(int c);
    void DelayKey(int c);
    bool Save();
    void CorrectDateTime(const char* reason);

    SetupConsole& console_;
    const obrelin::ProgramSettings& settings_;
    uint8_t countdown_ = 5;
    pal::wallclock::SystemTime dateTime_{};
    bool pending_ = false;
    Mode mode_ = Mode::Main;
    std::string entry_;
};

}  // namespace setup
