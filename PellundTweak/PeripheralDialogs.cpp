/*
 * Runs two dialogs: one switches peripheral clocks by check box, the other edits suspend settings
 * and puts the module to sleep. Clock boxes become clock numbers through a table with one column
 * for the PXA270 and one for the other processors. The sleep dialog loads two texts from the
 * registry and stores them on Update, while its sleep buttons check the PXA270's hexadecimal
 * fields, program the hardware and write the power mode last. Registers are reached through mapped
 * windows, the regulator over the power I2C bus.
 */
#include "PeripheralDialogs.h"

#include "Board.h"
#include "BoardIo.h"
#include "ClkLib.h"
#include "CoprocLib.h"
#include "MapLib.h"
#include "MemoryTiming.h"
#include "PalRegistry.h"
#include "PalTime.h"
#include "PowerI2c.h"
#include "SimBoard.h"
#include "Tweak.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace io = pal::board::io;

namespace tweak {
namespace {

// Clock 0 is a real table entry, so the mark for a hidden box has to be negative.
constexpr int kHidden = -1;
constexpr int kFirstClockBox = 1087;
constexpr int kLastClockBox = 1123;
constexpr int kRefresh = 1081;

// By box id from 1087: PXA270 clock, PXA3xx clock.
constexpr int kClockTable[][2] = {
    {0, 0},        {kHidden, 1},  {2, 2},        {3, 3},        {4, 4},        {7, 7},        {5, 5},
    {6, 6},        {8, 32},       {9, 33},       {10, 10},      {11, 11},      {12, 12},      {13, 34},
    {14, 14},      {15, 30},      {16, 16},      {17, 17},      {18, 18},      {19, 19},      {20, 20},
    {21, 27},      {22, 15},      {23, 23},      {24, 24},      {25, 29},      {kHidden, 26}, {kHidden, 21},
    {kHidden, 22}, {kHidden, 25}, {kHidden, 9},  {kHidden, 28}, {kHidden, 8},  {kHidden, 31}, {kHidden, 35},
    {1, 36},       {kHidden, 13},
};
// PeripheralClockOf indexes the table by id - 1087, so it needs 1123 - 1087 + 1 = 37 rows; any
// other number stops the build.
static_assert(sizeof kClockTable / sizeof kClockTable[0] == kLastClockBox - kFirstClockBox + 1);

// Sleep Config controls.
constexpr int kPcfr = 1088;
constexpr size_t kHexChars = 32;  // what the PCFR and PSLR edits are read up to
// The numbers overlap the clock boxes' 1087 to 1123; which control is meant depends on the dialog
// procedure that receives the command.
constexpr int kPslr = 1089;
constexpr int kPinStates = 1090;
constexpr int kEthPhysPower = 1091;
constexpr int kEthForceOn = 1092;
constexpr int kWakeupSources = 1093;
constexpr int kSleep = 1054;
constexpr int kDeepSleep = 1082;
constexpr int kUpdate = 1055;

// Both defaults are shown anew each time the dialog opens, because Update stores only the wake-up
// sources and the pin states.
constexpr uint32_t kDefaultPcfr = 0x00000087;
constexpr uint32_t kDefaultPslr = 0xCC400000;

constexpr uint32_t kPowerManager = 0x40F00000;
constexpr uint32_t kGpio = 0x40E00000;
constexpr uint32_t kEthernet = 0x08000000;

std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%.8x", value);
    return text;
}

// A register that cannot be mapped is skipped and the caller is not told.
void WritePhysical(uint32_t physical, uint32_t value) {
    if (void* reg = MapRegisterCached(physical, 0)) io::Write32(reg, 0, value);
}

// Registry text values are stored as UTF-16LE with a terminating zero.
std::vector<uint8_t> EncodeText(const std::string& text) {
    std::vector<RTS_UI8> data;
    // A text the encoder refuses is replaced by an empty one, so the caller still gets a value to
    // store.
    if (!pal::RegEncodeString(text, &data)) pal::RegEncodeString("", &data);
    return data;
}

// The device's registry lives with the board's state.
bool OpenDeviceRegistry(pal::Registry& registry) {
    const std::string& directory = pal::board::TheBoard().StateDirectory();
    // A board without a state directory counts as having no registry: reads then give their
    // fallback and storing is skipped.
    return !directory.empty() && registry.Open(directory) == ERR_OK;
}

// False when values were set but could not be made durable: the image would read the old ones.
bool StoreSuspendSettings(const IDialog& dialog) {
    pal::Registry registry;
    // Without a registry no value was set, so this does not count as a failed store.
    if (!OpenDeviceRegistry(registry)) return true;
    pal::RegKeyHandle key = nullptr;
    if (registry.CreateKey(pal::kRegRoot, kSuspendKey, &key) == ERR_OK) {
        for (const auto& [id, name] : {std::pair{kWakeupSources, "WakeupSources"}, std::pair{kPinStates, "PinStates"}}) {
            std::vector<uint8_t> data = EncodeText(dialog.ItemText(id));
            registry.SetValue(key, name, pal::kRegSz, data.data(), static_cast<RTS_UI32>(data.size()));
        }
        registry.CloseKey(key);
    }
    // The result of Close is what the Update button reports as a flush error.
    return registry.Close() == ERR_OK;
}

// A user notification 20 s from now: a dialog "Test" / "Time Event". The simulated image
// records it; elsewhere there is no notification service.
void SetTestNotification() {
    // The clock counts nanoseconds and the log line is in milliseconds: a reading of 5 s is logged
    // as 25000 ms.
    const uint64_t due = pal::ClockNs() + 20ull * 1000000000ull;
    if (pal::board::SimBoard* sim = pal::board::TheSimBoard()) {
        sim->Log().Kernel("CeSetUserNotification " + std::to_string(due / 1000000ull) + " ms Test/Time Event");
    }
}

// Changes one device register while holding the bus lock. The bits in clear are dropped before
// those in set are added, so a bit in both ends up set. Without readFirst the old content counts
// as zero and exactly set is written. When the bus cannot be opened or locked nothing is written,
// and the caller does not learn of it.
void I2cUpdate(uint8_t device, uint8_t reg, uint8_t clear, uint8_t set, bool readFirst) {
    PowerI2c& bus = ThePowerI2c();
    if (!bus.Open()) return;
    if (bus.Lock(1000)) {
        uint8_t value = 0;
        // A register that could not be read is left as it is: the bits to keep are unknown.
        if (!readFirst || bus.Read(device, reg, &value)) {
            // With clear 0x10 and set 0, a register holding 0x5B gets 0x4B.
            bus.Write(device, reg, static_cast<uint8_t>((value & ~clear) | set));
        }
        bus.Unlock();
    }
    bus.Close();
}

void EnterSleep(IDialog& dialog, bool deep) {
    // The power manager gets the typed values or the module stays awake: a text read up to a
    // stray character, or with more digits than 32 bits hold, would be other wake-up and
    // sleep-mode settings, on a module that might then not wake.
    uint32_t pcfr = 0, pslr = 0;
    // The two fields matter only on the PXA270; on other families they are neither read nor
    // checked.
    if (CurrentFamily() == Family::Pxa270 && (!ParseHexField(dialog.ItemText(kPcfr), kHexChars, pcfr) ||
                                              !ParseHexField(dialog.ItemText(kPslr), kHexChars, pslr))) {
        dialog.MessageBox("Invalid PCFR or PSLR value", "Error", kMbOk);
        return;
    }
    // Every refusal comes before this step, so a rejected value leaves the display untouched.
    LcdDisableForSleep();
    const uint32_t id = State().processorId;
    // Deep sleep is mode 7 on every family. Plain sleep is mode 6, except on the PXA270, where it
    // becomes 3 below.
    uint32_t mode = deep ? 7 : 6;
    if (CurrentFamily() == Family::Pxa270) {
        PreparePxa270Sleep(pcfr, pslr);
        if (!deep) {
            // Clears bit 4 of regulator register 3 and keeps the rest. The transfer has to be over
            // before the mode is written, since the module may stop running then.
            I2cUpdate(kRegulatorAddress, 3, 0x10, 0, true);
            mode = 3;
        }
    } else if (!deep) {
        WritePhysical(0x40F50010, 1);
        WritePhysical(0x40F40008, 1);
        WritePhysical(0x40F40030, 0x3F);
    } else if (id == kProcessorPxa320) {
        // In deep sleep, only the PXA320 among the processors outside the PXA270 family needs a
        // register write before the mode.
        WritePhysical(0x40F50010, 1);
    }
    WritePowerMode(mode);
    // Holds the dialog for a second, so that no further command is handled while the mode takes
    // effect.
    pal::SleepMs(1000);
}

// Runs two command sequences on the chip: the first fetches a 16-bit value as two bytes, the
// second sends it back with one more bit set. Each is started through register 0x0B, given time,
// and ended by writing 0 there. Without a mapping nothing is done.
void EthernetPhyPowerDown() {
    void* base = MapPhysicalRange(kEthernet, 32u << 20);
    if (base == nullptr) return;
    // Registers are reached indirectly: the index goes to offset 0, then the data passes through
    // offset 4. The two accesses must stay together, or the data lands in whichever register was
    // selected last.
    auto set = [base](uint8_t index, uint8_t value) {
        io::Write8(io::At(base, 0), index);
        io::Write8(io::At(base, 4), value);
    };
    auto get = [base](uint8_t index) {
        io::Write8(io::At(base, 0), index);
        return io::Read8(io::At(base, 4));
    };
    set(0x0C, 0x40);
    set(0x0B, 0x0C);
    pal::SleepMs(100);
    set(0x0B, 0);
    // Read only after the first command has been ended. Bit 3 of the high byte is then added, so
    // 0x31 goes back as 0x39, while the low byte returns unchanged.
    const uint8_t high = get(0x0E);
    const uint8_t low = get(0x0D);
    set(0x0C, 0x40);
    set(0x0D, low);
    set(0x0E, static_cast<uint8_t>(high | 0x08));
    set(0x0B, 0x0A);
    pal::SleepMs(500);
    set(0x0B, 0);
    // This 32 MB window was mapped for this one action, so it is given back here, unlike the
    // windows from MapRegisterCached.
    UnmapRegister(base);
}

}  // namespace

