// The "FlashLayout" dialog: the five regions of the module's flash with their used bytes,
// the moving of the Registry and FileSystem regions (stored in the configuration block and
// in the flash driver's registry values), and the erase and backup of selected regions,
// which run in a worker under the "Progress" dialog and can be aborted there.
#pragma once

#include "Dialog.h"
#include "FlashImage.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tweak {

inline constexpr int kFlashRegionList = 1055;
inline constexpr int kFlashStartEdit = 1056;
inline constexpr int kFlashLengthEdit = 1057;
inline constexpr int kFlashStartSpin = 1074;
inline constexpr int kFlashLengthSpin = 1075;
inline constexpr int kFlashStartSize = 1076;
inline constexpr int kFlashLengthSize = 1077;
inline constexpr int kFlashUsedSize = 1079;
inline constexpr int kFlashErase = 1059;
inline constexpr int kFlashBackup = 1078;
inline constexpr int kFlashBackupAll = 1080;
inline constexpr int kProgressBar = 1082;
inline constexpr int kProgressText = 1085;

// The flash driver's key (the first name, or the second when the first does not open).
inline constexpr const char* kFlashDriverKey = "Drivers\\BuiltIn\\StrataFMD";
inline constexpr const char* kFlashDriverKeyOld = "Drivers\\BlockDevice\\StrataFMD";

DialogTemplate FlashLayoutTemplate(bool compact);
DialogTemplate ProgressTemplate();

// The list line of a region: "Name (start - end)".
std::string RegionLine(const FlashRegion& region);

// Asks about the first other region that [start, start + length) overlaps (OK/Cancel):
// true to go on.
bool CheckRegionOverlap(IDialog& dialog, const FlashRegion (&regions)[kFlashRegions], int region, uint32_t start,
                        uint32_t length);

class FlashLayoutDialogProc final : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;

    const FlashRegion (&Regions() const)[kFlashRegions] { return regions_; }

private:
    void Update(IDialog& dialog);
    void Apply(IDialog& dialog);
    void FillList(IDialog& dialog);

    FlashRegion regions_[kFlashRegions]{};
    int current_ = 0;
    bool initialised_ = false;
};

// The Progress dialog of an erase or a backup: it starts the worker, and "Abort" (2) raises
// the flag the worker watches. The worker ends the dialog with 1.
class FlashProgressProc final : public DialogProc {
public:
    enum class Job { Erase, Backup };
    FlashProgressProc(Job job, const FlashRegion (&regions)[kFlashRegions], std::vector<int> selected);

    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;

private:
    void EraseWorker(IDialog& progress);
    void BackupWorker(IDialog& progress);

    Job job_;
    FlashRegion regions_[kFlashRegions];
    std::vector<int> selected_;  // the lines selected in the layout's list, ascending
    std::atomic<bool> abort_{false};
};

}  // namespace tweak
