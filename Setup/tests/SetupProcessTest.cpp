// The setup program as a process on a pseudo-terminal, the test on its master side as the
// user's terminal: countdown, menu, date-time entry and save, the countdown length, the RS-485
// framing in the simulated board's pin log, the port failure pulses and the FRAM test with its
// injected faults.
#include "Board.h"
#include "BoardProgramProcess.h"
#include "PalProgram.h"
#include "SimBoard.h"
#include "SimFram.h"
#include "SimLog.h"
#include "SimSystem.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

namespace setup {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTransmitGpio = 10;  // connector pin 27 in the test's board description
constexpr uint32_t kFailureGpio = 12;   // connector pin 81

// Runs the program as a child process whose terminal is the slave side of a pseudo-terminal. A
// test calls Describe first, since both Launch and Board read the files it writes, then alternates
// Type and Await. GoogleTest builds a new fixture for each test, so the screen text and the
// directory start afresh.
class SetupProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test holds its own slave descriptor until TearDown. With a slave open, the master
        // sees no hang-up before the program opens the terminal or after it exits.
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ttyname_r(slave_, slaveName_, sizeof(slaveName_));
        // Await reads until read() fails. On a blocking master that last read would wait for more
        // output and overrun the deadline.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        // The program goes first, while its terminal and board still exist. A test that failed
        // halfway may have left it running.
        velmora::test::KillBoardProgram(&pid_);
        ::close(master_);
        ::close(slave_);
        pal::board::CloseBoard();
    }

    void Describe(const std::string& processor, bool log, const std::string& console) {
        // Log=1 belongs to the [Board] section, so it has to come before the [MainConnector]
        // heading. PinLevels reads the log this asks for, so tests that check pins pass true.
        dir_.write("Board.cfg", "[Board]\nProcessor=" + processor + "\nMemoryFile=memory.bin\nStateDirectory=state\n" +
                                    (log ? "Log=1\n" : "") +
                                    "[MainConnector]\n27 = 10,10,10,10,10,10\n34 = 11,11,11,11,11,11\n"
                                    "81 = 12,12,12,12,12,12\n");
        dir_.write("Setup.cfg", "[Device]\nConsole=" + console + "\n");
    }
    pal::board::SimBoard& Board() {
        // Opens the board in the test's own process at the first call. The check is an EXPECT
        // because ASSERT macros need a function that returns void.
        if (!boardOpen_) {
            std::string error;
            EXPECT_TRUE(pal::board::OpenBoard(dir_.file("Board.cfg"), &error)) << error;
            boardOpen_ = true;
        }
        return *pal::board::TheSimBoard();
    }

    void Launch() {
        // Taken before the process starts, so ElapsedMs includes the program's start-up and can
        // only overstate the length of the countdown.
        started_ = Clock::now();
        pid_ = velmora::test::StartBoardProgram(
            "Setup", {"VELMORA_BOARD=" + dir_.file("Board.cfg"), "VELMORA_SETUP_CFG=" + dir_.file("Setup.cfg")});
        ASSERT_GT(pid_, 0);
    }
    // Exit status (128 + signal when a signal ended it), -1 while it runs at the deadline.
    int WaitForExit(int ms) { return velmora::test::WaitForBoardProgram(&pid_, ms); }
    // Reads the terminal until the text has appeared; false at the deadline. The default bound is
    // generous: the FRAM patterns alone take seconds on a busy machine under the sanitizers.
    bool Await(const std::string& text, int ms = 60000) {
        // The search starts at seen_, so successive calls also check the order of the output, and
        // a prompt that is printed repeatedly has to appear anew for each call.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (screen_.find(text, seen_) != std::string::npos) {
                seen_ = screen_.find(text, seen_) + text.size();
                return true;
            }
            // Tested after the search, so text that arrived in the last read still counts.
            if (Clock::now() >= deadline) return false;
            // Waits at most 20 ms for output. The result of poll is not needed, because the read
            // below simply finds nothing when there is no data.
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 20);
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(master_, buffer, sizeof(buffer))) > 0) screen_.append(buffer, static_cast<size_t>(n));
        }
    }
    void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    long ElapsedMs() const {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
    }
    // The levels a GPIO took after it first went high (before, it became a low output).
    std::vector<int> PinLevels(uint32_t gpio) {
        std::vector<int> levels;
        for (const pal::board::LogEntry& e : pal::board::SimLog::ReadFile(dir_.file("state/board.log"))) {
            if (e.kind != pal::board::LogKind::Pin || e.address != gpio) continue;
            // Skips the low levels logged before the first high one: 0, 1, 0, 1, 0 becomes 1, 0,
            // 1, 0. Even indexes are therefore expected to be 1 and odd ones 0.
            if (!levels.empty() || e.value == 1) levels.push_back(static_cast<int>(e.value));
        }
        return levels;
    }

    velmora::test::TestDir dir_;
    int master_ = -1;
    int slave_ = -1;
    char slaveName_[128] = {};
    pid_t pid_ = -1;
    bool boardOpen_ = false;
    std::string screen_;
    // Offset in screen_ just past the last text Await found. Output before it stays in screen_ for
    // checks over the whole session.
    size_t seen_ = 0;
    Clock::time_point started_;
};

