// Lines typed at the tweak utility's console host (click, set, select, also, spin, show)
// against a dialog with every kind of control, then against one with a multiple-selection list, and the utility's number parsers on the same text: serial
// numbers, hexadecimal input and the maker prefix of a board description. Selections stay
// within the items, and numbers within their ranges.
#include "BoardDescription.h"
#include "DialogHost.h"
#include "FuzzSupport.h"
#include "MainDialog.h"
#include "PeripheralDialogs.h"
#include "Resources.h"
#include "SimConfigBlock.h"

#include <sstream>
#include <string>

namespace {

// Fills the lists as the clock dialog does and leaves every command to the host.
class ListsOnly final : public tweak::DialogProc {
public:
    bool OnInit(tweak::IDialog& dialog) override {
        for (int i = 0; i < 32; ++i) dialog.AddItem(1023, std::to_string(i));
        for (const char* t : {"104", "156", "208", "312"}) dialog.AddItem(1028, t);
        for (int i = 0; i < 5; ++i) dialog.AddItem(1055, std::to_string(i));
        return true;
    }
    bool OnCommand(tweak::IDialog& dialog, int id, int) override {
        if (id == tweak::kIdClose) dialog.EndDialog(0);
        if (id == 1029) dialog.ClearItems(1028);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::ostringstream out;
    tweak::ConsoleDialogHost host(in, out);
    ListsOnly proc;
    host.Run(tweak::kIddClocksPxa3xx, proc);
    host.Run(tweak::kIddFlashLayout, proc);

    if (std::optional<uint32_t> serial = tweak::ParseSerial(text); serial && *serial > tweak::kMaxSerial) {
        velmora::fuzz::Fail("a serial number beyond three bytes");
    }
    (void)tweak::ParseHex(text);
    const pal::board::BoardDescription description = pal::board::BoardDescription::Parse("[Board]\nMacPrefix=" + text, nullptr);
    uint8_t prefix[3];
    pal::board::MacPrefixOf(description, prefix);
    return 0;
}
