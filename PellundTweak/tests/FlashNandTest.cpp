// The flash library's NAND side against the simulated board's data flash controller: chip
// identification and timing, the boot area around the relocation table, relocation of blocks
// that fail into the reserved area with the table and the map that every process shares, ECC
// results, the PXA310 marker and the lock between processes.
#include "FlashFixture.h"

#include "CoprocLib.h"
#include "FlashNandBbmt.h"
#include "FlashNandTables.h"
#include "PalSync.h"
#include "SimNandDfc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tweak::test {
namespace {

using pal::board::SimNandDfc;

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = kPage * 64;
constexpr uint64_t kDfc = SimNandDfc::kBase;

class FlashNandTest : public FlashTest {
protected:
    static SimNandDfc& Nand(pal::board::SimBoard& board) {
        auto* nand = board.Find<SimNandDfc>();
        if (nand == nullptr) throw std::runtime_error("no NAND controller on the board");
        return *nand;
    }

    static std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
        return bytes;
    }

    static std::vector<uint8_t> PhysicalPage(SimNandDfc& nand, uint32_t page, std::vector<uint8_t>* spare = nullptr) {
        std::vector<uint8_t> data(kPage);
        std::vector<uint8_t> s(64);
        EXPECT_TRUE(nand.PeekPage(page, data.data(), s.data()));
        if (spare != nullptr) *spare = s;
        return data;
    }

    // The shared bad-block map as another process of the device finds it; empty when none.
    static std::vector<uint8_t> SharedMap(pal::board::SimBoard& board) {
        const std::string name = pal::SyncObjectName(board.ObjectName(u"NAND_FLASH_BBMT"));
        const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) return {};
        std::vector<uint8_t> bytes(flash::kBbmtBytes);
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        ::close(fd);
        if (n != static_cast<ssize_t>(bytes.size())) return {};
        return bytes;
    }

    static uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
};

TEST_F(FlashNandTest, TimingRegistersFromTheChipTableAtBothControllerClocks) {
    const struct {
        const char* processor;
        uint32_t mhz;
        uint32_t readCycles;  // of the generic entry, which identifies the chip
    } cases[] = {{"PXA320", 104, 5}, {"PXA300", 156, 4}, {"PXA310", 156, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        tweak::testing::ResetFlashLib();
        pal::board::SimBoard& board = Open(c.processor);
        ASSERT_EQ(FlashInit(), kFlashNand);
        uint32_t ndtr0 = 0, ndtr1 = 0;
        NandTimingRegisters(*flash::NandChipOf(0xDCEC), c.mhz, &ndtr0, &ndtr1);
        EXPECT_EQ(board.Peek(kDfc + SimNandDfc::kNdtr0), ndtr0);
        EXPECT_EQ(board.Peek(kDfc + SimNandDfc::kNdtr1), ndtr1);
        if (c.mhz == 156) {
            EXPECT_EQ(ndtr0, 0x0023090Bu);
            EXPECT_EQ(ndtr1, 0x0F4E0091u);
        }
        // The generic entry's timing comes first, then the chip's own.
        const auto timing = Written(board, kDfc + SimNandDfc::kNdtr0, kDfc + SimNandDfc::kNdtr0 + 4);
        ASSERT_EQ(timing.size(), 2u);
        NandTimingRegisters(flash::kNandChipTable[0], c.mhz, &ndtr0, &ndtr1);
        EXPECT_EQ(timing[0], ndtr0);
        // The chip's reset (the first command) used the generic entry's address cycles.
        const auto commands = Written(board, kDfc + SimNandDfc::kNdcb0, kDfc + SimNandDfc::kNdcb0 + 4);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands[0], 0xFFu | 5u << 21);
        // The recovery pass before the chip is known reads with the generic address cycles.
        const auto firstRead = std::find_if(commands.begin(), commands.end(), [](uint64_t w) { return (w & 0xFFFF) == 0x3000; });
        ASSERT_NE(firstRead, commands.end());
        EXPECT_EQ(*firstRead >> 16 & 7, c.readCycles);
        EXPECT_EQ(FlashChipKind(), 1u);
        EXPECT_EQ(FlashSize(), (4096u - 81u) * kBlock);
        ASSERT_NE(FlashOperations(), nullptr);
        EXPECT_EQ(FlashOperations()->pageSize(), kPage);
        EXPECT_EQ(FlashOperations()->blockSize(0), kBlock);
        // The operations read with ECC and spare area on.
        uint8_t word[4];
        ASSERT_EQ(FlashOperations()->read(word, kBlock, 4), 1u);
        EXPECT_EQ(board.Peek(kDfc) >> 30, 3u);
    }
}

