// The program's dialog templates. Texts are the program's own; the fonts of the original
// layouts are replaced by fontconfig families of about the same size.
#include "Dialog.h"
#include "FlashLayoutDialog.h"
#include "LcdSettingsDialog.h"
#include "MemoryTimingsDialog.h"
#include "RegistersDialog.h"
#include "Resources.h"

#include <map>

namespace tweak {
namespace {

// RegistersTemplate writes the same value out, because this constant is visible in this source
// file only; change both together.
constexpr uint32_t kStyle = 0x80C800C0;
const char* const kSansFont = "DejaVu Sans";       // in place of "MS Sans Serif" 8
const char* const kSystemFont = "DejaVu Sans Mono";  // in place of "System" 8

using K = ControlKind;

// The two layouts differ in resource number, size and one label. The control numbers are the same,
// so the same dialog code can address either.
DialogTemplate MainDialog(bool compact) {
    DialogTemplate t{compact ? kIddTweakMainSmall : kIddTweakMain,
                     "Pellund Tweak",
                     compact ? 210 : 250,
                     compact ? 115 : 170,
                     kSansFont,
                     8,
                     kStyle,
                     {}};
    // Control numbers are unique only within a template: 1028 is the Registers button here, but a
    // check box or a combo in the clock templates.
    t.controls = {
        {-1, K::Group, "System Clocks"},
        {1004, K::Static, "Static"},
        {1001, K::Button, "Change"},
        {-1, K::Group, "Memory Timings:"},
        {1005, K::Static, "Static"},
        {1002, K::Button, "Change"},
        {-1, K::Group, "Display Settings:"},
        {1006, K::Static, "Static"},
        {1003, K::Button, "Change"},
        {1057, K::Edit, ""},
        {1058, K::Button, "Change"},
        {-1, K::Static, compact ? "Pellund Serial:" : "Pellund Serial:      xxxx   -"},
        {1028, K::Button, "Registers"},
        {1029, K::Button, "FlashLayout"},
    };
    return t;
}

DialogTemplate ClocksPxa270(bool compact) {
    DialogTemplate t{compact ? kIddClocksPxa270Small : kIddClocksPxa270,
                     compact ? "System Clocks PXA270" : "System Clocks",
                     compact ? 210 : 260,
                     compact ? 115 : 190,
                     kSansFont,
                     8,
                     kStyle,
                     {}};
    // The numbers 1026 and 1028 to 1030 are check boxes here and combos in the PXA3xx layout, so
    // code for one clock dialog cannot be used on the other unchanged.
    t.controls = {
        {-1, K::Static, "L"},           {1023, K::List, ""},           {-1, K::Static, "N"},
        {1024, K::List, ""},            {1025, K::CheckBox, "Turbo"},  {1026, K::CheckBox, "FastBUS"},
        {1028, K::CheckBox, "AltMem"},  {1029, K::CheckBox, "Turbo/2"}, {1030, K::CheckBox, "SDRAM/2"},
        {1027, K::Static, ""},          {-1, K::Static, "Core Voltage:"}, {1053, K::Combo, ""},
        {1, K::Button, "Apply"},        {1054, K::Button, "Sleep"},    {1055, K::Button, "Save"},
        {1083, K::Button, "CLKEN"},
    };
    return t;
}

DialogTemplate ClocksPxa3xx(bool compact) {
    DialogTemplate t{compact ? kIddClocksPxa3xxSmall : kIddClocksPxa3xx,
                     "System Clocks",
                     compact ? 210 : 260,
                     compact ? 115 : 190,
                     kSansFont,
                     8,
                     kStyle,
                     {}};
    // The Turbo box and the two DDR controls give flags of their own; the other controls leave
    // them at their defaults.
    t.controls = {
        {-1, K::Static, "L"},
        {1023, K::List, ""},
        {-1, K::Static, "N"},
        {1024, K::List, ""},
        {1025, K::CheckBox, "Turbo", false},
        {1094, K::Static, "DDR (MHz)", true, false},
        {1026, K::Combo, "", true, false},
        {1095, K::Static, compact ? "HSI0 (MHz)" : "HSIO (MHz)"},
        {1028, K::Combo, ""},
        {1096, K::Static, "SRAM (MHz)"},
        {1029, K::Combo, ""},
        {1097, K::Static, compact ? "StatMem (MHz)" : "StaticMem (MHz)"},
        {1030, K::Combo, ""},
        {1027, K::Static, ""},
        {1004, K::Static, "Static"},
        {1, K::Button, "Apply"},
        {1054, K::Button, "Sleep"},
        {1055, K::Button, "Save"},
        {1083, K::Button, "CLKEN"},
    };
    return t;
}

// A label's position is its box number less 1087, the same index that kClockTable in
// PeripheralDialogs.cpp uses, so the two lists must stay in step. Position 35, "AC97*2", is box
// 1122 and there means clock 1 on the PXA270 and clock 36 elsewhere.
DialogTemplate PeripheralClocks() {
    static const char* const kLabels[] = {
        "PWMs",    "PWMs",     "AC97",    "SSP2",     "SSP3",     "STUART",   "FFUART",   "BTUART",
        "I2S",     "OSTimer",  "USBHost", "USBClient/48Mhz", "MMC", "IR",      "I2C",      "PWRI2C",
        "LCD",     "MSL",      "USIM",    "Keypad",   "IntSRAM",  "MemStick", "Mem",      "SSP1",
        "QCIF",    "TPM",      "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
        "Reserved", "Reserved", "Reserved", "AC97*2", "Reserved"};
    DialogTemplate t{kIddPeripheralClocks, "Peripheral Clock Enable", 250, 200, kSystemFont, 8, kStyle, {}};
    // The last index read is 1123 - 1087 = 36, so the array must hold 37 labels. The static_assert
    // on the clock table does not cover it.
    for (int id = 1087; id <= 1123; ++id) t.controls.push_back({id, K::CheckBox, kLabels[id - 1087]});
    // 1081 lies outside the range of the clock boxes, so the dialog procedure cannot take Refresh
    // for a clock.
    t.controls.push_back({1081, K::Button, "Refresh"});
    return t;
}

DialogTemplate SleepConfig() {
    DialogTemplate t{kIddSleepConfig, "Sleep Config", 220, 150, kSystemFont, 8, kStyle, {}};
    // These numbers have to match the constants in PeripheralDialogs.cpp. The edit fields are not
    // consecutive: WakeupSources is 1093, behind the two Ethernet boxes 1091 and 1092.
    t.controls = {
        {-1, K::Static, "PCFR"},          {1088, K::Edit, ""},
        {-1, K::Static, "PSLR"},          {1089, K::Edit, ""},
        {-1, K::Static, "PinStates"},     {1090, K::Edit, ""},
        {-1, K::Static, "WakeupSources"}, {1093, K::Edit, ""},
        {1091, K::CheckBox, "EthPhysPower"}, {1092, K::CheckBox, "EthForceOn"},
        {1054, K::Button, "Sleep"},       {1082, K::Button, "DeepSleep"},
        {1055, K::Button, "Update"},
    };
    return t;
}

// The map is built on the first call and kept until the program ends. C++ runs the initialiser of
// a local static once, even when several threads arrive together, and later calls return the same
// map.
const std::map<int, DialogTemplate>& Templates() {
    static const std::map<int, DialogTemplate> all = [] {
        std::map<int, DialogTemplate> m;
        // The elements of an initialiser list are const, so each template is copied into t, which
        // can then be moved into the map.
        for (DialogTemplate t : {MainDialog(false), MainDialog(true), ClocksPxa270(false), ClocksPxa270(true),
                                 ClocksPxa3xx(false), ClocksPxa3xx(true), PeripheralClocks(), SleepConfig(),
                                 RegistersTemplate(false), RegistersTemplate(true),
                                 MemoryTimingsTemplate(), AddressConfigTemplate(),
                                 LcdSettingsTemplate(false), LcdSettingsTemplate(true),
                                 FlashLayoutTemplate(false), FlashLayoutTemplate(true), ProgressTemplate()}) {
            // The number is taken out before t is handed over, so the key does not depend on an
            // object that has been moved from.
            const int resource = t.resource;
            // emplace keeps the entry that is already there, so of two templates with the same
            // resource number the later one would be dropped without notice.
            m.emplace(resource, std::move(t));
        }
        return m;
    }();
    return all;
}

}  // namespace

// The result points into the static map, which owns the template: callers must not free it, and it
// stays valid while the program runs. A number without a template gives null.
const DialogTemplate* FindTemplate(int resource) {
    auto it = Templates().find(resource);
    return it == Templates().end() ? nullptr : &it->second;
}

}  // namespace tweak
