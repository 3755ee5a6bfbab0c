// The display driver's registry settings of a timing and the screen rotation's Angle.
#pragma once

#include "DisplayTiming.h"
#include "PalRegistry.h"

#include <string>

namespace tweak {

inline constexpr const char* kDisplayCandidatesKey = "System\\GDI\\DisplayCandidates";
inline constexpr const char* kRotationKey = "System\\GDI\\Rotation";
inline constexpr const char* kTegraDisplayKey = "Software\\Nvidia Corporation\\NVDDI";
inline constexpr const char* kTegraPanelKey = "Software\\Nvidia Corporation\\NVDDI\\LCD";

// Writes the values of t (pixelClock as computed from it) under the driver's key, then the
// rotation. False with the message to show when a key cannot be opened or created; the caller
// flushes the registry.
bool StoreDisplayRegistry(pal::Registry& registry, const DisplayTiming& t, uint32_t pixelClock, bool tegra,
                          uint32_t rotation, std::string* error);

}  // namespace tweak
