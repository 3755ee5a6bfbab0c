// Physical mapping on the simulated board: window arithmetic, chunks, the cached-window table,
// physical allocation, and the one memory that the board and the runtime's system driver share.
#include "BoardIo.h"
#include "DebugOutCapture.h"
#include "LzsDevice.h"
#include "MapLib.h"
#include "SimBoardFixture.h"

#include <gtest/gtest.h>

namespace bsp::test {
namespace {

namespace io = pal::board::io;
using pal::board::kIoctlKernelCall;
using pal::board::kKernelCallVirtualCopy;

// The parameter picks the mode: true opens the board in kernel mode, false in user mode. Each
// TEST_P below therefore has to hold in both, and branches on GetParam() where the results differ.
class MapLibTest : public SimBoardTest, public ::testing::WithParamInterface<bool> {
protected:
    pal::board::SimBoard& OpenBoard() { return Open("PXA270", GetParam() ? "KernelMode=1\n" : ""); }
    // Empty when the address is not mapped to board memory, so EXPECT_FALSE on the result means
    // "not mapped" and never touches the address.
    std::optional<uint64_t> PhysicalOf(const void* p) { return TheSimBoard()->Memory().PhysicalOf(p); }
    static pal::board::SimBoard* TheSimBoard() { return pal::board::TheSimBoard(); }
    // The offset counts from the pointer given, not from the start of its page. Tests subtract the
    // page offset to name a place in the window: 0x1FFC - 0x104 from a pointer at 0x104 lands on
    // 0x1FFC.
    static const uint8_t* At(const void* p, intptr_t offset) { return static_cast<const uint8_t*>(p) + offset; }
};

TEST_P(MapLibTest, RegisterWindowsCoverTwoPagesFromTheAddress) {
    OpenBoard();
    void* reg = MapRegister(0x40E00104);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(reg) & 0xFFF, 0x104u);
    // The mapping starts at the page, 0x40E00000, but the pointer returned already includes the
    // 0x104, so callers use it directly as the register's address.
    EXPECT_EQ(PhysicalOf(reg), 0x40E00104u);
    EXPECT_EQ(PhysicalOf(At(reg, 0x1FFC - 0x104)), 0x40E01FFCu) << "still inside the 8 KB window";
    EXPECT_FALSE(PhysicalOf(At(reg, 0x2000 - 0x104))) << "0x40E02000 is not";
    void* odd = MapRegister(0x40E00103);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(odd) & 0xFFF, 0x100u) << "the offset is rounded down to 4";
    UnmapRegister(reg);
    UnmapRegister(odd);
    EXPECT_FALSE(PhysicalOf(reg));
}

TEST_P(MapLibTest, RangesArePageRoundedAndMappedInChunksOf32MB) {
    pal::board::SimBoard& board = OpenBoard();
    // 0x80000FF0 + 0x20 ends at 0x80001010, so these 32 bytes touch two pages and the mapping
    // grows to 8 KB.
    const void* range = MapPhysicalRange(0x80000FF0, 0x20);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(PhysicalOf(range), 0x80000FF0u);
    EXPECT_EQ(PhysicalOf(At(range, 0x1FFF - 0xFF0)), 0x80001FFFu) << "the range crosses into a second page";
    EXPECT_FALSE(PhysicalOf(At(range, 0x2000 - 0xFF0))) << "8 KB and no more";

    // The small range above has already used copy calls, so only the difference from here on
    // belongs to the big one.
    const size_t copiesBefore = board.Log().OemCalls(kIoctlKernelCall, kKernelCallVirtualCopy);
    const void* big = MapPhysicalRange(0x10000000, 40u << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(PhysicalOf(At(big, (32 << 20) - 1)), 0x11FFFFFFu);
    EXPECT_EQ(PhysicalOf(At(big, 32 << 20)), 0x12000000u) << "the second chunk follows in the same reservation";
    EXPECT_EQ(PhysicalOf(At(big, (40 << 20) - 1)), 0x127FFFFFu);
    EXPECT_FALSE(PhysicalOf(At(big, 40 << 20)));
    if (!GetParam()) {
        // 40 MB is split into 32 MB and 8 MB, one copy call for each.
        EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall, kKernelCallVirtualCopy) - copiesBefore, 2u);
    }

    EXPECT_EQ(MapPhysicalRange(0x1000, 0), nullptr) << "nothing to map";
    // 0x1000 + 0xFFFFF800 is 0x100000800, which no longer fits in 32 bits. A wrapped sum would
    // look like a tiny range, so the call has to refuse it.
    EXPECT_EQ(MapPhysicalRange(0x1000, 0xFFFFF800), nullptr) << "more than the address space";
}

