// UDP datagrams as a network brings them to the UDP block driver: sent over the loopback device
// to the driver's interface, read by the driver's receive path (as its comm-cycle polling reads
// them, without its task) and handed to the router, which parses the router header and passes
// name-service blocks to the server and client. The first byte of the input chooses the source
// port (the driver's four and one outside them); the rest is the datagram.
//
// Blocks of the channel protocol go to a recording handler instead of the channel layer, which
// is not started here. A datagram that is no block (longer than 512 bytes, from a foreign port)
// must never reach the router.
#include "CmpBlkDrvUdpInternal.h"
#include "CmpEventMgrItf.h"
#include "CmpNameServiceClientItf.h"
#include "CmpNameServiceServerItf.h"
#include "CmpRouterItf.h"
#include "FuzzSupport.h"
#include "PalTime.h"
#include "SysSocketPrivate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velmora::fuzz::Fail;
using velmora::fuzz::MustRun;

constexpr RTS_UI8 kRecordedProtocol = 10;
constexpr std::array<uint16_t, 5> kSourcePorts = {1740, 1741, 1742, 1743, 5000};

// A subnet of the loopback device for this process, so that runs side by side do not meet.
struct Subnet {
    Subnet() {
        const unsigned third = static_cast<unsigned>(getpid()) % 250u;
        driver = "127.77." + std::to_string(third) + ".1";
        station = "127.77." + std::to_string(third) + ".2";
    }
    std::string driver;
    std::string station;
};
const Subnet& Net() {
    static const Subnet net;
    return net;
}

std::array<int, kSourcePorts.size()> s_sources{};
uint16_t s_driverPort = 0;
size_t s_delivered = 0;

RTS_RESULT Recorded(RTS_HANDLE, RTS_UI8, PeerAddress, PeerAddress, DataUnit payload, RTS_UI8, RTS_UI16) {
    if (payload.ulCount > BLKDRVUDP_MAX_BLOCK) Fail("a payload larger than a block");
    ++s_delivered;
    return ERR_OK;
}

RTS_RESULT Adapters(std::vector<pal::NetInterface>* pList) {
    pal::NetInterface itf;
    itf.name = "fuzz0";
    itf.index = 7;
    itf.operState = pal::kNetOperUp;
    in_addr address{}, mask{};
    inet_pton(AF_INET, Net().driver.c_str(), &address);
    inet_pton(AF_INET, "255.255.255.0", &mask);
    itf.addresses.push_back(pal::NetIpv4Address{address.s_addr, mask.s_addr, false});
    pList->assign(1, itf);
    return ERR_OK;
}

int Bound(const char* ip, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Shared, should another run have drawn the same subnet: only replies could go astray.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Fail("cannot bind a station socket");
    return fd;
}

void BringUp() {
    static bool done = false;
    if (done) return;
    done = true;
    velmora::fuzz::BringUpBase();
    // No adapter refresh: the interface stays as it came up.
    velmora::fuzz::OpenConfiguration("udp.cfg",
                                     "[CmpRouter]\n0.MainNet.AddressUpdateInterval=0\n"
                                     "[CmpBlkDrvUdp]\nUdpSysSocketUpdateCycleTime=0\n[SysTarget]\nNodeName=Fuzz\n");
    syssock::SetNetworkForTests(Adapters, {});
    MustRun(CmpEventMgr__Entry, {CH_INIT});
    MustRun(SysSocket__Entry, {CH_PREINIT, CH_INIT2});
    MustRun(CmpRouter__Entry, {CH_INIT, CH_INIT2});
    MustRun(CmpNameServiceServer__Entry, {CH_INIT2});
    MustRun(CmpNameServiceClient__Entry, {CH_INIT2});
    MustRun(CmpBlkDrvUdp__Entry, {CH_INIT, CH_INIT2, CH_INIT3});
    // The driver receives from the comm cycle, as when its task cannot be made.
    blkdrvudp::g.bMultitasking = false;
    MustRun(CmpBlkDrvUdp__Entry, {CH_INIT_COMM});
    if (RouterRegisterProtocolHandler(kRecordedProtocol, Recorded) != ERR_OK) Fail("no handler");
    for (RTS_UI32 j = 0; j < blkdrvudp::g.ulSlots; ++j) {
        const blkdrvudp::Slot& s = blkdrvudp::g.pSlots[j];
        if (s.hNetworkInterface != NETWORKINTERFACE_INVALID) s_driverPort = blkdrvudp::PortOf(s.ulPortIndex);
    }
    if (s_driverPort == 0) Fail("the driver has no interface");
    for (size_t i = 0; i < kSourcePorts.size(); ++i) {
        // The driver's own port on the station's address is free: the driver is on another one.
        s_sources[i] = Bound(Net().station.c_str(), kSourcePorts[i]);
    }
}

// What the driver sent back (name-service replies) is read away, so that the next input starts
// with empty sockets.
void Drain() {
    RTS_UI8 buffer[2048];
    for (int fd : s_sources) {
        while (::recv(fd, buffer, sizeof(buffer), 0) >= 0) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BringUp();
    velmora::fuzz::Input in(data, size);
    const size_t source = in.Byte() % kSourcePorts.size();
    const std::string_view rest = in.Rest();
    std::vector<RTS_UI8> datagram(rest.begin(), rest.end());
    // Channel blocks go to the recording handler.
    if (datagram.size() > 3 && datagram[3] == RPROT_CHANNEL) datagram[3] = kRecordedProtocol;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s_driverPort);
    inet_pton(AF_INET, Net().driver.c_str(), &to.sin_addr);
    // A datagram beyond what UDP carries is refused by the system: nothing to read.
    if (::sendto(s_sources[source], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        return 0;
    }
    s_delivered = 0;
    int polls = 0;
    while (blkdrvudp::Poll(nullptr)) {
        if (++polls > 10) Fail("one datagram read again and again");
    }
    const bool isBlock = datagram.size() <= BLKDRVUDP_MAX_BLOCK && kSourcePorts[source] != 5000;
    if (s_delivered > 0 && !isBlock) Fail("a datagram that is no block reached the router");
    Drain();
    // Broadcasts leave a trace in the router's loop table: let it pass.
    pal::fakeclock::AdvanceMs(10001);
    return 0;
}