int PeripheralClockOf(int id, uint32_t processorId) {
    if (id < kFirstClockBox || id > kLastClockBox) return kHidden;
    // The second column serves every processor but the PXA270, so a box meant for the PXA310 alone
    // needs its own test.
    if (id == 1123 && processorId != kProcessorPxa310) return kHidden;
    // Box 1122 is row 35: clock 1 on the PXA270, clock 36 on the others.
    return kClockTable[id - kFirstClockBox][processorId == kProcessorPxa270 ? 0 : 1];
}

uint32_t ParseHex(std::string_view text, size_t maxChars) {
    // The limit counts the prefix too: with maxChars 4, "0x1234" is cut to "0x12" and gives 0x12.
    text = text.substr(0, maxChars);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
        else break;
        // Beyond eight digits the leading ones are shifted out: 123456789 gives 0x23456789.
        value = value * 16 + digit;
    }
    return value;
}

std::string ReadRegistryString(std::string_view subkey, std::string_view value, std::string_view fallback) {
    pal::Registry registry;
    if (!OpenDeviceRegistry(registry)) return std::string(fallback);
    // Starts as the fallback, so a step that fails below only has to leave it alone.
    std::string result(fallback);
    pal::RegKeyHandle key = nullptr;
    if (registry.OpenKey(pal::kRegRoot, subkey, &key) == ERR_OK) {
        pal::RegValue stored;
        if (registry.QueryValue(key, value, &stored) == ERR_OK &&
            (stored.type == pal::kRegSz || stored.type == pal::kRegExpandSz)) {
            // Two zero bytes behind the value: a text stored without its terminator ends here.
            stored.data.push_back(0);
            stored.data.push_back(0);
            result = pal::RegDecodeString(stored.data);
        }
        registry.CloseKey(key);
    }
    // Only reads were made, so the result of Close carries nothing the caller needs.
    registry.Close();
    return result;
}

