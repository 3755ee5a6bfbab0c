// Serial ports over pseudo-terminal pairs: the test holds the master, the port is the slave.
#include "PalSerial.h"

#include "PalTime.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace pal::serial;

class PalSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
        ASSERT_EQ(Open(slave_.c_str(), &port_), ERR_OK);
    }
    void TearDown() override {
        if (port_ != nullptr) Close(port_);
        if (master_ >= 0) close(master_);
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads with the given time-outs; the time it took in ms.
    uint64_t TimedRead(const Timeouts& t, uint32_t size, uint32_t* pGot, RTS_RESULT expected = ERR_OK) {
        EXPECT_EQ(SetTimeouts(port_, t), ERR_OK);
        std::vector<uint8_t> buffer(size);
        const uint64_t start = pal::ClockNs();
        EXPECT_EQ(Read(port_, buffer.data(), size, pGot), expected);
        return (pal::ClockNs() - start) / 1000000ull;
    }

    int master_ = -1;
    std::string slave_;
    Port* port_ = nullptr;
};

Dcb Line(uint32_t baud, uint8_t size, uint8_t parity, uint8_t stop) {
    Dcb dcb{};
    dcb.baudRate = baud;
    dcb.byteSize = size;
    dcb.parity = parity;
    dcb.stopBits = stop;
    dcb.xonChar = 17;
    dcb.xoffChar = 19;
    return dcb;
}

TEST(PalSerialLines, RecordMapsToTermiosAndBack) {
    struct Case {
        Dcb dcb;
        speed_t speed;
        tcflag_t cflag;  // size, parity and stop bits
    };
    const Case cases[] = {
        {Line(9600, 8, kNoParity, kOneStopBit), B9600, CS8},
        {Line(115200, 7, kEvenParity, kOneStopBit), B115200, CS7 | PARENB},
        {Line(19200, 7, kOddParity, kTwoStopBits), B19200, CS7 | PARENB | PARODD | CSTOPB},
        {Line(300, 6, kMarkParity, kOneStopBit), B300, CS6 | PARENB | PARODD | CMSPAR},
        {Line(4000000, 5, kSpaceParity, kTwoStopBits), B4000000, CS5 | PARENB | CMSPAR | CSTOPB},
    };
    constexpr tcflag_t kMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        termios line{};
        ASSERT_EQ(LineStateFor(termios{}, c.dcb, &line), ERR_OK) << c.dcb.baudRate;
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(cfgetispeed(&line), c.speed);
        EXPECT_EQ(line.c_cflag & kMask, c.cflag) << c.dcb.baudRate;
        const Dcb back = DcbOf(line, Dcb{});
        EXPECT_EQ(back.baudRate, c.dcb.baudRate);
        EXPECT_EQ(back.byteSize, c.dcb.byteSize);
        EXPECT_EQ(back.parity, c.dcb.parity);
        EXPECT_EQ(back.stopBits, c.dcb.stopBits);
    }

    Dcb flow = Line(9600, 8, kNoParity, kOneStopBit);
    flow.outX = 1;
    flow.inX = 1;
    flow.parityCheck = 1;
    flow.xonChar = 0x21;
    flow.rtsControl = kRtsHandshake;
    flow.dsrSensitivity = 1;  // no termios counterpart: kept as requested
    termios line{};
    ASSERT_EQ(LineStateFor(termios{}, flow, &line), ERR_OK);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | INPCK), static_cast<tcflag_t>(IXON | IXOFF | INPCK));
    EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_cc[VSTART], 0x21);
    const Dcb back = DcbOf(line, flow);
    EXPECT_EQ(back.outX, 1);
    EXPECT_EQ(back.inX, 1);
    EXPECT_EQ(back.dsrSensitivity, 1);
    EXPECT_EQ(back.xonChar, 0x21);

    for (Dcb refused : {Line(9600, 8, kNoParity, kOne5StopBits), Line(12345, 8, kNoParity, kOneStopBit),
                        Line(0, 8, kNoParity, kOneStopBit), Line(9600, 4, kNoParity, kOneStopBit),
                        Line(9600, 9, kNoParity, kOneStopBit), Line(9600, 8, 5, kOneStopBit)}) {
        EXPECT_EQ(LineStateFor(termios{}, refused, &line), ERR_NOT_SUPPORTED) << refused.baudRate;
    }
}

TEST_F(PalSerialTest, OpenIsExclusiveAndOnlyForTerminals) {
    Port* second = nullptr;
    EXPECT_EQ(Open(slave_.c_str(), &second), ERR_FAILED);
    EXPECT_EQ(second, nullptr);
    velmora::test::TestDir dir;
    dir.write("plain", "x");
    EXPECT_EQ(Open(dir.file("plain").c_str(), &second), ERR_FAILED);
    EXPECT_EQ(Open(dir.file("missing").c_str(), &second), ERR_FAILED);
    EXPECT_EQ(Open(nullptr, &second), ERR_PARAMETER);
    ASSERT_EQ(Close(port_), ERR_OK);
    port_ = nullptr;
    ASSERT_EQ(Open(slave_.c_str(), &port_), ERR_OK);
}

TEST_F(PalSerialTest, ReadTimeoutsFollowTheRecord) {
    uint32_t got = 99;
    // Reads that must end before a time-out are bounded by ten seconds: that tells them from a
    // read without end (or a total of a minute) and leaves a loaded machine room.
    constexpr uint64_t kPromptMs = 10000;
    // At once with what is there.
    EXPECT_LT(TimedRead({kReadReturnImmediately, 0, 0, 0, 0}, 10, &got), kPromptMs);
    EXPECT_EQ(got, 0u);
    // Total: constant, and multiplier x bytes.
    EXPECT_GE(TimedRead({0, 0, 40, 0, 0}, 10, &got), 40u);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(TimedRead({0, 8, 0, 0, 0}, 5, &got), 40u);
    // The interval ends a read after a burst, with no total time-out at all.
    Send("abc");
    EXPECT_LT(TimedRead({20, 0, 0, 0, 0}, 10, &got), kPromptMs);
    EXPECT_EQ(got, 3u);
    // Everything asked for ends the read at once.
    Send("0123456789");
    EXPECT_LT(TimedRead({0, 0, 60000, 0, 0}, 10, &got), kPromptMs);
    EXPECT_EQ(got, 10u);
}

TEST_F(PalSerialTest, ReadFailsWhenTheDeviceGoesAway) {
    Send("xy");
    close(master_);
    master_ = -1;
    uint32_t got = 0;
    TimedRead({0, 0, 2000, 0, 0}, 10, &got, ERR_FAILED);
    EXPECT_LE(got, 2u);
}

TEST_F(PalSerialTest, WriteStopsAtItsTimeoutWhenNobodyReads) {
    // Nobody reads the master: the queues fill up and the write ends after its time-out.
    ASSERT_EQ(SetTimeouts(port_, {0, 0, 0, 0, 50}), ERR_OK);
    std::vector<uint8_t> data(4 * 1024 * 1024, 0x55);
    uint32_t written = 0;
    const uint64_t start = pal::ClockNs();
    EXPECT_EQ(Write(port_, data.data(), static_cast<uint32_t>(data.size()), &written), ERR_OK);
    EXPECT_GE((pal::ClockNs() - start) / 1000000ull, 50u);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
}

}  // namespace
