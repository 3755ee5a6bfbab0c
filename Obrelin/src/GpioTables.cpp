/*
 * Builds the GPIO lookup tables in two layers: first the rows the library carries, then the
 * sections of the board description on top. A builder holds the half-filled tables and turns each
 * text value into a range-checked entry before storing it. The built-in layer has to come first,
 * because a contradiction is recognised by a slot that no longer holds its empty marker. A problem
 * does not stop the build: the entry or row concerned is left out and reading goes on.
 */
#include "GpioTables.h"

#include "BoardDescription.h"

#include <cstring>
#include <iterator>
#include <optional>

using pal::board::BoardDescription;
using pal::board::ParseNumber;
using pal::board::SameName;
using pal::board::SplitList;

namespace bsp::gpio {
namespace {

// The position is the group number stored in tegra2PinGroup, so reordering or inserting names
// breaks the numbers used in BuiltInRows (1 is "RM", 12 is "DTE", 59 is "DAP2").
constexpr const char* kGroupNames[] = {
    "--",   "RM",    "ATA",   "ATC",   "ATD",   "ATB",   "ATE",   "UDA",   "UAD",  "UAC",  "UAB",  "UAA",  "DTE",
    "DTD",  "DTC",   "DTB",   "DTA",   "UCB",   "UCA",   "OWC",   "GMC",   "GMA",  "GMD",  "GMB",  "DDC",  "SDD",
    "SDC",  "SDB",   "GPU",   "GPV",   "GME",   "LM1",   "LM0",   "LVS",   "LHS",  "LDC",  "LD9",  "LD8",  "LD7",
    "LD6",  "LD5",   "LD4",   "LD3",   "LD2",   "LD1",   "LD0",   "DTF",   "PTA",  "PMC",  "LDI",  "LPP",  "KBCE",
    "KBCF", "SLXK",  "SLXD",  "SLXC",  "SLXA",  "DAP4",  "DAP3",  "DAP2",  "DAP1", "IRRX", "IRTX", "KBCC", "KBCB",
    "KBCA", "I2CP",  "CSUS",  "SPIA",  "SPIB",  "SPIC",  "SPID",  "SPIE",  "SPIF", "SPIG", "SPIH", "SPDI", "SPDO",
    "LVP0", "LSC1",  "LSC0",  "LSCK",  "LCSN",  "LSPI",  "LSDA",  "LSDI",  "LPW2", "LPW1", "LPW0", "LD15", "LD14",
    "LD13", "LD12",  "LD11",  "LD10",  "GPU7",  "KBCD",  "CRTP",  "LHP0",  "LVP1", "LHP2", "LHP1", "LD17", "LD16",
    "DAC3", "DAC2",  "DAC1",  "SDIO1", "HDINT", "CDEV2", "CDEV1", "DAP4M", "DAP3M", "DAP2M", "DAP1M", "",
};
// BuiltInRows reads exactly kTegra2Groups names, so a shorter list would be read past its end.
static_assert(std::size(kGroupNames) == kTegra2Groups);

// One(28) is 0xFF1C and Two(99, 113) is 0x7163: the first GPIO sits in the low byte, and 0xFF in
// the high byte means no second one.
constexpr uint16_t One(uint8_t gpio) { return static_cast<uint16_t>(0xFF00 | gpio); }
constexpr uint16_t Two(uint8_t gpio, uint8_t second) { return static_cast<uint16_t>((second << 8) | gpio); }

// The pad register windows are one mapping of 8 KB from the block's page.
constexpr uint32_t kPadWindowEnd = 0x2000;

struct Builder {
    Tables t;
    std::vector<std::string>* problems;
    std::string section;

    void Problem(const std::string& key, const std::string& why) {
        if (problems != nullptr) problems->push_back("[" + section + "] " + key + ": " + why);
    }

    // Sets an entry the library does not know yet; an entry it knows must be given alike.
    template <typename T>
    void Set(T& slot, T value, T empty, const std::string& key) {
        // Repeating the value already stored is accepted, and a different one is reported while
        // the slot keeps its content. This also holds between two description rows for the same
        // slot: the first one read wins.
        if (slot != empty && slot != value) return Problem(key, "contradicts the library's own row");
        slot = value;
    }

