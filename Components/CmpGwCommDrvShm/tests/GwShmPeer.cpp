// A gateway client in a process of its own, on the shared-memory driver: connects one slot and
// then carries what arrives on its standard input to the gateway, block by block, and every
// block of the gateway to its standard output. Its standard error tells the steps, one line
// each: "connected", "refused", "block <bytes>", "closed" (by the gateway), "disconnected".
// At the end of its input it disconnects and ends.
//   GwShmPeer <control segment name> <slot> [bad-length]
// With "bad-length" its first block claims 20000 bytes, more than a data segment holds.
#include "SysShmItf.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace {

constexpr RTS_UI32 kControlSize = 296, kSlots = 10, kDataSize = 10000;
constexpr RTS_UI32 kToGatewayFull = 0, kToGatewayLength = 4, kToGatewayReadOffset = 8, kToClientFull = 12,
                   kToClientLength = 16, kState = 24;
constexpr RTS_UI32 kConnectRequest = 2, kConnected = 3, kDisconnectRequest = 4, kClosed = 5;

RTS_UI8* s_slot = nullptr;

std::atomic_ref<RTS_UI32> Field(RTS_UI32 offset) {
    return std::atomic_ref<RTS_UI32>(*reinterpret_cast<RTS_UI32*>(s_slot + offset));
}
RTS_UI32 Get(RTS_UI32 offset) { return Field(offset).load(std::memory_order_acquire); }
void Set(RTS_UI32 offset, RTS_UI32 value) { Field(offset).store(value, std::memory_order_release); }

void Say(const char* text) { dprintf(2, "%s\n", text); }

RTS_UI8* CreateData(const std::string& name) {
    RTS_UI32 size = kDataSize;
    RTS_RESULT result = ERR_FAILED;
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    return h == RTS_INVALID_HANDLE ? nullptr : static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, nullptr));
}

constexpr RTS_UI32 kTimedOut = 0xFFFFFFFFu;

// Waits until the slot's state is one of the two; the state, kTimedOut on time-out.
RTS_UI32 WaitState(RTS_UI32 a, RTS_UI32 b) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const RTS_UI32 state = Get(kState);
        if (state == a || state == b) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return kTimedOut;
}

bool WriteAll(int fd, const RTS_UI8* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string control = argv[1];
    const RTS_UI32 slot = static_cast<RTS_UI32>(strtoul(argv[2], nullptr, 10));
    bool badLength = argc > 3 && strcmp(argv[3], "bad-length") == 0;
    if (slot >= kSlots) return 64;
    ComponentEntryRecord record{};
    SysShm__Entry(&record);
    record.HookFunction(CH_PREINIT, 0, 0);

    RTS_UI32 size = kControlSize;
    RTS_RESULT result = ERR_FAILED;
    SysShmHandle hControl = SysSharedMemoryOpen(control.c_str(), 0, &size, &result);
    auto* base = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(hControl, nullptr));
    if (base == nullptr) {
        Say("no gateway");
        return 2;
    }
    s_slot = base + 16 + 28 * slot;
    RTS_UI8* toGateway = CreateData(control + "_" + std::to_string(slot) + "_ToGateway");
    RTS_UI8* toClient = CreateData(control + "_" + std::to_string(slot) + "_ToGwClient");
    if (toGateway == nullptr || toClient == nullptr) return 2;

    Set(kState, kConnectRequest);
    if (WaitState(kConnected, kClosed) != kConnected) {
        Say("refused");
        return 3;
    }
    Say("connected");
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::deque<RTS_UI8> outbound;
    bool inputEnded = false;
    for (;;) {
        if (!inputEnded) {
            RTS_UI8 buffer[65536];
            const ssize_t n = ::read(0, buffer, sizeof(buffer));
            if (n > 0) outbound.insert(outbound.end(), buffer, buffer + n);
            if (n == 0) inputEnded = true;
        }
        if (!outbound.empty() && Get(kToGatewayFull) == 0) {
            const RTS_UI32 count = outbound.size() < kDataSize ? static_cast<RTS_UI32>(outbound.size()) : kDataSize;
            std::copy(outbound.begin(), outbound.begin() + count, toGateway);
            outbound.erase(outbound.begin(), outbound.begin() + count);
            Set(kToGatewayLength, badLength ? 2 * kDataSize : count);
            Set(kToGatewayReadOffset, 0);
            Set(kToGatewayFull, 1);
            badLength = false;
        }
        if (Get(kToClientFull) == 1) {
            // The gateway's fields are checked as well.
            const RTS_UI32 length = Get(kToClientLength);
            if (length > kDataSize) {
                Say("bad block");
                return 5;
            }
            if (!WriteAll(1, toClient, length)) return 6;
            dprintf(2, "block %u\n", static_cast<unsigned>(length));
            Set(kToClientFull, 0);
            continue;
        }
        if (Get(kState) == kClosed) {
            Say("closed");
            return 4;
        }
        if (inputEnded && outbound.empty() && Get(kToGatewayFull) == 0) break;
        pollfd p{0, POLLIN, 0};
        ::poll(&p, inputEnded ? 0 : 1, 1);
    }
    Set(kState, kDisconnectRequest);
    if (WaitState(0, kClosed) == kTimedOut) {
        Say("not disconnected");
        return 7;
    }
    Say("disconnected");
    return 0;
}
