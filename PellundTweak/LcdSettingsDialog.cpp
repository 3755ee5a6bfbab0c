/*
 * Shows the timing of the running display controller in a dialog, and lets the user try changes on
 * the hardware, store them for the driver or keep them as preset files. DisplayTiming is the
 * common form: registers, controls, registry and presets are converted to or from it. OnInit must
 * run first, since it sets the controller family and the count offset that the conversions use,
 * and fills the clock list. After that OnCommand reads the controls afresh for an edit and
 * recomputes the clocks, while the registers change only through Apply and Undo.
 */
#include "LcdSettingsDialog.h"

#include "Board.h"
#include "BoardIo.h"
#include "DialogNumbers.h"
#include "DisplayRegistry.h"
#include "LcdController.h"
#include "MapLib.h"
#include "MainDialog.h"
#include "PalRegistry.h"
#include "ReplaceFile.h"
#include "Resources.h"
#include "Tweak.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>

namespace io = pal::board::io;

namespace tweak {
namespace {

constexpr int kPreset = 1070;
constexpr int kPixelClock = 1108;
constexpr int kClockList = 1007;
constexpr int kInfo = 1038;
constexpr int kActive = 1045;
constexpr int kMono = 1046;
constexpr int kDual = 1047;
constexpr int kWidth = 1010, kHsw = 1012, kElw = 1014, kBlw = 1016;
constexpr int kHeight = 1018, kVsw = 1020, kEfw = 1022, kBfw = 1024;
constexpr int kBpp = 1040;
constexpr int kLdds = 1049;
constexpr int kHsp = 1039, kVsp = 1041, kPcp = 1042, kOep = 1043;
constexpr int kMinRefresh = 1071;
constexpr int kBias = 1072;
constexpr int kVirtWidth = 1011, kVirtHeight = 1019;
constexpr int kSave = 1044;
constexpr int kUndo = 1048;
constexpr int kRotate = 1069;
constexpr int kSavePreset = 1081;
// The save-file dialog's flags for a preset: ask before overwriting a file; the folder must exist.
constexpr unsigned kPresetSaveFlags = 0x804;

void SetNumber(IDialog& dialog, int id, uint32_t value) { dialog.SetItemText(id, std::to_string(value)); }

// The up-down controls beside the counts, with the ranges each controller's fields allow: the
// timing's counts in the order ShowDialogTiming sets them, then the minimum refresh rate.
struct SpinRange {
    int id;
    int buddy;
    int64_t pxaLow, pxaHigh, tegraLow, tegraHigh;
};
// The ranges are in the numbers shown, not in register values. On PXA a width of 1 to 1024 becomes
// 0 to 1023 in its field, while the front and back line counts (kEfw, kBfw) are shown as they are
// stored, 0 to 255.
constexpr SpinRange kSpins[] = {
    {2000, kWidth, 1, 1024, 1, 1920}, {2001, kHsw, 1, 64, 1, 1920},   {2002, kElw, 1, 256, 1, 1920},
    {2003, kBlw, 1, 256, 1, 1920},    {2004, kHeight, 1, 1024, 1, 1200}, {2005, kVsw, 1, 64, 1, 1200},
    {2006, kEfw, 0, 255, 0, 1200},    {2007, kBfw, 0, 255, 0, 1200},  {2008, kBias, 1, 256, 1, 1},
    {2009, kMinRefresh, 10, 150, 10, 150},
};
constexpr int kMinRefreshSpin = 2009;

// The first typed count outside its up-down's range, as the refusal names it; empty when all
// fit. The up-downs hold the controller's field widths, and a typed text is not held by them:
// packed into a register beyond its field a count loses its high bits (or spills into the next
// field), and stored it hands the driver a size the controller cannot show.
std::string CountOutOfRange(const IDialog& dialog, bool tegra) {
    for (const SpinRange& s : kSpins) {
        // The minimum refresh rate is a setting of the program and is never packed into a
        // register, so it does not hold up Apply or Save.
        if (s.id == kMinRefreshSpin) continue;
        const int64_t low = tegra ? s.tegraLow : s.pxaLow, high = tegra ? s.tegraHigh : s.pxaHigh;
        const std::string text = dialog.ItemText(s.buddy);
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // Refuses text without digits, overflow and a leading minus, which strtoull would accept
        // and wrap to a huge number. The value is capped at INT64_MAX before the cast so that it
        // cannot turn negative. On PXA a width of 1025 passes the first tests and fails the last,
        // 1025 > 1024.
        if (end == text.c_str() || errno == ERANGE || text[0] == '-' ||
            static_cast<int64_t>(std::min<unsigned long long>(value, INT64_MAX)) < low ||
            value > static_cast<unsigned long long>(high)) {
            return "Invalid Setting: " + text + " is outside the range " + std::to_string(low) + " to " +
                   std::to_string(high);
        }
    }
    return {};
}

ControlTemplate Spin(int id, int buddy) { return {id, ControlKind::UpDown, "", true, true, buddy}; }

std::string PresetFolder() { return State().programDirectory + "/DisplayPresets"; }

// An empty state directory counts as failure before anything is opened. After true the caller
// holds an open registry and has to close it on each way out, as Store does.
bool OpenDeviceRegistry(pal::Registry& registry) {
    const std::string& directory = pal::board::TheBoard().StateDirectory();
    return !directory.empty() && registry.Open(directory) == ERR_OK;
}

}  // namespace

// The compact form differs in size, captions and one extra button, but the shared controls keep
// their ids, so the same dialog procedure can serve both. The button labelled Apply carries the OK
// id; OnCommand applies on it and leaves the dialog open.
DialogTemplate LcdSettingsTemplate(bool compact) {
    using K = ControlKind;
    DialogTemplate t{compact ? kIddLcdSettingsSmall : kIddLcdSettings, "LCD Settings", compact ? 230 : 300, 200,
                     "DejaVu Sans", 8, 0x80C800C0, {}};
    t.controls = {
        {-1, K::Static, "Preset:"}, {kPreset, K::Combo, ""},
        {kSavePreset, K::Button, compact ? "Save&Preset" : "SavePreset"},
        {-1, K::Static, "Pixel Clock:"}, {kPixelClock, K::Edit, "", true, false},
        {kClockList, K::List, ""},  {kInfo, K::Static, ""},
        {kActive, K::CheckBox, "Active"}, {kMono, K::CheckBox, compact ? "Mono" : "Monocrome"},
        {kDual, K::CheckBox, "DualPanel"},
        {-1, K::Static, "Sync"}, {kHsw, K::Edit, ""}, Spin(2001, kHsw),
        {-1, K::Static, "Back"}, {kBlw, K::Edit, ""}, Spin(2003, kBlw),
        {-1, K::Static, "Screen"}, {kWidth, K::Edit, ""}, Spin(2000, kWidth),
        {-1, K::Static, "Front"}, {kElw, K::Edit, ""}, Spin(2002, kElw),
        {kVsw, K::Edit, ""}, Spin(2005, kVsw), {kBfw, K::Edit, ""}, Spin(2007, kBfw),
        {kHeight, K::Edit, ""}, Spin(2004, kHeight), {kEfw, K::Edit, ""}, Spin(2006, kEfw),
        {-1, K::Static, "BPP"}, {kBpp, K::Combo, ""}, {-1, K::Static, "LDDs"}, {kLdds, K::Combo, ""},
        {kHsp, K::CheckBox, "HSyncPol"}, {kVsp, K::CheckBox, "VSyncPol"}, {kPcp, K::CheckBox, "PClockPol"},
        {kOep, K::CheckBox, compact ? "OEnPol" : "OEPol"},
        {-1, K::Static, compact ? "Min Refr." : "Min Refresh:"}, {kMinRefresh, K::Edit, ""}, Spin(2009, kMinRefresh),
        {-1, K::Static, "BIAS:"}, {kBias, K::Edit, ""}, Spin(2008, kBias),
        {-1, K::Static, "Virt Width"}, {kVirtWidth, K::Edit, ""},
        {-1, K::Static, "Virt Height"}, {kVirtHeight, K::Edit, ""},
        {kIdOk, K::Button, compact ? "&Apply" : "Apply"}, {kSave, K::Button, "&Save"},
        {kUndo, K::Button, "&Undo"}, {kRotate, K::Button, compact ? "&Rotate" : "Rotate"},
    };
    if (compact) t.controls.push_back({1100, K::Button, "&More >>"});
    return t;
}

TegraLcdRegisters LcdSettingsDialogProc::ReadTegra() const {
    TegraLcdRegisters r;
    // The order of these fields has to match kTegraOffsets, and Apply writes its values back in
    // the same order. Changing one of the three alone would swap registers.
    uint32_t* fields[7] = {&r.sync, &r.backPorch, &r.active, &r.frontPorch, &r.clock, &r.polarity, &r.output};
    for (size_t i = 0; i < 7; ++i) *fields[i] = io::Read32(tegraBlock_, kTegraOffsets[i]);
    return r;
}

bool LcdSettingsDialogProc::ReadController(DisplayTiming& t) {
    if (tegra_) {
        if (tegraBlock_ == nullptr) return false;
        t = TegraTimingFromRegisters(ReadTegra());
        return true;
    }
    PxaLcdRegisters r;
    if (!ReadPxaLcdRegisters(r)) return false;
    t = PxaTimingFromRegisters(r);
    return true;
}

bool LcdSettingsDialogProc::OnInit(IDialog& dialog) {
    // Filling the controls can raise change notifications, and OnCommand ignores them while this
    // is set; otherwise it would read half-filled controls. When the controller cannot be read the
    // flag stays set, so the closing dialog handles no commands.
    initialising_ = true;
    tegra_ = CurrentFamily() == Family::Tegra;
    // PXA fields hold most counts less one, Tegra fields hold them as they are. A width of 800 is
    // thus 799 in a PXA timing and 800 in a Tegra one, and offset_ is added for display and taken
    // off when reading.
    offset_ = tegra_ ? 0 : 1;
    if (tegra_) tegraBlock_ = MapPhysicalRange(kTegraLcdRegisters, kTegraLcdSize);
    DisplayTiming present;
    if (!ReadController(present)) {
        // Without the controller there is nothing to show or change.
        dialog.MessageBox("Could not map LCD Memory", "Warning", kMbOk);
        dialog.EndDialog(0);
        return false;
    }
    ListPresets(dialog);
    const DisplayClockContext ctx = PresentClockContext();
    dialog.ClearItems(kClockList);
    // The index of an entry is its divisor, which ReadDialogTiming and ShowDialogTiming rely on
    // when they use the selection as one. Adding, sorting or leaving out entries would break that.
    for (int32_t i = 0; i < 225; ++i) {
        DisplayTiming copy = present;
        copy.divisor = i;
        dialog.AddItem(kClockList, MegahertzText(ComputeDisplayClocks(copy, ctx).pixel));
    }
    SetNumber(dialog, kVirtWidth, State().screenWidth);
    SetNumber(dialog, kVirtHeight, State().screenHeight);
    // The ranges are set before the positions below, because the up-downs hold a position within
    // the range they have at that time.
    for (const SpinRange& s : kSpins) {
        dialog.SetUpDownRange(s.id, tegra_ ? s.tegraLow : s.pxaLow, tegra_ ? s.tegraHigh : s.pxaHigh);
    }
    dialog.SetUpDownPos(kMinRefreshSpin, TheLcdState().minimumRefresh);
    // Needs the clock list filled above, since it selects the entry of the present divisor.
    ShowDialogTiming(dialog, present);
    dialog.EnableItem(kUndo, false);
    if (tegra_) dialog.EnableItem(kPixelClock, true);
    initialising_ = false;
    rotation_ = QueryRotation();
    return true;
}

// With typed, the pixel clock comes from the edit box and the divisor is -1 unless the text equals
// a list entry. Without it, the list selection is the divisor and the pixel clock is all ones as a
// mark. Callers that need a real divisor have to resolve -1 themselves, as Apply and ApplyPxa do.
DisplayTiming LcdSettingsDialogProc::ReadDialogTiming(IDialog& dialog, bool typed) {
    DisplayTiming t;
    const DisplayClockContext ctx = PresentClockContext();
    if (typed) {
        t.pixelClock = ParseTypedPixelClock(dialog.ItemText(kPixelClock));
        t.divisor = -1;
        const std::vector<std::string> items = dialog.Items(kClockList);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] != dialog.ItemText(kPixelClock)) continue;
            dialog.SetSelection(kClockList, static_cast<int>(i));
            // The divisor is worked out from the typed clock and the present source clock, not
            // taken from the index, and the first equal entry is the one selected.
            t.divisor = tegra_ ? TegraDivisorFor(ctx.tegraSource, t.pixelClock)
                               : static_cast<int32_t>(PxaDivisorFor(ctx.lcdClock, t.pixelClock));
            break;
        }
    } else {
        t.pixelClock = static_cast<uint32_t>(-1);
        t.divisor = dialog.Selection(kClockList);
    }
    t.active = dialog.Checked(kActive);
    t.mono = dialog.Checked(kMono);
    t.dual = dialog.Checked(kDual);
    // The subtraction is unsigned, so a 0 typed for a PXA count wraps to 4294967295. Apply and
    // Save call CountOutOfRange before they read the timing for this reason.
    t.width = ItemUnsigned(dialog, kWidth) - offset_;
    t.hsw = ItemUnsigned(dialog, kHsw) - offset_;
    t.elw = ItemUnsigned(dialog, kElw) - offset_;
    t.blw = ItemUnsigned(dialog, kBlw) - offset_;
    t.height = ItemUnsigned(dialog, kHeight) - offset_;
    t.vsw = ItemUnsigned(dialog, kVsw) - offset_;
    t.efw = ItemUnsigned(dialog, kEfw);
    t.bfw = ItemUnsigned(dialog, kBfw);
    t.acb = ItemUnsigned(dialog, kBias) - offset_;
    t.pcp = dialog.Checked(kPcp);
    t.hsp = dialog.Checked(kHsp);
    t.vsp = dialog.Checked(kVsp);
    t.oep = dialog.Checked(kOep);
    const int bpp = dialog.Selection(kBpp);
    const int ldds = dialog.Selection(kLdds);
    // atoi stops at the blank, so "16 BPP" gives 16 and "18 Wires" gives 18. With nothing selected
    // the field keeps the default of DisplayTiming.
    if (bpp >= 0) t.bpp = static_cast<uint32_t>(std::atoi(dialog.Items(kBpp)[static_cast<size_t>(bpp)].c_str()));
    if (ldds >= 0) t.ldds = static_cast<uint32_t>(std::atoi(dialog.Items(kLdds)[static_cast<size_t>(ldds)].c_str()));
    return t;
}

