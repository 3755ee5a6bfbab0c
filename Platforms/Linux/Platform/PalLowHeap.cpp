#include "PalLowHeap.h"

#include "PalLowMap.h"
#include "PalThread.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define PAL_HEAP_NO_ASAN __attribute__((no_sanitize_address))
#else
#define PAL_HEAP_NO_ASAN
#endif

namespace pal::lowheap {
namespace {

// --- blocks ----------------------------------------------------------------------------------
//
// A block is a 16-byte header and its payload; sizes count the header and are multiples of 16.
// The header holds the size of the block before it (valid only while that block is free) and
// the block's own size with two flags and a check word, which tells a real header from bytes
// that only look like one. A free block keeps its free-list links at the start of its payload.
// Every chunk ends in a sentinel header of size 0 that is never free.

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;
constexpr size_t kMinBlock = 32;  // header and the two links of a free block
constexpr uint64_t kFree = 0x1;
constexpr uint64_t kPrevFree = 0x2;
constexpr uint64_t kHeld = 0x4;  // freed, waiting in the sanitizer's quarantine: in no free list
constexpr uint64_t kFlagMask = 0xF;
constexpr uint32_t kCheckKey = 0x5A3C96E1u;
constexpr size_t kMaxBlock = size_t{1} << 31;  // every size fits the header's 32-bit field

struct Block {
    uint64_t prevSize;
    uint64_t word;  // low 32 bits: size | flags; high 32 bits: check
    Block* nextFree;
    Block* prevFree;
};
static_assert(offsetof(Block, nextFree) == kHeader, "the payload begins behind the header");

PAL_HEAP_NO_ASAN uint32_t CheckOf(const Block* b, uint64_t size) {
    return static_cast<uint32_t>(size ^ (reinterpret_cast<uintptr_t>(b) >> 4)) ^ kCheckKey;
}
PAL_HEAP_NO_ASAN size_t SizeOf(const Block* b) { return static_cast<size_t>(b->word & 0xFFFFFFF0u); }
PAL_HEAP_NO_ASAN bool IsFree(const Block* b) { return (b->word & kFree) != 0; }
PAL_HEAP_NO_ASAN bool PrevIsFree(const Block* b) { return (b->word & kPrevFree) != 0; }
PAL_HEAP_NO_ASAN void SetHeader(Block* b, size_t size, uint64_t flags) {
    b->word = (static_cast<uint64_t>(CheckOf(b, size)) << 32) | size | flags;
}
PAL_HEAP_NO_ASAN void SetFlags(Block* b, uint64_t flags) { b->word = (b->word & ~kFlagMask) | flags; }
PAL_HEAP_NO_ASAN bool HeaderValid(const Block* b) { return static_cast<uint32_t>(b->word >> 32) == CheckOf(b, SizeOf(b)); }
PAL_HEAP_NO_ASAN Block* Next(Block* b) { return reinterpret_cast<Block*>(reinterpret_cast<char*>(b) + SizeOf(b)); }
PAL_HEAP_NO_ASAN Block* Prev(Block* b) { return reinterpret_cast<Block*>(reinterpret_cast<char*>(b) - b->prevSize); }
PAL_HEAP_NO_ASAN void* Payload(Block* b) { return reinterpret_cast<char*>(b) + kHeader; }
PAL_HEAP_NO_ASAN Block* BlockOf(const void* p) { return reinterpret_cast<Block*>(const_cast<char*>(static_cast<const char*>(p)) - kHeader); }

// --- the size classes: 25 first-level classes of 16 second-level lists ---------------------

constexpr int kSlBits = 4;
constexpr int kSlCount = 1 << kSlBits;
constexpr size_t kSmallLimit = size_t{1} << (kSlBits + 4);  // below it, one list per 16 bytes
constexpr int kFlCount = 25;

int HighestBit(uint64_t v) { return 63 - __builtin_clzll(v); }
int LowestBit(uint64_t v) { return __builtin_ctzll(v); }

void ClassOf(size_t size, int* fl, int* sl) {
    if (size < kSmallLimit) {
        *fl = 0;
        *sl = static_cast<int>(size / kAlign);
        return;
    }
    const int high = HighestBit(size);
    *sl = static_cast<int>(size >> (high - kSlBits)) ^ kSlCount;
    *fl = high - (kSlBits + 3);
}

// The class whose every block is large enough: the size rounded up to its class's start.
void ClassForSearch(size_t size, int* fl, int* sl) {
    if (size >= kSmallLimit) size += (size_t{1} << (HighestBit(size) - kSlBits)) - 1;
    ClassOf(size, fl, sl);
}

// --- chunks ----------------------------------------------------------------------------------

constexpr size_t kChunkSize = 16u << 20;
constexpr size_t kMaxChunks = 512;

struct Chunk {
    char* base;
    size_t length;
};

using HeapLock = CountedLock<std::mutex>;

struct Heap {
    // Counted: a task ended by force in the middle of an allocation must not leave the heap
    // locked, nor its lists half changed, for every other thread.
    HeapLock lock;
    uint32_t flBitmap = 0;
    uint32_t slBitmap[kFlCount] = {};
    Block* lists[kFlCount][kSlCount] = {};
    Chunk chunks[kMaxChunks] = {};
    size_t chunkCount = 0;
    size_t mappedBytes = 0;
    size_t usedBytes = 0;
    size_t usedBlocks = 0;
};

Heap& H() {
    static Heap heap;
    return heap;
}

// --- sanitizer support -------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait here, poisoned, before they go back to the free lists.
constexpr size_t kQuarantineBlocks = 1024;
constexpr size_t kQuarantineBytes = 32u << 20;
Block* g_quarantine[kQuarantineBlocks];
size_t g_quarantineHead = 0;
size_t g_quarantineCount = 0;
size_t g_quarantineBytes = 0;
size_t g_poisonedBytes = 0;

void Poison(void* p, size_t n) {
    g_poisonedBytes += n;
    ASAN_POISON_MEMORY_REGION(p, n);
}
void Unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
void RegisterChunk(char* base, size_t length) { __lsan_register_root_region(base, length); }
void UnregisterChunk(char* base, size_t length) { __lsan_unregister_root_region(base, length); }
#else
constexpr size_t g_poisonedBytes = 0;
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
void RegisterChunk(char*, size_t) {}
void UnregisterChunk(char*, size_t) {}
#endif

// --- free lists (the heap's lock held) -------------------------------------------------------

PAL_HEAP_NO_ASAN void Insert(Heap& h, Block* b) {
    int fl = 0, sl = 0;
    ClassOf(SizeOf(b), &fl, &sl);
    Block* head = h.lists[fl][sl];
    b->nextFree = head;
    b->prevFree = nullptr;
    if (head != nullptr) head->prevFree = b;
    h.lists[fl][sl] = b;
    h.flBitmap |= 1u << fl;
    h.slBitmap[fl] |= 1u << sl;
}

PAL_HEAP_NO_ASAN void Remove(Heap& h, Block* b) {
    int fl = 0, sl = 0;
    ClassOf(SizeOf(b), &fl, &sl);
    if (b->prevFree != nullptr) b->prevFree->nextFree = b->nextFree;
    else h.lists[fl][sl] = b->nextFree;
    if (b->nextFree != nullptr) b->nextFree->prevFree = b->prevFree;
    if (h.lists[fl][sl] == nullptr) {
        h.slBitmap[fl] &= ~(1u << sl);
        if (h.slBitmap[fl] == 0) h.flBitmap &= ~(1u << fl);
    }
}

PAL_HEAP_NO_ASAN Block* FindFree(Heap& h, size_t size) {
    int fl = 0, sl = 0;
    ClassForSearch(size, &fl, &sl);
    if (fl >= kFlCount) return nullptr;
    uint32_t slMap = h.slBitmap[fl] & (~0u << sl);
    if (slMap == 0) {
        const uint32_t flMap = fl + 1 < 32 ? h.flBitmap & (~0u << (fl + 1)) : 0;
        if (flMap == 0) return nullptr;
        fl = LowestBit(flMap);
        slMap = h.slBitmap[fl];
    }
    return h.lists[fl][LowestBit(slMap)];
}

// A block swallowed by a neighbour leaves its header behind in the neighbour's payload; wiping
// it keeps a second free of the old address from reading it as a block in use.
PAL_HEAP_NO_ASAN void Forget(Block* b) { b->word = 0; }

// Marks a free block as such in its successor.
PAL_HEAP_NO_ASAN void TellSuccessorFree(Block* b) {
    Block* next = Next(b);
    next->prevSize = SizeOf(b);
    SetFlags(next, (next->word & kFree) | kPrevFree);
}

PAL_HEAP_NO_ASAN void TellSuccessorUsed(Block* b) {
    Block* next = Next(b);
    SetFlags(next, next->word & kFree);
}

// Cuts a used block down to size, the rest becoming a free block (merged with a free
// successor). It marks nothing for the sanitizer: the bytes of a free block are poisoned
// already, and a caller that shrinks a block in use poisons that block first. (Poisoning the
// rest here cost a whole chunk's shadow, megabytes, for every small allocation from it.)
PAL_HEAP_NO_ASAN void Trim(Heap& h, Block* b, size_t size) {
    const size_t total = SizeOf(b);
    if (total < size + kMinBlock) return;
    const uint64_t prevFlag = b->word & kPrevFree;
    SetHeader(b, size, prevFlag);
    Block* rest = Next(b);
    size_t restSize = total - size;
    Block* after = reinterpret_cast<Block*>(reinterpret_cast<char*>(rest) + restSize);
    if (IsFree(after)) {
        Remove(h, after);
        restSize += SizeOf(after);
        Forget(after);
    }
    SetHeader(rest, restSize, kFree);
    Insert(h, rest);
    TellSuccessorFree(rest);
}

// --- growing and shrinking -------------------------------------------------------------------

size_t PageSize() {
    static const size_t page = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<size_t>(value) : size_t{4096};
    }();
    return page;
}

// Maps a chunk that holds a free block of at least size bytes.
PAL_HEAP_NO_ASAN bool Grow(Heap& h, size_t size) {
    if (h.chunkCount == kMaxChunks) return false;
    const size_t page = PageSize();
    // The free block must land in a class that the search for size looks at: one class up.
    const size_t want = size >= kSmallLimit ? size + (size_t{1} << (HighestBit(size) - kSlBits)) : size;
    size_t length = std::max(kChunkSize, want + kHeader);
    length = (length + page - 1) & ~(page - 1);
    if (length - kHeader > kMaxBlock) return false;
    // Pages are committed as they are first touched.
    auto* base = static_cast<char*>(MapLow(length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE));
    if (base == nullptr) return false;
    RegisterChunk(base, length);
    // Kept sorted by address, for the ownership test.
    size_t at = 0;
    while (at < h.chunkCount && h.chunks[at].base < base) ++at;
    std::move_backward(h.chunks + at, h.chunks + h.chunkCount, h.chunks + h.chunkCount + 1);
    h.chunks[at] = Chunk{base, length};
    ++h.chunkCount;
    h.mappedBytes += length;

    auto* first = reinterpret_cast<Block*>(base);
    first->prevSize = 0;
    SetHeader(first, length - kHeader, kFree);
    auto* sentinel = reinterpret_cast<Block*>(base + length - kHeader);
    sentinel->prevSize = length - kHeader;
    SetHeader(sentinel, 0, kPrevFree);
    Insert(h, first);
    Poison(base, length);
    return true;
}

PAL_HEAP_NO_ASAN const Chunk* ChunkOf(const Heap& h, const void* p) {
    const char* address = static_cast<const char*>(p);
    size_t lo = 0, hi = h.chunkCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (h.chunks[mid].base + h.chunks[mid].length <= address) lo = mid + 1;
        else hi = mid;
    }
    if (lo == h.chunkCount || address < h.chunks[lo].base) return nullptr;
    return &h.chunks[lo];
}

