/*
 * Controls GPIO direction, level, pin function, pad settings and edge detection on PXA and Tegra
 * processors, by GPIO number or by connector pin. One global state holds the register mappings,
 * the processor variant and the board's tables; it is filled on first use, or by the Ex calls with
 * mappings the caller owns. Public functions get it through Valid or ValidTegra, which refuse bad
 * numbers, then branch on the variant to find register and bit. The pin functions first translate
 * a connector pin with GetGPIOFromPin and then call their GPIO counterparts.
 */
#include "GpioLib.h"

#include "Board.h"
#include "BoardDescription.h"
#include "BoardIo.h"
#include "BspInternal.h"
#include "BspTesting.h"
#include "CoprocLib.h"
#include "GpioTables.h"
#include "KernelCall.h"
#include "MapLib.h"

#include <cstring>
#include <mutex>

namespace io = pal::board::io;
using namespace bsp::gpio;

namespace {

// Base addresses handed to MapRegister; the two Tegra generations differ only in where the pin
// multiplexer lies.
constexpr uint32_t kGpioBlock = 0x40E00000;
constexpr uint32_t kTegra2PinMux = 0x70000000;
constexpr uint32_t kTegra3PinMux = 0x70003000;
constexpr uint32_t kTegraGpioController = 0x6000D000;
// Used only with a caller's PXA mapping: the pad registers are taken to start this far above the
// block pointer.
constexpr uint32_t kExternalPadOffset = 0x4B0;

// PXA GPIO registers.
constexpr uint32_t kGplr = 0x00, kGpdr = 0x0C, kGpsr = 0x18, kGpcr = 0x24, kGrer = 0x30, kGfer = 0x3C, kGedr = 0x48;
// Function registers with two bits per GPIO, so each covers 16 GPIOs rather than 32.
constexpr uint32_t kGafr = 0x54;
// PXA3xx set and clear registers: writing a 1 changes that GPIO alone, so no read is needed first.
constexpr uint32_t kGsdr = 0x400, kGcdr = 0x420, kGsrer = 0x440, kGcrer = 0x460, kGsfer = 0x480, kGcfer = 0x4A0;
// Tegra GPIO port registers.
constexpr uint32_t kCnf = 0x00, kOe = 0x10, kOut = 0x20, kIn = 0x30, kIntLvl = 0x60;
// Tegra 3 pin register bits.
constexpr uint32_t kTegra3InputEnable = 0x20;
constexpr uint32_t kTegra3OpenDrain = 0x40;

// GPIO numbers run from 0 to count - 1. The variant selects the code path and also the row in the
// connector tables.
struct ProcessorGpio {
    uint32_t id;
    uint32_t count;
    int variant;
};
constexpr ProcessorGpio kProcessors[] = {
    {kProcessorPxa270, 121, kVariantPxa270}, {kProcessorPxa320, 146, kVariantPxa320},
    {kProcessorPxa300, 135, kVariantPxa300}, {kProcessorPxa310, 139, kVariantPxa310},
    {kProcessorTegra2, 222, kVariantTegra2}, {kProcessorTegra3, 244, kVariantTegra3},
};

// Returns null for an id without a row, among them kProcessorPxa3xx, although ProcessorFamilyOf
// puts that id in the PXA family.
const ProcessorGpio* FindProcessor(uint32_t id) {
    for (const ProcessorGpio& p : kProcessors) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

struct GpioState {
    bool initialised = false;
    bool external = false;  // the caller's mappings: never unmapped here
    uint32_t processorId = 0;
    // Stays -1 until a supported processor has been found; GetGPIOFromPin checks for that before
    // using it as a table row.
    int variant = -1;
    uint8_t* gpio = nullptr;        // PXA GPIO block
    uint8_t* pads = nullptr;        // PXA3xx pad registers
    uint8_t* pinMux = nullptr;      // Tegra pin multiplexer
    uint8_t* tegraGpio = nullptr;   // Tegra GPIO controller
    uint32_t count = 0;
    // log2 of the byte distance between Tegra banks of 32 GPIOs.
    uint32_t bankShift = 0;
    // Distance from a Tegra port register to its masked-write copy.
    uint32_t maskedOffset = 0;
    // Pad register index by GPIO number, in 32-bit words from `pads`; kNoEntry marks a GPIO
    // without a pad register.
    std::array<uint16_t, kPxa320Gpios> padIndex{};
    // Read only on Tegra 3, where 1 selects the 320-pin connector table.
    uint32_t moduleType = 0;
    Tables tables;
};

// Held while the state is set up or torn down, not during register access. The mutex is not
// recursive, so code running under it must not call Gpio() or a public function that does.
std::mutex g_lock;
GpioState g_gpio;

bool IsPxa27x(const GpioState& s) { return s.variant == kVariantPxa270; }
// Relies on the three PXA3xx variants being numbered consecutively from kVariantPxa320 to
// kVariantPxa310; a new variant must not be placed between them unless it behaves like them.
bool IsPxa3xx(const GpioState& s) { return s.variant >= kVariantPxa320 && s.variant <= kVariantPxa310; }
bool IsTegra(const GpioState& s) { return s.variant == kVariantTegra2 || s.variant == kVariantTegra3; }
bool IsTegra2(const GpioState& s) { return s.variant == kVariantTegra2; }
bool IsTegra3(const GpioState& s) { return s.variant == kVariantTegra3; }

void ReportUnsupported(uint32_t id) {
    bsp::DebugOut("ERROR: GPIOLib: This processor is not supported (procID: %x)\n\r", id);
}

// Problems in the board description are printed but do not stop initialisation; the tables built
// are used as they are.
Tables LoadTables() {
    std::vector<std::string> problems;
    Tables tables = BuildTables(pal::board::TheBoard().Description(), &problems);
    for (const std::string& p : problems) bsp::DebugOut("GPIOLib: board description %s\n\r", p.c_str());
    return tables;
}

// Forgets all mappings, but releases them only when the library made them itself. Clearing
// `initialised` makes the next call through Gpio() set everything up again; variant, count and
// tables keep their old values until then.
void Unmap(GpioState& s) {
    if (!s.external) {
        UnmapRegister(s.gpio);
        UnmapRegister(s.pads);
        UnmapRegister(s.pinMux);
        UnmapRegister(s.tegraGpio);
    }
    s.gpio = s.pads = s.pinMux = s.tegraGpio = nullptr;
    s.initialised = s.external = false;
}

// Count, bank layout and module type of the processor (the Ex calls keep the pointers given).
void SetProcessor(GpioState& s, const ProcessorGpio& p) {
    s.processorId = p.id;
    s.variant = p.variant;
    s.count = p.count;
    // Tegra 2 banks lie 1 << 7 = 0x80 bytes apart with masked copies at +0x800; Tegra 3 banks lie
    // 0x100 apart with masked copies at +0x80. PXA code uses neither value.
    if (p.variant == kVariantTegra2) {
        s.bankShift = 7;
        s.maskedOffset = 0x800;
    } else if (p.variant == kVariantTegra3) {
        s.bankShift = 8;
        s.maskedOffset = 0x80;
        s.moduleType = GetModuleType();
    }
}

// The caller must hold g_lock. Returns 1 at once when already initialised, which also keeps a
// caller's external mappings in place.
int32_t InitLocked(GpioState& s) {
    if (s.initialised) return 1;
    s.processorId = GetProcessorId();
    const ProcessorGpio* p = FindProcessor(s.processorId);
    if (p == nullptr) {
        // `initialised` stays false, so each later use tries again and prints this message again.
        ReportUnsupported(s.processorId);
        s.count = 0;
        s.variant = -1;
        return 0;
    }
    s.tables = LoadTables();
    // Clears indexes left by an earlier set-up, such as the one-to-one layout of InitGPIOLibEx.
    s.padIndex.fill(kNoEntry);
    bool mapped = false;
    if (p->variant == kVariantTegra2 || p->variant == kVariantTegra3) {
        s.pinMux = static_cast<uint8_t*>(MapRegister(p->variant == kVariantTegra2 ? kTegra2PinMux : kTegra3PinMux));
        s.tegraGpio = static_cast<uint8_t*>(MapRegister(kTegraGpioController));
        // Both blocks are needed: pin functions go through the multiplexer, levels and directions
        // through the controller.
        mapped = s.pinMux != nullptr && s.tegraGpio != nullptr;
    } else {
        s.gpio = static_cast<uint8_t*>(MapRegister(kGpioBlock));
        mapped = s.gpio != nullptr;
        if (p->variant == kVariantPxa320) {
            s.pads = static_cast<uint8_t*>(MapRegister(kPxa320PadBase));
            // This table already holds register indexes, unlike the PXA300 one below, which holds
            // byte offsets.
            s.padIndex = s.tables.pxa320PadIndex;
            mapped = mapped && s.pads != nullptr;
        } else if (p->variant == kVariantPxa300 || p->variant == kVariantPxa310) {
            s.pads = static_cast<uint8_t*>(MapRegister(kPxa300PadBase));
            for (size_t n = 0; n < kPxa300PadOffsets; ++n) {
                const uint16_t offset = s.tables.pxa300PadOffset[n];
                if (offset == kNoEntry) continue;
                // The offset counts from the start of the 4 KB page, so the pad base's own place
                // in that page is subtracted first. An entry 0x10 beyond it gives index 4, and for
                // GPIO 30-98 on a PXA310 index 7.
                uint16_t index = static_cast<uint16_t>((offset - (kPxa300PadBase & 0xFFF)) / 4);
                // The PXA310's pads of GPIO 30-98 lie three registers on.
                if (p->variant == kVariantPxa310 && n >= 30 && n <= 98) index += 3;
                s.padIndex[n] = index;
            }
            mapped = mapped && s.pads != nullptr;
        }
    }
    if (!mapped) {
        // One mapping may have succeeded while the other failed; releasing them here keeps a
        // failed attempt from leaving a mapping behind.
        Unmap(s);
        s.count = 0;
        return 0;
    }
    // Count and variant are set only once the mappings exist, and `initialised` last.
    SetProcessor(s, *p);
    s.initialised = true;
    return 1;
}

// The library's state, initialised on first use.
GpioState& Gpio() {
    // The lock makes simultaneous first calls initialise only once. A failed attempt still returns
    // the state, so callers must check `initialised`, as Valid does.
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_gpio.initialised) InitLocked(g_gpio);
    return g_gpio;
}

// The state when the GPIO number is valid, else null.
GpioState* Valid(uint32_t gpio) {
    GpioState& s = Gpio();
    return s.initialised && gpio < s.count ? &s : nullptr;
}

// PXA: the GPIO whose level, direction and edge bits a number uses.
uint32_t Line(const GpioState& s, uint32_t gpio) { return IsPxa3xx(s) && gpio >= 128 ? gpio - 128 : gpio; }

// PXA: a bank register of a GPIO (banks 0-2 at +4 x bank, bank 3 at +0x100).
volatile void* BankRegister(const GpioState& s, uint32_t reg, uint32_t line) {
    const uint32_t bank = line / 32;
    return io::At(s.gpio, bank < 3 ? reg + 4 * bank : reg + 0x100);
}
// PXA3xx: a set/clear register, +4 x bank for all four banks.
volatile void* SetClearRegister(const GpioState& s, uint32_t reg, uint32_t line) {
    return io::At(s.gpio, reg + 4 * (line / 32));
}
uint32_t BitOf(uint32_t line) { return 1u << (line % 32); }

// PXA3xx: the pad register of a GPIO number, null when it has none.
volatile void* PadRegister(const GpioState& s, uint32_t gpio) {
    if (s.pads == nullptr || gpio >= s.padIndex.size() || s.padIndex[gpio] == kNoEntry) return nullptr;
    return io::At(s.pads, 4u * s.padIndex[gpio]);
}

// Tegra: a port register and its masked-write copy.
uint32_t PortOffset(const GpioState& s, uint32_t reg, uint32_t gpio) {
    // A bank holds four 8-bit ports, one word each. GPIO 45 is in bank 1, port 1, so its output
    // register (0x20) is at 0x80 + 4 + 0x20 = 0xA4 on Tegra 2 and 0x124 on Tegra 3.
    return ((gpio / 32) << s.bankShift) + ((gpio / 8) % 4) * 4 + reg;
}
void TegraMaskedWrite(const GpioState& s, uint32_t reg, uint32_t gpio, uint32_t bit) {
    const uint32_t b = gpio % 8;
    // Bits 15:8 select which pins change and bits 7:0 carry their levels, so the port's other
    // seven pins are untouched without a read. For GPIO 45 (b = 5), 1 writes 0x2020 and 0 writes
    // 0x2000.
    io::Write32(s.tegraGpio, PortOffset(s, reg, gpio) + s.maskedOffset, (1u << (b + 8)) | ((bit & 1) << b));
}
uint32_t TegraBit(const GpioState& s, uint32_t reg, uint32_t gpio) {
    return (io::Read32(s.tegraGpio, PortOffset(s, reg, gpio)) >> (gpio % 8)) & 1;
}

// Tegra: where a pin field lies. Tegra 2 from the pin groups; every other processor from the
// Tegra 3 pin registers with the field at `tegra3Shift`.
struct PinField {
    volatile void* reg = nullptr;  // null: the pin has no such register
    uint32_t shift = 0;
};
enum class FieldKind { Mux, Pull, Tristate };

// An empty result means the pin has no such field; ReadField and WriteField accept it, so callers
// need not check.
PinField FieldOf(const GpioState& s, uint32_t gpio, FieldKind kind) {
    PinField f;
    if (s.pinMux == nullptr) return f;
    if (IsTegra2(s)) {
        // Tegra 2 sets these fields per pin group, so a write for one GPIO affects the other pins
        // of its group too. Numbers beyond the pin table use group 0.
        const Tegra2Group& g = s.tables.tegra2Groups[gpio < kTegra2Gpios ? s.tables.tegra2PinGroup[gpio] : 0];
        const RegisterField& r = kind == FieldKind::Mux ? g.mux : kind == FieldKind::Pull ? g.pull : g.tristate;
        if (r.index == kNoRegister || r.shift == kNoRegister) return f;
        // Each field kind has its own run of 32-bit registers in the multiplexer, starting at
        // these offsets.
        const uint32_t base = kind == FieldKind::Mux ? 0x80 : kind == FieldKind::Pull ? 0xA0 : 0x14;
        f.reg = io::At(s.pinMux, base + 4u * r.index);
        f.shift = r.shift;
        return f;
    }
    if (gpio >= kTegra3Gpios || s.tables.tegra3PinRegister[gpio] == kNoEntry) return f;
    f.reg = io::At(s.pinMux, 4u * s.tables.tegra3PinRegister[gpio]);
    // A Tegra 3 pin has one register with all three fields: function in bits 1:0, pull in bits
    // 3:2, tristate in bit 4.
    f.shift = kind == FieldKind::Mux ? 0 : kind == FieldKind::Pull ? 2 : 4;
    return f;
}

// The Tegra 3 pin register of a GPIO, null when it has none.
volatile void* Tegra3PinRegister(const GpioState& s, uint32_t gpio) {
    if (s.pinMux == nullptr || gpio >= kTegra3Gpios || s.tables.tegra3PinRegister[gpio] == kNoEntry) return nullptr;
    return io::At(s.pinMux, 4u * s.tables.tegra3PinRegister[gpio]);
}

// A pin without the register reads as 0, the same as a field holding 0.
uint32_t ReadField(const PinField& f, uint32_t mask) { return f.reg == nullptr ? 0 : (io::Read32(f.reg) >> f.shift) & mask; }
void WriteField(const PinField& f, uint32_t mask, uint32_t value) {
    if (f.reg == nullptr) return;
    const uint32_t v = io::Read32(f.reg);
    // The value is masked so it cannot spill into neighbouring fields. With shift 2 and mask 3,
    // value 2 clears 0xC and sets 0x8.
    io::Write32(f.reg, (v & ~(mask << f.shift)) | ((value & mask) << f.shift));
}

// The state for a Tegra pin function on a valid number, else null.
GpioState* ValidTegra(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    // The multiplexer pointer is null on PXA, so this check also keeps PXA processors out of the
    // Tegra pin functions.
    return s != nullptr && s->pinMux != nullptr ? s : nullptr;
}

// Whether `function` is the GPIO function of a PXA3xx GPIO.
bool IsPxa3xxGpioFunction(const GpioState& s, uint32_t gpio, int32_t function) {
    // GPIOs from 128 up share the lines from 0 up, as in Line(), and are judged by the folded
    // number.
    const uint32_t g = gpio >= 128 ? gpio - 128 : gpio;
    // On the PXA320, GPIO 56 and 59-62 have no GPIO function at all. The rules here must match
    // GetDefaultGPIOFn, or SetGPIOAltFn would select a GPIO function without setting its
    // direction.
    if (s.variant == kVariantPxa320) return function == 0 && g != 56 && !(g >= 59 && g <= 62);
    if (g == 46) return function == 1;
    if (g == 49 || g == 51 || g == 52) return function == 3;
    if (g == 50) return function == 2;
    return function == 0;
}

// The entry of a main-connector pin for the pin functions; false when it does not translate.
bool PinGpio(uint32_t pin, uint32_t* gpio) {
    uint16_t entry = 0;
    // Succeeds for a pin that translates; whether the number is a valid GPIO is checked by the
    // GPIO function it is passed to.
    if (GetGPIOFromPin(pin, 0, &entry) == 0) return false;
    *gpio = entry & 0xFF;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Initialisation

int32_t InitGPIOLib() {
    // Calling this is optional, since Gpio() does the same on first use; it lets a caller learn
    // early whether set-up succeeds.
    std::lock_guard<std::mutex> guard(g_lock);
    return InitLocked(g_gpio);
}

// Uses a PXA GPIO block the caller has mapped. The mapping must stay valid while the library uses
// it, because only the pointer is kept and it is never unmapped here.
int32_t InitGPIOLibEx(void* gpioBlock) {
    std::lock_guard<std::mutex> guard(g_lock);
    GpioState& s = g_gpio;
    // The library's own mappings go before the arguments are checked. If the call is then refused,
    // the next use maps them again.
    if (s.initialised && !s.external) Unmap(s);
    s.processorId = GetProcessorId();
    if (gpioBlock == nullptr) return 0;
    const ProcessorGpio* p = FindProcessor(s.processorId);
    // Relies on both Tegra variants being numbered above the PXA ones.
    if (p == nullptr || p->variant >= kVariantTegra2) {
        ReportUnsupported(s.processorId);
        return 0;
    }
    s.tables = LoadTables();
    s.gpio = static_cast<uint8_t*>(gpioBlock);
    s.pads = s.gpio + kExternalPadOffset;
    // Pads are indexed one to one here, without the board tables: GPIO 10's pad is at block +
    // 0x4B0 + 0x28 = block + 0x4D8.
    for (size_t n = 0; n < s.padIndex.size(); ++n) s.padIndex[n] = static_cast<uint16_t>(n);
    s.pinMux = s.tegraGpio = nullptr;
    SetProcessor(s, *p);
    s.initialised = s.external = true;
    return 1;
}

// The Tegra counterpart of InitGPIOLibEx; both pointers stay the caller's property.
int32_t InitGPIOLibTegraEx(void* gpioController, void* pinMultiplexer) {
    std::lock_guard<std::mutex> guard(g_lock);
    GpioState& s = g_gpio;
    if (gpioController == nullptr || pinMultiplexer == nullptr) return 0;
    const uint32_t id = GetProcessorId();
    const ProcessorGpio* p = FindProcessor(id);
    if (p == nullptr || p->variant < kVariantTegra2) {
        bsp::DebugOut("ERROR: InitGPIOLibTegraEx() Is only supported on Tegra!\n\r");
        return 0;
    }
    // Everything has been checked by now, so a refused call leaves the current state as it was.
    if (s.initialised && !s.external) Unmap(s);
    s.tables = LoadTables();
    // Clears PXA pointers that an earlier set-up may have left.
    s.gpio = s.pads = nullptr;
    s.tegraGpio = static_cast<uint8_t*>(gpioController);
    s.pinMux = static_cast<uint8_t*>(pinMultiplexer);
    SetProcessor(s, *p);
    s.initialised = s.external = true;
    return 1;
}

void DeInitGPIOLib() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Not final: the next call that needs the state initialises the library again with its own
    // mappings.
    if (g_gpio.initialised) Unmap(g_gpio);
}

// ---------------------------------------------------------------------------------------
// Direction and level

int32_t GetGPIODir(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    // A set output-enable bit means output, matching the PXA direction bit read below.
    if (IsTegra(*s)) return static_cast<int32_t>(TegraBit(*s, kOe, gpio));
    const uint32_t line = Line(*s, gpio);
    return (io::Read32(BankRegister(*s, kGpdr, line)) & BitOf(line)) != 0 ? 1 : 0;
}

int32_t SetGPIODir(uint32_t gpio, uint32_t output) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    const bool out = output != 0;
    if (IsTegra(*s)) {
        TegraMaskedWrite(*s, kOe, gpio, out ? 1 : 0);
        if (out && IsTegra3(*s)) {
            // An output drives both levels: no open drain.
            if (volatile void* reg = Tegra3PinRegister(*s, gpio)) io::Write32(reg, io::Read32(reg) & ~kTegra3OpenDrain);
        }
        return 1;
    }
    const uint32_t line = Line(*s, gpio);
    if (IsPxa3xx(*s)) {
        // The set or clear register changes the direction in one write; the PXA270 branch has to
        // read, alter and write back the whole bank.
        io::Write32(SetClearRegister(*s, out ? kGsdr : kGcdr, line), BitOf(line));
    } else {
        volatile void* reg = BankRegister(*s, kGpdr, line);
        const uint32_t v = io::Read32(reg);
        io::Write32(reg, out ? v | BitOf(line) : v & ~BitOf(line));
    }
    return 1;
}

