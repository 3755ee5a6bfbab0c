// The libraries on the boards a description selects: the hardware board, whose physical memory
// device stands in a file here, one simulated device shared by two processes, and descriptions
// that select no board.
#include "ClkLib.h"
#include "CoprocLib.h"
#include "GpioLib.h"
#include "IntLib.h"
#include "KernelCall.h"
#include "MapLib.h"
#include "SimBoardFixture.h"
#include "SimGpio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bsp::test {
namespace {

class BoardTest : public SimBoardTest {};

uint32_t ReadFileWord(const std::string& path, uint64_t offset) {
    uint32_t value = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, &value, sizeof value, static_cast<off_t>(offset)) != sizeof value) value = 0xDEADDEAD;
    if (fd >= 0) ::close(fd);
    return value;
}

// Without the image the libraries take their direct paths on the device's registers, and what
// needs the image's services fails as on an image without their handlers.
TEST_F(BoardTest, TheHardwareBoardReachesPhysicalMemoryAndHasNoImageServices) {
    const std::string device = dir.file("mem");
    {
        const int fd = ::open(device.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0x80000000LL), 0);  // sparse: the registers up to 2 GiB
        ::close(fd);
    }
    std::string error;
    ASSERT_TRUE(pal::board::OpenBoardFromText(
        "[Board]\nKind=hardware\nPhysicalMemoryDevice=mem\nMainId=0x69054117\n", dir.path(), &error))
        << error;
    EXPECT_EQ(pal::board::TheSimBoard(), nullptr);
    EXPECT_EQ(GetProcessorId(), 17u);
    EXPECT_EQ(IsKernelMode(), 1u);

    EXPECT_EQ(SetGPIODir(100, 1), 1);
    EXPECT_EQ(ReadFileWord(device, 0x40E0010C), 1u << 4);
    EXPECT_EQ(EnableClock(14, 1), 1u);  // plain memory reads back at once
    EXPECT_EQ(ReadFileWord(device, 0x41300004), 1u << 14);

    const KWord request[3] = {pal::board::kKernelCallRun, reinterpret_cast<KWord>(&GetProcessorId), 0};
    EXPECT_EQ(KernelCall(request, sizeof request), 0u);
    EXPECT_EQ(GetModuleType(), 0u);
    EXPECT_EQ(RequestSysIntr(5), 0u);
    EXPECT_EQ(IntLibInitialize(16, 1, nullptr, 0), 0u);
    uint32_t physical = 0;
    EXPECT_EQ(AllocPhysMemCompat(0x1000, 4, 0, 0, &physical), nullptr);
}

// Two programs on one simulated device: the registers, the pins and the log file are the
// device's, whichever process changed them.
TEST_F(BoardTest, TwoProcessesShareOneSimulatedDevice) {
    pal::board::SimBoard& board = Open("PXA320", "Log=1\n");
    const std::string description = Description("PXA320", "Log=1\n");
    ASSERT_EQ(GetGPIOLevel(5), 1);  // pulled up

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bsp::testing::ResetLibraries();
        std::string error;
        if (!pal::board::OpenBoardFromText(description, dir.path(), &error)) ::_exit(2);
        if (pal::board::TheSimBoard()->FreshState()) ::_exit(3);
        const bool ok = SetGPIODir(5, 1) == 1 && SetGPIOLevel(5, 0) == 1 && EnableClock(14, 1) == 1;
        ::_exit(ok ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(GetGPIOLevel(5), 0);
    EXPECT_EQ(GetGPIODir(5), 1);
    EXPECT_EQ(board.Find<pal::board::SimGpio>()->Level(5), 0);
    EXPECT_EQ(IsClockEnabled(14), 1u);
    // The child's writes, in its order, in the device's log file.
    std::vector<uint64_t> writes;
    for (const pal::board::LogEntry& e : pal::board::SimLog::ReadFile(dir.file("state/board.log"))) {
        if (e.kind == pal::board::LogKind::Write && e.address >= 0x40E00000 && e.address < 0x40E01000) {
            writes.push_back(e.address);
        }
    }
    EXPECT_EQ(writes, (std::vector<uint64_t>{0x40E00400, 0x40E00024}));
}

TEST_F(BoardTest, DescriptionsThatSelectNoBoardAreRefused) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[Board]\nKind=emulated\n", "unknown board kind \"emulated\""},
        {"[Board]\nProcessor=PXA255\nStateDirectory=state\nMemoryFile=memory.bin\n", "unknown processor \"PXA255\""},
        {"[Board]\nKind=hardware\nPhysicalMemoryDevice=missing\n", "missing"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(pal::board::OpenBoardFromText(c.text, dir.path(), &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace bsp::test
