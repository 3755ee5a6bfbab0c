// The PLC shell in a running system for tests: the component manager starts it from a static
// table with the event manager, the loggers, the settings on a real configuration file, the
// service server behind the secure channel and the components a test adds; requests arrive
// through the channel double of the service server's tests, each channel with a session bound.
// Tests of other components that register shell commands use it as well.
#pragma once

#include "DebugOutCapture.h"
#include "PlcShellClient.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace shelltest {

using velmora::test::PlcShellClient;
using velmora::test::ShellPage;

inline constexpr RTS_UI32 kChannel = 3;

struct Options {
    // Rows after the shell's own, in this order.
    std::vector<StaticComponentTable> components;
    // Lines of the configuration file (sections included).
    std::string config;
    // Reply space of each channel, service header included.
    RTS_UI32 replySize = 4096;
};

class ShellRuntime {
public:
    ShellRuntime();
    ~ShellRuntime();
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    // Starts the runtime; false when a component did not become ready.
    bool Start(const Options& options = Options{});
    void Stop();
    bool running() const { return running_; }

    // A channel with its own client and session, opened on first use.
    velmora::test::ServiceClient& Client(RTS_UI32 channel = kChannel);
    PlcShellClient& Shell(RTS_UI32 channel = kChannel);
    // One page of a command line on the test channel.
    ShellPage Page(const std::string& command, const std::string& arguments = "", RTS_UI32 page = 0) {
        return Shell().Page(command, arguments, page);
    }
    // Every page of a command line on the test channel, joined.
    std::string All(const std::string& command, const std::string& arguments = "") {
        return Shell().All(command, arguments);
    }

    const velmora::test::TestDir& dir() const { return dir_; }

private:
    struct Channel;
    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    Options options_;
    bool running_ = false;
    std::map<RTS_UI32, std::unique_ptr<Channel>> channels_;
};

}  // namespace shelltest