// Offers only the depths and data line counts that suit the panel type in t, then selects those of
// t again. It has to run whenever active, mono, dual or the depth changes, since the lists depend
// on them.
void LcdSettingsDialogProc::FillCombos(IDialog& dialog, const DisplayTiming& t) {
    dialog.ClearItems(kBpp);
    const std::vector<uint32_t> depths = tegra_   ? std::vector<uint32_t>{16, 32}
                                         : t.mono ? std::vector<uint32_t>{1, 2, 4, 8}
                                                  : std::vector<uint32_t>{1, 2, 4, 8, 16, 24, 32};
    for (uint32_t d : depths) dialog.AddItem(kBpp, std::to_string(d) + " BPP");
    dialog.ClearItems(kLdds);
    std::vector<const char*> lines;
    if (t.active && t.mono)
        lines = {"8 Wires"};
    else if (t.active)
        lines = t.bpp <= 16 ? std::vector<const char*>{"16 Wires", "15 Wires", "18 Wires"}
                            : std::vector<const char*>{"18 Wires"};
    else if (t.mono)
        lines = t.dual ? std::vector<const char*>{"8 Wires"} : std::vector<const char*>{"4 Wires", "8 Wires"};
    else
        lines = {t.dual ? "16 Wires" : "8 Wires"};
    for (const char* l : lines) dialog.AddItem(kLdds, l);
    // The blank after the number keeps 1 from matching "16 BPP". A value no longer offered falls
    // back to the first entry: 16 data lines on an active colour panel at 24 BPP become 18, and
    // the next ReadDialogTiming returns 18.
    auto select = [&dialog](int id, uint32_t value) {
        const std::vector<std::string> items = dialog.Items(id);
        const std::string prefix = std::to_string(value);
        int chosen = 0;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].rfind(prefix + " ", 0) == 0) chosen = static_cast<int>(i);
        dialog.SetSelection(id, chosen);
    };
    select(kBpp, t.bpp);
    select(kLdds, t.ldds);
}

