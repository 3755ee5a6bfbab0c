// Whether an X display answers, asked on a connection of our own that a time-out bounds. Xlib's
// XOpenDisplay has no time-out: a display that accepts the connection and never answers it (a
// server that hangs, a forwarding that leads nowhere) holds the caller for good, and the runtime
// opens its display before it starts anything else. So the display is asked first, where Xlib
// would find it, with the connection set-up request whose answer's first byte every server sends
// (success, failure or "authenticate"): a display that sends none in time is left out.
#include "PalUiBackend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace pal::ui::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTcpPortBase = 6000;
constexpr const char* kUnixSocketDir = "/tmp/.X11-unix/X";

// The set-up request: byte order 'l' (little endian), protocol 11.0, no authorisation.
constexpr unsigned char kSetupRequest[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Endpoint {
    enum Kind { kUnknown, kLocal, kTcp } kind = kUnknown;
    bool abstractOnly = false;  // "unix/:n": Xlib asks only the abstract socket on Linux
    std::string host;
    int number = 0;
};

// "[protocol/][host]:number[.screen]", as Xlib reads it; forms this does not know (DECnet's
// "host::n", IPv6 in brackets, a socket path) are kUnknown and left to Xlib.
Endpoint ParseDisplay(const std::string& name) {
    Endpoint e;
    std::string rest = name;
    std::string protocol;
    if (const size_t slash = rest.find('/'); slash != std::string::npos && slash != 0) {
        protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || rest.empty() || rest[0] == '/' || rest.find('[') != std::string::npos ||
        (colon > 0 && rest[colon - 1] == ':')) {
        return e;
    }
    const std::string digits = rest.substr(colon + 1, rest.find('.', colon) - colon - 1);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return e;
    e.number = std::atoi(digits.c_str());
    e.host = rest.substr(0, colon);
    if (protocol.empty() || protocol == "unix" || protocol == "local") {
        if (e.host.empty() || e.host == "unix" || protocol == "unix" || protocol == "local") {
            e.kind = Endpoint::kLocal;
            e.abstractOnly = protocol == "unix";
            return e;
        }
    }
    if (protocol.empty() || protocol == "tcp" || protocol == "inet" || protocol == "inet6") e.kind = Endpoint::kTcp;
    return e;
}

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connect that the deadline bounds; the descriptor, or -1 with errno.
int ConnectBefore(int family, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, address, length) == 0) return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (::poll(&p, 1, MsLeft(deadline)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
            if (error == 0) return fd;
            errno = error;
        } else {
            errno = ETIMEDOUT;
        }
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

int ConnectLocal(const Endpoint& e, Clock::time_point deadline, std::string* where) {
    const std::string path = kUnixSocketDir + std::to_string(e.number);
    int fd = -1;
    for (const bool abstract : {true, false}) {
        if (!abstract && e.abstractOnly) break;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(address.sun_path + offset, path.c_str(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
        fd = ConnectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, deadline);
        *where = abstract ? "@" + path : path;
        if (fd >= 0) return fd;
    }
    return fd;
}

int ConnectTcp(const Endpoint& e, Clock::time_point deadline, std::string* where) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(kTcpPortBase + e.number);
    *where = e.host + " port " + port;
    if (::getaddrinfo(e.host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a != nullptr && fd < 0 && MsLeft(deadline) > 0; a = a->ai_next) {
        fd = ConnectBefore(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    }
    ::freeaddrinfo(list);
    return fd;
}

}  // namespace

std::string EffectiveDisplay(const std::string& display) {
    const char* env = std::getenv("DISPLAY");
    return !display.empty() ? display : (env != nullptr ? env : "");
}

bool DisplayAnswers(const std::string& display, int timeoutMs, std::string* why, int* pHeld, bool* pTimedOut) {
    if (pHeld != nullptr) *pHeld = -1;
    if (pTimedOut != nullptr) *pTimedOut = false;
    const Endpoint e = ParseDisplay(EffectiveDisplay(display));
    if (e.kind == Endpoint::kUnknown) return true;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string where;
    const int fd = e.kind == Endpoint::kLocal ? ConnectLocal(e, deadline, &where) : ConnectTcp(e, deadline, &where);
    if (fd < 0) {
        if (pTimedOut != nullptr) *pTimedOut = errno == ETIMEDOUT;
        *why = "cannot be reached at " + where + ": " + std::strerror(errno);
        return false;
    }
    bool answered = false;
    if (::send(fd, kSetupRequest, sizeof(kSetupRequest), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kSetupRequest))) {
        pollfd p{fd, POLLIN, 0};
        unsigned char first = 0;
        // A close without an answer counts as one: Xlib then fails at once instead of waiting.
        answered = ::poll(&p, 1, MsLeft(deadline)) == 1 && ::recv(fd, &first, 1, 0) >= 0;
    }
    if (answered && pHeld != nullptr) {
        *pHeld = fd;
    } else {
        ::close(fd);
    }
    if (!answered) {
        if (pTimedOut != nullptr) *pTimedOut = MsLeft(deadline) == 0;
        *why = "accepted the connection at " + where + " and did not answer within " + std::to_string(timeoutMs) + " ms";
    }
    return answered;
}

}  // namespace pal::ui::detail
