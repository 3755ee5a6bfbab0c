// Raw Ethernet in a running system: the component manager starts SysEthernet from a static table
// with the pools, loggers, settings, event manager, socket component (adapter list), the secure
// channel and the service server; requests arrive through the service server's channel double.
// SysEthernet registers and activates the real ZQEthDev driver from the program directory, on
// the backend the test chooses (its in-memory loopback adapter, or AF_PACKET). A peer component
// stands in for the user management when a test asks for one.
#pragma once

#include "SysEthernetItf.h"

#include "CmpEventMgrItf.h"
#include "ServiceClient.h"
#include "TestDir.h"
#include "ZQEthDevLoopback.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ethtest {

using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;

inline constexpr RTS_UI32 kChannel = 5;
inline constexpr RTS_UI32 kSession = 0x80004711u;
inline constexpr RTS_UI32 kGroup = 7;
inline constexpr RTS_UI32 kAccessErrorTag = 131;  // written by the stand-in user management
inline constexpr RTS_UI16 kEtherType = 0x88B5;

struct Options {
    const char* backend = "loopback";
    bool userManager = false;  // the peer offers UserMgrHasAccessRights and UserMgrAddOnlineAccessError
    bool grantView = true;     // what it answers for the view right on "Device"
    RTS_UI32 replySize = 8192;
};

// A frame of `length` bytes: broadcast destination, a local source, our EtherType and the
// sequence number in the first payload bytes.
Bytes MakeFrame(RTS_UI32 sequence, RTS_UI32 length = 64);
RTS_UI32 SequenceOf(const RTS_UI8* frame, RTS_UI32 length);

// The first adapter of the operating system's list with a MAC address other than zero.
bool FindAdapterWithMac(std::array<RTS_UI8, 6>* pMac, std::string* pName = nullptr);

class EthRuntime : public ::testing::Test {
protected:
    void TearDown() override;

    void Start(const Options& options = Options{});
    void Stop();

    ServiceReply Call(RTS_UI16 service, const Bytes& content = {});

    // The driver's loopback hooks (after Start with the loopback backend).
    ZQEthDevLoopbackIndicateFn indicate = nullptr;
    ZQEthDevLoopbackInspectFn inspect = nullptr;

    // Frame events seen since Start: received (with the frame pointer) and sent.
    struct Seen {
        std::mutex lock;
        std::vector<RTS_UI8*> received;
        int sent = 0;
    };
    Seen& seen() { return *seen_; }

    // Log entries of the default logger with this text.
    std::vector<std::string> Logged(const std::string& text) const;

    velmora::test::TestDir dir_;
    bool running_ = false;

private:
    static void OnFrameEvent(EventParameter* pEventParam);

    std::unique_ptr<velmora::test::ServiceTransport> transport_;
    std::unique_ptr<velmora::test::ServiceClient> client_;
    std::unique_ptr<Seen> seen_ = std::make_unique<Seen>();
    std::vector<RTS_HANDLE> recorders_;
    void* lib_ = nullptr;
};

}  // namespace ethtest
