// The serial-line CAN driver: its line codec as a table, and frames both ways with python3-can's
// slcan interface on the other end of a pair of pseudo-terminals (socat).
#include "CmpQRVCanL2Itf.h"
#include "IecPack.h"
#include "QrvTestSupport.h"
#include "SlcanCodec.h"
#include "SlcanDriver.h"
#include "SlcanPeer.h"

#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the codec without a device, and the driver against an outside peer. The codec test runs a
// table of lines through ParseLine and takes each accepted frame through FormatFrame and back, so
// that the two are held against each other. The peer tests first wait for the link, since the
// driver's device exists only then, and attach net 3 to it. What was sent is compared with the
// peer's log, and the echoes are checked on their way back; each test detaches the net at its end.
struct ParseCase {
    const char* line;
    slcan::LineKind kind;
    uint32_t id;
    bool ext;
    bool rtr;
    uint8_t length;
};

TEST(SlcanCodec, LinesAsATable) {
    using K = slcan::LineKind;
    // The columns after the kind count only for rows of kind Frame; the others stop after the kind
    // is checked.
    const ParseCase cases[] = {
        {"t1232AABB", K::Frame, 0x123, false, false, 2},
        {"t7FF0", K::Frame, 0x7FF, false, false, 0},
        {"T1FFFFFFF811223344556677880A0B", K::Frame, 0x1FFFFFFF, true, false, 8},  // with timestamp
        {"r1003", K::Frame, 0x100, false, true, 3},
        {"R000000015", K::Frame, 1, true, true, 5},
        {"R003615DF27DF0", K::Frame, 0x3615DF, true, true, 2},  // remote, with timestamp
        {"t8000", K::Malformed, 0, false, false, 0},       // above 11 bits
        {"T200000000", K::Malformed, 0, false, false, 0},  // above 29 bits
        {"t1239", K::Malformed, 0, false, false, 0},       // length 9
        {"t1232AAB", K::Malformed, 0, false, false, 0},    // short data
        {"t1232AABBC", K::Malformed, 0, false, false, 0},  // neither data nor timestamp
        {"t12G0", K::Malformed, 0, false, false, 0},
        {"t12", K::Malformed, 0, false, false, 0},
        {"z", K::Ignored, 0, false, false, 0},
        {"", K::Ignored, 0, false, false, 0},
        {"V1013", K::Ignored, 0, false, false, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Records that held other bytes before: a frame parses to the same bytes into either.
        slcan::Frame f, g;
        memset(static_cast<void*>(&f), 0xA5, sizeof(f));
        memset(static_cast<void*>(&g), 0x5A, sizeof(g));
        ASSERT_EQ(slcan::ParseLine(c.line, strlen(c.line), &f), c.kind);
        ASSERT_EQ(slcan::ParseLine(c.line, strlen(c.line), &g), c.kind);
        if (c.kind != K::Frame) continue;
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.ext, c.ext);
        EXPECT_EQ(f.rtr, c.rtr);
        EXPECT_EQ(f.length, c.length);
        // The formatted line carries no timestamp, so it can be shorter than the row's line. That
        // is why the round trip compares frames and not text.
        std::string line = slcan::FormatFrame(f);
        ASSERT_EQ(line.back(), '\r');
        // ParseLine takes a line without its terminator; with the CR left on, the size check would
        // refuse it.
        line.pop_back();
        EXPECT_EQ(memcmp(&f, &g, sizeof(f)), 0);
        slcan::Frame back;
        memset(static_cast<void*>(&back), 0xFF, sizeof(back));
        ASSERT_EQ(slcan::ParseLine(line.data(), line.size(), &back), K::Frame);
        EXPECT_EQ(memcmp(&back, &f, sizeof(f)), 0);
    }
    slcan::Frame eight;
    eight.length = 12;  // DLC codes 9-15 carry eight bytes
    EXPECT_EQ(slcan::FormatFrame(eight), "t0008" + std::string(16, '0') + "\r");
    std::vector<std::string> lines;
    slcan::LineReader reader;
    // CR followed by BEL yields an empty line between the two. The 40 characters exceed kMaxLine
    // (32) and are dropped up to their CR, and "r2001" shows that the reader recovers after that.
    const std::string stream = "t1000\r\a" + std::string(40, 'x') + "\rr2001\r";
    reader.Feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(),
                [&](const char* l, size_t n) { lines.emplace_back(l, n); });
    EXPECT_EQ(lines, (std::vector<std::string>{"t1000", "", "r2001"}));
    EXPECT_EQ(slcan::BitrateCode(250), 5);
    EXPECT_EQ(slcan::BitrateCode(33), -1);
}

