// What a process needs beside thread priorities to keep its real-time threads on time: memory
// that is never paged out, and thread stacks whose pages exist before they are first needed.
#pragma once

#include <cstddef>

namespace pal {

enum class MemoryLock {
    Locked,        // present and future pages stay in memory once touched
    NotPermitted,  // neither CAP_IPC_LOCK nor an unlimited RLIMIT_MEMLOCK: left unlocked
    Skipped,       // under the address sanitizer, whose shadow memory cannot be locked
    Failed,        // the kernel refused although permitted
};

// Locks the process's memory (mlockall with MCL_CURRENT, MCL_FUTURE and MCL_ONFAULT: pages are
// locked as they are first touched, so large address reservations cost nothing). Only when the
// process may lock without limit: under a finite RLIMIT_MEMLOCK, MCL_FUTURE would make later
// mappings fail once the limit is reached.
MemoryLock LockProcessMemory();

// Touches `bytes` of the calling thread's stack below its current position, so that those pages
// are mapped (and, once memory is locked, stay so) before the thread's time-critical work.
void PrefaultStack(size_t bytes);

}  // namespace pal
