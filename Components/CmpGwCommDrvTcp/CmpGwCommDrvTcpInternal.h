// State shared by the parts of the gateway's TCP comm driver. One driver lock guards the lists,
// the busy flag and the signal sender; the task's watch lists change only while it is busy
// (its own walk) or under the lock (its merge).
#pragma once

#include "CmpGwCommDrvTcpItf.h"
#include "SysSocketItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"

#include <atomic>

namespace gwtcp {

inline constexpr const char* kCmpName = GWCOMMDRVTCP_CMP_NAME;

// A list of connection sockets in the component's heap memory: a handle is held once; a full
// list grows to 64 entries first, then doubles.
class ConnList {
public:
    RTS_UI32 count() const { return count_; }
    SysSockHandle operator[](RTS_UI32 i) const { return items_[i]; }
    bool Contains(SysSockHandle h) const;
    void Add(SysSockHandle h);  // not added when the list cannot grow
    void Remove(SysSockHandle h);
    void RemoveAt(RTS_UI32 i);
    void Clear() { count_ = 0; }
    void Release();

private:
    SysSockHandle* items_ = nullptr;
    RTS_UI32 count_ = 0;
    RTS_UI32 capacity_ = 0;
};

struct State {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    // Settings, valid once the start read them.
    RTS_UI16 usPort = 0;
    RTS_UI32 ulLocalAddress = 0;  // network order
    bool bPeerFilter = false;
    RTS_UI32 ulPeerFilter = 0;  // network order
    // Listening.
    bool bEnabled = false;
    SysSockHandle hListen = RTS_INVALID_HANDLE;
    bool bAttemptTimed = false;  // lastAttemptMs holds the time of a finished attempt
    RTS_UI32 ulLastAttemptMs = 0;
    bool bListenErrorLogged = false;
    bool bRegistered = false;
    RTS_UI32 ulDriverId = 0;
    // The task and the signalling pair.
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
    SysSockHandle hSignalListener = RTS_INVALID_HANDLE;  // the task's until it has its connection
    SysSockHandle hSignalSender = RTS_INVALID_HANDLE;
    RTS_UI8 key[GWCOMMDRVTCP_KEY_SIZE] = {};
    bool bBusy = false;
    // The connections.
    ConnList all;
    ConnList readWatch;
    ConnList writeWatch;
    ConnList pendingRead;
    ConnList pendingWrite;
    ConnList pendingDisconnect;
};
extern State g;

class Lock {
public:
    Lock() { SysSemEnter(g.hLock); }
    ~Lock() { SysSemLeave(g.hLock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// A connection's socket is its handle at the gateway.
inline RTS_UI32 ConnOf(SysSockHandle h) { return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(h)); }
inline SysSockHandle SocketOf(RTS_UI32 hConn) {
    return reinterpret_cast<SysSockHandle>(static_cast<RTS_UINTPTR>(hConn));
}

// Wakes the task with one signal (lock held).
void Signal(char signal);
// Closes a connection the gateway let go: out of every list, its socket closed (lock held).
void Drop(SysSockHandle h);

// The task (CmpGwCommDrvTcpTask.cpp).
RTS_RESULT StartTask();
// False when the task could not be stopped: it may still use the lists and sockets (logged).
bool StopTask();

}  // namespace gwtcp
