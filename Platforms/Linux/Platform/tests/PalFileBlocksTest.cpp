// Blocks for files that are mapped shared: a range gets its blocks (holes of a sparse file
// filled, the file grown where it ends before), and a disk that cannot back it is a failure,
// before anything is mapped.
#include "PalFileBlocks.h"

#include "SmallFileSystem.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The bytes of blocks the file has (a range given blocks but not written counts; a hole does not).
off_t Allocated(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

off_t SizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

TEST(PalFileBlocks, ARangeGetsItsBlocksOrTheFullDiskIsSaid) {
    velmora::test::TestDir dir;
    velmora::test::SmallFileSystem disk;
    if (!disk.Mount(dir.file("disk"), 1u << 20)) GTEST_SKIP() << disk.Error();
    const int fd = ::open(dir.file("disk/memory").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Left sparse, as a file grown by truncation is: no block behind its 256 KiB.
    ASSERT_EQ(::ftruncate(fd, 256 << 10), 0);
    ASSERT_EQ(Allocated(fd), 0);

    ASSERT_GT(disk.Fill(), 0u) << disk.Error();
    EXPECT_EQ(pal::AllocateFileBlocks(fd, 64 << 10, 128 << 10), ENOSPC);
    disk.MakeRoom();

    // A range inside the file: its holes are filled, the size stays.
    EXPECT_EQ(pal::AllocateFileBlocks(fd, 64 << 10, 128 << 10), 0);
    EXPECT_GE(Allocated(fd), 128 << 10);
    EXPECT_EQ(SizeOf(fd), 256 << 10);
    // A range past the end grows the file, never shrinks it.
    EXPECT_EQ(pal::AllocateFileBlocks(fd, 300 << 10, 20 << 10), 0);
    EXPECT_EQ(SizeOf(fd), 320 << 10);
    EXPECT_GE(Allocated(fd), 148 << 10);
    EXPECT_EQ(pal::AllocateFileBlocks(fd, 0, 4096), 0);
    EXPECT_EQ(SizeOf(fd), 320 << 10);
    EXPECT_EQ(pal::AllocateFileBlocks(fd, 0, 0), 0);
    EXPECT_EQ(pal::AllocateFileBlocks(fd, -1, 10), EINVAL);
    ::close(fd);
}

}  // namespace
