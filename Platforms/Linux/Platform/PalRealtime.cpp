/*
 * Locks the process's memory when a capability or an unlimited limit permits it, and touches stack
 * pages ahead of the work that will use them.
 */
#include "PalRealtime.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <alloca.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pal {

namespace {

// A bit position in the CapEff mask, tested as 1 << 14, which is 0x4000.
constexpr int kCapIpcLock = 14;
constexpr size_t kPageSize = 4096;

// CapEff of /proc/self/status: the effective capabilities. (Unused in sanitizer builds, which
// never lock their memory.)
[[maybe_unused]] bool HasIpcLockCapability() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long caps = 0;
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "CapEff: %llx", &caps) == 1) {
            found = true;
            break;
        }
    }
    fclose(f);
    return found && (caps & (1ull << kCapIpcLock)) != 0;
}

[[maybe_unused]] bool UnlimitedMemlock() {
    rlimit limit{};
    return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace

MemoryLock LockProcessMemory() {
#if defined(__SANITIZE_ADDRESS__)
    return MemoryLock::Skipped;
#else
    if (!HasIpcLockCapability() && !UnlimitedMemlock()) return MemoryLock::NotPermitted;
    return mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ? MemoryLock::Locked : MemoryLock::Failed;
#endif
}

__attribute__((noinline)) void PrefaultStack(size_t bytes) {
    // volatile keeps the compiler from dropping writes nobody reads.
    auto* area = static_cast<volatile uint8_t*>(alloca(bytes));
    for (size_t offset = 0; offset < bytes; offset += kPageSize) area[offset] = 0;
    // The area need not start on a page boundary, so its last byte may lie on a page the stride
    // missed.
    area[bytes - 1] = 0;
}

}  // namespace pal
