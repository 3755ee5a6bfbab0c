#include "BspTesting.h"

#include "BspInternal.h"

namespace bsp::testing {

void ResetLibraries() {
    ResetGpioLib();
    ResetClkLib();
    ResetIntLib();
    ResetMapLib();
    ResetKernelCallState();
}

}  // namespace bsp::testing
