// Causes that repeat: written once, counted, summarised with their count once the interval is
// over, on the runtime's fake clock; security lines told apart by what they name; and however
// many causes and peers come at once, the log takes a bounded number of lines from them.
#include "LogTestSupport.h"

#include "PalTime.h"
#include "SysTimeItf.h"

using namespace logtest;

namespace {

constexpr RTS_UI32 kCmp = 0x7E20;
constexpr RTS_UI32 kIntervalMs = 1000;
constexpr const char* kRefused = "Open refused for <host>%s</host>, attempt %d";

class LogRepeatTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        // From the last tick read on: the millisecond tick never runs backwards.
        pal::fakeclock::Enable((static_cast<uint64_t>(SysTimeGetMs()) + 1) * 1'000'000ull, false);
        ASSERT_EQ(Start("[CmpLog]\nRepeatSummaryIntervalMs=" + std::to_string(kIntervalMs) + "\n"), ERR_OK);
    }
    void TearDown() override {
        LogTest::TearDown();
        pal::fakeclock::Disable();
    }

    // One refusal of the host, its subject.
    static RTS_RESULT Refuse(const std::string& host, int attempt, RTS_I32 logClass = LOG_WARNING) {
        return LogAddRepeating(STD_LOGGER, host.data(), static_cast<RTS_UI32>(host.size()), kCmp, logClass, ERR_FAILED, 7,
                               kRefused, host.c_str(), attempt);
    }
    static void Pass(RTS_UI32 ms) {
        pal::fakeclock::AdvanceMs(ms);
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    }
};

TEST_F(LogRepeatTest, ACauseIsTheLinesFormAndItsSummaryCountsItsSubjects) {
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(Refuse("10.0.0.1", i, LOG_INFO), ERR_OK) << "written or counted";
    // Other hosts, and the same form with other words in it, are the same cause.
    Refuse("10.0.0.2", 1, LOG_INFO);
    Refuse("10.0.0.3", 1, LOG_INFO);
    EXPECT_EQ(Count("Open refused"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("attempt 1"), 1u);

    Pass(kIntervalMs - 10);
    EXPECT_EQ(Count("Repeated"), 0u) << "the interval is not over";
    Pass(20);
    const auto summaries = cmplog::testing::EntriesWith("Repeated");
    ASSERT_EQ(summaries.size(), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(cmplog::testing::TextOf(summaries[0]),
              "Repeated 51 times in 1 s from 3 subjects: Open refused for <host>10.0.0.3</host>, attempt 1");
    EXPECT_EQ(summaries[0].CmpId, kCmp);
    EXPECT_EQ(summaries[0].ClassId, static_cast<RTS_UI32>(LOG_INFO));
    EXPECT_EQ(summaries[0].ErrorId, static_cast<RTS_UI32>(ERR_FAILED));
    EXPECT_EQ(summaries[0].InfoId, 7u);

    // Still repeating: counted on, summarised after the next interval with the subjects of that
    // interval only; nothing new is written.
    Refuse("10.0.0.1", 51, LOG_INFO);
    Refuse("10.0.0.1", 52, LOG_INFO);
    EXPECT_EQ(Count("Open refused"), 2u) << "the first and its summary";
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Repeated 2 times in 1 s from 1 subject: Open refused for <host>10.0.0.1</host>, attempt 52"), 1u)
        << cmplog::testing::TextLines();

    // A whole quiet interval: the cause is forgotten and its next entry written as a first.
    Pass(kIntervalMs + 10);
    Refuse("10.0.0.1", 53, LOG_INFO);
    EXPECT_EQ(Count("attempt 53"), 1u);
    EXPECT_EQ(Count("Repeated"), 2u);
    // One repeat is told as one.
    Refuse("10.0.0.1", 54, LOG_INFO);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Repeated 1 time in 1 s from 1 subject: Open refused for <host>10.0.0.1</host>, attempt 54"), 1u)
        << cmplog::testing::TextLines();

    // Entries without a subject are counted without one; more subjects than the summary tells
    // apart are "more than" that many.
    for (int i = 0; i < 3; ++i) LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_INFO, ERR_OK, 0, "Nobody's cause");
    for (int i = 0; i < 200; ++i) Refuse("host " + std::to_string(i), 54, LOG_INFO);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Repeated 2 times in 1 s: Nobody's cause"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("Repeated 200 times in 1 s from more than 64 subjects: Open refused for <host>host 199</host>"), 1u)
        << cmplog::testing::TextLines();
}

// A warning, error or exception names what was refused: each text is a cause of its own, so
// the refusal of the private key is written however many refusals of a harmless file came
// before, and each summary names the one text it counted.
TEST_F(LogRepeatTest, SecurityLinesAreToldApartByWhatTheyName) {
    constexpr const char* kDenied = "Online file access denied: <file>%s</file>";
    auto deny = [](const std::string& file, const std::string& peer) {
        return LogAddRepeating(STD_LOGGER, peer.data(), static_cast<RTS_UI32>(peer.size()), kCmp, LOG_WARNING,
                               ERR_OPERATION_DENIED, 9, kDenied, file.c_str());
    };
    for (int i = 0; i < 50; ++i) deny("VelmoraControl.cfg", "10.0.0.1");
    deny(".pki/own/key/k.key", "10.0.0.1");
    for (int i = 0; i < 10; ++i) deny("VelmoraControl.cfg", i % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
    EXPECT_EQ(Count("<file>.pki/own/key/k.key</file>"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("<file>VelmoraControl.cfg</file>"), 1u) << "its first line, the rest counted";

    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Repeated 59 times in 1 s from 2 subjects: Online file access denied: "
                    "<file>VelmoraControl.cfg</file>"),
              1u)
        << cmplog::testing::TextLines();
    EXPECT_EQ(Count("<file>.pki/own/key/k.key</file>"), 1u) << "asked for once: no summary";
    EXPECT_EQ(Count("Repeated"), 1u);

    // Lines of other classes are still one cause per form, whatever they name.
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_INFO, ERR_OK, 3, "File <file>%s</file> moved", file);
    }
    EXPECT_EQ(Count("moved"), 1u) << cmplog::testing::TextLines();
}

