// A private X server (Xvfb) for tests that need a real display.
//
// Display numbers are tried one by one from a per-process start: a fixed number either gets
// its lock and reports ready, or the server exits and the next number is tried. Letting
// Xvfb pick with -displayfd alone can report a number it then loses to a concurrent server.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace velmora::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is not installed or no display could be had. A server that starts over
    // (Xvfb's default, which tests leave out unless they are about it) resets whenever its last
    // client leaves. Keys do not repeat while held (the server's -r).
    bool Start(const std::string& screen = "800x600x24", bool startsOver = false);
    void Stop();
    // Ends the server at once, as a crash would.
    void Kill();

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // Absolute path of a program found in PATH, or empty.
    static std::string FindInPath(const char* program);

    // Runs an X tool (a shell command line) on this display and returns what it printed.
    std::string Run(const std::string& command) const;
    // The first window an xdotool search finds, waiting for one to appear; empty after the time.
    std::string FindWindow(const std::string& search, uint32_t timeoutMs = 20000) const;

private:
    bool TryDisplay(const std::string& binary, int number, const std::string& screen, bool startsOver);

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace velmora::test
