// Stand-ins for the parts of the program that the display settings and flash layout
// provide: their dialogs do not exist yet, so the main dialog's
// buttons for them only refresh the summary, the display summary keeps its template text and
// the LCD operations around clock changes and sleep do nothing.
#include "ClockDialogs.h"
#include "MainDialog.h"
#include "PeripheralDialogs.h"

namespace tweak {

std::unique_ptr<DialogProc> MakeLcdSettingsProc() { return nullptr; }
std::unique_ptr<DialogProc> MakeFlashLayoutProc() { return nullptr; }
std::string DisplaySummary() { return {}; }
void RefitLcdDivisor() {}
void LcdDisableForSleep() {}

}  // namespace tweak
