// The GPIO library's board and processor tables: connector pins, PXA3xx pad registers, Tegra 2
// pin groups and Tegra 3 pin registers. The library carries the rows it knows; the rest of a
// module's tables is board data from the board description (GpioLib.h says how it is
// written). An entry without data means no GPIO, no pad or no register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pal::board {
class BoardDescription;
}

namespace bsp::gpio {

// Connector entries: low byte the GPIO, high byte a second GPIO on the same pin (0xFF none).
inline constexpr uint16_t kNoGpio = 0xFFFF;
inline constexpr uint16_t kNoEntry = 0xFFFF;  // pad index, pin register
inline constexpr uint8_t kNoRegister = 255;

// Variants of the connector tables.
inline constexpr int kVariantPxa270 = 0;
inline constexpr int kVariantPxa320 = 1;
inline constexpr int kVariantPxa300 = 2;
inline constexpr int kVariantPxa310 = 3;
inline constexpr int kVariantTegra2 = 4;
inline constexpr int kVariantTegra3 = 5;

inline constexpr size_t kMainPins = 200;
inline constexpr size_t kX2Pins = 18;
inline constexpr size_t kModulePins320 = 320;
inline constexpr size_t kPxa320Gpios = 146;
inline constexpr size_t kPxa300PadOffsets = 139;
inline constexpr size_t kTegra2Gpios = 222;
inline constexpr size_t kTegra3Gpios = 244;
inline constexpr size_t kTegra2Groups = 116;

// The pad registers of the PXA3xx: the first pad register mapped and the window's limit.
inline constexpr uint32_t kPxa320PadBase = 0x40E10124;
inline constexpr uint32_t kPxa300PadBase = 0x40E100B4;

struct RegisterField {
    uint8_t index = kNoRegister;  // register word index, kNoRegister = none
    uint8_t shift = kNoRegister;
};

struct Tegra2Group {
    char name[6] = {};
    RegisterField mux;       // two bits, registers from 0x80 of the pin multiplexer
    RegisterField pull;      // two bits, registers from 0xA0
    RegisterField tristate;  // one bit, registers from 0x14
};

struct Tables {
    // Main connector, 200 pins: odd pin p at variant x 100 + (p - 1) / 2, even pin p at
    // 600 + variant x 100 + p / 2 - 1.
    std::array<uint16_t, 1200> mainConnector{};
    // Carrier connector X2, PXA variants only: variant x 18 + pin - 1.
    std::array<uint16_t, 4 * kX2Pins> x2Connector{};
    // Main connector of the 320-pin module (Tegra 3, module type 1): odd pin p at p / 2, even
    // pin p at 159 + p / 2.
    std::array<uint16_t, kModulePins320> connector320{};
    // PXA320: word index of a GPIO's pad register from the first one (0x40E10124).
    std::array<uint16_t, kPxa320Gpios> pxa320PadIndex{};
    // PXA300 and PXA310: byte offset of a GPIO's pad register from 0x40E10000.
    std::array<uint16_t, kPxa300PadOffsets> pxa300PadOffset{};
    // Tegra 2: the pin group of a GPIO (0 = "--", no registers) and the groups.
    std::array<uint8_t, kTegra2Gpios> tegra2PinGroup{};
    std::array<Tegra2Group, kTegra2Groups> tegra2Groups{};
    // Tegra 3: word index of a GPIO's pin register in the pin multiplexer (0x70003000).
    std::array<uint16_t, kTegra3Gpios> tegra3PinRegister{};
};

// The library's rows completed with the description's; rows the description gets wrong, or
// that contradict the library's, are described in `problems` and left out.
Tables BuildTables(const pal::board::BoardDescription& description, std::vector<std::string>* problems);

// Index into mainConnector of a pin 1-200 of a variant.
inline size_t MainConnectorIndex(int variant, uint32_t pin) {
    return pin % 2 == 1 ? static_cast<size_t>(variant) * 100 + (pin - 1) / 2
                        : 600 + static_cast<size_t>(variant) * 100 + pin / 2 - 1;
}
inline size_t Connector320Index(uint32_t pin) { return pin % 2 == 1 ? pin / 2 : 159 + pin / 2; }

}  // namespace bsp::gpio
