/*
 * Builds the settings of one program from its configuration text: it picks the file, parses it,
 * checks the two choice values and resolves the permitted directories to host paths. The device
 * root has to be known before those directories, since they are looked up beneath it.
 */
#include "ProgramSettings.h"

#include "BoardDescription.h"
#include "DevicePaths.h"
#include "PalProgram.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace obrelin {

bool LoadProgramSettings(const std::string& program, ProgramSettings* settings, std::string* error) {
    std::string variable = "VELMORA_" + program + "_CFG";
    for (char& c : variable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* named = std::getenv(variable.c_str());
    // A variable that is set but empty counts as unset.
    const std::string path = named != nullptr && *named != '\0' ? named : pal::ProgramDirectory() + "/" + program + ".cfg";
    std::string text;
    if (std::ifstream in(path); in) {
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    pal::board::BoardDescription file = pal::board::BoardDescription::Parse(text, nullptr);
    const size_t slash = path.rfind('/');
    // Relative paths start from the file's own directory: "/etc/board/Setup.cfg" gives
    // "/etc/board", a bare "Setup.cfg" gives ".".
    file.SetBaseDirectory(slash == std::string::npos ? "." : path.substr(0, slash));

    *settings = ProgramSettings{};
    settings->deviceRoot = file.PathOf("Device", "Root", "DeviceRoot");
    const std::string clock = file.Get("Device", "Clock").value_or("board");
    const std::string address = file.Get("Device", "Address").value_or("board");
    if (!pal::board::SameName(clock, "board") && !pal::board::SameName(clock, "host")) {
        *error = "Clock must be \"board\" or \"host\": " + clock;
        return false;
    }
    if (!pal::board::SameName(address, "board") && !pal::board::SameName(address, "netlink")) {
        *error = "Address must be \"board\" or \"netlink\": " + address;
        return false;
    }
    settings->hostClock = pal::board::SameName(clock, "host");
    settings->netlinkAddress = pal::board::SameName(address, "netlink");
    settings->interfaceName = file.Get("Device", "Interface").value_or("");
    settings->console = file.Get("Device", "Console").value_or("");
    for (const std::string& directory : pal::board::SplitList(file.Get("Device", "ProgramDirectories").value_or(""), ';')) {
        // Empty parts are skipped, so a value such as ";" does not switch the restriction on.
        if (directory.empty()) continue;
        // Set before the lookup: if none of the listed directories exists, the list stays empty
        // and the launcher refuses every program with error 5.
        settings->restrictPrograms = true;
        int failure = 0;
        // A listed directory that does not exist allows nothing, but is no error.
        const std::string host = ResolveDevicePath(settings->deviceRoot, directory, &failure);
        if (!host.empty()) settings->programDirectories.push_back(host);
    }
    return true;
}

}  // namespace obrelin
