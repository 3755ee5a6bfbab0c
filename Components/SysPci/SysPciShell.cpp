// The PLC-shell command "listpcicards": the cards the system driver found, all or those of one
// VendorID, with a note on the cards of a known fieldbus maker. The listing is built once per
// request (page 0) into its buffer and handed to the shell page by page.
#include "SysPciPrivate.h"

#include "CMItf.h"
#include "CmpLogItf.h"
#include "SysMemItf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace syspci {
namespace {

constexpr const char* kOwner = "SysPci";

typedef RTS_RESULT (*PF_PLCSHELL_REGISTER)(const char* pszName, const char* pszHelp, PFEVENTCALLBACKFUNCTION pfHandler,
                                           RTS_UI32 ulKind);
typedef RTS_RESULT (*PF_PLCSHELL_UNREGISTER)(PFEVENTCALLBACKFUNCTION pfHandler);
typedef RTS_RESULT (*PF_PLCSHELL_SKIP)(RTS_UI32 ulPage);
typedef RTS_RESULT (*PF_PLCSHELL_APPEND)(const char* pszText, RTS_UI32 ulPage);
typedef RTS_RESULT (*PF_PLCSHELL_SETEOF)(RTS_UI32 ulEnd);
typedef RTS_UI32 (*PF_PLCSHELL_EOF)(RTS_UI32 ulPage);

struct Shell {
    PF_PLCSHELL_REGISTER reg = nullptr;
    PF_PLCSHELL_UNREGISTER unreg = nullptr;
    PF_PLCSHELL_SKIP skip = nullptr;
    PF_PLCSHELL_APPEND append = nullptr;
    PF_PLCSHELL_SETEOF setEof = nullptr;
    PF_PLCSHELL_EOF eof = nullptr;
};
Shell s_shell;

const char kHelp[] =
    "listpcicards [<VendorID>, e.g. 0x15CF for Hilscher cards]\r\n\tList all PCI cards or filtered by the specified "
    "VendorID.";

const char kRule[] = "--------------------------------------------------------------------------------------\n";
static_assert(sizeof(kRule) == 86 + 2);

// The one listing of the component; requests of two shell sessions share it.
std::mutex s_listingLock;
char* s_listing = nullptr;
RTS_UI32 s_listingLength = 0;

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

template <typename T>
void Bind(PF_CM_GET_API2 pfGetApi2, const char* pszName, T& slot) {
    RTS_VOID_FCTPTR function = nullptr;
    slot = pfGetApi2 != nullptr && pfGetApi2(pszName, &function, CM_IMPORT_OPTIONAL_FUNCTION, 0, 0) == ERR_OK
               ? reinterpret_cast<T>(function)
               : nullptr;
}

void FreeListing() {
    if (s_listing != nullptr) SysMemFreeData(kOwner, s_listing);
    s_listing = nullptr;
    s_listingLength = 0;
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
    Bind(pfGetApi2, "PlcShellRegister", s_shell.reg);
    Bind(pfGetApi2, "PlcShellUnregister", s_shell.unreg);
    Bind(pfGetApi2, "PlcShellSkip", s_shell.skip);
    Bind(pfGetApi2, "PlcShellAppend", s_shell.append);
    Bind(pfGetApi2, "PlcShellSetEof", s_shell.setEof);
    Bind(pfGetApi2, "PlcShellEof", s_shell.eof);
    if (s_shell.reg != nullptr) s_shell.reg(SYSPCI_CMD_LISTPCICARDS, kHelp, &SysPciShellListPciCards, 0);
}

void UnregisterShellCommands() {
    if (s_shell.unreg != nullptr) s_shell.unreg(&SysPciShellListPciCards);
    std::lock_guard<std::mutex> guard(s_listingLock);
    FreeListing();
}

}  // namespace syspci

void SysPciShellListPciCards(EventParameter* pEventParam) {
    using namespace syspci;
    if (pEventParam == nullptr || pEventParam->pParameter == nullptr) return;
    const auto* param = static_cast<const ShellCommandParam*>(pEventParam->pParameter);
    if (param->pszCommand == nullptr || strcmp(param->pszCommand, SYSPCI_CMD_LISTPCICARDS) != 0) return;
    if (s_shell.skip == nullptr || s_shell.append == nullptr || s_shell.setEof == nullptr || s_shell.eof == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_listingLock);
    // Page 0 builds the listing; a later page whose listing is gone builds it again.
    if (param->ulPage == 0 || s_listing == nullptr) {
        if (s_listing == nullptr) {
            RTS_RESULT result = ERR_FAILED;
            s_listing = static_cast<char*>(SysMemAllocData(kOwner, SYSPCI_LISTING_SIZE, &result));
            if (s_listing == nullptr) {
                LogAdd(STD_LOGGER, CMPID_SysPci, LOG_ERROR, ERR_NO_MEMORY, 1, "listpcicards: no memory for the listing");
                return;
            }
        }
        s_listingLength = BuildListing(s_listing, SYSPCI_LISTING_SIZE, VendorFilter(param->pszArguments));
    }
    const RTS_UI64 from = static_cast<RTS_UI64>(param->ulPage) * param->ulPageSize;
    const RTS_UI32 offset = from < s_listingLength ? static_cast<RTS_UI32>(from) : s_listingLength;
    s_shell.skip(param->ulPage);
    s_shell.append(s_listing + offset, param->ulPage);
    s_shell.setEof(s_listingLength);
    if (s_shell.eof(param->ulPage) == 0) FreeListing();
}
