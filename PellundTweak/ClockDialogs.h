// The "System Clocks" dialogs of the PXA270 and the PXA3xx family: the dialog's choices packed
// into the frequency word of FreqLib.h, the clocks the word gives, applying and saving it, and
// (PXA270) the core voltage on the power I2C bus.
#pragma once

#include "Dialog.h"

#include <cstdint>
#include <string>

namespace tweak {

class ClocksPxa270DialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;
};

class ClocksPxa3xxDialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;
};

// The current word with the dialog's selections in place; a list without selection keeps the
// word's field.
uint32_t BuildFrequencyWordPxa270(const IDialog& dialog);
uint32_t BuildFrequencyWordPxa3xx(const IDialog& dialog);
std::string ClockInfoPxa270(uint32_t word);
std::string ClockInfoPxa3xx(uint32_t word);

// The core-voltage regulator: whether it answered, and the code last read or written (-1:
// none). Read from the bus by ReadCoreVoltage.
struct CoreVoltage {
    bool regulatorPresent = false;
    int code = -1;
};
CoreVoltage& TheCoreVoltage();
void ReadCoreVoltage();
void WriteCoreVoltage(int code);
// "%d.%.3d" of the code's millivolts.
std::string VoltageText(bool regulatorPresent, int code);

// The display parts' re-fit of the pixel-clock divisor after a clock change.
void RefitLcdDivisor();

}  // namespace tweak
