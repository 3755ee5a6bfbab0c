// Paint commands that reach the device's programs and files: ExecuteClientProgram (20) starts a
// program after the buffer was released, WriteClientFile (69) writes the client's data into a
// file of the runtime at once.
//
// Both names come from the paint buffer, which the application fills and which may carry what an
// operator typed in a browser. The program goes through SysProcessExecuteCommand, which starts
// only what the [SysProcess] command list allows and never through a shell. A runtime-side file
// name must stay inside the runtime's file area: relative, without ".." and without a placeholder
// as directory; an absolute name only with [SysFile] root access configured.
#include "CmpTargetVisuPaint.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpTargetVisuItf.h"
#include "CmpVisuHandlerItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysProcessItf.h"

#include <cstring>

namespace {

constexpr const char* kOwner = "CmpTargetVisu";

// The record of DELAYED_EXECUTE_PROGRAM: the two texts are heap strings it owns.
struct ProgramRequest {
    TargetVisuDelayedAction Head;
    char* Program;
    char* Arguments;
};

void ReleaseProgramRequest(TargetVisuDelayedAction* pAction) {
    ProgramRequest* pRequest = reinterpret_cast<ProgramRequest*>(pAction);
    TargetVisuPaintFreeString(pRequest->Program);
    TargetVisuPaintFreeString(pRequest->Arguments);
    SysMemFreeData(kOwner, pRequest);
}

void RunProgramRequest(SysWindowClient* /*pClient*/, TargetVisuDelayedAction* pAction) {
    const ProgramRequest* pRequest = reinterpret_cast<const ProgramRequest*>(pAction);
    if (pRequest->Program == nullptr) return;
    const bool withArguments = pRequest->Arguments != nullptr && pRequest->Arguments[0] != '\0';
    const size_t programLength = strlen(pRequest->Program);
    const size_t argumentsLength = withArguments ? strlen(pRequest->Arguments) : 0;
    char* pszCommand = static_cast<char*>(SysMemAllocData(kOwner, programLength + argumentsLength + 2, nullptr));
    if (pszCommand == nullptr) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_ERROR, ERR_NO_MEMORY, 0,
               "ExecuteClientProgram: no memory for the command line of <prog>%s</prog>", pRequest->Program);
        return;
    }
    memcpy(pszCommand, pRequest->Program, programLength);
    size_t at = programLength;
    if (withArguments) {
        pszCommand[at++] = ' ';
        memcpy(pszCommand + at, pRequest->Arguments, argumentsLength);
        at += argumentsLength;
    }
    pszCommand[at] = '\0';
    RTS_RESULT result = ERR_OK;
    // The client hears nothing of the outcome; the log keeps a refusal.
    if (SysProcessExecuteCommand(pszCommand, &result) != 1 && result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0,
               "ExecuteClientProgram: <prog>%s</prog> not started (result %d)", pRequest->Program,
               static_cast<RTS_I32>(result));
    }
    SysMemFreeData(kOwner, pszCommand);
}

// A string of the payload (u16 length, bytes) that outlives the command.
char* ReadHeapString(TargetVisuPaintReader* pReader) {
    const RTS_UI16 length = TargetVisuPaintReadU16(pReader);
    return TargetVisuPaintReadString(pReader, length);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

void PostFileFailure(SysWindowClient* pClient, RTS_RESULT result) {
    VisuEvent event;
    TargetVisuInitEvent(&event, pClient, VISU_EVENT_CLIENT_FILE_FAILED);
    event.Param1 = 0;
    event.Param2 = static_cast<RTS_UI32>(result);
    VishPostEvent(&event);
}

}  // namespace

