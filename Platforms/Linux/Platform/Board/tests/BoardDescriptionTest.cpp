// The board description's text, the main ID from a kernel's cpuinfo, and the lines of the
// simulated board's log file.
#include "BoardDescription.h"
#include "HardwareBoard.h"
#include "SimLog.h"

#include <gtest/gtest.h>

namespace pal::board {
namespace {

TEST(BoardDescriptionTest, SectionsKeysAndProblems) {
    std::vector<std::string> problems;
    const BoardDescription d = BoardDescription::Parse(
        "; a module\r\n"
        "[Board]\r\n"
        "  Processor =  Tegra2  \r\n"
        "processor = PXA270\n"
        "MainId=0x412fc091\n"
        "KernelMode=yes\n"
        "no equals sign here\n"
        "[MainConnector]\n"
        "81 = 30,-,-,-,-,-\n"
        "43 = 0\n"
        "[board]\n"
        "Log=1\n",
        &problems);
    EXPECT_EQ(d.Get("BOARD", "processor"), "Tegra2") << "the first value of a key holds";
    EXPECT_EQ(d.GetNumber("Board", "MainId"), 0x412FC091u);
    EXPECT_EQ(d.GetNumber("Board", "KernelMode"), std::nullopt) << "not a number";
    EXPECT_EQ(d.GetNumber("Board", "Missing"), std::nullopt);
    EXPECT_EQ(d.Get("Board", "Log"), "1") << "a section given twice is one section";
    ASSERT_NE(d.Section("MainConnector"), nullptr);
    EXPECT_EQ(*d.Section("MainConnector"),
              (BoardDescription::Entries{{"81", "30,-,-,-,-,-"}, {"43", "0"}}));
    EXPECT_EQ(d.Section("X2Connector"), nullptr);
    EXPECT_EQ(problems, (std::vector<std::string>{"line 4: a key given twice keeps its first value",
                                                  "line 7: neither a section nor a key with '='"}));
}

TEST(BoardDescriptionTest, PathsAreTakenFromTheDescriptionsDirectory) {
    // Null instead of a list: a caller that wants no problem reports passes none.
    BoardDescription d = BoardDescription::Parse("[Board]\nMemoryFile=mem.bin\nStateDirectory=/var/state\n", nullptr);
    d.SetBaseDirectory("/opt/board");
    // A relative value is joined to the base directory and an absolute one stays as it is. The
    // last two checks use a key that is absent, where the third argument takes the value's place
    // and follows the same rule.
    EXPECT_EQ(d.PathOf("Board", "MemoryFile", "x"), "/opt/board/mem.bin");
    EXPECT_EQ(d.PathOf("Board", "StateDirectory", "x"), "/var/state");
    EXPECT_EQ(d.PathOf("Board", "Log", "BoardState"), "/opt/board/BoardState");
    EXPECT_EQ(d.PathOf("Board", "Log", "/abs"), "/abs");
}

TEST(BoardDescriptionTest, Numbers) {
    // The edge is 32 bits: 4294967295 is accepted, while 4294967296 gives no value rather than
    // wrapping to 0. Blanks around a number are dropped, but a sign, trailing letters, an exponent
    // or a bare 0x make it no number.
    const struct {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0", 0u},          {"4294967295", 0xFFFFFFFFu}, {"0xFFFFFFFF", 0xFFFFFFFFu}, {"0X1f", 0x1Fu},
        {"4294967296", {}}, {"0x100000000", {}},         {"", {}},                    {"0x", {}},
        {"-1", {}},         {"12a", {}},                  {" 12 ", 12u},              {"1e3", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(BoardDescriptionTest, MainIdFromCpuInfo) {
    const char* cortexA9 =
        "processor\t: 0\nmodel name\t: ARMv7 Processor rev 1 (v7l)\nFeatures\t: swp half thumb\n"
        "CPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x2\nCPU part\t: 0xc09\nCPU revision\t: 10\n\n"
        "processor\t: 1\nCPU implementer\t: 0x51\n";
    // From the top bits down: implementer 0x41, variant 2, F for architecture 7, part 0xC09,
    // revision 10 as A. The second processor's implementer 0x51 must not replace the first one's.
    EXPECT_EQ(MainIdFromCpuInfo(cortexA9), 0x412FC09Au);
    const char* xscale =
        "Processor\t: XScale-PXA270 rev 7 (v5l)\nCPU implementer\t: 0x69\nCPU architecture: 5TE\n"
        "CPU variant\t: 0x0\nCPU part\t: 0x411\nCPU revision\t: 7\n";
    // Architecture 5TE becomes the digit 5 and variant 0 stays 0, so 0x69, 0, 5, 0x411 and 7 join
    // to 0x69054117.
    EXPECT_EQ(MainIdFromCpuInfo(xscale), 0x69054117u);
    // Zero stands for no ID: the first text has none of the CPU fields, the second an implementer
    // that needs nine bits where the ID has eight, and no variant.
    EXPECT_EQ(MainIdFromCpuInfo("processor : 0\nBogoMIPS : 100\n"), 0u);
    EXPECT_EQ(MainIdFromCpuInfo("CPU implementer: 0x141\nCPU architecture: 7\nCPU part: 0xc09\nCPU revision: 0\n"),
              0u);
}

TEST(BoardDescriptionTest, LogLinesReadBackAsWritten) {
    const LogEntry entries[] = {
        {0, LogKind::Write, 0x40E00018, 32, 0x4, ""},
        {0, LogKind::Write, 0x60006124, 8, 0xC0, ""},
        {0, LogKind::Pin, 27, 0, 1, ""},
        {0, LogKind::Oem, 0x010120D0, 0, 2, "kernel function table"},
        {0, LogKind::Irq, 18, 0, 1, ""},
        {0, LogKind::Kernel, 0, 0, 0, "InterruptInitialize 16 0x0 0"},
    };
    // Each entry goes through its text form and back. The first field is left out of the
    // comparison.
    for (const LogEntry& e : entries) {
        const std::string line = FormatLogLine(e);
        LogEntry back;
        ASSERT_TRUE(ParseLogLine(line, &back)) << line;
        EXPECT_EQ(back.kind, e.kind) << line;
        EXPECT_EQ(back.address, e.address) << line;
        EXPECT_EQ(back.width, e.width) << line;
        EXPECT_EQ(back.value, e.value) << line;
        EXPECT_EQ(back.text, e.text) << line;
    }
    LogEntry e;
    // Refused are a width of 12, an empty line and a pin that is not a number.
    EXPECT_FALSE(ParseLogLine("W12 0x1 0x2", &e));
    EXPECT_FALSE(ParseLogLine("", &e));
    EXPECT_FALSE(ParseLogLine("PIN x 1", &e));
}

}  // namespace
}  // namespace pal::board
