// The FlashLayout dialog on the headless host against the simulated PXA270 board: regions and
// used bytes from the flash, the configuration block and the flash driver's registry values,
// Apply with its overlap question, and erase and backup under the Progress dialog, whose
// worker the tests step through (pressing "Abort" at a chosen progress).
#include "BinImage.h"
#include "DialogHost.h"
#include "FlashFixture.h"
#include "FlashLayoutDialog.h"
#include "MainDialog.h"
#include "PalRegistry.h"
#include "PalSync.h"
#include "Resources.h"
#include "SimConfigBlock.h"
#include "Tweak.h"

#include "SimNandDfc.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace tweak::test {
namespace {

constexpr uint32_t kFlash32M = 0x2000000;

class FlashLayoutTest : public FlashTest {
protected:
    // A PXA270 with 32 MB of NOR flash and the program started on it.
    pal::board::SimBoard& Start(const std::string& processor = "PXA270") {
        pal::board::SimBoard& board = Open(processor);
        if (processor == "PXA270") Nor(board).SetSizeByte(24);
        StartProgram();
        return board;
    }

    std::unique_ptr<DialogState> OpenLayout() {
        auto dialog = host.Open(kIddFlashLayout, proc);
        if (dialog == nullptr) throw std::runtime_error("no FlashLayout template");
        return dialog;
    }

    // A "COMP" image at 0x80000 of `size` bytes with the trailer of `extra` bytes behind it.
    static void PlaceImage(pal::board::SimBoard& board, uint32_t size, uint32_t extra) {
        board.Poke(0x80000, 0x504D4F43);
        board.Poke(0x80008, size - 20);
        for (uint32_t at = 0x80100; at < 0x80000 + size; at += 0x10000) board.Poke(at, at ^ 0x5A5A5A5A);
        board.Poke(0x80000 + size, 0x52435353);
        board.Poke(0x80000 + size + 8, extra);
    }

    void SetLayoutItem(pal::board::SimBoard& board, uint32_t image, uint32_t registry, uint32_t half) {
        const uint32_t words[6] = {image, registry, half, 0, 0, 0};
        pal::board::SimConfigBlock(board).SetItem(kConfigItemFlashLayout, words, sizeof words);
    }

    std::string StateDir() const { return dir.path() + "/state"; }

    void SeedDriverKey(const char* key, std::optional<uint32_t> base, std::optional<uint32_t> length) {
        pal::Registry registry;
        ASSERT_EQ(registry.Open(StateDir()), ERR_OK);
        pal::RegKeyHandle h = nullptr;
        ASSERT_EQ(registry.CreateKey(pal::kRegRoot, key, &h), ERR_OK);
        if (base) registry.SetDword(h, "MemBase", *base);
        if (length) registry.SetDword(h, "MemLen", *length);
        registry.CloseKey(h);
        ASSERT_EQ(registry.Flush(), ERR_OK);
        registry.Close();
    }

    // A value as a fresh program finds it in the registry's file.
    std::optional<uint32_t> StoredDword(const char* key, const char* name) {
        pal::Registry registry;
        if (registry.Open(StateDir()) != ERR_OK) return std::nullopt;
        std::optional<uint32_t> value;
        pal::RegKeyHandle h = nullptr;
        RTS_UI32 v = 0;
        if (registry.OpenKey(pal::kRegRoot, key, &h) == ERR_OK) {
            if (registry.QueryDword(h, name, &v) == ERR_OK) value = v;
            registry.CloseKey(h);
        }
        registry.Close();
        return value;
    }

