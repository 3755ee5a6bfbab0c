// The launcher as a process over a device root of a test's own: the root with its
// "\\flashdisk" and "\\SD card", the board description and the launcher's settings in a temporary
// directory, programs copied in, the launcher started with its output collected.
#pragma once

#include "Board.h"
#include "BoardProgramProcess.h"
#include "PalProgram.h"
#include "SimBoard.h"
#include "SimI2c.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace obrelin {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string Utf16File(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// What a recorder wrote: when the launcher created its process, its start and end times and
// its arguments.
struct Record {
    bool started = false;
    long long spawn = -1;
    long long start = 0;
    long long end = -1;
    std::string arguments;
};

class LauncherHarness : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.file("root");
        fs::create_directories(root_ + "/flashdisk");
        fs::create_directories(root_ + "/SD card");
        fs::create_directories(dir_.file("rec"));
        dir_.write("Board.cfg", "[Board]\nProcessor=PXA270\nMemoryFile=memory.bin\nStateDirectory=state\n");
        dir_.write("Obrelin.cfg", "[Device]\nRoot=root\n");
    }
    void TearDown() override {
        velmora::test::KillBoardProgram(&pid_);
        pal::board::CloseBoard();
    }

    // A copy of the recorder as a program of the device.
    void AddProgram(const std::string& devicePath) {
        const std::string target = root_ + devicePath;
        fs::copy_file(pal::ProgramDirectory() + "/ObrelinRecorder", target, fs::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
    }
    void WriteStartList(const std::u16string& text) { dir_.write("root/SD card/Startup.txt", Utf16File(text)); }

    // The device the launcher runs on, as this process sees it.
    pal::board::SimBoard& Board() {
        if (!boardOpen_) {
            std::string error;
            EXPECT_TRUE(pal::board::OpenBoard(dir_.file("Board.cfg"), &error)) << error;
            boardOpen_ = true;
        }
        return *pal::board::TheSimBoard();
    }
    pal::board::SimI2cBus& Bus() { return Board().Find<pal::board::SimPxaI2c>()->Bus(); }

    void Launch(const std::vector<std::string>& extraEnvironment = {}) {
        std::vector<std::string> environment = {"VELMORA_BOARD=" + dir_.file("Board.cfg"),
                                                "VELMORA_OBRELIN_CFG=" + dir_.file("Obrelin.cfg"),
                                                "RECORD_DIR=" + dir_.file("rec")};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        pid_ = velmora::test::StartBoardProgram("Obrelin", environment, dir_.file("stdout.txt"));
        ASSERT_GT(pid_, 0);
    }
    // The launcher's exit status, -1 when it is still running at the deadline.
    int WaitForExit(int ms) { return velmora::test::WaitForBoardProgram(&pid_, ms); }
    std::string Output() { return dir_.exists("stdout.txt") ? dir_.read("stdout.txt") : ""; }
    // The output holds the text at least `times` times.
    bool WaitForOutput(const std::string& text, int ms, size_t times = 1) {
        return Until([&] { return OutputCount(text) >= times; }, ms);
    }
    size_t OutputCount(const std::string& text) {
        const std::string output = Output();
        size_t count = 0;
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
        return count;
    }
    // Polls the condition until it holds or the time is up.
    template <typename Pred>
    static bool Until(Pred pred, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    Record Recorded(const std::string& name) {
        Record r;
        std::ifstream in(dir_.file("rec/" + name + ".rec"));
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) break;  // a line the recorder is still writing
            std::istringstream words(line);
            std::string kind;
            long long ms = 0;
            words >> kind >> ms;
            if (kind == "spawn") {
                r.spawn = ms;
            } else if (kind == "start") {
                r.started = true;
                r.start = ms;
                std::getline(words >> std::ws, r.arguments);
            } else if (kind == "end") {
                r.end = ms;
            }
        }
        return r;
    }
    // Waits until the recorder has written its start line (the launcher may end, or go on to
    // its next entry, before the program it started has run at all).
    bool WaitForRecord(const std::string& name, int ms) {
        return Until([&] { return Recorded(name).started; }, ms);
    }

    velmora::test::TestDir dir_;
    std::string root_;
    pid_t pid_ = -1;
    bool boardOpen_ = false;
};

}  // namespace obrelin
