/*
 * Talks to the kernel directly, through route netlink requests, text files in /sys and /proc, and
 * ICMP sockets. Listing interfaces takes the link entries first, joins the netlink addresses to
 * them by interface index, and then joins the gateways by interface name. Replacing an address
 * sends acknowledged requests over one netlink socket, and a failed add is followed by a request
 * that restores what was removed. An echo builds its packet by hand and waits for the reply in the
 * clock-driven poll loop, which turns a time-out into an absolute deadline so that resumed waits
 * do not lengthen it. The netlink helpers report failures through errno or as an error number.
 */
#include "PalNet.h"

#include "PalAlert.h"
#include "PalTime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace pal {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    // Takes ownership of the descriptor. A negative value is accepted, so the result of
    // OpenRouteSocket can be wrapped first and checked through get() afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same number twice, and by the second close that number may already
    // belong to another descriptor of the process.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- netlink ---------------------------------------------------------------------------

struct KernelAddress {
    RTS_UI32 index = 0;
    // Network order, copied byte for byte from the netlink attribute; prefix is the mask as a bit
    // count.
    RTS_UI32 address = 0;
    int prefix = 0;
    RTS_UI32 flags = 0;
};

int OpenRouteSocket() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // With nl_pid left at 0 the kernel picks a unique port id, so several of these sockets can be
    // open in one process at the same time.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        // close may overwrite errno, and callers report the errno of the failed bind.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool SendToKernel(int fd, const void* message, size_t size) {
    // A zero nl_pid and no groups address the message to the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = sendto(fd, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
        if (sent == static_cast<ssize_t>(size)) return true;
        if (sent < 0 && errno == EINTR) continue;
        // A short send sets no errno, so one is supplied here: AddressRequest returns errno after
        // a failure, and a stale 0 there would read as success.
        if (sent >= 0) errno = EIO;
        return false;
    }
}

// Reads one netlink datagram; its length, or -1 with errno.
ssize_t ReceiveFromKernel(int fd, void* buffer, size_t size) {
    for (;;) {
        ssize_t got = recv(fd, buffer, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// The IPv4 addresses of every interface, in the kernel's order.
bool DumpIpv4Addresses(std::vector<KernelAddress>* pAddresses) {
    Fd fd(OpenRouteSocket());
    if (fd.get() < 0) return false;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    // NLM_F_DUMP asks for the whole table. The answer may span several datagrams and ends with
    // NLMSG_DONE, which is why the receive loop has no other successful exit.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    if (!SendToKernel(fd.get(), &request, request.header.nlmsg_len)) return false;

    // recv discards whatever part of a datagram does not fit, so the buffer has to hold the
    // largest one the dump produces.
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t got = ReceiveFromKernel(fd.get(), buffer.data(), buffer.size());
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        // The netlink macros count this down and compare it as a signed number; alignment padding
        // after the last message can take it below zero.
        int remaining = static_cast<int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // The kernel sends error numbers negated. A zero would be a plain acknowledgement,
                // which does not answer a dump, so it is reported as EIO.
                errno = error->error != 0 ? -error->error : EIO;
                return false;
            }
            if (header->nlmsg_type != RTM_NEWADDR) continue;
            auto* body = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
            if (body->ifa_family != AF_INET) continue;
            KernelAddress entry;
            entry.index = body->ifa_index;
            entry.prefix = body->ifa_prefixlen;
            // The header field holds only the low 8 flag bits; an IFA_FLAGS attribute, when
            // present, replaces them with the full 32-bit value.
            entry.flags = body->ifa_flags;
            // Makes the result independent of attribute order: IFA_LOCAL overwrites an earlier
            // IFA_ADDRESS, and a later IFA_ADDRESS is ignored.
            bool haveLocal = false;
            int attributeBytes = static_cast<int>(IFA_PAYLOAD(header));
            for (auto* attribute = IFA_RTA(body); RTA_OK(attribute, attributeBytes);
                 attribute = RTA_NEXT(attribute, attributeBytes)) {
                const size_t length = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == IFA_LOCAL && length >= 4) {
                    memcpy(&entry.address, RTA_DATA(attribute), 4);
                    haveLocal = true;
                } else if (attribute->rta_type == IFA_ADDRESS && length >= 4 && !haveLocal) {
                    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL wins.
                    memcpy(&entry.address, RTA_DATA(attribute), 4);
                } else if (attribute->rta_type == IFA_FLAGS && length >= 4) {
                    memcpy(&entry.flags, RTA_DATA(attribute), 4);
                }
            }
            pAddresses->push_back(entry);
        }
    }
}

