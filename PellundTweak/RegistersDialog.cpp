/*
 * Builds the Registers dialog's template and handles its clicks. Read and Write both go through
 * Register, which checks the typed address in three steps (number, alignment, mapping) and returns
 * the mapped register with its access width, or null once a message has been shown. The handlers
 * therefore touch the hardware only through a non-null pointer.
 */
#include "RegistersDialog.h"

#include "BoardIo.h"
#include "MainDialog.h"
#include "MapLib.h"
#include "MemoryTiming.h"
#include "Resources.h"

#include <cstdio>

namespace io = pal::board::io;

namespace tweak {
namespace {

constexpr int kAddress = 1030;
constexpr int kValue = 1035;
constexpr int kRead = 1032;
constexpr int kWrite = 1033;
constexpr int kAccess32 = 1101;
constexpr int kAccess16 = 1102;
constexpr int kAccess8 = 1103;
constexpr int kFlashTest = 1036;
constexpr int kEtherTest = 1037;
constexpr size_t kAddressChars = 128;

// The template makes these check boxes, not radio buttons, so the exclusive choice is kept here:
// the given one is set and the other two are cleared.
void SelectAccess(IDialog& dialog, int id) {
    for (int radio : {kAccess32, kAccess16, kAccess8}) dialog.SetChecked(radio, radio == id);
}

// The format must take unsigned values, a first and then b. A format that uses only a is fine,
// since printf ignores surplus arguments.
void Refuse(IDialog& dialog, const char* format, uint32_t a, uint32_t b = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    dialog.MessageBox(text, "Error", kMbOk);
}

}  // namespace

DialogTemplate RegistersTemplate(bool compact) {
    using K = ControlKind;
    DialogTemplate t{compact ? kIddRegistersSmall : kIddRegisters, "Registers", compact ? 200 : 220, 110,
                     "DejaVu Sans", 8, 0x80C800C0, {}};
    // Labels carry -1 because the dialog code has no need to address them; the control numbers are
    // the same in both layouts.
    t.controls = {
        {-1, K::Static, "Physical Addr:"},
        {kAddress, K::Combo, ""},
        {-1, K::Static, "Value:"},
        {kValue, K::Edit, ""},
        {kRead, K::Button, "&Read"},
        {kWrite, K::Button, "&Write"},
        {kAccess32, K::CheckBox, compact ? "32bit Access" : "32 Bit Access"},
        {kAccess16, K::CheckBox, compact ? "16bit Access" : "16 Bit Access"},
        {kAccess8, K::CheckBox, compact ? "8bit Access" : "8 Bit Access"},
        {kFlashTest, K::Button, "FlashTest"},
        {kEtherTest, K::Button, "EtherTest"},
    };
    return t;
}

bool RegistersDialogProc::OnInit(IDialog& dialog) {
    dialog.SetItemText(kAddress, RegisterValueText(0, 4));
    // One box has to be set from the start: with none set, Register would fall through to an 8-bit
    // access.
    SelectAccess(dialog, kAccess32);
    // OnCommand has no case for the two test buttons, so they are kept out of sight.
    dialog.ShowItem(kFlashTest, false);
    dialog.ShowItem(kEtherTest, false);
    return true;
}

volatile void* RegistersDialogProc::Register(IDialog& dialog, uint32_t& width) {
    width = dialog.Checked(kAccess32) ? 4 : dialog.Checked(kAccess16) ? 2 : 1;
    uint32_t address = 0;
    if (!ParseHexField(dialog.ItemText(kAddress), kAddressChars, address)) {
        dialog.MessageBox("Invalid address", "Error", kMbOk);
        return nullptr;
    }
    // Checked before mapping, so a refused address takes no window: 0x1002 suits a 16-bit access
    // but not a 32-bit one.
    if (!RegisterAccessAligned(address, width)) {
        Refuse(dialog, "Address 0x%.8x is not aligned to a %u-bit access", address, width * 8);
        return nullptr;
    }
    // The window table holds a few pages for the whole program; a full table or an address
    // without memory behind it gives no window.
    void* window = MapRegisterCached(address, 0);
    if (!window) {
        Refuse(dialog, "Cannot map address 0x%.8x", address);
        return nullptr;
    }
    return static_cast<volatile void*>(window);
}

bool RegistersDialogProc::OnCommand(IDialog& dialog, int id, int notify) {
    // Other notifications, such as a change in an edit field, are reported as not handled.
    if (notify != kNotifyClicked) return false;
    uint32_t width = 4;
    switch (id) {
    case kAccess32:
    case kAccess16:
    case kAccess8:
        SelectAccess(dialog, id);
        return true;
    case kRead:
        if (volatile void* reg = Register(dialog, width)) {
            // The access has exactly the chosen width, since a wider one would also reach the
            // neighbouring registers.
            const uint32_t value = width == 4 ? io::Read32(reg) : width == 2 ? io::Read16(reg) : io::Read8(reg);
            dialog.SetItemText(kValue, RegisterValueText(value, width));
        }
        return true;
    case kWrite: {
        uint32_t value = 0;
        // This ParseHex reports failure through its result and fills value, while the one in
        // PeripheralDialogs.h takes a length limit in that place and returns the number. The value
        // is checked before the address, so a bad one causes no mapping.
        if (!ParseHex(dialog.ItemText(kValue), value)) {
            dialog.MessageBox("Invalid value", "Error", kMbOk);
            return true;
        }
        if (volatile void* reg = Register(dialog, width)) {
            // Cut to the access width, the register would get another value than the one typed.
            if (width < 4 && (value >> (8 * width)) != 0) {
                // For 8 bits, 0x1FF >> 8 leaves 1 and is refused, while 0xFF passes. Width 4 is
                // excluded before the shift, because shifting a 32-bit value by 32 is undefined.
                Refuse(dialog, width == 1 ? "Value 0x%.8x does not fit an %u-bit access"
                                          : "Value 0x%.8x does not fit a %u-bit access",
                       value, width * 8);
            } else if (width == 4)
                io::Write32(reg, value);
            else if (width == 2)
                io::Write16(reg, static_cast<uint16_t>(value));
            else
                io::Write8(reg, static_cast<uint8_t>(value));
        }
        return true;
    }
    case kIdClose:
        dialog.EndDialog(0);
        return true;
    default:
        return false;
    }
}

std::unique_ptr<DialogProc> MakeRegistersProc() { return std::make_unique<RegistersDialogProc>(); }

}  // namespace tweak