// A flood of lines that each name something else: the log takes the first line of each form and
// LOG_REPEAT_BUDGET_LINES more an interval, holds the rest back and says so, with the form of
// what it held back; a form new to the interval is written all the same.
TEST_F(LogRepeatTest, ABudgetBoundsWhatAFloodWritesAndSaysWhatItHeldBack) {
    const size_t before = Entries().size();
    constexpr int kFlood = 1000;
    for (int host = 0; host < kFlood; ++host) Refuse("10.1." + std::to_string(host), 1);
    EXPECT_EQ(Count("Open refused"), 1u + LOG_REPEAT_BUDGET_LINES) << "the first of the form and the budget";
    // A new form during the flood: its first line is there.
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_ERROR, ERR_FAILED, 8, "TLS handshake from %s failed", "10.2.0.1");
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_ERROR, ERR_FAILED, 8, "TLS handshake from %s failed", "10.2.0.2");
    EXPECT_EQ(Count("TLS handshake from 10.2.0.1 failed"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("TLS handshake from 10.2.0.2 failed"), 0u) << "held back: the budget is spent";
    EXPECT_EQ(Entries().size() - before, 2u + LOG_REPEAT_BUDGET_LINES);

    Pass(kIntervalMs + 10);
    const unsigned held = kFlood - 1 - LOG_REPEAT_BUDGET_LINES + 1;
    EXPECT_EQ(Count("Held back " + std::to_string(held) + " lines of repeating causes in 1 s, beyond the first of "
                    "each form, 32 of an address and form, 100 others:"),
              1u)
        << cmplog::testing::TextLines();
    const auto open = cmplog::testing::EntriesWith("Held back " + std::to_string(held - 1) + " lines like: Open refused");
    ASSERT_EQ(open.size(), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(open[0].CmpId, kCmp);
    EXPECT_EQ(open[0].ClassId, static_cast<RTS_UI32>(LOG_WARNING));
    EXPECT_EQ(Count("Held back 1 lines like: TLS handshake from 10.2.0.2 failed"), 1u) << cmplog::testing::TextLines();

    // The next interval has its budget again.
    Refuse("10.3.0.1", 1);
    EXPECT_EQ(Count("<host>10.3.0.1</host>"), 1u);
}

// A line that names an address is charged to that address's share of its form: a flood of
// made-up names from one address spends its own share only, so that another address's refusal,
// and a refusal of another form from the flooding address itself (a real user's wrong password),
// are written; lines that name no address keep the common budget.
TEST_F(LogRepeatTest, AnAddressFloodSpendsOnlyItsOwnShare) {
    constexpr const char* kNoSuchUser = "Login from <address>%s</address> refused, no such user: <user>%s</user>";
    constexpr const char* kWrongPassword = "Login from <address>%s</address> refused, wrong password: <user>%s</user>";
    auto refuse = [](const char* format, const std::string& address, const std::string& user) {
        const std::string subject = address + "/" + user;
        LogAddRepeating(STD_LOGGER, subject.data(), static_cast<RTS_UI32>(subject.size()), kCmp, LOG_WARNING,
                        ERR_FAILED, 10, format, address.c_str(), user.c_str());
    };
    for (int i = 0; i < 150; ++i) refuse(kNoSuchUser, "10.0.0.2", "nobody" + std::to_string(i));
    static_assert(LOG_REPEAT_ADDRESS_LINES < 149, "the flood spends the address's share");
    EXPECT_EQ(Count("<address>10.0.0.2</address>"), 1u + LOG_REPEAT_ADDRESS_LINES) << cmplog::testing::TextLines();
    refuse(kNoSuchUser, "10.0.0.3", "typo");
    refuse(kWrongPassword, "10.0.0.3", "op");
    refuse(kWrongPassword, "10.0.0.2", "Administrator");
    refuse(kWrongPassword, "10.0.0.2", "op");
    for (const char* line : {"<address>10.0.0.3</address> refused, no such user: <user>typo</user>",
                             "<address>10.0.0.3</address> refused, wrong password: <user>op</user>",
                             "<address>10.0.0.2</address> refused, wrong password: <user>Administrator</user>",
                             "<address>10.0.0.2</address> refused, wrong password: <user>op</user>"}) {
        EXPECT_EQ(Count(line), 1u) << line << "\n" << cmplog::testing::TextLines();
    }
    // An address in the tag other components name it by has its share too.
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, 11,
                    "File not served to <ipaddress>%s</ipaddress>: <file>%s</file>", "10.0.0.2", "a");
    for (RTS_UI32 i = 0; i < LOG_REPEAT_ADDRESS_LINES + 5; ++i) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, 11,
                        "File not served to <ipaddress>%s</ipaddress>: <file>%s</file>", "10.0.0.2",
                        std::to_string(i).c_str());
    }
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, 11,
                    "File not served to <ipaddress>%s</ipaddress>: <file>%s</file>", "10.0.0.5", "b");
    EXPECT_EQ(Count("<ipaddress>10.0.0.5</ipaddress>"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("<ipaddress>10.0.0.2</ipaddress>"), 1u + LOG_REPEAT_ADDRESS_LINES);
    // The common budget is untouched by the address's flood.
    for (int host = 0; host < 20; ++host) Refuse("10.1." + std::to_string(host), 1);
    EXPECT_EQ(Count("Open refused"), 20u);

    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Held back " + std::to_string(150 - 1 - LOG_REPEAT_ADDRESS_LINES) + " lines like: Login from "
                    "<address>10.0.0.2</address>"),
              1u)
        << cmplog::testing::TextLines();
    // A new window gives the address its share again.
    refuse(kNoSuchUser, "10.0.0.2", "later");
    EXPECT_EQ(Count("<user>later</user>"), 1u);
    // Many addresses at once: their shares together, and the common budget, bound what they write.
    const size_t before = Entries().size();
    for (int host = 0; host < 1000; ++host) {
        for (const char* user : {"a", "b", "c", "d", "e"}) refuse(kNoSuchUser, "10.2." + std::to_string(host), user);
    }
    EXPECT_LE(Entries().size() - before,
              1u + LOG_REPEAT_ADDRESSES_LINES + LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES + LOG_REPEAT_BUDGET_LINES)
        << "the first line, the shares, the first lines of new addresses, the rest";
}

