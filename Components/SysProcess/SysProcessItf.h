// External processes: programs started by command line, or as processes with a handle that
// can be resumed, queried and terminated.
//
// Only programs the configuration allows are started: [SysProcess] Command=AllowAll, or the
// program named exactly by one of the keys Command.0, Command.1, ... Programs run from an
// argument vector, never through a shell, so arguments cannot add commands.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysProcess = 270;
inline constexpr RTS_UI32 CMP_VERSION_SysProcess = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSPROCESS_IEC_VERSION = 0x03050700;
// Owner name of the component's heap memory and pool extensions.
inline constexpr const char* SYSPROCESS_COMPONENT_NAME = "SysProcess";

// Settings.
inline constexpr const char* SYSPROCESS_SETTINGS_SECTION = "SysProcess";
inline constexpr const char* SYSPROCESS_KEY_BASEPRIORITY = "BasePriority";  // up to 19 characters
inline constexpr const char* SYSPROCESS_KEY_COMMAND = "Command";            // up to 9 characters
inline constexpr const char* SYSPROCESS_VALUE_ALLOWALL = "AllowAll";
inline constexpr RTS_SIZE SYSPROCESS_MAX_BASEPRIORITY = 20;  // buffer sizes, terminator included
inline constexpr RTS_SIZE SYSPROCESS_MAX_COMMAND_MODE = 10;
inline constexpr RTS_SIZE SYSPROCESS_MAX_COMMAND_ENTRY = 80;  // one Command.n value
inline constexpr RTS_UI32 SYSPROCESS_COMMAND_POOL_ENTRIES = 8;

// Values of BasePriority ("Realtime", "High", "Normal", "Low").
inline constexpr RTS_UI32 SYSPROCESS_PRIORITY_REALTIME = 32;
inline constexpr RTS_UI32 SYSPROCESS_PRIORITY_HIGH = 64;
inline constexpr RTS_UI32 SYSPROCESS_PRIORITY_NORMAL = 128;
inline constexpr RTS_UI32 SYSPROCESS_PRIORITY_LOW = 192;

// Longest program part and argument part of a command line of SysProcessExecuteCommand.
inline constexpr RTS_SIZE SYSPROCESS_MAX_PROGRAM = 259;
inline constexpr RTS_SIZE SYSPROCESS_MAX_ARGUMENTS = 519;

// Creation flags of SysProcessCreate.
inline constexpr RTS_UI32 SYSPROCESS_CREATEFLAG_HIDDEN = 0x1;     // no window: nothing to hide here
inline constexpr RTS_UI32 SYSPROCESS_CREATEFLAG_SUSPENDED = 0x4;  // runs after SysProcessResume

// States written by SysProcessGetState.
typedef RTS_UI32 SysProcessState;
inline constexpr SysProcessState SYSPROCESS_STATE_RUNNING = 1;
inline constexpr SysProcessState SYSPROCESS_STATE_TERMINATED = 2;
// Exit code of a process that has not ended.
inline constexpr RTS_UI32 SYSPROCESS_STILL_ACTIVE = 259;

// An id that names one SysProcessRecord and is never given out again; RTS_INVALID_HANDLE is
// invalid.
typedef RTS_HANDLE SysProcessHandle;

// One process, allocated with SysMemAllocData in the name "SysProcess".
struct SysProcessRecord {
    RTS_HANDLE hProcess;   // the started child (platform object); null for the runtime's own process
    RTS_UI32 ulProcessId;  // the operating system's process id
    RTS_HANDLE hThread;    // unused: a process is resumed as a whole
    RTS_UI32 bIsCurrent;   // 1 for the runtime's own process, which owns nothing
};

// Starts the program of the command line; the arguments follow it. 1 when started (ERR_OK),
// 0 when it could not be started (ERR_FAILED), when the program is not allowed
// (ERR_OPERATION_DENIED), the program or arguments are too long or pszCommand is null
// (ERR_PARAMETER), or memory is short (ERR_NO_MEMORY); -1 with ERR_OK for a command without
// program. Does not wait for the program.
RTS_I32 SysProcessExecuteCommand(const char* pszCommand, RTS_RESULT* pResult);
// Not available: 0 with ERR_NOT_IMPLEMENTED.
RTS_I32 SysProcessExecuteCommand2(const char* pszCommand, char* pszStdOut, RTS_UI32 ulStdOutLen, RTS_RESULT* pResult);
// Starts pszApplication with the arguments of pszCommandLine (split at blanks outside double
// quotes). Handle or RTS_INVALID_HANDLE with ERR_PARAMETER (null argument),
// ERR_OPERATION_DENIED (not allowed), ERR_FAILED (could not start) or ERR_NO_MEMORY.
SysProcessHandle SysProcessCreate(const char* pszApplication, const char* pszCommandLine, RTS_UI32 ulFlags,
                                  RTS_RESULT* pResult);
