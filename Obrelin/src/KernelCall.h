// Kernel-mode calls: a program in user mode runs a function in kernel mode through the image's
// OEM I/O control 0x010120D0 (Board.h). The request's words are KWords: 32 bits on the device,
// a pointer's size here, since they carry function and buffer addresses; sizes count them so.
//
// The image's kernel function table (selector 2) is one table of this library, shared by the
// mapping and interrupt libraries: each fetches it once for itself (MapLib.h, IntLib.h).
#pragma once

#include "Board.h"

#include <cstdint>

using pal::board::KWord;

// A function and its two arguments, run by RunCallRecord in kernel mode.
struct CallRecord {
    KWord function;  // KWord (*)(KWord, KWord)
    KWord first;
    KWord second;
};

// Sends {0, function, argument} through KernelCall.
KWord CallInKernelMode(KWord function, KWord argument);
// The request (its first word the selector, the second the function for selector 0) and its
// size in bytes. A function word of 0 gives 0 without any I/O control; so does a failing one.
KWord KernelCall(const KWord* request, uint32_t size);
// The trampoline that runs in kernel mode: record->function(record->first, record->second).
KWord RunCallRecord(KWord record);
// 1 when the image reports module type 1 (upper 16 bits of its answer), else 0.
uint32_t GetModuleType();
void GetKernelCallVersion(uint32_t* major, uint32_t* minor, uint32_t* build);