// Appends one attribute at the next aligned offset; a 4-byte value takes 8 bytes with its header.
// The resize can move the buffer, so pointers into the message are invalid after the call. The
// message's nlmsg_len is not touched, and the caller sets it once the last attribute is in.
void AddAttribute(std::vector<char>& message, unsigned short type, const void* data, size_t size) {
    const size_t offset = NLMSG_ALIGN(message.size());
    message.resize(offset + RTA_SPACE(size));
    auto* attribute = reinterpret_cast<rtattr*>(message.data() + offset);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(attribute), data, size);
}

// One address request with an acknowledgement; 0 or the kernel's error number.
int AddressRequest(int fd, unsigned short type, unsigned short flags, RTS_UI32 index, RTS_UI32 address, int prefix,
                   bool withPrefix) {
    // Shared by all threads, hence atomic. The number ties an acknowledgement to its request,
    // which matters when a second request follows on the same socket.
    static std::atomic<RTS_UI32> sequence{100};
    std::vector<char> message(NLMSG_SPACE(sizeof(ifaddrmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    header->nlmsg_seq = sequence.fetch_add(1);
    auto* body = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
    body->ifa_family = AF_INET;
    body->ifa_prefixlen = static_cast<unsigned char>(prefix);
    body->ifa_index = index;
    body->ifa_scope = RT_SCOPE_UNIVERSE;
    AddAttribute(message, IFA_LOCAL, &address, 4);
    if (withPrefix) {
        // IFA_ADDRESS makes the kernel match the prefix too; a removal names the local address only.
        AddAttribute(message, IFA_ADDRESS, &address, 4);
        if (prefix <= 30) {
            RTS_UI32 broadcast = address | ~NetPrefixToMask(prefix);
            AddAttribute(message, IFA_BROADCAST, &broadcast, 4);
        }
    }
    // Fetched again because AddAttribute may have reallocated the message. With all three
    // attributes the length is 24 + 3 * 8 = 48 bytes.
    header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_len = static_cast<RTS_UI32>(message.size());
    const RTS_UI32 seq = header->nlmsg_seq;
    if (!SendToKernel(fd, message.data(), message.size())) return errno;

    char buffer[4096];
    for (;;) {
        ssize_t got = ReceiveFromKernel(fd, buffer, sizeof(buffer));
        if (got <= 0) return got == 0 ? EIO : errno;
        int remaining = static_cast<int>(got);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, remaining);
             reply = NLMSG_NEXT(reply, remaining)) {
            // Replies to other requests are skipped. An acknowledgement also arrives as
            // NLMSG_ERROR, with error 0, so the negated value returned below is 0 on success.
            if (reply->nlmsg_seq != seq || reply->nlmsg_type != NLMSG_ERROR) continue;
            auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(reply));
            return -error->error;
        }
    }
}

// ---- /sys and /proc --------------------------------------------------------------------

std::string ReadLine(const std::string& path) {
    // A missing, unreadable or empty file gives an empty string, and the callers treat that as the
    // property not being available.
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string SysNet(const std::string& name, const char* leaf) { return "/sys/class/net/" + name + "/" + leaf; }

NetKind KindOf(const std::string& name) {
    const std::string type = ReadLine(SysNet(name, "type"));
    // The file holds the ARPHRD number as decimal text, so the constants are compared as strings,
    // for example "772" for loopback.
    if (type == std::to_string(ARPHRD_LOOPBACK)) return NetKind::Loopback;
    if (type == std::to_string(ARPHRD_PPP)) return NetKind::Ppp;
    // Wireless interfaces normally report the Ethernet type number, so they are recognised by
    // these sysfs entries instead.
    if (Exists(SysNet(name, "wireless")) || Exists(SysNet(name, "phy80211"))) return NetKind::Wireless;
    return NetKind::Other;
}

RTS_UI32 OperStateOf(const std::string& name) {
    static const std::map<std::string, RTS_UI32> kStates = {
        {"up", kNetOperUp},           {"down", kNetOperDown},
        {"testing", kNetOperTesting}, {"unknown", kNetOperUnknown},
        {"dormant", kNetOperDormant}, {"notpresent", kNetOperNotPresent},
        {"lowerlayerdown", kNetOperLowerLayerDown},
    };
    // An unreadable state reads as an empty string, is not in the table and so becomes
    // kNetOperUnknown, like a word the table does not list.
    auto it = kStates.find(ReadLine(SysNet(name, "operstate")));
    return it != kStates.end() ? it->second : kNetOperUnknown;
}

std::string DescriptionOf(const std::string& name) {
    std::string alias = ReadLine(SysNet(name, "ifalias"));
    if (!alias.empty()) return alias;
    char target[512];
    // readlink does not terminate its result, so one byte is kept free for the '\0'. The last path
    // component is the driver name; a virtual interface without a device link falls through to its
    // own name.
    ssize_t n = readlink(SysNet(name, "device/driver").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = '\0';
        const char* slash = strrchr(target, '/');
        return slash != nullptr ? slash + 1 : target;
    }
    return name;
}

// Interface name -> its first default gateway, from the kernel's IPv4 routing table.
std::map<std::string, RTS_UI32> DefaultGateways() {
    std::map<std::string, RTS_UI32> gateways;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        std::string gateway;
        std::string flags;
        std::string refCount;
        std::string use;
        std::string metric;
        std::string mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        // The table prints each address as the hexadecimal value of its network-order word.
        const unsigned long flagBits = strtoul(flags.c_str(), nullptr, 16);
        if (strtoul(destination.c_str(), nullptr, 16) != 0 || strtoul(mask.c_str(), nullptr, 16) != 0) continue;
        if ((flagBits & 0x1) == 0 || (flagBits & 0x2) == 0) continue;  // up, via a gateway
        gateways.emplace(name, static_cast<RTS_UI32>(strtoul(gateway.c_str(), nullptr, 16)));
    }
    return gateways;
}

