// An X display that accepts connections and never answers them, as a hung X server (or a
// forwarding that leads nowhere) does: a TCP listener on 127.0.0.1 at port 6000 + n, its display
// name "127.0.0.1:n". It takes every connection and keeps it open without a byte, until it ends.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class SilentXDisplay {
public:
    // False when no listener could be made (the display name is then empty).
    bool Start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            ntohs(address.sin_port) <= 6000) {
            return false;
        }
        display_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port) - 6000);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    held_.push_back(fd);
                    accepted_.fetch_add(1);
                }
            }
        });
        return true;
    }
    ~SilentXDisplay() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }

    const std::string& display() const { return display_; }
    // Connections taken so far.
    int accepted() const { return accepted_.load(); }

private:
    int listener_ = -1;
    std::string display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
};

}  // namespace velmora::test
