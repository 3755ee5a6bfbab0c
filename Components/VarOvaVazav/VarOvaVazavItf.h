// The PLC shell: text commands that a programming system sends through service group 17 and
// whose output it reads page by page. The shell only dispatches: every command is a row of a
// registry, and its handler is a callback of the shell's command-handler event, so that any
// component (and application code) adds commands with PlcShellRegister. The shell's own
// commands list the commands, dump application memory, run the applications and report the
// runtime's state.
//
// Output: a command line produces one stream of characters; a request asks for one page of it.
// Handlers write with PlcShellAppend and may jump ahead with PlcShellSkip or fix the end with
// PlcShellSetEof. The output state belongs to the request being served on the calling thread,
// so two requests on two channels never share it; the whole output of a command line is kept
// per channel (up to PLCSHELL_MAX_KEPT_OUTPUT) and later pages of the same command line are
// answered from it without running the command again.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpStd.h"

struct ServiceHeader;

inline constexpr RTS_UI32 CMPID_VarOvaVazav = 296;
inline constexpr RTS_UI32 CMP_VERSION_VarOvaVazav = 0x03050500;
inline constexpr const char* VAROVAVAZAV_NAME = "VarOvaVazav";
inline constexpr RTS_UI32 VAROVAVAZAV_IEC_VERSION = 0x03050500;

// --- commands -----------------------------------------------------------------------------------
inline constexpr RTS_SIZE PLCSHELL_NAME_SIZE = 32;   // command word with its terminator
inline constexpr RTS_SIZE PLCSHELL_HELP_SIZE = 128;  // help text with its terminator

// Kinds of a command's handler.
inline constexpr RTS_UI32 PLCSHELL_KIND_NATIVE = 0;  // registration binds the handler to the event
inline constexpr RTS_UI32 PLCSHELL_KIND_IEC = 1;     // the IEC registration binds it itself

// One command: the rows of the components' static command tables, and the shell's copy of each
// registered command. Holds a pointer: its size follows the host (168 bytes with 4-byte pointers).
struct PlcShellCommandEntry {
    char Name[PLCSHELL_NAME_SIZE];
    char Help[PLCSHELL_HELP_SIZE];  // command word and arguments, "\r\n\t", a description
    PFEVENTCALLBACKFUNCTION pfHandler;
    RTS_UI32 Kind;
};
static_assert(offsetof(PlcShellCommandEntry, Help) == 32 && offsetof(PlcShellCommandEntry, pfHandler) == 160);

// What every handler receives as the parameter of PLCSHELL_EVT_COMMAND_HANDLER. A handler acts
// only when pszCommand equals its own command word (exact, case-sensitive).
struct PlcShellCommandParam {
    char* pszCommand;    // the command word of the request
    char* pszArguments;  // the rest of the command line (never null)
    RTS_UI32 ulPage;     // the page the client asks for
    RTS_UI32 ulPageSize; // characters per page
};

// --- events (provider CMPID_VarOvaVazav; parameter id 1, version 1) ----------------------------
inline constexpr RTS_UI32 PLCSHELL_EVT_COMMAND_HANDLER = 0x10001;  // parameter PlcShellCommandParam
inline constexpr RTS_UI32 PLCSHELL_EVT_COMMAND = 0x10002;          // parameter PlcShellCommandEvent
inline constexpr RTS_UI16 PLCSHELL_EVTPARAMID = 1;
inline constexpr RTS_UI16 PLCSHELL_EVTVERSION = 1;
// Posted once for every registered command at CH_INIT_TASKS: a callback that sets bRemove takes
// the command out of the shell.
struct PlcShellCommandEvent {
    PlcShellCommandEntry* pEntry;
    RTS_UI32 bRemove;
};

