/*
 * Shows and edits the memory controller registers through a mapped block. OnInit maps it, loads
 * the chip-select halves and PCMCIA words into member copies and fills the controls from them.
 * After that OnCommand moves each edit from the controls into the copies and recomputes the timing
 * texts, and Apply validates the texts before it writes the registers. The Address Config child
 * shares the mapped static block but keeps one register value of its own, which it writes itself
 * when confirmed. In both dialogs a flag makes OnCommand ignore notifications until the controls
 * are filled.
 */
#include "MemoryTimingsDialog.h"

#include "BoardIo.h"
#include "DialogNumbers.h"
#include "FreqLib.h"
#include "MainDialog.h"
#include "MapLib.h"
#include "MemoryTiming.h"
#include "Resources.h"
#include "Tweak.h"

#include <cstdio>

namespace io = pal::board::io;

namespace tweak {
namespace {

// On the PXA270 the SDRAM and static registers share one block, so a single mapping serves both;
// the PXA3xx has two separate blocks.
constexpr uint32_t kPxa270Sdram = 0x48000000;
constexpr uint32_t kPxa3xxSdram = 0x48100000;
constexpr uint32_t kPxa3xxStatic = 0x4A000000;
constexpr uint32_t kPcmciaOffsets[3] = {0x28, 0x30, 0x38};
// Rows are Mem, Attr and Io, in the order of kPcmciaOffsets; columns are SET, ASST and HOLD. The
// ids are not consecutive: 1021 is a button.
constexpr int kPcmciaEdits[3][3] = {{1020, 1024, 1025}, {1022, 1026, 1028}, {1023, 1027, 1029}};

// Longest SDRAM text accepted, spaces and prefix included; a longer one is refused, not cut.
constexpr size_t kSdramWordChars = 64;
constexpr int kMdcnfg = 1012;
constexpr int kMdrefr = 1013;
constexpr int kCs = 1059;
constexpr int kType = 1060;
constexpr int kBusWidth = 1061;
constexpr int kSpeed = 1062;
constexpr int kRdf = 1064;
constexpr int kRdn = 1065;
constexpr int kRrr = 1066;
constexpr int kCsAddress = 1067;
constexpr int kCsTiming = 1068;
constexpr int kPcmciaTiming = 1051;
constexpr int kAddrCfgCs = 3;
constexpr int kAddrCfgPcmcia = 4;

// Address Config controls.
constexpr int kInterfaceType = 1098;
constexpr int kBase = 1104;
constexpr int kSplit = 1105;
constexpr int kConfig = 1106;
constexpr int kLatchWidth = 1107;
constexpr int kLatchTiming = 1108;
constexpr int kRegisterValue = 1100;

std::string Hex8(uint32_t value) { return RegisterValueText(value, 4); }

// Clearing first keeps the item indexes equal to the positions in the list, which the selection
// code depends on.
void Fill(IDialog& dialog, int id, std::initializer_list<const char*> items) {
    dialog.ClearItems(id);
    for (const char* item : items) dialog.AddItem(id, item);
}

}  // namespace

DialogTemplate MemoryTimingsTemplate() {
    using K = ControlKind;
    // The labels 1095 to 1097 have real ids, unlike the other captions, so OnInit can hide them
    // together with their combos.
    DialogTemplate t{kIddMemoryTimings, "Memory Timings", 280, 220, "DejaVu Sans", 8, 0x80C800C0, {}};
    t.controls = {
        {-1, K::Static, "MDCNFG:"}, {kMdcnfg, K::Edit, ""},      {-1, K::Static, "MDREFR:"},
        {kMdrefr, K::Edit, ""},     {-1, K::Static, "CS:"},      {kCs, K::Combo, ""},
        {-1, K::Static, "Type:"},   {kType, K::Combo, ""},       {1095, K::Static, "BusWidth:"},
        {kBusWidth, K::Combo, ""},  {1096, K::Static, "Speed:"}, {kSpeed, K::Combo, ""},
        {1063, K::CheckBox, "Comp."}, {-1, K::Static, "RDF:"},   {kRdf, K::Combo, ""},
        {-1, K::Static, "RDN:"},    {kRdn, K::Combo, ""},        {1097, K::Static, "RRR:"},
        {kRrr, K::Combo, ""},       {kCsAddress, K::Static, ""}, {kCsTiming, K::Static, ""},
        {-1, K::Static, "Mem:"},    {1020, K::Edit, ""},         {1024, K::Edit, ""},
        {1025, K::Edit, ""},        {-1, K::Static, "Attr:"},    {1022, K::Edit, ""},
        {1026, K::Edit, ""},        {1028, K::Edit, ""},         {-1, K::Static, "Io:"},
        {1023, K::Edit, ""},        {1027, K::Edit, ""},         {1029, K::Edit, ""},
        {kPcmciaTiming, K::Static, ""}, {1021, K::Button, "Button1", false},
        {kAddrCfgCs, K::Button, "AddrCfg"}, {kAddrCfgPcmcia, K::Button, "AddrCfg"},
        {kIdOk, K::Button, "Apply"}, {kIdClose, K::Button, "Cancel"},
    };
    return t;
}

DialogTemplate AddressConfigTemplate() {
    using K = ControlKind;
    // The combos start empty because their items depend on the target, which AddressConfigProc
    // knows only when it runs.
    DialogTemplate t{kIddAddressConfig, "Address Config", 200, 160, "DejaVu Sans", 8, 0x80C800C0, {}};
    t.controls = {
        {-1, K::Static, "Interface Type"},  {kInterfaceType, K::Combo, ""}, {-1, K::Static, "Address Base"},
        {kBase, K::Combo, ""},              {-1, K::Static, "Address Split"}, {kSplit, K::Combo, ""},
        {-1, K::Static, "Address Config"},  {kConfig, K::Combo, ""},      {-1, K::Static, "Address Latch Width"},
        {kLatchWidth, K::Combo, ""},        {-1, K::Static, "Address Latch Timing"}, {kLatchTiming, K::Combo, ""},
        {1099, K::Static, "Register Value:"}, {kRegisterValue, K::Static, ""},
        {kIdOk, K::Button, "Apply"},        {kIdClose, K::Button, "Cancel"},
    };
    return t;
}

uint32_t MemoryTimingsDialogProc::MemoryClock() const {
    // The frequency word is fetched on each call and not cached, so the timing texts follow the
    // clock in force when they are drawn.
    uint32_t word = 0;
    GetFreq(&word);
    return CalcSystemFreq(word).memory;
}

bool MemoryTimingsDialogProc::OnInit(IDialog& dialog) {
    // Filling the controls can send change notifications. Without this flag OnCommand would read
    // half-filled controls back into the copies.
    initialising_ = true;
    pxa270_ = CurrentFamily() == Family::Pxa270;
    if (pxa270_) {
        sdram_ = static_ = MapPhysicalRange(kPxa270Sdram, 0x100);
        // firstCs_ must be even and lastCs_ odd, since the loops that read and write the registers
        // step by pairs. The largest number, 5, is also the last index of cs_.
        firstCs_ = 0;
        lastCs_ = 5;
        dialog.ShowItem(kAddrCfgCs, false);
        dialog.ShowItem(kAddrCfgPcmcia, true);
    } else {
        sdram_ = MapPhysicalRange(kPxa3xxSdram, 0x100);
        static_ = MapPhysicalRange(kPxa3xxStatic, 0x100);
        firstCs_ = 2;
        lastCs_ = 3;
        // Hidden but still filled and selected below: ReadChipSelect reads these combos too and so
        // puts back the same bits.
        for (int id : {kBusWidth, 1095, kSpeed, 1096, 1063, kRrr, 1097}) dialog.ShowItem(id, false);
    }
    // Leaves before any register is read. The initialising flag stays set, so later commands are
    // ignored.
    if (!sdram_ || !static_) {
        dialog.MessageBox("Could not map the memory controller", "Error", kMbOk);
        dialog.EndDialog(0);
        return false;
    }
    // One 32-bit register holds two chip selects, the even one in the low half. The pair 2 and 3
    // is at 0x08 + 4 = 0x0C.
    for (uint32_t cs = firstCs_; cs <= lastCs_; cs += 2) {
        uint32_t pair = io::Read32(static_, 0x08 + (cs / 2) * 4);
        // Outside the PXA270, each half keeps bits 0 to 2 and 4 to 11, has bit 3 set and bits 12
        // to 15 cleared: 0x7FF2 becomes 0x0FFA. Apply writes the halves back in this form.
        if (!pxa270_) pair = (pair & 0x0FF70FF7) | 0x00080008;
        cs_[cs] = static_cast<uint16_t>(pair);
        cs_[cs + 1] = static_cast<uint16_t>(pair >> 16);
    }
    dialog.SetItemText(kMdcnfg, Hex8(io::Read32(sdram_, 0x00)));
    dialog.SetItemText(kMdrefr, Hex8(io::Read32(sdram_, 0x04)));
    dialog.ClearItems(kCs);
    for (uint32_t cs = firstCs_; cs <= lastCs_; ++cs) dialog.AddItem(kCs, std::to_string(cs));
    if (pxa270_)
        Fill(dialog, kType, {"NonBurst", "SRAM", "Burst4", "Burst8", "VLIO"});
    else
        Fill(dialog, kType, {"Flash", "SRAM", "reserved", "reserved", "VLIO"});
    Fill(dialog, kBusWidth, {"32", "16"});
    Fill(dialog, kSpeed, {"Slow", "Fast"});
    // The item index is the code and the item text is its clock count, so item 12 reads "15" on
    // the PXA270 and "12" elsewhere.
    for (int id : {kRdf, kRdn}) {
        dialog.ClearItems(id);
        for (uint32_t code = 0; code < 16; ++code) dialog.AddItem(id, std::to_string(RdfCount(pxa270_, code)));
    }
    dialog.ClearItems(kRrr);
    for (int r = 0; r < 8; ++r) dialog.AddItem(kRrr, std::to_string(r));
    // Must agree with the selection below: item 0 stands for firstCs_, which is 0 or 2.
    currentCs_ = firstCs_;
    dialog.SetSelection(kCs, 0);
    ShowChipSelect(dialog);
    for (int row = 0; row < 3; ++row) {
        pcmcia_[row] = io::Read32(static_, kPcmciaOffsets[row]);
        dialog.SetItemText(kPcmciaEdits[row][0], std::to_string(pcmcia_[row] & 0x7F));
        dialog.SetItemText(kPcmciaEdits[row][1], std::to_string((pcmcia_[row] >> 7) & 0x1F));
        dialog.SetItemText(kPcmciaEdits[row][2], std::to_string((pcmcia_[row] >> 13) & 0x3F));
    }
    ShowPcmcia(dialog);
    // Cleared last, once the controls and the copies agree.
    initialising_ = false;
    return true;
}

// Spreads the 16-bit copy over the combos: type in bits 0 to 2, bus width 3, RDF 4 to 7, RDN 8 to
// 11, RRR 12 to 14 and speed 15. For 0x7FF0 that selects type 0, RDF and RDN item 15, RRR 7, and
// item 0 for width and speed.
void MemoryTimingsDialogProc::ShowChipSelect(IDialog& dialog) {
    const uint16_t v = cs_[currentCs_];
    dialog.SetSelection(kType, v & 7);
    dialog.SetSelection(kBusWidth, (v >> 3) & 1);
    dialog.SetSelection(kSpeed, (v >> 15) & 1);
    dialog.SetSelection(kRdf, (v >> 4) & 15);
    dialog.SetSelection(kRdn, (v >> 8) & 15);
    dialog.SetSelection(kRrr, (v >> 12) & 7);
    char text[64];
    std::snprintf(text, sizeof text, "PA: 0x%.8x, RegVal: 0x%.8x", ChipSelectAddress(pxa270_, currentCs_), v);
    dialog.SetItemText(kCsAddress, text);
    dialog.SetItemText(kCsTiming, ChipSelectTimingText(pxa270_, v, MemoryClock()));
}

// The reverse of ShowChipSelect, with the same shifts and masks; a change to the layout has to be
// made in both.
void MemoryTimingsDialogProc::ReadChipSelect(IDialog& dialog) {
    uint16_t v = cs_[currentCs_];
    auto put = [&v](int selection, uint32_t shift, uint32_t mask) {
        // A combo without a selection returns a negative index. Its bits then keep their stored
        // value and are not overwritten by the masked -1.
        if (selection < 0) return;
        v = static_cast<uint16_t>((v & ~(mask << shift)) | (static_cast<uint32_t>(selection) & mask) << shift);
    };
    put(dialog.Selection(kType), 0, 7);
    put(dialog.Selection(kBusWidth), 3, 1);
    put(dialog.Selection(kSpeed), 15, 1);
    put(dialog.Selection(kRdf), 4, 15);
    put(dialog.Selection(kRdn), 8, 15);
    put(dialog.Selection(kRrr), 12, 7);
    cs_[currentCs_] = v;
}

void MemoryTimingsDialogProc::ShowPcmcia(IDialog& dialog) {
    dialog.SetItemText(kPcmciaTiming, PcmciaTimingText(pcmcia_, MemoryClock()));
}

// Re-reads all nine edits after a change to one of them. PcmciaWord masks the counts, so a number
// that is too large gives a wrong copy for a while; Apply checks the texts themselves and refuses
// it.
void MemoryTimingsDialogProc::ReadPcmcia(IDialog& dialog) {
    for (int row = 0; row < 3; ++row)
        pcmcia_[row] = PcmciaWord(pcmcia_[row], ItemUnsigned(dialog, kPcmciaEdits[row][0]),
                                  ItemUnsigned(dialog, kPcmciaEdits[row][1]), ItemUnsigned(dialog, kPcmciaEdits[row][2]));
}

namespace {

// A typed PCMCIA count as the field holds it: decimal digits (spaces around them allowed) of a
// value up to the field's largest. Masked into the word, a larger one would be another count.
bool CountFits(const std::string& text, uint32_t largest) {
    const size_t first = text.find_first_not_of(' ');
    // A blank edit is refused, not taken as zero.
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(' ');
    uint64_t value = 0;
    for (size_t i = first; i <= last; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested on each digit, so a long text cannot overflow value. With a largest of 31, "32"
        // fails at its second digit and "0031" passes.
        if (value > largest) return false;
    }
    return true;
}

}  // namespace

// All texts are checked before the first write, so a bad entry leaves the registers untouched and
// the dialog open for correction. Success does not close the dialog either.
void MemoryTimingsDialogProc::Apply(IDialog& dialog) {
    uint32_t mdcnfg = 0;
    uint32_t mdrefr = 0;
    if (!ParseHexField(dialog.ItemText(kMdcnfg), kSdramWordChars, mdcnfg) ||
        !ParseHexField(dialog.ItemText(kMdrefr), kSdramWordChars, mdrefr)) {
        dialog.MessageBox("Invalid SDRAM value", "Error", kMbOk);
        return;
    }
    // The order must match the columns of kPcmciaEdits, because the same index picks the edit and
    // its limit.
    constexpr uint32_t kLargest[3] = {0x7F, 0x1F, 0x3F};  // SET, ASST, HOLD
    for (int row = 0; row < 3; ++row) {
        for (int field = 0; field < 3; ++field) {
            if (!CountFits(dialog.ItemText(kPcmciaEdits[row][field]), kLargest[field])) {
                dialog.MessageBox("Invalid PCMCIA timing", "Error", kMbOk);
                return;
            }
        }
    }
    io::Write32(sdram_, 0x00, mdcnfg);
    io::Write32(sdram_, 0x04, mdrefr);
    // Joins each pair as OnInit split it: 0x1234 for chip select 2 and 0x5678 for 3 are written as
    // 0x56781234 at 0x0C.
    for (uint32_t cs = firstCs_; cs <= lastCs_; cs += 2)
        io::Write32(static_, 0x08 + (cs / 2) * 4, cs_[cs] | static_cast<uint32_t>(cs_[cs + 1]) << 16);
    // Writes the copies, not the texts checked above. They match because each edit change has
    // already gone through ReadPcmcia.
    for (int row = 0; row < 3; ++row) io::Write32(static_, kPcmciaOffsets[row], pcmcia_[row]);
}

bool MemoryTimingsDialogProc::OnCommand(IDialog& dialog, int id, int notify) {
    // Other notifications are reported as unhandled and change nothing.
    if (initialising_ || (notify != kNotifyClicked && notify != kNotifySelChange && notify != kNotifyEditChange))
        return false;
    switch (id) {
    case kIdOk:
        Apply(dialog);
        return true;
    case kIdClose:
        dialog.EndDialog(0);
        return true;
    case kAddrCfgCs:
    case kAddrCfgPcmcia: {
        // The memory type comes from the copy, so the child sees a type chosen here even before it
        // is applied. What the child writes takes effect at once, and this dialog's Cancel does
        // not undo it.
        AddressConfigProc child(static_, id == kAddrCfgPcmcia, currentCs_, cs_[currentCs_] & 7u);
        dialog.RunModal(kIddAddressConfig, child);
        return true;
    }
    case 1020:
    case 1022:
    case 1023:
    case 1024:
    case 1025:
    case 1026:
    case 1027:
    case 1028:
    case 1029:
        ReadPcmcia(dialog);
        ShowPcmcia(dialog);
        return true;
    case kType:
    case kBusWidth:
    case kSpeed:
    case kRdf:
    case kRdn:
    case kRrr:
        // Has to run before currentCs_ can change below, or the fields of the old chip select
        // would be stored under the new one. A plain change of chip select skips it, since earlier
        // edits were stored as they were made.
        ReadChipSelect(dialog);
        [[fallthrough]];
    case kCs:
        // The combo index counts from firstCs_: on the PXA3xx, item 1 is chip select 3. With no
        // selection the current one is kept.
        if (dialog.Selection(kCs) >= 0) currentCs_ = firstCs_ + static_cast<uint32_t>(dialog.Selection(kCs));
        ShowChipSelect(dialog);
        return true;
    default:
        return false;
    }
}

bool MemoryTimingsDialogProc::AddressConfigProc::OnInit(IDialog& dialog) {
    initialising_ = true;
    // The item order must match the indexes used by ViewAddressConfig and ChooseAddressConfig.
    // Memory types 2 and 3 leave this list empty.
    dialog.ClearItems(kInterfaceType);
    if (pcmcia_)
        dialog.AddItem(kInterfaceType, "PCMCIA");
    else if (memoryType_ == 0)
        Fill(dialog, kInterfaceType, {"async Flash", "sync Flash"});
    else if (memoryType_ == 1)
        dialog.AddItem(kInterfaceType, "SRAM");
    else if (memoryType_ == 4)
        dialog.AddItem(kInterfaceType, "VLIO");
    Fill(dialog, kBase, {"BYTE", "WORD", "DWORD"});
    Fill(dialog, kSplit, {"Bit 16", "Bit 17"});
    if (pcmcia_)
        Fill(dialog, kConfig, {"Full-latch"});
    else
        Fill(dialog, kConfig, {"Full-latch", "Low-order"});
    dialog.ClearItems(kLatchWidth);
    // Item 0 reads "1", matching the width code minus one that the view returns.
    for (int w = 1; w <= 7; ++w) dialog.AddItem(kLatchWidth, std::to_string(w));
    Fill(dialog, kLatchTiming, {"no setup/no hold", "no setup/one hold", "one setup/no hold", "one setup/one hold"});
    // Picks the register: 0x88 for chip select 2, 0x8C for 3 and 0x90 for PCMCIA. Any other chip
    // select returns with the initialising flag still set, so OnCommand then ignores everything.
    if (pcmcia_)
        offset_ = 0x90;
    else if (chipSelect_ == 2 || chipSelect_ == 3)
        offset_ = 0x88 + (chipSelect_ - 2) * 4;
    else
        return false;  // a chip select without an address configuration register
    // Needs the offset from above, and the lists must be filled before Show can select in them.
    value_ = io::Read32(block_, offset_);
    Show(dialog);
    initialising_ = false;
    return true;
}

// Redraws every field from value_ and returns whether the register can be written, which lets the
// Apply button use it as its check.
bool MemoryTimingsDialogProc::AddressConfigProc::Show(IDialog& dialog) {
    const AddressConfigView v = ViewAddressConfig(value_, pcmcia_, memoryType_);
    auto select = [&dialog](int id, int item) {
        dialog.SetSelection(id, item);
        // A field whose code matches no item shows this text until the user picks one.
        if (item < 0) dialog.SetItemText(id, "Invalid Selection");
    };
    select(kInterfaceType, memoryType_ == 2 || memoryType_ == 3 ? -1 : v.interfaceType);
    // Must follow the select call, which has just put "Invalid Selection" there for these types.
    // Their list has no item to choose, so the text is blanked.
    if (!pcmcia_ && (memoryType_ == 2 || memoryType_ == 3)) dialog.SetItemText(kInterfaceType, "");
    select(kBase, v.base);
    select(kSplit, v.split);
    select(kConfig, v.config);
    select(kLatchWidth, v.latchWidth);
    select(kLatchTiming, v.latchTiming);
    dialog.SetItemText(kRegisterValue, Hex8(value_));
    return v.Valid();
}

bool MemoryTimingsDialogProc::AddressConfigProc::OnCommand(IDialog& dialog, int id, int notify) {
    if (initialising_) return false;
    static const std::pair<int, AddressConfigField> kFields[] = {
        {kInterfaceType, AddressConfigField::InterfaceType}, {kBase, AddressConfigField::Base},
        {kSplit, AddressConfigField::Split},                 {kConfig, AddressConfigField::Config},
        {kLatchWidth, AddressConfigField::LatchWidth},       {kLatchTiming, AddressConfigField::LatchTiming},
    };
    switch (id) {
    case kIdOk:
        // An invalid field keeps the dialog open and the register unwritten.
        if (!Show(dialog)) {
            dialog.MessageBox("Please change all invalid settings!", "Error", kMbOk);
            return true;
        }
        io::Write32(block_, offset_, value_);
        dialog.EndDialog(1);
        return true;
    case kIdClose:
        dialog.EndDialog(0);
        return true;
    default:
        for (const auto& [control, field] : kFields) {
            if (control != id) continue;
            // Only a real selection alters value_. Other notifications from these combos just
            // cause a redraw from the stored value.
            if (notify == kNotifySelChange && dialog.Selection(id) >= 0)
                value_ = ChooseAddressConfig(value_, pcmcia_, memoryType_, field, dialog.Selection(id));
            Show(dialog);
            return true;
        }
        return false;
    }
}

// The main dialog's memory button calls this factory and owns the result, so each opening starts
// with fresh copies.
std::unique_ptr<DialogProc> MakeMemoryTimingsProc() { return std::make_unique<MemoryTimingsDialogProc>(); }

}  // namespace tweak
