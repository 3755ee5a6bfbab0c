// The monitoring component in a running system for tests: the runtime's task execution with the
// test application loaded as "App1" (tests/support/IecRuntime.h), the service server behind the
// secure channel with requests arriving through the channel double, DovUruvuvi2, and a peer that
// stands in for the force component, the I/O manager and the user manager and subscribes to the
// write and force events. One runtime serves every test of the program; it
// starts before the first test.
#pragma once

#include "CmpIecTaskItf.h"
#include "DovUruvuvi2Itf.h"
#include "IecRuntime.h"
#include "Mon2Assembler.h"
#include "ServiceClient.h"
#include "TaskRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mon2test {

using velmora::test::Bytes;
using velmora::test::Mon2Asm;
using velmora::test::Mon2Code;
using velmora::test::Mon2Hex;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

inline constexpr RTS_UI32 kChannel = 3;
inline constexpr RTS_UI32 kAppSession = 0x80000071u;
// An online session whose every access check the peer's user manager refuses.
inline constexpr RTS_UI32 kRefusedSession = 0x800000EEu;
inline constexpr RTS_UI32 kPeerCmpId = 0x7E50;

// Memory below 4 GiB for the interpreter's buffers and a fake application's areas.
class LowMemory {
public:
    explicit LowMemory(size_t bytes);
    ~LowMemory();
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
    RTS_UI8* data() const { return data_; }
    size_t size() const { return size_; }

private:
    RTS_UI8* data_;
    size_t size_;
};

// What the peer saw and how it answers.
struct ForceCall {
    bool add;  // AppAddForceValue, else AppReleaseForceValue
    AppForceVarRef ref;
    AppForceValue value;  // add only
    Bytes referenced;     // add with IsPointer: the bytes the value names
    RTS_UI32 restore;     // release only
};
struct EventSeen {
    RTS_UI32 eventId;
    RTS_UI16 paramId;
    Mon2WriteEventParam write;
    Mon2ForceEventParam force;
    AppForceVarRef ref;  // a copy of what force events name
};
struct PeerState {
    std::mutex lock;
    std::vector<ForceCall> forces;
    std::vector<EventSeen> events;
    RTS_UI32 denyEvent = 0;            // the prepare event a subscriber refuses, 0 none
    std::vector<RTS_UI32> disabledOps;  // operations of CmpApp the operation query refuses
    std::vector<RTS_UI32> askedOps;     // operations of CmpApp the query was asked about, in order
    RTS_RESULT forceResult = ERR_OK;   // what AppAddForceValue and AppReleaseForceValue answer
    // A parameter of the I/O manager: (type 7, instance 1, parameter 3) holds these bytes.
    RTS_UI8 ioParameter[4] = {0xA5, 0x5A, 0x01, 0x80};
    Bytes ioWritten;
};
PeerState& Peer();
void ResetPeer();

// The runtime of the program, started by the test environment.
struct Runtime {
    velmora::test::IecRuntime* runtime = nullptr;
    velmora::test::IecLoadedApp* app = nullptr;
    ApplicationRecord* record = nullptr;
};
Runtime& TheRuntime();

// Address of a symbol of App1 in its areas.
RTS_UI8* Symbol(const std::string& name);
std::map<std::string, uint64_t> Symbols();

// A channel of the channel double with a client whose online session (one of the channel's own
// when 0) is bound to it; the application session kAppSession of App1 is bound to the channel
// kChannel. replySize: the channel's reply space, service header included.
ServiceClient& Client(RTS_UI32 channel = kChannel, RTS_UI32 session = 0, RTS_UI32 replySize = 4096);
RTS_UI32 SessionOf(RTS_UI32 channel);

// Request content: tag 1 for App1's session, then the lists.
Bytes AppTag(RTS_UI32 appSession = kAppSession);
Bytes AppTagWithGuid(RTS_UI32 appSession, const RTS_GUID& guid);
struct ReadItem {
    RTS_UI16 id;
    RTS_UI32 size;
    Mon2Code code;
    RTS_UI32 typeClass = 0;
};
Bytes Tagged(const std::vector<ReadItem>& items);
// sizeClass 0: the Size field follows the head.
Bytes PackedEntry(RTS_UI16 id, RTS_UI32 sizeClass, RTS_UI32 size, const Mon2Code& code);
Bytes Packed(const Bytes& entries);
Bytes WriteEntry(RTS_UI16 kind, const Bytes& value, const Mon2Code& code);
Bytes Writes(const Bytes& entries);

// The answers of tag 0x40 as (head, value or error) for the layout of each entry.
struct Answer {
    RTS_UI16 head = 0;
    bool error = false;
    RTS_UI32 result = 0;  // error answers
    Bytes value;
};
// lengths: for packed entries the size of each value answer (tagged answers carry theirs).
std::vector<Answer> Answers(const ServiceReply& reply, bool tagged, const std::vector<RTS_UI32>& sizes = {});
// Tag 0x41's result, 0 when the reply has none.
RTS_UI32 ReplyResult(const ServiceReply& reply);

// Programs.
// A read program that leaves the address of the symbol.
Mon2Code AddressOf(const std::string& symbol);
// A write program: read-only pass leaves {target, 0}; write pass copies the value there.
Mon2Code CopyWrite(RTS_UI32 target);

using velmora::test::RunInTask;

template <typename F>
bool Eventually(F f, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// Entries of the default logger whose text contains the part.
int LogCount(const std::string& part);

inline RTS_UI32 Le32(const Bytes& b, size_t at) {
    return static_cast<RTS_UI32>(b[at]) | static_cast<RTS_UI32>(b[at + 1]) << 8 | static_cast<RTS_UI32>(b[at + 2]) << 16 |
           static_cast<RTS_UI32>(b[at + 3]) << 24;
}
inline RTS_UI16 Le16(const Bytes& b, size_t at) { return static_cast<RTS_UI16>(b[at] | b[at + 1] << 8); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes LeBytes(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}

}  // namespace mon2test
