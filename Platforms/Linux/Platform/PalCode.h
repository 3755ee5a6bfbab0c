// Changing instructions that other threads may be executing at that moment (breakpoints written
// into running code and taken out again).
//
// On x86-64 an instruction is longer than one store can change for the instruction fetch of
// another processor, so the bytes change in the standard order for cross-modifying code: a trap
// (int3) over the first byte, then the other bytes, then the first byte, each step made visible
// to every processor that runs the process before the next one (the kernel's core serialisation
// of membarrier, or an interrupt of those processors forced by a protection change where the
// kernel lacks it). A thread that reaches the instruction meanwhile stops on the trap, waits in
// its handler until the instruction is whole and executes it again: no thread ever runs a
// half-written instruction. On ARM every instruction is one aligned word, written with one store.
#pragma once

#include <cstddef>

namespace pal {

// Writes size bytes of instructions at pDest and makes them visible to instruction fetch. One
// change at a time in the process; the thread is not suspended or ended by the layer's own
// signals while it writes. The memory must be writable (code areas are).
void PatchCode(void* pDest, const void* pSrc, size_t size);

}  // namespace pal
