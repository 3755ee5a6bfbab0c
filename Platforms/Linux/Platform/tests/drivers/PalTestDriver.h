// What the test stream driver ("TST") reports back to the test that activated it: the test
// passes a probe as the bus context and reads what the driver was called with.
#pragma once

#include <cstdint>

struct PalTestDriverProbe {
    bool failInit = false;  // set by the test: Init answers 0
    int inits = 0;
    int deinits = 0;
    int opens = 0;
    int closes = 0;
    uint32_t lastAccess = 0;
    uint32_t lastShare = 0;
    char registryPath[256] = {};
};

inline constexpr uintptr_t kPalTestDeviceContext = 0x7E57;
// I/O controls of the test driver.
inline constexpr uint32_t kPalTestIoctlReverse = 1;   // output = input reversed
inline constexpr uint32_t kPalTestIoctlKeyPath = 2;   // output = the key path given to Init