TEST_F(SetupProcessTest, WithoutAKeyTheCountdownRunsOutOnOneLineAndEveryWriteIsFramedByPin27) {
    Describe("PXA270", true, slaveName_);
    Launch();
    ASSERT_TRUE(Await("   Kesmo-CE PLC setup program\r\n"));
    ASSERT_TRUE(Await("Please, press \"Enter\" to make settings or \"Esc\" to skip it.\r\n"));
    for (int n = 5; n >= 1; --n) {
        ASSERT_TRUE(Await("Velmora RTS will start within " + std::to_string(n) + " seconds...\r", 30000)) << screen_;
    }
    ASSERT_TRUE(Await("\r\nExiting from setup program... Done!\r\n", 30000));
    EXPECT_EQ(WaitForExit(60000), 0);
    // Five counts of a second each, less half a second of tolerance.
    EXPECT_GE(ElapsedMs(), 4500);
    // Each count ends in a bare carriage return, so the next one overwrites it. A line feed here
    // would mean the countdown scrolls.
    EXPECT_EQ(screen_.find("Velmora RTS will start within 5 seconds...\r\n"), std::string::npos) << "one line";

    const std::vector<int> levels = PinLevels(kTransmitGpio);
    // At least twenty writes, each logged as one rise and one fall of the transmit pin.
    ASSERT_GE(levels.size(), 2u * 20);
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], i % 2 == 0 ? 1 : 0) << i;
}

TEST_F(SetupProcessTest, EscEndsAtOnceAndAConsoleThatCannotOpenGivesTenPulses) {
    Describe("PXA320", true, slaveName_);
    Launch();
    ASSERT_TRUE(Await("seconds...\r"));
    // The countdown goes no further than the second it was in when Esc came, however slowly this
    // machine runs the program.
    const auto countdownLines = [this] {
        // Counts over the whole screen text, not from seen_, so the figures before and after Esc
        // can be compared.
        size_t n = 0;
        for (size_t at = screen_.find("will start within"); at != std::string::npos; at = screen_.find("will start within", at + 1)) ++n;
        return n;
    };
    const size_t linesAtEsc = countdownLines();
    Type("\x1b");
    ASSERT_TRUE(Await("Exiting from setup program... Done!\r\n"));
    EXPECT_EQ(WaitForExit(60000), 0);
    // One more line is allowed, since the program may have been printing it while Esc was on its
    // way.
    EXPECT_LE(countdownLines(), linesAtEsc + 1) << screen_;

    dir_.write("Setup.cfg", "[Device]\nConsole=" + dir_.file("no-such-tty") + "\n");
    Launch();
    // Failing to load the settings also exits with 1. The pulses checked next show that it was the
    // port that failed.
    EXPECT_EQ(WaitForExit(60000), 1);
    const std::vector<int> pulses = PinLevels(kFailureGpio);
    ASSERT_EQ(pulses.size(), 20u);
    for (size_t i = 0; i < pulses.size(); ++i) EXPECT_EQ(pulses[i], i % 2 == 0 ? 1 : 0);
}