// Puts a timing in the controls without touching the controller. A divisor of -1 means that the
// pixel clock itself is given, so the list is searched for its text; otherwise the divisor selects
// the entry and the clock is computed from it.
void LcdSettingsDialogProc::ShowDialogTiming(IDialog& dialog, DisplayTiming t) {
    const DisplayClockContext ctx = PresentClockContext();
    if (t.divisor == -1) {
        const std::string text = MegahertzText(t.pixelClock);
        dialog.SetItemText(kPixelClock, text);
        const std::vector<std::string> items = dialog.Items(kClockList);
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i] == text) dialog.SetSelection(kClockList, static_cast<int>(i));
    } else {
        dialog.SetSelection(kClockList, t.divisor);
        dialog.SetItemText(kPixelClock, MegahertzText(ComputeDisplayClocks(t, ctx).pixel));
    }
    // The up-down controls show the counts in their buddies, kept within the controller's ranges.
    const uint32_t positions[] = {t.width + offset_, t.hsw + offset_, t.elw + offset_,
                                  t.blw + offset_,   t.height + offset_, t.vsw + offset_,
                                  t.efw,             t.bfw,              t.acb + offset_};
    // Position i goes to kSpins[i], so both arrays must keep the same order. There are nine
    // positions for ten up-downs; the last one, the minimum refresh rate, is not part of a timing
    // and is left alone.
    for (size_t i = 0; i < std::size(positions); ++i) dialog.SetUpDownPos(kSpins[i].id, positions[i]);
    dialog.SetChecked(kActive, t.active);
    dialog.SetChecked(kMono, t.mono);
    dialog.SetChecked(kDual, t.dual);
    dialog.SetChecked(kHsp, t.hsp);
    dialog.SetChecked(kVsp, t.vsp);
    dialog.SetChecked(kPcp, t.pcp);
    dialog.SetChecked(kOep, t.oep);
    // The output enable polarity applies to active panels and the bias count to passive ones, so
    // just one of the two can be edited. OnCommand repeats this when Active is clicked.
    dialog.EnableItem(kOep, t.active);
    dialog.EnableItem(kBias, !t.active);
    // The combos come before the info text, because ShowDisplayInfo reads the depth and the data
    // lines back from them.
    FillCombos(dialog, t);
    ShowDisplayInfo(dialog, true);
}

