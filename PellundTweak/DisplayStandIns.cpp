// Stand-in for the flash layout dialog: it does not exist yet, so the main dialog's button
// for it only refreshes the summary.
#include "ClockDialogs.h"
#include "MainDialog.h"
#include "PeripheralDialogs.h"

namespace tweak {

std::unique_ptr<DialogProc> MakeFlashLayoutProc() { return nullptr; }

}  // namespace tweak
