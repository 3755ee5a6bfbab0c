// The syslog backend: datagrams captured by a UDP listener on loopback.
#include "SysSocketTestSupport.h"

#include "CMItf.h"
#include "CmpSettingsItf.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace socktest;

namespace {

// 2019-04-05 07:03:09.045 UTC in milliseconds since 1970.
constexpr RTS_UI64 kStampMs = 1554447789045ull;

// Each test gets its own loopback listener, configuration and backend instance. Tests log through
// Add() and read what arrived through Next(), in the order sent.
class SysSocketSyslog : public ::testing::Test {
protected:
    void SetUp() override {
        Component();
        SetNodeName(u"PLC1");
        listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so parallel runs do not collide.
        // getsockname() then yields the number that Configure() needs, hence the bind comes first.
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        Configure("sysLog.IPAddress=127.0.0.1\n");

        RTS_RESULT result = ERR_FAILED;
        object_ = CMCreateInstance(CLASSID_SysSocket, &result);
        ASSERT_NE(object_, nullptr);
        backend_ = static_cast<ILogBackend*>(object_->QueryInterface(object_, ITFID_ILogBackend, &result));
        ASSERT_NE(backend_, nullptr);
        // The same options go to Open() and to every Add(), so a test can change Type between
        // entries without reopening.
        options_ = LogOptions{};
        strcpy(options_.Name, "PlcLog");
        options_.Type = LT_TIMESTAMP_RTC_HIGHRES | LT_DUMP_ASYNC;
        hBackend_ = backend_->Open(object_, CLASSID_SysSocket, &options_);
    }

    void TearDown() override {
        CMDeleteInstance2(CLASSID_SysSocket, object_);
        close(listener_);
        // Some tests change the node name, which outlives the fixture.
        SetNodeName(u"PLC1");
        // The end of the runtime forgets the receiver address.
        Hook(CH_POSTEXIT);
    }

    // Always points at this fixture's listener. A test that needs another port calls
    // UseConfiguration() itself.
    void Configure(const std::string& extra) {
        UseConfiguration(dir_, "sysLog.Port=" + std::to_string(port_) + "\n" + extra);
    }

    RTS_RESULT Add(RTS_UI32 cmpId, RTS_UI32 classId, RTS_UI32 errorId, const char* text, RTS_UI64 stamp = kStampMs) {
        LogEntry entry{};
        entry.Timestamp = stamp;
        entry.CmpId = cmpId;
        entry.ClassId = classId;
        entry.ErrorId = errorId;
        snprintf(entry.InfoText, sizeof(entry.InfoText), "%s", text);
        // Starts as a failure, so a backend that never writes the result cannot pass for success.
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(backend_->AddEntry(hBackend_, &options_, &entry, &result), hBackend_);
        return result;
    }

