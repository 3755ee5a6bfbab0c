// The boot-project list of the configuration, the deletion of a boot project with everything that
// belongs to it, and its invalidation around a load.
#include "AppTestSupport.h"

#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <algorithm>
#include <thread>

using namespace apptest;

namespace {

// Runs the boot-project functions against a started runtime and compares what they leave in the
// settings and on disk. Entries and Walk look at the same numbered list from two sides: Entries
// reads the raw keys, Walk goes through the first/next functions. WriteBootproject builds a
// complete boot project and FilesOf tells what is left of it. Each test calls Start before it uses
// a helper, since the helpers work on the running configuration.
class BootprojectList : public AppTest {
protected:
    // "Application.1", "Application.2", ... as the configuration holds them now; "-" for an empty one.
    static std::vector<std::string> Entries() {
        std::vector<std::string> list;
        // Numbering begins at 1 and the list ends at the first key that is missing, not at an
        // empty one: A, empty, B reads as "A", "-", "B". An entry behind a gap in the numbering
        // would not appear, so comparing the full list also checks that a removal closes its gap.
        for (int n = 1;; ++n) {
            const std::string value = Value("Application." + std::to_string(n));
            if (value == "<missing>") return list;
            list.push_back(value.empty() ? "-" : value);
        }
    }
    // Any failed read becomes "<missing>", which keeps an absent key apart from a key whose value
    // is empty. Entries and FilesOf rely on that difference.
    static std::string Value(const std::string& key) {
        char value[256] = "";
        RTS_I32 length = sizeof(value);
        if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key.c_str(), value, &length, "", 0) != ERR_OK) return "<missing>";
        return value;
    }
    // Every usable entry the walk gives, with the index it continues with.
    static std::vector<std::pair<std::string, int>> Walk(RTS_UI32 bCheckFile) {
        std::vector<std::pair<std::string, int>> found;
        char name[80];
        RTS_RESULT result = ERR_FAILED;
        // The returned index is the place to go on from, one past the entry found: a name at
        // Application.1 comes with 2.
        for (RTS_I32 index = AppGetFirstConfiguredBootproject(name, sizeof(name), bCheckFile, &result); index > 0;
             index = AppGetNextConfiguredBootproject(index, name, sizeof(name), bCheckFile, &result)) {
            found.push_back({name, index});
        }
        // An index of zero or below ends the loop, and that includes the -1 of a refused call.
        // Only this result shows that the walk reached the end of the list.
        EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
        return found;
    }
    // Needs a started runtime, because it sets the ".Load" key and registers the name as well as
    // writing the nine files. Each file holds its own extension as content.
    void WriteBootproject(const std::string& name) {
        for (const char* extension : {".app", ".crc", ".boot.xml", ".ret", ".ret.bak", ".frc", ".err", ".ap_", ".cr_"}) {
            dir_.write("PlcLogic/" + name + "/" + name + extension, extension);
        }
        SettgSetIntValue(CMPAPP_SETTINGS_SECTION, (name + ".Load").c_str(), 0, 10);
        AppRegisterBootproject(name.c_str());
    }
    std::vector<std::string> FilesOf(const std::string& name) const {
        std::vector<std::string> present;
        // Must name the same extensions as WriteBootproject; one left out here could stay behind
        // after a deletion unnoticed. A complete boot project counts 10: nine files and the
        // ".Load" key.
        for (const char* extension : {".app", ".crc", ".boot.xml", ".ret", ".ret.bak", ".frc", ".err", ".ap_", ".cr_"}) {
            if (dir_.exists("PlcLogic/" + name + "/" + name + extension)) present.push_back(extension);
        }
        if (Value(name + ".Load") != "<missing>") present.push_back("Load");
        return present;
    }
    size_t Registered(const std::string& name) {
        size_t count = 0;
        for (const Recorded& r : Events()) count += r.eventId == APPEVT_BOOTPROJECT_REGISTERED && r.name == name;
        return count;
    }
};