TEST_P(MapLibTest, CachedWindowsAreSharedAndTheirBytesAreThePhysicalMemory) {
    pal::board::SimBoard& board = OpenBoard();
    auto* a = static_cast<uint8_t*>(MapRegisterCached(0x44000010, 0));
    auto* b = static_cast<uint8_t*>(MapRegisterCached(0x44000FF0, 0));
    auto* cached = static_cast<uint8_t*>(MapRegisterCached(0x44000010, 1));
    ASSERT_NE(a, nullptr);
    // Taking off each page offset leaves the base of the window. Both addresses lie in page
    // 0x44000000 with the same flag, so the bases must be equal.
    EXPECT_EQ(a - 0x10, b - 0xFF0) << "one window for one page";
    EXPECT_NE(a, cached) << "another window for the other flag";

    // Written through one window and read back through an uncached one, the cached one and the
    // board itself: all are views of the same bytes.
    io::Write32(a, 0xCAFEF00D);
    auto* plain = static_cast<uint8_t*>(MapRegister(0x44000010));
    EXPECT_EQ(io::Read32(plain), 0xCAFEF00Du);
    EXPECT_EQ(io::Read32(cached), 0xCAFEF00Du);
    EXPECT_EQ(board.Peek(0x44000010), 0xCAFEF00Du) << "the memory file holds it";
    // A MapRegister window belongs to the caller, who has to unmap it; the windows from
    // MapRegisterCached stay in the table.
    UnmapRegister(plain);

    // 16 windows in all: with the two of page 0, 14 more pages fit, and a 17th does not.
    std::vector<uint8_t*> windows;
    for (uint32_t page = 1; page <= 14; ++page) {
        windows.push_back(static_cast<uint8_t*>(MapRegisterCached(0x44000000 + page * 0x1000, 0)));
        ASSERT_NE(windows.back(), nullptr);
    }
    EXPECT_EQ(MapRegisterCached(0x44100000, 0), nullptr);
    // Page 3 was the third one mapped, hence index 2, plus the offset 4 of 0x44003004. The lookup
    // must come before the check for a free slot, or a full table would refuse pages it already
    // holds.
    EXPECT_EQ(MapRegisterCached(0x44003004, 0), windows[2] + 4) << "a page in the table is still found";
}

TEST_P(MapLibTest, PhysicalBlocksAreMappedIntoTheProcess) {
    pal::board::SimBoard& board = OpenBoard();
    uint32_t physical = 0;
    // The third argument is an alignment mask: 0xFFFF asks for a physical address that is a
    // multiple of 0x10000.
    auto* block = static_cast<uint8_t*>(AllocPhysMemCompat(0x3000, 4, 0xFFFF, 0, &physical));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(physical % 0x10000, 0u) << "aligned as asked";
    // 0x2FFC is the last word of the 0x3000 bytes, so this also shows that the third page is
    // mapped and physically follows the first two.
    io::Write32(block + 0x2FFC, 0x12345678);
    EXPECT_EQ(board.Peek(physical + 0x2FFC), 0x12345678u);
    const std::vector<std::string> services = board.Log().KernelServices();
    ASSERT_FALSE(services.empty());
    // Only the start of the line is compared, which pins the four arguments in their order and
    // leaves the rest of the line open.
    EXPECT_EQ(services.front().rfind("AllocPhysMem 0x3000 0x4 0xffff 0x0", 0), 0u) << services.front();
    if (GetParam()) {
        EXPECT_EQ(FreePhysMemCompat(block), 1u);
    } else {
        // The kernel address was handed back once the block was mapped.
        EXPECT_EQ(services.back().rfind("BlockMapped 0x", 0), 0u) << services.back();
        EXPECT_EQ(FreePhysMemCompat(block), 0u) << "unmapped only; the block stays allocated";
        uint32_t second = 0;
        ASSERT_NE(AllocPhysMemCompat(0x1000, 4, 0, 0, &second), nullptr);
        // The first block is still allocated after the user-mode free, so the next allocation must
        // not receive its address.
        EXPECT_NE(second, physical);
    }
}

