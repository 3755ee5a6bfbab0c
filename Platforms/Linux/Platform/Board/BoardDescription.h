// The board description: an INI-style text ("Board.cfg") that says which board the board
// programs run on and carries the board's data that no program holds itself.
//
//   ; comment
//   [Section]
//   key = value
//
// Section and key names compare without regard to case; values are trimmed. A line that is
// neither a section, a key with "=", a comment nor empty is reported and skipped. Keys keep
// their file order within a section; a key given twice keeps its first value.
//
// Section [Board] (every key optional):
//   Kind           "simulated" (default) or "hardware"
//   Processor      simulated processor: PXA270 (default), PXA320, PXA300, PXA310, Tegra2, Tegra3
//   MainId         main ID register value (simulated: instead of the kind's; hardware: instead
//                  of the kernel's)
//   ModuleType     the 32-bit answer of the image's module-type query (simulated; default 0)
//   KernelMode     1: the simulated programs run in kernel mode (default 0: user mode)
//   KernelFunctions  entries of the image's kernel function table, 0-50 (simulated; default 43)
//   SysIntrFlags   0: the image refuses the flag form of the interrupt-id request (default 1)
//   Control        initial CP15 control register (simulated; default by processor)
//   StateDirectory where the simulated device keeps its state; default "BoardState"
//   MemoryFile     the simulated physical memory: default the system driver's memory file
//                  "SysDrvZQCE.mem" in the program directory, so that the runtime's physical
//                  windows and the board programs see the same bytes
//   PhysicalPool   "base,size": the physical memory AllocPhysMem hands out (simulated;
//                  default 0x0C000000,0x01000000)
//   PhysicalMemoryDevice  hardware: default "/dev/mem"
//   Log            1: the simulated board's log is also appended to "board.log" in the state
//                  directory (default 0)
//   MacPrefix      the module maker's three-byte prefix of the Ethernet MAC address, as
//                  "0A-1B-2C" or "0A:1B:2C" (default 02-56-4D, a locally administered prefix)
//
// Section [Display] (every key optional):
//   Width, Height  the screen in pixels (simulated; default 640 x 480)
//   FrameBuffer, DescriptorPool  physical addresses of the display driver's frame buffer
//                  (Width x Height x 3 bytes and a padding line of 1024 pixels) and of its pool
//                  of frame descriptors, in the memory file apart from every device and from
//                  PhysicalPool (simulated; default: the driver hands out neither)
//   DescriptorPoolSize  bytes of the pool (default 0x10000)
//   FrameBufferDevice  hardware: the Linux frame-buffer device that gives the screen's size and
//                  rotation (default "/dev/fb0")
// Relative paths are taken from the directory of the description file.
//
// Board data for the board support library (GpioLib.h says which sections it reads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pal::board {

class BoardDescription {
public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    // Parses the text; skipped lines are described in `problems` (may be null).
    static BoardDescription Parse(std::string_view text, std::vector<std::string>* problems);

    // The value of a key, trimmed.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // A number: decimal, or hexadecimal with "0x"; nothing when missing or not a number.
    std::optional<uint32_t> GetNumber(std::string_view section, std::string_view key) const;
    // The keys of a section in file order; null for a section that is not there.
    const Entries* Section(std::string_view section) const;

    // A path from a key: absolute as given, relative ones from BaseDirectory(); the default
    // when the key is missing or empty (also taken from BaseDirectory() when relative).
    std::string PathOf(std::string_view section, std::string_view key, const std::string& fallback) const;

    const std::string& BaseDirectory() const { return baseDirectory_; }
    void SetBaseDirectory(std::string directory) { baseDirectory_ = std::move(directory); }

private:
    std::vector<std::pair<std::string, Entries>> sections_;
    std::string baseDirectory_ = ".";
};

// A number as the description writes it: decimal, or hexadecimal with "0x"/"0X"; at most
// 32 bits. Nothing for anything else.
std::optional<uint32_t> ParseNumber(std::string_view text);
// The "MacPrefix" of [Board]; the default when missing or malformed.
void MacPrefixOf(const BoardDescription& description, uint8_t prefix[3]);
// Case-insensitive comparison of ASCII names.
bool SameName(std::string_view a, std::string_view b);
// Splits a value at a separator and trims each part.
std::vector<std::string> SplitList(std::string_view value, char separator);

}  // namespace pal::board
