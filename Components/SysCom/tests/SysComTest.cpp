// Serial ports over pseudo-terminal pairs: the component opens the pty's slave as its port
// (mapped by the configuration), the test plays the device on the other side at the master.
#include "SysComItf.h"
#include "SysComPrivate.h"

#include "CmpLogTestCapture.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "ForcedEnd.h"
#include "PalTime.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr RTS_I16 kPort = 3;
constexpr RTS_I16 kSecondPort = 12;

// One end of a pty pair: the slave is the port, the master the device behind it.
class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
    }
    ~PtyPair() {
        if (master_ >= 0) close(master_);
    }
    const std::string& slavePath() const { return slave_; }
    int master() const { return master_; }

    void Send(const std::vector<RTS_UI8>& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The count of bytes that arrive at the device (a minute guards against a hang; every use
    // expects them all).
    std::vector<RTS_UI8> Receive(size_t count) const {
        std::vector<RTS_UI8> out;
        const uint64_t deadline = pal::ClockNs() + 60000000000ull;
        while (out.size() < count && pal::ClockNs() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            RTS_UI8 buf[512];
            const ssize_t n = read(master_, buf, sizeof(buf));
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    termios LineState() const {
        termios tio{};
        tcgetattr(master_, &tio);  // a master reads its slave's line state
        return tio;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// A configuration that maps the test ports onto two pty pairs.
class SysComTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ComponentEntryRecord pool{};
        CmpMemPool__Entry(&pool);
        pool.HookFunction(CH_PREINIT, 0, 0);
        pool.HookFunction(CH_INIT, 0, 0);
        CmpSettings__Entry(&settings_);
    }

    void SetUp() override {
        ASSERT_FALSE(pty.slavePath().empty());
        ASSERT_FALSE(pty2.slavePath().empty());
        dir.write("com.cfg", "[SysCom]\r\nLinux.COM3=" + pty.slavePath() + "\r\nLinux.COM12=" + pty2.slavePath() +
                                 "\r\nLinux.COM4=" + dir.file("missing") + "\r\n");
        ASSERT_EQ(SettgSetDatabaseName(dir.file("com.cfg").c_str()), ERR_OK);
        settings_.HookFunction(CH_INIT, 0, 0);
    }
    void TearDown() override {
        for (RTS_HANDLE h : opened) SysComClose(h);
        settings_.HookFunction(CH_POSTEXIT, 0, 0);
    }

    RTS_HANDLE Open(SysComSettings s, SysComSettingsEx* ex = nullptr, RTS_RESULT expected = ERR_OK) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = SysComOpen2(&s, ex, &result);
        EXPECT_EQ(result, expected);
        if (h != RTS_INVALID_HANDLE) opened.push_back(h);
        return h;
    }

    static pal::serial::Timeouts TimeoutsOf(RTS_HANDLE h) {
        pal::serial::Timeouts t{};
        EXPECT_EQ(pal::serial::GetTimeouts(syscom::testing::PortOf(h), &t), ERR_OK);
        return t;
    }

    static inline ComponentEntryRecord settings_{};
    velmora::test::TestDir dir;
    PtyPair pty;
    PtyPair pty2;
    std::vector<RTS_HANDLE> opened;
};

bool SameTimeouts(const pal::serial::Timeouts& a, const pal::serial::Timeouts& b) {
    return a.readInterval == b.readInterval && a.readMultiplier == b.readMultiplier &&
           a.readConstant == b.readConstant && a.writeMultiplier == b.writeMultiplier &&
           a.writeConstant == b.writeConstant;
}

TEST_F(SysComTest, OpenMapsPortsToDevicesAndRefusesBadPortsAndSharing) {
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysComOpen(0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysComOpen(-3, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysComOpen(4, &result), RTS_INVALID_HANDLE);  // mapped to a missing device
    EXPECT_EQ(result, ERR_FAILED);

    EXPECT_EQ(syscom::DevicePath(9), "/dev/ttyS8");  // unmapped: the default
    EXPECT_EQ(syscom::DevicePath(kSecondPort), pty2.slavePath());

    RTS_HANDLE h = SysComOpen(kPort, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysComOpen(kPort, &result), RTS_INVALID_HANDLE);  // not shared
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(SysComClose(h), ERR_OK);
    h = SysComOpen(kPort, &result);  // free again after the close
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    opened.push_back(h);

    SysComSettings null{};
    EXPECT_EQ(SysComOpen2(nullptr, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    null.sPort = 4;
    null.ulBaudrate = 9600;
    EXPECT_EQ(SysComOpen2(&null, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
}

TEST_F(SysComTest, HandlesThatAreNoOpenPortAreRefused) {
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE closed = SysComOpen(kPort, &result);
    ASSERT_NE(closed, RTS_INVALID_HANDLE);
    ASSERT_EQ(SysComClose(closed), ERR_OK);
    int notAPort = 0;
    SysComSettings s{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0};
    RTS_UI8 buffer[4] = {};
    for (RTS_HANDLE h : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), closed, static_cast<RTS_HANDLE>(&notAPort)}) {
        EXPECT_EQ(SysComClose(h), ERR_PARAMETER);
        EXPECT_EQ(SysComSetSettings(h, &s, nullptr), ERR_PARAMETER);
        EXPECT_EQ(SysComGetSettings(h, &s, nullptr), ERR_PARAMETER);
        EXPECT_EQ(SysComSetTimeout(h, 10), ERR_PARAMETER);
        EXPECT_EQ(SysComPurge(h), ERR_PARAMETER);
        result = ERR_OK;
        EXPECT_EQ(SysComRead(h, buffer, 4, 10, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
        result = ERR_OK;
        EXPECT_EQ(SysComWrite(h, buffer, 4, 10, &result), 0u);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
}

// A pseudo terminal keeps the speed, the stop bits and the odd-parity flag of its line; it
// always reports 8 data bits without parity (that mapping is tested on the platform layer).
TEST_F(SysComTest, LineParametersReachTheLineAndReadBack) {
    struct Case {
        RTS_UI32 baud;
        RTS_UI8 parity, stopBits;
        speed_t speed;
        tcflag_t oddFlag, stopFlag;
    };
    const Case cases[] = {
        {9600, SYS_EVENPARITY, SYS_TWOSTOPBITS, B9600, 0, CSTOPB},
        {115200, SYS_ODDPARITY, SYS_ONESTOPBIT, B115200, PARODD, 0},
        {19200, SYS_NOPARITY, SYS_ONESTOPBIT, B19200, 0, 0},
        {300, SYS_ODDPARITY, SYS_TWOSTOPBITS, B300, PARODD, CSTOPB},
    };
    RTS_HANDLE h = Open({kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 4800, 200, 1024});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    for (const Case& c : cases) {
        SysComSettings s{kPort, c.stopBits, c.parity, c.baud, 200, 1024};
        ASSERT_EQ(SysComSetSettings(h, &s, nullptr), ERR_OK) << c.baud;
        const termios tio = pty.LineState();
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.baud;
        EXPECT_EQ(tio.c_cflag & PARODD, c.oddFlag) << c.baud;
        EXPECT_EQ(tio.c_cflag & CSTOPB, c.stopFlag) << c.baud;
        EXPECT_NE(tio.c_iflag & INPCK, 0u);  // parity checking on
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);

        SysComSettings back{};
        back.ulTimeout = 77;
        back.ulBufferSize = 77;
        SysComSettingsEx ex{};
        ASSERT_EQ(SysComGetSettings(h, &back, &ex), ERR_OK);
        EXPECT_EQ(back.sPort, kPort);
        EXPECT_EQ(back.ulBaudrate, c.baud);
        EXPECT_EQ(back.byStopBits, c.stopBits);
        EXPECT_EQ(back.ulTimeout, 0u);
        EXPECT_EQ(back.ulBufferSize, 0u);
        // The defaults of a call without the extended record.
        EXPECT_EQ(ex.byByteSize, 8);
        EXPECT_EQ(ex.bBinary, 1);
        EXPECT_EQ(ex.byDtrControl, 1);
        EXPECT_EQ(ex.byRtsControl, 0);
        EXPECT_EQ(ex.bOutX | ex.bInX | ex.bOutxCtsFlow | ex.bOutxDsrFlow | ex.bDsrSensitivity | ex.bTXContinueOnXoff, 0);
        EXPECT_EQ(ex.byXonChar, 17);
        EXPECT_EQ(ex.byXoffChar, 19);
        EXPECT_EQ(ex.wXonLim, 128);
        EXPECT_EQ(ex.wXoffLim, 128);
    }
    // Parity and stop values without a meaning leave the line as it was.
    SysComSettings odd{kPort, 9, 7, 9600, 0, 0};
    ASSERT_EQ(SysComSetSettings(h, &odd, nullptr), ERR_OK);
    const termios tio = pty.LineState();
    EXPECT_EQ(tio.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
}

TEST_F(SysComTest, ExtendedRecordUsesItsLowBitsAndReadsBack) {
    SysComSettingsEx ex{8, 0xFF, 0xFE, 0x03, 0x06, 0x01, 0x05, 0x01, 0x01, 0x03, 0x21, 0x23, 300, 400};
    RTS_HANDLE h = Open({kSecondPort, SYS_ONESTOPBIT, SYS_EVENPARITY, 57600, 0, 0}, &ex);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const termios tio = pty2.LineState();
    EXPECT_NE(tio.c_iflag & IXON, 0u);
    EXPECT_NE(tio.c_iflag & IXOFF, 0u);
    EXPECT_EQ(tio.c_cc[VSTART], 0x21);
    EXPECT_EQ(tio.c_cc[VSTOP], 0x23);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);  // CTS flow 0xFE has its low bit clear, RTS control 1

    SysComSettingsEx back{};
    ASSERT_EQ(SysComGetSettings(h, nullptr, &back), ERR_OK);
    const SysComSettingsEx expected{8, 1, 0, 1, 2, 1, 1, 1, 1, 1, 0x21, 0x23, 300, 400};
    EXPECT_EQ(memcmp(&back, &expected, sizeof(back)), 0);

    SysComSettingsEx handshake = ex;
    handshake.byRtsControl = 2;
    SysComSettings s{kSecondPort, SYS_ONESTOPBIT, SYS_EVENPARITY, 57600, 0, 0};
    ASSERT_EQ(SysComSetSettings(h, &s, &handshake), ERR_OK);
    EXPECT_NE(pty2.LineState().c_cflag & CRTSCTS, 0u);
}

TEST_F(SysComTest, LinesTheDeviceCannotRunAreRefusedAndLeftAsTheyWere) {
    RTS_HANDLE h = Open({kPort, SYS_TWOSTOPBITS, SYS_ODDPARITY, 9600, 100, 0});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const pal::serial::Timeouts before = TimeoutsOf(h);
    struct Case {
        SysComSettings s;
        RTS_RESULT expected;
    };
    const Case cases[] = {
        {{kPort, SYS_ONE5STOPBITS, SYS_NOPARITY, 19200, 50, 0}, ERR_NOT_SUPPORTED},
        {{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 12345, 50, 0}, ERR_NOT_SUPPORTED},
        {{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 0, 50, 0}, ERR_PARAMETER},  // would divide by 0
        {{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 0, 0, 0}, ERR_PARAMETER},
    };
    for (Case c : cases) {
        EXPECT_EQ(SysComSetSettings(h, &c.s, nullptr), c.expected) << c.s.ulBaudrate;
        const termios tio = pty.LineState();
        EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(tio.c_cflag & (PARODD | CSTOPB), static_cast<tcflag_t>(PARODD | CSTOPB));
        EXPECT_TRUE(SameTimeouts(TimeoutsOf(h), before));
    }
    EXPECT_EQ(SysComSetSettings(h, nullptr, nullptr), ERR_PARAMETER);

    // Open2 hands out no port whose line it could not set up, and leaves the port free.
    EXPECT_EQ(Open({kSecondPort, SYS_ONE5STOPBITS, SYS_NOPARITY, 9600, 0, 0}, nullptr, ERR_NOT_SUPPORTED),
              RTS_INVALID_HANDLE);
    EXPECT_NE(Open({kSecondPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0}), RTS_INVALID_HANDLE);
}

TEST_F(SysComTest, TimeoutRecordFollowsTimeoutAndBaudRate) {
    struct Case {
        RTS_UI32 baud, timeout;
        pal::serial::Timeouts expected;
    };
    const Case cases[] = {
        {9600, 100, {1, 2, 100, 2, 100}},   // 10000 / 9600 = 1, plus 1
        {115200, 100, {1, 1, 100, 1, 100}},
        {300, 20, {1, 34, 20, 34, 20}},
        {9600, 0, {0, 0, 1, 0, 0}},
    };
    RTS_HANDLE h = Open({kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    for (const Case& c : cases) {
        SysComSettings s{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, c.baud, c.timeout, 0};
        ASSERT_EQ(SysComSetSettings(h, &s, nullptr), ERR_OK);
        EXPECT_TRUE(SameTimeouts(TimeoutsOf(h), c.expected)) << c.baud << "/" << c.timeout;
    }
    // SysComSetTimeout keeps the multipliers of the line and sets the constants.
    SysComSettings s{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 100, 0};
    ASSERT_EQ(SysComSetSettings(h, &s, nullptr), ERR_OK);
    ASSERT_EQ(SysComSetTimeout(h, 250), ERR_OK);
    EXPECT_TRUE(SameTimeouts(TimeoutsOf(h), {1, 2, 250, 2, 250}));
    ASSERT_EQ(SysComSetTimeout(h, 0), ERR_OK);
    EXPECT_TRUE(SameTimeouts(TimeoutsOf(h), {0, 0, 1, 0, 0}));
    ASSERT_EQ(SysComSetTimeout(h, 40), ERR_OK);
    EXPECT_TRUE(SameTimeouts(TimeoutsOf(h), {1, 0, 40, 0, 40}));
}

TEST_F(SysComTest, ReadReturnsWhatArrivedWithTimeoutAfterTheTimeout) {
    RTS_HANDLE h = Open({kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 50, 0});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    pty.Send({1, 2, 3, 4});
    RTS_UI8 buffer[10] = {};
    RTS_RESULT result = ERR_OK;
    const uint64_t start = pal::ClockNs();
    EXPECT_EQ(SysComRead(h, buffer, 10, 50, &result), 4u);
    const uint64_t elapsedMs = (pal::ClockNs() - start) / 1000000ull;
    EXPECT_EQ(result, ERR_TIMEOUT);
    EXPECT_GE(elapsedMs, 50u);
    EXPECT_EQ(std::vector<RTS_UI8>(buffer, buffer + 4), (std::vector<RTS_UI8>{1, 2, 3, 4}));

    // All requested bytes: ERR_OK; every byte value passes unchanged (binary, no flow control).
    std::vector<RTS_UI8> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<RTS_UI8>(i);
    pty.Send(all);
    std::vector<RTS_UI8> in(256);
    EXPECT_EQ(SysComRead(h, in.data(), 256, 2000, &result), 256u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(in, all);

    // Time-out 0: one pass that returns what is there.
    EXPECT_EQ(SysComRead(h, buffer, 10, 0, &result), 0u);
    EXPECT_EQ(result, ERR_TIMEOUT);
    EXPECT_EQ(SysComRead(h, buffer, 0, 50, &result), 0u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysComRead(h, nullptr, 4, 50, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysComRead(h, buffer, 0x80000000u, 50, &result), 0u);  // a negative size
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(SysComTest, WriteReachesTheDevice) {
    RTS_HANDLE h = Open({kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 115200, 100, 0});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    const std::vector<RTS_UI8> data{'\r', '\n', 0x11, 0x13, 0x00, 0xFF, 'x'};
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysComWrite(h, data.data(), static_cast<RTS_UI32>(data.size()), 100, &result), data.size());
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(pty.Receive(data.size()), data);
    EXPECT_EQ(SysComWrite(h, data.data(), static_cast<RTS_UI32>(data.size()), 0, &result), data.size());
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(pty.Receive(data.size()), data);
    EXPECT_EQ(SysComWrite(h, data.data(), 0, 100, &result), 0u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysComWrite(h, nullptr, 3, 100, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    // A negative size from application code (-1 and the rest of the upper half) is refused as the
    // read refuses it: nothing of what lies behind the caller's buffer reaches the line. (Write
    // time-outs without a per-byte part, so that a write that is not refused ends in 50 ms.)
    ASSERT_EQ(SysComSetTimeout(h, 0), ERR_OK);
    ASSERT_EQ(SysComSetTimeout(h, 50), ERR_OK);
    for (RTS_UI32 size : {0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_EQ(SysComWrite(h, data.data(), size, 100, &result), 0u) << size;
        EXPECT_EQ(result, ERR_PARAMETER) << size;
    }
    pollfd p{pty.master(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "bytes reached the line";
}

TEST_F(SysComTest, PurgeDropsWaitingInput) {
    RTS_HANDLE h = Open({kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0});
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    pty.Send({9, 8, 7});
    pollfd p{pal::serial::FileDescriptor(syscom::testing::PortOf(h)), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);  // arrived at the port (a minute: a hang guard)
    EXPECT_EQ(SysComPurge(h), ERR_OK);
    RTS_UI8 buffer[3] = {};
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysComRead(h, buffer, 3, 0, &result), 0u);
    EXPECT_EQ(result, ERR_TIMEOUT);
}

TEST_F(SysComTest, IecFunctionsCallThroughTheirRecords) {
    SysComSettings s{kPort, SYS_TWOSTOPBITS, SYS_ODDPARITY, 38400, 100, 0};
    RTS_RESULT result = ERR_FAILED;
    syscomopen2_struct open{&s, nullptr, &result, RTS_INVALID_HANDLE};
    syscomopen2(&open);
    ASSERT_NE(open.SysComOpen2, RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    const termios tio = pty.LineState();
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));

    const RTS_UI8 out[3] = {'a', 'b', 'c'};
    syscomwrite_struct w{open.SysComOpen2, out, 3, 100, &result, 0};
    syscomwrite(&w);
    EXPECT_EQ(w.SysComWrite, 3u);
    EXPECT_EQ(pty.Receive(3), (std::vector<RTS_UI8>{'a', 'b', 'c'}));

    pty.Send({'z'});
    RTS_UI8 in[1] = {};
    syscomread_struct r{open.SysComOpen2, in, 1, 1000, &result, 0};
    syscomread(&r);
    EXPECT_EQ(r.SysComRead, 1u);
    EXPECT_EQ(in[0], 'z');

    syscomsettimeout_struct t{open.SysComOpen2, 0, ERR_FAILED};
    syscomsettimeout(&t);
    EXPECT_EQ(t.SysComSetTimeout, ERR_OK);
    syscomclose_struct c{open.SysComOpen2, ERR_FAILED};
    syscomclose(&c);
    EXPECT_EQ(c.SysComClose, ERR_OK);
    syscomclose(&c);
    EXPECT_EQ(c.SysComClose, ERR_PARAMETER);
}

// Application code keeps port handles in variables: one it closed before, one it never got from
// syscomopen (a port the runtime opened for itself, a made-up value), or zero. Every IEC serial
// function refuses them with ERR_PARAMETER, logs each once, and reaches no port.
TEST_F(SysComTest, IecFunctionsRefuseClosedForeignAndZeroHandles) {
    cmplog::testing::EntryCapture log;
    RTS_RESULT result = ERR_FAILED;
    syscomopen_struct open{kPort, &result, RTS_INVALID_HANDLE};
    syscomopen(&open);
    ASSERT_EQ(result, ERR_OK);
    syscomclose_struct close{open.SysComOpen, ERR_FAILED};
    syscomclose(&close);
    ASSERT_EQ(close.SysComClose, ERR_OK);
    RTS_HANDLE own = SysComOpen(kPort, &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    alignas(16) static RTS_UI8 lookalike[256] = {};
    SysComSettings s{kPort, SYS_ONESTOPBIT, SYS_NOPARITY, 9600, 0, 0};
    RTS_UI8 buffer[4] = {'a', 'b', 'c', 'd'};
    auto counted = [&result](RTS_UI32 n) { return n == 0 ? result : ERR_OK; };
    using Call = std::function<RTS_RESULT(RTS_HANDLE)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"setsettings", [&](RTS_HANDLE h) { syscomsetsettings_struct p{h, &s, nullptr, ERR_OK}; syscomsetsettings(&p); return p.SysComSetSettings; }},
        {"getsettings", [&](RTS_HANDLE h) { syscomgetsettings_struct p{h, &s, nullptr, ERR_OK}; syscomgetsettings(&p); return p.SysComGetSettings; }},
        {"settimeout", [](RTS_HANDLE h) { syscomsettimeout_struct p{h, 10, ERR_OK}; syscomsettimeout(&p); return p.SysComSetTimeout; }},
        {"purge", [](RTS_HANDLE h) { syscompurge_struct p{h, ERR_OK}; syscompurge(&p); return p.SysComPurge; }},
        {"read", [&](RTS_HANDLE h) { syscomread_struct p{h, buffer, 4, 10, &result, 77}; syscomread(&p); return counted(p.SysComRead); }},
        {"write", [&](RTS_HANDLE h) { syscomwrite_struct p{h, buffer, 4, 10, &result, 77}; syscomwrite(&p); return counted(p.SysComWrite); }},
        {"close", [](RTS_HANDLE h) { syscomclose_struct p{h, ERR_OK}; syscomclose(&p); return p.SysComClose; }},
    };
    const struct {
        const char* what;
        RTS_HANDLE handle;
    } handles[] = {{"closed", open.SysComOpen}, {"the runtime's own", own}, {"made up", lookalike}, {"zero", nullptr}};
    for (const auto& handle : handles) {
        for (const auto& [name, call] : calls) {
            result = ERR_OK;
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, syscom" << name;
        }
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysCom, text), 1u) << handle.what << "\n" << log.text();
    }
    // Nothing reached the runtime's port: nothing was written to it, and it is still open.
    pollfd written{pty.master(), POLLIN, 0};
    EXPECT_EQ(poll(&written, 1, 0), 0);
    EXPECT_EQ(SysComClose(own), ERR_OK);
}

// A task ended by force inside a port call leaves the list of open ports to the others. The
// look-up allocates nothing from the C library (an end inside its allocator is another matter).
TEST_F(SysComTest, AThreadEndedByForceInsideAPortCallHoldsUpNoOtherCall) {
    static int notAPort = 0;
    const auto lookUp = [] { SysComPurge(&notAPort); };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(lookUp, lookUp), "");
}

}  // namespace
