#include "FlashLayoutDialog.h"

#include "Board.h"
#include "CmpByteOrder.h"
#include "FlashLib.h"
#include "MainDialog.h"
#include "MemoryTiming.h"
#include "PalRegistry.h"
#include "PalSync.h"
#include "Resources.h"
#include "Tweak.h"

#include <cstdio>
#include <memory>

namespace tweak {
namespace {

constexpr uint32_t kSpinHigh = 0x80000000;
constexpr uint32_t kSpinStep = 0x40000;
constexpr uint32_t kImageAlign = 0x40000;
constexpr uint32_t kImageTrailerMagic = 0x52435353;
constexpr uint32_t kScanGuard = 2048;  // the boot loader's last block holds no code of its own
constexpr unsigned kOverlapStyle = 0x131;  // OK/Cancel, warning icon, second button default

using byteorder::Le32;
using byteorder::PutLe32;

// The value of a hexadecimal edit; 0 for text that is none (its size text then reads 0 B).
uint32_t HexItem(const IDialog& dialog, int id) {
    uint32_t value = 0;
    ParseHex(dialog.ItemText(id), value);
    return value;
}

// The device's registry lives with the board's state; the flash driver's key under either name.
bool OpenFlashDriverKey(pal::Registry& registry, pal::RegKeyHandle* key) {
    const std::string& directory = pal::board::TheBoard().StateDirectory();
    if (directory.empty() || registry.Open(directory) != ERR_OK) return false;
    return registry.OpenKey(pal::kRegRoot, kFlashDriverKey, key) == ERR_OK ||
           registry.OpenKey(pal::kRegRoot, kFlashDriverKeyOld, key) == ERR_OK;
}

// The operating-system image and what follows it in flash: its start, used bytes and the
// region's length in whole 256 KB steps. False when the flash holds none.
bool FindImageRegion(FlashRegion& image) {
    uint32_t start = 0, size = 0;
    if (!FlashFindOsImage(1, &start, &size)) return false;
    uint8_t trailer[16] = {};
    uint32_t used = size;
    if (FlashLayoutRead(trailer, start + size, sizeof trailer) && Le32(trailer) == kImageTrailerMagic) {
        // Summed wide: a trailer that claims more than the flash holds behind the image is not
        // the image's, and a 32-bit sum would wrap to a few bytes.
        const uint64_t withTrailer = uint64_t{size} + Le32(trailer + 8) + sizeof trailer;
        if (uint64_t{start} + withTrailer <= FlashSize()) used = static_cast<uint32_t>(withTrailer);
    }
    image.start = start;
    image.used = used;
    image.length = static_cast<uint32_t>((uint64_t{used} + kImageAlign - 1) / kImageAlign * kImageAlign);
    return true;
}

void ReadRegistryRegion(FlashRegion& registryRegion) {
    uint8_t item[24] = {};
    if (ReadConfigItem(kConfigItemFlashLayout, item, sizeof item) != 0) {
        registryRegion.start = Le32(item + 4);
        registryRegion.length = Le32(item + 8) * 2;
    }
    registryRegion.used = registryRegion.length;
}

void ReadFileSystemRegion(FlashRegion& fileSystem) {
    pal::Registry registry;
    pal::RegKeyHandle key = nullptr;
    uint32_t length = 0;
    if (OpenFlashDriverKey(registry, &key)) {
        RTS_UI32 value = 0;
        if (registry.QueryDword(key, "MemBase", &value) == ERR_OK) fileSystem.start = value;
        if (registry.QueryDword(key, "MemLen", &value) == ERR_OK) length = value;
        registry.CloseKey(key);
    }
    if (length == 0) length = FlashSize() > fileSystem.start ? FlashSize() - fileSystem.start : 0;
    fileSystem.length = length;
    fileSystem.used = length;
}

bool StoreRegistryRegion(const FlashRegion (&regions)[kFlashRegions]) {
    uint8_t item[24] = {};
    PutLe32(item, regions[kRegionImage].start);
    PutLe32(item + 4, regions[kRegionRegistry].start);
    PutLe32(item + 8, regions[kRegionRegistry].length / 2);
    return WriteConfigItem(kConfigItemFlashLayout, item, sizeof item);
}

bool StoreFileSystemRegion(const FlashRegion& fileSystem) {
    pal::Registry registry;
    pal::RegKeyHandle key = nullptr;
    if (!OpenFlashDriverKey(registry, &key)) return false;
    bool ok = registry.SetDword(key, "MemBase", fileSystem.start) == ERR_OK;
    ok = registry.SetDword(key, "MemLen", fileSystem.length) == ERR_OK && ok;
    registry.CloseKey(key);
    return registry.Flush() == ERR_OK && ok;
}

}  // namespace

DialogTemplate FlashLayoutTemplate(bool compact) {
    using K = ControlKind;
    DialogTemplate t{compact ? kIddFlashLayoutSmall : kIddFlashLayout,
                     "FlashLayout",
                     compact ? 210 : 250,
                     compact ? 115 : 170,
                     "DejaVu Sans",
                     8,
                     0x80C800C0,
                     {}};
    t.controls = {
        {-1, K::Static, "Regions:"},
        {kFlashRegionList, K::List, "", true, true, 0, true},
        {-1, K::Static, compact ? "StartAddr" : "Start"},
        {kFlashStartEdit, K::Edit, ""},
        {kFlashStartSpin, K::UpDown, "", true, true, kFlashStartEdit},
        {kFlashStartSize, K::Static, ""},
        {-1, K::Static, "Length"},
        {kFlashLengthEdit, K::Edit, ""},
        {kFlashLengthSpin, K::UpDown, "", true, true, kFlashLengthEdit},
        {kFlashLengthSize, K::Static, ""},
        {-1, K::Static, "Used Bytes"},
        {kFlashUsedSize, K::Static, ""},
        {kFlashErase, K::Button, "Erase"},
        {kFlashBackup, K::Button, "Backup"},
        {kIdOk, K::Button, "Apply"},
    };
    if (!compact) t.controls.push_back({kFlashBackupAll, K::Button, "BackupAll", false});
    return t;
}

DialogTemplate ProgressTemplate() {
    using K = ControlKind;
    DialogTemplate t{kIddProgress, "Progress", 200, 60, "DejaVu Sans", 8, 0x80C800C0, {}};
    t.controls = {
        {kProgressText, K::Static, ""},
        {kProgressBar, K::Progress, ""},
        {kIdClose, K::Button, "Abort"},
    };
    return t;
}

std::string RegionLine(const FlashRegion& region) {
    char text[96];
    std::snprintf(text, sizeof text, "%s (%.8x - %.8x)", region.name, region.start, region.start + region.length - 1);
    return text;
}

bool CheckRegionOverlap(IDialog& dialog, const FlashRegion (&regions)[kFlashRegions], int region, uint32_t start,
                        uint32_t length) {
    const uint64_t end = uint64_t{start} + length;
    for (int i = 0; i < kFlashRegions; ++i) {
        if (i == region) continue;
        const uint64_t otherEnd = uint64_t{regions[i].start} + regions[i].length;
        if (start < otherEnd && regions[i].start < end) {
            const std::string text = std::string("With this settings the ") + regions[region].name +
                                     " will overlap the " + regions[i].name + ".\nAre you sure you want to continue?";
            return dialog.MessageBox(text, "WARNING", kOverlapStyle) != kIdAnswerCancel;
        }
    }
    return true;
}

bool FlashLayoutDialogProc::OnInit(IDialog& dialog) {
    initialised_ = false;
    FlashInit();
    DefaultFlashRegions(regions_);
    {
        // The scans read the flash as every other user does, under "OnModuleFlash": a read
        // between another program's commands would break its erase or program sequence.
        const bool locked = FlashLock(pal::kWaitForever) != 0;
        SetFlashLayoutEcc(false);
        FlashRegion& boot = regions_[kRegionBootloader];
        boot.used = ScanUsedBytes(boot.start, boot.length - kScanGuard);
        FlashRegion& config = regions_[kRegionConfigBlock];
        config.used = ScanUsedBytes(config.start, config.length);
        FindImageRegion(regions_[kRegionImage]);
        if (locked) FlashUnlock();
    }
    ReadRegistryRegion(regions_[kRegionRegistry]);
    ReadFileSystemRegion(regions_[kRegionFileSystem]);

    FillList(dialog);
    current_ = 0;
    dialog.SetSelection(kFlashRegionList, 0);
    for (int spin : {kFlashStartSpin, kFlashLengthSpin}) {
        dialog.SetUpDownRange(spin, 0, kSpinHigh);
        dialog.SetUpDownBase(spin, 16);
        dialog.SetUpDownAccel(spin, kSpinStep);
    }
    Update(dialog);
    initialised_ = true;
    return true;
}

void FlashLayoutDialogProc::FillList(IDialog& dialog) {
    const std::vector<int> selected = dialog.SelectedItems(kFlashRegionList);
    const int caret = dialog.Selection(kFlashRegionList);
    dialog.ClearItems(kFlashRegionList);
    for (const FlashRegion& r : regions_) dialog.AddItem(kFlashRegionList, RegionLine(r));
    for (int line : selected) dialog.SetItemSelected(kFlashRegionList, line, true);
    if (caret >= 0) dialog.SetSelection(kFlashRegionList, caret);
}

void FlashLayoutDialogProc::Update(IDialog& dialog) {
    const int caret = dialog.Selection(kFlashRegionList);
    if (caret >= 0 && caret < kFlashRegions) current_ = caret;
    const FlashRegion& r = regions_[current_];
    dialog.EnableItem(kFlashStartEdit, (r.flags & 1) == 0);
    dialog.EnableItem(kFlashLengthEdit, (r.flags & 2) == 0);
    dialog.EnableItem(kIdOk, (r.flags & 3) != 3);
    dialog.SetUpDownPos(kFlashStartSpin, r.start);
    dialog.SetUpDownPos(kFlashLengthSpin, r.length);
    // The buddies' new texts, as their change notifications would show them.
    dialog.SetItemText(kFlashStartSize, FlashSizeText(HexItem(dialog, kFlashStartEdit)));
    dialog.SetItemText(kFlashLengthSize, FlashSizeText(HexItem(dialog, kFlashLengthEdit)));
    dialog.SetItemText(kFlashUsedSize, FlashSizeText(r.used));
    const bool any = !dialog.SelectedItems(kFlashRegionList).empty();
    dialog.EnableItem(kFlashErase, any);
    dialog.EnableItem(kFlashBackup, any);
}

void FlashLayoutDialogProc::Apply(IDialog& dialog) {
    dialog.SetWaitCursor(true);
    dialog.EnableItem(kIdOk, false);
    // Only a range the flash holds is taken: a value cut to 32 bits, or one that wraps past 4 GB,
    // would name another range of the flash, and one past its end would be stored for the
    // image's drivers to use at the next boot. The configuration block keeps the Registry
    // region's length halved, so an odd one would be stored as another length.
    uint32_t start = 0, length = 0;
    const uint64_t flashEnd = FlashSize() != 0 ? FlashSize() : 0x100000000ull;
    const bool valid = ParseHex(dialog.ItemText(kFlashStartEdit), start) &&
                       ParseHex(dialog.ItemText(kFlashLengthEdit), length) && uint64_t{start} + length <= flashEnd &&
                       (current_ != kRegionRegistry || length % 2 == 0);
    if (!valid) dialog.MessageBox("Invalid Start or Length", "ERROR", kMbOk);
    if (valid && CheckRegionOverlap(dialog, regions_, current_, start, length)) {
        FlashRegion& r = regions_[current_];
        const FlashRegion before = r;
        r.start = start;
        r.length = length;
        const char* refused = nullptr;
        if (current_ == kRegionRegistry && !StoreRegistryRegion(regions_)) refused = "Error Writing ConfigBlock Data";
        if (current_ == kRegionFileSystem && !StoreFileSystemRegion(r)) refused = "Error Flushing Registry";
        if (refused != nullptr) {
            // The device keeps the region it had: an erase or backup must not take the new one.
            r = before;
            dialog.MessageBox(refused, "ERROR", kMbOk);
            Update(dialog);
        }
        FillList(dialog);
        dialog.SetSelection(kFlashRegionList, current_);
        dialog.SetItemSelected(kFlashRegionList, current_, true);
        const bool any = !dialog.SelectedItems(kFlashRegionList).empty();
        dialog.EnableItem(kFlashErase, any);
        dialog.EnableItem(kFlashBackup, any);
    }
    dialog.EnableItem(kIdOk, true);
    dialog.SetWaitCursor(false);
}

bool FlashLayoutDialogProc::OnCommand(IDialog& dialog, int id, int notify) {
    if (!initialised_) return false;
    if (notify != kNotifyClicked && notify != kNotifySelChange && notify != kNotifyEditChange) return false;
    switch (id) {
    case kIdOk:
        Apply(dialog);
        break;
    case kIdClose:
        dialog.EndDialog(0);
        initialised_ = false;
        break;
    case kFlashRegionList:
        Update(dialog);
        break;
    case kFlashStartEdit:
    case kFlashLengthEdit:
        dialog.SetItemText(kFlashStartSize, FlashSizeText(HexItem(dialog, kFlashStartEdit)));
        dialog.SetItemText(kFlashLengthSize, FlashSizeText(HexItem(dialog, kFlashLengthEdit)));
        break;
    case kFlashErase:
    case kFlashBackup: {
        // The dialog waits for the Progress dialog, so the selection stays as it is now.
        FlashProgressProc progress(id == kFlashErase ? FlashProgressProc::Job::Erase : FlashProgressProc::Job::Backup,
                                   regions_, dialog.SelectedItems(kFlashRegionList));
        dialog.RunModal(kIddProgress, progress);
        break;
    }
    default:
        break;
    }
    return false;
}

std::unique_ptr<DialogProc> MakeFlashLayoutProc() { return std::make_unique<FlashLayoutDialogProc>(); }

}  // namespace tweak
