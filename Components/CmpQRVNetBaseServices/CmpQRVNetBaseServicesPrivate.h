// What the parts of CmpQRVNetBaseServices share: the sockets the jobs delivered.
//
// A socket's handle in the records is the number the system gave it, and numbers come back: once
// a socket is closed (by a close job, or by IEC code through the socket library) the next socket
// of the process may get the same number. So every socket a job delivered is kept with its
// identity, and a step never works through the record's number itself: it takes a handle of its
// own for the socket, and only when that is still the socket that was delivered under the
// number. A step that finds it closed or replaced ends its job with NBS_ERR_INVALID_HANDLE.
//
// A socket is the application's whose job delivered it (PalOwners.h): another application's jobs
// are refused it (logged), and it is closed when its application goes.
#pragma once

#include "CmpQRVNetBaseServicesItf.h"

namespace nbs {

// The socket of a job's step; empty (ok() false) when the number names no socket a job
// delivered, or another socket now.
class SocketUse {
public:
    // The socket delivered under the number; with an identity (of an earlier step of the same
    // job), only that socket.
    explicit SocketUse(void* hSocket, RTS_UI64 identity = 0);
    ~SocketUse();
    SocketUse(const SocketUse&) = delete;
    SocketUse& operator=(const SocketUse&) = delete;

    bool ok() const { return own_ != nullptr; }
    // The step's own handle of the socket, for every call on it.
    void* get() const { return own_; }
    RTS_UI64 identity() const { return identity_; }

private:
    void* own_ = nullptr;
    RTS_UI64 identity_ = 0;
};

// A socket a job made: kept under its number from now on. False (and the socket closed) when the
// system tells nothing about it.
bool KeepSocket(void* hSocket);
// Closes a socket a job delivered, once: the first close of a number forgets it, and the system
// close reaches only the socket that was delivered under it. Steps still under way keep their own
// handles until they end; every later step of a job on it ends the job.
void CloseSocket(void* hSocket);

// For tests: called by a datagram receive step before it waits for its socket's turn (false),
// and once it has the size of the datagram it takes (true). Null: none.
using ReceiveHook = void (*)(bool sized);
void SetReceiveHookForTests(ReceiveHook hook);

}  // namespace nbs
