// The UDP block driver with the router and the name service in the test process, on an adapter
// list the test makes up: its adapters carry addresses of 127.0.0.0/8, which all lie on the
// loopback device, so that several "hosts" and their broadcast addresses are real sockets of
// this machine without touching its networks. Peers are plain UDP sockets (NameServicePeer).
// The runtime clock is a fake one that follows real time; tests may jump it ahead.
#pragma once

#include "CmpCommunicationLibItf.h"
#include "NameServicePeer.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace udptest {

using velmora::test::Bytes;
using velmora::test::Datagram;
using velmora::test::UdpPeer;
using velmora::test::Words;

struct FakeAdapter {
    std::string name;
    std::string ip;
    std::string mask;
    bool ppp = false;
    bool up = true;
};
// What the adapter list reports from now on (it is read again on every query during the test).
void SetAdapters(const std::vector<FakeAdapter>& adapters);

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& condition);

// Log texts written since the object was made.
class LogTap {
public:
    LogTap();
    std::string Text() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    RTS_I32 start_;
};

// Protocol id of the tests' own router handler, which records what arrives.
inline constexpr RTS_UI8 kTestProtocol = 10;
struct Arrival {
    Words sender;
    Bytes payload;
};
std::vector<Arrival> Arrivals();

class UdpStackTest : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }
    // Writes the configuration (sections included), sets the adapters and runs the hooks of
    // settings, adapter list, events, target identity, router, UDP driver (task started) and
    // name service. A comm-cycle thread runs the components' CH_COMM_CYCLE.
    // With `polling`, the driver runs without its task, as when the task cannot be made: the
    // comm cycle receives.
    void Start(const std::string& config, const std::vector<FakeAdapter>& adapters, bool polling = false);
    void Stop();
    static void AdvanceMs(RTS_UI32 ms);
    // The router's own node address (instance 0).
    static Words HostAddress();
    velmora::test::TestDir dir;

private:
    bool started_ = false;
};

}  // namespace udptest