// --- online service (SRVGROUP_PLCSHELL) -----------------------------------------------------------
inline constexpr RTS_UI16 PLCSHELL_SVC_COMMAND = 1;
// Request tags (top level, any order).
inline constexpr RTS_UI32 PLCSHELL_TAG_COMMAND = 0x10;    // command word, NUL-terminated
inline constexpr RTS_UI32 PLCSHELL_TAG_RESET_PARAM = 0x11;  // u32, kept for later requests
inline constexpr RTS_UI32 PLCSHELL_TAG_ARGUMENTS = 0x12;  // arguments, NUL-terminated
inline constexpr RTS_UI32 PLCSHELL_TAG_PAGE = 0x13;       // u32 page number
// Reply: one parent tag (further pages follow / last page) holding the page's text.
inline constexpr RTS_UI32 PLCSHELL_TAG_MORE = 0x81;
inline constexpr RTS_UI32 PLCSHELL_TAG_LAST = 0x82;
inline constexpr RTS_UI32 PLCSHELL_TAG_TEXT = 0x20;       // text with its NUL, content offset 2

// Reply bytes kept free for the tags around a page's text.
inline constexpr RTS_UI32 PLCSHELL_REPLY_RESERVE = 32;
// The largest page: a larger reply space is served in pages of this size.
inline constexpr RTS_UI32 PLCSHELL_PAGE_BUFFER_SIZE = 100000;
// The output of a command line kept per channel for its later pages.
inline constexpr RTS_UI32 PLCSHELL_MAX_KEPT_OUTPUT = 1024 * 1024;

// The access object of the shell and the right a session needs on it.
inline constexpr const char* PLCSHELL_ACCESS_OBJECT = "Device.PlcShell";
inline constexpr RTS_UI32 PLCSHELL_RIGHT_MODIFY = 0x2;

// Texts of the shell itself.
inline constexpr const char* PLCSHELL_TEXT_NO_ACCESS = "\r\n<no access rights>\r\n";
inline constexpr const char* PLCSHELL_TEXT_EXCEPTION = "\r\n<an exception occurred>\r\n";

// --- native functions -------------------------------------------------------------------------------
// ERR_NOT_INITIALIZED without the command pool, ERR_PARAMETER for a null name or handler,
// ERR_NO_MEMORY when no block can be had. Name and help are cut to 31 and 127 characters.
RTS_RESULT PlcShellRegister(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                            RTS_UI32 ulKind);
// Removes every command of the handler (a native one also leaves the event).
RTS_RESULT PlcShellUnregister(PFEVENTCALLBACKFUNCTION pfHandler);
// Add to the output of the request served on the calling thread; ERR_FAILED outside a request.
RTS_RESULT PlcShellAppend(const char* pszText, RTS_UI32 ulPage);
RTS_RESULT PlcShellSkip(RTS_UI32 ulPages);
// 1 when pages follow the given one, 0 for the last page.
RTS_UI32 PlcShellEof(RTS_UI32 ulPage);
// Fixes the end once: ulEnd, or the current position for 0.
RTS_RESULT PlcShellSetEof(RTS_UI32 ulEnd);

// The service handler of group 17.
RTS_RESULT PlcShellServiceHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request,
                                  DataUnit reply);

// --- IEC functions (host ABI, the result in the last field) -----------------------------------------
// An IEC handler is the address of the cell that holds the IEC function's code address; the
// function receives EventIecFunctionParams.
struct plcshellregister_struct {
    char* pszName;
    char* pszHelp;
    void* pfHandler;
    RTS_RESULT PlcShellRegister;
};
struct plcshellunregister_struct {
    void* pfHandler;
    RTS_RESULT PlcShellUnregister;
};
struct plcshellappend_struct {
    char* pszText;
    RTS_UI32 ulPage;
    RTS_RESULT PlcShellAppend;
};
struct plcshellskip_struct {
    RTS_UI32 ulPages;
    RTS_RESULT PlcShellSkip;
};
struct plcshellseteof_struct {
    RTS_RESULT PlcShellSetEof;
};

extern "C" {
void plcshellregister(plcshellregister_struct* p);
void plcshellunregister(plcshellunregister_struct* p);
void plcshellappend(plcshellappend_struct* p);
void plcshellskip(plcshellskip_struct* p);
void plcshellseteof(plcshellseteof_struct* p);

RTS_RESULT VarOvaVazav__Entry(ComponentEntryRecord* pRecord);
}