TEST_P(MapLibTest, MemoryServicesPassTheirArgumentsThrough) {
    pal::board::SimBoard& board = OpenBoard();
    // Every argument has a different value, so a swapped or dropped one would show in the logged
    // lines.
    MemoryServiceCompat(1, 2, 3, 4, 5);
    KernelModeMemCall(6, 7, 8, 9);
    const std::vector<std::string> services = board.Log().KernelServices();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0], "MemoryService 0x1 0x2 0x3 0x4 0x5");
    EXPECT_EQ(services[1], "MemoryCall 0x6 0x7 0x8 0x9");
    EXPECT_EQ(board.Log().OemCalls(kIoctlKernelCall), GetParam() ? 0u : 3u) << "the table, then one call each";
}

// Physical addresses are 32 bits: a window that would run past the last page is not mapped
// onto whatever lies beyond 4 GB.
TEST_P(MapLibTest, NothingIsMappedPastTheEndOfThe32BitAddressSpace) {
    OpenBoard();
    // 0xFFFFF000 + 0x2000 passes 4 GB by one page. The whole request is refused instead of being
    // cut down to the part that exists.
    EXPECT_EQ(MapPhysicalRange(0xFFFFF000, 0x2000), nullptr);
    EXPECT_EQ(MapPhysicalRange(0xFFFFFFF0, 0x20), nullptr) << "crosses the end by 16 bytes";
    EXPECT_EQ(MapPhysicalRange(0xF0000000, 0x20000000), nullptr) << "the second chunk would lie past the end";
    // This range ends exactly at 0x100000000, which is allowed: the limit applies to the last
    // byte, not to the address after it.
    void* last = MapPhysicalRange(0xFFFFF000, 0x1000);
    ASSERT_NE(last, nullptr) << "the last page itself is there";
    EXPECT_EQ(PhysicalOf(At(last, 0xFFC)), 0xFFFFFFFCu);
    UnmapRegister(last);

    // A register on the last page gets that page only.
    void* reg = MapRegister(0xFFFFF004);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(PhysicalOf(At(reg, 0xFF8)), 0xFFFFFFFCu);
    EXPECT_FALSE(PhysicalOf(At(reg, 0xFFC))) << "nothing past 0xFFFFFFFF";
    UnmapRegister(reg);
}

// Cached windows are the library's and live as long as the process: an unmap of one must not
// leave the table pointing at released address space.
TEST_P(MapLibTest, CachedWindowsOutliveAnUnmapOfTheirPointer) {
    pal::board::SimBoard& board = OpenBoard();
    auto* window = static_cast<uint8_t*>(MapRegisterCached(0x44000010, 0));
    ASSERT_NE(window, nullptr);
    UnmapRegister(window);
    // Unmapping twice shows that a repeated call does not release the window either.
    UnmapRegister(window);
    auto* again = static_cast<uint8_t*>(MapRegisterCached(0x44000010, 0));
    // These are ASSERTs because the write below goes through the pointer; continuing with an
    // unmapped window would crash the test program instead of failing one test.
    ASSERT_EQ(again, window);
    ASSERT_EQ(PhysicalOf(again), 0x44000010u) << "the window is still mapped";
    io::Write32(again, 0x5AFE5AFE);
    EXPECT_EQ(board.Peek(0x44000010), 0x5AFE5AFEu);
}

