// The real program without a display, driven over a pseudo-terminal: the main dialog is
// printed, a click on "Change" opens the clock dialog, closing both ends the program.
#include "ProgramOnPty.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using tweak::test::ProgramOnPty;

TEST(ConsoleProgramTest, MainDialogAndItsClockChildOverAPseudoTerminal) {
    velmora::test::TestDir dir;
    dir.write("Board.cfg", "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n"
                           "MacPrefix=0A-1B-2C\n");
    ProgramOnPty program(dir.file("Board.cfg"));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitFor("dialog 101 Morvant PellundTweak V1.2")) << program.Output();
    ASSERT_TRUE(program.WaitFor("control 1057 edit 0000001")) << program.Output();
    program.Send("click 1001");
    ASSERT_TRUE(program.WaitFor("dialog 107 System Clocks")) << program.Output();
    program.Send("select 1023 16");
    ASSERT_TRUE(program.WaitFor("control 1027 static CPU Stepping:")) << program.Output();
    program.Send("click 2");
    ASSERT_TRUE(program.WaitFor("end 107 0")) << program.Output();
    program.Send("set 1057 66051");
    program.Send("click 1058");
    program.Send("click 2");
    ASSERT_TRUE(program.WaitFor("end 101 0")) << program.Output();
    EXPECT_EQ(program.Wait(), 0);
}

// "/display" opens the LCD dialog alone; its Apply reaches the board's display controller.
TEST(ConsoleProgramTest, DisplayDialogAloneAppliesToTheController) {
    velmora::test::TestDir dir;
    dir.write("Board.cfg", "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n");
    ProgramOnPty program(dir.file("Board.cfg"), "/display");
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitFor("dialog 108 LCD Settings")) << program.Output();
    program.Send("set 1071 0");
    program.Send("set 1012 32");
    program.Send("click 1");
    ASSERT_TRUE(program.WaitFor("control 1048 button &Undo")) << program.Output();
    program.Send("click 2");
    ASSERT_TRUE(program.WaitFor("end 108 0")) << program.Output();
    EXPECT_EQ(program.Wait(), 0);

    std::FILE* memory = std::fopen(dir.file("memory.bin").c_str(), "rb");
    ASSERT_NE(memory, nullptr);
    uint8_t lccr1[4] = {};
    ASSERT_EQ(fseeko(memory, 0x44000004, SEEK_SET), 0);
    ASSERT_EQ(std::fread(lccr1, 1, 4, memory), 4u);
    std::fclose(memory);
    EXPECT_EQ(lccr1[1], 31u << 2);  // HSW 32 stands as 31 in bits 10-15
}

}  // namespace
