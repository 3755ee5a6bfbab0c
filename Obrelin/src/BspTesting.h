// Test hooks of the board support package. The libraries keep per-process state (mappings,
// cached windows, flags set on first use) for the life of the process; a test that opens
// another board first forgets it all with ResetLibraries(), which also closes the board's
// windows that the libraries hold. A library added to the package adds its reset here.
#pragma once

namespace bsp::testing {

void ResetMapLib();
void ResetClkLib();
void ResetIntLib();
void ResetGpioLib();
void ResetI2cLib();

// Every library's state, in the order that releases mappings before their windows go.
void ResetLibraries();

}  // namespace bsp::testing
