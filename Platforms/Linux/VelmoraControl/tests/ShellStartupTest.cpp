/*
 * Pins down how the shell reads a number from its command line, joins its arguments into that line
 * and names its configuration file. The tests call the shell's free functions with literal input
 * and share no state, so they can run in any order.
 */
#include "Shell.h"

#include <gtest/gtest.h>

#include <climits>

using namespace velmora::shell;

TEST(ShellStartup, CommandLineNumberReadsTheLeadingDecimal) {
    struct Case {
        const char* line;
        int number;
    } cases[] = {
        {"17", 17},      {"  17", 17},   {"+17", 17},  {"-3", -3},   {"17 23", 17},  {"17abc", 17},
        {"", 0},         {"abc", 0},     {"abc 17", 0}, {"0x11", 0}, {"\t42", 42},
        {"99999999999", INT_MAX},        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(CommandLineNumber(c.line), c.number) << '"' << c.line << '"';
}

TEST(ShellStartup, CommandLineNumberLooksOnlyAtTheFirstCharacters) {
    // kCommandLineMax blanks push 17 just past the limit, giving 0; two fewer leave both digits as
    // the last ones read.
    std::string line(kCommandLineMax, ' ');
    EXPECT_EQ(CommandLineNumber(line + "17"), 0);
    EXPECT_EQ(CommandLineNumber(std::string(kCommandLineMax - 2, ' ') + "17"), 17);
}

TEST(ShellStartup, CommandLineJoinsTheArguments) {
    const char* argv[] = {"/opt/rt/VelmoraControl", "17", "x", nullptr};
    EXPECT_EQ(CommandLineOf(3, argv), "17 x");
    EXPECT_EQ(CommandLineOf(1, argv), "");
}

TEST(ShellStartup, ConfigurationLivesInTheProgramDirectory) {
    EXPECT_EQ(ConfigPathIn("/flash/rt"), "/flash/rt/VelmoraControl.cfg");
    EXPECT_EQ(ConfigPathIn(""), "VelmoraControl.cfg");
}
