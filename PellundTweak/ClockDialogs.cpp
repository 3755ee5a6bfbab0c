/*
 * Fills two clock dialogs from the current frequency word and turns their selections back into
 * such a word. Each build starts from GetFreq, so bits that no control covers survive, and the
 * result feeds the info text, SetFreq or the configuration block, depending on the command. Apart
 * from the static-memory combo, list positions are the raw field values, so the order in which
 * OnInit adds items is part of the encoding. The PXA270 dialog also reads the core voltage into
 * one shared CoreVoltage when it opens; a later write relies on that read to choose between two
 * bus addresses.
 */
#include "ClockDialogs.h"

#include "CoprocLib.h"
#include "FreqLib.h"
#include "PeripheralDialogs.h"
#include "PowerI2c.h"
#include "Resources.h"
#include "Tweak.h"

#include <cstdio>

namespace tweak {
namespace {

constexpr int kApply = 1;
constexpr int kListL = 1023;
constexpr int kListN = 1024;
constexpr int kTurbo = 1025;
constexpr int kFastBus = 1026;    // PXA270; PXA3xx: the DDR combo
constexpr int kInfo = 1027;
constexpr int kAltMem = 1028;     // PXA270; PXA3xx: the HSIO combo
constexpr int kHalfTurbo = 1029;  // PXA270; PXA3xx: the SRAM combo
constexpr int kSdramHalf = 1030;  // PXA270; PXA3xx: the static-memory combo
constexpr int kVoltage = 1053;
constexpr int kSleep = 1054;
constexpr int kSave = 1055;
constexpr int kClockEnable = 1083;

constexpr int kDdrCombo = 1026;
constexpr int kHsioCombo = 1028;
constexpr int kSramCombo = 1029;
constexpr int kSmcCombo = 1030;

constexpr uint8_t kRegulatorId = 0;
constexpr uint8_t kRegulatorCode = 6;
constexpr uint8_t kRegulatorGo = 5;
constexpr uint8_t kSupplyRegister = 0xFF;

constexpr double kToMHz = 0.000001;

// Replaces a field with a selection; no selection keeps it.
uint32_t Field(uint32_t word, int selection, uint32_t mask, unsigned shift) {
    // A list without a choice reports -1. Otherwise the mask clears the old field and also trims
    // the new value: 3 at shift 5 becomes 0x60, and a selection too large for the field cannot
    // spill into neighbouring bits.
    if (selection < 0) return word;
    return (word & ~mask) | ((static_cast<uint32_t>(selection) << shift) & mask);
}

uint32_t Bit(uint32_t word, bool set, uint32_t bit) { return set ? (word | bit) : (word & ~bit); }

void FillNumbers(IDialog& dialog, int id, int count) {
    dialog.ClearItems(id);
    for (int i = 0; i < count; ++i) dialog.AddItem(id, std::to_string(i));
}

void FillTexts(IDialog& dialog, int id, std::initializer_list<const char*> texts) {
    dialog.ClearItems(id);
    for (const char* t : texts) dialog.AddItem(id, t);
}

const char* Pxa270Stepping(uint32_t revision) {
    switch (revision) {
    case 0: return "PXA270 A0";
    case 1: return "PXA270 A1";
    case 2: return "PXA270 B0";
    case 3: return "PXA270 B1";
    case 4: return "PXA270 C0";
    case 7: return "PXA270 C5";
    case 8: return "PXA270M A2";
    default: return "PXA270 ?";
    }
}

const char* Pxa3xxStepping(uint32_t id, uint32_t revision) {
    if (id == kProcessorPxa320) {
        switch (revision) {
        case 5: return "PXA320 B1";
        case 6: return "PXA320 B2";
        case 7: return "PXA320 C0";
        default: return "PXA320 ?";
        }
    }
    if (id == kProcessorPxa300) {
        switch (revision) {
        case 0: return "PXA300 A0";
        case 1: return "PXA300 A1";
        default: return "PXA300 ?";
        }
    }
    // Every processor id other than the two tested above is named as a PXA310.
    switch (revision) {
    case 0: return "PXA310 A0";
    case 1: return "PXA310 A1";
    case 3: return "PXA310 B1";
    default: return "PXA310 ?";
    }
}

// Save: the word goes to the configuration block for the boot code.
void SaveWord(IDialog& dialog, uint32_t word) {
    // The bytes are laid out low byte first whatever the host's order: 0x12345678 is stored as 78
    // 56 34 12.
    uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                        static_cast<uint8_t>(word >> 24)};
    if (!WriteConfigItem(kConfigItemFrequency, bytes, sizeof bytes)) {
        dialog.MessageBox("Could not Save Frequency Parameters", "ERROR", kMbOk);
    }
}

// The commands both dialogs share; false for one they do not know.
bool CommonCommand(IDialog& dialog, int id, uint32_t word) {
    // The word matters only to kSave, so callers pass 0 for the other commands. The child dialogs
    // run modally, which is why their procedures can live on the stack.
    switch (id) {
    case kIdClose:
        dialog.EndDialog(0);
        return true;
    case kSleep: {
        SleepConfigDialogProc proc;
        dialog.RunModal(kIddSleepConfig, proc);
        return true;
    }
    case kSave:
        SaveWord(dialog, word);
        return true;
    case kClockEnable: {
        PeripheralClocksDialogProc proc;
        dialog.RunModal(kIddPeripheralClocks, proc);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Core voltage

CoreVoltage& TheCoreVoltage() {
    // One instance lasts for the whole run, so a code written earlier is still known when the
    // dialog opens again and the bus gives no answer.
    static CoreVoltage voltage;
    return voltage;
}

std::string VoltageText(bool regulatorPresent, int code) {
    // Steps of 25 mV from a base that depends on the part: code 9 gives 1025 mV, "1.025", with the
    // regulator and 925 mV, "0.925", without it. The precision .3 keeps the leading zero of 025.
    const int mv = (regulatorPresent ? 800 : 700) + 25 * code;
    char text[16];
    std::snprintf(text, sizeof text, "%d.%.3d", mv / 1000, mv % 1000);
    return text;
}

void ReadCoreVoltage() {
    PowerI2c& bus = ThePowerI2c();
    // Whatever fails in here leaves the shared values as they were. Unlock is paired with a
    // successful Lock, and Close with a successful Open.
    if (!bus.Open()) return;
    if (bus.Lock(1000)) {
        uint8_t id = 0;
        if (bus.Read(kRegulatorAddress, kRegulatorId, &id) && (id == 0x19 || id == 0x10)) {
            // Presence is noted before the code is read, so it holds even if that second read
            // fails.
            TheCoreVoltage().regulatorPresent = true;
            uint8_t code = 0;
            if (bus.Read(kRegulatorAddress, kRegulatorCode, &code)) TheCoreVoltage().code = code;
        }
        bus.Unlock();
    }
    bus.Close();
}

void WriteCoreVoltage(int code) {
    PowerI2c& bus = ThePowerI2c();
    if (!bus.Open()) return;
    if (bus.Lock(1000)) {
        // The value is cut to a byte, so the caller must first rule out the -1 of an empty
        // selection, as the PXA270 Apply does.
        const uint8_t value = static_cast<uint8_t>(code);
        bool written = false;
        if (TheCoreVoltage().regulatorPresent) {
            // The && stops after a failure, so the second register is written only once the bus
            // has taken the code.
            written = bus.Write(kRegulatorAddress, kRegulatorCode, value) &&
                      bus.Write(kRegulatorAddress, kRegulatorGo, 0xC0);
        } else {
            written = bus.Write(kSupplyAddress, kSupplyRegister, value);
        }
        // Only a code the bus took is the core's voltage; the dialog offers it next time.
        if (written) TheCoreVoltage().code = code;
        bus.Unlock();
    }
    bus.Close();
}

// ---------------------------------------------------------------------------------------
// PXA270

uint32_t BuildFrequencyWordPxa270(const IDialog& dialog) {
    uint32_t word = 0;
    GetFreq(&word);
    word = Field(word, dialog.Selection(kListL), kFreqL, 0);
    word = Field(word, dialog.Selection(kListN), kFreq2N, 5);
    // Check boxes have no undecided state, so unlike the list fields these bits always follow the
    // dialog.
    word = Bit(word, dialog.Checked(kTurbo), kFreqTurbo);
    word = Bit(word, dialog.Checked(kFastBus), kFreqFastBus);
    word = Bit(word, dialog.Checked(kAltMem), kFreqAltMem);
    word = Bit(word, dialog.Checked(kSdramHalf), kFreqSdramHalf);
    word = Bit(word, dialog.Checked(kHalfTurbo), kFreqHalfTurbo);
    return word;
}

std::string ClockInfoPxa270(uint32_t word) {
    const SystemFreq f = CalcSystemFreq(word);
    char text[512];
    std::snprintf(text, sizeof text,
                  "CPU Stepping: %s\r\nCPU Speed: %.2f MHz (%.2f MHz)\r\nSystemBus: %.2f MHz\r\nMem Speed: %.2f "
                  "MHz\r\nSDRAM Clock: %.2f MHz\r\nLCD Clock %.2f MHz",
                  Pxa270Stepping(ReadMainId() & 0xF), f.core * kToMHz, f.run * kToMHz, f.bus * kToMHz,
                  f.memory * kToMHz, f.sdram * kToMHz, f.lcd * kToMHz);
    return text;
}

bool ClocksPxa270DialogProc::OnInit(IDialog& dialog) {
    uint32_t word = 0;
    GetFreq(&word);
    FillNumbers(dialog, kListL, 32);
    dialog.SetSelection(kListL, static_cast<int>(word & kFreqL));
    dialog.ClearItems(kListN);
    // The field counts halves: index 3 reads "1.5" and index 7 reads "3.5".
    for (int i = 0; i < 8; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "%d.%d", i / 2, (i % 2) * 5);
        dialog.AddItem(kListN, text);
    }
    dialog.SetSelection(kListN, static_cast<int>((word & kFreq2N) >> 5));
    // This must precede the voltage list, whose labels depend on whether the regulator answered.
    ReadCoreVoltage();
    const CoreVoltage& voltage = TheCoreVoltage();
    dialog.ClearItems(kVoltage);
    for (int c = 0; c < 32; ++c) dialog.AddItem(kVoltage, VoltageText(voltage.regulatorPresent, c));
    // A code of -1 selects nothing, and Apply then leaves the voltage alone.
    dialog.SetSelection(kVoltage, voltage.code);
    dialog.SetChecked(kTurbo, (word & kFreqTurbo) != 0);
    dialog.SetChecked(kHalfTurbo, (word & kFreqHalfTurbo) != 0);
    dialog.SetChecked(kFastBus, (word & kFreqFastBus) != 0);
    dialog.SetChecked(kAltMem, (word & kFreqAltMem) != 0);
    dialog.SetChecked(kSdramHalf, (word & kFreqSdramHalf) != 0);
    dialog.SetItemText(kInfo, ClockInfoPxa270(word));
    return true;
}

bool ClocksPxa270DialogProc::OnCommand(IDialog& dialog, int id, int) {
    if (id == kApply) {
        const int code = dialog.Selection(kVoltage);
        // The voltage goes first because a faster core clock may need the higher voltage before
        // the switch.
        if (code >= 0) WriteCoreVoltage(code);
        SetFreq(BuildFrequencyWordPxa270(dialog));
        // The divisor is fitted to the clocks in force, so this has to follow SetFreq.
        RefitLcdDivisor();
        return true;
    }
    // The ranges skip 1027, the info text itself. A changed choice only recomputes that text; the
    // hardware waits for Apply.
    if ((id >= kListL && id <= kFastBus) || (id >= kAltMem && id <= kSdramHalf)) {
        dialog.SetItemText(kInfo, ClockInfoPxa270(BuildFrequencyWordPxa270(dialog)));
        return true;
    }
    // Saving takes the choices as they stand, applied or not.
    if (id == kSave) return CommonCommand(dialog, id, BuildFrequencyWordPxa270(dialog));
    return CommonCommand(dialog, id, 0);
}

// ---------------------------------------------------------------------------------------
// PXA3xx

uint32_t BuildFrequencyWordPxa3xx(const IDialog& dialog) {
    uint32_t word = 0;
    GetFreq(&word);
    word = Field(word, dialog.Selection(kListL), kFreqL, 0);
    word = Field(word, dialog.Selection(kListN), kFreq2N, 5);
    // Set in each word built here; the state of the check box is not read.
    word |= kFreqTurbo;
    word = Field(word, dialog.Selection(kHsioCombo), kFreqHsio, 16);
    word = Field(word, dialog.Selection(kSramCombo), kFreqSram, 18);
    const int smc = dialog.Selection(kSmcCombo);
    // The three entries map to the field values 0, 2 and 5 at bit 20. OnInit reverses this by
    // reading two bits from bit 21: 2 (binary 010) becomes 1 and 5 (binary 101) becomes 2.
    if (smc >= 0) word = Field(word, smc == 0 ? 0 : smc == 1 ? 2 : 5, kFreqSmcSelect, 20);
    word = Field(word, dialog.Selection(kDdrCombo), kFreqDdr, 26);
    return word;
}

std::string ClockInfoPxa3xx(uint32_t word) {
    const SystemFreq f = CalcSystemFreq(word);
    const uint32_t id = State().processorId;
    // The L2 state is queried only on the PXA320; other processors get the fixed text.
    const char* l2 = id == kProcessorPxa320 ? (GetL2CacheEnabled() ? "Enabled" : "Disabled") : "Not Available";
    char text[512];
    std::snprintf(text, sizeof text,
                  "CPU Stepping: %s\r\nCPU Speed: %.2f MHz (%.2f MHz)\r\nL2 Cache: %s\r\nHSIO Speed: %.2f "
                  "MHz\r\nStatic Memory Speed: %.2f MHz\r\nDDR SDRAM Clock: %.2f MHz\r\nSRAM Clock: %.2f MHz\r\nLCD "
                  "Clock %.2f MHz",
                  Pxa3xxStepping(id, ReadMainId() & 0xF), f.core * kToMHz, f.run * kToMHz, l2, f.bus * kToMHz,
                  f.memory * kToMHz, f.sdram * kToMHz, f.sram * kToMHz, f.lcd * kToMHz);
    return text;
}

bool ClocksPxa3xxDialogProc::OnInit(IDialog& dialog) {
    uint32_t word = 0;
    GetFreq(&word);
    FillNumbers(dialog, kListL, 32);
    dialog.SetSelection(kListL, static_cast<int>(word & kFreqL));
    FillNumbers(dialog, kListN, 8);
    dialog.SetSelection(kListN, static_cast<int>((word & kFreq2N) >> 5));
    // The entries stand in the order of the field's values, not by speed, so sorting them would
    // select the wrong clock.
    FillTexts(dialog, kDdrCombo, {"26", "312", "0", "260"});
    dialog.SetSelection(kDdrCombo, static_cast<int>((word & kFreqDdr) >> 26));
    FillTexts(dialog, kHsioCombo, {"104", "156", "208", "312"});
    dialog.SetSelection(kHsioCombo, static_cast<int>((word & kFreqHsio) >> 16));
    FillTexts(dialog, kSramCombo, {"104", "156", "208", "312"});
    dialog.SetSelection(kSramCombo, static_cast<int>((word & kFreqSram) >> 18));
    FillTexts(dialog, kSmcCombo, {"78", "104", "208"});
    dialog.SetSelection(kSmcCombo, static_cast<int>((word >> 21) & 0x3));
    dialog.SetChecked(kTurbo, (word & kFreqTurbo) != 0);
    dialog.SetItemText(kInfo, ClockInfoPxa3xx(word));
    return true;
}

bool ClocksPxa3xxDialogProc::OnCommand(IDialog& dialog, int id, int) {
    if (id == kApply) {
        SetFreq(BuildFrequencyWordPxa3xx(dialog));
        return true;
    }
    // The same id ranges as in the PXA270 dialog, though 1026 and 1028 to 1030 are combos here.
    if ((id >= kListL && id <= kDdrCombo) || (id >= kHsioCombo && id <= kSmcCombo)) {
        dialog.SetItemText(kInfo, ClockInfoPxa3xx(BuildFrequencyWordPxa3xx(dialog)));
        return true;
    }
    if (id == kSave) return CommonCommand(dialog, id, BuildFrequencyWordPxa3xx(dialog));
    return CommonCommand(dialog, id, 0);
}

}  // namespace tweak
