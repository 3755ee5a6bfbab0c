/*
 * Opening the dialog sets the caption, the two summaries and the serial edit; a later command
 * opens a child dialog or writes the serial, then redraws the summaries. The processor family
 * picks the summary text and the clock dialog, and on a Tegra the summary code stops early after
 * disabling four buttons. The serial lives in the last three bytes of the MAC item: SerialText
 * turns them into digits, ParseSerial checks what was typed, and WriteSerial packs it back behind
 * the maker prefix.
 */
#include "MainDialog.h"

#include "ClockDialogs.h"
#include "FreqLib.h"
#include "Resources.h"
#include "Tweak.h"

#include <cstdio>
#include <cstring>

namespace tweak {
namespace {

constexpr int kClockSummary = 1004;
constexpr int kDisplaySummary = 1006;
constexpr int kSerialEdit = 1057;
constexpr int kSerialChange = 1058;
constexpr int kClocksButton = 1001;
constexpr int kMemoryButton = 1002;
constexpr int kLcdButton = 1003;
constexpr int kRegistersButton = 1028;
constexpr int kFlashButton = 1029;

const char* const kTegraText = "For the Tegra, this functionality moved to the Morvant Monitor Tool";

const char* Pxa3xxName(uint32_t id) {
    switch (id) {
    case 2: return "PXA320";
    case 8: return "PXA300";
    case 9: return "PXA310";
    default: return "Unknown";
    }
}

// Nothing is written unless the text parses. The number is stored high byte first: 1234567 is
// 0x12D687, so bytes 3 to 5 become 0x12, 0xD6 and 0x87, the order SerialText reads them in.
void WriteSerial(IDialog& dialog) {
    std::optional<uint32_t> serial = ParseSerial(dialog.ItemText(kSerialEdit));
    if (!serial) {
        dialog.MessageBox("The serial number must be a decimal number from 0 to 16777215", "ERROR", kMbOk);
        return;
    }
    uint8_t mac[6];
    // Must come before the serial bytes: the array starts uninitialised and all six bytes are
    // saved, so the leading ones have to come from here.
    MakerPrefix(mac);
    mac[3] = static_cast<uint8_t>(*serial >> 16);
    mac[4] = static_cast<uint8_t>(*serial >> 8);
    mac[5] = static_cast<uint8_t>(*serial);
    if (!WriteConfigItem(kConfigItemMac, mac, sizeof mac)) {
        dialog.MessageBox("Could not Save Serial Number", "ERROR", kMbOk);
    }
}

// A child dialog of the main one: runs it when its procedure exists.
void RunChild(IDialog& dialog, int full, int compact, std::unique_ptr<DialogProc> proc) {
    if (proc) RunDialog(dialog, full, compact, *proc);
}

}  // namespace

std::string ClockSummary() {
    uint32_t word = 0;
    GetFreq(&word);
    const SystemFreq f = CalcSystemFreq(word);
    // The integer division drops the fraction, so a clock of 19500000 Hz is shown as 19 MHz.
    constexpr uint32_t M = 1000000;
    char text[256];
    if (CurrentFamily() == Family::Pxa270) {
        std::snprintf(text, sizeof text,
                      "CPU: PXA270 %d MHz (%d MHz), SYS: %d MHz, MEM: %d MHz,\n\rSDRAM: %d MHz, SRAM: %d MHz, LCD: %d MHz",
                      static_cast<int>(f.core / M), static_cast<int>(f.run / M), static_cast<int>(f.bus / M),
                      static_cast<int>(f.memory / M), static_cast<int>(f.sdram / M), static_cast<int>(f.sram / M),
                      static_cast<int>(f.lcd / M));
    } else {
        std::snprintf(text, sizeof text,
                      "CPU: %s %d MHz (%d MHz), HSIO: %d MHz, SMC: %d MHz,\n\rDDR SDRAM: %d MHz, SRAM: %d MHz, LCD: %d MHz",
                      Pxa3xxName(State().processorId), static_cast<int>(f.core / M), static_cast<int>(f.run / M),
                      static_cast<int>(f.bus / M), static_cast<int>(f.memory / M), static_cast<int>(f.sdram / M),
                      static_cast<int>(f.sram / M), static_cast<int>(f.lcd / M));
    }
    return text;
}

void RefreshMainSummary(IDialog& dialog) {
    // Returns before ClockSummary, whose else branch would label the clocks with a PXA3xx name.
    // The display summary is left as it was.
    if (CurrentFamily() == Family::Tegra) {
        dialog.SetItemText(kClockSummary, kTegraText);
        for (int id : {kClocksButton, kMemoryButton, kSerialChange, kFlashButton}) dialog.EnableItem(id, false);
        return;
    }
    dialog.SetItemText(kClockSummary, ClockSummary());
    std::string display = DisplaySummary();
    if (!display.empty()) dialog.SetItemText(kDisplaySummary, display);
}

std::string SerialText(const uint8_t mac[6]) {
    // Bytes 0x00, 0x04, 0xD2 give 1234, shown as "0001234". Seven digits is a minimum width, so an
    // eight-digit serial such as 16777215 is shown whole.
    const uint32_t serial = (uint32_t{mac[3]} << 16) | (uint32_t{mac[4]} << 8) | mac[5];
    char text[16];
    std::snprintf(text, sizeof text, "%.7d", static_cast<int>(serial));
    return text;
}

std::optional<uint32_t> ParseSerial(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = text.size();
    while (end > i && text[end - 1] == ' ') --end;
    if (i == end) return std::nullopt;
    uint64_t value = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Testing after each digit keeps value far from overflow however long the text is.
        // 16777216 is refused at its eighth digit, while leading zeros do no harm.
        if (value > kMaxSerial) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool MainDialogProc::OnInit(IDialog& dialog) {
    char caption[64];
    std::snprintf(caption, sizeof caption, "Morvant PellundTweak V%d.%d", kVersionMajor, kVersionMinor);
    dialog.SetCaption(caption);
    RefreshMainSummary(dialog);
    // Zeroed first, so the edit shows 0000000 if neither call below fills the last three bytes.
    uint8_t mac[6] = {};
    MakerPrefix(mac);
    ReadConfigItem(kConfigItemMac, mac, sizeof mac);
    dialog.SetItemText(kSerialEdit, SerialText(mac));
    return true;
}

bool MainDialogProc::OnCommand(IDialog& dialog, int id, int) {
    switch (id) {
    case kIdClose:
        dialog.EndDialog(0);
        break;
    case kClocksButton:
        if (CurrentFamily() == Family::Pxa270) {
            ClocksPxa270DialogProc proc;
            RunDialog(dialog, kIddClocksPxa270, kIddClocksPxa270Small, proc);
        } else if (CurrentFamily() == Family::Pxa3xx) {
            ClocksPxa3xxDialogProc proc;
            RunDialog(dialog, kIddClocksPxa3xx, kIddClocksPxa3xxSmall, proc);
        }
        break;
    case kMemoryButton:
        RunChild(dialog, kIddMemoryTimings, 0, MakeMemoryTimingsProc());
        break;
    case kLcdButton:
        RunChild(dialog, kIddLcdSettings, kIddLcdSettingsSmall, MakeLcdSettingsProc());
        break;
    case kRegistersButton:
        RunChild(dialog, kIddRegisters, kIddRegistersSmall, MakeRegistersProc());
        break;
    case kFlashButton:
        RunChild(dialog, kIddFlashLayout, kIddFlashLayoutSmall, MakeFlashLayoutProc());
        break;
    case kSerialChange:
        WriteSerial(dialog);
        break;
    default:
        break;
    }
    // Reached from every case, so a clock or display change made in a child dialog shows up as
    // soon as that dialog returns.
    RefreshMainSummary(dialog);
    return true;
}

}  // namespace tweak
