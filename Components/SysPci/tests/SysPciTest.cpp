// PCI over the real system driver on a fake sysfs tree (and once on this machine's /sys), and
// the "listpcicards" command through the runtime's PLC shell.
#include "SysPciItf.h"
#include "SysPciPrivate.h"

#include "LzsDriverFixture.h"
#include "ShellTestRuntime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the PCI component end to end: a test fills a fake sysfs tree, Start activates the driver
// and brings up a shell runtime with SysPci in it, and the test then pages through listpcicards or
// calls the SysPci functions directly. Cards are put in place before Start. Expected rebuilds the
// whole listing text, so a comparison covers header, order, notes and total at once. The last test
// uses no fixture and drives the component's hooks through its entry record.
const std::string kRule(86, '-');

// Pages of 100 characters: the reply's service header, the tag writer's reserve, the tags.
constexpr RTS_UI32 kReplyFor100 = 20 + 20 + 32 + 100;

class SysPciTest : public ::testing::Test {
protected:
    // Stops the runtime while driver_ still exists: members are destroyed in reverse order of
    // declaration, so driver_ would go before rt_. The check covers a test that ends before the
    // runtime is up.
    void TearDown() override {
        if (rt_.running()) rt_.Stop();
    }

    // The cards of the fake tree, in the order the listing walks them.
    void AddCards() {
        const std::string root = driver_.sysfsRoot();
        // DeviceID 0x0000 is a real match in the note table, and that row takes any sub-IDs, so
        // 0x1111 and 0x2222 still get a note.
        lzstest::AddPciFunction(root, "0000:00:03.0", 0x15CF, 0x0000, 0x1111, 0x2222);
        lzstest::AddPciFunction(root, "0000:00:05.0", 0x10B5, 0x9050, 0x10B5, 0x1080);
        lzstest::AddPciFunction(root, "0000:01:00.0", 0x8086, 0x1234, 0x8086, 0x0001);
        // The address is hexadecimal: 1f is device 31, which the listing prints in decimal.
        lzstest::AddPciFunction(root, "0000:02:1f.0", 0x15CF, 0x0020, 0x15CF, 0x0001);
        lzstest::AddPciFunction(root, "0000:03:00.0", 0x10B5, 0x9030, 0x10B5, 0x2695);
        // Differs from the card before it only in bus and SubSystemID; 0x9999 matches no row, so
        // this card is listed without a note.
        lzstest::AddPciFunction(root, "0000:04:00.0", 0x10B5, 0x9030, 0x10B5, 0x9999);
    }

    void Start() {
        ASSERT_TRUE(driver_.Activate());
        shelltest::Options options;
        options.components = {{"SysPci", SysPci__Entry, 0}};
        // 20 + 20 + 32 + 100 = 172 bytes per reply, which leaves 100 characters of listing on each
        // page.
        options.replySize = kReplyFor100;
        ASSERT_TRUE(rt_.Start(options));
    }

    // Every page of a command line, as a client pages through it.
    std::string Command(const char* command, const char* arguments) { return rt_.All(command, arguments); }

    shelltest::ShellRuntime rt_;
    lzstest::LzsDriver driver_;
};

// The count is passed on its own; each element of cardLines is one card with its note, if it has
// one.
std::string Expected(const std::vector<std::string>& cardLines, int count) {
    std::string text = "----<PCI Config>----------------------------------------------------------------------\n"
                       "Nr.\tBus\tDevice\tFunction\tVendorID\tDeviceID\tSubVendorID\tSubSystemID\n" +
                       kRule + "\n";
    for (const std::string& line : cardLines) text += line;
    return text + kRule + "\n " + std::to_string(count) + " PCI cards found\n" + kRule + "\n";
}

