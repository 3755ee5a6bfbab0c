// The SocketCAN driver: one raw socket and one reader thread per net.
#include "SocketCanDriver.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace socketcan {

namespace {

// Carries CAN frames between the library and one raw socket per net. AttachNet opens and binds the
// socket, then hands it to s_nets together with the command table and ReaderLoop. ReaderLoop
// passes each whole frame to Deliver, which queues it as a message, while Send writes messages
// straight to the socket. Open and Send refuse a net that has no Instance.
struct Instance {
    int fd = -1;
    std::thread reader;
    std::atomic<bool> stop{false};
    CL2_NetCounters* counters = nullptr;
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

CL2_DriverNets<Instance> s_nets;

Instance* Of(RTS_UI8 net) { return s_nets.Of(net); }

void Deliver(RTS_UI8 net, Instance* in, const can_frame& f) {
    if ((f.can_id & CAN_ERR_FLAG) != 0) {
        ++in->counters->RxErrors;
        return;
    }
    QRV_RESULT r = 0;
    CL2_Message* m = Cl2().MsgAlloc(net, &r);
    // Without a free message the frame is dropped and only counted, so the reader never waits for
    // the pool.
    if (m == nullptr) {
        ++in->counters->Lost;
        return;
    }
    // The kernel keeps flags and identifier in one word, so the flag picks the mask: can_id
    // 0x81234567 is extended and yields identifier 0x1234567 plus CL2_FLAG_EXT.
    const bool ext = (f.can_id & CAN_EFF_FLAG) != 0;
    m->IdFlags = (f.can_id & (ext ? CAN_EFF_MASK : CAN_SFF_MASK)) | (ext ? CL2_FLAG_EXT : 0) |
                 ((f.can_id & CAN_RTR_FLAG) != 0 ? CL2_FLAG_RTR : 0);
    m->LenPrio = static_cast<RTS_UI8>(std::min<unsigned>(f.can_dlc, 8));
    m->NetId = net;
    memcpy(m->Data, f.data, sizeof(m->Data));
    ++in->counters->RxCount;
    Cl2().MsgPutRQueue(net, m);
}

void ReaderLoop(RTS_UI8 net, Instance* in) {
    while (!in->stop.load()) {
        pollfd p{in->fd, POLLIN, 0};
        // The 50 ms limit lets an idle reader see the stop flag soon; a timeout or an interrupted
        // poll both go back to that check.
        if (poll(&p, 1, 50) <= 0) continue;
        can_frame f{};
        // The kernel hands whole frames; anything shorter is no frame.
        if (read(in->fd, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f))) Deliver(net, in, f);
    }
}

RTS_I16 Init(RTS_UI8) { return 0; }

RTS_I16 Open(RTS_UI8 net, RTS_UI16 baud) {
    static constexpr RTS_UI16 kRates[] = {10, 20, 50, 100, 125, 250, 500, 800, 1000};
    if (Of(net) == nullptr) return 1;
    // A listed rate such as 500 gives 0, an unlisted one such as 300 gives 2; nothing is set on
    // the interface.
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates) ? 0 : 2;
}

// Leaves the socket bound, so the net can be opened again; taking it down is left to DetachNet.
RTS_I16 Close(RTS_UI8) { return 0; }

RTS_UI8 Send(RTS_UI8 net, CL2_Message* msg, RTS_UI8, RTS_I16* pError) {
    Instance* in = Of(net);
    if (in == nullptr) {
        *pError = 1;
        return 0;
    }
    can_frame f{};
    const bool ext = (msg->IdFlags & CL2_FLAG_EXT) != 0;
    f.can_id = (msg->IdFlags & (ext ? CAN_EFF_MASK : CAN_SFF_MASK)) | (ext ? CAN_EFF_FLAG : 0) |
               ((msg->IdFlags & CL2_FLAG_RTR) != 0 ? CAN_RTR_FLAG : 0);
    f.can_dlc = CL2_MsgDataBytes(msg);
    memcpy(f.data, msg->Data, sizeof(f.data));
    const ssize_t n = write(in->fd, &f, sizeof(f));
    // The socket is non-blocking, so a full queue shows up here; *pError stays untouched and no
    // error is counted, unlike the failure below.
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return 0;  // not taken: the queue is full
    if (n != static_cast<ssize_t>(sizeof(f))) {
        ++in->counters->TxErrors;
        *pError = 1;
        return 0;
    }
    ++in->counters->TxCount;
    Cl2().MsgSendAcknNoIRQ(net, msg);
    return 1;
}

}  // namespace

bool Available() {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

QRV_RESULT AttachNet(RTS_UI8 net, const char* pszInterface, RTS_UI32 poolSize) {
    if (net >= CL2_NETS) return CL2_ERR_NET;
    if (pszInterface == nullptr || strlen(pszInterface) >= IFNAMSIZ) return CL2_ERR_DRIVER;
    const unsigned index = if_nametoindex(pszInterface);
    // Index 0 must not reach bind, where it would mean all CAN interfaces.
    if (index == 0) return CL2_ERR_DRIVER;
    auto in = std::make_unique<Instance>();
    in->fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (in->fd < 0) return CL2_ERR_DRIVER;
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (bind(in->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Instance has no destructor that closes fd, so this path has to do it before the record
        // goes.
        in->Close();
        return CL2_ERR_DRIVER;
    }
    CL2_DriverCmdTable table{};
    table.Init = Init;
    table.Open = Open;
    table.Send = Send;
    table.Close = Close;
    return s_nets.Attach(Cl2(), net, std::move(in), table, poolSize, ReaderLoop);
}

QRV_RESULT DetachNet(RTS_UI8 net) { return s_nets.Detach(Cl2(), net); }

}  // namespace socketcan
