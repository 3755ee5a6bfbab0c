/*
 * Clears the libraries' state, with the mapping library after the clock library.
 */
#include "BspTesting.h"

#include "BspInternal.h"

namespace bsp::testing {

void ResetLibraries() {
    ResetI2cLib();
    ResetGpioLib();
    ResetClkLib();
    ResetIntLib();
    ResetMapLib();
    ResetKernelCallState();
}

}  // namespace bsp::testing