TEST_F(BootprojectList, RegistrationTakesTheFirstFreePlaceAndRemovalMovesTheRestDown) {
    Start("[CmpApp]\nApplication.1=A\nApplication.2=\nApplication.3=B\nA.FirstLoadInitRetains=1\nA.LockedState=1\n");
    EXPECT_EQ(AppRegisterBootproject("C"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"A", "C", "B"}));
    // Already there: nothing written, announced all the same.
    EXPECT_EQ(AppRegisterBootproject("B"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"A", "C", "B"}));
    // B was in the list from the start, so its one event comes from the repeated registration.
    EXPECT_EQ(Registered("B"), 1u);
    EXPECT_EQ(Registered("C"), 1u);
    EXPECT_EQ(AppRegisterBootproject("D"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"A", "C", "B", "D"}));
    // Names that could not be file names never reach the list.
    for (const char* bad : {"../x", "a/b", "", ".hidden", "x=y", "a\nb"}) {
        EXPECT_EQ(AppRegisterBootproject(bad), ERR_PARAMETER) << bad;
    }

    // A held place 1, so C, B and D move from 2, 3, 4 to 1, 2, 3. The keys that begin with the
    // removed name go with the entry.
    EXPECT_EQ(AppUnregisterBootproject("A"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"C", "B", "D"}));
    EXPECT_EQ(Value("A.FirstLoadInitRetains"), "<missing>");
    EXPECT_EQ(Value("A.LockedState"), "<missing>");
    EXPECT_EQ(AppUnregisterBootproject("A"), ERR_NO_OBJECT);
    EXPECT_EQ(AppUnregisterBootproject("D"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"C", "B"}));
}

// Downloads on two channels register and delete boot projects at the same time: every name that
// was registered and not removed stays in the list, once, and no entry is lost or doubled.
TEST_F(BootprojectList, RegistrationsAndRemovalsAtTheSameTimeLoseNoEntry) {
    Start();
    constexpr int kThreads = 4;
    constexpr int kNamesEach = 24;
    auto name = [](int thread, int i) { return "T" + std::to_string(thread) + "_" + std::to_string(i); };
    auto run = [&](auto&& step) {
        std::vector<std::thread> threads;
        // The thread number is captured by value because the loop changes it while the threads
        // run. The step can be held by reference, since all threads are joined before the helper
        // returns.
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { step(t); });
        for (std::thread& thread : threads) thread.join();
    };
    // The threads interleave differently on each run, so only the content can be compared. Sorting
    // keeps duplicates, so a doubled entry still fails the comparison.
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };

    run([&](int t) {
        for (int i = 0; i < kNamesEach; ++i) EXPECT_EQ(AppRegisterBootproject(name(t, i).c_str()), ERR_OK);
    });
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kNamesEach; ++i) expected.push_back(name(t, i));
    }
    EXPECT_EQ(sorted(Entries()), sorted(expected));

    // Half of them go while new ones come.
    run([&](int t) {
        for (int i = 0; i < kNamesEach; ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(AppUnregisterBootproject(name(t, i).c_str()), ERR_OK);
            }
            // Adding kThreads to the thread number gives T4 to T7, names that cannot collide with
            // the T0 to T3 of the first round. Of the 96 old names the 48 odd ones stay, and with
            // 96 new ones the list ends at 144.
            EXPECT_EQ(AppRegisterBootproject(name(t + kThreads, i).c_str()), ERR_OK);
        }
    });
    expected.clear();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kNamesEach; ++i) {
            if (i % 2 != 0) expected.push_back(name(t, i));
            expected.push_back(name(t + kThreads, i));
        }
    }
    EXPECT_EQ(sorted(Entries()), sorted(expected));
}

