// The question whether an X display answers, asked before Xlib (which has no time-out) connects:
// a display that accepts the connection and never answers is found out within the time-out, one
// that answers the set-up request passes, one where nobody listens says so, and names of forms
// the question does not read are left to Xlib.
#include "PalUiBackend.h"
#include "SilentXDisplay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using pal::ui::detail::DisplayAnswers;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A display on the abstract local socket of display n that answers each set-up request with the
// first byte of a refusal (0, "failed"), as a server does for a client it does not let in.
class AnsweringLocalDisplay {
public:
    explicit AnsweringLocalDisplay(int number) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.c_str(), path.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 4) == 0;
        if (ok_) {
            thread_ = std::thread([this] {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                unsigned char request[12];
                if (::recv(client, request, sizeof(request), MSG_WAITALL) == sizeof(request)) {
                    const unsigned char failed = 0;
                    ::send(client, &failed, 1, MSG_NOSIGNAL);
                }
                ::close(client);
            });
        }
    }
    ~AnsweringLocalDisplay() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

TEST(PalUiDisplayProbe, ADisplayThatAcceptsAndNeverAnswersIsFoundOutWithinTheTimeOut) {
    velmora::test::SilentXDisplay silent;
    ASSERT_TRUE(silent.Start());
    std::string why;
    bool timedOut = false;
    const auto start = Clock::now();
    EXPECT_FALSE(DisplayAnswers(silent.display(), 300, &why, nullptr, &timedOut));
    EXPECT_TRUE(timedOut);
    const long long took = MsSince(start);
    EXPECT_GE(took, 250);
    // Ten seconds tell a probe bounded by its time-out from one without end, and leave a loaded
    // machine room.
    EXPECT_LT(took, 10000) << "bounded by the time-out";
    EXPECT_NE(why.find("accepted the connection at 127.0.0.1 port"), std::string::npos) << why;
    EXPECT_NE(why.find("did not answer within 300 ms"), std::string::npos) << why;
    EXPECT_EQ(silent.accepted(), 1);
}

TEST(PalUiDisplayProbe, ADisplayThatAnswersPassesAndOneWhereNobodyListensSaysSo) {
    // Display numbers of their own: the test's network (and so its abstract sockets) is its own.
    const int number = 4000 + static_cast<int>(::getpid() % 1000);
    {
        AnsweringLocalDisplay local(number);
        ASSERT_TRUE(local.ok());
        std::string why;
        EXPECT_TRUE(DisplayAnswers(":" + std::to_string(number) + ".0", 2000, &why)) << why;
    }
    std::string why;
    bool timedOut = true;
    EXPECT_FALSE(DisplayAnswers(":" + std::to_string(number), 2000, &why, nullptr, &timedOut));
    EXPECT_FALSE(timedOut) << "refused, which may pass";
    EXPECT_NE(why.find("cannot be reached at /tmp/.X11-unix/X" + std::to_string(number)), std::string::npos) << why;
    // Forms left to Xlib.
    for (const char* name : {"host::0", "[::1]:0", "/private/tmp/launch-x/org.x:0", "nonsense"}) {
        EXPECT_TRUE(DisplayAnswers(name, 100, &why)) << name;
    }
}

}  // namespace
