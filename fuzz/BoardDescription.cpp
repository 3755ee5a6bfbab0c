// A board description ("Board.cfg") as the board programs read it: the text parsed into
// sections and keys, then the GPIO library's connector, pad and pin tables built from it. Every
// row the tables take lies within the registers and tables the library indexes with it.
#include "BoardDescription.h"
#include "FuzzSupport.h"
#include "GpioTables.h"

#include <string>
#include <string_view>
#include <vector>

using namespace bsp::gpio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> problems;
    const pal::board::BoardDescription description = pal::board::BoardDescription::Parse(text, &problems);
    // What the boards read from it.
    (void)description.GetNumber("Board", "MainId");
    (void)description.PathOf("Board", "StateDirectory", "BoardState");
    (void)description.PathOf("Board", "MemoryFile", "SysDrvZQCE.mem");

    const Tables t = BuildTables(description, &problems);
    for (uint16_t index : t.pxa320PadIndex) {
        if (index != kNoEntry && 0x124u + 4u * index >= 0x2000u) velmora::fuzz::Fail("PXA320 pad beyond its window");
    }
    for (uint16_t offset : t.pxa300PadOffset) {
        if (offset != kNoEntry && (offset < 0xB4 || offset % 4 != 0 || offset + 12u >= 0x2000u)) {
            velmora::fuzz::Fail("PXA300 pad beyond its window");
        }
    }
    for (uint16_t index : t.tegra3PinRegister) {
        if (index != kNoEntry && 4u * index >= 0x2000u) velmora::fuzz::Fail("Tegra 3 pin register beyond its window");
    }
    for (uint8_t group : t.tegra2PinGroup) {
        if (group >= kTegra2Groups) velmora::fuzz::Fail("a pin group beyond the group table");
    }
    for (const Tegra2Group& g : t.tegra2Groups) {
        for (const RegisterField& f : {g.mux, g.pull, g.tristate}) {
            const bool none = f.index == kNoRegister || f.shift == kNoRegister;
            if (!none && (f.index >= 64 || f.shift > 31)) velmora::fuzz::Fail("a pin field beyond its registers");
        }
        if (g.name[sizeof g.name - 1] != '\0') velmora::fuzz::Fail("a group name without its end");
    }
    return 0;
}
