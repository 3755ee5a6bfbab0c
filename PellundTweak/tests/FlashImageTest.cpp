// The flash layout's size texts, used bytes and backup image against the simulated NOR flash;
// the image is read back by a parser of its own and compared with the flash.
#include "BinImage.h"
#include "FlashFixture.h"
#include "FlashImage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tweak::test {
namespace {

using pal::board::SimNorFlash;

class ScriptedUi final : public BackupUi {
public:
    bool ConfirmNonContiguous() override {
        ++questions;
        return answerYes;
    }
    void Status(const std::string& text) override { statuses.push_back(text); }
    void ProgressRange(uint32_t maximum) override { range = maximum; }
    void ProgressPosition(uint32_t position) override {
        position_ = position;
        if (++positions == abortAfter) aborted = true;
    }
    void Error(const std::string& text) override { errors.push_back(text); }
    bool Aborted() override { return aborted; }

    bool answerYes = true;
    int questions = 0;
    int positions = 0;
    int abortAfter = -1;
    bool aborted = false;
    uint32_t range = 0;
    uint32_t position_ = 0;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
};

class FlashImageTest : public FlashTest {
protected:
    // A PXA270 with 32 MB of NOR flash, the library initialised.
    pal::board::SimBoard& Start() {
        pal::board::SimBoard& board = Open("PXA270");
        Nor(board).SetSizeByte(24);
        if (FlashInit() != kFlashNor) ADD_FAILURE() << "no NOR flash";
        return board;
    }
    static std::vector<uint8_t> ReadFile(const std::string& path) { return ReadWholeFile(path); }
    // The names in the test's directory that start with `prefix`.
    std::vector<std::string> Files(const std::string& prefix) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
            }
            ::closedir(d);
        }
        return names;
    }
};

TEST_F(FlashImageTest, SizeTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {1048576, "1.00 MB"}, {1048575, "1024.00 KB"}, {1000, "1000 B"}, {1024, "1.00 KB"},
        {0, "0 B"},           {0x0B800000, "184.00 MB"}, {1536, "1.50 KB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FlashSizeText(bytes), text) << bytes;
}

TEST_F(FlashImageTest, UsedBytesEndBehindTheLastWrittenWord) {
    pal::board::SimBoard& board = Start();
    EXPECT_EQ(ScanUsedBytes(0x40000, 0x40000), 0u);
    board.Poke(0x40000 + 0x1234, 0xFFFF00FF);
    EXPECT_EQ(ScanUsedBytes(0x40000, 0x40000), 0x1238u);
    board.Poke(0x40000 + 0x3FFFC, 0);
    EXPECT_EQ(ScanUsedBytes(0x40000, 0x40000), 0x40000u);
    board.Poke(0x40000 + 0x800, 0);
    EXPECT_EQ(ScanUsedBytes(0x40000, 0x1001), 0x804u);  // the short last block first
    EXPECT_EQ(ScanUsedBytes(0x40000, 0), 0u);
}

TEST_F(FlashImageTest, BackupOfBootloaderAndImageMatchesTheFlash) {
    pal::board::SimBoard& board = Start();
    for (uint32_t at = 0; at < 0x1480000; at += 0x1FFF4) board.Poke(at, at * 2654435761u);
    FlashRegion regions[kFlashRegions];
    DefaultFlashRegions(regions);
    ScriptedUi ui;
    const std::string path = dir.path() + "/FlashBackup.bin";
    ASSERT_TRUE(WriteBinImage(path, regions, 1u << kRegionBootloader | 1u << kRegionImage, ui));
    EXPECT_EQ(ui.questions, 1);  // ConfigBlock and Registry lie inside, asked once
    EXPECT_TRUE(ui.errors.empty());
    EXPECT_EQ(ui.range, 0x1400000u >> 10);
    EXPECT_EQ(ui.position_, 0x1400000u >> 10);

    const std::vector<uint8_t> file = ReadFile(path);
    uint32_t start = 1, length = 0;
    const std::vector<Record> records = ParseBin(file, &start, &length);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 0x1480000u);
    EXPECT_EQ(records[0].address, 0u);
    EXPECT_EQ(records[0].length, 0x40000u);
    EXPECT_EQ(records[1].address, 0x80000u);
    EXPECT_EQ(records[1].length, 0x1400000u);
    EXPECT_TRUE(RecordsMatchFlash(file, records, board, 0x7FFC));
    EXPECT_EQ(Files("FlashBackup.bin.").size(), 0u);  // no temporary left
}

TEST_F(FlashImageTest, RefusedAbortedOrFailedBackupsLeaveNoFile) {
    Start();
    FlashRegion regions[kFlashRegions];
    DefaultFlashRegions(regions);
    const std::string path = dir.path() + "/Backup.bin";

    ScriptedUi no;
    no.answerYes = false;
    EXPECT_FALSE(WriteBinImage(path, regions, 1u << kRegionBootloader | 1u << kRegionImage, no));
    EXPECT_EQ(no.questions, 1);

    ScriptedUi abort;
    abort.abortAfter = 3;
    EXPECT_FALSE(WriteBinImage(path, regions, 1u << kRegionImage, abort));
    EXPECT_EQ(abort.positions, 3);

    // The FileSystem region reaches beyond the 32 MB flash: the read fails.
    ScriptedUi failing;
    EXPECT_FALSE(WriteBinImage(path, regions, 1u << kRegionFileSystem, failing));
    EXPECT_EQ(failing.errors, std::vector<std::string>{kReadFailedText});
    EXPECT_TRUE(Files("Backup.bin").empty());

    // An earlier backup of that name stays as it was.
    std::ofstream(path) << "earlier";
    EXPECT_FALSE(WriteBinImage(path, regions, 1u << kRegionFileSystem, failing));
    EXPECT_EQ(Files("Backup.bin"), std::vector<std::string>{"Backup.bin"});
    EXPECT_EQ(ReadFile(path).size(), 7u);

    // A file that cannot be made is reported: the backup asked for is not there.
    ScriptedUi nowhere;
    EXPECT_FALSE(WriteBinImage(dir.path() + "/no such folder/Backup.bin", regions, 1u << kRegionBootloader, nowhere));
    EXPECT_EQ(nowhere.errors, std::vector<std::string>{kWriteFailedText});

    // So is one that cannot take its name (a folder has it): written, but not the backup.
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/Folder.bin"));
    ScriptedUi taken;
    EXPECT_FALSE(WriteBinImage(dir.path() + "/Folder.bin", regions, 1u << kRegionBootloader, taken));
    EXPECT_EQ(taken.errors, std::vector<std::string>{kWriteFailedText});
    EXPECT_TRUE(Files("Folder.bin.").empty());
}

}  // namespace
}  // namespace tweak::test
