// What the parts of the PLC shell share: the functions bound by name, the component state, the
// output of a request and the command line kept per channel, the registry and the built-ins.
#pragma once

#include "CmpBinTagUtilItf.h"
#include "ShellApp.h"
#include "VarOvaVazavItf.h"

#include <atomic>
#include <string>

namespace plcshell {

// --- functions bound by name (optional: absent until their component exists) ------------------
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
// Here only for its log line: the shell answers a refusal in its own words, with no writer.
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT result,
                                                    const char* pszObject, RTS_UI32 ulRights, RTS_UI32 ulSessionId);
typedef RTS_HANDLE (*PFUserMgrObjectByPath)(const char* pszObject, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrObjectRemove)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PFUserMgrObjectSetUsedRights)(RTS_HANDLE hObject, RTS_UI32 ulRights);
typedef RTS_UI32 (*PFSchedGetProcessorLoad)(RTS_RESULT* pResult);
typedef RTS_UI32 (*PFSchedGetProcessorLoadOnCore)(RTS_I32 iCore, RTS_RESULT* pResult);

struct Imports {
    shellapp::AppFunctions app;
    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFUserMgrObjectByPath userObjectAdd = nullptr;
    PFUserMgrObjectByPath userObjectOpen = nullptr;
    PFUserMgrObjectRemove userObjectRemove = nullptr;
    PFUserMgrObjectSetUsedRights userObjectSetUsedRights = nullptr;
    PFSchedGetProcessorLoad schedGetLoad = nullptr;
    PFSchedGetProcessorLoadOnCore schedGetLoadOnCore = nullptr;
};
// Written at the import step, before any request or hook runs; read-only afterwards.
Imports& Imp();

// --- component state -----------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hCommandPool{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hHandlerEvent{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hCommandEvent{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hChannelClosed{RTS_INVALID_HANDLE};  // opened: the channel server's
    std::atomic<bool> serviceRegistered{false};
    // The reset parameter of the last request that carried one (request tag 0x11).
    std::atomic<RTS_UI32> resetParameter{0};
};
State& S();

// --- the output of one request (VarOvaVazavOutput.cpp) --------------------------------------------
// Positions count the characters of the command line's output stream. Only the requested page
// lands in the page buffer; the whole stream is kept as well while it stays contiguous from
// position 0 and within PLCSHELL_MAX_KEPT_OUTPUT, so that later pages can be answered from it.
class Output {
public:
    Output(RTS_UI32 page, RTS_UI32 pageSize);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    RTS_UI32 page() const { return page_; }
    RTS_UI32 pageSize() const { return pageSize_; }
    RTS_UI32 position() const { return pos_; }

    void Append(const char* pszText, RTS_UI32 ulPage);
    void Skip(RTS_UI32 ulPages);
    void SetEof(RTS_UI32 ulEnd);
    RTS_UI32 Eof(RTS_UI32 ulPage) const;
    // No further character can be kept: past the requested page, and the stream is no longer
    // kept (or is full). Long producers stop there.
    bool Saturated() const;

    // The requested page's text (up to its first NUL).
    std::string PageText() const;
    // True when the whole output is kept: every position up to the end was written.
    bool Complete() const;
    // Hands the kept stream over (empty unless Complete()).
    std::string TakeStream();
    RTS_UI32 end() const { return eof_; }

private:
    RTS_UI32 page_;
    RTS_UI32 pageSize_;
    RTS_UI32 pos_ = 0;
    RTS_UI32 eof_ = 0;
    std::string pageBuffer_;  // pageSize_ + 1 bytes, the last always NUL
    std::string stream_;      // positions 0..stream_.size()-1 as written
    bool keeping_ = true;
};

// The output of the request served on this thread, null outside a request. Set for the time
// the command handlers run.
Output* CurrentOutput();
class OutputScope {
public:
    explicit OutputScope(Output* output);
    ~OutputScope();
    OutputScope(const OutputScope&) = delete;
    OutputScope& operator=(const OutputScope&) = delete;

private:
    Output* previous_;
};

