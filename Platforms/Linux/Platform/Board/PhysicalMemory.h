// Physical memory as both boards map it: address-space reservations, and windows of 4 KB
// pages mapped into them from a file at the offset of their physical address, so that two
// windows of one page (in this process or another, the runtime's system driver included) are
// the same memory. The file is the system driver's memory file on the simulated board (sparse,
// grown as windows need it) and the physical memory device on the hardware board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pal::board {

inline constexpr uint32_t kPageSize = 4096;

class PhysicalMemory {
public:
    PhysicalMemory() = default;
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // `growFile`: the path is a memory file, created and grown as windows need it; otherwise a
    // device, opened also with O_SYNC for uncached windows. False with the reason on failure.
    bool Open(const std::string& path, bool growFile, std::string* error);
    const std::string& Path() const { return path_; }

    // Reserves address space (rounded up to pages) without access; null on failure.
    void* Reserve(size_t size);
    // Unmaps a reservation and every window in it; false when `base` is not a reservation.
    bool Release(void* base);
    // Maps `size` bytes (whole pages) from `physical` at `destination`, which must be a page
    // inside one reservation. A window mapped there before is replaced.
    bool Map(void* destination, uint64_t physical, size_t size, bool cached);
    // The physical address of a process address in a window; nothing outside the windows.
    std::optional<uint64_t> PhysicalOf(const volatile void* address) const;
    // A view of [physical, physical + size) for the board's own models: not a window, never
    // released before the object goes. Null on failure.
    uint8_t* MapView(uint64_t physical, size_t size);
    // Reads and writes the memory without a window (what lies beyond the memory file's end
    // reads as zero). False when the memory cannot be reached.
    bool ReadAt(uint64_t physical, void* buffer, size_t size) const;
    bool WriteAt(uint64_t physical, const void* buffer, size_t size);

    // Every reservation is unmapped (also done by the destructor).
    void Close();

private:
    struct Window {
        size_t size = 0;
        uint64_t physical = 0;
    };
    // Gives the memory file blocks for [begin, end), growing it where it ends before.
    bool Back(uint64_t begin, uint64_t end);

    std::string path_;
    bool growFile_ = false;
    int fd_ = -1;
    int syncFd_ = -1;
    mutable std::mutex lock_;
    std::map<uintptr_t, size_t> reservations_;  // base -> size
    std::map<uintptr_t, Window> windows_;       // base -> window
    std::map<uintptr_t, size_t> views_;
};

}  // namespace pal::board