// One address that floods several forms of refusals at once (made-up names, files, objects) spends
// no more than its own lines: another address's refusal is still written.
TEST_F(LogRepeatTest, OneAddressOverManyFormsLeavesAnotherAddresssRefusalWritten) {
    constexpr const char* kWrongPassword = "Login from <address>%s</address> refused, wrong password: <user>%s</user>";
    auto line = [](RTS_I32 logClass, RTS_I32 infoId, const char* format, const char* address, int n) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, logClass, ERR_FAILED, infoId, format, address,
                        std::to_string(n).c_str());
    };
    // The form's first line is the flooder's own.
    line(LOG_WARNING, 10, kWrongPassword, "10.0.0.2", -1);
    // Refusals a peer can vary without a login: names, files, objects.
    const char* const kForms[] = {
        "Login from <address>%s</address> refused, no such user: <user>nobody%s</user>",
        "File access denied to <address>%s</address>: <file>%s</file>",
        "File private to the runtime, not served to <ipaddress>%s</ipaddress>: <file>%s</file>",
        "File outside the folders it may come from, not served to <ipaddress>%s</ipaddress>: <file>%s</file>",
        "Access from <address>%s</address> refused without a login: <object>%s</object>",
    };
    for (int n = 0; n < 200; ++n) {
        RTS_I32 id = 20;
        for (const char* form : kForms) line(LOG_WARNING, id++, form, "10.0.0.2", n);
    }
    for (const char* address : {"10.0.0.3", "fd00::3", "10.0.0.4"}) {
        line(LOG_WARNING, 10, kWrongPassword, address, 0);
        EXPECT_EQ(Count(std::string("<address>") + address + "</address> refused, wrong password"), 1u)
            << address << "\n" << cmplog::testing::TextLines();
    }
}