void LcdSettingsDialogProc::ShowDisplayInfo(IDialog& dialog, bool typed) {
    const DisplayTiming t = ReadDialogTiming(dialog, typed);
    const DisplayClocks c = ComputeDisplayClocks(t, PresentClockContext());
    // The clock is written back to the edit box, so a pick from the list becomes the text that
    // Apply, Save and the presets later read as typed.
    dialog.SetItemText(kPixelClock, MegahertzText(c.pixel));
    dialog.SetItemText(kInfo, DisplayInfoText(c, t, tegra_, t.bpp));
}

bool LcdSettingsDialogProc::Store(IDialog& dialog, const DisplayTiming& t) {
    pal::Registry registry;
    std::string error;
    if (!OpenDeviceRegistry(registry)) {
        dialog.MessageBox("Error Flushing Registry", "ERROR", kMbOk);
        return false;
    }
    // The clock is computed instead of taken from t.pixelClock, which is only a mark when the
    // timing came from the list selection.
    const uint32_t pclk = ComputeDisplayClocks(t, PresentClockContext()).pixel;
    if (!StoreDisplayRegistry(registry, t, pclk, tegra_, rotation_, &error)) {
        dialog.MessageBox(error, "ERROR", kMbOk);
        registry.Close();
        return false;
    }
    if (registry.Flush() != ERR_OK) dialog.MessageBox("Error Flushing Registry", "ERROR", kMbOk);
    registry.Close();
    return true;
}

