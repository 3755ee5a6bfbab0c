// The Memory Timings and Address Config dialogs on the simulated memory controller.
#include "MemoryTimingsDialog.h"
#include "Resources.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

class MemoryTimingsDialogTest : public TweakTest {
protected:
    HeadlessDialogHost host;
};

TEST_F(MemoryTimingsDialogTest, Pxa3xxChipSelectsAndApplyWritesEveryRegister) {
    pal::board::SimBoard& board = Start("PXA320");
    board.Poke(0x4A00000C, 0x1234FFFF);
    board.Poke(0x4A000028, (2 << 13) | (3 << 7) | 4);
    board.Poke(0x48100000, 0x0B002BCC);
    MemoryTimingsDialogProc proc;
    auto dialog = host.Open(kIddMemoryTimings, proc);
    EXPECT_EQ(dialog->ItemText(1012), "0x0b002bcc");
    EXPECT_EQ(dialog->Items(1059), (std::vector<std::string>{"2", "3"}));
    EXPECT_FALSE(dialog->ItemVisible(1061));
    EXPECT_FALSE(dialog->ItemVisible(1066));
    // The copy of chip select 2 forces bus width 16, RRR 0 and slow buffers.
    EXPECT_EQ(dialog->ItemText(1067), "PA: 0x10000000, RegVal: 0x00000fff");
    EXPECT_EQ(dialog->ItemText(1020), "4");
    EXPECT_EQ(dialog->ItemText(1024), "3");
    EXPECT_EQ(dialog->ItemText(1025), "2");
    dialog->Select(1059, 1);
    EXPECT_EQ(dialog->ItemText(1067).substr(0, 16), "PA: 0x14000000, ");

    // Chip select 3 becomes SRAM with RDF 5; the Mem SET edit changes; Apply writes it all.
    dialog->Select(1060, 1);
    dialog->Select(1064, 5);
    dialog->Type(1020, "9");
    dialog->Type(1013, "0x00000123");
    const size_t before = board.Log().Entries().size();
    dialog->Click(1);
    EXPECT_FALSE(dialog->Ended());
    const uint32_t cs3 = (0x1234u & 0x0FF7u) | 0x0008u;
    EXPECT_EQ(board.Peek(0x4A00000C), ((cs3 & ~0xF7u) | 0x51u) << 16 | 0x0FFFu);
    EXPECT_EQ(board.Peek(0x4A000028), (2u << 13) | (3u << 7) | 9u);
    EXPECT_EQ(board.Peek(0x48100000), 0x0B002BCCu);
    EXPECT_EQ(board.Peek(0x48100004), 0x123u);
    size_t writes = 0;
    for (size_t i = before; i < board.Log().Entries().size(); ++i)
        writes += board.Log().Entries()[i].kind == pal::board::LogKind::Write;
    EXPECT_EQ(writes, 6u);  // MDCNFG, MDREFR, CS2/3, three PCMCIA words
}

// A configuration word longer than the field takes is refused whole: cut to its first 64
// characters it would read as another word (here 0, an SDRAM with no banks).
TEST_F(MemoryTimingsDialogTest, ApplyRefusesAWordLongerThanTheField) {
    pal::board::SimBoard& board = Start("PXA320");
    board.Poke(0x48100000, 0x0B002BCC);
    MemoryTimingsDialogProc proc;
    auto dialog = host.Open(kIddMemoryTimings, proc);
    dialog->Type(1012, "0x" + std::string(62, '0') + "0B002BCD");
    const size_t before = board.Log().Entries().size();
    dialog->Click(1);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Invalid SDRAM value");
    EXPECT_EQ(board.Peek(0x48100000), 0x0B002BCCu);
    for (size_t i = before; i < board.Log().Entries().size(); ++i)
        EXPECT_NE(board.Log().Entries()[i].kind, pal::board::LogKind::Write);
}

// A PCMCIA count typed beyond its field (SET 7 bits, ASST 5, HOLD 6) is refused by Apply: masked
// into the timing word it would be another count (200 as 72, 32 as 0).
TEST_F(MemoryTimingsDialogTest, ApplyRefusesPcmciaCountsBeyondTheirFields) {
    pal::board::SimBoard& board = Start("PXA320");
    const uint32_t word = (2 << 13) | (3 << 7) | 4;
    board.Poke(0x4A000028, word);
    MemoryTimingsDialogProc proc;
    auto dialog = host.Open(kIddMemoryTimings, proc);
    for (const auto& [edit, typed] : {std::pair{1020, "200"}, std::pair{1024, "32"}, std::pair{1025, "64"},
                                      std::pair{1020, "x"}}) {
        SCOPED_TRACE(typed);
        const std::string before = dialog->ItemText(edit);
        const size_t messages = host.Messages().size();
        dialog->Type(edit, typed);
        dialog->Click(1);
        ASSERT_EQ(host.Messages().size(), messages + 1);
        EXPECT_EQ(host.Messages().back().text, "Invalid PCMCIA timing");
        EXPECT_EQ(board.Peek(0x4A000028), word);
        dialog->Type(edit, before);
    }
}

TEST_F(MemoryTimingsDialogTest, AddressConfigRefusesInvalidFields) {
    pal::board::SimBoard& board = Start("PXA320");
    const uint32_t flash = 9 | 1 << 14 | 2 << 17;  // split bits 0
    board.Poke(0x4A000088, flash);
    board.Poke(0x4A00000C, 0);  // chip select 2 of memory type 0 (flash)
    host.OnDialog(kIddAddressConfig, [&](DialogState& child) {
        EXPECT_EQ(child.ItemText(1105), "Invalid Selection");
        EXPECT_EQ(child.Items(1098), (std::vector<std::string>{"async Flash", "sync Flash"}));
        child.Click(1);
        EXPECT_FALSE(child.Ended());
        child.Select(1105, 1);
        EXPECT_EQ(child.ItemText(1100), "0x00044909");
        child.Click(1);
        EXPECT_TRUE(child.Ended());
    });
    MemoryTimingsDialogProc proc;
    auto dialog = host.Open(kIddMemoryTimings, proc);
    dialog->Click(3);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Please change all invalid settings!");
    EXPECT_EQ(host.Messages()[0].caption, "Error");
    EXPECT_EQ(board.Peek(0x4A000088), flash | 9u << 8);
}

}  // namespace
}  // namespace tweak::test
