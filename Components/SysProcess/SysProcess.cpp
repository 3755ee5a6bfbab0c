// External processes: the configuration (base priority, allowed commands), the command-line
// split, the checks every start passes, the IEC functions and the component frame. The
// operating-system calls are in SysProcessLinux.cpp.
#include "SysProcessPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalHandles.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Decides which programs may be started and turns command lines into argument lists for the
// operating-system half. CH_INIT2 fills the list of allowed commands or sets s_allowAll;
// SysProcessExecuteCommand and SysProcessCreate both ask IsAllowed before they start anything, so
// outside the time between CH_INIT2 and CH_EXIT2 they refuse every program. The lowercase IEC
// functions wrap the native ones and pass process handles through s_iecProcesses, so IEC code
// works with table ids instead of native handles.
cmpframe::CmLink s_cm;

// The allowed commands. The pool is created with the first entry; entries change only in the
// hooks CH_INIT2 and CH_EXIT2, before and after the runtime starts anything.
std::atomic<bool> s_allowAll{false};
// RTS_INVALID_HANDLE means that no entry was added; IsAllowed then refuses everything unless
// s_allowAll is set.
MemPoolHandle s_commandPool = RTS_INVALID_HANDLE;
// The pool works inside this array, so the array must live as long as the pool does; static
// storage ensures that.
alignas(8) unsigned char s_commandPoolMemory[MEMPOOL_STATIC_SIZE(SYSPROCESS_COMMAND_POOL_ENTRIES,
                                                                 SYSPROCESS_MAX_COMMAND_ENTRY)];

// The same six characters as isspace in the C locale, but independent of the current locale and
// valid for negative char values.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a text setting of [SysProcess]: ERR_OK, ERR_BUFFERSIZE (cut to fit) or ERR_FAILED (missing).
RTS_RESULT ReadText(const char* key, char* value, RTS_SIZE size) {
    RTS_I32 len = static_cast<RTS_I32>(size);
    // With the terminator written after the call, this leaves a proper string whatever the result:
    // empty when nothing is written, closed at the last byte when the buffer is filled. size must
    // be at least 1.
    value[0] = '\0';
    const RTS_RESULT result = SettgGetStringValue(SYSPROCESS_SETTINGS_SECTION, key, value, &len, "", 0);
    value[size - 1] = '\0';
    return result;
}

void ApplyBasePriority() {
    char text[SYSPROCESS_MAX_BASEPRIORITY];
    // The result is not needed: a missing setting leaves an empty text, which matches no name, and
    // the priority stays as it is. The comparison is case-sensitive, so "high" changes nothing
    // either.
    ReadText(SYSPROCESS_KEY_BASEPRIORITY, text, sizeof(text));
    static constexpr struct {
        const char* name;
        RTS_UI32 priority;
    } kPriorities[] = {
        {"Realtime", SYSPROCESS_PRIORITY_REALTIME},
        {"High", SYSPROCESS_PRIORITY_HIGH},
        {"Normal", SYSPROCESS_PRIORITY_NORMAL},
        {"Low", SYSPROCESS_PRIORITY_LOW},
    };
    for (const auto& entry : kPriorities) {
        if (strcmp(text, entry.name) != 0) continue;
        // The process priority cannot be changed on this platform; the call says so and the
        // runtime keeps its priority.
        SysProcessHandle self = SysProcessGetCurrentHandle(nullptr);
        // The result is dropped, so CH_INIT succeeds even though the priority cannot be set. The
        // handle is only borrowed for this call and freed right after it.
        SysProcessSetPriority(self, entry.priority);
        SysProcessFreeHandle(self);
        return;
    }
}