// Returns true only after the registers were written, which is what lets Apply enable Undo. The
// checks that can refuse come before the first register write, so a refusal leaves the display as
// it was. Apply has already read the controller, so the register window exists here.
bool LcdSettingsDialogProc::ApplyPxa(IDialog& dialog, DisplayTiming& t) {
    void* lcd = State().lcdRegisters;
    PxaLcdRegisters present;
    ReadPxaLcdRegisters(present);
    const DisplayTiming now = PxaTimingFromRegisters(present);
    // Copies 624 bytes, or 156 registers, before anything is written. Undo takes the first six
    // from this copy, and the value for offset 0x14 below comes from it too.
    for (uint32_t i = 0; i < sizeof undo_; i += 4) {
        const uint32_t v = io::Read32(lcd, i);
        std::memcpy(undo_ + i, &v, 4);
    }
    const DisplayClockContext ctx = PresentClockContext();
    // The divisor is settled before the refresh check, so that the check sees the rate the
    // controller will really run at and not the typed one.
    if (t.divisor == -1) t.divisor = static_cast<int32_t>(PxaDivisorFor(ctx.lcdClock, t.pixelClock));
    // The frame clock is in hundredths of a Hz, so a minimum of 10 Hz is compared as 1000. The
    // product is taken in 64 bits because the minimum is typed freely and could overflow 32 bits.
    if (ComputeDisplayClocks(t, ctx).frame < uint64_t{TheLcdState().minimumRefresh} * 100) {
        dialog.MessageBox("Invalid Setting: Frame Clock would be lower than specified Minimum", "Error", kMbOk);
        return false;
    }
    const bool sizeChanged = t.width != now.width || t.height != now.height;
    if (sizeChanged) {
        // A new size is shown as a visible area of the desktop through a descriptor chain,
        // built whole before the controller is touched: it is never handed an incomplete one.
        std::string message;
        // Prepare takes real sizes while a PXA timing holds them less one, hence 639 + 1 for a
        // width of 640.
        if (!desktop_.Prepare(t.width + 1, t.height + 1, &message)) {
            dialog.MessageBox(message, "Error", kMbOk);
            return false;
        }
        desktop_.StopPanning();  // this Apply replaces the chains it pans
        // The old chain must no longer be fetched when the size registers and the descriptor
        // change. Without a new size the controller keeps running and its registers are changed in
        // place.
        DisableLcdController(lcd);
    }
    const PxaLcdRegisters next = PxaRegistersForTiming(t, present, ctx.lcdClock, sizeChanged);
    io::Write32(lcd, kLcdOffsetLccr0, next.lccr0);
    io::Write32(lcd, kLcdOffsetLccr1, next.lccr1);
    io::Write32(lcd, kLcdOffsetLccr2, next.lccr2);
    io::Write32(lcd, kLcdOffsetLccr3, next.lccr3);
    uint32_t lccr5 = 0;
    std::memcpy(&lccr5, undo_ + 0x14, 4);
    io::Write32(lcd, kLcdOffsetLccr4, present.lccr4);
    io::Write32(lcd, 0x14, lccr5);
    if (!sizeChanged) return true;
    // The descriptor is set before the enable bit below, since the controller starts fetching from
    // it as soon as it is enabled.
    io::Write32(lcd, kLcdOffsetFrameDescriptor, desktop_.Commit());
    // Panning is needed when the visible area is smaller than the virtual size in at least one
    // direction: 640 of 800 columns pans even if all lines fit.
    if (t.width + 1 < ItemUnsigned(dialog, kVirtWidth) || t.height + 1 < ItemUnsigned(dialog, kVirtHeight))
        desktop_.StartPanning(ItemUnsigned(dialog, kWidth), ItemUnsigned(dialog, kHeight));
    io::Write32(lcd, kLcdOffsetLccr0, next.lccr0 | 1u);
    return true;
}

