// The on-module flash library against the simulated board's NOR pair: probing, unlocking,
// erasing, buffered writes, a chip that stays busy, and the search for the system image.
#include "FlashFixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tweak::test {
namespace {

using pal::board::SimNorFlash;

constexpr uint32_t kFlash16M = 0x1000000;

class FlashLibTest : public FlashTest {
protected:

    // Fills [at, at + bytes.size()) of the array as the test's own side, without commands.
    static void Place(pal::board::SimBoard& board, uint32_t at, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) board.Poke(at + i, bytes[i], 8);
    }
    static void PlaceWord(pal::board::SimBoard& board, uint32_t at, uint32_t value) { board.Poke(at, value, 32); }

    // The writes of one command value in [from, to).
    static size_t Commands(pal::board::SimBoard& board, uint64_t from, uint64_t to, uint32_t command) {
        size_t n = 0;
        for (const auto& e : board.Log().Writes(from, to)) n += e.value == command ? 1 : 0;
        return n;
    }
};

TEST_F(FlashLibTest, NorProbeSizesTheFlashAndUnlocksBlocksFromTheBootArea) {
    pal::board::SimBoard& board = Open("PXA270");
    EXPECT_EQ(FlashInit(), kFlashNor);
    EXPECT_EQ(FlashSize(), kFlash16M);
    EXPECT_EQ(FlashChipKind(), 1u);
    ASSERT_NE(FlashOperations(), nullptr);
    EXPECT_EQ(FlashOperations()->pageSize, nullptr);
    EXPECT_TRUE(Nor(board).Locked(0));
    EXPECT_TRUE(Nor(board).Locked(0x30000));
    EXPECT_FALSE(Nor(board).Locked(0x40000));
    EXPECT_FALSE(Nor(board).Locked(kFlash16M - 4));
    // The pair is left in read-array mode: the array reads as it stands.
    EXPECT_EQ(board.ReadRegister(0x40000), 0xFFFFFFFFu);
    EXPECT_EQ(FlashInit(), kFlashNor);  // once initialised, at once
}

TEST_F(FlashLibTest, NorFamilyByDeviceCodeAndBootBlocks) {
    struct Case {
        uint32_t code;
        uint32_t family;
        uint32_t bootBlock;
    };
    const Case cases[] = {{0x17, 1, 0x40000},    {0x8802, 2, 0x40000}, {0x891C, 3, 0x10000},
                          {0x8818, 4, 0x40000},  {0x8821, 5, 0x10000}, {0x881E, 6, 0x40000},
                          {0x1234, 0, 0x40000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        tweak::testing::ResetFlashLib();
        pal::board::SimBoard& board = Open("PXA270");
        Nor(board).SetIdentity(0x00890089, c.code | c.code << 16);
        Nor(board).SetSizeByte(22);
        ASSERT_EQ(FlashInit(), kFlashNor);
        EXPECT_EQ(FlashChipKind(), c.family);
        EXPECT_EQ(FlashSize(), 0x800000u);
        EXPECT_EQ(FlashOperations()->blockSize(0), c.bootBlock);
        EXPECT_EQ(FlashOperations()->blockSize(0x40000), 0x40000u);
    }
}

TEST_F(FlashLibTest, ForeignMakerFailsAndClosesTheLibrary) {
    pal::board::SimBoard& board = Open("PXA270");
    Nor(board).SetIdentity(0x00200020, 0x00180018);
    EXPECT_EQ(FlashInit(), kFlashNone);
    EXPECT_EQ(FlashOperations(), nullptr);
    EXPECT_EQ(FlashLastError(), kFlashErrUnsupported);
    // Closed, not stuck: a later call probes again.
    Nor(board).SetIdentity(0x00890089, 0x00180018);
    EXPECT_EQ(FlashInit(), kFlashNor);
}

TEST_F(FlashLibTest, TegraReportsItsKindWithoutOperations) {
    Open("Tegra2");
    EXPECT_EQ(FlashInit(), kFlashTegra2);
    EXPECT_EQ(FlashOperations(), nullptr);
    tweak::testing::ResetFlashLib();
    Open("Tegra3");
    EXPECT_EQ(FlashInit(), kFlashTegra3);
}

TEST_F(FlashLibTest, EraseSkipsBlankBlocksAndErasesWrittenOnes) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    const FlashOps& ops = *FlashOperations();
    PlaceWord(board, 0x80000 + 0x100, 0x12345678);
    board.Log().Clear();
    ASSERT_TRUE(FlashLock(1000));
    EXPECT_EQ(ops.eraseRange(0x40000 + 8, 0x40000), 1u);  // two blocks: blank, then written
    FlashUnlock();
    EXPECT_EQ(Commands(board, 0x40000, 0x80000, 0x00200020), 0u);
    EXPECT_EQ(Commands(board, 0x80000, 0xC0000, 0x00200020), 1u);
    EXPECT_EQ(ops.readWord(0x80100), 0xFFFFFFFFu);
    EXPECT_EQ(Nor(board).Chips().erases, 1u);
    // Beyond the flash nothing is erased; a boot block is unlocked for its erase.
    PlaceWord(board, kFlash16M - 4, 0);
    EXPECT_EQ(ops.eraseRange(kFlash16M - 0x40000, 0x40001), 0u);
    EXPECT_EQ(ops.readWord(kFlash16M - 4), 0u);
    PlaceWord(board, 0x100, 0);
    EXPECT_EQ(ops.eraseRange(0, 4), 1u);
    EXPECT_EQ(ops.readWord(0x100), 0xFFFFFFFFu);
    EXPECT_FALSE(Nor(board).Locked(0));
}

