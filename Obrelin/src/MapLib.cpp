/*
 * Maps physical and kernel memory into the process by reserving address space and then copying the
 * pages onto it. Each public service first reads the processor mode: kernel mode calls the board
 * directly, user mode sends the request through the kernel call. The mapping functions build on
 * VirtualCopyCompat and release their reservation when a copy fails. Cached windows live in a
 * locked table that UnmapRegister consults before it releases anything.
 */
#include "MapLib.h"

#include "BspInternal.h"
#include "BspTesting.h"
#include "CoprocLib.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

using pal::board::TheBoard;

namespace {

constexpr uint32_t kUncachedPhysical = pal::board::kPagePhysical | pal::board::kPageNoCache | pal::board::kPageReadWrite;
constexpr uint32_t kCachedPhysical = pal::board::kPagePhysical | pal::board::kPageReadWrite;
constexpr uint32_t kUncachedKernel = pal::board::kPageNoCache | pal::board::kPageReadWrite;
constexpr uint32_t kRegisterWindow = 8192;
constexpr uint32_t kChunk = 32u << 20;
constexpr size_t kCachedWindows = 16;
// Held in 64 bits because 2^32 does not fit a 32-bit value.
constexpr uint64_t kPhysicalEnd = uint64_t{1} << 32;

// Kernel table entries of the physical allocation.
constexpr size_t kEntryAllocPhysMem = 2;
constexpr size_t kEntryBlockMapped = 17;

std::atomic<bool> g_tableFetched{false};

// A null window marks an unused entry. Entries are filled from the front, so the first unused one
// ends the part in use.
struct CachedWindow {
    uint32_t page = 0;
    uint32_t cached = 0;
    uint8_t* window = nullptr;
};
std::mutex g_cachedLock;
std::array<CachedWindow, kCachedWindows> g_cachedWindows{};

// The processor mode, read on every call; the first time it is user mode the kernel
// function table is fetched for this library.
bool MapIsKernelMode() {
    if (IsKernelMode()) return true;
    // The exchange hands the fetch to a single caller; later calls find the flag set and skip it.
    if (!g_tableFetched.exchange(true)) bsp::FetchKernelFunctionTable();
    return false;
}

uint8_t* PageBase(void* pointer) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(pointer) & ~uintptr_t{0xFFF});
}

// Reserves and maps a range in chunks; `physical` shifts the source for the copy.
void* MapRange(KWord address, uint32_t size, uint32_t protection, bool physical) {
    // Rounds up to whole pages, counting the offset in the first one: 0x1000 bytes at 0x1234 touch
    // two pages, so the total is 0x2000. The sum is formed in 64 bits so that a size near 4 GB
    // cannot wrap to a small one.
    const uint64_t total64 = (uint64_t{size} + (address & 0xFFF) + 4095) & ~uint64_t{0xFFF};
    // Zero arises from size 0 at a page-aligned address; with an offset in the page, size 0 still
    // maps one page.
    if (total64 == 0 || total64 > UINT32_MAX) return nullptr;
    // Physical addresses are 32 bits: a range past the last page would name memory beyond it.
    if (physical && (address & ~KWord{0xFFF}) + total64 > kPhysicalEnd) return nullptr;
    uint32_t total = static_cast<uint32_t>(total64);
    auto* window = static_cast<uint8_t*>(TheBoard().VirtualReserve(total));
    if (window == nullptr) return nullptr;
    KWord source = address & ~KWord{0xFFF};
    uint32_t offset = 0;
    while (total > 0) {
        const uint32_t chunk = std::min(total, kChunk);
        // A physical copy takes the address shifted right by 8, so 0x40E00000 goes in as 0x40E000.
        // A kernel virtual address goes in unshifted.
        const KWord copySource = physical ? source >> 8 : source;
        if (VirtualCopyCompat(window + offset, copySource, chunk, protection) == 0) {
            // Releases the whole reservation, including chunks already copied, so a caller gets
            // the full range or nothing.
            TheBoard().VirtualRelease(window);
            return nullptr;
        }
        // A 40 MB range takes a chunk of 32 MB and one of 8 MB. Stepping by the full chunk after
        // the short last one does no harm, since the loop then ends.
        source += kChunk;
        offset += kChunk;
        total -= chunk;
    }
    // The offset is rounded down to a word: address 0x1236 gives window + 0x234.
    return window + (address & 0xFFC);
}

// What the kernel call runs for KernelModeMemCall: the operating system's memory call.
KWord OsMemoryCall(KWord a, KWord b, KWord c, KWord d) { return TheBoard().MemoryCall(a, b, c, d); }

}  // namespace

uint32_t VirtualCopyCompat(void* destination, KWord source, uint32_t size, uint32_t protection) {
    if (MapIsKernelMode()) return TheBoard().VirtualCopy(destination, source, size, protection) ? 1 : 0;
    // Sent without KernelCall, which would take the second word for a function and refuse it when
    // 0. Here that word is the destination.
    const KWord request[5] = {pal::board::kKernelCallVirtualCopy, reinterpret_cast<KWord>(destination), source, size,
                              protection};
    KWord result = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlKernelCall, request, sizeof request, &result, sizeof result,
                                    nullptr)) {
        return 0;
    }
    return result != 0 ? 1 : 0;
}

KWord MemoryServiceCompat(KWord a, KWord b, KWord c, KWord d, KWord e) {
    if (MapIsKernelMode()) return TheBoard().MemoryService(a, b, c, d, e);
    const KWord request[6] = {pal::board::kKernelCallMemoryService, a, b, c, d, e};
    KWord result = 0;
    if (!TheBoard().KernelIoControl(pal::board::kIoctlKernelCall, request, sizeof request, &result, sizeof result,
                                    nullptr)) {
        return 0;
    }
    return result;
}

