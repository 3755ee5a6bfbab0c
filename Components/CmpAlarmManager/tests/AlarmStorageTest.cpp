// The alarm storage files that go with a reset to origin: both name patterns anywhere below the
// configured directories, nothing else, nothing behind a symbolic link and nothing deeper than
// the walk goes.
#include "AlarmTestRuntime.h"

#include <filesystem>
#include <string>
#include <vector>

namespace alarmtest {
namespace {

namespace fs = std::filesystem;

class AlarmStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt_.Start());
        for (const std::string& name : kStorage) rt_.dir().write(name, "db");
        for (const std::string& name : kKept) rt_.dir().write(name, "keep");
        // Out of reach: behind links into another tree and to the directory itself.
        outside_.write("out.alarmstorage.sqlite", "db");
        fs::create_directory_symlink(outside_.path(), rt_.dir().file("link"));
        fs::create_directory_symlink(rt_.dir().path(), rt_.dir().file("x/loop"));
        // 32 directories deep is searched, 33 is not.
        std::string deep;
        for (int i = 1; i <= 33; ++i) deep += "d/";
        rt_.dir().write(deep.substr(0, 64) + "at32.alarmstorage.sqlite", "db");
        rt_.dir().write(deep + "at33.alarmstorage.sqlite", "db");
        deep_ = deep;
    }

    std::vector<std::string> Present(const std::vector<std::string>& names) const {
        std::vector<std::string> present;
        for (const std::string& name : names) {
            if (rt_.dir().exists(name)) present.push_back(name);
        }
        return present;
    }

    const std::vector<std::string> kStorage = {"x/y/Alarms.alarmstorage.sqlite", "z.alarmstorage.1.sqlite",
                                               "PlcLogic/App/app.alarmstorage.sqlite-journal"};
    const std::vector<std::string> kKept = {"alarmstorage.db", "x/Alarms.alarmstorage.sqlit", "x/y/z.alarmstorage-sqlite",
                                            "PlcLogic/App/alarmstorage.sqlite"};
    velmora::test::TestDir outside_;
    std::string deep_;
    AlarmRuntime rt_;
};

TEST_F(AlarmStorage, AResetToOriginOfAnApplicationDeletesTheStorageFilesAndNothingElse) {
    // A warm reset, and a record without the reset's kind, delete nothing.
    rt_.PostAppReset(0, 2);
    rt_.PostAppReset(2, 1);
    EXPECT_EQ(Present(kStorage), kStorage);

    rt_.PostAppReset(2, 2);
    EXPECT_TRUE(Present(kStorage).empty());
    EXPECT_EQ(Present(kKept), kKept);
    EXPECT_TRUE(outside_.exists("out.alarmstorage.sqlite"));
    EXPECT_TRUE(fs::is_symlink(rt_.dir().file("link")));
    EXPECT_FALSE(rt_.dir().exists(deep_.substr(0, 64) + "at32.alarmstorage.sqlite"));
    EXPECT_TRUE(rt_.dir().exists(deep_ + "at33.alarmstorage.sqlite"));
}

TEST_F(AlarmStorage, AResetToOriginOfTheDeviceDeletesThemToo) {
    rt_.PostDeviceResetOrigin();
    EXPECT_TRUE(Present(kStorage).empty());
    EXPECT_EQ(Present(kKept), kKept);
    EXPECT_TRUE(outside_.exists("out.alarmstorage.sqlite"));
}

}  // namespace
}  // namespace alarmtest
