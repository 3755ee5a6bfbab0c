// The PLC-shell command "listpcicards": the cards the system driver found, all or those of one
// VendorID, with a note on the cards of a known fieldbus maker. Each run hands the whole listing
// to the shell, which keeps it for the later pages of the request.
#include "SysPciPrivate.h"

#include "PlcShellBinding.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace syspci {
namespace {

// Bound at CH_INIT3, before the command can run; cleared at CH_EXIT3 after its last run.
PlcShellFunctions s_shell;

const char kHelp[] =
    "listpcicards [<VendorID>, e.g. 0x15CF for Hilscher cards]\r\n\tList all PCI cards or filtered by the specified "
    "VendorID.";

const char kRule[] = "--------------------------------------------------------------------------------------\n";
static_assert(sizeof(kRule) == 86 + 2);

// Cards of a known fieldbus maker and the note printed under them: VendorID, two DeviceIDs that
// match (the same one twice when only one does), SubVendorID and SubSystemID (kAnyId: any).
constexpr RTS_UI32 kAnyId = 0x10000;
struct KnownCardRow {
    RTS_UI32 vendor, device, device2, subVendor, subSystem;
    const char* note;
};
const KnownCardRow kKnownCards[] = {
    {0x10B5, 0x9050, 0x9050, 0x10B5, 0x1080, "\t* The card above is a Hilscher CIF50 PCI card *\n"},
    {0x10B5, 0x9030, 0x9030, 0x10B5, 0x2695, "\t* The card above is a Hilscher CIFX/CIF50 PCI card *\n"},
    {0x15CF, 0x0000, 0x0020, kAnyId, kAnyId, "\t* The card above is a Hilscher CIFX PCI card *\n"},
};

const char* NoteFor(const SysPciConfigHeader& entry) {
    auto matches = [](RTS_UI32 wanted, RTS_UI16 value) { return wanted == kAnyId || wanted == value; };
    for (const KnownCardRow& row : kKnownCards) {
        if (row.vendor == entry.VendorID && (row.device == entry.DeviceID || row.device2 == entry.DeviceID) &&
            matches(row.subVendor, entry.SubVendorID) && matches(row.subSystem, entry.SubSystemID)) {
            return row.note;
        }
    }
    return nullptr;
}

// Appends with a bounded format; false (and nothing appended) when the text does not fit.
class Listing {
public:
    Listing(char* buffer, RTS_UI32 size) : buffer_(buffer), size_(size) {
        if (size_ > 0) buffer_[0] = '\0';
    }
    __attribute__((format(printf, 2, 3))) bool Add(const char* format, ...) {
        if (full_) return false;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(buffer_ + length_, size_ - length_, format, args);
        va_end(args);
        if (n < 0 || static_cast<RTS_UI32>(n) >= size_ - length_) {
            buffer_[length_] = '\0';  // the line that did not fit is not kept
            full_ = true;
            return false;
        }
        length_ += static_cast<RTS_UI32>(n);
        return true;
    }
    RTS_UI32 length() const { return length_; }

private:
    char* buffer_;
    RTS_UI32 size_;
    RTS_UI32 length_ = 0;
    bool full_ = false;
};

RTS_UI16 VendorFilter(const char* pszArguments) {
    if (pszArguments == nullptr) return 0;
    // Hexadecimal, with or without "0x"; anything else lists every card.
    return static_cast<RTS_UI16>(strtoul(pszArguments, nullptr, 16));
}

}  // namespace

RTS_UI32 BuildListing(char* pszBuffer, RTS_UI32 ulSize, RTS_UI16 usVendorFilter) {
    Listing out(pszBuffer, ulSize);
    if (!out.Add("----<PCI Config>----------------------------------------------------------------------\n") ||
        !out.Add("Nr.\tBus\tDevice\tFunction\tVendorID\tDeviceID\tSubVendorID\tSubSystemID\n") || !out.Add(kRule)) {
        return out.length();
    }
    int cards = 0;
    for (RTS_UI16 bus = 0; bus <= SYSPCI_MAX_BUS; ++bus) {
        for (RTS_UI16 device = 0; device <= SYSPCI_MAX_DEVICE; ++device) {
            for (RTS_UI16 function = 0; function < 8; ++function) {
                SysPciConfigHeader entry{};
                entry.VendorID = SYSPCI_NO_CARD;
                if (SysPciGetConfigEntry(bus, device, function, &entry) != ERR_OK) break;
                if (entry.VendorID == SYSPCI_NO_CARD || entry.VendorID == 0) continue;
                if (usVendorFilter != 0 && usVendorFilter != entry.VendorID) continue;
                // The driver keeps one entry per device and answers it for every function number:
                // the card is listed once, at the function its entry names.
                if (function != SysPciSlotFunction(entry.Slot)) continue;
                if (!out.Add("[%d]\t%d\t%d\t%d\t\t0x%04x\t\t0x%04x\t\t0x%04x\t\t0x%04x\n", cards,
                             static_cast<int>(entry.Bus), static_cast<int>(SysPciSlotDevice(entry.Slot)),
                             static_cast<int>(SysPciSlotFunction(entry.Slot)), static_cast<unsigned>(entry.VendorID),
                             static_cast<unsigned>(entry.DeviceID), static_cast<unsigned>(entry.SubVendorID),
                             static_cast<unsigned>(entry.SubSystemID))) {
                    return out.length();
                }
                ++cards;
                const char* note = NoteFor(entry);
                if (note != nullptr && !out.Add("%s", note)) return out.length();
            }
        }
    }
    if (out.Add("%s", kRule) && out.Add(" %d PCI cards found\n", cards)) out.Add("%s", kRule);
    return out.length();
}

void RegisterShellCommands(PF_CM_GET_API2 pfGetApi2) {
    PlcShellBind(pfGetApi2, &s_shell);
    if (s_shell.reg != nullptr) s_shell.reg(SYSPCI_CMD_LISTPCICARDS, kHelp, &SysPciShellListPciCards, 0);
}

void UnregisterShellCommands() {
    if (s_shell.unreg != nullptr) s_shell.unreg(&SysPciShellListPciCards);
    s_shell = PlcShellFunctions{};
}

}  // namespace syspci

void SysPciShellListPciCards(EventParameter* pEventParam) {
    using namespace syspci;
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* param = static_cast<const PlcShellCommandParam*>(pEventParam->pParameter);
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, SYSPCI_CMD_LISTPCICARDS) != 0) return;
    if (s_shell.append == nullptr) return;
    char listing[SYSPCI_LISTING_SIZE];
    BuildListing(listing, sizeof(listing), VendorFilter(param->pszArguments));
    s_shell.append(listing, param->ulPage);
}
