// A simulated board of its own for each test of the flash library and the flash layout, the
// library's state forgotten before and after, and the fake clock, so that the flash's time
// bounds take no real time.
#pragma once

#include "FlashLib.h"
#include "PalTime.h"
#include "SimBoardFixture.h"
#include "SimNorFlash.h"

#include <stdexcept>

namespace tweak::test {

class FlashTest : public bsp::test::SimBoardTest {
protected:
    void SetUp() override {
        tweak::testing::ResetFlashLib();
        SimBoardTest::SetUp();
        pal::fakeclock::Enable(1000000000ull);
    }
    void TearDown() override {
        tweak::testing::ResetFlashLib();
        pal::fakeclock::Disable();
        SimBoardTest::TearDown();
    }

    static pal::board::SimNorFlash& Nor(pal::board::SimBoard& board) {
        auto* nor = board.Find<pal::board::SimNorFlash>();
        if (nor == nullptr) throw std::runtime_error("no NOR flash on the board");
        return *nor;
    }
};

}  // namespace tweak::test