    HeadlessDialogHost host;
    FlashLayoutDialogProc proc;
};

TEST_F(FlashLayoutTest, RegionsAndUsedBytesComeFromFlashConfigBlockAndRegistry) {
    pal::board::SimBoard& board = Start();
    board.Poke(0x1000, 0x12345678);
    board.Poke(0x3F800, 0);  // in the boot loader's last 2 KB, which the scan leaves out
    board.Poke(0x40010, 0);
    PlaceImage(board, 0x180000, 0x1000);
    SetLayoutItem(board, 0x80000, 0x1500000, 0x40000);
    SeedDriverKey("Drivers\\BlockDevice\\StrataFMD", 0x1580000, std::nullopt);

    auto d = OpenLayout();
    EXPECT_EQ(d->Items(kFlashRegionList),
              (std::vector<std::string>{"Bootloader (00000000 - 0003ffff)", "ConfigBlock (00040000 - 0007ffff)",
                                        "IMAGE (00080000 - 0023ffff)", "Registry (01500000 - 0157ffff)",
                                        "FileSystem (01580000 - 01ffffff)"}));
    EXPECT_FALSE(d->ItemVisible(kFlashBackupAll));
    struct Expect {
        const char *start, *length, *startSize, *lengthSize, *used;
        bool movable;
    };
    const Expect expected[kFlashRegions] = {
        {"0x0000", "0x40000", "0 B", "256.00 KB", "4.00 KB", false},
        {"0x40000", "0x40000", "256.00 KB", "256.00 KB", "20 B", false},
        {"0x80000", "0x1C0000", "512.00 KB", "1.75 MB", "1.50 MB", false},  // 0x181010 used
        {"0x1500000", "0x80000", "21.00 MB", "512.00 KB", "512.00 KB", true},
        {"0x1580000", "0xA80000", "21.50 MB", "10.50 MB", "10.50 MB", true},
    };
    for (int i = 0; i < kFlashRegions; ++i) {
        if (i > 0) d->Select(kFlashRegionList, i);
        const Expect& e = expected[i];
        EXPECT_EQ(d->ItemText(kFlashStartEdit), e.start) << i;
        EXPECT_EQ(d->ItemText(kFlashLengthEdit), e.length) << i;
        EXPECT_EQ(d->ItemText(kFlashStartSize), e.startSize) << i;
        EXPECT_EQ(d->ItemText(kFlashLengthSize), e.lengthSize) << i;
        EXPECT_EQ(d->ItemText(kFlashUsedSize), e.used) << i;
        for (int id : {kFlashStartEdit, kFlashLengthEdit, kIdOk}) EXPECT_EQ(d->ItemEnabled(id), e.movable) << i << " " << id;
        // Nothing selected at the start; a click selects the line.
        EXPECT_EQ(d->ItemEnabled(kFlashErase), i > 0) << i;
        EXPECT_EQ(d->ItemEnabled(kFlashBackup), i > 0) << i;
    }

    // The driver's first key wins, with its length; without item 5 the Registry stays put.
    SeedDriverKey("Drivers\\BuiltIn\\StrataFMD", 0x1600000, 0x400000);
    pal::board::SimConfigBlock(board).SetItem(kConfigItemFlashLayout, nullptr, 0);
    auto again = OpenLayout();
    EXPECT_EQ(again->Items(kFlashRegionList)[4], "FileSystem (01600000 - 019fffff)");
}

// A trailer whose size runs past the end of the flash is not the image's: summed in 32 bits it
// wrapped to a few bytes and made the region (which erase and backup cover) end elsewhere.
TEST_F(FlashLayoutTest, ImageTrailerBeyondTheFlashIsIgnored) {
    pal::board::SimBoard& board = Start();
    PlaceImage(board, 0x180000, 0xFFFFFFF8);
    auto d = OpenLayout();
    EXPECT_EQ(d->Items(kFlashRegionList)[kRegionImage], "IMAGE (00080000 - 001fffff)");
    EXPECT_EQ(proc.Regions()[kRegionImage].used, 0x180000u);
}

// True once the thread has slept in a futex wait (the flash lock) for 20 looks in a row.
bool BlockedInFutex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (int stable = 0; stable < 20; ++stable) {
        std::ifstream syscall(task + "/syscall");
        long number = -1;
        if (!(syscall >> number) || number != SYS_futex) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The scans at dialog start read the flash as every other user does, under "OnModuleFlash":
// while another holds it, not one command reaches the NAND controller.
TEST_F(FlashLayoutTest, StartReadsTheFlashOnlyUnderItsLock) {
    pal::board::SimBoard& board = Start("PXA310");
    ASSERT_EQ(FlashInit(), kFlashNand);
    ASSERT_TRUE(FlashLock(pal::kWaitForever));
    board.Log().Clear();
    constexpr uint32_t kDfc = pal::board::SimNandDfc::kBase;
    std::atomic<pid_t> tid{0};
    std::unique_ptr<DialogState> d;
    std::thread opener([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        d = OpenLayout();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((tid == 0 || !BlockedInFutex(tid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const size_t whileHeld = board.Log().Writes(kDfc, kDfc + 0x100).size();
    FlashUnlock();
    opener.join();
    EXPECT_EQ(whileHeld, 0u);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(board.Log().Writes(kDfc, kDfc + 0x100).empty());
}

TEST_F(FlashLayoutTest, SizeTextsFollowTheEdits) {
    Start();
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionRegistry);
    for (const auto& [typed, text] : {std::pair{"100000", "1.00 MB"}, std::pair{"FFFFF", "1024.00 KB"},
                                      std::pair{"3E8", "1000 B"}, std::pair{"0x400", "1.00 KB"}}) {
        d->Type(kFlashLengthEdit, typed);
        EXPECT_EQ(d->ItemText(kFlashLengthSize), text) << typed;
    }
    d->Spin(kFlashStartSpin, 1);
    EXPECT_EQ(d->ItemText(kFlashStartEdit), "0x1440000");
    EXPECT_EQ(d->ItemText(kFlashStartSize), "20.25 MB");
}

TEST_F(FlashLayoutTest, ApplyOfRegistryAsksAboutTheOverlapOnceAndWritesItem5) {
    pal::board::SimBoard& board = Start();
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionRegistry);
    d->Type(kFlashStartEdit, "013C0000");
    const std::vector<std::string> before = d->Items(kFlashRegionList);

    host.QueueAnswer(kIdAnswerCancel);
    d->Click(kIdOk);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "With this settings the Registry will overlap the IMAGE.\n"
                                       "Are you sure you want to continue?");
    EXPECT_EQ(host.Messages()[0].caption, "WARNING");
    EXPECT_EQ(d->Items(kFlashRegionList), before);
    EXPECT_EQ(proc.Regions()[kRegionRegistry].start, 0x1400000u);
    EXPECT_TRUE(pal::board::SimConfigBlock(board).Item(kConfigItemFlashLayout).empty());
    EXPECT_TRUE(d->ItemEnabled(kIdOk));
    EXPECT_FALSE(host.WaitCursor());

    host.QueueAnswer(kIdAnswerOk);
    d->Click(kIdOk);
    EXPECT_EQ(host.Messages().size(), 2u);
    const std::vector<uint8_t> item = pal::board::SimConfigBlock(board).Item(kConfigItemFlashLayout);
    ASSERT_EQ(item.size(), 24u);
    EXPECT_EQ(Le32(item, 0), 0x80000u);
    EXPECT_EQ(Le32(item, 4), 0x13C0000u);
    EXPECT_EQ(Le32(item, 8), 0x40000u);
    for (size_t at = 12; at < 24; at += 4) EXPECT_EQ(Le32(item, at), 0u);
    EXPECT_EQ(d->Items(kFlashRegionList)[kRegionRegistry], "Registry (013c0000 - 0143ffff)");
    EXPECT_EQ(d->SelectedItems(kFlashRegionList), std::vector<int>{kRegionRegistry});

    // A configuration block that refuses the write is reported.
    pal::board::SimConfigBlock(board).FailWrites(true);
    d->Type(kFlashStartEdit, "01000000");
    d->Type(kFlashLengthEdit, "40000");
    host.QueueAnswer(kIdAnswerOk);  // inside the IMAGE region
    d->Click(kIdOk);
    ASSERT_EQ(host.Messages().size(), 4u);
    EXPECT_EQ(host.Messages()[3].text, "Error Writing ConfigBlock Data");
    EXPECT_EQ(host.Messages()[3].caption, "ERROR");
}

// A move that the configuration block or the registry refused is not taken into the table:
// an erase or backup of the region afterwards must cover the range the device still uses.
class FlashLayoutRefusedApplyTest : public FlashLayoutTest {
protected:
    void ApplyRefused(int region, const char* start, const char* length, const char* message) {
        pal::board::SimBoard& board = Start();
        pal::board::SimConfigBlock(board).FailWrites(true);  // the FileSystem case has no driver key
        auto d = OpenLayout();
        const FlashRegion before = proc.Regions()[region];
        const std::vector<std::string> lines = d->Items(kFlashRegionList);
        d->Select(kFlashRegionList, region);
        d->Type(kFlashStartEdit, start);
        d->Type(kFlashLengthEdit, length);
        host.QueueAnswer(kIdAnswerOk);  // where it overlaps a neighbour
        d->Click(kIdOk);
        ASSERT_FALSE(host.Messages().empty());
        EXPECT_EQ(host.Messages().back().text, message);
        EXPECT_EQ(proc.Regions()[region].start, before.start);
        EXPECT_EQ(proc.Regions()[region].length, before.length);
        EXPECT_EQ(d->Items(kFlashRegionList), lines);
        EXPECT_TRUE(d->ItemEnabled(kIdOk));
    }
};

TEST_F(FlashLayoutRefusedApplyTest, RegistryRegionTheConfigBlockRefused) {
    ApplyRefused(kRegionRegistry, "1400000", "40000", "Error Writing ConfigBlock Data");
}

TEST_F(FlashLayoutRefusedApplyTest, FileSystemRegionWithoutTheDriversKey) {
    ApplyRefused(kRegionFileSystem, "1500000", "B00000", "Error Flushing Registry");
}

// A start or length that is no 32-bit hexadecimal number, or a region that would end beyond
// 4 GB, is refused: cut to its low bits or wrapped, it would name another range of the flash.
TEST_F(FlashLayoutTest, ApplyRefusesEntriesThatNameNoRange) {
    pal::board::SimBoard& board = Start();
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionRegistry);
    const std::vector<std::string> lines = d->Items(kFlashRegionList);
    struct Case {
        const char* start;
        const char* length;
    };
    // Beyond the 32 MB the flash holds, and an odd length that the configuration block, which keeps
    // half the length, cannot hold.
    for (const Case& c : {Case{"101400000", "80000"}, Case{"1400000", "100080000"}, Case{"14O0000", "80000"},
                          Case{"FFFC0000", "80000"}, Case{"", "80000"}, Case{"1F00000", "200000"},
                          Case{"1400000", "80001"}}) {
        SCOPED_TRACE(std::string(c.start) + " " + c.length);
        const size_t before = host.Messages().size();
        d->Type(kFlashStartEdit, c.start);
        d->Type(kFlashLengthEdit, c.length);
        host.QueueAnswer(kIdAnswerOk);  // were an overlap asked about
        d->Click(kIdOk);
        ASSERT_EQ(host.Messages().size(), before + 1);
        EXPECT_EQ(host.Messages().back().text, "Invalid Start or Length");
        EXPECT_EQ(host.Messages().back().caption, "ERROR");
        EXPECT_TRUE(pal::board::SimConfigBlock(board).Item(kConfigItemFlashLayout).empty());
        EXPECT_EQ(d->Items(kFlashRegionList), lines);
        EXPECT_EQ(proc.Regions()[kRegionRegistry].start, 0x1400000u);
        EXPECT_TRUE(d->ItemEnabled(kIdOk));
    }
}

TEST_F(FlashLayoutTest, ApplyOfFileSystemStoresTheDriversValuesAndFlushes) {
    Start();
    SeedDriverKey("Drivers\\BuiltIn\\StrataFMD", std::nullopt, std::nullopt);
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionFileSystem);
    d->Type(kFlashStartEdit, "1500000");
    d->Type(kFlashLengthEdit, "B00000");
    d->Click(kIdOk);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(StoredDword("Drivers\\BuiltIn\\StrataFMD", "MemBase"), 0x1500000u);
    EXPECT_EQ(StoredDword("Drivers\\BuiltIn\\StrataFMD", "MemLen"), 0xB00000u);
    EXPECT_EQ(d->Items(kFlashRegionList)[kRegionFileSystem], "FileSystem (01500000 - 01ffffff)");
}

TEST_F(FlashLayoutTest, ApplyOfFileSystemWithoutTheDriversKeyIsReported) {
    Start();
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionFileSystem);
    d->Click(kIdOk);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Error Flushing Registry");
    EXPECT_FALSE(StoredDword("Drivers\\BuiltIn\\StrataFMD", "MemBase").has_value());
}

TEST_F(FlashLayoutTest, BackupOfBootloaderAndImageUnderTheProgressDialog) {
    pal::board::SimBoard& board = Start();
    board.Poke(0x1000, 0x12345678);
    PlaceImage(board, 0x180000, 0x1000);
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionBootloader);
    d->SelectAlso(kFlashRegionList, kRegionImage);
    host.QueueAnswer(kIdAnswerYes);  // ConfigBlock lies between them
    host.QueueFile(dir.path() + "/both");
    d->Click(kFlashBackup);

