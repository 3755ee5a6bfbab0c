/*
 * Maps ranges of a physical memory device, or of a file standing for physical memory, into the
 * process. Open comes first; then Reserve claims address space without access, Map lays windows
 * over parts of it, and Release gives a whole reservation back. MapView, ReadAt and WriteAt reach
 * the same bytes without a reservation. One mutex guards the records of reservations, windows and
 * views, which PhysicalOf uses to translate addresses back and Close uses to unmap what remains.
 */
#include "PhysicalMemory.h"

#include "PalFileBlocks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pal::board {
namespace {

// 5000 becomes 8192. Both zero and a size too large to round up give 0, which callers take as
// failure.
size_t RoundUpToPages(size_t size) {
    if (size > SIZE_MAX - (kPageSize - 1)) return 0;
    return (size + kPageSize - 1) & ~static_cast<size_t>(kPageSize - 1);
}

}  // namespace

PhysicalMemory::~PhysicalMemory() { Close(); }

bool PhysicalMemory::Open(const std::string& path, bool growFile, std::string* error) {
    // Reopening drops all earlier mappings, so pointers obtained before are no longer valid.
    Close();
    if (::sysconf(_SC_PAGESIZE) != static_cast<long>(kPageSize)) {
        *error = "the host's page size is not 4096 bytes: windows of single pages cannot be mapped";
        return false;
    }
    int flags = O_RDWR | O_CLOEXEC | (growFile ? O_CREAT : 0);
    fd_ = ::open(path.c_str(), flags, 0600);
    if (fd_ < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!growFile) {
        // A second descriptor with O_SYNC serves the uncached windows of a device. A file that may
        // grow needs none, since Map uses the ordinary descriptor for it.
        syncFd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_SYNC);
        if (syncFd_ < 0) syncFd_ = -1;  // uncached windows then fail
    }
    path_ = path;
    growFile_ = growFile;
    return true;
}

// Windows need no unmapping of their own because they lie inside reservations. The descriptors are
// reset to -1, so a second call finds nothing to do.
void PhysicalMemory::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [base, size] : reservations_) ::munmap(reinterpret_cast<void*>(base), size);
    for (const auto& [base, size] : views_) ::munmap(reinterpret_cast<void*>(base), size);
    reservations_.clear();
    windows_.clear();
    views_.clear();
    if (fd_ >= 0) ::close(fd_);
    if (syncFd_ >= 0) ::close(syncFd_);
    fd_ = syncFd_ = -1;
}

// Map, MapView and WriteAt call this with lock_ held. The range excludes end, and a device that
// does not grow needs no preparation.
bool PhysicalMemory::Back(uint64_t begin, uint64_t end) {
    if (!growFile_ || end <= begin) return true;
    // Grown as windows need it (never shrunk: a shrink would cut windows of other processes), and
    // with blocks behind every page of the window: a page that the disk cannot back would kill
    // the process at its first touch. A file left sparse before is filled in where it is mapped.
    if (AllocateFileBlocks(fd_, static_cast<off_t>(begin), static_cast<off_t>(end - begin)) != 0) return false;
    return true;
}

void* PhysicalMemory::Reserve(size_t size) {
    size = RoundUpToPages(size);
    if (size == 0 || fd_ < 0) return nullptr;
    // PROT_NONE makes a touch before Map fault, and MAP_NORESERVE claims no swap space for pages
    // that may never be used.
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    reservations_[reinterpret_cast<uintptr_t>(p)] = size;
    return p;
}

bool PhysicalMemory::Release(void* base) {
    std::lock_guard<std::mutex> guard(lock_);
    // Only the exact start of a reservation is accepted; an address inside it releases nothing.
    auto it = reservations_.find(reinterpret_cast<uintptr_t>(base));
    if (it == reservations_.end()) return false;
    const uintptr_t begin = it->first;
    const uintptr_t end = begin + it->second;
    ::munmap(base, it->second);
    reservations_.erase(it);
    // Unmapping the reservation took its windows along, so every record starting from begin up to
    // but not including end goes too. Otherwise PhysicalOf would still translate dead addresses.
    windows_.erase(windows_.lower_bound(begin), windows_.lower_bound(end));
    return true;
}

