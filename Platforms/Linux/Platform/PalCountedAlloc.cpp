// The C library's allocator, entered as one of the thread's counted lock levels.
//
// malloc and free take an arena lock of the C library's own. A thread ended by force while it
// holds one keeps it for good: every thread later handed that arena waits for ever, and so does
// the ended thread itself, whose exit gives its cached blocks back to the same arena (and with
// it whoever joins that thread). Every allocation of the process (operator new, the standard
// containers, the C library's own, the TLS, SQL and compression libraries') comes through
// these definitions, which the dynamic linker binds in place of the C library's: each call is
// counted as a lock level, so an end asked for inside lands as the call returns, with the arena
// given back.
//
// The sanitizer builds interpose the allocator themselves; there these definitions are left out
// and the sanitizers' allocator runs uncounted.
#include "PalThread.h"

#include <cerrno>
#include <cstddef>

// Named by the link options of every program that links this layer, so that the linker takes
// this file out of the archive even where nothing else asks for it first.
extern "C" const int velmora_counted_allocator = 1;

#if !defined(__SANITIZE_ADDRESS__)

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

// Weak, so that a program with an allocator of its own (a benchmark that counts allocations)
// keeps its definition; the other functions still come from here.
#define PAL_ALLOCATOR extern "C" __attribute__((weak, visibility("default")))

PAL_ALLOCATOR void* malloc(size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_malloc(size);
}

PAL_ALLOCATOR void free(void* p) noexcept {
    if (p == nullptr) return;
    pal::ThreadCallCounted counted;
    __libc_free(p);
}

PAL_ALLOCATOR void* calloc(size_t count, size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_calloc(count, size);
}

PAL_ALLOCATOR void* realloc(void* p, size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_realloc(p, size);
}

PAL_ALLOCATOR void* memalign(size_t alignment, size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_memalign(alignment, size);
}

PAL_ALLOCATOR void* aligned_alloc(size_t alignment, size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_memalign(alignment, size);
}

PAL_ALLOCATOR int posix_memalign(void** pp, size_t alignment, size_t size) noexcept {
    // The C library's own checks: a power of two that is a multiple of a pointer's size.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
    const int saved = errno;
    void* p = nullptr;
    {
        pal::ThreadCallCounted counted;
        p = __libc_memalign(alignment, size);
    }
    errno = saved;
    if (p == nullptr) return ENOMEM;
    *pp = p;
    return 0;
}

PAL_ALLOCATOR void* valloc(size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_valloc(size);
}

PAL_ALLOCATOR void* pvalloc(size_t size) noexcept {
    pal::ThreadCallCounted counted;
    return __libc_pvalloc(size);
}

// malloc_usable_size takes no lock: the C library's own serves blocks from here as well.

#endif