    // The limit is exclusive, so callers that number pins from 1 pass the pin count plus 1.
    std::optional<uint32_t> Number(const std::string& key, const std::string& text, uint32_t limit) {
        auto n = ParseNumber(text);
        if (!n || *n >= limit) {
            Problem(key, "\"" + text + "\" is not a number below " + std::to_string(limit));
            return std::nullopt;
        }
        return n;
    }

    // A connector entry: a GPIO, "a+b" for two GPIOs on the pin, or "-" for none.
    std::optional<uint16_t> Entry(const std::string& key, const std::string& text) {
        // This equals the empty marker: Set leaves an empty slot as it is, but reports a
        // contradiction where the library has a GPIO for that pin.
        if (text == "-") return kNoGpio;
        std::vector<std::string> gpios = SplitList(text, '+');
        if (gpios.size() > 2) {
            Problem(key, "at most two GPIOs share a pin");
            return std::nullopt;
        }
        // The limit of 255 keeps 0xFF free as the "none" marker. "28" becomes 0xFF1C, the same as
        // One(28), so a description may repeat a built-in row.
        auto first = Number(key, gpios[0], 255);
        auto second = gpios.size() == 2 ? Number(key, gpios[1], 255) : std::optional<uint32_t>(0xFF);
        if (!first || !second) return std::nullopt;
        return Two(static_cast<uint8_t>(*first), static_cast<uint8_t>(*second));
    }

    // Here shiftLimit is inclusive, the highest shift at which the field still fits a 32-bit
    // register. "0:26" gives register word 0, shift 26.
    std::optional<RegisterField> Field(const std::string& key, const std::string& text, uint32_t shiftLimit) {
        if (text == "-") return RegisterField{};
        std::vector<std::string> parts = SplitList(text, ':');
        auto index = parts.size() == 2 ? Number(key, parts[0], 64) : std::nullopt;
        auto shift = parts.size() == 2 ? Number(key, parts[1], shiftLimit + 1) : std::nullopt;
        if (!index || !shift) {
            // A bad number was already reported by Number, so only a wrong count of parts is
            // reported here.
            if (parts.size() != 2) Problem(key, "a register field is \"register:shift\" or \"-\"");
            return std::nullopt;
        }
        return RegisterField{static_cast<uint8_t>(*index), static_cast<uint8_t>(*shift)};
    }