// The page of a kept stream, computed as the page buffer would hold it.
std::string PageOfStream(const std::string& stream, RTS_UI32 page, RTS_UI32 pageSize);
// PlcShellEof over a finished output: 1 when pages follow the page.
RTS_UI32 EofOf(RTS_UI32 position, RTS_UI32 end, RTS_UI32 page, RTS_UI32 pageSize);

// --- the command line kept per channel (VarOvaVazavOutput.cpp) -------------------------------------
struct KeptOutput {
    std::string command;
    std::string arguments;
    RTS_UI32 resetParameter = 0;
    std::string stream;
    RTS_UI32 position = 0;
    RTS_UI32 end = 0;
};
// Keeps the output for the channel (replacing what it had), or forgets it when not complete.
void KeepOutput(RTS_UI32 ulChannelId, KeptOutput kept);
void ForgetOutput(RTS_UI32 ulChannelId);
// The channel's kept output when it is of this command line: its page text and the Eof answer.
bool PageFromKept(RTS_UI32 ulChannelId, const std::string& command, const std::string& arguments,
                  RTS_UI32 resetParameter, RTS_UI32 page, RTS_UI32 pageSize, std::string* pText, RTS_UI32* pMore);
void ForgetAllOutputs();
void ChannelClosedCallback(EventParameter* pEventParam);

// --- requests (VarOvaVazavService.cpp) --------------------------------------------------------------
// A shell request as read from its tags. Command word and arguments are read only up to the end
// of their tag.
struct Request {
    std::string command;
    std::string arguments;
    bool hasResetParameter = false;
    RTS_UI32 resetParameter = 0;
    RTS_UI32 page = 0;
};
// Reads the request tags: ERR_OK, or the reader's failure.
RTS_RESULT ParseRequest(RTS_UI8* pData, RTS_UI32 ulSize, Request* pRequest);

// Runs a command line through every handler into the output, inside an exception guard; the
// end is fixed afterwards.
void RunCommandLine(const Request& request, Output* pOutput);

// --- the registry (VarOvaVazavCommands.cpp) ---------------------------------------------------------
RTS_RESULT CreateCommandPool();
void DeleteCommandPool();
// Calls fn(entry) for every registered command in registration order under the pool's lock.
template <typename Fn>
void ForEachCommand(Fn&& fn);
void LockCommands();
void UnlockCommands();
PlcShellCommandEntry* FirstCommand();
PlcShellCommandEntry* NextCommand(PlcShellCommandEntry* pEntry);
// The command filter of CH_INIT_TASKS.
void FilterCommands();

template <typename Fn>
void ForEachCommand(Fn&& fn) {
    LockCommands();
    for (PlcShellCommandEntry* e = FirstCommand(); e != nullptr; e = NextCommand(e)) fn(*e);
    UnlockCommands();
}

// --- built-in commands (VarOvaVazavBuiltins.cpp, VarOvaVazavAppCommands.cpp) ----------------------
inline constexpr RTS_UI32 kBuiltinCount = 17;
extern const PlcShellCommandEntry kBuiltins[kBuiltinCount];
void RegisterBuiltins();
void UnregisterBuiltins();

// The request's record when the event carries the command `name`, else null.
PlcShellCommandParam* RequestFor(EventParameter* pEventParam, const char* name);
// printf into the output of the request.
void Print(const PlcShellCommandParam* param, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Put(const PlcShellCommandParam* param, const char* text);

// Number syntax of the arguments: decimal digits, "<base>#<digits>" (16#1F is 31). *pEnd is
// set behind the number; the characters that end it are the caller's business.
RTS_UI64 ParseNumber(const char* text, const char** pEnd);

// The application handlers (VarOvaVazavAppCommands.cpp).
void CmdApplist(EventParameter* pEventParam);
void CmdPid(EventParameter* pEventParam);
void CmdPinf(EventParameter* pEventParam);
void CmdStartprg(EventParameter* pEventParam);
void CmdStopprg(EventParameter* pEventParam);
void CmdResetprg(EventParameter* pEventParam);
void CmdResetprgcold(EventParameter* pEventParam);
void CmdReload(EventParameter* pEventParam);
void CmdGetprgstat(EventParameter* pEventParam);
void CmdMem(EventParameter* pEventParam);

}  // namespace plcshell
