// Two programs of one device on its flash: a backup in this process holds the lock
// "OnModuleFlash" while the real program, started on a pseudo-terminal over the same board,
// is told to erase the region being backed up. Its erase waits until the backup is complete,
// so the backup holds the region as it was, and the erase follows.
#include "BinImage.h"
#include "DialogHost.h"
#include "FlashFixture.h"
#include "FlashLayoutDialog.h"
#include "ProgramOnPty.h"
#include "Resources.h"
#include "Tweak.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace tweak::test {
namespace {

// True when every thread of the process sleeps (state S): the program waits for something.
bool AllThreadsSleep(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool sleeping = true;
    int threads = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        ++threads;
        if (text[close + 2] != 'S') sleeping = false;
    }
    ::closedir(d);
    return sleeping && threads > 1;  // the console and the worker
}

bool WaitUntilAllThreadsSleep(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (AllThreadsSleep(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class FlashTwoProcessTest : public FlashTest {};

TEST_F(FlashTwoProcessTest, TheLockSerialisesABackupHereAndAnEraseInTheProgram) {
    pal::board::SimBoard& board = Open("PXA270");
    Nor(board).SetSizeByte(24);
    StartProgram();
    for (uint32_t at = 0x1400000; at < 0x1480000; at += 0x1000) board.Poke(at, at);
    dir.write("Board.cfg", Description("PXA270"));

    ProgramOnPty program(dir.file("Board.cfg"));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitFor("dialog 101 ")) << program.Output();
    program.Send("click 1029");
    ASSERT_TRUE(program.WaitFor("dialog 104 FlashLayout")) << program.Output();
    program.Send("select 1055 3");
    ASSERT_TRUE(program.WaitFor("ok")) << program.Output();

    HeadlessDialogHost host;
    FlashLayoutDialogProc proc;
    auto layout = host.Open(kIddFlashLayout, proc);
    ASSERT_NE(layout, nullptr);
    layout->Select(kFlashRegionList, kRegionRegistry);
    host.QueueAnswer(kIdAnswerYes);  // the default IMAGE region reaches into the Registry
    host.QueueFile(dir.path() + "/registry");
    bool erased = false;
    bool asked = false;
    host.OnWorkerCall([&](DialogState& progress) {
        // The record's status shows while the backup holds the lock.
        if (asked || progress.ItemText(kProgressText) != "Backing up Flash to IMAGE File") return;
        asked = true;
        program.Send("click 1059");
        ASSERT_TRUE(program.WaitFor("message WARNING: Are you sure you want to erase the Registry Section?"))
            << program.Output();
        program.Send("yes");
        ASSERT_TRUE(WaitUntilAllThreadsSleep(program.Pid()));
        erased = board.Peek(0x1400000) != 0x1400000;
    });
    layout->Click(kFlashBackup);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(erased);

    // The program's erase ran once the backup had released the lock.
    ASSERT_TRUE(program.WaitFor("end 106 1")) << program.Output();
    EXPECT_NE(program.Output().find("Erasing Flash Sector at 01440000"), std::string::npos) << program.Output();
    EXPECT_EQ(board.Peek(0x1400000), 0xFFFFFFFFu);
    EXPECT_EQ(board.Peek(0x147F000), 0xFFFFFFFFu);
    program.Send("click 2");
    program.Send("click 2");
    ASSERT_TRUE(program.WaitFor("end 101 0")) << program.Output();
    EXPECT_EQ(program.Wait(), 0);

    const std::vector<uint8_t> file = ReadWholeFile(dir.path() + "/registry.bin");
    uint32_t start = 0, length = 0;
    const std::vector<Record> records = ParseBin(file, &start, &length);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].length, 0x80000u);
    for (uint32_t at = 0; at < 0x80000; at += 0x1000) ASSERT_EQ(Le32(file, records[0].data + at), 0x1400000 + at);
}

}  // namespace
}  // namespace tweak::test