// A peer chooses the text its line names after its own address (a file name, an application
// name) and may write another address's tag into it: the line is charged to the address the line
// names first, the peer's, and the other address's own refusal is still written. Whatever tag the
// peer's text holds, the flood stays within the peer's share.
TEST_F(LogRepeatTest, ATagInAPeersTextChargesTheLineToNoOtherAddress) {
    const char* const kForms[] = {
        "File private to the runtime, not served to <ipaddress>%s</ipaddress>: <file>%s</file>",
        "Login from <address>%s</address> refused, no such user: <user>%s</user>",
    };
    RTS_I32 infoId = 30;
    for (const char* form : kForms) {
        SCOPED_TRACE(form);
        const size_t before = Count("10.0.0.2"), own = Count("/own.key");
        for (RTS_UI32 i = 0; i < LOG_REPEAT_ADDRESS_LINES + 8; ++i) {
            for (const char* forged : {"<address>10.0.0.3</address>", "<ipaddress>10.0.0.3</ipaddress>"}) {
                const std::string name = "/x" + std::to_string(i) + forged;
                LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), kCmp, LOG_WARNING,
                                ERR_FAILED, infoId, form, "10.0.0.2", name.c_str());
            }
        }
        EXPECT_LE(Count("10.0.0.2") - before, 1u + LOG_REPEAT_ADDRESS_LINES) << "the flood spends its own share";
        LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, infoId, form, "10.0.0.3", "/own.key");
        EXPECT_EQ(Count("/own.key") - own, 1u) << cmplog::testing::TextLines();
        ++infoId;
        // Each form in a window of its own.
        Pass(kIntervalMs + 10);
    }
    // Lines that name no address (a trace name, a file name a client gave) with an address in the
    // text, over several forms: they take nothing of that address's lines, so its refused login of
    // the administrator is written.
    const char* const kNoAddress[] = {"Trace file name refused: <file>%s</file>",
                                      "Trace packet name <name>%s</name> refused: it cannot be a file name",
                                      "Persistent trace packet name <name>%s</name> refused",
                                      "Visualisation name <name>%s</name> unknown"};
    // The form's first line in this window is another address's.
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, infoId + 10,
                    "Login from <address>%s</address> refused, wrong password: <user>%s</user>", "10.0.0.9", "op");
    for (const char* form : kNoAddress) {
        for (RTS_UI32 i = 0; i < LOG_REPEAT_ADDRESS_LINES + 8; ++i) {
            const std::string name = "n" + std::to_string(i) + "<address>10.0.0.4</address>";
            LogAddRepeating(STD_LOGGER, name.data(), static_cast<RTS_UI32>(name.size()), kCmp, LOG_WARNING,
                            ERR_FAILED, infoId, form, name.c_str());
        }
        ++infoId;
    }
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, infoId + 10,
                    "Login from <address>%s</address> refused, wrong password: <user>%s</user>", "10.0.0.4",
                    "Administrator");
    EXPECT_EQ(Count("<address>10.0.0.4</address> refused, wrong password: <user>Administrator</user>"), 1u)
        << cmplog::testing::TextLines();
}

