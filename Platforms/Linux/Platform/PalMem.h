// Code memory for downloaded IEC code and a pointer test that never faults.
//
// Downloaded code is linked for the low 4 GiB, so every code reservation lies below
// 4 GiB. The layer remembers the size of each reservation: freeing and changing the
// access of a reservation take only its start address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal {

enum class CodeAccess {
    ReadWrite,         // while a loader writes or patches the code
    ReadExecute,       // while the code runs (nobody can write it)
    ReadWriteExecute,  // for callers that write and run the code without switching
};

// Reserves and commits whole pages (size rounded up) below 4 GiB; null on failure or size 0.
void* CodeAlloc(size_t size, CodeAccess access);
// Changes the access of the whole reservation that starts at pCode; switching to an
// executable access also flushes the instruction cache. False for an unknown address.
bool CodeProtect(void* pCode, CodeAccess access);
// Releases the whole reservation that starts at pCode. False for an unknown address.
bool CodeFree(void* pCode);
// Length in bytes of the reservation that starts at pCode (whole pages); 0 when unknown.
size_t CodeSize(const void* pCode);

// Makes freshly written instructions visible to the processor.
void FlushInstructionCache(void* p, size_t size);

// True when every byte of [p, p + size) can be read; asks the kernel, so an unmapped
// or protected page gives false instead of a fault. Null gives false, size 0 true.
bool IsReadable(const void* p, size_t size);

size_t PageSize();

// The physical memory available to new allocations without swapping (MemAvailable of
// /proc/meminfo), in bytes; 0 when it cannot be read.
uint64_t AvailablePhysicalMemory();

}  // namespace pal