int32_t GetGPIOLevel(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    // Reads the input register, not the output register that SetGPIOLevel writes.
    if (IsTegra(*s)) return static_cast<int32_t>(TegraBit(*s, kIn, gpio));
    const uint32_t line = Line(*s, gpio);
    return (io::Read32(BankRegister(*s, kGplr, line)) & BitOf(line)) != 0 ? 1 : 0;
}

int32_t SetGPIOLevel(uint32_t gpio, uint32_t level) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    if (IsTegra(*s)) {
        // Only bit 0 of the level counts on both families, so a level of 2 drives the pin low.
        TegraMaskedWrite(*s, kOut, gpio, level & 1);
        return 1;
    }
    const uint32_t line = Line(*s, gpio);
    // Zero bits have no effect in the set and clear registers, so the other lines of the bank keep
    // their level.
    io::Write32(BankRegister(*s, (level & 1) != 0 ? kGpsr : kGpcr, line), BitOf(line));
    return 1;
}

// ---------------------------------------------------------------------------------------
// Functions and pads

int32_t GetGPIOAltFn(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    if (IsTegra(*s)) {
        // -1 stands for GPIO mode. Passed back to SetGPIOAltFn it selects the default function,
        // 255 on Tegra, which is GPIO mode again.
        if (TegraBit(*s, kCnf, gpio) != 0) return -1;
        return GetTegraPinMux(gpio);
    }
    if (IsPxa3xx(*s)) {
        volatile void* pad = PadRegister(*s, gpio);
        return pad != nullptr ? static_cast<int32_t>(io::Read32(pad) & 7) : 0;
    }
    // GPIO 37 is in register 37 / 16 = 2, at 0x54 + 8 = 0x5C, in bits 11:10.
    const uint32_t v = io::Read32(io::At(s->gpio, kGafr + 4 * (gpio / 16)));
    return static_cast<int32_t>((v >> (2 * (gpio % 16))) & 3);
}

