/*
 * Implements the board on real ARM Linux hardware by translating its requests into Linux device
 * and text-file accesses. Open must succeed first: it opens the physical memory device and settles
 * the main ID and the frame-buffer path that later calls use. Screen queries open the frame-buffer
 * device anew each time, so they hold no descriptor between calls. The main ID comes from the
 * description, else from sysfs, else is assembled from the processor fields in /proc/cpuinfo.
 */
#include "HardwareBoard.h"

#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <linux/fb.h>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pal::board {
namespace {

// A file that cannot be opened gives an empty string, which the callers treat like a missing
// value.
std::string ReadText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the first "<name> : <value>" line of a cpuinfo text.
std::optional<std::string> Field(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
        // The comparison is exact and respects case, after the padding before the colon is gone:
        // "CPU part\t: 0xc09" has the key "CPU part".
        if (key != name) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// The architecture field of the main ID for Linux's name of the architecture.
std::optional<uint32_t> ArchitectureField(const std::string& name) {
    static const struct {
        const char* name;
        uint32_t field;
    } kArchitectures[] = {{"4", 0x1}, {"4T", 0x2}, {"5", 0x3}, {"5T", 0x4}, {"5TE", 0x5}, {"5TEJ", 0x6}};
    for (const auto& a : kArchitectures) {
        if (name == a.name) return a.field;
    }
    // Cores that identify themselves through the CPUID registers.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && name[0] >= '6') return 0xF;
    return std::nullopt;
}

// The variable screen information of a frame-buffer device; false when it cannot be read.
bool ReadScreenInfo(const std::string& device, fb_var_screeninfo* info, int* openFd = nullptr) {
    // A caller that passes openFd wants to change the settings, so the device is opened for
    // writing and, on success, the caller owns the descriptor and must close it. Otherwise it is
    // closed here and *openFd stays untouched.
    const int fd = ::open(device.c_str(), (openFd != nullptr ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::ioctl(fd, FBIOGET_VSCREENINFO, info) == 0;
    if (ok && openFd != nullptr) {
        *openFd = fd;
    } else {
        ::close(fd);
    }
    return ok;
}

// The frame-buffer device turns clockwise in quarter turns 0..3; the display settings count
// 0, 1, 2 and 4.
constexpr uint32_t kOrientationOfQuarterTurns[4] = {kOrientation0, kOrientation90, kOrientation180, kOrientation270};

}  // namespace

// Packs the fields as implementer, variant, architecture, part and revision from the top bits
// down. Implementer 0x41, variant 0x3, architecture 7 (field 0xF), part 0xc09 and revision 0 give
// 0x413FC090.
uint32_t MainIdFromCpuInfo(std::string_view cpuinfo) {
    auto implementer = Field(cpuinfo, "CPU implementer");
    auto architecture = Field(cpuinfo, "CPU architecture");
    auto variant = Field(cpuinfo, "CPU variant");
    auto part = Field(cpuinfo, "CPU part");
    auto revision = Field(cpuinfo, "CPU revision");
    if (!implementer || !architecture || !part || !revision) return 0;
    auto i = ParseNumber(*implementer);
    auto a = ArchitectureField(*architecture);
    // The variant alone may be missing and then counts as 0; one that is present but unreadable
    // still makes the result 0.
    auto v = variant ? ParseNumber(*variant) : std::optional<uint32_t>(0);
    auto p = ParseNumber(*part);
    auto r = ParseNumber(*revision);
    // The range checks keep an oversized field from spilling into its neighbour's bits.
    if (!i || !a || !v || !p || !r || *i > 0xFF || *v > 0xF || *p > 0xFFF || *r > 0xF) return 0;
    return (*i << 24) | (*v << 20) | (*a << 16) | (*p << 4) | *r;
}

uint32_t MainIdFromKernel() {
    std::string midr = ReadText("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1");
    while (!midr.empty() && std::isspace(static_cast<unsigned char>(midr.back()))) midr.pop_back();
    // "0x00000000410fd034" is cut to its last eight digits, 0x410fd034, because ParseNumber
    // refuses values over 32 bits. Text of at most ten characters is parsed whole.
    if (midr.size() > 2 && midr.compare(0, 2, "0x") == 0) {
        // A 64-bit register in hexadecimal; the main ID is its low word.
        std::string low = midr.size() > 10 ? "0x" + midr.substr(midr.size() - 8) : midr;
        if (auto value = ParseNumber(low)) return *value;
    }
    return MainIdFromCpuInfo(ReadText("/proc/cpuinfo"));
}

std::unique_ptr<HardwareBoard> HardwareBoard::Open(const BoardDescription& description, std::string* error) {
    // Uses new directly because the constructor is private and std::make_unique could not reach
    // it.
    std::unique_ptr<HardwareBoard> board(new HardwareBoard(description));
    const std::string device = description.PathOf("Board", "PhysicalMemoryDevice", "/dev/mem");
    if (!board->memory_.Open(device, false, error)) return nullptr;
    // A MainId in the description wins, although the kernel's value is looked up in either case.
    board->mainId_ = description.GetNumber("Board", "MainId").value_or(MainIdFromKernel());
    board->frameBufferDevice_ = description.PathOf("Display", "FrameBufferDevice", "/dev/fb0");
    return board;
}

bool HardwareBoard::ScreenSize(uint32_t* width, uint32_t* height) {
    fb_var_screeninfo info{};
    // A size of zero counts as failure, and the outputs are written only on success.
    if (!ReadScreenInfo(frameBufferDevice_, &info) || info.xres == 0 || info.yres == 0) return false;
    *width = info.xres;
    *height = info.yres;
    return true;
}

// Masking the device's rotation with 3 keeps the index inside the four-entry table.
bool HardwareBoard::QueryDisplayOrientation(uint32_t* orientation) {
    fb_var_screeninfo info{};
    if (!ReadScreenInfo(frameBufferDevice_, &info)) return false;
    *orientation = kOrientationOfQuarterTurns[info.rotate & 3];
    return true;
}

bool HardwareBoard::SetDisplayOrientation(uint32_t orientation) {
    // Searches the table backwards from setting to quarter turns. A result of 4 means an unknown
    // setting, which is refused before the device is opened, so no descriptor is left to close.
    uint32_t turns = 0;
    while (turns < 4 && kOrientationOfQuarterTurns[turns] != orientation) ++turns;
    fb_var_screeninfo info{};
    int fd = -1;
    if (turns == 4 || !ReadScreenInfo(frameBufferDevice_, &info, &fd)) return false;
    // Only the rotation and the activation change; the other fields go back as the driver just
    // reported them.
    info.rotate = turns;
    info.activate = FB_ACTIVATE_NOW;
    const bool ok = ::ioctl(fd, FBIOPUT_VSCREENINFO, &info) == 0;
    ::close(fd);
    return ok;
}

bool HardwareBoard::VirtualCopy(void* destination, KWord source, uint32_t size, uint32_t protection) {
    // Kernel virtual addresses mean nothing to a Linux process: only physical sources.
    if ((protection & kPagePhysical) == 0) return false;
    // The source counts units of 256 bytes: 0x40E000 means physical address 0x40E00000. Widening
    // before the shift keeps the upper bits, so 0x1000000 reaches 0x100000000. A source such as
    // 0x40E001 is not page-aligned after the shift, and Map refuses it.
    return memory_.Map(destination, uint64_t{source} << 8, size, (protection & kPageNoCache) == 0);
}

}  // namespace pal::board
