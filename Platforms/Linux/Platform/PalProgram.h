// Where the running program lives: modules, drivers and the configuration sit next to it.
#pragma once

#include <string>

namespace pal {

// Absolute directory of the running executable, without a trailing '/'.
const std::string& ProgramDirectory();
// Absolute path of the running executable.
const std::string& ProgramPath();

// Overrides the program directory (tests that start components in a temporary directory).
void SetProgramDirectoryForTest(const std::string& dir);

}  // namespace pal