TEST_F(SysPciTest, ListPciCardsListsEveryCardOnceWithTheMakersNotes) {
    AddCards();
    Start();
    const std::string help = rt_.All("?");
    const std::string expectedHelp =
        "listpcicards [<VendorID>, e.g. 0x15CF for Hilscher cards]\r\n\tList all PCI cards or filtered by the "
        "specified VendorID.\r\n";
    // Only the end of the help is compared, so text of other commands may stand before it.
    EXPECT_EQ(help.substr(help.size() - expectedHelp.size()), expectedHelp);

    const std::string all = Expected(
        {
            "[0]\t0\t3\t0\t\t0x15cf\t\t0x0000\t\t0x1111\t\t0x2222\n\t* The card above is a Hilscher CIFX PCI card *\n",
            "[1]\t0\t5\t0\t\t0x10b5\t\t0x9050\t\t0x10b5\t\t0x1080\n\t* The card above is a Hilscher CIF50 PCI card *\n",
            "[2]\t1\t0\t0\t\t0x8086\t\t0x1234\t\t0x8086\t\t0x0001\n",
            "[3]\t2\t31\t0\t\t0x15cf\t\t0x0020\t\t0x15cf\t\t0x0001\n\t* The card above is a Hilscher CIFX PCI card *\n",
            "[4]\t3\t0\t0\t\t0x10b5\t\t0x9030\t\t0x10b5\t\t0x2695\n"
            "\t* The card above is a Hilscher CIFX/CIF50 PCI card *\n",
            "[5]\t4\t0\t0\t\t0x10b5\t\t0x9030\t\t0x10b5\t\t0x9999\n",
        },
        6);
    // Empty arguments parse to 0, the filter value that lists every card.
    EXPECT_EQ(Command("listpcicards", ""), all);

    // The number in brackets counts listed cards, not found ones: the card on bus 2 is [3] in the
    // full listing and [1] here.
    const std::string cifx = Expected(
        {
            "[0]\t0\t3\t0\t\t0x15cf\t\t0x0000\t\t0x1111\t\t0x2222\n\t* The card above is a Hilscher CIFX PCI card *\n",
            "[1]\t2\t31\t0\t\t0x15cf\t\t0x0020\t\t0x15cf\t\t0x0001\n\t* The card above is a Hilscher CIFX PCI card *\n",
        },
        2);
    // strtoul with base 16 skips leading blanks and takes an optional 0x, so all three spellings
    // give 0x15CF.
    for (const char* filter : {"15cf", "0x15CF", " 15CF"}) EXPECT_EQ(Command("listpcicards", filter), cifx) << filter;
    // Other commands are not this handler's.
    EXPECT_EQ(Command("listpcicard", ""), "");
}

TEST_F(SysPciTest, TheListingIsHandedOutPageByPage) {
    AddCards();
    Start();
    const std::string whole = Command("listpcicards", "");
    // Page 2 below takes characters 200 to 299, so the listing must be longer than 300 for every
    // compared page to be full.
    ASSERT_GT(whole.size(), 300u);
    EXPECT_EQ(rt_.Page("listpcicards", "", 1).text, whole.substr(100, 100));
    // A later page of another command line builds the listing again.
    EXPECT_EQ(rt_.Page("listpcicards", "0x10b5", 0).text, Command("listpcicards", "0x10b5").substr(0, 100));
    // Back on the first command line, the page must come from the full listing and not from the
    // filtered one asked for in between.
    EXPECT_EQ(rt_.Page("listpcicards", "", 2).text, whole.substr(200, 100));
}

TEST_F(SysPciTest, AListingLongerThanItsBufferEndsAtTheLastLineThatFits) {
    // A card line and its note take roughly 90 characters together, so 40 cards need more than the
    // buffer holds.
    for (int bus = 0; bus < 40; ++bus) {
        char address[16];
        snprintf(address, sizeof(address), "0000:%02x:00.0", bus);
        lzstest::AddPciFunction(driver_.sysfsRoot(), address, 0x15CF, 0x0020);
    }
    Start();
    const std::string listing = Command("listpcicards", "");
    EXPECT_LT(listing.size(), SYSPCI_LISTING_SIZE);
    // The piece that did not fit is one card line or one note, each shorter than 100 characters,
    // so the listing stops less than 100 short of the buffer size.
    EXPECT_GT(listing.size(), SYSPCI_LISTING_SIZE - 100);
    EXPECT_EQ(listing.back(), '\n');
    EXPECT_EQ(listing.find("PCI cards found"), std::string::npos);  // no closing lines
    // Whole lines only: the last one is a complete card line or note.
    const std::string last = listing.substr(listing.rfind('\n', listing.size() - 2) + 1);
    // A card line may come last without its note, because the two are appended separately and the
    // buffer can run out between them.
    EXPECT_TRUE(last == "\t* The card above is a Hilscher CIFX PCI card *\n" || last.rfind("[", 0) == 0) << last;
}

