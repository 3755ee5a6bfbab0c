// PellundTweak: the board tweak utility. Its dialogs are windows on the X display when one
// opens; without a display they run on the console (commands on standard input, changes on
// standard output).
#include "DialogHost.h"
#include "Tweak.h"
#include "X11DialogHost.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    std::unique_ptr<tweak::DialogHost> host;
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') host = tweak::X11DialogHost::Open(display);
    if (!host) host = std::make_unique<tweak::ConsoleDialogHost>(std::cin, std::cout);
    return tweak::TweakMain(commandLine, *host) == 1 ? 0 : 1;
}
