// The test of the 256 KB FRAM on the external bus of the Tegra modules (0xD0000000, 16-bit
// words behind the bus controller at 0x70009000): chess, address, random and zero patterns,
// each written whole, read back whole and compared, with a line per mismatch. The FRAM holds
// the controller's retain data, so its contents are saved before the test and written back
// afterwards, also when a fault ended the test.
#pragma once

namespace setup {

class SetupConsole;

// True when every pattern read back as written.
bool TestFram(SetupConsole& console);

}  // namespace setup
