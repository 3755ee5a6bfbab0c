// The retain commands of the PLC shell with their texts: the layout, clearing segments, saving and
// restoring the whole memory, and saving and restoring the retain areas of applications.
#include "RetainTestFixture.h"

#include "CMUtlItf.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace retaintest;

namespace {

constexpr RTS_UI16 kPlain = 0x20;
const std::string kReboot = "!!!Reboot of Runtime necessary!!!\r\n";

class RetainShell : public RetainTest {
protected:
    // An application "App" with three areas in the retain memory, allocated as the application
    // manager does while it loads its applications.
    void StartWithAreas() {
        P().appManager = true;
        shelltest::AddApp("App");
        P().initTasks = [this] {
            for (RTS_UI32 i = 0; i < 3; ++i) {
                const RTS_GUID guid = Guid(static_cast<RTS_UI8>(i));
                ASSERT_EQ(RetainAlloc("App", &guid, RETAIN_TYPE_IN_SRAM, kPlain, 8 * (i + 1), 0, &areas_[i]), ERR_OK);
                memset(areas_[i], 0x30 + static_cast<int>(i), 8 * (i + 1));
            }
        };
        Start();
    }

    std::string Line(RTS_UI32 index, RTS_UI32 tag, RTS_UI32 size, const RTS_GUID& guid) {
        return retain::LayoutLine(index, retain::Header{tag, size, guid}) + "\r\n";
    }
    std::string Head() { return retain::LayoutHead(static_cast<RTS_UI8*>(areas_[0]) - 24) + "\r\n"; }

    // What the application manager does to the areas at its exit (keep) or for a deleted
    // application (delete), with a new GUID before; the memory must stay as it is.
    void ReleaseAndExpectNoChange(std::initializer_list<std::pair<int, RTS_UI32>> releases) {
        const std::vector<uint8_t> content = driver_.Memory(kAddress, kSize);
        for (const auto& [index, mode] : releases) {
            const RTS_GUID other = Guid(7);
            RetainUpdateGuid("App", areas_[index], nullptr, &other);
            EXPECT_EQ(RetainFree("App", areas_[index], mode), ERR_OK) << index;
        }
        EXPECT_EQ(driver_.Memory(kAddress, kSize), content);
    }

