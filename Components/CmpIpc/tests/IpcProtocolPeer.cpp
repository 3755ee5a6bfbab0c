/*
 * Plays the remote side of an IPC channel in a test, straight on the shared memory. The
 * constructor maps the memory and opens the events, after which two independent paths run:
 * ServeLoop answers in mailbox B on its own thread, and Call writes requests into mailbox A on the
 * caller's thread. Both paths write the data area first and signal afterwards, so the other side
 * never sees a flag or event ahead of its data. ok() must be true before Serve, Call or the flag
 * readers are used, since they compute addresses from the mapping.
 */
#include "IpcProtocolPeer.h"

#include "IpcTestSupport.h"
#include "PalObjectScope.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ipctest {

namespace {

constexpr RTS_UI32 kCall = 0x01, kReply = 0x02, kCallerEvents = 0x04, kEventMode = 0x08, kAgreed = 0x10,
                   kOverdue = 0x20;
// Events of the side that did not initialise: it serves mailbox B with events 1 (call) and 2
// (reply), and calls into mailbox A with events 3 (call) and 4 (reply).
constexpr int kServedCall = 0, kServedReply = 1, kCalledCall = 2, kCalledReply = 3;
constexpr RTS_UI32 kPollingMs = 2;

// Acquire here pairs with the release half of Or and And: whoever sees a flag bit also sees the
// data written before it was set.
RTS_UI32 Load(const RTS_UI8* p) { return __atomic_load_n(reinterpret_cast<const RTS_UI32*>(p), __ATOMIC_ACQUIRE); }
void Or(RTS_UI8* p, RTS_UI32 bits) { __atomic_fetch_or(reinterpret_cast<RTS_UI32*>(p), bits, __ATOMIC_ACQ_REL); }
void And(RTS_UI8* p, RTS_UI32 bits) { __atomic_fetch_and(reinterpret_cast<RTS_UI32*>(p), bits, __ATOMIC_ACQ_REL); }
void Sleep(RTS_UI32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

ProtocolPeer::ProtocolPeer(const std::string& channel, bool events) : events_(events) {
    const std::string full = BaseName() + channel;
    const std::string object = "/velmora-shm." + pal::SharedObjectScope() + full;
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            base_ = static_cast<RTS_UI8*>(p);
            size_ = static_cast<size_t>(st.st_size);
        }
    }
    // The mapping stays valid after the descriptor is closed, so only base_ and size_ need to be
    // kept.
    close(fd);
    if (!events_) return;
    for (int n = 0; n < 4; ++n) {
        // Index 0 gives the suffix _EVT1 and index 3 gives _EVT4, so the constants for events4_
        // are one below the event numbers.
        const std::string name = full + "_EVT" + std::to_string(n + 1);
        events4_[n] = SysEventCreate(name.c_str(), nullptr);
    }
}

ProtocolPeer::~ProtocolPeer() {
    // The thread must have ended before its events are deleted and the memory is unmapped, as
    // ServeLoop uses both. Its waits are short, so the join takes at most about one wait plus a
    // running delay.
    stop_.store(true);
    if (server_.joinable()) server_.join();
    for (SysEventHandle h : events4_) {
        if (h != RTS_INVALID_HANDLE) SysEventDelete(h);
    }
    if (base_ != nullptr) munmap(base_, size_);
}

RTS_UI8* ProtocolPeer::Mailbox(RTS_UI32 offsetField) const { return base_ + Load(base_ + offsetField); }
RTS_UI32 ProtocolPeer::ServedFlags() const { return Load(Mailbox(IPC_HDR_OFFSET_B)); }
RTS_UI32 ProtocolPeer::CalledFlags() const { return Load(Mailbox(IPC_HDR_OFFSET_A)); }

void ProtocolPeer::Serve() { server_ = std::thread([this] { ServeLoop(); }); }

