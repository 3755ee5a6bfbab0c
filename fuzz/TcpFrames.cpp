// A TCP frame stream as a peer writes it to the TCP block driver: the driver of the runtime
// (settings, listening socket, connection pool, router interface) with the node's online stack
// behind it, and a real connection from 127.0.0.1. The input is the stream; it is written in
// pieces cut at points drawn from the input itself, and after each piece the target runs what
// the driver's task runs (check, accept, select, receive), then a comm cycle, and reads away
// what the node answered. The driver's task itself is not started.
#include "CMItf.h"
#include "CmpBlkDrvTcpInternal.h"
#include "FuzzSupport.h"
#include "OnlineNode.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace velmora::fuzz;

// One pass of the driver's task without its waits.
void TaskStep() {
    using namespace blkdrvtcp;
    CheckConnections();
    CompleteConnects();
    AcceptConnection();
    SysSockFdSet readSet;
    SysSockFdZero(&readSet);
    {
        PoolLock lock;
        for (Connection* c = FirstConnection(); c != nullptr; c = NextConnection(c)) {
            if (IsOpen(c)) SysSockFdInit(c->hSocket, &readSet);
        }
    }
    if (readSet.fd_count == 0) return;
    SysSockTimeout none{0, 0};
    RTS_I32 ready = 0;
    if (SysSockSelect(SOCKET_FD_SETSIZE, &readSet, nullptr, nullptr, &none, &ready) != ERR_OK) return;
    ReceiveFrames(&readSet);
}

void Drain(int fd) {
    char sink[4096];
    while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
}

int Connect(RTS_UI16 port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (result != 0 && errno == EINTR) {
        // libFuzzer's timer signal cut the wait short; the connect goes on by itself.
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) result = 0;
        errno = error;
    }
    if (result != 0) {
        fprintf(stderr, "connect to port %u: %s\n", static_cast<unsigned>(port), strerror(errno));
        Fail("cannot connect to the driver");
    }
    // Closed with a reset: thousands of connections a minute would otherwise fill the
    // machine's port range with connections waiting out their close.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    return fd;
}

// The cut points: a small generator seeded from the input, so a replay cuts the same way.
class Cuts {
public:
    Cuts(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 16777619u;
    }
    size_t Next(size_t left) {
        state_ = state_ * 1103515245u + 12345u;
        const size_t r = state_ >> 8;
        // Mostly small pieces, now and then a large one.
        const size_t most = (r & 7) == 0 ? 1024 : 24;
        const size_t n = 1 + (r >> 3) % most;
        return n < left ? n : left;
    }

private:
    uint32_t state_ = 2166136261u;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NodeOptions options;
    options.tcpDriver = true;
    BeginInput(options);
    const int fd = Connect(blkdrvtcp::g.usListenPort);
    TaskStep();
    Cuts cuts(data, size);
    for (size_t at = 0; at < size;) {
        const size_t n = cuts.Next(size - at);
        if (send(fd, data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;  // the driver closed
        at += n;
        TaskStep();
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        Drain(fd);
    }
    TaskStep();
    close(fd);
    // The task sees the end of the stream, then gives the connection back (one per pass); a
    // node that still holds one then starts afresh for the next input.
    bool connectionLeft = true;
    for (int pass = 0; pass < 8 && connectionLeft; ++pass) {
        TaskStep();
        blkdrvtcp::PoolLock lock;
        connectionLeft = blkdrvtcp::FirstConnection() != nullptr;
    }
    if (connectionLeft) StopNode();
    EndInput();
    return 0;
}
