// The PLC-shell commands of SysTimeRtc: their table, and their registration with the shell,
// which the component reaches by name.
#pragma once

#include "VarOvaVazavItf.h"

namespace systimertc {

// The component's command table.
extern const PlcShellCommandEntry kShellCommands[2];

// Binds the shell's functions through the component manager and registers the commands (hook
// CH_INIT3); removes them again (hook CH_EXIT3). Without a shell nothing happens.
void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2);
void UnregisterShellCommands();

}  // namespace systimertc
