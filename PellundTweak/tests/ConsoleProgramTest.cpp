// The real program without a display, driven over a pseudo-terminal: the main dialog is
// printed, a click on "Change" opens the clock dialog, closing both ends the program.
#include "TestDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

class ProgramOnPty {
public:
    explicit ProgramOnPty(const std::string& description, const char* argument = nullptr) {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("VELMORA_BOARD", description.c_str(), 1);
            unsetenv("DISPLAY");
            execl(PELLUNDTWEAK_BINARY, PELLUNDTWEAK_BINARY, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ProgramOnPty() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    bool Started() const { return pid_ > 0; }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Reads until the output holds `text` (true) or 10 s pass.
    bool WaitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(text, consumed_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<size_t>(n));
        }
        consumed_ = output_.find(text, consumed_) + text.size();
        return true;
    }
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return output_; }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t consumed_ = 0;
};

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
