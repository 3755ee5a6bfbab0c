// A simulated board of its own for each test of the flash library and the flash layout, the
// library's state forgotten before and after, and the fake clock, so that the flash's time
// bounds take no real time.
#pragma once

#include "FlashLib.h"
#include "PalTime.h"
#include "SimBoardFixture.h"
#include "SimNorFlash.h"

#include <sys/wait.h>
#include <unistd.h>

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

    // Another process of the device (forked, the library initialised as here) erases at
    // `offset` while this one may hold the lock; its exit code: 0 erased, 1 the lock was
    // taken, 2 the erase failed.
    static int EraseInAnotherProcess(uint32_t offset) {
        const pid_t child = ::fork();
        if (child == 0) {
            int code = 1;
            if (FlashLock(0)) {
                code = FlashOperations()->eraseRange(offset, 4) ? 0 : 2;
                FlashUnlock();
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static pal::board::SimNorFlash& Nor(pal::board::SimBoard& board) {
        auto* nor = board.Find<pal::board::SimNorFlash>();
        if (nor == nullptr) throw std::runtime_error("no NOR flash on the board");
        return *nor;
    }
};

}  // namespace tweak::test
