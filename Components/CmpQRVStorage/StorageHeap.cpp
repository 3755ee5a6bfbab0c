// SQLite's memory: a power-of-two buddy allocator over the fixed heap block, so that database work
// does not fragment the runtime heap, and the runtime heap behind it when the block is exhausted
// (unless the settings forbid it). The first allocation from the runtime heap is logged once
// per set-up.
#include "StoragePrivate.h"
#include "PalThread.h"

#include "SysMemItf.h"

#include <cstring>
#include <mutex>

namespace stistorage {
namespace {

// Smallest block handed out; SQLite wants 8-byte alignment, 16 keeps doubles and pointers happy.
constexpr RTS_SIZE kAtom = 16;
constexpr int kMaxLog = 30;  // largest block: kAtom << kMaxLog
constexpr RTS_UI8 kCtrlLogMask = 0x1f;
constexpr RTS_UI8 kCtrlFree = 0x20;
// Runtime-heap blocks carry the requested size in front of them.
constexpr RTS_SIZE kHeader = 8;
// No statement within the value limit needs a larger block; a damaged file can make SQLite ask
// for tens of megabytes (a cache for the overflow chain of a record whose size is garbage),
// which would cost seconds to clear and fill, and is refused (SQLITE_NOMEM) instead.
constexpr RTS_SIZE kLargestDynamicBlock = static_cast<RTS_SIZE>(STI_MAX_VALUE_BYTES) + (1u << 20);

struct Heap {
    pal::CountedLock<std::mutex> lock;
    RTS_UI8* base = nullptr;  // the block as the set-up allocated it
    RTS_SIZE size = 0;
    RTS_UI8* atoms = nullptr;  // kAtom-aligned start of the managed atoms
    RTS_UI8* ctrl = nullptr;   // one control byte per atom
    RTS_I32 atomCount = 0;
    RTS_I32 freeList[kMaxLog + 1];
    bool dynamic = true;
    bool logged = false;
};
Heap s_heap;

// Free blocks are linked through their first two words (atom indexes).
struct FreeLink {
    RTS_I32 next;
    RTS_I32 prev;
};
FreeLink* Link(RTS_I32 i) { return reinterpret_cast<FreeLink*>(s_heap.atoms + static_cast<RTS_SIZE>(i) * kAtom); }

void Unlink(RTS_I32 i, int logSize) {
    FreeLink* l = Link(i);
    if (l->prev < 0) {
        s_heap.freeList[logSize] = l->next;
    } else {
        Link(l->prev)->next = l->next;
    }
    if (l->next >= 0) Link(l->next)->prev = l->prev;
}

void Push(RTS_I32 i, int logSize) {
    FreeLink* l = Link(i);
    l->next = s_heap.freeList[logSize];
    l->prev = -1;
    if (l->next >= 0) Link(l->next)->prev = i;
    s_heap.freeList[logSize] = i;
}

bool InHeap(const void* p) {
    // Both ends included: the address one past the block still counts as the block's.
    const auto* b = static_cast<const RTS_UI8*>(p);
    return p != nullptr && s_heap.base != nullptr && b >= s_heap.base && b <= s_heap.base + s_heap.size;
}

int LogOf(RTS_SIZE n) {
    int log = 0;
    RTS_SIZE full = kAtom;
    while (full < n) {
        if (log == kMaxLog) return -1;
        full <<= 1;
        ++log;
    }
    return log;
}

void* BuddyAlloc(RTS_SIZE n) {
    if (s_heap.atoms == nullptr || n == 0) return nullptr;
    const int want = LogOf(n);
    if (want < 0) return nullptr;
    int log = want;
    while (log <= kMaxLog && s_heap.freeList[log] < 0) ++log;
    if (log > kMaxLog) return nullptr;
    const RTS_I32 i = s_heap.freeList[log];
    Unlink(i, log);
    while (log > want) {
        --log;
        const RTS_I32 buddy = i + (1 << log);
        s_heap.ctrl[buddy] = static_cast<RTS_UI8>(kCtrlFree | log);
        Push(buddy, log);
    }
    s_heap.ctrl[i] = static_cast<RTS_UI8>(want);
    return s_heap.atoms + static_cast<RTS_SIZE>(i) * kAtom;
}

RTS_I32 IndexOf(const void* p) {
    return static_cast<RTS_I32>((static_cast<const RTS_UI8*>(p) - s_heap.atoms) / kAtom);
}

void BuddyFree(void* p) {
    RTS_I32 i = IndexOf(p);
    int log = s_heap.ctrl[i] & kCtrlLogMask;
    s_heap.ctrl[i] = static_cast<RTS_UI8>(kCtrlFree | log);
    while (log < kMaxLog) {
        const RTS_I32 buddy = i ^ (1 << log);
        if (buddy + (1 << log) > s_heap.atomCount) break;
        if (s_heap.ctrl[buddy] != (kCtrlFree | log)) break;
        Unlink(buddy, log);
        if (buddy < i) i = buddy;
        ++log;
        s_heap.ctrl[i] = static_cast<RTS_UI8>(kCtrlFree | log);
        s_heap.ctrl[i ^ (1 << (log - 1))] = 0;
    }
    Push(i, log);
}

RTS_SIZE BuddySize(const void* p) { return kAtom << (s_heap.ctrl[IndexOf(p)] & kCtrlLogMask); }

void LogDynamicOnce() {
    if (s_heap.logged) return;
    s_heap.logged = true;
    Log(LOG_INFO, 0, "Dynamic memory allocation started.\n");
}

void* DynamicAlloc(RTS_SIZE n) {
    if (n > kLargestDynamicBlock) return nullptr;
    auto* block = static_cast<RTS_UI8*>(SysMemAllocData(STI_COMPONENT_NAME, static_cast<RTS_UI32>(n + kHeader), nullptr));
    if (block == nullptr) return nullptr;
    const RTS_I64 stored = static_cast<RTS_I64>(n);
    memcpy(block, &stored, sizeof(stored));
    return block + kHeader;
}

RTS_SIZE DynamicSize(const void* p) {
    RTS_I64 stored = 0;
    memcpy(&stored, static_cast<const RTS_UI8*>(p) - kHeader, sizeof(stored));
    return static_cast<RTS_UI32>(stored);
}

// --- sqlite3_mem_methods --------------------------------------------------------------------

int MemSize(void* p);

void* MemMalloc(int n) {
    if (n <= 0) return nullptr;
    {
        std::lock_guard guard(s_heap.lock);
        if (void* p = BuddyAlloc(static_cast<RTS_SIZE>(n))) return p;
        if (!s_heap.dynamic) return nullptr;
        LogDynamicOnce();
    }
    return DynamicAlloc(static_cast<RTS_SIZE>(n));
}

void MemFree(void* p) {
    if (p == nullptr) return;
    if (InHeap(p)) {
        std::lock_guard guard(s_heap.lock);
        BuddyFree(p);
        return;
    }
    SysMemFreeData(STI_COMPONENT_NAME, static_cast<RTS_UI8*>(p) - kHeader);
}

void* MemRealloc(void* p, int n) {
    if (n <= 0) return nullptr;
    if (InHeap(p)) {
        {
            std::lock_guard guard(s_heap.lock);
            if (BuddySize(p) >= static_cast<RTS_SIZE>(n)) return p;
        }
        const int oldSize = MemSize(p);
        void* q = MemMalloc(n);
        if (q == nullptr) return nullptr;
        if (oldSize > 0) memcpy(q, p, static_cast<RTS_SIZE>(oldSize < n ? oldSize : n));
        MemFree(p);
        return q;
    }
    if (static_cast<RTS_SIZE>(n) > kLargestDynamicBlock) return nullptr;
    {
        std::lock_guard guard(s_heap.lock);
        LogDynamicOnce();
    }
    auto* block = static_cast<RTS_UI8*>(SysMemReallocData(STI_COMPONENT_NAME, static_cast<RTS_UI8*>(p) - kHeader,
                                                            static_cast<RTS_UI32>(n + kHeader), nullptr));
    if (block == nullptr) return nullptr;
    const RTS_I64 stored = n;
    memcpy(block, &stored, sizeof(stored));
    return block + kHeader;
}

int MemSize(void* p) {
    if (p == nullptr) return 0;
    if (InHeap(p)) {
        std::lock_guard guard(s_heap.lock);
        return static_cast<int>(BuddySize(p));
    }
    return static_cast<int>(DynamicSize(p));
}

int MemRoundup(int n) {
    if (n <= 0) return static_cast<int>(kAtom);
    const int log = LogOf(static_cast<RTS_SIZE>(n));
    return log < 0 ? n : static_cast<int>(kAtom << log);
}

int MemInit(void*) {
    std::lock_guard guard(s_heap.lock);
    if (s_heap.base == nullptr) return SQLITE_ERROR;
    // Atoms begin at the first kAtom boundary; the control bytes follow the last atom.
    auto start = reinterpret_cast<RTS_UINTPTR>(s_heap.base);
    const RTS_UINTPTR aligned = (start + kAtom - 1) & ~static_cast<RTS_UINTPTR>(kAtom - 1);
    const RTS_SIZE usable = s_heap.size - (aligned - start);
    s_heap.atoms = reinterpret_cast<RTS_UI8*>(aligned);
    s_heap.atomCount = static_cast<RTS_I32>(usable / (kAtom + 1));
    s_heap.ctrl = s_heap.atoms + static_cast<RTS_SIZE>(s_heap.atomCount) * kAtom;
    memset(s_heap.ctrl, 0, static_cast<RTS_SIZE>(s_heap.atomCount));
    for (RTS_I32& head : s_heap.freeList) head = -1;
    // Carve the atoms into the largest blocks that fit, each aligned to its own size.
    RTS_I32 offset = 0;
    for (int log = kMaxLog; log >= 0; --log) {
        const RTS_I32 blockAtoms = 1 << log;
        while (offset + blockAtoms <= s_heap.atomCount && (offset & (blockAtoms - 1)) == 0) {
            s_heap.ctrl[offset] = static_cast<RTS_UI8>(kCtrlFree | log);
            Push(offset, log);
            offset += blockAtoms;
        }
    }
    return SQLITE_OK;
}

void MemShutdown(void*) {
    std::lock_guard guard(s_heap.lock);
    s_heap.base = nullptr;
    s_heap.size = 0;
    s_heap.atoms = nullptr;
    s_heap.ctrl = nullptr;
    s_heap.atomCount = 0;
    s_heap.logged = false;
}

const sqlite3_mem_methods kMethods = {MemMalloc, MemFree, MemRealloc, MemSize, MemRoundup,
                                      MemInit,   MemShutdown, nullptr};

}  // namespace

int InstallHeap(void* block, RTS_SIZE size, bool dynamic) {
    {
        std::lock_guard guard(s_heap.lock);
        s_heap.base = static_cast<RTS_UI8*>(block);
        s_heap.size = size;
        s_heap.dynamic = dynamic;
        s_heap.logged = false;
    }
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods);
}

}  // namespace stistorage
