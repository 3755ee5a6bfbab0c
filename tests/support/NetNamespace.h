// Networks of a test's own, for tests that need real interfaces and root: a network namespace
// (for one thread, or a named one for child programs), a veth pair in it, and a raw packet socket
// on one end of the pair as the peer of whatever is under test on the other end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

// True when iproute2's "ip" tool runs here.
bool HaveIpTool();

// Runs a program found on the PATH (no shell) in the calling thread's network namespace and
// waits for it: its exit status, -1 when it could not run. With `quiet` its output goes nowhere.
int RunProgram(const std::vector<std::string>& argv, bool quiet = false);

// Runs `scenario` on a thread of its own that first moves into a new network namespace: the
// namespace goes with that thread and with the threads it starts; the rest of the test program
// stays out. Skips the test when no namespace can be made here.
void RunInNewNetNamespace(const std::function<void()>& scenario);

// Makes the veth pair `end` - `peer` in the calling thread's network namespace and brings both
// ends up, with IPv6 off on them so that its neighbour discovery stays off the wire (tests count
// the frames that cross). True when all of it worked.
bool AddVethPair(const std::string& end, const std::string& peer);

// A named network namespace ("ip netns add"), deleted with the object; programs run in it
// through "ip netns exec".
class NetNamespace {
public:
    explicit NetNamespace(std::string name);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // False when the namespace could not be made (no rights, or no "ip netns" here).
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The argument vector that runs `argv` inside the namespace.
    std::vector<std::string> Exec(const std::vector<std::string>& argv) const;
    // Moves the calling thread into the namespace: what it starts from then on (programs,
    // sockets) lives there. True when it worked.
    bool Enter() const;

private:
    std::string name_;
    bool ok_ = false;
};

// A raw AF_PACKET socket bound to one interface: it sends frames onto that interface's wire and
// receives what arrives there.
class PacketPeer {
public:
    explicit PacketPeer(const std::string& interface);
    ~PacketPeer();
    PacketPeer(const PacketPeer&) = delete;
    PacketPeer& operator=(const PacketPeer&) = delete;

    bool ok() const { return fd_ >= 0; }
    // True when the whole frame went out.
    bool Send(const std::vector<uint8_t>& frame);
    // The next frame of the EtherType that arrived on the interface (not one sent from this
    // host) within the time; false when none came.
    bool Receive(uint16_t etherType, std::vector<uint8_t>* frame, uint32_t withinMs);

private:
    int fd_ = -1;
};

}  // namespace velmora::test
