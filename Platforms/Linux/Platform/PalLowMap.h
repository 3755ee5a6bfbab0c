// Mappings below 4 GiB. Memory that IEC code sees keeps 32-bit addresses (records of
// downloaded code and addresses from peers hold them as such), so the runtime maps it into the
// low 4 GiB. Header-only: the drivers, which link nothing of the runtime, use it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <sys/types.h>

namespace pal {

inline constexpr uintptr_t kLowMemoryLimit = uintptr_t{1} << 32;

// True when [p, p + length) lies below 4 GiB.
inline bool IsLowRange(const void* p, size_t length) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    return begin < kLowMemoryLimit && length <= kLowMemoryLimit - begin;
}

// mmap(nullptr, length, prot, flags, fd, offset) below 4 GiB: on x86-64 the kernel's own low
// placement (MAP_32BIT, the first 2 GiB) first, then a search of the low 4 GiB with
// MAP_FIXED_NOREPLACE, which never replaces a mapping (the only way on AArch64). Null when no
// low range of that length is free.
inline void* MapLow(size_t length, int prot, int flags, int fd = -1, off_t offset = 0) {
    if (length == 0 || length > kLowMemoryLimit) return nullptr;
#if defined(__x86_64__)
    void* p = ::mmap(nullptr, length, prot, flags | MAP_32BIT, fd, offset);
    if (p != MAP_FAILED) {
        if (IsLowRange(p, length)) return p;
        ::munmap(p, length);
    }
#endif
    // Above the usual load address of non-PIE programs and the first heap pages. The search
    // goes on where the last one succeeded, so that growing heaps do not probe from the bottom
    // every time, and wraps around once.
    constexpr uintptr_t kStart = 0x10000000u;
    constexpr uintptr_t kStep = 0x01000000u;
    static std::atomic<uintptr_t> s_cursor{kStart};
    const uintptr_t first = s_cursor.load(std::memory_order_relaxed);
    for (uintptr_t n = 0, hint = first; n < (kLowMemoryLimit - kStart) / kStep; ++n, hint += kStep) {
        if (hint >= kLowMemoryLimit || length > kLowMemoryLimit - hint) hint = kStart;
        void* q = ::mmap(reinterpret_cast<void*>(hint), length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
        if (q == MAP_FAILED) continue;
        if (reinterpret_cast<uintptr_t>(q) == hint) {
            s_cursor.store(hint + ((length + kStep - 1) / kStep) * kStep, std::memory_order_relaxed);
            return q;
        }
        // A kernel that does not know the flag took the address as a hint only.
        ::munmap(q, length);
    }
    return nullptr;
}

}  // namespace pal
