// A simulated board of its own for each test: the memory file and the state directory in the
// test's temporary directory, the board support libraries' state forgotten before and after.
//
//     class MyTest : public bsp::test::SimBoardTest {};
//     TEST_F(MyTest, Something) {
//         pal::board::SimBoard& board = Open("Tegra2", "KernelMode=1\n");
//         ...
//         EXPECT_EQ(board.Log().Writes(0x60006124, 0x60006128).size(), 2u);
//     }
#pragma once

#include "BspTesting.h"
#include "DebugOutCapture.h"
#include "SimBoard.h"
#include "SimCpu.h"
#include "SimIntc.h"
#include "SimOem.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bsp::test {

using DebugCapture = velmora::test::DebugOutCapture;

class SimBoardTest : public ::testing::Test {
protected:
    void SetUp() override { bsp::testing::ResetLibraries(); }
    void TearDown() override {
        bsp::testing::ResetLibraries();
        pal::board::CloseBoard();
    }

    // The description of a board: [Board] with the processor, memory file and state directory
    // in the test's directory, then `more` (further [Board] keys, or further sections).
    std::string Description(const std::string& processor, const std::string& more = "") const {
        return "[Board]\nProcessor=" + processor + "\nMemoryFile=memory.bin\nStateDirectory=state\n" + more;
    }

    // Opens it as the process's board (the libraries' state forgotten first).
    pal::board::SimBoard& Open(const std::string& processor, const std::string& more = "") {
        bsp::testing::ResetLibraries();
        std::string error;
        if (!pal::board::OpenBoardFromText(Description(processor, more), dir.path(), &error)) {
            ADD_FAILURE() << "the simulated board does not open: " << error;
        }
        pal::board::SimBoard* board = pal::board::TheSimBoard();
        if (board == nullptr) throw std::runtime_error("no simulated board");
        return *board;
    }

    // The values written to [from, to), in order.
    static std::vector<uint64_t> Written(pal::board::SimBoard& board, uint64_t from, uint64_t to) {
        std::vector<uint64_t> values;
        for (const pal::board::LogEntry& e : board.Log().Writes(from, to)) values.push_back(e.value);
        return values;
    }

    velmora::test::TestDir dir;
};

}  // namespace bsp::test
