// A component in a module for the share tests: it tells the bytes the runtime's heap holds for
// its callers, counted over every allocator arena, so that a test sees what a client made the
// runtime keep and whether it was given back (the resident size hides that behind the
// allocator's caches). It answers through two named pipes in the working directory, so that
// asking takes none of the runtime's own tables (channels, connections): a byte written into
// "share-heap.ask" is answered with a line "<bytes>\n" in "share-heap.answer".
//
// A 'g' instead is answered with the service groups the runtime's service registry holds, as one
// line of numbers: the share tests ask those groups, whichever component registered them. The
// registry has no list to read; a group is held where registering a handler for it is refused as
// a duplicate (a group that is free gets this module's handler for the moment of the question and
// is given back at once; the tests ask while no request runs).
#include "CMItf.h"
#include "CmpFrame.h"
#include "CmpSrvItf.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// The sanitizers' allocator, where the runtime is built with them: it replaces the C library's,
// whose figures are then zero.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

constexpr RTS_UI32 kCmpId = 0x7E09;
constexpr const char* kAsk = "share-heap.ask";
constexpr const char* kAnswer = "share-heap.answer";

cmpframe::CmLink s_cm;
using PFRegister = RTS_RESULT (*)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
PFRegister s_register = nullptr;
PFRegister s_unregister = nullptr;

RTS_RESULT NoService(RTS_UI32, ServiceHeader*, DataUnit, DataUnit) { return ERR_NOT_SUPPORTED; }

// The wire's group field has 16 bits (a longer header adds more, which no component uses).
std::string RegisteredGroups() {
    const PFRegister reg = s_register, unreg = s_unregister;
    if (reg == nullptr || unreg == nullptr) return "none\n";
    std::string line;
    for (RTS_UI32 group = 1; group <= 0xFFFF; ++group) {
        const RTS_RESULT result = reg(group, &NoService);
        if (result == ERR_DUPLICATE) {
            line += std::to_string(group) + " ";
        } else if (result == ERR_OK) {
            unreg(group, &NoService);
        } else {
            return "failed at " + std::to_string(group) + "\n";
        }
    }
    return line + "\n";
}
std::thread s_server;
std::atomic<bool> s_stop{false};

void Serve() {
    while (!s_stop) {
        // Blocks until the test opens the pipe to ask.
        const int ask = open(kAsk, O_RDONLY | O_CLOEXEC);
        if (ask < 0) return;
        char byte = 0;
        const ssize_t got = read(ask, &byte, 1);
        close(ask);
        if (got != 1 || s_stop) continue;
        std::string line;
        if (byte == 'g') {
            line = RegisteredGroups();
        } else {
            size_t bytes = 0;
            if (__sanitizer_get_current_allocated_bytes != nullptr) {
                bytes = __sanitizer_get_current_allocated_bytes();
            } else {
                const struct mallinfo2 info = mallinfo2();
                bytes = info.uordblks + info.hblkhd;
            }
            line = std::to_string(bytes) + "\n";
        }
        const int answer = open(kAnswer, O_WRONLY | O_CLOEXEC);
        if (answer < 0) continue;
        if (write(answer, line.data(), line.size()) < 0) {
            // The test went away; the next question gets the next answer.
        }
        close(answer);
    }
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT3 && !s_server.joinable()) {
        unlink(kAsk);
        unlink(kAnswer);
        if (mkfifo(kAsk, 0600) != 0 || mkfifo(kAnswer, 0600) != 0) {
            fprintf(stderr, "E2EShareProbe: no pipes\n");
            return ERR_OK;
        }
        s_server = std::thread(Serve);
    }
    if (hook == CH_EXIT3 && s_server.joinable()) {
        s_stop = true;
        // Wakes the server from its open; it sees the stop and ends.
        const int ask = open(kAsk, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (ask >= 0) close(ask);
        s_server.join();
    }
    return ERR_OK;
}

RTS_RESULT ImportFunctions() {
    s_cm.BindOptional("ServerRegisterServiceHandler", s_register);
    s_cm.BindOptional("ServerUnRegisterServiceHandler", s_unregister);
    return ERR_OK;
}
RTS_RESULT ExportFunctions() { return ERR_OK; }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