TEST_F(FlashNandTest, UnknownChipsAreDecodedOrRefused) {
    pal::board::SimBoard& board = Open("PXA320");
    // A maker the table does not know, 64 pages per block: decoded from the ID.
    Nand(board).SetChip(0x9510DC98, 4096);
    ASSERT_EQ(FlashInit(), kFlashNand);
    EXPECT_EQ(FlashChipKind(), 0u);
    EXPECT_EQ(FlashOperations()->pageSize(), kPage);
    tweak::testing::ResetFlashLib();
    // A fourth ID byte the library cannot read: not supported.
    Nand(Open("PXA320")).SetChip(0x9630DC98, 4096);
    EXPECT_EQ(FlashInit(), kFlashNone);
    EXPECT_EQ(FlashLastError(), kFlashErrUnsupported);
    EXPECT_EQ(FlashOperations(), nullptr);
}

TEST_F(FlashNandTest, BootAreaSkipsTheTablePageAndRefusesItsLastPage) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    const std::vector<uint8_t> p64 = Pattern(kPage, 64);
    ASSERT_TRUE(nand.PokePage(64, p64.data(), nullptr));
    ASSERT_EQ(FlashInit(), kFlashNand);
    const FlashOps& ops = *FlashOperations();

    std::vector<uint8_t> back(kPage);
    ASSERT_EQ(ops.read(back.data(), 63 * kPage, kPage), 1u);
    EXPECT_EQ(back, p64);
    // A write of logical pages 62 and 63 lands in physical 62 and 64; the table page stays.
    const std::vector<uint8_t> two = Pattern(2 * kPage, 7);
    ASSERT_TRUE(nand.PokePage(64, std::vector<uint8_t>(kPage, 0xFF).data(), nullptr));
    ASSERT_EQ(ops.write(two.data(), 62 * kPage, 2 * kPage), 1u);
    EXPECT_EQ(PhysicalPage(nand, 62), std::vector<uint8_t>(two.begin(), two.begin() + kPage));
    EXPECT_EQ(PhysicalPage(nand, 64), std::vector<uint8_t>(two.begin() + kPage, two.end()));
    const std::vector<uint8_t> table = PhysicalPage(nand, 63);
    EXPECT_EQ(Le16(table, 0), 0x524E);
    EXPECT_EQ(Le16(table, 4), 0xFFFF);

    // Logical page 127 has no page: it reads erased, whatever physical 127 holds ...
    ASSERT_TRUE(nand.PokePage(127, Pattern(kPage, 1).data(), nullptr));
    std::vector<uint8_t> around(3 * kPage, 0);
    ASSERT_EQ(ops.read(around.data(), 126 * kPage, 3 * kPage), 1u);
    EXPECT_EQ(std::vector<uint8_t>(around.begin() + kPage, around.begin() + 2 * kPage), std::vector<uint8_t>(kPage, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(around.begin(), around.begin() + kPage), PhysicalPage(nand, 127));
    EXPECT_EQ(std::vector<uint8_t>(around.begin() + 2 * kPage, around.end()), PhysicalPage(nand, 128));
    // ... and takes nothing but erased bytes; a refused write writes nothing at all.
    const uint32_t programs = nand.Chip().programs;
    std::vector<uint8_t> data(3 * kPage, 0xFF);
    data[0] = 0;
    data[kPage + 100] = 0x5A;
    EXPECT_EQ(ops.write(data.data(), 126 * kPage, 3 * kPage), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrCommand);
    EXPECT_EQ(nand.Chip().programs, programs);
    data[kPage + 100] = 0xFF;
    EXPECT_EQ(ops.write(data.data(), 126 * kPage, 3 * kPage), 1u);
    EXPECT_EQ(nand.Chip().programs, programs + 2);
    EXPECT_EQ(PhysicalPage(nand, 127)[0], 0);
}

