/*
 * Hands out page-granular code memory below 4 GiB and answers questions about memory by asking the
 * kernel. CodeAlloc records each mapping's start and rounded length in one map under a lock;
 * CodeProtect, CodeFree and CodeSize look the start address up there, so an address inside a
 * reservation counts as unknown. The readability test stands apart from that map and works on
 * arbitrary addresses, page by page.
 */
#include "PalMem.h"

#include "PalLowMap.h"
#include "PalThread.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pal {
namespace {

// Counted: IEC code allocates code memory.
CountedLock<std::mutex> g_codeLock;
std::map<uintptr_t, size_t> g_codeAreas;  // start address -> length of the reservation

int ToProt(CodeAccess access) {
    switch (access) {
        case CodeAccess::ReadWrite:
            return PROT_READ | PROT_WRITE;
        case CodeAccess::ReadExecute:
            return PROT_READ | PROT_EXEC;
        case CodeAccess::ReadWriteExecute:
            return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
    // Reached only by a value outside the enumerators, which gets no execute right.
    return PROT_READ | PROT_WRITE;
}

// Fallback probe where process_vm_readv is not permitted: the kernel copies from the
// address into a pipe and reports EFAULT instead of faulting.
bool ProbeByPipe(uintptr_t address) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // One byte always fits into the empty new pipe, so the write cannot block; a bad address makes
    // it return -1.
    bool readable = write(fds[1], reinterpret_cast<const void*>(address), 1) == 1;
    close(fds[0]);
    close(fds[1]);
    return readable;
}

}  // namespace

size_t PageSize() {
    static const size_t size = [] {
        long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<size_t>(value) : size_t{4096};
    }();
    return size;
}

void* CodeAlloc(size_t size, CodeAccess access) {
    if (size == 0) return nullptr;
    size_t page = PageSize();
    // Without this test the rounding below would wrap around and map far less than was asked for.
    if (size > SIZE_MAX - (page - 1)) return nullptr;
    // With 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096; the mask relies on the page
    // size being a power of two.
    size_t length = (size + page - 1) & ~(page - 1);
    void* p = MapLow(length, ToProt(access), MAP_PRIVATE | MAP_ANONYMOUS);
    if (p == nullptr) return nullptr;
    std::lock_guard<CountedLock<std::mutex>> guard(g_codeLock);
    g_codeAreas[reinterpret_cast<uintptr_t>(p)] = length;
    return p;
}

bool CodeProtect(void* pCode, CodeAccess access) {
    std::lock_guard<CountedLock<std::mutex>> guard(g_codeLock);
    auto it = g_codeAreas.find(reinterpret_cast<uintptr_t>(pCode));
    if (it == g_codeAreas.end()) return false;
    if (mprotect(pCode, it->second, ToProt(access)) != 0) return false;
    if (access != CodeAccess::ReadWrite) FlushInstructionCache(pCode, it->second);
    return true;
}

bool CodeFree(void* pCode) {
    size_t length = 0;
    {
        std::lock_guard<CountedLock<std::mutex>> guard(g_codeLock);
        auto it = g_codeAreas.find(reinterpret_cast<uintptr_t>(pCode));
        if (it == g_codeAreas.end()) return false;
        length = it->second;
        // The entry must go before the unmapping: once the range is unmapped, another thread's
        // CodeAlloc may receive the same address, and a late erase would drop its new entry.
        g_codeAreas.erase(it);
    }
    return munmap(pCode, length) == 0;
}

size_t CodeSize(const void* pCode) {
    std::lock_guard<CountedLock<std::mutex>> guard(g_codeLock);
    auto it = g_codeAreas.find(reinterpret_cast<uintptr_t>(pCode));
    return it == g_codeAreas.end() ? 0 : it->second;
}

void FlushInstructionCache(void* p, size_t size) {
    if (p == nullptr || size == 0) return;
    char* begin = static_cast<char*>(p);
    __builtin___clear_cache(begin, begin + size);
}

bool IsReadable(const void* p, size_t size) {
    if (p == nullptr) return false;
    if (size == 0) return true;
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    if (size - 1 > UINTPTR_MAX - begin) return false;  // the range wraps around the address space
    uintptr_t last = begin + (size - 1);

    // Access rights hold per page: one byte of every page the range touches tells all.
    size_t page = PageSize();
    constexpr size_t kBatch = 256;
    std::array<char, kBatch> sink;
    std::array<iovec, kBatch> remote;
    iovec local{sink.data(), sink.size()};
    const pid_t self = getpid();

    uintptr_t address = begin;
    bool done = false;
    while (!done) {
        size_t count = 0;
        while (count < kBatch && !done) {
            remote[count++] = iovec{reinterpret_cast<void*>(address), 1};
            // The first probe is at begin itself, later ones at page starts. With 4096-byte pages,
            // two bytes at 0x1FFF give probes at 0x1FFF and 0x2000; the next start, 0x3000, lies
            // past last and ends the walk.
            uintptr_t next = (address & ~(uintptr_t{page} - 1)) + page;
            // Zero means the step ran past the top of the address space, so the page just added
            // was the last.
            if (next == 0 || next > last) {
                done = true;
            } else {
                address = next;
            }
        }
        local.iov_len = count;
        ssize_t n = process_vm_readv(self, &local, 1, remote.data(), count, 0);
        if (n == static_cast<ssize_t>(count)) continue;
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            // Where the call is missing or forbidden, this batch is probed again byte by byte, at
            // the cost of a pipe for each page.
            for (size_t i = 0; i < count; ++i) {
                if (!ProbeByPipe(reinterpret_cast<uintptr_t>(remote[i].iov_base))) return false;
            }
            continue;
        }
        return false;  // EFAULT, or a partial read that stopped at the first unreadable page
    }
    return true;
}

uint64_t AvailablePhysicalMemory() {
    FILE* file = fopen("/proc/meminfo", "re");
    if (file == nullptr) return 0;
    uint64_t kib = 0;
    char line[128];
    while (fgets(line, sizeof(line), file) != nullptr) {
        unsigned long long value = 0;
        if (sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
            kib = value;
            break;
        }
    }
    fclose(file);
    // Stays 0 when no line matched.
    return kib * 1024;
}

}  // namespace pal
