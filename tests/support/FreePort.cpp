// The ports the tests hand to the servers they start. A server binds the wildcard address, which
// any socket on the port keeps from it: also a client's TIME_WAIT on another loopback address
// (the tests connect from 127.0.0.2 and up to play other clients), which a port picked on
// 127.0.0.1 alone does not see. And a port handed out waits unbound until its server starts, so
// it is not handed out again meanwhile (a start picks several in a row).
#include "RuntimeProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than any test takes from picking a port to its server's bind (a runtime's start on a
// busy machine takes two minutes at the most).
constexpr auto kHandedOutFor = std::chrono::minutes(10);
// Ports of the window the system may offer before a fresh one: each offer is held until the
// choice is made, so the next attempt gets another port.
constexpr int kAttempts = 256;

std::mutex s_mutex;
std::deque<std::pair<Clock::time_point, unsigned>> s_handedOut;  // oldest first

// A socket bound to a port of the system's choice on the wildcard address, and that port; the
// socket is -1 when there is no port left.
std::pair<int, unsigned> BindAnyPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return {-1, 0};
    }
    return {fd, ntohs(address.sin_port)};
}

bool HandedOut(unsigned port) {
    return std::any_of(s_handedOut.begin(), s_handedOut.end(), [port](const auto& e) { return e.second == port; });
}

}  // namespace

unsigned RuntimeProcess::FreePort() {
    std::lock_guard lock(s_mutex);
    const Clock::time_point now = Clock::now();
    while (!s_handedOut.empty() && now - s_handedOut.front().first > kHandedOutFor) s_handedOut.pop_front();
    std::vector<int> held;
    unsigned port = 0;
    for (int attempt = 0; attempt < kAttempts && port == 0; ++attempt) {
        const auto [fd, offered] = BindAnyPort();
        if (fd < 0) break;
        held.push_back(fd);
        if (!HandedOut(offered)) port = offered;
    }
    for (const int fd : held) close(fd);
    if (port != 0) s_handedOut.emplace_back(now, port);
    return port;
}

}  // namespace velmora::test
