// The component frame of CmpIpc: entry, settings, hooks, log and the export table.
#include "CmpIpcInternal.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace ipc {

namespace {

// Connects the channel and parameter code to the runtime's component frame. The entry function
// hands the frame the callbacks for exports, version and hooks, and the hooks drive the life
// cycle. CH_INIT2 reads the settings before it creates the pools, CH_EXIT_SYSTEM_TASKS stops the
// server tasks, and CH_EXIT tears down what is left.
cmpframe::CmLink s_cm;
Settings s_settings;

// The result code of the read is dropped: value starts as the default, so a read that writes
// nothing still yields it.
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(IPC_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

}  // namespace

const Settings& Config() { return s_settings; }

void ReadSettings() {
    Settings s;
    const RTS_I32 size = ReadInt(IPC_KEY_SHARED_MEM_SIZE, IPC_DEFAULT_SHARED_MEM_SIZE);
    // A negative size cast directly would turn into a huge one (-1 into 4294967295). As 0 it falls
    // below the minimum that IpcOpen checks, and the open is refused.
    s.sharedMemSize = size > 0 ? static_cast<RTS_UI32>(size) : 0;
    RTS_I32 length = static_cast<RTS_I32>(sizeof(s.baseName));
    if (SettgGetStringValue(IPC_SETTINGS_SECTION, IPC_KEY_SHARED_MEM_BASE_NAME, s.baseName, &length,
                            IPC_DEFAULT_SHARED_MEM_BASE_NAME, 0) != ERR_OK) {
        // A cut base name would name other channels: the default stands then.
        strcpy(s.baseName, IPC_DEFAULT_SHARED_MEM_BASE_NAME);
    }
    const RTS_I32 interval = ReadInt(IPC_KEY_TASK_INTERVAL, IPC_DEFAULT_TASK_INTERVAL);
    // Microseconds; the stop timeout derives from it: 3 * 1000 / 1000 gives 3 ms for this
    // fallback.
    s.taskIntervalUs = interval > 0 ? static_cast<RTS_UI32>(interval) : 1000;
    s.oneTaskForAll = ReadInt(IPC_KEY_ONE_TASK_FOR_ALL, 0) != 0;
    const RTS_I32 polling = ReadInt(IPC_KEY_POLLING_WAITTIME, IPC_DEFAULT_POLLING_WAITTIME);
    s.pollingWaitMs = polling > 0 ? static_cast<RTS_UI32>(polling) : 1;
    // Stays signed and unclamped: AgreeOnLayout applies a limit only above 0, so zero or a
    // negative value waits for the other process without end.
    s.startupWaitMs = ReadInt(IPC_KEY_STARTUP_WAITTIME, IPC_DEFAULT_STARTUP_WAITTIME);
    s.eventSync = ReadInt(IPC_KEY_EVENT_SYNC, IPC_DEFAULT_EVENT_SYNC) != 0;
    s_settings = s;
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, const char* pszFormat, ...) {
    char text[512];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(text, sizeof(text), pszFormat, args);
    va_end(args);
    // The finished text goes in as an argument, since a channel or method name in it may contain a
    // percent sign.
    LogAdd(STD_LOGGER, CMPID_CmpIpc, iClass, errorId, 0, "%s", text);
}

namespace {

RTS_RESULT Init2() {
    ReadSettings();
    RTS_RESULT result = InitParamPools();
    // Runs even after a failed InitParamPools, so the channel state is set up afresh either way.
    const RTS_RESULT channels = InitChannels();
    if (result == ERR_OK) result = channels;
    if (result != ERR_OK) {
        Log(LOG_ERROR, ERR_OK, "Could not allocate memory!");
        return ERR_NO_MEMORY;
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT2:
            return Init2();
        case CH_EXIT_SYSTEM_TASKS:
            StopAllChannelTasks();
            return ERR_OK;
        case CH_EXIT:
            // Channels go first: closing them waits for running methods and callers, which may
            // still hold parameters from the pools.
            ExitChannels();
            ExitParamPools();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(IpcOpen, 0, 0),
    RTS_EXPORT_ROW(IpcClose, 0, 0),
    RTS_EXPORT_ROW(IpcStop, 0, 0),
    RTS_EXPORT_ROW(IpcRegisterHandler, 0, 0),
    RTS_EXPORT_ROW(IpcUnregisterHandler, 0, 0),
    RTS_EXPORT_ROW(IpcCall, 0, 0),
    RTS_EXPORT_ROW(IpcCreateParam, 0, 0),
    RTS_EXPORT_ROW(IpcFreeParam, 0, 0),
    RTS_EXPORT_ROW(IpcParamSetValue, 0, 0),
    RTS_EXPORT_ROW(IpcParamGetValue, 0, 0),
    RTS_EXPORT_ROW(IpcParamGetName, 0, 0),
    RTS_EXPORT_ROW(IpcParamGetType, 0, 0),
    RTS_EXPORT_ROW(IpcParamAddMember, 0, 0),
    RTS_EXPORT_ROW(IpcParamGetMemberCount, 0, 0),
    RTS_EXPORT_ROW(IpcParamGetMember, 0, 0),
    RTS_EXPORT_END,
};
// Fifteen functions plus the end row; a new export must raise the number.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 15 + 1);

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpIpc; }

}  // namespace

}  // namespace ipc

extern "C" RTS_RESULT CmpIpc__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, ipc::s_cm, {CMPID_CmpIpc, ipc::ExportFunctions, ipc::GetVersion, ipc::HookFunction});
}
