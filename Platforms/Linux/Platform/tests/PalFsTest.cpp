/*
 * Checks how the pal::fs calls turn errno values into device error numbers, map device names to
 * host paths, build and remove directory trees, and read times from an open descriptor. The tests
 * work on real files below a temporary directory. The device root and the program directory
 * outlive a single test, so the fixture puts both back after each one.
 */
#include "PalFs.h"
#include "PalProgram.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <ctime>
#include <unistd.h>

namespace {

class PalFsTest : public ::testing::Test {
protected:
    void TearDown() override {
        pal::fs::SetDeviceRoot("");
        pal::SetProgramDirectoryForTest(savedProgramDirectory_);
    }
    // Read while the fixture is constructed, before a test body can change the directory, so
    // TearDown has the original value to restore.
    std::string savedProgramDirectory_ = pal::ProgramDirectory();
    velmora::test::TestDir dir;
};

}  // namespace

TEST_F(PalFsTest, ErrnoValuesBecomeTheDevicesErrorNumbers) {
    const std::pair<int, uint32_t> cases[] = {
        {0, 0},        {ENOENT, 2},   {ENOTDIR, 3}, {EACCES, 5},   {EPERM, 5},      {EISDIR, 5}, {EROFS, 19},
        {ENOSPC, 112}, {EEXIST, 183}, {EBUSY, 32},  {ENOTEMPTY, 145}, {ENAMETOOLONG, 206}, {EIO, 31},
    };
    for (const auto& [err, expected] : cases) EXPECT_EQ(pal::fs::DeviceError(err), expected) << err;
}

TEST_F(PalFsTest, TheDeviceRootHoldsEveryAbsoluteName) {
    EXPECT_EQ(pal::fs::HostPath("/etc/x"), "/etc/x");
    // The root is given with a trailing slash, yet the expected paths hold a single slash at the
    // join.
    pal::fs::SetDeviceRoot(dir.path() + "/");
    EXPECT_EQ(pal::fs::HostPath("/etc/x"), dir.path() + "/etc/x");
    EXPECT_EQ(pal::fs::HostPath("\\Storage\\web\\a.png"), dir.path() + "/Storage/web/a.png");
    EXPECT_EQ(pal::fs::HostPath("relative/x"), "relative/x");

    pal::SetProgramDirectoryForTest(dir.path() + "/bin");
    EXPECT_EQ(pal::fs::DeviceProgramDirectory(), "/bin/");
    pal::SetProgramDirectoryForTest(dir.path());
    EXPECT_EQ(pal::fs::DeviceProgramDirectory(), "/");
    // A program directory outside the device: the device root takes its place.
    pal::SetProgramDirectoryForTest(dir.path() + "-other");
    EXPECT_EQ(pal::fs::DeviceProgramDirectory(), "/");
    pal::fs::SetDeviceRoot("");
    EXPECT_EQ(pal::fs::DeviceProgramDirectory(), dir.path() + "-other/");
}

TEST_F(PalFsTest, DirectoriesAreCreatedWithParentsAndRemovedAsTrees) {
    const std::string deep = dir.path() + "/a/b/c";
    EXPECT_EQ(pal::fs::CreateDirectories(deep), 0u);
    EXPECT_TRUE(pal::fs::IsDirectory(deep));
    dir.write("a/b/file.txt", "x");
    // A regular file stands where a parent directory is needed, so creation has to report an
    // error.
    EXPECT_NE(pal::fs::CreateDirectories(dir.path() + "/a/b/file.txt/d"), 0u);
    EXPECT_EQ(pal::fs::RemoveTree(dir.path() + "/a"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a"));
    // Removing a tree that is already gone counts as success.
    EXPECT_EQ(pal::fs::RemoveTree(dir.path() + "/a"), 0u);
}

TEST_F(PalFsTest, FileTimesAreTakenFromAnOpenFile) {
    dir.write("t.txt", "x");
    const int fd = open(dir.file("t.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pal::fs::FileTimes times;
    EXPECT_EQ(pal::fs::GetFileTimes(fd, &times), 0u);
    close(fd);
    const int64_t now = time(nullptr);
    // The clock is read after the file was written, so the check allows a gap of up to 60 seconds.
    EXPECT_NEAR(static_cast<double>(times.modification), static_cast<double>(now), 60.0);
    EXPECT_LE(times.creation, times.modification);
    EXPECT_EQ(pal::fs::GetFileTimes(-1, &times), pal::fs::kErrInvalidHandle);
}