// A free block that is a whole chunk goes back to the system, unless it is the last chunk.
PAL_HEAP_NO_ASAN bool ReleaseIfWhole(Heap& h, Block* b) {
    if (h.chunkCount <= 1) return false;
    const Chunk* chunk = ChunkOf(h, b);
    if (chunk == nullptr || reinterpret_cast<char*>(b) != chunk->base || SizeOf(b) != chunk->length - kHeader) {
        return false;
    }
    const Chunk gone = *chunk;
    const size_t index = static_cast<size_t>(chunk - h.chunks);
    std::move(h.chunks + index + 1, h.chunks + h.chunkCount, h.chunks + index);
    --h.chunkCount;
    h.mappedBytes -= gone.length;
    Unpoison(gone.base, gone.length);
    UnregisterChunk(gone.base, gone.length);
    munmap(gone.base, gone.length);
    return true;
}

// --- the operations (the heap's lock held) ---------------------------------------------------

size_t BlockSizeFor(size_t size) {
    if (size > kMaxBlock - kHeader - kAlign) return 0;
    return std::max(kMinBlock, (size + kHeader + kAlign - 1) & ~(kAlign - 1));
}

PAL_HEAP_NO_ASAN void* AllocLocked(Heap& h, size_t size) {
    const size_t need = BlockSizeFor(size);
    if (need == 0) return nullptr;
    Block* b = FindFree(h, need);
    if (b == nullptr) {
        if (!Grow(h, need)) return nullptr;
        b = FindFree(h, need);
        if (b == nullptr) return nullptr;
    }
    Remove(h, b);
    SetFlags(b, b->word & kPrevFree);
    TellSuccessorUsed(b);
    Trim(h, b, need);
    h.usedBytes += SizeOf(b);
    ++h.usedBlocks;
    Unpoison(Payload(b), size);
    return Payload(b);
}

