// The device models of each simulated processor. A model of a later library (I2C units, flash,
// display controller, memory controller, ...) is attached here for the processors that have it.
#include "SimBoard.h"
#include "SimClocks.h"
#include "SimDisplay.h"
#include "SimGpio.h"
#include "SimFram.h"
#include "SimI2c.h"
#include "SimNandDfc.h"
#include "SimNorFlash.h"

namespace pal::board {

// Picks the set of models from the processor kind; each address range is passed along with its
// model. Tegra boards are finished in the first branch, and everything after it is for the PXA
// kinds.
void AttachStandardDevices(SimBoard& board) {
    const ProcessorKind kind = board.Processor();
    if (IsTegra(kind)) {
        const bool tegra3 = kind == ProcessorKind::Tegra3;
        // The flag selects the reference divider and PLLP rate that TegraCar::Reset stores: 12 and
        // 408 for Tegra 3, otherwise 13 and 216.
        board.Attach(TegraCar::kBase, TegraCar::kSize, std::make_unique<TegraCar>(tegra3));
        board.Attach(FreeRunningTimer::kTegraBase, FreeRunningTimer::kSize, std::make_unique<FreeRunningTimer>(1000000));
        board.Attach(TegraGpio::kBase, TegraGpio::kSize, std::make_unique<TegraGpio>(tegra3));
        AttachI2cDevices(board);
        board.Attach(SimFram::kBase, SimFram::kSize, std::make_unique<SimFram>());
        board.Attach(TegraDisplayController::kBase, TegraDisplayController::kSize,
                     std::make_unique<TegraDisplayController>());
        return;
    }
    const bool pxa3xx = IsPxa3xx(kind);
    // The base and the constructor flag must agree, because the flag decides which offsets the
    // model treats as enable registers.
    board.Attach(pxa3xx ? PxaClockUnit::kPxa3xxBase : PxaClockUnit::kPxa27xBase, PxaClockUnit::kSize,
                 std::make_unique<PxaClockUnit>(pxa3xx));
    // At this rate one microsecond is 3.25 counts, so successive reads under the fake clock
    // advance by 3 or 4.
    board.Attach(FreeRunningTimer::kPxaBase, FreeRunningTimer::kSize, std::make_unique<FreeRunningTimer>(3250000));
    board.Attach(PxaGpio::kBase, PxaGpio::kSize, std::make_unique<PxaGpio>(pxa3xx));
    board.Attach(PxaDisplayController::kBase, PxaDisplayController::kSize, std::make_unique<PxaDisplayController>());
    AttachI2cDevices(board);
    if (pxa3xx) board.Attach(SimNandDfc::kBase, SimNandDfc::kSize, std::make_unique<SimNandDfc>());
    else board.Attach(SimNorFlash::kBase, SimNorFlash::kMaxSize, std::make_unique<SimNorFlash>());
}

}  // namespace pal::board