// A refused login of the user from the address, wrong password.
void WrongPassword(const std::string& address, const std::string& user) {
    LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_FAILED, 10,
                    "Login from <address>%s</address> refused, wrong password: <user>%s</user>", address.c_str(),
                    user.c_str());
}

// Four addresses, each past its share of made-up users.
void FloodFourAddresses() {
    for (const char* address : {"10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.6"}) {
        for (RTS_UI32 i = 0; i < LOG_REPEAT_ADDRESS_LINES + 8; ++i) WrongPassword(address, "made-up" + std::to_string(i));
    }
}

// Four addresses, each within its share of one form, together spend what all addresses may write:
// the lines kept for addresses that wrote none still let a fifth address's refusal through, one
// line for each new address, while the flooding addresses write no more.
TEST_F(LogRepeatTest, AFewAddressesTogetherLeaveANewAddresssRefusalWritten) {
    const auto refuse = WrongPassword;
    FloodFourAddresses();
    const size_t flood = Count("made-up");
    EXPECT_LE(flood, 1u + LOG_REPEAT_ADDRESSES_LINES);
    refuse("10.0.0.9", "Administrator");
    EXPECT_EQ(Count("<address>10.0.0.9</address> refused, wrong password: <user>Administrator</user>"), 1u)
        << cmplog::testing::TextLines();
    for (int host = 10; host < 20; ++host) refuse("10.0.0." + std::to_string(host), "op");
    EXPECT_EQ(Count("<user>op</user>"), 10u) << "each new address writes one";
    refuse("10.0.0.2", "again");
    refuse("10.0.0.9", "again");
    EXPECT_EQ(Count("<user>again</user>"), 0u) << "an address that wrote lines takes no more of the kept ones";
}

// Many addresses, each writing one refusal after a few have spent their shares: every address the
// window can follow writes its first line, and a later address's refusal of the administrator is
// still written; the window's lines stay bounded.
TEST_F(LogRepeatTest, ManyAddressesTogetherLeaveALaterAddresssRefusalWritten) {
    const auto refuse = WrongPassword;
    FloodFourAddresses();
    for (int host = 0; host < 50; ++host) refuse("10.0.1." + std::to_string(host), "op");
    EXPECT_EQ(Count("<user>op</user>"), 50u) << "each new address writes its first line";
    refuse("10.0.0.9", "Administrator");
    EXPECT_EQ(Count("<address>10.0.0.9</address> refused, wrong password: <user>Administrator</user>"), 1u)
        << cmplog::testing::TextLines();
    // Addresses beyond what the window follows, and second lines, stay within a bound.
    for (int host = 0; host < 200; ++host) {
        refuse("10.0.2." + std::to_string(host), "late");
        refuse("10.0.1." + std::to_string(host % 50), "again");
    }
    EXPECT_EQ(Count("<user>again</user>"), 0u);
    EXPECT_LE(Count("wrong password"),
              1u + LOG_REPEAT_ADDRESSES_LINES + LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES + LOG_REPEAT_BUDGET_LINES);
}