// Programs the registers but does not start sleep; EnterSleep writes the power mode afterwards.
// Both windows are mapped before the first write, so a failed mapping leaves neither block half
// programmed.
void PreparePxa270Sleep(uint32_t pcfr, uint32_t pslr) {
    void* pm = MapRegisterCached(kPowerManager, 0);
    void* gpio = MapRegisterCached(kGpio, 0);
    if (pm == nullptr || gpio == nullptr) return;
    io::Write32(pm, 0x00, io::Read32(pm, 0x00) & ~0x5u);
    io::Write32(pm, 0x1C, pcfr);
    io::Write32(gpio, 0x20, 0x4000);
    io::Write32(gpio, 0x64, io::Read32(gpio, 0x64) & ~0x30000000u);
    // Four GPIO words are copied into consecutive power-manager words, 0x20 to 0x2C. The fourth
    // source lies at 0x100, not behind the third. The copies are taken after the two GPIO writes
    // above and so include their effect.
    io::Write32(pm, 0x20, io::Read32(gpio, 0x00));
    io::Write32(pm, 0x24, io::Read32(gpio, 0x04));
    io::Write32(pm, 0x28, io::Read32(gpio, 0x08));
    io::Write32(pm, 0x2C, io::Read32(gpio, 0x100));
    io::Write32(pm, 0x10, 1);
    io::Write32(pm, 0x14, 1);
    io::Write32(pm, 0x0C, 1);
    io::Write32(pm, 0x34, pslr);
}