// The child of the relocation test: a process of its own, which finds the map by its magic
// (the table on the flash is gone, so it could not build it) and reads the relocated block.
int ReadRelocatedBlockInAnotherProcess(const std::vector<uint8_t>& expected, uint32_t at) {
    const pid_t child = ::fork();
    if (child == 0) {
        tweak::testing::ForgetFlashLibInForkedChild();
        if (FlashInit() != kFlashNand) ::_exit(2);
        std::vector<uint8_t> back(expected.size());
        if (!FlashLock(1000)) ::_exit(3);
        const uint32_t read = FlashOperations()->read(back.data(), at, static_cast<uint32_t>(back.size()));
        FlashUnlock();
        ::_exit(read != 0 && back == expected ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FlashNandTest, ABadBlockDuringAWriteMovesToTheTopOfTheReservedArea) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    ASSERT_EQ(FlashInit(), kFlashNand);
    const FlashOps& ops = *FlashOperations();
    EXPECT_EQ(flash::NandReservedBlocks(4096), 81u);

    // Two pages of block 5 are written, with a spare byte the controller keeps; then the
    // block fails on the third.
    const uint32_t block = 5;
    const std::vector<uint8_t> data = Pattern(3 * kPage, 3);
    ASSERT_EQ(ops.write(data.data(), block * kBlock, 2 * kPage), 1u);
    std::vector<uint8_t> spare(64, 0xFF);
    spare[0] = 0x11;
    spare[39] = 0x39;
    ASSERT_TRUE(nand.PokePage(block * 64 + 1, nullptr, spare.data()));
    nand.SetBad(block, true);
    ASSERT_TRUE(FlashLock(1000));
    ASSERT_EQ(ops.write(data.data() + 2 * kPage, block * kBlock + 2 * kPage, kPage), 1u);
    FlashUnlock();

    // The first replacement is the last block; the pages before moved with their spare.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(PhysicalPage(nand, 4095 * 64 + i),
                  std::vector<uint8_t>(data.begin() + i * kPage, data.begin() + (i + 1) * kPage)) << i;
    }
    std::vector<uint8_t> moved;
    PhysicalPage(nand, 4095 * 64 + 1, &moved);
    EXPECT_EQ(moved[0], 0x11);
    EXPECT_EQ(moved[39], 0x39);
    EXPECT_EQ(PhysicalPage(nand, 4095 * 64 + 3), std::vector<uint8_t>(kPage, 0xFF));
    // The table on the flash and the shared map have it.
    const std::vector<uint8_t> table = PhysicalPage(nand, 63);
    EXPECT_EQ(Le16(table, 0), 0x524E);
    EXPECT_EQ(Le16(table, 4), block);
    EXPECT_EQ(Le16(table, 6), 4095);
    EXPECT_EQ(Le16(table, 8), 0xFFFF);
    const std::vector<uint8_t> map = SharedMap(board);
    ASSERT_EQ(map.size(), flash::kBbmtBytes);
    EXPECT_TRUE(flash::BbmtValid(map.data()));
    EXPECT_EQ(flash::BbmtPhysical(map.data(), block), 4095);
    EXPECT_EQ(flash::BbmtPhysical(map.data(), block + 1), block + 1);
    std::vector<uint8_t> back(3 * kPage);
    ASSERT_EQ(ops.read(back.data(), block * kBlock, 3 * kPage), 1u);
    EXPECT_EQ(back, data);

    // Another process uses the map as it finds it.
    std::vector<uint8_t> noTable(kPage, 0);
    ASSERT_TRUE(nand.PokePage(63, noTable.data(), nullptr));
    EXPECT_EQ(ReadRelocatedBlockInAnotherProcess(data, block * kBlock), 0);

    // Once no process has the map any more, the next one builds it from the table: gone.
    tweak::testing::ResetFlashLib();
    EXPECT_TRUE(SharedMap(board).empty());
    EXPECT_EQ(FlashInit(), kFlashNone);
    EXPECT_EQ(FlashLastError(), kFlashErrNoTables);
}