bool PhysicalMemory::Map(void* destination, uint64_t physical, size_t size, bool cached) {
    const uintptr_t dest = reinterpret_cast<uintptr_t>(destination);
    if (size == 0 || size % kPageSize != 0 || dest % kPageSize != 0 || physical % kPageSize != 0) return false;
    // Keeps physical + size from wrapping in the calls below.
    if (physical > UINT64_MAX - size) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // The destination must lie inside one reservation.
    auto r = reservations_.upper_bound(dest);
    if (r == reservations_.begin()) return false;
    --r;
    // Compares with the room that is left, so no sum can overflow. In a reservation of 0x4000
    // bytes at 0x10000, a destination of 0x13000 leaves 0x1000 bytes, and a size of 0x2000 is
    // refused.
    if (dest < r->first || size > r->first + r->second - dest) return false;
    int fd = cached || growFile_ ? fd_ : syncFd_;
    if (fd < 0 || !Back(physical, physical + size)) return false;
    // MAP_FIXED replaces the reserved pages in place, which is why the destination had to be
    // checked against the reservation first.
    void* p = ::mmap(destination, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(physical));
    if (p == MAP_FAILED) {
        // The pages stay reserved without access, as before.
        ::mmap(destination, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        return false;
    }
    // Windows that overlap the new one are gone (their pages now belong to the new one).
    const uintptr_t end = dest + size;
    auto w = windows_.lower_bound(dest);
    // Recorded windows do not overlap each other, so only the direct predecessor can reach past
    // dest: one at 0x10000 with 0x3000 bytes ends at 0x13000 and overlaps a new window at 0x12000.
    if (w != windows_.begin()) {
        auto before = std::prev(w);
        if (before->first + before->second.size > dest) w = before;
    }
    while (w != windows_.end() && w->first < end) w = windows_.erase(w);
    windows_[dest] = Window{size, physical};
    return true;
}

// For a window at 0x10000 onto physical 0x40E00000, the address 0x10010 gives 0x40E00010.
// Addresses from MapView are not windows and give nothing.
std::optional<uint64_t> PhysicalMemory::PhysicalOf(const volatile void* address) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(lock_);
    auto w = windows_.upper_bound(a);
    if (w == windows_.begin()) return std::nullopt;
    --w;
    if (a - w->first >= w->second.size) return std::nullopt;
    return w->second.physical + (a - w->first);
}

uint8_t* PhysicalMemory::MapView(uint64_t physical, size_t size) {
    // The mapping must start on a page, so the start is rounded down and the offset added back to
    // the result. Physical 0x1234 with 0x10 bytes maps one page from 0x1000 and returns its
    // address plus 0x234. The view stays until Close.
    const uint64_t first = physical & ~static_cast<uint64_t>(kPageSize - 1);
    const size_t length = RoundUpToPages(size + static_cast<size_t>(physical - first));
    if (length == 0 || fd_ < 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (!Back(first, first + length)) return nullptr;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(first));
    if (p == MAP_FAILED) return nullptr;
    views_[reinterpret_cast<uintptr_t>(p)] = length;
    return static_cast<uint8_t*>(p) + (physical - first);
}

bool PhysicalMemory::ReadAt(uint64_t physical, void* buffer, size_t size) const {
    // Clearing first means that bytes beyond the end of the file read as zero; a short read still
    // counts as success.
    std::memset(buffer, 0, size);
    if (fd_ < 0) return false;
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(physical));
    return n >= 0;
}

bool PhysicalMemory::WriteAt(uint64_t physical, const void* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    if (fd_ < 0 || !Back(physical, physical + size)) return false;
    // A short write counts as failure, though part of the data may already be stored.
    return ::pwrite(fd_, buffer, size, static_cast<off_t>(physical)) == static_cast<ssize_t>(size);
}

}  // namespace pal::board