TEST_F(FlashLibTest, BufferedWritesStayInsideTheWriteBuffer) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    const FlashOps& ops = *FlashOperations();
    std::vector<uint8_t> data(201);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t at = 0x40000 + 40;
    board.Log().Clear();
    ASSERT_EQ(ops.write(data.data(), at, static_cast<uint32_t>(data.size())), 1u);
    std::vector<uint8_t> back(data.size() + 3);
    ASSERT_EQ(ops.read(back.data(), at, static_cast<uint32_t>(back.size())), 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[201], 0xFF);  // the last word padded with 0xFF

    // Every chunk: the write-to-buffer command, the count, at most 16 words in one 64-byte line.
    const auto writes = board.Log().Writes(0x40000, 0x80000);
    size_t chunks = 0;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
        if (writes[i].value != 0x00E800E8) continue;
        ++chunks;
        const uint64_t words = (writes[i + 1].value & 0xFFFF) + 1;
        EXPECT_EQ(writes[i + 1].value >> 16, writes[i + 1].value & 0xFFFF);
        EXPECT_LE(words, 16u);
        EXPECT_EQ(writes[i].address / 64, (writes[i].address + words * 4 - 1) / 64);
    }
    EXPECT_EQ(chunks, 4u);  // 6, 16, 16 and 13 words
    EXPECT_EQ(Nor(board).Chips().status & 0x002A002A, 0u);

    // A word program and the range check.
    EXPECT_EQ(ops.programWord(0x40000, 0x0F0F0F0F), 1u);
    EXPECT_EQ(ops.readWord(0x40000), 0x0F0F0F0Fu);
    EXPECT_EQ(ops.write(data.data(), kFlash16M - 4, 8), 0u);
}

TEST_F(FlashLibTest, ABusyChipEndsProgramAndEraseAfterTheirBounds) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    const FlashOps& ops = *FlashOperations();
    PlaceWord(board, 0x40000, 0);
    Nor(board).StayBusy(true);
    uint64_t before = pal::ClockNs();
    EXPECT_EQ(ops.programWord(0x80000, 0), 0u);
    EXPECT_GE(pal::ClockNs() - before, 1000000000ull);
    EXPECT_LT(pal::ClockNs() - before, 1200000000ull);
    before = pal::ClockNs();
    EXPECT_EQ(ops.eraseRange(0x40000, 4), 0u);
    EXPECT_GE(pal::ClockNs() - before, 10000000000ull);
    EXPECT_LT(pal::ClockNs() - before, 10300000000ull);
    // Both leave the pair in read-array mode.
    EXPECT_EQ(Nor(board).Chips().mode, SimNorFlash::ReadArray);
}

int g_calls = 0;
int StopAtSecond(uint32_t, uint32_t) { return ++g_calls < 2; }

