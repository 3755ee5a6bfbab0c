// What SysTimeRtc uses of the PLC shell: its command records and the three functions that
// the component resolves by name when the shell is part of the runtime.
#pragma once

#include "CmpStd.h"
#include "CmpEventMgrItf.h"

namespace systimertc {

// The parameter record of the shell's command event.
struct ShellCommandParam {
    char* pszCommand;    // the command word of the request
    char* pszArguments;  // the rest of the line; a handler may change it
    RTS_UI32 ulPage;     // the output page the client asks for
    RTS_UI32 ulPageSize;
};

// One row of a component's command table.
struct ShellCommandEntry {
    char Name[32];
    char Help[128];
    PFEVENTCALLBACKFUNCTION pfHandler;
    RTS_UI32 Kind;  // 0: the shell registers the handler on its command event
};

typedef RTS_RESULT (*PF_PLCSHELL_REGISTER)(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                                           RTS_UI32 ulKind);
typedef RTS_RESULT (*PF_PLCSHELL_UNREGISTER)(PFEVENTCALLBACKFUNCTION pfHandler);
typedef RTS_RESULT (*PF_PLCSHELL_APPEND)(const char* pszText, RTS_UI32 ulPage);

inline constexpr const char* PLCSHELL_REGISTER = "PlcShellRegister";
inline constexpr const char* PLCSHELL_UNREGISTER = "PlcShellUnregister";
inline constexpr const char* PLCSHELL_APPEND = "PlcShellAppend";

// The component's command table.
extern const ShellCommandEntry kShellCommands[2];

// Resolves the shell's functions through the component manager and registers the commands
// (hook CH_INIT3); removes them again (hook CH_EXIT3). Without a shell nothing happens.
void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2);
void UnregisterShellCommands();

}  // namespace systimertc
