// An X display that hangs, as a hung X server (or a forwarding that leads nowhere) does: a TCP
// listener on 127.0.0.1 at port 6000 + n, its display name "127.0.0.1:n". It takes every
// connection and keeps it open until it ends. With Answer::Nothing it never sends a byte; with
// Answer::FirstByte it answers each connection set-up request with the first byte of a success
// and no more; with Answer::WholeSetUp it answers the set-up whole (a server with one screen of
// one TrueColor visual) and then nothing to any request. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

// A TCP listener on 127.0.0.1 at a free port above 6000, and the display name that leads Xlib
// there ("127.0.0.1:n" for port 6000 + n); -1 when none could be made.
inline int ListenAsTcpDisplay(std::string* pDisplay) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ntohs(address.sin_port) <= 6000) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    *pDisplay = "127.0.0.1:" + std::to_string(ntohs(address.sin_port) - 6000);
    return listener;
}

class SilentXDisplay {
public:
    enum class Answer { Nothing, FirstByte, WholeSetUp };

    explicit SilentXDisplay(Answer answer = Answer::Nothing) : answer_(answer) {}

    // False when no listener could be made (the display name is then empty).
    bool Start() {
        listener_ = ListenAsTcpDisplay(&display_);
        if (listener_ < 0) return false;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) continue;
                held_.push_back(fd);
                accepted_.fetch_add(1);
                if (answer_ != Answer::Nothing && ReadSetUpRequest(fd)) {
                    const std::vector<uint8_t> reply = SetUpReply();
                    const size_t length = answer_ == Answer::FirstByte ? 1 : reply.size();
                    if (::send(fd, reply.data(), length, MSG_NOSIGNAL) == static_cast<ssize_t>(length)) answered_.fetch_add(1);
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
    // Connections taken so far, and set-up requests answered (in part or whole).
    int accepted() const { return accepted_.load(); }
    int answered() const { return answered_.load(); }

private:
    // The request's 12 bytes and the authorisation it names behind them, within a second.
    bool ReadSetUpRequest(int fd) {
        uint8_t head[12];
        if (!ReadAll(fd, head, sizeof(head))) return false;
        const bool little = head[0] == 'l';
        auto word = [&](int at) { return little ? head[at] | head[at + 1] << 8 : head[at] << 8 | head[at + 1]; };
        const size_t name = (word(6) + 3u) & ~3u, data = (word(8) + 3u) & ~3u;
        std::vector<uint8_t> rest(name + data);
        return rest.empty() || ReadAll(fd, rest.data(), rest.size());
    }
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd w{fd, POLLIN, 0};
            if (::poll(&w, 1, 1000) != 1) return false;
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    // A success answer in little-endian order (the probe and Xlib both ask with 'l').
    static std::vector<uint8_t> SetUpReply() {
        std::vector<uint8_t> r;
        auto u8 = [&](uint32_t v) { r.push_back(static_cast<uint8_t>(v)); };
        auto u16 = [&](uint32_t v) { u8(v & 0xFF), u8(v >> 8 & 0xFF); };
        auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        u8(1), u8(0), u16(11), u16(0), u16(0);  // success, protocol 11.0, length behind (below)
        u32(1), u32(0x00200000), u32(0x001FFFFF), u32(256);  // release, resource ids, motion buffer
        u16(4), u16(0xFFFF), u8(1), u8(1);  // vendor length, request length, screens, formats
        u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);  // orders, scanline, key codes
        for (char c : std::string("hang")) u8(static_cast<uint8_t>(c));
        u8(24), u8(32), u8(32), u8(0), u32(0);  // format: depth 24, 32 bits per pixel, pad 32
        u32(0x100), u32(0x20), u32(0xFFFFFF), u32(0), u32(0);  // root, colormap, white, black, masks
        u16(640), u16(480), u16(170), u16(130), u16(1), u16(1), u32(0x21);  // sizes, maps, visual
        u8(0), u8(0), u8(24), u8(1);  // backing stores, save unders, root depth, depths
        u8(24), u8(0), u16(1), u32(0);  // depth 24 with one visual
        u32(0x21), u8(4), u8(8), u16(256), u32(0xFF0000), u32(0xFF00), u32(0xFF), u32(0);  // TrueColor
        const uint32_t words = static_cast<uint32_t>(r.size() - 8) / 4;
        r[6] = static_cast<uint8_t>(words & 0xFF);
        r[7] = static_cast<uint8_t>(words >> 8);
        return r;
    }

    Answer answer_;
    int listener_ = -1;
    std::string display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> answered_{0};
    std::vector<int> held_;
};

}  // namespace velmora::test
