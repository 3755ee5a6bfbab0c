// The LCD Settings dialog on PXA controllers: the controller's timing in the controls, its
// clocks and bandwidth, Apply and Undo on the running controller, Save to the display
// driver's registry settings, Rotate and the presets beside the program.
#pragma once

#include "Dialog.h"
#include "DisplayTiming.h"
#include "VirtualDesktop.h"

#include <cstdint>

namespace tweak {

DialogTemplate LcdSettingsTemplate(bool compact);

class LcdSettingsDialogProc : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;

    // The present rotation (0, 1, 2 or 4).
    uint32_t Rotation() const { return rotation_; }
    // The virtual desktop of a size tried out with "No" to the reboot question.
    const VirtualDesktop& Desktop() const { return desktop_; }

private:
    bool ReadController(DisplayTiming& t);
    TegraLcdRegisters ReadTegra() const;
    DisplayTiming ReadDialogTiming(IDialog& dialog, bool typed);
    void ShowDialogTiming(IDialog& dialog, DisplayTiming t);
    void ShowDisplayInfo(IDialog& dialog, bool typed);
    void FillCombos(IDialog& dialog, const DisplayTiming& t);
    void Apply(IDialog& dialog);
    bool ApplyPxa(IDialog& dialog, DisplayTiming& t);
    void Undo(IDialog& dialog);
    bool Store(IDialog& dialog, const DisplayTiming& t);
    void ListPresets(IDialog& dialog);
    void LoadPreset(IDialog& dialog);
    void SavePreset(IDialog& dialog, const DisplayTiming& t);

    bool initialising_ = true;
    bool tegra_ = false;
    uint32_t offset_ = 1;
    void* tegraBlock_ = nullptr;
    uint32_t rotation_ = 0;
    uint8_t undo_[624] = {};
    VirtualDesktop desktop_;  // its panning ends with the dialog
};

}  // namespace tweak
