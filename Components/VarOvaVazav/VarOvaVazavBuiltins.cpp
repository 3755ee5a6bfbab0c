// The shell's own command table and the commands that do not touch applications: the command
// listings, reflect, getprgprop, the processor load, the runtime version and the channels.
#include "VarOvaVazavInternal.h"

#include "CMUtlItf.h"
#include "CmpSrvItf.h"
#include "SysTimeItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace plcshell {
namespace {

// The runtime's version as "rtsinfo" prints it.
constexpr RTS_UI32 kRuntimeVersion = RTS_CMP_VERSION_TARGET;

void CmdHelp(EventParameter* pEventParam);
void CmdGetcmdlist(EventParameter* pEventParam);
void CmdReflect(EventParameter* pEventParam);
void CmdGetprgprop(EventParameter* pEventParam);
void CmdPlcload(EventParameter* pEventParam);
void CmdRtsinfo(EventParameter* pEventParam);
void CmdChannelinfo(EventParameter* pEventParam);

// The help texts go out in registration order while ForEachCommand holds the pool's lock, so no
// other thread can remove an entry while it is being read.
void CmdHelp(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "?");
    if (param == nullptr) return;
    ForEachCommand([param](const PlcShellCommandEntry& entry) {
        Put(param, entry.Help);
        Put(param, "\r\n");
    });
}

// Writes the bare command words with a line break before each one but the first, so nothing
// follows the last: commands a and b give "a\r\nb". The flag is captured by reference because it
// has to survive from one entry to the next.
void CmdGetcmdlist(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "getcmdlist");
    if (param == nullptr) return;
    bool first = true;
    ForEachCommand([param, &first](const PlcShellCommandEntry& entry) {
        if (!first) Put(param, "\r\n");
        first = false;
        Put(param, entry.Name);
    });
}

void CmdReflect(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "reflect");
    if (param == nullptr) return;
    Put(param, "reflect ");
    // Put and not Print: the arguments are the client's text, so a "%" in them must not be taken
    // as a format, and Print would cut them at 255 characters.
    Put(param, param->pszArguments);
}

void CmdGetprgprop(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "getprgprop");
    if (param != nullptr) Put(param, "Not implemented\r\n");
}

void CmdPlcload(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "plcload");
    if (param == nullptr) return;
    const Imports& i = Imp();
    // Without a scheduler no PLC task runs: no load and no core measured.
    RTS_RESULT result = ERR_OK;
    const RTS_UI32 load = i.schedGetLoad != nullptr ? i.schedGetLoad(&result) : 0;
    // Room for 256 cores; the loop condition stops at this bound however many the scheduler could
    // report.
    RTS_UI32 loads[256];
    RTS_UI32 cores = 0;
    while (i.schedGetLoadOnCore != nullptr && cores < sizeof(loads) / sizeof(loads[0])) {
        // Preset to a failure, so that a call that leaves result untouched also ends the loop. The
        // first core that fails ends the count, which means cores are expected to be numbered from
        // 0 without gaps.
        result = ERR_FAILED;
        const RTS_UI32 coreLoad = i.schedGetLoadOnCore(static_cast<RTS_I32>(cores), &result);
        if (result != ERR_OK) break;
        loads[cores++] = coreLoad;
    }
    Print(param, "PLC load average:\t%3u%%\r\n\r\nCoreID:\t\t", load);
    // Three passes over the cores build the table row by row: the numbers, a rule that grows by
    // seven dashes per core, and the loads. With no core measured the headings still appear,
    // without columns.
    for (RTS_UI32 c = 0; c < cores; ++c) Print(param, "  %ld\t", static_cast<long>(c));
    Put(param, "\r\n--------------------");
    for (RTS_UI32 c = 0; c < cores; ++c) Put(param, "-------");
    Put(param, "\r\nPLC Core load:\t");
    for (RTS_UI32 c = 0; c < cores; ++c) Print(param, "%3u%%\t", loads[c]);
    Put(param, "\r\n");
}

void CmdRtsinfo(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "rtsinfo");
    if (param == nullptr) return;
    // One byte per part, the highest first: 0x03050500 would print as 3.5.5.0.
    Print(param, "RTS Version: %u.%u.%u.%u\r\n", (kRuntimeVersion >> 24) & 0xFF, (kRuntimeVersion >> 16) & 0xFF,
          (kRuntimeVersion >> 8) & 0xFF, kRuntimeVersion & 0xFF);
}

// The texts are padded to nine characters so that what follows them lines up from channel to
// channel; a new state needs the same width.
const char* ChannelStateText(RTS_UI32 state) {
    switch (state) {
        case 0: return "FREE     ";
        case 1: return "OPEN     ";
        case 2: return "CLOSING  ";
        default: return "UNKNOWN  ";
    }
}