KWord KernelModeMemCall(KWord a, KWord b, KWord c, KWord d) {
    if (MapIsKernelMode()) return OsMemoryCall(a, b, c, d);
    // Selector 0 runs a function by address, so OsMemoryCall itself executes in kernel mode with
    // the four arguments.
    return bsp::KernelCallWith(reinterpret_cast<KWord>(&OsMemoryCall), {a, b, c, d});
}

void* MapRegister(uint32_t physicalAddress) {
    const uint32_t page = physicalAddress & ~0xFFFu;
    // The last page has no second page after it within the 32-bit address space.
    const uint32_t mapped = kPhysicalEnd - page < kRegisterWindow ? 4096 : kRegisterWindow;
    // Both pages are reserved even for an address in 0xFFFFF000, where only the first is then
    // mapped.
    auto* window = static_cast<uint8_t*>(TheBoard().VirtualReserve(kRegisterWindow));
    if (window == nullptr) return nullptr;
    if (VirtualCopyCompat(window, page >> 8, mapped, kUncachedPhysical) == 0) {
        TheBoard().VirtualRelease(window);
        return nullptr;
    }
    return window + (physicalAddress & 0xFFC);
}

// The pointer may carry an offset, since it is cut back to its page. It must still lie in the
// first page of the window, because only that page's address is the start of the reservation.
void UnmapRegister(void* pointer) {
    if (pointer == nullptr) return;
    uint8_t* base = PageBase(pointer);
    {
        // A cached window is the library's for the life of the process; releasing it would leave
        // the table handing out address space that is gone (or that a later reservation reuses).
        std::lock_guard<std::mutex> guard(g_cachedLock);
        for (const CachedWindow& entry : g_cachedWindows) {
            if (entry.window == base) {
                bsp::DebugOut("MapLib WARNING: UnmapRegister of a cached window %p ignored\n\r", pointer);
                return;
            }
        }
    }
    TheBoard().VirtualRelease(base);
}

void* MapPhysicalRange(uint32_t physicalAddress, uint32_t size) {
    return MapRange(physicalAddress, size, kUncachedPhysical, true);
}

void* MapKernelRange(KWord kernelAddress, uint32_t size) { return MapRange(kernelAddress, size, kUncachedKernel, false); }

// Looks for the page and its cached value together, so one page mapped both cached and uncached
// takes two of the 16 entries. Unlike MapRegister, it keeps the exact byte offset.
void* MapRegisterCached(uint32_t physicalAddress, uint32_t cached) {
    const uint32_t page = physicalAddress & ~0xFFFu;
    const uint32_t offset = physicalAddress & 0xFFF;
    // Two threads asking for the same new page get one window.
    std::lock_guard<std::mutex> guard(g_cachedLock);
    for (CachedWindow& entry : g_cachedWindows) {
        // Reaching an unused entry proves the page is not in the table, as the entries in use all
        // come before it.
        if (entry.window == nullptr) {
            auto* window = static_cast<uint8_t*>(TheBoard().VirtualReserve(4096));
            if (window == nullptr) return nullptr;
            if (VirtualCopyCompat(window, page >> 8, 4096, cached != 0 ? kCachedPhysical : kUncachedPhysical) == 0) {
                TheBoard().VirtualRelease(window);
                return nullptr;
            }
            // Stored only once the copy has succeeded, so a failure leaves the entry free for the
            // next request.
            entry = CachedWindow{page, cached, window};
            return window + offset;
        }
        if (entry.page == page && entry.cached == cached) return entry.window + offset;
    }
    return nullptr;  // the table is full
}

void* AllocPhysMemCompat(uint32_t size, uint32_t protection, uint32_t alignmentMask, uint32_t flags,
                         uint32_t* physical) {
    if (MapIsKernelMode()) return TheBoard().AllocPhysMem(size, protection, alignmentMask, flags, physical);
    // The mode check above must come first, because it fetches the table this lookup reads. If the
    // entry is 0, the kernel call gives 0, nothing is mapped and the function ends in the error
    // message with null.
    const KWord kernelAddress = bsp::CallKernelEntry(
        kEntryAllocPhysMem, {size, protection, alignmentMask, flags, reinterpret_cast<KWord>(physical)});
    void* pointer = kernelAddress != 0 ? MapKernelRange(kernelAddress, size) : nullptr;
    if (pointer != nullptr) {
        bsp::CallKernelEntry(kEntryBlockMapped, {kernelAddress});
        return pointer;
    }
    bsp::DebugOut("AllocPhysMemCompat ERROR: On Nvidia Tegra CPUs, this function only works with WinCE 6/7 "
                  "V1.2beta2 and later!\n\r");
    return nullptr;
}

uint32_t FreePhysMemCompat(void* pointer) {
    if (MapIsKernelMode()) return TheBoard().FreePhysMem(pointer) ? 1 : 0;
    UnmapRegister(pointer);
    return 0;
}

void GetMapLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    bsp::WriteVersion(major, minor, build, 1, 3, 0);
}

namespace bsp::testing {

void ResetMapLib() {
    std::lock_guard<std::mutex> guard(g_cachedLock);
    g_cachedWindows.fill(CachedWindow{});
    // Makes the next call in user mode fetch the function table again.
    g_tableFetched = false;
}

}  // namespace bsp::testing