    void* areas_[3] = {};
};

TEST_F(RetainShell, TheLayoutListsEverySegment) {
    StartWithAreas();
    const std::string layout = Head() + Line(0, TAG_RETAIN_USED, 8, Guid(0)) + Line(1, TAG_RETAIN_USED, 16, Guid(1)) +
                               Line(2, TAG_RETAIN_USED, 24, Guid(2)) +
                               Line(3, TAG_RETAIN_FREE, 4072 - 48 - 72, RTS_GUID{});
    EXPECT_EQ(rt_.All("getsramlayout"), layout);
    EXPECT_EQ(rt_.All("getsramlayout", "x"), "");
    char head[64];
    snprintf(head, sizeof(head), "--- SRAM layout: Address=0x%lx\r\n",
             static_cast<unsigned long>(reinterpret_cast<RTS_UINTPTR>(areas_[0]) - 24));
    EXPECT_EQ(layout.substr(0, strlen(head)), head);
    EXPECT_EQ(Line(0, TAG_RETAIN_USED, 8, Guid(0)),
              "Segment[0]: Tag=TAG_RETAIN_USED, Size=8, Guid=10203040-5060-7080-0102-030405060700\r\n");
    EXPECT_EQ(Line(3, TAG_RETAIN_FREE, 3952, RTS_GUID{}),
              "Segment[3]: Tag=TAG_RETAIN_FREE, Size=3952, Guid=00000000-0000-0000-0000-000000000000\r\n");
}

TEST_F(RetainShell, ClearsramFreesSegmentsAndMergesThem) {
    StartWithAreas();
    EXPECT_EQ(rt_.All("clearsram", "abc"),
              "Invalid Parameter. Number of segment from \"getsramlayout\" or 'all' required.\r\n");
    EXPECT_EQ(rt_.All("clearsram", ""),
              "Invalid Parameter. Number of segment from \"getsramlayout\" or 'all' required.\r\n");
    EXPECT_EQ(rt_.All("clearsram", "9"), "Clear SRAM segment [9].\r\n"
                                         "Invalid Parameter. Number of segment from \"getsramlayout\" or 'all' required.\r\n");

    EXPECT_EQ(rt_.All("clearsram", "1"),
              "Clear SRAM segment [1].\r\nSuccessfully cleared SRAM segment [1].\r\nNEW: " + Head() +
                  Line(0, TAG_RETAIN_USED, 8, Guid(0)) + Line(1, TAG_RETAIN_FREE, 16, RTS_GUID{}) +
                  Line(2, TAG_RETAIN_USED, 24, Guid(2)) + Line(3, TAG_RETAIN_FREE, 4072 - 48 - 72, RTS_GUID{}) + kReboot);
    EXPECT_EQ(std::vector<RTS_UI8>(static_cast<RTS_UI8*>(areas_[1]), static_cast<RTS_UI8*>(areas_[1]) + 16),
              std::vector<RTS_UI8>(16, 0));
    // Segment 2 merges with the free one behind it.
    EXPECT_EQ(rt_.All("clearsram", "02"),
              "Clear SRAM segment [0].\r\nSuccessfully cleared SRAM segment [0].\r\nNEW: " + Head() +
                  Line(0, TAG_RETAIN_FREE, 8 + 24 + 16, RTS_GUID{}) + Line(1, TAG_RETAIN_USED, 24, Guid(2)) +
                  Line(2, TAG_RETAIN_FREE, 4072 - 48 - 72, RTS_GUID{}) + kReboot);
    const std::string all = rt_.All("clearsram", "all");
    EXPECT_EQ(all, "Clear all SRAM segments\r\nSuccessfully cleared SRAM segment [0].\r\n"
                   "Successfully cleared SRAM segment [1].\r\nSuccessfully cleared SRAM segment [2].\r\nNEW: " +
                       Head() + Line(0, TAG_RETAIN_FREE, 4072, RTS_GUID{}) + kReboot);
}

TEST_F(RetainShell, MemoryCommandsNeedEveryApplicationStopped) {
    StartWithAreas();
    shelltest::AddApp("Running", shellapp::APP_STATE_RUN);
    EXPECT_EQ(rt_.All("clearsram", "all"), "Clear SRAM not possible. All applications must be in STOP!\r\n");
    EXPECT_EQ(rt_.All("savesram", "x"), "Save SRAM not possible. All applications must be in STOP!\r\n");
    EXPECT_EQ(rt_.All("restoresram", "x"), "Restore SRAM not possible. All applications must be in STOP!\r\n");
    EXPECT_EQ(Segments().size(), 4u);
}

TEST_F(RetainShell, SavesramAndRestoresramRoundTripThroughAPlainFile) {
    StartWithAreas();
    EXPECT_EQ(rt_.All("savesram"), "Error: no filename specified, please add filename as parameter.\r\n");
    EXPECT_EQ(rt_.All("savesram", "image"), "SRAM content has been successfully saved to file [$PlcLogic$/image.ret]\r\n");
    const std::vector<uint8_t> saved = driver_.Memory(kAddress, kSize);
    EXPECT_EQ(ReadFile("image.ret"), std::string(saved.begin(), saved.end()));
    rt_.All("clearsram", "all");
    EXPECT_NE(driver_.Memory(kAddress, kSize), saved);
    EXPECT_EQ(rt_.All("restoresram", "image"),
              "SRAM content has been successfully restored from file [$PlcLogic$/image.ret]\r\n" + kReboot);
    EXPECT_EQ(driver_.Memory(kAddress, kSize), saved);

    for (const char* name : {"../image", "sub/image", "sub\\image", "..", ".image", "a..b"}) {
        EXPECT_EQ(rt_.All("savesram", name), "Error occured saving SRAM content to file.\r\n") << name;
        EXPECT_EQ(rt_.All("restoresram", name), "Error occured restoring SRAM content from file.\r\n") << name;
    }
    EXPECT_EQ(rt_.All("restoresram"), "Error occured restoring SRAM content from file.\r\n");
    EXPECT_EQ(rt_.All("restoresram", "missing"), "Error occured restoring SRAM content from file.\r\n");
    // A name that leads to one of the runtime's own files is refused as well: its boot project
    // keeps every byte, and none is read as the memory's image.
    WriteFile("App/App.app", "the boot project");
    std::filesystem::create_symlink(rt_.dir().file("PlcLogic/App/App.app"), rt_.dir().file("PlcLogic/linked.ret"));
    EXPECT_EQ(rt_.All("restoresram", "linked"), "Error occured restoring SRAM content from file.\r\n");
    EXPECT_EQ(rt_.All("savesram", "linked"), "Error occured saving SRAM content to file.\r\n");
    EXPECT_EQ(ReadFile("App/App.app"), "the boot project");
    // An image larger than the memory is refused.
    WriteFile("big.ret", std::string(kSize + 1, 'x'));
    EXPECT_EQ(rt_.All("restoresram", "big"), "Error occured restoring SRAM content from file.\r\n");
    EXPECT_EQ(driver_.Memory(kAddress, kSize), saved);
}

// Once the memory's content was replaced (an image restored) or a segment cleared, the areas the
// stopped applications still hold no longer own what lies at their places. Releasing them (the
// exit before the reboot the commands ask for, or a deletion) leaves the new content as it is.
TEST_F(RetainShell, ReleasesAfterRestoresramLeaveTheRestoredImage) {
    StartWithAreas();
    // The application's file, stored before.
    ASSERT_EQ(RetainPrepareStore("App", "App"), ERR_OK);
    for (RTS_UI32 i = 0; i < 3; ++i) {
        const RTS_GUID guid = Guid(static_cast<RTS_UI8>(i));
        ASSERT_EQ(RetainStoreInFile("App", "App", areas_[i], 8 * (i + 1), &guid), ERR_OK);
    }
    // One area of another application across the places of the second and third (the first's place
    // is a used segment again, which its release marks reserved as the next start would), the rest free.
    std::string image = Record(TAG_RETAIN_USED, 200, Guid(9), std::string(200, '\x55')) +
                        Record(TAG_RETAIN_FREE, kSize - 224 - 24, RTS_GUID{}, "");
    image.resize(kSize, '\0');
    WriteFile("other.ret", image);
    EXPECT_EQ(rt_.All("restoresram", "other"),
              "SRAM content has been successfully restored from file [$PlcLogic$/other.ret]\r\n" + kReboot);
    // The application's data are not read into what is now another's until the restart.
    const RTS_GUID guid = Guid(2);
    EXPECT_NE(RetainRestoreFromFile("App", "App", areas_[2], 24, &guid, kPlain), ERR_OK);
    EXPECT_EQ(driver_.Memory(kAddress, kSize), std::vector<uint8_t>(image.begin(), image.end()));
    ReleaseAndExpectNoChange({{1, RETAIN_FREE_KEEP}, {2, RETAIN_FREE_DELETE}});
}

TEST_F(RetainShell, ReleasesAfterClearsramLeaveTheClearedSegments) {
    StartWithAreas();
    rt_.All("clearsram", "0");
    rt_.All("clearsram", "1");
    EXPECT_EQ(Segments()[0], (Seg{TAG_RETAIN_FREE, 8 + 24 + 16}));
    ReleaseAndExpectNoChange({{0, RETAIN_FREE_DELETE}, {1, RETAIN_FREE_KEEP}});
}

// The memory's image holds every application's data and is none of them: it replaces no
// application's file (its retain file, the store kept aside), and none is read as the image.
TEST_F(RetainShell, TheMemorysImageReplacesNoApplicationsFile) {
    StartWithAreas();
    struct Applications {
        static void ForEach(PFSYSFILEAPPLICATIONNAME pfName, void* pContext) { pfName(pContext, "App", "App"); }
    };
    const SysFileApplicationSource source{&Applications::ForEach, nullptr};
    ASSERT_EQ(SysFileSetApplicationSource(&source), ERR_OK);
    WriteFile("App.ret", "the application's retain data");
    for (const char* name : {"App", "APP"}) {
        EXPECT_EQ(rt_.All("savesram", name), "Error occured saving SRAM content to file.\r\n") << name;
    }
    EXPECT_EQ(ReadFile("App.ret"), "the application's retain data");
    EXPECT_EQ(rt_.All("restoresram", "App"), "Error occured restoring SRAM content from file.\r\n");
    EXPECT_EQ(rt_.All("savesram", "image"), "SRAM content has been successfully saved to file [$PlcLogic$/image.ret]\r\n");
    SysFileSetApplicationSource(nullptr);
}

TEST_F(RetainShell, RetainsOfApplicationsAreSavedAndRestoredByName) {
    StartWithAreas();
    shelltest::FakeApp* running = shelltest::AddApp("Running", shellapp::APP_STATE_RUN);
    (void)running;
    // The stand-in manager stores and restores the areas of "App" as the manager does.
    P().storeRetains = [this](shelltest::FakeApp*, const char* file) {
        RetainPrepareStore(file, "App");
        RTS_RESULT result = ERR_OK;
        for (RTS_UI32 i = 0; i < 3; ++i) {
            const RTS_GUID guid = Guid(static_cast<RTS_UI8>(i));
            result = RetainStoreInFile(file, "App", areas_[i], 8 * (i + 1), &guid);
        }
        return result;
    };
    P().restoreRetains = [this](shelltest::FakeApp*, const char* file) {
        RTS_RESULT result = ERR_OK;
        for (RTS_UI32 i = 0; i < 3; ++i) {
            const RTS_GUID guid = Guid(static_cast<RTS_UI8>(i));
            result = RetainRestoreFromFile(file, "App", areas_[i], 8 * (i + 1), &guid, kPlain);
            if (result != ERR_OK) return result;
        }
        return result;
    };
    EXPECT_EQ(rt_.All("saveretains"),
              "Successfully saved retains from application [App] to file [$PlcLogic$/App/App.ret].\r\n"
              "Saving retains from application [Running] not possible, application must be in STOP!\r\n");
    EXPECT_EQ(ReadFile("App/App.ret").size(), 3 * 24u + 8 + 16 + 24);
    EXPECT_EQ(rt_.All("saveretains", "App2"), "Could not save retains, specified application not on device!\r\n");

    memset(areas_[2], 0, 24);
    EXPECT_EQ(rt_.All("restoreretains", "App"),
              "Successfully restored retains for application [App] from file [$PlcLogic$/App/App.ret].\r\n");
    EXPECT_EQ(std::vector<RTS_UI8>(static_cast<RTS_UI8*>(areas_[2]), static_cast<RTS_UI8*>(areas_[2]) + 24),
              std::vector<RTS_UI8>(24, 0x32));
    EXPECT_EQ(rt_.All("restoreretains", "app"), "Could not restore retains, specified application not on device!\r\n");
    P().restoreRetains = [](shelltest::FakeApp*, const char*) { return ERR_RETAIN_FILE; };
    EXPECT_EQ(rt_.All("restoreretains", "App"), "Error occured restoring retains for application [App].\r\n");
    EXPECT_EQ(P().calls.back(), "RestoreRetains:App:App:1");
}

TEST_F(RetainShell, WithoutApplicationsOrRetainMemoryOnlyTheRetainCommandsAnswer) {
    P().appManager = true;
    Start();
    const std::string names = rt_.All("getcmdlist");
    EXPECT_EQ(names.find("getsramlayout"), std::string::npos);
    EXPECT_NE(names.find("saveretains\r\nrestoreretains"), std::string::npos);
    EXPECT_EQ(rt_.All("saveretains"), "Could not save retains, no application on device!\r\n");
    EXPECT_EQ(rt_.All("restoreretains", "x"), "Could not restore retains, no application on device!\r\n");
}

TEST_F(RetainShell, TheCommandsHaveTheirHelp) {
    StartWithAreas();
    const std::string help = rt_.All("?");
    const std::string expected =
        "getsramlayout\r\n\tDisplay layout of complete SRAM.\r\n"
        "clearsram <segment number retrieved by \"getsramlayout\" or \"all\">\r\n\tInit and mark SRAM segment or "
        "complete SRAM as free.\r\n"
        "savesram <filename>\r\n\tSave complete SRAM content to file.\r\n"
        "restoresram <filename>\r\n\tRestore complete SRAM content from file.\r\n"
        "saveretains [<applicationname>]\r\n\tSave retains to files(s). [Optional only from specified application].\r\n"
        "restoreretains [<applicationname>]\r\n\tRestore retains from file(s). [Optional only for specified "
        "application].\r\n";
    EXPECT_EQ(help.substr(help.size() - expected.size()), expected);
}

}  // namespace