TEST(SlcanDriver, FramesBothWaysWithPythonCan) {
    if (slcanpeer::PythonCanMissing()) GTEST_SKIP() << "python3-can is not installed (scripts/deps)";
    qrvtest::Runtime();
    struct Sent {
        uint32_t id;
        bool ext;
        bool rtr;
        uint8_t length;
    };
    std::vector<Sent> frames;
    // Covers every data length from 0 to 8. All identifiers in the list differ, since the echoes
    // are matched by identifier and width further down.
    for (uint8_t n = 0; n <= 8; ++n) frames.push_back({0x100u + n, false, false, n});
    frames.push_back({0x1ABCDEF0, true, false, 8});
    frames.push_back({0x12345, true, false, 3});
    frames.push_back({0x7FF, false, true, 2});
    frames.push_back({0x1FFFFFFF, true, true, 0});

    slcanpeer::PeerLink link(frames.size());
    ASSERT_TRUE(link.Ready()) << link.Errors();
    ASSERT_EQ(slcan::AttachNet(3, link.DriverSide().c_str()), 0);

    QRV_RESULT r = -1;
    CL2_Driver* h = CL2_DriverOpenH(3, 250, 0, 32, &r);
    ASSERT_NE(h, nullptr) << r;
    // One receiver for each identifier width, both created before the first write so that no echo
    // can arrive ahead of them.
    CL2_Receiver* all11 = CL2_CreateMaskReceiver(h, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, &r);
    CL2_Receiver* all29 = CL2_CreateMaskReceiver(h, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, &r);
    std::string expected;
    for (const Sent& s : frames) {
        CL2_Message* m = CL2_CreateMessage(h, s.id, s.length, s.rtr, s.ext, &r);
        ASSERT_NE(m, nullptr) << r;
        char text[64];
        std::string data;
        for (uint8_t i = 0; i < s.length && !s.rtr; ++i) {
            // The sum is cut to its low byte and varies with position and identifier, so swapped
            // bytes or frames show up. For id 0x102 the two bytes are 0xA2 and 0xA9.
            m->Data[i] = static_cast<RTS_UI8>(0xA0 + i * 7 + s.id);
            snprintf(text, sizeof(text), "%02x", m->Data[i]);
            data += text;
        }
        // Builds the peer's log line: id in hex, extended flag, remote flag, length, then the
        // data. Id 0x102 gives "102 0 0 2 a2a9"; a remote frame has no data, so its line ends with
        // the space.
        snprintf(text, sizeof(text), "%x %d %d %u ", s.id, s.ext ? 1 : 0, s.rtr ? 1 : 0, s.length);
        expected += "\n" + std::string(text) + data;
        ASSERT_EQ(CL2_Write(h, m, 1, 0), 0);
    }
    // The peer saw every frame byte for byte, and its echoes come back the same.
    ASSERT_TRUE(qrvtest::Eventually([&] { return link.Output() == "ready" + expected + "\n"; }, slcanpeer::kPeerWaitMs))
        << link.Output() << link.Errors();
    // Kept outside the polled lambda because each poll reads only what has arrived since the last
    // one.
    std::vector<CL2_Message*> echoes;
    ASSERT_TRUE(qrvtest::Eventually([&] {
        for (CL2_Receiver* rx : {all11, all29}) {
            while (CL2_Message* m = CL2_Read(rx, nullptr, &r)) echoes.push_back(m);
        }
        return echoes.size() >= frames.size();
    }, slcanpeer::kPeerWaitMs));
    // The wait ends at this count or more; the exact comparison catches a surplus echo read by
    // then.
    ASSERT_EQ(echoes.size(), frames.size());
    for (const Sent& s : frames) {
        SCOPED_TRACE(s.id);
        // The two receivers are drained in turn, so the echoes need not lie in the order of
        // sending and are searched for.
        auto it = std::find_if(echoes.begin(), echoes.end(), [&](CL2_Message* m) {
            return CL2_GetMessageId(m, nullptr) == s.id && CL2_Is29BitIdMessage(m, nullptr) == s.ext;
        });
        ASSERT_NE(it, echoes.end());
        CL2_Message* m = *it;
        EXPECT_EQ(CL2_IsRTRMessage(m, nullptr), s.rtr);
        // An echo must count as received, not as the message this side sent.
        EXPECT_EQ(CL2_IsTransmitMessage(m, nullptr), 0);
        EXPECT_EQ(CL2_GetMessageLength(m, nullptr), s.length);
        for (uint8_t i = 0; i < s.length && !s.rtr; ++i) EXPECT_EQ(m->Data[i], static_cast<RTS_UI8>(0xA0 + i * 7 + s.id));
    }
    for (CL2_Message* m : echoes) CL2_FreeMessage(m);
    // Read before DetachNet, after which Counters returns null.
    EXPECT_EQ(slcan::Counters(3)->TxCount, frames.size());
    EXPECT_EQ(slcan::Counters(3)->RxErrors, 0u);
    EXPECT_TRUE(link.PeerExited());
    EXPECT_EQ(CL2_DriverClose(h), 0);
    EXPECT_EQ(slcan::DetachNet(3), 0);
}