RTS_RESULT SysProcessResume(SysProcessHandle hProcess);
// Kills the process. A created process's record is freed with it: the handle is then invalid.
RTS_RESULT SysProcessTerminate(SysProcessHandle hProcess);
SysProcessHandle SysProcessGetCurrentHandle(RTS_RESULT* pResult);
RTS_RESULT SysProcessFreeHandle(SysProcessHandle hProcess);
RTS_RESULT SysProcessGetState(SysProcessHandle hProcess, SysProcessState* pState);
// Process priorities are not available: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysProcessSetPriority(SysProcessHandle hProcess, RTS_UI32 ulPriority);
RTS_RESULT SysProcessGetPriority(SysProcessHandle hProcess, RTS_UI32* pulPriority);
RTS_UI32 SysProcessGetOSId(SysProcessHandle hProcess, RTS_RESULT* pResult);

// IEC parameter records: host ABI, the result in the last field.
struct sysprocessexecutecommand_struct {
    const char* pszCommand;
    RTS_RESULT* pResult;
    RTS_I32 SysProcessExecuteCommand;
};
struct sysprocessexecutecommand2_struct {
    const char* pszCommand;
    char* pszStdOut;
    RTS_UI32 ulStdOutLen;
    RTS_RESULT* pResult;
    RTS_I32 SysProcessExecuteCommand2;
};
struct sysprocesscreate_struct {
    const char* pszApplication;
    const char* pszCommandLine;
    RTS_UI32 flag;
    RTS_RESULT* pResult;
    SysProcessHandle SysProcessCreate;
};
struct sysprocesscreate2_struct {
    const char* pszApplication;
    const char* pszCommandLine;
    RTS_UI32 ulFlags;
    RTS_RESULT* pResult;
    SysProcessHandle SysProcessCreate2;
};
struct sysprocessresume_struct {
    SysProcessHandle hProcess;
    RTS_RESULT SysProcessResume;
};
struct sysprocessterminate_struct {
    SysProcessHandle hProcess;
    RTS_RESULT SysProcessTerminate;
};
struct sysprocessgetcurrenthandle_struct {
    RTS_RESULT* pResult;
    SysProcessHandle SysProcessGetCurrentHandle;
};
struct sysprocessfreehandle_struct {
    SysProcessHandle hProcess;
    RTS_RESULT SysProcessFreeHandle;
};
struct sysprocessgetstate_struct {
    SysProcessHandle hProcess;
    SysProcessState* pState;
    RTS_RESULT SysProcessGetState;
};
struct sysprocesssetpriority_struct {
    SysProcessHandle hProcess;
    RTS_UI32 ulPriority;
    RTS_RESULT SysProcessSetPriority;
};
struct sysprocessgetpriority_struct {
    SysProcessHandle hProcess;
    RTS_UI32* pulPriority;
    RTS_RESULT SysProcessGetPriority;
};
struct sysprocessgetosid_struct {
    SysProcessHandle hProcess;
    RTS_RESULT* pResult;
    RTS_UI32 SysProcessGetOSId;
};

extern "C" {
void sysprocessexecutecommand(sysprocessexecutecommand_struct* p);
void sysprocessexecutecommand2(sysprocessexecutecommand2_struct* p);
void sysprocesscreate(sysprocesscreate_struct* p);
void sysprocesscreate2(sysprocesscreate2_struct* p);
void sysprocessresume(sysprocessresume_struct* p);
void sysprocessterminate(sysprocessterminate_struct* p);
void sysprocessgetcurrenthandle(sysprocessgetcurrenthandle_struct* p);
void sysprocessfreehandle(sysprocessfreehandle_struct* p);
void sysprocessgetstate(sysprocessgetstate_struct* p);
void sysprocesssetpriority(sysprocesssetpriority_struct* p);
void sysprocessgetpriority(sysprocessgetpriority_struct* p);
void sysprocessgetosid(sysprocessgetosid_struct* p);

RTS_RESULT SysProcess__Entry(ComponentEntryRecord* pRecord);
}