// One address more than the window follows, flooding: its lines have no share of their own, so they
// must not spend what the lines of later addresses and the lines without an address may write.
TEST_F(LogRepeatTest, AnAddressBeyondThoseFollowedSpendsNotWhatOthersMayWrite) {
    // The first line of the form, then as many addresses as the window follows.
    for (int host = 0; host <= static_cast<int>(LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES); ++host) {
        WrongPassword("10.0.1." + std::to_string(host), "op");
    }
    for (int i = 0; i < 300; ++i) WrongPassword("10.0.2.1", "made-up" + std::to_string(i));
    EXPECT_LE(Count("<address>10.0.2.1</address>"), LOG_REPEAT_ADDRESS_LINES) << "more than one address's share";
    WrongPassword("10.0.0.9", "Administrator");
    EXPECT_EQ(Count("<address>10.0.0.9</address> refused, wrong password: <user>Administrator</user>"), 1u)
        << cmplog::testing::TextLines();
    // A line that names no address, of a form written already.
    Refuse("host-a", 1);
    Refuse("host-b", 1);
    EXPECT_EQ(Count("<host>host-b</host>"), 1u) << "the budget of lines without an address is spent";
}

// Past the addresses a window follows, each further address writes one line while the common
// budget lasts and never a second; the next window starts afresh, also for an address held back.
TEST_F(LogRepeatTest, AddressesBeyondThoseFollowedWriteOneLineEachAndAgainInTheNextWindow) {
    const auto follow = [] {
        for (int host = 0; host <= static_cast<int>(LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES); ++host) {
            WrongPassword("10.0.1." + std::to_string(host), "op");
        }
    };
    const auto line = [](int host, const std::string& user) {
        return "<address>10.0.3." + std::to_string(host) + "</address> refused, wrong password: <user>" + user;
    };
    follow();
    constexpr int kBeyond = 150;
    for (int host = 0; host < kBeyond; ++host) {
        for (int round = 0; round < 3; ++round) WrongPassword("10.0.3." + std::to_string(host), "u" + std::to_string(round));
    }
    size_t addresses = 0;
    for (int host = 0; host < kBeyond; ++host) {
        const size_t lines = Count(line(host, "u0")) + Count(line(host, "u1")) + Count(line(host, "u2"));
        EXPECT_LE(lines, 1u) << host;
        addresses += lines;
    }
    EXPECT_EQ(addresses, LOG_REPEAT_BUDGET_LINES) << "one line each while the common budget lasts";
    Pass(kIntervalMs + 10);
    follow();
    WrongPassword("10.0.3.0", "late");
    WrongPassword("10.0.3.149", "late");
    EXPECT_EQ(Count(line(0, "late")), 1u) << "an address that wrote in the last window writes again";
    EXPECT_EQ(Count(line(149, "late")), 1u) << "an address held back in the last window writes now";
}