    // Records the section name even if the section is absent, since Problem puts it in front of
    // its messages. Call it before parsing a section's rows.
    const BoardDescription::Entries* Open(const BoardDescription& d, const char* name) {
        section = name;
        return d.Section(name);
    }
};

// The markers are filled in first because a zeroed slot would read as a real GPIO 0 or register 0.
// For tegra2PinGroup, 0 is itself the marker.
void BuiltInRows(Tables& t) {
    t.mainConnector.fill(kNoGpio);
    t.x2Connector.fill(kNoGpio);
    t.connector320.fill(kNoGpio);
    t.pxa320PadIndex.fill(kNoEntry);
    t.pxa300PadOffset.fill(kNoEntry);
    t.tegra3PinRegister.fill(kNoEntry);
    t.tegra2PinGroup.fill(0);

    // Main connector: pin 43, pin 25 and pin 196 (the SCL GPIOs of the I2C units).
    const uint16_t pin43[6] = {One(0), One(28), One(13), One(13), One(23), One(23)};
    // The columns follow the kVariant numbers. Pin 25 on PXA320 (variant 1) lands at 100 + 12 =
    // 112.
    const uint16_t pin25[6] = {One(100), Two(99, 113), Two(101, 115), Two(101, 115), One(201), One(115)};
    const uint16_t pin196[6] = {One(117), One(32), One(21), One(21), One(20), One(20)};
    for (int v = 0; v < 6; ++v) {
        t.mainConnector[MainConnectorIndex(v, 43)] = pin43[v];
        t.mainConnector[MainConnectorIndex(v, 25)] = pin25[v];
        t.mainConnector[MainConnectorIndex(v, 196)] = pin196[v];
    }
    // X2: PXA270 pins 1-4, PXA320 pin 1.
    t.x2Connector[0] = One(9);
    t.x2Connector[1] = One(13);
    t.x2Connector[2] = One(21);
    t.x2Connector[3] = One(22);
    t.x2Connector[kX2Pins * kVariantPxa320] = One(16);
    // 320-pin module: pins 1, 2, 211, 209.
    t.connector320[Connector320Index(1)] = One(146);
    t.connector320[Connector320Index(2)] = One(166);
    t.connector320[Connector320Index(211)] = One(20);
    t.connector320[Connector320Index(209)] = One(21);
    // Pad registers.
    t.pxa320PadIndex[0] = 0;
    // Word index 90 is 0x168 bytes past 0x40E10124, thus register 0x40E1028C. The PXA300 values
    // below are byte offsets instead.
    t.pxa320PadIndex[5] = 90;
    t.pxa300PadOffset[0] = 0xB4;
    t.pxa300PadOffset[3] = 0x27C;
    t.pxa300PadOffset[27] = 0x400;
    // Tegra 2 pin groups: the names, and the registers of "RM", "DTE" and "DAP2"; GPIO 0 is in
    // "DTE".
    for (size_t g = 0; g < kTegra2Groups; ++g) std::strncpy(t.tegra2Groups[g].name, kGroupNames[g], 5);
    // Pull and tristate keep kNoRegister here, so the description can still supply them.
    t.tegra2Groups[1].mux = {0, 14};
    t.tegra2Groups[12].mux = {1, 30};
    t.tegra2Groups[12].pull = {0, 26};
    t.tegra2Groups[12].tristate = {0, 15};
    t.tegra2Groups[59].mux = {2, 22};
    t.tegra2PinGroup[0] = 12;
}

}  // namespace

Tables BuildTables(const BoardDescription& d, std::vector<std::string>* problems) {
    Builder b{Tables{}, problems, {}};
    BuiltInRows(b.t);

    if (const auto* rows = b.Open(d, "MainConnector")) {
        for (const auto& [key, value] : *rows) {
            auto pin = b.Number(key, key, kMainPins + 1);
            std::vector<std::string> entries = SplitList(value, ',');
            // Pin 0 passes Number but has no slot: MainConnectorIndex(0, 0) would give 599, which
            // belongs to pin 199 on Tegra 3.
            if (!pin || *pin == 0) continue;
            if (entries.size() != 6) {
                b.Problem(key, "needs six entries: PXA270, PXA320, PXA300, PXA310, Tegra2, Tegra3");
                continue;
            }
            for (int v = 0; v < 6; ++v) {
                // An unreadable entry skips only its own variant; the other columns of the row are
                // still stored.
                if (auto e = b.Entry(key, entries[static_cast<size_t>(v)])) {
                    b.Set(b.t.mainConnector[MainConnectorIndex(v, *pin)], *e, kNoGpio, key);
                }
            }
        }
    }
    if (const auto* rows = b.Open(d, "X2Connector")) {
        for (const auto& [key, value] : *rows) {
            auto pin = b.Number(key, key, kX2Pins + 1);
            std::vector<std::string> entries = SplitList(value, ',');
            // For pin 0 the index below would wrap around for variant 0 and hit pin 18 of the
            // previous variant for the others.
            if (!pin || *pin == 0) continue;
            if (entries.size() != 4) {
                b.Problem(key, "needs four entries: PXA270, PXA320, PXA300, PXA310");
                continue;
            }
            for (size_t v = 0; v < 4; ++v) {
                if (auto e = b.Entry(key, entries[v])) b.Set(b.t.x2Connector[v * kX2Pins + *pin - 1], *e, kNoGpio, key);
            }
        }
    }
    if (const auto* rows = b.Open(d, "Connector320")) {
        for (const auto& [key, value] : *rows) {
            auto pin = b.Number(key, key, kModulePins320 + 1);
            // Connector320Index(0) would be 159, the slot of pin 319.
            if (!pin || *pin == 0) continue;
            if (auto e = b.Entry(key, value)) b.Set(b.t.connector320[Connector320Index(*pin)], *e, kNoGpio, key);
        }
    }
    if (const auto* rows = b.Open(d, "PXA320.PadIndex")) {
        for (const auto& [key, value] : *rows) {
            auto gpio = b.Number(key, key, kPxa320Gpios);
            // The limit is (0x2000 - 0x124) / 4 = 1975, so the highest index, 1974, reaches the
            // window's last word at 0x1FFC.
            auto index = b.Number(key, value, (kPadWindowEnd - (kPxa320PadBase & 0xFFF)) / 4);
            if (gpio && index) b.Set(b.t.pxa320PadIndex[*gpio], static_cast<uint16_t>(*index), kNoEntry, key);
        }
    }
    if (const auto* rows = b.Open(d, "PXA300.PadOffset")) {
        for (const auto& [key, value] : *rows) {
            auto gpio = b.Number(key, key, kPxa300PadOffsets);
            // PXA310 moves GPIO 30-98 three registers on: keep room for that in the window.
            auto offset = b.Number(key, value, kPadWindowEnd - 12);
            if (!gpio || !offset) continue;
            // The largest offset that passes both checks is 0x1FF0; 12 bytes further on is 0x1FFC,
            // still inside the window.
            if (*offset < (kPxa300PadBase & 0xFFF) || *offset % 4 != 0) {
                b.Problem(key, "a pad offset is a multiple of 4 from 0xB4 on");
                continue;
            }
            b.Set(b.t.pxa300PadOffset[*gpio], static_cast<uint16_t>(*offset), kNoEntry, key);
        }
    }
    if (const auto* rows = b.Open(d, "Tegra2.Group")) {
        for (const auto& [key, value] : *rows) {
            // The search starts at 1 so that the placeholder group 0 cannot be named; ending at
            // kTegra2Groups means not found.
            size_t g = 1;
            while (g < kTegra2Groups && !SameName(key, b.t.tegra2Groups[g].name)) ++g;
            std::vector<std::string> fields = SplitList(value, ',');
            if (g == kTegra2Groups || key.empty()) {
                b.Problem(key, "no such pin group");
                continue;
            }
            if (fields.size() != 3) {
                b.Problem(key, "needs mux, pull and tristate fields");
                continue;
            }
            // Mux and pull are two bits wide, so shift 30 is their last place; the single tristate
            // bit may sit at 31.
            auto mux = b.Field(key, fields[0], 30);
            auto pull = b.Field(key, fields[1], 30);
            auto tristate = b.Field(key, fields[2], 31);
            // Unlike a connector row, one unreadable field drops the whole group row.
            if (!mux || !pull || !tristate) continue;
            Tegra2Group& group = b.t.tegra2Groups[g];
            // Each part is compared on its own, so a row for "RM" must repeat mux 0:14 and can add
            // the pull and tristate fields.
            b.Set(group.mux.index, mux->index, kNoRegister, key);
            b.Set(group.mux.shift, mux->shift, kNoRegister, key);
            b.Set(group.pull.index, pull->index, kNoRegister, key);
            b.Set(group.pull.shift, pull->shift, kNoRegister, key);
            b.Set(group.tristate.index, tristate->index, kNoRegister, key);
            b.Set(group.tristate.shift, tristate->shift, kNoRegister, key);
        }
    }
    if (const auto* rows = b.Open(d, "Tegra2.PinGroup")) {
        for (const auto& [key, value] : *rows) {
            auto gpio = b.Number(key, key, kTegra2Gpios);
            size_t g = 1;
            while (g < kTegra2Groups && !SameName(value, b.t.tegra2Groups[g].name)) ++g;
            if (!gpio) continue;
            if (g == kTegra2Groups || value.empty()) {
                b.Problem(key, "no pin group \"" + value + "\"");
                continue;
            }
            // Group 0 serves as the empty marker, so a GPIO without a row stays in the group that
            // has no registers.
            b.Set(b.t.tegra2PinGroup[*gpio], static_cast<uint8_t>(g), uint8_t{0}, key);
        }
    }
    if (const auto* rows = b.Open(d, "Tegra3.PinRegister")) {
        for (const auto& [key, value] : *rows) {
            auto gpio = b.Number(key, key, kTegra3Gpios);
            // The limit is 0x2000 / 4 = 2048 words, which makes 2047 (byte offset 0x1FFC) the last
            // index.
            auto index = b.Number(key, value, kPadWindowEnd / 4);
            if (gpio && index) b.Set(b.t.tegra3PinRegister[*gpio], static_cast<uint16_t>(*index), kNoEntry, key);
        }
    }
    return b.t;
}

}  // namespace bsp::gpio