// ---------------------------------------------------------------------------------------
// Peripheral Clock Enable

bool PeripheralClocksDialogProc::OnInit(IDialog& dialog) {
    // Refresh runs this method again, so the clock library is initialised each time and not just
    // when the dialog opens.
    InitClkLib();
    const uint32_t processor = State().processorId;
    for (int id = kFirstClockBox; id <= kLastClockBox; ++id) {
        const int clock = PeripheralClockOf(id, processor);
        if (clock == kHidden) {
            dialog.ShowItem(id, false);
        } else {
            dialog.SetChecked(id, IsClockEnabled(static_cast<uint32_t>(clock)) != 0);
        }
    }
    dialog.SetFocus(1089);
    return true;
}

bool PeripheralClocksDialogProc::OnCommand(IDialog& dialog, int id, int) {
    if (id == kIdClose) {
        dialog.EndDialog(0);
    } else if (id == kRefresh) {
        // Reads every clock again, so the boxes show the hardware's state instead of the last
        // clicks.
        OnInit(dialog);
    } else if (id >= kFirstClockBox && id <= kLastClockBox) {
        const int clock = PeripheralClockOf(id, State().processorId);
        // The clock is asked to follow the box, not to toggle, so a box and a clock that had
        // drifted apart are brought together.
        if (clock != kHidden) EnableClock(static_cast<uint32_t>(clock), dialog.Checked(id) ? 1 : 0);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Sleep Config

bool SleepConfigDialogProc::OnInit(IDialog& dialog) {
    dialog.SetItemText(kPcfr, Hex8(kDefaultPcfr));
    dialog.SetItemText(kPslr, Hex8(kDefaultPslr));
    dialog.SetItemText(kWakeupSources, ReadRegistryString(kSuspendKey, "WakeupSources", kDefaultWakeupSources));
    // Only the PXA270 has a default pin list; on other families the field starts empty when
    // nothing is stored.
    const char* pinDefault = CurrentFamily() == Family::Pxa270 ? kDefaultPinStatesPxa270 : "";
    dialog.SetItemText(kPinStates, ReadRegistryString(kSuspendKey, "PinStates", pinDefault));
    return true;
}

bool SleepConfigDialogProc::OnCommand(IDialog& dialog, int id, int) {
    switch (id) {
    case kIdClose:
        dialog.EndDialog(0);
        break;
    case kUpdate: {
        if (!StoreSuspendSettings(dialog)) dialog.MessageBox("Error Flushing Registry", "ERROR", kMbOk);
        uint32_t returned = 0;
        // Sent after the registry has been closed, so that a reader of the settings finds the new
        // ones. It is sent even when storing failed.
        pal::board::TheBoard().KernelIoControl(pal::board::kIoctlSuspendSettingsChanged, nullptr, 0, nullptr, 0, &returned);
        SetTestNotification();
        break;
    }
    case kSleep:
        EnterSleep(dialog, false);
        break;
    case kDeepSleep:
        EnterSleep(dialog, true);
        break;
    // This control and the next are check boxes in the template but act as commands: each runs its
    // action whatever state the box shows.
    case kEthPhysPower:
        EthernetPhyPowerDown();
        break;
    case kEthForceOn:
        // Without a read first no old bit is kept: register 5 gets exactly 0x42.
        I2cUpdate(kRegulatorAddress, 5, 0xFF, 0x42, false);
        break;
    default:
        break;
    }
    return true;
}

}  // namespace tweak