TEST_F(BootprojectList, TheWalkPassesOverEntriesThatCannotBeLoaded) {
    const std::string sixty(60, 'n');
    Start("[CmpApp]\nApplication.1=A\nApplication.2=\nApplication.3=bad/name\nApplication.4=" + sixty +
          "\nApplication.5=B\n");
    // The empty place 2 and the unusable name at 3 are skipped, yet the indexes still count them:
    // the long name at 4 continues with 5, B at 5 with 6.
    EXPECT_EQ(Walk(0), (std::vector<std::pair<std::string, int>>{{"A", 2}, {sixty, 5}, {"B", 6}}));
    // Only entries whose boot-project file can be read.
    dir_.write("PlcLogic/B/B.app", "boot");
    EXPECT_EQ(Walk(1), (std::vector<std::pair<std::string, int>>{{"B", 6}}));
    char small[2];
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppGetNextConfiguredBootproject(1, nullptr, 10, 0, &result), -1);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Sixty characters do not fit into two bytes. The result reports that, while the index still
    // moves on to 5, so a caller can continue behind the entry.
    EXPECT_EQ(AppGetNextConfiguredBootproject(4, small, sizeof(small), 0, &result), 5);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
}

TEST_F(BootprojectList, ANameOfSixtyCharactersHidesNoLaterBootProject) {
    Start();
    const std::string sixty(APP_MAX_NAME_LEN, 'x');
    ASSERT_NE(Create(sixty.c_str()), nullptr);
    EXPECT_EQ(AppRegisterBootproject(sixty.c_str()), ERR_OK);
    EXPECT_EQ(AppRegisterBootproject("Later"), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{sixty, "Later"}));
    // The long name sits at place 1 and continues with 2; a walk that stopped there would never
    // give "Later".
    EXPECT_EQ(Walk(0), (std::vector<std::pair<std::string, int>>{{sixty, 2}, {"Later", 3}}));
    EXPECT_EQ(AppUnregisterBootproject(sixty.c_str()), ERR_OK);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Later"}));
}

TEST_F(BootprojectList, DeletionTakesEveryFileAndKeyOfTheBootProjectAndOfItsChildren) {
    Start();
    ApplicationRecord* parent = Create("Parent");
    Create("Child", "Parent");
    ApplicationRecord* other = Create("Other");
    for (const char* name : {"Parent", "Child", "Other"}) WriteBootproject(name);
    AppSetOperatingState(parent, OS_BOOTPROJECT_VALID);

    // A listener refuses the child's deletion: the parent's goes on.
    Denied().insert(APPEVT_PREPARE_DELETE_BOOTPROJECT);
    // The refused event is narrowed to one application, so the parent's own deletion is not
    // refused.
    DeniedApps().insert("Child");
    EXPECT_EQ(AppDeleteBootproject(parent), ERR_OK);
    EXPECT_TRUE(FilesOf("Parent").empty());
    EXPECT_FALSE(app::HasOpState(parent, OS_BOOTPROJECT_VALID));
    EXPECT_EQ(FilesOf("Child").size(), 10u);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Child", "Other"}));
    EXPECT_FALSE(Logged("denied to delete").empty());

    DeniedApps() = {"Other"};
    // Here the refusal concerns the application asked for, so the call itself fails and all 10
    // parts stay. For the child above, the call on the parent still returned ERR_OK.
    EXPECT_EQ(AppDeleteBootproject(other), ERR_NOT_SUPPORTED);
    EXPECT_EQ(FilesOf("Other").size(), 10u);
    Denied().clear();
    EXPECT_EQ(AppDeleteBootproject(other), ERR_OK);
    EXPECT_TRUE(FilesOf("Other").empty());
    EXPECT_EQ(Entries(), (std::vector<std::string>{"Child"}));
    EXPECT_EQ(AppDeleteRetainFile(nullptr), ERR_PARAMETER);
}

