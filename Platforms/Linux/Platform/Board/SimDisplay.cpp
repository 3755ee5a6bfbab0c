#include "SimDisplay.h"

namespace pal::board {

void PxaDisplayController::Write(uint32_t offset, unsigned width, uint32_t value) {
    if (offset == kStatus && width == 32) {
        FetchAnd(kStatus, ~value);  // status bits are cleared by writing 1
        return;
    }
    const bool wasEnabled = offset == kControl && (Load(kControl) & kEnable) != 0;
    Store(offset, width, value);
    if (wasEnabled && width == 32 && (value & kEnable) == 0) FetchOr(kStatus, kDisableDone);
}

}  // namespace pal::board