// Runs every TEST_P above once per mode and puts UserMode or KernelMode in the test's name, so a
// failure shows which mode broke.
INSTANTIATE_TEST_SUITE_P(Modes, MapLibTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "KernelMode" : "UserMode"; });

class MapLibImageTest : public SimBoardTest {};

TEST_F(MapLibImageTest, WithoutTheImagesServicesUserModeMapsNothing) {
    velmora::test::DebugOutCapture capture;
    // With no functions the table is still answered but empty, so the allocation fails for want of
    // its entry. The processor matters as well, since the message expected below is the one for
    // Tegra.
    pal::board::SimBoard& board = Open("Tegra2", "KernelFunctions=0\n");
    uint32_t physical = 0;
    EXPECT_EQ(AllocPhysMemCompat(0x1000, 4, 0, 0, &physical), nullptr) << "no allocation entry in the table";
    EXPECT_NE(capture.text().find("AllocPhysMemCompat ERROR: On Nvidia Tegra CPUs, this function only works with "
                                  "WinCE 6/7 V1.2beta2 and later!\n\r"),
              std::string::npos);
    // An empty handler takes the kernel call away altogether. From here on user mode cannot reach
    // the kernel's copy service, and each of the three ways to map must answer null.
    board.Oem().SetHandler(kIoctlKernelCall, {});
    EXPECT_EQ(MapRegister(0x60006000), nullptr);
    EXPECT_EQ(MapPhysicalRange(0x60006000, 16), nullptr);
    EXPECT_EQ(MapRegisterCached(0x60006000, 0), nullptr);
}

// The runtime's system driver and the board programs see one physical memory (memory
// beyond the boot flash, whose model answers the low 64 MB with its commands).
TEST_F(MapLibImageTest, TheSystemDriversWindowsSeeTheSameBytes) {
    sysdrv::test::LzsDevice lzs;
    ASSERT_TRUE(lzs.Activate());
    std::string error;
    // Opened directly instead of through Open(), whose description names its own memory.bin. The
    // board must use the driver's memory file, so the device has to be activated first.
    ASSERT_TRUE(pal::board::OpenBoardFromText(
        "[Board]\nProcessor=PXA270\nStateDirectory=state\nMemoryFile=" + lzs.memoryFile() + "\n", dir.path(), &error))
        << error;
    // 0x08100010 lies at 129 MB, clear of the low 64 MB that the flash model answers.
    void* reg = MapRegister(0x08100010);
    ASSERT_NE(reg, nullptr);
    io::Write32(reg, 0x600DCAFE);

    LZS_MapDescriptor descriptor{};
    LZS_MapRequest request{};
    request.Descriptor = &descriptor;
    request.PhysAddr = 0x08100010;
    request.Size = 4;
    request.MapPhysical = 1;
    request.AddressDivisor = 1;
    // The mapping is made for the process named here. It is the test's own, so the UserAddress
    // that comes back can be used directly below.
    request.CallerProcess = static_cast<uint32_t>(::getpid());
    uint32_t status = 0;
    ASSERT_TRUE(lzs.Io(IOCTL_LZS_MAP_PHYSICAL, request, &status));
    ASSERT_EQ(status, LZS_STATUS_OK);
    // Volatile makes the compiler really load and store through the driver's view, although it
    // sees no connection between that memory and reg.
    auto* runtimeView = static_cast<volatile uint32_t*>(descriptor.UserAddress);
    EXPECT_EQ(*runtimeView, 0x600DCAFEu);
    *runtimeView = 0x0BADF00D;
    // The check runs in both directions: the board's write was seen by the driver's view, and now
    // the driver's write is seen by the board.
    EXPECT_EQ(io::Read32(reg), 0x0BADF00Du);
    // The same request is passed again because its descriptor holds the result of the mapping that
    // is to be undone.
    ASSERT_TRUE(lzs.Io(IOCTL_LZS_UNMAP_PHYSICAL, request, &status));
}

}  // namespace
}  // namespace bsp::test
