/*
 * Carries out clock and address requests either on the simulated board or on the Linux host, as
 * two independent flags in the settings decide. The host address path talks to the kernel over
 * netlink, and its errno values are turned into device error numbers before they leave. Adding an
 * address takes two calls: FindAddressInterface first yields the adapter, whose index serves the
 * netlink path and whose name serves the simulated one. No state is kept here between calls.
 */
#include "DeviceSystem.h"

#include "Board.h"
#include "PalDebugOut.h"
#include "SimBoard.h"
#include "SimSystem.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace obrelin {
namespace {

constexpr const char* kSimInterface = "sim0";

// Errno values without a case of their own, such as the EIO for a short netlink answer, end as the
// general failure 31.
uint32_t FromErrno(int error) {
    switch (error) {
    case EPERM:
    case EACCES: return 5;  // access denied
    case EINVAL: return kErrorInvalidParameter;
    case ENODEV: return kErrorNotSupported;
    default: return kErrorGenFailure;
    }
}

// When the socket or the ioctl fails the answer is false, so an interface whose flags cannot be
// read still counts as a candidate.
bool IsLoopback(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool loopback = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    ::close(fd);
    return loopback;
}

// The prefix length of a contiguous mask (first octet in the lowest byte); -1 otherwise.
int PrefixLength(uint32_t mask) {
    const uint32_t host = (mask & 0xFF) << 24 | ((mask >> 8) & 0xFF) << 16 | ((mask >> 16) & 0xFF) << 8 | (mask >> 24);
    int length = 0;
    while (length < 32 && (host & (0x80000000u >> length)) != 0) ++length;
    const uint32_t expected = length == 0 ? 0 : ~0u << (32 - length);
    return host == expected ? length : -1;
}

// RTM_NEWADDR for the interface; 0 or an errno value.
int NetlinkAddAddress(unsigned index, uint32_t address, int prefix) {
    struct Request {
        nlmsghdr header;
        ifaddrmsg message;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_NEWADDR;
    // NLM_F_ACK makes the kernel answer on success too, so the recv below has something to read;
    // NLM_F_EXCL makes a duplicate address fail with EEXIST.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET;
    request.message.ifa_prefixlen = static_cast<unsigned char>(prefix);
    request.message.ifa_scope = RT_SCOPE_UNIVERSE;
    request.message.ifa_index = index;
    // The address's bytes in wire order: the first octet is the lowest byte of the value.
    const uint8_t bytes[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    // Each attribute is written at the current aligned end of the message, then the length grows
    // past it: 24 bytes before the loop, 32 after IFA_LOCAL, 40 after IFA_ADDRESS.
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = RTA_LENGTH(sizeof(bytes));
        std::memcpy(RTA_DATA(attribute), bytes, sizeof(bytes));
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        result = errno;
    } else {
        char answer[512];
        const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
        if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
            result = n < 0 ? errno : EIO;
        } else {
            nlmsghdr header;
            std::memcpy(&header, answer, sizeof(header));
            nlmsgerr ack;
            std::memcpy(&ack, answer + NLMSG_HDRLEN, sizeof(ack));
            // The kernel acknowledges with an NLMSG_ERROR message as well: its error field is 0 on
            // success and a negative errno otherwise, hence the sign change.
            result = header.nlmsg_type == NLMSG_ERROR ? -ack.error : EIO;
        }
    }
    ::close(fd);
    return result == EEXIST ? 0 : result;
}

}  // namespace

uint32_t SetDeviceTime(const ProgramSettings& settings, const pal::wallclock::SystemTime& time) {
    uint32_t result = 0;
    if (settings.hostClock) {
        pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kHost);
        // The fields are first set as UTC, then read again as local time and set once more. In a
        // zone two hours ahead, 12:00 ends as 10:00 UTC.
        result = pal::wallclock::SetSystemTime(time);
        // The local time: the same fields under the zone's rules.
        uint64_t local = 0, utc = 0;
        pal::wallclock::SystemTime asUtc{};
        if (result == 0 && pal::wallclock::SystemTimeToFileTime(time, &local) &&
            pal::wallclock::LocalFileTimeToFileTime(local, &utc) && pal::wallclock::FileTimeToSystemTime(utc, &asUtc)) {
            result = pal::wallclock::SetSystemTime(asUtc);
        }
    } else if (pal::board::SimBoard* board = pal::board::TheSimBoard()) {
        // The second call is made only when the first succeeds.
        result = pal::board::SimSetTime(*board, time, false) && pal::board::SimSetTime(*board, time, true)
                     ? 0
                     : kErrorInvalidParameter;
    } else {
        result = kErrorNotSupported;
    }
    if (result != 0) {
        pal::DebugOutWrite("The clock was not set: error " + std::to_string(result) + "\r\n");
    }
    return result;
}

bool FindAddressInterface(const ProgramSettings& settings, AddressInterface* found) {
    if (!settings.netlinkAddress) {
        if (pal::board::TheSimBoard() == nullptr) return false;
        *found = AddressInterface{kSimInterface, 1};
        return true;
    }
    if (!settings.interfaceName.empty()) {
        const unsigned index = ::if_nametoindex(settings.interfaceName.c_str());
        // Index 0 is never a real interface; it means that the configured name is unknown, and no
        // other interface is tried in its place.
        if (index == 0) return false;
        *found = AddressInterface{settings.interfaceName, index};
        return true;
    }
    struct if_nameindex* all = ::if_nameindex();
    if (all == nullptr) return false;
    bool any = false;
    // The array ends with an entry whose index is 0. The name is copied into the result before the
    // array is freed.
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) {
        if (IsLoopback(i->if_name)) continue;
        *found = AddressInterface{i->if_name, i->if_index};
        any = true;
        break;
    }
    ::if_freenameindex(all);
    return any;
}

uint32_t AddDeviceAddress(const ProgramSettings& settings, const AddressInterface& adapter, uint32_t address,
                          uint32_t mask) {
    if (!settings.netlinkAddress) {
        pal::board::SimBoard* board = pal::board::TheSimBoard();
        return board != nullptr && pal::board::SimAddAddress(*board, address, mask, adapter.name.c_str())
                   ? 0
                   : kErrorNotSupported;
    }
    // The mask is checked before any request is sent, so one with gaps gives error 87 and leaves
    // the host unchanged.
    const int prefix = PrefixLength(mask);
    if (prefix < 0) return kErrorInvalidParameter;
    const int error = NetlinkAddAddress(adapter.index, address, prefix);
    return error == 0 ? 0 : FromErrno(error);
}

}  // namespace obrelin