    EXPECT_EQ(host.Opened(), std::vector<int>{kIddProgress});
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, kNonContiguousQuestion);
    EXPECT_EQ(host.Messages()[0].caption, "WARNING");
    ASSERT_EQ(host.FileRequests().size(), 1u);
    const SaveFileRequest& request = host.FileRequests()[0];
    EXPECT_EQ(request.title, "Save Region As");
    EXPECT_EQ(request.initialName, "FlashBackup");
    EXPECT_EQ(request.defaultExtension, "bin");
    EXPECT_EQ(request.filters, (std::vector<std::pair<std::string, std::string>>{{"IMAGE files", "*.bin"}}));
    EXPECT_EQ(request.flags, 0x804u);

    // The regions as the dialog found them: the image's region ends at its used bytes.
    const std::vector<uint8_t> file = ReadWholeFile(dir.path() + "/both.bin");
    uint32_t start = 1, length = 0;
    const std::vector<Record> records = ParseBin(file, &start, &length);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 0x240000u);
    EXPECT_EQ(records[1].address, 0x80000u);
    EXPECT_EQ(records[1].length, 0x1C0000u);
    EXPECT_TRUE(RecordsMatchFlash(file, records, board, 0x100));
}

TEST_F(FlashLayoutTest, BackupOfOneRegionProposesItsNameAndAnAbortLeavesNoFile) {
    Start();
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionRegistry);
    d->Click(kFlashBackup);  // the file dialog cancelled
    ASSERT_EQ(host.FileRequests().size(), 1u);
    EXPECT_EQ(host.FileRequests()[0].initialName, "Registry");

    d->Select(kFlashRegionList, kRegionFileSystem);
    host.QueueFile(dir.path() + "/aborted");
    std::vector<int> positions;
    host.OnWorkerCall([&](DialogState& progress) {
        const int position = static_cast<int>(progress.Control(kProgressBar)->position);
        if (positions.empty() || positions.back() != position) positions.push_back(position);
        if (position == 512) progress.Click(kIdClose);
    });
    d->Click(kFlashBackup);
    EXPECT_EQ(positions.back(), 512);  // not one piece more
    EXPECT_TRUE(ReadWholeFile(dir.path() + "/aborted.bin").empty());
    EXPECT_TRUE(host.Messages().empty());
}

