// Memory of evaluations: single accesses to application memory, the protected copy, and the
// evaluation arena of each thread from which every evaluation takes its buffers below 4 GiB.
#include "DovUruvuvi2Internal.h"

#include "PalLowMap.h"
#include "SysExceptItf.h"

#include <atomic>

using mon2::MON2_ARENA_BYTES;

namespace {

template <typename T>
bool Aligned(const void* p) {
    return reinterpret_cast<RTS_UINTPTR>(p) % sizeof(T) == 0;
}

// The value is read by a single atomic load, so the read itself cannot tear a variable that a task
// changes at the same moment. False means pSrc was misaligned and nothing was copied, which sends
// the caller on to memcpy. The const_cast is needed because the atomic_ref is formed over a
// non-const object, though it is only loaded.
template <typename T>
bool LoadOnce(void* pDest, const void* pSrc) {
    if (!Aligned<T>(pSrc)) return false;
    const T value = std::atomic_ref<T>(*static_cast<T*>(const_cast<void*>(pSrc))).load();
    memcpy(pDest, &value, sizeof(T));
    return true;
}

// Only pDest has to be aligned: the value goes through a local variable, so pSrc may lie at any
// address.
template <typename T>
bool StoreOnce(void* pDest, const void* pSrc) {
    if (!Aligned<T>(pDest)) return false;
    T value;
    memcpy(&value, pSrc, sizeof(T));
    std::atomic_ref<T>(*static_cast<T*>(pDest)).store(value);
    return true;
}

// The calling thread's arena: mapped below 4 GiB on its first evaluation, given back with the
// thread. Pages are committed as evaluations first touch them.
struct ThreadArena {
    RTS_UI8* base = nullptr;
    RTS_SIZE top = 0;

    ~ThreadArena() {
        if (base != nullptr) ::munmap(base, MON2_ARENA_BYTES);
    }
    RTS_UI8* Base() {
        // A null base is not remembered as a failure; the next call tries to map again.
        if (base == nullptr) {
            base = static_cast<RTS_UI8*>(pal::MapLow(MON2_ARENA_BYTES, PROT_READ | PROT_WRITE,
                                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE));
        }
        return base;
    }
};
thread_local ThreadArena t_arena;

}  // namespace

namespace mon2 {

void CopyIn(void* pDest, const void* pSrc, RTS_UI32 ulSize) {
    bool done = false;
    switch (ulSize) {
        case 1: done = LoadOnce<RTS_UI8>(pDest, pSrc); break;
        case 2: done = LoadOnce<RTS_UI16>(pDest, pSrc); break;
        case 4: done = LoadOnce<RTS_UI32>(pDest, pSrc); break;
        case 8: done = LoadOnce<RTS_UI64>(pDest, pSrc); break;
        default: break;
    }
    // Reached for other sizes and for misaligned addresses, such as 4 bytes at an address ending
    // in 2. Such a copy may be split into several accesses.
    if (!done) memcpy(pDest, pSrc, ulSize);
}

void CopyOut(void* pDest, const void* pSrc, RTS_UI32 ulSize) {
    bool done = false;
    switch (ulSize) {
        case 1: done = StoreOnce<RTS_UI8>(pDest, pSrc); break;
        case 2: done = StoreOnce<RTS_UI16>(pDest, pSrc); break;
        case 4: done = StoreOnce<RTS_UI32>(pDest, pSrc); break;
        case 8: done = StoreOnce<RTS_UI64>(pDest, pSrc); break;
        default: break;
    }
    if (!done) memcpy(pDest, pSrc, ulSize);
}

bool ProtectedCopyIn(void* pDest, const void* pSrc, RTS_UI32 ulSize) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == ERR_OK) CopyIn(pDest, pSrc, ulSize);
    // ERR_OK from the catch means an exception was caught, so the result is true only when the
    // copy ran to its end. After false, pDest may be partly written.
    return SysExceptCatch(&frame) != ERR_OK;
}

ArenaFrame::ArenaFrame() : mark_(t_arena.top) {}

// Giving memory back is only a reset of top to its value at construction, so the frames of a
// thread must end in the reverse order of their start.
ArenaFrame::~ArenaFrame() { t_arena.top = mark_; }

void* ArenaFrame::Take(RTS_SIZE bytes) {
    RTS_UI8* base = t_arena.Base();
    if (base == nullptr) return nullptr;
    // Rounds up to 8 bytes: a top of 13 becomes 16. The next test subtracts instead of adding, so
    // a huge request cannot wrap past it.
    const RTS_SIZE at = (t_arena.top + 7) & ~RTS_SIZE{7};
    if (at > MON2_ARENA_BYTES || bytes > MON2_ARENA_BYTES - at) return nullptr;
    t_arena.top = at + bytes;
    return base + at;
}

const RTS_UI8* ArenaCopy(ArenaFrame& frame, const void* pData, RTS_SIZE bytes) {
    auto* copy = static_cast<RTS_UI8*>(frame.Take(bytes));
    if (copy != nullptr && bytes != 0) memcpy(copy, pData, bytes);
    return copy;
}

EvalStack::EvalStack(ArenaFrame& frame, RTS_UI32* pCallerStack, RTS_UI32 ulWords)
    : caller_(pCallerStack), words_(ulWords) {
    if (caller_ != nullptr && IsLow(caller_, RTS_UI64{ulWords} * 4)) {
        stack_ = caller_;
        caller_ = nullptr;  // nothing to copy back
        return;
    }
    if (ulWords > (caller_ != nullptr ? MON2_ARENA_STACK_WORDS : MON2_STACK_WORDS)) return;
    stack_ = frame.TakeArray<RTS_UI32>(ulWords);
    if (stack_ == nullptr) return;
    // A stack of the evaluation's own starts empty: nothing of an earlier one shows through.
    if (caller_ != nullptr) {
        memcpy(stack_, caller_, RTS_SIZE{ulWords} * 4);
    } else {
        memset(stack_, 0, RTS_SIZE{ulWords} * 4);
    }
}

// Here caller_ is still set only for a caller's stack that was not used in place; its words,
// results included, go back. The ArenaFrame must outlive this object.
EvalStack::~EvalStack() {
    if (caller_ != nullptr && stack_ != nullptr) memcpy(caller_, stack_, RTS_SIZE{words_} * 4);
}

}  // namespace mon2