// Multiplies the counter by two to the power of scale: 3 with scale 10 gives 3072. A shift by 32
// or more is undefined for a 32-bit value, hence the 0, and the cast comes first so that the shift
// works on an unsigned number.
RTS_UI32 Scaled(RTS_I32 counter, RTS_UI8 scale) {
    return scale >= 32 ? 0 : static_cast<RTS_UI32>(counter) << scale;
}

void PrintChannelStatus(const PlcShellCommandParam* param, RTS_UI32 channelId) {
    RTS_UI16 status = 0;
    RTS_UI8 scale = 0;
    RTS_I32 first = 0;
    RTS_I32 second = 0;
    // When the server has no status for the channel, nothing is written and the caller goes on
    // with the rest of the line.
    if (ServerGetStatus(channelId, &status, &scale, &first, &second) != ERR_OK) return;
    switch (status) {
        case 1: Put(param, "IDLE"); break;
        // Both counters share one scale: 3 and 10 with scale 4 print as (48/160).
        case 16: Print(param, "SENDING (%u/%u)", Scaled(first, scale), Scaled(second, scale)); break;
        case 17: Print(param, "RECEIVING (%u/%u)", Scaled(first, scale), Scaled(second, scale)); break;
        case 4096: Put(param, "PROCESSING"); break;
        default: Put(param, "UNKNOWN"); break;
    }
}

void CmdChannelinfo(EventParameter* pEventParam) {
    PlcShellCommandParam* param = RequestFor(pEventParam, "channelinfo");
    if (param == nullptr) return;
    RTS_UI16 channels = 0;
    ServerGetMaxChannels(&channels);
    Put(param, "CmpChannelServer channel information:\r\n");
    Print(param, "Maximum %d channels (at timestamp %u)\r\n", static_cast<int>(channels), SysTimeGetMs());
    for (RTS_UI32 index = 0; index < channels; ++index) {
        // Cleared for each channel, so that fields the server leaves alone read as 0 and not as
        // the previous channel's values.
        ChannelInfo info{};
        RTS_UI32 state = 0;
        // Goes in as the room available; the value that comes back decides below whether the whole
        // record was filled.
        RTS_UI32 size = sizeof(info);
        // The first index that fails ends the report, not just its own line.
        if (ServerGetChannelInfoByIndex(index, &state, &info, &size) != ERR_OK) {
            Put(param, "No more information available\r\n");
            return;
        }
        // The encryption mark, the peer address and the counters are printed only from a
        // completely filled record; otherwise the line stops after state and status.
        const bool full = size == sizeof(ChannelInfo);
        Print(param, full && info.bEncrypted != 0 ? "SecChannel %d: " : "   Channel %d: ", static_cast<int>(index));
        Put(param, ChannelStateText(state));
        if (state != 0) PrintChannelStatus(param, info.ChannelId);
        if (full) {
            Put(param, "  AddrPeer ");
            // The address length counts two-byte words. It is capped at MAX_NODEADDR_LEN so that
            // the loop stays inside AddrPeer whatever length is reported.
            const RTS_UI32 words = info.byAddrLen < MAX_NODEADDR_LEN ? info.byAddrLen : MAX_NODEADDR_LEN;
            const auto* bytes = reinterpret_cast<const RTS_UI8*>(info.AddrPeer);
            for (RTS_UI32 w = 0; w < words; ++w) {
                // Bytes are printed in memory order, two per group: 00 1A C0 05 becomes
                // "001A.C005".
                Print(param, w == 0 ? "%02X%02X" : ".%02X%02X", bytes[2 * w], bytes[2 * w + 1]);
            }
            Print(param, ", ChannelId %u, ComBufferSize %u, LastRxTime %u, LastTxTime %u", info.ChannelId,
                  info.ComBufferSize, info.LastRxTime, info.LastTxTime);
        }
        Put(param, "\r\n");
    }
}

}  // namespace