// The Internet checksum: the one's complement of the one's complement sum of 16-bit words. Words
// are put together low byte first, so on a little-endian host the result is copied into the packet
// without a swap. The bytes 08 00 00 00 00 01 00 01 sum to 0x0208 and give 0xFDF7, stored as F7
// FD. The checksum field itself must be zero while this runs.
RTS_UI16 Checksum(const RTS_UI8* data, size_t size) {
    RTS_UI32 sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<RTS_UI32>(data[i] | (data[i + 1] << 8));
    // An odd last byte counts as if a zero byte followed it.
    if (size % 2 != 0) sum += data[size - 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<RTS_UI16>(~sum);
}

}  // namespace

int NetMaskToPrefix(RTS_UI32 mask) {
    const RTS_UI32 host = ntohl(mask);
    const RTS_UI32 inverted = ~host;
    if ((inverted & (inverted + 1)) != 0) return -1;
    return __builtin_popcount(host);
}

RTS_UI32 NetPrefixToMask(int prefix) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. Values outside 0 to 32 are
    // clamped; 24 gives ~0u << 8, or 255.255.255.0.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(~0u << (32 - prefix));
}

RTS_RESULT NetListInterfaces(std::vector<NetInterface>* pInterfaces) {
    if (pInterfaces == nullptr) return ERR_PARAMETER;
    // Emptied up front and filled only at the end, so a failed call leaves an empty list and not a
    // partial one.
    pInterfaces->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ERR_FAILED;
    // Joins the sources by kernel index, and its ordering gives the result its index order.
    std::map<RTS_UI32, NetInterface> byIndex;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // Link-layer entries also exist for interfaces without an IPv4 address, so those are
        // listed too. ifa_addr can be null and has to be tested before its family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        sockaddr_ll link{};
        memcpy(&link, entry->ifa_addr, sizeof(link));
        NetInterface& itf = byIndex[static_cast<RTS_UI32>(link.sll_ifindex)];
        itf.name = entry->ifa_name;
        itf.index = static_cast<RTS_UI32>(link.sll_ifindex);
        // Hardware addresses may be longer than six bytes, as on InfiniBand, and are cut to the
        // array; shorter ones leave the remaining bytes zero.
        const size_t macBytes = std::min<size_t>(link.sll_halen, itf.mac.size());
        std::copy(link.sll_addr, link.sll_addr + macBytes, itf.mac.begin());
    }
    freeifaddrs(list);

    std::vector<KernelAddress> addresses;
    if (!DumpIpv4Addresses(&addresses)) return ERR_FAILED;
    for (const KernelAddress& a : addresses) {
        auto it = byIndex.find(a.index);
        // The two lists are read at different moments, so an address can belong to an interface
        // that appeared in between; it is dropped.
        if (it == byIndex.end()) continue;
        NetIpv4Address address;
        address.address = a.address;
        address.mask = NetPrefixToMask(a.prefix);
        address.dynamic = (a.flags & IFA_F_PERMANENT) == 0;
        it->second.addresses.push_back(address);
    }

    const auto gateways = DefaultGateways();
    for (auto& [index, itf] : byIndex) {
        itf.kind = KindOf(itf.name);
        itf.operState = OperStateOf(itf.name);
        itf.description = DescriptionOf(itf.name);
        auto gw = gateways.find(itf.name);
        if (gw != gateways.end()) itf.gateway = gw->second;
        pInterfaces->push_back(std::move(itf));
    }
    return ERR_OK;
}