void ProtocolPeer::ServeLoop() {
    RTS_UI8* mb = Mailbox(IPC_HDR_OFFSET_B);
    bool eventServing = false;
    while (!stop_.load()) {
        // A call is pending: in event mode when the call event comes, otherwise by flag 0x01. (The
        // wait is bounded only so that the thread can end.)
        if (eventServing) {
            if (SysEventWait(events4_[kServedCall], 20) != ERR_OK) continue;
        } else if ((Load(mb) & kCall) == 0) {
            Sleep(kPollingMs);
            continue;
        }
        const RTS_UI32 flags = Load(mb);
        // The first call settles the mode for good. With a caller that offers events, flags 0x05
        // become 0x1D here, then 0x1C when the call bit goes and 0x1E with the reply bit.
        const bool first = (flags & kAgreed) == 0;
        if (first) {
            RTS_UI32 agreed = kAgreed;
            if ((flags & kCallerEvents) != 0 && events_) {
                agreed |= kEventMode;
                eventServing = true;
            }
            Or(mb, agreed);
        }
        const RTS_UI32 capacity = Load(mb + IPC_MB_CAPACITY);
        ipc::Stream in{mb + IPC_MB_DATA, capacity, 0, 0};
        IpcParam arguments = RTS_INVALID_HANDLE;
        if (ipc::ParamRead(&in, &arguments) != ERR_OK) continue;  // ignored: no reply
        IpcFreeParam(arguments);
        if (const RTS_UI32 delay = delayMs_.load()) Sleep(delay);
        IpcParam result = Struct("", {U32("Served", served_.load() + 1)});
        // The result goes into the same data area the arguments came from, so they have to be read
        // completely before this point.
        ipc::Stream out{mb + IPC_MB_DATA, capacity, 0, 0};
        ipc::ParamWrite(&out, result);
        IpcFreeParam(result);
        // Counted before the reply is signalled, so a caller that has its answer already finds it
        // in Served().
        ++served_;
        if (!eventServing || first) And(mb, ~kCall);
        // The first reply still goes by flag although event mode was just agreed, because the
        // caller began that call by polling.
        if (eventServing && !first) {
            SysEventSet(events4_[kServedReply]);
        } else {
            Or(mb, kReply);
        }
    }
}

// Takes ownership of hArguments and frees it on each path, including busy and a failed write. A
// result handed out through phResult belongs to the caller.
RTS_RESULT ProtocolPeer::Call(const char* pszMethod, IpcParam hArguments, IpcParam* phResult, RTS_UI32 ulTimeoutMs) {
    if (phResult != nullptr) *phResult = RTS_INVALID_HANDLE;
    RTS_UI8* mb = Mailbox(IPC_HDR_OFFSET_A);
    const RTS_UI32 flags = Load(mb);
    // Both bits are needed: 0x1C & 0x18 is 0x18 and means events, while 0x10 alone means the sides
    // agreed on flags.
    const bool eventMode = (flags & (kEventMode | kAgreed)) == (kEventMode | kAgreed) && events_;
    bool busy = false;
    if (eventMode) {
        if ((flags & kOverdue) != 0) {
            // The zero wait also consumes the late reply's event; left signalled, it would be
            // taken for the answer to the next call.
            busy = SysEventWait(events4_[kCalledReply], 0) != ERR_OK;
            if (!busy) And(mb, ~kOverdue);
        }
    } else {
        busy = (flags & (kCall | kReply)) != 0;
    }
    if (busy) {
        if (hArguments != RTS_INVALID_HANDLE) IpcFreeParam(hArguments);
        return ERR_PENDING;
    }
    const bool first = (flags & kAgreed) == 0;
    // The offer has to be in the flags before kCall is set, since the server decides on the mode
    // when it sees the call.
    if (first && events_) Or(mb, kCallerEvents);
    // Zeroing the whole field keeps the tail of a longer earlier name from following a shorter
    // one.
    memset(mb + IPC_MB_METHOD, 0, IPC_MB_METHOD_SIZE);
    memcpy(mb + IPC_MB_METHOD, pszMethod, strlen(pszMethod));
    ipc::Stream out{mb + IPC_MB_DATA, Load(mb + IPC_MB_CAPACITY), 0, 0};
    const RTS_RESULT written =
        hArguments != RTS_INVALID_HANDLE ? ipc::ParamWrite(&out, hArguments) : ipc::ParamWriteEmpty(&out);
    if (hArguments != RTS_INVALID_HANDLE) IpcFreeParam(hArguments);
    if (written != ERR_OK) return written;
    if (eventMode) {
        SysEventSet(events4_[kCalledCall]);
    } else {
        Or(mb, kCall);
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (eventMode) {
            if (SysEventWait(events4_[kCalledReply], 20) == ERR_OK) break;
        } else if ((Load(mb) & kReply) != 0) {
            break;
        }
        if (ulTimeoutMs != 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ulTimeoutMs)) {
            if (eventMode) {
                // In event mode the server will still signal its reply, so the mailbox is marked
                // as owing one; in flag mode the call is withdrawn instead.
                Or(mb, kOverdue);
            } else {
                And(mb, ~(kCall | kReply));
            }
            return ERR_TIMEOUT;
        }
        if (!eventMode) Sleep(kPollingMs);
    }
    ipc::Stream in{mb + IPC_MB_DATA, Load(mb + IPC_MB_CAPACITY), 0, 0};
    IpcParam result = RTS_INVALID_HANDLE;
    const RTS_RESULT parsed = ipc::ParamRead(&in, &result);
    // The reply bit is cleared only after the data was read, because clearing it frees the mailbox
    // for the next call.
    if (!eventMode) And(mb, ~kReply);
    if (parsed != ERR_OK) return ERR_OK;
    if (phResult != nullptr) {
        *phResult = result;
    } else {
        IpcFreeParam(result);
    }
    return ERR_OK;
}

}  // namespace ipctest
