// The Linux settings of the board programs (launcher and setup program): a file beside each
// program, "Obrelin.cfg" or "Setup.cfg", or the file that VELMORA_OBRELIN_CFG or
// VELMORA_SETUP_CFG names. INI text as the board description (BoardDescription.h):
//
//   [Device]
//   Root = DeviceRoot             where "\flashdisk", "\SD card", ... lie (relative: from the file)
//   Clock = board                 "board": SetSystemTime/SetLocalTime set the simulated board's
//                                 clock; "host": the host's clock (clock_settime; needs the right)
//   Address = board               "board": an added IP address is recorded by the simulated
//                                 board; "netlink": added to the host's interface
//   Interface =                   the interface for "netlink" (default: the first that is not
//                                 loopback)
//   ProgramDirectories =          device directories (";"-separated) programs may start from;
//                                 empty: anywhere under the root
//   Console = /dev/ttyS0          the setup program's "COM1:"
#pragma once

#include <string>
#include <vector>

namespace obrelin {

struct ProgramSettings {
    std::string deviceRoot;
    bool hostClock = false;
    bool netlinkAddress = false;
    std::string interfaceName;
    bool restrictPrograms = false;                // ProgramDirectories was given
    std::vector<std::string> programDirectories;  // host paths of those that exist
    std::string console;
};

// `program` is "Obrelin" or "Setup". A missing file gives the defaults (root "DeviceRoot"
// beside the program); false with the reason for a value that cannot be used.
bool LoadProgramSettings(const std::string& program, ProgramSettings* settings, std::string* error);

}  // namespace obrelin
