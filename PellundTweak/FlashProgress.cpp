// The Progress dialog's workers: the erase of the selected regions and their backup into a
// ".bin" image.
#include "FlashLayoutDialog.h"

#include "CoprocLib.h"
#include "FlashLib.h"
#include "PalSync.h"

#include <cstdio>

namespace tweak {
namespace {

constexpr int kMaxSelected = 16;
constexpr uint32_t kEraseProgressStep = 0x10000;
constexpr unsigned kEraseQuestionStyle = 0x134;      // Yes/No, warning icon, second button default
constexpr unsigned kNonContiguousStyle = 0x114;      // Yes/No, stop icon, second button default
constexpr unsigned kWarningStyle = 0x30;             // OK, warning icon
constexpr unsigned kSaveFileFlags = 0x804;

const char* const kNandBackupWarning =
    "You cannot backup the FlashFileSystem Region on NAND based Pellunds. It will not be restored correctly because "
    "of special sectorinfo data and badblock cannot be backed up and restored. This region will be skipped.";

// The erase in progress, for the library's progress callback (a plain function).
struct EraseProgress {
    IDialog* dialog = nullptr;
    const std::atomic<bool>* abort = nullptr;
    uint32_t start = 0;
};
EraseProgress g_erase;

int EraseCallback(uint32_t done, uint32_t total) {
    IDialog& progress = *g_erase.dialog;
    // The library's first report of a range comes at 0 done.
    if (done == 0) progress.SetProgressRange(kProgressBar, 0, total < 2048 ? 1 : static_cast<int>(total >> 10));
    char text[64];
    if (done < total) std::snprintf(text, sizeof text, "Erasing Flash Sector at %.8x", g_erase.start + done);
    else std::snprintf(text, sizeof text, "done");
    progress.SetItemText(kProgressText, text);
    progress.SetProgressPos(kProgressBar, static_cast<int>(done >> 10));
    return g_erase.abort->load() ? 0 : 1;
}

// The backup's dialog side on the Progress dialog.
class ProgressBackupUi final : public BackupUi {
public:
    ProgressBackupUi(IDialog& progress, const std::atomic<bool>& abort) : progress_(progress), abort_(abort) {}
    bool ConfirmNonContiguous() override {
        return progress_.MessageBox(kNonContiguousQuestion, "WARNING", kNonContiguousStyle) == kIdAnswerYes;
    }
    void Status(const std::string& text) override { progress_.SetItemText(kProgressText, text); }
    void ProgressRange(uint32_t maximum) override { progress_.SetProgressRange(kProgressBar, 0, static_cast<int>(maximum)); }
    void ProgressPosition(uint32_t position) override { progress_.SetProgressPos(kProgressBar, static_cast<int>(position)); }
    void Error(const std::string& text) override { progress_.MessageBox(text, "ERROR", kMbOk); }
    bool Aborted() override { return abort_.load(); }

private:
    IDialog& progress_;
    const std::atomic<bool>& abort_;
};

}  // namespace

FlashProgressProc::FlashProgressProc(Job job, const FlashRegion (&regions)[kFlashRegions], std::vector<int> selected)
    : job_(job), selected_(std::move(selected)) {
    for (int i = 0; i < kFlashRegions; ++i) regions_[i] = regions[i];
    if (selected_.size() > kMaxSelected) selected_.resize(kMaxSelected);
}

bool FlashProgressProc::OnInit(IDialog& dialog) {
    abort_ = false;
    dialog.StartWorker([this](IDialog& progress) {
        if (job_ == Job::Erase) EraseWorker(progress);
        else BackupWorker(progress);
    });
    return false;
}

bool FlashProgressProc::OnCommand(IDialog&, int id, int) {
    if (id == kIdClose) abort_ = true;
    return false;
}

void FlashProgressProc::EraseWorker(IDialog& progress) {
    g_erase = EraseProgress{&progress, &abort_, 0};
    FlashSetProgress(EraseCallback, kEraseProgressStep);
    for (int line : selected_) {
        // An aborted erase asks about no further region.
        if (abort_) break;
        if (line < 0 || line >= kFlashRegions) continue;
        const FlashRegion& r = regions_[line];
        const std::string question = std::string("Are you sure you want to erase the ") + r.name + " Section?";
        if (progress.MessageBox(question, "WARNING", kEraseQuestionStyle) != kIdAnswerYes) continue;
        g_erase.start = r.start;
        bool erased = false;
        if (FlashLock(pal::kWaitForever)) {
            if (const FlashOps* ops = FlashOperations(); ops != nullptr && ops->eraseRange != nullptr) {
                erased = ops->eraseRange(r.start, r.length) != 0;
            }
            FlashUnlock();
        }
        // A range the flash does not hold, or a block that would not erase, leaves the region
        // as it was in part or whole: said, since the dialog ends as after an erase.
        if (!erased && !abort_) {
            progress.MessageBox(std::string("Error while erasing the ") + r.name + " Section", "ERROR", kMbOk);
        }
    }
    FlashSetProgress(nullptr, 0);
    g_erase = EraseProgress{};
    progress.EndDialog(1);
}

void FlashProgressProc::BackupWorker(IDialog& progress) {
    std::string name = "FlashBackup";
    uint32_t mask = 0;
    for (int line : selected_) {
        if (line >= 0 && line < kFlashRegions) mask |= 1u << line;
    }
    if ((mask & (1u << kRegionFileSystem)) != 0 && GetProcessorId() != kProcessorPxa270) {
        progress.MessageBox(kNandBackupWarning, "Warning", kWarningStyle);
        mask &= ~(1u << kRegionFileSystem);
    }
    if (mask != 0) {
        if (selected_.size() == 1) name = regions_[selected_.front()].name;
        SaveFileRequest request;
        request.title = "Save Region As";
        request.filters = {{"IMAGE files", "*.bin"}};
        request.filterIndex = 1;
        request.initialName = name;
        request.defaultExtension = "bin";
        request.flags = kSaveFileFlags;
        if (std::optional<std::string> path = progress.SaveFileDialog(request)) {
            ProgressBackupUi ui(progress, abort_);
            WriteBinImage(*path, regions_, mask, ui);
        }
    }
    progress.EndDialog(1);
}

}  // namespace tweak