// The row order is the order of registration and so of the "?" and getcmdlist listings. The last
// column is PLCSHELL_KIND_NATIVE, which lets PlcShellRegister bind the handler. kBuiltinCount must
// follow the rows: too many do not compile, and missing ones become zeroed rows that
// PlcShellRegister refuses for their null handler.
const PlcShellCommandEntry kBuiltins[kBuiltinCount] = {
    {"?", "?\r\n\tPrints list of available commands.", CmdHelp, 0},
    {"getcmdlist", "getcmdlist\r\n\tUsed internally to display all available commands.", CmdGetcmdlist, 0},
    {"mem", "mem <address> [<size>]\r\n\tPrint Hexdump of spezified memory region.", CmdMem, 0},
    {"reflect", "reflect\r\n\tJust Reply the command which was entered (for testing the connection).", CmdReflect, 0},
    {"applist", "applist\r\n\tPrint List of currently loaded applications.", CmdApplist, 0},
    {"pid", "pid [<app name>|<app index>]\r\n\tDump Guids of one specific or all loaded applications.", CmdPid, 0},
    {"pinf", "pinf [<app name>|<app index>]\r\n\tDump Project informations of one specific or all loaded applications.",
     CmdPinf, 0},
    {"startprg", "startprg [<app name>|<app index>]\r\n\tStart one specific or all loaded applications.", CmdStartprg, 0},
    {"stopprg", "stopprg [<app name>|<app index>]\r\n\tStop one specific or all loaded applications.", CmdStopprg, 0},
    {"resetprg", "resetprg [<app name>|<app index>]\r\n\tReset one specific or all loaded applications.", CmdResetprg, 0},
    {"resetprgcold",
     "resetprgcold [<app name>|<app index>]\r\n\tPerform a cold reset one specific or all loaded applications.",
     CmdResetprgcold, 0},
    {"reload", "reload [<app name>|<app index>]\r\n\tReload one specific or all loaded applications from their bootprojects.",
     CmdReload, 0},
    {"getprgprop", "getprgprop\r\n\t[not implemented, yet]", CmdGetprgprop, 0},
    {"getprgstat", "getprgstat [<app name>|<app index>]\r\n\tGet the status of one specific or all loaded applications.",
     CmdGetprgstat, 0},
    {"plcload", "plcload\r\n\tGet the Processor load of the PLC tasks.", CmdPlcload, 0},
    {"rtsinfo", "rtsinfo\r\n\tPrint Runtime System Informations, like Processor and Runtime Version.", CmdRtsinfo, 0},
    {"channelinfo", "channelinfo\r\n\tReturn communication channel information.", CmdChannelinfo, 0},
};

// Needs the command pool and the handler event in place, since PlcShellRegister answers
// ERR_NOT_INITIALIZED without either.
void RegisterBuiltins() {
    for (const PlcShellCommandEntry& entry : kBuiltins) {
        PlcShellRegister(entry.Name, entry.Help, entry.pfHandler, entry.Kind);
    }
}

// Removal goes by handler, not by name, and has to come before DeleteCommandPool, which would
// report the remaining entries as leaks.
void UnregisterBuiltins() {
    for (const PlcShellCommandEntry& entry : kBuiltins) PlcShellUnregister(entry.pfHandler);
}

// The gate at the top of the handlers here. They all hang on one event and are called for commands
// that are not theirs, so a null return is the normal case and means: write nothing.
PlcShellCommandParam* RequestFor(EventParameter* pEventParam, const char* name) {
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return nullptr;
    auto* param = static_cast<PlcShellCommandParam*>(pEventParam->pParameter);
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, name) != 0) return nullptr;
    // Replaced in the shared record itself, so handlers can read the arguments without a null
    // check. The text is a literal and must not be written to.
    if (param->pszArguments == nullptr) param->pszArguments = const_cast<char*>("");
    return param;
}

void Put(const PlcShellCommandParam* param, const char* text) { PlcShellAppend(text, param->ulPage); }

// Formats into a fixed buffer: vsnprintf cuts the result at 255 characters and terminates it. Text
// of unknown length belongs in Put.
void Print(const PlcShellCommandParam* param, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    PlcShellAppend(line, param->ulPage);
}

// Reads one number from text, which must not be null. For "16#1F" the digits 1 and 6 give 16, "#"
// turns that into the base, and 1 and F then give 31. Without any digit the result is 0 and *pEnd
// equals text, which is how a caller can tell "no number" from a real 0. Values beyond 64 bits
// wrap around.
RTS_UI64 ParseNumber(const char* text, const char** pEnd) {
    RTS_UI64 value = 0;
    RTS_UI64 base = 10;
    bool baseGiven = false;
    const char* p = text;
    for (;; ++p) {
        const char c = *p;
        // Any base may be given; only the characters below are digits, never the terminator.
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // A digit must be below the base, so "2#102" ends at the last 2 with the value 2. Letters
        // count only for base 16.
        if (digit >= 0 && static_cast<RTS_UI64>(digit) < base) {
            value = value * base + digit;
            continue;
        }
        // Accepted once and only behind at least one digit; a leading or second "#" ends the
        // number.
        if (c == '#' && !baseGiven && p != text) {
            base = value;
            value = 0;
            baseGiven = true;
            continue;
        }
        break;
    }
    if (pEnd != nullptr) *pEnd = p;
    return value;
}

}  // namespace plcshell
