// Network services of the platform that sockets alone do not give: the list of network
// interfaces with their IPv4 addresses, changing an interface's IPv4 address, ICMP echo, and
// a poll that waits on the runtime clock.
//
// Everything works in the network namespace of the calling process: the interface list comes
// from getifaddrs and a netlink address dump, the interface details from /sys/class/net and
// the default gateways from /proc/net/route. Addresses and masks are IPv4 values in network
// order (the first byte of the address first in memory).
#pragma once

#include "CmpStd.h"

#include <array>
#include <string>
#include <vector>

struct pollfd;

namespace pal {

// Kinds of interface the runtime tells apart (the device's adapter type numbers).
enum class NetKind : RTS_UI16 { Other = 1, Loopback = 2, Ppp = 3, Wireless = 4 };

// Operational state in the device's numbering.
inline constexpr RTS_UI32 kNetOperUp = 1;
inline constexpr RTS_UI32 kNetOperDown = 2;
inline constexpr RTS_UI32 kNetOperTesting = 3;
inline constexpr RTS_UI32 kNetOperUnknown = 4;
inline constexpr RTS_UI32 kNetOperDormant = 5;
inline constexpr RTS_UI32 kNetOperNotPresent = 6;
inline constexpr RTS_UI32 kNetOperLowerLayerDown = 7;

struct NetIpv4Address {
    RTS_UI32 address = 0;  // network order
    RTS_UI32 mask = 0;     // network order
    // The address has a limited lifetime: an address client (DHCP) manages it.
    bool dynamic = false;
};

struct NetInterface {
    std::string name;         // the interface name, e.g. "eth0"
    std::string description;  // its alias when one is set, else its driver, else its name
    RTS_UI32 index = 0;       // the kernel's interface index
    std::array<RTS_UI8, 6> mac{};
    NetKind kind = NetKind::Other;
    RTS_UI32 operState = kNetOperUnknown;
    RTS_UI32 gateway = 0;  // the first default gateway through this interface, 0 when none
    std::vector<NetIpv4Address> addresses;  // in the kernel's order, primary address first
};

// Every interface of the namespace in index order, with its IPv4 addresses. ERR_FAILED when
// the lists cannot be read (errno is left as the failing call set it).
RTS_RESULT NetListInterfaces(std::vector<NetInterface>* pInterfaces);

// Prefix length of a contiguous mask, -1 for a mask with holes.
int NetMaskToPrefix(RTS_UI32 mask);
RTS_UI32 NetPrefixToMask(int prefix);

// Replaces an IPv4 address of an interface through netlink: removes oldAddress/oldMask (when
// oldAddress is not 0), then adds newAddress/newMask with its broadcast address (when
// newAddress is not 0). When the add fails, the old address is put back. ERR_PARAMETER for a
// mask with holes; ERR_FAILED with the error number in *pErrno when the kernel refuses.
RTS_RESULT NetReplaceIpv4Address(RTS_UI32 index, RTS_UI32 oldAddress, RTS_UI32 oldMask, RTS_UI32 newAddress,
                                 RTS_UI32 newMask, int* pErrno);

// poll() on the runtime clock: waits until one of the descriptors is ready or timeoutNs has
// passed on pal::ClockNs (a negative time-out waits without limit). With the fake clock on, the
// wait reads the clock again at least every kFakeClockPollNs. Returns poll's count, 0 on the
// time-out, -1 with errno on failure; interrupted waits are resumed, except by an alert of the
// thread (pal::ThreadAlert), which ends the wait as a time-out.
int NetPoll(pollfd* fds, size_t count, RTS_I64 timeoutNs);

// ICMP echo requests to one target at a time. Opens an unprivileged ICMP datagram socket where
// the system allows it (net.ipv4.ping_group_range), else a raw ICMP socket (needs CAP_NET_RAW).
class IcmpEcho {
public:
    IcmpEcho() = default;
    ~IcmpEcho() { Close(); }
    IcmpEcho(const IcmpEcho&) = delete;
    IcmpEcho& operator=(const IcmpEcho&) = delete;

    // ERR_OK, or ERR_ACCESS_DENIED / ERR_FAILED when no ICMP socket could be opened.
    RTS_RESULT Open(RTS_UI8 ttl);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Sends one request with the payload and waits up to timeoutMs for its reply.
    // ERR_OK: the reply came from the target. ERR_NO_OBJECT: a reply to this request came from
    // another address. ERR_TIMEOUT: no reply. ERR_FAILED: the request could not be sent or an
    // ICMP error came back.
    RTS_RESULT Echo(RTS_UI32 target, const RTS_UI8* payload, size_t size, RTS_UI32 timeoutMs);

private:
    int fd_ = -1;
    bool raw_ = false;
    RTS_UI16 id_ = 0;
    RTS_UI16 sequence_ = 0;
};

}  // namespace pal
