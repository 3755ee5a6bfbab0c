// What the portable half of SysProcess and its Linux half share.
#pragma once

#include "SysProcessItf.h"

#include <string>
#include <string_view>
#include <vector>

namespace sysprocess {

// A command line of SysProcessExecuteCommand cut into its program and its arguments; both
// point into the command line.
struct CommandParts {
    std::string_view program;
    std::string_view arguments;
};
// Leading white space is skipped. A program in double quotes runs to the closing quote and
// the arguments start right behind it; otherwise the program runs to the next white space,
// where the arguments start.
CommandParts SplitCommandLine(std::string_view command);

// The arguments as an argument vector: split at white space outside double quotes; the
// quotes themselves are removed and \" stands for a quote character.
std::vector<std::string> SplitArguments(std::string_view arguments);

// True when the configuration allows the program: [SysProcess] Command=AllowAll, or one
// Command.n entry equal to the program.
bool IsAllowed(std::string_view program);

// Linux half: starts argv[0] and forgets it (it is reaped in the background).
RTS_RESULT StartDetached(const std::vector<std::string>& argv);
// Linux half: starts argv[0] as a process with a record; the handle or RTS_INVALID_HANDLE.
SysProcessHandle StartWithHandle(const std::vector<std::string>& argv, bool suspended, RTS_RESULT* pResult);

}  // namespace sysprocess