TEST_F(FlashLayoutTest, FileSystemBackupIsRefusedOnPxa3xx) {
    Start("PXA310");
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionFileSystem);
    d->Click(kFlashBackup);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].caption, "Warning");
    EXPECT_EQ(host.Messages()[0].text.rfind("You cannot backup the FlashFileSystem Region on NAND based Pellunds.", 0), 0u);
    EXPECT_TRUE(host.FileRequests().empty());

    // With another region the rest is backed up, under the name of several regions.
    d->SelectAlso(kFlashRegionList, kRegionRegistry);
    d->Click(kFlashBackup);
    EXPECT_EQ(host.Messages().size(), 2u);
    ASSERT_EQ(host.FileRequests().size(), 1u);
    EXPECT_EQ(host.FileRequests()[0].initialName, "FlashBackup");
}

TEST_F(FlashLayoutTest, EraseAsksPerRegionShowsProgressAndStopsAfterAbort) {
    pal::board::SimBoard& board = Start();
    board.Poke(0x40000, 0);
    board.Poke(0x1400000, 0);
    board.Poke(0x1440000, 0);
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionConfigBlock);
    d->SelectAlso(kFlashRegionList, kRegionRegistry);
    host.QueueAnswer(kIdAnswerNo);
    host.QueueAnswer(kIdAnswerYes);
    std::vector<std::string> texts;
    int high = 0;
    host.OnWorkerCall([&](DialogState& progress) {
        const std::string text = progress.ItemText(kProgressText);
        if (!text.empty() && (texts.empty() || texts.back() != text)) texts.push_back(text);
        high = static_cast<int>(progress.Control(kProgressBar)->high);
    });
    d->Click(kFlashErase);
    ASSERT_EQ(host.Messages().size(), 2u);
    EXPECT_EQ(host.Messages()[0].text, "Are you sure you want to erase the ConfigBlock Section?");
    EXPECT_EQ(host.Messages()[1].text, "Are you sure you want to erase the Registry Section?");
    EXPECT_EQ(host.Messages()[1].caption, "WARNING");
    EXPECT_EQ(board.Peek(0x40000), 0u);
    EXPECT_EQ(board.Peek(0x1400000), 0xFFFFFFFFu);
    EXPECT_EQ(board.Peek(0x1440000), 0xFFFFFFFFu);
    EXPECT_EQ(texts, (std::vector<std::string>{"Erasing Flash Sector at 01400000", "Erasing Flash Sector at 01440000"}));
    EXPECT_EQ(high, 0x80000 >> 10);

    // Abort at the progress of 1 MB: the erase stops there and asks about no further region.
    for (uint32_t block = 0x80000; block < 0x1480000; block += 0x40000) board.Poke(block, 0);
    d->Select(kFlashRegionList, kRegionImage);
    d->SelectAlso(kFlashRegionList, kRegionRegistry);
    host.QueueAnswer(kIdAnswerYes);
    int calls = 0;
    host.OnWorkerCall([&](DialogState& progress) {
        ++calls;
        if (progress.Control(kProgressBar)->position == 0x100000 >> 10) progress.Click(kIdClose);
    });
    d->Click(kFlashErase);
    EXPECT_EQ(host.Messages().size(), 3u);
    for (uint32_t block = 0x80000; block < 0x180000; block += 0x40000) EXPECT_EQ(board.Peek(block), 0xFFFFFFFFu) << block;
    for (uint32_t block = 0x180000; block < 0x1480000; block += 0x40000) EXPECT_EQ(board.Peek(block), 0u) << block;
}