TEST_F(FlashLibTest, EraseStopsWhenTheProgressCallbackSaysSo) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    for (uint32_t b = 0x40000; b < 0x140000; b += 0x40000) PlaceWord(board, b, 0);
    g_calls = 0;
    FlashSetProgress(StopAtSecond, 0x40000);
    EXPECT_EQ(FlashOperations()->eraseRange(0x40000, 0x100000), 0u);
    FlashSetProgress(nullptr, 0);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(Nor(board).Chips().erases, 1u);  // the callback comes at 0 and before each later block
    EXPECT_EQ(FlashOperations()->readWord(0x80000), 0u);
}

TEST_F(FlashLibTest, FindOsImage) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    uint32_t offset = 1, size = 1;
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u);
    EXPECT_EQ(FlashFindOsImage(0, &offset, &size), 0u);

    // A compressed image: its block starts with "COMP", its length at word 2.
    PlaceWord(board, 0x300000, 0x504D4F43);
    PlaceWord(board, 0x300008, 0x123456);
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 1u);
    EXPECT_EQ(offset, 0x300000u);
    EXPECT_EQ(size, 0x123456u + 20);

    // An image with its "ECEC" signature before it: found first, its size from the ROM header.
    const uint32_t image = 0x100000, header = 0x180000;
    PlaceWord(board, image + 64, 0x43454345);
    PlaceWord(board, image + 68, header + 0x1000);
    PlaceWord(board, image + 72, header);
    PlaceWord(board, header + 8, 0x1000);
    PlaceWord(board, header + 12, 0x1000 + 0x654321);
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 1u);
    EXPECT_EQ(offset, image);
    EXPECT_EQ(size, 0x654321u);
    // A header that does not agree with the image ends the search with nothing.
    PlaceWord(board, header + 8, 0x2000);
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u);
    // A header offset beyond the flash is not read.
    PlaceWord(board, image + 72, 0xFFFFFFF0);
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u);
    // The search released the lock every time.
    EXPECT_EQ(FlashLock(0), 1u);
    FlashUnlock();
}

// An image whose recorded size the flash cannot hold behind its start is no image: its size
// would wrap to a few bytes, or name bytes beyond the flash's end, and the FlashLayout dialog
// would show, back up and erase that as the image's region.
TEST_F(FlashLibTest, FindOsImageRefusesSizesTheFlashCannotHold) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    const uint32_t total = FlashSize();
    ASSERT_GT(total, 0x400000u);
    uint32_t offset = 0, size = 0;
    PlaceWord(board, 0x300000, 0x504D4F43);
    for (const uint32_t length : {0xFFFFFFF0u, total - 0x300000 - 20 + 1}) {
        SCOPED_TRACE(length);
        PlaceWord(board, 0x300008, length);
        EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u) << std::hex << size;
    }
    PlaceWord(board, 0x300008, total - 0x300000 - 20);  // the largest that fits
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 1u);
    EXPECT_EQ(size, total - 0x300000);
    PlaceWord(board, 0x300000, 0xFFFFFFFF);

    // A ROM header whose end lies before its start.
    const uint32_t image = 0x100000, header = 0x180000;
    PlaceWord(board, image + 64, 0x43454345);
    PlaceWord(board, image + 68, header + 0x1000);
    PlaceWord(board, image + 72, header);
    PlaceWord(board, header + 8, 0x1000);
    PlaceWord(board, header + 12, 0x800);
    EXPECT_EQ(FlashFindOsImage(1, &offset, &size), 0u) << std::hex << size;
    EXPECT_EQ(FlashLock(0), 1u);
    FlashUnlock();
}

TEST_F(FlashLibTest, TheLockSerialisesProcessesOfTheDevice) {
    pal::board::SimBoard& board = Open("PXA270");
    ASSERT_EQ(FlashInit(), kFlashNor);
    PlaceWord(board, 0x80000, 0);
    ASSERT_EQ(FlashLock(0), 1u);
    EXPECT_EQ(EraseInAnotherProcess(0x80000), 1);
    EXPECT_EQ(FlashOperations()->readWord(0x80000), 0u);
    FlashUnlock();
    EXPECT_EQ(EraseInAnotherProcess(0x80000), 0);
    EXPECT_EQ(FlashOperations()->readWord(0x80000), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tweak::test
