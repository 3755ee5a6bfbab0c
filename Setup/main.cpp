// Setup: the serial-console setup program that the launcher runs first (SetupProgram.h). Its
// Linux settings come from "Setup.cfg" beside it (Console= names the terminal of "COM1:"),
// its board from the board description.
#include "GpioLib.h"
#include "ProgramSettings.h"
#include "SetupConsole.h"
#include "SetupProgram.h"

#include <cstdio>

int main() {
    obrelin::ProgramSettings settings;
    std::string error;
    if (!obrelin::LoadProgramSettings("Setup", &settings, &error)) {
        std::fprintf(stderr, "Setup: %s\n", error.c_str());
        return 1;
    }
    InitGPIOLib();
    setup::SetupConsole console;
    if (!console.Open(settings.console)) {
        setup::SignalPortFailure();
        DeInitGPIOLib();
        return 1;
    }
    setup::SetupProgram(console, settings).Run();
    DeInitGPIOLib();
    console.Close();
    return 0;
}
