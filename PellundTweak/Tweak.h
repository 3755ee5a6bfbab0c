// The tweak utility's program-wide state and the services every dialog uses: processor id,
// compact flag, program directory, the display controller's register window, configuration
// block items through the image's I/O controls, and the opening of dialogs by template.
#pragma once

#include "Dialog.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace tweak {

class DialogHost;

inline constexpr uint32_t kConfigItemMac = 0;
inline constexpr uint32_t kConfigItemFrequency = 1;
inline constexpr uint32_t kConfigItemFlashLayout = 5;

inline constexpr uint32_t kLcdRegisters = 0x44000000;

enum class Family { Pxa270, Pxa3xx, Tegra };

struct TweakState {
    uint32_t processorId = 17;
    bool compact = false;
    std::string programDirectory;
    void* lcdRegisters = nullptr;
    // The LCD descriptor pool of the display presets; the program does not end while it is set.
    std::atomic<void*> descriptorPool{nullptr};
    // Program start sets the screen size: the board's system metrics, else the board
    // description's [Display] Width and Height (default 640 x 480).
    uint32_t screenWidth = 640;
    uint32_t screenHeight = 480;
};

TweakState& State();
Family FamilyOf(uint32_t processorId);
inline Family CurrentFamily() { return FamilyOf(State().processorId); }

// Small screens take the compact templates.
inline bool IsCompactScreen(uint32_t width, uint32_t height) { return width <= 320 || height <= 240; }

// Program start steps 1-5: processor id, compact flag, program directory, LCD window.
void StartProgram();
// The whole program: start, then the LCD dialog ("/display") or the main dialog on the host,
// then the wait for the descriptor pool. Returns 1.
int TweakMain(const std::string& commandLine, DialogHost& host);

// The configuration block. Read: the bytes delivered (0 on failure; the buffer then keeps
// what it held). Write: false when the image reports no bytes written.
uint32_t ReadConfigItem(uint32_t item, void* data, uint32_t length);
bool WriteConfigItem(uint32_t item, const void* data, uint32_t length);

// The module maker's three-byte MAC prefix from the board description.
void MakerPrefix(uint8_t prefix[3]);

// Runs a child dialog: the compact template when the compact flag is set and there is one.
int RunDialog(IDialog& parent, int full, int compact, DialogProc& proc);

}  // namespace tweak