int32_t SetGPIOAltFn(uint32_t gpio, int32_t function, uint32_t output) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    // -1 asks for the GPIO function of this pin. It is still -1 afterwards for PXA320 GPIOs that
    // have none, and the call then fails without touching a register.
    if (function == -1) function = GetDefaultGPIOFn(gpio);
    if (function == -1) {
        bsp::DebugOut("WARNING: GPIOLib gpio %d does not have an GPIOFunction on AltFn%d", static_cast<int>(gpio),
                      function);
        return 0;
    }
    if (IsPxa3xx(*s)) {
        if (volatile void* pad = PadRegister(*s, gpio)) {
            // Only the three function bits change; the rest of the pad configuration is kept.
            io::Write32(pad, (io::Read32(pad) & ~7u) | (static_cast<uint32_t>(function) & 7));
        }
        // For any other function `output` is ignored and the direction stays as it was.
        if (IsPxa3xxGpioFunction(*s, gpio, function)) SetGPIODir(gpio, output);
        return 1;
    }
    if (IsPxa27x(*s)) {
        volatile void* reg = io::At(s->gpio, kGafr + 4 * (gpio / 16));
        const uint32_t shift = 2 * (gpio % 16);
        io::Write32(reg, (io::Read32(reg) & ~(3u << shift)) | ((static_cast<uint32_t>(function) & 3) << shift));
        // Unlike on the PXA3xx, the direction is set for alternate functions as well.
        SetGPIODir(gpio, output);
        return 1;
    }
    // Tegra: 255 is the GPIO mode of the controller, 0-3 a function of the pin multiplexer.
    if (function == 255) {
        TegraMaskedWrite(*s, kCnf, gpio, 1);
        SetGPIODir(gpio, output);
    } else {
        // The multiplexer is set before the pin leaves GPIO mode. A function outside 0-3 is
        // refused here, with the pin still in its previous mode.
        if (SetTegraPinMux(gpio, static_cast<uint32_t>(function)) == 0) return 0;
        TegraMaskedWrite(*s, kCnf, gpio, 0);
    }
    // Both modes need the pad driver enabled; on Tegra 2 this releases the pin's whole group.
    SetTegraTristate(gpio, 0);
    if (IsTegra3(*s)) {
        if (volatile void* reg = Tegra3PinRegister(*s, gpio)) io::Write32(reg, io::Read32(reg) | kTegra3InputEnable);
    }
    return 1;
}