// Checks the typed counts, asks about a reboot when the size, depth or data lines differ from the
// running controller, then writes the registers of the family. Other changes, such as porches or
// polarity, go to the hardware without a question.
void LcdSettingsDialogProc::Apply(IDialog& dialog) {
    if (const std::string refused = CountOutOfRange(dialog, tegra_); !refused.empty()) {
        dialog.MessageBox(refused, "Error", kMbOk);
        return;
    }
    DisplayTiming t = ReadDialogTiming(dialog, true);
    DisplayTiming now;
    if (!ReadController(now)) return;
    if (t.width != now.width || t.height != now.height || t.bpp != now.bpp || t.ldds != now.ldds) {
        const int answer = dialog.MessageBox(
            "You changed either X/Y Resolution or BitDepth, this requires a reboot, do you want to do this now?\r\n"
            "Choose 'no' if you want to try out the resulution in a virtual desktop mode",
            "Warning", kMbYesNoCancel);
        // Cancel leaves both the registry and the controller as they are. No skips the registry
        // and goes on to the running controller.
        if (answer == kIdAnswerCancel) return;
        // The reboot is requested only once the new timing is stored, as the driver would
        // otherwise start with the old one.
        if (answer == kIdAnswerYes && Store(dialog, t)) {
            uint32_t returned = 0;
            pal::board::TheBoard().KernelIoControl(pal::board::kIoctlHalReboot, nullptr, 0, nullptr, 0, &returned);
        }
    }
    if (tegra_) {
        // The Tegra controller keeps no undo copy: Undo stays disabled.
        if (t.divisor == -1) t.divisor = TegraDivisorFor(PresentClockContext().tegraSource, t.pixelClock);
        // The new values are built on the registers as they are now, so they are read again right
        // before the write.
        const TegraLcdRegisters next = TegraRegistersForTiming(t, ReadTegra());
        const uint32_t values[7] = {next.sync, next.backPorch, next.active, next.frontPorch,
                                    next.clock, next.polarity, next.output};
        for (size_t i = 0; i < 7; ++i) io::Write32(tegraBlock_, kTegraOffsets[i], values[i]);
        return;
    }
    if (ApplyPxa(dialog, t)) dialog.EnableItem(kUndo, true);
}

