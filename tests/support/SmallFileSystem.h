// A small file system of a test's own over a directory, which the test fills to the last block
// and then gives room again: the full disk a device meets.
//
//     SmallFileSystem disk(runtime->File("PlcLogic"), 16u << 20);   // the runtime stopped
//     if (!disk.Mounted()) GTEST_SKIP() << disk.Error();
//     ASSERT_TRUE(disk.Fill()) << disk.Error();
//     ...
//     disk.MakeRoom();
//
// It is a tmpfs of that size, mounted only where the test runs in a mount namespace of its own
// (RunIsolated gives every test one and says so in VELMORA_ISOLATION), never into the machine's:
// elsewhere Mounted() is false and Error() says why. What the directory held is moved onto it
// first. The processes the test starts afterwards (the runtime) see it; it goes with the object,
// or with the test's namespace at the latest.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::test {

class SmallFileSystem {
public:
    SmallFileSystem() = default;
    SmallFileSystem(const std::string& directory, uint64_t bytes) { Mount(directory, bytes); }
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Mounts it on the directory (made when missing); false, with the reason in Error(), where
    // the test has no mount namespace of its own or may not mount.
    bool Mount(const std::string& directory, uint64_t bytes);
    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }

    // Takes every free block with a file of its own: the bytes it took, 0 when it could not
    // fill the disk.
    uint64_t Fill();
    // Gives back what Fill took.
    void MakeRoom();

private:
    std::string directory_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace velmora::test