TEST_F(BootprojectList, InvalidationBeforeALoadAndItsUndoing) {
    // One row for each way of marking a boot project during its load. By setting, "A.Load" is 0
    // while loading and 1 afterwards; by rename, A.app becomes A.err and the returned path points
    // to it until the revalidation renames it back.
    struct Case {
        const char* what;
        const char* settings;
        const char* expectPath;      // the file to load
        const char* expectLoadKey;   // ".Load" while loading
        bool renamed;
        const char* afterLoadKey;    // ".Load" after the load succeeded
    };
    const Case cases[] = {
        {"never (the default) wins", "Bootproject.InvalidateByRename=1\nBootproject.InvalidateBySetting=1\n", ".app",
         "<missing>", false, "<missing>"},
        {"by setting", "Bootproject.InvalidateNever=0\nBootproject.InvalidateBySetting=1\n", ".app", "0", false, "1"},
        {"by rename", "Bootproject.InvalidateNever=0\nBootproject.InvalidateByRename=1\n", ".err", "<missing>", true,
         "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(std::string("[CmpApp]\n") + c.settings);
        dir_.write("PlcLogic/A/A.app", "boot");
        char path[app::APP_PATH_SIZE] = "";
        ASSERT_EQ(AppBootprojectInvalidate("A", "A", nullptr, path, sizeof(path), 0), ERR_OK);
        EXPECT_EQ(std::string(path), std::string("$PlcLogic$/A/A") + c.expectPath);
        EXPECT_EQ(Value("A.Load"), c.expectLoadKey);
        EXPECT_EQ(dir_.exists("PlcLogic/A/A.err"), c.renamed);
        EXPECT_EQ(dir_.exists("PlcLogic/A/A.app"), !c.renamed);
        EXPECT_EQ(AppBootprojectRevalidate("A", "A", nullptr, nullptr), ERR_OK);
        EXPECT_TRUE(dir_.exists("PlcLogic/A/A.app"));
        EXPECT_FALSE(dir_.exists("PlcLogic/A/A.err"));
        EXPECT_EQ(Value("A.Load"), c.afterLoadKey);
        Stop();
        // The second case ends with "A.Load" at 1, while the third expects the key to be missing,
        // so no case may inherit the configuration of the one before.
        SysFileDelete("VelmoraControl.cfg");
    }
}

TEST_F(BootprojectList, ALoadThatNeverCameBackLeavesItsOnlyCopyInPlace) {
    Start("[CmpApp]\nBootproject.InvalidateNever=0\nBootproject.InvalidateByRename=1\n");
    dir_.write("PlcLogic/A/A.app", "boot");
    char path[app::APP_PATH_SIZE] = "";
    // This renames A.app to A.err. No revalidation follows, which leaves the disk as an
    // interrupted load would.
    ASSERT_EQ(AppBootprojectInvalidate("A", "A", nullptr, path, sizeof(path), 0), ERR_OK);
    // The runtime stopped during the load: the next start finds only the ".err".
    EXPECT_EQ(AppBootprojectInvalidate("A", "A", nullptr, path, sizeof(path), 0), ERR_NO_OBJECT);
    EXPECT_EQ(dir_.read("PlcLogic/A/A.err"), "boot");
    EXPECT_FALSE(dir_.exists("PlcLogic/A/A.app"));
    EXPECT_FALSE(Logged("kept as A.err").empty());
    // A new boot project written meanwhile is loaded; the old ".err" makes room for it.
    dir_.write("PlcLogic/A/A.app", "new boot");
    EXPECT_EQ(AppBootprojectInvalidate("A", "A", nullptr, path, sizeof(path), 0), ERR_OK);
    // The content shows which file survived: the "boot" of the first load was replaced by the
    // renamed new file.
    EXPECT_EQ(dir_.read("PlcLogic/A/A.err"), "new boot");
    EXPECT_EQ(AppBootprojectInvalidate("../A", "A", nullptr, path, sizeof(path), 1), ERR_PARAMETER);
}

}  // namespace
