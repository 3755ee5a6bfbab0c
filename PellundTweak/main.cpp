// PellundTweak: the board tweak utility. Without a display its dialogs run on the console
// (commands on standard input, changes on standard output).
#include "DialogHost.h"
#include "Tweak.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    tweak::ConsoleDialogHost host(std::cin, std::cout);
    return tweak::TweakMain(commandLine, host) == 1 ? 0 : 1;
}