PAL_HEAP_NO_ASAN bool InUse(const Heap& h, const void* p) {
    if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & (kAlign - 1)) != 0) return false;
    const Chunk* chunk = ChunkOf(h, p);
    if (chunk == nullptr || static_cast<const char*>(p) < chunk->base + kHeader) return false;
    const Block* b = BlockOf(p);
    if (IsFree(b) || (b->word & kHeld) != 0 || !HeaderValid(b)) return false;
    const size_t size = SizeOf(b);
    return size >= kMinBlock && reinterpret_cast<const char*>(b) + size <= chunk->base + chunk->length - kHeader;
}

PAL_HEAP_NO_ASAN void ReleaseLocked(Heap& h, Block* b) {
    size_t size = SizeOf(b);
    if (PrevIsFree(b)) {
        Block* prev = Prev(b);
        Remove(h, prev);
        size += SizeOf(prev);
        Forget(b);
        b = prev;
    }
    Block* next = reinterpret_cast<Block*>(reinterpret_cast<char*>(b) + size);
    if (IsFree(next)) {
        Remove(h, next);
        size += SizeOf(next);
        Forget(next);
    }
    SetHeader(b, size, kFree | (b->word & kPrevFree));
    if (ReleaseIfWhole(h, b)) return;
    Insert(h, b);
    TellSuccessorFree(b);
}

