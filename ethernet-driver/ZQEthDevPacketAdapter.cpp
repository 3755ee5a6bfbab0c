// The adapter as a Linux network interface: an AF_PACKET socket bound to the interface for
// every protocol, promiscuous on request, and a receiver thread that indicates each frame
// to the binding.
#include "ZQEthDevAdapter.h"
#include "ZQEthDevIoctl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zqethdev {
namespace {

constexpr uint32_t kMacHeader = 14;
// Two bytes of tag protocol and two of tag control, which sit between the MAC addresses and the
// EtherType.
constexpr size_t kVlanTag = 4;
// Room for any frame the kernel hands over; longer ones are seen as truncated and refused.
constexpr size_t kReceiveRoom = 65536;

// The frame of the running indication, for TransferData.
struct ReceivedFrame {
    const uint8_t* packet;  // behind the MAC header
    uint32_t size;
};

// Open, Request, Send and Close run on the caller's threads, ReceiveLoop on receiver_. The loop
// reads the descriptors and sink_ without a lock; that holds because Open sets them before the
// thread starts and Close resets them only after the thread has ended. The look-ahead can change
// while the loop runs and is therefore atomic.
class PacketAdapter final : public Adapter {
public:
    ~PacketAdapter() override { Close(); }

    uint32_t Open(const std::string& name, ReceiveSink* sink) override {
        // IFNAMSIZ counts the terminator, so at most 15 bytes pass on Linux. Request relies on
        // this limit when it copies the name into an ifreq.
        if (name.empty() || name.size() >= IFNAMSIZ) return kStatusAdapterNotFound;
        unsigned index = if_nametoindex(name.c_str());
        if (index == 0) return kStatusAdapterNotFound;
        // Protocol 0 until the bind: no frame of another interface slips in before it.
        int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) return kStatusFailure;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(index);
        int one = 1;
        int stop = -1;
        // The event descriptor comes last in the chain, so on any failure only the socket is there
        // to close.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            // VLAN tags the interface strips come back as auxiliary data; the frame is rebuilt with them.
            ::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0 ||
            (stop = ::eventfd(0, EFD_CLOEXEC)) < 0) {
            ::close(fd);
            return kStatusFailure;
        }
        // All of these must be in place before the thread starts, since ReceiveLoop uses them from
        // its first pass.
        name_ = name;
        index_ = static_cast<int>(index);
        fd_ = fd;
        stopFd_ = stop;
        sink_ = sink;
        try {
            receiver_ = std::thread([this] { ReceiveLoop(); });
        } catch (const std::system_error&) {
            // No thread exists here, so nothing needs to be stopped. Resetting the descriptors
            // makes Request and Send fail as on an adapter that was never opened.
            CloseDescriptors();
            return kStatusResources;
        }
        return kStatusSuccess;
    }

    uint32_t Request(RequestType type, uint32_t oid, uint32_t* value) override {
        if (fd_ < 0) return kStatusFailure;
        if (type == RequestType::Query && oid == kOidMaximumLookahead) {
            ifreq request{};
            std::memcpy(request.ifr_name, name_.c_str(), name_.size() + 1);
            // The MTU leaves out the Ethernet header, just as the packet sizes given to the sink
            // do.
            if (::ioctl(fd_, SIOCGIFMTU, &request) != 0) return kStatusFailure;
            *value = static_cast<uint32_t>(request.ifr_mtu);
            return kStatusSuccess;
        }
        if (type == RequestType::Set && oid == kOidCurrentLookahead) {
            lookahead_.store(*value);
            return kStatusSuccess;
        }
        if (type == RequestType::Set && oid == kOidCurrentPacketFilter) {
            // Only the promiscuous bit has an effect; a filter with other bits is accepted without
            // further action.
            bool wanted = (*value & kPacketTypePromiscuous) != 0;
            // The membership is touched only when the bit changes, so one drop always matches one
            // add. A failed call leaves promiscuous_ as it was and can be repeated.
            if (wanted != promiscuous_) {
                packet_mreq membership{};
                membership.mr_ifindex = index_;
                membership.mr_type = PACKET_MR_PROMISC;
                int option = wanted ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
                if (::setsockopt(fd_, SOL_PACKET, option, &membership, sizeof membership) != 0) return kStatusFailure;
                promiscuous_ = wanted;
            }
            return kStatusSuccess;
        }
        if (type == RequestType::Query && oid == kOidMacOptions) {
            // Frames are read into plain memory: the look-ahead can be copied as a block.
            *value = kMacOptionCopyLookahead;
            return kStatusSuccess;
        }
        return kStatusNotSupported;
    }

    // The socket is a raw one, so the frame must bring its own MAC header. Unlike on the loopback
    // adapter, a sent frame does not come back: ReceiveLoop skips outgoing ones.
    uint32_t Send(const uint8_t* frame, uint32_t length) override {
        if (fd_ < 0) return kStatusFailure;
        ssize_t n = 0;
        do {
            n = ::send(fd_, frame, length, 0);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(length) ? kStatusSuccess : kStatusFailure;
    }

    uint32_t TransferData(void* receiveContext, uint32_t offset, uint32_t bytes, uint8_t* dest,
                          uint32_t* transferred) override {
        const auto* frame = static_cast<const ReceivedFrame*>(receiveContext);
        *transferred = 0;
        // The offset counts from behind the MAC header. Checking it first keeps the subtraction
        // below from wrapping; an offset equal to the size yields zero bytes and success.
        if (frame == nullptr || offset > frame->size) return kStatusFailure;
        uint32_t n = std::min(bytes, frame->size - offset);
        std::memcpy(dest, frame->packet + offset, n);
        *transferred = n;
        return kStatusSuccess;
    }

    // Wakes the loop, waits for it and only then closes the descriptors, as a closed number could
    // be reused while the loop still polls it. It must not be called from the sink's Receive,
    // where the thread would join itself. A repeated call finds no thread and no descriptors and
    // does nothing.
    uint32_t Close() override {
        if (receiver_.joinable()) {
            uint64_t one = 1;
            ssize_t ignored = ::write(stopFd_, &one, sizeof one);
            (void)ignored;
            receiver_.join();
        }
        CloseDescriptors();
        return kStatusSuccess;
    }

private:
    // Expects that no receiver thread is running. promiscuous_ goes back to false because the next
    // socket starts without a membership.
    void CloseDescriptors() {
        if (fd_ >= 0) ::close(fd_);  // also ends the promiscuous membership
        if (stopFd_ >= 0) ::close(stopFd_);
        fd_ = -1;
        stopFd_ = -1;
        promiscuous_ = false;
        sink_ = nullptr;
    }

    // Handles one frame per pass until the stop event fires or poll fails for good. The buffer is
    // reused, so a frame's bytes hold only until the sink's Receive returns.
    void ReceiveLoop() {
        std::vector<uint8_t> room(kVlanTag + kReceiveRoom);
        alignas(tpacket_auxdata) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop event is looked at before the socket, so steady traffic cannot hold up
            // Close.
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;

            uint8_t* frame = room.data() + kVlanTag;  // room in front to put a stripped tag back
            sockaddr_ll from{};
            iovec part{frame, kReceiveRoom};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            // MSG_TRUNC makes the call return the frame's real length even when it exceeds the
            // buffer. MSG_DONTWAIT keeps the thread from blocking here, where the stop event would
            // go unseen.
            ssize_t n = ::recvmsg(fd_, &message, MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0) continue;  // EAGAIN, EINTR, or an error the socket reported once (interface down)
            // A protocol does not receive its own sends, nor what the host sends on the interface.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            if (static_cast<size_t>(n) > kReceiveRoom || (message.msg_flags & MSG_TRUNC) != 0) continue;
            size_t length = static_cast<size_t>(n);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
                tpacket_auxdata aux{};
                std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                // The tag goes behind the two 6-byte addresses, so a frame shorter than 12 bytes
                // has no place for it.
                if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || length < 12) continue;
                // Without a protocol reported by the kernel the tag is taken as the ordinary
                // 0x8100.
                uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETH_P_8021Q;
                // The addresses move 4 bytes forward into the spare room and the rest stays put.
                // With control value 5, a 60-byte frame gets 81 00 00 05 at offsets 12 to 15, its
                // EtherType now stands at 16, and the length becomes 64. Source and target
                // overlap, which rules out memcpy.
                std::memmove(frame - kVlanTag, frame, 12);
                frame -= kVlanTag;
                frame[12] = static_cast<uint8_t>(tpid >> 8);
                frame[13] = static_cast<uint8_t>(tpid);
                frame[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
                frame[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
                length += kVlanTag;
            }
            // A shorter frame would make the packet size below wrap.
            if (length < kMacHeader) continue;
            ReceivedFrame received{frame + kMacHeader, static_cast<uint32_t>(length - kMacHeader)};
            uint32_t limit = lookahead_.load();
            // With a limit of 1500, a 1504-byte packet comes with 1500 bytes of look-ahead, and
            // the last 4 are available through TransferData.
            uint32_t lookahead = limit == 0 ? received.size : std::min(limit, received.size);
            sink_->Receive(&received, frame, kMacHeader, received.packet, lookahead, received.size);
        }
    }

    // Kept because the MTU ioctl finds the interface by name, not by index.
    std::string name_;
    int index_ = 0;
    int fd_ = -1;
    // Written once by Close to wake the poll in ReceiveLoop, which otherwise waits without a
    // timeout.
    int stopFd_ = -1;
    bool promiscuous_ = false;
    std::atomic<uint32_t> lookahead_{0};  // 0 until set: the whole packet
    ReceiveSink* sink_ = nullptr;
    std::thread receiver_;
};

}  // namespace

std::unique_ptr<Adapter> MakePacketAdapter() { return std::make_unique<PacketAdapter>(); }

}  // namespace zqethdev
