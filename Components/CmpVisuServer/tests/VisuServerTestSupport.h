// The visualisation service group in a running system: the component manager starts the handler,
// the bitmap pool and CmpVisuServer from a static table (with the pools, loggers, settings on a
// real file, the event manager, the file layer over a temporary directory and the application
// manager), and the application's visualisation code is played by FakeIecVisu, one cycle at a time
// on the test's thread. Requests go straight to HandleVisuService, with a reply space of the
// test's choice, as the web-visualisation handler and the service server hand them over.
#pragma once

#include "CmpLogTestEntries.h"
#include "CmpVisuServerInternal.h"
#include "FakeIecVisu.h"
#include "ServiceClient.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace visusrvtest {

using velmora::test::Bytes;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr const char* kApp = "VisuApp";
inline constexpr RTS_UI32 kChannel = 7;

struct Reply {
    RTS_RESULT result = ERR_FAILED;
    Bytes content;
    bool wellFormed = false;
    std::vector<Tag> tags;

    // A copy of the first top-level tag of the id (the reply is often a temporary).
    std::optional<Tag> Find(RTS_UI32 id) const;
};

// What a request still running in the service group's handler does when the runtime exits: the
// service server's unregistration of the handler runs it (the real one waits for it).
std::function<void()>& RunningRequest();
// A request that still runs when the service server's wait for it has run out: the
// unregistration answers ERR_TIMEOUT, and the request goes on after the component's exit step
// (the test's service server runs it at the runtime's next exit step, CH_EXIT2).
std::function<void()>& OutlivingRequest();

// Bytes as little-endian words.
Bytes Words(std::initializer_list<RTS_UI32> words);

class VisuServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the runtime, prepares the application's download and the fake visualisation (not
    // yet cycling).
    void Start(const std::string& config = "");
    void Stop();

    Reply Call(RTS_UI16 service, const Bytes& content, RTS_UI32 replySize = 4096, RTS_UI32 channel = kChannel);

    // A client registered over the channel and taken over by the visualisation; its id.
    VishClientId Client(RTS_UI32 channel = kChannel);
    // Writes the frame into the client's buffer at the next cycle (commands of the given size).
    void Frame(VishClientId client, RTS_UI32 bytes);
    // A request container 132: an event of the type for the client, and a continuation id.
    static Bytes PaintRequest(VishClientId client, RTS_I32 type = VISU_EVENT_PAINT, RTS_UI32 continuation = 0);
    // Entries of CmpVisuServer whose text contains the text.
    std::vector<LogEntry> Logged(const std::string& text) const;

    velmora::test::TestDir dir_;
    bool running_ = false;
    std::unique_ptr<velmora::test::FakeIecVisu> visu_;
};

}  // namespace visusrvtest
