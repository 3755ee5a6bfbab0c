// IpcPeer: the other process of an inter-process channel for the tests and benchmarks. It starts
// the project's own CmpIpc (with the pools, loggers, settings, shared memory, named events and
// tasks it needs) in the directory given as its argument, on the "VelmoraControl.cfg" there, and
// then carries out one command per line of its input (tests/support/IpcPeerProcess.h lists them),
// answering each with one line.
#include "CmpIpcInternal.h"
#include "CmpLogTestEntries.h"
#include "IpcComponents.h"
#include "PalFs.h"
#include "PalProgram.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The one channel this process works on: "open" sets it, "close" clears it, and the other channel
// commands use it as it stands.
RTS_HANDLE g_channel = RTS_INVALID_HANDLE;
// The count and the delay are atomic so that Served may run on another thread than the command
// loop.
std::atomic<RTS_UI32> g_calls{0};
std::atomic<RTS_UI32> g_delayMs{0};

void Answer(const std::string& line) {
    // std::endl flushes; without it an answer could sit in the buffer while the process at the
    // other end of the pipe waits for it.
    std::cout << line << std::endl;
}

// Turns a parameter into text, calling itself for the members of a structure: a structure with the
// one member Calls of value 3 becomes "{Calls=3}". A null handle and a type not handled here both
// give "none".
std::string Describe(IpcParam h) {
    if (h == RTS_INVALID_HANDLE) return "none";
    RTS_UI32 type = 0;
    IpcParamGetType(h, &type);
    switch (type) {
        case IPC_TYPE_UINT32: {
            RTS_UI32 value = 0;
            IpcParamGetValue(h, nullptr, &value);
            return std::to_string(value);
        }
        case IPC_TYPE_BYTE: {
            RTS_UI8 value = 0;
            IpcParamGetValue(h, nullptr, &value);
            return std::to_string(value);
        }
        case IPC_TYPE_STRING:
        case IPC_TYPE_BYTEARRAY: {
            RTS_UI32 length = 0;
            // The first call, without a buffer, asks for the length; the second reads into a
            // buffer one byte longer, and the resize drops the extra byte.
            IpcParamGetValue(h, &length, nullptr);
            std::string text(length + 1, '\0');
            RTS_UI32 size = length + 1;
            IpcParamGetValue(h, &size, text.data());
            text.resize(length);
            return text;
        }
        case IPC_TYPE_STRUCT: {
            std::string all = "{";
            RTS_UI32 count = 0;
            IpcParamGetMemberCount(h, &count);
            for (RTS_UI32 i = 0; i < count; ++i) {
                IpcParam m = RTS_INVALID_HANDLE;
                IpcParamGetMember(h, static_cast<RTS_I32>(i), &m);
                const char* name = "";
                IpcParamGetName(m, &name);
                if (i != 0) all += ",";
                all += std::string(name) + "=" + Describe(m);
            }
            return all + "}";
        }
        default:
            return "none";
    }
}

