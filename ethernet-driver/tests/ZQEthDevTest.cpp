// The driver on its loopback adapter: activation, the handle and binding rules of the I/O
// controls, the ring, the receive indication and sends.
#include "DebugOutCapture.h"
#include "PktDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zqethdev::test {
namespace {

// The environment variable outranks the registry value, so one left set would change the backend
// of the tests that follow. It is cleared on both sides of each test, even when an assertion ends
// the test early.
class ZQEthDevTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv(ZQETHDEV_BACKEND_ENV); }
    void TearDown() override { unsetenv(ZQETHDEV_BACKEND_ENV); }
};

// The device is a member and so already activated and opened when SetUp runs; SetUp checks that
// and binds it. Each test thus starts with its own fresh binding and an empty ring.
class BoundDevice : public ZQEthDevTest {
protected:
    void SetUp() override {
        ZQEthDevTest::SetUp();
        ASSERT_TRUE(dev.Ready());
        uint32_t bytes = 0;
        ASSERT_TRUE(dev.Bind(u"lo0", &bytes));
        ASSERT_EQ(bytes, 0u);
    }
    // The default of -2 stands for the whole packet: a 64-byte frame gets a look-ahead of 50.
    // Other values, -1 included, go to the driver unchanged. With the default, the frame must be
    // at least as long as the header.
    uint32_t Indicate(const std::vector<uint8_t>& frame, int32_t lookahead = -2, uint32_t header = 14) {
        if (lookahead == -2) lookahead = static_cast<int32_t>(frame.size() - header);
        return dev.indicate(frame.data(), static_cast<uint32_t>(frame.size()), header, lookahead);
    }
    PktDevice dev;
};

TEST_F(ZQEthDevTest, ActivationFromItsKeyMakesPkt0Reachable) {
    // Set up before the device, because the text it looks for is written during activation.
    velmora::test::DebugOutCapture capture;
    PktDevice dev;
    ASSERT_EQ(dev.activated, ERR_OK);
    ASSERT_EQ(dev.opened, ERR_OK);
    pal::DeviceInfo info;
    ASSERT_EQ(dev.dm.GetDeviceInfo(dev.hDevice, &info), ERR_OK);
    EXPECT_EQ(info.name, "PKT0:");
    EXPECT_EQ(info.context, PKT_DEVICE_CONTEXT);
    // The order written by WriteDriverKey.
    EXPECT_EQ(info.order, 4u);
    EXPECT_NE(capture.text().find("ZQEthDev: -->PKT_Init"), std::string::npos);
    // Close does not unbind and a closed handle reaches nothing.
    EXPECT_EQ(dev.dm.CloseDevice(dev.hOpen), ERR_OK);
    uint32_t bytes = kUntouched;
    // Fails in the device manager or the driver, whichever sees the stale handle first; the test
    // only asks that it does not succeed.
    EXPECT_FALSE(dev.dm.IoControl(dev.hOpen, IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0, &bytes));
    // The handle is closed already, so the destructor must leave it alone.
    dev.hOpen = RTS_INVALID_HANDLE;
}

TEST_F(ZQEthDevTest, ActivationFailsCleanly) {
    {
        // A registry and manager of its own, since PktDevice always registers the real driver
        // path.
        pal::Registry reg;
        pal::DeviceManager dm(reg);
        WriteDriverKey(reg, std::string(VELMORA_BIN_DIR) + "/NoSuchDriver.dll", nullptr);
        RTS_HANDLE h = nullptr;
        EXPECT_EQ(dm.ActivateDevice(kKey, nullptr, &h), ERR_NO_OBJECT);
        EXPECT_EQ(dm.FindDevice(ZQETHDEV_DEVICE_NAME, &h), ERR_NO_OBJECT);
    }
    // A backend the driver does not know makes its Init fail: no device.
    PktDevice dev("token-ring");
    EXPECT_EQ(dev.activated, ERR_FAILED);
    RTS_HANDLE h = nullptr;
    EXPECT_EQ(dev.dm.FindDevice(ZQETHDEV_DEVICE_NAME, &h), ERR_NO_OBJECT);
}

