// PCI over the real system driver on a fake sysfs tree (and once on this machine's /sys), and
// the "listpcicards" command through a stand-in shell that pages its output as the shell does.
#include "SysPciItf.h"
#include "SysPciPrivate.h"

#include "LzsDriverFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// --- the stand-in shell --------------------------------------------------------------------------

struct Registered {
    std::string name, help;
    PFEVENTCALLBACKFUNCTION handler;
    RTS_UI32 kind;
};
std::vector<Registered> g_commands;
std::vector<PFEVENTCALLBACKFUNCTION> g_unregistered;

// One request's output: the characters of the asked page, and the end position.
struct Output {
    RTS_UI32 pageSize = 0;
    RTS_UI32 position = 0;
    std::string page;
    bool eofSet = false;
    RTS_UI32 end = 0;
} g_out;

RTS_RESULT ShellRegister(const char* name, const char* help, PFEVENTCALLBACKFUNCTION handler, RTS_UI32 kind) {
    g_commands.push_back({name, help, handler, kind});
    return ERR_OK;
}
RTS_RESULT ShellUnregister(PFEVENTCALLBACKFUNCTION handler) {
    g_unregistered.push_back(handler);
    return ERR_OK;
}
RTS_RESULT ShellSkip(RTS_UI32 page) {
    g_out.position = page * g_out.pageSize;
    return ERR_OK;
}
RTS_RESULT ShellAppend(const char* text, RTS_UI32 page) {
    for (const char* c = text; *c != '\0'; ++c, ++g_out.position) {
        if (g_out.position >= page * g_out.pageSize && g_out.position < (page + 1) * g_out.pageSize) g_out.page += *c;
    }
    return ERR_OK;
}
RTS_RESULT ShellSetEof(RTS_UI32 end) {
    if (!g_out.eofSet) g_out.end = end == 0 ? g_out.position : end;
    g_out.eofSet = true;
    return ERR_OK;
}
RTS_UI32 ShellEof(RTS_UI32 page) { return g_out.end > (page + 1) * g_out.pageSize ? 1 : 0; }

RTS_RESULT GetApi2(const char* name, RTS_VOID_FCTPTR* pf, RTS_UI32, RTS_UI32, RTS_UI32) {
    const std::string n(name);
    if (n == "PlcShellRegister") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellRegister);
    else if (n == "PlcShellUnregister") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellUnregister);
    else if (n == "PlcShellSkip") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellSkip);
    else if (n == "PlcShellAppend") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellAppend);
    else if (n == "PlcShellSetEof") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellSetEof);
    else if (n == "PlcShellEof") *pf = reinterpret_cast<RTS_VOID_FCTPTR>(&ShellEof);
    else return ERR_NO_OBJECT;
    return ERR_OK;
}

const std::string kRule(86, '-');

class SysPciTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_commands.clear();
        g_unregistered.clear();
        record_.CMGetAPI2 = &GetApi2;
        ASSERT_EQ(SysPci__Entry(&record_), ERR_OK);
    }
    void TearDown() override {
        if (!started_) return;
        record_.HookFunction(CH_EXIT3, 0, 0);
        record_.HookFunction(CH_POSTEXIT, 0, 0);
    }

    // The cards of the fake tree, in the order the listing walks them.
    void AddCards() {
        const std::string root = driver_.sysfsRoot();
        lzstest::AddPciFunction(root, "0000:00:03.0", 0x15CF, 0x0000, 0x1111, 0x2222);
        lzstest::AddPciFunction(root, "0000:00:05.0", 0x10B5, 0x9050, 0x10B5, 0x1080);
        lzstest::AddPciFunction(root, "0000:01:00.0", 0x8086, 0x1234, 0x8086, 0x0001);
        lzstest::AddPciFunction(root, "0000:02:1f.0", 0x15CF, 0x0020, 0x15CF, 0x0001);
        lzstest::AddPciFunction(root, "0000:03:00.0", 0x10B5, 0x9030, 0x10B5, 0x2695);
        lzstest::AddPciFunction(root, "0000:04:00.0", 0x10B5, 0x9030, 0x10B5, 0x9999);
    }

    void Start() {
        ASSERT_TRUE(driver_.Activate());
        started_ = true;
        ASSERT_EQ(record_.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        ASSERT_EQ(record_.HookFunction(CH_INIT3, 0, 0), ERR_OK);
    }

    // One shell request of one page through every registered handler, as the command event does.
    std::string Command(const char* command, const char* arguments, RTS_UI32 page = 0, RTS_UI32 pageSize = 100000) {
        g_out = Output{};
        g_out.pageSize = pageSize;
        std::string args = arguments;
        syspci::ShellCommandParam param{const_cast<char*>(command), args.data(), page, pageSize};
        EventParameter event{0x10001, 0, 1, 1, &param, nullptr};
        for (const Registered& r : g_commands) r.handler(&event);
        return g_out.page;
    }
    // Every page of a listing, asked one after the other as a client pages through it.
    std::string AllPages(const char* arguments, RTS_UI32 pageSize) {
        std::string all;
        for (RTS_UI32 page = 0;; ++page) {
            all += Command("listpcicards", arguments, page, pageSize);
            if (ShellEof(page) == 0 || page > 100) break;
        }
        return all;
    }

    ComponentEntryRecord record_{};
    bool started_ = false;
    lzstest::LzsDriver driver_;
};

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
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].name, "listpcicards");
    EXPECT_EQ(g_commands[0].help,
              "listpcicards [<VendorID>, e.g. 0x15CF for Hilscher cards]\r\n\tList all PCI cards or filtered by the "
              "specified VendorID.");
    EXPECT_EQ(g_commands[0].kind, 0u);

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
    EXPECT_EQ(Command("listpcicards", ""), all);
    EXPECT_EQ(g_out.end, all.size());

    const std::string cifx = Expected(
        {
            "[0]\t0\t3\t0\t\t0x15cf\t\t0x0000\t\t0x1111\t\t0x2222\n\t* The card above is a Hilscher CIFX PCI card *\n",
            "[1]\t2\t31\t0\t\t0x15cf\t\t0x0020\t\t0x15cf\t\t0x0001\n\t* The card above is a Hilscher CIFX PCI card *\n",
        },
        2);
    for (const char* filter : {"15cf", "0x15CF", " 15CF"}) EXPECT_EQ(Command("listpcicards", filter), cifx) << filter;
    // Other commands are not this handler's.
    EXPECT_EQ(Command("listpcicard", ""), "");

    record_.HookFunction(CH_EXIT3, 0, 0);
    EXPECT_EQ(g_unregistered, std::vector<PFEVENTCALLBACKFUNCTION>{g_commands[0].handler});
}