    // The next datagram, or "" when none arrives within waitMs.
    std::string Next(int waitMs = 60000) {
        pollfd p{listener_, POLLIN, 0};
        // The wait is only an upper limit, as poll() returns once a datagram is there.
        if (poll(&p, 1, waitMs) != 1) return "";
        // Larger than the 1023 characters a line may have, so an overlong line shows up in its
        // size instead of being cut here.
        char buffer[2048];
        ssize_t got = recv(listener_, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }

    velmora::test::TestDir dir_;
    int listener_ = -1;
    RTS_UI16 port_ = 0;
    ObjectBase* object_ = nullptr;
    ILogBackend* backend_ = nullptr;
    RTS_HANDLE hBackend_ = nullptr;
    LogOptions options_{};
};

TEST_F(SysSocketSyslog, TheLineOfAnErrorEntryWithZeroPaddedTime) {
    EXPECT_EQ(hBackend_, reinterpret_cast<RTS_HANDLE>(1));
    // Add() below still uses this handle: an entry is sent even after Close().
    EXPECT_EQ(backend_->Close(hBackend_), ERR_OK);
    EXPECT_EQ(Add(kCmpAppId, LOG_ERROR, 0x12, "x"), ERR_OK);
    // The error id is printed in decimal, 0x12 as 18, and the month, day and hour keep their
    // leading zeros.
    EXPECT_EQ(Next(), "<3> 1 2019-04-05T07:03:09.045Z PLC1 RTSV3.CmpApp[18]: x");
}

// The number is the class severity, plus 8 for entries from LOG_CMPID_IEC: info gives 6 or 14,
// error 3 or 11. Classes without an exact match get 7.
TEST_F(SysSocketSyslog, PriorityFromClassAndSource) {
    struct Case {
        RTS_UI32 cmpId;
        RTS_UI32 classId;
        const char* start;
    } cases[] = {
        {kCmpAppId, LOG_EXCEPTION, "<0> "},
        {kCmpAppId, LOG_WARNING, "<4> "},
        {kCmpAppId, LOG_INFO, "<6> "},
        {kCmpAppId, LOG_DEBUG, "<7> "},
        {kCmpAppId, LOG_COM, "<7> "},
        {kCmpAppId, LOG_ERROR | LOG_USER_NOTIFY, "<7> "},  // an exact class match only
        {LOG_CMPID_IEC, LOG_INFO, "<14> "},
        {LOG_CMPID_IEC, LOG_ERROR, "<11> "},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Add(c.cmpId, c.classId, 0, "t"), ERR_OK);
        // Reading after each entry keeps every line paired with its case.
        const std::string line = Next();
        EXPECT_EQ(line.rfind(c.start, 0), 0u) << line;
    }
    Add(LOG_CMPID_IEC, LOG_INFO, 0, "t");
    EXPECT_NE(Next().find(" PLC1 IEC.IEC[0]: t"), std::string::npos);
}

TEST_F(SysSocketSyslog, TimeFieldsFollowTheLoggersStamp) {
    options_.Type = LT_TIMESTAMP_RTC;
    // This type counts in seconds, so the milliseconds come out as 000.
    Add(kCmpAppId, LOG_INFO, 0, "s", kStampMs / 1000);
    EXPECT_EQ(Next(), "<6> 1 2019-04-05T07:03:09.000Z PLC1 RTSV3.CmpApp[0]: s");
    options_.Type = LT_TIMESTAMP_MS;
    Add(kCmpAppId, LOG_INFO, 0, "m", 12345);
    // A plain millisecond stamp has no calendar date. All fields are zero, and even the 12.345
    // seconds are not shown.
    EXPECT_EQ(Next(), "<6> 1 0-00-00T00:00:00.000Z PLC1 RTSV3.CmpApp[0]: m");
}

TEST_F(SysSocketSyslog, ThePortIsReadForEveryEntryTheAddressOnlyOnce) {
    Add(kCmpAppId, LOG_INFO, 0, "first");
    EXPECT_NE(Next().find("first"), std::string::npos);

    // The address stays the one of the first entry; a new port takes effect at once.
    int second = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    getsockname(second, reinterpret_cast<sockaddr*>(&address), &length);
    UseConfiguration(dir_, "sysLog.Port=" + std::to_string(ntohs(address.sin_port)) +
                               "\nsysLog.IPAddress=127.0.0.2\n");
    Add(kCmpAppId, LOG_INFO, 0, "second");
    pollfd p{second, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    char buffer[256];
    ssize_t got = recv(second, buffer, sizeof(buffer), 0);
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got > 0 ? got : 0)).find("second"), std::string::npos);
    close(second);
}

TEST_F(SysSocketSyslog, WithoutANodeNameNothingIsSent) {
    SetNodeName(u"");
    EXPECT_EQ(Add(kCmpAppId, LOG_INFO, 0, "lost"), ERR_NOT_SUPPORTED);
    SetNodeName(u"PLC1");
    EXPECT_EQ(Add(kCmpAppId, LOG_INFO, 0, "sent"), ERR_OK);
    // Datagrams queue in order, so an entry sent without a name would be read here first.
    EXPECT_NE(Next().find("sent"), std::string::npos) << "the entry without name was never sent";
}

TEST_F(SysSocketSyslog, AnUnparsableReceiverGetsNothingNotABroadcast) {
    // Takes effect although SetUp() configured a valid address, because no entry has been added
    // yet and the address is read with the first one.
    Configure("sysLog.IPAddress=localhost-ish\n");
    EXPECT_EQ(Add(kCmpAppId, LOG_INFO, 0, "a"), ERR_OK);
    EXPECT_EQ(Add(kCmpAppId, LOG_INFO, 0, "b"), ERR_OK);
    // Silence is the expected result, so the wait is short. Both entries still report ERR_OK.
    EXPECT_EQ(Next(200), "");
}

TEST_F(SysSocketSyslog, LongNodeNamesAndTextsStayWithinTheLine) {
    SetNodeName(std::u16string(300, u'n'));
    const std::string text(127, 't');
    EXPECT_EQ(Add(kCmpAppId, LOG_DEBUG, 0xFFFFFFFF, text.c_str()), ERR_OK);
    const std::string line = Next();
    EXPECT_LE(line.size(), 1023u);
    // The 300-character name is cut to 255 while the text arrives whole. The id 0xFFFFFFFF is
    // printed as signed, hence -1.
    EXPECT_NE(line.find(" " + std::string(255, 'n') + " RTSV3.CmpApp[-1]: " + text), std::string::npos) << line;
}

}  // namespace