TEST_F(ZQEthDevTest, EnvironmentChoosesTheBackendBeforeTheRegistry) {
    // The capital letter differs from the backend's name in the header, so the test also expects
    // the comparison to ignore case.
    setenv(ZQETHDEV_BACKEND_ENV, "Loopback", 1);
    PktDevice dev(ZQETHDEV_BACKEND_PACKET);
    ASSERT_TRUE(dev.Ready());
    uint32_t bytes = 0;
    ASSERT_TRUE(dev.Bind(u"no-such-interface", &bytes));  // only the loopback opens any name
    ZQEthDevLoopbackState state{};
    dev.inspect(&state);
    EXPECT_EQ(state.Open, 1u);
    EXPECT_STREQ(state.Name, "no-such-interface");
}

// Io presets the count with kUntouched before each call, so the check below catches any write to
// it, even of 0. Once bound, an unknown code does report an error there.
TEST_F(ZQEthDevTest, WithoutABindingEveryCodeButBindFailsAndLeavesBytesReturned) {
    PktDevice dev;
    ASSERT_TRUE(dev.Ready());
    uint8_t frame[64] = {};
    const struct {
        const char* what;
        uint32_t code;
        const void* in;
        uint32_t inSize;
        void* out;
        uint32_t outSize;
    } cases[] = {
        {"unbind", IOCTL_PKT_UNBIND_ADAPTER, nullptr, 0, nullptr, 0},
        {"receive", IOCTL_PKT_RECEIVE_FRAME, nullptr, 0, frame, sizeof frame},
        {"send", IOCTL_PKT_SEND_FRAME, frame, sizeof frame, nullptr, 0},
        {"unknown code", 0x1234, frame, sizeof frame, frame, sizeof frame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t bytes = 0;
        EXPECT_FALSE(dev.Io(c.code, c.in, c.inSize, c.out, c.outSize, &bytes));
        EXPECT_EQ(bytes, kUntouched);
    }
}

TEST_F(ZQEthDevTest, BindNeedsAName) {
    PktDevice dev;
    ASSERT_TRUE(dev.Ready());
    // One UTF-16 zero: a buffer with a length, yet a name without characters.
    const uint8_t onlyZero[2] = {0, 0};
    const struct {
        const char* what;
        const void* in;
        uint32_t inSize;
    } cases[] = {{"no buffer", nullptr, 8}, {"no length", u"eth0", 0}, {"empty name", onlyZero, 2}};
    // The first case has a length without a buffer, the second a buffer without a length; each
    // alone has to be enough for a refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t bytes = 0;
        EXPECT_FALSE(dev.Io(IOCTL_PKT_BIND_ADAPTER, c.in, c.inSize, nullptr, 0, &bytes));
        EXPECT_EQ(bytes, PKT_ERR_NO_NAME);
    }
}

