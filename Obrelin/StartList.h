// The start list "\SD card\Startup.txt": which programs the launcher starts and which of them
// wait for another one to end. UTF-16 text, one instruction per line (line feed; a carriage
// return before it is kept and ignored), keywords in any case:
//
//   ; a comment
//   show_errors "on"                       failed starts of the lines below are reported
//   start[1] "\flashdisk\VelmoraControl.exe"
//   start[2] "\flashdisk\tool.exe -x 3" wait[1] waittime=250
//
// start[N] (1-32) defines entry N: its command line is the quoted text, its program that text
// up to and including the first ".exe" (or all of it). wait[M] makes it wait for the end of
// an entry defined on an earlier line (not itself); waittime=ms limits the wait (100-ms ticks,
// a positive time below a tick counts as one tick). A second line for an entry with a
// command line defines nothing new, though its wait settings apply. Texts keep their case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace obrelin {

inline constexpr int kStartEntries = 32;
inline constexpr int32_t kNoWait = -1;
inline constexpr int32_t kUnlimitedTicks = -1;

struct StartEntry {
    bool defined = false;  // both texts set (possibly empty)
    std::u16string program;
    std::u16string commandLine;
    int32_t waitFor = kNoWait;  // slot 0-31
    int32_t waitTicks = kUnlimitedTicks;
    bool showErrors = false;
};

using StartList = std::array<StartEntry, kStartEntries>;

// Applies the lines of the text (ending at its first zero character) to the entries.
void ParseStartList(std::u16string_view text, StartList* entries);
// The file's bytes as UTF-16LE (an odd last byte is dropped).
std::u16string StartListText(std::string_view bytes);

}  // namespace obrelin