TEST_F(FlashNandTest, RelocationsStopAtTheReservedArea) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    nand.SetChip(0x9510F1EC, 1024);  // 20 reserved blocks: 1004-1023
    for (uint32_t b = 1004; b < 1024; ++b) nand.SetBad(b, true);
    nand.SetBad(10, true);
    ASSERT_EQ(FlashInit(), kFlashNand);
    EXPECT_EQ(FlashSize(), 1004u * kBlock);
    const std::vector<uint8_t> data = Pattern(kPage, 9);
    EXPECT_EQ(FlashOperations()->write(data.data(), 10 * kBlock, kPage), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrNoSpare);
    EXPECT_EQ(nand.Chip().erases, 0u);
    // Neither the table nor the map took a replacement that failed.
    const std::vector<uint8_t> table = PhysicalPage(nand, 63);
    EXPECT_EQ(Le16(table, 4), 0xFFFF);
    EXPECT_EQ(flash::BbmtPhysical(SharedMap(board).data(), 10), 10);

    // With one good block left the write goes there, past the failed ones.
    nand.SetBad(1010, false);
    EXPECT_EQ(FlashOperations()->write(data.data(), 10 * kBlock, kPage), 1u);
    EXPECT_EQ(PhysicalPage(nand, 1010 * 64), data);
    EXPECT_EQ(flash::BbmtPhysical(SharedMap(board).data(), 10), 1010);
    // The table: every replacement tried, the failed ones voided, the one in use last.
    const std::vector<uint8_t> after = PhysicalPage(nand, 63);
    const uint32_t entries = 1023 - 1010 + 1;
    for (uint32_t i = 0; i + 1 < entries; ++i) {
        EXPECT_EQ(Le16(after, 4 + 4 * i), 0) << i;
        EXPECT_EQ(Le16(after, 6 + 4 * i), 1023 - i) << i;
    }
    EXPECT_EQ(Le16(after, 4 + 4 * (entries - 1)), 10);
    EXPECT_EQ(Le16(after, 6 + 4 * (entries - 1)), 1010);
}

TEST_F(FlashNandTest, EccResults) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    const std::vector<uint8_t> data = Pattern(kPage, 21);
    ASSERT_TRUE(nand.PokePage(3 * 64, data.data(), nullptr));
    ASSERT_EQ(FlashInit(), kFlashNand);
    const FlashOps& ops = *FlashOperations();
    std::vector<uint8_t> back(kPage);

    nand.InjectEcc(3 * 64, SimNandDfc::Ecc::Corrected);
    EXPECT_EQ(ops.read(back.data(), 3 * kBlock, kPage), 1u);
    EXPECT_EQ(FlashLastError(), kFlashErrCorrected);
    EXPECT_EQ(back, data);

    nand.InjectEcc(3 * 64, SimNandDfc::Ecc::Uncorrectable);
    EXPECT_EQ(ops.read(back.data(), 3 * kBlock, kPage), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrUncorrectable);
    EXPECT_EQ(ops.readWord(3 * kBlock), 0xFFFFFFFFu);

    // Without a clean page in block 0 to bring the controller back, a controller failure.
    for (uint32_t p = 0; p < 63; ++p) nand.InjectEcc(p, SimNandDfc::Ecc::Corrected);
    EXPECT_EQ(ops.read(back.data(), 3 * kBlock, kPage), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrCommand);

    // With ECC off the controller reports nothing.
    ops.setEcc(0);
    EXPECT_EQ(ops.read(back.data(), 3 * kBlock, kPage), 1u);
    EXPECT_EQ(FlashLastError(), kFlashErrNone);
    EXPECT_EQ(board.Peek(kDfc) >> 30, 2u);  // spare on, ECC off
    ops.setEcc(1);
}

