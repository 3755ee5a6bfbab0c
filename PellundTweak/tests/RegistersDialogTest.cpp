// The Registers dialog on the simulated board: reads and writes of each width reach the
// register, and what cannot be reached safely is refused with a message.
#include "RegistersDialog.h"
#include "Resources.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

constexpr uint32_t kGpio = 0x40E00000;

class RegistersDialogTest : public TweakTest {
protected:
    std::string Read(DialogState& dialog, uint32_t address, int access) {
        dialog.Type(1030, Hex(address));
        dialog.Click(access);
        dialog.Click(1032);
        return dialog.ItemText(1035);
    }
    HeadlessDialogHost host;
};

TEST_F(RegistersDialogTest, AccessesOfEachWidthReachTheRegister) {
    pal::board::SimBoard& board = Start("PXA270");
    RegistersDialogProc proc;
    auto dialog = host.Open(kIddRegisters, proc);
    EXPECT_EQ(dialog->ItemText(1030), "0x00000000");
    EXPECT_TRUE(dialog->Checked(1101));
    EXPECT_FALSE(dialog->ItemVisible(1036));
    EXPECT_FALSE(dialog->ItemVisible(1037));

    const uint32_t reg = kGpio + 0x0C;  // a GPIO direction register: plain read and write
    dialog->Type(1030, Hex(reg));
    dialog->Type(1035, "12345678");
    dialog->Click(1033);
    dialog->Click(1102);
    dialog->Type(1030, Hex(reg + 2));
    dialog->Type(1035, "0xabcd");
    dialog->Click(1033);
    dialog->Click(1103);
    dialog->Type(1030, Hex(reg + 1));
    dialog->Type(1035, "ef");
    dialog->Click(1033);
    EXPECT_FALSE(dialog->Checked(1101));
    EXPECT_EQ(Written(board, reg, reg + 4).size(), 3u);

    EXPECT_EQ(Read(*dialog, reg, 1101), "0xabcdef78");
    EXPECT_EQ(Read(*dialog, reg, 1102), "0xef78");
    EXPECT_EQ(Read(*dialog, reg + 3, 1103), "0xab");
    EXPECT_TRUE(host.Messages().empty());
}

TEST_F(RegistersDialogTest, UnreachableAddressesAreRefusedWithAMessage) {
    pal::board::SimBoard& board = Start("PXA270");
    RegistersDialogProc proc;
    auto dialog = host.Open(kIddRegisters, proc);
    const size_t writesBefore = board.Log().Writes(kGpio, kGpio + 0x1000).size();

    dialog->Click(1101);
    dialog->Type(1030, Hex(kGpio + 2));
    dialog->Type(1035, "1");
    dialog->Click(1033);
    dialog->Click(1102);
    dialog->Type(1030, Hex(kGpio + 1));
    dialog->Click(1032);
    dialog->Type(1030, "nothing");
    dialog->Click(1032);
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[0].text, "Address 0x40e00002 is not aligned to a 32-bit access");
    EXPECT_EQ(host.Messages()[0].caption, "Error");
    EXPECT_EQ(host.Messages()[1].text, "Address 0x40e00001 is not aligned to a 16-bit access");
    EXPECT_EQ(host.Messages()[2].text, "Invalid address");
    EXPECT_EQ(board.Log().Writes(kGpio, kGpio + 0x1000).size(), writesBefore);

    // The program keeps a few windows only: the first page it cannot get is reported.
    dialog->Click(1101);
    int refused = -1;
    for (int page = 0; page < 40 && refused < 0; ++page) {
        const size_t before = host.Messages().size();
        Read(*dialog, kGpio + 0x10000 * static_cast<uint32_t>(page), 1101);
        if (host.Messages().size() > before) refused = page;
    }
    ASSERT_GT(refused, 0);
    EXPECT_LE(refused, 16);
    EXPECT_EQ(host.Messages().back().text.rfind("Cannot map address 0x", 0), 0u);
}

// What the operator typed is what reaches the register, or nothing does: a value wider than
// the access, or an address text longer than the field takes, names another value or address.
TEST_F(RegistersDialogTest, TypedTextThatNamesAnotherValueIsRefused) {
    pal::board::SimBoard& board = Start("PXA270");
    RegistersDialogProc proc;
    auto dialog = host.Open(kIddRegisters, proc);
    const uint32_t reg = kGpio + 0x0C;
    const size_t writesBefore = board.Log().Writes(kGpio, kGpio + 0x1000).size();
    struct Case {
        int access;
        std::string address;
        const char* value;
        const char* message;
    };
    // 129 characters whose first 128 read as address 0 and whose last digit makes another one.
    const std::string longAddress = "0x" + std::string(126, '0') + "4";
    const Case cases[] = {
        {1103, Hex(reg), "0x1ff", "Value 0x000001ff does not fit an 8-bit access"},
        {1102, Hex(reg), "12345", "Value 0x00012345 does not fit a 16-bit access"},
        {1101, longAddress, "1", "Invalid address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const size_t before = host.Messages().size();
        dialog->Click(c.access);
        dialog->Type(1030, c.address);
        dialog->Type(1035, c.value);
        dialog->Click(1033);
        ASSERT_EQ(host.Messages().size(), before + 1);
        EXPECT_EQ(host.Messages().back().text, c.message);
    }
    EXPECT_EQ(board.Log().Writes(kGpio, kGpio + 0x1000).size(), writesBefore);
    dialog->Click(1101);
    dialog->Type(1030, longAddress);
    dialog->Click(1032);
    EXPECT_EQ(host.Messages().back().text, "Invalid address");
}

}  // namespace
}  // namespace tweak::test