// Security lines are causes by their whole text, also beyond what one entry holds.
TEST_F(LogRepeatTest, SecurityLinesThatDifferOnlyLateAreTwoCauses) {
    const std::string path(150, 'd');
    for (const char* file : {"/a.key", "/b.key", "/a.key"}) {
        LogAddRepeating(STD_LOGGER, nullptr, 0, kCmp, LOG_WARNING, ERR_OPERATION_DENIED, 9,
                        "Online file access denied: <file>%s%s</file>", path.c_str(), file);
    }
    EXPECT_EQ(Count("/a.key"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("/b.key"), 1u) << cmplog::testing::TextLines();
}

// A cause of its own for each number: a form the code could have.
RTS_RESULT Cause(RTS_UI32 n, RTS_I32 logClass, int attempt) {
    const std::string form = "Cause " + std::to_string(n) + ", attempt %d";
    return LogAddRepeating(STD_LOGGER, &n, sizeof(n), kCmp, logClass, ERR_OK, 0, form.c_str(), attempt);
}

TEST_F(LogRepeatTest, AFullTableNeverKeepsOutASecurityLineOrTheFirstLineOfANewCause) {
    // Every place with a count under way: a new warning is written each time, an entry of
    // another class is counted with the rest.
    for (RTS_UI32 n = 0; n < LOG_REPEAT_CAUSES; ++n) {
        Cause(n, LOG_INFO, 1);
        Cause(n, LOG_INFO, 2);
    }
    for (int attempt = 1; attempt <= 3; ++attempt) Cause(2000, LOG_WARNING, attempt);
    for (int attempt = 1; attempt <= 3; ++attempt) Cause(3000, LOG_INFO, attempt);
    EXPECT_EQ(Count("Cause 2000"), 3u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("Cause 3000"), 0u);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("3 entries of repeating causes not written in 1 s"), 1u) << cmplog::testing::TextLines();

    // Every place held by a cause with nothing counted since: one gives way to a new cause at
    // once, whose first line is written and whose repeats are counted.
    for (int attempt = 1; attempt <= 3; ++attempt) Cause(1000, LOG_INFO, attempt);
    EXPECT_EQ(Count("Cause 1000, attempt 1"), 1u) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("Cause 1000"), 1u);
}

TEST_F(LogRepeatTest, ManyPeersAndCausesAtOnceAddABoundedNumberOfLines) {
    const size_t before = Entries().size();
    // As many causes as the log follows at once, each three times, and refusals of many hosts.
    constexpr RTS_UI32 kForms = LOG_REPEAT_CAUSES - 1;
    for (int round = 1; round <= 3; ++round) {
        for (RTS_UI32 n = 0; n < kForms; ++n) Cause(n, LOG_INFO, round);
        for (RTS_UI32 host = 0; host < 2 * LOG_REPEAT_CAUSES; ++host) Refuse("host " + std::to_string(host), round);
    }
    const size_t written = Entries().size() - before;
    EXPECT_LE(written, kForms + 1 + LOG_REPEAT_BUDGET_LINES) << "the first line of each form and the budget";
    EXPECT_EQ(Count("Cause 7, attempt 1"), 1u);
    EXPECT_EQ(Count("<host>host 0</host>, attempt 1"), 1u);
    Pass(kIntervalMs + 10);
    // A summary for each place at most, and the report of what was held back.
    EXPECT_LE(Entries().size() - before, written + LOG_REPEAT_CAUSES + 2 + 8) << cmplog::testing::TextLines();
    EXPECT_EQ(Count("lines of repeating causes in 1 s, beyond the first of each form"), 1u)
        << cmplog::testing::TextLines();
}

TEST_F(LogRepeatTest, EntriesTheLoggerRefusesAreNeitherWrittenNorCounted) {
    ASSERT_EQ(LogSetFilter(STD_LOGGER, LOG_WARNING | LOG_ERROR), ERR_OK);
    for (int i = 1; i <= 5; ++i) Refuse("10.0.0.1", i, LOG_DEBUG);
    Pass(kIntervalMs + 10);
    EXPECT_EQ(Count("Open refused"), 0u);
    EXPECT_EQ(Count("Repeated"), 0u);
    // The same cause as a warning starts with its first entry.
    Refuse("10.0.0.1", 6);
    EXPECT_EQ(Count("attempt 6"), 1u);
}

TEST_F(LogTest, ARepeatIntervalOutsideItsRangeIsLoggedAndTheDefaultTaken) {
    ASSERT_EQ(Start("[CmpLog]\nRepeatSummaryIntervalMs=10\n"), ERR_OK);
    EXPECT_EQ(Count("RepeatSummaryIntervalMs=10 is outside 1000..3600000: 60000 taken"), 1u) << cmplog::testing::TextLines();
}

}  // namespace