// An erase the flash refuses (a region the registry places beyond the flash's end) or cannot
// finish is said; the regions the flash holds are erased as asked.
TEST_F(FlashLayoutTest, EraseThatTheFlashRefusesIsReported) {
    pal::board::SimBoard& board = Start();
    SeedDriverKey("Drivers\\BuiltIn\\StrataFMD", 0x1480000, 0x4000000);
    board.Poke(0x1480000, 0);
    board.Poke(0x1400000, 0);
    auto d = OpenLayout();
    d->Select(kFlashRegionList, kRegionRegistry);
    d->SelectAlso(kFlashRegionList, kRegionFileSystem);
    host.QueueAnswer(kIdAnswerYes);
    host.QueueAnswer(kIdAnswerYes);
    d->Click(kFlashErase);
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[2].text, "Error while erasing the FileSystem Section");
    EXPECT_EQ(host.Messages()[2].caption, "ERROR");
    EXPECT_EQ(board.Peek(0x1400000), 0xFFFFFFFFu);
    EXPECT_EQ(board.Peek(0x1480000), 0u);
}

TEST_F(FlashLayoutTest, MainDialogOpensTheLayoutByTheCompactRule) {
    for (const auto& [size, expected] : {std::pair{"", kIddFlashLayout}, std::pair{"Width=320\nHeight=240\n", kIddFlashLayoutSmall}}) {
        tweak::testing::ResetFlashLib();  // it keeps the mapping of the board it opened on
        pal::board::SimBoard& board = Open("PXA270", std::string("[Display]\n") + size);
        Nor(board).SetSizeByte(24);
        StartProgram();
        HeadlessDialogHost program;
        MainDialogProc main;
        auto d = program.Open(State().compact ? kIddTweakMainSmall : kIddTweakMain, main);
        d->Click(1029);
        EXPECT_EQ(program.Opened(), std::vector<int>{expected});
    }
    EXPECT_EQ(FindTemplate(kIddFlashLayoutSmall)->controls[2].text, "StartAddr");
    for (const ControlTemplate& c : FindTemplate(kIddFlashLayoutSmall)->controls) EXPECT_NE(c.id, kFlashBackupAll);
}

}  // namespace
}  // namespace tweak::test