void LcdSettingsDialogProc::Undo(IDialog& dialog) {
    void* lcd = State().lcdRegisters;
    // Restores the six registers at 0x00 to 0x14 from the copy ApplyPxa took. The button is
    // enabled only after an ApplyPxa that succeeded, so the copy is filled by then.
    for (uint32_t i = 0; i < 24; i += 4) {
        uint32_t v = 0;
        std::memcpy(&v, undo_ + i, 4);
        io::Write32(lcd, i, v);
    }
    PxaLcdRegisters r;
    // The controls are filled from what the controller now reports, not from the copy. Undo is
    // then disabled, which makes it a single step.
    ReadPxaLcdRegisters(r);
    ShowDialogTiming(dialog, PxaTimingFromRegisters(r));
    dialog.EnableItem(kUndo, false);
}

void LcdSettingsDialogProc::ListPresets(IDialog& dialog) {
    dialog.ClearItems(kPreset);
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(PresetFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        // A name must have something before the ending: "vga.reg" is listed as "vga", while a file
        // named just ".reg" is skipped. The comparison is case sensitive.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".reg") == 0)
            dialog.AddItem(kPreset, name.substr(0, name.size() - 4));
    }
}

void LcdSettingsDialogProc::LoadPreset(IDialog& dialog) {
    const int selection = dialog.Selection(kPreset);
    if (selection < 0) return;
    const std::string name = dialog.Items(kPreset)[static_cast<size_t>(selection)];
    // The timing starts from the dialog's present values before the file is read into it. The
    // result only goes to the controls; the controller changes when the user presses Apply.
    DisplayTiming t = ReadDialogTiming(dialog, true);
    if (!ReadPresetFile(PresetFolder() + "/" + name + ".reg", t, PresentClockContext())) {
        dialog.MessageBox("Could not open the preset " + name, "Error", kMbOk);
        return;
    }
    ShowDialogTiming(dialog, t);
}