RTS_RESULT TargetVisuCheckRuntimeFileName(const char* pszName, RTS_UI32 ulIntent) {
    if (pszName == nullptr || pszName[0] == '\0') return ERR_PARAMETER;
    // The runtime's own files: a paint command reads none of its secrets and writes none of them.
    const RTS_UI32 ownKinds = ulIntent == SYSFILE_CLIENT_READ ? SYSFILE_OWN_READABLE : 0;
    if (SysFileClientMay(pszName, ulIntent, ownKinds) != ERR_OK) return ERR_PARAMETER;
    const bool absolute = IsSeparator(pszName[0]) || (pszName[0] != '\0' && pszName[1] == ':');
    if (absolute) {
        RTS_I32 rootAccess = 0;
        SettgGetIntValue(SYSFILE_SETTINGS_SECTION, SYSFILE_KEY_ALLOWROOTACCESS, &rootAccess, 0, 0);
        if (rootAccess == 0) return ERR_PARAMETER;
    }
    // Component by component: no "..", and no placeholder standing for a directory.
    const char* pStart = pszName;
    for (const char* p = pszName;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            const size_t length = static_cast<size_t>(p - pStart);
            if (length == 2 && pStart[0] == '.' && pStart[1] == '.') return ERR_PARAMETER;
            if (*p != '\0' && memchr(pStart, '$', length) != nullptr) return ERR_PARAMETER;
            if (*p == '\0') break;
            pStart = p + 1;
        }
    }
    return ERR_OK;
}

void TargetVisuPaintCmdExecuteClientProgram(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                            RTS_UI32 /*ulSize*/) {
    char* pszProgram = ReadHeapString(pReader);
    char* pszArguments = ReadHeapString(pReader);
    TargetVisuPaintReadU32(pReader);  // flags, not used
    ProgramRequest* pRequest = nullptr;
    if (pReader->bCut == 0) pRequest = static_cast<ProgramRequest*>(SysMemAllocData(kOwner, sizeof(ProgramRequest), nullptr));
    if (pRequest == nullptr) {
        TargetVisuPaintFreeString(pszProgram);
        TargetVisuPaintFreeString(pszArguments);
        return;
    }
    pRequest->Head.pfRun = RunProgramRequest;
    pRequest->Head.pfRelease = ReleaseProgramRequest;
    pRequest->Program = pszProgram;
    pRequest->Arguments = pszArguments;
    TargetVisuScheduleDelayedAction(pClient, TARGETVISU_DELAYED_EXECUTE_PROGRAM, &pRequest->Head);
}

void TargetVisuPaintCmdWriteClientFile(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    const RTS_UI32 ulFlags = TargetVisuPaintReadU32(pReader);
    TargetVisuTextBuffer name;
    TargetVisuPaintReadText(pReader, &name);
    const RTS_UI32 ulDataSize = TargetVisuPaintReadU32(pReader);
    if (pReader->bCut == 0 && ulDataSize > TargetVisuPaintRemaining(pReader)) pReader->bCut = 1;
    if (pReader->bCut != 0 || ulDataSize == 0) {
        TargetVisuTextBufferRelease(&name);
        return;
    }
    const RTS_UI8* pData = pReader->pData + pReader->ulPos;
    pReader->ulPos += ulDataSize;

    RTS_RESULT result = TargetVisuCheckRuntimeFileName(name.Text, SYSFILE_CLIENT_WRITE);
    if (result != ERR_OK) {
        LogAdd(STD_LOGGER, CMPID_CmpTargetVisu, LOG_WARNING, result, 0,
               "WriteClientFile: file name <name>%s</name> refused (outside the file area or the runtime's own)",
               name.Text);
        PostFileFailure(pClient, result);
        TargetVisuTextBufferRelease(&name);
        return;
    }
    const SysFileAccessMode mode = (ulFlags & 0x1) != 0 ? AM_WRITE : AM_APPEND;
    RTS_HANDLE hFile = SysFileOpen(name.Text, mode, &result);
    if (hFile != RTS_INVALID_HANDLE && result == ERR_OK) {
        const RTS_SIZE written = SysFileWrite(hFile, pData, ulDataSize, &result);
        if (result == ERR_OK && written != ulDataSize) result = ERR_FAILED;
        // The data are the client's only once the disk holds them: a sync that fails is reported
        // like a failed write.
        if (result == ERR_OK) result = SysFileFlush(hFile);
    }
    if (result != ERR_OK) PostFileFailure(pClient, result);
    if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
    TargetVisuTextBufferRelease(&name);
}