TEST_F(ZQEthDevTest, BindConfiguresTheAdapterFromAnUnterminatedName) {
    PktDevice dev;
    ASSERT_TRUE(dev.Ready());
    ZQEthDevLoopbackConfig config{};
    // An unusual value: finding it again as the current look-ahead shows that the bind hands the
    // adapter's answer back instead of a fixed 1500.
    config.MaxLookahead = 1234;
    config.MacOptions = 1;
    dev.setup(&config);
    // The name's bytes are followed by more text in the caller's memory: only inSize counts.
    std::vector<uint8_t> name = Utf16(u"Ethernet \u00e4XYZ");
    uint32_t bytes = 0;
    // The 13 characters take 26 bytes; leaving off 6 passes 20 bytes, which end right behind the
    // tenth character.
    ASSERT_TRUE(dev.Io(IOCTL_PKT_BIND_ADAPTER, name.data(), static_cast<uint32_t>(name.size() - 6), nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
    ZQEthDevLoopbackState state{};
    dev.inspect(&state);
    EXPECT_EQ(state.Open, 1u);
    // The name reaches the adapter as UTF-8, where U+00E4 takes the two bytes C3 A4.
    EXPECT_STREQ(state.Name, "Ethernet \xc3\xa4");
    EXPECT_EQ(state.PacketFilter, 0x20u);
    EXPECT_EQ(state.CurrentLookahead, 1234u);
}

// Every step of the bind is made to fail once, on the same device. A binding left over from one
// case would make the next one report PKT_ERR_ALREADY_BOUND instead of PKT_ERR_ADAPTER.
TEST_F(ZQEthDevTest, AFailedBindLeavesNothingBoundOrOpen) {
    const struct {
        const char* what;
        uint32_t failOpen;
        uint32_t failOid;
    } cases[] = {
        {"open refused", 1, 0},
        {"maximum look-ahead query", 0, 0x00010105},
        {"look-ahead set", 0, 0x0001010F},
        {"packet filter set", 0, 0x0001010E},
        {"MAC options query", 0, 0x00010113},
    };
    PktDevice dev;
    ASSERT_TRUE(dev.Ready());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZQEthDevLoopbackConfig config{};
        config.MaxLookahead = 1500;
        config.FailOpen = c.failOpen;
        config.FailOid = c.failOid;
        dev.setup(&config);
        uint32_t bytes = 0;
        EXPECT_FALSE(dev.Bind(u"eth0", &bytes));
        EXPECT_EQ(bytes, PKT_ERR_ADAPTER);
        ZQEthDevLoopbackState state{};
        // In all cases but the first the adapter had been opened before the failure, so the bind
        // has to close it again.
        dev.inspect(&state);
        EXPECT_EQ(state.Open, 0u);
        std::vector<uint8_t> frame;
        // An untouched count is the sign of a device without a binding; with one, an empty ring
        // would report PKT_ERR_NO_FRAME.
        EXPECT_FALSE(dev.Receive(&frame, &bytes));
        EXPECT_EQ(bytes, kUntouched);
    }
    dev.setup(nullptr);
    uint32_t bytes = 0;
    // With the failures removed the same device binds, so the failed attempts have left nothing
    // behind.
    EXPECT_TRUE(dev.Bind(u"eth0", &bytes));
}

TEST_F(BoundDevice, WhileBoundTheDeviceBelongsToItsClient) {
    uint32_t bytes = 0;
    EXPECT_FALSE(dev.Bind(u"eth1", &bytes));
    EXPECT_EQ(bytes, PKT_ERR_ALREADY_BOUND);
    EXPECT_FALSE(dev.Io(0x1234, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, PKT_ERR_UNKNOWN_CODE);
    // Any handle but the open handle is refused with 0, bound or not.
    bytes = kUntouched;
    // Called directly, because this handle has to reach the driver itself and not be judged by the
    // device manager.
    EXPECT_FALSE(dev.ioControl(0x1234, IOCTL_PKT_RECEIVE_FRAME, nullptr, 0, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 0u);

    RTS_HANDLE second = nullptr;
    // A binding keeps further opens out, through the device manager as well as by a direct call.
    EXPECT_EQ(dev.dm.OpenDevice(ZQETHDEV_DEVICE_NAME, 0, 0, &second), ERR_FAILED);
    EXPECT_EQ(dev.open(PKT_DEVICE_CONTEXT, 0, 0), 0u);

    ASSERT_TRUE(dev.Unbind(&bytes));
    EXPECT_EQ(bytes, 0u);
    ZQEthDevLoopbackState state{};
    dev.inspect(&state);
    EXPECT_EQ(state.Open, 0u);
    EXPECT_FALSE(dev.Unbind(&bytes));
    EXPECT_EQ(bytes, kUntouched);
    // After the unbind the driver opens again, although the fixture's first handle is still open.
    // An open with a foreign context stays refused.
    EXPECT_EQ(dev.open(PKT_DEVICE_CONTEXT, 0, 0), PKT_OPEN_HANDLE);
    EXPECT_EQ(dev.open(0x1234, 0, 0), 0u);
}

TEST_F(BoundDevice, AFullRingKeepsTheNewest400Frames) {
    // One frame more than the ring holds: the 401st pushes out the first, so the reads below start
    // at 2 and get exactly 400 frames.
    for (uint32_t seq = 1; seq <= 401; ++seq) ASSERT_EQ(Indicate(MakeFrame(seq)), ZQETHDEV_STATUS_SUCCESS);
    std::vector<uint8_t> frame;
    uint32_t bytes = 0;
    for (uint32_t expected = 2; expected <= 401; ++expected) {
        ASSERT_TRUE(dev.Receive(&frame, &bytes));
        ASSERT_EQ(frame, MakeFrame(expected));
    }
    EXPECT_FALSE(dev.Receive(&frame, &bytes));
    EXPECT_EQ(bytes, PKT_ERR_NO_FRAME);
    // Unbinding discards what waits; a new binding starts empty.
    Indicate(MakeFrame(1));
    ASSERT_TRUE(dev.Unbind(&bytes));
    ASSERT_TRUE(dev.Bind(u"lo0", &bytes));
    EXPECT_FALSE(dev.Receive(&frame, &bytes));
    EXPECT_EQ(bytes, PKT_ERR_NO_FRAME);
}

TEST_F(BoundDevice, ReceiveBufferChecks) {
    Indicate(MakeFrame(1, 1514));
    Indicate(MakeFrame(2, 60));
    std::vector<uint8_t> frame;
    uint32_t bytes = 0;
    // Under a MAC header: refused, nothing taken.
    EXPECT_FALSE(dev.Receive(&frame, &bytes, 13));
    EXPECT_EQ(bytes, PKT_ERR_BUFFER_TOO_SMALL);
    // Too small for the frame: refused, and that frame is gone.
    EXPECT_FALSE(dev.Receive(&frame, &bytes, 1000));
    EXPECT_EQ(bytes, PKT_ERR_FRAME_TOO_LONG);
    // A buffer of exactly the frame's length is enough.
    ASSERT_TRUE(dev.Receive(&frame, &bytes, 60));
    EXPECT_EQ(bytes, 60u);
    EXPECT_EQ(frame, MakeFrame(2, 60));
    EXPECT_FALSE(dev.Receive(&frame, &bytes));
    EXPECT_EQ(bytes, PKT_ERR_NO_FRAME);
}

// The 300-byte frame carries a 286-byte packet. A look-ahead of 32 leaves 254 bytes to one
// transfer, and a look-ahead of 0 leaves all 286; the whole packet needs none. In each kept case
// the frame must come out identical, however it was put together.
TEST_F(BoundDevice, IndicationsWithLookaheadShorterThanThePacketAreTransferred) {
    ZQEthDevLoopbackConfig config{};
    config.MaxLookahead = 1500;
    const struct {
        const char* what;
        uint32_t macOptions;
        int32_t lookahead;  // -2: the whole packet
        uint32_t failTransfer;
        bool kept;
        uint32_t transfers;
    } cases[] = {
        {"whole packet, block copy", 1, -2, 0, true, 0},
        {"whole packet, byte copy", 0, -2, 0, true, 0},
        {"part in look-ahead", 1, 32, 0, true, 1},
        {"no look-ahead", 1, 0, 0, true, 1},
        {"transfer fails: dropped", 1, 32, 1, false, 1},
    };
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.MacOptions = c.macOptions;
        config.FailTransfer = c.failTransfer;
        dev.setup(&config);
        uint32_t bytes = 0;
        // Binding anew reads the changed MAC options and also resets the transfer count, since
        // opening the adapter clears its state.
        ASSERT_TRUE(dev.Unbind(&bytes));
        ASSERT_TRUE(dev.Bind(u"lo0", &bytes));  // MAC options are read at bind
        std::vector<uint8_t> sent = MakeFrame(++seq, 300);
        // Success is expected even when the transfer fails; that loss shows only in the Receive
        // below, which finds no frame.
        EXPECT_EQ(Indicate(sent, c.lookahead), ZQETHDEV_STATUS_SUCCESS);
        ZQEthDevLoopbackState state{};
        dev.inspect(&state);
        EXPECT_EQ(state.Transfers, c.transfers);
        std::vector<uint8_t> frame;
        EXPECT_EQ(dev.Receive(&frame, &bytes), c.kept);
        if (c.kept) {
            EXPECT_EQ(frame, sent);
        }
    }
}

// The 1601-byte frame is one byte over the limit and comes in three splits: 1587 bytes of
// look-ahead, 100 bytes, and a 1600-byte header with a single packet byte and no look-ahead. The
// last one shows that header and packet count together.
TEST_F(BoundDevice, RefusedIndicationsTakeNoNode) {
    velmora::test::DebugOutCapture capture;
    // The ring is filled to the last node, so a refused frame that still took one would push out
    // frame 1, which is read back below.
    for (uint32_t seq = 1; seq <= 400; ++seq) Indicate(MakeFrame(seq));
    // A negative look-ahead, and frames longer than a node (however split): refused whole, so
    // the full ring still holds its oldest frame.
    std::vector<uint8_t> big = MakeFrame(999, 1601);
    EXPECT_EQ(Indicate(MakeFrame(500), -1), ZQETHDEV_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Indicate(big), ZQETHDEV_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Indicate(big, 100), ZQETHDEV_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Indicate(big, 0, 1600), ZQETHDEV_STATUS_NOT_ACCEPTED);
    EXPECT_NE(capture.text().find("\r\nZQEthDev: EthDevReceive - Error 5 (look ahead buffer size is negative)!"),
              std::string::npos);
    std::vector<uint8_t> frame;
    uint32_t bytes = 0;
    ASSERT_TRUE(dev.Receive(&frame, &bytes));
    EXPECT_EQ(SequenceOf(frame), 1u);
    // Exactly a node's length is kept.
    EXPECT_EQ(Indicate(MakeFrame(7, 1600), 100), ZQETHDEV_STATUS_SUCCESS);
}

// An empty send succeeds without reaching the adapter, and 1515 bytes are refused before they
// reach it, so both leave the sent count at 0 and bring nothing back. The single byte returns as
// well, although it is shorter than a MAC header.
TEST_F(BoundDevice, SendHandsTheFrameToTheAdapter) {
    const struct {
        const char* what;
        uint32_t length;
        bool ok;
        uint32_t bytes;
        uint32_t sent;
    } cases[] = {
        {"nothing to send", 0, true, 0, 0},
        {"one byte", 1, true, 1, 1},
        {"minimum frame", 60, true, 60, 1},
        {"largest frame", 1514, true, 1514, 1},
        {"one byte too long", 1515, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t bytes = 0;
        // A new binding empties the ring and sets the sent count back to 0, so each case can
        // expect absolute numbers.
        ASSERT_TRUE(dev.Unbind(&bytes));
        ASSERT_TRUE(dev.Bind(u"lo0", &bytes));
        std::vector<uint8_t> out = MakeFrame(c.length, c.length);
        EXPECT_EQ(dev.Send(out, &bytes), c.ok);
        EXPECT_EQ(bytes, c.bytes);
        ZQEthDevLoopbackState state{};
        dev.inspect(&state);
        EXPECT_EQ(state.FramesSent, c.sent);
        // The loopback wire brings a sent frame back whole.
        std::vector<uint8_t> back;
        EXPECT_EQ(dev.Receive(&back, &bytes), c.sent == 1);
        if (c.sent == 1) {
            EXPECT_EQ(back, out);
        }
    }
    uint32_t bytes = 0;
    // A length without a buffer fails, and the count is set to 0 rather than left at the preset
    // value.
    EXPECT_FALSE(dev.Io(IOCTL_PKT_SEND_FRAME, nullptr, 60, nullptr, 0, &bytes));
    EXPECT_EQ(bytes, 0u);
}

TEST_F(BoundDevice, DeactivationReleasesTheBinding) {
    // No unbind comes first: the deactivation alone has to close the adapter.
    ASSERT_EQ(dev.dm.DeactivateDevice(dev.hDevice), ERR_OK);
    dev.hDevice = RTS_INVALID_HANDLE;
    dev.hOpen = RTS_INVALID_HANDLE;  // closed by the deactivation
    ZQEthDevLoopbackState state{};
    // The pointer is still valid after the deactivation because the fixture holds its own
    // reference to the library.
    dev.inspect(&state);
    EXPECT_EQ(state.Open, 0u);
}

// One thread indicates while the other reads. Frames may be lost when the reader falls behind, but
// those that arrive must be intact and in rising order. The lengths run from 60 to 1459 and follow
// from the sequence number, so a frame mixed from two others does not match.
TEST_F(BoundDevice, FramesArriveInOrderWhileTheClientReads) {
    constexpr uint32_t kFrames = 20000;
    std::atomic<bool> done{false};
    std::thread adapter([&] {
        for (uint32_t seq = 1; seq <= kFrames; ++seq) Indicate(MakeFrame(seq, 60 + seq % 1400));
        done = true;
    });
    uint32_t last = 0;
    uint32_t received = 0;
    std::vector<uint8_t> frame;
    for (;;) {
        uint32_t bytes = 0;
        // Read before the Receive, not after it. Otherwise the last frames could arrive between an
        // empty Receive and the check, and the loop would end without reading them.
        bool finished = done.load();
        if (dev.Receive(&frame, &bytes)) {
            uint32_t seq = SequenceOf(frame);
            // Gaps are allowed, repeats and steps back are not.
            if (seq <= last || frame != MakeFrame(seq, 60 + seq % 1400)) {
                ADD_FAILURE() << "frame " << seq << " after " << last << " is out of order or damaged";
                break;
            }
            last = seq;
            ++received;
        } else if (finished) {
            break;
        }
    }
    // Reached after a failure too, since the loop is left with break; destroying a thread that was
    // not joined would end the whole test program.
    adapter.join();
    EXPECT_EQ(last, kFrames);  // the newest frame always survives
    // A frame is pushed out only by 400 newer ones, so at least the last 400 are always left for
    // the reader.
    EXPECT_GE(received, 400u);
}

}  // namespace
}  // namespace zqethdev::test
