// The "rtc-get" and "rtc-set" commands through the runtime's PLC shell, which the component finds
// through the component manager's API lookup.
#include "SysTimeRtcItf.h"
#include "SysTimeRtcShell.h"
#include "SysTimeRtcTestSupport.h"

#include "ShellTestRuntime.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Drives the two commands as a user of the shell would: the fixture starts a shell runtime with
// the SysTimeRtc component loaded, and the tests send command text and compare the answers. The
// clock keeps running while they do, so values read back are checked against a range or a prefix
// rather than one exact instant. The last test also calls the handlers directly, with events the
// shell runtime did not build.
class SysTimeRtcShell : public rtctest::RtcTest {
protected:
    // The base fixture is set up before the runtime starts, and TearDown goes the opposite way, so
    // the runtime lives wholly inside the base's set-up.
    void SetUp() override {
        RtcTest::SetUp();
        shelltest::Options options;
        options.components = {{"SysTimeRtc", SysTimeRtc__Entry, 0}};
        ASSERT_TRUE(rt_.Start(options));
    }
    void TearDown() override {
        rt_.Stop();
        RtcTest::TearDown();
    }

    std::string Command(const char* command, const char* arguments) { return rt_.All(command, arguments); }

    shelltest::ShellRuntime rt_;
};

TEST_F(SysTimeRtcShell, CommandsAreRegisteredWithTheirHelp) {
    const std::string names = rt_.All("getcmdlist");
    // Each name takes 9 characters with its line break in front, hence 18 for the two. Comparing
    // just the tail leaves room for other commands listed before them.
    EXPECT_EQ(names.substr(names.size() - 18), "\r\nrtc-get\r\nrtc-set") << names;
    const std::string help = rt_.All("?");
    const std::string expected =
        "rtc-get\r\n\tGet UTC via DateTime string.\r\n"
        "rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\tRequired format: \"rtc-set "
        "YYYY-MM-DDThh:mm:ss[,sss]\"\r\n";
    EXPECT_EQ(help.substr(help.size() - expected.size()), expected);
    for (const PlcShellCommandEntry& entry : systimertc::kShellCommands) EXPECT_EQ(entry.Kind, PLCSHELL_KIND_NATIVE);
}

TEST_F(SysTimeRtcShell, SetThenGetRoundTripsOnTheRuntimesClock) {
    // Taken before the clock is set, so the time elapsed since then is an upper bound for how far
    // the clock can have run on.
    const auto start = std::chrono::steady_clock::now();
    const time_t hostBefore = time(nullptr);
    EXPECT_EQ(Command("rtc-set", "2019-05-06T12:34:56,789"), "RTC successfully set to 2019-05-06T12:34:56,789Z\r\n");
    RTS_UI64 ms = 0;
    ASSERT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
    // This is 2019-05-06T12:34:56,789Z in milliseconds since 1970.
    EXPECT_GE(ms, 1557146096789ull);
    EXPECT_LE(ms, 1557146096789ull + MsSince(start));
    const std::string got = Command("rtc-get", "");
    // The prefix ends after the tens of the minutes, so the answer may be read up to 12:39:59 and
    // still match. The size check covers the format of the rest.
    EXPECT_EQ(got.rfind("Current UTC date and time: 2019-05-06T12:3", 0), 0u) << got;
    EXPECT_EQ(got.size(), std::string("Current UTC date and time: 2019-05-06T12:34:56,789Z\r\n").size()) << got;
    // The host's clock stayed where it was.
    EXPECT_LE(std::abs(time(nullptr) - hostBefore), static_cast<time_t>(MsSince(start) / 1000));
}

// The cases fall into three groups: accepted and echoed in full, refused by the parser with the
// general message, and passed by the parser but refused by the conversion, which names the failed
// call.
TEST_F(SysTimeRtcShell, ParserAcceptsOnlyTheRequiredFormat) {
    const std::string invalid = "Invalid timestamp given. See required format.\r\n";
    struct Case {
        const char* argument;
        std::string answer;
    };
    const Case cases[] = {
        {"2019-05-06T12:34:56", "RTC successfully set to 2019-05-06T12:34:56,000Z\r\n"},
        {"2019-05-06T00:00:00,000", "RTC successfully set to 2019-05-06T00:00:00,000Z\r\n"},
        {"2019-05-06T12:34:56,005", "RTC successfully set to 2019-05-06T12:34:56,005Z\r\n"},
        {"2019-05-06T12:34:56,5", invalid},  // milliseconds need three digits
        {"2019-05-06T12:34:56,1234", invalid},
        {"2019-5-06T12:34:56", invalid},
        {"19-05-06T12:34:56", invalid},
        {"0000-05-06T12:34:56", invalid},
        {"2019-13-06T12:34:56", invalid},
        {"2019-05-32T12:34:56", invalid},
        {"2019-05-06 12:34:56", invalid},
        {"2019-05-06T12:34", invalid},
        {"2019-05-06T12:34:5", invalid},
        {"2019-05-06T1x:34:56", "RTC successfully set to 2019-05-06T01:34:56,000Z\r\n"},  // reads as 1
        {"2019-05-06T0x:34:56", invalid},  // reads as 0 without being "00"
        {"2019-05-06T12:61:56", invalid},
        {"2019-05-06T12:34:56.789", invalid},
        {"", invalid},
        // Past the parser, refused by the calendar.
        {"2019-05-06T24:00:00", "SysTimeRtcConvertDateToHighRes failed: result=2\r\n"},
        {"2019-02-30T10:00:00", "SysTimeRtcConvertDateToHighRes failed: result=2\r\n"},
        {"2019-05-06T12:60:00", "SysTimeRtcConvertDateToHighRes failed: result=2\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command("rtc-set", c.argument), c.answer) << '"' << c.argument << '"';
}

TEST_F(SysTimeRtcShell, OtherCommandsAndMissingParametersAreIgnored) {
    // The name must match as a whole and in its case; a longer name or capitals get no answer.
    EXPECT_EQ(Command("rtc-gets", ""), "");
    EXPECT_EQ(Command("RTC-GET", ""), "");
    EXPECT_EQ(Command("help", "2019-05-06T12:34:56"), "");
    // Null event and null parameter both end in RequestFor, before the clock or the shell is
    // touched.
    SysTimeRtcShellGet(nullptr);
    EventParameter empty{0x10001, 296, 1, 1, nullptr, nullptr};
    SysTimeRtcShellSet(&empty);
    // The name matches here, so the handler runs on: the parser refuses the null arguments, and
    // the refusal goes to Answer.
    PlcShellCommandParam noArguments{const_cast<char*>("rtc-set"), nullptr, 0, 100};
    EventParameter event{0x10001, 296, 1, 1, &noArguments, nullptr};
    SysTimeRtcShellSet(&event);  // outside a request: nothing to write into, nothing breaks
}

}  // namespace
