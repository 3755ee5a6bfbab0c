// Obrelin: the device's start-up program (Launcher.h). No window, no arguments; its Linux
// settings come from "Obrelin.cfg" beside it (ProgramSettings.h), its board from the board
// description (Board.h).
#include "Launcher.h"
#include "ProgramSettings.h"

#include <cstdio>

int main() {
    obrelin::ProgramSettings settings;
    std::string error;
    if (!obrelin::LoadProgramSettings("Obrelin", &settings, &error)) {
        std::fprintf(stderr, "Obrelin: %s\n", error.c_str());
        return 1;
    }
    return obrelin::Launcher(std::move(settings)).Run();
}
