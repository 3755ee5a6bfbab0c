// A host that connects to the runtime's TCP port and claims to be its parent router: it sends an
// address notification, as a router does on its subnets. The runtime keeps its address and its
// way to every other client; a client on the project's own stack then opens a channel and
// identifies the device as always.
#include "CmpChannelMgrPackages.h"
#include "IdentifiesAsAlways.h"
#include "RuntimeOnFreePort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using velmora::test::Bytes;

namespace {

constexpr RTS_UI32 kMagic = 0xE8170100u;
constexpr uint32_t kWaitMs = 30000;  // a hang guard, never a bound on speed

// The notification in a broadcast block (8-byte form, no receiver words) in its TCP frame: the
// sender's address 7777, subnet 3 below it.
Bytes NotificationFrame() {
    Bytes note(42, 0);
    note[0] = 1;   // kind
    note[1] = 1;   // free bits valid
    note[2] = 4;
    note[3] = 1;   // parent address words
    note[4] = 0x77;
    note[5] = 0x77;
    note[34] = 0x30;  // prefix: subnet 3
    note[38] = 4;     // prefix bits
    Bytes block = {0xC5, static_cast<RTS_UI8>((15 << 3) | 4), 0, 2, 0, 0x30, 0x42, 0x43, 0x12, 0x34, 0x7F, 0x00, 0x00, 0x01};
    block.resize(16, 0);  // padded to a multiple of 4
    block.insert(block.end(), note.begin(), note.end());
    Bytes frame(8);
    chpkg::Put32(&frame[0], kMagic);
    chpkg::Put32(&frame[4], static_cast<RTS_UI32>(block.size() + 8));
    frame.insert(frame.end(), block.begin(), block.end());
    return frame;
}

class RouterParentE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(RouterParentE2E, AHostOnTheTcpPortCannotBecomeTheParentRouter) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const Bytes frame = NotificationFrame();
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));

    // The runtime has read the notification once it says what it made of it: refused, or (as it
    // was) taken, with its address moved below the claimed parent.
    const std::string refused = "Address notification over TCP from <ipaddress>127.0.0.1</ipaddress>";
    const std::string taken = "address to <address>(7777:";
    for (uint32_t waited = 0; waited < kWaitMs; waited += 100) {
        const std::string out = runtime_->Output();
        if (out.find(refused) != std::string::npos || out.find(taken) != std::string::npos) break;
        usleep(100 * 1000);
    }
    EXPECT_EQ(runtime_->Output().find(taken), std::string::npos) << runtime_->Output();
    EXPECT_NE(runtime_->Output().find(refused), std::string::npos) << runtime_->Output();

    // With the claimed parent still connected, another client reaches the runtime.
    velmora::test::ExpectIdentifiesAsAlways(port_, *runtime_);
    close(fd);
}

}  // namespace
