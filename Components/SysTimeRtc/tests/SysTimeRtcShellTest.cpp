// The "rtc-get" and "rtc-set" commands, with a stand-in shell that the component finds
// through the component manager's API lookup.
#include "SysTimeRtcItf.h"
#include "SysTimeRtcShell.h"
#include "SysTimeRtcTestSupport.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct Registered {
    std::string name, help;
    PFEVENTCALLBACKFUNCTION handler;
    RTS_UI32 kind;
};
std::vector<Registered> g_commands;
std::vector<PFEVENTCALLBACKFUNCTION> g_unregistered;
std::string g_output;
std::vector<RTS_UI32> g_pages;

RTS_RESULT ShellRegister(const char* name, const char* help, PFEVENTCALLBACKFUNCTION handler, RTS_UI32 kind) {
    g_commands.push_back({name, help, handler, kind});
    return ERR_OK;
}
RTS_RESULT ShellUnregister(PFEVENTCALLBACKFUNCTION handler) {
    g_unregistered.push_back(handler);
    return ERR_OK;
}
RTS_RESULT ShellAppend(const char* text, RTS_UI32 page) {
    g_output += text;
    g_pages.push_back(page);
    return ERR_OK;
}

RTS_RESULT GetApi2(const char* name, RTS_VOID_FCTPTR* pf, RTS_UI32, RTS_UI32, RTS_UI32) {
    if (strcmp(name, "PlcShellRegister") == 0) *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellRegister);
    else if (strcmp(name, "PlcShellUnregister") == 0) *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellUnregister);
    else if (strcmp(name, "PlcShellAppend") == 0) *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellAppend);
    else return ERR_NO_OBJECT;
    return ERR_OK;
}

class SysTimeRtcShell : public rtctest::RtcTest {
protected:
    void SetUp() override {
        RtcTest::SetUp();
        g_commands.clear();
        g_unregistered.clear();
        ComponentEntryRecord record{};
        record.CMGetAPI2 = GetApi2;
        ASSERT_EQ(SysTimeRtc__Entry(&record), ERR_OK);
        hook_ = record.HookFunction;
        ASSERT_EQ(hook_(CH_PREINIT, 0, 0), ERR_OK);
        ASSERT_EQ(hook_(CH_INIT3, 0, 0), ERR_OK);
    }
    void TearDown() override {
        hook_(CH_EXIT3, 0, 0);
        RtcTest::TearDown();
    }

    // One shell request through every registered handler, as the shell's command event does.
    std::string Command(const char* command, const char* arguments, RTS_UI32 page = 0) {
        g_output.clear();
        g_pages.clear();
        std::string args = arguments;
        systimertc::ShellCommandParam param{const_cast<char*>(command), args.data(), page, 1000};
        EventParameter event{0x10001, 296, 1, 1, &param, nullptr};
        for (const Registered& r : g_commands) r.handler(&event);
        for (RTS_UI32 p : g_pages) EXPECT_EQ(p, page);
        return g_output;
    }

    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(SysTimeRtcShell, CommandsAreRegisteredAndRemovedWithTheirHelp) {
    ASSERT_EQ(g_commands.size(), 2u);
    EXPECT_EQ(g_commands[0].name, "rtc-get");
    EXPECT_EQ(g_commands[0].help, "rtc-get\r\n\tGet UTC via DateTime string.");
    EXPECT_EQ(g_commands[1].name, "rtc-set");
    EXPECT_EQ(g_commands[1].help,
              "rtc-set\r\n\tSet UTC via DateTime string (see ISO 8601).\r\n\tRequired format: \"rtc-set "
              "YYYY-MM-DDThh:mm:ss[,sss]\"");
    EXPECT_EQ(g_commands[0].kind, 0u);
    EXPECT_EQ(g_commands[1].kind, 0u);
    hook_(CH_EXIT3, 0, 0);
    EXPECT_EQ(g_unregistered, (std::vector<PFEVENTCALLBACKFUNCTION>{g_commands[0].handler, g_commands[1].handler}));
}

TEST_F(SysTimeRtcShell, SetThenGetRoundTripsOnTheRuntimesClock) {
    const time_t hostBefore = time(nullptr);
    EXPECT_EQ(Command("rtc-set", "2019-05-06T12:34:56,789", 3), "RTC successfully set to 2019-05-06T12:34:56,789Z\r\n");
    RTS_UI64 ms = 0;
    ASSERT_EQ(SysTimeRtcHighResGet(&ms), ERR_OK);
    EXPECT_GE(ms, 1557146096789ull);
    EXPECT_LT(ms, 1557146096789ull + 5000);
    const std::string got = Command("rtc-get", "", 2);
    EXPECT_EQ(got.rfind("Current UTC date and time: 2019-05-06T12:3", 0), 0u) << got;
    EXPECT_EQ(got.size(), std::string("Current UTC date and time: 2019-05-06T12:34:56,789Z\r\n").size()) << got;
    EXPECT_LE(std::abs(time(nullptr) - hostBefore), 5);  // the host's clock stayed where it was
}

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
    EXPECT_EQ(Command("rtc-gets", ""), "");
    EXPECT_EQ(Command("RTC-GET", ""), "");
    EXPECT_EQ(Command("help", "2019-05-06T12:34:56"), "");
    SysTimeRtcShellGet(nullptr);
    EventParameter empty{0x10001, 296, 1, 1, nullptr, nullptr};
    SysTimeRtcShellSet(&empty);
    systimertc::ShellCommandParam noArguments{const_cast<char*>("rtc-set"), nullptr, 0, 100};
    EventParameter event{0x10001, 296, 1, 1, &noArguments, nullptr};
    g_output.clear();
    SysTimeRtcShellSet(&event);
    EXPECT_EQ(g_output, "Invalid timestamp given. See required format.\r\n");
}

}  // namespace