RTS_RESULT AddCommandEntry(const char* value) {
    RTS_RESULT result = ERR_OK;
    if (s_commandPool == RTS_INVALID_HANDLE) {
        s_commandPool = MemPoolCreateStatic(SYSPROCESS_MAX_COMMAND_ENTRY, sizeof(s_commandPoolMemory),
                                            s_commandPoolMemory, &result);
        // Both null and RTS_INVALID_HANDLE count as failure. The variable goes back to
        // RTS_INVALID_HANDLE, the one value that the other functions test for "no pool".
        if (s_commandPool == nullptr || s_commandPool == RTS_INVALID_HANDLE) {
            s_commandPool = RTS_INVALID_HANDLE;
            return result != ERR_OK ? result : ERR_NO_MEMORY;
        }
    }
    char* entry = static_cast<char*>(MemPoolGetBlock2(s_commandPool, 1, SYSPROCESS_COMPONENT_NAME, &result));
    // A missing block is an error even if the pool reported ERR_OK, hence the fallback to
    // ERR_NO_MEMORY.
    if (entry == nullptr) return result != ERR_OK ? result : ERR_NO_MEMORY;
    snprintf(entry, SYSPROCESS_MAX_COMMAND_ENTRY, "%s", value);
    // The block is linked into the used list only after its text is complete, since IsAllowed
    // walks that list and compares the text.
    return MemPoolAppendUsedBlock(entry);
}

RTS_RESULT ReadCommandList() {
    char mode[SYSPROCESS_MAX_COMMAND_MODE];
    ReadText(SYSPROCESS_KEY_COMMAND, mode, sizeof(mode));
    if (strcmp(mode, SYSPROCESS_VALUE_ALLOWALL) == 0) {
        // With everything allowed the numbered entries are not read at all, and no pool is
        // created.
        s_allowAll = true;
        return ERR_OK;
    }
    // Reads the numbered keys until the first gap. With 0 missing, 1 and 2 present and 3 missing,
    // two entries are kept; an entry 4 after that gap is never read.
    for (int n = 0;; ++n) {
        char key[32];
        snprintf(key, sizeof(key), "%s.%d", SYSPROCESS_KEY_COMMAND, n);
        char value[SYSPROCESS_MAX_COMMAND_ENTRY];
        const RTS_RESULT read = ReadText(key, value, sizeof(value));
        if (read == ERR_BUFFERSIZE) {
            // A program name cut to fit would allow a different program: the entry is left out.
            LogAdd(STD_LOGGER, CMPID_SysProcess, LOG_WARNING, ERR_BUFFERSIZE, 0,
                   "[SysProcess] %s is longer than %d characters and is ignored", key,
                   static_cast<int>(sizeof(value) - 1));
            // An entry that is too long does not count as a gap; reading goes on with the next
            // number.
            continue;
        }
        if (read != ERR_OK) {
            if (n == 0) continue;  // the list may start at 1
            return ERR_OK;
        }
        RTS_RESULT result = AddCommandEntry(value);
        // The error becomes the result of CH_INIT2. Entries added so far stay in the pool until
        // DropCommandList runs.
        if (result != ERR_OK) return result;
    }
}

void DropCommandList() {
    if (s_commandPool != RTS_INVALID_HANDLE) {
        void* entry = MemPoolGetFirstBlock(s_commandPool, nullptr);
        while (entry != nullptr) {
            // The successor is fetched first, because the block leaves the list and goes back to
            // the pool in the next two steps.
            void* next = MemPoolGetNextBlock(s_commandPool, entry, nullptr);
            MemPoolRemoveUsedBlock(entry);
            MemPoolPutBlock(entry);
            entry = next;
        }
        MemPoolDelete(s_commandPool, SYSPROCESS_COMPONENT_NAME);
        // Marks the pool as gone, so IsAllowed does not walk deleted memory and a later CH_INIT2
        // creates a new pool.
        s_commandPool = RTS_INVALID_HANDLE;
    }
    // Cleared even when there was no pool, as is the case when all commands were allowed.
    s_allowAll = false;
}