void LcdSettingsDialogProc::SavePreset(IDialog& dialog, const DisplayTiming& t) {
    const std::string folder = PresetFolder();
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);  // an existing folder is fine
    SaveFileRequest request;
    request.title = "Save Display Preset File";
    request.filters = {{"DisplayPresets", "*.reg"}, {"All Files", "*.*"}};
    request.filterIndex = 1;
    request.initialDirectory = folder;
    // The suggested name uses the sizes as shown, so a PXA timing of 799 by 479 gives
    // custom_model_800x480.
    request.initialName = "custom_model_" + std::to_string(t.width + offset_) + "x" + std::to_string(t.height + offset_);
    request.defaultExtension = "reg";
    request.flags = kPresetSaveFlags;
    const std::optional<std::string> path = dialog.SaveFileDialog(request);
    if (!path) return;

    const std::string text = PresetFileText(t, offset_, ComputeDisplayClocks(t, PresentClockContext()).pixel);
    // An earlier preset of that name stays as it was until the new one is complete.
    ReplaceFile preset(*path);
    if (preset.File() == nullptr) {
        dialog.MessageBox("Could not create the preset file " + *path, "Error", kMbOk);
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), preset.File()) == text.size();
    // A short write ends the test before Commit is called, so an incomplete text never replaces
    // the earlier file.
    if (!written || !preset.Commit()) {
        dialog.MessageBox("Could not write the preset file " + *path, "Error", kMbOk);
        return;
    }
    // The combo lists the folder again, so that a preset saved over another one or outside
    // the folder does not show twice or as a name that cannot be loaded.
    ListPresets(dialog);
    // The combo shows names without the ending, so the stem is what can match. A preset saved
    // outside the folder finds no entry and nothing is selected.
    const std::string name = std::filesystem::path(*path).stem().string();
    const std::vector<std::string> items = dialog.Items(kPreset);
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == name) dialog.SetSelection(kPreset, static_cast<int>(i));
}

bool LcdSettingsDialogProc::OnCommand(IDialog& dialog, int id, int notify) {
    if (initialising_) return false;
    // A typed clock is taken up when the box loses focus and not at each key, because
    // ShowDisplayInfo rewrites the text and would disturb the typing.
    if (id == kPixelClock && notify == kNotifyKillFocus) {
        ShowDisplayInfo(dialog, true);
        return false;
    }
    if (notify != kNotifyClicked && notify != kNotifySelChange && notify != kNotifyEditChange) return false;
    switch (id) {
    case kIdOk:
        Apply(dialog);
        return true;
    case kIdClose:
        dialog.EndDialog(0);
        return true;
    case kClockList:
        ShowDisplayInfo(dialog, false);
        return true;
    case kSave:
        // Save stays disabled until the work and its messages are done, so a second press cannot
        // start another one meanwhile. SavePreset is guarded the same way below.
        dialog.EnableItem(kSave, false);
        if (const std::string refused = CountOutOfRange(dialog, tegra_); !refused.empty())
            dialog.MessageBox(refused, "Error", kMbOk);
        else
            Store(dialog, ReadDialogTiming(dialog, true));
        dialog.EnableItem(kSave, true);
        return true;
    case kActive:
        dialog.EnableItem(kOep, dialog.Checked(kActive));
        dialog.EnableItem(kBias, !dialog.Checked(kActive));
        [[fallthrough]];
    case kBpp:
    case kMono:
    case kDual:
        // The lists are rebuilt first, as this can change the selected depth or data lines that
        // the info text is computed from.
        FillCombos(dialog, ReadDialogTiming(dialog, true));
        ShowDisplayInfo(dialog, true);
        return true;
    case kWidth: case kHsw: case kElw: case kBlw: case kHeight: case kVsw: case kEfw: case kBfw: case kLdds:
        ShowDisplayInfo(dialog, true);
        return true;
    case kUndo:
        Undo(dialog);
        return true;
    case kRotate: {
        // Only a rotation the graphics system took is the present one, which Save stores as the
        // Angle for the next boot. (Untested: the simulated board takes every rotation this
        // program asks for; a frame buffer without rotation refuses them.)
        const uint32_t next = NextRotation(rotation_);
        if (ChangeRotation(next)) rotation_ = next;
        return true;
    }
    case kPreset:
        LoadPreset(dialog);
        return true;
    case kSavePreset:
        dialog.EnableItem(kSavePreset, false);
        SavePreset(dialog, ReadDialogTiming(dialog, true));
        dialog.EnableItem(kSavePreset, true);
        return true;
    case kMinRefresh:
        // Takes effect at once for the whole program and outlasts the dialog: ApplyPxa checks
        // against it and RefitLcdDivisor chooses the divisor by it.
        TheLcdState().minimumRefresh = ItemUnsigned(dialog, kMinRefresh);
        return true;
    default:
        return false;
    }
}

// Each call gives a new procedure with its own undo copy and virtual desktop, so neither carries
// over to the next time the dialog is opened.
std::unique_ptr<DialogProc> MakeLcdSettingsProc() { return std::make_unique<LcdSettingsDialogProc>(); }

}  // namespace tweak