TEST_F(SysPciTest, TheListingIsHandedOutPageByPage) {
    AddCards();
    Start();
    const std::string whole = Command("listpcicards", "");
    EXPECT_EQ(AllPages("", 100), whole);
    EXPECT_EQ(AllPages("0x10b5", 37), Command("listpcicards", "0x10b5"));
    // A later page whose listing was given up already is built again, not read from nothing.
    EXPECT_EQ(Command("listpcicards", "", 2, 100), whole.substr(200, 100));
}

TEST_F(SysPciTest, AListingLongerThanItsBufferEndsAtTheLastLineThatFits) {
    for (int bus = 0; bus < 40; ++bus) {
        char address[16];
        snprintf(address, sizeof(address), "0000:%02x:00.0", bus);
        lzstest::AddPciFunction(driver_.sysfsRoot(), address, 0x15CF, 0x0020);
    }
    Start();
    const std::string listing = Command("listpcicards", "");
    EXPECT_LT(listing.size(), SYSPCI_LISTING_SIZE);
    EXPECT_GT(listing.size(), SYSPCI_LISTING_SIZE - 100);
    EXPECT_EQ(listing.back(), '\n');
    EXPECT_EQ(listing.find("PCI cards found"), std::string::npos);  // no closing lines
    // Whole lines only: the last one is a complete card line or note.
    const std::string last = listing.substr(listing.rfind('\n', listing.size() - 2) + 1);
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
    EXPECT_EQ(SysPciSetConfigEntry(0, 3, 0, nullptr), ERR_PARAMETER);

    RTS_UI8 ids[4] = {};
    ASSERT_EQ(SysPciReadValue(0, 5, 0, 0, ids, 4), ERR_OK);
    EXPECT_EQ(std::vector<RTS_UI8>(ids, ids + 4), (std::vector<RTS_UI8>{0xB5, 0x10, 0x50, 0x90}));
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 0, ids, 0), ERR_PARAMETER);
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 0, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(SysPciReadValue(0, 5, 0, 254, ids, 4), ERR_FAILED);  // only 2 bytes there
    EXPECT_EQ(SysPciReadValue(0, 6, 0, 0, ids, 4), ERR_FAILED);    // no such function

    RTS_UI8 value[2] = {0x12, 0x34};
    ASSERT_EQ(SysPciWriteValue(0, 5, 0, 0x44, value, 2), ERR_OK);
    std::ifstream config(driver_.sysfsRoot() + "/bus/pci/devices/0000:00:05.0/config", std::ios::binary);
    std::vector<char> bytes(256);
    config.read(bytes.data(), 256);
    EXPECT_EQ(static_cast<RTS_UI8>(bytes[0x44]), 0x12);
    EXPECT_EQ(static_cast<RTS_UI8>(bytes[0x45]), 0x34);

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
    EXPECT_EQ(entry.SubSystemID, 0x1080);
}

TEST_F(SysPciTest, ListsThisMachinesCards) {
    pal::RegKeyHandle key = nullptr;
    pal::TheRegistry().OpenKey(pal::kRegRoot, SYSDRVZQCE_REGISTRY_KEY, &key);
    pal::TheRegistry().SetString(key, LZS_VALUE_SYSFS_ROOT, "/sys");
    pal::TheRegistry().CloseKey(key);
    Start();
    const std::string listing = Command("listpcicards", "");
    size_t cards = 0;
    for (size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++cards;
    EXPECT_NE(listing.find(" " + std::to_string(cards) + " PCI cards found\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.rfind("----<PCI Config>", 0), 0u);
}

TEST(SysPciStart, WithoutTheDriverTheStartFails) {
    ComponentEntryRecord record{};
    ASSERT_EQ(SysPci__Entry(&record), ERR_OK);
    EXPECT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_FAILED);
    EXPECT_EQ(record.HookFunction(CH_POSTEXIT, 0, 0), ERR_PARAMETER);
}

}  // namespace