TEST_F(SysPciTest, ConfigEntriesAndConfigurationSpace) {
    AddCards();
    Start();
    SysPciConfigHeader entry{};
    ASSERT_EQ(SysPciGetConfigEntry(2, 31, 0, &entry), ERR_OK);
    EXPECT_EQ(entry.VendorID, 0x15CF);
    EXPECT_EQ(entry.DeviceID, 0x0020);
    EXPECT_EQ(entry.Bus, 2u);
    EXPECT_EQ(SysPciSlotDevice(entry.Slot), 31u);

    // Out of range: refused before the driver is asked (it would answer 2, a bad argument).
    EXPECT_EQ(SysPciGetConfigEntry(255, 0, 0, &entry), ERR_FAILED);
    EXPECT_EQ(SysPciGetConfigEntry(0, 32, 0, &entry), ERR_FAILED);
    EXPECT_EQ(SysPciReadValue(255, 0, 0, 0, &entry, 4), ERR_FAILED);
    EXPECT_EQ(SysPciGetConfigEntry(0, 0, 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysPciSetConfigEntry(0, 3, 0, &entry), ERR_NOT_IMPLEMENTED);
    // The null entry is told apart from the missing feature, so the pointer check comes first.
    EXPECT_EQ(SysPciSetConfigEntry(0, 3, 0, nullptr), ERR_PARAMETER);

    RTS_UI8 ids[4] = {};
    ASSERT_EQ(SysPciReadValue(0, 5, 0, 0, ids, 4), ERR_OK);
    // Configuration space is little-endian: VendorID 0x10B5 reads as B5 10 and DeviceID 0x9050 as
    // 50 90.
    EXPECT_EQ(std::vector<RTS_UI8>(ids, ids + 4), (std::vector<RTS_UI8>{0xB5, 0x10, 0x50, 0x90}));
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 0, ids, 0), ERR_PARAMETER);
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 0, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 254, ids, 4), ERR_FAILED);  // only 2 bytes there
    EXPECT_EQ(SysPciReadValue(0, 6, 0, 0, ids, 4), ERR_FAILED);    // no such function

    RTS_UI8 value[2] = {0x12, 0x34};
    ASSERT_EQ(SysPciWriteValue(0, 5, 0, 0x44, value, 2), ERR_OK);
    // Reads the fake config file directly, so the check does not depend on SysPciReadValue
    // returning what was written.
    std::ifstream config(driver_.sysfsRoot() + "/bus/pci/devices/0000:00:05.0/config", std::ios::binary);
    std::vector<char> bytes(256);
    config.read(bytes.data(), 256);
    EXPECT_EQ(static_cast<RTS_UI8>(bytes[0x44]), 0x12);
    EXPECT_EQ(static_cast<RTS_UI8>(bytes[0x45]), 0x34);

    // The result field starts as ERR_FAILED, so ERR_OK below can only come from the call.
    syspcireadvalue_struct read{0, 5, 0, 0x44, ids, 2, ERR_FAILED};
    syspcireadvalue(&read);
    EXPECT_EQ(read.SysPciReadValue, ERR_OK);
    EXPECT_EQ(ids[1], 0x34);
}

TEST_F(SysPciTest, CardInfoFindsTheIndexthMatchingCard) {
    AddCards();
    Start();
    SysPciConfigHeader entry{};
    struct Case {
        RTS_UI16 vendor, device, index;
        RTS_RESULT result;
        RTS_UI32 bus;
    };
    // DeviceID 0 matches any device and the index counts matches from 0: 0x15CF has cards on buses
    // 0 and 2, so index 2 fails. For 0x10B5/0x9030, index 1 skips bus 3 and gives bus 4.
    const Case cases[] = {
        {0x15CF, 0, 0, ERR_OK, 0},       {0x15CF, 0, 1, ERR_OK, 2},  // any DeviceID
        {0x15CF, 0, 2, ERR_FAILED, 0},   {0x15CF, 0x0020, 0, ERR_OK, 2},
        {0x10B5, 0x9030, 1, ERR_OK, 4},  {0x1234, 0, 0, ERR_FAILED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SysPciGetCardInfo(c.vendor, c.device, c.index, &entry), c.result) << c.vendor << "/" << c.index;
        if (c.result == ERR_OK) {
            EXPECT_EQ(entry.Bus, c.bus);
        }
    }
    EXPECT_EQ(SysPciGetCardInfo(0x15CF, 0, 0, nullptr), ERR_PARAMETER);
    syspcigetcardinfo_struct iec{0x10B5, 0x9050, 0, &entry, ERR_FAILED};
    syspcigetcardinfo(&iec);
    EXPECT_EQ(iec.SysPciGetCardInfo, ERR_OK);
    // The loop last filled the entry from the card with SubSystemID 0x9999, so 0x1080 shows that
    // the IEC call wrote it anew.
    EXPECT_EQ(entry.SubSystemID, 0x1080);
}

TEST_F(SysPciTest, ListsThisMachinesCards) {
    pal::RegKeyHandle key = nullptr;
    // The root is switched to the real /sys before Start activates the driver.
    pal::TheRegistry().OpenKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &key);
    pal::TheRegistry().SetString(key, LZS_VALUE_SYSFS_ROOT, "/sys");
    pal::TheRegistry().CloseKey(key);
    Start();
    const std::string listing = Command("listpcicards", "");
    size_t cards = 0;
    // The cards of the machine are unknown, so the test only compares the number of card lines
    // with the printed total. The newline in the pattern ties the bracket to the start of a line;
    // the total is printed only when the listing fits its buffer.
    for (size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++cards;
    EXPECT_NE(listing.find(" " + std::to_string(cards) + " PCI cards found\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.rfind("----<PCI Config>", 0), 0u);
}

TEST(SysPciStart, WithoutTheDriverTheStartFails) {
    ComponentEntryRecord record{};
    ASSERT_EQ(SysPci__Entry(&record), ERR_OK);
    EXPECT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_FAILED);
    // The failed CH_PREINIT left no handle open, so there is nothing to close.
    EXPECT_EQ(record.HookFunction(CH_POSTEXIT, 0, 0), ERR_PARAMETER);
}

}  // namespace