TEST_F(SetupProcessTest, TheMenuTakesTheDateTimeItShowedSavesItAndChecksTheDelay) {
    Describe("PXA270", false, slaveName_);
    Launch();
    ASSERT_TRUE(Await("seconds...\r"));
    Type("\r");
    ASSERT_TRUE(Await("\"1\" Date-time: "));
    ASSERT_TRUE(Await(" GMT\r\n"));
    // The label is 15 characters long and a date-time such as "Tue, 31 Dec 2024 23:59:30 GMT" is
    // 29. This text is typed back below to show that the menu's own format is accepted as an
    // entry.
    const std::string shown = screen_.substr(screen_.rfind("\"1\" Date-time: ") + 15, 29);
    ASSERT_TRUE(Await("Enter Your selection: "));

    Type("1");
    ASSERT_TRUE(Await("or press \"Esc\" to show main menu: "));
    // The date-time fills the 29 characters and the X is the thirtieth; the complaint comes
    // without Enter.
    Type("Tue, 31 Dec 2024 23:59:30 GMTX");  // one key too many
    ASSERT_TRUE(Await("Why are you pressing so many keys?\r\n"));
    // Only the weekday name is wrong. The entry mode stays open after the message, so the next
    // line is typed without choosing "1" again.
    Type("Xyz, 31 Dec 2024 23:59:30 GMT\r");
    ASSERT_TRUE(Await("You've entered wrong date-time.\r\nDays of week: Sun, Mon, Tue, Wed, Thu, Fri, Sat.\r\n"
                      "Months: Jan, Feb, Mar, Apr, May, Jun, Jul, Aug, Sep, Oct, Nov, Dec.\r\n"));
    Type(shown + "\r");
    // Checks the form alone, because the value comes from the running clock. The leading digit is
    // the day of the week, then day, month and year: the fixed entry below gives 2 31 12 2024 for
    // a Tuesday.
    const std::regex newTime("New time is (\\d) (\\d\\d) (\\d\\d) (\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d) GMT");
    // The typed line is echoed with its own " GMT" and line end: wait for the answer's.
    ASSERT_TRUE(Await("New time is "));
    ASSERT_TRUE(Await(" GMT\r\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen_, m, newTime)) << screen_;
    ASSERT_TRUE(Await("Enter Your selection: "));

    Type("1");
    ASSERT_TRUE(Await("to show main menu: "));
    Type("Tue, 31 Dec 2024 23:59:30 GMT\r");
    ASSERT_TRUE(Await("New time is 2 31 12 2024 23:59:30 GMT\r\n"));
    ASSERT_TRUE(Await("\"1\" Date-time: Tue, 31 Dec 2024 23:59:30 GMT\r\n"));
    Type("s");
    ASSERT_TRUE(Await("All new settings has saved successfully!\r\n"));
    const pal::board::SimSystemState* system = pal::board::SimSystem(Board());
    // One save sets the system time and the local time once each. The count is read again after
    // the second save to show that it set nothing.
    EXPECT_EQ(system->systemTimeSets, 1u);
    EXPECT_EQ(system->localTimeSets, 1u);
    EXPECT_EQ(system->systemTime.year, 2024);
    EXPECT_EQ(system->systemTime.second, 30);
    Type("s");  // nothing pending: nothing set
    ASSERT_TRUE(Await("All new settings has saved successfully!\r\n"));
    EXPECT_EQ(system->systemTimeSets, 1u);

    Type("d");
    ASSERT_TRUE(Await("(up to 30 seconds) or press \"Esc\" to show main menu: "));
    // Just above the limit of 30. A refused value keeps the entry open, so "x" and "0" follow
    // without another "d"; 0 is the lowest value and is accepted.
    Type("31\r");
    ASSERT_TRUE(Await("You've entered wrong menu show delay value.\r\n"
                      "Please, enter correct menu show delay value (up to 30s): "));
    Type("x\r");
    ASSERT_TRUE(Await("You've entered wrong menu show delay value.\r\n"));
    Type("0\r");
    ASSERT_TRUE(Await("New menu show delay is 0\r\n"));
    ASSERT_TRUE(Await("Enter Your selection: "));
    Type("\x1b");
    ASSERT_TRUE(Await("Exiting from setup program... Done!\r\n"));
    EXPECT_EQ(WaitForExit(60000), 0);
}

// A save that the clock refused leaves the date-time pending: saving again tries again, and
// never reports the refused time as saved.
TEST_F(SetupProcessTest, ASaveTheClockRefusedKeepsTheDateTimePending) {
    Describe("PXA270", false, slaveName_);
    // The simulated clock cannot be set: its state file is a directory.
    std::filesystem::create_directories(dir_.file("state/system.state"));
    Launch();
    ASSERT_TRUE(Await("seconds...\r"));
    Type("\r");
    ASSERT_TRUE(Await("Enter Your selection: "));
    Type("1");
    ASSERT_TRUE(Await("to show main menu: "));
    Type("Tue, 31 Dec 2024 23:59:30 GMT\r");
    ASSERT_TRUE(Await("New time is 2 31 12 2024 23:59:30 GMT\r\n"));
    ASSERT_TRUE(Await("Enter Your selection: "));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Marks where the answer to this save begins. Everything up to the next prompt is then cut
        // out, so the absence of the success text is checked for this attempt alone.
        const size_t from = seen_;
        Type("s");
        ASSERT_TRUE(Await("Enter Your selection: "));
        const std::string answer = screen_.substr(from, seen_ - from);
        EXPECT_NE(answer.find("Error occured during saving the settings!\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("saved successfully"), std::string::npos) << answer;
    }
    Type("\x1b");
    ASSERT_TRUE(Await("Exiting from setup program... Done!\r\n"));
    EXPECT_EQ(WaitForExit(60000), 0);
}

class SetupFramTest : public SetupProcessTest {
protected:
    // Opens the menu of a setup program on a Tegra board whose FRAM holds known bytes.
    pal::board::SimFram& Start() {
        Describe("Tegra3", false, slaveName_);
        pal::board::SimBoard& board = Board();
        // Unsigned multiplication wraps modulo 2^32, and as the factor is odd, no two offsets get
        // the same word: offset 0 holds 0, offset 4 holds 2027808452. FramUnchanged recomputes the
        // same formula, so the two must change together.
        for (uint32_t i = 0; i < pal::board::SimFram::kSize; i += 4) board.Poke(pal::board::SimFram::kBase + i, i * 2654435761u);
        Launch();
        EXPECT_TRUE(Await("seconds...\r"));
        Type("\r");
        EXPECT_TRUE(Await("Enter Your selection: "));
        return *board.Find<pal::board::SimFram>();
    }
    bool FramUnchanged() {
        for (uint32_t i = 0; i < pal::board::SimFram::kSize; i += 4) {
            if (Board().Peek(pal::board::SimFram::kBase + i) != i * 2654435761u) return false;
        }
        return true;
    }
};

TEST_F(SetupFramTest, ThePatternsPassAndTheFramKeepsItsContents) {
    Start();
    Type("t");
    ASSERT_TRUE(Await("******** Testing 256.000000 kB FRAM ********\r\n"));
    // Awaited as one string, so the four patterns must run in this order with nothing printed
    // between them.
    ASSERT_TRUE(Await("\r\nCHESS TEST ... OK!\r\n\r\nADDRESS TEST ... OK!\r\n\r\nRANDOM TEST ... OK!\r\n"
                      "\r\nZERO TEST ... OK!\r\n"));
    ASSERT_TRUE(Await("FRAM testing was successful!\r\n"));
    ASSERT_TRUE(Await("Enter Your selection: "));
    EXPECT_TRUE(FramUnchanged());
}

TEST_F(SetupFramTest, AStuckBitFailsEveryPatternThatNeedsTheOtherValue) {
    pal::board::SimFram& fram = Start();
    fram.StickBits(0x123, 0x0001, 0x0001);  // bit 0 of word 0x123 reads 1
    Type("t");
    // 0xAAAA has bit 0 clear, so the stuck bit turns it into 0xAAAB.
    ASSERT_TRUE(Await("\r\nCHESS TEST ... \r\nOffset 0x00000123: written 0xAAAA, read 0xAAAB\r\nChess test failed!\r\n"));
    ASSERT_TRUE(Await("\r\nADDRESS TEST ... OK!\r\n"));  // 0x123 has bit 0 set
    // The random pattern runs before this one and is left unchecked, since its outcome depends on
    // whether the value for this word has bit 0 set.
    ASSERT_TRUE(Await("\r\nZERO TEST ... \r\nOffset 0x00000123: written 0x0000, read 0x0001\r\nZero test failed!\r\n"));
    ASSERT_TRUE(Await("Error(s) occured during testing of FRAM!\r\n"));
    // An empty mask releases the bit, so that the comparison sees the stored contents.
    fram.StickBits(0, 0, 0);
    EXPECT_TRUE(FramUnchanged());
}

TEST_F(SetupFramTest, ABusFaultIsCaughtAndAnUnknownCodeEndsTheProgram) {
    pal::board::SimFram& fram = Start();
    fram.FaultAt(0x40, SIGBUS, BUS_OBJERR);
    Type("t");
    ASSERT_TRUE(Await("\r\nIn Exception Filter Caught Page Can't Be Loaded!\r\n"));
    ASSERT_TRUE(Await("Error(s) occured during testing of FRAM!\r\n"));
    ASSERT_TRUE(Await("Enter Your selection: ")) << "the program goes on";
    // The contents must be back even though the fault broke the test off partway.
    EXPECT_TRUE(FramUnchanged());

    fram.FaultAt(0x40, SIGFPE, FPE_FLTRES);  // 0xC000008F: no text for it
    Type("t");
    ASSERT_TRUE(Await("\r\nIn Exception Filter Unhandled Exception!\r\n"));
    // The message is printed first, then the signal ends the process, which WaitForExit reports as
    // 128 plus the signal number.
    EXPECT_EQ(WaitForExit(60000), 128 + SIGFPE);
}

}  // namespace
}  // namespace setup
