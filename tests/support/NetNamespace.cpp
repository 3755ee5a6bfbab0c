/*
 * Gives tests real Linux networking in two ways: by running the ip tool as a child process, and by
 * direct system calls such as unshare, setns and packet sockets. Children inherit the network
 * namespace of the thread that spawns them, so a veth pair lands wherever the calling thread is at
 * that moment. NetNamespace and PacketPeer own what they made and release it in their destructors.
 */
#include "NetNamespace.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace velmora::test {
namespace {

// The child is made by the calling thread, so it lives in that thread's network namespace.
int Run(const std::vector<std::string>& argv, bool quiet = false) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        // The child applies these in order: stdout goes to /dev/null first, then stderr becomes a
        // duplicate of it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait with EINTR; giving up then would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool HaveIpTool() { return Run({"ip", "-V"}, true) == 0; }

int RunProgram(const std::vector<std::string>& argv, bool quiet) { return Run(argv, quiet); }

void RunInNewNetNamespace(const std::function<void()>& scenario) {
    std::thread thread([&scenario] {
        // unshare with this flag moves the calling thread alone, so the threads of the test
        // program keep their network.
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
        }
        scenario();
    });
    thread.join();
}

bool AddVethPair(const std::string& end, const std::string& peer) {
    if (Run({"ip", "link", "add", end, "type", "veth", "peer", "name", peer}) != 0) return false;
    for (const std::string& name : {end, peer}) {
        // /proc/sys/net is the namespace of the thread that opens it.
        std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6") << "1";
        if (Run({"ip", "link", "set", name, "up"}) != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

NetNamespace::NetNamespace(std::string name) : name_(std::move(name)) {
    ok_ = Run({"ip", "netns", "add", name_}, true) == 0;
}

NetNamespace::~NetNamespace() {
    // When the add failed, for instance because the name was already taken, the existing namespace
    // is not this object's to delete.
    if (ok_) Run({"ip", "netns", "del", name_}, true);
}

bool NetNamespace::Enter() const {
    if (!ok_) return false;
    // "ip netns" keeps a file per named namespace here. The descriptor is needed just for setns;
    // the thread stays inside after it is closed.
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

std::vector<std::string> NetNamespace::Exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// ---------------------------------------------------------------------------------------------

PacketPeer::PacketPeer(const std::string& interface) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PacketPeer::~PacketPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool PacketPeer::Send(const std::vector<uint8_t>& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

bool PacketPeer::Receive(uint16_t etherType, std::vector<uint8_t>* frame, uint32_t withinMs) {
    const uint64_t deadline = pal::ClockNs() + withinMs * 1000000ull;
    for (;;) {
        const uint64_t now = pal::ClockNs();
        if (now >= deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        // Rounded up so that the last fraction of a millisecond does not become a zero time-out
        // and a busy loop: 400000 ns left gives 0 + 1 = 1 ms. Time-outs and interruptions both
        // return to the deadline check.
        if (::poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1)) <= 0) continue;
        uint8_t buffer[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Anything shorter than the 14-byte Ethernet header has no EtherType to read. A packet
        // socket also sees the frames its own host sends, which are dropped here.
        if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
        // The EtherType is in bytes 12 and 13, high byte first: 0x08 and 0x00 give 0x0800, so
        // callers pass it in host order.
        if (((buffer[12] << 8) | buffer[13]) != etherType) continue;
        frame->assign(buffer, buffer + n);
        return true;
    }
}

}  // namespace velmora::test
