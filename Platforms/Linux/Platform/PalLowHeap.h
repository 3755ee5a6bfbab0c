// The runtime's data heap, below 4 GiB.
//
// IEC code keeps addresses in 32 bits, and whatever it sees of the runtime's data memory (its
// application areas, pools and buffers, blocks from sysmemallocdata) must lie in the low
// 4 GiB, as it did on the 32-bit device. One heap serves every caller, native and IEC alike, so
// a block allocated on one side and freed on the other stays consistent.
//
// It is a two-level segregated-fit allocator (constant time for every operation, immediate
// coalescing of free neighbours) over chunks mapped below 4 GiB (PalLowMap.h), which it maps
// as it grows and gives back once a chunk beyond the first is wholly free. Blocks are aligned
// to 16 bytes. One lock guards it; every call is thread-safe.
//
// In sanitizer builds free memory and block headers are poisoned, and freed blocks wait in a
// short quarantine before reuse, so that overflows and uses after free are reported; the
// chunks are scanned for pointers by the leak checker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal::lowheap {

// At least size bytes below 4 GiB, 16-byte aligned, not cleared; null for size 0 or when no
// low memory is left.
void* Alloc(size_t size);
// Resizes a block of this heap (contents kept up to the smaller size), in place where it can.
// Null when no low memory is left: the old block is then unchanged. p must be a block of
// this heap (Owns); size 0 keeps a minimal block.
void* Realloc(void* p, size_t size);
// Gives a block back. False, and nothing changes, for an address that is not a block of this
// heap in use (null, a foreign pointer, a block freed already).
bool Free(void* p);
// True when p is the start of a block of this heap that is in use.
bool Owns(const void* p);
// Bytes the block can hold (at least what was asked for); 0 when p is no block in use.
size_t UsableSize(const void* p);

struct Stats {
    size_t mappedBytes;  // chunks mapped from the system
    size_t usedBytes;    // blocks in use, their headers included
    size_t usedBlocks;
    // Bytes marked unusable for the address sanitizer so far (0 in other builds): the marking
    // keeps in proportion to the blocks handed out and given back, never to the free memory
    // around them.
    size_t poisonedBytes;
};
Stats GetStats();

}  // namespace pal::lowheap
