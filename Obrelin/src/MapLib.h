// Physical memory mapping: register pages, physical and kernel ranges, a table of small cached
// register windows, and physically contiguous memory for devices. In user mode the virtual
// copies and memory requests go through the image's kernel call (KernelCall.h).
//
// Registers in the windows are read and written with the access functions of BoardIo.h.
// Physical addresses are 32-bit; windows are pointers of the process.
#pragma once

#include "KernelCall.h"

#include <cstdint>

// The operating system's virtual copy (kernel mode) or the kernel call's selector 1 (user
// mode); non-zero on success.
uint32_t VirtualCopyCompat(void* destination, KWord source, uint32_t size, uint32_t protection);
// The image's five-argument memory service and four-argument memory call, passed through.
KWord MemoryServiceCompat(KWord a, KWord b, KWord c, KWord d, KWord e);
KWord KernelModeMemCall(KWord a, KWord b, KWord c, KWord d);

// An 8 KB uncached window of the two pages from the address's page; the pointer is the window
// plus the offset in the page rounded down to 4. Null on failure.
void* MapRegister(uint32_t physicalAddress);
// Releases the reservation that holds the pointer's page.
void UnmapRegister(void* pointer);
// The range (page-rounded) uncached, in chunks of at most 32 MB, into one reservation.
void* MapPhysicalRange(uint32_t physicalAddress, uint32_t size);
// The same for a kernel virtual address.
void* MapKernelRange(KWord kernelAddress, uint32_t size);
// A 4 KB window of the address's page from a table of 16, kept until the process ends;
// cached (non-zero) or not. Null when the table is full or the window cannot be made.
void* MapRegisterCached(uint32_t physicalAddress, uint32_t cached);
// Physically contiguous memory mapped into the process; its physical address in *physical.
void* AllocPhysMemCompat(uint32_t size, uint32_t protection, uint32_t alignmentMask, uint32_t flags,
                         uint32_t* physical);
// Kernel mode: the operating system's release and its result; user mode: unmaps and gives 0
// (the block stays allocated).
uint32_t FreePhysMemCompat(void* pointer);
void GetMapLibVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