// Swaps the 9 characters of the file name "TestApp.o" and keeps the directory. The search runs
// from the end, so a directory of that name does no harm; a path without the name makes replace
// throw std::out_of_range.
std::string CanAppObject() {
    std::string path = velmora::test::IecTestAppObject();
    return path.replace(path.rfind("TestApp.o"), 9, "TestAppCan.o");
}

// End to end: the CAN test application (tests/apps/TestAppCan.c) writes five frames through the
// cl2_ functions; the peer sees them and echoes them, and the application reads the echoes.
TEST(SlcanDriver, AnIecApplicationTalksToPythonCan) {
    if (slcanpeer::PythonCanMissing()) GTEST_SKIP() << "python3-can is not installed (scripts/deps)";
    velmora::test::IecRuntime& runtime = qrvtest::Runtime();
    // Ten frames: the application's first five and its five replies to their echoes.
    slcanpeer::PeerLink link(10);
    ASSERT_TRUE(link.Ready()) << link.Errors();
    ASSERT_EQ(slcan::AttachNet(3, link.DriverSide().c_str()), 0);
    velmora::test::IecPackedApp packed;
    std::string error;
    ASSERT_TRUE(velmora::test::IecPackObjectFile(CanAppObject(), {.name = "CanApp"}, &packed, &error)) << error;
    auto app = runtime.Load(packed, {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(qrvtest::Eventually([&] { return app->Read<RTS_UI32>("CanAppReceived") == 5; }, slcanpeer::kPeerWaitMs))
        << link.Output() << link.Errors();
    ASSERT_TRUE(qrvtest::Eventually([&] { return app->Read<RTS_UI32>("CanAppWritten") == 10; }, slcanpeer::kPeerWaitMs));
    // 15 is 1 + 2 + 3 + 4 + 5, the first data bytes of the five frames as the log lines below show
    // them.
    EXPECT_EQ(app->Read<RTS_UI32>("CanAppDataSum"), 15u);
    EXPECT_EQ(app->Read<RTS_UI32>("CanAppBadFrames"), 0u);
    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("CanAppResults"));
    ASSERT_NE(results, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], 0) << i;
    // The peer saw the five frames, then the application's five replies to the echoes.
    EXPECT_TRUE(link.PeerExited());
    const std::string seen = link.Output();
    // For i = 3 the log must hold "321 0 0 2 03c0" and "322 0 0 2 03c0"; the closing line break
    // rules out a longer data field.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NE(seen.find("321 0 0 2 0" + std::to_string(i) + "c0\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("322 0 0 2 0" + std::to_string(i) + "c0\n"), std::string::npos) << seen;
    }
    // Its handle goes with the application.
    const auto handle = app->Read<CL2_Driver*>("CanAppDriver");
    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_EQ(app->Delete(), ERR_OK);
    QRV_RESULT r = 0;
    // The handle's value was copied while the application was still loaded. After Delete it must
    // be refused: the rate comes back as 0 and the result as CL2_ERR_HANDLE.
    EXPECT_EQ(CL2_GetBaudrate(handle, &r), 0);
    EXPECT_EQ(r, CL2_ERR_HANDLE);
    EXPECT_EQ(slcan::DetachNet(3), 0);
}

}  // namespace
