// Stand-ins for the LCD settings and flash layout dialogs: they do not exist yet, so the main
// dialog's buttons for them only refresh the summary.
#include "ClockDialogs.h"
#include "MainDialog.h"
#include "PeripheralDialogs.h"

namespace tweak {

std::unique_ptr<DialogProc> MakeLcdSettingsProc() { return nullptr; }
std::unique_ptr<DialogProc> MakeFlashLayoutProc() { return nullptr; }

}  // namespace tweak
