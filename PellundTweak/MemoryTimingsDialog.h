// The Memory Timings dialog (SDRAM words, static chip selects, PCMCIA timing) and its Address
// Config child over the processor's memory controller. Edits stay in the dialog's copies
// until "Apply" writes every register at once.
#pragma once

#include "Dialog.h"

#include <cstdint>

namespace tweak {

DialogTemplate MemoryTimingsTemplate();
DialogTemplate AddressConfigTemplate();

class MemoryTimingsDialogProc : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;

    // The Address Config child: the target's register copy and what the combos show.
    class AddressConfigProc : public DialogProc {
    public:
        AddressConfigProc(void* block, bool pcmcia, uint32_t chipSelect, uint32_t memoryType)
            : block_(block), pcmcia_(pcmcia), chipSelect_(chipSelect), memoryType_(memoryType) {}
        bool OnInit(IDialog& dialog) override;
        bool OnCommand(IDialog& dialog, int id, int notify) override;

    private:
        bool Show(IDialog& dialog);
        void* block_;
        bool pcmcia_;
        uint32_t chipSelect_;
        uint32_t memoryType_;
        uint32_t offset_ = 0;
        uint32_t value_ = 0;
        bool initialising_ = true;
    };

private:
    void ShowChipSelect(IDialog& dialog);
    void ReadChipSelect(IDialog& dialog);
    void ShowPcmcia(IDialog& dialog);
    void ReadPcmcia(IDialog& dialog);
    void Apply(IDialog& dialog);
    uint32_t MemoryClock() const;

    bool pxa270_ = true;
    void* sdram_ = nullptr;
    void* static_ = nullptr;
    uint32_t firstCs_ = 0;
    uint32_t lastCs_ = 0;
    uint32_t currentCs_ = 0;
    uint16_t cs_[6] = {};
    uint32_t pcmcia_[3] = {};
    bool initialising_ = true;
};

}  // namespace tweak