RTS_RESULT NetReplaceIpv4Address(RTS_UI32 index, RTS_UI32 oldAddress, RTS_UI32 oldMask, RTS_UI32 newAddress,
                                 RTS_UI32 newMask, int* pErrno) {
    int ignored = 0;
    int& error = pErrno != nullptr ? *pErrno : ignored;
    error = 0;
    const int newPrefix = NetMaskToPrefix(newMask);
    // The new mask matters only when an address is to be added; a pure removal ignores it. An old
    // mask with holes is not refused but taken as /32.
    if (newAddress != 0 && newPrefix < 0) return ERR_PARAMETER;
    int oldPrefix = NetMaskToPrefix(oldMask);
    if (oldPrefix < 0) oldPrefix = 32;

    Fd fd(OpenRouteSocket());
    if (fd.get() < 0) {
        error = errno;
        return ERR_FAILED;
    }
    // With address and prefix unchanged the removal is skipped, and the add below refreshes the
    // entry in place without taking the interface's address away.
    const bool same = oldAddress == newAddress && oldPrefix == newPrefix;
    bool removed = false;
    // Removal comes before the add. Added first, a new address in the same subnet would become
    // secondary to the old one, and removing the primary can take its secondaries with it.
    if (oldAddress != 0 && !same) {
        int e = AddressRequest(fd.get(), RTM_DELADDR, 0, index, oldAddress, oldPrefix, false);
        // EADDRNOTAVAIL means the old address was already gone, which is the wanted state. removed
        // then stays false, so a failing add does not bring back an address that was not there.
        if (e != 0 && e != EADDRNOTAVAIL) {
            error = e;
            return ERR_FAILED;
        }
        removed = e == 0;
    }
    if (newAddress != 0) {
        // NLM_F_REPLACE updates an entry that already exists, where the request would otherwise
        // fail with EEXIST.
        int e = AddressRequest(fd.get(), RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, newAddress, newPrefix,
                               true);
        if (e != 0) {
            // Keep the interface reachable as it was.
            if (removed) {
                // The result is ignored on purpose: the caller gets the error of the failed add,
                // not that of the restore.
                AddressRequest(fd.get(), RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, oldAddress, oldPrefix,
                               true);
            }
            error = e;
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

int NetPoll(pollfd* fds, size_t count, RTS_I64 timeoutNs) {
    const bool unlimited = timeoutNs < 0;
    const RTS_UI64 deadline = unlimited ? 0 : ClockNs() + static_cast<RTS_UI64>(timeoutNs);
    for (;;) {
        RTS_I64 sliceNs = -1;
        if (!unlimited) {
            const RTS_UI64 now = ClockNs();
            // The comparison comes first because the clock values are unsigned and a passed
            // deadline would wrap to a huge wait. A slice of 0 still polls once, so a zero
            // time-out works as a plain readiness check.
            sliceNs = now >= deadline ? 0 : static_cast<RTS_I64>(deadline - now);
        }
        // The fake clock moves without waking anyone: look at it again now and then.
        if (fakeclock::Enabled() && (sliceNs < 0 || sliceNs > static_cast<RTS_I64>(kFakeClockPollNs))) {
            sliceNs = static_cast<RTS_I64>(kFakeClockPollNs);
        }
        timespec slice{};
        if (sliceNs >= 0) {
            // 1500000000 ns becomes 1 s and 500000000 ns, since tv_nsec must stay below one
            // second.
            slice.tv_sec = static_cast<time_t>(sliceNs / 1000000000);
            slice.tv_nsec = static_cast<long>(sliceNs % 1000000000);
        }
        bool alerted = false;
        int rc = AlertablePoll(fds, count, sliceNs >= 0 ? &slice : nullptr, &alerted);
        // Tested before the alert, so descriptors that are ready are reported even when an alert
        // arrives with them.
        if (rc > 0) return rc;
        if (alerted) return 0;  // as at the end of the time: the caller looks at its exit request
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero result may mean only that a fake-clock slice ran out, so the deadline decides
        // whether the wait is over.
        if (!unlimited && ClockNs() >= deadline) return 0;
    }
}

RTS_RESULT IcmpEcho::Open(RTS_UI8 ttl) {
    // Releases the socket of an earlier Open, so the object can be reopened with another TTL.
    Close();
    raw_ = false;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd_ < 0) {
        // Unprivileged echo sockets are off for this group: a raw socket needs CAP_NET_RAW.
        fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        raw_ = true;
    }
    // errno is that of the raw socket attempt, the last one made.
    if (fd_ < 0) return (errno == EPERM || errno == EACCES) ? ERR_ACCESS_DENIED : ERR_FAILED;
    int value = ttl;
    setsockopt(fd_, IPPROTO_IP, IP_TTL, &value, sizeof(value));
    static std::atomic<RTS_UI16> counter{0};
    // The counter sits in the upper byte, so sockets opened by one process get different ids:
    // 0x1234 with counter 1 gives 0x1334. The pattern repeats after 256 opens. Only raw sockets
    // compare this id.
    id_ = static_cast<RTS_UI16>(getpid() ^ (counter.fetch_add(1) << 8));
    return ERR_OK;
}

void IcmpEcho::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

RTS_RESULT IcmpEcho::Echo(RTS_UI32 target, const RTS_UI8* payload, size_t size, RTS_UI32 timeoutMs) {
    if (fd_ < 0) return ERR_FAILED;
    // Longer payloads are cut without an error. The reply buffer of 8220 bytes matches this limit:
    // 20 for a plain IP header, 8 for the ICMP header and 8192 of payload.
    if (size > 8192) size = 8192;
    const RTS_UI16 sequence = ++sequence_;
    std::vector<RTS_UI8> packet(8 + size);
    packet[0] = ICMP_ECHO;
    packet[1] = 0;
    const RTS_UI16 idNet = htons(id_);
    const RTS_UI16 seqNet = htons(sequence);
    memcpy(&packet[4], &idNet, 2);
    memcpy(&packet[6], &seqNet, 2);
    if (size > 0) memcpy(&packet[8], payload, size);
    // Computed last, over the finished packet, while bytes 2 and 3 still hold the zeros the vector
    // was created with.
    const RTS_UI16 sum = Checksum(packet.data(), packet.size());
    memcpy(&packet[2], &sum, 2);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    if (sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        return ERR_FAILED;
    }

    // Widened before the multiplication: 5000 ms is 5000000000 ns, which does not fit in 32 bits.
    const RTS_UI64 deadline = ClockNs() + static_cast<RTS_UI64>(timeoutMs) * 1000000ull;
    std::vector<RTS_UI8> reply(8220);
    for (;;) {
        const RTS_UI64 now = ClockNs();
        // Checked on each pass, so a stream of unrelated packets cannot extend the wait. With
        // timeoutMs 0 the request is sent and ERR_TIMEOUT follows at once.
        if (now >= deadline) return ERR_TIMEOUT;
        pollfd wait{fd_, POLLIN, 0};
        int rc = NetPoll(&wait, 1, static_cast<RTS_I64>(deadline - now));
        // An alert of the thread also arrives here as 0 and is therefore reported as a time-out.
        if (rc == 0) return ERR_TIMEOUT;
        if (rc < 0) return ERR_FAILED;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // MSG_DONTWAIT is needed because a datagram announced by poll can be gone by the time it
        // is read, and a blocking read would then run past the deadline.
        ssize_t got = recvfrom(fd_, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return ERR_FAILED;  // an ICMP error reported on the echo socket
        }
        size_t offset = 0;
        if (raw_) {
            if (got < 1) continue;
            // The low four bits of the first byte give the header length in 32-bit words: 0x45
            // means 5 * 4 = 20 bytes.
            offset = static_cast<size_t>(reply[0] & 0x0F) * 4;  // behind the IP header
        }
        if (static_cast<size_t>(got) < offset + 8) continue;
        const RTS_UI8* icmp = reply.data() + offset;
        RTS_UI16 replyId = 0;
        RTS_UI16 replySeq = 0;
        memcpy(&replyId, icmp + 4, 2);
        memcpy(&replySeq, icmp + 6, 2);
        // Sequence numbers are compared in network order as sent. This drops late replies to
        // earlier requests, and the type test drops other ICMP messages that a raw socket also
        // receives.
        if (icmp[0] != ICMP_ECHOREPLY || replySeq != seqNet) continue;
        // Datagram echo sockets get only their own replies; the kernel chose their id.
        if (raw_ && replyId != idNet) continue;
        return from.sin_addr.s_addr == target ? ERR_OK : ERR_NO_OBJECT;
    }
}

}  // namespace pal