RTS_RESULT Denied(std::string_view program, RTS_RESULT* pResult) {
    // The program is a view into a longer command line and need not end with a terminator, so its
    // length is passed to the format.
    LogAdd(STD_LOGGER, CMPID_SysProcess, LOG_WARNING, ERR_OPERATION_DENIED, 0,
           "Program <%.*s> not started: not allowed by [SysProcess] Command", static_cast<int>(program.size()),
           program.data());
    RtsSetResult(pResult, ERR_OPERATION_DENIED);
    return ERR_OPERATION_DENIED;
}

// Maps an application name of IEC code; false (with the result set) when the mapping refuses it.
bool MapIecApplication(const char*& pszApplication, char (&mapped)[255], RTS_RESULT* pResult) {
    // A null name is left for SysProcessCreate, which answers ERR_PARAMETER.
    if (pszApplication == nullptr) return true;
    const RTS_RESULT result = SysFileGetIecPath2(pszApplication, 3, mapped, sizeof(mapped));
    if (result == ERR_OPERATION_DENIED) {
        RtsSetResult(pResult, result);
        return false;
    }
    // The name now points into the caller's buffer, which must outlive its use, and the allowed
    // list is checked against this mapped path. If the mapping fails in any other way than a
    // denial, the name stays as given.
    if (result == ERR_OK) pszApplication = mapped;
    return true;
}

}  // namespace

namespace sysprocess {

// Splits off the program without copying: both parts are views into the command, which must
// outlive them. Given "my prog" -x with the quotes, the program is my prog and the arguments are
// -x with the blank before it. An empty or blank command gives an empty program.
CommandParts SplitCommandLine(std::string_view command) {
    size_t at = 0;
    while (at < command.size() && IsWhiteSpace(command[at])) ++at;
    CommandParts parts;
    if (at < command.size() && command[at] == '"') {
        const size_t start = at + 1;
        size_t close = command.find('"', start);
        // Without a closing quote the whole rest is the program and there are no arguments.
        if (close == std::string_view::npos) close = command.size();
        parts.program = command.substr(start, close - start);
        parts.arguments = close < command.size() ? command.substr(close + 1) : std::string_view();
        return parts;
    }
    size_t end = at;
    while (end < command.size() && !IsWhiteSpace(command[end])) ++end;
    parts.program = command.substr(at, end - at);
    // The separating blank stays in the arguments; it counts towards their length limit, and
    // SplitArguments skips it.
    parts.arguments = command.substr(end);
    return parts;
}

// Splits at white space outside quotes and removes the quotes. For example, a "b c" d\"e "" gives
// four arguments: a, then b c, then d"e, then an empty one.
std::vector<std::string> SplitArguments(std::string_view arguments) {
    std::vector<std::string> args;
    size_t at = 0;
    for (;;) {
        while (at < arguments.size() && IsWhiteSpace(arguments[at])) ++at;
        if (at >= arguments.size()) return args;
        std::string arg;
        bool quoted = false;
        while (at < arguments.size() && (quoted || !IsWhiteSpace(arguments[at]))) {
            const char c = arguments[at];
            // A backslash is special only directly before a quote, where it yields a plain quote
            // character; anywhere else it is kept, so C:\dir stays unchanged.
            if (c == '\\' && at + 1 < arguments.size() && arguments[at + 1] == '"') {
                arg += '"';
                at += 2;
            } else if (c == '"') {
                // A quote may open or close in the middle of an argument: a"b c"d becomes ab cd.
                // One that is never closed runs to the end of the text.
                quoted = !quoted;
                ++at;
            } else {
                arg += c;
                ++at;
            }
        }
        // Pushed even when empty, which is how a pair of quotes passes an empty argument.
        args.push_back(std::move(arg));
    }
}

bool IsAllowed(std::string_view program) {
    if (s_allowAll) return true;
    if (s_commandPool == RTS_INVALID_HANDLE || program.empty()) return false;
    for (void* entry = MemPoolGetFirstBlock(s_commandPool, nullptr); entry != nullptr;
         entry = MemPoolGetNextBlock(s_commandPool, entry, nullptr)) {
        // The whole text must match, including case and any path: an entry ls does not cover
        // /bin/ls.
        if (program == static_cast<const char*>(entry)) return true;
    }
    return false;
}

}  // namespace sysprocess

