// "Peripheral Clock Enable" (the peripheral clocks on and off one by one) and "Sleep Config"
// (suspend settings in the registry, sleep and deep sleep, two Ethernet power actions).
#pragma once

#include "Dialog.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tweak {

class PeripheralClocksDialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;
};

class SleepConfigDialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;
};

// The clock number of a check box (1087-1123) on a processor; -1 when the box is hidden there.
int PeripheralClockOf(int id, uint32_t processorId);

// Hexadecimal text: optional "0x"/"0X", digits up to the first other character, at most
// maxChars characters read; 0 for an empty or non-hexadecimal text.
uint32_t ParseHex(std::string_view text, size_t maxChars = 32);

// A text value of the device's registry (HKEY_LOCAL_MACHINE); the default when the key or the
// value is missing or not a text. A stored text without terminator is still read whole.
std::string ReadRegistryString(std::string_view subkey, std::string_view value, std::string_view fallback);

inline constexpr const char* kSuspendKey = "System\\PM\\Suspend";
inline constexpr const char* kDefaultWakeupSources = "touch, sodimm43rf, sodimm63rf";
inline constexpr const char* kDefaultPinStatesPxa270 = "pccardz, staticz";

// The PXA270 power manager programmed for sleep.
void PreparePxa270Sleep(uint32_t pcfr, uint32_t pslr);

// The display part's switch-off before sleep.
void LcdDisableForSleep();

}  // namespace tweak
