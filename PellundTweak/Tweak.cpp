/*
 * Takes the program from start to exit and gives the dialogs their common services. TweakMain has
 * StartProgram fill the one TweakState, runs one top-level dialog on the host and then waits until
 * the descriptor pool pointer is null. The compact flag and the processor id are read from that
 * state later, so StartProgram has to come before any dialog. Configuration items pass through two
 * I/O controls that share one request layout.
 */
#include "Tweak.h"

#include "Board.h"
#include "BoardDescription.h"
#include "CoprocLib.h"
#include "DialogHost.h"
#include "KernelCall.h"
#include "MainDialog.h"
#include "MapLib.h"
#include "PalProgram.h"
#include "PalTime.h"
#include "Resources.h"

#include <cstring>
#include <strings.h>

namespace tweak {

TweakState& State() {
    static TweakState state;
    return state;
}

// An id that matches none of the three constants falls to Pxa3xx; there is no result for an
// unknown processor.
Family FamilyOf(uint32_t processorId) {
    if (processorId == kProcessorPxa270) return Family::Pxa270;
    if (processorId == kProcessorTegra2 || processorId == kProcessorTegra3) return Family::Tegra;
    return Family::Pxa3xx;
}

void StartProgram() {
    TweakState& s = State();
    s.processorId = GetProcessorId();
    // The system metrics of the screen; a board without a display takes the description's size.
    pal::board::Board& board = pal::board::TheBoard();
    if (!board.ScreenSize(&s.screenWidth, &s.screenHeight)) {
        // Width and height fall back separately: a description with nothing but Width = 800 gives
        // 800 x 480.
        s.screenWidth = board.Description().GetNumber("Display", "Width").value_or(640);
        s.screenHeight = board.Description().GetNumber("Display", "Height").value_or(480);
    }
    s.compact = IsCompactScreen(s.screenWidth, s.screenHeight);
    // Kept whole however long: a path cut to a fixed buffer would name another folder.
    std::string directory = pal::ProgramDirectory();
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    s.programDirectory = directory;
    s.lcdRegisters = MapRegisterCached(kLcdRegisters, 0);
}

int TweakMain(const std::string& commandLine, DialogHost& host) {
    StartProgram();
    // The whole command line is compared, without regard to case: "/DISPLAY" matches, while
    // "/display" with a trailing blank opens the main dialog.
    if (strcasecmp(commandLine.c_str(), "/display") == 0) {
        // The LCD dialog belongs to the display settings; without its template nothing opens.
        if (std::unique_ptr<DialogProc> proc = MakeLcdSettingsProc()) host.Run(kIddLcdSettings, *proc);
    } else {
        MainDialogProc proc;
        host.Run(State().compact ? kIddTweakMainSmall : kIddTweakMain, proc);
    }
    // The display controller may still read descriptors from this process's memory.
    while (State().descriptorPool.load() != nullptr) pal::SleepMs(100);
    return 1;
}

uint32_t ReadConfigItem(uint32_t item, void* data, uint32_t length) {
    pal::board::ConfigBlockRequest request{item, reinterpret_cast<KWord>(data), length};
    uint32_t returned = 0;
    if (!pal::board::TheBoard().KernelIoControl(pal::board::kIoctlConfigBlockRead, &request, sizeof request, data, length,
                                                &returned)) {
        return 0;
    }
    return returned;
}

bool WriteConfigItem(uint32_t item, const void* data, uint32_t length) {
    pal::board::ConfigBlockRequest request{item, reinterpret_cast<KWord>(data), length};
    uint32_t returned = 0;
    // Here the data travels by the address inside the request alone; the output buffer is null,
    // and returned still carries the count.
    bool ok = pal::board::TheBoard().KernelIoControl(pal::board::kIoctlConfigBlockWrite, &request, sizeof request, nullptr, 0,
                                                     &returned);
    return ok && returned != 0;
}

void MakerPrefix(uint8_t prefix[3]) { pal::board::MacPrefixOf(pal::board::TheBoard().Description(), prefix); }

int RunDialog(IDialog& parent, int full, int compact, DialogProc& proc) {
    // A compact id of 0 stands for a dialog without a small template.
    const int resource = (State().compact && compact != 0 && FindTemplate(compact) != nullptr) ? compact : full;
    return parent.RunModal(resource, proc);
}

}  // namespace tweak
