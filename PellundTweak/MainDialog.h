// The main dialog: clock and display summaries, the buttons that open the other dialogs and
// the module serial number (the low three bytes of the MAC address).
#pragma once

#include "Dialog.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tweak {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 2;
// Largest serial number: it lives in three bytes of the MAC address.
inline constexpr uint32_t kMaxSerial = 0xFFFFFF;

class MainDialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;
};

// Rewrites the clock summary 1004 and the display summary 1006 (Tegra: the Tegra text and
// four buttons disabled).
void RefreshMainSummary(IDialog& dialog);
// The clock summary of the current frequency word.
std::string ClockSummary();
// The serial number of a MAC address, as shown ("%.7d" of its low three bytes).
std::string SerialText(const uint8_t mac[6]);
// An unsigned decimal number of at most kMaxSerial; nothing for anything else.
std::optional<uint32_t> ParseSerial(const std::string& text);

// Procedures of the dialogs that the LCD, memory-timing, register and flash-layout parts of
// the program provide; null while one is not built (the button then only refreshes).
std::unique_ptr<DialogProc> MakeLcdSettingsProc();
std::unique_ptr<DialogProc> MakeMemoryTimingsProc();
std::unique_ptr<DialogProc> MakeRegistersProc();
std::unique_ptr<DialogProc> MakeFlashLayoutProc();
// The display summary of the present display timing; empty when it cannot be read (the text
// then stays as it is).
std::string DisplaySummary();

}  // namespace tweak