PAL_HEAP_NO_ASAN void FreeLocked(Heap& h, Block* b) {
    h.usedBytes -= SizeOf(b);
    --h.usedBlocks;
#if defined(__SANITIZE_ADDRESS__)
    // Held back poisoned for a while: a use after the free is reported, and a second free of
    // the block is refused meanwhile.
    SetFlags(b, (b->word & kPrevFree) | kHeld);
    Poison(b, SizeOf(b));
    g_quarantine[(g_quarantineHead + g_quarantineCount) % kQuarantineBlocks] = b;
    ++g_quarantineCount;
    g_quarantineBytes += SizeOf(b);
    while (g_quarantineCount == kQuarantineBlocks || g_quarantineBytes > kQuarantineBytes) {
        Block* old = g_quarantine[g_quarantineHead];
        g_quarantineHead = (g_quarantineHead + 1) % kQuarantineBlocks;
        --g_quarantineCount;
        g_quarantineBytes -= SizeOf(old);
        SetFlags(old, old->word & kPrevFree);
        ReleaseLocked(h, old);
    }
#else
    ReleaseLocked(h, b);
#endif
}

}  // namespace

void* Alloc(size_t size) {
    if (size == 0) return nullptr;
    Heap& h = H();
    std::lock_guard<HeapLock> guard(h.lock);
    return AllocLocked(h, size);
}

PAL_HEAP_NO_ASAN void* Realloc(void* p, size_t size) {
    Heap& h = H();
    std::unique_lock<HeapLock> guard(h.lock);
    if (!InUse(h, p)) return nullptr;
    Block* b = BlockOf(p);
    const size_t need = BlockSizeFor(size == 0 ? 1 : size);
    if (need == 0) return nullptr;
    const size_t have = SizeOf(b);
    if (need <= have) {
        h.usedBytes -= have;
        Poison(p, have - kHeader);
        Trim(h, b, need);
        h.usedBytes += SizeOf(b);
        Unpoison(p, size);
        return p;
    }
    // Grown in place into a free successor where it suffices.
    Block* next = Next(b);
    if (IsFree(next) && have + SizeOf(next) >= need) {
        Remove(h, next);
        h.usedBytes -= have;
        const size_t grown = have + SizeOf(next);
        Forget(next);
        SetHeader(b, grown, b->word & kPrevFree);
        TellSuccessorUsed(b);
        Trim(h, b, need);
        h.usedBytes += SizeOf(b);
        Unpoison(p, size);
        return p;
    }
    void* moved = AllocLocked(h, size);
    if (moved == nullptr) return nullptr;
    const size_t kept = std::min(have - kHeader, size);
    Unpoison(p, kept);
    memcpy(moved, p, kept);
    FreeLocked(h, b);
    return moved;
}

bool Free(void* p) {
    Heap& h = H();
    std::lock_guard<HeapLock> guard(h.lock);
    if (!InUse(h, p)) return false;
    FreeLocked(h, BlockOf(p));
    return true;
}

bool Owns(const void* p) {
    Heap& h = H();
    std::lock_guard<HeapLock> guard(h.lock);
    return InUse(h, p);
}

PAL_HEAP_NO_ASAN size_t UsableSize(const void* p) {
    Heap& h = H();
    std::lock_guard<HeapLock> guard(h.lock);
    return InUse(h, p) ? SizeOf(BlockOf(p)) - kHeader : 0;
}

Stats GetStats() {
    Heap& h = H();
    std::lock_guard<HeapLock> guard(h.lock);
    return Stats{h.mappedBytes, h.usedBytes, h.usedBlocks, g_poisonedBytes};
}

}  // namespace pal::lowheap