TEST_F(FlashNandTest, Pxa310MarkerGoesIntoTheFlashNotIntoTheCallersData) {
    const struct {
        const char* processor;
        uint32_t start;
        uint32_t marked;  // flash byte of the marker, or none
    } cases[] = {{"PXA310", 0, 4}, {"PXA310", 4, 4}, {"PXA310", 8, 0}, {"PXA320", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + " at " + std::to_string(c.start));
        tweak::testing::ResetFlashLib();
        pal::board::SimBoard& board = Open(c.processor);
        ASSERT_EQ(FlashInit(), kFlashNand);
        ASSERT_EQ(FlashOperations()->eraseRange(0, 1), 1u);
        std::vector<uint8_t> data = Pattern(64, 1);
        const std::vector<uint8_t> original = data;
        ASSERT_EQ(FlashOperations()->write(data.data(), c.start, 64), 1u);
        EXPECT_EQ(data, original);
        const std::vector<uint8_t> page = PhysicalPage(Nand(board), 0);
        for (uint32_t i = 0; i < 64; ++i) {
            const uint32_t at = c.start + i;
            const bool inMarker = c.marked != 0 && at >= c.marked && at < c.marked + 4;
            const uint8_t expected = inMarker ? static_cast<uint8_t>(0x54494D48u >> (8 * (at - c.marked))) : original[i];
            ASSERT_EQ(page[at], expected) << at;
        }
    }
}

TEST_F(FlashNandTest, AMapEntryBeyondTheChipIsNotAddressed) {
    pal::board::SimBoard& board = Open("PXA320");
    ASSERT_EQ(FlashInit(), kFlashNand);
    // Another process left a block number in the shared map that the chip does not have.
    const int fd = ::shm_open(pal::SyncObjectName(board.ObjectName(u"NAND_FLASH_BBMT")).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const uint8_t beyond[2] = {0x00, 0x20};  // block 8192
    ASSERT_EQ(::pwrite(fd, beyond, 2, 4 + 2 * 7), 2);
    ::close(fd);
    const uint32_t programs = Nand(board).Chip().programs;
    uint8_t word[4] = {0, 0, 0, 0};
    EXPECT_EQ(FlashOperations()->read(word, 7 * kBlock, 4), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrNoTables);
    EXPECT_EQ(FlashOperations()->write(word, 7 * kBlock, 4), 0u);
    EXPECT_EQ(FlashOperations()->eraseRange(7 * kBlock, 4), 0u);
    EXPECT_EQ(FlashLastError(), kFlashErrNoTables);
    EXPECT_EQ(Nand(board).Chip().programs, programs);
    EXPECT_EQ(FlashOperations()->read(word, 8 * kBlock, 4), 1u);
}

int g_progress = 0;
int StopAtThird(uint32_t, uint32_t) { return ++g_progress < 3; }

TEST_F(FlashNandTest, EraseKeepsTheTableRelocatesBadBlocksAndStopsOnRequest) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    ASSERT_EQ(FlashInit(), kFlashNand);
    const FlashOps& ops = *FlashOperations();
    std::vector<uint8_t> data = Pattern(4 * kBlock, 5);
    std::fill(data.begin() + 127 * kPage, data.begin() + 128 * kPage, uint8_t{0xFF});  // the boot area's gap
    ASSERT_EQ(ops.write(data.data(), 0, 4 * kBlock), 1u);
    nand.SetBad(2, true);
    EXPECT_EQ(ops.eraseRange(100, 3 * kBlock), 1u);  // blocks 0-3
    std::vector<uint8_t> back(4 * kBlock);
    ASSERT_EQ(ops.read(back.data(), 0, 4 * kBlock), 1u);
    EXPECT_EQ(back, std::vector<uint8_t>(4 * kBlock, 0xFF));
    const std::vector<uint8_t> table = PhysicalPage(nand, 63);
    EXPECT_EQ(Le16(table, 0), 0x524E);
    EXPECT_EQ(Le16(table, 4), 2);
    EXPECT_EQ(Le16(table, 6), 4095);
    EXPECT_EQ(Le16(table, 8), 0xFFFF);
    // Beyond the usable size nothing is erased.
    EXPECT_EQ(ops.eraseRange(FlashSize() - kBlock, kBlock + 1), 0u);

    ASSERT_EQ(ops.write(data.data(), 8 * kBlock, 4 * kBlock), 1u);
    const uint32_t erases = nand.Chip().erases;
    g_progress = 0;
    FlashSetProgress(StopAtThird, kBlock);
    EXPECT_EQ(ops.eraseRange(8 * kBlock, 4 * kBlock), 0u);
    FlashSetProgress(nullptr, 0);
    EXPECT_EQ(g_progress, 3);
    // The callback comes before every block: the third and fourth stay.
    EXPECT_EQ(nand.Chip().erases, erases + 2);
    EXPECT_EQ(ops.readWord(9 * kBlock), 0xFFFFFFFFu);
    EXPECT_EQ(ops.readWord(10 * kBlock), uint32_t{data[2 * kBlock]} | data[2 * kBlock + 1] << 8 |
                                                data[2 * kBlock + 2] << 16 | uint32_t{data[2 * kBlock + 3]} << 24);
}

