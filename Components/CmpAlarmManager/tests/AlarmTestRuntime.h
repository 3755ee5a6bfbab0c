// The alarm bridge in a running system for tests: the component manager starts it from a static
// table with the event manager, the loggers, the settings, the file layer over a test directory
// (the program directory and device root), the service server behind the secure channel, and a
// peer that creates the application manager's and the device's reset events and, when asked,
// stands in for the user manager. Requests arrive through the service server's channel double on
// a channel with a session bound.
#pragma once

#include "CmpAlarmManagerItf.h"

#include "CmpEventMgrItf.h"
#include "DebugOutCapture.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace alarmtest {

using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannel = 3;
// A reply space that leaves the tag writer this many bytes: the reply's service header and the
// 20 bytes every writer keeps for a header of its own come on top.
inline constexpr RTS_UI32 ReplySpaceFor(RTS_UI32 free) { return 20 + 20 + free; }

struct Options {
    // The user manager's answer for the session on "Device"; ERR_OK without a stand-in.
    bool userManager = false;
    RTS_RESULT refusal = ERR_OK;
    RTS_UI32 replySize = ReplySpaceFor(4000);
};

class AlarmRuntime {
public:
    AlarmRuntime();
    ~AlarmRuntime();
    AlarmRuntime(const AlarmRuntime&) = delete;
    AlarmRuntime& operator=(const AlarmRuntime&) = delete;

    bool Start(const Options& options = Options{});
    void Stop();

    ServiceReply Call(RTS_UI16 service, const Bytes& content = {});
    // The rights the stand-in of the user manager was asked for, "" when it was not asked.
    std::string AskedFor() const;

    // Posts the application manager's "after reset" (kind, record version) and the device's
    // "reset origin".
    void PostAppReset(RTS_UI16 kind, RTS_UI16 version);
    void PostDeviceResetOrigin();

    const velmora::test::TestDir& dir() const { return dir_; }

private:
    struct Channel;
    velmora::test::TestDir dir_;
    velmora::test::DebugOutCapture quiet_;  // start banners and log lines stay out of the test output
    Options options_;
    bool running_ = false;
    std::unique_ptr<Channel> channel_;
};

// A native subscriber of one of the three events for the time it lives.
class Subscriber {
public:
    using Handler = std::function<void(EventParameter*)>;
    Subscriber(RTS_UI32 eventId, Handler handler);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

private:
    RTS_HANDLE hEvent_ = RTS_INVALID_HANDLE;
    void* handler_ = nullptr;  // the Handler, the callback's user parameter
};

}  // namespace alarmtest