// "s:name=text", "b:name=text", "u:name=n"; null for anything else.
IpcParam Member(const std::string& spec) {
    if (spec.size() < 3 || spec[1] != ':') return RTS_INVALID_HANDLE;
    const size_t eq = spec.find('=');
    if (eq == std::string::npos) return RTS_INVALID_HANDLE;
    // In "s:name=text" the '=' is at 6, so the name is the 4 characters from position 2 and the
    // value starts at 7.
    const std::string name = spec.substr(2, eq - 2);
    const std::string value = spec.substr(eq + 1);
    IpcParam h = RTS_INVALID_HANDLE;
    if (IpcCreateParam(name.c_str(), &h) != ERR_OK) return RTS_INVALID_HANDLE;
    // Starts as an error, so an unknown type letter takes the same path as a failed set: the new
    // parameter is freed and null returned.
    RTS_RESULT result = ERR_PARAMETER;
    if (spec[0] == 's') {
        result = IpcParamSetValue(h, IPC_TYPE_STRING, static_cast<RTS_UI32>(value.size()), value.c_str());
    } else if (spec[0] == 'b') {
        // The byte array includes the text's terminating zero, "abc" being 4 bytes, whereas the
        // string above passes its length without it.
        result = IpcParamSetValue(h, IPC_TYPE_BYTEARRAY, static_cast<RTS_UI32>(value.size() + 1), value.c_str());
    } else if (spec[0] == 'u') {
        const RTS_UI32 number = static_cast<RTS_UI32>(std::stoul(value));
        result = IpcParamSetValue(h, IPC_TYPE_UINT32, 4, &number);
    }
    if (result != ERR_OK) {
        IpcFreeParam(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

// Handler behind every method registered with "serve". It answers with a structure whose member
// "Calls" is the running number of the call, counted over all those methods together. The number
// is taken before the delay, so calls that overlap still get different ones.
RTS_RESULT Served(IpcParam /*hArguments*/, IpcParam* phResult, void* /*pUserData*/) {
    const RTS_UI32 calls = ++g_calls;
    if (const RTS_UI32 delay = g_delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    IpcParam result = RTS_INVALID_HANDLE;
    IpcCreateParam("", &result);
    IpcParam count = RTS_INVALID_HANDLE;
    IpcCreateParam("Calls", &count);
    IpcParamSetValue(count, IPC_TYPE_UINT32, 4, &calls);
    IpcParamAddMember(result, count);
    *phResult = result;
    return ERR_OK;
}

// Carries out "call METHOD TIMEOUT [SPEC...]", where the specs are in Member's form and "-" stands
// for no arguments. It answers with the result code and the result as text.
void Call(std::istringstream& words) {
    std::string method;
    RTS_UI32 timeoutMs = 0;
    words >> method >> timeoutMs;
    IpcParam arguments = RTS_INVALID_HANDLE;
    std::string spec;
    bool none = false;
    while (words >> spec) {
        if (spec == "-") {
            none = true;
            continue;
        }
        // The root is created at the first spec, so a call without specs passes a null handle,
        // while one whose specs are all malformed passes a root without members.
        if (arguments == RTS_INVALID_HANDLE) IpcCreateParam("", &arguments);
        IpcParam member = Member(spec);
        if (member != RTS_INVALID_HANDLE) IpcParamAddMember(arguments, member);
    }
    // A "-" anywhere on the line wins over the specs and drops what they built.
    if (none && arguments != RTS_INVALID_HANDLE) {
        IpcFreeParam(arguments);
        arguments = RTS_INVALID_HANDLE;
    }
    IpcParam result = RTS_INVALID_HANDLE;
    const RTS_RESULT called = IpcCall(g_channel, method.c_str(), arguments, &result, timeoutMs);
    RTS_UI32 type = 0;
    if (result != RTS_INVALID_HANDLE) IpcParamGetType(result, &type);
    // The prefix tells a structure from a single value, as in "struct {Calls=1}" from a peer's
    // first served call. No result and a result of type NONE both read "none".
    const std::string tree = result == RTS_INVALID_HANDLE || type == IPC_TYPE_NONE
                                 ? "none"
                                 : (type == IPC_TYPE_STRUCT ? "struct " : "value ") + Describe(result);
    // Freed after Describe has copied everything into the text, since the handle is not used
    // again.
    if (result != RTS_INVALID_HANDLE) IpcFreeParam(result);
    Answer("call " + std::to_string(called) + " " + tree);
}

// Answers with the word at the start of the outgoing and of the incoming area, read straight from
// the channel's shared memory without making a call. A leading 2 instead of 0 means that the
// memory or the channel could not be had.
void Flags() {
    RTS_SIZE size = 0;
    RTS_UI8* base = ipc::testing::Memory(g_channel, &size);
    // pChannel comes from this object, which therefore stays in scope until both words are read.
    ipc::ChannelUse use(g_channel);
    ipc::Channel* pChannel = use.get();
    if (base == nullptr || pChannel == nullptr) {
        Answer("flags 2 0 0");
        return;
    }
    Answer("flags 0 " + std::to_string(ipc::LoadWord(base + pChannel->outgoing.offset)) + " " +
           std::to_string(ipc::LoadWord(base + pChannel->incoming.offset)));
}

// Times a row of calls without arguments or wanted result, one after the other. The answer is the
// total, not a mean: 20,000,000 ns for 1000 calls is 20,000 ns a call.
void Bench(std::istringstream& words) {
    std::string method;
    RTS_UI32 count = 0;
    words >> method >> count;
    RTS_RESULT result = ERR_OK;
    const auto start = std::chrono::steady_clock::now();
    // The first failure ends the loop, so the time then covers fewer calls than asked for; the
    // result code in the answer shows it.
    for (RTS_UI32 i = 0; i < count && result == ERR_OK; ++i) {
        result = IpcCall(g_channel, method.c_str(), RTS_INVALID_HANDLE, nullptr, 5000);
    }
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    Answer("bench " + std::to_string(result) + " " + std::to_string(ns));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: IpcPeer <directory with VelmoraControl.cfg>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Both directories are set before CMInit3, so that the components find them in place when they
    // start.
    pal::SetProgramDirectoryForTest(dir);
    pal::fs::SetDeviceRoot(dir);
    const std::string config = dir + "/VelmoraControl.cfg";
    if (CMInit3(config.c_str(), velmora::test::kIpcComponents, 0) != ERR_OK) {
        std::fprintf(stderr, "IpcPeer: the components do not start\n");
        return 1;
    }
    std::string line;
    // End of input ends the loop as "quit" does, so the peer also goes away when the process
    // driving it closes the pipe or dies.
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "open") {
            std::string channel;
            words >> channel;
            Answer("open " + std::to_string(IpcOpen(channel.c_str(), &g_channel)));
        } else if (command == "call") {
            Call(words);
        } else if (command == "serve") {
            std::string method;
            RTS_UI32 delay = 0;
            words >> method >> delay;
            // Stored before the handler is registered, so the first call already sees it. There is
            // one delay for all served methods, and leaving the word out sets it to 0.
            g_delayMs.store(delay);
            Answer("serve " + std::to_string(IpcRegisterHandler(g_channel, method.c_str(), &Served, nullptr)));
        } else if (command == "logged") {
            std::string text;
            // Takes the rest of the line, so the text searched for may contain spaces; std::ws
            // skips the gap after the command.
            std::getline(words >> std::ws, text);
            Answer("logged " + std::to_string(cmplog::testing::EntriesWith(text).size()));
        } else if (command == "flags") {
            Flags();
        } else if (command == "bench") {
            Bench(words);
        } else if (command == "close") {
            Answer("close " + std::to_string(IpcClose(g_channel)));
            // Cleared whatever IpcClose returned, so the cleanup after the loop does not close the
            // handle a second time.
            g_channel = RTS_INVALID_HANDLE;
        } else if (command == "echo") {
            // Touches neither channel nor components, so the round trip covers just the pipes and
            // this loop.
            Answer("echo 0");
        } else if (command == "quit") {
            // Leaves without an answer line; the end of the process is the reply.
            break;
        }
    }
    // The channel is closed while the components are still running, before CMExit shuts them down.
    if (g_channel != RTS_INVALID_HANDLE) IpcClose(g_channel);
    CMExit();
    return 0;
}