uint32_t GetGPIOPadConfig(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr || !IsPxa3xx(*s)) return 0;
    volatile void* pad = PadRegister(*s, gpio);
    return pad != nullptr ? io::Read32(pad) : 0;
}

int32_t SetGPIOPadConfig(uint32_t gpio, uint32_t value) {
    GpioState* s = Valid(gpio);
    if (s == nullptr || !IsPxa3xx(*s)) return 0;
    // Replaces the whole register, function bits included. A GPIO without a pad register is
    // skipped, yet the call returns 1.
    if (volatile void* pad = PadRegister(*s, gpio)) io::Write32(pad, value);
    return 1;
}

int32_t GetDefaultGPIOFn(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return -1;
    // 255 is the value SetGPIOAltFn takes as the controller's GPIO mode.
    if (IsTegra(*s)) return 255;
    // -1 means no GPIO function, and is also the answer for an invalid number.
    if (s->variant == kVariantPxa320) return gpio == 56 || (gpio >= 59 && gpio <= 62) ? -1 : 0;
    if (s->variant == kVariantPxa300 || s->variant == kVariantPxa310) {
        if (gpio == 46) return 1;
        if (gpio == 49 || gpio == 51 || gpio == 52) return 3;
        if (gpio == 50) return 2;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Edges

int32_t GetGPIOEdgeDetect(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return -1;
    if (IsTegra2(*s)) {
        // One register serves a port's eight pins: bits 7:0 polarity, 15:8 edge instead of level,
        // 23:16 both edges. For pin 5, bits 13 and 5 set with bit 21 clear give 1 (rising edge);
        // with bit 13 clear too the result is 4 + 1 = 5 (high level).
        const uint32_t v = io::Read32(s->tegraGpio, PortOffset(*s, kIntLvl, gpio));
        const uint32_t b = gpio % 8;
        const int32_t level = ((v >> (8 + b)) & 1) == 0 ? 4 : 0;
        if (((v >> (16 + b)) & 1) != 0) return level + 3;
        return level + (((v >> b) & 1) != 0 ? 1 : 2);
    }
    if (IsTegra(*s)) {
        bsp::DebugOut("ERROR: GPIOLib: GetGPIOEdgeDetect This processor is not supported (procID: %x)\n\r",
                      s->processorId);
        return -1;
    }
    const uint32_t line = Line(*s, gpio);
    const uint32_t bit = BitOf(line);
    // Rising adds 1 and falling adds 2, so 3 means both edges and 0 means detection is off.
    int32_t flags = (io::Read32(BankRegister(*s, kGrer, line)) & bit) != 0 ? 1 : 0;
    if ((io::Read32(BankRegister(*s, kGfer, line)) & bit) != 0) flags += 2;
    return flags;
}

// Flags: 1 rising, 2 falling, 4 level instead of edge. The level flag has an effect only on Tegra
// 2.
int32_t SetGPIOEdgeDetect(uint32_t gpio, uint32_t flags) {
    GpioState* s = Valid(gpio);
    if (s == nullptr) return 0;
    if (IsTegra2(*s)) {
        const uint32_t offset = PortOffset(*s, kIntLvl, gpio);
        const uint32_t b = gpio % 8;
        const uint32_t edge = 1u << (8 + b), both = 1u << (16 + b), polarity = 1u << b;
        uint32_t v = io::Read32(s->tegraGpio, offset);
        v = (flags & 4) != 0 ? v & ~edge : v | edge;
        if ((flags & 3) == 3) {
            v |= both;
        } else if ((flags & 1) != 0) {
            v = (v & ~both) | polarity;
        } else {
            // Reached with falling alone or with neither edge flag, so flags 0 selects the falling
            // edge on Tegra 2, while on PXA it turns both detectors off.
            v &= ~(both | polarity);
        }
        io::Write32(s->tegraGpio, offset, v);
        return 1;
    }
    if (IsTegra(*s)) {
        ReportUnsupported(s->processorId);
        return 0;
    }
    const uint32_t line = Line(*s, gpio);
    const uint32_t bit = BitOf(line);
    if (IsPxa3xx(*s)) {
        // Each edge always gets one write, to its set or its clear register, so an edge missing
        // from the flags is switched off.
        io::Write32(SetClearRegister(*s, (flags & 1) != 0 ? kGsrer : kGcrer, line), bit);
        io::Write32(SetClearRegister(*s, (flags & 2) != 0 ? kGsfer : kGcfer, line), bit);
        return 1;
    }
    volatile void* rising = BankRegister(*s, kGrer, line);
    volatile void* falling = BankRegister(*s, kGfer, line);
    const uint32_t r = io::Read32(rising);
    io::Write32(rising, (flags & 1) != 0 ? r | bit : r & ~bit);
    const uint32_t f = io::Read32(falling);
    io::Write32(falling, (flags & 2) != 0 ? f | bit : f & ~bit);
    return 1;
}

int32_t GetGPIOEdgeStatus(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr || IsTegra(*s)) return 0;
    const uint32_t line = Line(*s, gpio);
    return (io::Read32(BankRegister(*s, kGedr, line)) & BitOf(line)) != 0 ? 1 : 0;
}

int32_t ClearGPIOEdgeStatus(uint32_t gpio) {
    GpioState* s = Valid(gpio);
    if (s == nullptr || IsTegra(*s)) return 0;
    const uint32_t line = Line(*s, gpio);
    // Writing a 1 clears the latched edge; the zeros leave other lines' pending edges alone.
    io::Write32(BankRegister(*s, kGedr, line), BitOf(line));
    return 1;
}

// ---------------------------------------------------------------------------------------
// Tegra pin functions

int32_t GetTegraPinMux(uint32_t gpio) {
    GpioState* s = ValidTegra(gpio);
    // 0 can mean function 0, an invalid number or a pin without the field.
    return s != nullptr ? static_cast<int32_t>(ReadField(FieldOf(*s, gpio, FieldKind::Mux), 3)) : 0;
}

int32_t SetTegraPinMux(uint32_t gpio, uint32_t value) {
    GpioState* s = ValidTegra(gpio);
    // The field holds two bits: a 4 would set the bit above it.
    if (s == nullptr || value > 3) return 0;
    WriteField(FieldOf(*s, gpio, FieldKind::Mux), 3, value);
    return 1;
}

int32_t GetTegraPull(uint32_t gpio) {
    GpioState* s = ValidTegra(gpio);
    // Unlike the function and tristate getters, this one returns -1 for an invalid number.
    return s != nullptr ? static_cast<int32_t>(ReadField(FieldOf(*s, gpio, FieldKind::Pull), 3)) : -1;
}

int32_t SetTegraPull(uint32_t gpio, uint32_t value) {
    GpioState* s = ValidTegra(gpio);
    if (s == nullptr) return 0;
    // WriteField keeps the low two bits, so a value of 5 is written as 1 rather than refused.
    WriteField(FieldOf(*s, gpio, FieldKind::Pull), 3, value);
    return 1;
}

int32_t GetTegraTristate(uint32_t gpio) {
    GpioState* s = ValidTegra(gpio);
    return s != nullptr ? static_cast<int32_t>(ReadField(FieldOf(*s, gpio, FieldKind::Tristate), 1)) : 0;
}

int32_t SetTegraTristate(uint32_t gpio, uint32_t on) {
    GpioState* s = ValidTegra(gpio);
    if (s == nullptr) return 0;
    const PinField f = FieldOf(*s, gpio, FieldKind::Tristate);
    // The register is written only when the bit has to change.
    if (ReadField(f, 1) != (on & 1)) WriteField(f, 1, on & 1);
    return 1;
}

int32_t GetTegraPinGroupName(uint32_t gpio, char* buffer) {
    GpioState* s = ValidTegra(gpio);
    if (s == nullptr || buffer == nullptr) return 0;
    // The name comes from the Tegra 2 group table whichever Tegra is running.
    const Tegra2Group& g = s->tables.tegra2Groups[gpio < kTegra2Gpios ? s->tables.tegra2PinGroup[gpio] : 0];
    // The buffer must hold the full size of the name field, since all of it is copied; the last
    // byte is then overwritten with the terminator.
    std::memcpy(buffer, g.name, sizeof g.name);
    buffer[sizeof g.name - 1] = '\0';
    return 1;
}

uint32_t ReadTegraPinReg(uint32_t gpio) {
    GpioState* s = ValidTegra(gpio);
    volatile void* reg = s != nullptr ? Tegra3PinRegister(*s, gpio) : nullptr;
    return reg != nullptr ? io::Read32(reg) : 0;
}

int32_t WriteTegraPinReg(uint32_t gpio, uint32_t value) {
    GpioState* s = ValidTegra(gpio);
    if (s == nullptr) return 0;
    if (volatile void* reg = Tegra3PinRegister(*s, gpio)) io::Write32(reg, value);
    return 1;
}

int32_t SetTegraOpenDrain(uint32_t gpio, uint32_t on) {
    GpioState* s = ValidTegra(gpio);
    if (s == nullptr) return 0;
    if (volatile void* reg = Tegra3PinRegister(*s, gpio)) {
        const uint32_t v = io::Read32(reg);
        // Only exactly 1 turns open drain on; any other value turns it off.
        io::Write32(reg, on == 1 ? v | kTegra3OpenDrain : v & ~kTegra3OpenDrain);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Connector pins

int32_t GetGPIOFromPin(uint32_t pin, uint32_t onX2, uint16_t* entry) {
    GpioState& s = Gpio();
    // Pins count from 1. Those beyond the main connector's count exist only on module type 1.
    if (pin == 0 || entry == nullptr || pin > kModulePins320 || (pin > kMainPins && s.moduleType != 1)) return 0;
    if (onX2 != 0 && IsTegra(s)) {
        bsp::DebugOut("ERROR: GPIOLib: GetGPIOFromPin, Tegra has no GPIOs on X2\n\r");
        return 0;
    }
    if (!s.initialised || s.variant < 0) {
        bsp::DebugOut("ERROR: GPIOLib: GetGPIOFromPin, this processor is not supported (procID: %x)\n\r",
                      s.processorId);
        return 0;
    }
    if (onX2 != 0) {
        // The table has one row of kX2Pins entries per variant, so pin 5 is entry 4 of its row.
        if (pin > kX2Pins) return 0;
        *entry = s.tables.x2Connector[static_cast<size_t>(s.variant) * kX2Pins + pin - 1];
        return 1;
    }
    // The 320-pin module takes all its pins from its own table, including the low numbers.
    if (IsTegra3(s) && s.moduleType == 1) {
        *entry = s.tables.connector320[Connector320Index(pin)];
        return 1;
    }
    *entry = s.tables.mainConnector[MainConnectorIndex(s.variant, pin)];
    return 1;
}

int32_t GetPinDir(uint32_t pin) {
    uint32_t gpio;
    // PinGpio fills `gpio` only when it succeeds, so the number is used only in that case.
    return PinGpio(pin, &gpio) ? GetGPIODir(gpio) : 0;
}

int32_t SetPinDir(uint32_t pin, uint32_t output) {
    uint32_t gpio;
    return PinGpio(pin, &gpio) ? SetGPIODir(gpio, output) : 0;
}

int32_t GetPinLevel(uint32_t pin) {
    uint32_t gpio;
    return PinGpio(pin, &gpio) ? GetGPIOLevel(gpio) : 0;
}

int32_t SetPinLevel(uint32_t pin, uint32_t level) {
    uint32_t gpio;
    if (!PinGpio(pin, &gpio)) return 0;
    // The result reports only that the pin translated; what SetGPIOLevel returns is dropped,
    // whereas SetPinDir passes its result on.
    SetGPIOLevel(gpio, level);
    return 1;
}

int32_t GetPinAltFn(uint32_t pin) {
    uint32_t gpio;
    return PinGpio(pin, &gpio) ? GetGPIOAltFn(gpio) : 0;
}

int32_t SetPinAltFn(uint32_t pin, int32_t function, uint32_t output) {
    uint32_t gpio;
    if (!PinGpio(pin, &gpio)) return 0;
    // As in SetPinLevel, 1 means that the pin translated, not that the function was accepted.
    SetGPIOAltFn(gpio, function, output);
    return 1;
}

void GetGPIOLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 2, 3, 0);
}

namespace bsp::testing {

void ResetGpioLib() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Mappings must be released before the state is overwritten, or their pointers would be lost.
    // The fresh state also drops tables, variant and module type, which Unmap keeps.
    if (g_gpio.initialised) Unmap(g_gpio);
    g_gpio = GpioState{};
}

}  // namespace bsp::testing