// Starts a program without giving out a handle. Returns 1 when it was started, 0 when it was
// refused or failed, and -1 for a blank command; pResult carries the reason.
RTS_I32 SysProcessExecuteCommand(const char* pszCommand, RTS_RESULT* pResult) {
    if (pszCommand == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const sysprocess::CommandParts parts = sysprocess::SplitCommandLine(pszCommand);
    // Checked before anything else is done with the parts, which also bounds the size of the work
    // area computed below.
    if (parts.program.size() > SYSPROCESS_MAX_PROGRAM || parts.arguments.size() > SYSPROCESS_MAX_ARGUMENTS) {
        LogAdd(STD_LOGGER, CMPID_SysProcess, LOG_WARNING, ERR_PARAMETER, 0,
               "Command refused: program (%u characters) or arguments (%u characters) longer than %u and %u",
               static_cast<unsigned>(parts.program.size()), static_cast<unsigned>(parts.arguments.size()),
               static_cast<unsigned>(SYSPROCESS_MAX_PROGRAM), static_cast<unsigned>(SYSPROCESS_MAX_ARGUMENTS));
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    // A blank command is no error: it gives ERR_OK with -1, and because this comes before
    // IsAllowed no denial is logged.
    if (parts.program.empty()) {
        RtsSetResult(pResult, ERR_OK);
        return -1;
    }
    if (!sysprocess::IsAllowed(parts.program)) {
        Denied(parts.program, pResult);
        return 0;
    }
    // Work area: program and arguments, each terminated.
    const RTS_UI32 size = static_cast<RTS_UI32>(parts.program.size() + parts.arguments.size() + 2);
    char* work = static_cast<char*>(SysMemAllocData(SYSPROCESS_COMPONENT_NAME, size, nullptr));
    if (work == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return 0;
    }
    memcpy(work, parts.program.data(), parts.program.size());
    // The arguments start behind the program and one byte for its terminator. For ls -l the work
    // area has 2 + 3 + 2 = 7 bytes and the arguments start at offset 3.
    char* arguments = work + parts.program.size() + 1;
    memcpy(arguments, parts.arguments.data(), parts.arguments.size());
    RTS_RESULT result;
    // An exception from the vectors or strings ends here as ERR_NO_MEMORY, so the work area is
    // freed on this path too and nothing is thrown into the caller.
    try {
        std::vector<std::string> argv{std::string(work)};
        for (std::string& arg : sysprocess::SplitArguments(arguments)) argv.push_back(std::move(arg));
        result = sysprocess::StartDetached(argv);
    } catch (const std::bad_alloc&) {
        result = ERR_NO_MEMORY;
    }
    SysMemFreeData(SYSPROCESS_COMPONENT_NAME, work);
    RtsSetResult(pResult, result);
    return result == ERR_OK ? 1 : 0;
}

// Runs nothing and leaves the output buffer untouched.
RTS_I32 SysProcessExecuteCommand2(const char* /*pszCommand*/, char* /*pszStdOut*/, RTS_UI32 /*ulStdOutLen*/,
                                  RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NOT_IMPLEMENTED);
    return 0;
}

SysProcessHandle SysProcessCreate(const char* pszApplication, const char* pszCommandLine, RTS_UI32 ulFlags,
                                  RTS_RESULT* pResult) {
    if (pszApplication == nullptr || pszCommandLine == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    // The name is taken whole, without splitting, so blanks in it belong to the program name that
    // the list must contain.
    if (!sysprocess::IsAllowed(pszApplication)) {
        Denied(pszApplication, pResult);
        return RTS_INVALID_HANDLE;
    }
    try {
        // The application becomes the first argument, so the command line must hold only the
        // arguments and not repeat the program.
        std::vector<std::string> argv{std::string(pszApplication)};
        for (std::string& arg : sysprocess::SplitArguments(pszCommandLine)) argv.push_back(std::move(arg));
        // Of the flags only SYSPROCESS_CREATEFLAG_SUSPENDED is evaluated; the hidden flag makes no
        // difference here.
        return sysprocess::StartWithHandle(argv, (ulFlags & SYSPROCESS_CREATEFLAG_SUSPENDED) != 0, pResult);
    } catch (const std::bad_alloc&) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return RTS_INVALID_HANDLE;
    }
}

namespace {

// Terminate frees the handle once the process is ended; one that is not ended keeps it.
RTS_RESULT TerminateProcess(void* pObject, RTS_UI32 /*kind*/, bool* pKeep) {
    const RTS_RESULT result = SysProcessTerminate(pObject);
    *pKeep = result != ERR_OK;
    return result;
}

// The process handles that IEC code got, by id: a freed, foreign or zero handle is refused and
// logged, never taken for a process record.
pal::HandleTable s_iecProcesses({CMPID_SysProcess, "process handle", ERR_PARAMETER, ERR_PARAMETER,
                                 pal::FinishWith<SysProcessFreeHandle>},
                                LogAdd);

}  // namespace

extern "C" {

void sysprocessexecutecommand(sysprocessexecutecommand_struct* p) {
    p->SysProcessExecuteCommand = SysProcessExecuteCommand(p->pszCommand, p->pResult);
}
void sysprocessexecutecommand2(sysprocessexecutecommand2_struct* p) {
    p->SysProcessExecuteCommand2 =
        SysProcessExecuteCommand2(p->pszCommand, p->pszStdOut, p->ulStdOutLen, p->pResult);
}
void sysprocesscreate(sysprocesscreate_struct* p) {
    char mapped[255];
    const char* application = p->pszApplication;
    // On refusal the result is already set, and no process is created. The buffer lives in this
    // function because application may point into it during the start.
    if (!MapIecApplication(application, mapped, p->pResult)) {
        p->SysProcessCreate = RTS_INVALID_HANDLE;
        return;
    }
    // Any non-zero flag asks for a hidden start, never a suspended one.
    p->SysProcessCreate = s_iecProcesses.AddNative(
        SysProcessCreate(application, p->pszCommandLine, p->flag != 0 ? SYSPROCESS_CREATEFLAG_HIDDEN : 0, p->pResult),
        p->pResult);
}
void sysprocesscreate2(sysprocesscreate2_struct* p) {
    char mapped[255];
    const char* application = p->pszApplication;
    if (!MapIecApplication(application, mapped, p->pResult)) {
        p->SysProcessCreate2 = RTS_INVALID_HANDLE;
        return;
    }
    // The flags are passed on as given, so a suspended start is possible here, unlike in
    // sysprocesscreate; sysprocessresume is its counterpart.
    p->SysProcessCreate2 = s_iecProcesses.AddNative(SysProcessCreate(application, p->pszCommandLine, p->ulFlags, p->pResult), p->pResult);
}
void sysprocessresume(sysprocessresume_struct* p) {
    // Looks the id up in the table; when it is refused, use tests false and the refusal code
    // becomes the result without any call to the native function.
    pal::HandleUse use(s_iecProcesses, "sysprocessresume", p->hProcess);
    p->SysProcessResume = use ? SysProcessResume(use.native()) : use.refusal();
}
// Ends the handle with the process; a process that could not be ended keeps its handle.
void sysprocessterminate(sysprocessterminate_struct* p) {
    pal::HandleUse use(s_iecProcesses, "sysprocessterminate", p->hProcess);
    p->SysProcessTerminate = use.Close(pal::HandleUse::Busy::Defer, ERR_FAILED, TerminateProcess);
}
void sysprocessgetcurrenthandle(sysprocessgetcurrenthandle_struct* p) {
    // The native handle is entered in the table like one from a start, so IEC code has to free it
    // in the same way.
    p->SysProcessGetCurrentHandle = s_iecProcesses.AddNative(SysProcessGetCurrentHandle(p->pResult), p->pResult);
}
void sysprocessfreehandle(sysprocessfreehandle_struct* p) {
    pal::HandleUse use(s_iecProcesses, "sysprocessfreehandle", p->hProcess);
    p->SysProcessFreeHandle = use.Close(pal::HandleUse::Busy::Defer);
}
void sysprocessgetstate(sysprocessgetstate_struct* p) {
    pal::HandleUse use(s_iecProcesses, "sysprocessgetstate", p->hProcess);
    p->SysProcessGetState = use ? SysProcessGetState(use.native(), p->pState) : use.refusal();
}
void sysprocesssetpriority(sysprocesssetpriority_struct* p) {
    pal::HandleUse use(s_iecProcesses, "sysprocesssetpriority", p->hProcess);
    p->SysProcessSetPriority = use ? SysProcessSetPriority(use.native(), p->ulPriority) : use.refusal();
}
void sysprocessgetpriority(sysprocessgetpriority_struct* p) {
    // Cleared before the handle is checked, so a refused handle leaves 0 and not an old value.
    if (p->pulPriority != nullptr) *p->pulPriority = 0;
    pal::HandleUse use(s_iecProcesses, "sysprocessgetpriority", p->hProcess);
    p->SysProcessGetPriority = use ? SysProcessGetPriority(use.native(), p->pulPriority) : use.refusal();
}
void sysprocessgetosid(sysprocessgetosid_struct* p) {
    pal::HandleUse use(s_iecProcesses, "sysprocessgetosid", p->hProcess);
    // A refused handle gives 0, with the reason in pResult.
    p->SysProcessGetOSId = use.RefusedInto(p->pResult) ? 0 : SysProcessGetOSId(use.native(), p->pResult);
}

}  // extern "C"

namespace {

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysprocessexecutecommand, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessexecutecommand2, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocesscreate, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocesscreate2, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessresume, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessterminate, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessgetcurrenthandle, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessfreehandle, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessgetstate, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocesssetpriority, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessgetpriority, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_ROW(sysprocessgetosid, 0, SYSPROCESS_IEC_VERSION),
    RTS_EXPORT_END,
};

// These rows export the functions that take native handles directly; the id table applies only to
// the lowercase functions.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysProcessExecuteCommand, 0, 0),
    RTS_EXPORT_ROW(SysProcessExecuteCommand2, 0, 0),
    RTS_EXPORT_ROW(SysProcessCreate, 0, 0),
    RTS_EXPORT_ROW(SysProcessResume, 0, 0),
    RTS_EXPORT_ROW(SysProcessTerminate, 0, 0),
    RTS_EXPORT_ROW(SysProcessGetCurrentHandle, 0, 0),
    RTS_EXPORT_ROW(SysProcessFreeHandle, 0, 0),
    RTS_EXPORT_ROW(SysProcessGetState, 0, 0),
    RTS_EXPORT_ROW(SysProcessSetPriority, 0, 0),
    RTS_EXPORT_ROW(SysProcessGetPriority, 0, 0),
    RTS_EXPORT_ROW(SysProcessGetOSId, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysProcess; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_INIT:
            ApplyBasePriority();
            return ERR_OK;
        case CH_INIT2:
            // The result is passed on, so an entry that cannot be stored makes this hook fail
            // instead of leaving a shorter list unnoticed.
            return ReadCommandList();
        case CH_EXIT2:
            // Removes the entries and the permission for all commands, so later starts are
            // refused.
            DropCommandList();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

extern "C" RTS_RESULT SysProcess__Entry(ComponentEntryRecord* pRecord) {
    cmpframe::EntrySpec spec{CMPID_SysProcess, ExportFunctions, GetVersion};
    spec.hookFunction = HookFunction;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}