TEST_F(FlashNandTest, FamilyThreeOnTwoChipsReadsAtItsPriority) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    nand.SetChip(0x9510DCAD, 8192, 0x40000);
    ASSERT_EQ(FlashInit(), kFlashNand);
    EXPECT_EQ(FlashChipKind(), 3u);
    const FlashOps& ops = *FlashOperations();
    // Block 5000 lies on the second chip.
    const std::vector<uint8_t> data = Pattern(kPage, 33);
    ASSERT_EQ(ops.write(data.data(), 5000 * kBlock, kPage), 1u);
    EXPECT_EQ(PhysicalPage(nand, 5000 * 64), data);
    int policy = -1;
    sched_param before{};
    ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policy, &before), 0);
    bsp::test::DebugCapture capture;
    std::vector<uint8_t> back(kPage);
    ASSERT_EQ(ops.read(back.data(), 5000 * kBlock, kPage), 1u);
    ASSERT_EQ(ops.read(back.data(), 5000 * kBlock, kPage), 1u);
    EXPECT_EQ(back, data);
    // The priority is back as it was; where real-time scheduling is refused, said once.
    int after = -1;
    sched_param now{};
    ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &after, &now), 0);
    EXPECT_EQ(after, policy);
    EXPECT_EQ(now.sched_priority, before.sched_priority);
    const std::string text = capture.text();
    size_t lines = 0;
    for (size_t at = text.find("thread priority"); at != std::string::npos; at = text.find("thread priority", at + 1)) ++lines;
    EXPECT_LE(lines, 1u);
}

TEST_F(FlashNandTest, FindOsImageOverNand) {
    pal::board::SimBoard& board = Open("PXA320");
    SimNandDfc& nand = Nand(board);
    ASSERT_EQ(FlashInit(), kFlashNand);
    uint32_t offset = 0, size = 0;
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u);
    // A "COMP" image at logical 0x80000 (block 4), which the map moved to block 4095.
    ASSERT_TRUE(FlashLock(1000));
    nand.SetBad(4, true);
    std::vector<uint8_t> head(kPage, 0xFF);
    const uint8_t comp[12] = {'C', 'O', 'M', 'P', 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00};
    std::memcpy(head.data(), comp, sizeof(comp));
    ASSERT_EQ(FlashOperations()->write(head.data(), 0x80000, kPage), 1u);
    FlashUnlock();
    EXPECT_EQ(PhysicalPage(nand, 4095 * 64)[0], 'C');
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 1u);
    EXPECT_EQ(offset, 0x80000u);
    EXPECT_EQ(size, 0x1000u + 20);
}

TEST_F(FlashNandTest, TheLockSerialisesProcessesOfTheDevice) {
    Open("PXA310");
    ASSERT_EQ(FlashInit(), kFlashNand);
    const FlashOps& ops = *FlashOperations();
    ASSERT_EQ(ops.programWord(7 * kBlock, 0), 1u);
    ASSERT_EQ(FlashLock(0), 1u);
    EXPECT_EQ(EraseInAnotherProcess(7 * kBlock), 1);
    EXPECT_EQ(ops.readWord(7 * kBlock), 0u);
    FlashUnlock();
    EXPECT_EQ(EraseInAnotherProcess(7 * kBlock), 0);
    EXPECT_EQ(ops.readWord(7 * kBlock), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tweak::test
