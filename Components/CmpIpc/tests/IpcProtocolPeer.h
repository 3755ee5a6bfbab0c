// The other side of a channel written from the protocol alone, as a side of another maker would
// be: a thread that serves the mailbox of this process's calls and a caller into the mailbox this
// process serves. The first call on a mailbox goes by flags, later ones by events when both sides
// have them; it never touches the word at offset 4, which the protocol reserves. It maps the
// channel's memory on its own and opens the channel's events by name, after this process opened
// the channel (this process is then the side that initialised it).
#pragma once

#include "CmpIpcInternal.h"

#include <atomic>
#include <string>
#include <thread>

namespace ipctest {

class ProtocolPeer {
public:
    // The channel of this process's base name; events: whether this side uses them.
    ProtocolPeer(const std::string& channel, bool events);
    ~ProtocolPeer();
    ProtocolPeer(const ProtocolPeer&) = delete;
    ProtocolPeer& operator=(const ProtocolPeer&) = delete;

    bool ok() const { return base_ != nullptr; }
    // Serves every call with {u32 Served = calls so far}, each after the delay.
    void Serve();
    void SetDelayMs(RTS_UI32 ms) { delayMs_.store(ms); }
    RTS_UI32 Served() const { return served_.load(); }
    // One call as the protocol's caller makes it: 0, 10 (busy), 5 (time-out; 0 waits without one).
    RTS_RESULT Call(const char* pszMethod, IpcParam hArguments, IpcParam* phResult, RTS_UI32 ulTimeoutMs);
    // Flags of the mailbox this peer serves (this process's calls) and of the one it calls into.
    RTS_UI32 ServedFlags() const;
    RTS_UI32 CalledFlags() const;

private:
    void ServeLoop();
    RTS_UI8* Mailbox(RTS_UI32 offsetField) const;

    RTS_UI8* base_ = nullptr;
    size_t size_ = 0;
    bool events_ = false;
    SysEventHandle events4_[4] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    std::thread server_;
    std::atomic<bool> stop_{false};
    std::atomic<RTS_UI32> served_{0};
    std::atomic<RTS_UI32> delayMs_{0};
};

}  // namespace ipctest
